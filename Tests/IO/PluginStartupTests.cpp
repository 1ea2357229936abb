// The plug-in as the host sees it: entry points, start-up through the host's plug-in manager,
// legacy settings migration and the DCMTK log file.

#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomPlugin.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DatasetCache.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Log.h>
#include <Host/Core/Resource.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/Plugin.h>
#include <Host/Lib/SettingsDialog.h>
#include <Host/Lib/SettingsMigration.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedQtSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>
#include <Host/Testing/ScriptedAuthorizationProvider.h>

#include <Support/TestMaterial.h>

#include <dcmjp2k/DJ2KDecoderRegistration.h>
#include <dcmjp2k/DJ2KEncoderRegistration.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/fileap.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <fstream>
#include <sstream>

using namespace Tessaron;

namespace
{
	// The path is built from the TESSARON_BINARY_DIR macro. The plug-in manager's load takes this
	// path.
	std::string const pluginPath = std::string(TESSARON_BINARY_DIR) + "/lib/libTessaronDicom.so";

	// Reads the whole file into a string so the tests can compare its exact contents.
	std::string readFile(std::filesystem::path const& path)
	{
		std::ifstream in(path);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	// Every test loads the plug-in through the host's plug-in manager (the library is linked into
	// this program already, so the load finds it in place) and unloads it again.
	class PluginStartup : public testing::Test
	{
	protected:
		// Unloading both before and after each test means every test starts with no plug-in
		// registered, even if an earlier test stopped partway.
		void SetUp() override { PluginManager::get().unloadAll(); }
		void TearDown() override { PluginManager::get().unloadAll(); }

		// Returns the manager's success flag. On failure, the reasons are in
		// PluginManager::refusals().
		bool load() { return PluginManager::get().load(pluginPath); }

		// Each test gets its own ScopedSettingsStore, which lives as long as the fixture.
		ScopedSettingsStore store;
	};
}

TEST(PluginEntryPoints, NameThePluginAndDescribeTheHostVersion)
{
	EXPECT_STREQ(tessaronPluginId(), "Tessaron.Dicom");
	EXPECT_EQ(DicomPlugin::id(), tessaronPluginId());
	// The descriptor string must parse and carry the version fields checked below, one of which
	// must be empty.
	auto const descriptor = PluginDescriptor::parse(tessaronPluginDescriptor);
	ASSERT_TRUE(descriptor);
	EXPECT_EQ(descriptor->field("hostversion"), "4.5.0");
	EXPECT_EQ(descriptor->field("buildflags"), "");
	EXPECT_EQ(descriptor->field("pluginversion"), "4.5.0");
	EXPECT_EQ(descriptor->field("dcmtkversion"), OFFIS_DCMTK_VERSION_STRING);
	// The OpenJPEG version is only checked for its shape: it starts with "2.", has exactly two
	// dots and contains nothing but digits and dots. A missing field becomes "" and fails these
	// checks.
	std::string const openJpeg = descriptor->field("openjpegversion").value_or("");
	EXPECT_EQ(openJpeg.substr(0, 2), "2.") << tessaronPluginDescriptor;
	EXPECT_EQ(std::count(openJpeg.begin(), openJpeg.end(), '.'), 2) << tessaronPluginDescriptor;
	EXPECT_EQ(openJpeg.find_first_not_of("0123456789."), std::string::npos) << tessaronPluginDescriptor;

	// The entry point returns a new PluginBase, which the unique_ptr owns and deletes at the end
	// of the test.
	std::unique_ptr<PluginBase> plugin(tessaronCreatePlugin());
	auto* dicom = dynamic_cast<DicomPlugin*>(plugin.get());
	ASSERT_NE(dicom, nullptr);
	EXPECT_EQ(dicom->description(), "Plugin for handling DICOM data");
	EXPECT_TRUE(dicom->dependencies().empty());
	EXPECT_EQ(dicom->defaultAuthorizationProvider(), nullptr);

	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	dicom->setDefaultAuthorizationProvider(provider);
	EXPECT_EQ(dicom->defaultAuthorizationProvider(), provider);
	dicom->setDefaultAuthorizationProvider(nullptr);
	// A use count of 1 after clearing shows that the plugin no longer holds its own shared_ptr to
	// the provider.
	EXPECT_EQ(provider.use_count(), 1);
}

TEST_F(PluginStartup, RegistersFactoriesComponentsCodecsDictionaryAndResources)
{
	// On failure, the first refusal's message is printed.
	ASSERT_TRUE(load()) << (PluginManager::get().refusals().empty() ? "" : PluginManager::get().refusals().front().message);
	auto const entries = PluginManager::get().plugins();
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].id, "Tessaron.Dicom");
	EXPECT_EQ(entries[0].state, PluginManager::Initialized);

	// The "DICOM" factory is in front, with the RT structure converters, the IO variants and the
	// PACS/DICOMweb listing in order.
	auto const factories = FactoryRegistry::get().algorithmFactories();
	ASSERT_FALSE(factories.empty());
	EXPECT_EQ(factories.front()->name(), "DICOM");
	// Descriptors are compared as (id, name, attributes) tuples in one vector, so order, names and
	// attribute values must all match.
	std::vector<std::tuple<std::string, std::string, int>> descriptors;
	for (auto const& d : factories.front()->algorithmDescriptors())
		descriptors.emplace_back(d.id, d.name, d.attributes);
	EXPECT_EQ(descriptors, (std::vector<std::tuple<std::string, std::string, int>>{
	                           {"DICOM.RTStructureToLabelMap", "Segmentation;Convert RTStructureSet to LabelMap", 0},
	                           {"DICOM.LabelMapToRTStructure", "Segmentation;Convert LabelMap to RTStructureSet", 0},
	                           {"DICOM.DicomIOAlgorithmFile", "IO;DICOM File", 4},
	                           {"DICOM.DicomIOAlgorithmFolder", "IO;DICOM Folder", 4},
	                           {"DICOM.DicomIOAlgorithmBrowser", "IO;Scan for DICOM Files", 4},
	                           {"DICOM.DicomFindAlgorithm", "IO;Find DICOM Studies and Series", 0},
	                       }));
	EXPECT_EQ(FactoryRegistry::get().dataAnnotationFactories().size(), 1u);

	// The host can create each metadata component by its identifier.
	for (char const* id : {"Dicom::GeneralEquipmentModuleDataComponent", "Dicom::SourceInfoComponent",
	                       "Dicom::ReferencedInstancesComponent", "Dicom::ClinicalTrialSubjectDataComponent",
	                       "Dicom::TagStoreDataComponent"})
	{
		auto component = DataComponentFactory::get().create(id);
		ASSERT_NE(component, nullptr) << id;
		EXPECT_EQ(component->id(), id);
	}

	EXPECT_NE(SettingsDialog::m_customSettingsSchema.subProperties(GlobalSettings::settingsName<DicomPluginSettings>()), nullptr);

	// The global dictionary is read between rdlock and rdunlock. The private tag (0x1723,0x1000)
	// is looked up under the private creator "Tessaron" and must be a single US value.
	DcmDataDictionary const& dictionary = dcmDataDict.rdlock();
	DcmDictEntry const* entry = dictionary.findEntry(DcmTagKey(0x1723, 0x1000), "Tessaron");
	ASSERT_NE(entry, nullptr);
	EXPECT_STREQ(entry->getTagName(), "SegmentPixelValue");
	EXPECT_EQ(entry->getEVR(), EVR_US);
	EXPECT_EQ(entry->getVMMin(), 1);
	EXPECT_EQ(entry->getVMMax(), 1);
	dcmDataDict.rdunlock();

	// Decoders for the JPEG family, JPEG-LS, RLE and our JPEG 2000; encoders but for RLE.
	struct Xfer
	{
		E_TransferSyntax xfer;
		bool encoder;
	};
	DcmXfer const native(EXS_LittleEndianExplicit);
	// canChangeCoding from a compressed syntax to explicit little endian stands for a decoder, and
	// the reverse for an encoder. RLE is the one syntax expected to have a decoder but no encoder.
	for (Xfer const& x : {Xfer{EXS_JPEGProcess1, true}, Xfer{EXS_JPEGProcess14SV1, true}, Xfer{EXS_JPEGLSLossless, true},
	                      Xfer{EXS_JPEGLSLossy, true}, Xfer{EXS_RLELossless, false}, Xfer{EXS_JPEG2000LosslessOnly, true},
	                      Xfer{EXS_JPEG2000, true}})
	{
		EXPECT_TRUE(DcmCodecList::canChangeCoding(x.xfer, EXS_LittleEndianExplicit)) << DcmXfer(x.xfer).getXferName();
		EXPECT_EQ(DcmCodecList::canChangeCoding(EXS_LittleEndianExplicit, x.xfer), x.encoder) << DcmXfer(x.xfer).getXferName();
	}
	EXPECT_TRUE(DJ2KDecoderRegistration::isRegistered());
	EXPECT_TRUE(DJ2KEncoderRegistration::isRegistered());

	// Passes if any registered resource repository has the name TessaronDicom.
	bool repositoryFound = false;
	for (auto* repository : Resource::repositories())
		repositoryFound = repositoryFound || repository->name() == "TessaronDicom";
	EXPECT_TRUE(repositoryFound);
}

TEST_F(PluginStartup, AlgorithmsTakeTheDefaultAuthorizationProviderOfTheLoadedPlugin)
{
	// The sink captures log entries from before the load onward, so the trace message can be
	// checked as absent first and present later.
	CapturingLogSink log;
	{
		// An algorithm built before load, or after load while the plugin has no provider, gets a
		// cache with no authorization provider. Only an algorithm constructed after a provider is
		// set picks it up and logs the trace message.
		DicomIoAlgorithm beforeLoad;
		EXPECT_EQ(beforeLoad.cache()->authorizationProvider(), nullptr);
	}
	ASSERT_TRUE(load());
	{
		DicomIoAlgorithm withoutProvider;
		EXPECT_EQ(withoutProvider.cache()->authorizationProvider(), nullptr);
	}
	EXPECT_FALSE(log.contains(Log::Trace, "", "Using global AuthorizationProvider from plugin"));

	auto* plugin = dynamic_cast<DicomPlugin*>(PluginManager::get().plugin("Tessaron.Dicom"));
	ASSERT_NE(plugin, nullptr);
	auto provider = std::make_shared<ScriptedAuthorizationProvider>();
	plugin->setDefaultAuthorizationProvider(provider);
	DicomIoAlgorithm algorithm;
	EXPECT_EQ(algorithm.cache()->authorizationProvider(), provider);
	EXPECT_TRUE(log.contains(Log::Trace, "", "Using global AuthorizationProvider from plugin"));
}

TEST_F(PluginStartup, DcmtkLogFileIsTruncatedBesideTheHostLogFile)
{
	TestSupport::TempFolder folder("tessaron-dcmtk-log");
	struct Case
	{
		std::filesystem::path sinkPath;    // file or folder the host logs to
		std::filesystem::path expected;
	};
	// Covers both sink forms: with a file sink, dcmtk.log lands beside the file; with a folder
	// sink, it lands inside the folder.
	std::filesystem::create_directories(folder / "logs");
	for (Case const& c : {Case{folder / "host.log", folder / "dcmtk.log"}, Case{folder / "logs", folder / "logs" / "dcmtk.log"}})
	{
		// The file is filled before each load, so an empty read afterwards shows that start-up
		// truncated it.
		std::ofstream(c.expected) << "left over from the last start\n";
		Log::FileSink sink{Filesystem::Path(c.sinkPath.string())};
		Log::addSink(&sink);
		bool const loaded = load();
		// The host sink is only present during load, so the DCMTK log file is expected to be set
		// up at load time.
		Log::removeSink(&sink);
		ASSERT_TRUE(loaded);

		EXPECT_EQ(readFile(c.expected), "") << c.expected;
		OFLog::getLogger("dcmtk.tessaron.test").log(OFLogger::ERROR_LOG_LEVEL, "written through DCMTK", __FILE__, __LINE__);
		// The line is expected to read the level name, " - " and then the message.
		EXPECT_EQ(readFile(c.expected), "ERROR - written through DCMTK\n") << c.expected;

		// Only the appender of this start goes; DCMTK's own appenders stay.
		auto root = dcmtk::log4cplus::Logger::getRoot();
		// File appenders are removed from the root logger before unloading, so the next case, and
		// the zero count checked below, start without one.
		for (auto& appender : root.getAllAppenders())
			if (dynamic_cast<dcmtk::log4cplus::FileAppender*>(appender.get()))
				root.removeAppender(appender);
		PluginManager::get().unloadAll();
	}

	// Without a file sink DCMTK gets no log file.
	auto countFileAppenders = [] {
		int n = 0;
		for (auto& appender : dcmtk::log4cplus::Logger::getRoot().getAllAppenders())
			n += dynamic_cast<dcmtk::log4cplus::FileAppender*>(appender.get()) ? 1 : 0;
		return n;
	};
	ASSERT_EQ(countFileAppenders(), 0);
	// Loading with no file sink registered must not add a file appender to DCMTK's root logger.
	ASSERT_TRUE(load());
	EXPECT_EQ(countFileAppenders(), 0);
}

TEST_F(PluginStartup, MigratesLegacySettingsOnce)
{
	struct Case
	{
		std::string ini;
		// 0 lets the migration run at start-up. 1 makes it skip, leaving the plug-in's defaults:
		// anonymisation None and DCMTK level Error, as the last case expects.
		int version;    // migration version before the start
		Dicom::AnonymizationProfile anonymise;
		Log::Level dcmtkLevel;
		std::vector<std::tuple<std::string, std::string, unsigned, std::string>> servers;   // name, host, port, AE
		std::vector<std::string> warnings;  // DICOM Warnings of the start
	};
	// PACS1 has no port and PACS3 has port 0. Both are migrated with port 0 and each gets a
	// needsPort warning. PACS2 keeps 4242 and, having no AE entry, gets an empty AE title.
	std::string const servers = "pacsServers\\PACS1\\pacsServerHostname=one.example\n"
	                            "pacsServers\\PACS1\\pacsServerAe=AE_ONE\n"
	                            "pacsServers\\PACS2\\pacsServerHostname=two.example\n"
	                            "pacsServers\\PACS2\\pacsServerPort=4242\n"
	                            "pacsServers\\PACS3\\pacsServerHostname=three.example\n"
	                            "pacsServers\\PACS3\\pacsServerPort=0\n";
	// A server without a usable port is kept with port 0 (none: it reaches nothing), and named.
	auto const needsPort = [](std::string const& name, std::string const& host) {
		return "The PACS server \"" + name + "\" (" + host +
		       ") of the earlier settings has no port: it is kept and needs its DICOM port before it can be used";
	};
	// The expected level mapping is 20000 and 25000 to Info, 60000 to Off and 0 to Trace.
	// anonymisePatient=true gives Relaxed, while false or an unreadable value such as "perhaps"
	// gives None.
	std::vector<Case> const cases = {
	    {"[Dicom]\nanonymisePatient=true\ndcmtkLogLevel=20000\n" + servers, 0, Dicom::AnonymizationProfile::Relaxed, Log::Info,
	     {{"PACS1", "one.example", 0u, "AE_ONE"}, {"PACS2", "two.example", 4242u, ""}, {"PACS3", "three.example", 0u, ""}},
	     {needsPort("PACS1", "one.example"), needsPort("PACS3", "three.example")}},
	    {"[Dicom]\nanonymisePatient=false\ndcmtkLogLevel=25000\n", 0, Dicom::AnonymizationProfile::None, Log::Info, {}},
	    {"[Dicom]\ndcmtkLogLevel=60000\n", 0, Dicom::AnonymizationProfile::None, Log::Off, {}},
	    {"[Dicom]\ndcmtkLogLevel=0\nanonymisePatient=perhaps\n", 0, Dicom::AnonymizationProfile::None, Log::Trace, {}},
	    {"[Dicom]\nanonymisePatient=true\ndcmtkLogLevel=0\n" + servers, 1, Dicom::AnonymizationProfile::None, Log::Error, {}},
	};
	std::string const name = GlobalSettings::settingsName<DicomPluginSettings>();
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.ini);
		// Each case gets fresh settings, a fresh legacy ini and its own migration version, so
		// cases do not see each other's results.
		ScopedSettingsStore scopedStore;
		ScopedQtSettings legacy;
		legacy.writeIni(c.ini);
		scopedStore.setVersion(name, c.version);

		std::vector<std::string> warnings;
		{
			// The sink is destroyed when the block ends, before unloading, so only warnings in the
			// DICOM category from this start are collected.
			CapturingLogSink log;
			ASSERT_TRUE(load());
			for (CapturingLogSink::Entry const& entry : log.entries())
				if (entry.level == Log::Warn && entry.category == "DICOM")
					warnings.push_back(entry.message);
		}
		PluginManager::get().unloadAll();
		EXPECT_EQ(warnings, c.warnings);

		DicomPluginSettings settings;
		EXPECT_EQ(settings.anonymisePatients.value(), c.anonymise);
		EXPECT_EQ(settings.dcmtkLogLevel.value(), c.dcmtkLevel);
		std::vector<std::tuple<std::string, std::string, unsigned, std::string>> migrated;
		for (auto const& s : settings.pacsServers())
		{
			// No migrated server is expected to have useCGet set.
			EXPECT_FALSE(s.useCGet);
			migrated.emplace_back(s.name, s.hostname, s.port, s.aeTitle);
		}
		EXPECT_EQ(migrated, c.servers);
		// After any start the recorded migration version is at least 1, so a later start skips
		// migration, as in the last case.
		EXPECT_GE(SettingsMigration::version(name), 1);
	}
}
