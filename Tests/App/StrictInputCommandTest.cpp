// The command-line host with the DICOM plug-in: wrong parameters, attributes and locations end a
// command before anything is read or written; help lists the algorithms' own parameters;
// --version names the libraries; loading a plug-in is not reported by default.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;
using TestSupport::SeriesSpec;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	// Writes a 6×6, two-slice CT before each test. run puts the executable, a --settings path in
	// the scratch folder and --plugin ahead of the test's words.
	class TessaronStrict : public testing::Test
	{
	protected:
		void SetUp() override { TestSupport::writeSeries(SeriesSpec::ct(6, 6, 2), folder / "ct"); }

		TestSupport::ToolResult run(std::vector<std::string> args)
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin});
			return TestSupport::runTool(args, {"TCP_NODELAY=1"});
		}

		// Location of the fixture's CT series, given to the commands as a plain path.
		std::string ct() const { return (folder / "ct").string(); }

		TestSupport::TempFolder folder{"tessaron-strict"};
	};

	// Counts newline characters, so one line ending in '\n' counts as 1, and a last line without
	// '\n' adds nothing.
	std::size_t countLines(std::string const& text)
	{
		return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
	}
}

TEST_F(TessaronStrict, WrongInputEndsTheCommandWithExitTwoAndOneLine)
{
	// No refused command may create this file; the accepted save at the end must create it.
	std::string const target = (folder / "out.dcm").string();
	// A file: location whose "recursive" subquery is a word rather than 0 or 1.
	std::string const recursiveWord = "file:" + ct() + "?recursive=true";
	struct Case
	{
		std::vector<std::string> args;
		// A message ending in "\n" pins the whole line. One without it checks only how the line
		// begins.
		std::string message;    // the whole line after "tessaron COMMAND: " starts with it
	};
	// Covers an unknown parameter, out-of-range or unknown values, unusable file-name formats,
	// writer parameters given to a read, mistyped attribute keywords, attributes the writer sets
	// itself, an instance UID for several files, and bad location subqueries.
	std::vector<Case> const cases = {
	    {{"load", ct(), "--set", "compresion=6"},
	     "--set compresion=6: DICOM.DicomIOAlgorithmFolder has no parameter compresion; its parameters are reconstructVolume, "},
	    {{"save", ct(), target, "--write-set", "compresion=6"},
	     "--write-set compresion=6: DICOM.DicomIOAlgorithmFile has no parameter compresion; its parameters are "},
	    {{"save", ct(), target, "--write-set", "compression=12"},
	     "--write-set compression=12: not allowed; compression is one of 0 (Implicit VR Little Endian), 1 (Explicit VR Little "
	     "Endian), 2 (Deflated Explicit VR Little Endian), 3 (Explicit VR Big Endian), 4 (JPEG Baseline (Process 1) for 8-bit "
	     "data or JPEG Extended (Process 2 & 4)), 5 (JPEG Lossless (Process 14 SV1)), 6 (JPEG-LS Lossless), 7 (JPEG-LS "
	     "Near-Lossless), 8 (JPEG 2000), 9 (JPEG 2000 Lossless Only)\n"},
	    {{"save", ct(), target, "--folder", "--write-set", "compression=JPEG"}, "--write-set compression=JPEG: not allowed; compression is one of 0 ("},
	    {{"save", ct(), target, "--write-set", "compressionQuality=101"},
	     "--write-set compressionQuality=101: not allowed; compressionQuality is an int from 1 to 100\n"},
	    // A file-name format that cannot be used: before anything is read (the location does not exist).
	    {{"save", ct() + "-missing", target, "--folder", "--write-set", "filenameFormat=A$0"},
	     "The given filename format 'A$0' cannot be parsed. The format is 'prefix$0*$suffix'.\n"},
	    {{"save", ct() + "-missing", target, "--folder", "--write-set", "filenameFormat=../IM$00$"},
	     "The given filename format '../IM$00$' would write outside the target folder"},
	    // Writer parameters act only on a write: a read would take them and do nothing.
	    {{"load", ct(), "--set", "compression=6"},
	     "--set compression=6: compression acts only when writing (give it to 'tessaron save' as --write-set)\n"},
	    {{"load", ct(), "--set", "filenameFormat=IMG%d"}, "--set filenameFormat=IMG%d: filenameFormat acts only when writing"},
	    {{"save", ct(), target, "--set", "compressionQuality=50"}, "--set compressionQuality=50: compressionQuality acts only when writing"},
	    {{"load", ct(), "--set", "reconstructVolume=perhaps"}, "--set reconstructVolume=perhaps: not allowed; reconstructVolume is true or false\n"},
	    {{"load", ct(), "--set", "extensions/VOI LUT=2"}, "--set extensions/VOI LUT=2: not allowed; extensions/VOI LUT is true or false\n"},
	    {{"save", ct(), target, "--tag", "PatientNme=Doe"},
	     "Unknown attribute keyword in Tags: PatientNme (use DICOM keywords such as PatientName, or tags written as gggg,eeee)\n"},
	    {{"load", ct(), "--tag", "StudyDescription=x", "--tag", "Modalty=CT"}, "Unknown attribute keyword in Tags: Modalty ("},
	    {{"save", ct(), target, "--tag", "Rows=5"}, "--tag Rows=5: Rows is set by the writer from the image and cannot be given (the writer sets Rows, Columns, "},
	    {{"save", ct(), target, "--tag", "BitsAllocated=8"}, "--tag BitsAllocated=8: BitsAllocated is set by the writer"},
	    {{"save", ct(), target, "--tag", "0008,0016=1.2.3"}, "--tag 0008,0016=1.2.3: SOPClassUID is set by the writer"},
	    // What each instance is and what its values and geometry mean are the writer's too.
	    {{"save", ct(), target, "--tag", "PlanarConfiguration=1"}, "--tag PlanarConfiguration=1: PlanarConfiguration is set by the writer"},
	    {{"save", ct(), target, "--tag", "RescaleSlope=2"}, "--tag RescaleSlope=2: RescaleSlope is set by the writer"},
	    {{"save", ct(), target, "--tag", "0028,1052=-5"}, "--tag 0028,1052=-5: RescaleIntercept is set by the writer"},
	    {{"save", ct(), target, "--tag", "RescaleType=HU"}, "--tag RescaleType=HU: RescaleType is set by the writer"},
	    {{"save", ct(), target, "--folder", "--tag", "PixelSpacing=2\\2"}, "--tag PixelSpacing=2\\2: PixelSpacing is set by the writer"},
	    {{"save", ct(), target, "--tag", "MediaStorageSOPInstanceUID=1.2.3"},
	     "--tag MediaStorageSOPInstanceUID=1.2.3: MediaStorageSOPInstanceUID is set by the writer"},
	    {{"save", ct(), target, "--folder", "--tag", "SOPInstanceUID=1.2.3.4"},
	     "--tag SOPInstanceUID=1.2.3.4: SOPInstanceUID names one instance and cannot be given when several are written "
	     "(--folder writes one file per slice)\n"},
	    {{"save", ct(), target, "--folder", "--tag", "0008,0018=1.2.3.4"}, "--tag 0008,0018=1.2.3.4: SOPInstanceUID names one instance"},
	    {{"load", recursiveWord}, "'recursive' subquery must be an integer, 1 to read subfolders too, 0 not to (got: true)\n"},
	    {{"save", recursiveWord, target}, "'recursive' subquery must be an integer, 1 to read subfolders too, 0 not to (got: true)\n"},
	    {{"load", ct() + "##file:" + ct() + "?ignoreNonDicom=no"}, "'ignoreNonDicom' subquery must be either 0 or 1 (got: no)\n"},
	};
	for (Case const& c : cases)
	{
		auto const r = run(c.args);
		// Builds the prefix "tessaron load: " or "tessaron save: " from the command word.
		std::string const head = "tessaron " + c.args.front() + ": ";
		EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args) << r.errorOutput;
		// rfind(text, 0) == 0 holds only when stderr begins with the command prefix followed by
		// the expected message.
		EXPECT_EQ(r.errorOutput.rfind(head + c.message, 0), 0u) << testing::PrintToString(c.args) << "\n" << r.errorOutput;
		// With the newline count at 1, the refusal is a single line and nothing else reached
		// stderr.
		EXPECT_EQ(countLines(r.errorOutput), 1u) << r.errorOutput;
		EXPECT_EQ(r.output, "") << testing::PrintToString(c.args);
		// A refusal must come before any write, so the target never appears.
		EXPECT_FALSE(fs::exists(target)) << testing::PrintToString(c.args);
	}

	// What the checks let through still works: a write-only parameter, a known attribute inside a
	// sequence, a tag by number, a thickness the source may not know.
	auto const r = run({"save", ct(), target, "--write-set", "compression=6", "--write-set", "compressionQuality=100",
	                    "--write-set", "referencedFiles=" + ct(), "--tag",
	                    "0010,0020=ID-7", "--tag", "ReferencedStudySequence/ReferencedSOPInstanceUID=1.2.3", "--tag",
	                    "SliceThickness=3"});
	// The save that passes every check must exit 0 and write the single file.
	EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_TRUE(fs::exists(target));
}

// SOP Instance UID names one instance: given for one written file it is taken, for a location
// that gives several writes it ends the command once they are known, before anything is written.
// The Frame of Reference UID is the whole set's and reaches every file.
TEST_F(TessaronStrict, InstanceUidOnlyForOneInstanceFrameOfReferenceForAll)
{
	SeriesSpec mr = SeriesSpec::mr(6, 6, 1);
	mr.seedUids(5);
	TestSupport::writeSeries(mr, folder / "mr");
	// Joins the two-slice CT and the one-slice MR with "##". As the expected message says, these
	// give two writes, so one instance UID cannot be used.
	std::string const two = ct() + "##" + (folder / "mr").string();
	std::string const target = (folder / "two.dcm").string();
	auto r = run({"save", two, target, "--tag", "SOPInstanceUID=1.2.3.4"});
	EXPECT_EQ(r.exitCode, 2) << r.errorOutput;
	// The whole of stderr must be this one line, ending in the number of writes.
	EXPECT_EQ(r.errorOutput, "tessaron save: --tag SOPInstanceUID=1.2.3.4: SOPInstanceUID names one instance and cannot be given "
	                         "when several are written (" + two + " gives 2 writes)\n");
	EXPECT_FALSE(fs::exists(target));
	// Besides the target, no second numbered file ("two-2.dcm") may have been written before the
	// refusal.
	EXPECT_FALSE(fs::exists(folder / "two-2.dcm"));

	std::string const one = (folder / "one.dcm").string();
	// A single-file save takes both the given SOP Instance UID and the Frame of Reference UID.
	r = run({"save", ct(), one, "--tag", "SOPInstanceUID=1.2.3.4", "--tag", "FrameOfReferenceUID=1.2.3.77"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const file = TestSupport::readFile(one);
	ASSERT_TRUE(file);
	EXPECT_EQ(TestSupport::firstText(*file->getDataset(), DCM_SOPInstanceUID), "1.2.3.4");
	EXPECT_EQ(TestSupport::firstText(*file->getDataset(), DCM_FrameOfReferenceUID), "1.2.3.77");

	fs::path const slices = folder / "slices";
	// A folder save writes one file per slice. Each must carry the given Frame of Reference UID,
	// and the two-slice CT gives two files.
	r = run({"save", ct(), slices.string(), "--folder", "--tag", "FrameOfReferenceUID=1.2.3.77"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	std::size_t files = 0;
	for (auto const& entry : fs::directory_iterator(slices))
	{
		auto const slice = TestSupport::readFile(entry.path());
		ASSERT_TRUE(slice) << entry.path();
		EXPECT_EQ(TestSupport::firstText(*slice->getDataset(), DCM_FrameOfReferenceUID), "1.2.3.77") << entry.path();
		++files;
	}
	EXPECT_EQ(files, 2u);
}

TEST_F(TessaronStrict, HelpListsTheAlgorithmsOwnParameters)
{
	// The reader's parameters are those that act on a read: no writer parameter among them.
	auto r = run({"load", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// In load help, the reader's heading, its own parameters with type and default, and an
	// extension entry must appear.
	for (char const* text : {"Usage: tessaron load LOCATION", "Parameters of the reader, for --set (DICOM.DicomIOAlgorithmFolder):\n",
	                         "  reconstructVolume ", "bool, default true  (Reconstruct volume)\n", "  autoCropSegmentations ",
	                         "  extensions/Clinical Trial Subject "})
		EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
	// Writer-only parameters and their choices must not appear in load help.
	for (char const* text : {"  location ", "  compression", "  filenameFormat ", "JPEG-LS Lossless"})
		EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n" << r.output;

	// Every option of save is in its help; the writer lists its parameters, the reader does not.
	r = run({"save", "--help", "--folder"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	std::string const writerHeading = "Parameters of the writer, for --write-set (DICOM.DicomIOAlgorithmFolder):\n";
	std::string const readerHeading = "Parameters of the reader, for --set (DICOM.DicomIOAlgorithmFolder):\n";
	// save help holds a writer part and a reader part, and the writer part must come first so the
	// two can be split between the headings.
	std::size_t const writerAt = r.output.find(writerHeading);
	std::size_t const readerAt = r.output.find(readerHeading);
	ASSERT_NE(writerAt, std::string::npos) << r.output;
	ASSERT_NE(readerAt, std::string::npos) << r.output;
	ASSERT_LT(writerAt, readerAt) << r.output;
	// The usage line is the first line of output. The option list is everything before the writer
	// heading.
	std::string const usage = r.output.substr(0, r.output.find('\n'));
	std::string const options = r.output.substr(0, writerAt);
	for (char const* option : {"--folder", "--force", "--new-series", "--algorithm", "--set", "--write-set", "--tag"})
	{
		// Each option must appear in the usage as "[--opt" and in the option list as an indented
		// "--opt " entry.
		EXPECT_NE(usage.find(std::string("[") + option), std::string::npos) << option << "\n" << usage;
		EXPECT_NE(options.find(std::string("\n  ") + option + " "), std::string::npos) << option << "\n" << options;
	}
	std::string const writerPart = r.output.substr(writerAt, readerAt - writerAt);
	std::string const readerPart = r.output.substr(readerAt);
	// Compression with its choices, compressionQuality with its default and range, and
	// filenameFormat with its empty default appear only in the writer part.
	for (char const* text : {"  compression ", "  5   JPEG Lossless (Process 14 SV1)\n", "  compressionQuality ", "int, default 90, 1 to 100\n",
	                         "  filenameFormat ", "text, default \"\"\n"})
	{
		EXPECT_NE(writerPart.find(text), std::string::npos) << text << "\n" << writerPart;
		EXPECT_EQ(readerPart.find(text), std::string::npos) << text << "\n" << readerPart;
	}
	// ... and the writer leaves out what acts only on reading; the extensions act on both.
	for (char const* text : {"  reconstructVolume ", "  ignoreDuplicateFrames ", "  autoCropSegmentations "})
	{
		EXPECT_EQ(writerPart.find(text), std::string::npos) << text << "\n" << writerPart;
		EXPECT_NE(readerPart.find(text), std::string::npos) << text << "\n" << readerPart;
	}
	// The extension entries act on both reading and writing, so they appear in both parts.
	for (std::string const& part : {writerPart, readerPart})
		EXPECT_NE(part.find("  extensions/Clinical Trial Subject "), std::string::npos) << part;

	// Every option of load is in its help.
	r = run({"load", "--help"});
	// Takes the option list of load help as everything before the reader heading.
	std::string const loadOptions = r.output.substr(0, r.output.find("Parameters of the reader"));
	for (char const* option : {"--algorithm", "--set", "--tag", "--json"})
		EXPECT_NE(loadOptions.find(std::string("\n  ") + option + " "), std::string::npos) << option << "\n" << loadOptions;

	r = run({"load", "--help", "--algorithm", "DICOM.NoSuchReader"});
	// Help for a reader that cannot be made still exits 0 and says so on stdout rather than
	// failing.
	EXPECT_EQ(r.exitCode, 0);
	EXPECT_NE(r.output.find("no algorithm DICOM.NoSuchReader can be made"), std::string::npos) << r.output;

	// -v after "algorithms" is its own: parameters for each algorithm, no debug log.
	r = run({"algorithms", "-v"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// Finds the File algorithm's line followed by its first parameter. The compression choice 7 is
	// then sought from there on, so it must belong to this algorithm's list.
	std::size_t const file = r.output.find("DICOM.DicomIOAlgorithmFile  \"IO;DICOM File\"  IO\n    reconstructVolume ");
	ASSERT_NE(file, std::string::npos) << r.output;
	EXPECT_NE(r.output.find("      7   JPEG-LS Near-Lossless\n", file), std::string::npos) << r.output;
	EXPECT_NE(r.output.find("DICOM.RTStructureToLabelMap  \"Segmentation;Convert RTStructureSet to LabelMap\"\n    ("), std::string::npos)
	    << r.output;
	// Here -v lists parameters. It does not switch on the host's debug log the way a -v before the
	// command does.
	EXPECT_EQ(r.errorOutput.find("DEBUG"), std::string::npos) << r.errorOutput;
}

TEST_F(TessaronStrict, VersionNamesHostPluginAndLibraries)
{
	auto const r = run({"--version"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// The DCMTK version comes from DCMTK's own header macro, so the check follows the DCMTK the
	// test was built against.
	std::string const head = "tessaron host 4.5\nplugin Tessaron.Dicom 4.5.0 (DCMTK " OFFIS_DCMTK_VERSION_STRING ", OpenJPEG ";
	ASSERT_EQ(r.output.substr(0, head.size()), head) << r.output;
	// The OpenJPEG version the build found: 2.x.y.
	std::string const openJpeg = r.output.substr(head.size());
	EXPECT_EQ(openJpeg.substr(0, 2), "2.") << r.output;
	// The first character that is neither a digit nor a dot must be the closing ')'. For
	// "2.5.0)\n" (7 characters), it is at 5, which is 7 − 2.
	EXPECT_EQ(openJpeg.find_first_not_of("0123456789."), openJpeg.size() - 2) << r.output;
	EXPECT_EQ(openJpeg.substr(openJpeg.size() - 2), ")\n") << r.output;
}

TEST_F(TessaronStrict, LoadingThePluginIsNotReportedByDefault)
{
	// With no -v, loading the plug-in leaves no "Loaded plugin" line on stderr.
	auto r = run({"load", ct()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_EQ(r.errorOutput.find("Loaded plugin"), std::string::npos) << r.errorOutput;

	// A -v before the command switches on the debug log, which then reports the plug-in with its
	// name and origin.
	r = run({"-v", "load", ct()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_NE(r.errorOutput.find("DEBUG [PluginManager] Loaded plugin 'Tessaron.Dicom' from "), std::string::npos) << r.errorOutput;
}
