#pragma once

#include <Host/Lib/DataComponent.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tessaron
{
	/// Process-wide registry of data component creators by id, used to restore persisted
	/// components. Thread-safe. Creators are often plug-in code: `clear` before the plug-in goes.
	class DataComponentFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

		static DataComponentFactory& get();

		/// Registers a creator; an id registered before is replaced, with a Warn message in the
		/// category "DataComponentFactory".
		void registerComponent(std::string const& id, Creator creator);
		/// False when the id was not registered.
		bool unregisterComponent(std::string const& id);
		/// A new component of that id, or null when the id is unknown or the creator gave none.
		std::unique_ptr<DataComponentBase> create(std::string const& id) const;
		bool isRegistered(std::string const& id) const;
		/// The registered ids, sorted.
		std::vector<std::string> ids() const;
		void clear();

	private:
		DataComponentFactory();
		~DataComponentFactory();

		mutable std::mutex m_mutex;
		std::map<std::string, Creator> m_creators;
	};
}
