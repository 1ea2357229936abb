/*
 * Reads the Image Pixel attributes both coding directions need, and locates each frame's JPEG-LS
 * stream among the encapsulated fragments. mapFrames wraps the pixel sequence in a
 * DJ2K::FragmentReader, which supplies fragment lengths, a start-of-image test and the
 * offset-table bytes, and lets DJ2K::mapFragmentsToFrames assign fragments to frames. frameBytes
 * then reads one frame's range from that map, so mapFrames must run first. Fragment index k
 * throughout means sequence item k+1, because item 0 is the offset table.
 */
#include <dcmcharls/DCLSImageAttributes.h>

#include <dcmcodec/DcmCodecSupport.h>

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <string>

namespace DCLS
{
// The product is formed in 64 bits so that it cannot wrap. A result above 0xFFFFFFFE is reported
// as 0, the same value as an empty image.
Uint32 ImageAttributes::totalBytes() const
{
    const Uint64 total = Uint64(layout.frameBytes()) * frames;
    if (total == 0 || total > 0xFFFFFFFEull)
        return 0;
    return static_cast<Uint32>(total);
}

OFCondition readImageAttributes(DcmItem* dataset, ImageAttributes& attributes)
{
    if (dataset == nullptr)
        return EC_IllegalCall;
    // The output is reset first, so a failure leaves default values in it rather than another
    // dataset's values.
    attributes = ImageAttributes();
    DcmCodecSupport::ImagePixel image;
    if (const auto problem = DcmCodecSupport::readImagePixel(*dataset, "JPEG-LS", 2, image))
        return makeDCLSError(problem->unsupported ? EDCLSE_UnsupportedImageType : EDCLSE_ImageDataMismatch,
                             problem->text);
    FrameLayout& layout = attributes.layout;
    layout.rows = image.rows;
    layout.columns = image.columns;
    layout.samplesPerPixel = image.samplesPerPixel;
    layout.bitsAllocated = image.bitsAllocated;
    // colorByPlane is set only for multi-sample images with Planar Configuration 1, so monochrome
    // layouts never count as by-plane.
    layout.colorByPlane = image.samplesPerPixel > 1 && image.planarConfiguration == 1;
    attributes.bitsStored = image.bitsStored;
    attributes.highBit = image.highBit;
    attributes.pixelSigned = image.pixelSigned;
    // Only the values 0 and 1 count as stated; any other planar value from readImagePixel leaves
    // this flag false.
    attributes.planarConfigurationStated = image.planarConfiguration <= 1;
    attributes.frames = image.frames;
    attributes.photometricInterpretation = image.photometricInterpretation;
    attributes.sopClassUID = image.sopClassUID;
    return EC_Normal;
}

namespace
{
bool startsStream(DcmPixelItem& item)
{
    Uint8 start[2] = {0, 0};
    // A fragment starts a stream when its first two bytes are the JPEG start-of-image marker FF
    // D8; a fragment shorter than two bytes never starts one.
    return item.getLength() >= 2 && item.getPartialValue(start, 0, 2).good() && start[0] == 0xFF && start[1] == 0xD8;
}

OFCondition fragmentProblem(const std::string& what)
{
    return makeDCLSError(EDCLSE_CannotComputeNumberOfFragments, "Cannot find the fragments of JPEG-LS frames: " + what);
}

DcmPixelItem* itemAt(DcmPixelSequence& fragments, Uint32 index)
{
    DcmPixelItem* item = nullptr;
    return fragments.getItem(item, index).good() ? item : nullptr;
}
} // namespace

OFCondition mapFrames(DcmPixelSequence* fragments, Uint32 frames, bool ignoreOffsetTable,
                      std::vector<DJ2K::FragmentRange>& map)
{
    map.clear();
    if (fragments == nullptr)
        return EC_IllegalCall;
    const Uint32 items = static_cast<Uint32>(fragments->card());
    if (items < 2)
        return fragmentProblem("the pixel data holds no fragment after the offset table");
    DJ2K::FragmentReader reader;
    // Lengths are taken from item 1 on; an item that cannot be fetched is recorded as length 0,
    // which keeps the indices aligned.
    for (Uint32 k = 1; k < items; ++k)
    {
        DcmPixelItem* item = itemAt(*fragments, k);
        reader.lengths.push_back(item ? item->getLength() : 0u);
    }
    // The callbacks return nullopt for an unreadable item, leaving that case to the mapper.
    reader.startsFrame = [fragments](size_t k) -> std::optional<bool> {
        DcmPixelItem* item = itemAt(*fragments, static_cast<Uint32>(k + 1));
        if (item == nullptr)
            return std::nullopt;
        return startsStream(*item);
    };
    reader.offsetTable = [fragments]() -> std::optional<std::vector<Uint8>> {
        DcmPixelItem* table = itemAt(*fragments, 0);
        if (table == nullptr)
            return std::nullopt;
        std::vector<Uint8> bytes(table->getLength());
        // An empty offset table yields an empty vector, not nullopt; only a failed read yields
        // nullopt.
        if (!bytes.empty() && table->getPartialValue(bytes.data(), 0, table->getLength()).bad())
            return std::nullopt;
        return bytes;
    };
    map = DJ2K::mapFragmentsToFrames(frames, reader, !ignoreOffsetTable);
    // The mapper signals failure with a map whose size differs from `frames`, so the size
    // comparison is the only error check.
    if (map.size() != frames)
        return fragmentProblem("the pixel data's " + std::to_string(items - 1) + " fragments cannot be assigned to " +
                               std::to_string(frames) + " frames");
    return EC_Normal;
}

OFCondition frameBytes(DcmPixelSequence* fragments, const DJ2K::FragmentRange& range, Uint32 frameNo,
                       const Uint8*& data, size_t& size, std::vector<Uint8>& joined)
{
    data = nullptr;
    size = 0;
    joined.clear();
    if (fragments == nullptr)
        return EC_IllegalCall;
    for (size_t k = range.first; k < range.end; ++k)
    {
        DcmPixelItem* item = itemAt(*fragments, static_cast<Uint32>(k + 1));
        Uint8* bytes = nullptr;
        if (item == nullptr)
            return fragmentProblem("fragment " + std::to_string(k + 1) + " of frame " + std::to_string(frameNo + 1) +
                                   " cannot be read");
        const Uint32 length = item->getLength();
        // Zero-length fragments are skipped and add no bytes to the frame.
        if (length == 0)
            continue;
        if (item->getUint8Array(bytes).bad() || bytes == nullptr)
            return fragmentProblem("fragment " + std::to_string(k + 1) + " of frame " + std::to_string(frameNo + 1) +
                                   " cannot be read");
        // With exactly one fragment, `data` points into that item's own buffer without a copy and
        // stays valid only while the item does; with several fragments, the bytes are concatenated
        // into `joined`.
        if (range.end - range.first == 1)
        {
            data = bytes;
            size = length;
        }
        else
            joined.insert(joined.end(), bytes, bytes + length);
    }
    // When nothing was pointed to directly, for example a single empty fragment, `data` and `size`
    // describe `joined`, which may be empty with size 0.
    if (data == nullptr)
    {
        data = joined.data();
        size = joined.size();
    }
    return EC_Normal;
}

} // namespace DCLS
