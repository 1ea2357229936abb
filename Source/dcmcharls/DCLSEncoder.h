#pragma once

#include <dcmtk/dcmdata/dccodec.h>

class DCLSCodecParameter;
class DCLSRepresentationParameter;

/// Encoder of uncompressed pixel data into JPEG-LS for DCMTK's codec list, over CharLS 2, one
/// fragment per frame (or fragments of the registered size) with an offset table.
/// The lossless process codes the samples as they are stored, at the precision of Bits Allocated
/// (so any bits above High Bit and the sign of signed samples survive); the near-lossless process
/// codes unsigned samples at the precision of Bits Stored, with the deviation NEAR of the
/// representation parameter, and marks the image as lossy (new SOP Instance UID by default,
/// Image Type DERIVED, Lossy Image Compression, its ratio and method, a derivation description).
/// Colour images are written colour-by-pixel (Planar Configuration 0).
class DCLSEncoderBase : public DcmCodec
{
public:
    DCLSEncoderBase();
    ~DCLSEncoderBase() override;

    /// Not supported by an encoder: EC_IllegalCall.
    OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                       DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                       const DcmStack& objStack, OFBool& removeOldRep) const override;
    /// Not supported by an encoder: EC_IllegalCall.
    OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                            const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment,
                            void* buffer, Uint32 bufSize, OFString& decompressedColorModel) const override;

    OFCondition encode(const Uint16* pixelData, const Uint32 length, const DcmRepresentationParameter* toRepParam,
                       DcmPixelSequence*& pixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                       OFBool& removeOldRep) const override;
    /// Not supported (no transcoding between compressed syntaxes): EC_IllegalCall.
    OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter* fromRepParam,
                       DcmPixelSequence* fromPixSeq, const DcmRepresentationParameter* toRepParam,
                       DcmPixelSequence*& toPixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                       OFBool& removeOldRep) const override;

    /// True from any uncompressed transfer syntax to this encoder's.
    OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override;

    /// Not supported by an encoder: EC_IllegalCall.
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                                DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                DcmItem* dataset, OFString& decompressedColorModel) const override;

protected:
    virtual E_TransferSyntax supportedTransferSyntax() const = 0;
    /// Whether the near-lossless process codes the image (else the lossless one).
    virtual bool nearLosslessProcess(const DCLSRepresentationParameter& parameter) const = 0;
};

/// Encoder of "1.2.840.10008.1.2.4.80" (JPEG-LS Lossless).
class DCLSLosslessEncoder : public DCLSEncoderBase
{
public:
    ~DCLSLosslessEncoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
    bool nearLosslessProcess(const DCLSRepresentationParameter& parameter) const override;
};

/// Encoder of "1.2.840.10008.1.2.4.81" (JPEG-LS near-lossless; the lossless process in it when
/// the representation parameter asks for it).
class DCLSNearLosslessEncoder : public DCLSEncoderBase
{
public:
    ~DCLSNearLosslessEncoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
    bool nearLosslessProcess(const DCLSRepresentationParameter& parameter) const override;
};
