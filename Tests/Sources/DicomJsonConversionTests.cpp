// Conversion of DICOM JSON model objects (QIDO-RS answers) into DCMTK items.

#include <Dicom/DicomJson.h>

#include <Host/Core/Log.h>
#include <Host/Testing/CapturingLogSink.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using Tessaron::Dicom::WebDetail::convertJsonToDcmItem;

namespace
{
	/// The element's value as DCMTK writes it (values joined by "\"), "" for an empty element,
	/// nothing when the element is absent.
	std::optional<std::string> valueOf(DcmItem& item, DcmTagKey const& key)
	{
		DcmElement* element = nullptr;
		if (item.findAndGetElement(key, element).bad() || !element)
			return std::nullopt;
		OFString text;
		element->getOFStringArray(text);
		return std::string(text.c_str());
	}

	std::vector<CapturingLogSink::Entry> webLog(CapturingLogSink const& log, int level)
	{
		std::vector<CapturingLogSink::Entry> result;
		for (auto const& entry : log.entries())
			if (entry.category == "DicomWeb" && entry.level == level)
				result.push_back(entry);
		return result;
	}

	struct ConversionCase
	{
		char const* name;
		char const* json;
		DcmTagKey tag;
		std::optional<std::string> value;    // nothing: the element must be absent
		char const* errorPrefix;             // "" : no error message at all
	};

	std::ostream& operator<<(std::ostream& out, ConversionCase const& c) { return out << c.name; }

	class DicomJsonConversion : public ::testing::TestWithParam<ConversionCase>
	{
	};

	// clang-format off
	ConversionCase const conversionCases[] = {
	    {"UidValue", R"({"0020000D": {"vr": "UI", "Value": ["1.2.3"]}})", DCM_StudyInstanceUID, "1.2.3", ""},
	    {"TwoCodeStrings", R"({"00080008": {"vr": "CS", "Value": ["A", "B"]}})", DCM_ImageType, "A\\B", ""},
	    {"StringWithoutValue", R"({"00080060": {"vr": "CS"}})", DCM_Modality, "", ""},
	    {"StringWithEmptyValue", R"({"00080060": {"vr": "CS", "Value": []}})", DCM_Modality, "", ""},
	    {"StringWithNullValue", R"({"00080060": {"vr": "CS", "Value": null}})", DCM_Modality, "", ""},
	    {"StringEntryNull", R"({"00080060": {"vr": "CS", "Value": [null]}})", DCM_Modality, std::nullopt,
	     "Invalid json for tag 00080060: [json.exception.type_error.302] type must be string, but is null"},
	    {"StringEntryNumber", R"({"00080060": {"vr": "CS", "Value": [3]}})", DCM_Modality, std::nullopt,
	     "Invalid json for tag 00080060: [json.exception.type_error.302] type must be string, but is number"},
	    {"LowerCaseVr", R"({"00280010": {"vr": "us", "Value": [512]}})", DCM_Rows, "512", ""},
	    {"MissingVr", R"({"00280010": {"Value": [512]}})", DCM_Rows, std::nullopt, "Invalid json for tag 00280010: [json.exception.out_of_range.403]"},
	    {"KeyHalfReadUpToNonHexDigit", R"({"0020000G": {"vr": "UL", "Value": [5]}})", DcmTagKey(0x0020, 0x0000), "5", ""},
	    {"FloatOne", R"({"00089459": {"vr": "FL", "Value": [1.5]}})", DCM_RecommendedDisplayFrameRateInFloat, "1.5", ""},
	    {"FloatTwo", R"({"00089459": {"vr": "FL", "Value": [1, 2.5]}})", DCM_RecommendedDisplayFrameRateInFloat, "1\\2.5", ""},
	    {"FloatFromBoolean", R"({"00089459": {"vr": "FL", "Value": [true]}})", DCM_RecommendedDisplayFrameRateInFloat, "1", ""},
	    {"FloatFromString", R"({"00089459": {"vr": "FL", "Value": ["1"]}})", DCM_RecommendedDisplayFrameRateInFloat, std::nullopt,
	     "Invalid json for tag 00089459: [json.exception.type_error.302] type must be number, but is string"},
	    {"DoubleRefusesBoolean", R"({"00081163": {"vr": "FD", "Value": [true]}})", DCM_TimeRange, std::nullopt,
	     "Invalid json for tag 00081163: [json.exception.type_error.302] type must be number, but is boolean"},
	    {"DoubleTwo", R"({"00081163": {"vr": "FD", "Value": [0.25, 4]}})", DCM_TimeRange, "0.25\\4", ""},
	    {"UnsignedShortKeepsLowBits", R"({"00280010": {"vr": "US", "Value": [65536]}})", DCM_Rows, "0", ""},
	    {"SignedShortNegative", R"({"00189219": {"vr": "SS", "Value": [-1]}})", DCM_TagAngleSecondAxis, "-1", ""},
	    {"UnsignedLongEmptyValue", R"({"00081161": {"vr": "UL", "Value": []}})", DCM_SimpleFrameList, "", ""},
	    {"SignedLongThreeValues", R"({"00186020": {"vr": "SL", "Value": [1, -2, 3]}})", DCM_ReferencePixelX0, "1\\-2\\3", ""},
	    {"DecimalFromText", R"({"00180050": {"vr": "DS", "Value": ["0.5"]}})", DCM_SliceThickness, "0.500000", ""},
	    {"DecimalNumbers", R"({"00180050": {"vr": "DS", "Value": [1, 2]}})", DCM_SliceThickness, "1.000000\\2.000000", ""},
	    {"DecimalTinyBecomesZero", R"({"00180050": {"vr": "DS", "Value": [0.0000001]}})", DCM_SliceThickness, "0.000000", ""},
	    {"DecimalNotANumber", R"({"00180050": {"vr": "DS", "Value": ["abc"]}})", DCM_SliceThickness, std::nullopt,
	     "'00180050' contains invalid characters fro a DICOM tag, ignoring: "},
	    {"IntegerFromText", R"({"00200013": {"vr": "IS", "Value": ["42"]}})", DCM_InstanceNumber, "42", ""},
	    {"IntegerFractionCut", R"({"00200013": {"vr": "IS", "Value": [42.9]}})", DCM_InstanceNumber, "42", ""},
	    {"IntegerLeadingBlank", R"({"00200013": {"vr": "IS", "Value": [" 7"]}})", DCM_InstanceNumber, "7", ""},
	    {"IntegerTwo", R"({"00200013": {"vr": "IS", "Value": [1, "-2"]}})", DCM_InstanceNumber, "1\\-2", ""},
	    {"NameAlphabetic", R"({"00100010": {"vr": "PN", "Value": [{"Alphabetic": "Doe^John"}]}})", DCM_PatientName, "Doe^John", ""},
	    {"NameTwo", R"({"00100010": {"vr": "PN", "Value": [{"Alphabetic": "A"}, {"Alphabetic": "B"}]}})", DCM_PatientName, "A\\B", ""},
	    {"NameAlphabeticAndPhonetic", R"({"00100010": {"vr": "PN", "Value": [{"Alphabetic": "A", "Phonetic": "P"}]}})", DCM_PatientName, "A==P", ""},
	    {"NameAllGroups", R"({"00100010": {"vr": "PN", "Value": [{"Alphabetic": "A", "Ideographic": "I", "Phonetic": "P"}]}})", DCM_PatientName, "A=I=P", ""},
	    {"NameIdeographicOnly", R"({"00100010": {"vr": "PN", "Value": [{"Ideographic": "I"}]}})", DCM_PatientName, "=I", ""},
	    {"NamePlainString", R"({"00100010": {"vr": "PN", "Value": ["Doe^Jane"]}})", DCM_PatientName, "Doe^Jane", ""},
	    {"NameNullEntry", R"({"00100010": {"vr": "PN", "Value": [null]}})", DCM_PatientName, "", ""},
	    {"NameWithoutValue", R"({"00100010": {"vr": "PN"}})", DCM_PatientName, "", ""},
	    {"NameGroupNotAString", R"({"00100010": {"vr": "PN", "Value": [{"Alphabetic": 3}]}})", DCM_PatientName, std::nullopt,
	     "Invalid json for tag 00100010: [json.exception.type_error.302] type must be string, but is number"},
	    {"AttributeTag", R"({"00280009": {"vr": "AT", "Value": ["00100010"]}})", DCM_FrameIncrementPointer, "(0010,0010)", ""},
	    {"AttributeTagTwo", R"({"00280009": {"vr": "AT", "Value": ["00100010", "7FE00010"]}})", DCM_FrameIncrementPointer, "(0010,0010)\\(7fe0,0010)", ""},
	    {"AttributeTagNotHex", R"({"00280009": {"vr": "AT", "Value": ["0010001X"]}})", DCM_FrameIncrementPointer, std::nullopt,
	     "'00280009' contains invalid characters fro a DICOM tag, ignoring: "},
	    {"SequenceSkippedSilently", R"({"00081140": {"vr": "SQ", "Value": [{}]}})", DCM_ReferencedImageSequence, std::nullopt, ""},
	    {"InlineBinaryUnsupported", R"({"00020001": {"vr": "OB", "InlineBinary": "AAE="}})", DCM_FileMetaInformationVersion, std::nullopt,
	     "Unsupported VR OB for tag 00020001"},
	    {"BulkDataGivesEmptyText", R"({"0008030E": {"vr": "UT", "BulkDataURI": "http://x/y"}})", DCM_PrivateDataElementDescription, "", ""},
	    {"PrivateTagUnknownToDictionary", R"({"00091001": {"vr": "LO", "Value": ["x"]}})", DcmTagKey(0x0009, 0x1001), std::nullopt,
	     "Could not convert '00091001': "},
	    {"ShortKey", R"({"0010001": {"vr": "PN", "Value": ["x"]}})", DCM_PatientName, std::nullopt, "'0010001' is not a valid DICOM tag, ignoring."},
	    {"KeyWithoutHexDigits", R"({"XXXX0010": {"vr": "PN", "Value": ["x"]}})", DCM_PatientName, std::nullopt,
	     "'XXXX0010' contains invalid characters fro a DICOM tag, ignoring: "},
	    {"LowerCaseKeyReplacesUpperCase", R"({"0020000D": {"vr": "UI", "Value": ["1"]}, "0020000d": {"vr": "UI", "Value": ["2"]}})",
	     DCM_StudyInstanceUID, "2", ""},
	};
	// clang-format on
}

TEST_P(DicomJsonConversion, ConvertsOneAttribute)
{
	ConversionCase const& c = GetParam();
	CapturingLogSink log;
	DcmItem item = convertJsonToDcmItem(nlohmann::json::parse(c.json));

	EXPECT_EQ(valueOf(item, c.tag), c.value);
	auto const errors = webLog(log, Log::Error);
	if (std::string(c.errorPrefix).empty())
		EXPECT_TRUE(errors.empty()) << errors.front().message;
	else
	{
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors.front().message.rfind(c.errorPrefix, 0), 0u) << errors.front().message;
	}
}

INSTANTIATE_TEST_SUITE_P(Table, DicomJsonConversion, ::testing::ValuesIn(conversionCases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(DicomJsonConversionObject, KeepsEveryAttributeThatConverts)
{
	CapturingLogSink log;
	auto const json = nlohmann::json::parse(R"({
		"00080020": {"vr": "DA", "Value": ["20240102"]},
		"00080060": {"vr": "CS", "Value": [null]},
		"00100010": {"vr": "PN", "Value": [{"Alphabetic": "Doe^John"}]},
		"00280010": {"vr": "US", "Value": [4]},
		"00280011": {"vr": "US", "Value": [5]}
	})");
	DcmItem item = convertJsonToDcmItem(json);
	EXPECT_EQ(item.card(), 4u);
	EXPECT_EQ(valueOf(item, DCM_StudyDate), "20240102");
	EXPECT_EQ(valueOf(item, DCM_PatientName), "Doe^John");
	EXPECT_EQ(valueOf(item, DCM_Columns), "5");
	EXPECT_EQ(webLog(log, Log::Error).size(), 1u);
}

TEST(DicomJsonConversionObject, EmptyObjectGivesEmptyItemSilently)
{
	CapturingLogSink log;
	DcmItem item = convertJsonToDcmItem(nlohmann::json::object());
	EXPECT_EQ(item.card(), 0u);
	EXPECT_TRUE(webLog(log, Log::Error).empty());
}

TEST(DicomJsonConversionObject, ArrayInputReportsEveryElementAsBadKey)
{
	CapturingLogSink log;
	DcmItem item = convertJsonToDcmItem(nlohmann::json::parse("[1, 2]"));
	EXPECT_EQ(item.card(), 0u);
	auto const errors = webLog(log, Log::Error);
	ASSERT_EQ(errors.size(), 2u);
	EXPECT_EQ(errors[0].message, "'0' is not a valid DICOM tag, ignoring.");
	EXPECT_EQ(errors[1].message, "'1' is not a valid DICOM tag, ignoring.");
}

TEST(DicomJsonConversionObject, NonAsciiTextStaysUtf8)
{
	// JSON text is UTF-8 already; the final character-set conversion must not damage it.
	auto const json = nlohmann::json::parse(R"({"00100010": {"vr": "PN", "Value": [{"Alphabetic": "M\u00fcller"}]}})");
	DcmItem item = convertJsonToDcmItem(json);
	EXPECT_EQ(valueOf(item, DCM_PatientName), "M\xc3\xbcller");
}
