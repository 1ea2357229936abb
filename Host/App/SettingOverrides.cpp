/*
 * Turns "KEY=VALUE" words into setting overrides for one run and checks the settings file's stored
 * values, both against the pages held by SettingsDialog::m_customSettingsSchema.
 * applySettingOverrides finds the one page owning each key and validates and types the value
 * through checkedValue. It gathers the values per page in a map and passes them to
 * GlobalSettings::setOverride only after every word has passed. checkStoredSettings walks the same
 * pages. Both stop at the first problem with a one-line error and false.
 */
#include "SettingOverrides.h"

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>
#include <Host/Core/SettingsCheck.h>
#include <Host/Core/String.h>
#include <Host/Lib/SettingsDialog.h>

#include <map>
#include <memory>
#include <optional>

namespace Tessaron::App
{
	namespace
	{
		// Joins the parameter names of all pages with ", " for the unknown-setting message, e.g.
		// pages holding A, B and C give "A, B, C".
		std::string knownKeys()
		{
			std::string list;
			for (Properties const* page : static_cast<Properties const&>(SettingsDialog::m_customSettingsSchema).subProperties())
				for (std::string const& name : page->paramNames())
					list += (list.empty() ? "" : ", ") + name;
			return list.empty() ? "none (no plug-in has settings)" : list;
		}

		// The value of one "KEY=VALUE" word checked against the parameter's description; nullopt with
		// `error` set when wrong. A choice may be given by its name.
		std::optional<Properties::Value> checkedValue(Properties const& page, Properties::Param const& param, std::string const& text,
		                                              std::string& error)
		{
			std::string given = text;
			// "keys" and "values" are read as parallel comma lists: the i-th name stands for the
			// i-th choice, and entries past the shorter list are ignored.
			std::vector<std::string> const choices = String::split(page.paramAttribute(param.name, "keys"), ",", String::Trim);
			std::vector<std::string> const names = String::split(page.paramAttribute(param.name, "values"), ",", String::Trim);
			// The match ignores case, so with keys "0,1" and values "Lax,Strict" the text "strict"
			// becomes "1". When several names match, the last one wins, and empty names never
			// match.
			for (std::size_t i = 0; i < choices.size() && i < names.size(); ++i)
				if (!names[i].empty() && String::toLowerCopy(names[i]) == String::toLowerCopy(text))
					given = choices[i];
			// A name taken for its choice always fits, so a refusal quotes what the user wrote.
			if (auto why = SettingsCheck::refusal(param, Properties::Value(given)))
			{
				error = *why;
				return std::nullopt;
			}
			// Converts the accepted text to the value type of the parameter's kind.
			return SettingsCheck::typedValue(param.kind(), Properties::Value(given));
		}
	}

	bool applySettingOverrides(std::vector<std::string> const& assignments, std::string& error)
	{
		std::map<std::string, Properties> overrides;  // by settings name
		for (std::string const& word : assignments)
		{
			// The key is everything before the first '=', and the rest is the value, which may be
			// empty. "a=b=c" gives key "a" and value "b=c", while "abc" and "=5" are rejected.
			auto const equals = word.find('=');
			std::string const key = word.substr(0, equals);
			if (equals == std::string::npos || key.empty())
			{
				error = "--setting " + word + ": expected KEY=VALUE";
				return false;
			}
			std::string const text = word.substr(equals + 1);

			// A key must belong to exactly one page. With none, the message lists the known keys;
			// with several, it names the first two pages.
			std::vector<Properties const*> pages;
			for (Properties const* page : static_cast<Properties const&>(SettingsDialog::m_customSettingsSchema).subProperties())
				if (page->hasParam(key))
					pages.push_back(page);
			if (pages.empty())
			{
				error = "--setting " + word + ": unknown setting " + key + "; known settings: " + knownKeys();
				return false;
			}
			if (pages.size() > 1)
			{
				error = "--setting " + word + ": " + key + " is a setting of more than one plug-in (" + pages[0]->name() + ", " +
				        pages[1]->name() + ")";
				return false;
			}
			std::string why;
			auto value = checkedValue(*pages[0], *pages[0]->findParam(key), text, why);
			if (!value)
			{
				error = "--setting " + word + ": " + why;
				return false;
			}
			// The page's Properties is created, named after the page, only for its first key.
			// Later keys of the same page are added to that same entry.
			auto [entry, added] = overrides.try_emplace(pages[0]->name(), pages[0]->name());
			entry->second.setParamValue(key, std::move(*value));
		}
		for (auto const& [name, values] : overrides)
			GlobalSettings::setOverride(name, values);
		return true;
	}

	bool checkStoredSettings(std::string& error)
	{
		for (Properties const* page : static_cast<Properties const&>(SettingsDialog::m_customSettingsSchema).subProperties())
		{
			// Pages with nothing stored are skipped.
			std::unique_ptr<Properties> const stored = GlobalSettings::stored(page->name());
			if (!stored)
				continue;
			for (Properties::Param const& description : page->params())
			{
				Properties::Param const* value = stored->findParam(description.name);
				// Keys absent from the file, and parameters whose default may stand in, are left
				// to the plug-ins.
				if (!value || !SettingsCheck::refusesFallback(description))
					continue;
				if (auto why = SettingsCheck::refusal(description, value->value))
				{
					error = "the settings file " + GlobalSettings::storagePath().string() + " holds a value of " + description.name +
					        " that cannot be used: " + *why;
					return false;
				}
			}
		}
		return true;
	}
}
