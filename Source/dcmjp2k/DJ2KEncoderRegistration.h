#pragma once

#include <dcmjp2k/DJ2KUtil.h>

#include <dcmtk/ofstd/ofstring.h>

/// Registers the JPEG 2000 encoders ("1.2.840.10008.1.2.4.90" lossless and ".91" lossy)
/// with DCMTK's codec list. The lossy encoder's default representation parameter is
/// DJ2KRepresentationParameter's default (ratio 11, i.e. quality 90). Registration and
/// cleanup are serialised by a lock; cleanup must not run while another thread encodes.
class DJ2KEncoderRegistration
{
public:
    /// Registers both encoders; a second call without cleanup() in between is ignored.
    /// @param codeBlockWidth, codeBlockHeight powers of two from 4 to 1024, product at most 4096
    /// @param threads OpenJPEG and frame workers per call, 0 for one per processor
    static void registerCodecs(Uint16 codeBlockWidth = 64, Uint16 codeBlockHeight = 64,
                               J2K_ProgressionOrder progressionOrder = EJ2KPO_LRCP,
                               J2K_MultiComponentTransform multiComponentTransform = EJ2KMCT_multiComponent,
                               OFBool createOffsetTable = OFTrue, J2K_UIDCreation uidCreation = EJ2KUC_default,
                               OFBool convertToSC = OFFalse, Uint16 threads = 0);

    /// Deregisters and deletes the encoders; harmless when none are registered.
    static void cleanup();

    /// True between registerCodecs() and cleanup().
    static OFBool isRegistered();

    /// "OpenJPEG" and the version of the library in use, e.g. "OpenJPEG 2.5.0".
    static OFString getLibraryVersionString();
};
