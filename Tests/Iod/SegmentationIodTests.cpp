// The Segmentation Storage IOD and its Segment Sequence items: validity rules, the private pixel
// value, colours, Properties round trips, frame grouping, the combination of frame images into a
// label volume and the splitting of label volumes into masks.

#include <Dicom/DicomIOD_SegmentationStorage.h>
#include <Dicom/DicomSegIoAlgorithm.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/ColorUtils.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/SegmentationFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	// Private creator element of group 0x1723 at element 0x0010. Under the DICOM private block
	// rule it reserves elements 0x1000 to 0x10FF of that group, and the pixel value below sits at
	// 0x1000, the first of them.
	DcmTagKey const privateCreator(0x1723, 0x0010);
	DcmTagKey const pixelValueTag(0x1723, 0x1000);

	/// A Segment Sequence item with the mandatory content, altered by `edit`.
	void fillItem(DcmItem& item, std::function<void(DcmItem&)> const& edit = {})
	{
		// Each code sequence gets one item holding only a Code Value. The "complete item" case
		// below shows that this is enough for the item to report nothing.
		TestSupport::appendItem(item, DCM_SegmentedPropertyCategoryCodeSequence).putAndInsertString(DCM_CodeValue, "1");
		TestSupport::appendItem(item, DCM_SegmentedPropertyTypeCodeSequence).putAndInsertString(DCM_CodeValue, "2");
		item.putAndInsertUint16(DCM_SegmentNumber, 1);
		item.putAndInsertString(DCM_SegmentLabel, "Liver");
		item.putAndInsertString(DCM_SegmentAlgorithmType, "AUTOMATIC");
		item.putAndInsertString(DCM_SegmentAlgorithmName, "Tool");
		// The edit runs after every default is written, so a case can overwrite or delete any of
		// them.
		if (edit)
			edit(item);
	}

	/// Tags the sequence validation of one wrapped item reports, in order.
	std::vector<DcmTagKey> reportedTags(DcmDataset& dataset)
	{
		// The Segment Sequence is wrapped as mandatory, and the recorder is attached before
		// checkErrors, so every error that validation raises is captured in the order raised.
		ConfigurableSequence<SegmentItem> sequence(static_cast<DcmItem&>(dataset), DCM_SegmentSequence, ElementBase::Mandatory);
		TestSupport::RecordedErrors errors(sequence);
		sequence.checkErrors(false);
		std::vector<DcmTagKey> tags;
		// Only group and element are kept, so the expected lists can be plain tag keys compared
		// with ==.
		for (Error const& e : errors.errors)
			tags.emplace_back(e.tag.group, e.tag.element);
		return tags;
	}
}

TEST(SegmentItem, ValidityFollowsAlgorithmTrackingAndColourRules)
{
	struct Case
	{
		char const* what;
		std::function<void(DcmItem&)> edit;
		std::vector<DcmTagKey> reported;
	};
	// Each row gives an edit to the complete item and the tags validation must then report, in
	// order; an empty list means a valid item. A MANUAL item may omit the algorithm name but an
	// AUTOMATIC one may not, and the algorithm type must be a known term. Tracking ID and Tracking
	// UID must come together, and the missing partner is the one reported. The CIELab colour must
	// hold exactly three values, and the label is required.
	Case const cases[] = {
	    {"complete item", {}, {}},
	    {"manual without algorithm name",
	     [](DcmItem& i) {
		     i.putAndInsertString(DCM_SegmentAlgorithmType, "MANUAL");
		     i.findAndDeleteElement(DCM_SegmentAlgorithmName);
	     },
	     {}},
	    {"automatic without algorithm name", [](DcmItem& i) { i.findAndDeleteElement(DCM_SegmentAlgorithmName); },
	     {DCM_SegmentAlgorithmName}},
	    {"unknown algorithm type", [](DcmItem& i) { i.putAndInsertString(DCM_SegmentAlgorithmType, "GUESSED"); },
	     {DCM_SegmentAlgorithmType}},
	    {"tracking id without uid", [](DcmItem& i) { i.putAndInsertString(DCM_TrackingID, "lesion 1"); }, {DCM_TrackingUID}},
	    {"tracking uid without id", [](DcmItem& i) { i.putAndInsertString(DCM_TrackingUID, "1.2.3"); }, {DCM_TrackingID}},
	    {"both tracking elements",
	     [](DcmItem& i) {
		     i.putAndInsertString(DCM_TrackingID, "lesion 1");
		     i.putAndInsertString(DCM_TrackingUID, "1.2.3");
	     },
	     {}},
	    {"two CIELab values",
	     [](DcmItem& i) {
		     Uint16 const v[2] = {1, 2};
		     i.putAndInsertUint16Array(DCM_RecommendedDisplayCIELabValue, v, 2);
	     },
	     {DCM_RecommendedDisplayCIELabValue}},
	    {"four CIELab values",
	     [](DcmItem& i) {
		     Uint16 const v[4] = {1, 2, 3, 4};
		     i.putAndInsertUint16Array(DCM_RecommendedDisplayCIELabValue, v, 4);
	     },
	     {DCM_RecommendedDisplayCIELabValue}},
	    {"no segment label", [](DcmItem& i) { i.findAndDeleteElement(DCM_SegmentLabel); }, {DCM_SegmentLabel}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A fresh dataset for each case keeps one case's edits from reaching the next.
		DcmDataset dataset;
		fillItem(TestSupport::appendItem(dataset, DCM_SegmentSequence), c.edit);
		EXPECT_EQ(reportedTags(dataset), c.reported);
	}
}

TEST(SegmentItem, ConfigurationWritesDefaultsAndOnlyValidOptionalKeys)
{
	DcmDataset dataset;
	DcmItem& raw = TestSupport::appendItem(dataset, DCM_SegmentSequence);
	// The item lacks label and algorithm name, has an invalid two-value colour and a Tracking ID
	// without its UID. This shows which of these configuration() writes.
	fillItem(raw, [](DcmItem& i) {
		i.findAndDeleteElement(DCM_SegmentLabel);
		i.findAndDeleteElement(DCM_SegmentAlgorithmName);
		Uint16 const twoValues[2] = {1, 2};
		i.putAndInsertUint16Array(DCM_RecommendedDisplayCIELabValue, twoValues, 2);
		i.putAndInsertString(DCM_TrackingID, "lesion 1");
	});
	SegmentItem item(raw);
	Properties p;
	// configuration() fills the missing mandatory values with defaults: "Unknown" for the label
	// and a fixed name for the algorithm. It writes an optional key only when its element is valid
	// on its own, so the two-value colour is left out while the lone Tracking ID is written.
	item.configuration(&p);
	EXPECT_EQ(p.paramValue<int>("segmentNumber"), 1);
	EXPECT_EQ(p.paramValue<std::string>("segmentLabel"), "Unknown");
	EXPECT_EQ(p.paramValue<std::string>("segmentAlgorithmType"), "AUTOMATIC");
	EXPECT_EQ(p.paramValue<std::string>("segmentAlgorithmName"), "TESSARON");
	std::string declared;
	// paramDefault reads the declared default, which is not the stored value: the default is
	// SEMIAUTOMATIC, while paramValue gives AUTOMATIC.
	EXPECT_TRUE(p.paramDefault("segmentAlgorithmType", declared));
	EXPECT_EQ(declared, "SEMIAUTOMATIC");
	EXPECT_FALSE(p.hasParam("recommendedDisplayCIELabValue"));
	EXPECT_EQ(p.paramValue<std::string>("trackingID"), "lesion 1");
	EXPECT_FALSE(p.hasParam("trackingUID"));
	EXPECT_FALSE(p.hasParam("segmentPixelValue"));

	// Configuring a fresh item from it brings the written values back.
	DcmDataset other;
	SegmentItem copy(TestSupport::appendItem(other, DCM_SegmentSequence), true);
	// configure() writes every key back into the new item. The colour key was never written, so
	// the new item gets no colour element.
	copy.configure(&p);
	EXPECT_EQ(copy.SegmentNumber.value(), 1);
	EXPECT_EQ(copy.SegmentLabel.value(), "Unknown");
	EXPECT_EQ(copy.SegmentAlgorithmName.value(), "TESSARON");
	EXPECT_EQ(copy.TrackingID.value(), "lesion 1");
	EXPECT_FALSE(copy.RecommendedDisplayCIELabValue.exists());
}

TEST(SegmentItem, WrappingWritesTheCreatorAndReadsThePrivatePixelValue)
{
	// The implicit-VR reread at the end of this test depends on this dictionary entry being
	// present.
	addSegmentPixelValueDictionaryEntry();
	addSegmentPixelValueDictionaryEntry();    // a second registration changes nothing

	DcmDataset dataset;
	DcmItem& raw = TestSupport::appendItem(dataset, DCM_SegmentSequence);
	fillItem(raw);
	// A foreign creator string is put in place, so the check below shows that wrapping overwrites
	// it with the wrapper's own.
	raw.putAndInsertString(privateCreator, "Someone Else");
	// The value is written with explicit VR US, so in memory it reads back without any dictionary
	// help.
	raw.putAndInsertUint16(DcmTag(0x1723, 0x1000, EVR_US), 7);

	SegmentItem item(raw);
	OFString creator;
	ASSERT_TRUE(raw.findAndGetOFString(privateCreator, creator).good());
	EXPECT_EQ(creator, "Tessaron");
	EXPECT_EQ(item.SegmentPixelValue.value(), 7);
	// labelValue() prefers the private pixel value. Once that is removed it falls back to the
	// Segment Number, which is 1 here.
	EXPECT_EQ(item.labelValue(), 7);
	item.SegmentPixelValue.remove();
	EXPECT_EQ(item.labelValue(), 1);

	// Implicit VR keeps no VR in the file: only the dictionary entry makes the value readable.
	TestSupport::TempFolder folder("tessaron-seg-iod");
	item.SegmentPixelValue.setValue(9);
	TestSupport::writeDataset(dataset, folder / "implicit.dcm", EXS_LittleEndianImplicit);
	auto file = TestSupport::readFile(folder / "implicit.dcm");
	DcmItem* reread = nullptr;
	ASSERT_TRUE(file->getDataset()->findAndGetSequenceItem(DCM_SegmentSequence, reread).good());
	EXPECT_EQ(SegmentItem(*reread).labelValue(), 9);
}

TEST(SegmentItem, ColourConvertsThroughCieLab)
{
	struct Case
	{
		std::vector<int> stored;
		Vector3d lab;
	};
	// Stored CIELab uses the DICOM scaling: L* 0..100 maps to 0..65535, and a* and b* -128..127
	// map to 0..65535. So a* = 0 gives (0 + 128) * 65535 / 255 = 128 * 257 = 32896, and L* = 100
	// gives 65535. The all-zero triple is L* 0 with a* and b* at -128.
	for (Case const& c : {Case{{65535, 32896, 32896}, Vector3d(100, 0, 0)}, Case{{0, 0, 0}, Vector3d(0, -128, -128)}})
	{
		DcmDataset dataset;
		SegmentItem item(TestSupport::appendItem(dataset, DCM_SegmentSequence), true);
		item.RecommendedDisplayCIELabValue.setValue(c.stored);
		Vector3d const rgb = Math::LABtoRGB(c.lab);
		Vector4d const color = item.color();
		// color() turns the scaled triple back into Lab and then into RGB, so it must match
		// LABtoRGB within 1e-9. Alpha comes back as 1 in both cases.
		EXPECT_TRUE(color.head<3>().isApprox(rgb, 1e-9)) << color.transpose();
		EXPECT_EQ(color[3], 1.0);
	}

	DcmDataset dataset;
	SegmentItem item(TestSupport::appendItem(dataset, DCM_SegmentSequence), true);
	// With no colour element, color() throws value_error instead of returning a default.
	EXPECT_THROW(item.color(), value_error);
	Vector3d const white = Math::LABtoRGB(Vector3d(100, 0, 0));
	// setColor stores only the three scaled Lab values, so the 0.25 alpha is dropped. White lands
	// on the same triple as the first case above.
	item.setColor(Vector4d(white[0], white[1], white[2], 0.25));
	EXPECT_EQ(item.RecommendedDisplayCIELabValue.value(), (std::vector<int>{65535, 32896, 32896}));
}

TEST(SegmentSequence, ConfigureAppendsItemsButNeverRemovesThem)
{
	struct Case
	{
		int present, requested, expected;
	};
	// One present item with three requested grows the sequence to three. Two present with zero
	// requested keeps both, so nElements only ever appends.
	for (Case const& c : {Case{1, 3, 3}, Case{2, 0, 2}})
	{
		DcmDataset dataset;
		for (int i = 0; i < c.present; ++i)
			fillItem(TestSupport::appendItem(dataset, DCM_SegmentSequence));
		ConfigurableSequence<SegmentItem> sequence(static_cast<DcmItem&>(dataset), DCM_SegmentSequence, ElementBase::Mandatory);
		Properties p;
		p.setParam("nElements", c.requested);
		// The sub-block named "2" configures the item at index 2; the item at index 1 has no block
		// of its own.
		p.subProperties("2", true)->setParam("segmentLabel", std::string("Added"));
		sequence.configure(&p);
		EXPECT_EQ(static_cast<int>(sequence.size()), c.expected);
		DcmSequenceOfItems* items = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequence(DCM_SegmentSequence, items).good());
		// The wrapper's size and the DCMTK sequence's item count agree, so appended items are real
		// items of the dataset.
		EXPECT_EQ(static_cast<int>(items->card()), c.expected);
		if (c.expected > c.present)
		{
			EXPECT_FALSE(sequence[1].SegmentLabel.exists());    // appended without a block of its own
			EXPECT_EQ(sequence[2].SegmentLabel.value(), "Added");
		}

		Properties written;
		sequence.configuration(&written);
		int declared = -1;
		// configuration() declares nElements with the resulting item count as its default.
		EXPECT_TRUE(written.paramDefault("nElements", declared));
		EXPECT_EQ(declared, c.expected);
	}
}

TEST(SegmentationStorageIOD, IgnoresTheGivenSopClassAndReadsTheModule)
{
	TestSupport::SegmentationSpec spec;
	spec.segments = {{1, "Liver"}, {2, "Spleen"}};
	spec.frames = {{1, 0}, {2, 1}, {2, 2}};
	auto dataset = TestSupport::makeSegmentationDataset(spec);

	// The CT SOP class passed in is ignored: the IOD reports Segmentation Storage whatever it is
	// given, and an empty string is accepted further down.
	SegmentationStorageIOD iod(*dataset, UID_CTImageStorage);
	EXPECT_EQ(iod.sopClassUid(), UID_SegmentationStorage);
	EXPECT_FALSE(iod.isFractional());
	EXPECT_TRUE(iod.cropsSegments());
	ASSERT_EQ(iod.SegmentSequence.size(), 2u);
	EXPECT_EQ(iod.SegmentSequence[1].SegmentLabel.value(), "Spleen");

	Properties block;
	// writeMetadata copies module values into the block. maximumFractionalValue is absent for this
	// binary dataset, and the Segment Sequence goes into a sub-block that carries its item count.
	iod.writeMetadata(block);
	EXPECT_EQ(block.paramValue<std::string>("segmentationType"), "BINARY");
	EXPECT_EQ(block.paramValue<std::string>("contentLabel"), "FIXTURE");
	EXPECT_FALSE(block.hasParam("maximumFractionalValue"));
	ASSERT_NE(block.subProperties("segmentSequence"), nullptr);
	EXPECT_EQ(block.subProperties("segmentSequence")->paramValue<int>("nElements"), 2);

	std::vector<FrameDescriptor> const frames = iod.loadFrames();
	ASSERT_EQ(frames.size(), 3u);
	// Grouping yields three single-frame groups, kept in the order loadFrames returned the frames.
	auto const groups = iod.sortAndGroupFrames(frames);
	ASSERT_EQ(groups.size(), 3u);
	for (std::size_t i = 0; i < groups.size(); ++i)
	{
		ASSERT_EQ(groups[i].size(), 1u);
		EXPECT_EQ(groups[i][0].frameIndex, frames[i].frameIndex);
	}

	// Rebuilt as FRACTIONAL, the dataset makes isFractional true, and the block gains
	// segmentationFractionalType and maximumFractionalValue.
	spec.segmentationType = "FRACTIONAL";
	auto fractional = TestSupport::makeSegmentationDataset(spec);
	SegmentationStorageIOD fractionalIod(*fractional, "");
	EXPECT_TRUE(fractionalIod.isFractional());
	Properties fractionalBlock;
	fractionalIod.writeMetadata(fractionalBlock);
	EXPECT_EQ(fractionalBlock.paramValue<std::string>("segmentationFractionalType"), "PROBABILITY");
	EXPECT_EQ(fractionalBlock.paramValue<int>("maximumFractionalValue"), 255);
}

// ---- Frames combined into label volumes, label volumes split into masks ----

namespace
{
	/// What a generic frame loader makes of the IOD: one 2D image per frame, in frame order.
	std::unique_ptr<SharedImageSet> frameImages(SegmentationStorageIOD& iod, std::vector<FrameDescriptor>& frames)
	{
		// loadFrames fills the caller's vector, from which later calls such as loadFrameProperties
		// take their frames.
		frames = iod.loadFrames();
		auto set = std::make_unique<SharedImageSet>();
		int index = 0;
		for (auto& group : iod.sortAndGroupFrames(frames))
		{
			// Only the first frame of each group is read. In every spec used here each group holds
			// one frame, so no frame is lost.
			std::shared_ptr<MemImage> memory = MemImage::create(group[0].descriptor);
			EXPECT_TRUE(iod.loadFrameData(group[0], *memory, 0));
			auto image = std::make_unique<SharedImage>(memory);
			image->setMatrix(group[0].transformation);
			set->add(std::move(image));
			// Frames are indexed by group position. This lines up because groups come in load
			// order with one frame each, as IgnoresTheGivenSopClassAndReadsTheModule checks. Every
			// image is a single slice, hence slice index 0.
			frames[static_cast<std::size_t>(index)].imageIndex = index;
			frames[static_cast<std::size_t>(index)].sliceIndex = 0;
			++index;
		}
		return set;
	}

	TestSupport::SegmentationSpec liverAndSpleen()
	{
		TestSupport::SegmentationSpec spec;
		spec.source.pixelSpacing = Eigen::Vector2d(0.75, 0.5);
		spec.segments = {{1, "Liver"}, {2, "Spleen"}};
		// Segment 1 covers columns 0 to 2 of slices 0 and 1, and segment 2 covers columns 2 onward
		// of slices 1 and 3. So column 2 of slice 1 belongs to both, which is what makes the
		// combined labels need an overlap encoder. Slice 2 has no frame.
		spec.frames = {{1, 0, [](int x, int) { return x < 3; }},
		               {1, 1, [](int x, int) { return x < 3; }},
		               {2, 1, [](int x, int) { return x >= 2; }},
		               {2, 3, [](int x, int) { return x >= 2; }}};
		return spec;
	}
}

TEST(SegmentationCombination, FrameImagesGiveTheReadersLabelVolume)
{
	TestSupport::SegmentationSpec const spec = liverAndSpleen();
	auto forReader = TestSupport::makeSegmentationDataset(spec);
	// The reference volume comes from the full reader on a separately built dataset. The
	// frame-by-frame path below must reproduce it voxel for voxel and in its matrix.
	std::unique_ptr<SharedImageSet> read = DicomSegIoAlgorithm().loadFromDataset(*forReader, nullptr);
	ASSERT_TRUE(read);

	auto dataset = TestSupport::makeSegmentationDataset(spec);
	SegmentationStorageIOD iod(*dataset);
	std::vector<FrameDescriptor> frames;
	auto set = frameImages(iod, frames);
	ASSERT_EQ(set->size(), 4);
	iod.loadFrameProperties(frames[1], *set);    // not the first frame: nothing happens
	EXPECT_EQ(set->size(), 4);
	// Only the call for the first frame combines: it replaces the four frame images with one label
	// volume.
	iod.loadFrameProperties(frames[0], *set);

	ASSERT_EQ(set->size(), 1);
	EXPECT_EQ(set->modality(), Data::LABEL);
	auto const* combined = dynamic_cast<TypedImage<unsigned char> const*>(set->mem());
	auto const* reference = dynamic_cast<TypedImage<unsigned char> const*>(read->mem());
	ASSERT_TRUE(combined && reference);
	EXPECT_EQ(combined->descriptor(), reference->descriptor());
	for (std::size_t i = 0; i < reference->descriptor().valueCount(); ++i)
		ASSERT_EQ(combined->value(i), reference->value(i)) << i;
	EXPECT_TRUE(set->matrix().isApprox(read->matrix(), 1e-12)) << set->matrix() << "\n\n" << read->matrix();

	auto const* labels = set->components().get<LabelDataComponent>();
	ASSERT_NE(labels, nullptr);
	ASSERT_NE(labels->overlapEncoder(), nullptr);    // column 2 of slice 1 holds both
	EXPECT_EQ(labels->labelConfig(2)->name, "Spleen");
	EXPECT_EQ(labels->labelConfig(1)->categoryCodeValue, "");    // the combination copies no codes
	Properties const* block = set->properties()->subProperties(SegmentationStorageIOD::metadataBlockName);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block->paramValue<std::string>("segmentationType"), "BINARY");
}

TEST(SegmentationCombination, InconsistentFramesAreRecordedAndKeepTheImages)
{
	struct Case
	{
		char const* what;
		std::function<void(TestSupport::SegmentationSpec&)> editSpec;
		std::function<void(DcmDataset&, SharedImageSet&)> editLoaded;
		std::string error;
	};
	// Each case breaks the data in one way, either in the spec before the dataset is built or in
	// the loaded images before combining. It names the single error message that combination must
	// record. Removing the last image leaves one per-frame item without an image. Scaling one x
	// translation by 1 + 1e-6 is already enough to stop the slices forming a volume. Segment 7 is
	// not in the Segment Sequence, and -1 leaves a frame without identification while two segments
	// exist.
	Case const cases[] = {
	    {"one per-frame item too many", {},
	     [](DcmDataset&, SharedImageSet& set) { set.remove(-1); },
	     "Number of segments does not match provided bitplanes"},
	    {"x position off by 1e-6 relative", {},
	     [](DcmDataset&, SharedImageSet& set) {
		     Matrix4d m = set.matrix(2);
		     m(0, 3) *= 1.0 + 1e-6;
		     set.setMatrix(2, m);
	     },
	     "Unable to create label volumes from individual segment slices"},
	    {"unknown segment", [](TestSupport::SegmentationSpec& s) { s.frames[3].segment = 7; }, {},
	     "ReferencedSegmentNumber does not match any SegmentItem"},
	    {"no identification with two segments", [](TestSupport::SegmentationSpec& s) { s.frames[0].segment = -1; }, {},
	     "referencedSegmentNumber tag is missing, file is invalid and cannot be restored"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TestSupport::SegmentationSpec spec = liverAndSpleen();
		if (c.editSpec)
			c.editSpec(spec);
		auto dataset = TestSupport::makeSegmentationDataset(spec);
		SegmentationStorageIOD iod(*dataset);
		TestSupport::RecordedErrors errors(iod);
		std::vector<FrameDescriptor> frames;
		auto set = frameImages(iod, frames);
		// Errors raised while loading the frames are cleared, so only the errors of the
		// combination are compared.
		errors.errors.clear();
		if (c.editLoaded)
			c.editLoaded(*dataset, *set);
		int const before = set->size();
		// A failed combination returns false and leaves the image set as it was. After that,
		// loadFrameProperties for the first frame throws runtime_error.
		EXPECT_FALSE(iod.combineSegmentsAndSlices(*set));
		EXPECT_EQ(errors.messages(), (std::vector<std::string>{c.error}));
		EXPECT_EQ(set->size(), before);
		EXPECT_THROW(iod.loadFrameProperties(frames[0], *set), std::runtime_error);
	}
}

TEST(SegmentationCombination, SpacingIsEstimatedWithoutSpacingAttributes)
{
	TestSupport::SegmentationSpec spec;
	spec.segments = {{1, "Only"}};
	spec.frames = {{1, 0}, {1, 1}, {1, 2}};
	auto dataset = TestSupport::makeSegmentationDataset(spec);
	DcmItem* shared = nullptr;
	ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared).good());
	DcmItem* measures = nullptr;
	ASSERT_TRUE(shared->findAndGetSequenceItem(DCM_PixelMeasuresSequence, measures).good());
	// Both spacing elements are deleted from the shared Pixel Measures item, so the slice spacing
	// of 2.0 checked below cannot have been read from them.
	measures->findAndDeleteElement(DCM_SpacingBetweenSlices);
	measures->findAndDeleteElement(DCM_SliceThickness);

	SegmentationStorageIOD iod(*dataset);
	std::vector<FrameDescriptor> frames;
	auto set = frameImages(iod, frames);
	ASSERT_TRUE(iod.combineSegmentsAndSlices(*set));
	EXPECT_EQ(set->get()->descriptor().slices, 3);
	EXPECT_NEAR(set->get()->descriptor().spacing()[2], 2.0, 1e-9);
	// A single segment cannot overlap itself, so no overlap encoder is made.
	EXPECT_EQ(set->components().get<LabelDataComponent>()->overlapEncoder(), nullptr);
}

TEST(SegmentationCombination, FractionalFramesMustNotShareVoxels)
{
	TestSupport::SegmentationSpec spec;
	spec.segmentationType = "FRACTIONAL";
	spec.segments = {{1, "A"}, {2, "B"}};
	// Both frames sit on slice 0, so two segments claim the same voxels. Fractional data refuses
	// this, while binary data encodes it as overlap, as FrameImagesGiveTheReadersLabelVolume
	// shows.
	spec.frames = {{1, 0}, {2, 0}};
	auto dataset = TestSupport::makeSegmentationDataset(spec);
	SegmentationStorageIOD iod(*dataset);
	TestSupport::RecordedErrors errors(iod);
	std::vector<FrameDescriptor> frames;
	auto set = frameImages(iod, frames);
	errors.errors.clear();
	EXPECT_FALSE(iod.combineSegmentsAndSlices(*set));
	EXPECT_EQ(errors.messages(),
	          (std::vector<std::string>{"Corrupt file, tried to assign multiple probability values to the same voxel."}));
}

TEST(SegmentSplitting, MasksPerLabelNamedAndCroppedInPlace)
{
	DcmDataset dataset;
	SegmentationStorageIOD iod(dataset);
	// There are 6 voxels per slice and 10 slices, so slice z starts at index z * 6; slices 4 to 6
	// cover indices 24 to 41.
	ImageDescriptor descriptor(ImageDescriptor::UByte, 3, 2, 10);
	descriptor.setSpacing(Vector3d(0.5, 0.5, 2.0), true);
	auto memory = std::make_unique<TypedImage<unsigned char>>(descriptor);
	// Label 3 fills slices 4 to 6, label 5 one voxel of slice 0.
	for (int z = 4; z <= 6; ++z)
		for (int i = 0; i < 6; ++i)
			memory->setValue(static_cast<std::size_t>(z * 6 + i), 3);
	memory->setValue(1, 5);
	SharedImage image(std::move(memory));
	Matrix4d matrix = Matrix4d::Identity();
	matrix.block<3, 1>(0, 3) = Vector3d(10, -20, 30);
	image.setMatrix(matrix);

	LabelDataComponent labels;
	// splitIntoSegments makes one mask per label present, in ascending label order. Unnamed labels
	// are named "Unknown" plus their position among the new masks, and each mask is cropped to the
	// slices its label occupies.
	auto const segments = iod.splitIntoSegments(image, labels);
	ASSERT_EQ(segments.size(), 2u);
	EXPECT_EQ(segments[0].label, 3);
	EXPECT_EQ(segments[1].label, 5);
	EXPECT_EQ(labels.labelConfig(3)->name, "Unknown 0");
	EXPECT_EQ(labels.labelConfig(5)->name, "Unknown 1");
	EXPECT_EQ(labels.labelConfig(5)->segmentationAlgorithmName, "Auto generated from unknown pixel data");

	ASSERT_EQ(segments[0].mask->descriptor().slices, 3);
	SharedImage cropped(std::shared_ptr<MemImage>(segments[0].mask));
	// The cropped mask's matrix is shifted so that its pixel p lands where pixel p + (0, 0, 4) of
	// the full image lands, slice 4 being the first slice holding label 3.
	cropped.setMatrix(segments[0].matrix);
	for (Vector3d const& p : {Vector3d(0, 0, 0), Vector3d(2, 1, 2)})
		EXPECT_TRUE(cropped.pixelToWorld(p).isApprox(image.pixelToWorld(p + Vector3d(0, 0, 4)), 1e-12)) << p.transpose();
	// 18 voxels are 3 slices of 6, all set for label 3.
	for (std::size_t i = 0; i < 18; ++i)
		EXPECT_EQ(segments[0].mask->value(i), 1);
	EXPECT_EQ(segments[1].mask->descriptor().slices, 1);
	// Label 5's single slice is not cropped in plane to its one voxel: voxel 1 is set and voxel 0
	// is not.
	EXPECT_EQ(segments[1].mask->value(1), 1);
	EXPECT_EQ(segments[1].mask->value(0), 0);

	// An image with 16-bit voxels gives no segments at all.
	SharedImage notBytes(std::make_unique<TypedImage<std::uint16_t>>(4, 4));
	EXPECT_TRUE(iod.splitIntoSegments(notBytes, labels).empty());
}
