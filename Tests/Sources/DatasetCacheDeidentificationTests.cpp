// The profile of the settings holds on the local roads, with and without caching: every dataset
// is de-identified exactly once, so it gets the pseudonyms of the process-wide maps.

#include "CacheTestSupport.h"
#include "DeidentificationCheck.h"

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

using namespace CacheTest;
using namespace Tessaron::TestSupport;

namespace
{
	class DatasetCacheDeidentification : public CacheFixture
	{
	};
}

TEST_F(DatasetCacheDeidentification, StrictProfileHoldsOnFileAndFolderWhateverTheCacheSize)
{
	setProfile(AnonymizationProfile::Strict);
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(8, 8, 3);
	spec.newUids();
	std::vector<std::filesystem::path> const files = writeSeries(spec, folder.path());
	ASSERT_EQ(files.size(), 3u);

	for (int const cacheSize : {0, 64})
	{
		for (bool const asFolder : {false, true})
		{
			SCOPED_TRACE("cache " + std::to_string(cacheSize) + (asFolder ? ", folder" : ", file"));
			DatasetCache cache(cacheSize);
			ErrorCollector errors(cache);
			std::vector<std::string> names;
			Filesystem::Url const url = fileUrl(asFolder ? folder.path().string() : files[0].string());
			auto const datasets = cache.load(url, &names, nullptr, true);
			ASSERT_EQ(datasets.size(), asFolder ? 3u : 1u);
			ASSERT_EQ(names.size(), datasets.size());
			EXPECT_TRUE(errors.all().empty());
			for (std::size_t i = 0; i < datasets.size(); ++i)
			{
				auto const leaked = DeidentificationCheck::leaks(names[i], *datasets[i]);
				EXPECT_TRUE(leaked.empty()) << DeidentificationCheck::describe(leaked);
				// Once, with the process-wide map: the pseudonym of the original UIDs.
				EXPECT_EQ(textOrAbsent(*datasets[i], DCM_StudyInstanceUID), Utils::pseudonymousUid(spec.studyInstanceUid).value_or("none"));
				EXPECT_EQ(textOrAbsent(*datasets[i], DCM_SeriesInstanceUID), Utils::pseudonymousUid(spec.seriesInstanceUid).value_or("none"));
			}
			EXPECT_EQ(cache.size(), cacheSize == 0 ? 0u : datasets.size());

			// A second load: from the store or parsed anew, never de-identified twice.
			auto const again = cache.load(url, nullptr, nullptr, true);
			ASSERT_EQ(again.size(), datasets.size());
			EXPECT_EQ(textOrAbsent(*again[0], DCM_SeriesInstanceUID), textOrAbsent(*datasets[0], DCM_SeriesInstanceUID));
			EXPECT_EQ(textOrAbsent(*again[0], DCM_SOPInstanceUID), textOrAbsent(*datasets[0], DCM_SOPInstanceUID));
		}
	}
}

// A cache entry serves the profile it was stored under only: after the profile changes in the same
// process, the location is read again and goes through the new profile (file, folder and the entry
// of a dataset added by hand alike).
TEST_F(DatasetCacheDeidentification, EntryStoredUnderOneProfileIsNotHandedOutUnderAnother)
{
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(8, 8, 2);
	spec.newUids();
	spec.patientName = "Cached^Patient";
	std::vector<std::filesystem::path> const files = writeSeries(spec, folder.path());
	ASSERT_EQ(files.size(), 2u);

	struct Step
	{
		AnonymizationProfile profile;
		bool realName;
	};
	Step const steps[] = {{AnonymizationProfile::None, true}, {AnonymizationProfile::Strict, false},
	                      {AnonymizationProfile::Relaxed, false}, {AnonymizationProfile::None, true}};
	for (bool const asFolder : {false, true})
	{
		SCOPED_TRACE(asFolder ? "folder" : "file");
		DatasetCache cache(64);
		ErrorCollector errors(cache);
		Filesystem::Url const url = fileUrl(asFolder ? folder.path().string() : files[0].string());
		for (Step const& step : steps)
		{
			SCOPED_TRACE(static_cast<int>(step.profile));
			setProfile(step.profile);
			std::vector<std::string> names;
			auto const datasets = cache.load(url, &names, nullptr, true);
			ASSERT_EQ(datasets.size(), asFolder ? 2u : 1u);
			for (std::size_t i = 0; i < datasets.size(); ++i)
			{
				EXPECT_EQ(textOrAbsent(*datasets[i], DCM_PatientName) == spec.patientName, step.realName);
				if (step.profile == AnonymizationProfile::Strict)
				{
					auto const leaked = DeidentificationCheck::leaks(names[i], *datasets[i]);
					EXPECT_TRUE(leaked.empty()) << DeidentificationCheck::describe(leaked);
				}
			}
			EXPECT_EQ(cache.size(), datasets.size());
		}
		EXPECT_TRUE(errors.all().empty());
	}
}

// A deflated file is read past its Pixel Data only later, with the pixels: a cache that
// de-identifies parses it whole instead, so that the private attributes after the pixels are
// removed with the others, whatever is asked of the file.
TEST_F(DatasetCacheDeidentification, AttributesAfterTheDeflatedPixelsAreDeidentifiedWithTheRest)
{
	DcmTagKey const afterPixels(0x7fe1, 0x1001);
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(8, 8, 1);
	spec.newUids();
	std::unique_ptr<DcmDataset> slice = makeSliceDataset(spec, 0);
	ASSERT_TRUE(slice->putAndInsertString(DcmTag(DcmTagKey(0x7fe1, 0x0010), EVR_LO), "TESSARON TEST").good());
	ASSERT_TRUE(slice->putAndInsertString(DcmTag(afterPixels, EVR_LO), "after the pixels").good());
	std::filesystem::path const file = folder.path() / "deflated.dcm";
	writeDataset(*slice, file, EXS_DeflatedLittleEndianExplicit);

	for (AnonymizationProfile const profile : {AnonymizationProfile::None, AnonymizationProfile::Strict})
	{
		SCOPED_TRACE(static_cast<int>(profile));
		setProfile(profile);
		DatasetCache cache(0);
		auto const whole = cache.loadFromFile(file.string(), nullptr, DatasetCache::ValuesRead::All);
		ASSERT_TRUE(whole);
		EXPECT_EQ(textOrAbsent(*whole, afterPixels), profile == AnonymizationProfile::None ? "after the pixels" : "<absent>");
	}
}
