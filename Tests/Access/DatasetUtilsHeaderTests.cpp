// The "DICM" probe, datasets from memory, the read-only tag set, the kinds of DCMTK's nodes and
// DCMTK's log level.

#include <Dicom/DicomDatasetUtils.h>

#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdirrec.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcovlay.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;
using namespace Tessaron::Dicom;
using namespace Tessaron::TestSupport;

namespace
{
	// Creates or truncates the file and writes the bytes unchanged.
	void writeBytes(fs::path const& file, std::string const& bytes)
	{
		std::ofstream out(file, std::ios::binary);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	}

	// replace removes at most the bytes left after offset and still inserts all four, so the
	// string can grow; substr cuts it back to size. For example, size 130 with offset 128 grows to
	// 132 and is cut to 130, which leaves only "DI".
	std::string withMarkerAt(std::size_t size, std::size_t offset)
	{
		std::string bytes(size, 'x');
		bytes.replace(offset, 4, "DICM");
		return bytes.substr(0, size);
	}

	// Reads the whole file; a file that cannot be opened gives an empty vector.
	std::vector<char> fileBytes(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	// Bytes this process has asked the kernel to read so far ("rchar" of /proc/self/io).
	long long bytesReadByProcess()
	{
		// /proc/self/io exists only on Linux; -1 tells callers to skip the measurement.
		std::ifstream io("/proc/self/io");
		std::string key;
		long long value = -1;
		// The file holds "key: value" lines; reading stops at the "rchar:" entry.
		while (io >> key >> value)
			if (key == "rchar:")
				return value;
		return -1;
	}
}

TEST(DatasetUtilsHeader, FilesAnswerByMarkerAtByteZeroOr128)
{
	TempFolder folder;
	struct Case
	{
		std::string name;
		std::string bytes;
		bool expected;
	};
	// cutMarker is 131 bytes, so the marker lacks its last byte; markerElsewhere puts a full
	// marker at offset 64, which is neither accepted position.
	std::vector<Case> const cases = {
	    {"marker128", withMarkerAt(132, 128), true},
	    {"marker0", "DICM", true},
	    {"marker0long", withMarkerAt(500, 0), true},
	    {"short100", std::string(100, 'x'), false},
	    {"cutMarker", withMarkerAt(132, 128).substr(0, 131), false},
	    {"markerElsewhere", withMarkerAt(300, 64), false},
	    {"empty", std::string(), false},
	};
	for (Case const& c : cases)
	{
		writeBytes(folder / c.name, c.bytes);
		EXPECT_EQ(Utils::hasDicomHeader((folder / c.name).string()), c.expected) << c.name;
	}
	// A missing path and a folder both answer false rather than failing.
	EXPECT_FALSE(Utils::hasDicomHeader((folder / "missing").string()));
	EXPECT_FALSE(Utils::hasDicomHeader(folder.path().string())) << "a folder is no DICOM file";

	fs::path const ct = pydicomTestFile("CT_small.dcm");
	fs::path const noMeta = pydicomTestFile("rtstruct.dcm");
	// The sample files are optional, and these checks are skipped when either one is not found.
	if (!ct.empty() && !noMeta.empty())
	{
		EXPECT_TRUE(Utils::hasDicomHeader(ct.string()));
		EXPECT_FALSE(Utils::hasDicomHeader(noMeta.string())) << "a bare dataset has no preamble and no marker";
	}
}

TEST(DatasetUtilsHeader, BuffersAnswerByMarkerAtByteZeroOr128)
{
	EXPECT_FALSE(Utils::hasDicomHeader(std::vector<char>{'D', 'I', 'C'}));
	// Sizes run 4, 21, … 140; every one has the marker at byte 0, even those long enough for byte
	// 128.
	for (std::size_t size = 4; size <= 140; size += 17)
	{
		std::string const bytes = withMarkerAt(size, 0);
		EXPECT_TRUE(Utils::hasDicomHeader(bytes.data(), bytes.size())) << size;
	}
	std::string const at128 = withMarkerAt(132, 128);
	EXPECT_TRUE(Utils::hasDicomHeader(std::vector<char>(at128.begin(), at128.end())));
	// Only 131 of the 132 bytes are passed, so the marker at 128 is incomplete.
	EXPECT_FALSE(Utils::hasDicomHeader(at128.data(), 131));
	// A null pointer answers false even with a nonzero size.
	EXPECT_FALSE(Utils::hasDicomHeader(nullptr, 200));
}

TEST(DatasetUtilsHeader, HugeSparseFileIsAnsweredWithoutReadingIt)
{
	TempFolder folder;
	fs::path const big = folder / "video.bin";
	{
		std::ofstream create(big, std::ios::binary);
	}
	std::error_code ec;
	// resize_file makes a sparse 2 GiB file whose unwritten bytes read as zeros, so reading all of
	// it would take long and show up in rchar.
	fs::resize_file(big, 2ull * 1024 * 1024 * 1024, ec);
	if (ec)
		GTEST_FAIL() << "cannot make a 2 GB sparse file: " << ec.message();

	long long const before = bytesReadByProcess();
	EXPECT_FALSE(Utils::hasDicomHeader(big.string()));
	long long const after = bytesReadByProcess();
	// Without /proc the read count is unknown and only the answer itself is checked.
	if (before >= 0 && after >= 0)
	{
		EXPECT_LT(after - before, 64 * 1024) << "the probe read far more than its two 4-byte windows";
	}

	// The same file with the marker at 128 is found just as cheaply.
	{
		// Opening with both in and out keeps the file's size and contents while four bytes are
		// written at 128.
		std::fstream patch(big, std::ios::binary | std::ios::in | std::ios::out);
		patch.seekp(128);
		patch.write("DICM", 4);
	}
	EXPECT_TRUE(Utils::hasDicomHeader(big.string()));
}

TEST(DatasetUtilsBuffer, PartTenBytesGiveTheirDatasetWithoutMetaHeader)
{
	fs::path const ct = pydicomTestFile("CT_small.dcm");
	TESSARON_REQUIRE_FILE(ct);
	std::vector<char> const bytes = fileBytes(ct);

	std::shared_ptr<DcmDataset> const dataset = Utils::datasetFromBuffer(bytes.data(), bytes.size());
	ASSERT_TRUE(dataset);
	OFString uid;
	EXPECT_TRUE(dataset->findAndGetOFString(DCM_SOPInstanceUID, uid).good());
	EXPECT_FALSE(uid.empty());
	// The meta header (group 0002) is dropped, so the transfer syntax does not appear in the
	// dataset.
	EXPECT_FALSE(dataset->tagExists(DCM_TransferSyntaxUID));
	EXPECT_TRUE(dataset->tagExists(DCM_PixelData));
	// Latin-1 text arrives as UTF-8.
	OFString charset;
	dataset->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset);
	// "ISO_IR 192" is the DICOM term for UTF-8.
	EXPECT_EQ(std::string(charset.c_str()), "ISO_IR 192");
}

TEST(DatasetUtilsBuffer, UnparsableBytesGiveNull)
{
	TempFolder folder;
	fs::path const garbage = writeGarbageFile(folder / "garbage.dcm", true, 4096, 7);
	fs::path const truncated = writeTruncatedFile(folder / "cut.dcm");
	for (fs::path const& file : {garbage, truncated})
	{
		std::vector<char> const bytes = fileBytes(file);
		EXPECT_FALSE(Utils::datasetFromBuffer(bytes.data(), bytes.size())) << file;
	}
	std::string const empty;
	// A zero-length buffer gives null as well.
	EXPECT_FALSE(Utils::datasetFromBuffer(empty.data(), 0));
}

TEST(DatasetUtilsTags, ReadOnlySetHoldsThePixelDescriptionAndPlacement)
{
	// Eleven of the seventeen members are checked by name.
	EXPECT_EQ(Utils::readOnlyTags.size(), 17u);
	for (DcmTagKey const& key : {DCM_Rows, DCM_Columns, DCM_PixelData, DCM_SpecificCharacterSet, DCM_TransferSyntaxUID,
	                             DCM_DataSetTrailingPadding, DCM_ImagePositionPatient, DCM_ImageOrientationPatient,
	                             DCM_NumberOfFrames, DCM_SOPClassUID, DCM_InstanceNumber})
		EXPECT_EQ(Utils::readOnlyTags.count(key), 1u) << key.toString();
	EXPECT_EQ(Utils::readOnlyTags.count(DCM_PatientName), 0u);
	// Ordered by unsigned group, then element: the meta group first, the trailing padding last.
	EXPECT_EQ(*Utils::readOnlyTags.begin(), DCM_TransferSyntaxUID);
	EXPECT_EQ(*Utils::readOnlyTags.rbegin(), DCM_DataSetTrailingPadding);
}

// Every class of node DCMTK builds is told the kind a dynamic_cast gives it, also an element whose
// VR names a kind of node (an OB element names its VR as its kind) and a sequence read as OB.
TEST(DatasetUtilsTree, NodesAreToldTheKindsTheirClassesAre)
{
	std::vector<std::unique_ptr<DcmObject>> nodes;
	nodes.push_back(std::make_unique<DcmItem>());
	nodes.push_back(std::make_unique<DcmDataset>());
	nodes.push_back(std::make_unique<DcmMetaInfo>());
	nodes.push_back(std::make_unique<DcmDirectoryRecord>());
	nodes.push_back(std::make_unique<DcmFileFormat>());
	nodes.push_back(std::make_unique<DcmSequenceOfItems>(DcmTag(DCM_ReferencedImageSequence)));
	// A sequence object whose tag carries the VR OB; its kind must come from its class, not its
	// VR.
	nodes.push_back(std::make_unique<DcmSequenceOfItems>(DcmTag(DcmTagKey(0x0009, 0x1010), DcmVR(EVR_OB))));
	nodes.push_back(std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelData)));
	nodes.push_back(std::make_unique<DcmPixelItem>(DcmTag(DCM_Item, EVR_OB)));
	nodes.push_back(std::make_unique<DcmPixelData>(DcmTag(DCM_PixelData)));
	nodes.push_back(std::make_unique<DcmOverlayData>(DcmTag(DCM_OverlayData)));
	nodes.push_back(std::make_unique<DcmCodeString>(DcmTag(DCM_Modality)));
	nodes.push_back(std::make_unique<DcmUnsignedShort>(DcmTag(DCM_Rows)));
	// OB elements whose tags are given the VR names of container kinds; none of them may be taken
	// for an item, sequence or pixel data.
	for (DcmEVR const named : {EVR_OB, EVR_SQ, EVR_item, EVR_dataset, EVR_pixelSQ, EVR_PixelData})
	{
		DcmTag tag(DcmTagKey(0x0009, 0x1011));
		tag.setVR(DcmVR(named));
		nodes.push_back(std::make_unique<DcmOtherByteOtherWord>(tag));
	}
	for (std::unique_ptr<DcmObject> const& node : nodes)
	{
		DcmObject* const object = node.get();
		SCOPED_TRACE(std::string(DcmVR(object->ident()).getVRName()) + " " + object->getTag().toString().c_str());
		EXPECT_EQ(Utils::asItem(object), dynamic_cast<DcmItem*>(object));
		EXPECT_EQ(Utils::asElement(object), dynamic_cast<DcmElement*>(object));
		EXPECT_EQ(Utils::asSequence(object), dynamic_cast<DcmSequenceOfItems*>(object));
		EXPECT_EQ(Utils::asPixelData(object), dynamic_cast<DcmPixelData*>(object));
	}
	// A null node gives null for every kind.
	EXPECT_EQ(Utils::asItem(nullptr), nullptr);
	EXPECT_EQ(Utils::asElement(nullptr), nullptr);
	EXPECT_EQ(Utils::asSequence(nullptr), nullptr);
	EXPECT_EQ(Utils::asPixelData(nullptr), nullptr);
}

TEST(DatasetUtilsLog, HostLevelsMapOntoDcmtkLevels)
{
	OFLogger logger = OFLog::getLogger("dcmtk.dcmdata");
	struct Case
	{
		int hostLevel;
		int dcmtkLevel;
	};
	// Levels 0 to 6 map onto DCMTK's oflog levels in steps of 10000 (Trace 0 up to Off 60000);
	// values out of range, such as 9 and -1, fall back to Info (20000).
	for (Case const c : {Case{0, 0}, Case{1, 10000}, Case{2, 20000}, Case{3, 30000}, Case{4, 40000}, Case{5, 50000},
	                     Case{6, 60000}, Case{9, 20000}, Case{-1, 20000}})
	{
		Utils::setDcmLogLevel(static_cast<Log::Level>(c.hostLevel));
		EXPECT_EQ(static_cast<int>(logger.getChainedLogLevel()), c.dcmtkLevel) << c.hostLevel;
	}
	// The logger level is process-wide, so Warn is restored for later tests.
	Utils::setDcmLogLevel(Log::Warn);
}

// DCMTK's Debug and Trace output dumps datasets before they are de-identified: under a profile the
// level is held at Info, said once by a Warn line; without a profile every level is taken as asked.
TEST(DatasetUtilsLog, DeidentificationHoldsDcmtkAboveItsDatasetDumps)
{
	CapturingLogSink log;
	// The held level is checked on dcmnet, so it reaches loggers other than dcmdata.
	OFLogger logger = OFLog::getLogger("dcmtk.dcmnet");
	struct Case
	{
		Log::Level wanted;
		AnonymizationProfile profile;
		int dcmtkLevel;
	};
	// Under either profile, Trace and Debug are raised to Info (20000), while Info and Error are
	// kept as asked.
	Case const cases[] = {{Log::Trace, AnonymizationProfile::None, 0},       {Log::Debug, AnonymizationProfile::None, 10000},
	                      {Log::Trace, AnonymizationProfile::Strict, 20000}, {Log::Debug, AnonymizationProfile::Relaxed, 20000},
	                      {Log::Trace, AnonymizationProfile::Relaxed, 20000}, {Log::Info, AnonymizationProfile::Strict, 20000},
	                      {Log::Error, AnonymizationProfile::Strict, 40000}};
	for (Case const& c : cases)
	{
		Utils::setDcmLogLevel(c.wanted, c.profile);
		EXPECT_EQ(static_cast<int>(logger.getChainedLogLevel()), c.dcmtkLevel)
		    << static_cast<int>(c.wanted) << " under " << static_cast<int>(c.profile);
	}
	int notices = 0;
	for (auto const& entry : log.entries())
		if (entry.level == Log::Warn && entry.message.rfind("DCMTK's log level is held at Info", 0) == 0)
			++notices;
	// Three cases hold the level, yet the Warn notice must appear only once.
	EXPECT_EQ(notices, 1);
	Utils::setDcmLogLevel(Log::Warn);
}
