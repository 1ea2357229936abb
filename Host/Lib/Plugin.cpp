/*
 * Loads plug-ins from shared libraries. loadLibrary opens a library, checks its descriptor text,
 * host version and identifier, creates the plug-in and calls init(). It compares registry
 * snapshots taken before and after init() to record what that plug-in registered. The entries,
 * refusals and shutdown hooks are shared state under m_mutex; plug-in callbacks run with the lock
 * released. unloadAll tears down in a fixed order: aboutToUnload in reverse load order, then
 * registries and recorded component ids, then hooks, then deletion of the plug-ins.
 */
#include <Host/Lib/Plugin.h>

#include <Host/Core/Log.h>
#include <Host/Core/PluginRegistration.h>
#include <Host/Core/String.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/DataAnnotationFactory.h>
#include <Host/Lib/DataComponentFactory.h>

#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

namespace Tessaron
{
	namespace
	{
		char const* const logCategory = "PluginManager";

		void logMessage(int level, std::string const& message)
		{
			if (Log::g_globalLevel <= level && Log::isAccepted(level, logCategory))
				Log::log(level, logCategory, message);
		}

		// Reads decimal digits from pos onward. The 1000000 cap stops the long from growing
		// without bound, and returns false with pos left inside the number. No digits at all also
		// gives false.
		bool parseNumber(std::string_view text, std::size_t& pos, int& out)
		{
			std::size_t const start = pos;
			long value = 0;
			while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
			{
				value = value * 10 + (text[pos] - '0');
				if (value > 1000000)
					return false;
				++pos;
			}
			out = static_cast<int>(value);
			return pos > start;
		}

		// What the registries hold, to attribute new entries to the plug-in whose init() added them.
		struct RegistrySnapshot
		{
			// Pointers identify factories and strings identify components, so a replaced or new
			// entry counts as added.
			std::set<AlgorithmFactory const*> algorithmFactories;
			std::set<DataAnnotationFactory const*> annotationFactories;
			std::set<std::string> dataComponents;

			static RegistrySnapshot take()
			{
				RegistrySnapshot s;
				for (auto* f : FactoryRegistry::get().algorithmFactories())
					s.algorithmFactories.insert(f);
				for (auto* f : FactoryRegistry::get().dataAnnotationFactories())
					s.annotationFactories.insert(f);
				for (auto const& id : DataComponentFactory::get().ids())
					s.dataComponents.insert(id);
				return s;
			}

			PluginManager::Registrations addedSince(RegistrySnapshot const& before) const
			{
				PluginManager::Registrations r;
				for (auto* f : FactoryRegistry::get().algorithmFactories())
					if (!before.algorithmFactories.count(f))
						for (auto const& d : f->algorithmDescriptors())
							r.algorithms.push_back(d.id);
				for (auto* f : FactoryRegistry::get().dataAnnotationFactories())
					if (!before.annotationFactories.count(f))
					{
						// Listed as "name: a, b", with "(unnamed)" standing in for an empty name.
						std::string text = f->name().empty() ? std::string("(unnamed)") : f->name();
						auto names = f->dataAnnotationNames();
						if (!names.empty())
							text += ": " + String::join(names, ", ");
						r.annotationFactories.push_back(text);
					}
				for (auto const& id : DataComponentFactory::get().ids())
					if (!before.dataComponents.count(id))
						r.dataComponents.push_back(id);
				return r;
			}
		};
	}

	PluginBase::~PluginBase() = default;

	std::string PluginBase::author() const
	{
		return {};
	}

	std::string PluginBase::description() const
	{
		return {};
	}

	std::vector<std::string> PluginBase::dependencies() const
	{
		return {};
	}

	int PluginBase::init()
	{
		return 0;
	}

	void PluginBase::aboutToUnload() {}

	TessaronLibPlugin::~TessaronLibPlugin() = default;

	void TessaronLibPlugin::registerFactories(AlgorithmFactory* algorithms, AlgorithmControllerFactory* controllers,
	                                          DataAnnotationFactory* annotations)
	{
		auto& registry = FactoryRegistry::get();
		// Each raw pointer is wrapped in a unique_ptr, so the registry owns the factory from here
		// on.
		registry.addAlgorithmFactory(std::unique_ptr<AlgorithmFactory>(algorithms));
		registry.addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory>(controllers));
		registry.addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory>(annotations));
	}

	std::optional<std::string> PluginDescriptor::field(std::string const& key) const
	{
		// The first field with the key wins when a key repeats.
		for (auto const& f : fields)
			if (f.first == key)
				return f.second;
		return std::nullopt;
	}

	std::optional<std::pair<int, int>> PluginDescriptor::hostVersion() const
	{
		auto text = field("hostversion");
		if (!text)
			return std::nullopt;
		std::string_view v(*text);
		std::size_t pos = 0;
		int major = 0;
		int minor = 0;
		// "2.5" gives (2, 5) and "2.5.1" also gives (2, 5). "2", "2.", ".5" and "2.5x" give
		// nothing.
		if (!parseNumber(v, pos, major) || pos >= v.size() || v[pos] != '.')
			return std::nullopt;
		++pos;
		if (!parseNumber(v, pos, minor))
			return std::nullopt;
		// Anything after major.minor must be a further ".patch" part.
		if (pos < v.size() && v[pos] != '.')
			return std::nullopt;
		return std::make_pair(major, minor);
	}

	// The text must start with the magic string, followed by either its end or a '|'.
	// "magic|hostversion=2.5|flag||" gives the fields (hostversion, 2.5) and (flag, empty); the
	// empty piece is skipped. Only the first '=' splits, so a value may contain '='.
	std::optional<PluginDescriptor> PluginDescriptor::parse(std::string_view text)
	{
		std::string_view const m(magic);
		if (text.substr(0, m.size()) != m)
			return std::nullopt;
		text.remove_prefix(m.size());
		if (!text.empty() && text.front() != '|')
			return std::nullopt;

		PluginDescriptor d;
		while (!text.empty())
		{
			text.remove_prefix(1);    // the '|'
			auto const end = text.find('|');
			auto const piece = text.substr(0, end);
			text = end == std::string_view::npos ? std::string_view() : text.substr(end);
			if (piece.empty())
				continue;
			auto const eq = piece.find('=');
			if (eq == std::string_view::npos)
				d.fields.emplace_back(std::string(piece), std::string());
			else
				d.fields.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
		}
		return d;
	}

	PluginManager& PluginManager::get()
	{
		// Never destroyed: plug-ins are deleted by an explicit unloadAll() at shutdown only, never
		// during static destruction, when the registries they use may be gone.
		static auto* instance = new PluginManager;
		return *instance;
	}

	bool PluginManager::load(std::string const& path)
	{
		return loadLibrary(path, Quiet::No);
	}

	// Not recursive: only regular ".so" files directly in the folder are loaded. They load in
	// natural sort order, so the load order is the same every time. A read error at any point
	// returns 0 without loading anything.
	int PluginManager::loadFolder(std::string const& folder)
	{
		namespace fs = std::filesystem;
		std::error_code ec;
		std::vector<std::string> files;
		for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
		{
			std::error_code typeError;
			if (it->is_regular_file(typeError) && it->path().extension() == ".so")
				files.push_back(it->path().string());
		}
		if (ec)
		{
			// A search path may name folders that do not exist (yet); that is not worth a warning.
			logMessage(Log::Debug, "Cannot read plugin folder " + folder + ": " + ec.message());
			return 0;
		}
		std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return String::naturalCompare(a, b) < 0; });
		int loaded = 0;
		for (auto const& file : files)
			if (loadLibrary(file, Quiet::IfNotPlugin))
				++loaded;
		return loaded;
	}

	void PluginManager::refuse(std::string const& path, std::string const& message)
	{
		logMessage(Log::Error, message);
		std::lock_guard<std::mutex> lock(m_mutex);
		m_refusals.push_back({path, message});
	}

	bool PluginManager::loadLibrary(std::string const& path, Quiet quiet)
	{
		std::string const refusing = "Refusing plugin " + path + ": ";
		// Taken before dlopen, so announcements that the library's static initialisers make while
		// it loads can be told apart from earlier ones.
		auto const firstSerial = PluginAutoRegistrationGuard::nextSerial();

		dlerror();
		// RTLD_NOW resolves every symbol here, so unresolved ones fail the load at once.
		// RTLD_LOCAL keeps the library's symbols out of the global namespace, and RTLD_NODELETE
		// keeps its code mapped even if the handle is closed.
		void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
		if (!handle)
		{
			char const* error = dlerror();
			refuse(path, "Cannot load plugin " + path + ": " + (error ? error : "unknown error"));
			return false;
		}

		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// dlopen hands back the same handle for a library that is already open, even under
			// another path, so the handle identifies it.
			for (auto const& e : m_entries)
				if (e.handle == handle)
				{
					std::string const message = refusing + "this library is already loaded as plugin '" + e.id + "' from " + e.path;
					m_refusals.push_back({path, message});
					logMessage(Log::Error, message);
					return false;
				}
		}

		// The symbol is a variable holding a char pointer, so dlsym yields the address of that
		// pointer, which is then read.
		auto const* descriptorSymbol = static_cast<char const* const*>(dlsym(handle, "tessaronPluginDescriptor"));
		if (!descriptorSymbol)
		{
			if (quiet == Quiet::IfNotPlugin)
			{
				logMessage(Log::Debug, "Skipping " + path + ": not a plugin (no tessaronPluginDescriptor)");
				return false;
			}
			refuse(path, refusing + "it has no tessaronPluginDescriptor symbol");
			return false;
		}
		char const* descriptorText = *descriptorSymbol;
		if (!descriptorText)
		{
			refuse(path, refusing + "its tessaronPluginDescriptor is null");
			return false;
		}
		auto const descriptor = PluginDescriptor::parse(descriptorText);
		if (!descriptor)
		{
			std::string shown(descriptorText);
			if (shown.size() > 80)
				shown = shown.substr(0, 80) + "...";
			refuse(path, refusing + "its descriptor does not start with " + PluginDescriptor::magic + " (it reads \"" + shown + "\")");
			return false;
		}
		auto const version = descriptor->hostVersion();
		if (!version)
		{
			refuse(path, refusing + "its descriptor names no valid host version (hostversion=" + descriptor->field("hostversion").value_or("") + ")");
			return false;
		}
		// Major and minor must match exactly; any patch part is ignored.
		if (version->first != hostVersionMajor || version->second != hostVersionMinor)
		{
			refuse(path, refusing + "it was built for host version " + descriptor->field("hostversion").value_or("") + ", this host is " +
			                 std::to_string(hostVersionMajor) + "." + std::to_string(hostVersionMinor));
			return false;
		}

		using IdFunction = char const* (*)();
		using CreateFunction = PluginBase* (*)();
		auto const idFunction = reinterpret_cast<IdFunction>(dlsym(handle, "tessaronPluginId"));
		if (!idFunction)
		{
			refuse(path, refusing + "it has no tessaronPluginId function");
			return false;
		}
		char const* idText = idFunction();
		if (!idText || !*idText)
		{
			refuse(path, refusing + "tessaronPluginId returned no identifier");
			return false;
		}
		std::string const id = idText;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (auto const& e : m_entries)
				if (e.id == id)
				{
					std::string const message = refusing + "a plugin with the id '" + id + "' is already loaded from " + e.path;
					m_refusals.push_back({path, message});
					logMessage(Log::Error, message);
					return false;
				}
		}

		std::vector<std::string> announced;
		// Announcements with a serial from firstSerial on came from this library. A mismatch with
		// tessaronPluginId only warns, and the returned id is used.
		for (auto const& a : PluginAutoRegistrationGuard::announcements())
			if (a.serial >= firstSerial)
				announced.push_back(a.id);
		if (!announced.empty() && std::find(announced.begin(), announced.end(), id) == announced.end())
			logMessage(Log::Warn, "Plugin " + path + " announced the id '" + announced.front() + "' when loaded, but tessaronPluginId returns '" + id + "'");

		auto const createFunction = reinterpret_cast<CreateFunction>(dlsym(handle, "tessaronCreatePlugin"));
		if (!createFunction)
		{
			refuse(path, refusing + "it has no tessaronCreatePlugin function");
			return false;
		}
		PluginBase* plugin = nullptr;
		// Exceptions are caught so that a failing plug-in is refused instead of unwinding through
		// the loader.
		try
		{
			plugin = createFunction();
		}
		catch (std::exception const& e)
		{
			refuse(path, refusing + "tessaronCreatePlugin threw: " + e.what());
			return false;
		}
		catch (...)
		{
			refuse(path, refusing + "tessaronCreatePlugin threw an unknown exception");
			return false;
		}
		if (!plugin)
		{
			refuse(path, refusing + "tessaronCreatePlugin returned no plugin");
			return false;
		}

		// Taken just before init(), so whatever the registries gain while init() runs is
		// attributed to this plug-in.
		auto const before = RegistrySnapshot::take();
		std::size_t index = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// The entry is listed in the Created state before init() runs, and its index is kept.
			// Entries are only appended, so the index stays valid.
			Entry entry;
			entry.id = id;
			entry.path = path;
			entry.state = Created;
			entry.plugin = plugin;
			entry.handle = handle;
			entry.descriptor = *descriptor;
			m_entries.push_back(std::move(entry));
			index = m_entries.size() - 1;
		}

		// No lock while init() runs: it may create algorithms that look up the plug-in list.
		std::string failure;
		try
		{
			int const result = plugin->init();
			if (result != 0)
				failure = "init() returned " + std::to_string(result);
		}
		catch (std::exception const& e)
		{
			failure = std::string("init() threw: ") + e.what();
		}
		catch (...)
		{
			failure = "init() threw an unknown exception";
		}
		auto registered = RegistrySnapshot::take().addedSince(before);

		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Looked up again by index under the lock, because other loads may have grown the
			// vector and moved its elements.
			auto& entry = m_entries[index];
			// A failed plug-in stays listed with its message and its registrations, so unloadAll
			// can still undo them; plugin() ignores it.
			entry.state = failure.empty() ? Initialized : Failed;
			entry.message = failure;
			entry.registered = std::move(registered);
		}
		if (!failure.empty())
		{
			logMessage(Log::Error, "Plugin '" + id + "' from " + path + " failed to initialise: " + failure);
			return false;
		}
		logMessage(Log::Debug, "Loaded plugin '" + id + "' from " + path);
		return true;
	}

	std::vector<PluginManager::Entry> PluginManager::plugins() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_entries;
	}

	std::vector<PluginManager::Refusal> PluginManager::refusals() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_refusals;
	}

	// Only plug-ins whose init() succeeded are returned; Created and Failed entries give null.
	PluginBase* PluginManager::plugin(std::string const& id) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (auto const& e : m_entries)
			if (e.id == id && e.state == Initialized)
				return e.plugin;
		return nullptr;
	}

	void PluginManager::addShutdownHook(std::function<void()> hook)
	{
		if (!hook)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_shutdownHooks.push_back(std::move(hook));
	}

	void PluginManager::unloadAll()
	{
		// Works on copies taken under the lock, so callbacks run without it and may call back into
		// the manager.
		std::vector<Entry> entries;
		std::vector<std::function<void()>> hooks;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			entries = m_entries;
			hooks = m_shutdownHooks;
		}
		// Reverse load order, so a plug-in is told before the plug-ins it was loaded after.
		for (auto it = entries.rbegin(); it != entries.rend(); ++it)
		{
			if (!it->plugin)
				continue;
			try
			{
				it->plugin->aboutToUnload();
			}
			catch (std::exception const& e)
			{
				logMessage(Log::Error, "Plugin '" + it->id + "' failed while preparing to unload: " + e.what());
			}
		}

		// Factories and creators are plug-in code: they go before the plug-ins that own that code.
		// Component creators of the host itself are registered once, at library load, and could
		// not come back; so only the plug-ins' identifiers go.
		FactoryRegistry::get().clear();
		for (auto const& e : entries)
			for (auto const& id : e.registered.dataComponents)
				DataComponentFactory::get().unregisterComponent(id);
		for (auto const& hook : hooks)
			hook();

		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_entries.clear();
			m_refusals.clear();
		}
		// Deleted in reverse load order, after the lists are cleared, so no lookup can reach a
		// deleted plug-in.
		for (auto it = entries.rbegin(); it != entries.rend(); ++it)
			delete it->plugin;
	}
}
