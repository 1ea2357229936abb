/*
 * Holds the NEAR deviation and the lossless-process flag that choose how a JPEG-LS codec codes,
 * with the clone, class name and equality that DCMTK uses to match representations.
 */
#include <dcmcharls/DCLSRepresentationParameter.h>

#include <cstring>

DCLSRepresentationParameter::DCLSRepresentationParameter(Uint16 nearLosslessDeviation, OFBool losslessProcess)
    : DcmRepresentationParameter()
    , nearLosslessDeviation_(nearLosslessDeviation)
    , losslessProcess_(losslessProcess)
{
}

DCLSRepresentationParameter::DCLSRepresentationParameter(const DCLSRepresentationParameter& other) = default;

DCLSRepresentationParameter::~DCLSRepresentationParameter() = default;

DcmRepresentationParameter* DCLSRepresentationParameter::clone() const
{
    return new DCLSRepresentationParameter(*this);
}

const char* DCLSRepresentationParameter::className() const
{
    return "DCLSRepresentationParameter";
}

OFBool DCLSRepresentationParameter::operator==(const DcmRepresentationParameter& arg) const
{
    const char* argName = arg.className();
    // The class names are compared first, so the static_cast below only runs on a
    // DCLSRepresentationParameter; a null name makes the result unequal.
    if (argName == nullptr || std::strcmp(argName, className()) != 0)
        return OFFalse;
    const auto& other = static_cast<const DCLSRepresentationParameter&>(arg);
    // If either side asks for the lossless process, NEAR is not compared: (2, true) equals (5,
    // true), while (2, true) differs from (2, false).
    if (losslessProcess_ || other.losslessProcess_)
        return losslessProcess_ == other.losslessProcess_;
    return nearLosslessDeviation_ == other.nearLosslessDeviation_;
}
