// Datasets to image sets: geometry, pixel values, arrangement of frame groups, decoding of real
// compressed files, extensions, the source-dataset store and cancellation.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	// Tolerance for the positions and spacings compared below.
	constexpr double kMm = 1e-6;

	// The slice count of each image in set order; it tells a 20-slice volume from single-slice
	// scouts, as in {20, 1, 1}.
	std::vector<int> sliceCounts(SharedImageSet const& set)
	{
		std::vector<int> counts;
		for (int i = 0; i < set.size(); ++i)
			counts.push_back(set.get(i)->descriptor().slices);
		return counts;
	}

	/// Every voxel (0, 0, k) lands on the Image Position (Patient) of the slice it came from, and
	/// every value is the stored value.
	void expectSeriesInImage(SharedImageSet const& set, int image, SeriesSpec const& spec, std::vector<int> const& slices)
	{
		// `slices` lists which spec slices, in order, should make up the image.
		SharedImage const& img = *set.get(image);
		ASSERT_EQ(img.descriptor().slices, static_cast<int>(slices.size()));
		for (std::size_t k = 0; k < slices.size(); ++k)
		{
			// Pixel (0, 0, k) mapped to the world must be the Image Position (Patient) of the
			// slice that image slice k came from.
			Vector3d const world = img.pixelToWorld(Vector3d(0, 0, static_cast<double>(k)));
			EXPECT_LT((world - spec.imagePosition(slices[k])).norm(), kMm) << "slice " << k;
			// ASSERT inside the loops stops at the first wrong voxel instead of reporting every
			// one.
			for (int y = 0; y < spec.rows; ++y)
				for (int x = 0; x < spec.columns; ++x)
					ASSERT_EQ(img.mem()->valueDouble(flatIndex(spec, x, y, static_cast<int>(k))),
					          static_cast<double>(spec.storedValue(x, y, slices[k])))
					    << x << "," << y << "," << k;
		}
	}

	// Half-open: range(3, 23) gives the twenty values 3 to 22.
	std::vector<int> range(int begin, int end)
	{
		std::vector<int> values;
		for (int i = begin; i < end; ++i)
			values.push_back(i);
		return values;
	}

	// ---- A real series ----

	TEST(DicomLoader, CT5NAsDatasetsIsOneVolumeWithTheFilesGeometryAndValues)
	{
		// pydicom's DICOMDIR test material; the CT5N folder holds the five slices used below.
		std::filesystem::path const root = TestSupport::pydicomDicomdirTests();
		TESSARON_REQUIRE_FILE(root);
		std::filesystem::path const folder = root / "98892001" / "CT5N";
		TESSARON_REQUIRE_FILE(folder);

		// Given in name order; Image Position (Patient) puts them the other way round.
		std::vector<std::string> const names{"2062", "2392", "2693", "3023", "3353"};
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (auto const& name : names)
			datasets.push_back(readDataset(folder / name));

		// Names passed one per dataset, so each IOD's sourcePath is its file name.
		DicomLoader loader(datasets, nullptr, names);
		Errors errors(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << errors.describe();
		SharedImageSet const& set = *sets[0];
		ASSERT_EQ(set.size(), 1);
		EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();

		SharedImage const& image = *set.get(0);
		ImageDescriptor const descriptor = image.descriptor();
		EXPECT_EQ(descriptor.pixelType, ImageDescriptor::Short);
		EXPECT_EQ(descriptor.dimensions(), Vector3i(16, 16, 5));
		EXPECT_NEAR(descriptor.spacing().x(), 0.488281, kMm);
		EXPECT_NEAR(descriptor.spacing().y(), 0.488281, kMm);
		EXPECT_NEAR(descriptor.spacing().z(), 2.5, kMm);
		EXPECT_TRUE(descriptor.isMetric());
		// Rescale Intercept -1024, slope 1, kept as shift and scale (not burned in).
		EXPECT_DOUBLE_EQ(descriptor.shift, 1024.0);
		EXPECT_DOUBLE_EQ(descriptor.scale, 1.0);
		EXPECT_EQ(image.modality(), Data::CT);

		// Slice k from the lowest z up; the checksums are FNV-1a over pydicom's pixel_array of that
		// file as little-endian int16 (pydicom 2.3), the positions the files' own.
		struct Expected
		{
			char const* name;
			std::uint64_t checksum;
		};
		// Ordered by position, lowest z first, which is the reverse of the name order.
		std::vector<Expected> const expected{{"3353", 0x17e6aa80f605ca3cull},
		                                     {"3023", 0xe5c03d6b9aed6c05ull},
		                                     {"2693", 0x04965173c0eceab3ull},
		                                     {"2392", 0xb3ef9603436a5215ull},
		                                     {"2062", 0xd06f2851e0765512ull}};
		// The raw bytes of the whole volume, with slices stored one after another.
		auto const* pixels = static_cast<std::uint8_t const*>(image.mem()->data());
		for (std::size_t k = 0; k < expected.size(); ++k)
		{
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile((folder / expected[k].name).c_str()).good());
			double position[3] = {0, 0, 0};
			for (unsigned long i = 0; i < 3; ++i)
				ASSERT_TRUE(file.getDataset()->findAndGetFloat64(DCM_ImagePositionPatient, position[i], i).good());
			Vector3d const world = image.pixelToWorld(Vector3d(0, 0, static_cast<double>(k)));
			EXPECT_LT((world - Vector3d(position[0], position[1], position[2])).norm(), 1e-3) << expected[k].name;
			// Each slice is 16 × 16 pixels of 2 bytes, 512 bytes, so slice k starts at byte k ×
			// 512.
			EXPECT_EQ(PixelTest::fnv1a(pixels + k * 16 * 16 * 2, 16 * 16 * 2), expected[k].checksum)
			    << expected[k].name << " " << std::hex << PixelTest::fnv1a(pixels + k * 16 * 16 * 2, 16 * 16 * 2);
		}
		// datasets() keeps the order the datasets were given in, not the order in space.
		EXPECT_EQ(loader.datasets()[0].iod->sourcePath, "2062");
	}

	// ---- Arrangement of generated series ----

	TEST(DicomLoader, ThirtySliceSeriesIsOneCentredVolume)
	{
		SeriesSpec spec = SeriesSpec::ct(16, 16, 30);
		spec.seedUids(30);
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), 1);
		SharedImage const& image = *sets[0]->get(0);
		// The through-plane spacing is the distance between neighbouring slice positions of the
		// fixture.
		EXPECT_NEAR(image.descriptor().spacing().z(), 2.0, kMm);

		// The matrix translation is the centre of the stack.
		Vector3d const centre = 0.5 * (spec.imagePosition(0) + spec.imagePosition(29)) +
		                        spec.rowDirection() * 7.5 * 0.5 + spec.columnDirection() * 7.5 * 0.5;
		// block<3, 1>(0, 3) is the translation column of the 4 × 4 matrix.
		EXPECT_LT((image.matrix().block<3, 1>(0, 3) - centre).norm(), kMm);
		expectSeriesInImage(*sets[0], 0, spec, range(0, 30));
	}

	TEST(DicomLoader, ReconstructionOffGivesOneImagePerSlice)
	{
		SeriesSpec spec = SeriesSpec::ct(8, 8, 30);
		spec.seedUids(31);
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		// Each slice becomes an image of its own: one set of 30 single-slice images.
		loader.setReconstructVolumes(false);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), 30);
		for (int k = 0; k < 30; ++k)
			expectSeriesInImage(*sets[0], k, spec, {k});
	}

	/// A 20-slice axial volume and two sagittal scouts in one series (same UID, same Image Type).
	std::vector<std::shared_ptr<DcmDataset>> volumeWithScouts(SeriesSpec& volume, SeriesSpec& scouts, bool scoutsFirst)
	{
		volume = SeriesSpec::ct(8, 8, 20);
		volume.seedUids(40);
		// A copy of the volume, so the scouts share its series UID and Image Type and stay in the
		// same series.
		scouts = volume;
		// Rows along y and columns along -z: planes at right angles to the axial slices of the
		// volume.
		scouts.orientation = {0, 1, 0, 0, 0, -1};
		scouts.positions = {Eigen::Vector3d(-10, -4, 30), Eigen::Vector3d(10, -4, 30)};
		// Own SOP Instance UIDs, so the scouts are not taken for repetitions of volume slices 0
		// and 1.
		scouts.sopInstanceUids = {TestSupport::deterministicUid(40, "scout", 0), TestSupport::deterministicUid(40, "scout", 1)};
		// Instance numbers after the volume's (21, 22), or before them (1, 2), in which case the
		// volume is renumbered 3 to 22.
		scouts.instanceNumbers = scoutsFirst ? std::vector<int>{1, 2} : std::vector<int>{21, 22};
		if (scoutsFirst)
			volume.instanceNumbers = range(3, 23);
		std::vector<std::shared_ptr<DcmDataset>> datasets = datasetsOf(volume);
		for (auto const& scout : datasetsOf(scouts))
			datasets.push_back(scout);
		return datasets;
	}

	TEST(DicomLoader, ScoutsBesideAVolumeGoToTheirOwnSetWhenSplitting)
	{
		SeriesSpec volume, scouts;
		{
			DicomLoader loader(volumeWithScouts(volume, scouts, false), nullptr, {});
			auto sets = loader.loadImages();
			// When splitting, the scouts form their own set of two single-slice images, and it
			// comes before the volume's set.
			ASSERT_EQ(sets.size(), 2u);
			EXPECT_EQ(sliceCounts(*sets[0]), (std::vector<int>{1, 1}));
			EXPECT_EQ(sliceCounts(*sets[1]), (std::vector<int>{20}));
			expectSeriesInImage(*sets[0], 0, scouts, {0});
			expectSeriesInImage(*sets[0], 1, scouts, {1});
			expectSeriesInImage(*sets[1], 0, volume, range(0, 20));
		}
		{
			DicomLoader loader(volumeWithScouts(volume, scouts, false), nullptr, {});
			// Without splitting, one set holds the volume first, then the two scouts.
			loader.setSplitVolumes(false);
			auto sets = loader.loadImages();
			ASSERT_EQ(sets.size(), 1u);
			EXPECT_EQ(sliceCounts(*sets[0]), (std::vector<int>{20, 1, 1}));
			expectSeriesInImage(*sets[0], 0, volume, range(0, 20));
		}
	}

	TEST(DicomLoader, UltrasoundFramesOfDifferentDatasetsNeverShareASet)
	{
		SeriesSpec spec = SeriesSpec::mr(8, 8, 4);
		spec.seedUids(50);
		spec.sopClassUid = "1.2.840.10008.5.1.4.1.1.6.1";  // Ultrasound Image Storage
		spec.modalityText = "US";

		struct Case
		{
			bool reconstruct;
			bool split;
			std::size_t sets;
			int imagesPerSet;
		};
		// With splitting, four ultrasound datasets give four sets of one image whether or not
		// volumes are reconstructed; without splitting they give one set of four images, never one
		// four-slice volume.
		for (Case const c : {Case{true, true, 4, 1}, Case{false, true, 4, 1}, Case{true, false, 1, 4}})
		{
			DicomLoader loader(datasetsOf(spec), nullptr, {});
			loader.setReconstructVolumes(c.reconstruct);
			loader.setSplitVolumes(c.split);
			auto sets = loader.loadImages();
			ASSERT_EQ(sets.size(), c.sets) << c.reconstruct << c.split;
			for (auto const& set : sets)
			{
				EXPECT_EQ(set->size(), c.imagesPerSet);
				EXPECT_EQ(set->get(0)->modality(), Data::US);
			}
		}
	}

	TEST(DicomLoader, XRayModalityOfCrossSectionalClassesBecomesCT)
	{
		struct Case
		{
			char const* modality;
			Data::Modality expected;
		};
		// The spec keeps its class and only the modality text changes: DX becomes CT, CT stays CT
		// and MR stays MR.
		for (Case const c : {Case{"DX", Data::CT}, Case{"CT", Data::CT}, Case{"MR", Data::MR}})
		{
			SeriesSpec spec = SeriesSpec::ct(4, 4, 3);
			spec.seedUids(60);
			spec.modalityText = c.modality;
			DicomLoader loader(datasetsOf(spec), nullptr, {});
			auto sets = loader.loadImages();
			ASSERT_EQ(sets.size(), 1u);
			EXPECT_EQ(sets[0]->get(0)->modality(), c.expected) << c.modality;
		}
	}

	TEST(DicomLoader, DicomdirIsIgnoredAndNamesNeedOnePerDataset)
	{
		// A dataset with a File-set ID is handled as a DICOMDIR.
		auto directory = std::make_shared<DcmDataset>();
		directory->putAndInsertString(DCM_FileSetID, "FILESET");
		SeriesSpec spec = SeriesSpec::ct(4, 4, 3);
		spec.seedUids(61);
		auto datasets = datasetsOf(spec);

		// The single-dataset constructor, with no name.
		DicomLoader ignored(directory, nullptr);
		Errors errors(ignored);
		EXPECT_TRUE(ignored.datasets().empty());
		ASSERT_EQ(errors.errors.size(), 1u);
		EXPECT_EQ(errors.errors[0].code, Error::InvalidLocation);
		EXPECT_EQ(errors.errors[0].type, Error::Minor);
		// Without a name the message ends in the space that would precede the name.
		EXPECT_EQ(errors.errors[0].message, "Ignoring DICOMDIR ");

		// One name per dataset: the DICOMDIR's name appears in its message, and the kept slice
		// keeps the second name.
		DicomLoader named({directory, datasets[0]}, nullptr, {"DIRFILE", "slice"});
		Errors namedErrors(named);
		EXPECT_EQ(namedErrors.withMessage("Ignoring DICOMDIR DIRFILE"), 1u);
		ASSERT_EQ(named.datasets().size(), 1u);
		EXPECT_EQ(named.datasets()[0].iod->sourcePath, "slice");

		// Two names for three datasets, so every source path stays empty.
		DicomLoader unnamed(datasets, nullptr, {"a", "b"});
		ASSERT_EQ(unnamed.datasets().size(), 3u);
		for (auto const& pair : unnamed.datasets())
			EXPECT_EQ(pair.iod->sourcePath, "");
	}

	/// Slices of one series among datasets the loader does not load, each kind several times: a
	/// DICOMDIR, an image without Pixel Data, an object of a class without images, and a slice of a
	/// class no IOD reads (loaded with the fall-back's warning). Fresh on every call.
	std::vector<std::shared_ptr<DcmDataset>> mixedDatasets(std::vector<std::string>& names)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 40);
		spec.seedUids(67);
		std::vector<std::shared_ptr<DcmDataset>> datasets = datasetsOf(spec);
		names.clear();
		for (std::size_t k = 0; k < datasets.size(); ++k)
		{
			DcmDataset& dataset = *datasets[k];
			// k % 5 picks the kind: 0 a plain slice, 1 a DICOMDIR, 2 no Pixel Data, 3 a plan
			// without pixels, 4 an unknown class; 40 slices give 8 of each.
			if (k % 5 == 1)
				dataset.putAndInsertString(DCM_FileSetID, "FILESET");
			else if (k % 5 == 2)
				dataset.findAndDeleteElement(DCM_PixelData);
			else if (k % 5 == 3)
			{
				dataset.findAndDeleteElement(DCM_PixelData);
				dataset.putAndInsertString(DCM_SOPClassUID, UID_RTPlanStorage);
			}
			else if (k % 5 == 4)
				dataset.putAndInsertString(DCM_SOPClassUID, "1.2.3.4.5");
			// Names for all 40 datasets, dropped ones included, so names[k] always belongs to
			// datasets[k].
			names.push_back("file" + std::to_string(k));
		}
		return datasets;
	}

	// Datasets given together are made ready on several threads; what is told about them, and the
	// datasets kept, are those of the same datasets given one after the other, in their order,
	// on every run.
	TEST(DicomLoader, DatasetsGivenTogetherAreToldAsIfGivenOneByOne)
	{
		std::vector<std::string> names;
		// Built empty and fed one dataset at a time, which gives the one-after-the-other
		// reference.
		DicomLoader oneByOne(std::vector<std::shared_ptr<DcmDataset>>{}, nullptr, {});
		Errors expected(oneByOne);
		std::vector<std::shared_ptr<DcmDataset>> const datasets = mixedDatasets(names);
		for (std::size_t k = 0; k < datasets.size(); ++k)
			oneByOne.addDataset(datasets[k], names[k]);
		// 16 kept: the 8 plain slices and the 8 unknown-class slices the fall-back loads.
		ASSERT_EQ(oneByOne.datasets().size(), 16u);
		// 8 DICOMDIR records and 8 missing Pixel Data warnings, one per dataset of those kinds,
		// and 16 unsupported-class warnings from the remaining two kinds.
		ASSERT_EQ(expected.count(Error::InvalidLocation, Error::Minor), 8u);
		ASSERT_EQ(expected.count(Error::MissingElement, Error::Warning), 8u);
		ASSERT_EQ(expected.count(Error::UnsupportedSopClass, Error::Warning), 16u);

		for (int run = 0; run < 5; ++run)
		{
			// Fresh datasets each run, so none carries changes from an earlier loader; names is
			// refilled the same way.
			DicomLoader together(mixedDatasets(names), nullptr, names);
			Errors told(together);
			// The records must match one by one in order, not just in number.
			ASSERT_EQ(told.errors.size(), expected.errors.size()) << "run " << run;
			for (std::size_t i = 0; i < told.errors.size(); ++i)
			{
				EXPECT_EQ(told.errors[i].message, expected.errors[i].message) << "run " << run << ", record " << i;
				EXPECT_EQ(told.errors[i].code, expected.errors[i].code) << "run " << run << ", record " << i;
				EXPECT_EQ(told.errors[i].type, expected.errors[i].type) << "run " << run << ", record " << i;
				EXPECT_EQ(told.errors[i].tag, expected.errors[i].tag) << "run " << run << ", record " << i;
			}
			ASSERT_EQ(together.datasets().size(), oneByOne.datasets().size());
			for (std::size_t i = 0; i < together.datasets().size(); ++i)
				EXPECT_EQ(together.datasets()[i].iod->sourcePath, oneByOne.datasets()[i].iod->sourcePath);
		}
	}

	// ---- Real compressed files ----

	struct CompressedCase
	{
		char const* name;
		int pixelType;
		int channels;
		std::uint64_t checksum;  // FNV-1a over pydicom's pixel_array (little-endian, interleaved)
	};

	// Lets gtest print a case by its file name.
	std::ostream& operator<<(std::ostream& os, CompressedCase const& c) { return os << c.name; }

	class DicomLoaderCompressedFiles : public ::testing::TestWithParam<CompressedCase>
	{
	};

	TEST_P(DicomLoaderCompressedFiles, DecodeToPydicomsValuesLeavingTheGivenDatasetAsItWas)
	{
		CompressedCase const& c = GetParam();
		std::filesystem::path const path = TestSupport::pydicomTestFile(c.name);
		TESSARON_REQUIRE_FILE(path);
		// Decoders registered before reading, as the compressed Pixel Data must be decoded during
		// loading.
		PixelTest::registerDecoders();
		std::shared_ptr<DcmDataset> dataset = readDataset(path);
		// Precondition: the file really is encapsulated, so the loader has to decode.
		ASSERT_TRUE(DcmXfer(dataset->getCurrentXfer()).isEncapsulated());

		DicomLoader loader(dataset, nullptr);
		Errors errors(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << errors.describe();
		ASSERT_EQ(sets[0]->size(), 1);
		EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
		MemImage const& memory = *sets[0]->mem(0);
		EXPECT_EQ(memory.descriptor().pixelType, c.pixelType);
		EXPECT_EQ(memory.channels(), c.channels);
		// Checksum over the whole decoded buffer, so pixel type, channel order and every value are
		// checked at once.
		EXPECT_EQ(PixelTest::fnv1a(memory.data(), memory.byteSize()), c.checksum)
		    << std::hex << PixelTest::fnv1a(memory.data(), memory.byteSize());
		// Decoded in a dataset of the loader's own: the one given may be shared, and stays as it was.
		EXPECT_TRUE(DcmXfer(dataset->getCurrentXfer()).isEncapsulated());
	}

	// Shared by the RLE and JPEG 2000 lossless cases: lossless encodings of the same image must
	// decode to the same values.
	constexpr std::uint64_t kMrSmall = 0x51433421a5f7529aull;

	INSTANTIATE_TEST_SUITE_P(
	    Pydicom, DicomLoaderCompressedFiles,
	    ::testing::Values(CompressedCase{"JPEG-lossy.dcm", ImageDescriptor::UShort, 1, 0x55ead43f25585a5cull},  // 12-bit extended
	                      CompressedCase{"SC_rgb_jpeg_gdcm.dcm", ImageDescriptor::UByte, 3, 0xe9719e4c815ac1ddull},  // lossless RGB
	                      CompressedCase{"MR_small_RLE.dcm", ImageDescriptor::Short, 1, kMrSmall},
	                      CompressedCase{"MR_small_jp2klossless.dcm", ImageDescriptor::Short, 1, kMrSmall}));

	TEST(DicomLoader, UndecodablePixelDataIsAFailureAndDropsTheSet)
	{
		std::filesystem::path const source = TestSupport::pydicomTestFile("MR_small_jp2klossless.dcm");
		TESSARON_REQUIRE_FILE(source);
		PixelTest::registerDecoders();

		// The same bytes declared as multi-component JPEG 2000 (.4.92), for which no decoder is registered.
		std::ifstream in(source, std::ios::binary);
		// The whole file as bytes; the transfer syntax UID text is swapped in place, and both UIDs
		// have the same length, so no other offset moves.
		std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::string const from = "1.2.840.10008.1.2.4.90";
		std::size_t const at = bytes.find(from);
		ASSERT_NE(at, std::string::npos);
		bytes.replace(at, from.size(), "1.2.840.10008.1.2.4.92");
		TestSupport::TempFolder folder("loader-undecodable");
		std::filesystem::path const patched = folder / "part2.dcm";
		// The patched bytes are written out and read back through the normal reader.
		std::ofstream(patched, std::ios::binary) << bytes;
		std::shared_ptr<DcmDataset> dataset = readDataset(patched);
		ASSERT_EQ(dataset->getCurrentXfer(), EXS_JPEG2000MulticomponentLosslessOnly);

		// Captures log lines during the load, to check the failure is not logged beside the
		// record.
		CapturingLogSink log;
		DicomLoader named({dataset}, nullptr, {"part2.dcm"});
		Errors errors(named);
		EXPECT_TRUE(named.loadImages().empty());
		// Exactly one LoadFailed Failure, and no image set.
		ASSERT_EQ(errors.count(Error::LoadFailed, Error::Failure), 1u) << errors.describe();
		for (auto const& e : errors.errors)
			if (e.code == Error::LoadFailed)
			{
				EXPECT_EQ(e.tag, Dicom::TagProxy(DCM_PixelData));
				// The message names the file by the name given to the loader.
				EXPECT_EQ(e.message.rfind("Could not decompress pixel data of part2.dcm (", 0), 0u) << e.message;
			}
		// The record is the one line: no log line beside it tells the same failure again.
		int logged = 0;
		for (auto const& entry : log.entries())
			logged += entry.message.find("Could not decompress") != std::string::npos;
		EXPECT_EQ(logged, 0);
	}

	// Compressed files of a series are decoded on several threads; what fails is still told once,
	// in the order of the files, and the other files load.
	TEST(DicomLoader, UndecodableFilesOfACompressedSeriesAreToldOnceInOrder)
	{
		PixelTest::registerDecoders();
		// Registers the RLE encoder, so writeSeries can write the series as RLE.
		DcmRLEEncoderRegistration::registerCodecs();
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(16, 16, 8);
		spec.seedUids(1770);
		spec.transferSyntax = EXS_RLELossless;
		TestSupport::TempFolder folder("loader-undecodable-series");
		std::vector<std::filesystem::path> const files = TestSupport::writeSeries(spec, folder.path());

		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::vector<std::string> names;
		for (std::size_t k = 0; k < files.size(); ++k)
		{
			datasets.push_back(readDataset(files[k]));
			names.push_back("slice" + std::to_string(k) + ".dcm");
		}
		// Files 5 and 2 are broken in that order, yet the record must name 2 before 5, the order
		// of the files.
		for (std::size_t const broken : {5u, 2u})
		{
			// Nine RLE segments declared where a 16-bit frame has two.
			DcmElement* element = nullptr;
			ASSERT_TRUE(datasets[broken]->findAndGetElement(DCM_PixelData, element).good());
			DcmPixelSequence* fragments = nullptr;
			ASSERT_TRUE(static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, fragments).good());
			DcmPixelItem* fragment = nullptr;
			// Item 1 is the first fragment after the basic offset table in item 0.
			ASSERT_TRUE(fragments->getItem(fragment, 1).good());
			Uint8* bytes = nullptr;
			ASSERT_TRUE(fragment->getUint8Array(bytes).good());
			// The RLE header begins with the segment count as a little-endian 32-bit value, so its
			// low byte becomes 9.
			bytes[0] = 9;
		}

		CapturingLogSink log;
		DicomLoader loader(datasets, nullptr, names);
		Errors errors(loader);
		std::vector<std::unique_ptr<SharedImageSet>> const sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << errors.describe();
		int slices = 0;
		for (int i = 0; i < sets[0]->size(); ++i)
			slices += sets[0]->mem(i)->descriptor().slices;
		// 8 files minus the 2 broken ones leaves 6 slices across the set's images.
		EXPECT_EQ(slices, 6) << "the six readable files load";
		// One record names both files, in the order of the files.
		std::vector<std::string> told;
		for (Error const& e : errors.errors)
			if (e.code == Error::LoadFailed)
				told.push_back(e.message);
		ASSERT_EQ(told.size(), 1u) << errors.describe();
		// One record for the series, starting with the count and series UID, then each file's
		// reason, joined by "; ".
		EXPECT_EQ(told[0].rfind("2 files are left out of series " + spec.seriesInstanceUid + ": Could not decompress pixel data of slice2.dcm (", 0), 0u)
		    << told[0];
		EXPECT_NE(told[0].find("; Could not decompress pixel data of slice5.dcm ("), std::string::npos) << told[0];
		int logged = 0;
		for (auto const& entry : log.entries())
			logged += entry.message.find("Could not decompress") != std::string::npos;
		EXPECT_EQ(logged, 0);
	}

	// ---- Extensions and the source-dataset store ----

	class ThrowingExtension : public Dicom::Extension
	{
	public:
		std::unique_ptr<Dicom::Extension> clone() const override { return std::make_unique<ThrowingExtension>(*this); }
		std::string name() const override { return "Thrower"; }
		std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override
		{
			// Throws on every frame, so each frame gives one failure record.
			throw std::runtime_error("boom");
		}
		void save(Dicom::FrameDescriptor const&, SharedImageSet const&) const override {}
	};

	/// Records where every frame went, adds one data object and one Minor record per image set.
	class RecordingExtension : public Dicom::Extension
	{
	public:
		std::unique_ptr<Dicom::Extension> clone() const override { return std::make_unique<RecordingExtension>(*this); }
		std::string name() const override { return "Recorder"; }
		std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const& frame, SharedImageSet&) const override
		{
			// `seen` is a shared_ptr, so clones made by the registry write into the same vector
			// the test reads.
			seen->emplace_back(frame.imageIndex, frame.sliceIndex);
			std::vector<std::unique_ptr<Data>> data;
			// Only the first frame of image 0 adds a record and a data object, so a five-slice
			// series yields one of each.
			if (frame.imageIndex == 0 && frame.sliceIndex == 0)
			{
				registerError(Error::Unspecified, Error::Minor, "recorder saw the first frame");
				data.push_back(std::make_unique<SharedImageSet>());
			}
			return data;
		}
		void save(Dicom::FrameDescriptor const&, SharedImageSet const&) const override {}

		std::shared_ptr<std::vector<std::pair<int, int>>> seen = std::make_shared<std::vector<std::pair<int, int>>>();
	};

	TEST(DicomLoader, ExtensionsRunForEveryFrameAndFailuresAreWarnings)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 5);
		spec.seedUids(70);
		// The default registry plus the two test extensions; the thrower is second to last and the
		// recorder last, which the two pointers below rely on.
		std::shared_ptr<Dicom::IOD_Registry> registry = Dicom::IOD_Registry::createDefault();
		registry->addExtension(std::make_unique<ThrowingExtension>());
		auto recorder = std::make_unique<RecordingExtension>();
		auto seen = recorder->seen;
		registry->addExtension(std::move(recorder));
		Dicom::Extension* thrower = registry->extensions()[registry->extensions().size() - 2];
		Dicom::Extension* recording = registry->extensions().back();

		{
			DicomLoader loader(datasetsOf(spec), nullptr, {}, registry);
			Errors errors(loader);
			// Each result pairs the image set with the data the extensions returned, here the one
			// SharedImageSet the recorder added.
			auto results = loader.loadImagesWithAdditionalData();
			ASSERT_EQ(results.size(), 1u);
			ASSERT_TRUE(results[0].first);
			EXPECT_EQ(results[0].first->get(0)->descriptor().slices, 5);
			EXPECT_EQ(results[0].second.size(), 1u);
			// The thrower fails on all 5 frames, and each failure becomes a record, while loading
			// and the recorder carry on.
			EXPECT_EQ(errors.withMessage("Loader extension 'Thrower' failed: boom"), 5u) << errors.describe();
			EXPECT_EQ(errors.withMessage("recorder saw the first frame"), 1u);
			EXPECT_EQ(*seen, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}));
			// While the loader lives, the thrower has exactly the one handler that loader left on
			// it.
			EXPECT_EQ(thrower->numErrorHandlers(), 1u);
		}
		// The loader is gone; the shared registry's extensions no longer call into it.
		EXPECT_EQ(thrower->numErrorHandlers(), 0u);
		EXPECT_EQ(recording->numErrorHandlers(), 0u);

		// Disabled extensions are not run.
		thrower->enabled = false;
		seen->clear();
		DicomLoader loader(datasetsOf(spec), nullptr, {}, registry);
		Errors errors(loader);
		EXPECT_EQ(loader.loadImages().size(), 1u);
		EXPECT_EQ(errors.withMessage("Loader extension 'Thrower' failed: boom"), 0u);
		// The recorder still sees all 5 frames after the thrower is disabled.
		EXPECT_EQ(seen->size(), 5u);
	}

	TEST(DicomLoader, TagStoreHoldsOneSourceDatasetPerFrame)
	{
		SeriesSpec spec = SeriesSpec::ct(8, 8, 6);
		spec.seedUids(80);
		DicomLoader loader(datasetsOf(spec), nullptr, {});
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		auto const* store = sets[0]->components().get<Dicom::TagStoreDataComponent>();
		ASSERT_NE(store, nullptr);

		Properties properties;
		// Written to Properties and read back, the component must compare equal to the original.
		store->configuration(&properties);
		Dicom::TagStoreDataComponent restored;
		restored.configure(&properties);
		EXPECT_TRUE(restored == *store);
		// Both the original and the restored component must give back the same six datasets.
		for (auto const* component : {store, static_cast<Dicom::TagStoreDataComponent const*>(&restored)})
		{
			auto datasets = component->extractDatasets();
			ASSERT_EQ(datasets.size(), 6u);
			for (int k = 0; k < 6; ++k)
			{
				OFString uid;
				datasets[k]->findAndGetOFString(DCM_SOPInstanceUID, uid);
				EXPECT_EQ(uid.c_str(), spec.sopInstanceUid(k)) << k;
				// The stored datasets keep their tags but no Pixel Data.
				EXPECT_FALSE(datasets[k]->tagExists(DCM_PixelData));
			}
		}
	}

	TEST(DicomLoader, TagStoreHoldsAMultiFrameDatasetOnceWithItsFrames)
	{
		TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(4, 4, 12);
		spec.image.seedUids(81);
		std::shared_ptr<DcmDataset> dataset = TestSupport::makeMultiFrameDataset(spec);
		DicomLoader loader(dataset, nullptr);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), 1);
		ASSERT_EQ(sets[0]->get(0)->descriptor().slices, 12);
		auto const* store = sets[0]->components().get<Dicom::TagStoreDataComponent>();
		ASSERT_NE(store, nullptr);
		// The multi-frame dataset is stored once, and frameDatasets maps each of the 12 frames to
		// dataset index 0.
		EXPECT_EQ(store->datasetOffsets().size(), 1u);
		EXPECT_EQ(store->frameDatasets(), std::vector<std::uint64_t>(12, 0));

		Dicom::TagStoreDataComponent::FrameDatasets frames = store->extractFrameDatasets();
		ASSERT_EQ(frames.datasets.size(), 1u);
		ASSERT_EQ(frames.frames.size(), 12u);
		OFString uid;
		// The last frame gives back the one dataset's SOP Instance UID.
		frames.frames[11]->findAndGetOFString(DCM_SOPInstanceUID, uid);
		EXPECT_EQ(uid.c_str(), spec.image.sopInstanceUid(0));
		EXPECT_FALSE(frames.frames[11]->tagExists(DCM_PixelData));
	}

	TEST(DicomLoader, CancelReturnsNoImageSet)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 5);
		spec.seedUids(90);
		ScriptedProgress progress;
		// Cancels after two polls, well before the five frames are read.
		progress.cancelAfterPolls(2);
		DicomLoader loader(datasetsOf(spec), &progress, {});
		Errors errors(loader);
		EXPECT_TRUE(loader.loadImages().empty());
		EXPECT_EQ(errors.withMessage("The loading was canceled. Images might be incomplete."), 1u) << errors.describe();
		// The cancel is told once, as an Unspecified Minor record.
		EXPECT_EQ(errors.count(Error::Unspecified, Error::Minor), 1u);
		ASSERT_FALSE(progress.tasks().empty());
		EXPECT_EQ(progress.tasks().front().descriptions.front(), "Loading frame data...");
		// The frame task has one step per frame, 5 here.
		EXPECT_EQ(progress.tasks().front().numSteps, 5);
	}

	// A cancel that comes with a series' last frame read leaves nothing of it to spare: the series
	// is built, and the cancel is told only when it leaves a later series unread, or a series
	// unbuilt.
	TEST(DicomLoader, ACancelIsToldOnlyWhenItLeftSomethingOut)
	{
		SeriesSpec first = SeriesSpec::ct(4, 4, 5);
		first.seedUids(91);
		SeriesSpec second = SeriesSpec::ct(4, 4, 5);
		second.seedUids(92);
		struct Case
		{
			char const* what;
			bool twoSeries;
			int cancelAtStep;   ///< the step of the frame task the cancel comes with
			std::size_t sets;
			std::size_t told;
		};
		// Cancelling at step 5 of a five-slice series comes with its last frame: the series is
		// built, and the cancel is told only if a second series is left unread; at step 3 the
		// series stays unbuilt and the cancel is told.
		Case const cases[] = {{"one series, with its last frame", false, 5, 1, 0},
		                      {"two series, with the first one's last frame", true, 5, 1, 1},
		                      {"one series, with its third frame", false, 3, 0, 1}};
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.what);
			std::vector<std::shared_ptr<DcmDataset>> datasets = datasetsOf(first);
			if (c.twoSeries)
				for (auto const& dataset : datasetsOf(second))
					datasets.push_back(dataset);
			ScriptedProgress progress;
			// The step counts within the frame task, so step 5 is the first series' fifth frame in
			// both five-slice layouts.
			progress.cancelAtStep(c.cancelAtStep);
			DicomLoader loader(datasets, &progress, {});
			Errors errors(loader);
			auto const sets = loader.loadImages();
			ASSERT_EQ(sets.size(), c.sets);
			for (auto const& set : sets)
				EXPECT_EQ(set->get(0)->descriptor().slices, 5);
			EXPECT_EQ(errors.withMessage("The loading was canceled. Images might be incomplete."), c.told) << errors.describe();
			EXPECT_EQ(errors.count(Error::Unspecified, Error::Minor), c.told) << errors.describe();
		}
	}
}
