/*
 * Runs the encipher executable, whose path the TESSARON_ENCIPHER_EXECUTABLE macro supplies,
 * through the shell and checks its outputs and exit codes. Without that macro the file defines no
 * tests. Outputs are decrypted with MonoCypher to confirm that only the matching key opens them.
 */
#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Cryptography.h>
#include <Host/Core/Filesystem.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#ifdef TESSARON_ENCIPHER_EXECUTABLE

using namespace Tessaron;

namespace
{
	std::string const keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

	// Builds a key whose bytes count up from first: first, first + 1, and so on.
	Cryptography::MonoCypher::Key key(unsigned char first)
	{
		Cryptography::MonoCypher::Key k{};
		for (std::size_t i = 0; i < k.size(); ++i)
			k[i] = static_cast<unsigned char>(first + i);
		return k;
	}

	int run(std::string const& arguments, std::string const& environment = std::string())
	{
		// Puts the environment prefix before the quoted executable and drops stderr. Returns the
		// exit code, or -1 when the process did not exit normally.
		std::string const command = environment + " '" TESSARON_ENCIPHER_EXECUTABLE "' " + arguments + " 2>/dev/null";
		int const status = std::system(command.c_str());
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	std::string readText(Filesystem::Path const& path)
	{
		std::ifstream in(path.string(), std::ios::binary);
		std::ostringstream out;
		out << in.rdbuf();
		return out.str();
	}

	struct TempFolder
	{
		// Random folder under the temp directory, created on construction and removed on
		// destruction.
		Filesystem::Path path = Filesystem::tempDirectory() / Filesystem::randomPath("encipher-%%%%%%%%");
		TempFolder() { Filesystem::Directory(path).create(); }
		~TempFolder() { Filesystem::remove(path); }
	};
}

TEST(EncipherTool, OutputOpensWithTheGivenKeyOnly)
{
	TempFolder folder;
	std::string const shader = "#version 330 core\nout vec4 fragColor;\nvoid main() { fragColor = vec4(1.0); }\n";
	std::ofstream((folder.path / "overlay.frag").string(), std::ios::binary) << shader;
	std::string const in = "'" + (folder.path / "overlay.frag").string() + "'";

	struct Case
	{
		std::string arguments;
		std::string environment;
		Filesystem::Path output;
	};
	std::ofstream((folder.path / "key.txt").string()) << keyHex << "\n";
	// The key is given three ways (flag, key file, environment variable), each writing its own
	// output file.
	for (Case const& c : {Case{"--key " + keyHex, "", folder.path / "a.bin"},
	                      Case{"--key-file '" + (folder.path / "key.txt").string() + "'", "", folder.path / "b.bin"},
	                      Case{"", "TESSARON_RESOURCE_KEY=" + keyHex, folder.path / "c.bin"}})
	{
		SCOPED_TRACE(c.arguments + c.environment);
		ASSERT_EQ(run(c.arguments + " " + in + " '" + c.output.string() + "'", c.environment), 0);
		std::string const cipher = readText(c.output);
		ByteBufferView const view(cipher.data(), cipher.size());
		// Decrypting with key(0) must restore the shader exactly, while key(1) must give an empty
		// result.
		ByteBuffer const plain = Cryptography::MonoCypher::decrypt(view, key(0));
		EXPECT_EQ(std::string(plain.data(), plain.size()), shader);
		EXPECT_EQ(Cryptography::MonoCypher::decrypt(view, key(1)).size(), 0u);
	}
}

TEST(EncipherTool, WritesAnArrayAndRefusesToGuessAKey)
{
	TempFolder folder;
	std::ofstream((folder.path / "in.txt").string()) << "text";
	std::string const in = "'" + (folder.path / "in.txt").string() + "'";
	std::string const out = "'" + (folder.path / "out.inc").string() + "'";

	// In the c-array format, the output contains an array declaration named after --name.
	ASSERT_EQ(run("--key " + keyHex + " --format c-array --name shaderData " + in + " " + out), 0);
	EXPECT_NE(readText(folder.path / "out.inc").find("static unsigned char const shaderData[] = {"), std::string::npos);

	// With no key anywhere, or with a key that is too short, the tool exits with 2; a missing
	// input file gives 1.
	EXPECT_EQ(run(in + " " + out, "env -u TESSARON_RESOURCE_KEY"), 2);
	EXPECT_EQ(run("--key 0011 " + in + " " + out), 2);
	EXPECT_EQ(run("--key " + keyHex + " '" + (folder.path / "missing").string() + "' " + out), 1);
}

#endif
