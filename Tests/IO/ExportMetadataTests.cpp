// What the export road keeps of a loaded image set besides its pixels: the class and plane of a
// single CT or MR slice, no made-up plane for images without geometry, the acquisition attributes
// of the source datasets, and the time order of a 4D set across Instance Numbers and times.

#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomLoader.h>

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
#include <dcmtk/dcmdata/dcuid.h>

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

using namespace Tessaron;
using namespace WrittenFiles;
using TestSupport::SeriesSpec;
using TestSupport::TempFolder;
using Tessaron::TestSupport::text;

namespace
{
	std::vector<double> numbers(DcmItem& item, DcmTagKey const& tag)
	{
		std::vector<double> values;
		std::stringstream stream(text(item, tag));
		for (std::string part; std::getline(stream, part, '\\');)
			values.push_back(std::stod(part));
		return values;
	}

	void expectNear(std::vector<double> const& actual, std::vector<double> const& expected, char const* what)
	{
		ASSERT_EQ(actual.size(), expected.size()) << what;
		for (std::size_t i = 0; i < actual.size(); ++i)
			EXPECT_NEAR(actual[i], expected[i], 1e-4) << what << " [" << i << "]";
	}

	/// Writes the set through the algorithm ("IO;DICOM File" or, with `folder`, "IO;DICOM
	/// Folder"); the status (0 on success) and every Failure message.
	int write(SharedImageSet& set, std::filesystem::path const& target, bool folder, std::string& failures)
	{
		DicomIoAlgorithm writer(&set, IoAlgorithm::Write, folder);
		writer.setLocation(target.string());
		writer.compute();
		for (Dicom::Error const& e : writer.caughtErrors())
			if (e.type == Dicom::Error::Failure)
				failures += e.message + "\n";
		return writer.status();
	}

	/// The written files: the target itself, or the entries of the target folder.
	std::vector<std::filesystem::path> writtenFiles(std::filesystem::path const& target, bool folder)
	{
		if (!folder)
			return std::filesystem::is_regular_file(target) ? std::vector<std::filesystem::path>{target}
			                                                : std::vector<std::filesystem::path>{};
		return filesIn(target);
	}

	/// dciodvfy's error lines for `file`, joined.
	std::string iodErrors(std::filesystem::path const& file)
	{
		std::string joined;
		for (auto const& line : TestSupport::dciodvfyErrors(file))
			joined += line + "\n";
		return joined;
	}

	class ExportMetadata : public testing::Test
	{
	protected:
		ScopedSettingsStore store;
		TempFolder folder{"tessaron-export-metadata"};
	};
}

// A scanner's single CT or MR slice keeps its class, its plane and the acquisition attributes its
// class requires, written to one file or (with the folder writer) to a folder holding one file.
TEST_F(ExportMetadata, SingleSliceKeepsItsClassPlaneAndAcquisition)
{
	ASSERT_FALSE(TestSupport::findTool("dciodvfy").empty()) << "dciodvfy (dicom3tools) is missing";
	struct Case
	{
		char const* file;
		char const* sopClassUid;
		std::vector<std::pair<DcmTagKey, std::string>> carried;
	};
	Case const cases[] = {
	    {"CT_small.dcm", UID_CTImageStorage, {{DCM_KVP, "120"}, {DCM_AcquisitionNumber, "2"}}},
	    {"MR_small.dcm",
	     UID_MRImageStorage,
	     {{DCM_ScanningSequence, "SE"}, {DCM_SequenceVariant, "NONE"}, {DCM_MRAcquisitionType, "3D"}, {DCM_EchoTime, "240.0000"}}},
	};
	for (Case const& c : cases)
		for (bool const folderFlag : {false, true})
		{
			SCOPED_TRACE(testing::Message() << c.file << (folderFlag ? " to a folder" : " to a file"));
			std::filesystem::path const sourceFile = TestSupport::pydicomTestFile(c.file);
			ASSERT_FALSE(sourceFile.empty()) << c.file << " (python3-pydicom) is missing";
			auto source = readImageSet(sourceFile);
			ASSERT_TRUE(source);
			auto original = TestSupport::readFile(sourceFile);
			DcmDataset& expected = *original->getDataset();

			std::filesystem::path const target = folder / (std::string(c.file) + (folderFlag ? "-folder" : "-file"));
			std::string failures;
			ASSERT_EQ(write(*source, target, folderFlag, failures), 0) << failures;
			EXPECT_EQ(std::filesystem::is_directory(target), folderFlag);
			std::vector<std::filesystem::path> const files = writtenFiles(target, folderFlag);
			ASSERT_EQ(files.size(), 1u);

			auto written = TestSupport::readFile(files.front());
			DcmDataset& dataset = *written->getDataset();
			EXPECT_EQ(text(dataset, DCM_SOPClassUID), c.sopClassUid);
			expectNear(numbers(dataset, DCM_ImagePositionPatient), numbers(expected, DCM_ImagePositionPatient), "position");
			expectNear(numbers(dataset, DCM_ImageOrientationPatient), numbers(expected, DCM_ImageOrientationPatient), "orientation");
			expectNear(numbers(dataset, DCM_PixelSpacing), numbers(expected, DCM_PixelSpacing), "pixel spacing");
			expectNear(numbers(dataset, DCM_SliceThickness), numbers(expected, DCM_SliceThickness), "slice thickness");
			for (auto const& [tag, value] : c.carried)
				EXPECT_EQ(text(dataset, tag), value) << DcmTag(tag).getTagName();
			EXPECT_EQ(text(dataset, DCM_InstanceNumber), "1");
			std::string const problems = iodErrors(files.front());
			EXPECT_TRUE(problems.empty()) << problems;
		}
}

// Images without a plane (a CT screen capture without position or spacing, an ultrasound loop)
// keep classes without the image plane: no Image Position is made up anywhere in the file. A 2D
// image has no slice writer, so the folder writer refuses it rather than invent a CT slice.
TEST_F(ExportMetadata, ImagesWithoutGeometryGetNoPlane)
{
	struct Case
	{
		char const* file;
		bool folderFlag;
		char const* sopClassUid;   ///< empty: refused
	};
	Case const cases[] = {
	    {"CT-MONO2-16-ankle.dcm", false, UID_SecondaryCaptureImageStorage},
	    {"CT-MONO2-16-ankle.dcm", true, ""},
	    {"US-PAL-8-10x-echo.dcm", false, UID_MultiframeTrueColorSecondaryCaptureImageStorage},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.file << (c.folderFlag ? " to a folder" : " to a file"));
		std::filesystem::path const sourceFile = TestSupport::octaveDicomFile(c.file);
		ASSERT_FALSE(sourceFile.empty()) << c.file << " (octave-dicom) is missing";
		auto source = readImageSet(sourceFile);
		ASSERT_TRUE(source);
		std::filesystem::path const target = folder / (std::string(c.file) + (c.folderFlag ? "-folder" : "-file"));
		std::string failures;
		int const status = write(*source, target, c.folderFlag, failures);
		if (std::string(c.sopClassUid).empty())
		{
			EXPECT_EQ(status, 2);   // nothing to write
			EXPECT_NE(failures.find("Could not find writer that can export to a Folder"), std::string::npos) << failures;
			EXPECT_FALSE(std::filesystem::exists(target));
			continue;
		}
		ASSERT_EQ(status, 0) << failures;
		std::vector<std::filesystem::path> const files = writtenFiles(target, c.folderFlag);
		ASSERT_EQ(files.size(), 1u);
		auto written = TestSupport::readFile(files.front());
		DcmDataset& dataset = *written->getDataset();
		EXPECT_EQ(text(dataset, DCM_SOPClassUID), c.sopClassUid);
		EXPECT_FALSE(dataset.tagExists(DCM_ImagePositionPatient, OFTrue));
		EXPECT_FALSE(dataset.tagExists(DCM_ImageOrientationPatient, OFTrue));
		EXPECT_FALSE(dataset.tagExists(DCM_FrameOfReferenceUID));

		auto readBack = readImageSet(target);
		ASSERT_TRUE(readBack);
		EXPECT_EQ(readBack->size(), source->size());
		for (int i = 0; i < readBack->size(); ++i)
			EXPECT_EQ(readBack->matrix(i), source->matrix(i)) << i;
	}
}

// A 4D MR set (3 time points of 4 slices) written slice by slice: Instance Numbers 1..12, time
// point after time point, with temporal positions and absolute acquisition times. Read back in
// reverse name order it has the same time points in the same order, with the same time stamps.
TEST_F(ExportMetadata, FourDimensionalSetKeepsItsTimeOrder)
{
	int const timePoints = 3, slicesPerTime = 4;
	SeriesSpec spec = SeriesSpec::mr(6, 5, slicesPerTime);
	spec.seedUids(41);
	for (int t = 0; t < timePoints; ++t)
		for (int k = 0; k < slicesPerTime; ++k)
		{
			spec.positions.push_back(Eigen::Vector3d(-4.0, -4.0, 10.0 + 2.0 * k));
			spec.instanceNumbers.push_back(t * slicesPerTime + k + 1);
			spec.acquisitionTimes.push_back("1015" + std::to_string(10 + 20 * t));   // 10:15:10, :30, :50
		}
	// Every slice of every time point holds its own values.
	spec.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 100 * slice + 10 * y + x; };
	TestSupport::writeSeries(spec, folder / "source");
	auto source = readImageSet(folder / "source");
	ASSERT_TRUE(source);
	ASSERT_EQ(source->size(), timePoints);
	std::vector<double> const stamps = {0.0, 20.0, 40.0};
	for (int t = 0; t < timePoints; ++t)
		ASSERT_DOUBLE_EQ(source->timestamp(t), stamps[static_cast<std::size_t>(t)]);

	std::string failures;
	ASSERT_EQ(write(*source, folder / "written", true, failures), 0) << failures;
	std::vector<std::filesystem::path> files = filesIn(folder / "written");
	ASSERT_EQ(files.size(), static_cast<std::size_t>(timePoints * slicesPerTime));
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		SCOPED_TRACE(files[i].filename().string());
		auto written = TestSupport::readFile(files[i]);
		DcmDataset& dataset = *written->getDataset();
		int const t = static_cast<int>(i) / slicesPerTime;
		EXPECT_EQ(text(dataset, DCM_InstanceNumber), std::to_string(i + 1));
		EXPECT_EQ(text(dataset, DCM_TemporalPositionIdentifier), std::to_string(t + 1));
		EXPECT_EQ(text(dataset, DCM_NumberOfTemporalPositions), std::to_string(timePoints));
		EXPECT_EQ(text(dataset, DCM_AcquisitionDate), spec.studyDate);
		EXPECT_EQ(text(dataset, DCM_AcquisitionTime), "1015" + std::to_string(10 + 20 * t));
		EXPECT_EQ(text(dataset, DCM_ScanningSequence), "SE");
		EXPECT_FALSE(dataset.tagExists(DCM_TriggerTime));   // the source had none
	}

	std::reverse(files.begin(), files.end());
	std::vector<std::string> paths;
	for (auto const& file : files)
		paths.push_back(file.string());
	DicomLoader loader(paths);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u);
	SharedImageSet const& readBack = *sets.front();
	ASSERT_EQ(readBack.size(), timePoints);
	for (int t = 0; t < timePoints; ++t)
	{
		SCOPED_TRACE(t);
		EXPECT_DOUBLE_EQ(readBack.timestamp(t), stamps[static_cast<std::size_t>(t)]);
		SharedImage const& image = *readBack.get(t);
		SharedImage const& expected = *source->get(t);
		ImageDescriptor const d = image.descriptor();
		ImageDescriptor const e = expected.descriptor();
		ASSERT_EQ(d.dimensions(), e.dimensions());
		EXPECT_LT((image.matrix() - expected.matrix()).cwiseAbs().maxCoeff(), 1e-4);
		for (std::size_t v = 0; v < d.valueCount(); ++v)
			ASSERT_EQ(image.mem()->valueDouble(v) / d.scale - d.shift, expected.mem()->valueDouble(v) / e.scale - e.shift) << v;
	}
}
