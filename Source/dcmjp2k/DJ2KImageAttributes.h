#pragma once

// Reading of the Image Pixel attributes both coding directions need.

#include <dcmjp2k/DJ2KOpenJpeg.h>

#include <dcmtk/ofstd/ofstring.h>

class DcmItem;

namespace DJ2K
{
struct ImageAttributes
{
    /// Layout of one frame; `colorByPlane` reflects the dataset's Planar Configuration.
    FrameLayout layout;
    Uint32 frames = 1;
    /// High Bit as stored, or Bits Stored - 1 when absent.
    Uint16 highBit = 0;
    OFString photometricInterpretation;
    OFString sopClassUID;
};

/// Reads Samples per Pixel, Rows, Columns, Bits Allocated, Bits Stored, High Bit, Pixel
/// Representation, Planar Configuration, Number of Frames (1 when absent or below 1) and
/// Photometric Interpretation. Fails with a text naming a missing or impossible value.
OFCondition readImageAttributes(DcmItem* dataset, ImageAttributes& attributes);

/// Total bytes of all frames, or 0 when it does not fit DICOM's 32-bit element length.
Uint32 totalPixelBytes(const ImageAttributes& attributes);

} // namespace DJ2K
