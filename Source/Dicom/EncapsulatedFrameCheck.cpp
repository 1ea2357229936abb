/*
 * Checks the compressed frames of encapsulated pixel data before they are decoded: JPEG and
 * JPEG-LS by walking their markers, JPEG 2000 by reading the SIZ segment and the end search of
 * DJ2K, RLE by its header and PackBits segments. frameStreamProblem is the entry: it picks the
 * kind of code stream from the transfer syntax, joins a frame's fragments when there are several,
 * and returns a message naming the frame and its first fragment, or nothing. codeStreamMismatch
 * compares the image read from a stream with Rows, Columns, Samples per Pixel and Bits Allocated
 * from declaredFrameOf. startsFrame and startsRleFrame judge whether a fragment can begin a frame.
 */
#include <Dicom/EncapsulatedFrameCheck.h>

#include <dcmjp2k/DJ2KCodestreamEnd.h>
#include <dcmjp2k/DJ2KOpenJpeg.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace Tessaron::Dicom
{
	namespace
	{
		using Span = FragmentBytes;

		// Relies on the DCMTK enum order: every value from EXS_JPEGProcess1 through
		// EXS_JPEGProcess14SV1 counts as JPEG.
		bool isJpeg(E_TransferSyntax xfer)
		{
			return (xfer >= EXS_JPEGProcess1 && xfer <= EXS_JPEGProcess14SV1);
		}

		bool isJpegLs(E_TransferSyntax xfer) { return xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy; }

		bool isJpeg2000(E_TransferSyntax xfer)
		{
			return xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000 || xfer == EXS_JPEG2000MulticomponentLosslessOnly ||
			       xfer == EXS_JPEG2000Multicomponent;
		}

		// Gives an empty name for a value outside the enum.
		char const* codeStreamName(CodeStream kind)
		{
			switch (kind)
			{
			case CodeStream::Jpeg: return "JPEG";
			case CodeStream::JpegLs: return "JPEG-LS";
			case CodeStream::Jpeg2000: return "JPEG 2000";
			}
			return "";
		}

		bool isFrameHeader(std::uint8_t code)
		{
			// Of the codes C0 to CF, three are excluded as not frame headers.
			bool const jpeg = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
			return jpeg || code == 0xF7 || code == 0xF9;  // JPEG-LS: SOF55, SOF57
		}

		// Markers that stand alone, without a length: TEM, RST0-7, SOI.
		bool standsAlone(std::uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD8); }

		// The position of the 0xFF that starts the first marker at or after `at` in entropy-coded
		// data (fill bytes before it included), or `size`.
		std::size_t nextMarker(std::uint8_t const* data, std::size_t at, std::size_t size, bool jpegLs)
		{
			// After 0xFF, a 0x00 in JPEG, or any byte below 0x80 in JPEG-LS, belongs to the coded
			// data; restart markers and more 0xFF fill bytes do not end the scan either. So FF 00
			// and FF D3 are passed over and FF D9 returns its position. A 0xFF in the last byte is
			// not taken as a marker.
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

		// A segment count of 4 bytes and 15 offsets of 4 bytes each: 4 + 15 x 4 = 64.
		constexpr std::size_t rleHeaderBytes = 64;
		constexpr std::uint32_t rleMostSegments = 15;

		std::uint32_t littleEndian32(std::uint8_t const* p)
		{
			return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
			       static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
		}

		// Reads `bytes` bytes, most significant first: {0x01, 0x02} gives 258.
		std::uint64_t bigEndian(std::uint8_t const* p, std::size_t bytes)
		{
			std::uint64_t value = 0;
			for (std::size_t k = 0; k < bytes; ++k)
				value = value << 8 | p[k];
			return value;
		}

		// How many bytes the PackBits runs of `size` bytes give, counted up to `enough`.
		std::uint64_t packBitsLength(std::uint8_t const* data, std::size_t size, std::uint64_t enough)
		{
			std::uint64_t produced = 0;
			std::size_t i = 0;
			// A header below 128 copies header + 1 literal bytes, cut to what remains; one above
			// 128 repeats the next byte 257 - header times (0xFE gives 3); 128 adds nothing. The
			// loop stops once `enough` is reached, so the result may pass it by one run.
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
					// A repeat header in the last byte, without its byte, adds nothing.
					if (i >= size)
						break;
					produced += 257u - header;
					++i;
				}
			}
			return produced;
		}

		// A frame header (SOF, SOF55) into `image`: precision, lines, samples per line, components.
		std::optional<std::string> readFrameHeader(std::uint8_t const* body, std::size_t size, std::size_t marker,
		                                           CodeStreamImage& image)
		{
			// `size` excludes the marker and the length field, so size + 4 is the whole segment: a
			// length of 5 gives size 3 and a message of 7 bytes.
			if (size < 6)
				return fmt::format("the frame header at byte {} is cut short ({} bytes)", marker, size + 4);
			image.precision = body[0];
			image.height = bigEndian(body + 1, 2);
			image.width = bigEndian(body + 3, 2);
			image.components = body[5];
			return std::nullopt;
		}

		// Width and height from a JPEG-LS preset parameters segment (LSE) of ID 4, which holds
		// them when they exceed the frame header's 16 bits; nothing for the other IDs.
		std::optional<std::string> readOversizeDimension(std::uint8_t const* body, std::size_t size, std::size_t marker,
		                                                 std::optional<CodeStreamImage>& oversize)
		{
			// The first body byte is the ID; for ID 4 the second gives the byte width of each
			// value (1 to 4), then height and width follow. A width of 3 needs a body of at least
			// 8 bytes.
			if (size < 1 || body[0] != 4)
				return std::nullopt;
			std::size_t const bytes = size >= 2 ? body[1] : 0;
			if (bytes < 1 || bytes > 4 || size < 2 + 2 * bytes)
				return fmt::format("the oversize image dimension (LSE) at byte {} is malformed", marker);
			CodeStreamImage dimensions;
			dimensions.height = bigEndian(body + 2, bytes);
			dimensions.width = bigEndian(body + 2 + bytes, bytes);
			oversize = dimensions;
			return std::nullopt;
		}

		// The marker walk behind jpegStreamProblem; the first frame header goes to `image`.
		std::optional<std::string> walkJpegStream(std::uint8_t const* data, std::size_t size, bool jpegLs,
		                                          CodeStreamImage& image)
		{
			// Only the first frame header is read into `image`; an LSE counts only in JPEG-LS
			// before the first scan, and a later one replaces an earlier one.
			bool frameHeader = false;
			bool scan = false;
			std::optional<CodeStreamImage> oversize;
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
				// An 0xFF in the last byte ends the walk without a marker.
				if (pos + 1 >= size)
					break;
				std::size_t const marker = pos;
				std::uint8_t const code = data[pos + 1];
				pos += 2;
				// DCMTK's JPEG decoder looks for the frame header first and never gets past a TEM
				// marker on the way (3.6.7); no encoder writes one there.
				if (code == 0x01 && !frameHeader)
					return fmt::format("a TEM marker (FF01) at byte {} comes before the frame header (SOF)", marker);
				// 0x00 after 0xFF outside a scan is no marker; stand-alone markers have no length
				// to skip.
				if (code == 0x00 || standsAlone(code))
					continue;
				// Bytes after the end of image are not examined.
				if (code == 0xD9)
					break;  // end of image
				if (size - pos < 2)
					return fmt::format("the marker {:02X} at byte {} has no room for its length", code, marker);
				// The big-endian length counts its own two bytes, so the body holds length - 2
				// bytes; a length of 2 gives an empty body.
				std::size_t const length = static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1];
				if (length < 2)
					return fmt::format("the segment of marker {:02X} at byte {} gives the impossible length {}", code, marker,
					                   length);
				if (length > size - pos)
					return fmt::format("the segment of marker {:02X} at byte {} ({} bytes) runs past the end of the stream "
					                   "({} bytes)",
					                   code, marker, length + 2, size);
				std::uint8_t const* const body = data + pos + 2;
				pos += length;
				if (isFrameHeader(code))
				{
					if (!frameHeader)
						if (auto problem = readFrameHeader(body, length - 2, marker, image))
							return problem;
					frameHeader = true;
				}
				else if (code == 0xF8 && jpegLs && !scan)
				{
					if (auto problem = readOversizeDimension(body, length - 2, marker, oversize))
						return problem;
				}
				else if (code == 0xDA)
				{
					// A scan needs a frame header first; its coded data is then skipped up to the
					// next marker that ends it.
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
			// The LSE dimensions replace the frame header's width and height; components and
			// precision stay as the frame header gave them.
			if (oversize)
			{
				image.width = oversize->width;
				image.height = oversize->height;
			}
			return std::nullopt;
		}

		bool startsCodestream(std::uint8_t const* data, std::size_t size)
		{
			// SOC (FF4F) must be followed directly by the SIZ marker (FF51).
			return size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;  // SOC, SIZ
		}

		bool startsJpeg(Span const& fragment)
		{
			return fragment.size >= 2 && fragment.data[0] == 0xFF && fragment.data[1] == 0xD8;
		}

		// The image of a code stream's SIZ segment: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, four tile
		// sizes, Csiz, then per component Ssiz (precision - 1 in its low 7 bits) and subsampling.
		std::optional<CodeStreamImage> sizImage(std::uint8_t const* stream, std::size_t size)
		{
			// `siz` points at Lsiz, so Rsiz is at 2, Xsiz at 4, Ysiz at 8, XOsiz at 12, YOsiz at
			// 16, the tile sizes at 20 to 35, Csiz at 36, and the 3 bytes of each component from
			// 38.
			constexpr std::size_t fixed = 4 + 38;  // SOC, SIZ marker, the segment up to Csiz
			if (!startsCodestream(stream, size) || size < fixed)
				return std::nullopt;
			std::uint8_t const* const siz = stream + 4;
			std::uint64_t const length = bigEndian(siz, 2);
			std::uint64_t const components = bigEndian(siz + 36, 2);
			// Lsiz must cover 3 bytes per component and fit the stream: 3 components need a length
			// of at least 47.
			if (components == 0 || length < 38 + 3 * components || size - 4 < length)
				return std::nullopt;
			std::uint64_t const xsiz = bigEndian(siz + 4, 4), ysiz = bigEndian(siz + 8, 4);
			std::uint64_t const xosiz = bigEndian(siz + 12, 4), yosiz = bigEndian(siz + 16, 4);
			if (xsiz <= xosiz || ysiz <= yosiz)
				return std::nullopt;
			CodeStreamImage image;
			// The image is the reference grid less its offset: Xsiz 1034 with XOsiz 10 gives 1024
			// columns.
			image.width = xsiz - xosiz;
			image.height = ysiz - yosiz;
			image.components = static_cast<std::uint32_t>(components);
			for (std::uint64_t c = 0; c < components; ++c)
				image.precision = std::max<std::uint32_t>(image.precision, (siz[38 + 3 * c] & 0x7Fu) + 1u);
			return image;
		}

		// Why one frame's code stream is malformed or holds another image than `declared`, or nothing.
		std::optional<std::string> streamProblem(Span const& stream, CodeStream kind, std::optional<DeclaredFrame> const& declared,
		                                         CodeStreamImage& image)
		{
			// JPEG 2000 needs a readable header and a code stream end that DJ2K::findCodestreamEnd
			// accepts; JPEG and JPEG-LS go through the marker walk. Without a declared frame only
			// the form of the stream is checked.
			if (kind == CodeStream::Jpeg2000)
			{
				std::optional<CodeStreamImage> const read = jpeg2000StreamImage(stream.data, stream.size);
				if (!read)
					return std::string("is malformed: it starts with no whole code stream header (SOC, SIZ)");
				if (DJ2K::CodestreamEnd const end = DJ2K::findCodestreamEnd(stream.data, stream.size); !end.problem.empty())
					return end.problem;
				image = *read;
			}
			else if (auto problem = walkJpegStream(stream.data, stream.size, kind == CodeStream::JpegLs, image))
				return "is malformed: " + *problem;
			if (!declared)
				return std::nullopt;
			if (auto mismatch = codeStreamMismatch(image, kind, *declared))
				return "does not match the dataset's image: " + *mismatch;
			return std::nullopt;
		}

		std::optional<CodeStream> codeStreamOf(E_TransferSyntax xfer)
		{
			if (isJpeg(xfer))
				return CodeStream::Jpeg;
			if (isJpegLs(xfer))
				return CodeStream::JpegLs;
			if (isJpeg2000(xfer))
				return CodeStream::Jpeg2000;
			return std::nullopt;
		}
	}

	bool startsFrame(E_TransferSyntax xfer, FragmentBytes const& start)
	{
		// Any transfer syntax other than JPEG, JPEG-LS and JPEG 2000, RLE included, gives false.
		std::optional<CodeStream> const kind = codeStreamOf(xfer);
		if (!kind)
			return false;
		return *kind == CodeStream::Jpeg2000 ? DJ2K::looksLikeJ2KStart(start.data, start.size) : startsJpeg(start);
	}

	// One segment per byte of each sample: 8-bit RGB gives 3, 16-bit monochrome 2; a Bits
	// Allocated of 0 or not a multiple of 8 gives 0.
	std::uint32_t rleSegments(DeclaredFrame const& declared)
	{
		if (declared.bitsAllocated == 0 || declared.bitsAllocated % 8 != 0)
			return 0;
		return declared.samplesPerPixel * (declared.bitsAllocated / 8u);
	}

	// Rows and Columns are required; an absent Samples per Pixel reads as 1 and an absent Bits
	// Allocated as 0, which skips the precision checks of codeStreamMismatch.
	std::optional<DeclaredFrame> declaredFrameOf(DcmDataset& dataset)
	{
		Uint16 rows = 0, columns = 0, samples = 1, bitsAllocated = 0;
		if (dataset.findAndGetUint16(DCM_Rows, rows).bad() || dataset.findAndGetUint16(DCM_Columns, columns).bad())
			return std::nullopt;
		dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
		dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
		return DeclaredFrame{rows, columns, samples, bitsAllocated};
	}

	std::optional<std::string> frameStreamProblem(E_TransferSyntax xfer, std::optional<DeclaredFrame> const& declared,
	                                              std::uint64_t frame, std::uint64_t firstFragment,
	                                              std::vector<FragmentBytes> const& fragments, CodeStreamImage* image)
	{
		std::optional<CodeStream> const kind = codeStreamOf(xfer);
		// Any other transfer syntax is not checked.
		if (!kind && xfer != EXS_RLELossless)
			return std::nullopt;
		// A frame may be split anywhere between fragments; its segments run on.
		std::vector<std::uint8_t> joined;
		// A single fragment is checked in place; only several fragments are copied into `joined`.
		Span stream = fragments.empty() ? Span() : fragments.front();
		if (fragments.size() > 1)
		{
			for (Span const& fragment : fragments)
				joined.insert(joined.end(), fragment.data, fragment.data + fragment.size);
			stream = {joined.data(), joined.size()};
		}
		if (!kind)
		{
			// Without a declared frame or with 0 segments, the RLE frame is not checked here.
			if (!declared || rleSegments(*declared) == 0)
				return std::nullopt;  // the image pixel module names what is missing
			if (auto problem = rleFrameProblem(stream.data, stream.size, rleSegments(*declared), declared->rows, declared->columns))
				return fmt::format("RLE frame {} {}", frame + 1, *problem);
			return std::nullopt;
		}
		// An empty frame is the decoder's to report.
		if (stream.size == 0)
			return std::nullopt;
		CodeStreamImage read;
		// The image read goes to the caller's `image` when one is given, else to a local that is
		// dropped.
		if (auto problem = streamProblem(stream, *kind, declared, image ? *image : read))
			return fmt::format("the {} stream of frame {} (fragment {}) {}", codeStreamName(*kind), frame + 1, firstFragment + 1,
			                   *problem);
		return std::nullopt;
	}

	std::optional<std::string> jpegStreamProblem(std::uint8_t const* data, std::size_t size, bool jpegLs)
	{
		CodeStreamImage unused;
		return walkJpegStream(data, size, jpegLs, unused);
	}

	// Any problem found by the walk gives nothing, so a returned image comes from a stream that
	// passed every check.
	std::optional<CodeStreamImage> jpegStreamImage(std::uint8_t const* data, std::size_t size, bool jpegLs)
	{
		CodeStreamImage image;
		if (walkJpegStream(data, size, jpegLs, image))
			return std::nullopt;
		return image;
	}

	std::optional<CodeStreamImage> jpeg2000StreamImage(std::uint8_t const* data, std::size_t size)
	{
		// The SIZ segment is read from the code stream DJ2K::rawCodestream finds in the bytes;
		// none found gives nothing.
		DJ2K::CodestreamBytes const stream = DJ2K::rawCodestream(data, size);
		if (!stream.data)
			return std::nullopt;
		return sizImage(stream.data, stream.size);
	}

	// The checks run in order and only the first mismatch is reported.
	std::optional<std::string> codeStreamMismatch(CodeStreamImage const& image, CodeStream kind, DeclaredFrame const& declared)
	{
		if (image.width != declared.columns || image.height != declared.rows)
			return fmt::format("it holds {} x {} pixels (columns x rows) where Columns and Rows give {} x {}", image.width,
			                   image.height, declared.columns, declared.rows);
		if (image.components != declared.samplesPerPixel)
			return fmt::format("it holds {} component{} where Samples per Pixel is {}", image.components,
			                   image.components == 1 ? "" : "s", declared.samplesPerPixel);
		// A Bits Allocated of 0 means unknown, so precision is not compared.
		if (declared.bitsAllocated == 0)
			return std::nullopt;
		if (image.precision > declared.bitsAllocated)
			return fmt::format("its {}-bit samples do not fit Bits Allocated {}", image.precision, declared.bitsAllocated);
		// JPEG-LS samples of 8 bits or fewer need Bits Allocated 8: precision 8 with Bits
		// Allocated 16 is a mismatch, precision 12 with 16 is not.
		if (kind == CodeStream::JpegLs && image.precision <= 8 && declared.bitsAllocated != 8)
			return fmt::format("its {}-bit samples need Bits Allocated 8, not {}", image.precision, declared.bitsAllocated);
		return std::nullopt;
	}

	// The header's count must equal `segments` exactly; the first offset must be 64, each further
	// one larger than the one before and below `available`, and every unused slot 0. For 3
	// segments: 64, 1000, 2000, then twelve zeros.
	bool startsRleFrame(FragmentBytes const& start, std::uint32_t segments, std::uint64_t available)
	{
		if (start.size < rleHeaderBytes || segments == 0 || segments > rleMostSegments || littleEndian32(start.data) != segments)
			return false;
		std::uint64_t previous = 0;
		for (std::uint32_t s = 0; s < rleMostSegments; ++s)
		{
			std::uint64_t const offset = littleEndian32(start.data + 4 + 4 * s);
			bool const sound = s >= segments ? offset == 0
			                                 : (s == 0 ? offset == rleHeaderBytes : offset > previous) && offset < available;
			if (!sound)
				return false;
			previous = offset;
		}
		return true;
	}

	// Only the needed segments are checked; a header may list more, and the next listed offset
	// then bounds the last needed one.
	std::optional<std::string> rleFrameProblem(std::uint8_t const* data, std::size_t size, std::uint32_t segments,
	                                           std::uint32_t rows, std::uint32_t columns)
	{
		if (size < rleHeaderBytes)
			return fmt::format("is cut short: its {} bytes do not hold the {}-byte RLE header", size, rleHeaderBytes);
		std::uint32_t const listed = littleEndian32(data);
		if (listed == 0)
			return std::string("is malformed: its header declares no segments");
		if (listed > rleMostSegments)
			return fmt::format("is malformed: its header declares {} segments, more than the {} it has room for", listed,
			                   rleMostSegments);
		if (listed < segments)
			return fmt::format("is cut short: its header lists {} segments where {} are needed", listed, segments);
		// One byte per pixel per segment: 512 x 512 gives 262144 bytes.
		std::uint64_t const segmentBytes = static_cast<std::uint64_t>(rows) * columns;
		// Encoders pad a segment of an odd count to an even one, and a few bytes more at a
		// segment's end are passed over by DCMTK's and GDCM's decoders. A row or a column more is
		// the mark of a stream of another width or height, which would be laid in sheared.
		std::uint64_t const shorterSide = std::min(rows, columns);
		// The allowance is the larger of the even padding and one less than the shorter side: 3
		// rows of 5 columns give 15 + max(1, 2) = 17, 512 x 512 gives 262144 + 511. One row or
		// column more adds at least the shorter side and so passes `most`.
		std::uint64_t const most = segmentBytes + std::max<std::uint64_t>(segmentBytes % 2, shorterSide > 0 ? shorterSide - 1 : 0);
		for (std::uint32_t s = 0; s < segments; ++s)
		{
			std::uint64_t const start = littleEndian32(data + 4 + 4 * s);
			// A segment ends at the next listed offset, or at the end of the frame for the last
			// one listed.
			std::uint64_t const next = s + 1 < listed ? littleEndian32(data + 8 + 4 * s) : size;
			std::uint64_t const end = std::min<std::uint64_t>(next, size);
			// A start before the header, past the data, or after the next offset cuts the segment
			// short.
			if (start < rleHeaderBytes || start > size || end < start)
				return fmt::format("is cut short: segment {} starts at byte {} of {}", s + 1, start, size);
			// Counting stops at most + 1, so an overlong segment is not decoded to its end.
			std::uint64_t const produced = packBitsLength(data + start, static_cast<std::size_t>(end - start), most + 1);
			if (produced < segmentBytes)
				return fmt::format("is cut short: segment {} gives {} of its {} bytes", s + 1, produced, segmentBytes);
			if (produced > most)
				return fmt::format("holds more than its image: segment {} gives more than its {} bytes (Rows x Columns), "
				                   "{} or more beyond them",
				                   s + 1, segmentBytes, produced - segmentBytes);
		}
		return std::nullopt;
	}
}
