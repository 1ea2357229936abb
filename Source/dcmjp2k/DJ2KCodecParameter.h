#pragma once

#include <dcmjp2k/DJ2KUtil.h>

#include <dcmtk/dcmdata/dccodec.h>

/// Settings of the JPEG 2000 encoders and decoders, fixed at registration and shared,
/// read-only, by every call of the registered codecs (so safe to read from any thread).
class DJ2KCodecParameter : public DcmCodecParameter
{
public:
    /// Encoder settings.
    /// @param codeBlockWidth, codeBlockHeight code-block size, powers of two from 4 to 1024
    ///   whose product is at most 4096 (other values are refused by the encoder at use)
    /// @param threads worker threads per call, 0 for the number of processors
    DJ2KCodecParameter(Uint16 codeBlockWidth, Uint16 codeBlockHeight, J2K_ProgressionOrder progressionOrder,
                       J2K_MultiComponentTransform multiComponentTransform, OFBool createOffsetTable,
                       J2K_UIDCreation uidCreation, OFBool convertToSC, Uint16 threads);

    /// Decoder settings.
    /// @param threads worker threads per call, 0 for the number of processors
    DJ2KCodecParameter(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planarConfiguration,
                       J2K_PhotometricHandling photometricHandling, OFBool ignoreOffsetTable, Uint16 threads);

    DJ2KCodecParameter(const DJ2KCodecParameter& other);
    ~DJ2KCodecParameter() override;

    DcmCodecParameter* clone() const override;
    const char* className() const override;

    Uint16 codeBlockWidth() const { return codeBlockWidth_; }
    Uint16 codeBlockHeight() const { return codeBlockHeight_; }
    J2K_ProgressionOrder progressionOrder() const { return progressionOrder_; }
    J2K_MultiComponentTransform multiComponentTransform() const { return multiComponentTransform_; }
    OFBool createOffsetTable() const { return createOffsetTable_; }
    J2K_UIDCreation uidCreation() const { return uidCreation_; }
    OFBool convertToSC() const { return convertToSC_; }
    J2K_PlanarConfiguration planarConfiguration() const { return planarConfiguration_; }
    J2K_PhotometricHandling photometricHandling() const { return photometricHandling_; }
    OFBool ignoreOffsetTable() const { return ignoreOffsetTable_; }
    /// The thread count asked for at registration (0: one per processor).
    Uint16 threads() const { return threads_; }
    /// The thread count to use: at least 1.
    unsigned effectiveThreads() const;

private:
    DJ2KCodecParameter& operator=(const DJ2KCodecParameter&) = delete;

    Uint16 codeBlockWidth_ = 64;
    Uint16 codeBlockHeight_ = 64;
    J2K_ProgressionOrder progressionOrder_ = EJ2KPO_LRCP;
    J2K_MultiComponentTransform multiComponentTransform_ = EJ2KMCT_multiComponent;
    OFBool createOffsetTable_ = OFTrue;
    J2K_UIDCreation uidCreation_ = EJ2KUC_default;
    OFBool convertToSC_ = OFFalse;
    J2K_PlanarConfiguration planarConfiguration_ = EJ2KPC_default;
    J2K_PhotometricHandling photometricHandling_ = EJ2KPH_rgbForSRGBOrUnspecified;
    OFBool ignoreOffsetTable_ = OFFalse;
    Uint16 threads_ = 0;
};
