#include <Host/Core/SaveJournal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

		/// Reads the blank-ended decimal numbers of `numbers` from the front of `line`; the rest of
		/// the line (the name) when all are there. Unsigned, as devices and inodes are; a time
		/// before 1970 comes back as its negative through the conversion.
		std::optional<std::string> numbersThenName(std::string const& line, std::initializer_list<unsigned long long*> numbers)
		{
			char const* at = line.c_str();
			for (unsigned long long* number : numbers)
			{
				char* end = nullptr;
				errno = 0;
				*number = std::strtoull(at, &end, 10);
				if (errno != 0 || end == at || *end != ' ')
					return std::nullopt;
				at = end + 1;
			}
			return std::string(at);
		}

		/// The rest of `line` after `record`, or nothing when it is not that record.
		std::optional<std::string> after(std::string const& line, char const* record)
		{
			std::size_t const length = std::strlen(record);
			if (line.compare(0, length, record) != 0)
				return std::nullopt;
			return line.substr(length);
		}

		/// Whether `line` is one a save writes into its journal: a record, or a name in a folder
		/// without control characters.
		bool isJournalLine(std::string const& line)
		{
			if (!line.empty() && line[0] == '/')
				return true;
			return SaveFolders::isPlainName(line) &&
			       std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
		}

		/// One record or name of a journal into `records`.
		void readLine(std::string const& line, SaveJournal::Records& records, std::vector<std::pair<std::string, long long>>& moved)
		{
			unsigned long long a = 0, b = 0, c = 0, d = 0;
			if (line.empty() || line[0] != '/')
				records.written.push_back(line);
			else if (line == committedRecord)
				records.committed = true;
			else if (auto const target = after(line, targetRecord))
			{
				if (*target == "." || SaveFolders::isPlainName(*target))
					records.target = *target;
			}
			else if (auto const id = after(line, targetIdRecord))
			{
				if (numbersThenName(*id + " ", {&a, &b}))
					records.targetId = std::make_pair(static_cast<dev_t>(a), static_cast<ino_t>(b));
			}
			else if (auto const placed = after(line, placedRecord))
			{
				std::optional<std::string> const name = numbersThenName(*placed, {&a, &b, &c, &d});
				if (name && SaveFolders::isPlainName(*name) && !records.placedFile(*name))
					records.placed.push_back({*name, SavedFileId{static_cast<dev_t>(a), static_cast<ino_t>(b), static_cast<off_t>(c), static_cast<long long>(d), std::nullopt}});
			}
			else if (auto const done = after(line, movedRecord))
			{
				if (std::optional<std::string> const name = numbersThenName(*done, {&a}))
					moved.emplace_back(*name, static_cast<long long>(a));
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
						if (std::optional<SaveJournal::Records> const records = SaveJournal::read(lock); records && records->savesOwn)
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
			std::string const line = text->substr(at, end - at);
			records.savesOwn = records.savesOwn && isJournalLine(line);
			readLine(line, records, moved);
			at = end + 1;
		}
		for (auto const& [name, changed] : moved)
			for (Placed& file : records.placed)
				if (file.name == name)
					file.id.changed = changed;
		return records;
	}
}
