#pragma once

#include <Dicom/DicomCommonModule.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomIOD_SegmentationStorage.h>
#include <Dicom/DicomImagePixel.h>
#include <Dicom/DicomImagePlane.h>
#include <Dicom/DicomModule.h>
#include <Dicom/DicomPixelSpacingCalibration.h>
#include <Dicom/DicomSequence.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <string>
#include <vector>

class DcmDataset;

// The accessors the segmentation writer writes a new Segmentation dataset through. They only bind
// to tags; which values go where, and when, is the writer's business (DicomExportSegmentation.h).
// Kept apart from the reading IOD (SegmentationStorageIOD), which rebuilds functional groups on
// construction and would change a dataset while it is being written. Internal to the writer; the
// header exists so that the model can be tested on its own.
namespace Tessaron::Dicom::SegmentationWriter
{
	/// One item of the Dimension Organization Sequence (0020,9221).
	/// The wrapped item is not owned and must outlive the object. Not thread-safe.
	class DimensionOrganizationItem : public SequenceItem
	{
	public:
		/// The flag has no effect.
		explicit DimensionOrganizationItem(DcmItem& item, bool create = false);
		~DimensionOrganizationItem() override;

		Element<std::string> DimensionOrganizationUID{*this, DCM_DimensionOrganizationUID, ElementBase::Conditional};
	};

	/// One item of the Dimension Index Sequence (0020,9222). The two pointers take a tag as the
	/// pair (group, element) and store it as one attribute-tag value.
	class DimensionIndexItem : public SequenceItem
	{
	public:
		/// The flag has no effect.
		explicit DimensionIndexItem(DcmItem& item, bool create = false);
		~DimensionIndexItem() override;

		Element<std::string> DimensionOrganizationUID{*this, DCM_DimensionOrganizationUID, ElementBase::Conditional};
		Element<std::vector<int>> DimensionIndexPointer{*this, DCM_DimensionIndexPointer, ElementBase::Conditional};
		Element<std::vector<int>> FunctionalGroupPointer{*this, DCM_FunctionalGroupPointer, ElementBase::Conditional};
		Element<std::string> DimensionDescriptionLabel{*this, DCM_DimensionDescriptionLabel, ElementBase::Conditional};
	};

	/// A functional-group item: `Shared` true for the one item of the Shared Functional Groups
	/// Sequence, false for an item of the Per-frame Functional Groups Sequence.
	///
	/// With `create` set, construction routes writes into the sub-sequence items that the item
	/// kind carries: shared — the pixel spacing module into the Pixel Measures item (0028,9110)
	/// and Image Orientation (Patient) into the Plane Orientation item (0020,9116); per-frame —
	/// Image Position (Patient) into the Plane Position item (0020,9113). Those items are created
	/// empty at once. Everything else stays bound to the functional-group item itself. When an
	/// item cannot be made the accessors stay on the functional-group item; only a failed Pixel
	/// Measures item is recorded (OperationFailed Warning on this object). Without `create` the
	/// existing item is only wrapped. The item is not owned. Not thread-safe.
	template <bool Shared>
	class FunctionalGroupMacro : public SequenceItem, public ModuleList
	{
	public:
		/// One Segment Identification Sequence (0062,000A) item. The flag has no effect.
		class SegmentIdentificationSequenceItem : public SequenceItem
		{
		public:
			explicit SegmentIdentificationSequenceItem(DcmItem& item, bool create = false);
			~SegmentIdentificationSequenceItem() override;

			Element<int> ReferencedSegmentNumber{*this, DCM_ReferencedSegmentNumber, ElementBase::Conditional};
		};

		/// One Frame Content Sequence (0020,9111) item. The flag has no effect.
		class FrameContentSequenceItem : public SequenceItem
		{
		public:
			explicit FrameContentSequenceItem(DcmItem& item, bool create = false);
			~FrameContentSequenceItem() override;

			Element<std::vector<int>> DimensionIndexValues{*this, DCM_DimensionIndexValues, ElementBase::Conditional};
		};

		explicit FunctionalGroupMacro(DcmItem& item, bool create = false);
		~FunctionalGroupMacro() override;

		/// The functional-group item, for the element list and the module list alike.
		DcmItem& dataset() const override;

		PixelSpacingCalibration pixelSpacing{*this, Module::Mandatory, true};
		ImagePlane plane{*this, Module::Mandatory, true};
		Sequence<SegmentIdentificationSequenceItem> SegmentIdentificationSequence{
		    static_cast<ElementList&>(*this), DCM_SegmentIdentificationSequence, ElementBase::Conditional};
		Sequence<FrameContentSequenceItem> FrameContentSequence{static_cast<ElementList&>(*this),
		                                                        DCM_FrameContentSequence, ElementBase::Conditional};
	};

	extern template class FunctionalGroupMacro<true>;
	extern template class FunctionalGroupMacro<false>;

	/// The writer's information object over one new Segmentation dataset: the common and image
	/// pixel modules, the Segmentation Image and enhanced attributes, the Segment Sequence, the two
	/// dimension sequences and the two functional-group sequences. Not an IOD and not registered
	/// anywhere. The dataset is not owned and must outlive the object; destroying the object leaves
	/// everything written in the dataset. The sequences wrap the items present at construction;
	/// new items are appended with their insertItem() (value_error when DCMTK cannot make one).
	/// Not thread-safe.
	class SegmentationIOD : public ModuleList, public ElementList
	{
	public:
		explicit SegmentationIOD(DcmDataset& dataset);
		~SegmentationIOD() override;

		DcmItem& dataset() const override;

	private:
		DcmDataset* m_dataset;

	public:
		CommonModule commonModule{*this, Module::Mandatory};
		ImagePixel imagePixel{*this, Module::Mandatory};
		Element<int> NumberOfFrames{static_cast<ElementList&>(*this), DCM_NumberOfFrames, ElementBase::Conditional};
		Element<std::string> Manufacturer{static_cast<ElementList&>(*this), DCM_Manufacturer, ElementBase::Conditional};
		Element<std::string> ManufacturerModelName{static_cast<ElementList&>(*this), DCM_ManufacturerModelName,
		                                           ElementBase::Conditional};
		Element<std::string> DeviceSerialNumber{static_cast<ElementList&>(*this), DCM_DeviceSerialNumber,
		                                        ElementBase::Conditional};
		Element<std::string> SoftwareVersions{static_cast<ElementList&>(*this), DCM_SoftwareVersions, ElementBase::Conditional};
		/// A second accessor of Image Type beside the common module's; the writer uses this one.
		Element<std::vector<std::string>> ImageType{static_cast<ElementList&>(*this), DCM_ImageType, ElementBase::Conditional};
		Element<std::string> LossyImageCompression{static_cast<ElementList&>(*this), DCM_LossyImageCompression,
		                                           ElementBase::Conditional};
		Element<std::string> ContentCreatorName{static_cast<ElementList&>(*this), DCM_ContentCreatorName,
		                                        ElementBase::Conditional};
		Element<std::string> ContentDescription{static_cast<ElementList&>(*this), DCM_ContentDescription,
		                                        ElementBase::Conditional};
		Element<std::string> ContentLabel{static_cast<ElementList&>(*this), DCM_ContentLabel, ElementBase::Conditional};
		Element<std::string> ContentDate{static_cast<ElementList&>(*this), DCM_ContentDate, ElementBase::Conditional};
		Element<std::string> ContentTime{static_cast<ElementList&>(*this), DCM_ContentTime, ElementBase::Conditional};
		Element<std::string> PositionReferenceIndicator{static_cast<ElementList&>(*this), DCM_PositionReferenceIndicator,
		                                                ElementBase::Conditional};
		Element<std::string> SegmentationType{static_cast<ElementList&>(*this), DCM_SegmentationType, ElementBase::Conditional};
		Sequence<SegmentItem> SegmentSequence{static_cast<ElementList&>(*this), DCM_SegmentSequence, ElementBase::Mandatory};
		Sequence<DimensionOrganizationItem> DimensionOrganizationSequence{
		    static_cast<ElementList&>(*this), DCM_DimensionOrganizationSequence, ElementBase::Mandatory};
		Sequence<DimensionIndexItem> DimensionIndexSequence{static_cast<ElementList&>(*this), DCM_DimensionIndexSequence,
		                                                    ElementBase::Mandatory};
		Sequence<FunctionalGroupMacro<true>> SharedFunctionalGroupsSequence{
		    static_cast<ElementList&>(*this), DCM_SharedFunctionalGroupsSequence, ElementBase::Mandatory};
		Sequence<FunctionalGroupMacro<false>> PerFrameFunctionalGroupsSequence{
		    static_cast<ElementList&>(*this), DCM_PerFrameFunctionalGroupsSequence, ElementBase::Mandatory};
	};
}
