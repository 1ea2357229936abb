#include <Dicom/EncapsulatedFrames.h>

#include <Dicom/DicomFileReference.h>

#include <dcmjp2k/DJ2KDecoderRegistration.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <fmt/format.h>

#include <algorithm>

namespace Tessaron::Dicom
{
	namespace
	{
		/// What the decoders read of a dataset besides its fragments.
		DcmTagKey const headerTags[] = {DCM_SOPClassUID,    DCM_SamplesPerPixel, DCM_PhotometricInterpretation,
		                                DCM_PlanarConfiguration, DCM_Rows,     DCM_Columns,
		                                DCM_BitsAllocated,  DCM_BitsStored,      DCM_HighBit,
		                                DCM_PixelRepresentation};

		/// The bytes a fragment starts with that tell whether it starts a code stream.
		constexpr std::uint32_t startBytes = 12;

		std::unique_ptr<DcmPixelItem> emptyItem() { return std::make_unique<DcmPixelItem>(DcmTag(DCM_Item, EVR_OB)); }

		DcmPixelItem* fragmentAt(DcmPixelSequence& sequence, std::size_t fragment)
		{
			DcmPixelItem* item = nullptr;
			// Item 0 is the Basic Offset Table.
			if (sequence.getItem(item, static_cast<unsigned long>(fragment + 1)).bad())
				return nullptr;
			return item;
		}

		/// Frames by the fragments that start a code stream; empty when their count is not `frames`.
		std::vector<std::pair<std::size_t, std::size_t>> rangesByStarts(DcmPixelSequence& sequence, std::size_t fragments,
		                                                                E_TransferSyntax xfer, std::uint64_t frames,
		                                                                DcmFileCache* file, std::optional<std::string>& problem)
		{
			std::vector<std::size_t> starts;
			for (std::size_t k = 0; k < fragments; ++k)
			{
				DcmPixelItem* item = fragmentAt(sequence, k);
				if (!item)
					return {};
				std::uint8_t start[startBytes] = {};
				std::uint32_t const count = std::min<std::uint32_t>(startBytes, item->getLength());
				if (count > 0)
					if ((problem = Utils::readValueBytes(*item, DCM_PixelData, 0, count, start, file)))
						return {};
				if (startsFrame(xfer, FragmentBytes{start, count}))
					starts.push_back(k);
			}
			if (starts.size() != frames || starts.front() != 0)
				return {};
			std::vector<std::pair<std::size_t, std::size_t>> ranges;
			for (std::size_t f = 0; f < starts.size(); ++f)
				ranges.emplace_back(starts[f], f + 1 < starts.size() ? starts[f + 1] : fragments);
			return ranges;
		}

		/// Frames by the Basic Offset Table; empty when it is absent, has another number of entries
		/// or points between fragments.
		std::vector<std::pair<std::size_t, std::size_t>> rangesByOffsetTable(DcmPixelSequence& sequence, std::size_t fragments,
		                                                                     std::uint64_t frames, DcmFileCache* file,
		                                                                     std::optional<std::string>& problem)
		{
			DcmPixelItem* table = nullptr;
			if (sequence.getItem(table, 0).bad() || !table || table->getLength() != 4u * frames)
				return {};
			std::vector<std::uint8_t> raw(table->getLength());
			if ((problem = Utils::readValueBytes(*table, DCM_PixelData, 0, table->getLength(), raw.data(), file)))
				return {};
			std::vector<std::uint64_t> starts(fragments);
			std::uint64_t position = 0;
			for (std::size_t k = 0; k < fragments; ++k)
			{
				DcmPixelItem* item = fragmentAt(sequence, k);
				if (!item)
					return {};
				starts[k] = position;
				position += 8u + item->getLength();
			}
			std::vector<std::size_t> first;
			std::size_t k = 0;
			for (std::uint64_t f = 0; f < frames; ++f)
			{
				std::uint64_t const offset = static_cast<std::uint64_t>(raw[4 * f]) | static_cast<std::uint64_t>(raw[4 * f + 1]) << 8 |
				                             static_cast<std::uint64_t>(raw[4 * f + 2]) << 16 |
				                             static_cast<std::uint64_t>(raw[4 * f + 3]) << 24;
				while (k < fragments && starts[k] < offset)
					++k;
				if (k >= fragments || starts[k] != offset || (f == 0 && k != 0))
					return {};
				first.push_back(k++);
			}
			std::vector<std::pair<std::size_t, std::size_t>> ranges;
			for (std::size_t f = 0; f < first.size(); ++f)
				ranges.emplace_back(first[f], f + 1 < first.size() ? first[f + 1] : fragments);
			return ranges;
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

		std::size_t const fragments = m_sequence->card() > 0 ? m_sequence->card() - 1 : 0;
		if (m_frames == 1 && fragments > 0)
			m_ranges.emplace_back(0, fragments);
		else if (m_frames == fragments)
			for (std::size_t k = 0; k < fragments; ++k)
				m_ranges.emplace_back(k, k + 1);
		else if (m_frames < fragments)
		{
			m_ranges = rangesByStarts(*m_sequence, fragments, m_xfer, m_frames, file, m_mapProblem);
			if (m_ranges.empty() && !m_mapProblem)
				m_ranges = rangesByOffsetTable(*m_sequence, fragments, m_frames, file, m_mapProblem);
			if (m_mapProblem)
				return m_mapProblem;
		}
		if (m_ranges.size() != m_frames)
			return m_mapProblem = fmt::format("its {} fragments cannot be assigned to {} frames", fragments, m_frames);

		m_header = std::make_unique<DcmItem>();
		for (DcmTagKey const& tag : headerTags)
			m_dataset.findAndInsertCopyOfElement(tag, m_header.get());
		m_declared = declaredFrameOf(m_dataset);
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
		for (std::size_t k = first; k < end; ++k)
		{
			DcmPixelItem* source = fragmentAt(*m_sequence, k);
			if (!source)
				return fmt::format("fragment {} cannot be read", k + 1);
			std::unique_ptr<DcmPixelItem> copy = emptyItem();
			Uint32 const length = source->getLength();
			if (length > 0)
			{
				Uint8* bytes = nullptr;
				if (copy->createUint8Array(length, bytes).bad() || !bytes)
					return fmt::format("fragment {} of {} bytes does not fit into memory", k + 1, length);
				if (std::optional<std::string> problem = Utils::readValueBytes(*source, DCM_PixelData, 0, length, bytes, file))
					return problem;
			}
			into.fragments->insert(copy.release());
		}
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
	                                       std::string& colorModel)
	{
		if (!frame.fragments || !frame.header)
			return std::string("the frame was not read");
		std::vector<FragmentBytes> parts;
		for (unsigned long k = 1; k < frame.fragments->card(); ++k)
		{
			DcmPixelItem* item = nullptr;
			Uint8* bytes = nullptr;
			if (frame.fragments->getItem(item, k).good() && item && item->getLength() > 0)
				item->getUint8Array(bytes);
			parts.push_back({bytes, bytes ? static_cast<std::size_t>(item->getLength()) : 0u});
		}
		if (auto problem = frameStreamProblem(frame.xfer, frame.declared, frame.frame, frame.firstFragment, parts))
			return problem;

		Uint32 startFragment = 0;
		OFString model;
		// The plug-in's own JPEG 2000 decoder takes the threads it may start per call.
		bool const ownJpeg2000 = (frame.xfer == EXS_JPEG2000LosslessOnly || frame.xfer == EXS_JPEG2000) &&
		                         DJ2KDecoderRegistration::isRegistered();
		Uint16 const threads = static_cast<Uint16>(std::clamp(codecThreads, 1u, 256u));
		OFCondition const status =
		    ownJpeg2000 ? DJ2KDecoderRegistration::decodeFrame(frame.xfer, frame.fragments.get(), frame.header.get(), 0, startFragment,
		                                                       buffer, static_cast<Uint32>(size), model, threads)
		                : DcmCodecList::decodeFrame(DcmXfer(frame.xfer), nullptr, frame.fragments.get(), frame.header.get(), 0,
		                                            startFragment, buffer, static_cast<Uint32>(size), model);
		if (status.bad())
		{
			std::string text = status.text();
			if (frame.frames > 1)
				text += fmt::format(" (frame {})", frame.frame + 1);
			return text;
		}
		colorModel = model.c_str();
		return std::nullopt;
	}
}
