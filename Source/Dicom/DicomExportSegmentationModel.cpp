/*
 * Defines the bodies of the segmentation writer's tag accessors over DCMTK items. Most
 * constructors only hand the item to SequenceItem. The functional-group constructor, when asked to
 * create, also makes its sub-sequence items and binds pixel spacing, orientation or position to
 * them. SegmentationIOD keeps a pointer to the dataset it wraps and returns it.
 */
#include <Dicom/DicomExportSegmentationModel.h>

#include <Dicom/DicomGeometry.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace Tessaron::Dicom::SegmentationWriter
{
	DimensionOrganizationItem::DimensionOrganizationItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	DimensionOrganizationItem::~DimensionOrganizationItem() = default;

	DimensionIndexItem::DimensionIndexItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	DimensionIndexItem::~DimensionIndexItem() = default;

	template <bool Shared>
	FunctionalGroupMacro<Shared>::SegmentIdentificationSequenceItem::SegmentIdentificationSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	template <bool Shared>
	FunctionalGroupMacro<Shared>::SegmentIdentificationSequenceItem::~SegmentIdentificationSequenceItem() = default;

	template <bool Shared>
	FunctionalGroupMacro<Shared>::FrameContentSequenceItem::FrameContentSequenceItem(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
	}

	template <bool Shared>
	FunctionalGroupMacro<Shared>::FrameContentSequenceItem::~FrameContentSequenceItem() = default;

	template <bool Shared>
	FunctionalGroupMacro<Shared>::FunctionalGroupMacro(DcmItem& item, bool create)
		: SequenceItem(item, create)
	{
		// Wrapping an existing item adds nothing, so reading a dataset through this class never
		// adds sequences to it.
		if (!create)
			return;
		if constexpr (Shared)
		{
			Utils::assignToSequence(item, pixelSpacing, DCM_PixelMeasuresSequence, this);
			DcmItem* orientation = nullptr;
			// Index 0 asks for the first item. If it cannot be made, Image Orientation (Patient)
			// stays bound to the functional-group item itself.
			if (item.findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orientation, 0).good() && orientation)
				plane.ImageOrientationPatient.setTargetSequence(orientation);
		}
		else
		{
			DcmItem* position = nullptr;
			if (item.findOrCreateSequenceItem(DCM_PlanePositionSequence, position, 0).good() && position)
				plane.ImagePositionPatient.setTargetSequence(position);
		}
	}

	template <bool Shared>
	FunctionalGroupMacro<Shared>::~FunctionalGroupMacro() = default;

	template <bool Shared>
	DcmItem& FunctionalGroupMacro<Shared>::dataset() const
	{
		// The element list and the module list both resolve to the same wrapped item.
		return SequenceItem::dataset();
	}

	// These match the header's extern template declarations. Without them, code using either kind
	// would fail to link.
	template class FunctionalGroupMacro<true>;
	template class FunctionalGroupMacro<false>;

	SegmentationIOD::SegmentationIOD(DcmDataset& dataset)
		: m_dataset(&dataset)
	{
	}

	SegmentationIOD::~SegmentationIOD() = default;

	DcmItem& SegmentationIOD::dataset() const { return *m_dataset; }
}
