#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/ofstd/ofstring.h>

/// Representation parameter of the lossy JPEG 2000 transfer syntax "1.2.840.10008.1.2.4.91".
/// It is made from a text that is read as a floating-point number, the target compression
/// ratio (uncompressed size over compressed size): callers pass the text of 101 - quality,
/// so quality 90 gives "11", quality 1 gives "100" and quality 100 gives "1".
/// A ratio of 1 or less, and a text that is not a positive number, mean "no rate target":
/// the irreversible 9/7 transform is still used, but no coding pass is dropped.
/// The lossless syntax "1.2.840.10008.1.2.4.90" ignores the ratio.
class DJ2KRepresentationParameter : public DcmRepresentationParameter
{
public:
    /// Target ratio of a parameter made without text: the system's default quality 90.
    static constexpr double defaultCompressionRatio = 11.0;

    DJ2KRepresentationParameter();
    explicit DJ2KRepresentationParameter(const OFString& text);
    explicit DJ2KRepresentationParameter(const char* text);
    DJ2KRepresentationParameter(const DJ2KRepresentationParameter& other);
    ~DJ2KRepresentationParameter() override;

    DcmRepresentationParameter* clone() const override;
    const char* className() const override;
    /// Equal when the other parameter is of this class and asks for the same ratio.
    OFBool operator==(const DcmRepresentationParameter& arg) const override;

    /// The text the parameter was made from.
    const OFString& text() const { return text_; }
    /// The target compression ratio; 0 when there is none (see the class comment).
    double compressionRatio() const { return ratio_; }

    /// Worker threads of one encode, 0 (the default) for the codec parameter's. Callers that
    /// encode several files at once ask for 1: OpenJPEG's per-encode threads then cost more
    /// than they save. The codestream does not depend on it, so equality ignores it, and the
    /// lossless syntax reads it too.
    Uint16 threads() const { return threads_; }
    void setThreads(Uint16 threads) { threads_ = threads; }

private:
    OFString text_;
    double ratio_;
    Uint16 threads_ = 0;
};
