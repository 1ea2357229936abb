/*
 * Checks the JPEG 2000 decoder against reference decodes of sample files, against hand-built
 * fragment layouts and against codestreams written by opj_compress. Each golden file is decoded
 * twice, once by converting the whole dataset and once through DcmPixelData::getUncompressedFrame.
 * Both paths hash a fixed-length prefix with fnv1a and compare the Photometric Interpretation.
 * FragmentedFrames encodes a synthetic signed 12-bit image and cuts each frame's codestream into
 * even-sized pieces. It re-encapsulates them with a correct, empty or shifted offset table, and
 * requires both whole and reverse frame-by-frame decoding to return the original pixels. The last
 * tests cover a corrupt header being refused and YBR_FULL without a component transform coming
 * back as RGB samples.
 */
#include "CodecFixtures.h"

#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace CodecFixtures;

namespace
{
// Decoded pixels of pydicom's JPEG 2000 files as pydicom 2.3 with GDCM 3.0 gives them
// (numpy array bytes, little endian), computed once with /usr/bin/python3.
struct GoldenFile
{
    // Sample file name, resolved through pydicomFile.
    const char* file;
    // fnv1a hash of the first `bytes` decoded bytes.
    std::uint64_t checksum;
    // Length of the hashed prefix; the decoded data must be at least this long, and anything after
    // it is not checked.
    size_t bytes;
    // Expected Photometric Interpretation after decoding, compared with the dataset and with the
    // colour model the frame API reports.
    const char* photometric;
};

// Each entry runs both PydicomGoldenFiles tests under a name derived from the file name.
const GoldenFile kGoldenFiles[] = {
    {"MR_small_jp2klossless.dcm", 0x51433421a5f7529aull, 8192, "MONOCHROME2"},
    {"JPEG2000.dcm", 0x1d1faf91a2a279deull, 524288, "MONOCHROME2"},
    // Lossy, codestream precision 16 where Bits Stored is 14.
    {"693_J2KI.dcm", 0x8906371a812b0b27ull, 524288, "MONOCHROME2"},
    // Unsigned 13-bit codestream in a signed dataset: read as two's complement.
    {"J2K_pixelrep_mismatch.dcm", 0x67ce3c8fce962aa2ull, 524288, "MONOCHROME2"},
    // JP2-wrapped, YBR_RCT with the codestream's transform.
    {"GDCMJ2K_TextGBR.dcm", 0xf8be88001430502aull, 480000, "RGB"},
    {"SC_rgb_gdcm_KY.dcm", 0xe9719e4c815ac1ddull, 30000, "RGB"},
};

// gtest finds this overload by argument-dependent lookup, so failure messages show the file name
// instead of the struct's raw bytes.
void PrintTo(const GoldenFile& c, std::ostream* out)
{
    *out << c.file;
}

class PydicomGoldenFiles : public testing::TestWithParam<GoldenFile>
{
};

// A failed load only records a nonfatal EXPECT, so the caller still gets the object and fails
// later at its own assertions.
std::unique_ptr<DcmFileFormat> load(const std::string& path)
{
    auto file = std::make_unique<DcmFileFormat>();
    const OFCondition status = file->loadFile(path.c_str());
    EXPECT_TRUE(status.good()) << path << ": " << status.text();
    return file;
}

// The lookup status is ignored; the caller compares whatever string results.
std::string photometricOf(DcmDataset& dataset)
{
    OFString value;
    dataset.findAndGetOFString(DCM_PhotometricInterpretation, value);
    return value.c_str();
}

} // namespace

// Decodes every frame by converting the whole dataset to explicit little endian, then checks the
// golden prefix.
TEST_P(PydicomGoldenFiles, DecodeToTheValuesGdcmGives)
{
    const GoldenFile& golden = GetParam();
    auto file = load(pydicomFile(golden.file));
    DcmDataset& dataset = *file->getDataset();
    const OFCondition status = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    ASSERT_TRUE(status.good()) << status.text();
    const std::vector<Uint8> pixels = pixelBytes(dataset);
    ASSERT_GE(pixels.size(), golden.bytes);
    // Only the first golden.bytes bytes are hashed, so trailing bytes beyond the reference length
    // never affect the result.
    EXPECT_EQ(fnv1a(std::vector<Uint8>(pixels.begin(), pixels.begin() + golden.bytes)), golden.checksum);
    EXPECT_EQ(photometricOf(dataset), golden.photometric);
}

// Decodes only frame 0 into a buffer of getUncompressedFrameSize bytes, without converting the
// dataset, and expects the same hash and colour model.
TEST_P(PydicomGoldenFiles, FrameAccessGivesTheSameValues)
{
    const GoldenFile& golden = GetParam();
    auto file = load(pydicomFile(golden.file));
    DcmDataset& dataset = *file->getDataset();
    DcmElement* element = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
    auto* pixelData = static_cast<DcmPixelData*>(element);
    Uint32 frameSize = 0;
    ASSERT_TRUE(pixelData->getUncompressedFrameSize(&dataset, frameSize).good());
    std::vector<Uint8> buffer(frameSize);
    // Passed by reference as a fragment hint; 0 starts the search at the first fragment.
    Uint32 startFragment = 0;
    OFString colorModel;
    const OFCondition status = pixelData->getUncompressedFrame(&dataset, 0, startFragment, buffer.data(),
                                                               frameSize, colorModel);
    ASSERT_TRUE(status.good()) << status.text();
    // Shrinks to the golden length before hashing; the frame size is expected to cover it.
    buffer.resize(golden.bytes);
    EXPECT_EQ(fnv1a(buffer), golden.checksum);
    EXPECT_EQ(std::string(colorModel.c_str()), golden.photometric);
    OFString reported;
    // Asked after decoding, getDecompressedColorModel must report the same colour model as
    // getUncompressedFrame.
    ASSERT_TRUE(pixelData->getDecompressedColorModel(&dataset, reported).good());
    EXPECT_EQ(reported, colorModel);
}

INSTANTIATE_TEST_SUITE_P(Jp2kDecoder, PydicomGoldenFiles, testing::ValuesIn(kGoldenFiles),
                         [](const testing::TestParamInfo<GoldenFile>& info) {
                             std::string name = info.param.file;
                             // Keeps the file name up to its first dot, then turns every
                             // non-alphanumeric character into '_' so gtest accepts the name, e.g.
                             // "MR_small_jp2klossless.dcm" becomes "MR_small_jp2klossless".
                             name = name.substr(0, name.find('.'));
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

TEST(Jp2kDecoder, RefusesTheCodestreamGdcmAlsoRefuses)
{
    // The SIZ segment of this file is overwritten by a sequence delimiter: 4292730882 tiles.
    auto file = load(pydicomFile("JPEG2000-embedded-sequence-delimiter.dcm"));
    // The conversion must fail, and its status text must name the failed header read.
    const OFCondition status = file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    ASSERT_TRUE(status.bad());
    EXPECT_NE(std::string(status.text()).find("Cannot read the JPEG 2000 headers"), std::string::npos)
        << status.text();
}

namespace
{
// Describes how FragmentedFrames builds its encapsulated input.
struct FragmentLayout
{
    const char* name;
    // Number of frames in the synthetic image; the encoder must also produce this many
    // codestreams.
    Uint32 frames;
    // Target fragment count per codestream, passed to cut; because the step is rounded to even,
    // the real count can differ.
    size_t piecesPerFrame;
    // correct writes the true offsets, empty writes no table, and wrong shifts every offset 2
    // bytes past its frame's first item.
    enum Table
    {
        correct,
        empty,
        wrong
    } table;
};

void PrintTo(const FragmentLayout& c, std::ostream* out)
{
    *out << c.name;
}

class FragmentedFrames : public testing::TestWithParam<FragmentLayout>
{
};

// Cuts a codestream into `pieces` even-sized fragments.
std::vector<std::vector<Uint8>> cut(const std::vector<Uint8>& codestream, size_t pieces)
{
    std::vector<std::vector<Uint8>> out;
    // Step is size/pieces plus one, cleared to even so all pieces but the last have even length;
    // e.g. 1001 bytes in 3 pieces gives step 334 and pieces of 334, 334 and 333 bytes.
    const size_t step = ((codestream.size() / pieces) + 1) & ~size_t(1);
    for (size_t at = 0; at < codestream.size(); at += step)
        out.emplace_back(codestream.begin() + at, codestream.begin() + std::min(codestream.size(), at + step));
    return out;
}
} // namespace

// Encodes, cuts and re-encapsulates a multi-frame image, then decodes it whole and frame by frame.
TEST_P(FragmentedFrames, DecodeWholeAndFrameByFrame)
{
    const FragmentLayout& layout = GetParam();
    ImageSpec spec;
    spec.frames = layout.frames;
    spec.bitsStored = 12;
    spec.pixelSigned = true;
    const std::vector<Uint8> pixels = makePixels(spec, 7);
    auto source = makeImage(spec, pixels);
    ASSERT_TRUE(source->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    // The encoder must write exactly one codestream per frame for the cut below to line up with
    // frames.
    const std::vector<std::vector<Uint8>> codestreams = fragments(*source->getDataset());
    ASSERT_EQ(codestreams.size(), layout.frames);

    std::vector<std::vector<Uint8>> pieces;
    std::vector<Uint32> table;
    // Byte position of each item from the start of the first fragment item; each piece adds an
    // 8-byte item header plus its data. With pieces of 334 and 334 bytes, frame 1 starts at 684.
    Uint32 offset = 0;
    for (const std::vector<Uint8>& codestream : codestreams)
    {
        // In the wrong layout each entry points 2 bytes into an item header. Correct pixels are
        // still required, so decoding must not depend on the table landing on an item.
        table.push_back(layout.table == FragmentLayout::wrong ? offset + 2 : offset);
        for (std::vector<Uint8>& piece : cut(codestream, layout.piecesPerFrame))
        {
            offset += static_cast<Uint32>(8 + piece.size());
            pieces.push_back(std::move(piece));
        }
    }
    // The offsets are computed for every layout and only discarded here, so the empty case shares
    // the same loop.
    if (layout.table == FragmentLayout::empty)
        table.clear();

    {
        // Decoding converts this dataset in place, so a fresh copy is built below for the
        // frame-access pass.
        auto file = makeEncapsulated(spec, EXS_JPEG2000LosslessOnly, pieces, table);
        const OFCondition status = file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        ASSERT_TRUE(status.good()) << status.text();
        EXPECT_EQ(pixelBytes(*file->getDataset()), pixels);
    }

    // Frames in reverse order without a fragment hint, as a random-access viewer asks.
    auto file = makeEncapsulated(spec, EXS_JPEG2000LosslessOnly, pieces, table);
    DcmDataset& dataset = *file->getDataset();
    DcmElement* element = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
    auto* pixelData = static_cast<DcmPixelData*>(element);
    // Frames lie one after another in pixels, so frame f starts at f * frameBytes.
    const size_t frameBytes = pixels.size() / layout.frames;
    // Counts down from frames-1 to 0; with 3 frames it visits 2, 1, 0, which exercises
    // out-of-order access.
    for (Uint32 f = layout.frames; f-- > 0;)
    {
        std::vector<Uint8> frame(frameBytes);
        // Reset for each call so no hint from the previous frame carries over.
        Uint32 startFragment = 0;
        OFString colorModel;
        const OFCondition status = pixelData->getUncompressedFrame(&dataset, f, startFragment, frame.data(),
                                                                   static_cast<Uint32>(frame.size()), colorModel);
        ASSERT_TRUE(status.good()) << "frame " << f << ": " << status.text();
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), pixels.begin() + f * frameBytes)) << "frame " << f;
    }
}

// Covers a split single frame, several frames with a correct, empty or shifted table, and one
// fragment per frame.
const FragmentLayout kFragmentLayouts[] = {
    {"OneFrameThreePiecesNoTable", 1, 3, FragmentLayout::empty},
    {"ThreeFramesTwoPiecesWithTable", 3, 2, FragmentLayout::correct},
    {"ThreeFramesThreePiecesNoTable", 3, 3, FragmentLayout::empty},
    {"ThreeFramesTwoPiecesWrongTable", 3, 2, FragmentLayout::wrong},
    {"FourFramesOnePieceNoTable", 4, 1, FragmentLayout::empty},
};

INSTANTIATE_TEST_SUITE_P(Jp2kDecoder, FragmentedFrames, testing::ValuesIn(kFragmentLayouts),
                         [](const testing::TestParamInfo<FragmentLayout>& info) { return info.param.name; });

TEST(Jp2kDecoder, DecodesJp2FilesWrittenByOpjCompress)
{
    // A missing tool is reported as a failure, not a skip.
    if (!haveTool("opj_compress"))
        GTEST_FAIL() << "opj_compress not installed (scripts/install-deps.sh installs it)";
    struct Case
    {
        ImageSpec spec;
        const char* format;
    };
    ImageSpec rgb;
    rgb.samplesPerPixel = 3;
    rgb.bitsAllocated = rgb.bitsStored = 8;
    rgb.photometric = "RGB";
    rgb.planarConfiguration = 1; // opj_compress reads raw input plane by plane
    ImageSpec signed16;
    signed16.pixelSigned = true;
    // The last -F field is opj_compress's raw signedness flag: "u" for the unsigned RGB case and
    // "s" for the signed case.
    for (const Case& c : {Case{rgb, "u"}, Case{signed16, "s"}})
    {
        const std::vector<Uint8> planar = makePixels(c.spec, 3);
        // The name depends on samplesPerPixel, which keeps the two cases' files apart.
        const std::string base = scratchDir() + "/opj_" + std::to_string(c.spec.samplesPerPixel);
        // The .rawl extension makes opj_compress read raw little-endian samples; the .jp2 output
        // is a JP2-wrapped codestream.
        writeFile(base + ".rawl", planar);
        std::string output;
        const std::string command = "opj_compress -i " + base + ".rawl -o " + base + ".jp2 -F " +
                                    std::to_string(c.spec.columns) + "," + std::to_string(c.spec.rows) + "," +
                                    std::to_string(c.spec.samplesPerPixel) + "," + std::to_string(c.spec.bitsStored) +
                                    "," + c.format;
        ASSERT_EQ(run(command, &output), 0) << output;
        std::vector<Uint8> jp2 = readFile(base + ".jp2");
        // Pads the codestream to an even length, because encapsulated fragments must have even
        // length; the extra zero byte follows the codestream.
        if (jp2.size() & 1)
            jp2.push_back(0);
        ImageSpec dicomSpec = c.spec;
        // The dataset declares interleaved samples, because decoding is compared against
        // interleaved data.
        dicomSpec.planarConfiguration = 0;
        auto file = makeEncapsulated(dicomSpec, EXS_JPEG2000LosslessOnly, {jp2});
        const OFCondition status = file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        ASSERT_TRUE(status.good()) << status.text();
        const std::vector<Uint8> expected = c.spec.samplesPerPixel == 3 ? interleave(planar, c.spec) : planar;
        EXPECT_EQ(pixelBytes(*file->getDataset()), expected) << command;
        EXPECT_EQ(photometricOf(*file->getDataset()), c.spec.photometric);
    }
}

TEST(Jp2kDecoder, ReportsYbrFullWithoutTransformAsRgbWithConvertedSamples)
{
    // YBR_FULL is encoded as it is (no component transform); the decoder then labels the
    // unspecified colour space "RGB" and must turn the samples into RGB itself. DCMTK's
    // own rendering of the uncompressed YBR_FULL image is the reference.
    ImageSpec spec;
    spec.samplesPerPixel = 3;
    spec.bitsAllocated = spec.bitsStored = 8;
    spec.photometric = "YBR_FULL";
    const std::vector<Uint8> pixels = makePixels(spec, 5);
    auto original = makeImage(spec, pixels);
    // Renders the uncompressed YBR_FULL image with DCMTK at 8 bits per sample; this output is the
    // reference for the converted RGB samples.
    DicomImage reference(original->getDataset(), EXS_LittleEndianExplicit);
    ASSERT_EQ(reference.getStatus(), EIS_Normal);
    const auto* rendered = static_cast<const Uint8*>(reference.getOutputData(8));
    ASSERT_NE(rendered, nullptr);

    // Encoded from a separate copy, so the reference dataset stays uncompressed.
    auto encoded = makeImage(spec, pixels);
    ASSERT_TRUE(encoded->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    OFString photometric;
    encoded->getDataset()->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    // The encoder keeps the YBR_FULL label in the encoded dataset.
    EXPECT_EQ(photometric, "YBR_FULL");
    // Re-wraps the codestreams into a fresh YBR_FULL dataset, so the decoder receives nothing but
    // the encapsulated form.
    auto decoded = makeEncapsulated(spec, EXS_JPEG2000LosslessOnly, fragments(*encoded->getDataset()));
    ASSERT_TRUE(decoded->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    EXPECT_EQ(photometricOf(*decoded->getDataset()), "RGB");
    const std::vector<Uint8> rgb = pixelBytes(*decoded->getDataset());
    // DCMTK truncates where we round: a step of 2 is the most the two may differ.
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
    {
        const int difference = std::abs(int(rgb[i]) - int(rendered[i]));
        worst = std::max(worst, difference);
        total += difference;
    }
    // Any one sample may differ by at most 2, and the mean difference must stay below 1.
    EXPECT_LE(worst, 2);
    EXPECT_LT(total / pixels.size(), 1.0);
}
