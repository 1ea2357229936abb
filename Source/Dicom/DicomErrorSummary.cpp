#include <Dicom/DicomErrorSummary.h>

#include <Dicom/DicomLog.h>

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
		for (auto const& [error, count] : m_counts)
			if (m_logged.insert(error).second)
				unlogged.m_counts.emplace(error, count);
		unlogged.log(category);
	}

	void ErrorSummary::log(std::string const& category, Style const& style) const
	{
		for (auto const& [error, count] : m_counts)
		{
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
				message = style.minorPrefix + message;
				break;
			default:
				break;
			}
			if (count >= 2)
				message += " (" + std::to_string(count) + plural;
			logMessage(level, category, message);
		}
	}
}
