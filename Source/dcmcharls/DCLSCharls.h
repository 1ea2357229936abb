#pragma once

// The codec's only door to CharLS 2: its C functions charls_jpegls_* and charls_get_*. (CharLS 1,
// which DCMTK bundles, exports the legacy JpegLs* names with other structs; those are never
// called, so a process that maps both libraries still reaches the right one.)

#include <dcmcharls/DCLSUtil.h>

#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DCLS
{
/// Layout of one uncompressed frame as the dataset states it.
struct FrameLayout
{
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 samplesPerPixel = 1;
    Uint16 bitsAllocated = 16;
    /// Planar Configuration 1 (all of sample 0, then 1, then 2).
    bool colorByPlane = false;

    size_t bytesPerSample() const { return bitsAllocated > 8 ? 2 : 1; }
    size_t frameBytes() const { return size_t(rows) * columns * samplesPerPixel * bytesPerSample(); }
};

enum class Interleave
{
    none,
    line,
    sample
};

/// Decodes one frame's stream into `out` (`layout.frameBytes()` bytes), after checking that the
/// stream holds the image `layout` describes, so nothing is written or allocated for a size only
/// the stream declares. The samples are arranged as `layout.colorByPlane` says.
OFCondition decodeStream(const Uint8* data, size_t size, const FrameLayout& layout, Uint8* out);

/// The NEAR parameter (the largest difference from the original samples, 0 for lossless coding)
/// of the first scan of a stream, as its header states it.
OFCondition readNearLossless(const Uint8* data, size_t size, int& nearLossless);

struct EncodeSettings
{
    /// Precision P of the stream, 2 to 16; samples wider than that are masked to it.
    int bitsPerSample = 16;
    int nearLossless = 0;
    Interleave interleave = Interleave::sample;
    /// Thresholds and reset value; 0 for the coder's defaults.
    Uint16 t1 = 0, t2 = 0, t3 = 0, reset = 0;
    /// An odd-length stream gets an 0xFF byte before its End of Image marker (else a 0 after it).
    bool padWithFF = true;
};

/// Encodes one frame (`layout.frameBytes()` bytes at `frame`, arranged as `layout.colorByPlane`
/// says) into `stream`, of even length.
OFCondition encodeFrame(const Uint8* frame, const FrameLayout& layout, const EncodeSettings& settings,
                        std::vector<Uint8>& stream);

/// "CharLS" and the version of the library in use.
OFString libraryVersion();

} // namespace DCLS
