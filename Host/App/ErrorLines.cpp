/*
 * Diverts Error-level log records from the terminal while one object lives. The constructor puts
 * itself in place of the first Log::StreamSink among the sinks, write keeps Error records and
 * passes the rest through, and the destructor puts the terminal back. reason and show then report
 * what was held.
 */
#include "ErrorLines.h"

#include <algorithm>

namespace Tessaron::App
{
	ErrorLines::ErrorLines()
	{
		for (Log::Sink* sink : Log::getSinks())
			if (auto* terminal = dynamic_cast<Log::StreamSink*>(sink); terminal && !m_terminal)
			{
				m_terminal = terminal;
				Log::removeSink(terminal);
			}
		Log::addSink(this);
	}

	ErrorLines::~ErrorLines()
	{
		Log::removeSink(this);
		if (m_terminal)
			Log::addSink(m_terminal);
	}

	void ErrorLines::write(Log::Record const& record)
	{
		// Sinks are called one at a time: the terminal's write needs no lock of its own.
		if (record.level < Log::Error)
		{
			if (m_terminal)
				m_terminal->write(record);
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_records.push_back(record);
	}

	std::string ErrorLines::reason() const
	{
		// Repeats are dropped, keeping first appearances: messages a, b, a give "a; b".
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> seen;
		std::string text;
		for (Log::Record const& record : m_records)
			if (std::find(seen.begin(), seen.end(), record.message) == seen.end())
			{
				seen.push_back(record.message);
				text += (text.empty() ? "" : "; ") + record.message;
			}
		return text;
	}

	void ErrorLines::show(std::ostream& err, std::vector<std::string> const& told) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// With no terminal sink found, the held lines would never have been shown, so nothing is
		// shown here either.
		if (!m_terminal)
			return;
		for (Log::Record const& record : m_records)
			if (std::find(told.begin(), told.end(), record.message) == told.end())
				err << Log::format(record) << "\n";
	}
}
