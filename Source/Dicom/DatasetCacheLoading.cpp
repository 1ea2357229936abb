// File and folder loading of DatasetCache.

#include <Dicom/DatasetCache.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomFolderScan.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomOpenedFile.h>
#include <Dicom/DicomStreamBounds.h>
#include <Dicom/JapaneseText.h>

#include <Host/Core/String.h>
#include <Host/Core/Threading.h>
#include <Host/Lib/Progress.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <shared_mutex>
#include <thread>

namespace Tessaron::Dicom
{
	namespace
	{
		char const* category = "DICOM";

		bool needsCp246Retry(OFCondition const& condition)
		{
			// Only the code is compared: DCMTK's module number of this condition is not stable.
			return condition.bad() && condition.code() == EC_ElemLengthLargerThanItem.theCode;
		}

		/// Whether a file that did not parse may still be DICOM: it has the "DICM" marker, or its
		/// first bytes read as a tag of the groups a dataset without File Meta begins with (0000 to
		/// 0010, either byte order). Text, archives and images fail both.
		bool mayBeDicom(std::string const& path)
		{
			if (Utils::hasDicomHeader(path))
				return true;
			Utils::OpenedFile const file(path);
			unsigned char bytes[2] = {0, 0};
			if (file.readAt(0, bytes, 2) != 2)
				return false;
			unsigned const little = bytes[0] | (bytes[1] << 8);
			unsigned const big = (bytes[0] << 8) | bytes[1];
			return little <= 0x0010 || big <= 0x0010;
		}

		/// Why the file cannot be opened for reading, in the system's words (Permission denied, No
		/// such file or directory, Not a regular file); nothing when it can. A file that cannot be
		/// opened says nothing about being DICOM or not.
		std::optional<std::string> unreadableReason(std::string const& path)
		{
			Utils::OpenedFile const file(path);
			if (file.isOpen())
				return std::nullopt;
			return std::string(file.status().text());
		}

		std::string unreadableText(std::string const& path, std::string const& reason)
		{
			return "Cannot read file " + path + " (" + reason + ")";
		}

		std::string loadFailedText(std::string const& path, std::string const& conditionText)
		{
			std::string text = "Could not load file: " + path + " (" + conditionText;
			if (String::startsWith(path, "//") || String::startsWith(path, "\\"))
				text += " - File path starts with '//' or '\\\\'";
			return text + ")";
		}

		/// The message for a file that did not parse: unreadable, possibly DICOM, or not DICOM.
		std::string parseFailedText(std::string const& path, std::string const& conditionText)
		{
			if (std::optional<std::string> const reason = unreadableReason(path))
				return unreadableText(path, *reason);
			return mayBeDicom(path) ? loadFailedText(path, conditionText) : "Not a DICOM file: " + path;
		}

		bool isSkippedExtension(Filesystem::Path const& path)
		{
			static std::set<std::string> const skipped = {"pdf", "txt", "jpeg", "jpg", "png", "bmp", "xml", "exe", "dll", "inf"};
			return skipped.count(String::toLowerCopy(path.extension())) > 0;
		}

		// Files handed to the parsers and not yet parsed: the scan waits while their count or their
		// bytes on disk are exhausted, so that a large folder never waits in the queue as a whole
		// (a deflated file is inflated in memory while it is parsed). Thread-safe.
		class ParseBudget
		{
		public:
			ParseBudget(std::size_t maxFiles, std::uint64_t maxBytes)
			    : m_maxFiles(std::max<std::size_t>(maxFiles, 1))
			    , m_maxBytes(maxBytes)
			{
			}

			// Room for one more file of `bytes`; false when `canceled` answered true while waiting.
			template <class Canceled>
			bool acquire(std::uint64_t bytes, Canceled&& canceled)
			{
				for (;;)
				{
					{
						std::unique_lock<std::mutex> lock(m_mutex);
						m_released.wait_for(lock, std::chrono::milliseconds(20), [this] { return hasRoom(); });
						if (hasRoom())
						{
							++m_files;
							m_bytes += bytes;
							m_peakFiles = std::max(m_peakFiles, m_files);
							return true;
						}
					}
					if (canceled())
						return false;
				}
			}

			void release(std::uint64_t bytes)
			{
				bool wake = false;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					--m_files;
					m_bytes -= bytes;
					// The scan is woken when half the files are parsed, not at each file: every
					// wake-up costs both threads system calls, and the scan then refills the budget
					// in one go.
					wake = m_files <= m_maxFiles / 2 && hasRoom();
				}
				if (wake)
					m_released.notify_one();
			}

			std::size_t peakFiles()
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_peakFiles;
			}

		private:
			bool hasRoom() const { return m_files == 0 || (m_files < m_maxFiles && m_bytes < m_maxBytes); }

			std::mutex m_mutex;
			std::condition_variable m_released;
			std::size_t const m_maxFiles;
			std::uint64_t const m_maxBytes;
			std::size_t m_files = 0;
			std::size_t m_peakFiles = 0;
			std::uint64_t m_bytes = 0;
		};

		// One file's share of the budget, given back when its parse ends, also when it throws.
		class BudgetLease
		{
		public:
			BudgetLease(ParseBudget& budget, std::uint64_t bytes)
			    : m_budget(budget)
			    , m_bytes(bytes)
			{
			}
			BudgetLease(BudgetLease const&) = delete;
			BudgetLease& operator=(BudgetLease const&) = delete;
			~BudgetLease() { m_budget.release(m_bytes); }

		private:
			ParseBudget& m_budget;
			std::uint64_t m_bytes;
		};

		// The size of a file to be parsed; nothing for an empty or unreadable one.
		std::optional<std::uint64_t> parsableSize(std::string const& path)
		{
			std::error_code error;
			std::uintmax_t const length = std::filesystem::file_size(path, error);
			if (error || length == 0)
				return std::nullopt;
			return static_cast<std::uint64_t>(length);
		}

		// Deeper than any IOD nests its sequences; such data is malformed or made to hurt readers.
		constexpr int maxSequenceNesting = 32;

		std::string attributeText(DcmTagKey const& key)
		{
			TagProxy const tag(key);
			return tag.tagName() + " " + tag.toString();
		}

		// Structure that parses but deserves a word: sequences nested deeper than any IOD nests
		// them (said once per file). Looks at the structure only, so values left in the file stay
		// there.
		void findEncodingDefects(DcmItem& item, std::string const& path, int depth, bool& tooDeep, std::vector<Error>& defects)
		{
			// In order: getElement(i) seeks from the first element each time.
			for (DcmObject* object = ElementBase::firstIn(item); object; object = ElementBase::nextIn(item, object))
			{
				auto* const element = static_cast<DcmElement*>(object);
				if (element->ident() != EVR_SQ)
					continue;
				auto* sequence = static_cast<DcmSequenceOfItems*>(element);
				if (depth + 1 > maxSequenceNesting)
				{
					if (!tooDeep)
						defects.emplace_back(Error::NonStandardData, Error::Warning,
						                     path + ": sequences nested more than " + std::to_string(maxSequenceNesting) +
						                         " deep, at " + attributeText(element->getTag()),
						                     element->getTag());
					tooDeep = true;
					continue;
				}
				// In order: getItem(k) seeks from the first item each time (quadratic in frames).
				for (DcmObject* object = sequence->nextInContainer(nullptr); object; object = sequence->nextInContainer(object))
					if (auto* nested = dynamic_cast<DcmItem*>(object))
						findEncodingDefects(*nested, path, depth + 1, tooDeep, defects);
			}
		}

		std::vector<Error> encodingDefects(DcmItem* dataset, std::string const& path)
		{
			std::vector<Error> defects;
			bool tooDeep = false;
			if (dataset)
				findEncodingDefects(*dataset, path, 0, tooDeep, defects);
			return defects;
		}

		/// Decodes the items holding Japanese ISO 2022 text, which DCMTK's iconv refuses; true when the
		/// dataset held any (a failure of DCMTK's conversion then concerns other sets, never Latin-1).
		template <typename Report>
		bool convertJapanese(DcmDataset& dataset, std::string const& path, Report const& report)
		{
			if (!holdsIso2022Japanese(dataset))
				return false;
			if (convertIso2022JapaneseToUtf8(dataset).unconvertible)
				report(Error(Error::CharacterSetConversion, Error::Warning,
				             "Some Japanese text of " + path + " could not be converted to UTF-8 and is kept as stored."));
			return true;
		}

		bool declaresGb18030(DcmDataset& dataset, bool& readable)
		{
			OFString value;
			readable = Utils::topLevelStringArray(dataset, DCM_SpecificCharacterSet, value).good();
			if (!readable)
				return false;
			for (std::string const& term : String::split(value.c_str(), "\\", String::Trim))
				if (term == "GB18030")
					return true;
			return false;
		}
		/// Converts the texts of a parsed folder file to UTF-8 where its character set allows; texts of
		/// GB18030 files that declare code extensions are converted all the same.
		void convertFolderText(DcmFileFormat& fileFormat, std::string const& path, std::vector<Error>& errors)
		{
			bool const japanese =
			    convertJapanese(*fileFormat.getDataset(), path, [&](Error const& error) { errors.push_back(error); });
			if (Utils::convertToUtf8(fileFormat).good() || japanese)
				return;
			DcmDataset& dataset = *fileFormat.getDataset();
			bool readable = false;
			if (declaresGb18030(dataset, readable))
			{
				errors.emplace_back(Error::CharacterSetConversion, Error::Minor,
				                    "File " + path + " not conforming to DICOM standard: character set GB18030 doesn't support code extensions.");
				// Declare the new character set, or a later text read would convert the already
				// converted values once more.
				if (fileFormat.convertCharacterSet("GB18030", "ISO_IR 192", 0).good())
					dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
			}
			else if (!readable)
				errors.emplace_back(Error::CharacterSetConversion, Error::Minor,
				                    "Cannot convert " + path + " to UTF8. Assuming Latin1 character encoding.");
		}
	}

	/// One record per file handed to a parser or found in the store.
	struct DatasetCache::FolderFile
	{
		std::shared_ptr<DcmDataset> dataset;
		std::string path;
		std::vector<Error> errors;
		bool cached = false;  // found in the store: de-identified already
		/// Measured and de-identified on its parser thread; otherwise why that failed.
		std::optional<Measured> measured;
		/// What it held then (`Utils::contentDigest`), for a load that lends it.
		std::uint64_t digest = 0;
		/// Its place among the files fed to the parsers.
		std::size_t fed = 0;
		/// Probed and found without DICOM File Meta: not parsed.
		bool skipped = false;
		/// Probed and not opened: why.
		std::optional<std::string> unreadable;
		std::string deidentifyFailure;
	};


	int DatasetCache::defaultLoaderThreads(unsigned hardwareThreads) { return std::max(static_cast<int>(hardwareThreads / 2), 1); }

	void DatasetCache::setLoaderThreads(int threads) { m_loaderThreads = std::max(threads, 0); }

	void DatasetCache::setMaxInflatedBytes(std::uint64_t bytes) { m_maxInflatedBytes = bytes; }

	Utils::StreamBounds DatasetCache::streamBounds() const
	{
		Utils::StreamBounds bounds;
		bounds.maxInflatedBytes = m_maxInflatedBytes.load();
		return bounds;
	}

	int DatasetCache::loaderThreads() const
	{
		int const fixed = m_loaderThreads.load();
		return fixed > 0 ? fixed : defaultLoaderThreads(std::thread::hardware_concurrency());
	}

	std::optional<OFCondition> DatasetCache::retryWithoutCp246(std::string const& path, std::function<OFCondition()> const& parse)
	{
		std::lock_guard<std::mutex> retry(m_cp246Mutex);
		OFCondition condition;
		{
			// Exclusive: no other parse of the plug-in may see the switch off.
			std::unique_lock<std::shared_mutex> exclusive(Utils::dcmParserMutex());
			if (!dcmEnableCP246Support.get())
				return std::nullopt;
			dcmEnableCP246Support.set(OFFalse);
			try
			{
				++m_numParses;
				condition = parse();
			}
			catch (...)
			{
				dcmEnableCP246Support.set(OFTrue);
				throw;
			}
			dcmEnableCP246Support.set(OFTrue);
		}
		if (condition.good())
			registerError(Error::NonStandardData, Error::Minor,
			              fmt::format("{} was loaded without CP 246 support. This might affect the values of certain private tags.", path));
		return condition;
	}

	std::shared_ptr<DcmDataset> DatasetCache::loadFromFile(std::string const& path, Progress* progress, bool loadAllData)
	{
		return loadFromFile(path, progress, valuesRead(loadAllData));
	}

	std::optional<Error> DatasetCache::readValuesAsked(DcmDataset& dataset, std::string const& path, ValuesRead values)
	{
		if (values == ValuesRead::Small)
			return std::nullopt;
		// The pixels stay in the file for the loader, which reads them frame by frame into its image.
		OFCondition const condition = Utils::loadAllButPixelData(dataset);
		if (condition.bad())
			return Error(Error::ReadFailed, Error::Failure, Utils::readFailedText(path, condition));
		if (values == ValuesRead::AllButPixels)
			return std::nullopt;
		// Handed to a caller who may keep it after the file is gone: nothing may be left behind.
		if (std::optional<std::string> const unreadable = Utils::loadValuesLeftInFile(dataset))
			return Error(Error::LoadFailed, Error::Failure, loadFailedText(path, *unreadable));
		return std::nullopt;
	}

	std::shared_ptr<DcmDataset> DatasetCache::loadFromFile(std::string const& path, Progress* /*progress*/, ValuesRead values)
	{
		return fileDataset(path, values, nullptr);
	}

	std::shared_ptr<DcmDataset> DatasetCache::fileDataset(std::string const& path, ValuesRead values, Loan* loan)
	{
		Filesystem::Url const url = Filesystem::Url::fromLocalFile(Filesystem::Path(path));
		AnonymizationProfile const profile = currentProfile();
		if (auto cached = cachedHolding(url, values, profile))
			return cached;

		std::string const localPath = url.toLocalFile();
		if (std::string const missing = Filesystem::Path(localPath).lookupFailure(); !missing.empty())
		{
			registerError(Error::LoadFailed, Error::Failure, missing + ": " + localPath);
			return nullptr;
		}
		try
		{
			return parseFile(url, localPath, values, profile, loan);
		}
		catch (std::exception const& e)
		{
			// DCMTK throws on some malformed input (a DICOMDIR with one changed byte); one file
			// must not end the load, or the host.
			registerError(Error::LoadFailed, Error::Failure, parseFailedText(localPath, e.what()));
			return nullptr;
		}
	}

	OFCondition DatasetCache::parseKeepingLargeValues(std::unique_ptr<DcmFileFormat>& fileFormat, Utils::OpenedFile const& file,
	                                                  bool leaveDeflatedPixels)
	{
		Utils::StreamBounds const bounds = streamBounds();
		std::string const& path = file.path();
		// One open serves the bounds walk and the parse, a retry's too.
		auto const parse = [&] {
			// Before DCMTK recurses into the file, and again on a retry: the walk follows the CP 246 switch.
			if (!leaveDeflatedPixels)
			{
				OFCondition const bounded = Utils::checkFileBounds(file, bounds);
				return bounded.bad() ? bounded : Utils::parseFileKeepingLargeValues(*fileFormat, file);
			}
			// A deflated file is read up to its pixels, which are inflated once, when the image is built.
			Utils::HeaderBounds const bounded = Utils::checkHeaderBounds(file, bounds);
			if (bounded.condition.bad())
				return bounded.condition;
			return bounded.deflatedPixelDataFollows ? Utils::parseFileLeavingDeflatedPixels(*fileFormat, file)
			                                        : Utils::parseFileKeepingLargeValues(*fileFormat, file);
		};

		OFCondition condition;
		{
			std::shared_lock<std::shared_mutex> parsing(Utils::dcmParserMutex());
			++m_numParses;
			condition = parse();
		}
		if (needsCp246Retry(condition))
		{
			auto const retried = retryWithoutCp246(path, [&] {
				fileFormat = std::make_unique<DcmFileFormat>();
				return parse();
			});
			// Without a retry (the switch was already off elsewhere) the first failure stands.
			if (retried)
				condition = *retried;
		}
		return condition;
	}

	std::shared_ptr<DcmDataset> DatasetCache::parseFile(Filesystem::Url const& url, std::string const& localPath, ValuesRead values,
	                                                    AnonymizationProfile profile, Loan* loan)
	{
		auto fileFormat = std::make_unique<DcmFileFormat>();
		OFCondition const condition =
		    parseKeepingLargeValues(fileFormat, Utils::OpenedFile(localPath, Utils::OpenedFile::parseHeadBytes),
		                            profile == AnonymizationProfile::None);
		if (condition.bad())
		{
			// Damage in deflated data is told as every road that meets it tells it, naming the file.
			registerError(Error::LoadFailed, Error::Failure,
			              Utils::isDeflatedDamage(condition) ? condition.text() : parseFailedText(localPath, condition.text()));
			return nullptr;
		}

		for (Error const& defect : encodingDefects(fileFormat->getDataset(), localPath))
			registerError(defect);
		bool const japanese = convertJapanese(*fileFormat->getDataset(), localPath, [&](Error const& error) { registerError(error); });
		if (Utils::convertToUtf8(*fileFormat).bad() && !japanese)
			registerError(Error::CharacterSetConversion, Error::Minor,
			              "Cannot convert " + localPath + " to UTF8. Assuming Latin1 character encoding.");

		std::shared_ptr<DcmDataset> dataset(fileFormat->getAndRemoveDataset());
		if (std::optional<Error> const unread = readValuesAsked(*dataset, localPath, values))
		{
			registerError(*unread);
			return nullptr;
		}
		Measured const measured = measureAndDeidentify(*dataset, profile);
		storeOrLend(dataset, url, measured, loan ? Utils::contentDigest(*dataset) : 0, loan);
		return dataset;
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromFolder(std::string const& path, bool recursive,
	                                                                      std::vector<std::string>* names, Progress* progress,
	                                                                      bool loadAllData, bool ignoreNonDicom)
	{
		return loadFromFolder(path, recursive, names, progress, valuesRead(loadAllData), ignoreNonDicom);
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromFolder(std::string const& path, bool recursive,
	                                                                      std::vector<std::string>* names, Progress* progress,
	                                                                      ValuesRead values, bool ignoreNonDicom)
	{
		return folderDatasets(path, recursive, names, progress, values, ignoreNonDicom, nullptr);
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::folderDatasets(std::string const& path, bool recursive,
	                                                                      std::vector<std::string>* names, Progress* progress,
	                                                                      ValuesRead values, bool ignoreNonDicom, Loan* loan)
	{
		Filesystem::Path const folder(path);
		if (!folder.isDirectory())
		{
			registerError(Error::InvalidLocation, Error::Minor, "Path '" + path + "' is not a folder. Loading as file.");
			std::vector<std::shared_ptr<DcmDataset>> single;
			if (auto dataset = fileDataset(path, values, loan))
				single.push_back(std::move(dataset));
			return single;
		}

		AnonymizationProfile const profile = currentProfile();
		std::vector<FolderFile> files = parseFolder(scanFolder(folder, recursive, ignoreNonDicom), progress, values, profile, ignoreNonDicom, loan != nullptr);
		std::stable_sort(files.begin(), files.end(),
		                 [](FolderFile const& a, FolderFile const& b) { return String::naturalCompare(a.path, b.path) < 0; });
		for (FolderFile const& file : files)
			for (Error const& error : file.errors)
				registerError(error);
		storeFolderFiles(files, loan);

		std::vector<std::shared_ptr<DcmDataset>> datasets;
		datasets.reserve(files.size());
		for (FolderFile const& file : files)
		{
			if (!file.dataset)
				continue;
			datasets.push_back(file.dataset);
			if (names)
				names->push_back(file.path);
		}
		return datasets;
	}

	std::vector<Filesystem::Path> DatasetCache::scanFolder(Filesystem::Path const& folder, bool recursive, bool ignoreNonDicom)
	{
		Utils::FolderScan scan = Utils::scanFolder(
		    folder, recursive, [ignoreNonDicom](Filesystem::Path const& entry) { return !(ignoreNonDicom && isSkippedExtension(entry)); });
		if (!scan.failure.empty())
			registerError(Error::ReadFailed, Error::Failure, scan.failure);
		for (std::string const& text : Utils::leftOutTexts(scan))
			registerError(Error::ReadFailed, Error::Warning, text);
		return std::move(scan.files);
	}

	bool DatasetCache::probedDicom(Utils::OpenedFile const& file, FolderFile& result)
	{
		if (Utils::hasDicomHeader(file))
			return true;
		// Non-DICOM files cost neither memory nor a parse; one that cannot be opened is named.
		if (file.isOpen())
			result.skipped = true;
		else
			result.unreadable = std::string(file.status().text());
		return false;
	}

	DatasetCache::FolderFile DatasetCache::parseFolderFile(std::string const& path, ValuesRead values, bool leaveDeflatedPixels, bool probe)
	{
		FolderFile result{nullptr, path, {}};
		try
		{
			// One open serves the probe, the bounds walk and the parse, and one read their start.
			Utils::OpenedFile const file(path, Utils::OpenedFile::parseHeadBytes);
			if (probe && !probedDicom(file, result))
				return result;
			auto fileFormat = std::make_unique<DcmFileFormat>();
			OFCondition const condition = parseKeepingLargeValues(fileFormat, file, leaveDeflatedPixels);
			if (condition.bad())
			{
				// An unreadable file of a folder is left out, named with the reason its open gave;
				// the others load.
				if (!file.isOpen())
					result.errors.emplace_back(Error::ReadFailed, Error::Warning, unreadableText(path, file.status().text()));
				else
					result.errors.emplace_back(Error::ReadFailed, Error::Failure, Utils::readFailedText(path, condition));
				return result;
			}
			if (std::optional<Error> unread = readValuesAsked(*fileFormat->getDataset(), path, values))
			{
				result.errors.push_back(std::move(*unread));
				return result;
			}
			for (Error& defect : encodingDefects(fileFormat->getDataset(), path))
				result.errors.push_back(std::move(defect));
			convertFolderText(*fileFormat, path, result.errors);
			result.dataset.reset(fileFormat->getAndRemoveDataset());
		}
		catch (std::exception const& e)
		{
			result.dataset.reset();
			result.errors.emplace_back(Error::Unexpected, Error::Failure, "Could not read file: " + path + " (" + e.what() + ")");
		}
		return result;
	}

	std::vector<DatasetCache::FolderFile> DatasetCache::parseFolder(std::vector<Filesystem::Path> const& files, Progress* progress,
	                                                                ValuesRead values, AnonymizationProfile profile, bool ignoreNonDicom,
	                                                                bool lending)
	{
		// State shared with the parsers; declared before the pool so that the pool is joined and
		// gone before any of it.
		std::vector<FolderFile> results;
		std::mutex resultsMutex;
		int const threads = loaderThreads();
		ParseBudget budget(maxBuffersPerThread * static_cast<std::size_t>(threads), maxBufferedBytes);

		// The profile of the whole load: the settings are not read on the parsers' threads.
		bool const leaveDeflatedPixels = profile == AnonymizationProfile::None;
		auto const parse = [this, &results, &resultsMutex, &budget, values, leaveDeflatedPixels, profile, lending,
		                    ignoreNonDicom](std::string const& file, std::uint64_t bytes, std::size_t fed) {
			FolderFile result = [&] {
				BudgetLease const lease(budget, bytes);
				return parseFolderFile(file, values, leaveDeflatedPixels, ignoreNonDicom);
			}();
			result.fed = fed;
			// Each file's own work, done where it was parsed: on a series of many small files it is
			// much of the load.
			if (result.dataset)
			{
				try
				{
					result.measured = measureAndDeidentify(*result.dataset, profile);
					if (lending)
						result.digest = Utils::contentDigest(*result.dataset);
				}
				catch (std::exception const& e)
				{
					result.deidentifyFailure = e.what();
				}
			}
			std::lock_guard<std::mutex> lock(resultsMutex);
			results.push_back(std::move(result));
		};

		Threading::ThreadPool pool(static_cast<std::size_t>(threads));
		logMessage(Log::Trace, category, "Using " + std::to_string(pool.numThreads()) + " threads for loading.");

		Threading::Timer const timer(true);
		Progress::Task task(progress, static_cast<int>(files.size()), "Loading Files...");
		std::uint64_t totalBytes = 0;
		int reportedStep = -1;

		// Files probed on this thread: those of no size the parsers are not given (an empty file, a
		// FIFO, one gone since the scan). The parsers probe the others, before parsing them.
		std::vector<FolderFile> probed;
		for (std::size_t fed = 0; fed < files.size(); ++fed)
		{
			if (task.wasCanceled())
				break;

			Filesystem::Path const& file = files[fed];
			std::string const& filePath = file.string();
			// One stored with fewer values than asked is parsed anew like a file not stored.
			if (auto cached = cachedHolding(Filesystem::Url::fromLocalFile(file), values, profile))
			{
				std::lock_guard<std::mutex> lock(resultsMutex);
				results.push_back(FolderFile{std::move(cached), filePath, {}, true});
			}
			else if (std::optional<std::uint64_t> const bytes = parsableSize(filePath))
			{
				// The parser's lease gives the share back.
				if (!budget.acquire(*bytes, [&task] { return task.wasCanceled(); }))
					break;
				totalBytes += *bytes;
				pool.post([&parse, filePath, bytes = *bytes, fed] { parse(filePath, bytes, fed); });
			}
			else if (ignoreNonDicom)
			{
				FolderFile result{nullptr, filePath, {}};
				result.fed = fed;
				if (!probedDicom(Utils::OpenedFile(filePath), result))
					probed.push_back(std::move(result));
				continue;
			}
			else
			{
				registerError(Error::ReadFailed, Error::Failure, "File is empty " + filePath);
				continue;
			}

			std::size_t collected = 0;
			{
				std::lock_guard<std::mutex> lock(resultsMutex);
				collected = results.size();
			}
			int const step = static_cast<int>(collected - collected % 8);
			if (step != reportedStep)
			{
				task.setCurrentStep(step);
				reportedStep = step;
			}
		}

		// Files already handed to a parser are finished, also after a cancellation; the budget
		// keeps their number small.
		pool.join();
		m_peakBufferedFiles = budget.peakFiles();
		tellProbedFiles(results, std::move(probed));

		if (totalBytes != 0)
		{
			double const megabytes = static_cast<double>(totalBytes) / 1048576.0;
			logStream(Log::Trace, category, "Total size: ", megabytes, " MB");
			logStream(Log::Trace, category, "Speed: ", megabytes / (timer.getPassedMs() / 1000.0), " MB/s");
		}
		return results;
	}

	void DatasetCache::tellProbedFiles(std::vector<FolderFile>& results, std::vector<FolderFile> probed)
	{
		// What the probes found leaves the results, and is told in the order the files were fed:
		// each file that cannot be opened by name, then the files without DICOM File Meta at once.
		auto const parsedOrStored = [](FolderFile const& file) { return !file.skipped && !file.unreadable; };
		auto const notParsed = std::stable_partition(results.begin(), results.end(), parsedOrStored);
		std::move(notParsed, results.end(), std::back_inserter(probed));
		results.erase(notParsed, results.end());
		std::sort(probed.begin(), probed.end(), [](FolderFile const& a, FolderFile const& b) { return a.fed < b.fed; });
		std::vector<std::string> skippedFiles;    // without File Meta, not read
		for (FolderFile const& file : probed)
		{
			if (file.unreadable)
				registerError(Error::ReadFailed, Error::Warning, unreadableText(file.path, *file.unreadable));
			else
				skippedFiles.push_back(file.path);
		}
		reportSkippedFiles(skippedFiles);
	}

	void DatasetCache::reportSkippedFiles(std::vector<std::string> const& skippedFiles)
	{
		if (skippedFiles.empty())
			return;
		logMessage(Log::Info, category, Utils::skippedFilesText(skippedFiles));
		for (std::string const& skipped : skippedFiles)
			logMessage(Log::Debug, category, "Skipped (no DICOM File Meta): " + skipped);
	}

	void DatasetCache::storeFolderFiles(std::vector<FolderFile>& files, Loan* loan)
	{
		// Stored from the last to the first, so that the first file ends up most recently used;
		// what came from the store only moves to the front. A dataset whose de-identification (on
		// its parser thread) threw is not returned, and is told here, in the same order.
		for (auto it = files.rbegin(); it != files.rend(); ++it)
		{
			if (!it->dataset)
				continue;
			Filesystem::Url const url = Filesystem::Url::fromLocalFile(Filesystem::Path(it->path));
			if (it->cached)
			{
				touch(url);
				continue;
			}
			if (!it->measured)
			{
				registerError(Error::LoadFailed, Error::Failure, loadFailedText(it->path, it->deidentifyFailure));
				it->dataset.reset();
				continue;
			}
			try
			{
				storeOrLend(it->dataset, url, *it->measured, it->digest, loan);
			}
			catch (std::exception const& e)
			{
				registerError(Error::LoadFailed, Error::Failure, loadFailedText(it->path, e.what()));
				it->dataset.reset();
			}
		}
	}
}
