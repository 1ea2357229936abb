#include <Dicom/DatasetHandler.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	/// Takes RT Structure Sets, as the system's own handler does.
	class StructureSetHandler : public DatasetHandler
	{
	public:
		Selection selectDatasets(Datasets const& datasets) const override
		{
			return selectDatasetsBySopClass(datasets, UID_RTStructureSetStorage);
		}
		OwningDataList loadFromDataset(DcmDataset&, ErrorRecorder*, Progress*) const override { return {}; }
		std::string displayName() const override { return "Test Structures"; }
	};

	/// A dataset with the given SOP Class UID; nullopt leaves it out, "" writes an empty value.
	std::shared_ptr<DcmDataset> datasetOf(std::optional<std::string> const& uid)
	{
		auto dataset = std::make_shared<DcmDataset>();
		if (uid)
			dataset->putAndInsertString(DCM_SOPClassUID, uid->c_str());
		return dataset;
	}

	TEST(DatasetHandler, SelectsBySopClassKeepingTheOrder)
	{
		std::string const rt = UID_RTStructureSetStorage;
		auto const rt1 = datasetOf(rt);
		auto const ct1 = datasetOf(std::string(UID_CTImageStorage));
		auto const rt2 = datasetOf(rt);
		auto const longer = datasetOf(rt + "1");   // starts like the requested UID
		auto const shorter = datasetOf(rt.substr(0, rt.size() - 1));
		auto const absent = datasetOf(std::nullopt);
		auto const empty = datasetOf(std::string());

		StructureSetHandler const handler;
		auto const [left, taken] = handler.selectDatasets({rt1, ct1, nullptr, absent, rt2, longer, shorter, empty});
		EXPECT_EQ(taken, (DatasetHandler::Datasets{rt1, rt2}));
		EXPECT_EQ(left, (DatasetHandler::Datasets{ct1, absent, longer, shorter, empty}));

		// An empty requested UID takes the datasets without one.
		auto const [rest, withoutUid] = handler.selectDatasetsBySopClass({rt1, absent, nullptr, empty}, "");
		EXPECT_EQ(withoutUid, (DatasetHandler::Datasets{absent, empty}));
		EXPECT_EQ(rest, (DatasetHandler::Datasets{rt1}));

		auto const [none, nothing] = handler.selectDatasets({});
		EXPECT_TRUE(none.empty());
		EXPECT_TRUE(nothing.empty());

		// Selecting leaves the datasets as they were.
		EXPECT_FALSE(absent->tagExists(DCM_SOPClassUID));
	}

	TEST(DatasetHandler, NestedSopClassUidsDoNotCount)
	{
		auto dataset = datasetOf(std::nullopt);
		DcmItem* item = nullptr;
		ASSERT_TRUE(dataset->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, 0).good());
		item->putAndInsertString(DCM_SOPClassUID, UID_RTStructureSetStorage);

		StructureSetHandler const handler;
		auto const [left, taken] = handler.selectDatasets({dataset});
		EXPECT_TRUE(taken.empty());
		EXPECT_EQ(left, (DatasetHandler::Datasets{dataset}));
	}

	TEST(DatasetHandler, PaddedUidOfARealFileMatches)
	{
		// The UID of CT Image Storage has an odd length and is stored with a padding byte.
		std::filesystem::path const file = TestSupport::pydicomTestFile("CT_small.dcm");
		TESSARON_REQUIRE_FILE(file);
		std::unique_ptr<DcmFileFormat> format = TestSupport::readFile(file);
		std::shared_ptr<DcmDataset> dataset(format->getAndRemoveDataset());

		StructureSetHandler const handler;
		auto const [left, taken] = handler.selectDatasetsBySopClass({dataset}, UID_CTImageStorage);
		EXPECT_TRUE(left.empty());
		EXPECT_EQ(taken, (DatasetHandler::Datasets{dataset}));
	}
}
