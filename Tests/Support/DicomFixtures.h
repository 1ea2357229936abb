#pragma once

// Synthetic DICOM material for tests, written with DCMTK's dcmdata.
//
// A `SeriesSpec` describes a single-frame CT/MR/PT series (geometry, pixel type, rescale,
// identity); `makeSliceDataset` builds one slice and `writeSeries` writes all of them as DICOM
// files. `MultiFrameSpec` builds multi-frame objects (secondary capture, enhanced CT/MR-like,
// classic multi-frame) from the same description plus functional-group placement. The bad-file
// writers produce the broken inputs the readers must survive.
//
// Every pixel value is predictable: `SeriesSpec::storedValue(x, y, slice, sample)` returns the
// exact stored value the writer puts at that place, so tests never need to re-read a file to know
// what it should contain.
//
// Errors: every writer throws std::runtime_error (with DCMTK's condition text in parentheses)
// when DCMTK refuses an operation; inside a GoogleTest body that fails the test.
// Thread-safety: the functions keep no state; different specs may be written from different
// threads. `ScopedCp246Support` changes a process-wide DCMTK setting and is not thread-safe.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron::TestSupport {

// ---------------------------------------------------------------------------------------------
// UIDs

// A UID of the form "2.25.<decimal>" that depends only on the arguments (at most 44 characters).
std::string deterministicUid(std::uint64_t seed, std::string const& purpose, std::int64_t index = 0);
// A fresh UID from DCMTK's generator (unique per call and process).
std::string freshUid();

// ---------------------------------------------------------------------------------------------
// Bytes of files

// The whole file; throws std::runtime_error when it cannot be read.
std::vector<std::uint8_t> readBytes(std::filesystem::path const& file);
// Writes `bytes` as the whole file (its folder created); throws std::runtime_error when it cannot.
void writeBytes(std::filesystem::path const& file, std::vector<std::uint8_t> const& bytes);

// ---------------------------------------------------------------------------------------------
// Reading attributes back

// The whole value of an attribute of `item` (every value, joined with '\\'); "" when absent.
std::string text(DcmItem& item, DcmTagKey const& tag);
// The same, "<absent>" when the attribute is absent.
std::string textOrAbsent(DcmItem& item, DcmTagKey const& tag);
// The first value of an attribute; "" when absent.
std::string firstText(DcmItem& item, DcmTagKey const& tag);

// ---------------------------------------------------------------------------------------------
// Pixel values

// Wraps v into the range of a `bitsStored`-bit integer: unsigned → [0, 2^bits), signed →
// [-2^(bits-1), 2^(bits-1)) (two's complement wrap). bitsStored must be 1..32.
std::int64_t wrapToStored(std::int64_t v, int bitsStored, bool isSigned);

// The default pattern before wrapping: raw = x + 2*y + 5*slice + 7*sample; the stored value is
// wrapToStored(raw, bitsStored, false) for unsigned data and wrapToStored(raw - 64, ...) for
// signed data, so small signed images hold both negative and positive values.
std::int64_t defaultPatternRaw(int x, int y, int slice, int sample);

// ---------------------------------------------------------------------------------------------
// Single-frame series

enum class SeriesModality { CT, MR, PT };

struct SeriesSpec {
    // Fresh random UIDs (study, series, frame of reference); copies keep them, so a copy is the
    // same series unless `newUids()` or `seedUids()` is called on it. Prefer the presets: a
    // default-constructed spec is a 16x16x5 signed CT without Rescale Type.
    SeriesSpec();

    // Modality presets: SOP class, Modality, ImageType, pixel type and rescale defaults.
    //   CT: 16-bit signed, slope 1, intercept 0, Rescale Type "HU", rescale written.
    //   MR: 16-bit unsigned, rescale not written.
    //   PT: 16-bit signed, slope 1, intercept 0, rescale written, Units "BQML".
    static SeriesSpec ct(int rows, int columns, int slices);
    static SeriesSpec mr(int rows, int columns, int slices);
    static SeriesSpec pt(int rows, int columns, int slices);

    // --- kind
    SeriesModality modality = SeriesModality::CT;
    std::string modalityText;       // Modality (0008,0060) written; empty: from `modality`
    std::string sopClassUid;        // empty: the modality's image storage class
    std::vector<std::string> imageType = {"ORIGINAL", "PRIMARY", "AXIAL"};

    // --- size and pixel type
    int rows = 16;
    int columns = 16;
    int slices = 5;                 // ignored when `positions` or `sliceOffsets` is non-empty
    int bitsAllocated = 16;         // 1, 8, 16 or 32
    int bitsStored = 16;            // 1..bitsAllocated; High Bit is always bitsStored - 1
    bool isSigned = true;           // Pixel Representation 1
    int samplesPerPixel = 1;        // 1 or 3
    std::string photometric = "MONOCHROME2";
    int planarConfiguration = 0;    // written only when samplesPerPixel > 1
    // Sets every bit above High Bit to 1 in each written word (tests of masking); the values of
    // storedValue() are unchanged by it.
    bool fillUnusedHighBits = false;

    // Custom pattern (x, y, slice, sample) → value; its result is passed through wrapToStored.
    // Null: the default pattern (see defaultPatternRaw).
    std::function<std::int64_t(int x, int y, int slice, int sample)> pattern;

    // --- geometry (mm, patient coordinates)
    // Decimal values are written with 10 significant digits (|v| < 1e-12 as 0): compare
    // read-back geometry with a tolerance of about 1e-6 mm.
    // Pixel Spacing in file order: x() = spacing between rows, y() = spacing between columns.
    Eigen::Vector2d pixelSpacing{0.5, 0.5};
    double sliceThickness = 2.0;
    double spacingBetweenSlices = 2.0;            // distance of neighbouring default positions
    Eigen::Vector3d origin{-4.0, -4.0, 10.0};      // Image Position (Patient) of slice 0
    // Image Orientation (Patient): row direction cosines then column direction cosines.
    std::array<double, 6> orientation{{1, 0, 0, 0, 1, 0}};
    // Direction the default positions advance along; empty: the plane normal (row × column).
    std::optional<Eigen::Vector3d> stackDirection;
    // Distances of each slice from `origin` along the stack direction (gaps and duplicates are
    // allowed). Non-empty: defines the number of slices.
    std::vector<double> sliceOffsets;
    // Explicit Image Position (Patient) per slice; wins over sliceOffsets; defines the slice count.
    std::vector<Eigen::Vector3d> positions;
    bool writeSliceLocation = true;               // Slice Location = position · normal
    bool writeSpacingBetweenSlices = false;       // (0018,0088)

    // --- rescale
    bool writeRescale = true;
    double rescaleSlope = 1.0;
    double rescaleIntercept = 0.0;
    std::vector<double> sliceSlopes;              // per slice; empty: rescaleSlope for all
    std::vector<double> sliceIntercepts;          // per slice; empty: rescaleIntercept for all
    std::string rescaleType;                      // (0028,1054); empty: not written

    // --- identity
    std::string patientName = "Fixture^Patient";
    std::string patientId = "FIX0001";
    std::string patientBirthDate = "19700101";
    std::string patientSex = "O";
    std::string studyInstanceUid;
    std::string seriesInstanceUid;
    std::string frameOfReferenceUid;
    std::vector<std::string> sopInstanceUids;     // per slice; empty: derived (see sopInstanceUid)
    std::string studyId = "1";
    std::string studyDescription = "Fixture study";
    std::string seriesDescription = "Fixture series";
    std::string accessionNumber = "ACC0001";
    int seriesNumber = 1;
    std::string studyDate = "20240102";
    std::string studyTime = "101500";
    std::string manufacturer = "Fixture Writer";
    std::string bodyPartExamined = "HEAD";        // unpaired, so Laterality is not required
    std::string specificCharacterSet = "ISO_IR 100";   // empty: not written
    std::vector<int> instanceNumbers;             // per slice; empty: slice + 1
    std::vector<std::string> acquisitionTimes;    // per slice; empty: studyTime + slice seconds
    std::vector<std::string> contentTimes;        // per slice; empty: as acquisition times
    int acquisitionNumber = 1;

    // --- encoding
    // Uncompressed syntaxes always work; encapsulated ones need the codec registered by the test
    // (e.g. DJEncoderRegistration, DcmRLEEncoderRegistration) or writing throws.
    E_TransferSyntax transferSyntax = EXS_LittleEndianExplicit;

    // Called last for every slice dataset; may add, change or delete anything.
    std::function<void(DcmDataset& dataset, int slice)> extra;

    // --- helpers
    // Replace study, series and frame-of-reference UIDs by ones derived from `seed`; SOP
    // instance UIDs follow the series UID, so the whole series becomes reproducible.
    SeriesSpec& seedUids(std::uint64_t seed);
    // Fresh random study/series/frame-of-reference UIDs.
    SeriesSpec& newUids();
    // A new series in the same study and frame of reference (series UID derived from the old one
    // and the new number, so seeded specs stay reproducible).
    SeriesSpec& nextSeries(int newSeriesNumber);
    // Gantry tilt: columns turn about the row axis by `degrees` ((0, cos, sin) for an axial
    // start), positions still advance along the unrotated normal (table axis), and Gantry/Detector
    // Tilt (0018,1120) is written. The stack is sheared, as a tilted CT acquisition is.
    SeriesSpec& setGantryTilt(double degrees);
    std::optional<double> gantryTilt;             // written as (0018,1120) when set

    int numSlices() const;
    Eigen::Vector3d rowDirection() const;
    Eigen::Vector3d columnDirection() const;
    Eigen::Vector3d normal() const;               // rowDirection × columnDirection, normalised
    Eigen::Vector3d direction() const;            // stackDirection or normal
    Eigen::Vector3d imagePosition(int slice) const;
    double slope(int slice) const;
    double intercept(int slice) const;
    int instanceNumber(int slice) const;
    std::string sopInstanceUid(int slice) const;
    std::string acquisitionTime(int slice) const;
    std::string contentTime(int slice) const;
    std::string effectiveSopClassUid() const;
    // The stored value (before rescale) at column x, row y of `slice`, for sample `sample`.
    std::int64_t storedValue(int x, int y, int slice, int sample = 0) const;
    // storedValue * slope(slice) + intercept(slice) (also when writeRescale is false).
    double modalityValue(int x, int y, int slice, int sample = 0) const;
    // Size in bytes of one frame of Pixel Data (1-bit data rounded up to whole bytes).
    std::size_t frameBytes() const;
};

// The patient and study attributes of `spec` (name, ID, birth date, sex, study UID, date, time,
// ID, accession number, an empty referring physician), as every fixture object carries them.
void putPatientAndStudy(DcmItem& item, SeriesSpec const& spec);

// One slice (slice in [0, numSlices())) as a dataset in native (uncompressed) representation.
std::unique_ptr<DcmDataset> makeSliceDataset(SeriesSpec const& spec, int slice);
// The same wrapped in a file format; the meta header is filled in when it is saved.
std::unique_ptr<DcmFileFormat> makeSliceFile(SeriesSpec const& spec, int slice);

struct SeriesWriteOptions {
    std::string fileNamePrefix = "IM";            // files are <prefix><4-digit number>.dcm
    int firstNumber = 1;
    // Non-zero: the file numbers are a permutation of the slice order drawn from this seed, so
    // name order differs from slice order. Zero: file number = firstNumber + slice.
    std::uint64_t shuffleSeed = 0;
    bool withMetaHeader = true;                   // false: a bare dataset (no preamble, no meta)
};

// Writes every slice into `folder` (created when missing); returns the paths indexed by slice
// (paths[k] holds slice k, whatever its name). Existing files with the same name are replaced.
std::vector<std::filesystem::path> writeSeries(SeriesSpec const& spec,
                                               std::filesystem::path const& folder,
                                               SeriesWriteOptions const& options = {});
// Writes one slice to `file`.
std::filesystem::path writeSlice(SeriesSpec const& spec, int slice, std::filesystem::path const& file,
                                 bool withMetaHeader = true);

// Saves a dataset (compressing it first when `xfer` is encapsulated) as a DICOM file with
// preamble, "DICM" and a fresh meta header, or as a bare dataset when withMetaHeader is false.
// The dataset is changed in place (its pixel representation).
void writeDataset(DcmDataset& dataset, std::filesystem::path const& file,
                  E_TransferSyntax xfer = EXS_LittleEndianExplicit, bool withMetaHeader = true);

// Reads a file with DCMTK (throws on failure). Convenience for read-back checks.
std::unique_ptr<DcmFileFormat> readFile(std::filesystem::path const& file);

// Cuts a file written with preamble and File Meta right after the File Meta, as its File Meta
// Information Group Length (0002,0000) gives its end: what a writer that stopped there leaves.
// Throws when the file does not start so.
void cutAfterFileMeta(std::filesystem::path const& file);

// Pixel Data bytes of a native dataset for the frames given, in the SeriesSpec's little-endian layout
// (what makeSliceDataset puts into Pixel Data for one slice: frames = {slice}).
std::vector<std::uint8_t> pixelBytes(SeriesSpec const& spec, std::vector<int> const& frames);

// ---------------------------------------------------------------------------------------------
// Multi-frame objects and functional-group building blocks

// Functional groups: Shared Functional Groups Sequence (5200,9229) has one item; Per-frame
// Functional Groups Sequence (5200,9230) has one item per stored frame. Each add* writes one
// macro's sequence (with one item) into the group item given.
DcmItem& appendItem(DcmItem& parent, DcmTagKey const& sequence);       // new last item
void addPixelMeasures(DcmItem& group, Eigen::Vector2d const& pixelSpacing, double sliceThickness,
                      std::optional<double> spacingBetweenSlices = std::nullopt);   // (0028,9110)
void addPlanePosition(DcmItem& group, Eigen::Vector3d const& position);            // (0020,9113)
void addPlaneOrientation(DcmItem& group, std::array<double, 6> const& orientation); // (0020,9116)
void addPixelValueTransformation(DcmItem& group, double slope, double intercept,
                                 std::string const& rescaleType = "US");          // (0028,9145)
// Frame Content (0020,9111): Dimension Index Values, and Stack ID / In-Stack Position Number /
// Temporal Position Index when given.
void addFrameContent(DcmItem& group, std::vector<std::uint32_t> const& dimensionIndexValues,
                     std::optional<std::string> stackId = std::nullopt,
                     std::optional<int> inStackPosition = std::nullopt,
                     std::optional<int> temporalPositionIndex = std::nullopt);
// One item of the Dimension Index Sequence (0020,9222).
void addDimension(DcmDataset& dataset, DcmTagKey const& indexPointer, DcmTagKey const& groupPointer,
                  std::string const& organizationUid, std::string const& label = {});

enum class MultiFrameKind {
    EnhancedCT,        // Enhanced CT Image Storage, with functional groups
    EnhancedMR,        // Enhanced MR Image Storage, with functional groups (the MR-specific
                       // acquisition macros are left out: validators report them missing)
    SecondaryCapture,  // Multi-frame Grayscale Byte/Word or True Colour SC (by pixel type)
    Classic            // a single-frame SOP class (image.sopClassUid) with Number of Frames and
                       // top-level geometry, like NM/US/RT Dose objects
};

enum class GroupPlacement { None, Shared, PerFrame };

struct MultiFrameSpec {
    // Presets: enhanced CT/MR put Pixel Measures, Plane Orientation and Pixel Value
    // Transformation into the shared groups and Plane Position and Frame Content per frame;
    // secondary capture writes no functional groups and no geometry (grayscale gets Rescale 1/0
    // "US" and Presentation LUT Shape IDENTITY, as its IOD wants); classic writes no functional
    // groups and the geometry of frame 0 at top level (frames = image.numSlices()).
    // enhancedCT passes dciodvfy without errors; enhancedMR does not (see MultiFrameKind).
    static MultiFrameSpec enhancedCT(int rows, int columns, int frames);
    static MultiFrameSpec enhancedMR(int rows, int columns, int frames);
    static MultiFrameSpec secondaryCapture(int rows, int columns, int frames, int bitsAllocated = 16);
    static MultiFrameSpec classic(SeriesSpec image);

    MultiFrameKind kind = MultiFrameKind::EnhancedCT;
    // Geometry, pixel type, pattern, rescale, identity and encoding; frame f (logical) is
    // image slice f, and its pixels are image.storedValue(x, y, f, sample).
    // image.extra is called once with slice = -1.
    SeriesSpec image;

    GroupPlacement pixelMeasures = GroupPlacement::Shared;
    GroupPlacement planePosition = GroupPlacement::PerFrame;
    GroupPlacement planeOrientation = GroupPlacement::Shared;
    GroupPlacement pixelValueTransformation = GroupPlacement::Shared;  // Shared uses slice 0's values
    GroupPlacement frameContent = GroupPlacement::PerFrame;            // only PerFrame or None
    bool topLevelGeometry = false;     // also write Pixel Spacing/IOP/IPP(frame 0)/rescale at top level

    // Per logical frame; empty: {frame + 1}. All rows must have one value per dimension.
    std::vector<std::vector<std::uint32_t>> dimensionIndexValues;
    // (Dimension Index Pointer, Functional Group Pointer) per dimension; empty: In-Stack Position
    // Number (0020,9057) in Frame Content, plus Temporal Position Index (0020,9128) when the
    // index values have two components.
    std::vector<std::pair<DcmTagKey, DcmTagKey>> dimensions;
    bool writeStackInfo = true;        // Stack ID "1" and In-Stack Position Number = frame + 1

    // Stored frame i holds logical frame frameOrder[i] (pixels and per-frame groups); empty:
    // identity. Must be a permutation of 0..frames-1.
    std::vector<int> frameOrder;
    // Write only this many per-frame items (fewer or more than frames) to make broken objects.
    std::optional<int> perFrameItemCount;

    std::function<void(DcmItem& sharedGroupItem)> sharedExtra;
    std::function<void(DcmItem& perFrameItem, int logicalFrame)> perFrameExtra;

    int numFrames() const { return image.numSlices(); }
    int logicalFrame(int storedFrame) const;
};

// The multi-frame dataset in native representation.
std::unique_ptr<DcmDataset> makeMultiFrameDataset(MultiFrameSpec const& spec);
// Writes it with image.transferSyntax; returns `file`.
std::filesystem::path writeMultiFrame(MultiFrameSpec const& spec, std::filesystem::path const& file,
                                      bool withMetaHeader = true);

// ---------------------------------------------------------------------------------------------
// Broken inputs

// A valid CT slice (a 16x16 ct() spec unless given) cut after `keepBytes` bytes; without
// keepBytes it is cut in the middle of the Pixel Data value.
std::filesystem::path writeTruncatedFile(std::filesystem::path const& file,
                                         std::optional<std::size_t> keepBytes = std::nullopt,
                                         SeriesSpec const* spec = nullptr);
// `size` pseudo-random bytes (seeded); with withDicmMarker the bytes 128..131 are "DICM"
// (size is raised to 132 then).
std::filesystem::path writeGarbageFile(std::filesystem::path const& file, bool withDicmMarker,
                                       std::size_t size = 1024, std::uint64_t seed = 1);
std::filesystem::path writeEmptyFile(std::filesystem::path const& file);
// A parseable slice whose Pixel Data value holds only `fraction` of the bytes Rows x Columns x
// Bits Allocated x Samples declare (rounded down to an even count).
std::filesystem::path writeShortPixelDataFile(std::filesystem::path const& file, double fraction = 0.5,
                                              SeriesSpec const* spec = nullptr);
// Makes the RLE frame of a 16-bit single-frame RLE file undecodable: its header then claims 255
// segments where two are needed. False when the file holds no such header.
bool breakRleHeader(std::filesystem::path const& file);
// Copies the encapsulated file `source` to `target` with fragment `fragment` (0-based, the offset
// table not counted) changed by `change`; the item length follows the new bytes (an odd count is
// padded with 0x00 on writing), and the dataset then changed by `alsoChange` when given. The
// transfer syntax is kept. Throws when the file holds no such fragment or cannot be written.
// `source` (uncompressed, unsigned samples) coded near-lossless with maximum deviation `near`
// by DCMTK's dcmcjpls (in its own process) into `target`, whose Transfer Syntax UID is then
// relabelled JPEG-LS Lossless: a lossless syntax over a lossy stream. Throws when that fails.
std::filesystem::path writeNearLosslessAsLossless(std::filesystem::path const& source, std::filesystem::path const& target,
                                                  int near);

std::filesystem::path writeChangedFragment(std::filesystem::path const& source, std::filesystem::path const& target,
                                           std::function<void(std::vector<std::uint8_t>&)> const& change,
                                           std::size_t fragment = 0,
                                           std::function<void(DcmDataset&)> const& alsoChange = {});
// The last tile-part of the raw JPEG 2000 code stream `stream`: where it starts (its SOT marker)
// and where its data start (after its SOD marker), walked by the lengths of the main header's
// segments, of the tile-parts (one of length 0 is the last) and of its header's segments; nothing
// when the stream cannot be walked so.
struct TilePart {
    std::size_t start = 0;
    std::size_t data = 0;
};
std::optional<TilePart> lastTilePart(std::vector<std::uint8_t> const& stream);
// The code stream of each frame of an encapsulated file, read with its fragments joined: all
// fragments make frame 0 when Number of Frames is absent or 1, else there must be one fragment
// per frame (throws otherwise).
struct FrameStreams {
    E_TransferSyntax xfer = EXS_Unknown;
    std::vector<std::vector<std::uint8_t>> frames;
};
FrameStreams readFrameStreams(std::filesystem::path const& source);

// How writeFrameStreams lays the frames into fragments: `splits[f]` lists the byte positions
// (ascending, inside frame f) where frame f starts a new fragment, and the Basic Offset Table
// is written right, left empty, given its entries in another order (the last two swapped), or
// pointed at the last fragment of every frame but the first (a table that reads as sound).
enum class OffsetTable { Right, Empty, Swapped, AtLastFragments };
struct FragmentLayout {
    std::vector<std::vector<std::size_t>> splits;
    OffsetTable offsetTable = OffsetTable::Right;
};

// Copies `source` to `target` with its Pixel Data made of `streams` laid out as `layout` says
// (a fragment of odd length is padded with 0x00 on writing), the dataset then changed by
// `alsoChange` when given; the transfer syntax is kept.
std::filesystem::path writeFrameStreams(std::filesystem::path const& source, std::filesystem::path const& target,
                                        FrameStreams const& streams, FragmentLayout const& layout = {},
                                        std::function<void(DcmDataset&)> const& alsoChange = {});

// ---------------------------------------------------------------------------------------------
// Peers' decodes, each in a process of its own

// `file` (of transfer syntax `xfer`) decoded by an independent peer and written uncompressed to
// `decoded`: DCMTK's dcmdjpeg (JPEG), dcmdjpls (JPEG-LS), dcmdrle (RLE) or `dcmconv +te` (native and
// deflated); JPEG 2000 by OpenJPEG's opj_decompress, see writeOpenJpegDecode. Returns "" when the
// peer decodes it, else "PEER cannot decode FILE: its words". `scratch` takes the peers' files.
std::string writePeerDecode(std::filesystem::path const& file, E_TransferSyntax xfer, std::filesystem::path const& scratch,
                            std::filesystem::path const& decoded);
// The frames `streams` of the JPEG 2000 file `file` decoded by opj_decompress, each in a process of
// its own, and written uncompressed to `decoded` with the file's attributes (a colour transform the
// stream applies gives RGB; a precision below Bits Stored lowers Bits Stored to it, as DCMTK's
// whole decode takes it). Returns "" or why it cannot ("opj_decompress cannot decode FILE: ...").
std::string writeOpenJpegDecode(std::filesystem::path const& file, FrameStreams const& streams,
                                std::filesystem::path const& scratch, std::filesystem::path const& decoded);

// The kinds of pixel data a deflated file's pixels are read in by roads of their own: 16-bit
// words; 8-bit samples in OB and in OW, of an even and of an odd length (an odd-length frame does
// not line up with OW words and is read whole); 1-bit (read whole); RGB.
struct PixelKind {
    char const* name;
    int bitsAllocated;
    int samplesPerPixel;
    bool oddLength;     // Rows x Columns odd
    bool words;         // 8-bit samples in an OW value
};
extern std::vector<PixelKind> const pixelKinds;
// `spec` made of `kind`: its pixel type, size (96 x 128, one less each for an odd length, 1-bit twice) and noisy
// pattern, a private attribute after the Pixel Data, so that a deflated file goes on after its pixels.
SeriesSpec withPixelKind(SeriesSpec spec, PixelKind const& kind);

// Where the deflated dataset of a deflated file's `bytes` starts: after the preamble, "DICM" and
// the File Meta group, whose length (0002,0000) follows the prefix.
std::size_t deflatedDatasetStart(std::vector<std::uint8_t> const& bytes);

// How damageDeflatedFile damages a deflated file: cut to 60 % of its length; one byte changed
// inside the deflated stream, from its middle on; one byte changed among its last 16, where the
// stream goes on after the pixels; 16 bytes appended after the end of the deflate stream, which
// readers ignore. Met before the Pixel Data, where the file is parsed: the dataset deflated anew
// up to 2 bytes before the end of its Pixel Data, so that its deflate stream ends cleanly before
// its pixels do; deflated anew up to the middle of the attributes before its Pixel Data; its first
// deflate block of the reserved type, which no inflater takes; deflated anew up to the middle of
// those attributes and cut there, between two blocks, before its deflate stream ends.
enum class DeflatedDamage {
    CutShort,
    ByteInStream,
    ByteAfterPixels,
    BytesAfterStream,
    EndsBeforePixels,
    EndsBeforeAttributes,
    NotInflatableHeader,
    CutInHeader
};
// Damages the deflated file `file` as `damage` says. A changed byte is the first such change that
// DCMTK's own read of the whole file refuses (a change may go unseen: a deflated stream carries
// no checksum); false when there is none.
bool damageDeflatedFile(std::filesystem::path const& file, DeflatedDamage damage);

// Inflates the dataset of the deflated file `file`, lets `change` change its bytes (explicit VR
// little endian) and deflates them anew into the file, whose stream then inflates cleanly to its
// end; false when zlib refuses either way.
bool rewriteDeflatedDataset(std::filesystem::path const& file, std::function<void(std::vector<std::uint8_t>& dataset)> const& change);

// A slice dataset with Pixel Data (and nothing else) removed.
std::unique_ptr<DcmDataset> makeDatasetWithoutPixelData(SeriesSpec const& spec, int slice = 0);
std::filesystem::path writeFileWithoutPixelData(std::filesystem::path const& file,
                                                SeriesSpec const* spec = nullptr);
// Writes a private element (group must be odd) under `creator`: reuses the block of an existing
// Private Creator with that name or reserves the first free block (gggg,0010..00FF); the element
// lands at (gggg, block << 8 | element). Use explicit VR syntaxes when the VR must survive.
void addPrivateElement(DcmItem& item, Uint16 group, std::string const& creator, Uint8 element, DcmEVR vr,
                       std::string const& value);

// Explicit VR LE file with an undefined-length sequence (0008,1140) Referenced Image Sequence
// holding one defined-length, explicit-VR item, whose VR was patched from SQ to UN after writing.
// DCMTK fails to parse it with CP-246 support on (it reads the item as implicit VR) and parses it
// with CP-246 support off; the item holds Referenced SOP Class/Instance UIDs of a CT image.
std::filesystem::path writeCp246File(std::filesystem::path const& file);

// Sets the value of the first 4-byte UL element `tag` at or after byte `from` of an Explicit VR
// Little Endian file, as DCMTK writes a DICOMDIR's offsets: `from` 0 reaches the offsets of the
// dataset, a record's offset reaches that record's own links. Throws std::runtime_error when there
// is no such element.
void patchDicomdirOffset(std::filesystem::path const& file, std::size_t from, DcmTagKey const& tag, std::uint32_t value);

// Sets dcmEnableCP246Support for the scope and restores the previous value. Process-wide: not
// for use while other threads parse.
class ScopedCp246Support {
public:
    explicit ScopedCp246Support(bool enabled);
    ~ScopedCp246Support();
    ScopedCp246Support(ScopedCp246Support const&) = delete;
    ScopedCp246Support& operator=(ScopedCp246Support const&) = delete;

private:
    bool m_previous;
};

/// The explicit-VR little-endian bytes of a dataset, as the tag store writes each of its datasets
/// (a failed write is a test failure).
std::vector<char> explicitLittleEndianBytes(DcmDataset& dataset);

}  // namespace Tessaron::TestSupport
