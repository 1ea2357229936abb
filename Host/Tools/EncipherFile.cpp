// tessaron-encipher: enciphers a file (a shader, any embedded resource) for a resource
// repository that deciphers it with Cryptography::MonoCypher::decrypt.
//
//   tessaron-encipher [--key HEX | --key-file PATH] [--format binary|c-array] [--name IDENT] INPUT OUTPUT
//
// The 32-byte key is never built in: it comes from --key (64 hex digits), from --key-file (a file
// of 32 raw bytes or of 64 hex digits, blanks ignored) or from the environment variable
// TESSARON_RESOURCE_KEY (64 hex digits), in this order. "c-array" writes the enciphered bytes
// as a C++ array definition named IDENT (default "resourceData") for inclusion in a source file.
// Exit status: 0 done, 1 input/output or cipher failure, 2 usage error (no key, bad key, bad
// arguments). Each run uses a fresh nonce, so the output differs from run to run.

#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Cryptography.h>
#include <Host/Core/Filesystem.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;

namespace
{
	int usage(std::string const& message)
	{
		std::cerr << "tessaron-encipher: " << message << "\n"
		          << "usage: tessaron-encipher [--key HEX | --key-file PATH] [--format binary|c-array] [--name IDENT] INPUT OUTPUT\n"
		          << "       (or set TESSARON_RESOURCE_KEY to the key's 64 hex digits)\n";
		return 2;
	}

	std::optional<Cryptography::MonoCypher::Key> keyFromHex(std::string const& text)
	{
		std::string digits;
		for (char c : text)
			if (!std::isspace(static_cast<unsigned char>(c)))
				digits += c;
		Cryptography::MonoCypher::Key key{};
		if (digits.size() != 2 * key.size())
			return std::nullopt;
		for (std::size_t i = 0; i < key.size(); ++i)
		{
			auto nibble = [](char c) -> int {
				if (c >= '0' && c <= '9')
					return c - '0';
				c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
				return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
			};
			int hi = nibble(digits[2 * i]);
			int lo = nibble(digits[2 * i + 1]);
			if (hi < 0 || lo < 0)
				return std::nullopt;
			key[i] = static_cast<unsigned char>(hi * 16 + lo);
		}
		return key;
	}

	std::optional<Cryptography::MonoCypher::Key> keyFromFile(std::string const& path)
	{
		std::ifstream in(path, std::ios::binary);
		if (!in)
			return std::nullopt;
		std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		Cryptography::MonoCypher::Key key{};
		if (content.size() == key.size())
		{
			for (std::size_t i = 0; i < key.size(); ++i)
				key[i] = static_cast<unsigned char>(content[i]);
			return key;
		}
		return keyFromHex(content);
	}

	bool isIdentifier(std::string const& name)
	{
		if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
			return false;
		for (char c : name)
			if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
				return false;
		return true;
	}

	std::string cArray(ByteBuffer const& bytes, std::string const& name, std::string const& input)
	{
		std::ostringstream out;
		out << "// Enciphered from " << Filesystem::Path(input).filename() << " by tessaron-encipher; do not edit.\n"
		    << "alignas(16) static unsigned char const " << name << "[] = {";
		for (std::size_t i = 0; i < bytes.size(); ++i)
		{
			if (i % 16 == 0)
				out << "\n\t";
			char hex[8];
			std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes.data()[i]));
			out << hex << (i % 16 == 15 ? "" : " ");
		}
		out << "\n};\n";
		return out.str();
	}
}

int main(int argc, char** argv)
{
	std::optional<Cryptography::MonoCypher::Key> key;
	bool keyGiven = false;
	std::string format = "binary";
	std::string name = "resourceData";
	std::vector<std::string> files;

	for (int i = 1; i < argc; ++i)
	{
		std::string const arg = argv[i];
		auto next = [&]() -> std::optional<std::string> {
			if (i + 1 >= argc)
				return std::nullopt;
			return std::string(argv[++i]);
		};
		if (arg == "--key" || arg == "--key-file")
		{
			auto value = next();
			if (!value)
				return usage(arg + " needs a value");
			key = arg == "--key" ? keyFromHex(*value) : keyFromFile(*value);
			keyGiven = true;
			if (!key)
				return usage(arg == "--key" ? "the key must be 64 hex digits" : "cannot read a 32-byte key from " + *value);
		}
		else if (arg == "--format")
		{
			auto value = next();
			if (!value || (*value != "binary" && *value != "c-array"))
				return usage("--format takes binary or c-array");
			format = *value;
		}
		else if (arg == "--name")
		{
			auto value = next();
			if (!value || !isIdentifier(*value))
				return usage("--name takes a C++ identifier");
			name = *value;
		}
		else if (arg == "-h" || arg == "--help")
			return usage("enciphers INPUT into OUTPUT");
		else if (arg.size() > 1 && arg[0] == '-')
			return usage("unknown option " + arg);
		else
			files.push_back(arg);
	}
	if (files.size() != 2)
		return usage("INPUT and OUTPUT are required");
	if (!keyGiven)
	{
		char const* env = std::getenv("TESSARON_RESOURCE_KEY");
		if (!env || !*env)
			return usage("no key given");
		key = keyFromHex(env);
		if (!key)
			return usage("TESSARON_RESOURCE_KEY must be 64 hex digits");
	}

	Filesystem::Path const input(files[0]);
	if (!input.isFile())
	{
		std::cerr << "tessaron-encipher: cannot read " << files[0] << "\n";
		return 1;
	}
	ByteBuffer const plain = Filesystem::File(input).readBinary();
	if (plain.size() > 0 && !plain.data())
	{
		std::cerr << "tessaron-encipher: cannot read " << files[0] << "\n";
		return 1;
	}
	ByteBuffer const cipher = Cryptography::MonoCypher::encrypt(ByteBufferView(plain), *key);
	if (cipher.size() == 0)
	{
		std::cerr << "tessaron-encipher: the cipher could not start\n";
		return 1;
	}

	bool written = false;
	if (format == "binary")
		written = Filesystem::File(Filesystem::Path(files[1])).writeBinary(ByteBufferView(cipher));
	else
	{
		std::string const text = cArray(cipher, name, files[0]);
		written = Filesystem::File(Filesystem::Path(files[1])).writeBinary(ByteBufferView(text.data(), text.size()));
	}
	if (!written)
	{
		std::cerr << "tessaron-encipher: cannot write " << files[1] << "\n";
		return 1;
	}
	return 0;
}
