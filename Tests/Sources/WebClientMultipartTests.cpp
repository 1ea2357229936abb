// Splitting of WADO-RS multipart answers into datasets, in process.

#include <Dicom/WebClient.h>

#include <Host/Core/Log.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace Tessaron;
using Tessaron::Dicom::WebDetail::readMultipart;

namespace
{
	char const* const contentType = "multipart/related; type=\"application/dicom\"; boundary=B0UND";

	/// A small Part 10 file as bytes, told apart by its SOP Instance UID and optionally Latin-1 text.
	std::string part10(std::string const& sopInstanceUid, bool latin1Name = false)
	{
		DcmFileFormat file;
		DcmDataset& dataset = *file.getDataset();
		dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str());
		if (latin1Name)
		{
			dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
			dataset.putAndInsertString(DCM_PatientName, "M\xfcller^J\xf6rg");
		}
		TestSupport::TempFolder folder("web-multipart");
		std::string const path = (folder / "part.dcm").string();
		EXPECT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	std::string partWithHeaders(std::string const& content)
	{
		return "--B0UND\r\nContent-Type: application/dicom\r\n\r\n" + content + "\r\n";
	}

	std::string sopOf(DcmDataset& dataset)
	{
		OFString uid;
		dataset.findAndGetOFString(DCM_SOPInstanceUID, uid);
		return uid.c_str();
	}

	std::string const endMarker = "--B0UND--\r\n";
}

TEST(WebClientMultipart, TwoPartsInBodyOrderAndTrailerIgnored)
{
	std::string const body = "preamble\r\n" + partWithHeaders(part10("1.2.3.1")) + partWithHeaders(part10("1.2.3.2")) + endMarker +
	                         "epilogue with --B0UND inside";
	auto result = readMultipart(contentType, body);
	ASSERT_TRUE(result) << result.error().message();
	ASSERT_EQ(result.value().size(), 2u);
	EXPECT_EQ(sopOf(*result.value()[0]), "1.2.3.1");
	EXPECT_EQ(sopOf(*result.value()[1]), "1.2.3.2");
}

TEST(WebClientMultipart, BoundaryParameterIsFoundCaseBlindAndLastWins)
{
	std::string const body = partWithHeaders(part10("1.2.3.1")) + endMarker;
	for (char const* type : {"multipart/related; type=\"application/dicom\"; boundary=B0UND",
	                         "multipart/related; type=\"application/dicom\"; Boundary=B0UND",
	                         "multipart/related;boundary=other; BOUNDARY=B0UND"})
	{
		auto result = readMultipart(type, body);
		ASSERT_TRUE(result) << type;
		EXPECT_EQ(result.value().size(), 1u) << type;
	}
}

TEST(WebClientMultipart, QuotedBoundaryIsUnquoted)
{
	std::string const body = partWithHeaders(part10("1.2.3.1")) + endMarker;
	auto result = readMultipart("multipart/related; type=\"application/dicom\"; boundary=\"B0UND\"", body);
	ASSERT_TRUE(result) << result.error().message();
	ASSERT_EQ(result.value().size(), 1u);
	EXPECT_EQ(sopOf(*result.value()[0]), "1.2.3.1");
}

TEST(WebClientMultipart, BodyWithoutAnyPartIsAnError)
{
	for (std::string const& body : {std::string(), std::string("no delimiter here"), endMarker, "preamble\r\n" + endMarker})
	{
		auto result = readMultipart(contentType, body);
		ASSERT_FALSE(result) << body;
		EXPECT_EQ(result.error(), Network::HttpError(0, "The HTTP multipart body does not contain any part")) << body;
	}
}

TEST(WebClientMultipart, RefusalsCarryStatusZero)
{
	struct Case
	{
		std::string type;
		std::string body;
		std::string message;
	};
	std::string const good = part10("1.2.3.1");
	Case const cases[] = {
	    {"multipart/related", "", "Could not determine HTTP multipart boundary"},
	    {"multipart/related; boundary=", "", "Could not determine HTTP multipart boundary"},
	    {"multipart/related; boundary", "", "Could not determine HTTP multipart boundary"},
	    {"multipart/related; boundary=\"\"", "", "Could not determine HTTP multipart boundary"},
	    // a cut transmission: the last part has no following delimiter, earlier parts are dropped
	    {contentType, partWithHeaders(good) + "--B0UND\r\n\r\n" + good,
	     "The HTTP multipart body does not contain the end of a boundary. The transmission might have been interrupted and not all "
	     "data has been transferred."},
	    {contentType, "--B0UND\r\nContent-Type: application/dicom\r\n" + good + "\r\n" + endMarker,
	     "The HTTP multipart body does not contain contain the seperator between header and body."},
	    {contentType, partWithHeaders(good.substr(0, 200)) + endMarker, "Could not convert HTTP multipart to DcmDataset: "},
	};
	for (Case const& c : cases)
	{
		auto result = readMultipart(c.type, c.body);
		ASSERT_FALSE(result) << c.message;
		EXPECT_EQ(result.error().status(), 0);
		EXPECT_EQ(result.error().message().rfind(c.message, 0), 0u) << result.error().message();
	}
}

TEST(WebClientMultipart, PartWithoutHeaderLinesIsRead)
{
	std::string const body = "--B0UND\r\n\r\n" + part10("1.2.3.9") + "\r\n" + endMarker;
	auto result = readMultipart(contentType, body);
	ASSERT_TRUE(result) << result.error().message();
	ASSERT_EQ(result.value().size(), 1u);
	EXPECT_EQ(sopOf(*result.value()[0]), "1.2.3.9");
}

TEST(WebClientMultipart, DelimiterWithBareNewlineWarnsAndStillReads)
{
	CapturingLogSink log;
	std::string const body = "--B0UND\n\r\n\r\n" + part10("1.2.3.7") + "\r\n" + endMarker;
	auto result = readMultipart(contentType, body);
	ASSERT_TRUE(result) << result.error().message();
	ASSERT_EQ(result.value().size(), 1u);
	EXPECT_TRUE(log.contains(Log::Warn, "DicomWeb",
	                         "The HTTP multipart boundary is not followed by a newline. The splitting of message is probably wrong."));
}

TEST(WebClientMultipart, Latin1DatasetsArriveAsUtf8)
{
	std::string const body = partWithHeaders(part10("1.2.3.1", true)) + endMarker;
	auto result = readMultipart(contentType, body);
	ASSERT_TRUE(result);
	ASSERT_EQ(result.value().size(), 1u);
	OFString name, charset;
	result.value()[0]->findAndGetOFString(DCM_PatientName, name);
	result.value()[0]->findAndGetOFString(DCM_SpecificCharacterSet, charset);
	EXPECT_EQ(std::string(name.c_str()), "M\xc3\xbcller^J\xc3\xb6rg");
	EXPECT_EQ(std::string(charset.c_str()), "ISO_IR 192");
}

TEST(WebClientResponse, DescriptionNamesBodyStatusAndTransferError)
{
	using Dicom::WebDetail::describeResponse;
	EXPECT_EQ(describeResponse("", 204, 0, ""), "(No text) (Status: 204)");
	EXPECT_EQ(describeResponse("not here", 404, 0, ""), "not here (Status: 404)");
	EXPECT_EQ(describeResponse("", 0, 1, "Failed to connect"), "(No text) (Status: 0) (Curl: CONNECTION_FAILURE Failed to connect)");
	EXPECT_EQ(describeResponse("", 0, 16, "x"), "(No text) (Status: 0) (Curl: REQUEST_CANCELLED x)");
	EXPECT_EQ(describeResponse("", 0, 42, "x"), "(No text) (Status: 0) (Curl: UNKNOWN_ERROR x)");
}
