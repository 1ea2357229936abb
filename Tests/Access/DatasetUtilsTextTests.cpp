// The conversion of a parsed file's text to UTF-8 and the digest of a dataset's content.

#include <Dicom/DicomDatasetUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace Tessaron::Dicom;

namespace
{
	/// A small image header, with the character set `declared` (none when null) and what `add` puts
	/// in; only the declaration for `empty`.
	void fill(DcmFileFormat& file, char const* declared, std::function<void(DcmDataset&)> const& add, bool empty = false)
	{
		DcmDataset& dataset = *file.getDataset();
		if (declared)
			dataset.putAndInsertString(DCM_SpecificCharacterSet, declared);
		if (empty)
			return;
		dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		dataset.putAndInsertString(DCM_PatientName, "Doe^John=Doe^J");
		dataset.putAndInsertString(DCM_StudyDescription, "Head ");
		dataset.putAndInsertUint16(DCM_Rows, 4);
		auto* sequence = new DcmSequenceOfItems(DCM_ReferencedImageSequence);
		auto* item = new DcmItem;
		item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.4");
		sequence->append(item);
		dataset.insert(sequence);
		if (add)
			add(dataset);
	}

	std::string bytesOf(DcmFileFormat& file)
	{
		std::string bytes;
		EXPECT_TRUE(Utils::writeExplicitLittleEndian(*file.getDataset(), EGL_noChange, bytes).good());
		return bytes;
	}
}

// Whether the conversion has something to do or not, the dataset comes out as DCMTK's own
// conversion leaves it, with the same outcome: ASCII text under no declaration, Latin-1 or UTF-8;
// text beyond ASCII; an item that declares its own set; a set DCMTK cannot convert; a DICOMDIR.
TEST(DatasetUtilsText, ConversionToUtf8LeavesWhatDcmtksConversionLeaves)
{
	struct Case
	{
		char const* name;
		char const* declared;
		std::function<void(DcmDataset&)> add;
		bool directory = false;
		bool empty = false;
	};
	Case const cases[] = {
	    {"ascii, no declaration", nullptr, nullptr},
	    {"ascii, Latin-1", "ISO_IR 100", nullptr},
	    {"ascii, UTF-8", "ISO_IR 192", nullptr},
	    {"ascii, Cyrillic", "ISO_IR 144", nullptr},
	    {"Latin-1 text", "ISO_IR 100", [](DcmDataset& d) { d.putAndInsertString(DCM_InstitutionName, "Clinique M\xe9" "dicale"); }},
	    {"UTF-8 text", "ISO_IR 192", [](DcmDataset& d) { d.putAndInsertString(DCM_InstitutionName, "Klinik \xc3\xbc"); }},
	    {"undeclared byte beyond ASCII", nullptr, [](DcmDataset& d) { d.putAndInsertString(DCM_InstitutionName, "Ca\xf1on"); }},
	    {"an item declares its own set", "ISO_IR 100",
	     [](DcmDataset& d) {
		     DcmItem* item = nullptr;
		     ASSERT_TRUE(d.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, 0).good());
		     item->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 101");
	     }},
	    {"a set DCMTK cannot convert", "ISO 2022 IR 6", nullptr},
	    {"a DICOMDIR", nullptr, [](DcmDataset& d) { d.insert(new DcmSequenceOfItems(DCM_DirectoryRecordSequence)); }, true},
	    {"an empty dataset", nullptr, nullptr, false, true},
	    {"only a declaration", "ISO_IR 100", nullptr, false, true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmFileFormat ours;
		DcmFileFormat dcmtks;
		fill(ours, c.declared, c.add, c.empty);
		fill(dcmtks, c.declared, c.add, c.empty);
		if (c.directory)
			for (DcmFileFormat* file : {&ours, &dcmtks})
				file->getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, UID_MediaStorageDirectoryStorage);
		OFCondition const expected = dcmtks.convertToUTF8();
		OFCondition const converted = Utils::convertToUtf8(ours);
		EXPECT_EQ(converted.good(), expected.good()) << converted.text() << " / " << expected.text();
		EXPECT_EQ(bytesOf(ours), bytesOf(dcmtks));
	}
}

// The digest changes with every change a reader may make (a value, an element or item added, a
// text rewritten with another value of the same length) and not with DCMTK's forms of a value in
// memory: a dataset written out, which pads its text, digests as before.
TEST(DatasetUtilsText, ContentDigestFollowsContentNotForm)
{
	DcmFileFormat file;
	fill(file, "ISO_IR 192", nullptr);
	DcmDataset& dataset = *file.getDataset();
	std::uint64_t const first = Utils::contentDigest(dataset);
	(void)bytesOf(file);
	EXPECT_EQ(Utils::contentDigest(dataset), first);

	dataset.putAndInsertString(DCM_LossyImageCompression, "00");
	std::uint64_t const added = Utils::contentDigest(dataset);
	EXPECT_NE(added, first);
	dataset.putAndInsertString(DCM_LossyImageCompression, "01");
	std::uint64_t const rewritten = Utils::contentDigest(dataset);
	EXPECT_NE(rewritten, added);
	DcmItem* item = nullptr;
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_PlanePositionSequence, item, -2).good());
	EXPECT_NE(Utils::contentDigest(dataset), rewritten);
}
