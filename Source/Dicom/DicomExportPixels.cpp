// The pixel side of the export road: image sets whose pixel types DICOM cannot hold become 16-bit
// sets with a rescale per frame, and datasets are prepared for the transfer syntax they are
// written in, so that no encoder changes the values they stand for.

#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomImagePixel.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Host/Core/Filesystem.h>
#include <Host/Lib/DataSourceComponent.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmcharls/DCLSRepresentationParameter.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

namespace Tessaron::Dicom
{
	namespace
	{
		/// The files the frames of `set` were read from, each once, in frame order.
		std::vector<std::string> sourceFilesOf(SharedImageSet const& set)
		{
			std::vector<std::string> files;
			for (int i = 0; i < set.size(); ++i)
			{
				DataComponentList const* components = set.elementwiseComponents().components(i);
				SourceInfoComponent const* info = components ? components->get<SourceInfoComponent>() : nullptr;
				if (!info)
					continue;
				for (std::string const& file : info->sourceUris)
					if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end())
						files.push_back(file);
			}
			return files;
		}

		/// `file` relative to the folder `location` names, whole when it lies elsewhere.
		std::string shownBeside(std::string const& file, std::string const& location)
		{
			std::string const folder = Filesystem::Url(location).toLocalFile();
			if (!folder.empty() && file.size() > folder.size() + 1 && file.compare(0, folder.size(), folder) == 0 &&
			    (file[folder.size()] == '/' || folder.back() == '/'))
				return file.substr(folder.size() + (folder.back() == '/' ? 0 : 1));
			return file;
		}
	}

	std::string ExportDetail::sourcePrefix(SharedImageSet const& set)
	{
		std::string location;
		if (auto const* component = set.components().get<DataSourceComponent>())
			for (auto const& info : component->sources())
				if (!info.source.empty())
				{
					location = info.source;
					break;
				}
		if (location.empty())
			return std::string();
		// Sets that share a location (several objects of one series in a folder) are told apart by
		// their files; a location that is the set's only file names it already.
		std::vector<std::string> const files = sourceFilesOf(set);
		if (files.empty() || (files.size() == 1 && Filesystem::Url(location).toLocalFile() == files.front()))
			return location + ": ";
		std::string const first = shownBeside(files.front(), location);
		if (files.size() == 1)
			return location + " (" + first + "): ";
		std::string const last = shownBeside(files.back(), location);
		return location + " (" + std::to_string(files.size()) + " files: " + first + (files.size() == 2 ? ", " : " ... ") + last + "): ";
	}

	namespace
	{
		using ExportDetail::sourcePrefix;

		/// Stored values of the frames that get a rescale of their own.
		constexpr double largestStored = 65535.0;

		double parseDecimal(std::string const& text)
		{
			std::istringstream stream(text);
			stream.imbue(std::locale::classic());
			double value = 0.0;
			stream >> value;
			return value;
		}

		/// The value as the 16-character decimal string writes it, and read back.
		double asWritten(double value) { return parseDecimal(toDecimalString(value, 16)); }

		bool isInteger(int pixelType) { return pixelType == ImageDescriptor::Int || pixelType == ImageDescriptor::UInt; }

		/// The 16-bit type that holds every value of [low, high] unchanged, or 0.
		int sixteenBitTypeFor(double low, double high, bool preferSigned)
		{
			bool const fitsSigned = low >= -32768.0 && high <= 32767.0;
			bool const fitsUnsigned = low >= 0.0 && high <= 65535.0;
			if (fitsSigned && (preferSigned || !fitsUnsigned))
				return ImageDescriptor::Short;
			if (fitsUnsigned)
				return ImageDescriptor::UShort;
			return 0;
		}

		/// Widens [low, high] by the finite real values of `count` values of `source` from `first`.
		void widenByValues(MemImage const& source, std::size_t first, std::size_t count, double& low, double& high)
		{
			ImageDescriptor const& d = source.descriptor();
			for (std::size_t i = first; i < first + count; ++i)
			{
				double const value = d.storageToReal(source.valueDouble(i));
				if (!std::isfinite(value))
					continue;
				low = std::min(low, value);
				high = std::max(high, value);
			}
		}

		/// The rescale whose stored values 0..65535 span [low, high]: slope 1 and `low` as
		/// intercept for one value, intercept 0 when there is no finite value (low > high).
		ExportDetail::FrameRescale rescaleSpanning(double low, double high)
		{
			ExportDetail::FrameRescale rescale;
			if (!(low < high))
			{
				rescale.intercept = low <= high ? asWritten(low) : 0.0;
				rescale.slope = 1.0;
				return rescale;
			}
			rescale.intercept = asWritten(low);
			rescale.slope = asWritten((high - rescale.intercept) / largestStored);
			if (!(rescale.slope > 0.0))
				rescale.slope = 1.0;
			return rescale;
		}

		/// Stores `count` real values of `source` from `first` into `target` (16-bit unsigned) with
		/// `rescale`; NaN becomes the intercept. Answers the largest difference between a real value
		/// and its read-back value.
		double quantise(MemImage const& source, std::size_t first, std::size_t count, ExportDetail::FrameRescale const& rescale,
		                MemImage& target)
		{
			ImageDescriptor const& d = source.descriptor();
			double largestError = 0.0;
			for (std::size_t i = first; i < first + count; ++i)
			{
				double value = d.storageToReal(source.valueDouble(i));
				if (std::isnan(value))
					value = rescale.intercept;
				double const stored = std::clamp(std::round((value - rescale.intercept) / rescale.slope), 0.0, largestStored);
				target.setValueDouble(i, stored);
				if (std::isfinite(value))
					largestError = std::max(largestError, std::fabs(stored * rescale.slope + rescale.intercept - value));
			}
			return largestError;
		}

		std::size_t valuesPerSlice(ImageDescriptor const& d)
		{
			return static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * static_cast<std::size_t>(d.channels);
		}

		/// Quantises every slice of `source` (its real values) into the 16-bit unsigned `target`
		/// with a rescale per slice, appended to `rescales`. Answers the largest difference between
		/// a real value and its read-back value.
		double quantiseSlices(MemImage const& source, MemImage& target, std::vector<ExportDetail::FrameRescale>& rescales)
		{
			ImageDescriptor const& d = source.descriptor();
			std::size_t const perSlice = valuesPerSlice(d);
			double largestError = 0.0;
			for (int slice = 0; slice < d.slices; ++slice)
			{
				std::size_t const first = static_cast<std::size_t>(slice) * perSlice;
				double low = std::numeric_limits<double>::infinity();
				double high = -low;
				widenByValues(source, first, perSlice, low, high);
				ExportDetail::FrameRescale const rescale = rescaleSpanning(low, high);
				largestError = std::max(largestError, quantise(source, first, perSlice, rescale, target));
				rescales.push_back(rescale);
			}
			return largestError;
		}

		/// The rescale the writers give every slice of an image they store as it is.
		ExportDetail::FrameRescale rescaleOf(ImageDescriptor const& descriptor)
		{
			ExportDetail::FrameRescale rescale;
			rescale.intercept = descriptor.shift == 0.0 ? 0.0 : -descriptor.shift;
			rescale.slope = descriptor.scale != 0.0 && std::isfinite(1.0 / descriptor.scale) ? 1.0 / descriptor.scale : 1.0;
			return rescale;
		}

		void putDecimal(DcmItem& item, DcmTagKey const& tag, double value)
		{
			item.putAndInsertString(tag, toDecimalString(value == 0.0 ? 0.0 : value, 16).c_str());
		}
	}

	namespace
	{
		using ExportDetail::FrameRescale;
		using ExportDetail::StorableImageSet;

		/// The rescale of every frame of a storable set, images and slices in order.
		std::vector<FrameRescale> rescalesOfFrames(StorableImageSet const& storable)
		{
			if (!storable.frameRescales.empty())
				return storable.frameRescales;
			std::vector<FrameRescale> rescales;
			for (int i = 0; i < storable.set->size(); ++i)
				if (MemImage const* memory = storable.set->mem(i))
					rescales.insert(rescales.end(), static_cast<std::size_t>(memory->descriptor().slices), rescaleOf(memory->descriptor()));
			return rescales;
		}

		bool allEqual(std::vector<FrameRescale> const& rescales)
		{
			return std::all_of(rescales.begin(), rescales.end(), [&](FrameRescale const& r) {
				return r.slope == rescales.front().slope && r.intercept == rescales.front().intercept;
			});
		}

		/// Adds the converted pixels of `image` to `set`, placed and described as the image was.
		void addConverted(SharedImageSet& set, SharedImage const& image, std::shared_ptr<MemImage> converted)
		{
			auto shared = std::make_unique<SharedImage>(std::move(converted));
			shared->setMatrix(image.matrix());
			shared->setModality(image.modality());
			shared->setMask(image.mask());
			shared->setDeformation(image.deformation());
			set.add(std::move(shared));
		}

		/// An unsigned 16-bit image of the size of `source`, without rescale, for quantised values;
		/// null, with a Failure naming image `index`, when memory runs out.
		std::unique_ptr<MemImage> unsignedShortImage(MemImage const& source, int index, ErrorRecorder const& recorder)
		{
			ImageDescriptor descriptor = source.descriptor();
			descriptor.pixelType = ImageDescriptor::UShort;
			descriptor.shift = 0.0;
			descriptor.scale = 1.0;
			std::unique_ptr<MemImage> image = MemImage::create(descriptor);
			if (!image)
				recorder.registerError(Error::OperationFailed, Error::Failure,
				                       fmt::format("Not enough memory to convert image {} to 16 bits", index));
			return image;
		}

		/// Every image of `set` as 16-bit unsigned values with the one rescale that spans the
		/// real values of the whole set; a Warning states the largest rounding error when there is
		/// one (at most half a step: the set's range / 131070).
		StorableImageSet quantisedWithOneRescale(SharedImageSet& set, ErrorRecorder const& recorder)
		{
			double low = std::numeric_limits<double>::infinity();
			double high = -low;
			int frames = 0;
			for (int i = 0; i < set.size(); ++i)
				if (MemImage const* memory = set.mem(i))
				{
					widenByValues(*memory, 0, memory->descriptor().valueCount(), low, high);
					frames += memory->descriptor().slices;
				}
			FrameRescale const rescale = rescaleSpanning(low, high);

			StorableImageSet result;
			result.converted = set.clone(1);
			double largestError = 0.0;
			for (int i = 0; i < set.size(); ++i)
			{
				SharedImage const* image = set.get(i);
				MemImage const* memory = image->mem();
				std::shared_ptr<MemImage> converted = image->sharedMem();
				if (memory)
				{
					std::unique_ptr<MemImage> copy = unsignedShortImage(*memory, i, recorder);
					if (!copy)
						return StorableImageSet();
					largestError = std::max(largestError, quantise(*memory, 0, copy->descriptor().valueCount(), rescale, *copy));
					converted = std::move(copy);
				}
				addConverted(*result.converted, *image, std::move(converted));
			}
			if (largestError > 0.0)
				recorder.registerError(Error::UnsupportedExport, Error::Warning,
				                       sourcePrefix(set) +
				                           "The frames need different rescales, but the class holds one for all: they are written "
				                           "with one rescale for the whole set and read back with a rounding error of up to " +
				                           toDecimalString(largestError, 16) + ".");
			result.frameRescales.assign(static_cast<std::size_t>(frames), rescale);
			result.set = result.converted.get();
			return result;
		}
	}

	/// makeStorable without the one-rescale rule.
	static StorableImageSet storableWithRescalePerSlice(SharedImageSet& set, ErrorRecorder const& recorder)
	{
		StorableImageSet result;
		bool needed = false;
		for (int i = 0; i < set.size(); ++i)
			if (MemImage const* memory = set.mem(i))
				needed = needed || !ImagePixel::isStorablePixelType(memory->descriptor().pixelType);
		if (!needed)
		{
			result.set = &set;
			return result;
		}

		result.converted = set.clone(1);
		std::vector<FrameRescale> rescales;
		bool quantised = false;
		bool integersRounded = false;
		double largestIntegerError = 0.0;
		for (int i = 0; i < set.size(); ++i)
		{
			SharedImage const* image = set.get(i);
			MemImage const* memory = image->mem();
			std::shared_ptr<MemImage> converted;
			if (!memory || ImagePixel::isStorablePixelType(memory->descriptor().pixelType))
			{
				converted = image->sharedMem();
				if (memory)
					rescales.insert(rescales.end(), static_cast<std::size_t>(memory->descriptor().slices),
					                rescaleOf(memory->descriptor()));
			}
			else
			{
				ImageDescriptor const& source = memory->descriptor();
				ImageDescriptor descriptor = source;
				int sixteenBit = 0;
				if (isInteger(source.pixelType))
				{
					double low = std::numeric_limits<double>::infinity();
					double high = -low;
					for (std::size_t v = 0; v < source.valueCount(); ++v)
					{
						double const value = memory->valueDouble(v);
						low = std::min(low, value);
						high = std::max(high, value);
					}
					sixteenBit = source.valueCount() ? sixteenBitTypeFor(low, high, source.pixelType == ImageDescriptor::Int)
					                                 : ImageDescriptor::UShort;
				}
				if (sixteenBit)
				{
					// The values themselves fit: the same values in 16 bits, the image's own rescale.
					descriptor.pixelType = sixteenBit;
					std::unique_ptr<MemImage> copy = MemImage::create(descriptor);
					if (!copy)
					{
						recorder.registerError(Error::OperationFailed, Error::Failure,
						                       fmt::format("Not enough memory to convert image {} to 16 bits", i));
						return StorableImageSet();
					}
					for (std::size_t v = 0; v < source.valueCount(); ++v)
						copy->setValueDouble(v, memory->valueDouble(v));
					rescales.insert(rescales.end(), static_cast<std::size_t>(source.slices), rescaleOf(source));
					converted = std::move(copy);
				}
				else if (source.channels > 1)
				{
					// A rescale does not apply to colour, so these values have no place in DICOM.
					recorder.registerError(Error::UnsupportedExport, Error::Failure,
					                       fmt::format("Image {} holds colour samples of {} bits, which DICOM colour images "
					                                   "cannot hold (at most 16 bits per sample, 8 in a multi-frame file). "
					                                   "Nothing of the image set is written.",
					                                   i, 8 * source.typeSize()));
					return StorableImageSet();
				}
				else
				{
					std::unique_ptr<MemImage> copy = unsignedShortImage(*memory, i, recorder);
					if (!copy)
						return StorableImageSet();
					double const error = quantiseSlices(*memory, *copy, rescales);
					quantised = true;
					if (isInteger(source.pixelType))
					{
						integersRounded = true;
						largestIntegerError = std::max(largestIntegerError, error);
					}
					converted = std::move(copy);
				}
			}
			addConverted(*result.converted, *image, std::move(converted));
		}
		if (integersRounded && largestIntegerError > 0.0)
			recorder.registerError(Error::UnsupportedExport, Error::Warning,
			                       sourcePrefix(set) +
			                           "The 32-bit integer values do not fit into 16 bits. They are written as 16-bit values with a "
			                           "rescale per frame and read back with a rounding error of up to " +
			                           toDecimalString(largestIntegerError, 16) + ".");
		if (quantised)
			result.frameRescales = std::move(rescales);
		result.set = result.converted.get();
		return result;
	}

	ExportDetail::StorableImageSet ExportDetail::makeStorable(SharedImageSet& set, ErrorRecorder const& recorder, bool oneRescale)
	{
		// Held back until it is known that the frames keep the rescales of their own they speak of.
		ErrorRecorder perSlice;
		std::vector<Error> held;
		perSlice.registerErrorHandler([&held](Error const& e) { held.push_back(e); });
		StorableImageSet result = storableWithRescalePerSlice(set, perSlice);
		// Colour values are never rescaled; a set that mixes colour with rescaled grey has no class.
		bool colour = false;
		for (int i = 0; i < set.size(); ++i)
			if (SharedImage const* image = set.get(i); image && image->descriptor().channels > 1)
				colour = true;
		if (!oneRescale || !result.set || colour || allEqual(rescalesOfFrames(result)))
		{
			for (Error const& e : held)
				recorder.registerError(e);
			return result;
		}
		return quantisedWithOneRescale(set, recorder);
	}

	std::unique_ptr<SharedImageSet> ExportDetail::sharingImages(SharedImageSet const& set)
	{
		std::unique_ptr<SharedImageSet> copy = set.clone(1);
		for (int i = 0; i < set.size(); ++i)
			addConverted(*copy, *set.get(i), set.get(i)->sharedMem());
		return copy;
	}

	void ExportDetail::writeRescale(DcmDataset& dataset, FrameRescale const& rescale)
	{
		putDecimal(dataset, DCM_RescaleIntercept, rescale.intercept);
		putDecimal(dataset, DCM_RescaleSlope, rescale.slope);
	}

	void ExportDetail::writeFrameRescales(std::vector<OwnedDatasetIodPair>& pairs, bool multiFrame,
	                                      std::vector<FrameRescale> const& rescales)
	{
		if (rescales.empty() || pairs.empty())
			return;
		if (!multiFrame)
		{
			for (std::size_t frame = 0; frame < rescales.size() && frame < pairs.size(); ++frame)
				writeRescale(*pairs[frame].dataset, rescales[frame]);
			return;
		}

		OwnedDatasetIodPair& pair = pairs.front();
		auto* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD*>(pair.iod.get());
		if (!enhanced || !enhanced->writesFunctionalGroups())
		{
			// The other multi-frame writers take single images only: one frame, rescale on top;
			// classes without functional groups were given one rescale for all frames.
			writeRescale(*pair.dataset, rescales.front());
			return;
		}

		// The frames differ, so the Pixel Value Transformation leaves the shared group for every
		// frame's own, keeping its Rescale Type.
		std::string rescaleType;
		if (!enhanced->SharedFunctionalGroupsSequence.empty())
		{
			auto& shared = enhanced->SharedFunctionalGroupsSequence[0];
			if (DcmItem* transformation = nullptr;
			    shared.dataset().findAndGetSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0).good() &&
			    transformation)
			{
				OFString type;
				if (transformation->findAndGetOFString(DCM_RescaleType, type).good())
					rescaleType = type.c_str();
			}
			shared.dataset().findAndDeleteElement(DCM_PixelValueTransformationSequence);
			for (ElementBase* element : shared.pixelValueTransformation.elements())
				element->setTargetSequence(nullptr);
		}
		DcmSequenceOfItems* perFrame = nullptr;
		if (pair.dataset->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).bad() || !perFrame)
			return;
		for (unsigned long frame = 0; frame < perFrame->card() && frame < rescales.size(); ++frame)
		{
			DcmItem* group = perFrame->getItem(frame);
			DcmItem* transformation = nullptr;
			if (!group || group->findOrCreateSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0).bad() ||
			    !transformation)
				continue;
			putDecimal(*transformation, DCM_RescaleIntercept, rescales[frame].intercept);
			putDecimal(*transformation, DCM_RescaleSlope, rescales[frame].slope);
			if (!rescaleType.empty() && !transformation->tagExists(DCM_RescaleType))
				transformation->putAndInsertString(DCM_RescaleType, rescaleType.c_str());
		}
		// Classes that repeat the rescale at the top level repeat the first frame's, as for
		// images that differ.
		if (pair.dataset->tagExists(DCM_RescaleIntercept))
		{
			putDecimal(*pair.dataset, DCM_RescaleIntercept, rescales.front().intercept);
			putDecimal(*pair.dataset, DCM_RescaleSlope, rescales.front().slope);
		}
	}

	// ---------------------------------------------------------------------------------------------
	// Preparing a dataset for its transfer syntax

	namespace
	{
		/// The items that hold a rescale of the dataset: the dataset itself when it has one, the
		/// Pixel Value Transformation items of the shared and of every per-frame functional group.
		std::vector<DcmItem*> rescaleItems(DcmDataset& dataset, bool withTopLevel = true)
		{
			std::vector<DcmItem*> items;
			if (withTopLevel && (dataset.tagExists(DCM_RescaleSlope) || dataset.tagExists(DCM_RescaleIntercept)))
				items.push_back(&dataset);
			for (DcmTagKey const& groups : {DCM_SharedFunctionalGroupsSequence, DCM_PerFrameFunctionalGroupsSequence})
			{
				DcmSequenceOfItems* sequence = nullptr;
				if (dataset.findAndGetSequence(groups, sequence).bad() || !sequence)
					continue;
				// In order: getItem(i) seeks from the first item each time (quadratic in frames).
				for (DcmObject* object = sequence->nextInContainer(nullptr); object; object = sequence->nextInContainer(object))
				{
					DcmItem* transformation = nullptr;
					if (auto* group = dynamic_cast<DcmItem*>(object);
					    group && group->findAndGetSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0).good() &&
					    transformation)
						items.push_back(transformation);
				}
			}
			return items;
		}

		/// Stored values x become (x - offset) / step: every rescale follows, so that the values they
		/// stand for stay the same (up to the rounding of a step above 1).
		void followStoredValues(DcmDataset& dataset, double offset, double step)
		{
			std::vector<DcmItem*> items = rescaleItems(dataset);
			if (items.empty())
				items.push_back(&dataset);
			for (DcmItem* item : items)
			{
				Float64 slope = 1.0, intercept = 0.0;
				if (item->findAndGetFloat64(DCM_RescaleSlope, slope).bad() || slope == 0.0)
					slope = 1.0;
				if (item->findAndGetFloat64(DCM_RescaleIntercept, intercept).bad())
					intercept = 0.0;
				putDecimal(*item, DCM_RescaleIntercept, intercept + offset * slope);
				putDecimal(*item, DCM_RescaleSlope, slope * step);
			}
		}

		/// Whether a rescale may follow a change of the stored values: the class has a Modality LUT,
		/// or (MR and ultrasound, which have none) the dataset already needs a rescale other than
		/// the identity to tell its values.
		bool holdsRescale(DcmDataset& dataset)
		{
			OFString sopClass;
			dataset.findAndGetOFString(DCM_SOPClassUID, sopClass);
			char const* const withoutModalityLut[] = {UID_MRImageStorage, UID_UltrasoundImageStorage,
			                                          UID_UltrasoundMultiframeImageStorage};
			if (std::none_of(std::begin(withoutModalityLut), std::end(withoutModalityLut),
			                 [&](char const* uid) { return sopClass == uid; }))
				return true;
			for (DcmItem* item : rescaleItems(dataset))
			{
				Float64 slope = 1.0, intercept = 0.0;
				item->findAndGetFloat64(DCM_RescaleSlope, slope);
				item->findAndGetFloat64(DCM_RescaleIntercept, intercept);
				if (slope != 1.0 || intercept != 0.0)
					return true;
			}
			return false;
		}

		Uint16 valueOf(DcmItem& item, DcmTagKey const& tag, Uint16 fallback)
		{
			Uint16 value = fallback;
			item.findAndGetUint16(tag, value);
			return value;
		}

		/// Lossy JPEG codes 8 bits (Baseline) or 12 bits (Extended) per sample. DCMTK's encoder
		/// fits other data in by re-windowing them and corrects only a top-level rescale, and not
		/// at all outside CT; so monochrome samples are made to fit before: unsigned, from 0, and,
		/// when their range is wider, divided into as many steps as the codec keeps, with every
		/// rescale following. A class without Modality LUT gets no rescale: its samples are coded
		/// as they are when they fit the codec's bits unsigned, else refused. Colour samples above
		/// the codec's bits are refused. False when the samples cannot be had or are refused
		/// (recorded).
		bool fitForLossyJpeg(DcmDataset& dataset, E_TransferSyntax xfer, ErrorRecorder const& recorder)
		{
			Uint16 const bitsAllocated = valueOf(dataset, DCM_BitsAllocated, 0);
			Uint16 const samples = valueOf(dataset, DCM_SamplesPerPixel, 1);
			bool const isSigned = valueOf(dataset, DCM_PixelRepresentation, 0) == 1;
			int const codecBits = xfer == EXS_JPEGProcess1 ? 8 : 12;
			if (bitsAllocated != 8 && bitsAllocated != 16)
				return true;  // the encoder refuses these itself
			if (bitsAllocated == 8 && !isSigned && samples != 1)
				return true;
			// The native samples; a dataset written before in another syntax still holds them.
			if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
			{
				recorder.registerError(Error::OperationFailed, Error::Failure, "Failed to retrieve pixel data for lossy JPEG compression");
				return false;
			}
			DcmElement* element = nullptr;
			if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
			{
				recorder.registerError(Error::MissingElement, Error::Failure, "The dataset has no pixel data to compress", DCM_PixelData);
				return false;
			}
			Uint32 const count = bitsAllocated == 16 ? element->getLength() / 2 : element->getLength();
			Uint16* words = nullptr;
			Uint8* bytes = nullptr;
			if ((bitsAllocated == 16 ? element->getUint16Array(words).bad() || !words : element->getUint8Array(bytes).bad() || !bytes))
			{
				recorder.registerError(Error::OperationFailed, Error::Failure, "Failed to retrieve pixel data for lossy JPEG compression");
				return false;
			}
			auto const sample = [&](Uint32 i) -> double {
				if (bitsAllocated == 16)
					return isSigned ? static_cast<double>(static_cast<Sint16>(words[i])) : static_cast<double>(words[i]);
				return isSigned ? static_cast<double>(static_cast<Sint8>(bytes[i])) : static_cast<double>(bytes[i]);
			};
			auto const store = [&](Uint32 i, double value) {
				if (bitsAllocated == 16)
					words[i] = static_cast<Uint16>(value);
				else
					bytes[i] = static_cast<Uint8>(value);
			};

			double low = 0.0, high = 0.0;
			for (Uint32 i = 0; i < count; ++i)
			{
				double const value = sample(i);
				low = i == 0 ? value : std::min(low, value);
				high = i == 0 ? value : std::max(high, value);
			}
			double const largest = std::ldexp(1.0, codecBits) - 1.0;
			if (samples != 1)
			{
				// Colour has no rescale that could follow a change of the samples.
				if (high > largest)
				{
					recorder.registerError(Error::UnsupportedExport, Error::Failure,
					                       fmt::format("Lossy JPEG keeps at most {} bits per sample, but the colour samples reach {}. "
					                                   "Choose another compression.",
					                                   codecBits, high));
					return false;
				}
			}
			else if (!holdsRescale(dataset))
			{
				// No rescale could follow a change of the samples, and the class has none to add.
				if (low < 0.0 || high > largest)
				{
					recorder.registerError(Error::UnsupportedExport, Error::Failure,
					                       fmt::format("Lossy JPEG keeps {} bits per sample without a rescale, which this class "
					                                   "does not have, but the samples span {} to {}. Choose another compression.",
					                                   codecBits, low, high));
					return false;
				}
			}
			else
			{
				// The encoder codes the unsigned range of the codec's bits, so the samples start
				// at 0 here and the rescale follows.
				double const offset = low;
				double const step = high - low > largest ? (high - low) / largest : 1.0;
				if (step > 1.0)
					recorder.registerError(Error::UnsupportedExport, Error::Warning,
					                       fmt::format("Lossy JPEG keeps {} bits per sample: the {} stored values from {} to {} "
					                                   "are reduced to {} levels, steps of {} stored values.",
					                                   codecBits, high - low + 1.0, low, high, largest + 1.0,
					                                   toDecimalString(step, 16)));
				if (offset != 0.0 || step != 1.0)
				{
					for (Uint32 i = 0; i < count; ++i)
						store(i, std::clamp(std::round((sample(i) - offset) / step), 0.0, largest));
					followStoredValues(dataset, offset, step);
				}
			}
			dataset.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(codecBits));
			dataset.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(codecBits - 1));
			dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
			return true;
		}

		/// True when near-lossless coding would hardly make a frame of `dataset` smaller: when the
		/// frame's lossless JPEG-LS stream (never much longer than the near-lossless one) comes near
		/// the length of its samples, or when it cannot be had; empty when `stop` was set first.
		/// (The rule once kept DCMTK's near-lossless encoder, which padded an odd-length stream past
		/// the end of its buffer, from such frames; the writer keeps what it writes.)
		std::optional<bool> nearLosslessHardlyPays(DcmDataset& dataset, std::atomic<bool> const* stop)
		{
			Uint16 const rows = valueOf(dataset, DCM_Rows, 0);
			Uint16 const columns = valueOf(dataset, DCM_Columns, 0);
			Uint16 const samples = valueOf(dataset, DCM_SamplesPerPixel, 1);
			Uint16 const bitsStored = valueOf(dataset, DCM_BitsStored, valueOf(dataset, DCM_BitsAllocated, 16));
			std::uint64_t const frameBytes = std::uint64_t{rows} * columns * samples * (bitsStored > 8 ? 2u : 1u);
			bool hardlyPays = false;
			ExportDetail::FrameCallsEnd const end =
			    ExportDetail::runFrameCalls(dataset, EXS_JPEGLSLossless, nullptr, stop, [&](DcmDataset& call, unsigned long, unsigned long count, unsigned long) {
				    DcmPixelSequence* const fragments = ExportDetail::currentFragments(call);
				    // Item 0 is the offset table; the encoder writes one fragment per frame.
				    hardlyPays = !fragments || fragments->card() != count + 1;
				    for (unsigned long i = 1; !hardlyPays && i < fragments->card(); ++i)
				    {
					    DcmPixelItem* fragment = nullptr;
					    hardlyPays = fragments->getItem(fragment, i).bad() || !fragment ||
					                 fragment->getLength() + frameBytes / 8 + 64 >= frameBytes;
				    }
				    return !hardlyPays;
			    });
			if (end.condition.bad() || hardlyPays)
				return true;
			if (end.stopped)
				return std::nullopt;
			return false;
		}
	}

	bool ExportDetail::Encoding::prepare(DcmDataset& dataset, E_TransferSyntax xfer, ErrorRecorder const& recorder)
	{
		m_copy.reset();
		m_written.reset();
		m_target = &dataset;
		m_rescale.reset();
		m_xfer = xfer;
		m_parameter.reset();
		// DCMTK writes a value it cannot read from its file as an empty one, and reports success.
		if (std::optional<std::string> const unreadable = Utils::loadValuesLeftInFile(dataset))
		{
			recorder.registerError(Error::ReadFailed, Error::Failure, "Could not write the dataset: " + *unreadable);
			m_target = nullptr;
			return false;
		}
		// A NUL is no character of any text VR; values taken over from elsewhere may end with one.
		Utils::stripTextNulPadding(dataset);
		if (!DcmXfer(xfer).isLossy())
			return true;
		// A lossy encoder changes the dataset it encodes (pixels, UIDs, lossy flags): it gets a
		// copy, so the next save starts from the image set's own values again.
		m_copy = std::make_unique<DcmDataset>(dataset);
		m_target = m_copy.get();
		// DCMTK's encoders mark the image DERIVED in its Image Type and, without one, write that
		// single value, which the attribute does not allow (two values at least).
		if (!m_copy->tagExists(DCM_ImageType))
			m_copy->putAndInsertString(DCM_ImageType, "DERIVED\\SECONDARY");
		if (xfer != EXS_JPEGProcess1 && xfer != EXS_JPEGProcess2_4)
			return true;
		if (!fitForLossyJpeg(*m_copy, xfer, recorder))
		{
			m_copy.reset();
			m_target = nullptr;
			return false;
		}
		// DCMTK's JPEG encoder maps the values through a rescale other than the identity (the
		// top-level one and the functional groups' alike) into its bit range and writes the
		// identity (or, for CT, a top-level rescale of its own): it sees identities instead, and
		// the samples stay as they are.
		m_rescale = HiddenRescales();
		m_rescale->topLevel = m_copy->tagExists(DCM_RescaleIntercept) || m_copy->tagExists(DCM_RescaleSlope);
		if (OFString type; m_copy->findAndGetOFStringArray(DCM_RescaleType, type).good())
			m_rescale->topLevelType = type;
		if (m_rescale->topLevel)
			m_rescale->values.push_back(hideRescale(*m_copy));
		for (DcmItem* item : rescaleItems(*m_copy, false))
			m_rescale->values.push_back(hideRescale(*item));
		return true;
	}

	std::pair<OFString, OFString> ExportDetail::Encoding::hideRescale(DcmItem& item)
	{
		std::pair<OFString, OFString> values;
		item.findAndGetOFStringArray(DCM_RescaleIntercept, values.first);
		item.findAndGetOFStringArray(DCM_RescaleSlope, values.second);
		item.putAndInsertString(DCM_RescaleIntercept, "0");
		item.putAndInsertString(DCM_RescaleSlope, "1");
		return values;
	}

	ExportDetail::EncodeResult ExportDetail::Encoding::encode(DcmRepresentationParameter const* requested,
	                                                         ErrorRecorder const& recorder, EncodeControl const& control)
	{
		if (!m_target)
			return EncodeResult::Failed;
		auto const refused = [&](OFCondition const& condition) {
			// DCMTK's near-lossless JPEG-LS encoder refuses signed samples.
			std::string const advice = m_xfer == EXS_JPEGLSLossy && valueOf(*m_target, DCM_PixelRepresentation, 0) == 1
			                               ? ": JPEG-LS near-lossless takes unsigned samples only; write signed data losslessly "
			                                 "(compression 6) or as JPEG 2000 (compression 8)"
			                               : "";
			recorder.registerError(Error::Unexpected, Error::Failure,
			                       std::string("Could not change compression: ") + condition.text() + advice);
			return EncodeResult::Failed;
		};
		if (!encodesFrames(*m_target, m_xfer, parameter(requested)))
		{
			OFCondition const converted = m_target->chooseRepresentation(m_xfer, parameter(requested));
			if (converted.bad())
				return refused(converted);
			finish();
			return EncodeResult::Encoded;
		}
		// Frames that near-lossless coding would hardly make smaller are coded losslessly in the
		// same transfer syntax (signed samples are left to the encoder, which refuses them before
		// it codes a frame).
		if (m_copy && m_xfer == EXS_JPEGLSLossy && valueOf(*m_copy, DCM_PixelRepresentation, 0) != 1)
		{
			std::optional<bool> const hardlyPays = nearLosslessHardlyPays(*m_copy, control.stop);
			if (!hardlyPays)
				return EncodeResult::Stopped;
			if (*hardlyPays)
				m_parameter = std::make_unique<DCLSRepresentationParameter>(2, OFTrue);
		}
		std::unique_ptr<DcmDataset> written;
		OFCondition failure;
		EncodeResult const result = encodeFrames(*m_target, m_xfer, parameter(requested), control, written, failure);
		if (result == EncodeResult::Failed)
			return refused(failure);
		if (result == EncodeResult::Stopped)
			return result;
		m_written = std::move(written);
		// The copy's samples are written as encoded now.
		if (m_copy)
			m_copy->findAndDeleteElement(DCM_PixelData);
		finish();
		return EncodeResult::Encoded;
	}

	void ExportDetail::Encoding::finish()
	{
		DcmDataset& encoded = *dataset();
		if (!m_copy || !m_rescale)
			return;
		std::vector<DcmItem*> items;
		if (m_rescale->topLevel)
			items.push_back(&encoded);
		else
		{
			encoded.findAndDeleteElement(DCM_RescaleIntercept);
			encoded.findAndDeleteElement(DCM_RescaleSlope);
		}
		// The units stay the dataset's own: none where it had none.
		if (m_rescale->topLevelType)
			encoded.putAndInsertString(DCM_RescaleType, m_rescale->topLevelType->c_str());
		else
			encoded.findAndDeleteElement(DCM_RescaleType);
		for (DcmItem* item : rescaleItems(encoded, false))
			items.push_back(item);
		for (std::size_t i = 0; i < items.size() && i < m_rescale->values.size(); ++i)
		{
			items[i]->putAndInsertString(DCM_RescaleIntercept, m_rescale->values[i].first.c_str());
			items[i]->putAndInsertString(DCM_RescaleSlope, m_rescale->values[i].second.c_str());
		}
		m_rescale.reset();
	}

	std::vector<DcmDataset*> ExportDetail::encodeForStore(std::vector<DcmDataset*> const& datasets, E_TransferSyntax xfer,
	                                                      DcmRepresentationParameter const* parameter, ErrorRecorder const& recorder,
	                                                      std::vector<Encoding>& encodings, std::vector<DcmDataset*>& originals)
	{
		std::vector<DcmDataset*> result;
		encodings.clear();
		encodings.reserve(datasets.size());
		originals.clear();
		for (DcmDataset* dataset : datasets)
		{
			if (!dataset)
				continue;
			encodings.emplace_back();
			Encoding& encoding = encodings.back();
			if (!encoding.prepare(*dataset, xfer, recorder))
				return {};
			// The store would encode the copy with the codec's defaults and without finish().
			if (encoding.isCopy() && encoding.encode(parameter, recorder) != EncodeResult::Encoded)
			{
				originals.clear();
				return {};
			}
			result.push_back(encoding.dataset());
			originals.push_back(encoding.isCopy() ? dataset : nullptr);
		}
		return result;
	}
}
