/*
 * Decodes JPEG 2000 encapsulated pixel data for DCMTK's codec framework, either as a whole image
 * or as one frame per call. Both paths list the pixel sequence's items and assign them to frames
 * through the shared fragment map. They join each frame's fragments into one buffer and pass it to
 * DJ2K::decodeFrame. decideColor picks the Photometric Interpretation the output reports, and any
 * colour conversion, from the dataset's label, the code stream's transform and colour space, and
 * the parameter's handling option. The whole-image decode then rewrites Photometric
 * Interpretation, Planar Configuration and Lossy Image Compression in the dataset; both encode
 * overloads refuse with EC_IllegalCall.
 */
#include <dcmjp2k/DJ2KDecoder.h>

#include <dcmcodec/DcmCodecSupport.h>

#include <dcmjp2k/DJ2KCodecParameter.h>
#include <dcmjp2k/DJ2KImageAttributes.h>
#include <dcmjp2k/DJ2KOpenJpeg.h>
#include <dcmcodec/FragmentFrameMap.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrpobw.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{
using DJ2K::CodestreamInfo;
using DJ2K::ColorConversion;
using DJ2K::ImageAttributes;

// The result of decideColor: the label the decoded samples carry, and the conversion decodeFrame
// applies to reach it.
struct ColorDecision
{
    OFString photometricInterpretation;
    ColorConversion conversion = ColorConversion::none;
};

// The codestream's own transform (MCT) always yields RGB; YBR labels without it are
// converted here so that the reported "RGB" describes the samples.
ColorDecision decideColor(const OFString& datasetPhotometric, Uint16 samplesPerPixel, const CodestreamInfo& info,
                          J2K_PhotometricHandling handling)
{
    // Only three-sample images are relabelled or converted.
    if (samplesPerPixel != 3)
        return {datasetPhotometric, ColorConversion::none};
    // E.g. YBR_RCT with no MCT in the code stream means the samples are still transformed, so
    // rctToRgb makes them RGB.
    if (datasetPhotometric == "YBR_RCT")
        return {"RGB", info.multiComponentTransform ? ColorConversion::none : ColorConversion::rctToRgb};
    if (datasetPhotometric == "YBR_ICT")
        return {"RGB", info.multiComponentTransform ? ColorConversion::none : ColorConversion::ybrFullToRgb};
    // The YBR_RCT and YBR_ICT labels above are converted even under EJ2KPH_keep; only the
    // remaining labels are kept.
    if (handling == EJ2KPH_keep)
        return {datasetPhotometric, ColorConversion::none};
    if (info.multiComponentTransform)
        return {"RGB", ColorConversion::none};
    if (info.colorSpaceIsSYCC())
        return {"YBR_FULL", ColorConversion::none};
    if (info.colorSpaceIsSRGBOrUnspecified())
    {
        // The prefix compare matches YBR_FULL and YBR_FULL_422 alike.
        const bool ycbcr = datasetPhotometric.compare(0, 8, "YBR_FULL") == 0;
        return {"RGB", ycbcr ? ColorConversion::ybrFullToRgb : ColorConversion::none};
    }
    return {datasetPhotometric, ColorConversion::none};
}

// Colour-by-plane only where old IODs demand it, as DCMTK's other decoders do.
bool needsColorByPlane(J2K_PlanarConfiguration option, const OFString& sopClassUID, const OFString& photometric)
{
    // An explicit option wins; only the default defers to the SOP class rule.
    switch (option)
    {
    case EJ2KPC_colorByPixel:
        return false;
    case EJ2KPC_colorByPlane:
        return true;
    case EJ2KPC_default:
        break;
    }
    return DcmCodecSupport::sopClassWantsColorByPlane(sopClassUID, photometric);
}

struct FrameFragments
{
    Uint32 firstItem = 0; // item index in the pixel sequence; 0 is the offset table
    // The number of consecutive items starting at firstItem.
    Uint32 count = 0;
};

struct Fragment
{
    DcmPixelItem* item = nullptr;
    Uint32 length = 0;
};

// Records every item, with the offset table at index 0 and each item's length, so indices match
// the pixel sequence's item numbers.
OFCondition listFragments(DcmPixelSequence* sequence, std::vector<Fragment>& fragments)
{
    fragments.clear();
    if (sequence == nullptr)
        return EC_IllegalCall;
    const unsigned long items = sequence->card();
    // Fewer than two items means there is only the offset table, or nothing at all.
    if (items < 2)
        return makeJ2KError(EJ2KE_CannotComputeNumberOfFragments,
                                  "JPEG 2000 pixel data holds no fragment after the offset table");
    fragments.resize(items);
    for (unsigned long i = 0; i < items; ++i)
    {
        DcmPixelItem* item = nullptr;
        if (sequence->getItem(item, i).bad() || item == nullptr)
            return makeJ2KError(EJ2KE_CannotComputeNumberOfFragments,
                                      "Cannot access item " + std::to_string(i) + " of the JPEG 2000 pixel data");
        fragments[i].item = item;
        fragments[i].length = item->getLength();
    }
    return EC_Normal;
}

// The first `count` bytes of a fragment: where its value is in memory, there; a value left in
// its file is read into `copy` without being loaded into its item, so that decoding does not
// leave the whole compressed image in the dataset.
const Uint8* fragmentBytes(const Fragment& fragment, Uint32 count, std::vector<Uint8>& copy)
{
    // count is capped at the fragment's length; a zero-length fragment yields null.
    count = std::min(count, fragment.length);
    if (count == 0)
        return nullptr;
    // A value already loaded is returned whole, whatever count is, and nothing is copied.
    if (fragment.item->valueLoaded())
    {
        Uint8* data = nullptr;
        if (fragment.item->getUint8Array(data).bad())
            return nullptr;
        return data;
    }
    copy.resize(count);
    if (fragment.item->getPartialValue(copy.data(), 0, count).bad())
        return nullptr;
    return copy.data();
}

const Uint8* fragmentData(const Fragment& fragment, std::vector<Uint8>& copy)
{
    return fragmentBytes(fragment, fragment.length, copy);
}

// Which items make up which frame, by the plug-in's one fragment map.
OFCondition mapFragments(const std::vector<Fragment>& fragments, Uint32 frames, bool ignoreOffsetTable,
                         std::vector<FrameFragments>& map)
{
    // The reader sees items from 1 on as fragments from 0 on, so fragment k is item k + 1.
    DJ2K::FragmentReader reader;
    for (size_t i = 1; i < fragments.size(); ++i)
        reader.lengths.push_back(fragments[i].length);
    reader.startsFrame = [&fragments](size_t k) -> std::optional<bool> {
        // The signatures are in the first 12 bytes.
        std::vector<Uint8> start;
        // Only up to 12 bytes are read, so a fragment left in its file is not read whole just to
        // test it.
        const Uint32 count = std::min<Uint32>(12, fragments[k + 1].length);
        const Uint8* data = fragmentBytes(fragments[k + 1], count, start);
        return data != nullptr && DJ2K::looksLikeJ2KStart(data, count);
    };
    reader.offsetTable = [&fragments]() -> std::optional<std::vector<Uint8>> {
        std::vector<Uint8> copy;
        const Uint8* raw = fragmentData(fragments[0], copy);
        // An unreadable offset table is handed to the map as an empty table.
        if (raw == nullptr)
            return std::vector<Uint8>();
        return std::vector<Uint8>(raw, raw + fragments[0].length);
    };
    map.clear();
    // Ranges come back as fragment indices; adding 1 turns them into item indices. E.g. the range
    // {0, 2} becomes firstItem 1 with count 2.
    for (const DJ2K::FragmentRange& range : DJ2K::mapFragmentsToFrames(frames, reader, !ignoreOffsetTable))
        map.push_back({static_cast<Uint32>(range.first + 1), static_cast<Uint32>(range.end - range.first)});
    // A range count that differs from the frame count is an error.
    if (map.size() != frames)
        return makeJ2KError(EJ2KE_CannotComputeNumberOfFragments,
                            "Cannot assign " + std::to_string(fragments.size() - 1) + " JPEG 2000 fragments to " +
                                std::to_string(frames) + " frames");
    return EC_Normal;
}

// One frame's compressed bytes. data points into a loaded item or into joined, so joined must live
// as long as data is used.
struct FrameBytes
{
    const Uint8* data = nullptr;
    size_t size = 0;
    std::vector<Uint8> joined;
};

// The frame's fragments, joined when there are several or when they are read from their file
// (DCMTK reads them there, so this runs on the calling thread); never loaded into their items.
OFCondition gatherFrame(const std::vector<Fragment>& fragments, const FrameFragments& range, Uint32 frameNo,
                        FrameBytes& bytes)
{
    bytes = FrameBytes();
    if (range.count == 0)
        return makeJ2KError(EJ2KE_CannotComputeNumberOfFragments,
                                  "JPEG 2000 frame " + std::to_string(frameNo) + " has no fragment");
    Uint64 total = 0;
    for (Uint32 k = range.firstItem; k < range.firstItem + range.count; ++k)
    {
        // A zero-length fragment fails the frame before anything is read.
        if (fragments[k].length == 0)
            return makeJ2KError(EJ2KE_ZeroLengthFragment, "JPEG 2000 frame " + std::to_string(frameNo) +
                                                                    " contains a zero-length fragment (item " +
                                                                    std::to_string(k) + ")");
        total += fragments[k].length;
    }
    // With one fragment nothing is joined: data points into the item when it is loaded, else into
    // joined.
    if (range.count == 1)
    {
        bytes.data = fragmentData(fragments[range.firstItem], bytes.joined);
        bytes.size = fragments[range.firstItem].length;
    }
    else
    {
        bytes.joined.reserve(static_cast<size_t>(total));
        std::vector<Uint8> copy;
        for (Uint32 k = range.firstItem; k < range.firstItem + range.count; ++k)
        {
            const Uint8* data = fragmentData(fragments[k], copy);
            if (data == nullptr)
                break;
            bytes.joined.insert(bytes.joined.end(), data, data + fragments[k].length);
        }
        // A failed read stops the join early, and the size that falls short of total marks the
        // frame as unreadable.
        bytes.data = bytes.joined.size() == total ? bytes.joined.data() : nullptr;
        bytes.size = bytes.joined.size();
    }
    if (bytes.data == nullptr)
        return makeJ2KError(EJ2KE_InvalidCompressedData,
                                  "Cannot read the fragments of JPEG 2000 frame " + std::to_string(frameNo));
    return EC_Normal;
}

// Appends the frame number to a failure's text, but only for multi-frame images; a success is
// returned unchanged.
OFCondition withFrame(const OFCondition& condition, Uint32 frameNo, Uint32 frames)
{
    if (condition.good() || frames <= 1)
        return condition;
    return OFCondition(condition.module(), condition.code(), condition.status(),
                       (std::string(condition.text()) + " (frame " + std::to_string(frameNo) + ")").c_str());
}

const DJ2KCodecParameter* codecParameter(const DcmCodecParameter* cp)
{
    // Null when cp is absent or of another parameter type, which callers turn into EC_IllegalCall.
    return dynamic_cast<const DJ2KCodecParameter*>(cp);
}

} // namespace

DJ2KDecoderBase::DJ2KDecoderBase() = default;
DJ2KDecoderBase::~DJ2KDecoderBase() = default;

OFCondition DJ2KDecoderBase::decode(const DcmRepresentationParameter*, DcmPixelSequence* pixSeq,
                                    DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                                    const DcmStack& objStack, OFBool& removeOldRep) const
{
    const DJ2KCodecParameter* parameter = codecParameter(cp);
    DcmItem* dataset = DcmCodecSupport::pixelDataOwner(objStack);
    if (parameter == nullptr || dataset == nullptr || pixSeq == nullptr)
        return EC_IllegalCall;

    ImageAttributes attributes;
    OFCondition result = DJ2K::readImageAttributes(dataset, attributes);
    if (result.bad())
        return result;
    const Uint32 frames = attributes.frames;
    // 0 signals an uncompressed size beyond 4 GB, as the error below says.
    const Uint32 totalBytes = DJ2K::totalPixelBytes(attributes);
    if (totalBytes == 0)
        return makeJ2KError(EJ2KE_UnsupportedImageType, "Uncompressed JPEG 2000 image exceeds 4 GB");

    std::vector<Fragment> fragments;
    std::vector<FrameFragments> map;
    result = listFragments(pixSeq, fragments);
    if (result.good())
        result = mapFragments(fragments, frames, parameter->ignoreOffsetTable(), map);
    if (result.bad())
        return result;
    std::vector<FrameBytes> frameBytes(frames);
    // All frames are gathered before the workers start, so fragments read from the file are read
    // on this thread.
    for (Uint32 f = 0; f < frames && result.good(); ++f)
        result = withFrame(gatherFrame(fragments, map[f], f, frameBytes[f]), f, frames);
    if (result.bad())
        return result;

    // The colour decision of the first frame fixes the labels of the whole image.
    CodestreamInfo firstInfo;
    result = withFrame(DJ2K::readCodestreamInfo(frameBytes[0].data, frameBytes[0].size, firstInfo), 0, frames);
    if (result.bad())
        return result;
    const J2K_PhotometricHandling handling = parameter->photometricHandling();
    const ColorDecision decision = decideColor(attributes.photometricInterpretation,
                                               attributes.layout.samplesPerPixel, firstInfo, handling);
    DJ2K::FrameLayout layout = attributes.layout;
    // colorByPlane applies only to three-sample images.
    layout.colorByPlane = layout.samplesPerPixel == 3 &&
                          needsColorByPlane(parameter->planarConfiguration(), attributes.sopClassUID,
                                            decision.photometricInterpretation);

    // Rounds up to an even length, since pixel data values have even length. E.g. 1001 bytes gives
    // a 1002-byte buffer whose last byte is zeroed below.
    const Uint32 bufferBytes = totalBytes + (totalBytes & 1);
    Uint8* buffer = nullptr;
    if (layout.bitsAllocated == 8)
        result = uncompressedPixelData.createUint8Array(bufferBytes, buffer);
    else
    {
        Uint16* words = nullptr;
        // The 16-bit array is sized in words; bufferBytes is even, so halving it is exact.
        result = uncompressedPixelData.createUint16Array(bufferBytes / 2, words);
        buffer = reinterpret_cast<Uint8*>(words);
    }
    if (result.bad() || buffer == nullptr)
        return result.bad() ? result : EC_MemoryExhausted;
    if (bufferBytes != totalBytes)
        buffer[totalBytes] = 0;

    const unsigned threads = parameter->effectiveThreads();
    // Workers number at least 1 and never more than frames, and spare threads are shared within
    // frames. E.g. 8 threads and 3 frames give 3 workers with 2 threads per frame.
    const unsigned workers = std::max(1u, std::min<unsigned>(threads, frames));
    const unsigned threadsPerFrame = std::max(1u, threads / workers);
    const size_t frameSize = layout.frameBytes();
    // Uses char, not bool, so that each worker writes its own byte and workers share no bits.
    std::vector<char> irreversible(frames, 0);
    result = DJ2K::runParallel(frames, workers, [&](size_t f) {
        CodestreamInfo info;
        // Each frame chooses its own conversion from its own code stream, while the labels stay
        // fixed from frame 0.
        auto choose = [&](const CodestreamInfo& frameInfo) {
            return decideColor(attributes.photometricInterpretation, layout.samplesPerPixel, frameInfo, handling)
                .conversion;
        };
        OFCondition frameResult = DJ2K::decodeFrame(frameBytes[f].data, frameBytes[f].size, layout, choose,
                                                    threadsPerFrame, buffer + f * frameSize, frameSize, info);
        irreversible[f] = info.irreversible ? 1 : 0;
        return withFrame(frameResult, static_cast<Uint32>(f), frames);
    });
    if (result.bad())
        return result;

    // The samples now are what the new Photometric Interpretation says; the compressed
    // representation under the new label would not be, so it is dropped.
    if (layout.samplesPerPixel == 3)
    {
        // removeOldRep is set only when the label changes.
        if (decision.photometricInterpretation != attributes.photometricInterpretation)
        {
            result = dataset->putAndInsertString(DCM_PhotometricInterpretation,
                                                 decision.photometricInterpretation.c_str());
            removeOldRep = OFTrue;
        }
        if (result.good())
            result = dataset->putAndInsertUint16(DCM_PlanarConfiguration, layout.colorByPlane ? 1 : 0);
    }
    // Only a top-level dataset gets Lossy Image Compression and new UIDs; an item nested in a
    // sequence does not.
    if (result.good() && dataset->ident() == EVR_dataset)
    {
        // A single irreversibly coded frame marks the whole image as lossy.
        if (std::find(irreversible.begin(), irreversible.end(), 1) != irreversible.end())
            result = dataset->putAndInsertString(DCM_LossyImageCompression, "01");
        if (result.good() && parameter->uidCreation() == EJ2KUC_always)
            result = DcmCodec::newInstance(dataset, nullptr, nullptr, nullptr);
    }
    return result;
}

// Works like decodeFrameWarning, with its warnings discarded.
OFCondition DJ2KDecoderBase::decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence* fromPixSeq,
                                         const DcmCodecParameter* cp, DcmItem* dataset, Uint32 frameNo,
                                         Uint32& startFragment, void* buffer, Uint32 bufSize,
                                         OFString& decompressedColorModel) const
{
    std::vector<std::string> logged;
    return decodeFrameWarning(fromPixSeq, cp, dataset, frameNo, startFragment, buffer, bufSize, decompressedColorModel,
                              logged);
}

// Decodes one frame into the caller's buffer. Each call lists and maps all fragments again, and
// startFragment is only written, never read.
OFCondition DJ2KDecoderBase::decodeFrameWarning(DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer,
                                                Uint32 bufSize, OFString& decompressedColorModel,
                                                std::vector<std::string>& warnings) const
{
    const DJ2KCodecParameter* parameter = codecParameter(cp);
    if (parameter == nullptr || dataset == nullptr || fromPixSeq == nullptr || buffer == nullptr)
        return EC_IllegalCall;
    ImageAttributes attributes;
    OFCondition result = DJ2K::readImageAttributes(dataset, attributes);
    if (result.bad())
        return result;
    if (frameNo >= attributes.frames)
        return makeJ2KError(EJ2KE_ImageDataMismatch, "Frame " + std::to_string(frameNo) +
                                                               " requested from a JPEG 2000 image of " +
                                                               std::to_string(attributes.frames) + " frames");
    // The buffer must hold the whole frame as laid out in the dataset.
    if (bufSize < attributes.layout.frameBytes())
        return EC_J2KUncompressedBufferTooSmall;

    std::vector<Fragment> fragments;
    std::vector<FrameFragments> map;
    result = listFragments(fromPixSeq, fragments);
    if (result.good())
        result = mapFragments(fragments, attributes.frames, parameter->ignoreOffsetTable(), map);
    FrameBytes bytes;
    if (result.good())
        result = gatherFrame(fragments, map[frameNo], frameNo, bytes);
    if (result.bad())
        return withFrame(result, frameNo, attributes.frames);

    // The caller reads the buffer by the dataset's own Planar Configuration.
    ColorDecision decision;
    // decodeFrame calls choose with the frame's code stream info, and that call fills decision,
    // which is read after the decode.
    auto choose = [&](const CodestreamInfo& info) {
        decision = decideColor(attributes.photometricInterpretation, attributes.layout.samplesPerPixel, info,
                               parameter->photometricHandling());
        return decision.conversion;
    };
    CodestreamInfo info;
    result = DJ2K::decodeFrame(bytes.data, bytes.size, attributes.layout, choose, parameter->effectiveThreads(),
                               static_cast<Uint8*>(buffer), bufSize, info, &warnings);
    if (result.bad())
        return withFrame(result, frameNo, attributes.frames);
    decompressedColorModel = attributes.layout.samplesPerPixel == 3 ? decision.photometricInterpretation
                                                                    : attributes.photometricInterpretation;
    // E.g. a frame held in items 3 and 4 (firstItem 3, count 2) sets startFragment to 5.
    startFragment = map[frameNo].firstItem + map[frameNo].count;
    return EC_Normal;
}

OFCondition DJ2KDecoderBase::encode(const Uint16*, const Uint32, const DcmRepresentationParameter*,
                                    DcmPixelSequence*&, const DcmCodecParameter*, DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KDecoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                                    const DcmRepresentationParameter*, DcmPixelSequence*&, const DcmCodecParameter*,
                                    DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFBool DJ2KDecoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    const DcmXfer newRep(newRepType);
    // Allows only decoding from this decoder's own syntax to an unencapsulated one.
    return oldRepType == supportedTransferSyntax() && newRep.isNotEncapsulated();
}

// Gives the label that decode would report, judged from frame 0's code stream without decoding any
// pixels.
OFCondition DJ2KDecoderBase::determineDecompressedColorModel(const DcmRepresentationParameter*,
                                                             DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                                             DcmItem* dataset, OFString& decompressedColorModel) const
{
    const DJ2KCodecParameter* parameter = codecParameter(cp);
    if (parameter == nullptr || dataset == nullptr || fromPixSeq == nullptr)
        return EC_IllegalCall;
    ImageAttributes attributes;
    OFCondition result = DJ2K::readImageAttributes(dataset, attributes);
    if (result.bad())
        return result;
    // A label needs no code stream unless the image has three samples.
    if (attributes.layout.samplesPerPixel != 3)
    {
        decompressedColorModel = attributes.photometricInterpretation;
        return EC_Normal;
    }
    std::vector<Fragment> fragments;
    std::vector<FrameFragments> map;
    FrameBytes bytes;
    CodestreamInfo info;
    result = listFragments(fromPixSeq, fragments);
    if (result.good())
        result = mapFragments(fragments, attributes.frames, parameter->ignoreOffsetTable(), map);
    if (result.good())
        result = gatherFrame(fragments, map[0], 0, bytes);
    if (result.good())
        result = DJ2K::readCodestreamInfo(bytes.data, bytes.size, info);
    if (result.good())
        decompressedColorModel = decideColor(attributes.photometricInterpretation, 3, info,
                                             parameter->photometricHandling())
                                     .photometricInterpretation;
    return result;
}

DJ2KLosslessDecoder::~DJ2KLosslessDecoder() = default;

// The lossless decoder serves only the lossless-only JPEG 2000 syntax, and the lossy decoder
// serves the other one.
E_TransferSyntax DJ2KLosslessDecoder::supportedTransferSyntax() const
{
    return EXS_JPEG2000LosslessOnly;
}

DJ2KLossyDecoder::~DJ2KLossyDecoder() = default;

E_TransferSyntax DJ2KLossyDecoder::supportedTransferSyntax() const
{
    return EXS_JPEG2000;
}
