/*
 * Seals and opens byte buffers with libsodium's XChaCha20-Poly1305 AEAD, keeping nonce, ciphertext
 * and tag in one buffer. Both functions start the library once through ready() and turn any
 * failure or exception into an empty buffer.
 */
#include <Host/Core/Cryptography.h>

#include <sodium.h>

namespace Tessaron::Cryptography::MonoCypher
{
	namespace
	{
		constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
		constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
		// The buffer layout and the size checks below depend on these two sizes.
		static_assert(kNonce == 24 && kTag == 16, "layout is fixed");

		bool ready()
		{
			static bool const ok = sodium_init() >= 0;    // sodium_init is itself thread-safe
			return ok;
		}
	}

	ByteBuffer encrypt(ByteBufferView const& plain, Key const& key)
	{
		if (!ready())
			return {};
		try
		{
			// Example: 10 plain bytes give a 24 + 10 + 16 = 50-byte buffer.
			ByteBuffer out(kNonce + plain.size() + kTag);
			auto* nonce = reinterpret_cast<unsigned char*>(out.data());
			randombytes_buf(nonce, kNonce);
			unsigned long long written = 0;
			// Ciphertext and tag are written right after the nonce in the same buffer.
			crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonce, &written, reinterpret_cast<unsigned char const*>(plain.data()),
													   plain.size(), nullptr, 0, nullptr, nonce, key.data());
			return out;
		}
		catch (...)
		{
			return {};
		}
	}

	ByteBuffer decrypt(ByteBufferView const& cipher, Key const& key)
	{
		// Anything shorter than 40 bytes cannot hold a nonce and a tag.
		if (!ready() || !cipher.data() || cipher.size() < kNonce + kTag)
			return {};
		try
		{
			auto const* nonce = reinterpret_cast<unsigned char const*>(cipher.data());
			ByteBuffer out(cipher.size() - kNonce - kTag);
			unsigned long long written = 0;
			unsigned char scratch = 0;    // an empty message still needs a valid target pointer
			auto* target = out.empty() ? &scratch : reinterpret_cast<unsigned char*>(out.data());
			// The length passed covers ciphertext plus tag; a nonzero result means the tag did not
			// verify, so nothing is returned.
			if (crypto_aead_xchacha20poly1305_ietf_decrypt(target, &written, nullptr, nonce + kNonce,
														   cipher.size() - kNonce, nullptr, 0, nonce, key.data()) != 0)
				return {};
			out.resize(static_cast<std::size_t>(written));
			return out;
		}
		catch (...)
		{
			return {};
		}
	}
}
