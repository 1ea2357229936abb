/*
 * Verifies the single-frame series writer by reading every written slice back. Each slice is
 * compared with values computed here independently: position, orientation, spacing, instance
 * number, UIDs, rescale and each raw pixel word. A parameterized table covers axial, oblique and
 * tilted geometry, gaps and repeated positions, several transfer syntaxes, and 8-, 12-, 16- and
 * 32-bit storage. Further tests check shuffled file names, reproducible seeded UIDs, a pydicom
 * cross-check of rescaled pixels and positions, and dciodvfy validation of each object kind.
 */
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrui.h>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

using namespace Tessaron::TestSupport;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Collects every value of a multi-valued numeric element until a lookup fails. An absent tag gives
// an empty vector.
std::vector<double> numbers(DcmItem& item, DcmTagKey const& tag)
{
    std::vector<double> values;
    Float64 v = 0;
    for (unsigned long i = 0; item.findAndGetFloat64(tag, v, i).good(); ++i)
        values.push_back(v);
    return values;
}

// The stored value a reader must recover from the raw word: keep Bits Stored bits, then sign-extend.
std::int64_t decode(std::uint64_t word, int bitsStored, bool isSigned)
{
    std::uint64_t const mask = (std::uint64_t{1} << bitsStored) - 1;
    std::int64_t v = static_cast<std::int64_t>(word & mask);
    // Example with 12 stored bits, signed: word 0xF800 masks to 0x800 = 2048. Bit 11 is set, so
    // the result is 2048 − 4096 = −2048.
    if (isSigned && (v >> (bitsStored - 1)) & 1)
        v -= std::int64_t{1} << bitsStored;
    return v;
}

// Widens Pixel Data to one unsigned value per pixel: bytes for 8 bits and words for 16. For 32
// bits, two consecutive words are joined with the first as the low half, and an unpaired trailing
// word is dropped.
std::vector<std::uint64_t> rawWords(DcmDataset& ds, int bitsAllocated)
{
    std::vector<std::uint64_t> words;
    if (bitsAllocated == 8) {
        Uint8 const* data = nullptr;
        unsigned long count = 0;
        EXPECT_TRUE(ds.findAndGetUint8Array(DCM_PixelData, data, &count).good());
        words.assign(data, data + count);
    } else {
        Uint16 const* data = nullptr;
        unsigned long count = 0;
        EXPECT_TRUE(ds.findAndGetUint16Array(DCM_PixelData, data, &count).good());
        if (bitsAllocated == 16)
            words.assign(data, data + count);
        else
            for (unsigned long i = 0; i + 1 < count; i += 2)
                words.push_back(std::uint64_t{data[i]} | (std::uint64_t{data[i + 1]} << 16));
    }
    return words;
}

// One row of the parameterized table: name becomes the test-name suffix, and make builds the spec
// under test.
struct SeriesCase {
    std::string name;
    std::function<SeriesSpec()> make;
    // Expected Image Position (Patient) of slice k, Image Orientation (Patient) and slice count,
    // computed here from first principles rather than through SeriesSpec's own helpers.
    std::function<Eigen::Vector3d(int)> expectedPosition;
    std::array<double, 6> expectedOrientation;
    int expectedSlices;
};

// Lets GoogleTest print a case by its name.
std::ostream& operator<<(std::ostream& out, SeriesCase const& c)
{
    return out << c.name;
}

// Every case expects slice 0 at this point.
Eigen::Vector3d const kOrigin{-4.0, -4.0, 10.0};

std::vector<SeriesCase> seriesCases()
{
    // A 15° tilt turns the column direction to (0, cos t, sin t), which the tilted case expects.
    double const t = 15.0 * kPi / 180.0;
    double const c30 = std::cos(30.0 * kPi / 180.0);
    double const s30 = std::sin(30.0 * kPi / 180.0);
    return {
        {"AxialExplicit",
         [] { return SeriesSpec::ct(8, 6, 4); },
         [](int k) { return Eigen::Vector3d(kOrigin + Eigen::Vector3d(0, 0, 2.0 * k)); },
         {1, 0, 0, 0, 1, 0}, 4},
        {"ObliqueImplicitPerSliceRescale",
         [=] {
             // Five rows, seven columns, three slices, with one rescale entry per slice read back
             // as entry k for slice k. At 3 mm spacing, slice 2 lies 6 mm along the normal: (−4 −
             // 3, −4 + 5.196, 10) = (−7, 1.196, 10).
             SeriesSpec s = SeriesSpec::ct(5, 7, 3);
             s.orientation = {c30, s30, 0, 0, 0, -1};
             s.spacingBetweenSlices = 3.0;
             s.sliceSlopes = {1.0, 2.5, 0.5};
             s.sliceIntercepts = {-1024, -1000, 7};
             s.transferSyntax = EXS_LittleEndianImplicit;
             return s;
         },
         // normal = row × column = (c30, s30, 0) × (0, 0, -1) = (-s30, c30, 0)
         [=](int k) { return Eigen::Vector3d(kOrigin + 3.0 * k * Eigen::Vector3d(-s30, c30, 0)); },
         {c30, s30, 0, 0, 0, -1}, 3},
        {"GantryTilt15BigEndian",
         [] {
             SeriesSpec s = SeriesSpec::ct(6, 6, 4);
             s.setGantryTilt(15.0);
             // Big endian explicit makes the round trip cover swapped byte order.
             s.transferSyntax = EXS_BigEndianExplicit;
             return s;
         },
         // The table moves along z while the image plane is tilted: a sheared stack.
         [](int k) { return Eigen::Vector3d(kOrigin + Eigen::Vector3d(0, 0, 2.0 * k)); },
         {1, 0, 0, 0, std::cos(t), std::sin(t)}, 4},
        {"GapsAndDuplicatesDeflated",
         [] {
             // Zero slices are requested, yet six offsets are given and six files are expected, so
             // the offsets decide the count. The offsets leave a gap after 2 and repeat 5.
             SeriesSpec s = SeriesSpec::mr(4, 4, 0);
             s.sliceOffsets = {0, 1, 2, 4, 5, 5};
             s.transferSyntax = EXS_DeflatedLittleEndianExplicit;
             return s;
         },
         [](int k) {
             double const offsets[] = {0, 1, 2, 4, 5, 5};
             return Eigen::Vector3d(kOrigin + Eigen::Vector3d(0, 0, offsets[k]));
         },
         {1, 0, 0, 0, 1, 0}, 6},
        {"Unsigned12BitWithHighBitsSet",
         [] {
             SeriesSpec s = SeriesSpec::mr(9, 3, 2);
             // Twelve stored bits in 16 allocated, with the top four bits set to 1. Pixel (2, 1)
             // of slice 1 is 4090 + 2 + 3 + 1 = 4096, which wraps to 0.
             s.bitsStored = 12;
             s.fillUnusedHighBits = true;
             s.pattern = [](int x, int y, int slice, int) { return 4090 + x + 3 * y + slice; };  // wraps past 4095
             return s;
         },
         [](int k) { return Eigen::Vector3d(kOrigin + Eigen::Vector3d(0, 0, 2.0 * k)); },
         {1, 0, 0, 0, 1, 0}, 2},
        {"Signed8Bit",
         [] {
             SeriesSpec s = SeriesSpec::ct(3, 5, 2);
             // CT values are signed. Here x + 2y + 5k − 64 runs from −64 to −51, inside the 8-bit
             // range.
             s.bitsAllocated = 8;
             s.bitsStored = 8;
             return s;
         },
         [](int k) { return Eigen::Vector3d(kOrigin + Eigen::Vector3d(0, 0, 2.0 * k)); },
         {1, 0, 0, 0, 1, 0}, 2},
        {"Unsigned32Bit",
         [] {
             SeriesSpec s = SeriesSpec::mr(2, 3, 2);
             s.bitsAllocated = 32;
             s.bitsStored = 32;
             // 4,000,000,000 exceeds the signed 32-bit range but fits in 32 unsigned bits, so all
             // 32 bits must survive the round trip.
             s.pattern = [](int x, int y, int slice, int) { return std::int64_t{4000000000} + x + 10 * y + 100 * slice; };
             return s;
         },
         [](int k) { return Eigen::Vector3d(kOrigin + Eigen::Vector3d(0, 0, 2.0 * k)); },
         {1, 0, 0, 0, 1, 0}, 2},
    };
}

class SeriesFixture : public ::testing::TestWithParam<SeriesCase> {};

}  // namespace

TEST_P(SeriesFixture, ReadsBackWithGeometryRescaleAndPattern)
{
    SeriesCase const& c = GetParam();
    SeriesSpec const spec = c.make();
    TempFolder folder;
    SeriesWriteOptions options;
    // The shuffle seed changes the file names, but paths[k] still belongs to slice k, which the
    // per-slice checks below rely on.
    options.shuffleSeed = 42;
    auto const paths = writeSeries(spec, folder.path(), options);
    ASSERT_EQ(static_cast<int>(paths.size()), c.expectedSlices);

    std::set<std::string> sopUids;
    for (int k = 0; k < c.expectedSlices; ++k) {
        SCOPED_TRACE("slice " + std::to_string(k) + " in " + paths[static_cast<std::size_t>(k)].filename().string());
        auto file = readFile(paths[static_cast<std::size_t>(k)]);
        DcmDataset& ds = *file->getDataset();
        EXPECT_EQ(ds.getOriginalXfer(), spec.transferSyntax);

        auto const ipp = numbers(ds, DCM_ImagePositionPatient);
        ASSERT_EQ(ipp.size(), 3u);
        Eigen::Vector3d const expected = c.expectedPosition(k);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(ipp[static_cast<std::size_t>(i)], expected[i], 1e-6);
        auto const iop = numbers(ds, DCM_ImageOrientationPatient);
        ASSERT_EQ(iop.size(), 6u);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(iop[static_cast<std::size_t>(i)], c.expectedOrientation[static_cast<std::size_t>(i)], 1e-9);
        EXPECT_EQ(numbers(ds, DCM_PixelSpacing), (std::vector<double>{0.5, 0.5}));
        EXPECT_EQ(text(ds, DCM_InstanceNumber), std::to_string(k + 1));
        EXPECT_EQ(text(ds, DCM_SeriesInstanceUID), spec.seriesInstanceUid);
        sopUids.insert(text(ds, DCM_SOPInstanceUID));

        if (spec.writeRescale) {
            double const slope = spec.sliceSlopes.empty() ? 1.0 : spec.sliceSlopes[static_cast<std::size_t>(k)];
            double const intercept = spec.sliceIntercepts.empty() ? 0.0 : spec.sliceIntercepts[static_cast<std::size_t>(k)];
            EXPECT_EQ(numbers(ds, DCM_RescaleSlope), std::vector<double>{slope});
            EXPECT_EQ(numbers(ds, DCM_RescaleIntercept), std::vector<double>{intercept});
        } else {
            EXPECT_FALSE(ds.tagExists(DCM_RescaleSlope));
        }

        auto const words = rawWords(ds, spec.bitsAllocated);
        // At least rows × columns values are needed, because an odd byte count is padded: 8-bit 3
        // × 5 = 15 bytes become 16.
        ASSERT_GE(words.size(), static_cast<std::size_t>(spec.rows * spec.columns));
        for (int y = 0; y < spec.rows; ++y) {
            for (int x = 0; x < spec.columns; ++x) {
                std::uint64_t const word = words[static_cast<std::size_t>(y * spec.columns + x)];
                std::int64_t expectedValue = 0;
                if (spec.pattern) {
                    // wrapToStored reduces a value to what Bits Stored can hold, signed or not.
                    // Without a custom pattern, the value is x + 2y + 5k, shifted by −64 for
                    // signed data.
                    expectedValue = wrapToStored(spec.pattern(x, y, k, 0), spec.bitsStored, spec.isSigned);
                } else {
                    std::int64_t const raw = x + 2 * y + 5 * k;
                    expectedValue = wrapToStored(spec.isSigned ? raw - 64 : raw, spec.bitsStored, spec.isSigned);
                }
                ASSERT_EQ(decode(word, spec.bitsStored, spec.isSigned), expectedValue) << "x " << x << " y " << y;
                // The spec's own storedValue must agree with this independent computation.
                ASSERT_EQ(spec.storedValue(x, y, k), expectedValue);
                if (spec.fillUnusedHighBits) {
                    // The unused high bits must all be 1. With 12 of 16 bits, word >> 12 equals
                    // 0xF.
                    ASSERT_EQ(word >> spec.bitsStored, (std::uint64_t{1} << (spec.bitsAllocated - spec.bitsStored)) - 1);
                }
            }
        }
    }
    // Every slice must have its own SOP Instance UID.
    EXPECT_EQ(static_cast<int>(sopUids.size()), c.expectedSlices);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeriesFixture, ::testing::ValuesIn(seriesCases()),
                         [](auto const& info) { return info.param.name; });

TEST(SeriesFixture, ShuffledNamesCoverEverySliceOnce)
{
    // Twelve slices with shuffle seed 7. The names IM0001.dcm to IM0012.dcm must each appear once,
    // yet not in slice order. Zero padding makes string order match numeric order, so the first
    // and last entries of the set are the two ends.
    SeriesSpec const spec = SeriesSpec::ct(2, 2, 12);
    TempFolder folder;
    SeriesWriteOptions options;
    options.shuffleSeed = 7;
    auto const paths = writeSeries(spec, folder.path(), options);
    std::set<std::string> names;
    bool inOrder = true;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        names.insert(paths[k].filename().string());
        char expected[32];
        std::snprintf(expected, sizeof expected, "IM%04d.dcm", static_cast<int>(k) + 1);
        inOrder = inOrder && paths[k].filename() == expected;
    }
    EXPECT_EQ(names.size(), 12u);
    EXPECT_EQ(*names.begin(), "IM0001.dcm");
    EXPECT_EQ(*names.rbegin(), "IM0012.dcm");
    EXPECT_FALSE(inOrder);
}

TEST(SeriesFixture, SeededUidsAreReproducibleAndValid)
{
    SeriesSpec a = SeriesSpec::ct(2, 2, 3);
    SeriesSpec b = SeriesSpec::ct(2, 2, 3);
    // Equal seeds must give equal UIDs, and a different seed different ones. nextSeries keeps the
    // study but starts a new series. All eight UIDs must differ, fit in 64 characters and pass
    // DCMTK's UI check for multiplicity 1.
    a.seedUids(5);
    b.seedUids(5);
    EXPECT_EQ(a.studyInstanceUid, b.studyInstanceUid);
    EXPECT_EQ(a.seriesInstanceUid, b.seriesInstanceUid);
    EXPECT_EQ(a.sopInstanceUid(2), b.sopInstanceUid(2));
    b.seedUids(6);
    EXPECT_NE(a.studyInstanceUid, b.studyInstanceUid);
    SeriesSpec c = a;
    c.nextSeries(2);
    EXPECT_EQ(c.studyInstanceUid, a.studyInstanceUid);
    EXPECT_NE(c.seriesInstanceUid, a.seriesInstanceUid);

    std::set<std::string> all = {a.studyInstanceUid, a.seriesInstanceUid, a.frameOfReferenceUid,
                                 a.sopInstanceUid(0), a.sopInstanceUid(1), a.sopInstanceUid(2),
                                 c.seriesInstanceUid, c.sopInstanceUid(0)};
    EXPECT_EQ(all.size(), 8u);
    for (auto const& uid : all) {
        EXPECT_LE(uid.size(), 64u);
        EXPECT_TRUE(DcmUniqueIdentifier::checkStringValue(uid.c_str(), "1").good()) << uid;
    }
}

TEST(SeriesFixture, IndependentReaderSeesTheSamePixelsAndGeometry)
{
    TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
    SeriesSpec spec = SeriesSpec::ct(5, 4, 3);
    // Default options are used, so paths come in slice order and output line k matches slice k.
    // The expected sums use modalityValue, which pydicom must reproduce after applying the stored
    // rescale through its modality LUT.
    spec.setGantryTilt(-10.0);
    spec.sliceIntercepts = {-1024, -1000, 0};
    TempFolder folder;
    auto const paths = writeSeries(spec, folder.path());

    std::ostringstream expected;
    for (int k = 0; k < 3; ++k) {
        double sum = 0;
        for (int y = 0; y < spec.rows; ++y)
            for (int x = 0; x < spec.columns; ++x)
                sum += spec.modalityValue(x, y, k);
        Eigen::Vector3d const p = spec.imagePosition(k);
        char line[128];
        // One decimal for sums and four for coordinates, matching the Python format string.
        std::snprintf(line, sizeof line, "%.1f %.4f %.4f %.4f\n", sum, p.x(), p.y(), p.z());
        expected << line;
    }
    std::vector<std::string> args;
    for (auto const& p : paths)
        args.push_back(p.string());
    ToolResult const r = runPython(
        "import sys, pydicom\n"
        "from pydicom.pixel_data_handlers.util import apply_modality_lut\n"
        "for f in sys.argv[1:]:\n"
        "    d = pydicom.dcmread(f)\n"
        "    v = apply_modality_lut(d.pixel_array, d)\n"
        "    p = [float(x) for x in d.ImagePositionPatient]\n"
        "    print('%.1f %.4f %.4f %.4f' % (float(v.sum()), p[0], p[1], p[2]))\n",
        args);
    ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
    EXPECT_EQ(r.output, expected.str());
}

namespace {

// write stores one object in the given folder and returns its path.
struct IodCase {
    std::string name;
    std::function<std::filesystem::path(std::filesystem::path const& folder)> write;
};

std::ostream& operator<<(std::ostream& out, IodCase const& c)
{
    return out << c.name;
}

class FixtureIod : public ::testing::TestWithParam<IodCase> {};

}  // namespace

TEST_P(FixtureIod, ValidatorReportsNoError)
{
    TESSARON_REQUIRE_TOOL("dciodvfy");
    TempFolder folder;
    auto const file = GetParam().write(folder.path());
    // The error lines from dciodvfy are joined so that a failure shows all of them.
    auto const errors = dciodvfyErrors(file);
    std::string joined;
    for (auto const& e : errors)
        joined += e + "\n";
    EXPECT_TRUE(errors.empty()) << joined;
}

// Each case writes one object of its kind. The second writeSlice argument picks which of the three
// slices is written.
INSTANTIATE_TEST_SUITE_P(
    Objects, FixtureIod,
    ::testing::Values(
        IodCase{"CT", [](auto const& dir) { return writeSlice(SeriesSpec::ct(16, 16, 3), 1, dir / "ct.dcm"); }},
        IodCase{"TiltedCT",
                [](auto const& dir) { return writeSlice(SeriesSpec::ct(16, 16, 3).setGantryTilt(12), 2, dir / "tilt.dcm"); }},
        IodCase{"MR", [](auto const& dir) { return writeSlice(SeriesSpec::mr(16, 16, 3), 0, dir / "mr.dcm"); }},
        IodCase{"PT", [](auto const& dir) { return writeSlice(SeriesSpec::pt(16, 16, 3), 1, dir / "pt.dcm"); }},
        IodCase{"EnhancedCT",
                [](auto const& dir) { return writeMultiFrame(MultiFrameSpec::enhancedCT(8, 8, 4), dir / "ect.dcm"); }},
        IodCase{"SecondaryCaptureWord",
                [](auto const& dir) { return writeMultiFrame(MultiFrameSpec::secondaryCapture(8, 8, 3), dir / "scw.dcm"); }},
        IodCase{"SecondaryCaptureByte",
                [](auto const& dir) { return writeMultiFrame(MultiFrameSpec::secondaryCapture(8, 8, 3, 8), dir / "scb.dcm"); }}),
    [](auto const& info) { return info.param.name; });
