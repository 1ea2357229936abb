#pragma once

// Fixtures of the JPEG 2000 and JPEG-LS codec tests: synthetic images made with DCMTK, encapsulated
// datasets built from hand-made fragments, and runners for the independent tools.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CodecFixtures
{
struct ImageSpec
{
    Uint16 rows = 40;
    Uint16 columns = 56;
    Uint16 samplesPerPixel = 1;
    Uint16 bitsAllocated = 16;
    Uint16 bitsStored = 16;
    bool pixelSigned = false;
    Uint32 frames = 1;
    std::string photometric = "MONOCHROME2";
    Uint16 planarConfiguration = 0;
    /// "CT" builds a complete CT Image, anything else a Secondary Capture Image.
    std::string iod = "SC";
};

/// Frames with smooth structure, noise and both extreme values of the stored range;
/// signed samples are sign-extended to Bits Allocated, unsigned ones use no higher bit.
std::vector<Uint8> makePixels(const ImageSpec& spec, unsigned seed = 1);

/// A complete dataset (patient, study, series, equipment, image, SOP common) carrying
/// `pixels` uncompressed.
std::unique_ptr<DcmFileFormat> makeImage(const ImageSpec& spec, const std::vector<Uint8>& pixels);

/// The same dataset without pixel data, then an encapsulated pixel data element in syntax
/// `xfer` with the given offset table entries (none: empty table) and fragments.
std::unique_ptr<DcmFileFormat> makeEncapsulated(const ImageSpec& spec, E_TransferSyntax xfer,
                                                const std::vector<std::vector<Uint8>>& fragments,
                                                const std::vector<Uint32>& offsetTable = {});

/// Uncompressed pixel bytes of the dataset in its current representation (local order).
std::vector<Uint8> pixelBytes(DcmDataset& dataset);

/// The fragments (items after the offset table) of the dataset's current encapsulated
/// representation, and its offset table bytes.
std::vector<std::vector<Uint8>> fragments(DcmDataset& dataset, std::vector<Uint8>* offsetTable = nullptr);

/// 64-bit FNV-1a, the checksum of the golden tables.
std::uint64_t fnv1a(const std::vector<Uint8>& bytes);

/// Values of one sample position masked to `bits`: compares data whatever a tool does with
/// the bits above Bits Stored.
std::vector<std::uint32_t> maskedSamples(const std::vector<Uint8>& bytes, Uint16 bitsAllocated, Uint16 bits);

/// Colour-by-pixel copy of colour-by-plane samples.
std::vector<Uint8> interleave(const std::vector<Uint8>& planar, const ImageSpec& spec);

/// A fresh folder for this test process; removeScratchDir() deletes it at the end.
std::string scratchDir();
void removeScratchDir();

/// Runs a shell command; returns its exit status and fills `output` with stdout+stderr.
int run(const std::string& command, std::string* output = nullptr);

/// True when the program is on PATH.
bool haveTool(const std::string& name);

/// The folder of pydicom's test files.
std::string pydicomFile(const std::string& name);

/// Reads a whole file.
std::vector<Uint8> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<Uint8>& bytes);

/// Registers the codecs as the plug-in does at start-up (the defaults of both
/// registrations); `threads` as for the registrations.
void registerCodecs(Uint16 threads = 0);
void cleanupCodecs();

} // namespace CodecFixtures
