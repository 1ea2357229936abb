/*
 * Decodes and encodes single DICOM frames in memory through OpenJPEG. A decode runs openCodestream
 * (format test, decoder setup, header read), checkAgainstLayout, decodeTiles, an optional colour
 * conversion and storeSamples into the caller's buffer. InputBuffer serves the bytes to OpenJPEG,
 * and Messages collects what its callbacks report. An encode copies the frame into an opj_image_t,
 * configures the compressor and writes through OutputBuffer into a growing vector. Each call
 * creates its own codec, stream and image, freed by the unique_ptr deleters, and runParallel
 * spreads independent indexed tasks over threads.
 */
#include <dcmjp2k/DJ2KOpenJpeg.h>

#include <dcmjp2k/DJ2KCodestreamEnd.h>

#include <openjpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace DJ2K
{
namespace
{
const Uint8 kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
const Uint8 kCodestreamStart[4] = {0xFF, 0x4F, 0xFF, 0x51};

// Compares the leading bytes with kJp2Signature; shorter input is rejected before memcmp, so
// memcmp never reads past size.
bool isJp2(const Uint8* data, size_t size)
{
    return size >= sizeof(kJp2Signature) && std::memcmp(data, kJp2Signature, sizeof(kJp2Signature)) == 0;
}

// Same length-guarded prefix test against kCodestreamStart.
bool isRawCodestream(const Uint8* data, size_t size)
{
    return size >= sizeof(kCodestreamStart) && std::memcmp(data, kCodestreamStart, sizeof(kCodestreamStart)) == 0;
}

// OpenJPEG reports through callbacks, possibly from its worker threads; errors are kept
// for the condition text, warnings for the caller and the log.
struct Messages
{
    // Guards errors and warnings, because the callbacks may run on OpenJPEG worker threads while
    // the caller reads them.
    std::mutex mutex;
    // Every error message in arrival order, joined by "; ".
    std::string errors;
    std::vector<std::string> warnings;

    // Strips trailing newlines, carriage returns and spaces and maps a null message to an empty
    // string, so a blank message can be dropped.
    static std::string trimmed(const char* msg)
    {
        std::string text(msg ? msg : "");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return text;
    }
    // user is the Messages passed to attach; that object must outlive the codec whose callbacks it
    // receives.
    static void onError(const char* msg, void* user)
    {
        auto* self = static_cast<Messages*>(user);
        const std::string text = trimmed(msg);
        if (text.empty())
            return;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (!self->errors.empty())
            self->errors += "; ";
        self->errors += text;
    }
    // Logs each warning immediately and also keeps it, so decodeWarnings can pass it on to the
    // caller.
    static void onWarning(const char* msg, void* user)
    {
        auto* self = static_cast<Messages*>(user);
        const std::string text = trimmed(msg);
        if (text.empty())
            return;
        DCMJP2K_WARN("OpenJPEG: " << text);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->warnings.push_back(text);
    }
    // Info messages only reach the trace log; nothing is stored.
    static void onInfo(const char* msg, void*)
    {
        const std::string text = trimmed(msg);
        if (!text.empty())
            DCMJP2K_TRACE("OpenJPEG: " << text);
    }
    // Must run before opj_setup_decoder or opj_setup_encoder, or messages from those steps are
    // lost.
    void attach(opj_codec_t* codec)
    {
        opj_set_error_handler(codec, &Messages::onError, this);
        opj_set_warning_handler(codec, &Messages::onWarning, this);
        opj_set_info_handler(codec, &Messages::onInfo, this);
    }
    // Returns the errors in parentheses with a leading space, ready to append to a condition text,
    // or an empty string when there were none.
    std::string detail()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.empty() ? std::string() : " (" + errors + ")";
    }
};

// Bounded reader over caller memory: OpenJPEG sees exactly `size` bytes and nothing beyond.
struct InputBuffer
{
    // Caller memory; InputBuffer neither owns nor copies it.
    const Uint8* data;
    size_t size;
    // Next read offset, kept within [0, size] by read, skip and seek.
    size_t pos;

    // Copies at most the bytes that remain. Once pos reaches size it returns (OPJ_SIZE_T)-1
    // instead of 0, the value OpenJPEG read callbacks use to signal end of data.
    static OPJ_SIZE_T read(void* buffer, OPJ_SIZE_T count, void* user)
    {
        auto* self = static_cast<InputBuffer*>(user);
        if (self->pos >= self->size)
            return static_cast<OPJ_SIZE_T>(-1);
        const size_t n = std::min<size_t>(count, self->size - self->pos);
        std::memcpy(buffer, self->data + self->pos, n);
        self->pos += n;
        return n;
    }
    static OPJ_OFF_T skip(OPJ_OFF_T count, void* user)
    {
        auto* self = static_cast<InputBuffer*>(user);
        // A backward skip fails if it would go before the start; otherwise it moves back and
        // reports the full count.
        if (count < 0)
        {
            const size_t back = static_cast<size_t>(-count);
            if (back > self->pos)
                return -1;
            self->pos -= back;
            return count;
        }
        // A forward skip stops at the end and returns how far it actually moved, e.g. pos 90, size
        // 100, count 50 moves 10.
        const size_t n = std::min<size_t>(static_cast<size_t>(count), self->size - self->pos);
        self->pos += n;
        return static_cast<OPJ_OFF_T>(n);
    }
    static OPJ_BOOL seek(OPJ_OFF_T offset, void* user)
    {
        auto* self = static_cast<InputBuffer*>(user);
        // Offset equal to size is accepted and places the reader at the end.
        if (offset < 0 || static_cast<Uint64>(offset) > self->size)
            return OPJ_FALSE;
        self->pos = static_cast<size_t>(offset);
        return OPJ_TRUE;
    }
};

// Growing writer for the encoder (which seeks back to patch marker lengths).
struct OutputBuffer
{
    // The vector is resized, not just reserved, so bytes always holds every position written or
    // skipped over.
    std::vector<Uint8>* bytes;
    size_t pos;

    // Grows the vector with zero bytes up to end and never shrinks it.
    void reserveUpTo(size_t end)
    {
        if (end > bytes->size())
            bytes->resize(end, 0);
    }
    // Grows the vector first, so a write after a backward seek overwrites in place and one past
    // the end appends.
    static OPJ_SIZE_T write(void* buffer, OPJ_SIZE_T count, void* user)
    {
        auto* self = static_cast<OutputBuffer*>(user);
        self->reserveUpTo(self->pos + count);
        std::memcpy(self->bytes->data() + self->pos, buffer, count);
        self->pos += count;
        return count;
    }
    static OPJ_OFF_T skip(OPJ_OFF_T count, void* user)
    {
        auto* self = static_cast<OutputBuffer*>(user);
        // Only a backward skip can fail, and only when it would move before offset 0; a forward
        // skip zero-fills the gap.
        if (count < 0 && static_cast<size_t>(-count) > self->pos)
            return -1;
        self->pos = static_cast<size_t>(static_cast<OPJ_OFF_T>(self->pos) + count);
        self->reserveUpTo(self->pos);
        return count;
    }
    // Seeking past the current end zero-fills up to the new position.
    static OPJ_BOOL seek(OPJ_OFF_T offset, void* user)
    {
        auto* self = static_cast<OutputBuffer*>(user);
        if (offset < 0)
            return OPJ_FALSE;
        self->pos = static_cast<size_t>(offset);
        self->reserveUpTo(self->pos);
        return OPJ_TRUE;
    }
};

// Each deleter lets a unique_ptr free an OpenJPEG object on every early return.
struct CodecDeleter
{
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter
{
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter
{
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecDeleter>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamDeleter>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageDeleter>;

// Builds a read stream over input; the returned stream holds a pointer to input, so input must
// stay at the same address while the stream lives.
StreamPtr makeInputStream(InputBuffer& input)
{
    // 64 KiB internal buffer; OPJ_TRUE makes this an input stream.
    StreamPtr stream(opj_stream_create(64 * 1024, OPJ_TRUE));
    if (!stream)
        return stream;
    // No free function is given, because the stream does not own input.
    opj_stream_set_user_data(stream.get(), &input, nullptr);
    // Gives OpenJPEG the total length, which it needs to know where the data ends.
    opj_stream_set_user_data_length(stream.get(), input.size);
    opj_stream_set_read_function(stream.get(), &InputBuffer::read);
    opj_stream_set_skip_function(stream.get(), &InputBuffer::skip);
    opj_stream_set_seek_function(stream.get(), &InputBuffer::seek);
    return stream;
}

// Holds everything one decode needs. Members are destroyed in reverse order (image, stream, codec,
// input, messages), so the stream goes before the InputBuffer it reads and the codec before the
// Messages its callbacks use. The mutex makes the struct non-copyable and non-movable, which keeps
// those addresses fixed.
struct OpenedCodestream
{
    Messages messages;
    InputBuffer input{nullptr, 0, 0};
    CodecPtr codec;
    StreamPtr stream;
    ImagePtr image;
};

// Picks the format from the first bytes, sets up a strict decoder on `threads` workers, and reads
// the main headers into opened.image. info is filled from those headers, plus the default tile's
// transform settings when OpenJPEG provides them.
OFCondition openCodestream(const Uint8* data, size_t size, unsigned threads, OpenedCodestream& opened,
                           CodestreamInfo& info)
{
    // The raw codestream test comes first; a buffer matching neither signature is refused before
    // any codec is created.
    if (data == nullptr || size == 0)
        return makeJ2KError(EJ2KE_InvalidCompressedData, "JPEG 2000 frame is empty");
    OPJ_CODEC_FORMAT format;
    if (isRawCodestream(data, size))
        format = OPJ_CODEC_J2K;
    else if (isJp2(data, size))
        format = OPJ_CODEC_JP2;
    else
        return makeJ2KError(EJ2KE_InvalidCompressedData,
                            "JPEG 2000 frame starts neither with a codestream (SOC, SIZ) nor with a JP2 signature");
    // Clears info so a reused object keeps no values from an earlier frame.
    info = CodestreamInfo();
    info.jp2 = format == OPJ_CODEC_JP2;

    // Must be assigned before makeInputStream, which takes its address.
    opened.input = InputBuffer{data, size, 0};
    opened.codec.reset(opj_create_decompress(format));
    if (!opened.codec)
        return makeJ2KError(EJ2KE_InvalidCompressedData, "OpenJPEG could not create a decoder");
    opened.messages.attach(opened.codec.get());
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(opened.codec.get(), &parameters))
        return makeJ2KError(EJ2KE_InvalidCompressedData,
                            "OpenJPEG could not set up the decoder" + opened.messages.detail());
    // A partial codestream must fail rather than give a half-decoded image.
    opj_decoder_set_strict_mode(opened.codec.get(), OPJ_TRUE);
    // With one thread, or with no thread support, OpenJPEG decodes on the calling thread.
    if (threads > 1 && opj_has_thread_support())
        opj_codec_set_threads(opened.codec.get(), static_cast<int>(threads));
    opened.stream = makeInputStream(opened.input);
    if (!opened.stream)
        return makeJ2KError(EJ2KE_InvalidCompressedData, "OpenJPEG could not create a memory stream");

    opj_image_t* image = nullptr;
    const OPJ_BOOL headerRead = opj_read_header(opened.stream.get(), opened.codec.get(), &image);
    // Ownership is taken before the result is checked, so a partly built image is freed on failure
    // too.
    opened.image.reset(image);
    if (!headerRead || !image)
        return makeJ2KError(EJ2KE_InvalidCompressedData,
                            "Cannot read the JPEG 2000 headers" + opened.messages.detail());
    // The canvas extent (x1 - x0, y1 - y0) must be positive; without it width and height below
    // would be zero or wrap around.
    if (image->numcomps == 0 || image->comps == nullptr || image->x1 <= image->x0 || image->y1 <= image->y0)
        return makeJ2KError(EJ2KE_InvalidCompressedData, "JPEG 2000 codestream describes an empty image");

    info.width = image->x1 - image->x0;
    info.height = image->y1 - image->y0;
    // Clamped to fit the Uint16 field; checkAgainstLayout compares image.numcomps itself, not this
    // value.
    info.components = static_cast<Uint16>(std::min<OPJ_UINT32>(image->numcomps, 0xFFFF));
    info.colorSpace = image->color_space;
    // Signedness is taken from component 0 only.
    info.componentsSigned = image->comps[0].sgnd != 0;
    // Keeps the largest precision across components; for example, components of 8, 12 and 8 bits
    // give 12.
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c)
        info.precision = static_cast<Uint16>(std::max<OPJ_UINT32>(info.precision, image->comps[c].prec));

    // Codestream details are optional here; when OpenJPEG returns none, multiComponentTransform
    // and irreversible stay false.
    if (opj_codestream_info_v2_t* cstr = opj_get_cstr_info(opened.codec.get()))
    {
        info.multiComponentTransform = cstr->m_default_tile_info.mct != 0;
        if (cstr->m_default_tile_info.tccp_info)
        {
            // qmfbid 0 marks the 9/7 filter, so one such component is enough to set irreversible.
            for (OPJ_UINT32 c = 0; c < cstr->nbcomps; ++c)
                if (cstr->m_default_tile_info.tccp_info[c].qmfbid == 0)
                    info.irreversible = true;
        }
        opj_destroy_cstr_info(&cstr);
    }
    return EC_Normal;
}

// Checks in order: size, component count, then per component subsampling and precision. The first
// mismatch is returned, so each message describes one problem.
OFCondition checkAgainstLayout(const opj_image_t& image, const CodestreamInfo& info, const FrameLayout& layout)
{
    std::ostringstream text;
    if (info.width != layout.columns || info.height != layout.rows)
    {
        text << "JPEG 2000 codestream is " << info.width << " x " << info.height << " pixels but Columns is "
             << layout.columns << " and Rows is " << layout.rows;
        return makeJ2KError(EJ2KE_ImageDataMismatch, text.str().c_str());
    }
    if (image.numcomps != layout.samplesPerPixel)
    {
        text << "JPEG 2000 codestream has " << image.numcomps << " components but Samples per Pixel is "
             << layout.samplesPerPixel;
        return makeJ2KError(EJ2KE_ImageDataMismatch, text.str().c_str());
    }
    for (OPJ_UINT32 c = 0; c < image.numcomps; ++c)
    {
        const opj_image_comp_t& comp = image.comps[c];
        if (comp.dx != 1 || comp.dy != 1)
        {
            text << "JPEG 2000 component " << c << " is subsampled (" << comp.dx << " x " << comp.dy
                 << "), which DICOM does not allow";
            return makeJ2KError(EJ2KE_UnsupportedImageType, text.str().c_str());
        }
        // Precision may exceed Bits Stored as long as it fits Bits Allocated; storeSamples later
        // clamps such values.
        if (comp.prec < 1 || comp.prec > layout.bitsAllocated)
        {
            text << "JPEG 2000 component " << c << " has a precision of " << comp.prec
                 << " bits, which does not fit Bits Allocated " << layout.bitsAllocated << " (Bits Stored "
                 << layout.bitsStored << ")";
            return makeJ2KError(EJ2KE_ImageDataMismatch, text.str().c_str());
        }
    }
    return EC_Normal;
}

// Division by 4 rounded toward minus infinity. Plain division rounds -5 / 4 to -1, while this
// gives -((5 + 3) / 4) = -2, which equals floor(-1.25).
inline OPJ_INT32 floorDiv4(OPJ_INT32 v)
{
    return v >= 0 ? v / 4 : -((-v + 3) / 4);
}

// Converts the three components in place to RGB, using component 0's size, precision and
// signedness for all three; checkAgainstLayout has already required equal, unsubsampled sizes.
void convertToRgb(opj_image_t& image, ColorConversion conversion)
{
    const size_t count = size_t(image.comps[0].w) * image.comps[0].h;
    OPJ_INT32* c0 = image.comps[0].data;
    OPJ_INT32* c1 = image.comps[1].data;
    OPJ_INT32* c2 = image.comps[2].data;
    const OPJ_UINT32 prec = image.comps[0].prec;
    const bool sgnd = image.comps[0].sgnd != 0;
    // For unsigned data the chroma centre is half the range, e.g. 128 for 8 bits; for signed data
    // it is 0.
    const OPJ_INT32 offset = sgnd ? 0 : (OPJ_INT32(1) << (prec - 1));
    const OPJ_INT32 low = sgnd ? -(OPJ_INT32(1) << (prec - 1)) : 0;
    const OPJ_INT32 high = sgnd ? (OPJ_INT32(1) << (prec - 1)) - 1 : OPJ_INT32((Uint32(1) << prec) - 1);
    // Rounds half up, then clamps to [low, high], e.g. [0, 255] for unsigned 8-bit.
    auto clamp = [&](double v) {
        return static_cast<OPJ_INT32>(std::min<double>(high, std::max<double>(low, std::floor(v + 0.5))));
    };
    auto clampInt = [&](OPJ_INT32 v) { return std::min(high, std::max(low, v)); };
    for (size_t i = 0; i < count; ++i)
    {
        // Full-range YCbCr to RGB in floating point. Example with 8 bits: Y 100, Cb 128, Cr 178
        // give cr 50, so R = 100 + 70.1 -> 170, G = 100 - 35.71 -> 64, B = 100.
        if (conversion == ColorConversion::ybrFullToRgb)
        {
            const double y = c0[i];
            const double cb = c1[i] - offset;
            const double cr = c2[i] - offset;
            c0[i] = clamp(y + 1.402 * cr);
            c1[i] = clamp(y - 0.344136 * cb - 0.714136 * cr);
            c2[i] = clamp(y + 1.772 * cb);
        }
        else
        {
            // Integer inverse of the reversible colour transform, with every component shifted to
            // be centred on zero. Example: Y 128, Cb 128, Cr 128 give g 0, and R, G and B all come
            // back as 128.
            const OPJ_INT32 y = c0[i] - offset;
            const OPJ_INT32 cb = c1[i] - offset;
            const OPJ_INT32 cr = c2[i] - offset;
            const OPJ_INT32 g = y - floorDiv4(cb + cr);
            c0[i] = clampInt(cr + g + offset);
            c1[i] = clampInt(g + offset);
            c2[i] = clampInt(cb + g + offset);
        }
    }
}

// Writes each component into out as Sample (Uint8 or Uint16) and returns true if any value had to
// be clamped. out must hold rows * columns * samplesPerPixel samples.
template <typename Sample>
bool storeSamples(const opj_image_t& image, const FrameLayout& layout, Sample* out)
{
    const size_t pixels = size_t(layout.rows) * layout.columns;
    const unsigned bitsStored = layout.bitsStored;
    // Example for Bits Stored 12: mask 0xFFF and signBit 0x800, so the unsigned range is [0, 4095]
    // and the signed range is [-2048, 2047].
    const OPJ_INT32 storedMask = bitsStored >= 32 ? -1 : OPJ_INT32((Uint32(1) << bitsStored) - 1);
    const OPJ_INT32 signBit = OPJ_INT32(Uint32(1) << (bitsStored - 1));
    const OPJ_INT32 low = layout.pixelSigned ? -signBit : 0;
    const OPJ_INT32 high = layout.pixelSigned ? signBit - 1 : storedMask;
    bool clamped = false;
    const size_t spp = layout.samplesPerPixel;
    for (size_t c = 0; c < spp; ++c)
    {
        const opj_image_comp_t& comp = image.comps[c];
        const OPJ_INT32* in = comp.data;
        // These two cases change meaning without clamping; clamping only applies when signedness
        // agrees.
        const bool reinterpretAsSigned = layout.pixelSigned && !comp.sgnd;
        const bool reinterpretAsUnsigned = !layout.pixelSigned && comp.sgnd;
        // Values can only leave the Bits Stored range when the codestream precision is larger than
        // Bits Stored.
        const bool mayExceed = comp.prec > bitsStored;
        // Planar output puts component c in its own block of `pixels` samples; interleaved output
        // starts at offset c and moves spp samples per pixel.
        Sample* dst = layout.colorByPlane ? out + c * pixels : out + c;
        const size_t step = layout.colorByPlane ? 1 : spp;
        for (size_t i = 0; i < pixels; ++i, dst += step)
        {
            OPJ_INT32 v = in[i];
            // A codestream whose signedness disagrees with Pixel Representation: keep the
            // stored bits and let them mean what DICOM says (two's complement of Bits Stored
            // width when signed), as GDCM does.
            if (reinterpretAsSigned)
                v = ((v & storedMask) ^ signBit) - signBit;
            else if (reinterpretAsUnsigned)
                v &= storedMask;
            else if (mayExceed && (v < low || v > high))
            {
                // Example: with 13-bit unsigned data and Bits Stored 12, 5000 becomes 4095.
                v = std::min(high, std::max(low, v));
                clamped = true;
            }
            *dst = static_cast<Sample>(static_cast<Uint32>(v));
        }
    }
    // Reinterpreted values never set clamped; only the clamp branch does.
    return clamped;
}

// OpenJPEG starts its worker threads per codec; below about 64K samples per worker the
// start-up costs more than the parallel code-block work saves.
unsigned usefulThreads(unsigned threads, const FrameLayout& layout)
{
    // Example: 512 x 512 x 1 is 262144 samples, so byWork is 4 and a request for 8 threads gives
    // 4. A 100 x 100 frame gives 1. A request for 0 threads counts as 1.
    const size_t samples = size_t(layout.rows) * layout.columns * layout.samplesPerPixel;
    const size_t byWork = std::max<size_t>(1, samples / (64 * 1024));
    return static_cast<unsigned>(std::min<size_t>(std::max(1u, threads), byWork));
}

// Decodes the tiles of an opened stream into its image, which must then hold every component of
// the frame `layout` whole.
OFCondition decodeTiles(OpenedCodestream& opened, const FrameLayout& layout)
{
    // End-of-decompress is part of success; if it fails, the frame is treated as undecodable even
    // though the tiles were decoded.
    opj_image_t& image = *opened.image;
    if (!opj_decode(opened.codec.get(), opened.stream.get(), &image) ||
        !opj_end_decompress(opened.codec.get(), opened.stream.get()))
        return makeJ2KError(EJ2KE_InvalidCompressedData,
                            "Cannot decode the JPEG 2000 codestream" + opened.messages.detail());
    // Each component must have data at exactly the frame size, so storeSamples can read rows *
    // columns values without bounds checks.
    for (OPJ_UINT32 c = 0; c < image.numcomps; ++c)
    {
        const opj_image_comp_t& comp = image.comps[c];
        if (comp.data == nullptr || comp.w != layout.columns || comp.h != layout.rows)
            return makeJ2KError(EJ2KE_InvalidCompressedData,
                                "JPEG 2000 decoder returned incomplete component data" + opened.messages.detail());
    }
    return EC_Normal;
}

// The stream of `data` decoded up to the last EOC that ends it (CodestreamEnd::lengthToLastEnd).
OFCondition decodeToLastEnd(const Uint8* data, const CodestreamEnd& end, const FrameLayout& layout, unsigned threads,
                            OpenedCodestream& opened)
{
    // Uses its own info; the caller keeps the info from the first, failed open.
    CodestreamInfo info;
    OFCondition result = openCodestream(data, end.lengthToLastEnd, threads, opened, info);
    if (result.good())
        result = checkAgainstLayout(*opened.image, info, layout);
    if (result.good())
        result = decodeTiles(opened, layout);
    return result;
}

// What the caller hears of a decoded stream: what of it was not decoded and whether it was read
// past an end marker inside its data (findCodestreamEnd), then OpenJPEG's warnings.
std::vector<std::string> decodeWarnings(const CodestreamEnd& end, bool readToLastEnd, Messages& messages)
{
    // Ordered: what was not decoded, then the fact that the stream was read to a later end, then
    // OpenJPEG's warnings. Each of the first two is also logged.
    std::vector<std::string> told;
    const auto tell = [&told](const std::string& rest) {
        told.push_back("The JPEG 2000 code stream" + rest);
        DCMJP2K_WARN(told.back());
    };
    if (!end.notDecoded.empty())
        tell(end.notDecoded);
    if (readToLastEnd)
        tell(end.endInsideData);
    // The codec has finished decoding, but the lock still pairs with onWarning's writes.
    std::lock_guard<std::mutex> lock(messages.mutex);
    told.insert(told.end(), messages.warnings.begin(), messages.warnings.end());
    return told;
}

// Starts at 6 resolutions and drops levels while the smaller side shifted right by levels - 1 is
// 0. Example: side 20 gives 20 >> 5 = 0, then 20 >> 4 = 1, so 5. Side 1 gives 1.
int numberOfResolutions(Uint16 width, Uint16 height)
{
    int levels = 6;
    const unsigned smaller = std::min(width, height);
    while (levels > 1 && (smaller >> (levels - 1)) == 0)
        --levels;
    return levels;
}

} // namespace

bool CodestreamInfo::colorSpaceIsSYCC() const
{
    return colorSpace == OPJ_CLRSPC_SYCC;
}

// OPJ_CLRSPC_UNKNOWN counts as unspecified as well.
bool CodestreamInfo::colorSpaceIsSRGBOrUnspecified() const
{
    return colorSpace == OPJ_CLRSPC_SRGB || colorSpace == OPJ_CLRSPC_UNSPECIFIED || colorSpace == OPJ_CLRSPC_UNKNOWN;
}

bool looksLikeJ2KStart(const Uint8* data, size_t size)
{
    return data != nullptr && (isRawCodestream(data, size) || isJp2(data, size));
}

// Opens with one thread and discards everything except info when opened goes out of scope.
OFCondition readCodestreamInfo(const Uint8* data, size_t size, CodestreamInfo& info)
{
    OpenedCodestream opened;
    return openCodestream(data, size, 1, opened, info);
}

OFCondition decodeFrame(const Uint8* data, size_t size, const FrameLayout& layout,
                        const std::function<ColorConversion(const CodestreamInfo&)>& chooseConversion,
                        unsigned threads, Uint8* out, size_t outSize, CodestreamInfo& info,
                        std::vector<std::string>* warnings)
{
    // Layout checks run before anything touches data or out, so a bad layout fails without reading
    // the frame.
    if (layout.bitsAllocated != 8 && layout.bitsAllocated != 16)
        return makeJ2KError(EJ2KE_UnsupportedImageType,
                            "JPEG 2000 decoding supports Bits Allocated 8 and 16 only, not " +
                                OFString(std::to_string(layout.bitsAllocated).c_str()));
    if (layout.bitsStored < 1 || layout.bitsStored > layout.bitsAllocated)
        return makeJ2KError(EJ2KE_ImageDataMismatch, "Bits Stored " +
                                                         OFString(std::to_string(layout.bitsStored).c_str()) +
                                                         " does not fit Bits Allocated " +
                                                         OFString(std::to_string(layout.bitsAllocated).c_str()));
    if (layout.samplesPerPixel != 1 && layout.samplesPerPixel != 3)
        return makeJ2KError(EJ2KE_UnsupportedImageType, "JPEG 2000 decoding supports 1 or 3 samples per pixel only");
    // A missing or short buffer gets the fixed condition, without an explanatory text.
    if (out == nullptr || outSize < layout.frameBytes())
        return EC_J2KUncompressedBufferTooSmall;

    // OpenJPEG decodes a stream whose end was lost into other values without a word. It reads a
    // whole stream only up to its end: a tile-part of Psot 0 runs to the end of what it is given,
    // which must then be the EOC the walk found, not the padding or other bytes after it.
    const CodestreamEnd end = findCodestreamEnd(data, size);
    const unsigned workers = usefulThreads(threads, layout);
    OpenedCodestream opened;
    // A whole stream is handed over only up to its end. A broken one still gets all of its bytes
    // here, so header errors are reported before the end problem below.
    OFCondition result = openCodestream(data, end.problem.empty() ? end.length : size, workers, opened, info);
    if (result.bad())
        return result;
    // The end problem is only reported after the headers have read successfully.
    if (!end.problem.empty())
        return makeJ2KError(EJ2KE_InvalidCompressedData, ("The JPEG 2000 code stream " + end.problem).c_str());
    result = checkAgainstLayout(*opened.image, info, layout);
    if (result.bad())
        return result;
    // Called only for three-component frames and only when a chooser is given; one-component
    // frames are never converted.
    const ColorConversion conversion =
        layout.samplesPerPixel == 3 && chooseConversion ? chooseConversion(info) : ColorConversion::none;

    // A valid stream decodes up to its first end marker, whatever follows it. One that does not,
    // with coded data and another end marker after that one, had FF D9 put inside its last
    // tile-part's data by damage: read to the last, as OpenJPEG reads a whole fragment.
    result = decodeTiles(opened, layout);
    // A separate decoder state, so the retry starts from a new stream and codec.
    OpenedCodestream toLastEnd;
    bool readToLastEnd = false;
    // Retries only when the first decode failed and findCodestreamEnd found a later end marker.
    if (result.bad() && end.lengthToLastEnd != 0)
    {
        // The failed decode's image goes first: a frame is never held twice.
        opened.image.reset();
        // If the retry also fails, readToLastEnd stays false and the first decode's error is
        // returned below.
        readToLastEnd = decodeToLastEnd(data, end, layout, workers, toLastEnd).good();
    }
    if (result.bad() && !readToLastEnd)
        return result;
    // Warnings and samples both come from whichever decode succeeded.
    OpenedCodestream& decoded = readToLastEnd ? toLastEnd : opened;
    opj_image_t& image = *decoded.image;
    // Conversion runs in place on the decoded image, before the samples are narrowed to Bits
    // Stored.
    if (conversion != ColorConversion::none)
        convertToRgb(image, conversion);
    // Warnings are passed on only on success; every early return leaves *warnings untouched.
    std::vector<std::string> told = decodeWarnings(end, readToLastEnd, decoded.messages);
    if (warnings != nullptr)
        *warnings = std::move(told);

    const bool clamped = layout.bitsAllocated == 8 ? storeSamples(image, layout, out)
                                                   : storeSamples(image, layout, reinterpret_cast<Uint16*>(out));
    // The logged precision comes from the first header read.
    if (clamped)
        DCMJP2K_WARN("JPEG 2000 samples of " << info.precision << " bits clamped to Bits Stored "
                                             << layout.bitsStored);
    return EC_Normal;
}

// Builds a one-layer raw codestream of the frame. On failure codestream is left empty, except
// possibly after the output stream is destroyed.
OFCondition encodeFrame(const Uint8* frame, const FrameLayout& layout, const EncodeSettings& settings,
                        std::vector<Uint8>& codestream)
{
    // Cleared first, so every early return leaves an empty result.
    codestream.clear();
    if (layout.bitsAllocated != 8 && layout.bitsAllocated != 16)
        return makeJ2KError(EJ2KE_UnsupportedImageType,
                            "JPEG 2000 compression supports Bits Allocated 8 and 16 only, not " +
                                OFString(std::to_string(layout.bitsAllocated).c_str()));
    if (layout.bitsStored < 1 || layout.bitsStored > layout.bitsAllocated)
        return makeJ2KError(EJ2KE_UnsupportedImageType, "Bits Stored " +
                                                            OFString(std::to_string(layout.bitsStored).c_str()) +
                                                            " does not fit Bits Allocated " +
                                                            OFString(std::to_string(layout.bitsAllocated).c_str()));
    if (layout.samplesPerPixel != 1 && layout.samplesPerPixel != 3)
        return makeJ2KError(EJ2KE_UnsupportedImageType,
                            "JPEG 2000 compression supports 1 or 3 samples per pixel only");
    // The decoder refuses an empty canvas, so an empty frame is refused here as well.
    if (layout.rows == 0 || layout.columns == 0)
        return makeJ2KError(EJ2KE_UnsupportedImageType, "JPEG 2000 compression of an empty image");

    const OPJ_UINT32 components = layout.samplesPerPixel;
    // Sized for the three-component maximum; only the first `components` entries are filled.
    opj_image_cmptparm_t componentParameters[3];
    std::memset(componentParameters, 0, sizeof(componentParameters));
    for (OPJ_UINT32 c = 0; c < components; ++c)
    {
        componentParameters[c].dx = 1;
        componentParameters[c].dy = 1;
        componentParameters[c].w = layout.columns;
        componentParameters[c].h = layout.rows;
        componentParameters[c].prec = layout.bitsStored;
        componentParameters[c].sgnd = layout.pixelSigned ? 1 : 0;
    }
    // Three components are labelled sRGB and one is labelled grey.
    ImagePtr image(opj_image_create(components, componentParameters,
                                    components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
    if (!image)
        return makeJ2KError(EJ2KE_EncoderFailure, "OpenJPEG could not allocate the image");
    // The canvas must match the component size, since components are not subsampled.
    image->x0 = 0;
    image->y0 = 0;
    image->x1 = layout.columns;
    image->y1 = layout.rows;

    const size_t pixels = size_t(layout.rows) * layout.columns;
    const unsigned bitsStored = layout.bitsStored;
    // Example for Bits Stored 12: mask 0xFFF and signBit 0x800.
    const Uint32 mask = (Uint32(1) << bitsStored) - 1;
    const Uint32 signBit = Uint32(1) << (bitsStored - 1);
    for (OPJ_UINT32 c = 0; c < components; ++c)
    {
        OPJ_INT32* dst = image->comps[c].data;
        // Same addressing as storeSamples: planar frames read component c from its own block,
        // interleaved frames read every components-th sample.
        const size_t step = layout.colorByPlane ? 1 : components;
        const size_t first = layout.colorByPlane ? c * pixels : c;
        for (size_t i = 0, s = first; i < pixels; ++i, s += step)
        {
            Uint32 raw;
            if (layout.bitsAllocated == 8)
                raw = frame[s];
            else
            {
                Uint16 word;
                // memcpy reads a 16-bit sample in local byte order without assuming 2-byte
                // alignment.
                std::memcpy(&word, frame + 2 * s, 2);
                raw = word;
            }
            // Bits above Bits Stored are dropped before sign extension.
            raw &= mask;
            // Signed values are sign-extended from Bits Stored, e.g. 0xFFF becomes (0xFFF ^ 0x800)
            // - 0x800 = -1.
            dst[i] = layout.pixelSigned ? OPJ_INT32(raw ^ signBit) - OPJ_INT32(signBit) : OPJ_INT32(raw);
        }
    }

    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    // A rate of 0 keeps every coding pass. Lossless mode, or a ratio of 1 or less, uses it.
    parameters.tcp_rates[0] = settings.lossless || settings.ratio <= 1.0 ? 0.0f : static_cast<float>(settings.ratio);
    // Lossless uses the reversible 5/3 filter; anything else uses 9/7 with the rate target above.
    parameters.irreversible = settings.lossless ? 0 : 1;
    parameters.cblockw_init = settings.codeBlockWidth;
    parameters.cblockh_init = settings.codeBlockHeight;
    parameters.prog_order = static_cast<OPJ_PROG_ORDER>(settings.progressionOrder);
    // Fewer levels for small frames, so that the smallest resolution is not empty.
    parameters.numresolution = numberOfResolutions(layout.columns, layout.rows);
    // The component transform is only requested for three components.
    parameters.tcp_mct = settings.multiComponentTransform && components == 3 ? 1 : 0;

    Messages messages;
    CodecPtr codec(opj_create_compress(OPJ_CODEC_J2K));
    if (!codec)
        return makeJ2KError(EJ2KE_EncoderFailure, "OpenJPEG could not create an encoder");
    messages.attach(codec.get());
    if (!opj_setup_encoder(codec.get(), &parameters, image.get()))
        return makeJ2KError(EJ2KE_EncoderFailure, "OpenJPEG refused the encoder settings" + messages.detail());
    const unsigned threads = usefulThreads(settings.threads, layout);
    if (threads > 1 && opj_has_thread_support())
        opj_codec_set_threads(codec.get(), static_cast<int>(threads));

    // output points at codestream, which must outlive the stream created below.
    OutputBuffer output{&codestream, 0};
    // Only a starting capacity; OutputBuffer grows the vector as needed.
    codestream.reserve(layout.frameBytes() / 2 + 4096);
    // 256 KiB buffer; OPJ_FALSE makes this an output stream.
    StreamPtr stream(opj_stream_create(256 * 1024, OPJ_FALSE));
    if (!stream)
        return makeJ2KError(EJ2KE_EncoderFailure, "OpenJPEG could not create an output stream");
    opj_stream_set_user_data(stream.get(), &output, nullptr);
    opj_stream_set_write_function(stream.get(), &OutputBuffer::write);
    opj_stream_set_skip_function(stream.get(), &OutputBuffer::skip);
    opj_stream_set_seek_function(stream.get(), &OutputBuffer::seek);

    // Start, encode and end must all succeed and must run in this order.
    if (!opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
        !opj_end_compress(codec.get(), stream.get()))
    {
        codestream.clear();
        return makeJ2KError(EJ2KE_EncoderFailure, "OpenJPEG could not encode the frame" + messages.detail());
    }
    stream.reset(); // flushes what OpenJPEG still buffers
    if (codestream.empty())
        return makeJ2KError(EJ2KE_EncoderFailure, "OpenJPEG produced an empty codestream");
    return EC_Normal;
}

// Runs task(0) to task(count - 1). Tasks may run at the same time, so the task must tolerate
// concurrent calls with different indices.
OFCondition runParallel(size_t count, unsigned threads, const std::function<OFCondition(size_t)>& task)
{
    // An empty range succeeds without starting threads.
    if (count == 0)
        return EC_Normal;
    // Never more workers than tasks; a request for 0 threads counts as 1.
    const size_t workers = std::min<size_t>(count, std::max(1u, threads));
    std::vector<OFCondition> results(count);
    // The inline path stops at the first failure, so later indices never run.
    if (workers <= 1)
    {
        for (size_t i = 0; i < count; ++i)
        {
            results[i] = task(i);
            if (results[i].bad())
                return results[i];
        }
        return EC_Normal;
    }
    // next hands out each index exactly once across workers; failed stops them from taking new
    // ones.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&]() {
        for (;;)
        {
            const size_t i = next.fetch_add(1);
            // After a failure, workers stop taking indices, though tasks already started still
            // finish.
            if (i >= count || failed.load())
                return;
            // Each results entry is written by exactly one worker, so the vector needs no lock.
            results[i] = task(i);
            if (results[i].bad())
                failed.store(true);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    // The calling thread is the last worker, so only workers - 1 threads are started.
    for (size_t w = 1; w < workers; ++w)
        pool.emplace_back(work);
    work();
    // All threads are joined before results are read.
    for (std::thread& t : pool)
        t.join();
    // Scanning in index order returns the lowest-indexed failure among the tasks that ran; entries
    // whose tasks never ran keep their default value.
    for (const OFCondition& result : results)
        if (result.bad())
            return result;
    return EC_Normal;
}

} // namespace DJ2K
