/*
 * Registers the JPEG-LS decoders and encoders with DCMTK's global codec list, and removes them
 * again. Each side lives in one function-local static Registered object. That object owns one
 * codec parameter, one representation parameter, a lossless codec and a near-lossless codec, all
 * created together by add and freed together by remove. Both codecs are registered against the
 * same parameter objects. A mutex serialises add, remove and present, so any add after the first
 * does nothing until remove runs.
 */
#include <dcmcharls/DCLSCharls.h>
#include <dcmcharls/DCLSCodecParameter.h>
#include <dcmcharls/DCLSDecoder.h>
#include <dcmcharls/DCLSDecoderRegistration.h>
#include <dcmcharls/DCLSEncoder.h>
#include <dcmcharls/DCLSEncoderRegistration.h>
#include <dcmcharls/DCLSRepresentationParameter.h>

#include <memory>
#include <mutex>

namespace
{
/// One registration of a lossless and a near-lossless codec with their shared parameters.
template <class Lossless, class NearLossless>
class Registered
{
public:
    template <class... Arguments>
    void add(Arguments&&... arguments)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A repeated registerCodecs call returns here and its arguments are ignored; to change the
        // settings, clean up first and then register again.
        if (parameter_)
            return;
        parameter_ = std::make_unique<DCLSCodecParameter>(std::forward<Arguments>(arguments)...);
        representation_ = std::make_unique<DCLSRepresentationParameter>();
        lossless_ = std::make_unique<Lossless>();
        nearLossless_ = std::make_unique<NearLossless>();
        // The codec list gets raw pointers; they stay valid while the unique_ptr members hold
        // them, which is until remove resets them.
        DcmCodecList::registerCodec(lossless_.get(), representation_.get(), parameter_.get());
        DcmCodecList::registerCodec(nearLossless_.get(), representation_.get(), parameter_.get());
    }

    void remove()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!parameter_)
            return;
        // Deregistering comes before the resets so that the list never points at codecs that have
        // already been freed.
        DcmCodecList::deregisterCodec(lossless_.get());
        DcmCodecList::deregisterCodec(nearLossless_.get());
        lossless_.reset();
        nearLossless_.reset();
        representation_.reset();
        parameter_.reset();
    }

    bool present()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return parameter_ != nullptr;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<DCLSCodecParameter> parameter_;
    std::unique_ptr<DCLSRepresentationParameter> representation_;
    std::unique_ptr<Lossless> lossless_;
    std::unique_ptr<NearLossless> nearLossless_;
};

Registered<DCLSLosslessDecoder, DCLSNearLosslessDecoder>& decoders()
{
    // A function-local static is built on its first call, and C++11 makes that initialisation
    // thread-safe; every call then returns the same object.
    static Registered<DCLSLosslessDecoder, DCLSNearLosslessDecoder> registered;
    return registered;
}

Registered<DCLSLosslessEncoder, DCLSNearLosslessEncoder>& encoders()
{
    static Registered<DCLSLosslessEncoder, DCLSNearLosslessEncoder> registered;
    return registered;
}
} // namespace

void DCLSDecoderRegistration::registerCodecs(DCLS_UIDCreation uidCreation, DCLS_PlanarConfiguration planarConfiguration,
                                             OFBool ignoreOffsetTable)
{
    decoders().add(uidCreation, planarConfiguration, ignoreOffsetTable);
}

void DCLSDecoderRegistration::cleanup()
{
    decoders().remove();
}

OFBool DCLSDecoderRegistration::isRegistered()
{
    return decoders().present();
}

OFString DCLSDecoderRegistration::getLibraryVersionString()
{
    return DCLS::libraryVersion();
}

void DCLSEncoderRegistration::registerCodecs(Uint16 t1, Uint16 t2, Uint16 t3, Uint16 reset, Uint32 fragmentSize,
                                             OFBool createOffsetTable, DCLS_UIDCreation uidCreation,
                                             OFBool convertToSC, DCLS_InterleaveMode interleaveMode, OFBool padWithFF)
{
    encoders().add(t1, t2, t3, reset, fragmentSize, createOffsetTable, uidCreation, convertToSC, interleaveMode,
                   padWithFF);
}

void DCLSEncoderRegistration::cleanup()
{
    encoders().remove();
}

OFBool DCLSEncoderRegistration::isRegistered()
{
    return encoders().present();
}
