#include <Dicom/DicomSaveTarget.h>

#include <Dicom/DicomError.h>

#include <Host/Core/Filesystem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

		/// The process that made the temporary folder `name`; nothing when the name is not one of
		/// ours or names no process (the form before process IDs were part of it).
		std::optional<pid_t> stagingProcess(std::string const& name)
		{
			std::string const prefix = stagingPrefix;
			if (name.compare(0, prefix.size(), prefix) != 0)
				return std::nullopt;
			std::size_t const dash = name.find('-', prefix.size());
			if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9)
				return std::nullopt;
			pid_t pid = 0;
			for (std::size_t i = prefix.size(); i < dash; ++i)
			{
				if (name[i] < '0' || name[i] > '9')
					return std::nullopt;
				pid = pid * 10 + (name[i] - '0');
			}
			return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
		}

		bool processRuns(pid_t pid)
		{
			return ::kill(pid, 0) == 0 || errno != ESRCH;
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

		void recordMoveFailure(ErrorRecorder const& recorder, std::string const& to, int error)
		{
			if (nameTaken(error))
				recorder.registerError(Error::InvalidLocation, Error::Failure,
				                       "Could not save file: '" + to +
				                           "' already exists and is not replaced (another save may have written it meanwhile); "
				                           "nothing of this save is kept");
			else
				recorder.registerError(Error::Unexpected, Error::Failure,
				                       "Could not save file: the written file cannot be moved to '" + to + "' (" + errorText(error) +
				                           ")");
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
		std::string const pattern = parent + "/" + stagingPrefix + std::to_string(::getpid()) + "-%%%%%%%%%%%%";
		for (int attempt = 0; attempt < stagingAttempts; ++attempt)
		{
			std::string const candidate = Filesystem::randomPath(pattern).string();
			// Not mkdtemp: its folder is private, and a folder moved into place must get the usual
			// permissions.
			if (::mkdir(candidate.c_str(), 0777) == 0)
			{
				m_staging = candidate;
				return true;
			}
			error = errno;
			if (error != EEXIST)
				break;
		}
		recorder.registerError(Error::Unexpected, Error::Failure,
		                       "Could not save file: no temporary folder can be made in '" + parent + "' (" + errorText(error) + ")");
		return false;
	}

	std::string SaveTarget::stagedPath(std::string const& name)
	{
		std::string const stagedName = m_folder ? name : Filesystem::Path(m_target).filename();
		m_names.push_back(stagedName);
		return m_staging + "/" + stagedName;
	}

	std::string SaveTarget::finalPath(std::string const& name) const
	{
		return m_folder ? m_target + "/" + name : m_target;
	}

	bool SaveTarget::commit(ErrorRecorder const& recorder)
	{
		if (m_staging.empty())
			return false;
		bool committed = false;
		if (!m_folder)
		{
			int const error = m_names.empty() ? ENOENT : move(m_staging + "/" + m_names.front(), m_target, m_existing);
			if (error != 0)
				recordMoveFailure(recorder, m_target, error);
			committed = error == 0;
		}
		else if (m_stagedBeside)
		{
			int const error = move(m_staging, m_target, m_existing);
			if (error == 0)
			{
				m_staging.clear();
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
			if (name == "." || name == ".." || written.count(name) || stagingProcess(name))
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
		for (std::size_t i = 0; i < m_names.size(); ++i)
		{
			std::string const from = stagingFolder + "/" + m_names[i];
			std::string const to = m_target + "/" + m_names[i];
			int const error = move(from, to, m_existing);
			if (error == 0)
				continue;
			recordMoveFailure(recorder, to, error);
			// Back into the temporary folder, which is then removed; a replaced file stays replaced.
			for (std::size_t k = i; k-- > 0;)
				::rename((m_target + "/" + m_names[k]).c_str(), (stagingFolder + "/" + m_names[k]).c_str());
			return false;
		}
		return true;
	}

	void SaveTarget::removeLeftovers(std::string const& parent, ErrorRecorder const& recorder)
	{
		DIR* const folder = ::opendir(parent.c_str());
		if (!folder)
			return;
		std::vector<std::pair<std::string, pid_t>> leftovers;
		while (dirent const* entry = ::readdir(folder))
		{
			std::string const name = entry->d_name;
			std::optional<pid_t> const pid = stagingProcess(name);
			// A process never finds its own: its saves may run side by side.
			if (pid && *pid != ::getpid() && !processRuns(*pid))
				leftovers.emplace_back(name, *pid);
		}
		::closedir(folder);
		for (auto const& [name, pid] : leftovers)
		{
			std::string const path = parent + "/" + name;
			struct stat status = {};
			if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
				continue;
			if (Filesystem::remove(path))
				recorder.registerError(Error::InvalidLocation, Error::Warning,
				                       "Removed '" + path + "', the temporary folder of an earlier save whose process (" +
				                           std::to_string(pid) + ") no longer runs");
		}
	}

	bool SaveTarget::isStaging(std::string const& path, std::string const& root)
	{
		std::size_t const start = path.compare(0, root.size(), root) == 0 ? root.size() : 0;
		std::string const prefix = stagingPrefix;
		for (std::size_t at = path.find(prefix, start); at != std::string::npos; at = path.find(prefix, at + 1))
			if ((at == 0 || path[at - 1] == '/') && path.find('/', at) != std::string::npos)
				return true;
		return false;
	}

	void SaveTarget::removeStaging()
	{
		if (m_staging.empty())
			return;
		Filesystem::remove(m_staging);
		m_staging.clear();
	}
}
