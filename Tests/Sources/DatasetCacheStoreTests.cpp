// The store of the dataset cache: keys, LRU order by size, bound 0, replacement, de-identification.

#include "CacheTestSupport.h"

#include <Host/Lib/HttpError.h>
#include <Host/Testing/CapturingLogSink.h>

#include <string>
#include <vector>

using namespace CacheTest;

namespace
{
	constexpr std::size_t almostOneMB = 1024 * 1024 - 256;

	struct RemovalLog
	{
		explicit RemovalLog(DatasetCache& cache)
		{
			cache.removalSignal().connect([this](Filesystem::Url const& key) { keys.push_back(key.toLocalFile()); });
		}
		std::vector<std::string> keys;
	};
}

class DatasetCacheStore : public CacheFixture
{
};

TEST_F(DatasetCacheStore, EvictsLeastRecentlyUsedByMegabytes)
{
	DatasetCache cache(3);
	RemovalLog removed(cache);
	for (char const* name : {"/a", "/b", "/c"})
		cache.addDataset(datasetOfSize(almostOneMB), fileUrl(name));
	ASSERT_EQ(cache.size(), 3u);
	EXPECT_TRUE(cache.loadFromCache(fileUrl("/a")));

	cache.addDataset(datasetOfSize(almostOneMB), fileUrl("/d"));
	EXPECT_EQ(removed.keys, std::vector<std::string>({"/b"})) << "a fourth MB pushes out the least recently used";
	EXPECT_FALSE(cache.contains(fileUrl("/b")));

	cache.setMaxCost(1);
	EXPECT_EQ(removed.keys, std::vector<std::string>({"/b", "/c", "/a"}));
	ASSERT_EQ(cache.keys().size(), 1u);
	EXPECT_EQ(cache.keys().front().toLocalFile(), "/d");
	EXPECT_EQ(cache.maxCost(), 1);
	EXPECT_LE(cache.totalCost(), 1.0);
}

TEST_F(DatasetCacheStore, OversizedDatasetIsStoredAndEvictedAtOnceAfterOlderEntries)
{
	setProfile(AnonymizationProfile::Strict);
	DatasetCache cache(2);
	RemovalLog removed(cache);
	cache.addDataset(datasetOfSize(1000), fileUrl("/small"));
	auto big = datasetOfSize(3 * 1024 * 1024);
	cache.addDataset(big, fileUrl("/big"));

	EXPECT_EQ(removed.keys, std::vector<std::string>({"/small", "/big"}));
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_EQ(cache.totalCost(), 0.0);
	EXPECT_NE(textOrAbsent(*big, DCM_PatientName), "Doe^John") << "it was de-identified on its way through";
}

TEST_F(DatasetCacheStore, TotalAndBoundReadInMegabytes)
{
	DatasetCache cache(2048);
	EXPECT_EQ(cache.maxCost(), 2048);
	cache.addDataset(datasetOfSize(1536 * 1024), fileUrl("/x"));
	EXPECT_DOUBLE_EQ(cache.totalCost(), 1.5);
	cache.addDataset(datasetOfSize(100), fileUrl("/y"));
	EXPECT_DOUBLE_EQ(cache.totalCost(), 1.5) << "whole kilobytes only";

	cache.setMaxCost(-5);
	EXPECT_EQ(cache.maxCost(), 2048);
	EXPECT_EQ(cache.size(), 2u);

	RemovalLog removed(cache);
	cache.clear();
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_EQ(cache.totalCost(), 0.0);
	EXPECT_TRUE(removed.keys.empty()) << "clear emits nothing";
}

TEST_F(DatasetCacheStore, BoundZeroKeepsAndChangesNothing)
{
	setProfile(AnonymizationProfile::Strict);
	DatasetCache cache(0);
	auto dataset = datasetOfSize(100);
	cache.addDataset(dataset, fileUrl("/x"));
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_FALSE(cache.contains(fileUrl("/x")));
	EXPECT_FALSE(cache.loadFromCache(fileUrl("/x")));
	EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientName), "Doe^John");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientID), "PID-1");

	DatasetCache filled(16);
	RemovalLog removedFilled(filled);
	filled.addDataset(datasetOfSize(100), fileUrl("/1"));
	filled.addDataset(datasetOfSize(100), fileUrl("/2"));
	filled.setMaxCost(0);
	EXPECT_EQ(filled.size(), 0u);
	EXPECT_EQ(removedFilled.keys, std::vector<std::string>({"/1", "/2"}));
}

TEST_F(DatasetCacheStore, SameObjectTwiceIsOneEntryDeidentifiedOnce)
{
	setProfile(AnonymizationProfile::Strict);
	CapturingLogSink log;
	DatasetCache cache(16);
	auto dataset = datasetOfSize(100);
	cache.addDataset(dataset, fileUrl("/x"));
	std::string const pseudonym = textOrAbsent(*dataset, DCM_PatientID);
	EXPECT_NE(pseudonym, "PID-1");
	cache.addDataset(datasetOfSize(100), fileUrl("/y"));

	cache.addDataset(dataset, fileUrl("/x"));
	EXPECT_EQ(cache.size(), 2u);
	EXPECT_EQ(cache.keys().front().toLocalFile(), "/x") << "moved to the front";
	EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientID), pseudonym) << "not de-identified a second time";
	for (auto const& entry : log.entries())
		EXPECT_EQ(entry.message.find("Dataset already cached"), std::string::npos);
}

TEST_F(DatasetCacheStore, DifferentObjectReplacesTheEntry)
{
	setProfile(AnonymizationProfile::Strict);
	CapturingLogSink log;
	DatasetCache cache(16);
	RemovalLog removed(cache);
	auto first = datasetOfSize(100);
	auto second = datasetOfSize(100, "Roe^Richard");
	cache.addDataset(first, fileUrl("/x"));
	cache.addDataset(second, fileUrl("/x"));

	EXPECT_EQ(cache.size(), 1u);
	EXPECT_EQ(cache.loadFromCache(fileUrl("/x")), second);
	EXPECT_EQ(removed.keys, std::vector<std::string>({"/x"}));
	EXPECT_NE(textOrAbsent(*second, DCM_PatientName), "Roe^Richard");
	EXPECT_TRUE(log.contains(Log::Warn, "DICOM", "Dataset already cached: file:///x (overriding existing)"));
}

TEST_F(DatasetCacheStore, KeysIgnoreQueryAndPasswordExceptPacsQueries)
{
	DatasetCache cache(16);
	auto equal = [&cache](std::string const& a, std::string const& b) { return cache.normalize(Filesystem::Url(a)) == cache.normalize(Filesystem::Url(b)); };
	EXPECT_TRUE(equal("file:///d/x?recursive=1", "file:///d/x"));
	EXPECT_TRUE(equal("file:///d/x?ignoreNonDicom=0&recursive=1", "file:///d/x?recursive=0"));
	EXPECT_TRUE(equal("pacs://user:one@h:104/AE?study=1", "pacs://user:two@h:104/AE?study=1"));
	EXPECT_FALSE(equal("pacs://h:104/AE?study=1", "pacs://h:104/AE?study=2"));
	EXPECT_FALSE(equal("pacs://h:104/AE?study=1#a", "pacs://h:104/AE?study=1#b"));
	EXPECT_FALSE(equal("file:///d/x#a", "file:///d/x"));
	EXPECT_EQ(cache.normalize(Filesystem::Url("https://u:secret@h/r?x=1")).string(), "https://u@h/r");

	auto dataset = datasetOfSize(10);
	cache.addDataset(dataset, Filesystem::Url("file:///d/x?recursive=1"));
	EXPECT_EQ(cache.loadFromCache(Filesystem::Url("file:///d/x")), dataset);
}

TEST_F(DatasetCacheStore, RemoveSignalsAndTracesEvenWhenAbsent)
{
	CapturingLogSink log;
	DatasetCache cache(16);
	RemovalLog removed(cache);
	cache.addDataset(datasetOfSize(10), fileUrl("/x"));
	cache.remove(fileUrl("/absent"));
	EXPECT_TRUE(removed.keys.empty());
	EXPECT_TRUE(log.contains(Log::Trace, "DICOM", "Removing 'file:///absent' from cache"));
	cache.remove(Filesystem::Url("file:///x?recursive=1"));
	EXPECT_EQ(removed.keys, std::vector<std::string>({"/x"}));
	EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DatasetCacheStore, PasswordsNeverReachLogsOrRecords)
{
	CapturingLogSink log;
	DatasetCache cache(16);
	ErrorCollector errors(cache);
	Filesystem::Url const url("pacs://admin:s3cr3t@pacs.example:104/AE?study=1.2");
	cache.addDataset(datasetOfSize(10), url);
	cache.addDataset(datasetOfSize(10), url);
	cache.loadFromCache(url);
	cache.remove(url);
	cache.load(Filesystem::Url("https://admin:s3cr3t@web.example/dicomweb"), nullptr, nullptr, true);
	cache.load(Filesystem::Url("ftp://admin:s3cr3t@ftp.example/x.dcm"), nullptr, nullptr, true);

	ASSERT_FALSE(log.entries().empty());
	for (auto const& entry : log.entries())
		EXPECT_EQ(entry.message.find("s3cr3t"), std::string::npos) << entry.message;
	ASSERT_EQ(errors.all().size(), 2u);
	for (std::string const& message : errors.messages())
		EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
	EXPECT_TRUE(log.contains(Log::Warn, "DICOM", "Dataset already cached: pacs://admin@pacs.example:104/AE?study=1.2 (overriding existing)"));
}

TEST_F(DatasetCacheStore, HttpErrorsBecomeFailuresByStatus)
{
	struct Case
	{
		int status;
		Error::Code code;
	};
	for (Case const& c : {Case{401, Error::HttpUnauthorized}, Case{404, Error::HttpFailure}, Case{500, Error::HttpFailure},
	                      Case{0, Error::HttpFailure}})
	{
		SCOPED_TRACE(c.status);
		DatasetCache cache(0);
		ErrorCollector errors(cache);
		cache.registerHttpError(Tessaron::Network::HttpError(c.status, "answer " + std::to_string(c.status)));
		auto const all = errors.all();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0].code, c.code);
		EXPECT_EQ(all[0].type, Error::Failure);
		EXPECT_EQ(all[0].message, "answer " + std::to_string(c.status));
	}
}
