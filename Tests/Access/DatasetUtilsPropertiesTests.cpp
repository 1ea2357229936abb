// User-given attributes from a Properties tree into a dataset.

#include <Dicom/DicomDatasetUtils.h>

#include <Host/Core/Properties.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <string>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::textOrAbsent;

namespace
{
	// Tells whether the sink holds an entry of the DICOM category at `level` with `message`.
	bool logged(CapturingLogSink const& log, int level, std::string const& message)
	{
		return log.contains(level, "DICOM", message);
	}
}

TEST(DatasetUtilsProperties, ParametersWriteByKeywordOrTagNumber)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_PatientID, "OLD");
	Properties p;
	p.setParam("PatientName", "Doe^John");
	// A tag given as group,element in hex is accepted like a keyword. PatientID already holds OLD,
	// so the check shows the old value is replaced.
	p.setParam("0010,0020", "NEW-ID");
	// An integer param is written as its decimal text, 7.
	p.setParam("SeriesNumber", 7);

	Utils::convertPropertiesToDataset(p, dataset);

	EXPECT_EQ(textOrAbsent(dataset, DCM_PatientName), "Doe^John");
	EXPECT_EQ(textOrAbsent(dataset, DCM_PatientID), "NEW-ID") << "an existing value is replaced";
	EXPECT_EQ(textOrAbsent(dataset, DCM_SeriesNumber), "7");
}

TEST(DatasetUtilsProperties, UnknownNamesAreLoggedAndSkipped)
{
	CapturingLogSink log;
	DcmDataset dataset;
	Properties p;
	p.setParam("NoSuchTag", "x");
	p.setParam("PatientName", "Doe^Jane");
	// An unknown name is also given as a block, but only the param's error is checked below.
	p.addSubProperties("NoSuchSequence");

	Utils::convertPropertiesToDataset(p, dataset);

	bool found = false;
	for (auto const& entry : log.entries())
		if (entry.level == Log::Error && entry.category == "DICOM" &&
		    entry.message.rfind("Cannot write extra tag NoSuchTag to DICOM: ", 0) == 0 &&
		    entry.message.size() > std::string("Cannot write extra tag NoSuchTag to DICOM: ").size())
			found = true;
	EXPECT_TRUE(found) << "the message carries DCMTK's condition text";
	EXPECT_EQ(textOrAbsent(dataset, DCM_PatientName), "Doe^Jane") << "a bad entry does not stop the rest";
}

TEST(DatasetUtilsProperties, EachSequenceBlockAddsOneItem)
{
	DcmDataset dataset;
	Properties p;
	for (char const* uid : {"1.2.3", "4.5.6"})
	{
		// Each call with the same name adds a new block. Each block becomes one item of the
		// sequence, in the order the blocks were added.
		Properties* block = p.addSubProperties("ReferencedSeriesSequence");
		block->setParam("SeriesInstanceUID", uid);
		// A block within a block becomes a sequence within that item.
		Properties* nested = block->addSubProperties("ReferencedInstanceSequence");
		nested->setParam("ReferencedSOPInstanceUID", std::string(uid) + ".1");
	}

	Utils::convertPropertiesToDataset(p, dataset);

	DcmSequenceOfItems* sequence = nullptr;
	ASSERT_TRUE(dataset.findAndGetSequence(DCM_ReferencedSeriesSequence, sequence).good());
	ASSERT_EQ(sequence->card(), 2u);
	EXPECT_EQ(textOrAbsent(*sequence->getItem(0), DCM_SeriesInstanceUID), "1.2.3");
	EXPECT_EQ(textOrAbsent(*sequence->getItem(1), DCM_SeriesInstanceUID), "4.5.6");
	DcmItem* nested = nullptr;
	// Item 1 comes from the second block, so its nested item carries 4.5.6.1.
	ASSERT_TRUE(sequence->getItem(1)->findAndGetSequenceItem(DCM_ReferencedInstanceSequence, nested, 0).good());
	EXPECT_EQ(textOrAbsent(*nested, DCM_ReferencedSOPInstanceUID), "4.5.6.1");
}

TEST(DatasetUtilsProperties, MisplacedSequencesAndBlocksAreReported)
{
	CapturingLogSink log;
	DcmDataset dataset;
	Properties p;
	// Three misplacements are tested: a sequence given as an empty param, a sequence given as a
	// param with values, and a block named after a plain tag.
	p.setParam("ReferencedImageSequence", "");
	p.setParam("OtherPatientIDsSequence", "1\\2");
	p.addSubProperties("PatientName");

	Utils::convertPropertiesToDataset(p, dataset);

	EXPECT_TRUE(logged(log, Log::Warn,
	                   "Sequence tag ReferencedImageSequence was specified as a param, which is deprecated; use a property"));
	DcmSequenceOfItems* empty = nullptr;
	// Only the empty param is accepted, as an empty sequence with a warning. The other two are
	// refused with an error and leave no element behind.
	ASSERT_TRUE(dataset.findAndGetSequence(DCM_ReferencedImageSequence, empty).good()) << "an empty sequence is inserted";
	EXPECT_EQ(empty->card(), 0u);

	EXPECT_TRUE(logged(log, Log::Error, "Sequence tag OtherPatientIDsSequence must be in a property, holding each value as a param"));
	EXPECT_FALSE(dataset.tagExists(DCM_OtherPatientIDsSequence));

	EXPECT_TRUE(logged(log, Log::Error, "Non-sequence tags such as PatientName should be simple params"));
	EXPECT_FALSE(dataset.tagExists(DCM_PatientName));
}
