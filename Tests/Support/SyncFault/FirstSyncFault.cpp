// Loaded with LD_PRELOAD, makes the first fsync of the whole process, on whichever thread it
// comes, do what TESSARON_SYNC_FAULT says: "INT" sends the process SIGINT (Ctrl-C) as the sync
// begins, "EIO" fails it with EIO. Every later fsync is the system's own. (A tracer's fault
// injection counts each thread's calls apart; a save syncs on several threads.)

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int descriptor)
{
	static std::atomic<bool> faulted{false};
	if (!faulted.exchange(true))
	{
		char const* const fault = std::getenv("TESSARON_SYNC_FAULT");
		if (fault && std::strcmp(fault, "EIO") == 0)
		{
			errno = EIO;
			return -1;
		}
		if (fault && std::strcmp(fault, "INT") == 0)
			::kill(::getpid(), SIGINT);
	}
	return static_cast<int>(::syscall(SYS_fsync, descriptor));
}
