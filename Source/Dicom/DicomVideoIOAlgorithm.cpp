/*
 * Turns a DICOM dataset holding H.264 video into a host stream without decoding it. compute loads
 * the location through the dataset cache and passes the single dataset to loadVideoStream. That
 * function checks the transfer syntax, gathers the encapsulated fragments, writes them to a
 * private temporary file and hands the file to the host's video-file stream algorithm. Cache
 * errors reach collectError through a handler registered in the constructor, and printErrors logs
 * and clears them after each compute. A caller's own handler can be registered beside it, and the
 * destructor removes both.
 */
#include <Dicom/DicomVideoIOAlgorithm.h>

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomSharedDataset.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomErrorSummary.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomPrivateFolder.h>

#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Filesystem.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/AlgorithmFactory.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <utility>

namespace Tessaron
{
	namespace
	{
		char const* const logCategory = "DicomVideoIOAlgorithm";

		// Logs at Error under this category and returns null, so each failure path of
		// loadVideoStream is a single return.
		std::unique_ptr<Data> refuse(std::string const& message)
		{
			Dicom::logMessage(Log::Error, logCategory, message);
			return nullptr;
		}
	}

	struct DicomVideoIOAlgorithm::Impl
	{
		// Cache reports gathered between loads; the two ids are the cache's tokens for the
		// collector and the user handler, kept so both can be unregistered.
		Dicom::ErrorSummary errors;
		void* cacheCollectorId = nullptr;
		void* cacheUserHandlerId = nullptr;
	};

	DicomVideoIOAlgorithm::DicomVideoIOAlgorithm()
	    : IoAlgorithm(IoAlgorithm::Read, 1)
	    , m_impl(std::make_unique<Impl>())
	    , m_cache(std::make_shared<Dicom::DatasetCache>(2048))
	    , m_registry(Dicom::IOD_Registry::createDefault())
	{
		DicomPluginSettings settings;
		// The bound given at construction is replaced at once by the plug-in's cacheSize setting.
		m_cache->setMaxCost(settings.cacheSize.value());
		// The collector writes into this instance's error table, so its id is kept for removal in
		// the destructor.
		m_impl->cacheCollectorId = m_cache->registerErrorHandler([this](Dicom::Error const& error) { collectError(error); });
		Dicom::Utils::setDcmLogLevel(settings.dcmtkLogLevel.value(), settings.anonymisePatients.value());
	}

	DicomVideoIOAlgorithm::~DicomVideoIOAlgorithm()
	{
		// The handlers point at this algorithm; the cache is shared and might outlive it.
		m_cache->unregisterErrorHandler(m_impl->cacheUserHandlerId);
		m_cache->unregisterErrorHandler(m_impl->cacheCollectorId);
	}

	bool DicomVideoIOAlgorithm::createCompatible(DataList const& input, Algorithm** algorithm)
	{
		// Only an empty input list is accepted; with a null `algorithm` the call just answers
		// whether one could be made.
		if (!input.empty())
			return false;
		if (algorithm)
			*algorithm = new DicomVideoIOAlgorithm;
		return true;
	}

	void DicomVideoIOAlgorithm::configure(Properties const* properties)
	{
		IoAlgorithm::configure(properties);
		if (properties)
			m_registry->configure(properties->subProperties("extensions"));
	}

	void DicomVideoIOAlgorithm::configuration(Properties* properties) const
	{
		IoAlgorithm::configuration(properties);
		if (!properties)
			return;
		Properties* extensions = properties->subProperties("extensions", true);
		m_registry->configuration(extensions);
		for (std::string const& name : extensions->paramNames())
			extensions->setParamAttributes(name, "useroption: r");
	}

	void DicomVideoIOAlgorithm::compute()
	{
		// The previous output is dropped first, so a failed load never leaves old data to be
		// taken.
		m_output.clear();
		Filesystem::Url const url = Dicom::Utils::parseUserInput(location());
		std::vector<std::string> names;
		// Pixel values are not read here. loadVideoStream reads the fragments later and copies the
		// dataset first when values are still in the file.
		auto datasets = m_cache->load(url, &names, nullptr, Dicom::DatasetCache::ValuesRead::AllButPixels);
		// Null entries are removed before counting, so only datasets that actually loaded count
		// towards the required one.
		datasets.erase(std::remove(datasets.begin(), datasets.end(), nullptr), datasets.end());
		// Zero or several datasets are an error: the count is logged, the collected errors are
		// printed and the status becomes 1.
		if (datasets.size() != 1)
		{
			Dicom::logMessage(Log::Error, logCategory,
			                  "Expected one video dataset at " + location() + ", found " + std::to_string(datasets.size()));
			printErrors();
			setStatus(1);
			return;
		}

		m_output.add(loadVideoStream(datasets.front()));
		printErrors();
		// The status follows whether a stream reached the output.
		setStatus(m_output.empty() ? 1 : 0);
	}

	OwningDataList DicomVideoIOAlgorithm::takeOutput()
	{
		return std::move(m_output);
	}

	std::unique_ptr<Data> DicomVideoIOAlgorithm::loadVideoStream(std::shared_ptr<DcmDataset> dataset)
	{
		if (!dataset)
			return refuse("Could not find pixel data");
		// A cache's dataset is read by its other holders meanwhile, and the caller's stays as it
		// was: this call reads a copy of its own when the dataset is shared or when fragments still
		// in the file are to be read into it.
		if (std::unique_ptr<DcmDataset> own = Dicom::SharedDataset::copyIfShared(*dataset))
			dataset = std::move(own);
		else if (Dicom::Utils::valuesLeftInFile(*dataset).file)
			dataset = std::make_shared<DcmDataset>(*dataset);
		if (dataset->getCurrentXfer() != EXS_MPEG4HighProfileLevel4_1)
			return refuse("Unsupported video format (transfer syntax isn't EXS_MPEG4HighProfileLevel4_1)");

		// A second Pixel Data in a nested item leaves it open which one is the video.
		DcmStack pixelDataElements;
		dataset->findAndGetElements(DCM_PixelData, pixelDataElements);
		if (pixelDataElements.card() != 1)
			return refuse("Could not find pixel data");

		// getPixelItem only proves that a non-empty item with a readable buffer exists. That item
		// may be the offset table, and its bytes are not used; the stream is gathered separately
		// below.
		DcmPixelItem* item = getPixelItem(pixelDataElements.top());
		if (!item)
			return refuse("Could not find pixel item");
		Uint8* bytes = nullptr;
		if (item->getUint8Array(bytes).bad() || !bytes)
			return refuse("Could not find pixel buffer");

		// The stream may be split over several fragments, and a filled basic offset table is not
		// part of it: the file gets every fragment after the table, in order.
		std::string videoBytes;
		DcmPixelSequence* sequence = nullptr;
		auto* pixelData = dynamic_cast<DcmPixelData*>(pixelDataElements.top());
		// The element is asked directly for the H.264 representation. Without one, videoBytes
		// stays empty and the load is refused.
		if (pixelData && pixelData->getEncapsulatedRepresentation(EXS_MPEG4HighProfileLevel4_1, nullptr, sequence).good() && sequence)
			for (unsigned long i = 1; i < sequence->card(); ++i)
			{
				DcmPixelItem* fragment = nullptr;
				Uint8* fragmentBytes = nullptr;
				// Empty fragments and fragments whose buffer cannot be read are skipped rather
				// than treated as errors; every other fragment is appended at its full length.
				if (sequence->getItem(fragment, i).good() && fragment && fragment->getLength() != 0 &&
				    fragment->getUint8Array(fragmentBytes).good() && fragmentBytes)
					videoBytes.append(reinterpret_cast<char const*>(fragmentBytes), fragment->getLength());
			}
		if (videoBytes.empty())
			return refuse("Could not find pixel item");

		// The stream is patient data: it goes to a folder only this user can enter, as a new file
		// only this user can read.
		std::string reason;
		// privateFolder puts the cause of a failure in `reason`, which becomes part of the logged
		// message.
		std::string const folder = Dicom::Utils::privateFolder(Filesystem::tempDirectory().string(), &reason);
		if (folder.empty())
			return refuse("Could not write the video: " + reason);
		Filesystem::Path const path = Filesystem::Path(folder) / Filesystem::randomPath("%%%%-%%%%-%%%%-%%%%.mpg");
		if (!Dicom::Utils::writeNewPrivateFile(path.string(), videoBytes.data(), videoBytes.size()))
			return refuse("Could not write the video to " + path.string());

		// The stream plug-in is looked up by name at run time; when it is absent, the written file
		// is removed before refusing.
		std::unique_ptr<Algorithm> streamAlgorithm = FactoryRegistry::get().instantiateAlgorithm("Stream.VideoStreamIoFile", DataList());
		if (!streamAlgorithm)
		{
			Filesystem::remove(path);
			return refuse("Failed to create a Video File Stream (is the TessaronStream plugin present?)");
		}

		Properties properties;
		properties.setParam("location", path.string());
		// The stream algorithm gets the file location and mode 0 and is computed at once. Its
		// first output of any type is taken as the stream, and the rest goes away with the local
		// list.
		properties.setParam("mode", 0);
		streamAlgorithm->configure(&properties);
		streamAlgorithm->compute();
		OwningDataList output = streamAlgorithm->takeOutput();
		std::unique_ptr<Data> stream = output.extractFirst(Data::ANY);
		if (!stream)
		{
			Filesystem::remove(path);
			return refuse("Failed to create a stream");
		}

		// The file belongs to the stream from now on, whoever ends up owning the stream.
		stream->signalDeleted.connect([path](Data const*) { Filesystem::remove(path); });
		return stream;
	}

	DcmPixelItem* DicomVideoIOAlgorithm::getPixelItem(DcmObject* object)
	{
		auto* pixelData = dynamic_cast<DcmPixelData*>(object);
		if (!pixelData)
			return nullptr;

		E_TransferSyntax transferSyntax = EXS_Unknown;
		DcmRepresentationParameter const* parameter = nullptr;
		// The original representation is the encoding the element was read in; native encodings
		// have no items and give null.
		pixelData->getOriginalRepresentationKey(transferSyntax, parameter);
		if (transferSyntax == EXS_Unknown || !DcmXfer(transferSyntax).isEncapsulated())
			return nullptr;

		DcmPixelSequence* sequence = nullptr;
		if (pixelData->getEncapsulatedRepresentation(transferSyntax, parameter, sequence).bad() || !sequence)
			return nullptr;

		// Item 0 is the basic offset table; it counts when it is the first non-empty item.
		for (unsigned long i = 0; i < sequence->card(); ++i)
		{
			DcmPixelItem* item = nullptr;
			if (sequence->getItem(item, i).good() && item && item->getLength() != 0)
				return item;
		}
		return nullptr;
	}

	void DicomVideoIOAlgorithm::collectError(Dicom::Error const& error)
	{
		m_impl->errors.add(error);
	}

	void DicomVideoIOAlgorithm::printErrors()
	{
		// Warnings are logged at Error with the suffix " errors)", and Minor entries lose their
		// prefix. Clearing afterwards limits each summary to the errors of one compute.
		Dicom::ErrorSummary::Style style;
		style.warningLevel = Log::Error;
		style.warningSuffix = " errors)";
		style.minorPrefix = "";
		m_impl->errors.log("DICOM", style);
		m_impl->errors.clear();
	}

	void DicomVideoIOAlgorithm::registerErrorHandler(std::function<void(Dicom::Error const&)> handler)
	{
		// The old user handler is removed and its id reset first, so the cache holds at most one
		// user handler; an empty function leaves none.
		m_cache->unregisterErrorHandler(m_impl->cacheUserHandlerId);
		m_impl->cacheUserHandlerId = nullptr;
		m_errorHandler = std::move(handler);
		if (m_errorHandler)
			m_impl->cacheUserHandlerId = m_cache->registerErrorHandler(m_errorHandler);
	}
}
