#pragma once

// Dataset work that every codec of the plug-in does alike, whatever it codes: finding the dataset
// of the pixel data, the planar configuration old IODs demand, the marks of lossy compression, and
// the YBR_FULL to RGB formula.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/ofstd/ofstring.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

class DcmItem;
class DcmStack;

namespace DcmCodecSupport
{
/// The Image Pixel attributes a codec reads from the dataset of its pixel data.
struct ImagePixel
{
    Uint16 samplesPerPixel = 1;
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 bitsAllocated = 16;
    Uint16 bitsStored = 16;
    /// As stored, or Bits Stored - 1 when absent.
    Uint16 highBit = 15;
    bool pixelSigned = false;
    /// 0 or 1 as stated; 2 when absent or another value.
    Uint16 planarConfiguration = 2;
    /// 1 when absent or below 1.
    Uint32 frames = 1;
    OFString photometricInterpretation;
    OFString sopClassUID;
};

/// Why the image cannot be read by a codec.
struct ImagePixelProblem
{
    /// The image is legal DICOM, but not one the codec takes (samples, Bits Allocated).
    bool unsupported = false;
    std::string text;
};

/// Reads Samples per Pixel, Rows, Columns, Bits Allocated, Bits Stored and Pixel Representation
/// (each required), High Bit, Planar Configuration, Number of Frames, Photometric Interpretation
/// and SOP Class UID, and holds them to what the codecs take: 1 or 3 samples, Bits Allocated 8 or
/// 16, Bits Stored from `leastBitsStored` to Bits Allocated, Rows and Columns above 0. The texts
/// name the `codec` ("JPEG 2000", "JPEG-LS").
std::optional<ImagePixelProblem> readImagePixel(DcmItem& dataset, const char* codec, Uint16 leastBitsStored,
                                                ImagePixel& image);

/// The dataset or item that holds the pixel data element on top of `objStack`, or null.
DcmItem* pixelDataOwner(const DcmStack& objStack);

/// True where the SOP class wants decoded colour by plane (hardcopy colour, the 1996 ultrasound
/// classes with YBR_FULL), as DCMTK's own decoders decide.
bool sopClassWantsColorByPlane(const OFString& sopClassUID, const OFString& photometricInterpretation);

/// R, G and B of one YBR_FULL pixel whose samples run from 0 to `largest` (255 for 8 bits), the
/// chroma centred on (largest + 1) / 2: each clamped to 0 to `largest` and truncated toward zero.
/// The one formula by which the plug-in turns YBR_FULL into RGB, in its decoders and its loader.
template <typename Sample>
std::array<Sample, 3> ybrFullToRgb(double y, double cb, double cr, double largest = 255.0)
{
    const double half = (largest + 1.0) / 2.0;
    const double cbOffset = cb - half;
    const double crOffset = cr - half;
    const double rgb[3] = {std::fma(crOffset, 1.4019875769352639, std::fma(cbOffset, -0.000036819990322, y)),
                           std::fma(crOffset, -0.7141038211151133, std::fma(cbOffset, -0.3441132813133184, y)),
                           std::fma(crOffset, -0.000134583412916004, std::fma(cbOffset, 1.7719781167370598, y))};
    std::array<Sample, 3> result{};
    for (int k = 0; k < 3; ++k)
        result[k] = static_cast<Sample>(std::clamp(rgb[k], 0.0, largest));
    return result;
}

/// A compression ratio as the lossy attributes write it (5 significant digits).
std::string formatRatio(double ratio);

/// Marks a lossy compressed top-level dataset: Image Type DERIVED, `description` as Derivation
/// Description (the one before kept in brackets), the Derivation Code "Lossy Compression", Lossy
/// Image Compression "01", and `ratio` and `method` appended to their parallel lists.
OFCondition recordLossyCompression(DcmItem* dataset, const std::string& description, double ratio, const char* method);
} // namespace DcmCodecSupport
