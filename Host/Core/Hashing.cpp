/*
 * Hashes a byte range into 64 bits by folding each full 8-byte block into a running state with
 * multiply and shift-xor mixing, then the 0 to 7 leftover bytes, then a final avalanche.
 */
#include <Host/Core/Hashing.h>

namespace Tessaron::Hashing
{
	std::uint64_t murmur64(void const* data, std::size_t size, std::uint64_t seed)
	{
		constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
		constexpr int r = 47;
		auto const* bytes = static_cast<unsigned char const*>(data);

		// The length enters the state before any data is mixed in.
		std::uint64_t h = seed ^ (static_cast<std::uint64_t>(size) * m);

		std::size_t const blocks = size / 8;
		for (std::size_t i = 0; i < blocks; ++i)
		{
			std::uint64_t k = 0;
			// Bytes are taken least significant first, so bytes 01 02 … 08 give k =
			// 0x0807060504030201 whatever the host byte order.
			for (int b = 7; b >= 0; --b)
				k = (k << 8) | bytes[i * 8 + b];
			k *= m;
			k ^= k >> r;
			k *= m;
			h ^= k;
			h *= m;
		}

		unsigned char const* tail = bytes + blocks * 8;
		// With 3 bytes left, tail[2], tail[1] and tail[0] fall through into h before one multiply;
		// a size that is a multiple of 8 skips this.
		switch (size & 7)
		{
		case 7: h ^= static_cast<std::uint64_t>(tail[6]) << 48; [[fallthrough]];
		case 6: h ^= static_cast<std::uint64_t>(tail[5]) << 40; [[fallthrough]];
		case 5: h ^= static_cast<std::uint64_t>(tail[4]) << 32; [[fallthrough]];
		case 4: h ^= static_cast<std::uint64_t>(tail[3]) << 24; [[fallthrough]];
		case 3: h ^= static_cast<std::uint64_t>(tail[2]) << 16; [[fallthrough]];
		case 2: h ^= static_cast<std::uint64_t>(tail[1]) << 8; [[fallthrough]];
		case 1:
			h ^= static_cast<std::uint64_t>(tail[0]);
			h *= m;
		}

		h ^= h >> r;
		h *= m;
		h ^= h >> r;
		return h;
	}
}
