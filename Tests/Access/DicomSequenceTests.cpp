/*
 * Exercises Sequence, which wraps each item of a DICOM sequence attribute in a SequenceItem
 * subclass whose Element members read and write that item directly. The wrapper reads the items
 * once at construction, appends through insertItem, rereads only on reload, and leaves the dataset
 * as it is when destroyed. isValid and checkErrors walk the items in order. Errors an item
 * registers go to the sequence's handlers, or wait in the sequence's buffer until a handler is
 * registered. Helpers build items with raw DCMTK calls so the wrapper can be compared with the
 * dataset.
 */
#include <Dicom/DicomSequence.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	// A code item as DICOM's code sequence macro has it: value and scheme are required, the
	// meaning is optional; only two coding schemes are accepted.
	class CodeItem : public SequenceItem
	{
	public:
		explicit CodeItem(DcmItem& item, bool create = false)
			: SequenceItem(item, create)
			, createdWith(create)
		{
			// The validator judges only a present value: a missing scheme is reported as missing,
			// not as refused.
			CodingSchemeDesignator.setValidator([](std::string const& s) { return s == "DCM" || s == "SCT"; });
		}

		// Keeps the create flag the constructor received, so tests can see which value Sequence
		// passed.
		bool createdWith;
		Element<std::string> CodeValue{*this, DCM_CodeValue, ElementBase::Mandatory};
		Element<std::string> CodingSchemeDesignator{*this, DCM_CodingSchemeDesignator, ElementBase::Mandatory};
		Element<std::string> CodeMeaning{*this, DCM_CodeMeaning, ElementBase::Conditional};
	};

	// An item class whose flag defaults to true, as functional-group items do.
	class CreatingItem : public SequenceItem
	{
	public:
		explicit CreatingItem(DcmItem& item, bool create = true)
			: SequenceItem(item, create)
			, createdWith(create)
		{
			// Registered inside the constructor, before any handler exists; the last test shows
			// the error still reaches the sequence.
			registerError(Error::OperationFailed, Error::Warning, "built", DCM_CodeValue);
		}

		bool createdWith;
	};

	using CodeSequence = Sequence<CodeItem>;

	struct Code
	{
		char const* value;
		char const* scheme;
	};

	// Appends one item per code to the Concept Name Code Sequence; a null text leaves that
	// attribute out.
	void addCodes(DcmItem& dataset, std::vector<Code> const& codes)
	{
		for (Code const& code : codes)
		{
			DcmItem* item = nullptr;
			ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, item, -2).good());
			if (code.value)
				item->putAndInsertString(DCM_CodeValue, code.value);
			if (code.scheme)
				item->putAndInsertString(DCM_CodingSchemeDesignator, code.scheme);
		}
	}

	unsigned long itemCount(DcmItem& dataset)
	{
		DcmSequenceOfItems* sequence = nullptr;
		if (dataset.findAndGetSequence(DCM_ConceptNameCodeSequence, sequence).bad() || !sequence)
			return 0;
		return sequence->card();
	}

	DcmItem* datasetItem(DcmItem& dataset, unsigned long index)
	{
		DcmSequenceOfItems* sequence = nullptr;
		// The status is ignored: when there is no sequence the pointer stays null and the helper
		// returns null.
		dataset.findAndGetSequence(DCM_ConceptNameCodeSequence, sequence);
		return sequence ? sequence->getItem(index) : nullptr;
	}
}

TEST(Sequence, WrapsEveryDatasetItemInDatasetOrder)
{
	DcmDataset dataset;
	addCodes(dataset, {{"A", "DCM"}, {"B", "DCM"}, {"C", "SCT"}});
	CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
	ASSERT_EQ(sequence.m_items.size(), 3u);
	std::vector<std::string> values;
	for (unsigned long i = 0; i < 3; ++i)
	{
		// Each wrapper must point at the dataset's own item at the same index, not at a copy.
		EXPECT_EQ(&sequence[i].dataset(), datasetItem(dataset, i));
		values.push_back(sequence[i].CodeValue.value());
	}
	EXPECT_EQ(values, (std::vector<std::string>{"A", "B", "C"}));
	EXPECT_TRUE(sequence.exists());
	EXPECT_FALSE(sequence.searchIntoSub()) << "a sequence is looked up only in its own item";
}

TEST(Sequence, InsertItemAppendsAnEmptyItemAndKeepsEarlierReferences)
{
	DcmDataset dataset;
	addCodes(dataset, {{"A", "DCM"}, {"B", "DCM"}, {"C", "SCT"}});
	CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
	// Taken before insertItem; reading it afterwards shows that appending does not invalidate
	// earlier items.
	CodeItem& first = sequence[0];

	CodeItem& added = sequence.insertItem();
	EXPECT_EQ(sequence.size(), 4u);
	EXPECT_EQ(itemCount(dataset), 4u);
	EXPECT_EQ(&added.dataset(), datasetItem(dataset, 3));
	EXPECT_EQ(added.dataset().card(), 0u) << "the new item is empty";
	EXPECT_EQ(first.CodeValue.value(), "A");

	// Writing through the wrapper must change the fourth dataset item, so the two share storage.
	added.CodeValue.setValue("D");
	OFString written;
	ASSERT_TRUE(datasetItem(dataset, 3)->findAndGetOFString(DCM_CodeValue, written).good());
	EXPECT_EQ(written, "D");
}

TEST(Sequence, InsertItemCreatesTheMissingSequenceAttribute)
{
	DcmDataset dataset;
	CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
	EXPECT_TRUE(sequence.empty());
	EXPECT_FALSE(sequence.exists());

	sequence.insertItem();
	EXPECT_TRUE(sequence.exists());
	EXPECT_EQ(itemCount(dataset), 1u);
	EXPECT_EQ(datasetItem(dataset, 0)->card(), 0u);
}

TEST(Sequence, InsertItemThrowsAndChangesNothingWhenTheAttributeIsNoSequence)
{
	DcmDataset dataset;
	// A Long String element under the sequence's tag lets the wrapper find the tag but no
	// sequence.
	ASSERT_TRUE(dataset.insert(new DcmLongString(DcmTag(DCM_ConceptNameCodeSequence, EVR_LO))).good());
	CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
	EXPECT_TRUE(sequence.empty()) << "a non-sequence attribute reads as no items";
	// insertItem does not replace the element: it throws value_error and the wrapper stays empty.
	EXPECT_THROW(sequence.insertItem(), value_error);
	EXPECT_TRUE(sequence.empty());
}

TEST(Sequence, ReloadSeesItemsOtherCodeAdded)
{
	DcmDataset dataset;
	addCodes(dataset, {{"A", "DCM"}});
	CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
	// The item appended outside the wrapper stays unseen until reload reads the dataset again.
	addCodes(dataset, {{"B", "DCM"}});
	EXPECT_EQ(sequence.size(), 1u) << "items are read once";
	sequence.reload();
	ASSERT_EQ(sequence.size(), 2u);
	EXPECT_EQ(sequence[1].CodeValue.value(), "B");
}

TEST(Sequence, DestroyingTheSequenceLeavesTheDatasetAlone)
{
	DcmDataset dataset;
	addCodes(dataset, {{"A", "DCM"}, {"B", "DCM"}});
	{
		CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
		// The inserted item stays in the dataset after the wrapper goes out of scope, giving three
		// items.
		sequence.insertItem();
	}
	EXPECT_EQ(itemCount(dataset), 3u);
}

TEST(Sequence, WrapsExistingItemsWithTheClassDefaultAndInsertsWithCreationOn)
{
	DcmDataset dataset;
	addCodes(dataset, {{"A", "DCM"}});
	Sequence<CodeItem> plain(dataset, DCM_ConceptNameCodeSequence);
	Sequence<CreatingItem> creating(dataset, DCM_ConceptNameCodeSequence);
	// Existing items get the item class's default create flag, false for CodeItem and true for
	// CreatingItem; insertItem always passes true.
	EXPECT_FALSE(plain[0].createdWith);
	EXPECT_TRUE(creating[0].createdWith);
	EXPECT_TRUE(plain.insertItem().createdWith);
}

TEST(Sequence, IsValidUnlessEmptyOrAPresentElementIsRefused)
{
	struct Case
	{
		char const* name;
		std::vector<Code> codes;
		bool valid;
	};
	// An empty sequence is invalid. Otherwise only a present value that its validator refuses
	// makes the sequence invalid; missing mandatory elements do not count.
	std::vector<Case> const cases = {
	    {"no items", {}, false},
	    {"every element valid", {{"A", "DCM"}, {"B", "SCT"}}, true},
	    {"mandatory scheme missing", {{"A", nullptr}}, true},
	    {"every element missing", {{nullptr, nullptr}}, true},
	    {"scheme refused", {{"A", "XYZ"}}, false},
	    {"second item refused", {{"A", "DCM"}, {"B", "99"}}, false},
	};
	for (Case const& c : cases)
	{
		DcmDataset dataset;
		addCodes(dataset, c.codes);
		CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
		EXPECT_EQ(sequence.isValid(), c.valid) << c.name;
	}
}

TEST(Sequence, CheckErrorsNamesElementAndSequence)
{
	struct Case
	{
		char const* name;
		std::vector<Code> codes;
		bool suppressMissing;
		std::vector<std::string> messages;
	};
	// A message names the tag as group,element, its keyword, any refused value in parentheses, and
	// the sequence keyword.
	std::string const missingScheme =
	    "Missing mandatory element: (0008,0102) CodingSchemeDesignator in sequence ConceptNameCodeSequence";
	std::string const refusedScheme =
	    "Element has invalid value: (0008,0102) CodingSchemeDesignator (XYZ) in sequence ConceptNameCodeSequence";
	// suppressMissing hides missing-element reports but not refused values, reports follow item
	// order, and the Conditional CodeMeaning is never reported as missing.
	std::vector<Case> const cases = {
	    {"missing reported", {{"A", nullptr}}, false, {missingScheme}},
	    {"missing suppressed", {{"A", nullptr}}, true, {}},
	    {"refused whatever the flag", {{"A", "XYZ"}}, true, {refusedScheme}},
	    {"items in order", {{"A", nullptr}, {"B", "XYZ"}}, false, {missingScheme, refusedScheme}},
	    {"optional meaning never missing", {{"A", "DCM"}}, false, {}},
	    {"empty sequence", {}, false, {}},
	};
	for (Case const& c : cases)
	{
		DcmDataset dataset;
		addCodes(dataset, c.codes);
		CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
		std::vector<Error> errors;
		sequence.registerErrorHandler([&](Error const& e) { errors.push_back(e); });
		sequence.checkErrors(c.suppressMissing);
		std::vector<std::string> messages;
		for (Error const& e : errors)
		{
			messages.push_back(e.message);
			EXPECT_EQ(e.type, Error::Minor) << c.name;
			EXPECT_EQ(e.tag, TagProxy(DCM_CodingSchemeDesignator)) << c.name;
			// A message starting with Missing must carry MissingElement; every other message must
			// carry InvalidValue.
			EXPECT_EQ(e.code, e.message.rfind("Missing", 0) == 0 ? Error::MissingElement : Error::InvalidValue) << c.name;
		}
		EXPECT_EQ(messages, c.messages) << c.name;
	}
}

TEST(Sequence, ItemErrorsReachTheSequenceOncePerRegistrationOrWaitThere)
{
	DcmDataset dataset;
	addCodes(dataset, {{"A", "DCM"}, {"B", "DCM"}});
	CodeSequence sequence(dataset, DCM_ConceptNameCodeSequence);
	// Raised while the sequence has no handler, so the sequence keeps the error in its buffer.
	sequence[1].registerError(Error::InvalidValue, Error::Warning, "early", DCM_CodeValue);
	EXPECT_EQ(sequence.bufferedErrors().size(), 1u) << "buffered on the sequence while it has no handler";

	std::vector<std::string> first;
	std::vector<std::string> second;
	sequence.registerErrorHandler([&](Error const& e) { first.push_back(e.message); });
	// Only the first handler registered receives the buffered error; every later item error goes
	// once to each handler.
	sequence.registerErrorHandler([&](Error const& e) { second.push_back(e.message); });
	sequence[0].registerError(Error::InvalidValue, Error::Warning, "late", DCM_CodeValue);
	EXPECT_EQ(first, (std::vector<std::string>{"early", "late"}));
	EXPECT_EQ(second, (std::vector<std::string>{"late"}));
}

TEST(Sequence, ErrorsAnItemRecordedWhileBuiltArriveWhenItIsWrapped)
{
	DcmDataset dataset;
	addCodes(dataset, {{"A", "DCM"}, {"B", "DCM"}});
	Sequence<CreatingItem> sequence(dataset, DCM_ConceptNameCodeSequence);
	// Every CreatingItem the sequence wrapped registered its construction error, giving one
	// buffered entry per item. The item's single handler is its link to the sequence.
	ASSERT_EQ(sequence.bufferedErrors().size(), 2u);
	EXPECT_EQ(sequence.bufferedErrors()[0].message, "built");
	EXPECT_EQ(sequence[0].numErrorHandlers(), 1u);

	std::vector<std::string> messages;
	sequence.registerErrorHandler([&](Error const& e) { messages.push_back(e.message); });
	// Clearing drops the buffered errors that registration delivered, so only the new item's
	// construction error remains.
	messages.clear();
	sequence.insertItem();
	EXPECT_EQ(messages, (std::vector<std::string>{"built"}));
}
