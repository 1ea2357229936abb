// The general equipment component and its extension: what is read on the first frame only, what
// is written on every slice, and how the component persists.

#include "MetadataTestSupport.h"

#include <Dicom/DicomDataComponents.h>
#include <Dicom/GeneralEquipmentExtension.h>

#include <Host/Core/Properties.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::MetadataTest;
using Dicom::GeneralEquipmentExtension;
using Dicom::GeneralEquipmentModuleDataComponent;

namespace
{
	/// A component with a distinct value in every field.
	GeneralEquipmentModuleDataComponent filled()
	{
		// Every field gets a non-default value, the double included, so a field dropped by
		// configuration, equality, cloning or saving shows up as a mismatch against a
		// default-constructed component.
		GeneralEquipmentModuleDataComponent c;
		c.manufacturer = "Acme Imaging";
		c.institutionName = "General Hospital";
		c.institutionAddress = "1 Main Street";
		c.stationName = "CT7";
		c.institutionalDepartmentName = "Radiology";
		c.manufacturersModelName = "Scanner 3000";
		c.deviceSerialNumber = "SN-42";
		c.softwareVersions = "4.2.1";
		c.gantryId = "G1";
		c.anatomicalOrientationType = "BIPED";
		c.spatialResolution = 0.35;
		return c;
	}

	/// A CT slice dataset carrying the General Equipment attributes of `filled()`.
	std::unique_ptr<DcmDataset> equipmentSlice(TestSupport::SeriesSpec const& spec, int slice)
	{
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, slice);
		// The dataset carries the same values as filled() except anatomicalOrientationType, which
		// is never inserted, so a component loaded from it has an empty orientation type.
		GeneralEquipmentModuleDataComponent const c = filled();
		dataset->putAndInsertString(DCM_Manufacturer, c.manufacturer.c_str());
		dataset->putAndInsertString(DCM_InstitutionName, c.institutionName.c_str());
		dataset->putAndInsertString(DCM_InstitutionAddress, c.institutionAddress.c_str());
		dataset->putAndInsertString(DCM_StationName, c.stationName.c_str());
		dataset->putAndInsertString(DCM_InstitutionalDepartmentName, c.institutionalDepartmentName.c_str());
		dataset->putAndInsertString(DCM_ManufacturerModelName, c.manufacturersModelName.c_str());
		dataset->putAndInsertString(DCM_DeviceSerialNumber, c.deviceSerialNumber.c_str());
		dataset->putAndInsertString(DCM_SoftwareVersions, c.softwareVersions.c_str());
		dataset->putAndInsertString(DCM_GantryID, c.gantryId.c_str());
		// The resolution goes in as the text "0.35", matching the double 0.35 of filled(), so a
		// load of this slice can compare equal to filled() field by field.
		dataset->putAndInsertString(DCM_SpatialResolution, "0.35");
		return dataset;
	}

	TEST(GeneralEquipmentComponent, ConfigurationWritesElevenKeysAndRestoresAnEqualComponent)
	{
		GeneralEquipmentModuleDataComponent const original = filled();
		Properties properties;
		original.configuration(&properties);

		// Comparing the whole vector checks the order of the keys as well as their names, so
		// reordering the writes in configuration() fails here even if all eleven are present.
		EXPECT_EQ(properties.paramNames(),
		          (std::vector<std::string>{"manufacturer", "institutionName", "institutionAddress", "stationName",
		                                    "institutionalDepartmentName", "manufacturersModelName", "deviceSerialNumber",
		                                    "softwareVersions", "gantryId", "anatomicalOrientationType", "spatialResolution"}));
		// A single text read checks that string fields are stored as plain text under their field
		// name.
		EXPECT_EQ(properties.paramText("gantryId"), "G1");

		GeneralEquipmentModuleDataComponent restored;
		restored.configure(&properties);
		// Equality covers all eleven fields; the two checks after it pin the orientation type and
		// the double, which are the last two keys written.
		EXPECT_EQ(restored, original);
		EXPECT_EQ(restored.anatomicalOrientationType, "BIPED");
		EXPECT_DOUBLE_EQ(restored.spatialResolution, 0.35);
	}

	TEST(GeneralEquipmentComponent, ConfigureReplacesOnlyPresentKeysAndIgnoresNull)
	{
		GeneralEquipmentModuleDataComponent c = filled();
		// Both calls with a null pointer must return without touching any field, as the comparison
		// with a fresh filled() below shows.
		c.configure(nullptr);
		c.configuration(nullptr);
		EXPECT_EQ(c, filled());

		Properties partial;
		partial.setParam("stationName", std::string("CT9"));
		partial.setParam("spatialResolution", 1.5);
		// Only two keys are present, so configure() must overwrite just those two; e.g. the
		// manufacturer and orientation type keep their filled() values.
		c.configure(&partial);
		EXPECT_EQ(c.stationName, "CT9");
		EXPECT_DOUBLE_EQ(c.spatialResolution, 1.5);
		EXPECT_EQ(c.manufacturer, "Acme Imaging");
		EXPECT_EQ(c.anatomicalOrientationType, "BIPED");
	}

	TEST(GeneralEquipmentComponent, EveryFieldTakesPartInEquality)
	{
		// Each lambda changes exactly one field, in the same order as the configuration keys, so a
		// field left out of operator== or equals() makes exactly one iteration fail.
		std::vector<std::function<void(GeneralEquipmentModuleDataComponent&)>> const changes = {
		    [](auto& c) { c.manufacturer += "x"; },
		    [](auto& c) { c.institutionName += "x"; },
		    [](auto& c) { c.institutionAddress += "x"; },
		    [](auto& c) { c.stationName += "x"; },
		    [](auto& c) { c.institutionalDepartmentName += "x"; },
		    [](auto& c) { c.manufacturersModelName += "x"; },
		    [](auto& c) { c.deviceSerialNumber += "x"; },
		    [](auto& c) { c.softwareVersions += "x"; },
		    [](auto& c) { c.gantryId += "x"; },
		    [](auto& c) { c.anatomicalOrientationType += "x"; },
		    [](auto& c) { c.spatialResolution += 0.01; },
		};
		GeneralEquipmentModuleDataComponent const reference = filled();
		for (std::size_t i = 0; i < changes.size(); ++i)
		{
			GeneralEquipmentModuleDataComponent changed = filled();
			changes[i](changed);
			// The index in the message names the changed field by its position in the list; e.g.
			// index 10 is the resolution, changed by 0.01.
			EXPECT_NE(changed, reference) << "field " << i;
			EXPECT_FALSE(changed.equals(reference)) << "field " << i;
		}
	}

	TEST(GeneralEquipmentComponent, CloneAndAssignCopyEveryField)
	{
		GeneralEquipmentModuleDataComponent const original = filled();
		std::unique_ptr<DataComponentBase> copy = original.clone();
		// clone() hands back a base pointer, so the cast checks that the concrete type survives
		// the copy.
		ASSERT_NE(dynamic_cast<GeneralEquipmentModuleDataComponent*>(copy.get()), nullptr);
		EXPECT_TRUE(copy->equals(original));
		EXPECT_EQ(copy->id(), "Dicom::GeneralEquipmentModuleDataComponent");

		GeneralEquipmentModuleDataComponent target;
		EXPECT_TRUE(target.assign(original));
		EXPECT_EQ(target, original);
		// Assigning a component to itself must report success and leave every value as it was.
		EXPECT_TRUE(target.assign(target));
		EXPECT_EQ(target, original);
	}

	TEST(GeneralEquipmentExtension, NameAndCloneGiveAFreshEnabledExtension)
	{
		GeneralEquipmentExtension extension;
		EXPECT_EQ(extension.name(), "General Equipment");
		EXPECT_TRUE(extension.showInWriterUI());
		// Disabling, buffering an error and adding a handler give the original state that the
		// clone must not inherit.
		extension.enabled = false;
		extension.registerError(Dicom::Error::InvalidValue, Dicom::Error::Minor, "buffered");
		extension.registerErrorHandler([](Dicom::Error const&) {});

		std::unique_ptr<Dicom::Extension> clone = extension.clone();
		ASSERT_NE(dynamic_cast<GeneralEquipmentExtension*>(clone.get()), nullptr);
		// The clone starts enabled with no handlers and no buffered errors, whatever the source
		// held.
		EXPECT_TRUE(clone->enabled);
		EXPECT_EQ(clone->numErrorHandlers(), 0u);
		EXPECT_TRUE(clone->bufferedErrors().empty());
	}

	TEST(GeneralEquipmentExtension, ReadsTheRealCtFileThroughTheLoader)
	{
		std::filesystem::path const file = TestSupport::pydicomTestFile("CT_small.dcm");
		TESSARON_REQUIRE_FILE(file);

		// The registry holds only this extension, so the one component found can only have come
		// from it.
		auto sets = load({readDataset(file)}, registryWith<GeneralEquipmentExtension>());
		ASSERT_EQ(sets.size(), 1u);
		auto const all = sets[0]->components().getAll<GeneralEquipmentModuleDataComponent>();
		ASSERT_EQ(all.size(), 1u);
		GeneralEquipmentModuleDataComponent const& c = *all[0];
		EXPECT_EQ(c.manufacturer, "GE MEDICAL SYSTEMS");
		EXPECT_EQ(c.institutionName, "JFK IMAGING CENTER");
		EXPECT_EQ(c.stationName, "CT01_OC0");
		EXPECT_EQ(c.manufacturersModelName, "RHAPSODE");
		EXPECT_EQ(c.softwareVersions, "05");
		// Attributes the file lacks come back as empty strings and a resolution of 0.0, not as
		// errors.
		EXPECT_EQ(c.institutionAddress, "");
		EXPECT_EQ(c.gantryId, "");
		EXPECT_EQ(c.anatomicalOrientationType, "");
		EXPECT_DOUBLE_EQ(c.spatialResolution, 0.0);
	}

	TEST(GeneralEquipmentExtension, FirstFrameOnlyAndAbsentAttributesGiveEmptyValues)
	{
		TestSupport::SeriesSpec const spec = TestSupport::SeriesSpec::ct(4, 4, 2);
		std::unique_ptr<DcmDataset> bare = TestSupport::makeSliceDataset(spec, 0);
		// Removing the manufacturer leaves this slice without the equipment attributes, so loading
		// it yields a component equal to a default one.
		bare->findAndDeleteElement(DCM_Manufacturer);
		Dicom::VolumetricImageIOD bareIod(*bare, ctImageStorage);
		std::unique_ptr<DcmDataset> rich = equipmentSlice(spec, 1);
		Dicom::VolumetricImageIOD richIod(*rich, ctImageStorage);

		GeneralEquipmentExtension const extension;
		auto set = imagesOf(2, 2);
		// Frames other than image 0, slice 0 neither add nor change the component.
		EXPECT_TRUE(extension.load(frameAt(richIod, 0, 1), *set).empty());
		EXPECT_TRUE(extension.load(frameAt(richIod, 1, 0), *set).empty());
		EXPECT_EQ(set->components().size(), 0u);

		// The first frame adds the component even though the bare dataset gives it only default
		// values.
		extension.load(frameAt(bareIod, 0, 0), *set);
		ASSERT_EQ(set->components().getAll<GeneralEquipmentModuleDataComponent>().size(), 1u);
		EXPECT_EQ(*set->components().get<GeneralEquipmentModuleDataComponent>(), GeneralEquipmentModuleDataComponent());

		// Image 1, slice 1 is not the first frame, so the rich dataset does not overwrite the
		// default-valued component.
		extension.load(frameAt(richIod, 1, 1), *set);
		EXPECT_EQ(*set->components().get<GeneralEquipmentModuleDataComponent>(), GeneralEquipmentModuleDataComponent());
	}

	TEST(GeneralEquipmentExtension, LoadingAgainKeepsOneComponentWithTheLastValues)
	{
		TestSupport::SeriesSpec const spec = TestSupport::SeriesSpec::ct(4, 4, 1);
		std::unique_ptr<DcmDataset> first = equipmentSlice(spec, 0);
		Dicom::VolumetricImageIOD firstIod(*first, ctImageStorage);
		std::unique_ptr<DcmDataset> second = equipmentSlice(spec, 0);
		second->putAndInsertString(DCM_StationName, "CT8");
		Dicom::VolumetricImageIOD secondIod(*second, ctImageStorage);

		GeneralEquipmentExtension const extension;
		auto set = imagesOf(1, 1);
		extension.load(frameAt(firstIod, 0, 0), *set);
		// The raw pointer lets the test check that a second load updates the same object instead
		// of adding another one.
		GeneralEquipmentModuleDataComponent const* kept = set->components().get<GeneralEquipmentModuleDataComponent>();
		extension.load(frameAt(secondIod, 0, 0), *set);

		auto const all = set->components().getAll<GeneralEquipmentModuleDataComponent>();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0], kept);
		EXPECT_EQ(all[0]->stationName, "CT8");
		// The resolution, the same in both datasets, is unchanged while the station name takes the
		// second dataset's value.
		EXPECT_DOUBLE_EQ(all[0]->spatialResolution, 0.35);
	}

	TEST(GeneralEquipmentExtension, SavesTheModuleIntoEverySliceAndReadsBackEqual)
	{
		// Two images of three slices each give six frames, each saved into its own fresh target.
		auto set = imagesOf(2, 3);
		set->components().add(std::make_unique<GeneralEquipmentModuleDataComponent>(filled()));
		GeneralEquipmentExtension const extension;

		for (int image = 0; image < 2; ++image)
			for (int slice = 0; slice < 3; ++slice)
			{
				WriterTarget<> target;
				// The last argument is a running frame number over all images; e.g. image 1, slice
				// 2 gives 5.
				extension.save(frameAt(*target.iod, image, slice, image * 3 + slice), *set);
				EXPECT_EQ(textOf(*target.dataset, DCM_Manufacturer), "Acme Imaging");
				EXPECT_EQ(textOf(*target.dataset, DCM_GantryID), "G1");
				EXPECT_EQ(textOf(*target.dataset, DCM_SpatialResolution), "0.35");

				// What was written reads back into the same component (orientation type aside).
				auto readBack = imagesOf(1, 1);
				// The read-back uses frame (0, 0) because load() only reads the first frame.
				extension.load(frameAt(*target.iod, 0, 0), *readBack);
				GeneralEquipmentModuleDataComponent expected = filled();
				// The expected copy drops the orientation type because reading the saved slice
				// leaves it empty.
				expected.anatomicalOrientationType.clear();
				EXPECT_EQ(*readBack->components().get<GeneralEquipmentModuleDataComponent>(), expected);
			}
	}

	TEST(GeneralEquipmentExtension, SpatialResolutionIsWrittenOnlyWhenPositive)
	{
		struct Case
		{
			double resolution;
			std::optional<std::string> written;
		};
		// Zero and negative resolutions leave the attribute absent (nullopt); only 0.5 is written,
		// as the text "0.5".
		for (Case const& c : {Case{0.0, std::nullopt}, Case{-1.0, std::nullopt}, Case{0.5, std::string("0.5")}})
		{
			auto set = imagesOf(1, 1);
			auto component = std::make_unique<GeneralEquipmentModuleDataComponent>();
			component->spatialResolution = c.resolution;
			set->components().add(std::move(component));

			WriterTarget<> target;
			GeneralEquipmentExtension().save(frameAt(*target.iod, 0, 0), *set);
			EXPECT_EQ(textOf(*target.dataset, DCM_SpatialResolution), c.written) << c.resolution;
			// The nine texts are written even when empty.
			EXPECT_EQ(textOf(*target.dataset, DCM_Manufacturer), "");
			EXPECT_EQ(textOf(*target.dataset, DCM_DeviceSerialNumber), "");
			EXPECT_EQ(textOf(*target.dataset, DCM_GantryID), "");
		}
	}

	TEST(GeneralEquipmentExtension, AnEmptyValueKeepsOneTheWriterGave)
	{
		auto set = imagesOf(1, 1);
		auto component = std::make_unique<GeneralEquipmentModuleDataComponent>();
		component->manufacturer = "Acme Imaging";
		set->components().add(std::move(component));

		WriterTarget<> target;
		// The writer's dataset already holds a manufacturer and a serial number before the
		// extension saves.
		target.dataset->putAndInsertString(DCM_Manufacturer, "Writer");
		target.dataset->putAndInsertString(DCM_DeviceSerialNumber, "NA");
		GeneralEquipmentExtension().save(frameAt(*target.iod, 0, 0), *set);
		// A non-empty component value replaces the writer's, an empty one keeps the writer's
		// ("NA"), and an attribute the writer did not set is written empty.
		EXPECT_EQ(textOf(*target.dataset, DCM_Manufacturer), "Acme Imaging");
		EXPECT_EQ(textOf(*target.dataset, DCM_DeviceSerialNumber), "NA");
		EXPECT_EQ(textOf(*target.dataset, DCM_GantryID), "");
	}

	TEST(GeneralEquipmentExtension, ASetWithoutTheComponentWritesNothing)
	{
		auto set = imagesOf(1, 1);
		WriterTarget<> target;
		// card() counts the dataset's elements, so an unchanged count shows that save() added
		// nothing without the component.
		unsigned long const before = target.dataset->card();
		GeneralEquipmentExtension().save(frameAt(*target.iod, 0, 0), *set);
		EXPECT_EQ(target.dataset->card(), before);
		EXPECT_FALSE(textOf(*target.dataset, DCM_Manufacturer).has_value());
	}
}
