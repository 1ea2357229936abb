#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaron
{
	namespace Hashing
	{
		/// MurmurHash64A (Austin Appleby's 64-bit hash for 64-bit platforms), reading the input as
		/// little-endian 64-bit words. Values are persisted, so the result for given bytes and seed
		/// never changes. Not a cryptographic hash. Reentrant.
		std::uint64_t murmur64(void const* data, std::size_t size, std::uint64_t seed = 0);
	}
}
