#include <Dicom/DicomTransferWatch.h>

#include <Dicom/DicomPacsCommunication.h>

#include <dcmtk/dcmnet/dcmtrans.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>

namespace Tessaron
{
	namespace
	{
		using Clock = std::chrono::steady_clock;

		/// The longest a connection waits without asking whether to go on: a cancellation is
		/// seen within this, and the bounds are checked as often.
		constexpr std::chrono::milliseconds slice{100};

		double seconds(Clock::duration duration)
		{
			return std::chrono::duration<double>(duration).count();
		}

		/// A point of a connection's busy time, and the bytes it had moved by then.
		struct Mark
		{
			Clock::duration busy{};
			std::size_t moved = 0;
		};

		/// Plain TCP whose every wait is cut into slices between which the bounds and the
		/// cancellation are checked; a connection given up reads and writes as closed.
		class WatchedConnection : public DcmTCPConnection
		{
		public:
			WatchedConnection(DcmNativeSocketType socket, std::shared_ptr<TransferWatch::Shared> shared)
			    : DcmTCPConnection(socket)
			    , m_shared(std::move(shared))
			{
			}

			ssize_t read(void* buffer, size_t length) override
			{
				Clock::time_point const start = Clock::now();
				for (;;)
				{
					if (m_givenUp)
					{
						errno = ECONNABORTED;
						return -1;
					}
					if (givenUp(start, start, 0, "no data came from the peer"))
						return -1;
					int const ready = waitFor(POLLIN, slice);
					if (ready > 0)
					{
						ssize_t const got = ::recv(getSocket(), buffer, length, 0);
						account(start, got > 0 ? static_cast<std::size_t>(got) : 0);
						return got;
					}
					if (ready < 0 && errno != EINTR)
						return -1;
				}
			}

			ssize_t write(void* buffer, size_t length) override
			{
				char const* data = static_cast<char const*>(buffer);
				std::size_t done = 0;
				Clock::time_point const start = Clock::now();
				Clock::time_point lastProgress = start;
				for (;;)
				{
					// Sent before any wait: what follows a given-up transfer (the A-ABORT) still
					// goes out when there is room for it.
					ssize_t const sent = ::send(getSocket(), data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
					if (sent > 0)
					{
						done += static_cast<std::size_t>(sent);
						lastProgress = Clock::now();
					}
					else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
						break;
					if (done == length)
						break;
					if (m_givenUp || givenUp(start, lastProgress, done, "the peer took no data"))
						break;
					if (waitFor(POLLOUT, slice) < 0 && errno != EINTR)
						break;
				}
				account(start, done);
				if (done == length)
					return static_cast<ssize_t>(done);
				errno = ECONNABORTED;
				return -1;
			}

			OFBool networkDataAvailable(int timeout) override
			{
				Clock::time_point const deadline = Clock::now() + std::chrono::seconds(std::max(timeout, 0));
				for (;;)
				{
					if (m_shared->cancelled && m_shared->cancelled())
						return OFFalse;
					auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
					if (waitFor(POLLIN, std::clamp(left, std::chrono::milliseconds(0), slice)) > 0)
						return OFTrue;
					if (Clock::now() >= deadline)
					{
						// DCMTK gives the message up on its own timeout, and does not always say
						// so (a C-GET whose sub-operation broke off returns well): the owner's
						// message tells it. The connection stays as it is, DCMTK decides on it.
						if (timeout > 0)
							note(fmt::format("no data came from the peer for {} s", timeout));
						return OFFalse;
					}
				}
			}

		private:
			int waitFor(short events, std::chrono::milliseconds wait)
			{
				pollfd watched{};
				watched.fd = getSocket();
				watched.events = events;
				return ::poll(&watched, 1, static_cast<int>(wait.count()));
			}

			/// True, with errno set, when the connection must be given up: a cancellation, no
			/// progress since `lastProgress` for the stall bound, or too few bytes over the
			/// low-speed time (counting `pending` bytes of the running call).
			bool givenUp(Clock::time_point callStart, Clock::time_point lastProgress, std::size_t pending, char const* stalled)
			{
				if (m_shared->cancelled && m_shared->cancelled())
				{
					m_givenUp = true;
					errno = ECONNABORTED;
					return true;
				}
				TransferBounds const& bounds = m_shared->bounds;
				Clock::time_point const now = Clock::now();
				if (now - lastProgress >= bounds.stall)
					return giveUp(fmt::format("{} for {:g} s", stalled, seconds(bounds.stall)));
				Clock::duration const busy = m_busy + (now - callStart);
				if (busy < bounds.lowSpeedTime)
					return false;
				Mark const& start = windowStart(busy);
				std::size_t const moved = m_moved + pending - start.moved;
				if (moved < floorBytes())
					return giveUp(fmt::format("the transfer moved {} bytes in {:g} s, less than {} bytes per second", moved,
					                          seconds(busy - start.busy), bounds.lowSpeedLimit));
				return false;
			}

			/// The last mark at or before the start of the low-speed window that ends at `busy`.
			Mark const& windowStart(Clock::duration busy) const
			{
				Clock::duration const start = busy - m_shared->bounds.lowSpeedTime;
				auto mark = m_marks.begin();
				while (std::next(mark) != m_marks.end() && std::next(mark)->busy <= start)
					++mark;
				return *mark;
			}

			bool giveUp(std::string why)
			{
				m_givenUp = true;
				note(std::move(why));
				errno = ETIMEDOUT;
				return true;
			}

			/// Keeps why the connection failed for the owner's message.
			void note(std::string why)
			{
				std::lock_guard<std::mutex> lock(m_shared->mutex);
				m_shared->problem = std::move(why);
			}

			/// The least a connection must move over the low-speed time.
			std::size_t floorBytes() const
			{
				TransferBounds const& bounds = m_shared->bounds;
				long long const milliseconds = bounds.lowSpeedTime.count();
				return static_cast<std::size_t>(std::max(bounds.lowSpeedLimit, 0L) * milliseconds / 1000);
			}

			/// Adds a call's time and bytes, and marks them at most once a slice: the window
			/// slides (a fast start does not carry a drip that follows it) and is measured to a
			/// slice. Marks before the window's start are dropped.
			void account(Clock::time_point callStart, std::size_t bytes)
			{
				m_busy += Clock::now() - callStart;
				m_moved += bytes;
				if (m_busy - m_marks.back().busy >= slice)
					m_marks.push_back({m_busy, m_moved});
				Clock::duration const start = m_busy - m_shared->bounds.lowSpeedTime;
				while (m_marks.size() > 1 && m_marks[1].busy <= start)
					m_marks.pop_front();
			}

			std::shared_ptr<TransferWatch::Shared> m_shared;
			Clock::duration m_busy = Clock::duration::zero();  ///< time spent reading or writing so far
			std::size_t m_moved = 0;                          ///< bytes moved so far
			std::deque<Mark> m_marks{Mark{}};                 ///< never empty; the first at or before the window's start
			bool m_givenUp = false;                           ///< reads fail at once, writes wait no more
		};
	}

	TransferWatch::TransferWatch(TransferBounds bounds, std::function<bool()> cancelled)
	    : m_shared(std::make_shared<Shared>())
	{
		m_shared->bounds = bounds;
		m_shared->cancelled = std::move(cancelled);
	}

	TransferWatch::~TransferWatch() = default;

	DcmTransportConnection* TransferWatch::createConnection(DcmNativeSocketType openSocket, OFBool /*useSecureLayer*/)
	{
		return new WatchedConnection(openSocket, m_shared);
	}

	std::string TransferWatch::problem() const
	{
		std::lock_guard<std::mutex> lock(m_shared->mutex);
		return m_shared->problem;
	}

	void TransferWatch::clearProblem()
	{
		std::lock_guard<std::mutex> lock(m_shared->mutex);
		m_shared->problem.clear();
	}

	TransferBounds transferBounds(DicomPacsConfiguration const& configuration)
	{
		TransferBounds bounds;
		bounds.stall = std::chrono::seconds(configuration.timeout > 0 ? configuration.timeout : 60);
		bounds.lowSpeedTime = std::chrono::seconds(std::max(configuration.lowSpeedTime, 1));
		bounds.lowSpeedLimit = std::max(configuration.lowSpeedLimit, 1L);
		return bounds;
	}
}
