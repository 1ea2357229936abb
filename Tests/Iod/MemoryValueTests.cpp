// A value lent from memory in several pieces (the images of a multi-frame save): DCMTK reads it as
// one value, writes it to a file piece by piece in either byte order, and its fingerprint follows
// what the pieces hold.

#include <Dicom/DicomMemoryValue.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace Tessaron;

namespace
{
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
