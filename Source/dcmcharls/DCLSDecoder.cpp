#include <dcmcharls/DCLSDecoder.h>

#include <dcmcharls/DCLSCodecParameter.h>
#include <dcmcharls/DCLSImageAttributes.h>
#include <dcmcodec/DcmCodecSupport.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcvrpobw.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <string>
#include <vector>

namespace
{
using DCLS::ImageAttributes;

bool decodeColorByPlane(DCLS_PlanarConfiguration option, const ImageAttributes& attributes)
{
    if (attributes.layout.samplesPerPixel != 3)
        return false;
    switch (option)
    {
    case EDCLSPC_colorByPixel:
        return false;
    case EDCLSPC_colorByPlane:
        return true;
    case EDCLSPC_restore:
        if (attributes.planarConfigurationStated)
            return attributes.layout.colorByPlane;
        break;
    case EDCLSPC_auto:
        break;
    }
    return DcmCodecSupport::sopClassWantsColorByPlane(attributes.sopClassUID, attributes.photometricInterpretation);
}

OFCondition withFrame(const OFCondition& condition, Uint32 frameNo, Uint32 frames)
{
    if (condition.good() || frames <= 1)
        return condition;
    return OFCondition(condition.module(), condition.code(), condition.status(),
                       (std::string(condition.text()) + " (frame " + std::to_string(frameNo + 1) + ")").c_str());
}

// Decodes frame `frameNo`, made of the fragments `range`, into `out` (one frame of `layout`).
OFCondition decodeOneFrame(DcmPixelSequence* fragments, const ImageAttributes& attributes,
                           const DCLS::FrameLayout& layout, const DJ2K::FragmentRange& range, Uint32 frameNo, Uint8* out)
{
    const Uint8* data = nullptr;
    size_t size = 0;
    std::vector<Uint8> joined;
    OFCondition result = DCLS::frameBytes(fragments, range, frameNo, data, size, joined);
    if (result.good())
        result = DCLS::decodeStream(data, size, layout, out);
    return withFrame(result, frameNo, attributes.frames);
}

const DCLSCodecParameter* codecParameter(const DcmCodecParameter* cp)
{
    return dynamic_cast<const DCLSCodecParameter*>(cp);
}
} // namespace

DCLSDecoderBase::DCLSDecoderBase() = default;
DCLSDecoderBase::~DCLSDecoderBase() = default;

OFCondition DCLSDecoderBase::decode(const DcmRepresentationParameter*, DcmPixelSequence* pixSeq,
                                    DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                                    const DcmStack& objStack, OFBool&) const
{
    const DCLSCodecParameter* parameter = codecParameter(cp);
    DcmItem* dataset = DcmCodecSupport::pixelDataOwner(objStack);
    if (parameter == nullptr || dataset == nullptr || pixSeq == nullptr)
        return EC_IllegalCall;

    ImageAttributes attributes;
    OFCondition result = DCLS::readImageAttributes(dataset, attributes);
    if (result.bad())
        return result;
    const Uint32 totalBytes = attributes.totalBytes();
    if (totalBytes == 0)
        return makeDCLSError(EDCLSE_UnsupportedImageType, "Uncompressed JPEG-LS image exceeds 4 GB");
    DCLS::FrameLayout layout = attributes.layout;
    layout.colorByPlane = decodeColorByPlane(parameter->planarConfiguration(), attributes);

    const Uint32 bufferBytes = totalBytes + (totalBytes & 1);
    Uint8* buffer = nullptr;
    if (layout.bitsAllocated == 8)
        result = uncompressedPixelData.createUint8Array(bufferBytes, buffer);
    else
    {
        Uint16* words = nullptr;
        result = uncompressedPixelData.createUint16Array(bufferBytes / 2, words);
        buffer = reinterpret_cast<Uint8*>(words);
    }
    if (result.bad() || buffer == nullptr)
        return result.bad() ? result : EC_MemoryExhausted;
    if (bufferBytes != totalBytes)
        buffer[totalBytes] = 0;

    std::vector<DJ2K::FragmentRange> map;
    result = DCLS::mapFrames(pixSeq, attributes.frames, parameter->ignoreOffsetTable(), map);
    const size_t frameSize = layout.frameBytes();
    for (Uint32 f = 0; f < attributes.frames && result.good(); ++f)
        result = decodeOneFrame(pixSeq, attributes, layout, map[f], f, buffer + f * frameSize);
    if (result.bad())
        return result;

    if (layout.samplesPerPixel == 3)
        result = dataset->putAndInsertUint16(DCM_PlanarConfiguration, layout.colorByPlane ? 1 : 0);
    if (result.good() && dataset->ident() == EVR_dataset && parameter->uidCreation() == EDCLSUC_always)
        result = DcmCodec::newInstance(dataset, nullptr, nullptr, nullptr);
    return result;
}

OFCondition DCLSDecoderBase::decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence* fromPixSeq,
                                         const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo,
                                         Uint32& startFragment, void* buffer, Uint32 bufSize,
                                         OFString& decompressedColorModel) const
{
    const DCLSCodecParameter* parameter = codecParameter(cp);
    if (parameter == nullptr || dataset == nullptr || fromPixSeq == nullptr || buffer == nullptr)
        return EC_IllegalCall;
    ImageAttributes attributes;
    OFCondition result = DCLS::readImageAttributes(dataset, attributes);
    if (result.bad())
        return result;
    if (frameNo >= attributes.frames)
        return makeDCLSError(EDCLSE_ImageDataMismatch, "Frame " + std::to_string(frameNo + 1) +
                                                           " requested from a JPEG-LS image of " +
                                                           std::to_string(attributes.frames) + " frames");
    DCLS::FrameLayout layout = attributes.layout;
    layout.colorByPlane = decodeColorByPlane(parameter->planarConfiguration(), attributes);
    if (bufSize < layout.frameBytes())
        return makeDCLSError(EDCLSE_UncompressedBufferTooSmall,
                             "A buffer of " + std::to_string(bufSize) + " bytes cannot hold a JPEG-LS frame of " +
                                 std::to_string(layout.frameBytes()));
    std::vector<DJ2K::FragmentRange> map;
    result = DCLS::mapFrames(fromPixSeq, attributes.frames, parameter->ignoreOffsetTable(), map);
    if (result.bad())
        return withFrame(result, frameNo, attributes.frames);
    result = decodeOneFrame(fromPixSeq, attributes, layout, map[frameNo], frameNo, static_cast<Uint8*>(buffer));
    if (result.bad())
        return result;
    decompressedColorModel = attributes.photometricInterpretation;
    // The item after the frame's last fragment (item 0 is the offset table).
    startFragment = static_cast<Uint32>(map[frameNo].end + 1);
    return result;
}

OFCondition DCLSDecoderBase::encode(const Uint16*, const Uint32, const DcmRepresentationParameter*,
                                    DcmPixelSequence*&, const DcmCodecParameter*, DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFCondition DCLSDecoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                                    const DcmRepresentationParameter*, DcmPixelSequence*&, const DcmCodecParameter*,
                                    DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFBool DCLSDecoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    return oldRepType == supportedTransferSyntax() && DcmXfer(newRepType).isNotEncapsulated();
}

OFCondition DCLSDecoderBase::determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                                             const DcmCodecParameter*, DcmItem* dataset,
                                                             OFString& decompressedColorModel) const
{
    if (dataset == nullptr)
        return EC_IllegalCall;
    return dataset->findAndGetOFString(DCM_PhotometricInterpretation, decompressedColorModel);
}

DCLSLosslessDecoder::~DCLSLosslessDecoder() = default;

E_TransferSyntax DCLSLosslessDecoder::supportedTransferSyntax() const
{
    return EXS_JPEGLSLossless;
}

DCLSNearLosslessDecoder::~DCLSNearLosslessDecoder() = default;

E_TransferSyntax DCLSNearLosslessDecoder::supportedTransferSyntax() const
{
    return EXS_JPEGLSLossy;
}
