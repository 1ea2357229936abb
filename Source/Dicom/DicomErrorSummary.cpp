/*
 * Folds repeated errors into counted entries and logs them compactly. add counts each error in a
 * hash table keyed by type and message. log regroups entries whose message names a source before
 * ": " (a path or "instance ..."), so one fact told of many files or frames becomes one line, then
 * picks level and suffix per severity from the Style. logNew copies the entries not yet in
 * m_logged into a temporary summary and logs only that; no logging call changes m_counts.
 */
#include <Dicom/DicomErrorSummary.h>

#include <Dicom/DicomLog.h>

#include <map>
#include <optional>
#include <utility>

namespace Tessaron::Dicom
{
	void ErrorSummary::add(Error const& error)
	{
		auto it = m_counts.find(error);
		if (it != m_counts.end())
			++it->second;
		else
			m_counts.emplace(error, 1);
	}

	std::vector<Error> ErrorSummary::errors() const
	{
		std::vector<Error> errors;
		errors.reserve(m_counts.size());
		for (auto const& entry : m_counts)
			errors.push_back(entry.first);
		return errors;
	}

	void ErrorSummary::log(std::string const& category) const
	{
		log(category, Style());
	}

	void ErrorSummary::logNew(std::string const& category)
	{
		ErrorSummary unlogged;
		// insert(...).second is true only the first time an error is seen, so each entry is marked
		// logged in the same pass that selects it. The whole count is copied, so an entry that
		// grows after being logged is not logged again.
		for (auto const& [error, count] : m_counts)
			if (m_logged.insert(error).second)
				unlogged.m_counts.emplace(error, count);
		unlogged.log(category);
	}

	namespace
	{
		/// A record that names its source first ("FILE: what", "FILE frame 3: what", "instance UID:
		/// what"), split into the two; nullopt for other messages.
		std::optional<std::pair<std::string, std::string>> sourceAndFact(std::string const& message)
		{
			// Only the first ": " splits, so a fact that itself contains ": " stays whole. A colon
			// at position 0 leaves no source, and the message is a plain fact.
			std::size_t const colon = message.find(": ");
			if (colon == std::string::npos || colon == 0)
				return std::nullopt;
			std::string source = message.substr(0, colon);
			// A source is recognised by a path separator or an "instance " prefix. For example,
			// "C:/a/b.dcm frame 3: bad value" splits into "C:/a/b.dcm frame 3" and "bad value",
			// while "Note: x" is not split.
			bool const namesSource = source.find('/') != std::string::npos || source.find('\\') != std::string::npos ||
			                         source.rfind("instance ", 0) == 0;
			if (!namesSource)
				return std::nullopt;
			return std::make_pair(std::move(source), message.substr(colon + 2));
		}

		/// One line of the log: the same fact told of several sources is one line naming the first.
		struct Line
		{
			// Points into m_counts of the summary being logged, so it is valid only while log
			// runs.
			Error const* error = nullptr;
			std::string firstSource;
			int sources = 0;
			int count = 0;
			// Set once any source contains " frame ", which turns the tail's "more files" into
			// "more frames".
			bool frames = false;
		};
	}

	void ErrorSummary::log(std::string const& category, Style const& style) const
	{
		// Keyed by type and fact; messages without a named source are their own fact.
		std::map<std::pair<int, std::string>, Line> lines;
		for (auto const& [error, count] : m_counts)
		{
			auto const split = sourceAndFact(error.message);
			// Errors of different type never share a line. An unsplit message shares a line with
			// split ones whose fact equals its whole text.
			Line& line = lines[{static_cast<int>(error.type), split ? split->second : error.message}];
			// The first error to reach a line is kept unless a later split error has a smaller
			// source name. An empty firstSource from an unsplit first error is never beaten, since
			// an unsplit error is never compared.
			if (line.sources == 0 || (split && split->first < line.firstSource))
			{
				line.error = &error;
				line.firstSource = split ? split->first : std::string();
			}
			// For example, entries with counts 1, 1 and 3 on one line give sources 3 and count 5.
			++line.sources;
			line.count += count;
			line.frames = line.frames || (split && split->first.find(" frame ") != std::string::npos);
		}

		for (auto const& [key, line] : lines)
		{
			Error const& error = *line.error;
			int const count = line.count;
			int level = Log::Info;
			std::string message = error.message;
			char const* plural = " messages)";
			switch (error.type)
			{
			case Error::Failure:
				level = Log::Error;
				plural = " errors)";
				break;
			case Error::Warning:
				level = style.warningLevel;
				plural = style.warningSuffix;
				break;
			case Error::Minor:
				level = Log::Warn;
				plural = " warnings)";
				// The prefix goes before the representative message, so with a source it reads
				// "(minor) FILE: fact".
				message = style.minorPrefix + message;
				break;
			default:
				break;
			}
			// For a Warning with the default style, sources 3 and count 5 append " (and 2 more
			// files, 5 warnings)". Sources 3 and count 3 append " (and 2 more files)". A single
			// entry of count 4 gets " (4 warnings)".
			if (line.sources >= 2)
			{
				message += " (and " + std::to_string(line.sources - 1) + (line.frames ? " more frames" : " more files");
				if (count > line.sources)
					message += ", " + std::to_string(count) + plural;
				else
					message += ")";
			}
			else if (count >= 2)
				message += " (" + std::to_string(count) + plural;
			logMessage(level, category, message);
		}
	}
}
