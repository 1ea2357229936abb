#include <Dicom/DatasetCache.h>

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomMemoryValue.h>
#include <Dicom/DicomPacsCommunication.h>

#include <Host/Lib/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

namespace Tessaron::Dicom
{
	/// One instance of a "pacs" load: its UIDs as the peer knows them, its own "pacs" URL (the
	/// cache key) and, once taken from the cache or retrieved, its dataset.
	struct PacsMatch
	{
		Utils::UrlQueries uids;
		Filesystem::Url uri;
		std::shared_ptr<DcmDataset> dataset;
		bool cached = false;
	};

	namespace
	{
		char const* const category = "DICOM";
		auto const model = DicomPacsCommunication::StudyRootInformationModel;

		/// What a "pacs" location asks for, with the UIDs the peer knows.
		struct PacsLocation
		{
			DicomPacsConfiguration record;
			Utils::UrlQueries uids;
			std::string text;  ///< for messages, without password
		};

		void put(DcmDataset& dataset, DcmTagKey const& tag, std::string const& value)
		{
			dataset.putAndInsertOFStringArray(tag, value.c_str(), true);
		}

		// The UID the peer knows: a pseudonym this process made stands for its original.
		std::string peerUid(std::string const& uid)
		{
			if (uid.empty())
				return uid;
			return Utils::originalUid(uid).value_or(uid);
		}

		std::string uidOf(DcmDataset& dataset, DcmTagKey const& tag)
		{
			OFString value;
			dataset.findAndGetOFString(tag, value);
			return value.c_str();
		}

		/// The identifier of a C-FIND or C-MOVE/C-GET: the level and the UIDs, nothing else. The
		/// retrieval needs no other attribute, and every key the peer cannot answer from its index
		/// makes it read each matching file (a C-FIND of 500 instances took seconds more).
		DcmDataset identifier(char const* level, Utils::UrlQueries const& uids, bool withInstance)
		{
			DcmDataset dataset;
			put(dataset, DCM_QueryRetrieveLevel, level);
			put(dataset, DCM_StudyInstanceUID, uids.studyInstanceUID);
			if (std::string(level) != "STUDY")
				put(dataset, DCM_SeriesInstanceUID, uids.seriesInstanceUID);
			if (withInstance)
				put(dataset, DCM_SOPInstanceUID, uids.sopInstanceUID);
			return dataset;
		}

		/// Waits for a request on another thread; with a progress task, polls every 100 ms,
		/// showing `step` (when given) and turning a cancellation into `abort`.
		void waitPolling(std::shared_future<void> const& request, Progress::Task* task, std::atomic<int> const* step,
		                 std::atomic<bool>& abort)
		{
			if (!task)
			{
				request.wait();
				return;
			}
			while (request.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
			{
				if (step)
					task->setCurrentStep(step->load());
				else
					task->update();
				if (task->wasCanceled())
					abort.store(true, std::memory_order_release);
			}
		}

		/// Holds the requester's records of one step back, so that a failed step is told in one
		/// line with its causes; a step that went well passes them on as they are.
		class HeldRecords
		{
		public:
			explicit HeldRecords(DicomPacsCommunication& pacs)
			    : m_pacs(pacs)
			    , m_id(pacs.registerErrorHandler([this](Error const& error) {
				    std::lock_guard<std::mutex> lock(m_mutex);
				    m_errors.push_back(error);
			    }))
			{
			}
			~HeldRecords() { m_pacs.unregisterErrorHandler(m_id); }
			HeldRecords(HeldRecords const&) = delete;
			HeldRecords& operator=(HeldRecords const&) = delete;

			/// The held messages joined by "; ", empty when there are none.
			std::string causes() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				std::string text;
				for (Error const& error : m_errors)
					text += (text.empty() ? "" : "; ") + error.message;
				return text;
			}
			void passOn(ErrorRecorder const& target) const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				for (Error const& error : m_errors)
					target.registerError(error);
			}

		private:
			DicomPacsCommunication& m_pacs;
			mutable std::mutex m_mutex;
			std::vector<Error> m_errors;
			void* m_id;
		};

		/// The end of a failure line: the held causes, or the outcome when there are none; for a
		/// C-MOVE the peer refused, what its set-up needs.
		std::string failureDetail(DicomPacsCommunication const& pacs, HeldRecords const& held,
		                          DicomPacsCommunication::RetrieveResult const& outcome, bool adviseMove)
		{
			std::string const causes = held.causes();
			std::string detail = " (" + outcome.describe() + ")" + (causes.empty() ? "" : ": " + causes);
			if (adviseMove && !pacs.connectionConfiguration().cgetRetrieve && !outcome.succeeded())
				detail += ". " + pacs.moveSetUpAdvice();
			return detail;
		}

		/// The record and UIDs of the location, or nothing after a Failure naming what is wrong.
		std::optional<PacsLocation> readLocation(DatasetCache const& cache, Filesystem::Url const& url, std::string const& text)
		{
			// A port that reaches no peer is named before anything is tried.
			std::string const why = DatasetCache::checkLocation(url);
			if (!why.empty())
			{
				cache.registerError(Error::InvalidLocation, Error::Failure, why);
				return std::nullopt;
			}
			PacsLocation location{DicomPacsConfiguration::fromUri(url), Utils::parseUrlQueries(url), text};
			// The requester hands everything on as the peer sent it: its requests must carry the
			// UIDs the peer knows. What is returned is de-identified once, when it is kept.
			location.record.anonymizationProfile = AnonymizationProfile::None;
			if (!location.record.isValid())
			{
				cache.registerError(Error::InvalidLocation, Error::Failure, "Malformed PACS url: " + text);
				return std::nullopt;
			}
			location.uids.studyInstanceUID = peerUid(location.uids.studyInstanceUID);
			location.uids.seriesInstanceUID = peerUid(location.uids.seriesInstanceUID);
			location.uids.sopInstanceUID = peerUid(location.uids.sopInstanceUID);
			// Without it the C-FIND and the retrieval would match every study the peer holds.
			if (location.uids.studyInstanceUID.empty())
			{
				cache.registerError(Error::InvalidLocation, Error::Failure, "A pacs location needs a study UID");
				return std::nullopt;
			}
			return location;
		}

		/// The instances of the location: the one it names, else those an IMAGE-level C-FIND
		/// returns, in answer order. Nothing when cancelled, or after a Failure when the C-FIND
		/// failed (nothing more is then asked of the peer).
		std::optional<std::vector<PacsMatch>> findMatches(DatasetCache const& cache, DicomPacsCommunication& pacs,
		                                                  PacsLocation const& location, Progress* progress)
		{
			DicomPacsConfiguration const& record = pacs.connectionConfiguration();
			std::vector<PacsMatch> matches;
			if (!location.uids.sopInstanceUID.empty())
			{
				matches.push_back({location.uids, record.generateUri(location.uids), nullptr, false});
				if (logAccepts(Log::Trace, category))
					logMessage(Log::Trace, category, "Find request for image from PACS: " + matches.back().uri.string());
				return matches;
			}
			bool const trace = logAccepts(Log::Trace, category);
			// Only the UIDs are read: they are ASCII, so no character set conversion is needed.
			auto onMatch = [&matches, &record, trace](std::unique_ptr<DcmDataset> answer) {
				Utils::UrlQueries uids{uidOf(*answer, DCM_StudyInstanceUID), uidOf(*answer, DCM_SeriesInstanceUID),
				                       uidOf(*answer, DCM_SOPInstanceUID)};
				matches.push_back({uids, record.generateUri(uids), nullptr, false});
				if (trace)
					logMessage(Log::Trace, category, "Find request for image from PACS: " + matches.back().uri.string());
			};
			DcmDataset query = identifier("IMAGE", location.uids, true);
			HeldRecords held(pacs);
			std::atomic<bool> abort{false};
			bool answered = false;
			std::shared_future<void> request =
			    std::async(std::launch::async, [&]() { answered = pacs.sendFindRequest(model, query, onMatch, &abort); }).share();
			{
				Progress::Task task(progress, 0, "Loading Files...");
				waitPolling(request, progress ? &task : nullptr, nullptr, abort);
			}
			if (abort.load())
				return std::nullopt;
			if (!answered)
			{
				cache.registerError(Error::NetworkRequestFailed, Error::Failure,
				                    "Nothing was retrieved from " + location.text + ": its C-FIND failed: " + held.causes());
				return std::nullopt;
			}
			held.passOn(cache);
			return matches;
		}

		/// Replaces the dataset of every match the cache holds with the cached one. False when
		/// cancelled.
		bool takeCached(DatasetCache& cache, std::vector<PacsMatch>& matches, Progress::Task& task)
		{
			for (std::size_t i = 0; i < matches.size(); ++i)
			{
				task.setCurrentStep(static_cast<int>(i));
				if (task.wasCanceled())
					return false;
				if (auto dataset = cache.loadFromCache(matches[i].uri))
				{
					matches[i].dataset = dataset;
					matches[i].cached = true;
				}
			}
			return true;
		}

		/// UTF-8 texts for what was retrieved; a dataset that cannot be converted goes on as it is.
		void convert(DatasetCache const& cache, PacsLocation const& location, DcmDataset& dataset)
		{
			if (dataset.convertToUTF8().bad())
				cache.registerError(Error::CharacterSetConversion, Error::Minor,
				                    "Cannot convert " + location.text + " to UTF8. Assuming Latin1 character encoding.");
		}

		/// One transfer of the series, or of the whole study when the location names no series, in
		/// arrival order. It counts only when it ends with success and brings at least the `found`
		/// instances of the C-FIND; otherwise nothing, after one Failure line. Nothing when
		/// cancelled.
		std::optional<std::vector<PacsMatch>> retrieveWhole(DatasetCache const& cache, DicomPacsCommunication& pacs,
		                                                    PacsLocation const& location, std::size_t found,
		                                                    Progress::Task& task, bool withProgress)
		{
			bool const wholeStudy = location.uids.seriesInstanceUID.empty();
			DcmDataset request = identifier(wholeStudy ? "STUDY" : "SERIES", location.uids, false);
			std::vector<PacsMatch> matches;
			std::atomic<int> received{0};
			std::atomic<bool> abort{false};
			ReceivedPixels pixels;
			auto onInstance = [&](std::unique_ptr<DcmDataset> dataset) {
				pixels.take(*dataset);
				convert(cache, location, *dataset);
				std::shared_ptr<DcmDataset> shared(dataset.release());
				Utils::UrlQueries uids{uidOf(*shared, DCM_StudyInstanceUID), uidOf(*shared, DCM_SeriesInstanceUID),
				                       uidOf(*shared, DCM_SOPInstanceUID)};
				matches.push_back({uids, pacs.connectionConfiguration().generateUri(uids), shared, false});
				received.store(static_cast<int>(matches.size()));
			};
			HeldRecords held(pacs);
			DicomPacsCommunication::RetrieveResult outcome;
			bool const get = location.record.cgetRetrieve;
			std::shared_future<void> retrieval = std::async(std::launch::async, [&]() {
				                                     outcome = get ? pacs.sendGetRequest(model, request, onInstance, &abort)
				                                                   : pacs.sendMoveRequest(model, request, onInstance, &abort);
			                                     }).share();
			waitPolling(retrieval, withProgress ? &task : nullptr, &received, abort);
			if (abort.load())
				return std::nullopt;
			if (!outcome.succeeded() || matches.size() < found)
			{
				cache.registerError(Error::NetworkRequestFailed, Error::Failure,
				                    fmt::format("The retrieval of {} {} from {} failed: {} of {} instances arrived{}",
				                                wholeStudy ? "study" : "series",
				                                wholeStudy ? location.uids.studyInstanceUID : location.uids.seriesInstanceUID,
				                                location.text, matches.size(), found,
				                                failureDetail(pacs, held, outcome, matches.empty())));
				return std::nullopt;
			}
			held.passOn(cache);
			return matches;
		}

		/// One IMAGE-level request per match not taken from the cache, in match order; a match
		/// whose request delivered nothing loses its dataset after a Failure line. When a request
		/// gets no answer at all, the peer is not asked for the rest. False when cancelled.
		bool retrieveEach(DatasetCache const& cache, DicomPacsCommunication& pacs, PacsLocation const& location,
		                  std::vector<PacsMatch>& matches, Progress::Task& task)
		{
			bool unreachable = false;
			ReceivedPixels pixels;
			for (std::size_t i = 0; i < matches.size(); ++i)
			{
				task.setCurrentStep(static_cast<int>(i));
				if (task.wasCanceled())
					return false;
				PacsMatch& match = matches[i];
				if (match.cached)
					continue;
				if (unreachable)
					continue;
				std::shared_ptr<DcmDataset> delivered;
				auto onInstance = [&](std::unique_ptr<DcmDataset> dataset) {
					pixels.take(*dataset);
					convert(cache, location, *dataset);
					delivered = std::shared_ptr<DcmDataset>(dataset.release());
				};
				DcmDataset request = identifier("IMAGE", match.uids, true);
				HeldRecords held(pacs);
				// On a thread of its own, so that a cancellation reaches even an instance that
				// arrives slowly.
				std::atomic<bool> abort{false};
				DicomPacsCommunication::RetrieveResult outcome;
				std::shared_future<void> const retrieval =
				    std::async(std::launch::async, [&]() {
					    outcome = location.record.cgetRetrieve ? pacs.sendGetRequest(model, request, onInstance, &abort)
					                                           : pacs.sendMoveRequest(model, request, onInstance, &abort);
				    }).share();
				waitPolling(retrieval, &task, nullptr, abort);
				if (abort.load())
					return false;
				match.dataset = delivered;
				if (delivered)
				{
					held.passOn(cache);
					continue;
				}
				unreachable = !outcome.answered;
				std::size_t const left = unreachable ? static_cast<std::size_t>(std::count_if(
				                                           matches.begin() + static_cast<std::ptrdiff_t>(i) + 1, matches.end(),
				                                           [](PacsMatch const& m) { return !m.cached; }))
				                                     : 0;
				cache.registerError(Error::NetworkRequestFailed, Error::Failure,
				                    "Instance " + match.uids.sopInstanceUID + " was not retrieved" +
				                        failureDetail(pacs, held, outcome, true) +
				                        (left ? fmt::format(" The {} instances after it were not asked for.", left) : ""));
			}
			return true;
		}
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromPacs(Filesystem::Url const& url,
	                                                                    std::vector<std::string>* names, Progress* progress)
	{
		std::optional<PacsLocation> const location = readLocation(*this, url, displayText(url));
		if (!location)
			return {};
		DicomPacsConfiguration const& record = location->record;
		if (logAccepts(Log::Trace, category))
			logMessage(Log::Trace, category,
			           "Connecting to PACS server: " + record.host + ":" + std::to_string(record.port) + " (" + record.aeTitle +
			               "), client: " + record.clientAeTitle + ":" + std::to_string(record.clientPort));
		DicomPacsCommunication pacs(record);

		std::optional<std::vector<PacsMatch>> matches = findMatches(*this, pacs, *location, progress);
		if (!matches)
			return {};
		Progress::Task task(progress, static_cast<int>(matches->size()), "Loading Files...");
		if (!takeCached(*this, *matches, task))
			return {};
		bool const anyCached = std::any_of(matches->begin(), matches->end(), [](PacsMatch const& m) { return m.cached; });
		if (anyCached || !location->uids.sopInstanceUID.empty())
		{
			if (!retrieveEach(*this, pacs, *location, *matches, task))
				return {};
		}
		else
		{
			matches = retrieveWhole(*this, pacs, *location, matches->size(), task, progress != nullptr);
			if (!matches)
				return {};
		}
		std::vector<std::shared_ptr<DcmDataset>> result = keepPacsMatches(*matches);
		if (names)
			names->insert(names->end(), result.size(), location->text);
		return result;
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::keepPacsMatches(std::vector<PacsMatch> const& matches)
	{
		std::vector<std::shared_ptr<DcmDataset>> result;
		result.reserve(matches.size());
		for (PacsMatch const& match : matches)
		{
			if (!match.dataset)
				continue;
			Filesystem::Url const key = normalize(match.uri);
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			if (CacheItem* item = m_store.get(key))
				result.push_back(item->dataset);
			else if (match.cached)  // left the store since it was taken
				result.push_back(match.dataset);
			else
			{
				// Keyed by the original UIDs (the URI was made before), so a later load finds it.
				Measured const measured = measureAndDeidentify(*match.dataset, currentProfile());
				store(match.dataset, match.uri, measured);
				result.push_back(match.dataset);
			}
		}
		return result;
	}
}
