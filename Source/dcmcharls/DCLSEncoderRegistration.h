#pragma once

#include <dcmcharls/DCLSUtil.h>

/// Registers the JPEG-LS encoders ("1.2.840.10008.1.2.4.80" and ".81") with DCMTK's codec list.
/// Registration and cleanup are serialised by a lock; cleanup must not run while another thread
/// encodes through DCMTK.
class DCLSEncoderRegistration
{
public:
    /// Registers both encoders; a second call without cleanup() in between is ignored.
    /// @param t1, t2, t3, reset the coder's thresholds and reset value, 0 for its defaults
    /// @param fragmentSize largest fragment in kilobytes, 0 for one fragment per frame
    /// @param padWithFF an odd-length stream gets an 0xFF byte before its End of Image marker
    static void registerCodecs(Uint16 t1 = 0, Uint16 t2 = 0, Uint16 t3 = 0, Uint16 reset = 0, Uint32 fragmentSize = 0,
                               OFBool createOffsetTable = OFTrue, DCLS_UIDCreation uidCreation = EDCLSUC_default,
                               OFBool convertToSC = OFFalse, DCLS_InterleaveMode interleaveMode = EDCLSIM_default,
                               OFBool padWithFF = OFTrue);

    /// Deregisters and deletes the encoders; harmless when none are registered.
    static void cleanup();

    /// True between registerCodecs() and cleanup().
    static OFBool isRegistered();
};
