#include <Dicom/DicomPlugin.h>

#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomDataAnnotationFactory.h>
#include <Dicom/DicomDataDictionary.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomIOD_SegmentationStorage.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomResourceRepository.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureDataDisplayHandler.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>
#include <Host/Core/Log.h>
#include <Host/Core/PluginRegistration.h>
#include <Host/Core/Resource.h>
#include <Host/GL/DataDisplayHandler.h>
#include <Host/Lib/AuthorizationProvider.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/SettingsDialog.h>
#include <Host/Lib/SettingsMigration.h>

#include <dcmcharls/DCLSDecoderRegistration.h>
#include <dcmcharls/DCLSEncoderRegistration.h>
#include <dcmjp2k/DJ2KDecoderRegistration.h>
#include <dcmjp2k/DJ2KEncoderRegistration.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/oflog/fileap.h>
#include <dcmtk/oflog/logger.h>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <ios>
#include <optional>
#include <vector>

namespace
{
	char const* const pluginId = "Tessaron.Dicom";

	std::string announcedId()
	{
		return pluginId;
	}

	// Announces the plug-in for as long as the library is loaded.
	Tessaron::PluginAutoRegistrationGuard const g_registrationGuard(&announcedId);
}

extern "C"
{
	// The versions of the plug-in and of the DICOM and JPEG 2000 libraries it was built with.
	char const* tessaronPluginDescriptor = "__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion="
	                                       TESSARON_PLUGIN_VERSION "|dcmtkversion=" OFFIS_DCMTK_VERSION_STRING
	                                       "|openjpegversion=" TESSARON_OPENJPEG_VERSION;

	char const* tessaronPluginId()
	{
		return pluginId;
	}

	Tessaron::PluginBase* tessaronCreatePlugin()
	{
		return new Tessaron::DicomPlugin;
	}
}

namespace Tessaron
{
	namespace
	{
		/// A legacy Qt value read as a boolean: a stored bool, a number (0 false, else true) or the
		/// texts "true"/"false"/"1"/"0" in any case; nothing otherwise.
		std::optional<bool> legacyBool(QVariant const& value)
		{
			if (!value.isValid())
				return std::nullopt;
			if (value.type() == QVariant::Bool)
				return value.toBool();
			QString const text = value.toString().trimmed().toLower();
			if (text == "true" || text == "1")
				return true;
			if (text == "false" || text == "0")
				return false;
			return std::nullopt;
		}

		std::optional<int> legacyInt(QVariant const& value)
		{
			if (!value.isValid())
				return std::nullopt;
			bool ok = false;
			int const number = value.toString().trimmed().toInt(&ok);
			if (ok)
				return number;
			return std::nullopt;
		}

		/// The log level of the earlier releases (DCMTK's numbers) as a host level.
		Log::Level legacyDcmtkLevel(int value)
		{
			switch (value)
			{
			case 0:
				return Log::Trace;
			case 10000:
				return Log::Debug;
			case 20000:
				return Log::Info;
			case 30000:
				return Log::Warn;
			case 40000:
				return Log::Error;
			case 50000:
				return Log::Fatal;
			case 60000:
				return Log::Off;
			default:
				return Log::Info;
			}
		}

		/// Brings the settings of the Qt store of earlier releases over once: the host migration
		/// copies the keys that kept their names, the renamed ones and the server list follow here.
		void migrateLegacySettings()
		{
			if (!SettingsMigration::migrateQt<DicomPluginSettings>("Dicom"))
				return;

			QSettings legacy;
			std::optional<Log::Level> dcmtkLevel;
			if (legacy.contains("Dicom/dcmtkLogLevel"))
				if (auto level = legacyInt(legacy.value("Dicom/dcmtkLogLevel")))
					dcmtkLevel = legacyDcmtkLevel(*level);

			// The host migration copied "dcmtkLogLevel" with its old meaning (DCMTK's numbers, e.g.
			// 40000), which is no host level: translate it in the stored block before a settings
			// object reads it.
			std::string const name = GlobalSettings::settingsName<DicomPluginSettings>();
			if (dcmtkLevel)
				if (std::unique_ptr<Properties> stored = GlobalSettings::stored(name))
				{
					stored->setParam("dcmtkLogLevel", static_cast<int>(*dcmtkLevel));
					GlobalSettings::setStored(name, std::move(*stored));
				}

			DicomPluginSettings settings;
			if (legacy.contains("Dicom/anonymisePatient"))
				if (auto anonymise = legacyBool(legacy.value("Dicom/anonymisePatient")))
					settings.anonymisePatients.setValue(*anonymise ? Dicom::AnonymizationProfile::Relaxed
					                                               : Dicom::AnonymizationProfile::None);
			if (dcmtkLevel)
				settings.dcmtkLogLevel.setValue(*dcmtkLevel);

			std::vector<DicomPluginSettings::PacsServer> servers;
			legacy.beginGroup("Dicom");
			legacy.beginGroup("pacsServers");
			for (QString const& group : legacy.childGroups())
			{
				legacy.beginGroup(group);
				DicomPluginSettings::PacsServer server;
				server.name = group.toStdString();
				server.hostname = legacy.value("pacsServerHostname").toString().toStdString();
				bool numeric = false;
				unsigned int const port = legacy.value("pacsServerPort").toUInt(&numeric);
				if (numeric && port >= 1 && port <= 65535)
					server.port = port;
				else
				{
					// Kept for its other values; no port is better than one that reaches nothing.
					server.port = 0;
					Dicom::logMessage(Log::Warn, "DICOM",
					                  "The PACS server \"" + server.name + "\" (" + server.hostname +
					                      ") of the earlier settings has no port: it is kept and needs its DICOM port "
					                      "before it can be used");
				}
				server.aeTitle = legacy.value("pacsServerAe").toString().toStdString();
				server.useCGet = false;
				servers.push_back(server);
				legacy.endGroup();
			}
			legacy.endGroup();
			legacy.endGroup();
			settings.setPacsServers(servers);
		}

		/// DCMTK writes into "dcmtk.log" beside the host's first log file (inside it when the sink
		/// names a folder), emptied at every start and flushed after every message.
		void openDcmtkLogFile()
		{
			Dicom::Utils::routeDcmLogToHost();
			for (Log::Sink* sink : Log::getSinks())
			{
				auto* fileSink = dynamic_cast<Log::FileSink*>(sink);
				if (!fileSink)
					continue;
				Filesystem::Path folder = fileSink->path();
				if (!folder.isDirectory())
					folder = folder.parentPath();
				Filesystem::Path const file = folder / "dcmtk.log";
				dcmtk::log4cplus::SharedAppenderPtr appender(
				    new dcmtk::log4cplus::FileAppender(file.string().c_str(), STD_NAMESPACE ios_base::trunc, true));
				dcmtk::log4cplus::Logger::getRoot().addAppender(appender);
				return;
			}
		}

		template <class T>
		void registerComponent()
		{
			DataComponentFactory::get().registerComponent(T().id(), [] { return std::make_unique<T>(); });
		}
	}

	void Dicom::registerCodecs()
	{
		DJDecoderRegistration::registerCodecs(EDC_photometricInterpretation, EUC_default, EPC_default, OFFalse, OFFalse, OFFalse);
		// Monochrome samples are coded over the full range of their Bits Stored, not shifted to
		// start at their smallest value, which the written rescale could not tell in every class.
		DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_default, OFFalse, 0, 0, 0, OFTrue, ESS_422, OFTrue, OFFalse, 0,
		                                      0, 0.0, 0.0, 0, 0, 0, 0, OFFalse, OFFalse, OFFalse, OFFalse, OFTrue);
		// JPEG-LS over CharLS 2, which reports damaged streams as errors where DCMTK's bundled
		// CharLS aborts the process.
		DCLSDecoderRegistration::registerCodecs(EDCLSUC_default, EDCLSPC_restore, OFFalse);
		DCLSEncoderRegistration::registerCodecs(0, 0, 0, 0, 0, OFTrue, EDCLSUC_default, OFFalse, EDCLSIM_default, OFTrue);
		DcmRLEDecoderRegistration::registerCodecs(OFFalse, OFFalse);
		DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_default, EJ2KPH_rgbForSRGBOrUnspecified, OFFalse);
		DJ2KEncoderRegistration::registerCodecs(64, 64, EJ2KPO_LRCP, EJ2KMCT_multiComponent, OFTrue, EJ2KUC_default, OFFalse);
	}

	DicomPlugin::DicomPlugin() = default;

	DicomPlugin::~DicomPlugin()
	{
		if (m_dictionarySetUp.joinable())
			m_dictionarySetUp.join();
		m_defaultAuthorizationProvider.reset();
		m_repository.reset();
	}

	std::string DicomPlugin::id()
	{
		return pluginId;
	}

	std::string DicomPlugin::author() const
	{
		return "Tessaron DICOM team";
	}

	std::string DicomPlugin::description() const
	{
		return "Plugin for handling DICOM data";
	}

	int DicomPlugin::init()
	{
		if (m_dictionarySetUp.joinable())
			m_dictionarySetUp.join();
		// With the label-map pixel value of a segment, in each Segment Sequence item under the private
		// creator "Tessaron". Added once per process; a second start finds it in place.
		m_dictionarySetUp = Dicom::setUpDataDictionary([](DcmDataDictionary& dictionary) {
			Dicom::addSegmentPixelValueDictionaryEntry(dictionary);
		});
		migrateLegacySettings();
		DicomPluginSettings::migrateStoredServers();
		SettingsDialog::addCustomSettings<DicomPluginSettings>();
		registerFactories(new DicomAlgorithmFactory, nullptr, new DicomDataAnnotationFactory);
		openDcmtkLogFile();
		Dicom::registerCodecs();

		m_repository = std::make_unique<Repository_TessaronDicom>();
		Resource::addRepository(m_repository.get());

		registerComponent<Dicom::GeneralEquipmentModuleDataComponent>();
		registerComponent<Dicom::SourceInfoComponent>();
		registerComponent<Dicom::RTStructureDataComponent>();
		registerComponent<Dicom::ReferencedInstancesComponent>();
		registerComponent<Dicom::ClinicalTrialSubjectDataComponent>();
		registerComponent<Dicom::TagStoreDataComponent>();

		Dicom::IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<Dicom::RTStructureDatasetHandler>(); });
		DataDisplayHandlerFactory::get().registerHandler("RTStructureDataDisplayHandler",
		                                                 [] { return std::make_unique<Dicom::RTStructureDataDisplayHandler>(); });
		return 0;
	}

	void DicomPlugin::setDefaultAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider)
	{
		m_defaultAuthorizationProvider = std::move(provider);
	}

	std::shared_ptr<Network::AuthorizationProvider> DicomPlugin::defaultAuthorizationProvider() const
	{
		return m_defaultAuthorizationProvider;
	}
}
