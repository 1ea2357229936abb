#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Tessaron::App
{
	/// The options every command shares, taken from anywhere on the command line (up to "--"),
	/// except a command's own options after its name (`Command::ownOptions`).
	/// The first other word is the command; every remaining word, including options the host
	/// does not know, goes to the command in order.
	struct CommandLine
	{
		int logLevel = 2;                         ///< Log::Level; -v lowers it, -q raises it
		std::optional<std::string> logFile;       ///< --log-file
		std::optional<std::string> settingsPath;  ///< --settings
		std::vector<std::string> settingOverrides;  ///< --setting KEY=VALUE, in order (this run only)
		std::vector<std::string> plugins;         ///< --plugin, in order
		bool help = false;
		bool version = false;
		std::string command;
		std::vector<std::string> arguments;

		/// Parses argv[1..]; on a usage error returns nullopt and sets `error`.
		static std::optional<CommandLine> parse(std::vector<std::string> const& args, std::string& error);
	};

	/// The usage text, listing the commands of the command table.
	std::string usage();
}
