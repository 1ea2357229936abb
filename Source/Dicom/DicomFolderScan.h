#pragma once

// Internal to the plug-in: the folder walk of the loaders and of the file listing.

#include <Host/Core/Filesystem.h>

#include <string>
#include <vector>

namespace Tessaron::Dicom::Utils
{
	/// What a folder holds for a load or a listing, and what they leave out.
	struct FolderScan
	{
		/// An entry left out with the system's reason.
		struct Unreadable
		{
			std::string path;
			std::string reason;
			bool folder = false;   ///< a folder that could not be listed; else an entry whose kind could not be learned
		};

		/// "Cannot read folder PATH (reason)" when the folder itself could not be listed (nothing
		/// else is then filled); empty when it was.
		std::string failure;
		/// The regular files that the filter accepted, in scan order.
		std::vector<Filesystem::Path> files;
		/// Entries that are neither regular files nor folders: FIFOs, sockets, devices, links to
		/// nothing. Never opened: a FIFO would block its reader.
		std::vector<std::string> notRegular;
		/// The temporary folders of saves (live or left behind), not entered; named in recursive scans.
		std::vector<std::string> stagingFolders;
		/// What earlier saves that did not finish left in the temporary folders met, each told
		/// (SaveTarget::unfinishedSaveText), also in scans that do not enter subfolders.
		std::vector<std::string> unfinishedSaves;
		/// Subfolders that could not be listed, entries whose kind could not be learned (in a folder
		/// that may be listed but not searched) and links whose target is there but out of reach
		/// (a link loop), in scan order.
		std::vector<Unreadable> unreadable;
		/// Symbolic links to folders met by a recursive scan: not followed, so that a tree is read
		/// once and a link back up cannot make it endless.
		std::vector<std::string> linkedFolders;
	};

	/// The regular files of `folder` that `accept` takes (with `recursive` those of its subfolders
	/// too, depth first, each folder's entries in byte order; links to folders are not followed;
	/// a save's temporary folder is not entered). `folder` itself may be a link to a folder.
	FolderScan scanFolder(Filesystem::Path const& folder, bool recursive, Filesystem::Filter const& accept);

	/// One Warning text for each kind of entry a scan left out, naming them, and one for each
	/// earlier save that did not finish; none when there is neither.
	std::vector<std::string> leftOutTexts(FolderScan const& scan);

	/// The Info text on the files of a folder that a load or a listing skipped for want of DICOM
	/// File Meta (they lack "DICM"), or "" when there are none: "N files skipped (no DICOM File
	/// Meta; add ?ignoreNonDicom=0 to read them)". Those that are empty or shorter than a File Meta
	/// (132 bytes), as a DICOM file whose writer stopped early is, follow by name and size, the
	/// first five of them and the count of the others. Sizes are learned here; a file that cannot
	/// be asked is not named.
	std::string skippedFilesText(std::vector<std::string> const& skipped);
}
