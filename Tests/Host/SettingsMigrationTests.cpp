/*
 * Tests for moving one group of legacy Qt INI settings into the GlobalSettings store. Each test
 * uses a fixture that holds a ScopedSettingsStore and a ScopedQtSettings. A migration copies the
 * keys of one INI group that match parameters of the settings class, converts each value to the
 * parameter's kind, and records version 1 under the settings name. A later call sees that version
 * and does nothing. The last test checks that a settings page for the custom settings dialog is
 * added only once per settings name.
 */
#include <Host/Core/Configurable.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/SettingsDialog.h>
#include <Host/Lib/SettingsMigration.h>
#include <Host/Testing/ScopedQtSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <gtest/gtest.h>

#include <string>

using namespace Tessaron;

namespace
{
	// A settings class of the usual shape: loads when built, stores when destroyed.
	class LegacyAwareSettings : public Configurable
	{
	public:
		LegacyAwareSettings() { GlobalSettings::load(GlobalSettings::settingsName<LegacyAwareSettings>(), *this); }
		~LegacyAwareSettings() override { GlobalSettings::store(GlobalSettings::settingsName<LegacyAwareSettings>(), *this); }

		// The defaults here are what the migrated INI values must override: 1024 and true are
		// replaced, and "untouched" must keep 7.
		Parameter<int> cacheSize{"cacheSize", 1024, *this};
		Parameter<bool> reconstructVolume{"reconstructVolume", true, *this};
		Parameter<std::string> title{"title", "New", *this};
		Parameter<int> untouched{"untouched", 7, *this};
	};

	// The group holds keys that match parameters, a key with no matching parameter, and a nested
	// sub-group. A separate group holds a key named "untouched" that must not be picked up.
	std::string const legacyIni = "[Dicom]\n"
	                              "cacheSize=512\n"
	                              "reconstructVolume=false\n"
	                              "title=\"Old, title\"\n"
	                              "untouchedElsewhere=3\n"
	                              "pacsServers\\PACS1\\pacsServerHostname=pacs.example\n"
	                              "\n[Other]\nuntouched=99\n";

	struct LegacySettingsMigration : ::testing::Test
	{
		ScopedSettingsStore store;
		ScopedQtSettings qt;
		std::string const name = GlobalSettings::settingsName<LegacyAwareSettings>();
	};
}

TEST_F(LegacySettingsMigration, GroupMigratesOnceWithConvertedValues)
{
	qt.writeIni(legacyIni);

	EXPECT_TRUE(SettingsMigration::migrateQt<LegacyAwareSettings>("Dicom"));
	EXPECT_EQ(SettingsMigration::version(name), 1);
	{
		LegacyAwareSettings settings;
		EXPECT_EQ(settings.cacheSize.value(), 512);
		EXPECT_FALSE(settings.reconstructVolume.value());
		EXPECT_EQ(settings.title.value(), "Old, title");
		EXPECT_EQ(settings.untouched.value(), 7);    // only keys of the group count
		// The destructor stores 2048. The second migration attempt below must not overwrite it.
		settings.cacheSize = 2048;
	}
	auto block = GlobalSettings::stored(name);
	ASSERT_NE(block, nullptr);
	// The INI text "512" was stored as an Int, not as text.
	EXPECT_EQ(block->findParam("cacheSize")->kind(), Properties::Kind::Int);
	EXPECT_EQ(block->subProperties("pacsServers"), nullptr);    // sub-groups are the caller's

	// A second start finds version 1 and leaves the store alone.
	EXPECT_FALSE(SettingsMigration::migrateQt<LegacyAwareSettings>("Dicom"));
	EXPECT_EQ(LegacyAwareSettings().cacheSize.value(), 2048);
}

TEST_F(LegacySettingsMigration, NothingHappensWithoutTheGroupOrAfterAMigration)
{
	struct Case
	{
		char const* ini;
		int version;
	};
	// Cases: the group is absent, the INI is empty, or the version recorded for this name is
	// already 2. None of them may change the version, write to the store or change the current
	// block.
	for (Case const& c : {Case{"[Other]\ncacheSize=1\n", 0}, Case{"", 0}, Case{"[Dicom]\ncacheSize=512\n", 2}})
	{
		SCOPED_TRACE(c.ini);
		GlobalSettings::reset();
		qt.writeIni(c.ini);
		SettingsMigration::setVersion(name, c.version);
		Properties current(name);
		current.setParam("cacheSize", 1024, 1024);

		EXPECT_FALSE(SettingsMigration::migrateQt("Dicom", name, current));
		EXPECT_EQ(SettingsMigration::version(name), c.version);
		EXPECT_EQ(GlobalSettings::stored(name), nullptr);
		EXPECT_EQ(current.paramValue<int>("cacheSize"), 1024);
	}
}

TEST_F(LegacySettingsMigration, UnconvertibleValueKeepsTheParameter)
{
	qt.writeIni("[Dicom]\ncacheSize=lots\nreconstructVolume=maybe\ntitle=x\n");
	Properties current(name);
	current.setParam("cacheSize", 1024, 1024);
	current.setParam("reconstructVolume", true, true);
	current.setParam("title", std::string("New"));

	// The migration still reports success when some values do not convert. "lots" and "maybe"
	// leave their parameters as they were, while the text parameter takes "x" and the default of
	// 1024 is kept.
	EXPECT_TRUE(SettingsMigration::migrateQt("Dicom", name, current));
	EXPECT_EQ(current.paramValue<int>("cacheSize"), 1024);
	EXPECT_EQ(current.paramValue<bool>("reconstructVolume"), true);
	EXPECT_EQ(current.paramValue<std::string>("title"), "x");
	int defaultSize = 0;
	EXPECT_TRUE(current.paramDefault("cacheSize", defaultSize));
	EXPECT_EQ(defaultSize, 1024);
}

TEST_F(LegacySettingsMigration, SettingsPageIsAddedOncePerSettingsName)
{
	EXPECT_TRUE(SettingsDialog::addCustomSettings<LegacyAwareSettings>());
	EXPECT_FALSE(SettingsDialog::addCustomSettings<LegacyAwareSettings>());
	// The null call must not add a second page under this name.
	SettingsDialog::addCustomSettings(nullptr);

	auto pages = SettingsDialog::m_customSettingsSchema.subPropertiesAll(name);
	ASSERT_EQ(pages.size(), 1u);
	EXPECT_EQ(pages[0]->paramValue<int>("cacheSize"), 1024);
	// The schema is a shared static, so the page is removed to keep later tests from seeing it.
	SettingsDialog::m_customSettingsSchema.removeSubProperties(name);
}
