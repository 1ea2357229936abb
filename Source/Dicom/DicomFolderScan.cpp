#include <Dicom/DicomFolderScan.h>

#include <Dicom/DicomSaveTarget.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		namespace fs = std::filesystem;

		/// A save's temporary folder is not entered: it is named among the folders skipped, and
		/// what an earlier save that did not finish left in it is told whether or not it is.
		void noteStagingFolder(std::string const& path, bool recursive, FolderScan& scan)
		{
			if (recursive)
				scan.stagingFolders.push_back(path);
			std::string const unfinished = SaveTarget::unfinishedSaveText(path);
			if (!unfinished.empty())
				scan.unfinishedSaves.push_back(unfinished);
		}

		/// Whether a link's target is missing, rather than there but out of reach.
		bool isMissing(std::error_code const& error)
		{
			return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
		}

		/// What an entry is itself (a link, not what it points to). A file or folder the listing
		/// named is not looked at again in a folder that may be searched: a series of thousands of
		/// files spends a call a file there otherwise. In a folder that may be listed but not
		/// searched, every look fails, and tells why.
		fs::file_status ownStatus(Filesystem::Directory::Entry const& entry, bool searchable, std::error_code& error)
		{
			if (searchable && entry.type == Filesystem::Directory::ListedType::File)
				return fs::file_status(fs::file_type::regular);
			if (searchable && entry.type == Filesystem::Directory::ListedType::Folder)
				return fs::file_status(fs::file_type::directory);
			return fs::symlink_status(entry.path.string(), error);
		}

		/// Adds what `folder` holds to `scan`; the system's reason when it could not be listed
		/// (wholly or in part: the entries listed are added all the same).
		std::error_code scanInto(Filesystem::Path const& folder, bool recursive, Filesystem::Filter const& accept, FolderScan& scan)
		{
			std::error_code listing;
			// Asked for the user the process acts as (its effective IDs), as every open is.
			bool const searchable = ::faccessat(AT_FDCWD, folder.string().c_str(), X_OK, AT_EACCESS) == 0;
			for (Filesystem::Directory::Entry const& listed : Filesystem::Directory(folder).list({}, Filesystem::Directory::Sorted, &listing))
			{
				Filesystem::Path const& entry = listed.path;
				std::error_code error;
				fs::file_status const own = ownStatus(listed, searchable, error);
				if (error)
				{
					// Listed but not searchable: its name is all there is to tell.
					scan.unreadable.push_back({entry.string(), error.message(), false});
					continue;
				}
				if (fs::is_directory(own))
				{
					if (SaveTarget::isStagingFolder(entry.string()))
						noteStagingFolder(entry.string(), recursive, scan);
					else if (recursive)
					{
						if (std::error_code const below = scanInto(entry, recursive, accept, scan))
							scan.unreadable.push_back({entry.string(), below.message(), true});
					}
					continue;
				}
				// Only a link needs a second look, at what it points to.
				fs::file_status const target = fs::is_symlink(own) ? fs::status(entry.string(), error) : own;
				if (fs::is_regular_file(target))
				{
					if (!accept || accept(entry))
						scan.files.push_back(entry);
				}
				else if (fs::is_directory(target))
				{
					// Like any folder, a linked one is read only by a recursive scan.
					if (recursive)
						scan.linkedFolders.push_back(entry.string());
				}
				else if (error && !isMissing(error))
					scan.unreadable.push_back({entry.string(), error.message(), false});   // a link loop, a target out of reach
				else
					scan.notRegular.push_back(entry.string());
			}
			return listing;
		}

		std::string quotedList(std::vector<std::string> const& paths)
		{
			std::string text;
			for (std::string const& path : paths)
				text += (text.empty() ? "'" : ", '") + path + "'";
			return text;
		}
	}

	FolderScan scanFolder(Filesystem::Path const& folder, bool recursive, Filesystem::Filter const& accept)
	{
		FolderScan scan;
		if (std::error_code const error = scanInto(folder, recursive, accept, scan))
		{
			// The folder the user named: what was listed of it is not the folder.
			scan = FolderScan();
			scan.failure = "Cannot read folder " + folder.string() + " (" + error.message() + ")";
		}
		return scan;
	}

	std::vector<std::string> leftOutTexts(FolderScan const& scan)
	{
		std::vector<std::string> texts;
		if (!scan.unreadable.empty())
		{
			bool const allFolders = std::all_of(scan.unreadable.begin(), scan.unreadable.end(),
			                                    [](FolderScan::Unreadable const& entry) { return entry.folder; });
			std::size_t const count = scan.unreadable.size();
			std::string const noun = allFolders ? (count == 1 ? " folder" : " folders") : (count == 1 ? " entry" : " entries");
			std::string named;
			for (FolderScan::Unreadable const& entry : scan.unreadable)
				named += (named.empty() ? "'" : ", '") + entry.path + "' (" + entry.reason + ")";
			texts.push_back("Left out " + std::to_string(count) + noun + " that could not be read: " + named);
		}
		if (!scan.linkedFolders.empty())
			texts.push_back("Left out " + std::to_string(scan.linkedFolders.size()) +
			                (scan.linkedFolders.size() == 1 ? " link to a folder" : " links to folders") +
			                " (links to folders are not followed): " + quotedList(scan.linkedFolders));
		if (!scan.notRegular.empty())
			texts.push_back("Left out " + std::to_string(scan.notRegular.size()) +
			                (scan.notRegular.size() == 1 ? " entry that is" : " entries that are") +
			                " not a regular file (a FIFO, socket, device or link to nothing): " + quotedList(scan.notRegular));
		if (!scan.stagingFolders.empty())
			texts.push_back("Skipped " + std::to_string(scan.stagingFolders.size()) +
			                (scan.stagingFolders.size() == 1 ? " folder" : " folders") +
			                " in which a save writes or left its files unfinished: " + quotedList(scan.stagingFolders));
		texts.insert(texts.end(), scan.unfinishedSaves.begin(), scan.unfinishedSaves.end());
		return texts;
	}

	std::string skippedFilesText(std::vector<std::string> const& skipped)
	{
		if (skipped.empty())
			return {};
		// Preamble and "DICM": a file shorter than this can be no DICOM file with File Meta.
		constexpr std::uintmax_t fileMetaStart = 132;
		constexpr std::size_t namedAtMost = 5;
		std::string text = std::to_string(skipped.size()) + (skipped.size() == 1 ? " file" : " files") +
		                   " skipped (no DICOM File Meta; add ?ignoreNonDicom=0 to read them)";
		std::string named;
		std::size_t shortFiles = 0;
		for (std::string const& path : skipped)
		{
			std::error_code error;
			std::uintmax_t const size = fs::file_size(path, error);
			if (error || size >= fileMetaStart)
				continue;
			if (++shortFiles <= namedAtMost)
				named += (named.empty() ? "" : ", ") + path +
				         (size == 0 ? " (empty)" : " (" + std::to_string(size) + (size == 1 ? " byte)" : " bytes)"));
		}
		if (shortFiles == 0)
			return text;
		text += "; empty or shorter than a File Meta (132 bytes), as a DICOM file cut short is: " + named;
		if (shortFiles > namedAtMost)
			text += " and " + std::to_string(shortFiles - namedAtMost) + " more";
		return text;
	}
}
