// Real DICOM files through the image pixel module, decoded the way the loader does it (in-place
// decompression into Explicit VR Little Endian, then one frame per slice).
//
// Expected checksums are FNV-1a 64 over the loaded image memory (little-endian samples, channels
// interleaved, frames one after the other). They were computed once with /usr/bin/python3 and
// pydicom 2.3: monochrome and RGB data from pydicom's pixel_array; YBR data with the conversion
// formula R = Y + 1.4019875769352639 Cr' - 0.000036819990322 Cb', G = Y - 0.7141038211151133 Cr'
// - 0.3441132813133184 Cb', B = Y - 0.000134583412916004 Cr' + 1.7719781167370598 Cb' (Cb' = Cb - 128,
// Cr' = Cr - 128, exact fused multiply-adds, clamped to 0..255, truncated) applied to the raw
// samples; pydicom's own convert_color_space differs from these by at most 1 per channel (it
// rounds). The palette expectation is pydicom's apply_color_lut shifted right by 8 (16-bit entries
// for 8-bit data).

#include "ImagePixelTestUtils.h"

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace Tessaron;
using namespace Tessaron::PixelTest;
using Tessaron::TestSupport::pydicomTestFile;

namespace
{
	struct FileCase
	{
		char const* name;
		int pixelType;
		int channels;
		int frames;
		std::uint64_t checksum;
	};

	std::ostream& operator<<(std::ostream& os, FileCase const& c) { return os << c.name; }

	constexpr std::uint64_t kMrSmall = 0x51433421a5f7529aull;

	class ImagePixelRealFiles : public ::testing::TestWithParam<FileCase>
	{
	};

	TEST_P(ImagePixelRealFiles, DecodesToTheReferenceValues)
	{
		FileCase const& c = GetParam();
		std::filesystem::path const path = pydicomTestFile(c.name);
		TESSARON_REQUIRE_FILE(path);
		LoadedFrames loaded = loadFile(path);
		ASSERT_TRUE(loaded.image);
		EXPECT_TRUE(loaded.ok);
		EXPECT_TRUE(loaded.errors.empty()) << loaded.errors.front().message;
		EXPECT_EQ(loaded.image->descriptor().pixelType, c.pixelType);
		EXPECT_EQ(loaded.image->channels(), c.channels);
		EXPECT_EQ(loaded.image->slices(), c.frames);
		EXPECT_EQ(checksum(*loaded.image), c.checksum) << std::hex << checksum(*loaded.image);
	}

	INSTANTIATE_TEST_SUITE_P(
	    PydicomFiles, ImagePixelRealFiles,
	    ::testing::Values(
	        // The MR_small family: one image in many encodings, all identical.
	        FileCase{"MR_small.dcm", ImageDescriptor::Short, 1, 1, kMrSmall},
	        FileCase{"MR_small_implicit.dcm", ImageDescriptor::Short, 1, 1, kMrSmall},
	        FileCase{"MR_small_bigendian.dcm", ImageDescriptor::Short, 1, 1, kMrSmall},
	        FileCase{"MR_small_expb.dcm", ImageDescriptor::Short, 1, 1, kMrSmall},
	        FileCase{"MR_small_RLE.dcm", ImageDescriptor::Short, 1, 1, kMrSmall},
	        FileCase{"MR_small_jpeg_ls_lossless.dcm", ImageDescriptor::Short, 1, 1, kMrSmall},
	        FileCase{"MR_small_jp2klossless.dcm", ImageDescriptor::Short, 1, 1, kMrSmall},
	        // Deflated.
	        FileCase{"image_dfl.dcm", ImageDescriptor::UByte, 1, 1, 0x4752dce7e39c3559ull},
	        // RGB, uncompressed and RLE, 8/16/32 bits, one and two frames.
	        FileCase{"SC_rgb_jpeg_dcmd.dcm", ImageDescriptor::UByte, 3, 1, 0xe15ff104193f93b8ull},
	        FileCase{"SC_rgb_small_odd.dcm", ImageDescriptor::UByte, 3, 1, 0xd88a056e240f234eull},
	        FileCase{"SC_rgb_rle.dcm", ImageDescriptor::UByte, 3, 1, 0xe9719e4c815ac1ddull},
	        FileCase{"SC_rgb_rle_2frame.dcm", ImageDescriptor::UByte, 3, 2, 0x8c53792c31323575ull},
	        FileCase{"SC_rgb_rle_16bit.dcm", ImageDescriptor::UShort, 3, 1, 0x7e08f1af21cfba55ull},
	        FileCase{"SC_rgb_rle_16bit_2frame.dcm", ImageDescriptor::UShort, 3, 2, 0x89a430725a0d6c45ull},
	        FileCase{"SC_rgb_rle_32bit.dcm", ImageDescriptor::UInt, 3, 1, 0x47fce74c0e707a85ull},
	        FileCase{"SC_rgb_rle_32bit_2frame.dcm", ImageDescriptor::UInt, 3, 2, 0x0098432165fc5de5ull},
	        // Uncompressed YBR_FULL_422: 2 samples per pixel, converted here.
	        FileCase{"SC_ybr_full_422_uncompressed.dcm", ImageDescriptor::UByte, 3, 1, 0xc61a2e24c08363a1ull}));

	TEST(ImagePixelRealFile, DeflatedCopyMadeByDcmconvMatchesMrSmall)
	{
		std::filesystem::path const source = pydicomTestFile("MR_small.dcm");
		TESSARON_REQUIRE_FILE(source);
		TESSARON_REQUIRE_TOOL("dcmconv");
		TestSupport::TempFolder folder("pixels-deflate");
		std::filesystem::path const deflated = folder / "MR_small_deflated.dcm";
		auto const result = TestSupport::runTool({"dcmconv", "+td", source.string(), deflated.string()});
		ASSERT_EQ(result.exitCode, 0) << result.combined();

		std::unique_ptr<DcmFileFormat> file;
		LoadedFrames loaded = loadFile(deflated, &file);
		ASSERT_TRUE(loaded.image);
		EXPECT_EQ(file->getDataset()->getOriginalXfer(), EXS_DeflatedLittleEndianExplicit);
		EXPECT_TRUE(loaded.ok);
		EXPECT_EQ(checksum(*loaded.image), kMrSmall);
	}

	// Uncompressed YBR_FULL copies made with dcmdjpeg +cn (no colour conversion in the decoder) get
	// their colours from the formula; the same data deflated too. The JPEG originals, decoded by
	// DCMTK's own colour conversion (rounding), stay within 1 of them.
	struct YbrCase
	{
		char const* name;
		std::uint64_t formulaChecksum;  // of the uncompressed YBR_FULL copy
	};

	std::ostream& operator<<(std::ostream& os, YbrCase const& c) { return os << c.name; }

	class ImagePixelYbrFiles : public ::testing::TestWithParam<YbrCase>
	{
	};

	TEST_P(ImagePixelYbrFiles, UncompressedAndJpegGiveTheFormulaColours)
	{
		YbrCase const& c = GetParam();
		std::filesystem::path const jpeg = pydicomTestFile(c.name);
		TESSARON_REQUIRE_FILE(jpeg);
		TESSARON_REQUIRE_TOOL("dcmdjpeg");
		TESSARON_REQUIRE_TOOL("dcmconv");
		TestSupport::TempFolder folder("pixels-ybr");
		std::filesystem::path const raw = folder / "ybr_full.dcm";
		std::filesystem::path const deflated = folder / "ybr_full_deflated.dcm";
		auto result = TestSupport::runTool({"dcmdjpeg", "+cn", jpeg.string(), raw.string()});
		ASSERT_EQ(result.exitCode, 0) << result.combined();
		result = TestSupport::runTool({"dcmconv", "+td", raw.string(), deflated.string()});
		ASSERT_EQ(result.exitCode, 0) << result.combined();

		std::unique_ptr<DcmFileFormat> rawFile;
		LoadedFrames fromRaw = loadFile(raw, &rawFile);
		ASSERT_TRUE(fromRaw.image);
		OFString photometric;
		rawFile->getDataset()->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
		ASSERT_EQ(photometric, "YBR_FULL");
		EXPECT_TRUE(fromRaw.ok);
		EXPECT_EQ(checksum(*fromRaw.image), c.formulaChecksum) << std::hex << checksum(*fromRaw.image);

		LoadedFrames fromDeflated = loadFile(deflated);
		ASSERT_TRUE(fromDeflated.image);
		EXPECT_EQ(checksum(*fromDeflated.image), c.formulaChecksum);

		LoadedFrames fromJpeg = loadFile(jpeg);
		ASSERT_TRUE(fromJpeg.image);
		EXPECT_TRUE(fromJpeg.ok);
		auto const expected = values<std::uint8_t>(*fromRaw.image);
		auto const actual = values<std::uint8_t>(*fromJpeg.image);
		ASSERT_EQ(actual.size(), expected.size());
		int maxDifference = 0;
		for (std::size_t i = 0; i < actual.size(); ++i)
			maxDifference = std::max(maxDifference, std::abs(int(actual[i]) - int(expected[i])));
		EXPECT_LE(maxDifference, 1);
	}

	INSTANTIATE_TEST_SUITE_P(PydicomJpegFiles, ImagePixelYbrFiles,
	                         ::testing::Values(YbrCase{"SC_rgb_dcmtk_+eb+cy+n1.dcm", 0xc8cbae469604f5ddull},  // YBR_FULL
	                                           YbrCase{"SC_rgb_dcmtk_+eb+cy+np.dcm", 0xc8cbae469604f5ddull},  // YBR_FULL_422
	                                           YbrCase{"SC_rgb_jpeg_dcmtk.dcm", 0xc61a2e24c08363a1ull},       // YBR_FULL
	                                           YbrCase{"SC_rgb_small_odd_jpeg.dcm", 0xbe48cec05bb31cedull})); // 3 x 3

	// pydicom's RT Dose files in Explicit VR Big Endian hold 32-bit samples in an OW value: read as
	// 32-bit big-endian words they equal the little-endian twin's (795,000 to 1,254,000 as pydicom
	// reads them), not the 16-bit halves exchanged.
	struct EndianPair
	{
		char const* bigEndian;
		char const* littleEndian;
		int frames;
	};

	std::ostream& operator<<(std::ostream& os, EndianPair const& c) { return os << c.bigEndian; }

	class ImagePixelBigEndianFiles : public ::testing::TestWithParam<EndianPair>
	{
	};

	TEST_P(ImagePixelBigEndianFiles, ThirtyTwoBitSamplesEqualTheLittleEndianTwin)
	{
		EndianPair const& c = GetParam();
		std::filesystem::path const big = pydicomTestFile(c.bigEndian);
		std::filesystem::path const little = pydicomTestFile(c.littleEndian);
		TESSARON_REQUIRE_FILE(big);
		TESSARON_REQUIRE_FILE(little);
		std::unique_ptr<DcmFileFormat> file;
		LoadedFrames const loaded = loadFile(big, &file);
		LoadedFrames const twin = loadFile(little);
		ASSERT_TRUE(loaded.image && twin.image);
		EXPECT_EQ(file->getDataset()->getOriginalXfer(), EXS_BigEndianExplicit);
		EXPECT_TRUE(loaded.ok);
		EXPECT_EQ(loaded.image->descriptor().pixelType, ImageDescriptor::UInt);
		EXPECT_EQ(loaded.image->slices(), c.frames);
		std::vector<std::uint32_t> const got = values<std::uint32_t>(*loaded.image);
		ASSERT_EQ(got, values<std::uint32_t>(*twin.image));
		auto const [low, high] = std::minmax_element(got.begin(), got.end());
		EXPECT_GE(*low, 795000u);
		EXPECT_LE(*high, 1254000u);
	}

	INSTANTIATE_TEST_SUITE_P(PydicomRtDose, ImagePixelBigEndianFiles,
	                         ::testing::Values(EndianPair{"rtdose_expb.dcm", "rtdose.dcm", 15},
	                                           EndianPair{"rtdose_expb_1frame.dcm", "rtdose_1frame.dcm", 1}));

	TEST(ImagePixelRealFile, PaletteUltrasoundGivesThePaletteColours)
	{
		std::filesystem::path const path = TestSupport::octaveDicomFile("US-PAL-8-10x-echo.dcm");
		TESSARON_REQUIRE_FILE(path);
		LoadedFrames loaded = loadFile(path);
		ASSERT_TRUE(loaded.image);
		EXPECT_TRUE(loaded.ok);
		EXPECT_EQ(loaded.image->descriptor().pixelType, ImageDescriptor::UByte);
		EXPECT_EQ(loaded.image->channels(), 3);
		EXPECT_EQ(loaded.image->slices(), 10);
		EXPECT_EQ(checksum(*loaded.image), 0x89877e21592b2f9cull) << std::hex << checksum(*loaded.image);
		// 16-bit entries for 8-bit data: one Minor note per frame, tagged with the red descriptor.
		ASSERT_EQ(loaded.errors.size(), 10u);
		for (auto const& e : loaded.errors)
		{
			EXPECT_EQ(e.code, Dicom::Error::UnsupportedValue);
			EXPECT_EQ(e.type, Dicom::Error::Minor);
			EXPECT_EQ(e.message, "16bit color palette will be reduced to 8bit");
			EXPECT_EQ(e.tag, Dicom::TagProxy(DCM_RedPaletteColorLookupTableDescriptor));
		}
	}
}
