/*
 * Decodes JPEG-LS pixel data for DCMTK, either the whole image (decode) or one frame
 * (decodeFrame). Both read the image attributes, choose the output's Planar Configuration from the
 * codec parameter and the dataset, map frames to fragments, and pass each frame through
 * decodeOneFrame to DCLS::decodeStream. YBR_FULL samples are rewritten as RGB after decoding.
 * decode also updates Photometric Interpretation, Planar Configuration, Lossy Image Compression
 * and, if asked, the instance UID to match. Encoding is refused; the two subclasses differ only in
 * the transfer syntax they report.
 */
#include <dcmcharls/DCLSDecoder.h>

#include <dcmcharls/DCLSCodecParameter.h>
#include <dcmcharls/DCLSImageAttributes.h>
#include <dcmcodec/DcmCodecSupport.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcvrpobw.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace
{
using DCLS::ImageAttributes;

// Only 3-sample images can be by plane. restore keeps a stated Planar Configuration and otherwise
// falls through, as auto does, to the SOP class's choice.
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

// Single-frame images keep the message as it is. Frame numbers are 1-based in the text: frameNo 0
// gives "(frame 1)".
OFCondition withFrame(const OFCondition& condition, Uint32 frameNo, Uint32 frames)
{
    if (condition.good() || frames <= 1)
        return condition;
    return OFCondition(condition.module(), condition.code(), condition.status(),
                       (std::string(condition.text()) + " (frame " + std::to_string(frameNo + 1) + ")").c_str());
}

// JPEG-LS has no colour transform of its own in DICOM: YBR_FULL samples come out of the stream as
// they went in, and this decoder hands them out as RGB, so that no reader converts them again.
bool decodesYbrFull(Uint16 samplesPerPixel, const OFString& photometricInterpretation)
{
    // Comparing the first 8 characters matches both YBR_FULL and YBR_FULL_422.
    return samplesPerPixel == 3 && photometricInterpretation.compare(0, 8, "YBR_FULL") == 0;
}

bool decodesYbrFull(const ImageAttributes& attributes)
{
    return decodesYbrFull(attributes.layout.samplesPerPixel, attributes.photometricInterpretation);
}

OFString decodedColorModel(Uint16 samplesPerPixel, const OFString& photometricInterpretation)
{
    return decodesYbrFull(samplesPerPixel, photometricInterpretation) ? OFString("RGB") : photometricInterpretation;
}

template <typename Sample>
void ybrFullToRgb(Sample* samples, size_t pixels, bool colorByPlane, double largest)
{
    // Example: 100 pixels by plane, pixel 5 has Y at 5, Cb at 105 and Cr at 205. By pixel, they
    // sit at 15, 16 and 17.
    const size_t step = colorByPlane ? pixels : 1;
    for (size_t p = 0; p < pixels; ++p)
    {
        Sample* y = samples + (colorByPlane ? p : 3 * p);
        const std::array<Sample, 3> rgb = DcmCodecSupport::ybrFullToRgb<Sample>(y[0], y[step], y[2 * step], largest);
        y[0] = rgb[0];
        y[step] = rgb[1];
        y[2 * step] = rgb[2];
    }
}

// Makes the decoded YBR_FULL samples of one frame of `layout` RGB, in place.
void ybrFullToRgb(Uint8* frame, const DCLS::FrameLayout& layout, Uint16 bitsStored)
{
    const size_t pixels = size_t(layout.rows) * layout.columns;
    // Bits Stored 12 gives 4095; values above 16 are capped to 16, giving 65535.
    const double largest = double((Uint32(1) << std::min<Uint16>(bitsStored, 16)) - 1);
    if (layout.bytesPerSample() == 2)
        ybrFullToRgb(reinterpret_cast<Uint16*>(frame), pixels, layout.colorByPlane, largest);
    else
        ybrFullToRgb(frame, pixels, layout.colorByPlane, largest);
}

// Decodes frame `frameNo`, made of the fragments `range`, into `out` (one frame of `layout`),
// YBR_FULL made RGB. `nearLossless` gets the stream's NEAR.
OFCondition decodeOneFrame(DcmPixelSequence* fragments, const ImageAttributes& attributes,
                           const DCLS::FrameLayout& layout, const DJ2K::FragmentRange& range, Uint32 frameNo,
                           Uint8* out, int& nearLossless)
{
    const Uint8* data = nullptr;
    size_t size = 0;
    std::vector<Uint8> joined;
    // data may point into joined, so joined must stay alive until both reads below are done.
    OFCondition result = DCLS::frameBytes(fragments, range, frameNo, data, size, joined);
    if (result.good())
        result = DCLS::decodeStream(data, size, layout, out);
    if (result.good())
        result = DCLS::readNearLossless(data, size, nearLossless);
    if (result.good() && decodesYbrFull(attributes))
        ybrFullToRgb(out, layout, attributes.bitsStored);
    return withFrame(result, frameNo, attributes.frames);
}

const DCLSCodecParameter* codecParameter(const DcmCodecParameter* cp)
{
    // A parameter of another class gives null, which callers turn into EC_IllegalCall.
    return dynamic_cast<const DCLSCodecParameter*>(cp);
}
} // namespace

DCLSDecoderBase::DCLSDecoderBase() = default;
DCLSDecoderBase::~DCLSDecoderBase() = default;

OFCondition DCLSDecoderBase::decode(const DcmRepresentationParameter*, DcmPixelSequence* pixSeq,
                                    DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                                    const DcmStack& objStack, OFBool& removeOldRep) const
{
    const DCLSCodecParameter* parameter = codecParameter(cp);
    DcmItem* dataset = DcmCodecSupport::pixelDataOwner(objStack);
    if (parameter == nullptr || dataset == nullptr || pixSeq == nullptr)
        return EC_IllegalCall;

    ImageAttributes attributes;
    OFCondition result = DCLS::readImageAttributes(dataset, attributes);
    if (result.bad())
        return result;
    // A total of 0 is refused as too large.
    const Uint32 totalBytes = attributes.totalBytes();
    if (totalBytes == 0)
        return makeDCLSError(EDCLSE_UnsupportedImageType, "Uncompressed JPEG-LS image exceeds 4 GB");
    DCLS::FrameLayout layout = attributes.layout;
    layout.colorByPlane = decodeColorByPlane(parameter->planarConfiguration(), attributes);

    // Pixel Data needs even length: 7 bytes become 8, and the pad byte is zeroed below.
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
    // A failed map leaves result bad, so the loop never runs and the error is returned below.
    result = DCLS::mapFrames(pixSeq, attributes.frames, parameter->ignoreOffsetTable(), map);
    const size_t frameSize = layout.frameBytes();
    int largestNear = 0;
    for (Uint32 f = 0; f < attributes.frames && result.good(); ++f)
    {
        int nearLossless = 0;
        // Frame f starts f*frameSize bytes into the one buffer.
        result = decodeOneFrame(pixSeq, attributes, layout, map[f], f, buffer + f * frameSize, nearLossless);
        // The largest NEAR over all frames decides whether the image is marked lossy.
        largestNear = std::max(largestNear, nearLossless);
    }
    if (result.bad())
        return result;

    // The samples now are what the new Photometric Interpretation says; the compressed
    // representation under the new label would not be, so it is dropped.
    if (decodesYbrFull(attributes))
    {
        result = dataset->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
        removeOldRep = OFTrue;
    }
    // Records the sample order actually written, which may differ from the order stated before.
    if (result.good() && layout.samplesPerPixel == 3)
        result = dataset->putAndInsertUint16(DCM_PlanarConfiguration, layout.colorByPlane ? 1 : 0);
    // A near-lossless stream, whatever the transfer syntax says, held values that differ from the
    // original ones.
    if (result.good() && dataset->ident() == EVR_dataset && largestNear > 0)
        result = dataset->putAndInsertString(DCM_LossyImageCompression, "01");
    // EDCLSUC_always gives the decoded dataset a new instance UID.
    if (result.good() && dataset->ident() == EVR_dataset && parameter->uidCreation() == EDCLSUC_always)
        result = DcmCodec::newInstance(dataset, nullptr, nullptr, nullptr);
    return result;
}

// Checks the frame index and buffer size before mapping fragments, so nothing is decoded for a
// frame that cannot be stored. The dataset is left unchanged; the colour model and next fragment
// are reported through the out parameters.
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
    int nearLossless = 0;
    result = decodeOneFrame(fromPixSeq, attributes, layout, map[frameNo], frameNo, static_cast<Uint8*>(buffer),
                            nearLossless);
    if (result.bad())
        return result;
    // Reports RGB for YBR_FULL, matching the samples in buffer, though the dataset still states
    // YBR_FULL.
    decompressedColorModel = decodedColorModel(attributes.layout.samplesPerPixel, attributes.photometricInterpretation);
    // The item after the frame's last fragment (item 0 is the offset table).
    startFragment = static_cast<Uint32>(map[frameNo].end + 1);
    return result;
}

OFCondition DCLSDecoderBase::encode(const Uint16*, const Uint32, const DcmRepresentationParameter*,
                                    DcmPixelSequence*&, const DcmCodecParameter*, DcmStack&, OFBool&) const
{
    // These decoders never compress.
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
    // Only from this class's own transfer syntax to a native, unencapsulated one.
    return oldRepType == supportedTransferSyntax() && DcmXfer(newRepType).isNotEncapsulated();
}

OFCondition DCLSDecoderBase::determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                                             const DcmCodecParameter*, DcmItem* dataset,
                                                             OFString& decompressedColorModel) const
{
    if (dataset == nullptr)
        return EC_IllegalCall;
    OFString photometricInterpretation;
    Uint16 samplesPerPixel = 1;
    const OFCondition result = dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometricInterpretation);
    // A missing Samples per Pixel keeps 1, so YBR_FULL is then reported unchanged.
    dataset->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
    if (result.good())
        decompressedColorModel = decodedColorModel(samplesPerPixel, photometricInterpretation);
    return result;
}

DCLSLosslessDecoder::~DCLSLosslessDecoder() = default;

E_TransferSyntax DCLSLosslessDecoder::supportedTransferSyntax() const
{
    // Served by the lossless decoder registration.
    return EXS_JPEGLSLossless;
}

DCLSNearLosslessDecoder::~DCLSNearLosslessDecoder() = default;

E_TransferSyntax DCLSNearLosslessDecoder::supportedTransferSyntax() const
{
    // Served by the near-lossless decoder registration.
    return EXS_JPEGLSLossy;
}
