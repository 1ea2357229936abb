/*
 * Implements the process-wide log: a message is checked against the atomic global level, then
 * against the per-category minimums, and a passing message becomes a Record handed to every
 * registered sink while the sink mutex is held. The sink list and the category table live in one
 * heap-allocated state that is never freed. While no category level is set, an atomic flag lets
 * the category check return without locking; setCategoryLevel and clearCategoryLevels update that
 * flag under the category mutex after changing the table.
 */
#include <Host/Core/Log.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <unordered_map>

namespace Tessaron
{
	std::atomic<int> Log::g_globalLevel{Log::Info};

	namespace
	{
		struct LogState
		{
			std::mutex sinkMutex;
			std::vector<Log::Sink*> sinks;

			std::mutex categoryMutex;
			std::unordered_map<std::string, int> categoryLevels;
			// Written only under categoryMutex, after the table has changed, so isAccepted can
			// skip the lock while the table is empty.
			std::atomic<bool> hasCategoryLevels{false};
		};

		// Never destroyed: static destructors of plug-ins and tests may still log at exit.
		LogState& state()
		{
			static LogState* s = new LogState;
			return *s;
		}
	}

	Log::Sink::~Sink() = default;

	Log::FileSink::FileSink(Filesystem::Path path)
		: m_path(std::move(path))
	{
		// The folder test happens once, here; the file opens in append mode, and when opening
		// fails every write returns at once.
		Filesystem::Path target = m_path.isDirectory() ? m_path / "Tessaron.log" : m_path;
		m_stream.open(target.string(), std::ios::out | std::ios::app);
	}

	Log::FileSink::~FileSink() = default;

	void Log::FileSink::write(Record const& record)
	{
		if (!m_stream.is_open())
			return;
		auto now = std::chrono::system_clock::now();
		std::time_t t = std::chrono::system_clock::to_time_t(now);
		std::tm tm{};
		// localtime_r is the reentrant POSIX conversion; the stamp is local time with second
		// precision.
		localtime_r(&t, &tm);
		char stamp[32];
		std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
		m_stream << stamp << ' ' << format(record) << '\n';
		m_stream.flush();
	}

	Log::StreamSink::~StreamSink() = default;

	// No timestamp here, unlike FileSink.
	void Log::StreamSink::write(Record const& record) { std::cerr << format(record) << '\n'; }

	bool Log::isAccepted(int level, std::string const& category)
	{
		auto& s = state();
		if (!s.hasCategoryLevels.load(std::memory_order_acquire))
			return true;
		std::lock_guard<std::mutex> lock(s.categoryMutex);
		auto it = s.categoryLevels.find(category);
		return it == s.categoryLevels.end() || level >= it->second;
	}

	void Log::setCategoryLevel(std::string const& category, int level)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.categoryMutex);
		s.categoryLevels[category] = level;
		s.hasCategoryLevels.store(true, std::memory_order_release);
	}

	void Log::clearCategoryLevels()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.categoryMutex);
		s.categoryLevels.clear();
		s.hasCategoryLevels.store(false, std::memory_order_release);
	}

	void Log::log(int level, std::string const& category, std::string const& message, char const* file, int line)
	{
		// Levels at or above Off never pass, so a message at Off is dropped even with the global
		// level at Trace; the atomic test runs before any category lock is taken.
		if (level >= Off || level < g_globalLevel.load() || !isAccepted(level, category))
			return;
		Record record{level, category, message, file ? file : "", line};
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.sinkMutex);
		for (Sink* sink : s.sinks)
			sink->write(record);
	}

	void Log::addSink(Sink* sink)
	{
		if (!sink)
			return;
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.sinkMutex);
		// Duplicates are refused so that a sink sees each message once.
		if (std::find(s.sinks.begin(), s.sinks.end(), sink) == s.sinks.end())
			s.sinks.push_back(sink);
	}

	void Log::removeSink(Sink* sink)
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.sinkMutex);
		s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), sink), s.sinks.end());
	}

	std::vector<Log::Sink*> Log::getSinks()
	{
		auto& s = state();
		std::lock_guard<std::mutex> lock(s.sinkMutex);
		// Returns a copy, which later adds and removes don't change.
		return s.sinks;
	}

	char const* Log::levelName(int level)
	{
		static char const* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
		// Indexes the table directly: 6 gives "OFF", while -1 or 7 give "?".
		return level >= 0 && level <= Off ? names[level] : "?";
	}

	std::string Log::format(Record const& record)
	{
		std::string text = levelName(record.level);
		text += " [";
		text += record.category;
		text += "] ";
		text += record.message;
		if (!record.file.empty())
		{
			text += " (" + record.file;
			if (record.line >= 0)
				text += ":" + std::to_string(record.line);
			text += ")";
		}
		return text;
	}
}
