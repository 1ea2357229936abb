// The segment name code table and the accessors the segmentation writer writes through: which
// spellings of a name find which SNOMED CT codes, and where the functional-group and dimension
// items put their values.

#include <Dicom/DicomExportSegmentation.h>
#include <Dicom/DicomExportSegmentationModel.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrat.h>

#include <gtest/gtest.h>

#include <set>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	struct NameCase
	{
		std::string name;
		std::string expectedRow;    ///< empty: no match
		// The zero codes go with the no-match rows, where they are never checked.
		std::int64_t category = 0;
		std::int64_t type = 0;
	};
}

TEST(SegmentNameCodeTable, SpellingsOfANameFindTheirRow)
{
	// Matching ignores case and removes plain spaces, tabs and newlines, so "G G O" and
	// "Pneumothorax\t" find their rows. Other characters stay, so a non-breaking space or a
	// carriage return fails to match. Word order counts, as "Left Lung" shows, and '-' and '/' are
	// not interchangeable.
	NameCase const cases[] = {
	    {"ggo", "GGO", 49755003, 261665006},
	    {"G G O", "GGO", 49755003, 261665006},
	    {"Lung Left", "Lung Left", 91723000, 39607008},
	    {"Left Lung", "", 0, 0},
	    {"Mediastinum/Hilus", "Mediastinum / Hilus", 91723000, 46750007},
	    {"Mediastinum - Hilus", "", 0, 0},
	    {"cavity thick-walled", "Cavity thick - walled", 49755003, 44132006},
	    {"Cavity Thick - Walled", "Cavity thick - walled", 49755003, 44132006},
	    {"Lung\xC2\xA0ULL", "", 0, 0},          // non-breaking space is not removed
	    {"Lung\rULL", "", 0, 0},                // nor is a carriage return
	    {"Pneumothorax ", "Pneumothorax", 49755003, 261665006},
	    {"Pneumothorax\n", "Pneumothorax", 49755003, 261665006},
	    {"Pneumothorax\t", "Pneumothorax", 49755003, 261665006},
	    {"Bronchus normal ventilated", "Bronchus normal ventilated", 91723000, 261665006},
	    {"Material extrapleural", "Material extrapleural", 260787004, 261665006},
	    {"Liver", "", 0, 0},
	};
	for (NameCase const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The result is an optional pair of the table's own spelling of the name and its codes.
		auto const row = findSegmentNameCode(c.name);
		if (c.expectedRow.empty())
		{
			EXPECT_FALSE(row.has_value());
			continue;
		}
		ASSERT_TRUE(row.has_value());
		EXPECT_EQ(row->first, c.expectedRow);
		EXPECT_EQ(row->second.categoryCode, c.category);
		EXPECT_EQ(row->second.typeCode, c.type);
	}
}

TEST(SegmentNameCodeTable, HoldsFortySevenNamesUniqueAfterNormalisation)
{
	// Distinct normalised names mean no two rows can be confused by the lookup. These three
	// category codes are the only ones the table uses.
	EXPECT_EQ(SegmentNameCodeTable.size(), 47u);
	std::set<std::string> normalised;
	std::set<std::int64_t> categories;
	for (auto const& [name, codes] : SegmentNameCodeTable)
	{
		normalised.insert(normalizeSegmentName(name));
		categories.insert(codes.categoryCode);
	}
	EXPECT_EQ(normalised.size(), 47u);
	EXPECT_EQ(categories, (std::set<std::int64_t>{91723000, 49755003, 260787004}));
	// SCTUnknownValue holds the same digits as the type code that several rows above use.
	EXPECT_STREQ(SCTUnknownValue, "261665006");
}

namespace
{
	using SegmentationWriter::DimensionIndexItem;
	using SegmentationWriter::FunctionalGroupMacro;
	using SegmentationWriter::SegmentationIOD;

	DcmItem* firstItem(DcmItem& item, DcmTagKey const& sequence)
	{
		DcmItem* found = nullptr;
		// Returns item 0 of the sequence, or nullptr when the sequence or its item is missing.
		return item.findAndGetSequenceItem(sequence, found, 0).good() ? found : nullptr;
	}

	std::size_t itemCount(DcmItem& item, DcmTagKey const& sequence)
	{
		DcmSequenceOfItems* found = nullptr;
		// Gives zero when the sequence is absent.
		return item.findAndGetSequence(sequence, found).good() && found ? found->card() : 0u;
	}
}

TEST(SegmentationWriterModel, SharedGroupRoutesSpacingAndOrientationIntoTheirItems)
{
	DcmDataset dataset;
	SegmentationIOD iod(dataset);
	// Inserting a shared group creates its Pixel Measures and Plane Orientation items at once, but
	// no Plane Position item.
	auto& shared = iod.SharedFunctionalGroupsSequence.insertItem();
	DcmItem& item = shared.dataset();
	ASSERT_EQ(itemCount(item, DCM_PixelMeasuresSequence), 1u);
	ASSERT_EQ(itemCount(item, DCM_PlaneOrientationSequence), 1u);
	EXPECT_EQ(itemCount(item, DCM_PlanePositionSequence), 0u);

	shared.plane.ImageOrientationPatient.setValue({1, 0, 0, 0, 1, 0});
	shared.pixelSpacing.PixelSpacing.setValue(Eigen::Vector2d(0.5, 0.25));
	// Values set through the group's accessors go into those nested items, never into the group
	// item itself.
	EXPECT_FALSE(item.tagExists(DCM_ImageOrientationPatient));
	EXPECT_FALSE(item.tagExists(DCM_PixelSpacing));
	EXPECT_TRUE(firstItem(item, DCM_PlaneOrientationSequence)->tagExists(DCM_ImageOrientationPatient));
	EXPECT_TRUE(firstItem(item, DCM_PixelMeasuresSequence)->tagExists(DCM_PixelSpacing));
}

TEST(SegmentationWriterModel, PerFrameGroupRoutesOnlyThePosition)
{
	DcmDataset dataset;
	SegmentationIOD iod(dataset);
	auto& group = iod.PerFrameFunctionalGroupsSequence.insertItem();
	DcmItem& item = group.dataset();
	// A per-frame group holds only the Plane Position sequence, whose one item starts empty.
	EXPECT_EQ(item.card(), 1u);
	ASSERT_EQ(itemCount(item, DCM_PlanePositionSequence), 1u);
	EXPECT_EQ(firstItem(item, DCM_PlanePositionSequence)->card(), 0u);

	group.plane.ImagePositionPatient.setValue({1.5, -2.0, 3.0});
	EXPECT_TRUE(firstItem(item, DCM_PlanePositionSequence)->tagExists(DCM_ImagePositionPatient));
	EXPECT_FALSE(item.tagExists(DCM_ImagePositionPatient));
}

TEST(SegmentationWriterModel, WrappingWithoutCreationKeepsTheItemAndReadsItsSegments)
{
	DcmItem item;
	DcmItem* identification = nullptr;
	// Position -2 makes DCMTK append a new item, so the sequence holds exactly one.
	ASSERT_TRUE(item.findOrCreateSequenceItem(DCM_SegmentIdentificationSequence, identification, -2).good());
	identification->putAndInsertUint16(DCM_ReferencedSegmentNumber, 4);

	// Constructed with false, the wrapper adds nothing to the item, which still holds only the
	// sequence, and it reads the existing segment number.
	FunctionalGroupMacro<false> group(item, false);
	EXPECT_EQ(item.card(), 1u);
	ASSERT_EQ(group.SegmentIdentificationSequence.size(), 1u);
	EXPECT_EQ(group.SegmentIdentificationSequence[0].ReferencedSegmentNumber.value(), 4);
}

TEST(SegmentationWriterModel, DimensionPointerStoresTheTagItIsGiven)
{
	DcmItem item;
	DimensionIndexItem dimension(item, true);
	// The pair is one tag, group 98 (0x0062) and element 4. So the element holds a single value,
	// equal to Segment Number.
	dimension.DimensionIndexPointer.setValue({98, 4});
	DcmElement* element = nullptr;
	ASSERT_TRUE(item.findAndGetElement(DCM_DimensionIndexPointer, element).good());
	EXPECT_EQ(element->getVM(), 1u);
	auto* tags = dynamic_cast<DcmAttributeTag*>(element);
	ASSERT_TRUE(tags);
	DcmTagKey stored;
	ASSERT_TRUE(tags->getTagVal(stored, 0).good());
	EXPECT_EQ(stored, DCM_SegmentNumber);
}
