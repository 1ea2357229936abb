/*
 * Tests the common DICOM module, which moves patient, study and series attributes between a
 * DcmDataset and an ImageInfoDataComponent, plus an AnatomyDataComponent for the body part. Each
 * test builds a Fixture over a dataset and then calls one of load (into an image set or an Info),
 * save (from an image set or an Info) or checkErrors. It then inspects the resulting component,
 * the elements written (read back through text) and the error records the fixture collected. Round
 * trips save into one dataset and load a second fixture from it, so both directions are checked
 * against the same expected values.
 */
#include <Dicom/DicomCommonModule.h>
#include <Dicom/DicomModule.h>

#include <Support/TestMaterial.h>

#include <Host/Lib/AnatomyDataComponent.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Info = ImageInfoDataComponent;

namespace
{
	// SOP class passed to every save on an image set; the tests expect it back unchanged as
	// SOPClassUID.
	std::string const ctImageStorage = "1.2.840.10008.5.1.4.1.1.2";

	// A dataset, a plain module list over it and a common module whose records are collected.
	struct Fixture
	{
		// Members initialise in declaration order, so list exists before module is built on it,
		// and errors exists before the handler can first be called.
		explicit Fixture(DcmDataset& dataset)
			: list(dataset)
			, module(list, Module::Mandatory)
		{
			// The handler captures this, so a Fixture must stay where it was built; the tests use
			// it in place or as a temporary for a single call.
			module.registerErrorHandler([this](Error const& e) { errors.push_back(e); });
		}

		DatasetModuleList list;
		CommonModule module;
		std::vector<Error> errors;
	};

	// Returns nullopt when the element is absent or unreadable and an empty string for a present
	// but empty element, so tests can tell "not written" from "written empty".
	std::optional<std::string> text(DcmItem& item, DcmTagKey const& tag)
	{
		OFString value;
		if (item.findAndGetOFStringArray(tag, value).bad())
			return std::nullopt;
		return std::string(value.c_str());
	}

	// The image has no pixel memory, only a modality, which is enough for save to take Modality
	// from the image.
	std::unique_ptr<SharedImageSet> imageSet(Data::Modality modality)
	{
		auto set = std::make_unique<SharedImageSet>();
		auto image = std::make_unique<SharedImage>(std::shared_ptr<MemImage>());
		image->setModality(modality);
		set->add(std::move(image));
		return set;
	}

	// What pydicom 2.3 reads from the files (values as str(), names decoded to UTF-8).
	struct RealFile
	{
		std::string folder;
		std::string name;
		std::string patientId;
		std::string patientName;
		Info::Sex sex;
		std::string patientPosition;
		std::string studyId;
		std::string studyDate;
		std::string studyTime;
		// StudyTime as microseconds since midnight: "072730" is 7*3600 + 27*60 + 30 = 26850 s, so
		// 26850000000; "185059" gives 67859 s.
		std::int64_t studyTimeMicroseconds;
		std::string studyDescription;
		std::string studyInstanceUid;
		std::string seriesNumber;
		std::string seriesDate;
		std::string seriesTime;
		std::string seriesInstanceUid;
		std::string modality;
		std::string photometricInterpretation;
		std::string frameOfReferenceUid;
	};

	// An empty string means the file has no value for that attribute, and Info::Sex::NotSet means
	// a missing sex; the charset rows give names as escaped UTF-8 bytes.
	std::vector<RealFile> const realFiles = {
	    {"test_files", "CT_small.dcm", "1CT1", "CompressedSamples^CT1", Info::Sex::Other, "FFS", "1CT1", "20040119",
	     "072730", 26850000000, "e+1", "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322", "1", "19970430", "112749",
	     "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322", "CT", "MONOCHROME2",
	     "1.3.6.1.4.1.5962.1.4.1.1.20040119072730.12322"},
	    {"test_files", "MR_small.dcm", "4MR1", "CompressedSamples^MR1", Info::Sex::Female, "HFS", "4MR1", "20040826",
	     "185059", 67859000000, "", "1.3.6.1.4.1.5962.1.2.4.20040826185059.5457", "1", "", "",
	     "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457", "MR", "MONOCHROME2",
	     "1.3.6.1.4.1.5962.1.4.4.1.20040826185059.5457"},
	    {"charset_files", "chrFren.dcm", "SCSFREN", "Buc^J\xC3\xA9r\xC3\xB4me", Info::Sex::NotSet, "", "SCSFREN", "", "", 0,
	     "", "1.3.6.1.4.1.5962.1.2.0.1175775772.5720.0", "1", "", "", "1.3.6.1.4.1.5962.1.3.0.1.1175775772.5720.0", "OT",
	     "MONOCHROME2", ""},
	    {"charset_files", "chrGerm.dcm", "SCSGERM", "\xC3\x84neas^R\xC3\xBC" "diger", Info::Sex::NotSet, "", "SCSGERM", "",
	     "", 0, "", "1.3.6.1.4.1.5962.1.2.0.1175775772.5723.0", "1", "", "", "1.3.6.1.4.1.5962.1.3.0.1.1175775772.5723.0",
	     "OT", "MONOCHROME2", ""},
	};

	// Any folder other than charset_files resolves through the general test-file lookup.
	std::filesystem::path locate(RealFile const& file)
	{
		return file.folder == "charset_files" ? TestSupport::pydicomCharsetFile(file.name)
		                                      : TestSupport::pydicomTestFile(file.name);
	}

	// responsiblePerson, birthDate, patientComments, seriesDescription, laterality and anatomical
	// orientation are expected empty or NotSet for every row. Modality and photometric
	// interpretation are left to callers, because a save through imageSet replaces the modality.
	void expectInfo(Info const& info, RealFile const& file)
	{
		EXPECT_EQ(info.patientId, file.patientId) << file.name;
		EXPECT_EQ(info.patientName, file.patientName) << file.name;
		EXPECT_EQ(info.responsiblePerson, "") << file.name;
		EXPECT_EQ(info.birthDate, "") << file.name;
		EXPECT_EQ(info.sex, file.sex) << file.name;
		EXPECT_EQ(info.patientComments, "") << file.name;
		EXPECT_EQ(info.patientPosition, file.patientPosition) << file.name;
		EXPECT_EQ(info.studyId, file.studyId) << file.name;
		EXPECT_EQ(info.studyDate, file.studyDate) << file.name;
		EXPECT_EQ(info.studyTime, file.studyTime) << file.name;
		EXPECT_EQ(info.studyTimeMicroseconds, file.studyTimeMicroseconds) << file.name;
		EXPECT_EQ(info.studyDescription, file.studyDescription) << file.name;
		EXPECT_EQ(info.studyInstanceUid, file.studyInstanceUid) << file.name;
		EXPECT_EQ(info.seriesNumber, file.seriesNumber) << file.name;
		EXPECT_EQ(info.seriesDate, file.seriesDate) << file.name;
		EXPECT_EQ(info.seriesTime, file.seriesTime) << file.name;
		EXPECT_EQ(info.seriesDescription, "") << file.name;
		EXPECT_EQ(info.seriesInstanceUid, file.seriesInstanceUid) << file.name;
		EXPECT_EQ(info.laterality, Info::Laterality::NotSet) << file.name;
		EXPECT_EQ(info.frameOfReferenceUid, file.frameOfReferenceUid) << file.name;
		EXPECT_EQ(info.anatomicalOrientation, Info::AnatomicalOrientation::NotSet) << file.name;
	}
}

TEST(CommonModule, LoadsRealFilesAsPydicomReadsThem)
{
	for (RealFile const& file : realFiles)
	{
		std::filesystem::path const path = locate(file);
		TESSARON_REQUIRE_FILE(path);
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(path.c_str()).good()) << path;
		Fixture f(*format.getDataset());
		SharedImageSet set;
		// Loads into a fresh set, so the Info component exists only if load creates it.
		f.module.load(set);

		Info const* info = set.components().get<Info>();
		ASSERT_NE(info, nullptr) << file.name;
		expectInfo(*info, file);
		EXPECT_EQ(info->modality, file.modality) << file.name;
		EXPECT_EQ(info->photometricInterpretation, file.photometricInterpretation) << file.name;
		EXPECT_EQ(set.components().get<AnatomyDataComponent>(), nullptr) << "no Body Part Examined";
		// The first record is printed only when one exists, so f.errors[0] is never read on an
		// empty vector.
		EXPECT_TRUE(f.errors.empty()) << file.name << ": " << (f.errors.empty() ? "" : f.errors[0].message);
	}
}

TEST(CommonModule, SavedRealFilesLoadBackEqualWithANewSopInstanceEachTime)
{
	for (RealFile const& file : realFiles)
	{
		std::filesystem::path const path = locate(file);
		TESSARON_REQUIRE_FILE(path);
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(path.c_str()).good()) << path;
		auto set = imageSet(Data::CT);
		// The loading Fixture is a temporary, so its records are dropped; only the round trip is
		// checked.
		Fixture(*format.getDataset()).module.load(*set);

		DcmDataset written;
		Fixture out(written);
		// Image index 0, instance number 7. A second save into the same dataset must produce a
		// different SOPInstanceUID, so a fresh UID is made on each call; the module's
		// SOPInstanceUID member holds the last one written.
		out.module.save(*set, 0, 7, ctImageStorage);
		std::string const firstUid = out.module.SOPInstanceUID.value();
		out.module.save(*set, 0, 7, ctImageStorage);
		std::string const secondUid = out.module.SOPInstanceUID.value();
		EXPECT_NE(firstUid, secondUid) << file.name;
		// rfind at position 0 is a starts-with test for the fixed UID root.
		EXPECT_EQ(secondUid.rfind("1.2.276.0.7230010.3.1.4.", 0), 0u) << secondUid;
		EXPECT_EQ(text(written, DCM_SpecificCharacterSet), "ISO_IR 192");
		EXPECT_EQ(text(written, DCM_SOPClassUID), ctImageStorage);
		EXPECT_EQ(text(written, DCM_InstanceNumber), "7");
		// Modality comes from the image, which imageSet made CT, so the MR and OT files are saved
		// as CT too.
		EXPECT_EQ(text(written, DCM_Modality), "CT");

		SharedImageSet reloaded;
		Fixture(written).module.load(reloaded);
		ASSERT_NE(reloaded.components().get<Info>(), nullptr);
		// Reloading must reproduce the source file's values, which shows save writes every field
		// expectInfo checks.
		expectInfo(*reloaded.components().get<Info>(), file);
	}
}

TEST(CommonModule, MapsSexLateralityAndOrientationBothWays)
{
	struct Case
	{
		DcmTagKey tag;
		std::string stored;
		// The enum's integer value, so one column serves sex, laterality and orientation; saved as
		// nullopt means the element is never written, while "" means it is written empty.
		int loaded;
		std::optional<std::string> saved;  // none: never written
	};
	// Loading ignores case and accepts whole words such as female or MALE; codes that are not
	// recognised (U for sex, B for laterality) load as 0 and save as an empty value. save(&info)
	// never writes anatomical orientation.
	std::vector<Case> const cases = {
	    {DCM_PatientSex, "F", 2, "F"},
	    {DCM_PatientSex, "female", 2, "F"},
	    {DCM_PatientSex, "Female", 2, "F"},
	    {DCM_PatientSex, "M", 1, "M"},
	    {DCM_PatientSex, "MALE", 1, "M"},
	    {DCM_PatientSex, "o", 3, "O"},
	    {DCM_PatientSex, "U", 0, ""},
	    {DCM_Laterality, "R", 2, "R"},
	    {DCM_Laterality, "l", 1, "L"},
	    {DCM_Laterality, "B", 0, ""},
	    {DCM_AnatomicalOrientationType, "QUADRUPED", 2, std::nullopt},
	    {DCM_AnatomicalOrientationType, "biped", 1, std::nullopt},
	    {DCM_AnatomicalOrientationType, "OTHER", 0, std::nullopt},
	};
	for (Case const& c : cases)
	{
		DcmDataset source;
		// Only one element is stored per case, so the other two enums keep their defaults.
		source.putAndInsertString(c.tag, c.stored.c_str());
		Info info;
		Fixture(source).module.load(info);
		int const loaded = c.tag == DCM_PatientSex   ? static_cast<int>(info.sex)
		                   : c.tag == DCM_Laterality ? static_cast<int>(info.laterality)
		                                             : static_cast<int>(info.anatomicalOrientation);
		EXPECT_EQ(loaded, c.loaded) << c.stored;

		DcmDataset target;
		// This save overload works from an Info alone, without an image set.
		Fixture(target).module.save(&info);
		EXPECT_EQ(text(target, c.tag), c.saved) << c.stored;
	}
}

TEST(CommonModule, NormalisesDatesAndTimesAndReportsOnlyRefusals)
{
	struct Case
	{
		DcmTagKey tag;
		std::optional<std::string> stored;
		std::string text;
		std::int64_t microseconds;
		// The single expected error message; nullopt means no record at all.
		std::optional<std::string> record;
	};
	// Dots are removed ("2020.01.02" becomes "20200102", "1.1" becomes "11" in the message), and
	// six-digit dates get 19 prepended. A day that does not exist in its month is refused. "1230"
	// is 12:30:00, i.e. 45000 s. "12:30:45.5" is 45045.5 s, written with six fractional digits.
	// Refusals leave the text empty and microseconds 0; an absent time raises no record.
	std::vector<Case> const cases = {
	    {DCM_StudyDate, "2020.01.02", "20200102", 0, std::nullopt},
	    {DCM_StudyDate, "991231", "19991231", 0, std::nullopt},
	    {DCM_StudyDate, "20230229", "", 0, "The given value is not a valid DA value: 20230229"},
	    {DCM_PatientBirthDate, "19700101", "19700101", 0, std::nullopt},
	    {DCM_SeriesDate, "1.1", "", 0, "The given value is not a valid DA value: 11"},
	    {DCM_StudyTime, "1230", "123000", 45000000000, std::nullopt},
	    {DCM_StudyTime, "12:30:45.5", "123045.500000", 45045500000, std::nullopt},
	    {DCM_SeriesTime, "101010.123456", "101010.123456", 36610123456, std::nullopt},
	    {DCM_SeriesTime, "ab", "", 0, "TM value contains non-digits"},
	    {DCM_StudyTime, std::nullopt, "", 0, std::nullopt},
	};
	for (Case const& c : cases)
	{
		DcmDataset dataset;
		if (c.stored)
			dataset.putAndInsertString(c.tag, c.stored->c_str());
		Fixture f(dataset);
		Info info;
		f.module.load(info);
		// Any tag not listed here falls through to seriesTime.
		std::string const loaded = c.tag == DCM_StudyDate          ? info.studyDate
		                           : c.tag == DCM_SeriesDate       ? info.seriesDate
		                           : c.tag == DCM_PatientBirthDate ? info.birthDate
		                           : c.tag == DCM_StudyTime        ? info.studyTime
		                                                           : info.seriesTime;
		// For date tags the study microseconds are read and must stay 0.
		std::int64_t const micro = c.tag == DCM_SeriesTime ? info.seriesTimeMicroseconds : info.studyTimeMicroseconds;
		EXPECT_EQ(loaded, c.text) << c.stored.value_or("<absent>");
		EXPECT_EQ(micro, c.microseconds) << c.stored.value_or("<absent>");
		// ASSERT, so f.errors[0] below is read only when exactly one record exists.
		ASSERT_EQ(f.errors.size(), c.record ? 1u : 0u) << c.stored.value_or("<absent>");
		if (c.record)
		{
			EXPECT_EQ(f.errors[0].message, *c.record);
			// Refused values are reported as Minor and tagged with their element.
			EXPECT_EQ(f.errors[0].type, Error::Minor);
			EXPECT_EQ(f.errors[0].tag, TagProxy(c.tag));
		}
	}
}

TEST(CommonModule, LoadsAnAbsentModalityAsOT)
{
	DcmDataset dataset;
	Info info;
	info.modality = "CT";
	// An absent Modality overwrites the earlier CT with OT rather than leaving it in place.
	Fixture(dataset).module.load(info);
	EXPECT_EQ(info.modality, "OT");
}

TEST(CommonModule, SavingWithoutImageInformationStillWritesTheMandatoryAttributes)
{
	DcmDataset dataset;
	Fixture f(dataset);
	auto set = imageSet(Data::MR);
	// Image 0, instance number 3, from a set that has no Info component.
	f.module.save(*set, 0, 3, ctImageStorage);
	// These mandatory elements must be present but empty.
	for (DcmTagKey const& tag : {DCM_PatientID, DCM_PatientName, DCM_PatientSex, DCM_StudyInstanceUID, DCM_StudyDate,
	                             DCM_SeriesInstanceUID, DCM_SeriesNumber, DCM_ReferringPhysicianName, DCM_AccessionNumber})
		EXPECT_EQ(text(dataset, tag), "") << DcmTag(tag).getTagName();
	// Optional elements with nothing to write are left out entirely.
	EXPECT_FALSE(dataset.tagExists(DCM_FrameOfReferenceUID));
	EXPECT_FALSE(dataset.tagExists(DCM_BodyPartExamined));
	EXPECT_FALSE(dataset.tagExists(DCM_AnatomicalOrientationType));
	EXPECT_EQ(text(dataset, DCM_SOPClassUID), ctImageStorage);
	EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(text(dataset, DCM_Modality), "MR");
	EXPECT_EQ(text(dataset, DCM_InstanceNumber), "3");
	// value_or maps an absent UID to "", so both an absent and an empty SOPInstanceUID fail here.
	EXPECT_FALSE(text(dataset, DCM_SOPInstanceUID).value_or("").empty());
}

TEST(CommonModule, BodyPartTravelsThroughTheAnatomyComponent)
{
	struct Case
	{
		std::string stored;
		std::vector<std::string> anatomies;  // empty: no component created
		std::optional<std::string> laterality;  // without a known side; none: not written
	};
	// An empty Laterality means "side unknown": left out beside a part that has no sides.
	for (Case const& c : std::vector<Case>{{"HEAD", {"HEAD"}, std::nullopt},
	                                       {"chest", {"CHEST"}, std::nullopt},
	                                       {"Breast", {"BREAST"}, ""},
	                                       {"XYZZY", {}, ""}})
	{
		DcmDataset source;
		source.putAndInsertString(DCM_BodyPartExamined, c.stored.c_str());
		auto set = imageSet(Data::CT);
		Fixture(source).module.load(*set);
		auto const* anatomy = set->components().get<AnatomyDataComponent>();
		// A component is created only for a recognised part name, which is stored upper-cased
		// (chest becomes CHEST); XYZZY creates none.
		ASSERT_EQ(anatomy != nullptr, !c.anatomies.empty()) << c.stored;

		DcmDataset target;
		Fixture(target).module.save(*set, 0, 1, ctImageStorage);
		if (c.anatomies.empty())
			EXPECT_FALSE(target.tagExists(DCM_BodyPartExamined)) << c.stored;
		else
			EXPECT_EQ(text(target, DCM_BodyPartExamined), c.anatomies.front()) << c.stored;
		// HEAD and CHEST write no Laterality, while BREAST, and XYZZY with no component, write it
		// empty.
		EXPECT_EQ(text(target, DCM_Laterality), c.laterality) << c.stored;

		// A known side is always written.
		set->components().getOrCreate<ImageInfoDataComponent>()->laterality = ImageInfoDataComponent::Laterality::Left;
		DcmDataset sided;
		Fixture(sided).module.save(*set, 0, 1, ctImageStorage);
		EXPECT_EQ(text(sided, DCM_Laterality), "L") << c.stored;
	}

	auto set = imageSet(Data::CT);
	// An anatomy component holding no entries.
	set->components().getOrCreate<AnatomyDataComponent>();
	DcmDataset target;
	Fixture(target).module.save(*set, 0, 1, ctImageStorage);
	EXPECT_FALSE(target.tagExists(DCM_BodyPartExamined)) << "an empty anatomy list writes nothing";
}

TEST(CommonModule, ChecksMandatoryAttributesInDeclarationOrderAndUidCharacters)
{
	DcmDataset empty;
	Fixture f(empty);
	// The whole vector is compared, so both count and order matter. The order follows the module's
	// declaration order, not tag number: (0008,0016) comes before (0008,0005).
	f.module.checkErrors(false);
	std::vector<std::string> missing;
	for (Error const& e : f.errors)
		missing.push_back(e.message);
	EXPECT_EQ(missing, (std::vector<std::string>{
	                       "Missing mandatory element: (0008,0016) SOPClassUID",
	                       "Missing mandatory element: (0008,0018) SOPInstanceUID",
	                       "Missing mandatory element: (0008,0005) SpecificCharacterSet",
	                       "Missing mandatory element: (0010,0010) PatientName",
	                       "Missing mandatory element: (0020,000d) StudyInstanceUID",
	                       "Missing mandatory element: (0020,000e) SeriesInstanceUID",
	                       "Missing mandatory element: (0008,0060) Modality",
	                       "Missing mandatory element: (0008,0060) Modality",
	                       "Missing mandatory element: (0028,0004) PhotometricInterpretation",
	                   }));

	DcmDataset dataset;
	dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.3a");
	dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4");
	Fixture g(dataset);
	g.module.checkErrors(true);
	ASSERT_EQ(g.errors.size(), 1u);
	EXPECT_EQ(g.errors[0].message, "Element has invalid value: (0020,000d) StudyInstanceUID (1.2.3a)");
	EXPECT_EQ(g.errors[0].code, Error::InvalidValue);
	EXPECT_EQ(g.errors[0].tag, TagProxy(DCM_StudyInstanceUID));
}
