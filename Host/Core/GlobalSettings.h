#pragma once

#include <Host/Core/Configurable.h>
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
	/// The process-wide persistent settings store: one `Properties` block per settings name, plus
	/// an integer version per name for settings migration.
	///
	/// `load` and `store` work on memory only and are cheap; the file is read once, at the first
	/// access after start-up, `setStoragePath` or `reload`, and written only by `flush` (the App
	/// calls it after every command), and only when the store differs from what was read or last
	/// written. The file is JSON (see `PropertiesJson`), so values keep their kinds, defaults,
	/// attributes and sub-block order. A file that cannot be read is left as it is and never
	/// written over; `readError` says why it was not read.
	///
	/// Settings objects read the store when they are built and write back only what is changed
	/// through them (`storeChangesOf`), so readers never undo each other's changes.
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

		/// Configures the object with the block stored under `name`, then with the values of this
		/// run set by `setOverride`; false when nothing is stored under `name`.
		static bool load(std::string const& name, Configurable& object);
		/// Replaces the block stored under `name` with a fresh block filled by the object's
		/// `configuration`. Memory only.
		static void store(std::string const& name, Configurable const& object);
		/// Writes the parameters, sub-blocks (replacing those of the same name) and, when it has
		/// any, the block attributes of `changes` into the block stored under `name` (created when
		/// missing); everything else in that block stays. Memory only.
		static void storeChanges(std::string const& name, Properties const& changes);
		/// Stores the parameter's current value (with its default, type and attributes) as one key
		/// of the block under `name`.
		static void storeParameter(std::string const& name, ParameterBase const& parameter);
		/// From now on every change of the parameter's value is stored at once as one key of the
		/// block under `name`. The connection lives as long as the parameter.
		template <class T>
		static void storeChangesOf(std::string const& name, Parameter<T>& parameter)
		{
			parameter.signalValueChanged.connect([name, &parameter](T const&) { storeParameter(name, parameter); });
		}

		/// Writes the whole store to the file (through a temporary file and a rename, creating
		/// missing folders) when it differs from what was read or last written; true when the file
		/// is up to date. False, with an Error logged under "Core.GlobalSettings", when writing
		/// fails or the file could not be read (it is never written over then).
		static bool flush();
		/// Why the settings file could not be read (it is read now if it was not yet); empty when
		/// it was read or is missing.
		static std::string readError();
		/// What was wrong in the settings file without stopping it from being read, one line each
		/// naming the key (an unknown "format" is read as this build's format); empty when nothing
		/// was. Logged at Warn under "Core.GlobalSettings" when the file is read.
		static std::vector<std::string> readWarnings();

		/// Values of this run only: `load` applies them after the stored block of `name`; they are
		/// never stored nor written to the file. Values of the same key replace earlier ones.
		static void setOverride(std::string const& name, Properties const& values);
		static void clearOverrides();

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
			std::string readError;
			std::string written;
			std::map<std::string, std::shared_ptr<Properties const>> overrides;
			std::vector<std::string> readWarnings;
		};
		static Snapshot snapshot();
		static void restore(Snapshot snapshot);
	};
}
