#pragma once

#include "Commands.h"

#include <nlohmann/json.hpp>

#include <string>

namespace Tessaron::App
{
	/// Writes `json` indented by 2, and a line feed, to `context.out`. Text taken from data (names,
	/// UIDs, descriptions) may hold bytes that are not UTF-8 whatever its character set declares:
	/// invalid bytes are printed as U+FFFD, and one warning on `context.err`, after
	/// "tessaron COMMAND: ", names where (JSON pointers of the first few values). Never throws for
	/// the content of the values.
	void printJson(CommandContext& context, std::string const& command, nlohmann::ordered_json const& json);
}
