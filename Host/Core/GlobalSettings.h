#pragma once

#include <Host/Core/Filesystem.h>
#include <Host/Core/Platform.h>
#include <Host/Core/Properties.h>

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Tessaron
{
	class Configurable;

	/// The process-wide persistent settings store: one `Properties` block per settings name, plus
	/// an integer version per name for settings migration.
	///
	/// `load` and `store` work on memory only and are cheap; the file is read once, at the first
	/// access after start-up, `setStoragePath` or `reload`, and written only by `flush` (the App
	/// calls it at exit). The file is JSON (see `PropertiesJson`), so values keep their kinds,
	/// defaults, attributes and sub-block order.
	///
	/// The file is, in order of precedence: the path given to `setStoragePath` (the App's
	/// `--settings`), the environment variable TESSARON_SETTINGS, or
	/// "$XDG_CONFIG_HOME/Tessaron/settings.json" (default "$HOME/.config/...").
	///
	/// Every function is thread-safe. `configure`/`configuration` of the objects run outside the
	/// store's lock, so they may themselves use the store.
	class GlobalSettings
	{
	public:
		/// The settings name of a class: its demangled qualified name ("Tessaron::Settings"), or
		/// the compiler's raw type name when it cannot be demangled.
		template <class T>
		static std::string settingsName()
		{
			return Platform::demangleTypeName(typeid(T).name());
		}

		/// Configures the object with the block stored under `name`; false (and the object
		/// untouched) when there is none.
		static bool load(std::string const& name, Configurable& object);
		/// Replaces the block stored under `name` with a fresh block filled by the object's
		/// `configuration`. Memory only.
		static void store(std::string const& name, Configurable const& object);

		/// Writes the whole store to the file (through a temporary file and a rename, creating
		/// missing folders); false, with an Error logged under "Core.GlobalSettings", on failure.
		static bool flush();

		/// Uses this file from now on; the in-memory store is dropped and the file is read at the
		/// next access (a missing file gives an empty store). An empty path restores the default
		/// choice (environment, then the user's folder).
		static void setStoragePath(Filesystem::Path const& path);
		/// The file in use.
		static Filesystem::Path storagePath();
		/// Drops the in-memory store and reads the file again at the next access.
		static void reload();

		/// Migration version of a settings name; 0 when never set.
		static int version(std::string const& name);
		static void setVersion(std::string const& name, int version);

		// ---- Test hooks ----

		/// Empties the store and the versions without reading or writing the file (a later
		/// `setStoragePath` or `reload` reads it again).
		static void reset();
		/// A copy of the block stored under `name`, or null.
		static std::unique_ptr<Properties> stored(std::string const& name);
		/// Stores a block directly (its name is set to `name`).
		static void setStored(std::string const& name, Properties block);
		/// Removes a stored block; false when there was none.
		static bool remove(std::string const& name);
		/// The stored settings names, sorted.
		static std::vector<std::string> names();

		/// The whole state of the store, for saving and restoring around tests.
		struct Snapshot
		{
			std::string path;    ///< as given to setStoragePath ("" for the default choice)
			bool loaded = false;
			std::map<std::string, std::shared_ptr<Properties const>> blocks;
			std::map<std::string, int> versions;
		};
		static Snapshot snapshot();
		static void restore(Snapshot snapshot);
	};
}
