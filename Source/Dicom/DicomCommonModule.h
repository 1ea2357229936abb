#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomModule.h>

#include <Host/Lib/Data.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Tessaron
{
	class ImageInfoDataComponent;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	/// The attributes every image carries (SOP common, patient, study, series and a few
	/// image-identification attributes), moved between a dataset and the host's image information.
	///
	/// Members are named after the DICOM keywords (Modality twice: as host modality and as text),
	/// registered in declaration order, none searching nested items; the Conditional ones have no
	/// condition and are never reported missing. Reading text may convert the whole bound item to
	/// UTF-8 in place. Loading and saving never throw; date and time problems become Minor errors
	/// on the module, tagged with their attribute. Not thread-safe.
	class CommonModule : public Module
	{
	public:
		/// Study and Series Instance UID only accept digits and "." (not empty).
		CommonModule(ModuleList& list, Module::Type type);
		~CommonModule() override;

		/// Fills the set's image information (got or created) and, when Body Part Examined names
		/// anatomies the host knows, adds them to the set's anatomy component (created only then).
		void load(SharedImageSet& set) const;
		/// Overwrites every field of `info` from the dataset: absent texts give "", an absent
		/// Modality "OT"; dates are normalised to YYYYMMDD and times to HHMMSS (plus microseconds),
		/// empty when they do not parse; sex, laterality and orientation are mapped case-blind.
		void load(ImageInfoDataComponent& info) const;

		/// Writes the set's first image information (or an empty one), then saveMandatory, the
		/// Instance Number, the modality of image `imageIndex` (in the information's own term when
		/// that names the same host modality, e.g. PT rather than NM; X-ray and other modalities
		/// keep the host's term) and the first anatomy of the set's
		/// anatomy component as Body Part Examined (not written without one).
		void save(SharedImageSet const& set, int imageIndex, int instanceNumber, std::string const& sopClassUid);
		/// Writes patient, study and series attributes from `info` (null: an empty one); empty
		/// texts become empty values, except Frame of Reference UID, which is then not written.
		void save(ImageInfoDataComponent const* info);
		/// SOP Class UID, a new SOP Instance UID (every call), "ISO_IR 192", and empty Referring
		/// Physician's Name and Accession Number.
		void saveMandatory(std::string const& sopClassUid);

		Element<std::string> SOPClassUID{*this, DCM_SOPClassUID, ElementBase::Mandatory};
		Element<std::string> SOPInstanceUID{*this, DCM_SOPInstanceUID, ElementBase::Mandatory};
		Element<std::string> SpecificCharacterSet{*this, DCM_SpecificCharacterSet, ElementBase::Mandatory};
		Element<std::string> PatientName{*this, DCM_PatientName, ElementBase::Mandatory};
		Element<std::string> PatientID{*this, DCM_PatientID, ElementBase::Conditional};
		Element<std::string> PatientPosition{*this, DCM_PatientPosition, ElementBase::Conditional};
		Element<std::string> PatientBirthDate{*this, DCM_PatientBirthDate, ElementBase::Conditional};
		Element<std::string> PatientSex{*this, DCM_PatientSex, ElementBase::Conditional};
		Element<std::string> ResponsiblePerson{*this, DCM_ResponsiblePerson, ElementBase::Conditional};
		Element<std::string> PatientComments{*this, DCM_PatientComments, ElementBase::Conditional};
		Element<std::string> StudyInstanceUID{*this, DCM_StudyInstanceUID, ElementBase::Mandatory};
		Element<std::string> StudyID{*this, DCM_StudyID, ElementBase::Conditional};
		Element<std::string> StudyDate{*this, DCM_StudyDate, ElementBase::Conditional};
		Element<std::string> StudyTime{*this, DCM_StudyTime, ElementBase::Conditional};
		Element<std::string> StudyDescription{*this, DCM_StudyDescription, ElementBase::Conditional};
		Element<std::string> SeriesInstanceUID{*this, DCM_SeriesInstanceUID, ElementBase::Mandatory};
		Element<std::string> SeriesNumber{*this, DCM_SeriesNumber, ElementBase::Conditional};
		Element<std::string> SeriesDate{*this, DCM_SeriesDate, ElementBase::Conditional};
		Element<std::string> SeriesTime{*this, DCM_SeriesTime, ElementBase::Conditional};
		Element<std::string> SeriesDescription{*this, DCM_SeriesDescription, ElementBase::Conditional};
		Element<Data::Modality> Modality{*this, DCM_Modality, ElementBase::Mandatory};
		Element<std::string> ModalityText{*this, DCM_Modality, ElementBase::Mandatory};
		Element<std::string> PhotometricInterpretation{*this, DCM_PhotometricInterpretation, ElementBase::Mandatory};
		Element<std::string> BodyPartExamined{*this, DCM_BodyPartExamined, ElementBase::Conditional};
		Element<std::string> Laterality{*this, DCM_Laterality, ElementBase::Conditional};
		Element<std::string> AnatomicalOrientationType{*this, DCM_AnatomicalOrientationType, ElementBase::Conditional};
		Element<int> InstanceNumber{*this, DCM_InstanceNumber, ElementBase::Conditional};
		Element<std::vector<std::string>> ImageType{*this, DCM_ImageType, ElementBase::Conditional};
		Element<std::string> AcquisitionTime{*this, DCM_AcquisitionTime, ElementBase::Conditional};
		Element<std::string> FrameOfReferenceUID{*this, DCM_FrameOfReferenceUID, ElementBase::Conditional};
		Element<std::string> ReferringPhysicianName{*this, DCM_ReferringPhysicianName, ElementBase::Conditional};
		Element<std::string> AccessionNumber{*this, DCM_AccessionNumber, ElementBase::Conditional};

	private:
		std::string loadDate(Element<std::string> const& element) const;
		/// HHMMSS, with the fraction of a second when there is one (HHMMSS.FFFFFF).
		std::string loadTime(Element<std::string> const& element, std::int64_t& microseconds) const;
	};
}
