#include <Dicom/DicomSaveTarget.h>

#include <Dicom/DicomError.h>

#include <Host/Core/Filesystem.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
		/// names of the files the save writes there, one a line.
		constexpr char const* lockName = ".tessaron-save.lock";

		/// Inside the temporary folder: the files a replacing save moved out of its way, put back
		/// when the save fails.
		constexpr char const* replacedName = "replaced";

		/// The longest lock file a leftover may have: beyond it the folder is not taken for ours.
		constexpr off_t maxLockBytes = off_t(64) << 20;

		constexpr std::size_t randomDigits = 12;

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

		/// The names a lock file lists; nothing when it cannot be read whole.
		std::optional<std::set<std::string>> listedNames(int lock)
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
			std::set<std::string> names;
			for (std::size_t at = 0; at < text.size();)
			{
				std::size_t const end = text.find('\n', at);
				if (end == std::string::npos)
					break;   // a name cut short by the end of its writer
				names.insert(text.substr(at, end - at));
				at = end + 1;
			}
			return names;
		}

		/// The entries of the open folder `descriptor` but "." and ".."; nothing when it cannot be read.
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
			return names;
		}

		/// Removes the temporary folder `path` of a save that ended without removing it. Only a
		/// folder proven to be one is touched: it has the lock file, nobody holds the lock (a live
		/// save holds it wherever it runs, as far as the file system passes locks on), and it holds
		/// nothing but regular files its lock file lists. True when it was removed.
		bool removeIfStale(std::string const& path)
		{
			int const folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (folder < 0)
				return false;
			bool removed = false;
			int const lock = ::openat(folder, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
			if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0)
			{
				std::optional<std::set<std::string>> const written = listedNames(lock);
				std::optional<std::vector<std::string>> const entries = entriesOf(folder);
				bool const ours = written && entries && std::all_of(entries->begin(), entries->end(), [&](std::string const& name) {
					                  struct stat status = {};
					                  return name == lockName || (written->count(name) &&
					                                              ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
					                                              S_ISREG(status.st_mode));
				                  });
				if (ours)
				{
					for (std::string const& name : *entries)
						if (name != lockName)
							::unlinkat(folder, name.c_str(), 0);
					::unlinkat(folder, lockName, 0);
					removed = ::rmdir(path.c_str()) == 0;
				}
			}
			if (lock >= 0)
				::close(lock);
			::close(folder);
			return removed;
		}

		std::string errorText(int error)
		{
			return std::strerror(error);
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
			struct stat status = {};
			if (::lstat(to.c_str(), &status) == 0)
				return EEXIST;
			return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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

		/// What a failed save left at the target: nothing changed, or the paths that could not be
		/// put back as they were.
		std::string outcomeText(std::vector<std::string> const& unrestored)
		{
			if (unrestored.empty())
				return "nothing at the target was changed";
			std::string text = "these could not be put back as they were:";
			for (std::size_t i = 0; i < unrestored.size(); ++i)
				text += (i == 0 ? " '" : ", '") + unrestored[i] + "'";
			return text;
		}

		void recordMoveFailure(ErrorRecorder const& recorder, std::string const& to, int error,
		                       std::vector<std::string> const& unrestored = {})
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

		/// Moves what stands at `path` to `aside`, making the folder of `aside` when needed: 0 with
		/// `moved` telling whether anything stood there, or the errno of the failure. A folder is
		/// not moved: a file cannot take its place (EISDIR).
		int moveAside(std::string const& path, std::string const& aside, bool& moved)
		{
			moved = false;
			struct stat status = {};
			if (::lstat(path.c_str(), &status) != 0)
				return errno == ENOENT ? 0 : errno;
			if (S_ISDIR(status.st_mode))
				return EISDIR;
			std::string const folder = aside.substr(0, aside.rfind('/'));
			if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
				return errno;
			if (::rename(path.c_str(), aside.c_str()) != 0)
				return errno;
			moved = true;
			return 0;
		}

		std::string withoutTrailingSeparators(std::string path)
		{
			while (path.size() > 1 && path.back() == '/')
				path.pop_back();
			return path;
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
		removeStaging();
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
				removeStaging();
				break;
			}
			error = errno;
			if (error != EEXIST)
				break;
		}
		recorder.registerError(Error::Unexpected, Error::Failure,
		                       "Could not save file: no temporary folder can be made in '" + parent + "' (" + errorText(error) + ")");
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
		if (::flock(m_lock, LOCK_EX) != 0 || ::rename(pending.c_str(), (m_staging + "/" + lockName).c_str()) != 0)
			return errno;
		return 0;
	}

	std::string SaveTarget::stagedPath(std::string const& name)
	{
		std::string const stagedName = m_folder ? name : Filesystem::Path(m_target).filename();
		m_names.push_back(stagedName);
		// Listed before it is written: a leftover holding a file its lock file does not list is not
		// taken for a save's. A list that cannot be written only keeps a leftover from being removed.
		std::string const line = stagedName + "\n";
		for (std::size_t done = 0; done < line.size();)
		{
			ssize_t const wrote = ::write(m_lock, line.data() + done, line.size() - done);
			if (wrote < 0 && errno == EINTR)
				continue;
			if (wrote <= 0)
				break;
			done += static_cast<std::size_t>(wrote);
		}
		return m_staging + "/" + stagedName;
	}

	std::string SaveTarget::finalPath(std::string const& name) const
	{
		return m_folder ? m_target + "/" + name : m_target;
	}

	bool SaveTarget::allStagedFilesThere(ErrorRecorder const& recorder) const
	{
		for (std::string const& name : m_names)
		{
			std::string const staged = m_staging + "/" + name;
			struct stat status = {};
			if (::lstat(staged.c_str(), &status) == 0 && S_ISREG(status.st_mode))
				continue;
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       "Could not save file: '" + finalPath(name) + "' was written as '" + staged +
			                           "', which is gone (removed by someone else); nothing at the target was changed");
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
		{
			int const error = m_names.empty() ? ENOENT : move(m_staging + "/" + m_names.front(), m_target, m_existing);
			if (error != 0)
				recordMoveFailure(recorder, m_target, error);
			committed = error == 0;
		}
		else if (m_stagedBeside)
		{
			// The folder becomes the target: without its lock file, which stays held until the end.
			::unlink((m_staging + "/" + lockName).c_str());
			int const error = move(m_staging, m_target, m_existing);
			if (error == 0)
			{
				m_staging.clear();
				unlock();
				return true;
			}
			// The folder appeared while writing: its files decide, one by one.
			if (nameTaken(error))
				committed = commitFileByFile(m_staging, recorder);
			else
				recordMoveFailure(recorder, m_target, error);
		}
		else
			committed = commitFileByFile(m_staging, recorder);
		removeStaging();
		if (committed && m_folder)
			reportOtherFiles(recorder);
		return committed;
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

	bool SaveTarget::commitFileByFile(std::string const& stagingFolder, ErrorRecorder const& recorder)
	{
		// A replacing save moves each file it replaces aside first, so that a failure can put it back.
		std::string const aside = stagingFolder + "/" + replacedName + "/";
		std::vector<bool> replaced;
		for (std::size_t i = 0; i < m_names.size(); ++i)
		{
			std::string const from = stagingFolder + "/" + m_names[i];
			std::string const to = m_target + "/" + m_names[i];
			bool movedAside = false;
			int error = m_existing == ExistingFiles::Replace ? moveAside(to, aside + m_names[i], movedAside) : 0;
			if (error == 0)
				error = moveWithoutReplacing(from, to);
			if (error == 0)
			{
				replaced.push_back(movedAside);
				continue;
			}
			std::vector<std::string> unrestored;
			if (movedAside && moveWithoutReplacing(aside + m_names[i], to) != 0)
				unrestored.push_back(to);
			// Back into the temporary folder, which is then removed, and what they replaced back in place.
			for (std::size_t k = i; k-- > 0;)
			{
				std::string const placed = m_target + "/" + m_names[k];
				bool const back = ::rename(placed.c_str(), (stagingFolder + "/" + m_names[k]).c_str()) == 0;
				if (!back || (replaced[k] && moveWithoutReplacing(aside + m_names[k], placed) != 0))
					unrestored.push_back(placed);
			}
			recordMoveFailure(recorder, to, error, unrestored);
			return false;
		}
		return true;
	}

	void SaveTarget::removeLeftovers(std::string const& parent, ErrorRecorder const& recorder)
	{
		DIR* const folder = ::opendir(parent.c_str());
		if (!folder)
			return;
		std::vector<std::string> candidates;
		while (dirent const* entry = ::readdir(folder))
			if (isStagingName(entry->d_name))
				candidates.emplace_back(entry->d_name);
		::closedir(folder);
		for (std::string const& name : candidates)
		{
			std::string const path = parent + "/" + name;
			if (removeIfStale(path))
				recorder.registerError(Error::InvalidLocation, Error::Warning,
				                       "Removed '" + path + "', the temporary folder of an earlier save that ended before it finished");
		}
	}

	bool SaveTarget::isStagingFolder(std::string const& path)
	{
		if (!isStagingName(Filesystem::Path(path).filename()))
			return false;
		struct stat status = {};
		return ::lstat((path + "/" + lockName).c_str(), &status) == 0 && S_ISREG(status.st_mode);
	}

	void SaveTarget::removeStaging()
	{
		if (!m_staging.empty())
		{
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
