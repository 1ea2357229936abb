// The per-image source record: what the extension stores slice by slice while loading, how it
// sizes the record to the image, and how the component persists and compares.

#include "MetadataTestSupport.h"

#include <Dicom/DicomDataComponents.h>
#include <Dicom/SourceInfoExtension.h>

#include <Host/Core/Properties.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::MetadataTest;
using Dicom::SourceInfoComponent;
using Dicom::SourceInfoExtension;
using TestSupport::SeriesSpec;

namespace
{
	using Strings = std::vector<std::string>;

	// Returns one image's source record, or null when the image has no component list or its list
	// has no SourceInfoComponent.
	SourceInfoComponent const* sourceInfoOf(SharedImageSet const& set, int image)
	{
		DataComponentList const* list = set.elementwiseComponents().components(image);
		return list ? list->get<SourceInfoComponent>() : nullptr;
	}

	// Builds a record from three parallel lists; nothing checks that their lengths agree.
	SourceInfoComponent record(Strings paths, Strings classes, Strings instances)
	{
		SourceInfoComponent c;
		c.sourceUris = std::move(paths);
		c.sopClassUIDs = std::move(classes);
		c.sopInstanceUIDs = std::move(instances);
		return c;
	}

	void expectNoLogOf(CapturingLogSink const& log, std::string const& message)
	{
		for (auto const& entry : log.entries())
			EXPECT_NE(entry.message, message);
	}

	// The exact text the extension logs when a frame names an image that the set lacks.
	constexpr char const* missingFrameMessage = "Trying to load info of a frame that does not exist";

	TEST(SourceInfoComponent, PersistsThreeListsUnderTheirKeys)
	{
		// configuration writes the three lists as params named after the fields, in this order,
		// and configure reads them back unchanged.
		SourceInfoComponent const original = record({"/a/1.dcm", "/a/2.dcm"}, {"1.2", "1.3"}, {"9.1", "9.2"});
		Properties properties;
		original.configuration(&properties);
		EXPECT_EQ(properties.paramNames(), (Strings{"sourceUris", "sopClassUIDs", "sopInstanceUIDs"}));
		EXPECT_EQ(properties.paramValue<Strings>("sopInstanceUIDs"), (Strings{"9.1", "9.2"}));

		SourceInfoComponent restored;
		restored.configure(&properties);
		EXPECT_EQ(restored.sourceUris, original.sourceUris);
		EXPECT_EQ(restored.sopClassUIDs, original.sopClassUIDs);
		EXPECT_EQ(restored.sopInstanceUIDs, original.sopInstanceUIDs);
		EXPECT_EQ(restored.id(), "Dicom::SourceInfoComponent");
	}

	TEST(SourceInfoComponent, ConfigureWithOnlySourcePathsKeepsTheUidsAndNullDoesNothing)
	{
		// configure overwrites only the params it finds: sourceUris is replaced, both UID lists
		// keep their old values, and a null pointer is ignored.
		SourceInfoComponent c = record({"/old"}, {"1.2"}, {"9.1"});
		Properties properties;
		properties.setParam("sourceUris", Strings{"/new/1", "/new/2"});
		c.configure(&properties);
		c.configure(nullptr);
		EXPECT_EQ(c.sourceUris, (Strings{"/new/1", "/new/2"}));
		EXPECT_EQ(c.sopClassUIDs, Strings{"1.2"});
		EXPECT_EQ(c.sopInstanceUIDs, Strings{"9.1"});
	}

	TEST(SourceInfoComponent, EqualityLooksAtSourcePathsOnly)
	{
		// Equality compares source paths only. Records with other UIDs, even lists of another
		// length, still compare equal, while one extra empty path makes them differ. Clone and
		// assign still copy the UID lists.
		SourceInfoComponent const a = record({"/p"}, {"1.2"}, {"9.1"});
		EXPECT_EQ(a, record({"/p"}, {"1.3"}, {"9.9", "9.8"}));
		EXPECT_TRUE(a.equals(record({"/p"}, {}, {})));
		EXPECT_NE(a, record({"/q"}, {"1.2"}, {"9.1"}));
		EXPECT_NE(a, record({"/p", ""}, {"1.2"}, {"9.1"}));

		std::unique_ptr<DataComponentBase> clone = a.clone();
		auto const* copy = dynamic_cast<SourceInfoComponent*>(clone.get());
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(copy->sopInstanceUIDs, a.sopInstanceUIDs);
		SourceInfoComponent target;
		EXPECT_TRUE(target.assign(a));
		EXPECT_EQ(target.sopClassUIDs, a.sopClassUIDs);
	}

	TEST(SourceInfoExtension, NameSaveAndCloneKeepingTheFlagAndChannel)
	{
		// An error raised with no handler registered is buffered, and clone copies that buffer
		// along with the disabled flag.
		SourceInfoExtension extension;
		EXPECT_EQ(extension.name(), "Source Info");
		EXPECT_TRUE(extension.showInWriterUI());
		extension.enabled = false;
		extension.registerError(Dicom::Error::InvalidValue, Dicom::Error::Minor, "buffered");

		std::unique_ptr<Dicom::Extension> clone = extension.clone();
		ASSERT_NE(dynamic_cast<SourceInfoExtension*>(clone.get()), nullptr);
		EXPECT_FALSE(clone->enabled);
		ASSERT_EQ(clone->bufferedErrors().size(), 1u);
		EXPECT_EQ(clone->bufferedErrors()[0].message, "buffered");

		// Writing leaves the dataset alone.
		auto set = imagesOf(1, 1);
		WriterTarget<> target;
		unsigned long const before = target.dataset->card();
		extension.save(frameAt(*target.iod, 0, 0), *set);
		EXPECT_EQ(target.dataset->card(), before);
	}

	TEST(SourceInfoExtension, VolumeFromFortyFilesRecordsEveryFileInSliceOrder)
	{
		// Forty files are written with shuffled names and handed to the loader in reverse order,
		// so neither file naming nor input order matches slice order.
		TestSupport::TempFolder folder("sourceinfo");
		SeriesSpec spec = SeriesSpec::ct(4, 4, 40);
		spec.seedUids(301);
		TestSupport::SeriesWriteOptions options;
		options.shuffleSeed = 17;  // file names in another order than the slices
		std::vector<std::filesystem::path> const files = TestSupport::writeSeries(spec, folder.path(), options);

		Strings locations;
		for (auto const& file : files)
			locations.push_back(file.string());
		std::reverse(locations.begin(), locations.end());
		DicomLoader loader(locations, nullptr, nullptr, registryWith<SourceInfoExtension>());
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), 1);
		ASSERT_EQ(sets[0]->get(0)->descriptor().slices, 40);

		SourceInfoComponent const* info = sourceInfoOf(*sets[0], 0);
		ASSERT_NE(info, nullptr);
		ASSERT_EQ(info->sourceUris.size(), 40u);
		ASSERT_EQ(info->sopClassUIDs.size(), 40u);
		ASSERT_EQ(info->sopInstanceUIDs.size(), 40u);
		// Entry k holds the same file as files[k] and the spec's k-th instance UID, so all three
		// lists stay aligned slice by slice.
		for (int k = 0; k < 40; ++k)
		{
			EXPECT_EQ(std::filesystem::path(info->sourceUris[k]), files[k]) << k;
			EXPECT_EQ(info->sopClassUIDs[k], ctImageStorage);
			EXPECT_EQ(info->sopInstanceUIDs[k], spec.sopInstanceUid(k)) << k;
		}
	}

	TEST(SourceInfoExtension, EveryImageOfASetGetsARecordSizedToItsSlices)
	{
		// A volume of six slices and two sagittal scouts of the same series in one set.
		SeriesSpec volume = SeriesSpec::ct(8, 8, 6);
		volume.seedUids(302);
		// The scouts copy the volume's series but get another orientation, two positions, and
		// their own instance UIDs and numbers.
		SeriesSpec scouts = volume;
		scouts.orientation = {0, 1, 0, 0, 0, -1};
		scouts.positions = {Eigen::Vector3d(-10, -4, 30), Eigen::Vector3d(10, -4, 30)};
		scouts.sopInstanceUids = {TestSupport::deterministicUid(302, "scout", 0), TestSupport::deterministicUid(302, "scout", 1)};
		scouts.instanceNumbers = {7, 8};
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		Strings names;
		for (int k = 0; k < 6; ++k)
		{
			datasets.push_back(TestSupport::makeSliceDataset(volume, k));
			names.push_back("volume-" + std::to_string(k));
		}
		for (int k = 0; k < 2; ++k)
		{
			datasets.push_back(TestSupport::makeSliceDataset(scouts, k));
			names.push_back("scout-" + std::to_string(k));
		}

		// The names list is what the extension records as source paths, one per dataset.
		DicomLoader loader(datasets, nullptr, names, registryWith<SourceInfoExtension>());
		// Here the loader yields one set of three images, and each image's record gets as many
		// entries as that image has slices.
		loader.setSplitVolumes(false);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_EQ(sets[0]->size(), 3);

		for (int image = 0; image < 3; ++image)
		{
			SourceInfoComponent const* info = sourceInfoOf(*sets[0], image);
			ASSERT_NE(info, nullptr) << image;
			std::size_t const slices = static_cast<std::size_t>(sets[0]->get(image)->descriptor().slices);
			EXPECT_EQ(info->sourceUris.size(), slices);
			EXPECT_EQ(info->sopClassUIDs.size(), slices);
			EXPECT_EQ(info->sopInstanceUIDs.size(), slices);
		}
		// The six volume files land in the first image in order, and each scout lands in an image
		// of its own.
		SourceInfoComponent const* volumeInfo = sourceInfoOf(*sets[0], 0);
		ASSERT_EQ(volumeInfo->sourceUris.size(), 6u);
		for (int k = 0; k < 6; ++k)
		{
			EXPECT_EQ(volumeInfo->sourceUris[k], "volume-" + std::to_string(k));
			EXPECT_EQ(volumeInfo->sopInstanceUIDs[k], volume.sopInstanceUid(k));
		}
		EXPECT_EQ(sourceInfoOf(*sets[0], 1)->sourceUris, Strings{"scout-0"});
		EXPECT_EQ(sourceInfoOf(*sets[0], 2)->sopInstanceUIDs, Strings{scouts.sopInstanceUid(1)});
	}

	TEST(SourceInfoExtension, FramesOfOneMultiFrameDatasetShareItsRecord)
	{
		SeriesSpec image = SeriesSpec::mr(8, 8, 5);
		image.seedUids(303);
		image.sopClassUid = "1.2.840.10008.5.1.4.1.1.3.1";  // Ultrasound Multi-frame Image Storage
		image.modalityText = "US";
		std::shared_ptr<DcmDataset> dataset = TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::classic(image));
		OFString instance;
		ASSERT_TRUE(dataset->findAndGetOFString(DCM_SOPInstanceUID, instance).good());

		// The dataset is loaded under the name cine. However its frames are spread over images,
		// every entry repeats that name, the dataset's class and its single instance UID, and the
		// entries add up to five.
		auto sets = load({dataset}, registryWith<SourceInfoExtension>(), {"cine"});
		ASSERT_EQ(sets.size(), 1u);
		int slices = 0;
		for (int i = 0; i < sets[0]->size(); ++i)
		{
			SourceInfoComponent const* info = sourceInfoOf(*sets[0], i);
			ASSERT_NE(info, nullptr);
			for (std::size_t k = 0; k < info->sourceUris.size(); ++k, ++slices)
			{
				EXPECT_EQ(info->sourceUris[k], "cine");
				EXPECT_EQ(info->sopClassUIDs[k], image.sopClassUid);
				EXPECT_EQ(info->sopInstanceUIDs[k], instance.c_str());
			}
		}
		EXPECT_EQ(slices, 5);
	}

	TEST(SourceInfoExtension, DatasetWithoutSopClassRecordsTheCtFallBack)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 4, 1);
		spec.seedUids(304);
		std::shared_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
		// With both SOP attributes removed, the recorded class falls back to ctImageStorage and
		// the instance becomes an empty entry.
		dataset->findAndDeleteElement(DCM_SOPClassUID);
		dataset->findAndDeleteElement(DCM_SOPInstanceUID);

		auto sets = load({dataset}, registryWith<SourceInfoExtension>(), {"memory"});
		ASSERT_EQ(sets.size(), 1u);
		SourceInfoComponent const* info = sourceInfoOf(*sets[0], 0);
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->sopClassUIDs, Strings{ctImageStorage});
		EXPECT_EQ(info->sopInstanceUIDs, Strings{""});  // absent UID: empty entry, no error
		EXPECT_EQ(info->sourceUris, Strings{"memory"});
	}

	TEST(SourceInfoExtension, ResizesToTheImageAndIgnoresSlicesOutsideIt)
	{
		SeriesSpec const spec = SeriesSpec::ct(4, 4, 1);
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
		Dicom::VolumetricImageIOD iod(*dataset, ctImageStorage);
		// sourcePath is what gets recorded as the source path of the loaded slice.
		iod.sourcePath = "/data/slice.dcm";

		auto set = imagesOf(1, 3);
		// A prior record with five paths, one class and no instances, attached before any load.
		set->elementwiseComponents().mutableComponents(0).add(
		    std::make_unique<SourceInfoComponent>(record({"a", "b", "c", "d", "e"}, {"1"}, {})));

		SourceInfoExtension const extension;
		// Slices -1, 3 and 7 lie outside the image's three slices. Each load still sizes all three
		// lists to 3, dropping d and e and padding with empty strings, but writes no entry.
		for (int slice : {-1, 3, 7})
			EXPECT_TRUE(extension.load(frameAt(iod, 0, slice), *set).empty());
		SourceInfoComponent const* info = sourceInfoOf(*set, 0);
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->sourceUris, (Strings{"a", "b", "c"}));
		EXPECT_EQ(info->sopClassUIDs, (Strings{"1", "", ""}));
		EXPECT_EQ(info->sopInstanceUIDs, (Strings{"", "", ""}));

		// An in-range slice overwrites only index 1 of each list. The existing component is
		// updated in place, so info stays valid and no second component appears.
		extension.load(frameAt(iod, 0, 1), *set);
		EXPECT_EQ(info->sourceUris, (Strings{"a", "/data/slice.dcm", "c"}));
		EXPECT_EQ(info->sopClassUIDs, (Strings{"1", ctImageStorage, ""}));
		EXPECT_EQ(info->sopInstanceUIDs, (Strings{"", spec.sopInstanceUid(0), ""}));
		EXPECT_EQ(set->elementwiseComponents().components(0)->size(), 1u);
	}

	TEST(SourceInfoExtension, FrameOfAMissingImageIsLoggedAndRecordsNothing)
	{
		SeriesSpec const spec = SeriesSpec::ct(4, 4, 1);
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
		Dicom::VolumetricImageIOD iod(*dataset, ctImageStorage);
		// The set has one image, so image 2 in the frame below does not exist.
		auto set = imagesOf(1, 2);
		SourceInfoExtension extension;
		int errors = 0;
		extension.registerErrorHandler([&errors](Dicom::Error const&) { ++errors; });

		CapturingLogSink log;
		// A frame of a missing image is logged with this message, returns no errors and never
		// reaches the registered handler.
		EXPECT_TRUE(extension.load(frameAt(iod, 2, 0), *set).empty());
		EXPECT_EQ(log.count(Log::Error, "SourceInfoComponent", missingFrameMessage), 1);
		// The list of the missing image was asked for before the check, so its component exists, empty.
		ASSERT_NE(sourceInfoOf(*set, 2), nullptr);
		EXPECT_TRUE(sourceInfoOf(*set, 2)->sourceUris.empty());
		EXPECT_EQ(sourceInfoOf(*set, 0), nullptr);

		// A frame never placed in an image must not land in the last image.
		EXPECT_TRUE(extension.load(frameAt(iod, -1, 0), *set).empty());
		// The frame with image -1 is logged the same way, and image 0 still has no record.
		EXPECT_EQ(log.count(Log::Error, "SourceInfoComponent", missingFrameMessage), 2);
		EXPECT_EQ(sourceInfoOf(*set, 0), nullptr);
		EXPECT_EQ(errors, 0);

		// After the log is cleared, a frame of image 0 must load without that message.
		log.clear();
		extension.load(frameAt(iod, 0, 0), *set);
		expectNoLogOf(log, missingFrameMessage);
	}
}
