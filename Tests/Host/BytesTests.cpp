/*
 * Checks the host byte utilities: Base64 against known vectors and malformed input, Zstd round
 * trips and rejection of bad frames, fixed MurmurHash64A values and their sensitivity to every
 * byte, and MonoCypher sealing with tamper rejection. The helpers build buffers from text and from
 * seeded std::mt19937 streams, so every random input is reproducible.
 */
#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Cryptography.h>
#include <Host/Core/Encoding.h>
#include <Host/Core/Hashing.h>
#include <Host/Core/Zstd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace Tessaron;

namespace
{
	// Wraps a string's bytes in a buffer, with no terminator.
	ByteBuffer bytes(std::string const& text) { return ByteBuffer(text.data(), text.size()); }
	// An empty buffer may have null data, so "" stands in before building the string.
	std::string text(ByteBuffer const& buffer) { return std::string(buffer.data() ? buffer.data() : "", buffer.size()); }

	// Keeps the low byte of each engine output; the same n and seed always give the same bytes.
	ByteBuffer randomBytes(std::size_t n, unsigned seed)
	{
		std::mt19937 engine(seed);
		ByteBuffer b(n);
		for (std::size_t i = 0; i < n; ++i)
			b.data()[i] = static_cast<char>(engine() & 0xff);
		return b;
	}

	// Byte i of the key is fill + i, wrapping modulo 256, so key(1) and key(2) differ in every
	// byte.
	Cryptography::MonoCypher::Key key(unsigned char fill)
	{
		Cryptography::MonoCypher::Key k;
		for (std::size_t i = 0; i < k.size(); ++i)
			k[i] = static_cast<unsigned char>(fill + i);
		return k;
	}
}

TEST(Base64, Rfc4648Vectors)
{
	// Each encoding is padded with "=" to a multiple of four characters.
	std::pair<char const*, char const*> const vectors[] = {
		{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
	};
	for (auto const& [plain, encoded] : vectors)
	{
		EXPECT_EQ(Encoding::base64Encode(bytes(plain)), encoded);
		auto decoded = Encoding::base64Decode(encoded);
		ASSERT_TRUE(decoded) << encoded;
		EXPECT_EQ(text(*decoded), plain);
	}
	ByteBuffer const all = randomBytes(1000, 3);
	// 1000 random bytes check that arbitrary binary content, not just text, survives a round trip.
	EXPECT_EQ(Encoding::base64Decode(Encoding::base64Encode(all)), all);
}

TEST(Base64, MalformedTextIsRefused)
{
	// Rejects wrong padding length, padding inside the text or before more data, characters
	// outside the alphabet and embedded newlines.
	for (char const* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm9v\nYmFy", "Zm=v", "===="})
		EXPECT_FALSE(Encoding::base64Decode(bad)) << bad;
}

TEST(Zstd, RoundTripsAnyContent)
{
	std::string repetitive;
	for (int i = 0; i < 5000; ++i)
		repetitive += "(0010,0010) PN Doe^John ";
	// Both table-log settings must round-trip everything and both must compress well.
	for (int tableLog : {0, 16})
	{
		// Covers an empty buffer, a single byte, highly repetitive text and 1 MiB of
		// incompressible noise.
		for (ByteBuffer const& original : {ByteBuffer(), bytes("x"), bytes(repetitive), randomBytes(1 << 20, 7)})
		{
			// Even an empty input yields a non-empty frame.
			ByteBuffer const packed = Zstd::compress(original, 10, tableLog);
			ASSERT_FALSE(packed.empty());
			auto unpacked = Zstd::decompress(packed);
			ASSERT_TRUE(unpacked) << original.size() << " bytes, table log " << tableLog;
			EXPECT_EQ(*unpacked, original);
		}
		// 5000 repeats of one short string must shrink to under a twentieth of their size.
		EXPECT_LT(Zstd::compress(bytes(repetitive), 10, tableLog).size(), repetitive.size() / 20);
	}
}

TEST(Zstd, DecodesFramesWithoutRecordedSize)
{
	// Written by the zstd tool from a pipe, so the frame header carries no content size.
	unsigned char const frame[] = {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x58, 0x65, 0x00, 0x00, 0x30, 0x68, 0x65, 0x6c,
								   0x6c, 0x6f, 0x20, 0x01, 0x00, 0x99, 0x4b, 0x11, 0x17, 0x5e, 0xae, 0x0d};
	// The decoder has to grow its output without knowing the final size in advance.
	auto unpacked = Zstd::decompress(ByteBufferView(reinterpret_cast<char const*>(frame), sizeof(frame)));
	ASSERT_TRUE(unpacked);
	EXPECT_EQ(text(*unpacked), "hello hello hello hello");
}

TEST(Zstd, CorruptInputGivesNothing)
{
	ByteBuffer const original = randomBytes(4096, 11);
	ByteBuffer const packed = Zstd::compress(original);

	// Covers empty input, non-frame text, and frames cut short by one byte or by half.
	std::vector<ByteBuffer> corrupt = {ByteBuffer(), bytes("not a zstd frame at all"), ByteBuffer(packed.data(), packed.size() - 1),
									   ByteBuffer(packed.data(), packed.size() / 2)};
	// Flips bit 5 of bytes at the start, in the header, in the middle and near the end.
	for (std::size_t at : {std::size_t(0), std::size_t(6), packed.size() / 2, packed.size() - 2})
	{
		ByteBuffer flipped = packed;
		flipped.data()[at] = static_cast<char>(flipped.data()[at] ^ 0x20);
		corrupt.push_back(flipped);
	}
	for (std::size_t i = 0; i < corrupt.size(); ++i)
		EXPECT_FALSE(Zstd::decompress(corrupt[i])) << "case " << i;
}

TEST(Murmur64, FixedValuesAndOneByteSensitivity)
{
	struct Case
	{
		std::string input;
		std::uint64_t seed;
		std::uint64_t hash;
	};
	// Values of the reference MurmurHash64A; they are persisted, so they must never change.
	Case const cases[] = {
		{"", 0, 0x0000000000000000ull},
		{"a", 0, 0x071717d2d36b6b11ull},
		{"hello world", 0, 0xd3ba2368a832afceull},
		{"0123456789abcdef", 0, 0x93a92d1a91a24bc7ull},
		{"The quick brown fox jumps over the lazy dog", 0, 0x5589ca33042a861bull},
		{"hello world", 0x9747b28c, 0x5afe4b039590ded9ull},
	};
	for (auto const& c : cases)
		EXPECT_EQ(Hashing::murmur64(c.input.data(), c.input.size(), c.seed), c.hash) << c.input;

	// The buffer is 37 bytes: four 8-byte words plus a 5-byte tail.
	ByteBuffer data = randomBytes(37, 5);    // four whole words and a tail
	std::uint64_t const reference = Hashing::murmur64(data.data(), data.size());
	for (std::size_t i = 0; i < data.size(); ++i)
	{
		// Flipping the lowest bit of each byte, one at a time, must change the hash; the second
		// XOR restores the byte before the next step.
		data.data()[i] = static_cast<char>(data.data()[i] ^ 1);
		EXPECT_NE(Hashing::murmur64(data.data(), data.size()), reference) << "byte " << i;
		data.data()[i] = static_cast<char>(data.data()[i] ^ 1);
	}
}

TEST(MonoCypher, DecryptOpensEncryptAndRefusesTampering)
{
	auto const k = key(1);
	for (ByteBuffer const& plain : {ByteBuffer(), bytes("void main() { gl_FragColor = vec4(1.0); }"), randomBytes(10000, 9)})
	{
		ByteBuffer const sealed = Cryptography::MonoCypher::encrypt(plain, k);
		// Sealing adds 24 bytes before the message and 16 after it, so an empty message seals to
		// 40 bytes.
		ASSERT_EQ(sealed.size(), 24 + plain.size() + 16);
		EXPECT_EQ(Cryptography::MonoCypher::decrypt(sealed, k), plain);
		EXPECT_NE(Cryptography::MonoCypher::encrypt(plain, k), sealed);    // fresh nonce every time
	}

	ByteBuffer const plain = bytes("shader source");
	ByteBuffer const sealed = Cryptography::MonoCypher::encrypt(plain, k);
	// Flips the first and last bytes of the 24-byte prefix, the first and last message bytes, and
	// the last byte of the trailing 16.
	for (std::size_t at : {std::size_t(0), std::size_t(23), std::size_t(24), sealed.size() - 17, sealed.size() - 1})
	{
		ByteBuffer flipped = sealed;
		flipped.data()[at] = static_cast<char>(flipped.data()[at] ^ 0x01);
		EXPECT_TRUE(Cryptography::MonoCypher::decrypt(flipped, k).empty()) << "byte " << at;
	}
	// The wrong key also gives an empty result rather than garbled text.
	EXPECT_TRUE(Cryptography::MonoCypher::decrypt(sealed, key(2)).empty());
	// 39 bytes is one short of the 40 needed even for an empty message.
	EXPECT_TRUE(Cryptography::MonoCypher::decrypt(ByteBufferView(sealed.data(), 39), k).empty());
	EXPECT_TRUE(Cryptography::MonoCypher::decrypt(ByteBufferView(), k).empty());
}
