/*
 * Tests how DICOM modules join a module list, decide from their usage type and condition whether
 * they are mandatory, and report missing or invalid elements through error handlers. RecordingList
 * pairs a ModuleList with an ErrorRecorder, so errors from checks collect in its errors vector,
 * and checkAll walks the modules in registration order the way an information object does. The
 * helper modules bind Element and Sequence members to dataset tags. Each test builds its own
 * DcmDataset, list and modules, because modules register when constructed and unregister when
 * destroyed.
 */
#include <Dicom/DicomModule.h>
#include <Dicom/DicomSequence.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	// A list that is also an error channel, as information objects are.
	class RecordingList : public ModuleList, public ErrorRecorder
	{
	public:
		// Keeps only a reference to the item, so the dataset must outlive the list.
		explicit RecordingList(DcmItem& item)
			: m_item(item)
		{
			// The handler captures this, so every error routed here is appended to errors in
			// arrival order, which messages() then reads back.
			registerErrorHandler([this](Error const& e) { errors.push_back(e); });
		}

		DcmItem& dataset() const override { return m_item; }

		void addModule(Module const& module) override
		{
			// Records how many elements the module has at registration; the test at 164 expects 0,
			// so Module registers in its base constructor before its Element members are built.
			elementsWhenAdded.push_back(module.elements().size());
			// Delegates so that modules() still lists the module.
			ModuleList::addModule(module);
		}

		std::vector<std::string> messages() const
		{
			std::vector<std::string> result;
			for (Error const& e : errors)
				result.push_back(e.message);
			return result;
		}

		// What an information object does: every module, skipping missing elements of the
		// modules that are not mandatory.
		void checkAll() const
		{
			// Passes skip = true for non-mandatory modules, so their absent elements go unreported
			// while refused values are still reported, as the cases at 203 show.
			for (Module const* module : modules())
				module->checkErrors(!module->isMandatory());
		}

		std::vector<Error> errors;
		std::vector<std::size_t> elementsWhenAdded;

	private:
		DcmItem& m_item;
	};

	class ImageSizeModule : public Module
	{
	public:
		ImageSizeModule(ModuleList& list, Type type)
			: Module(list, type)
		{
			// Refuses zero and negative rows; the tests store Rows = 0 to produce invalidRows.
			Rows.setValidator([](int rows) { return rows > 0; });
		}

		Element<int> Rows{*this, DCM_Rows, ElementBase::Mandatory};
		Element<int> Columns{*this, DCM_Columns, ElementBase::Mandatory};
		// In the checks in this document, this Conditional element is never reported missing, even
		// in a mandatory module.
		Element<std::string> PixelAspectRatio{*this, DCM_PixelAspectRatio, ElementBase::Conditional};
	};

	class PatientModule : public Module
	{
	public:
		using Module::Module;

		Element<std::string> PatientName{*this, DCM_PatientName, ElementBase::Mandatory};
		Element<std::string> PatientID{*this, DCM_PatientID, ElementBase::Conditional};
	};

	class CodeItem : public SequenceItem
	{
	public:
		explicit CodeItem(DcmItem& item, bool create = false)
			: SequenceItem(item, create)
		{
		}

		Element<std::string> CodeValue{*this, DCM_CodeValue, ElementBase::Mandatory};
		Element<std::string> CodingSchemeDesignator{*this, DCM_CodingSchemeDesignator, ElementBase::Mandatory};
	};

	// One mandatory and one optional sequence member.
	class CodesModule : public Module
	{
	public:
		using Module::Module;

		Sequence<CodeItem> ConceptNameCodeSequence{*this, DCM_ConceptNameCodeSequence, ElementBase::Mandatory};
		// Conditional, so the missing scheme in its items goes unreported (the fourth case at
		// 269).
		Sequence<CodeItem> AnatomicRegionSequence{*this, DCM_AnatomicRegionSequence, ElementBase::Conditional};
	};

	// An item missing its scheme.
	void addIncompleteCode(DcmItem& dataset, DcmTagKey const& sequence)
	{
		DcmItem* item = nullptr;
		// In DCMTK, item number -2 appends a new item. ASSERT_TRUE returns from this void helper
		// on failure, before item is used.
		ASSERT_TRUE(dataset.findOrCreateSequenceItem(sequence, item, -2).good());
		// Only CodeValue is set, so CodingSchemeDesignator stays missing.
		item->putAndInsertString(DCM_CodeValue, "T-D0050");
	}

	// Expected messages follow "kind: (group,element) Name", and a refused value adds its value in
	// parentheses.
	std::string const missingRows = "Missing mandatory element: (0028,0010) Rows";
	std::string const missingColumns = "Missing mandatory element: (0028,0011) Columns";
	std::string const invalidRows = "Element has invalid value: (0028,0010) Rows (0)";
	std::string const missingName = "Missing mandatory element: (0010,0010) PatientName";
}

TEST(Module, UsageAndConditionDecideWhetherTheModuleIsMandatory)
{
	struct Case
	{
		Module::Type usage;
		// nullopt means setCondition is never called.
		std::optional<bool> condition;
		bool mandatory;
	};
	std::vector<Case> const cases = {
	    {Module::Mandatory, std::nullopt, true},
	    {Module::Mandatory, false, true},
	    {Module::Optional, std::nullopt, false},
	    {Module::Optional, true, false},
	    {Module::Conditional, std::nullopt, false},
	    {Module::Conditional, true, true},
	    {Module::Conditional, false, false},
	    {static_cast<Module::Type>(7), true, false},
	};
	DcmDataset dataset;
	DatasetModuleList list(dataset);
	for (Case const& c : cases)
	{
		// Each module registers on construction and unregisters at the end of its loop pass, so
		// the list never holds more than one module.
		PatientModule module(list, c.usage);
		if (c.condition)
		{
			bool const answer = *c.condition;
			module.setCondition([answer] { return answer; });
		}
		// value_or(false) prints an absent condition as false.
		EXPECT_EQ(module.isMandatory(), c.mandatory) << c.usage << " " << c.condition.value_or(false);
	}
}

TEST(Module, AnEmptyConditionKeepsThePreviousOne)
{
	DcmDataset dataset;
	DatasetModuleList list(dataset);
	PatientModule module(list, Module::Conditional);
	module.setCondition([] { return true; });
	// An empty function does not replace the condition, so the true one set before stays in force.
	module.setCondition({});
	EXPECT_TRUE(module.isMandatory());
}

TEST(Module, RegistersBeforeItsElementsAndUnregistersWhenDestroyed)
{
	DcmDataset dataset;
	RecordingList list(dataset);
	auto patient = std::make_unique<PatientModule>(list, Module::Mandatory);
	ImageSizeModule size(list, Module::Mandatory);
	EXPECT_EQ(list.elementsWhenAdded, (std::vector<std::size_t>{0, 0})) << "listed before its elements exist";
	EXPECT_EQ(list.modules(), (std::vector<Module*>{patient.get(), &size}));
	EXPECT_EQ(&patient->dataset(), static_cast<DcmItem*>(&dataset));
	// Elements read from the same item the list exposes.
	EXPECT_EQ(&patient->PatientName.item(), static_cast<DcmItem*>(&dataset));

	patient.reset();
	EXPECT_EQ(list.modules(), (std::vector<Module*>{&size}));
}

TEST(ModuleList, AddingTwiceListsTwiceAndRemovingRemovesEveryEntry)
{
	DcmDataset dataset;
	DatasetModuleList list(dataset);
	PatientModule first(list, Module::Mandatory);
	ImageSizeModule second(list, Module::Optional);
	// A second add appends a duplicate entry, and a single remove then clears both entries.
	list.addModule(first);
	EXPECT_EQ(list.modules(), (std::vector<Module*>{&first, &second, &first}));
	list.removeModule(first);
	EXPECT_EQ(list.modules(), (std::vector<Module*>{&second}));
	list.removeModule(first);
	EXPECT_EQ(list.modules(), (std::vector<Module*>{&second})) << "removing an unlisted module changes nothing";
}

TEST(Module, ChecksInModuleOrderThenElementOrderFollowingTheConditions)
{
	struct Case
	{
		char const* name;
		bool sizeRequired;
		bool patientRequired;
		std::vector<std::string> messages;
	};
	// Rows is 0 (refused), Columns and Patient's Name are missing, the optional elements are missing too.
	std::vector<Case> const cases = {
	    {"both required", true, true, {invalidRows, missingColumns, missingName}},
	    {"size optional", false, true, {invalidRows, missingName}},
	    {"patient optional", true, false, {invalidRows, missingColumns}},
	    {"neither", false, false, {invalidRows}},
	};
	for (Case const& c : cases)
	{
		DcmDataset dataset;
		// Rows is present but 0, so its validator refuses it whether or not the module is
		// required.
		dataset.putAndInsertUint16(DCM_Rows, 0);
		RecordingList list(dataset);
		ImageSizeModule size(list, Module::Conditional);
		PatientModule patient(list, Module::Conditional);
		// Capturing c by reference is valid because checkAll runs within the same loop pass.
		size.setCondition([&] { return c.sizeRequired; });
		patient.setCondition([&] { return c.patientRequired; });
		// Size reports before patient because it registered first; inside size, Rows comes before
		// Columns in member order.
		list.checkAll();
		EXPECT_EQ(list.messages(), c.messages) << c.name;
		for (Error const& e : list.errors)
		{
			EXPECT_EQ(e.type, Error::Minor);
			EXPECT_EQ(e.code, e.message == invalidRows ? Error::InvalidValue : Error::MissingElement);
		}
	}
}

TEST(Module, MissingElementsAreNeverAlsoInvalidAndCarryTheirTag)
{
	DcmDataset dataset;
	RecordingList list(dataset);
	ImageSizeModule size(list, Module::Mandatory);
	// On an empty dataset, Rows is reported only as missing, so the validator does not run on an
	// absent element.
	size.checkErrors(false);
	ASSERT_EQ(list.messages(), (std::vector<std::string>{missingRows, missingColumns}));
	EXPECT_EQ(list.errors[0].tag, TagProxy(DCM_Rows));
	EXPECT_EQ(list.errors[1].tag, TagProxy(DCM_Columns));
}

TEST(Module, OnAPlainListKeepsItsRecordsForTheFirstHandler)
{
	DcmDataset dataset;
	dataset.putAndInsertUint16(DCM_Rows, 0);
	DatasetModuleList list(dataset);
	ImageSizeModule size(list, Module::Mandatory);
	// The plain list has no handler, so the module buffers its two errors.
	size.checkErrors(false);
	ASSERT_EQ(size.bufferedErrors().size(), 2u);

	std::vector<std::string> first;
	std::vector<std::string> second;
	// The buffered errors are replayed to the first handler only and then dropped, so the second
	// handler receives nothing.
	size.registerErrorHandler([&](Error const& e) { first.push_back(e.message); });
	size.registerErrorHandler([&](Error const& e) { second.push_back(e.message); });
	EXPECT_EQ(first, (std::vector<std::string>{invalidRows, missingColumns}));
	EXPECT_TRUE(second.empty());
}

TEST(Module, SequenceMembersAreCheckedWithTheirOwnSkipFlag)
{
	// The tag is printed in lowercase hex.
	std::string const missingSequence = "Missing mandatory element: (0040,a043) ConceptNameCodeSequence";
	std::string const missingInConceptName =
	    "Missing mandatory element: (0008,0102) CodingSchemeDesignator in sequence ConceptNameCodeSequence";
	struct Case
	{
		char const* name;
		bool conceptNameItem;
		bool anatomicRegionItem;
		bool skipMissing;
		std::vector<std::string> messages;
	};
	std::vector<Case> const cases = {
	    {"mandatory sequence absent", false, false, false, {missingSequence}},
	    {"absence skipped by the module", false, false, true, {}},
	    {"mandatory sequence checks its items anyway", true, false, true, {missingInConceptName}},
	    {"optional sequence skips missing item elements", false, true, false, {missingSequence}},
	};
	for (Case const& c : cases)
	{
		DcmDataset dataset;
		if (c.conceptNameItem)
			addIncompleteCode(dataset, DCM_ConceptNameCodeSequence);
		if (c.anatomicRegionItem)
			addIncompleteCode(dataset, DCM_AnatomicRegionSequence);
		RecordingList list(dataset);
		CodesModule module(list, Module::Mandatory);
		module.checkErrors(c.skipMissing);
		EXPECT_EQ(list.messages(), c.messages) << c.name;
		// Any handler the module attached to the sequence for the check is removed once the check
		// ends.
		EXPECT_EQ(module.ConceptNameCodeSequence.numErrorHandlers(), 0u) << "the routing ends with the check";
	}
}

TEST(Module, ASequenceWithItsOwnSubscriberKeepsItsItemReports)
{
	DcmDataset dataset;
	addIncompleteCode(dataset, DCM_ConceptNameCodeSequence);
	RecordingList list(dataset);
	CodesModule module(list, Module::Mandatory);
	std::vector<std::string> own;
	// Because the sequence has its own subscriber, the item error goes there, and the list records
	// nothing.
	module.ConceptNameCodeSequence.registerErrorHandler([&](Error const& e) { own.push_back(e.message); });
	module.checkErrors(false);
	EXPECT_EQ(own.size(), 1u);
	EXPECT_TRUE(list.errors.empty());
}
