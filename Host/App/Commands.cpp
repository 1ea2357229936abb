#include "Commands.h"

namespace Tessaron::App
{
	std::vector<Command> const& commands()
	{
		// Commands that load or convert data join this table with their own source file.
		static std::vector<Command> const table = {
			{"plugins", "", "list loaded plugins and what each registered (exit 1 if one was refused or failed)", &runPlugins},
			{"algorithms", "", "list the algorithms of every factory, in lookup order", &runAlgorithms},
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
