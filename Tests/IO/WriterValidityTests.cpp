// Every default writer's output for a plain host image set (no user tags, no image information)
// passes dciodvfy without an "Error" line, checked on every written file.

#include <Dicom/DicomExport.h>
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

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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

