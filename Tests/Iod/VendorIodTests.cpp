// The vendor IODs: GE Signa Excite series grouped by their private trigger index, nuclear
// medicine frames placed from the detector information, and QLab ultrasound volume series cut
// into a time series of volumes. Fixtures are written with DCMTK, mirroring real objects.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomIOD_GE.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/NuclearMedicineImageIOD.h>
#include <Dicom/PhilipsQLabIOD.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::DicomGeSignaExciteIOD;
using Dicom::Error;
using Dicom::FrameDescriptor;
using TestSupport::SeriesSpec;

namespace
{
	// Tolerance used when comparing world positions and pixel spacings in these tests.
	constexpr double kMm = 1e-6;
	// With this creator, element 0xD7 of group 0019 is the trigger index;
	// UnreadableTriggerIndexStopsTheGrouping deletes it as tag (0019,10D7).
	constexpr char const* geCreator = "GEMS_ACQU_01";

	// ---- GE Signa Excite ----

	/// An MR series of the scanner: slice k carries trigger index keys[k] and Trigger Time
	/// 100 + 10 k, and lies at offsets[k] along the normal.
	SeriesSpec signaExciteSeries(std::vector<int> const& keys, std::vector<double> const& offsets,
	                             std::string const& model = "SIGNA EXCITE", std::string const& creator = geCreator)
	{
		// One slice per key, so keys and offsets must have equal length; the extra callback
		// indexes keys by slice number without a bounds check.
		SeriesSpec spec = SeriesSpec::mr(6, 5, static_cast<int>(keys.size()));
		spec.sliceOffsets = offsets;
		// Captures by value because the callback runs later, once per slice, when the datasets are
		// built; slice 2, for example, gets Trigger Time "120" and trigger index keys[2].
		spec.extra = [keys, model, creator](DcmDataset& dataset, int slice) {
			dataset.putAndInsertString(DCM_ManufacturerModelName, model.c_str());
			dataset.putAndInsertString(DCM_TriggerTime, std::to_string(100 + 10 * slice).c_str());
			// The index is written as SS from its decimal text, so negative keys such as -7 or -1
			// are stored as signed values.
			TestSupport::addPrivateElement(dataset, 0x0019, creator, 0xD7, EVR_SS,
			                               std::to_string(keys[static_cast<std::size_t>(slice)]));
		};
		return spec;
	}

	// Keeps the datasets alive next to the IODs built on them; frames are in dataset order, so the
	// frames of slice k follow those of slice k - 1.
	struct GeSeries
	{
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::vector<std::unique_ptr<DicomGeSignaExciteIOD>> iods;
		std::vector<FrameDescriptor> frames;

		/// The slice (dataset index) of every frame of every group.
		std::vector<std::vector<int>> slicesOf(std::vector<std::vector<FrameDescriptor>> const& groups) const
		{
			// Maps each frame back to its dataset by comparing its IOD pointer with iods; a frame
			// whose IOD is not in iods adds nothing, so a group can come out shorter than its
			// frame count.
			std::vector<std::vector<int>> result;
			for (auto const& group : groups)
			{
				result.emplace_back();
				for (FrameDescriptor const& frame : group)
					for (std::size_t k = 0; k < iods.size(); ++k)
						if (frame.iod == iods[k].get())
							result.back().push_back(static_cast<int>(k));
			}
			return result;
		}
	};

	// Builds one GE IOD per dataset through canLoad under MR Image Storage and collects every
	// frame each one loads.
	GeSeries geSeries(SeriesSpec const& spec)
	{
		GeSeries series;
		series.datasets = datasetsOf(spec);
		for (auto const& dataset : series.datasets)
		{
			// canLoad returns a generic IOD; ownership moves to the typed vector only after the
			// cast succeeds, so a non-GE result records a test failure and is destroyed at the end
			// of the iteration.
			std::unique_ptr<Dicom::IOD> iod = DicomGeSignaExciteIOD::canLoad(*dataset, UID_MRImageStorage);
			auto* ge = dynamic_cast<DicomGeSignaExciteIOD*>(iod.get());
			EXPECT_NE(ge, nullptr);
			if (!ge)
				continue;
			// release must come before emplace_back so the object is never owned by two
			// unique_ptrs at once.
			iod.release();
			series.iods.emplace_back(ge);
			for (FrameDescriptor const& frame : ge->loadFrames())
				series.frames.push_back(frame);
		}
		return series;
	}

	TEST(VendorIodGe, ContentTestNeedsTheModelNameAndAReadableTriggerIndex)
	{
		struct Case
		{
			char const* what;
			std::optional<std::string> model;
			bool withIndex;
			char const* sopClass;
			bool claimed;
		};
		// Only an exact model name, compared in any letter case, together with a trigger index, is
		// claimed; the SOP class passed in, even a private one, does not decide the claim.
		for (Case const& c : {Case{"upper case", "SIGNA EXCITE", true, UID_MRImageStorage, true},
		                      Case{"any letter case, any SOP class", "Signa Excite", true, UID_SecondaryCaptureImageStorage, true},
		                      Case{"private SOP class", "signa excite", true, "1.2.3.4", true},
		                      Case{"other model", "Signa Excite HD", true, UID_MRImageStorage, false},
		                      Case{"no model", std::nullopt, true, UID_MRImageStorage, false},
		                      Case{"no trigger index", "SIGNA EXCITE", false, UID_MRImageStorage, false}})
		{
			SCOPED_TRACE(c.what);
			DcmDataset dataset;
			if (c.model)
				dataset.putAndInsertString(DCM_ManufacturerModelName, c.model->c_str());
			if (c.withIndex)
				TestSupport::addPrivateElement(dataset, 0x0019, geCreator, 0xD7, EVR_SS, "2");
			std::unique_ptr<Dicom::IOD> iod = DicomGeSignaExciteIOD::canLoad(dataset, c.sopClass);
			// Both checks together show canLoad returns either this IOD or null, never another IOD
			// type.
			EXPECT_EQ(dynamic_cast<DicomGeSignaExciteIOD*>(iod.get()) != nullptr, c.claimed);
			EXPECT_EQ(iod != nullptr, c.claimed);
			if (iod)
			{
				// A claimed IOD reports the SOP class it was given and points at the caller's
				// dataset rather than a copy.
				EXPECT_EQ(iod->sopClassUid(), c.sopClass);
				EXPECT_EQ(iod->dataset(), &dataset);
			}
		}
	}

	TEST(VendorIodGe, TriggerIndexSurvivesExplicitVrFilesOnly)
	{
		// Implicit VR leaves a private attribute of an unknown creator without its VR (UN), so
		// only explicit VR files keep the index readable.
		TestSupport::TempFolder folder("vendor-ge");
		struct Case
		{
			E_TransferSyntax syntax;
			char const* creator;
			bool claimed;
		};
		// Explicit VR keeps the SS type in the file, so even an unknown creator is claimed, in
		// either byte order; implicit VR with an unknown creator leaves the value untyped and
		// unclaimed.
		for (Case const& c : {Case{EXS_LittleEndianExplicit, geCreator, true}, Case{EXS_BigEndianExplicit, "FIXTURE PRIVATE", true},
		                      Case{EXS_LittleEndianImplicit, "FIXTURE PRIVATE", false}})
		{
			SCOPED_TRACE(testing::Message() << "syntax " << c.syntax << ", creator " << c.creator);
			SeriesSpec spec = signaExciteSeries({-7}, {0.0}, "SIGNA EXCITE", c.creator);
			spec.transferSyntax = c.syntax;
			// Writing the slice to disk and reading it back is what applies the transfer syntax;
			// an in-memory dataset would keep its VR.
			std::filesystem::path const file = TestSupport::writeSlice(spec, 0, folder / "ge.dcm");
			std::shared_ptr<DcmDataset> dataset = readDataset(file);
			std::unique_ptr<Dicom::IOD> iod = DicomGeSignaExciteIOD::canLoad(*dataset, UID_MRImageStorage);
			ASSERT_EQ(iod != nullptr, c.claimed);
			if (iod)
			{
				// -7 checks that the signed value decodes correctly, including in big-endian byte
				// order.
				EXPECT_EQ(static_cast<DicomGeSignaExciteIOD&>(*iod).TriggerIndex.value(), -7);
			}
		}
	}

	TEST(VendorIodGe, FramesAreGroupedByTriggerIndexAndSortedByPosition)
	{
		struct Case
		{
			std::vector<int> keys;
			std::vector<double> offsets;
			std::vector<std::vector<int>> groups;  // slices per group, in image order
		};
		// The third case traces as keys 5, 5, 5 at offsets 2, 0, 1, giving one group ordered by
		// position: slices 1, 2, 0.
		for (Case const& c : std::vector<Case>{
		         // Keys 3, 1, 3, 2 give groups of keys 1, 2, 3; slice 2 lies before slice 0.
		         {{3, 1, 3, 2}, {4.0, 0.0, -2.0, 2.0}, {{1}, {3}, {2, 0}}},
		         // A negative index comes first; equal positions keep the input order.
		         {{2, -1, 2, 2}, {0.0, 0.0, 0.0, -6.0}, {{1}, {3, 0, 2}}},
		         {{5, 5, 5}, {2.0, 0.0, 1.0}, {{1, 2, 0}}},
		     })
		{
			SCOPED_TRACE(testing::Message() << "keys " << testing::PrintToString(c.keys));
			GeSeries series = geSeries(signaExciteSeries(c.keys, c.offsets));
			ASSERT_EQ(series.iods.size(), c.keys.size());
			// Any one IOD of the series can group the frames of all of them; groups come in
			// ascending key order, and inside a group frames come in ascending offset.
			auto const groups = series.iods.front()->sortAndGroupFrames(series.frames);
			EXPECT_EQ(series.slicesOf(groups), c.groups);
		}

		GeSeries series = geSeries(signaExciteSeries({1}, {0.0}));
		// No frames give no groups rather than one empty group.
		EXPECT_TRUE(series.iods.front()->sortAndGroupFrames({}).empty());
	}

	TEST(VendorIodGe, UnreadableTriggerIndexStopsTheGrouping)
	{
		GeSeries series = geSeries(signaExciteSeries({1, 2}, {0.0, 1.0}));
		ASSERT_EQ(series.iods.size(), 2u);
		// The element is removed after the IODs exist; the throw shows grouping reads the index
		// from the dataset at grouping time and stops the whole grouping instead of skipping the
		// slice.
		series.datasets[1]->findAndDeleteElement(DcmTagKey(0x0019, 0x10D7));
		EXPECT_THROW(series.iods.front()->sortAndGroupFrames(series.frames), Dicom::value_error);
	}

	TEST(VendorIodGe, TriggerTimeOfTheFirstSliceIsTheImageTime)
	{
		GeSeries series = geSeries(signaExciteSeries({1}, {0.0}));
		ASSERT_EQ(series.iods.size(), 1u);
		DicomGeSignaExciteIOD& iod = *series.iods.front();
		// Changed after construction, so the trigger time is read when the frame properties are
		// loaded.
		iod.dataset()->putAndInsertString(DCM_TriggerTime, "250");

		SharedImageSet set;
		FrameDescriptor frame = series.frames.front();
		frame.imageIndex = 4;
		frame.sliceIndex = 1;
		// Only the first slice of an image (sliceIndex 0) sets the image's timestamp; other slices
		// leave it unset.
		iod.loadFrameProperties(frame, set);
		EXPECT_FALSE(set.hasTimestamp(4));
		frame.sliceIndex = 0;
		iod.loadFrameProperties(frame, set);
		EXPECT_TRUE(set.hasTimestamp(4));
		EXPECT_DOUBLE_EQ(set.timestamp(4), 0.25);  // 250 ms

		// Without Trigger Time no timestamp is set, and no error is thrown.
		iod.dataset()->findAndDeleteElement(DCM_TriggerTime);
		frame.imageIndex = 2;
		iod.loadFrameProperties(frame, set);
		EXPECT_FALSE(set.hasTimestamp(2));
	}

	TEST(VendorIodGe, LoaderBuildsOneImagePerTriggerIndexWithItsTriggerTime)
	{
		// Two slices per index; the slices of one index are not adjacent in the series.
		SeriesSpec const spec = signaExciteSeries({2, 1, 3, 2, 1, 3}, {0.0, 0.0, 0.0, 3.0, 3.0, 3.0});
		// Traced: index 1 holds slices 1 and 4, index 2 holds slices 0 and 3, index 3 holds slices
		// 2 and 5, each pair at offsets 0 then 3; first slices 1, 0 and 2 give 110, 100 and 120
		// ms.
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		Errors errors(loader);
		std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.count(Error::Failure) + errors.count(Error::Warning), 0u) << errors.describe();
		SharedImageSet const& set = *sets.front();
		ASSERT_EQ(set.size(), 3);
		// Image k holds the slices of index k + 1 in position order; its time is the Trigger Time
		// of its first slice (100 + 10 x slice milliseconds) in seconds.
		std::vector<std::vector<int>> const slices{{1, 4}, {0, 3}, {2, 5}};
		std::vector<double> const seconds{0.110, 0.100, 0.120};
		for (int image = 0; image < 3; ++image)
		{
			SCOPED_TRACE(testing::Message() << "image " << image);
			SharedImage const& img = *set.get(image);
			ASSERT_EQ(img.descriptor().slices, 2);
			EXPECT_DOUBLE_EQ(set.timestamp(image), seconds[static_cast<std::size_t>(image)]);
			for (int k = 0; k < 2; ++k)
			{
				int const slice = slices[static_cast<std::size_t>(image)][static_cast<std::size_t>(k)];
				Vector3d const world = img.pixelToWorld(Vector3d(0, 0, k));
				// Voxel (0, 0, k) of the image must land on the Image Position of the source
				// slice, proving both the order and the geometry of each stack.
				EXPECT_LT((world - spec.imagePosition(slice)).norm(), kMm);
				// One pixel, column 2 of row 3, is enough to tell the source slice apart, since
				// the fixture pattern varies by slice.
				EXPECT_EQ(img.mem()->valueDouble(flatIndex(spec, 2, 3, k)), static_cast<double>(spec.storedValue(2, 3, slice)));
			}
		}
	}

	/// A slice of the scanner's series that differs from the others in one respect.
	struct OddSlice
	{
		// Label for the trace and, with spaces replaced, the test name.
		char const* what;
		int slice;                                ///< which slice of the series differs
		std::function<void(SeriesSpec&)> change;  ///< how
		char const* attributes;                   ///< the attributes the Warning names
		DcmTagKey tag;                            ///< the tag of the Warning
	};

	// Lets gtest print the parameter by its label in failure messages.
	std::ostream& operator<<(std::ostream& os, OddSlice const& c) { return os << c.what; }

	class VendorIodGeOddSlice : public testing::TestWithParam<OddSlice>
	{
	};

	/// Whether slice `slice` of the image holds exactly the pixels of slice `source` of `spec`.
	bool holdsSlice(SharedImage const& image, int slice, SeriesSpec const& spec, int source)
	{
		// The layout is checked first, so pixels are never compared through flatIndex with a
		// layout that differs from the image's; the x spacing is compared with the spec's second
		// Pixel Spacing component.
		ImageDescriptor const descriptor = image.descriptor();
		if (descriptor.width != spec.columns || descriptor.height != spec.rows ||
		    (descriptor.isSigned() != spec.isSigned) || std::abs(descriptor.spacing().x() - spec.pixelSpacing.y()) > kMm)
			return false;
		// Compares every pixel; with the pattern below each slice has distinct values, so at most
		// one source can match.
		for (int y = 0; y < spec.rows; ++y)
			for (int x = 0; x < spec.columns; ++x)
				if (image.mem()->valueDouble(flatIndex(spec, x, y, slice)) != static_cast<double>(spec.storedValue(x, y, source)))
					return false;
		return true;
	}

	// Two trigger indices of three slices each, one slice differing in size, pixel type or pixel
	// spacing. It was copied into an image of the other layout (pixels silently wrong), or, when
	// it came first, the other slices could not be copied into its image and the series was lost.
	TEST_P(VendorIodGeOddSlice, FormsAnImageOfItsOwnWithOneWarningNamingIt)
	{
		OddSlice const& c = GetParam();
		SeriesSpec small = signaExciteSeries({1, 1, 1, 2, 2, 2}, {0.0, 1.0, 2.0, 0.0, 1.0, 2.0});
		// Makes every slice unique, for example slice 4 at x 3, y 2 holds 4023.
		small.pattern = [](int x, int y, int slice, int) { return 1000 * slice + 10 * y + x; };
		SeriesSpec odd = small;
		c.change(odd);
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::vector<std::string> names;
		for (int k = 0; k < 6; ++k)
		{
			// Only the chosen slice is built from the changed spec; the rest share the small
			// layout.
			datasets.push_back(TestSupport::makeSliceDataset(k == c.slice ? odd : small, k));
			names.push_back("slice" + std::to_string(k) + ".dcm");
		}

		DicomLoader loader(datasets, nullptr, names);
		ASSERT_EQ(loader.datasets().size(), 6u);
		// The odd slice is still claimed by the GE IOD, so the layout clash reaches grouping
		// instead of being filtered out earlier.
		for (auto const& pair : loader.datasets())
			ASSERT_NE(dynamic_cast<DicomGeSignaExciteIOD*>(pair.iod.get()), nullptr);
		Errors errors(loader);
		std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
		EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
		ASSERT_EQ(errors.count(Error::Warning), 1u) << errors.describe();
		Error const& warning = errors.errors.front();
		EXPECT_EQ(warning.code, Error::InconsistentInput);
		EXPECT_EQ(warning.tag, Dicom::TagProxy(c.tag));
		// The warning must begin with the file name of the odd slice, then the attribute names,
		// then an opening parenthesis.
		std::string const prefix = names[static_cast<std::size_t>(c.slice)] + ": " + c.attributes + " (";
		EXPECT_EQ(warning.message.rfind(prefix, 0), 0u) << warning.message;
		EXPECT_NE(warning.message.find("; loaded as an image of its own"), std::string::npos) << warning.message;

		// Every slice of every image holds the pixels of exactly one dataset, every dataset is
		// somewhere, and the odd one is alone in its image.
		std::vector<int> found(6, 0);
		// Each output slice must match exactly one dataset, each dataset exactly once overall, and
		// the odd dataset must sit in a one-slice image.
		for (auto const& set : sets)
		{
			ASSERT_TRUE(set);
			for (int i = 0; i < set->size(); ++i)
			{
				SharedImage const& image = *set->get(i);
				int const slices = image.descriptor().slices;
				for (int k = 0; k < slices; ++k)
				{
					int matches = 0;
					for (int s = 0; s < 6; ++s)
						if (holdsSlice(image, k, s == c.slice ? odd : small, s))
						{
							++matches;
							++found[static_cast<std::size_t>(s)];
							if (s == c.slice)
							{
								EXPECT_EQ(slices, 1);
							}
						}
					EXPECT_EQ(matches, 1) << "set image " << i << " slice " << k;
				}
			}
		}
		EXPECT_EQ(found, std::vector<int>(6, 1));
	}

	// The cases put the odd slice first in trigger index 1 (slice 0), inside index 2 (slices 4 and
	// 5), and inside index 1 (slice 2).
	INSTANTIATE_TEST_SUITE_P(
	    Layouts, VendorIodGeOddSlice,
	    testing::Values(
	        OddSlice{"larger slice first", 0, [](SeriesSpec& s) { s.rows = 12; s.columns = 10; }, "Rows/Columns", DCM_Rows},
	        OddSlice{"larger slice inside", 4, [](SeriesSpec& s) { s.rows = 12; s.columns = 10; }, "Rows/Columns", DCM_Rows},
	        OddSlice{"signed slice", 2, [](SeriesSpec& s) { s.isSigned = true; }, "Bits Allocated/Pixel Representation",
	                 DCM_BitsAllocated},
	        OddSlice{"other pixel spacing", 5, [](SeriesSpec& s) { s.pixelSpacing = Eigen::Vector2d(0.7, 0.7); }, "Pixel Spacing",
	                 DCM_PixelSpacing}),
	    [](testing::TestParamInfo<OddSlice> const& info) {
		    // Spaces become underscores because gtest parameter names allow only letters, digits
		    // and underscores.
		    std::string name = info.param.what;
		    std::replace(name.begin(), name.end(), ' ', '_');
		    return name;
	    });

	// ---- Nuclear medicine ----

	/// A multi-frame NM object of `frames` frames 2.5 mm apart whose placement comes from one
	/// Detector Information Sequence item (top-level plane attributes removed).
	std::unique_ptr<DcmDataset> nuclearMedicineDataset(int frames, std::vector<std::string> const& imageType, bool withDetector)
	{
		// The frame count becomes the stack depth; the plane attributes written by the MR fixture
		// are deleted again in the extra callback.
		SeriesSpec image = SeriesSpec::mr(4, 6, frames);
		image.sopClassUid = UID_NuclearMedicineImageStorage;
		image.modalityText = "NM";
		image.imageType = imageType;
		image.spacingBetweenSlices = 2.5;
		image.writeSpacingBetweenSlices = true;
		// Removing the top-level Image Position and Orientation leaves the detector item as the
		// only placement source; with withDetector false there is none.
		image.extra = [withDetector](DcmDataset& dataset, int) {
			dataset.findAndDeleteElement(DCM_ImagePositionPatient);
			dataset.findAndDeleteElement(DCM_ImageOrientationPatient);
			dataset.putAndInsertString(DCM_SpacingBetweenSlices, "2.5");
			if (!withDetector)
				return;
			DcmItem& detector = TestSupport::appendItem(dataset, DCM_DetectorInformationSequence);
			// Row direction (0, 1, 0) and column direction (0, 0, -1), first pixel at (10, -20,
			// 30).
			detector.putAndInsertString(DCM_ImagePositionPatient, "10\\-20\\30");
			detector.putAndInsertString(DCM_ImageOrientationPatient, "0\\1\\0\\0\\0\\-1");
		};
		return TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::classic(image));
	}

	TEST(VendorIodNuclearMedicine, DetectorInformationPlacesTheFrames)
	{
		std::unique_ptr<DcmDataset> dataset = nuclearMedicineDataset(5, {"ORIGINAL", "PRIMARY", "TOMO"}, true);
		NuclearMedicineImageIOD iod(*dataset, UID_NuclearMedicineImageStorage);
		Errors errors(iod);
		std::vector<FrameDescriptor> const frames = iod.loadFrames();
		ASSERT_EQ(frames.size(), 5u);
		EXPECT_EQ(errors.count(Error::PartiallySupported, Error::Minor), 0u) << errors.describe();
		EXPECT_EQ(errors.count(Error::NonStandardData, Error::Minor), 0u) << errors.describe();

		// Rows run along +y, columns along -z; the stack advances along their cross product, -x.
		Vector3d const row(0, 1, 0), column(0, 0, -1), normal(-1, 0, 0);
		ImageDescriptor const& descriptor = frames.front().descriptor;
		// The transformation's translation is the frame centre: the first pixel position plus half
		// the in-plane extent along the row and column directions.
		Vector3d const centre0 = Vector3d(10, -20, 30) + (descriptor.width - 1) * 0.5 * descriptor.spacing().x() * row +
		                         (descriptor.height - 1) * 0.5 * descriptor.spacing().y() * column;
		for (std::size_t k = 0; k < frames.size(); ++k)
		{
			SCOPED_TRACE(testing::Message() << "frame " << k);
			FrameDescriptor const& frame = frames[k];
			EXPECT_EQ(frame.frameIndex, static_cast<int>(k));
			EXPECT_TRUE(frame.hasTransformation);
			// Columns 0 and 1 of the transformation are the unit row and column directions, with
			// no spacing folded in.
			EXPECT_LT((frame.transformation.block<3, 1>(0, 0) - row).norm(), 1e-12);
			EXPECT_LT((frame.transformation.block<3, 1>(0, 1) - column).norm(), 1e-12);
			// Frame k lies 2.5 k further along -x, so frame 2 is centred 5 units from centre0.
			EXPECT_LT((frame.transformation.block<3, 1>(0, 3) - (centre0 + 2.5 * static_cast<double>(k) * normal)).norm(), kMm);
		}
	}

	TEST(VendorIodNuclearMedicine, NoticesNameUnorderedImageTypesAndMissingDetectorInformation)
	{
		struct Case
		{
			std::vector<std::string> imageType;
			bool withDetector;
			std::vector<std::string> messages;
		};
		// A notice names the third Image Type value, matched in exact case: 'GATED TOMO', 'WHOLE
		// BODY' and lowercase 'tomo' are noticed, while TOMO, STATIC, RECON TOMO and a two-value
		// type are not.
		std::string const gated = "Images of type 'GATED TOMO' are not fully supported yet. The order of frames might be wrong";
		std::string const noDetector = "Detector Information Sequence is missing, transformation might be wrong";
		for (Case const& c : std::vector<Case>{
		         {{"DERIVED", "PRIMARY", "GATED TOMO"}, true, {gated}},
		         {{"DERIVED", "PRIMARY", "TOMO"}, true, {}},
		         {{"ORIGINAL", "PRIMARY", "STATIC"}, true, {}},
		         {{"ORIGINAL", "PRIMARY", "RECON TOMO", "EMISSION"}, true, {}},
		         {{"ORIGINAL", "PRIMARY", "tomo"}, true, {"Images of type 'tomo' are not fully supported yet. The order of frames might be wrong"}},
		         {{"DERIVED", "PRIMARY"}, true, {}},
		         {{"ORIGINAL", "PRIMARY", "WHOLE BODY"}, false,
		          {"Images of type 'WHOLE BODY' are not fully supported yet. The order of frames might be wrong", noDetector}},
		         {{"ORIGINAL", "PRIMARY", "STATIC"}, false, {noDetector}},
		     })
		{
			SCOPED_TRACE(testing::PrintToString(c.imageType) + (c.withDetector ? " with detector" : " without detector"));
			std::unique_ptr<DcmDataset> dataset = nuclearMedicineDataset(3, c.imageType, c.withDetector);
			NuclearMedicineImageIOD iod(*dataset, UID_NuclearMedicineImageStorage);
			Errors errors(iod);
			std::vector<FrameDescriptor> const frames = iod.loadFrames();
			EXPECT_EQ(frames.size(), 3u);
			std::vector<std::string> notices;
			// Only these two kinds of notice are collected; other errors of the load are ignored
			// here.
			for (Error const& e : errors.errors)
				if (e.code == Error::PartiallySupported || (e.code == Error::NonStandardData && e.tag == Dicom::TagProxy(DCM_DetectorInformationSequence)))
				{
					EXPECT_EQ(e.type, Error::Minor);
					EXPECT_EQ(e.tag, Dicom::TagProxy(e.code == Error::PartiallySupported ? DCM_ImageType : DCM_DetectorInformationSequence));
					notices.push_back(e.message);
				}
			EXPECT_EQ(notices, c.messages) << errors.describe();
			if (!c.withDetector)
			{
				// Without the detector item the frames carry no transformation at all.
				EXPECT_FALSE(frames.front().hasTransformation);
			}
		}
	}

	TEST(VendorIodNuclearMedicine, EveryLoadReportsTheMissingDetectorOnceAndWritingIsRefused)
	{
		std::unique_ptr<DcmDataset> dataset = nuclearMedicineDataset(2, {"ORIGINAL", "PRIMARY", "TOMO"}, false);
		NuclearMedicineImageIOD iod(*dataset, UID_NuclearMedicineImageStorage);
		Errors errors(iod);
		iod.loadFrames();
		iod.loadFrames();
		// The missing detector is reported on every loadFrames call, not remembered from the
		// first.
		EXPECT_EQ(errors.withMessage("Detector Information Sequence is missing, transformation might be wrong"), 2u);

		SharedImageSet set;
		// try/catch rather than EXPECT_THROW so the exception text can be checked as well.
		try
		{
			iod.save(set, 0, 0);
			ADD_FAILURE() << "save did not throw";
		}
		catch (std::runtime_error const& e)
		{
			EXPECT_STREQ(e.what(), "Not implemented");
		}
		EXPECT_THROW(iod.savePixelData(set, 0, 0), std::runtime_error);
	}

	// ---- Philips QLab ----

	struct QLabSpec
	{
		// The defaults describe 4 volumes of 30 slices stored as 120 frames; unit 3 is centimetres
		// in DICOM, so deltas 0.02, 0.03 and 0.05 become 0.2, 0.3 and 0.5 mm.
		int volumes = 4;
		std::optional<int> slicesPerVolume = 30;
		int storedFrames = 120;
		std::optional<int> unitX = 3, unitY = 3, unitZ = 3;
		std::optional<double> deltaX = 0.02, deltaY = 0.03, deltaZ = 0.05;
		std::optional<double> frameTime = 40.0;
	};

	/// What QLab writes: one ultrasound object of `storedFrames` frames (5 x 6 pixels, frame f
	/// holding the fixture pattern of slice f) whose Number of Frames counts volumes, with the
	/// slices per volume and the z calibration in the private group 3001.
	SeriesSpec qlabImage(QLabSpec const& q)
	{
		SeriesSpec image = SeriesSpec::mr(5, 6, q.storedFrames);
		image.sopClassUid = PhilipsQLabIOD::privateSopClassUid;
		image.modalityText = "US";
		// Number of Frames is overwritten with the volume count, and placement and Pixel Spacing
		// are removed, so the IOD must build its own stack and take spacing from the calibration.
		image.extra = [q](DcmDataset& dataset, int) {
			dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(q.volumes).c_str());
			for (DcmTagKey const& key : {DCM_ImagePositionPatient, DCM_ImageOrientationPatient, DCM_PixelSpacing})
				dataset.findAndDeleteElement(key);
			// Group 3001 under the creator "PHILIPS QLAB" holds slices per volume (01), the z unit
			// (02) and the z delta (03); each optional field left empty is not written.
			if (q.slicesPerVolume)
				TestSupport::addPrivateElement(dataset, 0x3001, "PHILIPS QLAB", 0x01, EVR_UL, std::to_string(*q.slicesPerVolume));
			if (q.unitZ)
				TestSupport::addPrivateElement(dataset, 0x3001, "PHILIPS QLAB", 0x02, EVR_US, std::to_string(*q.unitZ));
			if (q.deltaZ)
				TestSupport::addPrivateElement(dataset, 0x3001, "PHILIPS QLAB", 0x03, EVR_FD, Dicom::toDecimalString(*q.deltaZ, 16));
			if (q.unitX)
				dataset.putAndInsertUint16(DCM_PhysicalUnitsXDirection, static_cast<Uint16>(*q.unitX));
			if (q.unitY)
				dataset.putAndInsertUint16(DCM_PhysicalUnitsYDirection, static_cast<Uint16>(*q.unitY));
			if (q.deltaX)
				dataset.putAndInsertFloat64(DCM_PhysicalDeltaX, *q.deltaX);
			if (q.deltaY)
				dataset.putAndInsertFloat64(DCM_PhysicalDeltaY, *q.deltaY);
			if (q.frameTime)
				dataset.putAndInsertString(DCM_FrameTime, Dicom::toDecimalString(*q.frameTime, 16).c_str());
		};
		return image;
	}

	std::unique_ptr<DcmDataset> qlabDataset(QLabSpec const& q)
	{
		return TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::classic(qlabImage(q)));
	}

	TEST(VendorIodQLab, FramesAreVolumesOfSlicesOnASyntheticStack)
	{
		struct Case
		{
			char const* what;
			QLabSpec q;
			Vector3d spacing;
			bool metric;
			double zStep;
			std::string notice;  // empty: none
		};
		// Only the base case is metric: a missing or zero delta, or a missing unit, falls back to
		// spacing 1 and a z step of 1; units other than all 3 give a notice unless all three are
		// missing.
		QLabSpec const base;
		auto with = [&base](void (*change)(QLabSpec&)) {
			QLabSpec q = base;
			change(q);
			return q;
		};
		std::vector<Case> const cases{
		    {"centimetres with deltas", base, Vector3d(0.2, 0.3, 1.0), true, 0.5, ""},
		    {"no z delta", with([](QLabSpec& q) { q.deltaZ.reset(); }), Vector3d(1, 1, 1), false, 1.0, ""},
		    {"zero x delta", with([](QLabSpec& q) { q.deltaX = 0.0; }), Vector3d(1, 1, 1), false, 1.0, ""},
		    {"no z unit", with([](QLabSpec& q) { q.unitZ.reset(); }), Vector3d(1, 1, 1), false, 1.0,
		     "Unsupported PhysicalUnits*Direction: 3, 3, 0"},
		    {"millimetre x", with([](QLabSpec& q) { q.unitX = 2; }), Vector3d(1, 1, 1), false, 1.0,
		     "Unsupported PhysicalUnits*Direction: 2, 3, 3"},
		    {"no units", with([](QLabSpec& q) { q.unitX.reset(); q.unitY.reset(); q.unitZ.reset(); }), Vector3d(1, 1, 1), false, 1.0, ""},
		};
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.what);
			std::unique_ptr<DcmDataset> dataset = qlabDataset(c.q);
			PhilipsQLabIOD iod(*dataset, PhilipsQLabIOD::privateSopClassUid);
			Errors errors(iod);
			std::vector<FrameDescriptor> const frames = iod.loadFrames();
			// All 120 stored frames are returned, even though Number of Frames says 4.
			ASSERT_EQ(frames.size(), 120u);
			for (int v = 0; v < 4; ++v)
				for (int s = 0; s < 30; ++s)
				{
					FrameDescriptor const& frame = frames[static_cast<std::size_t>(v * 30 + s)];
					ASSERT_EQ(frame.iod, &iod);
					ASSERT_EQ(frame.frameIndex, v * 30 + s);
					ASSERT_TRUE(frame.hasTransformation);
					// Image and slice indices stay -1 here; they are assigned later, when frames
					// are grouped into images.
					ASSERT_EQ(frame.imageIndex, -1);
					ASSERT_EQ(frame.sliceIndex, -1);
					Matrix4d expected = Matrix4d::Identity();
					// The stack depends only on the slice within the volume, so all four volumes
					// share the same placement; with deltas the step is 0.5 while the descriptor's
					// z spacing stays 1.0.
					expected(2, 3) = c.zStep * s;
					ASSERT_LT((frame.transformation - expected).norm(), 1e-12) << v << "/" << s;
				}
			ImageDescriptor const& descriptor = frames.front().descriptor;
			EXPECT_EQ(descriptor.width, 6);
			EXPECT_EQ(descriptor.height, 5);
			EXPECT_LT((descriptor.spacing() - c.spacing).norm(), 1e-12);
			EXPECT_EQ(descriptor.isMetric(), c.metric);
			if (c.notice.empty())
				EXPECT_EQ(errors.count(Error::UnsupportedValue, Error::Minor), 0u) << errors.describe();
			else
			{
				ASSERT_EQ(errors.withMessage(c.notice), 1u) << errors.describe();
				for (Error const& e : errors.errors)
					if (e.message == c.notice)
					{
						EXPECT_EQ(e.code, Error::UnsupportedValue);
						EXPECT_EQ(e.type, Error::Minor);
						// The notice is tagged with the x unit even when the z unit is the one
						// that is missing.
						EXPECT_EQ(e.tag, Dicom::TagProxy(DCM_PhysicalUnitsXDirection));
					}
			}
		}
	}

	TEST(VendorIodQLab, GroupsAreCompleteVolumesInOrder)
	{
		struct Case
		{
			std::optional<int> slicesPerVolume;
			int volumes;
			int frames;                  // handed to the grouping
			std::vector<int> groupSizes;
		};
		// Two full volumes of 3 use frames 0 to 5, and frame 6 is left out; a missing or zero
		// slice count makes each frame a group of its own.
		for (Case const& c : std::vector<Case>{{30, 4, 120, {30, 30, 30, 30}},
		                                       {3, 7, 7, {3, 3}},  // the seventh frame is dropped
		                                       {std::nullopt, 3, 3, {1, 1, 1}},
		                                       {0, 3, 3, {1, 1, 1}}})
		{
			SCOPED_TRACE(testing::Message() << "S " << c.slicesPerVolume.value_or(-1) << ", frames " << c.frames);
			QLabSpec q;
			q.slicesPerVolume = c.slicesPerVolume;
			q.volumes = c.volumes;
			q.storedFrames = c.frames;
			std::unique_ptr<DcmDataset> dataset = qlabDataset(q);
			PhilipsQLabIOD iod(*dataset, PhilipsQLabIOD::privateSopClassUid);
			std::vector<FrameDescriptor> frames;
			for (int f = 0; f < c.frames; ++f)
			{
				FrameDescriptor frame;
				frame.iod = &iod;
				frame.frameIndex = f;
				frames.push_back(frame);
			}
			auto const groups = iod.sortAndGroupFrames(frames);
			std::vector<int> sizes;
			// next checks that groups are consecutive runs of frame indices starting at 0.
			int next = 0;
			for (auto const& group : groups)
			{
				sizes.push_back(static_cast<int>(group.size()));
				for (FrameDescriptor const& frame : group)
					EXPECT_EQ(frame.frameIndex, next++);
			}
			EXPECT_EQ(sizes, c.groupSizes);
		}

		// A count of 0 slices or volumes gives no frames at all.
		QLabSpec none;
		// The other defaults stay (4 volumes, 120 stored frames), yet a slice count of 0 alone
		// empties the result.
		none.slicesPerVolume = 0;
		std::unique_ptr<DcmDataset> dataset = qlabDataset(none);
		PhilipsQLabIOD iod(*dataset, PhilipsQLabIOD::privateSopClassUid);
		EXPECT_TRUE(iod.loadFrames().empty());
	}

	TEST(VendorIodQLab, FrameTimeStepsTheImagesAndWritingIsRefused)
	{
		std::unique_ptr<DcmDataset> dataset = qlabDataset(QLabSpec());
		PhilipsQLabIOD iod(*dataset, PhilipsQLabIOD::privateSopClassUid);
		SharedImageSet set;
		FrameDescriptor frame;
		frame.iod = &iod;
		// A frame time of 40 ms gives volume v a timestamp of 0.04 v seconds, set only by its
		// first slice.
		for (int image = 0; image < 4; ++image)
		{
			frame.imageIndex = image;
			frame.sliceIndex = 1;
			iod.loadFrameProperties(frame, set);
			EXPECT_FALSE(set.hasTimestamp(image));
			frame.sliceIndex = 0;
			iod.loadFrameProperties(frame, set);
			EXPECT_DOUBLE_EQ(set.timestamp(image), 0.04 * image);
		}
		// Frame properties add no parameters to the set.
		EXPECT_TRUE(set.properties()->params().empty());  // no common attributes, no rescale type

		EXPECT_THROW(iod.save(set, 0, 0), std::runtime_error);
		EXPECT_THROW(iod.savePixelData(set, 0, 0), std::runtime_error);
	}

	TEST(VendorIodQLab, LoaderBuildsATimeSeriesOfVolumes)
	{
		QLabSpec const q;
		SeriesSpec const image = qlabImage(q);
		std::shared_ptr<DcmDataset> dataset(qlabDataset(q));
		// The single-dataset constructor is enough; grouping and geometry come from the IOD alone.
		DicomLoader loader(dataset);
		Errors errors(loader);
		std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.count(Error::Failure) + errors.count(Error::Warning), 0u) << errors.describe();
		SharedImageSet const& set = *sets.front();
		ASSERT_EQ(set.size(), 4);
		for (int v = 0; v < 4; ++v)
		{
			SCOPED_TRACE(testing::Message() << "volume " << v);
			SharedImage const& volume = *set.get(v);
			ImageDescriptor const descriptor = volume.descriptor();
			ASSERT_EQ(descriptor.slices, 30);
			// Spacing 0.2, 0.3, 0.5 mm comes from the centimetre calibration, z included.
			EXPECT_LT((descriptor.spacing() - Vector3d(0.2, 0.3, 0.5)).norm(), 1e-9);
			EXPECT_TRUE(descriptor.isMetric());
			EXPECT_NEAR(set.timestamp(v), 0.04 * v, 1e-12);
			// The corner pixels and one inside pixel are checked; volume v slice s comes from
			// stored frame v * 30 + s, for example v 2, s 17 from frame 77.
			for (int s : {0, 17, 29})
				for (auto [x, y] : {std::pair{0, 0}, std::pair{5, 4}, std::pair{3, 2}})
					EXPECT_EQ(volume.mem()->valueDouble(flatIndex(image, x, y, s)), static_cast<double>(image.storedValue(x, y, v * 30 + s)))
					    << x << "," << y << "," << s;
		}
	}
}
