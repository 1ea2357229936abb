/*
 * Keeps one process-wide map from component id to creator function, guarded by a mutex so that
 * creators can be registered and components created from any thread. Persisted components are
 * restored by looking up their block name here.
 */
#include <Host/Lib/DataComponentFactory.h>

#include <Host/Core/Log.h>
#include <Host/Lib/DataComponent.h>

namespace Tessaron
{
	DataComponentFactory::DataComponentFactory() = default;

	DataComponentFactory::~DataComponentFactory() = default;

	DataComponentFactory& DataComponentFactory::get()
	{
		// This is a function-local static: it is constructed on the first call, and every later
		// call returns the same instance.
		static DataComponentFactory instance;
		return instance;
	}

	void DataComponentFactory::registerComponent(std::string const& id, Creator creator)
	{
		bool replaced = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			replaced = m_creators.count(id) > 0;
			m_creators[id] = std::move(creator);
		}
		// The warning is logged after the lock is released, so logging never runs while the mutex
		// is held.
		if (replaced)
			Log::log(Log::Warn, "DataComponentFactory", "Data component already registered, replacing it: " + id);
	}

	bool DataComponentFactory::unregisterComponent(std::string const& id)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_creators.erase(id) > 0;
	}

	std::unique_ptr<DataComponentBase> DataComponentFactory::create(std::string const& id) const
	{
		Creator creator;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_creators.find(id);
			if (it == m_creators.end() || !it->second)
				return nullptr;
			// The creator is copied out and called outside the lock, so a creator may itself call
			// into the factory without deadlocking.
			creator = it->second;
		}
		return creator();
	}

	bool DataComponentFactory::isRegistered(std::string const& id) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_creators.count(id) > 0;
	}

	std::vector<std::string> DataComponentFactory::ids() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> result;
		for (auto const& entry : m_creators)
			result.push_back(entry.first);
		return result;
	}

	void DataComponentFactory::clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_creators.clear();
	}
}
