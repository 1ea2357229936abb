// The end of a save, step by step, with its system calls failing: the record that the commit
// ended (refused, cut short, not made durable, or the save killed after it), the sync of the
// folder that holds the new names, the journal's list of names, and each removal of the clean-up.
// Whatever fails, every name holds a whole file of one set, and a message names what failed with
// the system's reason.

#include <Dicom/DicomError.h>
#include <Dicom/DicomSaveTarget.h>

#include <Host/Core/SaveJournal.h>

#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include "StagedSaves.h"
#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Tessaron;
using namespace StagedSaves;
using WrittenFiles::namesIn;
using TestSupport::RecordedErrors;
using TestSupport::TempFolder;
namespace fs = std::filesystem;
using Step = Dicom::SaveTarget::Step;

namespace
{
	/// The fsync that fails: the identity of the file or folder, how many of its syncs are left
	/// until it, and whether the process then ends as if killed rather than failing it with EIO.
	struct SyncFault
	{
		std::atomic<bool> armed{false};
		dev_t device = 0;
		ino_t inode = 0;
		std::atomic<int> countdown{0};
		bool kills = false;
		bool freezes = false;   ///< the file is also made immutable as its sync fails, so that it cannot be cut back
	};
	SyncFault syncFault;

	/// The unlinkat that ends the process as if killed (exit code 0, no clean-up): the identity of
	/// the folder it removes from, and how many of its removals are left until it.
	struct UnlinkFault
	{
		std::atomic<bool> armed{false};
		dev_t device = 0;
		ino_t inode = 0;
		std::atomic<int> countdown{0};
	};
	UnlinkFault unlinkFault;

	/// Ends the process at the `nth` next removal from the folder `path`, before it is done.
	void killAtUnlink(fs::path const& path, int nth)
	{
		struct stat status = {};
		ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
		unlinkFault.device = status.st_dev;
		unlinkFault.inode = status.st_ino;
		unlinkFault.countdown = nth;
		unlinkFault.armed = true;
	}

	/// Makes the `nth` next fsync of the file or folder `path`, on any thread, fail with EIO, or
	/// end the process there as if killed (`kill`: exit code 0 without clean-up).
	void failSync(fs::path const& path, int nth = 1, bool kill = false, bool freeze = false)
	{
		struct stat status = {};
		ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
		syncFault.device = status.st_dev;
		syncFault.inode = status.st_ino;
		syncFault.countdown = nth;
		syncFault.kills = kill;
		syncFault.freezes = freeze;
		syncFault.armed = true;
	}

	/// Sets or clears the immutable flag of `path`: nobody, root included, may then remove it
	/// or, for a folder, change its entries.
	bool setImmutable(fs::path const& path, bool on)
	{
		int const descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		int flags = 0;
		bool done = descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
		flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
		done = done && ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
		if (descriptor >= 0)
			::close(descriptor);
		return done;
	}

	/// The paths a test made immutable, made removable again when it ends.
	struct ImmutablePaths
	{
		std::vector<fs::path> paths;
		void add(fs::path const& path)
		{
			EXPECT_TRUE(setImmutable(path, true)) << path << ": " << std::strerror(errno);
			paths.push_back(path);
		}
		void clear()
		{
			for (fs::path const& path : paths)
				setImmutable(path, false);
			paths.clear();
		}
		~ImmutablePaths() { clear(); }
	};

	/// Whether any of `messages` speaks of a mixed set.
	bool speaksOfAMixedSet(std::vector<std::string> const& messages)
	{
		return std::any_of(messages.begin(), messages.end(), [](std::string const& m) { return m.find("mixed set") != std::string::npos; });
	}

	/// The messages of the next save beside `folder`'s files: one file "x.dcm" prepared there.
	std::vector<std::string> settlingSaveMessages(fs::path const& folder)
	{
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::SaveTarget next((folder / "x.dcm").string(), false, Dicom::ExistingFiles::Keep);
		EXPECT_TRUE(next.prepare(recorder));
		return errors.messages();
	}

	/// What each of `names` in `folder` holds ("(none)" for a name that is empty).
	std::vector<std::string> contents(fs::path const& folder, std::vector<std::string> const& names)
	{
		std::vector<std::string> found;
		for (std::string const& name : names)
			found.push_back(fs::exists(folder / name) ? contentOf(folder / name) : "(none)");
		return found;
	}

	std::vector<std::string> marked(std::vector<std::string> const& names, std::string const& mark)
	{
		std::vector<std::string> texts;
		for (std::string const& name : names)
			texts.push_back(mark + " " + name);
		return texts;
	}

	std::vector<std::string> const slices{"IMG_0", "IMG_1", "IMG_2", "IMG_3"};
}

// Every fsync of this test program, the plug-in's among them, comes here first.
extern "C" int fsync(int descriptor)
{
	struct stat status = {};
	if (syncFault.armed && ::fstat(descriptor, &status) == 0 && status.st_dev == syncFault.device && status.st_ino == syncFault.inode &&
	    --syncFault.countdown == 0)
	{
		syncFault.armed = false;
		if (syncFault.kills)
			::_exit(0);
		if (syncFault.freezes)
		{
			int flags = 0;
			if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0)
			{
				flags |= FS_IMMUTABLE_FL;
				::ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
			}
		}
		errno = EIO;
		return -1;
	}
	return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

// And every unlinkat.
extern "C" int unlinkat(int folder, char const* name, int flags)
{
	struct stat status = {};
	if (unlinkFault.armed && ::fstat(folder, &status) == 0 && status.st_dev == unlinkFault.device && status.st_ino == unlinkFault.inode &&
	    --unlinkFault.countdown == 0)
		::_exit(0);
	return static_cast<int>(::syscall(SYS_unlinkat, folder, name, flags));
}

// A replacing save of 4 files over 4 earlier ones, whose record that every file is in place is
// refused, cut short or cannot be made durable: the record is taken back, each earlier file takes
// its name back and the save fails naming the lock file and the system's reason. Killed instead
// at each step after that failure, the save leaves a folder the next save settles to the earlier
// set; killed as the record is synced, to the new set, which the record calls whole. No name is
// ever empty, and nothing speaks of a mixed set.
TEST(SaveCommit, ACommitRecordThatCannotBeWrittenOrMadeDurableLeavesTheEarlierSet)
{
	enum class Fault
	{
		Refused,
		CutShort,
		NotDurable,
		KilledAtItsSync
	};
	struct Case
	{
		char const* what;
		Fault fault;
		char const* reason;
	};
	Case const cases[] = {{"its write refused", Fault::Refused, "File too large"},
	                      {"its write cut short", Fault::CutShort, "File too large"},
	                      {"its sync failing", Fault::NotDurable, "Input/output error"},
	                      {"killed as it is synced", Fault::KilledAtItsSync, nullptr}};
	for (Case const& c : cases)
	{
		int cuts = 0;
		for (int killAt = 0; killAt < 20; ++killAt)   // killed at the killAt-th step after the fault; 0: not killed
		{
			SCOPED_TRACE(std::string(c.what) + ", killed at step " + std::to_string(killAt) + " after it");
			TempFolder folder("tessaron-save-commit-record");
			fs::path const target = folder / "t";
			fs::path const report = folder / "report";
			writeMarkedFiles(target, slices, "earlier");
			int const exitCode = inChild([&] {
				Dicom::ErrorRecorder recorder;
				RecordedErrors errors(recorder);
				Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
				bool movedIn = false;
				bool faulted = false;
				int after = 0;
				staged.setStepHook([&](Step step, std::string const& path) {
					if (faulted && ++after == killAt)
						::_exit(0);
					movedIn = movedIn || step == Step::MovedIn;
					if (faulted || !movedIn || step != Step::Synced || path != target.string())
						return;
					// Every file is in place and the target folder durable: the record is next.
					faulted = true;
					fs::path const lock = stagingFoldersIn(target).front() / ".tessaron-save.lock";
					if (c.fault == Fault::NotDurable || c.fault == Fault::KilledAtItsSync)
						return failSync(lock, 1, c.fault == Fault::KilledAtItsSync);
					std::signal(SIGXFSZ, SIG_IGN);
					rlimit const limit{static_cast<rlim_t>(fs::file_size(lock)) + (c.fault == Fault::CutShort ? 3 : 0), RLIM_INFINITY};
					::setrlimit(RLIMIT_FSIZE, &limit);
				});
				if (!staged.prepare(recorder))
					::_exit(1);
				for (std::string const& name : slices)
					writeStaged(staged, name, "later " + name);
				bool const committed = staged.commit(recorder);
				rlimit const unlimited{RLIM_INFINITY, RLIM_INFINITY};
				::setrlimit(RLIMIT_FSIZE, &unlimited);
				{
					std::ofstream out(report);
					out << (committed ? "Saved" : "Failed") << "\n";
					for (std::string const& message : errors.messages())
						out << message << "\n";
				}
				::_exit(faulted ? 3 : 2);
			});
			bool const newSet = c.fault == Fault::KilledAtItsSync;
			if (killAt == 0 && !newSet)
			{
				ASSERT_EQ(exitCode, 3);
				std::string const told = contentOf(report);
				std::string const lock = "/.tessaron-save.lock' cannot record that the files are in place (" + std::string(c.reason) +
				                         "); nothing at the target was changed\n";
				EXPECT_EQ(told.rfind("Failed\nCould not save file: the lock file '" + target.string() + "/.tessaron-save-", 0), 0u) << told;
				EXPECT_EQ(told.size() > lock.size() ? told.substr(told.size() - lock.size()) : told, lock) << told;
				EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 2) << told;
				EXPECT_EQ(contents(target, slices), marked(slices, "earlier"));
				EXPECT_TRUE(stagingFoldersIn(target).empty());
				continue;
			}
			if (exitCode == 3)   // past the last step
				break;
			ASSERT_EQ(exitCode, 0) << contentOf(report);
			++cuts;
			std::vector<std::string> const settled = settlingSaveMessages(target);
			EXPECT_FALSE(speaksOfAMixedSet(settled)) << testing::PrintToString(settled);
			EXPECT_EQ(contents(target, slices), marked(slices, newSet ? "later" : "earlier")) << testing::PrintToString(settled);
			EXPECT_TRUE(stagingFoldersIn(target).empty()) << testing::PrintToString(settled);
			if (newSet)
				break;
		}
		// The record taken back, each of the 4 names given back, the lock file removed.
		EXPECT_EQ(cuts, c.fault == Fault::KilledAtItsSync ? 1 : 6);
	}
}

// A replacing save ends, as if killed, after its commit record, before it removes the earlier
// files; then one of its files is removed and another replaced by someone else. The next save
// removes an earlier file only where its name holds that save's own file, and says so: the earlier
// file of the name now free goes back, and the one whose name holds another file stays aside, named.
TEST(SaveCommit, ASettleAfterACommitRemovesAnEarlierFileOnlyWhereTheSavesOwnFileIs)
{
	TempFolder folder("tessaron-save-committed-settle");
	fs::path const target = folder / "t";
	writeMarkedFiles(target, slices, "earlier");
	ASSERT_EQ(inChild([&] {
		          Dicom::ErrorRecorder recorder;
		          Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
		          staged.setStepHook([](Step step, std::string const&) {
			          if (step == Step::Committed)
				          ::_exit(0);
		          });
		          if (!staged.prepare(recorder))
			          ::_exit(1);
		          for (std::string const& name : slices)
			          writeStaged(staged, name, "later " + name);
		          staged.commit(recorder);
		          ::_exit(2);
	          }),
	          0);
	std::vector<fs::path> const staging = stagingFoldersIn(target);
	ASSERT_EQ(staging.size(), 1u);
	fs::remove(target / "IMG_1");
	fs::remove(target / "IMG_2");
	std::ofstream(target / "IMG_2") << "another writer";

	std::vector<std::string> const settled = settlingSaveMessages(target);
	EXPECT_EQ(settled, (std::vector<std::string>{
	                       "An earlier save into '" + target.string() +
	                           "' ended before it finished: the 1 earlier file it had moved aside ('IMG_1') was put back",
	                       "An earlier save into '" + target.string() + "' put all its files in place before it ended: the 2 earlier files it "
	                           "replaced ('IMG_0', 'IMG_3') were removed from '" + (staging[0] / "replaced").string() +
	                           "', as their names hold the files that save wrote",
	                       "An earlier save into '" + target.string() +
	                           "' ended before it finished, and 1 earlier file it had moved aside cannot be put back, as its name holds "
	                           "another file: it stays in '" + (staging[0] / "replaced").string() + "': 'IMG_2'"}));
	EXPECT_EQ(contents(target, slices), (std::vector<std::string>{"later IMG_0", "earlier IMG_1", "another writer", "later IMG_3"}));
	EXPECT_EQ(contentOf(staging[0] / "replaced" / "IMG_2"), "earlier IMG_2");
}

// The sync of the folder that holds the new names fails after the move that put them there. A
// new folder renamed into place and one file moved over its earlier file cannot be put back: the
// save stands, with a Warning naming the folder. A file-by-file commit fails and puts every
// earlier file back.
TEST(SaveCommit, AFolderThatCannotBeMadeDurableAfterTheMoveIsNamed)
{
	struct Case
	{
		char const* what;
		char const* target;
		bool folderTarget;
		bool existing;     ///< the target holds the earlier files
		int syncOfFolder;  ///< which sync of the folder that holds the names fails
	};
	Case const cases[] = {{"a new folder", "new", true, false, 1},
	                      {"one file over its earlier file", "one.dcm", false, true, 1},
	                      {"file by file over earlier files", "t", true, true, 2}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-folder-sync");
		fs::path const target = folder / c.target;
		std::vector<std::string> const names = c.folderTarget ? slices : std::vector<std::string>{c.target};
		fs::path const holder = c.folderTarget && c.existing ? target : folder.path();
		if (c.existing)
			writeMarkedFiles(holder, names, "earlier");
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::SaveTarget staged(target.string(), c.folderTarget, Dicom::ExistingFiles::Replace);
		ASSERT_TRUE(staged.prepare(recorder)) << testing::PrintToString(errors.messages());
		for (std::string const& name : names)
			writeStaged(staged, name, "later " + name);
		failSync(holder, c.syncOfFolder);
		bool const saved = staged.commit(recorder);
		syncFault.armed = false;
		fs::path const shown = c.folderTarget ? target : folder.path();
		if (c.folderTarget && c.existing)
		{
			EXPECT_FALSE(saved);
			EXPECT_EQ(errors.messages(), std::vector<std::string>{"Could not save file: the files put in '" + target.string() +
			                                                      "' cannot be made durable (Input/output error); nothing at the target "
			                                                      "was changed"});
			EXPECT_EQ(contents(shown, names), marked(names, "earlier"));
		}
		else
		{
			EXPECT_TRUE(saved);
			EXPECT_EQ(errors.messages(), std::vector<std::string>{"The folder '" + folder.path().string() + "' that holds '" +
			                                                      target.string() + "' cannot be made durable (Input/output error): the new " +
			                                                      (c.folderTarget ? "files are" : "file is") +
			                                                      " in place but may not survive a power cut"});
			EXPECT_EQ(errors.count(Dicom::Error::Warning), 1u);
			EXPECT_EQ(contents(shown, names), marked(names, "later"));
		}
		EXPECT_TRUE(stagingFoldersIn(holder).empty());
	}
}

// The lock file cannot take the name of a file about to be written: the save fails before it moves
// anything, naming the lock file and the system's reason.
TEST(SaveCommit, ANameListThatCannotBeWrittenFailsTheSaveBeforeAnyMove)
{
	TempFolder folder("tessaron-save-name-list");
	fs::path const target = folder / "t";
	writeMarkedFiles(target, slices, "earlier");
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	{
		Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
		ASSERT_TRUE(staged.prepare(recorder));
		std::vector<fs::path> const staging = stagingFoldersIn(target);
		ASSERT_EQ(staging.size(), 1u);
		fs::path const lock = staging[0] / ".tessaron-save.lock";
		// The first name's line is cut short: the lock file may not grow past 2 more bytes.
		auto const previous = std::signal(SIGXFSZ, SIG_IGN);
		rlimit before = {};
		::getrlimit(RLIMIT_FSIZE, &before);
		rlimit const limit{static_cast<rlim_t>(fs::file_size(lock)) + 2, before.rlim_max};
		ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
		Dicom::StagedFile const first = staged.stage(slices[0]);
		::setrlimit(RLIMIT_FSIZE, &before);
		std::signal(SIGXFSZ, previous);
		std::string const text = "later " + slices[0];
		EXPECT_EQ(first.write([&text](int descriptor) {
			return ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? std::string() : "short write";
		}),
		          "");
		for (std::size_t i = 1; i < slices.size(); ++i)
			writeStaged(staged, slices[i], "later " + slices[i]);
		EXPECT_FALSE(staged.commit(recorder));
		EXPECT_EQ(errors.messages(), std::vector<std::string>{"Could not save file: the lock file '" + lock.string() +
		                                                      "' cannot list the files written (File too large); nothing at the target "
		                                                      "was changed"});
	}
	EXPECT_EQ(contents(target, slices), marked(slices, "earlier"));
	EXPECT_TRUE(stagingFoldersIn(target).empty());
}

// After a commit that succeeded, a removal of the clean-up fails (an earlier file, "replaced",
// the lock file, the temporary folder; of one file saved, its lock file; of a new folder, the lock
// file that came along). The save stands, and one Warning names what is left and what failed.
// The lock file stays while anything it tells of does, so a load says nothing of a mixed set, and
// the next save into the folder finishes the clean-up without a word of one.
TEST(SaveCommit, ACleanUpThatCannotFinishSaysWhatIsLeftAndTheNextSaveFinishesIt)
{
	struct Case
	{
		char const* what;
		char const* target;   ///< in the test's folder
		bool folderTarget;
		bool existing;
		Step at;
		char const* atPath;   ///< of the step, below the temporary folder ("" for the folder itself)
		char const* blocked;  ///< what is made immutable, below the temporary folder
		char const* left;     ///< what the Warning names as left in the temporary folder
	};
	Case const cases[] = {
	    {"an earlier file", "t", true, true, Step::Committed, "", "replaced/IMG_1", " with '.tessaron-save.lock', 'replaced'"},
	    {"\"replaced\"", "t", true, true, Step::Removed, "replaced/IMG_3", "replaced", " with '.tessaron-save.lock', 'replaced'"},
	    {"the lock file", "t", true, true, Step::Committed, "", ".tessaron-save.lock", " with '.tessaron-save.lock'"},
	    {"the temporary folder", "t", true, true, Step::LockRemoved, "", "", ""},
	    {"one file's lock file", "one.dcm", false, true, Step::Committed, "", ".tessaron-save.lock", " with '.tessaron-save.lock'"},
	    {"a new folder's lock file", "new", true, false, Step::FolderMoved, nullptr, nullptr, nullptr},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-clean-up-fails");
		fs::path const target = folder / c.target;
		std::vector<std::string> const names = c.folderTarget ? slices : std::vector<std::string>{c.target};
		fs::path const holder = c.folderTarget && c.existing ? target : folder.path();
		if (c.existing)
			writeMarkedFiles(holder, names, "earlier");
		ImmutablePaths immutable;
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		fs::path staging;
		{
			Dicom::SaveTarget staged(target.string(), c.folderTarget, Dicom::ExistingFiles::Replace);
			staged.setStepHook([&](Step step, std::string const& path) {
				if (step != c.at)
					return;
				if (!c.blocked)
					return immutable.add(target / ".tessaron-save.lock");
				if (path == (fs::path(staging) / c.atPath).string() || (*c.atPath == 0 && path == staging.string()))
					immutable.add(staging / c.blocked);
			});
			ASSERT_TRUE(staged.prepare(recorder));
			if (c.blocked)
				staging = stagingFoldersIn(holder).at(0);
			for (std::string const& name : names)
				writeStaged(staged, name, "later " + name);
			EXPECT_TRUE(staged.commit(recorder)) << testing::PrintToString(errors.messages());
		}
		ASSERT_EQ(immutable.paths.size(), 1u);
		std::string const blockedPath = immutable.paths[0].string();
		std::string const warning =
		    c.blocked ? "Could not remove '" + (*c.blocked ? blockedPath : staging.string()) + "' (Operation not permitted): the temporary folder '" +
		                    staging.string() + "' of this save stays" + c.left + ", and the next save into '" + holder.string() + "' removes it"
		              : "Could not remove the lock file '" + blockedPath + "' of this save (Operation not permitted): it stays, and the next save "
		                "into '" + target.string() + "' removes it";
		EXPECT_EQ(errors.messages(), std::vector<std::string>{warning});
		EXPECT_EQ(contents(c.folderTarget ? target : folder.path(), names), marked(names, "later"));
		immutable.clear();

		if (c.blocked)
		{
			std::string const told = Dicom::SaveTarget::unfinishedSaveText(staging.string());
			EXPECT_EQ(told.find("mixed set"), std::string::npos) << told;
		}
		std::vector<std::string> const settled = settlingSaveMessages(c.blocked ? holder : target);
		EXPECT_FALSE(speaksOfAMixedSet(settled)) << testing::PrintToString(settled);
		EXPECT_TRUE(stagingFoldersIn(holder).empty()) << testing::PrintToString(settled);
		EXPECT_FALSE(fs::exists(fs::symlink_status(c.blocked ? staging : fs::path(blockedPath)))) << testing::PrintToString(settled);
		EXPECT_EQ(contents(c.folderTarget ? target : folder.path(), names), marked(names, "later"));
	}
}

// A save ended before its commit (killed after writing its files) leaves copies that the next save
// removes. When one of them cannot be removed, that save keeps the journal with what is left, says
// why, and the save after it finishes the removal.
TEST(SaveCommit, ALeftoverCopyThatCannotBeRemovedKeepsTheJournalForTheNextSave)
{
	TempFolder folder("tessaron-save-settle-blocked");
	fs::path const target = folder / "t";
	writeMarkedFiles(target, slices, "earlier");
	ASSERT_EQ(inChild([&] {
		          Dicom::ErrorRecorder recorder;
		          Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
		          if (!staged.prepare(recorder))
			          ::_exit(3);
		          for (std::string const& name : slices)
			          writeStaged(staged, name, "later " + name);
		          ::_exit(0);
	          }),
	          0);
	std::vector<fs::path> const left = stagingFoldersIn(target);
	ASSERT_EQ(left.size(), 1u);
	fs::path const staging = left[0];

	ImmutablePaths immutable;
	immutable.add(staging / "IMG_2");
	std::vector<std::string> const first = settlingSaveMessages(target);
	ASSERT_EQ(first.size(), 1u) << testing::PrintToString(first);
	EXPECT_NE(first[0].find("'" + staging.string() + "'"), std::string::npos) << first[0];
	EXPECT_NE(first[0].find("(Operation not permitted)"), std::string::npos) << first[0];
	EXPECT_TRUE(fs::exists(staging / ".tessaron-save.lock")) << "the journal stays with the copy it could not remove";
	EXPECT_EQ(contents(target, slices), marked(slices, "earlier"));
	immutable.clear();

	std::vector<std::string> const second = settlingSaveMessages(target);
	EXPECT_EQ(second, std::vector<std::string>{"Removed '" + staging.string() +
	                                           "', the temporary folder of an earlier save that ended before it finished"});
	EXPECT_TRUE(stagingFoldersIn(target).empty());
	EXPECT_EQ(contents(target, slices), marked(slices, "earlier"));
}

// A replacing save of 4 files whose commit record is refused puts each earlier file back by
// swapping it with its own file, which it then removes from "replaced"; killed before one of those
// removals, it leaves its own file there, with the earlier files not yet put back. A load does not
// take that file for an earlier one, and the next save says what it did with each: its files taken
// out, the earlier files put back, and its own file removed, its earlier file being in place already.
TEST(SaveCommit, ASettleTellsTheSavesOwnFilesLeftByAPutBackFromTheEarlierFiles)
{
	struct Case
	{
		int killAt;   ///< the removal from "replaced" the save is killed at; the put-back goes from the last file
		std::vector<std::string> inPlace;   ///< the save's files still in place then
		char const* own;                    ///< its own file left in "replaced"
	};
	Case const cases[] = {{4, {}, "IMG_0"}, {2, {"IMG_0", "IMG_1"}, "IMG_2"}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE("killed at removal " + std::to_string(c.killAt));
		TempFolder folder("tessaron-save-own-copy-aside");
		fs::path const target = folder / "t";
		writeMarkedFiles(target, slices, "earlier");
		ASSERT_EQ(inChild([&] {
			          Dicom::ErrorRecorder recorder;
			          Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
			          bool movedIn = false;
			          staged.setStepHook([&](Step step, std::string const& path) {
				          movedIn = movedIn || step == Step::MovedIn;
				          if (!movedIn || step != Step::Synced || path != target.string())
					          return;
				          // Every file is in place: the commit record is refused, and the put-back ends the save.
				          fs::path const staging = stagingFoldersIn(target).front();
				          killAtUnlink(staging / "replaced", c.killAt);
				          std::signal(SIGXFSZ, SIG_IGN);
				          rlimit const limit{static_cast<rlim_t>(fs::file_size(staging / ".tessaron-save.lock")), RLIM_INFINITY};
				          ::setrlimit(RLIMIT_FSIZE, &limit);
			          });
			          if (!staged.prepare(recorder))
				          ::_exit(1);
			          for (std::string const& name : slices)
				          writeStaged(staged, name, "later " + name);
			          staged.commit(recorder);
			          ::_exit(2);
		          }),
		          0);
		std::vector<fs::path> const staging = stagingFoldersIn(target);
		ASSERT_EQ(staging.size(), 1u);
		std::string const replaced = (staging[0] / "replaced").string();
		std::vector<std::string> aside = c.inPlace;
		aside.push_back(c.own);
		std::sort(aside.begin(), aside.end());
		ASSERT_EQ(namesIn(staging[0] / "replaced"), aside);
		ASSERT_EQ(contentOf(staging[0] / "replaced" / c.own), "later " + std::string(c.own));

		// Nor does the save command take its own file for an earlier one when it asks whether the folder is empty.
		std::vector<std::string> withEarlierFiles;
		SaveFolders::uncountedEntries(target.string(), &withEarlierFiles);
		EXPECT_EQ(withEarlierFiles.size(), c.inPlace.empty() ? 0u : 1u);

		std::string const own = "'" + std::string(c.own) + "'";
		std::string const told = Dicom::SaveTarget::unfinishedSaveText(staging[0].string());
		std::vector<std::string> const settled = settlingSaveMessages(target);
		std::string const earlier = "An earlier save into '" + target.string() + "' ended before it finished: ";
		std::string const ownRemoved = "the 1 earlier file it had moved aside and then put back itself (" + own +
		                               ") was in place already, and its own file of that name that the put-back had left in '" + replaced +
		                               "' was removed, so it is as it was before that save";
		std::string const removed = "Removed '" + staging[0].string() + "', the temporary folder of an earlier save that ended before it finished";
		if (c.inPlace.empty())
		{
			EXPECT_EQ(told, "An earlier save did not finish in '" + target.string() + "': its temporary folder '" + staging[0].string() +
			                    "' holds 1 file (11 bytes) that it wrote, which is not loaded from there; the next save into that folder "
			                    "removes it");
			EXPECT_EQ(settled, (std::vector<std::string>{earlier + ownRemoved, removed}));
		}
		else
		{
			EXPECT_EQ(told, "An earlier save into '" + target.string() + "' did not finish: 2 of its 4 files are in place there ('IMG_0', "
			                "'IMG_1'), and the 2 earlier files it moved aside are in '" + replaced + "' ('IMG_0', 'IMG_1'); the next save "
			                "into that folder takes its files out and puts the earlier files back; the 1 file of its own that its put-back "
			                "left in '" + replaced + "' (" + own + ") is removed with the folder");
			EXPECT_EQ(settled, (std::vector<std::string>{earlier + "the 2 files it had put in place ('IMG_0', 'IMG_1') were taken out and "
			                                                       "the 2 earlier files it had moved aside ('IMG_0', 'IMG_1') were put back; " +
			                                                 ownRemoved,
			                                             removed}));
		}
		EXPECT_EQ(contents(target, slices), marked(slices, "earlier"));
		EXPECT_TRUE(stagingFoldersIn(target).empty());
	}
}

// A replacing save whose commit record is written but cannot be made durable, nor taken back (the
// lock file can no longer be cut): both sets stay whole, and the journal calls the commit ended.
// The next save keeps the new set and says that it removed the earlier files, as their names hold
// the files that save wrote.
TEST(SaveCommit, ASettleOfACommitThatCouldNotBeTakenBackSaysItRemovedTheEarlierFiles)
{
	TempFolder folder("tessaron-save-record-kept");
	fs::path const target = folder / "t";
	writeMarkedFiles(target, slices, "earlier");
	ImmutablePaths immutable;
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	fs::path staging;
	{
		Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
		bool movedIn = false;
		staged.setStepHook([&](Step step, std::string const& path) {
			movedIn = movedIn || step == Step::MovedIn;
			if (!movedIn || step != Step::Synced || path != target.string() || !staging.empty())
				return;
			staging = stagingFoldersIn(target).front();
			failSync(staging / ".tessaron-save.lock", 1, false, true);
			immutable.paths.push_back(staging / ".tessaron-save.lock");
		});
		ASSERT_TRUE(staged.prepare(recorder));
		for (std::string const& name : slices)
			writeStaged(staged, name, "later " + name);
		EXPECT_FALSE(staged.commit(recorder));
	}
	syncFault.armed = false;
	ASSERT_FALSE(staging.empty());
	std::string const replaced = (staging / "replaced").string();
	EXPECT_EQ(errors.messages(),
	          std::vector<std::string>{"Could not save file: the lock file '" + (staging / ".tessaron-save.lock").string() +
	                                   "' cannot record that the files are in place (Input/output error), and that record cannot be taken "
	                                   "back (Operation not permitted): this save's files are in '" + target.string() +
	                                   "' and the earlier files they replaced in '" + replaced +
	                                   "'; the next save into that folder keeps one of the two sets whole, as the lock file tells"});
	immutable.clear();

	EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging.string()),
	          "An earlier save into '" + target.string() + "' put all its files in place but did not finish: the 4 files it replaced are in '" +
	              replaced + "' ('IMG_0', 'IMG_1', 'IMG_2', 'IMG_3'); the next save into that folder removes them");
	EXPECT_EQ(settlingSaveMessages(target),
	          (std::vector<std::string>{"An earlier save into '" + target.string() + "' put all its files in place before it ended: the 4 "
	                                    "earlier files it replaced ('IMG_0', 'IMG_1', 'IMG_2', 'IMG_3') were removed from '" + replaced +
	                                    "', as their names hold the files that save wrote",
	                                    "Removed '" + staging.string() + "', the temporary folder of an earlier save that ended before it "
	                                    "finished"}));
	EXPECT_EQ(contents(target, slices), marked(slices, "later"));
	EXPECT_TRUE(stagingFoldersIn(target).empty());
}
