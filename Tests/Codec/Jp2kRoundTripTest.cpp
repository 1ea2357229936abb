/*
 * Round-trips images through the JPEG 2000 codec. Lossless cases vary bit depth, signedness,
 * colour, planar configuration, frame count and size. Each is encoded, checked for its attributes,
 * saved, reread and decoded by DCMTK, then decoded by gdcmconv, and its first codestream by
 * opj_decompress; every result must match the original. The lossy tests compress the CT_small
 * slice through compressLossy, which turns quality q into ratio text 101-q and measures compressed
 * size, RMSE and maximum error of the reread decode. Other lossy tests check the lossy attributes,
 * the irreversible colour transform and appended lossy history.
 */
#include "CodecFixtures.h"

#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace CodecFixtures;

namespace
{
struct LosslessCase
{
    const char* name;
    ImageSpec spec;
};

// Monochrome spec; fields not set here keep the ImageSpec defaults.
ImageSpec gray(Uint16 bitsAllocated, Uint16 bitsStored, bool pixelSigned, Uint32 frames = 1)
{
    ImageSpec spec;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsStored;
    spec.pixelSigned = pixelSigned;
    spec.frames = frames;
    return spec;
}

// Unsigned RGB built on gray, with the planar configuration chosen by the caller.
ImageSpec rgb(Uint16 bitsAllocated, Uint16 bitsStored, Uint16 planarConfiguration, Uint32 frames = 1)
{
    ImageSpec spec = gray(bitsAllocated, bitsStored, false, frames);
    spec.samplesPerPixel = 3;
    spec.photometric = "RGB";
    spec.planarConfiguration = planarConfiguration;
    return spec;
}

ImageSpec sized(ImageSpec spec, Uint16 rows, Uint16 columns)
{
    spec.rows = rows;
    spec.columns = columns;
    return spec;
}

void PrintTo(const LosslessCase& c, std::ostream* out)
{
    *out << c.name;
}

const LosslessCase kLosslessCases[] = {
    {"Unsigned8", gray(8, 8, false)},
    {"Signed8", gray(8, 8, true)},
    {"Unsigned12", gray(16, 12, false)},
    {"Signed12", gray(16, 12, true)},
    {"Unsigned16", gray(16, 16, false)},
    {"Signed16", gray(16, 16, true)},
    {"Rgb8", rgb(8, 8, 0)},
    {"Rgb8ColorByPlane", rgb(8, 8, 1)},
    {"Rgb16", rgb(16, 16, 0)},
    {"MultiFrameSigned16", gray(16, 16, true, 5)},
    {"MultiFrameRgb8", rgb(8, 8, 0, 3)},
    {"OddSizeSigned12", sized(gray(16, 12, true), 3, 5)},
    {"SinglePixel", sized(gray(16, 16, false), 1, 1)},
    {"LargeUnsigned16", sized(gray(16, 16, false), 300, 517)},
};

class LosslessRoundTrip : public testing::TestWithParam<LosslessCase>
{
protected:
    // Scratch files are named after the case, so parameterised runs never share a file.
    std::string path(const std::string& suffix) const
    {
        return scratchDir() + "/" + GetParam().name + suffix;
    }
};

std::string stringOf(DcmDataset& dataset, const DcmTagKey& tag)
{
    OFString value;
    dataset.findAndGetOFStringArray(tag, value);
    return value.c_str();
}

// Little-endian raw output of opj_decompress: planes one after another, one byte per
// sample up to 8 bits of precision, two bytes above.
std::vector<Uint8> planeOrder(const std::vector<Uint8>& interleaved, const ImageSpec& spec)
{
    // Moves sample c of pixel i from interleaved index i*spp+c to planar index c*pixels+i. With 4
    // pixels of RGB, pixel 1's green moves from 4 to 5.
    const size_t pixels = size_t(spec.rows) * spec.columns;
    // Bytes per sample follow bitsAllocated: 8 gives 1, 16 gives 2.
    const size_t bytes = spec.bitsAllocated / 8;
    std::vector<Uint8> out(pixels * spec.samplesPerPixel * bytes);
    for (Uint16 c = 0; c < spec.samplesPerPixel; ++c)
        for (size_t i = 0; i < pixels; ++i)
            for (size_t b = 0; b < bytes; ++b)
                out[(c * pixels + i) * bytes + b] = interleaved[(i * spec.samplesPerPixel + c) * bytes + b];
    return out;
}

} // namespace

// Encodes losslessly, checks the attributes and offset table, writes the file, then requires three
// independent decoders to return the original samples.
TEST_P(LosslessRoundTrip, IsBitExactHereAndInGdcmAndOpenJpeg)
{
    const ImageSpec& spec = GetParam().spec;
    const std::vector<Uint8> pixels = makePixels(spec, 11);
    // Decoding yields interleaved samples, so planar input is compared in interleaved form.
    const std::vector<Uint8> expected = spec.planarConfiguration == 1 ? interleave(pixels, spec) : pixels;

    auto file = makeImage(spec, pixels);
    DcmDataset& dataset = *file->getDataset();
    const std::string sopInstance = stringOf(dataset, DCM_SOPInstanceUID);
    OFCondition status = dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
    ASSERT_TRUE(status.good()) << status.text();
    // Lossless colour is labelled YBR_RCT after encoding and comes back as RGB on decoding.
    EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), spec.samplesPerPixel == 3 ? "YBR_RCT" : "MONOCHROME2");
    EXPECT_EQ(stringOf(dataset, DCM_SOPInstanceUID), sopInstance) << "lossless keeps the instance";
    EXPECT_TRUE(stringOf(dataset, DCM_LossyImageCompression).empty());
    std::vector<Uint8> offsetTable;
    const std::vector<std::vector<Uint8>> codestreams = fragments(dataset, &offsetTable);
    ASSERT_EQ(codestreams.size(), spec.frames);
    // One 4-byte offset per frame.
    EXPECT_EQ(offsetTable.size(), 4u * spec.frames);
    const std::string written = path(".dcm");
    status = file->saveFile(written.c_str(), EXS_JPEG2000LosslessOnly);
    ASSERT_TRUE(status.good()) << status.text();

    // Back through DCMTK from the written file.
    DcmFileFormat reread;
    ASSERT_TRUE(reread.loadFile(written.c_str()).good());
    status = reread.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    ASSERT_TRUE(status.good()) << status.text();
    EXPECT_EQ(pixelBytes(*reread.getDataset()), expected);
    EXPECT_EQ(stringOf(*reread.getDataset(), DCM_PhotometricInterpretation),
              spec.samplesPerPixel == 3 ? "RGB" : "MONOCHROME2");

    // GDCM's decoder.
    ASSERT_TRUE(haveTool("gdcmconv")) << "gdcmconv not installed (scripts/install-deps.sh installs it)";
    std::string output;
    ASSERT_EQ(run("gdcmconv --raw " + written + " " + path("_gdcm.dcm"), &output), 0) << output;
    DcmFileFormat gdcm;
    ASSERT_TRUE(gdcm.loadFile(path("_gdcm.dcm").c_str()).good());
    // Only the low bitsStored bits of each sample are compared, so differences in the unused high
    // bits do not count.
    EXPECT_EQ(maskedSamples(pixelBytes(*gdcm.getDataset()), spec.bitsAllocated, spec.bitsStored),
              maskedSamples(expected, spec.bitsAllocated, spec.bitsStored));

    // OpenJPEG's own tool on the first frame's raw codestream.
    ASSERT_TRUE(haveTool("opj_decompress")) << "opj_decompress not installed (scripts/install-deps.sh installs it)";
    writeFile(path(".j2k"), codestreams.front());
    output.clear();
    ASSERT_EQ(run("opj_decompress -i " + path(".j2k") + " -o " + path(".rawl"), &output), 0) << output;
    ImageSpec frame = spec;
    frame.frames = 1;
    // The first frame's slice of the expected data, since only frames.front() is given to
    // opj_decompress.
    std::vector<Uint8> first(expected.begin(), expected.begin() + expected.size() / spec.frames);
    std::vector<Uint8> raw = readFile(path(".rawl"));
    // At 8 bits opj_decompress writes one byte per sample, compared as is. Wider samples are two
    // bytes and are compared masked to bitsStored.
    if (spec.bitsStored <= 8 && spec.bitsAllocated == 8)
        EXPECT_EQ(raw, planeOrder(first, frame));
    else
        EXPECT_EQ(maskedSamples(raw, 16, spec.bitsStored),
                  maskedSamples(planeOrder(first, frame), 16, spec.bitsStored));
}

INSTANTIATE_TEST_SUITE_P(Jp2k, LosslessRoundTrip, testing::ValuesIn(kLosslessCases),
                         [](const testing::TestParamInfo<LosslessCase>& info) { return info.param.name; });

namespace
{
// Compressed byte count plus the root-mean-square and largest absolute error of the decode.
struct LossyResult
{
    size_t compressedBytes = 0;
    double rmse = 0;
    int maxError = 0;
};

// CT_small is a real 128x128 CT slice (signed 16 bits).
LossyResult compressLossy(int quality, std::vector<Uint8>* gdcmPixels = nullptr, std::vector<Uint8>* ourPixels = nullptr)
{
    DcmFileFormat file;
    EXPECT_TRUE(file.loadFile(pydicomFile("CT_small.dcm").c_str()).good());
    DcmDataset& dataset = *file.getDataset();
    EXPECT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    const std::vector<Uint8> original = pixelBytes(dataset);
    // Quality 90 gives "11", 10 gives "91", and 100 gives "1", which the parameter reads as no
    // rate target.
    const DJ2KRepresentationParameter parameter(std::to_string(101 - quality));
    OFCondition status = dataset.chooseRepresentation(EXS_JPEG2000, &parameter);
    EXPECT_TRUE(status.good()) << status.text();
    LossyResult result;
    for (const std::vector<Uint8>& fragment : fragments(dataset))
        result.compressedBytes += fragment.size();
    const std::string written = scratchDir() + "/lossy_" + std::to_string(quality) + ".dcm";
    EXPECT_TRUE(file.saveFile(written.c_str(), EXS_JPEG2000).good());

    DcmFileFormat reread;
    EXPECT_TRUE(reread.loadFile(written.c_str()).good());
    status = reread.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    EXPECT_TRUE(status.good()) << status.text();
    const std::vector<Uint8> decoded = pixelBytes(*reread.getDataset());
    EXPECT_EQ(decoded.size(), original.size());
    double sum = 0;
    // Reads the 16-bit samples as little-endian signed values, two bytes each.
    const size_t samples = std::min(decoded.size(), original.size()) / 2;
    for (size_t i = 0; i < samples; ++i)
    {
        const int a = Sint16(original[2 * i] | (original[2 * i + 1] << 8));
        const int b = Sint16(decoded[2 * i] | (decoded[2 * i + 1] << 8));
        sum += double(a - b) * (a - b);
        result.maxError = std::max(result.maxError, std::abs(a - b));
    }
    result.rmse = std::sqrt(sum / samples);
    if (ourPixels)
        *ourPixels = decoded;
    // GDCM's decode is produced only when requested; a failed conversion is recorded without
    // stopping.
    if (gdcmPixels)
    {
        std::string output;
        const std::string converted = scratchDir() + "/lossy_gdcm_" + std::to_string(quality) + ".dcm";
        EXPECT_EQ(run("gdcmconv --raw " + written + " " + converted, &output), 0) << output;
        DcmFileFormat gdcm;
        EXPECT_TRUE(gdcm.loadFile(converted.c_str()).good());
        *gdcmPixels = pixelBytes(*gdcm.getDataset());
    }
    return result;
}
} // namespace

// The map iterates in ascending quality. Each step must be larger, have lower RMSE and have no
// larger maximum error than the one before.
TEST(Jp2kLossy, ErrorShrinksAndSizeGrowsAsQualityRises)
{
    std::map<int, LossyResult> results;
    for (int quality : {10, 50, 80, 90, 100})
        results[quality] = compressLossy(quality);
    const LossyResult* previous = nullptr;
    for (const auto& [quality, result] : results)
    {
        SCOPED_TRACE("quality " + std::to_string(quality));
        if (previous)
        {
            EXPECT_GT(result.compressedBytes, previous->compressedBytes);
            EXPECT_LT(result.rmse, previous->rmse);
            EXPECT_LE(result.maxError, previous->maxError);
        }
        previous = &result;
    }
    // Measured on this slice: RMSE 12 HU at ratio 11 (quality 90); quality 100 keeps every
    // coding pass, leaving only the rounding of the 9/7 transform (at most 1).
    EXPECT_LT(results[90].rmse, 16.0);
    EXPECT_LE(results[100].maxError, 2);
    // The target ratio is honoured within OpenJPEG's rate-control slack.
    const double uncompressed = 128.0 * 128 * 2;
    // Quality 10 targets ratio 91; with 32768 uncompressed bytes, ±10% allows about 327 to 400
    // compressed bytes.
    EXPECT_NEAR(uncompressed / results[10].compressedBytes, 91.0, 91.0 * 0.1);
}

TEST(Jp2kLossy, GdcmDecodesWhatWeWriteToTheSameValues)
{
    std::vector<Uint8> gdcm, ours;
    // gdcmconv runs inside compressLossy before the tool check below; the two decodes must match
    // byte for byte.
    compressLossy(60, &gdcm, &ours);
    if (!haveTool("gdcmconv"))
        GTEST_FAIL() << "gdcmconv not installed (scripts/install-deps.sh installs it)";
    EXPECT_EQ(gdcm, ours);
}

TEST(Jp2kLossy, MarksTheImageAsLossyDerivedNewInstance)
{
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(pydicomFile("CT_small.dcm").c_str()).good());
    DcmDataset& dataset = *file.getDataset();
    const std::string oldInstance = stringOf(dataset, DCM_SOPInstanceUID);
    const DJ2KRepresentationParameter parameter("11");
    // Ratio 11 on a real CT slice, after which the lossy bookkeeping is checked.
    ASSERT_TRUE(dataset.chooseRepresentation(EXS_JPEG2000, &parameter).good());

    EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompression), "01");
    EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompressionMethod), "ISO_15444_1");
    const double ratio = std::atof(stringOf(dataset, DCM_LossyImageCompressionRatio).c_str());
    size_t compressed = 0;
    for (const std::vector<Uint8>& fragment : fragments(dataset))
        compressed += fragment.size();
    // The recorded ratio must equal 32768 uncompressed bytes divided by the fragment bytes, within
    // 0.01.
    EXPECT_NEAR(ratio, 128.0 * 128 * 2 / compressed, 0.01);
    EXPECT_NE(stringOf(dataset, DCM_SOPInstanceUID), oldInstance);
    EXPECT_EQ(stringOf(dataset, DCM_ImageType).substr(0, 8), "DERIVED\\");
    DcmItem* source = nullptr;
    // The first Source Image Sequence item must reference the instance UID the slice had before
    // compression.
    ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_SourceImageSequence, source, 0).good());
    OFString referenced;
    source->findAndGetOFString(DCM_ReferencedSOPInstanceUID, referenced);
    EXPECT_EQ(std::string(referenced.c_str()), oldInstance);
    DcmItem* derivation = nullptr;
    ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_DerivationCodeSequence, derivation, 0).good());
    OFString code;
    derivation->findAndGetOFString(DCM_CodeValue, code);
    EXPECT_EQ(code, "113040");
}

TEST(Jp2kLossy, RgbUsesTheIrreversibleTransform)
{
    ImageSpec spec = rgb(8, 8, 0);
    const std::vector<Uint8> pixels = makePixels(spec, 4);
    auto file = makeImage(spec, pixels);
    // Ratio 5 on RGB; the encoder must label the result YBR_ICT.
    const DJ2KRepresentationParameter parameter("5");
    ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_JPEG2000, &parameter).good());
    EXPECT_EQ(stringOf(*file->getDataset(), DCM_PhotometricInterpretation), "YBR_ICT");
    auto decoded = makeEncapsulated(spec, EXS_JPEG2000, fragments(*file->getDataset()));
    // spec still says RGB, so the label is set to what the encoder wrote before decoding.
    decoded->getDataset()->putAndInsertString(DCM_PhotometricInterpretation, "YBR_ICT");
    ASSERT_TRUE(decoded->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    EXPECT_EQ(stringOf(*decoded->getDataset(), DCM_PhotometricInterpretation), "RGB");
    const std::vector<Uint8> back = pixelBytes(*decoded->getDataset());
    double sum = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
        sum += std::abs(int(back[i]) - int(pixels[i]));
    // Mean absolute error per sample must stay under 12.
    EXPECT_LT(sum / pixels.size(), 12.0);
}

TEST(Jp2kLossy, AppendsToEarlierLossyHistory)
{
    // 693_J2KI was lossy before (ratio 338.69, no method recorded): both lists grow in step.
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(pydicomFile("693_J2KI.dcm").c_str()).good());
    DcmDataset& dataset = *file.getDataset();
    ASSERT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    const DJ2KRepresentationParameter parameter("20");
    ASSERT_TRUE(dataset.chooseRepresentation(EXS_JPEG2000, &parameter).good());
    const std::string ratios = stringOf(dataset, DCM_LossyImageCompressionRatio);
    // The earlier ratio stays first, and a single backslash means exactly two values.
    EXPECT_EQ(ratios.substr(0, ratios.find('\\')), "338.687338501292");
    EXPECT_EQ(std::count(ratios.begin(), ratios.end(), '\\'), 1);
    // The method list starts with an empty value, because no method was recorded before, keeping
    // both lists the same length.
    EXPECT_EQ(stringOf(dataset, DCM_LossyImageCompressionMethod), "\\ISO_15444_1");
}
