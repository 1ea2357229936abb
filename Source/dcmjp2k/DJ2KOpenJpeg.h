#pragma once

// The codec's only contact with OpenJPEG: one frame in, one frame out. Everything here
// works on caller-owned memory and keeps no state between calls, so any number of frames
// may be coded at the same time on different threads.

#include <dcmjp2k/DJ2KUtil.h>

#include <dcmtk/dcmdata/dctypes.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace DJ2K
{
/// One uncompressed frame as the DICOM attributes describe it. Only Bits Allocated 8 and 16
/// and one or three samples per pixel are supported; samples are in local byte order.
struct FrameLayout
{
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 samplesPerPixel = 1;
    Uint16 bitsAllocated = 16;
    Uint16 bitsStored = 16;
    bool pixelSigned = false;
    /// Planar Configuration 1 (all of component 0, then 1, then 2).
    bool colorByPlane = false;

    size_t bytesPerSample() const { return bitsAllocated > 8 ? 2 : 1; }
    size_t frameBytes() const
    {
        return size_t(rows) * columns * samplesPerPixel * bytesPerSample();
    }
};

/// What the headers of a codestream (and of its JP2 wrapper, if any) say.
struct CodestreamInfo
{
    bool jp2 = false;
    Uint32 width = 0;
    Uint32 height = 0;
    Uint16 components = 0;
    /// Largest component precision in bits.
    Uint16 precision = 0;
    bool componentsSigned = false;
    /// The codestream applies the reversible or irreversible component transform.
    bool multiComponentTransform = false;
    /// At least one component uses the irreversible 9/7 wavelet.
    bool irreversible = false;
    /// The JP2 colour space (OpenJPEG's OPJ_COLOR_SPACE); unspecified for raw codestreams.
    int colorSpace = 0;
    bool colorSpaceIsSYCC() const;
    bool colorSpaceIsSRGBOrUnspecified() const;
};

/// Colour conversion the decoder applies itself to three-component samples the codestream
/// did not transform back (YCbCr labelled data without a codestream transform).
enum class ColorConversion
{
    none,
    ybrFullToRgb,
    rctToRgb
};

/// True when the bytes begin a raw codestream (SOC SIZ) or a JP2 file (signature box).
bool looksLikeJ2KStart(const Uint8* data, size_t size);

/// Reads only the headers. Fails with a clear text on anything that is not JPEG 2000.
OFCondition readCodestreamInfo(const Uint8* data, size_t size, CodestreamInfo& info);

/// Decodes one frame into `out` (exactly `layout.frameBytes()` bytes are written).
/// A code stream that is not whole (findCodestreamEnd) is refused; bytes after its end are passed
/// over (OpenJPEG is given the stream up to its end alone), unless the stream fails to decode so
/// and runs on to a later end (CodestreamEnd::lengthToLastEnd): then it is decoded up to that one,
/// with a warning (CodestreamEnd::endInsideData).
/// The codestream must match `layout`: same size, same number of components, no
/// subsampling and a precision of at most Bits Allocated; otherwise nothing is decoded.
/// Samples of a precision above Bits Stored are clamped to the Bits Stored range.
/// `chooseConversion` is called once after the headers are read. Reads never leave
/// `data[0, size)`. `threads` is OpenJPEG's worker count for this frame. What OpenJPEG warns
/// about the codestream of a frame it decodes goes to the log and, when given, to `warnings`,
/// after what of the stream is not decoded (CodestreamEnd::notDecoded) and that it was read to
/// its later end.
OFCondition decodeFrame(const Uint8* data, size_t size, const FrameLayout& layout,
                        const std::function<ColorConversion(const CodestreamInfo&)>& chooseConversion,
                        unsigned threads, Uint8* out, size_t outSize, CodestreamInfo& info,
                        std::vector<std::string>* warnings = nullptr);

struct EncodeSettings
{
    /// Reversible 5/3 and no rate target; otherwise irreversible 9/7.
    bool lossless = true;
    /// Target compression ratio of the lossy coder; 0 keeps every coding pass.
    double ratio = 0.0;
    Uint16 codeBlockWidth = 64;
    Uint16 codeBlockHeight = 64;
    int progressionOrder = 0;
    /// Apply the component transform (three components only).
    bool multiComponentTransform = false;
    unsigned threads = 1;
};

/// Encodes one frame (`layout.frameBytes()` bytes at `frame`) into a raw codestream.
/// Unsigned samples are masked to Bits Stored, signed ones sign-extended from it.
OFCondition encodeFrame(const Uint8* frame, const FrameLayout& layout, const EncodeSettings& settings,
                        std::vector<Uint8>& codestream);

/// Runs `task(i)` for i in [0, count) on up to `threads` threads and returns the failure of
/// the lowest index, or EC_Normal. With one thread or one task everything runs inline.
OFCondition runParallel(size_t count, unsigned threads, const std::function<OFCondition(size_t)>& task);

} // namespace DJ2K
