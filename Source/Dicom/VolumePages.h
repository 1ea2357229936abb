#pragma once

#include <cstddef>

namespace Tessaron::Dicom
{
	/// Faults in the pages of [data, data + bytes) on `threads` threads at once, each thread its own
	/// run of whole 2 MiB blocks, without changing a value. The kernel zeroes a fresh page on its
	/// first touch, which is much of the time it takes to fill a volume from files: done here
	/// apart from the reads, each thread its own run, never two threads in one huge
	/// page. Returns when every page is in; does nothing where the system cannot fault in without
	/// writing (the readers then fault as they fill). Never throws.
	void faultInPages(void* data, std::size_t bytes, std::size_t threads) noexcept;
}
