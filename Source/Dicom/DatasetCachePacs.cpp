#include <Dicom/DatasetCache.h>

#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Lib/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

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
		record.anonymizationProfile = DicomPluginSettings().anonymisePatients.value();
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

		Utils::UrlQueries const queries = Utils::parseUrlQueries(url);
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
			matches.clear();
			DcmDataset seriesIdentifier;
			put(seriesIdentifier, DCM_QueryRetrieveLevel, "SERIES");
			put(seriesIdentifier, DCM_StudyInstanceUID, queries.studyInstanceUID);
			put(seriesIdentifier, DCM_SeriesInstanceUID, queries.seriesInstanceUID);
			std::atomic<int> received{0};
			std::atomic<bool> abort{false};
			auto onSeries = [&](std::unique_ptr<DcmDataset> dataset) {
				convert(*dataset);
				std::shared_ptr<DcmDataset> shared(dataset.release());
				matches.push_back({record.generateUri(*shared), shared, false});
				received.store(static_cast<int>(matches.size()));
			};
			std::shared_future<void> retrieval = std::async(std::launch::async, [&]() {
				                                     if (record.cgetRetrieve)
					                                     pacs.sendGetRequest(model, seriesIdentifier, onSeries, &abort);
				                                     else
					                                     pacs.sendMoveRequest(model, seriesIdentifier, onSeries, &abort);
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
		}
		else
		{
			for (std::size_t i = 0; i < matches.size(); ++i)
			{
				task.setCurrentStep(static_cast<int>(i));
				if (task.wasCanceled())
					return {};
				if (matches[i].cached)
					continue;
				DatasetsWithURI& match = matches[i];
				auto onInstance = [&](std::unique_ptr<DcmDataset> dataset) {
					convert(*dataset);
					match.dataset = std::shared_ptr<DcmDataset>(dataset.release());
				};
				// The request's identifier is the match's current dataset, which the callback
				// replaces: keep it alive for the whole request.
				std::shared_ptr<DcmDataset> requestIdentifier = match.dataset;
				if (record.cgetRetrieve)
					pacs.sendGetRequest(model, *requestIdentifier, onInstance, nullptr);
				else
					pacs.sendMoveRequest(model, *requestIdentifier, onInstance, nullptr);
			}
		}

		std::vector<std::shared_ptr<DcmDataset>> result;
		result.reserve(matches.size());
		for (DatasetsWithURI& match : matches)
		{
			Filesystem::Url const key = normalize(match.uri);
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			std::shared_ptr<DcmDataset> taken;
			if (CacheItem* item = m_store.get(key))
				taken = item->dataset;
			else if (match.cached)
				taken = match.dataset;
			else
			{
				addDataset(match.dataset, match.uri);
				taken = match.dataset;
			}
			result.push_back(std::move(taken));
			if (names)
				names->push_back(locationText);
		}
		return result;
	}
}
