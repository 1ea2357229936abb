// File and folder loading of DatasetCache.

#include <Dicom/DatasetCache.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomLog.h>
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
#include <exception>
#include <filesystem>
#include <fstream>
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
			std::ifstream file(path, std::ios::binary);
			unsigned char bytes[2] = {0, 0};
			if (!file.read(reinterpret_cast<char*>(bytes), 2))
				return false;
			unsigned const little = bytes[0] | (bytes[1] << 8);
			unsigned const big = (bytes[0] << 8) | bytes[1];
			return little <= 0x0010 || big <= 0x0010;
		}

		std::string loadFailedText(std::string const& path, std::string const& conditionText)
		{
			std::string text = "Could not load file: " + path + " (" + conditionText;
			if (String::startsWith(path, "//") || String::startsWith(path, "\\"))
				text += " - File path starts with '//' or '\\\\'";
			return text + ")";
		}

		bool isSkippedExtension(Filesystem::Path const& path)
		{
			static std::set<std::string> const skipped = {"pdf", "txt", "jpeg", "jpg", "png", "bmp", "xml", "exe", "dll", "inf"};
			return skipped.count(String::toLowerCopy(path.extension())) > 0;
		}

		// One record per file handed to a parser or found in the store.
		struct Result
		{
			std::shared_ptr<DcmDataset> dataset;
			std::string path;
			std::vector<Error> errors;
			bool cached = false;  // found in the store: de-identified already
		};

		// The raw bytes of one file; the storage is kept for the next file when the bytes are parsed.
		struct RawFile
		{
			std::unique_ptr<char[]> data;
			std::size_t capacity = 0;
			std::size_t size = 0;
		};

		enum class ReadOutcome
		{
			Read,
			Empty,      // also unreadable, as the host's file reading treats it
			NotMapped   // no memory for the bytes
		};

		// Reads the whole file into reused, uninitialised storage: neither zero-filling nor fresh
		// pages for every file, which dominates the cost of loading large uncompressed slices.
		ReadOutcome readWhole(std::string const& path, RawFile& file)
		{
			file.size = 0;
			std::error_code error;
			std::uintmax_t const length = std::filesystem::file_size(path, error);
			if (error || length == 0)
				return ReadOutcome::Empty;
			if (length > std::numeric_limits<std::size_t>::max())
				return ReadOutcome::NotMapped;
			if (length > file.capacity)
			{
				file.data.reset();
				file.capacity = 0;
				file.data.reset(new (std::nothrow) char[static_cast<std::size_t>(length)]);
				if (!file.data)
					return ReadOutcome::NotMapped;
				file.capacity = static_cast<std::size_t>(length);
			}
			std::ifstream in;
			in.rdbuf()->pubsetbuf(nullptr, 0);  // straight into the storage, no stream buffer copy
			in.open(path, std::ios::binary);
			in.read(file.data.get(), static_cast<std::streamsize>(length));
			file.size = static_cast<std::size_t>(in.gcount());
			return file.size == 0 ? ReadOutcome::Empty : ReadOutcome::Read;
		}

		// Raw files read but not yet parsed: reading waits while their count or their bytes are
		// exhausted, so a large folder never sits in memory as raw bytes. Parsed files hand their
		// storage back for reuse. Thread-safe.
		class BufferPool
		{
		public:
			BufferPool(std::size_t maxBuffers, std::uint64_t maxBytes)
			    : m_maxBuffers(std::max<std::size_t>(maxBuffers, 1))
			    , m_maxBytes(maxBytes)
			{
			}

			// Storage for the next file once there is room; null when `canceled` answered true while
			// waiting for it.
			template <class Canceled>
			std::unique_ptr<RawFile> acquire(Canceled&& canceled)
			{
				for (;;)
				{
					{
						std::unique_lock<std::mutex> lock(m_mutex);
						m_released.wait_for(lock, std::chrono::milliseconds(20), [this] { return hasRoom(); });
						if (hasRoom())
						{
							++m_buffers;
							m_peakBuffers = std::max(m_peakBuffers, m_buffers);
							if (m_free.empty())
								return std::make_unique<RawFile>();
							std::unique_ptr<RawFile> reused = std::move(m_free.back());
							m_free.pop_back();
							return reused;
						}
					}
					if (canceled())
						return nullptr;
				}
			}

			// The bytes read into an acquired buffer.
			void account(std::uint64_t bytes)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_bytes += bytes;
			}

			// Gives an acquired buffer back together with the bytes accounted for it.
			void release(std::unique_ptr<RawFile> file, std::uint64_t bytes)
			{
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					--m_buffers;
					m_bytes -= bytes;
					// Huge storage is not worth keeping for files that are mostly far smaller.
					if (file && file->capacity <= keptCapacity && m_free.size() < m_maxBuffers)
					{
						file->size = 0;
						m_free.push_back(std::move(file));
					}
				}
				m_released.notify_one();
			}

			std::size_t peakBuffers()
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_peakBuffers;
			}

		private:
			static constexpr std::size_t keptCapacity = 64u * 1024 * 1024;

			bool hasRoom() const { return m_buffers == 0 || (m_buffers < m_maxBuffers && m_bytes < m_maxBytes); }

			std::mutex m_mutex;
			std::condition_variable m_released;
			std::size_t const m_maxBuffers;
			std::uint64_t const m_maxBytes;
			std::size_t m_buffers = 0;
			std::size_t m_peakBuffers = 0;
			std::uint64_t m_bytes = 0;
			std::vector<std::unique_ptr<RawFile>> m_free;
		};

		// One raw file while it waits for and goes through a parser; goes back to the pool as soon
		// as the bytes are no longer needed, also when parsing throws.
		class BufferLease
		{
		public:
			BufferLease(BufferPool& pool, std::unique_ptr<RawFile> file)
			    : m_pool(pool)
			    , m_file(std::move(file))
			    , m_bytes(m_file ? m_file->size : 0)
			{
			}
			BufferLease(BufferLease const&) = delete;
			BufferLease& operator=(BufferLease const&) = delete;
			~BufferLease() { release(); }

			RawFile const& file() const { return *m_file; }
			void release()
			{
				if (m_file)
					m_pool.release(std::move(m_file), m_bytes);
			}

		private:
			BufferPool& m_pool;
			std::unique_ptr<RawFile> m_file;
			std::uint64_t m_bytes;
		};

		// Every value ends up in memory: the raw bytes go back to the pool afterwards.
		OFCondition parseRaw(DcmFileFormat& fileFormat, RawFile const& file, Utils::StreamBounds const& bounds)
		{
			return Utils::parseFromMemory(fileFormat, file.data.get(), file.size, bounds);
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
			for (unsigned long i = 0; i < item.card(); ++i)
			{
				DcmElement* element = item.getElement(i);
				if (!element || element->ident() != EVR_SQ)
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
			readable = dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, value).good();
			if (!readable)
				return false;
			for (std::string const& term : String::split(value.c_str(), "\\", String::Trim))
				if (term == "GB18030")
					return true;
			return false;
		}
	}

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

	std::shared_ptr<DcmDataset> DatasetCache::loadFromFile(std::string const& path, Progress* /*progress*/, bool loadAllData)
	{
		Filesystem::Url const url = Filesystem::Url::fromLocalFile(Filesystem::Path(path));
		if (auto cached = loadFromCache(url))
			return cached;

		std::string const localPath = url.toLocalFile();
		if (!Filesystem::Path(localPath).exists())
		{
			registerError(Error::LoadFailed, Error::Failure, "No such file or directory: " + localPath);
			return nullptr;
		}
		try
		{
			return parseFile(url, localPath, loadAllData);
		}
		catch (std::exception const& e)
		{
			// DCMTK throws on some malformed input (a DICOMDIR with one changed byte); one file
			// must not end the load, or the host.
			registerError(Error::LoadFailed, Error::Failure,
			              mayBeDicom(localPath) ? loadFailedText(localPath, e.what()) : "Not a DICOM file: " + localPath);
			return nullptr;
		}
	}

	std::shared_ptr<DcmDataset> DatasetCache::parseFile(Filesystem::Url const& url, std::string const& localPath, bool loadAllData)
	{
		auto fileFormat = std::make_unique<DcmFileFormat>();
		Utils::StreamBounds const bounds = streamBounds();
		auto const loadFile = [&] {
			// Before DCMTK recurses into the file, and again on a retry: the walk follows the CP 246 switch.
			OFCondition const bounded = Utils::checkFileBounds(localPath, bounds);
			if (bounded.bad())
				return bounded;
			return fileFormat->loadFile(OFFilename(localPath.c_str()), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect);
		};

		OFCondition condition;
		{
			std::shared_lock<std::shared_mutex> parsing(Utils::dcmParserMutex());
			++m_numParses;
			condition = loadFile();
		}
		if (needsCp246Retry(condition))
		{
			auto const retried = retryWithoutCp246(localPath, [&] {
				fileFormat = std::make_unique<DcmFileFormat>();
				return loadFile();
			});
			if (retried)
				condition = *retried;
		}
		if (condition.bad())
		{
			registerError(Error::LoadFailed, Error::Failure,
			              mayBeDicom(localPath) ? loadFailedText(localPath, condition.text()) : "Not a DICOM file: " + localPath);
			return nullptr;
		}

		for (Error const& defect : encodingDefects(fileFormat->getDataset(), localPath))
			registerError(defect);
		bool const japanese = convertJapanese(*fileFormat->getDataset(), localPath, [&](Error const& error) { registerError(error); });
		if (fileFormat->convertToUTF8().bad() && !japanese)
			registerError(Error::CharacterSetConversion, Error::Minor,
			              "Cannot convert " + localPath + " to UTF8. Assuming Latin1 character encoding.");

		std::shared_ptr<DcmDataset> dataset(fileFormat->getAndRemoveDataset());
		if (loadAllData)
			dataset->loadAllDataIntoMemory();
		Measured const measured = measureAndDeidentify(*dataset);
		store(dataset, url, measured);
		return dataset;
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromFolder(std::string const& path, bool recursive,
	                                                                      std::vector<std::string>* names, Progress* progress,
	                                                                      bool loadAllData, bool ignoreNonDicom)
	{
		Filesystem::Path const folder(path);
		if (!folder.isDirectory())
		{
			registerError(Error::InvalidLocation, Error::Minor, "Path '" + path + "' is not a folder. Loading as file.");
			std::vector<std::shared_ptr<DcmDataset>> single;
			if (auto dataset = loadFromFile(path, nullptr, loadAllData))
				single.push_back(std::move(dataset));
			return single;
		}

		auto const filter = [ignoreNonDicom](Filesystem::Path const& entry) {
			return entry.isFile() && !(ignoreNonDicom && isSkippedExtension(entry));
		};
		std::vector<Filesystem::Path> const files =
		    recursive ? Filesystem::Directory(folder).scanRecursive(filter) : Filesystem::Directory(folder).scan(filter, Filesystem::Directory::Sorted);

		// State shared with the parsers; declared before the pool so that the pool is joined and
		// gone before any of it.
		std::vector<Result> results;
		std::mutex resultsMutex;
		int const threads = loaderThreads();
		BufferPool buffers(maxBuffersPerThread * static_cast<std::size_t>(threads), maxBufferedBytes);

		Utils::StreamBounds const bounds = streamBounds();
		auto const parse = [this, &results, &resultsMutex, &buffers, &bounds](std::string const& file, std::unique_ptr<RawFile> raw) {
			BufferLease lease(buffers, std::move(raw));
			Result result{nullptr, file, {}};
			try
			{
				if (!lease.file().data || lease.file().size == 0)
					result.errors.emplace_back(Error::LoadFailed, Error::Failure, "Could not load file: " + file + " (no data)");
				else
				{
					auto fileFormat = std::make_unique<DcmFileFormat>();
					OFCondition condition;
					{
						std::shared_lock<std::shared_mutex> parsing(Utils::dcmParserMutex());
						++m_numParses;
						condition = parseRaw(*fileFormat, lease.file(), bounds);
					}
					if (needsCp246Retry(condition))
					{
						auto const retried = retryWithoutCp246(file, [&] {
							fileFormat = std::make_unique<DcmFileFormat>();
							return parseRaw(*fileFormat, lease.file(), bounds);
						});
						// Without a retry (the switch was already off elsewhere) the first failure stands.
						if (retried)
							condition = *retried;
					}
					// Every value was copied out of the stream: the raw bytes can go now.
					lease.release();

					if (condition.bad())
						result.errors.emplace_back(Error::ReadFailed, Error::Failure,
						                           "Could not read file: " + file + " (" + condition.text() + ")");
					else
					{
						for (Error& defect : encodingDefects(fileFormat->getDataset(), file))
							result.errors.push_back(std::move(defect));
						bool const japanese = convertJapanese(*fileFormat->getDataset(), file,
						                                      [&](Error const& error) { result.errors.push_back(error); });
						if (fileFormat->convertToUTF8().bad() && !japanese)
						{
							DcmDataset& dataset = *fileFormat->getDataset();
							bool readable = false;
							if (declaresGb18030(dataset, readable))
							{
								result.errors.emplace_back(
								    Error::CharacterSetConversion, Error::Minor,
								    "File " + file + " not conforming to DICOM standard: character set GB18030 doesn't support code extensions.");
								// Declare the new character set, or a later text read would convert the
								// already converted values once more.
								if (fileFormat->convertCharacterSet("GB18030", "ISO_IR 192", 0).good())
									dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
							}
							else if (!readable)
								result.errors.emplace_back(Error::CharacterSetConversion, Error::Minor,
								                           "Cannot convert " + file + " to UTF8. Assuming Latin1 character encoding.");
						}
						// Every value was read into memory with the parse, whatever `loadAllData` asks.
						result.dataset.reset(fileFormat->getAndRemoveDataset());
					}
				}
			}
			catch (std::exception const& e)
			{
				result.dataset.reset();
				result.errors.emplace_back(Error::Unexpected, Error::Failure, "Could not read file: " + file + " (" + e.what() + ")");
			}
			lease.release();
			bool const obtained = result.dataset != nullptr;
			std::lock_guard<std::mutex> lock(resultsMutex);
			results.push_back(std::move(result));
			return obtained;
		};

		Threading::ThreadPool pool(static_cast<std::size_t>(threads));
		logMessage(Log::Trace, category, "Using " + std::to_string(pool.numThreads()) + " threads for loading.");

		Threading::Timer const timer(true);
		Progress::Task task(progress, static_cast<int>(files.size()), "Loading Files...");
		std::uint64_t totalBytes = 0;
		int reportedStep = -1;

		std::vector<std::string> skippedFiles;    // without File Meta, not read
		for (Filesystem::Path const& file : files)
		{
			if (task.wasCanceled())
				break;

			std::string const& filePath = file.string();
			if (auto cached = loadFromCache(Filesystem::Url::fromLocalFile(file)))
			{
				std::lock_guard<std::mutex> lock(resultsMutex);
				results.push_back(Result{std::move(cached), filePath, {}, true});
			}
			else if (ignoreNonDicom && !Utils::hasDicomHeader(filePath))
			{
				// Probed without reading the file: non-DICOM files cost neither memory nor a parse.
				skippedFiles.push_back(filePath);
				continue;
			}
			else
			{
				std::unique_ptr<RawFile> raw = buffers.acquire([&task] { return task.wasCanceled(); });
				if (!raw)
					break;
				ReadOutcome const outcome = readWhole(filePath, *raw);
				if (outcome == ReadOutcome::Empty)
				{
					buffers.release(std::move(raw), 0);
					if (!ignoreNonDicom)
						registerError(Error::ReadFailed, Error::Failure, "File is empty " + filePath);
					continue;
				}
				if (outcome == ReadOutcome::NotMapped)
				{
					buffers.release(std::move(raw), 0);
					registerError(Error::OperationFailed, Error::Failure, "Could not map file " + filePath + " into memory.");
				}
				else
				{
					std::uint64_t const bytes = raw->size;
					buffers.account(bytes);
					totalBytes += bytes;
					pool.enqueue(parse, filePath, std::move(raw));
				}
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
		m_peakBufferedFiles = buffers.peakBuffers();

		if (totalBytes != 0)
		{
			double const megabytes = static_cast<double>(totalBytes) / 1048576.0;
			logStream(Log::Trace, category, "Total size: ", megabytes, " MB");
			logStream(Log::Trace, category, "Speed: ", megabytes / (timer.getPassedMs() / 1000.0), " MB/s");
		}

		if (!skippedFiles.empty())
		{
			logMessage(Log::Info, category,
			           std::to_string(skippedFiles.size()) + (skippedFiles.size() == 1 ? " file" : " files") +
			               " skipped (no DICOM File Meta; add ?ignoreNonDicom=0 to read them)");
			for (std::string const& skipped : skippedFiles)
				logMessage(Log::Debug, category, "Skipped (no DICOM File Meta): " + skipped);
		}

		std::stable_sort(results.begin(), results.end(),
		                 [](Result const& a, Result const& b) { return String::naturalCompare(a.path, b.path) < 0; });

		for (Result const& result : results)
			for (Error const& error : result.errors)
				registerError(error);

		// De-identified and stored from the last to the first, so that the first file ends up most
		// recently used; what came from the store only moves to the front. A dataset whose
		// de-identification threw is not returned.
		for (auto it = results.rbegin(); it != results.rend(); ++it)
		{
			if (!it->dataset)
				continue;
			Filesystem::Url const url = Filesystem::Url::fromLocalFile(Filesystem::Path(it->path));
			if (it->cached)
			{
				touch(url);
				continue;
			}
			try
			{
				Measured const measured = measureAndDeidentify(*it->dataset);
				store(it->dataset, url, measured);
			}
			catch (std::exception const& e)
			{
				registerError(Error::LoadFailed, Error::Failure, loadFailedText(it->path, e.what()));
				it->dataset.reset();
			}
		}

		std::vector<std::shared_ptr<DcmDataset>> datasets;
		datasets.reserve(results.size());
		for (Result const& result : results)
		{
			if (!result.dataset)
				continue;
			datasets.push_back(result.dataset);
			if (names)
				names->push_back(result.path);
		}
		return datasets;
	}
}
