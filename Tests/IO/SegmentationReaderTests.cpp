// The segmentation reader: label values, overlaps, names, colours and codes, volume geometry,
// refusals of broken objects, the real pydicom segmentation and the loading road of the DICOM IO
// algorithm with a source series beside its segmentation.

#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD_SegmentationStorage.h>
#include <Dicom/DicomSegIoAlgorithm.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/ColorUtils.h>
#include <Host/Lib/DataSourceComponent.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LabelDataComponent.h>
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
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using TestSupport::SegmentationSpec;
using TestSupport::SegmentFrameSpec;
using TestSupport::SegmentSpec;
using TestSupport::SeriesSpec;

namespace
{
	// Mask for segment 1 frames: columns 0, 1 and 2 of every row are set, whatever the row, so a
	// frame of six columns has three set pixels per row.
	bool left(int x, int /*y*/) { return x < 3; }
	bool right(int x, int /*y*/) { return x >= 2; }    // overlaps `left` in column 2

	// Result of one read: the label map, or null when the reader refused, and the messages the
	// recorder collected, in the order they were reported.
	struct Loaded
	{
		std::unique_ptr<SharedImageSet> labelMap;
		std::vector<std::string> errors;

		// Null when nothing was loaded or when the image at index -1 is not an 8-bit unsigned
		// image, so callers can assert on it before reading voxels.
		TypedImage<unsigned char> const* volume() const
		{
			return labelMap ? dynamic_cast<TypedImage<unsigned char> const*>(labelMap->mem(-1)) : nullptr;
		}
		LabelDataComponent const* labels() const { return labelMap ? labelMap->components().get<LabelDataComponent>() : nullptr; }
		// Voxels are stored x fastest, then y, then z; for the 6 x 8 grid, (1, 2, 3) is index (3 *
		// 8 + 2) * 6 + 1 = 157. There is no bounds check, and volume() must not be null.
		unsigned char at(int x, int y, int z) const
		{
			auto const& d = volume()->descriptor();
			return volume()->value((static_cast<std::size_t>(z) * static_cast<std::size_t>(d.height) + static_cast<std::size_t>(y)) *
			                           static_cast<std::size_t>(d.width) +
			                       static_cast<std::size_t>(x));
		}
	};

	// With a recorder passed in, refusals become collected messages rather than log lines. The
	// messages are read only after the load returns, so they include everything reported during
	// it.
	Loaded load(DcmDataset& dataset)
	{
		ErrorRecorder recorder;
		TestSupport::RecordedErrors recorded(recorder);
		DicomSegIoAlgorithm reader;
		Loaded result;
		result.labelMap = reader.loadFromDataset(dataset, nullptr, &recorder);
		result.errors = recorded.messages();
		return result;
	}

	// The dataset is built freshly for every call, so a read cannot see changes that an earlier
	// read made to another dataset.
	Loaded load(SegmentationSpec const& spec)
	{
		auto dataset = TestSupport::makeSegmentationDataset(spec);
		return load(*dataset);
	}

	/// Two segments on a 6 x 8 source of four slices: "Liver" (x < 3) on slices 0 and 1,
	/// "Spleen" (x >= 2) on slices 1 to 3.
	SegmentationSpec twoSegments()
	{
		SegmentationSpec spec;
		// Pixel Spacing lists row spacing before column spacing, so the volume's x spacing comes
		// out 0.5 and its y spacing 0.75, as the first test expects.
		spec.source.pixelSpacing = Eigen::Vector2d(0.75, 0.5);
		spec.segments = {{1, "Liver"}, {2, "Spleen"}};
		// Each entry is (segment, source slice, mask). Slice 1 carries both segments, and column 2
		// is set in both masks there, which is the only place the segments overlap.
		spec.frames = {{1, 0, left}, {1, 1, left}, {2, 1, right}, {2, 2, right}, {2, 3, right}};
		return spec;
	}

	/// An edit of `twoSegments()` that the reader refuses with exactly one error.
	struct RefusalCase
	{
		// Label shown by SCOPED_TRACE, so a failing case can be identified.
		char const* what;
		// Applied to a fresh copy of twoSegments(), so no case inherits another case's edit.
		std::function<void(SegmentationSpec&)> edit;
		// The single message expected, compared as a whole vector, so an extra warning fails the
		// case.
		std::string error;
	};

	template <std::size_t N>
	void expectRefusals(RefusalCase const (&cases)[N])
	{
		// Each refusal needs both a null label map and exactly one recorded message equal to the
		// expected text.
		for (RefusalCase const& c : cases)
		{
			SCOPED_TRACE(c.what);
			SegmentationSpec spec = twoSegments();
			c.edit(spec);
			Loaded const r = load(spec);
			EXPECT_FALSE(r.labelMap);
			EXPECT_EQ(r.errors, (std::vector<std::string>{c.error}));
		}
	}
}

TEST(SegmentationReader, SegmentsBecomeLabelValuesInOneVolume)
{
	struct Case
	{
		char const* what;
		bool overlapping;
		// Empty means frames are stored in spec order. Otherwise it lists the five frame indices
		// in the order they are written, so the reader must place frames by position, not by
		// storage order.
		std::vector<int> storedOrder;
	};
	Case const cases[] = {
	    {"apart, stored in frame order", false, {}},
	    {"apart, stored out of order", false, {4, 2, 0, 3, 1}},
	    {"overlapping", true, {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		SegmentationSpec spec = twoSegments();
		// Without overlap, the spleen mask is moved to x >= 3 so that no column is set in both
		// segments on slice 1.
		if (!c.overlapping)
			for (SegmentFrameSpec& f : spec.frames)
				if (f.segment == 2)
					f.mask = [](int x, int) { return x >= 3; };
		spec.storedOrder = c.storedOrder;
		Loaded const r = load(spec);
		ASSERT_TRUE(r.labelMap) << testing::PrintToString(r.errors);
		ASSERT_NE(r.volume(), nullptr);
		auto const& d = r.volume()->descriptor();
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(6, 8, 4));
		// x and y spacing come from the swapped Pixel Spacing; 2.0 is the slice step of the
		// fixture's source series.
		EXPECT_TRUE(d.spacing().isApprox(Eigen::Vector3d(0.5, 0.75, 2.0), 1e-9)) << d.spacing().transpose();
		EXPECT_EQ(r.labelMap->modality(), Data::LABEL);

		// An overlap encoder exists only when some voxel holds two segments, so its presence must
		// follow the case exactly.
		LabelOverlapEncoder const* encoder = r.labels()->overlapEncoder();
		EXPECT_EQ(encoder != nullptr, c.overlapping);
		// The last value the encoder lists for label 1 is taken as the combined Liver-and-Spleen
		// value. The check below that it decodes to labels 1 and 2 confirms that choice.
		int const both = encoder ? encoder->pixelValuesContainingLabel(1).back() : -1;
		for (int z = 0; z < 4; ++z)
			for (int y = 0; y < 8; ++y)
				for (int x = 0; x < 6; ++x)
				{
					bool const liver = z <= 1 && left(x, y);
					bool const spleen = z >= 1 && (c.overlapping ? right(x, y) : x >= 3);
					// Overlapping case: (2, 0, 1) lies in both masks on a shared slice and holds
					// `both`; (2, 0, 0) holds 1, because only Liver is on slice 0; (4, 0, 3) holds
					// 2; (4, 0, 0) holds 0.
					int const expected = liver && spleen ? both : liver ? 1 : spleen ? 2 : 0;
					ASSERT_EQ(r.at(x, y, z), expected) << x << "," << y << "," << z;
				}
		if (encoder)
		{
			EXPECT_EQ(encoder->labels(both), (std::vector<int>{1, 2}));
			EXPECT_TRUE(encoder->containsOverlaps());
		}
		// Only the background and the two segment labels are listed; the combined overlap value is
		// not a label of its own.
		EXPECT_EQ(r.labels()->labelValues(), (std::vector<int>{0, 1, 2}));
		EXPECT_EQ(r.labels()->labelConfig(1)->name, "Liver");
		EXPECT_EQ(r.labels()->labelConfig(2)->name, "Spleen");
	}
}

TEST(SegmentationReader, PrivatePixelValueOrSegmentNumberGivesTheLabel)
{
	// A value outside 1..255 never wraps onto another segment's, nor is a value shared: it takes
	// the lowest value no other segment uses, and the configuration keeps the DICOM number for the way back.
	struct Case
	{
		char const* what;
		int number1, number2;
		std::optional<int> pixelValue1, pixelValue2;
		int voxel1, voxel2;    // what the voxels hold; the configurations are stored there too
	};
	// Traces: 300 does not fit a byte, so segment 1 falls back to the lowest free value, 1.
	// Private 0 is the background, and segment 2 already holds private 1, so segment 1 takes 2.
	// For 256 before 1, segment 1 keeps 1 and 256 takes 2. With 5 twice, the first segment keeps 5
	// and the second takes 1.
	Case const cases[] = {
	    {"segment numbers", 1, 2, std::nullopt, std::nullopt, 1, 2},
	    {"private values", 1, 2, 7, 9, 7, 9},
	    {"value above 255", 1, 2, 300, std::nullopt, 1, 2},
	    {"private value 0", 1, 2, 0, 1, 2, 1},
	    {"segment 257 beside segment 1", 1, 257, std::nullopt, std::nullopt, 1, 2},
	    {"segment 256 before segment 1", 256, 1, std::nullopt, std::nullopt, 2, 1},
	    {"two numbers above 255", 300, 1000, std::nullopt, std::nullopt, 1, 2},
	    {"the same private value twice", 1, 2, 5, 5, 5, 1},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		SegmentationSpec spec = twoSegments();
		spec.segments[0].number = c.number1;
		spec.segments[1].number = c.number2;
		// One frame per segment, on different slices, gives a two-slice volume. (0, 0, z) lies
		// inside the left mask and (5, 0, 1) outside it.
		spec.frames = {{c.number1, 0, left}, {c.number2, 1, left}};
		spec.segments[0].pixelValue = c.pixelValue1;
		spec.segments[1].pixelValue = c.pixelValue2;
		Loaded const r = load(spec);
		ASSERT_TRUE(r.labelMap) << testing::PrintToString(r.errors);
		ASSERT_EQ(r.volume()->descriptor().slices, 2);
		EXPECT_EQ(r.at(0, 0, 0), c.voxel1);
		EXPECT_EQ(r.at(0, 0, 1), c.voxel2);
		EXPECT_EQ(r.at(5, 0, 1), 0);
		ASSERT_TRUE(r.labels()->labelConfig(c.voxel1));
		EXPECT_EQ(r.labels()->labelConfig(c.voxel1)->name, "Liver");
		// The DICOM segment number is kept even when the voxel value differs from it, so the
		// original number stays available.
		EXPECT_EQ(r.labels()->labelConfig(c.voxel1)->segmentNumber, c.number1);
		ASSERT_TRUE(r.labels()->labelConfig(c.voxel2));
		EXPECT_EQ(r.labels()->labelConfig(c.voxel2)->name, "Spleen");
		EXPECT_EQ(r.labels()->labelConfig(c.voxel2)->segmentNumber, c.number2);
		// Background plus the two segments. No duplicate or remapped value adds an entry, and no
		// overlap encoder appears.
		EXPECT_EQ(r.labels()->labelValues().size(), 3u);
		EXPECT_EQ(r.labels()->overlapEncoder(), nullptr);
	}
}

TEST(SegmentationReader, NamesColoursAlgorithmsAndCodesReachTheLabelConfigurations)
{
	SegmentationSpec spec;
	spec.segments = {{1, "First"}, {2, "Second"}, {3, "Third"}};
	spec.segments[0].algorithmType = "AUTOMATIC";
	spec.segments[0].algorithmName = "Thresholder";
	// Maximum L with midpoint a and b; the expected colour is the RGB of Lab (100, 0, 0), which is
	// white.
	spec.segments[1].cieLab = std::array<int, 3>{65535, 32896, 32896};
	spec.segments[1].algorithmType = "SEMIAUTOMATIC";
	spec.segments[1].algorithmName = "Brush";
	spec.segments[1].category = {"123037004", "SRT", "Anatomical Structure"};
	spec.segments[2].type = {"261665006", "SCT", "Unknown"};
	spec.frames = {{1, 0}, {2, 1}, {3, 2}};

	Loaded const r = load(spec);
	ASSERT_TRUE(r.labelMap) << testing::PrintToString(r.errors);
	// Segments without a recommended CIELab colour take generated colours in segment order:
	// segment 1 gets the first and segment 3 the second, so segment 2, which has its own colour,
	// does not use one up.
	auto const colors = Math::generateUniqueColors(3, false);
	auto config = [&](int label) { return *r.labels()->labelConfig(label); };

	// The background keeps the component's default configuration untouched.
	EXPECT_EQ(config(0), LabelDataComponent::defaultLabelConfig(0));
	EXPECT_TRUE(config(1).color.isApprox(Vector4d(colors[0][0], colors[0][1], colors[0][2], 1.0)));
	EXPECT_TRUE(config(3).color.isApprox(Vector4d(colors[1][0], colors[1][1], colors[1][2], 1.0)));
	Vector3d const white = Math::LABtoRGB(Vector3d(100, 0, 0));
	EXPECT_TRUE(config(2).color.isApprox(Vector4d(white[0], white[1], white[2], 1.0), 1e-9));

	// AUTOMATIC maps to 1 and SEMIAUTOMATIC to 2. Segment 3 keeps the fixture's own algorithm
	// type, which maps to 3 and has no name.
	EXPECT_EQ(config(1).segmentationAlgorithmType, 1);
	EXPECT_EQ(config(1).segmentationAlgorithmName, "Thresholder");
	EXPECT_EQ(config(2).segmentationAlgorithmType, 2);
	EXPECT_EQ(config(3).segmentationAlgorithmType, 3);
	EXPECT_EQ(config(3).segmentationAlgorithmName, "");
	EXPECT_TRUE(config(1).visible && config(1).visibleIn3d);

	// SNOMED CT codes are copied; another scheme gives none; SNOMED's "Unknown" is dropped.
	EXPECT_EQ(config(1).categoryCodeValue, "123037004");
	EXPECT_EQ(config(1).categoryCodeMeaning, "Anatomical Structure");
	// Segment 1's type code was not set in this test, so it comes from the fixture's segment
	// defaults and passes because it is SNOMED CT.
	EXPECT_EQ(config(1).typeCodeValue, "10200004");
	EXPECT_EQ(config(1).typeCodeMeaning, "Liver");
	// Segment 2's category is coded in SRT, so no codes are copied into its configuration.
	EXPECT_EQ(config(2).categoryCodeValue, "");
	EXPECT_EQ(config(2).typeCodeValue, "");
	// Segment 3 keeps the fixture's category, but its SCT "Unknown" type is dropped, both value
	// and meaning.
	EXPECT_EQ(config(3).categoryCodeValue, "123037004");
	EXPECT_EQ(config(3).typeCodeValue, "");
	EXPECT_EQ(config(3).typeCodeMeaning, "");

	// The object's attributes are stored as nested properties under the IOD's block name. Sequence
	// items are keyed by their zero-based index, so "1" is the second segment.
	Properties const* block = r.labelMap->properties()->subProperties(SegmentationStorageIOD::metadataBlockName);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block->paramValue<std::string>("segmentationType"), "BINARY");
	EXPECT_EQ(block->paramValue<std::string>("contentLabel"), "FIXTURE");
	ASSERT_NE(block->subProperties("segmentSequence"), nullptr);
	EXPECT_EQ(block->subProperties("segmentSequence")->paramValue<int>("nElements"), 3);
	ASSERT_NE(block->subProperties("segmentSequence")->subProperties("1"), nullptr);
	EXPECT_EQ(block->subProperties("segmentSequence")->subProperties("1")->paramValue<std::string>("segmentLabel"), "Second");
}

TEST(SegmentationReader, SliceStepIsTheDeclaredSpacingElseTheSmallestFrameDistance)
{
	struct Case
	{
		char const* what;
		std::vector<double> offsets;                  // source slice positions along the normal
		std::vector<std::pair<int, int>> frames;      // (segment, source slice)
		std::optional<double> declared;               // Spacing Between Slices of the shared Pixel Measures
		int slices;                                   // 0: refused
		double spacing;
		std::string warning;
	};
	// Traces: for "sparse", offsets 0, 5 and 7.5 at step 2.5 fall on slices 0, 2 and 3 of a
	// four-slice grid, and slice 1 stays empty. Without a declared spacing, the smallest distance,
	// 2.5, gives the same result. For "steps 2 and 3", positions 0, 2 and 3 have smallest distance
	// 1, so the grid runs 0 to 3 in four slices. For "tolerance", 0 and 0.001 merge into one
	// position, leaving two slices at 2.5.
	Case const cases[] = {
	    {"regular stack", {0, 2.5, 5.0}, {{1, 0}, {1, 1}, {1, 2}}, 2.5, 3, 2.5},
	    {"sparse: empty slice left out", {0, 5.0, 7.5}, {{1, 0}, {1, 1}, {1, 2}}, 2.5, 4, 2.5},
	    {"sparse, no declared spacing", {0, 5.0, 7.5}, {{1, 0}, {1, 1}, {1, 2}}, std::nullopt, 4, 2.5},
	    {"single frames 2.5 apart", {0, 2.5}, {{1, 0}, {2, 1}}, std::nullopt, 2, 2.5},
	    {"single frames, declared spacing", {0, 5.0}, {{1, 0}, {2, 1}}, 2.5, 3, 2.5},
	    {"segments at steps 2 and 1", {0, 1, 2, 4}, {{1, 0}, {1, 2}, {1, 3}, {2, 0}, {2, 1}}, 1.0, 5, 1.0},
	    {"segments at steps 2 and 3", {0, 2, 3}, {{1, 0}, {1, 1}, {2, 0}, {2, 2}}, std::nullopt, 4, 1.0},
	    {"closer than the tolerance is one position", {0, 0.001, 2.5}, {{1, 0}, {2, 1}, {2, 2}}, std::nullopt, 2, 2.5},
	    {"one frame", {0}, {{1, 0}}, std::nullopt, 1, 1.0},
	    {"off the grid", {0, 2.5, 6.0}, {{1, 0}, {1, 1}, {1, 2}}, std::nullopt, 0, 0},
	    {"off the declared grid", {0, 2.5}, {{1, 0}, {2, 1}}, 2.0, 2, 2.5,
	     "Spacing Between Slices 2 does not match the frame positions; their distance 2.5 is used"},
	    {"one segment twice in one place", {0, 0}, {{1, 0}, {1, 1}}, std::nullopt, 0, 0},
	};
	// A lone frame has no distance to measure and gets one slice of spacing 1.0. An offset of 6.0
	// is no multiple of 2.5 and is refused. A declared 2.0 that does not fit 2.5 is only warned
	// about, and 2.5 is used. Two frames of one segment at the same place are refused.
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		SegmentationSpec spec;
		spec.source.sliceOffsets = c.offsets;
		// The value 0 is never seen by the reader when nothing is declared, because the attribute
		// is then not written at all.
		spec.source.spacingBetweenSlices = c.declared.value_or(0.0);
		spec.writeSpacingBetweenSlices = c.declared.has_value();
		spec.segments = {{1, "A"}, {2, "B"}};
		for (auto const& [segment, slice] : c.frames)
			spec.frames.push_back({segment, slice, [segment = segment](int x, int) { return x == segment; }});
		Loaded const r = load(spec);
		if (c.slices == 0)
		{
			EXPECT_FALSE(r.labelMap);
			EXPECT_EQ(r.errors, (std::vector<std::string>{"Slices don't form a regular stack"}));
			continue;
		}
		ASSERT_TRUE(r.labelMap) << testing::PrintToString(r.errors);
		// A successful read may record at most the one expected warning; otherwise the message
		// list must stay empty.
		EXPECT_EQ(r.errors, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
		ASSERT_EQ(r.volume()->descriptor().slices, c.slices);
		EXPECT_NEAR(r.volume()->descriptor().spacing()[2], c.spacing, 1e-9);
		// The translation sits at the volume's centre along z. A regular stack of 3 slices 2.5
		// apart gives origin.z + 2 * 2.5 / 2 = origin.z + 2.5.
		EXPECT_NEAR(r.labelMap->matrix()(2, 3), spec.source.origin.z() + (c.slices - 1) * c.spacing / 2, 1e-6);
		// Each segment is set exactly on the slices of its frames; slices without frames stay 0.
		for (int segment : {1, 2})
			for (int z = 0; z < c.slices; ++z)
			{
				bool expected = false;
				for (auto const& [s, slice] : c.frames)
					expected = expected ||
					           (s == segment && std::lround(c.offsets[static_cast<std::size_t>(slice)] / c.spacing) == z);
				EXPECT_EQ(r.at(segment, 0, z), expected ? segment : 0) << "segment " << segment << " slice " << z;
			}
	}
}

TEST(SegmentationReader, EveryUncompressedTransferSyntaxReadsTheSame)
{
	ScopedSettingsStore store;    // the cache reads the de-identification profile
	// Implicit VR stores no VR: the private pixel value is readable through the dictionary entry
	// the plug-in adds at start-up.
	addSegmentPixelValueDictionaryEntry();
	SegmentationSpec spec = twoSegments();
	spec.segments[0].pixelValue = 7;
	spec.segments[1].pixelValue = 9;
	// Reference read from the in-memory dataset; each file written below must reproduce its grid
	// and every voxel.
	Loaded const reference = load(spec);
	ASSERT_TRUE(reference.labelMap);

	TestSupport::TempFolder folder("tessaron-seg-xfer");
	for (E_TransferSyntax xfer : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit, EXS_DeflatedLittleEndianExplicit,
	                              EXS_BigEndianExplicit})
	{
		SCOPED_TRACE(DcmXfer(xfer).getXferName());
		// The enum value in the file name keeps one file per transfer syntax inside the folder.
		auto const file = TestSupport::writeSegmentation(spec, folder / ("seg" + std::to_string(static_cast<int>(xfer)) + ".dcm"), xfer);
		DicomSegIoAlgorithm reader;
		reader.setLocation(file.string());
		reader.compute();
		OwningDataList output = reader.takeOutput();
		ASSERT_EQ(output.size(), 1u);
		auto* labelMap = dynamic_cast<SharedImageSet*>(output[0]);
		ASSERT_NE(labelMap, nullptr);
		auto const* volume = dynamic_cast<TypedImage<unsigned char> const*>(labelMap->mem());
		ASSERT_NE(volume, nullptr);
		// Equal descriptors come first, so the voxel loop compares buffers of the same length.
		ASSERT_EQ(volume->descriptor(), reference.volume()->descriptor());
		for (std::size_t i = 0; i < volume->descriptor().valueCount(); ++i)
			ASSERT_EQ(volume->value(i), reference.volume()->value(i)) << i;
		// The private values 7 and 9 must survive every encoding, including implicit VR, where
		// they are found only through the added dictionary entry.
		EXPECT_EQ(labelMap->components().get<LabelDataComponent>()->labelValues(), (std::vector<int>{0, 7, 9}));
	}
}

TEST(SegmentationReader, BrokenObjectsAreRefusedWithAReason)
{
	// A missing Segment Sequence yields the same message as an unknown segment, because no item
	// exists for any frame to match. Segment -1 makes the fixture write no segment identification.
	// For the short pixel data: 5 frames of 6 x 8 one-bit pixels need 240 bits, or 30 bytes, while
	// 28 bytes hold 224 bits, which is 4 whole frames of 48 bits.
	RefusalCase const cases[] = {
	    {"no Segment Sequence", [](SegmentationSpec& s) { s.writeSegmentSequence = false; },
	     "ReferencedSegmentNumber does not match any SegmentationItem"},
	    {"frame of an unknown segment", [](SegmentationSpec& s) { s.frames[1].segment = 5; },
	     "ReferencedSegmentNumber does not match any SegmentationItem"},
	    {"frames without segment identification", [](SegmentationSpec& s) { s.frames[0].segment = -1; },
	     "referencedSegmentNumber tag is missing, file is invalid and cannot be restored"},
	    {"fractional", [](SegmentationSpec& s) { s.segmentationType = "FRACTIONAL"; },
	     "DicomSeg with segmentation type FRACTIONAL is not supported"},
	    {"fewer per-frame items than frames", [](SegmentationSpec& s) { s.perFrameItemCount = 4; },
	     "Number of segmentation frames (5) does not match the Per-frame Functional Groups Sequence (4 items); the "
	     "segmentation is not loaded"},
	    {"more frames than per-frame items", [](SegmentationSpec& s) { s.numberOfFrames = 6; },
	     "Number of segmentation frames (6) does not match the Per-frame Functional Groups Sequence (5 items); the "
	     "segmentation is not loaded"},
	    {"one frame tilted",
	     [](SegmentationSpec& s) {
		     s.frameOrientation = std::array<double, 6>{1, 0, 0, 0, 0.8, 0.6};
	     },
	     "Frames with different orientation are not supported"},
	    {"256 segments",
	     [](SegmentationSpec& s) {
		     // Segments 3 to 256 join the two existing ones for 256 in all, one more than the 255
		     // non-zero values of a byte.
		     for (int number = 3; number <= 256; ++number)
			     s.segments.push_back({number, "Segment " + std::to_string(number)});
	     },
	     "The segmentation has 256 segments; an 8-bit label map holds at most 255 of them"},
	    // DCMTK pads odd values to even length: two bytes short is the least that stays short.
	    {"pixel data two bytes short", [](SegmentationSpec& s) { s.pixelDataBytes = (5 * 48 + 7) / 8 - 2; },
	     "Number of Frames is 5, but Pixel Data of 28 bytes holds only 4 frames of 8 rows x 6 columns x 1 samples x 1 "
	     "bits; not loaded"},
	};
	expectRefusals(cases);

	// Exactly the bytes the frames need are enough.
	SegmentationSpec exact = twoSegments();
	// (240 + 7) / 8 rounds the 240 bits up to whole bytes: 30.
	exact.pixelDataBytes = (5 * 48 + 7) / 8;
	EXPECT_TRUE(load(exact).labelMap);

	// Attributes the reader must read are not optional.
	SegmentationSpec untyped = twoSegments();
	// A missing Segmentation Type is thrown as value_error instead of being recorded; compute()
	// turns it into a logged message.
	untyped.writeSegmentationType = false;
	auto dataset = TestSupport::makeSegmentationDataset(untyped);
	DicomSegIoAlgorithm reader;
	EXPECT_THROW(reader.loadFromDataset(*dataset, nullptr), value_error);
}

// A few kilobytes must not claim gigabytes: the grid is bounded before anything is allocated,
// and frames that are not one bit per pixel are not read as if they were.
TEST(SegmentationReader, OversizedOrMalformedObjectsAreRefusedBeforeAllocating)
{
	// Traces: 250000 / 2.5 = 100000 steps, which is 100001 slices, above 8192. 1500 / 2.5 = 600
	// steps, which is 601 slices, and 2048 * 2048 * 601 = 2520776704 voxels, above 2^31.
	RefusalCase const cases[] = {
	    {"two frames 250 m apart",
	     [](SegmentationSpec& s) {
		     s.source.sliceOffsets = {0, 250000};
		     s.source.spacingBetweenSlices = 2.5;
		     s.frames = {{1, 0}, {1, 1}};
	     },
	     "The segmentation frames span 100001 slices; at most 8192 are loaded"},
	    {"wide frames far apart",
	     [](SegmentationSpec& s) {
		     s.source = SeriesSpec::ct(2048, 2048, 1);
		     s.source.sliceOffsets = {0, 1500};
		     s.source.spacingBetweenSlices = 2.5;
		     s.frames = {{1, 0}, {1, 1}};
	     },
	     "A label map of 2048 x 2048 x 601 voxels exceeds the limit of 2147483648 voxels"},
	    {"a step of 0.001 mm within one segment",
	     [](SegmentationSpec& s) {
		     // 0 and 0.001 of one segment fall within the tolerance that merges positions, so this
		     // is the same refusal as one segment twice in one place, not a slice-count limit.
		     s.source.sliceOffsets = {0, 0.001, 100};
		     s.writeSpacingBetweenSlices = false;
		     s.frames = {{1, 0}, {1, 1}, {1, 2}};
	     },
	     "Slices don't form a regular stack"},
	    {"Samples per Pixel 65535", [](SegmentationSpec& s) { s.samplesPerPixel = 65535; },
	     "Samples per Pixel of a segmentation must be 1, not 65535; not loaded"},
	    {"Bits Allocated 8", [](SegmentationSpec& s) { s.bitsAllocated = 8; },
	     "Bits Allocated of a BINARY segmentation must be 1, not 8; not loaded"},
	};
	expectRefusals(cases);
}

TEST(SegmentationReader, VolumeThatCannotBeAllocatedIsRefused)
{
	struct LimitGuard
	{
		// The destructor restores 0 even when an assertion leaves the test early, so the limit
		// does not reach later tests.
		explicit LimitGuard(std::size_t bytes) { MemImage::setAllocationLimitForTesting(bytes); }
		~LimitGuard() { MemImage::setAllocationLimitForTesting(0); }
	} limit(100);    // the 6 x 8 x 4 volume needs 192 bytes
	Loaded const r = load(twoSegments());
	EXPECT_FALSE(r.labelMap);
	EXPECT_EQ(r.errors, (std::vector<std::string>{"Allocation of label map with size 6 8 4 failed"}));
}

TEST(SegmentationReader, WithoutRecorderRefusalsGoToTheLog)
{
	CapturingLogSink log;
	SegmentationSpec spec = twoSegments();
	spec.frames[1].segment = 5;
	auto dataset = TestSupport::makeSegmentationDataset(spec);
	DicomSegIoAlgorithm reader;
	// Without a recorder the refusal still returns null, and its reason goes to the log.
	EXPECT_FALSE(reader.loadFromDataset(*dataset, nullptr));
	EXPECT_TRUE(log.contains(4, "Dicom", "ReferencedSegmentNumber does not match any SegmentationItem")) << testing::PrintToString(log.messages());
}

TEST(SegmentationReader, LabelMapCarriesReferencesAndItsSourceDataset)
{
	SegmentationSpec spec = twoSegments();
	auto dataset = TestSupport::makeSegmentationDataset(spec);
	// The dataset is kept outside the load so that the changes reading made to it can be inspected
	// afterwards.
	Loaded const r = load(*dataset);
	ASSERT_TRUE(r.labelMap);
	EXPECT_NE(r.labelMap->components().get<TagStoreDataComponent>(), nullptr);
	EXPECT_NE(r.labelMap->components().get<ReferencedInstancesComponent>(), nullptr);

	// Wrapping the segment items marked them with the private creator.
	DcmItem* item = nullptr;
	ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_SegmentSequence, item, 1).good());
	OFString creator;
	// The private creator element sits in the second segment item (index 1) and holds the creator
	// text.
	EXPECT_TRUE(item->findAndGetOFString(DcmTagKey(0x1723, 0x0010), creator).good());
	EXPECT_EQ(creator, "Tessaron");
}

TEST(SegmentationReader, CreatesItselfOnlyForAnEmptyInput)
{
	SharedImageSet image(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UByte, 2, 2)));
	Algorithm* created = nullptr;
	// Any input data refuses creation and leaves the output pointer null.
	EXPECT_FALSE(DicomSegIoAlgorithm::createCompatible(DataList{&image}, &created));
	EXPECT_EQ(created, nullptr);
	EXPECT_TRUE(DicomSegIoAlgorithm::createCompatible(DataList(), &created));
	// The created algorithm belongs to the caller, so it is wrapped at once.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<DicomSegIoAlgorithm*>(owned.get()), nullptr);
}

TEST(SegmentationReader, ComputeLoadsEverySegmentationOfAFolder)
{
	ScopedSettingsStore store;    // the cache reads the de-identification profile
	TestSupport::TempFolder folder("tessaron-seg");
	SegmentationSpec spec = twoSegments();
	TestSupport::writeSeries(spec.source, folder / "src");
	TestSupport::writeSegmentation(spec, folder / "seg1.dcm");
	TestSupport::writeSegmentation(spec, folder / "seg2.dcm");

	DicomSegIoAlgorithm reader;
	reader.setLocation((folder / "seg1.dcm").string());
	// Pointing at one segmentation file reads just that file, although a second one lies beside
	// it.
	reader.compute();
	EXPECT_EQ(reader.status(), 0);
	EXPECT_EQ(reader.takeOutput().size(), 1u);
	// takeOutput() hands the data over once; a second call finds nothing.
	EXPECT_EQ(reader.takeOutput().size(), 0u);

	CapturingLogSink log;
	reader.setLocation((folder / "src").string());
	reader.compute();
	// The source folder holds a CT series, not a segmentation, so status 1 is set and the reason
	// is logged.
	EXPECT_EQ(reader.status(), 1);
	EXPECT_TRUE(log.contains(4, "DICOM", "Not a SegmentationStorage: " + (folder / "src").string()));

	// An object without Segmentation Type ends with a logged reason, not an exception.
	SegmentationSpec broken = twoSegments();
	broken.writeSegmentationType = false;
	TestSupport::writeSegmentation(broken, folder / "broken.dcm");
	reader.setLocation((folder / "broken.dcm").string());
	// The exception from a missing Segmentation Type is caught inside compute() and becomes status
	// 1 and a logged message.
	EXPECT_NO_THROW(reader.compute());
	EXPECT_EQ(reader.status(), 1);
	std::vector<std::string> const messages = log.messages();
	EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](std::string const& m) {
		return m.rfind("Could not read DICOM Segmentation: ", 0) == 0;
	}));
}

TEST(SegmentationReader, RealLiverSegmentationMatchesPydicom)
{
	auto const path = TestSupport::pydicomTestFile("liver_1frame.dcm");
	TESSARON_REQUIRE_FILE(path);

	// As shipped the object declares no Number of Frames but has three per-frame items for one
	// frame of pixel data: refused, not guessed.
	auto file = TestSupport::readFile(path);
	Loaded const asShipped = load(*file->getDataset());
	EXPECT_FALSE(asShipped.labelMap);
	EXPECT_EQ(asShipped.errors,
	          (std::vector<std::string>{"Number of segmentation frames (1) does not match the Per-frame Functional Groups Sequence "
	                                    "(3 items); the segmentation is not loaded"}));

	// Made consistent (one frame, its own per-frame item) it loads.
	file = TestSupport::readFile(path);
	DcmDataset& dataset = *file->getDataset();
	dataset.putAndInsertString(DCM_NumberOfFrames, "1");
	DcmSequenceOfItems* perFrame = nullptr;
	ASSERT_TRUE(dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good());
	// Trailing per-frame items are removed until only the first remains. DCMTK's remove() hands
	// the item back to the caller, who deletes it.
	while (perFrame->card() > 1)
		delete perFrame->remove(perFrame->card() - 1);
	Loaded const r = load(dataset);
	ASSERT_TRUE(r.labelMap) << testing::PrintToString(r.errors);
	auto const& d = r.volume()->descriptor();
	EXPECT_EQ(d.dimensions(), Eigen::Vector3i(512, 512, 1));
	EXPECT_NEAR(d.spacing()[0], 0.810547, 1e-9);

	std::size_t count = 0;
	std::size_t indexSum = 0;
	// The count of set voxels and the sum of their indices form a fingerprint that pydicom can
	// compute independently, which checks both the number and the positions of the bits.
	for (std::size_t i = 0; i < d.pixelCount(); ++i)
		if (r.volume()->value(i))
		{
			EXPECT_EQ(r.volume()->value(i), 1);
			++count;
			indexSum += i;
		}
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	// DICOM packs one-bit pixels least significant bit first, hence bitorder='little'. Only the
	// first 512 * 512 bits form the single frame.
	auto const py = TestSupport::runPython(
	    "import sys, pydicom, numpy\n"
	    "d = pydicom.dcmread(sys.argv[1])\n"
	    "a = numpy.unpackbits(numpy.frombuffer(d.PixelData, numpy.uint8), bitorder='little')[:512 * 512]\n"
	    "print(int(a.sum()), int(numpy.nonzero(a)[0].sum()))\n",
	    {path.string()});
	ASSERT_EQ(py.exitCode, 0) << py.errorOutput;
	std::istringstream expected(py.output);
	std::size_t pyCount = 0, pyIndexSum = 0;
	expected >> pyCount >> pyIndexSum;
	EXPECT_GT(pyCount, 0u);
	EXPECT_EQ(count, pyCount);
	EXPECT_EQ(indexSum, pyIndexSum);

	LabelConfig const liver = *r.labels()->labelConfig(1);
	EXPECT_EQ(liver.name, "Liver");
	EXPECT_EQ(liver.segmentationAlgorithmType, 2);
	EXPECT_EQ(liver.segmentationAlgorithmName, "SlicerEditor");
	EXPECT_EQ(liver.categoryCodeValue, "");    // coded in "SRT", not SNOMED CT
	// DICOM CIELab scales L to 0 to 100 and a and b to -128 to 127 from 16-bit values. The three
	// values are the object's recommended colour.
	Vector3d const rgb = Math::LABtoRGB(Vector3d(41661 * 100.0 / 65535, 41167 * 255.0 / 65535 - 128, 40792 * 255.0 / 65535 - 128));
	EXPECT_TRUE(liver.color.head<3>().isApprox(rgb, 1e-12));
	// The z translation is the image-to-world matrix entry, compared with the centre-based
	// placement seen above.
	EXPECT_NEAR(r.labelMap->matrix()(2, 3), -128.69, 1e-6);
}

TEST(SegmentationLoading, FolderGivesTheSourceImagesAndTheLabelMapOnTheirGrid)
{
	ScopedSettingsStore store;
	TestSupport::TempFolder folder("tessaron-seg-road");
	SegmentationSpec spec = twoSegments();
	spec.source.orientation = {{0, 1, 0, 0, 0, -1}};    // sagittal, so no axis is trivially right
	TestSupport::writeSeries(spec.source, folder.path());
	TestSupport::writeSegmentation(spec, folder / "seg.dcm");
	SegmentationSpec broken = twoSegments();
	broken.writeSegmentationType = false;
	TestSupport::writeSegmentation(broken, folder / "broken.dcm");

	DicomAlgorithmFactory factory;
	// The folder reader is created by name with empty input, then cast to reach its location and
	// output calls.
	std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("DICOM.DicomIOAlgorithmFolder", DataList());
	auto* io = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
	ASSERT_NE(io, nullptr);
	io->setLocation(folder.path().string());
	io->compute();
	EXPECT_EQ(io->status(), 0);
	OwningDataList output = io->takeOutput();
	// Exactly the CT volume and one label map come out, in that order; the broken segmentation
	// adds no output.
	ASSERT_EQ(output.size(), 2u);
	auto* ct = dynamic_cast<SharedImageSet*>(output[0]);
	auto* labelMap = dynamic_cast<SharedImageSet*>(output[1]);
	ASSERT_TRUE(ct && labelMap);
	EXPECT_EQ(ct->modality(), Data::CT);
	EXPECT_EQ(labelMap->modality(), Data::LABEL);

	// Same grid: size, spacing and image-to-world matrix of the source volume.
	EXPECT_EQ(labelMap->get()->descriptor().dimensions(), ct->get()->descriptor().dimensions());
	EXPECT_TRUE(labelMap->get()->descriptor().spacing().isApprox(ct->get()->descriptor().spacing(), 1e-9));
	// Matching matrices show the label map was placed on the source grid even for a sagittal
	// orientation.
	EXPECT_TRUE(labelMap->matrix().isApprox(ct->matrix(), 1e-9)) << labelMap->matrix() << "\n\n" << ct->matrix();
	EXPECT_NE(labelMap->components().get<DataSourceComponent>(), nullptr);

	// The broken object was reported and did not stop the load.
	auto const errors = io->caughtErrors();
	EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](Error const& e) {
		return e.type == Error::Failure && e.message.rfind("Could not read DICOM Segmentation: ", 0) == 0;
	}));
}

TEST(SegmentationReader, FixtureFramesReadBackAsPydicomSeesThem)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TestSupport::TempFolder folder("tessaron-seg-py");
	SegmentationSpec spec = twoSegments();
	for (SegmentFrameSpec& f : spec.frames)
		if (f.segment == 2)
			f.mask = [](int x, int y) { return x >= 3 && (x + y) % 2 == 0; };
	spec.storedOrder = {3, 0, 4, 2, 1};
	auto const file = TestSupport::writeSegmentation(spec, folder / "seg.dcm");
	TESSARON_REQUIRE_TOOL("dciodvfy");
	// The fixture is a conforming Segmentation object, so the reader is tested on real structure.
	auto const check = TestSupport::runTool({"dciodvfy", file.string()});
	EXPECT_EQ(check.exitCode, 0) << check.combined();

	// pydicom: per stored frame, its segment, its position along z and its set pixels.
	auto const py = TestSupport::runPython(
	    "import sys, pydicom, numpy\n"
	    "d = pydicom.dcmread(sys.argv[1])\n"
	    "a = d.pixel_array.reshape(int(d.NumberOfFrames), d.Rows, d.Columns)\n"
	    "for f, item in enumerate(d.PerFrameFunctionalGroupsSequence):\n"
	    "    seg = item.SegmentIdentificationSequence[0].ReferencedSegmentNumber\n"
	    "    z = float(item.PlanePositionSequence[0].ImagePositionPatient[2])\n"
	    "    print(seg, z, int(a[f].sum()))\n",
	    {file.string()});
	ASSERT_EQ(py.exitCode, 0) << py.errorOutput;

	auto read = TestSupport::readFile(file);
	Loaded const r = load(*read->getDataset());
	ASSERT_TRUE(r.labelMap) << testing::PrintToString(r.errors);
	std::istringstream lines(py.output);
	int segment = 0;
	double z = 0;
	int count = 0;
	int frames = 0;
	while (lines >> segment >> z >> count)
	{
		++frames;
		// The fixture's source slices lie 2 mm apart along z, so a frame's z position maps back to
		// a slice index.
		int const slice = static_cast<int>(std::lround((z - spec.source.origin.z()) / 2.0));
		int ours = 0;
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 6; ++x)
				ours += r.at(x, y, slice) == segment ? 1 : 0;
		EXPECT_EQ(ours, count) << "segment " << segment << " at z " << z;
	}
	// One printed line per stored frame, so all five frames were compared.
	EXPECT_EQ(frames, 5);
}
