#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomSequence.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>
#include <string>
#include <vector>

class DcmDataset;
class DcmItem;

namespace Tessaron
{
	class Data;
}

namespace Tessaron::Dicom
{
	/// One item of the Referenced Instance Sequence (0008,114A). Nothing is mandatory.
	class ReferencedInstanceSequenceItem : public SequenceItem
	{
	public:
		explicit ReferencedInstanceSequenceItem(DcmItem& item, bool create = false);
		~ReferencedInstanceSequenceItem() override;

		Element<std::string> ReferencedSOPClassUID{*this, DCM_ReferencedSOPClassUID};
		Element<std::string> ReferencedSOPInstanceUID{*this, DCM_ReferencedSOPInstanceUID};
	};

	/// One item of the Referenced Series Sequence (0008,1115). Nothing is mandatory.
	class ReferencedSeriesSequenceItem : public SequenceItem
	{
	public:
		explicit ReferencedSeriesSequenceItem(DcmItem& item, bool create = false);
		~ReferencedSeriesSequenceItem() override;

		Element<std::string> SeriesInstanceUID{*this, DCM_SeriesInstanceUID};
		Sequence<ReferencedInstanceSequenceItem> ReferencedInstanceSequence{*this, DCM_ReferencedInstanceSequence};
	};

	/// Reads the Referenced Series Sequence of a derived object (segmentation, RT structure set)
	/// into the ReferencedInstancesComponent of the data built from it. Not a default extension:
	/// the segmentation and RT structure readers call it. Name "Referenced Instances".
	///
	/// Items without Series Instance UID and instances lacking either UID are skipped silently;
	/// nothing is ever recorded or thrown for the data. Repeated reads add nothing, because an
	/// instance already held is not inserted again. clone() copies the flag and the error channel.
	/// Keeps nothing between calls; not thread-safe (see Extension).
	class ReferencedInstancesExtension : public Extension
	{
	public:
		ReferencedInstancesExtension();
		ReferencedInstancesExtension(ReferencedInstancesExtension const& other);
		~ReferencedInstancesExtension() override;

		/// A copy of this extension.
		std::unique_ptr<Extension> clone() const override;
		/// "Referenced Instances".
		std::string name() const override;

		/// Merges the valid references of `dataset` into the target's component, created when
		/// missing; when the dataset references nothing valid the target is not touched.
		void load(DcmDataset& dataset, Data& target) const;
		/// load(dataset of the frame's IOD, set), for every frame. Returns no data. Throws
		/// std::invalid_argument for a frame without IOD.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Nothing to write.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	};
}
