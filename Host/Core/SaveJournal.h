#pragma once

// The temporary folders of saves and their journals: one rule for the save command, which decides
// whether a folder counts as empty, and for the writers, which stage, commit and settle saves.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Tessaron
{
	namespace SaveFolders
	{
		/// The name of every temporary folder begins so, followed by the process ID, "-" and 12
		/// random hex digits.
		constexpr char const* stagingPrefix = ".tessaron-save-";
		constexpr std::size_t randomDigits = 12;
		/// The journal in a temporary folder, held with flock by the saving process for the
		/// folder's whole life.
		constexpr char const* lockName = ".tessaron-save.lock";
		/// The lock file under the name it has until it is locked and holds its first records.
		constexpr char const* pendingLockName = ".tessaron-save.lock.new";
		/// Inside the temporary folder: the earlier files a replacing save moved out of its way.
		constexpr char const* replacedName = "replaced";

		/// Whether `name` has the form of a temporary folder's name.
		bool isStagingName(std::string const& name);
		/// Whether `name` is one name in a folder, so that acting on it stays there.
		bool isPlainName(std::string const& name);

		/// The parts of a save's leftover as found: each the status of a descriptor opened without
		/// following links, or of fstatat without following them; none for a part not there.
		struct LeftoverParts
		{
			std::optional<struct stat> folder;     ///< the temporary folder
			std::optional<struct stat> lock;       ///< its lock file, or a lone or pending one
			std::optional<struct stat> replaced;   ///< its "replaced"
		};

		/// The trust rule, the one place that decides it: a leftover's records are believed, and
		/// it is acted on, only when every part of it that is there is the running user's and
		/// nobody else may write it (no group or other write bit). Of any other, someone else may
		/// have chosen the records or links to make a save move, plant or delete files.
		bool isTrusted(LeftoverParts const& parts);

		/// "a FIFO", "a socket", "a device" or "a link to" one of them: what stands at `name` in the
		/// open folder `folder` (AT_FDCWD: `name` is a path) that a save never replaces with a
		/// file (a FIFO's reader would block, a device is the system's); empty for anything else,
		/// also a link to nothing.
		std::string specialKind(int folder, std::string const& name);

		/// Whether the lone lock file open as `lock` (not owned) in the open folder `folder` is one a
		/// save left there. A save leaves one only when it ends right after renaming its new target
		/// folder into place, and that folder holds every file its journal lists. So the file is a
		/// save's when it is blank (as a power cut before its first records reached the disk leaves
		/// it), or holds whole lines each of which is a record a save writes
		/// (SaveJournal::Records::savesOwn) or the name of a regular file in `folder`. Any other
		/// file of that name is a user's, which stays and counts.
		bool leftBySave(int folder, int lock);

		/// What a save's check of whether `folder` is empty leaves out, as the save itself settles
		/// or writes beside it: the temporary folders of saves, a lone unlocked lock file of the
		/// running user that a save left when it renamed its folder into place (leftBySave),
		/// and the files an interrupted save of the running user put in place there (known from
		/// its journal).
		/// `withEarlierFiles` gets the temporary folders whose "replaced" holds earlier files.
		std::set<std::string> uncountedEntries(std::string const& folder, std::vector<std::string>* withEarlierFiles = nullptr);
	}

	/// A file's identity: what a save put in place is known by it, whatever its name. Size and
	/// modification time go with device and inode, which the file system gives again to a new file
	/// once the old one is deleted; a move keeps all four. The change time, read after the move
	/// (which sets it), tells a file edited in place since, even with its times set back.
	struct SavedFileId
	{
		dev_t device = 0;
		ino_t inode = 0;
		off_t size = 0;
		long long modified = 0;   ///< nanoseconds since 1970
		std::optional<long long> changed;   ///< nanoseconds since 1970, once recorded after the move

		static SavedFileId of(struct stat const& status);
		/// Whether `status` is of this file: the same device, inode, size and modification time,
		/// the same change time when one is recorded, and the running user's.
		bool matches(struct stat const& status) const;
		/// Whether `status` is of this file changed since (its device and inode, but not the rest).
		bool changedAt(struct stat const& status) const;
		/// Whether `status` is of a regular file of this device and inode, whatever changed since:
		/// a save's own file that a put-back swapped out of place, which sets its change time.
		bool sameInode(struct stat const& status) const;
	};

	/// The journal of a save, kept in the lock file of its temporary folder: it writes the records,
	/// makes them durable and reads them back. Records are lines; a line that begins with "/" is a
	/// record (no name holds a "/"), any other the name of a file written in the temporary folder.
	///   "/target NAME"                         the target folder of a file-by-file commit, relative
	///                                          to the folder the temporary folder stands in ("." for
	///                                          that folder itself)
	///   "/target-id DEVICE INODE"              that folder's identity
	///   "/placed DEVICE INODE SIZE MTIME NAME" a file to be put in place, before any is moved
	///   "/moved CTIME NAME"                    a file put in place, with its change time after the move
	///   "/committed"                           every file is in place and the target folder durable
	/// Times are nanoseconds since 1970. Other records (the "/aside NAME" of earlier builds) are
	/// ignored: the earlier files a save moved aside are what its "replaced" holds.
	class SaveJournal
	{
	public:
		/// One file a commit puts in place.
		struct Placed
		{
			std::string name;
			SavedFileId id;
		};

		/// What a journal tells.
		struct Records
		{
			std::vector<std::string> written;         ///< the files written in the temporary folder
			std::optional<std::string> target;        ///< the target folder; none before a commit began or when unreadable
			std::optional<std::pair<dev_t, ino_t>> targetId;   ///< its identity
			std::vector<Placed> placed;               ///< the files the commit puts in place, in order
			bool committed = false;                   ///< every file was put in place
			/// The lock file holds nothing, or nothing but NUL bytes: no record of it reached the
			/// disk (as a power cut before its first sync leaves it).
			bool blank = false;
			/// The lock file holds what a save writes there and nothing else: it is blank, or whole
			/// lines each of which is one of the records above, whole and as a save writes it (its
			/// numbers decimal, each followed by one blank, its name one name in a folder), or one
			/// name in a folder. Of a lone lock file, leftBySave also asks for the files named.
			bool savesOwn = false;

			/// The placed file `name`, or null.
			Placed const* placedFile(std::string const& name) const;
		};

		/// Writes to the open lock file `lock` (not owned).
		explicit SaveJournal(int lock) : m_lock(lock) {}

		/// The name of a file about to be written.
		bool addWritten(std::string const& name);
		/// The names of files written so far, in one write.
		bool addWritten(std::vector<std::string> const& names);
		/// The target folder (`name` relative to the temporary folder's parent, of identity
		/// `folder`) and each file to be put in place, in one write.
		bool beginCommit(std::string const& name, struct stat const& folder, std::vector<Placed> const& placed);
		/// The file `name` is in place, of status `after` read after the move.
		bool addMoved(std::string const& name, struct stat const& after);
		bool addCommitted();
		/// Makes the records written so far durable: false with errno set when they may not be.
		bool sync();
		/// The journal's length in bytes, to take back what is written after it; nothing with
		/// errno set when it cannot be read.
		std::optional<off_t> length() const;
		/// Takes back every record written after `length` bytes: the lock file is cut back to that
		/// length, made durable and checked to be of it. False with errno set otherwise (the records
		/// after it may then still be read).
		bool takeBack(off_t length);

		/// Why a lock file gives no records.
		enum class Unreadable
		{
			NotAFile,   ///< it is not a regular file
			TooLarge,   ///< beyond the size a journal has
			Failed      ///< it cannot be read whole
		};

		/// The records of the open lock file `lock`; nothing when it cannot be read whole or is
		/// beyond the size a journal has (`why`, when given, gets which). A line cut short by the
		/// end of its writer is left out, as are records naming anything but one name in a folder.
		static std::optional<Records> read(int lock, Unreadable* why = nullptr);

	private:
		/// Appends `lines` whole: false with errno set otherwise.
		bool append(std::string const& lines);

		int m_lock;
	};
}
