#pragma once

#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Resource.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Tessaron
{
	/// The plug-in's resource repository "TessaronDicom": the resources carried inside the library
	/// (the overlay annotation's fragment shader "DicomOverlayAnnotation.frag"), stored enciphered
	/// and deciphered afresh on every query with Cryptography::MonoCypher and the repository's key.
	///
	/// The key is never part of the library. The default constructor reads it from the settings,
	/// first match wins: the environment variable TESSARON_RESOURCE_KEY (64 hex digits), the file
	/// named by TESSARON_RESOURCE_KEY_FILE, or by default the key file the build enciphered the
	/// resources with (CMake cache variable TESSARON_RESOURCE_KEY_FILE; 32 raw bytes or 64 hex
	/// digits). Without a usable key every query fails as a wrong key does. Key values are never
	/// logged.
	///
	/// Creating the repository does not publish it: the creator hands it to Resource::addRepository
	/// and owns it; the base destructor withdraws it. Immutable after construction, so queries
	/// from several threads need no lock.
	class Repository_TessaronDicom : public Resource::Repository
	{
	public:
		using Key = std::array<unsigned char, 32>;

		/// The embedded resources with the key from the settings (see the class comment); a
		/// missing or malformed key setting is logged (Error, "Core.Resource.Repository").
		Repository_TessaronDicom();
		/// The embedded resources with this key.
		explicit Repository_TessaronDicom(Key const& key);
		~Repository_TessaronDicom() override;

		/// "TessaronDicom".
		std::string name() const override;
		/// Exact, case-sensitive match of a resource name.
		bool contains(std::string_view const& name) const override;
		/// The deciphered bytes, or nothing: silently for an unknown name; with the Error
		/// "Error during decryption of resource <name> from repository TessaronDicom" when the bytes
		/// do not decipher (damaged, or a wrong or missing key).
		std::optional<ByteBuffer> query(std::string_view const& name) const override;

		/// The key the settings name, as the default constructor reads it; nothing (with the reason
		/// logged) when none is set or it is malformed.
		static std::optional<Key> keyFromSettings();

	protected:
		/// Resource name to the pieces of its enciphered bytes, in order (views of constant data).
		std::unordered_map<std::string, std::vector<ByteBufferView>> m_resources;
		Key m_key{};
		bool m_hasKey = false;

	private:
		void addEmbeddedResources();
	};
}
