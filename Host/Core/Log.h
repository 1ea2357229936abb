#pragma once

#include <Host/Core/Filesystem.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

namespace Tessaron
{
	/// The process-wide log. A message passes when its level is at least `g_globalLevel` and at
	/// least the minimum level set for its exact category (categories are case-sensitive names;
	/// "" is a category like any other; a category without a setting accepts every level).
	/// All functions are thread-safe; sinks are called one at a time, under the log's lock, in the
	/// order they were added, so a sink needs no locking of its own and must not log itself.
	class Log
	{
	public:
		enum Level
		{
			Trace = 0,
			Debug = 1,
			Info = 2,
			Warn = 3,
			Error = 4,
			Fatal = 5,
			Off = 6
		};

		/// Global minimum level of every category; Info by default.
		static std::atomic<int> g_globalLevel;

		struct Record
		{
			int level = Info;
			std::string category;
			std::string message;
			std::string file;    ///< "" when the caller gave none
			int line = -1;
		};

		/// Receives every message that passes both gates. Not owned by the log.
		class Sink
		{
		public:
			virtual ~Sink();
			virtual void write(Record const& record) = 0;
		};

		/// Appends one line per message to a file, flushed after every message. When the path
		/// names an existing folder, the file "Tessaron.log" inside it is written.
		class FileSink : public Sink
		{
		public:
			explicit FileSink(Filesystem::Path path);
			~FileSink() override;
			void write(Record const& record) override;
			/// The path given to the constructor.
			Filesystem::Path const& path() const { return m_path; }
			bool isOpen() const { return m_stream.is_open(); }

		private:
			Filesystem::Path m_path;
			std::ofstream m_stream;
		};

		/// Writes one line per message to stderr.
		class StreamSink : public Sink
		{
		public:
			~StreamSink() override;
			void write(Record const& record) override;
		};

		/// True when `level` is at least the minimum level set for exactly this category (or none is
		/// set). Does not look at the global level.
		static bool isAccepted(int level, std::string const& category);
		/// Sets the minimum level of one category.
		static void setCategoryLevel(std::string const& category, int level);
		/// Removes every per-category minimum level.
		static void clearCategoryLevels();

		/// Hands the message to every sink when it passes both gates. `file` may be null or "",
		/// `line` -1 when unknown.
		static void log(int level, std::string const& category, std::string const& message, char const* file = "", int line = -1);

		/// Adds a sink (not owned; it must be removed before it is destroyed). Adding twice is ignored.
		static void addSink(Sink* sink);
		static void removeSink(Sink* sink);
		/// The sinks, in the order they were added (not owned by the caller).
		static std::vector<Sink*> getSinks();

		/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"; "?" for other numbers.
		static char const* levelName(int level);
		/// The line a built-in sink writes: "LEVEL [category] message", plus " (file:line)" when known.
		static std::string format(Record const& record);
	};
}
