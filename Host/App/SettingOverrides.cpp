#include "SettingOverrides.h"

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>
#include <Host/Core/String.h>
#include <Host/Lib/SettingsDialog.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace Tessaron::App
{
	namespace
	{
		using Kind = Properties::Kind;

		bool isNumber(Kind kind)
		{
			return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Int64 || kind == Kind::UInt64 || kind == Kind::Double;
		}

		// The text read as a value of the kind, under the reading rules of `Properties`.
		std::optional<Properties::Value> typedValue(Kind kind, std::string const& text)
		{
			Properties block;
			block.setParam("value", text);
			auto read = [&block](auto sample) -> std::optional<Properties::Value> {
				if (auto value = block.paramValue<decltype(sample)>("value"))
					return Properties::Value(*value);
				return std::nullopt;
			};
			switch (kind)
			{
			case Kind::Bool: return read(bool());
			case Kind::Int: return read(int());
			case Kind::UInt: return read(unsigned());
			case Kind::Int64: return read(std::int64_t());
			case Kind::UInt64: return read(std::uint64_t());
			case Kind::Double: return read(double());
			case Kind::String: return Properties::Value(text);
			default: return std::nullopt;
			}
		}

		std::optional<long double> number(std::string const& text)
		{
			if (text.empty())
				return std::nullopt;
			char* end = nullptr;
			long double const value = std::strtold(text.c_str(), &end);
			return end && *end == '\0' ? std::optional<long double>(value) : std::nullopt;
		}

		// What a parameter accepts, for the error line.
		std::string allowed(Properties const& page, Properties::Param const& param)
		{
			std::string const min = page.paramAttribute(param.name, "min");
			std::string const max = page.paramAttribute(param.name, "max");
			std::string const what = param.kind() == Kind::Bool     ? "true or false"
			                         : param.kind() == Kind::Double ? "a number"
			                         : param.kind() == Kind::String ? "a text"
			                         : isNumber(param.kind())       ? "a whole number"
			                                                        : "nothing (it cannot be set here)";
			if (!isNumber(param.kind()) || (min.empty() && max.empty()))
				return what;
			if (!min.empty() && !max.empty())
				return what + " from " + min + " to " + max;
			return what + (min.empty() ? " up to " + max : " from " + min);
		}

		std::string knownKeys()
		{
			std::string list;
			for (Properties const* page : static_cast<Properties const&>(SettingsDialog::m_customSettingsSchema).subProperties())
				for (std::string const& name : page->paramNames())
					list += (list.empty() ? "" : ", ") + name;
			return list.empty() ? "none (no plug-in has settings)" : list;
		}

		// The value of one "KEY=VALUE" word checked against the page; nullopt with `error` set when wrong.
		std::optional<Properties::Value> checkedValue(Properties const& page, Properties::Param const& param, std::string const& text,
		                                              std::string& error)
		{
			std::string const keys = page.paramAttribute(param.name, "keys");
			if (!keys.empty())
			{
				std::vector<std::string> const choices = String::split(keys, ",", String::Trim);
				std::vector<std::string> const names = String::split(page.paramAttribute(param.name, "values"), ",", String::Trim);
				std::string list;
				for (std::size_t i = 0; i < choices.size(); ++i)
				{
					bool const named = i < names.size() && !names[i].empty();
					if (choices[i] == text || (named && String::toLowerCopy(names[i]) == String::toLowerCopy(text)))
						if (auto value = typedValue(param.kind(), choices[i]))
							return value;
					list += (list.empty() ? "" : ", ") + choices[i] + (named ? " (" + names[i] + ")" : std::string());
				}
				error = "\"" + text + "\" is not a choice of " + param.name + "; allowed: " + list;
				return std::nullopt;
			}

			std::optional<Properties::Value> value = typedValue(param.kind(), text);
			bool inRange = value.has_value();
			if (value && isNumber(param.kind()))
			{
				Properties block;
				block.setParamValue("value", *value);
				auto const numeric = block.paramValue<double>("value");
				auto const min = number(page.paramAttribute(param.name, "min"));
				auto const max = number(page.paramAttribute(param.name, "max"));
				inRange = numeric && (!min || *numeric >= *min) && (!max || *numeric <= *max);
			}
			if (!inRange)
			{
				error = "\"" + text + "\" is not allowed for " + param.name + "; allowed: " + allowed(page, param);
				return std::nullopt;
			}
			return value;
		}
	}

	bool applySettingOverrides(std::vector<std::string> const& assignments, std::string& error)
	{
		std::map<std::string, Properties> overrides;  // by settings name
		for (std::string const& word : assignments)
		{
			auto const equals = word.find('=');
			std::string const key = word.substr(0, equals);
			if (equals == std::string::npos || key.empty())
			{
				error = "--setting " + word + ": expected KEY=VALUE";
				return false;
			}
			std::string const text = word.substr(equals + 1);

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
			auto [entry, added] = overrides.try_emplace(pages[0]->name(), pages[0]->name());
			entry->second.setParamValue(key, std::move(*value));
		}
		for (auto const& [name, values] : overrides)
			GlobalSettings::setOverride(name, values);
		return true;
	}
}
