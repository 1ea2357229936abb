// DICOMDIR files as they come on real media: File IDs in upper case over a medium mounted or
// copied in lower case, File IDs that try to leave the medium, and links between the directory
// records that are broken.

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
	/// Reads DICOMDIR locations with the plug-in's IO algorithms.
	class DicomdirReading : public testing::Test
	{
	protected:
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

		static int totalSlices(OwningDataList const& output)
		{
			int total = 0;
			for (auto const& [uid, slices] : slicesBySeries(output))
				total += slices;
			return total;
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

		ScopedSettingsStore store;
		DicomAlgorithmFactory factory;
		TestSupport::TempFolder folder{"tessaron-media"};
	};

	class DicomdirMedia : public DicomdirReading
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

		std::map<std::string, int> expectedSlices() const
		{
			return {{series[0].seriesInstanceUid, 3}, {series[1].seriesInstanceUid, 2}};
		}

		std::vector<SeriesSpec> series;
	};

	/// pydicom's DICOMDIR (2 patients, 6 studies, 13 series, 31 images), its variants and the files
	/// they name, copied for the test to change.
	class PydicomDicomdir : public DicomdirReading
	{
	protected:
		void SetUp() override
		{
			TESSARON_REQUIRE_FILE(TestSupport::pydicomDicomdirTests());
			fs::copy(TestSupport::pydicomDicomdirTests(), copy(), fs::copy_options::recursive);
		}

		fs::path copy() const { return folder / "dicomdirtests"; }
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

TEST_F(PydicomDicomdir, SoundVariantsLoadEveryImageAndSayNothingAboutTheirLinks)
{
	// Byte orders, implicit VR, zero offsets left out, records stored out of tree order.
	for (char const* name : {"DICOMDIR", "DICOMDIR-bigEnd", "DICOMDIR-implicit", "DICOMDIR-nooffset", "DICOMDIR-reordered"})
	{
		SCOPED_TRACE(name);
		auto algorithm = reader("DICOM.DicomIOAlgorithmFile");
		OwningDataList output = load(*algorithm, (copy() / name).string());
		EXPECT_EQ(algorithm->status(), 0);
		EXPECT_EQ(totalSlices(output), 31);
		auto const errors = algorithm->caughtErrors();
		EXPECT_TRUE(std::none_of(errors.begin(), errors.end(),
		                         [](Dicom::Error const& e) { return e.message.find("DICOMDIR") != std::string::npos; }))
		    << describe(errors);
	}
}

TEST_F(PydicomDicomdir, BrokenLinksAreNamedAndNotFollowed)
{
	// Records of pydicom's DICOMDIR by offset: 396 the first PATIENT (7 images below it, next 3126
	// the second PATIENT), 856 the first IMAGE, 3236 the first STUDY of the second patient (7
	// images; next 5376 a STUDY with 17 images behind it), 4176 and 5136 the first and the last of
	// the 5 IMAGE records of one series.
	struct Case
	{
		char const* what;
		std::size_t record;    // where the changed link is searched from (0: the root link)
		DcmTagKey link;
		std::uint32_t value;
		int slices;
		std::vector<std::string> warnings;    // each is the start of one Warning, after "DICOMDIR <path>"
	};
	std::vector<Case> const cases = {
	    {"a series' last image leads back to its first", 5136, DCM_OffsetOfTheNextDirectoryRecord, 4176, 31,
	     {": directory record 25 (IMAGE at offset 5136): Offset of the Next Directory Record (0004,1400) 4176 leads to "
	      "directory record 21 (IMAGE at offset 4176), which is already reached (a loop, or a second link to it); the link "
	      "is not followed"}},
	    {"an image has its patient as lower level", 856, DCM_OffsetOfReferencedLowerLevelDirectoryEntity, 396, 31,
	     {": directory record 4 (IMAGE at offset 856): Offset of Referenced Lower-Level Directory Entity (0004,1420) 396 "
	      "leads to directory record 1 (PATIENT at offset 396), which is already reached"}},
	    {"a study's next points into the middle of the next study", 3236, DCM_OffsetOfTheNextDirectoryRecord, 5380, 14,
	     {": directory record 16 (STUDY at offset 3236): Offset of the Next Directory Record (0004,1400) 5380 points into "
	      "the middle of directory record 26 (STUDY at offset 5376); the link is not followed",
	      ": 27 of 52 directory records are reached by no link and not followed (the first: directory record 26 (STUDY at "
	      "offset 5376))"}},
	    {"the first patient's next points beyond the end", 396, DCM_OffsetOfTheNextDirectoryRecord, 99999, 7,
	     {": directory record 1 (PATIENT at offset 396): Offset of the Next Directory Record (0004,1400) 99999 points "
	      "beyond the end of the file (11116 bytes); the link is not followed",
	      ": 38 of 52 directory records are reached by no link"}},
	    {"the root link points beyond the end", 0, DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity, 20000, 0,
	     {": Offset of the First Directory Record of the Root Directory Entity (0004,1200) 20000 points beyond the end of "
	      "the file (11116 bytes); the link is not followed",
	      ": 52 of 52 directory records are reached by no link"}},
	    {"the root link points before the first record", 0, DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity, 200,
	     0, {": Offset of the First Directory Record of the Root Directory Entity (0004,1200) 200 points to no directory record"}},
	};
	fs::path const dicomdir = copy() / "DICOMDIR";
	fs::path const pristine = folder / "DICOMDIR.orig";
	fs::copy_file(dicomdir, pristine);
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		fs::copy_file(pristine, dicomdir, fs::copy_options::overwrite_existing);
		TestSupport::patchDicomdirOffset(dicomdir, c.record, c.link, c.value);

		auto algorithm = reader("DICOM.DicomIOAlgorithmFile");
		OwningDataList output = load(*algorithm, dicomdir.string());
		EXPECT_EQ(algorithm->status(), c.slices > 0 ? 0 : 1);
		EXPECT_EQ(totalSlices(output), c.slices);
		auto const errors = algorithm->caughtErrors();
		for (std::string const& warning : c.warnings)
			EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](Dicom::Error const& e) {
				return e.type == Dicom::Error::Warning && e.message.rfind("DICOMDIR " + dicomdir.string() + warning, 0) == 0;
			})) << warning << "\n" << describe(errors);
	}
}

TEST_F(PydicomDicomdir, ADirectoryWithoutRecordsOrPatientsSaysSo)
{
	struct Case
	{
		char const* name;
		std::vector<std::string> warnings;    // each after "DICOMDIR <path>"
	};
	// pydicom's variant without PATIENT records holds them with an invalid type, and its root link
	// leads to an IMAGE record: nothing loads, and the reasons are given.
	std::vector<Case> const cases = {
	    {"DICOMDIR-empty.dcm", {" holds no directory records"}},
	    {"DICOMDIR-nopatient",
	     {" has no PATIENT record",
	      ": 1 IMAGE record is not at the image level (the fourth, below patient, study and series) and not followed (the "
	      "first: directory record 1 (IMAGE at offset 396) at level 1)"}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		fs::path const dicomdir = copy() / c.name;
		auto algorithm = reader("DICOM.DicomIOAlgorithmFile");
		OwningDataList output = load(*algorithm, dicomdir.string());
		EXPECT_EQ(algorithm->status(), 1);
		EXPECT_TRUE(output.empty());
		auto const errors = algorithm->caughtErrors();
		for (std::string const& warning : c.warnings)
			EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](Dicom::Error const& e) {
				return e.type == Dicom::Error::Warning && e.message == "DICOMDIR " + dicomdir.string() + warning;
			})) << warning << "\n" << describe(errors);
	}
}

TEST_F(PydicomDicomdir, BeyondTenBrokenLinksAreCounted)
{
	// Every IMAGE record of pydicom's DICOMDIR gets a lower level beyond the end of the file.
	fs::path const dicomdir = copy() / "DICOMDIR";
	for (std::size_t record : {856, 1220, 1582, 2160, 2400, 2642, 2884, 3556, 3800, 4176, 4416, 4656, 4896, 5136, 5712, 6088,
	                           6664, 7040, 7282, 7524, 8096, 8468, 8708, 8948, 9324, 9580, 9836, 10092, 10348, 10604, 10860})
		TestSupport::patchDicomdirOffset(dicomdir, record, DCM_OffsetOfReferencedLowerLevelDirectoryEntity, 99999);

	auto algorithm = reader("DICOM.DicomIOAlgorithmFile");
	OwningDataList output = load(*algorithm, dicomdir.string());
	EXPECT_EQ(totalSlices(output), 31);
	auto const errors = algorithm->caughtErrors();
	EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
	                        [](Dicom::Error const& e) { return e.message.find(" 99999 points beyond the end") != std::string::npos; }),
	          10)
	    << describe(errors);
	EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](Dicom::Error const& e) {
		return e.type == Dicom::Error::Warning && e.message == "DICOMDIR " + dicomdir.string() + ": 21 more broken links are not followed";
	})) << describe(errors);
}
