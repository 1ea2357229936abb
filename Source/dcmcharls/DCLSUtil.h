#pragma once

// Options and error conditions shared by the JPEG-LS encoder and decoder over CharLS 2.
// The enumerators mirror the choices of DCMTK's own JPEG-LS codec, so that a registration reads
// the same; the numeric values are part of the API.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/ofstd/ofstring.h>

/// When a new SOP Instance UID is given to an image.
enum DCLS_UIDCreation
{
    /// On compression only when it is lossy (near-lossless); never on decompression.
    EDCLSUC_default = 0,
    /// On compression and on decompression.
    EDCLSUC_always = 1,
    /// Never.
    EDCLSUC_never = 2
};

/// Planar configuration of decompressed colour images.
enum DCLS_PlanarConfiguration
{
    /// The dataset's Planar Configuration; where it is missing or invalid, as EDCLSPC_auto.
    EDCLSPC_restore = 0,
    /// Colour-by-plane only where the SOP class demands it (hardcopy colour, the 1996
    /// ultrasound classes with YBR_FULL), colour-by-pixel otherwise.
    EDCLSPC_auto = 1,
    /// Always colour-by-pixel (Planar Configuration 0).
    EDCLSPC_colorByPixel = 2,
    /// Always colour-by-plane (Planar Configuration 1).
    EDCLSPC_colorByPlane = 3
};

/// Interleave mode of the colour scans the encoder writes.
enum DCLS_InterleaveMode
{
    /// Whatever needs no reordering of the samples: lossless colour-by-pixel data sample
    /// interleaved, colour-by-plane data not interleaved; near-lossless line interleaved.
    EDCLSIM_default = 0,
    EDCLSIM_line = 1,
    EDCLSIM_sample = 2,
    EDCLSIM_none = 3
};

/// Module number of this codec's conditions (above the range DCMTK reserves for its own).
constexpr unsigned short DCLS_ModuleId = 1401;

/// Error codes of this module; the codec's conditions carry these codes with a text naming the
/// offending value.
enum DCLS_ErrorCode : unsigned short
{
    EDCLSE_UnsupportedImageType = 1,
    EDCLSE_ImageDataMismatch = 2,
    EDCLSE_InvalidCompressedData = 3,
    EDCLSE_CannotComputeNumberOfFragments = 4,
    EDCLSE_UncompressedBufferTooSmall = 5,
    EDCLSE_EncoderFailure = 6,
    EDCLSE_UnsupportedPhotometricInterpretation = 7,
    EDCLSE_UnsupportedPixelRepresentation = 8
};

/// An error condition of this module with its own text (copied into the condition).
OFCondition makeDCLSError(DCLS_ErrorCode code, const OFString& text);
