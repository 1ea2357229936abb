// Ctrl-C at the end of `load` and `find`: one that comes after the reader asked its last
// question (while it tells what it met, or while the listing is printed) stops nothing. The
// listing comes out whole, the exit code is the one of the same command without it, and one line
// says that the Ctrl-C came too late. SIGINT comes from the fault library (Support/CallFault) as
// a chosen stdio write of the host begins (std::cout and std::cerr write through fwrite), found by
// its first bytes in a run that only counts.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace Support = Tessaron::TestSupport;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	class TessaronLateCtrlC : public testing::Test
	{
	protected:
		/// The host with `args` under the fault library, which logs every call it counts into `log`
		/// and does `fault` ("" for none).
		Support::ToolResult run(std::vector<std::string> args, std::string const& fault, fs::path const& log) const
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin});
			// The fault library comes before the sanitizer's runtime in the list of loaded libraries.
			char const* const sanitizer = std::getenv("ASAN_OPTIONS");
			std::string const options = std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
			fs::remove(log);
			return Support::runTool(args, {"TCP_NODELAY=1", "TESSARON_FAULT=" + fault, "TESSARON_FAULT_LOG=" + log.string(),
			                               std::string("LD_PRELOAD=") + TESSARON_CALL_FAULT, "ASAN_OPTIONS=" + options});
		}

		/// The lines of a fault log.
		static std::vector<std::string> logLines(fs::path const& log)
		{
			std::ifstream in(log);
			std::vector<std::string> lines;
			for (std::string line; std::getline(in, line);)
				lines.push_back(line);
			return lines;
		}

		/// The number of the first stdio write of the log ("fwrite<TAB>N<TAB>PATH<TAB>DETAIL") whose
		/// bytes begin with `text`; "" when there is none.
		static std::string firstWriteOf(fs::path const& log, std::string const& text)
		{
			for (std::string const& line : logLines(log))
			{
				std::size_t const number = line.find('\t');
				std::size_t const path = line.find('\t', number + 1);
				std::size_t const detail = line.find('\t', path + 1);
				if (line.compare(0, number, "fwrite") == 0 && detail != std::string::npos &&
				    line.compare(detail + 1, text.size(), text) == 0)
					return line.substr(number + 1, path - number - 1);
			}
			return {};
		}

		Support::TempFolder folder{"tessaron-late-ctrl-c"};
	};
}

// Ctrl-C while the listing is printed, or as the reader tells, after its last question,
// a Warning about what it read: load and find print what they print without it, exit 0, and say
// once that the Ctrl-C came too late; nothing says "cancelled".
TEST_F(TessaronLateCtrlC, ACtrlCAfterTheReadersLastQuestionStopsNothingAndIsToldTooLate)
{
	// A series of three slices, the first of which the load warns about when it tells what it read.
	fs::path const series = folder / "series";
	fs::create_directories(series);
	Support::SeriesSpec const spec = Support::SeriesSpec::ct(4, 4, 3);
	for (int slice = 0; slice < 3; ++slice)
	{
		std::unique_ptr<DcmDataset> dataset = Support::makeSliceDataset(spec, slice);
		if (slice == 0)
			dataset->putAndInsertString(DCM_SliceThickness, "");
		Support::writeDataset(*dataset, series / ("A" + std::to_string(slice) + ".dcm"));
	}
	// Two slices and, last in the folder, a file that find leaves out with a Warning.
	fs::path const listed = folder / "listed";
	fs::create_directories(listed);
	for (int slice = 0; slice < 2; ++slice)
		Support::writeDataset(*Support::makeSliceDataset(spec, slice), listed / ("A" + std::to_string(slice) + ".dcm"));
	std::unique_ptr<DcmDataset> withoutStudy = Support::makeSliceDataset(Support::SeriesSpec::ct(4, 4, 1), 0);
	withoutStudy->findAndDeleteElement(DCM_StudyInstanceUID);
	Support::writeDataset(*withoutStudy, listed / "Z.dcm");

	struct Case
	{
		char const* what;
		std::vector<std::string> args;
		char const* write;     ///< the first bytes of the write SIGINT comes with
		std::string tooLate;   ///< the line that says so
	};
	std::string const loadTooLate = "tessaron load: Ctrl-C came too late to stop the load of " + series.string() + ": it finished";
	std::string const findTooLate = "tessaron find: Ctrl-C came too late to stop the listing of " + listed.string() + ": it finished";
	Case const cases[] = {
	    {"load, as its listing is printed", {"load", series.string()}, "images: ", loadTooLate},
	    {"load, as the reader tells what it read", {"load", series.string()}, "WARN [DICOM]", loadTooLate},
	    {"load --json, as its listing is printed", {"load", series.string(), "--json"}, "{", loadTooLate},
	    {"find, as its listing is printed", {"find", listed.string()}, "    Series ", findTooLate},
	    {"find, as the reader tells what it left out", {"find", listed.string()}, "WARN [DICOM]", findTooLate}};
	fs::path const log = folder / "calls.log";
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		Support::ToolResult const calm = run(c.args, "", log);
		ASSERT_EQ(calm.exitCode, 0) << calm.combined();
		std::string const write = firstWriteOf(log, c.write);
		ASSERT_FALSE(write.empty()) << "no write begins with " << c.write << "\n" << calm.combined();

		Support::ToolResult const r = run(c.args, "fwrite:" + write + ":INT", log);
		// The fault came as the write chosen began.
		std::size_t faults = 0;
		for (std::string const& line : logLines(log))
			faults += line.rfind("fault\tfwrite\t" + write + "\tINT\t", 0) == 0 &&
			          line.find("\t" + std::string(c.write)) != std::string::npos;
		EXPECT_EQ(faults, 1u);
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		EXPECT_EQ(r.output, calm.output);
		EXPECT_EQ(r.errorOutput, calm.errorOutput + c.tooLate + "\n");
		EXPECT_EQ(r.errorOutput.find("cancel"), std::string::npos) << r.errorOutput;
	}
}

// Ctrl-C while the reader still has files to read (as it says how many threads will parse them):
// the load is stopped, exit 8, "cancelled", and no line says the Ctrl-C came too late.
TEST_F(TessaronLateCtrlC, ACtrlCBeforeTheReadersLastQuestionStopsTheLoad)
{
	fs::path const series = folder / "series";
	Support::writeSeries(Support::SeriesSpec::ct(4, 4, 3), series);
	fs::path const log = folder / "calls.log";
	std::vector<std::string> const args{"-vv", "load", series.string()};
	ASSERT_EQ(run(args, "", log).exitCode, 0);
	std::string const write = firstWriteOf(log, "TRACE [DICOM] Using ");
	ASSERT_FALSE(write.empty());

	Support::ToolResult const r = run(args, "fwrite:" + write + ":INT", log);
	EXPECT_EQ(r.exitCode, 8) << r.combined();
	EXPECT_EQ(r.linesContaining("tessaron load: cancelled").size(), 1u) << r.errorOutput;
	EXPECT_TRUE(r.linesContaining("too late").empty()) << r.errorOutput;
}
