// The conversion of a parsed file's text to UTF-8, the digest of a dataset's content and the
// writing of chosen elements.

#include <Dicom/DicomDatasetUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace
{
	/// One element in explicit VR little endian with a 16-bit length, as a file may hold it.
	std::string encoded(std::uint16_t group, std::uint16_t element, char const* vr, std::string const& value)
	{
		std::string bytes;
		for (std::uint16_t const half : {group, element})
			bytes += {static_cast<char>(half & 0xff), static_cast<char>(half >> 8)};
		bytes += std::string(vr, 2);
		bytes += {static_cast<char>(value.size() & 0xff), static_cast<char>(value.size() >> 8)};
		return bytes + value;
	}

	/// Text of every short VR, padded as writers pad it and as they should not (several spaces,
	/// NULs, odd lengths, nothing, white space in UIDs), an unsigned number and a sequence, parsed
	/// as a file gives them.
	std::unique_ptr<DcmDataset> paddedTexts()
	{
		using namespace std::string_literals;
		std::string const bytes =
		    encoded(0x0008, 0x0005, "CS", "ISO_IR 100") + encoded(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2\0"s) +
		    encoded(0x0008, 0x0018, "UI", "1.2.3 ") + encoded(0x0008, 0x0020, "DA", "20240102") + encoded(0x0008, 0x0030, "TM", "1015  ") +
		    encoded(0x0008, 0x0050, "SH", "X") + encoded(0x0008, 0x0060, "CS", "CT\0\0"s) + encoded(0x0008, 0x0064, "CS", "WSD\t") + encoded(0x0008, 0x0070, "LO", "Maker   ") +
		    encoded(0x0008, 0x0090, "PN", "") + encoded(0x0008, 0x1150, "UI", "1.2 34") + encoded(0x0008, 0x1155, "UI", "1.2.5  ") + encoded(0x0008, 0x0201, "SH", "+0100") + encoded(0x0008, 0x1010, "SH", "A\0 "s) +
		    encoded(0x0008, 0x2111, "ST", std::string(3001, 'w') + "  ") + encoded(0x0010, 0x1010, "AS", "042Y") +
		    encoded(0x0018, 0x0050, "DS", "1.5 ") + encoded(0x0018, 0x1000, "LT", "long text \0"s) +
		    encoded(0x0018, 0x1012, "DA", "2024") + encoded(0x0018, 0x1200, "DT", "20240102101500 ") +
		    encoded(0x0020, 0x0013, "IS", "7") + encoded(0x0028, 0x0010, "US", "\x10\x00"s) + encoded(0x0040, 0x0241, "AE", "STATION  ");
		auto dataset = std::make_unique<DcmDataset>();
		DcmInputBufferStream stream;
		stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
		stream.setEos();
		dataset->transferInit();
		EXPECT_TRUE(dataset->read(stream, EXS_LittleEndianExplicit).good());
		dataset->transferEnd();
		DcmItem* item = nullptr;
		EXPECT_TRUE(dataset->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
		item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.4");
		return dataset;
	}
}

// Chosen elements are written as the dataset's own write writes them, whatever form DCMTK holds
// their text in: as parsed, as read (without padding) and as written (with it).
TEST(DatasetUtilsText, ElementsAreWrittenAsTheDatasetWritesThem)
{
	auto const all = [](DcmObject&) { return true; };
	for (char const* form : {"parsed", "read", "written"})
	{
		SCOPED_TRACE(form);
		std::unique_ptr<DcmDataset> dataset = paddedTexts();
		std::string bytes;
		if (std::string(form) != "parsed")
			for (DcmObject* object = dataset->nextInContainer(nullptr); object; object = dataset->nextInContainer(object))
			{
				OFString value;
				if (object->isLeaf())
					static_cast<DcmElement*>(object)->getOFStringArray(value);
			}
		if (std::string(form) == "written")
		{
			ASSERT_TRUE(Utils::writeExplicitLittleEndian(*dataset, EGL_noChange, bytes).good());
		}
		std::string whole;
		std::string chosen;
		ASSERT_TRUE(Utils::writeElementsExplicitLittleEndian(*dataset, all, chosen).good());
		ASSERT_TRUE(Utils::writeExplicitLittleEndian(*dataset, EGL_noChange, whole).good());
		EXPECT_EQ(chosen, whole);
		std::string modality;
		ASSERT_TRUE(Utils::writeElementsExplicitLittleEndian(*dataset, [](DcmObject& object) { return object.getTag() == DCM_Modality; }, modality).good());
		EXPECT_EQ(modality, std::string("\x08\x00\x60\x00" "CS\x04\x00" "CT\0\0", 12));
	}
}

// NULs that end text (with the NUL DCMTK pads an odd length with) are stripped whatever form
// DCMTK holds the text in, and only they: spaces stay DCMTK's to handle.
TEST(DatasetUtilsText, TextLosesTheNulsThatEndIt)
{
	std::vector<std::string> held[2];
	for (bool const read : {false, true})
	{
		SCOPED_TRACE(read ? "read" : "parsed");
		std::unique_ptr<DcmDataset> dataset = paddedTexts();
		if (read)
			for (DcmObject* object = dataset->nextInContainer(nullptr); object; object = dataset->nextInContainer(object))
			{
				OFString value;
				if (object->isLeaf())
					static_cast<DcmElement*>(object)->getOFStringArray(value);
			}
		EXPECT_EQ(Utils::stripTextNulPadding(*dataset), 9u);
		for (DcmObject* object = dataset->nextInContainer(nullptr); object; object = dataset->nextInContainer(object))
		{
			auto* const element = static_cast<DcmElement*>(object);
			if (element->ident() == EVR_UI)
				continue;  // DCMTK strips white space anywhere in a UID when it reads one
			held[read].push_back(std::string(element->getLengthField(), '?'));
			if (element->getLengthField() > 0)
				element->getPartialValue(held[read].back().data(), 0, element->getLengthField());
		}
		for (auto const& [tag, expected] : std::vector<std::pair<DcmTagKey, std::string>>{
		         {DCM_Modality, "CT"}, {DCM_AccessionNumber, "X"}, {DCM_DeviceSerialNumber, "long text"}, {DCM_Manufacturer, "Maker"},
		         {DCM_StudyTime, "1015"}, {DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.2"}})
		{
			OFString value;
			ASSERT_TRUE(dataset->findAndGetOFStringArray(tag, value).good()) << DcmTag(tag).getTagName();
			EXPECT_EQ(std::string(value.c_str()), expected) << DcmTag(tag).getTagName();
		}
	}
	// Held as DCMTK holds it after the strip, but for the padding it leaves out when text is read.
	ASSERT_EQ(held[0].size(), held[1].size());
	for (std::size_t i = 0; i < held[0].size(); ++i)
	{
		std::string_view parsed = held[0][i], read = held[1][i];
		for (std::string_view* text : {&parsed, &read})
			while (!text->empty() && (text->back() == ' ' || text->back() == '\0'))
				text->remove_suffix(1);
		EXPECT_EQ(parsed, read) << i;
	}
}

// A dataset's encoded length is DCMTK's whatever form its text is held in and in every transfer
// syntax, also with a text too long for a 16-bit length field.
TEST(DatasetUtilsText, EncodedLengthIsDcmtksLength)
{
	for (char const* form : {"parsed", "read", "long"})
	{
		SCOPED_TRACE(form);
		std::unique_ptr<DcmDataset> dataset = paddedTexts();
		if (std::string(form) == "read")
			for (DcmObject* object = dataset->nextInContainer(nullptr); object; object = dataset->nextInContainer(object))
			{
				OFString value;
				if (object->isLeaf())
					static_cast<DcmElement*>(object)->getOFStringArray(value);
			}
		if (std::string(form) == "long")
			dataset->putAndInsertString(DCM_ImageComments, std::string(70001, 'a').c_str());
		for (E_TransferSyntax const xfer : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit, EXS_BigEndianExplicit})
		{
			Uint32 const ours = Utils::encodedLength(*dataset, xfer);
			EXPECT_EQ(ours, dataset->calcElementLength(xfer, EET_ExplicitLength)) << DcmXfer(xfer).getXferName();
		}
	}
}
