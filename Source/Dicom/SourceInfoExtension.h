#pragma once

#include <Dicom/DicomExtension.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// Records, for every frame it is called with, the source path, SOP Class UID and SOP Instance
	/// UID of the frame's dataset in the SourceInfoComponent of the frame's image (elementwise
	/// components of the set), at the frame's slice. Writes nothing. Name "Source Info".
	///
	/// clone() copies the flag and the error channel. Keeps nothing between calls; not
	/// thread-safe (see Extension).
	class SourceInfoExtension : public Extension
	{
	public:
		SourceInfoExtension();
		SourceInfoExtension(SourceInfoExtension const& other);
		~SourceInfoExtension() override;

		/// A copy of this extension.
		std::unique_ptr<Extension> clone() const override;
		/// "Source Info".
		std::string name() const override;

		/// Gets or creates the component of image `imageIndex` (before checking that the image
		/// exists), sizes its three vectors to the image's slice count (new entries empty, surplus
		/// ones dropped) and fills entry `sliceIndex` when it lies inside the image. A frame whose
		/// image does not exist (a negative index included, which gets no component) is logged at
		/// Error under "SourceInfoComponent" and changes nothing else. Returns no data. Throws
		/// std::invalid_argument for a frame without IOD.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Nothing to write: the record describes where loaded data came from.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	};
}
