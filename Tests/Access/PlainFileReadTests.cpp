// A plain file read past DCMTK's parser loop holds what DCMTK's own parse of it holds: every
// attribute with its VR, length and bytes as read, the values left in the file left there, the
// dataset's transfer syntaxes, and what a write of both makes; any other file goes to DCMTK.

#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomOpenedFile.h>
#include <Dicom/DicomPlainFileRead.h>

#include <Support/DicomBytes.h>
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
namespace fs = std::filesystem;
using namespace Tessaron::TestSupport::Bytes;

namespace
{
	/// Preamble, "DICM" and a meta header naming `transferSyntax`.
	std::string fileStart(std::string transferSyntax = "1.2.840.10008.1.2.1")
	{
		// DICOM values must have even length, so an odd-length UID gets one trailing NUL. The
		// default 19-character syntax becomes 20 bytes; the implicit one of 17 becomes 18.
		if (transferSyntax.size() % 2)
			transferSyntax += '\0';
		// The meta header holds the 2-byte OB version, a 25-character class UID padded with a NUL
		// to 26 bytes, and the transfer syntax.
		std::string const meta = longAttribute(0x0002, 0x0001, "OB", 2, std::string("\0\1", 2)) +
		                         shortAttribute(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.7", 25) + '\0') +
		                         shortAttribute(0x0002, 0x0010, "UI", transferSyntax);
		// A 128-byte zero preamble and "DICM" come first. The group length UL is computed from
		// meta after its three attributes are built, so it matches their byte count.
		return std::string(128, '\0') + "DICM" + shortAttribute(0x0002, 0x0000, "UL", uint32(static_cast<std::uint32_t>(meta.size()))) + meta;
	}

	// Both values have even lengths, 8 and 4 bytes; the odd-length case differs only by using the
	// 3-byte "DOE".
	std::string const patient = shortAttribute(0x0010, 0x0010, "PN", "DOE^JOHN") + shortAttribute(0x0010, 0x0020, "LO", "ID 7");
	std::string const image = shortAttribute(0x0028, 0x0002, "US", uint16(1)) + shortAttribute(0x0028, 0x0010, "US", uint16(2)) +
	                          shortAttribute(0x0028, 0x0011, "US", uint16(2)) + shortAttribute(0x0028, 0x0100, "US", uint16(16));
	// Eight bytes make four 16-bit values, one per pixel of the 2 by 2, 16-bit image that `image`
	// describes. The case with a value beyond the file's end keeps these eight bytes but claims
	// 16.
	std::string const pixels = longAttribute(0x7fe0, 0x0010, "OW", 8, std::string("\1\0\2\0\3\0\4\0", 8));

	/// What a parse left: the dump, the transfer syntaxes, each top-level attribute's length and
	/// whether its value is in memory, and the bytes a write of the dataset makes.
	std::string parsed(DcmFileFormat& file)
	{
		std::ostringstream text;
		file.print(text);
		DcmDataset& dataset = *file.getDataset();
		// Both transfer syntaxes go into the text, so a read that gets the values right but marks
		// the syntax differently still fails the comparison.
		text << "original " << dataset.getOriginalXfer() << " current " << dataset.getCurrentXfer() << "\n";
		for (DcmItem* item : {static_cast<DcmItem*>(file.getMetaInfo()), static_cast<DcmItem*>(&dataset)})
			for (unsigned long i = 0; i < item->card(); ++i)
			{
				DcmElement* const element = item->getElement(i);
				// valueLoaded tells a value read into memory from one left in the file, so the
				// dumps also compare what each parse chose to leave unread.
				text << element->getTag() << " " << element->getTag().getVRName() << " " << element->getLengthField() << " "
				     << (element->valueLoaded() ? "loaded" : "in file") << "\n";
			}
		std::vector<char> buffer(1 << 16);
		DcmOutputBufferStream out(buffer.data(), buffer.size());
		std::string bytes;
		// The dataset alone: a write of the whole file makes new UIDs for a meta header that lacks them.
		dataset.transferInit();
		OFCondition written;
		// DCMTK's write returns EC_StreamNotifyClient whenever the 64 KiB buffer is full. Each
		// pass moves the buffered bytes into the string and writes again until any other condition
		// comes back.
		do
		{
			written = dataset.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
			void* data = nullptr;
			offile_off_t length = 0;
			out.flushBuffer(data, length);
			bytes.append(static_cast<char const*>(data), static_cast<std::size_t>(length));
		} while (written == EC_StreamNotifyClient);
		// transferEnd closes the write state opened by transferInit, leaving the dataset ready for
		// another transfer.
		dataset.transferEnd();
		// The final condition's text precedes the bytes, so a failed write shows in the comparison
		// as well.
		text << "write " << written.text() << " " << bytes;
		return text.str();
	}

	struct Parses
	{
		// Whether plainFile found a plain layout for the file.
		bool plain = false;
		// readPlainFile's own result; it stays false when no layout was found.
		bool readPlain = false;
		std::string ours;
		std::string dcmtks;
		std::string plainRead;
	};

	std::string conditionAndParse(OFCondition const& condition, DcmFileFormat& file)
	{
		// On failure only the condition text is kept, so two parses that fail with the same
		// condition compare equal.
		return std::string(condition.text()) + "\n" + (condition.good() ? parsed(file) : "");
	}

	/// The file parsed by the plug-in's road, by DCMTK's own parse of the whole file (a stop at a
	/// tag no file holds keeps the plug-in from reading past it), and, when it is plain, read past
	/// DCMTK's parser loop alone.
	Parses parseThreeWays(fs::path const& path)
	{
		Parses parses;
		// Opened with the head bytes a parse reads first; the case with a header beyond those
		// bytes turns on this.
		Utils::OpenedFile const file(path.string(), Utils::OpenedFile::parseHeadBytes);
		std::optional<Utils::PlainFile> const layout = Utils::plainFile(file);
		parses.plain = layout.has_value();
		DcmFileFormat ours;
		parses.ours = conditionAndParse(Utils::parseFileKeepingLargeValues(ours, file), ours);
		// A second open gives DCMTK's parse a file object of its own, apart from the first parse.
		Utils::OpenedFile const again(path.string(), Utils::OpenedFile::parseHeadBytes);
		DcmFileFormat dcmtks;
		parses.dcmtks = conditionAndParse(Utils::parseFileKeepingLargeValues(dcmtks, again, DcmTagKey(0xffff, 0xffff)), dcmtks);
		if (layout)
		{
			DcmFileFormat plain;
			DcmInputFileStream stream(path.c_str());
			// readPlainFile runs between transferInit and transferEnd, as a DCMTK read of the
			// whole file does.
			plain.transferInit();
			parses.readPlain = Utils::readPlainFile(plain, stream, *layout, Utils::maxValueReadAtParse);
			plain.transferEnd();
			// readPlainFile gives a bool, not a condition, so EC_Normal is passed and the text
			// starts as a successful DCMTK parse does, letting the dumps be compared whole.
			parses.plainRead = conditionAndParse(EC_Normal, plain);
		}
		return parses;
	}

	void expectTheSame(Parses const& parses)
	{
		// The plug-in's parse must match DCMTK's in every case. The plain read must succeed
		// exactly when plainFile found a layout, and only then is its dump compared too.
		EXPECT_EQ(parses.ours, parses.dcmtks);
		EXPECT_EQ(parses.readPlain, parses.plain);
		if (parses.readPlain)
		{
			EXPECT_EQ(parses.plainRead, parses.dcmtks);
		}
	}

	struct Case
	{
		char const* what;
		std::string bytes;
		bool plain;
	};
}

TEST(PlainFileRead, EveryMadeFileReadsAsDcmtkParsesItAndOnlyPlainOnesPastItsLoop)
{
	// 5000 bytes, long enough to reach past the head bytes read at the open in the third case.
	std::string const bigText(5000, 'x');
	// A plain file has sorted, unique, non-private tags, no sequence, explicit VR and even lengths
	// holding whole values, and ends at its last value. A 6000-byte pixel value and three values
	// in one US still count as plain. A UN or unknown VR, a group length, an empty dataset or a
	// missing preamble do not.
	std::vector<Case> const cases{
	    {"plain", fileStart() + patient + image + pixels, true},
	    {"pixels longer than a parse reads, left in the file", fileStart() + patient + image + longAttribute(0x7fe0, 0x0010, "OW", 6000, std::string(6000, '\7')), true},
	    {"a header beyond the bytes read at the open", fileStart() + patient + longAttribute(0x0018, 0x1030, "UT", 5000, bigText) + image + pixels, false},
	    {"no pixel data", fileStart() + patient, true},
	    {"a private attribute", fileStart() + patient + shortAttribute(0x0019, 0x0010, "LO", "ACME 1.0") + image + pixels, false},
	    {"a sequence", fileStart() + patient + longAttribute(0x0040, 0xa730, "SQ", 0, "") + image + pixels, false},
	    {"an odd length", fileStart() + shortAttribute(0x0010, 0x0010, "PN", "DOE") + image + pixels, false},
	    {"three values in one US", fileStart() + patient + shortAttribute(0x0028, 0x0010, "US", std::string("\1\0\2\0\3\0", 6)) + pixels, true},
	    {"a length that holds no whole number of values", fileStart() + patient + shortAttribute(0x0018, 0x9089, "FD", std::string(12, '\0')) + pixels, false},
	    {"an unknown VR", fileStart() + patient + longAttribute(0x0018, 0x1030, "UN", 4, "abcd") + pixels, false},
	    {"a VR DCMTK does not know", fileStart() + patient + shortAttribute(0x0018, 0x1030, "QQ", "ab") + pixels, false},
	    {"descending tags", fileStart() + image + patient + pixels, false},
	    {"a tag twice", fileStart() + patient + patient + pixels, false},
	    {"a group length", fileStart() + shortAttribute(0x0010, 0x0000, "UL", uint32(26)) + patient + pixels, false},
	    {"implicit VR", fileStart("1.2.840.10008.1.2") + patient, false},
	    {"a value beyond the file's end", fileStart() + patient + longAttribute(0x7fe0, 0x0010, "OW", 16, std::string(8, '\1')), false},
	    {"bytes after the last attribute", fileStart() + patient + pixels + std::string(4, '\0'), false},
	    {"an empty dataset", fileStart(), false},
	    {"no preamble", fileStart().substr(132) + patient + pixels, false},
	};
	TestSupport::TempFolder folder("tessaron-plain-read");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		fs::path const path = folder / "file.dcm";
		// Every case rewrites the same file with trunc, so no bytes of a longer earlier case
		// remain past the new end.
		std::ofstream(path, std::ios::binary | std::ios::trunc).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
		Parses const parses = parseThreeWays(path);
		// The case's plain flag is checked against plainFile before the three parses are compared.
		EXPECT_EQ(parses.plain, c.plain);
		expectTheSame(parses);
	}
}

TEST(PlainFileRead, WrittenSeriesAndEveryPackagedFileReadAsDcmtkParsesThem)
{
	TestSupport::TempFolder folder("tessaron-plain-read");
	std::vector<fs::path> files;
	// The series written here come first, so the first `written` paths are the ones known to be
	// plain.
	for (fs::path const& file : TestSupport::writeSeries(TestSupport::SeriesSpec::ct(16, 16, 2), folder / "ct"))
		files.push_back(file);
	for (fs::path const& file : TestSupport::writeSeries(TestSupport::SeriesSpec::mr(8, 12, 2), folder / "mr"))
		files.push_back(file);
	std::size_t const written = files.size();
	for (fs::path const& root : {TestSupport::pydicomTestFilesDir(), TestSupport::nibabelDataDir(), TestSupport::octaveDicomDir()})
	{
		// A material folder that is not found stops the test rather than letting it pass with
		// fewer files.
		ASSERT_FALSE(root.empty());
		for (fs::directory_entry const& entry : fs::recursive_directory_iterator(root))
			if (entry.is_regular_file() && entry.file_size() < (std::uintmax_t(64) << 20))
				files.push_back(entry.path());
	}
	std::size_t plain = 0;
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		SCOPED_TRACE(files[i].string());
		Parses const parses = parseThreeWays(files[i]);
		expectTheSame(parses);
		// Only the written series must be plain; a packaged file may go either way but must still
		// read as DCMTK parses it.
		if (i < written)
		{
			EXPECT_TRUE(parses.plain);
		}
		plain += parses.plain ? 1 : 0;
	}
	// More plain files than written ones means at least one packaged file also took the plain
	// road.
	EXPECT_GT(plain, written);
}
