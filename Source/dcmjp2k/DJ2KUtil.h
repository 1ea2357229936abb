#pragma once

// Options, logger and error conditions shared by the JPEG 2000 encoder and decoder.
// The enumerators mirror the DCMTK JPEG and JPEG-LS codecs so that callers that know
// those modules find the same choices here; the numeric values are part of the API.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/oflog/oflog.h>

/// Logger "dcmtk.dcmjp2k": OpenJPEG's warnings and the codec's own notes go here.
extern OFLogger DCM_dcmjp2kLogger;

#define DCMJP2K_TRACE(msg) OFLOG_TRACE(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_DEBUG(msg) OFLOG_DEBUG(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_INFO(msg) OFLOG_INFO(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_WARN(msg) OFLOG_WARN(DCM_dcmjp2kLogger, msg)
#define DCMJP2K_ERROR(msg) OFLOG_ERROR(DCM_dcmjp2kLogger, msg)

/// When a new SOP Instance UID is given to an image.
enum J2K_UIDCreation
{
    /// On compression only when it is lossy; never on decompression.
    EJ2KUC_default = 0,
    /// On compression and on decompression.
    EJ2KUC_always = 1,
    /// Never.
    EJ2KUC_never = 2
};

/// Planar configuration of decompressed colour images.
enum J2K_PlanarConfiguration
{
    /// Colour-by-plane only where the SOP class demands it (hardcopy colour,
    /// the 1996 ultrasound classes with YBR_FULL), colour-by-pixel otherwise.
    EJ2KPC_default = 0,
    /// Always colour-by-pixel (Planar Configuration 0).
    EJ2KPC_colorByPixel = 1,
    /// Always colour-by-plane (Planar Configuration 1).
    EJ2KPC_colorByPlane = 2
};

/// Photometric Interpretation given to decompressed three-component images.
/// YBR_RCT and YBR_ICT always come out as "RGB": the transform belongs to the codestream.
enum J2K_PhotometricHandling
{
    /// Keep the dataset's value (apart from YBR_RCT / YBR_ICT).
    EJ2KPH_keep = 0,
    /// Images in the sRGB or in an unspecified colour space (every raw codestream) are
    /// "RGB"; YCbCr samples without a codestream transform are converted to RGB so the
    /// label stays true. A JP2 header that declares sYCC keeps "YBR_FULL".
    EJ2KPH_rgbForSRGBOrUnspecified = 1
};

/// When the encoder applies the multiple-component transform (RCT lossless, ICT lossy).
/// Only three-component RGB input is transformed; YBR_FULL input is encoded as it is,
/// because turning it into RGB first would not be reversible.
enum J2K_MultiComponentTransform
{
    /// Never.
    EJ2KMCT_never = 0,
    /// Only for lossy compression.
    EJ2KMCT_lossyOnly = 1,
    /// Whenever the image has more than one component.
    EJ2KMCT_multiComponent = 2
};

/// Progression orders of ISO/IEC 15444-1 with their codestream values.
enum J2K_ProgressionOrder
{
    EJ2KPO_LRCP = 0,
    EJ2KPO_RLCP = 1,
    EJ2KPO_RPCL = 2,
    EJ2KPO_PCRL = 3,
    EJ2KPO_CPRL = 4
};

/// Module number DCMTK reserves for a JPEG 2000 module.
constexpr unsigned short DJ2K_ModuleId = 18;

/// Error codes of this module (the texts of the constants are generic; the codec returns
/// conditions with the same codes and a text naming the offending value).
enum J2K_ErrorCode : unsigned short
{
    EJ2KE_UnsupportedImageType = 1,
    EJ2KE_ImageDataMismatch = 2,
    EJ2KE_InvalidCompressedData = 3,
    EJ2KE_CannotComputeNumberOfFragments = 4,
    EJ2KE_ZeroLengthFragment = 5,
    EJ2KE_UncompressedBufferTooSmall = 6,
    EJ2KE_EncoderFailure = 7,
    EJ2KE_UnsupportedPhotometricInterpretation = 8
};

extern const OFConditionConst EC_J2KUnsupportedImageType;
extern const OFConditionConst EC_J2KImageDataMismatch;
extern const OFConditionConst EC_J2KInvalidCompressedData;
extern const OFConditionConst EC_J2KCannotComputeNumberOfFragments;
extern const OFConditionConst EC_J2KZeroLengthFragment;
extern const OFConditionConst EC_J2KUncompressedBufferTooSmall;
extern const OFConditionConst EC_J2KEncoderFailure;
extern const OFConditionConst EC_J2KUnsupportedPhotometricInterpretation;

/// An error condition of this module with its own text (copied into the condition).
OFCondition makeJ2KError(J2K_ErrorCode code, const OFString& text);
