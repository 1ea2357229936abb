// Files made to hurt a reader: lengths beyond the file, bytes that make DCMTK throw, and
// encoding defects that parse but must be told, on the file road and the folder road alike.

#include "CacheTestSupport.h"

#include <Dicom/DatasetCache.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

using namespace CacheTest;
namespace fs = std::filesystem;

namespace
{
	std::string readBytes(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}

	void writeBytes(fs::path const& file, std::string const& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

	Filesystem::Url folderUrl(fs::path const& folder) { return Filesystem::Url::fromLocalFile(Filesystem::Path(folder.string())); }

	/// Errors whose message contains `text`.
	std::vector<Error> mentioning(ErrorCollector const& errors, std::string const& text)
	{
		std::vector<Error> found;
		for (Error const& e : errors.all())
			if (e.message.find(text) != std::string::npos)
				found.push_back(e);
		return found;
	}

	/// The address space this process maps now, in bytes.
	std::uint64_t mappedBytes()
	{
		std::ifstream status("/proc/self/status");
		std::string line;
		while (std::getline(status, line))
			if (line.rfind("VmSize:", 0) == 0)
			{
				std::istringstream fields(line.substr(7));
				std::uint64_t kilobytes = 0;
				fields >> kilobytes;
				return kilobytes * 1024;
			}
		return 0;
	}

	/// pydicom's MR_small (64 x 64, 16 bits) with a Content Sequence nested `levels` deep, and `extraBytes`
	/// zeros in a private OB value, written by DCMTK in `xfer` with `lengths`.
	fs::path writeMrSmallVariant(fs::path const& file, int levels, E_TransferSyntax xfer, E_EncodingType lengths,
	                             std::uint32_t extraBytes = 0)
	{
		DcmFileFormat format;
		EXPECT_TRUE(format.loadFile(TestSupport::pydicomTestFile("MR_small.dcm").c_str()).good());
		DcmDataset& dataset = *format.getDataset();
		DcmItem* item = &dataset;
		for (int level = 0; level < levels; ++level)
		{
			DcmItem* nested = nullptr;
			EXPECT_TRUE(item->findOrCreateSequenceItem(DCM_ContentSequence, nested, 0).good());
			item = nested;
		}
		if (extraBytes != 0)
		{
			EXPECT_TRUE(dataset.putAndInsertString(DcmTag(0x0029, 0x0010, EVR_LO), "HOSTILE").good());
			std::vector<Uint8> const zeros(extraBytes, 0);
			EXPECT_TRUE(dataset.putAndInsertUint8Array(DcmTag(0x0029, 0x1010, EVR_OB), zeros.data(), extraBytes).good());
		}
		EXPECT_TRUE(format.saveFile(file.c_str(), xfer, lengths).good()) << file;
		return file;
	}

	/// The one Failure naming `file`, or nothing when there is none or more than one.
	std::optional<Error> onlyFailureNaming(ErrorCollector const& errors, fs::path const& file)
	{
		auto const named = mentioning(errors, file.string());
		if (named.size() != 1 || named[0].type != Error::Failure)
			return std::nullopt;
		return named[0];
	}

	/// pydicom's DICOMDIR with the length of the first record's Directory Record Type raised to
	/// 255: DCMTK's parser throws std::out_of_range on it.
	fs::path writeThrowingDicomdir(fs::path const& file)
	{
		fs::path const source = TestSupport::pydicomDicomdirTests() / "DICOMDIR";
		std::string bytes = readBytes(source);
		std::string const record = std::string("\x04\x00\x30\x14" "CS\x08\x00" "PATIENT ", 16);
		std::size_t const at = bytes.find(record);
		EXPECT_NE(at, std::string::npos) << "pydicom's DICOMDIR is missing or changed: " << source;
		if (at != std::string::npos)
			bytes[at + 6] = '\xff';
		writeBytes(file, bytes);
		return file;
	}
}

// A 1 KB file that declares an OB value of almost 4 GiB, and garbage behind "DICM": the folder
// parser refuses the lengths before it allocates for them, as the file parser does. A child
// process with 2 GiB of address space to spare must load the folder with the same messages.
TEST(DatasetCacheHostileFiles, DeclaredLengthsBeyondTheFileAllocateNothing)
{
	TestSupport::TempFolder folder("cache-lengths");
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 1);
	TestSupport::writeSlice(spec, 0, folder / "good.dcm");
	auto dataset = TestSupport::makeDatasetWithoutPixelData(spec);
	TestSupport::writeDataset(*dataset, folder / "huge.dcm");
	std::string bytes = readBytes(folder / "huge.dcm");
	bytes += std::string("\xe0\x7f\x10\x00OB\x00\x00\xf0\xff\xff\xff", 12) + std::string(600, '\x5a');
	writeBytes(folder / "huge.dcm", bytes);
	TestSupport::writeGarbageFile(folder / "garbage.dcm", true, 8192, 7);

	std::string fileRoadText;
	{
		DatasetCache cache(0);
		ErrorCollector errors(cache);
		EXPECT_EQ(cache.loadFromFile((folder / "huge.dcm").string(), nullptr, true), nullptr);
		auto const refused = mentioning(errors, (folder / "huge.dcm").string());
		ASSERT_EQ(refused.size(), 1u);
		fileRoadText = refused[0].message.substr(refused[0].message.find(" ("));
	}

	pid_t const child = fork();
	ASSERT_NE(child, -1);
	if (child == 0)
	{
		std::uint64_t const limit = mappedBytes() + (2ull << 30);
		rlimit const bound{limit, limit};
		if (mappedBytes() == 0 || setrlimit(RLIMIT_AS, &bound) != 0)
			_exit(3);
		DatasetCache cache(0);
		cache.setLoaderThreads(1);
		ErrorCollector errors(cache);
		std::vector<std::string> names;
		auto const datasets = cache.load(folderUrl(folder.path()), &names, nullptr, true);
		bool const goodLoaded = datasets.size() == 1 && names.size() == 1 && names[0] == (folder / "good.dcm").string();
		auto const refused = mentioning(errors, (folder / "huge.dcm").string());
		bool const sameRefusal = refused.size() == 1 && refused[0].type == Error::Failure &&
		                         refused[0].message.find(fileRoadText) != std::string::npos;
		_exit(goodLoaded && sameRefusal ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 3: no address-space limit";
}

// DCMTK throws std::out_of_range on pydicom's DICOMDIR with one changed byte: the file is
// refused with a Failure naming it, on both roads, and the rest of the folder loads.
TEST(DatasetCacheHostileFiles, AFileOnWhichDcmtkThrowsIsAFailureNotAnEnd)
{
	TestSupport::TempFolder folder("cache-throwing");
	fs::path const broken = writeThrowingDicomdir(folder / "DICOMDIR");
	TestSupport::writeSlice(TestSupport::SeriesSpec::ct(4, 4, 1), 0, folder / "good.dcm");

	{
		DatasetCache cache(0);
		ErrorCollector errors(cache);
		std::shared_ptr<DcmDataset> dataset;
		ASSERT_NO_THROW(dataset = cache.loadFromFile(broken.string(), nullptr, true));
		EXPECT_EQ(dataset, nullptr);
		auto const refused = mentioning(errors, "Could not load file: " + broken.string() + " (");
		ASSERT_EQ(refused.size(), 1u);
		EXPECT_EQ(refused[0].type, Error::Failure);
	}
	{
		DatasetCache cache(0);
		ErrorCollector errors(cache);
		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		ASSERT_NO_THROW(datasets = cache.load(folderUrl(folder.path()), &names, nullptr, true));
		EXPECT_EQ(names, std::vector<std::string>{(folder / "good.dcm").string()});
		ASSERT_EQ(mentioning(errors, broken.string()).size(), 1u);
	}
}

// Sequences nested 200 deep parse, and give one Warning naming the file and the attribute,
// whichever road reads the file.
TEST(DatasetCacheHostileFiles, DeepSequenceNestingIsAWarningNamingFileAndAttribute)
{
	TestSupport::TempFolder folder("cache-defects");
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 1);
	auto deep = TestSupport::makeSliceDataset(spec, 0);
	DcmItem* item = deep.get();
	for (int level = 0; level < 200; ++level)
	{
		DcmItem* nested = nullptr;
		ASSERT_TRUE(item->findOrCreateSequenceItem(DCM_ContentSequence, nested, 0).good());
		item = nested;
	}
	ASSERT_TRUE(item->putAndInsertString(DCM_TextValue, "bottom").good());
	fs::path const file = folder / "deep.dcm";
	TestSupport::writeDataset(*deep, file);
	std::string const expected = file.string() + ": sequences nested more than 32 deep, at ContentSequence (0040,a730)";

	DatasetCache fileCache(0);
	ErrorCollector fileErrors(fileCache);
	EXPECT_NE(fileCache.loadFromFile(file.string(), nullptr, true), nullptr);

	DatasetCache folderCache(0);
	ErrorCollector folderErrors(folderCache);
	EXPECT_EQ(folderCache.load(folderUrl(folder.path()), nullptr, nullptr, true).size(), 1u);

	for (ErrorCollector const* errors : {&fileErrors, &folderErrors})
	{
		SCOPED_TRACE(errors == &fileErrors ? "file road" : "folder road");
		ASSERT_EQ(errors->all().size(), 1u);
		EXPECT_EQ(errors->all()[0].message, expected);
		EXPECT_EQ(errors->all()[0].type, Error::Warning);
		EXPECT_EQ(errors->all()[0].tag, TagProxy(DCM_ContentSequence));
	}
}

// Nesting deeper than the parser's stack can take is refused before DCMTK parses the file, whatever
// its encoding and lengths, on the file road and the folder road, where the rest loads. A file
// nested exactly to the bound still loads (with the Warning of deep nesting).
TEST(DatasetCacheHostileFiles, SequencesNestedBeyondTheBoundAreRefusedBeforeParsing)
{
	struct Case
	{
		char const* name;
		E_TransferSyntax xfer;
		E_EncodingType lengths;
	} const cases[] = {{"explicit-little-undefined", EXS_LittleEndianExplicit, EET_UndefinedLength},
	                   {"explicit-little-defined", EXS_LittleEndianExplicit, EET_ExplicitLength},
	                   {"implicit-little-undefined", EXS_LittleEndianImplicit, EET_UndefinedLength},
	                   {"implicit-little-defined", EXS_LittleEndianImplicit, EET_ExplicitLength},
	                   {"explicit-big-undefined", EXS_BigEndianExplicit, EET_UndefinedLength},
	                   {"explicit-big-defined", EXS_BigEndianExplicit, EET_ExplicitLength},
	                   {"deflated-undefined", EXS_DeflatedLittleEndianExplicit, EET_UndefinedLength}};
	std::string const reason = "(sequences nested deeper than " + std::to_string(Utils::maxParsedSequenceNesting) + " levels)";
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestSupport::TempFolder folder("cache-nesting");
		fs::path const atBound = writeMrSmallVariant(folder / "at-bound.dcm", Utils::maxParsedSequenceNesting, c.xfer, c.lengths);
		fs::path const beyond = writeMrSmallVariant(folder / "beyond.dcm", Utils::maxParsedSequenceNesting + 1, c.xfer, c.lengths);

		DatasetCache fileCache(0);
		ErrorCollector fileErrors(fileCache);
		EXPECT_NE(fileCache.loadFromFile(atBound.string(), nullptr, true), nullptr);
		EXPECT_EQ(fileCache.loadFromFile(beyond.string(), nullptr, true), nullptr);
		std::optional<Error> const fileRefusal = onlyFailureNaming(fileErrors, beyond);
		ASSERT_TRUE(fileRefusal) << ::testing::PrintToString(fileErrors.messages());
		EXPECT_EQ(fileRefusal->message, "Could not load file: " + beyond.string() + " " + reason);
		EXPECT_EQ(fileErrors.withCode(Error::LoadFailed).size(), 1u);

		DatasetCache folderCache(0);
		ErrorCollector folderErrors(folderCache);
		std::vector<std::string> names;
		folderCache.load(folderUrl(folder.path()), &names, nullptr, true);
		EXPECT_EQ(names, std::vector<std::string>{atBound.string()});
		std::optional<Error> const folderRefusal = onlyFailureNaming(folderErrors, beyond);
		ASSERT_TRUE(folderRefusal) << ::testing::PrintToString(folderErrors.messages());
		EXPECT_NE(folderRefusal->message.find(reason), std::string::npos) << folderRefusal->message;
	}
}

// A deflated file may inflate to its declared image and a margin for the other attributes, and
// never beyond the cap set on the cache: beyond either it is refused by name before DCMTK
// allocates for it, on both roads.
TEST(DatasetCacheHostileFiles, ADeflatedFileInflatingBeyondItsCapIsRefusedByName)
{
	std::uint64_t const image = 64 * 64 * 2;  // MR_small's Pixel Data
	struct Case
	{
		char const* name;
		std::uint32_t extraBytes;
		std::optional<std::uint64_t> maxInflatedBytes;
		std::optional<std::uint64_t> refusedBeyond;
	} const cases[] = {{"within the image margin", 1u << 20, std::nullopt, std::nullopt},
	                   {"beyond the image margin", static_cast<std::uint32_t>(Utils::inflatedBytesBeyondImage + 16384), std::nullopt,
	                    image + Utils::inflatedBytesBeyondImage},
	                   {"beyond the cap set", 2u << 20, 1u << 20, 1u << 20}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestSupport::TempFolder folder("cache-inflating");
		fs::path const file =
		    writeMrSmallVariant(folder / "deflated.dcm", 0, EXS_DeflatedLittleEndianExplicit, EET_UndefinedLength, c.extraBytes);
		ASSERT_LT(fs::file_size(file), 1u << 20);
		std::string const reason =
		    c.refusedBeyond ? "(the deflated dataset inflates to more than " + std::to_string(*c.refusedBeyond) + " bytes)" : "";

		DatasetCache fileCache(0);
		DatasetCache folderCache(0);
		if (c.maxInflatedBytes)
		{
			fileCache.setMaxInflatedBytes(*c.maxInflatedBytes);
			folderCache.setMaxInflatedBytes(*c.maxInflatedBytes);
		}
		ErrorCollector fileErrors(fileCache);
		ErrorCollector folderErrors(folderCache);
		std::shared_ptr<DcmDataset> const loaded = fileCache.loadFromFile(file.string(), nullptr, true);
		std::vector<std::string> names;
		folderCache.load(folderUrl(folder.path()), &names, nullptr, true);
		if (!c.refusedBeyond)
		{
			EXPECT_NE(loaded, nullptr);
			EXPECT_EQ(names.size(), 1u);
			EXPECT_TRUE(fileErrors.all().empty()) << ::testing::PrintToString(fileErrors.messages());
			EXPECT_TRUE(folderErrors.all().empty()) << ::testing::PrintToString(folderErrors.messages());
			continue;
		}
		EXPECT_EQ(loaded, nullptr);
		EXPECT_TRUE(names.empty());
		std::optional<Error> const fileRefusal = onlyFailureNaming(fileErrors, file);
		ASSERT_TRUE(fileRefusal) << ::testing::PrintToString(fileErrors.messages());
		EXPECT_EQ(fileRefusal->message, "Could not load file: " + file.string() + " " + reason);
		std::optional<Error> const folderRefusal = onlyFailureNaming(folderErrors, file);
		ASSERT_TRUE(folderRefusal) << ::testing::PrintToString(folderErrors.messages());
		EXPECT_NE(folderRefusal->message.find(reason), std::string::npos) << folderRefusal->message;
	}
}
