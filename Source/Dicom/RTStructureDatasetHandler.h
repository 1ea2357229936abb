#pragma once

#include <Dicom/DatasetHandler.h>
#include <Dicom/DicomCommonModule.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomModule.h>
#include <Dicom/DicomSequence.h>

#include <Host/Core/Utils.h>
#include <Host/Lib/Data.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Tessaron
{
	class Progress;
}

namespace Tessaron::Dicom
{
	/// One item of the Structure Set ROI Sequence (3006,0020).
	class StructureSetROISequenceItem : public SequenceItem
	{
	public:
		/// The flag has no effect.
		explicit StructureSetROISequenceItem(DcmItem& item, bool create = false);
		~StructureSetROISequenceItem() override;

		Element<int> ROINumber{*this, DCM_ROINumber, ElementBase::Mandatory};
		Element<std::string> ROIName{*this, DCM_ROIName, ElementBase::Mandatory};
		Element<std::string> ROIGenerationAlgorithm{*this, DCM_ROIGenerationAlgorithm, ElementBase::Mandatory};
		Element<std::string> ReferencedFrameOfReferenceUID{*this, DCM_ReferencedFrameOfReferenceUID, ElementBase::Mandatory};
	};

	/// One item of the Contour Sequence (3006,0040): a contour's type, point count and x\y\z data.
	class ContourSequenceItem : public SequenceItem
	{
	public:
		/// The flag has no effect.
		explicit ContourSequenceItem(DcmItem& item, bool create = false);
		~ContourSequenceItem() override;

		Element<std::string> ContourGeometricType{*this, DCM_ContourGeometricType, ElementBase::Mandatory};
		Element<int> NumberOfContourPoints{*this, DCM_NumberOfContourPoints, ElementBase::Mandatory};
		Element<std::vector<double>> ContourData{*this, DCM_ContourData, ElementBase::Mandatory};
	};

	/// One item of the ROI Contour Sequence (3006,0039): the contours of one ROI.
	class ROIContourSequenceItem : public SequenceItem
	{
	public:
		/// The flag has no effect.
		explicit ROIContourSequenceItem(DcmItem& item, bool create = false);
		~ROIContourSequenceItem() override;

		Element<int> ReferencedROINumber{*this, DCM_ReferencedROINumber, ElementBase::Mandatory};
		Element<std::vector<int>> ROIDisplayColor{*this, DCM_ROIDisplayColor, ElementBase::Conditional};
		Sequence<ContourSequenceItem> ContourSequence{*this, DCM_ContourSequence, ElementBase::Mandatory};
	};

	/// One item of the RT ROI Observations Sequence (3006,0080). The loader keeps the interpreted
	/// type and the label of the first item of each ROI.
	class RTROIObservationsSequenceItem : public SequenceItem
	{
	public:
		/// The flag has no effect.
		explicit RTROIObservationsSequenceItem(DcmItem& item, bool create = false);
		~RTROIObservationsSequenceItem() override;

		Element<int> ObservationNumber{*this, DCM_ObservationNumber, ElementBase::Conditional};
		Element<int> ReferencedROINumber{*this, DCM_ReferencedROINumber, ElementBase::Conditional};
		Element<std::string> RTROIInterpretedType{*this, DCM_RTROIInterpretedType, ElementBase::Conditional};
		Element<std::string> ROIInterpreter{*this, DCM_ROIInterpreter, ElementBase::Conditional};
		Element<std::string> ROIObservationLabel{*this, DCM_ROIObservationLabel, ElementBase::Conditional};
	};

	/// The model of one RT Structure Set dataset: the common module, the equipment texts and the
	/// three ROI sequences. Reading and writing code share it.
	///
	/// The dataset is neither copied nor owned and must outlive the model; the sequences read their
	/// items once, at construction. Nothing is validated while loading. Every error of the modules
	/// and sequences reaches this object's channel. Not copyable; not thread-safe.
	class RTStructureSetStorage : public ElementList, public ModuleList, public ErrorRecorder, public Tessaron::Utils::NotCopyable
	{
	public:
		explicit RTStructureSetStorage(DcmDataset& dataset);
		RTStructureSetStorage(RTStructureSetStorage const&) = delete;
		RTStructureSetStorage& operator=(RTStructureSetStorage const&) = delete;
		~RTStructureSetStorage() override;

		DcmDataset& dataset() const override;

		/// One point cloud per ROI Number, ascending (the last Structure Set ROI item of a number
		/// wins), each named after its ROI with image information, referenced instances and a tag
		/// store of the dataset; those referenced by an ROI Contour item also carry the points and
		/// an RTStructureDataComponent, which keeps the ROI Number (when present) and the RT ROI
		/// Interpreted Type and ROI Observation Label of the ROI's first RT ROI Observations item.
		/// Several ROI Contour items of one ROI append their contours.
		/// An ROI Contour item naming no known ROI is recorded (InvalidValue, Warning) and skipped;
		/// contour data problems are only logged ("DICOM"). `progress` may be null. Never throws
		/// for bad data.
		OwningDataList load(Progress* progress) const;

		using ErrorRecorder::registerError;

	private:
		DcmDataset* m_dataset;    ///< first member: the modules and elements bind to it

	public:
		CommonModule common{*this, Module::Mandatory};
		Element<std::string> Manufacturer{*this, DCM_Manufacturer, ElementBase::Conditional};
		Element<std::string> SoftwareVersions{*this, DCM_SoftwareVersions, ElementBase::Conditional};
		Element<std::string> OperatorsName{*this, DCM_OperatorsName, ElementBase::Conditional};
		Sequence<StructureSetROISequenceItem> StructureSetROISequence{*this, DCM_StructureSetROISequence, ElementBase::Mandatory};
		Sequence<ROIContourSequenceItem> ROIContourSequence{*this, DCM_ROIContourSequence, ElementBase::Mandatory};
		Sequence<RTROIObservationsSequenceItem> RTROIObservationsSequence{*this, DCM_RTROIObservationsSequence, ElementBase::Mandatory};
	};

	/// Loads RT Structure Set Storage datasets ("1.2.840.10008.5.1.4.1.1.481.3") as host point
	/// clouds, one per region of interest (see RTStructureSetStorage::load). No parameters; keeps
	/// no state between calls, so one instance may serve any number of datasets in turn.
	class RTStructureDatasetHandler : public DatasetHandler
	{
	public:
		RTStructureDatasetHandler();
		~RTStructureDatasetHandler() override;

		/// (left, taken) by SOP Class UID, null entries dropped.
		Selection selectDatasets(Datasets const& datasets) const override;
		/// The point clouds of the dataset, which is only read (the tag stores keep their own copy).
		/// Errors go to `recorder` when it is not null; `progress` may be null.
		OwningDataList loadFromDataset(DcmDataset& dataset, ErrorRecorder* recorder, Progress* progress) const override;
		/// "RTStructure".
		std::string displayName() const override;
	};
}

namespace Tessaron
{
	class PointCloud;
}

namespace Tessaron::Dicom
{
	/// Writes the point clouds as one new RT Structure Set Storage dataset, one ROI per point cloud
	/// with the contours, colour, frame of reference, generation algorithm, interpreted type and
	/// observation label of its RTStructureDataComponent. ROI Numbers: a structure keeps the
	/// number it was read with (unless an earlier one of the list took it); the others are
	/// numbered after the highest kept number, or, when no structure keeps one, by their position
	/// in the list (from 0). Patient and study come from the first point cloud's image information;
	/// the set's Frame of Reference UID, when that names none, from the first structure that has
	/// one, and an ROI whose structure names no frame refers to the set's. The Referenced Frame of
	/// Reference Sequence lists every frame an ROI refers to: the items (referenced study, series
	/// and images) of every RT Structure Set the structures were read from (their tag stores), the
	/// first item of a frame winning, then an item with only the UID for each frame no source
	/// listed (listRoiFramesOfReference); it is left out when no frame is known, and a failure to
	/// write it is a Warning. Label "RTSTRUCT", date and time now. A
	/// CLOSED_PLANAR contour whose last point equals its first exactly is written without that
	/// last point (the closing edge is implied), so it reads back one point shorter.
	///
	/// The point clouds are only read and must not change during the call; `progress` is unused.
	/// Every problem goes to `recorder`: an empty list or a null entry is a Failure and gives the
	/// still empty dataset; a point cloud without the component (its ROI item stays empty),
	/// differing image information and an unknown contour type are Warnings; a contour run outside
	/// its point cloud is written without points. Only DCMTK refusing to create a sequence item
	/// throws (`value_error`); the result is never null otherwise. Owned by the caller.
	std::unique_ptr<DcmDataset> exportRTStructToDataset(std::vector<PointCloud*> const& pointClouds, ErrorRecorder& recorder,
	                                                    Progress* progress);

	/// Appends to the Referenced Frame of Reference Sequence of an RT Structure Set dataset one
	/// item holding only the Frame of Reference UID for every frame an ROI of the Structure Set ROI
	/// Sequence refers to that the sequence does not list yet, creating the sequence when needed;
	/// ROIs without a frame are passed over and listed items are never changed. False when DCMTK
	/// refuses an item (the items made before stay).
	bool listRoiFramesOfReference(DcmDataset& dataset);
}
