// What the loader does with data it cannot fully use: files left out of their series (pixels
// that cannot be decoded or do not fit), image sets that cannot be filled, objects that hold no
// image, exceptions of one series, and the warnings that name the file.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/MultiFrameImageIOD.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	namespace fs = std::filesystem;

	// Looks up a test file shipped with pydicom. An empty path is only a non-fatal expectation
	// failure and is still returned, so every caller follows with its own ASSERT_FALSE to stop the
	// test.
	fs::path pydicomFile(std::string const& name)
	{
		fs::path const path = TestSupport::pydicomTestFile(name);
		EXPECT_FALSE(path.empty()) << "pydicom's " << name << " is missing (scripts/install-deps.sh installs it)";
		return path;
	}

	/// The datasets of a folder with their file paths, as the IO algorithm hands them over.
	struct FolderDatasets
	{
		// Filled by a single DatasetCache::load call together with names, and both are handed to
		// the loader so that its messages can name each file.
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::vector<std::string> names;
	};

	FolderDatasets readFolder(fs::path const& folder)
	{
		// The cache is local, so each call reads its folder afresh and shares no datasets with
		// another read.
		Dicom::DatasetCache cache(0);
		FolderDatasets read;
		// The paths of the files read are written into read.names. These are the names the loader
		// later puts into its messages.
		read.datasets = cache.load(Dicom::Utils::parseUserInput(folder.string()), &read.names, nullptr, true);
		return read;
	}

	// Substring match on each message, keeping the loader's order. An empty text matches every
	// record.
	std::vector<Error> errorsContaining(Errors const& errors, std::string const& text)
	{
		std::vector<Error> found;
		for (Error const& e : errors.errors)
			if (e.message.find(text) != std::string::npos)
				found.push_back(e);
		return found;
	}

	/// A private SOP class whose IOD throws a std::logic_error while it copies pixels: not a
	/// runtime_error, as DCMTK's std::out_of_range is not.
	constexpr char const* throwingSopClass = "1.2.826.0.1.3680043.10.543.17.1";

	// Only the frame copy is overridden, so the header is read as for any multi-frame image and
	// the throw happens while the pixels are copied.
	class ThrowingIod : public Dicom::MultiFrameImageIOD
	{
	public:
		using MultiFrameImageIOD::MultiFrameImageIOD;
		// Throws on every call, whatever the frame or target. The tests search the records for
		// this message.
		Dicom::FrameDataResult loadFrameData(Dicom::FrameDescriptor const&, MemImage&, int) override
		{
			throw std::out_of_range("index out of range while copying");
		}
	};

	void registerThrowingIod()
	{
		// The static local registers the SOP class once per process, even if the test is repeated.
		// Later calls assert on the result of that first registration. ASSERT_TRUE here leaves
		// only this helper, not the calling test.
		static bool const registered = Dicom::IOD_Registry::registerLoaderIOD<ThrowingIod>(throwingSopClass);
		ASSERT_TRUE(registered);
	}
}

TEST(DicomLoaderFailures, AnExceptionOfOneSeriesCostsOnlyThatSeries)
{
	// Must run before the loader is built, so that the private SOP class finds ThrowingIod.
	registerThrowingIod();
	SeriesSpec good = SeriesSpec::ct(4, 4, 3);
	good.seedUids(1701);
	SeriesSpec throwing = SeriesSpec::ct(4, 4, 1);
	// A different seed from the good series keeps the two series apart.
	throwing.seedUids(1702);
	throwing.sopClassUid = throwingSopClass;

	// The throwing dataset goes first, so a loader that gave up at the first exception would lose
	// the good series as well.
	std::vector<std::shared_ptr<DcmDataset>> datasets = datasetsOf(throwing);
	for (auto const& dataset : datasetsOf(good))
		datasets.push_back(dataset);
	// The names line up with the datasets: throwing.dcm for the single throwing slice, then one
	// name for each of the three good slices.
	DicomLoader loader(datasets, nullptr, {"throwing.dcm", "a.dcm", "b.dcm", "c.dcm"});
	Errors errors(loader);
	std::vector<std::unique_ptr<SharedImageSet>> sets;
	// The std::out_of_range must be caught inside the loader. If it escaped, this assertion would
	// fail before any count is checked.
	ASSERT_NO_THROW(sets = loader.loadImages());
	ASSERT_EQ(sets.size(), 1u) << errors.describe();
	// The good series arrives whole, as one volume of its three slices.
	EXPECT_EQ(sets[0]->get(0)->descriptor().slices, 3);
	auto const failures = errorsContaining(errors, "index out of range while copying");
	ASSERT_EQ(failures.size(), 1u) << errors.describe();
	EXPECT_EQ(failures[0].type, Error::Failure);
	// The record names the series that was lost, by its Series Instance UID.
	EXPECT_NE(failures[0].message.find(throwing.seriesInstanceUid), std::string::npos) << failures[0].message;
}

// Pixels that cannot be copied never come back as a black image set: the set is not delivered and
// one Failure names the file and the reason. A Modality LUT that cannot be applied is no reason.
TEST(DicomLoaderFailures, ImageSetsThatCannotBeFilledAreNotDelivered)
{
	struct Case
	{
		char const* name;
		std::function<void(SeriesSpec&)> change;
		char const* reason;  // empty: the set is delivered
	};
	// The first two cases must drop the set and give their reason. The third must load despite its
	// Modality LUT.
	std::vector<Case> const cases{
	    {"ybr422-planar.dcm",
	     [](SeriesSpec& s) {
		     s.samplesPerPixel = 3;
		     s.bitsAllocated = s.bitsStored = 8;
		     s.isSigned = false;
		     s.photometric = "YBR_FULL_422";
		     s.planarConfiguration = 1;
	     },
	     "Planar configuration is 1 despite YBR_FULL_422"},
	    {"palette-descriptor.dcm",
	     [](SeriesSpec& s) {
		     s.bitsAllocated = s.bitsStored = 8;
		     s.isSigned = false;
		     s.photometric = "PALETTE COLOR";
		     s.extra = [](DcmDataset& d, int) {
			     // Two values where a DICOM LUT descriptor has three (entries, first mapped value,
			     // bits per entry), which gives the multiplicity reason.
			     Uint16 const descriptor[] = {4, 0};
			     Uint16 const entries[] = {0, 1, 2, 3};
			     d.putAndInsertUint16Array(DcmTag(DCM_RedPaletteColorLookupTableDescriptor, EVR_US), descriptor, 2);
			     for (DcmTagKey key : {DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData,
			                           DCM_BluePaletteColorLookupTableData})
				     d.putAndInsertUint16Array(DcmTag(key, EVR_OW), entries, 4);
		     };
	     },
	     "Palette descriptor has wrong multiplicity."},
	    {"unusable-lut.dcm",
	     [](SeriesSpec& s) {
		     s.extra = [](DcmDataset& d, int) {
			     DcmItem* item = nullptr;
			     d.findOrCreateSequenceItem(DCM_ModalityLUTSequence, item, 0);
			     // Four entries, first mapped value 0, 16 bits each, but only three entries are
			     // written. The case expects the set to be delivered with no Failure.
			     Uint16 const descriptor[] = {4, 0, 16};
			     Uint16 const entries[] = {9, 9, 9};  // one entry short
			     item->putAndInsertUint16Array(DcmTag(DCM_LUTDescriptor, EVR_US), descriptor, 3);
			     item->putAndInsertUint16Array(DcmTag(DCM_LUTData, EVR_US), entries, 3);
		     };
	     },
	     ""},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Each case builds its own single 4x4 slice with the same seed. Every loader is separate,
		// so the cases cannot disturb each other.
		SeriesSpec spec = SeriesSpec::mr(4, 4, 1);
		spec.seedUids(1710);
		c.change(spec);
		DicomLoader loader(datasetsOf(spec), nullptr, {c.name});
		Errors errors(loader);
		auto sets = loader.loadImages();
		// An empty reason selects the "delivered" branch. Such a case checks only that one set
		// loads and that no Failure is recorded.
		if (std::string(c.reason).empty())
		{
			EXPECT_EQ(sets.size(), 1u) << errors.describe();
			EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
			continue;
		}
		EXPECT_TRUE(sets.empty()) << errors.describe();
		ASSERT_EQ(errors.count(Error::Failure), 1u) << errors.describe();
		// The ASSERT above guarantees exactly one Failure, so the iterator found here points at an
		// element.
		auto const failure = std::find_if(errors.errors.begin(), errors.errors.end(), [](Error const& e) { return e.type == Error::Failure; });
		// With the only file failing, the whole set is dropped, and the message ends with "its
		// image set is not loaded" rather than naming a series.
		EXPECT_EQ(failure->message,
		          "Could not copy the pixel data of " + std::string(c.name) + " (" + c.reason + "); its image set is not loaded.");
	}
}

// One file of eight whose header contradicts itself leaves its series by name with its reason, and
// the other seven load as they load alone, wherever the file lies; a contradiction every file
// shares fails the image set, naming the first file.
TEST(DicomLoaderFailures, AFileWhoseHeaderContradictsItselfLeavesAndTheOthersLoad)
{
	struct Header
	{
		char const* name;
		std::function<void(SeriesSpec&)> series;   // sound slices
		// Alters one dataset after the series is generated, so only the chosen files contradict
		// their own header.
		std::function<void(DcmDataset&)> contradict;
		char const* reason;
	};
	// Writes a three-value LUT descriptor: the given entry count, first mapped value 0, and 16
	// bits per entry.
	auto const putDescriptor = [](DcmDataset& d, DcmTagKey const& key, Uint16 entries) {
		Uint16 const descriptor[] = {entries, 0, 16};
		d.putAndInsertUint16Array(DcmTag(key, EVR_US), descriptor, 3);
	};
	std::vector<Header> const headers{
	    {"ybr422-planar",
	     [](SeriesSpec& s) {
		     s.samplesPerPixel = 3;
		     s.photometric = "RGB";
	     },
	     [](DcmDataset& d) {
		     // The sound files are 3-sample RGB. Recoding the header as YBR_FULL_422 with planar
		     // configuration 1 is the contradiction.
		     d.putAndInsertString(DCM_PhotometricInterpretation, "YBR_FULL_422");
		     d.putAndInsertUint16(DCM_PlanarConfiguration, 1);
	     },
	     "Planar configuration is 1 despite YBR_FULL_422"},
	    {"palette-65536-over-256",
	     [putDescriptor](SeriesSpec& s) {
		     s.photometric = "PALETTE COLOR";
		     s.extra = [putDescriptor](DcmDataset& d, int) {
			     DcmTagKey const descriptors[] = {DCM_RedPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableDescriptor,
			                                      DCM_BluePaletteColorLookupTableDescriptor};
			     DcmTagKey const tables[] = {DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData,
			                                 DCM_BluePaletteColorLookupTableData};
			     for (int channel = 0; channel < 3; ++channel)
			     {
				     std::vector<Uint16> table(256);
				     for (std::size_t i = 0; i < table.size(); ++i)
					     table[i] = static_cast<Uint16>((i * static_cast<std::size_t>(2 * channel + 3) % 256) * 257);
				     putDescriptor(d, descriptors[channel], 256);
				     d.putAndInsertUint16Array(DcmTag(tables[channel], EVR_OW), table.data(), 256);
			     }
		     };
	     },
	     // 0 entries, read as 65,536, over tables of 256.
	     [putDescriptor](DcmDataset& d) { putDescriptor(d, DCM_RedPaletteColorLookupTableDescriptor, 0); },
	     "Palettes have wrong number of entries."},
	};
	int const slices = 8;
	// A sentinel that is never a slice index. It makes every file contradict.
	int const everyFile = -1;
	for (Header const& header : headers)
		for (int const bad : {3, slices - 1, everyFile})
		{
			SCOPED_TRACE(std::string(header.name) + ", contradicting slice " + std::to_string(bad));
			SeriesSpec spec = SeriesSpec::mr(32, 32, slices);
			spec.seedUids(1715);
			spec.bitsAllocated = spec.bitsStored = 8;
			spec.isSigned = false;
			header.series(spec);
			std::vector<std::shared_ptr<DcmDataset>> datasets = datasetsOf(spec);
			// Generated separately from the same spec, so contradicting datasets leaves this
			// reference copy untouched.
			std::vector<std::shared_ptr<DcmDataset>> sound = datasetsOf(spec);
			std::vector<std::string> names;
			for (int k = 0; k < slices; ++k)
				names.push_back("IMG_" + std::to_string(k + 1));
			std::vector<std::string> soundNames = names;
			for (int k = 0; k < slices; ++k)
				if (k == bad || bad == everyFile)
					header.contradict(*datasets[static_cast<std::size_t>(k)]);
			// The reference drops the contradicted file and its name, so it loads the other seven
			// exactly as they would load alone.
			if (bad != everyFile)
			{
				sound.erase(sound.begin() + bad);
				soundNames.erase(soundNames.begin() + bad);
			}

			DicomLoader loader(datasets, nullptr, names);
			Errors errors(loader);
			auto sets = loader.loadImages();
			auto const failures = errorsContaining(errors, "Could not copy the pixel data of");
			// Exactly one Failure in every variant, whether one file or every file contradicts.
			ASSERT_EQ(errors.count(Error::Failure), 1u) << errors.describe();
			ASSERT_EQ(failures.size(), 1u) << errors.describe();
			// When every file contradicts, the set fails as a whole and the record names IMG_1,
			// the first file.
			if (bad == everyFile)
			{
				EXPECT_TRUE(sets.empty()) << errors.describe();
				EXPECT_EQ(failures[0].message,
				          "Could not copy the pixel data of IMG_1 (" + std::string(header.reason) + "); its image set is not loaded.");
				continue;
			}
			// With one bad file, the record names that file, its reason and the series it leaves.
			EXPECT_EQ(failures[0].message, "Could not copy the pixel data of " + names[static_cast<std::size_t>(bad)] + " (" +
			                                   header.reason + "); the file is left out of series " + spec.seriesInstanceUid + ".");

			DicomLoader reference(sound, nullptr, soundNames);
			Errors referenceErrors(reference);
			auto const expected = reference.loadImages();
			ASSERT_FALSE(expected.empty()) << referenceErrors.describe();
			ASSERT_EQ(sets.size(), expected.size()) << errors.describe();
			for (std::size_t k = 0; k < sets.size(); ++k)
			{
				ASSERT_EQ(sets[k]->size(), expected[k]->size()) << "set " << k;
				for (int i = 0; i < sets[k]->size(); ++i)
				{
					ImageDescriptor const& got = sets[k]->get(i)->mem()->descriptor();
					ImageDescriptor const& want = expected[k]->get(i)->mem()->descriptor();
					ASSERT_EQ(got.byteSize(), want.byteSize()) << "set " << k << " image " << i;
					EXPECT_EQ(got.slices, want.slices) << "set " << k << " image " << i;
					// Both headers give three channels: RGB directly, or the palette mapped to
					// RGB.
					EXPECT_EQ(got.channels, 3) << "set " << k << " image " << i;
					// Byte-for-byte comparison with the reference, so the seven files must load
					// just as they load alone.
					EXPECT_EQ(std::memcmp(sets[k]->get(i)->mem()->data(), expected[k]->get(i)->mem()->data(), got.byteSize()), 0)
					    << "set " << k << " image " << i;
				}
			}
		}
}

// Too short Pixel Data leaves its file out of the series before repeated instances are split, so
// the readable repetition of the same instance stands in for it; the Failure names file and series.
TEST(DicomLoaderFailures, ShortPixelDataLeavesTheFileOutAndItsRepetitionTakesItsPlace)
{
	SeriesSpec spec = SeriesSpec::ct(8, 8, 3);
	spec.seedUids(1720);
	TestSupport::TempFolder folder("loader-short");
	std::vector<fs::path> const files = TestSupport::writeSeries(spec, folder.path());

	// Slice 1 again, its Pixel Data cut in half, read first.
	SeriesSpec single = spec;
	// The copy keeps slice 1's SOP Instance UID, position and instance number, so it repeats that
	// instance. writeShortPixelDataFile then keeps half of its Pixel Data.
	single.sopInstanceUids = {spec.sopInstanceUid(1)};
	single.positions = {spec.imagePosition(1)};
	single.instanceNumbers = {spec.instanceNumber(1)};
	fs::path const shortFile = folder / "short.dcm";
	TestSupport::writeShortPixelDataFile(shortFile, 0.5, &single);

	// The short file is read first, making it the first occurrence of the repeated instance. It
	// must still not take the slice's place.
	std::vector<std::shared_ptr<DcmDataset>> datasets{readDataset(shortFile)};
	std::vector<std::string> names{"short.dcm"};
	for (int k = 0; k < 3; ++k)
	{
		datasets.push_back(readDataset(files[static_cast<std::size_t>(k)]));
		names.push_back("slice" + std::to_string(k) + ".dcm");
	}
	DicomLoader loader(datasets, nullptr, names);
	Errors errors(loader);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u) << errors.describe();
	// A single image of three slices shows that the repetition did not split off into a second
	// image.
	ASSERT_EQ(sets[0]->size(), 1);
	EXPECT_EQ(sets[0]->get(0)->descriptor().slices, 3);
	for (int k = 0; k < 3; ++k)
		for (int x = 0; x < 8; ++x)
			ASSERT_EQ(sets[0]->get(0)->mem()->valueDouble(flatIndex(spec, x, 5, k)), static_cast<double>(spec.storedValue(x, 5, k)));

	ASSERT_EQ(errors.count(Error::Failure), 1u) << errors.describe();
	// This message starts with the file name. The check that follows requires it to also name the
	// series left.
	auto const named = errorsContaining(errors, "short.dcm: Pixel Data of ");
	ASSERT_EQ(named.size(), 1u) << errors.describe();
	EXPECT_NE(named[0].message.find("left out of series " + spec.seriesInstanceUid), std::string::npos) << named[0].message;
}

// pydicom's four NM files form one series; two pairs share a SOP Instance UID, and
// JPEG2000-embedded-sequence-delimiter.dcm cannot be decoded. The series loads as its three good
// files alone load.
TEST(DicomLoaderFailures, UndecodableFileLeavesItsSeriesWhichLoadsAsTheGoodFilesAlone)
{
	std::vector<std::string> const good{"JPEG-lossy.dcm", "JPGExtended.dcm", "JPEG2000.dcm"};
	std::string const bad = "JPEG2000-embedded-sequence-delimiter.dcm";
	// Decoders must be registered before loading, or the good JPEG files could not be decoded
	// either.
	PixelTest::registerDecoders();
	TestSupport::TempFolder all("loader-nm-all");
	TestSupport::TempFolder goodOnly("loader-nm-good");
	for (std::string const& name : good)
	{
		fs::path const source = pydicomFile(name);
		ASSERT_FALSE(source.empty());
		fs::copy_file(source, all / name);
		fs::copy_file(source, goodOnly / name);
	}
	fs::path const badSource = pydicomFile(bad);
	ASSERT_FALSE(badSource.empty());
	fs::copy_file(badSource, all / bad);

	// The reference is read the same way, from a folder holding only copies of the three good
	// files.
	FolderDatasets const goodFiles = readFolder(goodOnly.path());
	DicomLoader reference(goodFiles.datasets, nullptr, goodFiles.names);
	Errors referenceErrors(reference);
	auto expected = reference.loadImages();
	ASSERT_EQ(expected.size(), 1u) << referenceErrors.describe();
	// The reference gives two images; the full load must match that count and its bytes.
	ASSERT_EQ(expected[0]->size(), 2);

	FolderDatasets const allFiles = readFolder(all.path());
	// All four files are read as datasets. The bad one fails only when its pixels are
	// decompressed.
	ASSERT_EQ(allFiles.datasets.size(), 4u);
	DicomLoader loader(allFiles.datasets, nullptr, allFiles.names);
	Errors errors(loader);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u) << errors.describe();
	ASSERT_EQ(sets[0]->size(), 2);
	EXPECT_EQ(sets[0]->modality(), Data::NM);
	for (int i = 0; i < 2; ++i)
	{
		MemImage const& got = *sets[0]->get(i)->mem();
		MemImage const& want = *expected[0]->get(i)->mem();
		ASSERT_EQ(got.descriptor().byteSize(), want.descriptor().byteSize());
		EXPECT_EQ(got.descriptor().pixelType, want.descriptor().pixelType);
		EXPECT_EQ(std::memcmp(got.data(), want.data(), got.descriptor().byteSize()), 0) << "image " << i;
	}
	ASSERT_EQ(errors.count(Error::Failure), 1u) << errors.describe();
	// The record names the full path in the temporary folder, because readFolder names files by
	// their paths.
	auto const named = errorsContaining(errors, "Could not decompress pixel data of " + (all / bad).string());
	ASSERT_EQ(named.size(), 1u) << errors.describe();
	// The Failure names the series the four files share.
	EXPECT_NE(named[0].message.find("left out of series 1.3.6.1.4.1.5962.1.3.8.1.20040826185059.5457"), std::string::npos)
	    << named[0].message;
}

// Attributes an explicit-VR writer stored as UN are read with their dictionary VR, so the
// geometry equals pydicom's.
TEST(DicomLoaderFailures, UnknownVrAttributesGiveTheGeometryPydicomReads)
{
	PixelTest::registerDecoders();
	for (std::string const name : {"rtdose_rle.dcm", "rtdose_rle_1frame.dcm"})
	{
		SCOPED_TRACE(name);
		fs::path const file = pydicomFile(name);
		ASSERT_FALSE(file.empty());
		// Prints the two Pixel Spacing values followed by the three Image Position (Patient)
		// values, as five floats separated by spaces.
		auto const python = TestSupport::runPython("import sys, pydicom\n"
		                                           "d = pydicom.dcmread(sys.argv[1])\n"
		                                           "print(*[float(v) for v in list(d.PixelSpacing) + list(d.ImagePositionPatient)])\n",
		                                           {file.string()});
		ASSERT_EQ(python.exitCode, 0) << python.errorOutput;
		std::istringstream values(python.output);
		double rowSpacing = 0, columnSpacing = 0;
		Vector3d position;
		// Read in the printed order: row spacing, column spacing, then x, y, z.
		values >> rowSpacing >> columnSpacing >> position.x() >> position.y() >> position.z();
		ASSERT_TRUE(values) << python.output;

		DicomLoader loader(file.string());
		auto sets = loader.loadImages();
		ASSERT_FALSE(sets.empty());
		SharedImage const& image = *sets[0]->get(0);
		// DICOM Pixel Spacing lists the row spacing (along y) first, so x is compared with the
		// second value.
		EXPECT_NEAR(image.descriptor().spacing().x(), columnSpacing, 1e-6);
		EXPECT_NEAR(image.descriptor().spacing().y(), rowSpacing, 1e-6);
		// The first pixel's world position must match Image Position (Patient) to within 0.001.
		EXPECT_LT((image.pixelToWorld(Vector3d::Zero()) - position).norm(), 1e-3)
		    << image.pixelToWorld(Vector3d::Zero()).transpose() << " vs " << position.transpose();
	}
}

// Plans, reports and waveforms: one Warning each, nothing about missing pixel attributes.
TEST(DicomLoaderFailures, ObjectsWithoutImageDataAreNamedOnceAndNotLoaded)
{
	struct Case
	{
		char const* file;
		char const* sopClass;
	};
	for (Case const& c : {Case{"rtplan.dcm", "RTPlanStorage"}, Case{"test-SR.dcm", "ComprehensiveSRStorage"},
	                      Case{"waveform_ecg.dcm", "TwelveLeadECGWaveformStorage"}})
	{
		SCOPED_TRACE(c.file);
		fs::path const file = pydicomFile(c.file);
		ASSERT_FALSE(file.empty());
		DicomLoader loader(file.string());
		Errors errors(loader);
		EXPECT_TRUE(loader.loadImages().empty());
		// Exactly one record per file, so there are no further warnings about absent pixel
		// attributes.
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].type, Error::Warning);
		// The record is a Warning starting with the file path and naming the SOP class.
		EXPECT_EQ(errors.errors[0].message, file.string() + ": SOP class " + c.sopClass + " holds no image data; not loaded");
	}
}

TEST(DicomLoaderFailures, HighBitNotBelowBitsAllocatedIsAWarningNamingTheFile)
{
	SeriesSpec spec = SeriesSpec::ct(4, 4, 1);
	spec.seedUids(1730);
	// With 16 bits allocated and 12 stored, the extra callback overrides the High Bit with 16,
	// which is not below Bits Allocated.
	spec.bitsStored = 12;
	spec.extra = [](DcmDataset& d, int) { d.putAndInsertUint16(DCM_HighBit, 16); };
	DicomLoader loader(datasetsOf(spec), nullptr, {"highbit.dcm"});
	Errors errors(loader);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u) << errors.describe();
	// The values still load as stored: x indexes the first row of the only slice.
	for (int x = 0; x < 4; ++x)
		EXPECT_EQ(sets[0]->get(0)->mem()->valueDouble(static_cast<std::size_t>(x)), static_cast<double>(spec.storedValue(x, 0, 0)));
	auto const warnings = errors.withTag(DCM_HighBit);
	ASSERT_EQ(warnings.size(), 1u) << errors.describe();
	EXPECT_EQ(warnings[0].type, Error::Warning);
	// rfind with position 0 is a starts-with check, so the message may go on after this text.
	EXPECT_EQ(warnings[0].message.rfind("highbit.dcm: High Bit 16 is not below Bits Allocated 16", 0), 0u) << warnings[0].message;
}
