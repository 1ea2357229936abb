#include <Dicom/DicomOpenedFile.h>

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/ofstd/ofstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		// A header of a few KiB fits; a larger window would copy pixels the parse leaves in the file.
		constexpr std::size_t windowSize = std::size_t(16) << 10;
		// The first read of a file takes less: the header of a slice is often one or two KiB, and
		// each file is walked and parsed from its start. Each further read doubles up to the window.
		constexpr std::size_t firstFillSize = std::size_t(4) << 10;

		std::int64_t nanoseconds(struct timespec const& time)
		{
			return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + static_cast<std::int64_t>(time.tv_nsec);
		}

		FileStamp stampFrom(struct stat const& info)
		{
			return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
			                 static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
		}

		/// Why `path` cannot be opened, told as DCMTK's own file stream tells it.
		OFCondition openFailure(int error)
		{
			char buffer[256];
			char const* text = OFStandard::strerror(error, buffer, sizeof buffer);
			return makeOFCondition(OFM_dcmdata, 18, OF_error, text ? text : "(unknown error code)");
		}

		/// A FIFO, socket or device given where a file is read.
		OFCondition notRegularFile() { return makeOFCondition(OFM_dcmdata, 18, OF_error, "Not a regular file"); }
	}

	std::optional<FileStamp> stampOf(std::string const& path)
	{
		struct stat info = {};
		if (::fstatat(AT_FDCWD, path.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode))
			return std::nullopt;
		return stampFrom(info);
	}

	OpenedFile::OpenedFile(std::string path, std::size_t headBytes)
	    : m_path(std::move(path))
	{
		// Non-blocking: the open of a FIFO without a writer would wait for one.
		m_descriptor = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		if (m_descriptor < 0)
		{
			m_status = openFailure(errno);
			return;
		}
		struct stat info = {};
		if (::fstat(m_descriptor, &info) != 0)
			m_status = openFailure(errno);
		else if (!S_ISREG(info.st_mode))
			m_status = notRegularFile();
		if (m_status.bad())
		{
			::close(m_descriptor);
			m_descriptor = -1;
			return;
		}
		m_stamp = stampFrom(info);
		if (headBytes > 0)
		{
			m_head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(headBytes, m_stamp.size)));
			m_head.resize(readFromFile(0, m_head.data(), m_head.size()));
		}
	}

	OpenedFile::~OpenedFile()
	{
		if (m_descriptor >= 0)
			::close(m_descriptor);
	}

	std::size_t OpenedFile::readAt(std::uint64_t offset, void* into, std::size_t bytes) const
	{
		// Within the head, or from it to the end of a file the head holds whole.
		bool const wholeFile = !m_head.empty() && m_head.size() == m_stamp.size;
		if (offset <= m_head.size() && (offset + bytes <= m_head.size() || wholeFile))
		{
			std::size_t const count = std::min<std::size_t>(bytes, m_head.size() - static_cast<std::size_t>(offset));
			if (count > 0)
				std::memcpy(into, m_head.data() + offset, count);
			return count;
		}
		return readFromFile(offset, into, bytes);
	}

	std::size_t OpenedFile::readFromFile(std::uint64_t offset, void* into, std::size_t bytes) const
	{
		std::size_t done = 0;
		while (isOpen() && done < bytes)
		{
			ssize_t const got = ::pread(m_descriptor, static_cast<char*>(into) + done, bytes - done, static_cast<off_t>(offset + done));
			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0)
				break;
			done += static_cast<std::size_t>(got);
		}
		return done;
	}

	WindowedFileProducer::WindowedFileProducer(OpenedFile const& file)
	    : m_file(&file)
	    , m_status(file.status())
	    , m_size(file.isOpen() ? file.stamp().size : 0)
	{
	}

	offile_off_t WindowedFileProducer::read(void* buf, offile_off_t buflen)
	{
		if (m_status.bad() || buflen <= 0)
			return 0;
		auto* into = static_cast<unsigned char*>(buf);
		std::uint64_t done = 0;
		while (done < static_cast<std::uint64_t>(buflen) && m_position < m_size)
		{
			if (!inWindow() && static_cast<std::uint64_t>(buflen) - done >= windowSize)
			{
				// A large value (pixels read later by path) goes straight into its buffer.
				std::size_t const got = m_file->readAt(
				    m_position, into + done,
				    static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(buflen) - done, m_size - m_position)));
				if (got == 0)
				{
					m_size = m_position;   // shorter than it was when opened: it ends here
					break;
				}
				done += static_cast<std::uint64_t>(got);
				m_position += static_cast<std::uint64_t>(got);
				continue;
			}
			if (!inWindow() && !fillWindow())
				break;
			std::uint64_t const offset = m_position - m_windowStart;
			std::uint64_t const step = std::min<std::uint64_t>(static_cast<std::uint64_t>(buflen) - done, m_windowLength - offset);
			std::memcpy(into + done, m_window.get() + offset, static_cast<std::size_t>(step));
			done += step;
			m_position += step;
		}
		return static_cast<offile_off_t>(done);
	}

	offile_off_t WindowedFileProducer::skip(offile_off_t skiplen)
	{
		if (m_status.bad() || skiplen <= 0)
			return 0;
		std::uint64_t const step = std::min<std::uint64_t>(static_cast<std::uint64_t>(skiplen), m_size - std::min(m_position, m_size));
		m_position += step;
		return static_cast<offile_off_t>(step);
	}

	void WindowedFileProducer::putback(offile_off_t num)
	{
		if (num < 0 || static_cast<std::uint64_t>(num) > m_position)
			m_status = EC_PutbackFailed;
		else
			m_position -= static_cast<std::uint64_t>(num);
	}

	/// The window from the current position on; false when the file gives nothing there.
	bool WindowedFileProducer::fillWindow()
	{
		// Not zeroed: only the bytes a read gives are ever looked at.
		if (!m_window)
			m_window.reset(new unsigned char[windowSize]);
		m_windowStart = m_position;
		m_windowLength = 0;
		std::size_t const fill = std::min(windowSize, firstFillSize << std::min<std::size_t>(m_filled, 2));
		++m_filled;
		std::size_t const got = m_file->readAt(m_position, m_window.get(), fill);
		if (got == 0)
		{
			// Shorter than it was when opened: it ends here.
			m_size = m_position;
			return false;
		}
		m_windowLength = static_cast<std::uint64_t>(got);
		return true;
	}
}
