#pragma once

// The Image Pixel attributes both coding directions read, and the fragments of a frame.

#include <dcmcharls/DCLSCharls.h>

#include <dcmtk/ofstd/ofstring.h>

#include <vector>

class DcmItem;
class DcmPixelSequence;

namespace DCLS
{
struct ImageAttributes
{
    /// Layout of one frame; `colorByPlane` reflects the dataset's Planar Configuration.
    FrameLayout layout;
    Uint16 bitsStored = 16;
    Uint16 highBit = 15;
    bool pixelSigned = false;
    /// The dataset states Planar Configuration 0 or 1.
    bool planarConfigurationStated = false;
    Uint32 frames = 1;
    OFString photometricInterpretation;
    OFString sopClassUID;

    /// Bytes of all frames; 0 when that exceeds what one DICOM element can hold.
    Uint32 totalBytes() const;
};

/// Reads the Image Pixel attributes (DcmCodecSupport::readImagePixel; Bits Stored at least 2, the
/// least CharLS codes). Fails with a text naming a missing or impossible value.
OFCondition readImageAttributes(DcmItem* dataset, ImageAttributes& attributes);

/// The bytes of frame `frameNo` of `frames`: from fragment `startFragment` (1-based, the offset
/// table is item 0; 0 when unknown: then from the offset table, or one fragment per frame) up to
/// the fragment before the next one that starts a stream, all of them for a single frame.
/// `startFragment` then names the first fragment of the next frame. A single fragment is read in
/// place (`data` points into it), several are joined in `joined`.
OFCondition frameBytes(DcmPixelSequence* fragments, Uint32 frames, Uint32 frameNo, bool ignoreOffsetTable,
                       Uint32& startFragment, const Uint8*& data, size_t& size, std::vector<Uint8>& joined);

} // namespace DCLS
