#include "ErrorLines.h"
#include "LoadCommand.h"
#include "Parameters.h"

#include <Host/Core/Log.h>
#include <Host/Core/SaveJournal.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/Data.h>
#include <Host/Lib/DataSourceComponent.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImageSet.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>

#include <fcntl.h>

namespace Tessaron::App
{
	namespace
	{
		char const* const fileWriter = "DICOM.DicomIOAlgorithmFile";
		char const* const folderWriter = "DICOM.DicomIOAlgorithmFolder";

		/// One call of the writer: the data it takes together and how to name it.
		struct Write
		{
			DataList data;
			std::string what;   ///< "1 image set", "2 label maps", ...
			std::string source; ///< where the data was read from, "" when it does not say
		};

		/// The first source location the data names, "" when it names none.
		std::string sourceOf(Data const& data)
		{
			if (auto const* component = data.components().get<DataSourceComponent>())
				for (auto const& info : component->sources())
					if (!info.source.empty())
						return shownLocation(info.source);
			return std::string();
		}

		/// Checks --tag and --write-set on a reader made by the writer's algorithm (it has the same
		/// parameters and refuses the same attributes without needing data); nothing when they
		/// fit, otherwise the exit code, the reason written to `err`.
		std::optional<int> checkWriter(CommandContext& context, ReadArguments const& args)
		{
			std::string const writerId = args.folder ? folderWriter : fileWriter;
			std::string refusal = checkTagNames(args.tags, args.folder ? "--folder writes one file per slice" : "");
			if (!refusal.empty())
			{
				context.err << "tessaron save: " << refusal << "\n";
				return ExitUsage;
			}
			// A writer made for an (empty) image set, so that it lists its write parameters as well.
			SharedImageSet sample;
			DataList sampleData;
			sampleData.add(&sample);
			std::unique_ptr<Algorithm> probe = FactoryRegistry::get().instantiateAlgorithm(writerId, sampleData);
			if (!probe)
				probe = FactoryRegistry::get().instantiateAlgorithm(writerId, DataList());
			if (!probe)
				return std::nullopt;    // reported when the writer is made
			Properties known;
			probe->configuration(&known);
			refusal = checkAssignments(known, writerId, "save", "--write-set", args.writeSettings);
			if (refusal.empty() && (!args.tags.empty() || !args.writeSettings.empty()))
			{
				Properties configuration;
				applyAssignments(configuration, args.writeSettings);
				applyAssignments(*configuration.subProperties("Tags", true), args.tags);
				refusal = configureChecked(*probe, configuration).value_or("");
			}
			if (refusal.empty())
				return std::nullopt;
			context.err << "tessaron save: " << refusal << "\n";
			return ExitUsage;
		}

		std::string counted(std::size_t n, char const* singular, char const* plural)
		{
			return std::to_string(n) + " " + (n == 1 ? singular : plural);
		}

		/// The writer takes one kind at a time: each image set alone (it writes one per call), then
		/// all label maps as one Segmentation, then all point clouds as one RT Structure Set (the
		/// writer keeps the ones with RT structure data). Other data is listed in `skipped`.
		std::vector<Write> planWrites(OwningDataList const& output, std::size_t& skipped)
		{
			std::vector<Write> writes;
			DataList labelMaps;
			DataList clouds;
			skipped = 0;
			for (auto const& data : output)
			{
				if (auto* set = dynamic_cast<SharedImageSet*>(data.get()))
				{
					if (set->modality() == Data::LABEL)
						labelMaps.add(set);
					else
						writes.push_back({DataList{set}, "1 image set", sourceOf(*set)});
				}
				else if (auto* cloud = dynamic_cast<PointCloud*>(data.get()))
					clouds.add(cloud);
				else
					++skipped;
			}
			if (!labelMaps.empty())
				writes.push_back({labelMaps, counted(labelMaps.size(), "label map", "label maps"), ""});
			if (!clouds.empty())
				writes.push_back({clouds, counted(clouds.size(), "point cloud", "point clouds"), ""});
			return writes;
		}

		/// The first write goes to TARGET, the n-th to TARGET with "-n" before the extension of
		/// its last name ("out.dcm" → "out-2.dcm"), so that writes do not overwrite each other.
		/// A PACS takes all of them at the same address.
		std::string targetFor(std::string const& target, std::size_t index)
		{
			if (index == 0 || target.compare(0, 7, "pacs://") == 0)
				return target;
			std::string const suffix = "-" + std::to_string(index + 1);
			std::size_t const slash = target.find_last_of('/', target.size() > 1 ? target.size() - 2 : 0);
			std::size_t const nameStart = slash == std::string::npos ? 0 : slash + 1;
			std::string name = target.substr(nameStart);
			bool const trailingSlash = !name.empty() && name.back() == '/';
			if (trailingSlash)
				name.pop_back();
			std::size_t dot = name.rfind('.');
			if (dot == std::string::npos || dot == 0)
				dot = name.size();
			return target.substr(0, nameStart) + name.substr(0, dot) + suffix + name.substr(dot) + (trailingSlash ? "/" : "");
		}

		bool isPacs(std::string const& target)
		{
			return target.compare(0, 7, "pacs://") == 0;
		}

		/// Why a save without --force does not write into the existing folder `path`, or nothing.
		/// What the save itself settles or writes beside is not counted (SaveFolders::uncountedEntries):
		/// the temporary folders of saves, a lone lock file one left, and the files an interrupted
		/// save put in place. One whose "replaced" holds earlier files that an interrupted replacing
		/// save moved aside is named, as is every other hidden entry.
		std::optional<std::string> notEmpty(std::filesystem::path const& path, std::string const& destination)
		{
			namespace fs = std::filesystem;
			std::error_code ec;
			std::vector<std::string> hidden;
			std::vector<std::string> aside;
			std::set<std::string> const uncounted = SaveFolders::uncountedEntries(path.string(), &aside);
			bool visible = false;
			for (fs::directory_iterator entry(path, ec), end; !ec && entry != end; entry.increment(ec))
			{
				std::string const name = entry->path().filename().string();
				if (uncounted.count(name))
					continue;
				if (name.empty() || name[0] != '.')
					visible = true;
				else
					hidden.push_back(name);
			}
			if (ec)
				return "cannot read the folder " + destination + ": " + ec.message();
			if (visible)
				return "the folder " + destination + " is not empty (use --force to write into it)";
			if (hidden.empty() && aside.empty())
				return std::nullopt;
			std::sort(hidden.begin(), hidden.end());
			std::sort(aside.begin(), aside.end());
			std::string text = "the folder " + destination + " is not empty: it holds ";
			for (std::size_t i = 0; i < aside.size(); ++i)
				text += (i == 0 ? "'" : " and '") + aside[i] +
				        "', where a replacing save into it that did not finish keeps the earlier files it moved aside";
			if (!hidden.empty())
			{
				text += std::string(aside.empty() ? "" : ", and ") + (hidden.size() == 1 ? "the hidden entry " : "the hidden entries ");
				for (std::size_t i = 0; i < hidden.size(); ++i)
					text += (i == 0 ? "'" : ", '") + hidden[i] + "'";
			}
			return text + (aside.empty() ? " (use --force to write into it)" : " (use --force to write into it: the save puts them back first)");
		}

		/// Why writing to `destination` is refused, or nothing. No target has the lock file's name. A file target must not exist (unless
		/// `force`; a link to nothing counts as existing) and must not be a folder, a FIFO, a socket
		/// or a device (nor a link to one), even with `force`; a folder target must be a folder
		/// that is empty or does not exist yet (unless `force`); either way its parent folder must
		/// exist, as the writer is not asked to make missing folders. A PACS takes anything; other
		/// URLs are left to the writer.
		std::optional<std::string> refusal(std::string const& destination, bool folder, bool force)
		{
			namespace fs = std::filesystem;
			if (isPacs(destination))
				return std::nullopt;
			std::string pathText = destination;
			if (pathText.compare(0, 7, "file://") == 0)
				pathText.erase(0, 7);
			else if (pathText.compare(0, 5, "file:") == 0)
				pathText.erase(0, 5);
			else if (pathText.find("://") != std::string::npos)
				return std::nullopt;
			fs::path const path(pathText);
			// The name is the save's own: a save takes a file of that name for a lock file left behind.
			if ((path.filename().empty() ? path.parent_path() : path).filename() == SaveFolders::lockName)
				return destination + " has the name a save gives its lock file: a save never writes it, not even with --force";
			std::error_code ec;
			fs::file_status const status = fs::status(path, ec);
			if (fs::exists(status))
			{
				if (!folder)
				{
					if (fs::is_directory(status))
						return destination + " is a folder (use --folder to write one file per slice into it)";
					if (std::string const kind = SaveFolders::specialKind(AT_FDCWD, path.string()); !kind.empty())
						return destination + " is " + kind + ", not a regular file: a save never replaces it, not even with --force";
					if (!force)
						return destination + " exists (use --force to overwrite it)";
					return std::nullopt;
				}
				if (!fs::is_directory(status))
					return destination + " exists and is not a folder";
				if (!force)
					return notEmpty(path, destination);
				return std::nullopt;
			}
			if (fs::is_symlink(fs::symlink_status(path, ec)))
			{
				if (folder)
					return destination + " is a link to nothing, not a folder";
				if (!force)
					return destination + " is a link to nothing (use --force to replace it)";
				return std::nullopt;
			}
			fs::path parent = path.lexically_normal().parent_path();
			if (parent.empty())
				parent = ".";
			fs::file_status const parentStatus = fs::status(parent, ec);
			if (!fs::exists(parentStatus))
				return "the folder " + parent.string() + " does not exist (save creates no missing folders)";
			if (!fs::is_directory(parentStatus))
				return parent.string() + " is not a folder";
			return std::nullopt;
		}

		/// A new UID of the "2.25" form: a random (version 4) UUID as one decimal number.
		std::string newUid()
		{
			std::random_device random;
			unsigned char bytes[16];
			for (auto& byte : bytes)
				byte = static_cast<unsigned char>(random() & 0xFF);
			bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
			bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
			// The 128-bit number in decimal: divide the big-endian bytes by 10 until nothing is left.
			std::string digits;
			bool zero = false;
			while (!zero)
			{
				unsigned remainder = 0;
				zero = true;
				for (auto& byte : bytes)
				{
					unsigned const current = (remainder << 8) | byte;
					byte = static_cast<unsigned char>(current / 10);
					remainder = current % 10;
					zero = zero && byte == 0;
				}
				digits.insert(digits.begin(), static_cast<char>('0' + remainder));
			}
			return "2.25." + digits;
		}

		/// The folder writer's reason when it has no slice form for an image set (2D images: no
		/// position), which the one-file writer takes.
		char const* const noFolderWriter = "Could not find writer that can export to a Folder";

		/// What to do with a write that the folder writer cannot take and the one-file writer can:
		/// RT structures and 2D image sets are written as one file.
		std::string oneFileAdvice(Write const& write)
		{
			return std::string(write.data.getPointClouds().empty() ? "2D image sets (images without a position)" : "RT structures") +
			       " are written as one file: leave out --folder";
		}

		/// How one write ended: saved, refused (the command goes on with the next), or the exit
		/// code that ends the command.
		enum class WriteOutcome
		{
			Saved = -1,
			Refused = -2,
			Failure = ExitFailure,
			Usage = ExitUsage,
			Cancelled = 8
		};

		/// How one write ended, and whether a Ctrl-C came by its end (while it ran, or earlier in the
		/// command, when it stopped nothing there).
		struct WriteResult
		{
			WriteOutcome outcome;
			bool interrupted = false;
		};

		/// Makes, configures and runs the writer of one write, printing its line: "Saved ..." or
		/// the refusal with the data's source and the writer's reasons. What happened is told,
		/// whenever Ctrl-C came: the writer honours it only before it puts anything in place, so a
		/// save that finished says so, one that failed gives its reasons (which say what is left
		/// at the target), and only one stopped with nothing changed is cancelled.
		WriteResult runWrite(CommandContext& context, ReadArguments const& args, Interrupts const& interrupts, std::string const& writerId,
		                     Write const& write, std::string const& destination)
		{
			std::unique_ptr<Algorithm> algorithm = FactoryRegistry::get().instantiateAlgorithm(writerId, write.data);
			auto* writer = dynamic_cast<IoAlgorithm*>(algorithm.get());
			if (!writer && args.folder && FactoryRegistry::get().instantiateAlgorithm(fileWriter, write.data))
			{
				context.err << "tessaron save: could not save " << write.what << " to " << destination << ": " << oneFileAdvice(write) << "\n";
				return {WriteOutcome::Refused};
			}
			if (!writer)
			{
				context.err << "tessaron save: " << writerId << " cannot write " << write.what
				            << " (is its plugin loaded? see 'tessaron algorithms')\n";
				return {WriteOutcome::Failure};
			}

			// One configuration, since a configuration without "Tags" clears the user attributes.
			Properties configuration;
			configuration.setParam("location", destination);
			applyAssignments(configuration, args.writeSettings);
			// Checked again when the files are put in place: another save may write there meanwhile.
			configuration.setParam("overwrite", args.force);
			if (!args.tags.empty())
				applyAssignments(*configuration.subProperties("Tags", true), args.tags);
			// Every write its own series, so that copies never join the series they came from.
			std::string const seriesUid = args.newSeries ? newUid() : std::string();
			if (args.newSeries)
				configuration.subProperties("Tags", true)->setParam("SeriesInstanceUID", seriesUid);
			if (auto const refusal = configureChecked(*writer, configuration))
			{
				context.err << "tessaron save: " << *refusal << "\n";
				return {WriteOutcome::Usage};
			}

			ErrorLines reasons;
			interrupts.compute(*writer);
			bool const interrupted = interrupts.came();
			int const status = writer->status();
			algorithm.reset();
			if (status == 0)
			{
				reasons.show(context.err);
				context.out << "Saved " << write.what << " to " << destination;
				if (args.newSeries)
					context.out << " as the new series " << seriesUid;
				context.out << "\n";
				if (interrupted)
					context.err << tooLateLine("save", "the save to " + destination);
				return {WriteOutcome::Saved, interrupted};
			}
			std::string const reason = reasons.reason();
			if (interrupted && reason.empty())
			{
				context.err << "tessaron save: cancelled; nothing of this save reached " << destination << "\n";
				return {WriteOutcome::Cancelled, true};
			}
			context.err << "tessaron save: could not save " << write.what << " to " << destination;
			if (!write.source.empty())
				context.err << " (read from " << write.source << ")";
			context.err << ": " << (reason.empty() ? writerId + " gave no reason" : reason);
			if (args.folder && reason.find(noFolderWriter) != std::string::npos)
				context.err << "; " << oneFileAdvice(write);
			context.err << "\n";
			return {WriteOutcome::Refused, interrupted};
		}

		/// "17 of 19 image sets saved; 2 refused" of the first `done` writes ("writes" when not all
		/// are image sets).
		std::string savedCount(std::vector<Write> const& writes, std::size_t done, std::size_t refused)
		{
			bool const allImageSets =
			    std::all_of(writes.begin(), writes.end(), [](Write const& write) { return write.what == "1 image set"; });
			return std::to_string(done - refused) + " of " + std::to_string(writes.size()) + (allImageSets ? " image sets" : " writes") +
			       " saved; " + std::to_string(refused) + " refused";
		}
	}

	int runSave(CommandContext& context, std::vector<std::string> const& arguments)
	{
		ReadArguments args;
		std::string error;
		if (!parseReadArguments(arguments, FolderOption | WriteSetOption | ForceOption | NewSeriesOption, {"location", "target"}, args,
		                        error))
		{
			context.err << "tessaron save: " << error << "\n";
			return ExitUsage;
		}
		std::string const location = shownLocation(args.positionals[0]);
		std::string const& target = args.positionals[1];
		if (args.newSeries)
			for (auto const& [keyword, value] : args.tags)
				if (keyword == "SeriesInstanceUID")
				{
					context.err << "tessaron save: --new-series and --tag SeriesInstanceUID exclude each other\n";
					return ExitUsage;
				}
		// Refused before anything is read (the writer refuses again what appears meanwhile); the
		// further targets of several writes once they are known.
		if (auto const why = refusal(target, args.folder, args.force))
		{
			context.err << "tessaron save: " << *why << "\n";
			return ExitUsage;
		}

		// The writer's parameters and attributes are checked before anything is read.
		if (auto const exitCode = checkWriter(context, args))
			return *exitCode;

		// The user attributes are for the written files, not for the reader.
		ReadArguments readArguments = args;
		readArguments.tags.clear();
		Interrupts interrupts;
		ReadResult read;
		if (auto const exitCode = readLocation(context, "save", readArguments, interrupts, read))
			return *exitCode;
		if (read.cancelled)
		{
			context.err << "tessaron save: cancelled; nothing was written\n";
			return 8;
		}
		if (read.status != 0 || read.output.empty())
		{
			context.err << "tessaron save: nothing was loaded from " << location << " (status " << read.status << ")\n";
			return ExitFailure;
		}

		std::size_t skipped = 0;
		std::vector<Write> const writes = planWrites(read.output, skipped);
		if (skipped > 0)
			context.err << "tessaron save: warning: " << counted(skipped, "object has", "objects have") << " no DICOM writer and "
			            << (skipped == 1 ? "is" : "are") << " left out\n";
		if (writes.empty())
		{
			context.err << "tessaron save: nothing of " << location << " can be written as DICOM\n";
			return ExitFailure;
		}

		if (writes.size() > 1)
		{
			std::string const why = checkTagNames(args.tags, location + " gives " + std::to_string(writes.size()) + " writes");
			if (!why.empty())
			{
				context.err << "tessaron save: " << why << "\n";
				return ExitUsage;
			}
		}
		for (std::size_t i = 1; i < writes.size(); ++i)
			if (auto const why = refusal(targetFor(target, i), args.folder, args.force))
			{
				context.err << "tessaron save: " << *why << " (write " << i + 1 << ", " << writes[i].what << ", goes there)\n";
				return ExitUsage;
			}

		std::string const writerId = args.folder ? folderWriter : fileWriter;
		std::vector<std::size_t> refused;
		for (std::size_t i = 0; i < writes.size(); ++i)
		{
			WriteResult const result = runWrite(context, args, interrupts, writerId, writes[i], targetFor(target, i));
			if (result.outcome == WriteOutcome::Refused)
				refused.push_back(i);
			else if (result.outcome != WriteOutcome::Saved)
			{
				if (result.outcome == WriteOutcome::Cancelled && i > 0)
					context.err << "tessaron save: " << savedCount(writes, i, refused.size()) << " before the cancel\n";
				return static_cast<int>(result.outcome);
			}
			// Ctrl-C during a write that ran to its end (saved or refused) keeps the later writes from beginning.
			if (result.interrupted && i + 1 < writes.size())
			{
				context.err << "tessaron save: cancelled; the " << writes.size() - i - 1 << " later "
				            << (writes.size() - i - 1 == 1 ? "write, to " : "writes, from ") << targetFor(target, i + 1)
				            << ", did not begin; " << savedCount(writes, i + 1, refused.size()) << "\n";
				return refused.empty() ? 8 : ExitFailure;
			}
		}
		if (refused.empty())
			return ExitSuccess;
		if (writes.size() > 1)
			context.err << "tessaron save: " << savedCount(writes, writes.size(), refused.size()) << "\n";
		return ExitFailure;
	}
}