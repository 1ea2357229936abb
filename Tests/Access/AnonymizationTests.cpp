// Behaviour of the de-identification profiles on small hand-made datasets.
//
// The pseudonym tables are process-wide and never reset, so every test uses Patient IDs and UIDs
// that are new to the process and checks numbers relative to the first one it sees.

#include <Dicom/DicomAnonymization.h>

#include <Host/Testing/CapturingLogSink.h>
#include <Support/DicomFixtures.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::freshUid;
using Tessaron::TestSupport::textOrAbsent;

namespace
{
	// A Patient ID that no other dataset of this process has used.
	std::string freshPatientId()
	{
		std::string const uid = freshUid();
		// The last 12 characters are taken, so freshUid must return at least 12 characters,
		// otherwise substr throws out_of_range.
		return "PID" + uid.substr(uid.size() - 12);
	}

	// OFFalse searches this item's own level only; to look inside a sequence, pass the nested item
	// itself.
	bool has(DcmItem& item, DcmTagKey const& key) { return item.tagExists(key, OFFalse); }

	void put(DcmItem& item, DcmTagKey const& key, std::string const& value)
	{
		// ASSERT_TRUE in a void helper returns only from the helper; the test continues with the
		// failure recorded.
		ASSERT_TRUE(item.putAndInsertString(key, value.c_str()).good()) << DcmTag(key).getTagName();
	}

	// Adds an element of the given VR (whatever the dictionary says) with a string value.
	void putWithVr(DcmItem& item, DcmTagKey const& key, DcmEVR vr, std::string const& value)
	{
		DcmElement* element = nullptr;
		// DCMTK's factory gives a known tag asked for as UN its dictionary VR (the plug-in has that
		// conversion on); a UN element of a known tag is built directly.
		if (vr == EVR_UN)
			element = new DcmOtherByteOtherWord(DcmTag(key, DcmVR(EVR_UN)));
		else
			ASSERT_TRUE(DcmItem::newDicomElementWithVR(element, DcmTag(key, DcmVR(vr))).good());
		ASSERT_NE(element, nullptr);
		ASSERT_TRUE(element->putString(value.c_str()).good()) << DcmVR(vr).getVRName();
		// Passing OFTrue replaces an element of the same tag that is already present instead of
		// failing.
		ASSERT_TRUE(item.insert(element, OFTrue).good());
	}

	DcmItem& appendItem(DcmItem& parent, DcmTagKey const& sequence)
	{
		DcmItem* item = nullptr;
		// Item number -2 creates a new item and appends it at the end, so each call adds one more
		// item to the sequence.
		EXPECT_TRUE(parent.findOrCreateSequenceItem(sequence, item, -2).good());
		return *item;
	}

	std::unique_ptr<DcmDataset> patientDataset(std::string const& patientId, std::string const& name = "Doe^John")
	{
		auto dataset = std::make_unique<DcmDataset>();
		// The results of these inserts are not checked; the tests read the values back through
		// textOrAbsent.
		dataset->putAndInsertString(DCM_PatientID, patientId.c_str());
		dataset->putAndInsertString(DCM_PatientName, name.c_str());
		return dataset;
	}
}

TEST(Anonymization, StrictNumbersPatientsInOrderOfFirstSight)
{
	// Both IDs are new to the process, so abc is numbered before xyz only because its dataset is
	// anonymised first.
	std::string const abc = freshPatientId();
	std::string const xyz = freshPatientId();
	auto first = patientDataset(abc);
	auto second = patientDataset(abc, "Doe^Johnny");
	auto third = patientDataset(xyz, "Roe^Jane");

	Utils::anonymize(*first, AnonymizationProfile::Strict, false);
	Utils::anonymize(*second, AnonymizationProfile::Strict, false);
	Utils::anonymize(*third, AnonymizationProfile::Strict, false);

	// The patient number n is read from the result instead of assumed, since earlier tests may
	// already have used numbers. stoi throws, and so fails the test, if the ID is not numeric.
	int const n = std::stoi(textOrAbsent(*first, DCM_PatientID));
	EXPECT_GE(n, 1);
	EXPECT_EQ(textOrAbsent(*first, DCM_PatientName), "Patient " + std::to_string(n) + "^^^^");
	// The same original ID gets the same number even though the name differs; the name is rebuilt
	// from the number, not from the original name.
	EXPECT_EQ(textOrAbsent(*second, DCM_PatientID), std::to_string(n));
	EXPECT_EQ(textOrAbsent(*second, DCM_PatientName), "Patient " + std::to_string(n) + "^^^^");
	// A new ID gets the next number: if the first patient became 5, the third becomes 6.
	EXPECT_EQ(textOrAbsent(*third, DCM_PatientID), std::to_string(n + 1));
	EXPECT_EQ(textOrAbsent(*third, DCM_PatientName), "Patient " + std::to_string(n + 1) + "^^^^");
}

TEST(Anonymization, StrictReplacesOrRemovesIdentifyingAttributes)
{
	auto dataset = patientDataset(freshPatientId());
	put(*dataset, DCM_StudyDate, "20240102");
	put(*dataset, DCM_StudyTime, "101500");
	put(*dataset, DCM_AccessionNumber, "ACC123456");
	put(*dataset, DCM_ReferringPhysicianName, "House^Gregory");
	put(*dataset, DCM_PatientBirthDate, "19700101");
	put(*dataset, DCM_PatientSex, "M");
	put(*dataset, DCM_PlacerOrderNumberImagingServiceRequest, "ORDER-77");
	put(*dataset, DCM_InstitutionName, "Princeton-Plainsboro");
	put(*dataset, DCM_SeriesDescription, "Thorax native");
	put(*dataset, DCM_StudyDescription, "CT Thorax");
	put(*dataset, DCM_PatientAge, "054Y");
	// Modality is given no action by the profile, so it must come out unchanged.
	put(*dataset, DCM_Modality, "CT");

	Utils::anonymize(*dataset, AnonymizationProfile::Strict, false);

	struct Row
	{
		DcmTagKey tag;
		char const* expected;
	};
	// Rows expecting "<absent>" are attributes the strict profile removes, while the dates, time,
	// accession and order numbers and names get the dummy of their VR.
	Row const rows[] = {
	    {DCM_StudyDate, "20000101"},
	    {DCM_StudyTime, "010101.000000"},
	    {DCM_AccessionNumber, "<anonymised>"},
	    {DCM_ReferringPhysicianName, "<anonymised>^^^^"},
	    {DCM_PatientBirthDate, "20000101"},
	    {DCM_PatientSex, "O"},
	    {DCM_PlacerOrderNumberImagingServiceRequest, "<anonymised>"},
	    {DCM_InstitutionName, "<absent>"},
	    {DCM_SeriesDescription, "<absent>"},
	    {DCM_StudyDescription, "<absent>"},
	    {DCM_PatientAge, "<absent>"},
	    {DCM_Modality, "CT"},
	};
	for (Row const& row : rows)
		EXPECT_EQ(textOrAbsent(*dataset, row.tag), row.expected) << DcmTag(row.tag).getTagName();
}

// Every dummy is chosen by the VR the element has, and replaces all of its values.
TEST(Anonymization, DummyFollowsTheElementsVr)
{
	struct Row
	{
		DcmTagKey tag;
		DcmEVR vr;
		char const* original;
		char const* expected;
	};
	// All rows use tags of the odd group 0011, so the VR given here is the only VR each element
	// has, and the dummy must follow it.
	Row const rows[] = {
	    {DcmTagKey(0x0011, 0x0001), EVR_AS, "045Y", "000Y"},
	    {DcmTagKey(0x0011, 0x0002), EVR_DA, "19991231", "20000101"},
	    {DcmTagKey(0x0011, 0x0003), EVR_DT, "19991231235959", "20121212121212.000000"},
	    {DcmTagKey(0x0011, 0x0004), EVR_TM, "235959", "010101.000000"},
	    {DcmTagKey(0x0011, 0x0005), EVR_PN, "Doe^John\\Roe^Jane", "<anonymised>^^^^"},
	    {DcmTagKey(0x0011, 0x0006), EVR_CS, "A\\B", "<anonymised>"},
	    {DcmTagKey(0x0011, 0x0007), EVR_LO, "long string", "<anonymised>"},
	    {DcmTagKey(0x0011, 0x0008), EVR_LT, "long text", "<anonymised>"},
	    {DcmTagKey(0x0011, 0x0009), EVR_SH, "short", "<anonymised>"},
	    {DcmTagKey(0x0011, 0x000A), EVR_ST, "short text", "<anonymised>"},
	    {DcmTagKey(0x0011, 0x000B), EVR_UT, "unlimited", "<anonymised>"},
	    {DcmTagKey(0x0011, 0x000C), EVR_IS, "12\\13", "0"},
	    {DcmTagKey(0x0011, 0x000D), EVR_DS, "0.5\\1.5", "0"},
	    {DcmTagKey(0x0011, 0x000E), EVR_US, "512\\3", "0"},
	    {DcmTagKey(0x0011, 0x000F), EVR_SS, "-5\\7", "0"},
	    {DcmTagKey(0x0011, 0x0010), EVR_SL, "-70000", "0"},
	    {DcmTagKey(0x0011, 0x0011), EVR_FL, "1.5\\2.5", "0"},
	    {DcmTagKey(0x0011, 0x0012), EVR_FD, "3.25", "0"},
	    {DcmTagKey(0x0011, 0x0013), EVR_OB, "01\\02\\03\\04", "00\\00"},  // one zero byte, padded to even length
	    {DcmTagKey(0x0011, 0x0014), EVR_OW, "0102\\0304", "0000"},
	    {DcmTagKey(0x0011, 0x0015), EVR_OF, "1.5\\2.5", "0"},
	    {DcmTagKey(0x0011, 0x0016), EVR_OD, "1.5", "0"},
	};
	DcmDataset dataset;
	// The table is passed directly instead of a profile; every row is given action "D".
	std::map<TagProxy, std::string> profile;
	for (Row const& row : rows)
	{
		putWithVr(dataset, row.tag, row.vr, row.original);
		profile[row.tag] = "D";
	}

	Utils::anonymize(dataset, profile, false);

	for (Row const& row : rows)
	{
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset.findAndGetElement(row.tag, element).good()) << DcmVR(row.vr).getVRName();
		EXPECT_EQ(element->getVR(), row.vr);
		// VM 1 shows that the dummy replaces all values: "12\13" becomes a single "0", not two.
		EXPECT_EQ(element->getVM(), 1u) << DcmVR(row.vr).getVRName();
		EXPECT_EQ(textOrAbsent(dataset, row.tag), row.expected) << DcmVR(row.vr).getVRName();
	}
}

TEST(Anonymization, UidDummyIsFreshEveryTime)
{
	std::string const original = freshUid();
	// For a UID, "Z" gives a new value on every call; compare the strict profile's mapped UIDs,
	// which stay consistent across datasets.
	std::map<TagProxy, std::string> const profile = {{DCM_SOPInstanceUID, "Z"}};
	DcmDataset first;
	DcmDataset second;
	put(first, DCM_SOPInstanceUID, original);
	put(second, DCM_SOPInstanceUID, original);

	Utils::anonymize(first, profile, false);
	Utils::anonymize(second, profile, false);

	EXPECT_NE(textOrAbsent(first, DCM_SOPInstanceUID), original);
	// Both datasets held the same original, yet their dummies differ.
	EXPECT_NE(textOrAbsent(first, DCM_SOPInstanceUID), textOrAbsent(second, DCM_SOPInstanceUID));
	EXPECT_FALSE(textOrAbsent(first, DCM_SOPInstanceUID).empty());
}

// No identifying value may stay because its VR has no dummy: such elements are removed and the
// reason is still logged.
TEST(Anonymization, RemovesWhatItCannotReplaceAndWarns)
{
	struct Row
	{
		DcmTagKey tag;
		DcmEVR vr;
		char const* value;
		char const* action;
	};
	// These cover AE, AT, UL, UR, UC and UN under the actions D, Z, Z/D and U; each row must end
	// up removed with a warning.
	Row const rows[] = {
	    {DCM_RetrieveAETitle, EVR_AE, "PACS_AE", "D"},
	    {DCM_FrameIncrementPointer, EVR_AT, "(0018,1063)", "Z"},
	    {DCM_SimpleFrameList, EVR_UL, "17", "D"},
	    {DCM_RetrieveURL, EVR_UR, "http://example.org/studies", "Z/D"},
	    {DCM_StrainDescription, EVR_UC, "strain", "D"},
	    {DCM_PatientAddress, EVR_UN, "4d\\61\\69\\6e", "D"},
	    {DCM_OtherPatientNames, EVR_UN, "44\\6f\\65", "U"},
	};
	DcmDataset dataset;
	std::map<TagProxy, std::string> profile;
	for (Row const& row : rows)
	{
		putWithVr(dataset, row.tag, row.vr, row.value);
		profile[row.tag] = row.action;
	}
	// The sink is set up before anonymize so that the warnings of that call are captured.
	CapturingLogSink log;

	Utils::anonymize(dataset, profile, false);

	for (Row const& row : rows)
	{
		std::string const name = DcmTag(row.tag).getTagName();
		EXPECT_FALSE(has(dataset, row.tag)) << name;
		// The warning names the tag by its dictionary name, so the expected text is built from
		// getTagName.
		EXPECT_TRUE(log.contains(Log::Warn, "DICOM", "Could not anonymise tag " + name + ": unknown VR")) << name;
	}
}

TEST(Anonymization, UnsupportedActionKeepsTheElementAndWarns)
{
	DcmDataset dataset;
	put(dataset, DCM_InstitutionName, "Somewhere");
	CapturingLogSink log;

	// "Q" is not an action the anonymiser knows; the element must be left as it is, and the action
	// named in a warning.
	Utils::anonymize(dataset, {{DCM_InstitutionName, "Q"}}, false);

	EXPECT_EQ(textOrAbsent(dataset, DCM_InstitutionName), "Somewhere");
	EXPECT_TRUE(log.contains(Log::Warn, "DICOM", "Unsupported anonymisation action: Q"));
}

TEST(Anonymization, WithoutPatientIdNameGetsTheVrDummy)
{
	DcmDataset dataset;
	put(dataset, DCM_PatientName, "Doe^John");

	// With no Patient ID there is no patient number to build "Patient N^^^^" from, so the name
	// gets the PN dummy and no Patient ID is created.
	Utils::anonymize(dataset, AnonymizationProfile::Strict, false);

	EXPECT_EQ(textOrAbsent(dataset, DCM_PatientName), "<anonymised>^^^^");
	EXPECT_FALSE(has(dataset, DCM_PatientID));
}

TEST(Anonymization, SeriesAndReferencedInstancesMapConsistently)
{
	std::string const study = freshUid();
	std::string const series = freshUid();
	std::string const frameOfReference = freshUid();
	std::string const instances[] = {freshUid(), freshUid()};
	std::unique_ptr<DcmDataset> datasets[2];
	for (int i = 0; i < 2; ++i)
	{
		// Each dataset gets its own patient while sharing study, series and frame of reference, so
		// the UID mapping is tested across patients.
		datasets[i] = patientDataset(freshPatientId());
		put(*datasets[i], DCM_StudyInstanceUID, study);
		put(*datasets[i], DCM_SeriesInstanceUID, series);
		put(*datasets[i], DCM_FrameOfReferenceUID, frameOfReference);
		put(*datasets[i], DCM_SOPInstanceUID, instances[i]);
	}
	// The second instance names the first inside a kept sequence, and the structure-set style
	// reference to the frame of reference sits two levels deep.
	DcmItem& reference = appendItem(*datasets[1], DCM_ReferencedInstanceSequence);
	put(reference, DCM_ReferencedSOPClassUID, UID_CTImageStorage);
	put(reference, DCM_ReferencedSOPInstanceUID, instances[0]);
	DcmItem& frame = appendItem(*datasets[1], DCM_ReferencedFrameOfReferenceSequence);
	put(frame, DCM_FrameOfReferenceUID, frameOfReference);
	DcmItem& study2 = appendItem(frame, DCM_RTReferencedStudySequence);
	// The study's UID is put under a ReferencedSOPInstanceUID tag, so it is mapped by its value
	// and not by the tag holding it.
	put(study2, DCM_ReferencedSOPInstanceUID, study);

	for (auto& dataset : datasets)
		Utils::anonymize(*dataset, AnonymizationProfile::Strict, false);

	std::string const newSeries = textOrAbsent(*datasets[0], DCM_SeriesInstanceUID);
	EXPECT_NE(newSeries, series);
	EXPECT_EQ(textOrAbsent(*datasets[1], DCM_SeriesInstanceUID), newSeries);
	std::string const newStudy = textOrAbsent(*datasets[0], DCM_StudyInstanceUID);
	EXPECT_NE(newStudy, study);
	EXPECT_EQ(textOrAbsent(*datasets[1], DCM_StudyInstanceUID), newStudy);
	std::string const newFrame = textOrAbsent(*datasets[0], DCM_FrameOfReferenceUID);
	EXPECT_NE(newFrame, frameOfReference);
	EXPECT_EQ(textOrAbsent(*datasets[1], DCM_FrameOfReferenceUID), newFrame);

	std::string const newFirst = textOrAbsent(*datasets[0], DCM_SOPInstanceUID);
	EXPECT_NE(newFirst, instances[0]);
	// Instances of one series still get different pseudonyms from each other.
	EXPECT_NE(textOrAbsent(*datasets[1], DCM_SOPInstanceUID), newFirst);
	// The reference inside the second dataset gets the same pseudonym as the first dataset's own
	// SOP Instance UID.
	EXPECT_EQ(textOrAbsent(reference, DCM_ReferencedSOPInstanceUID), newFirst);
	// The SOP Class UID names a standard class, not an instance, and must stay unchanged.
	EXPECT_EQ(textOrAbsent(reference, DCM_ReferencedSOPClassUID), UID_CTImageStorage);
	EXPECT_EQ(textOrAbsent(frame, DCM_FrameOfReferenceUID), newFrame);
	// Two levels deep and under another tag, the study UID still maps to the study's pseudonym.
	EXPECT_EQ(textOrAbsent(study2, DCM_ReferencedSOPInstanceUID), newStudy);
}

TEST(Anonymization, RelaxedKeepsUidsDescriptionsAndAcquisitionTimes)
{
	std::string const series = freshUid();
	auto dataset = patientDataset(freshPatientId());
	put(*dataset, DCM_SeriesInstanceUID, series);
	put(*dataset, DCM_SeriesDescription, "Thorax native");
	put(*dataset, DCM_StudyDescription, "CT Thorax");
	put(*dataset, DCM_AcquisitionDate, "20240102");
	put(*dataset, DCM_AcquisitionTime, "101500");
	put(*dataset, DCM_AcquisitionDateTime, "20240102101500");
	put(*dataset, DCM_StudyDate, "20240102");
	put(*dataset, DCM_InstitutionName, "Somewhere");

	Utils::anonymize(*dataset, AnonymizationProfile::Relaxed, false);

	EXPECT_EQ(textOrAbsent(*dataset, DCM_SeriesInstanceUID), series);
	EXPECT_EQ(textOrAbsent(*dataset, DCM_SeriesDescription), "Thorax native");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_StudyDescription), "CT Thorax");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_AcquisitionDate), "20240102");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_AcquisitionTime), "101500");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_AcquisitionDateTime), "20240102101500");
	// Relaxed keeps the acquisition dates but still replaces the study date with the DA dummy.
	EXPECT_EQ(textOrAbsent(*dataset, DCM_StudyDate), "20000101");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientName).rfind("Patient ", 0), 0u);
	// Institution Name is removed by both the relaxed and the strict profile.
	EXPECT_FALSE(has(*dataset, DCM_InstitutionName));
}

TEST(Anonymization, RelaxedDiffersFromBasicOnlyInKeptRows)
{
	auto const& basic = tagDeidentificationActionBasicProfile();
	auto const& relaxed = tagDeidentificationActionRelaxedProfile();
	// Both tables have 276 rows, and the loop below checks that they have the same keys.
	ASSERT_EQ(basic.size(), 276u);
	ASSERT_EQ(relaxed.size(), 276u);
	int uidRows = 0;
	for (auto const& [tag, action] : basic)
	{
		ASSERT_EQ(relaxed.count(tag), 1u) << tag.toString();
		if (action == "U")
			++uidRows;
		// Relaxed turns every "U" row and the five description and acquisition rows into "K";
		// every other row must carry the same action as in the basic table.
		bool const keptInRelaxed = action == "U" || tag == TagProxy(DCM_SeriesDescription) ||
		                           tag == TagProxy(DCM_StudyDescription) || tag == TagProxy(DCM_AcquisitionDate) ||
		                           tag == TagProxy(DCM_AcquisitionTime) || tag == TagProxy(DCM_AcquisitionDateTime);
		EXPECT_EQ(relaxed.at(tag), keptInRelaxed ? "K" : action) << tag.toString();
	}
	EXPECT_EQ(uidRows, 36);
	// A compound action beginning with X is left as it is in the basic table; the test of removed
	// sequences relies on such a row removing a sequence as a whole.
	EXPECT_EQ(basic.at(DcmTagKey(0x0008, 0x1140)), "X/Z/U*");
}

TEST(Anonymization, NoneLeavesTheDatasetUnchanged)
{
	auto dataset = patientDataset("SAME-ID");
	put(*dataset, DCM_StudyInstanceUID, "1.2.3.4");
	putWithVr(*dataset, DcmTagKey(0x0009, 0x1001), EVR_LO, "private");
	// The copy is taken before the call so that the element count can be compared afterwards.
	DcmDataset const before(*dataset);

	Utils::anonymize(*dataset, AnonymizationProfile::None, false);

	EXPECT_EQ(dataset->card(), before.card());
	EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientID), "SAME-ID");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientName), "Doe^John");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_StudyInstanceUID), "1.2.3.4");
	// The private element survives as well, because None changes nothing at all.
	EXPECT_TRUE(has(*dataset, DcmTagKey(0x0009, 0x1001)));
}

TEST(Anonymization, PrivateAndCurveGroups)
{
	struct Row
	{
		DcmTagKey tag;
		bool removedWithoutKeep;
		bool removedWithKeep;
	};
	// Private elements go only when they are not kept; curve groups 50xx go in both cases; odd
	// groups 0001–0007 and FFFF are not private and stay.
	Row const rows[] = {
	    {DcmTagKey(0x0009, 0x0010), true, false},  // private creator
	    {DcmTagKey(0x0009, 0x1001), true, false},
	    {DcmTagKey(0x7FD1, 0x1010), true, false},
	    {DcmTagKey(0x5000, 0x0005), true, true},   // curve data goes in both cases
	    {DcmTagKey(0x50FE, 0x3000), true, true},
	    {DcmTagKey(0x0001, 0x0010), false, false}, // odd groups that are not private
	    {DcmTagKey(0x0003, 0x0010), false, false},
	    {DcmTagKey(0x0005, 0x0010), false, false},
	    {DcmTagKey(0x0007, 0x0010), false, false},
	    {DcmTagKey(0xFFFF, 0x0010), false, false},
	    {DCM_Manufacturer, false, false},
	};
	for (bool keepPrivateTags : {false, true})
	{
		DcmDataset dataset;
		for (Row const& row : rows)
			putWithVr(dataset, row.tag, EVR_LO, "value");
		DcmItem& item = appendItem(dataset, DCM_ReferencedSeriesSequence);
		putWithVr(item, DcmTagKey(0x0029, 0x1001), EVR_LO, "nested private");
		putWithVr(item, DcmTagKey(0x5002, 0x0005), EVR_LO, "nested curve");

		// This overload takes the keep-private flag directly.
		Utils::anonymize(dataset, keepPrivateTags);

		for (Row const& row : rows)
			EXPECT_EQ(has(dataset, row.tag), !(keepPrivateTags ? row.removedWithKeep : row.removedWithoutKeep))
			    << row.tag.toString() << " keepPrivateTags=" << keepPrivateTags;
		// Items nested in a sequence follow the same rules as the top level.
		EXPECT_EQ(has(item, DcmTagKey(0x0029, 0x1001)), keepPrivateTags);
		EXPECT_FALSE(has(item, DcmTagKey(0x5002, 0x0005)));
	}
}

// Nested Patient IDs and Names belong to the dataset's patient: they take the number of the
// original top-level ID, and no number is spent on the pseudonym already written at the top.
TEST(Anonymization, NestedPatientIdentityMapsWithTheTopLevelPatient)
{
	std::map<TagProxy, std::string> profile = tagDeidentificationActionBasicProfile();
	// Without this row the sequence would be removed and its contents could not be read back.
	profile[DCM_OtherPatientIDsSequence] = "K";  // keep the sequence so its contents can be inspected
	auto dataset = patientDataset(freshPatientId());
	DcmItem& other = appendItem(*dataset, DCM_OtherPatientIDsSequence);
	// The nested ID is a new and different ID, yet it must take the number of the top-level
	// patient instead of one of its own.
	put(other, DCM_PatientID, freshPatientId());
	put(other, DCM_TypeOfPatientID, "TEXT");
	put(other, DCM_PatientName, "Doe^John^Jr");

	Utils::anonymize(*dataset, profile, false);
	auto next = patientDataset(freshPatientId());
	Utils::anonymize(*next, profile, false);

	std::string const number = textOrAbsent(*dataset, DCM_PatientID);
	EXPECT_EQ(textOrAbsent(other, DCM_PatientID), number);
	EXPECT_EQ(textOrAbsent(other, DCM_PatientName), "Patient " + number + "^^^^");
	// The next patient gets number + 1, which shows that neither the nested ID nor the pseudonym
	// written at the top used up a number.
	EXPECT_EQ(textOrAbsent(*next, DCM_PatientID), std::to_string(std::stoi(number) + 1));
}

// Elements queued for removal inside a sequence that is removed itself must not be touched after
// that sequence is gone (AddressSanitizer reports it otherwise); their contents are still walked.
TEST(Anonymization, RemovalInsideRemovedSequences)
{
	std::string const referenced = freshUid();
	auto dataset = patientDataset(freshPatientId());
	// Three items make more than one queued removal share the same removed sequence.
	for (int i = 0; i < 3; ++i)
	{
		DcmItem& image = appendItem(*dataset, DCM_ReferencedImageSequence);  // removed as a whole
		put(image, DCM_ReferencedSOPInstanceUID, referenced);
		put(image, DCM_InstitutionName, "nested removal");
		// A private element sits inside an item that is itself removed.
		putWithVr(image, DcmTagKey(0x0009, 0x1001), EVR_LO, "private");
		DcmItem& deeper = appendItem(image, DCM_SourceImageSequence);  // removed inside removed
		put(deeper, DCM_StationName, "deep removal");
		DcmItem& deepest = appendItem(deeper, DCM_ReferencedStudySequence);
		put(deepest, DCM_InstitutionAddress, "deepest removal");
	}
	DcmItem& kept = appendItem(*dataset, DCM_ReferencedInstanceSequence);
	put(kept, DCM_ReferencedSOPInstanceUID, referenced);
	// Removal inside an item whose sequence is kept must still take place.
	put(kept, DCM_InstitutionName, "removed from a kept item");

	Utils::anonymize(*dataset, AnonymizationProfile::Strict, false);

	EXPECT_FALSE(has(*dataset, DCM_ReferencedImageSequence));
	EXPECT_TRUE(has(*dataset, DCM_ReferencedInstanceSequence));
	EXPECT_FALSE(has(kept, DCM_InstitutionName));
	// The UID in the kept item is still replaced, which shows that the removed items did not stop
	// the walk.
	EXPECT_NE(textOrAbsent(kept, DCM_ReferencedSOPInstanceUID), referenced);
}

TEST(Anonymization, UidMapsAnswerBothWaysAndMatchFilters)
{
	std::string const original = freshUid();
	std::string const unknown = freshUid();
	// Before any anonymisation, no pseudonym is known for the original UID.
	EXPECT_FALSE(Utils::pseudonymousUid(original));
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SeriesInstanceUID, original.c_str());
	Utils::anonymize(dataset, AnonymizationProfile::Strict, false);
	std::string const pseudonym = textOrAbsent(dataset, DCM_SeriesInstanceUID);
	ASSERT_NE(pseudonym, original);
	EXPECT_EQ(Utils::pseudonymousUid(original), pseudonym);
	EXPECT_EQ(Utils::originalUid(pseudonym), original);
	// Mapping works only in its own direction: an original is not a pseudonym of anything.
	EXPECT_FALSE(Utils::originalUid(original));
	EXPECT_FALSE(Utils::pseudonymousUid(unknown));

	struct Case
	{
		std::string value, filter;
		bool same;
	};
	// A value matches a filter when the two are equal or when one is the other's pseudonym; a UID
	// that was never mapped, and an empty value, match nothing but themselves.
	Case const cases[] = {
	    {pseudonym, original, true},  {pseudonym, pseudonym, true}, {original, pseudonym, true},
	    {original, original, true},   {pseudonym, unknown, false},  {unknown, original, false},
	    {"", original, false},
	};
	for (Case const& c : cases)
		EXPECT_EQ(Utils::sameUidOrPseudonym(c.value, c.filter), c.same) << c.value << " / " << c.filter;
}

// The profiles declare what they did, as DICOM's confidentiality profiles ask: Patient Identity
// Removed "YES" and the method as De-identification Method; None adds nothing, and a table given
// directly (not a profile) neither. A source that its maker de-identified keeps the maker's method,
// ours following it (once: a source we de-identified before is not told twice).
TEST(Anonymization, ProfilesDeclarePatientIdentityRemovedAndTheirMethod)
{
	std::string const basic = "Basic Application Level Confidentiality Profile";
	// Relaxed writes its method as four separate values, each of which fits in an LO of 64
	// characters.
	std::vector<std::string> const relaxed{basic, "UIDs kept", "Study and Series Description kept", "Acquisition Date and Time kept"};
	struct Case
	{
		AnonymizationProfile profile;
		char const* removedBefore;
		char const* methodBefore;  ///< null: none
		char const* identityRemoved;
		std::vector<std::string> method;
	};
	Case const cases[] = {
	    {AnonymizationProfile::None, "NO", nullptr, "NO", {}},
	    {AnonymizationProfile::Relaxed, "NO", nullptr, "YES", relaxed},
	    {AnonymizationProfile::Strict, "NO", nullptr, "YES", {basic}},
	    {AnonymizationProfile::None, "YES", "Maker's own method", "YES", {"Maker's own method"}},
	    {AnonymizationProfile::Strict, "YES", "Maker's own method", "YES", {"Maker's own method", basic}},
	    {AnonymizationProfile::Relaxed, "YES", "Maker's own method", "YES",
	     {"Maker's own method", relaxed[0], relaxed[1], relaxed[2], relaxed[3]}},
	    {AnonymizationProfile::Strict, "YES", "Basic Application Level Confidentiality Profile", "YES", {basic}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::to_string(static_cast<int>(c.profile)) + " " + c.removedBefore + " " + (c.methodBefore ? c.methodBefore : "-"));
		auto dataset = patientDataset(freshPatientId());
		put(*dataset, DCM_PatientIdentityRemoved, c.removedBefore);
		if (c.methodBefore)
			put(*dataset, DCM_DeidentificationMethod, c.methodBefore);
		Utils::anonymize(*dataset, c.profile, false);
		EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientIdentityRemoved), c.identityRemoved);
		std::vector<std::string> method;
		OFString value;
		// The loop reads value i until findAndGetOFString fails past the last value, which
		// collects the whole multi-valued method.
		for (unsigned long i = 0; dataset->findAndGetOFString(DCM_DeidentificationMethod, value, i).good(); ++i)
		{
			EXPECT_LE(value.length(), 64u) << "LO holds 64 characters";
			method.emplace_back(value.c_str());
		}
		EXPECT_EQ(method, c.method);
	}

	auto byTable = patientDataset(freshPatientId());
	// Passing a table instead of a profile writes no Patient Identity Removed at all.
	Utils::anonymize(*byTable, tagDeidentificationActionBasicProfile(), false);
	EXPECT_FALSE(has(*byTable, DCM_PatientIdentityRemoved));
	auto byDefault = patientDataset(freshPatientId());
	// The overload without a profile declares "YES", like the named profiles do.
	Utils::anonymize(*byDefault, false);
	EXPECT_EQ(textOrAbsent(*byDefault, DCM_PatientIdentityRemoved), "YES");
}
