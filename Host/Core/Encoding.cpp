/*
 * Converts bytes to base64 text and back, three bytes to four characters from a 64-character
 * alphabet, with "=" filling out a final group of one or two bytes.
 */
#include <Host/Core/Encoding.h>

namespace Tessaron::Encoding
{
	namespace
	{
		constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

		// Maps one character to its 6-bit value, or -1 for any character outside the alphabet, "="
		// included.
		int decodeChar(char c)
		{
			if (c >= 'A' && c <= 'Z')
				return c - 'A';
			if (c >= 'a' && c <= 'z')
				return c - 'a' + 26;
			if (c >= '0' && c <= '9')
				return c - '0' + 52;
			if (c == '+')
				return 62;
			if (c == '/')
				return 63;
			return -1;
		}
	}

	std::string base64Encode(ByteBufferView data)
	{
		auto const* in = reinterpret_cast<unsigned char const*>(data.data());
		std::string out;
		// Example: 5 bytes reserve (5 + 2) / 3 * 4 = 8 characters.
		out.reserve((data.size() + 2) / 3 * 4);
		std::size_t i = 0;
		for (; i + 3 <= data.size(); i += 3)
		{
			// Packs three bytes into 24 bits, which are read out as four 6-bit indices.
			unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
			out += kAlphabet[(v >> 18) & 63];
			out += kAlphabet[(v >> 12) & 63];
			out += kAlphabet[(v >> 6) & 63];
			out += kAlphabet[v & 63];
		}
		// One leftover byte gives two characters and "=="; two give three characters and "=".
		if (std::size_t rest = data.size() - i)
		{
			unsigned v = in[i] << 16;
			if (rest == 2)
				v |= in[i + 1] << 8;
			out += kAlphabet[(v >> 18) & 63];
			out += kAlphabet[(v >> 12) & 63];
			out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
			out += '=';
		}
		return out;
	}

	std::optional<ByteBuffer> base64Decode(std::string_view text)
	{
		if (text.size() % 4 != 0)
			return std::nullopt;
		std::size_t padding = 0;
		if (!text.empty() && text.back() == '=')
			padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
		// Example: "QUJD" gives 3 bytes; four characters ending in one "=" give 2.
		ByteBuffer out(text.size() / 4 * 3 - padding);
		auto* dst = reinterpret_cast<unsigned char*>(out.data());
		std::size_t o = 0;
		for (std::size_t i = 0; i < text.size(); i += 4)
		{
			bool last = i + 4 == text.size();
			std::size_t pad = last ? padding : 0;
			unsigned v = 0;
			for (std::size_t j = 0; j < 4; ++j)
			{
				// Padded positions count as zero bits, while "=" anywhere else decodes to -1 and
				// rejects the text.
				int d = j >= 4 - pad ? 0 : decodeChar(text[i + j]);
				if (d < 0)
					return std::nullopt;
				v = (v << 6) | static_cast<unsigned>(d);
			}
			dst[o++] = static_cast<unsigned char>(v >> 16);
			if (pad < 2)
				dst[o++] = static_cast<unsigned char>(v >> 8);
			if (pad < 1)
				dst[o++] = static_cast<unsigned char>(v);
		}
		return out;
	}
}
