// The DICOMweb client and the DICOMweb location loading against a real Orthanc with its DICOMweb
// plug-in and HTTP basic authentication, started on free loopback ports for this suite.

#include "DeidentificationCheck.h"
#include "PacsPeer.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/WebClient.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Log.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScriptedAuthorizationProvider.h>
#include <Host/Testing/ScriptedProgress.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	char const* const user = "tess";
	char const* const password = "Secret-42";
	char const* const goodHeader = "Basic dGVzczpTZWNyZXQtNDI=";    // tess:Secret-42
	char const* const badHeader = "Basic dGVzczp3cm9uZw==";         // tess:wrong

	std::string uidOf(DcmItem& item, DcmTagKey const& key)
	{
		OFString text;
		item.findAndGetOFString(key, text);
		return text.c_str();
	}

	std::string pixelBytes(DcmItem& item)
	{
		Uint8 const* data = nullptr;
		unsigned long count = 0;
		if (item.findAndGetUint8Array(DCM_PixelData, data, &count).bad() || !data)
			return std::string();
		return std::string(reinterpret_cast<char const*>(data), count);
	}

	/// One Orthanc for the whole suite; every request needs basic authorization.
	class OrthancPeer
	{
	public:
		static OrthancPeer& instance()
		{
			static OrthancPeer peer;
			return peer;
		}

		bool running() const { return m_pid > 0; }
		/// Empty while the peer runs, otherwise why it does not.
		std::string const& failure() const { return m_failure; }
		/// The DICOMweb service root.
		std::string root() const { return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/dicom-web"; }
		int httpPort() const { return m_httpPort; }

		TestSupport::SeriesSpec const& ctSeries() const { return m_ct; }
		TestSupport::SeriesSpec const& mrSeries() const { return m_mr; }
		std::vector<std::filesystem::path> const& ctFiles() const { return m_ctFiles; }

		~OrthancPeer() { PacsTest::stopPeer(m_pid); }

	private:
		OrthancPeer()
		    : m_folder("web-orthanc")
		{
			for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt)  // a port may be taken meanwhile
			{
				m_httpPort = static_cast<int>(PacsTest::freePort());
				m_pid = PacsTest::startPeer("start-orthanc.sh",
				                            {std::to_string(PacsTest::freePort()), std::to_string(m_httpPort), (m_folder / "storage").string()},
				                            {std::string("ORTHANC_USER=") + user, std::string("ORTHANC_PASSWORD=") + password},
				                            m_failure);
			}
			if (m_pid <= 0)
				return;
			m_failure.clear();

			m_ct = TestSupport::SeriesSpec::ct(6, 5, 3);
			m_ct.newUids();
			m_mr = TestSupport::SeriesSpec::mr(4, 4, 2);
			m_mr.newUids();
			m_ctFiles = TestSupport::writeSeries(m_ct, m_folder / "ct");
			auto files = m_ctFiles;
			for (auto const& file : TestSupport::writeSeries(m_mr, m_folder / "mr"))
				files.push_back(file);
			for (auto const& file : files)
			{
				auto const posted = TestSupport::runTool({"curl", "-sf", "-u", std::string(user) + ":" + password, "-X", "POST",
				                                          "--data-binary", "@" + file.string(),
				                                          "http://127.0.0.1:" + std::to_string(m_httpPort) + "/instances"});
				if (posted.exitCode != 0)
					m_failure = "Could not seed Orthanc with " + file.string();
			}
		}

		TestSupport::TempFolder m_folder;
		int m_pid = 0;
		int m_httpPort = 0;
		std::string m_failure;
		TestSupport::SeriesSpec m_ct;
		TestSupport::SeriesSpec m_mr;
		std::vector<std::filesystem::path> m_ctFiles;
	};

	class WebClientOrthanc : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			OrthancPeer& orthanc = OrthancPeer::instance();
			if (!orthanc.running() || !orthanc.failure().empty())
				GTEST_FAIL() << "No DICOMweb peer: " << orthanc.failure();
		}

		static OrthancPeer& peer() { return OrthancPeer::instance(); }

		static WebClient authorizedClient()
		{
			WebClient client(Filesystem::Url(peer().root()), nullptr);
			client.setAuthorizationHeader(goodHeader);
			return client;
		}

		static std::string studyPath(TestSupport::SeriesSpec const& spec) { return "/studies/" + spec.studyInstanceUid; }
	};
}

TEST_F(WebClientOrthanc, SearchesStudiesSeriesAndInstances)
{
	WebClient client = authorizedClient();
	auto const& ct = peer().ctSeries();

	auto studies = client.getStudies("", false);
	ASSERT_TRUE(studies) << studies.error().message();
	std::set<std::string> studyUids;
	for (DcmItem& study : studies.value())
		studyUids.insert(uidOf(study, DCM_StudyInstanceUID));
	EXPECT_EQ(studyUids, (std::set<std::string>{ct.studyInstanceUid, peer().mrSeries().studyInstanceUid}));

	auto matching = client.getStudies("StudyInstanceUID=" + ct.studyInstanceUid, false);
	ASSERT_TRUE(matching);
	ASSERT_EQ(matching.value().size(), 1u);
	DcmItem& study = matching.value().front();
	EXPECT_EQ(uidOf(study, DCM_PatientName), ct.patientName);

	auto series = client.getSeries(study, "", true);
	ASSERT_TRUE(series) << series.error().message();
	ASSERT_EQ(series.value().size(), 1u);
	DcmItem& seriesItem = series.value().front();
	EXPECT_EQ(uidOf(seriesItem, DCM_SeriesInstanceUID), ct.seriesInstanceUid);
	EXPECT_FALSE(uidOf(seriesItem, DCM_RetrieveURL).empty());

	auto instances = client.getInstances(seriesItem, "", true);
	ASSERT_TRUE(instances) << instances.error().message();
	std::set<std::string> sopUids, expected;
	for (DcmItem& instance : instances.value())
	{
		sopUids.insert(uidOf(instance, DCM_SOPInstanceUID));
		EXPECT_EQ(uidOf(instance, DCM_SOPClassUID), ct.effectiveSopClassUid());
	}
	for (int slice = 0; slice < ct.numSlices(); ++slice)
		expected.insert(ct.sopInstanceUid(slice));
	EXPECT_EQ(sopUids, expected);
}

TEST_F(WebClientOrthanc, RetrievalEqualsWhatWasStored)
{
	WebClient client = authorizedClient();
	auto const& ct = peer().ctSeries();
	auto result = client.downloadInstances(studyPath(ct), nullptr);
	ASSERT_TRUE(result) << result.error().message();
	ASSERT_EQ(result.value().size(), static_cast<std::size_t>(ct.numSlices()));

	std::map<std::string, std::shared_ptr<DcmDataset>> bySop;
	for (auto const& dataset : result.value())
		bySop[uidOf(*dataset, DCM_SOPInstanceUID)] = dataset;
	for (int slice = 0; slice < ct.numSlices(); ++slice)
	{
		auto stored = TestSupport::readFile(peer().ctFiles()[static_cast<std::size_t>(slice)]);
		DcmDataset& original = *stored->getDataset();
		auto const found = bySop.find(uidOf(original, DCM_SOPInstanceUID));
		ASSERT_NE(found, bySop.end());
		DcmDataset& received = *found->second;
		EXPECT_EQ(pixelBytes(received), pixelBytes(original));
		EXPECT_FALSE(pixelBytes(received).empty());
		for (DcmTagKey const& key : {DCM_PatientName, DCM_SeriesInstanceUID, DCM_ImagePositionPatient, DCM_RescaleSlope, DCM_Rows})
			EXPECT_EQ(uidOf(received, key), uidOf(original, key)) << DcmTag(key).getTagName();
	}
}

TEST_F(WebClientOrthanc, DownloadsOneInstanceNamedByItem)
{
	WebClient client = authorizedClient();
	auto const& ct = peer().ctSeries();
	DcmItem item;
	item.putAndInsertString(DCM_StudyInstanceUID, ct.studyInstanceUid.c_str());
	item.putAndInsertString(DCM_SeriesInstanceUID, ct.seriesInstanceUid.c_str());
	auto missing = client.downloadInstance(item);
	ASSERT_FALSE(missing);
	EXPECT_EQ(missing.error(), Network::HttpError(0, "The given instance is missing a SOPInstanceUID"));

	item.putAndInsertString(DCM_SOPInstanceUID, ct.sopInstanceUid(1).c_str());
	auto result = client.downloadInstance(item);
	ASSERT_TRUE(result) << result.error().message();
	ASSERT_EQ(result.value().size(), 1u);
	EXPECT_EQ(uidOf(*result.value().front(), DCM_SOPInstanceUID), ct.sopInstanceUid(1));
}

TEST_F(WebClientOrthanc, UnauthorizedWithoutHeaderOrProvider)
{
	WebClient client(Filesystem::Url(peer().root()), nullptr);
	auto studies = client.getStudies("", false);
	ASSERT_FALSE(studies);
	EXPECT_EQ(studies.error(), Network::HttpError(401, "Server authorization failed"));
	auto datasets = client.downloadInstances(studyPath(peer().ctSeries()), nullptr);
	ASSERT_FALSE(datasets);
	EXPECT_EQ(datasets.error(), Network::HttpError(401, "Server authorization failed"));
}

TEST_F(WebClientOrthanc, ProviderRenewsUntilHeaderIsAccepted)
{
	CapturingLogSink log;
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	provider->setHeaders({badHeader, goodHeader});
	provider->setRenewAnswers({true});
	WebClient client(Filesystem::Url(peer().root()), nullptr);
	client.setAuthorizationProvider(provider);

	auto studies = client.getStudies("", true);
	ASSERT_TRUE(studies) << studies.error().message();
	EXPECT_EQ(studies.value().size(), 2u);
	EXPECT_EQ(provider->numCalls(ScriptedAuthorizationProvider::Call::Header), 2);
	EXPECT_EQ(provider->renewAttempts(), std::vector<int>({1}));
	// Header values are secrets: the trace of the requests must not show them.
	ASSERT_FALSE(log.entries().empty());
	for (auto const& entry : log.entries())
	{
		EXPECT_EQ(entry.message.find("dGVzcz"), std::string::npos) << entry.message;
		EXPECT_EQ(entry.message.find(password), std::string::npos) << entry.message;
	}
}

TEST_F(WebClientOrthanc, RenewalStopsWhenProviderDeclines)
{
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	provider->setHeaders({badHeader});
	provider->setRenewAnswers({true, true, false});
	WebClient client(Filesystem::Url(peer().root()), nullptr);
	client.setAuthorizationProvider(provider);

	auto studies = client.getStudies("", false);
	ASSERT_FALSE(studies);
	EXPECT_EQ(studies.error(), Network::HttpError(401, "Server authorization failed"));
	EXPECT_EQ(provider->renewAttempts(), std::vector<int>({1, 2, 3}));
	EXPECT_EQ(provider->numCalls(ScriptedAuthorizationProvider::Call::Header), 3);
}

TEST_F(WebClientOrthanc, FixedHeaderWinsOverProvider)
{
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	provider->setHeaders({badHeader});
	WebClient client = authorizedClient();
	client.setAuthorizationProvider(provider);
	auto studies = client.getStudies("", true);
	ASSERT_TRUE(studies) << studies.error().message();
	EXPECT_EQ(provider->numCalls(ScriptedAuthorizationProvider::Call::Header), 0);
}

TEST_F(WebClientOrthanc, FailuresOfRequestsAreDescribed)
{
	// Not the DICOMweb root: Orthanc's own "/studies" answers a list of its identifiers, which
	// minimal mode cannot read.
	WebClient rest(Filesystem::Url("http://127.0.0.1:" + std::to_string(peer().httpPort()) + "?x=1#f"), nullptr);
	EXPECT_TRUE(rest.baseUrl().query().empty());
	EXPECT_TRUE(rest.baseUrl().fragment().empty());
	rest.setAuthorizationHeader(goodHeader);
	auto notDicomJson = rest.getStudies("", true);
	ASSERT_FALSE(notDicomJson);
	EXPECT_EQ(notDicomJson.error().status(), 200);
	std::string const studiesUrl = "http://127.0.0.1:" + std::to_string(peer().httpPort()) + "/studies";
	EXPECT_EQ(notDicomJson.error().message().rfind(studiesUrl + " did not return valid json: [json.exception.", 0), 0u)
	    << notDicomJson.error().message();

	WebClient client = authorizedClient();
	auto unknown = client.downloadInstances("/studies/1.2.3.4.5.6.7.8.9", nullptr);
	ASSERT_FALSE(unknown);
	EXPECT_EQ(unknown.error().status(), 404);
	EXPECT_EQ(unknown.error().message().rfind("Could not get " + peer().root() + "/studies/1.2.3.4.5.6.7.8.9. ", 0), 0u)
	    << unknown.error().message();

	int const closedPort = static_cast<int>(PacsTest::freePort());
	WebClient nobody(Filesystem::Url("http://127.0.0.1:" + std::to_string(closedPort) + "/dicom-web"), nullptr);
	auto refused = nobody.getStudies("", false);
	ASSERT_FALSE(refused);
	EXPECT_EQ(refused.error().status(), 0);
	EXPECT_EQ(refused.error().message().rfind("Could not get http://127.0.0.1:" + std::to_string(closedPort) +
	                                              "/dicom-web/studies. (No text) (Status: 0) (Curl: CONNECTION_FAILURE ",
	                                          0),
	          0u)
	    << refused.error().message();
}

TEST_F(WebClientOrthanc, CancelledDownloadIsEmptySuccess)
{
	ScriptedProgress progress;
	progress.cancelAfterPolls(0);
	Progress::Task task = progress.addTask(0, "Downloading...");
	WebClient client = authorizedClient();
	auto result = client.downloadInstances(studyPath(peer().ctSeries()), &task);
	ASSERT_TRUE(result) << result.error().message();
	EXPECT_TRUE(result.value().empty());
}

// ---- The DICOMweb location loading of the dataset cache ----

namespace
{
	class CacheRecords
	{
	public:
		explicit CacheRecords(DatasetCache& cache)
		    : m_cache(cache)
		{
			m_id = cache.registerErrorHandler([this](Error const& error) { m_errors.push_back(error); });
		}
		~CacheRecords() { m_cache.unregisterErrorHandler(m_id); }
		std::vector<Error> const& all() const { return m_errors; }

	private:
		DatasetCache& m_cache;
		void* m_id = nullptr;
		std::vector<Error> m_errors;
	};
}

TEST_F(WebClientOrthanc, LocationLoadingReturnsDatasetsWithoutStoringThem)
{
	DatasetCache cache(64);
	CacheRecords records(cache);
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	provider->setHeaders({goodHeader});
	cache.setAuthorizationProvider(provider);
	ScriptedProgress progress;

	auto const& ct = peer().ctSeries();
	// The query never reaches the server: the location's key has none.
	Filesystem::Url const url(peer().root() + "/studies/" + ct.studyInstanceUid + "/series/" + ct.seriesInstanceUid + "?nonsense=1");
	std::vector<std::string> names{"stale"};
	auto datasets = cache.load(url, &names, &progress, true);
	EXPECT_EQ(datasets.size(), static_cast<std::size_t>(ct.numSlices()));
	EXPECT_TRUE(names.empty());
	EXPECT_EQ(cache.size(), 0u);
	EXPECT_TRUE(records.all().empty());
	EXPECT_EQ(provider->confirmMessages(), std::vector<std::string>({""}));
	ASSERT_EQ(progress.tasks().size(), 1u);
	EXPECT_EQ(progress.tasks().front().descriptions.front(), "Downloading...");
	EXPECT_TRUE(progress.tasks().front().finished);
}

TEST_F(WebClientOrthanc, LocationLoadingDeidentifiesWithTheProfileOfTheSettings)
{
	ScopedSettingsStore settings;
	settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "anonymisePatients",
	                  static_cast<int>(AnonymizationProfile::Strict));
	auto const& ct = peer().ctSeries();
	std::map<std::string, std::string> originals;  // SOP Instance UID -> file
	for (auto const& file : peer().ctFiles())
	{
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(file.string().c_str()).good());
		originals[uidOf(*format.getDataset(), DCM_SOPInstanceUID)] = file.string();
	}
	for (int const cacheSize : {0, 64})
	{
		SCOPED_TRACE(cacheSize);
		DatasetCache cache(cacheSize);
		CacheRecords records(cache);
		auto provider = std::make_shared<ScriptedAuthorizationProvider>();
		provider->setHeaders({goodHeader});
		cache.setAuthorizationProvider(provider);
		Filesystem::Url const url(peer().root() + "/studies/" + ct.studyInstanceUid + "/series/" + ct.seriesInstanceUid);
		auto datasets = cache.load(url, nullptr, nullptr, true);
		EXPECT_TRUE(records.all().empty());
		ASSERT_EQ(datasets.size(), static_cast<std::size_t>(ct.numSlices()));
		for (auto const& dataset : datasets)
		{
			EXPECT_EQ(uidOf(*dataset, DCM_SeriesInstanceUID), Dicom::Utils::pseudonymousUid(ct.seriesInstanceUid).value_or("none"));
			auto const original = Dicom::Utils::originalUid(uidOf(*dataset, DCM_SOPInstanceUID));
			ASSERT_TRUE(original && originals.count(*original));
			auto const leaked = DeidentificationCheck::leaks(originals.at(*original), *dataset);
			EXPECT_TRUE(leaked.empty()) << DeidentificationCheck::describe(leaked);
			EXPECT_FALSE(pixelBytes(*dataset).empty());
		}
	}
}

TEST_F(WebClientOrthanc, LocationLoadingRegistersHttpFailures)
{
	std::string const study = "/studies/" + peer().ctSeries().studyInstanceUid;
	{
		DatasetCache cache(64);
		CacheRecords records(cache);
		EXPECT_TRUE(cache.load(Filesystem::Url(peer().root() + study), nullptr, nullptr, true).empty());
		ASSERT_EQ(records.all().size(), 1u);
		EXPECT_EQ(records.all().front().code, Error::HttpUnauthorized);
		EXPECT_EQ(records.all().front().type, Error::Failure);
		EXPECT_EQ(records.all().front().message, "Server authorization failed");
	}
	{
		DatasetCache cache(64);
		CacheRecords records(cache);
		auto provider = std::make_shared<ScriptedAuthorizationProvider>();
		provider->setHeaders({goodHeader});
		cache.setAuthorizationProvider(provider);
		EXPECT_TRUE(cache.load(Filesystem::Url(peer().root() + "/studies/1.2.3.4.5.6.7.8.9"), nullptr, nullptr, true).empty());
		ASSERT_EQ(records.all().size(), 1u);
		EXPECT_EQ(records.all().front().code, Error::HttpFailure);
		EXPECT_EQ(records.all().front().message.rfind("Could not get ", 0), 0u);
	}
}

TEST_F(WebClientOrthanc, LocationLoadingAsksProviderAfterRefusal)
{
	DatasetCache cache(64);
	CacheRecords records(cache);
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	provider->setHeaders({badHeader, badHeader, goodHeader});
	provider->setConfirmAnswers({true, true, true});
	cache.setAuthorizationProvider(provider);

	auto datasets = cache.load(Filesystem::Url(peer().root() + "/studies/" + peer().mrSeries().studyInstanceUid), nullptr, nullptr, true);
	EXPECT_EQ(datasets.size(), static_cast<std::size_t>(peer().mrSeries().numSlices()));
	EXPECT_TRUE(records.all().empty());
	EXPECT_EQ(provider->confirmMessages(),
	          std::vector<std::string>({"", "Server authorization failed", "Server authorization failed"}));

	auto declining = std::make_shared<ScriptedAuthorizationProvider>();
	declining->setConfirmAnswers({false});
	cache.setAuthorizationProvider(declining);
	EXPECT_TRUE(cache.load(Filesystem::Url(peer().root() + "/studies/" + peer().mrSeries().studyInstanceUid), nullptr, nullptr, true).empty());
	EXPECT_EQ(declining->numCalls(ScriptedAuthorizationProvider::Call::Header), 0);
	EXPECT_TRUE(records.all().empty());
}

TEST_F(WebClientOrthanc, LocationLoadingCancelledIsEmptyWithoutRecord)
{
	DatasetCache cache(64);
	CacheRecords records(cache);
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	provider->setHeaders({goodHeader});
	cache.setAuthorizationProvider(provider);
	ScriptedProgress progress;
	progress.cancelAfterPolls(0);
	EXPECT_TRUE(cache.load(Filesystem::Url(peer().root() + "/studies/" + peer().ctSeries().studyInstanceUid), nullptr, &progress, true).empty());
	EXPECT_TRUE(records.all().empty());
}

// ---- Splitting of location paths (no server needed) ----

TEST(WebLocationSplit, PathWithoutStudiesIsInvalidLocation)
{
	DatasetCache cache(64);
	CacheRecords records(cache);
	for (std::string const url : {"http://127.0.0.1:1/dicom-web/series/1.2", "https://u:secret@127.0.0.1:1/"})
	{
		EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
		ASSERT_FALSE(records.all().empty());
		EXPECT_EQ(records.all().back().code, Error::InvalidLocation);
		EXPECT_EQ(records.all().back().message.find("secret"), std::string::npos);
		EXPECT_NE(records.all().back().message.find(" is not a valid DICOMweb endpoint (i.e. containing /studies)"), std::string::npos);
	}
}

TEST(WebLocationSplit, ServiceRootEndsAtLastStudies)
{
	// A closed port: the request fails at once, and its message shows the URL that was asked for.
	int const port = static_cast<int>(PacsTest::freePort());
	std::string const host = "http://127.0.0.1:" + std::to_string(port);
	struct Case
	{
		std::string path;
		std::string requested;
	};
	Case const cases[] = {{"/service/studies/1.2.3", "/service/studies/1.2.3"},
	                      {"/studies/1.2.3", "/studies/1.2.3"},
	                      {"/a/studies/b/studies/1.2", "/a/studies/b/studies/1.2"},
	                      {"/service/studiesX", "/service/studiesX"}};
	for (Case const& c : cases)
	{
		DatasetCache cache(64);
		CacheRecords records(cache);
		EXPECT_TRUE(cache.load(Filesystem::Url(host + c.path + "#frag"), nullptr, nullptr, true).empty());
		ASSERT_EQ(records.all().size(), 1u) << c.path;
		EXPECT_EQ(records.all().front().code, Error::HttpFailure);
		EXPECT_EQ(records.all().front().message.rfind("Could not get " + host + c.requested + ". (No text) (Status: 0)", 0), 0u)
		    << records.all().front().message;
	}
}
