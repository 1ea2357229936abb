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
	/// The key is built from constants of the library (DicomResourceKey.inc, which the build also
	/// enciphers the resources with), so the repository works wherever the library is installed.
	/// The environment variable TESSARON_RESOURCE_KEY (64 hex digits) overrides it, for tests.
	/// Key values are never logged.
	///
	/// Creating the repository does not publish it: the creator hands it to Resource::addRepository
	/// and owns it; the base destructor withdraws it. Immutable after construction, so queries
	/// from several threads need no lock.
	class Repository_TessaronDicom : public Resource::Repository
	{
	public:
		using Key = std::array<unsigned char, 32>;

		/// The embedded resources with the key from keyFromSettings().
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

		/// The key built into the library.
		static Key defaultKey();
		/// The key the default constructor uses: TESSARON_RESOURCE_KEY when it is set, otherwise the
		/// built-in key. A malformed TESSARON_RESOURCE_KEY is ignored with an Error
		/// ("Core.Resource.Repository").
		static Key keyFromSettings();

	protected:
		/// Resource name to the pieces of its enciphered bytes, in order (views of constant data).
		std::unordered_map<std::string, std::vector<ByteBufferView>> m_resources;
		Key m_key{};

	private:
		void addEmbeddedResources();
	};
}
