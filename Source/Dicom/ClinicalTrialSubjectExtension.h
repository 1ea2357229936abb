#pragma once

#include <Dicom/DicomExtension.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// Reads the Clinical Trial Subject module of the first frame of an image set into a
	/// ClinicalTrialSubjectDataComponent, and writes the set's component into the datasets being
	/// exported. Name "Clinical Trial Subject".
	///
	/// A dataset whose thirteen module texts are all empty attaches nothing (an Other Clinical
	/// Trial Protocol IDs Sequence alone does not count). An enhanced multi-frame writer receives
	/// the module once, from its first frame; other writers receive it on every slice.
	/// clone() copies the flag and the error channel. Keeps nothing between calls; not
	/// thread-safe (see Extension).
	class ClinicalTrialSubjectExtension : public Extension
	{
	public:
		ClinicalTrialSubjectExtension();
		ClinicalTrialSubjectExtension(ClinicalTrialSubjectExtension const& other);
		~ClinicalTrialSubjectExtension() override;

		/// A copy of this extension.
		std::unique_ptr<Extension> clone() const override;
		/// "Clinical Trial Subject".
		std::string name() const override;

		/// On the first frame (image 0, slice 0) only: a component loaded from the frame's dataset
		/// is added to the set unless it is empty; a component already there takes over its values.
		/// Returns no data. Throws std::invalid_argument for a frame without IOD.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Writes the set's first component of this kind into the frame's dataset; nothing without
		/// one, and nothing for later frames of an enhanced multi-frame IOD.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	};
}
