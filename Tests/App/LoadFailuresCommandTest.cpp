// The command-line host on data that cannot be loaded: it reports and goes on, never ends on a
// file DCMTK throws on, and says why when nothing loads.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <dcmtk/dcmdata/dcdirrec.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	class TessaronLoadFailures : public testing::Test
	{
	protected:
		Tessaron::TestSupport::ToolResult load(std::string const& location, std::vector<std::string> const& options = {},
		                                       std::chrono::seconds timeout = std::chrono::seconds(120), bool json = false)
		{
			std::vector<std::string> argv = {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(),
			                                 "--plugin", dicomPlugin};
			argv.insert(argv.end(), options.begin(), options.end());
			argv.push_back("load");
			argv.push_back(location);
			if (json)
				argv.push_back("--json");
			return Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"}, timeout);
		}

		/// What a load of `location` with `option` ("", "-v" or "--json") tells: the lines on
		/// stderr, or the texts of the JSON document's messages; `r` gets the run.
		std::vector<std::string> messageLines(fs::path const& location, std::string const& option, Tessaron::TestSupport::ToolResult& r)
		{
			bool const json = option == "--json";
			r = load(location.string(), option == "-v" ? std::vector<std::string>{option} : std::vector<std::string>{},
			         std::chrono::seconds(120), json);
			std::vector<std::string> lines;
			if (json && r.exitCode == 0)
			{
				nlohmann::json const document = nlohmann::json::parse(r.output);
				for (auto const& message : document.at("messages"))
					lines.push_back(message.at("text").get<std::string>());
			}
			else
			{
				std::istringstream in(r.errorOutput);
				for (std::string line; std::getline(in, line);)
					lines.push_back(line);
			}
			return lines;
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

	/// The line of `output` that starts with `prefix` (leading blanks skipped), or "".
	std::string lineStartingWith(std::string const& output, std::string const& prefix)
	{
		std::size_t at = 0;
		while (at < output.size())
		{
			std::size_t const end = output.find('\n', at);
			std::string const line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
			if (line.find_first_not_of(' ') != std::string::npos && line.compare(line.find_first_not_of(' '), prefix.size(), prefix) == 0)
				return line;
			if (end == std::string::npos)
				break;
			at = end + 1;
		}
		return {};
	}
}

// pydicom's SC_rgb_dcmtk_+eb+cy+n2.dcm with bytes 141-172 of its JPEG stream set to 0xFF: the
// run covers the end of a quantisation table and the frame header and ends in a TEM marker, on
// which DCMTK's decoder loops for ever. The stream is refused before decoding; beside a good file
// the good file loads; fill bytes before markers of an intact stream are valid JPEG and load.
TEST_F(TessaronLoadFailures, AJpegHeaderTheDecoderLoopsOnIsRefusedByNameAndFillBytesStillLoad)
{
	namespace Support = Tessaron::TestSupport;
	fs::path const jpeg = Support::pydicomTestFile("SC_rgb_dcmtk_+eb+cy+n2.dcm");
	fs::path const good = Support::pydicomTestFile("CT_small.dcm");
	ASSERT_FALSE(jpeg.empty() || good.empty()) << "pydicom's test files are missing (scripts/install-deps.sh installs them)";
	fs::create_directories(folder / "mixed");
	fs::path const bad = Support::writeChangedFragment(jpeg, folder / "mixed" / "fill-over-header.dcm", [](std::vector<std::uint8_t>& f) {
		ASSERT_GT(f.size(), 173u);
		for (std::size_t i = 141; i <= 172; ++i)
			f[i] = 0xFF;
	});
	fs::copy_file(good, folder / "mixed" / "CT_small.dcm");
	std::string const refusal = "ERROR [DICOM] Could not decompress pixel data of " + bad.string() +
	                            " (JPEG Baseline): the JPEG stream of frame 1 (fragment 1) is malformed: a TEM marker (FF01) "
	                            "at byte 172 comes before the frame header (SOF)";

	auto const timeout = std::chrono::seconds(60);
	auto r = load(bad.string(), {}, timeout);
	EXPECT_EQ(r.exitCode, 1) << r.combined();
	EXPECT_EQ(r.linesContaining(refusal).size(), 1u) << r.combined();

	r = load((folder / "mixed").string(), {}, timeout);
	EXPECT_EQ(r.exitCode, 0) << r.combined();
	auto const items = r.linesContaining("[0] ");
	ASSERT_EQ(items.size(), 1u) << r.output;
	EXPECT_NE(items[0].find(" CT"), std::string::npos) << r.output;
	EXPECT_TRUE(r.linesContaining("[1] ").empty()) << r.output;
	EXPECT_EQ(r.linesContaining(refusal).size(), 1u) << r.combined();

	// Four fill bytes before the first quantisation table and four before the frame header.
	fs::path const filled = Support::writeChangedFragment(jpeg, folder / "fill-bytes.dcm", [](std::vector<std::uint8_t>& f) {
		ASSERT_EQ(f[158], 0xFF);
		ASSERT_EQ(f[159], 0xC0);
		f.insert(f.begin() + 158, 4, 0xFF);
		ASSERT_EQ(f[20], 0xFF);
		ASSERT_EQ(f[21], 0xDB);
		f.insert(f.begin() + 20, 4, 0xFF);
	});
	auto const reference = load(jpeg.string(), {}, timeout);
	ASSERT_EQ(reference.exitCode, 0) << reference.combined();
	r = load(filled.string(), {}, timeout);
	EXPECT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_TRUE(r.linesContaining("Could not decompress").empty()) << r.combined();
	std::string const values = lineStartingWith(reference.output, "values:");
	ASSERT_FALSE(values.empty()) << reference.output;
	EXPECT_EQ(lineStartingWith(r.output, "values:"), values) << r.output;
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

// A file of a series cut before the end of its File Meta (empty included, what a writer that
// stopped early leaves) lacks "DICM" like any other file that is no DICOM file; the summary of
// the skipped files names such files, the first five with their sizes, for `load` and `find` alike.
TEST_F(TessaronLoadFailures, AFolderScanNamesTheSkippedFilesTooShortForAFileMeta)
{
	struct Case
	{
		std::vector<std::uintmax_t> cuts;   ///< the sizes the first slices are cut to
		std::string tail;                   ///< after the summary; "{n}" is the folder
	};
	Case const cases[] = {
	    {{0}, "1 file skipped (no DICOM File Meta; add ?ignoreNonDicom=0 to read them); empty or shorter than a File Meta "
	          "(132 bytes), as a DICOM file cut short is: {n}/IM0001.dcm (empty)"},
	    {{131, 60, 0}, "3 files skipped (no DICOM File Meta; add ?ignoreNonDicom=0 to read them); empty or shorter than a File "
	                   "Meta (132 bytes), as a DICOM file cut short is: {n}/IM0001.dcm (131 bytes), {n}/IM0002.dcm (60 bytes), "
	                   "{n}/IM0003.dcm (empty)"},
	    {{0, 1, 2, 3, 4, 5, 6}, "7 files skipped (no DICOM File Meta; add ?ignoreNonDicom=0 to read them); empty or shorter than "
	                            "a File Meta (132 bytes), as a DICOM file cut short is: {n}/IM0001.dcm (empty), {n}/IM0002.dcm "
	                            "(1 byte), {n}/IM0003.dcm (2 bytes), {n}/IM0004.dcm (3 bytes), {n}/IM0005.dcm (4 bytes) and 2 more"},
	};
	int index = 0;
	for (Case const& c : cases)
	{
		fs::path const series = folder / ("series" + std::to_string(index++));
		std::vector<fs::path> const files = Tessaron::TestSupport::writeSeries(Tessaron::TestSupport::SeriesSpec::ct(4, 4, 9), series);
		for (std::size_t k = 0; k < c.cuts.size(); ++k)
			fs::resize_file(files[k], c.cuts[k]);
		std::string line = "INFO [DICOM] " + c.tail;
		for (std::size_t at = line.find("{n}"); at != std::string::npos; at = line.find("{n}"))
			line.replace(at, 3, series.string());
		for (std::string const command : {"load", "find"})
		{
			SCOPED_TRACE(command + " " + series.string());
			auto const r = Tessaron::TestSupport::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(),
			                                               "--plugin", dicomPlugin, command, series.string()},
			                                              {"TCP_NODELAY=1"}, std::chrono::seconds(120));
			EXPECT_EQ(r.exitCode, 0) << r.combined();
			std::vector<std::string> const summaries = r.linesContaining("skipped (no DICOM File Meta");
			ASSERT_EQ(summaries.size(), 1u) << r.combined();
			EXPECT_EQ(summaries[0], line);
		}
	}
}

TEST_F(TessaronLoadFailures, MissingPathsAndFilesThatAreNotDicomAreNamedSo)
{
	fs::path const text = folder / "notes.txt";
	std::ofstream(text, std::ios::binary) << "hello, this is no DICOM file\n";
	fs::path const gzip = folder / "notes.txt.gz";
	std::ofstream(gzip, std::ios::binary) << std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03notes.txt\x00\x01\x02\x03\x04\x05\x06\x07", 27);
	fs::path const missing = folder / "missing";
	fs::path const loop = folder / "loop";
	fs::create_symlink(loop.filename(), loop);

	struct Case
	{
		fs::path path;
		std::string line;
	};
	for (Case const& c : {Case{missing, "ERROR [DICOM] No such file or directory: " + missing.string()},
	                      Case{loop, "ERROR [DICOM] Too many levels of symbolic links: " + loop.string()},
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

TEST_F(TessaronLoadFailures, BrokenDicomdirsAreNamedAndNothingLoadedSaysWhy)
{
	TESSARON_REQUIRE_FILE(Tessaron::TestSupport::pydicomDicomdirTests());
	fs::path const copy = folder / "dicomdirtests";
	fs::copy(Tessaron::TestSupport::pydicomDicomdirTests(), copy, fs::copy_options::recursive);
	fs::path const dicomdir = copy / "DICOMDIR";
	fs::path const pristine = folder / "DICOMDIR.orig";
	fs::copy_file(dicomdir, pristine);

	// Each case changes the copy of pydicom's DICOMDIR (2 patients, 13 series); a loop must not
	// keep the host, hence the time bound.
	struct Case
	{
		char const* what;
		std::function<void()> change;
		int exitCode;
		char const* loaded;     // the summary line's start
		char const* warning;    // a line of stderr holds "DICOMDIR <path>" followed by this
	};
	std::vector<Case> const cases = {
	    {"the first patient's next points beyond the end",
	     [&] { Tessaron::TestSupport::patchDicomdirOffset(dicomdir, 396, DCM_OffsetOfTheNextDirectoryRecord, 99999); }, 0,
	     "Loaded 4 items",
	     ": directory record 1 (PATIENT at offset 396): Offset of the Next Directory Record (0004,1400) 99999 points beyond "
	     "the end of the file (11116 bytes); the link is not followed"},
	    {"a series' last image leads back to its first",
	     [&] { Tessaron::TestSupport::patchDicomdirOffset(dicomdir, 5136, DCM_OffsetOfTheNextDirectoryRecord, 4176); }, 0,
	     "Loaded 13 items",
	     ": directory record 25 (IMAGE at offset 5136): Offset of the Next Directory Record (0004,1400) 4176 leads to "
	     "directory record 21 (IMAGE at offset 4176), which is already reached"},
	    {"the root link points beyond the end",
	     [&] {
		     Tessaron::TestSupport::patchDicomdirOffset(dicomdir, 0, DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity,
		                                                20000);
	     },
	     1, "Loaded 0 items", ": 52 of 52 directory records are reached by no link"},
	    {"no directory records", [&] { fs::copy_file(copy / "DICOMDIR-empty.dcm", dicomdir, fs::copy_options::overwrite_existing); },
	     1, "Loaded 0 items", " holds no directory records"},
	    {"no PATIENT record, only a PRIVATE one",
	     [&] {
		     fs::remove(dicomdir);
		     DcmDicomDir written(dicomdir.c_str(), "NOPATIENT");
		     ASSERT_TRUE(written.getRootRecord().insertSub(new DcmDirectoryRecord(ERT_Private, nullptr, OFFilename())).good());
		     ASSERT_TRUE(written.write().good());
	     },
	     1, "Loaded 0 items", " has no PATIENT record"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		fs::copy_file(pristine, dicomdir, fs::copy_options::overwrite_existing);
		c.change();
		auto const r = Tessaron::TestSupport::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(),
		                                               "--plugin", dicomPlugin, "load", dicomdir.string()},
		                                              {"TCP_NODELAY=1"}, std::chrono::seconds(60));
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		EXPECT_EQ(r.output.rfind(c.loaded, 0), 0u) << r.output;
		EXPECT_EQ(r.linesContaining("DICOMDIR " + dicomdir.string() + c.warning).size(), 1u) << r.errorOutput;
		if (c.exitCode != 0)
		{
			EXPECT_EQ(r.linesContaining("nothing was loaded from " + dicomdir.string()).size(), 1u) << r.errorOutput;
		}
	}
}

// A file of a folder that cannot be opened (here: no read permission for the user the command runs
// as) is named with the system's reason in a Warning and left out; the others load. Alone it gives
// the same message. The tests run as root, which reads everything: the command runs as nobody.
TEST_F(TessaronLoadFailures, AnUnreadableFileIsNamedWithTheSystemsReason)
{
	fs::path const series = folder / "series";
	Tessaron::TestSupport::writeSeries(Tessaron::TestSupport::SeriesSpec::ct(4, 4, 5), series);
	std::vector<fs::path> files;
	for (auto const& entry : fs::directory_iterator(series))
		files.push_back(entry.path());
	ASSERT_EQ(files.size(), 5u);
	std::sort(files.begin(), files.end());
	fs::path const locked = files.back();
	fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
	                                   fs::perms::others_exec);
	fs::permissions(series, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
	fs::permissions(locked, fs::perms::none);

	std::string const expected = "Cannot read file " + locked.string() + " (Permission denied)";
	struct Case
	{
		std::string location;
		int exitCode;
		std::string line;   ///< printed exactly once
	};
	Case const cases[] = {
	    {series.string(), 0, "WARN [DICOM] " + expected},
	    {"file:" + series.string() + "?ignoreNonDicom=0", 0, "WARN [DICOM] " + expected},
	    {locked.string(), 1, "ERROR [DICOM] " + expected},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.location);
		std::vector<std::string> const argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TESSARON_APP_EXECUTABLE,
		                                       "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin, "load",
		                                       c.location};
		auto const r = Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"}, std::chrono::seconds(120));
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		EXPECT_EQ(r.linesContaining(c.line).size(), 1u) << r.combined();
		EXPECT_TRUE(r.linesContaining("skipped (no DICOM File Meta").empty()) << r.combined();
		EXPECT_TRUE(r.linesContaining("Not a DICOM file").empty()) << r.combined();
		if (c.exitCode == 0)
		{
			EXPECT_NE(r.output.find(" 4x4x4, 1 channel"), std::string::npos) << r.output;
		}
	}
}

// The files of a folder are probed for their File Meta where they are parsed, on several threads:
// the files that cannot be opened are still named in the order of the folder, one line each, and
// the files without File Meta told in one line. The command runs as nobody (the tests as root).
TEST_F(TessaronLoadFailures, UnreadableAndNonDicomFilesAreToldInTheFoldersOrder)
{
	fs::path const series = folder / "mixed";
	std::vector<fs::path> const slices = Tessaron::TestSupport::writeSeries(Tessaron::TestSupport::SeriesSpec::ct(4, 4, 24), series);
	ASSERT_EQ(slices.size(), 24u);
	for (std::string const name : {"IM0003.dat", "IM0011.bin", "IM0019.raw"})
		std::ofstream(series / name) << std::string(4096, 'x');
	std::vector<fs::path> sorted = slices;
	std::sort(sorted.begin(), sorted.end());
	std::vector<fs::path> locked;
	for (std::size_t const k : {1u, 8u, 15u, 21u})
		locked.push_back(sorted[k]);
	fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
	fs::permissions(series, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
	for (fs::path const& file : locked)
		fs::permissions(file, fs::perms::none);

	for (int run = 0; run < 3; ++run)
	{
		std::vector<std::string> const argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TESSARON_APP_EXECUTABLE,
		                                       "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin, "load",
		                                       series.string()};
		auto const r = Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"}, std::chrono::seconds(120));
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		std::vector<std::string> const warned = r.linesContaining("Cannot read file ");
		ASSERT_EQ(warned.size(), locked.size()) << r.combined();
		for (std::size_t i = 0; i < locked.size(); ++i)
			EXPECT_NE(warned[i].find("Cannot read file " + locked[i].string() + " (Permission denied)"), std::string::npos) << warned[i];
		std::string const summary = "3 files skipped (no DICOM File Meta; add ?ignoreNonDicom=0 to read them)";
		EXPECT_EQ(r.linesContaining(summary).size(), 1u) << r.combined();
	}
}

// A recursive walk names every folder it cannot read, with the system's reason, and every link to a
// folder, which it does not follow; the rest of the tree loads and is listed. A folder given by the
// user that cannot be read fails the command with its reason. The tests run as root, which reads
// everything: the commands run as nobody.
TEST_F(TessaronLoadFailures, AFolderWalkNamesTheFoldersItCannotReadAndTheLinksItLeavesOut)
{
	fs::path const walk = folder / "walk";
	fs::path const all = folder / "all";
	std::vector<fs::path> const slices = Tessaron::TestSupport::writeSeries(Tessaron::TestSupport::SeriesSpec::ct(4, 4, 8), all);
	ASSERT_EQ(slices.size(), 8u);
	for (std::string const part : {"a", "b", "c"})
		fs::create_directories(walk / part);
	for (std::size_t k = 0; k < slices.size(); ++k)
		fs::rename(slices[k], walk / (k < 4 ? "a" : "b") / slices[k].filename());
	fs::path const fifo = walk / "a" / "fifo.dcm";
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
	fs::path const dangling = walk / "a" / "gone.dcm";
	fs::create_symlink(folder / "nothing-there", dangling);
	fs::path const other = folder / "other";
	Tessaron::TestSupport::writeSeries(Tessaron::TestSupport::SeriesSpec::ct(4, 4, 6), other);
	fs::path const linked = walk / "c" / "linked";
	fs::create_directory_symlink(other, linked);
	fs::path const locked = walk / "b";
	fs::perms const readable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
	for (fs::path const& path : {folder.path(), walk, walk / "a", walk / "c", other})
		fs::permissions(path, readable);
	fs::permissions(locked, fs::perms::none);

	std::string const recursive = "file:" + walk.string() + "?recursive=1";
	std::string const unreadable = "Left out 1 folder that could not be read: '" + locked.string() + "' (Permission denied)";
	std::string const link = "Left out 1 link to a folder (links to folders are not followed): '" + linked.string() + "'";
	std::string const cannotRead = "Cannot read folder " + locked.string() + " (Permission denied)";
	struct Case
	{
		std::string command;
		std::string location;
		int exitCode;
		std::vector<std::string> lines;   ///< each printed exactly once
	};
	Case const cases[] = {
	    {"load", recursive, 0, {"WARN [DICOM] " + unreadable, "WARN [DICOM] " + link, "WARN [DICOM] Left out 2 entries that are not a regular file"}},
	    {"find", recursive, 0, {"WARN [DICOM] " + unreadable, "WARN [DICOM] " + link, "WARN [DICOM] Left out 2 entries that are not a regular file"}},
	    {"load", locked.string(), 1, {"ERROR [DICOM] " + cannotRead, "tessaron load: nothing was loaded from " + locked.string()}},
	    {"find", locked.string(), 1, {"tessaron find: could not list " + locked.string() + ": " + cannotRead}},
	    {"find", "file:" + locked.string() + "?recursive=1", 1, {"tessaron find: could not list file:" + locked.string() + "?recursive=1: " + cannotRead}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.command + " " + c.location);
		std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TESSARON_APP_EXECUTABLE,
		                                 "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin, c.command,
		                                 c.location};
		if (c.command == "find")
			argv.push_back("--json");
		auto const r = Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"}, std::chrono::seconds(120));
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		for (std::string const& line : c.lines)
			EXPECT_EQ(r.linesContaining(line).size(), 1u) << line << "\n" << r.combined();
		if (c.exitCode != 0)
		{
			// The reason is told once.
			EXPECT_EQ(r.linesContaining("(Permission denied)").size(), 1u) << r.combined();
			EXPECT_EQ(r.output, c.command == "load" ? "Loaded 0 items from " + c.location + " with DICOM.DicomIOAlgorithmFolder (status 1)\n"
			                                        : std::string())
			    << r.output;
		}
		else if (c.command == "load")
		{
			EXPECT_NE(r.output.find("Loaded 1 item "), std::string::npos) << r.output;
			EXPECT_NE(r.output.find(" 4x4x4, 1 channel"), std::string::npos) << r.output;
		}
		else
		{
			auto const listing = nlohmann::json::parse(r.output);
			ASSERT_EQ(listing["patients"].size(), 1u) << listing.dump(1);
			ASSERT_EQ(listing["patients"][0]["studies"].size(), 1u) << listing.dump(1);
			EXPECT_EQ(listing["patients"][0]["studies"][0]["NumberOfStudyRelatedInstances"], 4) << listing.dump(1);
		}
	}
}

// A FIFO without a writer is never opened in a blocking way: given by name it is refused by name
// (as a DICOMDIR's image file too), and in a folder it is left out, together with a link to
// nothing, in one Warning that names both; the folder's other files load and are listed.
TEST_F(TessaronLoadFailures, AFifoOrADanglingLinkIsRefusedByNameWithoutWaiting)
{
	fs::path const series = folder / "series";
	Tessaron::TestSupport::writeSeries(Tessaron::TestSupport::SeriesSpec::ct(4, 4, 3), series);
	fs::path const fifo = series / "fifo.dcm";
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
	fs::path const dangling = series / "gone.dcm";
	fs::create_symlink(folder / "nothing-there", dangling);
	fs::path const alone = folder / "alone.dcm";
	ASSERT_EQ(::mkfifo(alone.c_str(), 0644), 0);
	TESSARON_REQUIRE_FILE(Tessaron::TestSupport::pydicomDicomdirTests());
	fs::path const copy = folder / "dicomdirtests";
	fs::copy(Tessaron::TestSupport::pydicomDicomdirTests(), copy, fs::copy_options::recursive);
	fs::path const named = copy / "77654033" / "CT2" / "17106";
	fs::remove(named);
	ASSERT_EQ(::mkfifo(named.c_str(), 0644), 0);

	std::string const leftOut = "WARN [DICOM] Left out 2 entries that are not a regular file (a FIFO, socket, device or link to "
	                            "nothing): '" + fifo.string() + "', '" + dangling.string() + "'";
	struct Case
	{
		std::string command;
		std::string location;
		int exitCode;
		std::string line;   ///< printed exactly once
	};
	Case const cases[] = {
	    {"load", alone.string(), 1, "ERROR [DICOM] Cannot read file " + alone.string() + " (Not a regular file)"},
	    {"find", alone.string(), 1, "tessaron find: could not list " + alone.string() + ": Not a regular file: " + alone.string()},
	    {"load", series.string(), 0, leftOut},
	    {"load", "file:" + series.string() + "?ignoreNonDicom=0", 0, leftOut},
	    {"find", series.string(), 0, leftOut},
	    {"load", (copy / "DICOMDIR").string(), 0, "ERROR [DICOM] Cannot read file " + named.string() + " (Not a regular file)"},
	    {"find", (copy / "DICOMDIR").string(), 0, "WARN [DICOM] Could not read file: " + named.string() + " (Not a regular file)"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.command + " " + c.location);
		auto const r = Tessaron::TestSupport::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(),
		                                               "--plugin", dicomPlugin, c.command, c.location},
		                                              {"TCP_NODELAY=1"}, std::chrono::seconds(30));
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		EXPECT_EQ(r.linesContaining(c.line).size(), 1u) << r.combined();
		if (c.location == series.string() && c.command == "load")
		{
			EXPECT_NE(r.output.find(" 4x4x3, 1 channel"), std::string::npos) << r.output;
		}
		if (c.location == alone.string())
		{
			// The reason is told once.
			EXPECT_EQ(r.linesContaining("Not a regular file").size(), 1u) << r.combined();
		}
	}
}

// Five slices of a series whose RLE frames do not decode: each is named, in the one line that
// says they leave the series, with and without -v and in the JSON document; the gaps they leave
// are told of the series, never of a slice that is there.
TEST_F(TessaronLoadFailures, EveryFileLeftOutOfASeriesIsNamedAndNoneForWhatAnotherLacks)
{
	DcmRLEEncoderRegistration::registerCodecs();
	Tessaron::TestSupport::SeriesSpec spec = Tessaron::TestSupport::SeriesSpec::ct(16, 16, 12);
	spec.seedUids(5780);
	spec.transferSyntax = EXS_RLELossless;
	fs::path const series = folder / "series";
	std::vector<fs::path> const files = Tessaron::TestSupport::writeSeries(spec, series);
	std::vector<std::size_t> const damaged = {0, 3, 4, 8, 10};
	for (std::size_t k : damaged)
		ASSERT_TRUE(Tessaron::TestSupport::breakRleHeader(files[k])) << files[k];

	for (char const* option : {"", "-v", "--json"})
	{
		SCOPED_TRACE(*option ? option : "plain");
		Tessaron::TestSupport::ToolResult r;
		std::vector<std::string> const lines = messageLines(series, option, r);
		ASSERT_EQ(r.exitCode, 0) << r.combined();

		std::vector<std::string> leaving;
		std::copy_if(lines.begin(), lines.end(), std::back_inserter(leaving),
		             [&](std::string const& line) { return line.find("left out of series " + spec.seriesInstanceUid) != std::string::npos; });
		ASSERT_EQ(leaving.size(), 1u) << r.combined();
		for (std::size_t k = 0; k < files.size(); ++k)
		{
			bool const left = std::find(damaged.begin(), damaged.end(), k) != damaged.end();
			EXPECT_EQ(leaving[0].find(files[k].string() + " ") != std::string::npos, left) << files[k] << "\n" << leaving[0];
			for (std::string const& line : lines)
			{
				if (line.find("missing from volume") != std::string::npos)
				{
					EXPECT_EQ(line.find(files[k].string()), std::string::npos) << line;
				}
			}
		}
	}
}

// Five slices of a series whose JPEG streams hold stray bytes the decoder passes over with a
// warning: each slice is named with the decoder's words, in one line, with and without -v and in
// the JSON document; no line names the first alone "and N more".
TEST_F(TessaronLoadFailures, EverySliceWithDamageTheDecoderPassedOverIsNamed)
{
	Tessaron::TestSupport::SeriesSpec spec = Tessaron::TestSupport::SeriesSpec::ct(16, 16, 12);
	spec.seedUids(5781);
	fs::path const native = folder / "native";
	fs::path const series = folder / "series";
	fs::create_directories(series);
	std::vector<fs::path> files;
	for (fs::path const& slice : Tessaron::TestSupport::writeSeries(spec, native))
	{
		files.push_back(series / slice.filename());
		auto const coded = Tessaron::TestSupport::runTool({"dcmcjpeg", "+e1", slice.string(), files.back().string()});
		ASSERT_EQ(coded.exitCode, 0) << "dcmcjpeg (scripts/install-deps.sh installs dcmtk): " << coded.combined();
	}
	std::vector<std::size_t> const damaged = {1, 3, 4, 8, 10};
	for (std::size_t k : damaged)
	{
		fs::path const changed = folder / "changed.dcm";
		Tessaron::TestSupport::writeChangedFragment(files[k], changed, [](std::vector<std::uint8_t>& f) {
			std::vector<std::uint8_t> const scan = {0xFF, 0xDA};
			f.insert(std::search(f.begin(), f.end(), scan.begin(), scan.end()), {0x12, 0x34});
		});
		fs::rename(changed, files[k]);
	}

	for (char const* option : {"", "-v", "--json"})
	{
		SCOPED_TRACE(*option ? option : "plain");
		Tessaron::TestSupport::ToolResult r;
		std::vector<std::string> const lines = messageLines(series, option, r);
		ASSERT_EQ(r.exitCode, 0) << r.combined();

		std::vector<std::string> warned;
		std::copy_if(lines.begin(), lines.end(), std::back_inserter(warned),
		             [](std::string const& line) { return line.find("the decoder found damaged data") != std::string::npos ||
		                                                  line.find("The decoder found damaged data") != std::string::npos; });
		ASSERT_EQ(warned.size(), 1u) << r.combined();
		EXPECT_EQ(warned[0].find(" more "), std::string::npos) << warned[0];
		for (std::size_t k = 0; k < files.size(); ++k)
		{
			bool const named = std::find(damaged.begin(), damaged.end(), k) != damaged.end();
			EXPECT_EQ(warned[0].find(files[k].string() + " (\"Corrupt JPEG data: 2 extraneous bytes before marker 0xda\")") !=
			              std::string::npos,
			          named)
			    << files[k] << "\n" << warned[0];
		}
	}
}

// One slice of ten deflated by DCMTK (dcmconv +td) is damaged in its deflated data, wherever the
// load meets the damage: its deflate stream ends cleanly before its pixels do (met while they are
// read), or before its attributes do, its first deflate block cannot be inflated, or the file is
// cut within its attributes (met while it is parsed). Each time the other nine load, and the damaged
// file is named in the one text of its damage, never in DCMTK's or zlib's words about the stream;
// loaded alone, it is named in the same text.
TEST_F(TessaronLoadFailures, ADamagedDeflatedSliceIsNamedInOneTextAndTheOthersLoad)
{
	namespace Support = Tessaron::TestSupport;
	using Support::DeflatedDamage;
	struct Case
	{
		DeflatedDamage damage;
		char const* name;
		char const* says;
		bool parsed;  ///< met while the file is parsed: a file refused, not one left out of its series
	};
	Case const cases[] = {
	    {DeflatedDamage::EndsBeforePixels, "ends-before-pixels", "is damaged: it ends before its pixels do", false},
	    {DeflatedDamage::EndsBeforeAttributes, "ends-before-attributes", "is damaged: it ends before its attributes do", true},
	    {DeflatedDamage::NotInflatableHeader, "not-inflatable", "is damaged and cannot be inflated (ZLib Error: invalid block type)", true},
	    {DeflatedDamage::CutInHeader, "cut-in-header",
	     "is cut short or damaged: it ends before its deflate stream does, so it cannot be inflated", true},
	};
	Support::SeriesSpec spec = Support::SeriesSpec::ct(64, 64, 10);
	spec.seedUids(5782);
	fs::path const native = folder / "native";
	std::vector<fs::path> const slices = Support::writeSeries(spec, native);
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		fs::path const series = folder / c.name;
		fs::create_directories(series);
		std::vector<fs::path> files;
		for (fs::path const& slice : slices)
		{
			files.push_back(series / slice.filename());
			auto const deflated = Support::runTool({"dcmconv", "+td", slice.string(), files.back().string()});
			ASSERT_EQ(deflated.exitCode, 0) << "dcmconv (scripts/install-deps.sh installs dcmtk): " << deflated.combined();
		}
		fs::path const damaged = files[4];
		ASSERT_TRUE(Support::damageDeflatedFile(damaged, c.damage)) << damaged;
		std::string const text = "The deflated data of " + damaged.string() + " " + c.says;

		auto r = load(series.string());
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		// The gap the fifth slice leaves splits the volume: four slices, and five.
		EXPECT_NE(r.output.find(" 64x64x4, 1 channel"), std::string::npos) << r.combined();
		EXPECT_NE(r.output.find(" 64x64x5, 1 channel"), std::string::npos) << r.combined();
		std::string const named = c.parsed ? "ERROR [DICOM] " + text : "ERROR [DICOM] " + text + "; the file is left out of series ";
		EXPECT_EQ(r.linesContaining(named).size(), 1u) << r.combined();
		for (char const* words : {"Could not read file", "Could not copy", "Invalid stream", "premature end of stream"})
			EXPECT_TRUE(r.linesContaining(words).empty()) << words << "\n" << r.combined();

		r = load(damaged.string());
		EXPECT_EQ(r.exitCode, 1) << r.combined();
		EXPECT_EQ(r.linesContaining(text).size(), 1u) << r.combined();
		EXPECT_TRUE(r.linesContaining("Could not load file").empty()) << r.combined();

		// A listing that meets the damage in the header it reads says it in the same text.
		if (!c.parsed)
			continue;
		auto const find = [&](fs::path const& location) {
			return Support::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin",
			                         dicomPlugin, "find", location.string()},
			                        {"TCP_NODELAY=1"}, std::chrono::seconds(120));
		};
		r = find(series);
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_EQ(r.linesContaining(text + "; it is not listed").size(), 1u) << r.combined();
		r = find(damaged);
		EXPECT_NE(r.exitCode, 0) << r.combined();
		EXPECT_EQ(r.linesContaining(text).size(), 1u) << r.combined();
		for (auto const& result : {find(series), find(damaged)})
			EXPECT_TRUE(result.linesContaining("Could not read file").empty()) << result.combined();
	}
}

// A file whose pixels cannot be copied into its image fails its image set, and the load says so
// once, not once as it happens and again among the load's messages.
TEST_F(TessaronLoadFailures, PixelDataThatCannotBeCopiedIsToldOnce)
{
	namespace Support = Tessaron::TestSupport;
	Support::SeriesSpec spec = Support::SeriesSpec::mr(4, 4, 1);
	spec.seedUids(5783);
	spec.samplesPerPixel = 3;
	spec.bitsAllocated = spec.bitsStored = 8;
	spec.isSigned = false;
	spec.photometric = "YBR_FULL_422";
	spec.planarConfiguration = 1;
	std::vector<fs::path> const files = Support::writeSeries(spec, folder / "planar");
	ASSERT_EQ(files.size(), 1u);

	auto const r = load(files.front().string());
	EXPECT_NE(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.linesContaining("Could not copy the pixel data of " + files.front().string()).size(), 1u) << r.combined();
}
