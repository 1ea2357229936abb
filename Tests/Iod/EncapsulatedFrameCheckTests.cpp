// The checks that keep malformed compressed frames from DCMTK's decoders: JPEG and JPEG-LS marker
// segments, and RLE frames that decode to fewer bytes than the image needs.

#include "DicomLoaderTestUtils.h"

#include <Dicom/EncapsulatedFrameCheck.h>

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::Error;

namespace
{
	namespace fs = std::filesystem;
	using Bytes = std::vector<std::uint8_t>;

	Bytes join(std::initializer_list<Bytes> parts)
	{
		Bytes all;
		for (Bytes const& part : parts)
			all.insert(all.end(), part.begin(), part.end());
		return all;
	}

	Bytes const soi{0xFF, 0xD8};
	Bytes const eoi{0xFF, 0xD9};
	// SOF0: 8 bits, 2 x 2 pixels, one component.
	Bytes const sof{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x02, 0x01, 0x01, 0x11, 0x00};
	Bytes const sof55{0xFF, 0xF7, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x02, 0x01, 0x01, 0x11, 0x00};
	Bytes const dqt{0xFF, 0xDB, 0x00, 0x04, 0x00, 0x01};
	Bytes const sos{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
	// Entropy-coded data with a stuffed 0xFF 0x00 and a restart marker in it.
	Bytes const scan{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};

	struct JpegCase
	{
		char const* name;
		Bytes stream;
		bool jpegLs;
		char const* problem;  ///< part of the reason; null when the stream is sound
	};

	void PrintTo(JpegCase const& c, std::ostream* out) { *out << c.name; }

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

	class JpegStreams : public testing::TestWithParam<JpegCase>
	{
	};

	TEST_P(JpegStreams, AreRefusedOnlyWhenMalformed)
	{
		JpegCase const& c = GetParam();
		std::optional<std::string> const problem = Dicom::jpegStreamProblem(c.stream.data(), c.stream.size(), c.jpegLs);
		if (!c.problem)
			EXPECT_FALSE(problem) << *problem;
		else
		{
			ASSERT_TRUE(problem);
			EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
		}
	}

	INSTANTIATE_TEST_SUITE_P(EncapsulatedFrameCheck, JpegStreams, testing::ValuesIn(jpegCases),
	                         [](testing::TestParamInfo<JpegCase> const& info) { return info.param.name; });

	/// An RLE frame of `segments` segments, each the PackBits `runs`, offsets in the header.
	Bytes rleFrame(std::uint32_t listed, std::vector<Bytes> const& segments)
	{
		Bytes frame(64, 0);
		frame[0] = static_cast<std::uint8_t>(listed);
		std::uint32_t offset = 64;
		for (std::size_t s = 0; s < segments.size(); ++s)
		{
			for (int b = 0; b < 4; ++b)
				frame[4 + 4 * s + b] = static_cast<std::uint8_t>(offset >> (8 * b));
			frame.insert(frame.end(), segments[s].begin(), segments[s].end());
			offset += static_cast<std::uint32_t>(segments[s].size());
		}
		return frame;
	}

	struct RleCase
	{
		char const* name;
		Bytes frame;
		std::uint32_t segments;
		char const* problem;
	};

	void PrintTo(RleCase const& c, std::ostream* out) { *out << c.name; }

	// Each segment must give 16 bytes: 0xF1 repeats the next byte 16 times, 0x03 copies 4 bytes.
	Bytes const sixteen{0xF1, 0x07};
	Bytes const literalAndRun{0x03, 1, 2, 3, 4, 0xF5, 9};
	RleCase const rleCases[] = {
	    {"Sound", rleFrame(2, {sixteen, literalAndRun}), 2, nullptr},
	    {"MoreThanEnough", rleFrame(1, {{0x80, 0xE1, 0x01}}), 1, nullptr},
	    {"CutInTheLastRun", [] { Bytes f = rleFrame(2, {sixteen, literalAndRun}); f.pop_back(); return f; }(), 2,
	     "segment 2 gives 4 of its 16 bytes"},
	    {"CutInALiteral", [] { Bytes f = rleFrame(1, {{0x0F, 1, 2, 3}}); return f; }(), 1, "segment 1 gives 3 of its 16 bytes"},
	    {"TooFewSegments", rleFrame(1, {sixteen}), 3, "its header lists 1 segments where 3 are needed"},
	    {"SegmentBeyondTheFrame", [] { Bytes f = rleFrame(1, {sixteen}); f[4] = 200; return f; }(), 1,
	     "segment 1 starts at byte 200 of 66"},
	    {"HeaderCut", Bytes(40, 0), 1, "its 40 bytes do not hold the 64-byte RLE header"},
	};

	class RleFrames : public testing::TestWithParam<RleCase>
	{
	};

	TEST_P(RleFrames, AreRefusedWhenTheyDecodeShort)
	{
		RleCase const& c = GetParam();
		std::optional<std::string> const problem = Dicom::rleFrameProblem(c.frame.data(), c.frame.size(), c.segments, 16);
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
}

// CT_small encoded as RLE by DCMTK loads as the original does; with its fragment cut to half (the
// way a broken transfer leaves it) it is refused by name instead of loading with zeros.
TEST(EncapsulatedFrameCheck, TruncatedRleFrameIsADecodeFailure)
{
	fs::path const original = TestSupport::pydicomTestFile("CT_small.dcm");
	TESSARON_REQUIRE_FILE(original);
	TESSARON_REQUIRE_TOOL("dcmcrle");
	PixelTest::registerDecoders();
	TestSupport::TempFolder folder("rle-cut");
	fs::path const rle = folder / "CT_small_rle.dcm";
	auto const encoded = TestSupport::runTool({"dcmcrle", original.string(), rle.string()});
	ASSERT_EQ(encoded.exitCode, 0) << encoded.combined();
	fs::path const cut = TestSupport::writeChangedFragment(rle, folder / "CT_small_rle_cut.dcm",
	                                                       [](std::vector<std::uint8_t>& f) { f.resize(f.size() / 2 & ~std::size_t(1)); });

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
	Loaded const reference(original);
	Loaded const whole(rle);
	ASSERT_EQ(reference.sets.size(), 1u) << reference.errors.describe();
	ASSERT_EQ(whole.sets.size(), 1u) << whole.errors.describe();
	MemImage const& want = *reference.sets[0]->get(0)->mem();
	MemImage const& got = *whole.sets[0]->get(0)->mem();
	ASSERT_EQ(got.byteSize(), want.byteSize());
	EXPECT_EQ(std::memcmp(got.data(), want.data(), got.byteSize()), 0);

	Loaded const halved(cut);
	EXPECT_TRUE(halved.sets.empty());
	ASSERT_EQ(halved.errors.count(Error::Failure), 1u) << halved.errors.describe();
	EXPECT_NE(halved.errors.describe().find("Could not decompress pixel data of " + cut.string() +
	                                        " (RLE Lossless): RLE frame 1 is cut short: segment "),
	          std::string::npos)
	    << halved.errors.describe();
}
