/*
 * Exercises ConfigurableSequence and ConfigurableSequenceItem, which carry a DICOM sequence of
 * items to and from a Properties tree. A sequence block holds the item count under nElements and
 * one sub-block per item, keyed by its zero-based index. Each item maps its elements to named
 * parameters through setElement and publishes them through configuration. The tests build datasets
 * with raw DCMTK calls, wrap them, and compare the wrapper's labels with the dataset's item count,
 * so both views must agree after every configure.
 */
#include <Dicom/DicomSequence.h>

#include <Host/Core/Properties.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	// Both the value configureDefaults writes and the default published for label, so an item that
	// gets no block reads as this text.
	std::string const defaultLabel = "unnamed";

	// An item edited through Properties, with one element of each kind setElement takes:
	// a text (LO), an integer list (IS) and bytes (OB).
	class LabelItem : public ConfigurableSequenceItem
	{
	public:
		explicit LabelItem(DcmItem& item, bool create = false)
			: ConfigurableSequenceItem(item, create)
		{
		}

		// setElement leaves an element untouched when its parameter is absent or does not read as
		// the element's type, as the last test shows.
		void configure(Properties const* block) override
		{
			if (!block)
				return;
			setElement(*block, Label, "label");
			setElement(*block, Frames, "frames");
			setElement(*block, Payload, "payload");
		}

		void configuration(Properties* block) const override
		{
			if (!block)
				return;
			// Each value call passes a fallback used when the element is absent; the third
			// argument is the default published beside the value.
			block->setParam("label", Label.value(std::string()), defaultLabel);
			block->setParam("frames", Frames.value({}), std::vector<int>{});
			block->setParam("payload", Payload.value({}), std::vector<unsigned char>{});
		}

		void configureDefaults() override
		{
			Label.setValue(defaultLabel);
			Frames.setValue({});
			Payload.setValue({});
		}

		Element<std::string> Label{*this, DCM_SegmentLabel};
		Element<std::vector<int>> Frames{*this, DCM_ReferencedFrameNumber};
		Element<std::vector<unsigned char>> Payload{*this, DCM_EncryptedContent};
	};

	using LabelSequence = ConfigurableSequence<LabelItem>;

	void addLabels(DcmItem& dataset, std::vector<std::string> const& labels)
	{
		for (std::string const& label : labels)
		{
			DcmItem* item = nullptr;
			// Index -2 makes DCMTK append a new item and creates the sequence on first use, so
			// labels land in the order given.
			ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_SegmentSequence, item, -2).good());
			item->putAndInsertString(DCM_SegmentLabel, label.c_str());
		}
	}

	std::vector<std::string> labels(LabelSequence const& sequence)
	{
		std::vector<std::string> result;
		// Reads the wrapper's own item list rather than the dataset, so it shows what the wrapper
		// holds.
		for (auto const& item : sequence.m_items)
			result.push_back(item->Label.value(std::string()));
		return result;
	}

	unsigned long itemCount(DcmItem& dataset)
	{
		DcmSequenceOfItems* sequence = nullptr;
		if (dataset.findAndGetSequence(DCM_SegmentSequence, sequence).bad() || !sequence)
			return 0;
		return sequence->card();
	}
}

TEST(ConfigurableSequence, ConfigureGrowsToTheCountAndConfiguresNumberedItems)
{
	struct Case
	{
		char const* name;
		std::vector<std::string> before;
		std::optional<int> count;
		std::map<int, std::string> blocks;
		std::vector<std::string> after;
	};
	// The count only ever grows the sequence: a smaller count or zero keeps every existing item,
	// and no count keeps the size. Items whose index has no block keep their current label, and
	// new items among them read as the default.
	std::vector<Case> const cases = {
	    {"three on one: new items take blocks", {"old"}, 3, {{1, "one"}, {2, "two"}}, {"old", "one", "two"}},
	    {"three on one: no block keeps defaults", {"old"}, 3, {{0, "zero"}}, {"zero", defaultLabel, defaultLabel}},
	    {"one on three keeps three", {"a", "b", "c"}, 1, {{0, "x"}, {1, "y"}}, {"x", "b", "c"}},
	    {"no count keeps the items", {"a", "b"}, std::nullopt, {{1, "y"}}, {"a", "y"}},
	    {"two on none", {}, 2, {}, {defaultLabel, defaultLabel}},
	    {"zero changes nothing", {"a"}, 0, {{0, "x"}}, {"a"}},
	};
	for (Case const& c : cases)
	{
		DcmDataset dataset;
		addLabels(dataset, c.before);
		LabelSequence sequence(dataset, DCM_SegmentSequence);
		Properties block;
		if (c.count)
			block.setParam("nElements", *c.count);
		for (auto const& [index, label] : c.blocks)
			block.addSubProperties(std::to_string(index))->setParam("label", label);
		sequence.configure(&block);
		EXPECT_EQ(labels(sequence), c.after) << c.name;
		// Checking the dataset as well means new items must be inserted into the underlying
		// sequence, not only into the wrapper.
		EXPECT_EQ(itemCount(dataset), c.after.size()) << c.name;
	}
}

TEST(ConfigurableSequence, ConfigurationPublishesTheCountAndOneBlockPerItem)
{
	DcmDataset dataset;
	addLabels(dataset, {"liver", "spleen"});
	// A negative default count makes the published default follow the item count; any other value
	// is published as given. The value itself is always the real count of two.
	for (int defaultCount : {-1, 0, 5})
	{
		LabelSequence sequence(dataset, DCM_SegmentSequence, ElementBase::Mandatory, defaultCount);
		Properties block;
		sequence.configuration(&block);
		int count = -1;
		int published = -1;
		ASSERT_TRUE(block.param("nElements", count));
		ASSERT_TRUE(block.paramDefault("nElements", published));
		EXPECT_EQ(count, 2);
		EXPECT_EQ(published, defaultCount < 0 ? 2 : defaultCount) << defaultCount;
		ASSERT_EQ(block.subProperties().size(), 2u);
		EXPECT_EQ(block.subProperties("0")->paramText("label"), "liver");
		EXPECT_EQ(block.subProperties("1")->paramText("label"), "spleen");
	}
}

TEST(ConfigurableSequence, ConfigurationConfiguresAnEqualSequenceElsewhere)
{
	DcmDataset source;
	LabelSequence original(source, DCM_SegmentSequence);
	LabelItem& first = original.insertItem();
	first.Label.setValue("heart");
	first.Frames.setValue({3, 1, 4});
	first.Payload.setValue({0x00, 0xff, 0x10, 0x20});
	original.insertItem().Label.setValue("lung");
	Properties block;
	// This block is the only link between the two datasets, so the round trip has to carry text,
	// an integer list and bytes intact.
	original.configuration(&block);

	DcmDataset target;
	LabelSequence copy(target, DCM_SegmentSequence);
	copy.configure(&block);
	ASSERT_EQ(copy.size(), 2u);
	EXPECT_EQ(labels(copy), (std::vector<std::string>{"heart", "lung"}));
	EXPECT_EQ(copy[0].Frames.value(), (std::vector<int>{3, 1, 4}));
	EXPECT_EQ(copy[0].Payload.value(), (std::vector<unsigned char>{0x00, 0xff, 0x10, 0x20}));
}

TEST(ConfigurableSequence, ConfigureDefaultsResetsItemsOnlyWhenTheDefaultCountFollowsTheItems)
{
	for (int defaultCount : {-1, 0})
	{
		DcmDataset dataset;
		addLabels(dataset, {"a", "b"});
		// A negative default count makes configureDefaults reset each existing item; a fixed count
		// leaves the items as they are.
		LabelSequence sequence(dataset, DCM_SegmentSequence, ElementBase::Conditional, defaultCount);
		sequence.configureDefaults();
		std::vector<std::string> const expected =
		    defaultCount < 0 ? std::vector<std::string>{defaultLabel, defaultLabel} : std::vector<std::string>{"a", "b"};
		EXPECT_EQ(labels(sequence), expected) << defaultCount;
	}
}

TEST(ConfigurableSequence, NullBlocksChangeNothing)
{
	DcmDataset dataset;
	addLabels(dataset, {"a"});
	LabelSequence sequence(dataset, DCM_SegmentSequence);
	// Both calls must return at once, without touching the items or dereferencing the null block.
	sequence.configure(nullptr);
	sequence.configuration(nullptr);
	EXPECT_EQ(labels(sequence), (std::vector<std::string>{"a"}));
}

TEST(ConfigurableSequenceItem, SetElementWritesOnlyParametersThatReadAsTheType)
{
	DcmDataset dataset;
	addLabels(dataset, {"kept"});
	LabelSequence sequence(dataset, DCM_SegmentSequence);
	LabelItem& item = sequence[0];
	item.Frames.setValue({7});
	item.Payload.setValue({1, 2});

	// Text does not read as an integer list or as bytes, so setElement skips both; label is absent
	// and is skipped too.
	Properties unreadable;
	unreadable.setParam("frames", std::string("seven"));
	unreadable.setParam("payload", std::string("bytes"));
	item.configure(&unreadable);
	EXPECT_EQ(item.Label.value(), "kept") << "absent parameter";
	EXPECT_EQ(item.Frames.value(), (std::vector<int>{7}));
	EXPECT_EQ(item.Payload.value(), (std::vector<unsigned char>{1, 2}));

	Properties readable;
	readable.setParam("label", std::string("new"));
	readable.setParam("frames", std::vector<int>{1, 2, 3});
	readable.setParam("payload", std::vector<unsigned char>{9, 8});
	item.configure(&readable);
	EXPECT_EQ(item.Label.value(), "new");
	EXPECT_EQ(item.Frames.value(), (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(item.Payload.value(), (std::vector<unsigned char>{9, 8}));
}
