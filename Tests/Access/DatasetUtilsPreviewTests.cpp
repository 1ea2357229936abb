// Previews rendered through DCMTK's DicomImage.

#include <Dicom/DicomDatasetUtils.h>

#include <Host/Lib/Image.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;
using namespace Tessaron::Dicom;
using namespace Tessaron::TestSupport;

namespace
{
	// An 8-bit multi-frame object whose frame f is filled with 20 * f and a stored window that maps
	// stored values almost one to one, so the rendered grey value names the frame.
	std::unique_ptr<DcmFileFormat> framesFile(fs::path const& file, int frames, std::optional<int> representativeFrame)
	{
		MultiFrameSpec spec = MultiFrameSpec::secondaryCapture(4, 4, frames, 8);
		spec.image.isSigned = false;
		// Every pixel of slice f holds 20 * f, whatever its position, so any single pixel
		// identifies the frame.
		spec.image.pattern = [](int, int, int slice, int) { return std::int64_t(20 * slice); };
		// Runs on the dataset before it is written. The representative frame number is inserted
		// only when one is given, so its absence is covered too.
		spec.image.extra = [representativeFrame](DcmDataset& dataset, int) {
			// Centre 128 and width 256 span stored values 0 to 255, so the rendered grey stays
			// within about a level of the stored value.
			dataset.putAndInsertString(DCM_WindowCenter, "128");
			dataset.putAndInsertString(DCM_WindowWidth, "256");
			if (representativeFrame)
				dataset.putAndInsertString(DCM_RepresentativeFrameNumber, std::to_string(*representativeFrame).c_str());
		};
		// Writing the file and reading it back means the preview sees the dataset as it is parsed
		// from disk.
		writeMultiFrame(spec, file);
		return readFile(file);
	}

	// Grey values sit near multiples of 20, so dividing by 20 and rounding gives the frame. Grey
	// 100 gives frame 5, and any drift under 10 levels still rounds to the same frame.
	int renderedFrame(TypedImage<unsigned char> const& image) { return static_cast<int>(std::lround(image.value(0) / 20.0)); }
}

TEST(DatasetUtilsPreview, FrameChoiceFollowsRequestRepresentativeFrameAndMiddle)
{
	TempFolder folder;
	struct Case
	{
		int frames;
		std::optional<int> representative;
		std::optional<int> requested;
		int expected;
	};
	// Expected values are 0-based frame indices. With no choice the middle frame, frames / 2, is
	// used, which is 5 for both 10 and 11 frames. The representative frame number counts from 1,
	// so 4 gives index 3. A requested index is clamped to the frame range, so 20 gives 9 and -3
	// gives 0, and it wins over the representative frame.
	std::vector<Case> const cases = {
	    {1, std::nullopt, std::nullopt, 0},
	    {10, std::nullopt, std::nullopt, 5},
	    {10, 1, std::nullopt, 0},
	    {10, 4, std::nullopt, 3},
	    {10, std::nullopt, 20, 9},
	    {10, std::nullopt, -3, 0},
	    {10, 4, 7, 7},
	    {11, std::nullopt, std::nullopt, 5},
	};
	int index = 0;
	for (Case const& c : cases)
	{
		// The running index gives each case its own file, so no case reads another's output.
		auto file = framesFile(folder / ("frames" + std::to_string(index++) + ".dcm"), c.frames, c.representative);
		auto const preview = Utils::generatePreview(*file->getDataset(), true, c.requested);
		ASSERT_TRUE(preview) << c.frames;
		EXPECT_EQ(preview->width(), 4);
		EXPECT_EQ(preview->height(), 4);
		EXPECT_EQ(preview->channels(), 1);
		EXPECT_EQ(renderedFrame(*preview), c.expected)
		    << c.frames << " frames, representative " << c.representative.value_or(0) << ", requested " << c.requested.value_or(-99);
	}
}

TEST(DatasetUtilsPreview, RgbGivesThreeInterleavedChannels)
{
	TempFolder folder;
	// Built from the CT spec but recast as 8-bit unsigned RGB without rescale tags. It has 32 rows
	// by 64 columns, as the width and height checks show.
	SeriesSpec spec = SeriesSpec::ct(32, 64, 1);
	spec.bitsAllocated = 8;
	spec.bitsStored = 8;
	spec.isSigned = false;
	spec.samplesPerPixel = 3;
	spec.photometric = "RGB";
	spec.writeRescale = false;
	auto file = readFile(writeSlice(spec, 0, folder / "rgb.dcm"));

	auto const preview = Utils::generatePreview(*file->getDataset(), false);
	ASSERT_TRUE(preview);
	EXPECT_EQ(preview->width(), 64);
	EXPECT_EQ(preview->height(), 32);
	EXPECT_EQ(preview->channels(), 3);
	EXPECT_EQ(preview->descriptor().pixelType, ImageDescriptor::UByte);
	// The pixel at row 1, column 3 is pixel 1 * 64 + 3 = 67. With three interleaved samples, its
	// bytes are 201, 202 and 203, and each must equal the stored sample unchanged.
	for (int sample = 0; sample < 3; ++sample)
		EXPECT_EQ(preview->value((1 * 64 + 3) * 3 + sample), spec.storedValue(3, 1, 0, sample)) << "colour is not windowed";
}

TEST(DatasetUtilsPreview, PaletteColourIsRefused)
{
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(8, 8, 1);
	spec.bitsAllocated = 8;
	spec.bitsStored = 8;
	spec.isSigned = false;
	spec.photometric = "PALETTE COLOR";
	spec.writeRescale = false;
	// Writes red, green and blue tables so the palette object is complete, and the expected log
	// entry shows the refusal comes from the photometric interpretation.
	spec.extra = [](DcmDataset& dataset, int) {
		std::vector<Uint16> ramp(256);
		// The ramp spreads 0..255 over the 16-bit range: entry 255 becomes 255 * 257 = 65535.
		for (int i = 0; i < 256; ++i)
			ramp[i] = static_cast<Uint16>(i * 257);
		for (auto const& [descriptor, data] : {std::pair{DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData},
		                                       std::pair{DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData},
		                                       std::pair{DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData}})
		{
			// Descriptor: 256 entries, first mapped stored value 0, 16 bits per entry.
			Uint16 const layout[3] = {256, 0, 16};
			dataset.putAndInsertUint16Array(descriptor, layout, 3);
			dataset.putAndInsertUint16Array(data, ramp.data(), 256);
		}
	};
	auto file = readFile(writeSlice(spec, 0, folder / "palette.dcm"));

	CapturingLogSink log;
	EXPECT_FALSE(Utils::generatePreview(*file->getDataset(), true));
	bool found = false;
	for (auto const& entry : log.entries())
		if (entry.level == Log::Debug && entry.category == "DICOM" && entry.message.rfind("Invalid photometric interpetation: ", 0) == 0)
			found = true;
	EXPECT_TRUE(found);
}

TEST(DatasetUtilsPreview, DatasetWithoutPixelsGivesNull)
{
	CapturingLogSink log;
	// The header attributes of an 8 by 8 CT slice, with no pixel data.
	auto dataset = makeDatasetWithoutPixelData(SeriesSpec::ct(8, 8, 1));
	EXPECT_FALSE(Utils::generatePreview(*dataset, false));
	EXPECT_TRUE(log.contains(Log::Debug, "DICOM", "Dicom thumbnail rendering failed"));
}

// The preview of a real CT matches an independent rendering: pydicom's pixels through the
// modality rescale and a window over their minimum and maximum. The PNG lands in the build tree
// (test-output/CT_small_preview.png) for a look.
TEST(DatasetUtilsPreview, RealCtMatchesIndependentMinMaxRendering)
{
	fs::path const ct = pydicomTestFile("CT_small.dcm");
	TESSARON_REQUIRE_FILE(ct);
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_PYTHON_MODULE("PIL");

	auto file = readFile(ct);
	auto const preview = Utils::generatePreview(*file->getDataset(), true);
	ASSERT_TRUE(preview);
	ASSERT_EQ(preview->width(), 128);
	ASSERT_EQ(preview->height(), 128);
	ASSERT_EQ(preview->channels(), 1);

	TempFolder folder;
	fs::path const raw = folder / "preview.raw";
	{
		std::ofstream out(raw, std::ios::binary);
		// The preview's raw bytes, one byte per pixel, row after row. The script reshapes them to
		// the pixel array's shape, so the sizes must agree.
		out.write(reinterpret_cast<char const*>(preview->pointer()), static_cast<std::streamsize>(preview->byteSize()));
	}
	fs::path const outputDir = fs::path(TESSARON_BINARY_DIR) / "test-output";
	fs::create_directories(outputDir);
	fs::path const png = outputDir / "CT_small_preview.png";

	// The reference applies slope and intercept, windows over the minimum and maximum of the
	// result and scales to 0..255. The script also saves our preview as a greyscale PNG and prints
	// the mean and largest difference, then our lowest and highest grey.
	std::string const code = R"(
import sys, numpy as np, pydicom
from PIL import Image
ds = pydicom.dcmread(sys.argv[1])
values = ds.pixel_array.astype(float) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
lo, hi = values.min(), values.max()
reference = np.clip((values - lo) / (hi - lo), 0, 1) * 255
ours = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(values.shape).astype(float)
Image.fromarray(ours.astype(np.uint8), 'L').save(sys.argv[3])
diff = np.abs(ours - reference)
print('%.3f %.3f %d %d' % (diff.mean(), diff.max(), int(ours.min()), int(ours.max())))
)";
	ToolResult const result = runPython(code, {ct.string(), raw.string(), png.string()});
	ASSERT_EQ(result.exitCode, 0) << result.combined();
	double meanDiff = 0, maxDiff = 0;
	int low = 0, high = 0;
	// Reads the four numbers the script prints, in the order it prints them.
	std::istringstream(result.output) >> meanDiff >> maxDiff >> low >> high;
	// Our preview must be under one grey level from the reference on average, and at most two at
	// any pixel.
	EXPECT_LT(meanDiff, 1.0) << result.output;
	EXPECT_LE(maxDiff, 2.0) << result.output;
	EXPECT_EQ(low, 0) << "the min/max window spans the whole grey range";
	EXPECT_EQ(high, 255);
	EXPECT_TRUE(fs::exists(png));
}
