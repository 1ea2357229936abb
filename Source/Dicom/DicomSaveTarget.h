#pragma once

// Internal to the plug-in: the file roads of DicomExport.h and DicomWriter.h write through it.

#include <Dicom/DicomExport.h>

#include <Host/Core/SaveJournal.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tessaron::Dicom
{
	class ErrorRecorder;
	class StagedFile;

	/// The files of one save, written under temporary names and put at the target only once all of
	/// them are written: a cancelled or failed save leaves nothing at the target, and no reader sees
	/// part of a series.
	///
	/// Everything is written into a new private hidden folder ".tessaron-save-", the writing
	/// process's ID, "-" and 12 random hex digits, which holds the lock file ".tessaron-save.lock":
	/// locked with flock by the saving process for the folder's whole life, it is the save's journal
	/// (SaveJournal). One file, and a folder that does not exist yet, are staged beside the target
	/// and moved there in one rename (the folder gets a new folder's mode just before); the files
	/// for an existing folder are staged inside it and moved one by one, each only after every
	/// written file was found still there. A move never replaces an existing file or folder unless
	/// `existing` is Replace: then the files of the same name are moved aside into the temporary
	/// folder's "replaced" first (a folder in the way fails the save), and others stay, as an
	/// unstaged write would leave them. A FIFO, socket or device (or a link to one) in the way is
	/// never replaced. Every byte goes through the temporary folder the save made, checked to be
	/// the one it made and held open (StagedFile), never through a path that someone who may rename
	/// entries beside it could aim elsewhere; a new folder renamed into place by name is checked to
	/// be the one written. Every written file is made durable on the thread that wrote it, before
	/// it is moved; before a file-by-file
	/// commit moves anything, the journal records the target folder's name and identity and the
	/// identity of each file to be put in place, durably; after each move the file's change time,
	/// and once every file is in place and the target folder is durable, that the commit ended (a
	/// target folder that cannot be made durable fails the save, as does that record when it cannot
	/// be written and made durable: it is taken back first); the earlier files moved aside are
	/// what "replaced" holds, and are removed only once that record is on the disk. A failed move,
	/// sync or record puts back the moves before it and the files moved aside, each earlier file
	/// in one swap where the file system can, and fails the save saying that nothing was changed or naming what
	/// could not be put back; an earlier file that cannot be put back is never removed: it stays in
	/// "replaced" under the name the message gives, with the journal. A folder that appears at the
	/// target meanwhile is written into file by file; files of others that stay beside this save's
	/// files in the target folder are told in a Warning, as is a folder renamed into place, or a
	/// file moved over its earlier file, whose parent folder cannot be made durable after (the
	/// save stands). The temporary folder is removed on every other way out, its lock file last
	/// but for the folder, once "replaced" is empty and gone; a clean-up that cannot finish leaves
	/// the rest, named in a Warning, for the next save; a process killed outright leaves it behind. The next save that stages in the
	/// same folder settles it once it proves it stale (its lock can be taken: a live save holds it,
	/// wherever it runs, as far as the file system passes locks on) and trusts it (the folder, its
	/// lock file and its "replaced" are the running user's, and nobody else may write them; any
	/// other leftover is left as it is and named in a Warning by its owner and its folder; one
	/// whose journal is gone or cannot be read is named with the earlier files its "replaced"
	/// holds, and left): through descriptors of the folders it opened, by the
	/// journal it takes the files the interrupted save put in place out of the target folder it
	/// recorded, each only where its earlier file can take its place, and puts back the earlier
	/// files where their names are free, and makes the target folder and "replaced" durable before
	/// the journal can go; it then removes the folder when it holds nothing but the
	/// lock file, the written files the lock file lists and an empty "replaced", or nothing but a
	/// pending lock file, or, when it holds no earlier file (no "replaced", or an empty one) and its
	/// journal holds nothing readable (empty or NUL bytes, as a power cut leaves it), nothing but
	/// the lock file and regular files of the user's. A file of the interrupted save itself that
	/// its put-back left in "replaced" (known by the identity its journal recorded) is no earlier
	/// file: it is removed, and the Warning says that its earlier file was in place already. Each
	/// step is told in a Warning with the system's reason for what failed, as is every earlier file
	/// that stays aside and a clean-up that removed files but not their folder. Other folders are never removed. Readers of folders skip the temporary folders
	/// (`isStagingFolder`) and name what an interrupted or live save left (`unfinishedSaveText`).
	/// POSIX only; not thread-safe.
	class SaveTarget
	{
	public:
		/// `folder`: several files go into the folder `target` under the names given to stage;
		/// otherwise one file is written to `target` itself.
		SaveTarget(std::string target, bool folder, ExistingFiles existing);
		~SaveTarget();
		SaveTarget(SaveTarget const&) = delete;
		SaveTarget& operator=(SaveTarget const&) = delete;

		/// Settles stale temporary folders beside the staging place, makes the missing folders above
		/// the target and the temporary folder; false with the reason recorded (a "Could not save
		/// file: " Failure), also for one file whose target is a FIFO, socket or device, and, before
		/// anything is touched, for a target of the lock file's name.
		bool prepare(ErrorRecorder const& recorder);
		/// The file that ends as `name` in the target folder (for one file, `name` is unused), to be
		/// written with StagedFile::write. Only valid after a successful prepare(), and while this
		/// object lives.
		StagedFile stage(std::string const& name);
		/// The final path of the file that ends as `name` (the target itself for one file).
		std::string finalPath(std::string const& name) const;
		/// Moves every staged file into place; false with a Failure naming the path that was in the
		/// way (or that could not be written), and nothing of this save at the target. `cancelled`
		/// is asked just before the first move: when it answers true, the save ends there, false
		/// without a record, and nothing of it reached the target.
		bool commit(ErrorRecorder const& recorder, std::function<bool()> const& cancelled = {});

		/// The message of a file write that failed before anything was put in place, from the
		/// writer's own `failure`: it says that nothing at the target was changed, and when the
		/// temporary folder is gone, that someone else removed it (which failed the write).
		std::string failedWriteText(std::string const& failure) const;

		/// True when `path` is the temporary folder of a save (a folder whose name has the form),
		/// live or left behind: its files are no data of their own.
		static bool isStagingFolder(std::string const& path);
		/// For a load or listing of the folder that holds the temporary folder `path`: a sentence
		/// saying that an earlier save did not finish, which of its files are in place, where the
		/// earlier files it moved aside are and which of them the next save puts back; of one with
		/// none of its files in place and no earlier file aside, how many files of what size it
		/// left and whether the next save removes them; of one whose journal is damaged, which
		/// damage and what to do with its files; that a live save is putting its files in place; or,
		/// for another user's leftover, whose it is without reading its records. Empty when there is
		/// nothing to tell: for a live save that moved nothing, and a folder without a journal that
		/// holds nothing or its pending lock file (one a save is making or removing).
		static std::string unfinishedSaveText(std::string const& path);

		/// The moments at which a test may look in, or end the process.
		enum class Step
		{
			FolderMade,     ///< the temporary folder (its path) was made, its lock file not yet
			LockPending,    ///< the lock file (its path) is made and locked under its pending name, not yet renamed
			Synced,         ///< a written file, the lock file or a folder (its path) was made durable
			MovedAside,     ///< an earlier file was moved aside (the path it had), its replacement not yet moved in
			MovedIn,        ///< one file of a file-by-file commit was put in place (its path) and journalled
			FolderMoved,    ///< the staged folder was renamed into place (its path), its lock file in it not yet removed
			PutBack,        ///< a failed commit gave a name (its path) back to its earlier file, or took its own file out where there was none
			Committed,      ///< every file is in place, the temporary folder (its path) not yet removed
			Removed,        ///< the save's clean-up removed an earlier file or a file of its temporary folder (its path)
			LockRemoved,    ///< the save removed its temporary folder's files and lock file, not yet the folder (its path)
			CleanedFiles    ///< a clean-up removed a stale temporary folder's files, not yet the folder (its path)
		};
		using StepHook = std::function<void(Step, std::string const& path)>;
		/// For tests: `hook` is called at each step of this object's save, on the thread that takes
		/// it (a written file is made durable on the thread that wrote it).
		void setStepHook(StepHook hook) { m_hook = std::move(hook); }

	private:
		/// What settling the leftovers beside the save did to its target.
		enum class Settled
		{
			Nothing,    ///< nothing was settled
			AsBefore,   ///< an interrupted save was undone whole
			Partly      ///< files were settled, and some stay as the Warnings say
		};

		/// Makes, opens and locks a temporary folder of a new random name: 0 or the errno (EEXIST
		/// or ENOENT: try another name).
		int makeStaging();
		/// Makes, locks and names the lock file in the temporary folder, listing the names staged
		/// so far: 0 or the errno.
		int lockStaging();
		/// What a failure before the commit says of the target.
		std::string unchangedText() const;
		/// Whether someone removed the temporary folder.
		bool stagingGone() const;
		/// The Failure when the temporary folder was removed by someone else.
		std::string stagingGoneText() const;
		/// False with a Failure naming the temporary folder when it is gone, else the first written
		/// file that is no longer in it.
		bool allStagedFilesThere(ErrorRecorder const& recorder) const;
		/// Tells the step hook that `path` was made durable.
		void synced(std::string const& path) const;
		/// False with a Failure naming the first name of a file-by-file commit into the open folder
		/// `target` held by a folder, a FIFO, a socket or a device, which a file must not take the
		/// place of.
		bool nothingInTheWay(int target, ErrorRecorder const& recorder) const;
		/// One file into place in one rename (replacing only with Replace, never a FIFO or device).
		bool commitOneFile(ErrorRecorder const& recorder, std::function<bool()> const& cancelled);
		/// The staged folder into place as the new target folder in one rename: 0 or the errno
		/// (ECANCELED: `cancelled` answered true before it; ESTALE: the folder then at the target is
		/// not the one written, as someone exchanged it). Once it is in place, what cannot be removed
		/// or made durable after is a Warning.
		int commitNewFolder(ErrorRecorder const& recorder, std::function<bool()> const& cancelled);
		/// Makes the folder that holds the target's new name durable, after a move that cannot be
		/// undone; a Warning when it cannot be ("the new `what` in place but may not survive a power cut").
		void syncNewName(ErrorRecorder const& recorder, char const* what) const;
		/// Journals a file-by-file commit into the open folder `target` and makes the records
		/// durable; `placed` gets each file to be put in place. False with a Failure when they
		/// cannot be.
		bool journalCommit(int target, std::vector<SaveJournal::Placed>& placed, ErrorRecorder const& recorder) const;
		/// The files into the open target folder one by one, journalled so that a commit cut short
		/// can be undone.
		bool commitFileByFile(int target, ErrorRecorder const& recorder, std::function<bool()> const& cancelled);
		/// Journals that every file of a file-by-file commit into the open folder `target` is in
		/// place, durably. When it cannot, the record is taken back and the moves (`placed`, and
		/// whether each `replaced` an earlier file) are undone: false with a Failure naming the lock
		/// file. A record that cannot be taken back leaves everything as it is, for the next save.
		bool recordCommitted(int target, std::vector<SaveJournal::Placed> const& placed, std::vector<bool> const& replaced,
		                     ErrorRecorder const& recorder);
		/// Makes the temporary folder's "replaced" and puts it on the disk before anything is
		/// moved into it: 0 or the errno.
		int makeReplaced();
		/// A Warning when the target folder holds files this save did not write: a reader takes
		/// them for one set with the new ones.
		void reportOtherFiles(ErrorRecorder const& recorder) const;
		/// Settles the temporary folders beside the staging place that are proven stale and trusted.
		void removeLeftovers(ErrorRecorder const& recorder);
		/// Removes the user's unlocked lock file that a save ended just after renaming its folder
		/// into place left there (SaveFolders::leftBySave); a Warning names any other file of
		/// that name of the user's, which stays.
		void removeLoneLock(ErrorRecorder const& recorder) const;
		/// What a clean-up could not remove, and the errno.
		struct Unremoved
		{
			std::string path;
			int error;
		};
		/// Removes the temporary folder; after a failed commit it keeps the folder with its journal
		/// while "replaced" holds earlier files. A clean-up that cannot finish is a Warning to
		/// `recorder`, if any.
		void removeStaging(bool committed, ErrorRecorder const* recorder = nullptr);
		/// Removes the earlier files, "replaced", the temporary folder's files, its lock file and the
		/// folder, in that order, up to the first that cannot be removed, which it gives.
		std::optional<Unremoved> cleanUp() const;
		void unlock();

		std::string m_target;
		bool m_folder;
		ExistingFiles m_existing;
		std::string m_parentPath;         ///< the folder the temporary folder stands in
		int m_parent = -1;                ///< that folder, opened once
		std::string m_targetName;         ///< the target's name in that folder ("." when it is the target)
		std::string m_stagingName;        ///< the temporary folder's name there
		std::string m_staging;            ///< its path; empty when none is left
		int m_stagingFolder = -1;         ///< the temporary folder, open
		int m_replaced = -1;              ///< its "replaced", once made
		bool m_stagedBeside = false;      ///< beside the target (else inside the existing target folder)
		std::vector<std::string> m_names; ///< staged file names, in writing order
		int m_lock = -1;                  ///< the lock file, held while the temporary folder is this save's
		Settled m_settled = Settled::Nothing;
		int m_listError = 0;              ///< why a name could not be listed in the journal, which fails the save
		bool m_keepStaging = false;       ///< the journal's last record is in doubt: the temporary folder stays as it is
		StepHook m_hook;
	};

	/// One file of a save, written into the temporary folder the save made and holds open, never
	/// by its path: whoever may rename entries where that folder stands cannot aim the write
	/// elsewhere. Any thread may write one while the SaveTarget that staged it waits for it.
	class StagedFile
	{
	public:
		/// Creates the file new (never through a link, never over another file), has `write` write
		/// it through the descriptor it gets, then makes it durable and closes it, all on the
		/// calling thread. Empty, or why the file is not whole and durable: the text `write`
		/// returned, or the system's reason for the create, sync or close that failed.
		std::string write(std::function<std::string(int descriptor)> const& write) const;
		/// Where the file is while it is written, for messages.
		std::string const& path() const { return m_path; }

	private:
		friend class SaveTarget;
		StagedFile(int folder, std::string name, std::string path, SaveTarget::StepHook const& hook)
		    : m_folder(folder), m_name(std::move(name)), m_path(std::move(path)), m_hook(&hook)
		{
		}

		int m_folder;   ///< the temporary folder, held open by the SaveTarget
		std::string m_name;
		std::string m_path;
		SaveTarget::StepHook const* m_hook;
	};
}
