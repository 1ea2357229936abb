#pragma once

#include <Dicom/DicomIOD.h>
#include <Dicom/DicomModalityLUT.h>
#include <Dicom/DicomPixelSpacingCalibration.h>

#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// The image objects whose frames are independent 2D images (secondary capture, CR/DX,
	/// intra-oral X-ray, ultrasound) and the writer of single-frame images: the IOD base plus pixel
	/// spacing and the modality LUT. Every frame becomes an image of its own, in Instance Number
	/// order; the volumetric IOD derives from it and keeps its pixel and property operations.
	///
	/// Ownership, lifetime and threading as the IOD base. All problems go to the IOD's channel.
	class MultiFrameImageIOD : public IOD
	{
	public:
		MultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
		~MultiFrameImageIOD() override;

		/// Runs checkErrors() (reported, never stopping), derives one descriptor (pixel module, then
		/// rescale, then spacing) shared by every frame, and returns Number of Frames frames (one
		/// when absent; one and a Warning when invalid). No frames, and a Failure, when the host
		/// refuses the descriptor. value_error from the pixel module passes through.
		std::vector<FrameDescriptor> loadFrames() override;

		/// One group per frame, stably sorted by Instance Number (missing or unreadable: 0).
		std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;

		/// Copies the frame into slice `slice` and maps that slice through the Modality LUT Sequence
		/// when there is one. The table's shift correction is applied by the call for slice 0 only,
		/// so a volume filled slice by slice is corrected once. False when the copy fails, when an
		/// element of an item is missing or invalid (pixels stay as copied), or the table is refused.
		FrameDataResult loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) override;

		/// The base's common attributes; "imagerSpacing" (a 2-vector) whenever Imager Pixel Spacing
		/// holds two values; the Rescale Type for the frame with image and slice index both 0; a
		/// cine frame's time (loadFrameTime).
		void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;

		/// The base's attributes, then spacing and (monochrome only) rescale of image `imageIndex`; without its pixel
		/// memory records "Failed to retrieve MemImage" (Failure) after the base's part.
		void save(SharedImageSet& set, int imageIndex, int sliceIndex) override;

		/// Replaces Pixel Data by one frame holding slice `sliceIndex` of image `imageIndex`.
		bool savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex) override;

		PixelSpacingCalibration pixelSpacingCalibration{*this, Module::Conditional, false};
		ModalityLUT modalityLUT{*this, Module::Conditional, false};

	protected:
		/// The pixel memory of image `imageIndex`, or null with "Failed to retrieve MemImage" recorded.
		MemImage* memoryOf(SharedImageSet& set, int imageIndex) const;
	};
}
