// The checks that keep malformed compressed frames from DCMTK's decoders: JPEG and JPEG-LS marker
// segments, JPEG, JPEG-LS and JPEG 2000 frame headers that describe another image than the
// dataset, JPEG 2000 code streams that do not reach their end, RLE frames that decode to fewer
// or many more bytes than the image needs, and the RLE headers taken for frame starts.

#include "DicomLoaderTestUtils.h"

#include <Dicom/EncapsulatedFrameCheck.h>

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::Error;

namespace
{
	namespace fs = std::filesystem;
	using Bytes = std::vector<std::uint8_t>;

	// Tests the checks on compressed frames with parameterised gtest suites. Each table of cases
	// pairs hand-built bytes, assembled by the helpers here, with part of the expected reason
	// text, or null where the input must pass. JpegStreams drives jpegStreamProblem, FrameHeaders
	// the header readers, FrameHeaderMismatches codeStreamMismatch, RleFrames rleFrameProblem on a
	// 4 x 4 image, RleFrameStarts startsRleFrame and Jpeg2000Ends frameStreamProblem. Each TEST_P
	// looks for its reason as a substring of the one returned. A last test encodes a real CT file
	// with dcmcrle, halves its fragment and expects the loader to report one named decode failure.
	Bytes join(std::initializer_list<Bytes> parts)
	{
		Bytes all;
		for (Bytes const& part : parts)
			all.insert(all.end(), part.begin(), part.end());
		return all;
	}

	// Every JPEG stream in the tables begins with these two bytes, so the byte offsets in the
	// expected reasons count from here.
	Bytes const soi{0xFF, 0xD8};
	Bytes const eoi{0xFF, 0xD9};
	// SOF0: 8 bits, 2 x 2 pixels, one component.
	Bytes const sof{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x02, 0x01, 0x01, 0x11, 0x00};
	// The same frame header as sof under the JPEG-LS marker FFF7, for the cases read as JPEG-LS.
	Bytes const sof55{0xFF, 0xF7, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x02, 0x01, 0x01, 0x11, 0x00};
	// Six bytes in all (marker, length 4, two payload bytes), so soi plus dqt ends at byte 8,
	// where several expected reasons place the next marker.
	Bytes const dqt{0xFF, 0xDB, 0x00, 0x04, 0x00, 0x01};
	// Ten bytes: the length 8 counts itself and the six bytes after it, not the marker.
	Bytes const sos{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
	// Entropy-coded data with a stuffed 0xFF 0x00 and a restart marker in it.
	Bytes const scan{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};

	// One stream for jpegStreamProblem, with the JPEG-LS flag it is read under and the reason it
	// must give.
	struct JpegCase
	{
		// Used as the gtest case name by the instantiation below, so it must be a valid identifier
		// and unique in its table.
		char const* name;
		Bytes stream;
		// Passed as the third argument of jpegStreamProblem. In JPEG-LS a byte below 0x80 after FF
		// is data, not a marker, which is what JpegLsDataBytesBelow0x80 relies on.
		bool jpegLs;
		char const* problem;  ///< part of the reason; null when the stream is sound
	};

	// Lets gtest print a failing case by its name instead of dumping the whole struct.
	void PrintTo(JpegCase const& c, std::ostream* out) { *out << c.name; }

	// Offsets in the reasons follow from the byte counts: in SegmentRunsPastTheEnd soi and dqt
	// take 8 bytes, the C0 length 0x40 plus its two marker bytes gives 66, and the stream is 8 + 5
	// = 13 bytes. In FillOverTheFrameHeader, FF FF FF 01 starts at byte 8, so the FF that pairs
	// with 01 is at byte 10. Fill bytes, bytes after EOI, a missing EOI and a TEM after the frame
	// header all pass.
	JpegCase const jpegCases[] = {
	    {"Sound", join({soi, dqt, sof, sos, scan, eoi}), false, nullptr},
	    {"FillBytesBeforeMarkers", join({soi, {0xFF, 0xFF}, dqt, {0xFF}, sof, {0xFF, 0xFF, 0xFF}, sos, scan, {0xFF}, eoi}), false, nullptr},
	    {"StrayBytesAfterTheEnd", join({soi, sof, sos, scan, eoi, {0xFF, 0xC0, 0xFF, 0xFF}}), false, nullptr},
	    {"NoEndOfImage", join({soi, sof, sos, scan}), false, nullptr},
	    {"JpegLsDataBytesBelow0x80", join({soi, sof55, sos, {0x11, 0xFF, 0x7F, 0x22}, eoi}), true, nullptr},
	    {"SegmentRunsPastTheEnd", join({soi, dqt, {0xFF, 0xC0, 0x00, 0x40, 0x08}}), false,
	     "the segment of marker C0 at byte 8 (66 bytes) runs past the end of the stream (13 bytes)"},
	    {"LengthCutOff", join({soi, sof, {0xFF, 0xC4, 0x00}}), false, "the marker C4 at byte 15 has no room for its length"},
	    {"LengthBelowTwo", join({soi, {0xFF, 0xDB, 0x00, 0x01}, sof, sos, scan, eoi}), false, "gives the impossible length 1"},
	    {"ScanBeforeFrameHeader", join({soi, dqt, sos, scan, sof, eoi}), false,
	     "the scan at byte 8 comes before any frame header (SOF)"},
	    {"FillOverTheFrameHeader", join({soi, dqt, {0xFF, 0xFF, 0xFF, 0x01, 0x03, 0x11}, sos, scan, eoi}), false,
	     "a TEM marker (FF01) at byte 10 comes before the frame header (SOF)"},
	    {"StrayBytesInsteadOfTheFrameHeader", join({soi, dqt, {0x03, 0x11, 0x01}, sos, scan, eoi}), false,
	     "the scan at byte 11 comes before any frame header (SOF)"},
	    {"TemAfterTheFrameHeader", join({soi, sof, {0xFF, 0x01}, sos, scan, eoi}), false, nullptr},
	    {"NoScan", join({soi, dqt, sof, eoi}), false, "it holds no scan (SOS)"},
	    {"NoMarkers", Bytes(40, 0x5A), false, "it holds no frame header (SOF)"},
	    {"Empty", Bytes(), true, "it holds no frame header (SOF)"},
	};

	// Empty fixture; it only gives the parameterised suite a type.
	class JpegStreams : public testing::TestWithParam<JpegCase>
	{
	};

	TEST_P(JpegStreams, AreRefusedOnlyWhenMalformed)
	{
		JpegCase const& c = GetParam();
		// The stream is passed as pointer and length. The JPEG-LS flag changes how bytes after FF
		// are read.
		std::optional<std::string> const problem = Dicom::jpegStreamProblem(c.stream.data(), c.stream.size(), c.jpegLs);
		// The message after << is built only when the expectation fails, that is only when a
		// reason exists, so *problem is never taken on an empty optional.
		if (!c.problem)
			EXPECT_FALSE(problem) << *problem;
		else
		{
			// ASSERT rather than EXPECT, so the test stops before *problem is dereferenced on an
			// empty optional.
			ASSERT_TRUE(problem);
			// The table gives only part of the reason, so a substring match is enough.
			EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
		}
	}

	// The lambda names each instance after its case, giving test names such as
	// EncapsulatedFrameCheck/JpegStreams.AreRefusedOnlyWhenMalformed/Sound.
	INSTANTIATE_TEST_SUITE_P(EncapsulatedFrameCheck, JpegStreams, testing::ValuesIn(jpegCases),
	                         [](testing::TestParamInfo<JpegCase> const& info) { return info.param.name; });

	/// A JPEG 2000 code stream start: SOC and a SIZ segment of `width` x `height` pixels (at an
	/// image offset of 5 x 7) and one component per entry of `precisions`.
	Bytes codestream(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> const& precisions)
	{
		// Appends the low `bytes` bytes of value, most significant first; any higher bits are
		// dropped.
		auto const be = [](Bytes& out, std::uint64_t value, int bytes) {
			for (int b = bytes - 1; b >= 0; --b)
				out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
		};
		// SOC (FF4F) and then the SIZ marker (FF51).
		Bytes out{0xFF, 0x4F, 0xFF, 0x51};
		// Lsiz counts 38 fixed bytes plus 3 per component, so one component gives 41. With SOC and
		// the SIZ marker, the header reaches byte 45, and the COD segment below brings it to 49.
		be(out, 38 + 3 * precisions.size(), 2);
		be(out, 0, 2);  // Rsiz
		// Xsiz, Ysiz, the image offsets, the tile size and the tile offsets. The image spans Xsiz
		// - XOsiz = width, and one tile covers it all.
		for (std::uint64_t value : std::initializer_list<std::uint64_t>{width + 5, height + 7, 5, 7, width + 5, height + 7, 0, 0})
			be(out, value, 4);
		// Csiz, the component count. Zero gives the Jpeg2000NoComponent case.
		be(out, precisions.size(), 2);
		for (std::uint8_t precision : precisions)
			out.insert(out.end(), {static_cast<std::uint8_t>(precision - 1), 1, 1});
		// With a COD marker following, the SIZ segment does not end the buffer, so a reader cannot
		// depend on reaching the end of the data there.
		out.insert(out.end(), {0xFF, 0x52, 0x00, 0x02});  // a further segment (as the stream goes on)
		return out;
	}

	/// `stream` in a JP2 file: signature, a file type box, then the code stream box.
	Bytes jp2(Bytes const& stream)
	{
		// A 12-byte signature box and a 20-byte file type box (brand jp2, minor version 0, one
		// compatible brand), 32 bytes in all. Jp2WithoutCodestreamBox cuts the file to exactly
		// these.
		Bytes out{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 20, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ',
		          0, 0, 0, 0, 'j', 'p', '2', ' '};
		// A box length counts its own 8-byte header (length and type) as well as the payload.
		std::uint32_t const length = static_cast<std::uint32_t>(stream.size() + 8);
		out.insert(out.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
		                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 'j', 'p', '2', 'c'});
		out.insert(out.end(), stream.begin(), stream.end());
		return out;
	}

	// Picks which header reader FrameHeaders calls for a case.
	enum class Reader
	{
		Jpeg,
		JpegLs,
		Jpeg2000
	};

	struct HeaderCase
	{
		char const* name;
		Reader reader;
		Bytes stream;
		// Empty when the reader must find no image. The test then requires the reader to return
		// none as well.
		std::optional<Dicom::CodeStreamImage> image;  ///< width, height, components, precision
	};

	void PrintTo(HeaderCase const& c, std::ostream* out) { *out << c.name; }

	// SOF55 of 0 x 0 pixels, 16 bits, one component, with an LSE of ID 4 giving 3-byte height
	// 70000 and width 80000.
	Bytes const sof55Oversize{0xFF, 0xF7, 0x00, 0x0B, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x11, 0x00};
	// Twelve bytes: marker, length 10, ID 4, a field size of 3, and the two three-byte sizes. The
	// cases put it before the frame header, after it, and after the scan, where it must not count.
	Bytes const lseOversize{0xFF, 0xF8, 0x00, 0x0A, 0x04, 0x03, 0x01, 0x11, 0x70, 0x01, 0x38, 0x80};
	// SOF3 (lossless): 12 bits, 300 lines of 200 samples, three components.
	Bytes const sof3{0xFF, 0xC3, 0x00, 0x11, 0x0C, 0x01, 0x2C, 0x00, 0xC8, 0x03,
	                 0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00};

	// These cases show how the readers choose: the first frame header counts when there are two,
	// JPEG 2000 precision is the largest of the components, a JP2 wrapper is looked through, and a
	// cut header, a malformed stream or a non-JPEG 2000 stream gives no image. Jpeg2000SizCutShort
	// cuts at byte 45 a two-component SIZ that ends at byte 48.
	HeaderCase const headerCases[] = {
	    {"JpegBaseline", Reader::Jpeg, join({soi, dqt, sof, sos, scan, eoi}), Dicom::CodeStreamImage{2, 2, 1, 8}},
	    {"JpegLosslessColour", Reader::Jpeg, join({soi, sof3, sos, scan, eoi}), Dicom::CodeStreamImage{200, 300, 3, 12}},
	    {"JpegFirstFrameHeaderCounts", Reader::Jpeg, join({soi, sof, sof3, sos, scan, eoi}), Dicom::CodeStreamImage{2, 2, 1, 8}},
	    {"JpegFrameHeaderCutShort", Reader::Jpeg, join({soi, {0xFF, 0xC0, 0x00, 0x06, 0x08, 0x00, 0x02, 0x00}, sos, scan, eoi}),
	     std::nullopt},
	    {"JpegMalformed", Reader::Jpeg, join({soi, sos, scan, sof, eoi}), std::nullopt},
	    {"JpegLs", Reader::JpegLs, join({soi, sof55, sos, scan, eoi}), Dicom::CodeStreamImage{2, 2, 1, 8}},
	    {"JpegLsOversizeDimensions", Reader::JpegLs, join({soi, sof55Oversize, lseOversize, sos, scan, eoi}),
	     Dicom::CodeStreamImage{80000, 70000, 1, 16}},
	    {"JpegLsOversizeBeforeFrameHeader", Reader::JpegLs, join({soi, lseOversize, sof55Oversize, sos, scan, eoi}),
	     Dicom::CodeStreamImage{80000, 70000, 1, 16}},
	    {"JpegLsOversizeAfterTheScanIgnored", Reader::JpegLs, join({soi, sof55, sos, {0x11}, lseOversize, eoi}),
	     Dicom::CodeStreamImage{2, 2, 1, 8}},
	    {"JpegLsOversizeCutShort", Reader::JpegLs, join({soi, sof55, {0xFF, 0xF8, 0x00, 0x06, 0x04, 0x03, 0x01, 0x11}, sos, scan, eoi}),
	     std::nullopt},
	    {"Jpeg2000", Reader::Jpeg2000, codestream(64, 48, {12}), Dicom::CodeStreamImage{64, 48, 1, 12}},
	    {"Jpeg2000MostPreciseComponent", Reader::Jpeg2000, codestream(3, 2, {8, 10, 8}), Dicom::CodeStreamImage{3, 2, 3, 10}},
	    {"Jp2", Reader::Jpeg2000, jp2(codestream(100000, 3, {16})), Dicom::CodeStreamImage{100000, 3, 1, 16}},
	    {"Jpeg2000SizCutShort", Reader::Jpeg2000, [] { Bytes b = codestream(64, 48, {12, 12}); b.resize(45); return b; }(),
	     std::nullopt},
	    {"Jpeg2000NoComponent", Reader::Jpeg2000, codestream(64, 48, {}), std::nullopt},
	    {"Jp2WithoutCodestreamBox", Reader::Jpeg2000, [] { Bytes b = jp2(codestream(4, 4, {8})); b.resize(32); return b; }(),
	     std::nullopt},
	    {"Jpeg2000NotAStream", Reader::Jpeg2000, join({soi, sof, sos, scan, eoi}), std::nullopt},
	};

	class FrameHeaders : public testing::TestWithParam<HeaderCase>
	{
	};

	TEST_P(FrameHeaders, AreReadAsTheDecoderReadsThem)
	{
		HeaderCase const& c = GetParam();
		// Picks jpeg2000StreamImage for JPEG 2000 and jpegStreamImage for the rest, with the
		// JPEG-LS flag set from the reader.
		std::optional<Dicom::CodeStreamImage> const image =
		    c.reader == Reader::Jpeg2000 ? Dicom::jpeg2000StreamImage(c.stream.data(), c.stream.size())
		                                 : Dicom::jpegStreamImage(c.stream.data(), c.stream.size(), c.reader == Reader::JpegLs);
		// Presence must agree before the fields are compared, and the ASSERT keeps c.image from
		// being dereferenced when empty.
		ASSERT_EQ(image.has_value(), c.image.has_value());
		if (!image)
			return;
		EXPECT_EQ(image->width, c.image->width);
		EXPECT_EQ(image->height, c.image->height);
		EXPECT_EQ(image->components, c.image->components);
		EXPECT_EQ(image->precision, c.image->precision);
	}

	INSTANTIATE_TEST_SUITE_P(EncapsulatedFrameCheck, FrameHeaders, testing::ValuesIn(headerCases),
	                         [](testing::TestParamInfo<HeaderCase> const& info) { return info.param.name; });

	// A header image from one of the readers, the stream kind, the frame the dataset declares, and
	// the reason codeStreamMismatch must give.
	struct MismatchCase
	{
		char const* name;
		Dicom::CodeStreamImage image;
		Dicom::CodeStream kind;
		// Rows come before Columns here, whereas the image gives width (columns) before height, so
		// in Same the image {64, 48} matches the declared {48, 64}.
		Dicom::DeclaredFrame declared;  ///< rows, columns, samples per pixel, bits allocated
		char const* problem;            ///< part of the reason; null when the frame is the declared one
	};

	void PrintTo(MismatchCase const& c, std::ostream* out) { *out << c.name; }

	using Kind = Dicom::CodeStream;
	// Precision below Bits Allocated passes for JPEG and JPEG 2000 and for 12 bits in 16 with
	// JPEG-LS, but 8 bits in 16 with JPEG-LS is refused. Precision above Bits Allocated is always
	// refused. Bits Allocated 0 is taken as unknown and skips the precision check.
	MismatchCase const mismatchCases[] = {
	    {"Same", {64, 48, 1, 16}, Kind::Jpeg, {48, 64, 1, 16}, nullptr},
	    {"Smaller", {64, 64, 1, 16}, Kind::Jpeg, {128, 128, 1, 16}, "it holds 64 x 64 pixels (columns x rows) where Columns and Rows give 128 x 128"},
	    {"Larger", {256, 64, 1, 16}, Kind::Jpeg2000, {64, 64, 1, 16}, "it holds 256 x 64 pixels"},
	    {"RowsAndColumnsSwapped", {64, 48, 1, 16}, Kind::JpegLs, {64, 48, 1, 16}, "it holds 64 x 48 pixels (columns x rows) where Columns and Rows give 48 x 64"},
	    {"NoLines", {64, 0, 1, 8}, Kind::Jpeg, {64, 64, 1, 8}, "it holds 64 x 0 pixels"},
	    {"GreyForColour", {64, 64, 1, 8}, Kind::Jpeg, {64, 64, 3, 8}, "it holds 1 component where Samples per Pixel is 3"},
	    {"ColourForGrey", {64, 64, 3, 8}, Kind::Jpeg2000, {64, 64, 1, 8}, "it holds 3 components where Samples per Pixel is 1"},
	    {"ColourJpeg", {64, 64, 3, 8}, Kind::Jpeg, {64, 64, 3, 8}, nullptr},
	    // A lossless stream of 12-bit data may carry 16 bits; a smaller precision is taken by the
	    // decoders (DCMTK's JPEG decoder lowers Bits Stored to it).
	    {"LosslessSixteenForTwelve", {64, 64, 1, 16}, Kind::Jpeg, {64, 64, 1, 16}, nullptr},
	    {"ExtendedTwelveInSixteen", {64, 64, 1, 12}, Kind::Jpeg, {64, 64, 1, 16}, nullptr},
	    {"BaselineEightInSixteen", {64, 64, 1, 8}, Kind::Jpeg, {64, 64, 1, 16}, nullptr},
	    {"TwelveBitsInEight", {64, 64, 1, 12}, Kind::Jpeg, {64, 64, 1, 8}, "its 12-bit samples do not fit Bits Allocated 8"},
	    {"SixteenBitsInEightJpegLs", {64, 64, 1, 16}, Kind::JpegLs, {64, 64, 1, 8}, "its 16-bit samples do not fit Bits Allocated 8"},
	    {"EightBitsInSixteenJpegLs", {64, 64, 1, 8}, Kind::JpegLs, {64, 64, 1, 16}, "its 8-bit samples need Bits Allocated 8, not 16"},
	    {"TwelveBitsInSixteenJpegLs", {64, 64, 1, 12}, Kind::JpegLs, {64, 64, 1, 16}, nullptr},
	    {"ThirteenBitsInSixteenJpeg2000", {512, 512, 1, 13}, Kind::Jpeg2000, {512, 512, 1, 16}, nullptr},
	    {"SeventeenBitsJpeg2000", {512, 512, 1, 17}, Kind::Jpeg2000, {512, 512, 1, 16}, "its 17-bit samples do not fit Bits Allocated 16"},
	    {"BitsAllocatedUnknown", {64, 64, 1, 16}, Kind::JpegLs, {64, 64, 1, 0}, nullptr},
	};

	class FrameHeaderMismatches : public testing::TestWithParam<MismatchCase>
	{
	};

	TEST_P(FrameHeaderMismatches, AreRefusedOnlyWhenTheImageDiffers)
	{
		MismatchCase const& c = GetParam();
		// The check compares values only; no stream bytes are involved.
		std::optional<std::string> const problem = Dicom::codeStreamMismatch(c.image, c.kind, c.declared);
		if (!c.problem)
			EXPECT_FALSE(problem) << *problem;
		else
		{
			ASSERT_TRUE(problem);
			EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
		}
	}

	INSTANTIATE_TEST_SUITE_P(EncapsulatedFrameCheck, FrameHeaderMismatches, testing::ValuesIn(mismatchCases),
	                         [](testing::TestParamInfo<MismatchCase> const& info) { return info.param.name; });

	/// An RLE frame of `segments` segments, each the PackBits `runs`, offsets in the header.
	Bytes rleFrame(std::uint32_t listed, std::vector<Bytes> const& segments)
	{
		Bytes frame(64, 0);
		// The first header field is the segment count, stored little-endian; only its low byte is
		// written, and the rest stays zero.
		frame[0] = static_cast<std::uint8_t>(listed);
		// The first segment starts right after the 64-byte header.
		std::uint32_t offset = 64;
		for (std::size_t s = 0; s < segments.size(); ++s)
		{
			// Each offset is little-endian at byte 4 + 4s. For example rleFrame(1, {sixteen})
			// writes 64 at byte 4 and is 66 bytes long, which gives SegmentBeyondTheFrame its
			// "byte 200 of 66".
			for (int b = 0; b < 4; ++b)
				frame[4 + 4 * s + b] = static_cast<std::uint8_t>(offset >> (8 * b));
			frame.insert(frame.end(), segments[s].begin(), segments[s].end());
			offset += static_cast<std::uint32_t>(segments[s].size());
		}
		return frame;
	}

	// An RLE frame, the segment count the image needs, and the reason rleFrameProblem must give.
	struct RleCase
	{
		char const* name;
		Bytes frame;
		// Passed to rleFrameProblem as the number of segments required. It may differ from the
		// count the header lists.
		std::uint32_t segments;
		char const* problem;
	};

	void PrintTo(RleCase const& c, std::ostream* out) { *out << c.name; }

	// Each segment must give 16 bytes: 0xF1 repeats the next byte 16 times, 0x03 copies 4 bytes.
	Bytes const sixteen{0xF1, 0x07};
	// Control byte 3 copies the 4 bytes after it, then 0xF5 (-11) repeats 9 twelve times: 4 + 12 =
	// 16.
	Bytes const literalAndRun{0x03, 1, 2, 3, 4, 0xF5, 9};
	// Traced with PackBits on a 4 x 4 image: 0x80 is a no-op, and 0xE1 repeats 32 times, which is
	// twice the 16 bytes. Dropping the last 9 leaves segment 2 with its 4 literal bytes. 0x0F asks
	// for 16 literal bytes but only 3 follow. 00 00 FF 00 adds 1 + 2 = 3 surplus bytes, FF 00 adds
	// 2, and both are let pass. FD 00 adds 4, a full row, and is refused.
	RleCase const rleCases[] = {
	    {"Sound", rleFrame(2, {sixteen, literalAndRun}), 2, nullptr},
	    {"NoOpThenExactlyEnough", rleFrame(1, {{0x80, 0xF1, 0x01}}), 1, nullptr},
	    // A decoder lays the surplus into the following rows: the image would be sheared.
	    {"MoreThanItsRowsAndColumns", rleFrame(1, {{0x80, 0xE1, 0x01}}), 1, "segment 1 gives more than its 16 bytes"},
	    {"CutInTheLastRun", [] { Bytes f = rleFrame(2, {sixteen, literalAndRun}); f.pop_back(); return f; }(), 2,
	     "segment 2 gives 4 of its 16 bytes"},
	    {"CutInALiteral", [] { Bytes f = rleFrame(1, {{0x0F, 1, 2, 3}}); return f; }(), 1, "segment 1 gives 3 of its 16 bytes"},
	    // Fewer bytes past a segment than a row and than a column (4 x 4 here) are passed over.
	    {"ThreeBytesPastTheEnd", rleFrame(1, {{0xF1, 0x07, 0x00, 0x00, 0xFF, 0x00}}), 1, nullptr},
	    {"APadRunPastTheEnd", rleFrame(1, {{0xF1, 0x07, 0xFF, 0x00}}), 1, nullptr},
	    {"ARowPastTheEnd", rleFrame(1, {{0xF1, 0x07, 0xFD, 0x00}}), 1,
	     "holds more than its image: segment 1 gives more than its 16 bytes (Rows x Columns), 4 or more beyond them"},
	    {"TooFewSegments", rleFrame(1, {sixteen}), 3, "its header lists 1 segments where 3 are needed"},
	    {"NoSegmentsDeclared", rleFrame(0, {sixteen}), 1, "is malformed: its header declares no segments"},
	    {"MoreSegmentsThanAHeaderHolds", rleFrame(16, {sixteen}), 1,
	     "is malformed: its header declares 16 segments, more than the 15 it has room for"},
	    {"SegmentBeyondTheFrame", [] { Bytes f = rleFrame(1, {sixteen}); f[4] = 200; return f; }(), 1,
	     "segment 1 starts at byte 200 of 66"},
	    {"HeaderCut", Bytes(40, 0), 1, "its 40 bytes do not hold the 64-byte RLE header"},
	};

	class RleFrames : public testing::TestWithParam<RleCase>
	{
	};

	// Each case gives a reason only where a segment decodes short or long, or the header is bad.
	TEST_P(RleFrames, AreRefusedWhenTheyDecodeShortOrLong)
	{
		RleCase const& c = GetParam();
		// The last two arguments describe a 4 x 4 image, so every segment must decode to 16 bytes.
		std::optional<std::string> const problem = Dicom::rleFrameProblem(c.frame.data(), c.frame.size(), c.segments, 4, 4);
		if (!c.problem)
			EXPECT_FALSE(problem) << *problem;
		else
		{
			ASSERT_TRUE(problem);
			EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
		}
	}

	INSTANTIATE_TEST_SUITE_P(EncapsulatedFrameCheck, RleFrames, testing::ValuesIn(rleCases),
	                         [](testing::TestParamInfo<RleCase> const& info) { return info.param.name; });

	/// A 64-byte RLE header listing `listed` segments at `offsets` (the rest zero).
	Bytes rleHeader(std::uint32_t listed, std::vector<std::uint32_t> const& offsets)
	{
		// Unlike rleFrame, this builds the header alone, so offsets can point past the bytes
		// given.
		Bytes header(64, 0);
		// Only the low byte of the little-endian segment count is written.
		header[0] = static_cast<std::uint8_t>(listed);
		// Offsets fill the 15 slots from byte 4 onward, and slots past the list stay zero.
		for (std::size_t s = 0; s < offsets.size(); ++s)
			for (int b = 0; b < 4; ++b)
				header[4 + 4 * s + b] = static_cast<std::uint8_t>(offsets[s] >> (8 * b));
		return header;
	}

	// Bytes at the start of a fragment, and whether startsRleFrame must take them as the header of
	// a new RLE frame.
	struct RleStartCase
	{
		char const* name;
		Bytes start;
		bool starts;
	};

	void PrintTo(RleStartCase const& c, std::ostream* out) { *out << c.name; }

	// Two segments are needed; 100 bytes from the fragment's start to the end of the Pixel Data.
	RleStartCase const rleStartCases[] = {
	    {"Sound", rleHeader(2, {64, 80}), true},
	    {"OtherSegmentCount", rleHeader(3, {64, 80, 90}), false},
	    {"FirstSegmentNotAfterTheHeader", rleHeader(2, {60, 80}), false},
	    {"SegmentsNotAscending", rleHeader(2, {64, 64}), false},
	    {"SegmentPastTheData", rleHeader(2, {64, 100}), false},
	    {"UnusedOffsetNotZero", rleHeader(2, {64, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), false},
	    {"ShorterThanAHeader", [] { Bytes b = rleHeader(2, {64, 80}); b.resize(40); return b; }(), false},
	};

	class RleFrameStarts : public testing::TestWithParam<RleStartCase>
	{
	};

	TEST_P(RleFrameStarts, AreTakenOnlyFromAStrictHeader)
	{
		RleStartCase const& c = GetParam();
		// Asks whether the fragment opens a frame of 2 segments with 100 bytes left in Pixel Data.
		// The cases show what must hold: the count is exactly 2, the first offset is 64, offsets
		// strictly increase, each lies below 100, unused slots are zero, and all 64 header bytes
		// are present.
		EXPECT_EQ(Dicom::startsRleFrame(Dicom::FragmentBytes{c.start.data(), c.start.size()}, 2, 100), c.starts);
	}

	INSTANTIATE_TEST_SUITE_P(EncapsulatedFrameCheck, RleFrameStarts, testing::ValuesIn(rleStartCases),
	                         [](testing::TestParamInfo<RleStartCase> const& info) { return info.param.name; });

	/// A tile-part of tile 0: SOT with the length `psot` (by default its own), SOD, `coded`.
	Bytes tilePart(Bytes const& coded, std::optional<std::uint32_t> psot = std::nullopt)
	{
		// By default Psot covers the 12-byte SOT segment, the 2-byte SOD and the data: 14 + 5 = 19
		// for the coded bytes below.
		std::uint32_t const length = psot.value_or(static_cast<std::uint32_t>(14 + coded.size()));
		// SOT (FF90, Lsot 10), tile 0, Psot, tile-part 0 of 1, then SOD (FF93).
		Bytes out{0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
		          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x00, 0x01, 0xFF, 0x93};
		out.insert(out.end(), coded.begin(), coded.end());
		return out;
	}

	// A JPEG 2000 stream and the reason frameStreamProblem must give when walking it to its end.
	struct EndCase
	{
		char const* name;
		Bytes stream;
		char const* problem;  ///< part of the reason; null when the stream is whole
	};

	void PrintTo(EndCase const& c, std::ostream* out) { *out << c.name; }

	// Coded data hold no FF followed by a byte above 8F.
	Bytes const coded{0x12, 0xFF, 0x80, 0x34, 0x56};
	// The end-of-codestream marker has the same bytes as JPEG's EOI.
	Bytes const endOfCodestream{0xFF, 0xD9};
	// 49 bytes long, so the first tile-part starts at byte 49, as the expected reasons say.
	Bytes const mainHeader = codestream(4, 4, {8});
	// 49 + 19 + 2 = 70 bytes, with the last tile-part ending at byte 68, the numbers that appear
	// in EndOverwritten.
	Bytes const wholeStream = join({mainHeader, tilePart(coded), endOfCodestream});
	// Traced from 49 + 19 + 2: Psot 16 ends at byte 65, inside the coded data where no FFD9 is
	// found. Psot 40 runs to 89, past 70. Psot 12 is below the 14-byte SOT and SOD. Psot 0 runs to
	// the end-of-codestream marker, so FF D8 there is refused. FF5C with length 0x40 spans 66
	// bytes from byte 49 of a 54-byte stream. Bytes after the end, a second stream and a JP2
	// wrapper all pass.
	EndCase const endCases[] = {
	    {"Whole", wholeStream, nullptr},
	    {"FFFFAfterTheEnd", join({wholeStream, {0xFF, 0xFF}}), nullptr},
	    {"0102AfterTheEnd", join({wholeStream, {0x01, 0x02}}), nullptr},
	    {"AnotherStreamAfterTheEnd", join({wholeStream, wholeStream}), nullptr},
	    {"TwoTileParts", join({mainHeader, tilePart(coded), tilePart(coded), endOfCodestream}), nullptr},
	    {"LastTilePartOfLengthZero", join({mainHeader, tilePart(coded, 0), endOfCodestream, {0x01, 0x02}}), nullptr},
	    // Only the last tile-part may give the length 0, but the decoder reads such a stream (and
	    // tells what it does not decode).
	    {"LengthZeroBeforeAnotherTilePart", join({mainHeader, tilePart(coded, 0), tilePart(coded), endOfCodestream}), nullptr},
	    {"InAJp2File", jp2(wholeStream), nullptr},
	    {"EndOverwritten", join({mainHeader, tilePart(coded), {0x5A, 0x5A}}), "is cut short or overwritten: it does not end with "
	                                                                          "the end-of-codestream marker (FFD9) where its last "
	                                                                          "tile-part ends (byte 68 of 70)"},
	    {"NoEnd", join({mainHeader, tilePart(coded)}), "it does not end with the end-of-codestream marker (FFD9)"},
	    {"TilePartShorterThanItsData", join({mainHeader, tilePart(coded, 16), endOfCodestream}),
	     "it does not end with the end-of-codestream marker (FFD9)"},
	    {"LengthZeroWithoutEnd", join({mainHeader, tilePart(coded, 0), {0xFF, 0xD8}}),
	     "its last tile-part (at byte 49, which runs to the end-of-codestream marker) holds no end-of-codestream marker"},
	    {"TilePartPastTheData", join({mainHeader, tilePart(coded, 40), endOfCodestream}),
	     "is cut short: the tile-part at byte 49 (40 bytes) runs past the end of the stream (70 bytes)"},
	    {"CutInsideTheTilePart", [] { Bytes b = wholeStream; b.resize(b.size() - 4); return b; }(), "is cut short: the tile-part at byte 49"},
	    {"TilePartBelowItsHeader", join({mainHeader, tilePart(coded, 12), endOfCodestream}),
	     "is malformed: the tile-part at byte 49 gives the impossible length 12"},
	    {"SegmentPastTheData", join({mainHeader, {0xFF, 0x5C, 0x00, 0x40, 0x01}}),
	     "is cut short: the segment of marker FF5C at byte 49 (66 bytes) runs past the end of the stream (54 bytes)"},
	    {"SegmentLengthBelowTwo", join({mainHeader, {0xFF, 0x5C, 0x00, 0x01}, tilePart(coded), endOfCodestream}),
	     "is malformed: the segment of marker FF5C at byte 49 gives the impossible length 1"},
	};

	class Jpeg2000Ends : public testing::TestWithParam<EndCase>
	{
	};

	TEST_P(Jpeg2000Ends, AreFoundByWalkingTheStream)
	{
		EndCase const& c = GetParam();
		// The whole stream is handed over as a single fragment under the JPEG 2000 lossless
		// transfer syntax.
		std::optional<std::string> const problem = Dicom::frameStreamProblem(
		    EXS_JPEG2000LosslessOnly, std::nullopt, 0, 0, {Dicom::FragmentBytes{c.stream.data(), c.stream.size()}});
		if (!c.problem)
			EXPECT_FALSE(problem) << *problem;
		else
		{
			ASSERT_TRUE(problem);
			EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
		}
	}

	INSTANTIATE_TEST_SUITE_P(EncapsulatedFrameCheck, Jpeg2000Ends, testing::ValuesIn(endCases),
	                         [](testing::TestParamInfo<EndCase> const& info) { return info.param.name; });
}

// CT_small encoded as RLE by DCMTK loads as the original does; with its fragment cut to half (the
// way a broken transfer leaves it) it is refused by name instead of loading with zeros.
TEST(EncapsulatedFrameCheck, TruncatedRleFrameIsADecodeFailure)
{
	// A file taken from the pydicom test data.
	fs::path const original = TestSupport::pydicomTestFile("CT_small.dcm");
	// Both the file and the dcmcrle tool are required before the test goes on.
	TESSARON_REQUIRE_FILE(original);
	TESSARON_REQUIRE_TOOL("dcmcrle");
	// The pixel decoders are registered so the loader can decompress the RLE copy.
	PixelTest::registerDecoders();
	TestSupport::TempFolder folder("rle-cut");
	fs::path const rle = folder / "CT_small_rle.dcm";
	// DCMTK's dcmcrle writes an RLE Lossless copy of the file.
	auto const encoded = TestSupport::runTool({"dcmcrle", original.string(), rle.string()});
	ASSERT_EQ(encoded.exitCode, 0) << encoded.combined();
	fs::path const cut = TestSupport::writeChangedFragment(rle, folder / "CT_small_rle_cut.dcm",
	                                                       [](std::vector<std::uint8_t>& f) { f.resize(f.size() / 2 & ~std::size_t(1)); });

	// Loads one file. Members are initialised in declaration order, so errors is attached to the
	// loader before loadImages runs and records what it reports.
	struct Loaded
	{
		explicit Loaded(fs::path const& file)
			: loader({LoaderTest::readDataset(file)}, nullptr, {file.string()}), errors(loader), sets(loader.loadImages())
		{
		}
		DicomLoader loader;
		LoaderTest::Errors errors;
		std::vector<std::unique_ptr<SharedImageSet>> sets;
	};
	// The uncompressed file is the reference that the decoded RLE pixels must match byte for byte.
	Loaded const reference(original);
	Loaded const whole(rle);
	ASSERT_EQ(reference.sets.size(), 1u) << reference.errors.describe();
	ASSERT_EQ(whole.sets.size(), 1u) << whole.errors.describe();
	MemImage const& want = *reference.sets[0]->get(0)->mem();
	MemImage const& got = *whole.sets[0]->get(0)->mem();
	// Sizes are compared first so the memcmp below reads only bytes both images hold.
	ASSERT_EQ(got.byteSize(), want.byteSize());
	EXPECT_EQ(std::memcmp(got.data(), want.data(), got.byteSize()), 0);

	// The cut copy must give no image set and exactly one failure, naming the file, the transfer
	// syntax and frame 1, rather than an image padded with zeros.
	Loaded const halved(cut);
	EXPECT_TRUE(halved.sets.empty());
	ASSERT_EQ(halved.errors.count(Error::Failure), 1u) << halved.errors.describe();
	EXPECT_NE(halved.errors.describe().find("Could not decompress pixel data of " + cut.string() +
	                                        " (RLE Lossless): RLE frame 1 is cut short: segment "),
	          std::string::npos)
	    << halved.errors.describe();
}
