#include <Host/Core/SaveJournal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Tessaron
{
	namespace
	{
		constexpr char const* targetRecord = "/target ";
		constexpr char const* targetIdRecord = "/target-id ";
		constexpr char const* placedRecord = "/placed ";
		constexpr char const* movedRecord = "/moved ";
		constexpr char const* committedRecord = "/committed";
		/// What earlier builds wrote of each file they moved aside; "replaced" tells it now.
		constexpr char const* asideRecord = "/aside ";

		/// The longest journal read: beyond it the folder is not taken for a save's.
		constexpr off_t maxJournalBytes = off_t(64) << 20;

		long long nanoseconds(struct timespec const& time)
		{
			return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
		}

		/// The lock file's text; nothing when it cannot be read whole, `why` saying why.
		std::optional<std::string> wholeText(int lock, SaveJournal::Unreadable& why)
		{
			struct stat status = {};
			why = SaveJournal::Unreadable::Failed;
			if (::fstat(lock, &status) != 0)
				return std::nullopt;
			why = !S_ISREG(status.st_mode) ? SaveJournal::Unreadable::NotAFile : SaveJournal::Unreadable::TooLarge;
			if (!S_ISREG(status.st_mode) || status.st_size > maxJournalBytes)
				return std::nullopt;
			why = SaveJournal::Unreadable::Failed;
			std::string text(static_cast<std::size_t>(status.st_size), '\0');
			std::size_t done = 0;
			while (done < text.size())
			{
				ssize_t const got = ::pread(lock, &text[done], text.size() - done, static_cast<off_t>(done));
				if (got < 0 && errno == EINTR)
					continue;
				if (got <= 0)
					return std::nullopt;
				done += static_cast<std::size_t>(got);
			}
			return text;
		}

		/// The number a journal writes at `at` in `line`: decimal digits, after a "-" for a time
		/// (one before 1970), which comes back as its two's complement; `at` then stands after it.
		/// Nothing for anything else, or a number out of range.
		std::optional<unsigned long long> numberAt(std::string const& line, std::size_t& at, bool time)
		{
			std::size_t const digits = at + (time && at < line.size() && line[at] == '-' ? 1 : 0);
			std::size_t end = digits;
			while (end < line.size() && line[end] >= '0' && line[end] <= '9')
				++end;
			if (end == digits)
				return std::nullopt;
			std::string const text = line.substr(at, end - at);
			errno = 0;
			unsigned long long const number = time ? static_cast<unsigned long long>(std::strtoll(text.c_str(), nullptr, 10))
			                                       : std::strtoull(text.c_str(), nullptr, 10);
			if (errno != 0)
				return std::nullopt;
			at = end;
			return number;
		}

		/// One line of a journal, read as a save writes it.
		struct JournalLine
		{
			enum class Kind
			{
				Written,
				Target,
				TargetId,
				Placed,
				Moved,
				Committed,
				Aside
			};
			Kind kind = Kind::Written;
			std::string name;                       ///< the name it ends with, if any
			std::vector<unsigned long long> numbers;   ///< its numbers, in order
		};

		/// The line `line` as one a save writes: a name in a folder, or a record whole, each of its
		/// numbers as the journal writes one and followed by one blank, its name (if any) one name
		/// in a folder ("." too for the target). Nothing for any other line: the rest of a record
		/// or name cut short, a user's text.
		std::optional<JournalLine> parseLine(std::string const& line)
		{
			using Kind = JournalLine::Kind;
			struct Grammar
			{
				char const* record;
				Kind kind;
				std::vector<bool> times;   ///< one per number: whether it is a time
				bool named;
			};
			static Grammar const grammar[] = {{targetRecord, Kind::Target, {}, true},
			                                  {targetIdRecord, Kind::TargetId, {false, false}, false},
			                                  {placedRecord, Kind::Placed, {false, false, false, true}, true},
			                                  {movedRecord, Kind::Moved, {true}, true},
			                                  {asideRecord, Kind::Aside, {}, true},
			                                  {committedRecord, Kind::Committed, {}, false}};
			if (line.empty() || line[0] != '/')
				return SaveFolders::isPlainName(line) ? std::optional<JournalLine>(JournalLine{Kind::Written, line, {}}) : std::nullopt;
			for (Grammar const& record : grammar)
			{
				std::size_t at = std::strlen(record.record);
				if (line.compare(0, at, record.record) != 0)
					continue;
				JournalLine parsed{record.kind, {}, {}};
				for (bool const time : record.times)
				{
					std::optional<unsigned long long> const number = numberAt(line, at, time);
					if (!number)
						return std::nullopt;
					parsed.numbers.push_back(*number);
					bool const last = parsed.numbers.size() == record.times.size() && !record.named;
					if (!last && (at >= line.size() || line[at++] != ' '))
						return std::nullopt;
				}
				if (!record.named)
					return at == line.size() ? std::optional<JournalLine>(parsed) : std::nullopt;
				parsed.name = line.substr(at);
				bool const nameRead = SaveFolders::isPlainName(parsed.name) || (record.kind == Kind::Target && parsed.name == ".");
				return nameRead ? std::optional<JournalLine>(parsed) : std::nullopt;
			}
			return std::nullopt;
		}

		/// One line of a journal into `records`: a line no save writes tells nothing.
		void readLine(JournalLine const& line, SaveJournal::Records& records, std::vector<std::pair<std::string, long long>>& moved)
		{
			std::vector<unsigned long long> const& n = line.numbers;
			switch (line.kind)
			{
			case JournalLine::Kind::Written:
				records.written.push_back(line.name);
				break;
			case JournalLine::Kind::Target:
				records.target = line.name;
				break;
			case JournalLine::Kind::TargetId:
				records.targetId = std::make_pair(static_cast<dev_t>(n[0]), static_cast<ino_t>(n[1]));
				break;
			case JournalLine::Kind::Placed:
				if (!records.placedFile(line.name))
					records.placed.push_back({line.name, SavedFileId{static_cast<dev_t>(n[0]), static_cast<ino_t>(n[1]), static_cast<off_t>(n[2]),
					                                                 static_cast<long long>(n[3]), std::nullopt}});
				break;
			case JournalLine::Kind::Moved:
				moved.emplace_back(line.name, static_cast<long long>(n[0]));
				break;
			case JournalLine::Kind::Committed:
				records.committed = true;
				break;
			case JournalLine::Kind::Aside:
				break;
			}
		}
	}

	namespace SaveFolders
	{
		bool isStagingName(std::string const& name)
		{
			std::string const prefix = stagingPrefix;
			if (name.compare(0, prefix.size(), prefix) != 0)
				return false;
			std::size_t const dash = name.find('-', prefix.size());
			if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 10 || name.size() != dash + 1 + randomDigits)
				return false;
			auto const isDigit = [](char c) { return c >= '0' && c <= '9'; };
			auto const isHex = [&isDigit](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
			return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.begin() + static_cast<std::ptrdiff_t>(dash),
			                   isDigit) &&
			       std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(), isHex);
		}

		bool isPlainName(std::string const& name)
		{
			return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
		}

		bool isTrusted(LeftoverParts const& parts)
		{
			auto const ownAndPrivate = [](std::optional<struct stat> const& part) {
				return !part || (part->st_uid == ::getuid() && (part->st_mode & (S_IWGRP | S_IWOTH)) == 0);
			};
			bool const any = parts.folder || parts.lock || parts.replaced;
			return any && ownAndPrivate(parts.folder) && ownAndPrivate(parts.lock) && ownAndPrivate(parts.replaced);
		}

		std::string specialKind(int folder, std::string const& name)
		{
			struct stat status = {};
			if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
				return std::string();
			std::string const link = S_ISLNK(status.st_mode) ? "a link to " : "";
			if (S_ISLNK(status.st_mode) && ::fstatat(folder, name.c_str(), &status, 0) != 0)
				return std::string();
			if (S_ISFIFO(status.st_mode))
				return link + "a FIFO";
			if (S_ISSOCK(status.st_mode))
				return link + "a socket";
			if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
				return link + "a device";
			return std::string();
		}

		namespace
		{
			/// The names in the open folder `folder`, "." and ".." among them.
			std::vector<std::string> entryNames(int folder)
			{
				std::vector<std::string> names;
				int const listing = ::dup(folder);
				DIR* const entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
				while (dirent const* entry = entries ? ::readdir(entries) : nullptr)
					names.emplace_back(entry->d_name);
				if (entries)
					::closedir(entries);
				else if (listing >= 0)
					::close(listing);
				return names;
			}

			/// Whether the folder `name` of the open folder `at` holds any entry but the files of the
			/// save of `records` (when known) that a put-back left there: each a regular file of the
			/// device and inode recorded for a file of its name that the save put in place.
			bool holdsEarlierFiles(int at, char const* name, SaveJournal::Records const* records)
			{
				int const folder = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				DIR* const listed = folder >= 0 ? ::fdopendir(folder) : nullptr;
				auto const savesOwn = [&](char const* entry) {
					SaveJournal::Placed const* const placed = records ? records->placedFile(entry) : nullptr;
					struct stat status = {};
					return placed && ::fstatat(::dirfd(listed), entry, &status, AT_SYMLINK_NOFOLLOW) == 0 && placed->id.sameInode(status);
				};
				bool any = false;
				while (dirent const* entry = listed && !any ? ::readdir(listed) : nullptr)
					any = std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 && !savesOwn(entry->d_name);
				if (listed)
					::closedir(listed);
				else if (folder >= 0)
					::close(folder);
				return any;
			}

			/// The lock file in the open folder `at`, a regular file no save holds, when the
			/// leftover it makes with the folder `folder` and the "replaced" `replaced` (none for
			/// a lone lock file) is trusted: its descriptor, or -1. Probed with a shared lock, so
			/// that two such checks do not fail each other.
			int unlockedTrustedLock(int at, std::optional<struct stat> const& folder, std::optional<struct stat> const& replaced)
			{
				int const lock = ::openat(at, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
				struct stat status = {};
				if (lock >= 0 && ::fstat(lock, &status) == 0 && S_ISREG(status.st_mode) && isTrusted({folder, status, replaced}) &&
				    ::flock(lock, LOCK_SH | LOCK_NB) == 0)
					return lock;
				if (lock >= 0)
					::close(lock);
				return -1;
			}
		}

		bool leftBySave(int folder, int lock)
		{
			std::optional<SaveJournal::Records> const records = SaveJournal::read(lock);
			return records && records->savesOwn &&
			       std::all_of(records->written.begin(), records->written.end(), [folder](std::string const& name) {
				       struct stat status = {};
				       return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
			       });
		}

		std::set<std::string> uncountedEntries(std::string const& folderPath, std::vector<std::string>* withEarlierFiles)
		{
			std::set<std::string> uncounted;
			int const folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (folder < 0)
				return uncounted;
			struct stat folderStatus = {};
			::fstat(folder, &folderStatus);
			for (std::string const& name : entryNames(folder))
			{
				if (name == lockName)
				{
					// A lone lock file a save left; a user's own file of that name counts.
					if (int const lock = unlockedTrustedLock(folder, std::nullopt, std::nullopt); lock >= 0)
					{
						if (leftBySave(folder, lock))
							uncounted.insert(name);
						::close(lock);
					}
					continue;
				}
				struct stat status = {};
				if (!isStagingName(name) || ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
					continue;
				uncounted.insert(name);
				int const staging = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				if (staging < 0)
					continue;
				struct stat replaced = {};
				bool const hasReplaced = ::fstatat(staging, replacedName, &replaced, AT_SYMLINK_NOFOLLOW) == 0;
				// The files an interrupted save of the running user put in place here, when the save
				// settles it: a trusted leftover whose "replaced", if any, is a folder.
				struct stat own = {};
				int const lock = ::fstat(staging, &own) == 0 && (!hasReplaced || S_ISDIR(replaced.st_mode))
				                     ? unlockedTrustedLock(staging, own, hasReplaced ? std::optional<struct stat>(replaced) : std::nullopt)
				                     : -1;
				std::optional<SaveJournal::Records> const records = lock >= 0 ? SaveJournal::read(lock) : std::nullopt;
				if (withEarlierFiles && hasReplaced && S_ISDIR(replaced.st_mode) &&
				    holdsEarlierFiles(staging, replacedName, records ? &*records : nullptr))
					withEarlierFiles->push_back(name);
				if (lock >= 0)
				{
					bool const here = records && records->target == "." && !records->committed &&
					                  (!records->targetId || *records->targetId == std::make_pair(folderStatus.st_dev, folderStatus.st_ino));
					if (here)
						for (SaveJournal::Placed const& placed : records->placed)
							if (::fstatat(folder, placed.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && placed.id.matches(status))
								uncounted.insert(placed.name);
					::close(lock);
				}
				::close(staging);
			}
			::close(folder);
			return uncounted;
		}
	}

	SavedFileId SavedFileId::of(struct stat const& status)
	{
		return SavedFileId{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim), std::nullopt};
	}

	bool SavedFileId::matches(struct stat const& status) const
	{
		return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && device == status.st_dev && inode == status.st_ino &&
		       size == status.st_size && modified == nanoseconds(status.st_mtim) && (!changed || *changed == nanoseconds(status.st_ctim));
	}

	bool SavedFileId::changedAt(struct stat const& status) const
	{
		return device == status.st_dev && inode == status.st_ino && !matches(status);
	}

	bool SavedFileId::sameInode(struct stat const& status) const
	{
		return S_ISREG(status.st_mode) && device == status.st_dev && inode == status.st_ino;
	}

	SaveJournal::Placed const* SaveJournal::Records::placedFile(std::string const& name) const
	{
		auto const found = std::find_if(placed.begin(), placed.end(), [&name](Placed const& file) { return file.name == name; });
		return found == placed.end() ? nullptr : &*found;
	}

	bool SaveJournal::append(std::string const& lines)
	{
		for (std::size_t done = 0; done < lines.size();)
		{
			ssize_t const wrote = ::write(m_lock, lines.data() + done, lines.size() - done);
			if (wrote < 0 && errno == EINTR)
				continue;
			if (wrote <= 0)
			{
				if (wrote == 0)
					errno = EIO;
				return false;
			}
			done += static_cast<std::size_t>(wrote);
		}
		return true;
	}

	bool SaveJournal::addWritten(std::string const& name)
	{
		return append(name + "\n");
	}

	bool SaveJournal::addWritten(std::vector<std::string> const& names)
	{
		std::string lines;
		for (std::string const& name : names)
			lines += name + "\n";
		return append(lines);
	}

	bool SaveJournal::beginCommit(std::string const& name, struct stat const& folder, std::vector<Placed> const& placed)
	{
		std::string lines = targetRecord + name + "\n" + targetIdRecord + std::to_string(folder.st_dev) + " " +
		                    std::to_string(folder.st_ino) + "\n";
		for (Placed const& file : placed)
			lines += placedRecord + std::to_string(file.id.device) + " " + std::to_string(file.id.inode) + " " +
			         std::to_string(file.id.size) + " " + std::to_string(file.id.modified) + " " + file.name + "\n";
		return append(lines);
	}

	bool SaveJournal::addMoved(std::string const& name, struct stat const& after)
	{
		return append(movedRecord + std::to_string(nanoseconds(after.st_ctim)) + " " + name + "\n");
	}

	bool SaveJournal::addCommitted()
	{
		return append(std::string(committedRecord) + "\n");
	}

	bool SaveJournal::sync()
	{
		return ::fsync(m_lock) == 0;
	}

	std::optional<off_t> SaveJournal::length() const
	{
		struct stat status = {};
		if (::fstat(m_lock, &status) != 0)
			return std::nullopt;
		return status.st_size;
	}

	bool SaveJournal::takeBack(off_t length)
	{
		if (::ftruncate(m_lock, length) != 0 || ::lseek(m_lock, length, SEEK_SET) != length || !sync())
			return false;
		std::optional<off_t> const now = this->length();
		if (!now)
			return false;
		if (*now != length)
		{
			errno = EIO;
			return false;
		}
		return true;
	}

	std::optional<SaveJournal::Records> SaveJournal::read(int lock, Unreadable* why)
	{
		Unreadable reason = Unreadable::Failed;
		std::optional<std::string> const text = wholeText(lock, reason);
		if (!text)
		{
			if (why)
				*why = reason;
			return std::nullopt;
		}
		Records records;
		records.blank = text->find_first_not_of('\0') == std::string::npos;
		records.savesOwn = records.blank || text->back() == '\n';
		std::vector<std::pair<std::string, long long>> moved;
		for (std::size_t at = 0; at < text->size() && !records.blank;)
		{
			std::size_t const end = text->find('\n', at);
			if (end == std::string::npos)
				break;
			std::optional<JournalLine> const line = parseLine(text->substr(at, end - at));
			records.savesOwn = records.savesOwn && line;
			if (line)
				readLine(*line, records, moved);
			at = end + 1;
		}
		for (auto const& [name, changed] : moved)
			for (Placed& file : records.placed)
				if (file.name == name)
					file.id.changed = changed;
		return records;
	}
}
