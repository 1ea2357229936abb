/*
 * Implements the JPEG 2000 encoders. encode reads the Image Pixel attributes of the dataset that
 * owns the pixel data and rejects layouts it cannot carry. It splits the thread budget between
 * frame workers and OpenJPEG, and encodes every frame in parallel into its own codestream. It then
 * packs each codestream as one even-length fragment into a new pixel sequence, with an optional
 * offset table, and rewrites the attributes the codestream now defines. Decode and transcode calls
 * return EC_IllegalCall. The two subclasses differ only in transfer syntax and in the lossless
 * flag that chooses reversible or irreversible coding.
 */
#include <dcmjp2k/DJ2KEncoder.h>

#include <dcmcodec/DcmCodecSupport.h>

#include <dcmjp2k/DJ2KCodecParameter.h>
#include <dcmjp2k/DJ2KImageAttributes.h>
#include <dcmjp2k/DJ2KOpenJpeg.h>
#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcofsetl.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

DJ2KEncoderBase::DJ2KEncoderBase() = default;
DJ2KEncoderBase::~DJ2KEncoderBase() = default;

OFCondition DJ2KEncoderBase::decode(const DcmRepresentationParameter*, DcmPixelSequence*, DcmPolymorphOBOW&,
                                    const DcmCodecParameter*, const DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence*,
                                         const DcmCodecParameter*, DcmItem*, Uint32, Uint32&, void*, Uint32,
                                         OFString&) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                                    const DcmRepresentationParameter*, DcmPixelSequence*&, const DcmCodecParameter*,
                                    DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFBool DJ2KEncoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    const DcmXfer oldRep(oldRepType);
    // Only a native (not encapsulated) source to exactly this encoder's syntax qualifies. For
    // example, JPEG Baseline to .91 is false, so DCMTK must decode to an uncompressed syntax
    // first.
    return oldRep.isNotEncapsulated() && newRepType == supportedTransferSyntax();
}

OFCondition DJ2KEncoderBase::determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                                             const DcmCodecParameter*, DcmItem*, OFString&) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KEncoderBase::encode(const Uint16* pixelData, const Uint32 length,
                                    const DcmRepresentationParameter* toRepParam, DcmPixelSequence*& pixSeq,
                                    const DcmCodecParameter* cp, DcmStack& objStack, OFBool& removeOldRep) const
{
    // The codec parameter must be the DJ2KCodecParameter given at registration; the dataset is the
    // item owning Pixel Data, found from the object stack.
    const DJ2KCodecParameter* parameter = dynamic_cast<const DJ2KCodecParameter*>(cp);
    DcmItem* dataset = DcmCodecSupport::pixelDataOwner(objStack);
    if (parameter == nullptr || dataset == nullptr || pixelData == nullptr)
        return EC_IllegalCall;

    // Lives for the whole call, so `representation` may point at it until the end.
    const DJ2KRepresentationParameter defaultParameter;
    const DJ2KRepresentationParameter* representation = dynamic_cast<const DJ2KRepresentationParameter*>(toRepParam);
    if (representation == nullptr)
    {
        // A null parameter falls back silently; only a parameter of another class is reported
        // before the default ratio is used.
        if (toRepParam != nullptr)
            DCMJP2K_WARN("JPEG 2000 encoder ignores a representation parameter of class "
                         << toRepParam->className() << " and uses compression ratio "
                         << DJ2KRepresentationParameter::defaultCompressionRatio);
        representation = &defaultParameter;
    }

    DJ2K::ImageAttributes attributes;
    OFCondition result = DJ2K::readImageAttributes(dataset, attributes);
    if (result.bad())
        return result;
    const DJ2K::FrameLayout& layout = attributes.layout;
    const OFString& photometric = attributes.photometricInterpretation;
    // PALETTE COLOR counts as one-sample data here, encoded like monochrome.
    const bool monochrome = photometric == "MONOCHROME1" || photometric == "MONOCHROME2" ||
                            photometric == "PALETTE COLOR";
    const bool color = photometric == "RGB" || photometric == "YBR_FULL";
    // For example, three samples with YBR_FULL_422 are refused, as is one sample labelled RGB.
    if ((layout.samplesPerPixel == 1 && !monochrome) || (layout.samplesPerPixel == 3 && !color))
        return makeJ2KError(EJ2KE_UnsupportedPhotometricInterpretation,
                            "Photometric Interpretation '" + photometric + "' with " +
                                std::to_string(layout.samplesPerPixel) +
                                " samples per pixel cannot be compressed with JPEG 2000");
    // JPEG 2000 samples are low-aligned; other High Bits would need shifting first.
    if (attributes.highBit + 1 != layout.bitsStored)
        return makeJ2KError(EJ2KE_UnsupportedImageType, "High Bit " + std::to_string(attributes.highBit) +
                                                            " with Bits Stored " + std::to_string(layout.bitsStored) +
                                                            " cannot be compressed with JPEG 2000");
    // Zero means an empty image or one larger than a 32-bit length.
    const Uint32 totalBytes = DJ2K::totalPixelBytes(attributes);
    // Extra bytes beyond the frames, such as a padding byte, are accepted; only a shortfall fails.
    // The message recomputes the 64-bit product because totalBytes is 0 when the size overflows.
    if (totalBytes == 0 || length < totalBytes)
        return makeJ2KError(EJ2KE_ImageDataMismatch, "Pixel data holds " + std::to_string(length) +
                                                         " bytes but the image attributes require " +
                                                         std::to_string(Uint64(layout.frameBytes()) *
                                                                        attributes.frames));

    const bool isLossless = lossless();
    const J2K_MultiComponentTransform mctOption = parameter->multiComponentTransform();
    // The component transform applies only to three-sample RGB, never to YBR_FULL. With
    // EJ2KMCT_lossyOnly, only the lossy encoder applies it.
    const bool transform = layout.samplesPerPixel == 3 && photometric == "RGB" &&
                           (mctOption == EJ2KMCT_multiComponent || (mctOption == EJ2KMCT_lossyOnly && !isLossless));

    const Uint32 frames = attributes.frames;
    // A positive thread count on the representation parameter overrides the codec parameter's
    // effective count.
    const unsigned threads = representation->threads() > 0 ? representation->threads() : parameter->effectiveThreads();
    // Frame workers never exceed the frames, and OpenJPEG gets the rest. For example, 8 threads
    // and 3 frames give 3 workers with 8/3 = 2 OpenJPEG threads each; a single frame gets 1 worker
    // with all 8.
    const unsigned workers = std::max(1u, std::min<unsigned>(threads, frames));
    DJ2K::EncodeSettings settings;
    settings.lossless = isLossless;
    settings.ratio = isLossless ? 0.0 : representation->compressionRatio();
    settings.codeBlockWidth = parameter->codeBlockWidth();
    settings.codeBlockHeight = parameter->codeBlockHeight();
    settings.progressionOrder = parameter->progressionOrder();
    settings.multiComponentTransform = transform;
    settings.threads = std::max(1u, threads / workers);

    const Uint8* source = reinterpret_cast<const Uint8*>(pixelData);
    const size_t frameSize = layout.frameBytes();
    std::vector<std::vector<Uint8>> codestreams(frames);
    // Each task reads frame f at offset f * frameSize and writes only codestreams[f], so workers
    // share no mutable state. The frame index is added to an error only when there are several
    // frames.
    result = DJ2K::runParallel(frames, workers, [&](size_t f) {
        OFCondition frameResult = DJ2K::encodeFrame(source + f * frameSize, layout, settings, codestreams[f]);
        if (frameResult.bad() && frames > 1)
            return OFCondition(frameResult.module(), frameResult.code(), frameResult.status(),
                               (std::string(frameResult.text()) + " (frame " + std::to_string(f) + ")").c_str());
        return frameResult;
    });
    if (result.bad())
        return result;

    // The unique_ptr owns the sequence, and every item inserted into it, until success, so each
    // early return below frees them.
    std::unique_ptr<DcmPixelSequence> sequence(new DcmPixelSequence(DCM_PixelSequenceTag));
    // The first item is the Basic Offset Table, inserted empty and filled only after all frames
    // are stored.
    DcmPixelItem* offsetTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    result = sequence->insert(offsetTable);
    if (result.bad())
    {
        // A failed insert leaves the item unowned, so it is deleted here.
        delete offsetTable;
        return result;
    }
    DcmOffsetList offsets;
    Uint64 compressedBytes = 0;
    for (Uint32 f = 0; f < frames && result.good(); ++f)
    {
        std::vector<Uint8>& codestream = codestreams[f];
        // Fragments have even length; a zero byte after EOC is the usual padding.
        if (codestream.size() & 1)
            codestream.push_back(0);
        // The limit keeps each fragment's length within a 32-bit item length.
        if (codestream.size() > 0xFFFFFFF0u)
            return makeJ2KError(EJ2KE_EncoderFailure, "JPEG 2000 codestream exceeds 4 GB");
        compressedBytes += codestream.size();
        // Fragment size 0 stores the whole codestream as one fragment; `offsets` collects each
        // frame's position for the offset table.
        result = sequence->storeCompressedFrame(offsets, codestream.data(), static_cast<Uint32>(codestream.size()), 0);
        // Frees each frame's vector right after it is stored, so the encoded frames are not kept
        // twice until the end.
        std::vector<Uint8>().swap(codestream);
    }
    // Without this the offset table stays an empty item.
    if (result.good() && parameter->createOffsetTable())
        result = offsetTable->createOffsetTable(offsets);
    if (result.bad())
        return result;

    // Attributes the codestream now defines.
    if (layout.samplesPerPixel == 3)
    {
        // RCT goes with the reversible path and ICT with the irreversible one. removeOldRep is set
        // because the old uncompressed data no longer matches the new Photometric Interpretation.
        if (transform)
        {
            result = dataset->putAndInsertString(DCM_PhotometricInterpretation, isLossless ? "YBR_RCT" : "YBR_ICT");
            removeOldRep = OFTrue;
        }
        if (result.good())
            result = dataset->putAndInsertUint16(DCM_PlanarConfiguration, 0);
        // Planar source data no longer matches the Planar Configuration 0 written above.
        if (layout.colorByPlane)
            removeOldRep = OFTrue;
    }

    // SOP Common and General Image changes belong to the top-level dataset only.
    if (result.good() && dataset->ident() == EVR_dataset)
    {
        const J2K_UIDCreation uidCreation = parameter->uidCreation();
        // Lossless output gets a new instance only with EJ2KUC_always or secondary-capture
        // conversion. Lossy output gets one unless the option is EJ2KUC_never.
        if (isLossless)
        {
            if (parameter->convertToSC() || uidCreation == EJ2KUC_always)
                result = DcmCodec::newInstance(dataset, "DCM", "121320", "Uncompressed predecessor");
        }
        else
        {
            if (parameter->convertToSC() || uidCreation != EJ2KUC_never)
                result = DcmCodec::newInstance(dataset, "DCM", "121320", "Uncompressed predecessor");
            if (result.good())
            {
                // compressedBytes includes the padding bytes. For example, 1,048,576 pixel bytes
                // in 95,325 compressed bytes give about 11.0; zero compressed bytes give 0 instead
                // of a division by zero.
                const double achieved = compressedBytes > 0 ? double(totalBytes) / double(compressedBytes) : 0.0;
                result = updateLossyAttributes(dataset, representation->compressionRatio(), achieved);
            }
        }
        // Runs after newInstance, so the conversion applies to the already renewed dataset.
        if (result.good() && parameter->convertToSC())
            result = DcmCodec::convertToSecondaryCapture(dataset);
    }
    // Ownership passes to the caller only on success; on failure pixSeq stays untouched and the
    // sequence is freed.
    if (result.good())
        pixSeq = sequence.release();
    return result;
}

// Builds the derivation text from both ratios and hands it, with the achieved ratio and the method
// "ISO_15444_1", to the shared lossy bookkeeping. A target of 0 or less is written as "no rate
// target".
OFCondition DJ2KEncoderBase::updateLossyAttributes(DcmItem* dataset, double targetRatio, double achievedRatio)
{
    std::string description = "Lossy compression with JPEG 2000 irreversible wavelet, ";
    description += targetRatio > 0.0 ? "target ratio " + DcmCodecSupport::formatRatio(targetRatio)
                                     : std::string("no rate target");
    description += ", compression ratio " + DcmCodecSupport::formatRatio(achievedRatio);
    return DcmCodecSupport::recordLossyCompression(dataset, description, achievedRatio, "ISO_15444_1");
}

DJ2KLosslessEncoder::~DJ2KLosslessEncoder() = default;

E_TransferSyntax DJ2KLosslessEncoder::supportedTransferSyntax() const
{
    return EXS_JPEG2000LosslessOnly;
}

// True selects reversible coding, ratio 0 and the stricter rule for when a new instance is made.
bool DJ2KLosslessEncoder::lossless() const
{
    return true;
}

DJ2KLossyEncoder::~DJ2KLossyEncoder() = default;

E_TransferSyntax DJ2KLossyEncoder::supportedTransferSyntax() const
{
    return EXS_JPEG2000;
}

bool DJ2KLossyEncoder::lossless() const
{
    return false;
}
