/*
 * Reads a DICOMDIR and walks the links between its directory records by stored file offset,
 * collecting the Referenced File IDs of image records and warning about broken links; it also
 * splits file IDs into checked components and resolves them below a folder. directoryRecords turns
 * the Directory Record Sequence into entries with their offsets. LinkWalk sorts those by offset so
 * a stored link can be located by binary search, then visits records depth first from a stack,
 * marking each as reached once so that loops end. Its warnings set a flag that
 * dicomdirImageFileIds checks before adding a last "no image file" warning. fileIdComponents and
 * resolveFileId do not depend on the walk.
 */
#include <Dicom/DicomdirLinks.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomFileReference.h>

#include <Host/Core/Filesystem.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdirrec.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/ofstd/ofstd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace Tessaron::Dicom
{
	namespace
	{
		// Beyond this many, broken links are only counted: a crafted file could hold one per record.
		constexpr int maxNamedBrokenLinks = 10;

		// One kept item of the Directory Record Sequence; its index in the walk's vector plus one
		// is the record number shown in messages.
		struct DirectoryRecord
		{
			// Owned by the DcmFileFormat parsed in dicomdirImageFileIds, which outlives the walk
			// that reads it.
			DcmItem* item = nullptr;
			std::optional<std::uint32_t> offset;   ///< where the record starts in the file; unknown for a foreign item
			std::string type;                      ///< Directory Record Type as stored, without padding
			// Set only for a DcmDirectoryRecord whose record type is ERT_Image; a plain item never
			// counts as an image, whatever its type text says.
			bool image = false;
			bool needsNoLink = false;              ///< not in use, or a multi-referenced record
		};

		/// Where a stored offset lands among the records of the file.
		struct Target
		{
			// The outcome of locate; only Record lets follow continue the walk.
			enum Kind
			{
				Record,          ///< the start of `index`
				InsideRecord,    ///< past the start of `index`, before the next record
				BeforeRecords,
				BeyondFile
			} kind;
			// Position in the walk's records; meaningful for Record and InsideRecord only.
			std::size_t index = 0;
		};

		// Drops leading and trailing spaces only, so " IMAGE " gives "IMAGE" and a value of spaces
		// alone gives an empty string.
		std::string trimmed(OFString const& text)
		{
			std::string value = text.c_str();
			std::size_t const first = value.find_first_not_of(' ');
			std::size_t const last = value.find_last_not_of(' ');
			return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
		}

		/// "1 record is" or "3 records are", for counts in messages.
		std::string counted(std::size_t count, std::string const& noun)
		{
			// The plural adds "s" to the noun, so counted(3, "more broken link") gives "3 more
			// broken links are".
			return std::to_string(count) + " " + noun + (count == 1 ? " is" : "s are");
		}

		std::uint32_t storedOffset(DcmItem& item, DcmTagKey const& tag)
		{
			// Callers treat a returned 0 as "no link", so follow stops at it.
			Uint32 offset = 0;
			// A missing offset means "none", as a zero does.
			if (item.findAndGetUint32(tag, offset).bad())
				return 0;
			return offset;
		}

		std::vector<DirectoryRecord> directoryRecords(DcmDataset& dataset)
		{
			// Without a Directory Record Sequence the result is empty, which dicomdirImageFileIds
			// reports as a file without records.
			std::vector<DirectoryRecord> records;
			DcmSequenceOfItems* sequence = nullptr;
			if (dataset.findAndGetSequence(DCM_DirectoryRecordSequence, sequence).bad() || !sequence)
				return records;
			records.reserve(sequence->card());
			for (unsigned long i = 0; i < sequence->card(); ++i)
			{
				DirectoryRecord record;
				record.item = sequence->getItem(i);
				// A null item is skipped, so the numbers of later records count only the items
				// kept.
				if (!record.item)
					continue;
				// Only a DcmDirectoryRecord knows its file offset and record type; other items
				// keep no offset, so no link can ever land on them.
				auto* directoryRecord = dynamic_cast<DcmDirectoryRecord*>(record.item);
				if (directoryRecord)
				{
					record.offset = directoryRecord->getFileOffset();
					record.image = directoryRecord->getRecordType() == ERT_Image;
				}
				OFString type;
				if (record.item->findAndGetOFString(DCM_DirectoryRecordType, type).good())
					record.type = trimmed(type);
				// An absent Record In-use Flag reads as in use; only an explicit 0 marks the
				// record unused.
				Uint16 inUse = 0xFFFF;
				bool const notInUse = record.item->findAndGetUint16(DCM_RecordInUseFlag, inUse).good() && inUse == 0;
				// Such records are left out of the unreached count in reportUnreached.
				record.needsNoLink = notInUse || (directoryRecord && directoryRecord->getRecordType() == ERT_Mrdr);
				records.push_back(std::move(record));
			}
			return records;
		}

		/// Follows the links of one DICOMDIR, each record at most once, and says what is wrong with them.
		class LinkWalk
		{
		public:
			// m_reached holds one flag per record; m_byOffset lists the records with a known
			// offset, sorted by that offset for the binary search in locate.
			LinkWalk(std::string const& path, std::vector<DirectoryRecord> records, std::uint64_t fileSize, ErrorRecorder const& errors)
			    : m_path(path)
			    , m_records(std::move(records))
			    , m_fileSize(fileSize)
			    , m_errors(errors)
			    , m_reached(m_records.size(), false)
			{
				for (std::size_t i = 0; i < m_records.size(); ++i)
					if (m_records[i].offset)
						m_byOffset.push_back(i);
				std::sort(m_byOffset.begin(), m_byOffset.end(),
				          [this](std::size_t a, std::size_t b) { return *m_records[a].offset < *m_records[b].offset; });
			}

			/// Visits the records in link order, depth first, and returns the image file IDs.
			std::vector<std::string> run(std::uint32_t firstRootOffset)
			{
				// The root chain starts at level 1 (patient); a root offset of 0 leaves the stack
				// empty, so nothing is visited and every in-use record is reported unreached.
				follow(std::string(), "Offset of the First Directory Record of the Root Directory Entity",
				       DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity, firstRootOffset, 1);
				// The stack is last in, first out, which makes the visit depth first.
				while (!m_pending.empty())
				{
					auto const [index, level] = m_pending.back();
					m_pending.pop_back();
					visit(index, level);
				}
				// The counter includes the named links, so 13 broken links give 10 named warnings
				// and one saying "3 more broken links are not followed".
				if (m_brokenLinks > maxNamedBrokenLinks)
					warn(Error::InvalidValue,
					     ": " + counted(static_cast<std::size_t>(m_brokenLinks - maxNamedBrokenLinks), "more broken link") +
					         " not followed");
				reportUnreached();
				reportMisplacedImages();
				return std::move(m_fileIds);
			}

			bool warned() const { return m_warned; }

		private:
			// Only an IMAGE record at level 4 gives its file ID; one there without a Referenced
			// File ID is passed over silently, one elsewhere is kept for reportMisplacedImages.
			// Whatever the record, both its links are then followed: the next record at the same
			// level, the lower one at level + 1.
			void visit(std::size_t index, int level)
			{
				DirectoryRecord const& record = m_records[index];
				if (record.image)
				{
					OFString fileId;
					if (level != 4)
						m_misplacedImages.push_back({index, level});
					else if (record.item->findAndGetOFStringArray(DCM_ReferencedFileID, fileId).good())
						m_fileIds.push_back(fileId.c_str());
				}
				std::string const from = describe(index) + ": ";
				// The lower level goes on top, so that it is visited before the next record.
				follow(from, "Offset of the Next Directory Record", DCM_OffsetOfTheNextDirectoryRecord,
				       storedOffset(*record.item, DCM_OffsetOfTheNextDirectoryRecord), level);
				follow(from, "Offset of Referenced Lower-Level Directory Entity", DCM_OffsetOfReferencedLowerLevelDirectoryEntity,
				       storedOffset(*record.item, DCM_OffsetOfReferencedLowerLevelDirectoryEntity), level + 1);
			}

			// A record is marked reached when it is pushed, not when it is visited, so a second
			// link met before its visit is already caught. Any target other than an unreached
			// record counts as broken; each is counted, only the first 10 are named.
			void follow(std::string const& from, char const* linkName, DcmTagKey const& tag, std::uint32_t offset, int level)
			{
				if (offset == 0)
					return;
				Target const target = locate(offset);
				std::string problem;
				switch (target.kind)
				{
				case Target::Record:
					if (!m_reached[target.index])
					{
						m_reached[target.index] = true;
						m_pending.push_back({target.index, level});
						return;
					}
					problem = "leads to " + describe(target.index) + ", which is already reached (a loop, or a second link to it)";
					break;
				case Target::InsideRecord:
					problem = "points into the middle of " + describe(target.index);
					break;
				case Target::BeforeRecords:
					problem = "points to no directory record";
					break;
				case Target::BeyondFile:
					problem = "points beyond the end of the file (" + std::to_string(m_fileSize) + " bytes)";
					break;
				}
				if (++m_brokenLinks > maxNamedBrokenLinks)
					return;
				warn(Error::InvalidValue, ": " + from + linkName + " " + tag.toString().c_str() + " " + std::to_string(offset) +
				                              " " + problem + "; the link is not followed");
			}

			// upper_bound finds the first record that starts after the offset; the one before it
			// is the last that starts at or before it. With records at 100 and 250 in a 1000-byte
			// file: 250 gives Record, 180 and 700 give InsideRecord, 50 gives BeforeRecords, 1000
			// gives BeyondFile.
			Target locate(std::uint32_t offset) const
			{
				if (offset >= m_fileSize)
					return {Target::BeyondFile};
				auto const after = std::upper_bound(m_byOffset.begin(), m_byOffset.end(), offset,
				                                    [this](std::uint32_t value, std::size_t i) { return value < *m_records[i].offset; });
				if (after == m_byOffset.begin())
					return {Target::BeforeRecords};
				std::size_t const index = *(after - 1);
				return {*m_records[index].offset == offset ? Target::Record : Target::InsideRecord, index};
			}

			// One warning in all, with the unreached count, the count considered and the first
			// unreached record.
			void reportUnreached()
			{
				std::size_t unreached = 0;
				std::size_t considered = 0;
				std::optional<std::size_t> first;
				for (std::size_t i = 0; i < m_records.size(); ++i)
				{
					if (m_records[i].needsNoLink)
						continue;
					++considered;
					if (!m_reached[i])
					{
						++unreached;
						if (!first)
							first = i;
					}
				}
				if (first)
					warn(Error::InvalidValue, ": " + std::to_string(unreached) + " of " + std::to_string(considered) +
					                              " directory records " + (unreached == 1 ? "is" : "are") +
					                              " reached by no link and not followed (the first: " + describe(*first) + ")");
			}

			// One warning in all, naming the first misplaced IMAGE record and its level.
			void reportMisplacedImages()
			{
				if (m_misplacedImages.empty())
					return;
				auto const [index, level] = m_misplacedImages.front();
				warn(Error::UnsupportedValue, ": " + counted(m_misplacedImages.size(), "IMAGE record") +
				                                  " not at the image level (the fourth, below patient, study and "
				                                  "series) and not followed (the first: " +
				                                  describe(index) + " at level " + std::to_string(level) + ")");
			}

			// For example "directory record 3 (SERIES at offset 512)"; the offset is left out for
			// an item without one.
			std::string describe(std::size_t index) const
			{
				DirectoryRecord const& record = m_records[index];
				std::string text = "directory record " + std::to_string(index + 1) + " (" +
				                   (record.type.empty() ? std::string("without type") : record.type);
				if (record.offset)
					text += " at offset " + std::to_string(*record.offset);
				return text + ")";
			}

			// Every warning names the DICOMDIR path; m_warned tells dicomdirImageFileIds that the
			// walk already said something.
			void warn(Error::Code code, std::string const& text)
			{
				m_errors.registerError(code, Error::Warning, "DICOMDIR " + m_path + text);
				m_warned = true;
			}

			std::string const m_path;
			std::vector<DirectoryRecord> const m_records;
			std::uint64_t const m_fileSize;
			// Borrowed; the recorder must outlive the walk.
			ErrorRecorder const& m_errors;
			std::vector<std::size_t> m_byOffset;                    ///< records with a known offset, by offset
			std::vector<bool> m_reached;
			std::vector<std::pair<std::size_t, int>> m_pending;     ///< records reached but not visited, with their level
			std::vector<std::pair<std::size_t, int>> m_misplacedImages;
			std::vector<std::string> m_fileIds;
			int m_brokenLinks = 0;
			bool m_warned = false;
		};

		// Looks at every record of the sequence, not only at the root chain.
		bool hasPatientRecord(std::vector<DirectoryRecord> const& records)
		{
			return std::any_of(records.begin(), records.end(), [](DirectoryRecord const& r) { return r.type == "PATIENT"; });
		}

		// Folds ASCII letters only; every other byte must match exactly.
		bool sameIgnoringCase(std::string const& a, std::string const& b)
		{
			return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
				       auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
				       return lower(x) == lower(y);
			       });
		}
	}

	// Parsing holds the shared side of the DCMTK parser mutex, so parses may run side by side but
	// not while the exclusive side is held.
	std::vector<std::string> dicomdirImageFileIds(std::string const& path, ErrorRecorder const& errors)
	{
		DcmFileFormat fileFormat;
		OFCondition condition;
		// Opened without blocking; not a regular file (a FIFO) is refused by name.
		Utils::OpenedFile const file(path);
		{
			std::shared_lock<std::shared_mutex> parseLock(Utils::dcmParserMutex());
			condition = Utils::parseFileKeepingLargeValues(fileFormat, file);
		}
		// A file that does not parse is one Failure and an empty result.
		if (condition.bad())
		{
			errors.registerError(Error::LoadFailed, Error::Failure, "Could not read DICOMDIR " + path + " (" + condition.text() + ")");
			return {};
		}
		DcmDataset& dataset = *fileFormat.getDataset();

		std::vector<DirectoryRecord> records = directoryRecords(dataset);
		if (records.empty())
		{
			errors.registerError(Error::MissingElement, Error::Warning, "DICOMDIR " + path + " holds no directory records");
			return {};
		}
		// Tracks warnings given here, so the final "names no image file" warning is given only
		// when nothing else explains an empty result.
		bool warned = false;
		if (!hasPatientRecord(records))
		{
			errors.registerError(Error::MissingElement, Error::Warning, "DICOMDIR " + path + " has no PATIENT record");
			warned = true;
		}

		std::uint32_t const firstRootOffset = storedOffset(dataset, DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity);
		// The file size taken when it was opened bounds every stored offset in locate.
		LinkWalk walk(path, std::move(records), file.stamp().size, errors);
		std::vector<std::string> fileIds = walk.run(firstRootOffset);
		if (fileIds.empty() && !warned && !walk.warned())
			errors.registerError(Error::MissingElement, Error::Warning,
			                     "DICOMDIR " + path + " names no image file (no IMAGE record with a Referenced File ID)");
		return fileIds;
	}

	// Splits at each backslash and trims spaces from each part: "DICOM\\IMG001 " gives {"DICOM",
	// "IMG001"}. An empty ID, "A\\\\B" (an empty part) and "..\\X" (dots) all give nothing.
	std::optional<std::vector<std::string>> fileIdComponents(std::string const& fileId)
	{
		std::vector<std::string> components;
		std::string current;
		auto finish = [&components, &current] {
			// Padding around a value is not part of it.
			std::size_t const first = current.find_first_not_of(' ');
			std::size_t const last = current.find_last_not_of(' ');
			components.push_back(first == std::string::npos ? std::string() : current.substr(first, last - first + 1));
			current.clear();
		};
		for (char c : fileId)
		{
			if (c == '\\')
				finish();
			else
				current += c;
		}
		finish();
		if (components.size() > 8)
			return std::nullopt;
		for (std::string const& component : components)
		{
			if (component.empty())
				return std::nullopt;
			for (char c : component)
				if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
					return std::nullopt;
		}
		return components;
	}

	// Each step builds on the previous resolved path, so letter case may differ at any depth; an
	// exact name is taken without scanning the folder.
	std::string resolveFileId(Filesystem::Path const& folder, std::vector<std::string> const& components)
	{
		Filesystem::Path path = folder;
		for (std::string const& component : components)
		{
			Filesystem::Path next = path / component;
			if (!next.exists())
				for (Filesystem::Path const& entry : Filesystem::Directory(path).scan({}, Filesystem::Directory::Sorted))
					if (sameIgnoringCase(entry.filename(), component))
					{
						next = path / entry.filename();
						break;
					}
			path = next;
		}
		return path.string();
	}
}
