/*
 * Holds the plug-in's settings object. The constructor registers the parameters and loads the
 * stored values while m_storeChanges is still false. Only then does it register each parameter
 * with the store for later changes. configure swaps unusable values for safe ones (usableValues),
 * hands the rest to Configurable, and rebuilds the server list from the "pacsServers" blocks.
 * configuration writes that list back as blocks named by position. setPacsServers stores the whole
 * list through storeServers once loading is over, and migrateStoredServers reuses that path to
 * rewrite blocks of the earlier layout.
 */
#include <Dicom/DicomPluginSettings.h>

#include <Dicom/DicomLog.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/SettingsCheck.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace Tessaron
{
	namespace
	{
		// The host's type code of a parameter that picks one of the "values"/"keys" choices.
		constexpr int enumerationType = 8;

		std::string settingsName() { return GlobalSettings::settingsName<DicomPluginSettings>(); }

		// Compares every field element by element. std::equal with two ranges also checks the
		// lengths, so lists of different sizes are unequal. This lets configuring an equal list
		// skip the store write.
		bool sameServers(std::vector<DicomPluginSettings::PacsServer> const& a, std::vector<DicomPluginSettings::PacsServer> const& b)
		{
			auto fields = [](DicomPluginSettings::PacsServer const& s) {
				return std::tie(s.name, s.hostname, s.port, s.aeTitle, s.useCGet, s.moveSourceAeTitles, s.moveSourceHosts);
			};
			return std::equal(a.begin(), a.end(), b.begin(), b.end(),
			                  [&fields](auto const& x, auto const& y) { return fields(x) == fields(y); });
		}

		// Every settings object reads the store, many of them in one load: each unusable value is
		// reported once per process.
		void reportOnce(int level, std::string const& message)
		{
			static std::mutex mutex;
			static std::set<std::string> reported;
			{
				std::lock_guard<std::mutex> lock(mutex);
				// insert's second member is false when the message is already in the set, so a
				// repeat returns before logging. The logging itself runs after the lock is
				// released.
				if (!reported.insert(message).second)
					return;
			}
			Dicom::logMessage(level, "DICOM", message);
		}

		// Server blocks of the earlier layout are named by the server and carry no name value.
		bool isEarlierServerLayout(Properties const& servers)
		{
			// One block without "pacsServerName" marks the whole list as the earlier layout. An
			// empty list never does.
			for (Properties const* block : servers.subProperties())
				if (!block->hasParam("pacsServerName"))
					return true;
			return false;
		}
	}

	DicomPluginSettings::DicomPluginSettings()
	    : cacheSize("cacheSize", 2048, *this)
	    , dcmtkLogLevel("dcmtkLogLevel", Log::Error, *this)
	    , anonymisePatients("anonymisePatients", Dicom::AnonymizationProfile::None, *this)
	    , pacsClientAe("pacsClientAe", "RARUDUVAZOZO", *this)
	    , pacsClientPort("pacsClientPort", 104u, *this)
	    , pacsClientConfiguration("pacsClientConfiguration", std::string(), *this)
	    , pacsConnectionTimeout("pacsConnectionTimeout", 10, *this)
	    , dicomWebAnswerLimit("dicomWebAnswerLimit", 4096, *this)
	{
		cacheSize.setLabel("Cache size");
		cacheSize.setAttribute("min", "0");
		cacheSize.setAttribute("max", "16384");
		cacheSize.setAttribute("suffix", " MB");

		dcmtkLogLevel.setLabel("DCMTK Log Level");
		dcmtkLogLevel.setType(enumerationType);
		dcmtkLogLevel.setAttribute("values", "Trace, Debug, Info, Warn, Error, Fatal, Off");
		dcmtkLogLevel.setAttribute("keys", "0,1,2,3,4,5,6");

		anonymisePatients.setLabel("Pseudonymization Profile");
		anonymisePatients.setType(enumerationType);
		anonymisePatients.setAttribute("values", "None, Relaxed, Strict");
		anonymisePatients.setAttribute("keys", "0,1,2");
		anonymisePatients.setAttribute(
		    "tooltip",
		    "Pseudonymize DICOM datasets after loading.\n\n"
		    "None: Datasets are loaded directly without any modifications.\n\n"
		    "Relaxed: A custom profile that keeps study/series description, acquisition date and all UIDs.\n\n"
		    "Strict: Anonymize according to DICOM Basic Application Level Confidentiality Profile (PS3.15, Table E.1-1).");
		anonymisePatients.setAttribute(SettingsCheck::onInvalidAttribute, "refuse");

		pacsClientAe.setLabel("Client Application Entity Name");

		pacsClientPort.setLabel("Client Application Port");
		pacsClientPort.setAttribute("min", "1");
		pacsClientPort.setAttribute("max", "65535");

		pacsClientConfiguration.setLabel("Association Config File (may be empty)");
		pacsClientConfiguration.setAttribute("type", "OpenFile");

		pacsConnectionTimeout.setLabel("PACS Connection Timeout (seconds)");
		pacsConnectionTimeout.setAttribute("min", "0");
		pacsConnectionTimeout.setAttribute("max", "300");

		dicomWebAnswerLimit.setLabel("DICOMweb Answer Size Limit (0: none)");
		dicomWebAnswerLimit.setAttribute("min", "0");
		dicomWebAnswerLimit.setAttribute("max", "1048576");
		dicomWebAnswerLimit.setAttribute("suffix", " MB");

		// The load runs while m_storeChanges is false, so the server list that configure sets from
		// the store is not written straight back. The parameters are registered with
		// storeChangesOf only after the load.
		std::string const name = settingsName();
		GlobalSettings::load(name, *this);
		m_storeChanges = true;
		GlobalSettings::storeChangesOf(name, cacheSize);
		GlobalSettings::storeChangesOf(name, dcmtkLogLevel);
		GlobalSettings::storeChangesOf(name, anonymisePatients);
		GlobalSettings::storeChangesOf(name, pacsClientAe);
		GlobalSettings::storeChangesOf(name, pacsClientPort);
		GlobalSettings::storeChangesOf(name, pacsClientConfiguration);
		GlobalSettings::storeChangesOf(name, pacsConnectionTimeout);
		GlobalSettings::storeChangesOf(name, dicomWebAnswerLimit);
	}

	DicomPluginSettings::~DicomPluginSettings() = default;

	void DicomPluginSettings::storeServers() const
	{
		// Builds the full configuration but stores only the block attributes and the "pacsServers"
		// sub-block, so the parameters' stored keys are not rewritten. configuration always
		// creates "pacsServers", so the dereference below has a block to copy.
		Properties whole;
		configuration(&whole);
		Properties changes(settingsName());
		changes.setAttributes(whole.attributes());
		changes.addSubProperties(std::make_unique<Properties>(*whole.subProperties("pacsServers")));
		GlobalSettings::storeChanges(settingsName(), changes);
	}

	void DicomPluginSettings::migrateStoredServers()
	{
		std::unique_ptr<Properties> stored = GlobalSettings::stored(settingsName());
		if (!stored)
			return;
		Properties const* servers = static_cast<Properties const&>(*stored).subProperties("pacsServers");
		if (!servers || !isEarlierServerLayout(*servers))
			return;
		// The new object loads the store, and its configure reads the earlier layout. storeServers
		// is called directly because setPacsServers would find the list unchanged and store
		// nothing.
		DicomPluginSettings settings;
		settings.storeServers();
	}

	// Each described parameter that `properties` holds is checked with SettingsCheck::refusal. The
	// copy is made only at the first refusal, so nothing is copied when every value is usable.
	// Example: "pacsClientPort" given as 70000 is above its max of 65535, so the copy gets the
	// default 104 and a Warn is logged once.
	std::optional<Properties> DicomPluginSettings::usableValues(Properties const& properties) const
	{
		Properties description;
		Configurable::configuration(&description);
		std::optional<Properties> usable;
		for (Properties::Param const& param : description.params())
		{
			Properties::Param const* given = properties.findParam(param.name);
			if (!given)
				continue;
			std::optional<std::string> const why = SettingsCheck::refusal(param, given->value);
			if (!why)
				continue;
			if (!usable)
				usable = properties;
			if (param.name == anonymisePatients.name())
			{
				usable->setParam(param.name, Dicom::AnonymizationProfile::Strict);
				// A host that refuses the value stops and says so itself, before any work.
				if (!SettingsCheck::refusalsStopTheProcess())
					reportOnce(Log::Error, "The value of " + param.name + " cannot be used (" + *why + "); de-identifying with the Strict profile");
			}
			else if (param.defaultValue)  // every parameter here has one
			{
				usable->setParamValue(param.name, *param.defaultValue);
				reportOnce(Log::Warn, "The value of " + param.name + " cannot be used (" + *why + "); using the default " +
				                          Properties::valueText(*param.defaultValue));
			}
		}
		return usable;
	}

	void DicomPluginSettings::configure(Properties const* properties)
	{
		if (!properties)
			return;
		std::optional<Properties> const usable = usableValues(*properties);
		// Configurable gets the patched copy only when something was refused; otherwise it gets
		// the caller's properties.
		Configurable::configure(usable ? &*usable : properties);

		// Without "pacsServers" the current list stays, so a partial configuration changes only
		// the parameters it holds.
		Properties const* servers = properties->subProperties("pacsServers");
		if (!servers)
			return;
		std::vector<PacsServer> list;
		for (Properties const* block : servers->subProperties())
		{
			PacsServer server;
			// Blocks of the earlier layout carry no name value; their block name is the server
			// name.
			if (!block->param("pacsServerName", server.name))
				server.name = block->name();
			block->param("pacsServerHostname", server.hostname);
			// A stored server without a port has none, whatever the default of new ones.
			unsigned int port = 0;
			server.port = 0;
			// Example: a stored port of 0 or 70000 fails the range check and leaves 0, while 11112
			// is kept. The reset above overrides PacsServer's default of 104.
			if (block->param("pacsServerPort", port) && port >= 1 && port <= 65535)
				server.port = port;
			block->param("pacsServerAe", server.aeTitle);
			block->param("pacsServerCGet", server.useCGet);
			block->param("pacsServerMoveSourceAes", server.moveSourceAeTitles);
			block->param("pacsServerMoveSourceHosts", server.moveSourceHosts);
			list.push_back(std::move(server));
		}
		// Stores the list only when it differs and the constructor has finished loading.
		setPacsServers(list);
	}

	void DicomPluginSettings::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		properties->setAttributes(Properties::Attributes{{"label", "DICOM"}});

		Properties* servers = properties->subProperties("pacsServers", true);
		servers->clear();
		// Blocks are named by index, so servers with the same name never collide. The clear()
		// above drops the blocks of any longer earlier list.
		for (std::size_t i = 0; i < m_pacsServers.size(); ++i)
		{
			PacsServer const& server = m_pacsServers[i];
			Properties* block = servers->addSubProperties(std::to_string(i));
			block->setParam("pacsServerName", server.name);
			block->setParam("pacsServerHostname", server.hostname);
			// Port 0 is left out, so it is never stored and reads back as 0 through configure.
			if (server.port != 0)
				block->setParam("pacsServerPort", server.port);
			block->setParam("pacsServerAe", server.aeTitle);
			block->setParam("pacsServerCGet", server.useCGet);
			// Empty move-source lists are omitted, and configure then leaves them empty, as a new
			// PacsServer has them.
			if (!server.moveSourceAeTitles.empty())
				block->setParam("pacsServerMoveSourceAes", server.moveSourceAeTitles);
			if (!server.moveSourceHosts.empty())
				block->setParam("pacsServerMoveSourceHosts", server.moveSourceHosts);
		}
	}

	void DicomPluginSettings::setPacsServers(std::vector<PacsServer> const& servers)
	{
		// Passing the member itself or an equal list does nothing, so no store write happens.
		if (&servers == &m_pacsServers || sameServers(servers, m_pacsServers))
			return;
		m_pacsServers = servers;
		if (m_storeChanges)
			storeServers();
	}
}
