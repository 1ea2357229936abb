/*
 * Holds the host's command table and the lookup by name over it. The table is a function-local
 * static built on the first call, so every caller sees the same entries in the same order, usage()
 * and the parser's own-option check included.
 */
#include "Commands.h"

namespace Tessaron::App
{
	// Entries that leave out the last two members take their defaults: a null help falls back to
	// the usage line and summary, and "" means no own options.
	std::vector<Command> const& commands()
	{
		// Commands that load or convert data join this table with their own source file.
		static std::vector<Command> const table = {
			{"plugins", "", "list loaded plugins and what each registered (exit 1 if one was refused or failed)", &runPlugins},
			{"algorithms", "[-v]", "list the algorithms of every factory, in lookup order; -v also lists each one's parameters",
			 &runAlgorithms, nullptr, "-v --verbose"},
			{"load", "LOCATION [--algorithm ID] [--set KEY=VALUE]... [--tag KEYWORD=VALUE]... [--json]",
			 "read LOCATION (default algorithm DICOM.DicomIOAlgorithmFolder) and print what was loaded; "
			 "several locations are joined with \"##\", KEY may name a sub-block as \"block/key\"; "
			 "Ctrl-C cancels (exit 8)",
			 &runLoad, &helpLoad},
			{"save", "LOCATION TARGET [--folder] [--force] [--new-series] [--algorithm ID] [--set KEY=VALUE]... [--tag KEYWORD=VALUE]... [--write-set KEY=VALUE]...",
			 "read LOCATION as load does and write it as DICOM to TARGET (a file, or with --folder a folder of "
			 "one file per slice, or a pacs:// URL): each image set, then all label maps as one Segmentation, then "
			 "RT structures as one RT Structure Set; the second and later writes go to TARGET-2, TARGET-3...; "
			 "--tag sets an attribute of the written files, --write-set a writer parameter (e.g. compression=6, JPEG-LS lossless); "
			 "an existing target file or a non-empty target folder is refused without --force, missing parent folders are "
			 "not created; --new-series gives each write a new Series Instance UID",
			 &runSave, &helpSave},
			{"find", "LOCATION [--json]",
			 "list the patients, studies and series (UIDs, dates, descriptions, modalities, instance counts) of a "
			 "file, a folder or a DICOMDIR (read up to the series attributes, no pixel data), a PACS "
			 "(pacs://host:port/AETITLE, C-FIND) or a DICOMweb service (http[s]://host/root, its searches); "
			 "?study=UID narrows the listing to that study's series; --json prints it as JSON",
			 &runFind, &helpFind},
		};
		// A reference to the static is returned, so the Command pointers that findCommand hands
		// out stay valid until the process ends.
		return table;
	}

	Command const* findCommand(std::string const& name)
	{
		// Linear, case-sensitive exact match in table order. An unknown or empty name yields null,
		// which isOwnOption takes as no own options.
		for (auto const& c : commands())
			if (name == c.name)
				return &c;
		return nullptr;
	}
}
