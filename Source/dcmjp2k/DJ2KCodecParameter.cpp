/*
 * Holds the JPEG 2000 encoder and decoder settings in one class. Each constructor sets only its
 * own side's members, and the other members keep their in-class defaults. clone returns a new heap
 * copy made by the defaulted copy constructor. effectiveThreads turns a requested count of 0 into
 * the processor count.
 */
#include <dcmjp2k/DJ2KCodecParameter.h>

#include <thread>

DJ2KCodecParameter::DJ2KCodecParameter(Uint16 codeBlockWidth, Uint16 codeBlockHeight,
                                       J2K_ProgressionOrder progressionOrder,
                                       J2K_MultiComponentTransform multiComponentTransform, OFBool createOffsetTable,
                                       J2K_UIDCreation uidCreation, OFBool convertToSC, Uint16 threads)
    : DcmCodecParameter()
    , codeBlockWidth_(codeBlockWidth)
    , codeBlockHeight_(codeBlockHeight)
    , progressionOrder_(progressionOrder)
    , multiComponentTransform_(multiComponentTransform)
    , createOffsetTable_(createOffsetTable)
    , uidCreation_(uidCreation)
    , convertToSC_(convertToSC)
    , threads_(threads)
{
}

// The code-block size, progression order, component transform, offset-table and SC options keep
// their defaults here: 64 by 64, LRCP, multi-component, true and false.
DJ2KCodecParameter::DJ2KCodecParameter(J2K_UIDCreation uidCreation, J2K_PlanarConfiguration planarConfiguration,
                                       J2K_PhotometricHandling photometricHandling, OFBool ignoreOffsetTable,
                                       Uint16 threads)
    : DcmCodecParameter()
    , uidCreation_(uidCreation)
    , planarConfiguration_(planarConfiguration)
    , photometricHandling_(photometricHandling)
    , ignoreOffsetTable_(ignoreOffsetTable)
    , threads_(threads)
{
}

DJ2KCodecParameter::DJ2KCodecParameter(const DJ2KCodecParameter& other) = default;

DJ2KCodecParameter::~DJ2KCodecParameter() = default;

DcmCodecParameter* DJ2KCodecParameter::clone() const
{
    return new DJ2KCodecParameter(*this);
}

const char* DJ2KCodecParameter::className() const
{
    return "DJ2KCodecParameter";
}

unsigned DJ2KCodecParameter::effectiveThreads() const
{
    if (threads_ > 0)
        return threads_;
    // hardware_concurrency returns 0 when the count is unknown, so 1 is used in that case.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}
