// Converting one frame of Pixel Data into host image memory: colour, bits, palettes, and the
// crafted inputs that must neither read past Pixel Data nor pretend to succeed. Run under
// AddressSanitizer: the over-read cases would be reported there.

#include "ImagePixelTestUtils.h"

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomPixelConversion.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmdata/dcrleerg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

using namespace Tessaron;
using namespace Tessaron::PixelTest;
using Dicom::Error;

namespace
{
	using Rgb = std::array<std::uint8_t, 3>;

	TEST(PixelConversion, YbrToRgbEdgeCases)
	{
		struct Case
		{
			double y, cb, cr;
			Rgb rgb;
		} const cases[] = {{0, 128, 128, {0, 0, 0}},       {255, 128, 128, {255, 255, 255}},
		                   {128, 128, 255, {255, 37, 127}}, {76, 85, 255, {254, 0, 0}},
		                   {0, 0, 0, {0, 135, 0}},          {255, 255, 255, {255, 120, 255}}};
		for (auto const& c : cases)
			EXPECT_EQ(Dicom::PixelConversion::ybrToRgb(c.y, c.cb, c.cr), c.rgb) << c.y << " " << c.cb << " " << c.cr;
	}

	TEST(PixelConversion, YbrFullFrameBecomesRgbInterleavedOrPlanar)
	{
		std::vector<std::uint8_t> const interleaved = {0, 128, 128, 255, 128, 128, 128, 128, 255, 76, 85, 255};
		std::vector<std::uint8_t> const expected = {0, 0, 0, 255, 255, 255, 255, 37, 127, 254, 0, 0};
		{
			auto dataset = makePixelDataset({2, 2, 3, 8, {}, false, "YBR_FULL", 0, {}}, interleaved);
			LoadedFrames loaded = loadAllFrames(*dataset);
			ASSERT_TRUE(loaded.ok);
			EXPECT_EQ(values<std::uint8_t>(*loaded.image), expected);
		}
		std::vector<std::uint8_t> planar(12);
		for (int i = 0; i < 4; ++i)
			for (int k = 0; k < 3; ++k)
				planar[k * 4 + i] = interleaved[i * 3 + k];
		auto dataset = makePixelDataset({2, 2, 3, 8, {}, false, "YBR_FULL", 1, {}}, planar);
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint8_t>(*loaded.image), expected);
	}

	TEST(PixelConversion, YbrFull422PairsShareTheirChroma)
	{
		// Six pixels in three groups Y1 Y2 Cb Cr.
		std::vector<std::uint8_t> const source = {0, 255, 128, 128, 128, 76, 128, 255, 76, 0, 85, 255};
		auto dataset = makePixelDataset({2, 3, 3, 8, {}, false, "YBR_FULL_422", 0, {}}, source);
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		auto const rgb = values<std::uint8_t>(*loaded.image);
		ASSERT_EQ(rgb.size(), 18u);
		auto const pixel = [&](int i) { return Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]}; };
		EXPECT_EQ(pixel(0), (Rgb{0, 0, 0}));
		EXPECT_EQ(pixel(1), (Rgb{255, 255, 255}));
		EXPECT_EQ(pixel(2), (Rgb{255, 37, 127}));
		EXPECT_EQ(pixel(3), Dicom::PixelConversion::ybrToRgb(76, 128, 255));
		EXPECT_EQ(pixel(4), (Rgb{254, 0, 0}));
		EXPECT_EQ(pixel(5), Dicom::PixelConversion::ybrToRgb(0, 85, 255));
	}

	TEST(PixelConversion, YbrFull422WithPlanarConfigurationFails)
	{
		auto dataset = makePixelDataset({1, 2, 3, 8, {}, false, "YBR_FULL_422", 1, {}}, {10, 20, 128, 128});
		PixelModule module(*dataset);
		auto image = MemImage::create(module.pixel.loadDescriptor());
		EXPECT_FALSE(module.pixel.copyAndConvertPixelData(*image, 0, 0));
		ASSERT_EQ(module.log.errors.size(), 1u);
		EXPECT_EQ(module.log.errors[0].code, Error::InvalidValue);
		EXPECT_EQ(module.log.errors[0].type, Error::Failure);
		EXPECT_EQ(module.log.errors[0].message, "Planar configuration is 1 despite YBR_FULL_422");
	}

	TEST(PixelConversion, PlanarRgbBecomesInterleaved)
	{
		auto dataset = makePixelDataset({1, 3, 3, 8, {}, false, "RGB", 1, {}}, {1, 2, 3, 10, 20, 30, 100, 200, 250});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint8_t>(*loaded.image), (std::vector<std::uint8_t>{1, 10, 100, 2, 20, 200, 3, 30, 250}));
	}

	TEST(PixelConversion, OneBitFramesUnpackLeastSignificantBitFirst)
	{
		// 3 x 3 pixels: frames follow each other bit by bit, frame 1 starts at bit 9 (bit 1 of
		// byte 1), and 18 bits take 3 bytes.
		auto dataset = makePixelDataset({3, 3, 1, 1, {}, false, "MONOCHROME2", {}, 2}, {0x05, 0x4D, 0x03, 0x00});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(loaded.image->descriptor().pixelType, ImageDescriptor::UByte);
		EXPECT_EQ(values<std::uint8_t>(*loaded.image),
		          (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1}));
	}

	TEST(PixelConversion, OneBitLengthCheckCountsBits)
	{
		// Frames of 2 x 2 take 4 bits: 2 bytes hold frames 0 to 3, not frame 4.
		auto dataset = makePixelDataset({2, 2, 1, 1, {}, false, "MONOCHROME2", {}, 5}, {0x21, 0x43});
		PixelModule module(*dataset);
		auto image = MemImage::create(ImageDescriptor(ImageDescriptor::UByte, 2, 2, 5, 1));
		for (int frame = 0; frame < 4; ++frame)
			EXPECT_TRUE(module.pixel.copyAndConvertPixelData(*image, frame, frame)) << frame;
		EXPECT_FALSE(module.pixel.copyAndConvertPixelData(*image, 4, 4));
		EXPECT_EQ(module.log.count(Error::InvalidValue, Error::Failure), 1u);
		EXPECT_EQ(values<std::uint8_t>(*image),
		          (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
	}

	TEST(PixelConversion, MasksToBitsStoredWithSignExtension)
	{
		std::vector<std::uint16_t> const stored = {0xF123, 0x0800, 0x07FF, 0xFFFF, 0x0ABC};
		struct Case
		{
			bool isSigned;
			int bitsStored;
			std::vector<std::uint16_t> expected;
		} const cases[] = {{false, 12, {0x0123, 0x0800, 0x07FF, 0x0FFF, 0x0ABC}},
		                   {true, 12, {0x0123, 0xF800, 0x07FF, 0xFFFF, 0xFABC}},
		                   {false, 16, stored},
		                   {true, 16, stored}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "signed " << c.isSigned << " stored " << c.bitsStored);
			auto dataset = makePixelDataset({1, 5, 1, 16, c.bitsStored, c.isSigned, "MONOCHROME2", {}, {}}, wordsToBytes(stored));
			LoadedFrames loaded = loadAllFrames(*dataset);
			ASSERT_TRUE(loaded.ok);
			EXPECT_EQ(values<std::uint16_t>(*loaded.image), c.expected);
		}
	}

	// --- palettes

	void addPalette(DcmDataset& dataset, std::vector<Uint16> descriptor, std::vector<Uint16> const& red,
	                std::vector<Uint16> const& green, std::vector<Uint16> const& blue)
	{
		for (DcmTagKey const& tag : {DCM_RedPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableDescriptor,
		                             DCM_BluePaletteColorLookupTableDescriptor})
			dataset.putAndInsertUint16Array(tag, descriptor.data(), static_cast<unsigned long>(descriptor.size()));
		dataset.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, red.data(), static_cast<unsigned long>(red.size()));
		dataset.putAndInsertUint16Array(DCM_GreenPaletteColorLookupTableData, green.data(),
		                                static_cast<unsigned long>(green.size()));
		dataset.putAndInsertUint16Array(DCM_BluePaletteColorLookupTableData, blue.data(), static_cast<unsigned long>(blue.size()));
	}

	TEST(PixelConversion, PaletteIndicesAreClampedToTheMappedRange)
	{
		// Four entries for the indices 10 .. 13; 5 lies below, 200 above.
		auto dataset = makePixelDataset({1, 4, 1, 8, {}, false, "PALETTE COLOR", {}, {}}, {5, 10, 12, 200});
		addPalette(*dataset, {4, 10, 8}, {1, 2, 3, 4}, {11, 12, 13, 14}, {21, 22, 23, 24});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_TRUE(loaded.errors.empty());
		EXPECT_EQ(values<std::uint8_t>(*loaded.image),
		          (std::vector<std::uint8_t>{1, 11, 21, 1, 11, 21, 3, 13, 23, 4, 14, 24}));
	}

	TEST(PixelConversion, PaletteDescriptorZeroMeans65536Entries)
	{
		std::vector<Uint16> red(65536), green(65536), blue(65536);
		for (std::size_t i = 0; i < red.size(); ++i)
		{
			red[i] = static_cast<Uint16>(i);
			green[i] = static_cast<Uint16>(65535 - i);
			blue[i] = static_cast<Uint16>(i ^ 0x5555);
		}
		auto dataset = makePixelDataset({1, 3, 1, 16, {}, false, "PALETTE COLOR", {}, {}}, wordsToBytes({0, 40000, 65535}));
		addPalette(*dataset, {0, 0, 16}, red, green, blue);
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint16_t>(*loaded.image),
		          (std::vector<std::uint16_t>{0, 65535, 0x5555, 40000, 25535, 40000 ^ 0x5555, 65535, 0, 65535 ^ 0x5555}));
	}

	TEST(PixelConversion, PaletteIndicesAreMaskedBeforeTheLookup)
	{
		// 16-bit words with 8 bits stored: the bits above are noise. The 16-bit colours must keep
		// their high bytes.
		auto dataset = makePixelDataset({1, 2, 1, 16, 8, false, "PALETTE COLOR", {}, {}}, wordsToBytes({0xAB01, 0x7F02}));
		addPalette(*dataset, {3, 0, 16}, {0x1000, 0x1234, 0xFFEE}, {0x2000, 0x5678, 0x0102}, {0x3000, 0x9ABC, 0x8001});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint16_t>(*loaded.image),
		          (std::vector<std::uint16_t>{0x1234, 0x5678, 0x9ABC, 0xFFEE, 0x0102, 0x8001}));
	}

	TEST(PixelConversion, SixteenBitPaletteIsReducedForEightBitData)
	{
		auto dataset = makePixelDataset({1, 2, 1, 8, {}, false, "PALETTE COLOR", {}, {}}, {0, 1});
		addPalette(*dataset, {2, 0, 16}, {0x12FF, 0xFF00}, {0x0001, 0x8080}, {0xABCD, 0x0100});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint8_t>(*loaded.image), (std::vector<std::uint8_t>{0x12, 0x00, 0xAB, 0xFF, 0x80, 0x01}));
		ASSERT_EQ(loaded.errors.size(), 1u);
		EXPECT_EQ(loaded.errors[0].type, Error::Minor);
		EXPECT_EQ(loaded.errors[0].tag, Dicom::TagProxy(DCM_RedPaletteColorLookupTableDescriptor));
	}

	TEST(PixelConversion, InconsistentPalettesFailWithoutWriting)
	{
		// Each table holds N 8-bit entries (N bytes, padded to even) or N 16-bit entries (2N
		// bytes), the three of the same width; anything else is inconsistent.
		struct Case
		{
			std::vector<Uint16> descriptor;
			std::vector<Uint16> red, green, blue;
			std::string message;
		} const cases[] = {
		    {{2, 0}, {1, 2}, {1, 2}, {1, 2}, "Palette descriptor has wrong multiplicity."},
		    {{4, 0, 8}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, "Palettes have wrong number of entries."},
		    {{2, 0, 8}, {1, 2}, {1, 2, 3}, {1, 2}, "Palettes have wrong number of entries."},
		    {{2, 0, 16}, {1, 2}, {1, 2}, {1}, "Palettes have wrong number of entries."}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(c.message);
			auto dataset = makePixelDataset({1, 2, 1, 8, {}, false, "PALETTE COLOR", {}, {}}, {0, 1});
			addPalette(*dataset, c.descriptor, c.red, c.green, c.blue);
			PixelModule module(*dataset);
			auto image = MemImage::create(module.pixel.loadDescriptor());
			static_cast<TypedImage<std::uint8_t>&>(*image).fill(77);
			EXPECT_FALSE(module.pixel.copyAndConvertPixelData(*image, 0, 0));
			EXPECT_EQ(values<std::uint8_t>(*image), std::vector<std::uint8_t>(6, 77));
			ASSERT_EQ(module.log.errors.size(), 1u);
			EXPECT_EQ(module.log.errors[0].code, Error::InvalidValue);
			EXPECT_EQ(module.log.errors[0].type, Error::Failure);
			EXPECT_EQ(module.log.errors[0].message, c.message);
		}
	}

	TEST(PixelConversion, EightBitPaletteEntriesAreBytesWhateverTheDescriptorSays)
	{
		// The words hold two 8-bit entries each, the first in the low byte; an odd count is padded.
		struct Case
		{
			char const* what;
			std::vector<Uint16> descriptor;
			std::vector<Uint16> red, green, blue;
			std::vector<std::uint8_t> expected;
		} const cases[] = {
		    // Three entries in 4 bytes: 1, 0, 2 in every table; indices 0 and 1.
		    {"odd count", {3, 0, 8}, {1, 2}, {1, 2}, {1, 2}, {1, 1, 1, 0, 0, 0}},
		    // Two entries in 2 bytes although the descriptor says 16 bits: never reduced.
		    {"descriptor says 16", {2, 0, 16}, {0x2010}, {0x4030}, {0x6050}, {0x10, 0x30, 0x50, 0x20, 0x40, 0x60}},
		    // Four entries for the indices 10 .. 13, index 1 below them takes entry 0.
		    {"first mapped", {4, 10, 8}, {0x0201, 0x0403}, {0x1211, 0x1413}, {0x2221, 0x2423}, {1, 0x11, 0x21, 1, 0x11, 0x21}}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(c.what);
			auto dataset = makePixelDataset({1, 2, 1, 8, {}, false, "PALETTE COLOR", {}, {}}, {0, 1});
			addPalette(*dataset, c.descriptor, c.red, c.green, c.blue);
			LoadedFrames loaded = loadAllFrames(*dataset);
			ASSERT_TRUE(loaded.ok);
			EXPECT_TRUE(loaded.errors.empty());
			EXPECT_EQ(values<std::uint8_t>(*loaded.image), c.expected);
		}
	}

	TEST(PixelConversion, PaletteFramesFillTheirOwnSlices)
	{
		auto dataset = makePixelDataset({1, 2, 1, 8, {}, false, "PALETTE COLOR", {}, 3}, {0, 1, 1, 2, 2, 0});
		addPalette(*dataset, {3, 0, 8}, {10, 20, 30}, {11, 21, 31}, {12, 22, 32});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint8_t>(*loaded.image),
		          (std::vector<std::uint8_t>{10, 11, 12, 20, 21, 22, 20, 21, 22, 30, 31, 32, 30, 31, 32, 10, 11, 12}));
	}

	// --- the same values as pydicom

	/// pydicom's pixel_array of the file (expanded through apply_color_lut for PALETTE COLOR),
	/// flattened in frame, row, column, sample order.
	std::vector<std::int64_t> pydicomValues(std::filesystem::path const& file)
	{
		TestSupport::ToolResult const result = TestSupport::runPython(
		    "import sys, pydicom\n"
		    "from pydicom.pixel_data_handlers.util import apply_color_lut\n"
		    "ds = pydicom.dcmread(sys.argv[1])\n"
		    "a = ds.pixel_array\n"
		    "if ds.PhotometricInterpretation == 'PALETTE COLOR':\n"
		    "    a = apply_color_lut(a, ds)\n"
		    "print(' '.join(str(int(v)) for v in a.flatten()))\n",
		    {file.string()});
		EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
		std::vector<std::int64_t> parsed;
		std::istringstream stream(result.output);
		for (std::int64_t v = 0; stream >> v;)
			parsed.push_back(v);
		return parsed;
	}

	template <typename T>
	std::vector<std::int64_t> loadedValues(MemImage const& image)
	{
		std::vector<T> const typed = values<T>(image);
		return std::vector<std::int64_t>(typed.begin(), typed.end());
	}

	/// Written as a file that pydicom can read and loaded frame by frame through the module.
	std::filesystem::path writeForPydicom(DcmDataset& dataset, std::filesystem::path const& file)
	{
		dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, TestSupport::freshUid().c_str());
		TestSupport::writeDataset(dataset, file);
		return file;
	}

	TEST(PixelConversionPydicom, OneBitFramesOfFiveByFive)
	{
		// 3 frames of 25 bits: frame 1 starts at bit 1 of byte 3, frame 2 at bit 2 of byte 6.
		std::vector<std::uint8_t> bits(10);
		std::uint32_t state = 12345;
		for (std::uint8_t& byte : bits)
		{
			state = state * 1103515245u + 12345u;
			byte = static_cast<std::uint8_t>(state >> 16);
		}
		auto dataset = makePixelDataset({5, 5, 1, 1, {}, false, "MONOCHROME2", {}, 3}, bits);
		TestSupport::TempFolder folder("pixels-pydicom");
		std::filesystem::path const file = writeForPydicom(*dataset, folder / "bits.dcm");

		LoadedFrames loaded = loadFile(file);
		ASSERT_TRUE(loaded.image);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(loaded.image->slices(), 3);
		std::vector<std::int64_t> const expected = pydicomValues(file);
		ASSERT_EQ(expected.size(), 75u);
		EXPECT_EQ(loadedValues<std::uint8_t>(*loaded.image), expected);
	}

	TEST(PixelConversionPydicom, EightBitPaletteEntries)
	{
		// 256 entries of 8 bits (256 bytes per table) for 8- and 16-bit indices, with a first
		// mapped value of 0 and of 16, and a descriptor that claims 8 or 16 bits.
		struct Case
		{
			int bitsAllocated;
			Uint16 firstMapped;
			Uint16 bitsPerEntry;
		} const cases[] = {{8, 0, 8}, {8, 16, 16}, {16, 16, 8}};
		std::vector<std::uint8_t> red(256), green(256), blue(256);
		for (int i = 0; i < 256; ++i)
		{
			red[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
			green[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
			blue[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i * 37) & 0xFF);
		}
		TestSupport::TempFolder folder("pixels-pydicom");
		for (auto const& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.bitsAllocated << " bits, first " << c.firstMapped << ", entries "
			                                << c.bitsPerEntry);
			// Every index, below the first mapped value too; 16-bit indices stop at the last entry,
			// where pydicom's 8-bit index arithmetic would wrap.
			int const pixels = 4 * 70;
			std::vector<std::uint8_t> indices;
			for (int i = 0; i < pixels; ++i)
			{
				int const index = c.bitsAllocated == 8 ? i % 256 : i % (256 + c.firstMapped);
				indices.push_back(static_cast<std::uint8_t>(index & 0xFF));
				if (c.bitsAllocated == 16)
					indices.push_back(static_cast<std::uint8_t>(index >> 8));
			}
			auto dataset = makePixelDataset({4, 70, 1, c.bitsAllocated, {}, false, "PALETTE COLOR", {}, {}}, indices);
			Uint16 const descriptor[3] = {256, c.firstMapped, c.bitsPerEntry};
			for (DcmTagKey const& tag : {DCM_RedPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableDescriptor,
			                             DCM_BluePaletteColorLookupTableDescriptor})
				ASSERT_TRUE(dataset->putAndInsertUint16Array(tag, descriptor, 3).good());
			// OW tables of 128 words, two entries each, the first in the low byte.
			for (auto const& [tag, table] : {std::pair{DCM_RedPaletteColorLookupTableData, &red},
			                                 std::pair{DCM_GreenPaletteColorLookupTableData, &green},
			                                 std::pair{DCM_BluePaletteColorLookupTableData, &blue}})
			{
				std::vector<Uint16> words(128);
				for (std::size_t k = 0; k < words.size(); ++k)
					words[k] = static_cast<Uint16>((*table)[2 * k] | ((*table)[2 * k + 1] << 8));
				ASSERT_TRUE(dataset->putAndInsertUint16Array(tag, words.data(), 128).good());
			}
			std::filesystem::path const file =
			    writeForPydicom(*dataset, folder / ("palette" + std::to_string(c.bitsAllocated) + "-" +
			                                        std::to_string(c.firstMapped) + ".dcm"));

			LoadedFrames loaded = loadFile(file);
			ASSERT_TRUE(loaded.image);
			EXPECT_TRUE(loaded.ok);
			EXPECT_TRUE(loaded.errors.empty()) << loaded.errors.front().message;
			std::vector<std::int64_t> const expected = pydicomValues(file);
			ASSERT_EQ(expected.size(), static_cast<std::size_t>(pixels) * 3);
			EXPECT_EQ(c.bitsAllocated == 8 ? loadedValues<std::uint8_t>(*loaded.image)
			                               : loadedValues<std::uint16_t>(*loaded.image),
			          expected);
		}
	}

	TEST(PixelConversionPydicom, SignedThirtyTwoBitSamples)
	{
		// Two frames of 3 x 4, sign-extended from Bits Stored as a modality writes them.
		TestSupport::TempFolder folder("pixels-pydicom");
		for (int bitsStored : {32, 24})
		{
			SCOPED_TRACE(bitsStored);
			std::vector<std::uint8_t> bytes;
			for (int i = 0; i < 24; ++i)
			{
				std::int64_t const range = std::int64_t(1) << (bitsStored - 1);
				std::int64_t const value = (i % 2 == 0 ? -1 : 1) * ((range - 1) / (i + 1)) - (i == 0 ? 1 : 0);
				auto const word = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
				for (int b = 0; b < 4; ++b)
					bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
			}
			auto dataset = makePixelDataset({3, 4, 1, 32, bitsStored, true, "MONOCHROME2", {}, 2}, bytes);
			std::filesystem::path const file = writeForPydicom(*dataset, folder / ("signed" + std::to_string(bitsStored) + ".dcm"));

			LoadedFrames loaded = loadFile(file);
			ASSERT_TRUE(loaded.image);
			EXPECT_TRUE(loaded.ok);
			EXPECT_TRUE(loaded.errors.empty());
			EXPECT_EQ(loaded.image->descriptor().pixelType, ImageDescriptor::Int);
			std::vector<std::int64_t> const expected = pydicomValues(file);
			ASSERT_EQ(expected.size(), 24u);
			EXPECT_EQ(expected.front(), -(std::int64_t(1) << (bitsStored - 1)));
			EXPECT_EQ(loadedValues<std::int32_t>(*loaded.image), expected);
		}
	}

	// --- destinations and failures

	TEST(PixelConversion, SliceOutsideTheImageMeansItsStart)
	{
		auto dataset = makePixelDataset({1, 2, 1, 8, {}, false, "MONOCHROME2", {}, {}}, {7, 9});
		PixelModule module(*dataset);
		auto image = MemImage::create(ImageDescriptor(ImageDescriptor::UByte, 2, 1, 3, 1));
		ASSERT_TRUE(module.pixel.copyAndConvertPixelData(*image, -1, 0));
		ASSERT_TRUE(module.pixel.copyAndConvertPixelData(*image, 2, 0));
		EXPECT_EQ(values<std::uint8_t>(*image), (std::vector<std::uint8_t>{7, 9, 0, 0, 7, 9}));
	}

	TEST(PixelConversion, ShortFrameLeavesTheImageUntouched)
	{
		// Frame 1 of 2 x 2 16-bit pixels needs 16 bytes; Pixel Data holds 14.
		auto dataset = makePixelDataset({2, 2, 1, 16, {}, false, "MONOCHROME2", {}, 2}, std::vector<std::uint8_t>(14, 1));
		PixelModule module(*dataset);
		auto image = MemImage::create(ImageDescriptor(ImageDescriptor::UShort, 2, 2, 2, 1));
		static_cast<TypedImage<std::uint16_t>&>(*image).fill(4242);
		EXPECT_TRUE(module.pixel.copyAndConvertPixelData(*image, 0, 0));
		EXPECT_FALSE(module.pixel.copyAndConvertPixelData(*image, 1, 1));
		auto const v = values<std::uint16_t>(*image);
		EXPECT_EQ(std::vector<std::uint16_t>(v.begin() + 4, v.end()), std::vector<std::uint16_t>(4, 4242));
		ASSERT_EQ(module.log.errors.size(), 1u);
		EXPECT_EQ(module.log.errors[0].code, Error::InvalidValue);
		EXPECT_EQ(module.log.errors[0].type, Error::Failure);
		EXPECT_EQ(module.log.errors[0].message, "Pixel data does not contain enough pixels.");
		EXPECT_EQ(module.log.errors[0].tag, Dicom::TagProxy(DCM_PixelData));
	}

	TEST(PixelConversion, ShortFileFromTheFixtureFailsCleanly)
	{
		TestSupport::TempFolder folder("pixels-short");
		std::filesystem::path const path =
		    TestSupport::writeShortPixelDataFile(folder / "short.dcm", 0.5);
		LoadedFrames loaded = loadFile(path);
		ASSERT_TRUE(loaded.image);
		EXPECT_FALSE(loaded.ok);
		EXPECT_EQ(values<std::int16_t>(*loaded.image), std::vector<std::int16_t>(loaded.image->descriptor().valueCount(), 0));
		ASSERT_EQ(loaded.errors.size(), 1u);
		EXPECT_EQ(loaded.errors[0].message, "Pixel data does not contain enough pixels.");
	}

	TEST(PixelConversion, FrameNumbersBeyondAnyLengthFail)
	{
		auto dataset = makePixelDataset({2, 2, 1, 8, {}, false, "MONOCHROME2", {}, {}}, {1, 2, 3, 4});
		PixelModule module(*dataset);
		auto image = MemImage::create(ImageDescriptor(ImageDescriptor::UByte, 2, 2, 1, 1));
		EXPECT_FALSE(module.pixel.copyAndConvertPixelData(*image, 0, std::numeric_limits<int>::max()));
		EXPECT_FALSE(module.pixel.copyAndConvertPixelData(*image, 0, -1));
		EXPECT_EQ(module.log.count(Error::InvalidValue, Error::Failure), 2u);
		EXPECT_EQ(values<std::uint8_t>(*image), std::vector<std::uint8_t>(4, 0));
	}

	TEST(PixelConversion, ThirtyTwoBitSignedDataAreMaskedWithSignExtension)
	{
		std::vector<std::uint32_t> const stored = {0x00800000u, 0x007FFFFFu, 0xAB000001u, 0x12FFFFFFu, 0xFFFFFF80u};
		std::vector<std::uint8_t> bytes(stored.size() * 4);
		std::memcpy(bytes.data(), stored.data(), bytes.size());
		struct Case
		{
			int bitsStored;
			std::vector<std::int32_t> expected;
		} const cases[] = {{24, {-8388608, 8388607, 1, -1, -128}},
		                   {32, {0x00800000, 0x007FFFFF, static_cast<std::int32_t>(0xAB000001u), 0x12FFFFFF, -128}}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(c.bitsStored);
			auto dataset = makePixelDataset({1, 5, 1, 32, c.bitsStored, true, "MONOCHROME2", {}, {}}, bytes);
			LoadedFrames loaded = loadAllFrames(*dataset);
			ASSERT_TRUE(loaded.ok);
			EXPECT_TRUE(loaded.errors.empty());
			EXPECT_EQ(loaded.image->descriptor().pixelType, ImageDescriptor::Int);
			EXPECT_EQ(values<std::int32_t>(*loaded.image), c.expected);
		}
	}

	TEST(PixelConversion, UnknownPhotometricInterpretationWarnsAndCopies)
	{
		auto dataset = makePixelDataset({1, 2, 3, 8, {}, false, "YBR_PARTIAL_420", {}, {}}, {1, 2, 3, 4, 5, 6});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint8_t>(*loaded.image), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
		ASSERT_EQ(loaded.errors.size(), 1u);
		EXPECT_EQ(loaded.errors[0].code, Error::UnsupportedValue);
		EXPECT_EQ(loaded.errors[0].type, Error::Warning);
		EXPECT_EQ(loaded.errors[0].message, "Unsupported photometric interpretation. The colors might be wrong.");
	}

	TEST(PixelConversion, MissingPixelDataOrBitsAllocatedThrow)
	{
		auto dataset = makePixelDataset({1, 1, 1, 8, {}, false, "MONOCHROME2", {}, {}}, {1, 0});
		auto image = MemImage::create(ImageDescriptor(ImageDescriptor::UByte, 1, 1, 1, 1));
		dataset->findAndDeleteElement(DCM_BitsAllocated);
		{
			PixelModule module(*dataset);
			EXPECT_THROW(module.pixel.copyAndConvertPixelData(*image, 0, 0), Dicom::value_error);
		}
		dataset->findAndDeleteElement(DCM_PixelData);
		PixelModule module(*dataset);
		EXPECT_THROW(module.pixel.copyAndConvertPixelData(*image, 0, 0), Dicom::value_error);
	}

	// --- crafted layouts: never read past Pixel Data (AddressSanitizer watches)

	TEST(PixelConversion, PaletteWithThreeSamplesIsCheckedAsPlainData)
	{
		// "PALETTE COLOR" with 3 samples is not a valid interpretation: the frame is taken as plain
		// 3-sample data, so one index per pixel is too short.
		auto dataset = makePixelDataset({64, 64, 3, 8, {}, false, "PALETTE COLOR", {}, {}}, std::vector<std::uint8_t>(64 * 64, 1));
		addPalette(*dataset, {2, 0, 8}, {1, 2}, {1, 2}, {1, 2});
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.image);
		EXPECT_FALSE(loaded.ok);
		EXPECT_EQ(loaded.errors.back().message, "Pixel data does not contain enough pixels.");

		// With three samples per pixel present it is a plain copy.
		auto full = makePixelDataset({2, 2, 3, 8, {}, false, "PALETTE COLOR", {}, {}}, std::vector<std::uint8_t>(12, 9));
		addPalette(*full, {2, 0, 8}, {1, 2}, {1, 2}, {1, 2});
		LoadedFrames copied = loadAllFrames(*full);
		ASSERT_TRUE(copied.ok);
		EXPECT_EQ(values<std::uint8_t>(*copied.image), std::vector<std::uint8_t>(12, 9));
	}

	TEST(PixelConversion, PaletteIntoAnImageWithoutThreeChannelsIsPlainData)
	{
		auto dataset = makePixelDataset({1, 4, 1, 8, {}, false, "PALETTE COLOR", {}, {}}, {0, 1, 0, 1});
		addPalette(*dataset, {2, 0, 8}, {10, 20}, {11, 21}, {12, 22});
		PixelModule module(*dataset);
		auto image = MemImage::create(ImageDescriptor(ImageDescriptor::UByte, 4, 1, 1, 1));
		ASSERT_TRUE(module.pixel.copyAndConvertPixelData(*image, 0, 0));
		EXPECT_EQ(values<std::uint8_t>(*image), (std::vector<std::uint8_t>{0, 1, 0, 1}));
	}

	TEST(PixelConversion, YbrFull422WithOddPixelCountStaysInsideTheFrame)
	{
		// 3 x 1 pixels of 16-bit samples: 6 samples; the last pixel has no chroma pair of its own
		// and takes that of the pair before it (Y 128, Cb 85, Cr 255); the sixth sample is unused.
		std::vector<std::uint16_t> const samples = {76, 76, 85, 255, 128, 999};
		auto dataset = makePixelDataset({1, 3, 3, 16, 8, false, "YBR_FULL_422", 0, {}}, wordsToBytes(samples));
		LoadedFrames loaded = loadAllFrames(*dataset);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint16_t>(*loaded.image), (std::vector<std::uint16_t>{254, 0, 0, 254, 0, 0, 255, 52, 51}));

		// A single pixel: neutral chroma.
		auto single = makePixelDataset({1, 1, 3, 8, {}, false, "YBR_FULL_422", 0, {}}, {200, 17});
		LoadedFrames one = loadAllFrames(*single);
		ASSERT_TRUE(one.ok);
		EXPECT_EQ(values<std::uint8_t>(*one.image), (std::vector<std::uint8_t>{200, 200, 200}));
	}

	TEST(PixelConversion, HugeDeclaredSizesAreComputedIn64Bits)
	{
		// 65535 x 65535 x 3 samples x 2 bytes x 65535 frames: far beyond 64-bit-safe 32-bit math.
		auto dataset = makePixelDataset({65535, 65535, 3, 16, {}, false, "RGB", 0, 65535}, std::vector<std::uint8_t>(16, 0));
		PixelModule module(*dataset);
		ImageDescriptor const descriptor = module.pixel.loadDescriptor();
		EXPECT_EQ(descriptor.width, 65535);
		EXPECT_EQ(descriptor.byteSize(), std::size_t(65535) * 65535 * 3 * 2);
		// The caller cannot have such an image; a frame of an image it can have is checked in 64 bits.
		auto image = MemImage::create(ImageDescriptor(ImageDescriptor::UShort, 2, 2, 1, 3));
		EXPECT_FALSE(module.pixel.copyAndConvertPixelData(*image, 0, 65534));
		EXPECT_EQ(module.log.count(Error::InvalidValue, Error::Failure), 1u);
	}

	// --- which transfer syntax decides about YBR

	std::filesystem::path writeEncapsulated(DcmFileFormat& file, std::filesystem::path const& path, E_TransferSyntax xfer)
	{
		// DCMTK codes colour images lossily through DicomImage's colour support, which the plug-in
		// opens on first use.
		Dicom::Utils::openColourRendering();
		DJ_RPLossy lossy(95);
		EXPECT_TRUE(file.getDataset()->chooseRepresentation(xfer, &lossy).good());
		EXPECT_TRUE(file.saveFile(path.string().c_str(), xfer).good());
		return path;
	}

	// An RGB image, black except for a square in the middle, as a DCMTK JPEG Baseline file. The
	// encoder stores YCbCr; the file then claims "RGB", so the decoder leaves the YCbCr samples
	// alone, and only the black corners reveal what they are.
	std::filesystem::path writeMislabelledJpeg(std::filesystem::path const& path, bool blackCorners)
	{
		DJEncoderRegistration::registerCodecs();
		int const size = 32;
		std::vector<std::uint8_t> rgb(size * size * 3, 0);
		for (int y = 8; y < 24; ++y)
			for (int x = 8; x < 24; ++x)
				rgb[(y * size + x) * 3] = 255;  // red
		if (!blackCorners)
			for (int y = 0; y < 8; ++y)
				for (int x = 0; x < 8; ++x)
					for (int k = 0; k < 3; ++k)
						rgb[(y * size + x) * 3 + k] = 255;  // white corner block
		DcmFileFormat file;
		DcmDataset& d = *file.getDataset();
		d.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		d.putAndInsertString(DCM_SOPInstanceUID, "2.25.42");
		d.putAndInsertString(DCM_Modality, "OT");
		d.putAndInsertUint16(DCM_Rows, size);
		d.putAndInsertUint16(DCM_Columns, size);
		d.putAndInsertUint16(DCM_SamplesPerPixel, 3);
		d.putAndInsertUint16(DCM_BitsAllocated, 8);
		d.putAndInsertUint16(DCM_BitsStored, 8);
		d.putAndInsertUint16(DCM_HighBit, 7);
		d.putAndInsertUint16(DCM_PixelRepresentation, 0);
		d.putAndInsertUint16(DCM_PlanarConfiguration, 0);
		d.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
		d.putAndInsertUint8Array(DCM_PixelData, rgb.data(), static_cast<unsigned long>(rgb.size()));
		writeEncapsulated(file, path, EXS_JPEGProcess1);
		// Relabel: read the compressed file and save it again as "RGB" without touching the stream.
		DcmFileFormat relabelled;
		EXPECT_TRUE(relabelled.loadFile(path.string().c_str()).good());
		relabelled.getDataset()->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
		EXPECT_TRUE(relabelled.saveFile(path.string().c_str(), EXS_JPEGProcess1).good());
		return path;
	}

	TEST(PixelConversion, JpegBaselineLabelledRgbWithBlackYbrCornersIsConverted)
	{
		TestSupport::TempFolder folder("pixels-jpeg-hint");
		LoadedFrames loaded = loadFile(writeMislabelledJpeg(folder / "hint.dcm", true));
		ASSERT_TRUE(loaded.ok);
		auto const rgb = values<std::uint8_t>(*loaded.image);
		auto const at = [&](int x, int y, int k) { return int(rgb[(y * 32 + x) * 3 + k]); };
		EXPECT_EQ(at(0, 0, 0), 0);
		EXPECT_EQ(at(31, 31, 2), 0);
		EXPECT_NEAR(at(16, 16, 0), 255, 6);
		EXPECT_NEAR(at(16, 16, 1), 0, 6);
		EXPECT_NEAR(at(16, 16, 2), 0, 6);

		// Without black corners nothing reveals YCbCr: the samples are taken as RGB.
		LoadedFrames plain = loadFile(writeMislabelledJpeg(folder / "nohint.dcm", false));
		ASSERT_TRUE(plain.ok);
		auto const samples = values<std::uint8_t>(*plain.image);
		EXPECT_NEAR(int(samples[(16 * 32 + 16) * 3 + 0]), 76, 6);   // Y of red
		EXPECT_NEAR(int(samples[(16 * 32 + 16) * 3 + 2]), 255, 6);  // Cr of red
	}

	TEST(PixelConversion, RleYbrFullIsConvertedAfterDecompression)
	{
		// RLE keeps YBR samples as they are: the original transfer syntax asks for the conversion.
		TestSupport::TempFolder folder("pixels-rle");
		auto dataset = makePixelDataset({2, 2, 3, 8, {}, false, "YBR_FULL", 0, {}},
		                                {0, 128, 128, 255, 128, 128, 128, 128, 255, 76, 85, 255});
		DcmFileFormat file(dataset.get());
		file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "2.25.43");
		DcmRLEEncoderRegistration::registerCodecs();
		std::filesystem::path const path = folder / "ybr_rle.dcm";
		ASSERT_TRUE(file.getDataset()->chooseRepresentation(EXS_RLELossless, nullptr).good());
		ASSERT_TRUE(file.saveFile(path.string().c_str(), EXS_RLELossless).good());

		std::unique_ptr<DcmFileFormat> kept;
		LoadedFrames loaded = loadFile(path, &kept);
		EXPECT_EQ(kept->getDataset()->getOriginalXfer(), EXS_RLELossless);
		EXPECT_EQ(kept->getDataset()->getCurrentXfer(), EXS_LittleEndianExplicit);
		ASSERT_TRUE(loaded.ok);
		EXPECT_EQ(values<std::uint8_t>(*loaded.image), (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 37, 127, 254, 0, 0}));
	}

	// The number of threads of this process, from the kernel's list of its tasks.
	std::size_t threadCount()
	{
		std::size_t count = 0;
		for ([[maybe_unused]] auto const& task : std::filesystem::directory_iterator("/proc/self/task"))
			++count;
		return count;
	}

	TEST(PixelConversion, EveryLoopRunsOnTheCallingThread)
	{
		// The loops run once per frame, often inside a loop over frames that is parallel itself: a
		// thread team of their own would have to be scheduled anew for every frame. A team, once
		// started, outlives the call, so a loop that started one leaves more threads behind.
		std::size_t const pixels = 64 * 1024;
		std::vector<unsigned short> source(3 * pixels, 300);
		std::vector<unsigned short> destination(3 * pixels, 0);
		std::vector<std::uint8_t> bytes(pixels, 1);
		std::vector<std::uint8_t> packed(pixels / 8 + 1, 0);
		std::size_t const before = threadCount();

		Dicom::PixelConversion::ybrFullToRgb(source.data(), destination.data(), pixels, true);
		Dicom::PixelConversion::ybrFullToRgb(source.data(), destination.data(), pixels, false);
		Dicom::PixelConversion::ybrFull422ToRgb(source.data(), destination.data(), pixels);
		Dicom::PixelConversion::planarToInterleaved(source.data(), destination.data(), pixels, 3);
		Dicom::PixelConversion::maskToBitsStored(destination.data(), destination.size(),
		                                         Dicom::PixelConversion::StoredBits<unsigned short>(16, 12, true));
		Dicom::PixelConversion::packBits(bytes.data(), bytes.size(), packed.data(), 3);
		Dicom::PixelConversion::unpackBits(packed.data(), 3, bytes.size() - 8, bytes.data());

		EXPECT_EQ(threadCount(), before);
		EXPECT_EQ(bytes[0], 1);
		EXPECT_EQ(destination[0], 300);
	}
}
