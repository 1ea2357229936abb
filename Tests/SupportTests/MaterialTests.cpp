/*
 * Exercises the test-support layer itself: temporary folders that clean up after themselves, a
 * tool runner that captures the exit code, both output streams and a timeout, and the lookups that
 * find shipped DICOM material. Each shipped file is checked by parsing it through readFile.
 */
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace Tessaron::TestSupport;

TEST(TempFolder, IsUniqueAndRemovedWithItsContents)
{
    std::filesystem::path kept;
    {
        TempFolder a;
        TempFolder b;
        EXPECT_NE(a.path(), b.path());
        ASSERT_TRUE(std::filesystem::is_directory(a.path()));
        std::filesystem::create_directories(a / "sub/deeper");
        std::ofstream(a / "sub/deeper/file.txt") << "x";
        // Moving hands ownership of the folder to moved. kept is checked only after the scope
        // ends, so the nested tree has to be removed recursively.
        TempFolder moved(std::move(a));
        kept = moved.path();
        EXPECT_TRUE(std::filesystem::exists(kept / "sub/deeper/file.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(RunTool, CapturesExitCodeAndBothStreams)
{
    // Environment entries take NAME=value form. The script writes to both streams, echoes the
    // variable and exits with 3.
    ToolResult const r = runTool({"sh", "-c", "echo out; echo err 1>&2; echo \"$FIXTURE_VALUE\"; exit 3"},
                                 {"FIXTURE_VALUE=42"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, "out\n42\n");
    EXPECT_EQ(r.errorOutput, "err\n");
    EXPECT_EQ(r.linesContaining("err"), std::vector<std::string>{"err"});

    // A program that cannot be started reports -1. One stopped by the one-second timeout reports
    // 124.
    EXPECT_EQ(runTool({"tessaron-no-such-tool"}).exitCode, -1);
    EXPECT_EQ(runTool({"sleep", "5"}, {}, std::chrono::seconds(1)).exitCode, 124);
    EXPECT_TRUE(findTool("tessaron-no-such-tool").empty());
}

TEST(TestMaterial, ShippedFilesParseWithDcmtk)
{
    std::vector<std::filesystem::path> files = {pydicomTestFile("MR_small.dcm"),
                                                pydicomTestFile("dicomdirtests/98892001/CT5N/2062"),
                                                pydicomCharsetFile("chrH31.dcm"), gdcmExampleFile()};
    for (auto const& file : files) {
        ASSERT_FALSE(file.empty());
        EXPECT_NO_THROW(readFile(file)) << file;
    }
    TESSARON_REQUIRE_FILE(nibabelDataDir());
    EXPECT_TRUE(std::filesystem::exists(nibabelDataDir() / "philips_mprage.dcm.gz"));
    // Missing material gives an empty path, not an exception.
    EXPECT_TRUE(pydicomTestFile("no-such-file.dcm").empty());
}

TEST(TestMaterial, OctaveDicomFilesAreUnpackedInTheSourceTree)
{
    std::filesystem::path const us = octaveDicomFile("US-PAL-8-10x-echo.dcm");
    TESSARON_REQUIRE_FILE(us);
    EXPECT_EQ(octaveDicomDir(), std::filesystem::path(TESSARON_SOURCE_DIR) / "Tests/Material/octave-dicom");
    EXPECT_EQ(octaveDicomDir(), us.parent_path());
    auto file = readFile(us);
    Sint32 frames = 0;
    ASSERT_TRUE(file->getDataset()->findAndGetSint32(DCM_NumberOfFrames, frames).good());
    EXPECT_EQ(frames, 10);
}
