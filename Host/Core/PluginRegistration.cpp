/*
 * Keeps a process-wide, mutex-guarded list of the identifiers announced by the plug-in guards that
 * are alive. Each guard takes the next serial under the lock when it is constructed and removes
 * the entry with that serial when it is destroyed. announcements returns a copy of the list, and
 * nextSerial lets a caller mark where one library load begins.
 */
#include <Host/Core/PluginRegistration.h>

#include <algorithm>
#include <mutex>

namespace Tessaron
{
	namespace
	{
		struct AnnouncementList
		{
			std::mutex mutex;
			std::vector<PluginAutoRegistrationGuard::Announcement> items;
			std::uint64_t nextSerial = 1;
		};

		// Never destroyed: guards of libraries loaded with RTLD_NODELETE are destroyed at process
		// exit, possibly after this translation unit's statics.
		AnnouncementList& list()
		{
			static auto* instance = new AnnouncementList;
			return *instance;
		}
	}

	PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(std::string (*id)())
	{
		if (id)
			m_id = id();
		auto& l = list();
		std::lock_guard<std::mutex> lock(l.mutex);
		// Taken and incremented under the lock, so serials strictly increase even when guards are
		// built on several threads.
		m_serial = l.nextSerial++;
		l.items.push_back({m_serial, m_id});
	}

	PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
	{
		auto& l = list();
		std::lock_guard<std::mutex> lock(l.mutex);
		// Matching by serial rather than identifier means two guards announcing the same
		// identifier each withdraw only their own entry.
		auto it = std::find_if(l.items.begin(), l.items.end(), [this](Announcement const& a) { return a.serial == m_serial; });
		if (it != l.items.end())
			l.items.erase(it);
	}

	std::vector<PluginAutoRegistrationGuard::Announcement> PluginAutoRegistrationGuard::announcements()
	{
		auto& l = list();
		std::lock_guard<std::mutex> lock(l.mutex);
		return l.items;
	}

	std::uint64_t PluginAutoRegistrationGuard::nextSerial()
	{
		auto& l = list();
		std::lock_guard<std::mutex> lock(l.mutex);
		return l.nextSerial;
	}
}
