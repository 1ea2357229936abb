#include "Commands.h"

namespace Tessaron::App
{
	std::vector<Command> const& commands()
	{
		// Commands that load or convert data join this table with their own source file.
		static std::vector<Command> const table = {
			{"plugins", "", "list loaded plugins and what each registered (exit 1 if one was refused or failed)", &runPlugins},
			{"algorithms", "", "list the algorithms of every factory, in lookup order", &runAlgorithms},
			{"load", "LOCATION [--algorithm ID] [--set KEY=VALUE]... [--tag KEYWORD=VALUE]... [--json]",
			 "read LOCATION (default algorithm DICOM.DicomIOAlgorithmFolder) and print what was loaded; "
			 "several locations are joined with \"##\", KEY may name a sub-block as \"block/key\"; "
			 "Ctrl-C cancels (exit 8)",
			 &runLoad},
		};
		return table;
	}

	Command const* findCommand(std::string const& name)
	{
		for (auto const& c : commands())
			if (name == c.name)
				return &c;
		return nullptr;
	}
}
