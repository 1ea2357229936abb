/*
 * Makes a per-user folder inside a shared base folder and writes new files that no existing name
 * or link can redirect. The folder is checked and narrowed through the one descriptor opened with
 * O_NOFOLLOW, so fstat and fchmod act on the entry that was opened, not on a name that may change.
 */
#include <Dicom/DicomPrivateFolder.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Tessaron::Dicom::Utils
{
	std::string privateFolder(std::string const& base, std::string* error)
	{
		auto fail = [error](std::string const& reason) {
			if (error)
				*error = reason;
			return std::string();
		};
		// An empty base means the working folder. Trailing slashes are trimmed, but a lone "/"
		// stays, giving "/Tessaron-<uid>".
		std::string folder = base.empty() ? std::string(".") : base;
		while (folder.size() > 1 && folder.back() == '/')
			folder.pop_back();
		folder += "/Tessaron-" + std::to_string(::geteuid());

		// EEXIST is accepted, and the existing entry is then judged by the checks below.
		if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
			return fail("Could not create " + folder + ": " + std::strerror(errno));
		// O_NOFOLLOW: a symbolic link planted under this name is refused, not followed.
		int const descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (descriptor < 0)
			return fail("Could not open " + folder + " as a folder of its own: " + std::strerror(errno));
		struct stat status{};
		bool ok = ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
		if (ok && status.st_uid != ::geteuid())
		{
			::close(descriptor);
			return fail(folder + " belongs to another user");
		}
		// An existing folder of this user with group or other bits set is narrowed to 0700 rather
		// than refused.
		if (ok && (status.st_mode & 077) != 0)
			ok = ::fchmod(descriptor, 0700) == 0;
		::close(descriptor);
		if (!ok)
			return fail("Could not make " + folder + " private");
		return folder;
	}

	bool writeNewPrivateFile(std::string const& path, void const* data, std::size_t size)
	{
		int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (descriptor < 0)
			return false;
		auto const* bytes = static_cast<char const*>(data);
		std::size_t written = 0;
		while (written < size)
		{
			ssize_t const n = ::write(descriptor, bytes + written, size - written);
			// A write interrupted by a signal is retried. A zero-byte write ends the loop and the
			// call counts as failed.
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			written += static_cast<std::size_t>(n);
		}
		bool const ok = ::close(descriptor) == 0 && written == size;
		if (!ok)
			::unlink(path.c_str());
		return ok;
	}
}
