#pragma once

#include <dcmcharls/DCLSUtil.h>

/// Registers the JPEG-LS decoders ("1.2.840.10008.1.2.4.80" and ".81") with DCMTK's codec list.
/// Registration and cleanup are serialised by a lock; cleanup must not run while another thread
/// decodes through DCMTK.
class DCLSDecoderRegistration
{
public:
    /// Registers both decoders; a second call without cleanup() in between is ignored.
    static void registerCodecs(DCLS_UIDCreation uidCreation = EDCLSUC_default,
                               DCLS_PlanarConfiguration planarConfiguration = EDCLSPC_restore,
                               OFBool ignoreOffsetTable = OFFalse);

    /// Deregisters and deletes the decoders; harmless when none are registered.
    static void cleanup();

    /// True between registerCodecs() and cleanup().
    static OFBool isRegistered();

    /// "CharLS" and the version of the library in use, e.g. "CharLS 2.4.1".
    static OFString getLibraryVersionString();
};
