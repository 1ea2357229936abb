#pragma once

#include <dcmjp2k/DJ2KUtil.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/ofstd/ofstring.h>

class DJ2KCodecParameter;
class DJ2KRepresentationParameter;

/// Encoder of uncompressed pixel data into JPEG 2000 for DCMTK's codec list: one raw
/// codestream (no JP2 wrapper) per frame, one fragment per frame, Bits Allocated 8 or 16,
/// signed or unsigned, MONOCHROME1/2 and PALETTE COLOR with one sample, RGB and YBR_FULL
/// with three (either planar configuration). Subsampled YBR input (YBR_FULL_422, YBR_PARTIAL_*)
/// is refused. Frames are encoded in parallel. Calls are const and thread-safe.
class DJ2KEncoderBase : public DcmCodec
{
public:
    DJ2KEncoderBase();
    ~DJ2KEncoderBase() override;

    /// Not supported by an encoder: EC_IllegalCall.
    OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                       DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                       const DcmStack& objStack, OFBool& removeOldRep) const override;
    /// Not supported by an encoder: EC_IllegalCall.
    OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                            const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment,
                            void* buffer, Uint32 bufSize, OFString& decompressedColorModel) const override;

    /// Compresses all frames. On success the dataset's Photometric Interpretation becomes
    /// YBR_RCT (lossless) or YBR_ICT (lossy) when the component transform was applied,
    /// Planar Configuration becomes 0, and `removeOldRep` is set when either changed. A lossy
    /// result gets Lossy Image Compression "01", ratio and method "ISO_15444_1", a derivation
    /// description and code, Image Type DERIVED and (by the UID option) a new SOP Instance UID.
    OFCondition encode(const Uint16* pixelData, const Uint32 length, const DcmRepresentationParameter* toRepParam,
                       DcmPixelSequence*& pixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                       OFBool& removeOldRep) const override;

    /// Transcoding from another compressed syntax is left to DCMTK (decode, then encode):
    /// EC_IllegalCall.
    OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter* fromRepParam,
                       DcmPixelSequence* fromPixSeq, const DcmRepresentationParameter* toRepParam,
                       DcmPixelSequence*& toPixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                       OFBool& removeOldRep) const override;

    /// True from any uncompressed syntax to this encoder's transfer syntax.
    OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override;

    /// Not supported by an encoder: EC_IllegalCall.
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                                DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                DcmItem* dataset, OFString& decompressedColorModel) const override;

protected:
    virtual E_TransferSyntax supportedTransferSyntax() const = 0;
    virtual bool lossless() const = 0;

private:
    static OFCondition updateLossyAttributes(DcmItem* dataset, double targetRatio, double achievedRatio);
};

/// Encoder of "1.2.840.10008.1.2.4.90": reversible 5/3 wavelet, every coding pass kept.
class DJ2KLosslessEncoder : public DJ2KEncoderBase
{
public:
    ~DJ2KLosslessEncoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
    bool lossless() const override;
};

/// Encoder of "1.2.840.10008.1.2.4.91": irreversible 9/7 wavelet at the target ratio of the
/// DJ2KRepresentationParameter (the registered default when none is given).
class DJ2KLossyEncoder : public DJ2KEncoderBase
{
public:
    ~DJ2KLossyEncoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
    bool lossless() const override;
};
