// The library the host loads as the DICOM plug-in (lib/libTessaronDicom.so). It holds the entry
// points only, and loads the plug-in's own library, dicom/libTessaronDicomCore.so beside it, when
// the host creates the plug-in.
//
// Two libraries, so that the start-up does two things at once: DCMTK reads its data dictionary
// from its text files on first use (about 12 ms), and the plug-in's library brings DCMTK's network,
// image and codec libraries and their own (about 17 ms). This library needs only DCMTK's data
// library: its dictionary is read on a thread of its own while the plug-in's library loads on the
// host's thread. No thread outlives the creation: the reading is waited for before the plug-in's
// own entry point runs, so what happens after is what happened with one library.
//
// The plug-in's library lies in a folder of its own, where the host's search of a plug-in folder
// for *.so files does not find it a second time.

#include <Dicom/DicomPluginDescriptor.h>

#include <Host/Core/Log.h>
#include <Host/Core/Threading.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace Tessaron
{
	class PluginBase;
}

extern "C"
{
	// Exported for the host; declared here, as no other source names them in this library.
	extern char const* tessaronPluginDescriptor;
	char const* tessaronPluginId();
	Tessaron::PluginBase* tessaronCreatePlugin();

	char const* tessaronPluginDescriptor = TESSARON_DICOM_PLUGIN_DESCRIPTOR;

	char const* tessaronPluginId()
	{
		return TESSARON_DICOM_PLUGIN_ID;
	}
}

namespace
{
	char const* const logCategory = "DICOM";

	/// dicom/libTessaronDicomCore.so in the folder of this library; empty when the folder is not known.
	std::string pluginLibraryPath()
	{
		Dl_info info{};
		if (::dladdr(reinterpret_cast<void*>(&tessaronCreatePlugin), &info) == 0 || !info.dli_fname)
			return {};
		return (std::filesystem::path(info.dli_fname).parent_path() / "dicom" / "libTessaronDicomCore.so").string();
	}

	/// The plug-in's library, loaded as the host loads plug-ins; null, with the reason logged, when
	/// it cannot be.
	void* loadPluginLibrary()
	{
		std::string const path = pluginLibraryPath();
		if (path.empty())
		{
			Tessaron::Log::log(Tessaron::Log::Error, logCategory, "Cannot find the folder of the DICOM plugin's library");
			return nullptr;
		}
		::dlerror();
		void* const library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
		if (!library)
		{
			char const* const error = ::dlerror();
			Tessaron::Log::log(Tessaron::Log::Error, logCategory,
			                   "Cannot load the DICOM plugin's library " + path + ": " + (error ? error : "unknown error"));
		}
		return library;
	}
}

extern "C" Tessaron::PluginBase* tessaronCreatePlugin()
{
	void* library = nullptr;
	{
		// Without a thread the dictionary is read where it is first used.
		Tessaron::Threading::BackgroundJob const reading([] {
			dcmDataDict.rdlock();
			dcmDataDict.rdunlock();
		});
		library = loadPluginLibrary();
	}
	if (!library)
		return nullptr;
	using CreateFunction = Tessaron::PluginBase* (*)();
	auto const create = reinterpret_cast<CreateFunction>(::dlsym(library, "tessaronCreatePlugin"));
	if (!create)
	{
		Tessaron::Log::log(Tessaron::Log::Error, logCategory, "The DICOM plugin's library has no tessaronCreatePlugin function");
		return nullptr;
	}
	return create();
}
