/*
 * Captures log records for tests: the constructor swaps the global level to Trace and registers
 * the sink, the destructor unregisters it and restores the level, and every reader copies the
 * entries under the same mutex that write takes.
 */
#include <Host/Testing/CapturingLogSink.h>

#include <algorithm>

namespace Tessaron
{
	CapturingLogSink::CapturingLogSink()
		: m_previousLevel(Log::g_globalLevel.exchange(Log::Trace))
	{
		Log::addSink(this);
	}

	CapturingLogSink::~CapturingLogSink()
	{
		Log::removeSink(this);
		Log::g_globalLevel = m_previousLevel;
	}

	void CapturingLogSink::write(Log::Record const& record)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_entries.push_back(Entry{record.level, record.category, record.message});
	}

	std::vector<CapturingLogSink::Entry> CapturingLogSink::entries() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_entries;
	}

	std::vector<std::string> CapturingLogSink::messages() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> result;
		for (auto const& e : m_entries)
			result.push_back(e.message);
		return result;
	}

	int CapturingLogSink::count(int level, std::string const& category, std::string const& message) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		Entry wanted{level, category, message};
		// std::count uses Entry::operator==, so level, category and message must all match; the
		// result is 0 when none do.
		return static_cast<int>(std::count(m_entries.begin(), m_entries.end(), wanted));
	}

	void CapturingLogSink::clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_entries.clear();
	}
}
