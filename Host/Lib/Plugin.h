#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tessaron
{
	class AlgorithmFactory;
	class AlgorithmControllerFactory;
	class DataAnnotationFactory;

	/// Base of every plug-in object. The host creates one per library through
	/// `tessaronCreatePlugin`, owns it, calls `init()` once and deletes it at shutdown (after the
	/// registries holding the plug-in's factories and creators were cleared).
	class PluginBase
	{
	public:
		PluginBase() = default;
		PluginBase(PluginBase const&) = delete;
		PluginBase& operator=(PluginBase const&) = delete;
		virtual ~PluginBase();

		virtual std::string author() const;
		virtual std::string description() const;
		/// Identifiers of plug-ins this one needs; empty by default. The host only reports them.
		virtual std::vector<std::string> dependencies() const;
		/// One-time start-up; 0 means success, anything else marks the plug-in as failed.
		/// Exceptions are caught by the host and count as failure.
		virtual int init();
		/// Called on every plug-in, newest first, before the host clears its registries at
		/// shutdown; does nothing by default.
		virtual void aboutToUnload();
	};

	/// Plug-in base for plug-ins that add algorithms and data annotations.
	class TessaronLibPlugin : public PluginBase
	{
	public:
		~TessaronLibPlugin() override;

		/// Hands the factories to the process-wide `FactoryRegistry`, which owns them from now on.
		/// Null pointers are skipped. Call it from `init()`.
		void registerFactories(AlgorithmFactory* algorithms, AlgorithmControllerFactory* controllers = nullptr,
		                       DataAnnotationFactory* annotations = nullptr);
	};

	/// The text behind a library's `tessaronPluginDescriptor`:
	/// "__TESSARON_PLUGIN_V2_MAGIC_STRING__|key=value|key=value...". Empty fields and empty values
	/// are allowed; a field without "=" is a key with an empty value.
	struct PluginDescriptor
	{
		static constexpr char const* magic = "__TESSARON_PLUGIN_V2_MAGIC_STRING__";

		/// The fields in their order in the text.
		std::vector<std::pair<std::string, std::string>> fields;

		/// The value of the first field with this key; nullopt when absent.
		std::optional<std::string> field(std::string const& key) const;

		/// Major and minor number of "hostversion" ("4.5.0" gives {4, 5}); nullopt when the field
		/// is absent or does not start with two dot-separated decimal numbers.
		std::optional<std::pair<int, int>> hostVersion() const;

		/// Parses the text; nullopt unless it starts with the magic followed by "|" or the end.
		static std::optional<PluginDescriptor> parse(std::string_view text);
	};

	/// The plug-ins of this process and the rules by which libraries become plug-ins.
	/// A library is opened with dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) and never closed, so
	/// codecs, dictionary entries and typeinfo it leaves behind stay valid. It is refused (no entry,
	/// a message under "PluginManager" at Error and in `refusals()`) when it cannot be opened, when
	/// its descriptor is missing, lacks the magic or names a host version other than 4.5, when
	/// `tessaronPluginId` is missing or names a plug-in already listed, or when
	/// `tessaronCreatePlugin` is missing, returns null or throws. Otherwise it gets an entry in
	/// state 2, then `init()` runs once: 0 gives state 3, a non-zero result or an exception state -1.
	/// Loading and unloading happen on one thread while no algorithm runs; `plugins()` and
	/// `plugin()` may be called from any thread and from inside `init()`.
	class PluginManager
	{
	public:
		enum State
		{
			Failed = -1,         ///< init() returned non-zero or threw; the object is kept until shutdown
			Created = 2,         ///< created, init() not finished yet
			Initialized = 3,     ///< loaded and initialised; the only state algorithms may rely on
		};

		static constexpr int hostVersionMajor = 4;
		static constexpr int hostVersionMinor = 5;

		/// What a plug-in added to the host registries during its init(), for reports.
		struct Registrations
		{
			std::vector<std::string> algorithms;            ///< identifiers, in registry order
			std::vector<std::string> annotationFactories;   ///< one text per factory (its name, or "(unnamed)")
			std::vector<std::string> dataComponents;        ///< component identifiers, sorted
		};

		struct Entry
		{
			std::string id;
			std::string path;
			int state = 0;
			PluginBase* plugin = nullptr;   ///< owned by the manager
			void* handle = nullptr;         ///< the dlopen handle; never closed
			std::string message;            ///< why the plug-in failed; empty otherwise
			Registrations registered;
			PluginDescriptor descriptor;    ///< what the library's descriptor says (versions, ...)
		};

		struct Refusal
		{
			std::string path;
			std::string message;
		};

		static PluginManager& get();

		/// Loads one library; true when the plug-in reached state 3.
		bool load(std::string const& path);

		/// Loads every "*.so" file of the folder (not recursive) in natural name order.
		/// Libraries without a `tessaronPluginDescriptor` symbol are skipped with a Debug message,
		/// so a folder may also hold ordinary shared libraries. Returns the number reaching state 3.
		int loadFolder(std::string const& folder);

		/// Copies of the entries, in load order (the plug-in pointers stay owned by the manager).
		std::vector<Entry> plugins() const;

		/// The libraries refused since start or the last `unloadAll()`, in order.
		std::vector<Refusal> refusals() const;

		/// The plug-in with this identifier in state 3, or null.
		PluginBase* plugin(std::string const& id) const;

		/// Adds a function that clears a registry holding plug-in code; `unloadAll` runs these hooks
		/// (in order) right after clearing the algorithm and data component registries.
		void addShutdownHook(std::function<void()> hook);

		/// Shutdown: aboutToUnload() on every plug-in newest first; clear `FactoryRegistry`, remove
		/// the data components the plug-ins registered from `DataComponentFactory` (the host's own
		/// stay) and run the hooks; then delete the plug-ins newest first and forget entries and
		/// refusals. Libraries stay mapped. Algorithms and data made by plug-ins must be gone
		/// before. The same libraries can be loaded again afterwards.
		void unloadAll();

	private:
		PluginManager() = default;

		enum class Quiet
		{
			No,
			IfNotPlugin
		};
		bool loadLibrary(std::string const& path, Quiet quiet);
		void refuse(std::string const& path, std::string const& message);

		mutable std::mutex m_mutex;
		std::vector<Entry> m_entries;
		std::vector<Refusal> m_refusals;
		std::vector<std::function<void()>> m_shutdownHooks;
	};
}
