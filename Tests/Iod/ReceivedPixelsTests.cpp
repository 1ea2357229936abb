// Received pixel values moved into huge-page blocks (a PACS retrieval): the datasets read, load
// and save as they did, also after the store is gone; other pixel data stay as they are.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomLoader.h>
#include <Dicom/DicomMemoryValue.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using TestSupport::SeriesSpec;

namespace
{
	/// Every value of the one image the datasets load into.
	std::vector<double> loadedValues(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
	{
		DicomLoader loader(datasets, nullptr, {});
		auto sets = loader.loadImages();
		EXPECT_EQ(sets.size(), 1u);
		if (sets.size() != 1 || sets[0]->size() != 1)
			return {};
		MemImage const& memory = *sets[0]->get(0)->mem();
		std::vector<double> values(memory.descriptor().valueCount());
		for (std::size_t i = 0; i < values.size(); ++i)
			values[i] = memory.valueDouble(i);
		return values;
	}

	std::vector<Uint16> pixelWords(DcmDataset& dataset)
	{
		Uint16 const* words = nullptr;
		unsigned long count = 0;
		EXPECT_TRUE(dataset.findAndGetUint16Array(DCM_PixelData, words, &count).good());
		return words ? std::vector<Uint16>(words, words + count) : std::vector<Uint16>();
	}
}

TEST(ReceivedPixels, TakenValuesLoadAndSaveAsTheyWereAndOutliveTheStore)
{
	SeriesSpec const spec = SeriesSpec::ct(256, 192, 4);  // 96 KiB per slice
	std::vector<std::shared_ptr<DcmDataset>> const untouched = datasetsOf(spec);
	std::vector<std::shared_ptr<DcmDataset>> const taken = datasetsOf(spec);
	{
		Dicom::ReceivedPixels store;
		for (auto const& dataset : taken)
		{
			ASSERT_TRUE(store.take(*dataset));
			DcmElement* element = nullptr;
			ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
			EXPECT_FALSE(element->valueLoaded()) << "the value stays in the store's block";
		}
	}
	std::vector<double> const expected = loadedValues(untouched);
	ASSERT_FALSE(expected.empty());
	EXPECT_EQ(loadedValues(taken), expected);

	// A copy shares the block; every byte order is written from it.
	std::unique_ptr<DcmDataset> const copy(static_cast<DcmDataset*>(taken.front()->clone()));
	TestSupport::TempFolder folder{"tessaron-received"};
	for (E_TransferSyntax const syntax : {EXS_LittleEndianExplicit, EXS_BigEndianExplicit, EXS_LittleEndianImplicit})
	{
		std::string const path = (folder.path() / ("slice" + std::to_string(static_cast<int>(syntax)) + ".dcm")).string();
		DcmFileFormat written(copy.get());
		ASSERT_TRUE(written.saveFile(path.c_str(), syntax).good()) << path;
		DcmFileFormat back;
		ASSERT_TRUE(back.loadFile(path.c_str()).good()) << path;
		EXPECT_EQ(pixelWords(*back.getDataset()), pixelWords(*untouched.front())) << path;
	}
}

TEST(ReceivedPixels, OtherPixelDataStayAsTheyAre)
{
	struct Case
	{
		char const* name;
		SeriesSpec spec;
	};
	SeriesSpec small = SeriesSpec::ct(16, 16, 1);
	SeriesSpec bytes = SeriesSpec::ct(256, 256, 1);
	bytes.bitsAllocated = 8;
	bytes.bitsStored = 8;
	SeriesSpec colour = SeriesSpec::ct(256, 256, 1);
	colour.bitsAllocated = 8;
	colour.bitsStored = 8;
	colour.samplesPerPixel = 3;
	for (Case const& c : {Case{"smaller than the minimum", small}, Case{"8-bit", bytes}, Case{"8-bit colour", colour}})
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<DcmDataset> const dataset = TestSupport::makeSliceDataset(c.spec, 0);
		Dicom::ReceivedPixels store;
		EXPECT_FALSE(store.take(*dataset));
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
		EXPECT_TRUE(element->valueLoaded());
	}
	DcmDataset without;
	Dicom::ReceivedPixels store;
	EXPECT_FALSE(store.take(without));
}
