#pragma once

#include <dcmcharls/DCLSUtil.h>

#include <dcmtk/dcmdata/dccodec.h>

/// Settings of the JPEG-LS encoders and decoders, fixed at registration and shared, read-only, by
/// every call of the registered codecs (so safe to read from any thread).
class DCLSCodecParameter : public DcmCodecParameter
{
public:
    /// Encoder settings.
    /// @param t1, t2, t3, reset the coder's thresholds and reset value, 0 for its defaults
    /// @param fragmentSize largest fragment in kilobytes, 0 for one fragment per frame
    /// @param padWithFF an odd-length stream gets an 0xFF byte before its End of Image marker
    ///   (else a 0 after it)
    DCLSCodecParameter(Uint16 t1, Uint16 t2, Uint16 t3, Uint16 reset, Uint32 fragmentSize, OFBool createOffsetTable,
                       DCLS_UIDCreation uidCreation, OFBool convertToSC, DCLS_InterleaveMode interleaveMode,
                       OFBool padWithFF);

    /// Decoder settings.
    DCLSCodecParameter(DCLS_UIDCreation uidCreation, DCLS_PlanarConfiguration planarConfiguration,
                       OFBool ignoreOffsetTable);

    DCLSCodecParameter(const DCLSCodecParameter& other);
    ~DCLSCodecParameter() override;

    DcmCodecParameter* clone() const override;
    const char* className() const override;

    Uint16 t1() const { return t1_; }
    Uint16 t2() const { return t2_; }
    Uint16 t3() const { return t3_; }
    Uint16 reset() const { return reset_; }
    Uint32 fragmentSize() const { return fragmentSize_; }
    OFBool createOffsetTable() const { return createOffsetTable_; }
    DCLS_UIDCreation uidCreation() const { return uidCreation_; }
    OFBool convertToSC() const { return convertToSC_; }
    DCLS_InterleaveMode interleaveMode() const { return interleaveMode_; }
    OFBool padWithFF() const { return padWithFF_; }
    DCLS_PlanarConfiguration planarConfiguration() const { return planarConfiguration_; }
    OFBool ignoreOffsetTable() const { return ignoreOffsetTable_; }

private:
    DCLSCodecParameter& operator=(const DCLSCodecParameter&) = delete;

    Uint16 t1_ = 0;
    Uint16 t2_ = 0;
    Uint16 t3_ = 0;
    Uint16 reset_ = 0;
    Uint32 fragmentSize_ = 0;
    OFBool createOffsetTable_ = OFTrue;
    DCLS_UIDCreation uidCreation_ = EDCLSUC_default;
    OFBool convertToSC_ = OFFalse;
    DCLS_InterleaveMode interleaveMode_ = EDCLSIM_default;
    OFBool padWithFF_ = OFTrue;
    DCLS_PlanarConfiguration planarConfiguration_ = EDCLSPC_restore;
    OFBool ignoreOffsetTable_ = OFFalse;
};
