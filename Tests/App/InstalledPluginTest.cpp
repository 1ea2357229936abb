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

// The DICOM plug-in copied out of the build tree, loaded from there with no key in the
// environment and the working folder elsewhere, serves the overlay shader that its overlay
// annotation compiles.
TEST(InstalledPlugin, CopiedPluginServesItsOverlayShader)
{
	namespace fs = std::filesystem;
	std::string const shader = fileText(TESSARON_SOURCE_DIR "/Source/Dicom/DicomOverlayAnnotation.frag");
	ASSERT_FALSE(shader.empty());

	ScopedSettingsStore settings;
	TestSupport::TempFolder installed("tessaron-installed");
	fs::create_directories(installed / "plugins");
	fs::path const copy = installed / "plugins" / fs::path(TESSARON_DICOM_PLUGIN).filename();
	fs::copy_file(TESSARON_DICOM_PLUGIN, copy);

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

// A program without a GUI that loads the plug-in loads none of Qt's widget and GUI libraries: they
// are a third of the start of every command of the command-line host. Nor DCMTK's colour image
// library with the TIFF, PNG and WebP libraries it brings, which only previews and lossy JPEG
// saves of colour images open. What the test program maps of its own (a sanitizer's build links
// every library its support code names) is not the plug-in's doing: only what its load adds counts.
TEST(InstalledPlugin, LoadsNoWidgetOrColourImageLibraries)
{
	ScopedSettingsStore settings;
	struct Unload
	{
		~Unload() { PluginManager::get().unloadAll(); }
	} const unload;
	std::string const before = fileText("/proc/self/maps");
	ASSERT_TRUE(PluginManager::get().load(TESSARON_DICOM_PLUGIN));

	std::string const maps = fileText("/proc/self/maps");
	ASSERT_NE(maps.find("TessaronDicom"), std::string::npos);
	for (char const* library : {"libQt5Widgets", "libQt5Gui", "TessaronGLWidgets", "libdcmimage", "libtiff", "libpng", "libwebp"})
		EXPECT_FALSE(before.find(library) == std::string::npos && maps.find(library) != std::string::npos)
		    << library << " came with the plug-in";
}
