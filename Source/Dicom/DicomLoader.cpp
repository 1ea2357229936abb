#include <Dicom/DicomLoader.h>

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomSharedDataset.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/EncapsulatedFrameCheck.h>
#include <Dicom/EncapsulatedFrames.h>
#include <Dicom/LoaderFile.h>
#include <Dicom/TagStoreDataComponent.h>
#include <Dicom/VolumeReconstruction.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Platform.h>
#include <Host/Core/Properties.h>
#include <Host/Core/Threading.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/Progress.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <fmt/format.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace Tessaron
{
	namespace
	{
		using Dicom::Error;
		using Dicom::FrameDescriptor;
		using Dicom::IOD;
		using Dicom::logMessage;
		using Dicom::logStream;

		constexpr char const* logCategory = "DICOM";
		constexpr char const* cancelMessage = "The loading was canceled. Images might be incomplete.";

		/// SOP classes whose X-ray modality is taken as CT (reconstructed cross-sections).
		bool isCrossSectionalSopClass(std::string const& uid)
		{
			return uid == "1.2.840.10008.5.1.4.1.1.2" || uid == "1.2.840.10008.5.1.4.1.1.2.1" ||
			       uid == "1.2.840.10008.5.1.4.1.1.13.1.1";
		}

		std::shared_ptr<Dicom::IOD_Registry> registryOrDefault(std::shared_ptr<Dicom::IOD_Registry> registry)
		{
			return registry ? std::move(registry) : std::shared_ptr<Dicom::IOD_Registry>(Dicom::IOD_Registry::createDefault());
		}

		/// Name of dataset i: names[i] when there is one name per dataset, otherwise "".
		std::string nameAt(std::vector<std::string> const& names, std::size_t count, std::size_t i)
		{
			return names.size() == count ? names[i] : std::string();
		}

		DcmDataset* datasetOf(FrameDescriptor const& frame)
		{
			return frame.iod ? frame.iod->dataset() : nullptr;
		}

		/// How messages name an IOD's dataset: its source, else its SOP Instance UID.
		std::string sourceText(IOD const& iod)
		{
			return Dicom::datasetSourceText(iod.sourcePath, iod.dataset());
		}

		/// Number of Frames as the multi-frame IODs take it: an unusable value stands for one frame.
		std::uint64_t declaredFrames(IOD& iod)
		{
			if (iod.NumberOfFrames.exists() && iod.NumberOfFrames.isValid())
				return static_cast<std::uint64_t>(iod.NumberOfFrames.value());
			return 1;
		}

		/// Why the compressed frames of a file cannot be had: it leaves its series, which is built
		/// once more without it.
		struct UndecodableFile
		{
			IOD const* iod = nullptr;
			std::string problem;
		};

		/// Whether slices of `a` and `b` hold the same bytes for the same values.
		bool sameSliceLayout(ImageDescriptor const& a, ImageDescriptor const& b)
		{
			return a.pixelType == b.pixelType && a.width == b.width && a.height == b.height && a.channels == b.channels;
		}

		/// Whether every frame of a non-empty group has the first frame's rescale (NaN never has).
		bool uniformRescale(std::vector<FrameDescriptor> const& group)
		{
			ImageDescriptor const& head = group.front().descriptor;
			return std::all_of(group.begin(), group.end(), [&](FrameDescriptor const& frame) {
				return frame.descriptor.shift == head.shift && frame.descriptor.scale == head.scale;
			});
		}

		std::size_t sliceBytes(MemImage const& memory)
		{
			return memory.byteSize() / static_cast<std::size_t>(std::max(1, memory.descriptor().slices));
		}

		/// How messages start that say why a compressed frame of `source` cannot be had.
		std::string decodeFailureText(DcmDataset& dataset, std::string const& source)
		{
			return "Could not decompress pixel data of " + source + " (" + DcmXfer(dataset.getCurrentXfer()).getXferName() + "): ";
		}

		/// How a frame whose pixels could not be copied is named: its source, and the failures its
		/// IOD recorded as it tried.
		std::string copyFailureText(std::string const& source, std::vector<Error> const& recorded)
		{
			std::string reasons;
			for (Error const& error : recorded)
				if (error.type == Error::Failure)
					reasons += (reasons.empty() ? "" : " ") + error.message;
			return "Could not copy the pixel data of " + source + (reasons.empty() ? "" : " (" + reasons + ")");
		}

		/// The frame-reading jobs in runs for one reader each, in order: consecutive jobs whose first
		/// frame starts in one 2 MiB block of the volume (`frames` frames over `bytes`) share a run,
		/// of at most a quarter of the jobs one of the `threads` readers would take (so that small
		/// compressed frames still decode on every reader). The kernel zeroes a fresh page on its
		/// first touch, which is much of the time it takes to fill a volume from files; readers that
		/// first touch one huge page at once may each zero one, and all but one is thrown away.
		std::vector<std::vector<std::size_t>> jobRunsByBlock(std::vector<std::vector<std::size_t>> const& jobs, std::size_t frames,
		                                                     std::size_t bytes, std::size_t threads)
		{
			constexpr std::size_t block = std::size_t(2) << 20;
			std::size_t const frameBytes = frames == 0 ? 0 : bytes / frames;
			std::size_t const longest = std::max<std::size_t>(1, jobs.size() / std::max<std::size_t>(1, 4 * threads));
			std::vector<std::vector<std::size_t>> runs;
			std::size_t runBlock = 0;
			for (std::size_t job = 0; job < jobs.size(); ++job)
			{
				std::size_t const startBlock = jobs[job].empty() ? runBlock : jobs[job].front() * frameBytes / block;
				if (runs.empty() || startBlock != runBlock || runs.back().size() == longest)
					runs.emplace_back();
				runs.back().push_back(job);
				runBlock = startBlock;
			}
			return runs;
		}

		std::string seriesText(std::string const& uid)
		{
			return uid.empty() ? std::string("without Series Instance UID") : uid;
		}

		/// One record of one fact about several files or frames: the heading, then every item, each
		/// naming its file first.
		std::string listRecord(std::string const& heading, std::vector<std::string> const& items)
		{
			std::string message = heading + ":";
			for (std::size_t k = 0; k < items.size(); ++k)
				message += (k == 0 ? " " : "; ") + items[k];
			return message + ".";
		}

		/// How messages name a frame: its source, with the frame number in a multi-frame file.
		std::string frameText(FrameDescriptor const& frame)
		{
			std::string text = sourceText(*frame.iod);
			if (frame.iod->NumberOfFrames.value(1) > 1)
				text += " frame " + std::to_string(frame.frameIndex + 1);
			return text;
		}

		/// The attributes whose values make two frame layouts differ, and the tag of the first.
		std::pair<std::string, DcmTagKey> layoutDifference(ImageDescriptor const& a, ImageDescriptor const& b)
		{
			std::string names;
			DcmTagKey tag;
			auto const add = [&](char const* name, DcmTagKey const& key) {
				if (names.empty())
					tag = key;
				names += (names.empty() ? "" : ", ") + std::string(name);
			};
			if (a.width != b.width || a.height != b.height)
				add("Rows/Columns", DCM_Rows);
			if (a.channels != b.channels)
				add("Samples per Pixel", DCM_SamplesPerPixel);
			if (a.pixelType != b.pixelType)
				add("Bits Allocated/Pixel Representation", DCM_BitsAllocated);
			if (names.empty())
				add("Pixel Spacing", DCM_PixelSpacing);
			return {names, tag};
		}

		std::string layoutText(ImageDescriptor const& d)
		{
			return fmt::format("{} x {} pixels, {} sample{}, {}-bit {}, spacing {} x {} mm", d.height, d.width, d.channels,
			                   d.channels == 1 ? "" : "s", 8 * d.typeSize(),
			                   d.isFloatingPoint() ? "float" : (d.isSigned() ? "signed" : "unsigned"), d.spacing().y(),
			                   d.spacing().x());
		}

		/// Image Type cut to its first three values (shorter lists stay whole).
		std::vector<std::string> imageTypeKey(IOD& iod)
		{
			std::vector<std::string> type = iod.commonModule.ImageType.value(std::vector<std::string>());
			if (type.size() > 3)
				type.resize(3);
			return type;
		}

		/// One value range per pixel type: burned values must lie strictly inside to keep the type.
		/// Unknown types have no bounds.
		std::pair<double, double> pixelTypeBounds(int pixelType)
		{
			double const inf = std::numeric_limits<double>::infinity();
			switch (pixelType)
			{
			case ImageDescriptor::Byte: return {-128.0, 127.0};
			case ImageDescriptor::UByte: return {0.0, 255.0};
			case ImageDescriptor::Short: return {-32768.0, 32767.0};
			case ImageDescriptor::UShort: return {0.0, 65535.0};
			case ImageDescriptor::Int: return {-2147483648.0, 2147483647.0};
			case ImageDescriptor::UInt: return {0.0, 4294967295.0};
			case ImageDescriptor::Float:
			case ImageDescriptor::HalfFloat:
				return {-static_cast<double>(std::numeric_limits<float>::max()), static_cast<double>(std::numeric_limits<float>::max())};
			case ImageDescriptor::Double: return {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
			default: return {-inf, inf};
			}
		}

		bool isIntegerType(int pixelType)
		{
			switch (pixelType)
			{
			case ImageDescriptor::Byte:
			case ImageDescriptor::UByte:
			case ImageDescriptor::Short:
			case ImageDescriptor::UShort:
			case ImageDescriptor::Int:
			case ImageDescriptor::UInt: return true;
			default: return false;
			}
		}

		bool isNearInteger(double value)
		{
			return std::abs(value - std::round(value)) <= DicomLoader::burnInIntegerTolerance * std::max(1.0, std::abs(value));
		}

		void destroyData(DataList& list)
		{
			for (Data* data : list)
				delete data;
			list = DataList();
		}

		void destroyData(std::vector<DataList>& lists)
		{
			for (DataList& list : lists)
				destroyData(list);
			lists.clear();
		}

		/// The Acquisition Time of a frame's dataset and, where the dataset allows, the absolute
		/// instant of the acquisition (Acquisition DateTime, else Acquisition Date with the time).
		struct AcquisitionInstant
		{
			std::optional<std::chrono::microseconds> time;
			std::optional<Error> timeError;
			std::optional<Dicom::Utils::DateTime> absolute;
		};

		AcquisitionInstant acquisitionInstant(IOD& iod)
		{
			AcquisitionInstant result;
			std::tie(result.time, result.timeError) = Dicom::Utils::parseDICOMTime(iod.commonModule.AcquisitionTime.value(std::string()));
			DcmDataset* dataset = iod.dataset();
			if (!dataset || !result.time)
				return result;
			Dicom::Element<std::string> dateTime(*dataset, DCM_AcquisitionDateTime);
			if (auto [instant, error] = Dicom::Utils::parseDICOMDateTime(dateTime.value(std::string())); instant)
			{
				result.absolute = instant;
				return result;
			}
			Dicom::Element<std::string> date(*dataset, DCM_AcquisitionDate);
			if (auto [day, error] = Dicom::Utils::parseDICOMDate(date.value(std::string())); day)
				result.absolute = Dicom::Utils::DateTime(std::chrono::duration_cast<std::chrono::microseconds>(date::sys_days(*day).time_since_epoch())) + *result.time;
			return result;
		}
	}

	DicomLoader::DicomLoader(std::string const& path, Progress* progress, std::shared_ptr<Dicom::DatasetCache> cache,
	                         std::shared_ptr<Dicom::IOD_Registry> registry)
	    : DicomLoader(std::vector<std::string>{path}, progress, std::move(cache), std::move(registry))
	{
	}

	DicomLoader::DicomLoader(std::vector<std::string> const& paths, Progress* progress, std::shared_ptr<Dicom::DatasetCache> cache,
	                         std::shared_ptr<Dicom::IOD_Registry> registry)
	    : m_progress(progress)
	    , m_registry(registryOrDefault(std::move(registry)))
	{
		setupErrorForwarding();
		addLocations(paths, std::move(cache));
	}

	DicomLoader::DicomLoader(std::vector<RawBuffer> const& buffers, Progress* progress, std::vector<std::string> const& names,
	                         std::shared_ptr<Dicom::IOD_Registry> registry)
	    : m_progress(progress)
	    , m_registry(registryOrDefault(std::move(registry)))
	{
		setupErrorForwarding();
		for (std::size_t i = 0; i < buffers.size(); ++i)
		{
			RawBuffer const& buffer = buffers[i];
			std::shared_ptr<DcmDataset> dataset;
			if (buffer.data && buffer.size > 0)
				dataset = Dicom::Utils::datasetFromBuffer(buffer.data, static_cast<std::size_t>(buffer.size));
			addDataset(std::move(dataset), nameAt(names, buffers.size(), i));
		}
	}

	DicomLoader::DicomLoader(std::shared_ptr<DcmDataset> dataset, Progress* progress, std::shared_ptr<Dicom::IOD_Registry> registry)
	    : DicomLoader(std::vector<std::shared_ptr<DcmDataset>>{std::move(dataset)}, progress, std::vector<std::string>(),
	                  std::move(registry))
	{
	}

	DicomLoader::DicomLoader(std::vector<std::shared_ptr<DcmDataset>> const& datasets, Progress* progress,
	                         std::vector<std::string> const& names, std::shared_ptr<Dicom::IOD_Registry> registry)
	    : m_progress(progress)
	    , m_registry(registryOrDefault(std::move(registry)))
	{
		setupErrorForwarding();
		addDatasets(datasets, names);
	}

	DicomLoader::~DicomLoader()
	{
		// The registry may outlive this loader; its extensions must not keep calling into it.
		for (auto const& [extension, id] : m_extensionHandlers)
			extension->unregisterErrorHandler(id);
		// The IODs go before their datasets, on this thread: taken apart on the file threads, the
		// memory of IODs made on other threads was handed back to those threads' heaps under their
		// locks, at three to four times the processor time for no shorter wait.
		for (Dicom::DatasetIodPair& pair : m_datasets)
			pair.iod.reset();
	}

	void DicomLoader::addLocations(std::vector<std::string> const& paths, std::shared_ptr<Dicom::DatasetCache> cache)
	{
		// A cache made here lives only for this call and nobody else can subscribe to it: unless its
		// records (unreadable files, refused URLs) come here, a bad location would load as
		// "nothing, and no error". A caller's cache keeps its records for the caller.
		void* forwarding = nullptr;
		if (!cache)
		{
			cache = std::make_shared<Dicom::DatasetCache>(0);
			forwarding = cache->forwardErrors(this);
		}

		Progress::Task task(m_progress, static_cast<int>(paths.size()), "Loading file(s)...");
		for (std::string const& path : paths)
		{
			// Asked only while a location is left: a cancel after the last one left nothing out.
			if (&path != &paths.front() && task.wasCanceled())
			{
				registerError(Error::Unspecified, Error::Minor, cancelMessage);
				break;
			}
			Filesystem::Url const url = Dicom::Utils::parseUserInput(path);
			std::vector<std::shared_ptr<DcmDataset>> const datasets =
			    cache->load(url, nullptr, nullptr, Dicom::DatasetCache::ValuesRead::AllButPixels);
			addDatasets(datasets, std::vector<std::string>(datasets.size(), url.path()));
			task.incrementStep();
		}
		if (forwarding)
			cache->unregisterErrorHandler(forwarding);
	}

	void DicomLoader::setupErrorForwarding()
	{
		for (Dicom::Extension* extension : m_registry->extensions())
		{
			if (!extension)
				continue;
			if (void* id = extension->forwardErrors(this))
				m_extensionHandlers.emplace_back(extension, id);
		}
	}

	void DicomLoader::addDataset(std::shared_ptr<DcmDataset> dataset, std::string const& name)
	{
		acceptFile(Dicom::prepareLoaderFile(std::move(dataset), name, *m_registry));
	}

	void DicomLoader::addDatasets(std::vector<std::shared_ptr<DcmDataset>> const& datasets, std::vector<std::string> const& names)
	{
		// Building each file's IOD reads and checks most of its attributes: on a series of many
		// small files that is much of the load's time, done on several threads.
		for (Dicom::LoaderFile& file : Dicom::prepareLoaderFiles(datasets, names, *m_registry, Dicom::fileWorkThreads(datasets.size())))
			acceptFile(std::move(file));
	}

	void DicomLoader::acceptFile(Dicom::LoaderFile file)
	{
		for (Error const& record : file.records)
			registerError(record);
		if (!file.iod)
			return;
		if (Dicom::logAccepts(Log::Trace, logCategory))
			logMessage(Log::Trace, logCategory, "Created '" + file.iodType + "' for " + file.iod->sourcePath);
		// While its pixels are read (on a reader thread), what an IOD records is held back, to be
		// reported in slice order with its name (readGroupFrames).
		IOD const* const source = file.iod.get();
		auto hold = std::make_shared<RecordHold>();
		m_recordHolds[source] = hold;
		file.iod->registerErrorHandler([this, source, hold](Error const& error) {
			if (hold->records)
				hold->records->push_back(error);
			else
				passOnIodRecord(*source, error);
		});
		m_datasets.emplace_back(std::move(file.dataset), std::move(file.iod));
	}

	void DicomLoader::passOnIodRecord(IOD const& source, Error const& error)
	{
		passOnRecord(source, sourceText(source), error);
	}

	void DicomLoader::passOnRecord(IOD const& source, std::string const& name, Error const& error)
	{
		// A module's check does not know the file; two modules may check one attribute, and a
		// general note about an attribute adds nothing to what was told about it in particular.
		Error named = error;
		if (named.message.rfind(name + ": ", 0) != 0)
			named.message = name + ": " + named.message;
		bool const tagged = named.tag != Dicom::TagProxy();
		if (named.type == Error::Minor && tagged && m_toldTags.count({&source, named.tag.key()}))
			return;
		if (!m_told.emplace(&source, named.message).second)
			return;
		if (tagged)
			m_toldTags.emplace(&source, named.tag.key());
		registerError(named);
	}

	// ---- Series ----

	DicomLoader::SeriesMap DicomLoader::groupSeries() const
	{
		return groupSeries(m_datasets, *this);
	}

	namespace
	{
		/// `read(iod, key)` for every IOD, before any is grouped: on a series of many files the reads
		/// are most of the grouping, and they go on the file threads. What a read threw is kept in
		/// its key's `failure`, to be thrown where the IOD's turn comes.
		template <class Key, class Read>
		std::vector<Key> readKeys(std::vector<IOD*> const& iods, Read const& read)
		{
			std::vector<Key> keys(iods.size());
			Dicom::forEachIodApart(iods, [&](std::size_t k) {
				try
				{
					read(*iods[k], keys[k]);
				}
				catch (...)
				{
					keys[k].failure = std::current_exception();
				}
			});
			return keys;
		}

		/// What grouping reads of one IOD, in the order it reads it; the read that threw stops it.
		struct SeriesKey
		{
			std::optional<std::string> uid;
			std::optional<std::vector<std::string>> type;
			bool multiFrame = false;
			std::exception_ptr failure;
		};

		std::vector<SeriesKey> readSeriesKeys(std::vector<IOD*> const& iods)
		{
			return readKeys<SeriesKey>(iods, [](IOD& iod, SeriesKey& key) {
				key.uid = iod.commonModule.SeriesInstanceUID.value(std::string());
				key.type = imageTypeKey(iod);
				key.multiFrame = iod.NumberOfFrames.value(1) > 1;
			});
		}

		/// What splitting by repetition reads of one IOD; the read that threw stops it, and nothing
		/// is read after an empty SOP Instance UID.
		struct RepetitionKey
		{
			std::optional<std::string> sopInstanceUid;
			std::string key;
			std::exception_ptr failure;
		};

		std::vector<RepetitionKey> readRepetitionKeys(std::vector<IOD*> const& iods)
		{
			return readKeys<RepetitionKey>(iods, [](IOD& iod, RepetitionKey& key) {
				key.sopInstanceUid = iod.commonModule.SOPInstanceUID.value(std::string());
				if (key.sopInstanceUid->empty())
					return;
				// Read in tag order: each read goes on along the dataset's list from where the last one ended.
				std::string const patientId = iod.commonModule.PatientID.value(std::string());
				DcmDataset& dataset = *iod.dataset();
				std::string const position = Dicom::Element<std::string>(dataset, DCM_ImagePositionPatient).value(std::string());
				std::string const orientation = Dicom::Element<std::string>(dataset, DCM_ImageOrientationPatient).value(std::string());
				key.key = position + ";" + orientation + ";" + patientId + ";" + *key.sopInstanceUid;
			});
		}
	}

	DicomLoader::SeriesMap DicomLoader::groupSeries(std::vector<Dicom::DatasetIodPair> const& pairs, Dicom::ErrorRecorder const& recorder)
	{
		std::vector<IOD*> iods;
		iods.reserve(pairs.size());
		for (Dicom::DatasetIodPair const& pair : pairs)
			iods.push_back(pair.iod.get());
		std::vector<SeriesKey> const keys = readSeriesKeys(iods);

		SeriesMap series;
		// The key of each group's first IOD, which the IODs after it must match.
		std::unordered_map<std::vector<IOD*> const*, SeriesKey const*> heads;
		IOD const* current = nullptr;
		try
		{
			for (std::size_t k = 0; k < iods.size(); ++k)
			{
				IOD* iod = iods[k];
				if (!iod)
					continue;
				current = iod;
				SeriesKey const& key = keys[k];
				// What the reads recorded is told as if each IOD had been read here, in order.
				if (!key.uid)
					std::rethrow_exception(key.failure);
				std::string const& uid = *key.uid;
				if (uid.empty())
					recorder.registerError(Error::InvalidValue, Error::Warning,
					                       sourceText(*iod) +
					                           ": the Series Instance UID is missing or empty; it joins the other files without one "
					                           "into one series, whose frames may be missing or misordered",
					                       DCM_SeriesInstanceUID);
				if (key.failure)
					std::rethrow_exception(key.failure);

				bool joined = false;
				if (!key.multiFrame)
				{
					auto [begin, end] = series.equal_range(uid);
					for (auto it = begin; it != end && !joined; ++it)
					{
						std::vector<IOD*>& group = it->second;
						SeriesKey const& head = *heads.at(&group);
						if (head.multiFrame)
							continue;
						IOD const& candidate = *iod;
						if (typeid(*group.front()) != typeid(candidate) || *head.type != *key.type)
							continue;
						group.push_back(iod);
						joined = true;
					}
				}
				if (!joined)
					heads[&series.emplace_hint(series.upper_bound(uid), uid, std::vector<IOD*>{iod})->second] = &key;
			}
		}
		catch (Dicom::value_error const& e)
		{
			recorder.registerError(Error::InvalidValue, Error::Failure,
			                       (current ? sourceText(*current) + ": " : std::string()) + e.what() +
			                           "; the series cannot be told apart, nothing is loaded",
			                       e.tag());
			return {};
		}
		return series;
	}

	std::vector<std::vector<IOD*>> DicomLoader::splitDuplicatedFrames(std::vector<IOD*> const& series,
	                                                                  Dicom::ErrorRecorder const& /*recorder*/)
	{
		std::vector<std::vector<IOD*>> subSeries(1);
		std::unordered_map<std::string, std::size_t> occurrences;
		std::vector<RepetitionKey> const keys = readRepetitionKeys(series);
		for (std::size_t k = 0; k < series.size(); ++k)
		{
			IOD* const iod = series[k];
			if (!iod)
				continue;
			RepetitionKey const& key = keys[k];
			// As if each IOD had been read here, in order: a read that threw ends the split.
			if (!key.sopInstanceUid)
				std::rethrow_exception(key.failure);
			// Without an identity no instance can be told apart from its repetition.
			if (key.sopInstanceUid->empty())
				return {series};
			if (key.failure)
				std::rethrow_exception(key.failure);
			auto [entry, inserted] = occurrences.emplace(key.key, 0);
			if (!inserted)
				++entry->second;
			std::size_t const n = entry->second;
			if (n == subSeries.size())
				subSeries.emplace_back();
			subSeries[n].push_back(iod);
		}
		return subSeries;
	}

	bool DicomLoader::passesSeriesFilter(std::string const& seriesUid) const
	{
		return m_seriesUidFilter.empty() || seriesUid.find(m_seriesUidFilter) != std::string::npos;
	}

	// ---- Loading ----

	std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadImages()
	{
		return loadImagesImpl(nullptr);
	}

	std::vector<std::pair<std::unique_ptr<SharedImageSet>, OwningDataList>> DicomLoader::loadImagesWithAdditionalData()
	{
		std::vector<DataList> lists;
		std::vector<std::unique_ptr<SharedImageSet>> sets = loadImagesImpl(&lists);
		std::vector<std::pair<std::unique_ptr<SharedImageSet>, OwningDataList>> result;
		result.reserve(sets.size());
		for (std::size_t i = 0; i < sets.size(); ++i)
		{
			OwningDataList owned;
			if (i < lists.size())
				for (Data* data : lists[i])
					owned.add(std::unique_ptr<Data>(data));
			result.emplace_back(std::move(sets[i]), std::move(owned));
		}
		return result;
	}

	std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadImagesImpl(std::vector<DataList>* additional)
	{
		m_told.clear();
		m_toldTags.clear();
		std::vector<std::unique_ptr<SharedImageSet>> result;
		std::vector<DataList> kept;     // one list per kept set, handed to `additional` at the end
		try
		{
			bool begun = false;
			for (auto& [uid, group] : groupSeries())
			{
				if (!passesSeriesFilter(uid))
					continue;
				// Asked only while a series is left: a cancel after the last one was built left
				// nothing out.
				if (begun && m_progress && m_progress->wasCanceled())
				{
					registerError(Error::Unspecified, Error::Minor, cancelMessage);
					break;
				}
				begun = true;
				// One series that throws costs that series, never the others.
				try
				{
					// Files whose pixels cannot be had leave first, so that a repetition of the same
					// instance that can be read takes their place. A cancel that cut the series short
					// was recorded there, and ends the load.
					if (loadSeriesGroup(uid, preparePixelData(uid, group), additional, result, kept))
						break;
				}
				catch (std::exception const& e)
				{
					registerError(Error::Unexpected, Error::Failure, "Could not load series " + seriesText(uid) + ": " + e.what());
				}
			}
		}
		catch (...)
		{
			destroyData(kept);
			throw;
		}
		if (additional)
			for (DataList& list : kept)
				additional->push_back(std::move(list));
		return result;
	}

	struct DicomLoader::SeriesAttempt
	{
		/// A frame this build read into a slice, with what its IOD recorded meanwhile and was not
		/// told yet.
		struct ReadFrame
		{
			MemImage const* memory = nullptr;
			int slice = 0;
			std::vector<Error> untold;
			/// The codec's words about damage it decoded over, not told either.
			std::vector<std::string> untoldWarnings;
			/// The NEAR of a near-lossless stream in a lossless syntax, not told either.
			int untoldNear = 0;

			/// Copies the frame into `slice` of `into`, whose slices have the same layout; nothing
			/// when it lies there already (placed there by `placeInEarlierMemory`).
			void moveInto(MemImage& into, int intoSlice) const
			{
				std::size_t const bytes = sliceBytes(into);
				std::uint8_t* const target = static_cast<std::uint8_t*>(into.data()) + bytes * static_cast<std::size_t>(intoSlice);
				std::uint8_t const* const source = static_cast<std::uint8_t const*>(memory->data()) + bytes * static_cast<std::size_t>(slice);
				if (target != source)
					std::memcpy(target, source, bytes);
			}
		};
		using FrameKey = std::pair<IOD const*, int>;

		/// The build before this one, whose frames this one moves, or null.
		SeriesAttempt* earlier = nullptr;
		/// Whether files whose frames do not decode leave the series (only a first build of a
		/// series group, never one driven from outside), else they are told as any frame that fails.
		bool filesMayLeave = false;
		/// The files found not to decode, each once, in the order found.
		std::vector<UndecodableFile> undecodable;
		/// A cancel left a group of this build unbuilt (recorded once, by the build).
		bool cancelled = false;

		/// The frame as the earlier build read it, when it fits a slice of `into`.
		ReadFrame const* earlierFrame(FrameDescriptor const& frame, MemImage const& into) const
		{
			if (!earlier)
				return nullptr;
			auto const found = earlier->m_frames.find({frame.iod, frame.frameIndex});
			if (found == earlier->m_frames.end() || !sameSliceLayout(found->second.memory->descriptor(), into.descriptor()))
				return nullptr;
			return &found->second;
		}

		void addUndecodable(UndecodableFile file)
		{
			bool const known = std::any_of(undecodable.begin(), undecodable.end(),
			                               [&](UndecodableFile const& other) { return other.iod == file.iod; });
			if (!known)
				undecodable.push_back(std::move(file));
		}

		/// The frames read into `memory`, kept once the image set that owns the memory is kept.
		void noteRead(MemImage const& memory, std::vector<std::pair<FrameKey, ReadFrame>> reads) { m_read[&memory] = std::move(reads); }

		/// Forgets what was read into the images of `set`: their values are about to change.
		void forgetReads(SharedImageSet const& set)
		{
			for (int k = 0; k < set.size(); ++k)
				m_read.erase(set.mem(k));
		}

		/// Keeps `set`, whose images hold frames for the next build.
		void keep(std::unique_ptr<SharedImageSet> set)
		{
			if (!set)
				return;
			for (int k = 0; k < set->size(); ++k)
			{
				auto const read = m_read.find(set->mem(k));
				if (read == m_read.end())
					continue;
				for (auto& [key, frame] : read->second)
					m_frames.emplace(key, std::move(frame));
				m_read.erase(read);
			}
			m_sets.push_back(std::move(set));
		}

		/// An image of `descriptor` for `group` over the memory of the earlier build, with every
		/// frame of the group moved onto its slice there (moving it in readGroupFrames then costs
		/// nothing), so that the series is built again without a second volume. Null when the
		/// group's frames do not all lie in one earlier image in their order, or when the slices
		/// the image would take hold a frame of another group or belong to another image: the
		/// group then takes memory of its own, and its frames are copied.
		std::unique_ptr<MemImage> placeInEarlierMemory(FrameGroup const& group, ImageDescriptor const& descriptor)
		{
			return earlier && !group.empty() ? earlier->place(group, descriptor) : nullptr;
		}

		/// Gives back the pages of the slices of earlier images that no image of the later build
		/// took: the files that left, and the frames that were copied. Only once that build is over.
		void releaseUnplaced()
		{
			for (auto& [memory, placement] : m_placements)
			{
				if (std::none_of(placement.taken.begin(), placement.taken.end(), [](bool taken) { return taken; }))
					continue;   // the memory goes with this build's image sets
				int const slices = static_cast<int>(placement.taken.size());
				for (int first = 0; first < slices;)
				{
					int end = first;
					while (end < slices && !placement.taken[static_cast<std::size_t>(end)])
						++end;
					if (end > first)
						placement.memory->releaseSlices(first, end - first);
					first = end + 1;
				}
			}
		}

	private:
		/// How the later build uses an image memory of this one.
		struct Placement
		{
			MemImage* memory = nullptr;
			/// The frame in each slice that the later build may still need, or null.
			std::vector<ReadFrame*> held;
			/// The slices an image of the later build shows.
			std::vector<bool> taken;
		};

		std::unique_ptr<MemImage> place(FrameGroup const& group, ImageDescriptor const& descriptor)
		{
			std::vector<ReadFrame*> frames;
			frames.reserve(group.size());
			for (FrameDescriptor const& frame : group)
			{
				auto const found = m_frames.find({frame.iod, frame.frameIndex});
				if (found == m_frames.end())
					return nullptr;
				frames.push_back(&found->second);
			}
			auto const placed = placements().find(frames.front()->memory);
			if (placed == m_placements.end())
				return nullptr;
			Placement& placement = placed->second;
			for (std::size_t i = 0; i < frames.size(); ++i)
				if (frames[i]->memory != placement.memory || (i > 0 && frames[i]->slice <= frames[i - 1]->slice))
					return nullptr;
			// The image starts at the first frame's slice; every frame lies at or beyond its own.
			int const first = frames.front()->slice;
			int const count = static_cast<int>(frames.size());
			std::unordered_set<ReadFrame const*> const own(frames.begin(), frames.end());
			for (int s = first; s < first + count; ++s)
			{
				ReadFrame const* const held = placement.held[static_cast<std::size_t>(s)];
				if (placement.taken[static_cast<std::size_t>(s)] || (held && !own.count(held)))
					return nullptr;
			}
			std::unique_ptr<MemImage> image = placement.memory->sliceRange(first, descriptor);
			if (!image)
				return nullptr;
			// In slice order each frame moves down onto a slice that no frame still to move holds.
			std::size_t const bytes = sliceBytes(*placement.memory);
			auto* const values = static_cast<std::uint8_t*>(placement.memory->data());
			for (int i = 0; i < count; ++i)
			{
				ReadFrame& frame = *frames[static_cast<std::size_t>(i)];
				int const to = first + i;
				if (frame.slice != to)
				{
					std::memmove(values + bytes * static_cast<std::size_t>(to), values + bytes * static_cast<std::size_t>(frame.slice), bytes);
					placement.held[static_cast<std::size_t>(frame.slice)] = nullptr;
					placement.held[static_cast<std::size_t>(to)] = &frame;
					frame.slice = to;
				}
				placement.taken[static_cast<std::size_t>(to)] = true;
			}
			return image;
		}

		/// The placements of every image memory of the kept sets, made on first use: by then every
		/// set is kept and every file that leaves is known (its frames are needed no more).
		std::unordered_map<MemImage const*, Placement>& placements()
		{
			if (m_placed)
				return m_placements;
			m_placed = true;
			for (std::unique_ptr<SharedImageSet> const& set : m_sets)
				for (int k = 0; k < set->size(); ++k)
					if (MemImage* const memory = set->mem(k))
					{
						auto const slices = static_cast<std::size_t>(std::max(0, memory->slices()));
						m_placements.emplace(memory, Placement{memory, std::vector<ReadFrame*>(slices), std::vector<bool>(slices)});
					}
			std::unordered_set<IOD const*> leaving;
			for (UndecodableFile const& file : undecodable)
				leaving.insert(file.iod);
			for (auto& [key, frame] : m_frames)
			{
				auto const placement = m_placements.find(frame.memory);
				if (!leaving.count(key.first) && placement != m_placements.end() && frame.slice >= 0 &&
				    static_cast<std::size_t>(frame.slice) < placement->second.held.size())
					placement->second.held[static_cast<std::size_t>(frame.slice)] = &frame;
			}
			return m_placements;
		}

		/// The frames of this build that a next build may move.
		std::map<FrameKey, ReadFrame> m_frames;
		/// What was read into each image memory of this build, until its set is kept.
		std::unordered_map<MemImage const*, std::vector<std::pair<FrameKey, ReadFrame>>> m_read;
		/// The image sets that hold `m_frames`. The next build shows their memory where it can, and
		/// copies out of it (at most one more volume meanwhile) where it cannot.
		std::vector<std::unique_ptr<SharedImageSet>> m_sets;
		std::unordered_map<MemImage const*, Placement> m_placements;
		bool m_placed = false;
	};

	bool DicomLoader::loadSeriesGroup(std::string const& uid, std::vector<IOD*> const& usable, std::vector<DataList>* additional,
	                                  std::vector<std::unique_ptr<SharedImageSet>>& result, std::vector<DataList>& kept)
	{
		SeriesAttempt first;
		first.filesMayLeave = true;
		std::size_t const builtSets = result.size();
		std::size_t const keptLists = kept.size();
		buildSeriesGroup(usable, additional, first, result, kept);
		if (first.undecodable.empty())
			return first.cancelled;

		// What the first build made holds the frames the next one moves; none of it is delivered.
		for (std::size_t k = builtSets; k < result.size(); ++k)
			first.keep(std::move(result[k]));
		result.resize(builtSets);
		for (std::size_t k = keptLists; k < kept.size(); ++k)
			destroyData(kept[k]);
		kept.resize(keptLists);

		std::vector<std::string> problems;
		std::vector<IOD*> remaining = usable;
		for (UndecodableFile const& file : first.undecodable)
		{
			problems.push_back(file.problem);
			remaining.erase(std::remove(remaining.begin(), remaining.end(), file.iod), remaining.end());
		}
		leaveOut(uid, problems);
		// A first build that a cancel cut short is not built again.
		if (remaining.empty() || first.cancelled)
			return first.cancelled;
		SeriesAttempt second;
		second.earlier = &first;
		buildSeriesGroup(remaining, additional, second, result, kept);
		first.releaseUnplaced();
		return second.cancelled;
	}

	void DicomLoader::buildSeriesGroup(std::vector<IOD*> const& usable, std::vector<DataList>* additional, SeriesAttempt& attempt,
	                                   std::vector<std::unique_ptr<SharedImageSet>>& result, std::vector<DataList>& kept)
	{
		std::vector<DataList> pending;  // the lists of the sub-series being built
		try
		{
			for (std::vector<IOD*> const& sub : splitDuplicatedFrames(usable, *this))
			{
				std::vector<std::unique_ptr<SharedImageSet>> sets = loadSeries(sub, additional ? &pending : nullptr, attempt);
				for (std::size_t i = 0; i < sets.size(); ++i)
				{
					bool const keep = sets[i] && sets[i]->size() > 0;
					if (keep)
						result.push_back(std::move(sets[i]));
					if (!additional)
						continue;
					if (keep)
						kept.push_back(std::move(pending[i]));
					else
						destroyData(pending[i]);
				}
				pending.clear();
				if (m_ignoreDuplicateFrames || attempt.cancelled)
					break;
			}
		}
		catch (...)
		{
			destroyData(pending);
			throw;
		}
	}

	std::vector<std::vector<ImageDescriptor>> DicomLoader::loadDescriptors()
	{
		m_told.clear();
		m_toldTags.clear();
		std::vector<std::vector<ImageDescriptor>> result;
		for (auto& [uid, group] : groupSeries())
		{
			if (!passesSeriesFilter(uid))
				continue;
			for (std::vector<ImageDescriptor>& entry : loadDescriptors(group))
				if (!entry.empty())
					result.push_back(std::move(entry));
		}
		return result;
	}

	std::vector<std::vector<ImageDescriptor>> DicomLoader::loadDescriptors(std::vector<IOD*> const& series)
	{
		std::vector<std::vector<ImageDescriptor>> result;
		int frameCount = 0;
		for (GroupList const& groups : sortAndGroupSeries(series, frameCount))
		{
			std::vector<ImageDescriptor>& entry = result.emplace_back();
			for (FrameGroup const& group : groups)
				if (!group.empty())
					entry.push_back(groupDescriptor(group));
		}
		return result;
	}

	ImageDescriptor DicomLoader::groupDescriptor(FrameGroup const& group)
	{
		ImageDescriptor descriptor = group.front().descriptor;
		descriptor.slices = static_cast<int>(group.size());
		Vector3d spacing = descriptor.spacing();
		spacing.z() = Dicom::VolumeReconstruction::computeSliceSpacing(group);
		descriptor.setSpacing(spacing, descriptor.isMetric());
		return descriptor;
	}

	std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadSeries(std::vector<IOD*> const& series, std::vector<DataList>* additional)
	{
		SeriesAttempt attempt;
		return loadSeries(series, additional, attempt);
	}

	std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadSeries(std::vector<IOD*> const& series, std::vector<DataList>* additional,
	                                                                    SeriesAttempt& attempt)
	{
		std::vector<std::unique_ptr<SharedImageSet>> result;
		int frameCount = 0;
		std::vector<GroupList> groupLists = sortAndGroupSeries(series, frameCount);
		if (groupLists.empty())
			return result;
		Progress::Task task(m_progress, frameCount, "Loading frame data...");
		IOD& representative = *series.front();
		// Asked after every frame read while frames are left to read: a yes leaves the group being
		// built unbuilt; once the last frame is read, nothing is left to spare.
		bool stopped = false;
		auto const cancel = [&task, &stopped]() {
			task.incrementStep();
			stopped = stopped || (task.currentStep() < task.numSteps() && task.wasCanceled());
			return stopped;
		};

		for (GroupList& groups : groupLists)
		{
			// Asked only while a group is left: a cancel after the last one was built left nothing out.
			if (stopped || (&groups != &groupLists.front() && task.wasCanceled()))
			{
				stopped = true;
				break;
			}
			DataList* list = nullptr;
			if (additional)
			{
				additional->emplace_back();
				list = &additional->back();
			}
			try
			{
				result.push_back(constructSharedImageSet(representative, groups, list, cancel, attempt));
			}
			catch (std::exception const& e)
			{
				registerError(Error::Unexpected, Error::Failure,
				              "Could not build an image set of series " +
				                  seriesText(representative.commonModule.SeriesInstanceUID.value(std::string())) + ": " + e.what());
				result.push_back(nullptr);
				continue;
			}
		}
		if (stopped)
			registerError(Error::Unspecified, Error::Minor, cancelMessage);
		attempt.cancelled = attempt.cancelled || stopped;
		return result;
	}

	struct DicomLoader::LoadedFrames
	{
		std::vector<FrameDescriptor> frames;
		std::vector<Error> recorded;
		std::exception_ptr exception;
	};

	class DicomLoader::HoldRecords
	{
	public:
		/// Only the calling thread may use `iod` meanwhile: then only its records reach the list.
		HoldRecords(DicomLoader const& loader, IOD const* iod, std::vector<Error>& records)
		{
			auto const found = loader.m_recordHolds.find(iod);
			m_hold = found == loader.m_recordHolds.end() ? nullptr : found->second.get();
			if (m_hold)
				m_hold->records = &records;
		}
		~HoldRecords()
		{
			if (m_hold)
				m_hold->records = nullptr;
		}
		HoldRecords(HoldRecords const&) = delete;
		HoldRecords& operator=(HoldRecords const&) = delete;

	private:
		RecordHold* m_hold = nullptr;
	};

	std::vector<DicomLoader::GroupList> DicomLoader::sortAndGroupSeries(std::vector<IOD*> const& series, int& frameCount)
	{
		frameCount = 0;
		std::vector<FrameDescriptor> frames;
		std::vector<LoadedFrames> loaded = loadFramesOf(series);
		for (std::size_t k = 0; k < series.size(); ++k)
		{
			IOD* const iod = series[k];
			if (!iod)
				continue;
			// Told in series order, as if the IODs had been loaded one after the other.
			for (Error const& error : loaded[k].recorded)
				passOnIodRecord(*iod, error);
			try
			{
				if (loaded[k].exception)
					std::rethrow_exception(loaded[k].exception);
				frames.insert(frames.end(), loaded[k].frames.begin(), loaded[k].frames.end());
			}
			catch (Dicom::value_error const& e)
			{
				registerError(Error::InvalidValue, Error::Failure, sourceText(*iod) + ": " + e.what() + "; its frames are not loaded",
				              e.tag());
			}
			catch (std::exception const& e)
			{
				registerError(Error::Unexpected, Error::Failure, "Failed to load frames of " + sourceText(*iod) + ": " + e.what());
			}
		}
		frameCount = static_cast<int>(frames.size());
		if (frames.empty())
			return {};

		try
		{
			IOD& first = *series.front();
			GroupList groups = splitByLayout(sortFrames(series, frames));

			auto oneFrameArrangement = [&]() -> std::vector<GroupList> {
				GroupList singles;
				for (FrameGroup const& group : groups)
					for (FrameDescriptor const& frame : group)
						singles.push_back(FrameGroup{frame});
				if (first.commonModule.Modality.value(Data::OTHER) != Data::US)
					return {std::move(singles)};

				// Ultrasound frames of different datasets are different acquisitions (cines, stills):
				// one image set per dataset. The swaps only move entries of interleaved datasets.
				std::vector<GroupList> perDataset;
				std::size_t start = 0;
				while (start < singles.size())
				{
					DcmDataset* const key = datasetOf(singles[start].front());
					std::size_t r = start;
					std::size_t end = singles.size();
					while (true)
					{
						if (datasetOf(singles[r].front()) != key)
						{
							while (end - 1 > r && datasetOf(singles[end - 1].front()) != key)
								--end;
							if (end - 1 == r)
								break;
							std::swap(singles[r], singles[end - 1]);
							--end;
						}
						++r;
						if (r == end)
							break;
					}
					perDataset.emplace_back(singles.begin() + static_cast<std::ptrdiff_t>(start),
					                        singles.begin() + static_cast<std::ptrdiff_t>(r));
					start = r;
				}
				return perDataset;
			};

			if (!m_reconstructVolumes)
				return oneFrameArrangement();
			if (!m_splitVolumes)
				return {groups};

			GroupList single;
			GroupList multi;
			for (FrameGroup& group : groups)
				(group.size() == 1 ? single : multi).push_back(group);
			if (multi.empty() && !single.empty())
				return oneFrameArrangement();
			if (single.empty() && !multi.empty())
				return {groups};
			return {std::move(single), std::move(multi)};
		}
		catch (Dicom::value_error const& e)
		{
			registerError(Error::InvalidValue, Error::Failure,
			              "Could not sort the frames of " + sourceText(*series.front()) + " and its series: " + e.what() +
			                  "; the series is not loaded",
			              e.tag());
			return {};
		}
	}

	DicomLoader::GroupList DicomLoader::sortFrames(std::vector<IOD*> const& series, std::vector<FrameDescriptor> const& frames)
	{
		IOD& first = *series.front();
		if (series.size() == 1)
			return first.sortAndGroupFrames(frames);
		// What the sort records is about the frames of every file of the series together (a gap,
		// a tilt, equal positions): it is told of the series, not of its first file.
		std::vector<Error> records;
		auto const tell = [&]() {
			std::string const subject = "series " + seriesText(first.commonModule.SeriesInstanceUID.value(std::string()));
			for (Error const& record : records)
				passOnRecord(first, subject, record);
		};
		GroupList groups;
		try
		{
			HoldRecords const hold(*this, &first, records);
			groups = first.sortAndGroupFrames(frames);
		}
		catch (...)
		{
			tell();
			throw;
		}
		tell();
		return groups;
	}

	DicomLoader::GroupList DicomLoader::splitByLayout(GroupList const& groups) const
	{
		GroupList result;
		for (FrameGroup const& group : groups)
		{
			// Frames of one layout stay together in their order. The layout most frames share keeps
			// the group's place (the first on a tie): one odd slice is what is reported, wherever it lies.
			GroupList parts;
			for (FrameDescriptor const& frame : group)
			{
				auto const part = std::find_if(parts.begin(), parts.end(), [&](FrameGroup const& p) {
					return Dicom::VolumeReconstruction::sameLayout(p.front(), frame);
				});
				if (part == parts.end())
				{
					parts.emplace_back();
					if (parts.size() == 1)
						parts.back().reserve(group.size());
					parts.back().push_back(frame);
				}
				else
					part->push_back(frame);
			}
			auto const largest = std::max_element(parts.begin(), parts.end(),
			                                      [](FrameGroup const& a, FrameGroup const& b) { return a.size() < b.size(); });
			std::rotate(parts.begin(), largest, largest + 1);
			for (std::size_t k = 1; k < parts.size(); ++k)
			{
				FrameDescriptor const& odd = parts[k].front();
				FrameDescriptor const& lead = parts.front().front();
				auto const [attributes, tag] = layoutDifference(odd.descriptor, lead.descriptor);
				std::size_t const more = parts[k].size() - 1;
				registerError(Error::InconsistentInput, Error::Warning,
				              frameText(odd) + (more ? fmt::format(" and {} more frame{}", more, more == 1 ? "" : "s") : "") +
				                  ": " + attributes + " (" + layoutText(odd.descriptor) + ") differ from the frames of " +
				                  frameText(lead) + " (" + layoutText(lead.descriptor) +
				                  ") that would share its image; loaded as an image of its own",
				              tag);
			}
			for (FrameGroup& part : parts)
				result.push_back(std::move(part));
		}
		return result;
	}

	// ---- Building one image set ----

	std::unique_ptr<SharedImageSet> DicomLoader::constructSharedImageSet(IOD& iod, GroupList& groups, DataList* additional,
	                                                                     std::function<bool()> const& cancel)
	{
		SeriesAttempt attempt;
		return constructSharedImageSet(iod, groups, additional, cancel, attempt);
	}

	std::unique_ptr<SharedImageSet> DicomLoader::constructSharedImageSet(IOD& iod, GroupList& groups, DataList* additional,
	                                                                     std::function<bool()> const& cancel, SeriesAttempt& attempt)
	{
		std::unique_ptr<SharedImageSet> container = m_registry->createContainer(*iod.dataset());

		for (FrameGroup& group : groups)
		{
			if (group.empty())
				continue;
			FrameDescriptor const& head = group.front();
			// A build after files left shows the frames where the build before read them. Else not
			// zeroed: every slice gets its frame, or the image set is given up (see readGroupFrames),
			// and a slice holds no padding beyond its frame.
			ImageDescriptor const descriptor = groupDescriptor(group);
			std::unique_ptr<MemImage> memory = attempt.placeInEarlierMemory(group, descriptor);
			if (!memory)
				memory = MemImage::create(descriptor, MemImage::Contents::Uninitialised);
			if (!memory)
			{
				registerError(Error::Unexpected, Error::Failure, "Could not allocate image data");
				return nullptr;
			}

			for (std::size_t i = 0; i < group.size(); ++i)
			{
				group[i].imageIndex = container->size();
				group[i].sliceIndex = static_cast<int>(i);
			}
			// A group whose files leave is still made an image: its memory holds the frames the
			// next build moves.
			if (readGroupFrames(group, *memory, cancel, attempt) == GroupRead::Failed)
				return nullptr;

			auto image = std::make_unique<SharedImage>(std::move(memory));
			Data::Modality modality = iod.commonModule.Modality.value(Data::OTHER);
			if (modality == Data::XRAY && isCrossSectionalSopClass(iod.sopClassUid()))
				modality = Data::CT;
			image->setModality(modality);
			container->add(std::move(image));
			int const index = container->size() - 1;

			if (head.hasTransformation)
			{
				Matrix4d matrix = head.transformation.inverse();
				if (group.size() > 1)
				{
					Matrix4d const last = group.back().transformation.inverse();
					matrix.block<3, 1>(0, 3) = 0.5 * (matrix.block<3, 1>(0, 3) + last.block<3, 1>(0, 3));
				}
				if (container->matricesMapImageToWorld())
					matrix = Matrix4d(matrix.inverse());
				container->setMatrix(index, matrix, false);
			}
		}
		// The series is built once more without the files that leave it: nothing of this build is
		// told or delivered.
		if (!attempt.undecodable.empty())
		{
			attempt.keep(std::move(container));
			return nullptr;
		}
		assignTimestamps(*container, groups);

		// Second part: per-set properties, rescale, extensions, source datasets.
		container->properties()->setParam("topDown", true);
		if (groups.empty())
			return container;
		bool const burnsIn =
		    std::any_of(groups.begin(), groups.end(), [](FrameGroup const& group) { return !group.empty() && !uniformRescale(group); });
		if (burnsIn)
			attempt.forgetReads(*container);

		std::vector<Dicom::Extension*> const extensions = m_registry->extensions();
		for (FrameGroup const& group : groups)
		{
			if (group.empty())
				continue;
			if (!burnInRescale(*container, group))
				return nullptr;
			for (FrameDescriptor const& frame : group)
				frame.iod->loadFrameProperties(frame, *container);
			for (Dicom::Extension* extension : extensions)
			{
				if (!extension || !extension->enabled)
					continue;
				std::string const name = extension->name();
				logMessage(Log::Trace, logCategory, "Running loader extension: " + name);
				for (FrameDescriptor const& frame : group)
				{
					try
					{
						std::vector<std::unique_ptr<Data>> data = extension->load(frame, *container);
						for (std::unique_ptr<Data>& item : data)
							if (item && additional)
								additional->add(item.release());
					}
					catch (std::exception const& e)
					{
						registerError(Error::Unexpected, Error::Warning, "Loader extension '" + name + "' failed: " + e.what());
					}
				}
			}
		}

		std::vector<DcmDataset*> sources;
		for (FrameGroup const& group : groups)
			for (FrameDescriptor const& frame : group)
				if (DcmDataset* dataset = datasetOf(frame))
					sources.push_back(dataset);
		if (!sources.empty())
			container->components().getOrCreate<Dicom::TagStoreDataComponent>(sources);
		return container;
	}

	struct DicomLoader::FrameRead
	{
		bool attempted = false;
		std::optional<std::string> decodeProblem;
		bool copied = false;
		/// What the frame's IOD recorded while the frame was read, in order.
		std::vector<Error> recorded;
		/// The codec's words about damage in the frame's code stream that it decoded over.
		std::vector<std::string> codecWarnings;
		/// The NEAR of the frame's JPEG-LS stream when it is coded near-lossless in a file whose
		/// transfer syntax says JPEG-LS Lossless; 0 otherwise.
		int nearInLosslessSyntax = 0;
		std::exception_ptr exception;

		/// A frame moved from an earlier build, with what its IOD recorded and its codec said then,
		/// neither told yet.
		static FrameRead moved(SeriesAttempt::ReadFrame const& earlier)
		{
			FrameRead read;
			read.attempted = true;
			read.copied = true;
			read.recorded = earlier.untold;
			read.codecWarnings = earlier.untoldWarnings;
			read.nearInLosslessSyntax = earlier.untoldNear;
			return read;
		}

		/// A frame of a file whose pixels cannot be had for `problem`, whatever its read gave.
		static FrameRead undecodableAs(std::string problem)
		{
			FrameRead read;
			read.attempted = true;
			read.decodeProblem = std::move(problem);
			return read;
		}

		bool succeeded() const { return attempted && !decodeProblem && copied && !exception; }
		/// Whether only the decoding failed: the file may leave its series.
		bool undecodable() const { return decodeProblem && !exception; }

		/// The failure the frame's IOD recorded when the frame's values could not be read from its
		/// file: a reason of that file alone, as a frame that does not decode is.
		std::optional<std::string> unreadableFromFile() const { return copyFailure(Error::ReadFailed); }

		/// The failure the frame's IOD recorded when values of the frame's own file contradict each
		/// other, so that its pixels cannot be copied (Planar Configuration 1 with YBR_FULL_422, a
		/// palette whose descriptor does not fit its tables): a reason of that file alone unless no
		/// other file of its image can be read (letContradictingFilesLeave).
		bool contradictsItself() const { return copyFailure(Error::InvalidValue).has_value(); }

	private:
		std::optional<std::string> copyFailure(Error::Code code) const
		{
			if (!attempted || copied || exception || decodeProblem)
				return std::nullopt;
			for (Error const& error : recorded)
				if (error.type == Error::Failure && error.code == code)
					return error.message;
			return std::nullopt;
		}
	};

	struct DicomLoader::FrameSource
	{
		/// Made on the loading thread before any frame job runs: the failure text is read from the
		/// dataset here, once, so that no job reads the dataset outside `mutex`.
		FrameSource(DcmDataset& dataset, IOD const& iod, std::uint64_t frames)
		    : dataset(dataset)
		    , failure(failureTextOf(dataset, iod))
		    , compressed(dataset, frames)
		{
		}

		static std::string failureTextOf(DcmDataset& dataset, IOD const& iod)
		{
			Dicom::SharedDataset::Lock const shared(dataset);
			return decodeFailureText(dataset, sourceText(iod));
		}

		DcmDataset& dataset;
		/// How messages start that say why one of its frames cannot be had.
		std::string const failure;
		/// The one lock under which the dataset, its IOD and `compressed` are used while its frames
		/// are read on several threads (with the dataset's own, SharedDataset::Lock, when it is
		/// shared); only the decoding runs outside.
		std::mutex mutex;
		Dicom::EncapsulatedFrames compressed;
		/// The dataset's file, open once for all its frames (used under `mutex`).
		DcmFileCache file;
	};

	DicomLoader::GroupRead DicomLoader::readGroupFrames(FrameGroup const& group, MemImage& memory, std::function<bool()> const& cancel,
	                                                    SeriesAttempt& attempt)
	{
		// One job per dataset, its frames in slice order, read through one open file; a compressed
		// dataset gives one job per frame instead, so that its frames decode on several threads
		// (its dataset is read under its lock, FrameSource).
		// Keyed by dataset, not IOD: two IODs may stand for one dataset (a dataset handler may hand
		// back a dataset it was given), which must still be read by one thread at a time.
		std::vector<std::vector<std::size_t>> jobs;
		std::unordered_map<DcmDataset const*, std::size_t> jobOf;
		std::unordered_map<DcmDataset const*, std::unique_ptr<FrameSource>> sources;
		bool decodes = false;
		for (std::size_t i = 0; i < group.size(); ++i)
		{
			DcmDataset* const dataset = datasetOf(group[i]);
			DcmXfer const syntax(dataset ? dataset->getCurrentXfer() : EXS_Unknown);
			decodes = decodes || syntax.getStreamCompression() != ESC_none;
			if (dataset && syntax.isEncapsulated())
			{
				decodes = true;
				if (!sources.count(dataset))
					sources.emplace(dataset, std::make_unique<FrameSource>(*dataset, *group[i].iod, declaredFrames(*group[i].iod)));
				jobs.push_back({i});
				continue;
			}
			auto const [entry, added] = jobOf.emplace(dataset, jobs.size());
			if (added)
				jobs.emplace_back();
			jobs[entry->second].push_back(i);
		}

		std::vector<FrameRead> reads(group.size());
		// Frames after the first one that failed are not read, nor reported; every frame before it
		// is, so the reports do not depend on the threads' timing. A frame that does not decode in
		// a first build is no such failure: its file leaves, and every other frame is read, so that
		// all files that leave are found at once.
		std::atomic<std::size_t> firstFailure{group.size()};
		std::atomic<bool> stopped{false};
		std::atomic<std::size_t> framesRead{0};
		std::size_t const threads = Dicom::frameReadThreads(jobs.size(), decodes, group.empty() ? 0 : memory.byteSize() / group.size());
		// The codecs' own threads make up the rest of the hardware's.
		unsigned const codecThreads = std::max(1u, std::thread::hardware_concurrency() / static_cast<unsigned>(threads));
		// Readers that only copy fault the volume's fresh pages in at once, at a cost many times
		// the pass that makes them resident first; decoders touch them spread over their work. A
		// cancel meanwhile only ends the pass: it is told after the first frame read, as ever.
		if (threads > 1 && !decodes)
			Dicom::faultInForReaders(memory.data(), memory.byteSize(), [this] { return m_progress && m_progress->wasCanceled(); });
		auto const failedAt = [&firstFailure](std::size_t i) {
			std::size_t first = firstFailure.load();
			while (i < first && !firstFailure.compare_exchange_weak(first, i))
			{
			}
		};
		auto const readJob = [&](std::vector<std::size_t> const& frames) {
			// Without it DCMTK opens the file anew for every frame.
			DcmFileCache file;
			std::vector<std::uint8_t> decoded;
			// A deflated file's stream goes on after its pixels: where is taken before they are
			// read, as a value read whole forgets it. Only this job touches the dataset.
			DcmDataset* const dataset = datasetOf(group[frames.front()]);
			std::optional<Dicom::Utils::DeflatedRest> const rest =
			    dataset && !sources.count(dataset) ? Dicom::Utils::DeflatedRest::of(*dataset) : std::nullopt;
			std::optional<std::size_t> failed;
			for (std::size_t const i : frames)
			{
				if (stopped.load() || i > firstFailure.load())
					return;
				if (SeriesAttempt::ReadFrame const* earlier = attempt.earlierFrame(group[i], memory))
				{
					earlier->moveInto(memory, static_cast<int>(i));
					reads[i] = FrameRead::moved(*earlier);
				}
				else
				{
					auto const source = sources.find(datasetOf(group[i]));
					FrameReader const reader{file, decoded, codecThreads, source == sources.end() ? nullptr : source->second.get()};
					readFrame(group[i], memory, static_cast<int>(i), reader, reads[i]);
					if (attempt.filesMayLeave)
						if (std::optional<std::string> const unreadable = reads[i].unreadableFromFile())
							reads[i] = FrameRead::undecodableAs(sourceText(*group[i].iod) + ": " + *unreadable);
				}
				// Every frame is read past one whose file contradicts itself: whether that file
				// leaves depends on the others (letContradictingFilesLeave).
				bool const leaves = attempt.filesMayLeave && (reads[i].undecodable() || reads[i].contradictsItself());
				if (!reads[i].succeeded() && !leaves)
				{
					failed = i;
					break;
				}
				++framesRead;
			}
			// The stream is read on to its end after the pixels, whichever road read them and
			// whether or not they could be read. A deflated stream carries no checksum: one that
			// does not inflate cleanly to its end is damaged somewhere, and the pixels may be what
			// it changed, so the file's frames are undecodable with it, as a whole parse of the
			// file fails (the attributes after the pixels are read into the dataset with it).
			if (rest)
				if (std::optional<std::string> const damaged = Dicom::Utils::readAttributesAfterPixelData(*dataset, *rest, &file))
				{
					for (std::size_t const i : frames)
						reads[i] = FrameRead::undecodableAs(*damaged);
					failed = attempt.filesMayLeave ? std::nullopt : std::optional<std::size_t>(frames.front());
				}
			if (failed)
				failedAt(*failed);
		};

		std::size_t asked = 0;
		auto const askCancel = [&]() {
			for (std::size_t const read = framesRead.load(); asked < read && !stopped.load(); ++asked)
				if (cancel && cancel())
					stopped.store(true);
		};
		if (threads == 1)
		{
			for (std::vector<std::size_t> const& job : jobs)
			{
				readJob(job);
				askCancel();
			}
		}
		else
		{
			Threading::ThreadPool pool(threads);
			std::vector<std::future<void>> done;
			std::vector<std::vector<std::size_t>> const runs = jobRunsByBlock(jobs, group.size(), memory.byteSize(), threads);
			done.reserve(runs.size());
			for (std::vector<std::size_t> const& run : runs)
				done.push_back(pool.enqueue([&readJob, &jobs, &run]() {
					for (std::size_t const job : run)
						readJob(jobs[job]);
				}));
			// Progress and cancellation stay on this thread.
			for (std::future<void>& job : done)
				while (job.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
					askCancel();
			askCancel();
			for (std::future<void>& job : done)
				job.get();  // what escaped a job (not a frame's read) goes where the inline road sends it
		}

		if (stopped.load())
			return GroupRead::Failed;   // cancelled: nothing more is told
		// Files whose compressed frames cannot be decoded, or whose headers contradict themselves,
		// leave their series before anything of this build is told (loadSeriesGroup builds it once
		// more without them).
		if (attempt.filesMayLeave)
			letContradictingFilesLeave(group, reads);
		bool leaving = false;
		for (std::size_t i = 0; attempt.filesMayLeave && i < group.size() && reads[i].attempted; ++i)
		{
			if (reads[i].undecodable())
			{
				attempt.addUndecodable({group[i].iod, *reads[i].decodeProblem});
				leaving = true;
			}
			else if (!reads[i].succeeded())
				break;
		}
		if (leaving)
		{
			noteFramesRead(group, memory, reads, false, attempt);
			return GroupRead::FilesLeaving;
		}
		std::size_t reported = 0;
		while (reported < group.size() && reads[reported].attempted && reportFrame(group[reported], reads[reported]))
			++reported;
		tellDecoderNotes(group, reads, reported);
		if (reported < group.size())
			return GroupRead::Failed;
		noteFramesRead(group, memory, reads, true, attempt);
		return GroupRead::Complete;
	}

	void DicomLoader::letContradictingFilesLeave(FrameGroup const& group, std::vector<FrameRead>& reads)
	{
		// Only the frames before the first one that failed for another reason are read whatever
		// the threads' timing; the outcome depends on them alone.
		std::size_t known = 0;
		std::unordered_set<IOD const*> contradicting;
		for (; known < reads.size() && reads[known].attempted; ++known)
		{
			FrameRead const& read = reads[known];
			if (read.contradictsItself())
				contradicting.insert(group[known].iod);
			else if (!read.succeeded() && !read.undecodable())
				break;
		}
		// A contradiction that every file read shares is the image's own: it fails the image set
		// as any frame that cannot be copied does.
		bool anotherFileRead = false;
		for (std::size_t i = 0; i < known && !anotherFileRead; ++i)
			anotherFileRead = reads[i].succeeded() && !contradicting.count(group[i].iod);
		if (!anotherFileRead)
			return;
		for (std::size_t i = 0; i < known; ++i)
			if (reads[i].contradictsItself())
				reads[i] = FrameRead::undecodableAs(copyFailureText(sourceText(*group[i].iod), reads[i].recorded));
	}

	void DicomLoader::noteFramesRead(FrameGroup const& group, MemImage const& memory, std::vector<FrameRead>& reads, bool told,
	                                 SeriesAttempt& attempt)
	{
		// Only a first build may be followed by another.
		if (!attempt.filesMayLeave)
			return;
		std::vector<std::pair<SeriesAttempt::FrameKey, SeriesAttempt::ReadFrame>> read;
		for (std::size_t i = 0; i < group.size(); ++i)
			if (reads[i].succeeded())
				read.push_back({{group[i].iod, group[i].frameIndex},
				                {&memory, static_cast<int>(i), told ? std::vector<Error>() : std::move(reads[i].recorded),
				                 told ? std::vector<std::string>() : std::move(reads[i].codecWarnings),
				                 told ? 0 : reads[i].nearInLosslessSyntax}});
		attempt.noteRead(memory, std::move(read));
	}


	void DicomLoader::forEachIodHeld(std::vector<IOD*> const& series, std::vector<std::vector<Error>>& records,
	                                 std::function<void(std::size_t)> const& job)
	{
		records.assign(series.size(), {});
		auto const held = [&](std::size_t k) {
			HoldRecords const hold(*this, series[k], records[k]);
			job(k);
		};
		// On threads only when every IOD's records can be held.
		if (std::all_of(series.begin(), series.end(), [this](IOD* iod) { return !iod || m_recordHolds.count(iod); }))
			Dicom::forEachIodApart(series, held);
		else
			for (std::size_t k = 0; k < series.size(); ++k)
				if (series[k])
					held(k);
	}

	std::vector<DicomLoader::LoadedFrames> DicomLoader::loadFramesOf(std::vector<IOD*> const& series)
	{
		// Checking and describing a dataset's frames searches its attributes again and again; on
		// many small files that is most of a load's time on one thread.
		std::vector<LoadedFrames> loaded(series.size());
		std::vector<std::vector<Error>> records;
		forEachIodHeld(series, records, [&](std::size_t k) {
			try
			{
				loaded[k].frames = series[k]->loadFrames();
			}
			catch (...)
			{
				loaded[k].exception = std::current_exception();
			}
		});
		for (std::size_t k = 0; k < series.size(); ++k)
			loaded[k].recorded = std::move(records[k]);
		return loaded;
	}

	void DicomLoader::readFrame(FrameDescriptor const& frame, MemImage& memory, int slice, FrameReader const& reader, FrameRead& read)
	{
		read.attempted = true;
		try
		{
			if (reader.source)
			{
				readCompressedFrame(frame, memory, slice, reader, read);
				return;
			}
			HoldRecords const hold(*this, frame.iod, read.recorded);
			FrameDescriptor throughFile = frame;
			throughFile.openFile = &reader.file;
			read.copied = static_cast<bool>(frame.iod->loadFrameData(throughFile, memory, slice));
		}
		catch (...)
		{
			read.exception = std::current_exception();
		}
	}

	void DicomLoader::readCompressedFrame(FrameDescriptor const& frame, MemImage& memory, int slice, FrameReader const& reader,
	                                      FrameRead& read)
	{
		FrameSource& source = *reader.source;
		std::string const& failure = source.failure;
		Dicom::CompressedFrame compressed;
		std::uint8_t* target = nullptr;
		std::uint64_t size = 0;
		{
			Dicom::SharedDataset::Lock const shared(source.dataset);
			std::lock_guard<std::mutex> const lock(source.mutex);
			if (std::optional<std::string> const unreadable =
			        source.compressed.read(static_cast<std::uint64_t>(frame.frameIndex), &source.file, compressed))
			{
				read.decodeProblem = failure + *unreadable;
				return;
			}
			std::optional<std::uint64_t> const bytes = Dicom::decodedFrameBytes(compressed);
			if (!bytes)
			{
				read.decodeProblem = failure + "the size of a decoded frame is not known or exceeds 4 GiB";
				return;
			}
			size = *bytes;
			target = frame.iod->imagePixel.decodedFrameTarget(memory, slice, size);
		}
		// Decoded straight into the slice where its samples are the slice's values, else into the
		// reading thread's frame buffer, from which the IOD converts it.
		if (!target)
		{
			reader.decoded.resize(static_cast<std::size_t>(size));
			target = reader.decoded.data();
		}
		Dicom::FrameDecodeNotes notes;
		if (std::optional<std::string> const undecodable = Dicom::decodeFrame(compressed, target, size, reader.codecThreads, notes))
		{
			read.decodeProblem = failure + *undecodable;
			return;
		}
		if (compressed.xfer == EXS_JPEGLSLossless)
			read.nearInLosslessSyntax = notes.nearLossless;
		compressed = Dicom::CompressedFrame();
		read.codecWarnings = std::move(notes.warnings);
		Dicom::DecodedFrame const decoded{target, size, std::move(notes.colorModel)};

		Dicom::SharedDataset::Lock const shared(source.dataset);
		std::lock_guard<std::mutex> const lock(source.mutex);
		// Whatever the transfer syntax says, values of a near-lossless stream are not the original
		// ones: a save of the image must not claim they never were lossy compressed.
		if (notes.nearLossless > 0)
			source.dataset.putAndInsertString(DCM_LossyImageCompression, "01");
		HoldRecords const hold(*this, frame.iod, read.recorded);
		FrameDescriptor withDecoded = frame;
		withDecoded.decoded = &decoded;
		read.copied = static_cast<bool>(frame.iod->loadFrameData(withDecoded, memory, slice));
	}

	bool DicomLoader::reportFrame(FrameDescriptor const& frame, FrameRead& read)
	{
		// As recorded while the frame was read: everything but failures at once, failures after
		// the outcome is known.
		std::vector<Error> failures;
		for (Error const& error : read.recorded)
		{
			if (error.type == Error::Failure)
				failures.push_back(error);
			else
				passOnIodRecord(*frame.iod, error);
		}
		if (read.exception)
			std::rethrow_exception(read.exception);
		if (read.decodeProblem)
		{
			registerError(Error::LoadFailed, Error::Failure, *read.decodeProblem, DCM_PixelData);
			return false;
		}

		std::string const source = sourceText(*frame.iod);
		if (!read.copied)
		{
			// A slice left as it was allocated would show a black frame as if it were data.
			registerError(Error::LoadFailed, Error::Failure, copyFailureText(source, failures) + "; its image set is not loaded.",
			              DCM_PixelData);
			return false;
		}
		for (Error failure : failures)
		{
			failure.message = source + ": " + failure.message;
			registerError(failure);
		}
		return true;
	}

	void DicomLoader::tellDecoderNotes(FrameGroup const& group, std::vector<FrameRead> const& reads, std::size_t count)
	{
		// Each frame and file named, in slice order, in one record per kind: a summary folds
		// records of one fact about several files into one that names the first alone.
		std::vector<std::pair<std::string, std::string>> damaged;  // the frame, the codec's words
		std::vector<std::pair<IOD const*, int>> nearLossless;
		for (std::size_t i = 0; i < count; ++i)
		{
			FrameRead const& read = reads[i];
			if (!read.codecWarnings.empty())
			{
				std::string words;
				for (std::string const& said : read.codecWarnings)
					words += (words.empty() ? "\"" : ", \"") + said + "\"";
				damaged.emplace_back(frameText(group[i]), words);
			}
			if (read.nearInLosslessSyntax > 0)
			{
				auto const file = std::find_if(nearLossless.begin(), nearLossless.end(),
				                               [&](auto const& known) { return known.first == group[i].iod; });
				if (file == nearLossless.end())
					nearLossless.emplace_back(group[i].iod, read.nearInLosslessSyntax);
				else
					file->second = std::max(file->second, read.nearInLosslessSyntax);
			}
		}
		if (damaged.size() == 1)
			registerError(Error::InvalidValue, Error::Warning,
			              damaged.front().first + ": the decoder found damaged data (" + damaged.front().second +
			                  "); the image holds what it decoded",
			              DCM_PixelData);
		else if (!damaged.empty())
		{
			std::vector<std::string> frames;
			for (auto const& [frame, words] : damaged)
				frames.push_back(frame + " (" + words + ")");
			registerError(Error::InvalidValue, Error::Warning,
			              listRecord(fmt::format("The decoder found damaged data in {} frames; the images hold what it decoded",
			                                     frames.size()),
			                         frames),
			              DCM_PixelData);
		}

		if (nearLossless.size() == 1)
			registerError(Error::InvalidValue, Error::Warning,
			              fmt::format("{}: its transfer syntax says JPEG-LS Lossless, but its stream is coded near-lossless "
			                          "(NEAR {}): the image holds values that may differ from the original ones by up to {}",
			                          sourceText(*nearLossless.front().first), nearLossless.front().second,
			                          nearLossless.front().second),
			              DCM_PixelData);
		else if (!nearLossless.empty())
		{
			std::vector<std::string> files;
			for (auto const& [iod, near] : nearLossless)
				files.push_back(fmt::format("{} (NEAR {})", sourceText(*iod), near));
			registerError(Error::InvalidValue, Error::Warning,
			              listRecord(fmt::format("{} files say JPEG-LS Lossless in their transfer syntax, but their streams are "
			                                     "coded near-lossless: the images hold values that may differ from the original "
			                                     "ones by up to NEAR",
			                                     files.size()),
			                         files),
			              DCM_PixelData);
		}
	}

	void DicomLoader::leaveOut(std::string const& seriesUid, std::vector<std::string> const& problems)
	{
		if (problems.empty())
			return;
		// Each problem names its file first; several in one record keep every name in sight where
		// records of one fact about several files are summed up under the first.
		std::string const message =
		    problems.size() == 1
		        ? problems.front() + "; the file is left out of series " + seriesText(seriesUid) + "."
		        : listRecord(fmt::format("{} files are left out of series {}", problems.size(), seriesText(seriesUid)), problems);
		registerError(Error::LoadFailed, Error::Failure, message, DCM_PixelData);
	}

	std::vector<IOD*> DicomLoader::preparePixelData(std::string const& seriesUid, std::vector<IOD*> const& series)
	{
		// Each file's check on several threads; what they record is told in the files' order.
		std::vector<std::optional<std::string>> found(series.size());
		std::vector<std::vector<Error>> records;
		forEachIodHeld(series, records, [&](std::size_t k) {
			IOD& iod = *series[k];
			if (!iod.dataset())
				return;
			try
			{
				found[k] = pixelDataProblem(iod);
			}
			catch (std::exception const& e)
			{
				found[k] = "Could not prepare the pixel data of " + sourceText(iod) + " (" + e.what() + ")";
			}
		});
		std::vector<IOD*> usable;
		usable.reserve(series.size());
		std::vector<std::string> problems;
		for (std::size_t k = 0; k < series.size(); ++k)
		{
			IOD* const iod = series[k];
			if (!iod || !iod->dataset())
				continue;
			for (Error const& error : records[k])
				passOnIodRecord(*iod, error);
			if (!found[k])
				usable.push_back(iod);
			else
				problems.push_back(*found[k]);
		}
		leaveOut(seriesUid, problems);
		return usable;
	}

	std::optional<std::string> DicomLoader::pixelDataProblem(IOD& iod)
	{
		DcmDataset& dataset = *iod.dataset();
		std::string const source = sourceText(iod);

		Uint16 bitsAllocated = 0;
		Uint16 highBit = 0;
		Uint16 bitsStored = 0;
		bool const allocated = Dicom::Utils::topLevelUint16(dataset, DCM_BitsAllocated, bitsAllocated);
		// Through the IOD, so that its module's general note on the same attribute is not told again.
		if (allocated && Dicom::Utils::topLevelUint16(dataset, DCM_HighBit, highBit) && highBit >= bitsAllocated)
			iod.registerError(Error::InvalidValue, Error::Warning,
			                  source + ": High Bit " + std::to_string(highBit) + " is not below Bits Allocated " +
			                      std::to_string(bitsAllocated) + "; the stored bits are read from Bits Stored",
			                  DCM_HighBit);
		if (allocated && Dicom::Utils::topLevelUint16(dataset, DCM_BitsStored, bitsStored) &&
		    (bitsStored == 0 || bitsStored > bitsAllocated))
			iod.registerError(Error::InvalidValue, Error::Warning,
			                  source + ": Bits Stored " + std::to_string(bitsStored) + " is not within 1 to Bits Allocated " +
			                      std::to_string(bitsAllocated) + "; all " + std::to_string(bitsAllocated) +
			                      " allocated bits are read",
			                  DCM_BitsStored);
		Uint16 representation = 0;
		if (Dicom::Utils::topLevelUint16(dataset, DCM_PixelRepresentation, representation) && representation > 1)
			iod.registerError(Error::InvalidValue, Error::Warning,
			                  source + ": Pixel Representation " + std::to_string(representation) +
			                      " is neither 0 (unsigned) nor 1 (signed); the samples are read as signed",
			                  DCM_PixelRepresentation);

		DcmElement* const element = Dicom::ElementBase::findIn(dataset, DCM_PixelData, false);
		if (!element)
			return std::nullopt;  // reported where the pixel module is read
		auto* pixelData = dynamic_cast<DcmPixelData*>(element);
		if (!pixelData)
			return std::nullopt;

		std::uint64_t const frames = declaredFrames(iod);

		// The frames must fit into what Pixel Data holds; compressed frames are checked again, each
		// against its code stream, as they are decoded (readFrame).
		if (auto const problem = iod.imagePixel.frameCountProblem(static_cast<std::int64_t>(frames)))
			return source + ": " + problem->reason;
		return std::nullopt;
	}

	void DicomLoader::assignTimestamps(SharedImageSet& container, GroupList const& groups)
	{
		std::vector<FrameGroup const*> built;
		for (FrameGroup const& group : groups)
			if (!group.empty())
				built.push_back(&group);
		if (built.empty() || static_cast<int>(built.size()) != container.size())
			return;

		std::size_t const frames = built.front()->size();
		for (FrameGroup const* group : built)
		{
			if (group->size() != frames)
				return;
			for (FrameDescriptor const& frame : *group)
				if (!frame.iod || frame.iod->commonModule.AcquisitionTime.value(std::string()).empty())
					return;
		}

		AcquisitionInstant const reference = acquisitionInstant(*built.front()->front().iod);
		for (std::size_t k = 0; k < built.size(); ++k)
		{
			AcquisitionInstant const instant = acquisitionInstant(*built[k]->front().iod);
			if (reference.time && instant.time)
			{
				std::chrono::microseconds difference{0};
				if (reference.absolute && instant.absolute)
					difference = *instant.absolute - *reference.absolute;
				else
				{
					// Times alone: a series that runs past midnight must not jump back by a day.
					difference = *instant.time - *reference.time;
					if (difference < -std::chrono::hours(12))
						difference += std::chrono::hours(24);
				}
				container.setTimestamp(static_cast<int>(k), static_cast<double>(difference.count()) / 1000000.0);
				if (instant.timeError)
				{
					Error error = *instant.timeError;
					error.tag = DCM_AcquisitionTime;
					registerError(error);
				}
			}
			else if (instant.timeError)
			{
				Error error = *instant.timeError;
				error.tag = DCM_AcquisitionTime;
				registerError(error);
			}
			else
				registerError(Error::InvalidValue, Error::Warning, "Could not parse element value.", DCM_AcquisitionTime);
		}
	}

	bool DicomLoader::burnInRescale(SharedImageSet& container, FrameGroup const& group)
	{
		if (uniformRescale(group))
			return true;
		logMessage(Log::Warn, logCategory, "Detected different rescale values per frame, rescale will be burned into pixel data!");

		int const imageIndex = group.front().imageIndex;
		SharedImage* image = container.get(imageIndex);
		MemImage* memory = container.mem(imageIndex);
		if (!image || !memory)
			return true;
		std::size_t const n = static_cast<std::size_t>(memory->width()) * static_cast<std::size_t>(memory->height()) *
		                      static_cast<std::size_t>(memory->channels());
		auto burned = [](FrameDescriptor const& frame, double value) {
			return value / frame.descriptor.scale - frame.descriptor.shift;
		};

		// First pass: the range of the burned values and whether integer storage holds them exactly.
		double minimum = std::numeric_limits<double>::max();
		double maximum = -std::numeric_limits<double>::max();
		for (FrameDescriptor const& frame : group)
		{
			std::size_t const offset = n * static_cast<std::size_t>(frame.sliceIndex);
			for (std::size_t j = 0; j < n; ++j)
			{
				double const b = burned(frame, memory->valueDouble(offset + j));
				minimum = std::min(minimum, b);
				maximum = std::max(maximum, b);
			}
		}
		int const pixelType = memory->descriptor().pixelType;
		bool const isSigned = memory->isSigned();
		auto const [lower, upper] = pixelTypeBounds(pixelType);
		bool const outOfRange = maximum >= upper || minimum <= lower;
		bool inexact = false;
		if (!outOfRange && isIntegerType(pixelType))
		{
			// Per-frame slopes such as PET's give fractions that integer storage would round away.
			for (FrameDescriptor const& frame : group)
			{
				std::size_t const offset = n * static_cast<std::size_t>(frame.sliceIndex);
				for (std::size_t j = 0; j < n && !inexact; ++j)
				{
					double const b = burned(frame, memory->valueDouble(offset + j));
					inexact = !isNearInteger(isSigned ? b : b - minimum);
				}
				if (inexact)
					break;
			}
		}

		if (!outOfRange && !inexact)
		{
			for (FrameDescriptor const& frame : group)
			{
				std::size_t const offset = n * static_cast<std::size_t>(frame.sliceIndex);
				for (std::size_t j = 0; j < n; ++j)
				{
					double const b = burned(frame, memory->valueDouble(offset + j));
					memory->setValueDouble(offset + j, isSigned ? b : b - minimum);
				}
			}
			memory->setShift(isSigned ? 0.0 : -minimum);
			memory->setScale(1.0);
			image->setDirtyMem();
			return true;
		}

		if (outOfRange)
			logMessage(Log::Warn, logCategory,
			           "Detected frame with shift/scale pair which exceeds the value range. Casting all frames to Float.");
		else
			logMessage(Log::Warn, logCategory,
			           "Detected frame with shift/scale pair which gives non-integer values. Casting all frames to Float.");

		// Every image of the set moves to floating point. The burned image holds its real values
		// (shift 0, scale 1); the others keep their stored values under their own shift and scale,
		// so later groups can still burn in from them and no image loses a value. 32-bit integers
		// and doubles need double precision to stay exact.
		int targetType = ImageDescriptor::Float;
		for (int k = 0; k < container.size(); ++k)
		{
			int const type = container.get(k)->descriptor().pixelType;
			if (type == ImageDescriptor::Int || type == ImageDescriptor::UInt || type == ImageDescriptor::Double)
				targetType = ImageDescriptor::Double;
		}
		std::vector<std::unique_ptr<SharedImage>> replacements;
		try
		{
			for (int k = 0; k < container.size(); ++k)
			{
				SharedImage const& old = *container.get(k);
				ImageDescriptorWorld descriptor = old.descriptorWorld();
				descriptor.pixelType = targetType;
				if (k == imageIndex)
				{
					descriptor.shift = 0.0;
					descriptor.scale = 1.0;
				}
				auto replacement = std::make_unique<SharedImage>(descriptor);
				replacement->setModality(old.modality());
				replacement->setMask(old.mask());
				replacement->setDeformation(old.deformation());
				MemImage* target = replacement->mem();
				MemImage const* source = old.mem();
				if (k == imageIndex)
				{
					for (FrameDescriptor const& frame : group)
					{
						std::size_t const offset = n * static_cast<std::size_t>(frame.sliceIndex);
						for (std::size_t j = 0; j < n; ++j)
							target->setValueDouble(offset + j, burned(frame, source->valueDouble(offset + j)));
					}
				}
				else if (source)
				{
					std::size_t const count = source->descriptor().valueCount();
					for (std::size_t j = 0; j < count; ++j)
						target->setValueDouble(j, source->valueDouble(j));
				}
				replacement->setDirtyMem();
				replacements.push_back(std::move(replacement));
			}
		}
		catch (std::exception const&)
		{
			registerError(Error::Unexpected, Error::Failure, "Could not allocate image data");
			return false;
		}
		// The set itself stays: its properties, components and per-image state are kept as they are.
		container.clear();
		for (std::unique_ptr<SharedImage>& replacement : replacements)
			container.add(std::move(replacement));
		return true;
	}
}
