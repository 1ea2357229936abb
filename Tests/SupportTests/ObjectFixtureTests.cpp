/*
 * Checks the DICOM object builders by writing files and reading them back, with DCMTK and, in some
 * tests, with pydicom in a Python subprocess. It covers multi-frame objects whose stored frame
 * order differs from the logical order, series in an encapsulated syntax that needs a registered
 * codec, and one-bit frames. It also covers private elements from two creators, a per-frame
 * sequence whose length disagrees with Number of Frames, and deliberately damaged files.
 */
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace Tessaron::TestSupport;

namespace {

// Collects every value of a multi-valued numeric element by asking for positions 0, 1, 2, ...
// until a lookup fails. An absent tag gives an empty vector.
std::vector<double> numbers(DcmItem& item, DcmTagKey const& tag)
{
    std::vector<double> values;
    Float64 v = 0;
    for (unsigned long i = 0; item.findAndGetFloat64(tag, v, i).good(); ++i)
        values.push_back(v);
    return values;
}

// Returns the item at index in the named sequence, or nullptr when the sequence is absent or has
// too few items.
DcmItem* firstItem(DcmItem& parent, DcmTagKey const& sequence, long index = 0)
{
    DcmItem* item = nullptr;
    return parent.findAndGetSequenceItem(sequence, item, index).good() ? item : nullptr;
}

// Reads the whole file. Binary mode keeps the bytes unchanged.
std::string bytesOf(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(MultiFrameFixture, StoredFramesFollowTheFrameOrderInPixelsAndGroups)
{
    // Six rows, five columns, four frames. frameOrder maps stored position to logical frame, so
    // stored frame 0 holds logical frame 2: z = 10 + 2 × 2 = 14, dimension index 3, and pixel
    // (0,0) = 0 + 0 + 5 × 2 − 64 = −54.
    MultiFrameSpec spec = MultiFrameSpec::enhancedCT(6, 5, 4);
    spec.frameOrder = {2, 0, 3, 1};
    spec.image.rescaleIntercept = -1024;
    TempFolder folder;
    auto const file = writeMultiFrame(spec, folder / "enhanced.dcm");

    auto fileFormat = readFile(file);
    DcmDataset& ds = *fileFormat->getDataset();
    OFString sopClass;
    ds.findAndGetOFString(DCM_SOPClassUID, sopClass);
    EXPECT_EQ(sopClass, UID_EnhancedCTImageStorage);
    Sint32 frames = 0;
    ASSERT_TRUE(ds.findAndGetSint32(DCM_NumberOfFrames, frames).good());
    EXPECT_EQ(frames, 4);

    // Spacing, orientation and rescale are the same for every frame and are expected in the shared
    // groups. Plane position varies, so it must appear only per frame.
    DcmItem* shared = firstItem(ds, DCM_SharedFunctionalGroupsSequence);
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(firstItem(*shared, DCM_PixelMeasuresSequence), nullptr);
    EXPECT_EQ(numbers(*firstItem(*shared, DCM_PixelMeasuresSequence), DCM_PixelSpacing), (std::vector<double>{0.5, 0.5}));
    ASSERT_NE(firstItem(*shared, DCM_PlaneOrientationSequence), nullptr);
    EXPECT_EQ(numbers(*firstItem(*shared, DCM_PlaneOrientationSequence), DCM_ImageOrientationPatient),
              (std::vector<double>{1, 0, 0, 0, 1, 0}));
    ASSERT_NE(firstItem(*shared, DCM_PixelValueTransformationSequence), nullptr);
    EXPECT_EQ(numbers(*firstItem(*shared, DCM_PixelValueTransformationSequence), DCM_RescaleIntercept),
              std::vector<double>{-1024});
    EXPECT_EQ(firstItem(*shared, DCM_PlanePositionSequence), nullptr);

    Uint16 const* words = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(ds.findAndGetUint16Array(DCM_PixelData, words, &count).good());
    // The pattern is signed, so the 16-bit words are reinterpreted as Sint16.
    auto const pixels = reinterpret_cast<Sint16 const*>(words);
    ASSERT_EQ(count, 6u * 5u * 4u);
    for (int stored = 0; stored < 4; ++stored) {
        int const logical = spec.frameOrder[static_cast<std::size_t>(stored)];
        SCOPED_TRACE("stored frame " + std::to_string(stored));
        DcmItem* perFrame = firstItem(ds, DCM_PerFrameFunctionalGroupsSequence, stored);
        ASSERT_NE(perFrame, nullptr);
        DcmItem* position = firstItem(*perFrame, DCM_PlanePositionSequence);
        ASSERT_NE(position, nullptr);
        EXPECT_EQ(numbers(*position, DCM_ImagePositionPatient), (std::vector<double>{-4, -4, 10.0 + 2.0 * logical}));
        DcmItem* content = firstItem(*perFrame, DCM_FrameContentSequence);
        ASSERT_NE(content, nullptr);
        Uint32 index = 0;
        EXPECT_TRUE(content->findAndGetUint32(DCM_DimensionIndexValues, index).good());
        // Dimension index values are 1-based logical positions.
        EXPECT_EQ(index, static_cast<Uint32>(logical + 1));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 5; ++x)
                ASSERT_EQ(pixels[stored * 30 + y * 5 + x], x + 2 * y + 5 * logical - 64) << x << "," << y;
    }
    DcmItem* dimension = firstItem(ds, DCM_DimensionIndexSequence);
    ASSERT_NE(dimension, nullptr);
    DcmElement* element = nullptr;
    ASSERT_TRUE(dimension->findAndGetElement(DCM_DimensionIndexPointer, element).good());
    DcmTagKey key;
    ASSERT_TRUE(element->getTagVal(key).good());
    EXPECT_EQ(key, DCM_InStackPositionNumber);
}

TEST(MultiFrameFixture, IndependentReaderDecodesEveryFrame)
{
    TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
    // Four rows, three columns, three 8-bit frames; pydicom reports the shape as (frames, rows,
    // columns). The unsigned byte pattern has no −64 offset, so a frame holding logical frame L
    // sums to 12 + 36 + 60L, and stored order {1, 2, 0} prints [108, 168, 48].
    MultiFrameSpec spec = MultiFrameSpec::secondaryCapture(4, 3, 3, 8);
    spec.frameOrder = {1, 2, 0};
    TempFolder folder;
    auto const file = writeMultiFrame(spec, folder / "sc.dcm");
    ToolResult const r = runPython(
        "import sys, pydicom\n"
        "d = pydicom.dcmread(sys.argv[1])\n"
        "print(d.SOPClassUID, d.pixel_array.shape, [int(f.sum()) for f in d.pixel_array])\n",
        {file.string()});
    ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
    std::ostringstream expected;
    expected << UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage << " (3, 4, 3) [";
    for (int stored = 0; stored < 3; ++stored) {
        long sum = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 3; ++x)
                sum += x + 2 * y + 5 * spec.frameOrder[static_cast<std::size_t>(stored)];
        expected << (stored ? ", " : "") << sum;
    }
    expected << "]\n";
    EXPECT_EQ(r.output, expected.str());
}

TEST(SeriesFixture, EncapsulatedSyntaxNeedsARegisteredCodec)
{
    SeriesSpec spec = SeriesSpec::ct(6, 4, 2);
    // No RLE codec is registered yet, so writing must throw runtime_error. Registering the encoder
    // and decoder below makes the same call succeed.
    spec.transferSyntax = EXS_RLELossless;
    TempFolder folder;
    EXPECT_THROW(writeSeries(spec, folder.path()), std::runtime_error);

    DcmRLEEncoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    std::vector<std::filesystem::path> paths;
    EXPECT_NO_THROW(paths = writeSeries(spec, folder.path()));
    ASSERT_EQ(paths.size(), 2u);
    auto file = readFile(paths[1]);
    DcmDataset& ds = *file->getDataset();
    EXPECT_EQ(ds.getOriginalXfer(), EXS_RLELossless);
    // Converting to explicit little endian decompresses the RLE pixel data so that the words can
    // be read directly.
    ASSERT_TRUE(ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    Uint16 const* words = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(ds.findAndGetUint16Array(DCM_PixelData, words, &count).good());
    ASSERT_EQ(count, 24u);
    // Slice 1 of a six-row, four-column CT holds x + 2y + 5 − 64, stored as signed 16-bit.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(static_cast<Sint16>(words[y * 4 + x]), x + 2 * y + 5 - 64);
    // Unregistering leaves later tests without the RLE codecs, the state this test started from.
    DcmRLEEncoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
}

TEST(MultiFrameFixture, SingleBitFramesArePackedWithoutPadding)
{
    TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
    SeriesSpec image = SeriesSpec::mr(3, 5, 3);
    // Three rows, five columns, three frames at one bit each, so a frame holds 15 bits and does
    // not end on a byte boundary.
    image.bitsAllocated = image.bitsStored = 1;
    image.sopClassUid = UID_SecondaryCaptureImageStorage;
    image.modalityText = "OT";
    MultiFrameSpec const spec = MultiFrameSpec::classic(image);
    TempFolder folder;
    auto const file = writeMultiFrame(spec, folder / "bits.dcm");
    EXPECT_EQ(spec.image.frameBytes(), 2u);  // 15 bits, rounded up for one frame on its own
    ToolResult const r = runPython(
        "import sys, pydicom\n"
        "d = pydicom.dcmread(sys.argv[1])\n"
        "print(len(d.PixelData), ''.join(str(int(v)) for v in d.pixel_array.flatten()))\n",
        {file.string()});
    ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
    std::string bits;
    // Each pixel is the parity of the pattern, listed in frame, row, column order as pydicom
    // flattens the array. The 2y term never changes the parity.
    for (int f = 0; f < 3; ++f)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                bits += std::to_string((x + 2 * y + 5 * f) % 2);
    EXPECT_EQ(r.output, "6 " + bits + "\n");  // 45 bits in 6 bytes, padded to even length
}

TEST(SeriesFixture, PrivateElementsKeepCreatorAndVr)
{
    SeriesSpec spec = SeriesSpec::mr(2, 2, 1);
    // The hook receives each dataset before it is written. OTHER_CREATOR is added first and takes
    // block 0x10, so GEMS_ACQU_01 gets block 0x11. Its creator therefore sits at (0019,0011) and
    // its offset-0x10 element at (0019,1110).
    spec.extra = [](DcmDataset& ds, int) {
        addPrivateElement(ds, 0x0019, "OTHER_CREATOR", 0x01, EVR_LO, "x");
        addPrivateElement(ds, 0x0019, "GEMS_ACQU_01", 0x10, EVR_SS, "3");
        addPrivateElement(ds, 0x0019, "GEMS_ACQU_01", 0x11, EVR_DS, "1.5");
    };
    TempFolder folder;
    auto file = readFile(writeSlice(spec, 0, folder / "private.dcm"));
    DcmDataset& ds = *file->getDataset();
    OFString creator;
    ASSERT_TRUE(ds.findAndGetOFString(DcmTagKey(0x0019, 0x0011), creator).good());
    EXPECT_EQ(creator, "GEMS_ACQU_01");
    DcmElement* element = nullptr;
    ASSERT_TRUE(ds.findAndGetElement(DcmTagKey(0x0019, 0x1110), element).good());
    EXPECT_EQ(element->getVR(), EVR_SS);
    Sint16 value = 0;
    EXPECT_TRUE(element->getSint16(value).good());
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(ds.tagExists(DcmTagKey(0x0019, 0x1111)));
}

TEST(MultiFrameFixture, PerFrameItemCountCanDisagreeWithFrames)
{
    MultiFrameSpec spec = MultiFrameSpec::enhancedMR(2, 2, 5);
    // Only three per-frame items are written while Number of Frames stays at five, which makes the
    // object inconsistent on purpose. makeMultiFrameDataset builds it in memory without writing a
    // file.
    spec.perFrameItemCount = 3;
    auto ds = makeMultiFrameDataset(spec);
    DcmSequenceOfItems* perFrame = nullptr;
    ASSERT_TRUE(ds->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good());
    EXPECT_EQ(perFrame->card(), 3u);
    Sint32 frames = 0;
    ds->findAndGetSint32(DCM_NumberOfFrames, frames);
    EXPECT_EQ(frames, 5);
}

TEST(BadFileFixture, Cp246FixtureParsesOnlyWithoutCp246Handling)
{
    TempFolder folder;
    auto const file = writeCp246File(folder / "un-sequence.dcm");
    {
        // Each guard sets DCMTK's global CP-246 flag for its block. The file parses only with the
        // flag off, and the last check shows the flag is true again once both guards have ended.
        ScopedCp246Support on(true);
        DcmFileFormat fileFormat;
        EXPECT_TRUE(fileFormat.loadFile(file.c_str()).bad());
    }
    {
        ScopedCp246Support off(false);
        DcmFileFormat fileFormat;
        ASSERT_TRUE(fileFormat.loadFile(file.c_str()).good());
        DcmItem* item = firstItem(*fileFormat.getDataset(), DCM_ReferencedImageSequence);
        ASSERT_NE(item, nullptr);
        OFString sopClass;
        EXPECT_TRUE(item->findAndGetOFString(DCM_ReferencedSOPClassUID, sopClass).good());
        EXPECT_EQ(sopClass, UID_CTImageStorage);
        Uint16 rows = 0;
        EXPECT_TRUE(fileFormat.getDataset()->findAndGetUint16(DCM_Rows, rows).good());
        EXPECT_EQ(rows, 4);
    }
    EXPECT_TRUE(dcmEnableCP246Support.get());
}

TEST(BadFileFixture, BrokenFilesHaveTheAdvertisedDefects)
{
    TempFolder folder;
    SeriesSpec const spec = SeriesSpec::ct(16, 16, 1);

    auto const full = writeSlice(spec, 0, folder / "full.dcm");
    auto const truncated = writeTruncatedFile(folder / "truncated.dcm", std::nullopt, &spec);
    // The truncated file is 256 bytes shorter than the full slice from the same spec, so loading
    // it must fail.
    EXPECT_EQ(std::filesystem::file_size(truncated), std::filesystem::file_size(full) - 256);
    EXPECT_TRUE(DcmFileFormat().loadFile(truncated.c_str()).bad());

    auto const empty = writeEmptyFile(folder / "empty.dcm");
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
    EXPECT_TRUE(DcmFileFormat().loadFile(empty.c_str()).bad());

    // Both files hold 600 random bytes from seed 3. The marked one carries DICM at offset 128,
    // after the preamble; the unmarked one has it at neither offset 0 nor 128.
    std::string const marked = bytesOf(writeGarbageFile(folder / "marked.dcm", true, 600, 3));
    EXPECT_EQ(marked.size(), 600u);
    EXPECT_EQ(marked.substr(128, 4), "DICM");
    std::string const unmarked = bytesOf(writeGarbageFile(folder / "unmarked.dcm", false, 600, 3));
    EXPECT_NE(unmarked.substr(128, 4), "DICM");
    EXPECT_NE(unmarked.substr(0, 4), "DICM");
    EXPECT_EQ(marked.substr(0, 128), unmarked.substr(0, 128));  // seeded

    auto const shortPixels = writeShortPixelDataFile(folder / "short.dcm", 0.25, &spec);
    auto readShort = readFile(shortPixels);
    Uint16 const* words = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(readShort->getDataset()->findAndGetUint16Array(DCM_PixelData, words, &count).good());
    // A fraction of 0.25 keeps 16 × 16 / 4 = 64 words of pixel data, while Rows still claims 16.
    EXPECT_EQ(count, 16u * 16u / 4u);
    Uint16 rows = 0;
    readShort->getDataset()->findAndGetUint16(DCM_Rows, rows);
    EXPECT_EQ(rows, 16);

    auto const noPixels = writeFileWithoutPixelData(folder / "nopixels.dcm", &spec);
    auto readNoPixels = readFile(noPixels);
    EXPECT_FALSE(readNoPixels->getDataset()->tagExists(DCM_PixelData));
    EXPECT_TRUE(readNoPixels->getDataset()->tagExists(DCM_Rows));
}
