/*
 * Tests DisplayOptions2d and TransferFunction. It covers lazy per-data creation through
 * LazyInstantiatedDataComponent, and tracking whether a window was explicitly chosen rather than
 * derived. It also checks lookup tables shared between TransferFunction copies, and state
 * surviving copies and persistence through DataComponentList.
 */
#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponent.h>
#include <Host/Lib/DisplayOptions2d.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LazyInstantiatedDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Lib/TransferFunction.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace Tessaron;

namespace
{
	using LazyDisplayOptions = LazyInstantiatedDataComponent<DisplayOptions2d, Data>;

	// A lookup table as a VOI LUT yields it: `entries` RGBA entries along x, entry i = i / (entries - 1).
	SharedImage* lookupTable(int entries)
	{
		// Four channels per entry; with 3 entries the colour channels step 0, 0.5, 1 and alpha is
		// always 1. It needs at least 2 entries so that entries - 1 is not zero.
		auto image = std::make_shared<TypedImage<float>>(entries, 1, 1, 4);
		for (int i = 0; i < entries; ++i)
			for (int c = 0; c < 4; ++c)
				image->setValue(static_cast<std::size_t>(4 * i + c), c == 3 ? 1.0f : float(i) / float(entries - 1));
		// Returned as a raw pointer; each caller hands it straight to setLUT.
		return new SharedImage(std::shared_ptr<MemImage>(image));
	}
}

TEST(DisplayOptions2d, LazyGetCreatesOneComponentPerData)
{
	SharedImageSet set;
	// find only looks up and creates nothing.
	EXPECT_EQ(LazyDisplayOptions::find(set), nullptr);

	// The first get creates the component; later calls return the same one.
	DisplayOptions2d& first = LazyDisplayOptions::get(set);
	first.setWindow(400.0);
	DisplayOptions2d& second = LazyDisplayOptions::get(set);

	EXPECT_EQ(&first, &second);
	EXPECT_EQ(second.window(), 400.0);
	EXPECT_EQ(set.components().size(), 1u);

	// Writers hold the data const; they still get (and create) the options.
	SharedImageSet other;
	Data const& readOnly = other;
	// A fresh component created through const Data reports the default window of 1.0.
	EXPECT_EQ(LazyDisplayOptions::get(readOnly).window(), 1.0);
	EXPECT_EQ(other.components().size(), 1u);
}

// Writers pass a window on only when it was chosen: set by someone, survived by copies and
// persistence, and never the default or a window derived from the value range.
TEST(DisplayOptions2d, KnowsWhetherItsWindowWasChosen)
{
	struct Case
	{
		char const* name;
		std::function<void(DisplayOptions2d&)> change;
		bool chosen;
	};
	std::vector<Case> const cases = {
	    {"default", [](DisplayOptions2d&) {}, false},
	    {"window set", [](DisplayOptions2d& o) { o.setWindow(400.0); }, true},
	    {"level set", [](DisplayOptions2d& o) { o.setLevel(40.0); }, true},
	    {"derived", [](DisplayOptions2d& o) { o.setDerivedWindow(4096.0, 2048.0); }, false},
	    {"set, then derived", [](DisplayOptions2d& o) { o.setWindow(400.0); o.setDerivedWindow(4096.0, 2048.0); }, false},
	    {"derived, then set", [](DisplayOptions2d& o) { o.setDerivedWindow(4096.0, 2048.0); o.setLevel(40.0); }, true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DisplayOptions2d options;
		c.change(options);
		EXPECT_EQ(options.windowChosen(), c.chosen);
		// A copy, and then a persistence round trip, must both keep the flag.
		EXPECT_EQ(DisplayOptions2d(options).windowChosen(), c.chosen);

		Properties stored;
		options.configuration(&stored);
		DisplayOptions2d restored;
		restored.configure(&stored);
		EXPECT_EQ(restored.windowChosen(), c.chosen);
		EXPECT_EQ(restored.window(), options.window());
		EXPECT_TRUE(restored == options);
	}
	DisplayOptions2d derived;
	derived.setDerivedWindow(1.0, 0.5);
	DisplayOptions2d chosen;
	chosen.setWindow(1.0);
	// Same window value, yet the chosen flag alone makes them unequal.
	EXPECT_NE(derived, chosen);
}

TEST(TransferFunction, CopiesShareTheLookupTableBeyondTheOriginal)
{
	TransferFunction copy;
	{
		TransferFunction original;
		original.setLUT(lookupTable(3));
		original.setPresetName("DICOM LUT");
		copy = original;
		// Copies share the same table pointer rather than duplicating it.
		EXPECT_EQ(copy.lut(), original.lut());
		EXPECT_EQ(copy, original);
	}
	// The original is gone; the copy still owns the table (a freed table fails under ASan).
	ASSERT_NE(copy.lut(), nullptr);
	// Value index 4 is entry 1's red channel: 1 / (3 - 1) = 0.5.
	EXPECT_EQ(copy.lut()->mem()->valueDouble(4), 0.5);
	EXPECT_EQ(copy.presetName(), "DICOM LUT");

	copy.setLUT(nullptr);
	EXPECT_FALSE(copy.hasLUT());
}

TEST(DisplayOptions2d, OriginalTransferFunctionIsASnapshot)
{
	DisplayOptions2d options;
	options.transferFunction().setLUT(lookupTable(5));
	options.transferFunction().setPresetName("DICOM LUT");
	// Takes a snapshot of the function at this point; the later preset change does not reach it,
	// though both still share the table.
	options.setOriginalTransferFunction(options.transferFunction());

	options.transferFunction().setPresetName("Custom");

	EXPECT_EQ(options.originalTransferFunction().presetName(), "DICOM LUT");
	EXPECT_EQ(options.originalTransferFunction().lut(), options.transferFunction().lut());
}

TEST(DisplayOptions2d, StateSurvivesCloneAndPersistence)
{
	auto options = std::make_unique<DisplayOptions2d>();
	options->setWindow(4096.0);
	options->setLevel(2048.0);
	options->setInvert(true);
	options->addWindowLevelPreset({"DICOM LUT Windowing", 8192.0, 4000.0});
	options->addWindowLevelPreset({"DICOM Preset #0", 80.0, 40.0});
	// Two presets with the same name are both kept, and the restored list must match them.
	options->addWindowLevelPreset({"DICOM Preset #0", 350.0, 50.0});
	options->transferFunction().setLUT(lookupTable(2));
	options->transferFunction().setPresetName("DICOM LUT");

	DataComponentList list;
	list.add(std::move(options));

	// Copying the list copies its components, which are then compared with equals.
	DataComponentList copy(list);
	ASSERT_NE(copy.get<DisplayOptions2d>(), nullptr);
	EXPECT_TRUE(copy.get<DisplayOptions2d>()->equals(*list.get<DisplayOptions2d>()));

	Properties stored;
	list.configuration(&stored);
	DataComponentList restored;
	restored.configure(&stored);
	auto const* back = restored.get<DisplayOptions2d>();
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->window(), 4096.0);
	EXPECT_EQ(back->level(), 2048.0);
	EXPECT_TRUE(back->invert());
	EXPECT_EQ(back->presets(), list.get<DisplayOptions2d>()->presets());
	EXPECT_EQ(back->transferFunction().presetName(), "DICOM LUT");
	EXPECT_FALSE(back->transferFunction().hasLUT());    // tables are not persisted
}
