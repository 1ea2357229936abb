#include <Dicom/DicomSaveTarget.h>

#include <Dicom/DicomError.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/SaveJournal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tessaron::Dicom
{
	namespace
	{
		using SaveFolders::isPlainName;
		using SaveFolders::isTrusted;
		using SaveFolders::LeftoverParts;
		using SaveFolders::lockName;
		using SaveFolders::pendingLockName;
		using SaveFolders::replacedName;

		/// Attempts at a free temporary name before giving up (each draws 48 random bits).
		constexpr int stagingAttempts = 16;

		constexpr char const* nothingChangedText = "nothing at the target was changed";

		/// What is wrong with a leftover's journal that is not there, as said after its path.
		constexpr char const* missingJournalText = "is missing";

		/// Names a clean-up lists in a Warning before it counts the rest.
		constexpr std::size_t namesShown = 10;

		std::string errorText(int error)
		{
			return std::strerror(error);
		}

		/// "'a', 'b'" of the first `namesShown` names, and how many more there are.
		std::string quotedNames(std::vector<std::string> const& names)
		{
			std::string text;
			for (std::size_t i = 0; i < names.size() && i < namesShown; ++i)
				text += (i == 0 ? "'" : ", '") + names[i] + "'";
			if (names.size() > namesShown)
				text += " and " + std::to_string(names.size() - namesShown) + " more";
			return text;
		}

		std::string counted(std::size_t n, char const* singular, char const* plural)
		{
			return std::to_string(n) + " " + (n == 1 ? singular : plural);
		}

		/// `bytes` for a reader: "512 bytes", "12 KB", "3.5 MB", "150 MB" (1 KB is 1024 bytes).
		std::string sizeText(unsigned long long bytes)
		{
			if (bytes < 1024)
				return counted(static_cast<std::size_t>(bytes), "byte", "bytes");
			char const* const units[] = {"KB", "MB", "GB", "TB"};
			double value = static_cast<double>(bytes) / 1024.0;
			std::size_t unit = 0;
			while (value >= 1024.0 && unit + 1 < std::size(units))
			{
				value /= 1024.0;
				++unit;
			}
			char text[32];
			std::snprintf(text, sizeof text, value < 10.0 ? "%.1f %s" : "%.0f %s", value, units[unit]);
			return text;
		}

		/// The status of the entry `name` of the open folder `folder`, links not followed.
		std::optional<struct stat> statAt(int folder, std::string const& name)
		{
			struct stat status = {};
			if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
				return std::nullopt;
			return status;
		}

		std::optional<struct stat> statOf(int descriptor)
		{
			struct stat status = {};
			if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
				return std::nullopt;
			return status;
		}

		bool sameFile(struct stat const& a, struct stat const& b)
		{
			return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
		}

		/// The folder `name` of the open folder `folder`, opened without following a link: -1 with
		/// errno set otherwise.
		int openFolderAt(int folder, std::string const& name)
		{
			return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		}

		/// The entries of the open folder `descriptor` but "." and "..", sorted; nothing when it
		/// cannot be read.
		std::optional<std::vector<std::string>> entriesOf(int descriptor)
		{
			int const copy = descriptor >= 0 ? ::dup(descriptor) : -1;
			if (copy < 0)
				return std::nullopt;
			DIR* const folder = ::fdopendir(copy);
			if (!folder)
			{
				::close(copy);
				return std::nullopt;
			}
			::rewinddir(folder);
			std::vector<std::string> names;
			while (dirent const* entry = ::readdir(folder))
				if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
					names.emplace_back(entry->d_name);
			::closedir(folder);
			std::sort(names.begin(), names.end());
			return names;
		}

		std::vector<std::string> entriesIn(int descriptor)
		{
			return entriesOf(descriptor).value_or(std::vector<std::string>{});
		}

		/// Moves `from` in the open folder `fromFolder` to `to` in `toFolder` unless a file or
		/// folder is already there: 0, or the errno of the failed move (EEXIST when the name is
		/// taken). Linux moves without replacing in one step; elsewhere a hard link (which never
		/// replaces) does it for files, and only for folders on file systems without either a check
		/// and a rename remain, which a concurrent writer can slip between.
		int moveWithoutReplacing(int fromFolder, std::string const& from, int toFolder, std::string const& to)
		{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
			if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0)
				return 0;
			if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)   // the file system lacks the flag
				return errno;
#endif
			if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0)
			{
				::unlinkat(fromFolder, from.c_str(), 0);   // a link left behind goes with the temporary folder
				return 0;
			}
			if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK)
				return errno;
			if (statAt(toFolder, to))
				return EEXIST;
			return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
		}

		/// Swaps what `a` in `aFolder` and `b` in `bFolder` name in one step: 0, or the errno
		/// (ENOSYS where the system or file system cannot).
		int exchange(int aFolder, std::string const& a, int bFolder, std::string const& b)
		{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
			if (::renameat2(aFolder, a.c_str(), bFolder, b.c_str(), RENAME_EXCHANGE) == 0)
				return 0;
			return errno == EINVAL || errno == ENOTSUP ? ENOSYS : errno;
#else
			(void)aFolder;
			(void)a;
			(void)bFolder;
			(void)b;
			return ENOSYS;
#endif
		}

		int move(int fromFolder, std::string const& from, int toFolder, std::string const& to, ExistingFiles existing)
		{
			if (existing == ExistingFiles::Keep)
				return moveWithoutReplacing(fromFolder, from, toFolder, to);
			return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
		}

		bool nameTaken(int error)
		{
			return error == EEXIST || error == ENOTEMPTY;
		}

		/// Whether the folder open as `folder` is the one this save just made: the running user's,
		/// writable by no one else and empty. Whoever may rename entries where it was made could have
		/// put a folder of his own under its name before it was opened. (Made 0700; file systems with
		/// fixed modes, such as vfat, report more read bits, never another owner's.)
		bool isJustMade(int folder)
		{
			std::optional<struct stat> const status = statOf(folder);
			std::optional<std::vector<std::string>> const entries = entriesOf(folder);
			return status && S_ISDIR(status->st_mode) && status->st_uid == ::geteuid() && (status->st_mode & 022) == 0 && entries &&
			       entries->empty();
		}

		/// The mode a new folder gets: 0777 without the bits of the process's umask. Read where the
		/// system tells it; elsewhere set and set back, as nothing else tells it.
		mode_t newFolderMode()
		{
			std::ifstream status("/proc/self/status");
			for (std::string line; std::getline(status, line);)
				if (line.compare(0, 6, "Umask:") == 0)
					return static_cast<mode_t>(0777 & ~std::strtoul(line.c_str() + 6, nullptr, 8));
			mode_t const mask = ::umask(022);
			::umask(mask);
			return static_cast<mode_t>(0777 & ~mask);
		}

		/// Moves the file of identity `id` at `name` in `from` to the free name `name` in `into`:
		/// 0 when it was there and is now there, else the errno of what failed (ESTALE: another
		/// file stood there). What another writer put at `name` meanwhile is left there. A move by
		/// hard link that ended before it unlinked has left the file under both names.
		int takeOut(int from, int into, std::string const& name, SavedFileId const& id)
		{
			std::optional<struct stat> const before = statAt(from, name);
			if (!before || !id.matches(*before))
				return ESTALE;
			if (int const error = moveWithoutReplacing(from, name, into, name); error != 0)
			{
				std::optional<struct stat> const there = statAt(into, name);
				if (error == EEXIST && there && sameFile(*there, *before) && ::unlinkat(from, name.c_str(), 0) == 0)
					return 0;
				return error;
			}
			if (std::optional<struct stat> const moved = statAt(into, name); moved && sameFile(*moved, *before))
				return 0;
			moveWithoutReplacing(into, name, from, name);
			return ESTALE;
		}

		/// Puts the earlier file `name` of the open folder `aside` back at `name` in `target`,
		/// where a save's file of identity `id` stands, in one step: both swap places and that
		/// file, now aside, is removed. 0, or the errno of the swap that failed (nothing changed);
		/// ENOSYS where the file system cannot swap.
		int giveBack(int aside, int target, std::string const& name, SavedFileId const& id)
		{
			std::optional<struct stat> const before = statAt(target, name);
			if (!before || !id.matches(*before))
				return ESTALE;
			if (int const error = exchange(aside, name, target, name); error != 0)
				return error;
			if (std::optional<struct stat> const swapped = statAt(aside, name); swapped && sameFile(*swapped, *before))
			{
				// The earlier file is back. A save's own file that stays aside is known by its
				// identity to the next save, which removes it (dropOwnFilesSwappedBack).
				(void)::unlinkat(aside, name.c_str(), 0);
				return 0;
			}
			exchange(aside, name, target, name);
			return ESTALE;
		}

		/// Puts the earlier file `name` back from `aside` where the file of identity `id` stands in
		/// `target`: in one swap where the file system can; elsewhere that file is taken out into
		/// `staging` first and put back when the earlier file cannot follow. 0 or the errno.
		int putBackOver(int aside, int target, int staging, std::string const& name, SavedFileId const& id)
		{
			int const error = giveBack(aside, target, name, id);
			if (error != ENOSYS)
				return error;
			if (int const out = takeOut(target, staging, name, id); out != 0)
				return out;
			int const back = moveWithoutReplacing(aside, name, target, name);
			if (back != 0)
				moveWithoutReplacing(staging, name, target, name);
			return back;
		}

		void recordSpecialFile(ErrorRecorder const& recorder, std::string const& path, std::string const& kind, std::string const& unchanged)
		{
			recorder.registerError(Error::InvalidLocation, Error::Failure,
			                       "Could not save file: '" + path + "' is " + kind + ", not a regular file: a save never replaces it; " +
			                           unchanged);
		}

		/// A path a failed save could not put back as it was, and where its earlier file is kept
		/// (empty: it had none).
		struct Unrestored
		{
			std::string path;
			std::string keptAs;
		};

		/// What a failed save left at the target: nothing changed, or the paths that could not be
		/// put back as they were, with where their earlier files are.
		std::string outcomeText(std::vector<Unrestored> const& unrestored, std::string const& unchanged)
		{
			if (unrestored.empty())
				return unchanged;
			std::string text = "these could not be put back as they were:";
			for (std::size_t i = 0; i < unrestored.size(); ++i)
			{
				text += (i == 0 ? " '" : ", '") + unrestored[i].path + "'";
				if (!unrestored[i].keptAs.empty())
					text += " (its earlier file is kept as '" + unrestored[i].keptAs + "')";
			}
			return text;
		}

		void recordMoveFailure(ErrorRecorder const& recorder, std::string const& to, int error, std::string const& unchanged,
		                       std::vector<Unrestored> const& unrestored = {})
		{
			if (nameTaken(error))
				recorder.registerError(Error::InvalidLocation, Error::Failure,
				                       "Could not save file: '" + to +
				                           "' already exists and is not replaced (another save may have written it meanwhile); " +
				                           outcomeText(unrestored, unchanged));
			else
				recorder.registerError(Error::Unexpected, Error::Failure,
				                       "Could not save file: the written file cannot be moved to '" + to + "' (" + errorText(error) +
				                           "); " + outcomeText(unrestored, unchanged));
		}

		/// Undoes the moves of a failed file-by-file commit into `target` (at `targetPath`), last
		/// first: each earlier file the files put in place (the first `replaced.size()` of `placed`)
		/// replaced takes its name back from `aside` (at `asidePath`) in one swap where the file
		/// system can, so that no name is ever empty, and the files put in place at names that
		/// were free go back into the temporary folder `staging`. Each name given back is told to
		/// `hook` (Step::PutBack). What cannot be put back is added to `unrestored`; its earlier
		/// file stays aside, and the temporary folder with it.
		void undoMoves(int target, std::string const& targetPath, int staging, int aside, std::string const& asidePath,
		               std::vector<SaveJournal::Placed> const& placed, std::vector<bool> const& replaced, SaveTarget::StepHook const& hook,
		               std::vector<Unrestored>& unrestored)
		{
			for (std::size_t k = replaced.size(); k-- > 0;)
			{
				std::string const& name = placed[k].name;
				std::string const path = targetPath + "/" + name;
				int const error =
				    replaced[k] ? putBackOver(aside, target, staging, name, placed[k].id) : takeOut(target, staging, name, placed[k].id);
				if (error != 0)
					unrestored.push_back({path, replaced[k] ? asidePath + "/" + name : std::string()});
				else if (hook)
					hook(SaveTarget::Step::PutBack, path);
			}
		}

		std::string withoutTrailingSeparators(std::string path)
		{
			while (path.size() > 1 && path.back() == '/')
				path.pop_back();
			return path;
		}

		std::string parentOf(std::string const& path)
		{
			std::string parent = Filesystem::Path(path).parentPath().string();
			return parent.empty() ? "." : parent;
		}

		/// Whom a leftover that the trust rule refuses is named by: the owner of its first part that
		/// is not the running user's, else the running user (whose leftover others may write).
		uid_t ownerOf(LeftoverParts const& parts)
		{
			for (std::optional<struct stat> const* part : {&parts.folder, &parts.lock, &parts.replaced})
				if (*part && (*part)->st_uid != ::getuid())
					return (*part)->st_uid;
			return ::getuid();
		}

		/// The one sentence for a leftover that is not the running user's alone: named by its owner
		/// and its temporary folder `path` in `parent`, its records not read.
		std::string othersLeftoverText(uid_t owner, std::string const& parent, std::string const& path, bool live)
		{
			return "A save by uid " + std::to_string(owner) + (live ? " is in progress in '" : " did not finish in '") + parent +
			       "' (its temporary folder is '" + path + "'); the files here may be a mixed set";
		}

		/// Whether the lock file open as `lock` is held by a live save.
		bool lockHeld(int lock)
		{
			if (::flock(lock, LOCK_SH | LOCK_NB) == 0)
			{
				::flock(lock, LOCK_UN);
				return false;
			}
			return errno == EWOULDBLOCK;
		}

		// ---- Settling a leftover ----------------------------------------------------------------
		//
		// Maintainer's note. The trust rule is SaveFolders::isTrusted, the one place that decides
		// it, for the settle and its lock, the naming of a leftover by loads and by saves beside it,
		// and the save command's emptiness check: the parts of a leftover (its folder, its lock file
		// and its "replaced") are judged as opened, without following links. A leftover it refuses is
		// left exactly as it is and only named, by its owner and its folder: in a folder others may
		// write, its records may have been chosen by someone else to make this save move, plant or
		// delete files. Every act goes through descriptors: the folder the save stands in is opened
		// once, the temporary folder, its "replaced", its lock file and a sibling target folder from
		// it without following links, and each move or removal is of one name relative to them. The
		// save's own writes do the same: each staged file is created new (O_EXCL, no links followed)
		// in the temporary folder the save made, checked and holds open, written, synced and closed
		// through that one descriptor, and a folder renamed into place is compared with the one held. A
		// journal's target is only the folder the temporary folder stands in or, for a save staged
		// beside its target, the sibling of the recorded name whose device and inode are the
		// recorded ones; a file is taken out only when it is the user's and has the identity the
		// journal recorded for it. A leftover whose journal is gone or cannot be read (not a file,
		// or beyond a journal's size) is never acted on, only named with what its "replaced" holds.
		// What a settle put back, in the target folder and in "replaced", is on the disk before its
		// journal goes, so that a crash cannot leave earlier files neither back nor recorded.
		// A save removes its earlier files only once its commit record is on the disk; a record it
		// cannot make durable is taken back (and checked gone) before any earlier file moves back,
		// so that a journal which says committed never meets a put-back cut short. Its lock file
		// goes last, once "replaced" is empty and gone. Even so, the settle of a committed journal
		// removes an earlier file only where the target's name holds that save's own file.
		//
		// The order a save keeps, on which the settle relies: nothing is moved before the journal's
		// "/target" record, the lock file, the temporary folder and the folder it stands in are on
		// the disk (journalCommit), and "replaced" is made only after that (makeReplaced). So a
		// leftover whose journal holds no "/target" record and that has no "replaced" moved nothing:
		// what it holds are copies its save wrote, whatever a power cut left of its journal (nothing,
		// or NUL bytes where the file system had grown it). The next save removes such a leftover when
		// every entry but the lock file is a regular file of the user's and its journal either lists
		// them all or holds nothing readable; one whose readable list leaves out a file there is only
		// named. A journal that holds nothing readable beside an empty "replaced" (only damage to
		// the lock file makes one) counts alike: whatever its save moved, no earlier file is left
		// in the folder, only copies it wrote. A change that moves anything earlier, or makes
		// "replaced" before the records are on the disk, breaks that rule and lets a settle remove
		// an earlier file.

		/// Why an earlier file stays aside, or a placed file stays in place.
		struct Kept
		{
			std::string name;
			int error;   ///< the errno of the move that failed; EEXIST: its name holds another file
		};

		/// What settling one stale temporary folder did.
		struct Settlement
		{
			/// Where the interrupted save put its files, as far as its journal tells.
			enum class Target
			{
				None,      ///< its commit had not begun, or ended
				Known,     ///< the folder its journal names, with its recorded identity
				Unknown,   ///< its journal no longer tells
				Moved      ///< the folder of that name is not the one it wrote into
			};
			Target target = Target::None;
			std::string targetFolder;             ///< the path of the target folder, where known
			std::vector<std::string> takenOut;    ///< its files taken out of the target folder again
			std::vector<std::string> putBack;     ///< earlier files put back there
			std::vector<std::string> changed;     ///< its files changed since they were put in place: they stay
			std::vector<Kept> stayingInPlace;     ///< its files that could not be taken out
			std::vector<Kept> keptAside;          ///< earlier files that stay in "replaced"
			std::vector<std::string> unremoved;   ///< files replaced by a commit that ended which cannot be removed
			int unremovedError = 0;               ///< why the first of them cannot
			std::vector<std::string> removedEarlier;   ///< files replaced by a commit that ended, removed as their names hold its files
			/// Its own files that a put-back had swapped into "replaced" for the earlier files, now
			/// back in place, removed: they were no earlier files.
			std::vector<std::string> ownCopiesRemoved;
			std::vector<std::string> ownCopiesKept;   ///< such files that cannot be removed
			int ownCopiesError = 0;                   ///< why the first of them cannot
			bool committed = false;               ///< its journal says its commit ended
			std::vector<std::string> removed;     ///< the temporary folder's files removed
			std::vector<std::string> unjournalled;   ///< files in a temporary folder without a journal it can read
			/// What is wrong with its journal when its target is unknown, after the lock file's path
			/// ("is missing", "is empty", ...).
			std::string journalDamage;
			/// The text naming a leftover that moved nothing and holds files its journal does not
			/// account for, which is left as it is.
			std::string leftFiles;
			bool folderRemoved = false;
			int folderError = 0;                  ///< why the folder stayed after its files were removed
			int syncError = 0;                    ///< why what was put back could not be made durable: the journal stays
			/// The text naming a leftover the trust rule refuses, which is left as it is.
			std::string untrusted;

			/// Whether the target is as it was before the interrupted save, as far as this settle changed it.
			bool whole() const
			{
				return changed.empty() && stayingInPlace.empty() && keptAside.empty() && target != Target::Unknown && target != Target::Moved &&
				       !(committed && !putBack.empty());
			}
			/// Whether the settle concerned the interrupted save's target.
			bool touchedTarget() const { return !takenOut.empty() || !putBack.empty() || !whole(); }
		};

		/// The lock file in the open temporary folder `folder` when it is a file or a folder (what
		/// else stands there is not opened: a device may act on being opened), or -1.
		int openLock(int folder)
		{
			std::optional<struct stat> const status = statAt(folder, lockName);
			if (!status || !(S_ISREG(status->st_mode) || S_ISDIR(status->st_mode)))
				return -1;
			return ::openat(folder, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		}

		/// A temporary folder found beside a save or a load, open: the folder it stands in (not
		/// owned), the temporary folder, its "replaced" and its lock file (each -1 when it is not
		/// there or cannot be opened), all opened without following links.
		struct Leftover
		{
			int parent;
			std::string parentPath;
			std::string name;
			int folder = -1;
			int replaced = -1;
			int lock = -1;

			Leftover(int parent, std::string parentPath, std::string name)
			    : parent(parent)
			    , parentPath(std::move(parentPath))
			    , name(std::move(name))
			    , folder(openFolderAt(parent, this->name))
			    , replaced(folder >= 0 ? openFolderAt(folder, replacedName) : -1)
			    , lock(openLock(folder))
			{
			}
			~Leftover()
			{
				for (int const descriptor : {lock, replaced, folder})
					if (descriptor >= 0)
						::close(descriptor);
			}
			Leftover(Leftover const&) = delete;
			Leftover& operator=(Leftover const&) = delete;

			std::string path() const { return parentPath + "/" + name; }
			std::string replacedPath() const { return path() + "/" + replacedName; }

			/// Its parts for the trust rule: a lock file or "replaced" that is there but could not
			/// be opened counts by its entry (a link is everyone's to write).
			LeftoverParts parts() const
			{
				return {statOf(folder), lock >= 0 ? statOf(lock) : statAt(folder, lockName),
				        replaced >= 0 ? statOf(replaced) : statAt(folder, replacedName)};
			}
			/// Whether an entry "replaced" is there that is not a folder (a link, say): no save's.
			bool replacedNoFolder() const { return replaced < 0 && statAt(folder, replacedName).has_value(); }
			/// Whether its lock file is a journal a save may have written: a regular file.
			bool lockIsFile() const
			{
				std::optional<struct stat> const status = statOf(lock);
				return status && S_ISREG(status->st_mode);
			}
		};

		/// The records of the leftover's journal; nothing when there are none to go by, and then
		/// `damage` says why, as said after the lock file's path ("is missing", "is not a file"...).
		std::optional<SaveJournal::Records> readJournal(Leftover const& leftover, std::string& damage)
		{
			SaveJournal::Unreadable why = SaveJournal::Unreadable::Failed;
			std::optional<SaveJournal::Records> records = leftover.lock >= 0 ? SaveJournal::read(leftover.lock, &why) : std::nullopt;
			if (records)
				return records;
			std::optional<struct stat> const entry = statAt(leftover.folder, lockName);
			if (!entry)
				damage = missingJournalText;
			else if (!S_ISREG(entry->st_mode) || why == SaveJournal::Unreadable::NotAFile)
				damage = "is not a file";
			else if (why == SaveJournal::Unreadable::TooLarge)
				damage = "is too large for a journal";
			else
				damage = "cannot be read";
			return std::nullopt;
		}

		/// What is wrong with a journal that can be read but does not tell where its save's
		/// earlier files belong, as said after the lock file's path.
		std::string targetlessText(SaveJournal::Records const& journal)
		{
			return journal.blank ? "is empty" : "holds no record of its target folder";
		}

		/// Whether the leftover holds no earlier file: it has no "replaced", or an empty one.
		bool nothingAside(Leftover const& leftover)
		{
			if (!statAt(leftover.folder, replacedName))
				return true;
			std::optional<std::vector<std::string>> const entries = entriesOf(leftover.replaced);
			return entries && entries->empty();
		}

		/// The entries `entries` of the leftover, but its lock file, that are not known to be files
		/// its save wrote: a regular file of the user's is one when its journal lists it, or, when
		/// its journal holds nothing readable (so no record of a commit, see the note above on the
		/// order a save keeps) and it holds no earlier file, anyway.
		std::vector<std::string> notWritten(Leftover const& leftover, SaveJournal::Records const& journal,
		                                    std::vector<std::string> const& entries)
		{
			std::set<std::string> const listed(journal.written.begin(), journal.written.end());
			bool const anyFile = journal.blank && nothingAside(leftover);
			std::vector<std::string> names;
			for (std::string const& name : entries)
			{
				if (name == lockName)
					continue;
				std::optional<struct stat> const status = statAt(leftover.folder, name);
				if (!status || !S_ISREG(status->st_mode) || status->st_uid != ::getuid() || !(anyFile || listed.count(name)))
					names.push_back(name);
			}
			return names;
		}

		/// Whether the leftover, of entries `entries`, holds nothing but its lock file, files its
		/// save wrote (notWritten) and a "replaced" folder: the files a settle removes.
		bool onlyWrittenFiles(Leftover const& leftover, SaveJournal::Records const& journal, std::vector<std::string> const& entries)
		{
			std::vector<std::string> const others = notWritten(leftover, journal, entries);
			return std::all_of(others.begin(), others.end(), [&leftover](std::string const& name) {
				std::optional<struct stat> const status = statAt(leftover.folder, name);
				return name == replacedName && status && S_ISDIR(status->st_mode);
			});
		}

		/// The target folder a journal names, opened from the folder the temporary folder stands
		/// in and checked to be the one recorded; -1 when it is not (`target` says why).
		int openTarget(Leftover const& leftover, SaveJournal::Records const& journal, Settlement& done)
		{
			if (!journal.target)
			{
				done.target = Settlement::Target::Unknown;
				return -1;
			}
			done.targetFolder = *journal.target == "." ? leftover.parentPath : leftover.parentPath + "/" + *journal.target;
			int const target = *journal.target == "." ? ::dup(leftover.parent) : openFolderAt(leftover.parent, *journal.target);
			std::optional<struct stat> const status = statOf(target);
			// A sibling is only known by its recorded identity; the folder the temporary folder
			// stands in is that folder by where it is.
			bool const recorded = journal.targetId ? status && status->st_dev == journal.targetId->first &&
			                                             status->st_ino == journal.targetId->second
			                                       : *journal.target == "." && status;
			if (recorded)
			{
				done.target = Settlement::Target::Known;
				return target;
			}
			if (target >= 0)
				::close(target);
			done.target = Settlement::Target::Moved;
			return -1;
		}

		/// The earlier files in "replaced", by name.
		std::vector<std::string> earlierFiles(Leftover const& leftover)
		{
			std::vector<std::string> names = entriesIn(leftover.replaced);
			names.erase(std::remove_if(names.begin(), names.end(), [](std::string const& name) { return !isPlainName(name); }),
			            names.end());
			return names;
		}

		/// Whether `name` in "replaced" is a file of the interrupted save itself, not an earlier
		/// file: a put-back swaps the earlier file with the save's file in one step and then removes
		/// that file, so a save ended between the two leaves it there, its earlier file back in
		/// place. Known by the device and inode its journal recorded, in the user's own private
		/// "replaced".
		bool isOwnCopy(Leftover const& leftover, SaveJournal::Records const& journal, std::string const& name)
		{
			SaveJournal::Placed const* const placed = journal.placedFile(name);
			std::optional<struct stat> const there = placed ? statAt(leftover.replaced, name) : std::nullopt;
			return there && placed->id.sameInode(*there);
		}

		/// The earlier files in "replaced" of a save whose commit did not end, by name; the save's
		/// own files there (isOwnCopy) go to `ownCopies` instead.
		std::vector<std::string> earlierFiles(Leftover const& leftover, SaveJournal::Records const& journal,
		                                      std::vector<std::string>& ownCopies)
		{
			std::vector<std::string> earlier;
			for (std::string const& name : earlierFiles(leftover))
				(isOwnCopy(leftover, journal, name) ? ownCopies : earlier).push_back(name);
			return earlier;
		}

		/// Removes from "aside" and from "replaced" the files of the interrupted save itself that a
		/// put-back had swapped there (isOwnCopy): their earlier files are back in place already.
		void dropOwnFilesSwappedBack(Leftover const& leftover, SaveJournal::Records const& journal, std::set<std::string>& aside,
		                             Settlement& done)
		{
			for (auto name = aside.begin(); name != aside.end();)
			{
				if (!isOwnCopy(leftover, journal, *name))
				{
					++name;
					continue;
				}
				if (::unlinkat(leftover.replaced, name->c_str(), 0) == 0 || errno == ENOENT)
					done.ownCopiesRemoved.push_back(*name);
				else
				{
					if (done.ownCopiesKept.empty())
						done.ownCopiesError = errno;
					done.ownCopiesKept.push_back(*name);
				}
				name = aside.erase(name);
			}
		}

		/// Makes what a settle moved durable, in the target folder open as `target` and in
		/// "replaced", before the journal that records it can go; `done.syncError` says when it
		/// cannot be.
		void syncPutBack(Leftover const& leftover, int target, SaveTarget::StepHook const& hook, Settlement& done)
		{
			if (done.takenOut.empty() && done.putBack.empty() && done.ownCopiesRemoved.empty() && done.removedEarlier.empty())
				return;
			std::pair<int, std::string> const folders[] = {{target, done.targetFolder}, {leftover.replaced, leftover.replacedPath()}};
			for (auto const& [folder, path] : folders)
			{
				if (folder < 0)
					continue;
				if (::fsync(folder) != 0)
				{
					done.syncError = errno;
					return;
				}
				if (hook)
					hook(SaveTarget::Step::Synced, path);
			}
		}

		/// Undoes at its target what the interrupted save of `journal` did there: each file it put
		/// in place (known by its identity) goes, and each earlier file in "replaced" goes back to
		/// its name where that is free. A file is only taken out where its earlier file can take
		/// its place (one swap), so that no name is left empty that was not before; what cannot move
		/// stays with the system's reason. What it moved is then made durable (syncPutBack).
		/// After a commit that its journal says ended: an earlier file in "replaced" is removed only
		/// where its name in the target holds the interrupted save's own file (by the identity its
		/// journal recorded); where the name is free it goes back, and elsewhere it stays, named.
		/// What it moved is then made durable (syncPutBack).
		void settleCommitted(Leftover const& leftover, SaveJournal::Records const& journal, SaveTarget::StepHook const& hook,
		                     Settlement& done)
		{
			done.committed = true;
			std::vector<std::string> const earlier = earlierFiles(leftover);
			if (earlier.empty())
				return;
			int const target = openTarget(leftover, journal, done);
			if (target < 0)
			{
				for (std::string const& name : earlier)
					done.keptAside.push_back({name, 0});
				return;
			}
			for (std::string const& name : earlier)
			{
				SaveJournal::Placed const* const placed = journal.placedFile(name);
				std::optional<struct stat> const at = statAt(target, name);
				if (placed && at && placed->id.matches(*at))
				{
					if (::unlinkat(leftover.replaced, name.c_str(), 0) == 0 || errno == ENOENT)
						done.removedEarlier.push_back(name);
					else
					{
						if (done.unremoved.empty())
							done.unremovedError = errno;
						done.unremoved.push_back(name);
					}
					continue;
				}
				int const error = at ? EEXIST : moveWithoutReplacing(leftover.replaced, name, target, name);
				if (error == 0)
					done.putBack.push_back(name);
				else
					done.keptAside.push_back({name, error});
			}
			syncPutBack(leftover, target, hook, done);
			::close(target);
		}

		void putTargetBack(Leftover const& leftover, SaveJournal::Records const& journal, SaveTarget::StepHook const& hook,
		                   Settlement& done)
		{
			if (journal.committed)
			{
				settleCommitted(leftover, journal, hook, done);
				return;
			}
			std::vector<std::string> const earlier = earlierFiles(leftover);
			if (!journal.target && earlier.empty())
				return;
			int const target = openTarget(leftover, journal, done);
			std::set<std::string> aside(earlier.begin(), earlier.end());
			dropOwnFilesSwappedBack(leftover, journal, aside, done);
			if (target < 0)
			{
				for (std::string const& name : aside)
					done.keptAside.push_back({name, 0});
				syncPutBack(leftover, -1, hook, done);
				return;
			}
			for (SaveJournal::Placed const& placed : journal.placed)
			{
				std::optional<struct stat> const at = statAt(target, placed.name);
				if (!at)
					continue;
				if (!placed.id.matches(*at))
				{
					if (placed.id.changedAt(*at))
						done.changed.push_back(placed.name);
					continue;
				}
				int const error = aside.count(placed.name)
				                      ? putBackOver(leftover.replaced, target, leftover.folder, placed.name, placed.id)
				                      : takeOut(target, leftover.folder, placed.name, placed.id);
				if (error == ESTALE)
					continue;
				if (error != 0)
				{
					done.stayingInPlace.push_back({placed.name, error});
					if (aside.erase(placed.name))
						done.keptAside.push_back({placed.name, error});
					continue;
				}
				done.takenOut.push_back(placed.name);
				if (aside.erase(placed.name))
					done.putBack.push_back(placed.name);
			}
			for (std::string const& name : aside)
			{
				int const error = moveWithoutReplacing(leftover.replaced, name, target, name);
				if (error == 0)
					done.putBack.push_back(name);
				else
					done.keptAside.push_back({name, error});
			}
			std::sort(done.putBack.begin(), done.putBack.end());
			syncPutBack(leftover, target, hook, done);
			::close(target);
		}

		/// Removes the temporary folder (open as `folder` under `name` in `parent`) when its entry
		/// there is still that folder; rmdir removes nothing but an empty folder.
		int removeFolder(int parent, std::string const& name, int folder)
		{
			std::optional<struct stat> const there = statAt(parent, name);
			std::optional<struct stat> const open = statOf(folder);
			if (!there || !open || !sameFile(*there, *open))
				return ENOENT;
			return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
		}

		/// Removes the files of the settled temporary folder when it holds nothing but the lock
		/// file, the written files its journal lists (notWritten) and "replaced"; the lock file and the folder
		/// too unless earlier files stay in "replaced". After a commit that put every file in
		/// place, the files in "replaced" are the replaced ones, and go too.
		void removeWritten(Leftover const& leftover, SaveJournal::Records const& journal, SaveTarget::StepHook const& hook,
		                   Settlement& done)
		{
			std::optional<std::vector<std::string>> const entries = entriesOf(leftover.folder);
			if (!entries || !onlyWrittenFiles(leftover, journal, *entries))
				return;
			for (std::string const& name : *entries)
			{
				if (name == lockName || name == replacedName)
					continue;
				// A copy that cannot be removed keeps the journal, and so the folder, for the next save.
				if (::unlinkat(leftover.folder, name.c_str(), 0) != 0 && errno != ENOENT)
				{
					done.folderError = errno;
					return;
				}
				done.removed.push_back(name);
			}
			// The journal stays with the earlier files, for the next save to put them back.
			if (!entriesIn(leftover.replaced).empty() || (::unlinkat(leftover.folder, replacedName, AT_REMOVEDIR) != 0 && errno != ENOENT))
				return;
			if (::unlinkat(leftover.folder, lockName, 0) == 0)
				done.removed.push_back(lockName);
			if (hook)
				hook(SaveTarget::Step::CleanedFiles, leftover.path());
			done.folderError = removeFolder(leftover.parent, leftover.name, leftover.folder);
			done.folderRemoved = done.folderError == 0;
		}

		/// What a temporary folder holds besides its journal and its "replaced".
		std::vector<std::string> unjournalledEntries(Leftover const& leftover)
		{
			std::vector<std::string> names = entriesIn(leftover.folder);
			names.erase(std::remove_if(names.begin(), names.end(),
			                           [&](std::string const& name) { return name == lockName || (name == replacedName && leftover.replaced >= 0); }),
			            names.end());
			return names;
		}

		/// What a temporary folder without a journal that can be read holds, named and left: the
		/// earlier files in its "replaced", whose target no journal tells, and its other files;
		/// `damage` says what is wrong with its journal.
		void nameWithoutJournal(Leftover const& leftover, std::string const& damage, Settlement& done)
		{
			done.journalDamage = damage;
			for (std::string const& name : earlierFiles(leftover))
				done.keptAside.push_back({name, 0});
			if (!done.keptAside.empty())
				done.target = Settlement::Target::Unknown;
			done.unjournalled = unjournalledEntries(leftover);
		}

		/// A temporary folder without its lock file: a save ended between making the folder and
		/// naming its lock file, or while it removed the folder. One that holds nothing, or only
		/// its pending lock file (which is locked first, as a live save holds it), is removed, as
		/// is an empty "replaced"; what one holds besides is named.
		void removeUnjournalled(Leftover const& leftover, Settlement& done)
		{
			::unlinkat(leftover.folder, replacedName, AT_REMOVEDIR);
			std::vector<std::string> const entries = entriesIn(leftover.folder);
			if (entries.size() == 1 && entries[0] == pendingLockName)
			{
				int const pending = ::openat(leftover.folder, pendingLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
				std::optional<struct stat> const status = statOf(pending);
				bool const stale = status && S_ISREG(status->st_mode) && isTrusted({statOf(leftover.folder), status, std::nullopt}) &&
				                   ::flock(pending, LOCK_EX | LOCK_NB) == 0;
				if (stale && ::unlinkat(leftover.folder, pendingLockName, 0) == 0)
					done.removed.push_back(pendingLockName);
				if (pending >= 0)
					::close(pending);
				if (!stale)
					return;
			}
			else if (!entries.empty())
			{
				nameWithoutJournal(leftover, missingJournalText, done);
				return;
			}
			done.folderError = removeFolder(leftover.parent, leftover.name, leftover.folder);
			done.folderRemoved = done.folderError == 0;
		}

		/// For a leftover that holds no earlier file and none of whose files is in place: a
		/// sentence naming the files it holds besides its lock file (its own files in "replaced"
		/// among them, isOwnCopy), with their size, and saying whether the next save removes them
		/// (when its journal accounts for every one) or what to do; with `onlyWhenKept`, empty when
		/// the next save removes them.
		std::string leftFilesText(Leftover const& leftover, SaveJournal::Records const& journal, bool onlyWhenKept)
		{
			std::optional<std::vector<std::string>> const entries = entriesOf(leftover.folder);
			if (!entries)
				return std::string();
			auto const isReplaced = [&leftover](std::string const& name) { return name == replacedName && leftover.replaced >= 0; };
			std::vector<std::string> files;
			unsigned long long bytes = 0;
			auto const add = [&files, &bytes](int folder, std::string const& name) {
				files.push_back(name);
				if (std::optional<struct stat> const status = statAt(folder, name); status && S_ISREG(status->st_mode))
					bytes += static_cast<unsigned long long>(status->st_size);
			};
			for (std::string const& name : *entries)
				if (name != lockName && !isReplaced(name))
					add(leftover.folder, name);
			std::vector<std::string> ownCopies;
			earlierFiles(leftover, journal, ownCopies);
			for (std::string const& name : ownCopies)
				add(leftover.replaced, name);
			std::vector<std::string> unaccounted = notWritten(leftover, journal, *entries);
			unaccounted.erase(std::remove_if(unaccounted.begin(), unaccounted.end(), isReplaced), unaccounted.end());
			if (onlyWhenKept && unaccounted.empty())
				return std::string();
			std::string text = "An earlier save did not finish in '" + leftover.parentPath + "': its temporary folder '" +
			                   leftover.path() + "' holds ";
			if (files.empty())
				return text + "nothing but its journal; the next save into that folder removes it";
			text += counted(files.size(), "file", "files") + " (" + sizeText(bytes) + ")";
			if (unaccounted.empty())
				return text + " that it wrote, which " + (files.size() == 1 ? "is" : "are") +
				       " not loaded from there; the next save into that folder removes it";
			bool const one = unaccounted.size() == 1;
			text += std::string(" that ") + (files.size() == 1 ? "is" : "are") + " not loaded from there, " +
			        std::to_string(unaccounted.size()) + " of which its journal does not list as its own (" + quotedNames(unaccounted) +
			        "), so no save removes the folder: look at ";
			if (unaccounted.size() == files.size())
				return text + (one ? "it" : "them");
			return text + (one ? "that one" : "those") + "; the others are copies that save wrote, to be removed with the folder";
		}

		/// Settles the temporary folder `name` in the open folder `parent` of a save that ended
		/// without removing it. Only a folder proven to be one and trusted is touched: the trust
		/// rule takes it (see the note above), it has the lock file and nobody holds the lock (a
		/// live save holds it wherever it runs, as far as the file system passes locks on). One the
		/// rule refuses is only named; one whose journal cannot be read is named with what it holds.
		Settlement settle(int parent, std::string const& parentPath, std::string const& name, SaveTarget::StepHook const& hook)
		{
			Settlement done;
			Leftover const leftover(parent, parentPath, name);
			LeftoverParts const parts = leftover.parts();
			if (!parts.folder)
				return done;
			if (!isTrusted(parts))
			{
				done.untrusted = othersLeftoverText(ownerOf(parts), parentPath, leftover.path(), leftover.lock >= 0 && lockHeld(leftover.lock));
				return done;
			}
			// A "replaced" that cannot be opened as a folder is no save's: all is left.
			if (leftover.replacedNoFolder())
				return done;
			if (!parts.lock)
				removeUnjournalled(leftover, done);
			else if (!leftover.lockIsFile() || ::flock(leftover.lock, LOCK_EX | LOCK_NB) == 0)
			{
				std::string damage;
				std::optional<SaveJournal::Records> const journal = readJournal(leftover, damage);
				if (!journal)
					nameWithoutJournal(leftover, damage, done);
				else
				{
					done.journalDamage = targetlessText(*journal);
					putTargetBack(leftover, *journal, hook, done);
					if (done.syncError == 0)
						removeWritten(leftover, *journal, hook, done);
					// What stays: with earlier files whose place is unknown, named with them; else,
					// when nothing else is told of it, its files, as a load names them.
					if (done.target == Settlement::Target::Unknown && !done.keptAside.empty())
						done.unjournalled = unjournalledEntries(leftover);
					else if (done.removed.empty() && !done.folderRemoved && done.syncError == 0 && done.keptAside.empty() &&
					         done.ownCopiesKept.empty() && done.unremoved.empty() && nothingAside(leftover))
						done.leftFiles = leftFilesText(leftover, *journal, true);
				}
			}
			return done;
		}

		/// "it stays" or "they stay": of `n` files.
		std::string stay(std::size_t n)
		{
			return n == 1 ? "it stays" : "they stay";
		}

		/// "stays" or "stay": the verb of `n` files.
		std::string stays(std::size_t n)
		{
			return n == 1 ? "stays" : "stay";
		}

		/// For a save beside it and for a load or listing: the one sentence for a leftover of the
		/// user's in `parentPath`, its temporary folder `path`, whose journal `damage` (as said after
		/// the lock file's path) no longer tells where the earlier files `aside` in its "replaced"
		/// belong, nor what its other files `others` are: that no save acts on them, and what the
		/// user can do. Empty when it holds neither.
		std::string withoutTargetText(std::string const& parentPath, std::string const& path, std::string const& damage,
		                              std::vector<std::string> const& aside, std::vector<std::string> const& others)
		{
			std::string const journal = "its journal '" + path + "/" + lockName + "' " + damage;
			bool const one = others.size() == 1;
			std::string const copies = std::string(one ? "it is a copy" : "they are copies") + " that save wrote, to be removed with the folder";
			if (aside.empty())
				return others.empty() ? std::string()
				                      : "An earlier save did not finish in '" + parentPath + "' and left " +
				                            counted(others.size(), "file", "files") + " in '" + path + "' (" + quotedNames(others) +
				                            "), and " + journal + ": " + (one ? "it is" : "they are") +
				                            " not loaded from there, and no save removes " + (one ? "it" : "them") + "; " + copies;
			bool const oneAside = aside.size() == 1;
			std::string text = "An earlier save did not finish in '" + parentPath + "', and " + journal + ", so nothing tells where the " +
			                   counted(aside.size(), "earlier file", "earlier files") + " it moved aside belong" + (oneAside ? "s" : "") +
			                   ": " + (oneAside ? "it is" : "they are") + " in '" + path + "/" + replacedName + "' (" + quotedNames(aside) +
			                   ") and the files here may be a mixed set: look at " +
			                   (oneAside ? "it and move it back where it belongs" : "them and move each back where it belongs");
			if (!others.empty())
				text += "; the other " + counted(others.size(), "file", "files") + " in '" + path + "' (" + quotedNames(others) + ") " +
				        (one ? "is not loaded from there: " : "are not loaded from there: ") + copies;
			return text;
		}

		/// The Warnings of one settled temporary folder `path` in `parentPath`.
		void reportSettlement(Settlement const& done, std::string const& parentPath, std::string const& path, ErrorRecorder const& recorder)
		{
			auto const warn = [&recorder](std::string const& text) { recorder.registerError(Error::InvalidLocation, Error::Warning, text); };
			if (!done.untrusted.empty())
				warn(done.untrusted);
			std::string const earlier = "An earlier save into '" + done.targetFolder + "' ended before it finished";
			std::string const replaced = "'" + path + "/" + replacedName + "'";
			bool const whole = done.whole();
			if (!done.takenOut.empty() || !done.putBack.empty() || !done.ownCopiesRemoved.empty())
			{
				std::string text = earlier + ": ";
				if (!done.takenOut.empty())
					text += "the " + counted(done.takenOut.size(), "file", "files") + " it had put in place (" + quotedNames(done.takenOut) +
					        ") " + (done.takenOut.size() == 1 ? "was" : "were") + " taken out";
				if (!done.putBack.empty())
					text += std::string(done.takenOut.empty() ? "" : " and ") + "the " +
					        counted(done.putBack.size(), "earlier file", "earlier files") + " it had moved aside (" +
					        quotedNames(done.putBack) + ") " + (done.putBack.size() == 1 ? "was" : "were") + " put back";
				if (std::size_t const own = done.ownCopiesRemoved.size(); own > 0)
					text += std::string(done.takenOut.empty() && done.putBack.empty() ? "" : "; ") + "the " +
					        counted(own, "earlier file", "earlier files") + " it had moved aside and then put back itself (" +
					        quotedNames(done.ownCopiesRemoved) + ") " + (own == 1 ? "was" : "were") + " in place already, and " +
					        (own == 1 ? "its own file" : "its own files") + " of " + (own == 1 ? "that name" : "those names") +
					        " that the put-back had left in " + replaced + " " + (own == 1 ? "was" : "were") + " removed";
				if (whole)
					text += ", so it is as it was before that save";
				warn(text);
			}
			if (!done.removedEarlier.empty())
				warn("An earlier save into '" + done.targetFolder + "' put all its files in place before it ended: the " +
				     counted(done.removedEarlier.size(), "earlier file", "earlier files") + " it replaced (" +
				     quotedNames(done.removedEarlier) + ") " + (done.removedEarlier.size() == 1 ? "was" : "were") + " removed from " +
				     replaced + ", as " +
				     (done.removedEarlier.size() == 1 ? "its name holds the file" : "their names hold the files") + " that save wrote");
			if (!done.ownCopiesKept.empty())
				warn(earlier + ", and " + counted(done.ownCopiesKept.size(), "file", "files") +
				     " of its own that its put-back had left in " + replaced + " cannot be removed (" + errorText(done.ownCopiesError) +
				     "): " + stay(done.ownCopiesKept.size()) + ", with its journal, for the next save there to remove: " +
				     quotedNames(done.ownCopiesKept));
			if (!done.unremoved.empty())
				warn(earlier + ", after it put all its files in place, and " +
				     counted(done.unremoved.size(), "file it replaced cannot", "files it replaced cannot") + " be removed (" +
				     errorText(done.unremovedError) + "): " + stay(done.unremoved.size()) + " in '" + path + "/" + replacedName +
				     "', with its journal, for the next save there to remove: " + quotedNames(done.unremoved));
			if (!done.changed.empty())
				warn(earlier + ", and " + counted(done.changed.size(), "file", "files") + " it had put in place " +
				     (done.changed.size() == 1 ? "was" : "were") + " changed since (" + quotedNames(done.changed) + "): " +
				     (done.changed.size() == 1 ? "it stays" : "they stay") + " where " + (done.changed.size() == 1 ? "it is" : "they are") +
				     ", so the folder may hold a mixed set");
			// One Warning per reason, in the order the reasons first came.
			auto const byReason = [](std::vector<Kept> const& kept) {
				std::vector<std::pair<int, std::vector<std::string>>> groups;
				for (Kept const& one : kept)
				{
					auto group = std::find_if(groups.begin(), groups.end(), [&one](auto const& g) { return g.first == one.error; });
					if (group == groups.end())
						group = groups.insert(groups.end(), {one.error, {}});
					group->second.push_back(one.name);
				}
				return groups;
			};
			for (auto const& [error, names] : byReason(done.stayingInPlace))
				warn(earlier + ", and " + counted(names.size(), "file", "files") + " it had put in place cannot be taken out (" +
				     errorText(error) + "): " + stay(names.size()) + " there, so the folder may hold a mixed set: " + quotedNames(names));
			std::string const& aside = replaced;
			for (auto const& [error, names] : byReason(done.keptAside))
			{
				std::string const what = counted(names.size(), "earlier file", "earlier files") + " it had moved aside";
				if (done.target == Settlement::Target::Unknown)
					continue;   // told with what is wrong with its journal, below
				if (done.target == Settlement::Target::Moved)
					warn(earlier + ", but that is no longer the folder it wrote into (it was renamed or replaced since): its files "
					               "there were not taken out, and the " +
					     what + " " + stays(names.size()) + " in " + aside + ": " + quotedNames(names));
				else if (error == EEXIST || error == ENOTEMPTY)
					warn(earlier + ", and " + what + " cannot be put back, as " +
					     (names.size() == 1 ? "its name holds another file: " : "their names hold other files: ") + stay(names.size()) +
					     " in " + aside + ": " + quotedNames(names));
				else
					warn(earlier + ", and " + what + " cannot be put back (" + errorText(error) + "): " + stay(names.size()) + " in " + aside +
					     ": " + quotedNames(names));
			}
			if (done.target == Settlement::Target::Moved && done.keptAside.empty())
				warn(earlier + ", but that is no longer the folder it wrote into (it was renamed or replaced since): any files it put "
				               "there were not taken out");
			std::vector<std::string> keptNames;
			for (Kept const& kept : done.keptAside)
				keptNames.push_back(kept.name);
			if (std::string const text = withoutTargetText(parentPath, path, done.journalDamage,
			                                               done.target == Settlement::Target::Unknown ? keptNames : std::vector<std::string>{},
			                                               done.unjournalled);
			    !text.empty())
				warn(text);
			if (!done.leftFiles.empty())
				warn(done.leftFiles);
			if (done.syncError != 0)
				warn(earlier + ", and what was put back there cannot be made durable (" + errorText(done.syncError) + "): '" + path +
				     "' stays with its journal, for the next save there to finish");
			if (done.folderRemoved)
				warn("Removed '" + path + "', the temporary folder of an earlier save that ended before it finished");
			else if (done.folderError != 0 && done.folderError != ENOENT)
				warn((done.removed.empty() ? "Could not remove '" + path + "', the temporary folder of an earlier save that seemed to have ended ("
				                           : "Removed " + counted(done.removed.size(), "file", "files") + " (" + quotedNames(done.removed) +
				                                 ") from '" + path +
				                                 "', the temporary folder of an earlier save that seemed to have ended, but not the folder (") +
				     errorText(done.folderError) + ")" +
				     (nameTaken(done.folderError) ? ": files keep arriving there, so a save on a file system that does not pass its lock "
				                                    "on may still be writing there; that save then fails naming its missing files"
				                                  : ""));
		}
		/// "the N earlier files it moved aside are in 'REPLACED' (NAMES)" of the leftover.
		std::string asideText(Leftover const& leftover, std::vector<std::string> const& aside)
		{
			return "the " + counted(aside.size(), "earlier file", "earlier files") + " it moved aside " + (aside.size() == 1 ? "is" : "are") +
			       " in '" + leftover.replacedPath() + "' (" + quotedNames(aside) + ")";
		}

		/// For a load or listing: what the leftover tells, or nothing.
		std::string unfinishedText(Leftover const& leftover)
		{
			LeftoverParts const parts = leftover.parts();
			if (!parts.folder)
				return std::string();
			if (!isTrusted(parts))
				return othersLeftoverText(ownerOf(parts), leftover.parentPath, leftover.path(), leftover.lock >= 0 && lockHeld(leftover.lock));
			std::vector<std::string> const allAside = earlierFiles(leftover);
			std::string damage;
			std::optional<SaveJournal::Records> const journal = readJournal(leftover, damage);
			if (!journal)
			{
				std::vector<std::string> const others = unjournalledEntries(leftover);
				// The next save there removes a folder without a journal that holds no more than its
				// pending lock file: a live save may hold such a folder (it made it, or removes it), so
				// nothing is said of it.
				bool const removedByTheNextSave =
				    !parts.lock && allAside.empty() && (others.empty() || others == std::vector<std::string>{pendingLockName});
				return removedByTheNextSave ? std::string()
				                            : withoutTargetText(leftover.parentPath, leftover.path(), damage, allAside, others);
			}
			if (lockHeld(leftover.lock))
			{
				// A live save: once it puts files in place, what is read there may be of both saves.
				bool const placing = journal->target || std::any_of(journal->written.begin(), journal->written.end(), [&](std::string const& name) {
					                     return isPlainName(name) && statAt(leftover.parent, name);
				                     });
				std::string const target = journal->target && *journal->target != "." ? leftover.parentPath + "/" + *journal->target
				                                                                       : leftover.parentPath;
				return placing ? "A save into '" + target + "' is in progress: the files there may be a mix of two saves until it ends"
				               : std::string();
			}
			if (journal->committed && allAside.empty())
				return leftFilesText(leftover, *journal, false);
			if (journal->committed)
				return "An earlier save into '" + leftover.parentPath + "' put all its files in place but did not finish: the " +
				       counted(allAside.size(), "file", "files") + " it replaced " + (allAside.size() == 1 ? "is" : "are") + " in '" +
				       leftover.replacedPath() + "' (" + quotedNames(allAside) + "); the next save into that folder removes them";
			// Its own files that a put-back left in "replaced" are no earlier files.
			std::vector<std::string> ownCopies;
			std::vector<std::string> const aside = earlierFiles(leftover, *journal, ownCopies);
			Settlement where;
			int const target = journal->target || !aside.empty() ? openTarget(leftover, *journal, where) : -1;
			std::vector<std::string> inPlace;
			for (SaveJournal::Placed const& placed : target >= 0 ? journal->placed : std::vector<SaveJournal::Placed>{})
				if (std::optional<struct stat> const at = statAt(target, placed.name); at && placed.id.matches(*at))
					inPlace.push_back(placed.name);
			if (inPlace.empty() && aside.empty())
			{
				// Nothing of it at the target, nothing of the user's aside: its own files, as it left them.
				if (target >= 0)
					::close(target);
				return leftFilesText(leftover, *journal, false);
			}
			if (target < 0)
			{
				if (where.target == Settlement::Target::Unknown)
				{
					// Its files the next save leaves with the earlier ones: all, unless it removes them.
					bool const removed = onlyWrittenFiles(leftover, *journal, entriesIn(leftover.folder));
					return withoutTargetText(leftover.parentPath, leftover.path(), targetlessText(*journal), aside,
					                         removed ? std::vector<std::string>{} : unjournalledEntries(leftover));
				}
				return "An earlier save into '" + where.targetFolder + "' did not finish, and that is no longer the folder it wrote into: " +
				       asideText(leftover, aside) + "; the next save there leaves them there";
			}
			// An earlier file goes back where its name is free or holds this save's own file.
			std::vector<std::string> back;
			std::vector<std::string> staying;
			for (std::string const& name : aside)
				(!statAt(target, name) || std::count(inPlace.begin(), inPlace.end(), name) ? back : staying).push_back(name);
			::close(target);
			std::string text = "An earlier save into '" + where.targetFolder + "' did not finish: ";
			if (!inPlace.empty())
				text += std::to_string(inPlace.size()) + " of its " + std::to_string(journal->placed.size()) + " files " +
				        (inPlace.size() == 1 ? "is" : "are") + " in place there (" + quotedNames(inPlace) + ")";
			if (!aside.empty())
				text += std::string(inPlace.empty() ? "" : ", and ") + asideText(leftover, aside);
			std::string const nameHolds = staying.size() == 1 ? "its name holds another file" : "their names hold other files";
			std::vector<std::string> next;
			if (!inPlace.empty())
				next.push_back("takes its files out");
			if (!back.empty())
				next.push_back(back.size() == aside.size() ? "puts the earlier files back"
				                                           : "puts back " + counted(back.size(), "earlier file", "earlier files") + " (" +
				                                                 quotedNames(back) + ")");
			std::string const own = ownCopies.empty()
			                            ? std::string()
			                            : "; the " + counted(ownCopies.size(), "file", "files") + " of its own that its put-back left in '" +
			                                  leftover.replacedPath() + "' (" + quotedNames(ownCopies) + ") " +
			                                  (ownCopies.size() == 1 ? "is" : "are") + " removed with the folder";
			if (next.empty())
				return text + "; the next save into that folder cannot put " + (staying.size() == 1 ? "it" : "them") + " back, as " +
				       nameHolds + own;
			text += "; the next save into that folder " + next.front() + (next.size() > 1 ? " and " + next.back() : std::string());
			if (!staying.empty())
				text += "; the " + counted(staying.size(), "earlier file", "earlier files") + " (" + quotedNames(staying) + ") " +
				        stays(staying.size()) + " aside, as " + nameHolds;
			return text + own;
		}
	}

	SaveTarget::SaveTarget(std::string target, bool folder, ExistingFiles existing)
	    : m_target(withoutTrailingSeparators(std::move(target)))
	    , m_folder(folder)
	    , m_existing(existing)
	{
	}

	SaveTarget::~SaveTarget()
	{
		removeStaging(false);
		if (m_parent >= 0)
			::close(m_parent);
	}

	std::string SaveTarget::unchangedText() const
	{
		switch (m_settled)
		{
		case Settled::Nothing:
			return nothingChangedText;
		case Settled::AsBefore:
			return "nothing of this save reached the target, which is as it was before the earlier save that ended before it finished";
		case Settled::Partly:
			break;
		}
		return "nothing of this save reached the target";
	}

	bool SaveTarget::prepare(ErrorRecorder const& recorder)
	{
		Filesystem::Path const target(m_target);
		// The lock file's name is the save's own: a save beside it would take a file of that name
		// for a lock file left behind.
		if (target.filename() == lockName)
		{
			recorder.registerError(Error::InvalidLocation, Error::Failure,
			                       "Could not save file: '" + m_target + "' has the name a save gives its lock file, which is never a "
			                                                             "save's target; " + unchangedText());
			return false;
		}
		m_stagedBeside = !(m_folder && target.isDirectory());
		m_parentPath = m_stagedBeside ? target.parentPath().string() : m_target;
		if (m_parentPath.empty())
			m_parentPath = ".";
		m_targetName = m_stagedBeside ? target.filename() : std::string(".");
		// A folder that cannot be made shows up when the temporary folder cannot be made in it.
		if (m_stagedBeside)
			Filesystem::Directory(m_parentPath).create(true);
		// The folder the save stands in, as the user named it; everything below it is reached from it.
		m_parent = ::open(m_parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int error = errno;
		if (m_parent >= 0)
		{
			removeLeftovers(recorder);
			if (!m_folder)
				if (std::string const kind = SaveFolders::specialKind(m_parent, m_targetName); !kind.empty())
				{
					recordSpecialFile(recorder, m_target, kind, unchangedText());
					return false;
				}
			for (int attempt = 0; attempt < stagingAttempts; ++attempt)
			{
				error = makeStaging();
				if (error == 0)
					return true;
				if (error != EEXIST && error != ENOENT)
					break;
			}
		}
		recorder.registerError(Error::Unexpected, Error::Failure,
		                       "Could not save file: no temporary folder can be made in '" + m_parentPath + "' (" + errorText(error) + "); " +
		                           unchangedText());
		return false;
	}

	int SaveTarget::makeStaging()
	{
		std::string const name = Filesystem::randomPath(std::string(SaveFolders::stagingPrefix) + std::to_string(::getpid()) + "-" +
		                                                std::string(SaveFolders::randomDigits, '%'))
		                             .string();
		// Private until its files are put in place: no one else may write into it.
		if (::mkdirat(m_parent, name.c_str(), 0700) != 0)
			return errno;
		m_stagingName = name;
		m_staging = m_parentPath + "/" + name;
		m_stagingFolder = openFolderAt(m_parent, name);
		int error = m_stagingFolder < 0 ? errno : 0;
		if (error == 0 && !isJustMade(m_stagingFolder))
		{
			// Not ours: nothing is written into it or removed from it. The folder made stays
			// wherever it was moved, empty, for the next save there to remove.
			::close(m_stagingFolder);
			m_stagingFolder = -1;
			m_staging.clear();
			return EEXIST;
		}
		if (error == 0 && m_hook)
			m_hook(Step::FolderMade, m_staging);
		if (error == 0)
			error = lockStaging();
		if (error == 0)
			return 0;
		// A folder that disappeared before its lock file was named was taken for a leftover: another name.
		removeStaging(false);
		return error;
	}

	int SaveTarget::lockStaging()
	{
		// Locked under another name first: a folder without the lock file is taken for an empty
		// leftover, and one with it is locked from the start.
		m_lock = ::openat(m_stagingFolder, pendingLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (m_lock < 0)
			return errno;
		if (::flock(m_lock, LOCK_EX) != 0 || !SaveJournal(m_lock).addWritten(m_names))
			return errno != 0 ? errno : EIO;
		if (m_hook)
			m_hook(Step::LockPending, m_staging + "/" + pendingLockName);
		return ::renameat(m_stagingFolder, pendingLockName, m_stagingFolder, lockName) == 0 ? 0 : errno;
	}

	StagedFile SaveTarget::stage(std::string const& name)
	{
		std::string const stagedName = m_folder ? name : Filesystem::Path(m_target).filename();
		m_names.push_back(stagedName);
		// Listed before it is written: a leftover holding a file its lock file does not list is not
		// taken for a save's. A list that cannot be written fails the save before anything moves.
		if (m_lock >= 0 && m_listError == 0 && !SaveJournal(m_lock).addWritten(stagedName))
			m_listError = errno;
		return StagedFile(m_stagingFolder, stagedName, m_staging + "/" + stagedName, m_hook);
	}

	std::string StagedFile::write(std::function<std::string(int descriptor)> const& write) const
	{
		// The mode any new file gets (0666 less the umask): the private temporary folder keeps it
		// from others until it is put in place.
		int const descriptor = ::openat(m_folder, m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
		if (descriptor < 0)
			return errorText(errno);
		std::string failure;
		try
		{
			failure = write(descriptor);
		}
		catch (...)
		{
			::close(descriptor);
			throw;
		}
		// Made durable here, right after its last byte: files written on several threads are
		// flushed to the disk side by side, each while the next ones are written.
		if (failure.empty() && ::fsync(descriptor) != 0)
			failure = errorText(errno);
		if (::close(descriptor) != 0 && failure.empty())
			failure = errorText(errno);
		if (failure.empty() && *m_hook)
			(*m_hook)(SaveTarget::Step::Synced, m_path);
		return failure;
	}

	std::string SaveTarget::finalPath(std::string const& name) const
	{
		return m_folder ? m_target + "/" + name : m_target;
	}

	bool SaveTarget::stagingGone() const
	{
		if (m_stagingFolder < 0 || m_parent < 0)
			return false;
		std::optional<struct stat> const there = statAt(m_parent, m_stagingName);
		std::optional<struct stat> const open = statOf(m_stagingFolder);
		return !there || !open || !sameFile(*there, *open);
	}

	std::string SaveTarget::stagingGoneText() const
	{
		return "Could not save file: the temporary folder '" + m_staging + "' was removed by someone else while the files were written; " +
		       unchangedText();
	}

	std::string SaveTarget::failedWriteText(std::string const& failure) const
	{
		if (stagingGone())
			return stagingGoneText();
		// The failure's own sentence goes on after a semicolon: its full stop goes.
		std::string const clause = !failure.empty() && failure.back() == '.' ? failure.substr(0, failure.size() - 1) : failure;
		return clause + "; " + unchangedText();
	}

	bool SaveTarget::allStagedFilesThere(ErrorRecorder const& recorder) const
	{
		if (stagingGone())
		{
			recorder.registerError(Error::Unexpected, Error::Failure, stagingGoneText());
			return false;
		}
		for (std::string const& name : m_names)
		{
			if (std::optional<struct stat> const status = statAt(m_stagingFolder, name); status && S_ISREG(status->st_mode))
				continue;
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "Could not save file: '" + finalPath(name) + "' was written as '" + m_staging + "/" + name +
			                           "', which is gone (removed by someone else); " + unchangedText());
			return false;
		}
		return true;
	}

	void SaveTarget::synced(std::string const& path) const
	{
		if (m_hook)
			m_hook(Step::Synced, path);
	}

	bool SaveTarget::commit(ErrorRecorder const& recorder, std::function<bool()> const& cancelled)
	{
		if (m_stagingFolder < 0)
			return false;
		bool committed = false;
		// Every written file was made durable by the thread that wrote it, before this.
		if (m_listError != 0)
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "Could not save file: the lock file '" + m_staging + "/" + lockName + "' cannot list the files written (" +
			                           errorText(m_listError) + "); " + unchangedText());
		else if (!allStagedFilesThere(recorder))
			committed = false;
		else if (!m_folder)
			committed = commitOneFile(recorder, cancelled);
		else if (m_stagedBeside)
		{
			int const error = commitNewFolder(recorder, cancelled);
			if (error == 0)
				return true;
			// The folder appeared while writing: its files decide, one by one.
			int const target = nameTaken(error) ? openFolderAt(m_parent, m_targetName) : -1;
			if (error == ESTALE)
				recorder.registerError(Error::Unexpected, Error::Failure,
				                       "Could not save file: the folder now at '" + m_target + "' is not the one this save wrote as '" +
				                           m_staging + "' (someone else put another folder in its place as it was moved there); " +
				                           "nothing of this save reached the target");
			else if (target >= 0)
			{
				committed = commitFileByFile(target, recorder, cancelled);
				::close(target);
			}
			else if (error != ECANCELED)
				recordMoveFailure(recorder, m_target, target < 0 && nameTaken(error) ? errno : error, unchangedText());
		}
		else
			committed = commitFileByFile(m_parent, recorder, cancelled);
		if (committed && m_hook)
			m_hook(Step::Committed, m_staging);
		removeStaging(committed, &recorder);
		if (committed && m_folder)
			reportOtherFiles(recorder);
		return committed;
	}

	int SaveTarget::commitNewFolder(ErrorRecorder const& recorder, std::function<bool()> const& cancelled)
	{
		// The folder gets a new folder's mode only now, as it becomes the target. Until it is
		// moved, a failure takes the private mode back; the folder is removed after it anyway.
		auto const failed = [this](int error) {
			(void)::fchmod(m_stagingFolder, 0700);
			return error;
		};
		if (::fchmod(m_stagingFolder, newFolderMode()) != 0 || ::fsync(m_stagingFolder) != 0)
			return failed(errno);
		synced(m_staging);
		int const error = cancelled && cancelled() ? ECANCELED : move(m_parent, m_stagingName, m_parent, m_targetName, m_existing);
		if (error != 0)
			return failed(error);
		// The move went by name: whoever may rename entries here could have put a folder of his
		// own under the temporary folder's name just before.
		std::optional<struct stat> const moved = statAt(m_parent, m_targetName);
		std::optional<struct stat> const written = statOf(m_stagingFolder);
		if (!moved || !written || !sameFile(*moved, *written))
			return failed(ESTALE);
		if (m_hook)
			m_hook(Step::FolderMoved, m_target);
		// Its lock file came along; held until it is gone. A save ended here leaves it, unlocked,
		// for the next save into the folder to remove.
		if (::unlinkat(m_stagingFolder, lockName, 0) != 0)
			recorder.registerError(Error::Unexpected, Error::Warning,
			                       "Could not remove the lock file '" + m_target + "/" + lockName + "' of this save (" + errorText(errno) +
			                           "): it stays, and the next save into '" + m_target + "' removes it");
		syncNewName(recorder, "files are");
		::close(m_stagingFolder);
		m_stagingFolder = -1;
		m_staging.clear();
		unlock();
		return 0;
	}

	bool SaveTarget::commitOneFile(ErrorRecorder const& recorder, std::function<bool()> const& cancelled)
	{
		// Checked again: it may have appeared while the file was written.
		if (m_existing == ExistingFiles::Replace)
			if (std::string const kind = SaveFolders::specialKind(m_parent, m_targetName); !kind.empty())
			{
				recordSpecialFile(recorder, m_target, kind, unchangedText());
				return false;
			}
		if (cancelled && cancelled())
			return false;
		int const error = m_names.empty() ? ENOENT : move(m_stagingFolder, m_names.front(), m_parent, m_targetName, m_existing);
		if (error != 0)
		{
			recordMoveFailure(recorder, m_target, error, unchangedText());
			return false;
		}
		syncNewName(recorder, "file is");
		return true;
	}

	void SaveTarget::syncNewName(ErrorRecorder const& recorder, char const* what) const
	{
		// The move replaced what was there: nothing can be put back, so the save stands.
		if (::fsync(m_parent) == 0)
		{
			synced(m_parentPath);
			return;
		}
		recorder.registerError(Error::Unexpected, Error::Warning,
		                       "The folder '" + m_parentPath + "' that holds '" + m_target + "' cannot be made durable (" + errorText(errno) +
		                           "): the new " + what + " in place but may not survive a power cut");
	}

	void SaveTarget::reportOtherFiles(ErrorRecorder const& recorder) const
	{
		DIR* const folder = ::opendir(m_target.c_str());
		if (!folder)
			return;
		std::set<std::string> const written(m_names.begin(), m_names.end());
		std::size_t others = 0;
		std::string example;
		while (dirent const* entry = ::readdir(folder))
		{
			std::string const name = entry->d_name;
			if (name == "." || name == ".." || written.count(name) || SaveFolders::isStagingName(name) || name == lockName)
				continue;
			if (example.empty() || name < example)
				example = name;
			++others;
		}
		::closedir(folder);
		if (others == 0)
			return;
		recorder.registerError(Error::InvalidLocation, Error::Warning,
		                       "'" + m_target + "' also holds " + std::to_string(others) + (others == 1 ? " file" : " files") +
		                           " this save did not write (such as '" + example + "'), beside its " +
		                           std::to_string(m_names.size()) + ": loaded from there, they may join the saved series");
	}

	bool SaveTarget::nothingInTheWay(int target, ErrorRecorder const& recorder) const
	{
		for (std::string const& name : m_names)
		{
			std::optional<struct stat> const status = statAt(target, name);
			if (!status)
				continue;
			if (S_ISDIR(status->st_mode))
			{
				recordMoveFailure(recorder, finalPath(name), EISDIR, unchangedText());
				return false;
			}
			if (std::string const kind = SaveFolders::specialKind(target, name); !kind.empty())
			{
				recordSpecialFile(recorder, finalPath(name), kind, unchangedText());
				return false;
			}
		}
		return true;
	}

	bool SaveTarget::journalCommit(int target, std::vector<SaveJournal::Placed>& placed, ErrorRecorder const& recorder) const
	{
		for (std::string const& name : m_names)
			{
			std::optional<struct stat> const status = statAt(m_stagingFolder, name);
			placed.push_back({name, status ? SavedFileId::of(*status) : SavedFileId{}});
		}
		std::optional<struct stat> const folder = statOf(target);
		SaveJournal journal(m_lock);
		// The records reach the disk before anything moves, the lock file's name with them, and
		// the temporary folder's own name, which the earlier files moved into it depend on.
		enum { Recorded, Records, Staging, Parent } failed = Recorded;
		if (!folder || !journal.beginCommit(m_targetName, *folder, placed) || !journal.sync())
			failed = Records;
		else if (::fsync(m_stagingFolder) != 0)
			failed = Staging;
		else if (::fsync(m_parent) != 0)
			failed = Parent;
		if (failed == Recorded)
		{
			synced(m_staging + "/" + lockName);
			synced(m_parentPath);
			return true;
		}
		int const error = errno;
		std::string const what = failed == Records ? "the lock file in '" + m_staging + "' cannot record the files put in place"
		                         : failed == Staging ? "the temporary folder '" + m_staging + "' cannot be made durable"
		                                             : "the folder '" + m_parentPath + "' that holds the temporary folder cannot be made durable";
		recorder.registerError(Error::Unexpected, Error::Failure, "Could not save file: " + what + " (" + errorText(error) + "); " + unchangedText());
		return false;
	}

	bool SaveTarget::commitFileByFile(int target, ErrorRecorder const& recorder, std::function<bool()> const& cancelled)
	{
		bool const replacing = m_existing == ExistingFiles::Replace;
		if (replacing && !nothingInTheWay(target, recorder))
			return false;

		// Journalled before anything moves: where the files go and what each is, so that the next
		// save can undo a commit cut short.
		std::vector<SaveJournal::Placed> placed;
		if (!journalCommit(target, placed, recorder) || (cancelled && cancelled()))
			return false;
		SaveJournal journal(m_lock);

		// A replacing save moves each file it replaces aside first, so that a failure can put it back.
		std::vector<bool> replaced;
		for (std::string const& name : m_names)
		{
			bool movedAside = false;
			bool noReplaced = false;   // no folder for the files it replaces could be made
			int error = 0;
			if (replacing && statAt(target, name))
			{
				if (m_replaced < 0)
					noReplaced = (error = makeReplaced()) != 0;
				if (error == 0 && ::renameat(target, name.c_str(), m_replaced, name.c_str()) != 0)
					error = errno;
				movedAside = error == 0;
				if (movedAside && m_hook)
					m_hook(Step::MovedAside, finalPath(name));
			}
			if (error == 0)
				error = moveWithoutReplacing(m_stagingFolder, name, target, name);
			if (error == 0)
			{
				replaced.push_back(movedAside);
				// Its change time, set by the move, tells the next save whether it was edited since.
				// A record that cannot be written leaves the file known by the rest of its identity.
				if (std::optional<struct stat> const after = statAt(target, name))
					(void)journal.addMoved(name, *after);
				if (m_hook)
					m_hook(Step::MovedIn, finalPath(name));
				continue;
			}
			// This name: the earlier file back, unless another writer took its name meanwhile.
			std::vector<Unrestored> unrestored;
			if (movedAside && moveWithoutReplacing(m_replaced, name, target, name) != 0)
				unrestored.push_back({finalPath(name), m_staging + "/" + replacedName + "/" + name});
			undoMoves(target, m_target, m_stagingFolder, m_replaced, m_staging + "/" + replacedName, placed, replaced, m_hook, unrestored);
			if (noReplaced)
				recorder.registerError(Error::Unexpected, Error::Failure,
				                       "Could not save file: no folder for the files it replaces can be made in the temporary folder '" +
				                           m_staging + "' (" + errorText(error) + "); " + outcomeText(unrestored, unchangedText()));
			else
				recordMoveFailure(recorder, finalPath(name), error, unchangedText(), unrestored);
			return false;
		}
		// Every move on the disk before the journal says so: a commit it calls ended is not undone,
		// and its earlier files are removed. A folder that cannot be made durable fails the save.
		bool const targetDurable = ::fsync(target) == 0;
		if (!targetDurable || (m_replaced >= 0 && ::fsync(m_replaced) != 0))
		{
			int const error = errno;
			std::vector<Unrestored> unrestored;
			undoMoves(target, m_target, m_stagingFolder, m_replaced, m_staging + "/" + replacedName, placed, replaced, m_hook, unrestored);
			std::string const what = targetDurable ? "the earlier files moved into '" + m_staging + "/" + replacedName + "'"
			                                       : "the files put in '" + m_target + "'";
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "Could not save file: " + what + " cannot be made durable (" + errorText(error) + "); " +
			                           outcomeText(unrestored, unchangedText()));
			return false;
		}
		synced(m_target);
		return recordCommitted(target, placed, replaced, recorder);
	}

	bool SaveTarget::recordCommitted(int target, std::vector<SaveJournal::Placed> const& placed, std::vector<bool> const& replaced,
	                                 ErrorRecorder const& recorder)
	{
		SaveJournal journal(m_lock);
		std::string const lock = m_staging + "/" + lockName;
		std::optional<off_t> const before = journal.length();
		if (before && journal.addCommitted() && journal.sync())
		{
			synced(lock);
			return true;
		}
		int const error = errno;
		std::string const failure = "Could not save file: the lock file '" + lock + "' cannot record that the files are in place (" +
		                            errorText(error) + ")";
		// Until the record is taken back, the next save may read it and keep this save's files:
		// nothing is moved, and both sets stay whole for it to settle.
		if (before && !journal.takeBack(*before))
		{
			m_keepStaging = true;
			std::string const where = m_replaced >= 0 ? " and the earlier files they replaced in '" + m_staging + "/" + replacedName +
			                                                "'; the next save into that folder keeps one of the two sets whole"
			                                          : "; the next save into that folder keeps them or takes them out";
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       failure + ", and that record cannot be taken back (" + errorText(errno) + "): this save's files are in '" +
			                           m_target + "'" + where + ", as the lock file tells");
			return false;
		}
		synced(lock);
		std::vector<Unrestored> unrestored;
		undoMoves(target, m_target, m_stagingFolder, m_replaced, m_staging + "/" + replacedName, placed, replaced, m_hook, unrestored);
		recorder.registerError(Error::Unexpected, Error::Failure, failure + "; " + outcomeText(unrestored, unchangedText()));
		return false;
	}

	int SaveTarget::makeReplaced()
	{
		if (::mkdirat(m_stagingFolder, replacedName, 0700) != 0 && errno != EEXIST)
			return errno;
		if ((m_replaced = openFolderAt(m_stagingFolder, replacedName)) < 0 || ::fsync(m_stagingFolder) != 0)
			return errno;
		synced(m_staging);
		return 0;
	}

	void SaveTarget::removeLeftovers(ErrorRecorder const& recorder)
	{
		for (std::string const& name : entriesIn(m_parent))
		{
			if (name == lockName)
			{
				removeLoneLock(recorder);
				continue;
			}
			if (!SaveFolders::isStagingName(name))
				continue;
			Settlement const done = settle(m_parent, m_parentPath, name, m_hook);
			reportSettlement(done, m_parentPath, m_parentPath + "/" + name, recorder);
			if (!done.touchedTarget())
				continue;
			if (!done.whole())
				m_settled = Settled::Partly;
			else if (m_settled == Settled::Nothing)
				m_settled = Settled::AsBefore;
		}
	}

	void SaveTarget::removeLoneLock(ErrorRecorder const& recorder) const
	{
		int const lock = ::openat(m_parent, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		std::optional<struct stat> const status = statOf(lock);
		std::optional<struct stat> const there = statAt(m_parent, lockName);
		if (status && there && sameFile(*status, *there) && S_ISREG(status->st_mode) && isTrusted({std::nullopt, status, std::nullopt}) &&
		    ::flock(lock, LOCK_EX | LOCK_NB) == 0)
		{
			// Only what a save leaves there is a save's: a user's own file of that name stays.
			if (SaveFolders::leftBySave(m_parent, lock))
				::unlinkat(m_parent, lockName, 0);
			else
				recorder.registerError(Error::InvalidLocation, Error::Warning,
				                       "'" + m_parentPath + "/" + lockName + "' has the name a save gives its lock file but does not hold "
				                       "what a save leaves there: no save removes it, and it stays as it is");
		}
		if (lock >= 0)
			::close(lock);
	}

	bool SaveTarget::isStagingFolder(std::string const& path)
	{
		struct stat status = {};
		return SaveFolders::isStagingName(Filesystem::Path(path).filename()) && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
	}

	std::string SaveTarget::unfinishedSaveText(std::string const& path)
	{
		std::string const parentPath = parentOf(path);
		int const parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (parent < 0)
			return std::string();
		std::string text = unfinishedText(Leftover(parent, parentPath, Filesystem::Path(path).filename()));
		::close(parent);
		return text;
	}

	void SaveTarget::removeStaging(bool committed, ErrorRecorder const* recorder)
	{
		if (m_stagingFolder >= 0 && !m_keepStaging)
		{
			// Earlier files a failed save could not put back are never removed: they stay aside, with
			// the journal that tells the next save where they belong, and the save's written copies
			// beside them go (those that cannot stay with the folder, which stays anyway).
			if (!committed && !entriesIn(m_replaced).empty())
				for (std::string const& name : m_names)
					(void)::unlinkat(m_stagingFolder, name.c_str(), 0);
			else if (std::optional<Unremoved> const left = cleanUp(); left && recorder)
			{
				std::optional<std::vector<std::string>> const entries = entriesOf(m_stagingFolder);
				recorder->registerError(Error::InvalidLocation, Error::Warning,
				                        "Could not remove '" + left->path + "' (" + errorText(left->error) + "): the temporary folder '" +
				                            m_staging + "' of this save stays" +
				                            (entries && !entries->empty() ? " with " + quotedNames(*entries) : std::string()) +
				                            ", and the next save into '" + m_parentPath + "' removes it");
			}
		}
		if (m_stagingFolder >= 0)
		{
			::close(m_stagingFolder);
			m_stagingFolder = -1;
		}
		if (m_replaced >= 0)
			::close(m_replaced);
		m_replaced = -1;
		m_staging.clear();
		unlock();
	}

	std::optional<SaveTarget::Unremoved> SaveTarget::cleanUp() const
	{
		auto const removed = [this](std::string const& path) {
			if (m_hook)
				m_hook(Step::Removed, path);
		};
		// The earlier files first: the lock file, whose journal tells what they are, stays while any
		// does, and goes last of all but the folder.
		std::string const aside = m_staging + "/" + replacedName;
		for (std::string const& name : entriesIn(m_replaced))
		{
			if (::unlinkat(m_replaced, name.c_str(), 0) != 0 && errno != ENOENT)
				return Unremoved{aside + "/" + name, errno};
			removed(aside + "/" + name);
		}
		if (::unlinkat(m_stagingFolder, replacedName, AT_REMOVEDIR) != 0 && errno != ENOENT)
			return Unremoved{aside, errno};
		std::optional<std::vector<std::string>> const entries = entriesOf(m_stagingFolder);
		if (!entries)
			return Unremoved{m_staging, errno != 0 ? errno : EIO};
		for (std::string const& name : *entries)
		{
			if (name == lockName)
				continue;
			if (::unlinkat(m_stagingFolder, name.c_str(), 0) != 0 && errno != ENOENT)
				return Unremoved{m_staging + "/" + name, errno};
			removed(m_staging + "/" + name);
		}
		if (::unlinkat(m_stagingFolder, lockName, 0) != 0)
			return Unremoved{m_staging + "/" + lockName, errno};
		if (m_hook)
			m_hook(Step::LockRemoved, m_staging);
		if (int const error = removeFolder(m_parent, m_stagingName, m_stagingFolder); error != 0 && error != ENOENT)
			return Unremoved{m_staging, error};
		return std::nullopt;
	}

	void SaveTarget::unlock()
	{
		if (m_lock >= 0)
			::close(m_lock);
		m_lock = -1;
	}
}
