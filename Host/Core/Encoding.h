#pragma once

#include <Host/Core/ByteBuffer.h>

#include <optional>
#include <string>
#include <string_view>

namespace Tessaron
{
	/// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4). Reentrant.
	namespace Encoding
	{
		std::string base64Encode(ByteBufferView data);
		/// Strict: the length must be a multiple of 4, padding only at the end, no other characters
		/// (no blanks or line breaks); anything else gives nullopt.
		std::optional<ByteBuffer> base64Decode(std::string_view text);
	}
}
