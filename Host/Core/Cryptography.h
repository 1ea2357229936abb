#pragma once

#include <Host/Core/ByteBuffer.h>

#include <array>

namespace Tessaron
{
	namespace Cryptography
	{
		/// Authenticated encryption of small blobs (embedded resources) with XChaCha20-Poly1305
		/// (IETF), no associated data. Layout: nonce (24 bytes) ‖ ciphertext ‖ tag (16 bytes).
		/// Thread-safe; never throws.
		namespace MonoCypher
		{
			using Key = std::array<unsigned char, 32>;

			/// Enciphers with a fresh random nonce; empty only when the crypto library cannot start.
			ByteBuffer encrypt(ByteBufferView const& plain, Key const& key);
			/// The plain text, or an empty buffer when the input is too short, was altered or the key
			/// is wrong (the plain text of an empty message is empty too).
			ByteBuffer decrypt(ByteBufferView const& cipher, Key const& key);
		}
	}
}
