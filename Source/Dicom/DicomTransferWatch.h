#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmlayer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Tessaron
{
	struct DicomPacsConfiguration;

	/// What every byte a DIMSE association moves is held to: DCMTK's own timeouts restart with
	/// every byte, so a peer that drips, or a cancellation during a long message, would never be
	/// noticed between messages. The watch bounds each wait on the socket in short slices.
	struct TransferBounds
	{
		/// No byte in either direction for this long ends the message being read or written.
		std::chrono::milliseconds stall{std::chrono::seconds(10)};
		/// A connection that, over the last `lowSpeedTime` of reading or writing, moved fewer
		/// than `lowSpeedLimit` bytes per second is given up. Time spent waiting for the peer's
		/// next message does not count (the stall bound covers it).
		std::chrono::milliseconds lowSpeedTime{std::chrono::seconds(60)};
		long lowSpeedLimit = 1024;
	};

	/// A DCMTK transport layer whose connections are plain TCP, read and written in slices of at
	/// most 100 ms: between slices they ask `cancelled` and check the bounds, and give up the
	/// connection (DCMTK sees it closed) when one says so. Why the last connection was given up,
	/// or why DCMTK's own wait for data ran out, is kept for the owner's message.
	///
	/// Threads: the connections run on the thread that runs DCMTK's operation; `cancelled` is
	/// called there and must be safe to call from it. `problem` may be read from any thread.
	class TransferWatch : public DcmTransportLayer
	{
	public:
		TransferWatch(TransferBounds bounds, std::function<bool()> cancelled);
		~TransferWatch() override;

		DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool useSecureLayer) override;

		/// Why a connection was given up or its wait for data ran out ("" when neither happened,
		/// or when it was cancelled).
		std::string problem() const;
		/// Forgets the last problem, so that the next operation tells only its own.
		void clearProblem();

		/// What the connections share: the bounds, the cancellation test and the problem.
		struct Shared
		{
			TransferBounds bounds;
			std::function<bool()> cancelled;
			mutable std::mutex mutex;
			std::string problem;  ///< guarded by mutex
		};

	private:
		std::shared_ptr<Shared> m_shared;
	};

	/// The bounds of a connection record's DIMSE transfers: a stall of `timeout` seconds (60 for
	/// a timeout of 0 or less), and the record's low-speed limit and time.
	TransferBounds transferBounds(DicomPacsConfiguration const& configuration);
}
