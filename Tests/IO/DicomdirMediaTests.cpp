// DICOMDIR files as they come on real media: File IDs in upper case over a medium mounted or
// copied in lower case, and File IDs that try to leave the medium.

#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomIOAlgorithm.h>

#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcddirif.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <dcmtk/dcmdata/dcdirrec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

using namespace Tessaron;
using TestSupport::SeriesSpec;
namespace fs = std::filesystem;

namespace
{
	class DicomdirMedia : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// Two series, as a media writer lays them out: DICOM\ST000001\SE00000n\IM00000m.
			series = {SeriesSpec::ct(8, 8, 3), SeriesSpec::ct(8, 8, 2)};
			std::vector<std::string> fileIds;
			for (std::size_t s = 0; s < series.size(); ++s)
				for (int k = 0; k < series[s].slices; ++k)
				{
					std::string const fileId = "DICOM/ST000001/SE00000" + std::to_string(s + 1) + "/IM00000" + std::to_string(k + 1);
					fs::create_directories((medium() / fileId).parent_path());
					TestSupport::writeSlice(series[s], k, medium() / fileId);
					fileIds.push_back(fileId);
				}
			DicomDirInterface writer;
			writer.enableInventMode(OFTrue);
			ASSERT_TRUE(writer.createNewDicomDir(DicomDirInterface::AP_GeneralPurpose, (medium() / "DICOMDIR").c_str(), "MEDIUM").good());
			for (std::string const& fileId : fileIds)
				ASSERT_TRUE(writer.addDicomFile(fileId.c_str(), medium().c_str()).good()) << fileId;
			ASSERT_TRUE(writer.writeDicomDir().good());
		}

		fs::path medium() const { return folder / "medium"; }

		/// Renames every entry of the medium to lower case, deepest first.
		void lowerCaseMedium()
		{
			std::vector<fs::path> entries;
			for (auto const& entry : fs::recursive_directory_iterator(medium()))
				entries.push_back(entry.path());
			std::sort(entries.begin(), entries.end(), [](fs::path const& a, fs::path const& b) { return a.string() > b.string(); });
			for (fs::path const& entry : entries)
			{
				std::string name = entry.filename().string();
				std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
				fs::rename(entry, entry.parent_path() / name);
			}
		}

		/// Slices loaded per Series Instance UID.
		static std::map<std::string, int> slicesBySeries(OwningDataList const& output)
		{
			std::map<std::string, int> slices;
			for (auto const& data : output)
				if (auto const* set = dynamic_cast<SharedImageSet const*>(data.get()))
				{
					auto const* info = set->components().get<ImageInfoDataComponent>();
					std::string const uid = info ? info->seriesInstanceUid : std::string();
					for (int i = 0; i < set->size(); ++i)
						slices[uid] += set->get(i)->descriptor().slices;
				}
			return slices;
		}

		OwningDataList load(DicomIoAlgorithm& algorithm, std::string const& location)
		{
			algorithm.setLocation(location);
			algorithm.compute();
			return algorithm.takeOutput();
		}

		std::unique_ptr<DicomIoAlgorithm> reader(std::string const& identifier)
		{
			std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm(identifier, DataList());
			auto* io = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
			EXPECT_NE(io, nullptr) << identifier;
			algorithm.release();
			return std::unique_ptr<DicomIoAlgorithm>(io);
		}

		std::map<std::string, int> expectedSlices() const
		{
			return {{series[0].seriesInstanceUid, 3}, {series[1].seriesInstanceUid, 2}};
		}

		ScopedSettingsStore store;
		DicomAlgorithmFactory factory;
		TestSupport::TempFolder folder{"tessaron-media"};
		std::vector<SeriesSpec> series;
	};

	std::string describe(std::vector<Dicom::Error> const& errors)
	{
		std::string text;
		for (auto const& e : errors)
			text += "[" + std::to_string(e.type) + "] " + e.message + "\n";
		return text;
	}
}

TEST_F(DicomdirMedia, LowerCaseMediumLoadsThroughItsUpperCaseFileIds)
{
	lowerCaseMedium();
	ASSERT_TRUE(fs::exists(medium() / "dicomdir"));
	ASSERT_TRUE(fs::exists(medium() / "dicom/st000001/se000002/im000002"));

	// The DICOMDIR as the location: both series, not one record (not even about the DICOMDIR itself).
	auto algorithm = reader("DICOM.DicomIOAlgorithmFile");
	OwningDataList output = load(*algorithm, (medium() / "dicomdir").string());
	EXPECT_EQ(algorithm->status(), 0);
	EXPECT_EQ(slicesBySeries(output), expectedSlices());
	EXPECT_TRUE(algorithm->caughtErrors().empty()) << describe(algorithm->caughtErrors());

	// The medium as a folder: the same series; the DICOMDIR met inside is skipped, and said so.
	auto folderReader = reader("DICOM.DicomIOAlgorithmFolder");
	output = load(*folderReader, medium().string());
	EXPECT_EQ(folderReader->status(), 0);
	EXPECT_EQ(slicesBySeries(output), expectedSlices());
	auto const errors = folderReader->caughtErrors();
	ASSERT_EQ(errors.size(), 1u) << describe(errors);
	EXPECT_EQ(errors[0].type, Dicom::Error::Minor);
	EXPECT_EQ(errors[0].message, "Ignoring DICOMDIR " + (medium() / "dicomdir").string());
}

TEST_F(DicomdirMedia, FileIdsThatLeaveTheMediumOrBreakTheRulesAreRefused)
{
	// A file beside the medium, of another series: it must never be read.
	SeriesSpec secret = SeriesSpec::ct(8, 8, 1);
	fs::create_directories(folder / "OUTSIDE");
	TestSupport::writeSlice(secret, 0, folder / "OUTSIDE" / "SECRET");
	fs::create_directories(medium() / "A" / "B" / "C" / "D" / "E" / "F" / "G" / "H");
	TestSupport::writeSlice(secret, 0, medium() / "A/B/C/D/E/F/G/H/SECRET");
	TestSupport::writeSlice(secret, 0, medium() / "SECRET.DCM");

	std::vector<std::string> const badIds = {
	    "..\\OUTSIDE\\SECRET",
	    "DICOM\\..\\..\\OUTSIDE\\SECRET",
	    "DICOM/../../OUTSIDE/SECRET",    // one component holding what the road would take for separators
	    ".\\..\\OUTSIDE\\SECRET",
	    "DICOM\\\\..\\..\\OUTSIDE\\SECRET",
	    "A\\B\\C\\D\\E\\F\\G\\H\\SECRET",    // nine components
	    "SECRET.DCM",
	};
	fs::path const dicomdirPath = medium() / "DICOMDIR";
	fs::path const pristine = folder / "DICOMDIR.orig";
	fs::copy_file(dicomdirPath, pristine);
	for (std::string const& badId : badIds)
	{
		SCOPED_TRACE(badId);
		fs::copy_file(pristine, dicomdirPath, fs::copy_options::overwrite_existing);
		{
			DcmDicomDir dicomdir(dicomdirPath.c_str());
			DcmDirectoryRecord* record = &dicomdir.getRootRecord();
			for (int level = 0; level < 4; ++level)
			{
				record = record->nextSub(nullptr);
				ASSERT_NE(record, nullptr);
			}
			ASSERT_EQ(record->getRecordType(), ERT_Image);
			ASSERT_TRUE(record->putAndInsertString(DCM_ReferencedFileID, badId.c_str()).good());
			ASSERT_TRUE(dicomdir.write().good());
		}

		auto algorithm = reader("DICOM.DicomIOAlgorithmFile");
		OwningDataList output = load(*algorithm, dicomdirPath.string());
		EXPECT_EQ(algorithm->status(), 0);
		std::map<std::string, int> expected = expectedSlices();
		expected[series[0].seriesInstanceUid] -= 1;    // the record that was changed
		EXPECT_EQ(slicesBySeries(output), expected);
		auto const errors = algorithm->caughtErrors();
		EXPECT_EQ(errors.size(), 1u) << describe(errors);
		EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](Dicom::Error const& e) {
			return e.type == Dicom::Error::Warning && e.message.find(dicomdirPath.string()) != std::string::npos &&
			       e.message.find("'" + badId + "'") != std::string::npos;
		})) << describe(errors);
	}
}
