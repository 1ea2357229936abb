/*
 * Tests how Element<T> reads values. The reader follows the accessor's VR for each target type,
 * and absent or refused attributes raise value_error with messages that depend on the type.
 * Defined terms map to enums, and every reader must survive malformed, empty and re-typed
 * attributes. Decimal strings that only partly parse are flagged. Reading text can convert the
 * whole item to UTF-8 in place and rewrite SpecificCharacterSet to "ISO_IR 192", which later reads
 * and the stored bytes reveal. Helpers turn any read into one string, either the value or
 * "value_error: " plus the message, so table-driven cases compare a single string.
 */
#include <Dicom/DicomElement.h>
#include <Dicom/JapaneseText.h>

#include <Support/TestMaterial.h>

#include <Host/Testing/CapturingLogSink.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcvrpobw.h>
#include <dcmtk/dcmdata/dcvrss.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	template <typename T>
	std::string show(T const& value)
	{
		// Falls back on operator<< for scalars and strings.
		std::ostringstream out;
		out << value;
		return out.str();
	}

	// Vectors print as "[a,b,c]". Unary + promotes char-sized elements to int, so bytes {0,255,7}
	// print as numbers, giving "[0,255,7]" rather than raw characters.
	template <typename T>
	std::string show(std::vector<T> const& values)
	{
		std::ostringstream out;
		out << '[';
		for (std::size_t i = 0; i < values.size(); ++i)
		{
			out << (i ? "," : "");
			if constexpr (std::is_arithmetic_v<T>)
				out << +values[i];
			else
				out << values[i];
		}
		out << ']';
		return out.str();
	}

	// A two-number value prints as "(x,y)", for example "(0.5,0.25)".
	std::string show(Eigen::Vector2d const& value) { return "(" + show(value.x()) + "," + show(value.y()) + ")"; }
	// Enums print as their underlying integer, so expectations compare numbers.
	std::string show(PhotometricInterpretation value) { return std::to_string(static_cast<int>(value)); }
	std::string show(Data::Modality value) { return std::to_string(static_cast<int>(value)); }
	std::string show(QString const& value) { return value.toStdString(); }
	// Only whether a pixel data pointer came back matters to the tests.
	std::string show(DcmPixelData* value) { return value ? "pixel data" : "null"; }

	// The value as text, or "value_error: " and the message.
	template <typename T>
	std::string readAs(DcmItem& item, DcmTag const& tag, bool searchIntoSub = false)
	{
		try
		{
			// A fresh Conditional accessor is built for each read, so nothing is cached between
			// reads. Only value_error is caught, so any other exception escapes to the caller,
			// which the no-crash test relies on.
			return show(Element<T>(item, tag, ElementBase::Conditional, searchIntoSub).value());
		}
		catch (value_error const& error)
		{
			return std::string("value_error: ") + error.what();
		}
	}

	std::string stored(DcmItem& item, DcmTagKey const& tag)
	{
		OFString text;
		// Gets all values joined by backslashes; on failure text stays empty and "" is returned.
		item.findAndGetOFStringArray(tag, text);
		return text.c_str();
	}

	std::string storedBytes(DcmItem& item, DcmTagKey const& tag)
	{
		char* text = nullptr;
		Uint32 length = 0;
		DcmElement* element = nullptr;
		// Short-circuit order matters: element is dereferenced only after a successful find.
		// Absent elements, or elements with no string value, give "".
		if (item.findAndGetElement(tag, element).bad() || element->getString(text, length).bad() || !text)
			return {};
		// Uses the explicit length, so the raw stored bytes come back unconverted.
		return std::string(text, length);
	}

	// Every reader on one attribute: any outcome but a crash or a non-value_error exception.
	void readWithEveryType(DcmItem& item, DcmTag const& tag)
	{
		// Results are discarded; only whether something other than value_error is thrown matters.
		readAs<std::string>(item, tag);
		readAs<QString>(item, tag);
		readAs<PhotometricInterpretation>(item, tag);
		readAs<Data::Modality>(item, tag);
		readAs<bool>(item, tag);
		readAs<int>(item, tag);
		readAs<double>(item, tag);
		readAs<Eigen::Vector2d>(item, tag);
		readAs<DcmPixelData*>(item, tag);
		readAs<std::vector<int>>(item, tag);
		readAs<std::vector<double>>(item, tag);
		readAs<std::vector<unsigned short>>(item, tag);
		readAs<std::vector<unsigned char>>(item, tag);
		readAs<std::vector<std::string>>(item, tag);
	}

	// Overrides the dictionary VR, so an accessor or element can carry a VR the dictionary does
	// not give.
	DcmTag withVr(DcmTagKey const& key, DcmEVR vr) { return DcmTag(key, DcmVR(vr)); }

	void insertPolymorphHoldingOB(DcmItem& item, DcmTagKey const& key, std::vector<Uint8> const& bytes)
	{
		// An OB/OW polymorph element holding bytes as OB, for attributes whose dictionary VR is
		// OW.
		auto* element = new DcmPolymorphOBOW(withVr(key, EVR_OB));
		element->putUint8Array(bytes.data(), bytes.size());
		// OFTrue replaces any existing element with the same tag; the item takes over the new
		// element.
		item.insert(element, OFTrue);
	}

	struct ReadCase
	{
		char const* what;
		std::function<void(DcmDataset&)> fill;
		std::function<std::string(DcmDataset&)> read;
		std::string expected;
	};
}

TEST(ElementRead, ReadersChooseByTheAccessorsVr)
{
	// Each case below fills a fresh dataset and compares one result string. UL and 16-bit values
	// are read bit for bit into int, so 4294967295 gives -1, while US stays zero-extended and SS
	// is sign-extended. The two "DS as int" cases show the VR check comes before any lookup,
	// because the second fails the same way on an empty dataset.
	std::vector<ReadCase> const cases = {
		{"UL 4294967295 as int comes out bit for bit",
		 [](DcmDataset& d) { d.putAndInsertUint32(DCM_PrivateDataElementValueMultiplicity, 4294967295u); },
		 [](DcmDataset& d) { return readAs<int>(d, DCM_PrivateDataElementValueMultiplicity); }, "-1"},
		{"UL as vector<int> bit for bit",
		 [](DcmDataset& d) {
			 // 4294967294 is 2^32 - 2, so read as int it gives -2.
			 Uint32 const v[] = {1, 4294967294u};
			 d.putAndInsertUint32Array(DCM_PrivateDataElementValueMultiplicity, v, 2);
		 },
		 [](DcmDataset& d) { return readAs<std::vector<int>>(d, DCM_PrivateDataElementValueMultiplicity); }, "[1,-2]"},
		{"IS first value as int", [](DcmDataset& d) { d.putAndInsertString(DCM_ReferencedFrameNumber, "12\\34"); },
		 [](DcmDataset& d) { return readAs<int>(d, DCM_ReferencedFrameNumber); }, "12"},
		{"IS all values as vector<int>", [](DcmDataset& d) { d.putAndInsertString(DCM_ReferencedFrameNumber, "12\\34"); },
		 [](DcmDataset& d) { return readAs<std::vector<int>>(d, DCM_ReferencedFrameNumber); }, "[12,34]"},
		{"IS stops at the first value that does not parse",
		 [](DcmDataset& d) { d.putAndInsertString(DCM_ReferencedFrameNumber, "1\\x\\3"); },
		 [](DcmDataset& d) { return readAs<std::vector<int>>(d, DCM_ReferencedFrameNumber); }, "[1]"},
		{"DS as int is refused by VR", [](DcmDataset& d) { d.putAndInsertString(DCM_SliceThickness, "2.5"); },
		 [](DcmDataset& d) { return readAs<int>(d, DCM_SliceThickness); },
		 "value_error: SliceThickness (0018,0050): Invalid VR DS"},
		{"DS as int is refused without looking at the dataset", [](DcmDataset&) {},
		 [](DcmDataset& d) { return readAs<int>(d, DCM_SliceThickness); },
		 "value_error: SliceThickness (0018,0050): Invalid VR DS"},
		{"DS first value as double", [](DcmDataset& d) { d.putAndInsertString(DCM_ImagePositionPatient, "2.5\\-3\\4"); },
		 [](DcmDataset& d) { return readAs<double>(d, DCM_ImagePositionPatient); }, "2.5"},
		{"DS all values as vector<double>",
		 [](DcmDataset& d) { d.putAndInsertString(DCM_ImagePositionPatient, "2.5\\-3\\4"); },
		 [](DcmDataset& d) { return readAs<std::vector<double>>(d, DCM_ImagePositionPatient); }, "[2.5,-3,4]"},
		{"US 0 as bool", [](DcmDataset& d) { d.putAndInsertUint16(DCM_Rows, 0); },
		 [](DcmDataset& d) { return readAs<bool>(d, DCM_Rows); }, "0"},
		{"US 2 as bool", [](DcmDataset& d) { d.putAndInsertUint16(DCM_Rows, 2); },
		 [](DcmDataset& d) { return readAs<bool>(d, DCM_Rows); }, "1"},
		{"US 65535 as int is zero-extended", [](DcmDataset& d) { d.putAndInsertUint16(DCM_Rows, 65535); },
		 [](DcmDataset& d) { return readAs<int>(d, DCM_Rows); }, "65535"},
		{"SS as int is sign-extended", [](DcmDataset& d) { d.putAndInsertSint16(DCM_TagAngleSecondAxis, -5); },
		 [](DcmDataset& d) { return readAs<int>(d, DCM_TagAngleSecondAxis); }, "-5"},
		{"SL values as vector<int>",
		 [](DcmDataset& d) { d.putAndInsertSint32(DCM_ReferencePixelX0, -70000); },
		 [](DcmDataset& d) { return readAs<std::vector<int>>(d, DCM_ReferencePixelX0); }, "[-70000]"},
		{"AT gives group and element per tag",
		 [](DcmDataset& d) {
			 // Two tags as four words. vector<int> gives each group and element in turn: 0x0020 is
			 // 32, 0x0032 is 50, 0x0018 is 24 and 0x1063 is 4195.
			 Uint16 const v[] = {0x0020, 0x0032, 0x0018, 0x1063};
			 d.putAndInsertUint16Array(DCM_FrameIncrementPointer, v, 2);  // counted in tags
		 },
		 [](DcmDataset& d) { return readAs<std::vector<int>>(d, DCM_FrameIncrementPointer); }, "[32,50,24,4195]"},
		{"AT as 16-bit words",
		 [](DcmDataset& d) { d.putAndInsertTagKey(DCM_DimensionIndexPointer, DCM_ImagePositionPatient); },
		 [](DcmDataset& d) { return readAs<std::vector<unsigned short>>(d, DCM_DimensionIndexPointer); }, "[32,50]"},
		{"FL values widened to double",
		 [](DcmDataset& d) {
			 // 0.5 and -1.25 are exact in float, so widening to double shows no rounding.
			 Float32 const v[] = {0.5f, -1.25f};
			 d.putAndInsertFloat32Array(DCM_LocalizingCursorPosition, v, 2);
		 },
		 [](DcmDataset& d) { return readAs<std::vector<double>>(d, DCM_LocalizingCursorPosition); }, "[0.5,-1.25]"},
		{"FL pair as two-number value",
		 [](DcmDataset& d) {
			 Float32 const v[] = {0.5f, -1.25f};
			 d.putAndInsertFloat32Array(DCM_LocalizingCursorPosition, v, 2);
		 },
		 [](DcmDataset& d) { return readAs<Eigen::Vector2d>(d, DCM_LocalizingCursorPosition); }, "(0.5,-1.25)"},
		{"FD first value as double", [](DcmDataset& d) { d.putAndInsertFloat64(DCM_DiffusionBValue, 1000.5); },
		 [](DcmDataset& d) { return readAs<double>(d, DCM_DiffusionBValue); }, "1000.5"},
		{"DS with three values as two-number value takes the first two",
		 [](DcmDataset& d) { d.putAndInsertString(DCM_PixelSpacing, "0.5\\0.25\\1"); },
		 [](DcmDataset& d) { return readAs<Eigen::Vector2d>(d, DCM_PixelSpacing); }, "(0.5,0.25)"},
		{"OW held as OB gives 16-bit words",
		 [](DcmDataset& d) { insertPolymorphHoldingOB(d, DCM_RedPaletteColorLookupTableData, {1, 0, 2, 0, 3, 0, 0, 1}); },
		 [](DcmDataset& d) { return readAs<std::vector<unsigned short>>(d, DCM_RedPaletteColorLookupTableData); },
		 "[1,2,3,256]"},
		{"OW held as OB with an odd byte count reads the padded words only",
		 [](DcmDataset& d) { insertPolymorphHoldingOB(d, DCM_RedPaletteColorLookupTableData, {1, 0, 2, 0, 3, 0, 9}); },
		 [](DcmDataset& d) { return readAs<std::vector<unsigned short>>(d, DCM_RedPaletteColorLookupTableData); },
		 "[1,2,3,9]"},
		{"OB bytes as 16-bit entries, one per byte",
		 [](DcmDataset& d) {
			 // Plain OB gives one entry per byte. In the OW-held-as-OB cases above, byte pairs
			 // combine low byte first ({0,1} gives 256), and an odd count pads to a final word, so
			 // 9 alone gives 9.
			 Uint8 const v[] = {1, 2, 3, 4, 5, 6, 7, 8};
			 d.putAndInsertUint8Array(DCM_EncapsulatedDocument, v, 8);
		 },
		 [](DcmDataset& d) { return readAs<std::vector<unsigned short>>(d, DCM_EncapsulatedDocument); }, "[1,2,3,4,5,6,7,8]"},
		{"OB bytes", [](DcmDataset& d) {
			 // Three stored bytes come back as four: the odd length is padded with a trailing
			 // zero.
			 Uint8 const v[] = {0, 255, 7};
			 d.putAndInsertUint8Array(DCM_EncapsulatedDocument, v, 3);
		 },
		 [](DcmDataset& d) { return readAs<std::vector<unsigned char>>(d, DCM_EncapsulatedDocument); }, "[0,255,7,0]"},
		{"OW as int takes the first word",
		 [](DcmDataset& d) {
			 // 40000 exceeds the signed 16-bit range but is returned as 40000, so the first word
			 // is read unsigned.
			 Uint16 const v[] = {40000, 2};
			 d.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, v, 2);
		 },
		 [](DcmDataset& d) { return readAs<int>(d, DCM_RedPaletteColorLookupTableData); }, "40000"},
		{"text values split at backslashes without conversion",
		 [](DcmDataset& d) { d.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\\\AXIAL"); },
		 [](DcmDataset& d) { return show(Element<std::vector<std::string>>(d, DCM_ImageType).value().size()); }, "4"},
		{"pixel data element itself", [](DcmDataset& d) {
			 // The accessor hands back the pixel data element itself; any other element class
			 // under this reader gives null, as the next case shows.
			 Uint16 const v[] = {1, 2};
			 d.putAndInsertUint16Array(DCM_PixelData, v, 2);
		 },
		 [](DcmDataset& d) { return readAs<DcmPixelData*>(d, DCM_PixelData); }, "pixel data"},
		{"another element class under the pixel-data accessor gives null",
		 [](DcmDataset& d) { d.putAndInsertString(DCM_PatientName, "A^B"); },
		 [](DcmDataset& d) { return readAs<DcmPixelData*>(d, DCM_PatientName); }, "null"},
		{"a US attribute stored as LO is unreadable as int",
		 [](DcmDataset& d) { d.putAndInsertString(withVr(DCM_Rows, EVR_LO), "abc"); },
		 [](DcmDataset& d) { return readAs<int>(d, DCM_Rows); },
		 "value_error: Failed to retrieve value for Rows (0028,0010): Illegal call, perhaps wrong parameters"},
		{"nested items are searched only when asked",
		 [](DcmDataset& d) {
			 DcmItem* item = nullptr;
			 // Appends a new sequence item (-2). The nested read finds "3" there, while the flat
			 // read reports "Tag not found".
			 d.findOrCreateSequenceItem(DCM_PixelMeasuresSequence, item, -2);
			 item->putAndInsertString(DCM_SliceThickness, "3");
		 },
		 [](DcmDataset& d) { return readAs<double>(d, DCM_SliceThickness, true) + " / " + readAs<double>(d, DCM_SliceThickness); },
		 "3 / value_error: Failed to retrieve value for SliceThickness (0018,0050): Tag not found"},
	};
	for (auto const& c : cases)
	{
		// A fresh dataset per case keeps the cases from seeing each other's attributes.
		DcmDataset dataset;
		c.fill(dataset);
		EXPECT_EQ(c.read(dataset), c.expected) << c.what;
	}
}

TEST(ElementRead, AbsentAttributesThrowTheMessageOfTheirType)
{
	struct Case
	{
		std::function<std::string(DcmDataset&)> read;
		std::string expected;
	};
	// Most readers report a failed lookup with this DCMTK status text. The bool, pixel-data, FL
	// and OB readers instead say "<name> does not exist", and the last case is refused by VR
	// before any lookup.
	std::string const notFound = ": Tag not found";
	std::vector<Case> const cases = {
		{[](DcmDataset& d) { return readAs<std::string>(d, DCM_PatientName); },
		 "Failed to retrieve value for PatientName (0010,0010)" + notFound},
		{[](DcmDataset& d) { return readAs<QString>(d, DCM_PatientName); },
		 "Failed to retrieve value for PatientName (0010,0010)" + notFound},
		{[](DcmDataset& d) { return readAs<Data::Modality>(d, DCM_Modality); },
		 "Failed to retrieve value for Modality (0008,0060)" + notFound},
		{[](DcmDataset& d) { return readAs<PhotometricInterpretation>(d, DCM_PhotometricInterpretation); },
		 "Failed to retrieve value for PhotometricInterpretation (0028,0004)" + notFound},
		{[](DcmDataset& d) { return readAs<bool>(d, DCM_Rows); }, "Rows does not exist"},
		{[](DcmDataset& d) { return readAs<int>(d, DCM_Rows); }, "Failed to retrieve value for Rows (0028,0010)" + notFound},
		{[](DcmDataset& d) { return readAs<double>(d, DCM_SliceThickness); },
		 "Failed to retrieve value for SliceThickness (0018,0050)" + notFound},
		{[](DcmDataset& d) { return readAs<Eigen::Vector2d>(d, DCM_PixelSpacing); },
		 "Failed to retrieve value for PixelSpacing (0028,0030)" + notFound},
		{[](DcmDataset& d) { return readAs<DcmPixelData*>(d, DCM_PixelData); }, "PixelData does not exist"},
		{[](DcmDataset& d) { return readAs<std::vector<int>>(d, DCM_ReferencedFrameNumber); },
		 "Failed to retrieve value for ReferencedFrameNumber (0008,1160)" + notFound},
		{[](DcmDataset& d) { return readAs<std::vector<double>>(d, DCM_LocalizingCursorPosition); },
		 "LocalizingCursorPosition does not exist"},
		{[](DcmDataset& d) { return readAs<std::vector<unsigned short>>(d, DCM_RedPaletteColorLookupTableData); },
		 "Failed to retrieve value for RedPaletteColorLookupTableData (0028,1201)" + notFound},
		{[](DcmDataset& d) { return readAs<std::vector<unsigned char>>(d, DCM_EncapsulatedDocument); },
		 "EncapsulatedDocument does not exist"},
		{[](DcmDataset& d) { return readAs<std::vector<std::string>>(d, DCM_ImageType); },
		 "Failed to retrieve value for ImageType (0008,0008)" + notFound},
		{[](DcmDataset& d) { return readAs<std::vector<unsigned char>>(d, DCM_Rows); },
		 "Rows (0028,0010): Invalid VR US"},
	};
	// One empty dataset serves every case, since every read here fails and nothing is converted.
	DcmDataset dataset;
	for (auto const& c : cases)
		EXPECT_EQ(c.read(dataset), "value_error: " + c.expected);
}

TEST(ElementRead, TwoNumberValueWithOneNumberLogsTheCountAndThrows)
{
	// Collects log messages so the debug line below can be checked.
	CapturingLogSink log;
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_PixelSpacing, "0.7");
	// A single value makes the two-number read fail with DCMTK's "Normal" status text, and the
	// value count goes only to the debug log.
	EXPECT_EQ(readAs<Eigen::Vector2d>(dataset, DCM_PixelSpacing),
			  "value_error: Failed to retrieve value for PixelSpacing (0028,0030): Normal");
	EXPECT_TRUE(log.contains(Log::Debug, "", "Invalid number of values (expected 2 got 1): (PixelSpacing (0028,0030))"));
	// Rows is US, refused by VR before its values are counted.
	EXPECT_EQ(readAs<Eigen::Vector2d>(dataset, DCM_Rows), "value_error: Rows (0028,0010): Invalid VR US");
}

TEST(ElementRead, TermsMapToModalityAndPhotometricInterpretation)
{
	struct Case
	{
		char const* text;
		int number;
	};
	// Each term is paired with the integer value of Data::Modality. Several terms share a value
	// (CR, DX, XA and FL all give 1). Unlisted terms, lower case and empty text give 0, so
	// matching is exact and case-sensitive.
	Case const modalities[] = {{"CT", 2},  {"MR", 3},   {"CR", 1},  {"DX", 1},  {"XA", 1},  {"FL", 1}, {"US", 4},
							   {"IVUS", 4}, {"NM", 6},  {"PT", 6},  {"OCT", 7}, {"OPT", 7}, {"SEG", 8}, {"MG", 0},
							   {"ct", 0},  {"", 0}};
	for (auto const& c : modalities)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_Modality, c.text);
		EXPECT_EQ(readAs<Data::Modality>(dataset, DCM_Modality), std::to_string(c.number)) << c.text;
	}
	// The last three YBR terms give 0, as an unknown term would.
	Case const photometric[] = {{"MONOCHROME1", 1},     {"MONOCHROME2", 2}, {"PALETTE COLOR", 3},
								{"RGB", 4},             {"YBR_FULL", 5},    {"YBR_FULL_422", 6},
								{"YBR_PARTIAL_422", 0}, {"YBR_ICT", 0},     {"YBR_RCT", 0}};
	for (auto const& c : photometric)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_PhotometricInterpretation, c.text);
		EXPECT_EQ(readAs<PhotometricInterpretation>(dataset, DCM_PhotometricInterpretation), std::to_string(c.number))
			<< c.text;
	}
}

TEST(ElementRead, MalformedAndEmptyValuesNeverCrashAnyReader)
{
	DcmDataset dataset;
	std::vector<DcmTag> tags;
	// Inserts an empty element and records its tag for the read loop.
	auto empty = [&](DcmTagKey const& key) {
		dataset.insertEmptyElement(key);
		tags.emplace_back(key);
	};
	// Empty values across many VRs: US, IS, DS, FL, FD, AT, OB, OW, UL, SL, SS, PN and a "US or
	// SS" table.
	for (DcmTagKey const& key : {DCM_Rows, DCM_ReferencedFrameNumber, DCM_PixelSpacing, DCM_LocalizingCursorPosition,
								 DCM_DiffusionBValue, DCM_FrameIncrementPointer, DCM_EncapsulatedDocument,
								 DCM_RedPaletteColorLookupTableData, DCM_PrivateDataElementValueMultiplicity,
								 DCM_ReferencePixelX0, DCM_TagAngleSecondAxis, DCM_PatientName, DCM_LUTData})
		empty(key);
	// Malformed values follow: an IS that is not a number, a DS with a broken number and an empty
	// value, Columns re-typed as LO, an odd-length OB polymorph and an empty sequence. PixelData
	// is listed though never inserted.
	dataset.putAndInsertString(DCM_SeriesNumber, "abc");
	dataset.putAndInsertString(DCM_SliceLocation, "1..2\\\\x");
	dataset.putAndInsertString(DCM_InstitutionName, "odd");
	dataset.putAndInsertString(withVr(DCM_Columns, EVR_LO), "text where a number belongs");
	insertPolymorphHoldingOB(dataset, DCM_BluePaletteColorLookupTableData, {1, 2, 3});
	DcmItem* item = nullptr;
	dataset.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2);
	for (DcmTagKey const& key : {DCM_SeriesNumber, DCM_SliceLocation, DCM_InstitutionName, DCM_Columns,
								 DCM_BluePaletteColorLookupTableData, DCM_ReferencedImageSequence, DCM_PixelData})
		tags.emplace_back(key);

	for (auto const& tag : tags)
	{
		SCOPED_TRACE(tag.toString().c_str());
		EXPECT_NO_THROW(readWithEveryType(dataset, tag));
		// The same tags read through accessors with forced VRs, so readers meet elements whose
		// class does not match the VR they expect.
		EXPECT_NO_THROW(readWithEveryType(dataset, withVr(tag, EVR_UN)));
		EXPECT_NO_THROW(readWithEveryType(dataset, withVr(tag, EVR_ox)));
		EXPECT_NO_THROW(readWithEveryType(dataset, withVr(tag, EVR_AT)));
	}
	// An IS that does not parse fails with DCMTK's "Corrupted data" status.
	EXPECT_EQ(readAs<int>(dataset, DCM_SeriesNumber),
			  "value_error: Failed to retrieve value for SeriesNumber (0020,0011): Corrupted data")
		<< "an unparsable IS is a value_error";
}

// DCMTK reads a decimal string by its longest numeric prefix: "-1024n" gives -1024. The reader
// keeps that value; decimalsReadWhole tells that it is not the whole text. DICOM's padding and
// exponents read whole.
TEST(ElementRead, DecimalStringsThatDoNotReadWholeAreTold)
{
	struct Case
	{
		char const* text;
		bool whole;
		double value;   // what Element<double> reads, as before
	};
	// Padding, signs, bare decimal points and exponents read whole. Trailing text, an unfinished
	// exponent, a second dot or a hex prefix do not, yet the value is still the numeric prefix. In
	// "1\\2n" a later value spoils wholeness while the first value is still 1.
	Case const cases[] = {
	    {"-1024", true, -1024},        {" -1024 ", true, -1024},     {"  1.5", true, 1.5},         {"+.5", true, 0.5},
	    {"5.", true, 5},               {"1e3", true, 1000},          {"-1.5E-03", true, -0.0015},  {"2.5e+2 ", true, 250},
	    {"0", true, 0},                {"-1024n", false, -1024},     {"1.5 mm", false, 1.5},       {"1e", false, 1},
	    {"1.2.3", false, 1.2},         {"0x10", false, 0},           {"1\\2n", false, 1},        {"1\\2.5", true, 1},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.text);
		DcmDataset dataset;
		ASSERT_TRUE(dataset.putAndInsertString(DCM_RescaleIntercept, c.text).good());
		Element<double> const intercept(dataset, DCM_RescaleIntercept);
		EXPECT_EQ(intercept.decimalsReadWhole(), c.whole);
		// Validity is unaffected by whether the text read whole.
		EXPECT_TRUE(intercept.isValid());
		EXPECT_DOUBLE_EQ(intercept.value(), c.value);
	}
	// decimalNumber rejects empty text, a lone sign or dot, doubled signs, missing exponent
	// digits, nan, inf, a comma and an inner space.
	for (char const* text : {"", ".", "-", "+e5", "--1", "1e+", "nan", "inf", "1,5", "1 2", "e5"})
		EXPECT_FALSE(DefaultValidators::decimalNumber(text)) << text;
	// Other VRs and absent attributes have nothing to read whole.
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_PatientName, "1.5x");
	// decimalsReadWhole is true for other VRs and for absent attributes.
	EXPECT_TRUE(Element<std::string>(dataset, DCM_PatientName).decimalsReadWhole());
	EXPECT_TRUE(Element<double>(dataset, DCM_RescaleSlope).decimalsReadWhole());
}

TEST(ElementRead, Latin1ItemIsConvertedToUtf8InPlace)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
	dataset.putAndInsertString(DCM_PatientName, "M\xFCller^J\xE9r\xF4me");
	dataset.putAndInsertString(DCM_InstitutionName, "Stra\xDF" "e");
	dataset.putAndInsertString(DCM_ImageComments, "caf\xE9\\b\xE4r");

	// Must run before the string read below: the text vector reader returns stored bytes and
	// leaves the character set as it was.
	EXPECT_EQ(readAs<std::vector<std::string>>(dataset, DCM_ImageComments), "[caf\xE9,b\xE4r]")
		<< "text vectors come back as stored";
	EXPECT_EQ(stored(dataset, DCM_SpecificCharacterSet), "ISO_IR 100");

	// The string read converts the whole item to UTF-8 and rewrites SpecificCharacterSet to
	// "ISO_IR 192".
	EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), "Müller^Jérôme");
	EXPECT_EQ(stored(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(storedBytes(dataset, DCM_InstitutionName), "Straße") << "the whole item was converted";
	// After conversion the item already declares UTF-8, so this read changes nothing.
	EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), "Müller^Jérôme") << "a second read converts nothing";
	EXPECT_EQ(readAs<QString>(dataset, DCM_InstitutionName), "Straße");
}

TEST(ElementRead, QStringReadOfAsciiConvertsTheWholeItem)
{
	DcmDataset ascii;
	ascii.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
	ascii.putAndInsertString(DCM_Modality, "CT");
	// ASCII-only content under a Latin-1 declaration leaves the item untouched for the std::string
	// reader.
	EXPECT_EQ(readAs<std::string>(ascii, DCM_Modality), "CT");
	EXPECT_EQ(stored(ascii, DCM_SpecificCharacterSet), "ISO_IR 100") << "no extended characters: nothing to convert";
	EXPECT_EQ(readAs<QString>(ascii, DCM_Modality), "CT");
	EXPECT_EQ(stored(ascii, DCM_SpecificCharacterSet), "ISO_IR 192") << "the Qt reader always brings the item to UTF-8";

	DcmDataset latin1;
	latin1.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
	latin1.putAndInsertString(DCM_PatientName, "J\xE9r\xF4me");
	latin1.putAndInsertString(DCM_Modality, "CT");
	// Reading one plain attribute as QString still converts every other text element in the item.
	EXPECT_EQ(readAs<QString>(latin1, DCM_Modality), "CT");
	EXPECT_EQ(stored(latin1, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(storedBytes(latin1, DCM_PatientName), "Jérôme");
}

TEST(ElementRead, UnconvertibleItemFallsBackToLatin1ForTheValue)
{
	DcmDataset dataset;
	// An unknown character set term, so conversion of the item fails.
	dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 999");
	dataset.putAndInsertString(DCM_PatientName, "Ren\xE9");

	// The std::string and QString readers fall back to reading the value's bytes as Latin-1; the
	// text vector reader returns the stored bytes.
	EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), "Ren\xC3\xA9");
	EXPECT_EQ(readAs<QString>(dataset, DCM_PatientName), "Ren\xC3\xA9");
	EXPECT_EQ(readAs<std::vector<std::string>>(dataset, DCM_PatientName), "[Ren\xE9]");

	// Every byte from 0x80, the C1 controls among them, is its own code point.
	dataset.putAndInsertString(DCM_PatientName, "\x80\x9F\xA0\xBF\xC0\xFF");
	// Each byte b from 0x80 becomes two bytes, 0xC0 | b >> 6 then 0x80 | b & 0x3F: 0x80 gives C2
	// 80 and 0xFF gives C3 BF.
	EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), "\xC2\x80\xC2\x9F\xC2\xA0\xC2\xBF\xC3\x80\xC3\xBF");
}

TEST(ElementRead, EnsureUtf8LeavesUtf8ItemsAlone)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
	dataset.putAndInsertString(DCM_PatientName, "Ren\xE9");  // not valid UTF-8: would fail a conversion
	// An item that already declares "ISO_IR 192" counts as success with its bytes left as stored,
	// even when they are not valid UTF-8.
	EXPECT_TRUE(ensureUtf8(dataset));
	EXPECT_EQ(storedBytes(dataset, DCM_PatientName), "Ren\xE9");
	EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), "Ren\xE9");

	DcmDataset latin1;
	latin1.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
	latin1.putAndInsertString(DCM_PatientName, "Ren\xE9");
	// A Latin-1 item is converted in place and relabelled.
	EXPECT_TRUE(ensureUtf8(latin1));
	EXPECT_EQ(stored(latin1, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(storedBytes(latin1, DCM_PatientName), "René");
}

TEST(ElementRead, RealCharacterSetsArriveAsUtf8)
{
	// Expected names as pydicom decodes the stored value (trailing "=" kept, padding dropped).
	struct Case
	{
		char const* file;
		char const* patientName;
	};
	Case const cases[] = {
		{"chrFren.dcm", "Buc^Jérôme"},
		{"chrFrenMulti.dcm", "Buc^Jérôme"},
		{"chrGerm.dcm", "Äneas^Rüdiger"},
		{"chrX1.dcm", "Wang^XiaoDong=王^小東="},
		{"chrX2.dcm", "Wang^XiaoDong=王^小东="},
		{"chrGreek.dcm", "Διονυσιος"},
		{"chrRuss.dcm", "Люкceмбypг"},
		{"chrArab.dcm", "قباني^لنزار"},
		{"chrHbrw.dcm", "שרון^דבורה"},
		{"chrI2.dcm", "Hong^Gildong=洪^吉洞=홍^길동"},
		{"chrKoreanMulti.dcm", "김희중"},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.file);
		// Sample files with various character sets; each is loaded fresh, so conversion starts
		// from the declared set.
		auto const path = TestSupport::pydicomCharsetFile(c.file);
		TESSARON_REQUIRE_FILE(path);
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		DcmDataset& dataset = *file.getDataset();
		Element<std::string> name(dataset, DCM_PatientName);
		EXPECT_EQ(name.value(), c.patientName);
		// The first read relabels the item as UTF-8.
		EXPECT_EQ(stored(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
		EXPECT_EQ(name.value(), c.patientName) << "a second read must not convert again";
		// rfind at position 0 is a starts-with check: the stored bytes now begin with the UTF-8
		// name, and padding may follow.
		EXPECT_EQ(storedBytes(dataset, DCM_PatientName).rfind(c.patientName, 0), 0u);
	}
}

TEST(ElementRead, Gb18030ItemNoLongerClaimsGb18030AfterConversion)
{
	auto const path = TestSupport::pydicomCharsetFile("chrX2.dcm");
	TESSARON_REQUIRE_FILE(path);
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(path.c_str()).good());
	DcmDataset& dataset = *file.getDataset();
	// Preconditions: the file must start declaring GB18030 and holding GB18030 bytes, or the
	// conversion below proves nothing.
	ASSERT_EQ(stored(dataset, DCM_SpecificCharacterSet), "GB18030");
	ASSERT_NE(storedBytes(dataset, DCM_PatientName).find("\xCD\xF5"), std::string::npos) << "王 in GB18030";

	EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), "Wang^XiaoDong=王^小东=");
	// After the read the item claims UTF-8, so the later reads decode nothing again.
	EXPECT_EQ(stored(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), "Wang^XiaoDong=王^小东=");
	EXPECT_EQ(readAs<QString>(dataset, DCM_PatientName), "Wang^XiaoDong=王^小东=");
}

TEST(ElementRead, JapaneseIso2022FilesArriveAsUtf8)
{
	// DCMTK's iconv refuses these sets; they are decoded as pydicom decodes them, the item then
	// declares UTF-8, and a second read converts nothing.
	struct Case
	{
		char const* file;
		char const* patientName;
	};
	Case const cases[] = {
		{"chrH31.dcm", "Yamada^Tarou=山田^太郎=やまだ^たろう"},
		{"chrH32.dcm", "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
		{"chrJapMulti.dcm", "やまだ^たろう"},
		{"chrJapMultiExplicitIR6.dcm", "やまだ^たろう"},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.file);
		auto const path = TestSupport::pydicomCharsetFile(c.file);
		TESSARON_REQUIRE_FILE(path);
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		DcmDataset& dataset = *file.getDataset();
		EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), c.patientName);
		EXPECT_EQ(stored(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
		EXPECT_EQ(readAs<std::string>(dataset, DCM_PatientName), c.patientName);
		EXPECT_EQ(readAs<QString>(dataset, DCM_PatientName), c.patientName);
	}
}

// "US or SS" attributes of signed pixel data are stored as SS; they read as their signed values,
// and the same attributes stored as US keep reading as unsigned.
TEST(ElementReadByVr, UsOrSsAttributesStoredAsSignedShortReadSigned)
{
	DcmDataset dataset;
	// An SS element built explicitly for a "US or SS" attribute; the dataset takes over the
	// element on insert.
	auto* descriptor = new DcmSignedShort(DcmTag(DCM_LUTDescriptor, EVR_SS));
	Sint16 const descriptorValues[] = {4096, -2048, 12};
	ASSERT_TRUE(descriptor->putSint16Array(descriptorValues, 3).good());
	ASSERT_TRUE(dataset.insert(descriptor).good());
	auto* smallest = new DcmSignedShort(DcmTag(DCM_SmallestImagePixelValue, EVR_SS));
	ASSERT_TRUE(smallest->putSint16(-5).good());
	ASSERT_TRUE(dataset.insert(smallest).good());
	// The US form of a "US or SS" attribute; 40000 must come back unsigned.
	ASSERT_TRUE(dataset.putAndInsertUint16(DCM_LargestImagePixelValue, 40000).good());

	EXPECT_EQ(Element<std::vector<int>>(dataset, DCM_LUTDescriptor).value(), (std::vector<int>{4096, -2048, 12}));
	EXPECT_EQ(Element<int>(dataset, DCM_SmallestImagePixelValue).value(), -5);
	EXPECT_EQ(Element<int>(dataset, DCM_LargestImagePixelValue).value(), 40000);
}

// Decoding of single values (expected texts as pydicom decodes them); katakana bytes outside
// "ISO 2022 IR 13" and unknown escape sequences are refused.
TEST(ElementRead, Iso2022JapaneseValuesDecode)
{
	struct Case
	{
		char const* charset;
		std::string stored;
		char const* expected;  ///< nullptr: not decodable
	};
	// The charset argument is the SpecificCharacterSet text, so a leading backslash leaves the
	// first value empty. The last three inputs must be refused.
	Case const cases[] = {
		{"\\ISO 2022 IR 159", "\x1b$(D\x30\x21\x1b(B^A", "丂^A"},
		{"ISO 2022 IR 13", "\xb1\x1b(J\\~", "ｱ\\~"},
		{"\\ISO 2022 IR 87", "\x1b$B;3\x1b(B\\\x1b$BED\x1b(B", "山\\田"},
		{"ISO 2022 IR 13\\ISO 2022 IR 87", "\x1b$B;3\x1b(J=\xd4", "山=ﾔ"},
		{"\\ISO 2022 IR 87", "\xb1", nullptr},
		{"\\ISO 2022 IR 87", "\x1b$)C\xb1\xe8", nullptr},
		{"\\ISO 2022 IR 87", "\x1b$B;", nullptr},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.stored);
		bool ok = false;
		// ok reports success; decoded is compared only when ok is true, so the text returned on
		// failure goes unchecked.
		std::string const decoded = decodeIso2022Japanese(c.stored, c.charset, ok);
		EXPECT_EQ(ok, c.expected != nullptr);
		if (c.expected)
		{
			EXPECT_EQ(decoded, c.expected);
		}
	}
}
