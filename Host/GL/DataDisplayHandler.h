#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QWidget;

namespace Tessaron
{
	class Data;

	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Shows one kind of data in views: the host asks each handler whether it takes a data object
	/// and a view, then calls `show` and `hide`. Handlers run on the GUI thread.
	class DataDisplayHandler
	{
	public:
		DataDisplayHandler();
		DataDisplayHandler(DataDisplayHandler const&) = delete;
		DataDisplayHandler& operator=(DataDisplayHandler const&) = delete;
		virtual ~DataDisplayHandler();

		/// Whether the handler shows this data (null gives false).
		virtual bool handlesType(Data const* data) const = 0;
		virtual bool canBeShownInView(Data const* data, GUI::View const& view) const = 0;
		virtual void show(Data* data, GUI::View& view) = 0;
		virtual void hide(Data* data, GUI::View& view) = 0;
		/// Called when the data changed while shown; nothing by default.
		virtual void update(Data* data, GUI::View& view);
		/// A new widget with the display options of the data in the view, owned by the caller;
		/// null (the default) when there are none.
		virtual QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view);
	};

	/// Process-wide registry of display handler creators by name. Creators are often plug-in
	/// code: the registry is cleared at shutdown before plug-ins are deleted (a hook registered
	/// with `PluginManager` when this library loads). Thread-safe; creators run outside the lock.
	class DataDisplayHandlerFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;

		static DataDisplayHandlerFactory& get();

		/// Registers a creator; a name registered before is replaced, with a Warn message in the
		/// category "DataDisplayHandlerFactory". An empty creator is ignored.
		void registerHandler(std::string const& name, Creator creator);
		/// False when the name was not registered.
		bool unregisterHandler(std::string const& name);
		/// A new handler of that name, or null when the name is unknown or the creator gave none.
		std::unique_ptr<DataDisplayHandler> create(std::string const& name) const;
		bool isRegistered(std::string const& name) const;
		/// The registered names, sorted.
		std::vector<std::string> names() const;
		void clear();

	private:
		DataDisplayHandlerFactory();
		~DataDisplayHandlerFactory();

		mutable std::mutex m_mutex;
		std::map<std::string, Creator> m_creators;
	};
}
