/*
 * Writes the commands' help texts and the version listing. printCommandHelp hands over to a
 * command's own help function when the table gives one, and otherwise prints the usage line and
 * summary. helpLoad and helpSave combine fixed text with a live parameter list. listParameters
 * makes the named algorithm without input data, reads its configuration, drops the parameters for
 * the other direction and prints the rest, so the list matches the plugins loaded at that moment.
 * printVersions reads the plugin manager's entries and their descriptor fields.
 */
#include "Commands.h"
#include "LoadCommand.h"
#include "Parameters.h"

#include <Host/Core/Properties.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/Plugin.h>

#include <ostream>

namespace Tessaron::App
{
	namespace
	{
		/// The value of `--option VALUE` or `--option=VALUE` among the words, or `fallback`.
		std::string optionValue(std::vector<std::string> const& words, std::string const& option, std::string const& fallback)
		{
			// First occurrence wins, in either form: {"--algorithm=X"} and {"--algorithm", "X"}
			// both give X. A bare "--algorithm" as the last word fails both tests, so the fallback
			// is returned.
			for (std::size_t i = 0; i < words.size(); ++i)
			{
				if (words[i] == option && i + 1 < words.size())
					return words[i + 1];
				// On a word shorter than the prefix, compare looks at what there is and reports a
				// difference, so short words never match.
				if (words[i].compare(0, option.size() + 1, option + "=") == 0)
					return words[i].substr(option.size() + 1);
			}
			return fallback;
		}

		// Exact comparison only: "--folder=1" does not count as --folder.
		bool hasWord(std::vector<std::string> const& words, std::string const& word)
		{
			for (auto const& w : words)
				if (w == word)
					return true;
			return false;
		}

		/// The parameters of the algorithm as it is made without input data, read from its own
		/// configuration, without those that do not act on the use it is listed for: `reading`
		/// leaves out its writer parameters, otherwise its reader parameters are left out.
		void listParameters(CommandContext& context, std::string const& algorithmId, std::string const& heading, bool reading)
		{
			// Made with an empty DataList. An id that no loaded plugin knows, or an algorithm that
			// cannot be made this way, gets a one-line note, and the rest of the help is still
			// printed.
			std::unique_ptr<Algorithm> algorithm = FactoryRegistry::get().instantiateAlgorithm(algorithmId, DataList());
			if (!algorithm)
			{
				context.out << "\n" << heading << ": no algorithm " << algorithmId
				            << " can be made without input (is its plugin loaded? see 'tessaron algorithms')\n";
				return;
			}
			Properties configuration;
			// The values come from the fresh instance's own configuration, so they are the
			// algorithm's defaults; any --set given alongside --help is not applied.
			algorithm->configuration(&configuration);
			dropParametersNotFor(configuration, reading ? 'r' : 'w');
			context.out << "\n" << heading << " (" << algorithmId << "):\n";
			describeParameters(context.out, configuration, "  ");
		}

		// Shared by the load and save help texts; find's help has its own wording, which covers
		// listings and narrowing to one series.
		char const* const locationHelp =
		    "LOCATION is a file, a folder, a DICOMDIR file, a file: URL (on a folder ?recursive=1 also reads the\n"
		    "subfolders, not links to folders, and ?ignoreNonDicom=0 also tries files without a DICOM header;\n"
		    "what is left out is named in a warning), a pacs://HOST:PORT/AETITLE\n"
		    "address with ?study=UID (and &series=UID), or an http(s):// DICOMweb address; several locations are\n"
		    "joined with \"##\".\n";

		/// What the lossy syntaxes do to the values, as measured; docs/saving.md repeats it word for word.
		char const* const lossyHelp =
		    "Lossy errors, measured with this writer at compressionQuality 90 (the default) on 45 images (samples\n"
		    "of pydicom, GDCM, nibabel and octave-dicom, and made ones: smooth, noisy, small, of few values): the\n"
		    "largest and the mean error of one value, as parts of the image's value range, or in stored values\n"
		    "where that range is small.\n"
		    "- JPEG (compression=4) takes the quality as the IJG quality factor. 8-bit grey: within 18 stored\n"
		    "  values, 3.1 on average (at most 0.4 to 8.2 % of the range on images of 175 values and more); 8-bit\n"
		    "  colour, which is kept at half the width, errs by the colour's detail rather than the image's size\n"
		    "  (read back with pydicom and GDCM alike): on average 0.2 to 1.3 % of the range on smooth colour (5\n"
		    "  images: colour bars, a palette ultrasound frame, 3 x 3 RGB, shaded 63 x 63 and 5 x 3 RGB), 2.0 to\n"
		    "  6.6 % on textured colour (6 images: 63 x 63, 7 x 5 and 5 x 3 RGB, colour changing every 4 pixels),\n"
		    "  11 to 18 % on 5 x 3 RGB whose colour changes every pixel or two (2 images) and 15 to 41 % where it\n"
		    "  changes from pixel to pixel (3 images: random colours of 16 x 16 and 64 x 64, a two-colour\n"
		    "  checkerboard); at most 64 % of the range at sharp colour edges, 83 % where colour changes from pixel\n"
		    "  to pixel; more than 8 bits: at most 0.03 to 2.2 %, under 0.5 % on average.\n"
		    "  Images of few values err by as many stored values, most of their range: 0..6 or 0..9 by up to 6,\n"
		    "  1.6 on average.\n"
		    "- JPEG 2000 (compression=8) turns the quality into a fixed ratio of (101 - quality):1, 11:1 at 90,\n"
		    "  whatever the image, so its error grows with the image's detail and noise: under 8 % of the range\n"
		    "  at most and 1.2 % on average on smooth images and on most samples (CT, MR, NM, XA, captures,\n"
		    "  palette colour); up to 32 % and 5.8 % on detailed ones (text, colour images of 3 x 3 and 60 x 80,\n"
		    "  a 128 x 128 capture). On small or noisy images the fixed ratio has no useful bound: up to the\n"
		    "  whole range, 29 % on average (8-bit and 12-bit speckle, a noisy 48 x 40 MR, 16 x 16 CT and CR,\n"
		    "  images of few values).\n"
		    "- JPEG-LS near-lossless (compression=7) ignores the quality: each stored value within 2 (of the 16\n"
		    "  bits written for float and 32-bit sets); it refuses signed samples.\n"
		    "Every lossy file states the ratio it reached (Lossy Image Compression Ratio) and its method. Where\n"
		    "values matter, write losslessly (compression=5, 6 or 9) or at a higher quality.\n";

		// Shared by the load and save help, each time placed right before the exit-code line,
		// which continues it.
		char const* const strictHelp =
		    "An unknown parameter, a value outside a parameter's choices or range, an unknown attribute keyword,\n"
		    "an attribute the writer sets itself, or a location the reader cannot take as meant ends the command\n"
		    "before anything is read, with exit code 2.\n";

		// Computed once, at static initialisation, from a default-made ReadArguments, so the help
		// names the default reader that struct carries instead of a second copy of the id.
		std::string const defaultReader = ReadArguments().algorithm;
	}

	void printCommandHelp(CommandContext& context, Command const& command, std::vector<std::string> const& arguments)
	{
		// A command's help function replaces the generic text entirely. It receives the words
		// given with --help, so it can depend on options such as --algorithm.
		if (command.help)
		{
			command.help(context, arguments);
			return;
		}
		// The blank after the name is written only for a non-empty arguments text: plugins gives
		// "Usage: tessaron plugins", then an empty line and its summary.
		context.out << "Usage: tessaron " << command.name << (*command.arguments ? " " : "") << command.arguments << "\n\n"
		            << command.summary << "\n";
	}

	void helpLoad(CommandContext& context, std::vector<std::string> const& arguments)
	{
		// "tessaron load --help --algorithm ID" therefore lists the parameters of ID; without it,
		// those of the default reader.
		std::string const reader = optionValue(arguments, "--algorithm", defaultReader);
		context.out << "Usage: tessaron load LOCATION [--algorithm ID] [--set KEY=VALUE]... [--tag KEYWORD=VALUE]... [--json]\n"
		               "\n"
		               "Reads LOCATION and prints what was loaded: each data object with its kind, modality and\n"
		               "components, each image with its pixel type, size, spacing, rescale and matrix.\n"
		               "\n"
		            << locationHelp
		            << "\n"
		               "Options:\n"
		               "  --algorithm ID       the reader (default "
		            << defaultReader
		            << "; see 'tessaron algorithms')\n"
		               "  --set KEY=VALUE      a parameter of the reader (below); KEY may name a sub-block as \"block/key\"\n"
		               "  --tag KEYWORD=VALUE  a DICOM attribute by keyword (PatientName) or tag (0010,0010)\n"
		               "  --json               print the result as JSON\n"
		               "\n"
		            << strictHelp << "Exit codes: 0 loaded, 1 nothing loaded, 2 wrong usage, 8 cancelled (Ctrl-C).\n";
		// Comes last, so a missing algorithm only replaces the final part of the output with its
		// note.
		listParameters(context, reader, "Parameters of the reader, for --set", true);
	}

	void helpSave(CommandContext& context, std::vector<std::string> const& arguments)
	{
		std::string const reader = optionValue(arguments, "--algorithm", defaultReader);
		std::string const writer = hasWord(arguments, "--folder") ? "DICOM.DicomIOAlgorithmFolder" : "DICOM.DicomIOAlgorithmFile";
		context.out << "Usage: tessaron save LOCATION TARGET [--folder] [--force] [--new-series] [--algorithm ID] [--set KEY=VALUE]... "
		               "[--tag KEYWORD=VALUE]... [--write-set KEY=VALUE]...\n"
		               "\n"
		               "Reads LOCATION as 'tessaron load' does and writes what was loaded as DICOM to TARGET: each image\n"
		               "set, then all label maps as one Segmentation, then RT structures as one RT Structure Set. The\n"
		               "second and later writes go to TARGET-2, TARGET-3, ... (before the extension).\n"
		               "\n"
		            << locationHelp
		            << "TARGET is a file, with --folder a folder of one file per slice, or a pacs://HOST:PORT/AETITLE address.\n"
		               "\n"
		               "Options:\n"
		               "  --folder             write a folder (DICOM.DicomIOAlgorithmFolder) instead of one file\n"
		               "                       (DICOM.DicomIOAlgorithmFile)\n"
		               "  --force              overwrite an existing target file, or write into a folder that is not empty;\n"
		               "                       without it such a target is refused (missing parent folders are never made)\n"
		               "  --new-series         give each write a new Series Instance UID, so that the copies form a series\n"
		               "                       of their own (without it they keep the series they were read from)\n"
		               "  --algorithm ID       the reader (default "
		            << defaultReader
		            << ")\n"
		               "  --set KEY=VALUE      a parameter of the reader\n"
		               "  --write-set KEY=VALUE  a parameter of the writer (below), e.g. compression=6\n"
		               "  --tag KEYWORD=VALUE  an attribute of the written files by keyword (PatientName) or tag (0010,0010);\n"
		               "                       SOPInstanceUID only when a single file is written (not with --folder)\n"
		               "\n"
		            << lossyHelp << "\n"
		            << strictHelp << "Exit codes: 0 everything written, 1 reading or a write failed, 2 wrong usage, 8 cancelled.\n";
		// Writer first, then reader. When both are the same algorithm, as with --folder if the
		// reader is DICOM.DicomIOAlgorithmFolder, it is made twice, and the filter in
		// listParameters keeps each listing to its own use.
		listParameters(context, writer, "Parameters of the writer, for --write-set", false);
		listParameters(context, reader, "Parameters of the reader, for --set", true);
	}

	// Fixed text only: the words given with --help are ignored, since find always uses one
	// algorithm and has none to choose.
	void helpFind(CommandContext& context, std::vector<std::string> const&)
	{
		context.out << "Usage: tessaron find LOCATION [--json]\n"
		               "\n"
		               "Lists the patients, studies and series that LOCATION holds, without retrieving images: per\n"
		               "study its Study Instance UID, date, description, modalities and series and instance counts, per\n"
		               "series its Series Instance UID, number, modality, date, description and instance count.\n"
		               "\n"
		               "LOCATION is a file, a folder, a DICOMDIR file, a file: URL (on a folder ?recursive=1 also lists\n"
		               "the subfolders and ?ignoreNonDicom=0 also tries files without a DICOM header), a\n"
		               "pacs://HOST:PORT/AETITLE address (Study Root C-FIND) or the root of a DICOMweb service,\n"
		               "http(s)://HOST[:PORT]/PATH (its searches). ?study=UID narrows the listing to that study and its\n"
		               "series, &series=UID to one series. Files are read up to their series attributes, never their\n"
		               "pixel data; a file of a folder that does not read or gives no Study or Series UID, a subfolder\n"
		               "that cannot be read and a link to a folder (not followed) are named in a warning and left out.\n"
		               "\n"
		               "Options:\n"
		               "  --json               print the listing as JSON\n"
		               "\n"
		               "Exit codes: 0 listed (also when nothing matched), 1 the peer could not be queried, or the local\n"
		               "location does not exist or cannot be listed (a folder that cannot be read, a file given by name\n"
		               "that does not read), 2 wrong usage or a location of another kind, 8 cancelled (Ctrl-C).\n";
	}

	void printVersions(CommandContext& context)
	{
		// Major and minor are constants of PluginManager, printed as "tessaron host MAJOR.MINOR".
		context.out << "tessaron host " << PluginManager::hostVersionMajor << "." << PluginManager::hostVersionMinor << "\n";
		// Descriptor fields the host knows a name for; other "...version" fields are shown by key.
		static std::vector<std::pair<std::string, std::string>> const libraries = {{"dcmtkversion", "DCMTK"},
		                                                                           {"openjpegversion", "OpenJPEG"}};
		// Every entry the manager holds is listed, including plugins that failed or were refused;
		// the bracket at the end of the line marks them.
		for (auto const& entry : PluginManager::get().plugins())
		{
			// A missing and an empty pluginversion field both print "(no version given)".
			std::string const version = entry.descriptor.field("pluginversion").value_or("");
			context.out << "plugin " << entry.id << " " << (version.empty() ? "(no version given)" : version);
			std::string used;
			for (auto const& [key, value] : entry.descriptor.fields)
			{
				// Keeps only fields whose key ends in "version" and is longer than it, so a key
				// named just "version" is skipped. hostversion, pluginversion and empty values are
				// left out too.
				if (key == "hostversion" || key == "pluginversion" || value.empty() || key.size() <= 7 ||
				    key.compare(key.size() - 7, 7, "version") != 0)
					continue;
				std::string name = key;
				// Known keys get a display name, so dcmtkversion prints as DCMTK followed by its
				// value; any other key, for example xyzversion, is printed under the key itself.
				for (auto const& [known, display] : libraries)
					if (key == known)
						name = display;
				// Joined by ", " in the order the descriptor's fields iterate; the group then
				// appears in parentheses after the plugin's version.
				used += (used.empty() ? "" : ", ") + name + " " + value;
			}
			if (!used.empty())
				context.out << " (" << used << ")";
			// Any state other than Initialized shows as not loaded, with the manager's message
			// when it has one.
			if (entry.state != PluginManager::Initialized)
				context.out << " [not loaded" << (entry.message.empty() ? "" : ": " + entry.message) << "]";
			context.out << "\n";
		}
	}
}
