#include <Dicom/LoaderFile.h>

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomSharedDataset.h>
#include <Dicom/DicomUtils.h>

#include <Host/Core/Platform.h>
#include <Host/Core/Threading.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <typeinfo>
#include <unordered_map>

namespace Tessaron::Dicom
{
	namespace
	{
		/// Whether no dataset is listed twice: then each may be read on a thread of its own.
		bool allDistinct(std::vector<DcmDataset const*> datasets)
		{
			std::sort(datasets.begin(), datasets.end());
			return std::adjacent_find(datasets.begin(), datasets.end()) == datasets.end();
		}

		std::string topLevelText(DcmItem& item, DcmTagKey const& tag)
		{
			OFString value;
			DcmElement* const element = ElementBase::findIn(item, tag, false);
			if (!element || element->getOFString(value, 0).bad())
				return {};
			return value.c_str();
		}

		bool hasPixelData(DcmDataset& dataset)
		{
			// In ascending tag order: one walk for the three.
			return ElementBase::findIn(dataset, DCM_FloatPixelData, false) || ElementBase::findIn(dataset, DCM_DoubleFloatPixelData, false) ||
			       ElementBase::findIn(dataset, DCM_PixelData, false);
		}

		/// Whether reading the pixels of `dataset` may change it: 1-bit values and 8-bit values held
		/// as OW (whose frames need not line up with the value's words) are read whole into the
		/// element, and DCMTK swaps the values of a big-endian file in place when it hands them out
		/// whole; the attributes a deflated file holds after its pixels are read into the dataset
		/// with them. Compressed frames are read out of their fragments, which stay as they are.
		bool readingChangesPixels(DcmDataset& dataset)
		{
			DcmXfer const xfer(dataset.getCurrentXfer());
			if (xfer.isEncapsulated())
				return false;
			if (xfer.isBigEndian() || Utils::attributesAfterPixelDataInFile(dataset))
				return true;
			Uint16 bitsAllocated = 0;
			(void)Utils::topLevelUint16(dataset, DCM_BitsAllocated, bitsAllocated);
			DcmElement* const pixels = ElementBase::findIn(dataset, DCM_PixelData, false);
			bool const wordPixels = pixels && pixels->getVR() == EVR_OW;
			return bitsAllocated == 1 || (bitsAllocated == 8 && wordPixels);
		}

		/// The name of the SOP class of a dataset without pixel data of any kind, when that class is
		/// not an image class; nothing for an image class, which is refused as an image.
		std::optional<std::string> nonImageSopClass(DcmDataset& dataset)
		{
			std::string const uid = topLevelText(dataset, DCM_SOPClassUID);
			if (uid.empty() || dcmIsImageStorageSOPClassUID(uid.c_str()))
				return std::nullopt;
			char const* const name = dcmFindNameOfUID(uid.c_str(), nullptr);
			return name ? std::string(name) : uid;
		}

		/// The IOD of a dataset the loader may read as its own, with what was recorded meanwhile.
		void buildIod(LoaderFile& file, bool copied, std::string const& name, IOD_Registry const& registry)
		{
			std::shared_ptr<DcmDataset>& dataset = file.dataset;
			try
			{
				if (!hasPixelData(*dataset))
				{
					// Plans, reports, waveforms and the like: said once, plainly, instead of the pixel
					// module's complaints about what such objects never have.
					if (std::optional<std::string> const sopClass = nonImageSopClass(*dataset))
					{
						file.records.emplace_back(Error::UnsupportedSopClass, Error::Warning,
						                          datasetSourceText(name, *dataset) + ": SOP class " + *sopClass + " holds no image data; not loaded");
						return;
					}
					// Without pixels every other attribute of an image is beside the point: one line.
					std::string const empty = Utils::emptyDatasetText(*dataset);
					file.records.emplace_back(Error::MissingElement, Error::Warning,
					                          datasetSourceText(name, *dataset) + ": " + (empty.empty() ? "no Pixel Data, so no image" : empty) +
					                              "; not loaded",
					                          DCM_PixelData);
					return;
				}
				// A caller's dataset stays as it was: what reading its pixels would change is changed in a
				// copy of the loader's own. Values left in the file stay there in the copy as well.
				if (!copied && readingChangesPixels(*dataset))
					dataset = std::make_shared<DcmDataset>(*dataset);
				ErrorRecorder recorded;
				file.iod = registry.createLoaderIOD(*dataset, &recorded, name);
				file.records.insert(file.records.end(), recorded.bufferedErrors().begin(), recorded.bufferedErrors().end());
				if (!file.iod)
					return;
				IOD const& created = *file.iod;
				file.iodType = Platform::demangleTypeName(typeid(created).name());
				file.iod->sourcePath = name;
			}
			catch (value_error const& e)
			{
				file.iod.reset();
				file.records.emplace_back(Error::UnsupportedSopClass, Error::Failure,
				                          datasetSourceText(name, *dataset) + ": " + e.what() + "; not loaded", e.tag());
			}
			catch (std::exception const& e)
			{
				file.iod.reset();
				file.records.emplace_back(Error::Unexpected, Error::Failure,
				                          "Could not load " + datasetSourceText(name, *dataset) + ": " + e.what());
			}
		}
	}

	std::string datasetSourceText(std::string const& name, DcmItem& dataset)
	{
		if (!name.empty())
			return name;
		std::string const uid = topLevelText(dataset, DCM_SOPInstanceUID);
		return uid.empty() ? std::string("unnamed dataset") : "instance " + uid;
	}

	std::size_t fileWorkThreads(std::size_t files)
	{
		// As many as parse the files: on more, the threads' page faults and allocations cost more
		// processor time than they save waiting.
		std::size_t const threads = static_cast<std::size_t>(DatasetCache::defaultLoaderThreads(std::thread::hardware_concurrency()));
		return std::max<std::size_t>(1, std::min(threads, files));
	}

	std::size_t frameReadThreads(std::size_t jobs, bool decodes, std::uint64_t frameBytes)
	{
		constexpr std::uint64_t smallFrameBytes = std::uint64_t(256) << 10;
		if (decodes || frameBytes > smallFrameBytes)
			return fileWorkThreads(jobs);
		return std::max<std::size_t>(1, std::min<std::size_t>(std::thread::hardware_concurrency(), jobs));
	}

	void faultInForReaders(void* memory, std::size_t bytes, std::function<bool()> const& stop)
	{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
		constexpr std::size_t from = std::size_t(32) << 20;
		constexpr std::size_t stepBytes = std::size_t(256) << 20;
		if (!memory || bytes < from)
			return;
		long const pageSize = sysconf(_SC_PAGESIZE);
		if (pageSize <= 0)
			return;
		auto const page = static_cast<std::uintptr_t>(pageSize);
		auto const begin = reinterpret_cast<std::uintptr_t>(memory) / page * page;
		std::uintptr_t const end = reinterpret_cast<std::uintptr_t>(memory) + bytes;
		for (std::uintptr_t step = begin; step < end; step += stepBytes)
		{
			// Where the host has taken the memory back, a step takes a good part of a second.
			if (stop && stop())
				return;
			// Two halves on their own pages: more threads only wait on the memory for each other.
			std::uintptr_t const stepEnd = end - step > stepBytes ? step + stepBytes : end;
			std::uintptr_t const middle = (step + (stepEnd - step) / 2) / page * page;
			std::uintptr_t const bounds[] = {step, middle, stepEnd};
			Threading::forEachIndex(2, 2, [&bounds](std::size_t half) {
				// Only advice: pages it leaves out are faulted in by their readers.
				madvise(reinterpret_cast<void*>(bounds[half]), bounds[half + 1] - bounds[half], MADV_POPULATE_WRITE);
			});
		}
#else
		(void)memory;
		(void)bytes;
		(void)stop;
#endif
	}

	void forEachIodApart(std::vector<IOD*> const& iods, std::function<void(std::size_t)> const& job)
	{
		std::vector<DcmDataset const*> datasets;
		datasets.reserve(iods.size());
		for (IOD* iod : iods)
			if (iod)
				datasets.push_back(iod->dataset());
		bool const apart = allDistinct(std::move(datasets));
		Threading::forEachIndex(iods.size(), apart ? fileWorkThreads(iods.size()) : 1, [&](std::size_t k) {
			if (iods[k])
				job(k);
		});
	}

	std::vector<IOD*> distinctIods(std::vector<FrameDescriptor> const& frames, std::vector<std::size_t>& slots)
	{
		std::vector<IOD*> iods;
		std::unordered_map<IOD const*, std::size_t> slotOf;
		slots.assign(frames.size(), 0);
		for (std::size_t i = 0; i < frames.size(); ++i)
		{
			if (!frames[i].iod)
				continue;
			auto const [place, added] = slotOf.emplace(frames[i].iod, iods.size());
			if (added)
				iods.push_back(frames[i].iod);
			slots[i] = place->second;
		}
		return iods;
	}

	LoaderFile prepareLoaderFile(std::shared_ptr<DcmDataset> dataset, std::string const& name, IOD_Registry const& registry)
	{
		LoaderFile file;
		if (!dataset)
			return file;
		try
		{
			// A dataset a cache shares is read by its other holders meanwhile: the loader reads a copy
			// of its own (values left in the file stay there in the copy).
			std::unique_ptr<DcmDataset> copy = SharedDataset::copyIfShared(*dataset);
			bool const copied = copy != nullptr;
			file.dataset = copy ? std::shared_ptr<DcmDataset>(std::move(copy)) : std::move(dataset);
			if (ElementBase::findIn(*file.dataset, DCM_FileSetID, false))
				file.records.emplace_back(Error::InvalidLocation, Error::Minor, "Ignoring DICOMDIR " + name);
			else
				buildIod(file, copied, name, registry);
		}
		catch (std::exception const& e)
		{
			// Out of memory for the copy: the file is not loaded, the others are.
			file.iod.reset();
			file.records.emplace_back(Error::Unexpected, Error::Failure, "Could not load " + (name.empty() ? std::string("unnamed dataset") : name) + ": " + e.what());
		}
		if (!file.iod)
			file.dataset.reset();
		return file;
	}

	std::vector<LoaderFile> prepareLoaderFiles(std::vector<std::shared_ptr<DcmDataset>> const& datasets,
	                                           std::vector<std::string> const& names, IOD_Registry const& registry,
	                                           std::size_t threads)
	{
		std::vector<LoaderFile> files(datasets.size());
		std::vector<DcmDataset const*> held;
		held.reserve(datasets.size());
		for (std::shared_ptr<DcmDataset> const& dataset : datasets)
			if (dataset)
				held.push_back(dataset.get());
		bool const apart = allDistinct(std::move(held));
		bool const named = names.size() == datasets.size();
		Threading::forEachIndex(datasets.size(), apart ? threads : 1, [&](std::size_t i) {
			files[i] = prepareLoaderFile(datasets[i], named ? names[i] : std::string(), registry);
		});
		return files;
	}
}
