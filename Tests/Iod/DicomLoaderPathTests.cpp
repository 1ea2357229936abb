// Loading from locations: a real folder tree through the dataset cache, repeated files, unreadable
// locations and whose channel their errors reach, and cancellation between locations.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomLoader.h>

#include <Host/Lib/Data.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	/// Slice counts of the images of every set, in set order.
	std::vector<std::vector<int>> shapes(std::vector<std::unique_ptr<SharedImageSet>> const& sets)
	{
		std::vector<std::vector<int>> result;
		for (auto const& set : sets)
		{
			std::vector<int>& counts = result.emplace_back();
			for (int i = 0; i < set->size(); ++i)
				counts.push_back(set->get(i)->descriptor().slices);
		}
		return result;
	}

	std::string seriesUidOf(std::filesystem::path const& file)
	{
		OFString uid;
		TestSupport::readFile(file)->getDataset()->findAndGetOFString(DCM_SeriesInstanceUID, uid);
		return uid.c_str();
	}

	// ---- pydicom's dicomdirtests tree ----

	struct DicomdirSeries
	{
		char const* file;  // one file of the series, relative to dicomdirtests
		std::vector<std::vector<int>> shapes;
		Data::Modality modality;
	};

	TEST(DicomLoaderPath, DicomdirTestsTreeGivesItsSeriesAndRecordsWhatItCannotLoad)
	{
		std::filesystem::path const root = TestSupport::pydicomDicomdirTests();
		TESSARON_REQUIRE_FILE(root);
		std::string const rootName = root.lexically_normal().string();

		DicomLoader loader(rootName + "?recursive=1");
		Errors errors(loader);
		// 89 files with a DICOM header: 31 images, 50 TINY_ALPHA instances without Pixel Data (told
		// once each, not kept) and 8 DICOMDIRs.
		EXPECT_EQ(loader.datasets().size(), 31u);
		EXPECT_EQ(errors.withMessage("Ignoring DICOMDIR " + rootName), 8u) << errors.describe();
		EXPECT_EQ(errors.count(Error::InvalidLocation, Error::Minor), 8u);
		for (auto const& pair : loader.datasets())
			EXPECT_EQ(pair.iod->sourcePath, rootName);

		auto loaded = loader.loadImagesWithAdditionalData();
		ASSERT_EQ(loaded.size(), 13u) << errors.describe();  // one set per image series; TINY_ALPHA gives none
		int slices = 0;
		for (auto const& [set, additional] : loaded)
		{
			EXPECT_EQ(additional.size(), 0u);
			for (int i = 0; i < set->size(); ++i)
				slices += set->get(i)->descriptor().slices;
		}
		EXPECT_EQ(slices, 31);  // every image file once, none twice

		// The 50 CT instances without any pixel description: each is one Warning about its missing
		// Pixel Data, and the rest of the tree loads regardless.
		std::size_t missingPixelData = 0;
		for (auto const& e : errors.errors)
			missingPixelData += e.code == Error::MissingElement && e.tag == Dicom::TagProxy(DCM_PixelData);
		EXPECT_EQ(missingPixelData, 50u);
		EXPECT_EQ(errors.count(Error::MissingElement, Error::Warning), 50u) << errors.describe();
		EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();

		std::vector<DicomdirSeries> const cases = {
		    {"98892001/CT5N/2062", {{5}}, Data::CT},                         // one volume
		    {"77654033/CT2/17106", {{1, 1, 1, 1}}, Data::CT},                // far-away slice: no uniform volume
		    {"98892001/CT2N/6293", {{1, 1}}, Data::CT},                      // two localizers, never stacked
		    {"98892003/MR700/4467", {{1, 1, 1, 1, 1, 1, 1}}, Data::MR},      // projections, never stacked
		    {"98892003/MR2/4950", {{1, 1, 1}}, Data::MR},                    // three orientations
		    {"77654033/CR1/6154", {{1}}, Data::XRAY},                        // a 2D radiograph
		};
		for (DicomdirSeries const& c : cases)
		{
			SCOPED_TRACE(c.file);
			loader.setSeriesUidFilter(seriesUidOf(root / c.file));
			auto const sets = loader.loadImages();
			EXPECT_EQ(shapes(sets), c.shapes);
			for (auto const& set : sets)
				for (int i = 0; i < set->size(); ++i)
					EXPECT_EQ(set->get(i)->modality(), c.modality);
		}
	}

	// ---- Repeated files ----

	struct RepeatCase
	{
		char const* name;
		std::function<std::filesystem::path(std::filesystem::path const&)> write;  // returns the location
		std::vector<std::vector<int>> ignoring;
		std::vector<std::vector<int>> keeping;
	};

	TEST(DicomLoaderPath, LocationGivenTwiceLoadsRepetitionsOnlyWhenAsked)
	{
		std::vector<RepeatCase> const cases = {
		    {"single-frame file",
		     [](std::filesystem::path const& folder) {
			     SeriesSpec spec = SeriesSpec::ct(8, 8, 1);
			     spec.seedUids(1201);
			     return TestSupport::writeSlice(spec, 0, folder / "slice.dcm");
		     },
		     {{1}},
		     {{1}, {1}}},
		    {"folder of five slices",
		     [](std::filesystem::path const& folder) {
			     SeriesSpec spec = SeriesSpec::ct(8, 8, 5);
			     spec.seedUids(1202);
			     TestSupport::writeSeries(spec, folder / "series");
			     return folder / "series";
		     },
		     {{5}},
		     {{5}, {5}}},
		    // Repetitions are counted within a group, and a multi-frame object is a group of its own.
		    {"multi-frame file",
		     [](std::filesystem::path const& folder) {
			     SeriesSpec image = SeriesSpec::ct(8, 8, 4);
			     image.seedUids(1203);
			     image.writeSpacingBetweenSlices = true;
			     return TestSupport::writeMultiFrame(TestSupport::MultiFrameSpec::classic(image), folder / "frames.dcm");
		     },
		     {{4}, {4}},
		     {{4}, {4}}},
		};
		for (RepeatCase const& c : cases)
		{
			SCOPED_TRACE(c.name);
			TestSupport::TempFolder folder("loader-twice");
			std::string const location = c.write(folder.path()).string();
			for (bool ignore : {true, false})
			{
				DicomLoader loader(std::vector<std::string>{location, location});
				loader.setIgnoreDuplicateFrames(ignore);
				EXPECT_TRUE(loader.ignoreDuplicateFrames() == ignore);
				Errors errors(loader);
				EXPECT_EQ(shapes(loader.loadImages()), ignore ? c.ignoring : c.keeping) << "ignore " << ignore;
				EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
			}
		}
	}

	// ---- Unreadable locations ----

	TEST(DicomLoaderPath, UnreadableLocationIsRecordedOnTheChannelOfWhoeverOwnsTheCache)
	{
		TestSupport::TempFolder folder("loader-unreadable");
		SeriesSpec spec = SeriesSpec::ct(8, 8, 1);
		spec.seedUids(1210);
		std::string const good = TestSupport::writeSlice(spec, 0, folder / "good.dcm").string();
		std::string const missing = (folder / "missing.dcm").string();
		std::string const garbage = TestSupport::writeGarbageFile(folder / "garbage.dcm", true).string();
		std::vector<std::string> const paths{good, missing, garbage};

		// Without a cache the loader's own one reports here: nothing else could see its records.
		DicomLoader own(paths);
		Errors errors(own);
		ASSERT_EQ(own.datasets().size(), 1u);
		EXPECT_EQ(own.datasets()[0].iod->sourcePath, good);
		ASSERT_EQ(errors.count(Error::LoadFailed, Error::Failure), 2u) << errors.describe();
		EXPECT_EQ(errors.errors.size(), 2u) << errors.describe();
		EXPECT_EQ(errors.errors[0].message, "No such file or directory: " + missing);
		EXPECT_EQ(errors.errors[1].message.rfind("Could not load file: " + garbage + " (", 0), 0u) << errors.errors[1].message;
		EXPECT_EQ(own.loadImages().size(), 1u);

		// A caller's cache keeps its records for its owner.
		auto cache = std::make_shared<Dicom::DatasetCache>(0);
		Errors cacheErrors(*cache);
		DicomLoader shared(paths, nullptr, cache);
		Errors sharedErrors(shared);
		EXPECT_EQ(shared.datasets().size(), 1u);
		EXPECT_TRUE(sharedErrors.errors.empty()) << sharedErrors.describe();
		EXPECT_EQ(cacheErrors.count(Error::LoadFailed, Error::Failure), 2u) << cacheErrors.describe();
	}

	// ---- Cancellation ----

	TEST(DicomLoaderPath, CancelAfterTheFirstOfThreeLocationsKeepsTheFirst)
	{
		TestSupport::TempFolder folder("loader-cancel");
		std::vector<std::string> paths;
		for (int i = 0; i < 3; ++i)
		{
			SeriesSpec spec = SeriesSpec::ct(8, 8, 3);
			spec.seedUids(1220 + static_cast<std::uint64_t>(i));
			std::filesystem::path const location = folder / ("series" + std::to_string(i));
			TestSupport::writeSeries(spec, location);
			paths.push_back(location.string());
		}

		ScriptedProgress progress;
		progress.cancelAfterPolls(0);
		DicomLoader loader(paths, &progress);
		Errors errors(loader);
		ASSERT_EQ(loader.datasets().size(), 3u);
		for (auto const& pair : loader.datasets())
			EXPECT_EQ(pair.iod->sourcePath, paths[0]);
		EXPECT_EQ(errors.withMessage("The loading was canceled. Images might be incomplete."), 1u) << errors.describe();
		EXPECT_EQ(errors.count(Error::Unspecified, Error::Minor), 1u);
		ASSERT_FALSE(progress.tasks().empty());
		EXPECT_EQ(progress.tasks().front().descriptions.front(), "Loading file(s)...");
		EXPECT_EQ(progress.tasks().front().numSteps, 3);
		EXPECT_EQ(progress.tasks().front().currentStep, 1);
		EXPECT_EQ(progress.numActiveTasks(), 0);
	}

	// A cancel that comes as the last location is read leaves nothing out: all are kept, and
	// nothing says the loading was canceled.
	TEST(DicomLoaderPath, CancelWithTheLastLocationKeepsAllAndIsNotTold)
	{
		TestSupport::TempFolder folder("loader-late-cancel");
		std::vector<std::string> paths;
		for (int i = 0; i < 3; ++i)
		{
			SeriesSpec spec = SeriesSpec::ct(8, 8, 2);
			spec.seedUids(1230 + static_cast<std::uint64_t>(i));
			std::filesystem::path const location = folder / ("series" + std::to_string(i));
			TestSupport::writeSeries(spec, location);
			paths.push_back(location.string());
		}

		ScriptedProgress progress;
		progress.cancelAtStep(3);
		DicomLoader loader(paths, &progress);
		Errors errors(loader);
		EXPECT_EQ(loader.datasets().size(), 6u);
		EXPECT_TRUE(errors.errors.empty()) << errors.describe();
		EXPECT_EQ(progress.tasks().front().currentStep, 3);
	}
}
