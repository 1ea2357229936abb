/*
 * Checks the TessaronDicom resource repository in five areas: exact name lookup, serving the
 * shader source through the host Resource registry, rebuilding a block stored in pieces, failing
 * with one logged error on a damaged block or a wrong key, and taking the key from
 * TESSARON_RESOURCE_KEY or the built-in one. StoredBlocks subclasses the repository and replaces
 * its stored views of the shader with a split or altered copy that it owns. ScopedEnvironment sets
 * the variable for one case and restores the earlier value when it is destroyed, so every case
 * starts from the process's own setting. A last test reads the loaded library file and checks that
 * it names no key file.
 */
#include <Dicom/DicomResourceRepository.h>

#include <Host/Core/Resource.h>
#include <Host/Testing/CapturingLogSink.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;

namespace
{
	char const* const shaderName = "DicomOverlayAnnotation.frag";
	char const* const category = "Core.Resource.Repository";

	std::string shaderSource()
	{
		// Reference text read straight from the source tree, opened in binary mode so the bytes
		// compare exactly. It is empty if the file cannot be opened, which the serving test
		// asserts against before comparing.
		std::ifstream in(TESSARON_SOURCE_DIR "/Source/Dicom/DicomOverlayAnnotation.frag", std::ios::binary);
		std::ostringstream out;
		out << in.rdbuf();
		return out.str();
	}

	std::string text(std::optional<ByteBuffer> const& buffer)
	{
		// A missing buffer maps to the empty string, which the key test expects whenever
		// deciphering fails.
		return buffer ? std::string(buffer->data(), buffer->size()) : std::string();
	}

	std::string hex(Repository_TessaronDicom::Key const& key)
	{
		std::string digits;
		for (unsigned char byte : key)
		{
			char two[3];
			// Two lowercase hex digits per key byte; the three-char buffer holds the two digits
			// plus the terminating null that snprintf writes.
			std::snprintf(two, sizeof two, "%02x", byte);
			digits += two;
		}
		return digits;
	}

	/// Sets (or, with null, removes) an environment variable for the scope.
	class ScopedEnvironment
	{
	public:
		ScopedEnvironment(char const* name, char const* value)
		    : m_name(name)
		{
			// The earlier value is captured before anything changes, so the destructor can restore
			// it, or unset the variable if there was none.
			if (char const* old = std::getenv(name))
				m_old = old;
			if (value)
				::setenv(name, value, 1);
			else
				::unsetenv(name);
		}
		~ScopedEnvironment()
		{
			if (m_old)
				::setenv(m_name.c_str(), m_old->c_str(), 1);
			else
				::unsetenv(m_name.c_str());
		}

	private:
		std::string m_name;
		std::optional<std::string> m_old;
	};

	/// The key built into the library, which the build enciphered the resources with.
	Repository_TessaronDicom::Key buildKey() { return Repository_TessaronDicom::defaultKey(); }

	/// Gives tests a hand on the stored blocks.
	class StoredBlocks : public Repository_TessaronDicom
	{
	public:
		explicit StoredBlocks(Key const& key)
		    : Repository_TessaronDicom(key)
		{
			// Copies the first stored view of the shader into m_copy, so the replacement views
			// below point into a buffer that this object owns and that lives as long as they do.
			ByteBufferView const whole = m_resources.at(shaderName).front();
			m_copy = whole.copy();
		}

		/// Stores the block in three pieces.
		void split()
		{
			// Integer division, so the last piece takes the remainder: for example, 100 bytes
			// split into pieces of 33, 33 and 34.
			std::size_t const third = m_copy.size() / 3;
			m_resources[shaderName] = {ByteBufferView(m_copy.data(), third), ByteBufferView(m_copy.data() + third, third),
			                           ByteBufferView(m_copy.data() + 2 * third, m_copy.size() - 2 * third)};
		}

		/// Flips one byte of the ciphertext.
		void damage()
		{
			// Flipping the lowest bit of the middle byte changes the ciphertext in one place and
			// keeps its length.
			m_copy.data()[m_copy.size() / 2] ^= 0x01;
			m_resources[shaderName] = {ByteBufferView(m_copy)};
		}

	private:
		ByteBuffer m_copy;
	};

	int logged(CapturingLogSink const& log)
	{
		int n = 0;
		// Counts only entries of the repository category, so unrelated messages don't disturb the
		// one-error check.
		for (auto const& entry : log.entries())
			n += entry.category == category;
		return n;
	}
}

TEST(DicomResourceRepository, LooksNamesUpExactly)
{
	Repository_TessaronDicom repository(buildKey());
	EXPECT_EQ(repository.name(), "TessaronDicom");
	struct Case
	{
		char const* name;
		bool contained;
	};
	// Only the exact stored name matches; the empty name, another extension, a different case, a
	// trailing blank and the host-style prefixed path all miss.
	for (Case const& c : {Case{"DicomOverlayAnnotation.frag", true}, Case{"", false}, Case{"DicomOverlayAnnotation.vert", false},
	                      Case{"dicomoverlayannotation.frag", false}, Case{"DicomOverlayAnnotation.frag ", false},
	                      Case{"TessaronDicom/DicomOverlayAnnotation.frag", false}})
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(repository.contains(c.name), c.contained);
	}

	// Unknown names give no value and log nothing, unlike a decryption failure.
	CapturingLogSink log;
	EXPECT_FALSE(repository.query("DicomOverlayAnnotation.vert").has_value());
	EXPECT_FALSE(repository.query("").has_value());
	EXPECT_TRUE(log.entries().empty());
}

TEST(DicomResourceRepository, ServesTheShaderSourceThroughTheHost)
{
	std::string const source = shaderSource();
	ASSERT_FALSE(source.empty());
	{
		Repository_TessaronDicom repository;
		EXPECT_EQ(text(repository.query(shaderName)), source);
		EXPECT_FALSE(Resource::query("TessaronDicom/DicomOverlayAnnotation.frag").has_value());

		// Once registered, the host resolves the name prefixed with the repository's name and a
		// slash.
		Resource::addRepository(&repository);
		EXPECT_EQ(text(Resource::query("TessaronDicom/DicomOverlayAnnotation.frag")), source);
		// Deciphered afresh each time.
		EXPECT_EQ(text(Resource::query("TessaronDicom/DicomOverlayAnnotation.frag")), source);
	}
	// The repository has left scope, and the test expects the host to no longer resolve the name.
	EXPECT_FALSE(Resource::query("TessaronDicom/DicomOverlayAnnotation.frag").has_value());
}

TEST(DicomResourceRepository, ConcatenatesPiecesInOrder)
{
	StoredBlocks repository(buildKey());
	repository.split();
	EXPECT_EQ(text(repository.query(shaderName)), shaderSource());
}

TEST(DicomResourceRepository, DamagedBlockOrWrongKeyGivesNothingAndAnError)
{
	std::string const message = "Error during decryption of resource DicomOverlayAnnotation.frag from repository TessaronDicom";
	Repository_TessaronDicom::Key wrong = buildKey();
	// Flipping the top bit of the first byte gives a key that differs from the build's.
	wrong[0] ^= 0x80;

	struct Case
	{
		char const* name;
		std::function<std::optional<ByteBuffer>()> query;
	};
	StoredBlocks damaged(buildKey());
	damaged.damage();
	Repository_TessaronDicom wrongKey(wrong);
	for (Case const& c : {Case{"damaged", [&] { return damaged.query(shaderName); }},
	                      Case{"wrong key", [&] { return wrongKey.query(shaderName); }}})
	{
		SCOPED_TRACE(c.name);
		CapturingLogSink log;
		EXPECT_FALSE(c.query().has_value());
		// Exactly one error with the fixed message, and no other entry of the repository category.
		EXPECT_EQ(log.count(Log::Error, category, message), 1);
		EXPECT_EQ(logged(log), 1);
	}
}

TEST(DicomResourceRepository, KeyIsBuiltInUnlessTheEnvironmentOverridesIt)
{
	Repository_TessaronDicom::Key const key = buildKey();
	EXPECT_NE(key, Repository_TessaronDicom::Key{});
	std::string const keyHex = hex(key);
	Repository_TessaronDicom::Key wrong = key;
	wrong[31] ^= 0x01;
	std::string const wrongHex = hex(wrong);
	std::string const source = shaderSource();
	std::string const malformed = "The resource key in TESSARON_RESOURCE_KEY is not 64 hexadecimal digits; the built-in key is used";

	struct Case
	{
		char const* name;
		char const* keyHex;    // TESSARON_RESOURCE_KEY, null: unset
		bool deciphers;
		bool malformed;
	};
	std::string const upper = [&] {
		std::string s = keyHex;
		for (char& ch : s)
			ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
		return s;
	}();
	// A blank and a newline are inserted at the midpoint of the 64 digits, and the case still
	// expects the key to be read.
	std::string const spaced = keyHex.substr(0, 32) + " \n" + keyHex.substr(32);
	std::string const notHex(64, 'g');
	// An unset or empty variable uses the built-in key, and each valid spelling of it is accepted.
	// A valid but different key fails to decipher. A wrong length or non-hex digits log the
	// malformed message and fall back to the built-in key.
	std::vector<Case> const cases{
	    {"built in", nullptr, true, false},
	    {"empty setting", "", true, false},
	    {"hex", keyHex.c_str(), true, false},
	    {"hex in capitals", upper.c_str(), true, false},
	    {"hex with blanks", spaced.c_str(), true, false},
	    {"another key", wrongHex.c_str(), false, false},
	    {"malformed hex falls back to the built-in key", "00ff", true, true},
	    {"not hex", notHex.c_str(), true, true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		ScopedEnvironment setting("TESSARON_RESOURCE_KEY", c.keyHex);
		CapturingLogSink log;

		Repository_TessaronDicom repository;
		EXPECT_EQ(log.contains(Log::Error, category, malformed), c.malformed);
		EXPECT_EQ(text(repository.query(shaderName)), c.deciphers ? source : std::string());
		// Checked against every message, including the malformed-key one, so no log text may
		// contain the key's digits.
		for (std::string const& m : log.messages())
			EXPECT_EQ(m.find(keyHex), std::string::npos) << "a log message shows the key";
	}
	ScopedEnvironment overridden("TESSARON_RESOURCE_KEY", wrongHex.c_str());
	// keyFromSettings reads the override, while defaultKey keeps returning the built-in key.
	EXPECT_EQ(Repository_TessaronDicom::keyFromSettings(), wrong);
	EXPECT_EQ(Repository_TessaronDicom::defaultKey(), key);
}

TEST(DicomResourceRepository, LibraryNamesNoKeyFileOfTheBuildTree)
{
	// The library that holds the repository, as the process loaded it.
	Dl_info info{};
	// dladdr on a function of the library finds the file the process loaded it from.
	ASSERT_NE(::dladdr(reinterpret_cast<void*>(&Repository_TessaronDicom::defaultKey), &info), 0);
	ASSERT_NE(info.dli_fname, nullptr);
	std::ifstream in(info.dli_fname, std::ios::binary);
	ASSERT_TRUE(in) << info.dli_fname;
	std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// A minimum size and a message known to be in the plug-in make sure the bytes belong to the
	// plug-in library and not to another module.
	ASSERT_GT(bytes.size(), 100000u) << info.dli_fname;
	ASSERT_NE(bytes.find("Error during decryption of resource "), std::string::npos) << "not the plug-in library";

	// Neither the build-tree key file path, nor a bare key-file name, nor the key-file setting
	// name may appear among the library's bytes.
	for (std::string const& needle : {std::string(TESSARON_BINARY_DIR) + "/TessaronDicom.resource.key", std::string("resource.key"),
	                                  std::string("TESSARON_RESOURCE_KEY_FILE")})
		EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
}
