/*
 * Moves the common patient, study, series and SOP attributes between a DICOM dataset and the
 * host's image information and anatomy components. Loading reads each bound element with an empty
 * fallback ("OT" for modality) and maps coded texts such as sex, laterality and orientation to
 * host enums without regard to case. It normalises dates and times through the shared parsers,
 * keeping refused values as Minor errors tagged with their attribute. Saving writes the
 * information first, then the mandatory SOP attributes with a fresh instance UID, then modality
 * and body part, and drops Laterality where the part has no sides.
 */
#include <Dicom/DicomCommonModule.h>

#include <Dicom/DicomUtils.h>

#include <Host/Core/String.h>
#include <Host/Lib/AnatomyDataComponent.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <iterator>

namespace Tessaron::Dicom
{
	namespace
	{
		using Info = ImageInfoDataComponent;

		// Lower-cases once, so "M", "m", "Male" and "MALE" all give Male; anything else, including
		// an empty text, gives NotSet.
		Info::Sex sexFromText(std::string const& text)
		{
			std::string const lower = String::toLowerCopy(text);
			if (lower == "m" || lower == "male")
				return Info::Sex::Male;
			if (lower == "f" || lower == "female")
				return Info::Sex::Female;
			if (lower == "o" || lower == "other")
				return Info::Sex::Other;
			return Info::Sex::NotSet;
		}

		// Inverse of sexFromText for the three set values; NotSet or any other value gives "", so
		// saving never invents a sex.
		std::string sexToText(Info::Sex sex)
		{
			switch (sex)
			{
			case Info::Sex::Male:
				return "M";
			case Info::Sex::Female:
				return "F";
			case Info::Sex::Other:
				return "O";
			default:
				return std::string();
			}
		}

		// Only the single letters are recognised, so "left" or "LEFT" yield NotSet.
		Info::Laterality lateralityFromText(std::string const& text)
		{
			std::string const lower = String::toLowerCopy(text);
			if (lower == "l")
				return Info::Laterality::Left;
			if (lower == "r")
				return Info::Laterality::Right;
			return Info::Laterality::NotSet;
		}

		/// Body parts that come in a left and a right one (the host's anatomy names).
		bool isPairedBodyPart(std::string const& part)
		{
			// Matched with std::find on whole strings, so the match is exact and case-sensitive:
			// "KNEE" matches, while "Knee" or "KNEES" does not.
			static char const* const paired[] = {
			    "ADRENAL", "ANKLE",   "ARM",    "AXILLA",  "BREAST",  "BUTTOCK",  "CALCANEUS", "CALF",    "CAROTID", "CLAVICLE",
			    "CORNEA",  "EAR",     "ELBOW",  "EXTREMITY", "EYE",   "EYELID",   "FEMUR",     "FINGER",  "FOOT",    "HAND",
			    "HIP",     "HUMERUS", "IAC",    "ILIUM",   "KIDNEY",  "KNEE",     "LEG",       "LUNG",    "ORBIT",   "OVARY",
			    "PAROTID", "PATELLA", "RIB",    "SCAPULA", "SCLERA",  "SHOULDER", "SUBMANDIBULAR", "TESTIS", "THIGH", "THUMB",
			    "TMJ",     "TOE",     "WRIST",  "ZYGOMA"};
			return std::find(std::begin(paired), std::end(paired), part) != std::end(paired);
		}

		// NotSet writes an empty value, which save(SharedImageSet...) may later delete for
		// unpaired parts.
		std::string lateralityToText(Info::Laterality laterality)
		{
			switch (laterality)
			{
			case Info::Laterality::Left:
				return "L";
			case Info::Laterality::Right:
				return "R";
			default:
				return std::string();
			}
		}

		// Matches "BIPED" or "QUADRUPED" in any case; any other text, including empty, gives
		// NotSet.
		Info::AnatomicalOrientation orientationFromText(std::string const& text)
		{
			std::string const lower = String::toLowerCopy(text);
			if (lower == "biped")
				return Info::AnatomicalOrientation::Biped;
			if (lower == "quadruped")
				return Info::AnatomicalOrientation::Quadruped;
			return Info::AnatomicalOrientation::NotSet;
		}
	}

	CommonModule::CommonModule(ModuleList& list, Module::Type type)
		: Module(list, type)
	{
		StudyInstanceUID.setValidator(&DefaultValidators::uidCharacters);
		SeriesInstanceUID.setValidator(&DefaultValidators::uidCharacters);
	}

	CommonModule::~CommonModule() = default;

	std::string CommonModule::loadDate(Element<std::string> const& element) const
	{
		// An absent element reads as "", which goes through the same parse and error path as any
		// other text.
		auto [date, error] = Utils::parseDICOMDate(element.value(std::string()));
		// The parsers' Minor notices only say that a tolerated form was read; refusals are kept,
		// downgraded, because a missing date does not stop loading.
		if (error && error->type != Error::Minor)
		{
			error->type = Error::Minor;
			error->tag = element.tag();
			registerError(*error);
		}
		// A date that does not parse gives "" rather than the raw text, so the information never
		// holds an unnormalised date.
		return date ? Utils::formatDICOMDate(*date) : std::string();
	}

	std::string CommonModule::loadTime(Element<std::string> const& element, std::int64_t& microseconds) const
	{
		auto [time, error] = Utils::parseDICOMTime(element.value(std::string()));
		if (error && error->type != Error::Minor)
		{
			error->type = Error::Minor;
			error->tag = element.tag();
			registerError(*error);
		}
		// Reset to 0 when the time does not parse, so a value left from an earlier load never
		// survives.
		microseconds = time ? time->count() : 0;
		return time ? Utils::formatDICOMTime(*time) : std::string();
	}

	void CommonModule::load(SharedImageSet& set) const
	{
		// getOrCreate means the set always has image information after loading, even if every
		// attribute is absent.
		load(*set.components().getOrCreate<ImageInfoDataComponent>());
		// The anatomy component is created only when the text names at least one known anatomy.
		std::vector<Anatomy> const anatomies = Anatomy::fromText(BodyPartExamined.value(std::string()));
		if (!anatomies.empty())
			set.components().getOrCreate<AnatomyDataComponent>()->add(anatomies);
	}

	void CommonModule::load(ImageInfoDataComponent& info) const
	{
		std::string const none;
		info.patientId = PatientID.value(none);
		info.patientName = PatientName.value(none);
		info.responsiblePerson = ResponsiblePerson.value(none);
		info.birthDate = loadDate(PatientBirthDate);
		info.sex = sexFromText(PatientSex.value(none));
		info.patientComments = PatientComments.value(none);
		info.patientPosition = PatientPosition.value(none);
		info.studyId = StudyID.value(none);
		info.studyDate = loadDate(StudyDate);
		info.studyTime = loadTime(StudyTime, info.studyTimeMicroseconds);
		info.studyDescription = StudyDescription.value(none);
		info.studyInstanceUid = StudyInstanceUID.value(none);
		info.seriesNumber = SeriesNumber.value(none);
		info.seriesDate = loadDate(SeriesDate);
		info.seriesTime = loadTime(SeriesTime, info.seriesTimeMicroseconds);
		info.seriesDescription = SeriesDescription.value(none);
		info.seriesInstanceUid = SeriesInstanceUID.value(none);
		// "OT" is the fallback only when Modality is absent; a present but unknown term is kept as
		// is.
		info.modality = ModalityText.value("OT");
		info.laterality = lateralityFromText(Laterality.value(none));
		info.photometricInterpretation = PhotometricInterpretation.value(none);
		info.frameOfReferenceUid = FrameOfReferenceUID.value(none);
		info.anatomicalOrientation = orientationFromText(AnatomicalOrientationType.value(none));
	}

	void CommonModule::save(SharedImageSet const& set, int imageIndex, int instanceNumber, std::string const& sopClassUid)
	{
		ImageInfoDataComponent const* info = set.components().get<ImageInfoDataComponent>();
		save(info);
		saveMandatory(sopClassUid);
		InstanceNumber.setValue(instanceNumber);
		SharedImage const* image = set.get(imageIndex);
		// Falls back to the set's modality when the set returns no image for `imageIndex`.
		Data::Modality const modality = image ? image->modality() : set.modality();
		// The source's own term where it names the same host modality (PT stays PT, not NM, OPT
		// stays OPT). Not for the X-ray terms, which name classes of their own, nor for terms the
		// host does not know (RTDOSE), which the written classes do not hold.
		bool const ownTerm = info && !info->modality.empty() && modality != Data::OTHER && modality != Data::XRAY;
		// Example: information "PT" with host modality NM writes "PT", then reads it back as NM;
		// that matches, so the text stays. A text naming another host modality is overwritten by
		// the host's term, as are XRAY and OTHER.
		if (ownTerm)
			ModalityText.setValue(info->modality);
		if (!ownTerm || Modality.value() != modality)
			Modality.setValue(modality);
		AnatomyDataComponent const* anatomy = set.components().get<AnatomyDataComponent>();
		if (anatomy && !anatomy->anatomies().empty())
		{
			// Only the first anatomy is written; any others are not stored.
			std::string const part = anatomy->anatomies().front().name();
			BodyPartExamined.setValue(part);
			// An empty Laterality says "side unknown", which only a paired part can have.
			if (Laterality.value(std::string()).empty() && !isPairedBodyPart(part))
				dataset().findAndDeleteElement(DCM_Laterality);
		}
	}

	void CommonModule::save(ImageInfoDataComponent const* info)
	{
		// A default-constructed object makes a null `info` write empty values, clearing any
		// identifiers already in the dataset.
		ImageInfoDataComponent const empty;
		ImageInfoDataComponent const& source = info ? *info : empty;
		PatientID.setValue(source.patientId);
		PatientName.setValue(source.patientName);
		ResponsiblePerson.setValue(source.responsiblePerson);
		PatientBirthDate.setValue(source.birthDate);
		PatientSex.setValue(sexToText(source.sex));
		PatientComments.setValue(source.patientComments);
		PatientPosition.setValue(source.patientPosition);
		StudyID.setValue(source.studyId);
		StudyDate.setValue(source.studyDate);
		StudyTime.setValue(source.studyTime);
		StudyDescription.setValue(source.studyDescription);
		StudyInstanceUID.setValue(source.studyInstanceUid);
		SeriesNumber.setValue(source.seriesNumber);
		SeriesDate.setValue(source.seriesDate);
		SeriesTime.setValue(source.seriesTime);
		SeriesDescription.setValue(source.seriesDescription);
		SeriesInstanceUID.setValue(source.seriesInstanceUid);
		Laterality.setValue(lateralityToText(source.laterality));
		// When empty, nothing is written, so a Frame of Reference UID already in the dataset is
		// kept.
		if (!source.frameOfReferenceUid.empty())
			FrameOfReferenceUID.setValue(source.frameOfReferenceUid);
	}

	void CommonModule::saveMandatory(std::string const& sopClassUid)
	{
		SOPClassUID.setValue(sopClassUid);
		// A new UID on every call, so each saved instance gets its own identity even when saved
		// repeatedly.
		SOPInstanceUID.setValue(Utils::generateUID());
		// ISO_IR 192 declares UTF-8, which matches the UTF-8 text the elements hold.
		SpecificCharacterSet.setValue("ISO_IR 192");
		// Written as present but empty, so these two attributes always exist in saved datasets
		// without carrying any value.
		ReferringPhysicianName.setValue(std::string());
		AccessionNumber.setValue(std::string());
	}
}
