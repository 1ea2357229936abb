/*
 * Tests Filesystem::Path text operations and its normalisation against std::filesystem. It also
 * covers directory scanning and listing with filters, sorting, recursion and error codes,
 * whole-file reads into ByteBuffer, and random path generation. TempFolder gives each test a fresh
 * folder under the temp directory and removes it afterwards.
 */
#include <Host/Core/Filesystem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace Tessaron;
using Filesystem::Path;

namespace
{
	struct TempFolder
	{
		// Each '%' in the pattern is replaced with a random character, so every test gets a folder
		// of its own.
		TempFolder() : path(Filesystem::tempDirectory() / Filesystem::randomPath("fstest-%%%%%%%%%%%%")) { Filesystem::Directory(path).create(); }
		~TempFolder() { Filesystem::remove(path); }
		void write(std::string const& relative, std::string const& content) const
		{
			std::ofstream((path / relative).string(), std::ios::binary) << content;
		}
		Path path;
	};
}

TEST(Path, TextOperations)
{
	struct Case
	{
		char const* path;
		char const* extension;
		char const* parent;
		char const* filename;
	};
	// The extension is the text after the filename's last dot, a leading-dot name has none, a
	// trailing slash is ignored, and a bare name has an empty parent.
	Case const cases[] = {
		{"/data/ct/IM1.dcm", "dcm", "/data/ct", "IM1.dcm"},
		{"/data/ct/", "", "/data", "ct"},
		{"/data/archive.tar.gz", "gz", "/data", "archive.tar.gz"},
		{"/data/.hidden", "", "/data", ".hidden"},
		{"/data/DICOMDIR", "", "/data", "DICOMDIR"},
		{"/file", "", "/", "file"},
		{"name.txt", "txt", "", "name.txt"},
	};
	for (auto const& c : cases)
	{
		Path const p(c.path);
		EXPECT_EQ(p.extension(), c.extension) << c.path;
		EXPECT_EQ(p.parentPath().string(), c.parent) << c.path;
		EXPECT_EQ(p.filename(), c.filename) << c.path;
	}
	EXPECT_EQ((Path("/a") / "b").string(), "/a/b");
	// Joining avoids a doubled separator even when the right side starts with '/'.
	EXPECT_EQ((Path("/a/") / "/b").string(), "/a/b");
	EXPECT_EQ((Path("") / "b").string(), "b");
	EXPECT_EQ(Path("/a/./b/../c").makeAbsolute().string(), "/a/c");
	EXPECT_TRUE(Path("rel").makeAbsolute().string().front() == '/');
	// Paths already absolute and normal are kept; every other form is normalised as before.
	for (char const* path : {"/", "/a", "/a/b.dcm", "/a.b/c..d/.e/..f", "/a/", "//a", "/a//b", "/a/.", "/a/..", "/./a", "/../a",
	                         "/a/./b", "/a/../b", "a/b", "", ".", "..", "/a/b/"})
	{
		// Reference value: std::filesystem's absolute and lexically_normal, with empty input
		// treated as ".". Trailing slashes are then stripped except for root, so "/a/b/" becomes
		// "/a/b".
		std::filesystem::path const normal = std::filesystem::absolute(*path ? std::filesystem::path(path) : ".").lexically_normal();
		std::string expected = normal.string();
		while (expected.size() > 1 && expected.back() == '/')
			expected.pop_back();
		EXPECT_EQ(Path(path).makeAbsolute().string(), expected) << path;
	}
}

TEST(Filesystem, ScanFiltersSortsAndRecurses)
{
	TempFolder tmp;
	// create(true) makes the missing parents; create(false) fails because "x" does not exist.
	ASSERT_TRUE(Filesystem::Directory(tmp.path / "sub" / "deeper").create(true));
	EXPECT_FALSE(Filesystem::Directory(tmp.path / "x" / "y").create(false));
	for (char const* name : {"b.dcm", "a.dcm", "c.txt", "sub/d.dcm", "sub/deeper/e.dcm"})
		tmp.write(name, "x");
	auto const onlyFiles = [](Path const& p) { return p.isFile(); };

	// scan sees direct children only and sorts them by name; the folder sub fails the filter.
	std::vector<Path> const flat = Filesystem::Directory(tmp.path).scan(onlyFiles, Filesystem::Directory::Sorted);
	EXPECT_EQ(flat, (std::vector<Path>{tmp.path / "a.dcm", tmp.path / "b.dcm", tmp.path / "c.txt"}));

	auto const dicomOnly = [](Path const& p) { return p.isFile() && p.extension() == "dcm"; };
	// Recursion lists the top-level files first, then sub's file, then deeper's.
	std::vector<Path> const deep = Filesystem::Directory(tmp.path).scanRecursive(dicomOnly);
	EXPECT_EQ(deep, (std::vector<Path>{tmp.path / "a.dcm", tmp.path / "b.dcm", tmp.path / "sub" / "d.dcm", tmp.path / "sub" / "deeper" / "e.dcm"}));
	// A missing folder scans to an empty list.
	EXPECT_TRUE(Filesystem::Directory(tmp.path / "missing").scan().empty());
}

// The listing names each entry's type as the file system gave it, in scan's order: a link is a
// link whatever it points to.
TEST(Filesystem, ListNamesEachEntrysType)
{
	TempFolder tmp;
	tmp.write("b.dcm", "x");
	ASSERT_TRUE(Filesystem::Directory(tmp.path / "a").create(false));
	std::filesystem::create_symlink("b.dcm", (tmp.path / "c").string());
	std::filesystem::create_symlink("a", (tmp.path / "d").string());
	// A FIFO is neither a file, a folder nor a link, so it is listed as Other.
	ASSERT_EQ(::mkfifo((tmp.path / "e").string().c_str(), 0600), 0);

	using Type = Filesystem::Directory::ListedType;
	// Preset to io_error so that the test sees list clear it on success.
	std::error_code error = std::make_error_code(std::errc::io_error);
	std::vector<Filesystem::Directory::Entry> const entries = Filesystem::Directory(tmp.path).list({}, Filesystem::Directory::Sorted, &error);
	EXPECT_FALSE(error) << error.message();
	std::vector<std::pair<Path, Type>> listed;
	for (auto const& entry : entries)
		listed.emplace_back(entry.path, entry.type);
	EXPECT_EQ(listed, (std::vector<std::pair<Path, Type>>{{tmp.path / "a", Type::Folder}, {tmp.path / "b.dcm", Type::File},
	                                                       {tmp.path / "c", Type::Link}, {tmp.path / "d", Type::Link},
	                                                       {tmp.path / "e", Type::Other}}));
	// Without a filter, scan returns the same entries, links and the FIFO included.
	EXPECT_EQ(Filesystem::Directory(tmp.path).scan({}, Filesystem::Directory::Sorted),
	          (std::vector<Path>{tmp.path / "a", tmp.path / "b.dcm", tmp.path / "c", tmp.path / "d", tmp.path / "e"}));
}

// A folder that cannot be read gives nothing and, when asked, the system's reason; a path that
// cannot be looked up says why, a link loop included.
TEST(Filesystem, ScanAndLookupSayWhyTheyFailed)
{
	TempFolder tmp;
	tmp.write("a.dcm", "x");
	// A link that points at itself, so looking it up loops.
	std::filesystem::create_symlink("loop", (tmp.path / "loop").string());

	std::error_code error = std::make_error_code(std::errc::io_error);
	// The loop link still counts as an entry next to a.dcm.
	EXPECT_EQ(Filesystem::Directory(tmp.path).scan({}, Filesystem::Directory::Sorted, &error).size(), 2u);
	EXPECT_FALSE(error) << error.message();
	struct Case
	{
		Path path;
		std::errc reason;
	};
	for (Case const& c : {Case{tmp.path / "missing", std::errc::no_such_file_or_directory}, Case{tmp.path / "a.dcm", std::errc::not_a_directory},
	                      Case{tmp.path / "loop", std::errc::too_many_symbolic_link_levels}})
	{
		SCOPED_TRACE(c.path.string());
		// error is reused across cases, so each scan must overwrite it with its own reason.
		EXPECT_TRUE(Filesystem::Directory(c.path).scan({}, Filesystem::Directory::Unsorted, &error).empty());
		EXPECT_EQ(error, std::make_error_code(c.reason)) << error.message();
	}

	// Empty text means the lookup succeeded.
	EXPECT_EQ((tmp.path / "a.dcm").lookupFailure(), "");
	EXPECT_EQ(tmp.path.lookupFailure(), "");
	EXPECT_EQ((tmp.path / "missing").lookupFailure(), "No such file or directory");
	EXPECT_EQ((tmp.path / "loop").lookupFailure(), "Too many levels of symbolic links");
	EXPECT_EQ((tmp.path / "a.dcm" / "x").lookupFailure(), "Not a directory");
}

TEST(Filesystem, ReadBinaryGivesWholeFileOrEmpty)
{
	TempFolder tmp;
	// The length of 12 is given explicitly so the embedded zero byte is kept.
	std::string const content("DICM\0\x01\xff tail", 12);
	tmp.write("f.bin", content);
	tmp.write("empty.bin", "");

	ByteBuffer const whole = (tmp.path / "f.bin").asFile().readBinary();
	EXPECT_EQ(std::string(whole.data(), whole.size()), content);
	EXPECT_TRUE((tmp.path / "empty.bin").asFile().readBinary().empty());
	// A missing file and an empty file both give an empty buffer.
	EXPECT_TRUE((tmp.path / "missing.bin").asFile().readBinary().empty());

	// notMapped carries a size but no data.
	ByteBuffer const unmapped = ByteBuffer::notMapped(4096);
	EXPECT_EQ(unmapped.data(), nullptr);
	EXPECT_EQ(unmapped.size(), 4096u);
	EXPECT_FALSE(unmapped.isMapped());
	EXPECT_TRUE(whole.isMapped());
}

TEST(Filesystem, RandomPathsDifferAndKeepThePattern)
{
	Path const a = Filesystem::randomPath("%%%%-%%%%-%%%%-%%%%.mpg");
	Path const b = Filesystem::randomPath("%%%%-%%%%-%%%%-%%%%.mpg");
	EXPECT_NE(a, b);
	// 16 '%' characters, 3 dashes and ".mpg" make 23 characters, so each '%' is replaced one for
	// one.
	ASSERT_EQ(a.string().size(), 23u);
	EXPECT_EQ(a.extension(), "mpg");
	for (std::size_t i : {4u, 9u, 14u})
		EXPECT_EQ(a.string()[i], '-');
	EXPECT_EQ(a.string().find('%'), std::string::npos);

	TempFolder tmp;
	tmp.write("gone.mpg", "data");
	// remove returns true once, then false when the file is already gone.
	EXPECT_TRUE(Filesystem::remove(tmp.path / "gone.mpg"));
	EXPECT_FALSE((tmp.path / "gone.mpg").exists());
	EXPECT_FALSE(Filesystem::remove(tmp.path / "gone.mpg"));
}
