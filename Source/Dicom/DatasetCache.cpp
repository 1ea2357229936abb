#include <Dicom/DatasetCache.h>

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomSharedDataset.h>

#include <Host/Core/String.h>
#include <Host/Core/Threading.h>
#include <Host/Lib/HttpError.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <algorithm>
#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		char const* category = "DICOM";

		/// Takes into `dataset` what was changed in `changed`, a copy of it: top-level elements the
		/// copy lost go, those it gained or holds with other values replace theirs. The others, Pixel
		/// Data among them, stay the same objects, so that what holders of `dataset` point into
		/// (an encapsulated pixel sequence being read frame by frame) stays valid.
		void takeChanges(DcmDataset& dataset, DcmDataset& changed)
		{
			std::vector<DcmTagKey> gone;
			for (unsigned long i = 0; i < dataset.card(); ++i)
				if (DcmElement* const element = dataset.getElement(i); element && !changed.tagExists(element->getTag()))
					gone.push_back(element->getTag());
			for (DcmTagKey const& tag : gone)
				delete dataset.remove(tag);
			for (unsigned long i = 0; i < changed.card(); ++i)
			{
				DcmElement* const element = changed.getElement(i);
				if (!element || element->getTag() == DCM_PixelData)
					continue;
				DcmElement* old = nullptr;
				// A value still left in the file was not touched by the change.
				bool const same = dataset.findAndGetElement(element->getTag(), old, OFFalse).good() && old &&
				                  ((element->ident() != EVR_SQ && !element->valueLoaded()) || old->compare(*element) == 0);
				if (!same)
					if (auto* const copy = dynamic_cast<DcmElement*>(element->clone()))
						if (dataset.insert(copy, OFTrue).bad())
							delete copy;
			}
		}

		// The subqueries of a folder URL are integers; std::stoi's leniency (leading blanks,
		// trailing text) is part of the accepted syntax.
		std::optional<int> subqueryNumber(Filesystem::Url const& url, std::string const& key, bool& present, std::string& text)
		{
			auto const item = url.findSubquery(key);
			present = item.has_value();
			if (!item)
				return std::nullopt;
			text = item->value();
			try
			{
				return std::stoi(text);
			}
			catch (std::out_of_range const&)
			{
				// A number, just not one that fits: neither 0 nor 1.
				return 2;
			}
			catch (std::invalid_argument const&)
			{
				return std::nullopt;
			}
		}
	}

	std::size_t DatasetCache::UrlHash::operator()(Filesystem::Url const& url) const { return std::hash<std::string>()(url.string()); }

	DatasetCache::DatasetCache(int maxCostMB)
	{
		setMaxCost(std::max(maxCostMB, 0));
	}

	DatasetCache::~DatasetCache()
	{
		// The stored datasets are freed here, on this thread, before the rest of the cache. They
		// were allocated on the parser threads, each in its thread's heap: freed from several
		// threads at once, each free waits for the heap's lock that the others hold, and the end
		// takes more processor time and no less wall time than one thread freeing them all.
		m_store.clear();
	}

	// ---- Store ----

	Filesystem::Url DatasetCache::normalize(Filesystem::Url const& url) const
	{
		Filesystem::Url key = url;
		key.setPassword(std::string());
		if (key.scheme() != "pacs")
			key.setQuery(std::string());
		return key;
	}

	std::string DatasetCache::displayText(Filesystem::Url const& url)
	{
		if (url.password().empty())
			return url.string();
		Filesystem::Url shown = url;
		shown.setPassword(std::string());
		return shown.string();
	}

	std::shared_ptr<DcmDataset> DatasetCache::loadFromCache(Filesystem::Url const& url)
	{
		return cachedHolding(url, ValuesRead::Small, currentProfile());
	}

	std::shared_ptr<DcmDataset> DatasetCache::cachedHolding(Filesystem::Url const& url, ValuesRead values, AnonymizationProfile profile)
	{
		Filesystem::Url const key = normalize(url);
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		CacheItem* item = m_store.get(key);
		if (!item)
			return nullptr;
		if (item->profile != profile)
		{
			// Kept under another profile: neither its values nor its pseudonyms are what is asked for now.
			m_store.erase(key);
			if (logAccepts(Log::Trace, category))
				logMessage(Log::Trace, category, "Dropping '" + key.string() + "' from cache (stored under another de-identification profile)");
			return nullptr;
		}
		// Judged by what was noted when it was stored: its holders may be reading it meanwhile.
		if (item->file && Utils::stampOf(item->file->path) != item->file->stamp)
		{
			// Its pixels are still in a file that has changed since: the file is read again.
			m_store.erase(key);
			if (logAccepts(Log::Trace, category))
				logMessage(Log::Trace, category, "Dropping '" + key.string() + "' from cache (its file changed)");
			return nullptr;
		}
		if (static_cast<int>(item->values) < static_cast<int>(values))
		{
			// Its holders keep it as it is; a new read of the file takes its place.
			if (logAccepts(Log::Trace, category))
				logMessage(Log::Trace, category, "Not retrieving '" + displayText(url) + "' from cache (fewer values in memory than asked)");
			return nullptr;
		}
		if (logAccepts(Log::Trace, category))
			logMessage(Log::Trace, category, "Retrieving '" + displayText(url) + "' from cache");
		return item->dataset;
	}

	AnonymizationProfile DatasetCache::currentProfile()
	{
		DicomPluginSettings const settings;
		return settings.anonymisePatients.value();
	}

	DatasetCache::Measured DatasetCache::measureAndDeidentify(DcmDataset& dataset, AnonymizationProfile profile)
	{
		// Measured before de-identification and never again, so the store's total stays an exact sum.
		ByteSize const cost(Utils::encodedLength(dataset, dataset.getCurrentXfer()));
		Utils::stripTextNulPadding(dataset);
		Utils::anonymize(dataset, profile, false);
		Utils::ValuesLeftInFile const left = Utils::valuesLeftInFile(dataset);
		ValuesRead const values = !left.file ? ValuesRead::All : left.beyondPixels ? ValuesRead::Small : ValuesRead::AllButPixels;
		return Measured{cost, profile, values, left.file};
	}

	DatasetCache::Measured DatasetCache::measureGiven(DcmDataset& dataset)
	{
		// Given by a caller, it may be another cache's, read by its holders meanwhile. Its lock is
		// held only to copy it and to take what de-identification changed in the copy:
		// de-identification reads the settings and logs, which must not happen under a dataset's lock.
		std::unique_ptr<DcmDataset> const copy = SharedDataset::copyIfShared(dataset);
		if (!copy)
			return measureAndDeidentify(dataset, currentProfile());
		Measured const measured = measureAndDeidentify(*copy, currentProfile());
		SharedDataset::Lock const lock(dataset);
		takeChanges(dataset, *copy);
		return measured;
	}

	void DatasetCache::addDataset(std::shared_ptr<DcmDataset> dataset, Filesystem::Url const& url)
	{
		store(std::move(dataset), url, std::nullopt);
	}

	void DatasetCache::store(std::shared_ptr<DcmDataset> dataset, Filesystem::Url const& url, std::optional<Measured> measured)
	{
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			if (m_store.maxCost().numMB() == 0 || !dataset)
				return;
		}
		Filesystem::Url const key = normalize(url);

		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		if (CacheItem* existing = m_store.get(key))
		{
			if (existing->dataset == dataset)
				return;
			// A new read of a stored location (more values asked, or a parse on another thread)
			// takes the place of the old one, whose holders keep it as it is.
			if (!measured)
				logMessage(Log::Warn, category, "Dataset already cached: " + displayText(url) + " (overriding existing)");
			m_store.erase(key);
		}

		Measured const done = measured ? *measured : measureGiven(*dataset);
		// From here on any caller may get it, on any thread.
		SharedDataset::share(dataset);
		m_store.insert(key, CacheItem{dataset, done.profile, done.values, done.file}, done.cost);
		if (logAccepts(Log::Trace, category))
			logMessage(Log::Trace, category, "Adding '" + key.string() + "' to cache");
	}

	void DatasetCache::touch(Filesystem::Url const& url)
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		m_store.get(normalize(url));
	}

	void DatasetCache::remove(Filesystem::Url const& url)
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		Filesystem::Url const key = normalize(url);
		m_store.erase(key);
		if (logAccepts(Log::Trace, category))
			logMessage(Log::Trace, category, "Removing '" + key.string() + "' from cache");
	}

	void DatasetCache::clear()
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		m_store.clear();
	}

	bool DatasetCache::contains(Filesystem::Url const& url) const
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return m_store.contains(normalize(url));
	}

	std::size_t DatasetCache::size() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return m_store.size();
	}

	std::vector<Filesystem::Url> DatasetCache::keys() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return m_store.keys();
	}

	int DatasetCache::maxCost() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return static_cast<int>(m_store.maxCost().numMB());
	}

	double DatasetCache::totalCost() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return static_cast<double>(m_store.totalCost().numKB()) / 1024.0;
	}

	void DatasetCache::setMaxCost(int maxCostMB)
	{
		if (maxCostMB < 0)
			return;
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		m_store.setMaxCost(ByteSize::fromMB(static_cast<std::uint64_t>(maxCostMB)));
	}

	// ---- Error channel and authorization ----

	void DatasetCache::registerError(Error const& error) const
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		ErrorRecorder::registerError(error);
	}

	void DatasetCache::registerHttpError(Network::HttpError const& error)
	{
		Error::Code const code = error.status() == Network::Unauthorized ? Error::HttpUnauthorized : Error::HttpFailure;
		registerError(Error(code, Error::Failure, error.message()));
	}

	void* DatasetCache::registerErrorHandler(Handler handler)
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return ErrorRecorder::registerErrorHandler(std::move(handler));
	}

	void DatasetCache::unregisterErrorHandler(void* id)
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		ErrorRecorder::unregisterErrorHandler(id);
	}

	void DatasetCache::setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider)
	{
		m_authorizationProvider = std::move(provider);
	}

	std::shared_ptr<Network::AuthorizationProvider> DatasetCache::authorizationProvider() const { return m_authorizationProvider; }

	// ---- Dispatch ----

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::load(Filesystem::Url const& url, std::vector<std::string>* names,
	                                                            Progress* progress, bool loadAllData)
	{
		return load(url, names, progress, valuesRead(loadAllData));
	}

	DatasetCache::ValuesRead DatasetCache::valuesRead(bool loadAllData)
	{
		return loadAllData ? ValuesRead::All : ValuesRead::Small;
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::load(Filesystem::Url const& url, std::vector<std::string>* names,
	                                                            Progress* progress, ValuesRead values)
	{
		return loadLending(url, names, progress, values, nullptr);
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::lend(Filesystem::Url const& url, std::vector<std::string>* names,
	                                                            Progress* progress, ValuesRead values, Loan& loan)
	{
		return loadLending(url, names, progress, values, &loan);
	}

	void DatasetCache::settle(Loan loan)
	{
		std::vector<Loan::Entry>& entries = loan.m_entries;
		// Each dataset is its holder's alone until it is stored: digested on several threads.
		std::vector<char> unchanged(entries.size(), 0);
		Threading::forEachIndex(entries.size(), static_cast<std::size_t>(loaderThreads()), [&](std::size_t i) {
			try
			{
				unchanged[i] = Utils::contentDigest(*entries[i].dataset) == entries[i].digest;
			}
			catch (std::exception const&)
			{
				unchanged[i] = 0;   // out of memory: not kept, as if changed
			}
		});
		for (std::size_t i = 0; i < entries.size(); ++i)
		{
			Loan::Entry& entry = entries[i];
			if (!unchanged[i])
			{
				if (logAccepts(Log::Debug, category))
					logMessage(Log::Debug, category, "Not keeping " + displayText(entry.url) + " in the cache: its load changed it");
				continue;
			}
			try
			{
				store(std::move(entry.dataset), entry.url, entry.measured);
			}
			catch (std::exception const& e)
			{
				// Its load is done and went well: the store only misses it, and reads the file again
				// when it is asked for.
				logMessage(Log::Warn, category, "Could not keep " + displayText(entry.url) + " in the cache (" + e.what() + ")");
			}
		}
	}

	bool DatasetCache::Loan::holds(DcmDataset const& dataset) const
	{
		return std::any_of(m_entries.begin(), m_entries.end(), [&dataset](Entry const& entry) { return entry.dataset.get() == &dataset; });
	}

	void DatasetCache::storeOrLend(std::shared_ptr<DcmDataset> const& dataset, Filesystem::Url const& url, Measured const& measured,
	                               std::uint64_t digest, Loan* loan)
	{
		if (loan)
			loan->m_entries.push_back({dataset, url, measured, digest});
		else
			store(dataset, url, measured);
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadLending(Filesystem::Url const& url, std::vector<std::string>* names,
	                                                                   Progress* progress, ValuesRead values, Loan* loan)
	{
		// A cache that keeps nothing shares nothing: what it parses is its caller's own already,
		// and a loan would only digest it for nothing.
		if (loan && maxCost() == 0)
			loan = nullptr;
		if (names)
			names->clear();
		// Files and folders catch per file; this is the last line for the network sources.
		try
		{
			return dispatch(url, names, progress, values, loan);
		}
		catch (std::exception const& e)
		{
			if (names)
				names->clear();
			registerError(Error::LoadFailed, Error::Failure, "Could not load " + displayText(url) + " (" + e.what() + ")");
			return {};
		}
	}

	std::string DatasetCache::checkLocation(Filesystem::Url const& url)
	{
		std::string const& scheme = url.scheme();
		if (scheme == "file")
		{
			bool present = false;
			std::string text;
			if (!subqueryNumber(url, "recursive", present, text) && present)
				return "'recursive' subquery must be an integer, 1 to read subfolders too, 0 not to (got: " + text + ")";
			if (!subqueryNumber(url, "ignoreNonDicom", present, text) && present)
				return "'ignoreNonDicom' subquery must be either 0 or 1 (got: " + text + ")";
			return {};
		}
		if (scheme == "pacs")
		{
			std::string const portProblem = DicomPacsConfiguration::portProblem(url);
			if (!portProblem.empty())
				return "The pacs URL " + displayText(url) + " " + portProblem +
				       ": write the peer's DICOM port (1 to 65535) after its host, as in pacs://host:11112/AETITLE";
			if (auto const item = url.findSubquery("cget-retrieve"))
			{
				std::string const value = String::trimCopy(item->value());
				bool readable = String::iEquals(value, "true") || String::iEquals(value, "false");
				try
				{
					(void)std::stoi(value, nullptr, 10);
					readable = true;
				}
				catch (std::exception const&)
				{
				}
				if (!readable)
					return "'cget-retrieve' subquery must be 1 or true to retrieve with C-GET, 0 or false for C-MOVE (got: " +
					       item->value() + ")";
			}
			return {};
		}
		if (scheme == "http" || scheme == "https")
			return {};
		return "Unsupported URL: " + displayText(url) + " (locations are files, folders, and file:, pacs://, http:// or https:// URLs)";
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::dispatch(Filesystem::Url const& url, std::vector<std::string>* names,
	                                                                Progress* progress, ValuesRead values, Loan* loan)
	{

		if (url.scheme() == "file")
		{
			// The key has lost the query, so the subqueries come from the URL as given.
			std::string const path = normalize(url).toLocalFile();
			if (Filesystem::Path(path).isDirectory())
			{
				bool present = false;
				std::string text;
				std::optional<int> const recursiveValue = subqueryNumber(url, "recursive", present, text);
				if (present && !recursiveValue)
					logMessage(Log::Error, "Dicom", "'recursive' subquery must be an integer (got: " + text + ")");
				bool const recursive = recursiveValue && *recursiveValue == 1;

				std::optional<int> const ignoreValue = subqueryNumber(url, "ignoreNonDicom", present, text);
				if (present && !ignoreValue)
					logMessage(Log::Error, "Dicom", "'ignoreNonDicom' subquery must be either 0 or 1 (got: " + text + ")");
				bool const ignoreNonDicom = !ignoreValue || *ignoreValue != 0;

				return folderDatasets(path, recursive, names, progress, values, ignoreNonDicom, loan);
			}

			std::vector<std::shared_ptr<DcmDataset>> result;
			if (auto dataset = fileDataset(path, values, loan))
			{
				result.push_back(std::move(dataset));
				if (names)
					names->push_back(path);
			}
			return result;
		}

		if (url.scheme() == "http" || url.scheme() == "https")
		{
			// The query never reaches the server; a password in the URL authorizes this request only.
			Filesystem::Url request = url;
			request.setQuery(std::string());
			return loadFromHttp(request, nullptr, progress);
		}

		if (url.scheme() == "pacs")
			return loadFromPacs(normalize(url), names, progress);

		registerError(Error::InvalidLocation, Error::Failure, "Unsupported URL: " + displayText(url));
		return {};
	}
}
