// `tessaron find` on local locations: a folder, a file and a DICOMDIR are listed from their
// headers only (files whose pixel data is cut off list as whole ones), with counts and numbers as
// JSON numbers, de-identified under a profile as the loaders do, narrowed by ?study=.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;
	std::string const sampleStudy = "2.25.243925345840460599908334692236140297969";
	std::string const sampleSeries = "2.25.45380411664673671517474639389820308049";
	// pydicom's DICOMDIR: Doe^Peter's five-slice CT (series number 5).
	std::string const ct5nStudy = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.1";
	std::string const ct5nSeries = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.6";

	class TessaronFindFiles : public testing::Test
	{
	protected:
		/// The command quiet (Errors only) unless `warnings`.
		Tessaron::TestSupport::ToolResult run(std::vector<std::string> args, bool warnings = false)
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin});
			if (!warnings)
				args.insert(args.begin() + 5, "-q");
			return Tessaron::TestSupport::runTool(args, {"TCP_NODELAY=1"});
		}

		/// The bundled sample series in `target`, every file cut off halfway through its pixel data:
		/// a listing that decodes pixels cannot read them, one from the headers reads them all.
		fs::path truncatedSample(fs::path const& target)
		{
			fs::create_directories(target);
			for (auto const& entry : fs::directory_iterator(fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT"))
			{
				fs::path const copy = target / entry.path().filename();
				fs::copy_file(entry.path(), copy);
				fs::resize_file(copy, fs::file_size(copy) - 2000);
			}
			return target;
		}

		Tessaron::TestSupport::TempFolder folder{"tessaron-find-files"};
	};

	nlohmann::json const* studyIn(nlohmann::json const& listing, std::string const& uid)
	{
		for (auto const& p : listing["patients"])
			for (auto const& s : p["studies"])
				if (s["StudyInstanceUID"] == uid)
					return &s;
		return nullptr;
	}

	std::size_t count(nlohmann::json const& listing, char const* level)
	{
		std::size_t studies = 0;
		std::size_t series = 0;
		for (auto const& p : listing["patients"])
			for (auto const& s : p["studies"])
			{
				++studies;
				series += s["series"].size();
			}
		return std::string(level) == "studies" ? studies : series;
	}
}

// The series of a folder are listed although no file's pixel data can be read: only the headers are.
TEST_F(TessaronFindFiles, ListsAFolderFromTheHeadersAlone)
{
	fs::path const ct = truncatedSample(folder / "ct");
	auto const loaded = run({"load", ct.string()});
	ASSERT_EQ(loaded.exitCode, 1) << "the cut files must not load\n" << loaded.combined();

	auto const r = run({"find", ct.string(), "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	auto const listing = nlohmann::json::parse(r.output);
	EXPECT_EQ(listing["location"], ct.string());
	ASSERT_EQ(listing["patients"].size(), 1u) << listing.dump(1);
	auto const& patient = listing["patients"][0];
	EXPECT_EQ(patient["PatientName"], "Phantom^Synthetic");
	EXPECT_EQ(patient["PatientID"], "SYNTH0001");
	ASSERT_EQ(patient["studies"].size(), 1u);
	auto const& study = patient["studies"][0];
	EXPECT_EQ(study["StudyInstanceUID"], sampleStudy);
	EXPECT_EQ(study["StudyDate"], "20240102");
	EXPECT_EQ(study["StudyDescription"], "Synthetic phantom");
	EXPECT_EQ(study["ModalitiesInStudy"], "CT");
	EXPECT_EQ(study["NumberOfStudyRelatedSeries"], 1);
	EXPECT_EQ(study["NumberOfStudyRelatedInstances"], 8);
	ASSERT_EQ(study["series"].size(), 1u);
	auto const& series = study["series"][0];
	EXPECT_EQ(series["SeriesInstanceUID"], sampleSeries);
	EXPECT_EQ(series["SeriesNumber"], 1);
	EXPECT_EQ(series["SeriesDescription"], "Synthetic CT phantom");
	EXPECT_EQ(series["Modality"], "CT");
	EXPECT_EQ(series["NumberOfSeriesRelatedInstances"], 8);

	// The text form names the Series Number as a number, not as a count.
	auto const text = run({"find", ct.string()});
	ASSERT_EQ(text.exitCode, 0) << text.combined();
	EXPECT_EQ(text.output, "Found 1 patient, 1 study, 1 series at " + ct.string() +
	                           "\n"
	                           "Patient \"Phantom^Synthetic\" ID SYNTH0001\n"
	                           "  Study " + sampleStudy + " 20240102 \"Synthetic phantom\" CT, 1 series, 8 instances\n"
	                           "    Series " + sampleSeries + " number 1 CT \"Synthetic CT phantom\", 8 instances\n");
}

// One file, a folder's subfolders only with ?recursive=1, and ?study= narrowing the listing.
TEST_F(TessaronFindFiles, ListsAFileSubfoldersAndOneStudy)
{
	fs::path const ct = truncatedSample(folder / "top" / "ct");
	struct Case
	{
		std::string location;
		std::size_t patients;
		int instances;   // of the one series, when there is one
	};
	Case const cases[] = {
	    {(ct / "IM0003.dcm").string(), 1, 1},
	    {(folder / "top").string(), 0, 0},
	    {"file:" + (folder / "top").string() + "?recursive=1", 1, 8},
	    {ct.string() + "?study=" + sampleStudy, 1, 8},
	    {ct.string() + "?study=1.2.3.4", 0, 0},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.location);
		auto const r = run({"find", c.location, "--json"});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		auto const listing = nlohmann::json::parse(r.output);
		ASSERT_EQ(listing["patients"].size(), c.patients) << listing.dump(1);
		if (c.patients == 1)
		{
			ASSERT_EQ(count(listing, "series"), 1u) << listing.dump(1);
			EXPECT_EQ(listing["patients"][0]["studies"][0]["series"][0]["NumberOfSeriesRelatedInstances"], c.instances);
		}
	}
}

// pydicom's DICOMDIR lists the files it names: 2 patients, 6 studies, 13 series, 31 images.
TEST_F(TessaronFindFiles, ListsTheFilesADicomdirNames)
{
	fs::path const dicomdir = Tessaron::TestSupport::pydicomDicomdirTests() / "DICOMDIR";
	ASSERT_TRUE(fs::exists(dicomdir)) << dicomdir;
	auto const r = run({"find", dicomdir.string(), "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	auto const listing = nlohmann::json::parse(r.output);
	EXPECT_EQ(listing["patients"].size(), 2u) << listing.dump(1);
	EXPECT_EQ(count(listing, "studies"), 6u) << listing.dump(1);
	EXPECT_EQ(count(listing, "series"), 13u) << listing.dump(1);
	int images = 0;
	for (auto const& p : listing["patients"])
		for (auto const& s : p["studies"])
			images += s["NumberOfStudyRelatedInstances"].get<int>();
	EXPECT_EQ(images, 31);

	nlohmann::json const* study = studyIn(listing, ct5nStudy);
	ASSERT_TRUE(study) << listing.dump(1);
	EXPECT_EQ((*study)["NumberOfStudyRelatedSeries"], 2);
	bool found = false;
	for (auto const& series : (*study)["series"])
		if (series["SeriesInstanceUID"] == ct5nSeries)
		{
			found = true;
			EXPECT_EQ(series["SeriesNumber"], 5);
			EXPECT_EQ(series["NumberOfSeriesRelatedInstances"], 5);
		}
	EXPECT_TRUE(found) << study->dump(1);

	auto const one = run({"find", dicomdir.string() + "?study=" + ct5nStudy, "--json"});
	ASSERT_EQ(one.exitCode, 0) << one.combined();
	auto const narrowed = nlohmann::json::parse(one.output);
	EXPECT_EQ(count(narrowed, "studies"), 1u) << narrowed.dump(1);
	EXPECT_TRUE(studyIn(narrowed, ct5nStudy)) << narrowed.dump(1);
}

// Under the strict profile the listing of files is de-identified as a load of them is.
TEST_F(TessaronFindFiles, StrictProfileDeidentifiesTheListing)
{
	fs::path const ct = truncatedSample(folder / "ct");
	auto const r = run({"--setting", "anonymisePatients=Strict", "find", ct.string(), "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	for (std::string const& value : {std::string("Phantom^Synthetic"), std::string("SYNTH0001"), sampleStudy, sampleSeries})
		EXPECT_EQ(r.combined().find(value), std::string::npos) << value << " in " << r.combined();
	auto const listing = nlohmann::json::parse(r.output);
	ASSERT_EQ(listing["patients"].size(), 1u) << listing.dump(1);
	EXPECT_EQ(listing["patients"][0]["PatientName"].get<std::string>().rfind("Patient ", 0), 0u) << listing.dump(1);
	EXPECT_EQ(count(listing, "series"), 1u);
}

// A location that is not there fails with its name; one of another kind is refused.
TEST_F(TessaronFindFiles, MissingAndForeignLocations)
{
	std::string const missing = (folder / "nothing-here").string();
	fs::path const loop = folder / "loop";
	fs::create_symlink(loop.filename(), loop);
	struct Case
	{
		std::string location;
		int exitCode;
		std::string message;
	};
	Case const cases[] = {
	    {missing, 1, "tessaron find: could not list " + missing + ": No such file or directory: " + missing + "\n"},
	    {loop.string(), 1, "tessaron find: could not list " + loop.string() + ": Too many levels of symbolic links: " + loop.string() + "\n"},
	    {"ftp://example.org/x", 2, "tessaron find: cannot list ftp://example.org/x: give a file, a folder, a DICOMDIR, pacs://"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.location);
		auto const r = run({"find", c.location});
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		EXPECT_EQ(r.output, "");
		auto const lines = r.linesContaining("tessaron find:");
		ASSERT_EQ(lines.size(), 1u) << r.errorOutput;
		EXPECT_EQ((lines[0] + "\n").rfind(c.message, 0), 0u) << lines[0];
		// The reason is told once, on that line.
		EXPECT_TRUE(r.linesContaining("ERROR").empty()) << r.errorOutput;
	}
}

// A file whose header gives no Study or Series Instance UID (pydicom's SC_rgb_jpeg.dcm holds
// implicit VR data under a meta header that says explicit, and its header misreads) is named in a
// Warning that says what it is, and left out: never listed as an empty patient.
TEST_F(TessaronFindFiles, AFileWhoseHeaderGivesNoUidsIsNamedAndLeftOut)
{
	fs::path const misread = Tessaron::TestSupport::pydicomTestFile("SC_rgb_jpeg.dcm");
	TESSARON_REQUIRE_FILE(misread);
	fs::path const fd = folder / "fd";
	fs::create_directories(fd);
	for (auto const& entry : fs::directory_iterator(fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT"))
		fs::copy_file(entry.path(), fd / entry.path().filename());
	fs::copy_file(misread, fd / "SC_rgb_jpeg.dcm");
	// A file cut right after its File Meta is not one without UIDs: it has nothing at all.
	fs::copy_file(fd / "IM0001.dcm", fd / "cut.dcm");
	Tessaron::TestSupport::cutAfterFileMeta(fd / "cut.dcm");

	auto const r = run({"find", fd.string(), "--json"}, true);
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.linesContaining("WARN [DICOM] " + (fd / "SC_rgb_jpeg.dcm").string() +
	                            ": a file without Study or Series Instance UID; not listed")
	              .size(),
	          1u)
	    << r.errorOutput;
	EXPECT_EQ(r.linesContaining("WARN [DICOM] " + (fd / "cut.dcm").string() +
	                            ": its data set is empty: the file ends right after its File Meta; not listed")
	              .size(),
	          1u)
	    << r.errorOutput;
	EXPECT_TRUE(r.linesContaining("Could not read file").empty()) << r.errorOutput;
	auto const listing = nlohmann::json::parse(r.output);
	ASSERT_EQ(listing["patients"].size(), 1u) << listing.dump(1);
	EXPECT_EQ(listing["patients"][0]["PatientName"], "Phantom^Synthetic");
	ASSERT_EQ(count(listing, "series"), 1u) << listing.dump(1);
	auto const* study = studyIn(listing, sampleStudy);
	ASSERT_NE(study, nullptr) << listing.dump(1);
	EXPECT_EQ((*study)["NumberOfStudyRelatedInstances"], 8);
}

// A file given by name that cannot be listed fails the command (exit 1) with its reason, told once
// on the closing line, as a FIFO given by name does; in a folder such a file is a Warning. A file
// whose header reads but gives no UID to list it under is said to be such a file, not unreadable.
TEST_F(TessaronFindFiles, AFileGivenByNameThatCannotBeListedFailsTheCommand)
{
	TESSARON_REQUIRE_TOOL("dcmodify");
	fs::path const misread = Tessaron::TestSupport::pydicomTestFile("SC_rgb_jpeg.dcm");
	TESSARON_REQUIRE_FILE(misread);
	fs::path const empty = folder / "empty.dcm";
	std::ofstream(empty, std::ios::binary).flush();
	fs::path const text = folder / "notes.txt";
	std::ofstream(text, std::ios::binary) << "hello, this is no DICOM file\n";
	fs::path const noSeries = folder / "noseries.dcm";
	fs::copy_file(*fs::directory_iterator(fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT"), noSeries);
	ASSERT_EQ(Tessaron::TestSupport::runTool({"dcmodify", "-nb", "-ea", "SeriesInstanceUID", noSeries.string()}).exitCode, 0);
	fs::path const cut = folder / "cut.dcm";
	fs::copy_file(*fs::directory_iterator(fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT"), cut);
	Tessaron::TestSupport::cutAfterFileMeta(cut);
	struct Case
	{
		fs::path file;
		std::string reason;   ///< the start of what follows "could not list FILE: "
	};
	Case const cases[] = {
	    {empty, "Could not read file: " + empty.string() + " ("},
	    {text, "Could not read file: " + text.string() + " ("},
	    {misread, misread.string() + ": a file without Study or Series Instance UID; not listed"},
	    {noSeries, noSeries.string() + ": a file without Series Instance UID; not listed"},
	    {cut, cut.string() + ": its data set is empty: the file ends right after its File Meta; not listed"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.file.string());
		auto const r = run({"find", c.file.string()}, true);
		EXPECT_EQ(r.exitCode, 1) << r.combined();
		EXPECT_EQ(r.output, "");
		auto const lines = r.linesContaining(c.file.string());
		ASSERT_EQ(lines.size(), 1u) << r.errorOutput;
		std::string const closing = "tessaron find: could not list " + c.file.string() + ": " + c.reason;
		EXPECT_EQ(lines[0].rfind(closing, 0), 0u) << lines[0];
	}
}

// A file of a folder that cannot be opened is named with the system's reason, as `load` names it,
// and left out of the counts; the others are listed. Given by name, it fails the command. The tests
// run as root, which reads everything: the command runs as nobody.
TEST_F(TessaronFindFiles, AnUnreadableFileIsNamedAndLeftOut)
{
	fs::path const series = folder / "series";
	fs::create_directories(series);
	std::vector<fs::path> files;
	for (auto const& entry : fs::directory_iterator(fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT"))
		files.push_back(entry.path());
	std::sort(files.begin(), files.end());
	ASSERT_EQ(files.size(), 8u);
	for (fs::path const& file : files)
		fs::copy_file(file, series / file.filename());
	fs::path const locked = series / files.back().filename();
	fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
	fs::permissions(series, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
	fs::permissions(locked, fs::perms::none);

	auto const asNobody = [&](std::string const& location) {
		std::vector<std::string> const argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TESSARON_APP_EXECUTABLE,
		                                       "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin, "find",
		                                       location, "--json"};
		return Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"});
	};
	// Given by name, it cannot be listed: the command fails with the reason, told once.
	{
		auto const r = asNobody(locked.string());
		EXPECT_EQ(r.exitCode, 1) << r.combined();
		EXPECT_EQ(r.output, "");
		auto const lines = r.linesContaining("Permission denied");
		ASSERT_EQ(lines.size(), 1u) << r.errorOutput;
		EXPECT_EQ(lines[0], "tessaron find: could not list " + locked.string() + ": Could not read file: " + locked.string() +
		                        " (Permission denied)");
	}
	for (std::string const& location : {series.string(), "file:" + series.string() + "?ignoreNonDicom=0"})
	{
		SCOPED_TRACE(location);
		auto const r = asNobody(location);
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_EQ(r.linesContaining("WARN [DICOM] Could not read file: " + locked.string() + " (Permission denied); it is not listed").size(),
		          1u)
		    << r.errorOutput;
		auto const listing = nlohmann::json::parse(r.output);
		auto const* study = studyIn(listing, sampleStudy);
		ASSERT_NE(study, nullptr) << listing.dump(1);
		EXPECT_EQ((*study)["NumberOfStudyRelatedInstances"], 7);
	}
}

// The help of find is wrapped as the other commands' help is, and names its option and exit codes.
TEST_F(TessaronFindFiles, HelpIsWrappedAndComplete)
{
	auto const r = run({"find", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.output.rfind("Usage: tessaron find LOCATION [--json]\n\n", 0), 0u) << r.output;
	for (char const* text : {"\n  --json ", "pacs://HOST:PORT/AETITLE", "?recursive=1", "\nExit codes: 0 listed"})
		EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
	std::size_t lines = 0;
	std::istringstream in(r.output);
	for (std::string line; std::getline(in, line); ++lines)
		EXPECT_LE(line.size(), 100u) << line;
	EXPECT_GE(lines, 10u) << r.output;
}
