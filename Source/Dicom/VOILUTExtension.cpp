/*
 * Loads the VOI LUT module of DICOM frames into an image set's 2D display options and writes the
 * display's window back. The frame-level load picks the frames that act: the first image and slice
 * for a window over the stored bits, the middle slice of image 0, or an enhanced object's shared
 * and per-frame functional groups. It hands a VOILUT accessor over the chosen item to the
 * module-level load, which sets inversion, a lookup table from the VOI LUT Sequence, and window
 * presets. Saving runs the other way: the frame-level save picks the target item and the
 * module-level save writes the chosen window as LINEAR_EXACT, plus MONOCHROME1 when the display is
 * inverted. Both directions reach the display options through Display::get on the set.
 */
#include <Dicom/VOILUTExtension.h>

#include <Dicom/DicomIOD.h>
#include <Dicom/DicomImagePixel.h>
#include <Dicom/DicomLog.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Host/Core/Utils.h>
#include <Host/Lib/DisplayOptions2d.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LazyInstantiatedDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Lib/ValueStatistics.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		// save compares each IOD's SOP Class UID with this and returns before writing anything for
		// segmentation objects.
		char const* const segmentationStorage = UID_SegmentationStorage;

		using Display = LazyInstantiatedDataComponent<DisplayOptions2d, Data>;

		// Both loads and both saves start here, so the later `frame.iod->` dereferences rely on
		// this check having thrown std::invalid_argument for a frame without IOD or dataset.
		DcmItem& frameDataset(FrameDescriptor const& frame)
		{
			if (!frame.iod || !frame.iod->dataset())
				throw std::invalid_argument("frame without dataset");
			return *frame.iod->dataset();
		}

		/// Slice count of image `index`, or -1 when the set has no such image (no slice matches).
		int sliceCount(SharedImageSet const& set, int index)
		{
			SharedImage const* image = set.get(index);
			// Callers halve this to find the middle slice: 5 slices give 2, and 4 slices also give
			// 2.
			return image ? image->descriptor().slices : -1;
		}

		/// One channel written as MONOCHROME1 or MONOCHROME2: the only images a window applies to.
		bool isMonochrome(SharedImage const& image, ImagePixel const& pixel)
		{
			// A missing Photometric Interpretation counts as MONOCHROME2, so a one-channel image
			// without the attribute still gets a window.
			PhotometricInterpretation const photometric = pixel.PhotometricInterpretation.value(PhotometricInterpretation::Monochrome2);
			return image.descriptor().channels == 1 &&
			       (photometric == PhotometricInterpretation::Monochrome1 || photometric == PhotometricInterpretation::Monochrome2);
		}

		/// Lowest and highest real value over every image of the set; nothing without values.
		std::optional<std::pair<double, double>> valueRange(SharedImageSet const& set)
		{
			// Stays empty until the first image with memory and statistics, which seeds both ends;
			// images without either are skipped. Example: images spanning [0, 100] and [-20, 50]
			// give (-20, 100).
			std::optional<std::pair<double, double>> range;
			for (int i = 0; i < set.size(); ++i)
			{
				MemImage const* memory = set.mem(i);
				std::optional<RealValueStatistics> const statistics = memory ? realValueStatistics(*memory) : std::nullopt;
				if (!statistics)
					continue;
				if (!range)
					range.emplace(statistics->min, statistics->max);
				range->first = std::min(range->first, statistics->min);
				range->second = std::max(range->second, statistics->max);
			}
			return range;
		}

		void writeWindow(VOILUTExtension::VOILUT& module, double width, double center)
		{
			// Always LINEAR_EXACT, so a later load takes the written centre and width as they are;
			// a LINEAR function would make load shift them by 0.5 and 1.
			module.VOILUTFunction.setValue("LINEAR_EXACT");
			module.WindowCenter.setValue({center});
			module.WindowWidth.setValue({width});
		}

		/// Widths below 1, and those that are no number, become 1.
		double clampedWindow(double width) { return width >= 1.0 ? width : 1.0; }

		/// Resamples the table to VOILUTExtension::maxLutEntries entries when it has more, and
		/// warns when that moves an entry by more than 1.
		void downsample(std::vector<unsigned short>& data)
		{
			int const target = VOILUTExtension::maxLutEntries;
			if (data.size() <= static_cast<std::size_t>(target))
				return;
			std::size_t const count = data.size();
			std::vector<double> positions(count);
			for (std::size_t i = 0; i < count; ++i)
				positions[i] = static_cast<double>(i);
			// Chosen so that new entry 0 samples old entry 0 and new entry target-1 samples old
			// entry count-1. Example: 16384 entries to 8192 gives step 16383/8191, about 2.0001.
			double const step = static_cast<double>(count - 1) / static_cast<double>(target - 1);
			std::vector<unsigned short> resampled(static_cast<std::size_t>(target));
			for (int i = 0; i < target; ++i)
				resampled[static_cast<std::size_t>(i)] = Tessaron::Utils::sampleFromSequence<unsigned short>(positions, data, step * i);

			// Round trip: each old index j is read back from the new table at j / step, and the
			// gap to the old entry measures what resampling lost.
			std::vector<double> newPositions(static_cast<std::size_t>(target));
			for (int i = 0; i < target; ++i)
				newPositions[static_cast<std::size_t>(i)] = static_cast<double>(i);
			double maxDifference = 0.0;
			double sumDifference = 0.0;
			for (std::size_t j = 0; j < count; ++j)
			{
				double const back = Tessaron::Utils::sampleFromSequence<unsigned short>(newPositions, resampled, static_cast<double>(j) / step);
				double const difference = std::abs(static_cast<double>(data[j]) - back);
				maxDifference = std::max(maxDifference, difference);
				sumDifference += difference;
			}
			// Only logs; the resampled table replaces the data whatever the loss.
			if (maxDifference > 1.0)
			{
				logMessage(Log::Warn, "DICOM", "Accuracy loss from LUT downsampling");
				logStream(Log::Warn, "DICOM", "Maximum difference: ", maxDifference, ", average ",
				          sumDifference / static_cast<double>(count));
			}
			data = std::move(resampled);
		}
	}

	VOILUTExtension::VOILUT::LutItem::LutItem(DcmItem& item, bool create)
	    : SequenceItem(item, create)
	{
		// The three values are the entry count, the first mapped value (read as descriptor[1] by
		// load) and the bit depth.
		LUTDescriptor.setValidator([](std::vector<int> const& values) { return values.size() == 3; });
		// Reads the descriptor each time it validates. Example: descriptor {4096, 0, 12} needs
		// 4096 values; a first value of 0 needs 65536; a negative first value never matches.
		LUTData.setValidator([this](std::vector<unsigned short> const& values) {
			std::vector<int> const descriptor = LUTDescriptor.value(std::vector<int>());
			if (descriptor.empty())
				return false;
			if (descriptor[0] >= 0 && static_cast<std::size_t>(descriptor[0]) == values.size())
				return true;
			return descriptor[0] == 0 && values.size() == 65536;
		});
	}

	VOILUTExtension::VOILUT::LutItem::~LutItem() = default;

	VOILUTExtension::VOILUT::VOILUT(DcmItem& item, bool searchIntoSub)
	    : WindowCenter(item, DCM_WindowCenter, ElementBase::Conditional, searchIntoSub)
	    , WindowWidth(item, DCM_WindowWidth, ElementBase::Conditional, searchIntoSub)
	    , WindowCenterWidthExplanation(item, DCM_WindowCenterWidthExplanation, ElementBase::Conditional, searchIntoSub)
	    , VOILUTFunction(item, DCM_VOILUTFunction, ElementBase::Conditional, searchIntoSub)
	    , RescaleIntercept(item, DCM_RescaleIntercept, ElementBase::Conditional, searchIntoSub)
	    , RescaleSlope(item, DCM_RescaleSlope, ElementBase::Conditional, searchIntoSub)
	    , VOILUTSequence(item, DCM_VOILUTSequence, ElementBase::Conditional)
	{
	}

	VOILUTExtension::VOILUT::~VOILUT() = default;

	VOILUTExtension::VOILUTExtension() = default;

	VOILUTExtension::VOILUTExtension(VOILUTExtension const& other) = default;

	VOILUTExtension::~VOILUTExtension() = default;

	std::unique_ptr<Extension> VOILUTExtension::clone() const { return std::make_unique<VOILUTExtension>(); }

	std::string VOILUTExtension::name() const { return "VOI LUT"; }

	std::vector<std::unique_ptr<Data>> VOILUTExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		DcmItem& dataset = frameDataset(frame);
		ImagePixel const& pixel = frame.iod->imagePixel;

		// A window over the stored bits, for data that does not use all allocated bits; whatever
		// the module itself says overrides it below.
		if (frame.imageIndex == 0 && frame.sliceIndex == 0)
		{
			// Missing Bits Allocated or Bits Stored read as 0 and fail the checks below, so no
			// derived window is set.
			int const bitsAllocated = pixel.BitsAllocated.value(0);
			int const bitsStored = pixel.BitsStored.value(0);
			SharedImage const* image = set.get(-1);
			if (bitsAllocated >= 1 && bitsStored >= 1 && bitsAllocated != bitsStored && image &&
			    !dataset.tagExists(DCM_ModalityLUTSequence, OFFalse))
			{
				// Example: 12 stored bits give n = 4096; unsigned data spans storage 0 to 4096,
				// signed data -2048 to 2048, each end converted through storageToReal before width
				// and centre are taken.
				double const n = std::ldexp(1.0, bitsStored);
				bool const isSigned = image->descriptor().isSigned();
				ImageDescriptor const descriptor = image->descriptor();
				double const upper = descriptor.storageToReal(isSigned ? n - n / 2 : n);
				double const lower = descriptor.storageToReal(isSigned ? -n / 2 : 0.0);
				// Only the range the bits can hold: shown until the module gives a window, never written.
				Display::get(set).setDerivedWindow(upper - lower, (lower + upper) / 2);
			}
		}

		// The multi-frame secondary capture classes keep their window at the top level, as do
		// objects without functional groups.
		auto* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD*>(frame.iod);
		// The functional-group path is taken only when at least one of the two sequences has
		// items; otherwise the top-level dataset is read below.
		if (enhanced && (!enhanced->SharedFunctionalGroupsSequence.empty() || !enhanced->PerFrameFunctionalGroupsSequence.empty()))
		{
			auto const& shared = enhanced->SharedFunctionalGroupsSequence;
			auto const& perFrame = enhanced->PerFrameFunctionalGroupsSequence;
			// The shared group is read for frame 0. The per-frame group is read for the frame at
			// half the image's slice count, e.g. frame 5 of 10. With a shared group present, frame
			// 0 never reads its own per-frame group.
			if (!shared.empty() && frame.frameIndex == 0)
				load(VOILUT(shared.m_items.front()->dataset(), true), set, pixel);
			else if (frame.frameIndex >= 0 && static_cast<std::size_t>(frame.frameIndex) < perFrame.size() &&
			         frame.frameIndex == sliceCount(set, frame.imageIndex) / 2)
				load(VOILUT(perFrame.m_items[static_cast<std::size_t>(frame.frameIndex)]->dataset(), true), set, pixel);
		}
		else if (frame.imageIndex == 0 && frame.sliceIndex == sliceCount(set, 0) / 2)
			load(VOILUT(dataset, false), set, pixel);
		// The module only changes the set's display options; no new data is produced.
		return {};
	}

	bool VOILUTExtension::load(VOILUT const& module, SharedImageSet& set, ImagePixel const& pixel) const
	{
		// Returns before Display::get, so a set without images gets no display component from
		// here.
		if (set.empty())
			return false;
		DisplayOptions2d& display = Display::get(set);

		// Only turns inversion on; an absent or other interpretation leaves the current setting.
		if (pixel.PhotometricInterpretation.exists() &&
		    pixel.PhotometricInterpretation.value(PhotometricInterpretation::Other) == PhotometricInterpretation::Monochrome1)
			display.setInvert(true);

		bool const lutUsable = module.VOILUTSequence.isValid();
		bool const windowsPresent = !module.WindowCenter.value(std::vector<double>()).empty() &&
		                            !module.WindowWidth.value(std::vector<double>()).empty();
		// Both parts are still used: the table sets window and level, and the centre/width pairs
		// become presets only (see the check before setWindow below).
		if (lutUsable && windowsPresent)
			registerError(Error::NonStandardData, Error::Minor,
			              "Found both LUT Sequence and Window Center/Width definition in DICOM VOI LUT module. "
			              "Only the LUT Sequence will be used and Center/Width are added as presets.",
			              DCM_LUTData);

		if (lutUsable)
		{
			// Only the first sequence item is read.
			VOILUT::LutItem const& item = module.VOILUTSequence[0];
			std::vector<int> const descriptor = item.LUTDescriptor.value();
			std::vector<unsigned short> data = item.LUTData.value();
			// Returning here can leave the inversion already set above.
			if (data.empty())
				return false;
			downsample(data);

			unsigned int largest = 0;
			for (unsigned short entry : data)
				largest = std::max<unsigned int>(largest, entry);
			std::uint32_t power = 1;
			while (power < largest)
				power *= 2;
			// Scales entries so the table's range rounded up to a power of two fills 0..65535.
			// Example: largest entry 4000 gives power 4096 and factor 16, so 4000 becomes
			// 64000/65535, about 0.977.
			std::uint32_t const factor = 65536u / power;

			auto lut = std::make_shared<TypedImage<float>>(static_cast<int>(data.size()), 1, 1, 4);
			float* values = lut->pointer();
			// Four floats per entry: the grey value in the first three and 1 in the fourth.
			for (std::size_t i = 0; i < data.size(); ++i)
			{
				auto const v = static_cast<float>(static_cast<float>(factor * data[i]) / 65535.0);
				values[4 * i + 0] = v;
				values[4 * i + 1] = v;
				values[4 * i + 2] = v;
				values[4 * i + 3] = 1.0f;
			}

			// The descriptor's VR (US or SS) follows the pixel data, so an unsigned read of a
			// negative first value must be turned back.
			int firstMapped = descriptor.at(1);
			// Example: a first mapped value of -512 read unsigned arrives as 65024 and is turned
			// back into -512 here.
			if (pixel.PixelRepresentation.value(false) || (module.RescaleSlope.isValid() && module.RescaleSlope.value() < 0) ||
			    (module.RescaleIntercept.isValid() && module.RescaleIntercept.value() < 0))
				firstMapped = static_cast<std::int16_t>(static_cast<std::uint16_t>(firstMapped));
			double const window = static_cast<double>(data.size());
			// The window spans exactly the table's entries from its first mapped value. Example:
			// 4096 entries from -1024 give window 4096 and level 1024.
			double const level = firstMapped + window / 2;
			display.setWindow(window);
			display.setLevel(level);
			display.addWindowLevelPreset({"DICOM LUT Windowing", window, level});

			display.transferFunction().setLUT(new SharedImage(std::shared_ptr<MemImage>(std::move(lut))));
			display.transferFunction().setPresetName("DICOM LUT");
			// Called last, so the original transfer function is set from one already holding the
			// table and preset name.
			display.setOriginalTransferFunction(display.transferFunction());
		}
		else if (!windowsPresent)
			return false;

		if (windowsPresent)
		{
			std::vector<double> centers = module.WindowCenter.value();
			std::vector<double> widths = module.WindowWidth.value();
			// A missing function is treated as LINEAR.
			std::string const function = module.VOILUTFunction.value(std::string("LINEAR"));
			std::vector<std::string> const explanations = module.WindowCenterWidthExplanation.value(std::vector<std::string>());

			// Extra entries of the longer list are dropped. Example: 3 centres and 2 widths load 2
			// pairs and report 2 instead of 3.
			std::size_t const count = std::min(centers.size(), widths.size());
			if (centers.size() != widths.size())
				registerError(Error::InvalidValue, Error::Minor,
				              fmt::format("Inconsistent number of window center/widths in VOI LUT. Only {} window "
				                          "center/widths pairs will be loaded instead of {}.",
				                          count, std::max(centers.size(), widths.size())));
			centers.resize(count);
			widths.resize(count);

			if (std::any_of(widths.begin(), widths.end(), [](double w) { return w < 1.0; }))
				registerError(Error::InvalidValue, Error::Minor,
				              "Window Width smaller than 1 are not supported and will be clamped to 1.");

			// Converts the DICOM LINEAR form to the exact form the display uses: centre 40 and
			// width 400 become 39.5 and 399. Unknown functions are recorded but their values used
			// unchanged.
			if (function == "LINEAR")
			{
				for (std::size_t i = 0; i < count; ++i)
				{
					centers[i] -= 0.5;
					widths[i] -= 1.0;
				}
			}
			else if (function != "LINEAR_EXACT")
				registerError(Error::UnsupportedValue, Error::Minor, function + " is not a supported VOI LUT Function.");

			for (std::size_t i = 0; i < count; ++i)
			{
				// Presets without an explanation are numbered from 0.
				std::string const presetName = explanations.size() > i ? explanations[i] : "DICOM Preset #" + std::to_string(i);
				// Clamping follows the LINEAR shift: width 1.5 becomes 0.5 and then 1.
				display.addWindowLevelPreset({presetName, clampedWindow(widths[i]), centers[i]});
			}
			// With a lookup table the table's own window stays current.
			if (!lutUsable && count > 0)
			{
				// The first pair becomes the current window.
				display.setWindow(clampedWindow(widths[0]));
				display.setLevel(centers[0]);
			}
		}
		return true;
	}

	void VOILUTExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
	{
		DcmItem& dataset = frameDataset(frame);
		// Segmentation objects are written without any VOI LUT data.
		if (frame.iod->sopClassUid() == segmentationStorage)
			return;

		// The multi-frame secondary capture classes have no functional groups: their window is
		// the top-level one.
		auto const* enhanced = dynamic_cast<EnhancedMultiFrameImageIOD const*>(frame.iod);
		if (enhanced && enhanced->writesFunctionalGroups())
		{
			// The shared functional group covers every frame, so only the first frame of the first
			// image writes it.
			if (frame.imageIndex != 0 || frame.sliceIndex != 0)
				return;
			// Looked up in the dataset, where the writer IOD created it before the extensions run.
			DcmItem* shared = nullptr;
			// Throws std::out_of_range when item 0 of the shared sequence is missing, before the
			// image is even checked.
			if (dataset.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).bad() || !shared)
				throw std::out_of_range("no Shared Functional Groups Sequence item to write the frame VOI LUT into");
			SharedImage const* image = set.get(-1);
			// Without pixel memory, or for a non-monochrome image, not even the range window is
			// written.
			if (!image || !image->mem() || !isMonochrome(*image, frame.iod->imagePixel))
				return;
			DcmItem* target = nullptr;
			// Creates the Frame VOI LUT Sequence and its item 0 when missing; a failure is
			// recorded as a warning and nothing is written.
			if (shared->findOrCreateSequenceItem(DCM_FrameVOILUTSequence, target, 0).bad() || !target)
			{
				registerError(Error::OperationFailed, Error::Warning, "Could not create sequence item", DCM_FrameVOILUTSequence);
				return;
			}
			// searchIntoSub is false, so the elements are read and written in the new item itself.
			VOILUT module(*target, false);
			save(module, set, frame.iod->imagePixel);
			// These classes require a window of monochrome frames: without a chosen one, the
			// range of the written values, so that a viewer shows them all.
			if (!module.WindowCenter.exists())
				if (auto const range = valueRange(set))
					writeWindow(module, std::max(range->second - range->first, 1.0), (range->first + range->second) / 2);
			return;
		}
		// Here every frame's call writes the same top-level module again.
		VOILUT module(dataset, false);
		save(module, set, frame.iod->imagePixel);
	}

	void VOILUTExtension::save(VOILUT& module, SharedImageSet const& set, ImagePixel& pixel) const
	{
		SharedImage const* image = set.get(-1);
		if (!image || !image->mem())
			return;
		DisplayOptions2d const& display = Display::get(set);
		if (!isMonochrome(*image, pixel))
			return;
		// The display keeps the window in the images' real values, which the writer stores as
		// the modality values (its rescale maps the stored pixels onto them): written unchanged.
		if (display.windowChosen())
			writeWindow(module, display.window(), display.level());
		// A non-inverted display leaves the existing interpretation as it is.
		if (display.invert())
			pixel.PhotometricInterpretation.setValue(PhotometricInterpretation::Monochrome1);
	}
}
