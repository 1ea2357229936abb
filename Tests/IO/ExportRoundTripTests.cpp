// Every source the loader gives, written to one file and to a folder in each of the ten
// compressions and stored on a PACS, read back by the algorithm, by pydicom and by GDCM: the values
// every reader sees are those of the source within the stated bounds, no written file has a
// dciodvfy error its source did not have, and the source's modality term is kept. Also: a second
// save of the same algorithm starts from the image set's own pixels; lost or invented attributes.

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomExport.h>
#include <Dicom/DicomIOAlgorithm.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace Tessaron;
using TestSupport::SeriesSpec;
using TestSupport::TempFolder;
using WrittenFiles::readImageSet;

namespace
{
	/// The modality values of every image, slice by slice, and the range of each slice.
	struct Values
	{
		std::vector<double> values;
		std::vector<std::size_t> sliceStart;  // one past the last entry closes the list
		std::vector<double> sliceRange;
	};

	Values valuesOf(SharedImageSet const& set)
	{
		Values result;
		for (int i = 0; i < set.size(); ++i)
		{
			MemImage const& memory = *set.mem(i);
			ImageDescriptor const& d = memory.descriptor();
			std::size_t const perSlice = d.valueCount() / static_cast<std::size_t>(d.slices);
			for (int s = 0; s < d.slices; ++s)
			{
				result.sliceStart.push_back(result.values.size());
				double low = 0, high = 0;
				for (std::size_t k = 0; k < perSlice; ++k)
				{
					double const v = d.storageToReal(memory.valueDouble(static_cast<std::size_t>(s) * perSlice + k));
					low = k == 0 ? v : std::min(low, v);
					high = k == 0 ? v : std::max(high, v);
					result.values.push_back(v);
				}
				result.sliceRange.push_back(high - low);
			}
		}
		result.sliceStart.push_back(result.values.size());
		return result;
	}

	/// The kinds of image `tessaron save --help` and docs/saving.md state the lossy errors for: by
	/// samples, and for JPEG 2000 by detail.
	enum class Kind { Grey8, Colour8, Wide };
	enum class Detail { Smooth, Detailed, SmallOrNoisy };

	char const* nameOf(Kind kind) { return kind == Kind::Grey8 ? "8-bit grey" : kind == Kind::Colour8 ? "8-bit colour" : "wider"; }
	char const* nameOf(Detail detail)
	{
		return detail == Detail::Smooth ? "smooth" : detail == Detail::Detailed ? "detailed" : "small or noisy";
	}

	struct Source
	{
		std::string name;
		std::unique_ptr<SharedImageSet> set;
		bool exactWhenLossless;   // integer of at most 16 bits
		bool signedSamples;       // JPEG-LS near-lossless refuses them
		bool hasFolderWriter;     // 2D sets have none
		bool wideColour = false;  // colour samples above 12 bits, which lossy JPEG refuses
		bool reducedByJpeg = false;  // more than 4096 stored values, which lossy JPEG reduces
		bool oneRescaleInAFile = false;  // one file is a capture class: one rescale for all frames
		bool wideWithoutRescale = false;  // a folder's class has no rescale, the values exceed 12 bits
		std::string modality;  // what the written files say
		Kind kind = Kind::Wide;
		Detail detail = Detail::Smooth;
		Values values;
		double range = 0;
		std::set<std::string> iodErrors;  // dciodvfy's error lines of the source files
	};

	/// Reads each written output (a file, or a folder whose files are taken in Instance Number
	/// order) with pydicom and with GDCM and prints one line per output: the largest and the mean
	/// absolute difference of pydicom's modality values to the source's values (float64 in the
	/// given file), the same for GDCM, then complaints about what the class does not define.
	/// "- -" instead of pydicom's numbers marks a row that it cannot decode, which GDCM reads. pydicom
	/// applies the top-level rescale (apply_modality_lut), or the functional groups' per frame;
	/// GDCM its own, except per-frame rescales, which it does not hold: those are applied to the
	/// samples GDCM decodes.
	char const* const readersScript = R"PY(
import sys, os, numpy as np, pydicom, gdcm
from pydicom.pixel_data_handlers.util import apply_modality_lut, convert_color_space

def per_frame_rescales(ds):
    seq = ds.get('PerFrameFunctionalGroupsSequence')
    shared = ds.get('SharedFunctionalGroupsSequence')
    found = []
    for f in range(int(ds.get('NumberOfFrames', 1))):
        pvt = None
        for item in ([seq[f]] if seq else []) + ([shared[0]] if shared else []):
            pvt = item.get('PixelValueTransformationSequence')
            if pvt:
                break
        found.append((float(pvt[0].RescaleSlope), float(pvt[0].RescaleIntercept)) if pvt else None)
    return found

def gdcm_values(name, ds):
    reader = gdcm.ImageReader()
    reader.SetFileName(name)
    if not reader.Read():
        raise RuntimeError('GDCM cannot read ' + name)
    image = reader.GetImage()
    kinds = {gdcm.PixelFormat.UINT8: np.uint8, gdcm.PixelFormat.INT8: np.int8, gdcm.PixelFormat.UINT16: np.uint16,
             gdcm.PixelFormat.INT16: np.int16, gdcm.PixelFormat.UINT32: np.uint32, gdcm.PixelFormat.INT32: np.int32}
    raw = image.GetBuffer().encode('utf-8', errors='surrogateescape')
    values = np.frombuffer(raw, dtype=kinds[image.GetPixelFormat().GetScalarType()]).astype(np.float64)
    pi = str(image.GetPhotometricInterpretation())
    samples = image.GetPixelFormat().GetSamplesPerPixel()
    if samples == 3 and pi.startswith('YBR_FULL'):
        values = convert_color_space(values.reshape(-1, 3), 'YBR_FULL', 'RGB').astype(np.float64).ravel()
    if samples == 1:
        rescales = per_frame_rescales(ds)
        if any('PixelValueTransformationSequence' in item for item in ds.get('PerFrameFunctionalGroupsSequence', [])):
            # GDCM keeps one rescale per image: per-frame ones are applied to its decoded samples.
            frames = values.reshape(len(rescales), -1)
            values = np.concatenate([frames[f] * r[0] + r[1] for f, r in enumerate(rescales)])
        else:
            values = values * image.GetSlope() + image.GetIntercept()
    return values

def pydicom_values(ds):
    pixels = ds.pixel_array
    if ds.PhotometricInterpretation in ('YBR_FULL', 'YBR_FULL_422'):
        pixels = convert_color_space(pixels, 'YBR_FULL', 'RGB')
    frames = int(ds.get('NumberOfFrames', 1))
    if ds.SamplesPerPixel != 1:
        return pixels.astype(np.float64).ravel()
    if frames == 1:
        pixels = pixels[np.newaxis]
    rescales = per_frame_rescales(ds) if 'PerFrameFunctionalGroupsSequence' in ds else [None]
    parts = []
    for f in range(frames):
        r = rescales[f] if f < len(rescales) else None
        if r is None:
            parts.append(apply_modality_lut(pixels[f], ds).astype(np.float64).ravel())
        else:
            parts.append(pixels[f].astype(np.float64).ravel() * r[0] + r[1])
    return np.concatenate(parts)

NO_MODALITY_LUT = ('1.2.840.10008.5.1.4.1.1.4', '1.2.840.10008.5.1.4.1.1.6.1', '1.2.840.10008.5.1.4.1.1.3.1')

def errors(values, expected):
    if values.size != expected.size:
        return [float('inf')] * 2
    difference = np.abs(values - expected)
    return [float(difference.max()), float(difference.mean())]

for line in sys.stdin:
    location, reference = line.rstrip('\n').split('\t')
    names = [os.path.join(location, f) for f in os.listdir(location)] if os.path.isdir(location) else [location]
    datasets = [(pydicom.dcmread(n), n) for n in names]
    datasets.sort(key=lambda d: (int(d[0].get('InstanceNumber', 0) or 0), d[1]))
    expected = np.fromfile(reference, dtype=np.float64)
    complaints = []
    py, gd = [], []
    for ds, name in datasets:
        if ds.SOPClassUID in NO_MODALITY_LUT and (float(ds.get('RescaleIntercept', 0)) != 0 or
                                                  float(ds.get('RescaleSlope', 1)) != 1):
            complaints.append('a rescale in a class without Modality LUT')
        if ds.SOPClassUID.startswith('1.2.840.10008.5.1.4.1.1.7') and (
                'SharedFunctionalGroupsSequence' in ds or 'PerFrameFunctionalGroupsSequence' in ds):
            complaints.append('functional groups in a capture class')
        py.append(pydicom_values(ds))
        gd.append(gdcm_values(name, ds))
    # pydicom 2.3 does not swap 8-bit samples of big endian OW Pixel Data: GDCM reads those.
    unreadable = any(ds.file_meta.TransferSyntaxUID == '1.2.840.10008.1.2.2' and ds.BitsAllocated == 8 for ds, _ in datasets)
    print(' '.join(['- -'] if unreadable else [repr(e) for e in errors(np.concatenate(py), expected)]),
          ' '.join(repr(e) for e in errors(np.concatenate(gd), expected)),
          '; '.join(sorted(set(complaints))))
)PY";

	/// Missing Type 1 attributes of the enhanced classes that describe the anatomy, the
	/// irradiation events or the safety standard of an acquisition, which no source here tells.
	std::vector<std::string> const untoldByTheSources = {"FrameAnatomySequence", "IrradiationEventIdentificationSequence",
	                                                     "ApplicableSafetyStandardAgency"};

	/// The files of a written output: the file itself, or the files of the folder.
	std::vector<std::filesystem::path> filesOf(std::filesystem::path const& location)
	{
		return std::filesystem::is_directory(location) ? WrittenFiles::filesIn(location)
		                                               : std::vector<std::filesystem::path>{location};
	}

	/// dciodvfy's error lines of `file`; a deflated file is inflated into `scratch` first, since
	/// dciodvfy cannot read it.
	std::vector<std::string> iodErrorsOf(std::filesystem::path const& file, std::filesystem::path const& scratch)
	{
		if (WrittenFiles::transferSyntaxOf(file) != "1.2.840.10008.1.2.1.99")
			return TestSupport::dciodvfyErrors(file);
		std::filesystem::path const inflated = scratch / "inflated.dcm";
		TestSupport::ToolResult const converted = TestSupport::runTool({"dcmconv", "+te", file.string(), inflated.string()});
		if (converted.exitCode != 0)
			return {"dcmconv +te failed: " + converted.errorOutput};
		return TestSupport::dciodvfyErrors(inflated);
	}

	/// The error lines of the written files that their source did not have.
	std::string newIodErrors(std::filesystem::path const& location, std::set<std::string> const& known,
	                         std::filesystem::path const& scratch)
	{
		std::string listed;
		for (auto const& file : filesOf(location))
			for (std::string const& line : iodErrorsOf(file, scratch))
			{
				bool const untold = line.rfind("Error - Missing attribute Type 1", 0) == 0 &&
				                    std::any_of(untoldByTheSources.begin(), untoldByTheSources.end(), [&](std::string const& name) {
					                    return line.find("Element=<" + name + ">") != std::string::npos;
				                    });
				if (!untold && known.count(line) == 0)
					listed += file.filename().string() + ": " + line + "\n";
			}
		return listed;
	}

	/// The first frame of a multi-frame file, written uncompressed to `target`.
	std::filesystem::path firstFrameOf(std::filesystem::path const& source, std::filesystem::path const& target)
	{
		DcmFileFormat format;
		EXPECT_TRUE(format.loadFile(source.c_str()).good()) << source;
		DcmDataset& dataset = *format.getDataset();
		EXPECT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
		Uint16 rows = 0, columns = 0, samples = 1, bits = 8;
		dataset.findAndGetUint16(DCM_Rows, rows);
		dataset.findAndGetUint16(DCM_Columns, columns);
		dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
		dataset.findAndGetUint16(DCM_BitsAllocated, bits);
		Uint8 const* bytes = nullptr;
		EXPECT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, bytes).good() && bytes);
		std::vector<Uint8> const frame(bytes, bytes + std::size_t{rows} * columns * samples * bits / 8);
		EXPECT_TRUE(dataset.putAndInsertUint8Array(DCM_PixelData, frame.data(), static_cast<unsigned long>(frame.size())).good());
		dataset.putAndInsertString(DCM_NumberOfFrames, "1");
		EXPECT_TRUE(format.saveFile(target.c_str(), EXS_LittleEndianExplicit).good());
		return target;
	}

	/// The largest and the mean error of a lossy compression, in the source's values.
	struct LossyBound
	{
		double largest;
		double mean;
	};

	/// What `tessaron save --help` and docs/saving.md state for JPEG (4), JPEG 2000 (8) and JPEG-LS
	/// near-lossless (7) at the default quality 90, per kind of image: in stored values for 8-bit
	/// grey and for images of few values (a range of 9 at most), as parts of the value range
	/// otherwise. The 8-bit sources have no rescale, so their stored values are their values.
	/// JPEG-LS near-lossless keeps every stored value within 2, in the written 16 bits of a set that
	/// is not written as it is.
	LossyBound lossyBound(Source const& source, int compression)
	{
		double const range = source.range;
		if (compression == static_cast<int>(Dicom::Compression::JpegLsNearLossless))
		{
			double const largest = 2.0 * (1 + 1e-9) * (source.exactWhenLossless ? 1.0 : range / 65535.0);
			return {largest, largest};
		}
		if (compression == static_cast<int>(Dicom::Compression::JpegLossy))
		{
			if (source.exactWhenLossless && range <= 9)
				return {6, 1.6};
			switch (source.kind)
			{
			case Kind::Grey8: return {18, 3.1};
			// Colour is kept at half the width: the mean error follows the colour's detail.
			case Kind::Colour8: return {0.64 * range, (source.detail == Detail::Smooth ? 0.013 : 0.066) * range};
			case Kind::Wide: break;
			}
			return {0.022 * range, 0.005 * range};
		}
		switch (source.detail)
		{
		case Detail::Smooth: return {0.08 * range, 0.012 * range};
		case Detail::Detailed: return {0.32 * range, 0.058 * range};
		case Detail::SmallOrNoisy: break;
		}
		return {range, 0.29 * range};
	}

	class ExportRoundTrip : public testing::Test
	{
	protected:
		void addSource(std::string name, std::filesystem::path const& location, bool exact, bool isSigned, bool folderWriter)
		{
			Source source{std::move(name), readImageSet(location), exact, isSigned, folderWriter};
			ASSERT_TRUE(source.set) << location;
			source.modality = WrittenFiles::textOf(filesOf(location).front(), DCM_Modality);
			for (auto const& file : filesOf(location))
				for (std::string const& line : TestSupport::dciodvfyErrors(file))
					source.iodErrors.insert(line);
			ImageDescriptor const& d = source.set->mem(0)->descriptor();
			source.kind = d.typeSize() > 1 ? Kind::Wide : d.channels == 1 ? Kind::Grey8 : Kind::Colour8;
			source.values = valuesOf(*source.set);
			auto const [low, high] = std::minmax_element(source.values.values.begin(), source.values.values.end());
			source.range = *high - *low;
			sources.push_back(std::move(source));
		}

		ScopedSettingsStore store;
		TempFolder folder{"tessaron-roundtrip"};
		std::vector<Source> sources;
	};

	/// The Frame Acquisition DateTime of every frame of one enhanced file, in frame order ("" where
	/// a frame has none).
	std::vector<std::string> frameAcquisitionDateTimes(std::filesystem::path const& file)
	{
		DcmFileFormat format;
		EXPECT_TRUE(format.loadFile(file.c_str()).good()) << file;
		std::vector<std::string> instants;
		DcmItem* group = nullptr;
		for (unsigned long k = 0; format.getDataset()->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, k).good(); ++k)
		{
			DcmItem* content = nullptr;
			OFString instant;
			if (group->findAndGetSequenceItem(DCM_FrameContentSequence, content, 0).good())
				content->findAndGetOFString(DCM_FrameAcquisitionDateTime, instant);
			instants.emplace_back(instant.c_str());
		}
		return instants;
	}
}

TEST_F(ExportRoundTrip, EverySourceRoadModeAndCompressionReadsBackItsValuesEverywhere)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	TESSARON_REQUIRE_TOOL("dcmconv");
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_PYTHON_MODULE("gdcm");
	// Sources: a CT series, a single CT slice, a PET series with a slope per slice (float after
	// loading), a 32-bit dose grid (15 images of one slice), an 8-bit and a 16-bit RGB image, an MR
	// series (a class without rescale when written slice by slice). Sets of 2D images have no
	// folder writer. The lossy errors of each are checked against what the help and docs/saving.md
	// state for its kind of image (lossyBound).
	SeriesSpec ct = SeriesSpec::ct(8, 6, 3);
	ct.rescaleIntercept = -1024;
	// Wider than the 12 bits of lossy JPEG, unlike CT_small.
	ct.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 400 * x + 300 * y + 900 * slice; };
	ct.seedUids(21);
	TestSupport::writeSeries(ct, folder / "ct");
	SeriesSpec pet = SeriesSpec::pt(8, 6, 3);
	pet.sliceSlopes = {0.5, 1.25, 3.0};
	pet.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 1000 * x - 700 * y + 31 * slice; };
	pet.seedUids(22);
	TestSupport::writeSeries(pet, folder / "pet");
	SeriesSpec mr = SeriesSpec::mr(8, 6, 3);
	// From 127 on, within 12 bits: lossy JPEG needs no offset.
	mr.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 127 + 400 * x + 90 * y + 17 * slice; };
	mr.seedUids(24);
	TestSupport::writeSeries(mr, folder / "mr");

	ASSERT_NO_FATAL_FAILURE(addSource("CT series", folder / "ct", true, true, true));
	ASSERT_NO_FATAL_FAILURE(addSource("CT slice", TestSupport::pydicomTestFile("CT_small.dcm"), true, true, true));
	ASSERT_NO_FATAL_FAILURE(addSource("PET series", folder / "pet", false, false, true));
	ASSERT_NO_FATAL_FAILURE(addSource("RT dose", TestSupport::pydicomTestFile("rtdose.dcm"), false, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("RGB", TestSupport::pydicomTestFile("SC_rgb_rle.dcm"), true, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("RGB 16-bit", TestSupport::pydicomTestFile("SC_rgb_rle_16bit.dcm"), true, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("MR series", folder / "mr", true, false, true));
	sources[5].wideColour = true;
	sources[2].oneRescaleInAFile = true;
	sources[3].oneRescaleInAFile = true;
	for (int reduced : {0, 2, 3})
		sources[static_cast<std::size_t>(reduced)].reducedByJpeg = true;
	EXPECT_EQ(sources[2].set->mem(0)->descriptor().pixelType, ImageDescriptor::Float) << "the PET series is float after loading";
	EXPECT_EQ(sources[3].set->mem(0)->descriptor().typeSize(), 4) << "the dose grid is 32-bit after loading";
	// Terms the host does not know become OT; PT stays PT.
	sources[3].modality = "OT";
	EXPECT_EQ(sources[2].modality, "PT");

	// 8-bit sources of an odd number of bytes per frame (codecs take frames of any length) and of
	// an even one, grey and colour: an 8-bit MR series of 5 x 3 pixels, a 63 x 63 8-bit MR slice,
	// pydicom's 3 x 3 RGB image and 512 x 512 grey capture, a palette colour ultrasound frame
	// (RGB after loading); and pydicom's 16-bit MR slice.
	SeriesSpec mr8 = SeriesSpec::mr(3, 5, 3);
	mr8.bitsAllocated = mr8.bitsStored = 8;
	mr8.isSigned = false;
	mr8.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 3 + 17 * x + 45 * y + 29 * slice; };
	mr8.seedUids(29);
	TestSupport::writeSeries(mr8, folder / "mr8");
	SeriesSpec grey8 = mr8;
	grey8.rows = grey8.columns = 63;
	grey8.slices = 1;
	grey8.pattern = [](int x, int y, int, int) -> std::int64_t { return 2 * x + 2 * y + x * y % 7; };
	grey8.seedUids(30);
	TestSupport::writeSeries(grey8, folder / "grey8");
	TESSARON_REQUIRE_FILE(TestSupport::octaveDicomFile("US-PAL-8-10x-echo.dcm"));
	std::filesystem::path const palette =
	    firstFrameOf(TestSupport::octaveDicomFile("US-PAL-8-10x-echo.dcm"), folder / "palette.dcm");
	ASSERT_NO_FATAL_FAILURE(addSource("8-bit MR series", folder / "mr8", true, false, true));
	ASSERT_NO_FATAL_FAILURE(addSource("8-bit MR slice", folder / "grey8", true, false, true));
	ASSERT_NO_FATAL_FAILURE(addSource("grey capture", TestSupport::pydicomTestFile("image_dfl.dcm"), true, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("RGB 3 x 3", TestSupport::pydicomTestFile("SC_rgb_small_odd.dcm"), true, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("palette colour", palette, true, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("MR slice", TestSupport::pydicomTestFile("MR_small.dcm"), true, true, true));
	sources[10].detail = Detail::Detailed;

	// What JPEG 2000's fixed ratio does not bound and what JPEG errs by in stored values: 8-bit
	// speckle, images of few values (8-bit and signed CT), and octave-dicom's 128 x 128 capture
	// with an icon, a detailed one.
	auto const speckle = [](int x, int y, int slice) -> std::int64_t {
		std::uint64_t hash = static_cast<std::uint64_t>(x) * 73856093u ^ static_cast<std::uint64_t>(y) * 19349663u ^
		                     static_cast<std::uint64_t>(slice) * 83492791u;
		hash ^= hash >> 13;
		hash *= 0x5bd1e995;
		hash ^= hash >> 15;
		return static_cast<std::int64_t>(hash % 256);
	};
	SeriesSpec noisy8 = mr8;
	noisy8.rows = noisy8.columns = 32;
	noisy8.pattern = [speckle](int x, int y, int slice, int) { return speckle(x, y, slice); };
	noisy8.seedUids(31);
	TestSupport::writeSeries(noisy8, folder / "speckle8");
	SeriesSpec few8 = mr8;
	few8.rows = few8.columns = 16;
	few8.slices = 1;
	few8.pattern = [](int x, int y, int, int) -> std::int64_t { return (x + 2 * y) % 7; };
	few8.seedUids(32);
	TestSupport::writeSeries(few8, folder / "few8");
	SeriesSpec fewCt = SeriesSpec::ct(32, 32, 2);
	fewCt.pattern = [](int x, int y, int slice, int) -> std::int64_t { return (x + 3 * y + slice) % 10; };
	fewCt.seedUids(33);
	TestSupport::writeSeries(fewCt, folder / "fewct");
	TESSARON_REQUIRE_FILE(TestSupport::octaveDicomFile("simpleImageWithIcon.dcm"));
	ASSERT_NO_FATAL_FAILURE(addSource("8-bit speckle", folder / "speckle8", true, false, true));
	ASSERT_NO_FATAL_FAILURE(addSource("8-bit of few values", folder / "few8", true, false, true));
	ASSERT_NO_FATAL_FAILURE(addSource("CT of few values", folder / "fewct", true, true, true));
	ASSERT_NO_FATAL_FAILURE(addSource("detailed capture", TestSupport::octaveDicomFile("simpleImageWithIcon.dcm"), true, false, false));
	for (int smallOrNoisy : {13, 14, 15})
		sources[static_cast<std::size_t>(smallOrNoisy)].detail = Detail::SmallOrNoisy;
	sources[16].detail = Detail::Detailed;

	// A small colour image of textured colour, whose colour JPEG keeps at half the width: 7 x 5 RGB.
	SeriesSpec colour = SeriesSpec::mr(5, 7, 1);
	colour.bitsAllocated = colour.bitsStored = 8;
	colour.isSigned = false;
	colour.samplesPerPixel = 3;
	colour.photometric = "RGB";
	colour.sopClassUid = UID_SecondaryCaptureImageStorage;
	colour.modalityText = "OT";
	colour.writeRescale = false;
	colour.pattern = [](int x, int y, int, int sample) -> std::int64_t {
		return static_cast<std::int64_t>(127.5 + 120 * std::sin(0.7 * x + 1.3 * sample) * std::cos(0.5 * y - 0.9 * sample));
	};
	colour.seedUids(34);
	TestSupport::writeSeries(colour, folder / "colour");
	ASSERT_NO_FATAL_FAILURE(addSource("RGB 7 x 5", folder / "colour", true, false, false));
	sources[17].detail = Detail::SmallOrNoisy;

	// The PACS road: one peer keeps what it receives; rows of an uncompressed and a lossy syntax.
	PacsTest::DcmqrscpPeer peer;
	peer.environment.push_back("QR_ARGS=+xw");
	std::string const why = peer.start();
	ASSERT_TRUE(why.empty()) << why;
	std::string const pacsUrl = "pacs://127.0.0.1:" + std::to_string(peer.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle;
	auto const storedFiles = [&] {
		std::set<std::filesystem::path> files;
		for (auto const& file : WrittenFiles::filesIn(peer.folder() / "storage"))
			if (file.extension() == ".dcm")
				files.insert(file);
		return files;
	};
	enum class Road { File, Pacs };

	struct WrittenRow
	{
		std::string what;
		std::filesystem::path location;
		std::filesystem::path reference;
		bool lossless;
		double bound;  ///< of the largest difference when lossless, else of the mean one
	};
	std::vector<WrittenRow> writtenRows;

	int row = 0;
	for (Source const& source : sources)
	{
		std::filesystem::path const reference = folder / (std::to_string(row) + ".f64");
		std::ofstream(reference, std::ios::binary)
		    .write(reinterpret_cast<char const*>(source.values.values.data()),
		           static_cast<std::streamsize>(source.values.values.size() * sizeof(double)));
		double largestSliceRange = 0;
		for (double range : source.values.sliceRange)
			largestSliceRange = std::max(largestSliceRange, range);
		for (Road const road : {Road::File, Road::Pacs})
			for (bool const folderMode : {false, true})
				for (int compression = 0; compression <= 9; ++compression, ++row)
				{
					bool const lossless = Dicom::isLosslessCompression(static_cast<Dicom::Compression>(compression));
					if (road == Road::Pacs && compression != 1 && compression != static_cast<int>(Dicom::Compression::Jpeg2000))
						continue;
					std::string const what = source.name + (road == Road::Pacs ? " stored" : "") +
					                         (folderMode ? " slice by slice" : " as one file") + ", compression " +
					                         std::to_string(compression);
					SCOPED_TRACE(what);
					std::filesystem::path target = folder / ("out" + std::to_string(row) + (folderMode ? "" : ".dcm"));
					std::set<std::filesystem::path> const before = storedFiles();

					DicomIoAlgorithm writer(source.set.get(), IoAlgorithm::Write, folderMode);
					Properties config;
					config.setParam("compression", compression);
					writer.configure(&config);
					writer.setLocation(road == Road::Pacs ? pacsUrl : target.string());
					writer.compute();

					auto const failure = [&](std::string const& text) {
						for (Dicom::Error const& e : writer.caughtErrors())
							if (e.type == Dicom::Error::Failure && e.message.find(text) != std::string::npos)
								return true;
						return false;
					};
					if (folderMode && !source.hasFolderWriter)
					{
						EXPECT_NE(writer.status(), 0);
						EXPECT_TRUE(failure("Could not find writer that can export to a Folder"));
						continue;
					}
					if (compression == static_cast<int>(Dicom::Compression::JpegLsNearLossless) && source.signedSamples)
					{
						EXPECT_NE(writer.status(), 0);
						EXPECT_TRUE(failure("Could not change compression")) << "the JPEG-LS encoder's refusal is the reason";
						continue;
					}
					if (compression == static_cast<int>(Dicom::Compression::JpegLossy) && source.wideColour)
					{
						EXPECT_NE(writer.status(), 0);
						EXPECT_TRUE(failure("Lossy JPEG keeps at most 12 bits per sample, but the colour samples reach"));
						continue;
					}
					ASSERT_EQ(writer.status(), 0);
					bool reductionWarned = false;
					for (Dicom::Error const& e : writer.caughtErrors())
					{
						EXPECT_NE(e.type, Dicom::Error::Failure) << e.message;
						reductionWarned = reductionWarned || (e.type == Dicom::Error::Warning &&
						                                      e.message.find("Lossy JPEG keeps 12 bits per sample") != std::string::npos);
					}
					EXPECT_EQ(reductionWarned, compression == static_cast<int>(Dicom::Compression::JpegLossy) && source.reducedByJpeg);
					if (road == Road::Pacs)
					{
						// What the peer keeps, as one file or as a folder of files.
						std::vector<std::filesystem::path> received;
						for (auto const& file : storedFiles())
							if (before.count(file) == 0)
								received.push_back(file);
						ASSERT_EQ(received.size(), folderMode ? source.values.sliceRange.size() : 1u);
						if (folderMode)
						{
							std::filesystem::create_directory(target);
							for (auto const& file : received)
								std::filesystem::copy_file(file, target / file.filename());
						}
						else
							std::filesystem::copy_file(received.front(), target);
					}

					std::unique_ptr<SharedImageSet> const written = readImageSet(target);
					ASSERT_TRUE(written);
					Values const back = valuesOf(*written);
					ASSERT_EQ(back.values.size(), source.values.values.size());
					bool const setBound = !folderMode && source.oneRescaleInAFile;
					if (lossless)
					{
						// Exact for 8/16-bit integers; else within 1/30000 of each slice's range, or,
						// in one file of a capture class, which holds one rescale for all frames,
						// within half a step of the one rescale: the set's range / 131070.
						for (std::size_t s = 0; s + 1 < source.values.sliceStart.size(); ++s)
						{
							double const bound = source.exactWhenLossless ? 0.0
							                     : setBound               ? source.range / 131070.0 * (1 + 1e-9)
							                                              : source.values.sliceRange[s] / 30000.0;
							for (std::size_t i = source.values.sliceStart[s]; i < source.values.sliceStart[s + 1]; ++i)
								ASSERT_LE(std::fabs(back.values[i] - source.values.values[i]), bound)
								    << "slice " << s << " value " << i << ": " << back.values[i] << " for " << source.values.values[i];
						}
						writtenRows.push_back({what, target, reference, true,
						                       source.exactWhenLossless ? 0.0
						                       : setBound               ? source.range / 131070.0 * (1 + 1e-9)
						                                                : largestSliceRange / 30000.0});
					}
					else
					{
						// Lossy: the largest and the mean error within the bounds of the kind of image.
						double largest = 0, mean = 0;
						for (std::size_t i = 0; i < back.values.size(); ++i)
						{
							double const error = std::fabs(back.values[i] - source.values.values[i]);
							largest = std::max(largest, error);
							mean += error;
						}
						mean /= static_cast<double>(back.values.size());
						LossyBound const bound = lossyBound(source, compression);
						EXPECT_LE(largest, bound.largest) << nameOf(source.kind) << ", " << nameOf(source.detail) << ", of range " << source.range;
						EXPECT_LE(mean, bound.mean) << nameOf(source.kind) << ", " << nameOf(source.detail) << ", of range " << source.range;
						writtenRows.push_back({what, target, reference, false, bound.mean});
					}

					for (auto const& file : filesOf(target))
						EXPECT_EQ(WrittenFiles::textOf(file, DCM_Modality), source.modality) << file.filename();
					std::string const problems = newIodErrors(target, source.iodErrors, folder.path());
					EXPECT_TRUE(problems.empty()) << "dciodvfy errors the source did not have:\n" << problems;
				}
	}

	// pydicom and GDCM, one run for all rows.
	ASSERT_FALSE(writtenRows.empty());
	std::filesystem::path const script = folder / "read.py";
	std::ofstream(script) << readersScript;
	std::filesystem::path const input = folder / "rows.txt";
	{
		std::ofstream lines(input);
		for (WrittenRow const& r : writtenRows)
			lines << r.location.string() << '\t' << r.reference.string() << '\n';
	}
	TestSupport::ToolResult const python =
	    TestSupport::runTool({"/bin/sh", "-c", TestSupport::pythonInterpreter().string() + " " + script.string() + " < " + input.string()});
	ASSERT_EQ(python.exitCode, 0) << python.errorOutput;
	std::istringstream lines(python.output);
	for (WrittenRow const& r : writtenRows)
	{
		std::string line;
		ASSERT_TRUE(std::getline(lines, line)) << r.what;
		std::istringstream read(line);
		for (char const* reader : {"pydicom", "GDCM"})
		{
			std::string largest, mean;
			ASSERT_TRUE(read >> largest >> mean) << r.what << ": " << line;
			if (largest == "-" && std::string(reader) == "pydicom")
				continue;  // a row pydicom cannot decode
			EXPECT_LE(std::stod(r.lossless ? largest : mean), r.bound) << r.what << " (" << reader << ")";
		}
		std::string complaints;
		std::getline(read >> std::ws, complaints);
		EXPECT_EQ(complaints, "") << r.what;
	}
}

// JPEG quality 5, then JPEG 2000 lossless from the same algorithm: the second file holds the
// source's values exactly and is not marked lossy.
TEST_F(ExportRoundTrip, SecondSaveStartsFromTheImageSetsOwnPixels)
{
	SeriesSpec ct = SeriesSpec::ct(8, 6, 3);
	ct.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 37 * x * y - 90 * slice + (x % 3) * 400; };
	ct.seedUids(23);
	TestSupport::writeSeries(ct, folder / "ct");
	std::unique_ptr<SharedImageSet> const source = readImageSet(folder / "ct");
	ASSERT_TRUE(source);

	for (bool const folderMode : {false, true})
	{
		SCOPED_TRACE(folderMode ? "folder" : "file");
		DicomIoAlgorithm writer(source.get(), IoAlgorithm::Write, folderMode);
		Properties config;
		config.setParam("compression", static_cast<int>(Dicom::Compression::JpegLossy));
		config.setParam("compressionQuality", 5);
		writer.configure(&config);
		std::string const suffix = folderMode ? "" : ".dcm";
		writer.setLocation((folder / ("lossy" + std::to_string(folderMode) + suffix)).string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);

		config.setParam("compression", static_cast<int>(Dicom::Compression::Jpeg2000Lossless));
		writer.configure(&config);
		std::filesystem::path const exact = folder / ("exact" + std::to_string(folderMode) + suffix);
		writer.setLocation(exact.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);

		ASSERT_NO_FATAL_FAILURE(WrittenFiles::expectReadsBackEqual(exact.string(), *source));
		std::vector<std::filesystem::path> files = WrittenFiles::filesIn(exact);
		if (!folderMode)
			files = {exact};
		for (auto const& file : files)
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good());
			OFString lossy;
			format.getDataset()->findAndGetOFString(DCM_LossyImageCompression, lossy);
			EXPECT_NE(lossy, "01") << file;
		}
	}
}

// A float volume with a constant slice and a 32-bit volume whose values fit into 16 bits: the
// constant slice gets slope 1 and its value as intercept (per frame in the enhanced file, per
// file in the folder); the 32-bit values are written unchanged as 16-bit samples.
TEST_F(ExportRoundTrip, ConstantFramesAndSixteenBitIntegersKeepTheirValues)
{
	auto volume = [](int pixelType, std::function<double(int x, int y, int slice)> const& value) {
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor descriptor(pixelType, 4, 3, 2);
		descriptor.setSpacing(Vector3d(0.5, 0.5, 2.0), true);
		auto image = std::make_unique<SharedImage>(descriptor);
		for (int s = 0; s < 2; ++s)
			for (int y = 0; y < 3; ++y)
				for (int x = 0; x < 4; ++x)
					image->mem()->setValueDouble(static_cast<std::size_t>((s * 3 + y) * 4 + x), value(x, y, s));
		set->add(std::move(image));
		set->setModality(Data::CT);
		return set;
	};
	auto const floats = volume(ImageDescriptor::Float, [](int x, int y, int s) { return s == 0 ? 2.5 : 0.125 * x - 3.75 * y; });
	auto const integers = volume(ImageDescriptor::Int, [](int x, int y, int s) { return -30000 + 20000 * x + 7 * y + s; });

	for (bool const folderMode : {false, true})
	{
		SCOPED_TRACE(folderMode ? "folder" : "file");
		std::filesystem::path const target = folder / (folderMode ? "floats" : "floats.dcm");
		DicomIoAlgorithm writer(floats.get(), IoAlgorithm::Write, folderMode);
		writer.setLocation(target.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);

		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile((folderMode ? WrittenFiles::filesIn(target).front() : target).c_str()).good());
		DcmItem* rescale = format.getDataset();
		if (!folderMode)
		{
			ASSERT_TRUE(format.getDataset()->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, rescale, 0).good() &&
			            rescale->findAndGetSequenceItem(DCM_PixelValueTransformationSequence, rescale, 0).good());
		}
		OFString slope, intercept;
		rescale->findAndGetOFString(DCM_RescaleSlope, slope);
		rescale->findAndGetOFString(DCM_RescaleIntercept, intercept);
		EXPECT_EQ(slope, "1");
		EXPECT_EQ(intercept, "2.5");

		std::unique_ptr<SharedImageSet> const back = readImageSet(target);
		ASSERT_TRUE(back);
		Values const expected = valuesOf(*floats), written = valuesOf(*back);
		ASSERT_EQ(written.values.size(), expected.values.size());
		for (std::size_t i = 0; i < expected.values.size(); ++i)
			EXPECT_NEAR(written.values[i], expected.values[i], i < 12 ? 0.0 : expected.sliceRange[1] / 30000.0) << i;
	}

	DicomIoAlgorithm writer(integers.get(), IoAlgorithm::Write, false);
	writer.setLocation((folder / "integers.dcm").string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	for (Dicom::Error const& e : writer.caughtErrors())
		EXPECT_EQ(e.message.find("do not fit into 16 bits"), std::string::npos) << e.message;
	DcmFileFormat format;
	ASSERT_TRUE(format.loadFile((folder / "integers.dcm").c_str()).good());
	Uint16 bits = 0, representation = 0;
	format.getDataset()->findAndGetUint16(DCM_BitsAllocated, bits);
	format.getDataset()->findAndGetUint16(DCM_PixelRepresentation, representation);
	EXPECT_EQ(bits, 16);
	EXPECT_EQ(representation, 1);
	std::unique_ptr<SharedImageSet> const back = readImageSet(folder / "integers.dcm");
	ASSERT_TRUE(back);
	EXPECT_EQ(valuesOf(*back).values, valuesOf(*integers).values);
}

// JPEG-LS, lossless and near-lossless, of tiny frames (whose bitstream is longer than their
// samples) and of a larger smooth one: one fragment per frame, each of even length and ending
// with the End of Image marker, and the values read back (within the near-lossless deviation).
TEST_F(ExportRoundTrip, JpegLsFragmentsEndWithTheEndOfImageMarker)
{
	struct Case
	{
		char const* name;
		int pixelType, width, height, slices, channels;
	};
	for (Case const& c : {Case{"16-bit", ImageDescriptor::UShort, 8, 6, 3, 1}, Case{"8-bit", ImageDescriptor::UByte, 5, 3, 2, 1},
	                      Case{"RGB", ImageDescriptor::UByte, 3, 2, 1, 3}, Case{"16-bit 64x64", ImageDescriptor::UShort, 64, 64, 2, 1}})
		for (Dicom::Compression const compression : {Dicom::Compression::JpegLsLossless, Dicom::Compression::JpegLsNearLossless})
		{
			bool const lossless = compression == Dicom::Compression::JpegLsLossless;
			SCOPED_TRACE(std::string(c.name) + (lossless ? " lossless" : " near-lossless"));
			bool const large = c.width > 8;
			int const top = c.pixelType == ImageDescriptor::UByte ? 255 : 4000;
			auto set = std::make_unique<SharedImageSet>();
			ImageDescriptor descriptor(c.pixelType, c.width, c.height, c.slices, c.channels);
			descriptor.setSpacing(Vector3d(0.5, 0.5, 2.0), true);
			auto image = std::make_unique<SharedImage>(descriptor);
			std::size_t const count = descriptor.valueCount();
			for (std::size_t i = 0; i < count; ++i)
				image->mem()->setValueDouble(i, large ? static_cast<double>(i % 64 + i / 64 % 64)
				                                      : static_cast<double>((i * 977 + i * i * 31) % static_cast<std::size_t>(top)));
			set->add(std::move(image));
			set->setModality(c.channels == 1 ? Data::CT : Data::OTHER);

			std::filesystem::path const target = folder / (std::string(c.name) + (lossless ? "-ls.dcm" : "-nl.dcm"));
			ASSERT_EQ(WrittenFiles::saveWith(*set, target, false, compression), 0);

			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(target.c_str()).good());
			DcmElement* element = nullptr;
			ASSERT_TRUE(format.getDataset()->findAndGetElement(DCM_PixelData, element).good());
			auto* const pixels = dynamic_cast<DcmPixelData*>(element);
			ASSERT_NE(pixels, nullptr);
			DcmPixelSequence* fragments = nullptr;
			ASSERT_TRUE(pixels->getEncapsulatedRepresentation(format.getDataset()->getOriginalXfer(), nullptr, fragments).good());
			ASSERT_NE(fragments, nullptr);
			EXPECT_EQ(fragments->card(), static_cast<unsigned long>(c.slices) + 1);
			for (unsigned long i = 1; i < fragments->card(); ++i)
			{
				DcmPixelItem* fragment = nullptr;
				Uint8* bytes = nullptr;
				ASSERT_TRUE(fragments->getItem(fragment, i).good() && fragment->getUint8Array(bytes).good() && bytes);
				Uint32 const length = fragment->getLength();
				ASSERT_GE(length, 4u);
				EXPECT_EQ(length % 2, 0u) << "fragment " << i;
				EXPECT_EQ(bytes[length - 2], 0xFF) << "fragment " << i << " of " << length << " bytes";
				EXPECT_EQ(bytes[length - 1], 0xD9) << "fragment " << i << " of " << length << " bytes";
			}

			std::unique_ptr<SharedImageSet> const back = readImageSet(target);
			ASSERT_TRUE(back);
			Values const expected = valuesOf(*set), written = valuesOf(*back);
			ASSERT_EQ(written.values.size(), expected.values.size());
			for (std::size_t i = 0; i < expected.values.size(); ++i)
				ASSERT_NEAR(written.values[i], expected.values[i], lossless ? 0.0 : 2.0) << i;
		}
}

// An enhanced MR saved slice by slice becomes classic MR files that carry what the enhanced
// object's functional groups and pulse sequence attributes tell: Scanning Sequence, Sequence
// Variant (both Type 1), Echo and Repetition Time; dciodvfy reports none of them missing.
TEST_F(ExportRoundTrip, EnhancedMrSavedSliceBySliceKeepsItsSequence)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedMR(6, 5, 3);
	spec.image.seedUids(25);
	spec.image.extra = [](DcmDataset& dataset, int) {
		dataset.putAndInsertString(DCM_EchoPulseSequence, "GRADIENT");
		dataset.putAndInsertString(DCM_SteadyStatePulseSequence, "NONE");
		dataset.putAndInsertString(DCM_EchoPlanarPulseSequence, "NO");
		dataset.putAndInsertString(DCM_SegmentedKSpaceTraversal, "SINGLE");
		dataset.putAndInsertString(DCM_OversamplingPhase, "NONE");
		dataset.putAndInsertString(DCM_MagnetizationTransfer, "NONE");
	};
	spec.sharedExtra = [](DcmItem& shared) {
		DcmItem& modifier = TestSupport::appendItem(shared, DCM_MRModifierSequence);
		modifier.putAndInsertString(DCM_InversionRecovery, "YES");
		modifier.putAndInsertString(DCM_Spoiling, "RF");
		modifier.putAndInsertString(DCM_T2Preparation, "NO");
		TestSupport::appendItem(shared, DCM_MRTimingAndRelatedParametersSequence).putAndInsertString(DCM_RepetitionTime, "8");
	};
	spec.perFrameExtra = [](DcmItem& perFrame, int frame) {
		TestSupport::appendItem(perFrame, DCM_MREchoSequence)
		    .putAndInsertString(DCM_EffectiveEchoTime, std::to_string(3 + frame).c_str());
	};
	std::filesystem::path const source = TestSupport::writeMultiFrame(spec, folder / "enhanced.dcm");
	std::unique_ptr<SharedImageSet> const set = readImageSet(source);
	ASSERT_TRUE(set);

	std::filesystem::path const target = folder / "classic";
	DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
	writer.setLocation(target.string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	std::vector<std::filesystem::path> const files = WrittenFiles::filesIn(target);
	ASSERT_EQ(files.size(), 3u);
	for (std::size_t k = 0; k < files.size(); ++k)
	{
		SCOPED_TRACE(files[k].filename().string());
		EXPECT_EQ(WrittenFiles::textOf(files[k], DCM_SOPClassUID), UID_MRImageStorage);
		DcmFileFormat format;
		ASSERT_TRUE(format.loadFile(files[k].c_str()).good());
		OFString scanning, variant, echo, repetition;
		format.getDataset()->findAndGetOFStringArray(DCM_ScanningSequence, scanning);
		format.getDataset()->findAndGetOFStringArray(DCM_SequenceVariant, variant);
		format.getDataset()->findAndGetOFString(DCM_EchoTime, echo);
		format.getDataset()->findAndGetOFString(DCM_RepetitionTime, repetition);
		EXPECT_EQ(scanning, "IR\\GR");
		EXPECT_EQ(variant, "SP");
		EXPECT_EQ(echo, std::to_string(3 + k).c_str());
		EXPECT_EQ(repetition, "8");
		for (std::string const& line : TestSupport::dciodvfyErrors(files[k]))
			EXPECT_TRUE(line.find("ScanningSequence") == std::string::npos && line.find("SequenceVariant") == std::string::npos)
			    << line;
	}
}

// A 4D MR whose slices give an Acquisition Time but no Acquisition Date (which the MR class
// leaves optional), saved slice by slice: every file keeps its time point's Acquisition Time.
TEST_F(ExportRoundTrip, FourDimensionalMrSavedSliceBySliceKeepsItsAcquisitionTimes)
{
	SeriesSpec mr = SeriesSpec::mr(6, 5, 4);
	mr.sliceOffsets = {0, 2, 0, 2};
	mr.acquisitionTimes = {"101500", "101500", "101510", "101510"};
	mr.extra = [](DcmDataset& dataset, int slice) {
		dataset.findAndDeleteElement(DCM_AcquisitionDate);
		dataset.putAndInsertString(DCM_TemporalPositionIdentifier, slice < 2 ? "1" : "2");
		dataset.putAndInsertString(DCM_NumberOfTemporalPositions, "2");
	};
	mr.seedUids(26);
	TestSupport::writeSeries(mr, folder / "mr4d");
	std::unique_ptr<SharedImageSet> const set = readImageSet(folder / "mr4d");
	ASSERT_TRUE(set);
	ASSERT_EQ(set->size(), 2) << "two time points";

	std::filesystem::path const target = folder / "written";
	DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
	writer.setLocation(target.string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	std::multiset<std::string> times;
	for (auto const& file : WrittenFiles::filesIn(target))
	{
		times.insert(WrittenFiles::textOf(file, DCM_AcquisitionTime));
		EXPECT_EQ(WrittenFiles::textOf(file, DCM_AcquisitionDate), "") << "no date is made up";
	}
	EXPECT_EQ(times, (std::multiset<std::string>{"101500", "101500", "101510", "101510"}));
}

// A CT whose slices give an Acquisition Time but no Acquisition Date, saved as one enhanced file:
// a frame holds when it was acquired only as a date and time, so the times are not kept, and one
// Warning counts the slices and names the folder save that keeps them. With the dates the frames
// hold their instants and nothing is told.
TEST_F(ExportRoundTrip, AcquisitionTimesWithoutADateThatOneFileCannotHoldAreNamed)
{
	for (bool const dated : {false, true})
	{
		SCOPED_TRACE(dated ? "with dates" : "without dates");
		SeriesSpec ct = SeriesSpec::ct(6, 5, 3);
		ct.acquisitionTimes = {"101500", "101510", "101520"};
		ct.extra = [dated](DcmDataset& dataset, int) {
			if (dated)
				dataset.putAndInsertString(DCM_AcquisitionDate, "20240102");
			else
				dataset.findAndDeleteElement(DCM_AcquisitionDate);
		};
		ct.seedUids(dated ? 28 : 27);
		std::filesystem::path const source = folder / (dated ? "dated" : "undated");
		TestSupport::writeSeries(ct, source);
		std::unique_ptr<SharedImageSet> const set = readImageSet(source);
		ASSERT_TRUE(set);

		std::filesystem::path const file = folder / (std::string(dated ? "dated" : "undated") + ".dcm");
		DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, false);
		writer.setLocation(file.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		std::vector<std::string> told;
		for (Dicom::Error const& e : writer.caughtErrors())
			if (e.message.find("Acquisition Time") != std::string::npos)
				told.push_back(e.message);
		if (dated)
			EXPECT_TRUE(told.empty()) << told.front();
		else
		{
			ASSERT_EQ(told.size(), 1u);
			for (char const* words : {"3 of the 3 slices tell an Acquisition Time but no Acquisition Date", "not kept", "--folder"})
				EXPECT_NE(told[0].find(words), std::string::npos) << words << " in " << told[0];
		}

		EXPECT_EQ(WrittenFiles::textOf(file, DCM_SOPClassUID), UID_EnhancedCTImageStorage);
		std::vector<std::string> const instants = frameAcquisitionDateTimes(file);
		std::vector<std::string> const expected =
		    dated ? std::vector<std::string>{"20240102101500", "20240102101510", "20240102101520"} : std::vector<std::string>(3, "");
		EXPECT_EQ(instants, expected);
	}
}

// A CT whose slices give an Acquisition Date (each its own) but no Acquisition Time, saved slice
// by slice as loaded and de-identified with the profile that keeps acquisition dates: every file
// carries its own slice's Acquisition Date and Number, and no time is made up. Saved as one
// enhanced file, every frame's Frame Acquisition DateTime is its slice's date alone, which
// dciodvfy takes.
TEST_F(ExportRoundTrip, SlicesWithAnAcquisitionDateButNoTimeKeepTheirOwnDates)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	SeriesSpec ct = SeriesSpec::ct(6, 5, 3);
	ct.extra = [](DcmDataset& dataset, int slice) {
		dataset.findAndDeleteElement(DCM_AcquisitionTime);
		dataset.putAndInsertString(DCM_AcquisitionDate, ("2024010" + std::to_string(slice + 1)).c_str());
		dataset.putAndInsertString(DCM_AcquisitionNumber, std::to_string(slice + 7).c_str());
	};
	ct.seedUids(28);
	TestSupport::writeSeries(ct, folder / "ct");
	for (Dicom::AnonymizationProfile const profile : {Dicom::AnonymizationProfile::None, Dicom::AnonymizationProfile::Relaxed})
	{
		SCOPED_TRACE("profile " + std::to_string(static_cast<int>(profile)));
		store.setParam("Tessaron::DicomPluginSettings", "anonymisePatients", static_cast<int>(profile));
		std::unique_ptr<SharedImageSet> const set = readImageSet(folder / "ct");
		ASSERT_TRUE(set);

		std::filesystem::path const target = folder / ("written" + std::to_string(static_cast<int>(profile)));
		DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
		writer.setLocation(target.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		std::multiset<std::string> told;
		for (auto const& file : WrittenFiles::filesIn(target))
		{
			told.insert(WrittenFiles::textOf(file, DCM_AcquisitionDate) + " " + WrittenFiles::textOf(file, DCM_AcquisitionNumber));
			EXPECT_EQ(WrittenFiles::textOf(file, DCM_AcquisitionTime), "") << "no time is made up";
		}
		EXPECT_EQ(told, (std::multiset<std::string>{"20240101 7", "20240102 8", "20240103 9"}));

		std::filesystem::path const file = folder / ("written" + std::to_string(static_cast<int>(profile)) + ".dcm");
		DicomIoAlgorithm oneFile(set.get(), IoAlgorithm::Write, false);
		oneFile.setLocation(file.string());
		oneFile.compute();
		ASSERT_EQ(oneFile.status(), 0);
		EXPECT_EQ(WrittenFiles::textOf(file, DCM_SOPClassUID), UID_EnhancedCTImageStorage);
		std::vector<std::string> const instants = frameAcquisitionDateTimes(file);
		std::multiset<std::string> const frames(instants.begin(), instants.end());
		EXPECT_EQ(frames, (std::multiset<std::string>{"20240101", "20240102", "20240103"}));
		EXPECT_EQ(newIodErrors(file, {}, folder.path()), "");
	}
}

// Lossy JPEG of a class without Modality LUT (classic MR) writes no rescale: samples that fit 12
// bits unsigned are coded as they are (the round-trip table reads them), wider ones are refused
// with the reason, and nothing is written.
TEST_F(ExportRoundTrip, LossyJpegRefusesWideValuesOfAClassWithoutRescale)
{
	SeriesSpec mr = SeriesSpec::mr(8, 6, 2);
	mr.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 100 + 900 * x + 7 * y + slice; };
	mr.seedUids(27);
	TestSupport::writeSeries(mr, folder / "mr");
	std::unique_ptr<SharedImageSet> const set = readImageSet(folder / "mr");
	ASSERT_TRUE(set);

	std::filesystem::path const target = folder / "written";
	DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, true);
	Properties config;
	config.setParam("compression", static_cast<int>(Dicom::Compression::JpegLossy));
	writer.configure(&config);
	writer.setLocation(target.string());
	writer.compute();
	EXPECT_NE(writer.status(), 0);
	bool refused = false;
	std::string messages;
	for (Dicom::Error const& e : writer.caughtErrors())
		messages += e.message + "\n";
	for (Dicom::Error const& e : writer.caughtErrors())
		refused = refused || (e.type == Dicom::Error::Failure &&
		                      e.message.find("Lossy JPEG keeps 12 bits per sample without a rescale") != std::string::npos &&
		                      e.message.find("the samples span 100 to 4649. Choose another compression; nothing at the target "
		                                     "was changed") != std::string::npos);
	EXPECT_TRUE(refused) << messages;
	EXPECT_TRUE(WrittenFiles::filesIn(target).empty());
}

// Text values that end with a NUL (as an odd-length value is padded by lenient readers) are
// written without it, to files and folders alike; a UID keeps NUL as its pad.
TEST_F(ExportRoundTrip, NoTextValueIsWrittenWithANul)
{
	SeriesSpec ct = SeriesSpec::ct(4, 4, 1);
	ct.seedUids(28);
	for (bool const folderMode : {false, true})
	{
		SCOPED_TRACE(folderMode ? "folder" : "file");
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(ct, 0);
		ASSERT_TRUE(dataset->putAndInsertString(DCM_PatientName, std::string("Doe^J\0", 6).c_str(), Uint32{6}).good());
		ASSERT_TRUE(dataset->putAndInsertString(DCM_StudyDescription, std::string("Head\0\0", 6).c_str(), Uint32{6}).good());
		ASSERT_TRUE(dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4").good());
		Dicom::ErrorRecorder recorder;
		std::filesystem::path const target = folder / (folderMode ? "nul" : "nul.dcm");
		ASSERT_EQ(Dicom::saveDatasets({dataset.get()}, Filesystem::Url::fromLocalFile(target.string()), recorder,
		                              Dicom::Compression::LittleEndianExplicit, 90, "IMG$000$", nullptr, folderMode),
		          1);
		std::filesystem::path const file = folderMode ? WrittenFiles::filesIn(target).front() : target;
		std::ifstream in(file, std::ios::binary);
		std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		EXPECT_EQ(bytes.find(std::string("Doe^J\0", 6)), std::string::npos);
		EXPECT_NE(bytes.find("Doe^J "), std::string::npos);
		EXPECT_EQ(bytes.find(std::string("Head\0", 5)), std::string::npos);
		EXPECT_NE(bytes.find(std::string("1.2.3.4\0", 8)), std::string::npos) << "UI pads with NUL";
	}
}

// CT slices that make no volume (4 images of one slice) saved as one enhanced CT: the pixel
// measures carry the Slice Thickness of the sources (Type 1C), which a single slice cannot tell,
// and the file has no dciodvfy error its sources did not have.
TEST_F(ExportRoundTrip, SingleSlicesSavedAsOneEnhancedFileKeepTheirSliceThickness)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	ASSERT_NO_FATAL_FAILURE(
	    addSource("CT slices without a volume", TestSupport::pydicomDicomdirTests() / "77654033" / "CT2", true, true, true));
	Source const& source = sources.front();
	ASSERT_EQ(source.set->size(), 4);

	std::filesystem::path const target = folder / "slices.dcm";
	DicomIoAlgorithm writer(source.set.get(), IoAlgorithm::Write, false);
	writer.setLocation(target.string());
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	EXPECT_EQ(WrittenFiles::textOf(target, DCM_SOPClassUID), UID_EnhancedCTImageStorage);
	DcmFileFormat format;
	ASSERT_TRUE(format.loadFile(target.c_str()).good());
	DcmItem* shared = nullptr;
	DcmItem* measures = nullptr;
	ASSERT_TRUE(format.getDataset()->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good() &&
	            shared->findAndGetSequenceItem(DCM_PixelMeasuresSequence, measures, 0).good());
	OFString thickness;
	measures->findAndGetOFString(DCM_SliceThickness, thickness);
	EXPECT_EQ(thickness, "1.25");
	std::string const problems = newIodErrors(target, source.iodErrors, folder.path());
	EXPECT_TRUE(problems.empty()) << "dciodvfy errors the sources did not have:\n" << problems;
}

// A copy of a lossy-compressed source says so in every syntax, on both roads: Lossy Image
// Compression "01" with the source's ratios and methods, a lossy syntax's own appended after them;
// a source that was not lossy-compressed stays unmarked in an uncompressed syntax. pydicom reads
// the marks, and no written file has a dciodvfy error its source did not have.
TEST_F(ExportRoundTrip, ACopyOfALossySourceSaysItWasLossyCompressed)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	TESSARON_REQUIRE_TOOL("dcmodify");
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	// pydicom's lossy JPEG capture (ratio 76, no method), and CT slices said to have been
	// lossy-compressed, as they came (lossless) and with the marks of a lossy JPEG.
	std::filesystem::path const slices = TestSupport::pydicomDicomdirTests() / "77654033" / "CT2";
	std::filesystem::path const marked = folder / "marked";
	std::filesystem::copy(slices, marked);
	for (auto const& file : WrittenFiles::filesIn(marked))
		ASSERT_EQ(TestSupport::runTool({"dcmodify", "-nb", "-i", "(0028,2110)=01", "-i", "(0028,2112)=30", "-i",
		                                "(0028,2114)=ISO_10918_1", file.string()})
		              .exitCode,
		          0);
	// The same slices, each of its own ratio: one file lists each once, in the order of the slices.
	std::filesystem::path const mixed = folder / "mixed";
	std::filesystem::copy(slices, mixed);
	int ratio = 20;
	for (auto const& file : WrittenFiles::filesIn(mixed))
		ASSERT_EQ(TestSupport::runTool({"dcmodify", "-nb", "-i", "(0028,2110)=01", "-i", "(0028,2112)=" + std::to_string(++ratio),
		                                "-i", "(0028,2114)=ISO_10918_1", file.string()})
		              .exitCode,
		          0);
	ASSERT_NO_FATAL_FAILURE(addSource("lossy JPEG", TestSupport::pydicomTestFile("JPEG-lossy.dcm"), false, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("lossy CT", marked, true, true, true));
	ASSERT_NO_FATAL_FAILURE(addSource("CT", slices, true, true, true));
	ASSERT_NO_FATAL_FAILURE(addSource("lossy CT of several ratios", mixed, true, true, true));

	struct Case
	{
		std::size_t source;
		bool folderMode;
		Dicom::Compression compression;
		std::string marks;  ///< what pydicom prints: marker|ratios|methods, ? for our ratio
	};
	Case const cases[] = {
	    {0, false, Dicom::Compression::LittleEndianExplicit, "01|76|-"},
	    {0, false, Dicom::Compression::Jpeg2000, "01|76\\?|\\ISO_15444_1"},
	    {1, false, Dicom::Compression::LittleEndianExplicit, "01|30|ISO_10918_1"},
	    {1, false, Dicom::Compression::Jpeg2000, "01|30\\?|ISO_10918_1\\ISO_15444_1"},
	    {1, true, Dicom::Compression::LittleEndianExplicit, "01|30|ISO_10918_1"},
	    {1, true, Dicom::Compression::Jpeg2000, "01|30\\?|ISO_10918_1\\ISO_15444_1"},
	    {2, false, Dicom::Compression::LittleEndianExplicit, "00|-|-"},  // enhanced CT requires the marker
	    {2, true, Dicom::Compression::LittleEndianExplicit, "-|-|-"},
	    {2, true, Dicom::Compression::Jpeg2000, "01|?|ISO_15444_1"},
	    {3, false, Dicom::Compression::LittleEndianExplicit, "01|21\\22\\23\\24|ISO_10918_1\\ISO_10918_1\\ISO_10918_1\\ISO_10918_1"},
	};
	int row = 0;
	for (Case const& c : cases)
	{
		Source const& source = sources[c.source];
		SCOPED_TRACE(source.name + (c.folderMode ? " slice by slice" : " as one file") + ", compression " +
		             std::to_string(static_cast<int>(c.compression)));
		std::filesystem::path const target = folder / ("marks" + std::to_string(++row) + (c.folderMode ? "" : ".dcm"));
		DicomIoAlgorithm writer(source.set.get(), IoAlgorithm::Write, c.folderMode);
		Properties config;
		config.setParam("compression", static_cast<int>(c.compression));
		writer.configure(&config);
		writer.setLocation(target.string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);

		std::vector<std::string> names;
		for (auto const& file : filesOf(target))
			names.push_back(file.string());
		TestSupport::ToolResult const read = TestSupport::runPython(R"(
import re, sys, pydicom
for name in sys.argv[1:]:
    ds = pydicom.dcmread(name)
    def text(keyword):
        if keyword not in ds:
            return '-'
        value = ds.data_element(keyword).value
        return '\\'.join(str(v) for v in value) if isinstance(value, pydicom.multival.MultiValue) else str(value)
    ratios = text('LossyImageCompressionRatio')
    if ds.file_meta.TransferSyntaxUID == '1.2.840.10008.1.2.4.91':
        ratios = re.sub(r'[0-9.]+$', '?', ratios)
    print('|'.join([text('LossyImageCompression'), ratios, text('LossyImageCompressionMethod')]))
)",
		                                                            names);
		ASSERT_EQ(read.exitCode, 0) << read.errorOutput;
		std::istringstream lines(read.output);
		for (std::string const& name : names)
		{
			std::string line;
			std::getline(lines, line);
			EXPECT_EQ(line, c.marks) << name;
		}
		std::string const problems = newIodErrors(target, source.iodErrors, folder.path());
		EXPECT_TRUE(problems.empty()) << "dciodvfy errors the source did not have:\n" << problems;
	}
}
