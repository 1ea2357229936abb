#pragma once

// Synthetic DICOM Segmentation objects over a generated source series, written with DCMTK.
//
// A `SegmentationSpec` names the source series (its geometry, UIDs and slices), the segments and
// the frames; every frame lies on one slice of the source and carries a mask function, so a test
// knows every bit without re-reading the file. The object follows the layout of common
// segmentation writers: shared Pixel Measures and Plane Orientation, per-frame Plane Position,
// Segment Identification, Frame Content with Dimension Index Values (segment, slice) and the two
// matching Dimension Index items, Referenced Series Sequence and Derivation Image references.
// The "break*" switches produce inconsistent objects for the refusal tests.
//
// Errors: throws std::runtime_error when DCMTK refuses an operation.
// Thread-safety: no state; different specs may be built from different threads.

#include <Support/DicomFixtures.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron::TestSupport {

struct SegmentCode {
    std::string value;
    std::string scheme;
    std::string meaning;
};

struct SegmentSpec {
    int number = 1;                                    // Segment Number (0062,0004)
    std::string label = "Segment";                     // empty: Segment Label not written
    std::optional<int> pixelValue;                     // private (1723,1000) under "Tessaron"
    std::optional<std::array<int, 3>> cieLab;          // Recommended Display CIELab Value
    std::string algorithmType = "MANUAL";
    std::string algorithmName;                         // written when not empty
    SegmentCode category{"123037004", "SCT", "Anatomical Structure"};
    SegmentCode type{"10200004", "SCT", "Liver"};
};

struct SegmentFrameSpec {
    int segment = 1;                                   // Referenced Segment Number; < 0: no identification item
    int sourceSlice = 0;                               // the frame lies on this slice of the source
    std::function<bool(int x, int y)> mask;            // null: every pixel set
    bool isSet(int x, int y) const { return !mask || mask(x, y); }
};

struct SegmentationSpec {
    SeriesSpec source = SeriesSpec::ct(8, 6, 4);       // rows 8, columns 6
    std::vector<SegmentSpec> segments;
    std::vector<SegmentFrameSpec> frames;
    std::string segmentationType = "BINARY";
    // Stored frame i holds frames[storedOrder[i]]; empty: identity. Dimension Index Values keep
    // (segment, slice + 1), so a reader sorting by them reorders stored frames.
    std::vector<int> storedOrder;
    // Spacing Between Slices of the shared Pixel Measures is the source's; false leaves it out.
    bool writeSpacingBetweenSlices = true;

    // --- broken objects
    bool writeSegmentSequence = true;
    bool writeSegmentationType = true;
    std::optional<int> numberOfFrames;                  // written instead of the frame count
    std::optional<int> perFrameItemCount;               // write only this many per-frame items
    std::optional<std::size_t> pixelDataBytes;          // cut (or pad) Pixel Data to this length
    std::optional<std::array<double, 6>> frameOrientation;   // per-frame orientation of stored frame 1
    std::optional<int> samplesPerPixel;                 // written instead of 1
    std::optional<int> bitsAllocated;                   // written instead of 1

    int numFrames() const { return static_cast<int>(frames.size()); }
    int storedFrame(int i) const { return storedOrder.empty() ? i : storedOrder[static_cast<std::size_t>(i)]; }
};

// The segmentation dataset (Explicit VR Little Endian content, native Pixel Data OB).
std::unique_ptr<DcmDataset> makeSegmentationDataset(SegmentationSpec const& spec);
// Writes it to `file` in `xfer`; returns `file`.
std::filesystem::path writeSegmentation(SegmentationSpec const& spec, std::filesystem::path const& file,
                                        E_TransferSyntax xfer = EXS_LittleEndianExplicit);
// The packed Pixel Data bytes (one bit per pixel, frames back to back, LSB first).
std::vector<std::uint8_t> segmentationPixelBytes(SegmentationSpec const& spec);

}  // namespace Tessaron::TestSupport
