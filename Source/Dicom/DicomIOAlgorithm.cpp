#include <Dicom/DicomIOAlgorithm.h>

#include <Dicom/DatasetCache.h>
#include <Dicom/DatasetHandler.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomErrorSummary.h>
#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomExportSegmentation.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomMemoryValue.h>
#include <Dicom/DicomPlugin.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomSegIoAlgorithm.h>
#include <Dicom/DicomSharedDataset.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/DicomVideoIOAlgorithm.h>
#include <Dicom/DicomdirLinks.h>
#include <Dicom/LoaderFile.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Core/Settings.h>
#include <Host/Core/Threading.h>
#include <Host/Core/String.h>
#include <Host/Lib/DataSourceComponent.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/Plugin.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/Progress.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace Tessaron
{
	namespace
	{
		char const* const segmentationStorageUid = UID_SegmentationStorage;

		/// A dataset of the loading road with the source it came from ("" when the source gave no name).
		struct NamedDataset
		{
			std::shared_ptr<DcmDataset> dataset;
			std::string name;
		};
		using NamedDatasets = std::vector<NamedDataset>;

		/// The names in the user attributes (parameters and sequence blocks, at every depth) that
		/// are neither attribute keywords nor tags, joined by ", "; empty when all are known.
		std::string unknownTagNames(Properties const& tags)
		{
			std::string unknown;
			auto check = [&unknown](std::string const& name) {
				DcmTag tag;
				if (DcmTag::findTagFromName(name.c_str(), tag).bad())
					unknown += (unknown.empty() ? "" : ", ") + name;
			};
			for (Properties::Param const& param : tags.params())
				check(param.name);
			for (Properties const* block : tags.subProperties())
			{
				check(block->name());
				std::string const inner = unknownTagNames(*block);
				if (!inner.empty())
					unknown += (unknown.empty() ? "" : ", ") + inner;
			}
			return unknown;
		}

		/// The first part of a "##"-separated location that the cache cannot take as meant, with
		/// the reason; empty when every part is fine.
		std::string locationRefusal(std::string const& location)
		{
			for (std::string const& part : String::split(location, "##", String::SkipEmptyParts))
			{
				std::string const why = Dicom::DatasetCache::checkLocation(Dicom::Utils::parseUserInput(part));
				if (!why.empty())
					return why;
			}
			return {};
		}

		/// The choices of "compression" as the settings editors read them: the numbers and the
		/// transfer syntaxes they write.
		char const* const compressionKeys = "0,1,2,3,4,5,6,7,8,9";
		char const* const compressionNames =
		    "Implicit VR Little Endian, Explicit VR Little Endian, Deflated Explicit VR Little Endian, "
		    "Explicit VR Big Endian, JPEG Baseline (Process 1) for 8-bit data or JPEG Extended (Process 2 & 4), "
		    "JPEG Lossless (Process 14 SV1), JPEG-LS Lossless, JPEG-LS Near-Lossless, JPEG 2000, JPEG 2000 Lossless Only";

		void dropNullDatasets(NamedDatasets& datasets)
		{
			datasets.erase(std::remove_if(datasets.begin(), datasets.end(), [](NamedDataset const& d) { return !d.dataset; }),
			               datasets.end());
		}

		std::string readText(DcmDataset& dataset, DcmTagKey const& tag)
		{
			OFString value;
			if (dataset.findAndGetOFString(tag, value).bad())
				return {};
			return value.c_str();
		}

		// Shared with the listing of a DICOMDIR.
		using Dicom::fileIdComponents;
		using Dicom::resolveFileId;
	}

	struct DicomIoAlgorithm::Impl
	{
		Dicom::ErrorSummary errorTable;
		Properties tags{"Tags"};
		/// Why the user attributes (or, for writing, the file-name format) of the last configuration
		/// were refused; empty when they were not.
		std::string tagsRefusal;
		Dicom::Error::Code tagsRefusalCode = Dicom::Error::UnsupportedValue;

		/// An image set written slice by slice, kept, like the datasets to write, for the next
		/// `compute`.
		std::unique_ptr<Dicom::ExportDetail::StreamedSlices> streamed;
		/// The datasets of a write nobody asked for that is not slice by slice (one multi-frame
		/// dataset, a segmentation, a structure set), kept for the next `compute`; a multi-frame
		/// dataset's frames refer to the input's memory, whose fingerprint at the first write is kept
		/// beside (one per dataset, 0 for one whose pixels are its own).
		std::vector<std::shared_ptr<DcmDataset>> lent;
		std::vector<std::uint64_t> lentFingerprints;

		/// The datasets of the last image load, let go on a thread of their own (loadImageSets);
		/// waited for by the next image load and when the algorithm is taken apart.
		std::optional<Threading::BackgroundJob> datasetsLetGo;
	};

	// ---- Construction ----

	DicomIoAlgorithm::DicomIoAlgorithm()
	    : DicomIoAlgorithm(DataList(), {}, IoAlgorithm::Read, false, nullptr)
	{
	}

	DicomIoAlgorithm::DicomIoAlgorithm(SharedImageSet* image, IoAlgorithm::IoMode mode, bool folder)
	    : DicomIoAlgorithm(DataList{image}, {}, mode, folder, nullptr)
	{
	}

	DicomIoAlgorithm::DicomIoAlgorithm(SharedImageSet* image, std::vector<SharedImageSet*> const& referencedImages,
	                                   IoAlgorithm::IoMode mode, bool folder)
	    : DicomIoAlgorithm(DataList{image}, referencedImages, mode, folder, nullptr)
	{
	}

	DicomIoAlgorithm::DicomIoAlgorithm(std::vector<SharedImageSet*> const& images,
	                                   std::vector<SharedImageSet*> const& referencedImages, IoAlgorithm::IoMode mode,
	                                   bool folder)
	    : DicomIoAlgorithm(DataList(std::vector<Data*>(images.begin(), images.end())), referencedImages, mode, folder, nullptr)
	{
	}

	DicomIoAlgorithm::DicomIoAlgorithm(std::vector<PointCloud*> pointClouds)
	    : DicomIoAlgorithm(DataList(std::vector<Data*>(pointClouds.begin(), pointClouds.end())), {}, IoAlgorithm::Write, false,
	                       nullptr)
	{
	}

	DicomIoAlgorithm::DicomIoAlgorithm(DataList const& data, std::vector<SharedImageSet*> const& referencedImages,
	                                   IoAlgorithm::IoMode mode, bool folder, std::unique_ptr<Dicom::IOD_Registry> registry)
	    : IoAlgorithm(mode, 4)
	    , m_impl(std::make_unique<Impl>())
	    , m_referencedImages(referencedImages)
	    , m_folder(folder)
	{
		for (Data* d : data)
			if (d)
				m_inputData.add(d);

		m_cache = std::make_shared<Dicom::DatasetCache>(2048);
		m_registry = registry ? std::shared_ptr<Dicom::IOD_Registry>(std::move(registry))
		                      : std::shared_ptr<Dicom::IOD_Registry>(Dicom::IOD_Registry::createDefault());

		{
			Settings hostSettings;
			m_ignoreTransform = hostSettings.ignoreTransform.value();
		}

		DicomPluginSettings settings;
		m_cache->setMaxCost(settings.cacheSize.value());
		Dicom::Utils::setDcmLogLevel(settings.dcmtkLogLevel.value(), settings.anonymisePatients.value());

		m_errors.registerErrorHandler([this](Dicom::Error const& error) {
			collectError(error);
			if (m_userErrorHandler)
				m_userErrorHandler(error);
		});
		m_cacheForwardingId = m_cache->forwardErrors(&m_errors);

		for (auto& handler : m_registry->createDatasetHandlers())
		{
			if (!handler)
				continue;
			std::string const name = handler->displayName();
			m_datasetHandlers.emplace(name, std::move(handler));    // the first handler of a name wins
		}

		for (PluginManager::Entry const& entry : PluginManager::get().plugins())
		{
			if (entry.state != PluginManager::Initialized || !entry.plugin)
				continue;
			auto const* plugin = dynamic_cast<DicomPlugin const*>(entry.plugin);
			if (!plugin)
				continue;
			if (auto provider = plugin->defaultAuthorizationProvider())
			{
				Dicom::logMessage(Log::Trace, "", "Using global AuthorizationProvider from plugin");
				m_cache->setAuthorizationProvider(std::move(provider));
			}
			break;
		}
	}

	DicomIoAlgorithm::~DicomIoAlgorithm()
	{
		// Its IODs report to the error channel, which dies first.
		m_impl->streamed.reset();
		if (m_cache)
			m_cache->unregisterErrorHandler(m_cacheForwardingId);
	}

	// ---- Parameters ----

	void DicomIoAlgorithm::configure(Properties const* p)
	{
		if (!p)
			return;
		IoAlgorithm::configure(p);

		p->param("reconstructVolume", m_reconstructVolume);
		p->param("ignoreDuplicateFrames", m_ignoreDuplicateFrames);
		p->param("autoCropSegmentations", m_autoCropSegmentations);
		p->param("filenameFormat", m_filenameFormat);
		int compression = 0;
		if (p->param("compression", compression))
			m_compression = static_cast<Dicom::Compression>(compression);
		p->param("compressionQuality", m_compressionQuality);
		if (mode() == IoAlgorithm::Write)
		{
			p->param("referencedFiles", m_referencedFiles);
			p->param("overwrite", m_overwrite);
		}

		m_registry->configure(p->subProperties("extensions"));

		m_impl->tags.clear();
		if (Properties const* tags = p->subProperties("Tags"))
			m_impl->tags.copyFrom(*tags);

		p->param("groupDataSetsBy", m_groupDataSetsBy);

		for (auto& [name, handler] : m_datasetHandlers)
			handler->configure(p->subProperties(name));

		// Refused now, before any work, so that the caller can stop with the reason.
		if (status() == RefusedStatus)
			setStatus(-1);
		std::string const unknown = unknownTagNames(m_impl->tags);
		m_impl->tagsRefusal = unknown.empty() ? std::string()
		                                      : "Unknown attribute keyword in Tags: " + unknown +
		                                            " (use DICOM keywords such as PatientName, or tags written as gggg,eeee)";
		m_impl->tagsRefusalCode = Dicom::Error::UnsupportedValue;
		// A file-name format that cannot be used is refused before anything is read or written.
		if (m_impl->tagsRefusal.empty() && mode() == IoAlgorithm::Write)
		{
			m_impl->tagsRefusal = Dicom::ExportDetail::filenameFormatRefusal(m_filenameFormat);
			m_impl->tagsRefusalCode = Dicom::Error::InvalidLocation;
		}
		std::string const refusal = !m_impl->tagsRefusal.empty() || mode() != IoAlgorithm::Read ? m_impl->tagsRefusal
		                                                                                        : locationRefusal(location());
		if (!refusal.empty())
		{
			setStatus(RefusedStatus);
			Dicom::logMessage(Log::Error, "DICOM", refusal);
		}
	}

	void DicomIoAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		IoAlgorithm::configuration(p);

		p->setParam("reconstructVolume", m_reconstructVolume, true);
		p->setParamAttributes("reconstructVolume", "label: 'Reconstruct volume', useroption: r");
		p->setParam("ignoreDuplicateFrames", m_ignoreDuplicateFrames, true);
		p->setParamAttributes("ignoreDuplicateFrames", "label: 'Ignore duplicated frames', useroption: r");
		p->setParam("autoCropSegmentations", m_autoCropSegmentations, true);
		// Kept for stored configurations; it acts on no road, so a save does not offer it.
		p->setParamAttributes("autoCropSegmentations", "label: 'Auto crop segmentations', useroption: r");
		// "useroption: w": they act on the writing road only, so that a read offers none of them.
		p->setParam("filenameFormat", m_filenameFormat, std::string());
		p->setParamAttributes("filenameFormat", "useroption: w");
		p->setParam("compression", static_cast<int>(m_compression), 0);
		p->setParamType("compression", 8);
		p->setParamAttributes("compression",
		                      Properties::Attributes{{"values", compressionNames}, {"keys", compressionKeys}, {"useroption", "w"}});
		p->setParam("compressionQuality", m_compressionQuality, 90);
		p->setParamAttributes("compressionQuality", Properties::Attributes{{"min", "1"}, {"max", "100"}, {"useroption", "w"}});
		if (mode() == IoAlgorithm::Write)
		{
			p->setParam("referencedFiles", m_referencedFiles);
			p->setParam("overwrite", m_overwrite, true);
		}

		Properties* extensions = p->subProperties("extensions", true);
		m_registry->configuration(extensions);
		// The writer runs the enabled extensions too, in their save direction.
		for (std::string const& name : extensions->paramNames())
			extensions->setParamAttributes(name, "useroption: rw");

		for (auto const& [name, handler] : m_datasetHandlers)
		{
			Properties* block = p->subProperties(name, true);
			handler->configuration(block);
			for (std::string const& param : block->paramNames())
				block->addParamAttribute(param, "useroption", "r");
		}
	}

	// ---- Accessors ----

	OwningDataList DicomIoAlgorithm::takeOutput()
	{
		return std::move(m_output);
	}

	int DicomIoAlgorithm::status() const
	{
		return IoAlgorithm::status();
	}

	void DicomIoAlgorithm::setCache(std::shared_ptr<Dicom::DatasetCache> cache)
	{
		if (!cache)
			return;
		m_cache->unregisterErrorHandler(m_cacheForwardingId);
		m_cache = std::move(cache);
		m_cacheForwardingId = m_cache->forwardErrors(&m_errors);
	}

	SharedImageSet* DicomIoAlgorithm::inputImage() const
	{
		return m_inputData.getImage(Data::ANY, Data::OTHER);
	}

	void DicomIoAlgorithm::setReferencedImages(std::vector<SharedImageSet*> const& images)
	{
		m_referencedImages = images;
		DataList input = m_inputData;
		for (SharedImageSet* image : m_referencedImages)
			input.add(image);
		setInput(std::move(input));
	}

	Properties const& DicomIoAlgorithm::tags() const
	{
		return m_impl->tags;
	}

	// ---- Error summary ----

	void DicomIoAlgorithm::registerErrorHandler(std::function<void(Dicom::Error const&)> handler)
	{
		m_userErrorHandler = std::move(handler);
	}

	std::vector<Dicom::Error> DicomIoAlgorithm::caughtErrors() const
	{
		return m_impl->errorTable.errors();
	}

	void DicomIoAlgorithm::collectError(Dicom::Error const& error)
	{
		m_impl->errorTable.add(error);
	}

	void DicomIoAlgorithm::printErrors() const
	{
		// The writing road prints after making the datasets and again after saving them.
		m_impl->errorTable.logNew("DICOM");
	}

	// ---- Data sources ----

	namespace
	{
		/// The URL's text without user name and password: credentials must not travel with the data.
		std::string textWithoutUserInfo(Filesystem::Url const& url)
		{
			std::string text = url.string();
			if (url.user().empty() && url.password().empty())
				return text;
			std::size_t const start = text.find("://");
			if (start == std::string::npos)
				return text;
			std::size_t const authorityEnd = text.find_first_of("/?#", start + 3);
			std::size_t const at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
			if (at == std::string::npos || at < start + 3)
				return text;
			text.erase(start + 3, at + 1 - (start + 3));
			return text;
		}
	}

	void DicomIoAlgorithm::createDataSourceComponent(SharedImageSet& imageSet, Filesystem::Url const& url)
	{
		if (Properties* properties = imageSet.properties())
		{
			properties->setParam("filename", textWithoutUserInfo(url));
			properties->setParam("algorithm", factoryInfo().displayName);
		}

		auto* source = imageSet.components().getOrCreate<DataSourceComponent>();

		Properties configurationWithoutLocation;
		configuration(&configurationWithoutLocation);
		configurationWithoutLocation.removeParam("location");

		std::string const& scheme = url.scheme();
		if (scheme == "pacs" || scheme == "http" || scheme == "https")
		{
			// A host that opens the location again asks its authorization provider for credentials.
			*source += DataSourceComponent::DataSourceInfo(textWithoutUserInfo(url), factoryInfo().identifier,
			                                               std::move(configurationWithoutLocation), 0, {});
		}
		else if (scheme == "file")
		{
			Filesystem::Url withSeries = url;
			if (!withSeries.findSubquery("series"))
			{
				auto* info = imageSet.components().getOrCreate<ImageInfoDataComponent>();
				if (withSeries.query() == info->seriesInstanceUid)
					withSeries.setQuery(std::string());
				withSeries.appendSubquery(Filesystem::Url::Subquery("series", info->seriesInstanceUid));
			}
			*source += DataSourceComponent::DataSourceInfo(withSeries.string(), factoryInfo().identifier,
			                                               std::move(configurationWithoutLocation), 0, {});
		}
	}

	// ---- Roads ----

	void DicomIoAlgorithm::compute()
	{
		m_output.clear();
		setStatus(-1);
		m_impl->errorTable.clear();

		// The location is checked again: it may have been set after `configure`.
		Dicom::Error::Code refusalCode = m_impl->tagsRefusalCode;
		std::string refusal = m_impl->tagsRefusal;
		if (refusal.empty() && mode() == IoAlgorithm::Read)
		{
			refusal = locationRefusal(location());
			refusalCode = Dicom::Error::InvalidLocation;
		}
		if (!refusal.empty())
		{
			m_errors.registerError(refusalCode, Dicom::Error::Failure, refusal);
			printErrors();
			setStatus(RefusedStatus);
			return;
		}

		if (mode() == IoAlgorithm::Read)
			computeRead();
		else
			computeWrite();
	}

	namespace
	{
		/// What a write is asked to export: label maps, RT structure point clouds or images.
		struct WriteInputs
		{
			std::vector<SharedImageSet*> labelMaps;
			std::vector<PointCloud*> rtStructures;
			std::vector<SharedImageSet*> images;

			int kinds() const { return (labelMaps.empty() ? 0 : 1) + (rtStructures.empty() ? 0 : 1) + (images.empty() ? 0 : 1); }
		};

		WriteInputs writeInputsOf(DataList const& data)
		{
			WriteInputs inputs;
			inputs.labelMaps = data.getImages(Data::ANY, Data::LABEL);
			for (PointCloud* cloud : data.getPointClouds())
				if (cloud && cloud->components().get<Dicom::RTStructureDataComponent>())
					inputs.rtStructures.push_back(cloud);
			for (SharedImageSet* image : data.getImages(Data::ANY, Data::OTHER))
				if (image && image->modality() != Data::LABEL)
					inputs.images.push_back(image);
			return inputs;
		}

		void logMixedInputs()
		{
			Dicom::logMessage(Log::Error, "DICOM", "DicomIoAlgorithm cannot export labelmaps, rtstructs and/or images at the same time.");
		}

		/// What the frames lent to each dataset hold now (MemoryValueFactory::fingerprint); 0 for a
		/// dataset whose pixels are its own.
		std::vector<std::uint64_t> lentFingerprints(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
		{
			std::vector<std::uint64_t> fingerprints;
			for (auto const& dataset : datasets)
			{
				DcmElement* pixels = nullptr;
				Dicom::MemoryValueFactory const* lent = dataset && dataset->findAndGetElement(DCM_PixelData, pixels).good() && pixels
				                                           ? Dicom::MemoryValueFactory::lentTo(*pixels)
				                                           : nullptr;
				fingerprints.push_back(lent ? lent->fingerprint() : 0);
			}
			return fingerprints;
		}

		template <class Owners>
		std::vector<DcmDataset*> rawDatasets(Owners const& owners)
		{
			std::vector<DcmDataset*> datasets;
			datasets.reserve(owners.size());
			for (auto const& owner : owners)
				datasets.push_back(owner.get());
			return datasets;
		}

		void logSeveralImages(std::size_t images)
		{
			if (images > 1)
				Dicom::logMessage(Log::Error, "DICOM",
				                  "DicomIoAlgorithm can only export multiple labelmaps at once, but not multiple images. Only the "
				                  "first image will be used.");
		}
	}

	void DicomIoAlgorithm::computeWrite()
	{
		Filesystem::Url const url = Dicom::Utils::parseUserInput(location());
		// When nobody asked for the datasets, an image set is written slice by slice, and a
		// multi-frame dataset lends its frames from the set.
		bool const asked = !m_datasetsToWrite.empty();
		if (!asked && !m_impl->streamed && m_impl->lent.empty() && !prepareStreamedWrite())
			setStatus(2);
		else if (m_impl->streamed)
			setStatus(writeStreamed(url));
		else if (asked)
			setStatus(saveDatasetsToWrite(rawDatasets(m_datasetsToWrite), url, nullptr) - 1);
		else
			setStatus(writeLent(url));
		printErrors();
	}

	int DicomIoAlgorithm::saveDatasetsToWrite(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url,
	                                          Dicom::ExportDetail::DatasetStream const* stream)
	{
		Dicom::ErrorRecorder recorder;
		recorder.forwardErrors(&m_errors);
		// The folder variant writes a folder also for a single slice.
		return Dicom::ExportDetail::saveDatasets(datasets, url, recorder, m_compression, m_compressionQuality, m_filenameFormat,
		                                         progress(), m_folder,
		                                         m_overwrite ? Dicom::ExistingFiles::Replace : Dicom::ExistingFiles::Keep, stream);
	}

	bool DicomIoAlgorithm::prepareStreamedWrite()
	{
		WriteInputs const inputs = writeInputsOf(m_inputData);
		if (inputs.kinds() != 1 || inputs.images.empty())
			return true;
		SharedImageSet& imageSet = *inputs.images.front();
		Dicom::ExportFileType const fileType = m_folder ? Dicom::ExportFileType::Folder : Dicom::ExportFileType::File;
		std::string const writer = Dicom::ExportDetail::chooseWriter(imageSet, m_errors, fileType, *m_registry);
		if (writer.empty())
			return false;
		// A multi-frame file is one dataset: nothing to stream.
		if (m_registry->isMultiFrameIOD(writer))
			return true;
		logSeveralImages(inputs.images.size());
		m_impl->streamed = Dicom::ExportDetail::StreamedSlices::prepare(imageSet, *m_registry, writer, completionRequest(), m_errors);
		return m_impl->streamed != nullptr;
	}

	int DicomIoAlgorithm::writeStreamed(Filesystem::Url const& url)
	{
		Dicom::ExportDetail::StreamedSlices& slices = *m_impl->streamed;
		// What the extensions report while a dataset is made goes to that dataset's recorder.
		Dicom::ExportDetail::ExtensionCalls const extensions(*m_registry, &m_errors);

		// Each dataset is filled on its writer thread just before it is written, and emptied after.
		std::vector<std::unique_ptr<DcmDataset>> datasets(slices.size());
		for (auto& dataset : datasets)
			dataset = std::make_unique<DcmDataset>();
		// The first is made here: the transfer syntax is chosen from it.
		if (datasets.empty() || !slices.make(0, *datasets.front(), m_errors, extensions))
			return -1;
		Dicom::ExportDetail::DatasetStream stream;
		stream.complete = [&](std::size_t index, Dicom::ErrorRecorder const& recorder) {
			return index == 0 || slices.make(index, *datasets[index], recorder, extensions);
		};
		stream.release = [&](std::size_t index) { slices.release(index, *datasets[index]); };
		return saveDatasetsToWrite(rawDatasets(datasets), url, &stream) - 1;
	}

	int DicomIoAlgorithm::writeLent(Filesystem::Url const& url)
	{
		if (m_impl->lent.empty())
		{
			m_impl->lent = makeDatasetsToWrite(true);
			m_impl->lentFingerprints = lentFingerprints(m_impl->lent);
		}
		else if (lentFingerprints(m_impl->lent) != m_impl->lentFingerprints)
		{
			m_errors.registerError(Dicom::Error::InconsistentInput, Dicom::Error::Failure,
			                       "The pixels of the image set changed after an earlier save wrote them; they are not written "
			                       "again under that save's instance UID. Release the datasets to write to save the image set "
			                       "as a new instance.");
			return -1;
		}
		if (m_impl->lent.empty())
			return 2;
		return saveDatasetsToWrite(rawDatasets(m_impl->lent), url, nullptr) - 1;
	}

	void DicomIoAlgorithm::clearDatasetsToWrite()
	{
		m_datasetsToWrite.clear();
		m_impl->streamed.reset();
		m_impl->lent.clear();
		m_impl->lentFingerprints.clear();
	}

	std::vector<std::shared_ptr<DcmDataset>>& DicomIoAlgorithm::createDatasetsToWrite()
	{
		clearDatasetsToWrite();
		m_datasetsToWrite = makeDatasetsToWrite(false);
		return m_datasetsToWrite;
	}

	std::vector<std::shared_ptr<DcmDataset>> DicomIoAlgorithm::makeDatasetsToWrite(bool lendPixels)
	{
		std::vector<std::shared_ptr<DcmDataset>> made;
		WriteInputs const inputs = writeInputsOf(m_inputData);
		Dicom::ExportDetail::SetCompletionRequest const request = completionRequest();
		if (inputs.kinds() == 1 && !inputs.images.empty())
		{
			// Each dataset is completed as it is made.
			logSeveralImages(inputs.images.size());
			Dicom::ExportFileType const fileType = m_folder ? Dicom::ExportFileType::Folder : Dicom::ExportFileType::File;
			for (auto& dataset :
			     Dicom::ExportDetail::exportDatasets(*inputs.images.front(), m_errors, fileType, *m_registry, progress(), &request,
			                                         lendPixels))
				if (dataset)
					made.emplace_back(std::move(dataset));
		}
		else
		{
			if (inputs.kinds() != 1)
				logMixedInputs();
			else
				made = convertLabelMapsOrStructures(inputs.labelMaps, inputs.rtStructures);
			Dicom::ExportDetail::SetCompletion const completion =
			    Dicom::ExportDetail::SetCompletion::prepare(request, made.size(), m_errors);
			for (auto const& dataset : made)
				completion.complete(*dataset, m_errors);
		}
		printErrors();
		return made;
	}

	std::vector<std::shared_ptr<DcmDataset>> DicomIoAlgorithm::convertLabelMapsOrStructures(std::vector<SharedImageSet*> const& labelMaps,
	                                                                                       std::vector<PointCloud*> const& structures)
	{
		// The converters register their reasons and give nothing when they refuse; a dataset
		// item DCMTK cannot create must not escape the algorithm either.
		std::unique_ptr<DcmDataset> dataset;
		try
		{
			dataset = !labelMaps.empty() ? Dicom::exportSegmentationsToDataset(labelMaps, m_errors, false, progress())
			                             : Dicom::exportRTStructToDataset(structures, m_errors, progress());
		}
		catch (Dicom::value_error const& e)
		{
			m_errors.registerError(Dicom::Error::UnsupportedExport, Dicom::Error::Failure, e.what(), e.tag());
		}
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		if (dataset)
			datasets.emplace_back(std::move(dataset));
		return datasets;
	}

	Dicom::ExportDetail::SetCompletionRequest DicomIoAlgorithm::completionRequest() const
	{
		Dicom::ExportDetail::SetCompletionRequest request;
		request.tags = &m_impl->tags;
		request.referencedImages = m_referencedImages;
		request.referencedFiles = m_referencedFiles;
		request.cache = m_cache.get();
		if (!location().empty())
		{
			Filesystem::Url url = Dicom::Utils::parseUserInput(location());
			url.setPassword(std::string());
			request.target = url.scheme() == "file" ? url.toLocalFile() : url.string();
		}
		return request;
	}

	namespace
	{
		/// Study and series queries: a dataset stays when its series matches, or else its study.
		/// The datasets may be de-identified: a query names them by their original UID (the user's)
		/// or by their pseudonym (the one written into data source URLs).
		void keepQueriedStudyOrSeries(NamedDatasets& datasets, Filesystem::Url const& url)
		{
			Dicom::Utils::UrlQueries const queries = Dicom::Utils::parseUrlQueries(url);
			if (queries.seriesInstanceUID.empty() && queries.studyInstanceUID.empty())
				return;
			NamedDatasets kept;
			for (NamedDataset& d : datasets)
			{
				bool const seriesMatches =
				    !queries.seriesInstanceUID.empty() &&
				    Dicom::Utils::sameUidOrPseudonym(readText(*d.dataset, DCM_SeriesInstanceUID), queries.seriesInstanceUID);
				bool const studyMatches =
				    !queries.studyInstanceUID.empty() &&
				    Dicom::Utils::sameUidOrPseudonym(readText(*d.dataset, DCM_StudyInstanceUID), queries.studyInstanceUID);
				if (seriesMatches || studyMatches)
					kept.push_back(std::move(d));
			}
			datasets = std::move(kept);
		}

		/// A dataset of the loan for a reader that may keep it past the part or change it: a copy of
		/// the reader's own, so that the store takes the dataset as its file gave it. Others as they are.
		std::shared_ptr<DcmDataset> apartFromLoan(std::shared_ptr<DcmDataset> dataset, Dicom::DatasetCache::Loan const& loan)
		{
			return dataset && loan.holds(*dataset) ? std::make_shared<DcmDataset>(*dataset) : dataset;
		}
	}

	/// One "##"-separated part of a location on its way through the readers.
	struct DicomIoAlgorithm::ReadPart
	{
		Filesystem::Url url;
		/// The datasets the cache parsed for this part, this part's alone until it is read; then stored.
		Dicom::DatasetCache::Loan loan;
		NamedDatasets datasets;
		NamedDatasets segmentations;
		NamedDatasets videos;
		std::vector<std::pair<Dicom::DatasetHandler const*, Dicom::DatasetHandler::Datasets>> handlerLists;
		std::unordered_map<DcmDataset const*, std::string> namesByDataset;
		/// What is left for the image loader.
		NamedDatasets images;
	};

	void DicomIoAlgorithm::computeRead()
	{
		std::vector<std::string> const parts = String::split(location(), "##", String::SkipEmptyParts);
		m_cancelled = false;

		int const numParts = static_cast<int>(parts.size());
		Progress::Task task = progress() && numParts >= 2 ? progress()->addTask(numParts, std::string())
		                                                  : Progress::Task(nullptr, numParts, std::string());

		for (std::string const& part : parts)
		{
			task.setDescription("Loading series " + std::to_string(task.currentStep() + 1) + "/" +
			                    std::to_string(task.numSteps()) + "...");
			m_cancelled = m_cancelled || task.wasCanceled();
			// The readers below catch per file, series and object; what still escapes costs this
			// part of the location, never the host.
			try
			{
				if (!readPart(part, numParts))
					break;
			}
			catch (std::exception const& e)
			{
				m_errors.registerError(Dicom::Error::Unexpected, Dicom::Error::Failure, "Could not load " + part + ": " + e.what());
			}
			task.incrementStep();
		}

		printErrors();
		if (m_cancelled)
			setStatus(8);
		else
			setStatus(m_output.empty() ? 1 : 0);
	}

	bool DicomIoAlgorithm::readPart(std::string const& part, int numParts)
	{
		ReadPart read;
		read.url = Dicom::Utils::parseUserInput(part);
		loadDatasets(read);
		appendDicomdirImages(read);
		keepQueriedStudyOrSeries(read.datasets, read.url);
		divideAmongReaders(read);
		bool const goOn = !(m_cancelled && numParts >= 2);
		if (goOn)
		{
			loadImageSets(read);
			loadSegmentations(read);
			loadHandledDatasets(read);
			loadVideos(read);
		}
		// The readers are done with the part's datasets, and keep none of the loan's.
		m_cache->settle(std::move(read.loan));
		return goOn;
	}

	void DicomIoAlgorithm::loadDatasets(ReadPart& read)
	{
		// Names pair with datasets only when the source named every one of them.
		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> loaded =
		    m_cache->lend(read.url, &names, progress(), Dicom::DatasetCache::ValuesRead::AllButPixels, read.loan);
		std::size_t const first = read.datasets.size();
		read.datasets.resize(first + loaded.size());
		// What the cache parsed for this load is this load's until the part is read. Datasets
		// that came from the store are read by other loads through it meanwhile: the readers
		// below read copies of this load's own, made on several threads (each copy under its
		// dataset's lock).
		Threading::forEachIndex(loaded.size(), Dicom::fileWorkThreads(loaded.size()), [&](std::size_t i) {
			read.datasets[first + i] = {Dicom::SharedDataset::ownCopy(std::move(loaded[i])), names.size() == loaded.size() ? names[i] : std::string()};
		});
		dropNullDatasets(read.datasets);
	}

	void DicomIoAlgorithm::appendDicomdirImages(ReadPart& read)
	{
		// DICOMDIR files: their image records are appended (and visited in turn). A DICOMDIR that is
		// the location itself is then dropped; one met in a folder stays for the loader, which skips
		// it and says so.
		NamedDatasets& datasets = read.datasets;
		Filesystem::Path const locationPath =
		    read.url.scheme() == "file" ? Filesystem::Path(read.url.toLocalFile()).makeAbsolute() : Filesystem::Path();
		for (std::size_t i = 0; i < datasets.size(); ++i)
		{
			if (!datasets[i].dataset || !Dicom::ElementBase::findIn(*datasets[i].dataset, DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity, false))
				continue;
			if (datasets[i].name.empty())
				continue;    // without its path the referenced files cannot be found
			Filesystem::Path const folder = Filesystem::Path(datasets[i].name).parentPath().makeAbsolute();
			std::vector<std::string> fileIds;
			try
			{
				fileIds = Dicom::dicomdirImageFileIds(datasets[i].name, m_errors);
			}
			catch (std::exception const& e)
			{
				m_errors.registerError(Dicom::Error::LoadFailed, Dicom::Error::Failure,
				                       "Could not read DICOMDIR " + datasets[i].name + " (" + e.what() + ")");
			}
			for (std::string const& fileId : fileIds)
			{
				std::optional<std::vector<std::string>> const components = fileIdComponents(fileId);
				if (!components)
				{
					m_errors.registerError(Dicom::Error::InvalidLocation, Dicom::Error::Warning,
					                       "DICOMDIR " + datasets[i].name + ": invalid Referenced File ID '" + fileId + "' not followed");
					continue;
				}
				std::string const path = resolveFileId(folder, *components);
				std::shared_ptr<DcmDataset> referenced = Dicom::SharedDataset::ownCopy(
				    m_cache->loadFromFile(path, progress(), Dicom::DatasetCache::ValuesRead::AllButPixels));
				if (referenced && !referenced->tagExists(DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity))
					datasets.push_back({referenced, path});
			}
			if (!locationPath.empty() && Filesystem::Path(datasets[i].name).makeAbsolute() == locationPath)
				datasets[i].dataset.reset();
		}
		dropNullDatasets(datasets);
	}

	void DicomIoAlgorithm::divideAmongReaders(ReadPart& read)
	{
		// Segmentations, videos, dataset handlers, and the rest for the image loader.
		NamedDatasets remaining;
		for (NamedDataset& d : read.datasets)
		{
			if (!d.dataset)
				continue;
			OFString sopClass;
			DcmElement* const sopClassElement = Dicom::ElementBase::findIn(*d.dataset, DCM_SOPClassUID, false);
			if (sopClassElement && sopClassElement->getOFString(sopClass, 0).good() && sopClass == segmentationStorageUid)
				read.segmentations.push_back({apartFromLoan(std::move(d.dataset), read.loan), std::move(d.name)});
			else if (d.dataset->getCurrentXfer() == EXS_MPEG4HighProfileLevel4_1)
				read.videos.push_back({apartFromLoan(std::move(d.dataset), read.loan), std::move(d.name)});
			else
				remaining.push_back(std::move(d));
		}
		read.datasets.clear();

		for (NamedDataset const& d : remaining)
			read.namesByDataset.emplace(d.dataset.get(), d.name);
		for (auto const& [handlerName, handler] : m_datasetHandlers)
		{
			Dicom::DatasetHandler::Datasets unclaimed;
			for (NamedDataset const& d : remaining)
				unclaimed.push_back(d.dataset);
			auto [left, taken] = handler->selectDatasets(unclaimed);
			remaining.clear();
			for (auto& dataset : left)
			{
				auto it = read.namesByDataset.find(dataset.get());
				std::string name = it == read.namesByDataset.end() ? std::string() : it->second;
				remaining.push_back({std::move(dataset), std::move(name)});
			}
			for (std::shared_ptr<DcmDataset>& dataset : taken)
			{
				std::shared_ptr<DcmDataset> own = apartFromLoan(dataset, read.loan);
				if (own != dataset)
				{
					auto const name = read.namesByDataset.find(dataset.get());
					if (name != read.namesByDataset.end())
						read.namesByDataset.emplace(own.get(), name->second);
				}
				dataset = std::move(own);
			}
			read.handlerLists.emplace_back(handler.get(), std::move(taken));
		}
		read.images = std::move(remaining);
	}

	void DicomIoAlgorithm::loadImageSets(ReadPart& read)
	{
		std::vector<std::shared_ptr<DcmDataset>> loaderDatasets;
		std::vector<std::string> loaderNames;
		for (NamedDataset& d : read.images)
		{
			loaderDatasets.push_back(std::move(d.dataset));
			loaderNames.push_back(std::move(d.name));
		}
		read.images.clear();

		{
			DicomLoader loader(loaderDatasets, progress(), loaderNames, m_registry);
			loader.setReconstructVolumes(m_reconstructVolume);
			loader.setIgnoreDuplicateFrames(m_ignoreDuplicateFrames);
			loader.forwardErrors(&m_errors);

			for (auto& [imageSet, additional] : loader.loadImagesWithAdditionalData())
			{
				if (m_cancelled)
					break;
				if (!imageSet)
					continue;
				if (m_ignoreTransform && imageSet->size() == 1)
					imageSet->setMatrix(Matrix4d::Identity());
				createDataSourceComponent(*imageSet, read.url);
				if (!additional.empty())
					m_output.add(std::make_unique<DataGroup>(std::move(imageSet), std::move(additional), std::string()));
				else
					m_output.add(std::move(imageSet));
			}
		}
		// The loader took its IODs apart, on this thread, before the datasets they are bound to.
		// Where no cache keeps the datasets (cacheSize=0) this is their last hold: 2,000 of them taken
		// apart one allocation at a time held up the end of the load by 8 ms, and go on a thread of
		// their own meanwhile.
		m_impl->datasetsLetGo.emplace([datasets = std::move(loaderDatasets)]() mutable { datasets.clear(); });
	}

	void DicomIoAlgorithm::loadSegmentations(ReadPart const& read)
	{
		// One reader per object. A broken object is reported and skipped; it must not end the load
		// of the images and the other segmentations.
		for (NamedDataset const& segmentation : read.segmentations)
		{
			std::unique_ptr<SharedImageSet> labelMap;
			// The reader does not know the file: its reports get the file's name here.
			Dicom::ErrorRecorder named;
			named.registerErrorHandler([this, &segmentation](Dicom::Error const& error) {
				Dicom::Error withName = error;
				if (!segmentation.name.empty() && withName.message.rfind(segmentation.name, 0) != 0)
					withName.message = segmentation.name + ": " + withName.message;
				m_errors.registerError(withName);
			});
			try
			{
				Dicom::DicomSegIoAlgorithm segReader;
				labelMap = segReader.loadFromDataset(*segmentation.dataset, progress(), &named);
			}
			catch (Dicom::value_error const& e)
			{
				m_errors.registerError(Dicom::Error::MissingElement, Dicom::Error::Failure,
				                       std::string("Could not read DICOM Segmentation: ") + e.what(), e.tag());
			}
			catch (std::exception const& e)
			{
				m_errors.registerError(Dicom::Error::Unexpected, Dicom::Error::Failure,
				                       "Could not read DICOM Segmentation " + segmentation.name + ": " + e.what());
			}
			if (labelMap)
			{
				createDataSourceComponent(*labelMap, read.url);
				m_output.add(std::move(labelMap));
			}
		}
	}

	void DicomIoAlgorithm::loadHandledDatasets(ReadPart const& read)
	{
		for (auto const& [handler, taken] : read.handlerLists)
			for (std::shared_ptr<DcmDataset> const& dataset : taken)
			{
				OwningDataList data;
				try
				{
					data = handler->loadFromDataset(*dataset, &m_errors, progress());
				}
				catch (std::exception const& e)
				{
					auto const name = read.namesByDataset.find(dataset.get());
					std::string const source = name != read.namesByDataset.end() && !name->second.empty() ? name->second : "a dataset";
					m_errors.registerError(Dicom::Error::Unexpected, Dicom::Error::Failure,
					                       handler->displayName() + " could not load " + source + ": " + e.what());
					continue;
				}
				for (SharedImageSet* imageSet : data.getImages(Data::ANY, Data::OTHER))
					createDataSourceComponent(*imageSet, read.url);
				m_output.append(std::move(data));
			}
	}

	void DicomIoAlgorithm::loadVideos(ReadPart const& read)
	{
		// A video that cannot be opened has been logged by the video loader and adds nothing.
		for (NamedDataset const& video : read.videos)
		{
			try
			{
				if (std::unique_ptr<Data> stream = DicomVideoIOAlgorithm::loadVideoStream(video.dataset))
					m_output.add(std::move(stream));
			}
			catch (std::exception const& e)
			{
				m_errors.registerError(Dicom::Error::Unexpected, Dicom::Error::Failure,
				                       "Could not load the video of " + video.name + ": " + e.what());
			}
		}
	}

	// ---- Variants ----

	namespace
	{
		/// The image sets of the data for a writer: one of any kind, or several label maps.
		bool writableImages(std::vector<SharedImageSet*> const& images)
		{
			if (images.size() == 1)
				return true;
			return std::all_of(images.begin(), images.end(), [](SharedImageSet* s) { return s->modality() == Data::LABEL; });
		}

		/// Point clouds of the data that carry RT structure data, in data order.
		std::vector<PointCloud*> rtStructurePointClouds(DataList const& data)
		{
			std::vector<PointCloud*> clouds;
			for (Data* d : data)
				if (auto* cloud = dynamic_cast<PointCloud*>(d); cloud && cloud->components().get<Dicom::RTStructureDataComponent>())
					clouds.push_back(cloud);
			return clouds;
		}
	}

	DicomIOAlgorithmFile::DicomIOAlgorithmFile(SharedImageSet* image, IoAlgorithm::IoMode mode)
	    : DicomIoAlgorithm(image, mode, false)
	{
	}

	DicomIOAlgorithmFile::DicomIOAlgorithmFile(std::vector<SharedImageSet*> const& images, IoAlgorithm::IoMode mode)
	    : DicomIoAlgorithm(images, {}, mode, false)
	{
	}

	DicomIOAlgorithmFile::DicomIOAlgorithmFile(std::vector<PointCloud*> const& pointClouds)
	    : DicomIoAlgorithm(pointClouds)
	{
	}

	DicomIOAlgorithmFile::~DicomIOAlgorithmFile() = default;

	bool DicomIOAlgorithmFile::createCompatible(DataList const& data, Algorithm** out)
	{
		if (data.empty())
		{
			if (out)
				*out = new DicomIOAlgorithmFile(nullptr, IoAlgorithm::Read);
			return true;
		}
		std::vector<SharedImageSet*> const images = data.getImages(Data::ANY, Data::OTHER);
		if (images.empty())
		{
			std::vector<PointCloud*> const clouds = rtStructurePointClouds(data);
			if (clouds.empty())
				return false;
			if (out)
				*out = new DicomIOAlgorithmFile(clouds);
			return true;
		}
		if (!writableImages(images))
			return false;
		if (out)
			*out = new DicomIOAlgorithmFile(images, IoAlgorithm::Write);
		return true;
	}

	int DicomIOAlgorithmFile::supportedLocations() const
	{
		return IoAlgorithm::FileLocation;
	}

	DicomIOAlgorithmFolder::DicomIOAlgorithmFolder(SharedImageSet* image, IoAlgorithm::IoMode mode)
	    : DicomIoAlgorithm(image, mode, true)
	{
	}

	DicomIOAlgorithmFolder::DicomIOAlgorithmFolder(std::vector<SharedImageSet*> const& images, IoAlgorithm::IoMode mode)
	    : DicomIoAlgorithm(images, {}, mode, true)
	{
	}

	DicomIOAlgorithmFolder::~DicomIOAlgorithmFolder() = default;

	bool DicomIOAlgorithmFolder::createCompatible(DataList const& data, Algorithm** out)
	{
		if (data.empty())
		{
			if (out)
				*out = new DicomIOAlgorithmFolder(nullptr, IoAlgorithm::Read);
			return true;
		}
		std::vector<SharedImageSet*> const images = data.getImages(Data::ANY, Data::OTHER);
		if (images.empty() || !writableImages(images))
			return false;
		if (out)
			*out = new DicomIOAlgorithmFolder(images, IoAlgorithm::Write);
		return true;
	}

	int DicomIOAlgorithmFolder::supportedLocations() const
	{
		return IoAlgorithm::FolderLocation;
	}

	void DicomIOAlgorithmFolder::configure(Properties const* properties)
	{
		DicomIoAlgorithm::configure(properties);
	}

	void DicomIOAlgorithmFolder::configuration(Properties* properties) const
	{
		DicomIoAlgorithm::configuration(properties);
	}

	DicomIOAlgorithmBrowser::DicomIOAlgorithmBrowser()
	    : DicomIoAlgorithm(nullptr, IoAlgorithm::Read, false)
	{
	}

	DicomIOAlgorithmBrowser::~DicomIOAlgorithmBrowser() = default;

	bool DicomIOAlgorithmBrowser::createCompatible(DataList const& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new DicomIOAlgorithmBrowser();
		return true;
	}

	int DicomIOAlgorithmBrowser::supportedLocations() const
	{
		return IoAlgorithm::FileOrFolderLocation;
	}

	void DicomIOAlgorithmBrowser::configure(Properties const* properties)
	{
		DicomIoAlgorithm::configure(properties);
	}

	void DicomIOAlgorithmBrowser::configuration(Properties* properties) const
	{
		DicomIoAlgorithm::configuration(properties);
	}
}
