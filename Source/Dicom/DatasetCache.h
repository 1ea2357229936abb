#pragma once

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomSharedDataset.h>
#include <Dicom/DicomStreamBounds.h>

#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Filesystem.h>
#include <Host/Core/LRUCache.h>
#include <Host/Core/Signal.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;
class DcmFileFormat;

namespace Tessaron
{
	class Progress;
	namespace Network
	{
		class AuthorizationProvider;
		class HttpError;
	}
}

namespace Tessaron::Dicom
{
	struct PacsMatch;
	namespace Utils
	{
		class OpenedFile;
	}

	/// The one object through which the plug-in turns a location into DCMTK datasets, and the store
	/// that keeps datasets read from files and folders for reuse.
	///
	/// Store: datasets under the key of their location URL (`normalize`), least recently used
	/// evicted first, bounded by the sum of their encoded sizes (pixel data included, measured once
	/// before de-identification) in MB; a bound of 0 keeps nothing.
	///
	/// De-identification: every dataset that leaves the sources (files, folders, PACS, DICOMweb)
	/// is de-identified IN PLACE exactly once, as it is loaded and whatever the bound, with the
	/// profile of the plug-in settings ("anonymisePatients", read anew for every dataset); a
	/// dataset found in the store is returned as it was stored, and only while the settings still
	/// name the profile it was stored with (otherwise the entry is dropped and the location read
	/// again, so a profile switched on never hands out data kept from before). So whoever holds
	/// the same dataset object sees it changed, and the same study gets the same pseudonyms on
	/// every road. The store
	/// shares datasets: eviction releases only the store's reference.
	///
	/// Errors met while loading go to this object's error channel and never stop a load: unreadable
	/// datasets are left out of the result. Messages never show the password of a URL.
	///
	/// Thread-safety: every operation may be called from any thread; the store and the delivery
	/// of errors (handlers run under the cache's recursive mutex, on the recording thread) are
	/// serialised. A dataset the cache has stored or handed out is never changed by it afterwards
	/// (nor read by it). Every stored dataset is marked shared (`SharedDataset::share`): all its
	/// holders get the one object, and DCMTK moves an object's cursor even to read it, so it is
	/// read only under its own lock (`SharedDataset::Lock`) or copied under it
	/// (`SharedDataset::ownCopy`), as every road of the plug-in does (loads, saves, C-STORE,
	/// references); a program that reads a handed-out dataset itself does the same. Lock order:
	/// CP 246 retry mutex, then the parser lock, then the recursive mutex, then a dataset's lock or
	/// the de-identification mutexes. Nothing calls out of the library (a recorder such as this
	/// cache, a handler, progress, a log sink) while it holds a dataset's lock: values are read
	/// under it and reported once it is released. A load that borrows what it parses (`lend`)
	/// reads those datasets without a copy: they enter the store, and become shared, only when it
	/// gives them back (`settle`). Not copyable or movable.
	class DatasetCache : public ErrorRecorder
	{
	public:
		/// How much of a dataset read from a file is in memory when it is handed out. Datasets from
		/// PACS and DICOMweb are always whole.
		enum class ValuesRead
		{
			/// Values longer than `Utils::maxValueReadAtParse` bytes stay in the file.
			Small,
			/// All but the top-level pixel values, which stay in the file for the image loader to
			/// read frame by frame straight into its image (the loader's own road).
			AllButPixels,
			/// Every value: the dataset no longer needs its file. A dataset whose values cannot all
			/// be read (its file gone or changed since it was parsed, before or while they are
			/// read) is left out with a Failure (code 6) naming the file and the attribute.
			All,
		};

		/// One stored dataset and what is known of it. Once stored, the dataset is never changed,
		/// and it is marked shared: its holders read it under its lock or copy it under that lock
		/// (`SharedDataset`), on any thread.
		struct CacheItem
		{
			std::shared_ptr<DcmDataset> dataset;
			/// The de-identification the dataset went through; the entry serves only this profile.
			AnonymizationProfile profile = AnonymizationProfile::None;
			/// How much of it is in memory; a load that asks for more reads the file anew.
			ValuesRead values = ValuesRead::All;
			/// The file its values that are not in memory are read from, as it was parsed; the
			/// entry is dropped once the file differs.
			std::optional<Utils::StampedFile> file;
		};

		/// Hashes a URL by its text.
		struct UrlHash
		{
			std::size_t operator()(Filesystem::Url const& url) const;
		};

		using Store = Container::LRUCache<Filesystem::Url, CacheItem, UrlHash, std::equal_to<Filesystem::Url>>;

		/// Files per folder-loader thread that may wait for or go through a parser at once, and the
		/// budget of their sizes on disk. The scan pauses while either is exhausted (one file is
		/// always allowed, so a single file larger than the budget still loads).
		static constexpr std::size_t maxBuffersPerThread = 16;
		static constexpr std::uint64_t maxBufferedBytes = 256ull * 1024 * 1024;

		/// A bound below zero keeps the store empty, like 0.
		explicit DatasetCache(int maxCostMB);
		~DatasetCache() override;
		DatasetCache(DatasetCache const&) = delete;
		DatasetCache& operator=(DatasetCache const&) = delete;
		DatasetCache(DatasetCache&&) = delete;
		DatasetCache& operator=(DatasetCache&&) = delete;

		// ---- Locations ----

		/// The datasets of one location, in the location's order; empty on any failure.
		/// "file" URLs: a folder (subqueries "recursive", default 0, and "ignoreNonDicom", default 1,
		/// read as integers) or a single file; "http" and "https" go to `loadFromHttp`, "pacs" to
		/// `loadFromPacs`; every other scheme is refused with "Unsupported URL: " (code 8). `names`, when given,
		/// is cleared and receives the local path of each returned dataset. `progress` may be null.
		/// `values` says how much of a dataset read from a file is in memory; a stored dataset that
		/// holds less is left as it is (its holders keep it) and the file is read anew into a new
		/// dataset, which takes its place in the store.
		std::vector<std::shared_ptr<DcmDataset>> load(Filesystem::Url const& url, std::vector<std::string>* names,
		                                              Progress* progress, ValuesRead values);
		/// `load` with `ValuesRead::All` when `loadAllData`, else `ValuesRead::Small`.
		std::vector<std::shared_ptr<DcmDataset>> load(Filesystem::Url const& url, std::vector<std::string>* names,
		                                              Progress* progress, bool loadAllData);

		/// The datasets a file or folder load parsed anew, held back from the store for the caller
		/// that asked for them (`lend`): until `settle` they are that caller's alone, neither shared
		/// nor in the store, so it reads them without a copy or a lock. A loan dropped unsettled
		/// leaves them out of the store. Movable, not copyable; one thread at a time.
		class Loan;

		/// `load`, except that datasets a file or folder load parses anew are not stored: they come
		/// back as the caller's own, and their store entries wait in `loan` (appended to) until
		/// `settle`. Datasets found in the store come back shared, as from `load`; PACS and DICOMweb
		/// locations load as with `load`.
		std::vector<std::shared_ptr<DcmDataset>> lend(Filesystem::Url const& url, std::vector<std::string>* names,
		                                              Progress* progress, ValuesRead values, Loan& loan);
		/// Stores the datasets of the loan as `load` would have stored them when it read them, in
		/// the same order; from then on they are shared like every stored dataset, and their holders
		/// read them under their locks or copy them. The store keeps what files gave: a dataset
		/// that no longer holds what it held when it was lent (a reader changed it) is left out, as
		/// is one the store cannot take (out of memory, with a warning in the log); the next load of
		/// its location reads its file again.
		void settle(Loan loan);

		/// Why `load` could not take the location as meant, or "" when it can: a scheme it does not
		/// read, a "file" URL whose "recursive" or "ignoreNonDicom" subquery is not a number that
		/// fits an int, a "pacs" URL without a port of 1 to 65535 (the text names what was written) or
		/// whose "cget-retrieve" is neither a number nor "true"/"false". The text names the fault and
		/// what is allowed. Looks at nothing but the URL.
		static std::string checkLocation(Filesystem::Url const& url);

		/// DICOMweb: the instances below the URL, whose path holds the service root and, from its
		/// last "/studies" on, the resource; UIDs in it that are pseudonyms this process made (as a
		/// de-identified `find` lists them) are asked for by their originals. Fetched on the calling
		/// thread, returned as parsed (UTF-8) and de-identified with the settings' profile (the same
		/// pseudonyms as the listing), never stored. A password in the URL authorizes the request
		/// only: the provider and every message see the URL without it. After a 401 the
		/// authorization provider's `confirmAuthorization` decides about a further attempt. Failures are registered (code 8,
		/// 18, or 19 for a 401 without provider); a cancellation gives an empty list. `names` is not used.
		std::vector<std::shared_ptr<DcmDataset>> loadFromHttp(Filesystem::Url const& url, std::vector<std::string>* names,
		                                                      Progress* progress);

		/// A "pacs" location: the instances matching its study (required), series and (fragment)
		/// instance UID. A C-FIND at IMAGE level that asks for the UIDs only names them (skipped when
		/// the instance is given); cached ones come from the store; the rest are retrieved with C-MOVE
		/// or C-GET ("cget-retrieve"), as one SERIES-level (no series: STUDY-level) request when none
		/// was cached, else instance by instance. Such a transfer counts only when it ends with
		/// success and brings at least what the C-FIND found; otherwise it is a Failure and nothing
		/// of it is returned or stored. An instance whose request delivered nothing is a Failure and
		/// left out. The load stops at the first step that fails outright (a failed C-FIND, an
		/// instance request without any answer); each failure is one Failure line that carries the
		/// requester's causes and, for a C-MOVE the peer refused, what its set-up needs. Requests carry the UIDs the peer knows: the C-FIND answers are not de-identified,
		/// and study, series and instance UIDs of the location that are pseudonyms this process made
		/// are replaced by their originals. Retrieved datasets are de-identified once with the
		/// settings' profile, whatever the bound, and stored under the instance URL of their original
		/// UIDs. Result in match order
		/// (transfer: arrival order); `names` is appended one location text per dataset.
		/// Cancellation gives an empty list and stores nothing. Failures are registered (code 8
		/// malformed URL, no usable port or no study UID, 15 network).
		std::vector<std::shared_ptr<DcmDataset>> loadFromPacs(Filesystem::Url const& url, std::vector<std::string>* names,
		                                                      Progress* progress);

		/// One file, from the store when it holds it with at least the values asked, else parsed (values above
		/// `Utils::maxValueReadAtParse` bytes are left in the file; a value read from the file later
		/// fails by name once the name stands for another file or the file changed), converted to UTF-8
		/// where possible, de-identified and entered into the store; then as much of it read into
		/// memory as `values` asks (`loadAllData`: `ValuesRead::All`, else `ValuesRead::Small`).
		/// A parse that fails only because CP 246 support misreads an item is repeated once without
		/// it (a minor code-11 record). A file beyond the stream bounds (sequences nested deeper than
		/// `Utils::maxParsedSequenceNesting`, a deflated dataset inflating beyond its cap, see
		/// `setMaxInflatedBytes`) is refused before DCMTK parses it, as on the folder road. Empty on
		/// failure (code 6). `progress` is not used.
		std::shared_ptr<DcmDataset> loadFromFile(std::string const& path, Progress* progress, ValuesRead values);
		std::shared_ptr<DcmDataset> loadFromFile(std::string const& path, Progress* progress, bool loadAllData);

		/// The files of a folder (with `recursive` its whole tree), in natural order of their paths
		/// ("IM2" before "IM10"). Files are scanned on the calling thread and parsed as
		/// `loadFromFile` parses them on `loaderThreads()` pool threads; the files waiting for a
		/// parser are bounded (see `maxBuffersPerThread`, `maxBufferedBytes`). With `ignoreNonDicom` files with the
		/// extensions pdf, txt, jpeg, jpg, png, bmp, xml, exe, dll, inf (any case) and files without
		/// "DICM" at byte 0 or 128 are skipped without a record. Progress ("Loading Files...")
		/// advances in steps of 8 results; cancellation is seen before every file and while
		/// waiting for buffer room, after which the files already handed to parsers are finished
		/// and returned. Links to folders are not followed, and entries that cannot be read (a
		/// subfolder without permission) are left out: each kind is named in one Warning; a folder
		/// that cannot be read itself is a Failure (code 14, with the system's reason) and gives
		/// nothing. `names` is appended to, not cleared. A path that is not a folder is loaded
		/// as a file (code 8 notice, `names` untouched). Texts of GB18030 files that declare code
		/// extensions are converted to UTF-8 and declared "ISO_IR 192". As much of each dataset is
		/// in memory as `values` asks (`loadAllData`: `ValuesRead::All`, else `ValuesRead::Small`).
		std::vector<std::shared_ptr<DcmDataset>> loadFromFolder(std::string const& path, bool recursive,
		                                                        std::vector<std::string>* names, Progress* progress,
		                                                        ValuesRead values, bool ignoreNonDicom);
		std::vector<std::shared_ptr<DcmDataset>> loadFromFolder(std::string const& path, bool recursive,
		                                                        std::vector<std::string>* names, Progress* progress,
		                                                        bool loadAllData, bool ignoreNonDicom);

		/// The most a deflated file may inflate to (default `Utils::defaultMaxInflatedBytes`); a
		/// file that declares Rows and Columns is held to its image plus
		/// `Utils::inflatedBytesBeyondImage` below that. Set it before loading.
		void setMaxInflatedBytes(std::uint64_t bytes);

		/// Threads of the folder loader; 0 (the default) means `defaultLoaderThreads` of this
		/// machine. Set it before loading (tests and benchmarks pin it).
		void setLoaderThreads(int threads);
		int loaderThreads() const;
		/// max(hardwareThreads / 2, 1).
		static int defaultLoaderThreads(unsigned hardwareThreads);

		/// DCMTK parses this cache has run (file and folder loading, CP 246 retries included).
		std::uint64_t numParses() const { return m_numParses.load(); }
		/// The most files that waited for or went through a parser at once during the last folder
		/// load (diagnostics of the bound).
		std::size_t peakBufferedFiles() const { return m_peakBufferedFiles.load(); }

		// ---- Store ----

		/// The key of a URL: the URL without password and, unless the scheme is exactly "pacs",
		/// without query. No lock.
		Filesystem::Url normalize(Filesystem::Url const& url) const;

		/// The stored dataset of the URL's key as it is, moved to the front; null on a miss. An
		/// entry stored under another profile than the settings' current one, or whose file changed
		/// while values of it are still in the file, is a miss and is dropped.
		std::shared_ptr<DcmDataset> loadFromCache(Filesystem::Url const& url);
		/// De-identifies and stores the dataset under the URL's key (for datasets that did not come
		/// from this cache's loaders, which de-identify what they load themselves). The same object
		/// again only moves to the front; a different one replaces the entry with a warning. Bound 0
		/// or a null dataset: nothing happens.
		void addDataset(std::shared_ptr<DcmDataset> dataset, Filesystem::Url const& url);
		void remove(Filesystem::Url const& url);
		/// Drops every entry without removal signals.
		void clear();
		/// Does not change the order.
		bool contains(Filesystem::Url const& url) const;
		std::size_t size() const;
		/// Keys from the most to the least recently used.
		std::vector<Filesystem::Url> keys() const;
		/// The bound in whole MB (1 MB = 1,048,576 bytes).
		int maxCost() const;
		/// The sum of the entries' sizes in MB, with kilobyte resolution.
		double totalCost() const;
		/// Evicts at once when lowered; a negative bound is ignored.
		void setMaxCost(int maxCostMB);

		/// Emitted with the key of every entry that eviction, replacement or `remove` drops, on the
		/// thread that changes the store and under its lock: a slot must not wait for another
		/// thread that uses this cache.
		SignalImpl<false, Filesystem::Url const&>& removalSignal() { return m_store.removalSignal; }

		// ---- Error channel and authorization ----

		using ErrorRecorder::registerError;
		/// Delivers under the recursive mutex, so records from the loader threads arrive one at a time.
		void registerError(Error const& error) const override;
		void* registerErrorHandler(Handler handler) override;
		void unregisterErrorHandler(void* id) override;
		/// A failed web request as a Failure: code 19 (`HttpUnauthorized`) for status 401, else 18
		/// (`HttpFailure`), with the request's message and no tag.
		void registerHttpError(Network::HttpError const& error);

		/// Set once after construction, before any load; handed to DICOMweb requests. No lock.
		void setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider);
		std::shared_ptr<Network::AuthorizationProvider> authorizationProvider() const;

	private:
		/// `load` and `lend`: datasets parsed anew go into `loan` when there is one, else into the store.
		std::vector<std::shared_ptr<DcmDataset>> loadLending(Filesystem::Url const& url, std::vector<std::string>* names,
		                                                     Progress* progress, ValuesRead values, Loan* loan);
		/// loadLending without its last catch.
		std::vector<std::shared_ptr<DcmDataset>> dispatch(Filesystem::Url const& url, std::vector<std::string>* names,
		                                                  Progress* progress, ValuesRead values, Loan* loan);
		/// `loadFromFile`, lending what it parses when there is a loan.
		std::shared_ptr<DcmDataset> fileDataset(std::string const& path, ValuesRead values, Loan* loan);
		/// `loadFromFolder`, lending what it parses when there is a loan.
		std::vector<std::shared_ptr<DcmDataset>> folderDatasets(std::string const& path, bool recursive, std::vector<std::string>* names,
		                                                        Progress* progress, ValuesRead values, bool ignoreNonDicom, Loan* loan);
		/// The `ValuesRead` of a load-all flag.
		static ValuesRead valuesRead(bool loadAllData);
		/// loadFromFile after the store was asked: parse, convert, store (or lend). May throw.
		std::shared_ptr<DcmDataset> parseFile(Filesystem::Url const& url, std::string const& localPath, ValuesRead values,
		                                      AnonymizationProfile profile, Loan* loan);
		/// Reads into memory what `values` asks of a dataset of the file `path` that the parse left
		/// in the file; the Failure naming the file (and the attribute) when a value cannot be read.
		/// Only for a dataset just parsed, which nobody else holds yet.
		static std::optional<Error> readValuesAsked(DcmDataset& dataset, std::string const& path, ValuesRead values);
		/// The stored dataset of the URL's key when it holds at least `values` in memory and was
		/// de-identified with `profile` (see `loadFromCache`); else null, and an entry that holds
		/// less stays as it is.
		std::shared_ptr<DcmDataset> cachedHolding(Filesystem::Url const& url, ValuesRead values, AnonymizationProfile profile);
		/// Checks the stream bounds and parses a file leaving large values in it
		/// (`Utils::parseFileKeepingLargeValues`), once more without CP 246 support when that is
		/// what failed (`fileFormat` is then a new object); `file` serves all of it. May throw.
		/// `leaveDeflatedPixels`: a deflated file is parsed up to its Pixel Data, which stays in the
		/// file with what follows it (`Utils::parseFileLeavingDeflatedPixels`); only where nothing
		/// is de-identified, since what follows is read later, past de-identification.
		OFCondition parseKeepingLargeValues(std::unique_ptr<DcmFileFormat>& fileFormat, Utils::OpenedFile const& file,
		                                    bool leaveDeflatedPixels);

		/// The steps of `loadFromFolder`.
		struct FolderFile;
		/// The files a folder load reads; what it leaves out is told in Warnings, a folder that cannot be
		/// read as a Failure.
		std::vector<Filesystem::Path> scanFolder(Filesystem::Path const& folder, bool recursive, bool ignoreNonDicom);
		/// Hands every file not in the store to the parsers; results in completion order.
		/// `lending`: each dataset's digest is taken too (`Utils::contentDigest`).
		std::vector<FolderFile> parseFolder(std::vector<Filesystem::Path> const& files, Progress* progress, ValuesRead values,
		                                    AnonymizationProfile profile, bool ignoreNonDicom, bool lending);
		/// One file on a parser thread: parsed, its defects noted, its texts converted. Never throws.
		/// (The parser thread then measures and de-identifies it, `measureAndDeidentify`.)
		/// `probe`: a file without DICOM File Meta is not parsed (`skipped`), nor one that cannot be
		/// opened (`unreadable`), both told by the folder's load in the order the files were fed.
		FolderFile parseFolderFile(std::string const& path, ValuesRead values, bool leaveDeflatedPixels, bool probe);
		/// Whether `file` has DICOM File Meta; if not, `result` says why it is not parsed (`skipped`,
		/// or `unreadable` with the reason it could not be opened).
		static bool probedDicom(Utils::OpenedFile const& file, FolderFile& result);
		/// Takes the files probed and not parsed out of `results` and tells them, with `probed` (those
		/// probed on the feeding thread), in the order the files were fed.
		void tellProbedFiles(std::vector<FolderFile>& results, std::vector<FolderFile> probed);
		static void reportSkippedFiles(std::vector<std::string> const& skippedFiles);
		/// Stores (or lends) what was parsed and de-identified; touches what came from the store.
		void storeFolderFiles(std::vector<FolderFile>& files, Loan* loan);
		/// Repeats a parse with DCMTK's CP 246 support switched off, exclusively against every other
		/// parse of the plug-in, and switches it on again. Nothing when the switch was already off.
		std::optional<OFCondition> retryWithoutCp246(std::string const& path, std::function<OFCondition()> const& parse);
		/// What `measureAndDeidentify` did to one dataset: its size (its cost in the store), the
		/// profile it was de-identified with, and what of it is left in its file.
		struct Measured
		{
			ByteSize cost;
			AnonymizationProfile profile;
			ValuesRead values;
			std::optional<Utils::StampedFile> file;
		};
		/// Every dataset that leaves the sources passes here exactly once, whatever the bound, before
		/// anybody shares it: its encoded size (pixel data included) is measured, its text values
		/// lose a NUL pad (`Utils::stripTextNulPadding`), then it is de-identified in place with
		/// `profile` (the settings' `currentProfile`, read once per load: building the settings costs
		/// as much as de-identifying a small file). May throw.
		static Measured measureAndDeidentify(DcmDataset& dataset, AnonymizationProfile profile);
		/// measureAndDeidentify for a dataset a caller gives (`addDataset`); one that is shared already
		/// is de-identified in a copy, whose values it then takes under its lock.
		static Measured measureGiven(DcmDataset& dataset);
		/// The profile the settings name now.
		static AnonymizationProfile currentProfile();
		/// The bounds a stream of this cache must keep to be parsed.
		Utils::StreamBounds streamBounds() const;
		/// Stores under the URL's key as `addDataset` does; with `measured` the dataset is taken as
		/// de-identified already (by `measureAndDeidentify`) and stored as it is, replacing the
		/// entry of an earlier read of the same location without a warning.
		void store(std::shared_ptr<DcmDataset> dataset, Filesystem::Url const& url, std::optional<Measured> measured);
		/// A dataset just parsed and de-identified: into the loan when there is one, with the digest
		/// of what it holds now, else stored.
		void storeOrLend(std::shared_ptr<DcmDataset> const& dataset, Filesystem::Url const& url, Measured const& measured,
		                 std::uint64_t digest, Loan* loan);
		/// Moves the URL's entry to the front, if there is one.
		void touch(Filesystem::Url const& url);
		/// Text of a URL for messages: without its password.
		static std::string displayText(Filesystem::Url const& url);
		/// The last step of `loadFromPacs`, in match order: a dataset the store holds under the
		/// match's key is taken from it; a retrieved one is de-identified and stored under its key.
		/// Matches without a dataset are left out.
		std::vector<std::shared_ptr<DcmDataset>> keepPacsMatches(std::vector<PacsMatch> const& matches);

		Store m_store;
		mutable std::recursive_mutex m_mutex;
		std::mutex m_cp246Mutex;
		std::shared_ptr<Network::AuthorizationProvider> m_authorizationProvider;
		std::atomic<int> m_loaderThreads{0};
		std::atomic<std::uint64_t> m_maxInflatedBytes{Utils::defaultMaxInflatedBytes};
		std::atomic<std::uint64_t> m_numParses{0};
		std::atomic<std::size_t> m_peakBufferedFiles{0};
	};

	class DatasetCache::Loan
	{
	public:
		Loan() = default;
		Loan(Loan&&) = default;
		Loan& operator=(Loan&&) = default;
		Loan(Loan const&) = delete;
		Loan& operator=(Loan const&) = delete;

		/// Whether the dataset is one of the loan's (not stored yet, its holder's alone).
		bool holds(DcmDataset const& dataset) const;

	private:
		friend class DatasetCache;
		struct Entry
		{
			std::shared_ptr<DcmDataset> dataset;
			Filesystem::Url url;
			Measured measured;
			/// What it held when it was lent (`Utils::contentDigest`).
			std::uint64_t digest = 0;
		};
		/// In the order the store takes them.
		std::vector<Entry> m_entries;
	};
}
