#pragma once

#include <Host/Core/ByteBuffer.h>

#include <optional>

namespace Tessaron
{
	/// Zstandard frames. Reentrant; each call uses its own context.
	namespace Zstd
	{
		/// One frame that records the content size and a checksum. Levels are clamped to zstd's range;
		/// an empty result means the compressor failed. A positive `tableLog` bounds the match
		/// finder's hash and chain tables to 2^tableLog entries each: data whose repeats lie close
		/// together (records of one kind one after the other) compresses as well with small tables,
		/// faster and in a fraction of the memory (level 10 on 2 MB takes about 24 MiB of tables); 0
		/// leaves the level's own tables.
		ByteBuffer compress(ByteBufferView data, int level = 10, int tableLog = 0);
		/// The content of one or more concatenated frames, with or without a recorded content size.
		/// Corrupt or truncated input gives nullopt, never a crash.
		std::optional<ByteBuffer> decompress(ByteBufferView data);
	}
}
