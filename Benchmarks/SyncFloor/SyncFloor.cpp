// The machine's floor for making a save's files durable: FILES files of BYTES bytes written into
// the new folder FOLDER from THREADS threads, each file synced by the thread that wrote it right
// after its last byte, as a save's writers do, and the folder synced last. Run with the no-sync
// shim preloaded it does the same without syncs; the difference between the two runs is the
// least the syncs of such a save can cost here.
//
//     tessaron-sync-floor FILES BYTES THREADS FOLDER

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
	/// Writes and syncs the file `name` of the open folder `folder`: 0 or the errno.
	int writeDurably(int folder, std::string const& name, std::vector<char> const& bytes)
	{
		int const file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (file < 0)
			return errno;
		std::size_t done = 0;
		while (done < bytes.size())
		{
			ssize_t const written = ::write(file, bytes.data() + done, bytes.size() - done);
			if (written <= 0)
			{
				int const error = written < 0 ? errno : ENOSPC;
				::close(file);
				return error;
			}
			done += static_cast<std::size_t>(written);
		}
		int const error = ::fsync(file) == 0 ? 0 : errno;
		return ::close(file) == 0 ? error : errno;
	}
}

int main(int argc, char** argv)
{
	if (argc != 5)
	{
		std::fprintf(stderr, "usage: %s FILES BYTES THREADS FOLDER\n", argv[0]);
		return 2;
	}
	long const files = std::atol(argv[1]);
	long const size = std::atol(argv[2]);
	long const threads = std::atol(argv[3]);
	if (files < 1 || size < 1 || threads < 1 || ::mkdir(argv[4], 0700) != 0)
	{
		std::fprintf(stderr, "%s: bad arguments or folder '%s' not made (%s)\n", argv[0], argv[4], std::strerror(errno));
		return 2;
	}
	int const folder = ::open(argv[4], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	std::vector<char> const bytes(static_cast<std::size_t>(size), 'x');
	std::atomic<long> next{0};
	std::atomic<int> failure{0};
	std::vector<std::thread> writers;
	for (long t = 0; t < threads; ++t)
		writers.emplace_back([&] {
			for (long k = next++; k < files && failure == 0; k = next++)
				if (int const error = writeDurably(folder, "IMG_" + std::to_string(k), bytes); error != 0)
					failure = error;
		});
	for (std::thread& writer : writers)
		writer.join();
	if (failure == 0 && ::fsync(folder) != 0)
		failure = errno;
	::close(folder);
	if (failure != 0)
	{
		std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(failure));
		return 1;
	}
	return 0;
}
