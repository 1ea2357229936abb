// The command-line host on a small file that declares huge sizes: the load ends with a Failure
// naming the file and exit status 1 (or the rest of a folder loads), never with an abort, and the
// process's peak memory stays near that of loading the unmodified file.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	struct Measured
	{
		Tessaron::TestSupport::ToolResult result;
		long peakKilobytes = -1;
	};

	class HostileSizes : public testing::Test
	{
	protected:
		/// `tessaron load <path>`, run by a Python parent that reports the peak resident set of its
		/// only child (getrusage RUSAGE_CHILDREN) on the last line of stderr.
		Measured load(fs::path const& path)
		{
			std::vector<std::string> args{Tessaron::TestSupport::pythonInterpreter().string(),
			                              "-c",
			                              "import resource, subprocess, sys\n"
			                              "code = subprocess.run(sys.argv[1:]).returncode\n"
			                              "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss\n"
			                              "sys.stderr.write('\\npeak=%d\\n' % peak)\n"
			                              "sys.exit(code if code >= 0 else 128 - code)\n",
			                              TESSARON_APP_EXECUTABLE,
			                              "--settings",
			                              (folder / "settings.json").string(),
			                              "--plugin",
			                              dicomPlugin,
			                              "load",
			                              path.string()};
			Measured measured;
			measured.result = Tessaron::TestSupport::runTool(args, {"TCP_NODELAY=1"});
			std::string const& err = measured.result.errorOutput;
			auto const at = err.rfind("\npeak=");
			if (at != std::string::npos)
				measured.peakKilobytes = std::stol(err.substr(at + 6));
			return measured;
		}

		/// A copy of pydicom's MR_small.dcm (64 x 64, 16 bits, 8 KB of Pixel Data) with `change`
		/// applied and a SOP Instance UID of its own.
		fs::path variant(std::string const& name, std::function<void(DcmDataset&)> const& change)
		{
			DcmFileFormat file;
			EXPECT_TRUE(file.loadFile(source.c_str()).good());
			DcmDataset& dataset = *file.getDataset();
			change(dataset);
			dataset.putAndInsertString(DCM_SOPInstanceUID, Tessaron::TestSupport::freshUid().c_str());
			fs::path const path = folder / "files" / (name + ".dcm");
			fs::create_directories(path.parent_path());
			EXPECT_TRUE(file.saveFile(path.c_str(), dataset.getOriginalXfer()).good());
			return path;
		}

		/// MR_small's bytes with a Content Sequence nested `levels` deep (undefined lengths) before its
		/// Pixel Data. Spliced as bytes: DCMTK's writer recurses as deep as its parser.
		fs::path nested(std::string const& name, int levels)
		{
			std::ifstream in(source, std::ios::binary);
			std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			std::size_t const pixelData = bytes.rfind(std::string("\xe0\x7f\x10\x00OW", 6));
			EXPECT_NE(pixelData, std::string::npos) << source;
			std::string const open = std::string("\x40\x00\x30\xa7SQ\0\0\xff\xff\xff\xff" "\xfe\xff\x00\xe0\xff\xff\xff\xff", 20);
			std::string const close = std::string("\xfe\xff\x0d\xe0\0\0\0\0" "\xfe\xff\xdd\xe0\0\0\0\0", 16);
			std::string sequence;
			for (int level = 0; level < levels; ++level)
				sequence += open;
			for (int level = 0; level < levels; ++level)
				sequence += close;
			bytes.insert(pixelData, sequence);
			fs::path const path = folder / "files" / (name + ".dcm");
			fs::create_directories(path.parent_path());
			std::ofstream(path, std::ios::binary) << bytes;
			return path;
		}

		Tessaron::TestSupport::TempFolder folder{"tessaron-hostile"};
		fs::path const source = Tessaron::TestSupport::pydicomTestFile("MR_small.dcm");
	};

	std::function<void(DcmDataset&)> put(DcmTagKey const& tag, char const* value)
	{
		return [tag, value](DcmDataset& dataset) { dataset.putAndInsertString(tag, value); };
	}

	std::function<void(DcmDataset&)> putUint16(DcmTagKey const& tag, Uint16 value)
	{
		return [tag, value](DcmDataset& dataset) { dataset.putAndInsertUint16(tag, value); };
	}
}

TEST_F(HostileSizes, EndWithAFailureNamingTheFileWithinTheMemoryOfTheSourceFile)
{
	ASSERT_TRUE(fs::is_regular_file(source)) << source;
	Measured const baseline = load(variant("unmodified", [](DcmDataset&) {}));
	ASSERT_EQ(baseline.result.exitCode, 0) << baseline.result.combined();
	ASSERT_GT(baseline.peakKilobytes, 0) << baseline.result.errorOutput;

	struct Case
	{
		char const* name;
		std::function<void(DcmDataset&)> change;
	} const cases[] = {{"frames-2000000000", put(DCM_NumberOfFrames, "2000000000")},
	                   {"frames-3000000", put(DCM_NumberOfFrames, "3000000")},
	                   {"frames-99999", put(DCM_NumberOfFrames, "99999")},
	                   {"samples-65535", putUint16(DCM_SamplesPerPixel, 65535)},
	                   {"samples-32767", putUint16(DCM_SamplesPerPixel, 32767)},
	                   {"rows-65535", putUint16(DCM_Rows, 65535)},
	                   {"columns-65535", putUint16(DCM_Columns, 65535)}};
	std::vector<fs::path> hostile;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		hostile.push_back(variant(c.name, c.change));
		Measured const measured = load(hostile.back());
		EXPECT_EQ(measured.result.exitCode, 1) << measured.result.combined();
		EXPECT_NE(measured.result.output.find("Loaded 0 items"), std::string::npos) << measured.result.output;
		EXPECT_EQ(measured.result.linesContaining("ERROR [DICOM] " + hostile.back().string() + ": ").size(), 1u)
		    << measured.result.combined();
		ASSERT_GT(measured.peakKilobytes, 0) << measured.result.errorOutput;
		EXPECT_LE(measured.peakKilobytes, baseline.peakKilobytes + 200 * 1024)
		    << "baseline " << baseline.peakKilobytes << " KB";
	}

	// In a folder the unmodified file still loads, and each of the others is named in one Error
	// line (the files a series leaves are listed in one).
	Measured const all = load(folder / "files");
	EXPECT_EQ(all.result.exitCode, 0) << all.result.combined();
	EXPECT_NE(all.result.output.find("Loaded 1 item"), std::string::npos) << all.result.output;
	EXPECT_NE(all.result.output.find("int16 64x64x1"), std::string::npos) << all.result.output;
	for (fs::path const& path : hostile)
	{
		std::vector<std::string> const naming = all.result.linesContaining(path.string() + ": ");
		EXPECT_EQ(std::count_if(naming.begin(), naming.end(),
		                        [](std::string const& line) { return line.rfind("ERROR [DICOM] ", 0) == 0; }),
		          1)
		    << path << "\n" << all.result.combined();
	}
	EXPECT_LE(all.peakKilobytes, baseline.peakKilobytes + 200 * 1024) << "baseline " << baseline.peakKilobytes << " KB";
}

// 6,000 levels of Content Sequence (undefined lengths, 230 KB) overflowed the stack of DCMTK's
// recursive parser and ended the host: the file is refused by name before it is parsed, alone and
// in a folder, where the good file still loads.
TEST_F(HostileSizes, DeepNestingEndsWithAFailureNamingTheFile)
{
	ASSERT_TRUE(fs::is_regular_file(source)) << source;
	variant("unmodified", [](DcmDataset&) {});
	fs::path const deep = nested("nested-6000", 6000);
	ASSERT_GT(fs::file_size(deep), 200u * 1024);
	std::string const refusal = deep.string() + " (sequences nested deeper than 256 levels)";

	Measured const alone = load(deep);
	EXPECT_EQ(alone.result.exitCode, 1) << alone.result.combined();
	EXPECT_NE(alone.result.output.find("Loaded 0 items"), std::string::npos) << alone.result.output;
	EXPECT_EQ(alone.result.linesContaining(refusal).size(), 1u) << alone.result.combined();

	Measured const all = load(folder / "files");
	EXPECT_EQ(all.result.exitCode, 0) << all.result.combined();
	EXPECT_NE(all.result.output.find("Loaded 1 item"), std::string::npos) << all.result.output;
	EXPECT_EQ(all.result.linesContaining(refusal).size(), 1u) << all.result.combined();
}

// Listing reads no further than the series attributes, yet the file is checked as a whole first:
// the deep file is named and left out, the others are listed.
TEST_F(HostileSizes, DeepNestingIsLeftOutOfAListingWithAWarning)
{
	ASSERT_TRUE(fs::is_regular_file(source)) << source;
	variant("unmodified", [](DcmDataset&) {});
	fs::path const deep = nested("nested-6000", 6000);
	auto const r = Tessaron::TestSupport::runTool({TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(),
	                                               "--plugin", dicomPlugin, "find", (folder / "files").string()},
	                                              {"TCP_NODELAY=1"});
	EXPECT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_NE(r.output.find("Found 1 patient, 1 study, 1 series at "), std::string::npos) << r.output;
	EXPECT_NE(r.output.find(", 1 instance\n"), std::string::npos) << r.output;
	auto const warnings = r.linesContaining("Could not read file: " + deep.string() + " (sequences nested deeper than 256 levels)");
	ASSERT_EQ(warnings.size(), 1u) << r.errorOutput;
	EXPECT_EQ(warnings[0].rfind("WARN [DICOM] ", 0), 0u) << warnings[0];
}
