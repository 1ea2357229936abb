// A save into a folder that every user may write (mode 1777, as a shared scratch folder), beside a
// folder of the temporary-folder form that another local user made, with a lock file whose records
// he chose: the save settles only leftovers of its own user, so through such a folder it neither
// deletes, moves out nor plants anything, however its records, its links or a process swapping
// them point; the save succeeds, the foreign folder stays exactly as it was, and a load of the
// shared folder names it by its owner without trusting its records.
//
// The tests run as root, the user whose files are at stake; the other user is nobody, who makes
// his folders and runs his processes through setpriv, as the folder-walk tests switch users.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	/// The other local user: nobody, who owns nothing of the saving user's.
	constexpr char const* otherUid = "65534";
	constexpr char const* otherGid = "65534";

	/// A name of the form a save gives its temporary folder: the prefix, a process ID, "-" and 12
	/// lowercase hex digits.
	constexpr char const* leftoverName = ".tessaron-save-4242-0123456789ab";

	/// What nobody writes into the lock file of his folder, in the record forms a save writes.
	struct Journal
	{
		std::vector<std::string> written;   ///< names of files written in the temporary folder, one a line
		std::string target;                 ///< the "/target" record's name; no record when empty
		std::vector<fs::path> placed;       ///< files given by a "/placed" record: their identity, under their own name
		std::vector<std::string> aside;     ///< names of "/aside" records
		bool committed = false;             ///< a "/committed" record
	};

	/// The lock file's text that holds the records of `journal`. The one place that knows the record
	/// forms: a "/placed" record gives what anyone who may stat a file learns of it (device, inode,
	/// size, modification time in ns since 1970) and its name.
	std::string journalText(Journal const& journal)
	{
		std::string text;
		for (std::string const& name : journal.written)
			text += name + "\n";
		if (!journal.target.empty())
			text += "/target " + journal.target + "\n";
		for (fs::path const& file : journal.placed)
		{
			struct stat status = {};
			EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
			long long const modified = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
			text += "/placed " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
			        std::to_string(status.st_size) + " " + std::to_string(modified) + " " + file.filename().string() + "\n";
		}
		for (std::string const& name : journal.aside)
			text += "/aside " + name + "\n";
		if (journal.committed)
			text += "/committed\n";
		return text;
	}

	/// `argv` run as nobody, with no groups.
	TestSupport::ToolResult asOtherUser(std::vector<std::string> const& argv, std::chrono::seconds timeout = std::chrono::seconds(60))
	{
		std::vector<std::string> command{"setpriv", std::string("--reuid=") + otherUid, std::string("--regid=") + otherGid,
		                                 "--clear-groups"};
		command.insert(command.end(), argv.begin(), argv.end());
		return TestSupport::runTool(command, {}, timeout);
	}

	/// Nobody's leftover in `shared`: the folder `leftoverName` with the lock file of `journal`, and
	/// what `steps` (a shell script, run in `shared` with "$1" the leftover's name and "$2" the
	/// saving user's folder) makes beside it. False when nobody could not make it all.
	bool makeOtherUsersLeftover(fs::path const& shared, fs::path const& home, Journal const& journal, std::string const& steps)
	{
		std::string const script = "set -e\ncd \"$3\"\nmkdir \"$1\"\nprintf %s \"$4\" > \"$1/.tessaron-save.lock\"\n" + steps;
		auto const r = asOtherUser({"sh", "-c", script, "sh", leftoverName, home.string(), shared.string(), journalText(journal)});
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		return r.exitCode == 0;
	}

	std::string contentsOf(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	/// What is at `path` and below it, by name relative to `path` ("" for itself), without following
	/// any link: kind, mode, owner and inode; of a file its modification time and contents, of a link
	/// its target.
	void describeInto(fs::path const& path, std::string const& name, std::map<std::string, std::string>& into)
	{
		struct stat status = {};
		if (::lstat(path.c_str(), &status) != 0)
		{
			into[name] = "nothing";
			return;
		}
		std::ostringstream text;
		text << std::oct << (status.st_mode & 07777) << std::dec << " uid " << status.st_uid << " inode " << status.st_ino;
		if (S_ISDIR(status.st_mode))
		{
			into[name] = "folder " + text.str();
			for (auto const& entry : fs::directory_iterator(path))
				describeInto(entry.path(), (name.empty() ? "" : name + "/") + entry.path().filename().string(), into);
		}
		else if (S_ISLNK(status.st_mode))
			into[name] = "link " + text.str() + " to " + fs::read_symlink(path).string();
		else if (S_ISREG(status.st_mode))
			into[name] = "file " + text.str() + " modified " + std::to_string(status.st_mtim.tv_sec) + "." +
			             std::to_string(status.st_mtim.tv_nsec) + " '" + contentsOf(path) + "'";
		else
			into[name] = "other " + text.str();
	}

	std::map<std::string, std::string> snapshot(fs::path const& path)
	{
		std::map<std::string, std::string> entries;
		describeInto(path, "", entries);
		return entries;
	}

	/// The saving user's files: their folder, and their file in the shared folder.
	std::map<std::string, std::string> saversFiles(fs::path const& home, fs::path const& shared)
	{
		std::map<std::string, std::string> files = snapshot(home);
		files["shared notes.txt"] = snapshot(shared / "notes.txt")[""];
		return files;
	}

	/// Everything nobody made in the shared folder: all of it but the shared folder itself, the
	/// saving user's file there and what the saves wrote (`out*`).
	std::map<std::string, std::string> otherUsersFiles(fs::path const& shared)
	{
		std::map<std::string, std::string> files = snapshot(shared);
		for (auto at = files.begin(); at != files.end();)
			at = at->first.empty() || at->first == "notes.txt" || at->first.rfind("out", 0) == 0 ? files.erase(at) : std::next(at);
		return files;
	}

	class TessaronSaveBesideAnotherUsersLeftover : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// Nobody must reach the shared folders below this one.
			fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
			                                   fs::perms::others_exec);
			TestSupport::writeSeries(TestSupport::SeriesSpec::ct(4, 4, 2), folder / "ct");
		}

		TestSupport::ToolResult run(std::vector<std::string> args) const
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin});
			return TestSupport::runTool(args, {"TCP_NODELAY=1"});
		}

		/// `shared`, a folder every user may write (mode 1777) holding a file of the saving user's,
		/// which nobody cannot remove, and `home`, the saving user's own folder, with a file and a
		/// private one (mode 600).
		void makeFolders(fs::path const& shared, fs::path const& home) const
		{
			fs::create_directories(shared);
			fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
			std::ofstream(shared / "notes.txt") << "the saving user's notes in the shared folder\n";
			fs::create_directories(home);
			std::ofstream(home / "notes.txt") << "the saving user's notes\n";
			std::ofstream(home / "private.key") << "the saving user's secret\n";
			fs::permissions(home / "private.key", fs::perms::owner_read | fs::perms::owner_write);
		}

		/// The one sentence that names nobody's leftover `name` in `shared` by its owner and its folder.
		static std::string namedLeftover(fs::path const& shared, std::string const& name = leftoverName)
		{
			return std::string("A save by uid ") + otherUid + " did not finish in '" + shared.string() + "' (its temporary folder is '" +
			       (shared / name).string() + "'); the files here may be a mixed set";
		}

		/// A load of the shared folder names nobody's leftover by its owner and its folder, once, and
		/// nothing its records point at.
		void expectLoadNamesTheLeftoverByItsOwner(fs::path const& shared, std::vector<fs::path> const& pointedAt) const
		{
			auto const loaded = run({"load", shared.string()});
			EXPECT_EQ(loaded.exitCode, 0) << loaded.combined();
			EXPECT_EQ(loaded.linesContaining(namedLeftover(shared)).size(), 1u) << loaded.combined();
			for (fs::path const& path : pointedAt)
				EXPECT_TRUE(loaded.linesContaining(path.string()).empty()) << path << "\n" << loaded.combined();
		}

		TestSupport::TempFolder folder{"tessaron-save-shared"};
	};
}

// Each road by which a leftover's records or links reach out of it: a target folder that is a link
// to the saving user's folder, with a "/placed" record giving the identity of a file there and
// "/aside" records for that name and for a free one; "replaced" a link to the saving user's folder,
// with an "/aside" record of the private file there; the shared folder itself as target, with a
// "/placed" record of the saving user's file in it. An ordinary save into the shared folder
// succeeds, and afterwards the saving user's files are as they were, nobody's leftover and links
// are exactly as he left them, and a load names the leftover by its owner.
TEST_F(TessaronSaveBesideAnotherUsersLeftover, ItsRecordsAndLinksNeverMakeASaveTouchAnything)
{
	struct Case
	{
		char const* name;
		std::function<Journal(fs::path const& shared, fs::path const& home)> journal;
		std::string steps;   ///< nobody's further steps beside the leftover (see makeOtherUsersLeftover)
		std::vector<std::string> pointedAt;   ///< what in the shared folder the records name as target
	};
	Case const cases[] = {
	    {"linked-target",
	     [](fs::path const&, fs::path const& home) {
		     return Journal{{"notes.txt"}, "home", {home / "notes.txt"}, {"notes.txt", ".profile"}, false};
	     },
	     "ln -s \"$2\" home\nmkdir \"$1/replaced\"\necho \"nobody's text\" > \"$1/replaced/notes.txt\"\n"
	     "echo \"nobody's text\" > \"$1/replaced/.profile\"\n",
	     {"home"}},
	    {"linked-replaced",
	     [](fs::path const&, fs::path const&) { return Journal{{}, "drop", {}, {"private.key"}, false}; },
	     "mkdir drop\nln -s \"$2\" \"$1/replaced\"\n",
	     {"drop"}},
	    {"shared-folder-as-target",
	     [](fs::path const& shared, fs::path const&) { return Journal{{"notes.txt"}, ".", {shared / "notes.txt"}, {}, false}; },
	     "",
	     {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		fs::path const shared = folder / c.name / "shared";
		fs::path const home = folder / c.name / "home";
		makeFolders(shared, home);
		ASSERT_TRUE(makeOtherUsersLeftover(shared, home, c.journal(shared, home), c.steps));
		auto const saversBefore = saversFiles(home, shared);
		auto const othersBefore = otherUsersFiles(shared);
		ASSERT_TRUE(othersBefore.count(leftoverName));

		fs::path const target = shared / "out.dcm";
		auto const saved = run({"save", (folder / "ct").string(), target.string()});
		EXPECT_EQ(saved.exitCode, 0) << saved.combined();
		EXPECT_EQ(saved.output, "Saved 1 image set to " + target.string() + "\n") << saved.errorOutput;
		EXPECT_TRUE(saved.linesContaining("so it is as it was before that save").empty()) << saved.errorOutput;
		EXPECT_EQ(saved.linesContaining(namedLeftover(shared)).size(), 1u) << saved.errorOutput;

		EXPECT_EQ(saversFiles(home, shared), saversBefore) << "the saving user's files changed\n" << saved.errorOutput;
		EXPECT_EQ(otherUsersFiles(shared), othersBefore) << "nobody's leftover changed\n" << saved.errorOutput;

		std::vector<fs::path> pointedAt{home};
		for (std::string const& name : c.pointedAt)
			pointedAt.push_back(shared / name);
		expectLoadNamesTheLeftoverByItsOwner(shared, pointedAt);
	}
}

// Nobody's leftover records only "/committed", which points at nothing, while a process of his
// swaps its "replaced" (holding files named as the saving user's) with a link to the saving
// user's folder, in one atomic exchange, over and over: a check of a path before acting on it
// does not stand. Save after save into the shared folder succeeds and deletes nothing, neither of
// the saving user's through the link nor of nobody's in his "replaced", which the swapping
// process would put back; a load names the leftover by its owner.
TEST_F(TessaronSaveBesideAnotherUsersLeftover, ASwapRaceInItNeverMakesASaveDeleteThroughIt)
{
	fs::path const shared = folder / "race" / "shared";
	fs::path const home = folder / "race" / "home";
	makeFolders(shared, home);
	// More of the saving user's files: each name is one more chance for a save's removal to pass
	// through the link.
	std::vector<std::string> names{"notes.txt", "private.key"};
	for (int k = 0; k < 16; ++k)
	{
		names.push_back("file-" + std::to_string(k));
		std::ofstream(home / names.back()) << "the saving user's file " << k << "\n";
	}
	std::string steps = "mkdir \"$1/replaced\"\nln -s \"$2\" \"$1/swap\"\n";
	for (std::string const& name : names)
		steps += "touch \"$1/replaced/" + name + "\"\n";
	ASSERT_TRUE(makeOtherUsersLeftover(shared, home, Journal{{}, "", {}, {}, true}, steps));
	auto const saversBefore = saversFiles(home, shared);
	auto const othersBefore = otherUsersFiles(shared);

	// Exchanges "replaced" and "swap" until the stop file appears (at most 120 s), 256 times between
	// two looks, so that "replaced" is the folder again when it stops; gives back any file of the
	// folder that is gone, and says how many swaps it made and how many files it gave back.
	static char const* const swapper = R"python(
import ctypes, os, sys, time
leftover, stop = sys.argv[1], sys.argv[2]
names = sys.argv[3:]
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a = os.path.join(leftover, "replaced").encode()
b = os.path.join(leftover, "swap").encode()
real = os.open(a, os.O_RDONLY | os.O_DIRECTORY)
swaps = given_back = 0
end = time.monotonic() + 120
while not (os.path.exists(stop) or time.monotonic() > end):
    for _ in range(256):
        if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
            sys.exit("exchange: " + os.strerror(ctypes.get_errno()))
        swaps += 1
    for name in names:
        try:
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=real))
            given_back += 1
        except FileExistsError:
            pass
print(swaps, given_back)
)python";
	fs::path const stop = folder / "race" / "stop";
	TestSupport::ToolResult swapping;
	std::vector<std::string> swapperCommand{TestSupport::pythonInterpreter().string(), "-c", swapper, (shared / leftoverName).string(),
	                                        stop.string()};
	swapperCommand.insert(swapperCommand.end(), names.begin(), names.end());
	std::thread other([&] { swapping = asOtherUser(swapperCommand, std::chrono::seconds(180)); });

	// The saves begin once the swapping has.
	for (auto const begun = std::chrono::steady_clock::now();
	     !fs::is_symlink(shared / leftoverName / "replaced") && std::chrono::steady_clock::now() - begun < std::chrono::seconds(30);)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));

	// A settle that acts on paths deletes through the link in about one save of two (in 45 runs at
	// the tenth save at the latest, most often at the first): more than that many saves.
	constexpr int saves = 16;
	int done = 0;
	for (; done < saves; ++done)
	{
		fs::path const target = shared / ("out-" + std::to_string(done) + ".dcm");
		auto const saved = run({"-q", "save", (folder / "ct").string(), target.string()});
		EXPECT_EQ(saved.exitCode, 0) << saved.combined();
		if (saversFiles(home, shared) != saversBefore)
		{
			ADD_FAILURE() << "save " << done + 1 << " changed the saving user's files\n" << saved.errorOutput;
			break;
		}
	}
	std::ofstream(stop).flush();
	other.join();
	ASSERT_EQ(swapping.exitCode, 0) << swapping.combined();
	std::istringstream counts(swapping.output);
	long swaps = 0;
	long givenBack = -1;
	counts >> swaps >> givenBack;
	EXPECT_GT(swaps, 0) << swapping.output;
	EXPECT_EQ(givenBack, 0) << "the saves deleted files of nobody's leftover " << givenBack << " times";
	EXPECT_EQ(saversFiles(home, shared), saversBefore);
	EXPECT_EQ(otherUsersFiles(shared), othersBefore) << "nobody's leftover changed";

	expectLoadNamesTheLeftoverByItsOwner(shared, {home});
}

// Three leftovers of nobody's in one shared folder: `load`, `find` and a `--force` save beside them
// (whose earlier file may be in any of them) each name every one in a sentence of its own, by its
// owner and its folder, and leave them as they are.
TEST_F(TessaronSaveBesideAnotherUsersLeftover, EachLeftoverIsNamedByItsFolder)
{
	fs::path const shared = folder / "three" / "shared";
	fs::path const home = folder / "three" / "home";
	makeFolders(shared, home);
	std::vector<std::string> const names{leftoverName, ".tessaron-save-4243-0123456789ab", ".tessaron-save-4244-0123456789ab"};
	std::string steps;
	for (std::size_t i = 1; i < names.size(); ++i)
		steps += "mkdir " + names[i] + "\nprintf 'notes.txt\\n' > " + names[i] + "/.tessaron-save.lock\n";
	ASSERT_TRUE(makeOtherUsersLeftover(shared, home, Journal{{"notes.txt"}, "", {}, {}, false}, steps));
	auto const othersBefore = otherUsersFiles(shared);
	fs::path const target = shared / "out.dcm";
	ASSERT_EQ(run({"-q", "save", (folder / "ct").string(), target.string()}).exitCode, 0);

	auto const forced = run({"save", (folder / "ct").string(), target.string(), "--force"});
	EXPECT_EQ(forced.exitCode, 0) << forced.combined();
	auto const loaded = run({"load", shared.string()});
	EXPECT_EQ(loaded.exitCode, 0) << loaded.combined();
	auto const found = run({"find", shared.string()});
	EXPECT_EQ(found.exitCode, 0) << found.combined();
	for (std::string const& name : names)
		for (auto const* told : {&forced, &loaded, &found})
			EXPECT_EQ(told->linesContaining(namedLeftover(shared, name)).size(), 1u) << name << "\n" << told->errorOutput;
	EXPECT_EQ(otherUsersFiles(shared), othersBefore) << "nobody's leftovers changed";
}
