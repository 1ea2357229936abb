#pragma once

#include <Host/Core/ByteBuffer.h>

#include <optional>

namespace Tessaron
{
	/// Zstandard frames. Reentrant; each call uses its own context.
	namespace Zstd
	{
		/// One frame that records the content size and a checksum. Levels are clamped to zstd's range;
		/// an empty result means the compressor failed.
		ByteBuffer compress(ByteBufferView data, int level = 10);
		/// The content of one or more concatenated frames, with or without a recorded content size.
		/// Corrupt or truncated input gives nullopt, never a crash.
		std::optional<ByteBuffer> decompress(ByteBufferView data);
	}
}
