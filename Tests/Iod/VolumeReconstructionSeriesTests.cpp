/*
 * Checks volume grouping on real CT and MR series from pydicom's DICOMDIR test material. Each test
 * finds a series folder with seriesFolder, checks it with TESSARON_REQUIRE_FILE, builds placed
 * frames with TestFrames::fromFiles, runs VR::groupVolumes, and compares the slice names of each
 * volume through PlacedSeries::namesOf. Where errors matter, an ErrorRecorder wrapped in
 * RecordedErrors collects what grouping reports.
 */
#include "VolumeTestFrames.h"

#include <Dicom/VolumeReconstruction.h>

#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// Real series from pydicom's DICOMDIR test material, placed from the files' own Image
// Position/Orientation (Patient).

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::Dicom::TestFrames::PlacedSeries;
namespace VR = Tessaron::Dicom::VolumeReconstruction;

namespace
{
	using Names = std::vector<std::vector<std::string>>;

	// Returns an empty path when the material root is unset or the subfolder is not a directory,
	// so callers see a single "absent" value.
	std::filesystem::path seriesFolder(std::string const& relative)
	{
		std::filesystem::path const root = TestSupport::pydicomDicomdirTests();
		if (root.empty() || !std::filesystem::is_directory(root / relative))
			return {};
		return root / relative;
	}

	using Recorded = TestSupport::RecordedErrors;

	TEST(VolumeReconstructionSeries, CT5NIsOneVolumeInAnyInputOrder)
	{
		std::filesystem::path const folder = seriesFolder("98892001/CT5N");
		TESSARON_REQUIRE_FILE(folder);
		PlacedSeries series = TestFrames::fromFiles(TestFrames::filesIn(folder));
		ASSERT_EQ(series.frames.size(), 5u);

		// Slices from the lowest z (feet) up, as their Image Position (Patient) puts them.
		Names const expected{{"3353", "3023", "2693", "2392", "2062"}};
		// std::next_permutation only visits every ordering when it starts from ascending order,
		// which this vector is.
		std::vector<std::size_t> order{0, 1, 2, 3, 4};
		int permutations = 0;
		do
		{
			VR::Frames input;
			for (std::size_t i : order)
				input.push_back(series.frames[i]);
			// A new recorder is made for each ordering, so errors from one ordering are not
			// counted against the next.
			ErrorRecorder recorder;
			Recorded recorded(recorder);
			VR::Volumes const volumes = VR::groupVolumes(input, &recorder);
			ASSERT_EQ(series.namesOf(volumes), expected) << "input order " << ::testing::PrintToString(order);
			EXPECT_TRUE(recorded.errors.empty());
			// Indexing volumes[0] relies on the ASSERT above having matched exactly one volume.
			EXPECT_NEAR(VR::computeSliceSpacing(volumes[0]), 2.5, 1e-6);
			++permutations;
		} while (std::next_permutation(order.begin(), order.end()));
		// 5! = 120 orderings, so no input order was skipped.
		EXPECT_EQ(permutations, 120);
	}

	TEST(VolumeReconstructionSeries, CT2WithAFarAwaySliceIsNoUniformVolume)
	{
		std::filesystem::path const folder = seriesFolder("77654033/CT2");
		TESSARON_REQUIRE_FILE(folder);
		PlacedSeries series = TestFrames::fromFiles(TestFrames::filesIn(folder));
		ASSERT_EQ(series.frames.size(), 4u);

		VR::Frames reversed(series.frames.rbegin(), series.frames.rend());
		// The file order and its reverse must give the same groups: slice 17106 stands alone and
		// the other three form the volume.
		for (VR::Frames const& input : {series.frames, reversed})
		{
			VR::Volumes const volumes = VR::groupVolumes(input, nullptr);
			EXPECT_EQ(series.namesOf(volumes), (Names{{"17106"}, {"17136", "17166", "17196"}}));
			for (VR::Frames const& volume : volumes)
				EXPECT_LT(volume.size(), 4u);
			ASSERT_EQ(volumes.size(), 2u);
			// volumes[1] is the three-slice stack, and the ASSERT above guarantees it exists.
			EXPECT_NEAR(VR::computeSliceSpacing(volumes[1]), 1.25, 1e-5);
		}
	}

	TEST(VolumeReconstructionSeries, LocalizersDoNotStack)
	{
		std::filesystem::path const folder = seriesFolder("98892001/CT2N");
		TESSARON_REQUIRE_FILE(folder);
		PlacedSeries series = TestFrames::fromFiles(TestFrames::filesIn(folder));
		ASSERT_EQ(series.frames.size(), 2u);
		for (FrameDescriptor const& frame : series.frames)
			EXPECT_TRUE(frame.hasTransformation);

		// Each localizer becomes its own volume, and the volumes follow the input order, as the
		// reversed run shows.
		EXPECT_EQ(series.namesOf(VR::groupVolumes(series.frames, nullptr)), (Names{{"6293"}, {"6924"}}));
		VR::Frames reversed(series.frames.rbegin(), series.frames.rend());
		EXPECT_EQ(series.namesOf(VR::groupVolumes(reversed, nullptr)), (Names{{"6924"}, {"6293"}}));
	}

	TEST(VolumeReconstructionSeries, MRProjectionsDoNotStack)
	{
		std::filesystem::path const folder = seriesFolder("98892003/MR700");
		TESSARON_REQUIRE_FILE(folder);
		PlacedSeries series = TestFrames::fromFiles(TestFrames::filesIn(folder));
		ASSERT_EQ(series.frames.size(), 7u);

		Names expected;
		for (FrameDescriptor const& frame : series.frames)
		{
			EXPECT_TRUE(frame.hasTransformation);
			// The files' orientation cosines are written with 6 digits: unit vectors to that precision.
			EXPECT_NEAR((frame.transformation.block<3, 1>(0, 0).norm()), 1.0, 1e-12);
			// Column 0 is held to full precision while column 2 keeps only the rounding of the
			// written cosines.
			EXPECT_NEAR((frame.transformation.block<3, 1>(0, 2).norm()), 1.0, 1e-4);
			// Each projection is expected as its own single-frame volume, in input order.
			expected.push_back({series.nameOf(frame)});
		}
		ErrorRecorder recorder;
		Recorded recorded(recorder);
		EXPECT_EQ(series.namesOf(VR::groupVolumes(series.frames, &recorder)), expected);
		EXPECT_TRUE(recorded.errors.empty());
	}
}
