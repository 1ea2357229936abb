/*
 * Unit tests for VolumeReconstruction on synthetic series built from SeriesSpec, in which a
 * slice's name is its index. The parameterised GroupVolumes suite runs each ReconstructionCase: it
 * builds the spec, reorders the frames by inputOrder, runs groupVolumes with an ErrorRecorder, and
 * checks the names in each volume and each recorded error by code, tag and message prefix. The
 * other tests cover the tilt message, log output, frames without plane data, group4DVolumes,
 * sortFramesByPosition, partitionFramesByTag, maxTransformationDigits, sliceVarianceThreshold with
 * its constants, and computeSliceSpacing.
 */
#include "VolumeTestFrames.h"

#include <Dicom/VolumeReconstruction.h>

#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::Dicom::TestFrames::PlacedSeries;
using Tessaron::TestSupport::SeriesSpec;
namespace VR = Tessaron::Dicom::VolumeReconstruction;

namespace
{
	using Names = std::vector<std::vector<std::string>>;

	using Recorded = TestSupport::RecordedErrors;

	/// An axial CT series of 4 x 4 pixels at 0.5 mm whose slices lie at the given distances
	/// along the normal.
	SeriesSpec axial(std::vector<double> offsets)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 1);
		// An empty list is allowed; callers then set slices and tilt on the spec themselves.
		spec.sliceOffsets = std::move(offsets);
		return spec;
	}

	/// The spec with `change` applied to slice `slice` after it was built.
	SeriesSpec withSlice(SeriesSpec spec, int slice, std::function<void(DcmDataset&)> change)
	{
		// slice and change are captured by value because the lambda is stored in the spec and runs
		// after this call returns; assigning replaces any earlier extra on the spec.
		spec.extra = [slice, change](DcmDataset& dataset, int k) {
			if (k == slice)
				change(dataset);
		};
		return spec;
	}

	/// Another size and sample count for a 16-bit slice, with Pixel Data to match.
	void resize(DcmDataset& dataset, Uint16 rows, Uint16 columns, Uint16 samples)
	{
		dataset.putAndInsertUint16(DCM_Rows, rows);
		dataset.putAndInsertUint16(DCM_Columns, columns);
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, samples);
		// Only three samples switches to RGB with interleaved planes; any other count keeps the
		// interpretation already in the dataset.
		if (samples == 3)
		{
			dataset.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
			dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
		}
		// One 16-bit word per sample, all set to 7, with the size computed in size_t; 8 x 8 x 1
		// gives 64 words and 4 x 4 x 3 gives 48.
		std::vector<Uint16> const words(std::size_t(rows) * columns * samples, 7);
		dataset.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));
	}

	// One error expected from grouping; TagProxy() is used where the error names no tag.
	struct ExpectedRecord
	{
		Error::Code code;
		TagProxy tag;
		std::string messagePrefix;
	};

	// One row of the parameter table; spec is a factory so that every run builds fresh datasets.
	struct ReconstructionCase
	{
		std::string name;
		std::function<SeriesSpec()> spec;
		std::vector<int> inputOrder;  ///< slices in the order they are passed; empty: slice order
		Names volumes;                ///< slice numbers per volume, in slice order
		std::vector<ExpectedRecord> records;
	};

	class GroupVolumes : public ::testing::TestWithParam<ReconstructionCase>
	{
	};

	TEST_P(GroupVolumes, FormsTheExpectedVolumes)
	{
		ReconstructionCase const& c = GetParam();
		PlacedSeries series = TestFrames::fromSpec(c.spec());
		VR::Frames input;
		if (c.inputOrder.empty())
			input = series.frames;
		else
			for (int slice : c.inputOrder)
				input.push_back(series.frames.at(static_cast<std::size_t>(slice)));
		// Every case is built so that each frame is placed, so a missing transformation stops the
		// test before grouping.
		for (FrameDescriptor const& frame : input)
			ASSERT_TRUE(frame.hasTransformation);

		ErrorRecorder recorder;
		Recorded recorded(recorder);
		VR::Volumes const volumes = VR::groupVolumes(input, &recorder);
		EXPECT_EQ(series.namesOf(volumes), c.volumes);

		// Records are compared one to one, in order, and each must have Minor severity.
		ASSERT_EQ(recorded.errors.size(), c.records.size());
		for (std::size_t i = 0; i < c.records.size(); ++i)
		{
			Error const& e = recorded.errors[i];
			EXPECT_EQ(e.code, c.records[i].code) << e.message;
			EXPECT_EQ(e.type, Error::Minor) << e.message;
			EXPECT_EQ(e.tag, c.records[i].tag) << e.message;
			// rfind with position 0 is a starts-with test, so the counts and values after the
			// prefix are not compared.
			EXPECT_EQ(e.message.rfind(c.records[i].messagePrefix, 0), 0u) << e.message;
		}
	}

	// For example, singles(3) gives {{"0"}, {"1"}, {"2"}}, meaning every slice is its own volume.
	Names singles(int count)
	{
		Names names;
		for (int i = 0; i < count; ++i)
			names.push_back({std::to_string(i)});
		return names;
	}

	// The missing-slice and jump cases contrast: steps 1,1,2,1,1 split with a record of one
	// missing frame, while steps 1,1,3,1,1 split without any record.
	INSTANTIATE_TEST_SUITE_P(
	    VolumeReconstruction, GroupVolumes,
	    ::testing::Values(
	        ReconstructionCase{"OneFrameIsOneVolume", [] { return axial({3}); }, {}, {{"0"}}, {}},
	        ReconstructionCase{"ShuffledEqualSpacingIsOneVolume",
	                           [] { return axial({0, 2, 4, 6, 8}); },
	                           {3, 0, 4, 1, 2},
	                           {{"0", "1", "2", "3", "4"}},
	                           {}},
	        ReconstructionCase{"SortsAgainstTheInputAlongTheNormal",
	                           [] { return axial({8, 6, 4, 2, 0}); },
	                           {},
	                           {{"4", "3", "2", "1", "0"}},
	                           {}},
	        ReconstructionCase{"SplitsAtMissingSlice",
	                           [] { return axial({0, 1, 2, 4, 5, 6}); },
	                           {5, 1, 3, 0, 4, 2},
	                           {{"0", "1", "2"}, {"3", "4", "5"}},
	                           {{Error::UnsupportedValue, TagProxy(), "1 frames are missing from volume"}}},
	        ReconstructionCase{"SplitsAtSpacingJumpWithoutMissingRecord",
	                           [] { return axial({0, 1, 2, 5, 6, 7}); },
	                           {},
	                           {{"0", "1", "2"}, {"3", "4", "5"}},
	                           {}},
	        ReconstructionCase{"TiltedStackGivesSingleFrames",
	                           [] {
		                           // A 1.0 degree tilt is above the 0.2001 limit, so every frame
		                           // stands alone and one record covers the 19 frames that follow
		                           // the first.
		                           SeriesSpec spec = axial({});
		                           spec.slices = 20;
		                           spec.setGantryTilt(1.0);
		                           return spec;
	                           },
	                           {},
	                           singles(20),
	                           {{Error::UnsupportedValue, TagProxy(DCM_GantryDetectorTilt), "Angle tilt exceeded on 19/19 frames("}}},
	        ReconstructionCase{"SmallTiltStaysOneVolume",
	                           [] {
		                           // 0.15 degrees is under the 0.2001 limit, so the six slices
		                           // stay one volume and nothing is recorded.
		                           SeriesSpec spec = axial({});
		                           spec.slices = 6;
		                           spec.setGantryTilt(0.15);
		                           return spec;
	                           },
	                           {},
	                           {{"0", "1", "2", "3", "4", "5"}},
	                           {}},
	        ReconstructionCase{"RepeatedPositionsFormA4DSeries",
	                           [] { return axial({0, 0, 2, 2, 4, 4}); },
	                           {},
	                           {{"0", "2", "4"}, {"1", "3", "5"}},
	                           {{Error::Unspecified, TagProxy(), "Zero or equal spacing on 3/5 frames"}}},
	        ReconstructionCase{"UnequalRepetitionsAreNo4DSeries",
	                           [] { return axial({0, 0, 2, 2, 4, 4, 4}); },
	                           {},
	                           singles(7),
	                           {{Error::Unspecified, TagProxy(), "Zero or equal spacing on 4/6 frames"}}},
	        ReconstructionCase{"EveryPositionRepeatedIsNoRecord", [] { return axial({5, 5, 5}); }, {}, singles(3), {}},
	        ReconstructionCase{"TwoFramesAreNeverAVolume", [] { return axial({4, 0}); }, {}, {{"0"}, {"1"}}, {}},
	        ReconstructionCase{"TwoFramesStayInInputOrder", [] { return axial({0, 4}); }, {1, 0}, {{"1"}, {"0"}}, {}},
	        ReconstructionCase{"TwoSliceRemainderIsSplit",
	                           [] { return axial({0, 1, 2, 3, 10, 11}); },
	                           {},
	                           {{"0", "1", "2", "3"}, {"4"}, {"5"}},
	                           {}},
	        ReconstructionCase{"LocalizerFormsItsOwnGroup",
	                           [] {
		                           // Slice 0 lies far away at offset 40 and is re-oriented below,
		                           // so it is grouped alone and slices 1 to 4 at 0, 2, 4, 6 stack.
		                           SeriesSpec spec = axial({40, 0, 2, 4, 6});
		                           spec.extra = [](DcmDataset& dataset, int slice) {
			                           if (slice == 0)
				                           dataset.putAndInsertString(DCM_ImageOrientationPatient, "0\\1\\0\\0\\0\\-1");
		                           };
		                           return spec;
	                           },
	                           {},
	                           {{"0"}, {"1", "2", "3", "4"}},
	                           {}},
	        ReconstructionCase{"LargerFirstSliceFormsItsOwnGroup",
	                           [] { return withSlice(axial({0, 2, 4, 6, 8}), 0, [](DcmDataset& d) { resize(d, 8, 8, 1); }); },
	                           {},
	                           {{"0"}, {"1", "2", "3", "4"}},
	                           {}},
	        ReconstructionCase{"WiderLastSliceFormsItsOwnGroup",
	                           [] { return withSlice(axial({0, 2, 4, 6, 8}), 4, [](DcmDataset& d) { resize(d, 4, 6, 1); }); },
	                           {4, 3, 2, 1, 0},
	                           {{"4"}, {"0", "1", "2", "3"}},
	                           {}},
	        ReconstructionCase{"ColourSliceFormsItsOwnGroup",
	                           [] { return withSlice(axial({0, 2, 4, 6, 8}), 4, [](DcmDataset& d) { resize(d, 4, 4, 3); }); },
	                           {},
	                           {{"0", "1", "2", "3"}, {"4"}},
	                           {}},
	        ReconstructionCase{"UnsignedSliceFormsItsOwnGroup",
	                           [] {
		                           return withSlice(axial({0, 2, 4, 6, 8}), 0, [](DcmDataset& d) {
			                           // A Pixel Representation of 0 on slice 0 alone separates it
			                           // from the others.
			                           d.putAndInsertUint16(DCM_PixelRepresentation, 0);
		                           });
	                           },
	                           {},
	                           {{"0"}, {"1", "2", "3", "4"}},
	                           {}},
	        ReconstructionCase{"OtherPixelSpacingFormsItsOwnGroup",
	                           [] {
		                           return withSlice(axial({0, 2, 4, 6, 8}), 4, [](DcmDataset& d) {
			                           // 0.52 differs from 0.5 by 4 %, which the test expects to
			                           // be outside the tolerance.
			                           d.putAndInsertString(DCM_PixelSpacing, "0.5\\0.52");
		                           });
	                           },
	                           {},
	                           {{"0", "1", "2", "3"}, {"4"}},
	                           {}},
	        ReconstructionCase{"PixelSpacingWithinTheToleranceStaysOneVolume",
	                           [] {
		                           return withSlice(axial({0, 2, 4, 6, 8}), 4, [](DcmDataset& d) {
			                           // 0.503 differs from 0.5 by 0.6 %, which the test expects
			                           // to be within the tolerance.
			                           d.putAndInsertString(DCM_PixelSpacing, "0.5\\0.503");
		                           });
	                           },
	                           {},
	                           {{"0", "1", "2", "3", "4"}},
	                           {}}),
	    [](auto const& info) { return info.param.name; });

	TEST(VolumeReconstruction, TiltRecordReportsTheAverageAngle)
	{
		SeriesSpec spec = axial({});
		spec.slices = 20;
		spec.setGantryTilt(1.0);
		PlacedSeries series = TestFrames::fromSpec(spec);
		ErrorRecorder recorder;
		Recorded recorded(recorder);
		VR::groupVolumes(series.frames, &recorder);
		ASSERT_EQ(recorded.errors.size(), 1u);
		std::string const& message = recorded.errors[0].message;
		std::string const prefix = "Angle tilt exceeded on 19/19 frames(";
		std::string const suffix = " deg vs. allowed 0.2001)";
		ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
		ASSERT_GT(message.size(), prefix.size() + suffix.size());
		ASSERT_EQ(message.substr(message.size() - suffix.size()), suffix) << message;
		// The number between prefix and suffix is the average tilt; every frame has the same 1.0
		// degree tilt, so the average is 1.0.
		double const angle = std::stod(message.substr(prefix.size(), message.size() - prefix.size() - suffix.size()));
		EXPECT_NEAR(angle, 1.0, 1e-6);
	}

	TEST(VolumeReconstruction, LogsThresholdVariationAnd4D)
	{
		CapturingLogSink log;
		{
			PlacedSeries series = TestFrames::fromSpec(axial({0, 1, 2, 5, 6, 7}));
			VR::groupVolumes(series.frames, nullptr);
			// Steps of 1, 1, 3, 1, 1 mm vary by 3 - 1 = 2 mm.
			EXPECT_TRUE(log.contains(Log::Info, "DICOM", "Variation between slices: 2 mm"));
			// A prefix match is used because the threshold includes the tiny thresholdAddend and
			// may print with more digits.
			bool threshold = false;
			for (auto const& entry : log.entries())
				threshold |= entry.level == Log::Debug && entry.category == "DICOM" &&
				             entry.message.rfind("Slice variance threshold: 0.01", 0) == 0;
			EXPECT_TRUE(threshold);
			EXPECT_FALSE(log.contains(Log::Trace, "Dicom", "Reconstructed as 4D volume"));
		}
		log.clear();
		{
			PlacedSeries series = TestFrames::fromSpec(axial({0, 0, 2, 2, 4, 4}));
			VR::groupVolumes(series.frames, nullptr);
			EXPECT_EQ(log.count(Log::Trace, "Dicom", "Reconstructed as 4D volume"), 1);
			// Steps of 0, 2, 0, 2, 0 mm also vary by 2 mm, and the repeated positions trigger the
			// single 4D trace.
			EXPECT_TRUE(log.contains(Log::Info, "DICOM", "Variation between slices: 2 mm"));
		}
	}

	TEST(VolumeReconstruction, FramesWithoutPlaneDataStandAlone)
	{
		SeriesSpec spec = axial({0, 2, 4});
		// Both plane elements are removed from every slice, so no frame can be placed.
		spec.extra = [](DcmDataset& dataset, int) {
			dataset.findAndDeleteElement(DCM_ImagePositionPatient);
			dataset.findAndDeleteElement(DCM_ImageOrientationPatient);
		};
		PlacedSeries series = TestFrames::fromSpec(spec);
		ErrorRecorder recorder;
		Recorded recorded(recorder);
		EXPECT_EQ(series.namesOf(VR::groupVolumes(series.frames, &recorder)), singles(3));
		EXPECT_TRUE(recorded.errors.empty());
		// Empty input gives no volumes.
		EXPECT_TRUE(VR::groupVolumes({}, &recorder).empty());
	}

	TEST(VolumeReconstruction, Group4DVolumesNeedsEqualRepetitions)
	{
		// Repetitions must be equal in count. Two or three copies of each position give one volume
		// per copy, sorted along the normal, with the first copies in the first volume. Unequal
		// counts, no repetition, or a single repeated position give nothing.
		for (auto const& [offsets, expected] : std::vector<std::pair<std::vector<double>, Names>>{
		         {{0, 0, 2, 2, 4, 4}, {{"0", "2", "4"}, {"1", "3", "5"}}},
		         {{4, 2, 0, 4, 2, 0}, {{"2", "1", "0"}, {"5", "4", "3"}}},
		         {{0, 0, 0, 2, 2, 2}, {{"0", "3"}, {"1", "4"}, {"2", "5"}}},
		         {{0, 0, 2, 2, 2}, {}},
		         {{0, 2, 4}, {}},
		         {{3, 3, 3}, {}}})
		{
			PlacedSeries series = TestFrames::fromSpec(axial(offsets));
			EXPECT_EQ(series.namesOf(VR::group4DVolumes(series.frames)), expected) << ::testing::PrintToString(offsets);
		}
		EXPECT_TRUE(VR::group4DVolumes({}).empty());
	}

	TEST(VolumeReconstruction, SortFramesByPositionIsStable)
	{
		PlacedSeries series = TestFrames::fromSpec(axial({4, 0, 4, 2, 0}));
		VR::Frames frames = series.frames;
		// The sort is stable: equal offsets keep input order, so offset 0 gives slices 1 then 4,
		// and offset 4 gives slices 0 then 2.
		VR::sortFramesByPosition(frames);
		EXPECT_EQ(series.namesOf({frames}), (Names{{"1", "4", "3", "0", "2"}}));
		VR::Frames none;
		VR::sortFramesByPosition(none);
		EXPECT_TRUE(none.empty());
	}

	TEST(VolumeReconstruction, PartitionsByAttributeValue)
	{
		// A frame without the value leaves all frames in one group; distinct values for every
		// frame are ignored, giving one group; a shared value keeps one group.
		for (auto const& [numbers, expected] : std::vector<std::pair<std::vector<std::optional<int>>, Names>>{
		         {{1, 1, 2, 1, 2}, {{"0", "1", "3"}, {"2", "4"}}},
		         {{1, 1, std::nullopt, 1, 2}, {{"0", "1", "2", "3", "4"}}},
		         {{1, 2, 3}, {{"0", "1", "2"}}},
		         {{7, 7}, {{"0", "1"}}}})
		{
			SeriesSpec spec = axial({});
			spec.slices = static_cast<int>(numbers.size());
			spec.extra = [n = numbers](DcmDataset& dataset, int slice) {
				// The element is deleted first so that a nullopt entry leaves Acquisition Number
				// absent.
				dataset.findAndDeleteElement(DCM_AcquisitionNumber);
				if (auto const value = n[static_cast<std::size_t>(slice)])
					dataset.putAndInsertString(DCM_AcquisitionNumber, std::to_string(*value).c_str());
			};
			PlacedSeries series = TestFrames::fromSpec(spec);
			// The Elements are owned by the map so the references the accessor lambda returns stay
			// valid during partitioning.
			std::map<IOD*, std::unique_ptr<Element<int>>> elements;
			for (auto const& iod : series.iods)
				elements[iod.get()] = std::make_unique<Element<int>>(*iod->dataset(), DCM_AcquisitionNumber);

			CapturingLogSink log;
			VR::Volumes const partitions = VR::partitionFramesByTag(
			    [&](IOD* iod) -> Element<int> const& { return *elements.at(iod); }, series.frames);
			EXPECT_EQ(series.namesOf(partitions), expected);
			// Only the {1, 2, 3} row gives each frame its own value, which is the only case that
			// logs the ignored partition.
			bool const everyValueOnce = numbers.size() == 3;
			EXPECT_EQ(log.contains(Log::Debug, "DICOM",
			                       "Partition by tag 'AcquisitionNumber' resulted in one partition by frame and will be ignored."),
			          everyValueOnce);
		}

		std::function<Element<int> const&(IOD*)> const never = [](IOD*) -> Element<int> const& {
			throw std::logic_error("not called for no frames");
		};
		// Empty input gives one empty partition, and the accessor is never called.
		VR::Volumes const none = VR::partitionFramesByTag(never, {});
		ASSERT_EQ(none.size(), 1u);
		EXPECT_TRUE(none[0].empty());
	}

	TEST(VolumeReconstruction, CountsWrittenDecimals)
	{
		CapturingLogSink log;
		// The expected counts are the largest per component: trailing zeros are not counted
		// ("12.000" counts 0, "0.250" counts 2), a negative exponent adds digits ("1.2e-3" gives
		// 4, "5E-2" gives 2), unparsable parts count nothing, and an absent element gives 0.
		for (auto const& [text, digits] : std::vector<std::pair<std::optional<std::string>, int>>{
		         {"-125.5\\10.25\\3", 2},
		         {"1.2e-3\\0\\0", 4},
		         {"12.000\\0.250\\7", 2},
		         {"12.000\\3\\-4", 0},
		         {"5E-2\\1\\1", 2},
		         {"-7.863148e+01\\1\\1", 6},
		         {"abc\\1.5\\x", 1},
		         {std::nullopt, 0}})
		{
			DcmDataset dataset;
			if (text)
				dataset.putAndInsertString(DCM_ImagePositionPatient, text->c_str());
			Element<std::vector<std::string>> element(dataset, DCM_ImagePositionPatient);
			EXPECT_EQ(VR::maxTransformationDigits(element), digits) << text.value_or("absent");
		}
		EXPECT_FALSE(log.contains(Log::Warn, "DICOM", "Could not extract exponent"));

		DcmDataset dataset;
		// An "e" with no digits after it is expected to log a warning and still count the two
		// written decimals.
		dataset.putAndInsertString(DCM_ImagePositionPatient, "1.25e\\0\\0");
		EXPECT_EQ(VR::maxTransformationDigits(Element<std::vector<std::string>>(dataset, DCM_ImagePositionPatient)), 2);
		EXPECT_TRUE(log.contains(Log::Warn, "DICOM", "Could not extract exponent"));
	}

	TEST(VolumeReconstruction, ThresholdFollowsSpacingAndWrittenDecimals)
	{
		SeriesSpec spec = axial({0});
		spec.pixelSpacing = Eigen::Vector2d(0.5, 0.5);
		spec.positions = {Eigen::Vector3d(-125.5, 10.25, 3)};
		PlacedSeries coarse = TestFrames::fromSpec(spec);
		EXPECT_EQ(VR::sliceVarianceThreshold(coarse.frames), (1.0 / 100.0) * 3.0 + VR::thresholdAddend);

		spec.positions = {Eigen::Vector3d(-125.5, 10.25, 3.125)};
		PlacedSeries fine = TestFrames::fromSpec(spec);
		EXPECT_EQ(VR::sliceVarianceThreshold(fine.frames), 0.01 + VR::thresholdAddend);

		spec.positions = {Eigen::Vector3d(-125, 10, 3)};
		spec.pixelSpacing = Eigen::Vector2d(2.0, 1.0);
		PlacedSeries whole = TestFrames::fromSpec(spec);
		EXPECT_EQ(VR::sliceVarianceThreshold(whole.frames), (2.0 + 1.0) * 0.01 + VR::thresholdAddend);

		// With no frames the threshold is exactly 0.
		EXPECT_EQ(VR::sliceVarianceThreshold({}), 0.0);
		EXPECT_EQ(VR::maxAllowedGantryTilt(), 0.2001);
		// thresholdAddend is 2^-51, a tiny margin added on top of the computed threshold.
		EXPECT_EQ(VR::thresholdAddend, std::ldexp(1.0, -51));
		EXPECT_DOUBLE_EQ(VR::minGantryTiltCosine, std::cos(0.2001 * 3.14159265358979323846 / 180.0));
	}

	TEST(VolumeReconstruction, SliceSpacingPrefersAConsistentDeclaredValue)
	{
		struct SpacingCase
		{
			char const* name;
			std::optional<double> declared;  ///< Spacing Between Slices in every dataset
			int datasetWithout;              ///< this slice has none; -1: all have it
			double expected;
		};
		// A declared spacing is used only when every dataset has it and it is close to the
		// measured 1.0: 1.005 is accepted, 1.02 is not, and otherwise the measured step is used.
		for (SpacingCase const& c : {SpacingCase{"close declared value wins", 1.005, -1, 1.005},
		                             SpacingCase{"declared value too far", 1.02, -1, 1.0},
		                             SpacingCase{"declared value not in every dataset", 1.005, 2, 1.0},
		                             SpacingCase{"nothing declared", std::nullopt, -1, 1.0}})
		{
			SeriesSpec spec = axial({0, 1, 2, 3});
			// c is captured by value because the lambda runs later, while fromSpec builds the
			// series.
			spec.extra = [c](DcmDataset& dataset, int slice) {
				if (c.declared && slice != c.datasetWithout)
					dataset.putAndInsertString(DCM_SpacingBetweenSlices, std::to_string(*c.declared).c_str());
			};
			PlacedSeries series = TestFrames::fromSpec(spec);
			EXPECT_NEAR(VR::computeSliceSpacing(series.frames), c.expected, 1e-12) << c.name;
		}

		PlacedSeries one = TestFrames::fromSpec(axial({5}));
		// A single frame has no neighbour to measure against, and 1.0 is expected.
		EXPECT_EQ(VR::computeSliceSpacing(one.frames), 1.0);
	}
}
