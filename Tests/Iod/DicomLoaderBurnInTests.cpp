// Rescale that differs between the frames of one image is burned into the pixels, and time stamps
// of the images of one set.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomLoader.h>

#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	// Compared exactly with the logged text, so any wording change in the loader breaks these
	// counts.
	constexpr char const* kBurnWarning = "Detected different rescale values per frame, rescale will be burned into pixel data!";
	constexpr char const* kRangeWarning =
	    "Detected frame with shift/scale pair which exceeds the value range. Casting all frames to Float.";
	constexpr char const* kFractionWarning =
	    "Detected frame with shift/scale pair which gives non-integer values. Casting all frames to Float.";

	/// Every value of image `image` is the modality value of the fixture's slice `slices[k]`, within
	/// `tolerance` relative to its size.
	void expectRealValues(SharedImageSet const& set, int image, SeriesSpec const& spec, std::vector<int> const& slices,
	                      double tolerance)
	{
		// Frame k of the image must hold fixture slice slices[k], so a volume built from slices 5
		// to 9 is checked with range(5, 10). The tolerance scales with |expected| above 1: 1e-6 on
		// 500 allows 5e-4.
		for (std::size_t k = 0; k < slices.size(); ++k)
			for (int y = 0; y < spec.rows; ++y)
				for (int x = 0; x < spec.columns; ++x)
				{
					double const expected = spec.modalityValue(x, y, slices[k]);
					double const actual = realValue(set, image, flatIndex(spec, x, y, static_cast<int>(k)));
					ASSERT_NEAR(actual, expected, tolerance * std::max(1.0, std::abs(expected)))
					    << "image " << image << " slice " << k << " at " << x << "," << y;
				}
	}

	// Half-open range: range(3, 8) gives 3, 4, 5, 6, 7.
	std::vector<int> range(int begin, int end)
	{
		std::vector<int> values;
		for (int i = begin; i < end; ++i)
			values.push_back(i);
		return values;
	}

	struct BurnCase
	{
		char const* name;
		std::function<SeriesSpec()> make;
		int pixelType;
		double shift;
		// Expected descriptor shift and scale; in the uniform case an intercept of -1024 gives
		// shift 1024, so the real value is the stored one minus the shift.
		double scale;
		// Compared by pointer with the constants above, so it must be one of them or null.
		char const* castWarning;  // null: the type is kept
		double tolerance;         // relative; 0 for exact values
	};

	std::ostream& operator<<(std::ostream& os, BurnCase const& c) { return os << c.name; }

	class DicomLoaderBurnIn : public ::testing::TestWithParam<BurnCase>
	{
	};

	// Each case holds one series and must load as one set with one image.
	TEST_P(DicomLoaderBurnIn, KeepsEverySlicesValues)
	{
		BurnCase const& c = GetParam();
		SeriesSpec const spec = c.make();
		CapturingLogSink log;
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), 1);
		ImageDescriptor const descriptor = sets[0]->get(0)->descriptor();
		EXPECT_EQ(descriptor.pixelType, c.pixelType);
		EXPECT_DOUBLE_EQ(descriptor.shift, c.shift);
		EXPECT_DOUBLE_EQ(descriptor.scale, c.scale);
		expectRealValues(*sets[0], 0, spec, range(0, spec.numSlices()), c.tolerance);

		// Only the uniform case expects no burn warning; the check is keyed on the case name, so
		// renaming that case changes the expectation.
		bool const uniform = std::string(c.name) == "OneRescaleForAllFramesIsLeftAlone";
		EXPECT_EQ(log.count(Log::Warn, "DICOM", kBurnWarning), uniform ? 0 : 1);
		for (char const* warning : {kRangeWarning, kFractionWarning})
			EXPECT_EQ(log.count(Log::Warn, "DICOM", warning), c.castWarning == warning ? 1 : 0) << warning;
	}

	// Seeding gives each case its own deterministic UIDs, so cases do not share instances.
	SeriesSpec base(SeriesSpec spec, std::uint64_t seed)
	{
		spec.seedUids(seed);
		return spec;
	}

	INSTANTIATE_TEST_SUITE_P(
	    Cases, DicomLoaderBurnIn,
	    ::testing::Values(
	        BurnCase{"NegativeInterceptsOnUnsigned16BecomeFloat",
	                 [] {
		                 // An intercept of -1024 makes real values negative, which unsigned 16-bit
		                 // cannot hold, so the range warning is raised, the image becomes Float
		                 // and its shift drops to 0.
		                 SeriesSpec spec = base(SeriesSpec::mr(8, 8, 5), 1);
		                 spec.writeRescale = true;
		                 spec.sliceIntercepts = {-1024, -1000, -1024, -1000, -1024};
		                 return spec;
	                 },
	                 ImageDescriptor::Float, 0.0, 1.0, kRangeWarning, 0.0},
	        BurnCase{"SignedInterceptsInRangeStaySigned",
	                 [] {
		                 // Intercepts 0 and 10 on signed CT keep every real value within Short.
		                 SeriesSpec spec = base(SeriesSpec::ct(8, 8, 5), 2);
		                 spec.sliceIntercepts = {0, 10, 0, 10, 0};
		                 return spec;
	                 },
	                 ImageDescriptor::Short, 0.0, 1.0, nullptr, 0.0},
	        BurnCase{"Unsigned8BitFrom10To200StaysInType",
	                 [] {
		                 SeriesSpec spec = base(SeriesSpec::ct(8, 8, 5), 3);
		                 spec.bitsAllocated = 8;
		                 spec.bitsStored = 8;
		                 spec.isSigned = false;
		                 // x + 8y runs 0 to 63, and *180/63 maps that to 0 to 180. Adding
		                 // intercepts of 10 and 20 gives real values 10 to 200. With shift -10 the
		                 // stored values run 0 to 190, which fits UByte.
		                 spec.pattern = [](int x, int y, int, int) { return std::int64_t(x + 8 * y) * 180 / 63; };
		                 spec.sliceIntercepts = {10, 20, 10, 20, 10};
		                 return spec;
	                 },
	                 ImageDescriptor::UByte, -10.0, 1.0, nullptr, 0.0},
	        BurnCase{"IntegerSlopesAFactorThreeApartStaySigned",
	                 [] {
		                 SeriesSpec spec = base(SeriesSpec::ct(8, 8, 5), 4);
		                 // Slopes 1 and 3 keep integer products, so Short holds them without a
		                 // cast.
		                 spec.sliceSlopes = {1, 3, 1, 3, 1};
		                 return spec;
	                 },
	                 ImageDescriptor::Short, 0.0, 1.0, nullptr, 0.0},
	        BurnCase{"FractionalSlopesAFactorThreeApartBecomeFloat",
	                 [] {
		                 SeriesSpec spec = base(SeriesSpec::pt(8, 8, 5), 5);
		                 // Slopes 0.1 and 0.3 give fractions, so the fraction warning and Float;
		                 // 1e-6 relative tolerance allows float rounding.
		                 spec.sliceSlopes = {0.1, 0.3, 0.1, 0.3, 0.1};
		                 return spec;
	                 },
	                 ImageDescriptor::Float, 0.0, 1.0, kFractionWarning, 1e-6},
	        BurnCase{"FractionalInterceptsOnUnsignedGoIntoTheShift",
	                 [] {
		                 SeriesSpec spec = base(SeriesSpec::mr(8, 8, 5), 6);
		                 spec.writeRescale = true;
		                 // Intercepts 0.5 and 1.5 differ by exactly 1, so with shift -0.5 every
		                 // frame stays integer in UShort.
		                 spec.sliceIntercepts = {0.5, 1.5, 0.5, 1.5, 0.5};
		                 return spec;
	                 },
	                 ImageDescriptor::UShort, -0.5, 1.0, nullptr, 0.0},
	        BurnCase{"OneRescaleForAllFramesIsLeftAlone",
	                 [] {
		                 SeriesSpec spec = base(SeriesSpec::ct(8, 8, 5), 7);
		                 // A single intercept for all frames triggers no burn and becomes shift
		                 // 1024.
		                 spec.rescaleIntercept = -1024;
		                 return spec;
	                 },
	                 ImageDescriptor::Short, 1024.0, 1.0, nullptr, 0.0}),
	    [](::testing::TestParamInfo<BurnCase> const& info) { return std::string(info.param.name); });

	TEST(DicomLoaderBurnIn, UniformRescaleKeepsTheStoredValues)
	{
		SeriesSpec spec = base(SeriesSpec::ct(8, 8, 5), 8);
		spec.rescaleIntercept = -1024;
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		// No dirty memory and raw stored values in memory: the uniform rescale lives only in the
		// descriptor.
		EXPECT_EQ(sets[0]->get(0)->dirtyMemCount(), 0);
		MemImage const& memory = *sets[0]->mem(0);
		for (int k = 0; k < 5; ++k)
			EXPECT_EQ(memory.valueDouble(flatIndex(spec, 3, 2, k)), static_cast<double>(spec.storedValue(3, 2, k)));
	}

	/// A volume whose frames need a cast, in one set with two scouts that need none; the other
	/// images must keep their values whether they come before or after the volume.
	TEST(DicomLoaderBurnIn, OtherImagesOfTheSetKeepTheirValuesWhenOneBecomesFloat)
	{
		// Instance numbers decide whether the scouts sort before or after the volume.
		for (bool const scoutsFirst : {false, true})
		{
			SeriesSpec volume = base(SeriesSpec::ct(8, 8, 5), 9);
			// Fractional slopes 0.5 and 1.5 force the volume to Float.
			volume.sliceSlopes = {0.5, 1.5, 0.5, 1.5, 0.5};
			SeriesSpec scouts = volume;
			// Scouts drop the per-frame slopes and get one intercept, another orientation, two
			// positions and their own SOP UIDs, so they are not taken as volume slices.
			scouts.sliceSlopes.clear();
			scouts.rescaleIntercept = -1024;
			scouts.orientation = {0, 1, 0, 0, 0, -1};
			scouts.positions = {Eigen::Vector3d(-10, -4, 30), Eigen::Vector3d(10, -4, 30)};
			scouts.sopInstanceUids = {TestSupport::deterministicUid(9, "scout", 0), TestSupport::deterministicUid(9, "scout", 1)};
			scouts.instanceNumbers = scoutsFirst ? std::vector<int>{1, 2} : std::vector<int>{6, 7};
			if (scoutsFirst)
				volume.instanceNumbers = range(3, 8);
			std::vector<std::shared_ptr<DcmDataset>> datasets = datasetsOf(volume);
			for (auto const& scout : datasetsOf(scouts))
				datasets.push_back(scout);

			DicomLoader loader(datasets, nullptr, {});
			// Keeps the volume and both scouts together in one set.
			loader.setSplitVolumes(false);
			auto sets = loader.loadImages();
			ASSERT_EQ(sets.size(), 1u);
			SharedImageSet const& set = *sets[0];
			ASSERT_EQ(set.size(), 3);
			int const volumeIndex = scoutsFirst ? 2 : 0;
			int const firstScout = scoutsFirst ? 0 : 1;
			// Every image of the set becomes Float once one needs it, yet each keeps its own
			// values.
			for (int i = 0; i < 3; ++i)
				EXPECT_EQ(set.get(i)->descriptor().pixelType, ImageDescriptor::Float) << i;
			expectRealValues(set, volumeIndex, volume, range(0, 5), 0.0);
			expectRealValues(set, firstScout, scouts, {0}, 0.0);
			expectRealValues(set, firstScout + 1, scouts, {1}, 0.0);
			// The scouts keep their own rescale; the burned volume holds real values.
			EXPECT_DOUBLE_EQ(set.get(firstScout)->descriptor().shift, 1024.0);
			EXPECT_DOUBLE_EQ(set.get(volumeIndex)->descriptor().shift, 0.0);
		}
	}

	/// Three volumes at the same positions, five seconds apart; the middle one has per-frame
	/// intercepts with a fraction, so the whole set becomes float.
	TEST(DicomLoaderBurnIn, TimeSeriesGetsTimeStampsAndKeepsEveryVolumesValues)
	{
		// Fifteen slices form three volumes of five positions 2 apart. Acquisition times 100000,
		// 100005 and 100010 give time stamps 0, 5 and 10.
		SeriesSpec spec = base(SeriesSpec::ct(4, 4, 15), 10);
		spec.sliceOffsets.clear();
		for (int t = 0; t < 3; ++t)
			for (int s = 0; s < 5; ++s)
			{
				spec.sliceOffsets.push_back(2.0 * s);
				spec.acquisitionTimes.push_back(t == 0 ? "100000" : t == 1 ? "100005" : "100010");
				// Only the middle volume alternates between -1024 and -1023.5.
				spec.sliceIntercepts.push_back(t == 1 ? -1024.0 + 0.5 * (s % 2) : -1024.0);
			}
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		// Collects the loader's records so failures print them.
		Errors errors(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << errors.describe();
		SharedImageSet const& set = *sets[0];
		ASSERT_EQ(set.size(), 3) << errors.describe();
		for (int j = 0; j < 3; ++j)
		{
			EXPECT_EQ(set.get(j)->descriptor().slices, 5);
			EXPECT_EQ(set.get(j)->descriptor().pixelType, ImageDescriptor::Float);
			expectRealValues(set, j, spec, range(5 * j, 5 * j + 5), 0.0);
			ASSERT_TRUE(set.hasTimestamp(j));
			EXPECT_DOUBLE_EQ(set.timestamp(j), 5.0 * j);
		}
	}

	// ---- Time stamps ----

	struct TimeCase
	{
		char const* name;
		std::vector<std::string> times;
		std::vector<std::string> dates;      // Acquisition Date per slice, empty: not written
		std::vector<std::string> dateTimes;  // Acquisition DateTime per slice, empty: not written
		std::vector<double> expected;
	};

	std::ostream& operator<<(std::ostream& os, TimeCase const& c) { return os << c.name; }

	class DicomLoaderTimeStamps : public ::testing::TestWithParam<TimeCase>
	{
	};

	TEST_P(DicomLoaderTimeStamps, FollowTheAcquisition)
	{
		TimeCase const& c = GetParam();
		// One slice per time; with reconstruction off, each slice is its own image and gets its
		// own time stamp.
		SeriesSpec spec = base(SeriesSpec::ct(4, 4, static_cast<int>(c.times.size())), 11);
		spec.acquisitionTimes = c.times;
		// Runs for each slice; when no dates are given, Acquisition Date is removed so only the
		// times decide, and the removed element is deleted.
		spec.extra = [&c](DcmDataset& dataset, int slice) {
			if (!c.dates.empty())
				dataset.putAndInsertString(DCM_AcquisitionDate, c.dates[slice].c_str());
			else
				delete dataset.remove(DCM_AcquisitionDate);
			if (!c.dateTimes.empty())
				dataset.putAndInsertString(DCM_AcquisitionDateTime, c.dateTimes[slice].c_str());
		};
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		loader.setReconstructVolumes(false);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), static_cast<int>(c.expected.size()));
		for (int i = 0; i < sets[0]->size(); ++i)
		{
			ASSERT_TRUE(sets[0]->hasTimestamp(i)) << i;
			EXPECT_DOUBLE_EQ(sets[0]->timestamp(i), c.expected[static_cast<std::size_t>(i)]) << i;
		}
	}

	// Across midnight, 235959 then 000000 counts as the next day, so 000001.5 becomes 3.5. Going
	// back, 100000 gives -5 and 090005 gives -3600. With equal dates, 000000 lies 86399 s before
	// 235959.
	INSTANTIATE_TEST_SUITE_P(
	    Cases, DicomLoaderTimeStamps,
	    ::testing::Values(
	        TimeCase{"TimesAcrossMidnight", {"235958", "235959", "000000", "000001.5"}, {}, {}, {0, 1, 2, 3.5}},
	        TimeCase{"DatesAcrossMidnight",
	                 {"235958", "235959", "000000", "000001"},
	                 {"20240102", "20240102", "20240103", "20240103"},
	                 {},
	                 {0, 1, 2, 3}},
	        TimeCase{"DateTimesAcrossMidnight",
	                 {"235958", "235959", "000000", "000001"},
	                 {},
	                 {"20240102235958", "20240102235959", "20240103000000", "20240103000001"},
	                 {0, 1, 2, 3}},
	        // Times that go back less than twelve hours are taken as they are.
	        TimeCase{"TimesGoingBack", {"100005", "100000", "090005"}, {}, {}, {0, -5, -3600}},
	        // Dates win over the twelve-hour rule: a whole day back stays a day back.
	        TimeCase{"DatesGoingBack", {"235959", "000000"}, {"20240103", "20240103"}, {}, {0, -86399}}),
	    [](::testing::TestParamInfo<TimeCase> const& info) { return std::string(info.param.name); });

	TEST(DicomLoaderTimeStamps, UnparsableTimeLeavesThatImageWithoutOne)
	{
		SeriesSpec spec = base(SeriesSpec::ct(4, 4, 3), 12);
		// The middle time is not a valid TM value.
		spec.acquisitionTimes = {"100000", "ab", "100002"};
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		loader.setReconstructVolumes(false);
		Errors errors(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), 3);
		EXPECT_TRUE(sets[0]->hasTimestamp(0));
		EXPECT_FALSE(sets[0]->hasTimestamp(1));
		// Image 2 is still measured from image 0: 100002 minus 100000 is 2 s.
		EXPECT_DOUBLE_EQ(sets[0]->timestamp(2), 2.0);
		std::size_t tagged = 0;
		for (auto const& e : errors.errors)
			tagged += e.tag == Dicom::TagProxy(DCM_AcquisitionTime);
		EXPECT_EQ(tagged, 1u) << errors.describe();
	}
}
