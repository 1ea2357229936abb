#pragma once

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>

#include <string>

namespace Tessaron
{
	/// Gives a test an empty settings store backed by a file in a fresh temporary folder, so that
	/// nothing reads or writes the user's settings. On destruction the previous store (path,
	/// blocks and versions) comes back and the folder is deleted.
	/// One at a time per process; not thread-safe itself (the store it points at is).
	class ScopedSettingsStore
	{
	public:
		ScopedSettingsStore();
		~ScopedSettingsStore();
		ScopedSettingsStore(ScopedSettingsStore const&) = delete;
		ScopedSettingsStore& operator=(ScopedSettingsStore const&) = delete;

		/// The settings file `GlobalSettings::flush` writes (it does not exist until then).
		std::string const& path() const { return m_path; }
		/// The temporary folder holding it.
		std::string const& folder() const { return m_folder; }

		/// Stores a block under a settings name, as if an earlier session had stored it.
		void set(std::string const& settingsName, Properties block);

		/// Sets one value in the block stored under a settings name (created when missing), e.g.
		/// `setParam("Tessaron::DicomPluginSettings", "cacheSize", 0)`.
		template <class T>
		void setParam(std::string const& settingsName, std::string const& key, T const& value)
		{
			auto block = GlobalSettings::stored(settingsName);
			Properties p = block ? std::move(*block) : Properties(settingsName);
			p.setParam(key, value);
			set(settingsName, std::move(p));
		}

		/// Sets the migration version of a settings name.
		void setVersion(std::string const& settingsName, int version);

	private:
		GlobalSettings::Snapshot m_previous;
		std::string m_folder;
		std::string m_path;
	};
}
