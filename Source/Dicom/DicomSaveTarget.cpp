#include <Dicom/DicomSaveTarget.h>

#include <Dicom/DicomError.h>

#include <Host/Core/Filesystem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
		/// Attempts at a free temporary name before giving up (each draws 48 random bits).
		constexpr int stagingAttempts = 16;

		/// The name of every temporary folder begins so, followed by the process ID and "-".
		constexpr char const* stagingPrefix = ".tessaron-save-";

		/// Held with flock by the saving process for the temporary folder's whole life; it lists the
		/// names of the files the save writes there, one a line, and the records of its commit, each
		/// a line that begins with "/" (which no name holds).
		constexpr char const* lockName = ".tessaron-save.lock";

		/// The commit's records: the target folder (relative to the temporary folder's parent, "."
		/// for the parent itself), the identity of each file to be put in place (device, inode, size
		/// and modification time), the name
		/// of each earlier file about to be moved aside, and the end of a commit that put every
		/// file in place (after which nothing is undone).
		constexpr char const* targetRecord = "/target ";
		constexpr char const* placedRecord = "/placed ";
		constexpr char const* asideRecord = "/aside ";
		constexpr char const* committedRecord = "/committed";

		/// Inside the temporary folder: the files a replacing save moved out of its way, put back
		/// when the save fails.
		constexpr char const* replacedName = "replaced";

		constexpr char const* unchangedText = "nothing at the target was changed";

		/// The longest lock file a leftover may have: beyond it the folder is not taken for ours.
		constexpr off_t maxLockBytes = off_t(64) << 20;

		constexpr std::size_t randomDigits = 12;

		/// Names a clean-up lists in a Warning before it counts the rest.
		constexpr std::size_t namesShown = 10;

		/// Whether `name` has the form of a temporary folder's name: the prefix, a process ID, "-"
		/// and random hex digits.
		bool isStagingName(std::string const& name)
		{
			std::string const prefix = stagingPrefix;
			if (name.compare(0, prefix.size(), prefix) != 0)
				return false;
			std::size_t const dash = name.find('-', prefix.size());
			if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 10 || name.size() != dash + 1 + randomDigits)
				return false;
			auto const isDigit = [](char c) { return c >= '0' && c <= '9'; };
			auto const isHex = [&isDigit](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
			return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.begin() + static_cast<std::ptrdiff_t>(dash),
			                   isDigit) &&
			       std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(), isHex);
		}

		/// Whether a journal's `name` is one name in a folder, so that acting on it stays there.
		bool isPlainName(std::string const& name)
		{
			return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
		}

		/// A file's identity: what a save put in place is known by it, whatever its name. Size and
		/// modification time go with device and inode, which the file system gives again to a new
		/// file once the old one is deleted; a move keeps all four.
		struct FileId
		{
			dev_t device = 0;
			ino_t inode = 0;
			off_t size = 0;
			long long modified = 0;   ///< nanoseconds since 1970

			bool operator==(FileId const& other) const
			{
				return device == other.device && inode == other.inode && size == other.size && modified == other.modified;
			}
			bool operator!=(FileId const& other) const { return !(*this == other); }
		};

		std::optional<FileId> idOf(std::string const& path)
		{
			struct stat status = {};
			if (::lstat(path.c_str(), &status) != 0)
				return std::nullopt;
			return FileId{status.st_dev, status.st_ino, status.st_size,
			              static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec};
		}

		bool exists(std::string const& path)
		{
			struct stat status = {};
			return ::lstat(path.c_str(), &status) == 0;
		}

		/// What the lock file of a temporary folder tells.
		struct Journal
		{
			std::set<std::string> written;          ///< the files written in the temporary folder
			std::string target;                      ///< the target folder of a file-by-file commit; empty before one began
			std::map<std::string, FileId> placed;    ///< the files that commit puts in place, by name
			std::set<std::string> aside;             ///< the earlier files it moved aside (or was about to), by name
			bool committed = false;                  ///< every file was put in place: the files aside are the replaced ones
		};

		/// The lock file's text; nothing when it cannot be read whole.
		std::optional<std::string> wholeText(int lock)
		{
			struct stat status = {};
			if (::fstat(lock, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > maxLockBytes)
				return std::nullopt;
			std::string text(static_cast<std::size_t>(status.st_size), '\0');
			std::size_t done = 0;
			while (done < text.size())
			{
				ssize_t const got = ::pread(lock, &text[done], text.size() - done, static_cast<off_t>(done));
				if (got < 0 && errno == EINTR)
					continue;
				if (got <= 0)
					return std::nullopt;
				done += static_cast<std::size_t>(got);
			}
			return text;
		}

		/// "DEVICE INODE SIZE MODIFIED NAME" of a placed record; false when the line does not have
		/// that form.
		bool parsePlaced(std::string const& line, std::string& name, FileId& id)
		{
			char const* at = line.c_str();
			char* end = nullptr;
			bool good = true;
			// Takes the number just parsed from `at` to `end`, which ends with a blank.
			auto const taken = [&](auto number) {
				good = good && errno == 0 && end != at && *end == ' ';
				at = good ? end + 1 : at;
				errno = 0;
				return number;
			};
			errno = 0;
			unsigned long long const device = taken(std::strtoull(at, &end, 10));
			unsigned long long const inode = taken(std::strtoull(at, &end, 10));
			long long const size = taken(std::strtoll(at, &end, 10));
			long long const modified = taken(std::strtoll(at, &end, 10));
			if (!good)
				return false;
			name = std::string(at);
			id = FileId{static_cast<dev_t>(device), static_cast<ino_t>(inode), static_cast<off_t>(size), modified};
			return isPlainName(name);
		}

		/// The journal of a lock file; nothing when it cannot be read whole. A line cut short by the
		/// end of its writer is left out, as are records naming anything but one name in a folder.
		std::optional<Journal> readJournal(int lock)
		{
			std::optional<std::string> const text = wholeText(lock);
			if (!text)
				return std::nullopt;
			Journal journal;
			auto const rest = [](std::string const& line, char const* record) -> std::optional<std::string> {
				std::size_t const length = std::strlen(record);
				if (line.compare(0, length, record) != 0)
					return std::nullopt;
				return line.substr(length);
			};
			for (std::size_t at = 0; at < text->size();)
			{
				std::size_t const end = text->find('\n', at);
				if (end == std::string::npos)
					break;
				std::string const line = text->substr(at, end - at);
				at = end + 1;
				if (line.empty() || line[0] != '/')
					journal.written.insert(line);
				else if (line == committedRecord)
					journal.committed = true;
				else if (auto const target = rest(line, targetRecord))
				{
					if (*target == "." || isPlainName(*target))
						journal.target = *target;
				}
				else if (auto const placed = rest(line, placedRecord))
				{
					std::string name;
					FileId id;
					if (parsePlaced(*placed, name, id))
						journal.placed[name] = id;
				}
				else if (auto const aside = rest(line, asideRecord); aside && isPlainName(*aside))
					journal.aside.insert(*aside);
			}
			return journal;
		}

		/// The target folder a journal names, for the temporary folder in `parent`.
		std::string targetFolderOf(std::string const& parent, Journal const& journal)
		{
			return journal.target == "." ? parent : parent + "/" + journal.target;
		}

		/// The entries of the open folder `descriptor` but "." and "..", sorted; nothing when it
		/// cannot be read.
		std::optional<std::vector<std::string>> entriesOf(int descriptor)
		{
			int const copy = ::dup(descriptor);
			if (copy < 0)
				return std::nullopt;
			DIR* const folder = ::fdopendir(copy);
			if (!folder)
			{
				::close(copy);
				return std::nullopt;
			}
			std::vector<std::string> names;
			while (dirent const* entry = ::readdir(folder))
				if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
					names.emplace_back(entry->d_name);
			::closedir(folder);
			std::sort(names.begin(), names.end());
			return names;
		}

		/// The entries of the folder `path`, sorted; none when it cannot be read or is no folder.
		std::vector<std::string> entriesAt(std::string const& path)
		{
			int const folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (folder < 0)
				return {};
			std::optional<std::vector<std::string>> entries = entriesOf(folder);
			::close(folder);
			return entries ? std::move(*entries) : std::vector<std::string>{};
		}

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

		/// Moves `from` to `to` unless a file or folder is already there: 0, or the errno of the
		/// failed move (EEXIST when the name is taken). Linux moves without replacing in one step;
		/// elsewhere a hard link (which never replaces) does it for files, and only for folders on
		/// file systems without either a check and a rename remain, which a concurrent writer can
		/// slip between.
		int moveWithoutReplacing(std::string const& from, std::string const& to)
		{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
			if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
				return 0;
			if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)   // the file system lacks the flag
				return errno;
#endif
			if (::link(from.c_str(), to.c_str()) == 0)
			{
				::unlink(from.c_str());   // a link left behind goes with the temporary folder
				return 0;
			}
			if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK)
				return errno;
			if (exists(to))
				return EEXIST;
			return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
		}

		/// Swaps what `a` and `b` name in one step: 0, or the errno (ENOSYS where the system or
		/// file system cannot).
		int exchange(std::string const& a, std::string const& b)
		{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
			return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
			(void)a;
			(void)b;
			return ENOSYS;
#endif
		}

		int move(std::string const& from, std::string const& to, ExistingFiles existing)
		{
			if (existing == ExistingFiles::Keep)
				return moveWithoutReplacing(from, to);
			return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
		}

		bool nameTaken(int error)
		{
			return error == EEXIST || error == ENOTEMPTY;
		}

		/// Moves the file of identity `id` at `at` to the free name `into`: true when it was there
		/// and is now at `into`. What another writer put at `at` meanwhile is left there. A move
		/// by hard link that ended before it unlinked has left the file under both names.
		bool takeOut(std::string const& at, std::string const& into, FileId const& id)
		{
			if (idOf(at) != id)
				return false;
			if (int const error = moveWithoutReplacing(at, into); error != 0)
				return error == EEXIST && idOf(into) == id && ::unlink(at.c_str()) == 0;
			if (idOf(into) == id)
				return true;
			moveWithoutReplacing(into, at);
			return false;
		}

		/// Puts the earlier file `kept` back at `placed` where this save's file of identity `id`
		/// stands and cannot be moved elsewhere: both swap places, and this save's file, now at
		/// `kept`, is removed. False when they cannot swap or `placed` held another file.
		bool swapBack(std::string const& kept, std::string const& placed, FileId const& id)
		{
			if (exchange(kept, placed) != 0)
				return false;
			if (idOf(kept) == id)
			{
				::unlink(kept.c_str());
				return true;
			}
			exchange(kept, placed);
			return false;
		}

		/// "a FIFO", "a socket", "a device" or "a link to" one of them: what stands at `path` that
		/// a save must not replace with a file (a FIFO's reader would block, a device is the
		/// system's); empty for anything else, also a link to nothing.
		std::string specialKind(std::string const& path)
		{
			struct stat status = {};
			if (::lstat(path.c_str(), &status) != 0)
				return std::string();
			std::string const link = S_ISLNK(status.st_mode) ? "a link to " : "";
			if (S_ISLNK(status.st_mode) && ::stat(path.c_str(), &status) != 0)
				return std::string();
			if (S_ISFIFO(status.st_mode))
				return link + "a FIFO";
			if (S_ISSOCK(status.st_mode))
				return link + "a socket";
			if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
				return link + "a device";
			return std::string();
		}

		void recordSpecialFile(ErrorRecorder const& recorder, std::string const& path, std::string const& kind)
		{
			recorder.registerError(Error::InvalidLocation, Error::Failure,
			                       "Could not save file: '" + path + "' is " + kind +
			                           ", not a regular file: a save never replaces it; " + unchangedText);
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
		std::string outcomeText(std::vector<Unrestored> const& unrestored)
		{
			if (unrestored.empty())
				return unchangedText;
			std::string text = "these could not be put back as they were:";
			for (std::size_t i = 0; i < unrestored.size(); ++i)
			{
				text += (i == 0 ? " '" : ", '") + unrestored[i].path + "'";
				if (!unrestored[i].keptAs.empty())
					text += " (its earlier file is kept as '" + unrestored[i].keptAs + "')";
			}
			return text;
		}

		void recordMoveFailure(ErrorRecorder const& recorder, std::string const& to, int error,
		                       std::vector<Unrestored> const& unrestored = {})
		{
			if (nameTaken(error))
				recorder.registerError(Error::InvalidLocation, Error::Failure,
				                       "Could not save file: '" + to +
				                           "' already exists and is not replaced (another save may have written it meanwhile); " +
				                           outcomeText(unrestored));
			else
				recorder.registerError(Error::Unexpected, Error::Failure,
				                       "Could not save file: the written file cannot be moved to '" + to + "' (" + errorText(error) +
				                           "); " + outcomeText(unrestored));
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

		/// The journal records of a file-by-file commit of `names` from `stagingFolder` into the
		/// target folder `target` (relative to the temporary folder's parent); `ids` gets the
		/// identity of each file.
		std::string commitRecords(std::string const& target, std::string const& stagingFolder, std::vector<std::string> const& names,
		                          std::vector<FileId>& ids)
		{
			std::string records = targetRecord + target + "\n";
			for (std::string const& name : names)
			{
				FileId const id = idOf(stagingFolder + "/" + name).value_or(FileId{});
				ids.push_back(id);
				records += placedRecord + std::to_string(id.device) + " " + std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
				           std::to_string(id.modified) + " " + name + "\n";
			}
			return records;
		}

		/// Undoes the moves of a failed file-by-file commit, last first: the files put in place
		/// (the first `replaced.size()` of `names`, of identities `ids`) go back into the temporary
		/// folder, which is then removed, and the earlier files they replaced back in place. What
		/// cannot be put back is added to `unrestored`; its earlier file stays aside, and the
		/// temporary folder with it.
		void undoMoves(std::string const& target, std::string const& stagingFolder, std::vector<std::string> const& names,
		               std::vector<FileId> const& ids, std::vector<bool> const& replaced, std::vector<Unrestored>& unrestored)
		{
			for (std::size_t k = replaced.size(); k-- > 0;)
			{
				std::string const placed = target + "/" + names[k];
				std::string const kept = stagingFolder + "/" + replacedName + "/" + names[k];
				bool const out = takeOut(placed, stagingFolder + "/" + names[k], ids[k]);
				if (!replaced[k])
				{
					if (!out)
						unrestored.push_back({placed, std::string()});
					continue;
				}
				// This save's file that cannot be moved out still gives its place to the earlier one.
				bool const back = out ? moveWithoutReplacing(kept, placed) == 0 : swapBack(kept, placed, ids[k]);
				if (!back)
					unrestored.push_back({placed, kept});
			}
		}

		/// What settling one stale temporary folder did.
		struct Settlement
		{
			std::string targetFolder;             ///< where the interrupted save put files; empty when its commit had not begun
			std::vector<std::string> takenOut;    ///< its files taken out of the target folder again
			std::vector<std::string> putBack;     ///< earlier files put back there
			std::vector<std::string> keptAside;   ///< earlier files that stay in "replaced": their names hold other files
			std::vector<std::string> removed;     ///< the temporary folder's files removed
			bool folderRemoved = false;
			int folderError = 0;                  ///< why the folder stayed after its files were removed
		};

		/// Undoes at its target what the interrupted save of `journal` did there: each file it put
		/// in place (known by its identity) goes back into the temporary folder `staging`, and each
		/// earlier file it moved aside goes back to its name where that is free.
		void putTargetBack(std::string const& staging, std::string const& parent, Journal const& journal, Settlement& done)
		{
			if (journal.target.empty() || journal.committed)
				return;
			done.targetFolder = targetFolderOf(parent, journal);
			std::string const aside = staging + "/" + replacedName + "/";
			std::set<std::string> names = journal.aside;
			for (auto const& entry : journal.placed)
				names.insert(entry.first);
			for (std::string const& name : names)
			{
				std::string const at = done.targetFolder + "/" + name;
				auto const placed = journal.placed.find(name);
				if (placed != journal.placed.end() && idOf(at) == placed->second)
				{
					if (!takeOut(at, staging + "/" + name, placed->second))
						continue;
					done.takenOut.push_back(name);
				}
				if (journal.aside.count(name) && exists(aside + name) && moveWithoutReplacing(aside + name, at) == 0)
					done.putBack.push_back(name);
			}
			::rmdir(aside.c_str());   // only when nothing stays aside
		}

		/// Removes the files of the settled temporary folder `path` (open as `folder`) when it holds
		/// nothing but the lock file, the written files its journal lists and "replaced"; the lock
		/// file and the folder too unless earlier files stay in "replaced". After a commit that put
		/// every file in place, the files in "replaced" are the replaced ones, and go too.
		void removeWritten(int folder, std::string const& path, Journal const& journal, SaveTarget::StepHook const& hook,
		                   Settlement& done)
		{
			if (journal.committed)
				for (std::string const& name : entriesAt(path + "/" + replacedName))
					if (isPlainName(name))
						::unlink((path + "/" + replacedName + "/" + name).c_str());
			done.keptAside = entriesAt(path + "/" + replacedName);
			std::optional<std::vector<std::string>> const entries = entriesOf(folder);
			bool const ours = entries && std::all_of(entries->begin(), entries->end(), [&](std::string const& name) {
				                  struct stat status = {};
				                  if (name == lockName)
					                  return true;
				                  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
					                  return false;
				                  return (name == replacedName && S_ISDIR(status.st_mode)) || (journal.written.count(name) && S_ISREG(status.st_mode));
			                  });
			if (!ours)
				return;
			for (std::string const& name : *entries)
				if (name != lockName && name != replacedName && ::unlinkat(folder, name.c_str(), 0) == 0)
					done.removed.push_back(name);
			// The journal stays with the earlier files, for the next save to put them back.
			if (!done.keptAside.empty())
				return;
			::unlinkat(folder, replacedName, AT_REMOVEDIR);
			if (::unlinkat(folder, lockName, 0) == 0)
				done.removed.push_back(lockName);
			if (hook)
				hook(SaveTarget::Step::CleanedFiles, path);
			if (::rmdir(path.c_str()) == 0)
				done.folderRemoved = true;
			else
				done.folderError = errno;
		}

		/// Settles the temporary folder `name` in `parent` of a save that ended without removing it.
		/// Only a folder proven to be one is touched: it has the lock file and nobody holds the lock
		/// (a live save holds it wherever it runs, as far as the file system passes locks on).
		Settlement settle(std::string const& parent, std::string const& name, SaveTarget::StepHook const& hook)
		{
			Settlement done;
			std::string const path = parent + "/" + name;
			int const folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (folder < 0)
				return done;
			int const lock = ::openat(folder, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
			if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0)
				if (std::optional<Journal> const journal = readJournal(lock))
				{
					putTargetBack(path, parent, *journal, done);
					removeWritten(folder, path, *journal, hook, done);
				}
			if (lock >= 0)
				::close(lock);
			::close(folder);
			return done;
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
	}

	bool SaveTarget::prepare(ErrorRecorder const& recorder)
	{
		Filesystem::Path const target(m_target);
		m_stagedBeside = !(m_folder && target.isDirectory());
		std::string parent = m_stagedBeside ? target.parentPath().string() : m_target;
		if (parent.empty())
			parent = ".";
		// A folder that cannot be made shows up when the temporary folder cannot be made in it.
		if (m_stagedBeside)
			Filesystem::Directory(parent).create(true);

		removeLeftovers(parent, recorder);
		if (!m_folder)
			if (std::string const kind = specialKind(m_target); !kind.empty())
			{
				recordSpecialFile(recorder, m_target, kind);
				return false;
			}
		int error = 0;
		std::string const pattern =
		    parent + "/" + stagingPrefix + std::to_string(::getpid()) + "-" + std::string(randomDigits, '%');
		for (int attempt = 0; attempt < stagingAttempts; ++attempt)
		{
			std::string const candidate = Filesystem::randomPath(pattern).string();
			// Not mkdtemp: its folder is private, and a folder moved into place must get the usual
			// permissions.
			if (::mkdir(candidate.c_str(), 0777) == 0)
			{
				m_staging = candidate;
				error = lockStaging();
				if (error == 0)
					return true;
				removeStaging(false);
				break;
			}
			error = errno;
			if (error != EEXIST)
				break;
		}
		recorder.registerError(Error::Unexpected, Error::Failure,
		                       "Could not save file: no temporary folder can be made in '" + parent + "' (" + errorText(error) + "); " +
		                           unchangedText);
		return false;
	}

	int SaveTarget::lockStaging()
	{
		// Locked under another name first: a folder without the lock file is nobody's to remove,
		// and one with it is locked from the start.
		std::string const pending = m_staging + "/" + lockName + ".new";
		m_lock = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
		if (m_lock < 0)
			return errno;
		std::string names;
		for (std::string const& name : m_names)
			names += name + "\n";
		if (::flock(m_lock, LOCK_EX) != 0 || !record(names) || ::rename(pending.c_str(), (m_staging + "/" + lockName).c_str()) != 0)
			return errno != 0 ? errno : EIO;
		return 0;
	}

	bool SaveTarget::record(std::string const& line)
	{
		for (std::size_t done = 0; done < line.size();)
		{
			ssize_t const wrote = ::write(m_lock, line.data() + done, line.size() - done);
			if (wrote < 0 && errno == EINTR)
				continue;
			if (wrote <= 0)
			{
				if (wrote == 0)
					errno = EIO;
				return false;
			}
			done += static_cast<std::size_t>(wrote);
		}
		return true;
	}

	std::string SaveTarget::stagedPath(std::string const& name)
	{
		std::string const stagedName = m_folder ? name : Filesystem::Path(m_target).filename();
		m_names.push_back(stagedName);
		// Listed before it is written: a leftover holding a file its lock file does not list is not
		// taken for a save's. A list that cannot be written only keeps a leftover from being removed.
		record(stagedName + "\n");
		return m_staging + "/" + stagedName;
	}

	std::string SaveTarget::finalPath(std::string const& name) const
	{
		return m_folder ? m_target + "/" + name : m_target;
	}

	bool SaveTarget::stagingGone() const
	{
		struct stat status = {};
		return !m_staging.empty() && ::lstat(m_staging.c_str(), &status) != 0 && errno == ENOENT;
	}

	std::string SaveTarget::stagingGoneText() const
	{
		return "Could not save file: the temporary folder '" + m_staging +
		       "' was removed by someone else while the files were written; " + unchangedText;
	}

	std::string SaveTarget::failedWriteText(std::string const& failure) const
	{
		return stagingGone() ? stagingGoneText() : failure + "; " + unchangedText;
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
			std::string const staged = m_staging + "/" + name;
			struct stat status = {};
			if (::lstat(staged.c_str(), &status) == 0 && S_ISREG(status.st_mode))
				continue;
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "Could not save file: '" + finalPath(name) + "' was written as '" + staged +
			                           "', which is gone (removed by someone else); " + unchangedText);
			return false;
		}
		return true;
	}

	bool SaveTarget::commit(ErrorRecorder const& recorder)
	{
		if (m_staging.empty())
			return false;
		bool committed = false;
		if (!allStagedFilesThere(recorder))
			committed = false;
		else if (!m_folder)
			committed = commitOneFile(recorder);
		else if (m_stagedBeside)
		{
			// The folder becomes the target: without its lock file, which stays held until the end.
			::unlink((m_staging + "/" + lockName).c_str());
			int error = move(m_staging, m_target, m_existing);
			if (error == 0)
			{
				m_staging.clear();
				unlock();
				return true;
			}
			// The folder appeared while writing: its files decide, one by one, under a lock file again.
			if (nameTaken(error))
			{
				unlock();
				error = lockStaging();
			}
			if (error == 0)
				committed = commitFileByFile(m_staging, recorder);
			else
				recordMoveFailure(recorder, m_target, error);
		}
		else
			committed = commitFileByFile(m_staging, recorder);
		if (committed && m_hook)
			m_hook(Step::Committed, m_staging);
		removeStaging(committed);
		if (committed && m_folder)
			reportOtherFiles(recorder);
		return committed;
	}

	bool SaveTarget::commitOneFile(ErrorRecorder const& recorder)
	{
		// Checked again: it may have appeared while the file was written.
		if (m_existing == ExistingFiles::Replace)
			if (std::string const kind = specialKind(m_target); !kind.empty())
			{
				recordSpecialFile(recorder, m_target, kind);
				return false;
			}
		int const error = m_names.empty() ? ENOENT : move(m_staging + "/" + m_names.front(), m_target, m_existing);
		if (error != 0)
			recordMoveFailure(recorder, m_target, error);
		return error == 0;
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
			if (name == "." || name == ".." || written.count(name) || isStagingName(name))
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

	bool SaveTarget::nothingInTheWay(ErrorRecorder const& recorder) const
	{
		for (std::string const& name : m_names)
		{
			std::string const to = m_target + "/" + name;
			struct stat status = {};
			if (::lstat(to.c_str(), &status) != 0)
				continue;
			if (S_ISDIR(status.st_mode))
			{
				recordMoveFailure(recorder, to, EISDIR);
				return false;
			}
			if (std::string const kind = specialKind(to); !kind.empty())
			{
				recordSpecialFile(recorder, to, kind);
				return false;
			}
		}
		return true;
	}

	bool SaveTarget::commitFileByFile(std::string const& stagingFolder, ErrorRecorder const& recorder)
	{
		bool const replacing = m_existing == ExistingFiles::Replace;
		if (replacing && !nothingInTheWay(recorder))
			return false;

		// Journalled before anything moves: where the files go and what each is, so that the next
		// save can undo a commit cut short.
		std::vector<FileId> ids;
		std::string const records =
		    commitRecords(m_stagedBeside ? Filesystem::Path(m_target).filename() : std::string("."), stagingFolder, m_names, ids);
		if (!record(records))
		{
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "Could not save file: the lock file in '" + stagingFolder + "' cannot record the files put in place (" +
			                           errorText(errno) + "); " + unchangedText);
			return false;
		}

		// A replacing save moves each file it replaces aside first, so that a failure can put it back.
		std::string const aside = stagingFolder + "/" + replacedName + "/";
		std::vector<bool> replaced;
		for (std::size_t i = 0; i < m_names.size(); ++i)
		{
			std::string const from = stagingFolder + "/" + m_names[i];
			std::string const to = m_target + "/" + m_names[i];
			bool movedAside = false;
			int error = 0;
			if (replacing && exists(to))
			{
				if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST)
					error = errno;
				else if (!record(asideRecord + m_names[i] + "\n") || ::rename(to.c_str(), (aside + m_names[i]).c_str()) != 0)
					error = errno;
				movedAside = error == 0;
				if (movedAside && m_hook)
					m_hook(Step::MovedAside, to);
			}
			if (error == 0)
				error = moveWithoutReplacing(from, to);
			if (error == 0)
			{
				replaced.push_back(movedAside);
				if (m_hook)
					m_hook(Step::MovedIn, to);
				continue;
			}
			// This name: the earlier file back, unless another writer took its name meanwhile.
			std::vector<Unrestored> unrestored;
			if (movedAside && moveWithoutReplacing(aside + m_names[i], to) != 0)
				unrestored.push_back({to, aside + m_names[i]});
			undoMoves(m_target, stagingFolder, m_names, ids, replaced, unrestored);
			recordMoveFailure(recorder, to, error, unrestored);
			return false;
		}
		// A save killed while it removes its temporary folder is not undone by the next one.
		record(std::string(committedRecord) + "\n");
		return true;
	}

	void SaveTarget::removeLeftovers(std::string const& parent, ErrorRecorder const& recorder) const
	{
		DIR* const folder = ::opendir(parent.c_str());
		if (!folder)
			return;
		std::vector<std::string> candidates;
		while (dirent const* entry = ::readdir(folder))
			if (isStagingName(entry->d_name))
				candidates.emplace_back(entry->d_name);
		::closedir(folder);
		std::sort(candidates.begin(), candidates.end());
		for (std::string const& name : candidates)
		{
			std::string const path = parent + "/" + name;
			Settlement const done = settle(parent, name, m_hook);
			if (!done.takenOut.empty() || !done.putBack.empty())
			{
				std::string text = "An earlier save into '" + done.targetFolder + "' ended before it finished: ";
				if (!done.takenOut.empty())
					text += "the " + counted(done.takenOut.size(), "file", "files") + " it had put in place (" +
					        quotedNames(done.takenOut) + ") " + (done.takenOut.size() == 1 ? "was" : "were") + " taken out";
				if (!done.putBack.empty())
					text += std::string(done.takenOut.empty() ? "" : " and ") + "the " +
					        counted(done.putBack.size(), "earlier file", "earlier files") + " it had moved aside (" +
					        quotedNames(done.putBack) + ") " + (done.putBack.size() == 1 ? "was" : "were") + " put back";
				if (done.keptAside.empty())
					text += ", so it is as it was before that save";
				recorder.registerError(Error::InvalidLocation, Error::Warning, text);
			}
			if (!done.keptAside.empty())
				recorder.registerError(Error::InvalidLocation, Error::Warning,
				                       "An earlier save into '" + done.targetFolder + "' ended before it finished, and " +
				                           counted(done.keptAside.size(), "earlier file", "earlier files") +
				                           " it had moved aside cannot be put back, as " +
				                           (done.keptAside.size() == 1 ? "its name holds another file" : "their names hold other files") +
				                           ": they stay in '" + path + "/" + replacedName + "': " + quotedNames(done.keptAside));
			if (done.folderRemoved)
				recorder.registerError(Error::InvalidLocation, Error::Warning,
				                       "Removed '" + path + "', the temporary folder of an earlier save that ended before it finished");
			else if (done.folderError != 0)
				recorder.registerError(Error::InvalidLocation, Error::Warning,
				                       "Removed " + counted(done.removed.size(), "file", "files") + " (" + quotedNames(done.removed) +
				                           ") from '" + path +
				                           "', the temporary folder of an earlier save that seemed to have ended, but not the folder (" +
				                           errorText(done.folderError) +
				                           "): files keep arriving there, so a save on a file system that does not pass its lock on "
				                           "may still be writing there; that save then fails naming its missing files");
		}
	}

	bool SaveTarget::isStagingFolder(std::string const& path)
	{
		if (!isStagingName(Filesystem::Path(path).filename()))
			return false;
		struct stat status = {};
		return ::lstat((path + "/" + lockName).c_str(), &status) == 0 && S_ISREG(status.st_mode);
	}

	std::string SaveTarget::unfinishedSaveText(std::string const& path)
	{
		int const lock = ::open((path + "/" + lockName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (lock < 0)
			return std::string();
		// A live save holds the lock; a shared one keeps two readers from taking each other for one.
		std::optional<Journal> const journal = ::flock(lock, LOCK_SH | LOCK_NB) == 0 ? readJournal(lock) : std::nullopt;
		::close(lock);
		if (!journal || journal->target.empty() || journal->committed)
			return std::string();
		std::string const target = targetFolderOf(parentOf(path), *journal);
		std::vector<std::string> inPlace;
		for (auto const& [name, id] : journal->placed)
			if (idOf(target + "/" + name) == id)
				inPlace.push_back(name);
		std::vector<std::string> const aside = entriesAt(path + "/" + replacedName);
		if (inPlace.empty() && aside.empty())
			return std::string();
		std::string text = "An earlier save into '" + target + "' did not finish: ";
		if (!inPlace.empty())
			text += std::to_string(inPlace.size()) + " of its " + std::to_string(journal->placed.size()) + " files " +
			        (inPlace.size() == 1 ? "is" : "are") + " in place there (" + quotedNames(inPlace) + ")";
		if (!aside.empty())
			text += std::string(inPlace.empty() ? "" : ", and ") + "the " +
			        counted(aside.size(), "earlier file", "earlier files") + " it moved aside " + (aside.size() == 1 ? "is" : "are") +
			        " in '" + path + "/" + replacedName + "' (" + quotedNames(aside) + ")";
		return text + "; the next save into that folder " + (inPlace.empty() ? "" : "takes its files out") +
		       (inPlace.empty() || aside.empty() ? "" : " and ") + (aside.empty() ? "" : "puts the earlier files back");
	}

	void SaveTarget::removeStaging(bool committed)
	{
		if (!m_staging.empty())
		{
			// Earlier files a failed save could not put back are never removed: they stay aside, with
			// the journal that tells the next save where they belong.
			if (!committed && !entriesAt(m_staging + "/" + replacedName).empty())
				for (std::string const& name : m_names)
					::unlink((m_staging + "/" + name).c_str());
			else
				Filesystem::remove(m_staging);
			m_staging.clear();
		}
		unlock();
	}

	void SaveTarget::unlock()
	{
		if (m_lock >= 0)
			::close(m_lock);
		m_lock = -1;
	}
}
