#include <dcmcharls/DCLSImageAttributes.h>

#include <dcmcodec/DcmCodecSupport.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <string>

namespace DCLS
{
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
    layout.colorByPlane = image.samplesPerPixel > 1 && image.planarConfiguration == 1;
    attributes.bitsStored = image.bitsStored;
    attributes.highBit = image.highBit;
    attributes.pixelSigned = image.pixelSigned;
    attributes.planarConfigurationStated = image.planarConfiguration <= 1;
    attributes.frames = image.frames;
    attributes.photometricInterpretation = image.photometricInterpretation;
    attributes.sopClassUID = image.sopClassUID;
    return EC_Normal;
}

namespace
{
bool startsStream(DcmPixelItem* item)
{
    Uint8 start[2] = {0, 0};
    return item->getLength() >= 2 && item->getPartialValue(start, 0, 2).good() && start[0] == 0xFF &&
           start[1] == 0xD8;
}

OFCondition fragmentProblem(Uint32 frameNo, const std::string& what)
{
    return makeDCLSError(EDCLSE_CannotComputeNumberOfFragments,
                         "Cannot find the fragments of JPEG-LS frame " + std::to_string(frameNo + 1) + ": " + what);
}
} // namespace

OFCondition frameBytes(DcmPixelSequence* fragments, Uint32 frames, Uint32 frameNo, bool ignoreOffsetTable,
                       Uint32& startFragment, const Uint8*& data, size_t& size, std::vector<Uint8>& joined)
{
    data = nullptr;
    size = 0;
    joined.clear();
    if (fragments == nullptr)
        return EC_IllegalCall;
    const Uint32 items = static_cast<Uint32>(fragments->card());
    if (items < 2)
        return fragmentProblem(frameNo, "the pixel data holds no fragment after the offset table");
    if (startFragment == 0)
    {
        if (frameNo == 0)
            startFragment = 1;
        else if (items - 1 == frames)
            startFragment = frameNo + 1;
        else if (ignoreOffsetTable ||
                 DcmCodec::determineStartFragment(frameNo, static_cast<Sint32>(frames), fragments, startFragment).bad())
            return fragmentProblem(frameNo, "the offset table does not tell where it starts");
    }
    if (startFragment < 1 || startFragment >= items)
        return fragmentProblem(frameNo, "fragment " + std::to_string(startFragment) + " is not there");

    Uint32 end = startFragment + 1;
    if (frames == 1)
        end = items;
    else
        while (end < items)
        {
            DcmPixelItem* item = nullptr;
            if (fragments->getItem(item, end).bad() || item == nullptr || startsStream(item))
                break;
            ++end;
        }
    for (Uint32 k = startFragment; k < end; ++k)
    {
        DcmPixelItem* item = nullptr;
        Uint8* bytes = nullptr;
        if (fragments->getItem(item, k).bad() || item == nullptr)
            return fragmentProblem(frameNo, "fragment " + std::to_string(k) + " cannot be read");
        const Uint32 length = item->getLength();
        if (length == 0)
            continue;
        if (item->getUint8Array(bytes).bad() || bytes == nullptr)
            return fragmentProblem(frameNo, "fragment " + std::to_string(k) + " cannot be read");
        if (end - startFragment == 1)
        {
            data = bytes;
            size = length;
        }
        else
            joined.insert(joined.end(), bytes, bytes + length);
    }
    if (data == nullptr)
    {
        data = joined.data();
        size = joined.size();
    }
    startFragment = end;
    return EC_Normal;
}

} // namespace DCLS
