#pragma once

#include <dcmjp2k/DJ2KUtil.h>

#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/ofstd/ofstring.h>

#include <string>
#include <vector>

class DcmItem;
class DcmPixelSequence;

/// Registers the JPEG 2000 decoders ("1.2.840.10008.1.2.4.90" and ".91") with DCMTK's codec
/// list. Registration and cleanup are serialised by a lock; cleanup must not run while
/// another thread decodes through DCMTK.
class DJ2KDecoderRegistration
{
public:
    /// Registers both decoders; a second call without cleanup() in between is ignored.
    /// @param threads OpenJPEG and frame workers per call, 0 for one per processor
    static void registerCodecs(J2K_UIDCreation uidCreation = EJ2KUC_default,
                               J2K_PlanarConfiguration planarConfiguration = EJ2KPC_default,
                               J2K_PhotometricHandling photometricHandling = EJ2KPH_rgbForSRGBOrUnspecified,
                               OFBool ignoreOffsetTable = OFFalse, Uint16 threads = 0);

    /// Deregisters and deletes the decoders; harmless when none are registered.
    static void cleanup();

    /// True between registerCodecs() and cleanup().
    static OFBool isRegistered();

    /// Decodes one frame as the registered decoder of `xfer` does (DcmCodec::decodeFrame), with
    /// at most `threads` threads of its own for it (at least one) instead of the count given at
    /// registration, so that a caller decoding frames on several threads of its own keeps the sum
    /// within the hardware's. EC_IllegalCall when no decoder is registered or `xfer` is neither
    /// JPEG 2000 syntax. What OpenJPEG warns about the frame's codestream goes to `warnings`.
    /// Must not overlap cleanup(), like every decode through DCMTK.
    static OFCondition decodeFrame(E_TransferSyntax xfer, DcmPixelSequence* fragments, DcmItem* dataset, Uint32 frameNo,
                                   Uint32& startFragment, void* buffer, Uint32 bufSize, OFString& decompressedColorModel,
                                   Uint16 threads, std::vector<std::string>& warnings);

    /// "OpenJPEG" and the version of the library in use, e.g. "OpenJPEG 2.5.0".
    static OFString getLibraryVersionString();
};
