#include <dcmcharls/DCLSImageAttributes.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <string>
#include <utility>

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
    FrameLayout& layout = attributes.layout;
    Uint16 pixelRepresentation = 0;
    const std::pair<DcmTagKey, Uint16*> required[] = {{DCM_SamplesPerPixel, &layout.samplesPerPixel},
                                                      {DCM_Rows, &layout.rows},
                                                      {DCM_Columns, &layout.columns},
                                                      {DCM_BitsAllocated, &layout.bitsAllocated},
                                                      {DCM_BitsStored, &attributes.bitsStored},
                                                      {DCM_PixelRepresentation, &pixelRepresentation}};
    for (const auto& [tag, value] : required)
        if (dataset->findAndGetUint16(tag, *value).bad())
            return makeDCLSError(EDCLSE_ImageDataMismatch, std::string("Missing or unreadable ") +
                                                               DcmTag(tag).getTagName() +
                                                               " in the dataset of the JPEG-LS image");
    attributes.pixelSigned = pixelRepresentation != 0;
    if (dataset->findAndGetUint16(DCM_HighBit, attributes.highBit).bad())
        attributes.highBit = static_cast<Uint16>(attributes.bitsStored - 1);

    Uint16 planarConfiguration = 2;
    if (dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration).good() && planarConfiguration <= 1)
        attributes.planarConfigurationStated = true;
    layout.colorByPlane = layout.samplesPerPixel > 1 && planarConfiguration == 1;

    Sint32 frames = 1;
    if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    attributes.frames = static_cast<Uint32>(frames);

    const char* text = nullptr;
    if (dataset->findAndGetString(DCM_PhotometricInterpretation, text).good() && text)
        attributes.photometricInterpretation = text;
    text = nullptr;
    if (dataset->findAndGetString(DCM_SOPClassUID, text).good() && text)
        attributes.sopClassUID = text;

    if (layout.rows == 0 || layout.columns == 0)
        return makeDCLSError(EDCLSE_ImageDataMismatch, "Rows and Columns of a JPEG-LS image must not be 0");
    if (layout.samplesPerPixel != 1 && layout.samplesPerPixel != 3)
        return makeDCLSError(EDCLSE_UnsupportedImageType, "JPEG-LS images with " +
                                                              std::to_string(layout.samplesPerPixel) +
                                                              " samples per pixel are not supported (1 or 3 only)");
    if (layout.bitsAllocated != 8 && layout.bitsAllocated != 16)
        return makeDCLSError(EDCLSE_UnsupportedImageType, "JPEG-LS images with Bits Allocated " +
                                                              std::to_string(layout.bitsAllocated) +
                                                              " are not supported (8 or 16 only)");
    if (attributes.bitsStored < 2 || attributes.bitsStored > layout.bitsAllocated)
        return makeDCLSError(EDCLSE_ImageDataMismatch, "Bits Stored " + std::to_string(attributes.bitsStored) +
                                                           " does not fit Bits Allocated " +
                                                           std::to_string(layout.bitsAllocated));
    return EC_Normal;
}

DcmItem* pixelDataOwner(const DcmStack& objStack)
{
    DcmStack localStack(objStack);
    (void)localStack.pop(); // the pixel data element itself
    DcmObject* owner = localStack.pop();
    if (owner == nullptr || (owner->ident() != EVR_dataset && owner->ident() != EVR_item))
        return nullptr;
    return static_cast<DcmItem*>(owner);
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
