// The stand-alone writer: a loaded CT series written to a folder, one file and a PACS and read
// back; its settings, file names, writer choice and refusals.

#include <Dicom/DicomExport.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomWriter.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/ImageInfoDataComponent.h>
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

#include "WrittenFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <stdexcept>

using namespace Tessaron;
using namespace WrittenFiles;
using TestSupport::RecordedErrors;
using TestSupport::SeriesSpec;
using TestSupport::TempFolder;

namespace
{
	/// An oblique, non-square CT series of four slices, loaded through our loader.
	std::unique_ptr<SharedImageSet> loadedCt()
	{
		SeriesSpec spec = SeriesSpec::ct(24, 32, 4);
		spec.bitsStored = 12;
		spec.isSigned = false;
		spec.rescaleIntercept = -1024.0;
		spec.pixelSpacing = {0.7, 0.6};
		spec.spacingBetweenSlices = 2.5;
		double const a = 0.4;
		spec.orientation = {std::cos(a), 0.0, std::sin(a), 0.0, 1.0, 0.0};
		spec.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 900 + 37 * x + 21 * y + 55 * slice; };
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (int k = 0; k < spec.numSlices(); ++k)
			datasets.push_back(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, k).release()));
		DicomLoader loader(datasets, nullptr, std::vector<std::string>{});
		auto sets = loader.loadImages();
		return sets.size() == 1 ? std::move(sets.front()) : nullptr;
	}

	/// One 6x4 image of `slices` slices made on the host side; `modality` OTHER with one slice
	/// has only multi-frame writers.
	std::unique_ptr<SharedImageSet> hostImageSet(int slices, Data::Modality modality = Data::CT)
	{
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor descriptor(ImageDescriptor::Short, 6, 4, slices);
		descriptor.setSpacing(Vector3d(0.5, 0.75, 2.0), true);
		auto image = std::make_unique<SharedImage>(descriptor);
		for (std::size_t v = 0; v < image->mem()->descriptor().valueCount(); ++v)
			image->mem()->setValueDouble(v, static_cast<double>(v));
		set->add(std::move(image));
		set->setModality(modality);
		return set;
	}

	/// Throws for every frame, to see the writer's report of a failing extension.
	class ThrowingExtension : public Dicom::Extension
	{
	public:
		std::unique_ptr<Extension> clone() const override { return std::make_unique<ThrowingExtension>(*this); }
		std::string name() const override { return "Throwing"; }
		std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override { return {}; }
		void save(Dicom::FrameDescriptor const&, SharedImageSet const&) const override { throw std::runtime_error("broken on purpose"); }
	};
}

// Each case writes the same loaded series once with a fresh writer, checks the files on disk and
// their transfer syntax, reads them back, then saves a second time to a new place.
TEST(DicomWriter, WritesALoadedSeriesThatReadsBackEqual)
{
	auto original = loadedCt();
	ASSERT_TRUE(original);
	// One write: `type` and `compression` go to the writer, `format` to its file names when not
	// empty, and `transferSyntax` is the UID expected in every written file.
	struct Case
	{
		DicomWriter::Type type;
		DicomWriter::Compression compression;
		std::string format;
		std::string target;                 ///< relative to the temporary folder
		std::vector<std::string> files;     ///< written into `target`; empty: `target` is the file
		std::string transferSyntax;
		bool withProgress;
	};
	// Four slices need one digit, so the default format gives IMG_0 to IMG_3, while "CT$000$.dcm"
	// pads to three digits; the File case writes one file and must make the missing parents a and
	// b itself.
	for (Case const& c :
	     {Case{DicomWriter::Type::Folder, DicomWriter::Compression::LittleEndianExplicit, "", "new/series",
	           {"IMG_0", "IMG_1", "IMG_2", "IMG_3"}, "1.2.840.10008.1.2.1", false},
	      Case{DicomWriter::Type::Folder, DicomWriter::Compression::JpegLsLossless, "CT$000$.dcm", "series",
	           {"CT000.dcm", "CT001.dcm", "CT002.dcm", "CT003.dcm"}, "1.2.840.10008.1.2.4.80", true},
	      Case{DicomWriter::Type::File, DicomWriter::Compression::Jpeg2000Lossless, "", "a/b/volume.dcm", {}, "1.2.840.10008.1.2.4.90",
	           true}})
	{
		SCOPED_TRACE(c.target);
		TempFolder folder("tessaron-writer");
		ScriptedProgress progress;
		// Progress is passed in only some cases, so both paths are run; numActiveTasks() must be
		// zero after save, so each task opened during save is closed again.
		DicomWriter writer(original.get(), c.type, c.withProgress ? &progress : nullptr);
		RecordedErrors errors(writer);
		Properties settings;
		// The compression goes in as its integer value, which configure reads back into the enum.
		settings.setParam("compression", static_cast<int>(c.compression));
		if (!c.format.empty())
			settings.setParam("filenameFormat", c.format);
		writer.configure(&settings);

		// Datasets made beforehand may be changed; save writes them as they are.
		writer.createDatasets();
		for (auto const& pair : writer.datasets())
			pair.dataset->putAndInsertString(DCM_PatientName, "Written^ByTheWriter");

		std::filesystem::path const target = folder / c.target;
		// This save takes a plain path string; the second save below takes a Url, so both forms
		// are used.
		ASSERT_TRUE(writer.save(target.string())) << errors.describe();
		EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
		EXPECT_EQ(progress.numActiveTasks(), 0);

		// The writer keeps its datasets, in the written representation.
		ASSERT_EQ(writer.datasets().size(), c.files.empty() ? 1u : c.files.size());
		EXPECT_EQ(writer.isMultiFile(), !c.files.empty());
		for (auto const& pair : writer.datasets())
		{
			ASSERT_TRUE(pair.dataset && pair.iod);
			EXPECT_TRUE(pair.dataset->tagExists(DCM_PixelData));
		}

		{
			DcmFileFormat first;
			// The first file is the target itself for a single-file write, else the first expected
			// name inside the target folder.
			ASSERT_TRUE(first.loadFile((c.files.empty() ? target : target / c.files.front()).c_str()).good());
			OFString name;
			first.getDataset()->findAndGetOFString(DCM_PatientName, name);
			EXPECT_EQ(std::string(name.c_str()), "Written^ByTheWriter");
		}
		if (c.files.empty())
		{
			EXPECT_EQ(transferSyntaxOf(target), c.transferSyntax);
			// The parent folder a/b must hold only the written file and nothing beside it.
			EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{target.filename().string()});
		}
		else
		{
			// The folder must hold exactly the expected names and no others.
			ASSERT_EQ(namesIn(target), c.files);
			for (std::string const& name : c.files)
				EXPECT_EQ(transferSyntaxOf(target / name), c.transferSyntax) << name;
		}
		// Loads what was written and compares it with the series it came from.
		expectReadsBackEqual(target.string(), *original);

		// A second save writes the same datasets again (no new instances).
		std::filesystem::path const again = folder / "again";
		// The SOP Instance UID is taken before the second save so the two can be compared.
		std::string const firstInstance = [&] {
			OFString uid;
			writer.datasets().front().dataset->findAndGetOFString(DCM_SOPInstanceUID, uid);
			return std::string(uid.c_str());
		}();
		ASSERT_TRUE(writer.save(Filesystem::Url::fromLocalFile(again.string()))) << errors.describe();
		OFString uid;
		writer.datasets().front().dataset->findAndGetOFString(DCM_SOPInstanceUID, uid);
		// An equal UID shows that the second save wrote the same datasets again rather than new
		// instances.
		EXPECT_EQ(firstInstance, uid.c_str());
	}
}

// The digit count of the file numbers comes from the dataset count: 10 files need two digits
// (IMG_00 to IMG_09), 9 files need one (IMG_0 to IMG_8).
TEST(DicomWriter, NumbersFilesByTheDigitsOfTheDatasetCount)
{
	struct Case
	{
		int count;
		std::string format;
		std::string first, last;
		bool tooFewPlaceholders;
	};
	// "IMG_$0$.dcm" has one placeholder but 12 files need two, so a warning is logged and the
	// names run unpadded from IMG_0.dcm to IMG_11.dcm; "S$000$" with 3 files keeps its three
	// digits, S000 to S002.
	for (Case const& c : {Case{10, "", "IMG_00", "IMG_09", false}, Case{9, "", "IMG_0", "IMG_8", false},
	                      Case{12, "$$", "00", "11", false}, Case{12, "IMG_$0$.dcm", "IMG_0.dcm", "IMG_11.dcm", true},
	                      Case{3, "S$000$", "S000", "S002", false}})
	{
		SCOPED_TRACE(c.format + " x" + std::to_string(c.count));
		// A single image of `count` slices, written to a folder, gives one file per slice, which
		// the size check below relies on.
		auto set = hostImageSet(c.count);
		TempFolder folder("tessaron-writer-names");
		DicomWriter writer(set.get(), DicomWriter::Type::Folder, nullptr);
		RecordedErrors errors(writer);
		writer.setCompression(DicomWriter::Compression::LittleEndianExplicit);
		if (!c.format.empty())
			writer.setFilenameFormat(c.format);
		CapturingLogSink log;
		ASSERT_TRUE(writer.save(Filesystem::Url::fromLocalFile((folder / "out").string()))) << errors.describe();
		std::vector<std::string> const names = namesIn(folder / "out");
		ASSERT_EQ(names.size(), static_cast<std::size_t>(c.count));
		EXPECT_TRUE(std::find(names.begin(), names.end(), c.first) != names.end()) << c.first;
		EXPECT_TRUE(std::find(names.begin(), names.end(), c.last) != names.end()) << c.last;
		// The placeholder warning must be logged exactly in the case with too few placeholders and
		// in no other.
		EXPECT_EQ(log.contains(3, "",
		                       "The number of digit placeholders in the chosen DICOM fileformat is not sufficient. Number of digit "
		                       "placeholders is:1, needed are:2."),
		          c.tooFewPlaceholders);
		EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
	}
}

// Values 12 and -1 are not compression settings, so the writer falls back to implicit little
// endian (1.2.840.10008.1.2) and logs a warning; 8 gives 1.2.840.10008.1.2.4.91.
TEST(DicomWriter, CompressionAndQualityChooseTheTransferSyntax)
{
	// The JPEG 2000 codec records its target ratio (101 - quality) in Derivation Description.
	struct Case
	{
		int compression;
		int quality;
		std::string uid;
		std::string derivation;   ///< a part of Derivation Description, empty: not looked at
		bool warned;
	};
	// Quality is clamped to 1..100 before use: quality 0 becomes 1, giving ratio 101 - 1 = 100;
	// quality 90 gives 11; quality 250 becomes 100, giving ratio 1, which is recorded as "no rate
	// target".
	for (Case const& c : {Case{12, 90, "1.2.840.10008.1.2", "", true}, Case{-1, 90, "1.2.840.10008.1.2", "", true},
	                      Case{8, 0, "1.2.840.10008.1.2.4.91", "target ratio 100,", false},
	                      Case{8, 90, "1.2.840.10008.1.2.4.91", "target ratio 11,", false},
	                      Case{8, 250, "1.2.840.10008.1.2.4.91", "no rate target", false}})
	{
		SCOPED_TRACE(std::to_string(c.compression) + "/" + std::to_string(c.quality));
		auto set = hostImageSet(1);
		TempFolder folder("tessaron-writer-syntax");
		DicomWriter writer(set.get(), DicomWriter::Type::Any, nullptr);
		RecordedErrors errors(writer);
		// The integer is cast straight to the enum, so values outside it, such as -1, reach the
		// writer as they are.
		writer.setCompression(static_cast<DicomWriter::Compression>(c.compression));
		writer.setCompressionQuality(c.quality);
		CapturingLogSink log;
		ASSERT_TRUE(writer.save((folder / "x.dcm").string())) << errors.describe();
		EXPECT_EQ(transferSyntaxOf(folder / "x.dcm"), c.uid);
		EXPECT_EQ(log.contains(3, "DICOM", "Unsupported compression, using LittleEndianImplicit"), c.warned);
		if (!c.derivation.empty())
		{
			std::string const description = WrittenFiles::textOf(folder / "x.dcm", DCM_DerivationDescription);
			EXPECT_NE(description.find(c.derivation), std::string::npos) << description;
		}
	}
}

// A filename format is checked when it is set; an invalid one is logged and the previous format,
// here the initial IMG_$$, is kept.
TEST(DicomWriter, ChecksItsSettingsWhenTheyAreSet)
{
	struct Case
	{
		std::string format;
		std::string kept;        ///< filenameFormat() afterwards (from the initial IMG_$$)
		bool invalid;
		int longerThanEight;     ///< the length reported, 0 for no warning
	};
	// The reported length leaves out the two '$' signs: "IMG_$000$.dcm" has 13 characters, so 11
	// is reported; "ABCDEFG$00$" gives 9; "CT$000$" gives 5 and no warning.
	for (Case const& c : {Case{"CT$000$", "CT$000$", false, 0}, Case{"IMG_$000$.dcm", "IMG_$000$.dcm", false, 11},
	                      Case{"ABCDEFG$00$", "ABCDEFG$00$", false, 9}, Case{"$$", "$$", false, 0},
	                      Case{"a$0$b$c", "a$0$b$c", false, 0}, Case{"a$b$0$", "a$b$0$", false, 0},
	                      Case{"IMG_$0a0$", "IMG_$$", true, 0}, Case{"IMG_$000", "IMG_$$", true, 0}, Case{"abc$", "IMG_$$", true, 0},
	                      Case{"plain", "IMG_$$", true, 0}, Case{"", "IMG_$$", true, 0}})
	{
		SCOPED_TRACE(c.format);
		DicomWriter writer(nullptr, DicomWriter::Type::Any);
		CapturingLogSink log;
		writer.setFilenameFormat(c.format);
		EXPECT_EQ(writer.filenameFormat(), c.kept);
		// Invalid formats are logged at level 4, the length warning at level 3; each must appear
		// only in the cases expected.
		EXPECT_EQ(log.contains(4, "",
		                       "The chosen DICOM filename format is invalid: " + c.format +
		                           ". The syntax is \"prefix$0....0$suffix\"."),
		          c.invalid);
		EXPECT_EQ(log.contains(3, "",
		                       "The number of characters used in the DICOM filename format is greater than 8 which does not comply "
		                       "with the DICOM standard. Number of characters is: " +
		                           std::to_string(c.longerThanEight)),
		          c.longerThanEight > 0);
	}

	// Quality is clamped, compression stored as given; configuration reads back into configure.
	for (auto const& [quality, clamped] : std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {1, 1}, {55, 55}, {250, 100}})
	{
		DicomWriter writer(nullptr, DicomWriter::Type::Any);
		Properties settings;
		settings.setParam("compressionQuality", quality);
		settings.setParam("compression", 12);
		settings.setParam("filenameFormat", std::string("CT$00$.dcm"));
		writer.configure(&settings);
		EXPECT_EQ(writer.compressionQuality(), clamped) << quality;
		EXPECT_EQ(static_cast<int>(writer.compression()), 12);

		Properties written;
		// configuration() writes the settings that configure() reads, so a second writer set up
		// from them must match the first.
		writer.configuration(&written);
		DicomWriter other(nullptr, DicomWriter::Type::Any);
		other.configure(&written);
		EXPECT_EQ(other.filenameFormat(), "CT$00$.dcm");
		EXPECT_EQ(other.compressionQuality(), clamped);
		EXPECT_EQ(static_cast<int>(other.compression()), 12);
	}
	// configure with no parameters leaves the defaults: IMG_$$, quality 90, implicit little
	// endian.
	DicomWriter untouched(nullptr, DicomWriter::Type::Any);
	Properties empty;
	untouched.configure(&empty);
	EXPECT_EQ(untouched.filenameFormat(), "IMG_$$");
	EXPECT_EQ(untouched.compressionQuality(), 90);
	EXPECT_EQ(untouched.compression(), DicomWriter::Compression::LittleEndianImplicit);
}

TEST(DicomWriter, ChoosesItsWriterAtConstructionAndReportsThroughItself)
{
	// No writer at all: refused with a standard exception, and no handler stays behind on the
	// registry's extensions.
	auto empty = std::make_unique<SharedImageSet>();
	// createDefault hands back a pointer that the shared_ptr now owns; the writer takes the
	// registry as a shared_ptr too.
	std::shared_ptr<Dicom::IOD_Registry> shared(Dicom::IOD_Registry::createDefault());
	ASSERT_FALSE(shared->extensions().empty());
	// The handler count on the first extension is taken before the failed construction, to show
	// the writer leaves no handler behind when it throws.
	std::size_t const before = shared->extensions().front()->numErrorHandlers();
	try
	{
		DicomWriter refused(empty.get(), DicomWriter::Type::Any, nullptr, shared);
		ADD_FAILURE() << "an image set without images was accepted";
	}
	catch (std::exception const& e)
	{
		// The what() text is compared in full, so any change to the wording fails this check.
		EXPECT_STREQ(e.what(), "DicomWriter not quite capable of handling that data");
	}
	EXPECT_EQ(shared->extensions().front()->numErrorHandlers(), before);

	// A single 2D image of no particular modality has multi-frame writers only: 'Folder' falls
	// back to the first one with a warning. A throwing extension reports through the writer;
	// its handler leaves the extension with the writer.
	auto set = hostImageSet(1, Data::OTHER);
	std::shared_ptr<Dicom::IOD_Registry> registry(Dicom::IOD_Registry::createDefault());
	auto throwing = std::make_unique<ThrowingExtension>();
	Dicom::Extension* extension = throwing.get();
	// The registry takes ownership of the extension; the raw pointer kept here stays valid while
	// the registry lives, which is the whole test.
	registry->addExtension(std::move(throwing));
	std::size_t const handlersBefore = extension->numErrorHandlers();
	{
		// A single OTHER slice has only multi-frame writers, so asking for Folder falls back to
		// the first available writer.
		DicomWriter writer(set.get(), DicomWriter::Type::Folder, nullptr, registry);
		RecordedErrors errors(writer);
		EXPECT_EQ(writer.iodRegistry(), registry);
		EXPECT_EQ(writer.currentWriterName(), registry->availableWriterIODs(*set).front());
		EXPECT_TRUE(registry->isMultiFrameIOD(writer.currentWriterName()));
		EXPECT_EQ(errors.count("Could not find writer for type 'Folder'. Using first available writer."), 1) << errors.describe();
		// The fallback is reported once, as a Warning with code OperationFailed.
		EXPECT_EQ(errors.count(Dicom::Error::OperationFailed, Dicom::Error::Warning), 1u);

		// Making the datasets calls the extension's save, which throws; the writer reports this as
		// an error and still makes its one dataset.
		writer.createDatasets();
		EXPECT_EQ(writer.datasets().size(), 1u);
		EXPECT_EQ(errors.count("Writer extension 'Throwing' failed: broken on purpose"), 1) << errors.describe();
		// While the writer lives, it has one handler registered on the extension; once the writer
		// is destroyed, the count is back to handlersBefore.
		EXPECT_EQ(extension->numErrorHandlers(), handlersBefore + 1);

		// Reports of a missing Pixel Data element are dropped, others pass.
		std::size_t const before = errors.errors.size();
		// Only the combination of MissingElement and Pixel Data is dropped; the same code on
		// another tag, or another code on Pixel Data, is passed on, hence two new reports.
		writer.registerError(Dicom::Error::MissingElement, Dicom::Error::Failure, "Missing mandatory element", DCM_PixelData);
		EXPECT_EQ(errors.errors.size(), before);
		writer.registerError(Dicom::Error::MissingElement, Dicom::Error::Failure, "Missing mandatory element", DCM_Rows);
		writer.registerError(Dicom::Error::InvalidValue, Dicom::Error::Failure, "Bad pixels", DCM_PixelData);
		EXPECT_EQ(errors.errors.size(), before + 2);
	}
	EXPECT_EQ(extension->numErrorHandlers(), handlersBefore);
}

TEST(DicomWriter, FailuresAreReportedNeverSuccess)
{
	ScopedSettingsStore store;
	TempFolder folder("tessaron-writer-refused");
	std::filesystem::path const existingFile = folder / "file.dcm";
	// Writes a one-byte plain file, used as a target where a folder is needed and as a parent that
	// cannot hold a folder.
	std::ofstream(existingFile) << "x";
	// freePort supplies the port, so a connection to it is expected to fail and yield
	// ConnectionFailed.
	std::string const nobody = "pacs://127.0.0.1:" + std::to_string(PacsTest::freePort()) + "/NOBODY";
	struct Case
	{
		int slices;
		std::string location;
		DicomWriter::Compression compression;
		Dicom::Error::Code code;
		std::string message;   ///< a prefix of the last failure's message
		// Cases that give no format use IMG_$$.
		std::string filenameFormat = "IMG_$$";
	};
	for (Case const& c :
	     {Case{2, existingFile.string(), DicomWriter::Compression::LittleEndianExplicit, Dicom::Error::InvalidLocation,
	           "A folder is required to save multiple files"},
	      Case{1, folder.path().string(), DicomWriter::Compression::LittleEndianExplicit, Dicom::Error::InvalidLocation,
	           "Output file is a folder"},
	      Case{2, "http://127.0.0.1:1/studies", DicomWriter::Compression::LittleEndianExplicit, Dicom::Error::InvalidLocation,
	           "Invalid format/scheme of the given URI."},
	      Case{2, "pacs://127.0.0.1:11112", DicomWriter::Compression::LittleEndianExplicit, Dicom::Error::InvalidLocation,
	           "Invalid format of PACS URI."},
	      Case{2, nobody, DicomWriter::Compression::LittleEndianExplicit, Dicom::Error::ConnectionFailed,
	           "Could not connect to PACS instance."},
	      // Near-lossless JPEG-LS refuses signed pixel data.
	      Case{2, (folder / "signed").string(), DicomWriter::Compression::JpegLsNearLossless, Dicom::Error::Unexpected,
	           "Could not change compression: "},
	      // The parent of the target is a plain file: no folder can be made.
	      Case{1, (existingFile / "sub" / "x.dcm").string(), DicomWriter::Compression::LittleEndianExplicit, Dicom::Error::Unexpected,
	           "Could not save file: "},
	      // Would write two folders above the target: refused before anything is made.
	      Case{2, (folder / "escape" / "a" / "b").string(), DicomWriter::Compression::LittleEndianExplicit,
	           Dicom::Error::InvalidLocation, "The filename format '../../escaped$$' would write outside the target folder",
	           "../../escaped$$"},
	      Case{1, (folder / "escape" / "one.dcm").string(), DicomWriter::Compression::LittleEndianExplicit,
	           Dicom::Error::InvalidLocation, "The filename format 'IMG$$\\x' would write outside the target folder", "IMG$$\\x"}})
	{
		SCOPED_TRACE(c.location);
		auto set = hostImageSet(c.slices);
		DicomWriter writer(set.get(), DicomWriter::Type::Folder, nullptr);
		RecordedErrors errors(writer);
		writer.setCompression(c.compression);
		writer.setFilenameFormat(c.filenameFormat);
		// Every case must make save return false and record at least one Failure.
		EXPECT_FALSE(writer.save(c.location));
		std::vector<Dicom::Error> failures;
		std::copy_if(errors.errors.begin(), errors.errors.end(), std::back_inserter(failures),
		             [](Dicom::Error const& e) { return e.type == Dicom::Error::Failure; });
		ASSERT_FALSE(failures.empty()) << errors.describe();
		EXPECT_EQ(failures.back().code, c.code);
		// rfind with position 0 matches only at the start, so this checks that the message begins
		// with the expected prefix.
		EXPECT_EQ(failures.back().message.rfind(c.message, 0), 0u) << failures.back().message;
		// Nothing is lost: the writer still owns every dataset.
		EXPECT_EQ(writer.datasets().size(), static_cast<std::size_t>(c.slices));
	}
	EXPECT_TRUE(namesIn(folder / "signed").empty());
	// The escape cases are refused before any folder is created, so not even the escape folder
	// exists.
	EXPECT_FALSE(std::filesystem::exists(folder / "escape"));

	// A writer without an image set refuses instead of pretending to have written.
	DicomWriter nothing(nullptr, DicomWriter::Type::Any);
	RecordedErrors errors(nothing);
	EXPECT_FALSE(nothing.save((folder / "nothing").string()));
	// With no image set, save records two Failures, returns false and creates nothing at the
	// target.
	EXPECT_EQ(errors.count(Dicom::Error::Failure), 2u) << errors.describe();
	EXPECT_FALSE(std::filesystem::exists(folder / "nothing"));
}

// The frame of reference is settled when saving: a reference added to the created datasets gives
// its frame, otherwise all files share one new frame.
TEST(DicomWriter, TakesAReferencedFrameOfReferenceElseMakesOneForAllFiles)
{
	// The loaded CT series serves only as the source of a Frame of Reference UID, which must not
	// be empty.
	auto reference = loadedCt();
	ASSERT_TRUE(reference);
	auto const* info = reference->components().get<ImageInfoDataComponent>();
	ASSERT_TRUE(info && !info->frameOfReferenceUid.empty());
	for (bool referenced : {true, false})
	{
		SCOPED_TRACE(referenced ? "referenced" : "alone");
		auto set = hostImageSet(3);
		TempFolder folder("tessaron-writer-frame");
		DicomWriter writer(set.get(), DicomWriter::Type::Folder, nullptr);
		RecordedErrors errors(writer);
		writer.createDatasets();
		ASSERT_EQ(writer.datasets().size(), 3u);
		if (referenced)
		{
			std::vector<DcmDataset*> targets;
			for (Dicom::DatasetIodPair const& pair : writer.datasets())
				targets.push_back(pair.dataset.get());
			// Adds a frame-of-reference and series reference to the loaded CT in all three
			// datasets, so save must keep that frame rather than make a new one.
			Dicom::addReference(Flags<Dicom::ReferenceModules>(Dicom::ReferenceModules::FrameOfReferenceAndSeries), targets, *reference,
			                    writer);
		}
		ASSERT_TRUE(writer.save((folder / "out").string())) << errors.describe();
		// The frame of reference must be settled without any error report tagged with its element.
		EXPECT_TRUE(errors.withTag(DCM_FrameOfReferenceUID).empty()) << errors.describe();

		std::set<std::string> frames;
		for (auto const& file : filesIn(folder / "out"))
		{
			DcmFileFormat format;
			ASSERT_TRUE(format.loadFile(file.c_str()).good()) << file;
			OFString frame;
			format.getDataset()->findAndGetOFString(DCM_FrameOfReferenceUID, frame);
			frames.insert(frame.c_str());
			// Each written file must also carry Position Reference Indicator, in both cases.
			EXPECT_TRUE(format.getDataset()->tagExists(DCM_PositionReferenceIndicator));
		}
		// All three files must share one frame: the referenced one, or else a single new UID that
		// differs from the reference.
		ASSERT_EQ(frames.size(), 1u);
		if (referenced)
			EXPECT_EQ(*frames.begin(), info->frameOfReferenceUid);
		else
		{
			EXPECT_FALSE(frames.begin()->empty());
			EXPECT_NE(*frames.begin(), info->frameOfReferenceUid);
		}
	}
}

TEST(DicomWriter, CancellingStopsBeforeTheNextFileAndKeepsTheDatasets)
{
	auto set = hostImageSet(3);
	TempFolder folder("tessaron-writer-cancel");
	ScriptedProgress progress;
	DicomWriter writer(set.get(), DicomWriter::Type::Folder, &progress);
	RecordedErrors errors(writer);
	writer.setCompression(DicomWriter::Compression::Jpeg2000Lossless);
	writer.createDatasets();
	ASSERT_EQ(writer.datasets().size(), 3u);
	// Cancelling at the very first poll stops save before any file is written, and without a
	// Failure report.
	progress.cancelAfterPolls(0);
	EXPECT_FALSE(writer.save((folder / "out").string()));
	EXPECT_TRUE(namesIn(folder / "out").empty());
	// The datasets made before save are still held after the cancelled save.
	EXPECT_EQ(writer.datasets().size(), 3u);
	EXPECT_EQ(errors.count(Dicom::Error::Failure), 0u) << errors.describe();
	// Even after a cancel, no progress task stays open.
	EXPECT_EQ(progress.numActiveTasks(), 0);
}

TEST(DicomWriter, StoresALoadedSeriesOnAPacs)
{
	ScopedSettingsStore store;
	PacsTest::OrthancPeer peer;
	// start() returns an empty string on success, otherwise the reason the peer could not start,
	// which fails the test.
	std::string const why = peer.start();
	if (!why.empty())
		GTEST_FAIL() << why;
	auto original = loadedCt();
	ASSERT_TRUE(original);
	DicomWriter writer(original.get(), DicomWriter::Type::Folder, nullptr);
	RecordedErrors errors(writer);
	writer.setCompression(DicomWriter::Compression::JpegLsLossless);
	ASSERT_TRUE(writer.save("pacs://127.0.0.1:" + std::to_string(peer.port) + "/ORTHANC")) << errors.describe();
	// Four slices stored should give four instances on the peer.
	ASSERT_EQ(peer.instanceCount(), 4);

	// Fetch what the peer keeps and load it.
	TempFolder folder("tessaron-writer-pacs");
	std::string const base = "http://127.0.0.1:" + std::to_string(peer.httpPort);
	std::string const list = PacsTest::run("curl -s " + base + "/instances");
	int fetched = 0;
	// Walks each quoted string of the instance list, taking each as an instance id: for ["a","b"],
	// `at` is 1, the id is a, and the next search starts past the closing quote at 3 and finds 5.
	for (std::size_t at = list.find('"'); at != std::string::npos; at = list.find('"', list.find('"', at + 1) + 1))
	{
		std::string const id = list.substr(at + 1, list.find('"', at + 1) - at - 1);
		PacsTest::run("curl -s -o '" + (folder / (id + ".dcm")).string() + "' " + base + "/instances/" + id + "/file");
		++fetched;
	}
	ASSERT_EQ(fetched, 4);
	// The four fetched files are loaded from the folder and compared with the series that was
	// stored.
	expectReadsBackEqual(folder.path().string(), *original);
}
