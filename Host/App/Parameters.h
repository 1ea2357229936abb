#pragma once

// Checking what the user asks of an algorithm before it runs, and describing its parameters, both
// from the algorithm's own configuration: each parameter's kind, default and the attributes
// "keys"/"values" (choices) and "min"/"max" (range).

#include "LoadCommand.h"

#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron::App
{
	/// Why the assignments of `option` ("--set", "--write-set") do not fit the configuration of
	/// the algorithm `algorithmId`, as one line naming what is allowed; empty when they all fit.
	/// A key must name a parameter ("block/key" one in a sub-block); the value must read as the
	/// parameter's kind, be one of its "keys" and lie within its "min" and "max".
	std::string checkAssignments(Properties const& configuration, std::string const& algorithmId, std::string const& command,
	                             std::string const& option, std::vector<Assignment> const& assignments);

	/// Why a --tag may not be given, or empty: attributes that describe the pixel data, the
	/// object's class, number and placement, or that the writer makes per instance or from the
	/// pixels (planar configuration, rescale, pixel spacing, slice thickness) are the writer's
	/// (keyword or "gggg,eeee"); Frame of Reference UID is not among them. A non-empty
	/// `severalInstances` (why more than one instance is written) also refuses SOPInstanceUID.
	std::string checkTagNames(std::vector<Assignment> const& tags, std::string const& severalInstances = {});

	/// Configures the algorithm. An algorithm that refuses its configuration says so by leaving a
	/// status other than -1 behind; its messages of that call are then not shown, and the last
	/// one at Error (or a general text) is returned as the reason. Otherwise they are logged as
	/// usual and nothing is returned.
	std::optional<std::string> configureChecked(Algorithm& algorithm, Properties const& configuration);

	/// Removes, also from sub-blocks, the parameters that do not act on one use of the algorithm,
	/// 'r' reading or 'w' writing: those whose attribute "useroption" is given and does not hold
	/// that letter. For commands that use it only so; the algorithm's own `configure` still takes
	/// them (stored configurations hold them). Returns the paths ("block/key") of the removed
	/// parameters.
	std::vector<std::string> dropParametersNotFor(Properties& configuration, char use);

	/// One line per parameter (sub-block parameters as "block/key"; "location" left out): name,
	/// kind, default, label, choices with their names or range.
	void describeParameters(std::ostream& out, Properties const& configuration, std::string const& indent);
}
