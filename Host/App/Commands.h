#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace Tessaron::App
{
	/// What a command gets: its output streams. Plug-ins are loaded before a command runs and
	/// unloaded after it returns, so a command must not keep algorithms or data past its return.
	struct CommandContext
	{
		std::ostream& out;
		std::ostream& err;
		/// The process ends right after the command, and what the command leaves in memory goes
		/// with it: a command may leave what it made (a load's datasets and images) to that end
		/// rather than take it apart one allocation at a time.
		bool processEndsAfter = false;
	};

	/// Exit codes shared by the commands.
	enum ExitCode
	{
		ExitSuccess = 0,
		ExitFailure = 1,
		ExitUsage = 2
	};

	/// One subcommand of the command-line host. `run` gets the words after the command name and
	/// returns the exit code.
	struct Command
	{
		char const* name;
		char const* arguments;    ///< usage text after the name, "" when none
		char const* summary;
		int (*run)(CommandContext& context, std::vector<std::string> const& arguments);
		/// Writes "tessaron COMMAND --help" (plug-ins are loaded; the arguments are those given with
		/// --help, e.g. an --algorithm). Null: the usage line and the summary.
		void (*help)(CommandContext& context, std::vector<std::string> const& arguments) = nullptr;
		/// Options that, after the command name, belong to the command and not to the shared
		/// options ("-v" for a longer listing); blank-separated, "" when none.
		char const* ownOptions = "";
	};

	/// Every command, in the order the usage text lists them.
	std::vector<Command> const& commands();

	/// The command with this name, or null.
	Command const* findCommand(std::string const& name);

	/// The text of "tessaron COMMAND --help".
	void printCommandHelp(CommandContext& context, Command const& command, std::vector<std::string> const& arguments);
	/// The versions of the host and of every loaded plug-in with the libraries it names.
	void printVersions(CommandContext& context);

	int runPlugins(CommandContext& context, std::vector<std::string> const& arguments);
	int runAlgorithms(CommandContext& context, std::vector<std::string> const& arguments);
	/// Reads a location with an IO algorithm and prints every loaded data object; the exit code is
	/// 0 when something was loaded, 1 when nothing was, 2 for wrong usage and 8 when cancelled.
	int runLoad(CommandContext& context, std::vector<std::string> const& arguments);
	/// Reads a location as `runLoad` does and writes what was loaded as DICOM to a target; 0 when
	/// everything was written, 1 when reading or a write failed, 2 for wrong usage, 8 cancelled.
	int runSave(CommandContext& context, std::vector<std::string> const& arguments);
	void helpLoad(CommandContext& context, std::vector<std::string> const& arguments);
	void helpSave(CommandContext& context, std::vector<std::string> const& arguments);
	/// Lists the patients, studies and series of a file, folder, DICOMDIR, PACS or DICOMweb service; 0 listed, 1 the query
	/// failed, 2 wrong usage or a location that cannot be listed, 8 cancelled.
	int runFind(CommandContext& context, std::vector<std::string> const& arguments);
	void helpFind(CommandContext& context, std::vector<std::string> const& arguments);
}
