// Every default writer's output for a plain host image set (no user tags, no image information)
// passes dciodvfy without an "Error" line, checked on every written file.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>

#include <Host/Core/Filesystem.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

using namespace Tessaron;
using TestSupport::RecordedErrors;
using TestSupport::TempFolder;

namespace
{
	struct WriterCase
	{
		std::string name;          ///< test name suffix
		Data::Modality modality;
		int pixelType;
		int channels;
		int images, slices;
		Dicom::ExportFileType fileType;
		std::string writer;        ///< empty: whatever `fileType` chooses; else this writer directly
		std::string sopClassUid;   ///< what must be written
		/// Type 1 attributes that describe the acquisition or the anatomy, which a plain image set
		/// does not know and the writer must not make up: dciodvfy may report them missing, and
		/// nothing else.
		std::vector<std::string> leftToTheUser = {};
	};

	std::ostream& operator<<(std::ostream& out, WriterCase const& c) { return out << c.name; }

	/// `images` oblique images of 7 x 5 pixels with metric spacing and a ramp of values.
	std::unique_ptr<SharedImageSet> plainImageSet(WriterCase const& c)
	{
		auto set = std::make_unique<SharedImageSet>();
		double const a = 0.4;
		for (int i = 0; i < c.images; ++i)
		{
			ImageDescriptor descriptor(c.pixelType, 7, 5, c.slices, c.channels);
			descriptor.setSpacing(Vector3d(0.6, 0.8, 2.5), true);
			auto image = std::make_unique<SharedImage>(descriptor);
			for (std::size_t v = 0; v < image->mem()->descriptor().valueCount(); ++v)
				image->mem()->setValueDouble(v, static_cast<double>((v * 3 + 10 * i) % 200));
			Matrix4d matrix = Matrix4d::Identity();
			matrix.block<3, 3>(0, 0) << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
			matrix.block<3, 1>(0, 3) = Vector3d(10.0, -20.0, 30.0 + 40.0 * i);
			image->setMatrix(matrix);
			image->setModality(c.modality);
			set->add(std::move(image));
		}
		set->setModality(c.modality);
		return set;
	}

	/// What the export road does for one writer, for writers it never chooses by itself.
	std::vector<std::unique_ptr<DcmDataset>> exportThrough(std::string const& writer, SharedImageSet& set, Dicom::ErrorRecorder& recorder)
	{
		auto registry = Dicom::IOD_Registry::createDefault();
		std::vector<std::unique_ptr<DcmDataset>> datasets;
		for (int image = 0; image < set.size(); ++image)
			for (int slice = 0; slice < set.get(image)->descriptor().slices; ++slice)
			{
				auto dataset = std::make_unique<DcmDataset>();
				auto iod = registry->createWriterIOD(writer, *dataset, set, &recorder);
				if (!iod)
					return {};
				iod->forwardErrors(&recorder);
				iod->save(set, image, slice);
				iod->savePixelData(set, image, slice);
				iod->commonModule.StudyInstanceUID.setValue("1.2.3.4");
				iod->commonModule.SeriesInstanceUID.setValue("1.2.3.4.5");
				iod.reset();
				datasets.push_back(std::move(dataset));
			}
		return datasets;
	}

	std::string text(DcmDataset& dataset, DcmTagKey const& tag)
	{
		OFString value;
		dataset.findAndGetOFString(tag, value);
		return value.c_str();
	}

	/// dciodvfy's error lines for `file`, less the missing Type 1 attributes named in `tolerated`.
	std::string iodErrors(std::filesystem::path const& file, std::vector<std::string> const& tolerated)
	{
		std::string joined;
		for (auto const& line : TestSupport::dciodvfyErrors(file))
		{
			bool const known = line.rfind("Error - Missing attribute Type 1", 0) == 0 &&
			                   std::any_of(tolerated.begin(), tolerated.end(), [&](std::string const& name) {
				                   return line.find("Element=<" + name + ">") != std::string::npos;
			                   });
			if (!known)
				joined += line + "\n";
		}
		return joined;
	}

	/// Saves the datasets explicit little endian into a fresh folder; the files in name order.
	std::vector<std::filesystem::path> saveAll(std::vector<std::unique_ptr<DcmDataset>> const& datasets, TempFolder const& folder,
	                                           Dicom::ErrorRecorder& recorder)
	{
		std::vector<DcmDataset*> raw;
		for (auto const& dataset : datasets)
			raw.push_back(dataset.get());
		// What the writing road does after adding references, of which these exports have none.
		Dicom::addMissingFrameOfReference(raw);
		if (Dicom::saveDatasets(raw, Filesystem::Url::fromLocalFile((folder / "out").string()), recorder,
		                        Dicom::Compression::LittleEndianExplicit, 90, "IMG$000$") != 1)
			return {};
		std::vector<std::filesystem::path> files;
		for (auto const& entry : std::filesystem::recursive_directory_iterator(folder.path()))
			if (entry.is_regular_file())
				files.push_back(entry.path());
		std::sort(files.begin(), files.end());
		return files;
	}

	class DefaultWriter : public testing::TestWithParam<WriterCase>
	{
	};
}

TEST_P(DefaultWriter, WritesObjectsWithoutIodErrors)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	WriterCase const& c = GetParam();
	auto set = plainImageSet(c);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto datasets = c.writer.empty() ? Dicom::exportToDataset(*set, recorder, c.fileType) : exportThrough(c.writer, *set, recorder);
	ASSERT_FALSE(datasets.empty()) << errors.describe();
	EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
	for (auto const& dataset : datasets)
		ASSERT_EQ(text(*dataset, DCM_SOPClassUID), c.sopClassUid);

	TempFolder folder("tessaron-writer-validity");
	std::vector<std::filesystem::path> const files = saveAll(datasets, folder, recorder);
	ASSERT_EQ(files.size(), datasets.size()) << errors.describe();
	for (auto const& file : files)
	{
		std::string const problems = iodErrors(file, c.leftToTheUser);
		EXPECT_TRUE(problems.empty()) << file.filename() << ":\n" << problems;
	}
}

// A scanner's CT series (with its own equipment, patient and study attributes) through the slice
// writer and the enhanced writer.
TEST(RealSeriesExport, StaysValidThroughBothCtWriters)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	std::filesystem::path const series = TestSupport::pydicomDicomdirTests() / "98892001" / "CT5N";
	TESSARON_REQUIRE_FILE(series);
	for (Dicom::ExportFileType type : {Dicom::ExportFileType::Folder, Dicom::ExportFileType::File})
	{
		SCOPED_TRACE(static_cast<int>(type));
		DicomLoader loader(series.string());
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		auto datasets = Dicom::exportToDataset(*sets.front(), recorder, type);
		ASSERT_EQ(datasets.size(), type == Dicom::ExportFileType::Folder ? 5u : 1u) << errors.describe();
		TempFolder folder("tessaron-writer-validity-real");
		std::vector<std::filesystem::path> const files = saveAll(datasets, folder, recorder);
		ASSERT_EQ(files.size(), datasets.size()) << errors.describe();
		for (auto const& file : files)
		{
			std::string const problems = iodErrors(file, {"FrameAnatomySequence", "IrradiationEventIdentificationSequence"});
			EXPECT_TRUE(problems.empty()) << file.filename() << ":\n" << problems;
		}
	}
}

namespace
{
	using Type = Dicom::ExportFileType;
	constexpr int byte = ImageDescriptor::UByte;
	constexpr int word = ImageDescriptor::UShort;
	constexpr int signedWord = ImageDescriptor::Short;
}

INSTANTIATE_TEST_SUITE_P(
    AllDefaultWriters, DefaultWriter,
    testing::Values(
        // "Multi-Frame": one dataset per slice.
        WriterCase{"CtSlices", Data::CT, signedWord, 1, 1, 3, Type::Folder, "", "1.2.840.10008.5.1.4.1.1.2"},
        WriterCase{"MrSlices", Data::MR, word, 1, 1, 3, Type::Folder, "", "1.2.840.10008.5.1.4.1.1.4", {"ScanningSequence", "SequenceVariant"}},
        WriterCase{"PetVolumeAsSecondaryCapture", Data::NM, word, 1, 2, 2, Type::Folder, "", "1.2.840.10008.5.1.4.1.1.7"},
        // "Enhanced Multi-Frame": one dataset for the whole set.
        WriterCase{"EnhancedCt", Data::CT, signedWord, 1, 1, 3, Type::File, "", "1.2.840.10008.5.1.4.1.1.2.1",
                   {"FrameAnatomySequence", "IrradiationEventIdentificationSequence"}},
        WriterCase{"EnhancedMr", Data::MR, word, 1, 2, 2, Type::File, "", "1.2.840.10008.5.1.4.1.1.4.1",
                   {"FrameAnatomySequence", "ApplicableSafetyStandardAgency"}},
        WriterCase{"MultiFrameByteCapture", Data::OTHER, byte, 1, 1, 3, Type::File, "", "1.2.840.10008.5.1.4.1.1.7.2"},
        WriterCase{"MultiFrameWordCapture", Data::OTHER, word, 1, 1, 3, Type::File, "", "1.2.840.10008.5.1.4.1.1.7.3"},
        WriterCase{"MultiFrameColorCapture", Data::OTHER, byte, 3, 1, 3, Type::File, "", "1.2.840.10008.5.1.4.1.1.7.4"},
        // "Single-Frame ": one 2D image.
        WriterCase{"UltrasoundImage", Data::US, byte, 1, 1, 1, Type::Any, "", "1.2.840.10008.5.1.4.1.1.6.1"},
        WriterCase{"RadiographImage", Data::XRAY, word, 1, 1, 1, Type::Any, "", "1.2.840.10008.5.1.4.1.1.1"},
        WriterCase{"CaptureImage", Data::OTHER, byte, 1, 1, 1, Type::Any, "", "1.2.840.10008.5.1.4.1.1.7"},
        WriterCase{"ColorCaptureImage", Data::OTHER, byte, 3, 1, 1, Type::Any, "", "1.2.840.10008.5.1.4.1.1.7"},
        // "Single-Frame": several volumes, slice by slice (the export prefers "Multi-Frame" for them).
        WriterCase{"UltrasoundSlices", Data::US, byte, 1, 2, 2, Type::Folder, "Single-Frame", "1.2.840.10008.5.1.4.1.1.6.1"}),
    [](testing::TestParamInfo<WriterCase> const& info) { return info.param.name; });


// Real files whose frames are independent 2D images, saved as one file: the multi-frame secondary
// capture classes hold no functional groups and colour no rescale, the file has no more dciodvfy
// errors than its source, and our loader, pydicom and GDCM read the source's values back. Colour deeper
// than the class allows is refused with its bits named, and nothing is written.
namespace
{
	struct RealFileCase
	{
		std::string name;
		std::function<std::filesystem::path()> source;
		std::string sopClassUid;   ///< what must be written; empty: refused
		std::string refusal = {};  ///< part of the Failure's text when refused
	};

	std::ostream& operator<<(std::ostream& out, RealFileCase const& c) { return out << c.name; }

	class RealFileToOneFile : public testing::TestWithParam<RealFileCase>
	{
	};

	/// Prints, for the written file, the largest difference between the modality values pydicom
	/// reads (frame by frame, no colour conversion) and the float64 values in the given file, then
	/// the same for GDCM (its buffer and its rescale).
	char const* const pydicomComparison = R"PY(
import sys, numpy as np, pydicom, gdcm
from pydicom.pixel_data_handlers.util import apply_modality_lut
ds = pydicom.dcmread(sys.argv[1])
pixels = ds.pixel_array
if ds.SamplesPerPixel == 1:
    pixels = apply_modality_lut(pixels, ds)
expected = np.fromfile(sys.argv[2], dtype=np.float64)
def difference(values):
    return float(np.abs(values - expected).max()) if values.size == expected.size else 'size %d %d' % (values.size, expected.size)
reader = gdcm.ImageReader()
reader.SetFileName(sys.argv[1])
if not reader.Read():
    raise RuntimeError('GDCM cannot read ' + sys.argv[1])
image = reader.GetImage()
kinds = {gdcm.PixelFormat.UINT8: np.uint8, gdcm.PixelFormat.INT8: np.int8, gdcm.PixelFormat.UINT16: np.uint16,
         gdcm.PixelFormat.INT16: np.int16}
samples = np.frombuffer(image.GetBuffer().encode('utf-8', errors='surrogateescape'),
                        dtype=kinds[image.GetPixelFormat().GetScalarType()]).astype(np.float64)
if ds.SamplesPerPixel == 1:
    samples = samples * image.GetSlope() + image.GetIntercept()
print(difference(pixels.astype(np.float64).ravel()), difference(samples))
)PY";
}

TEST_P(RealFileToOneFile, WritesAValidCaptureOrRefusesWithAReason)
{
	TESSARON_REQUIRE_TOOL("dciodvfy");
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_PYTHON_MODULE("gdcm");
	RealFileCase const& c = GetParam();
	std::filesystem::path const source = c.source();
	TESSARON_REQUIRE_FILE(source);
	std::unique_ptr<SharedImageSet> const set = WrittenFiles::readImageSet(source);
	ASSERT_TRUE(set) << source;

	TempFolder folder("tessaron-real-capture");
	std::filesystem::path const target = folder / "out.dcm";
	DicomIoAlgorithm writer(set.get(), IoAlgorithm::Write, false);
	writer.setLocation(target.string());
	writer.compute();
	std::string messages;
	bool refused = false;
	for (Dicom::Error const& e : writer.caughtErrors())
	{
		messages += e.message + "\n";
		refused = refused || (e.type == Dicom::Error::Failure && !c.refusal.empty() && e.message.find(c.refusal) != std::string::npos);
	}
	if (c.sopClassUid.empty())
	{
		EXPECT_NE(writer.status(), 0);
		EXPECT_TRUE(refused) << messages;
		EXPECT_FALSE(std::filesystem::exists(target));
		return;
	}
	ASSERT_EQ(writer.status(), 0) << messages;
	EXPECT_EQ(messages.find("rounding error"), std::string::npos) << messages;

	DcmFileFormat format;
	ASSERT_TRUE(format.loadFile(target.c_str()).good());
	DcmDataset& written = *format.getDataset();
	EXPECT_EQ(text(written, DCM_SOPClassUID), c.sopClassUid);
	EXPECT_FALSE(written.tagExists(DCM_SharedFunctionalGroupsSequence));
	EXPECT_FALSE(written.tagExists(DCM_PerFrameFunctionalGroupsSequence));
	if (text(written, DCM_SamplesPerPixel) != "1")
	{
		EXPECT_FALSE(written.tagExists(DCM_RescaleSlope, OFTrue));
		EXPECT_FALSE(written.tagExists(DCM_RescaleIntercept, OFTrue));
	}

	std::vector<std::string> const sourceErrors = TestSupport::dciodvfyErrors(source);
	std::vector<std::string> const writtenErrors = TestSupport::dciodvfyErrors(target);
	std::string listed;
	for (std::string const& line : writtenErrors)
		listed += line + "\n";
	EXPECT_LE(writtenErrors.size(), sourceErrors.size()) << listed;

	std::vector<double> const expected = WrittenFiles::modalityValuesOf(*set);
	std::unique_ptr<SharedImageSet> const back = WrittenFiles::readImageSet(target);
	ASSERT_TRUE(back);
	EXPECT_EQ(WrittenFiles::modalityValuesOf(*back), expected);

	std::filesystem::path const reference = folder / "values.f64";
	std::ofstream(reference, std::ios::binary)
	    .write(reinterpret_cast<char const*>(expected.data()), static_cast<std::streamsize>(expected.size() * sizeof(double)));
	TestSupport::ToolResult const python = TestSupport::runPython(pydicomComparison, {target.string(), reference.string()});
	ASSERT_EQ(python.exitCode, 0) << python.errorOutput;
	EXPECT_EQ(python.output, "0.0 0.0\n") << "largest difference pydicom and GDCM read";
}

INSTANTIATE_TEST_SUITE_P(
    SecondaryCaptures, RealFileToOneFile,
    testing::Values(
        RealFileCase{"XaJpegLossless", [] { return TestSupport::gdcmExampleFile(); }, "1.2.840.10008.5.1.4.1.1.7.2"},
        RealFileCase{"PaletteUltrasound", [] { return TestSupport::octaveDicomFile("US-PAL-8-10x-echo.dcm"); },
                     "1.2.840.10008.5.1.4.1.1.7.4"},
        RealFileCase{"RgbTwoFrames", [] { return TestSupport::pydicomTestFile("SC_rgb_rle_2frame.dcm"); }, "1.2.840.10008.5.1.4.1.1.7.4"},
        // One frame of 16-bit colour keeps its class, which allows it.
        RealFileCase{"Rgb16BitImage", [] { return TestSupport::pydicomTestFile("SC_rgb_rle_16bit.dcm"); }, "1.2.840.10008.5.1.4.1.1.7"},
        RealFileCase{"Rgb16BitTwoFrames", [] { return TestSupport::pydicomTestFile("SC_rgb_rle_16bit_2frame.dcm"); }, "",
                     "The colour samples have 16 bits"},
        RealFileCase{"Rgb32BitImage", [] { return TestSupport::pydicomTestFile("SC_rgb_rle_32bit.dcm"); }, "",
                     "holds colour samples of 32 bits"},
        RealFileCase{"Rgb32BitTwoFrames", [] { return TestSupport::pydicomTestFile("SC_rgb_rle_32bit_2frame.dcm"); }, "",
                     "holds colour samples of 32 bits"}),
    [](testing::TestParamInfo<RealFileCase> const& info) { return info.param.name; });
