#pragma once

#include <Host/Core/Log.h>

#include <mutex>
#include <string>
#include <vector>

namespace Tessaron
{
	/// Test double: records every message that reaches the log while it exists. Construction adds
	/// it as a sink and lowers `Log::g_globalLevel` to Trace; destruction removes it and restores
	/// the previous global level. Thread-safe. Per-category levels are left as they are.
	class CapturingLogSink : public Log::Sink
	{
	public:
		struct Entry
		{
			int level;
			std::string category;
			std::string message;

			bool operator==(Entry const& other) const
			{
				return level == other.level && category == other.category && message == other.message;
			}
		};

		CapturingLogSink();
		~CapturingLogSink() override;
		CapturingLogSink(CapturingLogSink const&) = delete;
		CapturingLogSink& operator=(CapturingLogSink const&) = delete;

		void write(Log::Record const& record) override;

		/// A copy of everything recorded so far, in arrival order.
		std::vector<Entry> entries() const;
		/// Only the messages, in arrival order.
		std::vector<std::string> messages() const;
		/// How many recorded entries match exactly.
		int count(int level, std::string const& category, std::string const& message) const;
		bool contains(int level, std::string const& category, std::string const& message) const
		{
			return count(level, category, message) > 0;
		}
		void clear();

	private:
		mutable std::mutex m_mutex;
		std::vector<Entry> m_entries;
		int m_previousLevel;
	};
}
