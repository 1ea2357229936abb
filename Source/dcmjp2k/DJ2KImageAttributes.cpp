#include <dcmjp2k/DJ2KImageAttributes.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <string>

namespace DJ2K
{
namespace
{
OFCondition requireUint16(DcmItem* dataset, const DcmTagKey& tag, const char* name, Uint16& value)
{
    if (dataset->findAndGetUint16(tag, value).bad())
        return makeJ2KError(EJ2KE_ImageDataMismatch, std::string("Missing or unreadable ") + name +
                                                         " in the dataset of the JPEG 2000 image");
    return EC_Normal;
}
} // namespace

OFCondition readImageAttributes(DcmItem* dataset, ImageAttributes& attributes)
{
    if (dataset == nullptr)
        return EC_IllegalCall;
    attributes = ImageAttributes();
    FrameLayout& layout = attributes.layout;
    Uint16 pixelRepresentation = 0;
    OFCondition result = requireUint16(dataset, DCM_SamplesPerPixel, "Samples per Pixel", layout.samplesPerPixel);
    if (result.good())
        result = requireUint16(dataset, DCM_Rows, "Rows", layout.rows);
    if (result.good())
        result = requireUint16(dataset, DCM_Columns, "Columns", layout.columns);
    if (result.good())
        result = requireUint16(dataset, DCM_BitsAllocated, "Bits Allocated", layout.bitsAllocated);
    if (result.good())
        result = requireUint16(dataset, DCM_BitsStored, "Bits Stored", layout.bitsStored);
    if (result.good())
        result = requireUint16(dataset, DCM_PixelRepresentation, "Pixel Representation", pixelRepresentation);
    if (result.bad())
        return result;
    layout.pixelSigned = pixelRepresentation != 0;

    if (dataset->findAndGetUint16(DCM_HighBit, attributes.highBit).bad())
        attributes.highBit = static_cast<Uint16>(layout.bitsStored - 1);

    Uint16 planarConfiguration = 0;
    if (dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration).good())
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
        return makeJ2KError(EJ2KE_ImageDataMismatch, "Rows and Columns of a JPEG 2000 image must not be 0");
    if (layout.samplesPerPixel != 1 && layout.samplesPerPixel != 3)
        return makeJ2KError(EJ2KE_UnsupportedImageType, "JPEG 2000 images with " +
                                                            std::to_string(layout.samplesPerPixel) +
                                                            " samples per pixel are not supported (1 or 3 only)");
    if (layout.bitsAllocated != 8 && layout.bitsAllocated != 16)
        return makeJ2KError(EJ2KE_UnsupportedImageType, "JPEG 2000 images with Bits Allocated " +
                                                            std::to_string(layout.bitsAllocated) +
                                                            " are not supported (8 or 16 only)");
    if (layout.bitsStored < 1 || layout.bitsStored > layout.bitsAllocated)
        return makeJ2KError(EJ2KE_ImageDataMismatch, "Bits Stored " + std::to_string(layout.bitsStored) +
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

Uint32 totalPixelBytes(const ImageAttributes& attributes)
{
    const Uint64 total = Uint64(attributes.layout.frameBytes()) * attributes.frames;
    if (total == 0 || total > 0xFFFFFFFEull)
        return 0;
    return static_cast<Uint32>(total);
}

} // namespace DJ2K
