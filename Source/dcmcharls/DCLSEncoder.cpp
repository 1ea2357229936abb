/*
 * Compresses uncompressed pixel data into JPEG-LS fragments for DCMTK's codec framework. encode()
 * reads the image attributes and checks them with checkImage, turns the codec and representation
 * parameters into CharLS settings with encodeSettings, and has encodeFrames fill a new pixel
 * sequence frame by frame. Only after all frames succeed does encode() rewrite the dataset (Planar
 * Configuration, SOP Instance UID, lossy-compression marks, Secondary Capture conversion) and hand
 * the sequence to the caller. The two subclasses supply only the transfer syntax and whether the
 * near-lossless process applies.
 */
#include <dcmcharls/DCLSEncoder.h>

#include <dcmcharls/DCLSCodecParameter.h>
#include <dcmcharls/DCLSImageAttributes.h>
#include <dcmcharls/DCLSRepresentationParameter.h>
#include <dcmcodec/DcmCodecSupport.h>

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

namespace
{
using DCLS::ImageAttributes;

// Lossless coding accepts signed samples and any High Bit, since it codes whole Bits Allocated
// words; only the near-lossless process adds the checks after the early return. A colour check
// fails only for 1 or 3 samples whose Photometric Interpretation is not in the matching list.
OFCondition checkImage(const ImageAttributes& attributes, bool nearProcess)
{
    const OFString& photometric = attributes.photometricInterpretation;
    const bool monochrome = photometric == "MONOCHROME1" || photometric == "MONOCHROME2" ||
                            photometric == "PALETTE COLOR";
    const bool color = photometric == "RGB" || photometric == "YBR_FULL";
    if ((attributes.layout.samplesPerPixel == 1 && !monochrome) || (attributes.layout.samplesPerPixel == 3 && !color))
        return makeDCLSError(EDCLSE_UnsupportedPhotometricInterpretation,
                             "Photometric Interpretation '" + photometric + "' with " +
                                 std::to_string(attributes.layout.samplesPerPixel) +
                                 " samples per pixel cannot be compressed with JPEG-LS");
    if (!nearProcess)
        return EC_Normal;
    if (attributes.pixelSigned)
        return makeDCLSError(EDCLSE_UnsupportedPixelRepresentation,
                             "Unsupported pixel representation for near-lossless JPEG-LS compression");
    // The near-lossless process codes Bits Stored low-aligned bits.
    if (attributes.highBit + 1 != attributes.bitsStored)
        return makeDCLSError(EDCLSE_UnsupportedImageType, "High Bit " + std::to_string(attributes.highBit) +
                                                              " with Bits Stored " +
                                                              std::to_string(attributes.bitsStored) +
                                                              " cannot be compressed with near-lossless JPEG-LS");
    return EC_Normal;
}

// The lossless process keeps every stored bit; the near-lossless one codes Bits Stored (at least
// 9 bits for 16-bit words, which CharLS takes only above 8 bits a sample).
DCLS::EncodeSettings encodeSettings(const DCLSCodecParameter& parameter, const ImageAttributes& attributes,
                                    bool nearProcess, Uint16 nearLossless)
{
    DCLS::EncodeSettings settings;
    const Uint16 bitsAllocated = attributes.layout.bitsAllocated;
    // Worked values: near-lossless with Bits Stored 12 in 16-bit words gives 12; Bits Stored 6 in
    // 16-bit words is raised to 9; Bits Stored 6 in 8-bit words stays 6. The lossless process
    // always uses Bits Allocated, e.g. 16.
    settings.bitsPerSample = nearProcess ? std::max<int>(attributes.bitsStored, bitsAllocated > 8 ? 9 : 2) : bitsAllocated;
    // NEAR is forced to 0 for the lossless process, whatever the representation parameter holds.
    settings.nearLossless = nearProcess ? nearLossless : 0;
    switch (parameter.interleaveMode())
    {
    case EDCLSIM_line:
        settings.interleave = DCLS::Interleave::line;
        break;
    case EDCLSIM_sample:
        settings.interleave = DCLS::Interleave::sample;
        break;
    case EDCLSIM_none:
        settings.interleave = DCLS::Interleave::none;
        break;
    case EDCLSIM_default:
        // By default, near-lossless uses line interleave, and lossless follows the stored layout:
        // by-plane colour gets no interleave, and anything else gets sample interleave. Monochrome
        // images also get sample interleave, because readImageAttributes clears colorByPlane for
        // single samples.
        settings.interleave = nearProcess                       ? DCLS::Interleave::line
                              : attributes.layout.colorByPlane ? DCLS::Interleave::none
                                                               : DCLS::Interleave::sample;
        break;
    }
    settings.t1 = parameter.t1();
    settings.t2 = parameter.t2();
    settings.t3 = parameter.t3();
    settings.reset = parameter.reset();
    settings.padWithFF = parameter.padWithFF();
    return settings;
}

OFCondition encodeFrames(const Uint8* pixels, const ImageAttributes& attributes, const DCLS::EncodeSettings& settings,
                         Uint32 fragmentSize, bool createOffsetTable, DcmPixelSequence& sequence, Uint64& compressedBytes)
{
    // The empty item 0 reserves the Basic Offset Table slot ahead of every frame fragment; once
    // inserted, the sequence owns it, which is why it is deleted here only if insertion fails.
    DcmPixelItem* offsetTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    OFCondition result = sequence.insert(offsetTable);
    if (result.bad())
    {
        delete offsetTable;
        return result;
    }
    DcmOffsetList offsets;
    const size_t frameSize = attributes.layout.frameBytes();
    std::vector<Uint8> stream;
    // The loop stops at the first failing frame, so the sequence may hold some frames' fragments
    // when an error is returned.
    for (Uint32 f = 0; f < attributes.frames && result.good(); ++f)
    {
        result = DCLS::encodeFrame(pixels + f * frameSize, attributes.layout, settings, stream);
        // The limit keeps the stream size representable as the Uint32 length that
        // storeCompressedFrame takes.
        if (result.good() && stream.size() > 0xFFFFFFF0u)
            result = makeDCLSError(EDCLSE_EncoderFailure, "JPEG-LS stream exceeds 4 GB");
        if (result.good())
        {
            // The running total across frames feeds the compression ratio recorded for
            // near-lossless images.
            compressedBytes += stream.size();
            result = sequence.storeCompressedFrame(offsets, stream.data(), static_cast<Uint32>(stream.size()),
                                                   fragmentSize);
        }
        // The 1-based frame number is appended only for multi-frame images, e.g. "... (frame 3)".
        if (result.bad() && attributes.frames > 1)
            result = OFCondition(result.module(), result.code(), result.status(),
                                 (std::string(result.text()) + " (frame " + std::to_string(f + 1) + ")").c_str());
    }
    // The offsets were collected by storeCompressedFrame, one per frame, and are written into the
    // reserved item 0 only when requested.
    if (result.good() && createOffsetTable)
        result = offsetTable->createOffsetTable(offsets);
    return result;
}

} // namespace

DCLSEncoderBase::DCLSEncoderBase() = default;
DCLSEncoderBase::~DCLSEncoderBase() = default;

OFCondition DCLSEncoderBase::decode(const DcmRepresentationParameter*, DcmPixelSequence*, DcmPolymorphOBOW&,
                                    const DcmCodecParameter*, const DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFCondition DCLSEncoderBase::decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence*,
                                         const DcmCodecParameter*, DcmItem*, Uint32, Uint32&, void*, Uint32,
                                         OFString&) const
{
    return EC_IllegalCall;
}

OFCondition DCLSEncoderBase::encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                                    const DcmRepresentationParameter*, DcmPixelSequence*&, const DcmCodecParameter*,
                                    DcmStack&, OFBool&) const
{
    return EC_IllegalCall;
}

OFBool DCLSEncoderBase::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const
{
    // The source must be a native (unencapsulated) syntax and the target exactly this encoder's
    // syntax; any other pair is refused.
    return DcmXfer(oldRepType).isNotEncapsulated() && newRepType == supportedTransferSyntax();
}

OFCondition DCLSEncoderBase::determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                                             const DcmCodecParameter*, DcmItem*, OFString&) const
{
    return EC_IllegalCall;
}

OFCondition DCLSEncoderBase::encode(const Uint16* pixelData, const Uint32 length,
                                    const DcmRepresentationParameter* toRepParam, DcmPixelSequence*& pixSeq,
                                    const DcmCodecParameter* cp, DcmStack& objStack, OFBool& removeOldRep) const
{
    // A codec parameter of another type, pixel data with no owning dataset, or null pixel data is
    // refused before anything is read.
    const DCLSCodecParameter* parameter = dynamic_cast<const DCLSCodecParameter*>(cp);
    DcmItem* dataset = DcmCodecSupport::pixelDataOwner(objStack);
    if (parameter == nullptr || dataset == nullptr || pixelData == nullptr)
        return EC_IllegalCall;
    // The local default stands in when the caller passes no JPEG-LS representation parameter; it
    // outlives every use of `representation` within this call.
    const DCLSRepresentationParameter defaultParameter;
    const auto* representation = dynamic_cast<const DCLSRepresentationParameter*>(toRepParam);
    if (representation == nullptr)
        representation = &defaultParameter;

    ImageAttributes attributes;
    OFCondition result = DCLS::readImageAttributes(dataset, attributes);
    const bool nearProcess = nearLosslessProcess(*representation);
    if (result.good())
        result = checkImage(attributes, nearProcess);
    if (result.bad())
        return result;
    // A zero result covers both an empty image and one too large for a Uint32. For example, 512 x
    // 512 16-bit samples in one frame need 524288 bytes, and `length` must be at least that.
    const Uint32 totalBytes = attributes.totalBytes();
    if (totalBytes == 0 || length < totalBytes)
        return makeDCLSError(EDCLSE_ImageDataMismatch,
                             "Pixel data holds " + std::to_string(length) + " bytes but the image attributes require " +
                                 std::to_string(Uint64(attributes.layout.frameBytes()) * attributes.frames));

    const Uint16 nearLossless = representation->nearLosslessDeviation();
    const DCLS::EncodeSettings settings = encodeSettings(*parameter, attributes, nearProcess, nearLossless);
    // The unique_ptr frees the sequence and all fragments on every early return; ownership passes
    // to pixSeq only at the end.
    std::unique_ptr<DcmPixelSequence> sequence(new DcmPixelSequence(DCM_PixelSequenceTag));
    Uint64 compressedBytes = 0;
    result = encodeFrames(reinterpret_cast<const Uint8*>(pixelData), attributes, settings, parameter->fragmentSize(),
                          parameter->createOffsetTable(), *sequence, compressedBytes);
    if (result.bad())
        return result;

    // Colour streams decode colour-by-pixel unless a reader asks otherwise.
    if (attributes.layout.samplesPerPixel == 3)
    {
        // Colour output is declared colour-by-pixel, and removeOldRep is set for by-plane sources,
        // whose old uncompressed representation no longer matches Planar Configuration 0.
        result = dataset->putAndInsertUint16(DCM_PlanarConfiguration, 0);
        if (attributes.layout.colorByPlane)
            removeOldRep = OFTrue;
    }
    // SOP Common and General Image changes belong to the top-level dataset only.
    if (result.good() && dataset->ident() == EVR_dataset)
    {
        const DCLS_UIDCreation uidCreation = parameter->uidCreation();
        const bool newUid = parameter->convertToSC() || uidCreation == EDCLSUC_always ||
                            (nearProcess && uidCreation == EDCLSUC_default);
        if (newUid)
            result = DcmCodec::newInstance(dataset, "DCM", "121320", "Uncompressed predecessor");
        if (result.good() && nearProcess)
        {
            // Worked ratio: 524288 uncompressed bytes coded into 131072 bytes gives 4.0; the guard
            // avoids dividing by zero.
            const double ratio = compressedBytes > 0 ? double(totalBytes) / double(compressedBytes) : 0.0;
            result = DcmCodecSupport::recordLossyCompression(
                dataset,
                "near lossless JPEG-LS compression, factor " + DcmCodecSupport::formatRatio(ratio) +
                    " (NEAR=" + std::to_string(nearLossless) + ")",
                ratio, "ISO_14495_1");
        }
        // Conversion to Secondary Capture runs last, after the UID and lossy marks are set.
        if (result.good() && parameter->convertToSC())
            result = DcmCodec::convertToSecondaryCapture(dataset);
    }
    if (result.good())
        pixSeq = sequence.release();
    return result;
}

DCLSLosslessEncoder::~DCLSLosslessEncoder() = default;

E_TransferSyntax DCLSLosslessEncoder::supportedTransferSyntax() const
{
    return EXS_JPEGLSLossless;
}

bool DCLSLosslessEncoder::nearLosslessProcess(const DCLSRepresentationParameter&) const
{
    return false;
}

DCLSNearLosslessEncoder::~DCLSNearLosslessEncoder() = default;

E_TransferSyntax DCLSNearLosslessEncoder::supportedTransferSyntax() const
{
    return EXS_JPEGLSLossy;
}

// The near-lossless encoder falls back to the lossless process (NEAR 0) when the representation
// parameter asks for it, while keeping transfer syntax .81.
bool DCLSNearLosslessEncoder::nearLosslessProcess(const DCLSRepresentationParameter& parameter) const
{
    return !parameter.useLosslessProcess();
}
