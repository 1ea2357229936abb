// The command-line host saving what it loaded: a generated CT series written to one file and to a
// folder in JPEG-LS lossless and read back with the same geometry, a series with its segmentation
// written as two objects, an unwritable target, targets that are refused before anything is
// written, new series, and wrong usage; what a failed save leaves and which temporary folders a
// save removes.

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/SegmentationFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Tessaron;
using TestSupport::SeriesSpec;
using Tessaron::TestSupport::firstText;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	class TessaronSave : public testing::Test
	{
	protected:
		/// The command line of the host with `args`.
		std::vector<std::string> command(std::vector<std::string> args) const
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin});
			return args;
		}

		TestSupport::ToolResult run(std::vector<std::string> args) const
		{
			return TestSupport::runTool(command(std::move(args)), {"TCP_NODELAY=1"});
		}

		/// A folder save of `source` (JPEG 2000) that gets `signal` ("INT" or "KILL") once `files`
		/// files lie below the target's folder: the call library delivers it at the save's next file
		/// creation there (its creations there are its temporary folder, its lock file, then one
		/// file per slice), however fast the save and however busy the machine. The save's exit status.
		TestSupport::ToolResult signalledFolderSave(fs::path const& source, fs::path const& target, std::string const& signal,
		                                            int files) const
		{
			return runWithFault("openat:" + std::to_string(files + 2) + ":" + signal, target.parent_path(),
			                    {"save", source.string(), target.string(), "--folder", "--write-set", "compression=9"});
		}

		/// The host with `args`, whose first fsync, on whichever thread it comes, does `fault`
		/// ("INT": Ctrl-C as it begins; "EIO": fails).
		TestSupport::ToolResult runWithFirstSync(std::string const& fault, std::vector<std::string> args) const
		{
			return runWithFault("fsync:1:" + fault, {}, std::move(args));
		}

		/// The host with `args` under the call library with `fault` ("KIND:N:ACTION"), counting only
		/// the calls below `under` when it is given.
		TestSupport::ToolResult runWithFault(std::string const& fault, fs::path const& under, std::vector<std::string> args) const
		{
			// The fault library comes before the sanitizer's runtime in the list of loaded libraries.
			char const* const sanitizer = std::getenv("ASAN_OPTIONS");
			std::string const options = std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
			std::vector<std::string> environment{"TCP_NODELAY=1", "TESSARON_FAULT=" + fault, std::string("LD_PRELOAD=") + TESSARON_CALL_FAULT,
			                                     "ASAN_OPTIONS=" + options};
			if (!under.empty())
				environment.push_back("TESSARON_FAULT_UNDER=" + under.string());
			return TestSupport::runTool(command(std::move(args)), environment);
		}

		/// The items of `load --json` of a location.
		nlohmann::json load(fs::path const& location) const
		{
			auto const r = run({"load", location.string(), "--json"});
			EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
			return r.exitCode == 0 ? nlohmann::json::parse(r.output)["items"] : nlohmann::json::array();
		}

		TestSupport::TempFolder folder{"tessaron-save"};
	};

	/// What a save into the folder that holds `staging` left when it ended after it put its file
	/// "IMG_9" in place: that file, and `staging` with the journal that records it.
	void leaveInterruptedSave(fs::path const& staging)
	{
		fs::path const into = staging.parent_path();
		std::ofstream(into / "IMG_9") << "interrupted";
		struct stat file = {};
		struct stat here = {};
		::stat((into / "IMG_9").c_str(), &file);
		::stat(into.c_str(), &here);
		fs::create_directory(staging);
		fs::permissions(staging, fs::perms::owner_all);
		std::ofstream(staging / ".tessaron-save.lock")
		    << "IMG_9\n/target .\n/target-id " << here.st_dev << " " << here.st_ino << "\n/placed " << file.st_dev << " " << file.st_ino
		    << " " << file.st_size << " " << static_cast<long long>(file.st_mtim.tv_sec) * 1000000000LL + file.st_mtim.tv_nsec << " IMG_9\n";
	}

	/// Same image count, sizes and spacing; matrices within 1e-4 (written decimal strings).
	void expectSameGeometry(nlohmann::json const& written, nlohmann::json const& source)
	{
		ASSERT_EQ(written["images"].size(), source["images"].size());
		for (std::size_t i = 0; i < source["images"].size(); ++i)
		{
			auto const& a = written["images"][i];
			auto const& b = source["images"][i];
			EXPECT_EQ(a["size"], b["size"]);
			for (int axis = 0; axis < 3; ++axis)
				EXPECT_NEAR(a["spacing"][axis].get<double>(), b["spacing"][axis].get<double>(), 1e-4) << axis;
			for (int row = 0; row < 4; ++row)
				for (int column = 0; column < 4; ++column)
					EXPECT_NEAR(a["matrix"][row][column].get<double>(), b["matrix"][row][column].get<double>(), 1e-4)
					    << row << "," << column;
		}
	}

	/// dciodvfy's error lines for `file`. The anatomy and irradiation event sequences of the
	/// multi-frame CT describe the acquisition, which a loaded image set does not know and the
	/// writer does not make up, so their "missing" lines are not counted.
	std::vector<std::string> iodErrors(fs::path const& file)
	{
		std::vector<std::string> errors = TestSupport::dciodvfyErrors(file);
		errors.erase(std::remove_if(errors.begin(), errors.end(),
		                            [](std::string const& line) {
			                            return line.rfind("Error - Missing attribute Type 1", 0) == 0 &&
			                                   (line.find("Element=<FrameAnatomySequence>") != std::string::npos ||
			                                    line.find("Element=<IrradiationEventIdentificationSequence>") != std::string::npos);
		                            }),
		             errors.end());
		return errors;
	}
}

// CT folder → save (one file; folder of slices) in JPEG-LS lossless with a user attribute → load
// gives the source's geometry; the files carry the transfer syntax and the attribute and pass
// dciodvfy.
TEST_F(TessaronSave, SeriesWritesToFileAndFolderAndLoadsBackAlike)
{
	SeriesSpec spec = SeriesSpec::ct(12, 10, 4);
	spec.pixelSpacing = {0.8, 0.6};
	spec.spacingBetweenSlices = 2.5;
	TestSupport::writeSeries(spec, folder / "ct");
	nlohmann::json const source = load(folder / "ct");
	ASSERT_EQ(source.size(), 1u);

	struct Case
	{
		char const* what;
		char const* target;
		bool folderFlag;
		std::size_t files;
	};
	Case const cases[] = {{"one file", "out/ct.dcm", false, 1}, {"folder of slices", "slices", true, 4}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		fs::path const target = folder / c.target;
		fs::create_directories(target.parent_path());   // save makes no missing folders
		std::vector<std::string> args{"save", (folder / "ct").string(), target.string(), "--write-set", "compression=6",
		                              "--tag", "InstitutionName=Save Command Hospital"};
		if (c.folderFlag)
			args.push_back("--folder");
		auto const r = run(args);
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_EQ(r.output, "Saved 1 image set to " + target.string() + "\n");

		nlohmann::json const written = load(target);
		ASSERT_EQ(written.size(), 1u);
		EXPECT_EQ(written[0]["modality"], "CT");
		expectSameGeometry(written[0], source[0]);

		std::vector<fs::path> files;
		if (c.folderFlag)
			for (auto const& entry : fs::directory_iterator(target))
				files.push_back(entry.path());
		else
			files.push_back(target);
		ASSERT_EQ(files.size(), c.files);
		for (auto const& file : files)
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
			EXPECT_EQ(firstText(*format.getMetaInfo(), DCM_TransferSyntaxUID), "1.2.840.10008.1.2.4.80") << file;
			EXPECT_EQ(firstText(*format.getDataset(), DCM_InstitutionName), "Save Command Hospital") << file;
		}
		TESSARON_REQUIRE_TOOL("dciodvfy");
		for (auto const& file : files)
			EXPECT_EQ(iodErrors(file), std::vector<std::string>()) << file;
	}
}

// A series with its segmentation: the image set goes to TARGET, the label map as a Segmentation
// to TARGET-2 before the extension.
TEST_F(TessaronSave, ImagesAndLabelMapBecomeTwoWrites)
{
	TestSupport::SegmentationSpec spec;
	spec.source = SeriesSpec::ct(8, 6, 3);
	spec.segments = {{1, "Liver"}};
	spec.frames = {{1, 0}, {1, 1}, {1, 2, [](int x, int) { return x < 2; }}};
	TestSupport::writeSeries(spec.source, folder / "study");
	TestSupport::writeSegmentation(spec, folder / "study" / "seg.dcm");

	auto const r = run({"save", (folder / "study").string(), (folder / "out.dcm").string()});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.output, "Saved 1 image set to " + (folder / "out.dcm").string() + "\nSaved 1 label map to " +
	                        (folder / "out-2.dcm").string() + "\n");
	nlohmann::json const images = load(folder / "out.dcm");
	nlohmann::json const labels = load(folder / "out-2.dcm");
	ASSERT_EQ(images.size(), 1u);
	ASSERT_EQ(labels.size(), 1u);
	EXPECT_EQ(images[0]["modality"], "CT");
	EXPECT_EQ(labels[0]["modality"], "LABEL");
	EXPECT_EQ(labels[0]["labels"][1]["name"], "Liver");
}

// Float and 32-bit sets are written and read back; sets a writer refuses exit 1 with the reason,
// and nothing aborts.
TEST_F(TessaronSave, FloatSetsAreWrittenAndRefusedSetsExitOneWithTheReason)
{
	SeriesSpec pet = SeriesSpec::pt(6, 5, 3);
	pet.sliceSlopes = {0.5, 1.25, 3.0};
	TestSupport::writeSeries(pet, folder / "pet");
	SeriesSpec ct = SeriesSpec::ct(6, 5, 2);
	ct.pattern = [](int x, int y, int, int) -> std::int64_t { return 40 * x - 30 * y - 100; };
	TestSupport::writeSeries(ct, folder / "ct");
	std::string const rgb = TestSupport::pydicomTestFile("SC_rgb_rle.dcm").string();
	std::string const wideRgb = TestSupport::pydicomTestFile("SC_rgb_rle_16bit.dcm").string();
	std::string const dose = TestSupport::pydicomTestFile("rtdose.dcm").string();
	ASSERT_FALSE(rgb.empty() || wideRgb.empty() || dose.empty());

	struct Case
	{
		std::string source;
		char const* target;
		std::vector<std::string> options;
		int exitCode;
		char const* message;  // in stderr
	};
	Case const cases[] = {
	    {(folder / "pet").string(), "pet.dcm", {"--write-set", "compression=0"}, 0, nullptr},
	    {(folder / "pet").string(), "pet-slices", {"--folder", "--write-set", "compression=4"}, 0, nullptr},
	    {dose, "dose.dcm", {"--write-set", "compression=9"}, 0, "with one rescale for the whole set"},
	    {rgb, "rgb-slices", {"--folder"}, 1, "Could not find writer that can export to a Folder"},
	    {(folder / "ct").string(), "ct.dcm", {"--write-set", "compression=7"}, 1, "Could not change compression"},
	    {wideRgb, "rgb16.dcm", {"--write-set", "compression=4"}, 1, "Lossy JPEG keeps at most 12 bits per sample"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.source + " to " + c.target);
		fs::path const target = folder / c.target;
		std::vector<std::string> args{"save", c.source, target.string()};
		args.insert(args.end(), c.options.begin(), c.options.end());
		auto const r = run(args);
		ASSERT_EQ(r.exitCode, c.exitCode) << r.combined();
		if (c.message)
		{
			EXPECT_NE(r.errorOutput.find(c.message), std::string::npos) << r.errorOutput;
		}
		if (c.exitCode != 0)
		{
			EXPECT_NE(r.errorOutput.find("could not save 1 image set to " + target.string()), std::string::npos) << r.errorOutput;
			EXPECT_FALSE(fs::exists(target));
			continue;
		}
		EXPECT_EQ(r.output, "Saved 1 image set to " + target.string() + "\n");
		EXPECT_EQ(load(target).size(), 1u);
	}
}

// One series whose slices come in two sizes loads as two images of one set: one file, whose frames
// have one size, cannot hold it, so the save refuses it before anything is written, naming both
// sizes and the folder save, which writes it.
TEST_F(TessaronSave, ASeriesOfTwoImageSizesIsRefusedAsOneFileAndSavedAsAFolder)
{
	SeriesSpec small = SeriesSpec::ct(16, 16, 3);
	small.sliceOffsets = {0, 2, 4};
	SeriesSpec wide = small;   // the same series
	wide.rows = 12;
	wide.columns = 20;
	wide.sliceOffsets = {6, 8, 10};
	for (int slice = 0; slice < 3; ++slice)
		wide.sopInstanceUids.push_back(small.sopInstanceUid(slice) + ".9");
	TestSupport::writeSeries(small, folder / "ct", {"A"});
	TestSupport::writeSeries(wide, folder / "ct", {"B"});
	nlohmann::json const source = load(folder / "ct");
	ASSERT_EQ(source.size(), 1u);
	ASSERT_EQ(source[0]["images"].size(), 2u) << source.dump();

	fs::create_directories(folder / "out");
	fs::path const target = folder / "out" / "ct.dcm";
	auto const r = run({"save", (folder / "ct").string(), target.string()});
	EXPECT_EQ(r.exitCode, 1) << r.combined();
	std::vector<std::string> const refusal = r.linesContaining("could not save 1 image set to " + target.string());
	ASSERT_EQ(refusal.size(), 1u) << r.combined();
	for (char const* words : {"2 sizes (16 x 16 and 20 x 12 pixels)", "--folder", "nothing at the target was changed"})
		EXPECT_NE(refusal[0].find(words), std::string::npos) << words << " in " << refusal[0];
	EXPECT_EQ(r.errorOutput.find("enough pixels"), std::string::npos) << r.errorOutput;
	EXPECT_TRUE(fs::is_empty(folder / "out")) << "nothing was written beside the target either";

	fs::path const slices = folder / "slices";
	auto const saved = run({"save", (folder / "ct").string(), slices.string(), "--folder"});
	ASSERT_EQ(saved.exitCode, 0) << saved.combined();
	nlohmann::json const written = load(slices);
	ASSERT_EQ(written.size(), 1u);
	expectSameGeometry(written[0], source[0]);
}

// A deflated slice whose Study Date tag was changed into a group length, (0008,0000), still
// inflates and loads its values: its attributes are kept with the set, so its copy carries its own
// Content Time, as the others do, and nothing speaks of a dataset that could not be kept.
TEST_F(TessaronSave, ADeflatedSliceWithATagDamagedIntoAGroupLengthKeepsItsAttributesInItsCopy)
{
	SeriesSpec spec = SeriesSpec::ct(8, 8, 4);
	spec.transferSyntax = EXS_DeflatedLittleEndianExplicit;
	std::vector<fs::path> const files = TestSupport::writeSeries(spec, folder / "ct");
	ASSERT_TRUE(TestSupport::rewriteDeflatedDataset(files[2], [](std::vector<std::uint8_t>& dataset) {
		std::uint8_t const studyDate[] = {0x08, 0x00, 0x20, 0x00, 'D', 'A'};
		auto const at = std::search(dataset.begin(), dataset.end(), std::begin(studyDate), std::end(studyDate));
		ASSERT_NE(at, dataset.end());
		at[2] = 0x00;
	}));

	auto const loaded = run({"load", (folder / "ct").string()});
	ASSERT_EQ(loaded.exitCode, 0) << loaded.combined();
	EXPECT_EQ(loaded.combined().find("serialize"), std::string::npos) << loaded.combined();

	fs::path const copy = folder / "copy";
	auto const saved = run({"save", (folder / "ct").string(), copy.string(), "--folder"});
	ASSERT_EQ(saved.exitCode, 0) << saved.combined();
	EXPECT_EQ(saved.combined().find("serialize"), std::string::npos) << saved.combined();
	EXPECT_EQ(saved.combined().find("were not kept"), std::string::npos) << saved.combined();
	std::map<std::string, std::string> contentTimes;   // by Instance Number
	for (auto const& entry : fs::directory_iterator(copy))
	{
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(entry.path().c_str()).good()) << entry.path();
		contentTimes[firstText(*format.getDataset(), DCM_InstanceNumber)] = firstText(*format.getDataset(), DCM_ContentTime);
	}
	std::map<std::string, std::string> expected;
	for (int slice = 0; slice < 4; ++slice)
		expected[std::to_string(slice + 1)] = spec.contentTime(slice);
	EXPECT_EQ(contentTimes, expected);
}

TEST_F(TessaronSave, UnwritableTargetFailsWithTheWritersError)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 2), folder / "ct");
	// Passes every check of the command (its folder exists, it does not), but no file system takes
	// a name this long.
	fs::path const target = folder / (std::string(300, 'x') + ".dcm");

	auto const r = run({"save", (folder / "ct").string(), target.string()});
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_EQ(r.output, "");
	// The writer's own reason is told once, on the command's line with the source, not the
	// writer's status.
	EXPECT_EQ(r.errorOutput.find("ERROR [DICOM] "), std::string::npos) << r.errorOutput;
	EXPECT_EQ(r.linesContaining("Could not save file: ").size(), 1u) << r.errorOutput;
	std::vector<std::string> const refusal = r.linesContaining("could not save 1 image set to " + target.string() +
	                                                           " (read from file://" + (folder / "ct").string() + "?series=");
	ASSERT_EQ(refusal.size(), 1u) << r.errorOutput;
	EXPECT_NE(refusal[0].find("): Could not save file: "), std::string::npos) << refusal[0];
	EXPECT_EQ(r.errorOutput.find("(status"), std::string::npos) << r.errorOutput;

	auto const missing = run({"save", (folder / "missing").string(), (folder / "never.dcm").string()});
	EXPECT_EQ(missing.exitCode, 1);
	EXPECT_NE(missing.errorOutput.find("nothing was loaded from"), std::string::npos) << missing.errorOutput;
	EXPECT_FALSE(fs::exists(folder / "never.dcm"));
}

TEST_F(TessaronSave, WrongUsageExitsTwo)
{
	struct Case
	{
		std::vector<std::string> args;
		char const* message;
	};
	Case const cases[] = {
	    {{"save"}, "no location given"},
	    {{"save", "a"}, "no target given"},
	    {{"save", "a", "b", "c"}, "unexpected argument c"},
	    {{"save", "a", "b", "--write-set", "novalue"}, "--write-set needs KEY=VALUE"},
	    {{"save", "a", "b", "--tag"}, "--tag needs a value"},
	    {{"save", "a", "b", "--json"}, "unknown option --json"},
	};
	for (Case const& c : cases)
	{
		auto const r = run(c.args);
		EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
		EXPECT_NE(r.errorOutput.find(std::string("tessaron save: ") + c.message), std::string::npos) << r.errorOutput;
	}
}

// Targets that would overwrite, write into a folder in use or need new folders are refused with
// exit 2 and one line naming the path, before anything is read or written; --force lets an
// existing file (also a link to nothing) or non-empty folder be written, never a FIFO nor the
// name of a save's lock file. A folder holding only hidden entries names them.
TEST_F(TessaronSave, ExistingTargetsAndMissingFoldersAreRefusedUnlessForced)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 2), folder / "ct");
	std::string const ct = (folder / "ct").string();
	std::ofstream(folder / "existing.dcm") << "keep me";
	fs::create_directories(folder / "used");
	std::ofstream(folder / "used" / "other.txt") << "keep me";
	fs::create_directories(folder / "empty");
	std::ofstream(folder / "plain-file") << "not a folder";
	ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
	fs::create_symlink("nothing", folder / "dangling");
	fs::create_directories(folder / "hidden");
	std::ofstream(folder / "hidden" / ".notes") << "keep me";
	fs::create_directories(folder / "locked");
	std::ofstream(folder / "locked" / ".tessaron-save.lock") << "keep me";

	struct Case
	{
		std::string target;
		std::vector<std::string> options;
		int exitCode;
		std::string message;   // the one "tessaron save:" line, or empty on success
	};
	std::string const f = folder.path().string();
	Case const cases[] = {
	    {f + "/existing.dcm", {}, 2, f + "/existing.dcm exists (use --force to overwrite it)"},
	    {f + "/used", {"--folder"}, 2, "the folder " + f + "/used is not empty (use --force to write into it)"},
	    {f + "/new/sub/out.dcm", {}, 2, "the folder " + f + "/new/sub does not exist (save creates no missing folders)"},
	    {f + "/new/slices", {"--folder"}, 2, "the folder " + f + "/new does not exist (save creates no missing folders)"},
	    {f + "/plain-file/out.dcm", {}, 2, f + "/plain-file is not a folder"},
	    {f + "/empty", {}, 2, f + "/empty is a folder (use --folder to write one file per slice into it)"},
	    {f + "/plain-file", {"--folder"}, 2, f + "/plain-file exists and is not a folder"},
	    {f + "/fifo", {"--force"}, 2, f + "/fifo is a FIFO, not a regular file: a save never replaces it, not even with --force"},
	    {f + "/dangling", {}, 2, f + "/dangling is a link to nothing (use --force to replace it)"},
	    {f + "/dangling", {"--folder"}, 2, f + "/dangling is a link to nothing, not a folder"},
	    {f + "/hidden", {"--folder"}, 2,
	     "the folder " + f + "/hidden is not empty: it holds the hidden entry '.notes' (use --force to write into it)"},
	    {f + "/locked/.tessaron-save.lock", {"--force"}, 2,
	     f + "/locked/.tessaron-save.lock has the name a save gives its lock file: a save never writes it, not even with --force"},
	    {f + "/locked/.tessaron-save.lock", {"--folder", "--force"}, 2,
	     f + "/locked/.tessaron-save.lock has the name a save gives its lock file: a save never writes it, not even with --force"},
	    {f + "/dangling", {"--force"}, 0, ""},
	    {f + "/empty", {"--folder"}, 0, ""},
	    {f + "/existing.dcm", {"--force"}, 0, ""},
	    {f + "/used", {"--folder", "--force"}, 0, ""},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.target + " " + testing::PrintToString(c.options));
		std::vector<std::string> args{"-q", "save", ct, c.target};
		args.insert(args.end(), c.options.begin(), c.options.end());
		auto const r = run(args);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		if (c.exitCode != 0)
		{
			EXPECT_EQ(r.errorOutput, "tessaron save: " + c.message + "\n");
			EXPECT_EQ(r.output, "");
			continue;
		}
		EXPECT_EQ(r.output, "Saved 1 image set to " + c.target + "\n");
		EXPECT_EQ(load(c.target).size(), 1u);
	}
	EXPECT_FALSE(fs::exists(folder / "new"));
	EXPECT_TRUE(fs::exists(folder / "used" / "other.txt"));
	EXPECT_GT(fs::file_size(folder / "existing.dcm"), 1000u);   // replaced by the forced save
	EXPECT_TRUE(fs::is_fifo(folder / "fifo"));
	std::ifstream lock(folder / "locked" / ".tessaron-save.lock");
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), "keep me");
}

// Two saves started together into one target: exactly one says "Saved", the other fails naming
// the target (found taken before reading or when putting its files in place), and the target
// loads whole, with nothing temporary beside it.
TEST_F(TessaronSave, TwoSavesIntoOneTargetLeaveOneWholeResult)
{
	TestSupport::writeSeries(SeriesSpec::ct(64, 64, 40), folder / "ct");
	struct Case
	{
		char const* target;
		std::vector<std::string> options;
	};
	for (Case const& c : {Case{"race.dcm", {}}, Case{"race-slices", {"--folder"}}})
	{
		SCOPED_TRACE(c.target);
		fs::create_directories(folder / "out");
		fs::path const target = folder / "out" / c.target;
		std::vector<std::string> args{"-q", "save", (folder / "ct").string(), target.string()};
		args.insert(args.end(), c.options.begin(), c.options.end());
		TestSupport::ToolResult results[2];
		std::thread other([&] { results[1] = run(args); });
		results[0] = run(args);
		other.join();

		std::size_t const winner = results[0].exitCode == 0 ? 0 : 1;
		TestSupport::ToolResult const& won = results[winner];
		TestSupport::ToolResult const& lost = results[1 - winner];
		ASSERT_EQ(won.exitCode, 0) << won.combined();
		EXPECT_NE(lost.exitCode, 0) << "both saves said they saved";
		EXPECT_EQ(won.output, "Saved 1 image set to " + target.string() + "\n");
		EXPECT_EQ(lost.output, "");
		EXPECT_NE(lost.errorOutput.find(target.string()), std::string::npos) << lost.errorOutput;

		nlohmann::json const written = load(target);
		ASSERT_EQ(written.size(), 1u);
		EXPECT_EQ(written[0]["images"][0]["size"], nlohmann::json::array({64, 64, 40}));
		std::vector<std::string> names;
		for (auto const& entry : fs::directory_iterator(folder / "out"))
			names.push_back(entry.path().filename().string());
		EXPECT_EQ(names, std::vector<std::string>{c.target});
		fs::remove_all(folder / "out");
	}
}

// One Ctrl-C once a few files of a 200-slice folder save are written: the command says it was
// cancelled with nothing at the target changed, and leaves nothing, neither at the target nor
// beside it.
TEST_F(TessaronSave, InterruptedFolderSaveLeavesNothing)
{
	TestSupport::writeSeries(SeriesSpec::ct(64, 64, 200), folder / "ct");
	fs::create_directories(folder / "out");
	fs::path const target = folder / "out" / "slices";
	auto const r = signalledFolderSave(folder / "ct", target, "INT", 5);
	EXPECT_EQ(r.exitCode, 8) << r.combined();
	EXPECT_EQ(r.linesContaining("tessaron save: cancelled; nothing of this save reached " + target.string()).size(), 1u) << r.errorOutput;
	EXPECT_EQ(r.output, "");
	EXPECT_TRUE(fs::is_empty(folder / "out")) << fs::directory_iterator(folder / "out")->path();
}

// One Ctrl-C once a --force save into the folder of an earlier one has begun to put its files in
// place (the first earlier file is aside): the save goes on to the end, and the command says it
// saved, exit 0, adding that Ctrl-C came too late.
TEST_F(TessaronSave, ACtrlCAfterFilesArePutInPlaceIsTooLateAndTheSaveIsTold)
{
	TestSupport::writeSeries(SeriesSpec::ct(2, 2, 300), folder / "ct");
	fs::path const target = folder / "t";
	ASSERT_EQ(run({"-q", "save", (folder / "ct").string(), target.string(), "--folder"}).exitCode, 0);

	static char const* const script = R"script(
"$@" &
pid=$!
while kill -0 "$pid" 2>/dev/null; do
  for aside in "$OUT"/.tessaron-save-*/replaced/*; do
    [ -e "$aside" ] && break 2
  done
done
kill -INT "$pid"
wait "$pid"
)script";
	std::vector<std::string> args{"bash", "-c", script, "bash"};
	for (std::string const& arg : command({"save", (folder / "ct").string(), target.string(), "--folder", "--force", "--new-series"}))
		args.push_back(arg);
	auto const r = TestSupport::runTool(args, {"TCP_NODELAY=1", "OUT=" + target.string()});
	EXPECT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.output.rfind("Saved 1 image set to " + target.string() + " as the new series ", 0), 0u) << r.output;
	EXPECT_EQ(r.linesContaining("tessaron save: Ctrl-C came too late to stop the save to " + target.string() + ": it finished").size(), 1u)
	    << r.errorOutput;
	EXPECT_TRUE(r.linesContaining("cancelled").empty()) << r.errorOutput;
	nlohmann::json const written = load(target);
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(written[0]["images"][0]["size"], nlohmann::json::array({2, 2, 300}));
}

// Ctrl-C while the written files are made durable, before anything is moved into place (SIGINT
// comes as the save's first fsync begins): on each road the save is cancelled, exit 8, nothing of
// it reached the target and no temporary folder is left.
TEST_F(TessaronSave, ACtrlCBeforeTheFirstMoveCancelsTheSave)
{
	TestSupport::writeSeries(SeriesSpec::ct(4, 4, 3), folder / "ct");
	struct Case
	{
		char const* what;
		char const* target;   ///< below the case's folder
		bool folderSave;
		bool replacing;       ///< with --force over an earlier save of the same kind
	};
	Case const cases[] = {{"a new folder", "slices", true, false},
	                      {"files replaced in a folder", "slices", true, true},
	                      {"one file", "ct.dcm", false, false},
	                      {"one file replaced", "ct.dcm", false, true}};
	// Every file below `into` by path, with its bytes.
	auto const contents = [](fs::path const& into) {
		std::map<std::string, std::string> files;
		for (auto const& entry : fs::recursive_directory_iterator(into))
		{
			std::ifstream in(entry.path(), std::ios::binary);
			files[entry.path().string()] = entry.is_directory() ? "folder" : std::string(std::istreambuf_iterator<char>(in), {});
		}
		return files;
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		fs::path const into = folder / "ctrl-c" / c.what;
		fs::create_directories(into);
		fs::path const target = into / c.target;
		std::vector<std::string> save{"save", (folder / "ct").string(), target.string()};
		if (c.folderSave)
			save.push_back("--folder");
		if (c.replacing)
		{
			ASSERT_EQ(run(save).exitCode, 0);
			save.push_back("--force");
		}
		std::map<std::string, std::string> const before = contents(into);

		auto const r = runWithFirstSync("INT", save);
		EXPECT_EQ(r.exitCode, 8) << r.combined();
		EXPECT_EQ(r.errorOutput, "tessaron save: cancelled; nothing of this save reached " + target.string() + "\n");
		EXPECT_EQ(r.output, "");
		// Nothing changed, and no temporary folder is left.
		EXPECT_EQ(contents(into), before);
	}
}

// A killed save into an empty folder leaves only its hidden temporary folder there: the next save
// into the folder is not refused for it, and removes it with a Warning. A temporary folder that
// keeps earlier files an interrupted replacing save moved aside is named in the refusal instead.
TEST_F(TessaronSave, AKilledSavesTemporaryFolderDoesNotMakeItsFolderNonEmpty)
{
	TestSupport::writeSeries(SeriesSpec::ct(64, 64, 200), folder / "ct");
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 3), folder / "small");
	fs::path const killedInto = folder / "out" / "KE";
	fs::create_directories(killedInto);
	ASSERT_EQ(signalledFolderSave(folder / "ct", killedInto, "KILL", 6).exitCode, 128 + SIGKILL);
	std::vector<fs::path> left;
	for (auto const& entry : fs::directory_iterator(killedInto))
		left.push_back(entry.path());
	ASSERT_EQ(left.size(), 1u);
	ASSERT_EQ(left[0].filename().string().rfind(".tessaron-save-", 0), 0u) << left[0];

	fs::path const withEarlierFiles = folder / "out" / "KA";
	fs::create_directories(withEarlierFiles);
	fs::copy(left[0], withEarlierFiles / left[0].filename(), fs::copy_options::recursive);
	fs::create_directories(withEarlierFiles / left[0].filename() / "replaced");
	std::ofstream(withEarlierFiles / left[0].filename() / "replaced" / "IMG_000") << "earlier";

	auto const r = run({"save", (folder / "small").string(), killedInto.string(), "--folder"});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.output, "Saved 1 image set to " + killedInto.string() + "\n");
	EXPECT_EQ(r.linesContaining("WARN [DICOM] Removed '" + left[0].string() +
	                            "', the temporary folder of an earlier save that ended before it finished")
	              .size(),
	          1u)
	    << r.combined();
	EXPECT_FALSE(fs::exists(left[0]));
	EXPECT_EQ(load(killedInto).size(), 1u);

	auto const refused = run({"save", (folder / "small").string(), withEarlierFiles.string(), "--folder"});
	EXPECT_EQ(refused.exitCode, 2) << refused.combined();
	EXPECT_EQ(refused.errorOutput, "tessaron save: the folder " + withEarlierFiles.string() + " is not empty: it holds '" +
	                                   left[0].filename().string() +
	                                   "', where a replacing save into it that did not finish keeps the earlier files it moved aside "
	                                   "(use --force to write into it: the save puts them back first)\n");
}

// What a save cut short at any step left in a folder does not make it count as not empty: a
// temporary folder that holds nothing, a lone lock file, and the files the user's interrupted
// save put in place (known from its journal). The repeated command settles them and saves.
TEST_F(TessaronSave, WhatAnInterruptedSaveLeftDoesNotMakeItsFolderNonEmpty)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 3), folder / "small");
	struct Case
	{
		char const* what;
		std::function<void(fs::path const&)> leave;
	};
	std::string const staging = ".tessaron-save-1-0123456789ab";
	Case const cases[] = {
	    {"an empty temporary folder",
	     [&](fs::path const& into) {
		     fs::create_directory(into / staging);
		     fs::permissions(into / staging, fs::perms::owner_all);
	     }},
	    {"a lone lock file a power cut emptied", [](fs::path const& into) { std::ofstream(into / ".tessaron-save.lock") << std::string(8, '\0'); }},
	    {"files an interrupted save put in place", [&](fs::path const& into) { leaveInterruptedSave(into / staging); }},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		fs::path const into = folder / "into";
		fs::create_directories(into);
		c.leave(into);
		for (fs::path const& file : {into / ".tessaron-save.lock", into / staging / ".tessaron-save.lock"})
			if (fs::exists(file))
				fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
		auto const r = run({"save", (folder / "small").string(), into.string(), "--folder"});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_EQ(r.output, "Saved 1 image set to " + into.string() + "\n");
		std::vector<std::string> names;
		for (auto const& entry : fs::directory_iterator(into))
			names.push_back(entry.path().filename().string());
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2"})) << r.combined();
		fs::remove_all(into);
	}
}

// A user's own file of the lock file's name, of ordinary text, is no save's: a save beside it names
// it and keeps it, and a folder that holds only it is not empty to a folder save without --force.
// So is a journal that names files no longer there.
TEST_F(TessaronSave, AUsersFileOfTheLockFilesNameIsKeptNamedAndCounted)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 3), folder / "small");
	struct Case
	{
		char const* what;
		std::string text;
	};
	Case const cases[] = {
	    {"a line of notes", "my notes\n"},
	    {"a line of data", "user data\n"},
	    {"two lines of notes", "first note\nsecond note\n"},
	    {"a JSON line", "{\"name\": \"value\", \"size\": 3}\n"},
	    {"a CSV line", "id,name,size\n"},
	    {"a line starting with a slash", "/home/user/notes\n"},
	    {"a password", "password: secret\n"},
	    {"UTF-8 text", "\xe6\x9d\xb1\xe4\xba\xac \xc3\xa9t\xc3\xa9\n"},
	    {"a word and an unknown record", "hello\n/unknown record\n"},
	    {"a journal naming files that are not there", "IMG_0\nIMG_1\n"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		fs::path const into = folder / "into";
		fs::create_directories(into);
		fs::path const lock = into / ".tessaron-save.lock";
		std::ofstream(lock, std::ios::binary) << c.text;
		fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
		auto const contents = [&lock]() {
			std::ifstream in(lock, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), {});
		};

		auto const refused = run({"save", (folder / "small").string(), into.string(), "--folder"});
		EXPECT_EQ(refused.exitCode, 2) << refused.combined();
		EXPECT_EQ(refused.errorOutput, "tessaron save: the folder " + into.string() +
		                                   " is not empty: it holds the hidden entry '.tessaron-save.lock' (use --force to write into it)\n");

		auto const beside = run({"save", (folder / "small").string(), (into / "x.dcm").string()});
		EXPECT_EQ(beside.exitCode, 0) << beside.combined();
		EXPECT_EQ(beside.linesContaining("WARN [DICOM] '" + lock.string() +
		                                 "' has the name a save gives its lock file but does not hold what a save leaves there: no save "
		                                 "removes it, and it stays as it is")
		              .size(),
		          1u)
		    << beside.combined();
		EXPECT_EQ(contents(), c.text);
		EXPECT_TRUE(fs::exists(into / "x.dcm"));
		fs::remove_all(into);
	}
}

// A save beside what an interrupted save left takes that save's file out again, but the target
// folder cannot be made durable (its first fsync fails): the temporary folder stays with its
// journal, which still tells the next save, and a Warning says so; the next save removes it.
TEST_F(TessaronSave, ASettleWhoseWorkCannotBeMadeDurableKeepsItsJournal)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 3), folder / "small");
	fs::path const into = folder / "into";
	fs::path const staging = into / ".tessaron-save-1-0123456789ab";
	fs::create_directories(into);
	leaveInterruptedSave(staging);
	fs::permissions(staging / ".tessaron-save.lock", fs::perms::owner_read | fs::perms::owner_write);

	auto const r = runWithFirstSync("EIO", {"save", (folder / "small").string(), (into / "a.dcm").string()});
	EXPECT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.linesContaining("WARN [DICOM] An earlier save into '" + into.string() +
	                            "' ended before it finished, and what was put back there cannot be made durable (Input/output error): '" +
	                            staging.string() + "' stays with its journal, for the next save there to finish")
	              .size(),
	          1u)
	    << r.combined();
	EXPECT_TRUE(fs::exists(staging / ".tessaron-save.lock"));
	EXPECT_FALSE(fs::exists(into / "IMG_9"));

	auto const next = run({"save", (folder / "small").string(), (into / "b.dcm").string()});
	EXPECT_EQ(next.exitCode, 0) << next.combined();
	EXPECT_EQ(next.linesContaining("WARN [DICOM] Removed '" + staging.string() + "'").size(), 1u) << next.combined();
	EXPECT_FALSE(fs::exists(staging));
}

// A written file that cannot be made durable (its writer's fsync, the save's first, fails) fails
// the save as a full disk does: naming the file and the system's reason, with nothing of it
// at the target and no temporary folder left.
TEST_F(TessaronSave, AWrittenFileThatCannotBeMadeDurableFailsTheSaveNamingIt)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 3), folder / "small");
	for (bool folderSave : {false, true})
	{
		SCOPED_TRACE(folderSave ? "folder" : "file");
		fs::path const into = folder / (folderSave ? "into-folder" : "into-file");
		fs::create_directories(into);
		fs::path const target = into / (folderSave ? "slices" : "ct.dcm");
		std::vector<std::string> save{"save", (folder / "small").string(), target.string()};
		if (folderSave)
			save.push_back("--folder");
		auto const r = runWithFirstSync("EIO", save);
		EXPECT_EQ(r.exitCode, 1) << r.combined();
		std::vector<std::string> const lines = r.linesContaining("Input/output error");
		ASSERT_EQ(lines.size(), 1u) << r.combined();
		EXPECT_NE(lines.front().find("Could not save file: '" + target.string()), std::string::npos) << lines.front();
		EXPECT_NE(lines.front().find("': Input/output error; nothing at the target was changed"), std::string::npos) << lines.front();
		EXPECT_TRUE(fs::is_empty(into)) << r.combined();
	}
}

// --new-series: the written files carry a Series Instance UID of their own (read with pydicom), a
// new one per save, printed by the command; without it the source's series is kept.
TEST_F(TessaronSave, NewSeriesGivesTheWrittenFilesANewSeriesInstanceUid)
{
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	SeriesSpec spec = SeriesSpec::ct(6, 6, 3);
	TestSupport::writeSeries(spec, folder / "ct");
	std::string const ct = (folder / "ct").string();
	auto seriesUids = [](fs::path const& path) {
		auto const r = TestSupport::runPython("import pydicom, sys, pathlib\n"
		                                      "p = pathlib.Path(sys.argv[1])\n"
		                                      "files = sorted(p.iterdir()) if p.is_dir() else [p]\n"
		                                      "print(' '.join(sorted({str(pydicom.dcmread(str(f)).SeriesInstanceUID) for f in files})))\n",
		                                      {path.string()});
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		std::string out = r.output;
		while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
			out.pop_back();
		return out;
	};
	std::string const source = seriesUids(folder / "ct");
	ASSERT_FALSE(source.empty());
	ASSERT_EQ(source.find(' '), std::string::npos) << source;

	auto const kept = run({"save", ct, (folder / "kept.dcm").string()});
	ASSERT_EQ(kept.exitCode, 0) << kept.combined();
	EXPECT_EQ(seriesUids(folder / "kept.dcm"), source);

	std::vector<std::string> fresh;
	for (auto const& [target, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
	         {"new.dcm", {"--new-series"}}, {"new-slices", {"--new-series", "--folder"}}})
	{
		std::vector<std::string> args{"save", ct, (folder / target).string()};
		args.insert(args.end(), options.begin(), options.end());
		auto const r = run(args);
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		std::string const uid = seriesUids(folder / target);
		EXPECT_NE(uid, source);
		EXPECT_EQ(uid.find(' '), std::string::npos) << "one series for all slices: " << uid;
		EXPECT_EQ(uid.rfind("2.25.", 0), 0u) << uid;
		EXPECT_LE(uid.size(), 64u);
		EXPECT_EQ(uid.find_first_not_of("0123456789.", 0), std::string::npos) << uid;
		EXPECT_EQ(r.output, "Saved 1 image set to " + (folder / target).string() + " as the new series " + uid + "\n");
		fresh.push_back(uid);
	}
	ASSERT_EQ(fresh.size(), 2u);
	EXPECT_NE(fresh[0], fresh[1]);

	auto const both = run({"save", ct, (folder / "x.dcm").string(), "--new-series", "--tag", "SeriesInstanceUID=1.2.3"});
	EXPECT_EQ(both.exitCode, 2);
	EXPECT_NE(both.errorOutput.find("tessaron save: --new-series and --tag SeriesInstanceUID exclude each other"), std::string::npos)
	    << both.errorOutput;
	EXPECT_FALSE(fs::exists(folder / "x.dcm"));
}

// A save of several image sets writes every set it can: each refused set is named with its source
// and reason, the last line counts them, and the exit code is 1.
TEST_F(TessaronSave, EverySetThatCanBeWrittenIsWrittenAndEachRefusalNamed)
{
	fs::path const sources = folder / "mixed";
	fs::create_directories(sources);
	// The 16-bit colour set cannot go into one multi-frame file; the CT and the MR can.
	for (char const* name : {"CT_small.dcm", "MR_small.dcm", "SC_rgb_rle_16bit_2frame.dcm"})
	{
		fs::path const file = TestSupport::pydicomTestFile(name);
		ASSERT_FALSE(file.empty()) << name;
		fs::copy_file(file, sources / name);
	}
	fs::path const target = folder / "out.dcm";
	auto const r = run({"save", sources.string(), target.string()});
	EXPECT_EQ(r.exitCode, 1) << r.combined();

	std::vector<std::string> const refusals = r.linesContaining("tessaron save: could not save 1 image set to ");
	ASSERT_EQ(refusals.size(), 1u) << r.combined();
	EXPECT_NE(refusals[0].find("(read from file://" + sources.string() + "?series="), std::string::npos) << refusals[0];
	EXPECT_NE(refusals[0].find("): The colour samples have 16 bits"), std::string::npos) << refusals[0];
	EXPECT_EQ(r.linesContaining("Saved 1 image set to ").size(), 2u) << r.combined();
	std::string const last = r.errorOutput.substr(r.errorOutput.rfind('\n', r.errorOutput.size() - 2) + 1);
	EXPECT_EQ(last, "tessaron save: 2 of 3 image sets saved; 1 refused\n") << r.combined();
	std::size_t files = 0;
	for (auto const& entry : fs::directory_iterator(folder.path()))
		files += entry.path().filename().string().rfind("out", 0) == 0;
	EXPECT_EQ(files, 2u);
}

// A full disk names the file and the system's reason, and leaves nothing at the target.
TEST_F(TessaronSave, AFullDiskNamesTheFileAndTheReason)
{
	TestSupport::writeSeries(SeriesSpec::ct(64, 64, 12), folder / "ct");
	fs::path const disk = folder / "small-disk";
	fs::create_directories(disk);
	ASSERT_EQ(std::system(("mount -t tmpfs -o size=64k tessaron-test " + disk.string()).c_str()), 0) << "mounting a tmpfs needs root";
	struct Unmount
	{
		fs::path path;
		~Unmount() { std::system(("umount " + path.string()).c_str()); }
	} const unmount{disk};

	for (bool folderFlag : {false, true})
	{
		SCOPED_TRACE(folderFlag ? "folder" : "file");
		fs::path const target = disk / (folderFlag ? "slices" : "ct.dcm");
		std::vector<std::string> args{"save", (folder / "ct").string(), target.string()};
		if (folderFlag)
			args.push_back("--folder");
		auto const r = run(args);
		EXPECT_EQ(r.exitCode, 1) << r.combined();
		// The system's reason, once, on the closing line; DCMTK's short stream adds nothing to it.
		std::vector<std::string> const lines = r.linesContaining("No space left on device");
		ASSERT_EQ(lines.size(), 1u) << r.combined();
		EXPECT_EQ(lines.front().rfind("tessaron save: could not save 1 image set to " + target.string(), 0), 0u) << lines.front();
		EXPECT_NE(lines.front().find("Could not save file: '" + target.string()), std::string::npos) << lines.front();
		EXPECT_NE(lines.front().find("No space left on device; nothing at the target was changed"), std::string::npos) << lines.front();
		EXPECT_EQ(r.errorOutput.find("I/O suspension or premature end of stream"), std::string::npos) << r.combined();
		EXPECT_TRUE(fs::is_empty(disk)) << r.combined();
	}
}

// --force into the folder of an earlier save keeps the earlier files that the new one does not
// replace: one Warning says so.
TEST_F(TessaronSave, ForcedSaveBesideOtherFilesWarnsOnce)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 12), folder / "long");
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 4), folder / "short");
	fs::path const target = folder / "slices";
	ASSERT_EQ(run({"save", (folder / "long").string(), target.string(), "--folder"}).exitCode, 0);

	auto const r = run({"save", (folder / "short").string(), target.string(), "--folder", "--force"});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	std::vector<std::string> const warnings = r.linesContaining("this save did not write");
	ASSERT_EQ(warnings.size(), 1u) << r.combined();
	EXPECT_EQ(warnings[0], "WARN [DICOM] '" + target.string() + "' also holds 12 files this save did not write (such as 'IMG_00'), "
	                       "beside its 4: loaded from there, they may join the saved series");

	// Into an empty folder nothing is said.
	auto const alone = run({"save", (folder / "short").string(), (folder / "fresh").string(), "--folder"});
	ASSERT_EQ(alone.exitCode, 0) << alone.combined();
	EXPECT_TRUE(alone.linesContaining("this save did not write").empty()) << alone.combined();
}

// A save killed outright leaves its temporary folder: loads and listings skip it, saying so, and
// the next save into the same folder removes it (with a Warning). Folders of the same form that a
// live save holds locked (here from a process whose ID means nothing on this machine, as for a
// save in another container), that hold something a save does not write, or that only look alike
// are never removed; those without the lock file are read as any folder.
TEST_F(TessaronSave, OnlyTheTemporaryFoldersOfSavesThatEndedAreRemovedAndOnlyTheirsAreSkipped)
{
	TestSupport::writeSeries(SeriesSpec::ct(64, 64, 200), folder / "ct");
	fs::path const out = folder / "out";
	fs::create_directories(out);
	ASSERT_EQ(signalledFolderSave(folder / "ct", out / "slices", "KILL", 6).exitCode, 128 + SIGKILL);
	std::vector<fs::path> found;
	for (auto const& entry : fs::directory_iterator(out))
		found.push_back(entry.path());
	ASSERT_EQ(found.size(), 1u);
	fs::path const killed = found[0];
	ASSERT_EQ(killed.filename().string().rfind(".tessaron-save-", 0), 0u) << killed;
	ASSERT_TRUE(fs::exists(killed / ".tessaron-save.lock"));

	// Held by a live save elsewhere: its lock is taken; the process ID in its name runs nowhere here.
	fs::path const live = out / ".tessaron-save-4000000-0123456789ab";
	fs::copy(killed, live, fs::copy_options::recursive);
	int const lock = ::open((live / ".tessaron-save.lock").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(lock, 0);
	ASSERT_EQ(::flock(lock, LOCK_EX), 0);
	struct Unlock
	{
		int lock;
		~Unlock() { ::close(lock); }
	} const unlock{lock};
	// Ended, but holding a file a save does not write.
	fs::path const foreign = out / ".tessaron-save-4000001-0123456789ab";
	fs::copy(killed, foreign, fs::copy_options::recursive);
	std::ofstream(foreign / "notes.txt") << "mine";
	// A user's folders of that name.
	fs::path const backup = out / ".tessaron-save-4000000-my-backup";
	fs::create_directories(backup / "sub");
	std::ofstream(backup / "sub" / "notes.txt") << "mine";
	fs::path const archive = out / ".tessaron-save-archive";
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 3), archive);

	std::vector<std::string> staging{killed.string(), live.string(), foreign.string()};
	std::sort(staging.begin(), staging.end());
	std::string const skipped = "WARN [DICOM] Skipped 3 folders in which a save writes or left its files unfinished: '" + staging[0] +
	                            "', '" + staging[1] + "', '" + staging[2] + "'";
	std::string const recursive = "file:" + out.string() + "?recursive=1";
	auto const loaded = run({"load", recursive, "--json"});
	ASSERT_EQ(loaded.exitCode, 0) << loaded.combined();
	EXPECT_EQ(loaded.linesContaining(skipped).size(), 1u) << loaded.errorOutput;
	nlohmann::json const items = nlohmann::json::parse(loaded.output)["items"];
	ASSERT_EQ(items.size(), 1u) << loaded.output;
	EXPECT_EQ(items[0]["images"][0]["size"], (nlohmann::json{6, 6, 3}));
	auto const listed = run({"find", recursive, "--json"});
	ASSERT_EQ(listed.exitCode, 0) << listed.combined();
	EXPECT_EQ(listed.linesContaining(skipped).size(), 1u) << listed.errorOutput;
	EXPECT_EQ(nlohmann::json::parse(listed.output)["patients"][0]["studies"][0]["series"][0]["NumberOfSeriesRelatedInstances"], 3)
	    << listed.output;
	// Both name the ended ones with their size, and whether the next save removes them.
	auto const named = [](TestSupport::ToolResult const& result, fs::path const& leftover, std::string const& ending) {
		std::vector<std::string> const found =
		    result.linesContaining("WARN [DICOM] An earlier save did not finish in '" + leftover.parent_path().string() +
		                           "': its temporary folder '" + leftover.string() + "' holds ");
		return found.size() == 1 && found[0].size() > ending.size() && found[0].compare(found[0].size() - ending.size(), ending.size(), ending) == 0;
	};
	std::string const removable = ") that it wrote, which are not loaded from there; the next save into that folder removes it";
	std::string const kept = " of which its journal does not list as its own ('notes.txt'), so no save removes the folder: look at that "
	                         "one; the others are copies that save wrote, to be removed with the folder";
	for (TestSupport::ToolResult const* result : {&loaded, &listed})
	{
		EXPECT_TRUE(named(*result, killed, removable)) << result->errorOutput;
		EXPECT_TRUE(named(*result, foreign, kept)) << result->errorOutput;
	}

	auto const r = run({"save", archive.string(), (out / "copy.dcm").string()});
	EXPECT_TRUE(named(r, foreign, kept)) << r.combined();
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.linesContaining("Removed '").size(), 1u) << r.combined();
	EXPECT_EQ(r.linesContaining("WARN [DICOM] Removed '" + killed.string() +
	                            "', the temporary folder of an earlier save that ended before it finished")
	              .size(),
	          1u)
	    << r.combined();
	EXPECT_FALSE(fs::exists(killed));
	for (fs::path const& kept : {live, foreign, backup / "sub" / "notes.txt", archive})
		EXPECT_TRUE(fs::exists(kept)) << kept;
}

// --force into the folder of an earlier save whose sixth name cannot take a file (a folder stands
// there): the save fails naming it, says that nothing was changed, and every earlier file is there
// as it was, with nothing temporary left.
TEST_F(TessaronSave, AForcedSaveThatFailsPartWayLeavesTheEarlierFilesAsTheyWere)
{
	TestSupport::writeSeries(SeriesSpec::ct(6, 6, 8), folder / "ct");
	fs::path const target = folder / "t";
	ASSERT_EQ(run({"save", (folder / "ct").string(), target.string(), "--folder"}).exitCode, 0);
	fs::remove(target / "IMG_5");
	fs::create_directories(target / "IMG_5");
	std::ofstream(target / "IMG_5" / "inside.txt") << "mine";
	auto const contents = [&target] {
		std::map<std::string, std::string> files;
		for (auto const& entry : fs::recursive_directory_iterator(target))
			if (entry.is_regular_file())
			{
				std::ifstream in(entry.path(), std::ios::binary);
				files[fs::relative(entry.path(), target).string()] = std::string(std::istreambuf_iterator<char>(in), {});
			}
		return files;
	};
	std::map<std::string, std::string> const before = contents();
	ASSERT_EQ(before.size(), 8u);

	auto const r = run({"save", (folder / "ct").string(), target.string(), "--folder", "--force", "--new-series"});
	EXPECT_EQ(r.exitCode, 1) << r.combined();
	// The reason is told once, on the closing line.
	EXPECT_EQ(r.linesContaining("Could not save file: the written file cannot be moved to '" + (target / "IMG_5").string() +
	                            "' (Is a directory); nothing at the target was changed")
	              .size(),
	          1u)
	    << r.combined();
	EXPECT_TRUE(r.linesContaining("ERROR [DICOM]").empty()) << r.combined();
	EXPECT_TRUE(contents() == before) << "the earlier files changed";
	std::vector<std::string> names;
	for (auto const& entry : fs::directory_iterator(target))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2", "IMG_3", "IMG_4", "IMG_5", "IMG_6", "IMG_7"}));
}

// What a save tells, line by line: a peer as its location names it, a refusal's reason once and on
// the closing line (also a C-STORE's, whose requester reports warnings), the set that warnings
// about a set are about, once, and the advice for near-lossless JPEG-LS of signed data.
TEST_F(TessaronSave, MessagesNameThePeerAndTellTheReasonOnceOnTheClosingLine)
{
	SeriesSpec unsignedCt = SeriesSpec::ct(8, 6, 2);
	unsignedCt.bitsStored = 12;
	unsignedCt.isSigned = false;
	unsignedCt.pattern = [](int x, int y, int slice, int) -> std::int64_t { return (397 * x + 211 * y * y + 101 * slice) % 4096; };
	TestSupport::writeSeries(unsignedCt, folder / "ct");
	TestSupport::writeSeries(SeriesSpec::ct(8, 6, 2), folder / "signed");
	SeriesSpec pet = SeriesSpec::pt(6, 5, 3);
	pet.sliceSlopes = {0.5, 1.25, 3.0};
	TestSupport::writeSeries(pet, folder / "pet");
	std::string const ct = (folder / "ct").string();
	std::string const petSource = "WARN [DICOM] file://" + (folder / "pet").string() + "?series=";

	PacsTest::DcmqrscpPeer uncompressedOnly;
	std::string const why = uncompressedOnly.start();
	ASSERT_TRUE(why.empty()) << why;
	std::string const qr = "pacs://127.0.0.1:" + std::to_string(uncompressedOnly.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle;
	TestSupport::TempFolder received("tessaron-save-aborting-peer");
	PacsTest::StorescpPeer aborting("--abort-after", received.path());
	ASSERT_TRUE(aborting.running()) << "storescp did not start";
	std::string const abortingUrl = "pacs://127.0.0.1:" + std::to_string(aborting.port) + "/STORESCP";
	std::string const readFrom = " (read from file://" + ct + "?series=";

	struct Case
	{
		std::string what;
		std::vector<std::string> args;
		int exitCode;
		std::vector<std::string> once;    ///< each in exactly one line of stderr
		std::vector<std::string> never;   ///< in no line of stderr
		std::string lineStart;            ///< how the lines of `once` begin
	};
	Case const cases[] = {
	    {"lossy to a peer of uncompressed syntaxes",
	     {"save", ct, qr, "--write-set", "compression=8"},
	     0,
	     {"WARN [DICOM] The C-STORE to " + qr + " sent Little Endian Explicit (1.2.840.10008.1.2.1) instead of ",
	      "(1.2.840.10008.1.2.4.91): the peer does not accept what was asked for, so it got the original values uncompressed, "
	      "not the lossy-compressed ones."},
	     {"DicomPacsConfiguration"}},
	    {"a C-STORE that breaks off",
	     {"save", ct, abortingUrl},
	     1,
	     {"tessaron save: could not save 1 image set to " + abortingUrl + readFrom, "The C-STORE to " + abortingUrl + " ended with 0 of 1 "},
	     {"gave no reason", "DicomPacsConfiguration"}},
	    {"a PET set of three files with a slope each into one file",
	     {"save", (folder / "pet").string(), (folder / "pet.dcm").string()},
	     0,
	     {"The frames need different rescales, but the class holds one for all",
	      "A PET or NM image set is written as Secondary Capture"},
	     {},
	     petSource},
	    {"near-lossless JPEG-LS of signed data",
	     {"save", (folder / "signed").string(), (folder / "signed.dcm").string(), "--write-set", "compression=7"},
	     1,
	     {"): Could not change compression: ",
	      ": JPEG-LS near-lossless takes unsigned samples only; write signed data losslessly (compression 6) or as JPEG 2000 "
	      "(compression 8)"},
	     {"ERROR [DICOM]"}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto const r = run(c.args);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		for (std::string const& text : c.once)
			EXPECT_EQ(r.linesContaining(text).size(), 1u) << text << "\n" << r.errorOutput;
		for (std::string const& text : c.never)
			EXPECT_EQ(r.errorOutput.find(text), std::string::npos) << text << "\n" << r.errorOutput;
		for (std::string const& text : c.once)
			for (std::string const& line : r.linesContaining(text))
				EXPECT_EQ(line.rfind(c.lineStart, 0), 0u) << line;
		if (c.exitCode != 0)
		{
			// The reason is the closing line's, not a line of its own besides.
			std::string const last = r.errorOutput.substr(r.errorOutput.rfind('\n', r.errorOutput.size() - 2) + 1);
			for (std::string const& text : c.once)
				EXPECT_NE(last.find(text), std::string::npos) << text << "\n" << r.errorOutput;
		}
	}
}
