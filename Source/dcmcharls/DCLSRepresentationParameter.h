#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpixel.h>

/// Representation parameter of the JPEG-LS transfer syntaxes: the near-lossless syntax
/// "1.2.840.10008.1.2.4.81" codes with the largest deviation NEAR it holds unless the lossless
/// process is asked for; the lossless syntax "1.2.840.10008.1.2.4.80" ignores both.
class DCLSRepresentationParameter : public DcmRepresentationParameter
{
public:
    explicit DCLSRepresentationParameter(Uint16 nearLosslessDeviation = 2, OFBool losslessProcess = OFTrue);
    DCLSRepresentationParameter(const DCLSRepresentationParameter& other);
    ~DCLSRepresentationParameter() override;

    DcmRepresentationParameter* clone() const override;
    const char* className() const override;
    /// Equal when the other parameter is of this class and codes alike (NEAR counts only for
    /// the near-lossless process).
    OFBool operator==(const DcmRepresentationParameter& arg) const override;

    Uint16 nearLosslessDeviation() const { return nearLosslessDeviation_; }
    OFBool useLosslessProcess() const { return losslessProcess_; }

private:
    Uint16 nearLosslessDeviation_;
    OFBool losslessProcess_;
};
