// Saving datasets: the ten transfer syntaxes read back by our loader and by independent readers,
// file names in a folder, refused targets and PACS storage.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomFileOutput.h>
#include <Dicom/DicomFindAlgorithm.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomSaveTarget.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/SaveJournal.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "StagedSaves.h"
#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <filesystem>
#include <thread>
#include <set>
#include <utility>

using namespace Tessaron;
using namespace StagedSaves;
using namespace WrittenFiles;
using TestSupport::RecordedErrors;
using TestSupport::SeriesSpec;
using TestSupport::TempFolder;

namespace
{
	/// An oblique, non-square, unsigned 12-bit CT with a smooth ramp (so lossy codecs stay close).
	SeriesSpec obliqueCt()
	{
		SeriesSpec spec = SeriesSpec::ct(24, 32, 4);
		spec.bitsStored = 12;
		spec.isSigned = false;
		spec.rescaleIntercept = -1024.0;
		spec.pixelSpacing = {0.7, 0.6};
		spec.spacingBetweenSlices = 2.5;
		double const a = 0.3;
		spec.orientation = {std::cos(a), std::sin(a), 0.0, -std::sin(a), std::cos(a), 0.0};
		spec.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 1000 + 40 * x + 25 * y + 60 * slice; };
		spec.seedUids(7);
		return spec;
	}

	std::unique_ptr<SharedImageSet> load(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
	{
		DicomLoader loader(datasets, nullptr, std::vector<std::string>{});
		auto sets = loader.loadImages();
		return sets.size() == 1 ? std::move(sets.front()) : nullptr;
	}

	std::unique_ptr<SharedImageSet> loadSpec(SeriesSpec const& spec)
	{
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (int k = 0; k < spec.numSlices(); ++k)
			datasets.push_back(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, k).release()));
		return load(datasets);
	}

	std::vector<DcmDataset*> raw(std::vector<std::unique_ptr<DcmDataset>> const& datasets)
	{
		std::vector<DcmDataset*> pointers;
		for (auto const& dataset : datasets)
			pointers.push_back(dataset.get());
		return pointers;
	}

	/// `count` small CT slices, each its own dataset.
	std::vector<std::unique_ptr<DcmDataset>> smallDatasets(int count, int bitsAllocated = 16)
	{
		SeriesSpec spec = SeriesSpec::ct(2, 2, count);
		if (bitsAllocated == 8)
		{
			spec.bitsAllocated = spec.bitsStored = 8;
			spec.isSigned = false;
		}
		std::vector<std::unique_ptr<DcmDataset>> datasets;
		for (int k = 0; k < count; ++k)
			datasets.push_back(TestSupport::makeSliceDataset(spec, k));
		return datasets;
	}

	Filesystem::Url fileUrl(std::filesystem::path const& path) { return Filesystem::Url::fromLocalFile(path.string()); }

	/// Modality values per file as pydicom (with GDCM for the compressed syntaxes) decodes them,
	/// keyed by the position of the slice along the normal.
	std::map<double, std::vector<double>> pydicomValues(std::vector<std::filesystem::path> const& files, std::string* failure)
	{
		static char const* const script = R"(
import sys, numpy, pydicom
for name in sys.argv[1:]:
    ds = pydicom.dcmread(name)
    a = ds.pixel_array.astype(numpy.float64)
    a = a * float(getattr(ds, 'RescaleSlope', 1)) + float(getattr(ds, 'RescaleIntercept', 0))
    o = [float(v) for v in ds.ImageOrientationPatient]
    n = numpy.cross(o[:3], o[3:])
    z = float(numpy.dot(n, [float(v) for v in ds.ImagePositionPatient]))
    print(repr(z), ds.Rows, ds.Columns, ' '.join(repr(float(v)) for v in a.ravel()))
)";
		std::vector<std::string> args;
		for (auto const& file : files)
			args.push_back(file.string());
		TestSupport::ToolResult const result = TestSupport::runPython(script, args);
		std::map<double, std::vector<double>> values;
		if (result.exitCode != 0)
		{
			*failure = result.combined();
			return values;
		}
		std::istringstream lines(result.output);
		std::string line;
		while (std::getline(lines, line))
		{
			std::istringstream in(line);
			double z = 0;
			int rows = 0, columns = 0;
			in >> z >> rows >> columns;
			std::vector<double>& slice = values[std::round(z * 1000.0) / 1000.0];
			double v = 0;
			while (in >> v)
				slice.push_back(v);
		}
		return values;
	}

	struct SyntaxCase
	{
		Dicom::Compression compression;
		std::string uid;
		/// Largest deviation of a modality value (HU over a range of about 2200); 0 for lossless.
		/// JPEG 2000 at quality 90 (ratio 11) keeps less on a 32 x 24 image than JPEG does.
		double tolerance;
	};

	std::ostream& operator<<(std::ostream& out, SyntaxCase const& c) { return out << c.uid; }

	class SavedSeries : public testing::TestWithParam<SyntaxCase>
	{
	};

	std::string syntaxName(testing::TestParamInfo<SyntaxCase> const& info)
	{
		static char const* const names[] = {"ImplicitLittle", "ExplicitLittle", "Deflated",   "ExplicitBig", "JpegLossy",
		                                    "JpegLossless",   "JpegLsLossless", "JpegLsNear", "Jpeg2000",    "Jpeg2000Lossless"};
		return names[static_cast<int>(info.param.compression)];
	}
}

// Our loader's series → export one dataset per slice → save in the syntax → read back by our
// loader (geometry, values), by pydicom with GDCM (values) and checked by dciodvfy (IOD).
TEST_P(SavedSeries, ReadsBackWithGeometryAndValues)
{
	SyntaxCase const& c = GetParam();
	SeriesSpec const spec = obliqueCt();
	auto original = loadSpec(spec);
	ASSERT_TRUE(original);

	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto datasets = Dicom::exportToDataset(*original, recorder, Dicom::ExportFileType::Folder);
	ASSERT_EQ(datasets.size(), 4u) << errors.describe();

	TempFolder folder("tessaron-export");
	std::filesystem::path const target = folder / "series";
	ScriptedProgress progress;
	ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, c.compression, 90, "", &progress), 1)
	    << errors.describe();
	EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
	ASSERT_FALSE(progress.tasks().empty());
	EXPECT_EQ(progress.tasks().back().descriptions.front(), "Saving Files...");
	EXPECT_EQ(progress.numActiveTasks(), 0);
	// The caller still owns usable datasets.
	for (auto const& dataset : datasets)
		EXPECT_TRUE(dataset->tagExists(DCM_PixelData));

	std::vector<std::filesystem::path> const files = filesIn(target);
	ASSERT_EQ(namesIn(target), (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2", "IMG_3"}));
	for (auto const& file : files)
		EXPECT_EQ(transferSyntaxOf(file), c.uid) << file;

	// Our loader.
	std::vector<std::string> paths;
	for (auto const& file : files)
		paths.push_back(file.string());
	DicomLoader loader(paths);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u);
	SharedImageSet const& readBack = *sets.front();
	ASSERT_EQ(readBack.size(), 1);
	SharedImage const& image = *readBack.get(0);
	SharedImage const& expected = *original->get(0);
	ASSERT_EQ(image.descriptor().dimensions(), expected.descriptor().dimensions());
	EXPECT_LT((image.descriptor().spacing() - expected.descriptor().spacing()).cwiseAbs().maxCoeff(), 1e-4);
	EXPECT_LT((image.matrix() - expected.matrix()).cwiseAbs().maxCoeff(), 1e-4) << image.matrix() << "\n" << expected.matrix();

	ImageDescriptor const d = image.descriptor();
	double largest = 0;
	for (int k = 0; k < d.slices; ++k)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				std::size_t const i = (static_cast<std::size_t>(k) * d.height + y) * d.width + x;
				double const value = image.mem()->valueDouble(i) / d.scale - d.shift;
				largest = std::max(largest, std::abs(value - spec.modalityValue(x, y, k)));
			}
	EXPECT_LE(largest, c.tolerance);
	if (c.tolerance > 0)
	{
		EXPECT_GT(largest, 0.0) << "a lossy syntax that changes nothing was probably not applied";
	}

	// pydicom with GDCM.
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	TESSARON_REQUIRE_PYTHON_MODULE("gdcm");
	std::string failure;
	auto const values = pydicomValues(files, &failure);
	ASSERT_EQ(values.size(), 4u) << failure;
	int k = 0;
	for (auto const& [position, slice] : values)
	{
		ASSERT_EQ(slice.size(), 24u * 32u);
		double worst = 0;
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 32; ++x)
				worst = std::max(worst, std::abs(slice[static_cast<std::size_t>(y * 32 + x)] - spec.modalityValue(x, y, k)));
		EXPECT_LE(worst, c.tolerance) << "slice " << k;
		++k;
	}

	// dciodvfy on the first file (inflated first: it cannot read deflated files).
	TESSARON_REQUIRE_TOOL("dciodvfy");
	std::filesystem::path checked = files.front();
	if (c.compression == Dicom::Compression::DeflatedLittleEndianExplicit)
	{
		checked = folder / "inflated.dcm";
		ASSERT_EQ(TestSupport::runTool({"dcmconv", "+te", files.front().string(), checked.string()}).exitCode, 0);
	}
	std::vector<std::string> const problems = TestSupport::dciodvfyErrors(checked);
	std::string joined;
	for (auto const& line : problems)
		joined += line + "\n";
	EXPECT_TRUE(problems.empty()) << joined;
}

INSTANTIATE_TEST_SUITE_P(
    TransferSyntaxes, SavedSeries,
    testing::Values(SyntaxCase{Dicom::Compression::LittleEndianImplicit, "1.2.840.10008.1.2", 0},
                    SyntaxCase{Dicom::Compression::LittleEndianExplicit, "1.2.840.10008.1.2.1", 0},
                    SyntaxCase{Dicom::Compression::DeflatedLittleEndianExplicit, "1.2.840.10008.1.2.1.99", 0},
                    SyntaxCase{Dicom::Compression::BigEndianExplicit, "1.2.840.10008.1.2.2", 0},
                    SyntaxCase{Dicom::Compression::JpegLossy, "1.2.840.10008.1.2.4.51", 40},
                    SyntaxCase{Dicom::Compression::JpegLossless, "1.2.840.10008.1.2.4.70", 0},
                    SyntaxCase{Dicom::Compression::JpegLsLossless, "1.2.840.10008.1.2.4.80", 0},
                    SyntaxCase{Dicom::Compression::JpegLsNearLossless, "1.2.840.10008.1.2.4.81", 2},
                    SyntaxCase{Dicom::Compression::Jpeg2000, "1.2.840.10008.1.2.4.91", 150},
                    SyntaxCase{Dicom::Compression::Jpeg2000Lossless, "1.2.840.10008.1.2.4.90", 0}),
    syntaxName);

// The same series as one multi-frame object in one file. (Its IOD check is in WriterValidityTests.)
TEST(SaveDatasets, MultiFrameExportReadsBackFromOneFile)
{
	SeriesSpec const spec = obliqueCt();
	for (Dicom::Compression compression : {Dicom::Compression::LittleEndianExplicit, Dicom::Compression::JpegLsLossless})
	{
		SCOPED_TRACE(static_cast<int>(compression));
		auto original = loadSpec(spec);
		ASSERT_TRUE(original);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		auto datasets = Dicom::exportToDataset(*original, recorder, Dicom::ExportFileType::File);
		ASSERT_EQ(datasets.size(), 1u) << errors.describe();

		TempFolder folder("tessaron-multiframe");
		std::filesystem::path const file = folder / "volume.dcm";
		ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(file), recorder, compression, 90, "$0$"), 1) << errors.describe();

		DicomLoader loader(file.string());
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		SharedImage const& image = *sets.front()->get(0);
		SharedImage const& expected = *original->get(0);
		ASSERT_EQ(image.descriptor().dimensions(), expected.descriptor().dimensions());
		EXPECT_LT((image.matrix() - expected.matrix()).cwiseAbs().maxCoeff(), 1e-4) << image.matrix() << "\n" << expected.matrix();
		ImageDescriptor const d = image.descriptor();
		for (int k = 0; k < d.slices; ++k)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					std::size_t const i = (static_cast<std::size_t>(k) * d.height + y) * d.width + x;
					ASSERT_EQ(image.mem()->valueDouble(i) / d.scale - d.shift, spec.modalityValue(x, y, k)) << x << "," << y << "," << k;
				}
	}
}

// A real CT series (five slices written by a scanner) through export and a lossless JPEG.
TEST(SaveDatasets, RealCtSeriesKeepsGeometryAndValues)
{
	std::filesystem::path const series = TestSupport::pydicomDicomdirTests() / "98892001" / "CT5N";
	TESSARON_REQUIRE_FILE(series);
	DicomLoader original(series.string());
	auto originals = original.loadImages();
	ASSERT_EQ(originals.size(), 1u);
	SharedImageSet& set = *originals.front();

	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto datasets = Dicom::exportToDataset(set, recorder, Dicom::ExportFileType::Folder);
	ASSERT_EQ(datasets.size(), 5u) << errors.describe();
	TempFolder folder("tessaron-real-ct");
	ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(folder / "ct"), recorder, Dicom::Compression::JpegLossless, 90, "CT$00$.dcm"),
	          1)
	    << errors.describe();

	expectReadsBackEqual((folder / "ct").string(), set);
}

TEST(SaveDatasets, NamesFilesInAFolderAfterTheFormat)
{
	struct Case
	{
		int count;
		std::string format;
		std::string first, last;
		bool tooFewPlaceholders;
		bool dicomdirWarning;
	};
	for (Case const& c : {Case{3, "", "IMG_0", "IMG_2", false, false}, Case{11, "", "IMG_00", "IMG_10", false, false},
	                      Case{101, "", "IMG_000", "IMG_100", false, false},
	                      Case{12, "CT$000$.dcm", "CT000.dcm", "CT011.dcm", false, true},
	                      Case{12, "CT$00$", "CT00", "CT11", false, false}, Case{150, "A$00$B", "A00B", "A149B", true, false},
	                      Case{150, "A$0$B", "A0B", "A149B", false, false}, Case{3, "$000$.dcm", "000.dcm", "002.dcm", false, false}})
	{
		SCOPED_TRACE(c.format + " x" + std::to_string(c.count));
		TempFolder folder("tessaron-names");
		std::filesystem::path const target = folder / "new" / "nested";
		auto datasets = smallDatasets(c.count);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		CapturingLogSink log;
		ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, Dicom::Compression::LittleEndianExplicit, 90, c.format),
		          1)
		    << errors.describe();
		std::vector<std::string> const names = namesIn(target);
		ASSERT_EQ(names.size(), static_cast<std::size_t>(c.count));
		EXPECT_TRUE(std::find(names.begin(), names.end(), c.first) != names.end()) << c.first;
		EXPECT_TRUE(std::find(names.begin(), names.end(), c.last) != names.end()) << c.last;
		EXPECT_EQ(errors.count(Dicom::Error::InvalidLocation, Dicom::Error::Minor), c.tooFewPlaceholders ? 1u : 0u) << errors.describe();
		if (c.tooFewPlaceholders)
		{
			EXPECT_EQ(errors.count("The number of digit placeholders in the chosen DICOM fileformat is not sufficient. Got 2 but 3 are "
			                       "required. Some filenames will be longer than requested."),
			          1);
		}
		EXPECT_EQ(log.contains(3, "Dicom.Export",
		                       "The DICOM export format '" + c.format +
		                           "' will produce filenames longer than 8 characters, which might result in DICOMDIR errors."),
		          c.dicomdirWarning);
	}
}

TEST(SaveDatasets, WritesOneDatasetToTheTargetPathItself)
{
	TempFolder folder("tessaron-single");
	std::filesystem::path const target = folder / "a" / "b" / "slice.dcm";
	auto datasets = smallDatasets(1);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	EXPECT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, Dicom::Compression::LittleEndianExplicit, 90, "X$0$Y"), 1);
	EXPECT_TRUE(std::filesystem::is_regular_file(target));
	EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"slice.dcm"});
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
}

TEST(SaveDatasets, RefusedTargetsAreFailuresNeverSuccess)
{
	ScopedSettingsStore settings;
	TempFolder folder("tessaron-refused");
	std::filesystem::path const existingFile = folder / "file.dcm";
	std::ofstream(existingFile) << "x";
	// A file of the lock file's name, as a save beside it takes for one left behind.
	std::filesystem::path const lockNamed = folder / "locked" / ".tessaron-save.lock";
	std::filesystem::create_directory(lockNamed.parent_path());
	std::ofstream(lockNamed) << "the user's";
	struct Case
	{
		int count;
		std::string url;
		std::string format;
		Dicom::Error::Code code;
		std::string message;   ///< a prefix of the message
	};
	std::string const base = fileUrl(folder.path()).string();
	for (Case const& c : {
	         Case{2, fileUrl(existingFile).string(), "", Dicom::Error::InvalidLocation, "A folder is required to save multiple files"},
	         Case{1, base, "", Dicom::Error::InvalidLocation, "Output file is a folder"},
	         Case{2, base + "/out1", "A$0", Dicom::Error::InvalidLocation,
	              "The given filename format 'A$0' cannot be parsed. The format is 'prefix$0*$suffix'."},
	         Case{1, base + "/out2.dcm", "A$0$B$C", Dicom::Error::InvalidLocation,
	              "The given filename format 'A$0$B$C' cannot be parsed."},
	         Case{2, "http://127.0.0.1:1/studies", "", Dicom::Error::InvalidLocation, "Unsupported URL scheme"},
	         // The parent of the target is a plain file: no folder can be made, no file written.
	         Case{1, fileUrl(existingFile / "sub" / "x.dcm").string(), "", Dicom::Error::Unexpected, "Could not save file: "},
	         Case{2, fileUrl(existingFile / "sub").string(), "", Dicom::Error::Unexpected, "Could not save file: "},
	         Case{2, "pacs://127.0.0.1:11112", "", Dicom::Error::InvalidLocation, "Invalid format of PACS URI."},
	         Case{1, fileUrl(lockNamed).string(), "", Dicom::Error::InvalidLocation,
	              "Could not save file: '" + lockNamed.string() +
	                  "' has the name a save gives its lock file, which is never a save's target; nothing at the target was changed"}})
	{
		SCOPED_TRACE(c.url);
		auto datasets = smallDatasets(c.count);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		EXPECT_EQ(Dicom::saveDatasets(raw(datasets), Filesystem::Url(c.url), recorder, Dicom::Compression::LittleEndianExplicit, 90,
		                              c.format),
		          0);
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].code, c.code);
		EXPECT_EQ(errors.errors[0].type, Dicom::Error::Failure);
		EXPECT_EQ(errors.errors[0].message.rfind(c.message, 0), 0u) << errors.errors[0].message;
	}
	// A refused save makes nothing, not even its target folder, and removes nothing.
	EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"file.dcm", "locked"}));
	std::ifstream lock(lockNamed);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), "the user's");

	Dicom::ErrorRecorder recorder;
	EXPECT_EQ(Dicom::saveDatasets({}, fileUrl(folder / "empty"), recorder, Dicom::Compression::LittleEndianExplicit, 90, ""), 0);
	EXPECT_FALSE(std::filesystem::exists(folder / "empty"));
}

// A format whose prefix or suffix could name another folder is refused before anything is made,
// for one dataset as for several; dots inside a name are no such thing.
TEST(SaveDatasets, RefusesFormatsThatLeaveTheTargetFolder)
{
	struct Case
	{
		int count;
		std::string format;
	};
	for (Case const& c : {Case{2, "../../escaped$$"}, Case{3, "sub/IMG$0$"}, Case{2, "IMG$00$\\..\\x"}, Case{2, "$$/x"},
	                      Case{2, "..$$"}, Case{2, "IMG$$.."}, Case{1, "../one$$"}})
	{
		SCOPED_TRACE(c.format + " x" + std::to_string(c.count));
		TempFolder folder("tessaron-escape");
		auto datasets = smallDatasets(c.count);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		std::filesystem::path const target = folder / "a" / "b" / (c.count == 1 ? "one.dcm" : "out");
		EXPECT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, Dicom::Compression::LittleEndianExplicit, 90, c.format),
		          0);
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].code, Dicom::Error::InvalidLocation);
		EXPECT_EQ(errors.errors[0].type, Dicom::Error::Failure);
		EXPECT_EQ(errors.errors[0].message, "The given filename format '" + c.format +
		                                        "' would write outside the target folder: its prefix and suffix must not contain "
		                                        "'/', '\\' or '..'.");
		EXPECT_TRUE(namesIn(folder.path()).empty());
	}

	TempFolder folder("tessaron-dots");
	auto datasets = smallDatasets(2);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(folder / "out"), recorder, Dicom::Compression::LittleEndianExplicit, 90,
	                              "v1.2$0$.dcm"),
	          1)
	    << errors.describe();
	EXPECT_EQ(namesIn(folder / "out"), (std::vector<std::string>{"v1.20.dcm", "v1.21.dcm"}));
}

TEST(SaveDatasets, ChoosesTheJpegProcessByBitsAllocatedAndFallsBackForUnknownChoices)
{
	struct Case
	{
		int compression;
		int bitsAllocated;
		std::string uid;
		bool warned;
	};
	for (Case const& c : {Case{4, 8, "1.2.840.10008.1.2.4.50", false}, Case{4, 16, "1.2.840.10008.1.2.4.51", false},
	                      Case{12, 16, "1.2.840.10008.1.2", true}, Case{-1, 16, "1.2.840.10008.1.2", true}})
	{
		SCOPED_TRACE(std::to_string(c.compression) + "/" + std::to_string(c.bitsAllocated));
		TempFolder folder("tessaron-syntax");
		auto datasets = smallDatasets(1, c.bitsAllocated);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		CapturingLogSink log;
		ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(folder / "x.dcm"), recorder, static_cast<Dicom::Compression>(c.compression),
		                              0, ""),
		          1)
		    << errors.describe();
		EXPECT_EQ(transferSyntaxOf(folder / "x.dcm"), c.uid);
		EXPECT_EQ(log.contains(3, "Dicom.Export", "Unsupported compression, using LittleEndianImplicit"), c.warned);
	}
}

TEST(SaveDatasets, Jpeg2000QualityIsClampedAndBecomesTheTargetRatio)
{
	// The codec records its target ratio (101 - quality) in Derivation Description; quality 100
	// means ratio 1, which it takes as no target.
	struct Case
	{
		int quality;
		std::string target;
	};
	for (Case const& c : {Case{0, "target ratio 100,"}, Case{1, "target ratio 100,"}, Case{50, "target ratio 51,"},
	                      Case{90, "target ratio 11,"}, Case{100, "no rate target"}, Case{150, "no rate target"}})
	{
		SCOPED_TRACE(c.quality);
		auto datasets = smallDatasets(1);
		TempFolder folder("tessaron-quality");
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(folder / "x.dcm"), recorder, Dicom::Compression::Jpeg2000, c.quality, ""), 1)
		    << errors.describe();
		EXPECT_EQ(transferSyntaxOf(folder / "x.dcm"), "1.2.840.10008.1.2.4.91");
		// Written from a copy: the caller's dataset keeps its values.
		std::string const description = textOf(folder / "x.dcm", DCM_DerivationDescription);
		EXPECT_NE(description.find(c.target), std::string::npos) << description;
		EXPECT_FALSE(datasets[0]->tagExists(DCM_DerivationDescription));
	}
}

// Lossy JPEG to a PACS goes through the same preparation as files: the enhanced CT the peer
// keeps reads back with values near the source's, its rescale describing the stored samples.
TEST(SaveDatasets, StoresLossyJpegOnAPacsWithValuesThatReadBack)
{
	ScopedSettingsStore settings;
	PacsTest::OrthancPeer peer;
	std::string const why = peer.start();
	ASSERT_TRUE(why.empty()) << why;
	auto original = loadSpec(obliqueCt());
	ASSERT_TRUE(original);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto datasets = Dicom::exportToDataset(*original, recorder, Dicom::ExportFileType::File);
	ASSERT_EQ(datasets.size(), 1u);
	std::string const url = "pacs://127.0.0.1:" + std::to_string(peer.port) + "/ORTHANC";
	ASSERT_EQ(Dicom::saveDatasets(raw(datasets), Filesystem::Url(url), recorder, Dicom::Compression::JpegLossy, 90, ""), 1)
	    << errors.describe();
	ASSERT_EQ(peer.instanceCount(), 1);

	TempFolder folder("tessaron-pacs-lossy");
	std::string const base = "http://127.0.0.1:" + std::to_string(peer.httpPort);
	std::string const list = PacsTest::run("curl -s " + base + "/instances");
	std::size_t const at = list.find('"');
	ASSERT_NE(at, std::string::npos) << list;
	std::string const id = list.substr(at + 1, list.find('"', at + 1) - at - 1);
	std::filesystem::path const file = folder / "stored.dcm";
	PacsTest::run("curl -s -o '" + file.string() + "' " + base + "/instances/" + id + "/file");
	EXPECT_EQ(transferSyntaxOf(file), "1.2.840.10008.1.2.4.51");

	DicomLoader loader(file.string());
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u);
	auto const values = [](SharedImageSet const& set) {
		std::vector<double> all;
		for (int i = 0; i < set.size(); ++i)
			for (std::size_t v = 0; v < set.mem(i)->descriptor().valueCount(); ++v)
				all.push_back(set.mem(i)->descriptor().storageToReal(set.mem(i)->valueDouble(v)));
		return all;
	};
	std::vector<double> const back = values(*sets.front()), source = values(*original);
	ASSERT_EQ(back.size(), source.size());
	double error = 0;
	for (std::size_t i = 0; i < source.size(); ++i)
		error += std::fabs(back[i] - source[i]);
	// The source spans the stored values 1000 to 2995: 1% of that range.
	EXPECT_LE(error / static_cast<double>(source.size()), 19.95);
}

namespace
{
	std::vector<double> realValues(SharedImageSet const& set)
	{
		std::vector<double> all;
		for (int i = 0; i < set.size(); ++i)
			for (std::size_t v = 0; v < set.mem(i)->descriptor().valueCount(); ++v)
				all.push_back(set.mem(i)->descriptor().storageToReal(set.mem(i)->valueDouble(v)));
		return all;
	}
}

// Lossy JPEG and JPEG 2000 to strict peers: every instance is accepted, the file each peer keeps
// carries the same SOP Instance UID in its dataset and in the request it came with (its meta
// header), and the series reads back within 1% of its value range.
TEST(SaveDatasets, StoresLossyCompressionsOnStrictPeers)
{
	struct Case
	{
		Dicom::Compression compression;
		int quality;          ///< not the codec's default, which DCMTK would silently match
		std::string peer;     ///< "dcmqrscp" or "storescp"
		std::string options;  ///< what the peer prefers
		std::string storedSyntax;
	};
	for (Case const& c : {Case{Dicom::Compression::JpegLossy, 75, "dcmqrscp", "+xx", "1.2.840.10008.1.2.4.51"},
	                      Case{Dicom::Compression::Jpeg2000, 80, "dcmqrscp", "+xw", "1.2.840.10008.1.2.4.91"},
	                      Case{Dicom::Compression::JpegLossy, 75, "storescp", "+xa", "1.2.840.10008.1.2.4.51"},
	                      Case{Dicom::Compression::Jpeg2000, 80, "storescp", "+xa", "1.2.840.10008.1.2.4.91"}})
	{
		SCOPED_TRACE(c.peer + " " + c.options + " compression " + std::to_string(static_cast<int>(c.compression)));
		ScopedSettingsStore settings;
		SeriesSpec spec = SeriesSpec::ct(64, 64, 4);
		spec.bitsStored = 12;
		spec.isSigned = false;
		spec.rescaleIntercept = -1024.0;
		spec.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 1000 + 10 * x + 8 * y + 60 * slice; };
		spec.seedUids(9);
		auto original = loadSpec(spec);
		ASSERT_TRUE(original);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		auto datasets = Dicom::exportToDataset(*original, recorder, Dicom::ExportFileType::Folder);
		ASSERT_EQ(datasets.size(), 4u) << errors.describe();

		// The file road with the same choice: the peer must keep the same values.
		TempFolder viaFile("tessaron-lossy-file");
		ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(viaFile / "series"), recorder, c.compression, c.quality, ""), 1)
		    << errors.describe();

		TempFolder received("tessaron-lossy-peer");
		std::unique_ptr<PacsTest::DcmqrscpPeer> qr;
		std::unique_ptr<PacsTest::StorescpPeer> storescp;
		std::string url;
		std::filesystem::path storage;
		if (c.peer == "dcmqrscp")
		{
			qr = std::make_unique<PacsTest::DcmqrscpPeer>();
			if (!c.options.empty())
				qr->environment.push_back("QR_ARGS=" + c.options);
			std::string const why = qr->start();
			ASSERT_TRUE(why.empty()) << why;
			url = "pacs://127.0.0.1:" + std::to_string(qr->port) + "/" + PacsTest::DcmqrscpPeer::aeTitle;
			storage = qr->folder() / "storage";
		}
		else
		{
			storescp = std::make_unique<PacsTest::StorescpPeer>(c.options, received.path());
			ASSERT_TRUE(storescp->running()) << "storescp did not start";
			url = "pacs://127.0.0.1:" + std::to_string(storescp->port) + "/STORESCP";
			storage = received.path();
		}

		auto const peerLog = [&] {
			std::ifstream log(qr ? (qr->folder() / "dcmqrscp.log") : (received / "storescp.log"));
			std::stringstream text;
			text << log.rdbuf();
			return text.str();
		};
		ASSERT_EQ(Dicom::saveDatasets(raw(datasets), Filesystem::Url(url), recorder, c.compression, c.quality, ""), 1)
		    << errors.describe() << peerLog();
		EXPECT_EQ(errors.errors.size(), 0u) << errors.describe();

		TempFolder copies("tessaron-lossy-copies");
		std::set<std::string> uids;
		int stored = 0;
		for (auto const& entry : std::filesystem::directory_iterator(storage))
		{
			if (entry.path().extension() == ".log" || entry.path().filename() == "index.dat" || !entry.is_regular_file())
				continue;
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(entry.path().c_str()).good()) << entry.path();
			OFString inDataset, inRequest;
			file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, inDataset);
			file.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, inRequest);
			EXPECT_FALSE(inDataset.empty());
			EXPECT_EQ(inDataset, inRequest) << entry.path();
			uids.insert(inDataset.c_str());
			EXPECT_EQ(transferSyntaxOf(entry.path()), c.storedSyntax) << entry.path();
			std::filesystem::copy_file(entry.path(), copies / ("IM" + std::to_string(stored++)));
		}
		ASSERT_EQ(stored, 4);
		EXPECT_EQ(uids.size(), 4u);

		DicomLoader loader(copies.path().string());
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		std::vector<double> const back = realValues(*sets.front()), source = realValues(*original);
		ASSERT_EQ(back.size(), source.size());
		double error = 0;
		for (std::size_t i = 0; i < source.size(); ++i)
			error += std::fabs(back[i] - source[i]);
		auto const [low, high] = std::minmax_element(source.begin(), source.end());
		EXPECT_LE(error / static_cast<double>(source.size()), 0.01 * (*high - *low));
		EXPECT_GT(error, 0.0) << "the values went through the lossy codec";
		EXPECT_GT(*high - *low, 100.0);

		DicomLoader fileLoader((viaFile / "series").string());
		auto fileSets = fileLoader.loadImages();
		ASSERT_EQ(fileSets.size(), 1u);
		EXPECT_EQ(realValues(*fileSets.front()), back) << "the store encodes like the file road";
	}
}

namespace
{
	/// The transfer syntax under which Orthanc keeps the instance with this SOP Instance UID.
	std::string orthancStoredSyntax(PacsTest::OrthancPeer const& peer, std::string const& sopInstanceUid)
	{
		std::string const base = "http://127.0.0.1:" + std::to_string(peer.httpPort);
		std::string const found = PacsTest::run("curl -s -X POST -d '" + sopInstanceUid + "' " + base + "/tools/lookup");
		std::size_t at = found.find("\"ID\"");
		if (at == std::string::npos)
			return "not found: " + found;
		at = found.find('"', found.find(':', at)) + 1;
		std::string const id = found.substr(at, found.find('"', at) - at);
		return PacsTest::run("curl -s " + base + "/instances/" + id + "/metadata/TransferSyntax");
	}

	/// The file in `folder` that holds this SOP Instance UID, empty when there is none.
	std::filesystem::path storedFileIn(std::filesystem::path const& folder, std::string const& sopInstanceUid)
	{
		for (auto const& entry : std::filesystem::directory_iterator(folder))
		{
			DcmFileFormat file;
			OFString uid;
			if (entry.path().extension() == ".dcm" && file.loadFile(entry.path().c_str()).good() &&
			    file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good() && uid.c_str() == sopInstanceUid)
				return entry.path();
		}
		return {};
	}

	/// The 16-bit samples of the dataset's native pixel data (empty when it has none).
	std::vector<Uint16> samplesOf(DcmDataset& dataset)
	{
		Uint16 const* samples = nullptr;
		unsigned long count = 0;
		if (dataset.findAndGetUint16Array(DCM_PixelData, samples, &count).bad() || !samples)
			return {};
		return std::vector<Uint16>(samples, samples + count);
	}
}

// The syntax asked for is the one the peer gets: Orthanc takes each and keeps what it was sent.
// dcmqrscp takes only uncompressed syntaxes: a compressed choice goes uncompressed then, and one
// Warning names the peer as its location does and both syntaxes. A lossy choice then sends the
// original values, not lossy-decoded ones, without the lossy markers the encode adds (a source
// that was lossy already keeps its own), and the Warning says so.
TEST(SaveDatasets, StoresInTheAskedSyntaxOrSaysWhichThePeerTookInstead)
{
	ScopedSettingsStore settings;
	PacsTest::OrthancPeer orthanc;
	std::string const why = orthanc.start();
	ASSERT_TRUE(why.empty()) << why;
	PacsTest::DcmqrscpPeer dcmqrscp;
	std::string const whyQr = dcmqrscp.start();
	ASSERT_TRUE(whyQr.empty()) << whyQr;

	struct Case
	{
		Dicom::Compression compression;
		bool toDcmqrscp;
		std::string stored;
		char const* asked;         ///< the UID in the Warning of a peer that took another syntax, or null
		bool lossySource = false;  ///< the datasets say that their values were lossy-compressed before
	};
	Case const cases[] = {
	    {Dicom::Compression::LittleEndianImplicit, false, "1.2.840.10008.1.2", nullptr},
	    {Dicom::Compression::LittleEndianExplicit, false, "1.2.840.10008.1.2.1", nullptr},
	    {Dicom::Compression::DeflatedLittleEndianExplicit, false, "1.2.840.10008.1.2.1.99", nullptr},
	    {Dicom::Compression::BigEndianExplicit, false, "1.2.840.10008.1.2.2", nullptr},
	    {Dicom::Compression::JpegLossless, false, "1.2.840.10008.1.2.4.70", nullptr},
	    {Dicom::Compression::JpegLsLossless, false, "1.2.840.10008.1.2.4.80", nullptr},
	    {Dicom::Compression::Jpeg2000Lossless, false, "1.2.840.10008.1.2.4.90", nullptr},
	    {Dicom::Compression::LittleEndianImplicit, true, "1.2.840.10008.1.2", nullptr},
	    {Dicom::Compression::JpegLsLossless, true, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.80"},
	    {Dicom::Compression::Jpeg2000Lossless, true, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.90"},
	    {Dicom::Compression::JpegLossy, true, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.51"},
	    {Dicom::Compression::JpegLsNearLossless, true, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.81"},
	    {Dicom::Compression::Jpeg2000, true, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.91"},
	    {Dicom::Compression::Jpeg2000, true, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.91", true},
	};
	std::uint64_t seed = 300;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::string(c.toDcmqrscp ? "dcmqrscp" : "Orthanc") + ", compression " +
		             std::to_string(static_cast<int>(c.compression)) + (c.lossySource ? ", lossy source" : ""));
		bool const lossy = !Dicom::isLosslessCompression(c.compression);
		SeriesSpec spec = SeriesSpec::ct(16, 20, 2);
		spec.bitsStored = 12;
		spec.isSigned = false;
		// Detail that no lossy codec keeps exactly.
		spec.pattern = [](int x, int y, int slice, int) -> std::int64_t { return (397 * x + 211 * y * y + 101 * slice) % 4096; };
		spec.seedUids(++seed);
		// A lossy source is loaded from slices that say so: the export carries their marks.
		std::vector<std::shared_ptr<DcmDataset>> slices;
		for (int k = 0; k < spec.numSlices(); ++k)
		{
			slices.push_back(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, k).release()));
			if (c.lossySource)
			{
				slices.back()->putAndInsertString(DCM_LossyImageCompression, "01");
				slices.back()->putAndInsertString(DCM_LossyImageCompressionRatio, "7.5");
				slices.back()->putAndInsertString(DCM_LossyImageCompressionMethod, "ISO_10918_1");
			}
		}
		auto original = load(slices);
		ASSERT_TRUE(original);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		auto datasets = Dicom::exportToDataset(*original, recorder, Dicom::ExportFileType::Folder);
		ASSERT_EQ(datasets.size(), 2u) << errors.describe();
		OFString uid;
		ASSERT_TRUE(datasets.front()->findAndGetOFString(DCM_SOPInstanceUID, uid).good());
		std::vector<Uint16> const sourceSamples = samplesOf(*datasets.front());
		ASSERT_EQ(sourceSamples.size(), 16u * 20u);

		std::string const url = c.toDcmqrscp
		                            ? "pacs://127.0.0.1:" + std::to_string(dcmqrscp.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle
		                            : "pacs://127.0.0.1:" + std::to_string(orthanc.port) + "/" + PacsTest::OrthancPeer::aeTitle;
		ASSERT_EQ(Dicom::saveDatasets(raw(datasets), Filesystem::Url(url), recorder, c.compression, 90, ""), 1) << errors.describe();
		if (!c.toDcmqrscp)
			EXPECT_EQ(orthancStoredSyntax(orthanc, uid.c_str()), c.stored);
		else
		{
			// The peer holds the instance under its own UID, with exactly the source's values.
			std::filesystem::path const stored = storedFileIn(dcmqrscp.folder() / "storage", uid.c_str());
			ASSERT_FALSE(stored.empty()) << "no instance " << uid << " at the peer";
			EXPECT_EQ(transferSyntaxOf(stored), c.stored);
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(stored.c_str()).good());
			DcmDataset& received = *file.getDataset();
			EXPECT_EQ(samplesOf(received), sourceSamples);
			OFString marker, ratio, method, derivation;
			received.findAndGetOFString(DCM_LossyImageCompression, marker);
			received.findAndGetOFStringArray(DCM_LossyImageCompressionRatio, ratio);
			received.findAndGetOFStringArray(DCM_LossyImageCompressionMethod, method);
			received.findAndGetOFStringArray(DCM_DerivationDescription, derivation);
			if (c.lossySource)
				EXPECT_EQ(marker, "01");
			else
				EXPECT_NE(marker, "01");
			EXPECT_EQ(ratio, c.lossySource ? "7.5" : "");
			EXPECT_EQ(method, c.lossySource ? "ISO_10918_1" : "");
			EXPECT_EQ(derivation, "");
		}

		std::vector<std::string> const warnings = [&] {
			std::vector<std::string> found;
			for (Dicom::Error const& e : errors.errors)
				if (e.type == Dicom::Error::Warning)
					found.push_back(e.message);
			return found;
		}();
		if (!c.asked)
		{
			EXPECT_TRUE(warnings.empty()) << errors.describe();
			continue;
		}
		ASSERT_EQ(warnings.size(), 1u) << errors.describe();
		std::string const peer = "The C-STORE to pacs://127.0.0.1:" + std::to_string(dcmqrscp.port) + "/" +
		                         PacsTest::DcmqrscpPeer::aeTitle + " sent Little Endian Explicit (1.2.840.10008.1.2.1) instead of ";
		EXPECT_EQ(warnings[0].rfind(peer, 0), 0u) << warnings[0];
		EXPECT_NE(warnings[0].find(std::string(" (") + c.asked + "): the peer does not accept what was asked for"), std::string::npos)
		    << warnings[0];
		EXPECT_EQ(warnings[0].find("original values") != std::string::npos, lossy) << warnings[0];
	}
}

TEST(SaveDatasets, AFailedConversionStopsBeforeWriting)
{
	// Near-lossless JPEG-LS refuses signed pixel data; with and without a progress object (the
	// conversion then runs on a thread of its own).
	for (bool withProgress : {false, true})
	{
		SCOPED_TRACE(withProgress);
		TempFolder folder("tessaron-refusing-codec");
		auto datasets = smallDatasets(2);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		ScriptedProgress progress;
		EXPECT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(folder / "out"), recorder, Dicom::Compression::JpegLsNearLossless, 90, "",
		                              withProgress ? &progress : nullptr),
		          0);
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].code, Dicom::Error::Unexpected);
		EXPECT_EQ(errors.errors[0].type, Dicom::Error::Failure);
		EXPECT_EQ(errors.errors[0].message.rfind("Could not change compression: ", 0), 0u) << errors.errors[0].message;
		EXPECT_TRUE(namesIn(folder / "out").empty());
		EXPECT_EQ(progress.numActiveTasks(), 0);
	}
}

TEST(SaveDatasets, CancellingThroughTheProgressStopsBeforeTheNextFile)
{
	TempFolder folder("tessaron-cancel");
	auto datasets = smallDatasets(3);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	ScriptedProgress progress;
	progress.cancelAfterPolls(0);
	EXPECT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(folder / "out"), recorder, Dicom::Compression::Jpeg2000Lossless, 90, "",
	                              &progress),
	          0);
	EXPECT_TRUE(namesIn(folder / "out").empty());
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
	EXPECT_EQ(progress.numActiveTasks(), 0);
}

namespace
{
	/// Runs `meanwhile` once, at the first poll of the save it is given to: when that save's files
	/// are being written and not yet in place.
	class ProgressWithInterloper : public ScriptedProgress
	{
	public:
		explicit ProgressWithInterloper(std::function<void()> meanwhile) : m_meanwhile(std::move(meanwhile)) {}

	protected:
		void polled() const override
		{
			ScriptedProgress::polled();
			if (auto meanwhile = std::exchange(m_meanwhile, nullptr))
				meanwhile();
		}

	private:
		mutable std::function<void()> m_meanwhile;
	};

	std::vector<std::unique_ptr<DcmDataset>> markedDatasets(int count, char const* mark)
	{
		auto datasets = smallDatasets(count);
		for (auto const& dataset : datasets)
			dataset->putAndInsertString(DCM_InstitutionName, mark);
		return datasets;
	}
}

// A second save that writes the same target while the first one runs: keeping, the first save
// fails naming the taken path and the second's files stay whole; replacing, the first one's
// files win. Either way nothing temporary is left.
TEST(SaveDatasets, ASaveFailsWhenItsTargetIsWrittenMeanwhileUnlessReplacing)
{
	struct Case
	{
		char const* what;
		int count;
		char const* target;
		bool existingFolder;
		char const* takenName;   ///< the path named by the failure, below the temporary folder
	};
	Case const cases[] = {{"one file", 1, "x.dcm", false, "x.dcm"},
	                      {"new folder", 3, "series", false, "series/IMG_0"},
	                      {"existing empty folder", 3, "series", true, "series/IMG_0"}};
	for (Case const& c : cases)
		for (Dicom::ExistingFiles existing : {Dicom::ExistingFiles::Keep, Dicom::ExistingFiles::Replace})
		{
			bool const keep = existing == Dicom::ExistingFiles::Keep;
			SCOPED_TRACE(std::string(c.what) + (keep ? " keeping" : " replacing"));
			TempFolder folder("tessaron-save-race");
			std::filesystem::path const target = folder / c.target;
			if (c.existingFolder)
				std::filesystem::create_directory(target);
			auto first = markedDatasets(c.count, "first");
			auto second = markedDatasets(c.count, "second");
			Dicom::ErrorRecorder secondRecorder;
			RecordedErrors secondErrors(secondRecorder);
			int secondResult = -1;
			ProgressWithInterloper progress([&] {
				secondResult = Dicom::saveDatasets(raw(second), fileUrl(target), secondRecorder, Dicom::Compression::LittleEndianExplicit,
				                                   90, "", nullptr, false, existing);
			});
			Dicom::ErrorRecorder recorder;
			RecordedErrors errors(recorder);
			int const result = Dicom::saveDatasets(raw(first), fileUrl(target), recorder, Dicom::Compression::LittleEndianExplicit, 90, "",
			                                       &progress, false, existing);
			EXPECT_EQ(secondResult, 1) << secondErrors.describe();
			EXPECT_EQ(result, keep ? 0 : 1) << errors.describe();
			if (keep)
			{
				ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
				EXPECT_EQ(errors.errors[0].type, Dicom::Error::Failure);
				EXPECT_NE(errors.errors[0].message.find("'" + (folder / c.takenName).string() + "'"), std::string::npos)
				    << errors.errors[0].message;
			}

			EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{c.target}) << "no temporary folder is left";
			std::vector<std::filesystem::path> const files = c.count == 1 ? std::vector<std::filesystem::path>{target} : filesIn(target);
			ASSERT_EQ(files.size(), static_cast<std::size_t>(c.count));
			for (auto const& file : files)
				EXPECT_EQ(textOf(file, DCM_InstitutionName), keep ? "second" : "first") << file;
		}
}

// Cancelled after some files were written, and failing part way (the third dataset cannot be
// encoded; the eleventh file name is one character too long): nothing of the save is at the
// target, an existing target folder stays as it was, and no temporary file is left.
TEST(SaveDatasets, ACancelledOrFailedSaveLeavesNothingAtTheTarget)
{
	std::string const longSuffix(253, 's');   // "A" + one digit + suffix: the longest name many file systems take
	struct Case
	{
		char const* what;
		std::function<std::vector<std::unique_ptr<DcmDataset>>()> datasets;
		Dicom::Compression compression;
		std::string format;
		int cancelAtStep;       ///< -1: no cancel
		char const* failure;    ///< prefix of the one Failure, or null
	};
	Case const cases[] = {
	    {"cancelled", [] { return smallDatasets(20); }, Dicom::Compression::Jpeg2000Lossless, "", 1, nullptr},
	    {"encoding fails", [] {
		     auto datasets = smallDatasets(2, 8);
		     datasets.push_back(std::move(smallDatasets(1).front()));   // signed: near-lossless JPEG-LS refuses it
		     return datasets;
	     },
	     Dicom::Compression::JpegLsNearLossless, "", -1, "Could not change compression: "},
	    {"writing fails", [] { return smallDatasets(11); }, Dicom::Compression::LittleEndianExplicit, "A$0$" + longSuffix, -1,
	     "Could not save file: "},
	};
	for (Case const& c : cases)
		for (bool existingFolder : {false, true})
		{
			SCOPED_TRACE(std::string(c.what) + (existingFolder ? " into an existing folder" : " into a new folder"));
			TempFolder folder("tessaron-save-partial");
			std::filesystem::path const target = folder / "series";
			if (existingFolder)
				std::filesystem::create_directory(target);
			auto datasets = c.datasets();
			Dicom::ErrorRecorder recorder;
			RecordedErrors errors(recorder);
			ScriptedProgress progress;
			progress.cancelAtStep(c.cancelAtStep);
			EXPECT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, c.compression, 90, c.format, &progress), 0);
			if (c.failure)
			{
				ASSERT_EQ(errors.count(Dicom::Error::Failure), 1u) << errors.describe();
				EXPECT_NE(errors.describe().find(c.failure), std::string::npos) << errors.describe();
			}
			else
			{
				EXPECT_TRUE(errors.errors.empty()) << errors.describe();
				// Files were written before the cancel.
				EXPECT_GE(progress.tasks().front().currentStep, 1);
			}
			EXPECT_EQ(namesIn(folder.path()), existingFolder ? std::vector<std::string>{"series"} : std::vector<std::string>{});
			EXPECT_TRUE(namesIn(target).empty());
			EXPECT_EQ(progress.numActiveTasks(), 0);
		}
}

// A written file that vanishes from the temporary folder before the files are put in place (as
// when someone removes part of a live save's folder) fails the save naming it: nothing is moved
// into place, never success with fewer files.
TEST(SaveTarget, AWrittenFileThatVanishedFailsTheSaveNamingIt)
{
	for (bool existingFolder : {false, true})
	{
		SCOPED_TRACE(existingFolder ? "into an existing folder" : "into a new folder");
		TempFolder folder("tessaron-save-vanished");
		std::filesystem::path const target = folder / "series";
		if (existingFolder)
			std::filesystem::create_directory(target);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Keep);
		ASSERT_TRUE(staged.prepare(recorder)) << errors.describe();
		std::vector<std::string> written;
		for (char const* name : {"IMG_0", "IMG_1", "IMG_2"})
		{
			written.push_back(writeStaged(staged, name, name));
		}
		std::filesystem::remove(written[1]);
		EXPECT_FALSE(staged.commit(recorder));
		ASSERT_EQ(errors.count(Dicom::Error::Failure), 1u) << errors.describe();
		EXPECT_NE(errors.describe().find("Could not save file: '" + (target / "IMG_1").string() + "' was written as '" + written[1] +
		                                 "', which is gone"),
		          std::string::npos)
		    << errors.describe();
		EXPECT_EQ(namesIn(folder.path()), existingFolder ? std::vector<std::string>{"series"} : std::vector<std::string>{});
		EXPECT_TRUE(namesIn(target).empty());
	}
}

using Step = Dicom::SaveTarget::Step;

// A replacing save into a folder of 8 slices ends, as if killed, right after it moved the fourth
// earlier file aside: a load and a listing of the folder say that the save did not finish, which
// of its files are in place and where the earlier files are; the next save beside them takes the
// interrupted save's files out, puts every earlier file back and removes its temporary folder,
// each with a Warning, after which the folder loads as it was before.
TEST(SaveTarget, AReplacingSaveCutShortIsUndoneByTheNextSaveAndToldByLoads)
{
	TempFolder folder("tessaron-save-cut-short");
	std::filesystem::path const target = folder / "t";
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto earlier = markedDatasets(8, "earlier");
	ASSERT_EQ(Dicom::saveDatasets(raw(earlier), fileUrl(target), recorder, Dicom::Compression::LittleEndianExplicit, 90, ""), 1);
	auto later = markedDatasets(8, "later");
	ASSERT_EQ(Dicom::saveDatasets(raw(later), fileUrl(folder / "later"), recorder, Dicom::Compression::LittleEndianExplicit, 90, ""), 1);
	ASSERT_TRUE(errors.errors.empty()) << errors.describe();

	int const exitCode = inChild([&] {
		Dicom::ErrorRecorder childRecorder;
		Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
		staged.setStepHook([](Step step, std::string const& path) {
			if (step == Step::MovedAside && Filesystem::Path(path).filename() == "IMG_3")
				::_exit(0);
		});
		if (!staged.prepare(childRecorder))
			::_exit(1);
		for (auto const& file : filesIn(folder / "later"))
			writeStaged(staged, file.filename().string(), contentOf(file));
		staged.commit(childRecorder);
		::_exit(2);
	});
	ASSERT_EQ(exitCode, 0);
	std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
	ASSERT_EQ(staging.size(), 1u);
	std::string const aside = (staging[0] / "replaced").string();
	EXPECT_EQ(namesIn(staging[0] / "replaced"), (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2", "IMG_3"}));
	std::map<std::string, std::string> expected;
	for (int i = 0; i < 8; ++i)
		if (i != 3)
			expected["IMG_" + std::to_string(i)] = i < 3 ? "later" : "earlier";
	auto const marks = [&target] {
		std::map<std::string, std::string> found;
		for (auto const& file : filesIn(target))
			if (std::filesystem::is_regular_file(file))
				found[file.filename().string()] = textOf(file, DCM_InstitutionName);
		return found;
	};
	ASSERT_EQ(marks(), expected);

	std::string const told = "An earlier save into '" + target.string() +
	                         "' did not finish: 3 of its 8 files are in place there ('IMG_0', 'IMG_1', 'IMG_2'), and the 4 earlier files "
	                         "it moved aside are in '" + aside + "' ('IMG_0', 'IMG_1', 'IMG_2', 'IMG_3'); the next save into that "
	                         "folder takes its files out and puts the earlier files back";
	{
		DicomIoAlgorithm reader;
		reader.setLocation(target.string());
		reader.compute();
		std::vector<std::string> warnings;
		for (Dicom::Error const& error : reader.caughtErrors())
			if (error.type == Dicom::Error::Warning)
				warnings.push_back(error.message);
		EXPECT_EQ(std::count(warnings.begin(), warnings.end(), told), 1) << testing::PrintToString(warnings);
		CapturingLogSink log;
		DicomFindAlgorithm find;
		find.setLocation(target.string());
		find.compute();
		EXPECT_EQ(log.count(Log::Warn, "DICOM", told), 1) << testing::PrintToString(log.messages());
	}

	// The next save, of one file beside them.
	auto extra = markedDatasets(1, "extra");
	EXPECT_EQ(Dicom::saveDatasets(raw(extra), fileUrl(target / "extra.dcm"), recorder, Dicom::Compression::LittleEndianExplicit, 90, ""), 1);
	EXPECT_EQ(errors.count(Dicom::Error::Warning), 2u) << errors.describe();
	EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
	std::vector<std::string> messages;
	for (Dicom::Error const& error : errors.errors)
		messages.push_back(error.message);
	EXPECT_NE(std::find(messages.begin(), messages.end(),
	                    "An earlier save into '" + target.string() +
	                        "' ended before it finished: the 3 files it had put in place ('IMG_0', 'IMG_1', 'IMG_2') were taken out "
	                        "and the 4 earlier files it had moved aside ('IMG_0', 'IMG_1', 'IMG_2', 'IMG_3') were put back, so it is "
	                        "as it was before that save"),
	          messages.end())
	    << errors.describe();
	EXPECT_NE(std::find(messages.begin(), messages.end(),
	                    "Removed '" + staging[0].string() + "', the temporary folder of an earlier save that ended before it finished"),
	          messages.end())
	    << errors.describe();
	for (int i = 0; i < 8; ++i)
		expected["IMG_" + std::to_string(i)] = "earlier";
	expected["extra.dcm"] = "extra";
	EXPECT_EQ(marks(), expected);
	EXPECT_TRUE(stagingFoldersIn(target).empty());
	DicomIoAlgorithm reader;
	reader.setLocation(target.string());
	reader.compute();
	for (Dicom::Error const& error : reader.caughtErrors())
		EXPECT_EQ(error.message.find("did not finish"), std::string::npos) << error.message;
}

// A save without replacing that ends, as if killed, after it put two of its four files into a
// folder beside a file of others: the next save beside them takes those two out again, so the
// folder is as it was.
TEST(SaveTarget, ASaveCutShortWithoutReplacingIsUndoneByTheNextSave)
{
	TempFolder folder("tessaron-save-cut-short-keeping");
	// A umask that leaves the group write bit (a per-user group) must not make the save's own
	// leftover look like someone else's.
	for (mode_t const mask : {mode_t(022), mode_t(002)})
	{
		SCOPED_TRACE(mask == 022 ? "umask 022" : "umask 002");
		mode_t const before = ::umask(mask);
		std::filesystem::path const target = folder / ("t" + std::to_string(mask));
		writeMarkedFiles(target, {"other.txt"}, "others'");
		ASSERT_EQ(inChild([&] {
			          Dicom::ErrorRecorder childRecorder;
			          Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Keep);
			          staged.setStepHook([](Step step, std::string const& path) {
				          if (step == Step::MovedIn && Filesystem::Path(path).filename() == "IMG_1")
					          ::_exit(0);
			          });
			          if (!staged.prepare(childRecorder))
				          ::_exit(1);
			          for (char const* name : {"IMG_0", "IMG_1", "IMG_2", "IMG_3"})
				          writeStaged(staged, name, name);
			          staged.commit(childRecorder);
			          ::_exit(2);
		          }),
		          0);
		std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
		ASSERT_EQ(staging.size(), 1u);
		EXPECT_EQ(namesIn(target), (std::vector<std::string>{staging[0].filename().string(), "IMG_0", "IMG_1", "other.txt"}));

		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		{
			Dicom::SaveTarget next((target / "x.dcm").string(), false, Dicom::ExistingFiles::Keep);
			EXPECT_TRUE(next.prepare(recorder));
		}
		::umask(before);
		ASSERT_EQ(errors.errors.size(), 2u) << errors.describe();
		EXPECT_EQ(errors.errors[0].message, "An earlier save into '" + target.string() +
		                                        "' ended before it finished: the 2 files it had put in place ('IMG_0', 'IMG_1') were "
		                                        "taken out, so it is as it was before that save");
		EXPECT_EQ(errors.errors[1].message,
		          "Removed '" + staging[0].string() + "', the temporary folder of an earlier save that ended before it finished");
		EXPECT_EQ(namesIn(target), std::vector<std::string>{"other.txt"});
	}
}

// A replacing save that ends, as if killed, after every file is in place, while it removes its
// temporary folder, is not undone: the next save removes that folder with the replaced files,
// saying so, and the new files stay.
TEST(SaveTarget, AReplacingSaveEndedAfterItsFilesAreInPlaceIsNotUndone)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1"};
	TempFolder folder("tessaron-save-committed");
	std::filesystem::path const target = folder / "t";
	writeMarkedFiles(target, names, "earlier");
	ASSERT_EQ(inChild([&] {
		          Dicom::ErrorRecorder childRecorder;
		          Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
		          staged.setStepHook([](Step step, std::string const&) {
			          if (step == Step::Committed)
				          ::_exit(0);
		          });
		          if (!staged.prepare(childRecorder))
			          ::_exit(1);
		          for (std::string const& name : names)
			          writeStaged(staged, name, "later " + std::string(name));
		          staged.commit(childRecorder);
		          ::_exit(2);
	          }),
	          0);
	std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
	ASSERT_EQ(staging.size(), 1u);

	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	Dicom::SaveTarget next((target / "x.dcm").string(), false, Dicom::ExistingFiles::Replace);
	EXPECT_TRUE(next.prepare(recorder));
	ASSERT_EQ(errors.errors.size(), 2u) << errors.describe();
	EXPECT_EQ(errors.errors[0].message, "An earlier save into '" + target.string() + "' put all its files in place before it ended: the 2 "
	                                    "earlier files it replaced ('IMG_0', 'IMG_1') were removed from '" +
	                                        (staging[0] / "replaced").string() + "', as their names hold the files that save wrote");
	EXPECT_EQ(errors.errors[1].message,
	          "Removed '" + staging[0].string() + "', the temporary folder of an earlier save that ended before it finished");
	for (std::string const& name : names)
		EXPECT_EQ(contentOf(target / name), "later " + name);
}

// Another writer takes the name of an earlier file in the instant it lies aside: the replacing
// save fails, puts every other earlier file back, also one whose replacement cannot be moved back
// out of the target, and keeps the one whose name is taken where its message says. The next save
// beside it names that file and its folder again, and removes nothing of it.
TEST(SaveTarget, AnEarlierFileThatCannotBePutBackIsKeptWhereTheMessageSays)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2", "IMG_3"};
	for (bool blockedReturn : {false, true})
	{
		SCOPED_TRACE(blockedReturn ? "this save's IMG_1 cannot be moved back out" : "names taken only");
		TempFolder folder("tessaron-save-taken-name");
		std::filesystem::path const target = folder / "t";
		writeMarkedFiles(target, names, "earlier");
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		std::filesystem::path staging;
		{
			Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
			staged.setStepHook([&](Step step, std::string const& path) {
				if (step != Step::MovedAside || Filesystem::Path(path).filename() != "IMG_2")
					return;
				std::ofstream(path) << "another writer";
				if (blockedReturn)
					writeMarkedFiles(staging / "IMG_1", {"inside"}, "in the way");
			});
			ASSERT_TRUE(staged.prepare(recorder)) << errors.describe();
			for (std::string const& name : names)
				writeStaged(staged, name, "later " + std::string(name));
			ASSERT_EQ(stagingFoldersIn(target).size(), 1u);
			staging = stagingFoldersIn(target).front();
			EXPECT_FALSE(staged.commit(recorder));
		}
		std::string const kept = (staging / "replaced" / "IMG_2").string();
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].message, "Could not save file: '" + (target / "IMG_2").string() +
		                                        "' already exists and is not replaced (another save may have written it meanwhile); "
		                                        "these could not be put back as they were: '" + (target / "IMG_2").string() +
		                                        "' (its earlier file is kept as '" + kept + "')");
		EXPECT_EQ(contentOf(kept), "earlier IMG_2");
		for (std::string const& name : names)
			EXPECT_EQ(contentOf(target / name), name == "IMG_2" ? "another writer" : "earlier " + name) << name;

		errors.errors.clear();
		Dicom::SaveTarget next((target / "x.dcm").string(), false, Dicom::ExistingFiles::Replace);
		EXPECT_TRUE(next.prepare(recorder));
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].message, "An earlier save into '" + target.string() +
		                                        "' ended before it finished, and 1 earlier file it had moved aside cannot be put "
		                                        "back, as its name holds another file: it stays in '" + (staging / "replaced").string() +
		                                        "': 'IMG_2'");
		EXPECT_EQ(contentOf(kept), "earlier IMG_2");
	}
}

// A FIFO, a link to one, or a device is never replaced by a file, also when replacing; a link to
// nothing is. Nothing at the target changes.
TEST(SaveDatasets, ReplacesNoFifoOrDevice)
{
	struct Case
	{
		char const* what;
		int count;
		char const* path;                                         ///< the target, or in a folder target the name in the way
		std::function<void(std::filesystem::path const&)> make;   ///< makes what stands at the path
		char const* kind;                                         ///< what the Failure calls it; null: replaced
	};
	auto const fifo = [](std::filesystem::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
	Case const cases[] = {
	    {"FIFO", 1, "out.dcm", fifo, "a FIFO"},
	    {"link to a FIFO", 1, "out.dcm",
	     [&fifo](std::filesystem::path const& path) {
		     fifo(path.parent_path() / "fifo");
		     std::filesystem::create_symlink("fifo", path);
	     },
	     "a link to a FIFO"},
	    {"link to a device", 1, "out.dcm", [](std::filesystem::path const& path) { std::filesystem::create_symlink("/dev/null", path); },
	     "a link to a device"},
	    {"FIFO in a target folder", 3, "IMG_1", fifo, "a FIFO"},
	    {"link to nothing", 1, "out.dcm", [](std::filesystem::path const& path) { std::filesystem::create_symlink("nothing", path); },
	     nullptr},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-special");
		std::filesystem::path target = folder / c.path;
		std::filesystem::path inTheWay = target;
		if (c.count > 1)
		{
			target = folder / "slices";
			writeMarkedFiles(target, {"IMG_0", "IMG_2"}, "earlier");
			inTheWay = target / c.path;
		}
		c.make(inTheWay);
		auto datasets = smallDatasets(c.count);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		EXPECT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, Dicom::Compression::LittleEndianExplicit, 90, ""),
		          c.kind ? 0 : 1);
		if (!c.kind)
		{
			EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target))) << errors.describe();
			continue;
		}
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].message, "Could not save file: '" + inTheWay.string() + "' is " + c.kind +
		                                        ", not a regular file: a save never replaces it; nothing at the target was changed");
		EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(inTheWay)));
		for (char const* name : {"IMG_0", "IMG_2"})
			if (c.count > 1)
			{
				EXPECT_EQ(contentOf(target / name), std::string("earlier ") + name);
			}
		EXPECT_TRUE(stagingFoldersIn(target.parent_path()).empty());
		EXPECT_TRUE(stagingFoldersIn(target).empty());
	}
}

// A clean-up of a stale temporary folder into which files keep arriving (as from a live save on
// a file system that does not pass locks on) names the folder and the files it removed.
TEST(SaveTarget, ACleanUpThatCannotRemoveTheFolderNamesItAndWhatItRemoved)
{
	TempFolder folder("tessaron-save-clean-up");
	std::filesystem::path const target = folder / "t";
	std::filesystem::create_directories(target);
	ASSERT_EQ(inChild([&] {
		          Dicom::ErrorRecorder childRecorder;
		          Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Keep);
		          if (!staged.prepare(childRecorder))
			          ::_exit(1);
		          for (char const* name : {"IMG_0", "IMG_1"})
			          writeStaged(staged, name, name);
		          ::_exit(0);
	          }),
	          0);
	std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
	ASSERT_EQ(staging.size(), 1u);

	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	Dicom::SaveTarget next((target / "x.dcm").string(), false, Dicom::ExistingFiles::Keep);
	next.setStepHook([](Step step, std::string const& path) {
		if (step == Step::CleanedFiles)
			std::ofstream(path + "/IMG_2") << "arrived";
	});
	EXPECT_TRUE(next.prepare(recorder));
	ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
	EXPECT_EQ(errors.errors[0].type, Dicom::Error::Warning);
	EXPECT_EQ(errors.errors[0].message,
	          "Removed 3 files ('IMG_0', 'IMG_1', '.tessaron-save.lock') from '" + staging[0].string() +
	              "', the temporary folder of an earlier save that seemed to have ended, but not the folder (Directory not empty): files "
	              "keep arriving there, so a save on a file system that does not pass its lock on may still be writing there; that "
	              "save then fails naming its missing files");
	EXPECT_EQ(namesIn(staging[0]), std::vector<std::string>{"IMG_2"});
}

namespace
{
	/// Whether a step hook's `step` at `path` is `want` for the file or folder named `name`.
	std::function<bool(Step, std::string const&)> at(Step want, std::string const& name)
	{
		return [want, name](Step step, std::string const& path) { return step == want && Filesystem::Path(path).filename() == name; };
	}

	/// In a forked child, a save of the files `names` (each holding "later NAME") into the folder
	/// `target`, ended as if killed at the first step `stop` takes: 0 when it ended there.
	/// `beforeCommit` runs once the files are written.
	int cutShortSave(std::filesystem::path const& target, Dicom::ExistingFiles existing, std::vector<std::string> const& names,
	                 std::function<bool(Step, std::string const&)> const& stop, std::function<void()> const& beforeCommit = {})
	{
		return inChild([&] {
			Dicom::ErrorRecorder childRecorder;
			Dicom::SaveTarget staged(target.string(), true, existing);
			staged.setStepHook([&stop](Step step, std::string const& path) {
				if (stop(step, path))
					::_exit(0);
			});
			if (!staged.prepare(childRecorder))
				::_exit(1);
			for (std::string const& name : names)
				writeStaged(staged, name, "later " + std::string(name));
			if (beforeCommit)
				beforeCommit();
			staged.commit(childRecorder);
			::_exit(2);
		});
	}

	/// The temporary folder left by a save of the files `names` into the folder `target`, cut short
	/// as cutShortSave does; empty when the save did not end there or left other than one.
	std::filesystem::path cutShortLeftover(std::filesystem::path const& target, Dicom::ExistingFiles existing,
	                                       std::vector<std::string> const& names, std::function<bool(Step, std::string const&)> const& stop)
	{
		if (cutShortSave(target, existing, names, stop) != 0)
			return {};
		std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
		return staging.size() == 1 ? staging[0] : std::filesystem::path();
	}

	/// The temporary folder left by a replacing save of the files `names` into the folder `target`,
	/// which holds earlier files of those names ("earlier NAME"), as cutShortLeftover leaves it.
	std::filesystem::path replacingSaveLeftover(std::filesystem::path const& target, std::vector<std::string> const& names,
	                                            std::function<bool(Step, std::string const&)> const& stop)
	{
		writeMarkedFiles(target, names, "earlier");
		return cutShortLeftover(target, Dicom::ExistingFiles::Replace, names, stop);
	}

	/// The messages of the next save beside `folder`'s files: one file "x.dcm" prepared there.
	std::vector<std::string> nextSaveMessages(std::filesystem::path const& folder)
	{
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::SaveTarget next((folder / "x.dcm").string(), false, Dicom::ExistingFiles::Keep);
		next.prepare(recorder);
		std::vector<std::string> messages;
		for (Dicom::Error const& error : errors.errors)
			messages.push_back(error.message);
		return messages;
	}

	/// The Warnings of a load of `location` through our algorithm.
	std::vector<std::string> loadWarnings(std::filesystem::path const& location)
	{
		DicomIoAlgorithm reader;
		reader.setLocation(location.string());
		reader.compute();
		std::vector<std::string> warnings;
		for (Dicom::Error const& error : reader.caughtErrors())
			if (error.type == Dicom::Error::Warning)
				warnings.push_back(error.message);
		return warnings;
	}

	/// Runs `work` in a forked child as the user nobody: the child's exit code.
	int asNobody(std::function<void()> const& work)
	{
		return inChild([&] {
			if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
				::_exit(3);
			work();
		});
	}

	std::string lines(std::vector<std::string> const& texts)
	{
		std::string joined;
		for (std::string const& text : texts)
			joined += text + "\n";
		return joined;
	}

	/// Writes to the file `path` until its change time is past `time`: the coarse clock the file
	/// system stamps changes with has moved on.
	void afterClockTick(std::filesystem::path const& path, struct timespec const& time)
	{
		for (;;)
		{
			std::ofstream(path) << "tick";
			struct stat status = {};
			::stat(path.c_str(), &status);
			if (status.st_ctim.tv_sec != time.tv_sec || status.st_ctim.tv_nsec != time.tv_nsec)
				return;
		}
	}
}

// A save staged beside its target folder found that folder made meanwhile and was cut short after
// it moved two earlier files aside; the folder was then renamed and a new one made in its place.
// The next save leaves both folders as they are and keeps the earlier files aside, saying where,
// rather than putting them into the new folder.
TEST(SaveTarget, ASettleLeavesAFolderRenamedSinceAndKeepsItsEarlierFilesAside)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2"};
	TempFolder folder("tessaron-save-renamed-target");
	std::filesystem::path const target = folder / "t";
	ASSERT_EQ(cutShortSave(target, Dicom::ExistingFiles::Replace, names, at(Step::MovedAside, "IMG_1"),
	                       [&] { writeMarkedFiles(target, names, "earlier"); }),
	          0);
	std::vector<std::filesystem::path> const staging = stagingFoldersIn(folder.path());
	ASSERT_EQ(staging.size(), 1u);
	std::filesystem::rename(target, folder / "t-old");
	std::filesystem::create_directory(target);

	std::vector<std::string> const messages = nextSaveMessages(folder.path());
	EXPECT_EQ(messages, std::vector<std::string>{"An earlier save into '" + target.string() +
	                                             "' ended before it finished, but that is no longer the folder it wrote into (it was renamed "
	                                             "or replaced since): its files there were not taken out, and the 2 earlier files it had "
	                                             "moved aside stay in '" + (staging[0] / "replaced").string() + "': 'IMG_0', 'IMG_1'"});
	EXPECT_TRUE(namesIn(target).empty());
	EXPECT_EQ(contentOf(folder / "t-old" / "IMG_0"), "later IMG_0");
	EXPECT_EQ(contentOf(folder / "t-old" / "IMG_2"), "earlier IMG_2");
	EXPECT_EQ(contentOf(staging[0] / "replaced" / "IMG_0"), "earlier IMG_0");
	EXPECT_EQ(contentOf(staging[0] / "replaced" / "IMG_1"), "earlier IMG_1");
}

// A save cut short after it put two files in place; one of them is then edited in place, to the
// same size and with its times set back. The next save takes out only the other one and names
// the edited file, which stays.
TEST(SaveTarget, AFileEditedSinceTheInterruptedSavePutItInPlaceStays)
{
	TempFolder folder("tessaron-save-edited");
	std::filesystem::path const target = folder / "t";
	writeMarkedFiles(target, {"other.txt"}, "others'");
	ASSERT_EQ(cutShortSave(target, Dicom::ExistingFiles::Keep, {"IMG_0", "IMG_1", "IMG_2"}, at(Step::MovedIn, "IMG_1")), 0);
	std::filesystem::path const edited = target / "IMG_0";
	struct stat before = {};
	ASSERT_EQ(::stat(edited.c_str(), &before), 0);
	afterClockTick(folder / "tick", before.st_ctim);
	{
		std::fstream file(edited, std::ios::in | std::ios::out | std::ios::binary);
		file << "LATER";
	}
	struct timespec const times[2] = {before.st_atim, before.st_mtim};
	ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), times, 0), 0);

	std::vector<std::string> const messages = nextSaveMessages(target);
	std::string const earlier = "An earlier save into '" + target.string() + "' ended before it finished";
	EXPECT_EQ(std::count(messages.begin(), messages.end(), earlier + ": the 1 file it had put in place ('IMG_1') was taken out"), 1)
	    << lines(messages);
	EXPECT_EQ(std::count(messages.begin(), messages.end(),
	                     earlier + ", and 1 file it had put in place was changed since ('IMG_0'): it stays where it is, so the folder may "
	                               "hold a mixed set"),
	          1)
	    << lines(messages);
	EXPECT_EQ(namesIn(target), (std::vector<std::string>{"IMG_0", "other.txt"}));
	EXPECT_EQ(contentOf(edited), "LATER IMG_0");
}

// Another user who may rename entries where a new folder is staged exchanges the staged folder
// with a folder of his own just before it is renamed into place: the rename moves his folder to
// the target, and the save fails naming both folders instead of reporting success.
TEST(SaveTarget, ANewFolderExchangedAsItIsMovedFailsNamingBothFolders)
{
	TempFolder folder("tessaron-save-exchanged");
	std::filesystem::path const target = folder / "series";
	std::filesystem::path const others = folder / "others";
	writeMarkedFiles(others, {"theirs"}, "another user's");
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	std::string staging;
	{
		Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Keep);
		staged.setStepHook([&](Step step, std::string const& path) {
			if (step == Step::FolderMade)
				staging = path;
			if (step == Step::Synced && path == staging)
			{
				EXPECT_EQ(::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, others.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
			}
		});
		ASSERT_TRUE(staged.prepare(recorder)) << errors.describe();
		for (char const* name : {"IMG_0", "IMG_1"})
			writeStaged(staged, name, name);
		EXPECT_FALSE(staged.commit(recorder));
	}
	ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
	EXPECT_EQ(errors.errors[0].message, "Could not save file: the folder now at '" + target.string() + "' is not the one this save wrote as '" +
	                                        staging + "' (someone else put another folder in its place as it was moved there); nothing "
	                                        "of this save reached the target");
	EXPECT_EQ(namesIn(target), std::vector<std::string>{"theirs"});
}

// Each syntax's file, written again through an open descriptor, has the bytes DCMTK's saveFile
// writes of it, and those are the bytes the save wrote; the saved file has the mode of a file
// saveFile makes.
TEST_P(SavedSeries, AFileWrittenThroughItsDescriptorHasTheBytesSaveFileWrites)
{
	SyntaxCase const& c = GetParam();
	auto original = loadSpec(obliqueCt());
	ASSERT_TRUE(original);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	auto datasets = Dicom::exportToDataset(*original, recorder, Dicom::ExportFileType::Folder);
	TempFolder folder("tessaron-export-bytes");
	std::filesystem::path const target = folder / "series";
	ASSERT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, c.compression, 90, ""), 1) << errors.describe();
	std::filesystem::path const bySaveFile = folder / "saveFile.dcm";
	std::filesystem::path const byDescriptor = folder / "descriptor.dcm";
	for (auto const& file : filesIn(target))
	{
		DcmFileFormat loaded;
		ASSERT_TRUE(loaded.loadFile(file.c_str()).good()) << file;
		E_TransferSyntax const xfer = loaded.getDataset()->getOriginalXfer();
		ASSERT_TRUE(loaded.saveFile(bySaveFile.c_str(), xfer, EET_UndefinedLength, EGL_recalcGL, EPD_noChange, 0, 0, EWM_createNewMeta).good());
		int const descriptor = ::open(byDescriptor.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(descriptor, 0);
		EXPECT_EQ(Dicom::writeFileFormat(loaded, descriptor, xfer), "");
		EXPECT_EQ(::close(descriptor), 0);
		std::string const expected = contentOf(bySaveFile);
		EXPECT_EQ(contentOf(byDescriptor) == expected, true) << file;
		EXPECT_EQ(contentOf(file) == expected, true) << file;
		EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::status(bySaveFile).permissions()) << file;
	}
}

// The order a save makes its files durable in, on each road: every written file before it is
// moved in, the journal's records, the temporary folder's name in its folder and its new
// "replaced" before the first move, the target folder before the journal says the commit ended,
// and that before the earlier files are removed.
TEST(SaveTarget, FilesAndTheJournalAreMadeDurableBeforeTheyAreReliedOn)
{
	struct Case
	{
		char const* what;
		bool folder;
		bool existingFolder;
		Dicom::ExistingFiles existing;
	};
	Case const cases[] = {{"replacing files in a folder", true, true, Dicom::ExistingFiles::Replace},
	                      {"a new folder", true, false, Dicom::ExistingFiles::Keep},
	                      {"one file", false, false, Dicom::ExistingFiles::Replace}};
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2"};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-durable");
		std::filesystem::path const target = folder / (c.folder ? "t" : "x.dcm");
		if (c.existingFolder)
			writeMarkedFiles(target, names, "earlier");
		std::vector<std::pair<Step, std::string>> steps;
		std::string staging;
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		{
			Dicom::SaveTarget staged(target.string(), c.folder, c.existing);
			staged.setStepHook([&](Step step, std::string const& path) {
				if (step == Step::FolderMade)
					staging = path;
				steps.emplace_back(step, path);
			});
			ASSERT_TRUE(staged.prepare(recorder)) << errors.describe();
			for (std::string const& name : c.folder ? names : std::vector<std::string>{""})
				writeStaged(staged, name, "later " + std::string(name));
			ASSERT_TRUE(staged.commit(recorder)) << errors.describe();
		}
		auto const index = [&steps](Step step, std::string const& path, bool last = false) {
			std::ptrdiff_t found = -1;
			for (std::size_t i = 0; i < steps.size(); ++i)
				if (steps[i].first == step && steps[i].second == path && (found < 0 || last))
					found = static_cast<std::ptrdiff_t>(i);
			return found;
		};
		std::string const lock = staging + "/.tessaron-save.lock";
		if (!c.folder)
		{
			EXPECT_GE(index(Step::Synced, staging + "/x.dcm"), 0);
			EXPECT_GT(index(Step::Synced, folder.path().string()), index(Step::Synced, staging + "/x.dcm"));
			continue;
		}
		for (std::string const& name : names)
		{
			std::ptrdiff_t const written = index(Step::Synced, staging + "/" + name);
			ASSERT_GE(written, 0) << name;
			if (c.existingFolder)
				EXPECT_LT(written, index(Step::Synced, lock)) << name;
			else
				EXPECT_LT(written, index(Step::Synced, staging)) << name;
		}
		if (c.existingFolder)
		{
			std::ptrdiff_t const firstMove = index(Step::MovedAside, (target / "IMG_0").string());
			std::ptrdiff_t const records = index(Step::Synced, lock);
			EXPECT_LT(records, firstMove);
			// The temporary folder stands in the target folder, "replaced" in the temporary folder.
			std::ptrdiff_t const stagingNamed = index(Step::Synced, target.string());
			EXPECT_GE(stagingNamed, 0);
			EXPECT_LT(stagingNamed, firstMove);
			std::ptrdiff_t const replacedNamed = index(Step::Synced, staging);
			EXPECT_GE(replacedNamed, 0);
			EXPECT_LT(replacedNamed, firstMove);
			std::ptrdiff_t const folderSynced = index(Step::Synced, target.string(), true);
			EXPECT_GT(folderSynced, index(Step::MovedIn, (target / "IMG_2").string()));
			std::ptrdiff_t const committed = index(Step::Synced, lock, true);
			EXPECT_GT(committed, folderSynced);
			EXPECT_LT(committed, index(Step::Committed, staging));
		}
		else
		{
			std::ptrdiff_t const moved = index(Step::FolderMoved, target.string());
			EXPECT_GT(moved, index(Step::Synced, staging));
			EXPECT_GT(index(Step::Synced, folder.path().string()), moved);
		}
	}
}

// A replacing save of 8 files cut short after it moved the fourth earlier file aside, whose journal
// then lost records. A journal that still names its target puts every earlier file back, also
// without the records of the files moved aside; one that no longer does keeps them aside, and the
// next save and a load say so.
TEST(SaveTarget, AJournalThatLostItsRecordsKeepsTheEarlierFilesAsideAndSaysWhy)
{
	struct Case
	{
		char const* what;
		std::function<std::string(std::string const&)> journal;   ///< the journal made of the one written
		char const* told;   ///< what is said of the journal; null: it still names its target
		bool copiesStay;    ///< the files it wrote stay, as the journal no longer lists them
	};
	auto const without = [](char const* record) {
		return [record](std::string const& text) {
			std::istringstream in(text);
			std::string kept;
			for (std::string line; std::getline(in, line);)
				if (line.rfind(record, 0) != 0)
					kept += line + "\n";
			return kept;
		};
	};
	Case const cases[] = {{"emptied", [](std::string const&) { return std::string(); }, "is empty", true},
	                      {"without its target record", without("/target "), "holds no record of its target folder", false},
	                      {"filled with other bytes", [](std::string const& text) { return std::string(text.size(), '\x01') + "\n"; },
	                       "holds no record of its target folder", true},
	                      {"without its aside records", without("/aside "), nullptr, false}};
	std::vector<std::string> names;
	for (int i = 0; i < 8; ++i)
		names.push_back("IMG_" + std::to_string(i));
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-lost-records");
		std::filesystem::path const target = folder / "t";
		std::filesystem::path const staging = replacingSaveLeftover(target, names, at(Step::MovedAside, "IMG_3"));
		ASSERT_FALSE(staging.empty());
		std::filesystem::path const lock = staging / ".tessaron-save.lock";
		std::string const journal = c.journal(contentOf(lock));
		std::ofstream(lock, std::ios::binary | std::ios::trunc) << journal;
		std::string const aside = (staging / "replaced").string();

		std::string const told = Dicom::SaveTarget::unfinishedSaveText(staging.string());
		std::vector<std::string> const messages = nextSaveMessages(target);
		if (!c.told)
		{
			EXPECT_EQ(messages.front(), "An earlier save into '" + target.string() +
			                                "' ended before it finished: the 3 files it had put in place ('IMG_0', 'IMG_1', 'IMG_2') were "
			                                "taken out and the 4 earlier files it had moved aside ('IMG_0', 'IMG_1', 'IMG_2', 'IMG_3') "
			                                "were put back, so it is as it was before that save")
			    << lines(messages);
			for (std::string const& name : names)
				EXPECT_EQ(contentOf(target / name), "earlier " + name);
			continue;
		}
		std::string const left = c.copiesStay ? "; the other 5 files in '" + staging.string() +
		                                            "' ('IMG_3', 'IMG_4', 'IMG_5', 'IMG_6', 'IMG_7') are not loaded from there: they are "
		                                            "copies that save wrote, to be removed with the folder"
		                                      : "";
		EXPECT_EQ(told, "An earlier save did not finish in '" + target.string() + "', and its journal '" + lock.string() + "' " + c.told +
		                    ", so nothing tells where the 4 earlier files it moved aside belong: they are in '" + aside +
		                    "' ('IMG_0', 'IMG_1', 'IMG_2', 'IMG_3') and the files here may be a mixed set: look at them and move each "
		                    "back where it belongs" + left);
		EXPECT_EQ(messages, std::vector<std::string>{told});
		EXPECT_EQ(namesIn(staging / "replaced"), (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2", "IMG_3"}));
	}
}

// What a save cut short at any step leaves is settled or named: an empty temporary folder (ended
// between removing its lock file and its folder), one holding only its pending lock file (ended at
// its first rename) and a lone lock file in a new folder just renamed into place are removed by
// the next save there; a temporary folder that disappears before its lock file exists does not
// fail the save; a plain save's files put in place do not make the folder count as not empty.
TEST(SaveTarget, WhatASaveCutShortAtAnyStepLeavesIsRemovedByTheNextSave)
{
	struct Case
	{
		char const* what;
		std::function<bool(Step, std::string const&)> stop;
		std::vector<std::string> leftInStaging;   ///< what the temporary folder holds after the cut
		std::vector<std::string> placed;          ///< what the save put in the target folder before
	};
	Case const cases[] = {
	    {"between removing its lock file and its folder", [](Step step, std::string const&) { return step == Step::LockRemoved; },
	     {}, {"IMG_0"}},
	    {"at its first rename", [](Step step, std::string const&) { return step == Step::LockPending; },
	     {".tessaron-save.lock.new"}, {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-cut-at-step");
		std::filesystem::path const target = folder / "t";
		std::filesystem::create_directories(target);
		ASSERT_EQ(cutShortSave(target, Dicom::ExistingFiles::Keep, {"IMG_0"}, c.stop), 0);
		std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
		ASSERT_EQ(staging.size(), 1u);
		EXPECT_EQ(namesIn(staging[0]), c.leftInStaging);
		EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging[0].string()), "");
		EXPECT_EQ(SaveFolders::uncountedEntries(target.string()).count(staging[0].filename().string()), 1u);
		EXPECT_EQ(nextSaveMessages(target),
		          std::vector<std::string>{"Removed '" + staging[0].string() +
		                                   "', the temporary folder of an earlier save that ended before it finished"});
		EXPECT_EQ(namesIn(target), c.placed);
	}

	{
		SCOPED_TRACE("a new folder renamed into place, its lock file not yet removed");
		TempFolder folder("tessaron-save-cut-at-step");
		std::filesystem::path const target = folder / "t";
		ASSERT_EQ(cutShortSave(target, Dicom::ExistingFiles::Keep, {"IMG_0", "IMG_1"},
		                       [](Step step, std::string const&) { return step == Step::FolderMoved; }),
		          0);
		EXPECT_EQ(namesIn(target), (std::vector<std::string>{".tessaron-save.lock", "IMG_0", "IMG_1"}));
		EXPECT_EQ(SaveFolders::uncountedEntries(target.string()), std::set<std::string>{".tessaron-save.lock"});
		EXPECT_TRUE(nextSaveMessages(target).empty());
		EXPECT_EQ(namesIn(target), (std::vector<std::string>{"IMG_0", "IMG_1"}));
	}

	{
		SCOPED_TRACE("a plain save into an empty folder, cut short while it put its files in place");
		TempFolder folder("tessaron-save-cut-at-step");
		std::filesystem::path const target = folder / "t";
		std::filesystem::create_directories(target);
		ASSERT_EQ(cutShortSave(target, Dicom::ExistingFiles::Keep, {"IMG_0", "IMG_1", "IMG_2"}, at(Step::MovedIn, "IMG_1")), 0);
		std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
		ASSERT_EQ(staging.size(), 1u);
		EXPECT_EQ(SaveFolders::uncountedEntries(target.string()),
		          (std::set<std::string>{staging[0].filename().string(), "IMG_0", "IMG_1"}));
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::SaveTarget next(target.string(), true, Dicom::ExistingFiles::Keep);
		ASSERT_TRUE(next.prepare(recorder)) << errors.describe();
		for (char const* name : {"IMG_0", "IMG_1"})
			writeStaged(next, name, "next " + std::string(name));
		ASSERT_TRUE(next.commit(recorder)) << errors.describe();
		EXPECT_EQ(namesIn(target), (std::vector<std::string>{"IMG_0", "IMG_1"}));
		EXPECT_EQ(contentOf(target / "IMG_1"), "next IMG_1");
	}

	{
		SCOPED_TRACE("a temporary folder removed before its lock file exists");
		TempFolder folder("tessaron-save-cut-at-step");
		std::filesystem::path const target = folder / "t";
		std::filesystem::create_directories(target);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Keep);
		int made = 0;
		staged.setStepHook([&made](Step step, std::string const& path) {
			if (step == Step::FolderMade && made++ == 0)
				std::filesystem::remove(path);
		});
		ASSERT_TRUE(staged.prepare(recorder)) << errors.describe();
		writeStaged(staged, "IMG_0", "IMG_0");
		EXPECT_TRUE(staged.commit(recorder)) << errors.describe();
		EXPECT_EQ(made, 2);
		EXPECT_EQ(namesIn(target), std::vector<std::string>{"IMG_0"});
	}

	{
		SCOPED_TRACE("a temporary folder that holds files but no journal");
		TempFolder folder("tessaron-save-cut-at-step");
		std::filesystem::path const staging = folder / ".tessaron-save-1-0123456789ab";
		writeMarkedFiles(staging, {"IMG_0", "IMG_1"}, "written");
		std::filesystem::permissions(staging, std::filesystem::perms::owner_all);
		std::string const told = "An earlier save did not finish in '" + folder.path().string() + "' and left 2 files in '" +
		                         staging.string() + "' ('IMG_0', 'IMG_1'), and its journal '" + staging.string() +
		                         "/.tessaron-save.lock' is missing: they are not loaded from there, and no save removes them; they are "
		                         "copies that save wrote, to be removed with the folder";
		EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging.string()), told);
		EXPECT_EQ(nextSaveMessages(folder.path()), std::vector<std::string>{told});
		EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"IMG_0", "IMG_1"}));
	}
}

// A save killed once it had written and synced two of its three files moved nothing: a load names
// its temporary folder with the files' count and size and says that the next save into the folder
// removes it, which that save does. So after a power cut there, which leaves its journal empty (or
// NUL bytes where the file system had grown it): nothing readable, no "/target" record, no
// "replaced", nothing but regular files. A readable list that leaves out a file there keeps the
// folder, and the load and the save name it.
TEST(SaveTarget, ALeftoverThatMovedNothingIsNamedWithItsSizeAndRemovedByTheNextSave)
{
	struct Case
	{
		char const* what;
		std::function<void(std::filesystem::path const& staging)> after;   ///< what happened to the leftover since
		bool removed;
	};
	auto const nulBytes = [](bool keepSize) {
		return [keepSize](std::filesystem::path const& staging) {
			std::filesystem::path const lock = staging / ".tessaron-save.lock";
			std::string const text(keepSize ? std::filesystem::file_size(lock) : 0, '\0');
			std::ofstream(lock, std::ios::binary | std::ios::trunc) << text;
		};
	};
	Case const cases[] = {{"as the kill left it", [](std::filesystem::path const&) {}, true},
	                      {"its journal emptied by a power cut", nulBytes(false), true},
	                      {"its journal's bytes zeroed by a power cut", nulBytes(true), true},
	                      {"with a file its journal does not list",
	                       [](std::filesystem::path const& staging) { std::ofstream(staging / "notes.txt") << "mine"; }, false}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-moved-nothing");
		std::filesystem::path const target = folder / "t";
		std::filesystem::create_directories(target);
		std::filesystem::path const staging =
		    cutShortLeftover(target, Dicom::ExistingFiles::Replace, {"IMG_0", "IMG_1", "IMG_2"}, at(Step::Synced, "IMG_1"));
		ASSERT_FALSE(staging.empty());
		c.after(staging);
		std::string const did = "An earlier save did not finish in '" + target.string() + "': its temporary folder '" + staging.string();
		std::string const told =
		    c.removed ? did + "' holds 2 files (22 bytes) that it wrote, which are not loaded from there; the next save into that folder "
		                      "removes it"
		              : did + "' holds 3 files (26 bytes) that are not loaded from there, 1 of which its journal does not list as its "
		                      "own ('notes.txt'), so no save removes the folder: look at that one; the others are copies that save "
		                      "wrote, to be removed with the folder";
		EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging.string()), told);
		std::vector<std::string> const warnings = loadWarnings(target);
		EXPECT_EQ(std::count(warnings.begin(), warnings.end(), told), 1) << lines(warnings);

		EXPECT_EQ(nextSaveMessages(target),
		          std::vector<std::string>{c.removed ? "Removed '" + staging.string() +
		                                                   "', the temporary folder of an earlier save that ended before it finished"
		                                             : told});
		EXPECT_EQ(stagingFoldersIn(target).size(), c.removed ? 0u : 1u);
	}
}

// A replacing save of 4 files over 4 earlier ones, none of whose files is left in place: killed
// once its journal's target record is on the disk, before its first move; its moves lost to a
// power cut (the synced journal and an empty "replaced" stay), also with the journal then emptied
// or without its target record; and a save whose failed commit put everything back, killed while
// its clean-up removed its copies. A load and a listing name the temporary folder with its file
// count and size and say that the next save removes it, which that save does; the earlier files
// stay as they are.
TEST(SaveTarget, ALeftoverNoneOfWhoseFilesIsInPlaceIsNamedAndRemovedByTheNextSave)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2", "IMG_3"};
	auto const movesLost = [](std::filesystem::path const& target, std::filesystem::path const& staging) {
		// What a power cut during the moves leaves where only the journal reached the disk.
		std::filesystem::rename(target / "IMG_0", staging / "IMG_0");
		std::filesystem::rename(staging / "replaced" / "IMG_0", target / "IMG_0");
	};
	auto const journalAs = [](std::function<std::string(std::string const&)> change) {
		return [change](std::filesystem::path const&, std::filesystem::path const& staging) {
			std::filesystem::path const lock = staging / ".tessaron-save.lock";
			std::string const text = change(contentOf(lock));
			std::ofstream(lock, std::ios::binary | std::ios::trunc) << text;
		};
	};
	auto const withoutTarget = [](std::string const& text) {
		std::istringstream in(text);
		std::string kept;
		for (std::string line; std::getline(in, line);)
			if (line.rfind("/target", 0) != 0)
				kept += line + "\n";
		return kept;
	};
	using Change = std::function<void(std::filesystem::path const&, std::filesystem::path const&)>;
	struct Case
	{
		char const* what;
		Dicom::ExistingFiles existing;
		std::function<bool(Step, std::string const&)> stop;
		std::vector<Change> after;
		std::size_t files;   ///< of "later IMG_n", 11 bytes each
	};
	Case const cases[] = {
	    {"killed once its target record is synced", Dicom::ExistingFiles::Replace, at(Step::Synced, "t"), {}, 4},
	    {"its moves lost to a power cut", Dicom::ExistingFiles::Replace, at(Step::MovedIn, "IMG_0"), {movesLost}, 4},
	    {"its moves lost, its journal then emptied", Dicom::ExistingFiles::Replace, at(Step::MovedIn, "IMG_0"),
	     {movesLost, journalAs([](std::string const&) { return std::string(); })}, 4},
	    {"its moves lost, its journal then without its target record", Dicom::ExistingFiles::Replace, at(Step::MovedIn, "IMG_0"),
	     {movesLost, journalAs(withoutTarget)}, 4},
	    {"its commit failed and put back, its clean-up cut", Dicom::ExistingFiles::Keep,
	     [](Step step, std::string const& path) {
		     // Another writer takes the second name as the first file is put in place: the commit fails.
		     if (step == Step::MovedIn && Filesystem::Path(path).filename() == "IMG_0")
			     std::ofstream(Filesystem::Path(path).parentPath().string() + "/IMG_1") << "another writer";
		     return step == Step::Removed;
	     },
	     {}, 3},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-nothing-in-place");
		std::filesystem::path const target = folder / "t";
		std::filesystem::create_directories(target);
		if (c.existing == Dicom::ExistingFiles::Replace)
			writeMarkedFiles(target, names, "earlier");
		std::map<std::string, std::string> before;
		std::filesystem::path const staging = cutShortLeftover(target, c.existing, names, c.stop);
		ASSERT_FALSE(staging.empty());
		for (Change const& change : c.after)
			change(target, staging);
		for (std::string const& name : namesIn(target))
			if (!std::filesystem::is_directory(target / name))
				before[name] = contentOf(target / name);

		std::string const told = "An earlier save did not finish in '" + target.string() + "': its temporary folder '" + staging.string() +
		                         "' holds " + std::to_string(c.files) + " files (" + std::to_string(11 * c.files) +
		                         " bytes) that it wrote, which are not loaded from there; the next save into that folder removes it";
		EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging.string()), told);
		std::vector<std::string> const warnings = loadWarnings(target);
		EXPECT_EQ(std::count(warnings.begin(), warnings.end(), told), 1) << lines(warnings);
		{
			CapturingLogSink log;
			DicomFindAlgorithm find;
			find.setLocation(target.string());
			find.compute();
			EXPECT_EQ(log.count(Log::Warn, "DICOM", told), 1) << testing::PrintToString(log.messages());
		}

		EXPECT_EQ(nextSaveMessages(target), std::vector<std::string>{"Removed '" + staging.string() +
		                                                             "', the temporary folder of an earlier save that ended before it finished"});
		EXPECT_TRUE(stagingFoldersIn(target).empty());
		for (auto const& [name, text] : before)
			EXPECT_EQ(contentOf(target / name), text) << name;
	}
}

// A file of the lock file's name in a folder a save goes into: one a save left there (empty, zeroed
// by a power cut, or a journal of records and of the files it wrote, which the folder holds) is
// removed by the next save; a user's own file of that name, ordinary text, stays, named, and counts
// when the save command asks whether the folder is empty, as does a journal naming files gone since.
TEST(SaveTarget, ALoneLockFileIsRemovedOnlyWhenASaveLeftIt)
{
	struct Case
	{
		char const* what;
		std::string text;
		std::vector<std::string> files;   ///< in the folder beside it
		bool savesOwn;
	};
	Case const cases[] = {
	    {"empty", "", {}, true},
	    {"zeroed", std::string(12, '\0'), {}, true},
	    {"a journal of the files the folder holds", "IMG_0\nIMG_1\n", {"IMG_0", "IMG_1"}, true},
	    {"a journal with a save's records",
	     "IMG_0\n/target .\n/target-id 2049 131\n/placed 2049 140 5 -17 IMG_0\n/moved 1700000000000000000 IMG_0\n/committed\n", {"IMG_0"},
	     true},
	    {"a journal naming files that are no longer there", "IMG_0\nIMG_1\n", {"IMG_0"}, false},
	    {"a user's note", "keep me", {}, false},
	    {"a user's lines with a tab", "my\tnotes\n", {}, false},
	    {"a user's line", "my notes\n", {}, false},
	    {"another user's line", "user data\n", {}, false},
	    {"two lines of notes", "first note\nsecond note\n", {}, false},
	    {"a JSON line", "{\"name\": \"value\"}\n", {}, false},
	    {"a CSV line", "id,name,size\n", {}, false},
	    {"a line starting with a slash", "/home/user/notes\n", {}, false},
	    {"a password", "password: secret\n", {}, false},
	    {"UTF-8 text", "Gr\xc3\xbc\xc3\x9f\x65 aus M\xc3\xbcnchen\n", {}, false},
	    {"a name then an unknown record", "hello\n/unknown record\n", {}, false},
	    {"a record with a word after it", "/committed now\n", {}, false},
	    {"a record with a number too many", "/target-id 2049 131 7\n", {}, false},
	    {"a record whose number is a word", "/moved soon IMG_0\n", {"IMG_0"}, false},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-lone-lock");
		std::filesystem::path const lock = folder / ".tessaron-save.lock";
		std::ofstream(lock, std::ios::binary) << c.text;
		std::filesystem::permissions(lock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
		                                       std::filesystem::perms::group_read | std::filesystem::perms::others_read);
		for (std::string const& name : c.files)
			std::ofstream(folder / name) << name;
		EXPECT_EQ(SaveFolders::uncountedEntries(folder.path().string()).count(".tessaron-save.lock"), c.savesOwn ? 1u : 0u);
		std::vector<std::string> const messages = nextSaveMessages(folder.path());
		std::vector<std::string> const told{"'" + lock.string() + "' has the name a save gives its lock file but does not hold what a "
		                                    "save leaves there: no save removes it, and it stays as it is"};
		EXPECT_EQ(messages, c.savesOwn ? std::vector<std::string>{} : told);
		EXPECT_EQ(std::filesystem::exists(lock), !c.savesOwn);
		EXPECT_EQ(std::filesystem::exists(lock) ? contentOf(lock) : c.text, c.text);
		for (std::string const& name : c.files)
			EXPECT_EQ(contentOf(folder / name), name);
	}
}

// As a user who cannot write the interrupted save's "replaced" (mode 500): the settle leaves each
// of that save's files that it cannot replace by the earlier one where it is, empties no name, and
// gives the system's reason for what it could not do.
TEST(SaveTarget, ASettleThatCannotPutTheEarlierFilesBackEmptiesNoNameAndSaysWhy)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2", "IMG_3"};
	TempFolder folder("tessaron-save-unwritable-aside");
	std::filesystem::path const target = folder / "t";
	writeMarkedFiles(target, names, "earlier");
	for (std::filesystem::path const& path : {folder.path(), target})
		ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
	for (std::string const& name : names)
		ASSERT_EQ(::chown((target / name).c_str(), 65534, 65534), 0);
	std::filesystem::path const report = folder / "messages.txt";
	ASSERT_EQ(asNobody([&] {
		          if (cutShortSave(target, Dicom::ExistingFiles::Replace, names, at(Step::MovedAside, "IMG_2")) != 0)
			          ::_exit(4);
		          std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
		          if (staging.size() != 1 || ::chmod((staging[0] / "replaced").c_str(), 0500) != 0)
			          ::_exit(5);
		          std::ofstream(report) << lines(nextSaveMessages(target));
	          }),
	          0);
	std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
	ASSERT_EQ(staging.size(), 1u);
	std::string const messages = contentOf(report);
	std::string const earlier = "An earlier save into '" + target.string() + "' ended before it finished";
	std::string const aside = (staging[0] / "replaced").string();
	EXPECT_EQ(messages, earlier + ", and 2 files it had put in place cannot be taken out (Permission denied): they stay there, so the folder "
	                              "may hold a mixed set: 'IMG_0', 'IMG_1'\n" +
	                        earlier + ", and 3 earlier files it had moved aside cannot be put back (Permission denied): they stay in '" +
	                        aside + "': 'IMG_0', 'IMG_1', 'IMG_2'\n");
	EXPECT_EQ(contentOf(target / "IMG_0"), "later IMG_0");
	EXPECT_EQ(contentOf(target / "IMG_1"), "later IMG_1");
	EXPECT_EQ(contentOf(target / "IMG_3"), "earlier IMG_3");
	EXPECT_EQ(namesIn(staging[0] / "replaced"), (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2"}));
}

// A load while a replacing save puts its files in place is told that a save into that folder is
// in progress and the files may be a mix of two.
TEST(SaveTarget, ALoadDuringALiveSaveSaysItIsInProgress)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2"};
	TempFolder folder("tessaron-save-live");
	std::filesystem::path const target = folder / "t";
	writeMarkedFiles(target, names, "earlier");
	int placing[2] = {-1, -1};
	int release[2] = {-1, -1};
	ASSERT_EQ(::pipe(placing), 0);
	ASSERT_EQ(::pipe(release), 0);
	pid_t const child = ::fork();
	if (child == 0)
	{
		Dicom::ErrorRecorder childRecorder;
		Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Replace);
		staged.setStepHook([&](Step step, std::string const& path) {
			if (step != Step::MovedIn || Filesystem::Path(path).filename() != "IMG_1")
				return;
			char byte = 0;
			if (::write(placing[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1)
				::_exit(3);
		});
		if (!staged.prepare(childRecorder))
			::_exit(1);
		for (std::string const& name : names)
			writeStaged(staged, name, "later " + std::string(name));
		::_exit(staged.commit(childRecorder) ? 0 : 2);
	}
	char byte = 0;
	ASSERT_EQ(::read(placing[0], &byte, 1), 1);
	std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
	std::string const told = staging.size() == 1 ? Dicom::SaveTarget::unfinishedSaveText(staging[0].string()) : "";
	EXPECT_EQ(::write(release[1], &byte, 1), 1);
	int status = 0;
	::waitpid(child, &status, 0);
	for (int descriptor : {placing[0], placing[1], release[0], release[1]})
		::close(descriptor);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(told, "A save into '" + target.string() + "' is in progress: the files there may be a mix of two saves until it ends");
}

// The trust rule: a leftover of the temporary folders' form that is another user's, or that others
// may write, is left exactly as it is, whatever its journal says; a load and the save beside it
// name it in one sentence by its owner and its folder.
TEST(SaveTarget, ALeftoverThatIsNotTheUsersAloneIsLeftAsItIsAndNamed)
{
	struct Case
	{
		char const* what;
		uid_t owner;
		std::filesystem::perms mode;
	};
	Case const cases[] = {{"another user's", 65534, std::filesystem::perms::owner_all},
	                      {"the user's, which others may write", ::getuid(),
	                       std::filesystem::perms::owner_all | std::filesystem::perms::group_all}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-foreign");
		std::filesystem::permissions(folder.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
		std::filesystem::path const victim = folder / "victim.txt";
		std::ofstream(victim) << "the user's";
		struct stat status = {};
		ASSERT_EQ(::stat(victim.c_str(), &status), 0);
		std::filesystem::path const leftover = folder / ".tessaron-save-1-0123456789ab";
		std::filesystem::create_directory(leftover);
		std::ofstream(leftover / ".tessaron-save.lock")
		    << "/target .\n/placed " << status.st_dev << " " << status.st_ino << " " << status.st_size << " "
		    << static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec << " victim.txt\n";
		for (std::filesystem::path const& path : {leftover, leftover / ".tessaron-save.lock"})
			ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
		std::filesystem::permissions(leftover, c.mode);

		std::string const named = "A save by uid " + std::to_string(c.owner) + " did not finish in '" + folder.path().string() +
		                          "' (its temporary folder is '" + leftover.string() + "'); the files here may be a mixed set";
		EXPECT_EQ(nextSaveMessages(folder.path()), std::vector<std::string>{named});
		EXPECT_EQ(contentOf(victim), "the user's");
		EXPECT_EQ(namesIn(leftover), std::vector<std::string>{".tessaron-save.lock"});
		EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(leftover.string()), named);
	}
}

// A replacing save cut short after it moved its second earlier file aside, whose name the user
// then gives a new file: a load says which earlier files the next save puts back and which stay
// aside, and the next save does so.
TEST(SaveTarget, ALoadSaysWhichEarlierFilesTheNextSavePutsBack)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2", "IMG_3"};
	TempFolder folder("tessaron-save-put-back");
	std::filesystem::path const target = folder / "t";
	std::filesystem::path const staging = replacingSaveLeftover(target, names, at(Step::MovedAside, "IMG_1"));
	ASSERT_FALSE(staging.empty());
	std::ofstream(target / "IMG_1") << "the user's new IMG_1";
	std::string const aside = (staging / "replaced").string();
	EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging.string()),
	          "An earlier save into '" + target.string() + "' did not finish: 1 of its 4 files is in place there ('IMG_0'), and the 2 "
	          "earlier files it moved aside are in '" + aside + "' ('IMG_0', 'IMG_1'); the next save into that folder takes its files out "
	          "and puts back 1 earlier file ('IMG_0'); the 1 earlier file ('IMG_1') stays aside, as its name holds another file");
	std::string const earlier = "An earlier save into '" + target.string() + "' ended before it finished";
	EXPECT_EQ(nextSaveMessages(target),
	          (std::vector<std::string>{earlier + ": the 1 file it had put in place ('IMG_0') was taken out and the 1 earlier file it had "
	                                              "moved aside ('IMG_0') was put back",
	                                    earlier + ", and 1 earlier file it had moved aside cannot be put back, as its name holds another "
	                                              "file: it stays in '" + aside + "': 'IMG_1'"}));
	EXPECT_EQ(contentOf(target / "IMG_0"), "earlier IMG_0");
	EXPECT_EQ(contentOf(target / "IMG_1"), "the user's new IMG_1");
	EXPECT_EQ(contentOf(aside + "/IMG_1"), "earlier IMG_1");
}

// After a settle that put the target back as it was, a save that then fails before its own commit
// says that nothing of it reached the target and that the target is as it was before the earlier
// save, not that nothing at the target was changed.
TEST(SaveTarget, ASaveThatFailsAfterASettleSaysWhatItLeftAtTheTarget)
{
	TempFolder folder("tessaron-save-settled-then-failed");
	std::filesystem::path const target = folder / "t";
	std::filesystem::create_directories(target);
	ASSERT_EQ(cutShortSave(target, Dicom::ExistingFiles::Keep, {"IMG_0", "IMG_1"}, at(Step::MovedIn, "IMG_0")), 0);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	Dicom::SaveTarget next(target.string(), true, Dicom::ExistingFiles::Keep);
	ASSERT_TRUE(next.prepare(recorder)) << errors.describe();
	std::string const written = next.stage("IMG_0").path();
	EXPECT_FALSE(next.commit(recorder));
	ASSERT_EQ(errors.count(Dicom::Error::Failure), 1u) << errors.describe();
	EXPECT_EQ(errors.errors.back().message, "Could not save file: '" + (target / "IMG_0").string() + "' was written as '" + written +
	                                            "', which is gone (removed by someone else); nothing of this save reached the target, "
	                                            "which is as it was before the earlier save that ended before it finished");
	EXPECT_TRUE(namesIn(target).empty() || namesIn(target).size() == 1u);
}

// A clean-up whose folder cannot be removed for another reason than files arriving (here the user
// may not write the folder it stands in) gives that reason, and does not say that files keep
// arriving; of a folder whose files it removed it names them, of an empty one it says only that it
// could not remove it.
TEST(SaveTarget, ACleanUpThatCannotRemoveTheFolderGivesTheSystemsReason)
{
	struct Case
	{
		char const* what;
		std::function<void(std::filesystem::path const& target)> leave;   ///< run as nobody
		std::function<std::string(std::string const& staging)> told;      ///< what the next save says of it
	};
	Case const cases[] = {
	    {"a temporary folder with a written file",
	     [](std::filesystem::path const& target) {
		     inChild([&] {
			     Dicom::ErrorRecorder childRecorder;
			     Dicom::SaveTarget staged(target.string(), true, Dicom::ExistingFiles::Keep);
			     if (!staged.prepare(childRecorder))
				     ::_exit(1);
			     writeStaged(staged, "IMG_0", "IMG_0");
			     ::_exit(0);
		     });
	     },
	     [](std::string const& staging) {
		     return "Removed 2 files ('IMG_0', '.tessaron-save.lock') from '" + staging +
		            "', the temporary folder of an earlier save that seemed to have ended, but not the folder (Permission denied)";
	     }},
	    {"an empty temporary folder",
	     [](std::filesystem::path const& target) { ::mkdir((target / ".tessaron-save-1-0123456789ab").c_str(), 0700); },
	     [](std::string const& staging) {
		     return "Could not remove '" + staging + "', the temporary folder of an earlier save that seemed to have ended (Permission denied)";
	     }},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-clean-up-denied");
		std::filesystem::path const target = folder / "t";
		std::filesystem::create_directories(target);
		for (std::filesystem::path const& path : {folder.path(), target})
			ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
		std::filesystem::path const report = folder / "messages.txt";
		ASSERT_EQ(asNobody([&] {
			          c.leave(target);
			          if (stagingFoldersIn(target).size() != 1 || ::chmod(target.c_str(), 0555) != 0)
				          ::_exit(4);
			          std::vector<std::string> const messages = nextSaveMessages(target);
			          ::chmod(target.c_str(), 0755);
			          std::ofstream(report) << lines(messages);
		          }),
		          0);
		std::vector<std::filesystem::path> const staging = stagingFoldersIn(target);
		ASSERT_EQ(staging.size(), 1u);
		EXPECT_EQ(contentOf(report), c.told(staging[0].string()) + "\nCould not save file: no temporary folder can be made in '" +
		                                 target.string() + "' (Permission denied); nothing at the target was changed\n");
	}
}

// A replacing save of 24 files cut short after it put its 11th in place, so that "replaced" holds
// 11 earlier files and 13 written files are left, whose journal is then gone, empty or cannot be
// read: a load and the next save beside it say so in one sentence that names the damage, the
// earlier files and the files left, and what the user can do with each; the save leaves everything
// as it is.
TEST(SaveTarget, ALeftoverWhoseJournalCannotBeReadIsNamedWithTheEarlierFilesItHolds)
{
	struct Case
	{
		char const* what;
		std::function<void(std::filesystem::path const& lock)> damage;
		char const* told;   ///< what is said of the journal
	};
	Case const cases[] = {
	    {"a lock file beyond a journal's size",
	     [](std::filesystem::path const& lock) { std::filesystem::resize_file(lock, (std::uintmax_t(64) << 20) + 1); },
	     "is too large for a journal"},
	    {"a lock file replaced by a folder",
	     [](std::filesystem::path const& lock) {
		     std::filesystem::remove(lock);
		     std::filesystem::create_directory(lock);
	     },
	     "is not a file"},
	    {"a lock file that is gone", [](std::filesystem::path const& lock) { std::filesystem::remove(lock); }, "is missing"},
	    {"a lock file emptied", [](std::filesystem::path const& lock) { std::filesystem::resize_file(lock, 0); }, "is empty"},
	    {"a lock file of NUL bytes",
	     [](std::filesystem::path const& lock) {
		     std::uintmax_t const size = std::filesystem::file_size(lock);
		     std::filesystem::resize_file(lock, 0);
		     std::filesystem::resize_file(lock, size);
	     },
	     "is empty"},
	};
	std::vector<std::string> names;
	for (int i = 0; i < 24; ++i)
		names.push_back((i < 10 ? "IMG_0" : "IMG_") + std::to_string(i));
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-damaged-journal");
		std::filesystem::path const target = folder / "t";
		std::filesystem::path const staging = replacingSaveLeftover(target, names, at(Step::MovedIn, "IMG_10"));
		ASSERT_FALSE(staging.empty());
		c.damage(staging / ".tessaron-save.lock");
		std::string const aside = (staging / "replaced").string();
		std::string const earlierNames = "'IMG_00', 'IMG_01', 'IMG_02', 'IMG_03', 'IMG_04', 'IMG_05', 'IMG_06', 'IMG_07', 'IMG_08', "
		                                 "'IMG_09' and 1 more";
		std::string const leftNames = "'IMG_11', 'IMG_12', 'IMG_13', 'IMG_14', 'IMG_15', 'IMG_16', 'IMG_17', 'IMG_18', 'IMG_19', "
		                              "'IMG_20' and 3 more";

		std::string const told = "An earlier save did not finish in '" + target.string() + "', and its journal '" + staging.string() +
		                         "/.tessaron-save.lock' " + c.told + ", so nothing tells where the 11 earlier files it moved aside belong: "
		                         "they are in '" + aside + "' (" + earlierNames +
		                         ") and the files here may be a mixed set: look at them and move each back where it belongs; the other 13 "
		                         "files in '" + staging.string() + "' (" + leftNames +
		                         ") are not loaded from there: they are copies that save wrote, to be removed with the folder";
		EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging.string()), told);
		std::vector<std::string> const warnings = loadWarnings(target);
		EXPECT_EQ(std::count(warnings.begin(), warnings.end(), told), 1) << lines(warnings);

		EXPECT_EQ(nextSaveMessages(target), std::vector<std::string>{told});
		EXPECT_EQ(namesIn(staging / "replaced").size(), 11u);
		EXPECT_TRUE(std::filesystem::exists(staging / "IMG_11"));
		for (int i = 0; i < 24; ++i)
			EXPECT_EQ(contentOf(target / names[i]), (i < 11 ? "later " : "earlier ") + names[i]);
	}
}

// A replacing save cut short before any file of it stayed in place, whose earlier files' names then
// hold other files: a load says in one sentence that the next save cannot put them back and why,
// for one file and for several.
TEST(SaveTarget, ALoadSaysWhenTheNextSaveCannotPutTheEarlierFilesBack)
{
	struct Case
	{
		char const* what;
		char const* cutAt;   ///< the earlier file whose move aside ends the save
		std::string told;    ///< after "the ", what the load says of the earlier files
	};
	Case const cases[] = {
	    {"one earlier file", "IMG_0", "1 earlier file it moved aside is in '%' ('IMG_0'); the next save into that folder cannot put it back, "
	                                  "as its name holds another file"},
	    {"two earlier files", "IMG_1", "2 earlier files it moved aside are in '%' ('IMG_0', 'IMG_1'); the next save into that folder "
	                                   "cannot put them back, as their names hold other files"},
	};
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2"};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		TempFolder folder("tessaron-save-names-taken");
		std::filesystem::path const target = folder / "t";
		std::filesystem::path const staging = replacingSaveLeftover(target, names, at(Step::MovedAside, c.cutAt));
		ASSERT_FALSE(staging.empty());
		// The user's own files take the names: one written over the save's file, one new.
		std::ofstream(target / "IMG_0") << "the user's new IMG_0";
		std::ofstream(target / "IMG_1") << "the user's new IMG_1";
		std::string told = c.told;
		told.replace(told.find('%'), 1, (staging / "replaced").string());
		EXPECT_EQ(Dicom::SaveTarget::unfinishedSaveText(staging.string()),
		          "An earlier save into '" + target.string() + "' did not finish: the " + told);
	}
}

// A settle that put an interrupted save's files out and the earlier files back makes the target
// folder and "replaced" durable before it removes the journal that records them.
TEST(SaveTarget, ASettleMakesWhatItPutBackDurableBeforeItsJournalGoes)
{
	std::vector<std::string> const names{"IMG_0", "IMG_1", "IMG_2"};
	TempFolder folder("tessaron-save-settle-durable");
	std::filesystem::path const target = folder / "t";
	std::filesystem::path const staging = replacingSaveLeftover(target, names, at(Step::MovedIn, "IMG_1"));
	ASSERT_FALSE(staging.empty());

	std::vector<std::pair<Step, std::string>> steps;
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	{
		Dicom::SaveTarget next((target / "x.dcm").string(), false, Dicom::ExistingFiles::Keep);
		next.setStepHook([&steps](Step step, std::string const& path) { steps.emplace_back(step, path); });
		ASSERT_TRUE(next.prepare(recorder)) << errors.describe();
	}
	auto const index = [&steps](Step step, std::string const& path) {
		auto const found = std::find(steps.begin(), steps.end(), std::make_pair(step, path));
		return found == steps.end() ? std::ptrdiff_t(-1) : found - steps.begin();
	};
	std::ptrdiff_t const journalGone = index(Step::CleanedFiles, staging.string());
	ASSERT_GE(journalGone, 0);
	for (std::string const& synced : {target.string(), (staging / "replaced").string()})
	{
		std::ptrdiff_t const at = index(Step::Synced, synced);
		EXPECT_GE(at, 0) << synced;
		EXPECT_LT(at, journalGone) << synced;
	}
	for (std::string const& name : names)
		EXPECT_EQ(contentOf(target / name), "earlier " + name);
}

// Someone removes a live save's temporary folder while its files are written: the save fails
// naming that folder and saying that nothing at the target was changed.
TEST(SaveDatasets, ATemporaryFolderRemovedMidSaveIsNamed)
{
	TempFolder folder("tessaron-save-removed-staging");
	std::filesystem::path const target = folder / "slices";
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	SeriesSpec spec = SeriesSpec::ct(128, 128, 30);
	for (int k = 0; k < spec.numSlices(); ++k)
		datasets.push_back(TestSupport::makeSliceDataset(spec, k));
	std::filesystem::path removed;
	ProgressWithInterloper progress([&] {
		std::vector<std::filesystem::path> const staging = stagingFoldersIn(folder.path());
		ASSERT_EQ(staging.size(), 1u);
		removed = staging[0];
		std::filesystem::remove_all(removed);
	});
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	EXPECT_EQ(Dicom::saveDatasets(raw(datasets), fileUrl(target), recorder, Dicom::Compression::Jpeg2000Lossless, 90, "", &progress), 0);
	ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
	EXPECT_EQ(errors.errors[0].message, "Could not save file: the temporary folder '" + removed.string() +
	                                        "' was removed by someone else while the files were written; nothing at the target was "
	                                        "changed");
	EXPECT_TRUE(namesIn(folder.path()).empty());
}

TEST(SaveDatasets, PacsWithoutAnsweringPeerReportsConnectionFailure)
{
	ScopedSettingsStore settings;
	auto datasets = smallDatasets(2);
	Dicom::ErrorRecorder recorder;
	RecordedErrors errors(recorder);
	std::string const url = "pacs://127.0.0.1:" + std::to_string(PacsTest::freePort()) + "/NOBODY";
	EXPECT_EQ(Dicom::saveDatasets(raw(datasets), Filesystem::Url(url), recorder, Dicom::Compression::LittleEndianExplicit, 90, ""), 0);
	EXPECT_EQ(errors.count("Could not connect to PACS instance."), 1) << errors.describe();
	EXPECT_EQ(errors.count(Dicom::Error::ConnectionFailed, Dicom::Error::Failure), 1u);
	EXPECT_GE(errors.count(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning), 1u) << errors.describe();
}

TEST(SaveDatasets, StoresAnExportedSeriesOnAPacsThatDecodesIt)
{
	ScopedSettingsStore settings;
	PacsTest::OrthancPeer peer;
	std::string const why = peer.start();
	if (!why.empty())
		GTEST_FAIL() << why;
	SeriesSpec const spec = obliqueCt();
	for (Dicom::Compression compression : {Dicom::Compression::LittleEndianExplicit, Dicom::Compression::Jpeg2000Lossless})
	{
		auto original = loadSpec(spec);
		ASSERT_TRUE(original);
		Dicom::ErrorRecorder recorder;
		RecordedErrors errors(recorder);
		auto datasets = Dicom::exportToDataset(*original, recorder, Dicom::ExportFileType::Folder);
		ASSERT_EQ(datasets.size(), 4u);
		std::string const url = "pacs://127.0.0.1:" + std::to_string(peer.port) + "/ORTHANC";
		EXPECT_EQ(Dicom::saveDatasets(raw(datasets), Filesystem::Url(url), recorder, compression, 90, ""), 1) << errors.describe();
	}
	ASSERT_EQ(peer.instanceCount(), 8);

	// What the peer keeps decodes to the values we sent.
	TESSARON_REQUIRE_PYTHON_MODULE("gdcm");
	TempFolder folder("tessaron-pacs");
	std::string const base = "http://127.0.0.1:" + std::to_string(peer.httpPort);
	std::string const list = PacsTest::run("curl -s " + base + "/instances");
	std::vector<std::filesystem::path> files;
	for (std::size_t at = list.find('"'); at != std::string::npos; at = list.find('"', list.find('"', at + 1) + 1))
	{
		std::string const id = list.substr(at + 1, list.find('"', at + 1) - at - 1);
		files.push_back(folder / (id + ".dcm"));
		PacsTest::run("curl -s -o '" + files.back().string() + "' " + base + "/instances/" + id + "/file");
	}
	ASSERT_EQ(files.size(), 8u);
	std::string failure;
	for (auto const& file : files)
	{
		auto const values = pydicomValues({file}, &failure);
		ASSERT_EQ(values.size(), 1u) << failure;
		auto const& [position, slice] = *values.begin();
		int const k = static_cast<int>(std::lround((position - spec.imagePosition(0).dot(spec.normal())) / spec.spacingBetweenSlices));
		ASSERT_EQ(slice.size(), 24u * 32u);
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 32; ++x)
				ASSERT_EQ(slice[static_cast<std::size_t>(y * 32 + x)], spec.modalityValue(x, y, k)) << file << " " << x << "," << y;
	}
}
