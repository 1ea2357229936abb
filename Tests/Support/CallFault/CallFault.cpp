// Loaded with LD_PRELOAD: counts the file-system calls a process makes, across all its threads
// (a tracer's fault injection counts each thread's calls apart, and a save writes and syncs on
// several threads), and makes one of them fail, come short or end the process. Set by the
// environment:
//   TESSARON_FAULT        "KIND:N:ACTION", or several such separated by commas: the N-th call
//                         (from 1) of KIND does ACTION:
//                           EIO, ENOSPC, EROFS, EPERM  fails with that errno (a close closes all
//                                                     the same, as Linux does);
//                           SHORT                     a write writes half its bytes (at least one);
//                           KILL                      the process is killed (SIGKILL) before the call;
//                           INT                       the process gets SIGINT (Ctrl-C), then the call
//                                                     runs.
//                         Unset: nothing is faulted, the calls are only counted.
//   TESSARON_FAULT_UNDER  only calls on paths below this folder (as the system resolves them, no
//                         links) count; unset: every call counts.
//   TESSARON_FAULT_LOG    a file each counted call appends one line to, in one write, in the
//                         order the calls come: "KIND<TAB>N<TAB>PATH<TAB>DETAIL", and for a
//                         faulted call instead "fault<TAB>KIND<TAB>N<TAB>ACTION<TAB>PATH<TAB>DETAIL",
//                         written before the call is made (so before a kill). One line each, as
//                         other threads append theirs in between. PATH is "FROM -> TO" for a
//                         rename or link; DETAIL is a write's first bytes up to a line's end,
//                         "read-only" for the close of a descriptor not open for writing.
// KIND is the name of the C library's entry point: write, pwrite, fsync, fdatasync,
// sync_file_range, ftruncate, close, open, openat, rename, renameat, renameat2, link, linkat,
// mkdir, mkdirat, unlink, unlinkat, rmdir (open64 counts as open, openat64 as openat, pwrite64 as
// pwrite, ftruncate64 as ftruncate). Every call goes to the kernel directly. Besides, fwrite of
// stdout and stderr (std::cout and std::cerr write through it): the C library's own writes of a
// stdio stream do not pass through write, so each such fwrite counts as one call on the stream's
// file and goes on to the C library's fwrite; the fwrite of other files is not counted.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{
	enum Kind
	{
		Write,
		Pwrite,
		Fsync,
		Fdatasync,
		SyncFileRange,
		Ftruncate,
		Close,
		Open,
		Openat,
		Rename,
		Renameat,
		Renameat2,
		Link,
		Linkat,
		Mkdir,
		Mkdirat,
		Unlink,
		Unlinkat,
		Rmdir,
		Fwrite,
		Kinds
	};

	char const* const kindNames[Kinds] = {"write",  "pwrite", "fsync",    "fdatasync", "sync_file_range", "ftruncate", "close",
	                                      "open",   "openat", "rename",   "renameat",  "renameat2",       "link",      "linkat",
	                                      "mkdir",  "mkdirat", "unlink",  "unlinkat",  "rmdir",           "fwrite"};

	enum class Action
	{
		None,
		Fail,
		Short,
		Kill,
		Interrupt
	};

	struct Fault
	{
		int kind = -1;
		long long at = 0;
		Action action = Action::None;
		int error = 0;
		std::string name;   ///< the action as given
	};

	struct Config
	{
		std::vector<Fault> faults;
		std::string under;   ///< empty: every call counts
		int log = -1;
	};

	/// "KIND:N:ACTION"; an action of None when it does not parse.
	Fault parseFault(std::string const& text)
	{
		Fault fault;
		std::size_t const first = text.find(':');
		std::size_t const second = first == std::string::npos ? first : text.find(':', first + 1);
		if (second == std::string::npos)
			return fault;
		std::string const kind = text.substr(0, first);
		for (int k = 0; k < Kinds; ++k)
			if (kind == kindNames[k])
				fault.kind = k;
		fault.at = std::atoll(text.substr(first + 1, second - first - 1).c_str());
		fault.name = text.substr(second + 1);
		struct
		{
			char const* name;
			int error;
		} const errors[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"EPERM", EPERM}};
		for (auto const& e : errors)
			if (fault.name == e.name)
			{
				fault.action = Action::Fail;
				fault.error = e.error;
			}
		if (fault.name == "SHORT")
			fault.action = Action::Short;
		else if (fault.name == "KILL")
			fault.action = Action::Kill;
		else if (fault.name == "INT")
			fault.action = Action::Interrupt;
		return fault;
	}

	Config readConfig()
	{
		Config config;
		if (char const* const under = std::getenv("TESSARON_FAULT_UNDER"); under && *under)
		{
			config.under = under;
			while (config.under.size() > 1 && config.under.back() == '/')
				config.under.pop_back();
		}
		if (char const* const log = std::getenv("TESSARON_FAULT_LOG"); log && *log)
			config.log = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
		if (char const* const faults = std::getenv("TESSARON_FAULT"))
		{
			std::string const text = faults;
			for (std::size_t begin = 0; begin <= text.size();)
			{
				std::size_t const end = std::min(text.find(',', begin), text.size());
				if (Fault const fault = parseFault(text.substr(begin, end - begin)); fault.kind >= 0 && fault.action != Action::None)
					config.faults.push_back(fault);
				begin = end + 1;
			}
		}
		return config;
	}

	Config const& config()
	{
		static Config const read = readConfig();
		return read;
	}

	std::atomic<long long> counts[Kinds];

	/// The errno of the fault the current thread's call takes.
	thread_local int faultError = 0;

	/// One write, which an append never interleaves with another thread's.
	void logLine(std::string const& line)
	{
		if (config().log >= 0)
			::syscall(SYS_write, config().log, line.data(), line.size());
	}

	std::string linkTarget(std::string const& link)
	{
		char buffer[PATH_MAX];
		ssize_t const length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
		return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
	}

	std::string descriptorPath(int descriptor)
	{
		return linkTarget("/proc/self/fd/" + std::to_string(descriptor));
	}

	/// The path `name` names relative to the open folder `folder` (AT_FDCWD: the working folder).
	std::string pathAt(int folder, char const* name)
	{
		if (!name)
			return std::string();
		if (name[0] == '/')
			return name;
		std::string base;
		if (folder == AT_FDCWD)
		{
			char buffer[PATH_MAX];
			if (::getcwd(buffer, sizeof buffer))
				base = buffer;
		}
		else
			base = descriptorPath(folder);
		return *name ? base + "/" + name : base;
	}

	bool counted(std::string const& path)
	{
		std::string const& under = config().under;
		if (under.empty())
			return true;
		return path.compare(0, under.size(), under) == 0 && (path.size() == under.size() || path[under.size()] == '/');
	}

	/// What the call of `kind` on `path` (`other`: a second path, as a rename's) is to do: counted
	/// and logged, and the action of the fault set for it. `detail` goes on its lines.
	Action take(Kind kind, std::string const& path, std::string const& other = std::string(), std::string const& detail = std::string())
	{
		if (!counted(path) && (other.empty() || !counted(other)))
			return Action::None;
		long long const n = ++counts[kind];
		std::string const call = std::string(kindNames[kind]) + "\t" + std::to_string(n);
		std::string const shown = (other.empty() ? path : path + " -> " + other) + "\t" + detail + "\n";
		for (Fault const& fault : config().faults)
		{
			if (fault.kind != kind || fault.at != n)
				continue;
			// The fault and its call are one line: told apart, another thread's line could come
			// between them.
			logLine("fault\t" + call + "\t" + fault.name + "\t" + shown);
			if (fault.action == Action::Kill)
				::syscall(SYS_kill, ::getpid(), SIGKILL);
			if (fault.action == Action::Interrupt)
			{
				::syscall(SYS_kill, ::getpid(), SIGINT);
				return Action::None;
			}
			faultError = fault.error;
			return fault.action;
		}
		logLine(call + "\t" + shown);
		return Action::None;
	}

	/// -1 with the configured errno.
	long failed()
	{
		errno = faultError;
		return -1;
	}

	/// The first bytes of a write, up to a line's end, as the fault's detail.
	std::string firstLine(void const* buffer, size_t size)
	{
		auto const* bytes = static_cast<char const*>(buffer);
		std::string line;
		for (size_t i = 0; i < size && i < 60 && bytes[i] != '\n'; ++i)
			line += bytes[i] >= 32 && bytes[i] < 127 && bytes[i] != '\t' ? bytes[i] : '.';
		return line;
	}

	ssize_t writeCall(Kind kind, int descriptor, void const* buffer, size_t size, long long offset)
	{
		Action const action = take(kind, descriptorPath(descriptor), std::string(), firstLine(buffer, size));
		if (action == Action::Fail)
			return failed();
		if (action == Action::Short && size > 1)
			size /= 2;
		if (kind == Pwrite)
			return ::syscall(SYS_pwrite64, descriptor, buffer, size, offset);
		return ::syscall(SYS_write, descriptor, buffer, size);
	}

	int descriptorCall(Kind kind, long number, int descriptor)
	{
		if (take(kind, descriptorPath(descriptor)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(number, descriptor));
	}

	int openCall(Kind kind, int folder, char const* name, int flags, mode_t mode)
	{
		if (take(kind, pathAt(folder, name)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(SYS_openat, folder, name, flags, mode));
	}

	mode_t modeOf(int flags, va_list arguments)
	{
		return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
	}

	int renameCall(Kind kind, int from, char const* a, int to, char const* b, unsigned flags)
	{
		if (take(kind, pathAt(from, a), pathAt(to, b)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(SYS_renameat2, from, a, to, b, flags));
	}

	int linkCall(Kind kind, int from, char const* a, int to, char const* b, int flags)
	{
		if (take(kind, pathAt(from, a), pathAt(to, b)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(SYS_linkat, from, a, to, b, flags));
	}

	int mkdirCall(Kind kind, int folder, char const* name, mode_t mode)
	{
		if (take(kind, pathAt(folder, name)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(SYS_mkdirat, folder, name, mode));
	}

	int unlinkCall(Kind kind, int folder, char const* name, int flags)
	{
		if (take(kind, pathAt(folder, name)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(SYS_unlinkat, folder, name, flags));
	}
}

extern "C"
{
	ssize_t write(int descriptor, void const* buffer, size_t size)
	{
		return writeCall(Write, descriptor, buffer, size, 0);
	}

	ssize_t pwrite(int descriptor, void const* buffer, size_t size, off_t offset)
	{
		return writeCall(Pwrite, descriptor, buffer, size, offset);
	}

	ssize_t pwrite64(int descriptor, void const* buffer, size_t size, off_t offset)
	{
		return writeCall(Pwrite, descriptor, buffer, size, offset);
	}

	int fsync(int descriptor)
	{
		return descriptorCall(Fsync, SYS_fsync, descriptor);
	}

	int fdatasync(int descriptor)
	{
		return descriptorCall(Fdatasync, SYS_fdatasync, descriptor);
	}

	int sync_file_range(int descriptor, off_t offset, off_t size, unsigned int flags)
	{
		if (take(SyncFileRange, descriptorPath(descriptor)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(SYS_sync_file_range, descriptor, offset, size, flags));
	}

	int ftruncate(int descriptor, off_t length)
	{
		if (take(Ftruncate, descriptorPath(descriptor)) == Action::Fail)
			return static_cast<int>(failed());
		return static_cast<int>(::syscall(SYS_ftruncate, descriptor, length));
	}

	int ftruncate64(int descriptor, off_t length)
	{
		return ftruncate(descriptor, length);
	}

	int close(int descriptor)
	{
		std::string const path = descriptorPath(descriptor);
		int const flags = static_cast<int>(::syscall(SYS_fcntl, descriptor, F_GETFL));
		bool const readOnly = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
		Action const action = take(Close, path, std::string(), readOnly ? "read-only" : "");
		int const closed = static_cast<int>(::syscall(SYS_close, descriptor));
		return action == Action::Fail ? static_cast<int>(failed()) : closed;
	}

	int open(char const* path, int flags, ...)
	{
		va_list arguments;
		va_start(arguments, flags);
		mode_t const mode = modeOf(flags, arguments);
		va_end(arguments);
		return openCall(Open, AT_FDCWD, path, flags, mode);
	}

	int open64(char const* path, int flags, ...)
	{
		va_list arguments;
		va_start(arguments, flags);
		mode_t const mode = modeOf(flags, arguments);
		va_end(arguments);
		return openCall(Open, AT_FDCWD, path, flags, mode);
	}

	int openat(int folder, char const* path, int flags, ...)
	{
		va_list arguments;
		va_start(arguments, flags);
		mode_t const mode = modeOf(flags, arguments);
		va_end(arguments);
		return openCall(Openat, folder, path, flags, mode);
	}

	int openat64(int folder, char const* path, int flags, ...)
	{
		va_list arguments;
		va_start(arguments, flags);
		mode_t const mode = modeOf(flags, arguments);
		va_end(arguments);
		return openCall(Openat, folder, path, flags, mode);
	}

	int rename(char const* from, char const* to)
	{
		return renameCall(Rename, AT_FDCWD, from, AT_FDCWD, to, 0);
	}

	int renameat(int fromFolder, char const* from, int toFolder, char const* to)
	{
		return renameCall(Renameat, fromFolder, from, toFolder, to, 0);
	}

	int renameat2(int fromFolder, char const* from, int toFolder, char const* to, unsigned int flags)
	{
		return renameCall(Renameat2, fromFolder, from, toFolder, to, flags);
	}

	int link(char const* from, char const* to)
	{
		return linkCall(Link, AT_FDCWD, from, AT_FDCWD, to, 0);
	}

	int linkat(int fromFolder, char const* from, int toFolder, char const* to, int flags)
	{
		return linkCall(Linkat, fromFolder, from, toFolder, to, flags);
	}

	int mkdir(char const* path, mode_t mode)
	{
		return mkdirCall(Mkdir, AT_FDCWD, path, mode);
	}

	int mkdirat(int folder, char const* path, mode_t mode)
	{
		return mkdirCall(Mkdirat, folder, path, mode);
	}

	int unlink(char const* path)
	{
		return unlinkCall(Unlink, AT_FDCWD, path, 0);
	}

	int unlinkat(int folder, char const* path, int flags)
	{
		return unlinkCall(Unlinkat, folder, path, flags);
	}

	int rmdir(char const* path)
	{
		return unlinkCall(Rmdir, AT_FDCWD, path, AT_REMOVEDIR);
	}

	size_t fwrite(void const* buffer, size_t size, size_t count, FILE* stream)
	{
		using Next = size_t (*)(void const*, size_t, size_t, FILE*);
		static Next const next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "fwrite"));
		int const descriptor = ::fileno(stream);
		if (descriptor != STDOUT_FILENO && descriptor != STDERR_FILENO)
			return next(buffer, size, count, stream);
		Action const action = take(Kind::Fwrite, descriptorPath(descriptor), std::string(), firstLine(buffer, size * count));
		if (action == Action::Fail)
		{
			errno = faultError;
			return 0;
		}
		if (action == Action::Short && count > 1)
			count /= 2;
		return next(buffer, size, count, stream);
	}
}
