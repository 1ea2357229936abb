#pragma once

// Internal to the plug-in: the file roads of DicomExport.h and DicomWriter.h write through it.

#include <Dicom/DicomExport.h>

#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	class ErrorRecorder;

	/// The files of one save, written under temporary names and put at the target only once all of
	/// them are written: a cancelled or failed save leaves nothing at the target, and no reader sees
	/// part of a series.
	///
	/// Everything is written into a new hidden folder ".tessaron-save-", the writing process's ID,
	/// "-" and 12 random hex digits, which holds the lock file ".tessaron-save.lock": locked with
	/// flock by the saving process for the folder's whole life, it lists the names of the files
	/// written there. One file, and a folder that does not exist yet, are staged beside the target
	/// and moved there in one rename; the files for an existing folder are staged inside it and
	/// moved one by one, each only after every written file was found still there. A move never
	/// replaces an existing file or folder unless `existing` is Replace: then the files of the same
	/// name are moved aside into the temporary folder first (a folder in the way fails the save),
	/// and others stay, as an unstaged write would leave them. A failed move puts back the moves
	/// before it and the files moved aside, and fails the save saying that nothing was changed or
	/// naming what could not be put back. A folder that appears at the target meanwhile is written
	/// into file by file; files of others that stay beside this save's files in the target folder
	/// are told in a Warning. The temporary folder is removed on every way out; a process killed
	/// outright leaves it behind, and the next save that stages in the same folder removes it, with
	/// a Warning, once it proves it stale: its lock can be taken (a live save holds it, wherever it
	/// runs, as far as the file system passes locks on) and it holds nothing but the lock file and
	/// regular files the lock file lists. Other folders are never removed. Readers of folders skip
	/// the temporary folders (`isStagingFolder`). POSIX only; not thread-safe.
	class SaveTarget
	{
	public:
		/// `folder`: several files go into the folder `target` under the names given to stagedPath;
		/// otherwise one file is written to `target` itself.
		SaveTarget(std::string target, bool folder, ExistingFiles existing);
		~SaveTarget();
		SaveTarget(SaveTarget const&) = delete;
		SaveTarget& operator=(SaveTarget const&) = delete;

		/// Makes the missing folders above the target and the temporary folder; false with the
		/// reason recorded (a "Could not save file: " Failure).
		bool prepare(ErrorRecorder const& recorder);
		/// Where to write the file that ends as `name` in the target folder; for one file, where to
		/// write it (`name` unused). Only valid after a successful prepare().
		std::string stagedPath(std::string const& name);
		/// The final path of the file that ends as `name` (the target itself for one file).
		std::string finalPath(std::string const& name) const;
		/// Moves every staged file into place; false with a Failure naming the path that was in the
		/// way (or that could not be written), and nothing of this save at the target.
		bool commit(ErrorRecorder const& recorder);

		/// True when the folder `path` is the temporary folder of a save (its name has the form and
		/// it holds the lock file, live or left behind): its files are no data of their own.
		static bool isStagingFolder(std::string const& path);

	private:
		/// Makes, locks and names the lock file in the new temporary folder: 0 or the errno.
		int lockStaging();
		/// False with a Failure naming the first written file that is no longer in the temporary folder.
		bool allStagedFilesThere(ErrorRecorder const& recorder) const;
		bool commitFileByFile(std::string const& stagingFolder, ErrorRecorder const& recorder);
		/// A Warning when the target folder holds files this save did not write: a reader takes
		/// them for one set with the new ones.
		void reportOtherFiles(ErrorRecorder const& recorder) const;
		/// Removes the temporary folders in `parent` that are proven stale.
		static void removeLeftovers(std::string const& parent, ErrorRecorder const& recorder);
		void removeStaging();
		void unlock();

		std::string m_target;
		bool m_folder;
		ExistingFiles m_existing;
		std::string m_staging;            ///< the temporary folder; empty when none is left
		bool m_stagedBeside = false;      ///< beside the target (else inside the existing target folder)
		std::vector<std::string> m_names; ///< staged file names, in writing order
		int m_lock = -1;                  ///< the lock file, held while the temporary folder is this save's
	};
}
