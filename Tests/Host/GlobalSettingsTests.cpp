/*
 * Tests GlobalSettings, a process-wide store of named Properties blocks backed by a JSON file.
 * Settings objects load their block when built and store it when destroyed. flush writes the file
 * only when the stored blocks differ from it, and never over a file it could not read. reload
 * reads the file back. Overrides affect loads but stay out of the store, and versions are kept per
 * block. ScopedSettingsStore gives each test its own empty store at its own path and restores the
 * previous store afterwards. SomeClass mixes Parameter members with fields it serialises by hand.
 */
#include <Host/Core/Configurable.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Platform.h>
#include <Host/Core/Settings.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Tessaron
{
	// A settings object as the plug-in writes them: it reads the store when built and writes
	// back when destroyed.
	class SomeClass : public Configurable
	{
	public:
		// Trace and Error map to 0 and 4; the stored kind is Int (checked after reload).
		enum class Level
		{
			Trace = 0,
			Error = 4
		};

		// The default name is the demangled class name, "Tessaron::SomeClass"; tests pass other
		// names to use separate blocks.
		explicit SomeClass(std::string name = GlobalSettings::settingsName<SomeClass>())
		    : m_name(std::move(name))
		{
			// Stored and override values replace the Parameter defaults; when nothing is stored,
			// the defaults stay.
			GlobalSettings::load(m_name, *this);
		}
		// The destructor writes the whole configuration, replacing any block stored under the same
		// name.
		~SomeClass() override { GlobalSettings::store(m_name, *this); }

		void configure(Properties const* p) override
		{
			// A null block leaves the object unchanged.
			if (!p)
				return;
			// The base class reads the Parameter members; the plain fields are read by name here.
			Configurable::configure(p);
			p->param("bufferHash", bufferHash);
			p->param("datasetOffsets", datasetOffsets);
			p->param("color", color);
			// Each child of "servers" adds its name in stored order, which keeps duplicate names
			// such as the two "PACS".
			if (auto servers = p->subProperties("servers"))
				for (auto const* s : servers->subProperties())
					serverNames.push_back(s->name());
		}

		void configuration(Properties* p) const override
		{
			if (!p)
				return;
			Configurable::configuration(p);
			p->setAttributes({{"label", "Some"}});
			p->setParam("bufferHash", bufferHash);
			// The vector is stored as a list; after reload its kind is UInt64List.
			p->setParamRange("datasetOffsets", datasetOffsets);
			p->setParam("color", color);
			// true creates the "servers" child when it is absent; each name becomes an empty child
			// block under it.
			Properties* servers = p->subProperties("servers", true);
			for (auto const& n : serverNames)
				servers->addSubProperties(n);
		}

		Parameter<int> counter{"counter", 0, *this};
		Parameter<bool> enabled{"enabled", false, *this};
		Parameter<Level> level{"level", Level::Error, *this};
		std::uint64_t bufferHash = 0;
		std::vector<std::uint64_t> datasetOffsets;
		Vector3d color = Vector3d::Zero();
		std::vector<std::string> serverNames;

	private:
		std::string m_name;
	};
}

using namespace Tessaron;

namespace
{
	void fill(SomeClass& s)
	{
		s.counter = 7;
		s.enabled = true;
		s.level = SomeClass::Level::Trace;
		// The high bit is set, so the value lies above the signed 64-bit maximum and checks that
		// UInt64 values round-trip.
		s.bufferHash = 0xFEDCBA9876543210ull;
		// 1 << 40 does not fit in 32 bits.
		s.datasetOffsets = {0, 4096, std::uint64_t(1) << 40};
		s.color = Vector3d(1, 0.5, 0.25);
		// Duplicate and numeric-looking names check that order is preserved ("10" before "9") and
		// that entries stay strings.
		s.serverNames = {"PACS", "10", "9", "PACS"};
	}

	std::string readFile(std::string const& path)
	{
		// Binary mode keeps the later comparison byte-for-byte.
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	void expectFilled(SomeClass const& s)
	{
		EXPECT_EQ(s.counter.value(), 7);
		EXPECT_EQ(s.enabled.value(), true);
		EXPECT_EQ(s.level.value(), SomeClass::Level::Trace);
		EXPECT_EQ(s.bufferHash, 0xFEDCBA9876543210ull);
		EXPECT_EQ(s.datasetOffsets, (std::vector<std::uint64_t>{0, 4096, std::uint64_t(1) << 40}));
		EXPECT_EQ(s.color, Vector3d(1, 0.5, 0.25));
		EXPECT_EQ(s.serverNames, (std::vector<std::string>{"PACS", "10", "9", "PACS"}));
	}
}

TEST(GlobalSettings, SettingsNameIsTheQualifiedClassName)
{
	EXPECT_EQ(GlobalSettings::settingsName<SomeClass>(), "Tessaron::SomeClass");
	// Settings here is the host's own settings class, which uses the same naming.
	EXPECT_EQ(GlobalSettings::settingsName<Settings>(), "Tessaron::Settings");
	// Text that is not a mangled name comes back unchanged.
	EXPECT_EQ(Platform::demangleTypeName("not a mangled name"), "not a mangled name");
}

TEST(GlobalSettings, StoreThenLoad)
{
	ScopedSettingsStore store;
	{
		// Sees the default 0 because the store is empty; its destructor at the closing brace
		// stores the filled values.
		SomeClass fresh;
		EXPECT_EQ(fresh.counter.value(), 0);
		fill(fresh);
	}
	SomeClass loaded;
	expectFilled(loaded);

	SomeClass untouched("never stored");
	untouched.counter = 3;
	// Returns false for a name with no block and leaves the object's values as they were.
	EXPECT_FALSE(GlobalSettings::load("unknown", untouched));
	EXPECT_EQ(untouched.counter.value(), 3);
}

TEST(GlobalSettings, StoreReplacesTheWholeBlock)
{
	ScopedSettingsStore store;
	Properties old;
	old.setParam("obsolete", 1);
	// Seeds a block with a key that SomeClass does not write; the destructor below replaces the
	// whole block.
	store.set("Tessaron::SomeClass", old);
	{
		SomeClass s;
	}
	auto block = GlobalSettings::stored("Tessaron::SomeClass");
	ASSERT_TRUE(block);
	EXPECT_FALSE(block->hasParam("obsolete"));
	EXPECT_TRUE(block->hasParam("counter"));
	// The block carries the name it was stored under.
	EXPECT_EQ(block->name(), "Tessaron::SomeClass");
}

TEST(GlobalSettings, FlushThenReloadFromTheFile)
{
	ScopedSettingsStore store;
	{
		SomeClass s;
		fill(s);
	}
	// The version is kept beside the block and is written by flush.
	GlobalSettings::setVersion("Tessaron::SomeClass", 1);
	// Storing only changes memory; the file first appears on flush.
	EXPECT_FALSE(std::filesystem::exists(store.path())) << "store must not write the file";
	ASSERT_TRUE(GlobalSettings::flush());
	ASSERT_TRUE(std::filesystem::exists(store.path()));
	auto before = GlobalSettings::stored("Tessaron::SomeClass");

	GlobalSettings::reload();
	auto after = GlobalSettings::stored("Tessaron::SomeClass");
	ASSERT_TRUE(after);
	// The reloaded block equals the one that was flushed.
	EXPECT_EQ(*after, *before);
	EXPECT_EQ(GlobalSettings::version("Tessaron::SomeClass"), 1);
	// A name with no recorded version reads 0.
	EXPECT_EQ(GlobalSettings::version("Tessaron::Other"), 0);

	// Kinds survive the file: bool stays bool, the enum an int, uint64 lists and vectors keep theirs.
	using K = Properties::Kind;
	EXPECT_EQ(after->findParam("enabled")->kind(), K::Bool);
	EXPECT_EQ(after->findParam("counter")->kind(), K::Int);
	EXPECT_EQ(after->findParam("level")->kind(), K::Int);
	EXPECT_EQ(after->findParam("bufferHash")->kind(), K::UInt64);
	EXPECT_EQ(after->findParam("datasetOffsets")->kind(), K::UInt64List);
	EXPECT_EQ(after->findParam("color")->kind(), K::Vector3);
	// Block attributes survive the round trip as well as params.
	EXPECT_EQ(after->attribute("label"), "Some");

	SomeClass loaded;
	expectFilled(loaded);
}

TEST(GlobalSettings, UnreadableFileIsReportedAndNeverWrittenOver)
{
	ScopedSettingsStore store;
	std::string const broken = "{ not json";
	// Writes malformed JSON straight to the store's file before reload.
	std::ofstream(store.path()) << broken;
	CapturingLogSink log;
	GlobalSettings::reload();
	// A failed parse sets readError and loads no blocks.
	EXPECT_NE(GlobalSettings::readError(), "");
	EXPECT_TRUE(GlobalSettings::names().empty());
	// Exactly one warning is logged, in the Core.GlobalSettings category.
	ASSERT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(log.entries()[0].level, Log::Warn);
	EXPECT_EQ(log.entries()[0].category, "Core.GlobalSettings");

	// Not even a stored change may replace the user's file.
	Properties block;
	block.setParam("counter", 1);
	store.set("Tessaron::SomeClass", block);
	// flush reports failure and leaves the file byte-identical. The folder still holds that single
	// file, so no temporary or backup file is left behind.
	EXPECT_FALSE(GlobalSettings::flush());
	EXPECT_EQ(readFile(store.path()), broken);
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.folder()), std::filesystem::directory_iterator()), 1);

	// Once the file parses again, readError is cleared.
	std::ofstream(store.path()) << "{}";
	GlobalSettings::reload();
	EXPECT_EQ(GlobalSettings::readError(), "");
}

// Hand-written files: flush rewrites one only when something stored differs from what it holds.
TEST(GlobalSettings, FlushWritesOnlyWhenTheStoreChanged)
{
	ScopedSettingsStore store;
	// With nothing stored, flush succeeds without creating a file.
	EXPECT_TRUE(GlobalSettings::flush());
	EXPECT_FALSE(std::filesystem::exists(store.path())) << "nothing stored, nothing created";

	// A compact hand-written file; flush leaves this exact text untouched when nothing changed.
	std::string const text = R"({"format":1,"settings":[{"name":"Tessaron::SomeClass","params":[)"
	                         R"({"name":"counter","kind":"int","value":4},{"name":"enabled","kind":"bool","value":true}]}]})";
	std::ofstream(store.path()) << text;
	GlobalSettings::reload();
	ASSERT_TRUE(GlobalSettings::stored("Tessaron::SomeClass"));
	Properties same;
	same.setParam("counter", 4);
	// Merging the same counter value leaves the block equal to the file, so the flush below
	// rewrites nothing.
	GlobalSettings::storeChanges("Tessaron::SomeClass", same);
	EXPECT_TRUE(GlobalSettings::flush());
	EXPECT_EQ(readFile(store.path()), text);

	Properties changed;
	changed.setParam("counter", 5);
	// A different value makes flush rewrite the file. enabled is absent from these changes and
	// survives in the merged block.
	GlobalSettings::storeChanges("Tessaron::SomeClass", changed);
	EXPECT_TRUE(GlobalSettings::flush());
	EXPECT_NE(readFile(store.path()), text);
	GlobalSettings::reload();
	auto block = GlobalSettings::stored("Tessaron::SomeClass");
	ASSERT_TRUE(block);
	EXPECT_EQ(block->paramValue<int>("counter"), 5);
	EXPECT_EQ(block->paramValue<bool>("enabled"), true) << "keys that did not change stay";
}

TEST(GlobalSettings, StoredChangesKeepTheRestOfTheBlock)
{
	ScopedSettingsStore store;
	Properties old;
	old.setAttributes({{"label", "Some"}});
	old.setParam("counter", 2);
	old.setParam("other", 3);
	old.subProperties("servers", true)->addSubProperties("old");
	store.set("Tessaron::SomeClass", old);

	Properties changes;
	// Value 7 with default 0, plus a min attribute, merged into the seeded block.
	changes.setParam("counter", 7, 0);
	changes.setParamAttributes("counter", Properties::Attributes{{"min", "0"}});
	changes.subProperties("servers", true)->addSubProperties("new");
	GlobalSettings::storeChanges("Tessaron::SomeClass", changes);

	auto block = GlobalSettings::stored("Tessaron::SomeClass");
	ASSERT_TRUE(block);
	// Params not mentioned in the changes (other) stay, and block attributes such as label stay
	// too.
	EXPECT_EQ(block->paramNames(), (std::vector<std::string>{"counter", "other"}));
	EXPECT_EQ(block->paramValue<int>("counter"), 7);
	EXPECT_EQ(block->paramAttribute("counter", "min"), "0");
	EXPECT_EQ(block->paramValue<int>("other"), 3);
	EXPECT_EQ(block->attribute("label"), "Some");
	// The cast selects the const overload. A single "servers" child remains, holding only "new": a
	// child in the changes replaces the stored child of the same name instead of merging into it.
	auto const servers = static_cast<Properties const&>(*block).subPropertiesAll("servers");
	ASSERT_EQ(servers.size(), 1u);
	ASSERT_EQ(servers[0]->subProperties().size(), 1u);
	EXPECT_EQ(servers[0]->subProperties()[0]->name(), "new");
}

TEST(GlobalSettings, OverridesApplyToLoadsButAreNeverStored)
{
	ScopedSettingsStore store;
	// Stores a single param into the named block.
	store.setParam("Tessaron::SomeClass", "counter", 3);
	Properties values;
	values.setParam("enabled", true);
	// The override applies only to loads of this block name.
	GlobalSettings::setOverride("Tessaron::SomeClass", values);

	SomeClass loaded("Tessaron::SomeClass");
	EXPECT_EQ(loaded.counter.value(), 3);
	// The load combines the stored counter, 3, with the overridden enabled, true.
	EXPECT_TRUE(loaded.enabled.value());
	SomeClass fresh("Tessaron::Unstored");
	EXPECT_FALSE(fresh.enabled.value());
	// The overridden value is not written into the stored block.
	EXPECT_FALSE(GlobalSettings::stored("Tessaron::SomeClass")->hasParam("enabled"));

	GlobalSettings::clearOverrides();
	// With the overrides cleared, the stored block has no enabled key, so the temporary keeps its
	// default false.
	EXPECT_FALSE(SomeClass("Tessaron::SomeClass").enabled.value());
}

TEST(GlobalSettings, ConcurrentSettingsObjectsNeverWriteTheFile)
{
	ScopedSettingsStore store;
	// 8 threads each create 1000 objects of their own and 1000 shared ones.
	constexpr int threads = 8;
	constexpr int objectsPerThread = 1000;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
	{
		workers.emplace_back([t] {
			std::string own = "Tessaron::Thread" + std::to_string(t);
			for (int i = 0; i < objectsPerThread; ++i)
			{
				{
					// Only this thread uses its block, so each iteration adds exactly one and the
					// counter ends at objectsPerThread.
					SomeClass mine(own);
					mine.counter = mine.counter + 1;
				}
				// Every thread uses the shared block, so load, increment and store can interleave
				// and increments can be lost; the test only bounds the total between 1 and 8000.
				SomeClass shared;
				shared.enabled = (i % 2) == 0;
				shared.counter = shared.counter + 1;
			}
		});
	}
	for (auto& w : workers)
		w.join();

	// Constructing and destroying objects never writes the file; only flush does.
	EXPECT_FALSE(std::filesystem::exists(store.path()));
	for (int t = 0; t < threads; ++t)
	{
		SomeClass mine("Tessaron::Thread" + std::to_string(t));
		EXPECT_EQ(mine.counter.value(), objectsPerThread);
	}
	SomeClass shared;
	EXPECT_GE(shared.counter.value(), 1);
	EXPECT_LE(shared.counter.value(), threads * objectsPerThread);
}

TEST(GlobalSettings, ScopedStoreRestoresThePreviousStore)
{
	ScopedSettingsStore outer;
	Properties block;
	block.setParam("counter", 5);
	outer.set("Tessaron::SomeClass", block);
	outer.setVersion("Tessaron::SomeClass", 2);
	{
		ScopedSettingsStore inner;
		// The inner store has its own path and starts empty, with no block and version 0.
		EXPECT_NE(inner.path(), outer.path());
		EXPECT_EQ(GlobalSettings::stored("Tessaron::SomeClass"), nullptr);
		EXPECT_EQ(GlobalSettings::version("Tessaron::SomeClass"), 0);
		inner.setParam("Tessaron::SomeClass", "counter", 9);
		// The temporary loads 9 from the inner store.
		EXPECT_EQ(SomeClass().counter.value(), 9);
	}
	// Leaving the inner scope restores the outer path, version and block.
	EXPECT_EQ(GlobalSettings::storagePath().string(), outer.path());
	EXPECT_EQ(GlobalSettings::version("Tessaron::SomeClass"), 2);
	auto restored = GlobalSettings::stored("Tessaron::SomeClass");
	ASSERT_TRUE(restored);
	EXPECT_EQ(restored->paramValue<int>("counter"), 5);
}

TEST(GlobalSettings, StoragePathFallsBackToTheEnvironment)
{
	ScopedSettingsStore store;
	// Saves the variable so it can be restored afterwards; setenv and unsetenv are the POSIX
	// calls.
	char const* previous = std::getenv("TESSARON_SETTINGS");
	std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
	std::string fromEnvironment = store.folder() + "/from-environment.json";
	setenv("TESSARON_SETTINGS", fromEnvironment.c_str(), 1);

	// An empty path makes storagePath fall back to TESSARON_SETTINGS.
	GlobalSettings::setStoragePath("");
	EXPECT_EQ(GlobalSettings::storagePath().string(), fromEnvironment);
	// An explicit path takes precedence over the environment.
	GlobalSettings::setStoragePath(store.path());
	EXPECT_EQ(GlobalSettings::storagePath().string(), store.path());

	if (saved)
		setenv("TESSARON_SETTINGS", saved->c_str(), 1);
	else
		unsetenv("TESSARON_SETTINGS");
}

TEST(Settings, StoresOnlyWhatIsChangedThroughIt)
{
	ScopedSettingsStore store;
	std::string const name = "Tessaron::Settings";
	{
		// An object built and destroyed without changes stores nothing.
		Settings read;
	}
	EXPECT_EQ(GlobalSettings::stored(name), nullptr);

	{
		// Loads before any change is stored, so it keeps the value false.
		Settings earlier;
		{
			Settings changing;
			changing.ignoreTransform = true;
		}
		// The inner object's destructor stored the key it changed.
		EXPECT_EQ(GlobalSettings::stored(name)->paramValue<bool>("ignoreTransform"), true);
		EXPECT_FALSE(earlier.ignoreTransform.value());
	}
	// earlier changed nothing, so its destructor did not overwrite true with its stale false.
	EXPECT_TRUE(Settings().ignoreTransform.value());
}

TEST(Settings, IgnoreTransformDefaultsToFalseAndIsReadFromItsBlock)
{
	ScopedSettingsStore store;
	// With an empty store, the default false holds.
	EXPECT_FALSE(Settings().ignoreTransform.value());
	store.setParam("Tessaron::Settings", "ignoreTransform", true);
	EXPECT_TRUE(Settings().ignoreTransform.value());
	auto block = GlobalSettings::stored("Tessaron::Settings");
	ASSERT_TRUE(block);
	EXPECT_EQ(block->paramValue<bool>("ignoreTransform"), true);
}
