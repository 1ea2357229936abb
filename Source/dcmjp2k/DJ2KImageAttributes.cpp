/*
 * Turns the result of the shared DcmCodecSupport pixel reader into DJ2K's frame layout and
 * attribute record, mapping its failures onto JPEG 2000 error codes. Also gives the size of all
 * frames together, capped at a 32-bit length.
 */
#include <dcmjp2k/DJ2KImageAttributes.h>

#include <dcmcodec/DcmCodecSupport.h>

#include <dcmtk/dcmdata/dcitem.h>


namespace DJ2K
{
OFCondition readImageAttributes(DcmItem* dataset, ImageAttributes& attributes)
{
    if (dataset == nullptr)
        return EC_IllegalCall;
    // Reset first, so a failed read leaves default values and nothing from an earlier image.
    attributes = ImageAttributes();
    DcmCodecSupport::ImagePixel image;
    // A layout the reader marks unsupported becomes EJ2KE_UnsupportedImageType; any other problem
    // becomes EJ2KE_ImageDataMismatch.
    if (const auto problem = DcmCodecSupport::readImagePixel(*dataset, "JPEG 2000", 1, image))
        return makeJ2KError(problem->unsupported ? EJ2KE_UnsupportedImageType : EJ2KE_ImageDataMismatch,
                            problem->text);
    FrameLayout& layout = attributes.layout;
    layout.rows = image.rows;
    layout.columns = image.columns;
    layout.samplesPerPixel = image.samplesPerPixel;
    layout.bitsAllocated = image.bitsAllocated;
    layout.bitsStored = image.bitsStored;
    layout.pixelSigned = image.pixelSigned;
    // Planar Configuration counts only with more than one sample; a value of 1 on one-sample data
    // is ignored.
    layout.colorByPlane = image.samplesPerPixel > 1 && image.planarConfiguration == 1;
    attributes.frames = image.frames;
    attributes.highBit = image.highBit;
    attributes.photometricInterpretation = image.photometricInterpretation;
    attributes.sopClassUID = image.sopClassUID;
    return EC_Normal;
}

Uint32 totalPixelBytes(const ImageAttributes& attributes)
{
    const Uint64 total = Uint64(attributes.layout.frameBytes()) * attributes.frames;
    // The product is taken in 64 bits. For example, 2,000,000,000 bytes per frame times 3 frames
    // exceeds 0xFFFFFFFE and yields 0.
    if (total == 0 || total > 0xFFFFFFFEull)
        return 0;
    return static_cast<Uint32>(total);
}

} // namespace DJ2K
