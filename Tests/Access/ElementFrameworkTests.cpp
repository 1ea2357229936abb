/*
 * Tests the element accessor framework. An Element<T> binds to a DcmItem, either directly or
 * through an ElementList, which it joins in declaration order. It then reports existence, value,
 * validity and whether it is mandatory. The tests cover conditions and validators, a separate
 * target item that takes writes while reads and removals stay on the bound item, searches into
 * nested sequence items, diagnostic value text and dictionary VRs. A seeded pseudo-random run
 * checks ElementBase::findIn against DCMTK's own findAndGetElement. Each test builds its own
 * DcmDataset, so no state carries from one test to the next.
 */
#include <Dicom/DicomElement.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	// A module-like object: elements declared as members register with the list in order.
	class ThreeElements : public ElementList
	{
	public:
		explicit ThreeElements(DcmItem& item)
			: m_dataset(item)
		{
		}
		DcmItem& dataset() const override { return m_dataset; }

	private:
		// Declared before the element members, so this reference is already bound when the members
		// below are constructed with *this. The list does not own the item, so the item must
		// outlive the list.
		DcmItem& m_dataset;

	public:
		// The order of these three declarations is the order the first test expects in elements().
		// patientName is Mandatory; the other two are Conditional, so they stay optional until a
		// condition is set.
		Element<std::string> patientName{*this, DCM_PatientName, ElementBase::Mandatory};
		Element<int> rows{*this, DCM_Rows, ElementBase::Conditional};
		Element<double> sliceThickness{*this, DCM_SliceThickness, ElementBase::Conditional};
	};
}

TEST(ElementFramework, ElementsRegisterInDeclarationOrderAndBindToTheListsItem)
{
	DcmDataset dataset;
	ThreeElements list(dataset);
	// ASSERT stops the test before the indexed checks below if the count is off.
	ASSERT_EQ(list.elements().size(), 3u);
	EXPECT_EQ(list.elements()[0], &list.patientName);
	EXPECT_EQ(list.elements()[1], &list.rows);
	EXPECT_EQ(list.elements()[2], &list.sliceThickness);
	// The static_cast turns the DcmDataset address into its DcmItem base address, the type that
	// item() returns.
	EXPECT_EQ(&list.rows.item(), static_cast<DcmItem*>(&dataset));

	DcmItem other;
	// Constructed from a bare item rather than a list, so the list's size must stay at three.
	Element<int> standalone(other, DCM_Columns);
	EXPECT_EQ(&standalone.item(), &other);
	EXPECT_EQ(list.elements().size(), 3u) << "an accessor bound to an item joins no list";
}

TEST(ElementFramework, MandatoryAndConditionalFollowTheCondition)
{
	DcmDataset dataset;
	ThreeElements list(dataset);
	EXPECT_TRUE(list.patientName.isMandatory());
	EXPECT_FALSE(list.rows.isMandatory()) << "conditional without a condition is optional";
	bool required = true;
	// The lambda captures required by reference, so isMandatory evaluates the condition on each
	// call, as the flip below shows.
	list.rows.setCondition([&] { return required; });
	EXPECT_TRUE(list.rows.isMandatory());
	required = false;
	EXPECT_FALSE(list.rows.isMandatory());
	// An empty std::function clears the condition and the element is optional again. This differs
	// from setValidator, where an empty validator is ignored.
	list.rows.setCondition({});
	EXPECT_FALSE(list.rows.isMandatory());
}

TEST(ElementFramework, EmptyValuesExistButOnlyTextReadsThem)
{
	DcmDataset dataset;
	dataset.insertEmptyElement(DCM_PatientName);
	dataset.insertEmptyElement(DCM_SeriesNumber);

	Element<std::string> text(dataset, DCM_PatientName);
	EXPECT_TRUE(text.exists());
	// An empty text value reads as an empty string and passes the default validator.
	EXPECT_EQ(text.value(), "");
	EXPECT_TRUE(text.isValid());
	// Both built-in validators reject the empty string, so swapping them in turns the same value
	// invalid.
	text.setValidator(DefaultValidators::nonEmpty);
	EXPECT_FALSE(text.isValid());
	text.setValidator(DefaultValidators::uidCharacters);
	EXPECT_FALSE(text.isValid());

	Element<int> number(dataset, DCM_SeriesNumber);
	EXPECT_TRUE(number.exists());
	// DCM_SeriesNumber has no number to parse when empty, so value() throws. value(7) returns the
	// default instead, and isValid reports false.
	EXPECT_THROW(number.value(), value_error);
	EXPECT_EQ(number.value(7), 7);
	EXPECT_FALSE(number.isValid());
}

TEST(ElementFramework, ValidatorDecidesAndEmptyValidatorIsIgnored)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_Modality, "CT");
	Element<std::string> modality(dataset, DCM_Modality);
	modality.setValidator([](std::string const& v) { return v == "MR"; });
	EXPECT_FALSE(modality.isValid());
	// The empty validator is ignored, so the "MR" check stays in force and "CT" still fails.
	modality.setValidator(Element<std::string>::Validator());
	EXPECT_FALSE(modality.isValid()) << "an empty validator must not replace the current one";
	// isValid catches the exception from the validator and reports false rather than letting it
	// escape.
	modality.setValidator([](std::string const&) -> bool { throw std::runtime_error("validator failed"); });
	EXPECT_FALSE(modality.isValid()) << "a throwing validator counts as invalid";

	// An absent attribute is invalid whatever the validator.
	Element<std::string> absent(dataset, DCM_PatientID);
	EXPECT_FALSE(absent.isValid());
}

TEST(ElementFramework, UidCharactersAcceptsOnlyDigitsAndDots)
{
	struct Case
	{
		char const* text;
		bool accepted;
	};
	// Text made only of digits and dots is accepted, even "." alone. Letters, commas, leading or
	// trailing spaces and the empty string are rejected.
	Case const cases[] = {
		{"1.2.840.10008.1.2", true}, {"1", true},      {".", true},        {"1.2.3a", false},
		{" 1.2.3", false},           {"1.2.3 ", false}, {"", false},        {"1,2", false},
	};
	for (auto const& c : cases)
	{
		EXPECT_EQ(DefaultValidators::uidCharacters(c.text), c.accepted) << '"' << c.text << '"';
		// nonEmpty is true exactly when the text has at least one character.
		EXPECT_EQ(DefaultValidators::nonEmpty(c.text), *c.text != 0) << '"' << c.text << '"';
	}
}

TEST(ElementFramework, TwoNumberElementCountsValuesForValidity)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_PixelSpacing, "0.5\\0.25\\1");
	Element<Eigen::Vector2d> spacing(dataset, DCM_PixelSpacing);
	// Validity of a two-number value needs exactly two stored values, yet value() below still
	// returns the first two of three.
	EXPECT_FALSE(spacing.isValid());
	EXPECT_EQ(spacing.value(), Eigen::Vector2d(0.5, 0.25));

	// The same accessor sees the replaced value at once, so it reads the dataset on each call
	// rather than caching.
	dataset.putAndInsertString(DCM_PixelSpacing, "0.5\\0.25");
	EXPECT_TRUE(spacing.isValid());
	spacing.setValidator([](Eigen::Vector2d const& v) { return v.x() > 1; });
	EXPECT_FALSE(spacing.isValid());

	// DCM_Rows is US in the dictionary, a VR the two-number reader refuses.
	Element<Eigen::Vector2d> wrongVr(dataset, DCM_Rows);
	EXPECT_FALSE(wrongVr.isValid());
	Element<Eigen::Vector2d> absent(dataset, DCM_ImagerPixelSpacing);
	EXPECT_FALSE(absent.isValid());
}

TEST(ElementFramework, TargetItemReceivesWritesWhileBoundItemIsReadAndRemoved)
{
	DcmDataset dataset;
	DcmItem target;
	dataset.putAndInsertString(DCM_SeriesDescription, "bound");
	Element<std::string> description(dataset, DCM_SeriesDescription);
	// With a target set, writes go to the target while reads and remove() stay on the bound
	// dataset, as the checks below show.
	description.setTargetSequence(&target);
	EXPECT_EQ(description.targetSequence(), &target);

	description.insertEmptyElement();
	EXPECT_TRUE(target.tagExists(DCM_SeriesDescription));
	EXPECT_EQ(description.value(), "bound");

	description.setValue("written");
	OFString text;
	target.findAndGetOFString(DCM_SeriesDescription, text);
	EXPECT_EQ(text, "written");
	EXPECT_EQ(description.value(), "bound");

	// Removal acts on the bound dataset only; the copy in the target remains.
	description.remove();
	EXPECT_FALSE(dataset.tagExists(DCM_SeriesDescription));
	EXPECT_TRUE(target.tagExists(DCM_SeriesDescription));

	// Clearing the target sends writes back to the bound item, so the read sees "back".
	description.setTargetSequence(nullptr);
	description.setValue("back");
	EXPECT_EQ(description.value(), "back");
}

TEST(ElementFramework, NestedSearchFindsAndRemovesInSequenceItems)
{
	DcmDataset dataset;
	DcmItem* item = nullptr;
	// An item number of -2 asks DCMTK to append a new item to the sequence.
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, -2).good());
	item->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3");

	// The last constructor argument selects whether lookups descend into sequence items.
	Element<std::string> flat(dataset, DCM_SeriesInstanceUID, ElementBase::Conditional, false);
	Element<std::string> nested(dataset, DCM_SeriesInstanceUID, ElementBase::Conditional, true);
	EXPECT_FALSE(flat.exists());
	EXPECT_TRUE(nested.exists());
	EXPECT_EQ(nested.value(), "1.2.3");
	// valueString looks only at the bound item's top level, so the nested value gives "".
	EXPECT_EQ(nested.valueString(), "") << "diagnostic text never searches nested items";
	nested.remove();
	EXPECT_FALSE(item->tagExists(DCM_SeriesInstanceUID));
}

TEST(ElementFramework, ValueStringForDiagnostics)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
	DcmItem* item = nullptr;
	dataset.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2);
	dataset.putAndInsertUint16(DCM_Rows, 512);

	// Multi-valued text keeps its backslash separators in the diagnostic string.
	EXPECT_EQ(Element<std::vector<std::string>>(dataset, DCM_ImageType).valueString(), "ORIGINAL\\PRIMARY\\AXIAL");
	EXPECT_EQ(Element<int>(dataset, DCM_Rows).valueString(), "512");
	// Sequences and elements of unknown VR print placeholders; an absent attribute prints "".
	EXPECT_EQ(Element<std::string>(dataset, DCM_ReferencedImageSequence).valueString(), "<Sequence>");
	EXPECT_EQ(Element<std::string>(dataset, DcmTag(0x0009, 0x0010, EVR_UN)).valueString(), "<Unknown VR>");
	EXPECT_EQ(Element<std::string>(dataset, DCM_PatientName).valueString(), "");
}

TEST(ElementFramework, TagKeepsDictionaryVrAndDefaultValueOnlyCoversValueErrors)
{
	DcmDataset dataset;
	Element<int> rows(dataset, DCM_Rows);
	// The tag keeps the dictionary VR rather than a VR found in the dataset.
	EXPECT_EQ(rows.tag().getEVR(), EVR_US);
	// An attribute whose dictionary VR is "US or SS" keeps EVR_xs unresolved.
	EXPECT_EQ(Element<int>(dataset, DCM_RedPaletteColorLookupTableDescriptor).tag().getEVR(), EVR_xs);

	Element<int> uid(dataset, DCM_StudyInstanceUID);
	EXPECT_EQ(uid.value(3), 3) << "an unreadable VR is a value_error, so the default applies";
}

// Whatever was looked up before and wherever the item's list stands, a lookup finds what DCMTK's
// own search finds: present and absent tags of every group, in an order that goes back and forth.
TEST(ElementFramework, LookupsFindWhatDcmtksSearchFinds)
{
	DcmDataset dataset;
	std::vector<DcmTagKey> const present = {DCM_SpecificCharacterSet, DCM_SOPInstanceUID, DCM_Modality, DCM_PatientName,
	                                        DCM_SliceThickness, DCM_StudyInstanceUID, DCM_SeriesInstanceUID, DCM_InstanceNumber,
	                                        DCM_ImagePositionPatient, DCM_ImageOrientationPatient, DCM_Rows, DCM_Columns,
	                                        DCM_PixelSpacing, DCM_RescaleSlope, DCM_PixelData};
	for (DcmTagKey const& tag : present)
	{
		// PixelData is skipped here and inserted below with two 16-bit words instead.
		if (tag == DCM_PixelData)
			continue;
		ASSERT_TRUE(dataset.insertEmptyElement(tag).good()) << DcmTag(tag).toString().c_str();
	}
	Uint16 const pixels[2] = {1, 2};
	ASSERT_TRUE(dataset.putAndInsertUint16Array(DCM_PixelData, pixels, 2).good());
	// The absent tags lie below, between and above the groups of the present ones, with private
	// tags among them.
	std::vector<DcmTagKey> const absent = {DCM_ImageType, DCM_PatientID, DCM_FrameOfReferenceUID, DCM_SliceLocation,
	                                       DCM_BitsAllocated, DCM_WindowCenter, DcmTagKey(0x0029, 0x1010), DcmTagKey(0x7FE1, 0x0010),
	                                       DcmTagKey(0x0002, 0x0010), DcmTagKey(0xFFFA, 0xFFFA)};
	std::vector<DcmTagKey> asked = present;
	asked.insert(asked.end(), absent.begin(), absent.end());
	// Fixed seed, so all 400 lookups repeat identically on every run.
	std::uint32_t state = 7;
	for (int round = 0; round < 400; ++round)
	{
		// Linear congruential step; the arithmetic wraps modulo 2^32 because state is a uint32_t.
		state = state * 1664525u + 1013904223u;
		// The upper bits of the state pick the index, so consecutive picks jump back and forth
		// through the list.
		DcmTagKey const& tag = asked[(state >> 16) % asked.size()];
		DcmElement* expected = nullptr;
		(void)dataset.findAndGetElement(tag, expected, OFFalse);
		// findIn must return the very same element pointer, or null when DCMTK finds nothing.
		EXPECT_EQ(ElementBase::findIn(dataset, tag, false), expected) << DcmTag(tag).toString().c_str() << " at round " << round;
	}
	DcmDataset empty;
	// An empty dataset yields null for both tags.
	EXPECT_EQ(ElementBase::findIn(empty, DCM_Rows, false), nullptr);
	EXPECT_EQ(ElementBase::findIn(empty, DCM_Modality, false), nullptr);
}
