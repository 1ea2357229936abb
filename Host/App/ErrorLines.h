#pragma once

#include <Host/Core/Log.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace Tessaron::App
{
	/// The Error lines logged while one algorithm runs, its reasons when it fails. They are held
	/// back from the terminal (other sinks, a log file, get them as they come), so that a failure
	/// tells them once, on the command's closing line; other messages reach the terminal as usual.
	/// One at a time: it takes the terminal's place among the sinks while it lives.
	class ErrorLines : public Log::Sink
	{
	public:
		ErrorLines();
		~ErrorLines() override;
		ErrorLines(ErrorLines const&) = delete;
		ErrorLines& operator=(ErrorLines const&) = delete;

		void write(Log::Record const& record) override;

		/// The distinct lines joined by "; ", "" when there were none (an algorithm may log its
		/// summary more than once).
		std::string reason() const;
		/// Shows the held lines as the terminal would have, but those whose text is among `told`
		/// (the reasons the closing line gives).
		void show(std::ostream& err, std::vector<std::string> const& told = {}) const;

	private:
		mutable std::mutex m_mutex;
		std::vector<Log::Record> m_records;
		Log::Sink* m_terminal = nullptr;
	};
}
