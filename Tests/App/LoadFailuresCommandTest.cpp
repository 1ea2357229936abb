// The command-line host on data that cannot be loaded: it reports and goes on, and never ends
// on a file DCMTK throws on.

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	class TessaronLoadFailures : public testing::Test
	{
	protected:
		Tessaron::TestSupport::ToolResult load(std::string const& location, std::vector<std::string> const& options = {})
		{
			std::vector<std::string> argv = {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(),
			                                 "--plugin", dicomPlugin};
			argv.insert(argv.end(), options.begin(), options.end());
			argv.push_back("load");
			argv.push_back(location);
			return Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"});
		}

		Tessaron::TestSupport::TempFolder folder{"tessaron-load-failures"};
	};

	std::string readBytes(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}

	/// pydicom's DICOMDIR bytes with the length of the first record's Directory Record Type
	/// raised to 255, on which DCMTK's parser throws std::out_of_range.
	std::string throwingDicomdirBytes()
	{
		std::string bytes = readBytes(Tessaron::TestSupport::pydicomDicomdirTests() / "DICOMDIR");
		std::size_t const at = bytes.find(std::string("\x04\x00\x30\x14" "CS\x08\x00" "PATIENT ", 16));
		if (at != std::string::npos)
			bytes[at + 6] = '\xff';
		return at == std::string::npos ? std::string() : bytes;
	}
}

TEST_F(TessaronLoadFailures, ADicomdirDcmtkThrowsOnIsReportedAndTheHostGoesOn)
{
	std::string const bytes = throwingDicomdirBytes();
	ASSERT_FALSE(bytes.empty()) << "pydicom's dicomdirtests are missing (scripts/install-deps.sh installs them)";

	fs::path const alone = folder / "DICOMDIR";
	std::ofstream(alone, std::ios::binary) << bytes;
	auto r = load(alone.string());
	EXPECT_EQ(r.exitCode, 1) << r.combined();
	EXPECT_EQ(r.linesContaining("Could not load file: " + alone.string() + " (").size(), 1u) << r.errorOutput;

	// A valid DICOMDIR whose first CT image is such a file: the rest loads.
	fs::path const copy = folder / "dicomdirtests";
	fs::copy(Tessaron::TestSupport::pydicomDicomdirTests(), copy, fs::copy_options::recursive);
	fs::path const referenced = copy / "77654033" / "CT2" / "17106";
	ASSERT_TRUE(fs::exists(referenced));
	std::ofstream(referenced, std::ios::binary | std::ios::trunc) << bytes;
	r = load((copy / "DICOMDIR").string());
	EXPECT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_GE(r.linesContaining("IMAGE").size(), 2u) << r.output;
	EXPECT_EQ(r.linesContaining(referenced.string() + " (").size(), 1u) << r.errorOutput;
}

TEST_F(TessaronLoadFailures, AnObjectWithoutImageDataIsOneWarning)
{
	fs::path const plan = Tessaron::TestSupport::pydicomTestFile("rtplan.dcm");
	ASSERT_FALSE(plan.empty()) << "pydicom's rtplan.dcm is missing (scripts/install-deps.sh installs it)";
	auto const r = load(plan.string());
	EXPECT_EQ(r.exitCode, 1) << r.combined();
	EXPECT_EQ(r.linesContaining("WARN [DICOM] " + plan.string() + ": SOP class RTPlanStorage holds no image data; not loaded").size(), 1u)
	    << r.errorOutput;
	EXPECT_TRUE(r.linesContaining("BitsAllocated").empty()) << r.errorOutput;
	EXPECT_TRUE(r.linesContaining("Missing mandatory element").empty()) << r.errorOutput;
}

TEST_F(TessaronLoadFailures, AFolderScanSaysWhichFilesItSkipped)
{
	fs::path const structures = Tessaron::TestSupport::pydicomTestFile("rtstruct.dcm");
	ASSERT_FALSE(structures.empty()) << "pydicom's rtstruct.dcm is missing (scripts/install-deps.sh installs it)";
	fs::path const scanned = folder / "scanned";
	fs::create_directories(scanned);
	fs::copy_file(structures, scanned / "rtstruct.dcm");
	std::string const summary = "INFO [DICOM] 1 file skipped (no DICOM File Meta; add ?ignoreNonDicom=0 to read them)";
	std::string const named = "DEBUG [DICOM] Skipped (no DICOM File Meta): " + (scanned / "rtstruct.dcm").string();

	auto r = load(scanned.string());
	EXPECT_EQ(r.exitCode, 1) << r.combined();
	EXPECT_EQ(r.linesContaining(summary).size(), 1u) << r.combined();
	EXPECT_TRUE(r.linesContaining(named).empty()) << r.combined();

	r = load(scanned.string(), {"-v"});
	EXPECT_EQ(r.linesContaining(summary).size(), 1u) << r.combined();
	EXPECT_EQ(r.linesContaining(named).size(), 1u) << r.combined();

	// As the message says: read, the file gives its structures.
	r = load(scanned.string() + "?ignoreNonDicom=0");
	EXPECT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_TRUE(r.linesContaining("skipped").empty()) << r.combined();
}

TEST_F(TessaronLoadFailures, MissingPathsAndFilesThatAreNotDicomAreNamedSo)
{
	fs::path const text = folder / "notes.txt";
	std::ofstream(text, std::ios::binary) << "hello, this is no DICOM file\n";
	fs::path const gzip = folder / "notes.txt.gz";
	std::ofstream(gzip, std::ios::binary) << std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03notes.txt\x00\x01\x02\x03\x04\x05\x06\x07", 27);
	fs::path const missing = folder / "missing";

	struct Case
	{
		fs::path path;
		std::string line;
	};
	for (Case const& c : {Case{missing, "ERROR [DICOM] No such file or directory: " + missing.string()},
	                      Case{text, "ERROR [DICOM] Not a DICOM file: " + text.string()},
	                      Case{gzip, "ERROR [DICOM] Not a DICOM file: " + gzip.string()}})
	{
		SCOPED_TRACE(c.path.string());
		auto const r = load(c.path.string());
		EXPECT_EQ(r.exitCode, 1) << r.combined();
		EXPECT_EQ(r.linesContaining(c.line).size(), 1u) << r.combined();
		EXPECT_TRUE(r.linesContaining("Could not load file").empty()) << r.combined();
		EXPECT_TRUE(r.linesContaining("DcmElement").empty()) << r.combined();    // DCMTK's words only with -v
	}

	// DCMTK's own message: at Debug in category DCMTK in the host's log, and in "dcmtk.log" beside it.
	fs::path const logFile = folder / "host.log";
	auto const r = load(text.string(), {"-v", "--log-file", logFile.string()});
	EXPECT_EQ(r.linesContaining("ERROR [DICOM] Not a DICOM file: " + text.string()).size(), 1u) << r.combined();
	EXPECT_EQ(r.linesContaining("DEBUG [DCMTK] DcmElement: Unknown Tag & Data").size(), 1u) << r.combined();
	EXPECT_NE(readBytes(folder / "dcmtk.log").find("DcmElement: Unknown Tag & Data"), std::string::npos);
}
