// The segmentation writer: label maps over a generated CT series become one "BINARY" Segmentation
// that our reader, dciodvfy and pydicom all read as written; the frame and bit layout; segment
// numbering across layers; names, algorithms and SNOMED CT codes; refused inputs.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomExportSegmentation.h>
#include <Dicom/DicomIOD_SegmentationStorage.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomSegIoAlgorithm.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureToLabelMap.h>

#include <Host/Core/Filesystem.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/SegmentationFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using TestSupport::RecordedErrors;
using TestSupport::SeriesSpec;
using Tessaron::TestSupport::text;

namespace
{
	using VoxelFunction = std::function<int(int x, int y, int z)>;

	/// An oblique CT series of 6 columns, 5 rows (30 pixels: frames do not start on byte
	/// boundaries) and 3 slices, loaded by our loader so that the label map carries its geometry
	/// and identity as a label map made in the host would.
	std::unique_ptr<SharedImageSet> sourceSeries()
	{
		// The ct arguments give the 6 x 5 x 3 grid described above. The spacings differ per axis
		// (0.7, 0.6, 2.5), so a swapped axis would show up in the spacing comparison after reading
		// back.
		SeriesSpec spec = SeriesSpec::ct(5, 6, 3);
		spec.pixelSpacing = {0.7, 0.6};
		spec.spacingBetweenSlices = 2.5;
		double const a = 0.3;
		// Row direction (cos a, sin a, 0) and column direction (-sin a, cos a, 0) are orthonormal
		// and rotated 0.3 rad about z. The round trip therefore checks a matrix with a real
		// rotation, not only the identity.
		spec.orientation = {std::cos(a), std::sin(a), 0.0, -std::sin(a), std::cos(a), 0.0};
		spec.seedUids(11);
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		// One dataset per slice k. The unique_ptr from makeSliceDataset is released into a
		// shared_ptr because the loader takes shared datasets.
		for (int k = 0; k < spec.numSlices(); ++k)
			datasets.push_back(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, k).release()));
		DicomLoader loader(datasets, nullptr, std::vector<std::string>{});
		auto sets = loader.loadImages();
		// Returns null unless the loader made exactly one set. Callers must check this, as the
		// round-trip test does with ASSERT_TRUE(input.source).
		return sets.size() == 1 ? std::move(sets.front()) : nullptr;
	}

	/// A label map of `descriptor`'s size (UByte, one channel) with the voxels of `voxels`.
	std::unique_ptr<SharedImageSet> labelMap(ImageDescriptor descriptor, VoxelFunction const& voxels,
	                                         Matrix4d const& matrix = Matrix4d::Identity())
	{
		// Whatever the source's pixel type and channel count, the map is forced to one UByte
		// channel. This lets the dynamic_cast to TypedImage<unsigned char> below, and in every
		// reader of these maps, succeed.
		descriptor.pixelType = ImageDescriptor::UByte;
		descriptor.channels = 1;
		auto image = std::make_unique<SharedImage>(descriptor);
		// The cast yields null if the descriptor did not produce an unsigned char image. The UByte
		// type set above is what keeps it from being null.
		auto* bytes = dynamic_cast<TypedImage<unsigned char>*>(image->mem());
		// Voxels are stored x fastest, then y, then z: index (z * height + y) * width + x. On a 4
		// x 3 grid, voxel (1, 2, 1) lands at (1 * 3 + 2) * 4 + 1 = 21. The cast to unsigned char
		// wraps values above 255.
		for (int z = 0; z < descriptor.slices; ++z)
			for (int y = 0; y < descriptor.height; ++y)
				for (int x = 0; x < descriptor.width; ++x)
					bytes->pointer()[(static_cast<std::size_t>(z) * descriptor.height + y) * descriptor.width + x] =
					    static_cast<unsigned char>(voxels(x, y, z));
		// Both the image and the set are marked LABEL.
		image->setMatrix(matrix);
		image->setModality(Data::LABEL);
		auto set = std::make_unique<SharedImageSet>(std::move(image));
		set->setModality(Data::LABEL);
		return set;
	}

	std::unique_ptr<SharedImageSet> labelMapOver(SharedImageSet const& source, VoxelFunction const& voxels)
	{
		// The source's descriptor and matrix are reused, so the label map lies on exactly the CT
		// grid. Only pixel type and channels change.
		auto set = labelMap(source.get(-1)->descriptor(), voxels, source.get(-1)->matrix());
		// The image information is copied when the source has any. The round-trip test expects the
		// written Series and Study Instance UIDs to equal the ones in this copied component.
		if (auto const* info = source.components().get<ImageInfoDataComponent>())
			set->components().add(std::make_unique<ImageInfoDataComponent>(*info));
		return set;
	}

	// Fills a LabelConfig. The four codes are, in order: category value, category meaning, type
	// value, type meaning. Left empty, all four stay empty strings.
	LabelConfig config(std::string name, Vector4d color, int algorithmType, std::string algorithmName = {},
	                   std::array<std::string, 4> codes = {})
	{
		LabelConfig c;
		c.name = std::move(name);
		c.color = color;
		c.segmentationAlgorithmType = algorithmType;
		c.segmentationAlgorithmName = std::move(algorithmName);
		c.categoryCodeValue = codes[0];
		c.categoryCodeMeaning = codes[1];
		c.typeCodeValue = codes[2];
		c.typeCodeMeaning = codes[3];
		return c;
	}

	/// Whether `value` has the shape of `pattern`: 'd' stands for a digit, any other character for itself.
	bool hasShape(std::string const& value, std::string const& pattern)
	{
		// A length mismatch fails at once. For example, "123456.000001" has the shape
		// "dddddd.dddddd": 13 characters, with the point matched literally.
		if (value.size() != pattern.size())
			return false;
		// Each char is cast to unsigned char before std::isdigit, because passing a negative char
		// value to isdigit is undefined.
		for (std::size_t i = 0; i < value.size(); ++i)
			if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(value[i])) : value[i] != pattern[i])
				return false;
		return true;
	}

	// Returns the index-th item of the sequence, or null when the sequence is absent or has fewer
	// items.
	DcmItem* item(DcmItem& parent, DcmTagKey const& sequence, int index = 0)
	{
		DcmItem* found = nullptr;
		return parent.findAndGetSequenceItem(sequence, found, index).good() ? found : nullptr;
	}

	/// The expected bit of pixel p in frame f, from the label maps (frames slice-major).
	struct ExpectedFrames
	{
		// One label map per layer. Layer indices in segments refer to positions in this vector.
		std::vector<SharedImageSet const*> maps;
		std::vector<std::pair<int, int>> segments;    ///< (layer, value) in segment order

		// Frame f belongs to slice f / n and to segment f % n, where n is the number of segments.
		// With the four segments of the pydicom test, frame 6 is slice 1 and segment (0, 7). Its
		// bit is set where slice 1 holds 7 at that pixel.
		bool bit(int frame, std::size_t pixel) const
		{
			int const n = static_cast<int>(segments.size());
			auto const [layer, value] = segments[static_cast<std::size_t>(frame % n)];
			auto const* bytes = dynamic_cast<TypedImage<unsigned char> const*>(maps[static_cast<std::size_t>(layer)]->mem(-1));
			std::size_t const frameSize = static_cast<std::size_t>(bytes->descriptor().width * bytes->descriptor().height);
			// The pixel index runs row by row within a frame. Adding slice * width * height
			// reaches the same voxel in the whole volume.
			return bytes->value(static_cast<std::size_t>(frame / n) * frameSize + pixel) == value;
		}
	};

	// Writes the single dataset to file with the given transfer syntax. The result must be exactly
	// one saved dataset, otherwise the recorded errors are printed. The path is returned so calls
	// can be chained.
	std::filesystem::path save(DcmDataset& dataset, std::filesystem::path const& file, Compression compression)
	{
		ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		std::vector<DcmDataset*> const list{&dataset};
		EXPECT_EQ(saveDatasets(list, Filesystem::Url::fromLocalFile(file.string()), recorder, compression, 90, ""), 1)
		    << errors.describe();
		return file;
	}

	/// Three labels over the source: 1 "Lung Left" (codes from the name table), 3 "Liver" with its
	/// own codes, 7 without a configuration.
	struct ThreeLabels
	{
		// Members are initialised in declaration order. source must therefore stay above map,
		// whose initialiser dereferences it.
		std::unique_ptr<SharedImageSet> source = sourceSeries();
		// Per slice of 6 x 5, value 1 covers the six pixels with x + y < 3.
		std::unique_ptr<SharedImageSet> map = labelMapOver(*source, [](int x, int y, int z) {
			if (x + y < 3)
				return 1;
			// Value 3 covers columns 4 and 5 on slices 1 and 2 only (10 pixels each). These cannot
			// meet value 1, since x + y >= 4 there.
			if (z > 0 && x >= 4)
				return 3;
			// A single pixel of value 7 at (2, 4). No configuration is given for it, so the writer
			// falls back to defaults and warns.
			return (x == 2 && y == 4) ? 7 : 0;
		});
		// Algorithm type 1 with the name "Thresholds". The round trip expects both back, and the
		// codes to be filled from the name table.
		LabelConfig lung = config("Lung Left", Vector4d(0.9, 0.2, 0.1, 1.0), 1, "Thresholds");
		LabelConfig liver = config("Liver", Vector4d(0.1, 0.6, 0.3, 1.0), 3, "Pen",
		                           {"123037004", "Anatomical Structure", "10200004", "Liver"});

		// Only values 1 and 3 receive a configuration. Value 7 is left out on purpose to trigger
		// the default-name path.
		ThreeLabels()
		{
			auto labels = std::make_unique<LabelDataComponent>();
			labels->setLabelConfig(1, lung);
			labels->setLabelConfig(3, liver);
			map->components().add(std::move(labels));
		}
	};
}

class SegmentationWriterRoundTrip : public testing::TestWithParam<Compression>
{
};

TEST_P(SegmentationWriterRoundTrip, ReaderGetsLabelsNamesColoursCodesAndGeometryBack)
{
	addSegmentPixelValueDictionaryEntry();
	ThreeLabels input;
	ASSERT_TRUE(input.source);
	ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	// The map is exported in memory first. A null result means refusal, and the recorded errors
	// then explain why.
	auto dataset = exportSegmentationsToDataset({input.map.get()}, recorder, false, nullptr);
	ASSERT_TRUE(dataset) << errors.describe();
	// The only message expected is the warning for value 7. Configured values 1 and 3 must produce
	// no message at all.
	EXPECT_EQ(errors.messages(),
	          std::vector<std::string>{"The label with pixel value 7 which is present in labelmap layer 0 is missing in the "
	                                   "LabelDataComponent. A default value will be used for the name and color."});

	TestSupport::TempFolder folder("tessaron-segw");
	// The dataset is written to disk under the parameterised transfer syntax and loaded again.
	// This means the file encoding is tested, not only the dataset built in memory.
	auto const file = save(*dataset, folder / "seg.dcm", GetParam());
	DcmFileFormat format;
	ASSERT_TRUE(format.loadFile(file.string().c_str()).good());
	DicomSegIoAlgorithm reader;
	ErrorRecorder readErrors;
	RecordedErrors readMessages(readErrors);
	auto back = reader.loadFromDataset(*format.getDataset(), nullptr, &readErrors);
	ASSERT_TRUE(back) << readMessages.describe();

	auto const* written = dynamic_cast<TypedImage<unsigned char> const*>(input.map->mem(-1));
	auto const* read = dynamic_cast<TypedImage<unsigned char> const*>(back->mem(-1));
	ASSERT_TRUE(read);
	// Dimensions must match before the voxel loop, which indexes both images with the written
	// image's value count.
	ASSERT_EQ(read->descriptor().dimensions(), written->descriptor().dimensions());
	for (std::size_t i = 0; i < written->descriptor().valueCount(); ++i)
		ASSERT_EQ(read->value(i), written->value(i)) << "voxel " << i;
	// Spacing and matrix are compared with a 1e-6 tolerance, so the oblique geometry from
	// sourceSeries must survive the file round trip.
	EXPECT_TRUE(read->descriptor().spacing().isApprox(written->descriptor().spacing(), 1e-6));
	EXPECT_TRUE(back->matrix().isApprox(input.map->matrix(), 1e-6)) << back->matrix() << "\n\n" << input.map->matrix();

	auto const* labels = back->components().get<LabelDataComponent>();
	ASSERT_TRUE(labels);
	// Value 0 is the background. 1, 3 and 7 are the three segments, kept at their original pixel
	// values.
	EXPECT_EQ(labels->labelValues(), (std::vector<int>{0, 1, 3, 7}));
	struct Expected
	{
		int value;
		std::string name;
		Vector4d color;
		int algorithmType;
		std::string algorithmName;
		std::array<std::string, 4> codes;
	};
	// "Lung Left" gets both codes from the name table, with the name as each meaning. "Liver"
	// keeps its own codes. Value 7 reads back as "Unnamed Label 2" (the third segment, counting
	// from 0) with type 2, the name "Unknown" and no codes.
	Expected const expected[] = {
	    {1, "Lung Left", input.lung.color, 1, "Thresholds", {"91723000", "Lung Left", "39607008", "Lung Left"}},
	    // A manual segment keeps no algorithm name.
	    {3, "Liver", input.liver.color, 3, "", {"123037004", "Anatomical Structure", "10200004", "Liver"}},
	    {7, "Unnamed Label 2", LabelDataComponent::defaultLabelConfig(7).color, 2, "Unknown", {"", "", "", ""}},
	};
	for (Expected const& e : expected)
	{
		SCOPED_TRACE(e.name);
		auto const c = labels->labelConfig(e.value);
		ASSERT_TRUE(c.has_value());
		EXPECT_EQ(c->name, e.name);
		// Only RGB is compared, and with 2e-3 tolerance, so small rounding on the way through the
		// file passes. Alpha is not checked.
		EXPECT_TRUE(c->color.head<3>().isApprox(e.color.head<3>(), 2e-3)) << c->color.transpose();
		EXPECT_EQ(c->segmentationAlgorithmType, e.algorithmType);
		EXPECT_EQ(c->segmentationAlgorithmName, e.algorithmName);
		// The four code strings are compared as one array, so a swap between value and meaning
		// also fails.
		EXPECT_EQ((std::array<std::string, 4>{c->categoryCodeValue, c->categoryCodeMeaning, c->typeCodeValue, c->typeCodeMeaning}),
		          e.codes);
	}

	// These checks run on the loaded file dataset, not on the in-memory one returned by the
	// export.
	DcmDataset& file_ = *format.getDataset();
	auto const* info = input.source->components().get<ImageInfoDataComponent>();
	ASSERT_TRUE(info);
	// The Segmentation carries the source's Series and Study Instance UIDs, taken from the copied
	// ImageInfoDataComponent.
	EXPECT_EQ(text(file_, DCM_SeriesInstanceUID), info->seriesInstanceUid);
	EXPECT_EQ(text(file_, DCM_StudyInstanceUID), info->studyInstanceUid);
	EXPECT_EQ(text(file_, DCM_Modality), "SEG");
	EXPECT_EQ(text(file_, DCM_SegmentationType), "BINARY");
	// New segments are tracked by their name and a UID of their own.
	std::set<std::string> trackingUids;
	// Each of the three segment items must have a Tracking ID equal to its label, and a Tracking
	// UID of at most 64 characters made only of UID characters.
	for (int s = 0; s < 3; ++s)
	{
		DcmItem& segment = *item(file_, DCM_SegmentSequence, s);
		EXPECT_EQ(text(segment, DCM_TrackingID), text(segment, DCM_SegmentLabel));
		std::string const uid = text(segment, DCM_TrackingUID);
		EXPECT_TRUE(uid.size() <= 64 && DefaultValidators::uidCharacters(uid)) << uid;
		trackingUids.insert(uid);
	}
	// Three distinct entries in the set prove that no two segments share a Tracking UID.
	EXPECT_EQ(trackingUids.size(), 3u);
	// Content Date must be eight digits, and Content Time six digits, a point and six more digits.
	EXPECT_TRUE(hasShape(text(file_, DCM_ContentDate), "dddddddd")) << text(file_, DCM_ContentDate);
	EXPECT_TRUE(hasShape(text(file_, DCM_ContentTime), "dddddd.dddddd")) << text(file_, DCM_ContentTime);
}

INSTANTIATE_TEST_SUITE_P(UncompressedSyntaxes, SegmentationWriterRoundTrip,
                         testing::Values(Compression::LittleEndianImplicit, Compression::LittleEndianExplicit,
                                         Compression::DeflatedLittleEndianExplicit),
                         [](testing::TestParamInfo<Compression> const& info) {
	                         // The instantiation lists only three syntaxes, so every value other
	                         // than the two little-endian ones is the deflated one.
	                         switch (info.param)
	                         {
	                         case Compression::LittleEndianImplicit:
		                         return std::string("Implicit");
	                         case Compression::LittleEndianExplicit:
		                         return std::string("Explicit");
	                         default:
		                         return std::string("Deflated");
	                         }
                         });

// The writing road (references, then a Frame of Reference when none came with them) gives files
// that dciodvfy accepts, also for long UIDs and for label maps that carry no image information.
TEST(SegmentationWriter, WrittenFilesPassDciodvfy)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	ScopedSettingsStore store;
	// As long as UIDs may be, as pydicom makes them.
	std::string const longSeriesUid = "1.2.826.0.1.3680043.8.498." + std::string(38, '7');
	ASSERT_EQ(longSeriesUid.size(), 64u);
	struct Case
	{
		char const* what;
		std::function<void(SharedImageSet&)> edit;
	};
	// Each case edits a fresh ThreeLabels. The third case dereferences the component pointer,
	// relying on labelMapOver having copied the image information.
	Case const cases[] = {
	    {"over a loaded series", [](SharedImageSet&) {}},
	    {"64-character Series Instance UID",
	     [&](SharedImageSet& map) { map.components().get<ImageInfoDataComponent>()->seriesInstanceUid = longSeriesUid; }},
	    {"without image information", [](SharedImageSet& map) { map.components().remove(map.components().get<ImageInfoDataComponent>()); }},
	};
	TestSupport::TempFolder folder("tessaron-segw");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		ThreeLabels input;
		// The edit runs before the writer is built, so the writer sees the changed or removed
		// image information.
		c.edit(*input.map);
		// Unlike exportSegmentationsToDataset, this goes through the full write path: construction
		// with Write mode, setLocation, then compute.
		DicomIoAlgorithm writer(DataList{input.map.get()}, {}, IoAlgorithm::Write, false, nullptr);
		// The file name is the case index taken from the pointer difference, giving 0.dcm, 1.dcm
		// and 2.dcm in one folder.
		auto const file = folder / (std::to_string(&c - cases) + ".dcm");
		writer.setLocation(file.string());
		writer.compute();
		// Status 0 is success. Otherwise there is no file to give to dciodvfy.
		ASSERT_EQ(writer.status(), 0);
		EXPECT_EQ(TestSupport::dciodvfyErrors(file), std::vector<std::string>());

		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(file.string().c_str()).good());
		// Even in the case without image information, the file must hold a non-empty Frame of
		// Reference UID.
		EXPECT_FALSE(text(*format.getDataset(), DCM_FrameOfReferenceUID).empty());
		// With the 64-character Series UID, each segment's Tracking UID must still fit in 64
		// characters.
		for (int s = 0; s < 3; ++s)
			EXPECT_LE(text(*item(*format.getDataset(), DCM_SegmentSequence, s), DCM_TrackingUID).size(), 64u);
	}
}

TEST(SegmentationWriter, PydicomDecodesTheSameFrameBits)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_PYTHON_MODULE("numpy");
	ThreeLabels input;
	// The second layer sets value 1 where x equals z: column 0 on slice 0, column 1 on slice 1,
	// column 2 on slice 2.
	auto second = labelMapOver(*input.source, [](int x, int, int z) { return x == z ? 1 : 0; });
	ErrorRecorder recorder;
	// Two layers give four segments: layer 0's values 1, 3 and 7, then layer 1's value 1.
	auto dataset = exportSegmentationsToDataset({input.map.get(), second.get()}, recorder, false, nullptr);
	ASSERT_TRUE(dataset);
	TestSupport::TempFolder folder("tessaron-segw");
	auto const file = save(*dataset, folder / "seg.dcm", Compression::LittleEndianExplicit);

	// The script prints one line per frame: the referenced segment number, then the frame's 30
	// bits as 0 and 1 in pixel order. pydicom's own unpacking is thus compared with our
	// expectation.
	auto const result = TestSupport::runPython(R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
frames = ds.pixel_array.reshape(int(ds.NumberOfFrames), -1)
for item, frame in zip(ds.PerFrameFunctionalGroupsSequence, frames):
    print(item.SegmentIdentificationSequence[0].ReferencedSegmentNumber, ''.join(str(int(v)) for v in frame))
)",
	                                           {file.string()});
	ASSERT_EQ(result.exitCode, 0) << result.combined();

	// The (layer, value) pairs are listed in the order the writer numbers segments: layer 0's
	// values ascending, then layer 1.
	ExpectedFrames const expected{{input.map.get(), second.get()}, {{0, 1}, {0, 3}, {0, 7}, {1, 1}}};
	std::ostringstream want;
	// 3 slices times 4 segments. Frames cycle through segments 1 to 4 within each slice, so f % 4
	// + 1 is the referenced segment number.
	int const frames = 3 * 4;
	for (int f = 0; f < frames; ++f)
	{
		want << (f % 4 + 1) << ' ';
		// 30 is the 6 x 5 pixel count of one frame.
		for (std::size_t p = 0; p < 30; ++p)
			want << (expected.bit(f, p) ? '1' : '0');
		want << '\n';
	}
	EXPECT_EQ(result.output, want.str());
}

namespace
{
	struct LayoutCase
	{
		std::string name;
		int columns, rows, slices;
		std::vector<int> voxels;                 ///< slice by slice, row by row
		std::vector<std::uint8_t> pixelData;     ///< expected bytes
		std::vector<int> referencedSegments;     ///< per frame
		std::vector<int> pixelValues;            ///< "SegmentPixelValue" per segment
	};
}

TEST(SegmentationWriter, FramesAreSliceMajorAndPackedWithoutPadding)
{
	// First case, bit by bit, with frame k starting at bit 12k. Pixels 0 and 11 of frame 0 give
	// bits 0 and 11. Pixel 5 of frame 1 gives bit 17, pixel 8 of frame 2 gives bit 32, and pixels
	// 4 and 5 of frame 3 give bits 40 and 41. Packed least significant bit first, this is 01 08 02
	// 00 01 03.
	LayoutCase const cases[] = {
	    // 4 x 3, 2 slices, values 2 and 5: frames (z0 s2), (z0 s5), (z1 s2), (z1 s5) of 12 bits each.
	    {"TwoSlicesTwoValues", 4, 3, 2,
	     {2, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 2,
	      0, 0, 0, 0, 5, 5, 0, 0, 2, 0, 0, 0},
	     {0x01, 0x08, 0x02, 0x00, 0x01, 0x03},
	     {1, 2, 1, 2},
	     {2, 5}},
	    // 3 x 3, one slice: 18 bits in 3 bytes, the second frame starting at bit 1 of byte 1.
	    {"FrameStartsInsideAByte", 3, 3, 1, {9, 0, 0, 0, 0, 0, 0, 0, 1}, {0x00, 0x03, 0x00}, {1, 2}, {1, 9}},
	};
	for (LayoutCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Second case: value 9 appears first in the voxels, yet segment 1 is value 1. Segments
		// follow ascending pixel value, not first appearance. Bit 8 (frame 1, pixel 8) and bit 9
		// (frame 2, pixel 0) together give byte 1 = 0x03.
		ImageDescriptor descriptor(ImageDescriptor::UByte, c.columns, c.rows, c.slices);
		descriptor.setSpacing(Vector3d(1.0, 1.0, 2.0), true);
		// The lambda reads the case's flat voxel list with the same x-fastest index that labelMap
		// uses to fill its buffer.
		auto map = labelMap(descriptor, [&](int x, int y, int z) {
			return c.voxels[static_cast<std::size_t>((z * c.rows + y) * c.columns + x)];
		});
		ErrorRecorder recorder;
		auto dataset = exportSegmentationsToDataset({map.get()}, recorder, false, nullptr);
		ASSERT_TRUE(dataset);

		Uint8 const* bytes = nullptr;
		unsigned long length = 0;
		// Passing length gives the byte count as stored, which may include the padding byte.
		ASSERT_TRUE(dataset->findAndGetUint8Array(DCM_PixelData, bytes, &length).good());
		// DCMTK pads an odd length with one zero byte.
		std::vector<std::uint8_t> padded = c.pixelData;
		// An odd expected length, such as the 3 bytes of the second case, is compared as 4.
		if (padded.size() % 2 == 1)
			padded.push_back(0);
		EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + length), padded);
		// One frame per segment per slice: 4 frames in the first case, 2 in the second.
		EXPECT_EQ(text(*dataset, DCM_NumberOfFrames), std::to_string(c.referencedSegments.size()));
		for (std::size_t f = 0; f < c.referencedSegments.size(); ++f)
		{
			DcmItem* frame = item(*dataset, DCM_PerFrameFunctionalGroupsSequence, static_cast<int>(f));
			ASSERT_TRUE(frame);
			// Both the segment identification and the dimension index value of each frame hold its
			// segment number.
			EXPECT_EQ(text(*item(*frame, DCM_SegmentIdentificationSequence), DCM_ReferencedSegmentNumber),
			          std::to_string(c.referencedSegments[f]));
			EXPECT_EQ(text(*item(*frame, DCM_FrameContentSequence), DCM_DimensionIndexValues),
			          std::to_string(c.referencedSegments[f]));
			std::string const slicePosition =
			    text(*item(*frame, DCM_PlanePositionSequence), DCM_ImagePositionPatient);
			// f - f % n is the first frame of f's slice. For example, frame 3 with two segments
			// maps to frame 2. All frames of one slice must share its Image Position.
			std::string const firstOfSlice = text(
			    *item(*item(*dataset, DCM_PerFrameFunctionalGroupsSequence,
			                static_cast<int>(f - f % c.pixelValues.size())),
			          DCM_PlanePositionSequence),
			    DCM_ImagePositionPatient);
			EXPECT_EQ(slicePosition, firstOfSlice) << "frame " << f;
		}
		for (std::size_t s = 0; s < c.pixelValues.size(); ++s)
		{
			// Segments are numbered from 1 in item order, each with its pixel value from the label
			// map.
			SegmentItem segment(*item(*dataset, DCM_SegmentSequence, static_cast<int>(s)));
			EXPECT_EQ(segment.SegmentNumber.value(), static_cast<int>(s) + 1);
			EXPECT_EQ(segment.SegmentPixelValue.value(), c.pixelValues[s]);
		}
	}
}

TEST(SegmentationWriter, SameValueInTwoLayersGivesTwoSegments)
{
	// Two layers of 4 x 4 x 2 that both use value 1: the left half (x < 2) and the top half (y <
	// 2).
	ImageDescriptor descriptor(ImageDescriptor::UByte, 4, 4, 2);
	auto a = labelMap(descriptor, [](int x, int, int) { return x < 2 ? 1 : 0; });
	auto b = labelMap(descriptor, [](int, int y, int) { return y < 2 ? 1 : 0; });
	ErrorRecorder recorder;
	auto dataset = exportSegmentationsToDataset({a.get(), b.get()}, recorder, false, nullptr);
	ASSERT_TRUE(dataset);
	for (int s = 0; s < 2; ++s)
	{
		SegmentItem segment(*item(*dataset, DCM_SegmentSequence, s));
		EXPECT_EQ(segment.SegmentNumber.value(), s + 1);
		EXPECT_EQ(segment.SegmentPixelValue.value(), 1);
		// Neither layer has a configuration, so the default names count segments from 0 in writing
		// order.
		EXPECT_EQ(segment.SegmentLabel.value(), "Unnamed Label " + std::to_string(s));
	}
	// Two slices times two segments.
	EXPECT_EQ(text(*dataset, DCM_NumberOfFrames), "4");
}

TEST(SegmentationWriter, WithoutImageInformationTheIdentityAndDimensionsAreMadeUp)
{
	// Values 0, 1 and 2 across the three columns. 0 is background, so there are two segments on a
	// 3 x 2 single-slice map without any image information.
	auto map = labelMap(ImageDescriptor(ImageDescriptor::UByte, 3, 2, 1), [](int x, int, int) { return x; });
	ErrorRecorder recorder;
	auto dataset = exportSegmentationsToDataset({map.get()}, recorder, false, nullptr);
	ASSERT_TRUE(dataset);
	// With no source identity, the Series and Study UIDs are generated. Each starts with its own
	// fixed root, different for series and study.
	EXPECT_EQ(text(*dataset, DCM_SeriesInstanceUID).rfind("1.2.276.0.7230010.3.1.3.", 0), 0u);
	EXPECT_EQ(text(*dataset, DCM_StudyInstanceUID).rfind("1.2.276.0.7230010.3.1.2.", 0), 0u);
	EXPECT_EQ(text(*dataset, DCM_SeriesNumber), "1");
	// Without image information there is nothing to take Laterality from, so the element is absent
	// rather than empty.
	EXPECT_FALSE(dataset->tagExists(DCM_Laterality));
	EXPECT_EQ(text(*dataset, DCM_Modality), "SEG");
	EXPECT_EQ(text(*dataset, DCM_ImageType), "DERIVED\\PRIMARY");
	// One bit per pixel, as the packing tests above expect for the binary type.
	EXPECT_EQ(text(*dataset, DCM_BitsAllocated), "1");

	// The single dimension index item points at the segment number within the segment
	// identification group. It must name the same organization UID that is declared in the
	// organization sequence.
	DcmItem& dimension = *item(*dataset, DCM_DimensionIndexSequence);
	EXPECT_EQ(text(dimension, DCM_DimensionIndexPointer), "(0062,0004)");
	EXPECT_EQ(text(dimension, DCM_FunctionalGroupPointer), "(0062,0002)");
	EXPECT_EQ(text(dimension, DCM_DimensionOrganizationUID),
	          text(*item(*dataset, DCM_DimensionOrganizationSequence), DCM_DimensionOrganizationUID));
}

namespace
{
	struct SegmentTextCase
	{
		std::string name;
		LabelConfig config;
		std::array<std::string, 4> codes;    ///< category value, meaning, type value, meaning
		std::string algorithmType;
		std::string algorithmName;
	};
}

TEST(SegmentationWriter, CodesAndAlgorithmComeFromTheConfigurationOrTheNameTable)
{
	Vector4d const red(1, 0, 0, 1);
	// The fallback pair: this code value with the meaning "Unknown", used for whichever of
	// category or type is missing.
	std::array<std::string, 4> const unknown{"261665006", "Unknown", "261665006", "Unknown"};
	std::array<std::string, 4> const lungUll{"91723000", "Lung ULL", "31094006", "Lung ULL"};
	// The name table lookup ignores case and blank characters, including tabs, but a name with
	// points finds nothing. Type 1 writes AUTOMATIC, 0 and 2 write SEMIAUTOMATIC, 3 writes MANUAL,
	// and 7 writes an empty type. Non-manual segments with no name get "Unknown", while manual
	// segments get no algorithm name at all.
	SegmentTextCase const cases[] = {
	    {"LowerCase", config("lung ull", red, 1), lungUll, "AUTOMATIC", "Unknown"},
	    {"UpperCaseNoBlank", config("LUNGULL", red, 2, "Net"), lungUll, "SEMIAUTOMATIC", "Net"},
	    {"TabForBlank", config("Lung\tULL", red, 0), lungUll, "SEMIAUTOMATIC", "Unknown"},
	    {"PointsMatchNothing", config("L.U.L.L", red, 3), unknown, "MANUAL", ""},
	    {"CategoryOnlyIsNotLookedUp", config("Lung ULL", red, 3, "Pen", {"91723000", "", "", ""}),
	     {"91723000", "Unknown", "261665006", "Unknown"}, "MANUAL", ""},
	    {"TypeMeaningKept", config("GGO", red, 7, "", {"49755003", "Finding", "", "Opacity"}),
	     {"49755003", "Finding", "261665006", "Opacity"}, "", "Unknown"},
	};
	for (SegmentTextCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A 2 x 2 single slice with value 4 in column 0, the value each case's configuration is
		// set for.
		auto map = labelMap(ImageDescriptor(ImageDescriptor::UByte, 2, 2, 1), [](int x, int, int) { return x == 0 ? 4 : 0; });
		auto labels = std::make_unique<LabelDataComponent>();
		labels->setLabelConfig(4, c.config);
		map->components().add(std::move(labels));
		ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		CapturingLogSink log;
		// The log sink must be in place before the export so the debug line for the name table hit
		// is captured.
		auto dataset = exportSegmentationsToDataset({map.get()}, recorder, false, nullptr);
		ASSERT_TRUE(dataset);
		EXPECT_TRUE(errors.errors.empty()) << errors.describe();
		// The debug line is logged exactly once when the table supplied the codes, and never
		// otherwise.
		EXPECT_EQ(log.count(Log::Debug, "DICOM", "Using hardcoded SCT code value for label '" + c.config.name + "'"),
		          c.codes == lungUll ? 1 : 0);

		DcmItem& segment = *item(*dataset, DCM_SegmentSequence);
		DcmItem& category = *item(segment, DCM_SegmentedPropertyCategoryCodeSequence);
		DcmItem& type = *item(segment, DCM_SegmentedPropertyTypeCodeSequence);
		// Category and type are read from their own sequences and compared as one array, in the
		// order of the cases' codes field.
		EXPECT_EQ((std::array<std::string, 4>{text(category, DCM_CodeValue), text(category, DCM_CodeMeaning),
		                                      text(type, DCM_CodeValue), text(type, DCM_CodeMeaning)}),
		          c.codes);
		EXPECT_EQ(text(category, DCM_CodingSchemeDesignator), "SCT");
		EXPECT_EQ(text(type, DCM_CodingSchemeDesignator), "SCT");
		EXPECT_EQ(text(segment, DCM_SegmentAlgorithmType), c.algorithmType);
		EXPECT_EQ(text(segment, DCM_SegmentAlgorithmName), c.algorithmName);
		// The algorithm name element is present only when a name is expected, never as an empty
		// element.
		EXPECT_EQ(segment.tagExists(DCM_SegmentAlgorithmName), !c.algorithmName.empty());
		EXPECT_EQ(text(segment, DCM_SegmentLabel), c.config.name);
		EXPECT_EQ(text(segment, DCM_TrackingID), c.config.name);
	}
}

namespace
{
	struct RefusalCase
	{
		std::string name;
		std::function<std::vector<std::unique_ptr<SharedImageSet>>()> maps;
		std::string message;    ///< empty: refused without a message
	};

	// Width by 3 by 2 with the given pixel type and channels, and every value set to 1, so each
	// map has a segment. Only the property under test can cause the refusal.
	std::unique_ptr<SharedImageSet> oneOf(int pixelType, int channels, int width = 3)
	{
		ImageDescriptor descriptor(pixelType, width, 3, 2, channels);
		descriptor.setSpacing(Vector3d(1.0, 1.0, 1.0), true);
		auto set = std::make_unique<SharedImageSet>(std::make_unique<SharedImage>(descriptor));
		for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
			set->mem(-1)->setValueDouble(i, 1.0);
		return set;
	}

	template <class... Maps>
	std::vector<std::unique_ptr<SharedImageSet>> listOf(Maps... maps)
	{
		// The fold expression moves each argument in order, so the vector lists the maps as
		// written. An empty call gives an empty list.
		std::vector<std::unique_ptr<SharedImageSet>> list;
		(list.push_back(std::move(maps)), ...);
		return list;
	}
}

TEST(SegmentationWriter, UnsuitableLabelMapsAreRefusedWithTheirReason)
{
	constexpr int byte = ImageDescriptor::UByte;
	// Every case except the last must be refused with exactly one message. Note that a Short
	// second layer fails the 8-bit check even when the first layer passes it.
	RefusalCase const cases[] = {
	    {"SixteenBit", [] { return listOf(oneOf(ImageDescriptor::UShort, 1)); }, "Can only export 8bit labelmaps at the moment"},
	    {"ThreeChannels", [] { return listOf(oneOf(byte, 3)); }, "Can only export 8bit labelmaps at the moment"},
	    {"SecondNotEightBit", [] { return listOf(oneOf(byte, 1), oneOf(ImageDescriptor::Short, 1)); },
	     "Can only export 8bit labelmaps at the moment"},
	    {"TwoImages",
	     [] {
		     auto set = oneOf(byte, 1);
		     set->add(std::make_unique<SharedImage>(set->get(0)->descriptor()));
		     return listOf(std::move(set));
	     },
	     "Exporting labelmaps with multiple images is currently not supported"},
	    {"NoImage", [] { return listOf(std::make_unique<SharedImageSet>()); },
	     "Exporting labelmaps with multiple images is currently not supported"},
	    {"OtherSize", [] { return listOf(oneOf(byte, 1), oneOf(byte, 1, 4)); },
	     "Exporting multiple labelmaps with different image descriptors is not supported."},
	    {"OtherMatrix",
	     [] {
		     // The second map differs from the first only by a 1e-9 shift along z. Even that is
		     // refused as a different matrix.
		     auto moved = oneOf(byte, 1);
		     Matrix4d matrix = Matrix4d::Identity();
		     // Element (2, 3) is the z translation.
		     matrix(2, 3) = 1e-9;
		     moved->setMatrix(matrix);
		     return listOf(oneOf(byte, 1), std::move(moved));
	     },
	     "Exporting multiple labelmaps with different matrices is not supported."},
	    {"OnlyBackground", [] { return listOf(labelMap(ImageDescriptor(byte, 3, 3, 2), [](int, int, int) { return 0; })); },
	     "The label map has no segment: every voxel is background (0)"},
	    {"NoLabelMap", [] { return listOf(); }, ""},
	};
	// The case lambdas build the maps freshly each time, so each case owns its own maps.
	for (RefusalCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto maps = c.maps();
		// The export takes raw pointers. The owning vector maps keeps them alive until the end of
		// the iteration.
		std::vector<SharedImageSet*> raw;
		for (auto const& map : maps)
			raw.push_back(map.get());
		ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		// Each case must give a null dataset, that is, a refused export.
		EXPECT_FALSE(exportSegmentationsToDataset(raw, recorder, false, nullptr));
		// An empty input list is refused silently: no error may be recorded.
		if (c.message.empty())
			EXPECT_TRUE(errors.errors.empty()) << errors.describe();
		else
		{
			// The refusal must be exactly one error, with code UnsupportedExport and type Failure.
			ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
			EXPECT_EQ(errors.errors[0].message, c.message);
			EXPECT_EQ(errors.errors[0].code, Error::UnsupportedExport);
			EXPECT_EQ(errors.errors[0].type, Error::Failure);
		}
	}
}

// A label map with an overlap encoder, here the combined map of two overlapping RT structures
// whose codes are ranked by frequency, gives one segment per label, set wherever the voxel's code
// contains it; the codes themselves are no segments.
TEST(SegmentationWriter, OverlapCodesBecomeOneSegmentPerLabel)
{
	// Pixel coordinates are world coordinates on the 6 x 4 reference.
	ImageDescriptor descriptor(ImageDescriptor::Short, 6, 4, 1);
	// The translation below is (6 - 1) / 2 and (4 - 1) / 2 on the unit-spaced 6 x 4 grid.
	descriptor.setSpacing(Vector3d(1, 1, 1), true);
	Matrix4d matrix = Matrix4d::Identity();
	// Only the translation column is set, leaving rotation and scale at identity.
	matrix.block<3, 1>(0, 3) = Vector3d(2.5, 1.5, 0.0);
	SharedImageSet reference(std::make_unique<SharedImage>(descriptor));
	reference.setMatrix(matrix);
	// Builds a closed planar contour from all the given points under the given name, the form the
	// RT structure converter takes as input.
	auto structure = [](std::vector<Vector3d> const& points, std::string const& name) {
		auto cloud = std::make_unique<PointCloud>(0, 0, name);
		cloud->setPoints(points);
		cloud->components().getOrCreate<RTStructureDataComponent>()->contours = {
		    {0, points.size(), RTStructureDataComponent::Contour::CLOSED_PLANAR}};
		return cloud;
	};
	// a covers x 0..3 and y 0..2. b covers x 3..5 at y 1 only, so they share pixel (3, 1).
	auto const a = structure({{0, 0, 0}, {4, 0, 0}, {4, 3, 0}, {0, 3, 0}}, "a");    // 12 pixels
	auto const b = structure({{3, 1, 0}, {6, 1, 0}, {6, 2, 0}, {3, 2, 0}}, "b");    // 3 pixels, 1 shared
	// Both structures go into one combined label map over the reference grid. Because they
	// overlap, the map's labels carry an overlap encoder.
	RTStructureToLabelMap combine({a.get(), b.get()}, &reference);
	combine.compute();
	OwningDataList output = combine.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto* combined = dynamic_cast<SharedImageSet*>(output[0]);
	// The test below assumes codes, not plain labels, so the encoder must be present.
	ASSERT_TRUE(combined && combined->components().get<LabelDataComponent>()->overlapEncoder());

	ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto dataset = exportSegmentationsToDataset({combined}, recorder, false, nullptr);
	ASSERT_TRUE(dataset);
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
	// Two labels give two frames on one slice. The overlap codes, including the code of the shared
	// pixel, add no frames.
	EXPECT_EQ(text(*dataset, DCM_NumberOfFrames), "2");
	Uint8 const* bytes = nullptr;
	ASSERT_TRUE(dataset->findAndGetUint8Array(DCM_PixelData, bytes).good());
	// The masks are written as row-major strings of 6 per row. The shared pixel (3, 1) is set in
	// both.
	std::string const masks[] = {"111100111100111100000000", "000000000111000000000000"};
	for (int s = 0; s < 2; ++s)
	{
		SegmentItem segment(*item(*dataset, DCM_SegmentSequence, s));
		EXPECT_EQ(segment.SegmentLabel.value(), s == 0 ? "a" : "b");
		EXPECT_EQ(segment.SegmentPixelValue.value(), s + 1);
		std::string bits;
		// Bit s * 24 + p, taken least significant bit first within its byte, is pixel p of frame
		// s. Frames follow one another without padding.
		for (int p = 0; p < 24; ++p)
			bits += ((bytes[(s * 24 + p) / 8] >> ((s * 24 + p) % 8)) & 1) ? '1' : '0';
		EXPECT_EQ(bits, masks[s]) << "segment " << s + 1;
	}
}

namespace
{
	/// A voxel of `labelMap` holds the segment read with DICOM number `number`: its label value,
	/// or with an overlap encoder a code containing it.
	std::vector<bool> segmentMask(SharedImageSet const& labelMap, int number)
	{
		// An empty mask means no labels, a map that is not unsigned char, or no label with that
		// segment number. Callers treat an empty mask as a failure.
		auto const* labels = labelMap.components().get<LabelDataComponent>();
		auto const* voxels = dynamic_cast<TypedImage<unsigned char> const*>(labelMap.mem(-1));
		std::vector<bool> mask;
		if (!labels || !voxels)
			return mask;
		// If several label values carry the same segment number, the last one in labelValues order
		// wins.
		int value = 0;
		for (int v : labels->labelValues())
			if (v != 0 && labels->labelConfig(v)->segmentNumber == number)
				value = v;
		if (value == 0)
			return mask;
		// Without an encoder, each voxel holds a single label value. With one, the voxel's code is
		// decoded into all the labels it contains.
		for (std::size_t i = 0; i < voxels->descriptor().valueCount(); ++i)
		{
			int const code = voxels->value(i);
			std::vector<int> const held = labels->overlapEncoder() ? labels->overlapEncoder()->labels(code) : std::vector<int>{code};
			mask.push_back(std::find(held.begin(), held.end(), value) != held.end());
		}
		return mask;
	}

	// A failed read is only an EXPECT here, so callers still check the returned pointer before
	// use.
	std::unique_ptr<SharedImageSet> readSegmentation(DcmDataset& dataset)
	{
		ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		DicomSegIoAlgorithm reader;
		auto labelMap = reader.loadFromDataset(dataset, nullptr, &recorder);
		EXPECT_TRUE(labelMap) << errors.describe();
		return labelMap;
	}
}

// A Segmentation read and written again has the segments it was read with: the same names and
// voxels, numbered 1..N in their order (segment 257 after segment 1 becomes 2), on the same grid; pydicom sees every frame of the fixture with its bits.
TEST(SegmentationWriter, ReadSegmentationsAreWrittenBackAsTheyWere)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	using TestSupport::SegmentationSpec;
	// Frame predicates take (x, y) in the source's columns and rows. They are reused across
	// several cases.
	auto diagonal = [](int x, int y) { return (x + y) % 3 != 0; };
	auto column = [](int x, int y) { return x == 1 || y == 7; };
	struct Case
	{
		char const* what;
		std::function<void(SegmentationSpec&)> make;
	};
	// Each case sets segments as (number, label) pairs and frames as (segment, source slice,
	// predicate). Slices without a frame for a segment are left out of the fixture.
	Case const cases[] = {
	    {"overlapping segments",
	     [](SegmentationSpec& s) {
		     s.segments = {{1, "Liver"}, {2, "Mass"}};
		     // Liver covers slices 0 and 1, and Mass covers slices 1 and 2. On slice 1 they
		     // overlap where x is 2 or 3 and y > 1.
		     s.frames = {{1, 0, [](int x, int) { return x < 4; }}, {1, 1, [](int x, int) { return x < 4; }},
		                 {2, 1, [](int x, int y) { return x >= 2 && y > 1; }}, {2, 2, [](int x, int) { return x >= 2; }}};
	     }},
	    {"sparse, one slice left out",
	     [&](SegmentationSpec& s) {
		     // There are four slices 2.5 apart, but the lesion has no frame on slice 1. The
		     // written file must keep the full grid, with an empty frame for slice 1.
		     s.source.sliceOffsets = {0, 2.5, 5.0, 7.5};
		     s.source.spacingBetweenSlices = 2.5;
		     s.segments = {{1, "Lesion"}};
		     s.frames = {{1, 0, diagonal}, {1, 2, column}, {1, 3, diagonal}};
	     }},
	    {"two single-frame segments 2.5 mm apart",
	     [&](SegmentationSpec& s) {
		     s.source.sliceOffsets = {0, 2.5};
		     // Without Spacing Between Slices in the fixture, the reader must take the 2.5 gap
		     // from the two frame positions.
		     s.writeSpacingBetweenSlices = false;
		     s.segments = {{1, "Upper"}, {2, "Lower"}};
		     s.frames = {{1, 0, diagonal}, {2, 1, column}};
	     }},
	    {"segments 1 and 257",
	     [&](SegmentationSpec& s) {
		     // 257 is beyond what one byte holds. Written again, the segment is numbered 2, its
		     // place in the list.
		     s.segments = {{1, "First"}, {257, "Far"}};
		     s.frames = {{1, 0, diagonal}, {257, 1, column}, {257, 2, diagonal}};
	     }},
	};
	TestSupport::TempFolder folder("tessaron-segrt");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		SegmentationSpec spec;
		c.make(spec);
		auto source = TestSupport::makeSegmentationDataset(spec);
		auto read = readSegmentation(*source);
		ASSERT_TRUE(read);

		ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		// The read map is exported as is, with no configuration edits. This must succeed with no
		// error.
		auto written = exportSegmentationsToDataset({read.get()}, recorder, false, nullptr);
		ASSERT_TRUE(written) << errors.describe();
		EXPECT_TRUE(errors.errors.empty()) << errors.describe();
		auto const file = save(*written, folder / (std::to_string(&c - cases) + ".dcm"), Compression::LittleEndianExplicit);

		// Our reader: the same grid and, segment by segment, the same voxels.
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(file.string().c_str()).good());
		auto back = readSegmentation(*format.getDataset());
		ASSERT_TRUE(back);
		// Dimensions, spacing and matrix must survive the second write unchanged, to within 1e-9.
		EXPECT_EQ(back->get(-1)->descriptor().dimensions(), read->get(-1)->descriptor().dimensions());
		EXPECT_TRUE(back->get(-1)->descriptor().spacing().isApprox(read->get(-1)->descriptor().spacing(), 1e-9));
		EXPECT_TRUE(back->matrix().isApprox(read->matrix(), 1e-9)) << back->matrix() << "\n\n" << read->matrix();
		// Written, the segments are numbered 1..N in their order.
		auto writtenNumber = [&](int number) {
			for (std::size_t s = 0; s < spec.segments.size(); ++s)
				if (spec.segments[s].number == number)
					return static_cast<int>(s) + 1;
			return 0;
		};
		for (auto const& segment : spec.segments)
		{
			// The read map is looked up by the fixture's own numbers, and the written one by their
			// new numbers. Each segment must be non-empty and carry the same voxels.
			std::vector<bool> const mask = segmentMask(*read, segment.number);
			EXPECT_FALSE(mask.empty()) << segment.number;
			EXPECT_EQ(segmentMask(*back, writtenNumber(segment.number)), mask) << segment.number;
		}

		// pydicom: the segments by number and name, and per frame its segment, position and bits;
		// frames the writer adds for slices a segment does not touch are empty.
		auto const py = TestSupport::runPython(R"(
import sys, pydicom
d = pydicom.dcmread(sys.argv[1])
for s in d.SegmentSequence:
    print('segment', s.SegmentNumber, s.SegmentLabel)
frames = d.pixel_array.reshape(int(d.NumberOfFrames), -1)
for item, frame in zip(d.PerFrameFunctionalGroupsSequence, frames):
    if frame.any():
        z = float(item.PlanePositionSequence[0].ImagePositionPatient[2])
        print('frame', item.SegmentIdentificationSequence[0].ReferencedSegmentNumber, '%g' % round(z, 3), int(frame.sum()))
)",
		                                       {file.string()});
		ASSERT_EQ(py.exitCode, 0) << py.combined();
		// Segment lines are expected in fixture order with renumbered numbers. Their order is
		// compared as it is.
		std::vector<std::string> expected;
		for (auto const& segment : spec.segments)
			expected.push_back("segment " + std::to_string(writtenNumber(segment.number)) + " " + segment.label);
		// Only frames given in the fixture are expected. The script prints only frames with a set
		// bit, so the writer's added empty frames are skipped on both sides.
		std::vector<std::string> frames;
		for (auto const& frame : spec.frames)
		{
			int bits = 0;
			// Counts the set bits of one fixture frame over the whole source slice.
			for (int y = 0; y < spec.source.rows; ++y)
				for (int x = 0; x < spec.source.columns; ++x)
					bits += frame.isSet(x, y) ? 1 : 0;
			std::ostringstream line;
			// z is rounded to 3 decimals, as the script does. Default stream output, like Python's
			// '%g', drops trailing zeros, so 2.5 prints as 2.5 on both sides.
			line << "frame " << writtenNumber(frame.segment) << ' ' << std::round(spec.source.imagePosition(frame.sourceSlice).z() * 1000) / 1000
			     << ' ' << bits;
			frames.push_back(line.str());
		}
		// Frame lines from both sides are sorted, so the order in which the writer emits frames
		// does not matter.
		std::sort(frames.begin(), frames.end());
		std::vector<std::string> got;
		std::vector<std::string> gotFrames;
		std::istringstream lines(py.output);
		// Lines starting with "frame" go to gotFrames. All others are the segment lines.
		for (std::string line; std::getline(lines, line);)
			(line.rfind("frame", 0) == 0 ? gotFrames : got).push_back(line);
		std::sort(gotFrames.begin(), gotFrames.end());
		EXPECT_EQ(got, expected);
		EXPECT_EQ(gotFrames, frames);
	}
}

// Two Segmentations drawn on one CT, read and saved together: their segments are numbered 1..N in
// writing order, whatever numbers they were read with (1 and 3, then 1), which dciodvfy requires;
// the two segments that keep pixel value 1 read back as two labels with their own names and voxels.
TEST(SegmentationWriter, TwoReadSegmentationsSavedTogetherAreNumberedInOrderAndStayDistinct)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	using TestSupport::SegmentationSpec;
	ScopedSettingsStore store;
	SegmentationSpec first;
	// The first Segmentation uses numbers 1 and 3, with Liver on slice 0 and Cyst on slice 3.
	first.segments = {{1, "Liver"}, {3, "Cyst"}};
	first.frames = {{1, 0, [](int x, int) { return x < 3; }}, {3, 3, [](int, int y) { return y < 4; }}};
	SegmentationSpec second;
	// The shared source gives both Segmentations the same grid and matrix. Exporting them together
	// would be refused otherwise.
	second.source = first.source;
	second.segments = {{1, "Mass"}};
	// Mass is on the same slices 0 and 3, but on pixels of its own. It keeps pixel value 1, as
	// Liver does.
	second.frames = {{1, 0, [](int, int y) { return y >= 4; }}, {1, 3, [](int x, int) { return x >= 3; }}};
	auto firstSource = TestSupport::makeSegmentationDataset(first);
	auto secondSource = TestSupport::makeSegmentationDataset(second);
	auto a = readSegmentation(*firstSource);
	auto b = readSegmentation(*secondSource);
	ASSERT_TRUE(a && b);

	TestSupport::TempFolder folder("tessaron-segw");
	auto const file = folder / "both.dcm";
	// Both read maps go through the full write path into one file, which dciodvfy must accept.
	DicomIoAlgorithm writer(DataList{a.get(), b.get()}, {}, IoAlgorithm::Write, false, nullptr);
	writer.setLocation(file.string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_EQ(TestSupport::dciodvfyErrors(file), std::vector<std::string>());

	DcmFileFormat format;
	ASSERT_TRUE(format.loadFile(file.string().c_str()).good());
	struct Expected
	{
		char const* label;
		SharedImageSet const* source;
		int sourceNumber;
	};
	// Writing order is the first map's segments, then the second's. sourceNumber is the number
	// each segment had when read.
	Expected const expected[] = {{"Liver", a.get(), 1}, {"Cyst", a.get(), 3}, {"Mass", b.get(), 1}};
	for (int s = 0; s < 3; ++s)
	{
		SegmentItem segment(*item(*format.getDataset(), DCM_SegmentSequence, s));
		EXPECT_EQ(segment.SegmentNumber.value(), s + 1);
		EXPECT_EQ(segment.SegmentLabel.value(), expected[s].label);
	}
	auto back = readSegmentation(*format.getDataset());
	ASSERT_TRUE(back);
	auto const* labels = back->components().get<LabelDataComponent>();
	ASSERT_TRUE(labels);
	// Liver and Mass both had pixel value 1, yet they must come back as separate labels.
	EXPECT_EQ(labels->labelValues().size(), 4u);    // background and three segments
	for (int s = 0; s < 3; ++s)
	{
		SCOPED_TRACE(expected[s].label);
		// Each original mask is taken from its source map under its read number. The mask read
		// back is looked up under its new number, s + 1.
		std::vector<bool> const mask = segmentMask(*expected[s].source, expected[s].sourceNumber);
		ASSERT_FALSE(mask.empty());
		EXPECT_EQ(segmentMask(*back, s + 1), mask);
		// Every label carrying that segment number must bear the expected name.
		for (int v : labels->labelValues())
			if (labels->labelConfig(v)->segmentNumber == s + 1)
			{
				EXPECT_EQ(labels->labelConfig(v)->name, expected[s].label);
			}
	}
}
