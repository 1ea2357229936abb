// JPEG 2000 codec throughput against OpenJPEG's own command-line tools.
//
// A real 512x512 CT slice (pydicom's J2K_pixelrep_mismatch.dcm, 16 bits allocated, signed)
// is encoded and decoded lossless through DCMTK's codec list, with one worker thread and
// with all processors, and the same slice goes through opj_compress / opj_decompress as
// whole processes (start-up and file I/O included, as a user of the tools pays them).
// An eight-frame image shows the frame-level parallelism. The ratios are printed at the end.

#include <dcmjp2k/DJ2KDecoderRegistration.h>
#include <dcmjp2k/DJ2KEncoderRegistration.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Each sample is 16 bits, so one frame is kSize * kSize * 2 = 524288 bytes; every byte count below
// is built from this.
constexpr Uint16 kSize = 512;
// When this file is missing or cannot be decoded, slice() falls back to a synthetic phantom, so
// the benchmarks still run.
const char* const kSlicePath = "/usr/lib/python3/dist-packages/pydicom/data/test_files/J2K_pixelrep_mismatch.dcm";

// One folder per process, named by its pid, made on the first call and reused after that; main
// removes it at the end.
std::string scratch()
{
    static const std::string dir = [] {
        const auto path = std::filesystem::temp_directory_path() / ("jp2k-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return dir;
}

// The codecs are cleaned up first so that registering again replaces them. Only the worker thread
// count changes between runs, and the decoder and encoder always get the same count.
void registerWith(unsigned threads)
{
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
    DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_default, EJ2KPH_rgbForSRGBOrUnspecified, OFFalse,
                                            static_cast<Uint16>(threads));
    DJ2KEncoderRegistration::registerCodecs(64, 64, EJ2KPO_LRCP, EJ2KMCT_multiComponent, OFTrue, EJ2KUC_default,
                                            OFFalse, static_cast<Uint16>(threads));
}

// The slice as signed 16-bit samples: the real CT when pydicom's file is there, else a
// smooth synthetic phantom of the same size.
const std::vector<Sint16>& slice()
{
    // The lambda runs once, on the first call. A decoder must be registered first because
    // chooseRepresentation may have to decode the file's pixel data into Explicit VR Little
    // Endian.
    static const std::vector<Sint16> pixels = [] {
        std::vector<Sint16> out(size_t(kSize) * kSize);
        registerWith(1);
        DcmFileFormat file;
        if (file.loadFile(kSlicePath).good() &&
            file.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good())
        {
            const Uint16* words = nullptr;
            unsigned long count = 0;
            if (file.getDataset()->findAndGetUint16Array(DCM_PixelData, words, &count).good() &&
                count >= out.size())
            {
                std::memcpy(out.data(), words, out.size() * 2);
                return out;
            }
        }
        // Phantom: inside radius 230 around (256, 256) a sine-cosine pattern between -260 and 340,
        // and -1000 outside. For example, i = 0 gives x = y = -256 and hypot about 362, so -1000;
        // the centre, i = 256 * 512 + 256, gives 40.
        for (size_t i = 0; i < out.size(); ++i)
        {
            const double x = double(i % kSize) - 256, y = double(i / kSize) - 256;
            out[i] = static_cast<Sint16>(std::hypot(x, y) < 230 ? 40 + 300 * std::sin(x / 17) * std::cos(y / 23) : -1000);
        }
        return out;
    }();
    return pixels;
}

std::unique_ptr<DcmFileFormat> makeDataset(Uint32 frames)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset& ds = *file->getDataset();
    // Multi-frame data gets a multi-frame SOP class, because a plain CT image holds a single
    // frame.
    ds.putAndInsertString(DCM_SOPClassUID, frames > 1 ? UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage
                                                      : UID_CTImageStorage);
    ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    ds.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds.putAndInsertUint16(DCM_Rows, kSize);
    ds.putAndInsertUint16(DCM_Columns, kSize);
    ds.putAndInsertUint16(DCM_BitsAllocated, 16);
    ds.putAndInsertUint16(DCM_BitsStored, 16);
    ds.putAndInsertUint16(DCM_HighBit, 15);
    // PixelRepresentation 1 marks the samples as signed, which matches the Sint16 slice.
    ds.putAndInsertUint16(DCM_PixelRepresentation, 1);
    if (frames > 1)
        ds.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    const std::vector<Sint16>& one = slice();
    // Frame f is the slice shifted by 37 * f samples, wrapping at the end. For example, frame 1's
    // first word is one[37]; frame 0 is the slice unchanged.
    std::vector<Uint16> words(one.size() * frames);
    for (Uint32 f = 0; f < frames; ++f)
        for (size_t i = 0; i < one.size(); ++i) // each frame a little different
            words[f * one.size() + i] = static_cast<Uint16>(one[(i + f * 37) % one.size()]);
    ds.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));
    return file;
}

// Returns a copy of the first fragment's bytes, or an empty vector when no encapsulated
// representation exists. Item 0 of an encapsulated sequence is the offset table, so item 1 holds
// the first frame's codestream.
std::vector<Uint8> firstCodestream(DcmDataset& dataset)
{
    DcmElement* element = nullptr;
    dataset.findAndGetElement(DCM_PixelData, element);
    auto* pixelData = static_cast<DcmPixelData*>(element);
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    // The current representation key picks the encapsulated form to fetch, so the dataset must
    // already be in a compressed syntax.
    pixelData->getCurrentRepresentationKey(xfer, parameter);
    DcmPixelSequence* sequence = nullptr;
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (pixelData->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() ||
        sequence->getItem(item, 1).bad() || item->getUint8Array(data).bad())
        return {};
    return std::vector<Uint8>(data, data + item->getLength());
}

// Only the chooseRepresentation call is timed. The paused block switches back to uncompressed and
// drops the JPEG 2000 representation; if that representation stayed, the next chooseRepresentation
// would reuse it and encode nothing.
void encodeThroughDcmtk(benchmark::State& state, Uint32 frames)
{
    registerWith(static_cast<unsigned>(state.range(0)));
    auto file = makeDataset(frames);
    DcmDataset& dataset = *file->getDataset();
    size_t compressed = 0;
    for (auto _ : state)
    {
        if (dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).bad())
        {
            state.SkipWithError("encoding failed");
            break;
        }
        state.PauseTiming();
        compressed = firstCodestream(dataset).size();
        dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr); // back to the original
        dataset.removeAllButCurrentRepresentations();
        state.ResumeTiming();
    }
    // The ratio uses the first frame only: 524288 bytes over that codestream's size. For example,
    // a 131072-byte codestream gives 4.0, for one frame or eight.
    state.counters["compression"] = compressed ? double(kSize) * kSize * 2 / compressed : 0;
    // The byte rate counts the uncompressed bytes of every frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 2 * frames);
}

// The dataset is encoded once, saved, and loaded again, so that it holds only codestreams read
// from a file. loadAllDataIntoMemory keeps file reading out of the timed loop.
void decodeThroughDcmtk(benchmark::State& state, Uint32 frames)
{
    registerWith(static_cast<unsigned>(state.range(0)));
    auto source = makeDataset(frames);
    source->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
    const std::string path = scratch() + "/frames" + std::to_string(frames) + ".dcm";
    source->saveFile(path.c_str(), EXS_JPEG2000LosslessOnly);
    DcmFileFormat file;
    file.loadFile(path.c_str());
    file.loadAllDataIntoMemory();
    DcmDataset& dataset = *file.getDataset();
    for (auto _ : state)
    {
        if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
        {
            state.SkipWithError("decoding failed");
            break;
        }
        state.PauseTiming();
        // This switches back to the codestreams already held and drops the decoded pixels, so each
        // iteration decodes again.
        dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr); // the original codestreams
        dataset.removeAllButCurrentRepresentations();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 2 * frames);
}

void BM_EncodeSlice(benchmark::State& state)
{
    // state.range(0) is the thread count set in the BENCHMARK registrations below.
    encodeThroughDcmtk(state, 1);
}

void BM_DecodeSlice(benchmark::State& state)
{
    decodeThroughDcmtk(state, 1);
}

void BM_EncodeEightFrames(benchmark::State& state)
{
    encodeThroughDcmtk(state, 8);
}

void BM_DecodeEightFrames(benchmark::State& state)
{
    decodeThroughDcmtk(state, 8);
}

// The slice as opj_compress reads raw input: little-endian samples, one plane.
std::string rawSlice()
{
    // The file is written once, with the samples in host memory order; this is the little-endian
    // raw input described above only on a little-endian host.
    static const std::string path = [] {
        const std::string p = scratch() + "/slice.rawl";
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(slice().data()), std::streamsize(slice().size() * 2));
        return p;
    }();
    return path;
}

// Our codestream of the slice, for opj_decompress.
std::string ourCodestream()
{
    // Encoded with one thread. The file holds the bare codestream with no DICOM wrapper, which
    // opj_decompress can read as .j2k.
    static const std::string path = [] {
        registerWith(1);
        auto file = makeDataset(1);
        file->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
        const std::vector<Uint8> codestream = firstCodestream(*file->getDataset());
        const std::string p = scratch() + "/ours.j2k";
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(codestream.data()), std::streamsize(codestream.size()));
        return p;
    }();
    return path;
}

// Each iteration starts a whole process through the shell with its output discarded. A nonzero
// status ends the run with an error. Bytes are counted as one slice per iteration.
void runTool(benchmark::State& state, const std::string& command)
{
    for (auto _ : state)
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        {
            state.SkipWithError(("failed: " + command).c_str());
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize * kSize * 2);
}

void BM_OpjCompressSlice(benchmark::State& state)
{
    // The raw input is described as width, height, one component, 16 bits and signed, matching the
    // slice.
    const std::string size = std::to_string(kSize);
    runTool(state, "opj_compress -i " + rawSlice() + " -o " + scratch() + "/tool.j2k -F " + size + "," + size +
                       ",1,16,s");
}

void BM_OpjDecompressSlice(benchmark::State& state)
{
    runTool(state, "opj_decompress -i " + ourCodestream() + " -o " + scratch() + "/tool_out.rawl");
}

// hardware_concurrency may return 0, so the max keeps the count at 1 or more.
const int kAllThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// ArgName and UseRealTime produce names such as "BM_EncodeSlice/threads:1/real_time", which main
// passes to printRatio verbatim.
BENCHMARK(BM_EncodeSlice)->Arg(1)->Arg(kAllThreads)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpjCompressSlice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeSlice)->Arg(1)->Arg(kAllThreads)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpjDecompressSlice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeEightFrames)
    ->Arg(1)
    ->Arg(kAllThreads)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeEightFrames)
    ->Arg(1)
    ->Arg(kAllThreads)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Console output plus the real time of every run, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Keeps the adjusted real time of plain iteration runs only, skipping aggregates and failed
    // runs; a later run with the same name replaces the earlier one. Printing is then left to the
    // console reporter.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Prints nothing when either name is missing, for example when it was left out by a benchmark
// filter, or when the tool's time is not positive. For example, 20 ms over 50 ms prints 0.40.
void printRatio(const RatioReporter& reporter, const std::string& ours, const std::string& tool)
{
    const auto a = reporter.times.find(ours), b = reporter.times.find(tool);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0)
        return;
    std::printf("%-40s / %-40s = %.2f\n", ours.c_str(), tool.c_str(),
                a->second / b->second);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string all = std::to_string(kAllThreads);
    std::printf("\nTime ratios (below 1: the left one is faster); dcmjp2k runs in-process, the OpenJPEG tools as processes:\n");
    printRatio(reporter, "BM_EncodeSlice/threads:1/real_time", "BM_OpjCompressSlice/real_time");
    printRatio(reporter, "BM_EncodeSlice/threads:" + all + "/real_time", "BM_OpjCompressSlice/real_time");
    printRatio(reporter, "BM_DecodeSlice/threads:1/real_time", "BM_OpjDecompressSlice/real_time");
    printRatio(reporter, "BM_DecodeSlice/threads:" + all + "/real_time", "BM_OpjDecompressSlice/real_time");
    // The eight-frame lines set all threads against one, so a value below 1 shows what frame-level
    // parallelism gains.
    printRatio(reporter, "BM_EncodeEightFrames/threads:" + all + "/real_time", "BM_EncodeEightFrames/threads:1/real_time");
    printRatio(reporter, "BM_DecodeEightFrames/threads:" + all + "/real_time", "BM_DecodeEightFrames/threads:1/real_time");
    benchmark::Shutdown();
    // The codecs are cleaned up only after every benchmark has finished, since each run registers
    // them again.
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing at exit.
    std::filesystem::remove_all(scratch(), ignored);
    return 0;
}
