// The PACS connection record: reading and writing "pacs" URLs, settings, text forms.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

using namespace Tessaron;

namespace
{
	// Each test gets its own settings store, and setSetting writes into the DICOM plugin's
	// settings group.
	class PacsConfiguration : public ::testing::Test
	{
	protected:
		template <class T>
		void setSetting(std::string const& key, T const& value)
		{
			m_settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), key, value);
		}
		ScopedSettingsStore m_settings;
	};

	// Only the lower-case "pacs" scheme is read. The AE title is the whole path after the first
	// slash ("A/B"), and user info and the query are dropped. Host and port are still filled in
	// when the record is invalid. A missing AE title or port 0 makes it invalid.
	TEST_F(PacsConfiguration, ReadsPeerFromUrl)
	{
		struct Case
		{
			char const* url;
			char const* host;
			unsigned int port;
			char const* aeTitle;
			bool valid;
		};
		Case const cases[] = {
		    {"pacs://127.0.0.1:104/ARCHIVE", "127.0.0.1", 104, "ARCHIVE", true},
		    {"pacs://127.0.0.1:104", "127.0.0.1", 104, "", false},
		    {"pacs://127.0.0.1:104/", "127.0.0.1", 104, "", false},
		    {"pacs://pacs.example:4242/A/B?study=1", "pacs.example", 4242, "A/B", true},
		    {"pacs://user:secret@h:11112/AE", "h", 11112, "AE", true},
		    {"PACS://h:1/AE", "", 0, "", false},
		    {"file:///tmp/x.dcm", "", 0, "", false},
		    {"http://h:8042/dicom-web", "", 0, "", false},
		    {"pacs:///AE", "", 0, "AE", false},
		    // Port 0 reaches no peer, whether written or missing.
		    {"pacs://h:0/AE", "h", 0, "AE", false},
		    {"pacs://h/AE", "h", 0, "AE", false},
		    {"pacs://h:65535/AE", "h", 65535, "AE", true},
		};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(c.url);
			auto record = DicomPacsConfiguration::fromUri(Filesystem::Url(c.url));
			EXPECT_EQ(record.host, c.host);
			EXPECT_EQ(record.port, c.port);
			EXPECT_EQ(record.aeTitle, c.aeTitle);
			EXPECT_EQ(record.isValid(), c.valid);
			// A URL without cget-retrieve always gives C-MOVE retrieval.
			EXPECT_FALSE(record.cgetRetrieve);
		}
	}

	// Reading is stoi-like: encoded blanks are skipped and trailing text is ignored ("5x" counts
	// as 5). Any non-zero number, or "true" in any case, turns C-GET on. Words other than
	// true/false, an empty value and 99999999999 read as false, yet the location check refuses
	// them.
	TEST_F(PacsConfiguration, CgetRetrieveAcceptsNonZeroNumbersAndTrue)
	{
		struct Case
		{
			char const* value;
			bool cget;
			bool refused;    // by the location check before loading: neither a number nor true/false
		};
		Case const cases[] = {{"1", true, false},     {"-3", true, false},   {"5x", true, false},    {"True", true, false},
		                      {"%20true%09%0A", true, false}, {"0", false, false}, {"00", false, false}, {"false", false, false},
		                      {"on", false, true},    {"", false, true},     {"yes", false, true},   {"99999999999", false, true}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(c.value);
			Filesystem::Url const url(std::string("pacs://h:1/AE?cget-retrieve=") + c.value);
			auto record = DicomPacsConfiguration::fromUri(url);
			EXPECT_EQ(record.cgetRetrieve, c.cget);
			EXPECT_EQ(Dicom::DatasetCache::checkLocation(url).empty(), !c.refused);
		}
	}

	TEST_F(PacsConfiguration, ClientFieldsComeFromSettingsAtConstruction)
	{
		// Built with no settings written, so the client fields take the plugin defaults.
		DicomPacsConfiguration defaults("h", 104, "AE", false);
		EXPECT_EQ(defaults.clientAeTitle, "RARUDUVAZOZO");
		EXPECT_EQ(defaults.clientPort, 104u);
		EXPECT_EQ(defaults.associationConfigFile, "");
		EXPECT_EQ(defaults.timeout, 10);
		EXPECT_EQ(defaults.anonymizationProfile, Dicom::AnonymizationProfile::None);

		auto const url = Filesystem::Url("pacs://h:104/AE");
		// Two readings under the same settings compare equal.
		EXPECT_EQ(DicomPacsConfiguration::fromUri(url), DicomPacsConfiguration::fromUri(url));

		setSetting("pacsClientAe", std::string("MYSCU"));
		setSetting("pacsClientPort", 11112u);
		setSetting("pacsConnectionTimeout", 30);
		// A setting of 2 maps to the strict profile.
		setSetting("anonymisePatients", 2);
		auto later = DicomPacsConfiguration::fromUri(url);
		EXPECT_EQ(later.clientAeTitle, "MYSCU");
		EXPECT_EQ(later.clientPort, 11112u);
		EXPECT_EQ(later.timeout, 30);
		EXPECT_EQ(later.anonymizationProfile, Dicom::AnonymizationProfile::Strict);
		// Host, port and AE match, so the inequality comes from the client fields, which equality
		// also compares.
		EXPECT_NE(later, defaults);
		EXPECT_EQ(defaults.timeout, 10) << "a record keeps the settings it was made with";

		DicomPacsConfiguration copy(later);
		EXPECT_EQ(copy, later);
	}

	// The other nodes a clustered archive moves from come from the server record of the same
	// host (any case), port and AE title.
	TEST_F(PacsConfiguration, MoveSourcesComeFromTheMatchingServerRecord)
	{
		{
			// Written in a block of its own, and read back through the settings when the record is
			// built.
			DicomPluginSettings settings;
			// The first entry differs only in port, so it is not picked. The second differs only
			// in the case of its host, so it is.
			settings.setPacsServers({{"Other port", "archive", 105, "ARCHIVE", false, {"WRONG"}, {"10.0.0.1"}},
			                         {"Cluster", "Archive", 104, "ARCHIVE", false, {"NODE1", "NODE2"}, {"10.0.0.8"}}});
		}
		auto const record = DicomPacsConfiguration::fromUri(Filesystem::Url("pacs://archive:104/ARCHIVE"));
		EXPECT_EQ(record.moveSourceAeTitles, (std::vector<std::string>{"NODE1", "NODE2"}));
		EXPECT_EQ(record.moveSourceHosts, (std::vector<std::string>{"10.0.0.8"}));
		auto const unlisted = DicomPacsConfiguration::fromUri(Filesystem::Url("pacs://archive:104/OTHER"));
		EXPECT_TRUE(unlisted.moveSourceAeTitles.empty());
		EXPECT_TRUE(unlisted.moveSourceHosts.empty());
		EXPECT_NE(record, unlisted);
	}

	TEST_F(PacsConfiguration, ToStringShowsClientOnlyWhenAsked)
	{
		// Client AE and port come from the settings, so they must be set before the record is
		// built.
		setSetting("pacsClientAe", std::string("SCU"));
		setSetting("pacsClientPort", 4006u);
		DicomPacsConfiguration record("h", 104, "A", false);
		// The client part is appended only when asked for, as "Client: AE:port".
		EXPECT_EQ(record.toString(false), "DicomPacsConfiguration(h:104, AE: A)");
		EXPECT_EQ(record.toString(true), "DicomPacsConfiguration(h:104, AE: A, Client: SCU:4006)");
	}

	// Messages name the peer as the location a user writes, whatever the query and fragment.
	TEST_F(PacsConfiguration, LocationNamesThePeerAsWrittenInALocation)
	{
		struct Case
		{
			char const* url;
			char const* location;
		};
		for (Case const& c : {Case{"pacs://127.0.0.1:24511/STORESCP", "pacs://127.0.0.1:24511/STORESCP"},
		                      Case{"pacs://archive.example:104/ARCHIVE?study=1.2.3&cget-retrieve=1#1.2.3.4",
		                           "pacs://archive.example:104/ARCHIVE"}})
		{
			SCOPED_TRACE(c.url);
			EXPECT_EQ(DicomPacsConfiguration::fromUri(Filesystem::Url(c.url)).location(), c.location);
		}
		// An IPv6 host is bracketed so its colons cannot be read as the port separator.
		EXPECT_EQ(DicomPacsConfiguration("::1", 11112, "AE", false).location(), "pacs://[::1]:11112/AE");
	}

	TEST_F(PacsConfiguration, GeneratedInstanceUrlReadsBack)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
		dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4");
		DicomPacsConfiguration record("127.0.0.1", 4242, "ORTHANC", false);

		// Without a SOP Instance UID, the URL carries only the study and series UIDs, and the
		// fragment is empty.
		auto withoutInstance = record.generateUri(dataset);
		auto queries = Dicom::Utils::parseUrlQueries(withoutInstance);
		EXPECT_EQ(queries.studyInstanceUID, "1.2.3");
		EXPECT_EQ(queries.seriesInstanceUID, "1.2.3.4");
		EXPECT_EQ(queries.sopInstanceUID, "");
		EXPECT_EQ(withoutInstance.fragment(), "");

		dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
		auto url = record.generateUri(dataset);
		EXPECT_EQ(url.scheme(), "pacs");
		EXPECT_EQ(Dicom::Utils::parseUrlQueries(url), (Dicom::Utils::UrlQueries{"1.2.3", "1.2.3.4", "1.2.3.4.5"}));
		EXPECT_EQ(DicomPacsConfiguration::fromUri(url), record);
		// cget-retrieve appears only for C-GET records, so a C-MOVE URL has none.
		EXPECT_FALSE(url.findSubquery("cget-retrieve"));

		DicomPacsConfiguration cget("127.0.0.1", 4242, "ORTHANC", true);
		auto cgetUrl = cget.generateUri(dataset);
		EXPECT_NE(cgetUrl, url) << "C-GET and C-MOVE instances are cached apart";
		EXPECT_EQ(DicomPacsConfiguration::fromUri(cgetUrl), cget);

		DicomPacsConfiguration otherClient = record;
		otherClient.clientAeTitle = "OTHER";
		otherClient.timeout = 99;
		// Client AE and timeout do not enter the URL, so the same instance keys the same cache
		// entry whatever client settings are in force.
		EXPECT_EQ(otherClient.generateUri(dataset), url);
	}

	// The advice of a C-MOVE that brought nothing names the client's AE title and port, and says
	// when that port needs root (the default 104 does).
	TEST_F(PacsConfiguration, MoveAdviceNamesTheClientAndAPortThatNeedsRoot)
	{
		struct Case
		{
			unsigned int clientPort;
			std::string portPart;
		};
		// Ports up to 1023 get the root note and 1024 does not, so the line falls at 1024.
		Case const cases[] = {
		    {104, "port 104, the setting \"pacsClientPort\" (port 104 is below 1024: listening on it needs root)"},
		    {1023, "port 1023, the setting \"pacsClientPort\" (port 1023 is below 1024: listening on it needs root)"},
		    {1024, "port 1024, the setting \"pacsClientPort\""},
		    {11113, "port 11113, the setting \"pacsClientPort\""},
		};
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.clientPort);
			DicomPacsConfiguration record("pacs.example", 104, "ARCHIVE", false);
			record.clientAeTitle = "MYSCU";
			record.clientPort = c.clientPort;
			EXPECT_EQ(DicomPacsCommunication(record).moveSetUpAdvice(),
			          "A C-MOVE needs the peer to know the client AE title \"MYSCU\" as a move destination at this host and " +
			              c.portPart + "; a C-GET (\"cget-retrieve=1\") needs neither.");
		}
	}
}
