/*
 * Records where each frame came from: the frame dataset's source path, SOP Class UID and SOP
 * Instance UID go into slot sliceIndex of three parallel vectors in the SourceInfoComponent of the
 * frame's image. Every call resizes the vectors to the image's slice count, so the frames of one
 * image may arrive in any order and each fills only its own slot.
 */
#include <Dicom/SourceInfoExtension.h>

#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomLog.h>

#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		constexpr char const* logCategory = "SourceInfoComponent";
	}

	SourceInfoExtension::SourceInfoExtension() = default;

	SourceInfoExtension::SourceInfoExtension(SourceInfoExtension const& other) = default;

	SourceInfoExtension::~SourceInfoExtension() = default;

	std::unique_ptr<Extension> SourceInfoExtension::clone() const { return std::make_unique<SourceInfoExtension>(*this); }

	std::string SourceInfoExtension::name() const { return "Source Info"; }

	std::vector<std::unique_ptr<Data>> SourceInfoExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		if (!frame.iod)
			throw std::invalid_argument("frame without IOD");

		// SharedImageSet::get(-1) would answer with the last image, and the elementwise table has
		// no list for a negative index: a frame never placed in an image is reported as missing.
		SourceInfoComponent* component = nullptr;
		if (frame.imageIndex >= 0)
			component = set.elementwiseComponents().mutableComponents(frame.imageIndex).getOrCreate<SourceInfoComponent>();
		SharedImage const* image = frame.imageIndex >= 0 ? set.get(frame.imageIndex) : nullptr;
		if (!component || !image)
		{
			logMessage(Log::Error, logCategory, "Trying to load info of a frame that does not exist");
			return {};
		}

		int const slices = image->descriptor().slices;
		// A negative slice count is treated as zero, which gives empty vectors where no slice can
		// be filled.
		std::size_t const count = slices > 0 ? static_cast<std::size_t>(slices) : 0;
		component->sourceUris.resize(count);
		component->sopClassUIDs.resize(count);
		component->sopInstanceUIDs.resize(count);

		// A slice outside the image leaves the vectors sized but unfilled; with 3 slices,
		// sliceIndex 3 or -1 writes nothing.
		if (frame.sliceIndex >= 0 && frame.sliceIndex < slices)
		{
			auto const slice = static_cast<std::size_t>(frame.sliceIndex);
			component->sourceUris[slice] = frame.iod->sourcePath;
			component->sopClassUIDs[slice] = frame.iod->sopClassUid();
			// An absent SOP Instance UID is stored as an empty string.
			component->sopInstanceUIDs[slice] = frame.iod->commonModule.SOPInstanceUID.value(std::string());
		}
		return {};
	}

	void SourceInfoExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}
}
