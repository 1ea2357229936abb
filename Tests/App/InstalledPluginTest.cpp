#include <Host/Core/Resource.h>
#include <Host/Lib/Plugin.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

using namespace Tessaron;

namespace
{
	std::string fileText(std::filesystem::path const& path)
	{
		std::ifstream in(path, std::ios::binary);
		std::ostringstream out;
		out << in.rdbuf();
		return out.str();
	}
}

namespace
{
	namespace fs = std::filesystem;

	/// The plug-in's own library, in dicom/ beside the library the host loads.
	fs::path const pluginLibrary = fs::path("dicom") / "libTessaronDicomCore.so";

	/// The library the host loads copied into `folder`, with the plug-in's own library beside it
	/// unless `withOwnLibrary` is false; the copy the host loads.
	fs::path copyPlugin(fs::path const& folder, bool withOwnLibrary)
	{
		fs::path const copy = folder / fs::path(TESSARON_DICOM_PLUGIN).filename();
		fs::copy_file(TESSARON_DICOM_PLUGIN, copy);
		if (withOwnLibrary)
		{
			fs::create_directories(folder / "dicom");
			fs::copy_file(fs::path(TESSARON_DICOM_PLUGIN).parent_path() / pluginLibrary, folder / pluginLibrary);
		}
		return copy;
	}
}

// The DICOM plug-in copied out of the build tree, loaded from there with no key in the
// environment and the working folder elsewhere, serves the overlay shader that its overlay
// annotation compiles.
TEST(InstalledPlugin, CopiedPluginServesItsOverlayShader)
{
	std::string const shader = fileText(TESSARON_SOURCE_DIR "/Source/Dicom/DicomOverlayAnnotation.frag");
	ASSERT_FALSE(shader.empty());

	ScopedSettingsStore settings;
	TestSupport::TempFolder installed("tessaron-installed");
	fs::create_directories(installed / "plugins");
	fs::path const copy = copyPlugin(installed / "plugins", true);

	char const* const setting = std::getenv("TESSARON_RESOURCE_KEY");
	std::optional<std::string> const oldKey = setting ? std::optional<std::string>(setting) : std::nullopt;
	::unsetenv("TESSARON_RESOURCE_KEY");
	fs::path const oldFolder = fs::current_path();
	fs::current_path(installed.path());
	struct Restore
	{
		std::optional<std::string> const& key;
		fs::path const& folder;
		~Restore()
		{
			PluginManager::get().unloadAll();
			fs::current_path(folder);
			if (key)
				::setenv("TESSARON_RESOURCE_KEY", key->c_str(), 1);
		}
	} const restore{oldKey, oldFolder};

	CapturingLogSink log;
	ASSERT_TRUE(PluginManager::get().load(copy.string()));
	EXPECT_EQ(PluginManager::get().plugins().at(0).path, copy.string());

	std::optional<ByteBuffer> const served = Resource::query("TessaronDicom/DicomOverlayAnnotation.frag");
	ASSERT_TRUE(served.has_value());
	EXPECT_EQ(std::string(served->data(), served->size()), shader);
	for (auto const& entry : log.entries())
		EXPECT_NE(entry.level, Log::Error) << entry.category << ": " << entry.message;
}

// Copied without the plug-in's own library, the library the host loads is refused with the host's
// reason, and the log names the file it could not load; nothing else is registered.
TEST(InstalledPlugin, WithoutItsOwnLibraryThePluginIsRefusedNamingIt)
{
	ScopedSettingsStore settings;
	TestSupport::TempFolder installed("tessaron-installed-alone");
	fs::path const copy = copyPlugin(installed.path(), false);
	struct Unload
	{
		~Unload() { PluginManager::get().unloadAll(); }
	} const unload;

	CapturingLogSink log;
	EXPECT_FALSE(PluginManager::get().load(copy.string()));
	EXPECT_TRUE(PluginManager::get().plugins().empty());
	ASSERT_EQ(PluginManager::get().refusals().size(), 1u);
	EXPECT_NE(PluginManager::get().refusals()[0].message.find("tessaronCreatePlugin returned no plugin"), std::string::npos)
	    << PluginManager::get().refusals()[0].message;
	std::string const missing = (installed / pluginLibrary).string();
	bool named = false;
	for (auto const& entry : log.entries())
		named = named || (entry.level == Log::Error && entry.message.find("Cannot load the DICOM plugin's library " + missing) == 0);
	EXPECT_TRUE(named) << "no error names " << missing;
}
