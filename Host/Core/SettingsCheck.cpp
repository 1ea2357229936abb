/*
 * Checks a value against a parameter's description before it is handed over. typedValue converts
 * the value to the description's kind, inRange tests numeric kinds against "min" and "max", and
 * refusal combines both with the "keys" choices into one message or none. A process-wide atomic
 * flag records whether refusals stop the process.
 */
#include <Host/Core/SettingsCheck.h>

#include <Host/Core/String.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <vector>

namespace Tessaron::SettingsCheck
{
	namespace
	{
		using Kind = Properties::Kind;

		bool isNumber(Kind kind)
		{
			return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Int64 || kind == Kind::UInt64 || kind == Kind::Double;
		}

		// Returns the first attribute named key; an absent attribute and an empty one both give
		// empty text, which callers treat as not set.
		std::string attribute(Properties::Param const& param, std::string const& key)
		{
			for (auto const& [name, value] : param.attributes)
				if (name == key)
					return value;
			return {};
		}

		// Accepts only text that strtold reads to its very end: "5" gives 5, while "5x" and ""
		// give nothing, so a malformed bound counts as no bound.
		std::optional<long double> number(std::string const& text)
		{
			if (text.empty())
				return std::nullopt;
			char* end = nullptr;
			long double const value = std::strtold(text.c_str(), &end);
			return end && *end == '\0' ? std::optional<long double>(value) : std::nullopt;
		}

		// What a parameter without choices accepts, for the messages.
		std::string allowed(Properties::Param const& param)
		{
			std::string const min = attribute(param, "min");
			std::string const max = attribute(param, "max");
			Kind const kind = param.kind();
			std::string const what = kind == Kind::Bool     ? "true or false"
			                         : kind == Kind::Double ? "a number"
			                         : kind == Kind::String ? "a text"
			                         : isNumber(kind)       ? "a whole number"
			                                                : "nothing (it cannot be set here)";
			// Bounds are shown only for numeric kinds; with min "0" alone the text reads "a whole
			// number from 0".
			if (!isNumber(kind) || (min.empty() && max.empty()))
				return what;
			if (!min.empty() && !max.empty())
				return what + " from " + min + " to " + max;
			return what + (min.empty() ? " up to " + max : " from " + min);
		}

		bool inRange(Properties::Param const& param, Properties::Value const& value)
		{
			if (!isNumber(param.kind()))
				return true;
			double numeric = 0;
			// Every numeric kind is compared as a double against long double bounds; a value that
			// does not read as a double is out of range.
			if (!Properties::read(value, numeric))
				return false;
			auto const min = number(attribute(param, "min"));
			auto const max = number(attribute(param, "max"));
			return (!min || numeric >= *min) && (!max || numeric <= *max);
		}
	}

	bool refusesFallback(Properties::Param const& description)
	{
		return attribute(description, onInvalidAttribute) == "refuse";
	}

	namespace
	{
		std::atomic<bool> g_refusalsStopTheProcess{false};
	}

	void declareRefusalsStopTheProcess()
	{
		g_refusalsStopTheProcess = true;
	}

	bool refusalsStopTheProcess()
	{
		return g_refusalsStopTheProcess;
	}

	std::optional<Properties::Value> typedValue(Kind kind, Properties::Value const& value)
	{
		// The sample's type picks which Properties::read overload converts the value.
		auto read = [&value](auto sample) -> std::optional<Properties::Value> {
			if (Properties::read(value, sample))
				return Properties::Value(sample);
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
		case Kind::String: return read(std::string());
		default:
			// Other kinds are not converted: the value's alternative index is taken as its kind
			// and must already equal the wanted one.
			if (static_cast<Kind>(value.index()) == kind)
				return value;
			return std::nullopt;
		}
	}

	std::optional<std::string> refusal(Properties::Param const& description, Properties::Value const& value)
	{
		std::string const text = "\"" + Properties::valueText(value) + "\"";
		std::optional<Properties::Value> const typed = typedValue(description.kind(), value);
		std::string const keys = attribute(description, "keys");
		// With choices, only membership counts and min and max are not checked; the typed value's
		// text must equal a key exactly.
		if (!keys.empty())
		{
			std::vector<std::string> const choices = String::split(keys, ",", String::Trim);
			std::vector<std::string> const names = String::split(attribute(description, "values"), ",", String::Trim);
			std::string list;
			for (std::size_t i = 0; i < choices.size(); ++i)
			{
				if (typed && Properties::valueText(*typed) == choices[i])
					return std::nullopt;
				// Names from "values" pair with keys by position: keys "0,1,2" with values
				// "None,,Strict" list as "0 (None), 1, 2 (Strict)".
				bool const named = i < names.size() && !names[i].empty();
				list += (list.empty() ? "" : ", ") + choices[i] + (named ? " (" + names[i] + ")" : std::string());
			}
			return text + " is not a choice of " + description.name + "; allowed: " + list;
		}
		if (!typed || !inRange(description, *typed))
			return text + " is not allowed for " + description.name + "; allowed: " + allowed(description);
		return std::nullopt;
	}
}
