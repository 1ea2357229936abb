/*
 * Defines the module's logger and its fixed error conditions, one per J2K_ErrorCode and each with
 * a generic text. makeJ2KError gives the same module number and code with a text chosen by the
 * caller, so the codec can name the offending value.
 */
#include <dcmjp2k/DJ2KUtil.h>

// The logger is created during static initialisation under the name "dcmtk.dcmjp2k", so DCMTK's
// log configuration can address this module alone.
OFLogger DCM_dcmjp2kLogger = OFLog::getLogger("dcmtk.dcmjp2k");

// Each constant pairs DJ2K_ModuleId with the code of the same name, so a condition from
// makeJ2KError differs from the matching constant only in its text.
makeOFConditionConst(EC_J2KUnsupportedImageType, DJ2K_ModuleId, EJ2KE_UnsupportedImageType, OF_error,
                     "Unsupported type of image for JPEG 2000 compression");
makeOFConditionConst(EC_J2KImageDataMismatch, DJ2K_ModuleId, EJ2KE_ImageDataMismatch, OF_error,
                     "Image data mismatch between DICOM header and JPEG 2000 codestream");
makeOFConditionConst(EC_J2KInvalidCompressedData, DJ2K_ModuleId, EJ2KE_InvalidCompressedData, OF_error,
                     "Invalid JPEG 2000 codestream");
makeOFConditionConst(EC_J2KCannotComputeNumberOfFragments, DJ2K_ModuleId, EJ2KE_CannotComputeNumberOfFragments,
                     OF_error, "Cannot compute number of fragments for JPEG 2000 frame");
makeOFConditionConst(EC_J2KZeroLengthFragment, DJ2K_ModuleId, EJ2KE_ZeroLengthFragment, OF_error,
                     "Zero-length fragment in JPEG 2000 pixel data");
makeOFConditionConst(EC_J2KUncompressedBufferTooSmall, DJ2K_ModuleId, EJ2KE_UncompressedBufferTooSmall, OF_error,
                     "Too small buffer for uncompressed JPEG 2000 frame");
makeOFConditionConst(EC_J2KEncoderFailure, DJ2K_ModuleId, EJ2KE_EncoderFailure, OF_error,
                     "JPEG 2000 encoder failed");
makeOFConditionConst(EC_J2KUnsupportedPhotometricInterpretation, DJ2K_ModuleId,
                     EJ2KE_UnsupportedPhotometricInterpretation, OF_error,
                     "Unsupported photometric interpretation for JPEG 2000 compression");

OFCondition makeJ2KError(J2K_ErrorCode code, const OFString& text)
{
    // The text is passed as c_str() of the caller's string; the condition is built before that
    // string can go out of scope.
    return OFCondition(DJ2K_ModuleId, code, OF_error, text.c_str());
}
