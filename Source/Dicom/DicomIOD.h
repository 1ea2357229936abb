#pragma once

#include <Dicom/DicomCommonModule.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomImagePixel.h>
#include <Dicom/DicomModule.h>

#include <Host/Core/Types.h>
#include <Host/Core/Utils.h>
#include <Host/Lib/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <string>
#include <vector>

class DcmFileCache;

namespace Tessaron
{
	class MemImage;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	class IOD;

	/// One frame of one dataset: the value passed between an IOD, the volume reconstruction and the
	/// loader. Plain and copyable. Frames of one dataset share `iod` and differ in `frameIndex`.
	struct FrameDescriptor
	{
		/// The IOD whose dataset holds the frame; not owned.
		IOD* iod = nullptr;
		/// 0-based frame number within the dataset (0 for a single-frame dataset).
		int frameIndex = 0;
		/// Pixel type, size (1 slice), channels, spacing with its metric flag and rescale of the frame.
		ImageDescriptor descriptor;
		/// Frame-to-world matrix: columns 0..2 row direction, column direction and slice normal,
		/// column 3 the world position of the frame's centre, in millimetres.
		Matrix4d transformation = Matrix4d::Identity();
		/// True when `transformation` comes from plane data of the dataset or a synthetic stack.
		bool hasTransformation = false;
		/// Image of the image set being built that the frame fills; -1 until the loader sets it.
		int imageIndex = -1;
		/// Position of the frame within its image (0-based); -1 until the loader sets it.
		int sliceIndex = -1;
		/// While the loader reads the frame: the open file through which one reading thread reads
		/// the frames of this dataset that are left in the file (ImagePixel::copyAndConvertPixelData);
		/// null otherwise, when each read opens the file. Not owned.
		DcmFileCache* openFile = nullptr;
		/// While the loader reads a compressed frame: the frame as its decoder gave it, which
		/// loadFrameData copies instead of reading Pixel Data; null otherwise. Not owned.
		DecodedFrame const* decoded = nullptr;
	};

	/// What IOD::loadFrameData achieved. True when the frame's pixels are in the image: a
	/// Modality LUT that could not be applied leaves them unmapped (its Warning recorded), which
	/// the image can still show; a failed copy leaves the slice without the frame.
	struct FrameDataResult
	{
		enum Status
		{
			Failed,
			Copied,
			CopiedWithoutModalityLut
		};

		FrameDataResult(Status s)  // NOLINT: implicit, so that overrides return a status directly
		    : status(s)
		{
		}
		explicit operator bool() const { return status != Failed; }
		bool operator==(FrameDataResult const& other) const { return status == other.status; }
		bool operator!=(FrameDataResult const& other) const { return status != other.status; }

		Status status;
	};

	/// Information object over one dataset: the common module, the image pixel module and Number of
	/// Frames, and the operations through which the loader cuts the dataset into frames and fills
	/// images, and the export road writes an image set back.
	///
	/// The dataset is not owned and must outlive the IOD; the modules and elements read and write
	/// it directly (reading text may convert it to UTF-8 in place). Every error of the modules
	/// reaches this object's error channel. Neither copyable nor movable. Not thread-safe: one
	/// thread at a time, apart from the parallel pixel loops inside loadFrameData.
	class IOD : public ModuleList, public ElementList, public ErrorRecorder, public Tessaron::Utils::NotCopyable
	{
	public:
		/// Builds the common and the pixel module (both mandatory) and Number of Frames (conditional
		/// without a condition, valid when greater than 0) over `dataset`.
		IOD(DcmDataset& dataset, std::string const& sopClassUid);
		IOD(IOD const&) = delete;
		IOD& operator=(IOD const&) = delete;
		~IOD() override;

		/// The dataset given at construction.
		virtual DcmDataset* dataset();
		/// The same dataset, as the item the modules and elements bind to.
		DcmDataset& dataset() const override;

		/// One frame per frame of the dataset, in frame order, with iod, frameIndex and descriptor
		/// set; empty (with the reason recorded) when the dataset gives no frames. May throw
		/// value_error for missing size attributes.
		virtual std::vector<FrameDescriptor> loadFrames() = 0;
		/// Groups the frames of a series (all from IODs of this class): each group becomes one image,
		/// its frames in slice order.
		virtual std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const = 0;
		/// Copies the frame's pixels into slice `slice` of the image (and applies what maps them).
		virtual FrameDataResult loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) = 0;
		/// Stores the common attributes in the set for the first frame of the first image (image and
		/// slice index both 0 or less, so also for frames whose indices were never set).
		virtual void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set);
		/// A cine's time: when the frame is the only slice of its image and the dataset holds two or
		/// more frames, the time stamp of that image becomes the frame's time (s) after the first
		/// frame: the sum of Frame Time Vector up to the frame (when it holds one value per frame),
		/// else Frame Time (ms, above 0) times the frame index. Nothing otherwise.
		void loadFrameTime(FrameDescriptor const& frame, SharedImageSet& set) const;
		/// Writes the common module (Instance Number = 1 + the running number of the slice over the
		/// set, image by image: 1 ... N for a per-slice writer, 1 for a writer of the whole set
		/// that saves image 0, slice 0 first) and the pixel description of image
		/// `imageIndex`, one bit per sample when the set's bool property "interpretAsBitplane" is
		/// true (false when absent). Indices are not checked beyond a missing image, which writes no
		/// pixel description.
		virtual void save(SharedImageSet& set, int imageIndex, int sliceIndex);
		/// Writes that slice's pixels into Pixel Data; failures are recorded.
		virtual bool savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex) = 0;
		/// Each module's checkErrors, in registration order, with missing elements reported only for
		/// mandatory modules. Number of Frames is not checked here.
		virtual void checkErrors() const;

		/// For a frame list of `loaded` frames: when Number of Frames is present but not written as
		/// a whole number above 0 (DCMTK reads "1A" as 1, "0" counts as absent), one InvalidValue
		/// Warning naming sourcePath, the value as written, and how many of the frames that Pixel
		/// Data holds (ImagePixel::framesHeld) were loaded. Nothing otherwise.
		void reportUnreadableFrameCount(int loaded) const;

		/// The SOP Class UID given at construction; used when saving.
		std::string const& sopClassUid() const { return m_sopClassUid; }

		using ErrorRecorder::registerError;

	protected:
		DcmDataset* m_dataset;       ///< not owned
		std::string m_sopClassUid;

	public:
		/// Where the dataset came from (file, URL path or caller-given name); empty until the loader
		/// sets it. Used in messages only.
		std::string sourcePath;
		CommonModule commonModule{*this, Module::Mandatory};
		ImagePixel imagePixel{*this, Module::Mandatory};
		Element<int> NumberOfFrames{static_cast<ElementList&>(*this), DCM_NumberOfFrames, ElementBase::Conditional};
	};
}
