/*
 * Shared operations of an information object over one bound dataset: cutting Number of Frames
 * checks, common-attribute storage for a set's first frame, cine time stamps from Frame Time
 * (Vector), instance numbering on save and module checks. Every method reads or writes the dataset
 * directly, and problems go to the object's own error channel.
 */
#include <Dicom/DicomIOD.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <fmt/format.h>

#include <cctype>
#include <cmath>

namespace Tessaron::Dicom
{
	namespace
	{
		/// An IS value holding one whole number: digits with an optional sign, blanks around.
		bool isWholeNumberText(std::string const& text)
		{
			std::size_t const first = text.find_first_not_of(' ');
			if (first == std::string::npos)
				return false;
			std::size_t const last = text.find_last_not_of(' ');
			std::size_t at = first;
			if (text[at] == '+' || text[at] == '-')
				++at;
			// A sign with no digits fails here. For example, "+" gives first = last = 0 and at =
			// 1. " -12 " passes with at stepping from 2 to 3.
			if (at > last)
				return false;
			for (; at <= last; ++at)
				if (!std::isdigit(static_cast<unsigned char>(text[at])))
					return false;
			return true;
		}
	}

	IOD::IOD(DcmDataset& dataset, std::string const& sopClassUid)
		: m_dataset(&dataset)
		, m_sopClassUid(sopClassUid)
	{
		// Zero or negative counts make the element invalid, so a present but unusable value is
		// reported by reportUnreadableFrameCount.
		NumberOfFrames.setValidator([](int const& v) { return v > 0; });
	}

	IOD::~IOD() = default;

	DcmDataset* IOD::dataset() { return m_dataset; }

	DcmDataset& IOD::dataset() const { return *m_dataset; }

	void IOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
	{
		// Testing for 0 or less also covers the default index -1 of frames the loader never
		// placed.
		if (frame.imageIndex <= 0 && frame.sliceIndex <= 0)
			commonModule.load(set);
	}

	void IOD::loadFrameTime(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		SharedImage const* image = set.get(frame.imageIndex);
		Sint32 frames = 0;
		// Any failed precondition leaves the image's time stamp untouched. This includes an
		// out-of-range frame index or a multi-slice image.
		if (frame.imageIndex < 0 || !image || image->descriptor().slices != 1 || frame.frameIndex < 0 ||
		    m_dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 2 || frame.frameIndex >= frames)
			return;
		// The vector holds the interval before each frame (0 for the first); one value per frame.
		DcmElement* vector = nullptr;
		if (m_dataset->findAndGetElement(DCM_FrameTimeVector, vector).good() && vector &&
		    vector->getVM() == static_cast<unsigned long>(frames))
		{
			double milliseconds = 0.0;
			// A single bad or negative interval abandons the frame entirely, with no fall-back to
			// Frame Time. Example: vector 0, 40, 40 with frame 2 gives 80 ms, which becomes 0.08
			// s.
			for (unsigned long f = 0; f <= static_cast<unsigned long>(frame.frameIndex); ++f)
			{
				Float64 interval = 0.0;
				if (vector->getFloat64(interval, f).bad() || !std::isfinite(interval) || interval < 0.0)
					return;
				milliseconds += interval;
			}
			set.setTimestamp(frame.imageIndex, milliseconds / 1000.0);
			return;
		}
		Float64 frameTime = 0.0;
		// Example: Frame Time 50 ms at frame 3 gives 0.15 s.
		if (m_dataset->findAndGetFloat64(DCM_FrameTime, frameTime).good() && std::isfinite(frameTime) && frameTime > 0.0)
			set.setTimestamp(frame.imageIndex, frameTime * frame.frameIndex / 1000.0);
	}

	void IOD::save(SharedImageSet& set, int imageIndex, int sliceIndex)
	{
		// Numbered across the whole set, image by image (time point by time point): a reader that
		// sorts by Instance Number gets the slices of the first image first.
		int instanceNumber = sliceIndex + 1;
		// Example: images of 10 slices each, with image 2 and slice 4, gives 5 + 10 + 10 = 25.
		for (int image = 0; image < imageIndex && image < set.size(); ++image)
			instanceNumber += set.get(image)->descriptor().slices;
		commonModule.save(set, imageIndex, instanceNumber, m_sopClassUid);
		bool bitplane = false;
		set.properties()->param("interpretAsBitplane", bitplane);
		if (SharedImage const* image = set.get(imageIndex))
			imagePixel.saveDescriptor(image->descriptor(), bitplane);
	}

	void IOD::checkErrors() const
	{
		// A copy: a module's check must not be disturbed by the list changing under it.
		std::vector<Module*> const modules = this->modules();
		for (Module const* module : modules)
			module->checkErrors(!module->isMandatory());
	}

	void IOD::reportUnreadableFrameCount(int loaded) const
	{
		if (!NumberOfFrames.exists())
			return;
		std::string const written = NumberOfFrames.valueString();
		if (NumberOfFrames.isValid() && isWholeNumberText(written))
			return;
		std::string held;
		// The held count is added only when the pixel module can tell it.
		if (std::optional<std::uint64_t> const frames = imagePixel.framesHeld())
			held = fmt::format(" of the {} that Pixel Data holds", *frames);
		registerError(Error::InvalidValue, Error::Warning,
		              fmt::format("{}Number of Frames \"{}\" is not a whole number above 0; {} frame{} loaded{}",
		                          sourcePath.empty() ? std::string() : sourcePath + ": ", written, loaded, loaded == 1 ? "" : "s",
		                          held),
		              DCM_NumberOfFrames);
	}
}
