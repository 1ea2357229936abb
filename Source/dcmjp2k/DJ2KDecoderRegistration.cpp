/*
 * Keeps one process-wide lossless decoder, one lossy decoder and their shared codec parameter in
 * file-scope owners guarded by a single mutex, and hands them to DCMTK's codec list.
 * registerCodecs creates all three and registers them, and cleanup deregisters before destroying,
 * so the list is never left pointing at deleted objects. A non-null parameter is what marks the
 * decoders as registered. decodeFrame picks the decoder under the lock but decodes after releasing
 * it, with its own copy of the registered settings, so calls from several threads run at the same
 * time.
 */
#include <dcmjp2k/DJ2KDecoderRegistration.h>

#include <dcmjp2k/DJ2KCodecParameter.h>
#include <dcmjp2k/DJ2KDecoder.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcerror.h>

#include <openjpeg.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace
{
// Guards the three owners below; a non-null decoderParameter is the registered state that every
// function here checks.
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
    // A repeated call returns here; resetting the owners instead would destroy decoders the codec
    // list still holds.
    if (decoderParameter)
        return;
    decoderParameter.reset(
        new DJ2KCodecParameter(uidCreation, planarConfiguration, photometricHandling, ignoreOffsetTable, threads));
    losslessDecoder.reset(new DJ2KLosslessDecoder());
    lossyDecoder.reset(new DJ2KLossyDecoder());
    // Both decoders share one parameter object, so it must outlive both registrations; decoders
    // take no representation parameter.
    DcmCodecList::registerCodec(losslessDecoder.get(), nullptr, decoderParameter.get());
    DcmCodecList::registerCodec(lossyDecoder.get(), nullptr, decoderParameter.get());
}

void DJ2KDecoderRegistration::cleanup()
{
    std::lock_guard<std::mutex> lock(registrationMutex);
    if (!decoderParameter)
        return;
    // Deregistering first ensures DCMTK never holds a pointer to a decoder that the resets below
    // delete.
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

OFCondition DJ2KDecoderRegistration::decodeFrame(E_TransferSyntax xfer, DcmPixelSequence* fragments, DcmItem* dataset,
                                                 Uint32 frameNo, Uint32& startFragment, void* buffer, Uint32 bufSize,
                                                 OFString& decompressedColorModel, Uint16 threads,
                                                 std::vector<std::string>& warnings)
{
    const DJ2KDecoderBase* decoder = nullptr;
    std::unique_ptr<DJ2KCodecParameter> parameter;
    {
        std::lock_guard<std::mutex> lock(registrationMutex);
        if (!decoderParameter)
            return EC_IllegalCall;
        // Only these two syntaxes map to a decoder; any other, e.g. an uncompressed syntax,
        // returns EC_IllegalCall without decoding.
        if (xfer == EXS_JPEG2000LosslessOnly)
            decoder = losslessDecoder.get();
        else if (xfer == EXS_JPEG2000)
            decoder = lossyDecoder.get();
        else
            return EC_IllegalCall;
        // The copy carries the registered options but the caller's thread count, raised to at
        // least 1. So threads 0 becomes 1 here, not one per processor as at registration. The copy
        // belongs to this call and is unaffected by later registration changes.
        parameter.reset(new DJ2KCodecParameter(decoderParameter->uidCreation(), decoderParameter->planarConfiguration(),
                                               decoderParameter->photometricHandling(),
                                               decoderParameter->ignoreOffsetTable(), std::max<Uint16>(threads, 1)));
    }
    // Runs outside the lock so several callers decode at once; the raw decoder pointer stays valid
    // only while no cleanup() runs.
    return decoder->decodeFrameWarning(fragments, parameter.get(), dataset, frameNo, startFragment, buffer, bufSize,
                                       decompressedColorModel, warnings);
}

OFString DJ2KDecoderRegistration::getLibraryVersionString()
{
    return OFString("OpenJPEG ") + opj_version();
}
