/*
 * Exercises the host's plug-in manager against small test libraries whose paths come from
 * build-time macros. It covers parsing of the descriptor string, a full load of a good plug-in
 * with the factories and components it registers, refusals and init failures with their exact
 * logged messages, a warning on a differing id, unloading and reloading, and loading a whole
 * folder. PluginManager, FactoryRegistry and DataComponentFactory are reached as process-wide
 * objects through get(). The fixture therefore unloads every plug-in before and after each test,
 * and the tests that expect exact factory lists and counts depend on that clean start.
 */
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/Plugin.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

using namespace Tessaron;

namespace
{
	std::string const goodPlugin = TESSARON_TEST_GoodPlugin;
	std::string const goodId = "Tessaron.Test.Good";

	// An algorithm factory registered by the test itself, so that its position among the plug-in's
	// factories can be checked.
	class HostFactory : public AlgorithmFactory
	{
	public:
		HostFactory()
		    : AlgorithmFactory("Host")
		{
		}
	};

	// Every test starts and ends without plug-ins; libraries stay mapped in between, so the same
	// files can be loaded again by the next test.
	class PluginManagerTest : public testing::Test
	{
	protected:
		void SetUp() override { PluginManager::get().unloadAll(); }
		void TearDown() override { PluginManager::get().unloadAll(); }

		// Matches the path exactly and returns the message of the first refusal for it. The empty
		// string stands for no refusal, so a comparison with an expected message fails visibly.
		static std::string refusalOf(std::string const& path)
		{
			for (auto const& r : PluginManager::get().refusals())
				if (r.path == path)
					return r.message;
			return {};
		}

		ScopedSettingsStore settings;
		// Tests clear it before each load, so the counts they take refer only to that load.
		CapturingLogSink log;
	};
}

TEST(PluginDescriptor, ParsesMagicAndFields)
{
	auto d = PluginDescriptor::parse("__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=");
	ASSERT_TRUE(d);
	// A field with an empty value stays in the list, in its place, and reads as an empty string,
	// while an absent field reads as nullopt.
	EXPECT_EQ(d->fields, (std::vector<std::pair<std::string, std::string>>{{"hostversion", "4.5.0"}, {"buildflags", ""}, {"pluginversion", ""}}));
	EXPECT_EQ(d->field("buildflags"), std::string());
	EXPECT_EQ(d->field("missing"), std::nullopt);
	// "4.5.0" gives (4, 5): only major and minor are kept.
	EXPECT_EQ(d->hostVersion(), std::make_pair(4, 5));

	struct Case
	{
		char const* text;
		bool accepted;
		std::optional<std::pair<int, int>> version;
	};
	// The text must begin with exactly the V2 magic, with nothing before it and no extra character
	// before the first '|'. Empty segments between bars are skipped ("||hostversion=4.5||" gives
	// (4, 5)). A host version that is absent, empty, without a minor ("4") or with trailing text
	// ("4.5beta") still leaves the descriptor accepted, with no version; "4.50.1" gives (4, 50).
	Case const cases[] = {
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__", true, std::nullopt},
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__||hostversion=4.5||", true, std::make_pair(4, 5)},
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=9.9", true, std::make_pair(9, 9)},
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.50.1", true, std::make_pair(4, 50)},
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4", true, std::nullopt},
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5beta", true, std::nullopt},
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=", true, std::nullopt},
	    {"__TESSARON_PLUGIN_V2_MAGIC_STRING__X|hostversion=4.5", false, std::nullopt},
	    {"__TESSARON_PLUGIN_V1_MAGIC_STRING__|hostversion=4.5", false, std::nullopt},
	    {" __TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5", false, std::nullopt},
	    {"", false, std::nullopt},
	};
	for (auto const& c : cases)
	{
		auto parsed = PluginDescriptor::parse(c.text);
		EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
		if (parsed)
		{
			EXPECT_EQ(parsed->hostVersion(), c.version) << c.text;
		}
	}
}

TEST_F(PluginManagerTest, GoodPluginReachesStateThreeWithFrontFactoryFirst)
{
	auto host = std::make_unique<HostFactory>();
	auto* hostPtr = host.get();
	// The host's own factory is registered before the load, so the ordering checked below shows
	// where a plug-in's front and back factories are placed around it.
	FactoryRegistry::get().addAlgorithmFactory(std::move(host));

	ASSERT_TRUE(PluginManager::get().load(goodPlugin));

	auto const entries = PluginManager::get().plugins();
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].id, goodId);
	EXPECT_EQ(entries[0].path, goodPlugin);
	EXPECT_EQ(entries[0].state, 3);
	ASSERT_NE(entries[0].plugin, nullptr);
	EXPECT_NE(entries[0].handle, nullptr);
	EXPECT_EQ(PluginManager::get().plugin(goodId), entries[0].plugin);
	EXPECT_EQ(entries[0].plugin->description(), "Loader test plugin");

	// The plug-in registered "TestBack" and then the front factory "TestFront".
	auto const factories = FactoryRegistry::get().algorithmFactories();
	ASSERT_EQ(factories.size(), 3u);
	EXPECT_EQ(factories[0]->name(), "TestFront");
	EXPECT_EQ(factories[1], hostPtr);
	EXPECT_EQ(factories[2]->name(), "TestBack");

	auto const& registered = entries[0].registered;
	EXPECT_EQ(registered.algorithms, (std::vector<std::string>{"TestFront.NullReader", "TestFront.CountInputs", "TestBack.CountInputs"}));
	EXPECT_EQ(registered.annotationFactories, (std::vector<std::string>{"TestAnnotations: Test::Marker"}));
	EXPECT_EQ(registered.dataComponents, (std::vector<std::string>{"Test::MarkerComponent"}));
	EXPECT_NE(DataComponentFactory::get().create("Test::MarkerComponent"), nullptr);

	// The algorithm is found through the registry by its qualified name and built with an empty
	// input list.
	auto algorithm = FactoryRegistry::get().instantiateAlgorithm("TestFront.NullReader", DataList());
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->factoryInfo().displayName, "Null reader");
	EXPECT_NE(dynamic_cast<IoAlgorithm*>(algorithm.get()), nullptr);
	EXPECT_TRUE(PluginManager::get().refusals().empty());
}

TEST_F(PluginManagerTest, BadLibrariesAreRefusedOrFailed)
{
	struct Case
	{
		std::string path;
		// -1 means the entry is kept but its initialisation failed.
		int state;    // 0: refused, no entry
		std::string message;
	};
	std::string const duplicate = TESSARON_TEST_DuplicateIdPlugin;
	std::string const badMagic = TESSARON_TEST_BadMagicPlugin;
	std::string const hostVersion = TESSARON_TEST_HostVersion99Plugin;
	std::string const noDescriptor = TESSARON_TEST_NoDescriptorPlugin;
	std::string const failing = TESSARON_TEST_FailingInitPlugin;
	std::string const throwing = TESSARON_TEST_ThrowingInitPlugin;
	std::string const missing = std::string(TESSARON_BINARY_DIR) + "/no-such-plugin.so";
	Case const cases[] = {
	    {badMagic, 0,
	     "Refusing plugin " + badMagic +
	         ": its descriptor does not start with __TESSARON_PLUGIN_V2_MAGIC_STRING__ (it reads \"__TESSARON_PLUGIN_V1_MAGIC_STRING__|hostversion=4.5.0\")"},
	    {hostVersion, 0, "Refusing plugin " + hostVersion + ": it was built for host version 9.9.0, this host is 4.5"},
	    {noDescriptor, 0, "Refusing plugin " + noDescriptor + ": it has no tessaronPluginDescriptor symbol"},
	    {duplicate, 0, "Refusing plugin " + duplicate + ": a plugin with the id '" + goodId + "' is already loaded from " + goodPlugin},
	    {goodPlugin, 0, "Refusing plugin " + goodPlugin + ": this library is already loaded as plugin '" + goodId + "' from " + goodPlugin},
	    {failing, -1, "Plugin 'Tessaron.Test.FailingInit' from " + failing + " failed to initialise: init() returned 1"},
	    {throwing, -1, "Plugin 'Tessaron.Test.ThrowingInit' from " + throwing + " failed to initialise: init() threw: init exploded"},
	};

	// The good plug-in is loaded first, so the duplicate-id and already-loaded cases have
	// something to collide with; their messages quote its path.
	ASSERT_TRUE(PluginManager::get().load(goodPlugin));
	for (auto const& c : cases)
	{
		log.clear();
		EXPECT_FALSE(PluginManager::get().load(c.path)) << c.path;
		// Each bad load must log exactly one error, from "PluginManager", with exactly this text.
		EXPECT_EQ(log.count(Log::Error, "PluginManager", c.message), 1) << c.message;
		if (c.state == 0)
			EXPECT_EQ(refusalOf(c.path), c.message);
		else
		{
			auto const entries = PluginManager::get().plugins();
			ASSERT_FALSE(entries.empty());
			EXPECT_EQ(entries.back().path, c.path);
			EXPECT_EQ(entries.back().state, c.state);
			EXPECT_NE(entries.back().plugin, nullptr);
			// A failed entry keeps its plug-in object, yet looking it up by id gives nullptr.
			EXPECT_EQ(PluginManager::get().plugin(entries.back().id), nullptr);
		}
	}

	log.clear();
	EXPECT_FALSE(PluginManager::get().load(missing));
	ASSERT_EQ(log.entries().size(), 1u);
	// Only the prefix is compared: rfind at position 0 returning 0 means the message starts with
	// it, and the rest comes from the system loader.
	EXPECT_EQ(log.entries()[0].message.rfind("Cannot load plugin " + missing + ": ", 0), 0u) << log.entries()[0].message;

	// Refusals add no entry; failures keep theirs.
	EXPECT_EQ(PluginManager::get().plugins().size(), 3u);
}

TEST_F(PluginManagerTest, WarnsWhenAnnouncedIdDiffers)
{
	ASSERT_TRUE(PluginManager::get().load(TESSARON_TEST_GuardMismatchPlugin));
	// The load itself succeeds; the differing id only costs one warning.
	EXPECT_EQ(log.count(Log::Warn, "PluginManager",
	                    std::string("Plugin ") + TESSARON_TEST_GuardMismatchPlugin +
	                        " announced the id 'Tessaron.Test.Announced' when loaded, but tessaronPluginId returns 'Tessaron.Test.GuardMismatch'"),
	          1);
}

TEST_F(PluginManagerTest, UnloadClearsRegistriesAndAllowsLoadingAgain)
{
	// Hooks live as long as the process, so this one only touches a static.
	static int hookRuns = 0;
	// Hooks outlive the test and also run in other tests' SetUp and TearDown, so the count is
	// compared with the value taken just before rather than with a fixed number.
	PluginManager::get().addShutdownHook([] { ++hookRuns; });
	int const runsBefore = hookRuns;
	// A component the host registered survives unloadAll while the plug-in's one is dropped. It is
	// removed by hand afterwards so later tests do not see it.
	DataComponentFactory::get().registerComponent("Test::HostComponent", [] { return nullptr; });
	ASSERT_TRUE(PluginManager::get().load(goodPlugin));
	ASSERT_FALSE(FactoryRegistry::get().algorithmFactories().empty());

	PluginManager::get().unloadAll();
	EXPECT_EQ(hookRuns, runsBefore + 1);
	EXPECT_TRUE(PluginManager::get().plugins().empty());
	EXPECT_TRUE(FactoryRegistry::get().algorithmFactories().empty());
	EXPECT_TRUE(FactoryRegistry::get().dataAnnotationFactories().empty());
	EXPECT_FALSE(DataComponentFactory::get().isRegistered("Test::MarkerComponent"));
	EXPECT_TRUE(DataComponentFactory::get().isRegistered("Test::HostComponent"));
	DataComponentFactory::get().unregisterComponent("Test::HostComponent");

	// The library stayed mapped; a new plug-in object registers everything again.
	ASSERT_TRUE(PluginManager::get().load(goodPlugin));
	EXPECT_EQ(PluginManager::get().plugins().size(), 1u);
	EXPECT_NE(FactoryRegistry::get().algorithmDescriptor("TestFront.NullReader"), nullptr);
}

TEST_F(PluginManagerTest, LoadFolderSkipsLibrariesWithoutDescriptorButRefusesBadOnes)
{
	namespace fs = std::filesystem;
	// The process id in the name keeps parallel runs apart, and remove_all first clears anything
	// left by an earlier run.
	fs::path const folder = fs::temp_directory_path() / ("tessaron-plugins-" + std::to_string(::getpid()));
	fs::remove_all(folder);
	fs::create_directories(folder);
	fs::create_symlink(goodPlugin, folder / "Good.so");
	fs::create_symlink(TESSARON_TEST_NoDescriptorPlugin, folder / "Plain.so");
	fs::create_symlink(TESSARON_TEST_BadMagicPlugin, folder / "BadMagic.so");
	std::ofstream(folder / "README.txt") << "not a library\n";

	// The return value counts only the plug-ins loaded. Plain.so, which has no descriptor, is
	// skipped without a refusal; BadMagic.so is refused; README.txt is not loaded.
	EXPECT_EQ(PluginManager::get().loadFolder(folder.string()), 1);
	auto const entries = PluginManager::get().plugins();
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].id, goodId);
	auto const refusals = PluginManager::get().refusals();
	ASSERT_EQ(refusals.size(), 1u);
	// The refusal records the symlink's path inside the folder, not the path it points to.
	EXPECT_EQ(refusals[0].path, (folder / "BadMagic.so").string());

	fs::remove_all(folder);
}
