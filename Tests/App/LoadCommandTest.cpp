// The command-line host with the DICOM plug-in: listing its algorithms and loading a generated
// CT folder in text and JSON form.

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Tessaron::TestSupport::SeriesSpec;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	// Each test gets its own temporary folder; the settings file that run() passes lives in it, so
	// a test that writes settings.json there (as the PACS tests do) changes every later run of
	// that test.
	class TessaronLoad : public testing::Test
	{
	protected:
		// Takes args by value so the executable and --settings can be put in front without
		// touching the caller's list; TCP_NODELAY=1 is added to whatever environment the caller
		// gives.
		Tessaron::TestSupport::ToolResult run(std::vector<std::string> args, std::vector<std::string> environment = {})
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string()});
			environment.push_back("TCP_NODELAY=1");
			return Tessaron::TestSupport::runTool(args, environment);
		}

		Tessaron::TestSupport::TempFolder folder{"tessaron-load"};
	};
}

// The host is started through /bin/sh -c so TESSARON_PLUGIN_PATH can be unset first; sh hands the
// words after the script to it as $0 and $1, so the executable and settings path arrive unsplit,
// and exec makes the exit code the host's own.
TEST_F(TessaronLoad, AlgorithmsListsTheDicomReadersOfTheDefaultPlugin)
{
	// Without --plugin and TESSARON_PLUGIN_PATH the App takes the DICOM plug-in of its own build.
	auto r = Tessaron::TestSupport::runTool({"/bin/sh", "-c", "unset TESSARON_PLUGIN_PATH; exec \"$0\" --settings \"$1\" algorithms",
	                                         TESSARON_APP_EXECUTABLE, (folder / "settings.json").string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// rfind with position 0 is a prefix test: the output must begin with these six lines in this
	// order, and anything may follow them.
	EXPECT_EQ(r.output.rfind("DICOM.RTStructureToLabelMap  \"Segmentation;Convert RTStructureSet to LabelMap\"\n"
	                         "DICOM.LabelMapToRTStructure  \"Segmentation;Convert LabelMap to RTStructureSet\"\n"
	                         "DICOM.DicomIOAlgorithmFile  \"IO;DICOM File\"  IO\n"
	                         "DICOM.DicomIOAlgorithmFolder  \"IO;DICOM Folder\"  IO\n"
	                         "DICOM.DicomIOAlgorithmBrowser  \"IO;Scan for DICOM Files\"  IO\n"
	                         "DICOM.DicomFindAlgorithm  \"IO;Find DICOM Studies and Series\"\n",
	                         0),
	          0u)
	    << r.output;
}

TEST_F(TessaronLoad, PrintsWhatAFolderGave)
{
	// The text below expects 10x12x3 and the JSON [10, 12, 1], so the host prints the axes in the
	// other order from ct's first two arguments.
	SeriesSpec spec = SeriesSpec::ct(12, 10, 3);
	Tessaron::TestSupport::writeSeries(spec, folder / "ct");

	auto r = run({"--plugin", dicomPlugin, "load", (folder / "ct").string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// A prefix test again: the summary line comes first and item [0] follows it at once as a CT
	// volume.
	EXPECT_EQ(r.output.rfind("Loaded 1 item from " + (folder / "ct").string() + " with DICOM.DicomIOAlgorithmFolder (status 0)\n[0] VOLUME CT", 0), 0u)
	    << r.output;
	// Each fragment only has to appear somewhere in the output; the spacing and the identity row
	// of the matrix come from what ct writes.
	for (char const* text : {"image 0: int16 10x12x3, 1 channel, spacing 0.5 0.5 2 mm", "matrix: [1 0 0 ",
	                         "DataSourceComponent", "ImageInfoDataComponent", "Dicom::TagStoreDataComponent",
	                         "Dicom::SourceInfoComponent", "?series=" })
		EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;

	// With reconstructVolume=false the same three files come back as an IMAGE_SET of three
	// one-slice images instead of one volume, which is why the JSON size below ends in 1.
	r = run({"--plugin", dicomPlugin, "load", (folder / "ct").string(), "--json", "--set", "reconstructVolume=false",
	         "--tag", "PatientName=Doe^Jane"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const json = nlohmann::json::parse(r.output);
	EXPECT_EQ(json["status"], 0);
	EXPECT_EQ(json["cancelled"], false);
	EXPECT_EQ(json["algorithm"], "DICOM.DicomIOAlgorithmFolder");
	ASSERT_EQ(json["items"].size(), 1u);
	auto const& item = json["items"][0];
	EXPECT_EQ(item["kind"], "IMAGE_SET");
	EXPECT_EQ(item["modality"], "CT");
	ASSERT_EQ(item["images"].size(), 3u);
	EXPECT_EQ(item["images"][0]["size"], nlohmann::json::array({10, 12, 1}));
	EXPECT_EQ(item["images"][0]["pixelType"], "int16");
	// Row 2, column 3 of the image matrix is its z translation, so the third image must sit where
	// the spec placed slice 2, within 1e-6.
	EXPECT_NEAR(item["images"][2]["matrix"][2][3].get<double>(), spec.imagePosition(2).z(), 1e-6);
	EXPECT_EQ(item["sources"][0]["algorithm"], "DICOM.DicomIOAlgorithmFolder");
}

// Two exit codes are kept apart here: 1 when the run works but loads nothing or names an unknown
// algorithm, 2 when the arguments themselves are wrong.
TEST_F(TessaronLoad, ReportsNothingLoadedUnknownAlgorithmsAndBadArguments)
{
	// A missing folder is not an argument error: the summary still prints with 0 items and the
	// exit code is 1.
	auto r = run({"--plugin", dicomPlugin, "load", (folder / "missing").string()});
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_NE(r.output.find("Loaded 0 items"), std::string::npos) << r.output;
	EXPECT_NE(r.errorOutput.find("nothing was loaded"), std::string::npos) << r.errorOutput;

	r = run({"--plugin", dicomPlugin, "load", folder.path().string(), "--algorithm", "DICOM.NoSuchReader"});
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_NE(r.errorOutput.find("no algorithm DICOM.NoSuchReader"), std::string::npos) << r.errorOutput;

	// Each list is malformed in its own way: no source, two sources, --set without "=", and an
	// unknown option; every one must exit 2.
	for (auto const& args : std::vector<std::vector<std::string>>{{"load"},
	                                                              {"load", "a", "b"},
	                                                              {"load", "a", "--set", "novalue"},
	                                                              {"load", "a", "--frobnicate"}})
	{
		// --plugin goes before the command, as in every other run of this file.
		std::vector<std::string> full{"--plugin", dicomPlugin};
		full.insert(full.end(), args.begin(), args.end());
		EXPECT_EQ(run(full).exitCode, 2) << testing::PrintToString(args);
	}

	// A parameter name the algorithm lacks counts as a bad argument (2), not as a failed load (1).
	r = run({"--plugin", dicomPlugin, "load", folder.path().string(), "--set", "noSuchParameter=1"});
	EXPECT_EQ(r.exitCode, 2);
	EXPECT_NE(r.errorOutput.find("has no parameter noSuchParameter"), std::string::npos) << r.errorOutput;
}

// A `file:` URL with a relative path, as the docs write it, is read against the working folder by
// `load` and `find` alike; the scheme never becomes part of a path.
TEST_F(TessaronLoad, RelativeFileUrlIsReadAgainstTheWorkingFolder)
{
	// The series sits one folder below top, so the URL asks for a recursive read to reach it.
	Tessaron::TestSupport::writeSeries(SeriesSpec::ct(12, 10, 3), folder / "top" / "ct");
	for (std::string const command : {"load", "find"})
	{
		SCOPED_TRACE(command);
		// The fourth argument makes folder the working directory of the host, which is what the
		// relative "top" must be resolved against; the 120 s is passed as runTool's time argument.
		auto const r = Tessaron::TestSupport::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin",
		                                               dicomPlugin, command, "file:top?recursive=1", "--json"},
		                                              {"TCP_NODELAY=1"}, std::chrono::seconds(120), folder.path());
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		// No error line may quote "file:top", which would show the scheme being used as part of a
		// path.
		EXPECT_EQ(r.errorOutput.find("file:top"), std::string::npos) << r.errorOutput;
		auto const json = nlohmann::json::parse(r.output);
		// load reports items and find reports patients, so each command is checked on its own key.
		if (command == "load")
			EXPECT_EQ(json["items"].size(), 1u) << r.output;
		else
			EXPECT_EQ(json["patients"].size(), 1u) << r.output;
	}
}

TEST_F(TessaronLoad, PacsSeriesThatDoesNotArriveWholeExitsWithFailure)
{
	PacsTest::DcmqrscpPeer peer;
	// start() returns an empty string on success and otherwise a reason, which the assertion
	// prints.
	std::string const why = peer.start();
	ASSERT_EQ(why, "");
	ASSERT_TRUE(peer.seed(PacsTest::ct5nFiles()));
	// The archive still lists the instance, so the C-FIND finds five; its file is gone.
	std::vector<fs::path> stored;
	// Only the .dcm files in the archive's storage folder are counted; all five seeded instances
	// must be there before one is taken away.
	for (auto const& entry : fs::directory_iterator(peer.folder() / "storage"))
		if (entry.path().extension() == ".dcm")
			stored.push_back(entry.path());
	ASSERT_EQ(stored.size(), 5u);
	// Deleting one stored file while the archive still lists it makes the C-FIND report five
	// instances but lets only four be retrieved.
	fs::remove(stored.front());

	// The client AE title and port the host uses must be the ones the peer was set up to accept,
	// hence peer.clientPort.
	nlohmann::json client = nlohmann::json::array();
	client.push_back({{"name", "pacsClientAe"}, {"kind", "string"}, {"value", "TESTSCU"}});
	client.push_back({{"name", "pacsClientPort"}, {"kind", "unsigned"}, {"value", peer.clientPort}});
	nlohmann::json settings = {{"format", 1},
	                           {"versions", nlohmann::json::object()},
	                           {"settings", {{{"name", "Tessaron::DicomPluginSettings"}, {"params", client}}}}};
	// Written to the same path run() passes with --settings, so the load below uses this client
	// identity.
	std::ofstream(folder / "settings.json") << settings.dump();

	std::string const url = "pacs://127.0.0.1:" + std::to_string(peer.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle +
	                        "?study=" + PacsTest::ct5nStudy + "&series=" + PacsTest::ct5nSeries;
	auto r = run({"--plugin", dicomPlugin, "load", url});
	EXPECT_EQ(r.exitCode, 1) << r.output << r.errorOutput;
	EXPECT_NE(r.output.find("Loaded 0 items"), std::string::npos) << r.output;
	// Four of five instances arriving still counts as a failed load: exit 1, zero items, and an
	// error that gives the counts and the final status.
	EXPECT_NE(r.errorOutput.find("failed: 4 of 5 instances arrived (final status 0xb000)"), std::string::npos) << r.errorOutput;
}

// The bundled sample series: the header line names patient, study and series as the files do, and
// the value statistics are those of the rescaled pixels as pydicom and numpy compute them.
TEST_F(TessaronLoad, HeaderLineAndValueStatisticsOfTheSampleSeries)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	fs::path const sample = fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT";
	// The reference reads the files in name order, rescales each slice with its own slope and
	// intercept, stacks them and takes min, max and mean over every voxel; the header fields come
	// from the first file.
	auto const reference = Tessaron::TestSupport::runPython(
	    "import pydicom, numpy, sys, pathlib, json\n"
	    "ds = [pydicom.dcmread(str(f)) for f in sorted(pathlib.Path(sys.argv[1]).iterdir())]\n"
	    "v = numpy.stack([d.pixel_array * float(d.RescaleSlope) + float(d.RescaleIntercept) for d in ds])\n"
	    "d = ds[0]\n"
	    "print(json.dumps({'PatientName': str(d.PatientName), 'PatientID': d.PatientID, 'StudyDate': d.StudyDate,\n"
	    "  'StudyDescription': d.StudyDescription, 'SeriesDescription': d.SeriesDescription, 'Modality': d.Modality,\n"
	    "  'SeriesInstanceUID': d.SeriesInstanceUID, 'min': float(v.min()), 'max': float(v.max()), 'mean': float(v.mean())}))\n",
	    {sample.string()});
	ASSERT_EQ(reference.exitCode, 0) << reference.combined();
	auto const expected = nlohmann::json::parse(reference.output);

	auto r = run({"--plugin", dicomPlugin, "load", sample.string(), "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const json = nlohmann::json::parse(r.output);
	ASSERT_EQ(json["items"].size(), 1u);
	auto const& item = json["items"][0];
	ASSERT_TRUE(item.contains("header")) << item.dump(1);
	for (char const* key : {"PatientName", "PatientID", "StudyDate", "StudyDescription", "SeriesDescription", "Modality", "SeriesInstanceUID"})
		EXPECT_EQ(item["header"][key], expected[key]) << key;
	ASSERT_EQ(item["images"].size(), 1u);
	ASSERT_TRUE(item["images"][0].contains("values")) << item.dump(1);
	auto const& values = item["images"][0]["values"];
	// Min and max are single voxel values and must match almost exactly; the mean only within
	// 1e-9, since it sums the voxels in another order.
	EXPECT_DOUBLE_EQ(values["min"].get<double>(), expected["min"].get<double>());
	EXPECT_DOUBLE_EQ(values["max"].get<double>(), expected["max"].get<double>());
	EXPECT_NEAR(values["mean"].get<double>(), expected["mean"].get<double>(), 1e-9);
	// No component may be listed under an empty name.
	for (auto const& name : item["components"])
		EXPECT_NE(name, "");

	r = run({"--plugin", dicomPlugin, "load", sample.string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_NE(r.output.find("\n  patient \"Phantom^Synthetic\" (ID SYNTH0001), study 20240102 \"Synthetic phantom\", series "
	                        "\"Synthetic CT phantom\", CT, 2.25.45380411664673671517474639389820308049\n"),
	          std::string::npos)
	    << r.output;
	EXPECT_NE(r.output.find("\n    values: -1000 to 300, mean -510.862\n"), std::string::npos) << r.output;
}

// Matrix entries that are 0 but for rounding print as 0, never as -5.1e-12 or -0: a series turned
// by a right angle whose direction cosines were written from a 10-digit pi/2.
TEST_F(TessaronLoad, MatrixEntriesNearZeroPrintAsZero)
{
	SeriesSpec spec = SeriesSpec::ct(8, 8, 3);
	// pi/2 written to 10 digits is 1.5707963268, about 5.1e-12 above the true value, so c comes
	// out near -5.1e-12 and s near 1.
	double const c = std::cos(1.5707963268), s = std::sin(1.5707963268);
	// Without this guard a c of exactly 0 would let the test pass without exercising the rounding.
	ASSERT_GT(std::abs(c), 1e-12);   // written as it is, not as 0
	// Rows (c, s, 0) and (-s, c, 0) turn the series by a right angle about z.
	spec.orientation = {{c, s, 0.0, -s, c, 0.0}};
	spec.origin = {-95.25, 120.75, -33.3};
	Tessaron::TestSupport::writeSeries(spec, folder / "oblique");

	auto r = run({"--plugin", dicomPlugin, "load", (folder / "oblique").string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const matrix = r.output.find("matrix:");
	ASSERT_NE(matrix, std::string::npos) << r.output;
	// Only the text line that starts with "matrix:" is checked, up to its newline.
	std::string const line = r.output.substr(matrix, r.output.find('\n', matrix) - matrix);
	// Neither an exponent nor a "-0" followed by a space or "]" may appear in that line.
	EXPECT_EQ(line.find("e-"), std::string::npos) << line;
	EXPECT_EQ(line.find("-0 "), std::string::npos) << line;
	EXPECT_EQ(line.find("-0]"), std::string::npos) << line;

	r = run({"--plugin", dicomPlugin, "load", (folder / "oblique").string(), "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const json = nlohmann::json::parse(r.output);
	for (auto const& row : json["items"][0]["images"][0]["matrix"])
		for (auto const& entry : row)
		{
			double const v = entry.get<double>();
			// Each JSON entry must be either a positive zero or clearly nonzero; -5.1e-12 fails
			// both tests, and so does -0.0.
			EXPECT_TRUE(v == 0.0 ? !std::signbit(v) : std::abs(v) > 1e-9) << row.dump();
		}
}

// A Rescale Intercept of 0 is kept as the shift -0 (the negated intercept); it prints as 0, in text
// and in JSON (pydicom's J2K_pixelrep_mismatch.dcm has the intercept 0 and the slope 1).
TEST_F(TessaronLoad, ZeroShiftPrintsAsZero)
{
	fs::path const file = Tessaron::TestSupport::pydicomTestFile("J2K_pixelrep_mismatch.dcm");
	ASSERT_TRUE(fs::exists(file)) << file;
	auto r = run({"--plugin", dicomPlugin, "-q", "load", file.string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// The shift and scale must read exactly 0 and 1 in the text listing.
	EXPECT_NE(r.output.find(", shift 0, scale 1\n"), std::string::npos) << r.output;
	EXPECT_EQ(r.output.find("shift -0"), std::string::npos) << r.output;

	r = run({"--plugin", dicomPlugin, "-q", "load", file.string(), "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// The raw text is searched because -0.0 == 0.0 after parsing; the signbit check below catches
	// the same case in the parsed value.
	EXPECT_EQ(r.output.find("\"shift\": -0.0"), std::string::npos) << r.output;
	auto const json = nlohmann::json::parse(r.output);
	double const shift = json["items"][0]["images"][0]["shift"].get<double>();
	EXPECT_EQ(shift, 0.0);
	EXPECT_FALSE(std::signbit(shift));
}

// A component without a persistence id (the overlay bitmaps) is listed by its type, never as an
// empty name.
TEST_F(TessaronLoad, ComponentsWithoutIdAreNamedByTheirType)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	SeriesSpec spec = SeriesSpec::ct(8, 8, 1);
	Tessaron::TestSupport::writeSeries(spec, folder / "ct");
	// The series has one slice, so the first entry in the folder is its only file.
	fs::path const file = fs::directory_iterator(folder / "ct")->path();
	// Adds an overlay in group 6000 of 8 rows by 8 columns, type G, origin 1 1, one bit per pixel
	// at bit position 0, with 8 bytes of data (64 pixels at 1 bit each).
	auto const added = Tessaron::TestSupport::runPython(
	    "import pydicom, sys\n"
	    "d = pydicom.dcmread(sys.argv[1])\n"
	    "d.add_new(0x60000010, 'US', 8); d.add_new(0x60000011, 'US', 8); d.add_new(0x60000040, 'CS', 'G')\n"
	    "d.add_new(0x60000050, 'SS', [1, 1]); d.add_new(0x60000100, 'US', 1); d.add_new(0x60000102, 'US', 0)\n"
	    "d.add_new(0x60003000, 'OW', b'\\x0f' * 8)\n"
	    "d.save_as(sys.argv[1])\n",
	    {file.string()});
	ASSERT_EQ(added.exitCode, 0) << added.combined();

	// The file algorithm is named explicitly so the single file is read as such.
	auto r = run({"--plugin", dicomPlugin, "load", file.string(), "--algorithm", "DICOM.DicomIOAlgorithmFile"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_NE(r.output.find(", Dicom::OverlayDataComponent, "), std::string::npos) << r.output;
	// ", ," in the comma-separated list would mean a component was printed with an empty name.
	EXPECT_EQ(r.output.find(", ,"), std::string::npos) << r.output;

	r = run({"--plugin", dicomPlugin, "load", file.string(), "--algorithm", "DICOM.DicomIOAlgorithmFile", "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const json = nlohmann::json::parse(r.output);
	EXPECT_NE(std::find(json["items"][0]["components"].begin(), json["items"][0]["components"].end(), "Dicom::OverlayDataComponent"),
	          json["items"][0]["components"].end())
	    << r.output;
	for (auto const& name : json["items"][0]["components"])
		EXPECT_NE(name, "");
}

// Text read from files and peers need not be UTF-8 whatever it declares: the JSON output of load
// and find puts U+FFFD in place of the invalid bytes and warns where, and never ends the program.
TEST_F(TessaronLoad, JsonOutputOfLoadAndFindReplacesTextThatIsNotUtf8)
{
	// U+FFFD encoded in UTF-8.
	std::string const replacement = "\xEF\xBF\xBD";
	struct Case
	{
		char const* name;
		char const* key;              // of the header
		std::string expected;         // its printed value
	};
	std::string const uid = "1.2.826.0.1.3680043.2.1125.9.1";
	SeriesSpec badName = SeriesSpec::ct(4, 4, 2);
	badName.specificCharacterSet = "ISO_IR 192";
	badName.patientName = "M\xC3\xBCller^J\xFF\xFE";      // valid "ü", then two bytes that are never UTF-8
	SeriesSpec badUid = SeriesSpec::ct(4, 4, 2);
	// 0x80 is a continuation byte with no lead byte, so it is never valid UTF-8 where it stands.
	badUid.seriesInstanceUid = uid + "\x80" + "2";
	Tessaron::TestSupport::writeSeries(badName, folder / "name");
	Tessaron::TestSupport::writeSeries(badUid, folder / "uid");
	// Each invalid byte becomes its own U+FFFD: the two bytes after "J" give two replacement
	// characters and the one byte in the UID gives one.
	Case const cases[] = {
	    {"name", "PatientName", "M\xC3\xBCller^J" + replacement + replacement},
	    {"uid", "SeriesInstanceUID", uid + replacement + "2"},
	};
	for (Case const& c : cases)
	{
		auto const r = run({"--plugin", dicomPlugin, "load", (folder / c.name).string(), "--json"});
		ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.errorOutput;
		nlohmann::json json;
		ASSERT_NO_THROW(json = nlohmann::json::parse(r.output)) << r.output;
		ASSERT_EQ(json["items"].size(), 1u) << json.dump(1);
		EXPECT_EQ(json["items"][0]["header"][c.key], c.expected) << c.name;
		// Exactly one warning is expected per run, and it must name the JSON pointer of the value
		// that was replaced.
		auto const warnings = r.linesContaining("tessaron load: warning: text that is not valid UTF-8 was printed with U+FFFD");
		ASSERT_EQ(warnings.size(), 1u) << r.errorOutput;
		EXPECT_NE(warnings[0].find("\"/items/0/header/" + std::string(c.key) + "\""), std::string::npos) << warnings[0];
	}

	// The same name listed by a peer through C-FIND.
	PacsTest::DcmqrscpPeer peer;
	ASSERT_EQ(peer.start(), "");
	std::vector<std::string> files;
	for (auto const& entry : fs::directory_iterator(folder / "name"))
		files.push_back(entry.path().string());
	// The peer is seeded with the files of the bad-name series, so its C-FIND answer carries the
	// same invalid bytes.
	ASSERT_TRUE(peer.seed(files));
	nlohmann::json client = nlohmann::json::array();
	client.push_back({{"name", "pacsClientAe"}, {"kind", "string"}, {"value", "TESTSCU"}});
	client.push_back({{"name", "pacsClientPort"}, {"kind", "unsigned"}, {"value", peer.clientPort}});
	nlohmann::json const settings = {{"format", 1}, {"settings", {{{"name", "Tessaron::DicomPluginSettings"}, {"params", client}}}}};
	std::ofstream(folder / "settings.json") << settings.dump();
	// find is given only the peer and its AE title, with no study or series, so it lists whatever
	// the peer holds.
	auto const r = run({"--plugin", dicomPlugin, "find",
	                    "pacs://127.0.0.1:" + std::to_string(peer.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle, "--json"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	nlohmann::json listing;
	ASSERT_NO_THROW(listing = nlohmann::json::parse(r.output)) << r.output;
	ASSERT_EQ(listing["patients"].size(), 1u) << listing.dump(1);
	EXPECT_EQ(listing["patients"][0]["PatientName"], "M\xC3\xBCller^J" + replacement + replacement);
	auto const warnings = r.linesContaining("tessaron find: warning: text that is not valid UTF-8 was printed with U+FFFD");
	ASSERT_EQ(warnings.size(), 1u) << r.errorOutput;
	// Here the pointer leads into the find listing's patients rather than into load's items.
	EXPECT_NE(warnings[0].find("\"/patients/0/PatientName\""), std::string::npos) << warnings[0];
}

// The value statistics over every voxel are those of the rescaled values, for each stored integer
// type and for a negative slope (which turns the stored range round).
TEST_F(TessaronLoad, ValueStatisticsFollowTheRescaleOfEveryStoredType)
{
	struct Case
	{
		char const* name;
		int bitsAllocated;
		bool isSigned;
		double slope;
		double intercept;
	};
	// The negative slopes make the lowest stored value the highest real one, so min and max come
	// from opposite ends of the stored range.
	for (Case const& c : {Case{"int16", 16, true, 1.0, -1024.0}, Case{"int16-negative-slope", 16, true, -2.5, 100.0},
	                      Case{"uint16", 16, false, 0.5, 3.0}, Case{"uint8", 8, false, 1.0, 0.0},
	                      Case{"int32-negative-slope", 32, true, -1.0, 7.0}})
	{
		SCOPED_TRACE(c.name);
		SeriesSpec spec = SeriesSpec::ct(9, 7, 4);
		// Bits stored equals bits allocated, so each case uses the full width of its type.
		spec.bitsAllocated = spec.bitsStored = c.bitsAllocated;
		spec.isSigned = c.isSigned;
		spec.rescaleSlope = c.slope;
		spec.rescaleIntercept = c.intercept;
		Tessaron::TestSupport::writeSeries(spec, folder / c.name);
		// The expected statistics are computed in double from the spec's own modality values, one
		// voxel at a time.
		double low = INFINITY, high = -INFINITY, sum = 0.0;
		for (int slice = 0; slice < spec.numSlices(); ++slice)
			for (int y = 0; y < spec.rows; ++y)
				for (int x = 0; x < spec.columns; ++x)
				{
					double const value = spec.modalityValue(x, y, slice);
					low = std::min(low, value);
					high = std::max(high, value);
					sum += value;
				}
		// The divisor is the voxel count, slices times rows times columns.
		double const mean = sum / (spec.numSlices() * spec.rows * spec.columns);

		auto r = run({"--plugin", dicomPlugin, "load", (folder / c.name).string(), "--json"});
		ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
		auto const json = nlohmann::json::parse(r.output);
		ASSERT_EQ(json["items"].size(), 1u);
		auto const& values = json["items"][0]["images"][0]["values"];
		// The host keeps the rescale as real = stored / scale - shift: equal to slope and intercept
		// up to rounding.
		auto const near = [](double value) { return 1e-9 * std::max(1.0, std::abs(value)); };
		EXPECT_NEAR(values["min"].get<double>(), low, near(low));
		EXPECT_NEAR(values["max"].get<double>(), high, near(high));
		EXPECT_NEAR(values["mean"].get<double>(), mean, near(mean));
	}
}
