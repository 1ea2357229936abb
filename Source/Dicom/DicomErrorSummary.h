#pragma once

#include <Dicom/DicomError.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Tessaron::Dicom
{
	/// Counts identical errors so that a problem met in many frames or files is logged once, with
	/// its count. Two errors are identical when type and message agree byte for byte; code and tag
	/// are not compared, and an entry keeps the code and tag of its first error. Entries are kept
	/// in hash order (not the order of arrival). Not thread-safe.
	class ErrorSummary
	{
	public:
		/// How the entries are logged. Failures are always logged at Error with " errors)", other
		/// types outside 0 to 2 at Info with " messages)"; the style sets the rest.
		struct Style
		{
			int warningLevel = 3;                   ///< log level of Warning entries (3 Warn)
			char const* warningSuffix = " warnings)";
			char const* minorPrefix = "(minor) ";   ///< put before the message of Minor entries (logged at Warn)
		};

		/// Counts one error.
		void add(Error const& error);
		void clear()
		{
			m_counts.clear();
			m_logged.clear();
		}
		std::size_t size() const { return m_counts.size(); }
		bool empty() const { return m_counts.empty(); }

		/// One copy of each distinct error, without counts, in the table's order.
		std::vector<Error> errors() const;

		/// Logs every entry once under the category (empty file name, line -1): the message, and from
		/// a count of two on " (", the count and the suffix of its type. Entries that tell one fact of
		/// several sources ("FILE: fact", as the loader names its files) are one line naming the first
		/// source by name order, with " (and N more files" and, when some source told it more than
		/// once, ", COUNT warnings" before the ")". Lines are in type and fact order. The table stays.
		void log(std::string const& category, Style const& style) const;
		/// The same with the default style.
		void log(std::string const& category) const;
		/// As log with the default style, for the entries that no earlier call of this function
		/// logged since the last clear(): a road that logs after each of its steps tells every
		/// error once.
		void logNew(std::string const& category);

	private:
		struct Hash
		{
			std::size_t operator()(Error const& error) const { return std::hash<std::string>()(error.message); }
		};
		struct Equal
		{
			bool operator()(Error const& a, Error const& b) const { return a.type == b.type && a.message == b.message; }
		};

		std::unordered_map<Error, int, Hash, Equal> m_counts;
		std::unordered_set<Error, Hash, Equal> m_logged;
	};
}
