// References of derived objects: reading the Referenced Series Sequence into the component, the
// "is this image set referenced" test against source records, and persistence.

#include "MetadataTestSupport.h"

#include <Dicom/DicomDataComponents.h>
#include <Dicom/ReferencedInstancesExtension.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::MetadataTest;
using Dicom::ReferencedInstancesComponent;
using Dicom::ReferencedInstancesExtension;
using Dicom::SourceInfoComponent;
using Instance = ReferencedInstancesComponent::ReferencedInstance;
using InstanceSet = ReferencedInstancesComponent::InstanceSet;
using SeriesMap = ReferencedInstancesComponent::SeriesMap;

namespace
{
	using Strings = std::vector<std::string>;
	using Text = std::optional<std::string>;  // nullopt: attribute absent

	// One Referenced Instance Sequence item as the test writes it. An unset UID leaves its
	// attribute out, while an empty string writes the attribute with an empty value, so the skip
	// tests can tell the two cases apart.
	struct InstanceRef
	{
		Text sopClass;
		Text sopInstance;
	};

	// One Referenced Series Sequence item; its instances become nested Referenced Instance
	// Sequence items in vector order.
	struct SeriesRef
	{
		Text seriesUid;
		std::vector<InstanceRef> instances;
	};

	void putIfGiven(DcmItem& item, DcmTagKey const& tag, Text const& value)
	{
		// Absent values are not written at all. A failed insert makes ASSERT_TRUE end only this
		// helper; the calling test goes on.
		if (value)
		{
			ASSERT_TRUE(item.putAndInsertString(tag, value->c_str()).good());
		}
	}

	/// A dataset whose Referenced Series Sequence holds the given items in order.
	std::unique_ptr<DcmDataset> referencing(std::vector<SeriesRef> const& series)
	{
		auto dataset = std::make_unique<DcmDataset>();
		for (SeriesRef const& s : series)
		{
			// Each SeriesRef gets its own sequence item, so repeated series UIDs stay separate
			// items and the extension has to merge them itself.
			DcmItem& seriesItem = TestSupport::appendItem(*dataset, DCM_ReferencedSeriesSequence);
			putIfGiven(seriesItem, DCM_SeriesInstanceUID, s.seriesUid);
			for (InstanceRef const& i : s.instances)
			{
				DcmItem& instanceItem = TestSupport::appendItem(seriesItem, DCM_ReferencedInstanceSequence);
				putIfGiven(instanceItem, DCM_ReferencedSOPClassUID, i.sopClass);
				putIfGiven(instanceItem, DCM_ReferencedSOPInstanceUID, i.sopInstance);
			}
		}
		return dataset;
	}

	// Builds distinct UIDs from two numbers, e.g. uid(2, 7) gives 1.2.826.0.1.3680043.2.2.7. The
	// tests use instance 0 for a series UID and 1 and up for its instances.
	std::string uid(int series, int instance) { return "1.2.826.0.1.3680043.2." + std::to_string(series) + "." + std::to_string(instance); }

	// Builds a source record with only the class and instance lists filled, the two lists that
	// isReferencing looks at.
	SourceInfoComponent record(Strings classes, Strings instances)
	{
		SourceInfoComponent c;
		c.sopClassUIDs = std::move(classes);
		c.sopInstanceUIDs = std::move(instances);
		return c;
	}

	// Builds the component through setSeries, so each test starts from exactly the given map.
	ReferencedInstancesComponent component(SeriesMap map)
	{
		ReferencedInstancesComponent c;
		c.setSeries(std::move(map));
		return c;
	}

	// Ordering uses the SOP Instance UID alone. Two entries that differ only in class are
	// therefore equivalent for ordering yet unequal under ==, so a set ordered this way keeps just
	// one of them. Comparison is plain string order: "1.10" sorts before "1.9" because '1' < '9'
	// at the third character.
	TEST(ReferencedInstance, OrdersBySopInstanceUidAloneAndComparesBothUids)
	{
		Instance const a{"1.2.840.10008.5.1.4.1.1.2", "1.2.3"};
		Instance const sameInstanceOtherClass{"1.2.840.10008.5.1.4.1.1.4", "1.2.3"};
		EXPECT_FALSE(a < sameInstanceOtherClass);
		EXPECT_FALSE(sameInstanceOtherClass < a);
		EXPECT_NE(a, sameInstanceOtherClass);
		EXPECT_TRUE((Instance{"9", "1.2"} < Instance{"1", "1.2.3"}));  // a proper prefix sorts first
		EXPECT_TRUE((Instance{"", "1.10"} < Instance{"", "1.9"}));     // byte order, not numeric
	}

	// Reads the references of a real segmentation file and expects one series with three CT
	// instances.
	TEST(ReferencedInstancesExtension, ReadsTheRealSegmentationsReferences)
	{
		std::filesystem::path const file = TestSupport::pydicomTestFile("liver_1frame.dcm");
		TESSARON_REQUIRE_FILE(file);
		std::shared_ptr<DcmDataset> dataset = readDataset(file);

		PointCloud target;
		ReferencedInstancesExtension().load(*dataset, target);
		auto const* c = target.components().get<ReferencedInstancesComponent>();
		ASSERT_NE(c, nullptr);
		std::string const prefix = "1.2.392.200103.20080913.113635.";
		ASSERT_EQ(c->series().size(), 1u);
		auto const& [seriesUid, instances] = *c->series().begin();
		EXPECT_EQ(seriesUid, prefix + "1.2009.6.22.21.43.10.23430.1");
		EXPECT_EQ(instances, (InstanceSet{{ctImageStorage, prefix + "2.2009.6.22.21.43.10.23431.1"},
		                                  {ctImageStorage, prefix + "2.2009.6.22.21.43.10.23432.1"},
		                                  {ctImageStorage, prefix + "2.2009.6.22.21.43.10.23433.1"}}));
	}

	TEST(ReferencedInstancesExtension, ThreeSeriesOfTenReadFrameByFrameWithoutDuplicates)
	{
		// Three series of ten CT instances each, plus the map the component should end up holding.
		std::vector<SeriesRef> refs;
		SeriesMap expected;
		for (int s = 0; s < 3; ++s)
		{
			SeriesRef& series = refs.emplace_back();
			series.seriesUid = uid(s, 0);
			for (int i = 1; i <= 10; ++i)
			{
				series.instances.push_back({std::string(ctImageStorage), uid(s, i)});
				expected[uid(s, 0)].insert(Instance{ctImageStorage, uid(s, i)});
			}
		}
		std::unique_ptr<DcmDataset> dataset = referencing(refs);
		Dicom::VolumetricImageIOD iod(*dataset, "1.2.840.10008.5.1.4.1.1.66.4");

		ReferencedInstancesExtension const extension;
		auto labels = imagesOf(1, 4);
		for (int slice = 0; slice < 4; ++slice)
			EXPECT_TRUE(extension.load(frameAt(iod, 0, slice, slice), *labels).empty());

		// Exactly one component after four loads shows that later loads merge into the first
		// component instead of adding another. Equality with expected shows that no entries were
		// duplicated.
		auto const all = labels->components().getAll<ReferencedInstancesComponent>();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0]->series(), expected);
		EXPECT_EQ(all[0]->series().at(uid(2, 0)).size(), 10u);
	}

	TEST(ReferencedInstancesExtension, SkipsIncompleteItemsAndKeepsTheFirstOfARepeatedInstance)
	{
		// Rules traced here: an instance needs a non-empty class and a non-empty instance UID, and
		// a series needs a non-empty UID. A series left with no valid instance is dropped, so
		// uid(4, 0) and uid(5, 0) are absent. Within a series the first item with a given instance
		// UID wins.
		std::unique_ptr<DcmDataset> dataset = referencing({
		    {uid(1, 0),
		     {{std::string("1.2.840.10008.5.1.4.1.1.4"), uid(1, 1)},
		      {std::string(ctImageStorage), uid(1, 1)},          // same instance, other class: ignored
		      {std::string(""), uid(1, 2)},                      // empty class
		      {std::nullopt, uid(1, 3)},                         // absent class
		      {std::string(ctImageStorage), std::string("")},    // empty instance
		      {std::string(ctImageStorage), uid(1, 4)}}},
		    {std::nullopt, {{std::string(ctImageStorage), uid(2, 1)}}},   // no series UID
		    {std::string(""), {{std::string(ctImageStorage), uid(3, 1)}}},  // empty series UID
		    {uid(4, 0), {{std::string(""), uid(4, 1)}}},                     // nothing valid in it
		    {uid(5, 0), {}},
		});

		auto set = imagesOf(1, 1);
		ReferencedInstancesExtension().load(*dataset, *set);
		auto const* c = set->components().get<ReferencedInstancesComponent>();
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->series(), (SeriesMap{{uid(1, 0), {{"1.2.840.10008.5.1.4.1.1.4", uid(1, 1)}, {ctImageStorage, uid(1, 4)}}}}));
		// begin() is the entry for uid(1, 1), so its class shows that the item written first was
		// kept.
		EXPECT_EQ(c->series().at(uid(1, 0)).begin()->sopClassUID, "1.2.840.10008.5.1.4.1.1.4");
	}

	TEST(ReferencedInstancesExtension, NothingValidToReferenceCreatesNoComponent)
	{
		// An empty dataset and one whose only instance has an empty class both leave the target
		// with no component at all, not an empty one.
		for (auto const& dataset : {std::make_unique<DcmDataset>(), referencing({{uid(1, 0), {{std::string(""), uid(1, 1)}}}})})
		{
			PointCloud target;
			ReferencedInstancesExtension().load(*dataset, target);
			EXPECT_TRUE(target.components().empty());
		}
	}

	TEST(ReferencedInstancesExtension, MergesIntoAnExistingComponent)
	{
		// The held component already lists uid(1, 1) under another class. Loading keeps that
		// entry, adds uid(1, 2) and the second series, and adds no second component.
		auto set = imagesOf(1, 1);
		set->components().add(std::make_unique<ReferencedInstancesComponent>(
		    component({{uid(1, 0), {{"held.class", uid(1, 1)}}}})));
		std::unique_ptr<DcmDataset> dataset =
		    referencing({{uid(1, 0), {{std::string(ctImageStorage), uid(1, 1)}, {std::string(ctImageStorage), uid(1, 2)}}},
		                 {uid(2, 0), {{std::string(ctImageStorage), uid(2, 1)}}}});

		ReferencedInstancesExtension().load(*dataset, *set);
		ASSERT_EQ(set->components().size(), 1u);
		auto const* c = set->components().get<ReferencedInstancesComponent>();
		EXPECT_EQ(c->series(), (SeriesMap{{uid(1, 0), {{"held.class", uid(1, 1)}, {ctImageStorage, uid(1, 2)}}},
		                                  {uid(2, 0), {{ctImageStorage, uid(2, 1)}}}}));
	}

	TEST(ReferencedInstancesExtension, NameSaveAndCloneKeepingTheFlagAndChannel)
	{
		// Clone keeps the disabled flag and the registered handler: an error raised on the clone
		// reaches the lambda registered on the original.
		ReferencedInstancesExtension extension;
		EXPECT_EQ(extension.name(), "Referenced Instances");
		EXPECT_TRUE(extension.showInWriterUI());
		extension.enabled = false;
		int delivered = 0;
		extension.registerErrorHandler([&delivered](Dicom::Error const&) { ++delivered; });

		std::unique_ptr<Dicom::Extension> clone = extension.clone();
		ASSERT_NE(dynamic_cast<ReferencedInstancesExtension*>(clone.get()), nullptr);
		EXPECT_FALSE(clone->enabled);
		ASSERT_EQ(clone->numErrorHandlers(), 1u);
		clone->registerError(Dicom::Error::InvalidValue, Dicom::Error::Minor, "to the copied handler");
		EXPECT_EQ(delivered, 1);

		auto set = imagesOf(1, 1);
		WriterTarget<> target;
		// card() counts the dataset's top-level elements, so an unchanged count shows that save
		// writes nothing.
		unsigned long const before = target.dataset->card();
		extension.save(frameAt(*target.iod, 0, 0), *set);
		EXPECT_EQ(target.dataset->card(), before);
	}

	TEST(ReferencedInstancesComponent, AddSeriesMergesAndSetSeriesReplaces)
	{
		// addSeries merges per series with the same first-wins rule: {c2, i1} is dropped because
		// s1 already holds i1, i2 joins s1 and s2 is added. setSeries then discards all of it and
		// keeps an empty series as given.
		ReferencedInstancesComponent c = component({{"s1", {{"c1", "i1"}}}});
		c.addSeries({{"s1", {{"c2", "i1"}, {"c1", "i2"}}}, {"s2", {{"c1", "i3"}}}});
		EXPECT_EQ(c.series(), (SeriesMap{{"s1", {{"c1", "i1"}, {"c1", "i2"}}}, {"s2", {{"c1", "i3"}}}}));
		c.setSeries({{"s3", {}}});
		EXPECT_EQ(c.series(), (SeriesMap{{"s3", {}}}));
		EXPECT_TRUE(ReferencedInstancesComponent().series().empty());
	}

	TEST(ReferencedInstancesComponent, IsReferencingASourceRecordBySopInstanceUid)
	{
		// A record is referenced when any of its instance UIDs appears in any series. Classes are
		// not compared, so case two matches i7 despite class c9. An empty record or an empty
		// component never matches.
		ReferencedInstancesComponent const c = component({{"s1", {{"c1", "i1"}, {"c1", "i2"}}}, {"s2", {{"c2", "i7"}}}});
		struct Case
		{
			SourceInfoComponent source;
			bool referenced;
		};
		std::vector<Case> const cases = {
		    {record({"c1"}, {"i2"}), true},
		    {record({"c9", "c9"}, {"x", "i7"}), true},  // other SOP class, same instance: referenced
		    {record({"c1", "c1"}, {"x", "y"}), false},
		    {record({}, {}), false},
		};
		for (std::size_t i = 0; i < cases.size(); ++i)
			EXPECT_EQ(c.isReferencing(cases[i].source), cases[i].referenced) << "case " << i;
		EXPECT_FALSE(ReferencedInstancesComponent().isReferencing(record({"c1"}, {"i1"})));
	}

	TEST(ReferencedInstancesComponent, SourceRecordWithUnequalUidListsIsRefusedWithAnError)
	{
		// Class and instance lists of different length make isReferencing return false and log
		// this error exactly once.
		ReferencedInstancesComponent const c = component({{"s1", {{"c1", "i1"}}}});
		CapturingLogSink log;
		EXPECT_FALSE(c.isReferencing(record({"c1"}, {"i1", "i2"})));
		EXPECT_EQ(log.count(Log::Error, "", "Invalid SourceInfoComponent. sopClassUIDs and sopInstanceUIDs must be of same size!"), 1);
	}

	TEST(ReferencedInstancesComponent, ImageSetIsReferencedOnlyWhenEveryImageIs)
	{
		// An image set is referenced only when every image carries a record and each record is
		// referenced. A missing record, an unreferenced record or a set without images all give
		// false.
		ReferencedInstancesComponent const c = component({{"s1", {{"c1", "i1"}, {"c1", "i2"}}}});
		// Builds one image per entry and attaches a record only where the entry holds one, so
		// nullopt yields an image without a source record.
		auto withRecords = [](std::vector<std::optional<SourceInfoComponent>> const& records) {
			auto set = imagesOf(static_cast<int>(records.size()), 1);
			for (std::size_t i = 0; i < records.size(); ++i)
				if (records[i])
					set->elementwiseComponents().mutableComponents(static_cast<int>(i)).add(
					    std::make_unique<SourceInfoComponent>(*records[i]));
			return set;
		};
		EXPECT_TRUE(c.isReferencing(*withRecords({record({"c1"}, {"i1"}), record({"c1", "c1"}, {"x", "i2"})})));
		EXPECT_FALSE(c.isReferencing(*withRecords({record({"c1"}, {"i1"}), std::nullopt})));
		EXPECT_FALSE(c.isReferencing(*withRecords({record({"c1"}, {"i1"}), record({"c1"}, {"x"})})));
		EXPECT_FALSE(c.isReferencing(SharedImageSet()));
	}

	TEST(ReferencedInstancesComponent, ConfigurationNumbersInstancesFromOneAndRestoresAnEqualComponent)
	{
		ReferencedInstancesComponent const original =
		    component({{"1.2.9", {{"c1", "i2"}, {"c1", "i1"}}}, {"1.2.10", {{"c2", "i3"}}}});
		Properties properties;
		original.configuration(&properties);

		// There is one sub-block per series, named by its UID and sorted in byte order, so 1.2.10
		// precedes 1.2.9.
		auto blocks = properties.subProperties();
		ASSERT_EQ(blocks.size(), 2u);
		EXPECT_EQ(blocks[0]->name(), "1.2.10");  // byte order of the series UIDs
		EXPECT_EQ(blocks[1]->name(), "1.2.9");
		// Instance blocks are named from 1 in set order, so i1 becomes block 1 although it was
		// listed second.
		auto instances = blocks[1]->subProperties();
		ASSERT_EQ(instances.size(), 2u);
		EXPECT_EQ(instances[0]->name(), "1");
		EXPECT_EQ(instances[1]->name(), "2");
		EXPECT_EQ(instances[0]->paramNames(), (Strings{"sopClassUID", "sopInstanceUID"}));
		EXPECT_EQ(instances[0]->paramText("sopInstanceUID"), "i1");

		// The stale series is gone after configure, so configure replaces the map instead of
		// merging into it.
		ReferencedInstancesComponent restored = component({{"stale", {{"c", "i"}}}});
		restored.configure(&properties);
		EXPECT_EQ(restored, original);
		EXPECT_TRUE(restored.equals(original));
	}

	TEST(ReferencedInstancesComponent, ConfigureReadsEveryBlockAndNullChangesNothing)
	{
		// Instance block names such as x and 9 are not checked, and a missing sopClassUID becomes
		// an empty class. s2 is given twice and only the later block's instance survives, so a
		// repeated series block replaces the earlier one.
		Properties properties;
		Properties* first = properties.addSubProperties("s1");
		first->addSubProperties("x")->setParam("sopInstanceUID", std::string("i1"));  // no class: empty
		Properties* repeated = properties.addSubProperties("s2");
		repeated->addSubProperties("1")->setParam("sopInstanceUID", std::string("old"));
		properties.addSubProperties("s2")->addSubProperties("9")->setParam("sopInstanceUID", std::string("new"));

		ReferencedInstancesComponent c = component({{"s0", {}}});
		c.configure(nullptr);
		EXPECT_EQ(c.series(), (SeriesMap{{"s0", {}}}));
		c.configure(&properties);
		EXPECT_EQ(c.series(), (SeriesMap{{"s1", {{"", "i1"}}}, {"s2", {{"", "new"}}}}));
	}

	TEST(ReferencedInstancesComponent, EqualityComparesBothUidsAndCloneCopiesTheMap)
	{
		// Equality needs the same series UIDs and the same instances with the same classes. An
		// extra series makes components unequal even when it is empty.
		ReferencedInstancesComponent const a = component({{"s1", {{"c1", "i1"}}}});
		EXPECT_EQ(a, component({{"s1", {{"c1", "i1"}}}}));
		EXPECT_NE(a, component({{"s1", {{"c2", "i1"}}}}));
		EXPECT_NE(a, component({{"s2", {{"c1", "i1"}}}}));
		EXPECT_NE(a, component({{"s1", {{"c1", "i1"}, {"c1", "i2"}}}}));
		EXPECT_NE(a, component({{"s1", {{"c1", "i1"}}}, {"s2", {}}}));

		std::unique_ptr<DataComponentBase> clone = a.clone();
		EXPECT_TRUE(clone->equals(a));
		EXPECT_EQ(clone->id(), "Dicom::ReferencedInstancesComponent");
		ReferencedInstancesComponent target;
		EXPECT_TRUE(target.assign(a));
		EXPECT_EQ(target, a);
	}
}
