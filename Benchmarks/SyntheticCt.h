#pragma once

#include <cstdint>

namespace Tessaron::Benchmarks
{
	/// The values of a 512 x 512 CT-like slice for the benchmarks' series: a disc of tissue whose
	/// values change with the slice, with a few bits of noise that keep compressed sizes realistic.
	/// Its signature is the one a series fixture takes for its pixel pattern.
	inline std::int64_t ctPattern(int x, int y, int slice, int)
	{
		std::uint32_t noise = static_cast<std::uint32_t>(x * 73856093u) ^ static_cast<std::uint32_t>(y * 19349663u) ^
		                      static_cast<std::uint32_t>(slice * 83492791u);
		noise = (noise ^ (noise >> 13)) * 0x5bd1e995u;
		int const dx = x - 256;
		int const dy = y - 256;
		int const body = dx * dx + dy * dy < 200 * 200 ? 2000 + (dx * dy) / 64 + slice : 24;
		return body + static_cast<int>((noise >> 24) & 0x1F);
	}
}
