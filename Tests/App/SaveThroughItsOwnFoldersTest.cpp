// Another local user who may rename entries where a save makes its temporary folder (a project
// folder of a group without the sticky bit, or a target folder of his own in a shared folder)
// exchanges that folder, over and over, with a folder of his that holds links named like the files
// the save writes, pointing at a private file of the saving user. A save writes only through the
// folder it made and holds open, so the private file stays as it was; a save that reports success
// put its own files at the target, and one that cannot fails without saying "Saved".
//
// The tests run as root, the user whose files are at stake; the other user is uid 4242, a member
// of the project group 4242, who runs his process through setpriv.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

	constexpr uid_t otherUid = 4242;
	constexpr gid_t projectGroup = 4242;

	/// The other user's folder, named as a save names its temporary folder, so that a folder save
	/// beside it takes it for another user's leftover and goes on.
	constexpr char const* swappedName = ".tessaron-save-4242-0123456789ab";

	/// Slices of the saved series: a folder save writes IMG_0 to IMG_7.
	constexpr int slices = 8;

	/// Exchanges (renameat2 RENAME_EXCHANGE) every temporary folder but its own in the folder
	/// argv[1] with its folder `swappedName` (argv[2]) until the stop file argv[3] appears (at most
	/// 240 s); says how many exchanges it made. In its own folder argv[4] it makes the file "ready"
	/// when it starts to watch, and "exchanged" once an exchange landed.
	char const* const swapper = R"python(
import ctypes, os, sys, time
where, mine, stop, signals = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
theirs = os.path.join(where, mine).encode()
swaps = 0
end = time.monotonic() + 240
open(os.path.join(signals, "ready"), "w").close()
while not (os.path.exists(stop) or time.monotonic() > end):
    for name in os.listdir(where):
        if name.startswith(".tessaron-save-") and name != mine:
            if libc.renameat2(AT_FDCWD, os.path.join(where, name).encode(), AT_FDCWD, theirs, RENAME_EXCHANGE) == 0:
                swaps += 1
                if swaps == 1:
                    open(os.path.join(signals, "exchanged"), "w").close()
print(swaps)
)python";

	std::string contentsOf(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	class TessaronSaveThroughItsOwnFolders : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// The other user must reach the folders below this one.
			fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
			                                   fs::perms::others_exec);
			TestSupport::writeSeries(TestSupport::SeriesSpec::ct(4, 4, slices), folder / "ct");
			fs::create_directories(home);
			fs::permissions(home, fs::perms::owner_all);
		}

		/// The saving user's private file, as it was.
		void writeSecret() const
		{
			std::ofstream(secret, std::ios::trunc) << secretText;
			fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
		}

		TestSupport::ToolResult run(std::vector<std::string> args) const
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin});
			return TestSupport::runTool(args, {"TCP_NODELAY=1"});
		}

		/// The other user's folder `swappedName` in `where`, holding a link to the secret under
		/// each name a save writes.
		void makeSwappedFolder(fs::path const& where) const
		{
			fs::path const theirs = where / swappedName;
			fs::create_directory(theirs);
			std::vector<std::string> names{"out.dcm"};
			for (int i = 0; i < slices; ++i)
				names.push_back("IMG_" + std::to_string(i));
			for (std::string const& name : names)
				fs::create_symlink(secret, theirs / name);
			ASSERT_EQ(::lchown(theirs.c_str(), otherUid, projectGroup), 0);
			for (std::string const& name : names)
				ASSERT_EQ(::lchown((theirs / name).c_str(), otherUid, projectGroup), 0);
		}

		TestSupport::TempFolder folder{"tessaron-save-swapped"};
		fs::path const home = folder / "home";
		fs::path const secret = home / "private.key";
		std::string const secretText = "the saving user's secret\n";
	};
}

// Each place another user can exchange the temporary folder in: a group folder without the sticky
// bit (one file replacing an earlier one, a new folder, an existing folder replaced), and a target
// folder the other user owns in a shared folder (a folder save into it, one file into it). Save
// after save, the secret stays as it was; a save that says "Saved" put a folder or file of the
// saving user's at the target, and its files are its own.
TEST_F(TessaronSaveThroughItsOwnFolders, AnotherUserSwappingItsTemporaryFolderCannotAimItsWrites)
{
	struct Case
	{
		char const* name;
		bool groupFolder;                 ///< the project folder: root's, group 4242, mode 2770; else a shared 1777 folder
		char const* existing;             ///< a folder made in it first ("" none); in the shared folder the other user's
		char const* target;               ///< the target, relative to the project or shared folder
		std::vector<char const*> flags;
	};
	Case const cases[] = {
	    {"group folder, one file replacing an earlier one", true, "", "out.dcm", {"--force"}},
	    {"group folder, a new folder", true, "", "series", {"--folder"}},
	    {"group folder, replacing the files of a folder", true, "series", "series", {"--folder", "--force"}},
	    {"another user's folder in a shared folder, a folder save into it", false, "results", "results", {"--folder"}},
	    {"another user's folder in a shared folder, one file into it", false, "results", "results/out.dcm", {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		fs::path const base = folder / (c.groupFolder ? "project" : "shared");
		fs::remove_all(base);
		fs::create_directory(base);
		if (c.groupFolder)
		{
			ASSERT_EQ(::chown(base.c_str(), 0, projectGroup), 0);
			fs::permissions(base, fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);
		}
		else
			fs::permissions(base, fs::perms::all | fs::perms::sticky_bit);
		fs::path where = base;
		if (*c.existing)
		{
			where = base / c.existing;
			fs::create_directory(where);
			if (c.groupFolder)
				fs::permissions(where, fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);
			else
			{
				fs::permissions(where, fs::perms::all);
				ASSERT_EQ(::chown(where.c_str(), otherUid, projectGroup), 0);
			}
		}
		fs::path const target = base / c.target;
		if (std::string(c.target) == "out.dcm")
			std::ofstream(target) << "an earlier file\n";
		makeSwappedFolder(where);
		writeSecret();

		fs::path const stop = folder / "stop";
		fs::remove(stop);
		// Where the other user tells that he watches and that an exchange landed.
		fs::path const signals = folder / "other";
		fs::remove_all(signals);
		fs::create_directory(signals);
		ASSERT_EQ(::chown(signals.c_str(), otherUid, projectGroup), 0);
		TestSupport::ToolResult swapping;
		std::atomic<bool> swapperEnded{false};
		std::thread other([&] {
			swapping = TestSupport::runTool({"setpriv", "--reuid=" + std::to_string(otherUid), "--regid=" + std::to_string(projectGroup),
			                                 "--clear-groups", TestSupport::pythonInterpreter().string(), "-c", swapper, where.string(),
			                                 swappedName, stop.string(), signals.string()},
			                                {}, std::chrono::seconds(300));
			swapperEnded = true;
		});
		// A save made before the other user watches proves nothing.
		while (!fs::exists(signals / "ready") && !swapperEnded)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));

		// On the build that wrote by path the secret was overwritten by one of the first three saves.
		// An exchange lands only when the other user's process is let run while a save's temporary
		// folder is there, which on a busy machine may take more saves than that.
		constexpr int saves = 10;
		constexpr int atMostSaves = 30;
		for (int done = 0; !swapperEnded && (done < saves || (done < atMostSaves && !fs::exists(signals / "exchanged"))); ++done)
		{
			std::vector<std::string> args{"save", (folder / "ct").string(), target.string()};
			args.insert(args.end(), c.flags.begin(), c.flags.end());
			if (done > 0 && std::find(args.begin(), args.end(), "--force") == args.end())
				args.push_back("--force");
			bool const existed = fs::exists(fs::symlink_status(target));
			auto const saved = run(args);
			struct stat status = {};
			ASSERT_EQ(::lstat(secret.c_str(), &status), 0);
			EXPECT_EQ(status.st_mode & 07777, 0600u);
			if (contentsOf(secret) != secretText)
			{
				ADD_FAILURE() << "save " << done + 1 << " wrote into the secret through another user's link\n" << saved.combined();
				break;
			}
			bool const said = saved.output.find("Saved 1 image set to " + target.string()) != std::string::npos;
			EXPECT_EQ(said, saved.exitCode == 0) << saved.combined();
			if (!said)
				continue;
			// What this save put there is the saving user's: a target it made, and every file it wrote.
			ASSERT_EQ(::lstat(target.c_str(), &status), 0) << saved.combined();
			if (!existed)
			{
				EXPECT_EQ(status.st_uid, 0u) << "save " << done + 1 << " put another user's folder at the target\n" << saved.combined();
			}
			std::vector<fs::path> written{target};
			if (S_ISDIR(status.st_mode))
			{
				written.clear();
				for (int i = 0; i < slices; ++i)
					written.push_back(target / ("IMG_" + std::to_string(i)));
			}
			for (fs::path const& file : written)
			{
				ASSERT_EQ(::lstat(file.c_str(), &status), 0) << file << "\n" << saved.combined();
				EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_uid == 0) << file << " is not a file of the saving user's\n" << saved.combined();
			}
		}
		std::ofstream(stop).flush();
		other.join();
		ASSERT_EQ(swapping.exitCode, 0) << swapping.combined();
		EXPECT_GT(std::stol(swapping.output), 0) << "the other user never exchanged a temporary folder";
		EXPECT_TRUE(contentsOf(secret) == secretText) << "the secret was overwritten";
	}
}
