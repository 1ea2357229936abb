#pragma once

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>

#include <memory>
#include <string>

namespace Tessaron
{
	/// The host's settings dialog as far as plug-ins see it: a schema of custom settings pages,
	/// one sub-block per page, shown in the order they were added. This host has no dialog; the
	/// schema is kept for the App's `settings` command and for tests.
	/// Used on the host thread only (plug-in start-up); not thread-safe.
	class SettingsDialog
	{
	public:
		/// The custom pages: one sub-block per page, named by the page's settings name.
		static Properties m_customSettingsSchema;

		/// Appends the block as a page under its own name; null is ignored. A name already present
		/// gives a second page of that name (callers check first, see the template).
		static void addCustomSettings(std::unique_ptr<Properties> page);

		/// Adds a page for the settings class T unless one of its settings name exists: a block
		/// named `GlobalSettings::settingsName<T>()` filled with the `configuration()` of a new T.
		/// False when the page was there already.
		template <class T>
		static bool addCustomSettings()
		{
			std::string const name = GlobalSettings::settingsName<T>();
			if (m_customSettingsSchema.subProperties(name))
				return false;
			auto page = std::make_unique<Properties>(name);
			{
				T settings;
				settings.configuration(page.get());
			}
			addCustomSettings(std::move(page));
			return true;
		}
	};
}
