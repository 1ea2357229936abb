/*
 * Tests the JPEG 2000 representation parameter and codec registration. The parameter tests cover
 * how ratio text is read, how equality works, and that the thread count survives copies. The
 * fixture's TearDown restores the start-up registration after each test that changes it. Most
 * registration tests encode a synthetic image and inspect the first COD marker segment of the
 * codestream through codingStyle. Others check the offset table, the instance and class UIDs, and
 * how the decoder writes colour.
 */
#include "CodecFixtures.h"

#include <dcmcharls/DCLSRepresentationParameter.h>
#include <dcmjp2k/DJ2KDecoderRegistration.h>
#include <dcmjp2k/DJ2KEncoderRegistration.h>
#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <dcmtk/dcmdata/dccodec.h>

#include <gtest/gtest.h>

using namespace CodecFixtures;

// Text that parses to a positive number other than 1 becomes the ratio. "1", zero, negative or
// non-numeric text gives 0, meaning no rate target.
TEST(Jp2kRepresentationParameter, ReadsTheTextAsTargetRatio)
{
    struct Case
    {
        const char* text;
        double ratio;
    };
    // 101 - quality: 90 -> "11", 1 -> "100", 100 -> "1" (no rate target).
    for (const Case& c : {Case{"11", 11.0}, Case{"100", 100.0}, Case{"1", 0.0}, Case{"12.5", 12.5},
                          Case{"0", 0.0}, Case{"-3", 0.0}, Case{"", 0.0}, Case{"fast", 0.0}})
    {
        const DJ2KRepresentationParameter parameter(c.text);
        EXPECT_DOUBLE_EQ(parameter.compressionRatio(), c.ratio) << '"' << c.text << '"';
        // text() returns the string as given, even when the ratio is 0.
        EXPECT_EQ(parameter.text(), c.text);
    }
    // A default-constructed parameter targets ratio 11.
    EXPECT_DOUBLE_EQ(DJ2KRepresentationParameter().compressionRatio(), 11.0);
}

// Equality compares the numeric ratio, so "11" equals "11.0", and a parameter of another class
// never compares equal.
TEST(Jp2kRepresentationParameter, ComparesByRatioAndClass)
{
    const DJ2KRepresentationParameter eleven("11");
    std::unique_ptr<DcmRepresentationParameter> copy(eleven.clone());
    EXPECT_TRUE(eleven == *copy);
    EXPECT_TRUE(eleven == DJ2KRepresentationParameter("11.0"));
    EXPECT_FALSE(eleven == DJ2KRepresentationParameter("12"));
    EXPECT_FALSE(eleven == DCLSRepresentationParameter());
    EXPECT_STREQ(copy->className(), "DJ2KRepresentationParameter");
}

TEST(Jp2kRepresentationParameter, CopiesKeepTheThreadsThatEqualityIgnores)
{
    DJ2KRepresentationParameter alone("11");
    // The thread count defaults to 0.
    EXPECT_EQ(alone.threads(), 0);
    alone.setThreads(1);
    std::unique_ptr<DcmRepresentationParameter> clone(alone.clone());
    // Both clone and the copy constructor keep the thread count.
    EXPECT_EQ(static_cast<const DJ2KRepresentationParameter&>(*clone).threads(), 1);
    EXPECT_EQ(DJ2KRepresentationParameter(alone).threads(), 1);
    // The codestream does not depend on the threads: a representation made with one serves the other.
    EXPECT_TRUE(alone == DJ2KRepresentationParameter("11"));
}

namespace
{
// Re-registers with other options and restores the start-up registration afterwards.
class Jp2kRegistration : public testing::Test
{
protected:
    // Removes every codec and then re-registers them. Cleanup must come first, because registering
    // over an existing registration keeps the earlier options.
    void TearDown() override
    {
        cleanupCodecs();
        registerCodecs();
    }
};

// Every field stays -1 when no COD marker segment is found.
struct CodingStyle
{
    int progression = -1;
    int layers = -1;
    int transform = -1;
    int codeBlockWidth = -1;
    int codeBlockHeight = -1;
    int wavelet = -1; // 1: reversible 5/3, 0: irreversible 9/7
};

// The default coding style (COD marker segment) of a raw codestream.
CodingStyle codingStyle(const std::vector<Uint8>& codestream)
{
    CodingStyle style;
    // Starts after the 2-byte SOC marker and reads the first FF52 (COD) pair found. The bound i+14
    // < size keeps reads up to i+13 inside the buffer.
    for (size_t i = 2; i + 14 < codestream.size(); ++i)
        if (codestream[i] == 0xFF && codestream[i + 1] == 0x52)
        {
            // Offsets after the marker: length, Scod, progression order, 16-bit layer count, MCT
            // flag, decomposition levels, code-block exponents, code-block style, then the
            // wavelet.
            style.progression = codestream[i + 5];
            style.layers = (codestream[i + 6] << 8) | codestream[i + 7];
            style.transform = codestream[i + 8];
            // Code-block sizes are stored as exponents minus 2; a stored 4 gives 1 << 6 = 64.
            style.codeBlockWidth = 1 << (codestream[i + 10] + 2);
            style.codeBlockHeight = 1 << (codestream[i + 11] + 2);
            style.wavelet = codestream[i + 13];
            break;
        }
    return style;
}

std::string stringOf(DcmDataset& dataset, const DcmTagKey& tag)
{
    OFString value;
    // The array form returns every value joined by backslashes, which the lossy-history checks
    // rely on.
    dataset.findAndGetOFStringArray(tag, value);
    return value.c_str();
}

ImageSpec rgb8()
{
    ImageSpec spec;
    spec.samplesPerPixel = 3;
    spec.bitsAllocated = spec.bitsStored = 8;
    spec.photometric = "RGB";
    return spec;
}
} // namespace

// Encoding and decoding routes exist only while both codecs are registered. There is no direct
// path from JPEG lossless process 14 to JPEG 2000.
TEST_F(Jp2kRegistration, CodecListKnowsTheSyntaxesOnlyWhileRegistered)
{
    EXPECT_TRUE(DJ2KDecoderRegistration::isRegistered());
    EXPECT_TRUE(DJ2KEncoderRegistration::isRegistered());
    for (E_TransferSyntax j2k : {EXS_JPEG2000LosslessOnly, EXS_JPEG2000})
    {
        EXPECT_TRUE(DcmCodecList::canChangeCoding(j2k, EXS_LittleEndianExplicit));
        EXPECT_TRUE(DcmCodecList::canChangeCoding(EXS_LittleEndianImplicit, j2k));
        EXPECT_FALSE(DcmCodecList::canChangeCoding(EXS_JPEGProcess14SV1, j2k));
    }
    cleanupCodecs();
    EXPECT_FALSE(DJ2KDecoderRegistration::isRegistered());
    EXPECT_FALSE(DcmCodecList::canChangeCoding(EXS_JPEG2000, EXS_LittleEndianExplicit));
    EXPECT_FALSE(DcmCodecList::canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000LosslessOnly));
    DJ2KDecoderRegistration::cleanup(); // harmless twice
    // The version string reported by the decoder registration names OpenJPEG 2.
    EXPECT_NE(DJ2KDecoderRegistration::getLibraryVersionString().find("OpenJPEG 2."), OFString_npos);
}

// Start-up options give LRCP (0), one layer and 64x64 blocks. The component transform is on only
// for colour, the 5/3 wavelet is used for the lossless syntax and 9/7 for the lossy one, and a
// single frame gets a 4-byte offset table.
TEST_F(Jp2kRegistration, StartUpOptionsGive64x64BlocksLrcpAndTransformForColour)
{
    struct Case
    {
        ImageSpec spec;
        E_TransferSyntax xfer;
        int transform;
        int wavelet;
    };
    ImageSpec gray;
    for (const Case& c : {Case{gray, EXS_JPEG2000LosslessOnly, 0, 1}, Case{gray, EXS_JPEG2000, 0, 0},
                          Case{rgb8(), EXS_JPEG2000LosslessOnly, 1, 1}, Case{rgb8(), EXS_JPEG2000, 1, 0}})
    {
        auto file = makeImage(c.spec, makePixels(c.spec));
        ASSERT_TRUE(file->getDataset()->chooseRepresentation(c.xfer, nullptr).good());
        std::vector<Uint8> offsetTable;
        // The second argument receives the raw offset-table bytes.
        const CodingStyle style = codingStyle(fragments(*file->getDataset(), &offsetTable).front());
        EXPECT_EQ(style.progression, 0);
        EXPECT_EQ(style.layers, 1);
        EXPECT_EQ(style.codeBlockWidth, 64);
        EXPECT_EQ(style.codeBlockHeight, 64);
        EXPECT_EQ(style.transform, c.transform);
        EXPECT_EQ(style.wavelet, c.wavelet);
        EXPECT_EQ(offsetTable.size(), 4u);
    }
}

TEST_F(Jp2kRegistration, FirstRegistrationWinsUntilCleanup)
{
    // Codecs are already registered here, so these options are ignored and blocks stay 64 wide.
    DJ2KEncoderRegistration::registerCodecs(32, 32, EJ2KPO_RPCL);
    ImageSpec spec;
    auto file = makeImage(spec, makePixels(spec));
    ASSERT_TRUE(file->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    EXPECT_EQ(codingStyle(fragments(*file->getDataset()).front()).codeBlockWidth, 64);

    cleanupCodecs();
    // cleanupCodecs removed the decoder too, so it is registered again before the new encoder
    // options.
    DJ2KDecoderRegistration::registerCodecs();
    DJ2KEncoderRegistration::registerCodecs(32, 16, EJ2KPO_RPCL);
    auto second = makeImage(spec, makePixels(spec));
    ASSERT_TRUE(second->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    const CodingStyle style = codingStyle(fragments(*second->getDataset()).front());
    EXPECT_EQ(style.codeBlockWidth, 32);
    EXPECT_EQ(style.codeBlockHeight, 16);
    EXPECT_EQ(style.progression, int(EJ2KPO_RPCL));
}

TEST_F(Jp2kRegistration, EncoderOptionsChangeTransformOffsetTableUidAndClass)
{
    cleanupCodecs();
    DJ2KDecoderRegistration::registerCodecs();
    // With these options the RGB image keeps the RGB label with no component transform and an
    // empty offset table. It also gets a new SOP Instance UID and the Secondary Capture class.
    DJ2KEncoderRegistration::registerCodecs(64, 64, EJ2KPO_LRCP, EJ2KMCT_never, OFFalse, EJ2KUC_always, OFTrue);
    ImageSpec spec = rgb8();
    spec.iod = "CT"; // any class other than Secondary Capture
    const std::vector<Uint8> pixels = makePixels(spec);
    auto file = makeImage(spec, pixels);
    DcmDataset& dataset = *file->getDataset();
    ASSERT_EQ(stringOf(dataset, DCM_SOPClassUID), UID_CTImageStorage);
    const std::string instance = stringOf(dataset, DCM_SOPInstanceUID);
    ASSERT_TRUE(dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), "RGB");
    std::vector<Uint8> offsetTable;
    const std::vector<std::vector<Uint8>> codestreams = fragments(dataset, &offsetTable);
    EXPECT_EQ(codingStyle(codestreams.front()).transform, 0);
    EXPECT_TRUE(offsetTable.empty());
    EXPECT_NE(stringOf(dataset, DCM_SOPInstanceUID), instance);
    EXPECT_EQ(stringOf(dataset, DCM_SOPClassUID), UID_SecondaryCaptureImageStorage);

    // Even without the component transform, the codestream decodes back bit-exact.
    auto decoded = makeEncapsulated(spec, EXS_JPEG2000LosslessOnly, codestreams);
    ASSERT_TRUE(decoded->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    EXPECT_EQ(pixelBytes(*decoded->getDataset()), pixels);
}

TEST_F(Jp2kRegistration, DecoderOptionsKeepYbrFullAndWriteColourByPlane)
{
    ImageSpec spec = rgb8();
    spec.photometric = "YBR_FULL";
    const std::vector<Uint8> pixels = makePixels(spec, 8);
    auto source = makeImage(spec, pixels);
    ASSERT_TRUE(source->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
    // Encoded with the start-up codecs, so only the decoder options differ below.
    const std::vector<std::vector<Uint8>> codestreams = fragments(*source->getDataset());

    cleanupCodecs();
    DJ2KEncoderRegistration::registerCodecs();
    // These decoder options keep YBR_FULL instead of converting it, and write colour planes one
    // after another (Planar Configuration 1).
    DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_colorByPlane, EJ2KPH_keep);
    auto file = makeEncapsulated(spec, EXS_JPEG2000LosslessOnly, codestreams);
    DcmDataset& dataset = *file->getDataset();
    ASSERT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    EXPECT_EQ(stringOf(dataset, DCM_PhotometricInterpretation), "YBR_FULL");
    EXPECT_EQ(stringOf(dataset, DCM_PlanarConfiguration), "1");
    ImageSpec planar = spec;
    planar.planarConfiguration = 1;
    // interleave turns the planar output back into pixel order for comparison.
    EXPECT_EQ(interleave(pixelBytes(dataset), planar), pixels);
}
