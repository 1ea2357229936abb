#pragma once

#include <Host/Core/Log.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <utility>

namespace Tessaron::Dicom
{
	/// Whether a message of this level and category would be written: the host's global level
	/// first, then its per-category acceptance. Cheap; call it before building costly messages.
	/// Thread-safe (the host's log is).
	inline bool logAccepts(int level, std::string const& category)
	{
		return Log::g_globalLevel <= level && Log::isAccepted(level, category);
	}

	/// Sends one message to the host's log when it accepts the level and category; the plug-in
	/// passes no source location (empty file, line -1). Levels: 0 Trace ... 4 Error, 5 Fatal.
	inline void logMessage(int level, std::string const& category, std::string const& message)
	{
		if (logAccepts(level, category))
			Log::log(level, category, message, "", -1);
	}

	/// Like logMessage with a "{}" format string; the text is only formatted when it is accepted.
	template <typename... Args>
	void logFormat(int level, std::string const& category, fmt::format_string<Args...> format, Args&&... args)
	{
		if (logAccepts(level, category))
			Log::log(level, category, fmt::format(format, std::forward<Args>(args)...), "", -1);
	}

	/// Like logMessage with the message built by stream insertion of every argument in turn.
	template <typename... Args>
	void logStream(int level, std::string const& category, Args const&... args)
	{
		if (!logAccepts(level, category))
			return;
		std::ostringstream stream;
		(stream << ... << args);
		Log::log(level, category, stream.str(), "", -1);
	}
}
