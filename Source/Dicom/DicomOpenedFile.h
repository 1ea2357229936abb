#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron::Dicom::Utils
{
	/// What a file was when its headers were parsed; a value left in it is read only while the
	/// file still has all of it. Device and inode tell another file renamed over the name, the
	/// change time a rewrite whose size and modification time were put back as they were.
	struct FileStamp
	{
		std::uint64_t device = 0;
		std::uint64_t inode = 0;
		std::uint64_t size = 0;
		/// Modification time in nanoseconds since the epoch of the system clock.
		std::int64_t modified = 0;
		/// Status change time in nanoseconds since the epoch; set by the system on every write,
		/// rename or change of attributes, and never by a program.
		std::int64_t changed = 0;

		bool operator==(FileStamp const& other) const
		{
			return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
			       changed == other.changed;
		}
		bool operator!=(FileStamp const& other) const { return !(*this == other); }
	};

	/// The stamp of the file the name stands for now; nothing when it cannot be had (gone, not a
	/// regular file).
	std::optional<FileStamp> stampOf(std::string const& path);

	/// A regular file opened once for every walk over its bytes that one load makes: the
	/// stream-bounds check and the parse read the same descriptor, each through its own
	/// `WindowedFileProducer`. Values the parse leaves in the file are read later by path.
	class OpenedFile
	{
	public:
		/// What a parse reads first, each of its walks from the file's start: the probe for File
		/// Meta, the bounds walk and DCMTK's parse.
		static constexpr std::size_t parseHeadBytes = std::size_t(4) << 10;

		/// Opens `path` for reading without blocking; a file that is not a regular one (a FIFO, a
		/// device) is not read. Every road that opens a file by its name opens it so. See `status`.
		/// `headBytes`: its first bytes are read at once and every read within them is served from
		/// them, so that walks that each begin at the start read the file there once.
		explicit OpenedFile(std::string path, std::size_t headBytes = 0);
		~OpenedFile();
		OpenedFile(OpenedFile const&) = delete;
		OpenedFile& operator=(OpenedFile const&) = delete;

		/// EC_Normal when open; "Not a regular file" for a FIFO, socket or device, else the system's
		/// reason the open failed (No such file or directory, Permission denied).
		OFCondition const& status() const { return m_status; }
		bool isOpen() const { return m_status.good(); }
		std::string const& path() const { return m_path; }
		/// The stamp of the opened file (its descriptor's) when it was opened.
		FileStamp const& stamp() const { return m_stamp; }
		int descriptor() const { return m_descriptor; }
		/// Reads up to `bytes` bytes at `offset` into `into`: the number read, 0 when not open.
		std::size_t readAt(std::uint64_t offset, void* into, std::size_t bytes) const;
		/// The file's first bytes as read at the open (fewer than asked when the file is shorter;
		/// none when none were asked for).
		std::vector<unsigned char> const& head() const { return m_head; }

	private:
		/// Reads up to `bytes` bytes at `offset` from the descriptor.
		std::size_t readFromFile(std::uint64_t offset, void* into, std::size_t bytes) const;

		std::string m_path;
		int m_descriptor = -1;
		OFCondition m_status = EC_Normal;
		FileStamp m_stamp;
		/// The file's first bytes when asked for at the open; never changed after.
		std::vector<unsigned char> m_head;
	};

	/// An `OpenedFile` from its start, read through one window of its bytes refilled with a
	/// positioned read where the reader leaves it: many reads of a few bytes, peeks and skips over
	/// values cost a copy or an addition each, not a locked stdio call and a position query. Any
	/// number of producers may read one file; the file must outlive them.
	class WindowedFileProducer : public DcmProducer
	{
	public:
		explicit WindowedFileProducer(OpenedFile const& file);

		OFBool good() const override { return m_status.good(); }
		OFCondition status() const override { return m_status; }
		OFBool eos() override { return m_status.bad() || m_position >= m_size; }
		offile_off_t avail() override { return eos() ? 0 : static_cast<offile_off_t>(m_size - m_position); }
		offile_off_t read(void* buf, offile_off_t buflen) override;
		offile_off_t skip(offile_off_t skiplen) override;
		void putback(offile_off_t num) override;

		/// The bytes of the file when it was opened.
		std::uint64_t size() const { return m_size; }

	private:
		bool inWindow() const { return m_position >= m_windowStart && m_position < m_windowStart + m_windowLength; }
		bool fillWindow();

		OpenedFile const* m_file = nullptr;
		OFCondition m_status = EC_Normal;
		std::uint64_t m_size = 0;
		std::uint64_t m_position = 0;
		std::unique_ptr<unsigned char[]> m_window;
		std::uint64_t m_windowStart = 0;
		std::uint64_t m_windowLength = 0;
		std::size_t m_filled = 0;  ///< windows read so far
	};
}
