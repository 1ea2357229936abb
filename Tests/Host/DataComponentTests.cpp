/*
 * Tests DataComponentList, which holds at most one component per exact type. get and getOrCreate
 * match the exact type, and adding an existing type assigns into the object already kept.
 * configuration writes one sub-block per component, and configure rebuilds the components through
 * the factory. Further tests cover the per-image table of lists in SharedImageSet, Anatomy parsing
 * from text, and RealWorldMappingDataComponent refusing image sets whose rescale shifts differ.
 */
#include <Host/Core/Properties.h>
#include <Host/Lib/AnatomyDataComponent.h>
#include <Host/Lib/DataComponent.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

using namespace Tessaron;

namespace
{
	// Test-local component with value equality; the persistence test expects it to be written out
	// but not restored.
	class CounterComponent : public DataComponent<CounterComponent>
	{
	public:
		explicit CounterComponent(int value = 0)
			: value(value)
		{
		}
		std::string id() const override { return "CounterComponent"; }
		bool operator==(CounterComponent const& other) const { return value == other.value; }
		int value = 0;
	};

	// Adds no members; used to show that exact-type lookup does not treat it as an
	// ImageInfoDataComponent.
	class DerivedInfo : public ImageInfoDataComponent
	{
	};

	// A TemporaryDataComponent; the persistence test expects configuration to write no block for
	// it.
	class ScratchComponent : public TemporaryDataComponent
	{
	public:
		std::string id() const override { return "ScratchComponent"; }
	};

	// Builds a 4x3 UShort image with the given slice count; shift is the value that the mapping
	// test varies between images.
	std::unique_ptr<SharedImage> image(int slices, double shift = 0.0)
	{
		ImageDescriptor d(ImageDescriptor::UShort, 4, 3, slices);
		d.shift = shift;
		return std::make_unique<SharedImage>(d);
	}
}

TEST(DataComponentList, GetOrCreateIgnoresSubclassOfRequestedType)
{
	DataComponentList list;
	auto* derived = list.add(std::make_unique<DerivedInfo>());

	// A DerivedInfo is present, yet getOrCreate still appends a plain ImageInfoDataComponent,
	// giving two entries.
	auto* info = list.getOrCreate<ImageInfoDataComponent>();

	EXPECT_NE(static_cast<ImageInfoDataComponent*>(derived), info);
	EXPECT_EQ(list.size(), 2u);
	EXPECT_EQ(list.get<ImageInfoDataComponent>(), info);
	EXPECT_EQ(list.get<DerivedInfo>(), derived);
}

TEST(DataComponentList, GetOrCreateLeavesExistingComponentUnchanged)
{
	DataComponentList list;
	auto* first = list.getOrCreate<CounterComponent>(5);
	// Arguments are used only on creation; the existing component keeps 5.
	auto* second = list.getOrCreate<CounterComponent>(7);

	EXPECT_EQ(first, second);
	EXPECT_EQ(second->value, 5);
	EXPECT_EQ(list.size(), 1u);
}

TEST(DataComponentList, AddOfExistingTypeAssignsAndKeepsObject)
{
	DataComponentList list;
	int appended = 0;
	list.signalAdded.connect([&](DataComponentBase*) { ++appended; });

	auto* kept = list.add(std::make_unique<CounterComponent>(1));
	// The same type again: value 2 is assigned into the stored object, so the list keeps one
	// CounterComponent, and signalAdded fires only for new entries, 2 in total.
	auto* again = list.add(std::make_unique<CounterComponent>(2));
	list.add(std::make_unique<AnatomyDataComponent>());

	EXPECT_EQ(kept, again);
	EXPECT_EQ(kept->value, 2);
	EXPECT_EQ(list.size(), 2u);
	EXPECT_EQ(appended, 2);
	// A null pointer is ignored and yields nullptr.
	EXPECT_EQ(list.add(std::unique_ptr<CounterComponent>()), nullptr);
}

TEST(DataComponentList, AssignAndEqualsRequireTheExactType)
{
	ImageInfoDataComponent info;
	DerivedInfo derived;
	derived.patientId = "P1";

	// assign and equals fail when the dynamic types differ, even though DerivedInfo is a subclass;
	// info keeps its empty patientId.
	EXPECT_FALSE(info.assign(derived));
	EXPECT_EQ(info.patientId, "");
	EXPECT_FALSE(info.equals(derived));
	ImageInfoDataComponent copy = info;
	EXPECT_TRUE(info.equals(copy));
}

TEST(DataComponentList, PersistsOneBlockPerComponentAndRestoresThroughFactory)
{
	DataComponentList list;
	auto* info = list.getOrCreate<ImageInfoDataComponent>();
	info->patientName = "Doe^Jane";
	info->sex = ImageInfoDataComponent::Sex::Female;
	info->studyTimeMicroseconds = 45296000001;
	list.getOrCreate<AnatomyDataComponent>()->add(Anatomy::fromText("chest"));
	list.getOrCreate<ScratchComponent>();
	list.getOrCreate<CounterComponent>(3);    // not registered: skipped on restore

	Properties stored;
	// Blocks follow list order and skip ScratchComponent; CounterComponent is written but dropped
	// on restore, which leaves 2 components.
	list.configuration(&stored);
	std::vector<std::string> names;
	for (Properties const* block : stored.subProperties())
		names.push_back(block->name());
	EXPECT_EQ(names, (std::vector<std::string>{"ImageInfoDataComponent", "AnatomyDataComponent", "CounterComponent"}));

	DataComponentList restored;
	restored.configure(&stored);
	ASSERT_EQ(restored.size(), 2u);
	// The restored component must compare equal in every field set above.
	EXPECT_TRUE(restored[0]->equals(*info));
	ASSERT_NE(restored.get<AnatomyDataComponent>(), nullptr);
	ASSERT_EQ(restored.get<AnatomyDataComponent>()->anatomies().size(), 1u);
	// Anatomy names come back uppercase.
	EXPECT_EQ(restored.get<AnatomyDataComponent>()->anatomies()[0].name(), "CHEST");
}

TEST(ElementwiseDataComponentData, IndexPastTheLastImageGrows)
{
	SharedImageSet set;
	auto& table = set.elementwiseComponents();

	// Before growth, index 5 gives null; mutableComponents then extends the table to 6 lists, with
	// indices 0 to 4 also filled, while the set itself still has no images.
	EXPECT_EQ(table.components(5), nullptr);
	DataComponentList& fifth = table.mutableComponents(5);
	fifth.getOrCreate<CounterComponent>(9);

	EXPECT_EQ(table.size(), 6);
	EXPECT_EQ(table.components(5), &fifth);
	EXPECT_NE(table.components(0), nullptr);
	EXPECT_EQ(table.components(6), nullptr);
	EXPECT_EQ(set.size(), 0);
	// A clone of the set carries the table and its value 9.
	EXPECT_EQ(set.clone(1)->elementwiseComponents().components(5)->get<CounterComponent>()->value, 9);
}

TEST(Anatomy, FromTextTable)
{
	struct Case
	{
		std::string text;
		std::vector<std::string> names;
	};
	// Text is trimmed, uppercased and split at '/' and spaces, with repeats dropped; unknown words
	// and empty input give nothing.
	std::vector<Case> const cases = {
		{"CHEST", {"CHEST"}},
		{" chest ", {"CHEST"}},
		{"HeadNeck", {"HEADNECK"}},
		{"Abdomen/Pelvis", {"ABDOMEN", "PELVIS"}},
		{"knee knee", {"KNEE"}},
		{"PHANTOM", {}},
		{"", {}},
	};
	for (Case const& c : cases)
	{
		std::vector<std::string> names;
		for (Anatomy const& a : Anatomy::fromText(c.text))
			names.push_back(a.name());
		EXPECT_EQ(names, c.names) << "'" << c.text << "'";
	}
}

TEST(RealWorldMappingDataComponent, RefusesSetsWithDifferentRescales)
{
	SharedImageSet uniform;
	uniform.add(image(1, 1024));
	uniform.add(image(1, 1024));
	SharedImageSet mixed;
	mixed.add(image(1, 1024));
	mixed.add(image(1, 1000));

	RealWorldMappingDataComponent rwm;
	// A mapping is accepted only when every image has the same shift; the mix of 1024 and 1000 is
	// refused for both kinds of mapping.
	EXPECT_TRUE(rwm.addRealWorldValueMapping(uniform, "Bq/ml", 0.5, 2.0));
	EXPECT_FALSE(rwm.addRealWorldValueMapping(mixed, "Bq/ml", 0.5, 2.0));
	EXPECT_FALSE(rwm.addStandardizedUptakeValueMapping(mixed, 70, 6586.2, 3.7e8, std::chrono::seconds(3600)));
	EXPECT_TRUE(rwm.addStandardizedUptakeValueMapping(uniform, 70, 6586.2, 3.7e8, std::chrono::seconds(3600)));

	// Forces refusal for all instances; it is reset straight away so later tests are unaffected.
	RealWorldMappingDataComponent::setRefuseMappingsForTesting(true);
	EXPECT_FALSE(rwm.addRealWorldValueMapping(uniform, "HU", 0, 1));
	RealWorldMappingDataComponent::setRefuseMappingsForTesting(false);

	// Only the two accepted mappings were stored, in the order they were added.
	ASSERT_EQ(rwm.mappings().size(), 2u);
	EXPECT_EQ(rwm.mappings()[0].unit, "Bq/ml");
	EXPECT_EQ(rwm.mappings()[1].timeDifference, std::chrono::seconds(3600));

	Properties stored;
	// The rescale type is part of the persisted state, and equals checks that the round trip kept
	// it.
	rwm.setRescaleType("US");
	rwm.configuration(&stored);
	RealWorldMappingDataComponent restored;
	restored.configure(&stored);
	EXPECT_TRUE(restored.equals(rwm));
}
