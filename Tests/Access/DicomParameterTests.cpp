// Host parameters bound to DICOM attributes: loading from and saving to an item.

#include <Dicom/DicomElement.h>
#include <Dicom/DicomParameter.h>

#include <Host/Core/Configurable.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::textOrAbsent;

namespace
{
	// Five parameters bound to tags of different value types, plus one plain parameter with no
	// tag, so one parameter list holds both kinds; name skips empty text on save and comment
	// always writes it.
	struct Owner : Configurable
	{
		DicomParameter<std::string> name{"name", "", *this, DCM_PatientName, WritePolicy::SkipEmpty};
		Parameter<int> plain{"plain", 7, *this};
		DicomParameter<int> number{"number", -1, *this, DCM_InstanceNumber};
		DicomParameter<double> thickness{"thickness", 1.0, *this, DCM_SliceThickness};
		DicomParameter<bool> flag{"flag", false, *this, DCM_PixelRepresentation};
		DicomParameter<std::string> comment{"comment", "none", *this, DCM_ImageComments, WritePolicy::Always};
	};

	// Counts changed signals of one parameter.
	template <typename T>
	struct SignalCounter
	{
		// The slot captures this, so the counter must live as long as the parameter can still
		// emit; each test keeps both in one scope.
		explicit SignalCounter(Parameter<T>& parameter)
		{
			parameter.signalValueChanged.connect([this](T const&) { ++count; });
		}
		int count = 0;
	};

}

TEST(DicomParameter, AbsentAttributeRestoresTheDefault)
{
	Owner owner;
	DcmDataset item;
	SignalCounter<std::string> changes(owner.name);

	owner.name.load(item);
	EXPECT_EQ(changes.count, 0) << "already at its default";

	// The count is reset after the assignment, so it measures only the load; an absent tag must
	// bring Someone back to empty and signal exactly once.
	owner.name = "Someone";
	changes.count = 0;
	owner.name.load(item);
	EXPECT_EQ(owner.name.value(), "");
	EXPECT_EQ(changes.count, 1);
}

TEST(DicomParameter, LoadTakesTheAttributeAndSignalsOnlyChanges)
{
	Owner owner;
	DcmDataset item;
	item.putAndInsertString(DCM_PatientName, "ABC");
	item.putAndInsertString(DCM_SliceThickness, "2.5");
	// Any non-zero Pixel Representation, here 2, loads as true into the bool parameter.
	item.putAndInsertUint16(DCM_PixelRepresentation, 2);
	SignalCounter<std::string> changes(owner.name);

	owner.name.load(item);
	owner.thickness.load(item);
	owner.flag.load(item);
	EXPECT_EQ(owner.name.value(), "ABC");
	EXPECT_DOUBLE_EQ(owner.thickness.value(), 2.5);
	EXPECT_TRUE(owner.flag.value());
	EXPECT_EQ(changes.count, 1);

	owner.name.load(item);
	EXPECT_EQ(changes.count, 1);
}

TEST(DicomParameter, UnreadableValueIsLoggedAndFallsBackToTheDefault)
{
	Owner owner;
	DcmDataset item;
	item.putAndInsertString(DCM_InstanceNumber, "12");
	owner.number.load(item);
	EXPECT_EQ(owner.number.value(), 12);

	// Non-numeric text fails the integer conversion, and the value falls back to the default -1,
	// not to the 12 loaded before.
	item.putAndInsertString(DCM_InstanceNumber, "x");
	// Created after the successful load, so the single expected entry comes from the failed one.
	CapturingLogSink log;
	owner.number.load(item);

	EXPECT_EQ(owner.number.value(), -1);
	std::vector<CapturingLogSink::Entry> const entries = log.entries();
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].level, Log::Debug);
	EXPECT_EQ(entries[0].category, "");
	// The tag appears as group,element; the reason text after the prefix is not fixed, so only its
	// presence is checked.
	std::string const prefix = "Could not load tag (0020,0013): ";
	ASSERT_EQ(entries[0].message.rfind(prefix, 0), 0u) << entries[0].message;
	EXPECT_GT(entries[0].message.size(), prefix.size());
}

TEST(DicomParameter, SaveHonoursTheWritePolicyForEmptyText)
{
	Owner owner;
	DcmDataset item;
	item.putAndInsertString(DCM_PatientName, "Old^Name");
	item.putAndInsertString(DCM_ImageComments, "old comment");
	owner.comment = "";

	owner.name.save(item);     // SkipEmpty
	owner.comment.save(item);  // Always

	// With SkipEmpty, empty text removes the old attribute instead of leaving it; with Always, an
	// empty element is written over the old comment.
	EXPECT_FALSE(item.tagExists(DCM_PatientName));
	ASSERT_TRUE(item.tagExists(DCM_ImageComments));
	EXPECT_EQ(textOrAbsent(item, DCM_ImageComments), "");

	owner.name = "New^Name";
	owner.name.save(item);
	EXPECT_EQ(textOrAbsent(item, DCM_PatientName), "New^Name");
}

TEST(DicomParameter, SaveWritesNumbersByTheTagsVr)
{
	Owner owner;
	DcmDataset item;
	owner.number = 42;
	owner.thickness = 0.75;

	// The second pass writes false over an earlier 1, so saving must overwrite it with 0; the
	// sentinel 99 shows the read actually filled stored.
	for (bool flag : {true, false})
	{
		owner.flag = flag;
		owner.flag.save(item);
		Uint16 stored = 99;
		ASSERT_TRUE(item.findAndGetUint16(DCM_PixelRepresentation, stored).good());
		EXPECT_EQ(stored, flag ? 1 : 0);
	}
	owner.number.save(item);
	owner.thickness.save(item);
	EXPECT_EQ(textOrAbsent(item, DCM_InstanceNumber), "42");
	EXPECT_EQ(textOrAbsent(item, DCM_SliceThickness), "0.75");

	Configurable other;
	// An int parameter bound to Patient Name, a person-name tag, cannot be written as a number, so
	// save throws value_error.
	DicomParameter<int> misbound("misbound", 3, other, DCM_PatientName);
	EXPECT_THROW(misbound.save(item), value_error);
}

TEST(DicomParameter, HelperTouchesOnlyBoundParametersInListOrder)
{
	Owner owner;
	DcmDataset item;
	item.putAndInsertString(DCM_PatientName, "Doe^Jane");
	item.putAndInsertString(DCM_InstanceNumber, "5");
	item.putAndInsertString(DCM_SliceThickness, "3");
	item.putAndInsertString(DCM_ImageComments, "comment");
	std::vector<std::string> order;
	owner.name.signalValueChanged.connect([&](std::string const&) { order.push_back("name"); });
	owner.plain.signalValueChanged.connect([&](int const&) { order.push_back("plain"); });
	owner.number.signalValueChanged.connect([&](int const&) { order.push_back("number"); });
	owner.thickness.signalValueChanged.connect([&](double const&) { order.push_back("thickness"); });
	owner.comment.signalValueChanged.connect([&](std::string const&) { order.push_back("comment"); });
	std::vector<Configurable::Param> params = owner.parameters();
	// A null entry after the first parameter checks that both helpers skip it and go on with the
	// rest.
	params.insert(params.begin() + 1, Configurable::Param{nullptr});

	DicomParameterHelper::loadFromDicom(item, params);

	// plain has no tag and is skipped; flag keeps its default because the item has no Pixel
	// Representation, so neither signals.
	EXPECT_EQ(order, (std::vector<std::string>{"name", "number", "thickness", "comment"}));
	EXPECT_EQ(owner.plain.value(), 7);
	EXPECT_EQ(owner.number.value(), 5);

	DcmDataset written;
	owner.thickness = 4.5;
	DicomParameterHelper::saveToDicom(written, params);
	EXPECT_EQ(textOrAbsent(written, DCM_PatientName), "Doe^Jane");
	EXPECT_EQ(textOrAbsent(written, DCM_InstanceNumber), "5");
	EXPECT_EQ(textOrAbsent(written, DCM_SliceThickness), "4.5");
	EXPECT_EQ(textOrAbsent(written, DCM_ImageComments), "comment");
	EXPECT_EQ(written.card(), 5u) << "the four texts and numbers plus the flag, nothing for the plain parameter";
}

TEST(DicomParameter, AssignmentCopiesValueTagAndPolicy)
{
	Configurable owner;
	DicomParameter<std::string> target("target", "default", owner, DCM_PatientName, WritePolicy::SkipEmpty);
	DicomParameter<std::string> source("source", "", owner, DCM_ImageComments, WritePolicy::Always);
	// Copied before the assignment below, so it must keep target's original tag and policy.
	DicomParameter<std::string> copy(target);
	SignalCounter<std::string> changes(target);

	// Value, tag and policy come from source, while name and default stay target's own, as the
	// checks below confirm.
	target = source;
	EXPECT_EQ(changes.count, 1);
	target = source;
	EXPECT_EQ(changes.count, 1) << "same value, no signal";

	EXPECT_EQ(target.value(), "");
	EXPECT_EQ(target.tag().getXTag(), DCM_ImageComments);
	EXPECT_EQ(target.policy(), WritePolicy::Always);
	EXPECT_EQ(target.defaultValue(), "default");
	EXPECT_EQ(target.name(), "target");
	// The copy has a record of its own.
	EXPECT_EQ(copy.tag().getXTag(), DCM_PatientName);
	EXPECT_EQ(copy.policy(), WritePolicy::SkipEmpty);

	DcmDataset item;
	// target now holds empty text, and under the Always policy it took from source it must still
	// be written.
	target.save(item);
	EXPECT_TRUE(item.tagExists(DCM_ImageComments)) << "saved under the assigned tag and policy";
}
