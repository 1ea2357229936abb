#pragma once

// Dataset work that every codec of the plug-in does alike, whatever it codes: finding the dataset
// of the pixel data, the planar configuration old IODs demand, and the marks of lossy compression.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/ofstd/ofstring.h>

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

/// A compression ratio as the lossy attributes write it (5 significant digits).
std::string formatRatio(double ratio);

/// Marks a lossy compressed top-level dataset: Image Type DERIVED, `description` as Derivation
/// Description (the one before kept in brackets), the Derivation Code "Lossy Compression", Lossy
/// Image Compression "01", and `ratio` and `method` appended to their parallel lists.
OFCondition recordLossyCompression(DcmItem* dataset, const std::string& description, double ratio, const char* method);
} // namespace DcmCodecSupport
