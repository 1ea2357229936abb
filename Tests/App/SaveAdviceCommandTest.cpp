// What save tells a user: a refused folder save names the kind of data and the way that works,
// messages about one of several sets of one series name that set's files, and the lossy errors
// that `save --help` prints are those docs/saving.md states.

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	class TessaronSaveAdvice : public testing::Test
	{
	protected:
		TestSupport::ToolResult run(std::vector<std::string> args) const
		{
			args.insert(args.begin(),
			            {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", TESSARON_DICOM_PLUGIN});
			return TestSupport::runTool(args, {"TCP_NODELAY=1"});
		}

		TestSupport::TempFolder folder{"tessaron-save-advice"};
	};

	/// `text` with every run of white space made one blank, so that texts wrapped differently
	/// compare equal.
	std::string collapsed(std::string const& text)
	{
		std::istringstream words(text);
		std::string result;
		std::string word;
		while (words >> word)
			result += (result.empty() ? "" : " ") + word;
		return result;
	}
}

// --folder of what has no slice form: the refusal says what is written as one file and to leave
// out --folder (not that a plug-in may be missing), and without --folder the same data is saved.
TEST_F(TessaronSaveAdvice, FolderRefusalsSayThatTheDataIsWrittenAsOneFile)
{
	struct Case
	{
		fs::path source;
		char const* what;
		char const* advice;
	};
	Case const cases[] = {
	    {TestSupport::pydicomTestFile("SC_rgb_rle.dcm"), "1 image set",
	     "2D image sets (images without a position) are written as one file: leave out --folder"},
	    {TestSupport::octaveDicomFile("rtstruct.dcm"), "4 point clouds", "RT structures are written as one file: leave out --folder"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.source.string());
		TESSARON_REQUIRE_FILE(c.source);
		fs::path const target = folder / ("slices-" + c.source.stem().string());
		auto const refused = run({"-q", "save", c.source.string(), target.string(), "--folder"});
		EXPECT_EQ(refused.exitCode, 1) << refused.combined();
		std::vector<std::string> const lines = refused.linesContaining("tessaron save: could not save " + std::string(c.what) + " to " +
		                                                              target.string());
		ASSERT_EQ(lines.size(), 1u) << refused.errorOutput;
		EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(c.advice).size()), c.advice) << lines[0];
		EXPECT_EQ(refused.errorOutput.find("is its plugin loaded"), std::string::npos) << refused.errorOutput;
		EXPECT_FALSE(fs::exists(target));

		fs::path const file = folder / ("one-" + c.source.filename().string());
		auto const saved = run({"-q", "save", c.source.string(), file.string()});
		EXPECT_EQ(saved.exitCode, 0) << saved.combined();
		EXPECT_EQ(saved.output, "Saved " + std::string(c.what) + " to " + file.string() + "\n");
	}
}

// Three RT Dose objects of one series in one folder load as three sets that share the folder and
// Series UID: the warning each write gives names the file its set came from.
TEST_F(TessaronSaveAdvice, WarningsAboutOneOfSeveralSetsOfASeriesNameItsFile)
{
	std::vector<std::string> const names = {"rtdose.dcm", "rtdose_rle.dcm", "rtdose_expb.dcm"};
	fs::create_directories(folder / "doses");
	for (std::string const& name : names)
	{
		fs::path const source = TestSupport::pydicomTestFile(name);
		TESSARON_REQUIRE_FILE(source);
		fs::copy_file(source, folder / "doses" / name);
	}

	auto const r = run({"save", (folder / "doses").string(), (folder / "dose.dcm").string()});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	std::vector<std::string> const warnings = r.linesContaining("The frames need different rescales, but the class holds one for all");
	ASSERT_EQ(warnings.size(), names.size()) << r.errorOutput;
	std::string const location = "WARN [DICOM] file://" + (folder / "doses").string() + "?series=";
	for (std::string const& name : names)
	{
		std::size_t named = 0;
		for (std::string const& line : warnings)
			if (line.rfind(location, 0) == 0 && line.find(" (" + name + "): The frames") != std::string::npos)
				++named;
		EXPECT_EQ(named, 1u) << name << "\n" << r.errorOutput;
	}
}

// The lossy errors `save --help` prints are in docs/saving.md word for word (wrapped alike or not).
TEST_F(TessaronSaveAdvice, HelpAndSavingDocStateTheSameLossyErrors)
{
	auto const r = run({"save", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	std::size_t const start = r.output.find("Lossy errors, measured");
	ASSERT_NE(start, std::string::npos) << r.output;
	std::size_t const end = r.output.find("\n\n", start);
	ASSERT_NE(end, std::string::npos) << r.output;
	std::string const help = collapsed(r.output.substr(start, end - start));
	for (char const* codec : {"JPEG (compression=4)", "JPEG 2000 (compression=8)", "JPEG-LS near-lossless (compression=7)"})
		EXPECT_NE(help.find(codec), std::string::npos) << codec << "\n" << help;

	std::ifstream docFile(fs::path(TESSARON_SOURCE_DIR) / "docs" / "saving.md");
	ASSERT_TRUE(docFile) << TESSARON_SOURCE_DIR;
	std::stringstream doc;
	doc << docFile.rdbuf();
	EXPECT_NE(collapsed(doc.str()).find(help), std::string::npos) << "docs/saving.md does not hold the help's text:\n" << help;
}
