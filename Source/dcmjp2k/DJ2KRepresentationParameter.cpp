/*
 * Builds and compares the representation parameter of lossy JPEG 2000. The text is parsed into a
 * target ratio once, at construction, and both are kept side by side. The copy constructor and
 * clone copy text, ratio and thread count. Equality looks only at the ratio, so parameters made
 * from "11" and "11.0" compare equal.
 */
#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <dcmtk/ofstd/ofstd.h>

#include <cmath>

namespace
{
// Every text that does not parse to a finite number above 1 gives 0, the "no rate target" value:
// "1", "0.5" and "abc" give 0, while "11" gives 11.
double parseRatio(const OFString& text)
{
    OFBool ok = OFFalse;
    const double value = OFStandard::atof(text.c_str(), &ok);
    if (!ok || !std::isfinite(value) || value <= 1.0)
        return 0.0;
    return value;
}
} // namespace

DJ2KRepresentationParameter::DJ2KRepresentationParameter()
    : DcmRepresentationParameter()
    , text_("11")
    , ratio_(defaultCompressionRatio)
{
}

DJ2KRepresentationParameter::DJ2KRepresentationParameter(const OFString& text)
    : DcmRepresentationParameter()
    , text_(text)
    , ratio_(parseRatio(text))
{
}

DJ2KRepresentationParameter::DJ2KRepresentationParameter(const char* text)
    : DJ2KRepresentationParameter(OFString(text ? text : ""))
{
}

DJ2KRepresentationParameter::DJ2KRepresentationParameter(const DJ2KRepresentationParameter& other)
    : DcmRepresentationParameter(other)
    , text_(other.text_)
    , ratio_(other.ratio_)
    , threads_(other.threads_)
{
}

DJ2KRepresentationParameter::~DJ2KRepresentationParameter() = default;

DcmRepresentationParameter* DJ2KRepresentationParameter::clone() const
{
    return new DJ2KRepresentationParameter(*this);
}

const char* DJ2KRepresentationParameter::className() const
{
    return "DJ2KRepresentationParameter";
}

OFBool DJ2KRepresentationParameter::operator==(const DcmRepresentationParameter& arg) const
{
    const char* argName = arg.className();
    // The class-name check is what makes the static_cast below valid; a parameter of another
    // class, or one with a null name, is simply unequal.
    if (!argName || OFString(argName) != className())
        return OFFalse;
    return static_cast<const DJ2KRepresentationParameter&>(arg).ratio_ == ratio_;
}
