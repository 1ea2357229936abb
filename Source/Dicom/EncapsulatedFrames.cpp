#include <Dicom/EncapsulatedFrames.h>

#include <Dicom/DicomFileReference.h>

#include <dcmcharls/DCLSCharls.h>
#include <dcmjp2k/DJ2KDecoderRegistration.h>
#include <dcmcodec/FragmentFrameMap.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Tessaron::Dicom
{
	namespace
	{
		/// What the decoders read of a dataset besides its fragments.
		DcmTagKey const headerTags[] = {DCM_SOPClassUID,    DCM_SamplesPerPixel, DCM_PhotometricInterpretation,
		                                DCM_PlanarConfiguration, DCM_Rows,     DCM_Columns,
		                                DCM_BitsAllocated,  DCM_BitsStored,      DCM_HighBit,
		                                DCM_PixelRepresentation};

		/// The bytes a fragment starts with that tell whether it starts a code stream, or an RLE frame.
		constexpr std::uint32_t startBytes = 12;
		constexpr std::uint32_t rleStartBytes = 64;

		std::unique_ptr<DcmPixelItem> emptyItem() { return std::make_unique<DcmPixelItem>(DcmTag(DCM_Item, EVR_OB)); }

		DcmPixelItem* fragmentAt(DcmPixelSequence& sequence, std::size_t fragment)
		{
			DcmPixelItem* item = nullptr;
			// Item 0 is the Basic Offset Table.
			if (sequence.getItem(item, static_cast<unsigned long>(fragment + 1)).bad())
				return nullptr;
			return item;
		}

		bool isJpegProcess(E_TransferSyntax xfer) { return xfer >= EXS_JPEGProcess1 && xfer <= EXS_JPEGProcess14SV1; }

		/// DCMTK's JPEG decoder tells what it finds wrong with a stream ("Corrupt JPEG data: ...",
		/// from the IJG library inside it) only through DCMTK's logger, on the thread that decodes,
		/// and goes on decoding. While a JpegWarnings lives, what the IJG library says on its thread
		/// is kept in its list; the logger's own output stays as its level makes it.
		class JpegWarnings
		{
		public:
			explicit JpegWarnings(std::vector<std::string>& said);
			~JpegWarnings() { t_said = m_outer; }
			JpegWarnings(JpegWarnings const&) = delete;
			JpegWarnings& operator=(JpegWarnings const&) = delete;

			/// Keeps `words` for the JpegWarnings of the calling thread, when there is one.
			static void keep(std::string words)
			{
				// Called from inside the JPEG library's C code, which nothing may be thrown through.
				if (t_said)
					try
					{
						t_said->push_back(std::move(words));
					}
					catch (...)
					{
					}
			}

		private:
			// The codec's logger is the only road out of it, and it knows no frame; the thread
			// that decodes one frame at a time does.
			static thread_local std::vector<std::string>* t_said;
			std::vector<std::string>* m_outer = nullptr;
		};

		thread_local std::vector<std::string>* JpegWarnings::t_said = nullptr;

		/// The only appender of DCMTK's "dcmtk.dcmjpeg" logger, which listens at every level: it
		/// keeps the IJG library's warnings (JpegWarnings) and hands every message on to the root
		/// logger's appenders when the root's level lets it through, as the logger did before.
		class JpegWarningAppender : public dcmtk::log4cplus::Appender
		{
		public:
			~JpegWarningAppender() override { destructorImpl(); }
			void close() override { closed = true; }

		protected:
			void append(dcmtk::log4cplus::spi::InternalLoggingEvent const& event) override
			{
				bool const ijg = event.getFile().find("djdijg") != OFString_npos;
				if (ijg && event.getLogLevel() >= OFLogger::WARN_LOG_LEVEL)
					JpegWarnings::keep(event.getMessage().c_str());
				dcmtk::log4cplus::Logger const root = dcmtk::log4cplus::Logger::getRoot();
				if (event.getLogLevel() >= root.getChainedLogLevel())
					root.callAppenders(event);
			}
		};

		JpegWarnings::JpegWarnings(std::vector<std::string>& said)
		    : m_outer(t_said)
		{
			static std::once_flag once;
			std::call_once(once, [] {
				// DCMTK's JPEG decoder forms a message only when its logger's level lets it through.
				dcmtk::log4cplus::Logger jpeg = dcmtk::log4cplus::Logger::getInstance("dcmtk.dcmjpeg");
				jpeg.setAdditivity(false);
				jpeg.addAppender(dcmtk::log4cplus::SharedAppenderPtr(new JpegWarningAppender));
				jpeg.setLogLevel(OFLogger::TRACE_LOG_LEVEL);
			});
			t_said = &said;
		}

		/// What libjpeg says when an entropy-coded segment ends (at a marker) before its scan is
		/// complete: the rest of the image is left as zeros.
		constexpr char const* prematureEnd = "premature end of data segment";

		/// Makes the samples a JPEG frame decoder wrote into `buffer` those of DCMTK's whole-dataset
		/// decode: that decode writes samples of 8 bits or fewer as bytes whatever Bits Allocated
		/// says, and lowers Bits Stored to a smaller precision, so signed samples are read from
		/// their precision's sign bit.
		void matchWholeDecode(CompressedFrame const& frame, CodeStreamImage const& image, std::uint8_t* buffer,
		                      std::uint64_t size)
		{
			if (!frame.declared || image.precision == 0)
				return;
			std::uint64_t const samples = static_cast<std::uint64_t>(frame.declared->rows) * frame.declared->columns *
			                              frame.declared->samplesPerPixel;
			bool const words = frame.declared->bitsAllocated == 16 && size >= 2 * samples;
			if (words && image.precision <= 8)
				for (std::uint64_t k = samples; k-- > 0;)
				{
					std::uint16_t const value = buffer[k];
					std::memcpy(buffer + 2 * k, &value, sizeof value);
				}
			Uint16 bitsStored = 0, representation = 0;
			frame.header->findAndGetUint16(DCM_BitsStored, bitsStored);
			frame.header->findAndGetUint16(DCM_PixelRepresentation, representation);
			std::uint32_t const width = words ? 16u : 8u;
			if (representation == 0 || image.precision >= bitsStored || image.precision >= width)
				return;
			std::uint32_t const sign = 1u << (image.precision - 1);
			std::uint32_t const above = ~((sign << 1) - 1u);
			for (std::uint64_t k = 0; k < samples; ++k)
			{
				if (words)
				{
					std::uint16_t value = 0;
					std::memcpy(&value, buffer + 2 * k, sizeof value);
					if (value & sign)
						value = static_cast<std::uint16_t>(value | above);
					std::memcpy(buffer + 2 * k, &value, sizeof value);
				}
				else if (buffer[k] & sign)
					buffer[k] = static_cast<std::uint8_t>(buffer[k] | above);
			}
		}

		/// Decodes a JPEG frame whose frame header describes `image` (precision 0: not read).
		std::optional<std::string> decodeJpegFrame(CompressedFrame& frame, CodeStreamImage const& image, std::uint8_t* buffer,
		                                           std::uint64_t size, FrameDecodeNotes& notes)
		{
			std::vector<std::string> said;
			Uint32 startFragment = 0;
			OFString model;
			OFCondition status;
			{
				JpegWarnings const listening(said);
				status = DcmCodecList::decodeFrame(DcmXfer(frame.xfer), nullptr, frame.fragments.get(), frame.header.get(), 0,
				                                   startFragment, buffer, static_cast<Uint32>(size), model);
			}
			// A stream that runs out makes DCMTK's decoder ask for a fragment after the last one.
			if (status == EC_IllegalCall)
				return std::string("its JPEG stream ends before its image does (it is cut short)");
			if (status.bad())
				return std::string(status.text());
			for (std::string const& words : said)
				if (words.find(prematureEnd) != std::string::npos)
					return "its JPEG stream ends before its image does (the decoder: \"" + words + "\")";
			matchWholeDecode(frame, image, buffer, size);
			notes.colorModel = model.c_str();
			notes.warnings = std::move(said);
			return std::nullopt;
		}

		std::optional<std::string> decodeOtherFrame(CompressedFrame& frame, std::uint8_t* buffer, std::uint64_t size,
		                                            unsigned codecThreads, FrameDecodeNotes& notes)
		{
			Uint32 startFragment = 0;
			OFString model;
			// The plug-in's own JPEG 2000 decoder takes the threads it may start per call.
			bool const ownJpeg2000 = (frame.xfer == EXS_JPEG2000LosslessOnly || frame.xfer == EXS_JPEG2000) &&
			                         DJ2KDecoderRegistration::isRegistered();
			Uint16 const threads = static_cast<Uint16>(std::clamp(codecThreads, 1u, 256u));
			OFCondition const status =
			    ownJpeg2000 ? DJ2KDecoderRegistration::decodeFrame(frame.xfer, frame.fragments.get(), frame.header.get(), 0, startFragment,
			                                                       buffer, static_cast<Uint32>(size), model, threads, notes.warnings)
			                : DcmCodecList::decodeFrame(DcmXfer(frame.xfer), nullptr, frame.fragments.get(), frame.header.get(), 0,
			                                            startFragment, buffer, static_cast<Uint32>(size), model);
			if (status.bad())
				return std::string(status.text());
			notes.colorModel = model.c_str();
			return std::nullopt;
		}

		/// Reads fragments `first` to before `end` of frame `frame` into `stream`, one after another:
		/// one stream, as DCMTK's whole-dataset decode feeds them into one decoder (its frame
		/// decoders read the JPEG frame header, and the RLE segment table and segments, from the
		/// first fragment alone). Why not.
		std::optional<std::string> readStream(DcmPixelSequence& sequence, std::size_t first, std::size_t end, std::uint64_t frame,
		                                      DcmFileCache* file, DcmPixelItem& stream)
		{
			std::uint64_t length = 0;
			for (std::size_t k = first; k < end; ++k)
			{
				DcmPixelItem* source = fragmentAt(sequence, k);
				if (!source)
					return fmt::format("fragment {} cannot be read", k + 1);
				length += source->getLength();
			}
			if (length > 0xFFFFFFFEull)
				return fmt::format("the fragments of frame {} hold more than 4 GiB", frame + 1);
			Uint8* bytes = nullptr;
			if (length > 0 && (stream.createUint8Array(static_cast<Uint32>(length), bytes).bad() || !bytes))
				return fmt::format("the {} bytes of frame {} do not fit into memory", length, frame + 1);
			std::uint64_t at = 0;
			for (std::size_t k = first; k < end; ++k)
			{
				DcmPixelItem* source = fragmentAt(sequence, k);
				Uint32 const count = source->getLength();
				if (count > 0)
					if (std::optional<std::string> problem = Utils::readValueBytes(*source, DCM_PixelData, 0, count, bytes + at, file))
						return problem;
				at += count;
			}
			return std::nullopt;
		}

		/// Reads the fragments of `sequence` for the fragment map, through `file` when given; why a
		/// read failed goes to `problem`. A fragment starts a frame when it starts a code stream,
		/// an RLE frame when it starts with the strict header of one of `declared` (startsRleFrame).
		DJ2K::FragmentReader fragmentReader(DcmPixelSequence& sequence, E_TransferSyntax xfer,
		                                    std::optional<DeclaredFrame> const& declared, DcmFileCache* file,
		                                    std::optional<std::string>& problem)
		{
			DJ2K::FragmentReader reader;
			std::size_t const fragments = sequence.card() > 0 ? sequence.card() - 1 : 0;
			for (std::size_t k = 0; k < fragments; ++k)
			{
				DcmPixelItem* item = fragmentAt(sequence, k);
				reader.lengths.push_back(item ? item->getLength() : 0u);
			}
			std::uint32_t const rleSegmentCount = xfer == EXS_RLELossless && declared ? rleSegments(*declared) : 0;
			if (xfer != EXS_RLELossless || rleSegmentCount > 0)
			{
				// Per fragment, the bytes from its start to the end of the Pixel Data.
				std::vector<std::uint64_t> available(fragments + 1, 0);
				for (std::size_t k = fragments; k-- > 0;)
					available[k] = available[k + 1] + reader.lengths[k];
				reader.startsFrame = [&sequence, xfer, rleSegmentCount, available, file, &problem](std::size_t k) -> std::optional<bool> {
					DcmPixelItem* item = fragmentAt(sequence, k);
					if (!item)
						return std::nullopt;
					std::uint8_t start[rleStartBytes] = {};
					std::uint32_t const count = std::min<std::uint32_t>(rleSegmentCount > 0 ? rleStartBytes : startBytes, item->getLength());
					if (count > 0 && (problem = Utils::readValueBytes(*item, DCM_PixelData, 0, count, start, file)))
						return std::nullopt;
					FragmentBytes const bytes{start, count};
					return rleSegmentCount > 0 ? startsRleFrame(bytes, rleSegmentCount, available[k]) : startsFrame(xfer, bytes);
				};
			}
			reader.offsetTable = [&sequence, file, &problem]() -> std::optional<std::vector<std::uint8_t>> {
				DcmPixelItem* table = nullptr;
				if (sequence.getItem(table, 0).bad() || !table)
					return std::nullopt;
				std::vector<std::uint8_t> bytes(table->getLength());
				if (!bytes.empty() && (problem = Utils::readValueBytes(*table, DCM_PixelData, 0, table->getLength(), bytes.data(), file)))
					return std::nullopt;
				return bytes;
			};
			return reader;
		}
	}

	CompressedFrame::CompressedFrame() = default;
	CompressedFrame::CompressedFrame(CompressedFrame&&) noexcept = default;
	CompressedFrame& CompressedFrame::operator=(CompressedFrame&&) noexcept = default;
	CompressedFrame::~CompressedFrame() = default;

	EncapsulatedFrames::EncapsulatedFrames(DcmDataset& dataset, std::uint64_t frames)
	    : m_dataset(dataset)
	    , m_frames(frames)
	{
	}

	EncapsulatedFrames::~EncapsulatedFrames() = default;

	std::optional<std::string> EncapsulatedFrames::map(DcmFileCache* file)
	{
		if (m_mapped)
			return m_mapProblem;
		m_mapped = true;
		m_xfer = m_dataset.getCurrentXfer();
		DcmElement* element = nullptr;
		auto* pixelData = m_dataset.findAndGetElement(DCM_PixelData, element, OFFalse).good() ? dynamic_cast<DcmPixelData*>(element)
		                                                                                       : nullptr;
		OFCondition status = pixelData ? pixelData->getEncapsulatedRepresentation(m_xfer, nullptr, m_sequence) : EC_TagNotFound;
		if (status.bad() || !m_sequence)
			return m_mapProblem = fmt::format("its fragments cannot be read ({})", status.bad() ? status.text() : "no sequence");

		m_declared = declaredFrameOf(m_dataset);
		std::size_t const fragments = m_sequence->card() > 0 ? m_sequence->card() - 1 : 0;
		for (DJ2K::FragmentRange const& range :
		     DJ2K::mapFragmentsToFrames(m_frames, fragmentReader(*m_sequence, m_xfer, m_declared, file, m_mapProblem)))
			m_ranges.emplace_back(range.first, range.end);
		if (m_mapProblem)
			return m_mapProblem;
		if (m_ranges.size() != m_frames)
			return m_mapProblem = fmt::format("its {} fragments cannot be assigned to {} frames", fragments, m_frames);

		m_header = std::make_unique<DcmItem>();
		for (DcmTagKey const& tag : headerTags)
			m_dataset.findAndInsertCopyOfElement(tag, m_header.get());
		return std::nullopt;
	}

	std::optional<std::string> EncapsulatedFrames::read(std::uint64_t frame, DcmFileCache* file, CompressedFrame& into)
	{
		if (std::optional<std::string> problem = map(file))
			return problem;
		if (frame >= m_ranges.size())
			return fmt::format("it holds no frame {}", frame + 1);
		auto const [first, end] = m_ranges[static_cast<std::size_t>(frame)];
		into = CompressedFrame();
		into.xfer = m_xfer;
		into.frame = frame;
		into.frames = m_frames;
		into.firstFragment = first;
		into.declared = m_declared;
		into.header = std::make_unique<DcmItem>(*m_header);
		into.fragments = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelData, EVR_OB));
		into.fragments->insert(emptyItem().release());
		std::unique_ptr<DcmPixelItem> stream = emptyItem();
		if (std::optional<std::string> problem = readStream(*m_sequence, first, end, frame, file, *stream))
			return problem;
		into.fragments->insert(stream.release());
		return std::nullopt;
	}

	std::optional<std::uint64_t> decodedFrameBytes(CompressedFrame const& frame)
	{
		if (!frame.declared || frame.declared->bitsAllocated == 0 || frame.declared->bitsAllocated % 8 != 0)
			return std::nullopt;
		std::uint64_t const bytes = static_cast<std::uint64_t>(frame.declared->rows) * frame.declared->columns *
		                            frame.declared->samplesPerPixel * (frame.declared->bitsAllocated / 8u);
		if (bytes == 0 || bytes > 0xFFFFFFFEull)
			return std::nullopt;
		return bytes;
	}

	std::optional<std::string> decodeFrame(CompressedFrame& frame, std::uint8_t* buffer, std::uint64_t size, unsigned codecThreads,
	                                       FrameDecodeNotes& notes)
	{
		if (!frame.fragments || !frame.header)
			return std::string("the frame was not read");
		FragmentBytes stream;
		DcmPixelItem* item = nullptr;
		Uint8* bytes = nullptr;
		if (frame.fragments->getItem(item, 1).good() && item && item->getLength() > 0 && item->getUint8Array(bytes).good())
			stream = {bytes, bytes ? static_cast<std::size_t>(item->getLength()) : 0u};
		CodeStreamImage image;
		if (auto problem = frameStreamProblem(frame.xfer, frame.declared, frame.frame, frame.firstFragment, {stream}, &image))
			return problem;

		std::optional<std::string> problem;
		if (isJpegProcess(frame.xfer))
			problem = decodeJpegFrame(frame, image, buffer, size, notes);
		else
			problem = decodeOtherFrame(frame, buffer, size, codecThreads, notes);
		if (!problem && (frame.xfer == EXS_JPEGLSLossless || frame.xfer == EXS_JPEGLSLossy))
			if (OFCondition const status = DCLS::readNearLossless(stream.data, stream.size, notes.nearLossless); status.bad())
				problem = std::string(status.text());
		if (problem && frame.frames > 1)
			*problem += fmt::format(" (frame {})", frame.frame + 1);
		return problem;
	}
}
