/*
 * Checks that damaged JPEG 2000 code streams, and headers that disagree with them, fail decoding
 * with this module's condition code and an exact phrase. Each BadCase starts from fragments that
 * our encoder wrote for a small signed image, then damages the fragments and changes the ImageSpec
 * used for the header. makeEncapsulated joins both, and decoding is tried through
 * chooseRepresentation and again through getUncompressedFrame. Further tests cover a too-small
 * frame buffer and encoder refusals. A seeded mutation loop requires every truncated stream to
 * fail and every decode to give either the right size or a JPEG 2000 condition.
 */
#include "CodecFixtures.h"

#include <dcmjp2k/DJ2KUtil.h>

#include <dcmtk/dcmdata/dcpixel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

using namespace CodecFixtures;

namespace
{
// 20 columns by 24 rows with 12 of 16 bits stored, signed. These numbers appear in the expected
// texts, for example "20 x 24 pixels" and "precision of 12 bits".
ImageSpec smallSigned()
{
    ImageSpec spec;
    spec.rows = 24;
    spec.columns = 20;
    spec.bitsStored = 12;
    spec.pixelSigned = true;
    return spec;
}

// Codestreams of `spec`, one per frame, as our encoder writes them.
std::vector<std::vector<Uint8>> encode(const ImageSpec& spec, E_TransferSyntax xfer = EXS_JPEG2000LosslessOnly)
{
    // Seed 9 keeps the encoded streams the same on every run. EXPECT rather than ASSERT is used
    // because this helper returns a value; fragments() then throws if no encapsulated
    // representation was made.
    auto file = makeImage(spec, makePixels(spec, 9));
    const OFCondition status = file->getDataset()->chooseRepresentation(xfer, nullptr);
    EXPECT_TRUE(status.good()) << status.text();
    return fragments(*file->getDataset());
}

// The end-of-codestream marker FFD9, as named in the expected text of EndMarkerOverwritten.
const Uint8 kEndOfCodestream[] = {0xFF, 0xD9};

// One damaged input and the condition it must raise.
struct BadCase
{
    // The name becomes the gtest parameter name, so it must be a valid identifier.
    const char* name;
    /// Dataset attributes that differ from the encoded image.
    std::function<void(ImageSpec&)> describe;
    /// The fragments as stored.
    std::function<void(std::vector<std::vector<Uint8>>&)> damage;
    // expectedText only has to occur somewhere in the condition text, and expectedCode must equal
    // its code.
    const char* expectedText;
    unsigned short expectedCode;
};

void PrintTo(const BadCase& c, std::ostream* out)
{
    *out << c.name;
}

// damage acts on the encoded fragments and describe on the header attributes. A case may change
// either one or both, as MoreFramesThanCodestreams does.
const BadCase kBadCases[] = {
    {"TruncatedCodestream", [](ImageSpec&) {},
     [](std::vector<std::vector<Uint8>>& f) { f[0].resize(f[0].size() / 2); },
     "The JPEG 2000 code stream is cut short: the tile-part at byte", EJ2KE_InvalidCompressedData},
    // OpenJPEG would decode it into other values without a word.
    {"EndMarkerOverwritten", [](ImageSpec&) {},
     [](std::vector<std::vector<Uint8>>& f) {
         // find_end finds the last FFD9. Everything from there on becomes 0x5A, so the length is
         // kept but the marker is gone; if no marker were found, nothing would change.
         auto const end = std::find_end(f[0].begin(), f[0].end(), kEndOfCodestream, kEndOfCodestream + 2);
         std::fill(end, f[0].end(), 0x5A);
     },
     "The JPEG 2000 code stream is cut short or overwritten: it does not end with the end-of-codestream marker (FFD9)",
     EJ2KE_InvalidCompressedData},
    {"TruncatedMainHeader", [](ImageSpec&) {}, [](std::vector<std::vector<Uint8>>& f) { f[0].resize(20); },
     "Cannot read the JPEG 2000 headers", EJ2KE_InvalidCompressedData},
    {"NotACodestream", [](ImageSpec&) {},
     [](std::vector<std::vector<Uint8>>& f) { f[0].assign(f[0].size(), 0x5A); },
     "starts neither with a codestream", EJ2KE_InvalidCompressedData},
    {"RowsDisagree", [](ImageSpec& s) { s.rows = 25; }, [](std::vector<std::vector<Uint8>>&) {},
     "20 x 24 pixels but Columns is 20 and Rows is 25", EJ2KE_ImageDataMismatch},
    {"ColumnsDisagree", [](ImageSpec& s) { s.columns = 10; }, [](std::vector<std::vector<Uint8>>&) {},
     "but Columns is 10", EJ2KE_ImageDataMismatch},
    {"DepthExceedsBitsAllocated", [](ImageSpec& s) { s.bitsAllocated = s.bitsStored = 8; },
     [](std::vector<std::vector<Uint8>>&) {}, "precision of 12 bits, which does not fit Bits Allocated 8",
     EJ2KE_ImageDataMismatch},
    {"ComponentsDisagree",
     [](ImageSpec& s) {
         // Three samples are described while the stream holds one component, hence the text "1
         // components but Samples per Pixel is 3".
         s.samplesPerPixel = 3;
         s.photometric = "RGB";
     },
     [](std::vector<std::vector<Uint8>>&) {}, "1 components but Samples per Pixel is 3", EJ2KE_ImageDataMismatch},
    {"BitsStoredAboveBitsAllocated", [](ImageSpec& s) { s.bitsStored = 17; },
     [](std::vector<std::vector<Uint8>>&) {}, "Bits Stored 17 does not fit Bits Allocated 16",
     EJ2KE_ImageDataMismatch},
    {"ZeroLengthFragment", [](ImageSpec&) {},
     [](std::vector<std::vector<Uint8>>& f) { f.insert(f.begin() + 1, std::vector<Uint8>()); },
     "contains a zero-length fragment (item 2)", EJ2KE_ZeroLengthFragment},
    {"OnlyAZeroLengthFragment", [](ImageSpec&) {}, [](std::vector<std::vector<Uint8>>& f) { f.assign(1, {}); },
     "zero-length fragment", EJ2KE_ZeroLengthFragment},
    {"NoFragments", [](ImageSpec&) {}, [](std::vector<std::vector<Uint8>>& f) { f.clear(); },
     "holds no fragment after the offset table", EJ2KE_CannotComputeNumberOfFragments},
    {"MoreFramesThanCodestreams", [](ImageSpec& s) { s.frames = 3; },
     [](std::vector<std::vector<Uint8>>& f) { f.push_back(f[0]); },
     "Cannot assign 2 JPEG 2000 fragments to 3 frames", EJ2KE_CannotComputeNumberOfFragments},
};

// Parameterised over kBadCases.
class BadInput : public testing::TestWithParam<BadCase>
{
};

} // namespace

TEST_P(BadInput, FailsWithAClearCondition)
{
    const BadCase& c = GetParam();
    const ImageSpec encoded = smallSigned();
    // The fragments are damaged before the header is changed; both start from the same smallSigned
    // spec.
    std::vector<std::vector<Uint8>> pieces = encode(encoded);
    c.damage(pieces);
    ImageSpec described = encoded;
    c.describe(described);

    // No offset table is given, so the first item is empty.
    auto file = makeEncapsulated(described, EXS_JPEG2000LosslessOnly, pieces);
    const OFCondition status = file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    // ASSERT stops here if decoding succeeded, since the module, code and text of a good condition
    // would mean nothing.
    ASSERT_TRUE(status.bad());
    EXPECT_EQ(status.module(), DJ2K_ModuleId) << status.text();
    EXPECT_EQ(status.code(), c.expectedCode) << status.text();
    EXPECT_NE(std::string(status.text()).find(c.expectedText), std::string::npos) << status.text();

    // The frame-by-frame road reports the same failure.
    auto again = makeEncapsulated(described, EXS_JPEG2000LosslessOnly, pieces);
    DcmDataset& dataset = *again->getDataset();
    DcmElement* element = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
    // Room for 16-bit samples of the described geometry plus 16 spare bytes, so the buffer is not
    // what fails; RowsDisagree gets 25·20·1·2+16 = 1016 bytes. Only failure is checked here, not
    // the code or text.
    std::vector<Uint8> frame(size_t(described.rows) * described.columns * described.samplesPerPixel * 2 + 16);
    // Frame 0 is requested starting from fragment 0.
    Uint32 startFragment = 0;
    OFString colorModel;
    const OFCondition frameStatus = static_cast<DcmPixelData*>(element)->getUncompressedFrame(
        &dataset, 0, startFragment, frame.data(), static_cast<Uint32>(frame.size()), colorModel);
    EXPECT_TRUE(frameStatus.bad());
}

INSTANTIATE_TEST_SUITE_P(Jp2k, BadInput, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(Jp2kBadInput, FrameBufferTooSmallIsRefused)
{
    const ImageSpec spec = smallSigned();
    auto file = makeEncapsulated(spec, EXS_JPEG2000LosslessOnly, encode(spec));
    DcmDataset& dataset = *file->getDataset();
    DcmElement* element = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, element).good());
    // One byte short of 24·20·2 = 960, so 959 bytes for an undamaged frame.
    std::vector<Uint8> frame(size_t(spec.rows) * spec.columns * 2 - 1);
    Uint32 startFragment = 0;
    OFString colorModel;
    const OFCondition status = static_cast<DcmPixelData*>(element)->getUncompressedFrame(
        &dataset, 0, startFragment, frame.data(), static_cast<Uint32>(frame.size()), colorModel);
    EXPECT_TRUE(status.bad());
}

TEST(Jp2kBadInput, EncoderRefusesWhatItCannotKeepExact)
{
    ImageSpec subsampled;
    subsampled.samplesPerPixel = 3;
    subsampled.bitsAllocated = subsampled.bitsStored = 8;
    // Subsampled YBR_FULL_422 is refused by the lossless encoder, and the syntax's name must
    // appear in the text.
    subsampled.photometric = "YBR_FULL_422";
    auto file = makeImage(subsampled, makePixels(subsampled));
    OFCondition status = file->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
    ASSERT_TRUE(status.bad());
    EXPECT_NE(std::string(status.text()).find("YBR_FULL_422"), std::string::npos) << status.text();

    ImageSpec highAligned;
    highAligned.bitsStored = 12;
    file = makeImage(highAligned, makePixels(highAligned));
    // High Bit 15 instead of the 11 that fillHeader writes for 12 bits stored makes the samples
    // high-aligned; the encoder must refuse and quote it.
    file->getDataset()->putAndInsertUint16(DCM_HighBit, 15);
    status = file->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
    ASSERT_TRUE(status.bad());
    EXPECT_NE(std::string(status.text()).find("High Bit 15"), std::string::npos) << status.text();
}

// Mutated codestreams must give a result or a condition, never a crash or a read past the
// fragment (this suite runs under AddressSanitizer). Seeds are fixed so failures replay.
TEST(Jp2kBadInput, MutatedCodestreamsNeverCrash)
{
    struct Source
    {
        ImageSpec spec;
        E_TransferSyntax xfer;
    };
    ImageSpec colour;
    colour.rows = 16;
    colour.columns = 16;
    colour.samplesPerPixel = 3;
    colour.bitsAllocated = colour.bitsStored = 8;
    colour.photometric = "RGB";
    // Three sources: signed grey lossless, signed grey in the lossy-capable syntax, and 16×16
    // 8-bit RGB lossless.
    const Source sources[] = {{smallSigned(), EXS_JPEG2000LosslessOnly},
                              {smallSigned(), EXS_JPEG2000},
                              {colour, EXS_JPEG2000LosslessOnly}};
    // A fixed seed so every run draws the same mutations.
    std::mt19937 random(20240105);
    int failures = 0, successes = 0;
    for (const Source& source : sources)
    {
        // Each source is one frame, so its first fragment is its whole code stream.
        const std::vector<Uint8> original = encode(source.spec, source.xfer).front();
        // Scans back to the last FFD9 and stops at 0 if there is none.
        size_t endMarker = original.size() - 2;
        while (endMarker > 0 && !(original[endMarker] == 0xFF && original[endMarker + 1] == 0xD9))
            --endMarker;
        // The marker must lie beyond byte 100 so the truncation and header ranges below are wide
        // enough.
        ASSERT_GT(endMarker, 100u);
        for (int round = 0; round < 150; ++round)
        {
            std::vector<Uint8> mutated = original;
            // Each of the 150 rounds picks one of four mutations by round % 4.
            switch (round % 4)
            {
            case 0: // truncate anywhere before the end-of-codestream marker
                // Keeps 1 to endMarker−1 bytes, so the end marker is always lost and failure is
                // required below.
                mutated.resize(std::uniform_int_distribution<size_t>(1, endMarker - 1)(random));
                break;
            case 1: // flip a few bytes
                // round % 4 == 1 gives rounds 1, 5, 9 and so on. 1 + round % 5 bytes are flipped,
                // and XOR with 1..255 always changes the byte.
                for (int k = 0; k < 1 + round % 5; ++k)
                    mutated[std::uniform_int_distribution<size_t>(0, mutated.size() - 1)(random)] ^=
                        static_cast<Uint8>(1 + random() % 255);
                break;
            case 2: // damage the main header only
                // One byte at offset 4 to 120 (or the last byte) is replaced by a random value,
                // which may equal the old one.
                mutated[std::uniform_int_distribution<size_t>(4, std::min<size_t>(120, mutated.size() - 1))(random)] =
                    static_cast<Uint8>(random());
                break;
            default: // cut out a run in the middle
            {
                // Removes up to 64 bytes starting at offset 2 to size−2, capped at what remains.
                const size_t from = std::uniform_int_distribution<size_t>(2, mutated.size() - 2)(random);
                const size_t count = std::min<size_t>(mutated.size() - from, 1 + random() % 64);
                mutated.erase(mutated.begin() + from, mutated.begin() + from + count);
            }
            }
            // A single fragment with an empty offset table.
            auto file = makeEncapsulated(source.spec, source.xfer, {mutated});
            const OFCondition status = file->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
            if (round % 4 == 0)
            {
                EXPECT_TRUE(status.bad()) << "truncated to " << mutated.size() << " of " << original.size();
            }
            // A decode that succeeds must give exactly the uncompressed size: 24·20·1·2 = 960
            // bytes for grey and 16·16·3·1 = 768 for colour.
            if (status.good())
            {
                ++successes;
                // Both sources have an even number of pixel bytes: no pad byte.
                EXPECT_EQ(pixelBytes(*file->getDataset()).size(), size_t(source.spec.rows) * source.spec.columns *
                                                                       source.spec.samplesPerPixel *
                                                                       (source.spec.bitsAllocated / 8));
            }
            else
            {
                ++failures;
                EXPECT_EQ(status.module(), DJ2K_ModuleId) << status.text();
            }
        }
    }
    // Rounds 0, 4, …, 148 are 38 truncations per source, 114 in all, and each must fail, so more
    // than 100 failures are guaranteed when truncation is handled.
    EXPECT_GT(failures, 100);
    // The success count goes into gtest's XML report.
    RecordProperty("decoded", successes);
}
