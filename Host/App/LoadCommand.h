#pragma once

// What `load` and `save` share: the options that pick and configure the reader, and the reading
// itself with the terminal progress line and Ctrl-C cancellation.

#include "Commands.h"

#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

	/// Computes the algorithm with the progress line on stderr (when it is a terminal) and Ctrl-C
	/// as cancellation. True when the user interrupted it.
	bool computeInteractively(Algorithm& algorithm);

	/// What a read gave. The output is released before the reader (member order), and both must
	/// go before the command returns: plug-ins are unloaded after it.
	struct ReadResult
	{
		std::unique_ptr<Algorithm> reader;
		OwningDataList output;
		int status = -1;
		bool cancelled = false;   ///< Ctrl-C or the reader's status 8
	};

	/// A location as the commands print it: the user information ("user:password@") of every URL
	/// in it is left out, so that credentials reach only the request.
	std::string shownLocation(std::string location);

	/// Reads `args.positionals[0]` with `args.algorithm`, configured by --set and with --tag as its
	/// "Tags" block. Nothing when the read ran (its result in `result`), otherwise the exit code,
	/// the reason already written to `err`.
	std::optional<int> readLocation(CommandContext& context, std::string const& command, ReadArguments const& args,
	                                ReadResult& result);
}
