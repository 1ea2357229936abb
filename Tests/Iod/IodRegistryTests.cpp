/*
 * Exercises IOD_Registry: which loader IOD a dataset gets by SOP Class UID, the fallback loader
 * for missing or unsupported classes, writer IODs chosen by name and by selectors that inspect the
 * image set, container factories, extensions, and dataset handlers. Loader, writer and container
 * registrations live in process-wide static tables shared by every test, while each registry
 * object from createDefault or createEmpty holds its own extensions, handler factories and
 * fallback switch. Test rows are added once through registerTestRows and answer only for their own
 * classes or for marked datasets and sets. Defaults registered at run time are tested in a forked
 * child, so that the parent's tables stay unchanged.
 */
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/MultiFrameImageIOD.h>
#include <Dicom/TagStoreDataComponent.h>
#include <Dicom/VolumetricImageIOD.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <Support/RecordedErrors.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

// The registry's tables are process-wide and cannot be emptied again. Tests that register into
// them use SOP classes of their own, or factories and selectors that answer only for datasets and
// sets carrying a marker, so that nothing else in this executable sees their registrations.
// Registrations that would be seen everywhere (default extensions and handlers) run in a child
// process (IodRegistryDefaultsDeathTest).
namespace
{
	// Class UIDs used only by these tests, one for each purpose, so a factory keyed to one never
	// answers for another test's dataset or for a default class.
	std::string const ownSopClass = "1.2.826.0.1.3680043.10.1011.7.1";
	std::string const orderSopClass = "1.2.826.0.1.3680043.10.1011.7.2";
	std::string const containerSopClass = "1.2.826.0.1.3680043.10.1011.7.3";
	// Written as Patient ID; only the override factory for a default class checks for it.
	std::string const marker = "registry-test-marker";

	using Recorded = TestSupport::RecordedErrors;

	// An empty argument leaves the element out entirely, so datasetOf("") has no SOP Class UID at
	// all, unlike a dataset holding an empty value.
	std::unique_ptr<DcmDataset> datasetOf(std::string const& sopClassUid, std::string const& patientId = std::string())
	{
		auto dataset = std::make_unique<DcmDataset>();
		if (!sopClassUid.empty())
			dataset->putAndInsertString(DCM_SOPClassUID, sopClassUid.c_str());
		if (!patientId.empty())
			dataset->putAndInsertString(DCM_PatientID, patientId.c_str());
		return dataset;
	}

	bool hasMarker(DcmDataset& dataset)
	{
		OFString id;
		// False when Patient ID is absent, unreadable as a string, or different from the marker.
		return dataset.findAndGetOFString(DCM_PatientID, id).good() && id == marker.c_str();
	}

	/// IODs that tell which factory made them.
	class TaggedIOD : public VolumetricImageIOD
	{
	public:
		// Derives from VolumetricImageIOD so the object works as a full loader IOD; tag records
		// which factory made it and is read back by tagOf.
		TaggedIOD(DcmDataset& dataset, std::string const& uid, std::string tag)
			: VolumetricImageIOD(dataset, uid)
			, tag(std::move(tag))
		{
		}
		std::string tag;
	};

	IOD_Registry::LoaderIodFactory taggedFactory(std::string const& uid, std::string const& tag, std::vector<std::string>* calls = nullptr,
	                                             bool answers = true)
	{
		// Records its tag in calls on every call, including calls where it declines, and then
		// answers only when answers is true and the requested class equals uid.
		return [uid, tag, calls, answers](DcmDataset& dataset, std::string const& sopClass) -> std::unique_ptr<IOD> {
			// Registered for the whole process, so every later load asks it too, for several
			// datasets at once.
			static std::mutex callsMutex;
			if (calls)
			{
				std::lock_guard<std::mutex> const lock(callsMutex);
				calls->push_back(tag);
			}
			if (!answers || sopClass != uid)
				return nullptr;
			return std::make_unique<TaggedIOD>(dataset, sopClass, tag);
		};
	}

	std::string tagOf(IOD const* iod)
	{
		auto const* tagged = dynamic_cast<TaggedIOD const*>(iod);
		// Empty for null and for any IOD not made by a tagged factory, which is how tests tell a
		// default IOD from a test one.
		return tagged ? tagged->tag : std::string();
	}

	/// One image of the given size, modality and pixel type.
	std::unique_ptr<SharedImageSet> imageSet(Data::Modality modality, int images, int slices, int channels = 1,
	                                         int pixelType = ImageDescriptor::UShort)
	{
		// Every image gets the same descriptor and spacing; with images 0 the set stays empty but
		// still carries the modality.
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
		{
			ImageDescriptor descriptor(pixelType, 4, 3, slices, channels);
			descriptor.setSpacing(Vector3d(0.5, 0.5, 2.0), true);
			set->add(std::make_unique<SharedImage>(descriptor));
		}
		set->setModality(modality);
		return set;
	}

	/// Test rows of the process-wide tables, registered once per process.
	void registerTestRows()
	{
		// The static local runs the registrations once per process even when several tests call
		// this; a second run would add duplicate rows that are never removed.
		static bool const registered = [] {
			// A class of our own: two factories, the later one must win.
			IOD_Registry::registerLoaderIOD(taggedFactory(ownSopClass, "older"));
			IOD_Registry::registerLoaderIOD(taggedFactory(ownSopClass, "newer"));
			// A factory for a class the defaults already serve, answering only marked datasets.
			IOD_Registry::registerLoaderIOD([](DcmDataset& dataset, std::string const& uid) -> std::unique_ptr<IOD> {
				if (!hasMarker(dataset))
					return nullptr;
				return std::make_unique<TaggedIOD>(dataset, uid, "override");
			});
			// A writer that only takes sets carrying the property "registryTestWriter".
			IOD_Registry::registerWriterIOD<MultiFrameImageIOD>("Registry Test Writer", true, [](SharedImageSet& set) {
				bool marked = false;
				set.properties()->param("registryTestWriter", marked);
				return marked ? std::string(UID_SecondaryCaptureImageStorage) : std::string();
			});
			// Answers only for containerSopClass; its name lets the container test recognise it.
			IOD_Registry::registerContainerFactory([](DcmDataset&, std::string const& uid) -> std::unique_ptr<SharedImageSet> {
				if (uid != containerSopClass)
					return nullptr;
				auto set = std::make_unique<SharedImageSet>();
				set->setName("from the test factory");
				return set;
			});
			return true;
		}();
		(void)registered;
	}

	/// "Enhanced Multi-Frame" is offered last when that writer is registered.
	std::vector<std::string> withEnhancedWhenRegistered(std::vector<std::string> names, IOD_Registry const& registry)
	{
		// Held for the whole function, so the lookup's error goes to this sink.
		CapturingLogSink quiet;  // isMultiFrameIOD logs an error for a name it does not know
		if (registry.isMultiFrameIOD("Enhanced Multi-Frame"))
			names.push_back("Enhanced Multi-Frame");
		return names;
	}

	TEST(IodRegistry, DefaultLoadersChooseTheIodBySopClass)
	{
		struct Case
		{
			char const* uid;
			bool volumetric;
		};
		// A fresh registry per test keeps the object-level settings, such as the fallback switch,
		// from carrying over.
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		for (Case const& c : {Case{UID_CTImageStorage, true}, Case{UID_MRImageStorage, true},
		                      Case{UID_PositronEmissionTomographyImageStorage, true}, Case{UID_UltrasoundImageStorage, false},
		                      Case{UID_UltrasoundMultiframeImageStorage, false}, Case{UID_SecondaryCaptureImageStorage, false},
		                      Case{UID_ComputedRadiographyImageStorage, false},
		                      Case{UID_DigitalXRayImageStorageForPresentation, false},
		                      Case{UID_DigitalXRayImageStorageForProcessing, false},
		                      Case{UID_DigitalIntraOralXRayImageStorageForPresentation, false},
		                      Case{UID_DigitalIntraOralXRayImageStorageForProcessing, false}})
		{
			std::unique_ptr<DcmDataset> dataset = datasetOf(c.uid);
			ErrorRecorder recorder;
			Recorded errors(recorder);
			std::unique_ptr<IOD> iod = registry->createLoaderIOD(*dataset, &recorder, "case.dcm");
			ASSERT_NE(iod, nullptr) << c.uid;
			EXPECT_EQ(iod->sopClassUid(), c.uid);
			EXPECT_EQ(iod->dataset(), dataset.get());
			// Every listed class gets a MultiFrameImageIOD. Only CT, MR and PET get the volumetric
			// kind, and none records an error.
			EXPECT_NE(dynamic_cast<MultiFrameImageIOD*>(iod.get()), nullptr) << c.uid;
			EXPECT_EQ(dynamic_cast<VolumetricImageIOD*>(iod.get()) != nullptr, c.volumetric) << c.uid;
			EXPECT_TRUE(errors.errors.empty()) << c.uid;
		}
	}

	TEST(IodRegistry, NewestLoaderFactoryWins)
	{
		registerTestRows();
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();

		std::unique_ptr<DcmDataset> own = datasetOf(ownSopClass);
		// Both factories answer for this class, and the later registration is asked first.
		EXPECT_EQ(tagOf(registry->createLoaderIOD(*own, nullptr, "own").get()), "newer");

		// A later factory for CT Image Storage takes precedence over the default one, but only
		// where it answers.
		std::unique_ptr<DcmDataset> marked = datasetOf(UID_CTImageStorage, marker);
		EXPECT_EQ(tagOf(registry->createLoaderIOD(*marked, nullptr, "marked").get()), "override");
		std::unique_ptr<DcmDataset> plain = datasetOf(UID_CTImageStorage);
		// Without the marker the override declines, and the default CT loader answers with an
		// untagged volumetric IOD.
		std::unique_ptr<IOD> iod = registry->createLoaderIOD(*plain, nullptr, "plain");
		EXPECT_NE(dynamic_cast<VolumetricImageIOD*>(iod.get()), nullptr);
		EXPECT_EQ(tagOf(iod.get()), "");
	}

	TEST(IodRegistry, LoaderFactoriesAreAskedNewestFirstUntilOneAnswers)
	{
		// The factories capture this vector's address and stay registered for the process, so it
		// must be static. It is cleared on each run because registrations happen only on the first
		// run.
		static std::vector<std::string> calls;
		static bool const registered = [] {
			IOD_Registry::registerLoaderIOD(taggedFactory(orderSopClass, "first", &calls));
			IOD_Registry::registerLoaderIOD(taggedFactory(orderSopClass, "second", &calls));
			IOD_Registry::registerLoaderIOD(taggedFactory(orderSopClass, "third", &calls, false));
			IOD_Registry::registerLoaderIOD(taggedFactory(orderSopClass, "fourth", &calls, false));
			return true;
		}();
		(void)registered;
		calls.clear();

		std::unique_ptr<DcmDataset> dataset = datasetOf(orderSopClass);
		std::unique_ptr<IOD> iod = IOD_Registry::createDefault()->createLoaderIOD(*dataset, nullptr, "order");
		EXPECT_EQ(tagOf(iod.get()), "second");
		// Factories are asked from newest to oldest: fourth and third decline, second answers, and
		// first is never asked.
		EXPECT_EQ(calls, (std::vector<std::string>{"fourth", "third", "second"}));
	}

	TEST(IodRegistry, MissingSopClassUidFallsBackToComputedTomography)
	{
		std::unique_ptr<DcmDataset> dataset = datasetOf("");
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		ASSERT_TRUE(registry->enableFallbackLoader());

		ErrorRecorder recorder;
		Recorded recorded(recorder);
		// Fallback is on by default. A dataset without a SOP Class UID gets a CT volumetric IOD
		// and one Warning naming the path, with an empty tag.
		std::unique_ptr<IOD> iod = registry->createLoaderIOD(*dataset, &recorder, "/data/no-sop.dcm");
		ASSERT_NE(dynamic_cast<VolumetricImageIOD*>(iod.get()), nullptr);
		EXPECT_EQ(iod->sopClassUid(), UID_CTImageStorage);
		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].code, Error::MissingElement);
		EXPECT_EQ(recorded.errors[0].type, Error::Warning);
		EXPECT_EQ(recorded.errors[0].tag, TagProxy());
		EXPECT_EQ(recorded.errors[0].message, "Missing dicom SOP in /data/no-sop.dcm. Using fall-back loader with CTImageStorage.");

		// An empty value counts as missing; a null recorder changes only that nothing is recorded.
		std::unique_ptr<DcmDataset> empty = datasetOf("");
		empty->putAndInsertString(DCM_SOPClassUID, "");
		EXPECT_NE(dynamic_cast<VolumetricImageIOD*>(registry->createLoaderIOD(*empty, nullptr, "x").get()), nullptr);

		registry->setEnableFallbackLoader(false);
		recorded.errors.clear();
		// With fallback off, the same dataset gets no IOD and one Failure tagged with the SOP
		// Class UID; a null recorder still returns null.
		EXPECT_EQ(registry->createLoaderIOD(*dataset, &recorder, "/data/no-sop.dcm"), nullptr);
		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].code, Error::MissingElement);
		EXPECT_EQ(recorded.errors[0].type, Error::Failure);
		EXPECT_EQ(recorded.errors[0].tag, TagProxy(DCM_SOPClassUID));
		EXPECT_EQ(recorded.errors[0].message, "Dicom file is missing the SOP Class UID");
		EXPECT_EQ(registry->createLoaderIOD(*dataset, nullptr, "x"), nullptr);

		// The switch belongs to the object.
		EXPECT_TRUE(IOD_Registry::createDefault()->enableFallbackLoader());
	}

	TEST(IodRegistry, UnsupportedSopClassNamesTheClassInItsMessages)
	{
		struct Case
		{
			std::string uid;
			std::string shown;
		};
		// A class the registry can name appears by name in the message, and an unknown UID appears
		// as written.
		for (Case const& c : {Case{UID_RTStructureSetStorage, "RTStructureSetStorage"}, Case{"1.2.3.4.5", "1.2.3.4.5"}})
		{
			std::unique_ptr<DcmDataset> dataset = datasetOf(c.uid);
			std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
			ErrorRecorder recorder;
			Recorded recorded(recorder);

			std::unique_ptr<IOD> iod = registry->createLoaderIOD(*dataset, &recorder, "rt.dcm");
			// The fallback IOD is volumetric but keeps the dataset's own UID instead of switching
			// to CT.
			ASSERT_NE(dynamic_cast<VolumetricImageIOD*>(iod.get()), nullptr);
			EXPECT_EQ(iod->sopClassUid(), c.uid);
			ASSERT_EQ(recorded.errors.size(), 1u);
			EXPECT_EQ(recorded.errors[0].code, Error::UnsupportedSopClass);
			EXPECT_EQ(recorded.errors[0].type, Error::Warning);
			EXPECT_EQ(recorded.errors[0].message,
			          "Unsupported dicom SOP (" + c.shown + ") in rt.dcm. Using fall-back loader; result may be incomplete/invalid.");

			registry->setEnableFallbackLoader(false);
			recorded.errors.clear();
			// With fallback off, the same UnsupportedSopClass code becomes a Failure, and the
			// message drops the fallback sentence.
			EXPECT_EQ(registry->createLoaderIOD(*dataset, &recorder, "rt.dcm"), nullptr);
			ASSERT_EQ(recorded.errors.size(), 1u);
			EXPECT_EQ(recorded.errors[0].code, Error::UnsupportedSopClass);
			EXPECT_EQ(recorded.errors[0].type, Error::Failure);
			EXPECT_EQ(recorded.errors[0].message, "Unsupported dicom SOP (" + c.shown + ") in rt.dcm.");
		}
	}

	TEST(IodRegistry, EmptyFactoriesAreRefusedAtRegistration)
	{
		CapturingLogSink log;
		// Empty std::function factories and a writer that has only a name are rejected, so none
		// reaches the tables.
		EXPECT_FALSE(IOD_Registry::registerLoaderIOD(IOD_Registry::LoaderIodFactory()));
		EXPECT_FALSE(IOD_Registry::registerContainerFactory(IOD_Registry::ContainerFactory()));
		IOD_Registry::WriterIodFactory incomplete;
		incomplete.name = "Registry Test Incomplete Writer";
		EXPECT_FALSE(IOD_Registry::registerWriterIOD(incomplete));

		// Lookups over the tables stay callable.
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		std::unique_ptr<DcmDataset> dataset = datasetOf("1.2.3.4.6");
		EXPECT_NO_THROW(registry->createLoaderIOD(*dataset, nullptr, "x"));
		EXPECT_NO_THROW(registry->createContainer(*dataset));
		std::unique_ptr<SharedImageSet> set = imageSet(Data::CT, 1, 5);
		EXPECT_NO_THROW(registry->availableWriterIODs(*set));
		EXPECT_FALSE(registry->isMultiFrameIOD("Registry Test Incomplete Writer"));
		// The rejected writer's name is unknown afterwards, and looking it up logs exactly one
		// error.
		EXPECT_EQ(log.count(Log::Error, "DICOM", "No writer with that name: Registry Test Incomplete Writer"), 1);
	}

	TEST(IodRegistry, WriterCandidatesFollowTheSet)
	{
		registerTestRows();
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();

		std::unique_ptr<SharedImageSet> ultrasound = imageSet(Data::US, 1, 1, 1, ImageDescriptor::UByte);
		// The trailing space is part of the name "Single-Frame " and makes it a different writer
		// from "Single-Frame". A one-slice UByte ultrasound image gets only that writer, a
		// five-slice CT only "Multi-Frame", and LABEL sets get none.
		EXPECT_EQ(registry->availableWriterIODs(*ultrasound), withEnhancedWhenRegistered({"Single-Frame "}, *registry));

		std::unique_ptr<SharedImageSet> ct = imageSet(Data::CT, 1, 5);
		EXPECT_EQ(registry->availableWriterIODs(*ct), withEnhancedWhenRegistered({"Multi-Frame"}, *registry));

		std::unique_ptr<SharedImageSet> label = imageSet(Data::LABEL, 1, 5, 1, ImageDescriptor::UByte);
		EXPECT_TRUE(registry->availableWriterIODs(*label).empty());

		// "Single-Frame" only for several images whose last one has several slices.
		std::unique_ptr<SharedImageSet> volumes = imageSet(Data::US, 2, 3);
		EXPECT_EQ(registry->availableWriterIODs(*volumes), withEnhancedWhenRegistered({"Multi-Frame", "Single-Frame"}, *registry));

		// Rows registered later come first.
		ct->properties()->setParam("registryTestWriter", true);
		// The test writer claims the CT set only after the property is set, and as the latest row
		// it is listed first.
		std::vector<std::string> const marked = registry->availableWriterIODs(*ct);
		ASSERT_FALSE(marked.empty());
		EXPECT_EQ(marked.front(), "Registry Test Writer");
	}

	TEST(IodRegistry, DefaultWriterSelectorsChooseTheSopClass)
	{
		struct Case
		{
			Data::Modality modality;
			int images, slices, channels, pixelType;
			std::string enhanced, singleFrame, multiFrame, singleImage;
			/// Loaded from source datasets without Image Position, matrices left as the identity.
			bool withoutGeometry = false;
		};
		std::string const sc = UID_SecondaryCaptureImageStorage;
		std::string const wordSc = UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage;
		// Columns: modality, images, slices, channels, pixel type, then the expected UID from
		// enhancedMultiFrame, singleFrame, multiFrame and singleImage, where "" means the selector
		// declines.
		for (Case const& c : std::vector<Case>{
		         {Data::CT, 1, 5, 1, ImageDescriptor::Short, UID_EnhancedCTImageStorage, "", UID_CTImageStorage, ""},
		         // A placed CT or MR slice keeps its class through the slice writer.
		         {Data::MR, 1, 1, 1, ImageDescriptor::UShort, UID_EnhancedMRImageStorage, "", UID_MRImageStorage, ""},
		         {Data::CT, 1, 1, 1, ImageDescriptor::Short, UID_EnhancedCTImageStorage, "", UID_CTImageStorage, ""},
		         // Without geometry no class with a plane: captures only.
		         {Data::CT, 1, 1, 1, ImageDescriptor::Short, wordSc, "", "", sc, true},
		         {Data::MR, 1, 5, 1, ImageDescriptor::UShort, wordSc, "", sc, "", true},
		         {Data::LABEL, 1, 1, 1, ImageDescriptor::UByte, "", "", "", ""},
		         {Data::US, 1, 1, 3, ImageDescriptor::UByte, UID_MultiframeTrueColorSecondaryCaptureImageStorage, "", "", UID_UltrasoundImageStorage},
		         {Data::XRAY, 1, 1, 1, ImageDescriptor::UShort, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, "", "",
		          UID_ComputedRadiographyImageStorage},
		         {Data::OTHER, 1, 1, 1, ImageDescriptor::UByte, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage, "", "", sc},
		         {Data::OTHER, 1, 4, 1, ImageDescriptor::UByte, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage, "", sc, ""},
		         {Data::OTHER, 3, 1, 1, ImageDescriptor::UShort, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, "", "", ""},
		         {Data::OTHER, 3, 4, 1, ImageDescriptor::UShort, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, "", sc, ""},
		         {Data::XRAY, 2, 4, 1, ImageDescriptor::UShort, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage,
		          UID_ComputedRadiographyImageStorage, sc, ""},
		     })
		{
			std::unique_ptr<SharedImageSet> set = imageSet(c.modality, c.images, c.slices, c.channels, c.pixelType);
			DcmDataset unplaced;
			unplaced.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
			if (c.withoutGeometry)
				set->components().getOrCreate<TagStoreDataComponent>(std::vector<DcmDataset*>{&unplaced});
			SCOPED_TRACE(testing::Message() << "modality " << c.modality << ", " << c.images << " x " << c.slices
			                                << (c.withoutGeometry ? " without geometry" : ""));
			EXPECT_EQ(DefaultWriterSelectors::enhancedMultiFrame(*set), c.enhanced);
			EXPECT_EQ(DefaultWriterSelectors::singleFrame(*set), c.singleFrame);
			EXPECT_EQ(DefaultWriterSelectors::multiFrame(*set), c.multiFrame);
			EXPECT_EQ(DefaultWriterSelectors::singleImage(*set), c.singleImage);
		}
		SharedImageSet empty;
		// Both selectors decline a set with no images.
		EXPECT_EQ(DefaultWriterSelectors::enhancedMultiFrame(empty), "");
		EXPECT_EQ(DefaultWriterSelectors::multiFrame(empty), "");
	}

	TEST(IodRegistry, WriterIodsAreFoundByName)
	{
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		std::unique_ptr<SharedImageSet> ct = imageSet(Data::CT, 1, 5);
		DcmDataset dataset;
		ErrorRecorder recorder;
		Recorded recorded(recorder);

		std::unique_ptr<IOD> volume = registry->createWriterIOD("Multi-Frame", dataset, *ct, &recorder);
		ASSERT_NE(dynamic_cast<VolumetricImageIOD*>(volume.get()), nullptr);
		// The writer's selector picks the SOP class: the five-slice CT set gets CT Image Storage
		// in a volumetric IOD over the given dataset.
		EXPECT_EQ(volume->sopClassUid(), UID_CTImageStorage);
		EXPECT_EQ(volume->dataset(), &dataset);

		std::unique_ptr<SharedImageSet> ultrasound = imageSet(Data::US, 1, 1, 1, ImageDescriptor::UByte);
		std::unique_ptr<IOD> image = registry->createWriterIOD("Single-Frame ", dataset, *ultrasound, &recorder);
		ASSERT_NE(dynamic_cast<MultiFrameImageIOD*>(image.get()), nullptr);
		EXPECT_EQ(dynamic_cast<VolumetricImageIOD*>(image.get()), nullptr);
		EXPECT_EQ(image->sopClassUid(), UID_UltrasoundImageStorage);
		EXPECT_TRUE(recorded.errors.empty());

		// Names must match exactly, so two trailing spaces find nothing; the miss is recorded as
		// one OperationFailed failure.
		EXPECT_EQ(registry->createWriterIOD("Single-Frame  ", dataset, *ct, &recorder), nullptr);
		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].code, Error::OperationFailed);
		EXPECT_EQ(recorded.errors[0].type, Error::Failure);
		EXPECT_EQ(recorded.errors[0].message, "No writer with that name: Single-Frame  ");
		EXPECT_EQ(registry->createWriterIOD("Nope", dataset, *ct, nullptr), nullptr);

		CapturingLogSink log;
		EXPECT_TRUE(registry->isMultiFrameIOD("Single-Frame "));
		EXPECT_FALSE(registry->isMultiFrameIOD("Single-Frame"));
		EXPECT_FALSE(registry->isMultiFrameIOD("Multi-Frame"));
		// Known names are answered without logging, and only "Single-Frame " is a multi-frame
		// writer among them.
		EXPECT_TRUE(log.entries().empty());
		EXPECT_FALSE(registry->isMultiFrameIOD("Nope"));
		EXPECT_EQ(log.count(Log::Error, "DICOM", "No writer with that name: Nope"), 1);
	}

	TEST(IodRegistry, WriterNamesAreUnique)
	{
		CapturingLogSink log;
		bool const added = IOD_Registry::registerWriterIOD<VolumetricImageIOD>(
		    "Multi-Frame", true, [](SharedImageSet&) { return std::string(UID_CTImageStorage); });
		// A duplicate name is refused and logged once.
		EXPECT_FALSE(added);
		EXPECT_EQ(log.count(Log::Error, "DICOM", "There is already a writer with that name: Multi-Frame"), 1);

		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
		// The existing "Multi-Frame" row is untouched: it still reports false, although the
		// duplicate passed true, and LABEL sets still get no writer, although the duplicate's
		// selector claims every set.
		EXPECT_FALSE(registry->isMultiFrameIOD("Multi-Frame"));
		std::unique_ptr<SharedImageSet> label = imageSet(Data::LABEL, 1, 5, 1, ImageDescriptor::UByte);
		EXPECT_TRUE(registry->availableWriterIODs(*label).empty());
	}

	TEST(IodRegistry, ContainersComeFromTheFirstAnsweringFactory)
	{
		registerTestRows();
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createDefault();

		std::unique_ptr<DcmDataset> own = datasetOf(containerSopClass);
		std::unique_ptr<SharedImageSet> set = registry->createContainer(*own);
		ASSERT_NE(set, nullptr);
		// The own class reaches the test factory before any default handling.
		EXPECT_EQ(set->name(), "from the test factory");

		for (std::string const& uid : {std::string(UID_CTImageStorage), std::string()})
		{
			std::unique_ptr<DcmDataset> dataset = datasetOf(uid);
			std::unique_ptr<SharedImageSet> plain = registry->createContainer(*dataset);
			ASSERT_NE(plain, nullptr);
			// For CT and for a dataset without a class, the result is a plain set that is empty
			// and unnamed.
			EXPECT_TRUE(plain->empty());
			EXPECT_EQ(plain->name(), "");
		}
	}

	/// An extension that only carries its name and flag.
	class TestExtension : public Extension
	{
	public:
		// clone copies the whole object, including the enabled flag; load returns no data and save
		// writes nothing.
		explicit TestExtension(std::string name) : m_name(std::move(name)) {}
		std::unique_ptr<Extension> clone() const override { return std::make_unique<TestExtension>(*this); }
		std::string name() const override { return m_name; }
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const&, SharedImageSet&) const override { return {}; }
		void save(FrameDescriptor const&, SharedImageSet const&) const override {}

	private:
		std::string m_name;
	};

	TEST(IodRegistry, ExtensionFlagsTravelThroughProperties)
	{
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createEmpty();
		registry->addExtension(std::make_unique<TestExtension>("Registry Test A"));
		// A null extension is skipped, and each added extension starts enabled.
		registry->addExtension(nullptr);
		registry->addExtension(std::make_unique<TestExtension>("Registry Test B"));
		std::vector<Extension*> const extensions = registry->extensions();
		ASSERT_EQ(extensions.size(), 2u);
		EXPECT_TRUE(extensions[0]->enabled);
		EXPECT_TRUE(extensions[1]->enabled);
		EXPECT_TRUE(extensions[0]->showInWriterUI());

		extensions[1]->enabled = false;
		Properties written("extensions");
		registry->configuration(&written);
		// configuration writes one bool per extension, in the order they were added, named after
		// the extension.
		EXPECT_EQ(written.paramNames(), (std::vector<std::string>{"Registry Test A", "Registry Test B"}));
		bool value = false, defaultValue = true;
		ASSERT_TRUE(written.param("Registry Test A", value));
		EXPECT_TRUE(value);
		ASSERT_TRUE(written.param("Registry Test B", value));
		EXPECT_FALSE(value);
		// Names that are not among the default extensions default to false.
		ASSERT_TRUE(written.paramDefault("Registry Test B", defaultValue));
		EXPECT_FALSE(defaultValue);

		// A missing key keeps the flag; a present one sets it.
		Properties partial;
		partial.setParam("Registry Test A", false);
		// configure changes only the flags whose keys are present and ignores keys that match no
		// extension.
		registry->configure(&partial);
		EXPECT_FALSE(extensions[0]->enabled);
		EXPECT_FALSE(extensions[1]->enabled);
		Properties other;
		other.setParam("Registry Test B", true);
		other.setParam("Unknown Extension", false);
		registry->configure(&other);
		EXPECT_FALSE(extensions[0]->enabled);
		EXPECT_TRUE(extensions[1]->enabled);

		// Null property pointers are accepted by both calls, and a const registry still lists its
		// extensions.
		registry->configure(nullptr);
		registry->configuration(nullptr);
		std::unique_ptr<IOD_Registry const> const readOnly = std::move(registry);
		EXPECT_EQ(readOnly->extensions().size(), 2u);
	}

	class TestHandler : public DatasetHandler
	{
	public:
		explicit TestHandler(std::string name) : m_name(std::move(name)) {}
		// Claims datasets of ownSopClass and loads nothing from them.
		Selection selectDatasets(Datasets const& datasets) const override { return selectDatasetsBySopClass(datasets, ownSopClass); }
		OwningDataList loadFromDataset(DcmDataset&, ErrorRecorder*, Progress*) const override { return {}; }
		std::string displayName() const override { return m_name; }

	private:
		std::string m_name;
	};

	TEST(IodRegistry, DatasetHandlersAreMadeByTheObjectsFactories)
	{
		std::unique_ptr<IOD_Registry> registry = IOD_Registry::createEmpty();
		EXPECT_TRUE(registry->createDatasetHandlers().empty());
		// The empty factory is skipped, so two handlers result, in the order they were added.
		registry->addDatasetHandler(IOD_Registry::DatasetHandlerFactory());
		registry->addDatasetHandler([] { return std::make_unique<TestHandler>("first"); });
		registry->addDatasetHandler([] { return std::make_unique<TestHandler>("second"); });

		std::vector<std::unique_ptr<DatasetHandler>> const handlers = registry->createDatasetHandlers();
		ASSERT_EQ(handlers.size(), 2u);
		EXPECT_EQ(handlers[0]->displayName(), "first");
		EXPECT_EQ(handlers[1]->displayName(), "second");
		// Each call runs the factories again and returns new handler objects.
		EXPECT_NE(registry->createDatasetHandlers()[0].get(), handlers[0].get());
		EXPECT_TRUE(IOD_Registry::createEmpty()->createDatasetHandlers().empty());
	}

	// The defaults are already in the tables before any test runs.
	TEST(IodRegistry, DefaultsAreRegisteredAtLoad) { EXPECT_TRUE(IOD_Registry::defaultsAreRegistered()); }

	// Runs in a child process: what it registers must not reach the other tests.
	TEST(IodRegistryDefaultsDeathTest, DefaultsReachOnlyRegistriesMadeLater)
	{
		// With the "threadsafe" style the child re-executes the test binary running only this
		// test, so its registrations never reach the parent's tables.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		// Plain checks and stderr are used because the parent sees only the child's exit code.
		auto body = [] {
			int failures = 0;
			auto check = [&failures](bool condition, char const* what) {
				if (!condition)
				{
					std::fprintf(stderr, "failed: %s\n", what);
					++failures;
				}
			};
			// Made before the new defaults, so it must not see them.
			std::unique_ptr<IOD_Registry> before = IOD_Registry::createDefault();
			std::size_t const defaultCount = before->extensions().size();

			// The null extension and the empty handler factory are rejected; the counts below
			// include only the named ones.
			IOD_Registry::registerDefaultExtension(nullptr);
			auto added = std::make_unique<TestExtension>("Registry Test Default");
			added->enabled = true;
			IOD_Registry::registerDefaultExtension(std::move(added));
			IOD_Registry::registerDefaultDatasetHandler(IOD_Registry::DatasetHandlerFactory());
			IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<TestHandler>("default handler"); });

			check(before->extensions().size() == defaultCount, "an existing registry is unchanged");
			check(before->createDatasetHandlers().empty(), "an existing registry has no new handler");

			std::unique_ptr<IOD_Registry> after = IOD_Registry::createDefault();
			std::vector<Extension*> const extensions = after->extensions();
			check(extensions.size() == defaultCount + 1, "a new registry clones the new default");
			check(!extensions.empty() && extensions.back()->name() == "Registry Test Default", "the clone comes last");
			std::vector<std::unique_ptr<DatasetHandler>> const handlers = after->createDatasetHandlers();
			check(handlers.size() == 1 && handlers[0]->displayName() == "default handler", "one default handler");
			check(IOD_Registry::createEmpty()->extensions().empty(), "an empty registry has no extension");

			// Switching the clone off changes neither the defaults nor the parameter's default.
			extensions.back()->enabled = false;
			check(IOD_Registry::createDefault()->extensions().back()->enabled, "the default stays enabled");
			Properties written;
			after->configuration(&written);
			bool value = true, defaultValue = false;
			check(written.param("Registry Test Default", value) && !value, "configuration writes the flag");
			check(written.paramDefault("Registry Test Default", defaultValue) && defaultValue, "the default flag is true");
			// EXPECT_EXIT needs the child to exit; the code reports whether any check failed.
			std::exit(failures == 0 ? 0 : 1);
		};
		EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
	}
}
