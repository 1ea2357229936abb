// Folders through the cache: real material, natural order, skipping, the thread pool, the buffer
// bound, progress and cancellation.

#include "CacheTestSupport.h"

#include <Host/Core/String.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace CacheTest;
using namespace Tessaron::TestSupport;

namespace
{
	// Looks for "DICM" at offset 0 or, after a 128-byte preamble, at offset 128. gcount bounds
	// both checks, so a file of 100 bytes can only match at offset 0, and the zeroed buffer is
	// never compared past what was read.
	bool hasMarker(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		char bytes[132] = {};
		in.read(bytes, sizeof bytes);
		auto const got = in.gcount();
		return (got >= 4 && std::memcmp(bytes, "DICM", 4) == 0) || (got >= 132 && std::memcmp(bytes + 128, "DICM", 4) == 0);
	}

	// DCMTK's own verdict on a file, with the CP 246 fallback the loader also uses.
	bool dcmtkParses(fs::path const& file)
	{
		DcmFileFormat format;
		OFCondition condition = format.loadFile(file.string().c_str());
		// Retries only when the first failure carries the element-length-larger-than-item code.
		// The second attempt runs with the guard constructed with false for this block only, and
		// its condition replaces the first.
		if (condition.bad() && condition.code() == EC_ElemLengthLargerThanItem.theCode)
		{
			ScopedCp246Support off(false);
			DcmFileFormat again;
			condition = again.loadFile(file.string().c_str());
		}
		return condition.good();
	}

	// Requires strictly increasing names under naturalCompare, so a duplicate name fails. Empty
	// and single-name lists pass.
	bool naturallySorted(std::vector<std::string> const& names)
	{
		for (std::size_t i = 1; i < names.size(); ++i)
			if (String::naturalCompare(names[i - 1], names[i]) >= 0)
				return false;
		return true;
	}

	void writeText(fs::path const& file, std::string const& content)
	{
		// The temporary stream is closed at the end of the statement, so the file is complete when
		// this returns.
		std::ofstream(file, std::ios::binary) << content;
	}

	// One UID per dataset, in the datasets' order, so two loads can be compared slice by slice.
	std::vector<std::string> sopInstanceUids(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
	{
		std::vector<std::string> uids;
		for (auto const& dataset : datasets)
			uids.push_back(textOrAbsent(*dataset, DCM_SOPInstanceUID));
		return uids;
	}
}

// Adds nothing to CacheFixture; it only names the TEST_F cases below.
class DatasetCacheFolder : public CacheFixture
{
};

// Everything pydicom ships, recursively, ignoring non-DICOM files: each file with the marker that
// DCMTK parses comes back once, in natural order; broken ones leave a record; unmarked ones vanish.
TEST_F(DatasetCacheFolder, PydicomTestFilesRecursive)
{
	fs::path const root = pydicomTestFilesDir();
	TESSARON_REQUIRE_FILE(root);

	// Builds the expectation with the test's own walk and DCMTK, independently of the cache:
	// marked and parsed, marked but refused, or unmarked.
	std::set<std::string> expected;
	std::set<std::string> broken;
	std::set<std::string> unmarked;
	std::set<std::string> const skipped = {"pdf", "txt", "jpeg", "jpg", "png", "bmp", "xml", "exe", "dll", "inf"};
	for (auto const& entry : fs::recursive_directory_iterator(root))
	{
		if (!entry.is_regular_file())
			continue;
		std::string extension = entry.path().extension().string();
		// substr(1) drops the dot, and the extension is lowercased before lookup, so "X.PDF" is
		// skipped. Files without an extension are always classified.
		if (!extension.empty() && skipped.count(String::toLowerCopy(extension.substr(1))))
			continue;
		std::string const path = entry.path().string();
		if (!hasMarker(entry.path()))
			unmarked.insert(path);
		else if (dcmtkParses(entry.path()))
			expected.insert(path);
		else
			broken.insert(path);
	}
	// Keeps the comparisons from passing vacuously on sparse material and makes sure the
	// unmarked-file path is exercised.
	ASSERT_GT(expected.size(), 50u);
	ASSERT_FALSE(unmarked.empty());

	DatasetCache cache(2048);
	ErrorCollector errors(cache);
	std::vector<std::string> names;
	// The query asks for a recursive walk that drops non-DICOM files. The check at the end expects
	// a bound of 2048 to keep every loaded dataset.
	auto const datasets = cache.load(Filesystem::Url("file://" + root.string() + "?recursive=1&ignoreNonDicom=1"), &names, nullptr, true);

	EXPECT_EQ(datasets.size(), names.size());
	EXPECT_TRUE(naturallySorted(names));
	EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
	for (std::string const& file : broken)
	{
		auto const messages = errors.messages();
		EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](std::string const& m) { return m.find(file) != std::string::npos; }))
		    << "no record for " << file;
	}
	for (std::string const& message : errors.messages())
		for (std::string const& file : unmarked)
			EXPECT_EQ(message.find(file + " "), std::string::npos) << message;
	for (Error const& e : errors.all())
	{
		if (e.type == Error::Failure)
		{
			// Every Failure must name a broken file followed by " (", where the reason starts.
			EXPECT_TRUE(std::any_of(broken.begin(), broken.end(), [&](std::string const& f) { return e.message.find(f + " (") != std::string::npos; }))
			    << e.message;
		}
	}
	EXPECT_EQ(cache.size(), datasets.size());
}

TEST_F(DatasetCacheFolder, NaturalOrderAndFirstFileMostRecentlyUsed)
{
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(8, 8, 3);
	auto const written = writeSeries(spec, folder.path());
	// Slices 0, 1, 2 become IM10, IM2, IM1. Natural order reads IM1, IM2, IM10, that is slices 2,
	// 1, 0, so datasets[0] carries slice 2's UID.
	for (auto const& [from, to] : {std::pair{0, "IM10"}, std::pair{1, "IM2"}, std::pair{2, "IM1"}})
		fs::rename(written[static_cast<std::size_t>(from)], folder / to);

	DatasetCache cache(64);
	// The preset "kept" entry checks that names are appended rather than replaced.
	std::vector<std::string> names{"kept"};
	auto const datasets = cache.loadFromFolder(folder.path().string(), false, &names, nullptr, true, true);
	EXPECT_EQ(names, std::vector<std::string>({"kept", (folder / "IM1").string(), (folder / "IM2").string(), (folder / "IM10").string()}))
	    << "appended in natural order";
	ASSERT_EQ(datasets.size(), 3u);
	EXPECT_EQ(textOrAbsent(*datasets[0], DCM_SOPInstanceUID), spec.sopInstanceUid(2));
	// The first file in natural order is expected at the front of keys().
	EXPECT_EQ(cache.keys().front().toLocalFile(), (folder / "IM1").string());
}

TEST_F(DatasetCacheFolder, SecondLoadReadsNothingAndReturnsTheSameObjects)
{
	TempFolder folder;
	writeSeries(SeriesSpec::ct(8, 8, 12), folder.path());
	DatasetCache cache(64);
	auto const first = cache.loadFromFolder(folder.path().string(), false, nullptr, nullptr, true, true);
	// Twelve files give twelve parses; the second load must add none and return the very same
	// pointers.
	std::uint64_t const parses = cache.numParses();
	EXPECT_EQ(parses, 12u);
	auto const second = cache.loadFromFolder(folder.path().string(), false, nullptr, nullptr, true, true);
	EXPECT_EQ(second, first);
	EXPECT_EQ(cache.numParses(), parses);
}

// A folder read that borrows what it parses gets its datasets as its own: not shared and not in
// the store until it gives them back, then stored and shared like those of a plain load. A cache
// that keeps nothing lends nothing: what it parses is its caller's own anyway.
TEST_F(DatasetCacheFolder, ABorrowingReadOwnsItsDatasetsUntilItGivesThemBack)
{
	TempFolder folder;
	writeSeries(SeriesSpec::ct(8, 8, 4), folder.path());
	Filesystem::Url const url = fileUrl(folder.path().string());
	// Runs once with a keeping cache and once with a bound of 0, where the loan holds nothing and
	// settling stores nothing.
	for (int const bound : {64, 0})
	{
		SCOPED_TRACE(bound);
		DatasetCache cache(bound);
		DatasetCache::Loan loan;
		std::vector<std::string> names;
		auto const lent = cache.lend(url, &names, nullptr, DatasetCache::ValuesRead::AllButPixels, loan);
		ASSERT_EQ(lent.size(), 4u);
		EXPECT_EQ(cache.size(), 0u);
		for (std::shared_ptr<DcmDataset> const& dataset : lent)
		{
			EXPECT_FALSE(SharedDataset::isShared(*dataset));
			EXPECT_EQ(loan.holds(*dataset), bound > 0);
		}
		// settle consumes the loan. Only then do the datasets enter the store and become shared,
		// and names[i] still pairs with lent[i] for the lookup.
		cache.settle(std::move(loan));
		EXPECT_EQ(cache.size(), bound > 0 ? 4u : 0u);
		for (std::size_t i = 0; i < lent.size(); ++i)
		{
			EXPECT_EQ(SharedDataset::isShared(*lent[i]), bound > 0);
			if (bound > 0)
			{
				EXPECT_EQ(cache.loadFromCache(fileUrl(names[i])), lent[i]);
			}
		}
	}
}

TEST_F(DatasetCacheFolder, SkipsByExtensionAndMarkerOnlyWhenIgnoring)
{
	TempFolder folder;
	SeriesSpec const spec = SeriesSpec::ct(8, 8, 4);
	auto const written = writeSeries(spec, folder.path());
	// The odd-case extensions test case-insensitive skipping. "noextension" keeps its marker, so
	// it stays. readme and empty.dcm have no marker and vanish.
	fs::rename(written[0], folder / "a.JPG");
	fs::rename(written[1], folder / "b.Pdf");
	fs::rename(written[2], folder / "noextension");
	writeText(folder / "notes.txt", "hello");
	writeText(folder / "readme", "not dicom at all, but long enough to be parsed as something or other");
	writeEmptyFile(folder / "empty.dcm");

	{
		DatasetCache cache(0);
		ErrorCollector errors(cache);
		std::vector<std::string> names;
		cache.loadFromFolder(folder.path().string(), false, &names, nullptr, true, true);
		EXPECT_EQ(names, std::vector<std::string>({written[3].string(), (folder / "noextension").string()}));
		EXPECT_TRUE(errors.all().empty());
	}
	{
		DatasetCache cache(0);
		ErrorCollector errors(cache);
		std::vector<std::string> names;
		// ignoreNonDicom=0 hands every regular file to the parser. The empty file gives a
		// ReadFailed error, and every error must be a Failure.
		auto const datasets = cache.load(Filesystem::Url("file://" + folder.path().string() + "?ignoreNonDicom=0"), &names, nullptr, true);
		EXPECT_GE(names.size(), 4u) << "every regular file is handed to the parser";
		EXPECT_TRUE(std::count(names.begin(), names.end(), (folder / "a.JPG").string()));
		auto const empty = errors.withCode(Error::ReadFailed);
		EXPECT_TRUE(std::any_of(empty.begin(), empty.end(),
		                        [&](Error const& e) { return e.message == "File is empty " + (folder / "empty.dcm").string(); }));
		for (Error const& e : errors.all())
			EXPECT_EQ(e.type, Error::Failure) << e.message;
	}
}

TEST_F(DatasetCacheFolder, FileGivenAsFolderLoadsAsFile)
{
	TempFolder folder;
	fs::path const file = writeSlice(SeriesSpec::ct(8, 8, 1), 0, folder / "one.dcm");
	DatasetCache cache(64);
	ErrorCollector errors(cache);
	std::vector<std::string> names;
	// A file path given as a folder still loads one dataset but fills no names, and reports
	// exactly one Minor InvalidLocation error.
	auto const datasets = cache.loadFromFolder(file.string(), false, &names, nullptr, true, true);
	EXPECT_EQ(datasets.size(), 1u);
	EXPECT_TRUE(names.empty());
	ASSERT_EQ(errors.all().size(), 1u);
	EXPECT_EQ(errors.all()[0].code, Error::InvalidLocation);
	EXPECT_EQ(errors.all()[0].type, Error::Minor);
	EXPECT_EQ(errors.all()[0].message, "Path '" + file.string() + "' is not a folder. Loading as file.");
}

TEST_F(DatasetCacheFolder, DeidentifiesWithAndWithoutCaching)
{
	// Under the Strict profile the fixture's patient name must be gone whether the cache keeps
	// nothing (size 0) or keeps all three.
	setProfile(AnonymizationProfile::Strict);
	TempFolder folder;
	writeSeries(SeriesSpec::ct(8, 8, 3), folder.path());

	DatasetCache off(0);
	for (auto const& dataset : off.loadFromFolder(folder.path().string(), false, nullptr, nullptr, true, true))
		EXPECT_NE(textOrAbsent(*dataset, DCM_PatientName), "Fixture^Patient");
	EXPECT_EQ(off.size(), 0u);

	DatasetCache on(64);
	for (auto const& dataset : on.loadFromFolder(folder.path().string(), false, nullptr, nullptr, true, true))
		EXPECT_NE(textOrAbsent(*dataset, DCM_PatientName), "Fixture^Patient");
	EXPECT_EQ(on.size(), 3u);
}

TEST_F(DatasetCacheFolder, ManyThreadsGiveTheSameResultAsOne)
{
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(16, 16, 2000);
	spec.seedUids(2000);
	writeSeries(spec, folder.path(), SeriesWriteOptions{"IM", 1, 77, true});

	DatasetCache single(0);
	single.setLoaderThreads(1);
	ErrorCollector singleErrors(single);
	std::vector<std::string> singleNames;
	auto const singleResult = single.loadFromFolder(folder.path().string(), false, &singleNames, nullptr, true, true);

	DatasetCache parallel(0);
	parallel.setLoaderThreads(6);
	ErrorCollector parallelErrors(parallel);
	std::vector<std::string> parallelNames;
	auto const parallelResult = parallel.loadFromFolder(folder.path().string(), false, &parallelNames, nullptr, true, true);

	// The pool must not change order or content: names and UIDs match the single-thread run
	// exactly.
	ASSERT_EQ(singleResult.size(), 2000u);
	EXPECT_EQ(parallelNames, singleNames);
	EXPECT_EQ(sopInstanceUids(parallelResult), sopInstanceUids(singleResult));
	EXPECT_TRUE(naturallySorted(singleNames));
	EXPECT_TRUE(singleErrors.all().empty());
	EXPECT_TRUE(parallelErrors.all().empty());
	// Buffered files stay within maxBuffersPerThread per loader thread. The single-thread run must
	// have buffered at least one file.
	EXPECT_LE(parallel.peakBufferedFiles(), DatasetCache::maxBuffersPerThread * 6);
	EXPECT_LE(single.peakBufferedFiles(), DatasetCache::maxBuffersPerThread);
	EXPECT_GE(single.peakBufferedFiles(), 1u);
}

TEST_F(DatasetCacheFolder, PoolUsesHalfTheHardwareThreads)
{
	// Half the hardware threads, rounded down, with at least one: 0 to 3 give 1, 5 gives 2, 16
	// gives 8.
	for (auto const& [hardware, threads] : {std::pair{0u, 1}, std::pair{1u, 1}, std::pair{2u, 1}, std::pair{3u, 1}, std::pair{4u, 2},
	                                        std::pair{5u, 2}, std::pair{8u, 4}, std::pair{16u, 8}})
		EXPECT_EQ(DatasetCache::defaultLoaderThreads(hardware), threads) << hardware;
	DatasetCache cache(0);
	// Without setLoaderThreads the count follows hardware_concurrency. The setter overrides it.
	EXPECT_EQ(cache.loaderThreads(), DatasetCache::defaultLoaderThreads(std::thread::hardware_concurrency()));
	cache.setLoaderThreads(3);
	EXPECT_EQ(cache.loaderThreads(), 3);
}

TEST_F(DatasetCacheFolder, ProgressAdvancesInStepsOfEight)
{
	TempFolder folder;
	writeSeries(SeriesSpec::ct(8, 8, 40), folder.path());
	ScriptedProgress progress;
	DatasetCache cache(0);
	cache.setLoaderThreads(2);
	// Forty files make one task of forty steps. The step checked after the load must be a multiple
	// of eight, and the task must be marked finished.
	EXPECT_EQ(cache.loadFromFolder(folder.path().string(), false, nullptr, &progress, true, true).size(), 40u);
	auto const tasks = progress.tasks();
	ASSERT_EQ(tasks.size(), 1u);
	EXPECT_EQ(tasks[0].numSteps, 40);
	EXPECT_EQ(tasks[0].descriptions.front(), "Loading Files...");
	EXPECT_EQ(tasks[0].currentStep % 8, 0);
	EXPECT_TRUE(tasks[0].finished);
}

// Cancellation is seen before every file, not only when the result count is a multiple of 8;
// the files already handed to parsers come back, sorted, and nothing reports the cancellation.
TEST_F(DatasetCacheFolder, CancellationStopsAtOnceAndKeepsWhatWasRead)
{
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(8, 8, 64);
	auto const written = writeSeries(spec, folder.path());
	// 13 is not a multiple of 8, so stopping after 13 shows cancellation is checked per file. 0
	// cancels before any file.
	for (int polls : {0, 5, 13})
	{
		ScriptedProgress progress;
		progress.cancelAfterPolls(polls);
		DatasetCache cache(64);
		cache.setLoaderThreads(2);
		ErrorCollector errors(cache);
		std::vector<std::string> names;
		auto const datasets = cache.loadFromFolder(folder.path().string(), false, &names, &progress, true, true);

		// No more datasets than allowed polls. Parses equal returned datasets, the names are a
		// prefix of the written files in order, and the cache holds exactly what was returned.
		EXPECT_LE(datasets.size(), static_cast<std::size_t>(polls)) << polls;
		EXPECT_EQ(cache.numParses(), datasets.size()) << "nothing was parsed that is not returned";
		ASSERT_EQ(names.size(), datasets.size());
		for (std::size_t i = 0; i < names.size(); ++i)
			EXPECT_EQ(names[i], written[i].string()) << "the first files, in order";
		EXPECT_TRUE(errors.all().empty());
		EXPECT_EQ(cache.size(), datasets.size());
	}
}
