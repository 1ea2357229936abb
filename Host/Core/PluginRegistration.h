#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tessaron
{
	/// Announces a plug-in's identifier for as long as its library is loaded.
	/// A plug-in library holds one guard as a static object: its constructor runs inside dlopen and
	/// records the identifier in a process-wide list, its destructor withdraws it again. The plug-in
	/// manager reads the list to check that the library it just opened announced the identifier its
	/// `tessaronPluginId` returns. The function is called once, in the constructor.
	/// The list is thread-safe; guards are neither copied nor moved.
	class PluginAutoRegistrationGuard
	{
	public:
		explicit PluginAutoRegistrationGuard(std::string (*id)());
		~PluginAutoRegistrationGuard();

		PluginAutoRegistrationGuard(PluginAutoRegistrationGuard const&) = delete;
		PluginAutoRegistrationGuard& operator=(PluginAutoRegistrationGuard const&) = delete;

		/// The identifier this guard announced (empty when constructed with a null function).
		std::string const& id() const { return m_id; }

		/// One live announcement; `serial` counts every announcement of the process from 1 upwards.
		struct Announcement
		{
			std::uint64_t serial = 0;
			std::string id;
		};

		/// The announcements of the guards alive now, oldest first.
		static std::vector<Announcement> announcements();

		/// The serial the next announcement will get; announcements made after this call have a
		/// serial at least as large (used to find what one dlopen announced).
		static std::uint64_t nextSerial();

	private:
		std::string m_id;
		std::uint64_t m_serial = 0;
	};
}
