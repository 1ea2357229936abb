/*
 * Mirrors the decoder registration for the encoders: one mutex guards file-scope owners of the
 * codec parameter, a default representation parameter and the two encoders. registerCodecs creates
 * and registers all of them once, and cleanup deregisters before deleting. A non-null encoder
 * parameter is the registered flag.
 */
#include <dcmjp2k/DJ2KEncoderRegistration.h>

#include <dcmjp2k/DJ2KCodecParameter.h>
#include <dcmjp2k/DJ2KEncoder.h>
#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <dcmtk/dcmdata/dccodec.h>

#include <openjpeg.h>

#include <memory>
#include <mutex>

namespace
{
std::mutex registrationMutex;
std::unique_ptr<DJ2KCodecParameter> encoderParameter;
std::unique_ptr<DJ2KRepresentationParameter> defaultRepresentation;
std::unique_ptr<DJ2KLosslessEncoder> losslessEncoder;
std::unique_ptr<DJ2KLossyEncoder> lossyEncoder;
} // namespace

void DJ2KEncoderRegistration::registerCodecs(Uint16 codeBlockWidth, Uint16 codeBlockHeight,
                                             J2K_ProgressionOrder progressionOrder,
                                             J2K_MultiComponentTransform multiComponentTransform,
                                             OFBool createOffsetTable, J2K_UIDCreation uidCreation,
                                             OFBool convertToSC, Uint16 threads)
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    // A repeated call returns here, so encoders the codec list still holds are not replaced and
    // destroyed.
    if (encoderParameter)
        return;
    encoderParameter.reset(new DJ2KCodecParameter(codeBlockWidth, codeBlockHeight, progressionOrder,
                                                  multiComponentTransform, createOffsetTable, uidCreation,
                                                  convertToSC, threads));
    // This default representation parameter is shared by both encoders, and the lossy encoder's
    // ratio comes from it when the caller gives none.
    defaultRepresentation.reset(new DJ2KRepresentationParameter());
    losslessEncoder.reset(new DJ2KLosslessEncoder());
    lossyEncoder.reset(new DJ2KLossyEncoder());
    DcmCodecList::registerCodec(losslessEncoder.get(), defaultRepresentation.get(), encoderParameter.get());
    DcmCodecList::registerCodec(lossyEncoder.get(), defaultRepresentation.get(), encoderParameter.get());
}

void DJ2KEncoderRegistration::cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (!encoderParameter)
        return;
    // Deregistering first ensures the list never points at the deleted encoders.
    DcmCodecList::deregisterCodec(losslessEncoder.get());
    DcmCodecList::deregisterCodec(lossyEncoder.get());
    losslessEncoder.reset();
    lossyEncoder.reset();
    // Both parameter objects are freed only after the encoders that referenced them are gone.
    defaultRepresentation.reset();
    encoderParameter.reset();
}

OFBool DJ2KEncoderRegistration::isRegistered()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    return encoderParameter != nullptr;
}

OFString DJ2KEncoderRegistration::getLibraryVersionString()
{
    return OFString("OpenJPEG ") + opj_version();
}
