#include <Dicom/DicomFolderScan.h>

#include <Dicom/DicomSaveTarget.h>

#include <filesystem>
#include <system_error>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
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

		void scanInto(Filesystem::Path const& folder, bool recursive, Filesystem::Filter const& accept, FolderScan& scan)
		{
			for (Filesystem::Path const& entry : Filesystem::Directory(folder).scan({}, Filesystem::Directory::Sorted))
			{
				std::error_code error;
				if (std::filesystem::is_directory(std::filesystem::symlink_status(entry.string(), error)))
				{
					if (SaveTarget::isStagingFolder(entry.string()))
						noteStagingFolder(entry.string(), recursive, scan);
					else if (recursive)
						scanInto(entry, recursive, accept, scan);
				}
				else if (entry.isFile())
				{
					if (!accept || accept(entry))
						scan.files.push_back(entry);
				}
				else if (!entry.isDirectory())   // a link to a folder is left out without a word
					scan.notRegular.push_back(entry.string());
			}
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
		scanInto(folder, recursive, accept, scan);
		return scan;
	}

	std::vector<std::string> leftOutTexts(FolderScan const& scan)
	{
		std::vector<std::string> texts;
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
}
