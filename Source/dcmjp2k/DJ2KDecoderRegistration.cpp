#include <dcmjp2k/DJ2KDecoderRegistration.h>

#include <dcmjp2k/DJ2KCodecParameter.h>
#include <dcmjp2k/DJ2KDecoder.h>

#include <dcmtk/dcmdata/dccodec.h>

#include <openjpeg.h>

#include <memory>
#include <mutex>

namespace
{
std::mutex registrationMutex;
std::unique_ptr<DJ2KCodecParameter> decoderParameter;
std::unique_ptr<DJ2KLosslessDecoder> losslessDecoder;
std::unique_ptr<DJ2KLossyDecoder> lossyDecoder;
} // namespace

void DJ2KDecoderRegistration::registerCodecs(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planarConfiguration,
                                             J2K_PhotometricHandling photometricHandling, OFBool ignoreOffsetTable,
                                             Uint16 threads)
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (decoderParameter)
        return;
    decoderParameter.reset(
        new DJ2KCodecParameter(uidCreation, planarConfiguration, photometricHandling, ignoreOffsetTable, threads));
    losslessDecoder.reset(new DJ2KLosslessDecoder());
    lossyDecoder.reset(new DJ2KLossyDecoder());
    DcmCodecList::registerCodec(losslessDecoder.get(), nullptr, decoderParameter.get());
    DcmCodecList::registerCodec(lossyDecoder.get(), nullptr, decoderParameter.get());
}

void DJ2KDecoderRegistration::cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (!decoderParameter)
        return;
    DcmCodecList::deregisterCodec(losslessDecoder.get());
    DcmCodecList::deregisterCodec(lossyDecoder.get());
    losslessDecoder.reset();
    lossyDecoder.reset();
    decoderParameter.reset();
}

OFBool DJ2KDecoderRegistration::isRegistered()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    return decoderParameter != nullptr;
}

OFString DJ2KDecoderRegistration::getLibraryVersionString()
{
    return OFString("OpenJPEG ") + opj_version();
}
