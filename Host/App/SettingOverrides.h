#pragma once

#include <string>
#include <vector>

namespace Tessaron::App
{
	/// Sets plug-in settings for this run only from "KEY=VALUE" words (`--setting`). Each key is
	/// looked up in the settings pages the plug-ins added at start-up and its value checked against
	/// that page's description: the value's kind, the "min"/"max" range and the "keys" choices
	/// (a choice may also be given by its name from "values", e.g. "Strict"). Nothing is written to
	/// the settings file. On the first wrong word nothing is set, the result is false and `error`
	/// is one line saying what was wrong and what is allowed.
	bool applySettingOverrides(std::vector<std::string> const& assignments, std::string& error);

	/// Checks the values the settings file holds against the settings pages, for the parameters
	/// whose default must not stand in for an unusable value (attribute "onInvalid" = "refuse", such
	/// as a de-identification profile): false with `error` naming the file, the key and what is
	/// allowed when one of them does not fit. Other unusable values are the plug-ins' to report.
	bool checkStoredSettings(std::string& error);
}
