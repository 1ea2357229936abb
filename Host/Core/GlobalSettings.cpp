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
		int const fileFormat = 1;

		struct State
		{
			std::mutex mutex;
			std::mutex fileMutex;    // one writer of the file at a time; taken before `mutex`
			std::string path;        // as set; "" for the default choice
			bool loaded = false;
			std::map<std::string, std::shared_ptr<Properties const>> blocks;
			std::map<std::string, int> versions;
		};

		// Never destroyed: settings objects of plug-ins and tests may store during static destruction.
		State& state()
		{
			static State* s = new State;
			return *s;
		}

		void logMessage(int level, std::string const& message)
		{
			if (Log::g_globalLevel <= level && Log::isAccepted(level, logCategory))
				Log::log(level, logCategory, message, "", -1);
		}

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

		// Reads the file into the state; a missing file gives an empty store. Called with the lock held.
		void ensureLoadedLocked(State& s)
		{
			if (s.loaded)
				return;
			s.loaded = true;
			s.blocks.clear();
			s.versions.clear();
			std::string path = resolvedPath(s.path);
			std::error_code ec;
			if (!std::filesystem::exists(path, ec))
				return;
			std::ifstream in(path, std::ios::binary);
			std::stringstream text;
			text << in.rdbuf();
			std::string error;
			auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
			std::map<std::string, std::shared_ptr<Properties const>> blocks;
			std::map<std::string, int> versions;
			bool ok = !json.is_discarded() && json.is_object();
			if (!ok)
				error = "not a JSON object";
			if (ok && json.contains("versions"))
			{
				auto const& v = json["versions"];
				ok = v.is_object();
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
					ok = PropertiesJson::fromJson(list[i], *block, &error);
					if (ok)
						blocks[block->name()] = std::move(block);
				}
			}
			if (!ok)
			{
				// Keep the unreadable file for inspection instead of overwriting it at the next flush.
				std::string kept = path + ".invalid";
				std::filesystem::rename(path, kept, ec);
				logMessage(Log::Warn, "Cannot read the settings file " + path + " (" + error + "); starting with empty settings" +
				                          (ec ? std::string() : ", the file was renamed to " + kept));
				return;
			}
			s.blocks = std::move(blocks);
			s.versions = std::move(versions);
		}
	}

	bool GlobalSettings::load(std::string const& name, Configurable& object)
	{
		std::shared_ptr<Properties const> block;
		{
			auto& s = state();
			std::lock_guard<std::mutex> lock(s.mutex);
			ensureLoadedLocked(s);
			auto it = s.blocks.find(name);
			if (it == s.blocks.end())
				return false;
			block = it->second;
		}
		// Blocks are immutable once stored, so the object reads its copy without the lock.
		object.configure(block.get());
		return true;
	}

	void GlobalSettings::store(std::string const& name, Configurable const& object)
	{
		auto block = std::make_shared<Properties>(name);
		object.configuration(block.get());
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		s.blocks[name] = std::move(block);
	}

	bool GlobalSettings::flush()
	{
		auto& s = state();
		std::lock_guard<std::mutex> fileLock(s.fileMutex);
		std::string path;
		std::map<std::string, std::shared_ptr<Properties const>> blocks;
		std::map<std::string, int> versions;
		{
			std::lock_guard<std::mutex> lock(s.mutex);
			ensureLoadedLocked(s);
			path = resolvedPath(s.path);
			blocks = s.blocks;
			versions = s.versions;
		}

		nlohmann::ordered_json json = nlohmann::ordered_json::object();
		json["format"] = fileFormat;
		json["versions"] = nlohmann::ordered_json::object();
		for (auto const& [name, version] : versions)
			json["versions"][name] = version;
		json["settings"] = nlohmann::ordered_json::array();
		for (auto const& [name, block] : blocks)
			json["settings"].push_back(PropertiesJson::toJson(*block));
		std::string text = json.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);

		namespace fs = std::filesystem;
		std::error_code ec;
		fs::path target(path);
		if (target.has_parent_path())
			fs::create_directories(target.parent_path(), ec);
		fs::path temporary = target;
		temporary += ".tmp" + std::to_string(::getpid());
		{
			std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
			out << text << '\n';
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
		return true;
	}

	void GlobalSettings::setStoragePath(Filesystem::Path const& path)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.path = path.string();
		s.loaded = false;
		s.blocks.clear();
		s.versions.clear();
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
		s.loaded = true;
		s.blocks.clear();
		s.versions.clear();
	}

	std::unique_ptr<Properties> GlobalSettings::stored(std::string const& name)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ensureLoadedLocked(s);
		auto it = s.blocks.find(name);
		return it == s.blocks.end() ? nullptr : std::make_unique<Properties>(*it->second);
	}

	void GlobalSettings::setStored(std::string const& name, Properties block)
	{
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
		return Snapshot{s.path, s.loaded, s.blocks, s.versions};
	}

	void GlobalSettings::restore(Snapshot snapshot)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.path = std::move(snapshot.path);
		s.loaded = snapshot.loaded;
		s.blocks = std::move(snapshot.blocks);
		s.versions = std::move(snapshot.versions);
	}
}
