/*
 * Checks that JPEG 2000 files written through DCMTK's codec pass dciodvfy without errors, for a
 * signed 12-bit CT image and an 8-bit RGB image, each both lossless and lossy. Each case first
 * saves and validates the uncompressed image, then compresses it with chooseRepresentation, saves
 * it in the chosen transfer syntax and validates it again.
 */
#include "CodecFixtures.h"

#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace CodecFixtures;

namespace
{
// The name is both the test's suffix and the base name of its scratch files.
struct ValidationCase
{
    const char* name;
    ImageSpec spec;
    E_TransferSyntax xfer;
};

// Fields not set here keep ImageSpec's defaults.
ImageSpec ct()
{
    ImageSpec spec;
    spec.iod = "CT";
    spec.rows = 64;
    spec.columns = 64;
    spec.bitsStored = 12;
    spec.pixelSigned = true;
    return spec;
}

ImageSpec secondaryCaptureRgb()
{
    ImageSpec spec;
    spec.samplesPerPixel = 3;
    spec.bitsAllocated = spec.bitsStored = 8;
    spec.photometric = "RGB";
    return spec;
}

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const ValidationCase& c, std::ostream* out)
{
    *out << c.name;
}

const ValidationCase kValidationCases[] = {
    {"CtLossless", ct(), EXS_JPEG2000LosslessOnly},
    {"CtLossy", ct(), EXS_JPEG2000},
    {"RgbLossless", secondaryCaptureRgb(), EXS_JPEG2000LosslessOnly},
    {"RgbLossy", secondaryCaptureRgb(), EXS_JPEG2000},
};

class Dciodvfy : public testing::TestWithParam<ValidationCase>
{
};

// rfind at position 0 is a prefix test: "Error - ..." is kept, while "Warning - ..." and lines
// that only contain "Error" later are dropped.
std::string errorLines(const std::string& report)
{
    std::istringstream lines(report);
    std::string line, errors;
    while (std::getline(lines, line))
        if (line.rfind("Error", 0) == 0)
            errors += line + "\n";
    return errors;
}
} // namespace

TEST_P(Dciodvfy, AcceptsWhatWeWrite)
{
    if (!haveTool("dciodvfy"))
        GTEST_FAIL() << "dciodvfy not installed (scripts/install-deps.sh installs it)";
    const ValidationCase& c = GetParam();
    auto file = makeImage(c.spec, makePixels(c.spec, 2));
    const std::string base = scratchDir() + "/" + c.name;
    std::string report;

    // The uncompressed fixture itself must be clean, or the check below proves nothing.
    ASSERT_TRUE(file->saveFile((base + "_plain.dcm").c_str(), EXS_LittleEndianExplicit).good());
    run("dciodvfy " + base + "_plain.dcm", &report);
    ASSERT_EQ(errorLines(report), "") << report;

    const DJ2KRepresentationParameter parameter("11");
    OFCondition status = file->getDataset()->chooseRepresentation(c.xfer, &parameter);
    ASSERT_TRUE(status.good()) << status.text();
    status = file->saveFile((base + ".dcm").c_str(), c.xfer);
    ASSERT_TRUE(status.good()) << status.text();
    // Only the compressed file's exit code is checked.
    const int exitCode = run("dciodvfy " + base + ".dcm", &report);
    EXPECT_EQ(errorLines(report), "") << report;
    EXPECT_EQ(exitCode, 0) << report;
}

INSTANTIATE_TEST_SUITE_P(Jp2k, Dciodvfy, testing::ValuesIn(kValidationCases),
                         [](const testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });
