// The plug-in settings against the host's settings store (a scoped store in a temporary folder).

#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using PacsServer = DicomPluginSettings::PacsServer;

namespace
{
	// The block name in the store; the first test checks it equals the qualified class name.
	std::string const settingsName = "Tessaron::DicomPluginSettings";

	// Each field has its own expectation so a failure names the field that differs; the move
	// source lists are compared whole.
	void expectServer(PacsServer const& actual, PacsServer const& expected)
	{
		EXPECT_EQ(actual.name, expected.name);
		EXPECT_EQ(actual.hostname, expected.hostname);
		EXPECT_EQ(actual.port, expected.port);
		EXPECT_EQ(actual.aeTitle, expected.aeTitle);
		EXPECT_EQ(actual.useCGet, expected.useCGet);
		EXPECT_EQ(actual.moveSourceAeTitles, expected.moveSourceAeTitles);
		EXPECT_EQ(actual.moveSourceHosts, expected.moveSourceHosts);
	}

	// Builds a stored block by hand, with one sub-block under "pacsServers" per pair, named as
	// given. Tests can then place layouts that setPacsServers does not write, such as sub-blocks
	// named after the server.
	Properties storedBlockWithServers(std::vector<std::pair<std::string, Properties>> servers)
	{
		Properties block(settingsName);
		Properties* list = block.subProperties("pacsServers", true);
		for (auto& [name, server] : servers)
		{
			Properties* entry = list->addSubProperties(name);
			entry->copyFrom(server);
		}
		return block;
	}
}

TEST(PluginSettings, SettingsNameIsTheQualifiedClassName)
{
	EXPECT_EQ(GlobalSettings::settingsName<DicomPluginSettings>(), settingsName);
}

TEST(PluginSettings, FreshStoreGivesDefaults)
{
	// Each test opens its own scoped store, so values stored by one test never reach another.
	ScopedSettingsStore store;
	DicomPluginSettings settings;

	EXPECT_EQ(settings.cacheSize.value(), 2048);
	EXPECT_EQ(settings.dcmtkLogLevel.value(), Log::Error);
	EXPECT_EQ(settings.anonymisePatients.value(), Dicom::AnonymizationProfile::None);
	EXPECT_EQ(settings.pacsClientAe.value(), "RARUDUVAZOZO");
	EXPECT_EQ(settings.pacsClientPort.value(), 104u);
	EXPECT_EQ(settings.pacsClientConfiguration.value(), "");
	EXPECT_EQ(settings.pacsConnectionTimeout.value(), 10);
	EXPECT_EQ(settings.dicomWebAnswerLimit.value(), 4096);
	EXPECT_TRUE(settings.pacsServers().empty());
	// A default-built PacsServer has port 104, while a stored block lacking a port reads as 0, as
	// the sparse-block test shows.
	EXPECT_EQ(PacsServer().port, 104u);

	Properties block;
	settings.configuration(&block);
	// configuration() gives the block one attribute, the label. It adds an empty pacsServers
	// sub-block when no server is held, and the eight parameters in the order checked below.
	EXPECT_EQ(block.attributes(), (Properties::Attributes{{"label", "DICOM"}}));
	Properties const* servers = static_cast<Properties const&>(block).subProperties("pacsServers");
	ASSERT_NE(servers, nullptr);
	EXPECT_TRUE(servers->empty());
	EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"cacheSize", "dcmtkLogLevel", "anonymisePatients",
	                                                        "pacsClientAe", "pacsClientPort",
	                                                        "pacsClientConfiguration", "pacsConnectionTimeout",
	                                                        "dicomWebAnswerLimit"}));
}

// What the settings page is built from: labels, ranges, choices and type codes.
TEST(PluginSettings, ConfigurationDescribesTheEditors)
{
	ScopedSettingsStore store;
	Properties block;
	DicomPluginSettings().configuration(&block);

	std::string const tooltip =
	    "Pseudonymize DICOM datasets after loading.\n\n"
	    "None: Datasets are loaded directly without any modifications.\n\n"
	    "Relaxed: A custom profile that keeps study/series description, acquisition date and all UIDs.\n\n"
	    "Strict: Anonymize according to DICOM Basic Application Level Confidentiality Profile (PS3.15, Table E.1-1).";
	// The length check fails first when any character of the tooltip changes, ahead of the
	// attribute comparison below.
	ASSERT_EQ(tooltip.size(), 309u);
	struct Row
	{
		char const* key;
		int type;
		Properties::Attributes attributes;
	};
	// Only the two choice parameters have type code 8, each with "values" names and "keys" numbers
	// in the same order. The other six have code 0, with only label, range, suffix or file-editor
	// attributes.
	Row const rows[] = {
	    {"cacheSize", 0, {{"label", "Cache size"}, {"min", "0"}, {"max", "16384"}, {"suffix", " MB"}}},
	    {"dcmtkLogLevel",
	     8,
	     {{"label", "DCMTK Log Level"},
	      {"values", "Trace, Debug, Info, Warn, Error, Fatal, Off"},
	      {"keys", "0,1,2,3,4,5,6"}}},
	    {"anonymisePatients",
	     8,
	     {{"label", "Pseudonymization Profile"},
	      {"values", "None, Relaxed, Strict"},
	      {"keys", "0,1,2"},
	      {"tooltip", tooltip},
	      {"onInvalid", "refuse"}}},
	    {"pacsClientAe", 0, {{"label", "Client Application Entity Name"}}},
	    {"pacsClientPort", 0, {{"label", "Client Application Port"}, {"min", "1"}, {"max", "65535"}}},
	    {"pacsClientConfiguration", 0, {{"label", "Association Config File (may be empty)"}, {"type", "OpenFile"}}},
	    {"pacsConnectionTimeout", 0, {{"label", "PACS Connection Timeout (seconds)"}, {"min", "0"}, {"max", "300"}}},
	    {"dicomWebAnswerLimit",
	     0,
	     {{"label", "DICOMweb Answer Size Limit (0: none)"}, {"min", "0"}, {"max", "1048576"}, {"suffix", " MB"}}},
	};
	for (Row const& row : rows)
	{
		EXPECT_EQ(block.paramType(row.key), row.type) << row.key;
		EXPECT_EQ(block.paramAttributes(row.key), row.attributes) << row.key;
		// Every parameter carries a default, which the unusable-value test compares against.
		EXPECT_TRUE(block.hasParamDefault(row.key)) << row.key;
	}
	int defaultLevel = -1;
	ASSERT_TRUE(block.paramDefault("dcmtkLogLevel", defaultLevel));
	// The default 4 is the key paired with "Error" when "0,1,2,3,4,5,6" is matched against "Trace,
	// Debug, Info, Warn, Error, ...". It is the same Log::Error a fresh store gives.
	EXPECT_EQ(defaultLevel, 4);
}

TEST(PluginSettings, ServersAndValuesRoundTripThroughTheStoreFile)
{
	ScopedSettingsStore store;
	// The first two servers leave both move source lists empty and the third fills both, so the
	// lists are round-tripped as well.
	std::vector<PacsServer> const servers = {
	    {"Main PACS", "pacs.example.org", 11112, "MAIN_AE", false},
	    {"Research", "10.0.0.7", 4242, "RESEARCH", true},
	    {"Cluster", "archive.example.org", 104, "ARCHIVE", false, {"NODE1", "NODE2"}, {"10.0.0.8", "node2.example.org"}},
	};
	{
		DicomPluginSettings settings;
		settings.setPacsServers(servers);
		settings.cacheSize = 0;
		settings.anonymisePatients = Dicom::AnonymizationProfile::Strict;
		settings.dcmtkLogLevel = Log::Trace;
		settings.pacsClientPort = 2104u;
	}
	// flush writes the scoped store's file and reload reads it back, so the values below come
	// through the file, not through memory.
	ASSERT_TRUE(GlobalSettings::flush());
	ASSERT_TRUE(std::filesystem::exists(store.path()));
	GlobalSettings::reload();

	DicomPluginSettings settings;
	EXPECT_EQ(settings.cacheSize.value(), 0);
	EXPECT_EQ(settings.anonymisePatients.value(), Dicom::AnonymizationProfile::Strict);
	EXPECT_EQ(settings.dcmtkLogLevel.value(), Log::Trace);
	EXPECT_EQ(settings.pacsClientPort.value(), 2104u);
	std::vector<PacsServer> const read = settings.pacsServers();
	ASSERT_EQ(read.size(), servers.size());
	for (std::size_t i = 0; i < servers.size(); ++i)
		expectServer(read[i], servers[i]);
}

TEST(PluginSettings, ObjectsSeeOnlyChangesStoredBeforeTheyWereBuilt)
{
	ScopedSettingsStore store;
	DicomPluginSettings earlier;
	{
		DicomPluginSettings changed;
		changed.cacheSize = 512;
	}
	DicomPluginSettings later;
	// earlier was built before the change and still reads 2048, while later reads 512: an object
	// takes the stored values when it is built.
	EXPECT_EQ(earlier.cacheSize.value(), 2048);
	EXPECT_EQ(later.cacheSize.value(), 512);
}

TEST(PluginSettings, ServerBlockWithoutPortReadsAsNoPort)
{
	ScopedSettingsStore store;
	Properties server;
	server.setParam("pacsServerHostname", "only-host");
	// store.set puts the hand-built block straight into the store, as if it had been stored before
	// the test.
	store.set(settingsName, storedBlockWithServers({{"Sparse", server}}));

	DicomPluginSettings settings;
	ASSERT_EQ(settings.pacsServers().size(), 1u);
	// The missing port reads as 0, the missing AE title as empty and C-GET as off; the server name
	// comes from the sub-block's name.
	expectServer(settings.pacsServers()[0], {"Sparse", "only-host", 0u, "", false});
}

TEST(PluginSettings, ServersOfOneNameEachKeepTheirBlock)
{
	ScopedSettingsStore store;
	// Both servers share the name "Twin".
	std::vector<PacsServer> const twins = {{"Twin", "first", 1001, "FIRST", false}, {"Twin", "second", 1002, "SECOND", true}};
	{
		DicomPluginSettings settings;
		settings.setPacsServers(twins);
	}
	auto stored = GlobalSettings::stored(settingsName);
	ASSERT_TRUE(stored);
	// Two sub-blocks are stored, so the server name is not used as the sub-block key and neither
	// twin replaces the other.
	EXPECT_EQ(stored->subProperties("pacsServers")->subProperties().size(), 2u);
	ASSERT_TRUE(GlobalSettings::flush());
	GlobalSettings::reload();

	DicomPluginSettings settings;
	ASSERT_EQ(settings.pacsServers().size(), 2u);
	expectServer(settings.pacsServers()[0], twins[0]);
	expectServer(settings.pacsServers()[1], twins[1]);
}

TEST(PluginSettings, ConfigureReplacesTheServersHeld)
{
	ScopedSettingsStore store;
	DicomPluginSettings settings;
	settings.setPacsServers({{"A", "a", 1, "AE_A", false}, {"B", "b", 2, "AE_B", true}});
	Properties block;
	settings.configuration(&block);

	// configure is called twice with the same block. Two servers afterwards shows that each call
	// replaces the list; appending would give six.
	settings.configure(&block);
	settings.configure(&block);

	std::vector<PacsServer> const servers = settings.pacsServers();
	ASSERT_EQ(servers.size(), 2u);
	EXPECT_EQ(servers[0].name, "A");
	EXPECT_EQ(servers[1].name, "B");
	// A new object sees both servers, so the list configure set is also in the store.
	EXPECT_EQ(DicomPluginSettings().pacsServers().size(), 2u);
}

// Objects are built wherever a setting is read (per cached dataset, per PACS record): a reader
// that goes after a change was made elsewhere must not undo it.
TEST(PluginSettings, ReadersNeverUndoAChange)
{
	ScopedSettingsStore store;
	{
		DicomPluginSettings read;
	}
	// Merely building and destroying an object leaves no block in the store.
	EXPECT_EQ(GlobalSettings::stored(settingsName), nullptr) << "reading stored something";

	// a and b are both built before either makes a change, so each holds the old value of what the
	// other changes.
	auto a = std::make_unique<DicomPluginSettings>();
	auto b = std::make_unique<DicomPluginSettings>();
	b->anonymisePatients = Dicom::AnonymizationProfile::Strict;
	// b stores its change and goes first. a, destroyed after its own change, must not write back
	// its older anonymisePatients.
	b.reset();
	a->cacheSize = 100;
	a.reset();

	DicomPluginSettings later;
	EXPECT_EQ(later.anonymisePatients.value(), Dicom::AnonymizationProfile::Strict);
	EXPECT_EQ(later.cacheSize.value(), 100);
	auto stored = GlobalSettings::stored(settingsName);
	ASSERT_TRUE(stored);
	// Only the two changed keys are stored, not the full set of values.
	EXPECT_EQ(stored->paramNames(), (std::vector<std::string>{"anonymisePatients", "cacheSize"})) << "only changed keys";
	// The stored profile keeps type code 8, the code configuration gives it.
	EXPECT_EQ(stored->paramType("anonymisePatients"), 8);
}

TEST(PluginSettings, ServersOfTheEarlierLayoutLoadAndAreMigratedOnce)
{
	ScopedSettingsStore store;
	// The earlier layout: sub-blocks named after the server, no pacsServerName parameter, and
	// C-GET stored as pacsServerCGet.
	Properties main;
	main.setParam("pacsServerHostname", "pacs.example.org");
	main.setParam("pacsServerPort", 11112u);
	main.setParam("pacsServerAe", "MAIN_AE");
	main.setParam("pacsServerCGet", true);
	Properties backup;
	backup.setParam("pacsServerHostname", "10.0.0.9");
	backup.setParam("pacsServerPort", 104u);
	backup.setParam("pacsServerAe", "BACKUP");
	Properties block = storedBlockWithServers({{"Main", main}, {"Backup", backup}});
	block.setParam("cacheSize", 64);
	store.set(settingsName, block);
	// useCGet is true only for Main, which stored pacsServerCGet; Backup, without it, reads false.
	std::vector<PacsServer> const expected = {{"Main", "pacs.example.org", 11112, "MAIN_AE", true},
	                                          {"Backup", "10.0.0.9", 104, "BACKUP", false}};

	{
		DicomPluginSettings settings;
		ASSERT_EQ(settings.pacsServers().size(), 2u);
		expectServer(settings.pacsServers()[0], expected[0]);
		expectServer(settings.pacsServers()[1], expected[1]);
	}
	// Reading the earlier layout leaves the stored block exactly as it was placed.
	EXPECT_EQ(*GlobalSettings::stored(settingsName), block) << "reading alone migrates nothing";

	// Migration renames the sub-blocks "0" and "1" in stored order and moves each name into
	// pacsServerName; cacheSize stays as it was.
	DicomPluginSettings::migrateStoredServers();
	auto migrated = GlobalSettings::stored(settingsName);
	ASSERT_TRUE(migrated);
	EXPECT_EQ(migrated->paramValue<int>("cacheSize"), 64);
	auto const blocks = static_cast<Properties const&>(*migrated).subProperties("pacsServers")->subProperties();
	ASSERT_EQ(blocks.size(), 2u);
	EXPECT_EQ(blocks[0]->name(), "0");
	EXPECT_EQ(blocks[0]->paramValue<std::string>("pacsServerName"), "Main");
	EXPECT_EQ(blocks[1]->name(), "1");
	EXPECT_EQ(blocks[1]->paramValue<std::string>("pacsServerName"), "Backup");

	// A second migration changes nothing, and the servers read back the same as before migration.
	DicomPluginSettings::migrateStoredServers();
	EXPECT_EQ(*GlobalSettings::stored(settingsName), *migrated);
	DicomPluginSettings settings;
	ASSERT_EQ(settings.pacsServers().size(), 2u);
	expectServer(settings.pacsServers()[0], expected[0]);
	expectServer(settings.pacsServers()[1], expected[1]);
}

// A stored server without a usable port (a block from earlier settings) is kept without one, and
// stays without one when the list is stored again: never port 0, which reaches no peer.
TEST(PluginSettings, ServerWithoutPortIsKeptWithoutOne)
{
	ScopedSettingsStore store;
	Properties none;
	none.setParam("pacsServerName", std::string("Old"));
	none.setParam("pacsServerHostname", std::string("old.example.org"));
	none.setParam("pacsServerAe", std::string("OLD_AE"));
	// zero is a copy of none, so the two differ only in name and in carrying a stored port of 0.
	Properties zero = none;
	zero.setParam("pacsServerName", std::string("Zero"));
	zero.setParam("pacsServerPort", 0u);
	store.set(settingsName, storedBlockWithServers({{"0", none}, {"1", zero}}));

	DicomPluginSettings settings;
	ASSERT_EQ(settings.pacsServers().size(), 2u);
	for (PacsServer const& server : settings.pacsServers())
	{
		SCOPED_TRACE(server.name);
		// Both read as port 0: a missing port and a stored 0 are treated alike.
		EXPECT_EQ(server.port, 0u);
		EXPECT_EQ(server.hostname, "old.example.org");
		EXPECT_EQ(server.aeTitle, "OLD_AE");
	}

	std::vector<PacsServer> servers = settings.pacsServers();
	servers.push_back({"New", "new.example.org", 11112, "NEW_AE", false});
	// The two portless servers are stored again beside a new one. The stored blocks hold no
	// pacsServerPort for the first two and 11112 for the third.
	settings.setPacsServers(servers);
	std::unique_ptr<Properties> const stored = GlobalSettings::stored(settingsName);
	ASSERT_TRUE(stored);
	auto const blocks = static_cast<Properties const&>(*stored).subProperties("pacsServers")->subProperties();
	ASSERT_EQ(blocks.size(), 3u);
	EXPECT_FALSE(blocks[0]->findParam("pacsServerPort"));
	EXPECT_FALSE(blocks[1]->findParam("pacsServerPort"));
	EXPECT_EQ(blocks[2]->paramValue<unsigned int>("pacsServerPort"), 11112u);
	DicomPluginSettings again;
	ASSERT_EQ(again.pacsServers().size(), 3u);
	EXPECT_EQ(again.pacsServers()[0].port, 0u);
	EXPECT_EQ(again.pacsServers()[2].port, 11112u);
}

// A stored value outside a parameter's kind, range or choices is not used: the default stands in
// with a Warning naming the key, except for the de-identification profile, whose default would
// turn de-identification off: it reads as Strict with an Error. The store keeps what it held.
TEST(PluginSettings, UnusableStoredValuesGiveTheDefaultOrTheStrictProfile)
{
	struct Row
	{
		char const* key;
		Properties::Value stored;
		int level;              // of the one message naming the key
		char const* why;
	};
	// Text "Strict" and 1.5 are refused though they name or lie near a choice, since only the
	// whole-number keys are taken. -5 is below cacheSize's minimum of 0, and 301 is above the
	// timeout's maximum of 300.
	Row const rows[] = {
	    {"anonymisePatients", 3, Log::Error, "\"3\" is not a choice of anonymisePatients; allowed: 0 (None), 1 (Relaxed), 2 (Strict)"},
	    {"anonymisePatients", 7, Log::Error, "\"7\" is not a choice of anonymisePatients"},
	    {"anonymisePatients", -1, Log::Error, "\"-1\" is not a choice of anonymisePatients"},
	    {"anonymisePatients", std::string("Strict"), Log::Error, "\"Strict\" is not a choice of anonymisePatients"},
	    {"anonymisePatients", 1.5, Log::Error, "\"1.5\" is not a choice of anonymisePatients"},
	    {"cacheSize", -5, Log::Warn, "\"-5\" is not allowed for cacheSize; allowed: a whole number from 0 to 16384"},
	    {"cacheSize", std::string("big"), Log::Warn, "\"big\" is not allowed for cacheSize"},
	    {"dcmtkLogLevel", 7, Log::Warn, "\"7\" is not a choice of dcmtkLogLevel; allowed: 0 (Trace), "},
	    {"pacsClientPort", 0, Log::Warn, "\"0\" is not allowed for pacsClientPort; allowed: a whole number from 1 to 65535"},
	    {"pacsConnectionTimeout", 301, Log::Warn, "\"301\" is not allowed for pacsConnectionTimeout"},
	};
	for (Row const& row : rows)
	{
		// The stored value's text, which the messages quote and which the store must still hold at
		// the end.
		std::string const text = Properties::valueText(row.stored);
		// A fresh store for each row, so each row's block is the only one read.
		ScopedSettingsStore store;
		Properties block(settingsName);
		block.setParamValue(row.key, row.stored);
		block.setParam("pacsClientAe", std::string("ME"));  // a usable value beside it stays
		store.set(settingsName, block);

		CapturingLogSink log;
		DicomPluginSettings settings;
		DicomPluginSettings again;  // reported once per process, however many objects read it
		Properties read;
		settings.configuration(&read);

		// All rows logged at Error are for anonymisePatients: the profile reads as Strict, not as
		// its default None.
		if (row.level == Log::Error)
			EXPECT_EQ(settings.anonymisePatients.value(), Dicom::AnonymizationProfile::Strict) << text;
		else
		{
			// For the other rows, configuration shows the value in use equal to the parameter's
			// default.
			Properties::Param const* param = read.findParam(row.key);
			ASSERT_TRUE(param && param->defaultValue);
			EXPECT_EQ(param->value, *param->defaultValue) << row.key << " " << text;
		}
		EXPECT_EQ(settings.pacsClientAe.value(), "ME") << row.key << " " << text;

		std::vector<CapturingLogSink::Entry> const entries = log.entries();
		auto const named = std::count_if(entries.begin(), entries.end(), [&row](CapturingLogSink::Entry const& e) {
			return e.message.find("The value of " + std::string(row.key) + " cannot be used (") != std::string::npos;
		});
		// Exactly one message names the key, though two objects read it.
		EXPECT_EQ(named, 1) << row.key << " " << text;
		// The row's reason text must appear, with the row's level and the "DICOM" category. The
		// first row also checks the listed choices "0 (None), 1 (Relaxed), 2 (Strict)".
		auto const message = std::find_if(entries.begin(), entries.end(), [&row](CapturingLogSink::Entry const& e) {
			return e.message.find(row.why) != std::string::npos;
		});
		ASSERT_NE(message, entries.end()) << row.key << " " << text;
		EXPECT_EQ(message->level, row.level) << message->message;
		EXPECT_EQ(message->category, "DICOM");

		std::unique_ptr<Properties> const kept = GlobalSettings::stored(settingsName);
		ASSERT_NE(kept, nullptr);
		// The unusable value stays in the store as its original text, so reading rewrote nothing.
		EXPECT_EQ(kept->paramText(row.key), text) << "the store is left as it was";
	}
}

TEST(PluginSettings, UsableStoredValuesAreReadAsTheyAre)
{
	ScopedSettingsStore store;
	Properties block(settingsName);
	// Text "1" is taken as the key of Relaxed. The other values sit on range or choice edges:
	// cacheSize 0, log level 6 (Off, the last key) and port 65535.
	block.setParam("anonymisePatients", std::string("1"));   // text that reads as a choice
	block.setParam("cacheSize", 0);
	block.setParam("dcmtkLogLevel", 6);
	block.setParam("pacsClientPort", 65535);
	store.set(settingsName, block);

	CapturingLogSink log;
	DicomPluginSettings settings;
	EXPECT_EQ(settings.anonymisePatients.value(), Dicom::AnonymizationProfile::Relaxed);
	EXPECT_EQ(settings.cacheSize.value(), 0);
	EXPECT_EQ(settings.dcmtkLogLevel.value(), Log::Off);
	EXPECT_EQ(settings.pacsClientPort.value(), 65535u);
	// Usable values produce no log entry at all.
	EXPECT_TRUE(log.entries().empty()) << log.messages().front();
}
