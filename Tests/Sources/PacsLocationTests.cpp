// Loading "pacs" locations through the dataset cache, against a real Orthanc on loopback.

#include "CacheTestSupport.h"
#include "PacsPeer.h"

#include <Dicom/DicomPacsCommunication.h>

#include <Host/Lib/Progress.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <set>

using namespace CacheTest;

namespace
{
	// SOP instance UIDs of the five CT slices the suite peer is seeded with; tests compare
	// retrieved UIDs as a set, so retrieval order never matters.
	std::set<std::string> const ct5nInstances = {
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.12", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.13",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.15",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.16"};

	// Fixture sharing one seeded Orthanc across the whole suite; each test points the DICOM plugin
	// settings at the client AE and port that Orthanc was started knowing, so C-MOVE deliveries
	// reach the loader.
	class PacsLocation : public CacheFixture
	{
	protected:
		// Starts and seeds the peer once per suite; a failure is kept as text rather than thrown,
		// and SetUp reports it in every test.
		static void SetUpTestSuite()
		{
			s_peer.start();
		}
		static void TearDownTestSuite()
		{
			s_peer.stop();
		}
		// Fails each test at once while the shared peer did not start or seed. The client port
		// must be the peer's clientPort, since Orthanc only knows TESTSCU at that port.
		void SetUp() override
		{
			if (!s_peer.failure().empty())
				GTEST_FAIL() << s_peer.failure();
			set("pacsClientAe", std::string("TESTSCU"));
			set("pacsClientPort", s_peer->clientPort);
		}
		template <class T>
		void set(std::string const& key, T const& value)
		{
			// Writes the value into the fixture's settings store under the DICOM plugin's settings
			// name.
			m_settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), key, value);
		}

		// Builds the seeded series' location on the peer's DICOM port with called AE ORTHANC;
		// extra is appended as is, so it must start with "&" for another query item or "#" for a
		// fragment.
		std::string location(std::string const& extra = std::string()) const
		{
			return "pacs://127.0.0.1:" + std::to_string(s_peer->port) + "/ORTHANC?study=" + PacsTest::ct5nStudy +
			       "&series=" + PacsTest::ct5nSeries + extra;
		}

		// Reduces datasets to their SOP instance UIDs; duplicates collapse, so equality with
		// ct5nInstances shows every slice arrived and nothing else did.
		static std::set<std::string> instances(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
		{
			std::set<std::string> result;
			for (auto const& d : datasets)
				result.insert(textOrAbsent(*d, DCM_SOPInstanceUID));
			return result;
		}

		// Static so that one peer process serves every test of the suite; it is defined just below
		// the class.
		static PacsTest::SeededSuitePeer<PacsTest::OrthancPeer> s_peer;
	};
	PacsTest::SeededSuitePeer<PacsTest::OrthancPeer> PacsLocation::s_peer;

	TEST_F(PacsLocation, SeriesIsRetrievedOnceThenServedFromTheCache)
	{
		// Runs the same checks for both retrieve methods, each with a fresh cache so the second
		// pass really retrieves again.
		for (bool cget : {false, true})
		{
			SCOPED_TRACE(cget ? "C-GET" : "C-MOVE");
			DatasetCache cache(256);
			ErrorCollector errors(cache);
			// With cget-retrieve=1 the load retrieves by C-GET; otherwise by C-MOVE to the client
			// port set in SetUp.
			Filesystem::Url const url(location(cget ? "&cget-retrieve=1" : ""));
			std::vector<std::string> names;
			// names receives one entry per returned dataset, each the string of the location it
			// was loaded from.
			auto first = cache.load(url, &names, nullptr, true);
			EXPECT_TRUE(errors.all().empty()) << (errors.all().empty() ? "" : errors.all()[0].message);
			EXPECT_EQ(instances(first), ct5nInstances);
			EXPECT_EQ(names, std::vector<std::string>(first.size(), url.string()));
			// The cache holds one entry per instance, not one per location; each key keeps the
			// pacs scheme and carries cget-retrieve only when the location did.
			ASSERT_EQ(cache.size(), 5u);
			for (auto const& key : cache.keys())
			{
				EXPECT_EQ(key.scheme(), "pacs");
				EXPECT_EQ(key.findSubquery("cget-retrieve").has_value(), cget) << key.string();
			}

			// Everything cached: the same objects come back, in the order of the C-FIND.
			auto second = cache.load(url, nullptr, nullptr, true);
			ASSERT_EQ(second.size(), 5u);
			// Compared as sets of pointers: equal sets show the cached objects themselves came
			// back, not new copies.
			EXPECT_EQ(std::set<std::shared_ptr<DcmDataset>>(first.begin(), first.end()),
			          std::set<std::shared_ptr<DcmDataset>>(second.begin(), second.end()));

			// One match evicted: only that instance is fetched again.
			cache.remove(cache.keys().back());
			// With one of five keys removed, this load reuses the four cached objects and fetches
			// only the missing instance.
			auto third = cache.load(url, nullptr, nullptr, true);
			EXPECT_EQ(instances(third), ct5nInstances);
			std::size_t reused = 0;
			for (auto const& d : third)
				reused += std::count(first.begin(), first.end(), d);
			EXPECT_EQ(reused, 4u);
			// The refetched instance is stored again, bringing the cache back to five entries.
			EXPECT_EQ(cache.size(), 5u);
		}
	}

	TEST_F(PacsLocation, InstanceInFragmentLoadsOnlyThatInstance)
	{
		DatasetCache cache(256);
		ErrorCollector errors(cache);
		std::string const uid = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14";
		// The fragment names one SOP instance UID, which limits the load to that single instance
		// of the series.
		auto datasets = cache.load(Filesystem::Url(location("#" + uid)), nullptr, nullptr, true);
		EXPECT_TRUE(errors.all().empty());
		ASSERT_EQ(datasets.size(), 1u);
		EXPECT_EQ(textOrAbsent(*datasets[0], DCM_SOPInstanceUID), uid);
		// No profile is set in this test, so the patient name arrives as sent.
		EXPECT_EQ(textOrAbsent(*datasets[0], DCM_PatientName), "Doe^Peter");
	}

	TEST_F(PacsLocation, ProfileOfTheSettingsDeIdentifiesRetrievedInstances)
	{
		setProfile(AnonymizationProfile::Strict);
		// Built with 0, the cache is expected to keep nothing, which the last check confirms.
		DatasetCache cache(0);
		auto datasets = cache.load(Filesystem::Url(location()), nullptr, nullptr, true);
		ASSERT_EQ(datasets.size(), 5u);
		for (auto const& d : datasets)
			EXPECT_NE(textOrAbsent(*d, DCM_PatientName), "Doe^Peter");
		EXPECT_EQ(cache.size(), 0u);
	}

	TEST_F(PacsLocation, MalformedLocationIsRefusedWithoutNetwork)
	{
		DatasetCache cache(64);
		ErrorCollector errors(cache);
		// Neither URL has an AE title in its path, so both are refused before any network use;
		// port 104 is never contacted.
		for (std::string const url : {"pacs://127.0.0.1:104", "pacs://127.0.0.1:104/?study=1"})
		{
			errors.clear();
			EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
			ASSERT_EQ(errors.all().size(), 1u);
			EXPECT_EQ(errors.all()[0].code, Error::InvalidLocation);
			EXPECT_EQ(errors.all()[0].type, Error::Failure);
			// The message embeds the Url's own string form, so the expected text is built through
			// Url as well.
			EXPECT_EQ(errors.all()[0].message, "Malformed PACS url: " + Filesystem::Url(url).string());
		}
	}

	// A port that reaches no peer is named before anything is tried, by the check the IO
	// algorithm runs on its location and by the load itself.
	TEST_F(PacsLocation, PortThatReachesNoPeerIsRefusedUpFrontByName)
	{
		// One refused location and the phrase the message uses for its port problem.
		struct Case
		{
			std::string url;
			std::string problem;
		};
		// A port beyond 16 bits would be cut and reach another port.
		std::vector<Case> const cases = {
		    {"pacs://127.0.0.1/AE?study=1", "has no port"},
		    {"pacs://127.0.0.1:/AE?study=1", "has no port"},
		    {"pacs://127.0.0.1:0/AE?study=1", "has port 0"},
		    {"pacs://127.0.0.1:65640/AE?study=1", "has port 65640, beyond 65535"},
		    {"pacs://127.0.0.1:dicom/AE?study=1", "has the port \"dicom\", which is not a number"},
		    {"pacs:///AE?study=1", "has no port"},
		};
		DatasetCache cache(64);
		ErrorCollector errors(cache);
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.url);
			// checkLocation and the load's error must give this same text word for word.
			std::string const expected = "The pacs URL " + Filesystem::Url(c.url).string() + " " + c.problem +
			                             ": write the peer's DICOM port (1 to 65535) after its host, as in pacs://host:11112/AETITLE";
			EXPECT_EQ(DatasetCache::checkLocation(Filesystem::Url(c.url)), expected);
			errors.clear();
			EXPECT_TRUE(cache.load(Filesystem::Url(c.url), nullptr, nullptr, true).empty());
			ASSERT_EQ(errors.all().size(), 1u);
			EXPECT_EQ(errors.all()[0].code, Error::InvalidLocation);
			EXPECT_EQ(errors.all()[0].type, Error::Failure);
			EXPECT_EQ(errors.all()[0].message, expected);
		}
		// The bounds 1 and 65535 themselves pass, with an empty string meaning no problem.
		EXPECT_EQ(DatasetCache::checkLocation(Filesystem::Url("pacs://127.0.0.1:65535/AE?study=1")), "");
		EXPECT_EQ(DatasetCache::checkLocation(Filesystem::Url("pacs://127.0.0.1:1/AE?study=1")), "");
	}

	TEST_F(PacsLocation, LocationWithoutStudyIsRefusedWithoutNetwork)
	{
		DatasetCache cache(64);
		ErrorCollector errors(cache);
		// The live peer's port is used so the only thing wrong with these locations is the missing
		// study.
		std::string const port = std::to_string(s_peer->port);
		// No query at all, a series UID without a key, and a series key without a study.
		for (std::string const& url : {"pacs://127.0.0.1:" + port + "/ORTHANC", "pacs://127.0.0.1:" + port + "/ORTHANC?" + PacsTest::ct5nSeries,
		                              "pacs://127.0.0.1:" + port + "/ORTHANC?series=" + PacsTest::ct5nSeries})
		{
			SCOPED_TRACE(url);
			errors.clear();
			EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
			ASSERT_EQ(errors.all().size(), 1u);
			EXPECT_EQ(errors.all()[0].code, Error::InvalidLocation);
			EXPECT_EQ(errors.all()[0].type, Error::Failure);
			EXPECT_EQ(errors.all()[0].message, "A pacs location needs a study UID");
		}
		EXPECT_EQ(cache.size(), 0u);
	}

	// With nobody listening the C-FIND fails, and nothing more is asked of the peer: one line.
	TEST_F(PacsLocation, UnreachablePeerStopsAfterTheFailedFind)
	{
		DatasetCache cache(64);
		ErrorCollector errors(cache);
		// freePort returns a port nothing listens on, so the association for the C-FIND cannot be
		// made.
		std::string const url = "pacs://127.0.0.1:" + std::to_string(PacsTest::freePort()) + "/NOBODY?study=1&series=2";
		EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
		auto messages = errors.messages();
		ASSERT_EQ(messages.size(), 1u);
		// rfind from position 0 is a prefix test; the text after "(" is left unchecked.
		EXPECT_EQ(messages[0].rfind("Nothing was retrieved from " + Filesystem::Url(url).string() +
		                                ": its C-FIND failed: Could not negotiate association for C-FIND request. (",
		                            0),
		          0u)
		    << messages[0];
		EXPECT_EQ(errors.all()[0].type, Error::Failure);
		EXPECT_EQ(errors.all()[0].code, Error::NetworkRequestFailed);
		EXPECT_EQ(cache.size(), 0u);
	}

	/// Cancels at the first poll.
	class CancellingProgress : public Progress
	{
	protected:
		void taskStarted(Task const&) override {}
		void taskChanged(Task const&) override {}
		void taskFinished(Task const&) override {}
		// polled is const, so cancel is reached through const_cast; the first poll of the load
		// cancels it.
		void polled() const override { const_cast<CancellingProgress*>(this)->cancel(); }
	};

	TEST_F(PacsLocation, CancelledLoadReturnsNothingAndStoresNothing)
	{
		DatasetCache cache(256);
		CancellingProgress progress;
		// A load cancelled at its first poll returns nothing and leaves the cache empty.
		EXPECT_TRUE(cache.load(Filesystem::Url(location()), nullptr, &progress, true).empty());
		EXPECT_EQ(cache.size(), 0u);
	}
}
