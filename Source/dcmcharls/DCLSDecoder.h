#pragma once

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/ofstd/ofstring.h>

/// Decoder of JPEG-LS pixel data for DCMTK's codec list, over CharLS 2: one or several fragments
/// per frame (found by the plug-in's one fragment map, DJ2K::mapFragmentsToFrames, as the loader
/// finds them), Bits Allocated 8 and 16, one or three samples per pixel in any interleave mode.
/// YBR_FULL samples are handed out as RGB (Photometric Interpretation "RGB"), the one place they are
/// converted; a whole-dataset decode of a near-lossless stream marks the dataset Lossy Image
/// Compression "01", whatever its transfer syntax says.
/// Every stream's header is checked against the dataset's image before anything is decoded;
/// a damaged stream is an OFCondition whose text names the cause, never an abort. Calls are
/// const and safe from several threads.
class DCLSDecoderBase : public DcmCodec
{
public:
    DCLSDecoderBase();
    ~DCLSDecoderBase() override;

    OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                       DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                       const DcmStack& objStack, OFBool& removeOldRep) const override;

    /// Decodes one frame into `buffer`, colour samples in the planar configuration the decoder
    /// was registered with (by default the dataset's own).
    OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                            const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment,
                            void* buffer, Uint32 bufSize, OFString& decompressedColorModel) const override;

    /// Not supported by a decoder: EC_IllegalCall.
    OFCondition encode(const Uint16* pixelData, const Uint32 length, const DcmRepresentationParameter* toRepParam,
                       DcmPixelSequence*& pixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                       OFBool& removeOldRep) const override;
    /// Not supported by a decoder: EC_IllegalCall.
    OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter* fromRepParam,
                       DcmPixelSequence* fromPixSeq, const DcmRepresentationParameter* toRepParam,
                       DcmPixelSequence*& toPixSeq, const DcmCodecParameter* cp, DcmStack& objStack,
                       OFBool& removeOldRep) const override;

    /// True from this decoder's transfer syntax to any uncompressed one.
    OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override;

    /// The dataset's Photometric Interpretation, "RGB" for YBR_FULL (converted by the decoder):
    /// JPEG-LS streams carry no colour transform of their own in DICOM.
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                                DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                DcmItem* dataset, OFString& decompressedColorModel) const override;

protected:
    virtual E_TransferSyntax supportedTransferSyntax() const = 0;
};

/// Decoder of "1.2.840.10008.1.2.4.80" (JPEG-LS Lossless).
class DCLSLosslessDecoder : public DCLSDecoderBase
{
public:
    ~DCLSLosslessDecoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
};

/// Decoder of "1.2.840.10008.1.2.4.81" (JPEG-LS near-lossless).
class DCLSNearLosslessDecoder : public DCLSDecoderBase
{
public:
    ~DCLSNearLosslessDecoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
};
