// The JPEG-LS codec over CharLS 2: files DCMTK's own JPEG-LS encoder wrote decode to the values
// DCMTK's decoder gave (JpegLsFiles/make.sh), what our encoder writes decodes alike in our
// decoder, in DCMTK's dcmdjpls and in GDCM (each tool in its own process), and damaged streams
// are refused with a reason instead of ending the process.

#include "CodecFixtures.h"

#include <dcmcharls/DCLSDecoderRegistration.h>
#include <dcmcharls/DCLSRepresentationParameter.h>

#include <dcmtk/dcmdata/dcpixel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace CodecFixtures;

namespace
{
const std::string filesDir = std::string(TESSARON_SOURCE_DIR) + "/Tests/Codec/JpegLsFiles/";

std::unique_ptr<DcmFileFormat> load(const std::string& path)
{
    auto file = std::make_unique<DcmFileFormat>();
    const OFCondition loaded = file->loadFile(path.c_str());
    if (loaded.bad())
        ADD_FAILURE() << path << ": " << loaded.text();
    return file;
}

/// `pixels` without the pad byte of an odd-length value.
std::vector<Uint8> unpadded(std::vector<Uint8> pixels, size_t bytes)
{
    if (pixels.size() == bytes + 1)
        pixels.pop_back();
    return pixels;
}

/// The whole image through DCMTK's codec list, or the reason it was refused.
std::string decodeWhole(DcmDataset& dataset, std::vector<Uint8>& pixels, size_t bytes)
{
    const OFCondition decoded = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (decoded.bad())
        return decoded.text();
    pixels = unpadded(pixelBytes(dataset), bytes);
    return {};
}

/// Each frame on its own (DcmCodec::decodeFrame, the road of frame-by-frame readers), joined.
std::string decodeFrames(DcmDataset& dataset, std::vector<Uint8>& pixels)
{
    Uint16 rows = 0, columns = 0, samples = 1, bitsAllocated = 16;
    Sint32 frames = 1;
    dataset.findAndGetUint16(DCM_Rows, rows);
    dataset.findAndGetUint16(DCM_Columns, columns);
    dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
    dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    dataset.findAndGetSint32(DCM_NumberOfFrames, frames);
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element).bad())
        return "no Pixel Data";
    auto* pixelData = static_cast<DcmPixelData*>(element);
    const Uint32 frameBytes = Uint32(rows) * columns * samples * (bitsAllocated / 8);
    // DCMTK asks for a buffer of even length.
    Uint32 bufferBytes = 0;
    if (pixelData->getUncompressedFrameSize(&dataset, bufferBytes).bad() || bufferBytes < frameBytes)
        return "no frame size";
    bufferBytes += bufferBytes & 1;
    std::vector<Uint8> buffer(bufferBytes);
    pixels.clear();
    Uint32 startFragment = 0;
    for (Sint32 f = 0; f < std::max(1, frames); ++f)
    {
        OFString colorModel;
        const OFCondition decoded =
            pixelData->getUncompressedFrame(&dataset, Uint32(f), startFragment, buffer.data(), bufferBytes, colorModel);
        if (decoded.bad())
            return decoded.text();
        pixels.insert(pixels.end(), buffer.begin(), buffer.begin() + frameBytes);
    }
    return {};
}

// --- files written by DCMTK's own encoder ---------------------------------------------------------

class JpegLsDcmtkFile : public testing::TestWithParam<const char*>
{
};

TEST_P(JpegLsDcmtkFile, DecodesToTheValuesOfDcmtksDecoder)
{
    const std::string name = GetParam();
    auto file = load(filesDir + name + ".dcm");
    Uint16 rows = 0, columns = 0, samples = 1, bitsAllocated = 16;
    Sint32 frames = 1;
    DcmDataset& header = *file->getDataset();
    header.findAndGetUint16(DCM_Rows, rows);
    header.findAndGetUint16(DCM_Columns, columns);
    header.findAndGetUint16(DCM_SamplesPerPixel, samples);
    header.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    header.findAndGetSint32(DCM_NumberOfFrames, frames);
    const size_t bytes = size_t(rows) * columns * samples * (bitsAllocated / 8) * size_t(std::max(1, frames));
    const std::vector<Uint8> expected = unpadded(readFile(filesDir + name + ".raw"), bytes);
    ASSERT_EQ(expected.size(), bytes);

    std::vector<Uint8> whole, framewise;
    EXPECT_EQ(decodeWhole(*file->getDataset(), whole, bytes), "");
    EXPECT_TRUE(whole == expected) << name << ": the whole-image decode differs";
    file = load(filesDir + name + ".dcm");
    EXPECT_EQ(decodeFrames(*file->getDataset(), framewise), "");
    EXPECT_TRUE(framewise == expected) << name << ": the frame-by-frame decode differs";
}

// Lossless and near-lossless; 8, 12 and 16 bits; grey and colour; signed; three frames, also
// over several fragments; every interleave mode.
INSTANTIATE_TEST_SUITE_P(
    Files, JpegLsDcmtkFile,
    testing::Values("grey8-lossless", "grey8-near", "grey12-lossless", "grey12-near", "grey12signed-lossless",
                    "grey16-lossless", "grey16-near", "grey16signed-lossless", "grey16frames-lossless",
                    "grey16frames-near", "grey16large-lossless-fragments", "rgb8-lossless", "rgb8-near",
                    "rgb8-lossless-il", "rgb8-lossless-is", "rgb8-lossless-in", "rgb8-near-il", "rgb8-near-is",
                    "rgb8-near-in", "rgb8planar-lossless", "rgb8planar-near", "rgb16-lossless", "rgb16-lossless-il",
                    "rgb16-near"),
    [](const testing::TestParamInfo<const char*>& info) {
        std::string text = info.param;
        std::replace(text.begin(), text.end(), '-', '_');
        return text;
    });

// --- what our encoder writes ---------------------------------------------------------------------

struct EncodeCase
{
    const char* name;
    ImageSpec spec;
};

void PrintTo(const EncodeCase& c, std::ostream* out)
{
    *out << c.name;
}

ImageSpec spec(Uint16 samples, Uint16 bitsAllocated, Uint16 bitsStored, bool pixelSigned = false, Uint32 frames = 1,
               Uint16 planar = 0)
{
    ImageSpec s;
    s.rows = 23;
    s.columns = 37;
    s.samplesPerPixel = samples;
    s.bitsAllocated = bitsAllocated;
    s.bitsStored = bitsStored;
    s.pixelSigned = pixelSigned;
    s.frames = frames;
    s.photometric = samples == 3 ? "RGB" : "MONOCHROME2";
    s.planarConfiguration = planar;
    return s;
}

/// The decoded values of `written` by a tool in its own process ("dcmdjpls IN OUT" or
/// "gdcmconv --raw IN OUT").
std::vector<Uint8> decodedByTool(const std::string& tool, const std::string& written, size_t bytes)
{
    const std::string out = written + "." + tool.substr(0, tool.find(' ')) + ".dcm";
    std::string output;
    EXPECT_EQ(run(tool + " " + written + " " + out, &output), 0) << tool << ": " << output;
    auto file = load(out);
    return unpadded(pixelBytes(*file->getDataset()), bytes);
}

class JpegLsEncoding : public testing::TestWithParam<EncodeCase>
{
};

TEST_P(JpegLsEncoding, DecodesAlikeInDcmtkAndGdcm)
{
    ASSERT_TRUE(haveTool("dcmdjpls")) << "dcmdjpls not installed (scripts/install-deps.sh installs dcmtk)";
    ASSERT_TRUE(haveTool("gdcmconv")) << "gdcmconv not installed (scripts/install-deps.sh installs libgdcm-tools)";
    const EncodeCase& c = GetParam();
    const std::vector<Uint8> source = makePixels(c.spec);
    // Written colour-by-pixel whatever the source's planar configuration.
    const std::vector<Uint8> byPixel =
        c.spec.planarConfiguration == 1 ? interleave(source, c.spec) : source;
    for (const bool nearLossless : {false, true})
    {
        if (nearLossless && c.spec.pixelSigned)
            continue;
        SCOPED_TRACE(nearLossless ? "near-lossless" : "lossless");
        auto file = makeImage(c.spec, source);
        const DCLSRepresentationParameter parameter(2, !nearLossless);
        const E_TransferSyntax xfer = nearLossless ? EXS_JPEGLSLossy : EXS_JPEGLSLossless;
        ASSERT_TRUE(file->getDataset()->chooseRepresentation(xfer, &parameter).good());
        const std::string written =
            scratchDir() + "/" + c.name + (nearLossless ? "-near" : "-lossless") + ".dcm";
        ASSERT_TRUE(file->saveFile(written.c_str(), xfer).good());
        for (const std::vector<Uint8>& fragment : fragments(*file->getDataset()))
        {
            ASSERT_GE(fragment.size(), 4u);
            EXPECT_EQ(fragment.size() % 2, 0u);
            EXPECT_EQ(fragment[fragment.size() - 2], 0xFF);
            EXPECT_EQ(fragment.back(), 0xD9) << "the stream ends with its End of Image marker";
        }

        std::vector<Uint8> ours;
        auto back = load(written);
        ASSERT_EQ(decodeWhole(*back->getDataset(), ours, source.size()), "");
        EXPECT_TRUE(decodedByTool("dcmdjpls", written, source.size()) == ours) << "DCMTK decodes other values";
        EXPECT_TRUE(decodedByTool("gdcmconv --raw", written, source.size()) == ours) << "GDCM decodes other values";

        const std::vector<std::uint32_t> got = maskedSamples(ours, c.spec.bitsAllocated, c.spec.bitsStored);
        const std::vector<std::uint32_t> want = maskedSamples(byPixel, c.spec.bitsAllocated, c.spec.bitsStored);
        ASSERT_EQ(got.size(), want.size());
        std::uint32_t largest = 0;
        for (size_t i = 0; i < got.size(); ++i)
            largest = std::max(largest, got[i] > want[i] ? got[i] - want[i] : want[i] - got[i]);
        EXPECT_EQ(largest, nearLossless ? 2u : 0u) << "the largest deviation from the source";
    }
}

INSTANTIATE_TEST_SUITE_P(Images, JpegLsEncoding,
                         testing::Values(EncodeCase{"grey8", spec(1, 8, 8)}, EncodeCase{"grey12", spec(1, 16, 12)},
                                         EncodeCase{"grey16", spec(1, 16, 16)},
                                         EncodeCase{"grey12signed", spec(1, 16, 12, true)},
                                         EncodeCase{"grey16signed", spec(1, 16, 16, true)},
                                         EncodeCase{"grey16frames", spec(1, 16, 16, false, 3)},
                                         EncodeCase{"rgb8", spec(3, 8, 8)},
                                         // One frame: GDCM 3.0 decodes colour-by-plane streams of several frames
                                         // (also those of DCMTK's encoder) into other values than DCMTK.
                                         EncodeCase{"rgb8planar", spec(3, 8, 8, false, 1, 1)},
                                         EncodeCase{"rgb16", spec(3, 16, 16)}),
                         [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(JpegLsEncoder, RefusesSignedSamplesForTheNearLosslessProcess)
{
    auto file = makeImage(spec(1, 16, 12, true), makePixels(spec(1, 16, 12, true)));
    const DCLSRepresentationParameter nearLossless(2, OFFalse);
    const OFCondition result = file->getDataset()->chooseRepresentation(EXS_JPEGLSLossy, &nearLossless);
    EXPECT_TRUE(result.bad());
    EXPECT_STREQ(result.text(), "Unsupported pixel representation for near-lossless JPEG-LS compression");
}

// --- damaged streams -----------------------------------------------------------------------------

struct Damage
{
    const char* name;
    const char* file;
    /// Changes the bytes of the file's first fragment.
    void (*change)(std::vector<Uint8>& stream);
    /// Words in the reason.
    const char* reason;
};

void PrintTo(const Damage& d, std::ostream* out)
{
    *out << d.name;
}

size_t scanHeader(const std::vector<Uint8>& stream)
{
    for (size_t i = 0; i + 1 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == 0xDA)
            return i;
    ADD_FAILURE() << "no start of scan";
    return 0;
}

// NEAR is the byte after the component selectors of the one-component scan header.
void setNear(std::vector<Uint8>& stream, Uint8 value)
{
    const size_t sos = scanHeader(stream);
    ASSERT_EQ(stream[sos + 4], 1) << "one component";
    stream[sos + 7] = value;
}

class JpegLsDamagedStream : public testing::TestWithParam<Damage>
{
};

TEST_P(JpegLsDamagedStream, IsRefusedWithAReason)
{
    const Damage& d = GetParam();
    auto file = load(filesDir + d.file + ".dcm");
    std::vector<Uint8> table;
    std::vector<std::vector<Uint8>> streams = fragments(*file->getDataset(), &table);
    ASSERT_FALSE(streams.empty());
    d.change(streams[0]);
    if (streams[0].size() % 2)
        streams[0].push_back(0);
    ImageSpec image;
    file->getDataset()->findAndGetUint16(DCM_Rows, image.rows);
    file->getDataset()->findAndGetUint16(DCM_Columns, image.columns);
    file->getDataset()->findAndGetUint16(DCM_BitsAllocated, image.bitsAllocated);
    file->getDataset()->findAndGetUint16(DCM_BitsStored, image.bitsStored);
    const E_TransferSyntax xfer = file->getDataset()->getOriginalXfer();

    for (const bool framewise : {false, true})
    {
        SCOPED_TRACE(framewise ? "frame by frame" : "whole image");
        auto damaged = makeEncapsulated(image, xfer, streams);
        std::vector<Uint8> pixels;
        const std::string reason = framewise ? decodeFrames(*damaged->getDataset(), pixels)
                                             : decodeWhole(*damaged->getDataset(), pixels, 0);
        EXPECT_NE(reason.find(d.reason), std::string::npos) << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JpegLsDamagedStream,
    testing::Values(
        // DCMTK's bundled CharLS asserts on these and ends the process.
        Damage{"Near0xDD", "grey16-near", [](std::vector<Uint8>& s) { setNear(s, 0xDD); }, "The JPEG-LS decoder refused the stream"},
        Damage{"Near0xFF", "grey16-near", [](std::vector<Uint8>& s) { setNear(s, 0xFF); }, "The JPEG-LS decoder refused the stream"},
        // CharLS 2.4 spends seconds on some streams cut short before it refuses them.
        Damage{"CutInTheScan", "grey16-lossless", [](std::vector<Uint8>& s) { s.resize(s.size() / 2); },
               "The JPEG-LS stream ends before its End of Image marker"},
        Damage{"BytesChangedInTheScan", "grey16-lossless",
               [](std::vector<Uint8>& s) {
                   for (size_t i = scanHeader(s) + 20; i + 8 < s.size(); i += 97)
                       s[i] = 0x00;
               },
               "The JPEG-LS decoder refused the stream"},
        Damage{"NoScan", "grey8-lossless", [](std::vector<Uint8>& s) { s.resize(scanHeader(s)); },
               "The JPEG-LS decoder refused the stream's header"},
        Damage{"WiderThanTheDataset", "grey8-lossless",
               [](std::vector<Uint8>& s) {
                   // SOF55: FF F7, length, P, height (2 bytes), width (2 bytes).
                   const Uint8 marker[] = {0xFF, 0xF7};
                   const auto sof = std::search(s.begin(), s.end(), marker, marker + 2);
                   ASSERT_NE(sof, s.end());
                   sof[7] = 0x7F;
                   sof[8] = 0xFF;
               },
               "The JPEG-LS stream holds 32767 x 21 pixels"},
        Damage{"NotJpegLs", "grey8-lossless", [](std::vector<Uint8>& s) { std::fill(s.begin(), s.end(), 0x11); },
               "The JPEG-LS decoder refused the stream's header"}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// DCMTK's encoder split each frame of this file over 8 fragments of 1 KiB and listed the frames in
// the offset table. The frames are found as the loader finds them (the plug-in's one fragment
// map): each frame starts at a fragment that starts a stream, without the table and where a table
// that reads as sound points the second frame at the last fragment.
TEST(JpegLsDecoder, FindsFramesOverSeveralFragmentsAsTheLoaderDoes)
{
    auto file = load(filesDir + "grey16large-lossless-fragments.dcm");
    const std::vector<std::vector<Uint8>> streams = fragments(*file->getDataset());
    ASSERT_GT(streams.size(), 2u * 4u);
    ImageSpec image = spec(1, 16, 16, false, 2);
    image.rows = 64;
    image.columns = 96;
    const std::vector<Uint8> expected = readFile(filesDir + "grey16large-lossless-fragments.raw");

    // The second frame's entry at the last fragment of the file: ascending, at a fragment's start.
    Uint32 lastFragment = 0;
    for (size_t k = 0; k + 1 < streams.size(); ++k)
        lastFragment += static_cast<Uint32>(8 + streams[k].size());
    const std::vector<Uint32> atLastFragment{0, lastFragment};
    for (const std::vector<Uint32>& table : {std::vector<Uint32>(), atLastFragment})
    {
        SCOPED_TRACE(table.empty() ? "no offset table" : "offset table at the last fragment");
        std::vector<Uint8> whole, framewise;
        auto encapsulated = makeEncapsulated(image, EXS_JPEGLSLossless, streams, table);
        EXPECT_EQ(decodeWhole(*encapsulated->getDataset(), whole, expected.size()), "");
        EXPECT_TRUE(whole == expected);
        encapsulated = makeEncapsulated(image, EXS_JPEGLSLossless, streams, table);
        EXPECT_EQ(decodeFrames(*encapsulated->getDataset(), framewise), "");
        EXPECT_TRUE(framewise == expected);
    }
}

// JPEG-LS carries YBR_FULL as it is: the decoder hands it out as RGB, labelled so, on both roads
// (the whole image, for a save or a transcode; each frame, for the loader), by the one formula the
// plug-in converts YBR_FULL with, so that no reader converts it again. A whole decode of a
// near-lossless stream marks the dataset lossy.
TEST(JpegLsDecoder, HandsOutYbrFullAsRgbOnBothRoadsAndMarksNearLosslessStreamsLossy)
{
    const ImageSpec colour = spec(3, 8, 8);
    std::vector<Uint8> ybr = makePixels(colour);
    const Uint8 red[] = {76, 85, 255};  // (254, 0, 0) in RGB
    std::copy(std::begin(red), std::end(red), ybr.begin());
    auto file = makeImage(colour, ybr);
    ASSERT_TRUE(file->getDataset()->putAndInsertString(DCM_PhotometricInterpretation, "YBR_FULL").good());
    const DCLSRepresentationParameter lossless(0, OFTrue);
    ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_JPEGLSLossless, &lossless).good());
    const std::string written = scratchDir() + "/ybr-full.dcm";
    ASSERT_TRUE(file->saveFile(written.c_str(), EXS_JPEGLSLossless).good());

    std::vector<Uint8> whole, framewise;
    auto back = load(written);
    ASSERT_EQ(decodeWhole(*back->getDataset(), whole, ybr.size()), "");
    OFString photometric;
    back->getDataset()->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    EXPECT_EQ(photometric, "RGB");
    back = load(written);
    EXPECT_EQ(decodeFrames(*back->getDataset(), framewise), "");
    EXPECT_TRUE(framewise == whole) << "the frame decode and the whole-image decode give other colours";
    ASSERT_EQ(whole.size(), ybr.size());
    EXPECT_EQ(std::vector<Uint8>(whole.begin(), whole.begin() + 3), (std::vector<Uint8>{254, 0, 0}));
    // The textbook formula, rounded: the plug-in's truncates.
    int largest = 0;
    for (size_t p = 0; p < ybr.size(); p += 3)
    {
        const double y = ybr[p], cb = ybr[p + 1] - 128.0, cr = ybr[p + 2] - 128.0;
        const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
        for (int k = 0; k < 3; ++k)
            largest = std::max(largest, std::abs(int(whole[p + size_t(k)]) - int(std::lround(std::clamp(rgb[k], 0.0, 255.0)))));
    }
    EXPECT_LE(largest, 1);

    const ImageSpec grey = spec(1, 8, 8);
    auto nearFile = makeImage(grey, makePixels(grey));
    const DCLSRepresentationParameter nearLossless(3, OFFalse);
    ASSERT_TRUE(nearFile->getDataset()->chooseRepresentation(EXS_JPEGLSLossy, &nearLossless).good());
    const std::string nearWritten = scratchDir() + "/near.dcm";
    ASSERT_TRUE(nearFile->saveFile(nearWritten.c_str(), EXS_JPEGLSLossy).good());
    back = load(nearWritten);
    back->getDataset()->findAndDeleteElement(DCM_LossyImageCompression);
    ASSERT_EQ(decodeWhole(*back->getDataset(), whole, makePixels(grey).size()), "");
    OFString lossy;
    back->getDataset()->findAndGetOFString(DCM_LossyImageCompression, lossy);
    EXPECT_EQ(lossy, "01");
}

TEST(JpegLsDecoder, NamesCharlsAsItsLibrary)
{
    EXPECT_EQ(DCLSDecoderRegistration::getLibraryVersionString().compare(0, 8, "CharLS 2"), 0)
        << DCLSDecoderRegistration::getLibraryVersionString();
}

} // namespace
