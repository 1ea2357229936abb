// The walk that bounds a stream before DCMTK parses it, on streams made byte by byte: the
// encodings DCMTK reads sequences in besides plain SQ, headers it cannot follow, and the inflated
// size of deflated data.

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomOpenedFile.h>
#include <Dicom/DicomStreamBounds.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <Support/DicomBytes.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Tessaron::Dicom;
using namespace Tessaron::TestSupport::Bytes;

namespace
{
	constexpr std::uint32_t undefined = 0xffffffffu;

	std::string implicitAttribute(std::uint16_t group, std::uint16_t element, std::uint32_t length) { return tag(group, element) + uint32(length); }
	std::string item(std::uint32_t length) { return tag(0xfffe, 0xe000) + uint32(length); }
	std::string itemEnd() { return tag(0xfffe, 0xe00d) + uint32(0); }
	std::string sequenceEnd() { return tag(0xfffe, 0xe0dd) + uint32(0); }

	/// Preamble, "DICM" and a meta header naming `transferSyntax`.
	std::string fileStart(std::string transferSyntax)
	{
		if (transferSyntax.size() % 2)
			transferSyntax += '\0';
		std::string const meta = shortAttribute(0x0002, 0x0010, "UI", transferSyntax);
		return std::string(128, '\0') + "DICM" + shortAttribute(0x0002, 0x0000, "UL", uint32(static_cast<std::uint32_t>(meta.size()))) + meta;
	}

	std::string const explicitLittle = "1.2.840.10008.1.2.1";

	/// `levels` nested undefined-length UN attributes, their items in implicit VR (CP 246).
	std::string unknownSequences(int levels)
	{
		std::string bytes = longAttribute(0x0009, 0x0010, "UN", undefined) + item(undefined);
		for (int level = 1; level < levels; ++level)
			bytes += implicitAttribute(0x0009, 0x1010, undefined) + item(undefined);
		for (int level = 0; level < levels; ++level)
			bytes += itemEnd() + sequenceEnd();
		return bytes;
	}

	/// A defined-length UN value holding `levels` nested implicit VR Content Sequences (DCMTK takes
	/// the VR of a known tag from its dictionary).
	std::string unknownDefinedSequences(int levels)
	{
		std::string inner;
		for (int level = 1; level < levels; ++level)
		{
			std::string const wrapped = item(static_cast<std::uint32_t>(inner.size())) + inner;
			inner = implicitAttribute(0x0040, 0xa730, static_cast<std::uint32_t>(wrapped.size())) + wrapped;
		}
		std::string const wrapped = item(static_cast<std::uint32_t>(inner.size())) + inner;
		return longAttribute(0x0040, 0xa730, "UN", static_cast<std::uint32_t>(wrapped.size()), wrapped);
	}

	/// A sequence whose first item is followed by a tag that is no item, then `itemTags` empty items.
	std::string brokenSequence(int itemTags)
	{
		std::string bytes = longAttribute(0x0040, 0xa730, "SQ", undefined) + item(0) + tag(0x0010, 0x0010) + uint32(0);
		for (int i = 0; i < itemTags; ++i)
			bytes += item(0);
		return bytes + sequenceEnd();
	}

	std::string deflated(std::string const& bytes)
	{
		z_stream stream{};
		EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
		std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
		stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
		stream.avail_in = static_cast<uInt>(bytes.size());
		stream.next_out = reinterpret_cast<Bytef*>(out.data());
		stream.avail_out = static_cast<uInt>(out.size());
		EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
		out.resize(stream.total_out);
		deflateEnd(&stream);
		return out;
	}

	std::string image(std::uint16_t rows, std::uint16_t columns)
	{
		return shortAttribute(0x0028, 0x0002, "US", uint16(1)) + shortAttribute(0x0028, 0x0010, "US", uint16(rows)) +
		       shortAttribute(0x0028, 0x0011, "US", uint16(columns)) + shortAttribute(0x0028, 0x0100, "US", uint16(16));
	}

	std::string const name = shortAttribute(0x0010, 0x0010, "PN", "DOE^JOHN");

	/// The walk over the bytes in memory; a whole file (EXS_Unknown) is also walked as a file on
	/// disk, which must come to the same answer.
	OFCondition check(std::string const& bytes, Utils::StreamBounds const& bounds = {}, E_TransferSyntax xfer = EXS_Unknown)
	{
		OFCondition const inMemory = Utils::checkMemoryBounds(bytes.data(), bytes.size(), bounds, xfer);
		if (xfer == EXS_Unknown)
		{
			std::filesystem::path const file =
			    std::filesystem::temp_directory_path() / ("tessaron-stream-bounds-" + std::to_string(::getpid()) + ".dcm");
			std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
			OFCondition const inFile = Utils::checkFileBounds(file.string(), bounds);
			std::filesystem::remove(file);
			EXPECT_EQ(inFile.good(), inMemory.good());
			EXPECT_EQ(std::string(inFile.text()), std::string(inMemory.text()));
		}
		return inMemory;
	}
}

TEST(DatasetStreamBounds, SequencesInEveryFormDcmtkReadsAreCounted)
{
	int const bound = Utils::maxParsedSequenceNesting;
	std::string const deeper = "sequences nested deeper than " + std::to_string(bound) + " levels";
	struct Case
	{
		char const* name;
		std::string bytes;
		E_TransferSyntax xfer;
		char const* refusal;  // null: within the bounds
	} const cases[] = {
	    {"UN of undefined length at the bound", fileStart(explicitLittle) + name + unknownSequences(bound), EXS_Unknown, nullptr},
	    {"UN of undefined length beyond", fileStart(explicitLittle) + name + unknownSequences(bound + 1), EXS_Unknown, deeper.c_str()},
	    {"UN of defined length at the bound", fileStart(explicitLittle) + name + unknownDefinedSequences(bound), EXS_Unknown, nullptr},
	    {"UN of defined length beyond", fileStart(explicitLittle) + name + unknownDefinedSequences(bound + 1), EXS_Unknown, deeper.c_str()},
	    // A file is read through a window of 64 KiB: the headers after a longer value lie beyond it.
	    {"beyond, after a value longer than a read window",
	     fileStart(explicitLittle) + name + longAttribute(0x0009, 0x1010, "OB", 200000, std::string(200000, '\x02')) +
	         unknownSequences(bound + 1),
	     EXS_Unknown, deeper.c_str()},
	    {"at the bound, after a value longer than a read window",
	     fileStart(explicitLittle) + name + longAttribute(0x0009, 0x1010, "OB", 200000, std::string(200000, '\x02')) +
	         unknownSequences(bound),
	     EXS_Unknown, nullptr},
	    {"bare dataset beyond", name + unknownSequences(bound + 1), EXS_LittleEndianExplicit, deeper.c_str()},
	    {"no meta header beyond", name + unknownSequences(bound + 1), EXS_Unknown, deeper.c_str()},
	    {"headers lost, few item tags behind", fileStart(explicitLittle) + name + brokenSequence(bound - 2), EXS_Unknown, nullptr},
	    {"headers lost, too many item tags behind", fileStart(explicitLittle) + name + brokenSequence(bound), EXS_Unknown,
	     "cannot be ruled out"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		OFCondition const condition = check(c.bytes, {}, c.xfer);
		if (!c.refusal)
		{
			EXPECT_TRUE(condition.good()) << condition.text();
			continue;
		}
		ASSERT_TRUE(condition.bad());
		EXPECT_NE(std::string(condition.text()).find(c.refusal), std::string::npos) << condition.text();
	}
}

// The cap holds before the bytes are inflated: a declared value beyond it is refused at its header.
TEST(DatasetStreamBounds, DeflatedDataIsHeldToItsImageAndToTheCap)
{
	std::string const deflatedSyntax = "1.2.840.10008.1.2.1.99";
	std::uint64_t const imageBytes = 16 * 16 * 2;
	struct Case
	{
		char const* name;
		std::string dataset;
		std::uint64_t maxInflatedBytes;
		std::uint64_t refusedBeyond;  // 0: within
	} const cases[] = {
	    {"small", name + image(16, 16) + longAttribute(0x7fe0, 0x0010, "OW", 512, std::string(512, '\x01')), Utils::defaultMaxInflatedBytes, 0},
	    {"declared beyond the image", name + image(16, 16) + longAttribute(0x0009, 0x1010, "OB", 0xfffffff0u), Utils::defaultMaxInflatedBytes,
	     imageBytes + Utils::inflatedBytesBeyondImage},
	    {"values adding up beyond the cap", name + longAttribute(0x0009, 0x1010, "OB", 40000, std::string(40000, '\0')) +
	                                            longAttribute(0x0009, 0x1011, "OB", 40000, std::string(40000, '\0')) +
	                                            longAttribute(0x0009, 0x1012, "OB", 40000, std::string(40000, '\0')),
	     100000, 100000},
	    {"declared beyond the cap", name + longAttribute(0x0009, 0x1010, "OB", 0xfffffff0u), 100000, 100000},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Utils::StreamBounds bounds;
		bounds.maxInflatedBytes = c.maxInflatedBytes;
		OFCondition const condition = check(fileStart(deflatedSyntax) + deflated(c.dataset), bounds);
		if (c.refusedBeyond == 0)
		{
			EXPECT_TRUE(condition.good()) << condition.text();
			continue;
		}
		EXPECT_EQ(std::string(condition.text()), "the deflated dataset inflates to more than " + std::to_string(c.refusedBeyond) + " bytes");
	}
}

// The roads over memory (a folder's files, buffers handed to the loader) refuse through the parse.
TEST(DatasetStreamBounds, ParsingFromMemoryRefusesBeforeDcmtkReads)
{
	std::string const bytes = fileStart(explicitLittle) + name + unknownSequences(Utils::maxParsedSequenceNesting + 1);
	DcmFileFormat fileFormat;
	OFCondition const condition = Utils::parseFromMemory(fileFormat, bytes.data(), bytes.size());
	EXPECT_EQ(std::string(condition.text()), "sequences nested deeper than " + std::to_string(Utils::maxParsedSequenceNesting) + " levels");
	EXPECT_EQ(fileFormat.getDataset()->card(), 0u);
	EXPECT_EQ(Utils::datasetFromBuffer(bytes.data(), bytes.size()), nullptr);
}

// A file is opened once for the walk and the parse: the parse reads the bytes the walk checked,
// not a file put in their place meanwhile, which the walk would have refused.
TEST(DatasetStreamBounds, TheParseReadsTheFileTheWalkChecked)
{
	std::filesystem::path const folder = std::filesystem::temp_directory_path();
	std::string const stem = "tessaron-walked-" + std::to_string(::getpid());
	std::filesystem::path const file = folder / (stem + ".dcm");
	std::filesystem::path const hostile = folder / (stem + "-hostile.dcm");
	auto const write = [](std::filesystem::path const& path, std::string const& bytes) {
		std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	};
	write(file, fileStart(explicitLittle) + name);
	write(hostile, fileStart(explicitLittle) + name + unknownSequences(Utils::maxParsedSequenceNesting + 1));

	Utils::OpenedFile const opened(file.string());
	ASSERT_TRUE(opened.isOpen()) << opened.status().text();
	EXPECT_TRUE(Utils::checkFileBounds(opened).good());
	std::filesystem::rename(hostile, file);
	EXPECT_TRUE(Utils::checkFileBounds(file.string()).bad());

	DcmFileFormat fileFormat;
	OFCondition const condition = Utils::parseFileKeepingLargeValues(fileFormat, opened);
	std::filesystem::remove(file);
	EXPECT_EQ(std::string(condition.text()), "The file " + file.string() + " changed while it was read; what was read of it is not used");
	OFString patientName;
	EXPECT_TRUE(fileFormat.getDataset()->findAndGetOFString(DCM_PatientName, patientName).good());
	EXPECT_EQ(patientName, "DOE^JOHN");
	EXPECT_EQ(fileFormat.getDataset()->card(), 1u);
}

// A file opened with its head read at once gives, through every read, the bytes a file opened
// without it gives: within the head, across its end, past the end of the file, for files shorter
// and longer than the head; and a walk through a window reads the same whole file.
TEST(DatasetStreamBounds, ReadsWithinTheHeadGiveTheFilesBytes)
{
	std::filesystem::path const path =
	    std::filesystem::temp_directory_path() / ("tessaron-head-" + std::to_string(::getpid()) + ".bin");
	for (std::size_t const size : {std::size_t(0), std::size_t(100), std::size_t(132), std::size_t(4095), std::size_t(4096),
	                               std::size_t(4097), std::size_t(40000)})
	{
		SCOPED_TRACE(size);
		std::string bytes(size, '\0');
		for (std::size_t i = 0; i < size; ++i)
			bytes[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
		std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
		Utils::OpenedFile const plain(path.string());
		Utils::OpenedFile const headed(path.string(), Utils::OpenedFile::parseHeadBytes);
		ASSERT_TRUE(plain.isOpen() && headed.isOpen());
		for (std::uint64_t const offset : {0u, 1u, 128u, 4000u, 4095u, 4096u, 5000u})
			for (std::size_t const count : {std::size_t(4), std::size_t(132), std::size_t(96), std::size_t(4096), std::size_t(8192)})
			{
				std::string a(count, 'a');
				std::string b(count, 'b');
				std::size_t const fromPlain = plain.readAt(offset, a.data(), count);
				std::size_t const fromHeaded = headed.readAt(offset, b.data(), count);
				ASSERT_EQ(fromPlain, fromHeaded) << offset << " " << count;
				EXPECT_EQ(a.substr(0, fromPlain), b.substr(0, fromHeaded)) << offset << " " << count;
			}
		Utils::WindowedFileProducer producer(headed);
		std::string walked(size + 10, '\0');
		std::size_t got = 0;
		while (!producer.eos())
			got += static_cast<std::size_t>(producer.read(walked.data() + got, 3));
		EXPECT_EQ(walked.substr(0, got), bytes);
	}
	std::filesystem::remove(path);
}

// A value left in its file is read only from the file that was parsed, also when DCMTK loads it on
// its own road: a file put in its place, or none, gives the reason, never another file's bytes.
TEST(DatasetStreamBounds, AValueLeftInItsFileIsReadFromThatFileOnly)
{
	std::filesystem::path const folder = std::filesystem::temp_directory_path();
	std::string const stem = "tessaron-left-" + std::to_string(::getpid());
	std::filesystem::path const file = folder / (stem + ".dcm");
	auto const save = [&file](std::filesystem::path const& path, Uint8 fill) {
		DcmFileFormat written;
		written.getDataset()->putAndInsertString(DCM_PatientName, "DOE^JOHN");
		std::vector<Uint8> const pixels(8192, fill);
		written.getDataset()->putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
		return written.saveFile(path.string().c_str(), EXS_LittleEndianExplicit).good();
	};
	for (bool const replaced : {true, false})
	{
		SCOPED_TRACE(replaced ? "replaced" : "removed");
		ASSERT_TRUE(save(file, 1));
		DcmFileFormat parsed;
		ASSERT_TRUE(Utils::parseFileKeepingLargeValues(parsed, Utils::OpenedFile(file.string())).good());
		DcmElement* pixels = nullptr;
		ASSERT_TRUE(parsed.getDataset()->findAndGetElement(DCM_PixelData, pixels).good());
		ASSERT_TRUE(Utils::valueInFile(*pixels));
		if (replaced)
		{
			std::filesystem::path const other = folder / (stem + "-other.dcm");
			ASSERT_TRUE(save(other, 2));
			std::filesystem::rename(other, file);
		}
		else
			std::filesystem::remove(file);
		OFCondition const loaded = pixels->loadAllDataIntoMemory();
		EXPECT_EQ(std::string(loaded.text()),
		          "The file " + file.string() + " changed after it was read; its values left in the file are not read");
		std::filesystem::remove(file);
	}
}
