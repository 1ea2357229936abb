/*
 * Tests for writing values through Element<T>::setValue into DCMTK datasets, and for the number
 * formatting and parsing helpers those writers and readers use. Most tests build a fresh
 * DcmDataset or DcmItem, write through an Element bound to one tag, and check the stored text,
 * with multiple values joined by backslashes. The cases cover the DS length limit, independence
 * from the global locale, parity of splitString with a classic-locale stream, and the encoding
 * chosen for each VR. They also cover the two refusal paths: scalar number writers throw, while
 * vector writers and rejected puts log through the host log. Log checks need a CapturingLogSink
 * alive during the write.
 */
#include <Dicom/DicomElement.h>

#include <Host/Testing/CapturingLogSink.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	// The lookup status is ignored and text starts empty, so a missing tag and an empty value both
	// come back as "", which the empty-value cases depend on.
	std::string stored(DcmItem& item, DcmTagKey const& tag)
	{
		OFString text;
		item.findAndGetOFStringArray(tag, text);
		return text.c_str();
	}

	// A global locale whose numbers use a decimal comma, as German or French user settings do.
	struct CommaPunct : std::numpunct<char>
	{
		// Only the decimal separator is replaced, so 0.5 prints as "0,5" while everything else
		// follows the classic locale.
		char do_decimal_point() const override { return ','; }
	};

	// Swaps the process-wide locale for one scope. std::locale::global returns the previous
	// locale, and the destructor restores it, so later tests run with the old locale even when an
	// ASSERT leaves the test early.
	class ScopedGlobalLocale
	{
	public:
		explicit ScopedGlobalLocale(std::locale const& locale)
			: m_previous(std::locale::global(locale))
		{
		}
		~ScopedGlobalLocale() { std::locale::global(m_previous); }

	private:
		std::locale m_previous;
	};

	// card() counts only the item's top-level elements, which is enough to show that a refused
	// write inserted nothing.
	std::size_t elementCount(DcmItem& item) { return item.card(); }
}

TEST(DecimalString, ShortestTextThatFitsTheLength)
{
	struct Case
	{
		double value;
		int length;
		char const* expected;
	};
	// Each case is a value, a length limit and the expected text. Rounding to 14 significant
	// digits gives 1.0 / 3.0 as "0.33333333333333", exactly 16 characters, and the minus sign of
	// -1.0 / 3.0 costs one digit. 0.1 + 0.2 comes out as "0.3" because the trailing zeros are
	// dropped. 1.7e-300 needs at least "2e-300", which is 6 characters, so a limit of 5 yields "".
	// When a fixed form cannot fit, exponent form is used, as with 0.001234 in 4 giving "1e-3".
	Case const cases[] = {
		{0.0, 16, "0"},
		{1.0 / 3.0, 16, "0.33333333333333"},
		{-1.0 / 3.0, 16, "-0.3333333333333"},
		{0.1 + 0.2, 16, "0.3"},
		{123456789.123456789, 16, "123456789.123457"},
		{1234567890123456.7, 16, "1.2345678901e+15"},
		{-1234567890123456.7, 16, "-1.23456789e+15"},
		{-0.00012345678901234567, 16, "-0.000123456789"},
		{1.2345678901234e-300, 16, "1.23456789e-300"},
		{9.9999999999999e-05, 16, "0.0001"},
		{std::numeric_limits<double>::infinity(), 16, "inf"},
		{-std::numeric_limits<double>::infinity(), 16, "-inf"},
		{-2.5, 16, "-2.5"},
		{1.7e-300, 5, ""},
		{1.7e-300, 6, "2e-300"},
		{1.7e-300, 8, "1.7e-300"},
		{0.001234, 4, "1e-3"},
		{1.5e-5, 5, "2e-5"},
		{-1.5e-5, 5, "-2e-5"},
		{123456, 7, "123456"},
	};
	for (auto const& c : cases)
	{
		std::string const text = toDecimalString(c.value, c.length);
		EXPECT_EQ(text, c.expected) << c.value << " in " << c.length;
		// The limit is checked separately from the expected text, because DS values may hold at
		// most 16 bytes.
		EXPECT_LE(static_cast<int>(text.size()), c.length);
	}
}

TEST(DecimalString, DecimalCommaGlobalLocaleStillWritesAPoint)
{
	// The facet is handed to std::locale as a raw new, and the locale takes ownership of it.
	ScopedGlobalLocale comma(std::locale(std::locale::classic(), new CommaPunct));
	std::ostringstream probe;
	probe << 0.5;
	// Without this guard, a global locale that did not take effect would let every check below
	// pass trivially.
	ASSERT_EQ(probe.str(), "0,5") << "the global locale must be in effect for this test to mean anything";

	EXPECT_EQ(toDecimalString(0.5, 16), "0.5");
	EXPECT_EQ(toDecimalString(1.0 / 3.0, 16), "0.33333333333333");

	DcmDataset dataset;
	// All three writer paths (scalar, vector and Eigen pair) must each produce a decimal point on
	// their own.
	Element<double>(dataset, DCM_SliceThickness).setValue(2.5);
	Element<std::vector<double>>(dataset, DCM_ImagePositionPatient).setValue({0.5, -2, 1.25});
	Element<Eigen::Vector2d>(dataset, DCM_PixelSpacing).setValue(Eigen::Vector2d(0.75, 0.5));
	EXPECT_EQ(stored(dataset, DCM_SliceThickness), "2.5");
	EXPECT_EQ(stored(dataset, DCM_ImagePositionPatient), "0.5\\-2\\1.25");
	EXPECT_EQ(stored(dataset, DCM_PixelSpacing), "0.75\\0.5");
	// Reading back must also parse the point under the comma locale, or the values would stop at
	// the first field.
	EXPECT_EQ(Element<std::vector<double>>(dataset, DCM_ImagePositionPatient).value(), (std::vector<double>{0.5, -2, 1.25}));
}

// The backslash is the value separator. Whitespace before a value is skipped, a trailing separator
// adds nothing, and an empty first field ends parsing at once, so "\\1" yields no values.
TEST(SplitString, ReadsNumbersUntilTheFirstThatDoesNotParse)
{
	EXPECT_EQ(Dicom::Utils::splitString<double>("1.5\\2.5"), (std::vector<double>{1.5, 2.5}));
	EXPECT_EQ(Dicom::Utils::splitString<double>("1\\x\\3"), (std::vector<double>{1}));
	EXPECT_EQ(Dicom::Utils::splitString<double>(""), (std::vector<double>{}));
	EXPECT_EQ(Dicom::Utils::splitString<double>("1.5\\ 2.5"), (std::vector<double>{1.5, 2.5}));
	EXPECT_EQ(Dicom::Utils::splitString<int>("-3\\40\\"), (std::vector<int>{-3, 40}));
	EXPECT_EQ(Dicom::Utils::splitString<int>("\\1"), (std::vector<int>{}));
}

namespace
{
	/// What a classic-locale stream reads from `text`, a number and then any one character at a time.
	template <typename T>
	std::vector<T> streamRead(std::string const& text)
	{
		// Reference model for splitString. It reads one number, then discards exactly one
		// character, which is normally the separator.
		std::vector<T> values;
		std::istringstream stream(text);
		// Imbued with the classic locale so the reference itself cannot pick up a comma from a
		// global locale.
		stream.imbue(std::locale::classic());
		// A failed extraction sets failbit, and reaching the end sets eofbit. Either one ends the
		// loop, so the reference stops at the first field that does not parse, as splitString is
		// expected to.
		while (stream.good())
		{
			T value;
			if (stream >> value)
				values.push_back(value);
			// After a failed read, get() does nothing and the loop ends. After "3\\", it consumes
			// the backslash, and the next read fails at the end.
			stream.get();
		}
		return values;
	}

	/// Texts of up to 11 characters of numbers, signs, points, exponents, separators and a
	/// letter, the same every run.
	std::vector<std::string> numberLikeTexts()
	{
		// Hand-picked edge cases: incomplete exponents, lone signs and points, a hex prefix, int
		// and double overflow and underflow, empty fields, and nan and inf spelled out.
		std::vector<std::string> texts = {"1e", "1e+", "1e-3", "1E5e3", ".5", "5.", ".", "-", "+-5", "-.5", "0x10",
		                                  "007\\-0", "1.5.3", " \t1\\ 2", "1e400", "-1e400", "1e-400", "4e-320",
		                                  "2147483647\\2147483648", "-2147483648\\-2147483649", "99999999999999999999",
		                                  "1\\\\2", "nan\\1", "inf", "1 e5", "3\\", "\\3", "e5", "0e", "00.00e+00"};
		std::string const alphabet = "0123456789+-.eE\\ x";
		// A fixed seed into a linear congruential generator makes the 20000 random texts identical
		// every run, so a failing text can be reproduced from its trace.
		std::uint32_t state = 12345;
		for (int i = 0; i < 20000; ++i)
		{
			state = state * 1664525u + 1013904223u;
			// The top four bits of the state choose the length, so the length ranges from 0 to 15.
			std::string text(state >> 28, ' ');
			for (char& c : text)
			{
				state = state * 1664525u + 1013904223u;
				// Bits from 16 upward choose one of the 18 alphabet characters, avoiding the
				// generator's weak low bits.
				c = alphabet[(state >> 16) % alphabet.size()];
			}
			texts.push_back(text);
		}
		return texts;
	}
}

TEST(SplitString, ReadsWhatAClassicStreamReads)
{
	for (std::string const& text : numberLikeTexts())
	{
		// The text is quoted in the trace so that leading or trailing spaces and tabs are visible
		// in a failure.
		SCOPED_TRACE("\"" + text + "\"");
		EXPECT_EQ(Dicom::Utils::splitString<int>(text), streamRead<int>(text));
		std::vector<double> const read = Dicom::Utils::splitString<double>(text);
		std::vector<double> const expected = streamRead<double>(text);
		// The sizes are asserted first so that the element loop below never indexes past the end
		// of expected.
		ASSERT_EQ(read.size(), expected.size());
		for (std::size_t i = 0; i < read.size(); ++i)
			EXPECT_EQ(std::signbit(read[i]), std::signbit(expected[i])) << read[i];
		EXPECT_EQ(read, expected);
	}
}

TEST(ElementWrite, ValuesBecomeTheTermsAndEncodingsOfTheVr)
{
	struct Case
	{
		char const* what;
		std::function<void(DcmDataset&)> write;
		DcmTagKey tag;
		std::string expected;
	};
	// Integers are cut to the VR's width. 70000 on SS keeps 70000 - 65536 = 4464, -1 on UL is
	// stored bit for bit as 4294967295, and 65537 on US becomes 1. FL rounds 0.1 to single
	// precision, printed as 0.100000001. On AT, each pair of ints forms a group and an element, so
	// {0x0018, 0x1063, 0x0020} keeps one tag and drops the odd one out. Unknown photometric
	// numbers write "", while modality numbers 5 and 12 both write OT.
	std::vector<Case> const cases = {
		{"int on IS as text", [](DcmDataset& d) { Element<int>(d, DCM_SeriesNumber).setValue(-7); }, DCM_SeriesNumber, "-7"},
		{"int on SS keeps the low 16 bits", [](DcmDataset& d) { Element<int>(d, DCM_TagAngleSecondAxis).setValue(70000); },
		 DCM_TagAngleSecondAxis, "4464"},
		{"int on SL", [](DcmDataset& d) { Element<int>(d, DCM_ReferencePixelX0).setValue(-70000); }, DCM_ReferencePixelX0,
		 "-70000"},
		{"int on UL bit for bit",
		 [](DcmDataset& d) { Element<int>(d, DCM_PrivateDataElementValueMultiplicity).setValue(-1); },
		 DCM_PrivateDataElementValueMultiplicity, "4294967295"},
		{"int on US keeps the low 16 bits", [](DcmDataset& d) { Element<int>(d, DCM_Rows).setValue(65537); }, DCM_Rows, "1"},
		{"double on DS", [](DcmDataset& d) { Element<double>(d, DCM_SliceThickness).setValue(1.0 / 3.0); },
		 DCM_SliceThickness, "0.33333333333333"},
		{"double on FD", [](DcmDataset& d) { Element<double>(d, DCM_DiffusionBValue).setValue(0.1); }, DCM_DiffusionBValue,
		 "0.1"},
		{"double on FL is rounded to single precision",
		 [](DcmDataset& d) { Element<double>(d, DCM_ExaminedBodyThickness).setValue(0.1); }, DCM_ExaminedBodyThickness,
		 "0.100000001"},
		{"bool as 16-bit number", [](DcmDataset& d) { Element<bool>(d, DCM_Rows).setValue(true); }, DCM_Rows, "1"},
		{"bool false", [](DcmDataset& d) { Element<bool>(d, DCM_Columns).setValue(false); }, DCM_Columns, "0"},
		{"vector<double> on DS", [](DcmDataset& d) { Element<std::vector<double>>(d, DCM_PixelSpacing).setValue({0.5, -2}); },
		 DCM_PixelSpacing, "0.5\\-2"},
		{"empty vector<double> writes an empty value",
		 [](DcmDataset& d) { Element<std::vector<double>>(d, DCM_PixelSpacing).setValue({}); }, DCM_PixelSpacing, ""},
		{"vector<double> on FD",
		 [](DcmDataset& d) { Element<std::vector<double>>(d, DCM_DiffusionGradientOrientation).setValue({1, 0.5, -1}); },
		 DCM_DiffusionGradientOrientation, "1\\0.5\\-1"},
		{"vector<double> on IS receives decimal text",
		 [](DcmDataset& d) { Element<std::vector<double>>(d, DCM_ReferencedFrameNumber).setValue({1, 2.5}); },
		 DCM_ReferencedFrameNumber, "1\\2.5"},
		{"vector<int> on IS", [](DcmDataset& d) { Element<std::vector<int>>(d, DCM_ReferencedFrameNumber).setValue({1, -2, 3}); },
		 DCM_ReferencedFrameNumber, "1\\-2\\3"},
		{"vector<int> on US", [](DcmDataset& d) { Element<std::vector<int>>(d, DCM_AcquisitionMatrix).setValue({0, 256, 65536, 1}); },
		 DCM_AcquisitionMatrix, "0\\256\\0\\1"},
		{"vector<int> on AT with two values writes one tag",
		 [](DcmDataset& d) { Element<std::vector<int>>(d, DCM_FunctionalGroupPointer).setValue({0x0020, 0x9165}); },
		 DCM_FunctionalGroupPointer, "(0020,9165)"},
		{"vector<int> on AT with four values writes two tags",
		 [](DcmDataset& d) { Element<std::vector<int>>(d, DCM_FrameIncrementPointer).setValue({0x0018, 0x1063, 0x0020, 0x0032}); },
		 DCM_FrameIncrementPointer, "(0018,1063)\\(0020,0032)"},
		{"vector<unsigned short> on AT with an odd count leaves out the last number",
		 [](DcmDataset& d) { Element<std::vector<unsigned short>>(d, DCM_FrameIncrementPointer).setValue({0x0018, 0x1063, 0x0020}); },
		 DCM_FrameIncrementPointer, "(0018,1063)"},
		{"vector<unsigned short> on OW",
		 [](DcmDataset& d) { Element<std::vector<unsigned short>>(d, DCM_RedPaletteColorLookupTableData).setValue({1, 65535}); },
		 DCM_RedPaletteColorLookupTableData, "0001\\ffff"},
		{"vector<unsigned char> on OB",
		 [](DcmDataset& d) { Element<std::vector<unsigned char>>(d, DCM_EncapsulatedDocument).setValue({1, 2, 255, 0}); },
		 DCM_EncapsulatedDocument, "01\\02\\ff\\00"},
		{"vector<string> joined with backslashes",
		 [](DcmDataset& d) { Element<std::vector<std::string>>(d, DCM_ImageType).setValue({"A", "B", "C"}); }, DCM_ImageType,
		 "A\\B\\C"},
		{"empty vector<string> writes an empty value",
		 [](DcmDataset& d) { Element<std::vector<std::string>>(d, DCM_ImageType).setValue({}); }, DCM_ImageType, ""},
		{"two numbers on DS", [](DcmDataset& d) { Element<Eigen::Vector2d>(d, DCM_PixelSpacing).setValue({1.0 / 3.0, 2}); },
		 DCM_PixelSpacing, "0.33333333333333\\2"},
		{"two numbers on FL",
		 [](DcmDataset& d) { Element<Eigen::Vector2d>(d, DCM_LocalizingCursorPosition).setValue({0.5, -4}); },
		 DCM_LocalizingCursorPosition, "0.5\\-4"},
		{"text stored as given", [](DcmDataset& d) { Element<std::string>(d, DCM_PatientName).setValue("Jérôme^Ä"); },
		 DCM_PatientName, "Jérôme^Ä"},
		{"Qt text stored as UTF-8",
		 [](DcmDataset& d) { Element<QString>(d, DCM_PatientName).setValue(QString::fromUtf8("Jérôme")); }, DCM_PatientName,
		 "Jérôme"},
		{"photometric Other writes MONOCHROME2",
		 [](DcmDataset& d) { Element<PhotometricInterpretation>(d, DCM_PhotometricInterpretation).setValue(PhotometricInterpretation::Other); },
		 DCM_PhotometricInterpretation, "MONOCHROME2"},
		{"photometric YbrFull422",
		 [](DcmDataset& d) {
			 // YbrFull422 is written as its defined term YBR_FULL_422, not under the enumerator's
			 // own name.
			 Element<PhotometricInterpretation>(d, DCM_PhotometricInterpretation).setValue(PhotometricInterpretation::YbrFull422);
		 },
		 DCM_PhotometricInterpretation, "YBR_FULL_422"},
		{"photometric number 7 writes an empty value",
		 [](DcmDataset& d) {
			 Element<PhotometricInterpretation>(d, DCM_PhotometricInterpretation).setValue(static_cast<PhotometricInterpretation>(7));
		 },
		 DCM_PhotometricInterpretation, ""},
		{"modality 5 writes OT",
		 [](DcmDataset& d) { Element<Data::Modality>(d, DCM_Modality).setValue(static_cast<Data::Modality>(5)); }, DCM_Modality,
		 "OT"},
		{"modality 12 writes OT",
		 [](DcmDataset& d) { Element<Data::Modality>(d, DCM_Modality).setValue(static_cast<Data::Modality>(12)); }, DCM_Modality,
		 "OT"},
		{"modality X-ray writes XA", [](DcmDataset& d) { Element<Data::Modality>(d, DCM_Modality).setValue(Data::XRAY); },
		 DCM_Modality, "XA"},
		{"modality label writes SEG", [](DcmDataset& d) { Element<Data::Modality>(d, DCM_Modality).setValue(Data::LABEL); },
		 DCM_Modality, "SEG"},
		{"an existing attribute is replaced",
		 [](DcmDataset& d) {
			 // The attribute starts with three values. The write must replace them all, leaving
			 // only "9", rather than append or keep the old values.
			 d.putAndInsertString(DCM_SeriesNumber, "1\\2\\3");
			 Element<int>(d, DCM_SeriesNumber).setValue(9);
		 },
		 DCM_SeriesNumber, "9"},
	};
	for (auto const& c : cases)
	{
		// Each case gets a fresh dataset, so no case can see another's attributes.
		DcmDataset dataset;
		c.write(dataset);
		EXPECT_TRUE(dataset.tagExists(c.tag)) << c.what;
		EXPECT_EQ(stored(dataset, c.tag), c.expected) << c.what;
		// Even the non-ASCII names are stored without a SpecificCharacterSet, so declaring the
		// character set is up to the caller.
		EXPECT_FALSE(dataset.tagExists(DCM_SpecificCharacterSet)) << c.what << ": writers set no character set";
	}
}

// Scalar number writers throw a value_error carrying the tag, with the message "<name> <tag>:
// Invalid VR <vr>".
TEST(ElementWrite, ScalarNumberWritersThrowForAVrTheyCannotWrite)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
	try
	{
		Element<int>(dataset, DCM_StudyInstanceUID).setValue(5);
		FAIL() << "int on UI must throw";
	}
	catch (value_error const& error)
	{
		EXPECT_STREQ(error.what(), "StudyInstanceUID (0020,000d): Invalid VR UI");
		EXPECT_EQ(error.tag(), DcmTagKey(DCM_StudyInstanceUID));
	}
	// The throw happens before anything is stored, so the existing UID survives.
	EXPECT_EQ(stored(dataset, DCM_StudyInstanceUID), "1.2.3");

	try
	{
		// SeriesNumber is absent here, yet the error still names IS, so the VR is known without an
		// existing element, and nothing is inserted.
		Element<double>(dataset, DCM_SeriesNumber).setValue(2.5);
		FAIL() << "double on IS must throw";
	}
	catch (value_error const& error)
	{
		EXPECT_STREQ(error.what(), "SeriesNumber (0020,0011): Invalid VR IS");
	}
	EXPECT_FALSE(dataset.tagExists(DCM_SeriesNumber));
}

// Unlike the scalar writers, vector writers log at Error level in the empty category with the
// message "Invalid VR: <vr> (<tag>)", and they neither throw nor insert anything.
TEST(ElementWrite, VectorWritersLogAnInvalidVrAndWriteNothing)
{
	struct Case
	{
		std::function<void(DcmDataset&)> write;
		std::string message;
	};
	std::vector<Case> const cases = {
		{[](DcmDataset& d) { Element<std::vector<int>>(d, DCM_ReferencePixelX0).setValue({1, 2}); },
		 "Invalid VR: SL ((0018,6020))"},
		{[](DcmDataset& d) { Element<std::vector<int>>(d, DCM_EncapsulatedDocument).setValue({1}); },
		 "Invalid VR: OB ((0042,0011))"},
		{[](DcmDataset& d) { Element<std::vector<double>>(d, DCM_Rows).setValue({1}); }, "Invalid VR: US ((0028,0010))"},
		{[](DcmDataset& d) { Element<Eigen::Vector2d>(d, DCM_DoublePointCoordinatesData).setValue({1, 2}); },
		 "Invalid VR: OD ((0066,0022))"},
		{[](DcmDataset& d) { Element<std::vector<unsigned short>>(d, DCM_EncapsulatedDocument).setValue({1}); },
		 "Invalid VR: OB ((0042,0011))"},
		{[](DcmDataset& d) { Element<std::vector<unsigned char>>(d, DCM_RedPaletteColorLookupTableData).setValue({1}); },
		 "Invalid VR: OW ((0028,1201))"},
	};
	for (auto const& c : cases)
	{
		// A new sink for each case means the entries checked below come only from this case's
		// write.
		CapturingLogSink log;
		DcmDataset dataset;
		// The one pre-existing element lets an element count of 1 prove that the write added
		// nothing.
		dataset.putAndInsertString(DCM_PatientID, "unchanged");
		EXPECT_NO_THROW(c.write(dataset));
		EXPECT_EQ(log.entries(), (std::vector<CapturingLogSink::Entry>{{Log::Error, "", c.message}}));
		EXPECT_EQ(elementCount(dataset), 1u) << c.message;
	}
}

TEST(ElementWrite, RefusedValuesAreLoggedThroughTheHostLog)
{
	CapturingLogSink log;
	DcmDataset dataset;
	// Modality does not take a bool, so the put fails, and the failure is logged with DCMTK's
	// status text instead of being thrown.
	EXPECT_NO_THROW(Element<bool>(dataset, DCM_Modality).setValue(true));
	auto const entries = log.entries();
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].level, Log::Error);
	EXPECT_EQ(entries[0].category, "");
	EXPECT_EQ(entries[0].message, "Failed to set value for (0008,0060): Illegal call, perhaps wrong parameters");

	log.clear();
	DcmItem item;
	// A text write to a sequence tag fails the same way and produces the same form of message,
	// naming (0008,1140).
	Element<std::string> sequenceAsText(item, DCM_ReferencedImageSequence);
	sequenceAsText.setValue("x");
	EXPECT_EQ(log.count(Log::Error, "", "Failed to set value for (0008,1140): Illegal call, perhaps wrong parameters"), 1);

	log.clear();
	// The empty category is raised to Fatal, which suppresses the Error message. The category
	// levels are cleared again straight after.
	Log::setCategoryLevel("", Log::Fatal);
	Element<bool>(dataset, DCM_Modality).setValue(true);
	Log::clearCategoryLevels();
	EXPECT_TRUE(log.entries().empty()) << "the empty category's level gates the message";

	// With the global level Off, the message is suppressed even without any category setting.
	Log::g_globalLevel = Log::Off;
	Element<bool>(dataset, DCM_Modality).setValue(true);
	EXPECT_TRUE(log.entries().empty()) << "the host's global level gates the message";
}

// setTargetSequence redirects writes to another item, while reads and exists() stay on the bound
// dataset.
TEST(ElementWrite, TargetItemReceivesTheValueAndBoundItemIsUntouched)
{
	DcmDataset dataset;
	DcmItem* item = nullptr;
	// Position -2 asks DCMTK to create a new item at the end of the sequence.
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_PlanePositionSequence, item, -2).good());

	Element<std::vector<double>> position(dataset, DCM_ImagePositionPatient);
	position.setTargetSequence(item);
	position.setValue({1, 2, 3});
	EXPECT_EQ(stored(*item, DCM_ImagePositionPatient), "1\\2\\3");
	EXPECT_FALSE(dataset.tagExists(DCM_ImagePositionPatient));

	Element<int> number(dataset, DCM_InstanceNumber);
	number.setTargetSequence(item);
	number.setValue(4);
	EXPECT_EQ(stored(*item, DCM_InstanceNumber), "4");
	EXPECT_FALSE(dataset.tagExists(DCM_InstanceNumber));
	EXPECT_FALSE(number.exists()) << "reading stays on the bound item";
}

// The writer stores nothing. Each call logs once, so two calls give two entries and there is no
// one-time suppression.
TEST(ElementWrite, PixelDataWriterOnlyLogsThatItIsNotImplemented)
{
	CapturingLogSink log;
	DcmDataset dataset;
	Element<DcmPixelData*> pixels(dataset, DCM_PixelData);
	pixels.setValue(nullptr);
	pixels.setValue(nullptr);
	EXPECT_EQ(log.count(Log::Error, "", "Element<DcmPixelData*>::setValue is not implemented. Use DcmData::insert instead."), 2);
	EXPECT_EQ(elementCount(dataset), 0u);
}

TEST(ElementWrite, WrittenValuesReadBack)
{
	DcmDataset dataset;
	Element<Eigen::Vector2d> spacing(dataset, DCM_PixelSpacing);
	spacing.setValue({0.1 + 0.2, 1.0 / 3.0});
	// The tolerances follow the 14 significant digits kept in DS text. 1.0 / 3.0 is stored as
	// 0.33333333333333, about 3e-15 off.
	EXPECT_NEAR(spacing.value().x(), 0.3, 1e-15);
	EXPECT_NEAR(spacing.value().y(), 1.0 / 3.0, 1e-13);
	EXPECT_TRUE(spacing.isValid());

	Element<std::vector<int>> pointer(dataset, DCM_DimensionIndexPointer);
	pointer.setValue({0x0020, 0x9165});
	EXPECT_EQ(pointer.value(), (std::vector<int>{0x0020, 0x9165}));

	Element<PhotometricInterpretation> photometric(dataset, DCM_PhotometricInterpretation);
	for (int n = 0; n <= 6; ++n)
	{
		photometric.setValue(static_cast<PhotometricInterpretation>(n));
		// Writing 0 reads back as 2, because value 0 writes MONOCHROME2, as in the Other case
		// above.
		EXPECT_EQ(static_cast<int>(photometric.value()), n == 0 ? 2 : n);
	}
	Element<Data::Modality> modality(dataset, DCM_Modality);
	// 5 is left out because it writes OT, as out-of-range values do, and so cannot round-trip.
	for (int n : {0, 1, 2, 3, 4, 6, 7, 8})
	{
		modality.setValue(static_cast<Data::Modality>(n));
		EXPECT_EQ(static_cast<int>(modality.value()), n);
	}
}
