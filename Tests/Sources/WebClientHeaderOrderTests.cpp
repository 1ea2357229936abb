// The DICOMweb client's header stays usable after the DICOM utilities, whose namespace
// Dicom::Utils would otherwise capture the client's unqualified "Utils".

#include <Dicom/DicomUtils.h>
#include <Dicom/WebClient.h>

#include <gtest/gtest.h>

#include <type_traits>

TEST(WebClientHeader, ResultTypesAreTheHostExpectedAfterDicomUtils)
{
	using Tessaron::Dicom::WebClient;
	static_assert(std::is_same_v<WebClient::SearchResult,
	                             Tessaron::Utils::Expected<std::vector<DcmItem>, Tessaron::Network::HttpError>>);
	WebClient::RetrievalResult const result = Tessaron::Network::HttpError(0, "x");
	EXPECT_FALSE(result);
}
