// Every source the loader gives, written to one file and to a folder in each of the ten
// compressions, read back by the algorithm and, for the lossy rows and those whose values need a
// rescale, by pydicom: the values a reader sees are those of the source. Also: a second save of the same algorithm starts from the
// image set's own pixels.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomIOAlgorithm.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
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
		Values values;
		double range = 0;
	};

	/// Reads the written outputs with pydicom and prints, per line, the mean absolute difference
	/// of their modality values (rescale from the top level or the functional groups) to the
	/// source's values stored as float64 in the given file; folders are read file by file in name
	/// order, frames in file order. A capture class with functional groups prints a complaint.
	char const* const pydicomReader = R"PY(
import sys, os, numpy as np, pydicom
from pydicom.pixel_data_handlers.util import convert_color_space
def rescale(ds, frame):
    for groups in ('PerFrameFunctionalGroupsSequence', 'SharedFunctionalGroupsSequence'):
        seq = ds.get(groups)
        if not seq:
            continue
        item = seq[frame] if groups.startswith('PerFrame') else seq[0]
        pvt = item.get('PixelValueTransformationSequence')
        if pvt:
            return float(pvt[0].RescaleSlope), float(pvt[0].RescaleIntercept)
    return float(ds.get('RescaleSlope', 1)), float(ds.get('RescaleIntercept', 0))
for line in sys.stdin:
    location, reference = line.rstrip('\n').split('\t')
    files = sorted(os.path.join(location, f) for f in os.listdir(location)) if os.path.isdir(location) else [location]
    parts = []
    groups = False
    for name in files:
        ds = pydicom.dcmread(name)
        # The capture classes define no functional groups: readers take the top-level rescale.
        groups = groups or (ds.SOPClassUID.startswith('1.2.840.10008.5.1.4.1.1.7') and
                            ('SharedFunctionalGroupsSequence' in ds or 'PerFrameFunctionalGroupsSequence' in ds))
        frames = int(ds.get('NumberOfFrames', 1))
        pixels = ds.pixel_array
        if ds.PhotometricInterpretation in ('YBR_FULL', 'YBR_FULL_422'):
            pixels = convert_color_space(pixels, 'YBR_FULL', 'RGB')
        pixels = pixels.astype(np.float64)
        if frames == 1:
            pixels = pixels[np.newaxis]
        for f in range(frames):
            slope, intercept = rescale(ds, f)
            parts.append((pixels[f] * slope + intercept).ravel())
    values = np.concatenate(parts)
    expected = np.fromfile(reference, dtype=np.float64)
    if groups:
        print('functional groups in a capture class')
        continue
    print(float(np.abs(values - expected).mean()) if values.size == expected.size else 'size %d %d' % (values.size, expected.size))
)PY";

	class ExportRoundTrip : public testing::Test
	{
	protected:
		void addSource(std::string name, std::filesystem::path const& location, bool exact, bool isSigned, bool folderWriter)
		{
			Source source{std::move(name), readImageSet(location), exact, isSigned, folderWriter, false, false, false, {}, 0};
			ASSERT_TRUE(source.set) << location;
			source.values = valuesOf(*source.set);
			auto const [low, high] = std::minmax_element(source.values.values.begin(), source.values.values.end());
			source.range = *high - *low;
			sources.push_back(std::move(source));
		}

		ScopedSettingsStore store;
		TempFolder folder{"tessaron-roundtrip"};
		std::vector<Source> sources;
	};
}

TEST_F(ExportRoundTrip, EverySourceModeAndCompressionReadsBackItsValues)
{
	// Sources: a CT series, a single CT slice, a PET series with a slope per slice (float after
	// loading), a 32-bit dose grid (15 images of one slice), an 8-bit and a 16-bit RGB image.
	// Sets of 2D images have no folder writer.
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

	ASSERT_NO_FATAL_FAILURE(addSource("CT series", folder / "ct", true, true, true));
	ASSERT_NO_FATAL_FAILURE(addSource("CT slice", TestSupport::pydicomTestFile("CT_small.dcm"), true, true, true));
	ASSERT_NO_FATAL_FAILURE(addSource("PET series", folder / "pet", false, false, true));
	ASSERT_NO_FATAL_FAILURE(addSource("RT dose", TestSupport::pydicomTestFile("rtdose.dcm"), false, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("RGB", TestSupport::pydicomTestFile("SC_rgb_rle.dcm"), true, false, false));
	ASSERT_NO_FATAL_FAILURE(addSource("RGB 16-bit", TestSupport::pydicomTestFile("SC_rgb_rle_16bit.dcm"), true, false, false));
	sources[5].wideColour = true;
	sources[2].oneRescaleInAFile = true;
	sources[3].oneRescaleInAFile = true;
	for (int reduced : {0, 2, 3})
		sources[static_cast<std::size_t>(reduced)].reducedByJpeg = true;
	EXPECT_EQ(sources[2].set->mem(0)->descriptor().pixelType, ImageDescriptor::Float) << "the PET series is float after loading";
	EXPECT_EQ(sources[3].set->mem(0)->descriptor().typeSize(), 4) << "the dose grid is 32-bit after loading";

	struct PydicomRow
	{
		std::string what;
		std::filesystem::path location;
		std::filesystem::path reference;
		double bound;
	};
	std::vector<PydicomRow> pydicomRows;

	int row = 0;
	for (Source const& source : sources)
	{
		std::filesystem::path const reference = folder / (std::to_string(row) + ".f64");
		std::ofstream(reference, std::ios::binary)
		    .write(reinterpret_cast<char const*>(source.values.values.data()),
		           static_cast<std::streamsize>(source.values.values.size() * sizeof(double)));
		for (bool const folderMode : {false, true})
			for (int compression = 0; compression <= 9; ++compression, ++row)
			{
				bool const lossless = Dicom::isLosslessCompression(static_cast<Dicom::Compression>(compression));
				std::string const what = source.name + (folderMode ? " to a folder" : " to a file") + ", compression " +
				                         std::to_string(compression);
				SCOPED_TRACE(what);
				std::filesystem::path const target = folder / ("out" + std::to_string(row) + (folderMode ? "" : ".dcm"));

				DicomIoAlgorithm writer(source.set.get(), IoAlgorithm::Write, folderMode);
				Properties config;
				config.setParam("compression", compression);
				writer.configure(&config);
				writer.setLocation(target.string());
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

				std::unique_ptr<SharedImageSet> const written = readImageSet(target);
				ASSERT_TRUE(written);
				Values const back = valuesOf(*written);
				ASSERT_EQ(back.values.size(), source.values.values.size());
				if (lossless)
				{
					// Exact for 8/16-bit integers; else within 1/30000 of each slice's range, or of
					// the set's range in one file of a capture class, which holds one rescale for
					// all frames.
					for (std::size_t s = 0; s + 1 < source.values.sliceStart.size(); ++s)
					{
						double const range = !folderMode && source.oneRescaleInAFile ? source.range : source.values.sliceRange[s];
						double const bound = source.exactWhenLossless ? 0.0 : range / 30000.0;
						for (std::size_t i = source.values.sliceStart[s]; i < source.values.sliceStart[s + 1]; ++i)
							ASSERT_LE(std::fabs(back.values[i] - source.values.values[i]), bound)
							    << "slice " << s << " value " << i << ": " << back.values[i] << " for " << source.values.values[i];
					}
					// Rescaled values: other readers must apply the same rescale as ours.
					if (!source.exactWhenLossless)
						pydicomRows.push_back({what, target, reference, source.range / 30000.0});
				}
				else
				{
					// Lossy: mean absolute error within 1% of the source's value range, for our
					// reader and for pydicom.
					double error = 0;
					for (std::size_t i = 0; i < back.values.size(); ++i)
						error += std::fabs(back.values[i] - source.values.values[i]);
					error /= static_cast<double>(back.values.size());
					EXPECT_LE(error, 0.01 * source.range);
					pydicomRows.push_back({what, target, reference, 0.01 * source.range});
				}
			}
	}

	ASSERT_FALSE(pydicomRows.empty());
	std::filesystem::path const script = folder / "read.py";
	std::ofstream(script) << pydicomReader;
	std::filesystem::path const input = folder / "rows.txt";
	{
		std::ofstream lines(input);
		for (PydicomRow const& r : pydicomRows)
			lines << r.location.string() << '\t' << r.reference.string() << '\n';
	}
	TestSupport::ToolResult const python =
	    TestSupport::runTool({"/bin/sh", "-c", TestSupport::pythonInterpreter().string() + " " + script.string() + " < " + input.string()});
	ASSERT_EQ(python.exitCode, 0) << python.errorOutput;
	std::istringstream lines(python.output);
	for (PydicomRow const& r : pydicomRows)
	{
		std::string line;
		ASSERT_TRUE(std::getline(lines, line)) << r.what;
		std::istringstream number(line);
		double error = -1;
		EXPECT_TRUE(number >> error) << r.what << ": " << line;
		EXPECT_LE(error, r.bound) << r.what << " (pydicom)";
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
			DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, false);
			Properties config;
			config.setParam("compression", static_cast<int>(compression));
			writer.configure(&config);
			writer.setLocation(target.string());
			writer.compute();
			ASSERT_EQ(writer.status(), 0);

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
