/*
 * Implements the handler base's empty defaults and a process-wide registry that maps names to
 * handler creators. The registry is built once, on first use of get, which also adds a plug-in
 * shutdown hook that empties it; a namespace-level object forces that first use when the library
 * loads. Every accessor takes the one mutex and copies out what it needs, so creators run and are
 * destroyed outside the lock.
 */
#include <Host/GL/DataDisplayHandler.h>

#include <Host/Core/Log.h>
#include <Host/Lib/Plugin.h>

namespace Tessaron
{
	namespace
	{
		// Creates the registry, and with it the shutdown hook, when the library loads.
		struct Registration
		{
			// Calling get here builds the instance and installs the hook at load time rather than
			// at the first registration.
			Registration() { DataDisplayHandlerFactory::get(); }
		} const g_registration;
	}

	DataDisplayHandler::DataDisplayHandler() = default;
	DataDisplayHandler::~DataDisplayHandler() = default;

	void DataDisplayHandler::update(Data*, GUI::View&) {}

	QWidget* DataDisplayHandler::createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&)
	{
		return nullptr;
	}

	DataDisplayHandlerFactory::DataDisplayHandlerFactory() = default;
	DataDisplayHandlerFactory::~DataDisplayHandlerFactory() = default;

	DataDisplayHandlerFactory& DataDisplayHandlerFactory::get()
	{
		// Never destroyed: creators may be plug-in code, removed only by the shutdown hook.
		static auto* instance = [] {
			auto* factory = new DataDisplayHandlerFactory;
			// The hook calls clear rather than deleting the factory, so calls made after shutdown
			// still reach a valid object and find an empty map.
			PluginManager::get().addShutdownHook([factory] { factory->clear(); });
			return factory;
		}();
		return *instance;
	}

	void DataDisplayHandlerFactory::registerHandler(std::string const& name, Creator creator)
	{
		if (!creator)
			return;
		bool replaced = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Checked under the same lock as the insert, so the warning matches what happened; the
			// log call runs only after unlocking.
			replaced = m_creators.count(name) > 0;
			m_creators[name] = std::move(creator);
		}
		// The global level test comes first, so isAccepted runs only when Warn can pass at all.
		if (replaced && Log::g_globalLevel <= Log::Warn && Log::isAccepted(Log::Warn, "DataDisplayHandlerFactory"))
			Log::log(Log::Warn, "DataDisplayHandlerFactory", "Display handler already registered, replacing it: " + name);
	}

	bool DataDisplayHandlerFactory::unregisterHandler(std::string const& name)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_creators.erase(name) > 0;
	}

	std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::create(std::string const& name) const
	{
		Creator creator;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_creators.find(name);
			if (it == m_creators.end())
				return nullptr;
			// The creator is copied so it runs unlocked; a creator that registers or queries
			// handlers would otherwise block on this non-recursive mutex.
			creator = it->second;
		}
		return creator();
	}

	bool DataDisplayHandlerFactory::isRegistered(std::string const& name) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_creators.count(name) > 0;
	}

	std::vector<std::string> DataDisplayHandlerFactory::names() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> result;
		// A std::map iterates in key order, so the names come out sorted.
		for (auto const& entry : m_creators)
			result.push_back(entry.first);
		return result;
	}

	void DataDisplayHandlerFactory::clear()
	{
		// The creators are destroyed outside the lock: their captures may be anything.
		std::map<std::string, Creator> creators;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// After the swap the member map is empty, and the local map's destructor frees the
			// creators once the lock is released.
			creators.swap(m_creators);
		}
	}
}
