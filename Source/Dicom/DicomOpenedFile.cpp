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
		constexpr std::size_t windowSize = std::size_t(64) << 10;

		FileStamp stampFrom(struct stat const& info)
		{
			return FileStamp{static_cast<std::uint64_t>(info.st_size),
			                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
		}

		/// Why `path` cannot be opened, told as DCMTK's own file stream tells it.
		OFCondition openFailure(int error)
		{
			char buffer[256];
			char const* text = OFStandard::strerror(error, buffer, sizeof buffer);
			return makeOFCondition(OFM_dcmdata, 18, OF_error, text ? text : "(unknown error code)");
		}
	}

	std::optional<FileStamp> stampOf(std::string const& path)
	{
		struct stat info = {};
		if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
			return std::nullopt;
		return stampFrom(info);
	}

	OpenedFile::OpenedFile(std::string path)
	    : m_path(std::move(path))
	{
		m_descriptor = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		if (m_descriptor < 0)
		{
			int const error = errno;
			m_status = stampOf(m_path) ? openFailure(error) : EC_InvalidFilename;
			return;
		}
		struct stat info = {};
		if (::fstat(m_descriptor, &info) != 0 || !S_ISREG(info.st_mode))
		{
			m_status = EC_InvalidFilename;
			return;
		}
		m_stamp = stampFrom(info);
	}

	OpenedFile::~OpenedFile()
	{
		if (m_descriptor >= 0)
			::close(m_descriptor);
	}

	WindowedFileProducer::WindowedFileProducer(OpenedFile const& file)
	    : m_descriptor(file.descriptor())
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
			if (!inWindow() && !fillWindow())
				break;
			std::uint64_t const offset = m_position - m_windowStart;
			std::uint64_t const step = std::min<std::uint64_t>(static_cast<std::uint64_t>(buflen) - done, m_windowLength - offset);
			std::memcpy(into + done, m_window.data() + offset, static_cast<std::size_t>(step));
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
		m_window.resize(windowSize);
		m_windowStart = m_position;
		m_windowLength = 0;
		ssize_t got = 0;
		do
			got = ::pread(m_descriptor, m_window.data(), windowSize, static_cast<off_t>(m_position));
		while (got < 0 && errno == EINTR);
		if (got <= 0)
		{
			// Shorter than it was when opened: it ends here.
			m_size = m_position;
			return false;
		}
		m_windowLength = static_cast<std::uint64_t>(got);
		return true;
	}
}
