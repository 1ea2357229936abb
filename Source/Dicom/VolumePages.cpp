#include <Dicom/VolumePages.h>

#include <Host/Core/Threading.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace Tessaron::Dicom
{
	void faultInPages(void* data, std::size_t bytes, std::size_t threads) noexcept
	{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
		long const pageSize = sysconf(_SC_PAGESIZE);
		if (!data || bytes == 0 || pageSize <= 0)
			return;
		constexpr std::uintptr_t block = std::uintptr_t(2) << 20;
		auto const page = static_cast<std::uintptr_t>(pageSize);
		// madvise takes page-aligned ranges: the first and last page are shared with whatever lies
		// beside the memory, which is faulted in as it was (and not changed either way).
		std::uintptr_t const low = reinterpret_cast<std::uintptr_t>(data) / page * page;
		std::uintptr_t const high = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) / page * page;
		std::uintptr_t const firstBlock = low / block * block;
		std::size_t const blocks = static_cast<std::size_t>((high - firstBlock + block - 1) / block);
		std::size_t const runs = std::max<std::size_t>(1, std::min(threads, blocks));
		std::size_t const perRun = (blocks + runs - 1) / runs;
		try
		{
			Threading::forEachIndex(runs, runs, [&](std::size_t run) {
				std::uintptr_t const begin = std::max(low, firstBlock + run * perRun * block);
				std::uintptr_t const end = std::min(high, firstBlock + (run + 1) * perRun * block);
				// Only advice: a refusal (an old kernel, memory short) leaves the faults to the readers.
				if (begin < end)
					madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
			});
		}
		catch (std::exception const&)
		{
			// No thread to spare: the readers fault the pages in as they fill them.
		}
#else
		(void)data;
		(void)bytes;
		(void)threads;
#endif
	}
}
