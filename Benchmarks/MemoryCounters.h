// Memory figures of the benchmark programs: a counting global operator new and the kernel's
// resident-memory marks. Include it from exactly one source file of a program (every benchmark
// is one), since it replaces the global allocation functions.
//
// Sizes come from malloc_usable_size, so no header is needed and blocks stay compatible with
// anything that frees them. Relaxed atomics: the figures are read between phases on one thread.

#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

namespace MemoryCounters
{
	/// Bytes of every C++ allocation of the process alive now, and their high-water mark (set it to
	/// the live level to start a new measurement).
	inline std::atomic<std::int64_t> liveBytes{0};
	inline std::atomic<std::int64_t> peakBytes{0};

	inline void* allocate(std::size_t size, std::size_t alignment = 0) noexcept
	{
		if (size == 0)
			size = 1;
		void* block = alignment > alignof(std::max_align_t)
		                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
		                  : std::malloc(size);
		if (!block)
			return nullptr;
		auto const bytes = static_cast<std::int64_t>(malloc_usable_size(block));
		std::int64_t const live = liveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
		std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
		while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed))
		{
		}
		return block;
	}

	inline void release(void* block) noexcept
	{
		if (!block)
			return;
		liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
		std::free(block);
	}

	inline void* allocateOrThrow(std::size_t size, std::size_t alignment = 0)
	{
		if (void* block = allocate(size, alignment))
			return block;
		throw std::bad_alloc();
	}

	/// A field of /proc/self/status in KiB (VmRSS, VmHWM), 0 when absent.
	inline std::int64_t statusKiB(char const* field)
	{
		std::ifstream status("/proc/self/status");
		std::string line;
		std::string const key = std::string(field) + ":";
		while (std::getline(status, line))
			if (line.rfind(key, 0) == 0)
				return std::atoll(line.c_str() + key.size());
		return 0;
	}

	/// Resets the resident high-water mark; false when the kernel refuses.
	inline bool resetPeakRss()
	{
		std::ofstream clear("/proc/self/clear_refs");
		clear << "5";
		clear.flush();
		return static_cast<bool>(clear);
	}

	/// The rise of the resident high-water mark over the resident size at its making: made just
	/// before a piece of work, it tells how much resident memory the work took at its peak.
	class PeakRss
	{
	public:
		PeakRss() : m_baseKiB(statusKiB("VmRSS")), m_reset(resetPeakRss()) {}

		/// Whether the kernel reset the mark, so that `bytes` means anything.
		bool known() const { return m_reset; }
		/// The rise so far, in bytes.
		double bytes() const { return static_cast<double>(statusKiB("VmHWM") - m_baseKiB) * 1024.0; }

	private:
		std::int64_t m_baseKiB;
		bool m_reset;
	};
}

void* operator new(std::size_t size) { return MemoryCounters::allocateOrThrow(size); }
void* operator new[](std::size_t size) { return MemoryCounters::allocateOrThrow(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return MemoryCounters::allocate(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return MemoryCounters::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return MemoryCounters::allocateOrThrow(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return MemoryCounters::allocateOrThrow(size, static_cast<std::size_t>(alignment)); }
void operator delete(void* block) noexcept { MemoryCounters::release(block); }
void operator delete[](void* block) noexcept { MemoryCounters::release(block); }
void operator delete(void* block, std::size_t) noexcept { MemoryCounters::release(block); }
void operator delete[](void* block, std::size_t) noexcept { MemoryCounters::release(block); }
void operator delete(void* block, std::nothrow_t const&) noexcept { MemoryCounters::release(block); }
void operator delete[](void* block, std::nothrow_t const&) noexcept { MemoryCounters::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { MemoryCounters::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { MemoryCounters::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { MemoryCounters::release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { MemoryCounters::release(block); }
