// DatasetCache::load: the dispatch of a location URL by scheme and the folder subqueries.

#include "CacheTestSupport.h"

#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace CacheTest;
using namespace Tessaron::TestSupport;

namespace
{
	// A folder with one slice at the top, one in a subfolder and one text file.
	struct Tree
	{
		// Builds the tree from a two-slice series: the second written file is moved into "sub", so
		// a load that stays at the top level finds one slice and a recursive load finds two, as
		// the tables below expect.
		Tree()
		{
			SeriesSpec spec = SeriesSpec::ct(8, 8, 2);
			auto const files = writeSeries(spec, folder.path());
			fs::create_directories(folder / "sub");
			fs::rename(files[1], folder / "sub" / "IM0002.dcm");
			// The text file has no DICOM marker but is long enough to be parsed; only with
			// ignoreNonDicom=0 does it count as a second parse.
			std::ofstream(folder / "notes", std::ios::binary) << "plain text, no marker, long enough to be parsed as something";
		}
		std::string url(std::string const& query) const { return "file://" + folder.path().string() + (query.empty() ? "" : "?" + query); }

		// The tree owns the folder, so every URL built from it is valid only while the Tree lives.
		TempFolder folder;
	};
}

class LocationDispatch : public CacheFixture
{
};

// The table follows std::stoi: leading blanks ("%20" decoded) are skipped and trailing text ("1x")
// is ignored. Only a value of 1 turns recursion on, so 0 and 2 give one dataset. 99999999999 also
// gives the default, with nothing logged. Only a value with no leading digit logs an error and
// fails the location check.
TEST_F(LocationDispatch, RecursiveSubqueryFollowsStoiAndDefaultsToFalse)
{
	Tree tree;
	struct Case
	{
		std::string query;
		std::size_t datasets;
		std::string logged;
	};
	std::vector<Case> const cases = {
	    {"", 1, ""},
	    {"recursive=1", 2, ""},
	    {"recursive=%201", 2, ""},
	    {"recursive=1x", 2, ""},
	    {"recursive=0", 1, ""},
	    {"recursive=2", 1, ""},
	    {"recursive=99999999999", 1, ""},
	    {"recursive=yes", 1, "'recursive' subquery must be an integer (got: yes)"},
	    {"recursive=", 1, "'recursive' subquery must be an integer (got: )"},
	};
	for (Case const& c : cases)
	{
		CapturingLogSink log;
		// A fresh cache per case keeps datasets and names from earlier cases out of the counts.
		DatasetCache cache(0);
		std::vector<std::string> names;
		EXPECT_EQ(cache.load(Filesystem::Url(tree.url(c.query)), &names, nullptr, true).size(), c.datasets) << c.query;
		// The names list gets one entry per dataset loaded.
		EXPECT_EQ(names.size(), c.datasets);
		// What the loader reads only with a logged error, the location check refuses beforehand.
		EXPECT_EQ(DatasetCache::checkLocation(Filesystem::Url(tree.url(c.query))).empty(), c.logged.empty()) << c.query;
		if (!c.logged.empty())
		{
			EXPECT_TRUE(log.contains(Log::Error, "Dicom", c.logged)) << c.query;
		}
	}
}

// Only 0 turns ignoring off, so the text file is parsed. Any other number, 7 included, keeps the
// default. A non-number logs an error and reads as the default.
TEST_F(LocationDispatch, IgnoreNonDicomSubqueryDefaultsToTrue)
{
	Tree tree;
	struct Case
	{
		std::string query;
		bool parsesTextFile;
		std::string logged;
	};
	std::vector<Case> const cases = {
	    {"", false, ""},
	    {"ignoreNonDicom=1", false, ""},
	    {"ignoreNonDicom=7", false, ""},
	    {"ignoreNonDicom=0", true, ""},
	    {"ignoreNonDicom=no", false, "'ignoreNonDicom' subquery must be either 0 or 1 (got: no)"},
	};
	for (Case const& c : cases)
	{
		CapturingLogSink log;
		DatasetCache cache(0);
		cache.load(Filesystem::Url(tree.url(c.query)), nullptr, nullptr, true);
		// The load stays at the top level, so the count is the top slice alone (1), plus the text
		// file when it is not ignored (2).
		EXPECT_EQ(cache.numParses(), c.parsesTextFile ? 2u : 1u) << c.query;
		EXPECT_EQ(DatasetCache::checkLocation(Filesystem::Url(tree.url(c.query))).empty(), c.logged.empty()) << c.query;
		if (!c.logged.empty())
		{
			EXPECT_TRUE(log.contains(Log::Error, "Dicom", c.logged)) << c.query;
		}
	}
}

// A file URL that names a file yields that file alone, whatever its subqueries. The names list is
// replaced, not appended to, and the cache keys the dataset by the bare file URL without the
// query.
TEST_F(LocationDispatch, FileUrlOfAFileGivesOneDatasetAndName)
{
	Tree tree;
	std::string const file = (tree.folder / "sub" / "IM0002.dcm").string();
	DatasetCache cache(64);
	std::vector<std::string> names{"stale"};
	auto const datasets = cache.load(Filesystem::Url("file://" + file + "?recursive=1"), &names, nullptr, true);
	ASSERT_EQ(datasets.size(), 1u);
	EXPECT_EQ(names, std::vector<std::string>({file}));
	EXPECT_TRUE(cache.contains(fileUrl(file)));
}

// Only the lower-case loader schemes dispatch: "HTTP", "FILE", "ftp" and a path with no scheme are
// all refused. Each refusal empties the names list and adds one InvalidLocation failure. The
// expected message goes through Url::string(), so it holds the URL as that class renders it.
TEST_F(LocationDispatch, SchemesWithoutLoaderAreUnsupported)
{
	DatasetCache cache(64);
	ErrorCollector errors(cache);
	std::vector<std::string> const urls{"ftp://host/x.dcm", "HTTP://server/studies", "FILE:///tmp",
	                                   "relative/path"};
	for (std::string const& url : urls)
	{
		std::vector<std::string> names{"stale"};
		EXPECT_TRUE(cache.load(Filesystem::Url(url), &names, nullptr, true).empty()) << url;
		EXPECT_TRUE(names.empty());
		auto const records = errors.all();
		ASSERT_FALSE(records.empty());
		EXPECT_EQ(records.back().code, Error::InvalidLocation);
		EXPECT_EQ(records.back().type, Error::Failure);
		EXPECT_EQ(records.back().message, "Unsupported URL: " + Filesystem::Url(url).string());
	}
	// One record per refused URL, four in all, so no URL reports twice.
	EXPECT_EQ(errors.all().size(), urls.size());
}
