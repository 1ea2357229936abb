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
	/// "-" and random hex digits. One
	/// file, and a folder that does not exist yet, are staged beside the target and moved there in
	/// one rename; the files for an existing folder are staged inside it and moved one by one. A
	/// move never replaces an existing file or folder unless `existing` is Replace (then files of
	/// the same name are replaced and others stay, as an unstaged write would leave them); a refused
	/// move (someone else wrote the name meanwhile) puts back the moves before it and fails the
	/// save. A folder that appears at the target meanwhile is written into file by file; files of
	/// others that stay beside this save's files in the target folder are told in a Warning. The
	/// temporary folder is removed on every way out; a process killed outright leaves it behind,
	/// and the next save that stages in the same folder removes the temporary folders of
	/// processes that no longer run, with a Warning (a process ID only tells of processes on this
	/// machine: folders shared with other machines keep theirs). Readers of folders skip these
	/// folders (`isStaging`). POSIX only; not thread-safe.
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

		/// True when `path` lies in a temporary folder of a save below `root` (the folder a listing
		/// starts from, a prefix of `path`): its files are no data of their own.
		static bool isStaging(std::string const& path, std::string const& root);

	private:
		bool commitFileByFile(std::string const& stagingFolder, ErrorRecorder const& recorder);
		/// A Warning when the target folder holds files this save did not write: a reader takes
		/// them for one set with the new ones.
		void reportOtherFiles(ErrorRecorder const& recorder) const;
		/// Removes the temporary folders in `parent` whose process no longer runs.
		static void removeLeftovers(std::string const& parent, ErrorRecorder const& recorder);
		void removeStaging();

		std::string m_target;
		bool m_folder;
		ExistingFiles m_existing;
		std::string m_staging;            ///< the temporary folder; empty when none is left
		bool m_stagedBeside = false;      ///< beside the target (else inside the existing target folder)
		std::vector<std::string> m_names; ///< staged file names, in writing order
	};
}
