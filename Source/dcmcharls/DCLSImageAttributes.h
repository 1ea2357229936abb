#pragma once

// The Image Pixel attributes both coding directions read, and the fragments of a frame.

#include <dcmcharls/DCLSCharls.h>
#include <dcmcodec/FragmentFrameMap.h>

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

/// Which fragments make up each of `frames` frames, by the plug-in's one fragment map
/// (DJ2K::mapFragmentsToFrames, which the loader asks too): a fragment that starts with the
/// start-of-image marker starts a stream; the offset table is read unless `ignoreOffsetTable`.
/// Fails naming why the fragments cannot be assigned.
OFCondition mapFrames(DcmPixelSequence* fragments, Uint32 frames, bool ignoreOffsetTable,
                      std::vector<DJ2K::FragmentRange>& map);

/// The bytes of frame `frameNo`, made of the fragments `range` of the map. A single fragment is
/// read in place (`data` points into it), several are joined in `joined`.
OFCondition frameBytes(DcmPixelSequence* fragments, const DJ2K::FragmentRange& range, Uint32 frameNo,
                       const Uint8*& data, size_t& size, std::vector<Uint8>& joined);

} // namespace DCLS
