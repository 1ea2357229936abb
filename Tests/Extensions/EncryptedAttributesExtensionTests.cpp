/*
 * Checks that EncryptedAttributesExtension carries the Encrypted Attributes Sequence from a
 * dataset into the image set's properties and back. Loading from the first frame stores an
 * EncryptedAttributesExtension block with nElements and one numbered sub-block per item, holding
 * the transfer syntax UID and, when present, the content bytes. Saving on frame (0,0) writes those
 * items into the target dataset, updating existing items in order and appending the rest.
 * EncryptedItem and itemsOf give a comparable view of a sequence, whose optional fields tell an
 * absent attribute apart from an empty one.
 */
#include "ExtensionTestFrames.h"

#include <Dicom/EncryptedAttributesExtension.h>

#include <Host/Core/Properties.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::ExtensionTest;
using Dicom::EncryptedAttributesExtension;

namespace
{
	using Bytes = std::vector<unsigned char>;

	// A field stays unset when its attribute is missing from the item, so equality also compares
	// which attributes exist.
	struct EncryptedItem
	{
		std::optional<std::string> transferSyntax;
		std::optional<Bytes> content;

		bool operator==(EncryptedItem const& other) const
		{
			return transferSyntax == other.transferSyntax && content == other.content;
		}
	};

	void addItem(DcmItem& dataset, EncryptedItem const& e)
	{
		DcmItem& item = TestSupport::appendItem(dataset, DCM_EncryptedAttributesSequence);
		if (e.transferSyntax)
			item.putAndInsertString(DCM_EncryptedContentTransferSyntaxUID, e.transferSyntax->c_str());
		if (e.content)
			item.putAndInsertUint8Array(DCM_EncryptedContent, e.content->data(), e.content->size());
	}

	std::vector<EncryptedItem> itemsOf(DcmItem& dataset)
	{
		std::vector<EncryptedItem> items;
		DcmSequenceOfItems* sequence = nullptr;
		// No sequence gives an empty list, which the tests use to check that nothing was written.
		if (dataset.findAndGetSequence(DCM_EncryptedAttributesSequence, sequence).bad() || !sequence)
			return items;
		for (unsigned long i = 0; i < sequence->card(); ++i)
		{
			DcmItem* item = sequence->getItem(i);
			EncryptedItem e;
			OFString uid;
			if (item->findAndGetOFString(DCM_EncryptedContentTransferSyntaxUID, uid).good())
				e.transferSyntax = uid.c_str();
			Uint8 const* bytes = nullptr;
			unsigned long count = 0;
			if (item->findAndGetUint8Array(DCM_EncryptedContent, bytes, &count).good())
				e.content = Bytes(bytes, bytes + count);
			items.push_back(e);
		}
		return items;
	}

	std::unique_ptr<DcmDataset> slice(std::vector<EncryptedItem> const& items)
	{
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 1);
		auto dataset = TestSupport::makeSliceDataset(spec, 0);
		for (EncryptedItem const& e : items)
			addItem(*dataset, e);
		return dataset;
	}

	std::string const deflated = "1.2.840.10008.1.2.1.99";
	std::string const explicitLittle = "1.2.840.10008.1.2.1";
	// The two byte arrays differ in length, 4 and 6, so swapped or truncated contents show up in
	// the comparison.
	Bytes const first{0x00, 0xFF, 0x10, 0x80};
	Bytes const second{0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
}

TEST(EncryptedAttributesExtension, CarriesTheSequenceThroughTheSetsProperties)
{
	struct Case
	{
		char const* name;
		std::vector<EncryptedItem> items;
	};
	for (Case const& c : {Case{"two items", {{deflated, first}, {explicitLittle, second}}},
	                      Case{"item without content", {{deflated, std::nullopt}}}})
	{
		SCOPED_TRACE(c.name);
		IodOver source(slice(c.items));
		std::size_t const registered = source.iod->elements().size();
		auto set = imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4));
		EncryptedAttributesExtension extension;

		// load reports no errors and registers no new element with the IOD; the sequence reaches
		// the set's properties only.
		EXPECT_TRUE(extension.load(frameAt(*source.iod, 0, 0), *set).empty());
		EXPECT_EQ(source.iod->elements().size(), registered);

		Properties const* block = set->properties()->subProperties("EncryptedAttributesExtension");
		ASSERT_NE(block, nullptr);
		int count = -1;
		EXPECT_TRUE(block->param("nElements", count));
		EXPECT_EQ(count, static_cast<int>(c.items.size()));
		int defaultCount = -1;
		// nElements is stored with a default of 0 besides its value.
		EXPECT_TRUE(block->paramDefault("nElements", defaultCount));
		EXPECT_EQ(defaultCount, 0);
		for (std::size_t i = 0; i < c.items.size(); ++i)
		{
			Properties const* item = block->subProperties(std::to_string(i));
			ASSERT_NE(item, nullptr);
			std::string uid;
			EXPECT_TRUE(item->param("encryptedContentTransferSyntaxUID", uid));
			EXPECT_EQ(uid, *c.items[i].transferSyntax);
			Bytes content;
			// param returns false for an item saved without content, matching the nullopt case.
			EXPECT_EQ(item->param("encryptedContent", content), c.items[i].content.has_value());
			if (c.items[i].content)
			{
				EXPECT_EQ(content, *c.items[i].content);
			}
		}

		// Written back into a dataset without the sequence, on the first slice only.
		IodOver target(slice({}));
		// Frame (0,1) is not the first frame, so save writes nothing there.
		extension.save(frameAt(*target.iod, 0, 1), *set);
		EXPECT_TRUE(itemsOf(*target.dataset).empty());
		extension.save(frameAt(*target.iod, 0, 0), *set);
		EXPECT_EQ(itemsOf(*target.dataset), c.items);
	}
}

TEST(EncryptedAttributesExtension, WithoutTheSequenceNothingIsCarried)
{
	IodOver source(slice({}));
	auto set = imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4));
	EncryptedAttributesExtension extension;
	extension.load(frameAt(*source.iod, 0, 0), *set);
	EXPECT_EQ(set->properties()->subProperties("EncryptedAttributesExtension"), nullptr);

	IodOver target(slice({}));
	extension.save(frameAt(*target.iod, 0, 0), *set);
	EXPECT_FALSE(target.dataset->tagExists(DCM_EncryptedAttributesSequence));
}

TEST(EncryptedAttributesExtension, OnlyTheFirstFramesDatasetIsRead)
{
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 3);
	// Slice 0's item has the deflated UID and slices 1 and 2 the other one, so the loaded UID
	// shows which slice was read.
	spec.extra = [](DcmDataset& d, int slice) {
		addItem(d, {slice == 0 ? deflated : explicitLittle, Bytes{static_cast<unsigned char>(slice), 0}});
	};
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	// Datasets are passed in reverse, 2, 1, 0, yet the block must hold slice 0's item.
	for (int k = 2; k >= 0; --k)
		datasets.push_back(TestSupport::makeSliceDataset(spec, k));

	Loaded loaded = loadWith(std::make_unique<EncryptedAttributesExtension>(), datasets);

	ASSERT_EQ(loaded.sets.size(), 1u);
	Properties const* block = loaded.sets[0]->properties()->subProperties("EncryptedAttributesExtension");
	ASSERT_NE(block, nullptr);
	int count = 0;
	block->param("nElements", count);
	// Only one item: the items of the other slices are not merged in.
	EXPECT_EQ(count, 1);
	std::string uid;
	ASSERT_NE(block->subProperties("0"), nullptr);
	block->subProperties("0")->param("encryptedContentTransferSyntaxUID", uid);
	EXPECT_EQ(uid, deflated);
}

TEST(EncryptedAttributesExtension, SavingConfiguresExistingItemsAndAppendsTheRest)
{
	auto set = imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4));
	Properties* block = set->properties()->subProperties("EncryptedAttributesExtension", true);
	// Value 2 with default 0. Item 0 gets content but no UID key, and item 1 gets both.
	block->setParam("nElements", 2, 0);
	block->subProperties("0", true)->setParam("encryptedContent", second);
	Properties* item1 = block->subProperties("1", true);
	item1->setParam("encryptedContentTransferSyntaxUID", explicitLittle);
	item1->setParam("encryptedContent", first);

	// The target already holds one item, which the properties' item 0 configures.
	IodOver target(slice({{deflated, first}}));
	EncryptedAttributesExtension().save(frameAt(*target.iod, 0, 0), *set);

	// Item 0 keeps its UID (no key for it) and takes the new content; item 1 is new.
	EXPECT_EQ(itemsOf(*target.dataset),
	          (std::vector<EncryptedItem>{{deflated, second}, {explicitLittle, first}}));
}

TEST(EncryptedAttributesExtension, NameAndCloneKeepTheFlag)
{
	EncryptedAttributesExtension extension;
	extension.enabled = false;
	std::unique_ptr<Dicom::Extension> copy = extension.clone();
	EXPECT_EQ(copy->name(), "EncryptedAttributesExtension");
	// The clone keeps enabled set to false and still reports the extension's name and writer-UI
	// flag.
	EXPECT_TRUE(copy->showInWriterUI());
	EXPECT_FALSE(copy->enabled);
}
