// Location texts and URLs: user input, DICOMweb address warnings, URL queries, single attributes.

#include <Dicom/DicomLocationUtils.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

// The table rows check how parseUserInput splits a typed location into scheme, path, query and
// host. It covers local paths with and without a file: prefix, and pacs, http and https addresses.
TEST(LocationUtils, UserInputBecomesUrl)
{
	struct Case
	{
		std::string input;
		std::string scheme;
		std::string path;
		std::string query;
		std::string host;
	};
	// Three rows carry the splitting rules. "/data/a?b?c" splits at the last '?', giving path
	// "/data/a?b" and query "c". The pacs row drops "#5.6" from its query and keeps the port out
	// of the host. A bare absolute path gets the file scheme.
	std::vector<Case> const cases = {
	    {"/data/ct", "file", "/data/ct", "", ""},
	    {"/data/ct?recursive=1", "file", "/data/ct", "recursive=1", ""},
	    {"/data/a?b?c", "file", "/data/a?b", "c", ""},
	    {"/data/ct?recursive=1&ignoreNonDicom=0", "file", "/data/ct", "recursive=1&ignoreNonDicom=0", ""},
	    {"file:///data/ct?recursive=1", "file", "/data/ct", "recursive=1", ""},
	    {"file:/data/ct", "file", "/data/ct", "", ""},
	    {"pacs://pacs.example:11112/ORTHANC?study=1.2&series=3.4#5.6", "pacs", "/ORTHANC", "study=1.2&series=3.4", "pacs.example"},
	    {"http://server:8042/dicom-web", "http", "/dicom-web", "", "server"},
	    {"https://server/dicomweb/studies/1.2?x=1", "https", "/dicomweb/studies/1.2", "x=1", "server"},
	};
	for (Case const& c : cases)
	{
		Filesystem::Url const url = Utils::parseUserInput(c.input);
		EXPECT_EQ(url.scheme(), c.scheme) << c.input;
		EXPECT_EQ(url.path(), c.path) << c.input;
		// toLocalFile is expected to give the path only for the file scheme, and an empty string
		// for pacs, http and https addresses.
		EXPECT_EQ(url.toLocalFile(), c.scheme == "file" ? c.path : std::string()) << c.input;
		EXPECT_EQ(url.query(), c.query) << c.input;
		EXPECT_EQ(url.host(), c.host) << c.input;
	}
	// The table has no fragment column, so this one input checks that the text after '#' comes
	// back as the fragment.
	EXPECT_EQ(Utils::parseUserInput("pacs://h:1/AE?study=1#9").fragment(), "9");
}

TEST(LocationUtils, RelativeFileUrlIsReadAgainstTheWorkingFolder)
{
	// Expected paths are built from the working folder at run time, so the test holds wherever it
	// runs.
	std::string const cwd = std::filesystem::current_path().string();
	struct Case
	{
		std::string input;
		std::string path;
		std::string query;
		std::string fragment;
	};
	// Each row shows one rule for a file: URL without a leading slash. The path is joined to the
	// working folder, "./a/../Data" resolves to cwd + "/Data", and "%20" is decoded to a space. An
	// empty path before the query gives the working folder itself.
	for (Case const& c : {Case{"file:Data?recursive=1", cwd + "/Data", "recursive=1", ""},
	                      Case{"file:Data/CT", cwd + "/Data/CT", "", ""},
	                      Case{"file:./a/../Data?series=1.2#3.4", cwd + "/Data", "series=1.2", "3.4"},
	                      Case{"file:My%20Data", cwd + "/My Data", "", ""},
	                      Case{"file:?recursive=1", cwd, "recursive=1", ""}})
	{
		Filesystem::Url const url = Utils::parseUserInput(c.input);
		EXPECT_EQ(url.scheme(), "file") << c.input;
		EXPECT_EQ(url.toLocalFile(), c.path) << c.input;
		EXPECT_EQ(url.query(), c.query) << c.input;
		EXPECT_EQ(url.fragment(), c.fragment) << c.input;
		EXPECT_EQ(url.host(), "") << c.input;
	}
}

TEST(LocationUtils, OtherTextsAreLocalPathsMadeAbsolute)
{
	std::string const cwd = std::filesystem::current_path().string();
	// The URL prefixes are case-sensitive: an upper-case scheme is a (relative) local path.
	for (std::string const text : {"PACS://host:104/AE", "Https://server/x", "relative/folder", "ftp://host/file"})
	{
		Filesystem::Url const url = Utils::parseUserInput(text);
		EXPECT_EQ(url.scheme(), "file") << text;
		EXPECT_EQ(url.toLocalFile().rfind(cwd, 0), 0u) << text << " -> " << url.toLocalFile();
	}
}

TEST(LocationUtils, DicomWebAddressWarnings)
{
	std::string const scheme = "The url should have a http or https scheme";
	std::string const studies =
	    "The url seems to point to the /studies endpoint. This most likely won't work and the root URL of the DICOMweb "
	    "server should be used (e.g. without /studies)";
	struct Case
	{
		std::string address;
		std::string expected;
	};
	// An empty address gives no warning. Text without an http or https prefix, even with no scheme
	// at all, gives the scheme warning. An http(s) address holding "/studies" anywhere, even
	// inside "/studiesarchive", gives the studies warning; a trailing slash alone gives none.
	for (Case const& c : {Case{"", ""}, Case{"pacs://host:104/AE", scheme}, Case{"server.example/dicomweb", scheme},
	                      Case{"https://server/dicomweb", ""}, Case{"http://server:8042/dicom-web/", ""},
	                      Case{"https://server/dicomweb/studies", studies}, Case{"https://server/dicomweb/studies/1.2/series", studies},
	                      Case{"http://server/studiesarchive", studies}})
		EXPECT_EQ(Utils::checkDicomWebUrlWarnings(c.address), c.expected) << c.address;
}

TEST(LocationUtils, UrlQueriesNameStudySeriesAndInstance)
{
	struct Case
	{
		std::string url;
		Utils::UrlQueries expected;
	};
	std::vector<Case> const cases = {
	    {"file:///d?study=1.2&series=3.4#5.6", {"1.2", "3.4", "5.6"}},
	    {"file:///d?series=3.4", {"", "3.4", ""}},
	    {"file:///d?3.4&study=1.2", {"", "3.4", ""}},
	    {"file:///d#5.6", {"", "", ""}},
	    {"pacs://h:104/AE?cget-retrieve=1", {"", "", ""}},
	    {"pacs://h:104/AE?study=1.2&cget-retrieve=true#7.8", {"1.2", "", "7.8"}},
	    {"pacs://h:104/AE?cget-retrieve=1&series=3.4&study=1.2&series=9.9", {"1.2", "3.4", ""}},
	    {"https://server/dicomweb?study=1.2", {"1.2", "", ""}},
	};
	for (Case const& c : cases)
	{
		Utils::UrlQueries const q = Utils::parseUrlQueries(Utils::parseUserInput(c.url));
		EXPECT_EQ(q.studyInstanceUID, c.expected.studyInstanceUID) << c.url;
		EXPECT_EQ(q.seriesInstanceUID, c.expected.seriesInstanceUID) << c.url;
		EXPECT_EQ(q.sopInstanceUID, c.expected.sopInstanceUID) << c.url;
		EXPECT_TRUE(q == c.expected) << c.url;
	}
	// A differing SOP instance UID alone makes two UrlQueries unequal, so operator== compares all
	// three fields.
	EXPECT_FALSE((Utils::UrlQueries{"1", "2", "3"} == Utils::UrlQueries{"1", "2", "4"}));
}

TEST(LocationUtils, QueryElementReadsTextOrNothing)
{
	DcmDataset dataset;
	// ISO_IR 100 is the character set in which the text values below are stored.
	dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
	dataset.putAndInsertString(DCM_PatientName, "Doe^John");
	dataset.putAndInsertString(DCM_InstitutionName, "K\xf6ln");
	EXPECT_EQ(Utils::queryElement(dataset, DCM_PatientName), std::optional<std::string>("Doe^John"));
	// The single non-ASCII byte stored under ISO_IR 100 is expected back in its two-byte UTF-8
	// form, so queryElement converts from the dataset's character set.
	EXPECT_EQ(Utils::queryElement(dataset, DCM_InstitutionName), std::optional<std::string>("K\xc3\xb6ln")) << "read as UTF-8";
	// An absent element gives std::nullopt, not an empty string.
	EXPECT_EQ(Utils::queryElement(dataset, DCM_PatientID), std::nullopt);
	// The DcmItem overload, with a TagProxy built from group and element numbers, reads the same
	// (0010,0010) element as DCM_PatientName above.
	DcmItem& item = dataset;
	EXPECT_EQ(Utils::queryElement(item, TagProxy(0x0010, 0x0010)), std::optional<std::string>("Doe^John"));
}
