#include <Dicom/DicomFileOutput.h>

#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Tessaron::Dicom
{
	namespace
	{
		/// The disk is asked to start writing back each piece of this size once it is written, so
		/// that the sync after a large file's last byte waits for its end only.
		constexpr std::size_t writtenBack = 8 * 1024 * 1024;

		/// The end of DCMTK's output chain on an open file: it gathers small pieces and writes
		/// through write(2), checking each call. After the first failed write it takes nothing
		/// more, and keeps the system's reason.
		class DescriptorConsumer : public DcmConsumer
		{
		public:
			explicit DescriptorConsumer(int descriptor) : m_descriptor(descriptor) { m_pending.reserve(gatheredWriteBytes); }

			OFBool good() const override { return m_error == 0; }
			OFCondition status() const override
			{
				return m_error == 0 ? EC_Normal : makeOFCondition(OFM_dcmdata, 18, OF_error, std::strerror(m_error));
			}
			OFBool isFlushed() const override { return m_pending.empty(); }
			offile_off_t avail() const override { return m_error == 0 ? OFstatic_cast(offile_off_t, 1 << 30) : 0; }

			offile_off_t write(void const* buffer, offile_off_t length) override
			{
				if (m_error != 0 || length <= 0)
					return 0;
				auto const* bytes = static_cast<char const*>(buffer);
				auto const size = static_cast<std::size_t>(length);
				if (m_pending.size() + size > gatheredWriteBytes)
					flush();
				if (size >= gatheredWriteBytes)
					writeAll(bytes, size);
				else
					m_pending.insert(m_pending.end(), bytes, bytes + size);
				return m_error == 0 ? length : 0;
			}

			void flush() override
			{
				if (!m_pending.empty())
					writeAll(m_pending.data(), m_pending.size());
				m_pending.clear();
			}

			/// The errno of the write that failed; 0 while every write took all its bytes.
			int error() const { return m_error; }

		private:
			void writeAll(char const* bytes, std::size_t size)
			{
				while (size > 0 && m_error == 0)
				{
					ssize_t const done = ::write(m_descriptor, bytes, std::min(size, writtenBack));
					if (done < 0 && errno == EINTR)
						continue;
					if (done <= 0)
					{
						// A write that takes nothing without a reason is a full device.
						m_error = done < 0 ? errno : ENOSPC;
						return;
					}
					bytes += done;
					size -= static_cast<std::size_t>(done);
					m_written += done;
					startWriteBack();
				}
			}

			/// A hint only: what it cannot start, the sync does.
			void startWriteBack()
			{
				if (m_written - m_writtenBack < static_cast<off_t>(writtenBack))
					return;
#if defined(__linux__)
				::sync_file_range(m_descriptor, m_writtenBack, m_written - m_writtenBack, SYNC_FILE_RANGE_WRITE);
#endif
				m_writtenBack = m_written;
			}

			int const m_descriptor;
			std::vector<char> m_pending;
			int m_error = 0;
			off_t m_written = 0;       ///< bytes written so far
			off_t m_writtenBack = 0;   ///< of those, how many the disk was asked to write back
		};

		/// DCMTK's output stream over a consumer the caller holds.
		class ConsumerStream : public DcmOutputStream
		{
		public:
			explicit ConsumerStream(DcmConsumer& consumer) : DcmOutputStream(&consumer) {}
		};
	}

	std::string writeFileFormat(DcmFileFormat& file, int descriptor, E_TransferSyntax xfer)
	{
		DescriptorConsumer consumer(descriptor);
		OFCondition written = EC_Normal;
		{
			ConsumerStream stream(consumer);
			DcmWriteCache cache;
			file.transferInit();
			written = file.write(stream, xfer, EET_UndefinedLength, &cache, EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_createNewMeta);
			file.transferEnd();
			// A deflated file's last bytes wait in the stream's compression filter.
			if (written.good())
				stream.flush();
		}
		consumer.flush();
		if (consumer.error() != 0)
			return std::strerror(consumer.error());
		return written.good() ? std::string() : std::string(written.text());
	}
}
