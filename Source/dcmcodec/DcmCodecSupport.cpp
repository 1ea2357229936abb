/*
 * Gives the codecs their shared dataset work. readImagePixel fills an ImagePixel and returns the
 * first problem it finds. pixelDataOwner finds the item that holds the pixel data, and
 * sopClassWantsColorByPlane picks the planar configuration by SOP class. recordLossyCompression
 * marks a dataset as lossy, and each of its writes runs only if the one before succeeded.
 * countValues and appendValue keep the backslash-separated ratio and method lists parallel.
 */
#include <dcmcodec/DcmCodecSupport.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/ofstd/ofstd.h>

#include <algorithm>

namespace DcmCodecSupport
{
namespace
{
size_t countValues(const OFString& text)
{
    // Counts one value more than there are backslashes: "A\\B" gives 2. An empty text gives 0, so
    // a lone empty value counts as none.
    return text.empty() ? 0 : size_t(std::count(text.begin(), text.end(), '\\')) + 1;
}

// `value` appended to the multi-valued text of `tag`, after padding that list with empty values
// to `valuesBefore` entries so that it stays parallel to another list.
OFCondition appendValue(DcmItem* dataset, const DcmTagKey& tag, const std::string& value, size_t valuesBefore)
{
    OFString list;
    dataset->findAndGetOFStringArray(tag, list);
    std::string text = list.c_str();
    // Pads with empty values up to valuesBefore. With list "A" and valuesBefore 2, the loop adds
    // "\\" and the next step adds another, so the result is "A\\\\M": the values A, empty and M.
    // With an empty list and valuesBefore 0, the result is just "M".
    for (size_t n = countValues(list); n < valuesBefore; ++n)
        text += n == 0 ? "" : "\\";
    // A separator is needed only when some value, even an empty padded one, comes before the new
    // value.
    if (!text.empty() || valuesBefore > 0)
        text += "\\";
    return dataset->putAndInsertString(tag, (text + value).c_str());
}

// Image Type value 1 becomes DERIVED. Without an Image Type DCMTK's helper would write
// a lone "DERIVED", which breaks the attribute's minimum of two values.
OFCondition markDerived(DcmItem* dataset)
{
    OFString imageType;
    if (dataset->findAndGetOFStringArray(DCM_ImageType, imageType).bad() || imageType.empty())
        return dataset->putAndInsertString(DCM_ImageType, "DERIVED\\SECONDARY");
    return DcmCodec::updateImageType(dataset);
}
} // namespace

std::optional<ImagePixelProblem> readImagePixel(DcmItem& dataset, const char* codec, Uint16 leastBitsStored,
                                                ImagePixel& image)
{
    // Resets the output so that nothing from an earlier call remains, and so that fields after a
    // failed required read keep the struct defaults.
    image = ImagePixel();
    Uint16 pixelRepresentation = 0;
    const struct
    {
        DcmTagKey tag;
        const char* name;
        Uint16* value;
    } required[] = {{DCM_SamplesPerPixel, "Samples per Pixel", &image.samplesPerPixel},
                    {DCM_Rows, "Rows", &image.rows},
                    {DCM_Columns, "Columns", &image.columns},
                    {DCM_BitsAllocated, "Bits Allocated", &image.bitsAllocated},
                    {DCM_BitsStored, "Bits Stored", &image.bitsStored},
                    {DCM_PixelRepresentation, "Pixel Representation", &pixelRepresentation}};
    // Stops at the first required attribute that is missing or unreadable; these problems are
    // never marked unsupported.
    for (const auto& attribute : required)
        if (dataset.findAndGetUint16(attribute.tag, *attribute.value).bad())
            return ImagePixelProblem{false, std::string("Missing or unreadable ") + attribute.name +
                                                " in the dataset of the " + codec + " image"};
    image.pixelSigned = pixelRepresentation != 0;
    if (dataset.findAndGetUint16(DCM_HighBit, image.highBit).bad())
        image.highBit = static_cast<Uint16>(image.bitsStored - 1);
    if (dataset.findAndGetUint16(DCM_PlanarConfiguration, image.planarConfiguration).bad() ||
        image.planarConfiguration > 1)
        image.planarConfiguration = 2;
    Sint32 frames = 1;
    // A Number of Frames that is absent, unreadable, 0 or negative becomes 1.
    if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    image.frames = static_cast<Uint32>(frames);
    dataset.findAndGetOFString(DCM_PhotometricInterpretation, image.photometricInterpretation);
    dataset.findAndGetOFString(DCM_SOPClassUID, image.sopClassUID);

    if (image.rows == 0 || image.columns == 0)
        return ImagePixelProblem{false, std::string("Rows and Columns of a ") + codec + " image must not be 0"};
    // Sample counts and Bits Allocated outside what the codecs take are flagged unsupported; a bad
    // size or Bits Stored is flagged as a plain error.
    if (image.samplesPerPixel != 1 && image.samplesPerPixel != 3)
        return ImagePixelProblem{true, std::string(codec) + " images with " + std::to_string(image.samplesPerPixel) +
                                           " samples per pixel are not supported (1 or 3 only)"};
    if (image.bitsAllocated != 8 && image.bitsAllocated != 16)
        return ImagePixelProblem{true, std::string(codec) + " images with Bits Allocated " +
                                           std::to_string(image.bitsAllocated) + " are not supported (8 or 16 only)"};
    // With leastBitsStored 2 and Bits Allocated 8, Bits Stored values from 2 to 8 pass.
    if (image.bitsStored < leastBitsStored || image.bitsStored > image.bitsAllocated)
        return ImagePixelProblem{false, "Bits Stored " + std::to_string(image.bitsStored) +
                                            " does not fit Bits Allocated " + std::to_string(image.bitsAllocated)};
    return std::nullopt;
}

DcmItem* pixelDataOwner(const DcmStack& objStack)
{
    // Works on a copy so the caller's stack is left unchanged; after the top pops off, the next
    // entry is the element's parent.
    DcmStack localStack(objStack);
    (void)localStack.pop(); // the pixel data element itself
    DcmObject* owner = localStack.pop();
    // Only a dataset or an item counts as the owner; any other parent, or an empty stack, gives
    // null.
    if (owner == nullptr || (owner->ident() != EVR_dataset && owner->ident() != EVR_item))
        return nullptr;
    return static_cast<DcmItem*>(owner);
}

bool sopClassWantsColorByPlane(const OFString& sopClassUID, const OFString& photometricInterpretation)
{
    if (sopClassUID == UID_RETIRED_HardcopyColorImageStorage)
        return true;
    if (photometricInterpretation == "YBR_FULL")
        return sopClassUID == UID_UltrasoundMultiframeImageStorage || sopClassUID == UID_UltrasoundImageStorage ||
               sopClassUID == UID_RETIRED_UltrasoundMultiframeImageStorage ||
               sopClassUID == UID_RETIRED_UltrasoundImageStorage;
    return false;
}

std::string formatRatio(double ratio)
{
    char buffer[64];
    // Five significant digits in the general format: 12.3456789 is written as "12.346".
    OFStandard::ftoa(buffer, sizeof(buffer), ratio, OFStandard::ftoa_uppercase, 0, 5);
    return buffer;
}

OFCondition recordLossyCompression(DcmItem* dataset, const std::string& description, double ratio, const char* method)
{
    // The Derivation Description text is built even if markDerived failed, but it is written only
    // if markDerived succeeded.
    OFCondition result = markDerived(dataset);
    std::string text = description;
    OFString old;
    if (dataset->findAndGetOFStringArray(DCM_DerivationDescription, old).good() && !old.empty())
    {
        text += " [" + std::string(old.c_str()) + "]";
        // Once the old description is appended in brackets, the text is cut to 1020 characters and
        // "...]" is added, giving exactly 1024.
        if (text.size() > 1024) // ST holds at most 1024 characters
        {
            text.erase(1020);
            text += "...]";
        }
    }
    if (result.good())
        result = dataset->putAndInsertString(DCM_DerivationDescription, text.c_str());
    if (result.good())
        result = DcmCodec::insertCodeSequence(dataset, DCM_DerivationCodeSequence, "DCM", "113040",
                                              "Lossy Compression");
    if (result.good())
        result = dataset->putAndInsertString(DCM_LossyImageCompression, "01");
    // Ratio and method are parallel lists: the method list is padded to the ratios before it.
    OFString ratios;
    dataset->findAndGetOFStringArray(DCM_LossyImageCompressionRatio, ratios);
    // The ratios are counted before the new one is appended, so the method pads to match them:
    // with 2 earlier ratios, the method becomes the third value, in line with the new ratio.
    const size_t priorRatios = countValues(ratios);
    if (result.good())
        result = appendValue(dataset, DCM_LossyImageCompressionRatio, formatRatio(ratio), 0);
    if (result.good())
        result = appendValue(dataset, DCM_LossyImageCompressionMethod, method, priorRatios);
    return result;
}
} // namespace DcmCodecSupport
