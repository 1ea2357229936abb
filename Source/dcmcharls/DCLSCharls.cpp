/*
 * Wraps the CharLS C interface for the codec. decodeStream and readNearLossless each open their
 * own decoder on a stream and read its header. encodeFrame builds an encoder from a FrameLayout
 * and EncodeSettings. Before decoding, the header's size, sample count and sample width are
 * checked against the dataset's layout, and the stream is searched for its End of Image marker, so
 * CharLS writes only into the frameBytes the caller provided. When CharLS's sample order for the
 * interleave mode differs from the Planar Configuration wanted, colour samples pass through a
 * scratch buffer and are reordered.
 */
#include <dcmcharls/DCLSCharls.h>

#include <charls/charls.h>

#include <algorithm>
#include <memory>
#include <string>

namespace DCLS
{
namespace
{
// Lets a unique_ptr destroy a CharLS decoder, so each early return in openDecoder and its callers
// releases it.
struct DecoderDeleter
{
    void operator()(charls_jpegls_decoder* decoder) const { charls_jpegls_decoder_destroy(decoder); }
};
// Same for encoders, so encodeFrame's error returns need no cleanup of their own.
struct EncoderDeleter
{
    void operator()(charls_jpegls_encoder* encoder) const { charls_jpegls_encoder_destroy(encoder); }
};
using Decoder = std::unique_ptr<charls_jpegls_decoder, DecoderDeleter>;
using Encoder = std::unique_ptr<charls_jpegls_encoder, EncoderDeleter>;

/// What the header of a JPEG-LS stream declares.
struct StreamHeader
{
    Uint32 width = 0;
    Uint32 height = 0;
    // Precision P from the frame header; above 8, each decoded sample takes 2 bytes (see
    // checkStreamFits).
    int bitsPerSample = 0;
    int components = 0;
    // Decides whether CharLS hands the samples back plane by plane (none) or pixel by pixel.
    Interleave interleave = Interleave::none;
};

// Gives text such as "The JPEG-LS encoder failed: " followed by CharLS's message for error.
OFCondition charlsError(DCLS_ErrorCode code, const char* what, charls_jpegls_errc error)
{
    return makeDCLSError(code, std::string(what) + ": " + charls_get_error_message(error));
}

// Any mode other than line or sample becomes none.
Interleave fromCharls(charls_interleave_mode mode)
{
    switch (mode)
    {
    case charls::interleave_mode::line:
        return Interleave::line;
    case charls::interleave_mode::sample:
        return Interleave::sample;
    default:
        return Interleave::none;
    }
}

// Any mode other than line or sample becomes none, which CharLS codes plane by plane.
charls_interleave_mode toCharls(Interleave mode)
{
    switch (mode)
    {
    case Interleave::line:
        return charls::interleave_mode::line;
    case Interleave::sample:
        return charls::interleave_mode::sample;
    default:
        return charls::interleave_mode::none;
    }
}

// Moves colour samples between colour-by-pixel and colour-by-plane order.
void reorderSamples(const Uint8* from, Uint8* to, size_t pixels, size_t bytesPerSample, bool toPlanes)
{
    // Handles exactly three samples per pixel, and from and to must not overlap. Example: pixels
    // 4, bytesPerSample 2, pixel 1, sample 2 gives byPixel (1*3+2)*2 = 10 and byPlane (2*4+1)*2 =
    // 18, so toPlanes copies bytes 10..11 to 18..19.
    for (size_t p = 0; p < pixels; ++p)
        for (size_t s = 0; s < 3; ++s)
        {
            const size_t byPixel = (p * 3 + s) * bytesPerSample;
            const size_t byPlane = (s * pixels + p) * bytesPerSample;
            std::copy_n(from + (toPlanes ? byPixel : byPlane), bytesPerSample, to + (toPlanes ? byPlane : byPixel));
        }
}

// CharLS hands back (and takes) a non-interleaved scan plane by plane, the other modes pixel by pixel.
bool charlsUsesPlanes(Interleave mode)
{
    return mode == Interleave::none;
}

// Each CharLS step runs only if all before it succeeded, so the first error is the one reported.
// On success, decoder stays bound to data for the caller to go on decoding, and header is written
// only then.
OFCondition openDecoder(const Uint8* data, size_t size, Decoder& decoder, StreamHeader& header)
{
    if (data == nullptr || size == 0)
        return makeDCLSError(EDCLSE_InvalidCompressedData, "The JPEG-LS stream is empty");
    // reset destroys any decoder held before.
    decoder.reset(charls_jpegls_decoder_create());
    // A null decoder from create is reported as lack of memory.
    if (!decoder)
        return EC_MemoryExhausted;
    charls_jpegls_errc error = charls_jpegls_decoder_set_source_buffer(decoder.get(), data, size);
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_decoder_read_header(decoder.get());
    charls_frame_info info{};
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_decoder_get_frame_info(decoder.get(), &info);
    charls_interleave_mode mode = charls::interleave_mode::none;
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_decoder_get_interleave_mode(decoder.get(), &mode);
    if (error != charls::jpegls_errc::success)
        return charlsError(EDCLSE_InvalidCompressedData, "The JPEG-LS decoder refused the stream's header", error);
    header = StreamHeader{info.width, info.height, info.bits_per_sample, info.component_count, fromCharls(mode)};
    return EC_Normal;
}

// CharLS refuses a stream without its End of Image marker anyway, but only after seconds of work
// on some of them: a stream cut short is refused here at once. (In coded data an 0xFF byte is
// never followed by one of 0x80 or more, so FF D9 is the marker.)
OFCondition checkEndOfImage(const Uint8* data, size_t size)
{
    const Uint8 endOfImage[] = {0xFF, 0xD9};
    // std::search returns the end pointer when the pair is absent. The marker may stand anywhere,
    // so padding after it still passes.
    if (std::search(data, data + size, endOfImage, endOfImage + 2) == data + size)
        return makeDCLSError(EDCLSE_InvalidCompressedData, "The JPEG-LS stream ends before its End of Image marker");
    return EC_Normal;
}

// Example: a 12-bit stream needs 2 bytes per sample, so it fits Bits Allocated 16 but is refused
// for Bits Allocated 8.
OFCondition checkStreamFits(const StreamHeader& header, const FrameLayout& layout)
{
    const size_t streamBytesPerSample = header.bitsPerSample > 8 ? 2 : 1;
    if (header.width != layout.columns || header.height != layout.rows ||
        header.components != layout.samplesPerPixel)
        return makeDCLSError(EDCLSE_ImageDataMismatch,
                             "The JPEG-LS stream holds " + std::to_string(header.width) + " x " +
                                 std::to_string(header.height) + " pixels of " + std::to_string(header.components) +
                                 " samples where the dataset states " + std::to_string(layout.columns) + " x " +
                                 std::to_string(layout.rows) + " of " + std::to_string(layout.samplesPerPixel));
    if (streamBytesPerSample != layout.bytesPerSample())
        return makeDCLSError(EDCLSE_ImageDataMismatch, "The JPEG-LS stream's " + std::to_string(header.bitsPerSample) +
                                                           "-bit samples do not fit Bits Allocated " +
                                                           std::to_string(layout.bitsAllocated));
    return EC_Normal;
}
} // namespace

// Checks run from cheapest to costliest: header, layout fit, End of Image marker, decoded size.
// Only then is out written, so a stream declaring a larger image never reaches it.
OFCondition decodeStream(const Uint8* data, size_t size, const FrameLayout& layout, Uint8* out)
{
    Decoder decoder;
    StreamHeader header;
    OFCondition result = openDecoder(data, size, decoder, header);
    if (result.good())
        result = checkStreamFits(header, layout);
    if (result.good())
        result = checkEndOfImage(data, size);
    if (result.bad())
        return result;
    const size_t frameBytes = layout.frameBytes();
    size_t needed = 0;
    // Stride 0 asks for tightly packed rows, which must give exactly layout.frameBytes().
    charls_jpegls_errc error = charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &needed);
    if (error != charls::jpegls_errc::success || needed != frameBytes)
        return makeDCLSError(EDCLSE_ImageDataMismatch, "The JPEG-LS stream decodes to " + std::to_string(needed) +
                                                           " bytes, not the frame's " + std::to_string(frameBytes));

    // Example: a sample-interleaved stream with colorByPlane true arrives pixel by pixel, so it is
    // decoded into decoded and then spread into planes in out.
    const bool reorder = layout.samplesPerPixel == 3 && charlsUsesPlanes(header.interleave) != layout.colorByPlane;
    std::vector<Uint8> decoded;
    if (reorder)
        decoded.resize(frameBytes);
    error = charls_jpegls_decoder_decode_to_buffer(decoder.get(), reorder ? decoded.data() : out, frameBytes, 0);
    if (error != charls::jpegls_errc::success)
        return charlsError(EDCLSE_InvalidCompressedData, "The JPEG-LS decoder refused the stream", error);
    if (reorder)
        reorderSamples(decoded.data(), out, size_t(layout.rows) * layout.columns, layout.bytesPerSample(),
                       layout.colorByPlane);
    return EC_Normal;
}

// Opens a decoder of its own, so the stream's header is read again. The 0 asks for the value of
// component 0.
OFCondition readNearLossless(const Uint8* data, size_t size, int& nearLossless)
{
    Decoder decoder;
    StreamHeader header;
    OFCondition result = openDecoder(data, size, decoder, header);
    if (result.bad())
        return result;
    int32_t value = 0;
    const charls_jpegls_errc error = charls_jpegls_decoder_get_near_lossless(decoder.get(), 0, &value);
    if (error != charls::jpegls_errc::success)
        return charlsError(EDCLSE_InvalidCompressedData, "The JPEG-LS decoder cannot tell the stream's NEAR", error);
    nearLossless = value;
    return EC_Normal;
}

// The input is copied to arranged only when it must be reordered or masked; otherwise CharLS reads
// frame directly.
OFCondition encodeFrame(const Uint8* frame, const FrameLayout& layout, const EncodeSettings& settings,
                        std::vector<Uint8>& stream)
{
    const size_t frameBytes = layout.frameBytes();
    // Reordering runs the other way from decoding: toPlanes is !colorByPlane, because CharLS wants
    // planes exactly when the input is by pixel.
    const bool reorder = layout.samplesPerPixel == 3 && charlsUsesPlanes(settings.interleave) != layout.colorByPlane;
    // Example: precision 12 in 2-byte samples masks; precision 16 in 2 bytes, or 8 in 1, leaves
    // the samples as they are.
    const bool mask = settings.bitsPerSample < int(8 * layout.bytesPerSample());
    std::vector<Uint8> arranged;
    const Uint8* source = frame;
    if (reorder || mask)
    {
        arranged.resize(frameBytes);
        if (reorder)
            reorderSamples(frame, arranged.data(), size_t(layout.rows) * layout.columns, layout.bytesPerSample(),
                           !layout.colorByPlane);
        else
            std::copy_n(frame, frameBytes, arranged.data());
        if (mask && layout.bytesPerSample() == 2)
        {
            // Precision 12 gives (1<<12)-1 = 4095, clearing the top four bits of each word. The
            // words are read in native byte order.
            const Uint16 bits = static_cast<Uint16>((1u << settings.bitsPerSample) - 1);
            Uint16* words = reinterpret_cast<Uint16*>(arranged.data());
            for (size_t i = 0; i < frameBytes / 2; ++i)
                words[i] &= bits;
        }
        else if (mask)
        {
            // Precision 6 gives 63 for each byte.
            const Uint8 bits = static_cast<Uint8>((1u << settings.bitsPerSample) - 1);
            for (Uint8& byte : arranged)
                byte &= bits;
        }
        source = arranged.data();
    }

    Encoder encoder(charls_jpegls_encoder_create());
    if (!encoder)
        return EC_MemoryExhausted;
    // Width, height, precision, component count: the stream's header takes its precision from the
    // settings, not from Bits Allocated.
    const charls_frame_info info{layout.columns, layout.rows, settings.bitsPerSample, layout.samplesPerPixel};
    charls_jpegls_errc error = charls_jpegls_encoder_set_frame_info(encoder.get(), &info);
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_set_near_lossless(encoder.get(), settings.nearLossless);
    // The interleave mode is set only for images with more than one sample per pixel.
    if (error == charls::jpegls_errc::success && layout.samplesPerPixel > 1)
        error = charls_jpegls_encoder_set_interleave_mode(encoder.get(), toCharls(settings.interleave));
    // With all four values 0, no preset is set and CharLS uses its defaults.
    if (error == charls::jpegls_errc::success && (settings.t1 || settings.t2 || settings.t3 || settings.reset))
    {
        // The leading 0 leaves the maximum sample value to the coder.
        const charls_jpegls_pc_parameters preset{0, settings.t1, settings.t2, settings.t3, settings.reset};
        error = charls_jpegls_encoder_set_preset_coding_parameters(encoder.get(), &preset);
    }
    // even_destination_size has CharLS pad an odd-length stream with 0xFF before the End of Image
    // marker.
    if (error == charls::jpegls_errc::success && settings.padWithFF)
        error = charls_jpegls_encoder_set_encoding_options(
            encoder.get(), charls::encoding_options::even_destination_size | charls::encoding_options::include_pc_parameters_jai);
    size_t estimate = 0;
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_get_estimated_destination_size(encoder.get(), &estimate);
    if (error == charls::jpegls_errc::success)
    {
        // Sized to CharLS's estimate, then cut to the bytes written at the end.
        stream.assign(estimate, 0);
        error = charls_jpegls_encoder_set_destination_buffer(encoder.get(), stream.data(), stream.size());
    }
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_encode_from_buffer(encoder.get(), source, frameBytes, 0);
    size_t written = 0;
    if (error == charls::jpegls_errc::success)
        error = charls_jpegls_encoder_get_bytes_written(encoder.get(), &written);
    if (error != charls::jpegls_errc::success)
        return charlsError(EDCLSE_EncoderFailure, "The JPEG-LS encoder failed", error);
    stream.resize(written);
    // Reached with an odd length only when padWithFF is off: a 0 goes after the marker, so each
    // stream has even length.
    if (stream.size() & 1)
        stream.push_back(0);
    return EC_Normal;
}

OFString libraryVersion()
{
    // Prefixes the version string CharLS reports.
    return OFString("CharLS ") + charls_get_version_string();
}

} // namespace DCLS
