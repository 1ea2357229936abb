/*
 * Builds DICOM test material with DCMTK: a SeriesSpec describes a series (geometry, pixel format,
 * UIDs, per-slice overrides), and fillSlice turns each slice into a dataset through the fill
 * helpers, while makeMultiFrameDataset lays a MultiFrameSpec's frames into one object with shared
 * and per-frame functional groups. Pixel values come from storedValue, either a test's pattern or
 * a default ramp, wrapped to Bits Stored and packed by pixelBytes. The write helpers save through
 * writeDataset, and a second group then damages or rewrites saved files at byte level: truncation,
 * garbage, deflate streams, fragments, offset tables and meta headers. The last part decodes
 * encapsulated files with external tools into an uncompressed copy for comparison.
 */
#include <Support/DicomFixtures.h>

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Eigen/Geometry>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Tessaron::TestSupport {

namespace {

// Advances `state` by a fixed step and returns a mixed 64-bit value from it. The same starting
// state always yields the same sequence, which the UIDs, shuffles and garbage bytes below rely on
// to come out the same on every platform.
std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The 64-bit FNV-1a hash of `text`, taken byte by byte. It turns a purpose string or an existing
// UID into a seed, so a derived UID depends only on its inputs.
std::uint64_t fnv1a(std::string const& text)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Turns a failed DCMTK status into an exception whose message names the step and carries DCMTK's
// own text. A fixture that cannot be built then stops the test instead of writing a half-filled
// object.
void check(OFCondition const& status, std::string const& what)
{
    if (status.bad())
        throw std::runtime_error(what + " (" + status.text() + ")");
}

// Formats a value for a DS attribute with up to ten significant digits: 0.5 gives "0.5", and 1.0/3
// gives "0.3333333333", which is twelve characters.
std::string formatNumber(double v)
{
    // Decimal strings (DS) hold at most 16 characters; %.10g keeps fixtures' values exact.
    if (std::fabs(v) < 1e-12)
        v = 0.0;  // cos(90°) and friends: keeps "0" instead of "6.123233996e-17"
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.10g", v);
    return buffer;
}

// Joins `count` values with backslashes, DICOM's separator of multiple values; a spacing of {0.5,
// 0.75} gives "0.5\0.75".
std::string joinNumbers(double const* values, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += '\\';
        text += formatNumber(values[i]);
    }
    return text;
}

// Joins string values the same way, as in Image Type's "ORIGINAL\PRIMARY"; an empty list gives an
// empty string.
std::string joinStrings(std::vector<std::string> const& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            text += '\\';
        text += values[i];
    }
    return text;
}

// Inserts or replaces a string attribute through putAndInsertString; any failure throws with the
// tag in the message.
void put(DcmItem& item, DcmTagKey const& tag, std::string const& value)
{
    check(item.putAndInsertString(tag, value.c_str()), std::string("put ") + tag.toString().c_str());
}

// Writes integer string (IS) attributes in decimal, so 3 becomes "3".
void putInt(DcmItem& item, DcmTagKey const& tag, long value)
{
    put(item, tag, std::to_string(value));
}

// Writes binary US attributes such as Rows as 16-bit numbers rather than text.
void putUs(DcmItem& item, DcmTagKey const& tag, int value)
{
    check(item.putAndInsertUint16(tag, static_cast<Uint16>(value)), "putAndInsertUint16");
}

// Adds a sequence attribute with no items, present but empty.
void putEmptySequence(DcmItem& item, DcmTagKey const& tag)
{
    check(item.insertEmptyElement(tag), "insertEmptyElement");
}

// HHMMSS[.frac] + seconds, wrapping at midnight; fixtures never come near it.
std::string addSeconds(std::string const& hhmmss, int seconds)
{
    // A string shorter than six characters counts as midnight. Only the first six characters are
    // read, so a fraction is dropped: "101530.25" plus 40 seconds gives "101610".
    int h = 0, m = 0, s = 0;
    if (hhmmss.size() >= 6) {
        h = std::stoi(hhmmss.substr(0, 2));
        m = std::stoi(hhmmss.substr(2, 2));
        s = std::stoi(hhmmss.substr(4, 2));
    }
    // Adding 86400 before the second modulo keeps a negative `seconds` in range: "000010" minus 20
    // gives 86390 seconds, "235950".
    int total = ((h * 3600 + m * 60 + s + seconds) % 86400 + 86400) % 86400;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d", total / 3600, (total / 60) % 60, total % 60);
    return buffer;
}

// Gives the Modality code of each enum value; any value outside the switch falls back to "OT".
std::string modalityName(SeriesModality m)
{
    switch (m) {
    case SeriesModality::CT: return "CT";
    case SeriesModality::MR: return "MR";
    case SeriesModality::PT: return "PT";
    }
    return "OT";
}

// Stores pixel bytes as Pixel Data. Samples of up to 8 bits go in as a byte array, padded with one
// zero to an even length, so nine bytes of a 3x3 8-bit frame become ten.
void putPixelData(DcmItem& item, std::vector<std::uint8_t> bytes, int bitsAllocated)
{
    if (bitsAllocated <= 8) {
        if (bytes.size() % 2)
            bytes.push_back(0);
        check(item.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size())),
              "Pixel Data");
        return;
    }
    // Words in host order: DCMTK swaps them itself when writing big endian.
    std::vector<Uint16> words(bytes.size() / 2);
    // Samples wider than 8 bits are read in byte pairs, low byte first, as pixelBytes lays them
    // out, and stored as 16-bit words.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<Uint16>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    check(item.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size())),
          "Pixel Data");
}

// Attributes every object of the fixtures shares: patient, study, series, equipment, SOP common.
void fillCommon(DcmItem& ds, SeriesSpec const& spec, std::string const& sopClass, std::string const& sopInstance)
{
    // Specific Character Set is written only when the spec sets one, so a spec without it leaves
    // the attribute absent rather than empty.
    if (!spec.specificCharacterSet.empty())
        put(ds, DCM_SpecificCharacterSet, spec.specificCharacterSet);
    put(ds, DCM_SOPClassUID, sopClass);
    put(ds, DCM_SOPInstanceUID, sopInstance);
    putPatientAndStudy(ds, spec);
    put(ds, DCM_StudyDescription, spec.studyDescription);
    // `modalityText` overrides the enum, so a test can write a modality code the enum lacks.
    put(ds, DCM_Modality, spec.modalityText.empty() ? modalityName(spec.modality) : spec.modalityText);
    put(ds, DCM_SeriesInstanceUID, spec.seriesInstanceUid);
    putInt(ds, DCM_SeriesNumber, spec.seriesNumber);
    put(ds, DCM_SeriesDescription, spec.seriesDescription);
    // Series date and time reuse the study's.
    put(ds, DCM_SeriesDate, spec.studyDate);
    put(ds, DCM_SeriesTime, spec.studyTime);
    put(ds, DCM_Manufacturer, spec.manufacturer);
    if (!spec.bodyPartExamined.empty())
        put(ds, DCM_BodyPartExamined, spec.bodyPartExamined);
    // The Frame of Reference is written for every object here; makeMultiFrameDataset deletes it
    // again for secondary capture.
    put(ds, DCM_FrameOfReferenceUID, spec.frameOfReferenceUid);
    put(ds, DCM_PositionReferenceIndicator, "");
}

void fillImagePixel(DcmItem& ds, SeriesSpec const& spec)
{
    // High Bit follows Bits Stored, so 12 bits stored gives High Bit 11. Planar Configuration
    // appears only for multi-sample images.
    putUs(ds, DCM_SamplesPerPixel, spec.samplesPerPixel);
    put(ds, DCM_PhotometricInterpretation, spec.photometric);
    if (spec.samplesPerPixel > 1)
        putUs(ds, DCM_PlanarConfiguration, spec.planarConfiguration);
    putUs(ds, DCM_Rows, spec.rows);
    putUs(ds, DCM_Columns, spec.columns);
    putUs(ds, DCM_BitsAllocated, spec.bitsAllocated);
    putUs(ds, DCM_BitsStored, spec.bitsStored);
    putUs(ds, DCM_HighBit, spec.bitsStored - 1);
    putUs(ds, DCM_PixelRepresentation, spec.isSigned ? 1 : 0);
}

void fillPlane(DcmItem& ds, SeriesSpec const& spec, int slice)
{
    // The position comes from imagePosition, so it follows positions, sliceOffsets or spacing,
    // whichever the spec uses.
    double spacing[2] = {spec.pixelSpacing.x(), spec.pixelSpacing.y()};
    put(ds, DCM_PixelSpacing, joinNumbers(spacing, 2));
    put(ds, DCM_ImageOrientationPatient, joinNumbers(spec.orientation.data(), 6));
    Eigen::Vector3d const p = spec.imagePosition(slice);
    put(ds, DCM_ImagePositionPatient, joinNumbers(p.data(), 3));
    put(ds, DCM_SliceThickness, formatNumber(spec.sliceThickness));
    // Slice Location is the position projected on the image normal. With orientation 1\0\0\0\1\0,
    // the normal is (0,0,1); with origin 0 and spacing 2.5, slice 2 sits at z 5 and gets location
    // 5.
    if (spec.writeSliceLocation)
        put(ds, DCM_SliceLocation, formatNumber(p.dot(spec.normal())));
    if (spec.writeSpacingBetweenSlices)
        put(ds, DCM_SpacingBetweenSlices, formatNumber(spec.spacingBetweenSlices));
}

// Writes the rescale of one slice, taken from the per-slice lists when the spec has them; Rescale
// Type only when it is set.
void fillRescale(DcmItem& ds, SeriesSpec const& spec, int slice)
{
    put(ds, DCM_RescaleIntercept, formatNumber(spec.intercept(slice)));
    put(ds, DCM_RescaleSlope, formatNumber(spec.slope(slice)));
    if (!spec.rescaleType.empty())
        put(ds, DCM_RescaleType, spec.rescaleType);
}

// Writes modality-specific attributes with fixed plausible values. The slice matters only for PET,
// whose Image Index counts from 1 and whose Number of Slices is the series' count.
void fillModalitySpecific(DcmItem& ds, SeriesSpec const& spec, int slice)
{
    switch (spec.modality) {
    case SeriesModality::CT:
        put(ds, DCM_KVP, "120");
        put(ds, DCM_PatientPosition, "HFS");
        break;
    case SeriesModality::MR:
        put(ds, DCM_PatientPosition, "HFS");
        put(ds, DCM_ScanningSequence, "SE");
        put(ds, DCM_SequenceVariant, "NONE");
        put(ds, DCM_ScanOptions, "");
        put(ds, DCM_MRAcquisitionType, "2D");
        put(ds, DCM_RepetitionTime, "500");
        put(ds, DCM_EchoTime, "20");
        put(ds, DCM_EchoTrainLength, "1");
        put(ds, DCM_MagneticFieldStrength, "1.5");
        break;
    case SeriesModality::PT: {
        put(ds, DCM_Units, "BQML");
        put(ds, DCM_CountsSource, "EMISSION");
        put(ds, DCM_SeriesType, "STATIC\\IMAGE");
        put(ds, DCM_CorrectedImage, "ATTN\\DECY");
        put(ds, DCM_DecayCorrection, "START");
        put(ds, DCM_DecayFactor, "1");
        put(ds, DCM_CollimatorType, "NONE");
        putUs(ds, DCM_NumberOfSlices, spec.numSlices());
        put(ds, DCM_FrameReferenceTime, "0");
        putUs(ds, DCM_ImageIndex, slice + 1);
        put(ds, DCM_ActualFrameDuration, "1000");
        putEmptySequence(ds, DCM_RadiopharmaceuticalInformationSequence);
        putEmptySequence(ds, DCM_PatientOrientationCodeSequence);
        putEmptySequence(ds, DCM_PatientGantryRelationshipCodeSequence);
        break;
    }
    }
}

}  // namespace

// Creates any missing parent folders and replaces the file's content; a failed open or write
// throws. A path without a folder writes into the working folder.
void writeBytes(std::filesystem::path const& file, std::vector<std::uint8_t> const& bytes)
{
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

// Returns the whole file as bytes. An unreadable file throws; an empty one gives an empty vector.
std::vector<std::uint8_t> readBytes(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Throws for a slice outside the series before anything is built; slice 3 of a 3-slice series
// gives "slice 3 outside 0..2".
void requireSlice(SeriesSpec const& spec, int slice)
{
    if (slice < 0 || slice >= spec.numSlices())
        throw std::out_of_range("slice " + std::to_string(slice) + " outside 0.." + std::to_string(spec.numSlices() - 1));
}

}  // namespace

// Writes the patient and study attributes every fixture object shares; Referring Physician's Name
// is always written empty.
void putPatientAndStudy(DcmItem& item, SeriesSpec const& spec)
{
    put(item, DCM_PatientName, spec.patientName);
    put(item, DCM_PatientID, spec.patientId);
    put(item, DCM_PatientBirthDate, spec.patientBirthDate);
    put(item, DCM_PatientSex, spec.patientSex);
    put(item, DCM_StudyInstanceUID, spec.studyInstanceUid);
    put(item, DCM_StudyDate, spec.studyDate);
    put(item, DCM_StudyTime, spec.studyTime);
    put(item, DCM_ReferringPhysicianName, "");
    put(item, DCM_StudyID, spec.studyId);
    put(item, DCM_AccessionNumber, spec.accessionNumber);
}

// ---------------------------------------------------------------------------------------------

std::string deterministicUid(std::uint64_t seed, std::string const& purpose, std::int64_t index)
{
    // Seed, purpose hash and index are mixed into one state. The same three inputs give the same
    // UID, and a change in any of them gives another. If a % 900000000000000000 is 5, the first
    // part is 100000000000000005; the second part is padded to 19 digits.
    std::uint64_t state = seed ^ fnv1a(purpose) ^ (static_cast<std::uint64_t>(index) * 0xD6E8FEB86659FD93ull);
    std::uint64_t const a = splitmix64(state);
    std::uint64_t const b = splitmix64(state);
    // 18 + 19 digits stay below 2^128, as a "2.25" UID requires; the first digit is never 0.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "2.25.%llu%019llu",
                  static_cast<unsigned long long>(100000000000000000ull + a % 900000000000000000ull),
                  static_cast<unsigned long long>(b % 10000000000000000000ull));
    return buffer;
}

// Returns a new UID from DCMTK's generator under its site root. Unlike deterministicUid it differs
// on each call, so specs built with it do not repeat UIDs across runs.
std::string freshUid()
{
    char buffer[100];
    dcmGenerateUniqueIdentifier(buffer, SITE_INSTANCE_UID_ROOT);
    return buffer;
}

// Returns all values of an attribute joined with backslashes, or an empty string when the
// attribute is absent or unreadable, so absent and empty look alike here.
std::string text(DcmItem& item, DcmTagKey const& tag)
{
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return value.c_str();
}

// Works like text, but gives "<absent>" when the lookup fails, for tests that must tell a missing
// attribute from an empty one.
std::string textOrAbsent(DcmItem& item, DcmTagKey const& tag)
{
    OFString value;
    return item.findAndGetOFStringArray(tag, value).good() ? std::string(value.c_str()) : std::string("<absent>");
}

// Returns only the first value of a multi-valued attribute: Image Type "ORIGINAL\PRIMARY" gives
// "ORIGINAL".
std::string firstText(DcmItem& item, DcmTagKey const& tag)
{
    OFString value;
    item.findAndGetOFString(tag, value);
    return value.c_str();
}

// Wraps a value into the range Bits Stored can hold, as its low bits would read back. Unsigned 8
// bits turn -1 into 255. Signed 8 bits turn 200 into -56: 200 + 128 = 328, 328 mod 256 = 72, and
// 72 - 128 = -56.
std::int64_t wrapToStored(std::int64_t v, int bitsStored, bool isSigned)
{
    if (bitsStored < 1 || bitsStored > 32)
        throw std::invalid_argument("bitsStored must be 1..32");
    std::int64_t const range = std::int64_t{1} << bitsStored;
    // A single signed bit is treated as unsigned, giving 0 or 1.
    if (!isSigned || bitsStored == 1)
        return ((v % range) + range) % range;
    std::int64_t const half = range / 2;
    return (((v + half) % range) + range) % range - half;
}

// The default ramp adds 1 per step in x, 2 in y, 5 per slice and 7 per sample, so values change
// along every axis; (3, 1, 2, 0) gives 15.
std::int64_t defaultPatternRaw(int x, int y, int slice, int sample)
{
    return std::int64_t{x} + 2 * std::int64_t{y} + 5 * std::int64_t{slice} + 7 * std::int64_t{sample};
}

// ---------------------------------------------------------------------------------------------

SeriesSpec::SeriesSpec()
{
    // Every spec starts with fresh, non-repeating UIDs; tests that need the same UIDs on each run
    // call seedUids afterwards.
    newUids();
}

SeriesSpec SeriesSpec::ct(int rows, int columns, int slices)
{
    // Sets the CT defaults: 16-bit signed samples, with rescale written and typed HU. Every other
    // field keeps its default.
    SeriesSpec s;
    s.modality = SeriesModality::CT;
    s.rows = rows;
    s.columns = columns;
    s.slices = slices;
    s.bitsAllocated = 16;
    s.bitsStored = 16;
    s.isSigned = true;
    s.writeRescale = true;
    s.rescaleType = "HU";
    return s;
}

SeriesSpec SeriesSpec::mr(int rows, int columns, int slices)
{
    // Starts from the CT spec, then makes the samples unsigned and drops rescale, so MR objects
    // carry no Rescale attributes.
    SeriesSpec s = ct(rows, columns, slices);
    s.modality = SeriesModality::MR;
    s.imageType = {"ORIGINAL", "PRIMARY", "M", "NONE"};
    s.isSigned = false;
    s.writeRescale = false;
    s.rescaleType.clear();
    return s;
}

SeriesSpec SeriesSpec::pt(int rows, int columns, int slices)
{
    // PET keeps CT's signed 16-bit samples and its rescale, but writes no Rescale Type.
    SeriesSpec s = ct(rows, columns, slices);
    s.modality = SeriesModality::PT;
    s.imageType = {"ORIGINAL", "PRIMARY"};
    s.rescaleType.clear();
    return s;
}

// Derives the study, series and frame-of-reference UIDs from `seed`. The series UID also takes the
// current seriesNumber, so set the number first. Instance UIDs then follow from the series UID
// through sopInstanceUid.
SeriesSpec& SeriesSpec::seedUids(std::uint64_t seed)
{
    studyInstanceUid = deterministicUid(seed, "study");
    seriesInstanceUid = deterministicUid(seed, "series", seriesNumber);
    frameOfReferenceUid = deterministicUid(seed, "frame-of-reference");
    return *this;
}

SeriesSpec& SeriesSpec::newUids()
{
    studyInstanceUid = freshUid();
    seriesInstanceUid = freshUid();
    frameOfReferenceUid = freshUid();
    return *this;
}

SeriesSpec& SeriesSpec::nextSeries(int newSeriesNumber)
{
    // The new series UID is derived from the old one and the new number, so a seeded spec stays
    // reproducible. Listed instance UIDs are dropped so the instances derive from the new series.
    seriesInstanceUid = deterministicUid(fnv1a(seriesInstanceUid), "next-series", newSeriesNumber);
    seriesNumber = newSeriesNumber;
    sopInstanceUids.clear();
    return *this;
}

SeriesSpec& SeriesSpec::setGantryTilt(double degrees)
{
    // Tilts the image planes by rotating the column direction about the row direction, while the
    // slices keep stepping along the old normal, the table axis. From axial, 30 degrees turns the
    // column (0,1,0) into (0,0.866,0.5), and the stack direction stays (0,0,1).
    double const a = degrees * 3.14159265358979323846 / 180.0;
    Eigen::Vector3d const row = rowDirection();
    Eigen::Vector3d const column = columnDirection();
    // The table axis is taken before the orientation changes; afterwards normal() would give the
    // tilted normal.
    Eigen::Vector3d const tableAxis = normal();
    Eigen::Vector3d const tilted = Eigen::AngleAxisd(a, row) * column;
    orientation = {row.x(), row.y(), row.z(), tilted.x(), tilted.y(), tilted.z()};
    stackDirection = tableAxis;
    gantryTilt = degrees;
    return *this;
}

// Takes the slice count from the most explicit source: the positions list, else the offsets list,
// else `slices`. A spec with 3 positions and slices 10 has 3 slices.
int SeriesSpec::numSlices() const
{
    if (!positions.empty())
        return static_cast<int>(positions.size());
    if (!sliceOffsets.empty())
        return static_cast<int>(sliceOffsets.size());
    return slices;
}

Eigen::Vector3d SeriesSpec::rowDirection() const
{
    return Eigen::Vector3d(orientation[0], orientation[1], orientation[2]);
}

Eigen::Vector3d SeriesSpec::columnDirection() const
{
    return Eigen::Vector3d(orientation[3], orientation[4], orientation[5]);
}

// Row cross column, normalized: axial 1\0\0\0\1\0 gives (0,0,1).
Eigen::Vector3d SeriesSpec::normal() const
{
    return rowDirection().cross(columnDirection()).normalized();
}

// The direction the slices step along: stackDirection when it is set, as after setGantryTilt, else
// the normal.
Eigen::Vector3d SeriesSpec::direction() const
{
    return stackDirection ? stackDirection->normalized() : normal();
}

// A slice's position is taken as given from `positions`. Otherwise it is origin plus an offset
// along direction(), the offset coming from `sliceOffsets` or from slice times
// spacingBetweenSlices. Origin 0, spacing 2 and slice 3 give 6 along the direction.
Eigen::Vector3d SeriesSpec::imagePosition(int slice) const
{
    requireSlice(*this, slice);
    if (!positions.empty())
        return positions[static_cast<std::size_t>(slice)];
    double const offset = sliceOffsets.empty() ? slice * spacingBetweenSlices
                                               : sliceOffsets[static_cast<std::size_t>(slice)];
    return origin + offset * direction();
}

// A per-slice list, when present, replaces the single value; at() throws when the list is shorter
// than the series.
double SeriesSpec::slope(int slice) const
{
    return sliceSlopes.empty() ? rescaleSlope : sliceSlopes.at(static_cast<std::size_t>(slice));
}

// Intercept follows the same rule as slope.
double SeriesSpec::intercept(int slice) const
{
    return sliceIntercepts.empty() ? rescaleIntercept : sliceIntercepts.at(static_cast<std::size_t>(slice));
}

// Instance numbers count from 1 unless they are listed: slice 0 is instance 1.
int SeriesSpec::instanceNumber(int slice) const
{
    return instanceNumbers.empty() ? slice + 1 : instanceNumbers.at(static_cast<std::size_t>(slice));
}

// Listed UIDs win. Otherwise the UID is derived from the series UID and the slice, so changing the
// series UID changes every instance UID with it.
std::string SeriesSpec::sopInstanceUid(int slice) const
{
    if (!sopInstanceUids.empty())
        return sopInstanceUids.at(static_cast<std::size_t>(slice));
    return deterministicUid(fnv1a(seriesInstanceUid), "instance", slice);
}

// Unless they are listed, acquisition times step one second per slice from the study time:
// "120000" gives "120003" for slice 3.
std::string SeriesSpec::acquisitionTime(int slice) const
{
    return acquisitionTimes.empty() ? addSeconds(studyTime, slice) : acquisitionTimes.at(static_cast<std::size_t>(slice));
}

// Content time defaults to the slice's acquisition time.
std::string SeriesSpec::contentTime(int slice) const
{
    return contentTimes.empty() ? acquisitionTime(slice) : contentTimes.at(static_cast<std::size_t>(slice));
}

// An explicit SOP Class wins. Otherwise it is the modality's storage class, with secondary capture
// for a value outside the switch.
std::string SeriesSpec::effectiveSopClassUid() const
{
    if (!sopClassUid.empty())
        return sopClassUid;
    switch (modality) {
    case SeriesModality::CT: return UID_CTImageStorage;
    case SeriesModality::MR: return UID_MRImageStorage;
    case SeriesModality::PT: return UID_PositronEmissionTomographyImageStorage;
    }
    return UID_SecondaryCaptureImageStorage;
}

// The stored sample is the test's pattern when one is set, else the ramp, shifted by -64 for
// signed samples so that some values are negative. Both are wrapped to Bits Stored, so a signed
// pixel (0,0) of slice 0 stores -64.
std::int64_t SeriesSpec::storedValue(int x, int y, int slice, int sample) const
{
    if (pattern)
        return wrapToStored(pattern(x, y, slice, sample), bitsStored, isSigned);
    std::int64_t const raw = defaultPatternRaw(x, y, slice, sample);
    return wrapToStored(isSigned ? raw - 64 : raw, bitsStored, isSigned);
}

// What a reader should get after rescale: stored value times slope plus intercept. Stored -64 with
// slope 1 and intercept -1024 gives -1088.
double SeriesSpec::modalityValue(int x, int y, int slice, int sample) const
{
    return static_cast<double>(storedValue(x, y, slice, sample)) * slope(slice) + intercept(slice);
}

// The bytes one frame takes: samples times bytes per sample, with one-bit samples packed eight to
// a byte and rounded up. 16x16 at 16 bits gives 512 bytes; 5x5 at one bit gives 4.
std::size_t SeriesSpec::frameBytes() const
{
    std::size_t const samples = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns)
                              * static_cast<std::size_t>(samplesPerPixel);
    if (bitsAllocated == 1)
        return (samples + 7) / 8;
    return samples * static_cast<std::size_t>(bitsAllocated / 8);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> pixelBytes(SeriesSpec const& spec, std::vector<int> const& frames)
{
    // Packs the given frames, in the order listed, into little-endian sample bytes. The list may
    // reorder or repeat slices, as the multi-frame frame order does.
    int const ba = spec.bitsAllocated;
    if (ba != 1 && ba != 8 && ba != 16 && ba != 32)
        throw std::invalid_argument("bitsAllocated must be 1, 8, 16 or 32");
    if (spec.bitsStored < 1 || spec.bitsStored > ba)
        throw std::invalid_argument("bitsStored must be 1..bitsAllocated");

    // Only the low Bits Stored bits of each value are kept. With fillUnusedHighBits, the remaining
    // allocated bits are set: 16 allocated, 12 stored and value 5 give 0xF005.
    std::uint64_t const storedMask = (std::uint64_t{1} << spec.bitsStored) - 1;
    std::uint64_t const allocatedMask = (ba == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << ba) - 1);
    std::uint64_t const highFill = spec.fillUnusedHighBits ? (allocatedMask & ~storedMask) : 0;

    std::size_t const perFrame = static_cast<std::size_t>(spec.rows) * static_cast<std::size_t>(spec.columns)
                               * static_cast<std::size_t>(spec.samplesPerPixel);
    std::size_t const totalSamples = perFrame * frames.size();
    // All bytes start at zero, which one-bit packing relies on because emit only sets bits.
    std::vector<std::uint8_t> bytes(ba == 1 ? (totalSamples + 7) / 8 : totalSamples * static_cast<std::size_t>(ba / 8), 0);

    std::size_t index = 0;
    // Writes the value at sample `index`, either as bit index % 8 of byte index / 8, lowest bit
    // first, or as ba / 8 bytes, low byte first.
    auto emit = [&](std::int64_t value) {
        std::uint64_t const word = (static_cast<std::uint64_t>(value) & storedMask) | highFill;
        if (ba == 1) {
            if (word & 1u)
                bytes[index / 8] = static_cast<std::uint8_t>(bytes[index / 8] | (1u << (index % 8)));
        } else {
            std::size_t const at = index * static_cast<std::size_t>(ba / 8);
            for (int b = 0; b < ba / 8; ++b)
                bytes[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        ++index;
    };

    for (int frame : frames) {
        // Planar configuration 1 writes each sample's whole plane in turn (RRR...GGG...BBB);
        // otherwise the samples of a pixel stay together (RGBRGB...).
        if (spec.samplesPerPixel > 1 && spec.planarConfiguration == 1) {
            for (int s = 0; s < spec.samplesPerPixel; ++s)
                for (int y = 0; y < spec.rows; ++y)
                    for (int x = 0; x < spec.columns; ++x)
                        emit(spec.storedValue(x, y, frame, s));
        } else {
            for (int y = 0; y < spec.rows; ++y)
                for (int x = 0; x < spec.columns; ++x)
                    for (int s = 0; s < spec.samplesPerPixel; ++s)
                        emit(spec.storedValue(x, y, frame, s));
        }
    }
    return bytes;
}

namespace {

// Builds one slice's dataset in a fixed order: the slice is checked first, and Pixel Data comes
// last, from pixelBytes of that slice alone.
void fillSlice(DcmItem& ds, SeriesSpec const& spec, int slice)
{
    requireSlice(spec, slice);
    fillCommon(ds, spec, spec.effectiveSopClassUid(), spec.sopInstanceUid(slice));
    put(ds, DCM_ImageType, joinStrings(spec.imageType));
    put(ds, DCM_AcquisitionDate, spec.studyDate);
    put(ds, DCM_ContentDate, spec.studyDate);
    put(ds, DCM_AcquisitionTime, spec.acquisitionTime(slice));
    put(ds, DCM_ContentTime, spec.contentTime(slice));
    putInt(ds, DCM_AcquisitionNumber, spec.acquisitionNumber);
    putInt(ds, DCM_InstanceNumber, spec.instanceNumber(slice));
    // Gantry tilt is written only once setGantryTilt, or a test, has set it.
    if (spec.gantryTilt)
        put(ds, DCM_GantryDetectorTilt, formatNumber(*spec.gantryTilt));
    fillModalitySpecific(ds, spec, slice);
    fillPlane(ds, spec, slice);
    fillImagePixel(ds, spec);
    if (spec.writeRescale)
        fillRescale(ds, spec, slice);
    putPixelData(ds, pixelBytes(spec, {slice}), spec.bitsAllocated);
}

// The CT acquisition macros an Enhanced CT object needs in its shared groups; plausible values
// for a sequenced head scan.
void addCtAcquisitionGroups(DcmItem& shared, SeriesSpec const& im)
{
    // Appends each macro as a new item of its sequence in the shared group. The tilt,
    // reconstruction diameter and pixel spacing follow the spec; the rest are constants.
    DcmItem& anatomy = appendItem(shared, DCM_FrameAnatomySequence);
    put(anatomy, DCM_FrameLaterality, "U");
    DcmItem& region = appendItem(anatomy, DCM_AnatomicRegionSequence);
    put(region, DCM_CodeValue, "69536005");
    put(region, DCM_CodingSchemeDesignator, "SCT");
    put(region, DCM_CodeMeaning, "Head");

    // The irradiation event UID is derived from the series UID, so it stays the same for a seeded
    // spec.
    put(appendItem(shared, DCM_IrradiationEventIdentificationSequence), DCM_IrradiationEventUID,
        deterministicUid(fnv1a(im.seriesInstanceUid), "irradiation"));

    DcmItem& type = appendItem(shared, DCM_CTAcquisitionTypeSequence);
    put(type, DCM_AcquisitionType, "SEQUENCED");
    put(type, DCM_ConstantVolumeFlag, "NO");
    put(type, DCM_FluoroscopyFlag, "NO");

    DcmItem& details = appendItem(shared, DCM_CTAcquisitionDetailsSequence);
    put(details, DCM_DataCollectionDiameter, "500");
    put(details, DCM_GantryDetectorTilt, formatNumber(im.gantryTilt.value_or(0.0)));
    put(details, DCM_TableHeight, "100");
    put(details, DCM_RotationDirection, "CW");
    put(details, DCM_RevolutionTime, "1");
    put(details, DCM_SingleCollimationWidth, "0.625");
    put(details, DCM_TotalCollimationWidth, "40");

    DcmItem& table = appendItem(shared, DCM_CTTableDynamicsSequence);
    put(table, DCM_TableSpeed, "0");
    put(table, DCM_TableFeedPerRotation, "0");
    put(table, DCM_SpiralPitchFactor, "0");

    DcmItem& position = appendItem(shared, DCM_CTPositionSequence);
    put(position, DCM_TablePosition, "0");
    put(position, DCM_ReconstructionTargetCenterPatient, "0\\0\\0");
    put(position, DCM_DataCollectionCenterPatient, "0\\0\\0");

    DcmItem& geometry = appendItem(shared, DCM_CTGeometrySequence);
    put(geometry, DCM_DistanceSourceToDetector, "1000");
    put(geometry, DCM_DistanceSourceToDataCollectionCenter, "500");

    DcmItem& reconstruction = appendItem(shared, DCM_CTReconstructionSequence);
    put(reconstruction, DCM_ReconstructionAlgorithm, "FILTER_BACK_PROJ");
    put(reconstruction, DCM_ConvolutionKernel, "STANDARD");
    put(reconstruction, DCM_ConvolutionKernelGroup, "SOFT_TISSUE");
    // Reconstruction diameter is pixel spacing times columns: 0.5 and 512 columns give 256.
    put(reconstruction, DCM_ReconstructionDiameter, formatNumber(im.pixelSpacing.y() * im.columns));
    double spacing[2] = {im.pixelSpacing.x(), im.pixelSpacing.y()};
    put(reconstruction, DCM_ReconstructionPixelSpacing, joinNumbers(spacing, 2));
    put(reconstruction, DCM_ReconstructionAngle, "360");
    put(reconstruction, DCM_ImageFilter, "NONE");

    DcmItem& exposure = appendItem(shared, DCM_CTExposureSequence);
    put(exposure, DCM_ExposureTimeInms, "1000");
    put(exposure, DCM_XRayTubeCurrentInmA, "200");
    put(exposure, DCM_ExposureInmAs, "200");
    put(exposure, DCM_ExposureModulationType, "NONE");

    DcmItem& xray = appendItem(shared, DCM_CTXRayDetailsSequence);
    put(xray, DCM_KVP, "120");
    put(xray, DCM_FocalSpots, "0.7");
    put(xray, DCM_FilterType, "BODY");
    put(xray, DCM_FilterMaterial, "ALUMINUM");
}

}  // namespace

// Builds the slice's dataset without a meta header. The spec's `extra` runs last with the slice
// index, so it can add, change or delete anything the fill wrote.
std::unique_ptr<DcmDataset> makeSliceDataset(SeriesSpec const& spec, int slice)
{
    auto ds = std::make_unique<DcmDataset>();
    fillSlice(*ds, spec, slice);
    if (spec.extra)
        spec.extra(*ds, slice);
    return ds;
}

// Builds the same content inside a DcmFileFormat's own dataset, with `extra` run the same way.
std::unique_ptr<DcmFileFormat> makeSliceFile(SeriesSpec const& spec, int slice)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset& ds = *file->getDataset();
    fillSlice(ds, spec, slice);
    if (spec.extra)
        spec.extra(ds, slice);
    return file;
}

// Converts the dataset to `xfer` before writing, so a compressed syntax needs its codec
// registered. The canWriteXfer check turns a missing codec into a clear error instead of a failed
// save.
void writeDataset(DcmDataset& dataset, std::filesystem::path const& file, E_TransferSyntax xfer, bool withMetaHeader)
{
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    check(dataset.chooseRepresentation(xfer, nullptr),
          std::string("cannot convert to ") + DcmXfer(xfer).getXferName());
    if (!dataset.canWriteXfer(xfer))
        throw std::runtime_error(std::string("cannot write ") + DcmXfer(xfer).getXferName()
                                 + " (no codec registered for it?)");
    // With a meta header, the save goes through a DcmFileFormat; without one, the bare dataset is
    // written with no preamble or meta group. Group lengths are recalculated either way.
    if (withMetaHeader) {
        DcmFileFormat fileFormat(&dataset);
        check(fileFormat.saveFile(file.c_str(), xfer, EET_ExplicitLength, EGL_recalcGL), "saveFile " + file.string());
    } else {
        check(dataset.saveFile(file.c_str(), xfer, EET_ExplicitLength, EGL_recalcGL), "saveFile " + file.string());
    }
}

std::filesystem::path writeSlice(SeriesSpec const& spec, int slice, std::filesystem::path const& file, bool withMetaHeader)
{
    auto ds = makeSliceDataset(spec, slice);
    writeDataset(*ds, file, spec.transferSyntax, withMetaHeader);
    return file;
}

std::vector<std::filesystem::path> writeSeries(SeriesSpec const& spec, std::filesystem::path const& folder,
                                               SeriesWriteOptions const& options)
{
    // Writes one file per slice, with file names numbered from firstNumber. With a shuffle seed,
    // the numbers are permuted so that name order no longer matches slice order. Three slices from
    // 1, unshuffled, give 0001.dcm, 0002.dcm and 0003.dcm for slices 0, 1 and 2.
    int const n = spec.numSlices();
    std::vector<int> numbers(static_cast<std::size_t>(n));
    std::iota(numbers.begin(), numbers.end(), options.firstNumber);
    if (options.shuffleSeed != 0) {
        // Fisher-Yates with our own generator: std::shuffle's result differs between libraries.
        std::uint64_t state = options.shuffleSeed;
        // Position i - 1 swaps with a position drawn below i, so each number lands in one place
        // and the same seed always gives the same names.
        for (std::size_t i = numbers.size(); i > 1; --i)
            std::swap(numbers[i - 1], numbers[splitmix64(state) % i]);
    }
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> paths;
    paths.reserve(numbers.size());
    for (int k = 0; k < n; ++k) {
        char name[32];
        // Four digits, so numbers up to 9999 sort by name in numeric order.
        std::snprintf(name, sizeof name, "%04d.dcm", numbers[static_cast<std::size_t>(k)]);
        std::filesystem::path const file = folder / (options.fileNamePrefix + name);
        writeSlice(spec, k, file, options.withMetaHeader);
        paths.push_back(file);
    }
    return paths;
}

// Loads a whole file with its meta header; a failed load throws with DCMTK's reason.
std::unique_ptr<DcmFileFormat> readFile(std::filesystem::path const& file)
{
    auto fileFormat = std::make_unique<DcmFileFormat>();
    check(fileFormat->loadFile(file.c_str()), "loadFile " + file.string());
    return fileFormat;
}

// Leaves only the preamble and the File Meta group: the file is cut at 144 bytes plus the group
// length, e.g. 340 bytes for a length of 196. A file without the expected (0002,0000) UL after
// "DICM" throws.
void cutAfterFileMeta(std::filesystem::path const& file)
{
    // Preamble, "DICM", then (0002,0000) UL with its 4-byte length and value, little endian.
    unsigned char head[144] = {};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), sizeof(head)) || std::memcmp(head + 128, "DICM\x02\x00\x00\x00UL", 10) != 0)
        throw std::runtime_error("cutAfterFileMeta: no File Meta group length at the start of " + file.string());
    // The 4-byte group length sits at bytes 140 to 143, little endian.
    std::uint32_t const groupLength = head[140] | (head[141] << 8) | (head[142] << 16) | (std::uint32_t(head[143]) << 24);
    in.close();
    std::filesystem::resize_file(file, 144 + std::uintmax_t(groupLength));
}

// ---------------------------------------------------------------------------------------------

DcmItem& appendItem(DcmItem& parent, DcmTagKey const& sequence)
{
    // Position -2 makes DCMTK append a new item, creating the sequence on first use, so each call
    // adds one item and returns it.
    DcmItem* item = nullptr;
    check(parent.findOrCreateSequenceItem(sequence, item, -2), "appendItem");
    return *item;
}

// Adds the Pixel Measures macro as a new item of `group`, with Spacing Between Slices only when it
// is given.
void addPixelMeasures(DcmItem& group, Eigen::Vector2d const& pixelSpacing, double sliceThickness,
                      std::optional<double> spacingBetweenSlices)
{
    DcmItem& item = appendItem(group, DCM_PixelMeasuresSequence);
    double spacing[2] = {pixelSpacing.x(), pixelSpacing.y()};
    put(item, DCM_PixelSpacing, joinNumbers(spacing, 2));
    put(item, DCM_SliceThickness, formatNumber(sliceThickness));
    if (spacingBetweenSlices)
        put(item, DCM_SpacingBetweenSlices, formatNumber(*spacingBetweenSlices));
}

// Adds the Plane Position macro holding one Image Position (Patient).
void addPlanePosition(DcmItem& group, Eigen::Vector3d const& position)
{
    put(appendItem(group, DCM_PlanePositionSequence), DCM_ImagePositionPatient, joinNumbers(position.data(), 3));
}

// Adds the Plane Orientation macro with the six direction cosines.
void addPlaneOrientation(DcmItem& group, std::array<double, 6> const& orientation)
{
    put(appendItem(group, DCM_PlaneOrientationSequence), DCM_ImageOrientationPatient,
        joinNumbers(orientation.data(), 6));
}

// Adds the Pixel Value Transformation macro. Rescale Type is always written, so callers pass a
// value such as "US" when the spec has none.
void addPixelValueTransformation(DcmItem& group, double slope, double intercept, std::string const& rescaleType)
{
    DcmItem& item = appendItem(group, DCM_PixelValueTransformationSequence);
    put(item, DCM_RescaleIntercept, formatNumber(intercept));
    put(item, DCM_RescaleSlope, formatNumber(slope));
    put(item, DCM_RescaleType, rescaleType);
}

// Adds the Frame Content macro as a new item. Each part is written only when given, the index
// values as UL numbers, one per dimension.
void addFrameContent(DcmItem& group, std::vector<std::uint32_t> const& dimensionIndexValues,
                     std::optional<std::string> stackId, std::optional<int> inStackPosition,
                     std::optional<int> temporalPositionIndex)
{
    DcmItem& item = appendItem(group, DCM_FrameContentSequence);
    if (!dimensionIndexValues.empty()) {
        std::vector<Uint32> values(dimensionIndexValues.begin(), dimensionIndexValues.end());
        check(item.putAndInsertUint32Array(DCM_DimensionIndexValues, values.data(),
                                           static_cast<unsigned long>(values.size())),
              "Dimension Index Values");
    }
    if (stackId)
        put(item, DCM_StackID, *stackId);
    if (inStackPosition)
        check(item.putAndInsertUint32(DCM_InStackPositionNumber, static_cast<Uint32>(*inStackPosition)),
              "In-Stack Position Number");
    if (temporalPositionIndex)
        check(item.putAndInsertUint32(DCM_TemporalPositionIndex, static_cast<Uint32>(*temporalPositionIndex)),
              "Temporal Position Index");
}

// Appends one dimension to the Dimension Index Sequence: the index attribute and the functional
// group it sits in, both as tag values. The organization UID ties it to the Dimension Organization
// Sequence written with the same UID.
void addDimension(DcmDataset& dataset, DcmTagKey const& indexPointer, DcmTagKey const& groupPointer,
                  std::string const& organizationUid, std::string const& label)
{
    DcmItem& item = appendItem(dataset, DCM_DimensionIndexSequence);
    put(item, DCM_DimensionOrganizationUID, organizationUid);
    check(item.putAndInsertTagKey(DCM_DimensionIndexPointer, indexPointer), "Dimension Index Pointer");
    check(item.putAndInsertTagKey(DCM_FunctionalGroupPointer, groupPointer), "Functional Group Pointer");
    if (!label.empty())
        put(item, DCM_DimensionDescriptionLabel, label);
}

// Builds an Enhanced CT object over a CT series spec. The frame count is passed as the spec's
// slice count, so each frame's geometry comes from imagePosition of that index.
MultiFrameSpec MultiFrameSpec::enhancedCT(int rows, int columns, int frames)
{
    MultiFrameSpec m;
    m.kind = MultiFrameKind::EnhancedCT;
    m.image = SeriesSpec::ct(rows, columns, frames);
    m.image.imageType = {"ORIGINAL", "PRIMARY", "VOLUME", "NONE"};
    return m;
}

MultiFrameSpec MultiFrameSpec::enhancedMR(int rows, int columns, int frames)
{
    MultiFrameSpec m;
    m.kind = MultiFrameKind::EnhancedMR;
    m.image = SeriesSpec::mr(rows, columns, frames);
    m.image.imageType = {"ORIGINAL", "PRIMARY", "VOLUME", "NONE"};
    return m;
}

// Builds a multi-frame secondary capture: MR-like unsigned samples at the given allocation with
// all bits stored, and no functional group macros.
MultiFrameSpec MultiFrameSpec::secondaryCapture(int rows, int columns, int frames, int bitsAllocated)
{
    MultiFrameSpec m;
    m.kind = MultiFrameKind::SecondaryCapture;
    m.image = SeriesSpec::mr(rows, columns, frames);
    m.image.bitsAllocated = bitsAllocated;
    m.image.bitsStored = bitsAllocated;
    m.image.imageType = {"DERIVED", "SECONDARY"};
    m.pixelMeasures = m.planePosition = m.planeOrientation = m.pixelValueTransformation = m.frameContent =
        GroupPlacement::None;
    return m;
}

// Builds a classic multi-frame object from any series spec: no functional groups, and the geometry
// and rescale of the first stored frame at top level.
MultiFrameSpec MultiFrameSpec::classic(SeriesSpec image)
{
    MultiFrameSpec m;
    m.kind = MultiFrameKind::Classic;
    m.image = std::move(image);
    m.pixelMeasures = m.planePosition = m.planeOrientation = m.pixelValueTransformation = m.frameContent =
        GroupPlacement::None;
    m.topLevelGeometry = true;
    return m;
}

// Maps a stored frame position to the logical frame whose values it holds; without frameOrder the
// two are the same. With frameOrder {2,0,1}, the first stored frame holds frame 2.
int MultiFrameSpec::logicalFrame(int storedFrame) const
{
    return frameOrder.empty() ? storedFrame : frameOrder.at(static_cast<std::size_t>(storedFrame));
}

std::unique_ptr<DcmDataset> makeMultiFrameDataset(MultiFrameSpec const& spec)
{
    SeriesSpec const& im = spec.image;
    int const frames = spec.numFrames();
    // frameOrder must hold each frame once. For 3 frames, {2,0,1} passes, while {0,0,1} and {0,1}
    // throw.
    if (!spec.frameOrder.empty()) {
        std::vector<int> sorted = spec.frameOrder;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < frames; ++i)
            if (static_cast<int>(sorted.size()) != frames || sorted[static_cast<std::size_t>(i)] != i)
                throw std::invalid_argument("frameOrder must be a permutation of the frames");
    }

    // The SOP Class follows the kind; for secondary capture it follows the pixel format (three
    // samples, 8 bits, or words). An explicit sopClassUid overrides any of these.
    std::string sopClass;
    switch (spec.kind) {
    case MultiFrameKind::EnhancedCT: sopClass = UID_EnhancedCTImageStorage; break;
    case MultiFrameKind::EnhancedMR: sopClass = UID_EnhancedMRImageStorage; break;
    case MultiFrameKind::SecondaryCapture:
        sopClass = im.samplesPerPixel == 3 ? UID_MultiframeTrueColorSecondaryCaptureImageStorage
                 : im.bitsAllocated == 8   ? UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage
                                           : UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage;
        break;
    case MultiFrameKind::Classic: sopClass = im.effectiveSopClassUid(); break;
    }
    if (!im.sopClassUid.empty())
        sopClass = im.sopClassUid;

    auto ds = std::make_unique<DcmDataset>();
    // The object is one instance, so it takes slice 0's SOP Instance UID, content time and
    // instance number.
    fillCommon(*ds, im, sopClass, im.sopInstanceUid(0));
    bool const enhanced = spec.kind == MultiFrameKind::EnhancedCT || spec.kind == MultiFrameKind::EnhancedMR;
    // This replaces whatever modality fillCommon wrote.
    if (spec.kind == MultiFrameKind::SecondaryCapture)
        put(*ds, DCM_Modality, "OT");
    put(*ds, DCM_ImageType, joinStrings(im.imageType));
    put(*ds, DCM_ContentDate, im.studyDate);
    put(*ds, DCM_ContentTime, im.contentTime(0));
    putInt(*ds, DCM_InstanceNumber, im.instanceNumber(0));
    putInt(*ds, DCM_NumberOfFrames, frames);
    fillImagePixel(*ds, im);

    if (enhanced) {
        // Acquisition DateTime is the study date followed directly by the first frame's
        // acquisition time.
        std::string const dateTime = im.studyDate + im.acquisitionTime(0);
        put(*ds, DCM_AcquisitionDateTime, dateTime);
        putInt(*ds, DCM_AcquisitionNumber, im.acquisitionNumber);
        put(*ds, DCM_ContentQualification, "PRODUCT");
        put(*ds, DCM_ManufacturerModelName, "Fixture");
        put(*ds, DCM_DeviceSerialNumber, "1");
        put(*ds, DCM_SoftwareVersions, "1");
        put(*ds, DCM_PixelPresentation, "MONOCHROME");
        put(*ds, DCM_VolumetricProperties, "VOLUME");
        put(*ds, DCM_VolumeBasedCalculationTechnique, "NONE");
        put(*ds, DCM_BurnedInAnnotation, "NO");
        put(*ds, DCM_LossyImageCompression, "00");
        put(*ds, DCM_PresentationLUTShape, "IDENTITY");
        put(*ds, DCM_PatientPosition, "HFS");
        putEmptySequence(*ds, DCM_AcquisitionContextSequence);
        if (spec.kind == MultiFrameKind::EnhancedCT)
            put(*ds, DCM_AcquisitionDuration, "1");
        if (spec.kind == MultiFrameKind::EnhancedMR) {
            put(*ds, DCM_ComplexImageComponent, "MAGNITUDE");
            put(*ds, DCM_AcquisitionContrast, "T1");
        }
    } else if (spec.kind == MultiFrameKind::SecondaryCapture) {
        // Secondary capture has no frame of reference unless the test adds one.
        ds->findAndDeleteElement(DCM_FrameOfReferenceUID);
        ds->findAndDeleteElement(DCM_PositionReferenceIndicator);
        // Conversion Type, Frame Time and a Frame Increment Pointer to Frame Time are written for
        // every secondary capture; identity rescale is added only for grayscale.
        put(*ds, DCM_ConversionType, "WSD");
        put(*ds, DCM_PatientOrientation, "");
        if (im.samplesPerPixel == 1) {
            put(*ds, DCM_PresentationLUTShape, "IDENTITY");
            put(*ds, DCM_RescaleIntercept, "0");
            put(*ds, DCM_RescaleSlope, "1");
            put(*ds, DCM_RescaleType, "US");
        }
        put(*ds, DCM_BurnedInAnnotation, "NO");
        put(*ds, DCM_FrameTime, "100");
        check(ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime), "Frame Increment Pointer");
    } else {
        // Classic objects get the same modality attributes as slice 0 of the series.
        fillModalitySpecific(*ds, im, 0);
    }
    if (im.gantryTilt)
        put(*ds, DCM_GantryDetectorTilt, formatNumber(*im.gantryTilt));
    // The top-level plane and rescale attributes describe the frame stored first, logicalFrame(0).
    if (spec.topLevelGeometry) {
        fillPlane(*ds, im, spec.logicalFrame(0));
        if (im.writeRescale)
            fillRescale(*ds, im, spec.logicalFrame(0));
    }

    // Pixel Value Transformation always carries a Rescale Type, so an empty one becomes "US".
    std::string const pvtType = im.rescaleType.empty() ? "US" : im.rescaleType;
    // Adds each macro whose placement matches `where`. The same lambda fills the shared item, as
    // frame 0, and each per-frame item, so a macro lands in one of them, or in neither when its
    // placement is None.
    auto addGroups = [&](DcmItem& group, GroupPlacement where, int frame) {
        if (spec.pixelMeasures == where)
            addPixelMeasures(group, im.pixelSpacing, im.sliceThickness,
                             im.writeSpacingBetweenSlices ? std::optional<double>(im.spacingBetweenSlices) : std::nullopt);
        if (spec.planePosition == where)
            addPlanePosition(group, im.imagePosition(frame));
        if (spec.planeOrientation == where)
            addPlaneOrientation(group, im.orientation);
        if (spec.pixelValueTransformation == where)
            addPixelValueTransformation(group, im.slope(frame), im.intercept(frame), pvtType);
    };

    // The shared group is always created here; for objects that are not enhanced, it is removed
    // again further down when nothing went into it.
    DcmItem& shared = appendItem(*ds, DCM_SharedFunctionalGroupsSequence);
    addGroups(shared, GroupPlacement::Shared, 0);
    if (spec.kind == MultiFrameKind::EnhancedCT) {
        DcmItem& type = appendItem(shared, DCM_CTImageFrameTypeSequence);
        put(type, DCM_FrameType, joinStrings(im.imageType));
        put(type, DCM_PixelPresentation, "MONOCHROME");
        put(type, DCM_VolumetricProperties, "VOLUME");
        put(type, DCM_VolumeBasedCalculationTechnique, "NONE");
        addCtAcquisitionGroups(shared, im);
    } else if (spec.kind == MultiFrameKind::EnhancedMR) {
        DcmItem& type = appendItem(shared, DCM_MRImageFrameTypeSequence);
        put(type, DCM_FrameType, joinStrings(im.imageType));
        put(type, DCM_PixelPresentation, "MONOCHROME");
        put(type, DCM_VolumetricProperties, "VOLUME");
        put(type, DCM_VolumeBasedCalculationTechnique, "NONE");
        put(type, DCM_ComplexImageComponent, "MAGNITUDE");
        put(type, DCM_AcquisitionContrast, "T1");
    }
    // sharedExtra runs after every built-in shared macro, so it can amend or replace them.
    if (spec.sharedExtra)
        spec.sharedExtra(shared);

    // Without explicit rows, each frame gets a one-value index counting from 1, so 3 frames give
    // {1}, {2} and {3}. A given table must have one row per frame.
    std::vector<std::vector<std::uint32_t>> indexValues = spec.dimensionIndexValues;
    if (indexValues.empty())
        for (int f = 0; f < frames; ++f)
            indexValues.push_back({static_cast<std::uint32_t>(f + 1)});
    if (static_cast<int>(indexValues.size()) != frames)
        throw std::invalid_argument("dimensionIndexValues needs one row per frame");

    // Dimensions are declared only with per-frame Frame Content. By default they are In-Stack
    // Position, plus Temporal Position Index when the index rows hold two values.
    if (spec.frameContent == GroupPlacement::PerFrame) {
        std::string const organization = deterministicUid(fnv1a(im.seriesInstanceUid), "dimensions");
        put(appendItem(*ds, DCM_DimensionOrganizationSequence), DCM_DimensionOrganizationUID, organization);
        auto dimensions = spec.dimensions;
        if (dimensions.empty()) {
            dimensions.push_back({DCM_InStackPositionNumber, DCM_FrameContentSequence});
            if (indexValues.front().size() == 2)
                dimensions.push_back({DCM_TemporalPositionIndex, DCM_FrameContentSequence});
        }
        for (auto const& [indexPointer, groupPointer] : dimensions)
            addDimension(*ds, indexPointer, groupPointer, organization);
    }

    // perFrameItemCount can ask for more or fewer items than frames. Item i describes frame
    // logicalFrame(i % frames), so 5 items over 3 frames describe frames 0, 1, 2, 0 and 1 when
    // there is no frameOrder.
    int const items = spec.perFrameItemCount.value_or(frames);
    bool const anyPerFrame = spec.pixelMeasures == GroupPlacement::PerFrame || spec.planePosition == GroupPlacement::PerFrame
                          || spec.planeOrientation == GroupPlacement::PerFrame
                          || spec.pixelValueTransformation == GroupPlacement::PerFrame
                          || spec.frameContent == GroupPlacement::PerFrame;
    // The per-frame sequence exists for every enhanced object and whenever a per-frame macro, a
    // count or a hook asks for it. It is inserted empty first, so it is present even with zero
    // items.
    if (enhanced || anyPerFrame || spec.perFrameItemCount || spec.perFrameExtra) {
        check(ds->insertEmptyElement(DCM_PerFrameFunctionalGroupsSequence), "Per-frame Functional Groups");
        for (int i = 0; i < items; ++i) {
            int const frame = spec.logicalFrame(i % frames);
            DcmItem& item = appendItem(*ds, DCM_PerFrameFunctionalGroupsSequence);
            if (spec.frameContent == GroupPlacement::PerFrame) {
                // Index rows are looked up by logical frame. With default dimensions, a row {4, 2}
                // also writes Temporal Position Index 2, while In-Stack Position Number, when
                // stack info is on, is frame + 1 whatever the row says.
                auto const& values = indexValues[static_cast<std::size_t>(frame)];
                bool const temporal = spec.dimensions.empty() && values.size() == 2;
                addFrameContent(item, values,
                                spec.writeStackInfo ? std::optional<std::string>("1") : std::nullopt,
                                spec.writeStackInfo ? std::optional<int>(frame + 1) : std::nullopt,
                                temporal ? std::optional<int>(static_cast<int>(values[1])) : std::nullopt);
                if (enhanced) {
                    DcmItem* content = nullptr;
                    // Enhanced objects also get acquisition and reference times in the Frame
                    // Content item just added, taken from that frame's acquisition time.
                    if (item.findAndGetSequenceItem(DCM_FrameContentSequence, content).good() && content) {
                        put(*content, DCM_FrameAcquisitionDateTime, im.studyDate + im.acquisitionTime(frame));
                        put(*content, DCM_FrameReferenceDateTime, im.studyDate + im.acquisitionTime(frame));
                        put(*content, DCM_FrameAcquisitionDuration, "1000");
                    }
                }
            }
            addGroups(item, GroupPlacement::PerFrame, frame);
            // perFrameExtra runs last for each item and receives the logical frame.
            if (spec.perFrameExtra)
                spec.perFrameExtra(item, frame);
        }
    }
    if (!enhanced && shared.card() == 0)
        ds->findAndDeleteElement(DCM_SharedFunctionalGroupsSequence);

    // Pixel Data stores the frames in stored order, each holding its logical frame's values, in
    // line with the per-frame items.
    std::vector<int> order(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        order[static_cast<std::size_t>(i)] = spec.logicalFrame(i);
    putPixelData(*ds, pixelBytes(im, order), im.bitsAllocated);

    // The series' `extra` hook runs on the whole object with slice -1 rather than a slice index.
    if (im.extra)
        im.extra(*ds, -1);
    return ds;
}

// Builds the multi-frame object and writes it in the image spec's transfer syntax.
std::filesystem::path writeMultiFrame(MultiFrameSpec const& spec, std::filesystem::path const& file, bool withMetaHeader)
{
    auto ds = makeMultiFrameDataset(spec);
    writeDataset(*ds, file, spec.image.transferSyntax, withMetaHeader);
    return file;
}

// ---------------------------------------------------------------------------------------------

std::filesystem::path writeTruncatedFile(std::filesystem::path const& file, std::optional<std::size_t> keepBytes,
                                         SeriesSpec const* spec)
{
    // Writes slice 0, a 16x16 CT when no spec is given, then cuts the file. By default half a
    // frame goes from the end, so a 16x16 16-bit frame loses 256 of the file's bytes. A keepBytes
    // beyond the file size leaves the file whole.
    SeriesSpec const fallback = SeriesSpec::ct(16, 16, 1);
    SeriesSpec const& s = spec ? *spec : fallback;
    writeSlice(s, 0, file);
    std::size_t const size = std::filesystem::file_size(file);
    std::size_t const keep = keepBytes ? std::min(*keepBytes, size) : size - s.frameBytes() / 2;
    std::filesystem::resize_file(file, keep);
    return file;
}

// Fills the file with bytes generated from `seed`, the same for each seed. With the marker, the
// file is at least 132 bytes long and has "DICM" at byte 128. Without it, bytes that happen to
// spell the marker there are broken, so no reader finds it by chance.
std::filesystem::path writeGarbageFile(std::filesystem::path const& file, bool withDicmMarker, std::size_t size,
                                       std::uint64_t seed)
{
    if (withDicmMarker)
        size = std::max<std::size_t>(size, 132);
    std::vector<std::uint8_t> bytes(size);
    std::uint64_t state = seed;
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(splitmix64(state));
    if (withDicmMarker) {
        std::memcpy(bytes.data() + 128, "DICM", 4);
    } else if (size >= 132 && std::memcmp(bytes.data() + 128, "DICM", 4) == 0) {
        bytes[128] = 0;
    }
    writeBytes(file, bytes);
    return file;
}

// Writes a file of zero bytes, creating parent folders as needed.
std::filesystem::path writeEmptyFile(std::filesystem::path const& file)
{
    writeBytes(file, {});
    return file;
}

// Finds the first place where the bytes of a two-segment RLE header, first segment at 64, appear,
// and overwrites that header's segment count with 255. Returns false, with the file untouched,
// when there is none.
bool breakRleHeader(std::filesystem::path const& file)
{
    std::vector<std::uint8_t> bytes = readBytes(file);
    std::uint8_t const header[] = {2, 0, 0, 0, 64, 0, 0, 0};   // two segments, the first at byte 64
    auto const at = std::search(bytes.begin(), bytes.end(), std::begin(header), std::end(header));
    if (at == bytes.end())
        return false;
    *at = 0xff;
    writeBytes(file, bytes);
    return true;
}

// Writes slice 0 with Pixel Data cut to `fraction` of its bytes, rounded down to even; a fraction
// of 1 or more still drops at least one byte. For 512 bytes, 0.5 keeps 256 and 1.0 keeps 510. The
// file is saved in explicit little endian with a meta header.
std::filesystem::path writeShortPixelDataFile(std::filesystem::path const& file, double fraction, SeriesSpec const* spec)
{
    SeriesSpec const fallback = SeriesSpec::ct(16, 16, 1);
    SeriesSpec const& s = spec ? *spec : fallback;
    auto ds = makeSliceDataset(s, 0);
    std::vector<std::uint8_t> bytes = pixelBytes(s, {0});
    std::size_t keep = static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction) & ~std::size_t{1};
    if (keep >= bytes.size())
        keep = bytes.size() >= 2 ? ((bytes.size() - 1) & ~std::size_t{1}) : 0;
    bytes.resize(keep);
    putPixelData(*ds, bytes, s.bitsAllocated);
    writeDataset(*ds, file, EXS_LittleEndianExplicit, true);
    return file;
}

// Pixel layouts for withPixelKind: name, bits allocated, samples per pixel, whether the frame has
// odd length, and whether 8-bit pixels are stored as OW words.
std::vector<PixelKind> const pixelKinds = {
    {"16-bit", 16, 1, false, false},          {"8-bit OB, even length", 8, 1, false, false},
    {"8-bit OB, odd length", 8, 1, true, false}, {"8-bit OW, even length", 8, 1, false, true},
    {"8-bit OW, odd length", 8, 1, true, true},  {"1-bit", 1, 1, false, false},
    {"RGB", 8, 3, false, false},
};

// Reshapes a spec to a pixel kind: 96 rows by 128 columns, doubled for one-bit samples, and each
// less one for odd lengths. The 8-bit odd kinds thus hold 95 x 127 = 12065 bytes.
SeriesSpec withPixelKind(SeriesSpec spec, PixelKind const& kind)
{
    // Large enough, and noisy enough, that the pixels make most of a deflated file, coded rather
    // than stored.
    int const scale = kind.bitsAllocated == 1 ? 2 : 1;
    spec.rows = scale * 96 - (kind.oddLength ? 1 : 0);
    spec.columns = scale * 128 - (kind.oddLength ? 1 : 0);
    // A hashed noise term breaks up regular runs. One-bit frames get stripes with roughly one bit
    // in eight flipped; wider samples get a ramp plus noise from 0 to 3.
    spec.pattern = [one = kind.bitsAllocated == 1](int x, int y, int slice, int sample) -> std::int64_t {
        std::uint32_t noise = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                              static_cast<std::uint32_t>(slice) * 83492791u ^ static_cast<std::uint32_t>(sample) * 2654435761u;
        noise = (noise ^ (noise >> 13)) * 0x5bd1e995u;
        noise ^= noise >> 15;
        if (one)
            return ((x / 3 + y / 5 + slice) & 1) ^ (noise % 8 == 0 ? 1 : 0);
        return x * 3 + y * 5 + slice * 7 + sample * 50 + static_cast<std::int64_t>(noise % 4);
    };
    spec.bitsAllocated = kind.bitsAllocated;
    spec.bitsStored = kind.bitsAllocated;
    // Only the 16-bit kind is signed, and only single-sample kinds get rescale.
    spec.isSigned = kind.bitsAllocated == 16;
    spec.samplesPerPixel = kind.samplesPerPixel;
    spec.photometric = kind.samplesPerPixel == 3 ? "RGB" : "MONOCHROME2";
    spec.writeRescale = kind.samplesPerPixel == 1;
    bool const words = kind.words;
    // For the OW kinds, the byte Pixel Data is rewritten as 16-bit words, low byte first, which
    // keeps the same bytes in little endian. Every kind then gets a private attribute in group
    // 7fe1, after Pixel Data.
    spec.extra = [words](DcmDataset& dataset, int) {
        if (words) {
            Uint8 const* bytes = nullptr;
            unsigned long count = 0;
            check(dataset.findAndGetUint8Array(DCM_PixelData, bytes, &count), "Pixel Data");
            std::vector<Uint16> values((count + 1) / 2);
            for (std::size_t i = 0; i < count; ++i)
                values[i / 2] = static_cast<Uint16>(values[i / 2] | (bytes[i] << (8 * (i % 2))));
            check(dataset.putAndInsertUint16Array(DCM_PixelData, values.data(), static_cast<unsigned long>(values.size())),
                  "Pixel Data");
        }
        addPrivateElement(dataset, 0x7fe1, "TESSARON FIXTURE", 0x01, EVR_LT, "an attribute after the pixels");
    };
    return spec;
}

// Finds the last tile part of a JPEG 2000 code stream. It skips the main header's marker segments
// to the first SOT (0x90), follows each tile part's 4-byte length to the next SOT, and then skips
// that part's header to SOD (0x93). The result holds the offset of that SOT and of the first byte
// after SOD, or nullopt when the stream breaks off.
std::optional<TilePart> lastTilePart(std::vector<std::uint8_t> const& stream)
{
    auto const bigEndian = [&](std::size_t at, std::size_t bytes) {
        std::size_t value = 0;
        for (std::size_t k = 0; k < bytes; ++k)
            value = value << 8 | stream[at + k];
        return value;
    };
    auto const isMarker = [&](std::size_t at, std::uint8_t code) {
        return at + 2 <= stream.size() && stream[at] == 0xFF && stream[at + 1] == code;
    };
    // Passes over marker segments up to the marker `code`.
    auto const passSegments = [&](std::size_t at, std::uint8_t code) -> std::optional<std::size_t> {
        // Each segment is a 2-byte marker followed by a 2-byte big-endian length that counts
        // itself, hence 2 plus the length.
        while (!isMarker(at, code)) {
            if (at + 4 > stream.size() || stream[at] != 0xFF)
                return std::nullopt;
            at += 2 + bigEndian(at + 2, 2);
        }
        return at;
    };
    // The search starts at byte 2, after the SOC marker.
    std::optional<std::size_t> at = passSegments(2, 0x90);
    if (!at)
        return std::nullopt;
    for (;;) {
        if (*at + 12 > stream.size())
            return std::nullopt;
        // Psot sits 6 bytes into SOT. A length of 0, meaning a part that runs to the end, or one
        // that does not land on another SOT makes this the last part.
        std::size_t const length = bigEndian(*at + 6, 4);
        if (length == 0 || !isMarker(*at + length, 0x90))
            break;
        *at += length;
    }
    // A SOT segment is 12 bytes long, so the part's own marker segments start right after it.
    std::optional<std::size_t> const data = passSegments(*at + 12, 0x93);
    if (!data)
        return std::nullopt;
    return TilePart{*at, *data + 2};
}

// Gives the start of the data set after the File Meta group, read as in cutAfterFileMeta. Files
// shorter than 144 bytes give their own size, which callers take to mean no data set.
std::size_t deflatedDatasetStart(std::vector<std::uint8_t> const& bytes)
{
    if (bytes.size() < 144)
        return bytes.size();
    return 144 + (static_cast<std::size_t>(bytes[140]) | static_cast<std::size_t>(bytes[141]) << 8 |
                  static_cast<std::size_t>(bytes[142]) << 16 | static_cast<std::size_t>(bytes[143]) << 24);
}

namespace {

// Whether DCMTK's own read of the whole file succeeds.
bool dcmtkReadsWhole(std::filesystem::path const& file)
{
    // loadAllDataIntoMemory also reads any values the load deferred, so damage deep inside Pixel
    // Data counts as a failed read.
    DcmFileFormat format;
    return format.loadFile(file.c_str()).good() && format.loadAllDataIntoMemory().good();
}

// The raw deflate stream `bytes` inflated (or deflated with `deflating`), with zlib; empty when
// zlib refuses it. With `unfinished`, deflated blocks that end on a byte but no last block: the
// deflate stream goes on after them.
std::vector<std::uint8_t> rawDeflate(std::vector<std::uint8_t> const& bytes, bool deflating, bool unfinished = false)
{
    z_stream stream{};
    // Negative window bits select raw deflate, without zlib header or checksum, the form a
    // deflated DICOM data set uses.
    int const opened = deflating ? deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY)
                                 : inflateInit2(&stream, -MAX_WBITS);
    if (opened != Z_OK)
        return {};
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> chunk(std::size_t(1) << 16);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    // Output comes out in 64 KiB chunks until zlib reports the stream's end or an error.
    while (result == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        result = deflating ? deflate(&stream, unfinished ? Z_FULL_FLUSH : Z_FINISH) : inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), stream.next_out);
        // An unfinished stream never reports its end, so it counts as done once all input is
        // flushed and the chunk was not filled.
        if (unfinished && result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)
            result = Z_STREAM_END;
        // A buffer error with room left in the chunk means zlib can go no further, as with a
        // truncated input; the loop stops and an empty result is returned. With the chunk full,
        // the error only means more room is needed.
        if (result == Z_BUF_ERROR && stream.avail_out != 0)
            break;
        if (result == Z_BUF_ERROR)
            result = Z_OK;
    }
    if (deflating)
        deflateEnd(&stream);
    else
        inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::vector<std::uint8_t>();
}

// Where the value of the top-level Pixel Data (explicit VR little endian) ends in the inflated
// dataset `dataset`, and where its header starts; {0, 0} when there is none.
std::pair<std::size_t, std::size_t> pixelDataInInflated(std::vector<std::uint8_t> const& dataset)
{
    // These are the bytes of tag (7FE0,0010) in little-endian order. A match counts only when OB
    // or OW and a 4-byte length that fits in the data follow it, so the same bytes inside another
    // value are passed over.
    std::vector<std::uint8_t> const tag = {0xe0, 0x7f, 0x10, 0x00};
    for (auto at = std::search(dataset.begin(), dataset.end(), tag.begin(), tag.end()); at != dataset.end();
         at = std::search(at + 1, dataset.end(), tag.begin(), tag.end())) {
        std::size_t const header = static_cast<std::size_t>(at - dataset.begin());
        if (header + 12 > dataset.size() || dataset[header + 4] != 'O' || (dataset[header + 5] != 'B' && dataset[header + 5] != 'W'))
            continue;
        std::size_t const length = static_cast<std::size_t>(dataset[header + 8]) | static_cast<std::size_t>(dataset[header + 9]) << 8 |
                                   static_cast<std::size_t>(dataset[header + 10]) << 16 |
                                   static_cast<std::size_t>(dataset[header + 11]) << 24;
        if (header + 12 + length <= dataset.size())
            return {header, header + 12 + length};
    }
    return {0, 0};
}

/// Writes the file's bytes up to `start` followed by `stream`, the deflated data set that replaces
/// its own; false, and the file left as it is, when no stream could be made.
bool writeWithDeflatedStream(std::filesystem::path const& file, std::vector<std::uint8_t> bytes, std::size_t start,
                             std::vector<std::uint8_t> const& stream)
{
    if (stream.empty())
        return false;
    // Keeps the first `start` bytes, the preamble and File Meta group, and replaces everything
    // after them.
    bytes.resize(start);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    writeBytes(file, bytes);
    return true;
}

}  // namespace

// Inflates the data set after the meta group, lets `change` edit it, and deflates it back in place
// of the old stream. Returns false when there is no data set or it does not inflate; the meta
// group is kept as it is.
bool rewriteDeflatedDataset(std::filesystem::path const& file, std::function<void(std::vector<std::uint8_t>& dataset)> const& change)
{
    std::vector<std::uint8_t> bytes = readBytes(file);
    std::size_t const start = deflatedDatasetStart(bytes);
    if (start >= bytes.size())
        return false;
    std::vector<std::uint8_t> dataset = rawDeflate(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()), false);
    if (dataset.empty())
        return false;
    change(dataset);
    return writeWithDeflatedStream(file, std::move(bytes), start, rawDeflate(dataset, true));
}

bool damageDeflatedFile(std::filesystem::path const& file, DeflatedDamage damage)
{
    std::vector<std::uint8_t> bytes = readBytes(file);
    // Files too small to hold a meta group and 32 bytes of stream are refused with false before
    // any change.
    if (bytes.size() < 160)
        return false;
    std::size_t const start = deflatedDatasetStart(bytes);
    if (start + 32 > bytes.size())
        return false;
    switch (damage) {
    case DeflatedDamage::CutShort:
        // Keeps the first 60 percent of the file, so 1000 bytes become 600.
        bytes.resize(bytes.size() * 6 / 10);
        writeBytes(file, bytes);
        return true;
    case DeflatedDamage::BytesAfterStream:
        // Appends sixteen bytes, valued 1 to 16, after the stream's end.
        for (std::uint8_t k = 1; k <= 16; ++k)
            bytes.push_back(k);
        writeBytes(file, bytes);
        return true;
    case DeflatedDamage::NotInflatableHeader:
        bytes[start] = 0x07;  // the last block, of the reserved type 3
        writeBytes(file, bytes);
        return true;
    case DeflatedDamage::EndsBeforePixels:
    case DeflatedDamage::EndsBeforeAttributes:
    case DeflatedDamage::CutInHeader: {
        std::vector<std::uint8_t> dataset = rawDeflate(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()), false);
        auto const [header, end] = pixelDataInInflated(dataset);
        if (end == 0)
            return false;
        // EndsBeforePixels keeps all but the last two bytes of the pixel value. The other two
        // cases keep half of the bytes before the Pixel Data header, so a header at 400 keeps 200.
        // CutInHeader deflates that cut without a final block, so the stream itself never ends.
        dataset.resize(damage == DeflatedDamage::EndsBeforePixels ? end - 2 : header / 2);
        return writeWithDeflatedStream(file, std::move(bytes), start,
                                       rawDeflate(dataset, true, damage == DeflatedDamage::CutInHeader));
    }
    case DeflatedDamage::ByteInStream:
    case DeflatedDamage::ByteAfterPixels:
        break;
    }
    // The byte cases flip one byte at a time with XOR 0x5a: from the middle of the stream to 16
    // bytes before the end, or within the last 16 bytes. They stop at the first flip DCMTK cannot
    // read; that damaged file stays and true is returned.
    bool const inStream = damage == DeflatedDamage::ByteInStream;
    std::size_t const from = inStream ? start + (bytes.size() - start) / 2 : bytes.size() - 16;
    std::size_t const to = inStream ? bytes.size() - 16 : bytes.size();
    std::vector<std::uint8_t> const intact = bytes;
    for (std::size_t at = from; at < to; ++at) {
        bytes = intact;
        bytes[at] ^= 0x5a;
        writeBytes(file, bytes);
        if (!dcmtkReadsWhole(file))
            return true;
    }
    // When no flip breaks the read, the file gets its intact bytes back and false is returned.
    writeBytes(file, intact);
    return false;
}

// Builds a full slice dataset and deletes Pixel Data afterwards, so Rows, Columns and the other
// pixel attributes are still present.
std::unique_ptr<DcmDataset> makeDatasetWithoutPixelData(SeriesSpec const& spec, int slice)
{
    auto ds = makeSliceDataset(spec, slice);
    ds->findAndDeleteElement(DCM_PixelData);
    return ds;
}

// Saved in explicit little endian with a meta header; the default is a 16x16 CT slice.
std::filesystem::path writeFileWithoutPixelData(std::filesystem::path const& file, SeriesSpec const* spec)
{
    SeriesSpec const fallback = SeriesSpec::ct(16, 16, 1);
    auto ds = makeDatasetWithoutPixelData(spec ? *spec : fallback, 0);
    writeDataset(*ds, file, EXS_LittleEndianExplicit, true);
    return file;
}

// Reserves a private block and writes the element in it. The creator slots (group, 0x10) to
// (group, 0xFF) are tried in order: the first that is free gets `creator`, or one already holding
// it is reused. The block goes in the element's high byte, so a block at 0x10 and element 0x01
// give (group, 0x1001).
void addPrivateElement(DcmItem& item, Uint16 group, std::string const& creator, Uint8 element, DcmEVR vr,
                       std::string const& value)
{
    // Even groups are public, so private elements need an odd one.
    if (group % 2 == 0)
        throw std::invalid_argument("private elements need an odd group");
    int block = -1;
    for (int candidate = 0x10; candidate <= 0xFF && block < 0; ++candidate) {
        OFString existing;
        DcmTagKey const key(group, static_cast<Uint16>(candidate));
        if (item.findAndGetOFString(key, existing).bad()) {
            put(item, key, creator);  // first free block
            block = candidate;
        } else if (existing == creator.c_str()) {
            block = candidate;
        }
    }
    if (block < 0)
        throw std::runtime_error("no free private block in group " + std::to_string(group));
    DcmTag const tag(group, static_cast<Uint16>((block << 8) | element), vr);
    DcmTag withCreator(tag);
    withCreator.setPrivateCreator(creator.c_str());
    check(item.putAndInsertString(withCreator, value.c_str()), "private element");
}

std::filesystem::path writeNearLosslessAsLossless(std::filesystem::path const& source, std::filesystem::path const& target,
                                                  int near)
{
    // Codes `source` near-lossless with dcmcjpls at the given NEAR value, then makes the file
    // claim JPEG-LS lossless. The lossy flags are deleted, and the meta header's transfer syntax
    // UID is swapped for the lossless one in the raw bytes.
    ToolResult const run = runTool({"dcmcjpls", "+en", "+md", std::to_string(near), source.string(), target.string()});
    if (run.exitCode != 0)
        throw std::runtime_error("dcmcjpls cannot code " + source.string() + ": " + run.combined());
    // A file that says lossless does not say it was lossy compressed either.
    {
        DcmFileFormat coded;
        check(coded.loadFile(target.c_str()), "loadFile " + target.string());
        check(coded.loadAllDataIntoMemory(), "loadAllDataIntoMemory " + target.string());
        for (DcmTagKey const& tag : {DCM_LossyImageCompression, DCM_LossyImageCompressionRatio, DCM_LossyImageCompressionMethod})
            coded.getDataset()->findAndDeleteElement(tag);
        check(coded.saveFile(target.c_str(), EXS_JPEGLSLossy), "saveFile " + target.string());
    }
    std::string bytes;
    {
        std::ifstream in(target, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // In the File Meta group; the two UIDs are of one length.
    std::size_t const at = bytes.find(UID_JPEGLSLossyTransferSyntax);
    // Only a match in the first 1024 bytes counts, where the meta group sits, so a UID further
    // into the data set is not touched.
    if (at == std::string::npos || at > 1024)
        throw std::runtime_error(target.string() + " does not name JPEG-LS near-lossless in its meta header");
    // Replacing the UID with one of the same length leaves every length and offset in the file
    // right.
    bytes.replace(at, std::strlen(UID_JPEGLSLosslessTransferSyntax), UID_JPEGLSLosslessTransferSyntax);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + target.string());
    return target;
}

// Lets `change` edit one fragment of encapsulated Pixel Data and saves the result to `target` in
// the source's syntax; alsoChange can amend the dataset before the save. Fragments count from 0,
// so fragment 0 is item 1 of the pixel sequence, item 0 being the offset table.
std::filesystem::path writeChangedFragment(std::filesystem::path const& source, std::filesystem::path const& target,
                                           std::function<void(std::vector<std::uint8_t>&)> const& change,
                                           std::size_t fragment, std::function<void(DcmDataset&)> const& alsoChange)
{
    std::unique_ptr<DcmFileFormat> file = readFile(source);
    DcmDataset& dataset = *file->getDataset();
    E_TransferSyntax const xfer = dataset.getOriginalXfer();
    DcmElement* element = nullptr;
    check(dataset.findAndGetElement(DCM_PixelData, element), "Pixel Data of " + source.string());
    auto* pixelData = dynamic_cast<DcmPixelData*>(element);
    DcmPixelSequence* sequence = nullptr;
    if (!pixelData)
        throw std::runtime_error("no Pixel Data in " + source.string());
    check(pixelData->getEncapsulatedRepresentation(xfer, nullptr, sequence), "fragments of " + source.string());
    DcmPixelItem* item = nullptr;
    // A missing pixel sequence or fragment throws through check.
    check(sequence ? sequence->getItem(item, static_cast<unsigned long>(fragment + 1)) : EC_IllegalCall,
          "fragment " + std::to_string(fragment) + " of " + source.string());
    Uint8* bytes = nullptr;
    check(item->getUint8Array(bytes), "fragment bytes");
    std::vector<std::uint8_t> value(bytes, bytes + item->getLength());
    change(value);
    check(item->putUint8Array(value.data(), static_cast<unsigned long>(value.size())), "new fragment bytes");
    if (alsoChange)
        alsoChange(dataset);
    check(file->saveFile(target.c_str(), xfer), "saveFile " + target.string());
    return target;
}

namespace {

// Returns the encapsulated pixel sequence of a loaded dataset in its original syntax; throws when
// there is no Pixel Data or no fragments.
DcmPixelSequence& fragmentsOf(DcmDataset& dataset, std::string const& name)
{
    DcmElement* element = nullptr;
    check(dataset.findAndGetElement(DCM_PixelData, element), "Pixel Data of " + name);
    auto* pixelData = dynamic_cast<DcmPixelData*>(element);
    DcmPixelSequence* sequence = nullptr;
    if (!pixelData)
        throw std::runtime_error("no Pixel Data in " + name);
    check(pixelData->getEncapsulatedRepresentation(dataset.getOriginalXfer(), nullptr, sequence), "fragments of " + name);
    if (!sequence)
        throw std::runtime_error("no fragments in " + name);
    return *sequence;
}

// Copies item `index`. An empty fragment gives an empty vector without asking DCMTK for its array.
std::vector<std::uint8_t> itemBytes(DcmPixelSequence& sequence, unsigned long index)
{
    DcmPixelItem* item = nullptr;
    check(sequence.getItem(item, index), "fragment " + std::to_string(index));
    Uint8* bytes = nullptr;
    if (item->getLength() > 0)
        check(item->getUint8Array(bytes), "fragment bytes");
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + item->getLength()) : std::vector<std::uint8_t>();
}

}  // namespace

// Returns each frame's code stream from an encapsulated file. One frame, or no Number of Frames,
// joins all fragments into one stream. More frames need one fragment each, so 3 frames in 4
// fragments throws.
FrameStreams readFrameStreams(std::filesystem::path const& source)
{
    std::unique_ptr<DcmFileFormat> file = readFile(source);
    DcmDataset& dataset = *file->getDataset();
    DcmPixelSequence& sequence = fragmentsOf(dataset, source.string());
    Sint32 frames = 1;
    dataset.findAndGetSint32(DCM_NumberOfFrames, frames);
    // Item 0 is the offset table, so the fragments are the items after it.
    unsigned long const fragments = sequence.card() - 1;
    FrameStreams streams;
    streams.xfer = dataset.getOriginalXfer();
    if (frames <= 1)
    {
        streams.frames.emplace_back();
        for (unsigned long k = 1; k <= fragments; ++k)
        {
            std::vector<std::uint8_t> const bytes = itemBytes(sequence, k);
            streams.frames.back().insert(streams.frames.back().end(), bytes.begin(), bytes.end());
        }
        return streams;
    }
    if (fragments != static_cast<unsigned long>(frames))
        throw std::runtime_error(source.string() + " holds " + std::to_string(fragments) + " fragments for " +
                                 std::to_string(frames) + " frames");
    for (unsigned long k = 1; k <= fragments; ++k)
        streams.frames.push_back(itemBytes(sequence, k));
    return streams;
}

// Rewrites the source's Pixel Data with new frame streams. Every old item is removed, each frame
// is cut into fragments at its `splits`, and a new offset table is written as `layout` asks; the
// file is then saved in the streams' syntax.
std::filesystem::path writeFrameStreams(std::filesystem::path const& source, std::filesystem::path const& target,
                                        FrameStreams const& streams, FragmentLayout const& layout,
                                        std::function<void(DcmDataset&)> const& alsoChange)
{
    std::unique_ptr<DcmFileFormat> file = readFile(source);
    DcmDataset& dataset = *file->getDataset();
    DcmPixelSequence& sequence = fragmentsOf(dataset, source.string());
    while (sequence.card() > 0)
    {
        DcmPixelItem* removed = nullptr;
        check(sequence.remove(removed, 0), "old fragment");
        // Removed items belong to the caller, hence the delete.
        delete removed;
    }

    std::vector<std::vector<std::uint8_t>> fragments;
    std::vector<std::uint32_t> offsets;
    // Offsets count from the first fragment's item header, and each item costs 8 header bytes plus
    // its value padded to even. A 10-byte frame split at 4 gives items at 0 and 12, and the next
    // frame starts at 26.
    std::uint64_t position = 0;
    for (std::size_t f = 0; f < streams.frames.size(); ++f)
    {
        std::vector<std::uint8_t> const& frame = streams.frames[f];
        std::vector<std::size_t> cuts = f < layout.splits.size() ? layout.splits[f] : std::vector<std::size_t>();
        cuts.push_back(frame.size());
        offsets.push_back(static_cast<std::uint32_t>(position));
        std::size_t from = 0;
        for (std::size_t const cut : cuts)
        {
            // AtLastFragments moves the offset of every frame but the first to that frame's last
            // fragment.
            if (f > 0 && layout.offsetTable == OffsetTable::AtLastFragments)
                offsets.back() = static_cast<std::uint32_t>(position);
            fragments.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(cut));
            position += 8 + fragments.back().size() + fragments.back().size() % 2;
            from = cut;
        }
    }
    // Swapped exchanges the last two offsets, so the table lists two frames in each other's
    // places.
    if (layout.offsetTable == OffsetTable::Swapped && offsets.size() > 1)
        std::swap(offsets[offsets.size() - 1], offsets[offsets.size() - 2]);

    auto table = std::make_unique<DcmPixelItem>(DcmTag(DCM_Item, EVR_OB));
    // The table item stays empty when the layout asks for that, and for a single frame.
    if (layout.offsetTable != OffsetTable::Empty && streams.frames.size() > 1)
    {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t const offset : offsets)
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<std::uint8_t>(offset >> shift));
        check(table->putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size())), "offset table");
    }
    // The table item goes in first, as item 0, ahead of the fragments.
    check(sequence.insert(table.release()), "offset table item");
    for (std::vector<std::uint8_t> const& fragment : fragments)
    {
        auto item = std::make_unique<DcmPixelItem>(DcmTag(DCM_Item, EVR_OB));
        check(item->putUint8Array(fragment.data(), static_cast<unsigned long>(fragment.size())), "fragment");
        check(sequence.insert(item.release()), "fragment item");
    }
    if (alsoChange)
        alsoChange(dataset);
    check(file->saveFile(target.c_str(), streams.xfer), "saveFile " + target.string());
    return target;
}

// Writes a small seeded CT slice with a Referenced Image Sequence, then edits its bytes so the
// sequence is labeled UN with undefined length while its item gets a defined length and loses its
// delimiter. Seed 246 keeps the file the same on every run.
std::filesystem::path writeCp246File(std::filesystem::path const& file)
{
    SeriesSpec spec = SeriesSpec::ct(4, 4, 1);
    spec.seedUids(246);
    auto ds = makeSliceDataset(spec, 0);
    DcmItem& reference = appendItem(*ds, DCM_ReferencedImageSequence);
    put(reference, DCM_ReferencedSOPClassUID, UID_CTImageStorage);
    put(reference, DCM_ReferencedSOPInstanceUID, deterministicUid(246, "referenced"));

    // DCMTK encodes sequence and item alike, so write both with undefined length and give the
    // item its defined length afterwards.
    DcmFileFormat fileFormat(ds.get());
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    check(fileFormat.saveFile(file.c_str(), EXS_LittleEndianExplicit, EET_UndefinedLength, EGL_withoutGL),
          "saveFile " + file.string());
    std::vector<std::uint8_t> bytes = readBytes(file);

    static std::uint8_t const sequenceHeader[] = {0x08, 0x00, 0x40, 0x11, 'S', 'Q', 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    static std::uint8_t const itemStart[] = {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF};
    static std::uint8_t const itemEnd[] = {0xFE, 0xFF, 0x0D, 0xE0, 0x00, 0x00, 0x00, 0x00};
    auto find = [&](std::uint8_t const* needle, std::size_t length, std::size_t from) {
        auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), needle, needle + length);
        if (it == bytes.end())
            throw std::runtime_error("unexpected encoding of the sequence fixture");
        return static_cast<std::size_t>(it - bytes.begin());
    };
    // The search starts after the 128-byte preamble and "DICM". The item must follow the sequence
    // header directly; any other layout throws rather than being patched.
    std::size_t const sequence = find(sequenceHeader, sizeof sequenceHeader, 132);
    std::size_t const item = find(itemStart, sizeof itemStart, sequence + sizeof sequenceHeader);
    if (item != sequence + sizeof sequenceHeader)
        throw std::runtime_error("unexpected encoding of the sequence fixture");
    std::size_t const end = find(itemEnd, sizeof itemEnd, item + sizeof itemStart);
    // The item's length runs from after its header to its delimiter; the delimiter is then erased,
    // while the sequence delimiter stays.
    auto const length = static_cast<std::uint32_t>(end - (item + sizeof itemStart));
    for (int b = 0; b < 4; ++b)
        bytes[item + 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(length >> (8 * b));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(end),
                bytes.begin() + static_cast<std::ptrdiff_t>(end + sizeof itemEnd));
    // Relabeling SQ as UN keeps the header's length bytes, which still say undefined.
    bytes[sequence + 4] = 'U';
    bytes[sequence + 5] = 'N';
    writeBytes(file, bytes);
    return file;
}

// Overwrites, little endian, the value of the first match for `tag` with VR UL and length 4 at or
// after byte `from`. Throws when there is none; a `from` beyond the file searches nothing and so
// throws.
void patchDicomdirOffset(std::filesystem::path const& file, std::size_t from, DcmTagKey const& tag, std::uint32_t value)
{
    std::vector<std::uint8_t> bytes = readBytes(file);
    std::uint8_t const header[] = {static_cast<std::uint8_t>(tag.getGroup()), static_cast<std::uint8_t>(tag.getGroup() >> 8),
                                   static_cast<std::uint8_t>(tag.getElement()), static_cast<std::uint8_t>(tag.getElement() >> 8),
                                   'U', 'L', 4, 0};
    auto const start = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size()));
    auto const at = std::search(start, bytes.end(), header, header + sizeof header);
    if (at == bytes.end() || bytes.end() - at < static_cast<std::ptrdiff_t>(sizeof header + 4))
        throw std::runtime_error("no offset " + std::string(tag.toString().c_str()) + " after byte " + std::to_string(from) +
                                 " of " + file.string());
    for (int b = 0; b < 4; ++b)
        at[static_cast<std::ptrdiff_t>(sizeof header) + b] = static_cast<std::uint8_t>(value >> (8 * b));
    writeBytes(file, bytes);
}

// Sets DCMTK's global CP-246 switch for the object's lifetime and restores the earlier value when
// it ends, so nested scopes unwind in order.
ScopedCp246Support::ScopedCp246Support(bool enabled)
    : m_previous(dcmEnableCP246Support.get())
{
    dcmEnableCP246Support.set(enabled);
}

ScopedCp246Support::~ScopedCp246Support()
{
    dcmEnableCP246Support.set(m_previous);
}

std::vector<char> explicitLittleEndianBytes(DcmDataset& dataset)
{
    // Encodes the dataset's elements in explicit little endian with explicit lengths and no meta
    // header, into a buffer sized by calcElementLength.
    Uint32 const length = dataset.calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
    std::vector<char> bytes(length);
    DcmOutputBufferStream out(bytes.data(), length);
    dataset.transferInit();
    // A failed write is recorded as a test failure, but the bytes are still returned.
    EXPECT_TRUE(dataset.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr).good());
    dataset.transferEnd();
    return bytes;
}

// ---------------------------------------------------------------------------------------------

std::string writeOpenJpegDecode(std::filesystem::path const& file, FrameStreams const& streams,
                                std::filesystem::path const& scratch, std::filesystem::path const& decoded)
{
    // Decodes each frame with opj_decompress into a raw file and puts the samples, sized to Bits
    // Allocated, into an uncompressed copy of `file` at `decoded`. Returns an empty string on
    // success, else a message naming the side that refused.
    auto const refused = [&](std::string const& peer, std::string const& why) {
        return peer + " cannot decode " + file.string() + ": " + why;
    };
    DcmFileFormat format;
    if (format.loadFile(file.c_str()).bad())
        return refused("DCMTK", "unreadable");
    DcmDataset& dataset = *format.getDataset();
    Uint16 bitsAllocated = 0, samples = 1, representation = 0, bitsStored = 0;
    dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    dataset.findAndGetUint16(DCM_BitsStored, bitsStored);
    dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
    dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
    std::vector<std::uint8_t> pixels;
    for (std::vector<std::uint8_t> const& stream : streams.frames) {
        // The same two scratch files serve every frame. The raw file is removed first, so a failed
        // run cannot leave the last frame's samples to be read.
        std::filesystem::path const coded = scratch / "frame.j2k", raw = scratch / "frame.rawl";
        writeBytes(coded, stream);
        std::filesystem::remove(raw);
        ToolResult const run = runTool({"opj_decompress", "-quiet", "-i", coded.string(), "-o", raw.string()});
        // Its own words: "Component 0 characteristics: 40x48x12 signed".
        std::string const described = "Component 0 characteristics: ";
        std::size_t const found = run.output.find(described);
        int width = 0, height = 0, precision = 0;
        char sign[9] = {};
        // The component line gives width, height, precision and sign; a precision outside 1 to 16
        // is refused.
        if (run.exitCode != 0 || found == std::string::npos ||
            std::sscanf(run.output.c_str() + found + described.size(), "%dx%dx%d %8s", &width, &height, &precision, sign) != 4 ||
            precision < 1 || precision > 16)
            return refused("opj_decompress", run.combined());
        bool const isSigned = std::string(sign) == "signed";
        // A precision below Bits Stored is taken as DCMTK's whole decode takes it: Bits Stored
        // lowered to it, signed samples read from its sign bit.
        if (precision < bitsStored) {
            dataset.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(precision));
            dataset.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(precision - 1));
        }
        if (precision > bitsAllocated)
            return refused("opj_decompress", std::to_string(precision) + "-bit samples in an allocation of " +
                                                 std::to_string(bitsAllocated));
        std::vector<std::uint8_t> const values = readBytes(raw);
        // A precision above 8 means two bytes per sample in the raw file.
        std::size_t const rawBytes = precision > 8 ? 2 : 1, count = values.size() / rawBytes, plane = count / samples;
        for (std::size_t k = 0; k < count; ++k) {
            // Components come plane by plane; DICOM's colour by pixel.
            std::size_t const at = rawBytes * ((k % samples) * plane + k / samples);
            int value = rawBytes == 2 ? values[at] | values[at + 1] << 8 : values[at];
            // Signed raw samples are sign-extended from their byte width; unsigned ones in a
            // signed image are extended from the precision, so a 12-bit 4095 becomes -1.
            if (isSigned && value >= 1 << (8 * rawBytes - 1))
                value -= 1 << (8 * rawBytes);
            else if (!isSigned && representation == 1 && value >= 1 << (precision - 1))
                value -= 1 << precision;
            // Each value goes out low byte first, in Bits Allocated / 8 bytes.
            for (std::size_t b = 0; b < bitsAllocated / 8u; ++b)
                pixels.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
        }
    }
    dataset.findAndDeleteElement(DCM_PixelData);
    dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    OFString photometric;
    // YBR forms other than YBR_FULL are relabeled RGB in the copy; YBR_FULL keeps its name.
    if (dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric).good() && photometric.compare(0, 4, "YBR_") == 0 &&
        photometric != "YBR_FULL")
        dataset.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
    if (format.saveFile(decoded.c_str(), EXS_LittleEndianExplicit).bad())
        return refused("DCMTK", "its decoded copy cannot be written");
    return {};
}

std::string writePeerDecode(std::filesystem::path const& file, E_TransferSyntax xfer, std::filesystem::path const& scratch,
                            std::filesystem::path const& decoded)
{
    // Decodes `file` with another implementation for comparison: JPEG 2000 through OpenJPEG above,
    // other syntaxes through DCMTK's command-line tools. Removing the old output first means a
    // failed tool leaves no earlier copy behind; returns an empty string on success, else the
    // tool's message.
    std::filesystem::remove(decoded);
    if (xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000) {
        FrameStreams streams;
        try {
            streams = readFrameStreams(file);
        } catch (std::exception const& e) {
            return "DCMTK cannot decode " + file.string() + ": its code streams cannot be read (" + e.what() + ")";
        }
        return writeOpenJpegDecode(file, streams, scratch, decoded);
    }
    DcmXfer const syntax(xfer);
    // Uncompressed syntaxes are converted with dcmconv +te; RLE, JPEG-LS and the other JPEG
    // syntaxes go to dcmdrle, dcmdjpls and dcmdjpeg.
    std::vector<std::string> tool = {"dcmconv", "+te"};
    if (syntax.isEncapsulated())
        tool = {xfer == EXS_RLELossless ? "dcmdrle" : (xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy) ? "dcmdjpls" : "dcmdjpeg"};
    tool.push_back(file.string());
    tool.push_back(decoded.string());
    ToolResult const run = runTool(tool);
    if (run.exitCode != 0)
        return tool[0] + " cannot decode " + file.string() + ": " + run.combined();
    return {};
}

}  // namespace Tessaron::TestSupport
