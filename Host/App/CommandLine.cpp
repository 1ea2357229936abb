/*
 * Turns the host's argument words into a CommandLine and writes the usage text from the command
 * table. parse walks the words once, left to right, so a shared option may stand before or after
 * the command name. Once the name is known, that command's own options, found through findCommand,
 * win over the shared ones, and after "--" no word is an option. Verbosity flags are only counted
 * during the walk and become a log level at the end.
 */
#include "CommandLine.h"

#include "Commands.h"

#include <algorithm>
#include <sstream>

namespace Tessaron::App
{
	namespace
	{
		// "-vv" counts as two -v; "-vq" is refused so that mixed intentions do not go unnoticed.
		bool countFlag(std::string const& word, char flag, int& count)
		{
			if (word.size() < 2 || word[0] != '-' || word[1] == '-')
				return false;
			// A word with any other letter, such as "-vq", counts for neither flag. The later
			// checks refuse it as an unknown option only while no command has been named; after
			// the name it goes to the command.
			if (!std::all_of(word.begin() + 1, word.end(), [flag](char c) { return c == flag; }))
				return false;
			count += static_cast<int>(word.size()) - 1;
			return true;
		}
	}

	namespace
	{
		bool isOwnOption(std::string const& commandName, std::string const& word)
		{
			Command const* command = findCommand(commandName);
			if (!command || !command->ownOptions)
				return false;
			std::istringstream options(command->ownOptions);
			std::string option;
			while (options >> option)
				if (option == word)
					return true;
			return false;
		}
	}

	std::optional<CommandLine> CommandLine::parse(std::vector<std::string> const& args, std::string& error)
	{
		CommandLine result;
		int verbose = 0;
		int quiet = 0;
		bool optionsEnded = false;

		for (std::size_t i = 0; i < args.size(); ++i)
		{
			std::string const& word = args[i];
			// Takes both "--opt=VALUE" and "--opt VALUE", the second by advancing i past the next
			// word. It returns true whenever the word is this option, even without a value, so no
			// other option is tried. The empty-value error it sets, for "--log-file=" or a
			// trailing "--plugin", ends the parse at the check after the chain.
			auto takeValue = [&](std::string const& option, std::string& out) -> bool {
				if (word.size() > option.size() && word.compare(0, option.size() + 1, option + "=") == 0)
					out = word.substr(option.size() + 1);
				else if (word != option)
					return false;
				else if (i + 1 < args.size())
					out = args[++i];
				if (out.empty())
					error = option + " needs a value";
				return true;
			};

			if (optionsEnded)
			{
				if (result.command.empty())
					result.command = word;
				else
					result.arguments.push_back(word);
				continue;
			}
			if (word == "--")
			{
				optionsEnded = true;
				continue;
			}
			std::string value;
			// Checked first so that a command's own option is not taken for a shared one; before
			// the command name the same word is still a shared option.
			if (!result.command.empty() && isOwnOption(result.command, word))
				result.arguments.push_back(word);
			else if (word == "-h" || word == "--help")
				result.help = true;
			else if (word == "--version")
				result.version = true;
			else if (countFlag(word, 'v', verbose) || countFlag(word, 'q', quiet))
				continue;
			else if (takeValue("--log-file", value))
				result.logFile = value;
			else if (takeValue("--settings", value))
				result.settingsPath = value;
			else if (takeValue("--setting", value))
				result.settingOverrides.push_back(value);
			else if (takeValue("--plugin", value))
				result.plugins.push_back(value);
			else if (result.command.empty())
			{
				if (word.size() > 1 && word[0] == '-')
				{
					error = "unknown option " + word;
					return std::nullopt;
				}
				result.command = word;
			}
			else
				result.arguments.push_back(word);
			if (!error.empty())
				return std::nullopt;
		}

		// The exclusion holds across words too, as with "-v -q". Repeats saturate: -vvv gives
		// max(0, 2 - 3) = 0 like -vv, and -qqq gives 6 like -qq.
		if (verbose && quiet)
		{
			error = "-v and -q exclude each other";
			return std::nullopt;
		}
		// Info by default; -v Debug, -vv Trace; -q Error, -qq Off.
		if (verbose)
			result.logLevel = std::max(0, 2 - verbose);
		else if (quiet)
			result.logLevel = quiet == 1 ? 4 : 6;
		return result;
	}

	std::string usage()
	{
		std::ostringstream out;
		out << "Usage: tessaron [options] COMMAND [arguments]\n"
		       "\n"
		       "Options:\n"
		       "  --plugin PATH      load a plugin library, or every *.so of a folder (repeatable);\n"
		       "                     without it the folders of TESSARON_PLUGIN_PATH (\":\"-separated) are scanned,\n"
		       "                     and without both the DICOM plugin beside this program (../lib/libTessaronDicom.so)\n"
		       "  --settings PATH    settings file (default: TESSARON_SETTINGS or the user's settings folder)\n"
		       "  --setting KEY=VALUE  a plugin setting for this run only, never saved (repeatable),\n"
		       "                     e.g. anonymisePatients=Strict, pacsClientAe=ME, cacheSize=0\n"
		       "  --log-file PATH    also write the log to this file\n"
		       "  -v, -vv            more log output (Debug, Trace)\n"
		       "  -q, -qq            less log output (Error only, nothing)\n"
		       "  -h, --help         this text; with a command, that command's options and parameters\n"
		       "  --version          the versions of the host, of the plugins and of the libraries they use\n"
		       "\n"
		       "Commands:\n";
		for (auto const& c : commands())
		{
			std::string head = std::string(c.name) + (*c.arguments ? std::string(" ") + c.arguments : std::string());
			out << "  " << head;
			// Summaries start at column 30, two blanks of indent plus 28. "plugins" (7 characters)
			// is padded with 21 blanks; a head of 28 or more, like load's long argument list, puts
			// the summary on the next line after 30 blanks.
			if (head.size() < 28)
				out << std::string(28 - head.size(), ' ');
			else
				out << "\n" << std::string(30, ' ');
			out << c.summary << "\n";
		}
		out << "\nThe exit code is the command's status: 0 success, 1 failure, 2 wrong usage, 8 cancelled.\n";
		return out.str();
	}
}
