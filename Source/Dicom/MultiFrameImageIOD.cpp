/*
 * Loads and saves the frames of one multi-frame image object. On load, loadFrames builds one
 * descriptor for all frames, sortAndGroupFrames orders them into one-frame groups, and
 * loadFrameData and loadFrameProperties fill each slice and the set's properties. On save, save
 * writes one image's attributes and savePixelData replaces Pixel Data with one slice; both reach
 * the pixel memory through memoryOf. The spacing and modality LUT modules are bound to this IOD
 * and report through it.
 */
#include <Dicom/MultiFrameImageIOD.h>

#include <Dicom/DicomWriterDefaults.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <algorithm>

namespace Tessaron::Dicom
{
	MultiFrameImageIOD::MultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
		: IOD(dataset, sopClassUid)
	{
	}

	MultiFrameImageIOD::~MultiFrameImageIOD() = default;

	std::vector<FrameDescriptor> MultiFrameImageIOD::loadFrames()
	{
		checkErrors();

		// The order matters: each later module works on the descriptor the earlier ones filled.
		ImageDescriptor descriptor = imagePixel.loadDescriptor();
		modalityLUT.load(descriptor);
		pixelSpacingCalibration.load(descriptor);
		if (!descriptor.isValid())
		{
			registerError(Error::InvalidValue, Error::Failure, "No valid ImageDescriptor could be derived from the dataset");
			return {};
		}

		// A Number of Frames of 40, once checkFrameCount accepts it, gives 40 frames indexed 0 to
		// 39, all with the same descriptor.
		int const count = NumberOfFrames.exists() && NumberOfFrames.isValid() ? NumberOfFrames.value() : 1;
		// The declared count is outside input: bounded by what Pixel Data holds before anything is reserved.
		if (!imagePixel.checkFrameCount(count, sourcePath))
			return {};
		reportUnreadableFrameCount(count);

		std::vector<FrameDescriptor> frames;
		frames.reserve(static_cast<std::size_t>(count));
		for (int i = 0; i < count; ++i)
		{
			FrameDescriptor frame;
			frame.iod = this;
			frame.frameIndex = i;
			frame.descriptor = descriptor;
			frames.push_back(frame);
		}
		return frames;
	}

	std::vector<std::vector<FrameDescriptor>> MultiFrameImageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
	{
		std::vector<std::pair<int, FrameDescriptor const*>> keyed;
		keyed.reserve(frames.size());
		// Frames without an IOD also get key 0; stable_sort keeps equal keys in input order, so
		// numbers 3, 1, 3 give 1, the first 3, then the second 3.
		for (FrameDescriptor const& frame : frames)
			keyed.emplace_back(frame.iod ? frame.iod->commonModule.InstanceNumber.value(0) : 0, &frame);
		std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });

		std::vector<std::vector<FrameDescriptor>> groups;
		groups.reserve(keyed.size());
		for (auto const& entry : keyed)
			groups.push_back({*entry.second});
		return groups;
	}

	FrameDataResult MultiFrameImageIOD::loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice)
	{
		// Failed only when the copy fails; after it, the result only says whether the table was
		// applied.
		if (!imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex, frame.openFile, frame.decoded))
			return FrameDataResult::Failed;
		Sequence<ModalityLUT::LutItem> const& sequence = modalityLUT.ModalityLUTSequence;
		if (sequence.empty())
			return FrameDataResult::Copied;
		// A table is applied only when every item is complete and consistent: a missing LUT Data
		// would otherwise surface as an exception in the middle of the pixel loop.
		for (auto const& item : sequence)
			for (ElementBase const* element : item->elements())
				if ((element->exists() && !element->isValid()) || (!element->exists() && element->isMandatory()))
					return FrameDataResult::CopiedWithoutModalityLut;

		// The copy puts a slice outside the image at its start; the table follows it there.
		int const target = slice >= 0 && slice < image.slices() ? slice : 0;
		// A slice outside the image, e.g. 5 of a 3-slice image, targets slice 0, which also makes
		// this call apply the shift correction.
		return modalityLUT.burnInLut(image, target, target == 0) ? FrameDataResult::Copied
		                                                          : FrameDataResult::CopiedWithoutModalityLut;
	}

	void MultiFrameImageIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
	{
		IOD::loadFrameProperties(frame, set);
		if (pixelSpacingCalibration.ImagerPixelSpacing.isValid())
			set.properties()->setParam("imagerSpacing", Vector2d(pixelSpacingCalibration.ImagerPixelSpacing.value()));
		// The Rescale Type belongs to the whole set, so only the first slice of the first image
		// writes it.
		if (frame.imageIndex == 0 && frame.sliceIndex == 0)
			modalityLUT.loadRescaleType(set);
		loadFrameTime(frame, set);
	}

	MemImage* MultiFrameImageIOD::memoryOf(SharedImageSet& set, int imageIndex) const
	{
		SharedImage* image = set.get(imageIndex);
		MemImage* memory = image ? image->mem() : nullptr;
		if (!memory)
			registerError(Error::OperationFailed, Error::Failure, "Failed to retrieve MemImage");
		return memory;
	}

	void MultiFrameImageIOD::save(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		IOD::save(set, imageIndex, sliceIndex);
		// The base's attributes are written even when the memory is missing; only the
		// image-specific part stops.
		MemImage* memory = memoryOf(set, imageIndex);
		if (!memory)
			return;
		pixelSpacingCalibration.save(memory->descriptor(), std::string());
		// No reader applies a rescale to colour values. MR and ultrasound images have no Modality
		// LUT: they get a rescale only when their values need one.
		ImageDescriptor const& descriptor = memory->descriptor();
		bool const withoutModalityLut = m_sopClassUid == UID_MRImageStorage || m_sopClassUid == UID_UltrasoundImageStorage;
		// Every single-channel image gets a rescale except MR or ultrasound with shift 0 and scale
		// 1; an MR image with scale 2 gets one, a three-channel image never does.
		if (descriptor.channels == 1 && !(withoutModalityLut && descriptor.shift == 0.0 && descriptor.scale == 1.0))
		{
			modalityLUT.save(memory->descriptor());
			modalityLUT.saveRescaleType(set);
		}
		WriterDefaults::completeImage(*m_dataset, m_sopClassUid);
		WriterDefaults::putSourceFacts(*m_dataset, WriterDefaults::sourceFacts(set));
	}

	bool MultiFrameImageIOD::savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		MemImage* memory = memoryOf(set, imageIndex);
		if (!memory)
			return false;

		ImageDescriptor const& source = memory->descriptor();
		// The frame is one slice with unit spacing and identity rescale, so the values are stored
		// raw; save writes the rescale from the image's own descriptor.
		ImageDescriptor descriptor(source.pixelType, source.width, source.height, 1, source.channels);
		descriptor.setSpacing(Vector3d::Ones(), false);
		descriptor.shift = 0.0;
		descriptor.scale = 1.0;

		bool bitplane = false;
		set.properties()->param("interpretAsBitplane", bitplane);
		// Packed bits are set bit by bit into a blank value; other samples are copied once, or lent
		// with their memory held alive.
		bool const packed = bitplane && source.pixelType == ImageDescriptor::UByte;
		// Only unsigned bytes are packed; a bitplane image of another pixel type is stored sample
		// by sample.
		bool const stored = packed ? imagePixel.createPixelData(descriptor, 1, bitplane)
		                           : imagePixel.storeSlice(*memory, sliceIndex, set.get(imageIndex)->sharedMem());
		if (!stored)
		{
			registerError(Error::OperationFailed, Error::Failure,
			              fmt::format("Failed to create pixel data for SharedImage {} and slice {}", imageIndex, sliceIndex));
			return false;
		}
		// Packed bits fill the blank frame in a second step whose result is returned; the stored
		// path is already complete.
		return !packed || imagePixel.convertAndStorePixelData(*memory, sliceIndex, 0, bitplane);
	}
}
