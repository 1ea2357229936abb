/*
 * Builds the read-only settings shared by the JPEG-LS codecs. One constructor fills the encoder's
 * fields, the other the decoder's. Every field a constructor leaves out keeps its in-class
 * default. clone copies all fields, so a copy keeps both groups.
 */
#include <dcmcharls/DCLSCodecParameter.h>

DCLSCodecParameter::DCLSCodecParameter(Uint16 t1, Uint16 t2, Uint16 t3, Uint16 reset, Uint32 fragmentSize,
                                       OFBool createOffsetTable, DCLS_UIDCreation uidCreation, OFBool convertToSC,
                                       DCLS_InterleaveMode interleaveMode, OFBool padWithFF)
    : DcmCodecParameter()
    , t1_(t1)
    , t2_(t2)
    , t3_(t3)
    , reset_(reset)
    , fragmentSize_(fragmentSize)
    , createOffsetTable_(createOffsetTable)
    , uidCreation_(uidCreation)
    , convertToSC_(convertToSC)
    , interleaveMode_(interleaveMode)
    , padWithFF_(padWithFF)
{
}

// Encoder fields such as the thresholds and fragmentSize stay at their defaults here.
DCLSCodecParameter::DCLSCodecParameter(DCLS_UIDCreation uidCreation, DCLS_PlanarConfiguration planarConfiguration,
                                       OFBool ignoreOffsetTable)
    : DcmCodecParameter()
    , uidCreation_(uidCreation)
    , planarConfiguration_(planarConfiguration)
    , ignoreOffsetTable_(ignoreOffsetTable)
{
}

DCLSCodecParameter::DCLSCodecParameter(const DCLSCodecParameter& other) = default;

DCLSCodecParameter::~DCLSCodecParameter() = default;

// The caller owns the copy returned.
DcmCodecParameter* DCLSCodecParameter::clone() const
{
    return new DCLSCodecParameter(*this);
}

const char* DCLSCodecParameter::className() const
{
    return "DCLSCodecParameter";
}
