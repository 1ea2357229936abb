#include <Dicom/DicomResourceRepository.h>

#include <Host/Core/Resource.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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
		std::ifstream in(TESSARON_SOURCE_DIR "/Source/Dicom/DicomOverlayAnnotation.frag", std::ios::binary);
		std::ostringstream out;
		out << in.rdbuf();
		return out.str();
	}

	std::string text(std::optional<ByteBuffer> const& buffer)
	{
		return buffer ? std::string(buffer->data(), buffer->size()) : std::string();
	}

	std::string hex(Repository_TessaronDicom::Key const& key)
	{
		std::string digits;
		for (unsigned char byte : key)
		{
			char two[3];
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

	/// The key the build enciphered with, read with no override in the environment.
	Repository_TessaronDicom::Key buildKey()
	{
		ScopedEnvironment noKey("TESSARON_RESOURCE_KEY", nullptr);
		ScopedEnvironment noFile("TESSARON_RESOURCE_KEY_FILE", nullptr);
		std::optional<Repository_TessaronDicom::Key> key = Repository_TessaronDicom::keyFromSettings();
		EXPECT_TRUE(key.has_value());
		return key.value_or(Repository_TessaronDicom::Key{});
	}

	/// Gives tests a hand on the stored blocks.
	class StoredBlocks : public Repository_TessaronDicom
	{
	public:
		explicit StoredBlocks(Key const& key)
		    : Repository_TessaronDicom(key)
		{
			ByteBufferView const whole = m_resources.at(shaderName).front();
			m_copy = whole.copy();
		}

		/// Stores the block in three pieces.
		void split()
		{
			std::size_t const third = m_copy.size() / 3;
			m_resources[shaderName] = {ByteBufferView(m_copy.data(), third), ByteBufferView(m_copy.data() + third, third),
			                           ByteBufferView(m_copy.data() + 2 * third, m_copy.size() - 2 * third)};
		}

		/// Flips one byte of the ciphertext.
		void damage()
		{
			m_copy.data()[m_copy.size() / 2] ^= 0x01;
			m_resources[shaderName] = {ByteBufferView(m_copy)};
		}

	private:
		ByteBuffer m_copy;
	};

	int logged(CapturingLogSink const& log)
	{
		int n = 0;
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
	for (Case const& c : {Case{"DicomOverlayAnnotation.frag", true}, Case{"", false}, Case{"DicomOverlayAnnotation.vert", false},
	                      Case{"dicomoverlayannotation.frag", false}, Case{"DicomOverlayAnnotation.frag ", false},
	                      Case{"TessaronDicom/DicomOverlayAnnotation.frag", false}})
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(repository.contains(c.name), c.contained);
	}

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

		Resource::addRepository(&repository);
		EXPECT_EQ(text(Resource::query("TessaronDicom/DicomOverlayAnnotation.frag")), source);
		// Deciphered afresh each time.
		EXPECT_EQ(text(Resource::query("TessaronDicom/DicomOverlayAnnotation.frag")), source);
	}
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
		EXPECT_EQ(log.count(Log::Error, category, message), 1);
		EXPECT_EQ(logged(log), 1);
	}
}

TEST(DicomResourceRepository, KeyComesFromTheSettings)
{
	Repository_TessaronDicom::Key const key = buildKey();
	std::string const keyHex = hex(key);
	TestSupport::TempFolder folder("resource-key");
	std::string const rawKeyFile = (folder / "raw.key").string();
	std::ofstream(rawKeyFile, std::ios::binary).write(reinterpret_cast<char const*>(key.data()), key.size());
	std::string const missingFile = (folder / "missing.key").string();
	std::string const source = shaderSource();

	struct Case
	{
		char const* name;
		char const* keyHex;     // TESSARON_RESOURCE_KEY, null: unset
		char const* keyFile;    // TESSARON_RESOURCE_KEY_FILE, null: unset
		bool deciphers;
		std::string error;      // logged while the key is read
	};
	std::string const upper = [&] {
		std::string s = keyHex;
		for (char& ch : s)
			ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
		return s;
	}();
	std::string const spaced = keyHex.substr(0, 32) + " \n" + keyHex.substr(32);
	std::vector<Case> const cases{
	    {"hex", keyHex.c_str(), nullptr, true, ""},
	    {"hex with blanks", spaced.c_str(), nullptr, true, ""},
	    {"hex wins over a file", keyHex.c_str(), missingFile.c_str(), true, ""},
	    {"malformed hex", "00ff", nullptr, false, "The resource key in TESSARON_RESOURCE_KEY is not 64 hexadecimal digits"},
	    {"raw key file", nullptr, rawKeyFile.c_str(), true, ""},
	    {"missing key file", nullptr, missingFile.c_str(), false, "Cannot read a 32-byte resource key from " + missingFile},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		ScopedEnvironment hexSetting("TESSARON_RESOURCE_KEY", c.keyHex);
		ScopedEnvironment fileSetting("TESSARON_RESOURCE_KEY_FILE", c.keyFile);
		CapturingLogSink log;

		Repository_TessaronDicom repository;
		if (!c.error.empty())
		{
			EXPECT_TRUE(log.contains(Log::Error, category, c.error));
		}
		EXPECT_EQ(repository.query(shaderName).has_value(), c.deciphers);
		if (c.deciphers)
		{
			EXPECT_EQ(text(repository.query(shaderName)), source);
		}
		for (std::string const& m : log.messages())
			EXPECT_EQ(m.find(keyHex), std::string::npos) << "a log message shows the key";
	}
	ScopedEnvironment upperSetting("TESSARON_RESOURCE_KEY", upper.c_str());
	EXPECT_EQ(Repository_TessaronDicom::keyFromSettings(), std::optional<Repository_TessaronDicom::Key>(key));
}
