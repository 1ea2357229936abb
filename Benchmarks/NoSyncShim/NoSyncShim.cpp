// Loaded with LD_PRELOAD, makes every call that waits for written data to reach the disk return
// at once, so that a program's run without them can be set against its durable run: the
// difference is what its syncs cost. Nothing else of the program changes.

#include <sys/types.h>

extern "C"
{
	int fsync(int) { return 0; }
	int fdatasync(int) { return 0; }
	int sync_file_range(int, off64_t, off64_t, unsigned int) { return 0; }
	int syncfs(int) { return 0; }
	void sync() {}
}
