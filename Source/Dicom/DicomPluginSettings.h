#pragma once

#include <Dicom/DicomAnonymization.h>

#include <Host/Core/Configurable.h>
#include <Host/Core/Log.h>

#include <optional>
#include <string>
#include <vector>

namespace Tessaron
{
	/// The plug-in-wide settings: dataset cache size, DCMTK log level, de-identification profile,
	/// the plug-in's identity and timeout as a DICOM network client, and the configured PACS servers.
	///
	/// There is no shared instance: an object reads the host settings store (under
	/// `GlobalSettings::settingsName<DicomPluginSettings>()`) when it is built. Reading never
	/// writes: a value changed through an object (a parameter, `setPacsServers`, `configure`) is
	/// stored at once, and only that key, so changes reach objects built afterwards and no object
	/// undoes the changes of another; an object built earlier keeps what it read. Nothing is
	/// locked here (the host's store is thread-safe); one object belongs to one thread. Not
	/// copyable.
	class DicomPluginSettings : public Configurable
	{
	public:
		/// One configured PACS server. In the persisted form each server has its own block, named
		/// by its position in the list; the name is a value of the block, so names may repeat.
		struct PacsServer
		{
			std::string name;
			std::string hostname;
			/// 104 only for servers made in code. 0 (no port) for a stored block without a usable
			/// port (one migrated from earlier settings): such a server is kept, and needs a port
			/// before use. 0 is never stored as a port.
			unsigned int port = 104u;
			std::string aeTitle;
			bool useCGet = false;     ///< retrieve with C-GET instead of C-MOVE
			/// Other AE titles and hosts the C-MOVE sub-operations of this server may come from
			/// (the nodes of a clustered archive); its own AE title and host are always accepted.
			std::vector<std::string> moveSourceAeTitles;
			std::vector<std::string> moveSourceHosts;
		};

		/// Registers the eight parameters with their defaults and editor attributes, then loads the
		/// stored values (the defaults stay when nothing is stored).
		DicomPluginSettings();
		DicomPluginSettings(DicomPluginSettings const&) = delete;
		DicomPluginSettings& operator=(DicomPluginSettings const&) = delete;

		/// Null does nothing. Reads the parameters (absent keys keep their values); a sub-block
		/// "pacsServers" replaces the server list. A value outside a parameter's kind, range or
		/// choices gives the default, logged once per process at Warn under "DICOM" naming the key;
		/// an unusable "anonymisePatients" gives Strict instead (logged at Error unless the host
		/// refuses such values itself, see `SettingsCheck::declareRefusalsStopTheProcess`), because the
		/// default would turn de-identification off. Server blocks of the earlier layout (named by
		/// the server's name, without "pacsServerName") are read as well.
		void configure(Properties const* properties) override;
		/// Null does nothing. Writes the parameters, the block attribute "label" = "DICOM" and the
		/// sub-block "pacsServers" (always, possibly empty) with one sub-block per server, named by
		/// its position ("0", "1", ...) and holding the name as "pacsServerName".
		void configuration(Properties* properties) const override;

		/// Stores nothing: changes were stored when they were made.
		~DicomPluginSettings() override;

		/// A copy of the server list, in configuration order.
		std::vector<PacsServer> pacsServers() const { return m_pacsServers; }
		/// Replaces the server list with a copy of `servers` and stores it when it differs.
		void setPacsServers(std::vector<PacsServer> const& servers);

		/// Rewrites stored server blocks of the earlier layout (one block per server name) in the
		/// current one, keeping everything else stored; nothing happens when there are none. Run
		/// once at start-up.
		static void migrateStoredServers();

		Parameter<int> cacheSize;                               ///< "cacheSize", MB, 0 (no caching) to 16384
		Parameter<Log::Level> dcmtkLogLevel;                    ///< "dcmtkLogLevel", default Error
		Parameter<Dicom::AnonymizationProfile> anonymisePatients; ///< "anonymisePatients", default None
		Parameter<std::string> pacsClientAe;                    ///< "pacsClientAe", the calling AE title
		Parameter<unsigned int> pacsClientPort;                 ///< "pacsClientPort", 1 to 65535
		Parameter<std::string> pacsClientConfiguration;         ///< "pacsClientConfiguration", association file path
		Parameter<int> pacsConnectionTimeout;                   ///< "pacsConnectionTimeout", seconds, 0 to 300
		/// "dicomWebAnswerLimit", MB per DICOMweb answer, 0: no limit. The default, 4096, is a fixed
		/// few GiB: a retrieval answer is spooled to the temporary folder and its datasets are then
		/// held in memory, so neither may have to take more.
		Parameter<int> dicomWebAnswerLimit;

	private:
		void storeServers() const;
		/// A copy of `properties` with every unusable parameter value replaced (see `configure`);
		/// nothing when all are usable.
		std::optional<Properties> usableValues(Properties const& properties) const;

		std::vector<PacsServer> m_pacsServers;
		bool m_storeChanges = false;  ///< false while the stored values are read in the constructor
	};
}
