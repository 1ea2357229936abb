#include <Dicom/DatasetCache.h>

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPacsCommunication.h>

#include <Host/Lib/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

namespace Tessaron::Dicom
{
	namespace
	{
		char const* const category = "DICOM";

		/// One instance of the location: its own "pacs" URL (the cache key) and its dataset,
		/// first the C-FIND answer, later the cached or retrieved instance.
		struct DatasetsWithURI
		{
			Filesystem::Url uri;
			std::shared_ptr<DcmDataset> dataset;
			bool cached = false;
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

		bool waitReady(std::shared_future<void> const& future)
		{
			return future.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)) ==
			       std::future_status::ready;
		}
	}

	std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromPacs(Filesystem::Url const& url,
	                                                                    std::vector<std::string>* names, Progress* progress)
	{
		DicomPacsConfiguration record = DicomPacsConfiguration::fromUri(url);
		// The requester hands everything on as the peer sent it: the C-FIND answers become the
		// identifiers of the per-instance requests and must carry the UIDs the peer knows. What is
		// returned is de-identified once, below.
		record.anonymizationProfile = AnonymizationProfile::None;
		std::string const locationText = displayText(url);
		if (!record.isValid())
		{
			registerError(Error::InvalidLocation, Error::Failure, "Malformed PACS url: " + locationText);
			return {};
		}
		if (logAccepts(Log::Trace, category))
			logMessage(Log::Trace, category,
			           "Connecting to PACS server: " + record.host + ":" + std::to_string(record.port) + " (" + record.aeTitle +
			               "), client: " + record.clientAeTitle + ":" + std::to_string(record.clientPort));

		Utils::UrlQueries queries = Utils::parseUrlQueries(url);
		queries.studyInstanceUID = peerUid(queries.studyInstanceUID);
		queries.seriesInstanceUID = peerUid(queries.seriesInstanceUID);
		queries.sopInstanceUID = peerUid(queries.sopInstanceUID);
		// Without it the C-FIND and the retrieval would match every study the peer holds.
		if (queries.studyInstanceUID.empty())
		{
			registerError(Error::InvalidLocation, Error::Failure, "A pacs location needs a study UID");
			return {};
		}
		DicomPacsCommunication pacs(record);
		pacs.forwardErrors(this);

		auto identifier = std::make_shared<DcmDataset>();
		put(*identifier, DCM_QueryRetrieveLevel, "IMAGE");
		put(*identifier, DCM_StudyInstanceUID, queries.studyInstanceUID);
		put(*identifier, DCM_SeriesInstanceUID, queries.seriesInstanceUID);
		for (DcmTagKey const& tag : {DCM_InstanceNumber, DCM_ImageType, DCM_Columns, DCM_Rows, DCM_SamplesPerPixel,
		                             DCM_BitsAllocated, DCM_NumberOfFrames})
			put(*identifier, tag, std::string());

		std::vector<DatasetsWithURI> matches;
		if (!queries.sopInstanceUID.empty())
		{
			put(*identifier, DCM_SOPInstanceUID, queries.sopInstanceUID);
			matches.push_back({record.generateUri(*identifier), identifier, false});
			if (logAccepts(Log::Trace, category))
				logMessage(Log::Trace, category, "Find request for image from PACS: " + matches.back().uri.string());
		}
		else
		{
			put(*identifier, DCM_SOPInstanceUID, std::string());
			auto onMatch = [&matches, &record](std::unique_ptr<DcmDataset> dataset) {
				dataset->convertToUTF8();  // a failed conversion leaves the answer as it came
				std::shared_ptr<DcmDataset> shared(dataset.release());
				matches.push_back({record.generateUri(*shared), shared, false});
				if (logAccepts(Log::Trace, category))
					logMessage(Log::Trace, category, "Find request for image from PACS: " + matches.back().uri.string());
			};
			auto request =
			    pacs.sendFindRequestAsync(DicomPacsCommunication::StudyRootInformationModel, *identifier, onMatch, nullptr);
			if (progress)
			{
				Progress::Task task(progress, 0, "Loading Files...");
				while (!waitReady(request.future))
				{
					task.update();
					if (task.wasCanceled())
						request.abortFlag->store(true, std::memory_order_release);
				}
			}
			else
				request.future.wait();
			if (request.abortFlag->load())
				return {};
		}

		Progress::Task task(progress, static_cast<int>(matches.size()), "Loading Files...");
		bool anyCached = false;
		for (std::size_t i = 0; i < matches.size(); ++i)
		{
			task.setCurrentStep(static_cast<int>(i));
			if (task.wasCanceled())
				return {};
			if (auto dataset = loadFromCache(matches[i].uri))
			{
				matches[i].dataset = dataset;
				matches[i].cached = true;
				anyCached = true;
			}
		}

		auto const model = DicomPacsCommunication::StudyRootInformationModel;
		auto convert = [this, &locationText](DcmDataset& dataset) {
			if (dataset.convertToUTF8().bad())
				registerError(Error::CharacterSetConversion, Error::Minor,
				              "Cannot convert " + locationText + " to UTF8. Assuming Latin1 character encoding.");
		};

		if (!anyCached && queries.sopInstanceUID.empty())
		{
			// One transfer of the series, or of the whole study when the location names no series.
			// It counts only when it ends with success and brings at least what the C-FIND found.
			std::size_t const found = matches.size();
			matches.clear();
			DcmDataset transferIdentifier;
			bool const wholeStudy = queries.seriesInstanceUID.empty();
			put(transferIdentifier, DCM_QueryRetrieveLevel, wholeStudy ? "STUDY" : "SERIES");
			put(transferIdentifier, DCM_StudyInstanceUID, queries.studyInstanceUID);
			if (!wholeStudy)
				put(transferIdentifier, DCM_SeriesInstanceUID, queries.seriesInstanceUID);
			std::atomic<int> received{0};
			std::atomic<bool> abort{false};
			auto onSeries = [&](std::unique_ptr<DcmDataset> dataset) {
				convert(*dataset);
				std::shared_ptr<DcmDataset> shared(dataset.release());
				matches.push_back({record.generateUri(*shared), shared, false});
				received.store(static_cast<int>(matches.size()));
			};
			DicomPacsCommunication::RetrieveResult outcome;
			std::shared_future<void> retrieval = std::async(std::launch::async, [&]() {
				                                     if (record.cgetRetrieve)
					                                     outcome = pacs.sendGetRequest(model, transferIdentifier, onSeries, &abort);
				                                     else
					                                     outcome = pacs.sendMoveRequest(model, transferIdentifier, onSeries, &abort);
			                                     }).share();
			if (progress)
			{
				while (!waitReady(retrieval))
				{
					task.setCurrentStep(received.load());
					if (task.wasCanceled())
						abort.store(true, std::memory_order_release);
				}
			}
			else
				retrieval.wait();
			if (abort.load())
				return {};
			if (!outcome.succeeded() || matches.size() < found)
			{
				registerError(Error::NetworkRequestFailed, Error::Failure,
				              fmt::format("The retrieval of {} {} from {} failed: {} of {} instances arrived ({})",
				                          wholeStudy ? "study" : "series",
				                          wholeStudy ? queries.studyInstanceUID : queries.seriesInstanceUID, locationText,
				                          matches.size(), found, outcome.describe()));
				return {};
			}
		}
		else
		{
			for (std::size_t i = 0; i < matches.size(); ++i)
			{
				task.setCurrentStep(static_cast<int>(i));
				if (task.wasCanceled())
					return {};
				DatasetsWithURI& match = matches[i];
				if (match.cached)
					continue;
				std::shared_ptr<DcmDataset> delivered;
				auto onInstance = [&](std::unique_ptr<DcmDataset> dataset) {
					convert(*dataset);
					delivered = std::shared_ptr<DcmDataset>(dataset.release());
				};
				DicomPacsCommunication::RetrieveResult const outcome =
				    record.cgetRetrieve ? pacs.sendGetRequest(model, *match.dataset, onInstance, nullptr)
				                        : pacs.sendMoveRequest(model, *match.dataset, onInstance, nullptr);
				if (delivered)
					match.dataset = std::move(delivered);
				else
				{
					// What is left is the C-FIND answer, without pixel data: never an instance.
					registerError(Error::NetworkRequestFailed, Error::Failure,
					              "Instance " + match.uri.fragment() + " was not retrieved (" + outcome.describe() + ")");
					match.dataset.reset();
				}
			}
		}

		std::vector<std::shared_ptr<DcmDataset>> result;
		result.reserve(matches.size());
		for (DatasetsWithURI& match : matches)
		{
			if (!match.dataset)
				continue;
			Filesystem::Url const key = normalize(match.uri);
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			std::shared_ptr<DcmDataset> taken;
			if (CacheItem* item = m_store.get(key))
				taken = item->dataset;
			else if (match.cached)
				taken = match.dataset;
			else
			{
				// Keyed by the original UIDs (the URI was made before), so a later load finds it.
				Measured const measured = measureAndDeidentify(*match.dataset);
				store(match.dataset, match.uri, measured);
				taken = match.dataset;
			}
			result.push_back(std::move(taken));
			if (names)
				names->push_back(locationText);
		}
		return result;
	}
}
