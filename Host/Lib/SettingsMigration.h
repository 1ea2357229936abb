#pragma once

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>

#include <string>

namespace Tessaron
{
	/// Moves settings of earlier releases, kept in Qt's settings store (`QSettings`), into the
	/// host's settings store, once per settings name. The migration version of each name lives in
	/// `GlobalSettings` (0 until a migration ran) and is written to its file with the settings.
	/// Thread-safe as far as the two stores are; run migrations on one thread at start-up.
	class SettingsMigration
	{
	public:
		/// The migration version of a settings name; 0 when none ran.
		static int version(std::string const& name);
		static void setVersion(std::string const& name, int version);

		/// Migrates the Qt settings group `group` into the settings block `name`.
		/// Nothing happens (false) when the version of `name` is above 0 or the application's
		/// default-scope `QSettings` (organisation and application names of QCoreApplication, the
		/// default format) has no key in `group`. Otherwise every parameter of `current` whose
		/// name is a key directly in `group` takes the key's value, converted to the parameter's
		/// kind under the reading rules of `Properties` (a value that does not convert leaves the
		/// parameter as it is; keys of sub-groups and keys without a parameter are not copied);
		/// `current` is then stored under `name`, the version of `name` becomes 1 and the result
		/// is true. The Qt store is not changed.
		static bool migrateQt(std::string const& group, std::string const& name, Properties& current);

		/// The usual form for a settings class T: the name is `GlobalSettings::settingsName<T>()`
		/// and the current block is the `configuration()` of a new T (which loads the stored values
		/// and stores them again when it goes). False at once when the version is above 0.
		template <class T>
		static bool migrateQt(std::string const& group)
		{
			std::string const name = GlobalSettings::settingsName<T>();
			if (version(name) > 0)
				return false;
			Properties current(name);
			{
				T settings;
				settings.configuration(&current);
			}
			return migrateQt(group, name, current);
		}
	};
}
