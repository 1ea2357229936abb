#include <Dicom/DicomSaveTarget.h>

#include <Dicom/DicomError.h>

#include <Host/Core/Filesystem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tessaron::Dicom
{
	namespace
	{
		/// Attempts at a free temporary name before giving up (each draws 48 random bits).
		constexpr int stagingAttempts = 16;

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

		int error = 0;
		for (int attempt = 0; attempt < stagingAttempts; ++attempt)
		{
			std::string const candidate = Filesystem::randomPath(parent + "/.tessaron-save-%%%%%%%%%%%%").string();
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
		return committed;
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

	void SaveTarget::removeStaging()
	{
		if (m_staging.empty())
			return;
		Filesystem::remove(m_staging);
		m_staging.clear();
	}
}
