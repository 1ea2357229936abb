/*
 * Builds the test data for the codec tests with DCMTK. makePixels fills synthetic frames, and
 * makeImage or makeEncapsulated wraps them, or hand-made fragments, in a dataset whose header
 * fillHeader writes from the same ImageSpec. pixelBytes, fragments, maskedSamples and fnv1a read
 * results back for comparison. Most DCMTK conditions pass through check, which turns a bad one
 * into std::runtime_error, so a broken fixture fails the test rather than handing back a
 * half-built dataset. The other helpers run shell commands, manage a per-process scratch folder
 * and files, and register or clean up the JPEG 2000 and JPEG-LS codecs with fixed options.
 */
#include "CodecFixtures.h"

#include <dcmcharls/DCLSDecoderRegistration.h>
#include <dcmcharls/DCLSEncoderRegistration.h>
#include <dcmjp2k/DJ2KDecoderRegistration.h>
#include <dcmjp2k/DJ2KEncoderRegistration.h>

#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace CodecFixtures
{
namespace
{
// A good condition passes silently; a bad one throws with the caller's label before DCMTK's text,
// for example "rows: " followed by the condition text.
void check(const OFCondition& condition, const char* what)
{
    if (condition.bad())
        throw std::runtime_error(std::string(what) + ": " + condition.text());
}

void putString(DcmItem& item, const DcmTagKey& tag, const char* value)
{
    check(item.putAndInsertString(tag, value), "put string");
}

// dcmGenerateUniqueIdentifier writes a fresh UID under the given root into the buffer and returns
// it, and the result is copied into the string. DICOM UIDs are at most 64 characters, so 100 bytes
// leave room.
std::string newUid(const char* root)
{
    char buffer[100];
    return dcmGenerateUniqueIdentifier(buffer, root);
}

// Writes every attribute except Pixel Data, so makeImage and makeEncapsulated give the same header
// for the same spec. The only difference is that each call draws new instance, study, series and
// frame-of-reference UIDs.
void fillHeader(DcmDataset& ds, const ImageSpec& spec)
{
    const bool ct = spec.iod == "CT";
    // Several frames need the multi-frame Secondary Capture classes (GDCM insists).
    const char* sopClass = UID_SecondaryCaptureImageStorage;
    // The order decides the class. CT wins whatever the frames or samples; then several colour
    // frames; then several grey frames, split by Bits Allocated. Any single non-CT frame stays
    // plain Secondary Capture. For example, frames 3, samples 1 and 16 bits allocated give the
    // Word class.
    if (ct)
        sopClass = UID_CTImageStorage;
    else if (spec.frames > 1 && spec.samplesPerPixel == 3)
        sopClass = UID_MultiframeTrueColorSecondaryCaptureImageStorage;
    else if (spec.frames > 1)
        sopClass = spec.bitsAllocated == 8 ? UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage
                                           : UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage;
    putString(ds, DCM_SOPClassUID, sopClass);
    putString(ds, DCM_SOPInstanceUID, newUid(SITE_INSTANCE_UID_ROOT).c_str());
    putString(ds, DCM_StudyDate, "20240105");
    putString(ds, DCM_StudyTime, "101500");
    putString(ds, DCM_ContentDate, "20240105");
    putString(ds, DCM_ContentTime, "101502");
    putString(ds, DCM_AccessionNumber, "A1234");
    putString(ds, DCM_Modality, ct ? "CT" : "OT");
    putString(ds, DCM_Manufacturer, "Codec Test");
    // An empty string still inserts the attribute, so it is present with zero length rather than
    // absent.
    putString(ds, DCM_ReferringPhysicianName, "");
    putString(ds, DCM_PatientName, "Codec^Test");
    putString(ds, DCM_PatientID, "J2K-1");
    putString(ds, DCM_PatientBirthDate, "19700101");
    putString(ds, DCM_PatientSex, "O");
    putString(ds, DCM_StudyInstanceUID, newUid(SITE_STUDY_UID_ROOT).c_str());
    putString(ds, DCM_SeriesInstanceUID, newUid(SITE_SERIES_UID_ROOT).c_str());
    putString(ds, DCM_StudyID, "1");
    putString(ds, DCM_SeriesNumber, "1");
    putString(ds, DCM_Laterality, "");
    putString(ds, DCM_InstanceNumber, "1");
    if (ct)
    {
        putString(ds, DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
        putString(ds, DCM_KVP, "120");
        putString(ds, DCM_AcquisitionNumber, "1");
        putString(ds, DCM_PatientPosition, "HFS");
        putString(ds, DCM_FrameOfReferenceUID, newUid(SITE_INSTANCE_UID_ROOT).c_str());
        putString(ds, DCM_PositionReferenceIndicator, "");
        putString(ds, DCM_SliceThickness, "1.5");
        putString(ds, DCM_ImagePositionPatient, "-100\\-100\\20");
        putString(ds, DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
        putString(ds, DCM_PixelSpacing, "0.5\\0.5");
        // Signed CT samples get intercept 0 and unsigned ones -1024.
        putString(ds, DCM_RescaleIntercept, spec.pixelSigned ? "0" : "-1024");
        putString(ds, DCM_RescaleSlope, "1");
    }
    else
    {
        putString(ds, DCM_ConversionType, "WSD");
        putString(ds, DCM_PatientOrientation, "");
    }
    check(ds.putAndInsertUint16(DCM_SamplesPerPixel, spec.samplesPerPixel), "spp");
    putString(ds, DCM_PhotometricInterpretation, spec.photometric.c_str());
    // Planar Configuration is written only for more than one sample per pixel, and Number of
    // Frames only for more than one frame.
    if (spec.samplesPerPixel > 1)
        check(ds.putAndInsertUint16(DCM_PlanarConfiguration, spec.planarConfiguration), "planar");
    if (spec.frames > 1)
        putString(ds, DCM_NumberOfFrames, std::to_string(spec.frames).c_str());
    check(ds.putAndInsertUint16(DCM_Rows, spec.rows), "rows");
    check(ds.putAndInsertUint16(DCM_Columns, spec.columns), "columns");
    check(ds.putAndInsertUint16(DCM_BitsAllocated, spec.bitsAllocated), "ba");
    check(ds.putAndInsertUint16(DCM_BitsStored, spec.bitsStored), "bs");
    // High Bit is always Bits Stored minus one, so samples are low-aligned; 12 bits stored gives
    // High Bit 11.
    check(ds.putAndInsertUint16(DCM_HighBit, spec.bitsStored - 1), "hb");
    check(ds.putAndInsertUint16(DCM_PixelRepresentation, spec.pixelSigned ? 1 : 0), "pr");
}

} // namespace

// Output is frame after frame. Within a frame, samples are ordered by pixel or by plane as Planar
// Configuration says, each sample being Bits Allocated / 8 bytes with the low byte first.
std::vector<Uint8> makePixels(const ImageSpec& spec, unsigned seed)
{
    const size_t pixels = size_t(spec.rows) * spec.columns;
    const size_t bytes = spec.bitsAllocated / 8;
    const size_t frameSamples = pixels * spec.samplesPerPixel;
    std::vector<Uint8> out(frameSamples * bytes * spec.frames);
    // range is 2^bitsStored. With 12 bits, signed samples span -2048..2047 and unsigned ones
    // 0..4095.
    const double range = std::ldexp(1.0, spec.bitsStored);
    const long low = spec.pixelSigned ? -long(range / 2) : 0;
    const long high = spec.pixelSigned ? long(range / 2) - 1 : long(range) - 1;
    std::mt19937 random(seed);
    // The noise spans plus or minus range/40, which is ±102.4 for 12 bits. It comes from a
    // generator seeded by the caller, so equal seeds give equal pixels.
    std::uniform_real_distribution<double> noise(-range / 40, range / 40);
    for (Uint32 f = 0; f < spec.frames; ++f)
        for (Uint16 c = 0; c < spec.samplesPerPixel; ++c)
            for (size_t i = 0; i < pixels; ++i)
            {
                const double x = double(i % spec.columns), y = double(i / spec.columns);
                const double wave = std::sin(x / 6.0 + c + f) * std::cos(y / 4.0 - c);
                // The value is the centre of the range, plus a wave whose amplitude is 40 % of the
                // span, plus noise. For signed 12 bits that is -0.5 + wave·1638 + noise.
                double value = (low + high) / 2.0 + wave * (high - low) * 0.4 + noise(random);
                long v = std::lround(value);
                // The first pixel of every plane is forced to the lowest value and the last to the
                // highest, so both extremes always occur.
                if (i == 0)
                    v = low;
                if (i + 1 == pixels)
                    v = high;
                v = std::max(low, std::min(high, v));
                // With 3 samples and 40×56 = 2240 pixels, sample c of pixel i sits at c*2240+i by
                // plane, or at i*3+c by pixel.
                const size_t sample = spec.planarConfiguration == 1 ? c * pixels + i : i * spec.samplesPerPixel + c;
                const size_t at = (f * frameSamples + sample) * bytes;
                // Casting a negative value to uint32 yields its two's complement, and only the low
                // one or two bytes are kept. Signed 12-bit -2048 becomes bytes 0x00, 0xF8,
                // sign-extended across the 16 allocated bits.
                const std::uint32_t word = static_cast<std::uint32_t>(v);
                out[at] = static_cast<Uint8>(word & 0xFF);
                if (bytes == 2)
                    out[at + 1] = static_cast<Uint8>((word >> 8) & 0xFF);
            }
    return out;
}

std::unique_ptr<DcmFileFormat> makeImage(const ImageSpec& spec, const std::vector<Uint8>& pixels)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset& ds = *file->getDataset();
    fillHeader(ds, spec);
    // With 8 bits the bytes go in as they are. Otherwise pairs of bytes are copied into Uint16
    // words in host order, and an odd trailing byte is dropped by the halving.
    if (spec.bitsAllocated == 8)
        check(ds.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())),
              "pixel data");
    else
    {
        std::vector<Uint16> words(pixels.size() / 2);
        std::memcpy(words.data(), pixels.data(), words.size() * 2);
        check(ds.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size())),
              "pixel data");
    }
    return file;
}

std::unique_ptr<DcmFileFormat> makeEncapsulated(const ImageSpec& spec, E_TransferSyntax xfer,
                                                const std::vector<std::vector<Uint8>>& fragmentList,
                                                const std::vector<Uint32>& offsetTable)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset& ds = *file->getDataset();
    fillHeader(ds, spec);
    // The sequence and its items are created with new and handed to DCMTK containers via insert
    // and putOriginalRepresentation.
    auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    auto* table = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    // The first item is always present. With no entries it stays empty, giving an empty Basic
    // Offset Table.
    if (!offsetTable.empty())
    {
        std::vector<Uint8> raw;
        // Each entry becomes four bytes, low byte first, so 0x12345678 is stored as 78 56 34 12.
        for (Uint32 offset : offsetTable)
            for (int b = 0; b < 4; ++b)
                raw.push_back(static_cast<Uint8>(offset >> (8 * b)));
        check(table->putUint8Array(raw.data(), static_cast<unsigned long>(raw.size())), "offset table");
    }
    check(sequence->insert(table), "insert table");
    for (const std::vector<Uint8>& fragment : fragmentList)
    {
        auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        // An empty fragment is still inserted, as a zero-length item, so inputs with zero-length
        // fragments can be built.
        if (!fragment.empty())
            check(item->putUint8Array(fragment.data(), static_cast<unsigned long>(fragment.size())), "fragment");
        check(sequence->insert(item), "insert fragment");
    }
    auto* pixelData = new DcmPixelData(DCM_PixelData);
    // Makes the sequence the pixel data's representation in syntax xfer, with no representation
    // parameter; its returned status is not checked.
    pixelData->putOriginalRepresentation(xfer, nullptr, sequence);
    // OFTrue replaces any Pixel Data already in the dataset.
    check(ds.insert(pixelData, OFTrue), "insert pixel data");
    return file;
}

// Bits Allocated defaults to 16 when absent. The element's length in bytes decides how much is
// copied, whether the array is read as bytes or as words.
std::vector<Uint8> pixelBytes(DcmDataset& dataset)
{
    DcmElement* element = nullptr;
    check(dataset.findAndGetElement(DCM_PixelData, element), "find pixel data");
    Uint16 bitsAllocated = 16;
    dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    const Uint32 length = element->getLength();
    std::vector<Uint8> out(length);
    if (bitsAllocated == 8)
    {
        Uint8* data = nullptr;
        check(element->getUint8Array(data), "pixel bytes");
        std::memcpy(out.data(), data, length);
    }
    else
    {
        Uint16* data = nullptr;
        check(element->getUint16Array(data), "pixel words");
        std::memcpy(out.data(), data, length);
    }
    return out;
}

std::vector<std::vector<Uint8>> fragments(DcmDataset& dataset, std::vector<Uint8>* offsetTable)
{
    DcmElement* element = nullptr;
    check(dataset.findAndGetElement(DCM_PixelData, element), "find pixel data");
    auto* pixelData = static_cast<DcmPixelData*>(element);
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    // The current representation is asked for as it is. If that is not encapsulated,
    // getEncapsulatedRepresentation fails and check throws.
    pixelData->getCurrentRepresentationKey(xfer, parameter);
    DcmPixelSequence* sequence = nullptr;
    check(pixelData->getEncapsulatedRepresentation(xfer, parameter, sequence), "encapsulated");
    std::vector<std::vector<Uint8>> out;
    for (unsigned long i = 0; i < sequence->card(); ++i)
    {
        DcmPixelItem* item = nullptr;
        check(sequence->getItem(item, i), "item");
        std::vector<Uint8> bytes(item->getLength());
        // Zero-length items yield empty vectors without reading their array.
        if (!bytes.empty())
        {
            Uint8* data = nullptr;
            check(item->getUint8Array(data), "item data");
            std::memcpy(bytes.data(), data, bytes.size());
        }
        // Item 0 is the offset table. It goes to *offsetTable only when a pointer is given, and it
        // is never among the returned fragments.
        if (i == 0)
        {
            if (offsetTable)
                *offsetTable = bytes;
        }
        else
            out.push_back(std::move(bytes));
    }
    return out;
}

std::uint64_t fnv1a(const std::vector<Uint8>& bytes)
{
    // These are the standard 64-bit FNV-1a offset basis and prime; an empty vector hashes to the
    // basis itself.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (Uint8 b : bytes)
    {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::vector<std::uint32_t> maskedSamples(const std::vector<Uint8>& bytes, Uint16 bitsAllocated, Uint16 bits)
{
    // The guard avoids shifting 1u by 32, which is undefined. With 12 bits the mask is 0x0FFF.
    const std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
    std::vector<std::uint32_t> out;
    // 16-bit samples are read low byte first, and an odd last byte is ignored. The signed 12-bit
    // sample 0xF800 masks to 0x800, the same value whatever bits above Bits Stored hold.
    if (bitsAllocated == 8)
        for (Uint8 b : bytes)
            out.push_back(b & mask);
    else
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            out.push_back((std::uint32_t(bytes[i]) | (std::uint32_t(bytes[i + 1]) << 8)) & mask);
    return out;
}

// Reverses the by-plane layout that makePixels writes when Planar Configuration is 1. Plane c,
// pixel i moves from c*pixels+i to i*samples+c, frame by frame. A single-sample spec comes back
// unchanged.
std::vector<Uint8> interleave(const std::vector<Uint8>& planar, const ImageSpec& spec)
{
    const size_t pixels = size_t(spec.rows) * spec.columns;
    const size_t bytes = spec.bitsAllocated / 8;
    const size_t frameBytes = pixels * spec.samplesPerPixel * bytes;
    std::vector<Uint8> out(planar.size());
    for (Uint32 f = 0; f < spec.frames; ++f)
        for (Uint16 c = 0; c < spec.samplesPerPixel; ++c)
            for (size_t i = 0; i < pixels; ++i)
                std::memcpy(&out[f * frameBytes + (i * spec.samplesPerPixel + c) * bytes],
                            &planar[f * frameBytes + (c * pixels + i) * bytes], bytes);
    return out;
}

std::string scratchDir()
{
    // The lambda runs only on the first call, so every call returns the same path. The process id
    // keeps test processes apart, and create_directories keeps an existing folder and throws if it
    // cannot create one.
    static const std::string dir = [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("dcmjp2k-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return dir;
}

void removeScratchDir()
{
    std::error_code ignored;
    // Errors are swallowed. A later scratchDir() call still returns the old path but does not
    // recreate the folder.
    std::filesystem::remove_all(scratchDir(), ignored);
}

int run(const std::string& command, std::string* output)
{
    std::string captured;
    // popen runs the command through the shell with stderr merged into stdout, and everything is
    // read until end of file.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        captured.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (output)
        *output = captured;
    // The result is -1 when the pipe cannot open or the child did not exit normally, for example
    // when killed by a signal; otherwise it is the exit code. output is filled only when given,
    // after pclose.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const std::string& name)
{
    // command -v exits 0 only when the shell finds the name; its output is discarded.
    return run("command -v " + name + " >/dev/null") == 0;
}

std::string pydicomFile(const std::string& name)
{
    // The name is only appended to a fixed folder; whether the file exists is not checked.
    return "/usr/lib/python3/dist-packages/pydicom/data/test_files/" + name;
}

std::vector<Uint8> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector.
    return std::vector<Uint8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<Uint8>& bytes)
{
    // The file is created or truncated; write failures are not reported.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// threads reaches only the two JPEG 2000 registrations; the JPEG-LS ones take no thread count.
void registerCodecs(Uint16 threads)
{
    // The plug-in's start-up options: default UIDs and planar configuration, sRGB and
    // unspecified colour reported as RGB, offset table honoured; 64x64 code blocks, LRCP,
    // transform for multi-component images, offset table created, no SC conversion.
    DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_default, EJ2KPH_rgbForSRGBOrUnspecified, OFFalse,
                                            threads);
    DJ2KEncoderRegistration::registerCodecs(64, 64, EJ2KPO_LRCP, EJ2KMCT_multiComponent, OFTrue, EJ2KUC_default,
                                            OFFalse, threads);
    // JPEG-LS: the dataset's planar configuration restored, offset table honoured; the coder's
    // thresholds, one fragment per frame, offset table, interleave following the planar
    // configuration, odd streams padded with 0xFF.
    DCLSDecoderRegistration::registerCodecs(EDCLSUC_default, EDCLSPC_restore, OFFalse);
    DCLSEncoderRegistration::registerCodecs(0, 0, 0, 0, 0, OFTrue, EDCLSUC_default, OFFalse, EDCLSIM_default, OFTrue);
}

void cleanupCodecs()
{
    // Undoes all four registrations made by registerCodecs.
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
    DCLSDecoderRegistration::cleanup();
    DCLSEncoderRegistration::cleanup();
}

} // namespace CodecFixtures
