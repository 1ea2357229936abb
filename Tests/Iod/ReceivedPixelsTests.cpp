// Pixel values held in memory outside DCMTK. Received pixel values moved into huge-page blocks (a
// PACS retrieval): the datasets read, load and save as they did, also after the store is gone;
// other pixel data stay as they are. A value lent from memory in several pieces (the images of a
// multi-frame save): DCMTK reads it as one value, writes it to a file piece by piece in either
// byte order, and its fingerprint follows what the pieces hold.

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
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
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

	/// Words 0, 1, 2, ... cut into pieces of the given numbers of words, each piece owned by the value.
	std::vector<Dicom::MemoryValueFactory::Piece> piecesOf(std::vector<std::size_t> const& words,
	                                                       std::vector<std::shared_ptr<std::vector<Uint16>>>& owners)
	{
		std::vector<Dicom::MemoryValueFactory::Piece> pieces;
		Uint16 next = 0;
		for (std::size_t count : words)
		{
			auto memory = std::make_shared<std::vector<Uint16>>(count);
			for (Uint16& word : *memory)
				word = static_cast<Uint16>(0x0101 * next++);
			pieces.push_back({memory->data(), count * 2, memory});
			owners.push_back(memory);
		}
		return pieces;
	}

	/// A dataset whose Pixel Data (OW) is the lent value.
	std::unique_ptr<DcmDataset> datasetLending(std::vector<Dicom::MemoryValueFactory::Piece> pieces, std::size_t words)
	{
		auto dataset = std::make_unique<DcmDataset>();
		dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
		auto element = std::make_unique<DcmPixelData>(DCM_PixelData);
		element->setVR(EVR_OW);
		EXPECT_TRUE(element
		                ->createValueFromTempFile(new Dicom::MemoryValueFactory(std::move(pieces)), static_cast<Uint32>(words * 2),
		                                          gLocalByteOrder)
		                .good());
		EXPECT_TRUE(dataset->insert(element.release()).good());
		return dataset;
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

// Only the native 16-bit pixel values move: every other value of every other dataset stays where
// DCMTK put it, with the bytes it had; a taken value reads as it did.
TEST(ReceivedPixels, TakesNative16BitPixelDataOnlyAndKeepsEveryValue)
{
	DcmRLEEncoderRegistration::registerCodecs();
	TestSupport::TempFolder folder{"tessaron-received-cases"};
	SeriesSpec const spec = SeriesSpec::ct(256, 256, 1);   // 128 KiB of 16-bit samples
	auto const native = [&spec] { return std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, 0).release()); };
	// Received as DCMTK reads a file: whole, or with values above 4 KiB left in it.
	auto const readBack = [&folder](DcmDataset& dataset, E_TransferSyntax xfer, bool whole, char const* name) {
		std::filesystem::path const file = folder / name;
		TestSupport::writeDataset(dataset, file, xfer);
		DcmFileFormat format;
		EXPECT_TRUE(format.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, 4096).good()) << file;
		if (whole)
		{
			EXPECT_TRUE(format.loadAllDataIntoMemory().good()) << file;
		}
		return std::shared_ptr<DcmDataset>(format.getAndRemoveDataset());
	};
	std::vector<Uint8> const overlay(64 * 1024, 0x5A);
	auto const withOverlay = [&overlay](std::shared_ptr<DcmDataset> dataset) {
		// A value of VR OW besides Pixel Data, as large as one that would be taken.
		DcmTagKey const overlayData(0x6000, 0x3000);
		EXPECT_TRUE(dataset->putAndInsertUint16Array(overlayData, reinterpret_cast<Uint16 const*>(overlay.data()),
		                                             static_cast<unsigned long>(overlay.size() / 2))
		                .good());
		return dataset;
	};

	struct Case
	{
		char const* name;
		std::function<std::shared_ptr<DcmDataset>()> make;
		bool taken;
	};
	Case const cases[] = {
	    {"16-bit native", native, true},
	    {"16-bit native from a big-endian file", [&] { return readBack(*native(), EXS_BigEndianExplicit, true, "be.dcm"); },
	     true},
	    {"16-bit native with a large OW overlay", [&] { return withOverlay(native()); }, true},
	    {"32-bit samples in OW",
	     [&] {
		     auto dataset = native();   // the same bytes read as 256 x 128 samples of 32 bits
		     dataset->putAndInsertUint16(DCM_Rows, 128);
		     dataset->putAndInsertUint16(DCM_BitsAllocated, 32);
		     dataset->putAndInsertUint16(DCM_BitsStored, 32);
		     dataset->putAndInsertUint16(DCM_HighBit, 31);
		     return dataset;
	     },
	     false},
	    {"8-bit samples in OW",
	     [&] {
		     auto dataset = native();   // the same bytes read as 256 x 512 samples of 8 bits
		     dataset->putAndInsertUint16(DCM_Columns, 512);
		     dataset->putAndInsertUint16(DCM_BitsAllocated, 8);
		     dataset->putAndInsertUint16(DCM_BitsStored, 8);
		     dataset->putAndInsertUint16(DCM_HighBit, 7);
		     return dataset;
	     },
	     false},
	    {"no Bits Allocated",
	     [&] {
		     auto dataset = native();
		     dataset->findAndDeleteElement(DCM_BitsAllocated);
		     return dataset;
	     },
	     false},
	    {"16-bit RLE", [&] { return readBack(*native(), EXS_RLELossless, true, "rle.dcm"); }, false},
	    {"16-bit native left in its file", [&] { return readBack(*native(), EXS_LittleEndianExplicit, false, "lazy.dcm"); }, false},
	    {"a large OW overlay beside small pixel data",
	     [&] { return withOverlay(std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(SeriesSpec::ct(16, 16, 1), 0).release())); },
	     false},
	};

	auto const valuesOf = [](DcmDataset& dataset) {
		// The bytes of every element but Pixel Data (OB and OW values), and whether DCMTK holds them.
		std::vector<std::pair<std::vector<Uint8>, bool>> values;
		for (unsigned long i = 0; i < dataset.card(); ++i)
		{
			DcmElement* element = dataset.getElement(i);
			if (element->getTag() == DCM_PixelData)
				continue;
			bool const loaded = element->valueLoaded();
			std::vector<Uint8> copy;
			Uint8* bytes = nullptr;
			Uint16* words = nullptr;
			if (element->getUint8Array(bytes).good() && bytes)
				copy.assign(bytes, bytes + element->getLength());
			else if (element->getUint16Array(words).good() && words)
				copy.assign(reinterpret_cast<Uint8 const*>(words), reinterpret_cast<Uint8 const*>(words) + element->getLength());
			values.emplace_back(std::move(copy), loaded);
		}
		return values;
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::shared_ptr<DcmDataset> const dataset = c.make();
		std::shared_ptr<DcmDataset> const untouched = c.make();
		DcmElement* pixels = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixels).good());
		bool const wasLoaded = pixels->valueLoaded();
		auto const others = valuesOf(*dataset);

		Dicom::ReceivedPixels store;
		EXPECT_EQ(store.take(*dataset), c.taken);
		EXPECT_EQ(pixels->valueLoaded(), c.taken ? false : wasLoaded) << "a value left alone stays where DCMTK put it";
		EXPECT_EQ(valuesOf(*dataset), others);
		if (DcmXfer(dataset->getOriginalXfer()).isEncapsulated())
			EXPECT_EQ(dataset->getCurrentXfer(), dataset->getOriginalXfer());
		else
			EXPECT_EQ(pixelWords(*dataset), pixelWords(*untouched));
	}
}

TEST(MemoryValue, PiecesReadAndWriteAsOneValueInEveryByteOrder)
{
	// Larger than DCMTK's write buffer, so that a file is written in several reads across pieces.
	std::vector<std::size_t> const words{3, 70000, 1, 40001};
	std::size_t const total = std::accumulate(words.begin(), words.end(), std::size_t(0));
	std::vector<Uint16> expected(total);
	for (std::size_t i = 0; i < total; ++i)
		expected[i] = static_cast<Uint16>(0x0101 * i);

	std::filesystem::path const folder = std::filesystem::temp_directory_path() / "memory-value-pieces";
	std::filesystem::create_directories(folder);
	for (E_TransferSyntax const xfer : {EXS_LittleEndianExplicit, EXS_BigEndianExplicit, EXS_LittleEndianImplicit})
	{
		SCOPED_TRACE(DcmXfer(xfer).getXferName());
		std::vector<std::shared_ptr<std::vector<Uint16>>> owners;
		std::unique_ptr<DcmDataset> dataset = datasetLending(piecesOf(words, owners), total);
		owners.clear();   // the value holds its pieces

		std::string const file = (folder / "lent.dcm").string();
		DcmFileFormat format(dataset.get());
		ASSERT_TRUE(format.saveFile(file.c_str(), xfer).good());
		DcmFileFormat read;
		ASSERT_TRUE(read.loadFile(file.c_str()).good());
		EXPECT_EQ(pixelWords(*read.getDataset()), expected);
		// Asked for whole, the value is read into the element's own memory.
		EXPECT_EQ(pixelWords(*dataset), expected);
	}
	std::filesystem::remove_all(folder);
}

TEST(MemoryValue, FingerprintFollowsWhatThePiecesHold)
{
	std::vector<std::shared_ptr<std::vector<Uint16>>> owners;
	std::unique_ptr<DcmDataset> const dataset = datasetLending(piecesOf({4, 5}, owners), 9);
	DcmElement* element = nullptr;
	ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
	Dicom::MemoryValueFactory const* lent = Dicom::MemoryValueFactory::lentTo(*element);
	ASSERT_NE(lent, nullptr);
	std::uint64_t const before = lent->fingerprint();

	(*owners[1])[4] ^= 1;
	EXPECT_NE(lent->fingerprint(), before);
	(*owners[1])[4] ^= 1;
	EXPECT_EQ(lent->fingerprint(), before);

	// Once read into the element's own memory, the value is no longer lent.
	pixelWords(*dataset);
	EXPECT_EQ(Dicom::MemoryValueFactory::lentTo(*element), nullptr);
}
