#pragma once

#include <dcmjp2k/DJ2KUtil.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/ofstd/ofstring.h>

#include <string>
#include <vector>

class DJ2KCodecParameter;

/// Decoder of JPEG 2000 pixel data for DCMTK's codec list: raw codestreams and JP2-wrapped
/// ones, one or several fragments per frame (found by the plug-in's one fragment map,
/// DJ2K::mapFragmentsToFrames, as the loader finds them), Bits Allocated 8 and 16, signed or
/// unsigned, one or three components (no subsampling). Frames are decoded in parallel.
/// Every failure is an OFCondition of module 18 with a text naming the cause; a codestream
/// is never read beyond its fragments. Calls are const and safe from several threads.
class DJ2KDecoderBase : public DcmCodec
{
public:
    DJ2KDecoderBase();
    ~DJ2KDecoderBase() override;

    OFCondition decode(const DcmRepresentationParameter* fromRepParam, DcmPixelSequence* pixSeq,
                       DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                       const DcmStack& objStack, OFBool& removeOldRep) const override;

    /// Decodes one frame into `buffer` in the Planar Configuration the dataset states.
    /// `startFragment` is updated to the first item of the next frame.
    OFCondition decodeFrame(const DcmRepresentationParameter* fromParam, DcmPixelSequence* fromPixSeq,
                            const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo, Uint32& startFragment,
                            void* buffer, Uint32 bufSize, OFString& decompressedColorModel) const override;

    /// As decodeFrame, with what OpenJPEG warns about the frame's codestream in `warnings`.
    OFCondition decodeFrameWarning(DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp, DcmItem* dataset,
                                   Uint32 frameNo, Uint32& startFragment, void* buffer, Uint32 bufSize,
                                   OFString& decompressedColorModel, std::vector<std::string>& warnings) const;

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

    /// Reads the headers of the first frame to tell the Photometric Interpretation of the
    /// decoded image.
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter* fromParam,
                                                DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                DcmItem* dataset, OFString& decompressedColorModel) const override;

protected:
    virtual E_TransferSyntax supportedTransferSyntax() const = 0;
};

/// Decoder of "1.2.840.10008.1.2.4.90" (JPEG 2000 Lossless Only).
class DJ2KLosslessDecoder : public DJ2KDecoderBase
{
public:
    ~DJ2KLosslessDecoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
};

/// Decoder of "1.2.840.10008.1.2.4.91" (JPEG 2000, lossless or lossy).
class DJ2KLossyDecoder : public DJ2KDecoderBase
{
public:
    ~DJ2KLossyDecoder() override;

protected:
    E_TransferSyntax supportedTransferSyntax() const override;
};
