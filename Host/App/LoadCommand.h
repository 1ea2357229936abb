#pragma once

// What `load` and `save` share: the options that pick and configure the reader, and the reading
// itself with the terminal progress line and Ctrl-C cancellation (which `find` shares too).

#include "Commands.h"

#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>

namespace Tessaron::App
{
	using Assignment = std::pair<std::string, std::string>;

	/// The words of a reading command. Which options a command takes is given to
	/// `parseReadArguments`; the others stay at their defaults.
	struct ReadArguments
	{
		std::vector<std::string> positionals;   ///< LOCATION first, then the command's own words
		std::string algorithm = "DICOM.DicomIOAlgorithmFolder";
		std::vector<Assignment> settings;       ///< --set, for the reader
		std::vector<Assignment> tags;           ///< --tag
		std::vector<Assignment> writeSettings;  ///< --write-set
		bool json = false;                      ///< --json
		bool folder = false;                    ///< --folder
		bool force = false;                     ///< --force
		bool newSeries = false;                 ///< --new-series
	};

	/// Options a command takes beyond --algorithm, --set and --tag (bit flags).
	enum ReadOption
	{
		JsonOption = 1,
		FolderOption = 2,
		WriteSetOption = 4,
		ForceOption = 8,
		NewSeriesOption = 16
	};

	/// Parses the command's words: exactly `positionalNames.size()` positionals, named in the
	/// "no ... given" messages. False with `error` set on wrong usage.
	bool parseReadArguments(std::vector<std::string> const& arguments, int options, std::vector<std::string> const& positionalNames,
	                        ReadArguments& out, std::string& error);

	/// Sets "path=value" assignments in `block`; "a/b/key" reaches (and creates) sub-blocks.
	void applyAssignments(Properties& block, std::vector<Assignment> const& assignments);

	/// Ctrl-C for the whole run of a command that computes: while an algorithm computes, it is
	/// asked to stop through its progress object; at any other time the Ctrl-C is only noted, so
	/// that what the command prints comes out whole and the command can say that it came too late.
	/// A second Ctrl-C ends the process the usual way. One per command, living until the command
	/// returns; it puts the earlier action back when it goes.
	class Interrupts
	{
	public:
		Interrupts();
		~Interrupts();
		Interrupts(Interrupts const&) = delete;
		Interrupts& operator=(Interrupts const&) = delete;

		/// Computes the algorithm with the progress line on stderr (when it is a terminal). True
		/// when the algorithm heard a Ctrl-C: it asked whether to stop after one came. A reader
		/// asks only where a yes leaves something out, so a reader that heard one was stopped.
		bool compute(Algorithm& algorithm) const;
		/// Whether a Ctrl-C came since the command began.
		bool came() const;

	private:
		struct sigaction m_previous = {};
	};

	/// The line that says a Ctrl-C stopped nothing: "tessaron COMMAND: Ctrl-C came too late to stop
	/// WHAT: it finished", WHAT being e.g. "the load of LOCATION".
	std::string tooLateLine(std::string const& command, std::string const& what);

	/// What a read gave. The output is released before the reader (member order), and both must
	/// go before the command returns: plug-ins are unloaded after it.
	struct ReadResult
	{
		std::unique_ptr<Algorithm> reader;
		OwningDataList output;
		int status = -1;
		bool cancelled = false;   ///< the reader was stopped: it heard a Ctrl-C, or gave status 8
	};

	/// A location as the commands print it: the user information ("user:password@") of every URL
	/// in it is left out, so that credentials reach only the request.
	std::string shownLocation(std::string location);

	/// Reads `args.positionals[0]` with `args.algorithm`, configured by --set and with --tag as its
	/// "Tags" block, with Ctrl-C as `interrupts` has it. Nothing when the read ran (its result in
	/// `result`), otherwise the exit code, the reason already written to `err`.
	std::optional<int> readLocation(CommandContext& context, std::string const& command, ReadArguments const& args,
	                                Interrupts const& interrupts, ReadResult& result);
}
