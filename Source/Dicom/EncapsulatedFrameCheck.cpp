#include <Dicom/EncapsulatedFrameCheck.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace Tessaron::Dicom
{
	namespace
	{
		struct Span
		{
			std::uint8_t const* data = nullptr;
			std::size_t size = 0;
		};

		bool isJpeg(E_TransferSyntax xfer)
		{
			return (xfer >= EXS_JPEGProcess1 && xfer <= EXS_JPEGProcess14SV1);
		}

		bool isJpegLs(E_TransferSyntax xfer) { return xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy; }

		bool isFrameHeader(std::uint8_t code)
		{
			bool const jpeg = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
			return jpeg || code == 0xF7 || code == 0xF9;  // JPEG-LS: SOF55, SOF57
		}

		// Markers that stand alone, without a length: TEM, RST0-7, SOI.
		bool standsAlone(std::uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD8); }

		// The position of the 0xFF that starts the first marker at or after `at` in entropy-coded
		// data (fill bytes before it included), or `size`.
		std::size_t nextMarker(std::uint8_t const* data, std::size_t at, std::size_t size, bool jpegLs)
		{
			for (std::size_t i = at; i + 1 < size; ++i)
			{
				if (data[i] != 0xFF)
					continue;
				std::uint8_t const next = data[i + 1];
				bool const coded = jpegLs ? next < 0x80 : next == 0x00;
				bool const restart = next >= 0xD0 && next <= 0xD7;
				if (!coded && !restart && next != 0xFF)
					return i;
			}
			return size;
		}

		std::uint32_t littleEndian32(std::uint8_t const* p)
		{
			return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
			       static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
		}

		// How many bytes the PackBits runs of `size` bytes give, counted up to `enough`.
		std::uint64_t packBitsLength(std::uint8_t const* data, std::size_t size, std::uint64_t enough)
		{
			std::uint64_t produced = 0;
			std::size_t i = 0;
			while (i < size && produced < enough)
			{
				std::uint8_t const header = data[i++];
				if (header < 128)
				{
					std::size_t const literal = std::min<std::size_t>(header + 1u, size - i);
					produced += literal;
					i += literal;
				}
				else if (header > 128)
				{
					if (i >= size)
						break;
					produced += 257u - header;
					++i;
				}
			}
			return produced;
		}

		// The fragments of the Pixel Data's current (encapsulated) representation, the offset
		// table left out; nothing when DCMTK cannot hand them over.
		std::optional<std::vector<Span>> fragmentsOf(DcmDataset& dataset, E_TransferSyntax xfer, std::string& why)
		{
			DcmElement* element = nullptr;
			OFCondition status = dataset.findAndGetElement(DCM_PixelData, element, OFFalse);
			auto* pixelData = status.good() ? dynamic_cast<DcmPixelData*>(element) : nullptr;
			if (!pixelData)
				return std::vector<Span>();
			DcmPixelSequence* sequence = nullptr;
			status = pixelData->getEncapsulatedRepresentation(xfer, nullptr, sequence);
			if (status.bad() || !sequence)
			{
				why = fmt::format("its fragments cannot be read ({})", status.bad() ? status.text() : "no sequence");
				return std::nullopt;
			}
			std::vector<Span> fragments;
			unsigned long const count = sequence->card();
			for (unsigned long k = 1; k < count; ++k)
			{
				DcmPixelItem* item = nullptr;
				status = sequence->getItem(item, k);
				Uint8* bytes = nullptr;
				if (status.good() && item && item->getLength() > 0)
					status = item->getUint8Array(bytes);
				if (status.bad() || !item)
				{
					why = fmt::format("fragment {} cannot be read ({})", k, status.bad() ? status.text() : "no item");
					return std::nullopt;
				}
				fragments.push_back({bytes, bytes ? static_cast<std::size_t>(item->getLength()) : 0u});
			}
			return fragments;
		}

		// The fragments from `first` up to the next that starts with a start-of-image marker.
		std::size_t jpegFrameEnd(std::vector<Span> const& fragments, std::size_t first)
		{
			std::size_t end = first + 1;
			while (end < fragments.size() &&
			       !(fragments[end].size >= 2 && fragments[end].data[0] == 0xFF && fragments[end].data[1] == 0xD8))
				++end;
			return end;
		}

		std::optional<std::string> jpegFramesProblem(std::vector<Span> const& fragments, bool jpegLs)
		{
			std::vector<std::uint8_t> joined;
			int frame = 0;
			for (std::size_t first = 0; first < fragments.size(); ++frame)
			{
				std::size_t const end = jpegFrameEnd(fragments, first);
				Span stream = fragments[first];
				if (end - first > 1)
				{
					// A frame may be split anywhere between fragments; its segments run on.
					joined.clear();
					for (std::size_t k = first; k < end; ++k)
						joined.insert(joined.end(), fragments[k].data, fragments[k].data + fragments[k].size);
					stream = {joined.data(), joined.size()};
				}
				// An empty frame is the decoder's to report.
				if (stream.size == 0)
				{
					first = end;
					continue;
				}
				if (auto problem = jpegStreamProblem(stream.data, stream.size, jpegLs))
					return fmt::format("the {} stream of frame {} (fragment {}) is malformed: {}", jpegLs ? "JPEG-LS" : "JPEG",
					                   frame + 1, first + 1, *problem);
				first = end;
			}
			return std::nullopt;
		}

		std::optional<std::string> rleFramesProblem(DcmDataset& dataset, std::vector<Span> const& fragments,
		                                            std::uint64_t frames)
		{
			Uint16 rows = 0, columns = 0, samples = 1, bitsAllocated = 0;
			if (dataset.findAndGetUint16(DCM_Rows, rows).bad() || dataset.findAndGetUint16(DCM_Columns, columns).bad() ||
			    dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() || bitsAllocated % 8 != 0)
				return std::nullopt;  // the image pixel module names what is missing
			dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
			std::uint32_t const segments = static_cast<std::uint32_t>(samples) * (bitsAllocated / 8u);
			std::uint64_t const segmentBytes = static_cast<std::uint64_t>(rows) * columns;

			std::vector<std::uint8_t> joined;
			std::vector<Span> framesData;
			if (frames == 1 && fragments.size() > 1)
			{
				for (Span const& fragment : fragments)
					joined.insert(joined.end(), fragment.data, fragment.data + fragment.size);
				framesData.push_back({joined.data(), joined.size()});
			}
			else if (frames == fragments.size())
				framesData = fragments;
			for (std::size_t k = 0; k < framesData.size(); ++k)
				if (auto problem = rleFrameProblem(framesData[k].data, framesData[k].size, segments, segmentBytes))
					return fmt::format("RLE frame {} is cut short: {}", k + 1, *problem);
			return std::nullopt;
		}
	}

	std::optional<std::string> jpegStreamProblem(std::uint8_t const* data, std::size_t size, bool jpegLs)
	{
		bool frameHeader = false;
		bool scan = false;
		std::size_t pos = 0;
		while (pos < size)
		{
			// Stray bytes between segments are passed over, as decoders do (with a warning).
			if (data[pos] != 0xFF)
			{
				++pos;
				continue;
			}
			while (pos + 1 < size && data[pos + 1] == 0xFF)
				++pos;  // fill bytes
			if (pos + 1 >= size)
				break;
			std::size_t const marker = pos;
			std::uint8_t const code = data[pos + 1];
			pos += 2;
			// DCMTK's JPEG decoder looks for the frame header first and never gets past a TEM
			// marker on the way (3.6.7); no encoder writes one there.
			if (code == 0x01 && !frameHeader)
				return fmt::format("a TEM marker (FF01) at byte {} comes before the frame header (SOF)", marker);
			if (code == 0x00 || standsAlone(code))
				continue;
			if (code == 0xD9)
				break;  // end of image
			if (size - pos < 2)
				return fmt::format("the marker {:02X} at byte {} has no room for its length", code, marker);
			std::size_t const length = static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1];
			if (length < 2)
				return fmt::format("the segment of marker {:02X} at byte {} gives the impossible length {}", code, marker,
				                   length);
			if (length > size - pos)
				return fmt::format("the segment of marker {:02X} at byte {} ({} bytes) runs past the end of the stream "
				                   "({} bytes)",
				                   code, marker, length + 2, size);
			pos += length;
			if (isFrameHeader(code))
				frameHeader = true;
			else if (code == 0xDA)
			{
				if (!frameHeader)
					return fmt::format("the scan at byte {} comes before any frame header (SOF)", marker);
				scan = true;
				pos = nextMarker(data, pos, size, jpegLs);
			}
		}
		if (!frameHeader)
			return std::string("it holds no frame header (SOF)");
		if (!scan)
			return std::string("it holds no scan (SOS)");
		return std::nullopt;
	}

	std::optional<std::string> rleFrameProblem(std::uint8_t const* data, std::size_t size, std::uint32_t segments,
	                                           std::uint64_t segmentBytes)
	{
		constexpr std::size_t headerBytes = 64;
		if (size < headerBytes)
			return fmt::format("its {} bytes do not hold the {}-byte RLE header", size, headerBytes);
		std::uint32_t const listed = littleEndian32(data);
		if (listed < segments || listed > 15)
			return fmt::format("its header lists {} segments where {} are needed", listed, segments);
		for (std::uint32_t s = 0; s < segments; ++s)
		{
			std::uint64_t const start = littleEndian32(data + 4 + 4 * s);
			std::uint64_t const next = s + 1 < listed ? littleEndian32(data + 8 + 4 * s) : size;
			std::uint64_t const end = std::min<std::uint64_t>(next, size);
			if (start < headerBytes || start > size || end < start)
				return fmt::format("segment {} starts at byte {} of {}", s + 1, start, size);
			std::uint64_t const produced = packBitsLength(data + start, static_cast<std::size_t>(end - start), segmentBytes);
			if (produced < segmentBytes)
				return fmt::format("segment {} gives {} of its {} bytes", s + 1, produced, segmentBytes);
		}
		return std::nullopt;
	}

	std::optional<std::string> encapsulatedFrameProblem(DcmDataset& dataset, std::uint64_t frames)
	{
		E_TransferSyntax const xfer = dataset.getCurrentXfer();
		bool const jpeg = isJpeg(xfer);
		bool const jpegLs = isJpegLs(xfer);
		if (!jpeg && !jpegLs && xfer != EXS_RLELossless)
			return std::nullopt;
		std::string why;
		std::optional<std::vector<Span>> const fragments = fragmentsOf(dataset, xfer, why);
		if (!fragments)
			return why;
		if (xfer == EXS_RLELossless)
			return rleFramesProblem(dataset, *fragments, frames);
		return jpegFramesProblem(*fragments, jpegLs);
	}
}
