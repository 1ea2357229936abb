/*
 * Keeps the process-wide settings store in one `State` behind a mutex, reads the JSON file lazily
 * on the first access after start-up, a path change or a reload, and writes it only from `flush`.
 * Most public functions take the lock and call `ensureLoadedLocked` first, so the file is read at
 * most once per load cycle. Stored blocks are shared pointers to immutable `Properties`: writers
 * build a new block and swap the pointer, so `load` can configure objects after releasing the
 * lock. `flush` compares the store's text with `written` to skip unchanged writes, and refuses to
 * write while `readError` is set.
 */
#include <Host/Core/GlobalSettings.h>

#include <Host/Core/Configurable.h>
#include <Host/Core/Log.h>
#include <Host/Core/PropertiesJson.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace Tessaron
{
	namespace
	{
		std::string const logCategory = "Core.GlobalSettings";
		// Written as the "format" key; a file with another value is still read, with a warning.
		int const fileFormat = 1;

		struct State
		{
			std::mutex mutex;
			// Also serialises threads of this process, which would otherwise share the same
			// pid-suffixed temporary file in `flush`.
			std::mutex fileMutex;    // one writer of the file at a time; taken before `mutex`
			std::string path;        // as set; "" for the default choice
			// False means the next access rereads the file; `setStoragePath` and `reload` clear
			// it.
			bool loaded = false;
			std::map<std::string, std::shared_ptr<Properties const>> blocks;
			std::map<std::string, int> versions;
			std::string readError;   // why the file could not be read; empty when it could (or was missing)
			std::vector<std::string> readWarnings;  // what was wrong in a file that was read
			// Starts as the text of the empty store, so with a missing file and nothing stored
			// `flush` writes nothing.
			std::string written;     // the file text of the store as read or last written
			// Untouched by `reload`, `setStoragePath` and `reset`; only `clearOverrides` and
			// `restore` change them besides `setOverride`.
			std::map<std::string, std::shared_ptr<Properties const>> overrides;   // values of this run only
		};

		// Never destroyed: settings objects of plug-ins and tests may store during static destruction.
		State& state()
		{
			static State* s = new State;
			return *s;
		}

		void logMessage(int level, std::string const& message)
		{
			// The global level is checked first as a cheap filter before the per-category check.
			if (Log::g_globalLevel <= level && Log::isAccepted(level, logCategory))
				Log::log(level, logCategory, message, "", -1);
		}

		// A given path wins unchanged; empty environment values count as unset. Example: with no
		// TESSARON_SETTINGS or XDG_CONFIG_HOME and HOME set to "/h", the result is
		// "/h/.config/Tessaron/settings.json".
		std::string resolvedPath(std::string const& path)
		{
			if (!path.empty())
				return path;
			if (char const* env = std::getenv("TESSARON_SETTINGS"); env && *env)
				return env;
			std::filesystem::path folder;
			if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
				folder = xdg;
			else if (char const* home = std::getenv("HOME"); home && *home)
				folder = std::filesystem::path(home) / ".config";
			else
				folder = std::filesystem::current_path();
			return (folder / "Tessaron" / "settings.json").string();
		}

		// The file text of a store; equal texts mean equal stores.
		std::string fileText(std::map<std::string, std::shared_ptr<Properties const>> const& blocks,
		                     std::map<std::string, int> const& versions)
		{
			// The ordered object keeps "format", "versions", "settings" in that order, and the
			// maps iterate sorted by name, so the same store always gives the same text.
			nlohmann::ordered_json json = nlohmann::ordered_json::object();
			json["format"] = fileFormat;
			json["versions"] = nlohmann::ordered_json::object();
			for (auto const& [name, version] : versions)
				json["versions"][name] = version;
			json["settings"] = nlohmann::ordered_json::array();
			for (auto const& [name, block] : blocks)
				json["settings"].push_back(PropertiesJson::toJson(*block));
			// One tab per level, non-ASCII kept as is, and invalid UTF-8 replaced instead of
			// throwing.
			return json.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
		}

		// Reads the file into the state; a missing file gives an empty store. Called with the lock held.
		void ensureLoadedLocked(State& s)
		{
			if (s.loaded)
				return;
			// Set before reading, so a failed read is not retried on every access; its error stays
			// until `reload` or `setStoragePath`.
			s.loaded = true;
			s.blocks.clear();
			s.versions.clear();
			s.readError.clear();
			s.readWarnings.clear();
			s.written = fileText(s.blocks, s.versions);
			std::string path = resolvedPath(s.path);
			std::error_code ec;
			// A failing status query also returns false here, so it is treated like a missing
			// file: empty store, no `readError`.
			if (!std::filesystem::exists(path, ec))
				return;
			std::ifstream in(path, std::ios::binary);
			std::stringstream text;
			text << in.rdbuf();
			std::string error;
			nlohmann::ordered_json json;
			try
			{
				json = nlohmann::ordered_json::parse(text.str());
			}
			catch (nlohmann::ordered_json::exception const& e)
			{
				error = e.what();
			}
			// Parsed into locals and moved into the state only at the end, so a failure partway
			// leaves the store empty, not half-filled.
			std::map<std::string, std::shared_ptr<Properties const>> blocks;
			std::map<std::string, int> versions;
			// Each later stage runs only while `ok` holds, so `error` names the first problem
			// found.
			bool ok = error.empty() && json.is_object();
			if (!ok && error.empty())
				error = "not a JSON object";
			if (ok && json.contains("versions"))
			{
				auto const& v = json["versions"];
				ok = v.is_object();
				// Stops at the first version that is not an integer.
				for (auto it = v.begin(); ok && it != v.end(); ++it)
				{
					ok = it.value().is_number_integer();
					if (ok)
						versions[it.key()] = it.value().get<int>();
				}
				if (!ok)
					error = "invalid versions";
			}
			if (ok && json.contains("settings"))
			{
				auto const& list = json["settings"];
				ok = list.is_array();
				if (!ok)
					error = "invalid settings list";
				for (std::size_t i = 0; ok && i < list.size(); ++i)
				{
					auto block = std::make_shared<Properties>();
					// `fromJson` fills `error` on failure; a later block with the same name
					// replaces an earlier one.
					ok = PropertiesJson::fromJson(list[i], *block, &error);
					if (ok)
						blocks[block->name()] = std::move(block);
				}
			}
			// Checked after parsing, so a read error on the stream overrides any parse result.
			if (!in)
			{
				ok = false;
				error = "cannot read the file";
			}
			if (!ok)
			{
				// The file stays as it is: `flush` never writes over it, and `readError` tells why.
				s.readError = error.empty() ? std::string("invalid settings") : error;
				logMessage(Log::Warn, "Cannot read the settings file " + path + " (" + s.readError +
				                          "); starting with empty settings, the file is left unchanged");
				return;
			}
			// A format this build does not know is read as its own, so that a file that reads stays usable.
			if (auto const format = json.find("format"); format != json.end() && *format != fileFormat)
				s.readWarnings.push_back("The settings file " + path + " has the unknown \"format\" " +
				                         format->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
				                         "; it is read as format " + std::to_string(fileFormat));
			// A file guessed by hand (settings at the top level, say) would otherwise be ignored silently.
			if (!json.contains("settings"))
				s.readWarnings.push_back("The settings file " + path +
				                         " has no \"settings\" list, so no setting is read from it (the file is a JSON object "
				                         "{\"format\": 1, \"settings\": [{\"name\": BLOCK, \"params\": [{\"name\": KEY, "
				                         "\"kind\": KIND, \"value\": VALUE}]}]})");
			// Warnings are logged once per load; `readWarnings` returns them later without logging
			// again.
			for (std::string const& warning : s.readWarnings)
				logMessage(Log::Warn, warning);
			s.blocks = std::move(blocks);
			s.versions = std::move(versions);
			s.written = fileText(s.blocks, s.versions);
		}

		// Writes every parameter, sub-block and block attribute of `changes` into `block`; the rest
		// of `block` stays.
		void mergeInto(Properties& block, Properties const& changes)
		{
			for (Properties::Param const& param : changes.params())
			{
				// When the change carries no default, the block's default is cleared rather than
				// kept from before.
				if (param.defaultValue)
					block.setParamValue(param.name, param.value, *param.defaultValue);
				else
				{
					block.setParamValue(param.name, param.value);
					block.setParamDefaultValue(param.name, std::nullopt);
				}
				block.setParamType(param.name, param.type);
				block.setParamAttributes(param.name, param.attributes);
			}
			for (Properties const* sub : changes.subProperties())
			{
				// A sub-block of the same name is replaced whole by `copyFrom`, not merged key by
				// key.
				if (Properties* existing = block.subProperties(sub->name()))
					existing->copyFrom(*sub);
				else
					block.addSubProperties(std::make_unique<Properties>(*sub));
			}
			// Empty attributes leave the block's attributes as they are, so a change cannot clear
			// them.
			if (!changes.attributes().empty())
				block.setAttributes(changes.attributes());
		}
	}

	bool GlobalSettings::load(std::string const& name, Configurable& object)
	{
		// The pointers are copied under the lock; they keep the blocks alive even if the store
		// replaces them meanwhile.
		std::shared_ptr<Properties const> block;
		std::shared_ptr<Properties const> override;
		{
			auto& s = state();
			std::lock_guard<std::mutex> lock(s.mutex);
			ensureLoadedLocked(s);
			if (auto it = s.blocks.find(name); it != s.blocks.end())
				block = it->second;
			if (auto it = s.overrides.find(name); it != s.overrides.end())
				override = it->second;
		}
		// Blocks are immutable once stored, so the object reads its copy without the lock.
		if (block)
			object.configure(block.get());
		// Applied after the stored block so override values win; the result reflects only the
		// stored block, so an override alone still gives false.
		if (override)
			object.configure(override.get());
		return block != nullptr;
	}

	void GlobalSettings::store(std::string const& name, Configurable const& object)
	{
		// `configuration` runs before the lock is taken, so it may use the store itself.
		auto block = std::make_shared<Properties>(name);
		object.configuration(block.get());
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		s.blocks[name] = std::move(block);
	}

	void GlobalSettings::storeChanges(std::string const& name, Properties const& changes)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		auto it = s.blocks.find(name);
		// A copy is changed rather than the stored block, because `load` may be reading that block
		// without the lock.
		auto block = it == s.blocks.end() ? std::make_shared<Properties>(name) : std::make_shared<Properties>(*it->second);
		mergeInto(*block, changes);
		s.blocks[name] = std::move(block);
	}

	void GlobalSettings::storeParameter(std::string const& name, ParameterBase const& parameter)
	{
		// Holds only this parameter, so `mergeInto` touches just its key.
		Properties changes(name);
		parameter.configuration(&changes);
		storeChanges(name, changes);
	}

	bool GlobalSettings::flush()
	{
		auto& s = state();
		// Held for the whole write, and taken before `mutex`, which is released during file work.
		std::lock_guard<std::mutex> fileLock(s.fileMutex);
		std::string path;
		std::string text;
		{
			std::lock_guard<std::mutex> lock(s.mutex);
			ensureLoadedLocked(s);
			path = resolvedPath(s.path);
			if (!s.readError.empty())
			{
				logMessage(Log::Error, "Not writing over the unreadable settings file " + path + " (" + s.readError + ")");
				return false;
			}
			text = fileText(s.blocks, s.versions);
			// Nothing stored since the file was read or written: the file stays untouched (or uncreated).
			if (text == s.written)
				return true;
		}

		namespace fs = std::filesystem;
		std::error_code ec;
		fs::path target(path);
		// A failure here is not reported separately; it shows up when the temporary file cannot be
		// opened.
		if (target.has_parent_path())
			fs::create_directories(target.parent_path(), ec);
		fs::path temporary = target;
		// The temporary file sits beside the target, so the rename stays on one file system; the
		// pid keeps processes apart.
		temporary += ".tmp" + std::to_string(::getpid());
		{
			std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
			out << text;
			// Checking after `close` also catches errors raised while flushing the stream's
			// buffer.
			out.close();
			if (!out)
			{
				logMessage(Log::Error, "Cannot write the settings file " + temporary.string());
				fs::remove(temporary, ec);
				return false;
			}
		}
		fs::rename(temporary, target, ec);
		if (ec)
		{
			logMessage(Log::Error, "Cannot replace the settings file " + path + " (" + ec.message() + ")");
			fs::remove(temporary, ec);
			return false;
		}
		std::lock_guard<std::mutex> lock(s.mutex);
		// The path may have changed during the write; then the text belongs to the old file and
		// must not mark the new store as written.
		if (resolvedPath(s.path) == path)
			s.written = std::move(text);
		return true;
	}

	std::string GlobalSettings::readError()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		return s.readError;
	}

	std::vector<std::string> GlobalSettings::readWarnings()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		return s.readWarnings;
	}

	void GlobalSettings::setOverride(std::string const& name, Properties const& values)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		auto it = s.overrides.find(name);
		auto block = it == s.overrides.end() ? std::make_shared<Properties>(name) : std::make_shared<Properties>(*it->second);
		mergeInto(*block, values);
		s.overrides[name] = std::move(block);
	}

	void GlobalSettings::clearOverrides()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.overrides.clear();
	}

	void GlobalSettings::setStoragePath(Filesystem::Path const& path)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.path = path.string();
		// `written` and `readWarnings` stay here but are reset by the next `ensureLoadedLocked`.
		s.loaded = false;
		s.blocks.clear();
		s.versions.clear();
		s.readError.clear();
	}

	Filesystem::Path GlobalSettings::storagePath()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		return resolvedPath(s.path);
	}

	void GlobalSettings::reload()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		// `readError` is kept until the next access, when `ensureLoadedLocked` clears it.
		s.loaded = false;
		s.blocks.clear();
		s.versions.clear();
	}

	int GlobalSettings::version(std::string const& name)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		auto it = s.versions.find(name);
		return it == s.versions.end() ? 0 : it->second;
	}

	void GlobalSettings::setVersion(std::string const& name, int version)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		s.versions[name] = version;
	}

	void GlobalSettings::reset()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		// `loaded` stays true so no file is read, and `written` becomes the empty-store text, so
		// `flush` on the empty store writes nothing.
		s.loaded = true;
		s.blocks.clear();
		s.versions.clear();
		s.readError.clear();
		s.readWarnings.clear();
		s.written = fileText(s.blocks, s.versions);
	}

	std::unique_ptr<Properties> GlobalSettings::stored(std::string const& name)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		auto it = s.blocks.find(name);
		// A copy, so the caller cannot change a stored block that others may read without the
		// lock.
		return it == s.blocks.end() ? nullptr : std::make_unique<Properties>(*it->second);
	}

	void GlobalSettings::setStored(std::string const& name, Properties block)
	{
		// Named before it is shared, since a stored block is never changed afterwards.
		block.setName(name);
		auto shared = std::make_shared<Properties const>(std::move(block));
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		s.blocks[name] = std::move(shared);
	}

	bool GlobalSettings::remove(std::string const& name)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		return s.blocks.erase(name) > 0;
	}

	std::vector<std::string> GlobalSettings::names()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		std::vector<std::string> result;
		for (auto const& entry : s.blocks)
			result.push_back(entry.first);
		return result;
	}

	GlobalSettings::Snapshot GlobalSettings::snapshot()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		// The shared pointers are copied, not the blocks; stored blocks are never modified, so the
		// snapshot keeps their contents.
		return Snapshot{s.path, s.loaded, s.blocks, s.versions, s.readError, s.written, s.overrides, s.readWarnings};
	}

	void GlobalSettings::restore(Snapshot snapshot)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.path = std::move(snapshot.path);
		// Restoring `loaded` as true keeps the restored blocks without a reread of the file.
		s.loaded = snapshot.loaded;
		s.blocks = std::move(snapshot.blocks);
		s.versions = std::move(snapshot.versions);
		s.readError = std::move(snapshot.readError);
		s.written = std::move(snapshot.written);
		s.overrides = std::move(snapshot.overrides);
		s.readWarnings = std::move(snapshot.readWarnings);
	}
}
