#pragma once

#include <Host/Lib/Plugin.h>

#include <memory>
#include <string>
#include <thread>

namespace Tessaron
{
	namespace Network
	{
		class AuthorizationProvider;
	}
	class Repository_TessaronDicom;

	namespace Dicom
	{
		/// DCMTK's JPEG, JPEG-LS and RLE codecs and our JPEG 2000 codec, with the options of the
		/// plug-in's start-up. Registering again replaces nothing; call before any thread decodes.
		void registerCodecs();
	}

	/// The DICOM plug-in object. The host creates it through `tessaronCreatePlugin`, calls `init()`
	/// once before any algorithm of the plug-in is created, and deletes it at shutdown.
	///
	/// It also keeps the process-wide default authorization provider that every DICOM IO algorithm
	/// built afterwards hands to its dataset cache. The provider has no lock: replace it only while
	/// no DICOM IO algorithm is being constructed.
	class DicomPlugin : public TessaronLibPlugin
	{
	public:
		/// Nothing is registered before `init()`; no repository, no provider.
		DicomPlugin();
		/// Waits for the dictionary's start-up, releases the provider and the repository. Codecs, the
		/// dictionary, the DCMTK log file and the registrations stay for the life of the process.
		~DicomPlugin() override;

		/// "Tessaron.Dicom".
		static std::string id();

		std::string author() const override;
		/// "Plugin for handling DICOM data".
		std::string description() const override;

		/// The one-time start-up, in order: DCMTK's data dictionary with the private entry (1723,1000)
		/// "SegmentPixelValue" (filled on a thread of its own while the rest goes on; whoever reads the
		/// dictionary waits for it), legacy settings of the group "Dicom", the settings page, the
		/// algorithm and annotation factories, "dcmtk.log" beside the host's first log file, the DCMTK
		/// codecs, the resource repository "TessaronDicom" and the data components. Checks nothing and
		/// catches nothing; returns 0 when it completes.
		int init() override;

		/// Replaces the provider; algorithms constructed later use the new one.
		void setDefaultAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider);
		/// A copy of the stored pointer; empty until one is set.
		std::shared_ptr<Network::AuthorizationProvider> defaultAuthorizationProvider() const;

	private:
		std::unique_ptr<Repository_TessaronDicom> m_repository;
		std::shared_ptr<Network::AuthorizationProvider> m_defaultAuthorizationProvider;
		/// Adds the built data dictionary while the rest of the start-up goes on (setUpDataDictionary).
		std::thread m_dictionarySetUp;
	};
}

/// The entry points through which the host finds and creates the plug-in.
extern "C"
{
	/// A new `DicomPlugin`, owned by the caller.
	Tessaron::PluginBase* tessaronCreatePlugin();
	/// "Tessaron.Dicom".
	char const* tessaronPluginId();
	/// The descriptor the host checks before it creates the plug-in.
	extern char const* tessaronPluginDescriptor;
}
