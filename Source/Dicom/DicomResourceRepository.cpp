/*
 * Serves resources compiled into the library as enciphered byte pieces. Construction fixes the
 * key, from the environment or from built-in constants, and registers the embedded pieces. Each
 * query joins a resource's pieces in order and deciphers them afresh with that key, so no plain
 * copy is kept in the object.
 */
#include <Dicom/DicomResourceRepository.h>

#include <Dicom/DicomLog.h>

#include <Host/Core/Cryptography.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <tuple>

namespace Tessaron
{
	namespace
	{
		// Generated at build time from DicomOverlayAnnotation.frag by tessaron-encipher.
#include "DicomOverlayAnnotationFrag.inc"

		char const* const logCategory = "Core.Resource.Repository";
		char const* const repositoryName = "TessaronDicom";

		using Key = Repository_TessaronDicom::Key;
		using Dicom::logMessage;

		// Whitespace anywhere is dropped first, so hex written in groups is accepted. What remains
		// must be exactly two digits per key byte, in either case. Example: "A0" gives nibbles 10
		// and 0, so the byte is 10 * 16 + 0 = 160.
		std::optional<Key> keyFromHex(std::string const& text)
		{
			std::string digits;
			for (char c : text)
				if (!std::isspace(static_cast<unsigned char>(c)))
					digits += c;
			Key key{};
			if (digits.size() != 2 * key.size())
				return std::nullopt;
			auto nibble = [](char c) -> int {
				if (c >= '0' && c <= '9')
					return c - '0';
				c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
				return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
			};
			for (std::size_t i = 0; i < key.size(); ++i)
			{
				int const high = nibble(digits[2 * i]);
				int const low = nibble(digits[2 * i + 1]);
				if (high < 0 || low < 0)
					return std::nullopt;
				key[i] = static_cast<unsigned char>(high * 16 + low);
			}
			return key;
		}

		std::string environment(char const* name)
		{
			char const* value = std::getenv(name);
			return value ? std::string(value) : std::string();
		}
	}

	// The two constructors differ only in where m_key comes from.
	Repository_TessaronDicom::Repository_TessaronDicom()
	    : m_key(keyFromSettings())
	{
		addEmbeddedResources();
	}

	Repository_TessaronDicom::Repository_TessaronDicom(Key const& key)
	    : m_key(key)
	{
		addEmbeddedResources();
	}

	Repository_TessaronDicom::~Repository_TessaronDicom()
	{
		// Withdrawn before the members go, so that no query on another thread meets a half-gone object.
		Resource::removeRepository(this);
	}

	void Repository_TessaronDicom::addEmbeddedResources()
	{
		// Each resource is registered here as a single piece; query also joins resources stored as
		// several pieces.
		m_resources["DicomOverlayAnnotation.frag"] = {
		    ByteBufferView(reinterpret_cast<char const*>(dicomOverlayAnnotationFrag), sizeof dicomOverlayAnnotationFrag)};
	}

	Repository_TessaronDicom::Key Repository_TessaronDicom::defaultKey()
	{
		static unsigned char const constants[] = {
#include "DicomResourceKey.inc"
		};
		static_assert(sizeof constants == std::tuple_size<Key>::value, "the resource key has 32 bytes");
		Key key{};
		std::copy(std::begin(constants), std::end(constants), key.begin());
		return key;
	}

	Repository_TessaronDicom::Key Repository_TessaronDicom::keyFromSettings()
	{
		// An unset or empty variable selects the built-in key. A malformed value falls back to it
		// as well, and the logged message quotes no part of the value.
		std::string const hex = environment("TESSARON_RESOURCE_KEY");
		if (hex.empty())
			return defaultKey();
		if (std::optional<Key> key = keyFromHex(hex))
			return *key;
		logMessage(Log::Error, logCategory,
		           "The resource key in TESSARON_RESOURCE_KEY is not 64 hexadecimal digits; the built-in key is used");
		return defaultKey();
	}

	std::string Repository_TessaronDicom::name() const { return repositoryName; }

	bool Repository_TessaronDicom::contains(std::string_view const& name) const
	{
		// A std::string is built from the view because the map's key type is std::string.
		return m_resources.find(std::string(name)) != m_resources.end();
	}

	std::optional<ByteBuffer> Repository_TessaronDicom::query(std::string_view const& name) const
	{
		auto const it = m_resources.find(std::string(name));
		if (it == m_resources.end())
			return std::nullopt;

		std::vector<ByteBufferView> const& pieces = it->second;
		ByteBuffer stored;
		// A single piece is copied as it is. Several pieces are laid end to end, in stored order,
		// into one buffer of their summed size.
		if (pieces.size() == 1)
			stored = pieces.front().copy();
		else
		{
			std::size_t size = 0;
			for (ByteBufferView const& piece : pieces)
				size += piece.size();
			stored = ByteBuffer(size);
			std::size_t offset = 0;
			for (ByteBufferView const& piece : pieces)
			{
				std::copy(piece.data(), piece.data() + piece.size(), stored.data() + offset);
				offset += piece.size();
			}
		}

		ByteBuffer const plain = Cryptography::MonoCypher::decrypt(ByteBufferView(stored), m_key);
		// Every resource has content, so an empty result can only mean that deciphering failed.
		if (plain.empty())
		{
			logMessage(Log::Error, logCategory,
			           "Error during decryption of resource " + std::string(name) + " from repository " + repositoryName);
			return std::nullopt;
		}
		return plain;
	}
}
