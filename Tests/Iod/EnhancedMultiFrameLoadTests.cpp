// The enhanced multi-frame IOD reading functional groups: frames from shared and per-frame
// groups, the sub-sequences it adds, the synthetic stack, the ordering by Dimension Index Values
// and the real 176-frame Philips enhanced MR shipped with nibabel.

#include "ImagePixelTestUtils.h"

#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <Host/Lib/Image.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::EnhancedMultiFrameImageIOD;
using Dicom::Error;
using Dicom::FrameDescriptor;
using PixelTest::ErrorLog;
using TestSupport::GroupPlacement;
using TestSupport::MultiFrameSpec;

namespace
{
	// Tests EnhancedMultiFrameImageIOD on datasets built by TestSupport::makeMultiFrameDataset
	// from a MultiFrameSpec, and on one real Philips enhanced MR file. Most tests wrap the dataset
	// in Loaded so an ErrorLog is attached to the IOD, call loadFrames and check the
	// FrameDescriptor list: per-frame against shared spacing and rescale, plane position and
	// orientation, the z stack built from Slice Thickness, and the errors recorded. Other tests
	// check the sub-sequences the IOD adds to the dataset it is built over, which macros the SOP
	// class makes mandatory, and the order given by sortByDimensionValues and sortAndGroupFrames,
	// down to the pixel values loaded.
	MultiFrameSpec ctSpec(int frames)
	{
		MultiFrameSpec spec = MultiFrameSpec::enhancedCT(6, 5, frames);
		spec.image.seedUids(13);
		// Pixel Spacing lists the row spacing first, so the descriptors below expect x = 0.6 and y
		// = 0.8.
		spec.image.pixelSpacing = {0.8, 0.6};
		// Stored with the intercept below as shift = -intercept = 100 and scale = 1 / slope = 0.5,
		// the values the tests expect.
		spec.image.rescaleSlope = 2.0;
		spec.image.rescaleIntercept = -100.0;
		return spec;
	}

	// The IOD over a dataset, with every error it records collected.
	struct Loaded
	{
		// The SOP class defaults to Enhanced CT. The IOD is built from the dataset held here.
		explicit Loaded(std::unique_ptr<DcmDataset> data, std::string const& uid = UID_EnhancedCTImageStorage)
			: dataset(std::move(data))
			, iod(std::make_unique<EnhancedMultiFrameImageIOD>(*dataset, uid))
		{
			log.attach(*iod);
		}
		// Declared before iod, so the dataset is set up before the IOD is built over it and is
		// destroyed after the IOD.
		std::unique_ptr<DcmDataset> dataset;
		std::unique_ptr<EnhancedMultiFrameImageIOD> iod;
		ErrorLog log;
	};

	// The translation column of the frame's 4 x 4 transformation, which the tests treat as the
	// frame centre.
	Vector3d centre(FrameDescriptor const& frame) { return frame.transformation.block<3, 1>(0, 3); }

	std::vector<int> frameIndices(std::vector<FrameDescriptor> const& frames)
	{
		std::vector<int> indices;
		for (auto const& frame : frames)
			indices.push_back(frame.frameIndex);
		return indices;
	}

	// Row-major pixel values of one group of frames loaded the way the loader does it.
	std::vector<double> loadPixels(EnhancedMultiFrameImageIOD& iod, std::vector<FrameDescriptor> const& group)
	{
		// The first frame's descriptor sets the size and type for all frames; only the slice count
		// changes, to the number of frames.
		ImageDescriptor descriptor = group.front().descriptor;
		descriptor.slices = static_cast<int>(group.size());
		auto image = MemImage::create(descriptor);
		for (std::size_t k = 0; k < group.size(); ++k)
			EXPECT_TRUE(iod.loadFrameData(group[k], *image, static_cast<int>(k)));
		// Read back through valueDouble, so the values are as stored, with no rescale applied.
		std::vector<double> values(image->descriptor().valueCount());
		for (std::size_t i = 0; i < values.size(); ++i)
			values[i] = image->valueDouble(i);
		return values;
	}

	// How many per-frame items to write for five frames, how many frames loadFrames must give, and
	// the InvalidValue message expected.
	struct ItemCountCase
	{
		int perFrameItems;
		int expectedFrames;
		std::string expectedMessage;  // empty: no InvalidValue record
	};

	class EnhancedMultiFramePerFrameItems : public ::testing::TestWithParam<ItemCountCase>
	{
	};

	TEST_P(EnhancedMultiFramePerFrameItems, EitherMatchTheFramesOrAreAbsent)
	{
		ItemCountCase const& c = GetParam();
		MultiFrameSpec spec = ctSpec(5);
		// Five frames with a different item count, so only 0 or 5 items can match.
		spec.perFrameItemCount = c.perFrameItems;
		Loaded loaded(TestSupport::makeMultiFrameDataset(spec));

		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();

		ASSERT_EQ(static_cast<int>(frames.size()), c.expectedFrames);
		if (c.expectedMessage.empty())
		{
			// Checks InvalidValue errors at Failure level.
			EXPECT_EQ(loaded.log.count(Error::InvalidValue, Error::Failure), 0u);
			// Without per-frame items every frame takes the shared spacing and rescale.
			for (int i = 0; i < c.expectedFrames; ++i)
			{
				EXPECT_EQ(frames[static_cast<std::size_t>(i)].frameIndex, i);
				EXPECT_DOUBLE_EQ(frames[static_cast<std::size_t>(i)].descriptor.spacing().x(), 0.6);
				EXPECT_DOUBLE_EQ(frames[static_cast<std::size_t>(i)].descriptor.spacing().y(), 0.8);
				EXPECT_DOUBLE_EQ(frames[static_cast<std::size_t>(i)].descriptor.shift, 100.0);
				EXPECT_DOUBLE_EQ(frames[static_cast<std::size_t>(i)].descriptor.scale, 0.5);
			}
			return;
		}
		// Exactly one failure is required, so the find_if below always finds an element to
		// dereference.
		ASSERT_EQ(loaded.log.count(Error::InvalidValue, Error::Failure), 1u);
		Error const& error = *std::find_if(loaded.log.errors.begin(), loaded.log.errors.end(),
		                                   [](Error const& e) { return e.code == Error::InvalidValue; });
		EXPECT_EQ(error.message, c.expectedMessage);
		EXPECT_EQ(error.tag, Dicom::TagProxy(DCM_PerFrameFunctionalGroupsSequence));
	}

	// Three items for five frames give no frames and the error; no items or five items give all
	// five frames. The double space in the message is part of the recorded text.
	INSTANTIATE_TEST_SUITE_P(
	    Counts, EnhancedMultiFramePerFrameItems,
	    ::testing::Values(ItemCountCase{3, 0,
	                                    "the per-frame functional group sequence does not contain enough items  (3 found 5 "
	                                    "required): (5200,9230) PerFrameFunctionalGroupsSequence"},
	                      ItemCountCase{0, 5, ""}, ItemCountCase{5, 5, ""}));

	TEST(EnhancedMultiFrameLoad, PerFrameSpacingAndRescaleBeatTheSharedOnes)
	{
		MultiFrameSpec spec = ctSpec(4);
		// Only frame 2 gets its own pixel measures and value transformation; the other frames rely
		// on the shared group.
		spec.perFrameExtra = [](DcmItem& item, int frame) {
			if (frame == 2)
			{
				TestSupport::addPixelMeasures(item, {0.5, 0.25}, 1.0);
				// Slope 4 and intercept 7, which the descriptor holds as scale 0.25 and shift -7.
				TestSupport::addPixelValueTransformation(item, 4.0, 7.0);
			}
		};
		Loaded loaded(TestSupport::makeMultiFrameDataset(spec));

		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();

		ASSERT_EQ(frames.size(), 4u);
		for (auto const& frame : frames)
		{
			bool const own = frame.frameIndex == 2;
			EXPECT_DOUBLE_EQ(frame.descriptor.spacing().x(), own ? 0.25 : 0.6) << frame.frameIndex;
			EXPECT_DOUBLE_EQ(frame.descriptor.spacing().y(), own ? 0.5 : 0.8) << frame.frameIndex;
			EXPECT_DOUBLE_EQ(frame.descriptor.shift, own ? -7.0 : 100.0) << frame.frameIndex;
			EXPECT_DOUBLE_EQ(frame.descriptor.scale, own ? 0.25 : 0.5) << frame.frameIndex;
			EXPECT_TRUE(frame.hasTransformation);
		}
	}

	TEST(EnhancedMultiFrameLoad, SharedPlaneValuesFillInOnlyWhatAPerFrameItemLacks)
	{
		MultiFrameSpec spec = ctSpec(3);
		spec.planePosition = GroupPlacement::Shared;
		spec.planeOrientation = GroupPlacement::Shared;
		// Position and orientation are shared, but frame 1 gets its own orientation: rows along +y
		// and columns along -z.
		spec.perFrameExtra = [](DcmItem& item, int frame) {
			if (frame == 1)
				TestSupport::addPlaneOrientation(item, {{0, 1, 0, 0, 0, -1}});
		};
		Loaded loaded(TestSupport::makeMultiFrameDataset(spec));

		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();

		ASSERT_EQ(frames.size(), 3u);
		// Frame size 5 x 6 with spacing 0.6 x 0.8: the centre lies (1.2, 2.0) from the first pixel.
		Vector3d const origin = spec.image.imagePosition(0);
		EXPECT_TRUE(centre(frames[0]).isApprox(origin + Vector3d(1.2, 2.0, 0.0), 1e-12));
		EXPECT_TRUE(centre(frames[2]).isApprox(centre(frames[0]), 1e-12));
		// Worked for frame 1: 1.2 along the row direction (0, 1, 0) and 2.0 along the column
		// direction (0, 0, -1) give (0, 1.2, -2.0).
		EXPECT_TRUE(centre(frames[1]).isApprox(origin + Vector3d(0.0, 1.2, -2.0), 1e-12));
		// The first column of the transformation is the row direction. Frame 2 keeps the shared
		// one, (1, 0, 0).
		EXPECT_TRUE((frames[1].transformation.block<3, 1>(0, 0).isApprox(Vector3d(0, 1, 0))));
		EXPECT_TRUE((frames[2].transformation.block<3, 1>(0, 0).isApprox(Vector3d(1, 0, 0))));
	}

	// A Slice Thickness value and whether the frames must be stacked along z from it.
	struct StackCase
	{
		double sliceThickness;
		bool stacked;
	};

	class EnhancedMultiFrameWithoutPlaneData : public ::testing::TestWithParam<StackCase>
	{
	};

	TEST_P(EnhancedMultiFrameWithoutPlaneData, StacksAlongZOnlyForAPositiveSliceThickness)
	{
		MultiFrameSpec spec = ctSpec(4);
		spec.planePosition = GroupPlacement::None;
		spec.planeOrientation = GroupPlacement::None;
		spec.image.sliceThickness = GetParam().sliceThickness;
		Loaded loaded(TestSupport::makeMultiFrameDataset(spec));

		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();

		ASSERT_EQ(frames.size(), 4u);
		for (auto const& frame : frames)
		{
			// With no plane data a frame is at the origin; when stacked it moves by thickness
			// times frame index, so with 2.5 frame 3 sits at z = 7.5.
			Matrix4d expected = Matrix4d::Identity();
			if (GetParam().stacked)
				expected(2, 3) = GetParam().sliceThickness * frame.frameIndex;
			EXPECT_TRUE(frame.transformation.isApprox(expected)) << frame.frameIndex;
			// A frame with no stack reports no transformation, even though it still holds the
			// identity.
			EXPECT_EQ(frame.hasTransformation, GetParam().stacked);
		}
		std::vector<Error> notices;
		for (auto const& e : loaded.log.errors)
			if (e.code == Error::NonStandardData)
				notices.push_back(e);
		// Stacking records exactly one NonStandardData notice; without a stack there is none.
		ASSERT_EQ(notices.size(), GetParam().stacked ? 1u : 0u);
		if (GetParam().stacked)
		{
			EXPECT_EQ(notices[0].type, Error::Minor);
			EXPECT_EQ(notices[0].tag, Dicom::TagProxy(DCM_SliceThickness));
			EXPECT_EQ(notices[0].message, "The dataset does not provide plane information but only 'Slice Thickness'. Spacing "
			                              "in z-direction might be incorrect.");
		}
	}

	// Zero and negative thicknesses do not stack.
	INSTANTIATE_TEST_SUITE_P(Thickness, EnhancedMultiFrameWithoutPlaneData,
	                         ::testing::Values(StackCase{2.5, true}, StackCase{0.0, false}, StackCase{-1.0, false}));

	TEST(EnhancedMultiFrameLoad, BuildingAddsTheFourSubSequencesToEveryGroupItem)
	{
		MultiFrameSpec spec = ctSpec(3);
		// With no value transformation in the input, that sub-sequence can only come from the IOD.
		spec.pixelValueTransformation = GroupPlacement::None;
		auto dataset = TestSupport::makeMultiFrameDataset(spec);
		// Only building the IOD changes the dataset; the loops below read the dataset, not the
		// IOD.
		EnhancedMultiFrameImageIOD iod(*dataset, UID_EnhancedCTImageStorage);

		for (DcmTagKey const& groups : {DCM_SharedFunctionalGroupsSequence, DCM_PerFrameFunctionalGroupsSequence})
		{
			DcmSequenceOfItems* sequence = nullptr;
			ASSERT_TRUE(dataset->findAndGetSequence(groups, sequence).good());
			ASSERT_GT(sequence->card(), 0u);
			for (unsigned long i = 0; i < sequence->card(); ++i)
				for (DcmTagKey const& sub : {DCM_PixelMeasuresSequence, DCM_PixelValueTransformationSequence,
				                             DCM_PlanePositionSequence, DCM_PlaneOrientationSequence})
				{
					DcmItem* item = nullptr;
					// Each shared and per-frame item must hold a first item of each of the four
					// sub-sequences.
					EXPECT_TRUE(sequence->getItem(i)->findAndGetSequenceItem(sub, item, 0).good())
					    << groups.toString() << " item " << i << " lacks " << sub.toString();
				}
		}
		// What was there is kept: the shared pixel spacing still reads.
		ASSERT_EQ(iod.SharedFunctionalGroupsSequence.size(), 1u);
		EXPECT_TRUE(iod.SharedFunctionalGroupsSequence[0].pixelMeasures.PixelSpacing.isValid());
	}

	TEST(EnhancedMultiFrameLoad, SegmentAndFrameContentAreMandatoryOnlyInSegmentations)
	{
		// An empty UID deletes the SOP Class UID from the dataset instead of setting it, and the
		// same empty UID is passed to the IOD.
		for (char const* uid : {UID_SegmentationStorage, UID_EnhancedCTImageStorage, ""})
		{
			auto dataset = TestSupport::makeMultiFrameDataset(ctSpec(2));
			if (*uid)
				dataset->putAndInsertString(DCM_SOPClassUID, uid);
			else
				dataset->findAndDeleteElement(DCM_SOPClassUID);
			EnhancedMultiFrameImageIOD iod(*dataset, uid);
			bool const segmentation = std::string(uid) == UID_SegmentationStorage;
			for (auto const& macro : iod.PerFrameFunctionalGroupsSequence)
			{
				// Both macros must be mandatory for segmentations and optional otherwise.
				EXPECT_EQ(macro->SegmentIdentificationSequence.isMandatory(), segmentation) << uid;
				EXPECT_EQ(macro->FrameContentSequence.isMandatory(), segmentation) << uid;
			}
		}
	}

	TEST(EnhancedMultiFrameLoad, SecondaryCaptureWithoutGroupsUsesTheTopLevelWithANotice)
	{
		MultiFrameSpec spec = MultiFrameSpec::secondaryCapture(4, 4, 3);
		spec.image.seedUids(5);
		auto dataset = TestSupport::makeMultiFrameDataset(spec);
		// Without a shared group the spacing and rescale must come from the top-level elements
		// added next.
		dataset->findAndDeleteElement(DCM_SharedFunctionalGroupsSequence);
		dataset->putAndInsertString(DCM_PixelSpacing, "0.5\\0.25");
		dataset->putAndInsertString(DCM_RescaleIntercept, "-3");
		Loaded loaded(std::move(dataset), UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);

		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();

		ASSERT_EQ(frames.size(), 3u);
		// Pixel Spacing "0.5\0.25" lists the row spacing first, so x is 0.25; the intercept -3
		// becomes shift 3.
		EXPECT_DOUBLE_EQ(frames[2].descriptor.spacing().x(), 0.25);
		EXPECT_DOUBLE_EQ(frames[2].descriptor.shift, 3.0);
		EXPECT_TRUE(loaded.log.contains("SharedFunctionalGroup is missing, using non-standard top-level items instead."));
		// Taking the values from the top level must not also raise missing-element warnings.
		EXPECT_EQ(loaded.log.count(Error::MissingElement, Error::Warning), 0u);
	}

	TEST(EnhancedMultiFrameLoad, CheckErrorsWantsExactlyOneSharedItem)
	{
		MultiFrameSpec spec = ctSpec(2);
		// One more item appended to the shared sequence makes two, where one is required.
		spec.image.extra = [](DcmDataset& dataset, int) { TestSupport::appendItem(dataset, DCM_SharedFunctionalGroupsSequence); };
		Loaded loaded(TestSupport::makeMultiFrameDataset(spec));

		loaded.iod->checkErrors();

		EXPECT_TRUE(loaded.log.contains("The shared functional group sequence must have a single item  (2 found): (5200,9229) "
		                                "SharedFunctionalGroupsSequence"));
	}

	// ---------------------------------------------------------------------------------------------
	// Dimension order

	TEST(EnhancedMultiFrameDimensions, FirstDimensionIsTheMostSignificantKey)
	{
		auto dataset = TestSupport::makeMultiFrameDataset(ctSpec(3));
		EnhancedMultiFrameImageIOD iod(*dataset, UID_EnhancedCTImageStorage);
		// Bare descriptors with only frameIndex set; the sort looks at nothing else of them here.
		std::vector<FrameDescriptor> frames(3);
		for (int i = 0; i < 3; ++i)
			frames[static_cast<std::size_t>(i)].frameIndex = i;

		std::vector<std::vector<int>> values{{2, 1}, {1, 2}, {1, 1}};
		// Sorting on the first dimension, with ties broken by the next: (1, 1) for frame 2 comes
		// before (1, 2) for frame 1, then (2, 1) for frame 0. Each value vector comes back in the
		// new order with one more value, equal here to the frame's index.
		iod.sortByDimensionValues(frames, values);
		EXPECT_EQ(frameIndices(frames), (std::vector<int>{2, 1, 0}));
		EXPECT_EQ(values, (std::vector<std::vector<int>>{{1, 1, 2}, {1, 2, 1}, {2, 1, 0}}));

		std::vector<std::vector<int>> equal{{1}, {1}, {0}};
		// Equal keys keep their current order: frames 2 and 1 both have 1 and stay as 2 then 1,
		// behind frame 0 with 0.
		iod.sortByDimensionValues(frames, equal);
		EXPECT_EQ(frameIndices(frames), (std::vector<int>{0, 2, 1}));
	}

	TEST(EnhancedMultiFrameDimensions, InconsistentValuesLeaveTheOrder)
	{
		auto dataset = TestSupport::makeMultiFrameDataset(ctSpec(3));
		EnhancedMultiFrameImageIOD iod(*dataset, UID_EnhancedCTImageStorage);
		std::vector<FrameDescriptor> frames(3);
		for (int i = 0; i < 3; ++i)
			frames[static_cast<std::size_t>(i)].frameIndex = 2 - i;

		// One set of values differs in length between frames, and the other has fewer vectors than
		// frames; either way the order is left as it was.
		for (std::vector<std::vector<int>> values : {std::vector<std::vector<int>>{{3, 1}, {2, 1, 1}, {1, 1}},
		                                             std::vector<std::vector<int>>{{3}, {1}}})
		{
			iod.sortByDimensionValues(frames, values);
			EXPECT_EQ(frameIndices(frames), (std::vector<int>{2, 1, 0}));
		}
	}

	TEST(EnhancedMultiFrameDimensions, IndexValuesNeedOneValuePerDimension)
	{
		MultiFrameSpec spec = ctSpec(2);
		// Two values per frame, so the dataset declares two dimensions.
		spec.dimensionIndexValues = {{1, 2}, {1, 1}};
		spec.perFrameExtra = [](DcmItem& item, int frame) {
			if (frame == 1)
			{
				DcmItem* content = nullptr;
				item.findAndGetSequenceItem(DCM_FrameContentSequence, content, 0);
				// Without this change, frame 1's (1, 1) would sort before frame 0's (1, 2), so the
				// stored order 0, 1 at the end shows that no sort took place.
				content->putAndInsertString(DCM_DimensionIndexValues, "1\\1\\1");
			}
		};
		Loaded loaded(TestSupport::makeMultiFrameDataset(spec));
		auto const& first = loaded.iod->PerFrameFunctionalGroupsSequence[0].FrameContentSequence[0];
		auto const& second = loaded.iod->PerFrameFunctionalGroupsSequence[1].FrameContentSequence[0];
		EXPECT_TRUE(first.DimensionIndexValues.isValid());
		EXPECT_TRUE(first.DimensionIndexValues.isMandatory());
		EXPECT_FALSE(second.DimensionIndexValues.isValid());

		// The three-value frame has no dimension values, so the frames stay in stored order.
		EXPECT_EQ(frameIndices(loaded.iod->loadFrames()), (std::vector<int>{0, 1}));
	}

	TEST(EnhancedMultiFrameDimensions, ShuffledFramesLoadIntoTheSameVolumeAsOrderedOnes)
	{
		MultiFrameSpec ordered = ctSpec(6);
		MultiFrameSpec shuffled = ordered;
		// Stored items are written in a shuffled order of the same six frames.
		shuffled.frameOrder = {3, 0, 5, 1, 4, 2};
		Loaded a(TestSupport::makeMultiFrameDataset(ordered));
		Loaded b(TestSupport::makeMultiFrameDataset(shuffled));

		std::vector<FrameDescriptor> const framesA = a.iod->loadFrames();
		std::vector<FrameDescriptor> const framesB = b.iod->loadFrames();
		// The dimension index (In-Stack Position) restores the acquisition order.
		EXPECT_EQ(frameIndices(framesB), (std::vector<int>{1, 3, 5, 0, 4, 2}));

		auto const volumesA = a.iod->sortAndGroupFrames(framesA);
		auto const volumesB = b.iod->sortAndGroupFrames(framesB);
		ASSERT_EQ(volumesA.size(), 1u);
		ASSERT_EQ(volumesB.size(), 1u);
		ASSERT_EQ(volumesB[0].size(), 6u);
		for (std::size_t k = 0; k < 6; ++k)
			EXPECT_TRUE(volumesA[0][k].transformation.isApprox(volumesB[0][k].transformation)) << k;
		std::vector<double> const pixelsA = loadPixels(*a.iod, volumesA[0]);
		EXPECT_EQ(pixelsA, loadPixels(*b.iod, volumesB[0]));
		// Index 5 * 6 * 4 + 7 is slice 4 of the 30-value frames, at offset 7: row 1, column 2 with
		// 5 columns. It is compared with the stored value, since no rescale is applied.
		EXPECT_EQ(pixelsA[5 * 6 * 4 + 7], static_cast<double>(ordered.image.storedValue(2, 1, 4)));
	}

	// ---------------------------------------------------------------------------------------------
	// Real material

	TEST(EnhancedMultiFrameRealFile, PhilipsEnhancedMrIsOneVolumeAtItsPerFramePositions)
	{
		std::filesystem::path const packed = TestSupport::nibabelDataDir() / "philips_mprage.dcm.gz";
		TESSARON_REQUIRE_FILE(packed);
		TestSupport::TempFolder folder("enhanced-mr");
		std::filesystem::path const file = folder / "philips_mprage.dcm";
		// The paths are passed as the shell's $0 and $1 rather than placed in the script text, so
		// spaces or quotes in them do no harm.
		auto const unpacked = TestSupport::runTool({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", packed.string(), file.string()});
		ASSERT_EQ(unpacked.exitCode, 0) << unpacked.errorOutput;
		auto format = TestSupport::readFile(file);
		DcmDataset& dataset = *format->getDataset();

		// The expectation straight from the file: each frame's Plane Position and Orientation.
		DcmSequenceOfItems* perFrame = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good());
		// The expected values come from the 176 per-frame items themselves.
		ASSERT_EQ(perFrame->card(), 176u);
		// Reads value i of a tag from the first item of a sub-sequence in the per-frame item at
		// index `frame`, so a frame's frameIndex is used as its item index.
		auto planeValue = [&](int frame, DcmTagKey const& sequence, DcmTagKey const& tag, unsigned long i) {
			DcmItem* item = nullptr;
			Float64 value = 0.0;
			EXPECT_TRUE(perFrame->getItem(static_cast<unsigned long>(frame))->findAndGetSequenceItem(sequence, item, 0).good());
			EXPECT_TRUE(item->findAndGetFloat64(tag, value, i).good());
			return value;
		};

		EnhancedMultiFrameImageIOD iod(dataset, UID_EnhancedMRImageStorage);
		ErrorLog log;
		log.attach(iod);
		std::vector<FrameDescriptor> const frames = iod.loadFrames();
		ASSERT_EQ(frames.size(), 176u);
		auto const volumes = iod.sortAndGroupFrames(frames);
		ASSERT_EQ(volumes.size(), 1u);
		// All 176 frames must form one volume, in the sorted order the loop below walks.
		ASSERT_EQ(volumes[0].size(), 176u);

		Vector3d previous = Vector3d::Zero();
		for (std::size_t k = 0; k < volumes[0].size(); ++k)
		{
			FrameDescriptor const& frame = volumes[0][k];
			EXPECT_EQ(frame.descriptor.width, 256);
			EXPECT_EQ(frame.descriptor.height, 256);
			EXPECT_DOUBLE_EQ(frame.descriptor.spacing().x(), 1.0);
			EXPECT_DOUBLE_EQ(frame.descriptor.shift, 0.0);
			// A scale of 1 / slope, so the file's rescale slope is about 2.1079.
			EXPECT_NEAR(frame.descriptor.scale, 1.0 / 2.10793650793650, 1e-12);
			Vector3d position, row, column;
			for (int i = 0; i < 3; ++i)
			{
				position[i] = planeValue(frame.frameIndex, DCM_PlanePositionSequence, DCM_ImagePositionPatient, i);
				row[i] = planeValue(frame.frameIndex, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient, i);
				column[i] = planeValue(frame.frameIndex, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient, i + 3);
			}
			// The centre of a 256 x 256 frame with spacing 1.0 lies (256 - 1) / 2 = 127.5 along
			// both unit directions from the first pixel.
			Vector3d const expected = position + 127.5 * row.normalized() + 127.5 * column.normalized();
			EXPECT_LT((centre(frame) - expected).norm(), 1e-9) << "slice " << k;
			if (k > 0)
			{
				// Neighbouring slices in the sorted volume must be 1.0 apart (within 1e-3), so
				// none is out of order or missing.
				EXPECT_NEAR((centre(frame) - previous).norm(), 1.0, 1e-3) << "slice " << k;
			}
			previous = centre(frame);
		}
		EXPECT_EQ(log.count(Error::InvalidValue, Error::Failure), 0u);
	}
}
