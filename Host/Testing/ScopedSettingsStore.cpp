/*
 * Swaps the global settings store for an empty one backed by a fresh temporary folder. The
 * constructor snapshots the current store before redirecting its path and resetting it; the
 * destructor restores that snapshot, then deletes the folder.
 */
#include <Host/Testing/ScopedSettingsStore.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace Tessaron
{
	ScopedSettingsStore::ScopedSettingsStore()
	    : m_previous(GlobalSettings::snapshot())
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "tessaron-settings-XXXXXX").string();
		std::vector<char> buffer(pattern.begin(), pattern.end());
		buffer.push_back('\0');
		// mkdtemp fills in the XXXXXX in place, hence the writable NUL-terminated copy.
		if (!mkdtemp(buffer.data()))
			throw std::runtime_error("cannot create a temporary settings folder");
		m_folder = buffer.data();
		m_path = (std::filesystem::path(m_folder) / "settings.json").string();
		GlobalSettings::setStoragePath(m_path);
		GlobalSettings::reset();
	}

	ScopedSettingsStore::~ScopedSettingsStore()
	{
		GlobalSettings::restore(std::move(m_previous));
		std::error_code ec;
		// The error-code overload keeps a folder that cannot be removed from throwing out of the
		// destructor.
		std::filesystem::remove_all(m_folder, ec);
	}

	void ScopedSettingsStore::set(std::string const& settingsName, Properties block)
	{
		GlobalSettings::setStored(settingsName, std::move(block));
	}

	void ScopedSettingsStore::setVersion(std::string const& settingsName, int version)
	{
		GlobalSettings::setVersion(settingsName, version);
	}
}
