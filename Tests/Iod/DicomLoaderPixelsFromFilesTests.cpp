// Pixels read from the files after the headers: the cache keeps no copy of them, the values are
// those of the files, and a file changed since its header was read is refused by name.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/LoaderFile.h>

#include <Host/Core/Filesystem.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	namespace fs = std::filesystem;

	/// Changes the last 4 KiB of `file` (its pixels) and puts its size and modification time back as
	/// they were: by renaming a changed copy over it, or by writing it in place.
	void replaceKeepingSizeAndTime(fs::path const& file, bool byRename)
	{
		fs::file_time_type const modified = fs::last_write_time(file);
		std::vector<char> bytes = [&] {
			std::ifstream in(file, std::ios::binary);
			return std::vector<char>(std::istreambuf_iterator<char>(in), {});
		}();
		for (std::size_t i = bytes.size() - 4096; i < bytes.size(); ++i)
			bytes[i] = static_cast<char>(~bytes[i]);
		fs::path const target = byRename ? fs::path(file.string() + ".new") : file;
		{
			std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out | (byRename ? std::ios::trunc : std::ios::openmode()));
			out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
		}
		fs::last_write_time(target, modified);
		if (byRename)
			fs::rename(target, file);
	}

	bool pixelDataInMemory(DcmDataset& dataset)
	{
		DcmElement* pixels = nullptr;
		return dataset.findAndGetElement(DCM_PixelData, pixels).good() && pixels->valueLoaded();
	}

	/// Every value of the one image of `sets` against the series' stored values; the first
	/// mismatch as text, "" when all agree.
	std::string valueMismatch(std::vector<std::unique_ptr<SharedImageSet>> const& sets, SeriesSpec const& spec)
	{
		if (sets.size() != 1 || sets[0]->size() != 1)
			return "expected one image";
		MemImage const* image = sets[0]->mem(0);
		if (image->descriptor().slices != spec.numSlices())
			return "slices " + std::to_string(image->descriptor().slices);
		for (int z = 0; z < spec.numSlices(); ++z)
			for (int y = 0; y < spec.rows; ++y)
				for (int x = 0; x < spec.columns; ++x)
				{
					double const value = image->valueDouble(flatIndex(spec, x, y, z));
					if (value != static_cast<double>(spec.storedValue(x, y, z)))
						return "at " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) + ": " +
						       std::to_string(value) + " instead of " + std::to_string(spec.storedValue(x, y, z));
				}
		return "";
	}
}

TEST(DicomLoaderPixelsFromFiles, CachedDatasetsHoldNoPixelCopyAndReloadTheSameValues)
{
	struct Case
	{
		E_TransferSyntax xfer;
		int bitsAllocated;
		bool pixelsStayInFile;   // deflated files too: the file is inflated anew to read them
	};
	for (Case const c : {Case{EXS_LittleEndianExplicit, 16, true}, Case{EXS_LittleEndianImplicit, 16, true},
	                     Case{EXS_BigEndianExplicit, 16, true}, Case{EXS_LittleEndianExplicit, 8, true},
	                     Case{EXS_LittleEndianExplicit, 32, true}, Case{EXS_DeflatedLittleEndianExplicit, 16, true}})
	{
		SCOPED_TRACE(std::string(DcmXfer(c.xfer).getXferName()) + ", " + std::to_string(c.bitsAllocated) + " bits");
		SeriesSpec spec = SeriesSpec::ct(96, 80, 4);   // frames of 8 bits above the size read at parse
		spec.seedUids(3100 + c.bitsAllocated);
		spec.bitsAllocated = c.bitsAllocated;
		spec.bitsStored = c.bitsAllocated == 16 ? 12 : c.bitsAllocated;
		spec.transferSyntax = c.xfer;
		TestSupport::TempFolder folder("loader-pixels-from-files");
		TestSupport::writeSeries(spec, folder.path());

		auto cache = std::make_shared<Dicom::DatasetCache>(64);
		std::vector<std::string> const location{folder.path().string()};
		DicomLoader first(location, nullptr, cache);
		EXPECT_EQ(valueMismatch(first.loadImages(), spec), "");
		std::uint64_t const parses = cache->numParses();

		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> const cached = loadFolder(*cache, folder.path(), names);
		ASSERT_EQ(cached.size(), 4u);
		for (auto const& dataset : cached)
			EXPECT_EQ(pixelDataInMemory(*dataset), !c.pixelsStayInFile);

		DicomLoader second(location, nullptr, cache);
		EXPECT_EQ(valueMismatch(second.loadImages(), spec), "");
		EXPECT_EQ(cache->numParses(), parses) << "the second load comes from the store";
		for (auto const& dataset : cached)
			EXPECT_EQ(pixelDataInMemory(*dataset), !c.pixelsStayInFile);
	}
}

// A volume of more than 32 MiB of small uncompressed frames: the loader faults it in before its
// readers copy into it, on every hardware thread; each slice holds its file's values.
TEST(DicomLoaderPixelsFromFiles, AVolumeFaultedInBeforeItsReadersHoldsEveryFilesValues)
{
	SeriesSpec spec = SeriesSpec::ct(256, 256, 264);   // 128 KiB a slice, 33 MiB in all
	spec.seedUids(3300);
	TestSupport::TempFolder folder("loader-faulted-in");
	TestSupport::writeSeries(spec, folder.path());

	DicomLoader loader(folder.path().string());
	Errors errors(loader);
	EXPECT_EQ(valueMismatch(loader.loadImages(), spec), "");
	EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
}

// Faulting a volume in before its readers keeps every value, and ends between its steps of 256 MiB
// where it is told to stop (a cancel meanwhile), leaving the rest for the readers to fault in. On a
// kernel that cannot fault pages in ahead, the pass faults nothing in and still keeps every value and
// asks between its steps.
TEST(DicomLoaderPixelsFromFiles, FaultingAVolumeInKeepsItsValuesAndStopsBetweenItsSteps)
{
	std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	std::size_t const bytes = (std::size_t(520) << 20) + 3;   // three steps, the last not whole pages
	void* const mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(mapped, MAP_FAILED);
	std::unique_ptr<void, std::function<void(void*)>> const unmap(mapped, [bytes](void* p) { munmap(p, bytes); });
	auto* const values = static_cast<unsigned char*>(mapped);
	values[page + 5] = 0xA5;
	values[bytes - 1] = 0x5A;
	auto const residentPages = [&](std::size_t from, std::size_t to) {
		std::vector<unsigned char> resident((to - from + page - 1) / page);
		EXPECT_EQ(mincore(values + from, to - from, resident.data()), 0);
		return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
	};
	std::size_t const step = std::size_t(256) << 20;
	std::size_t const stepPages = step / page;
	std::size_t const allPages = (bytes + page - 1) / page;
	// In huge pages, the first step's last one may reach into the second.
	std::size_t const hugePagePages = (std::size_t(2) << 20) / page;
	std::size_t const firstBefore = residentPages(0, step);
	std::size_t const secondBefore = residentPages(step, 2 * step);
	std::size_t const allBefore = residentPages(0, bytes);
	ASSERT_LT(firstBefore, stepPages);
	// Whether this kernel faults pages in ahead: asked of the page written above, already resident.
	bool const populates = madvise(values + page, page, MADV_POPULATE_WRITE) == 0;
	SCOPED_TRACE(populates ? "the kernel faults pages in ahead" : "the kernel cannot fault pages in ahead");

	int asked = 0;
	Dicom::faultInForReaders(mapped, bytes, [&asked] { return ++asked == 2; });
	EXPECT_EQ(asked, 2);
	EXPECT_EQ(residentPages(0, step), populates ? stepPages : firstBefore);
	EXPECT_LE(residentPages(step, 2 * step), secondBefore + (populates ? hugePagePages : 0)) << "the second step was not faulted in";

	Dicom::faultInForReaders(mapped, bytes, nullptr);
	EXPECT_EQ(residentPages(0, bytes), populates ? allPages : allBefore);
	EXPECT_EQ(values[page + 5], 0xA5);
	EXPECT_EQ(values[bytes - 1], 0x5A);
	EXPECT_EQ(values[step + 7], 0);
}

// A program's cache shared by the loader and another thread that asks it for the same folder with
// every value: the other thread gets datasets of its own, the loader's stay as they were, and
// every slice the loader reads holds the file's values.
TEST(DicomLoaderPixelsFromFiles, AFolderReadThroughTheCacheIsExactWhileAnotherThreadLoadsItWhole)
{
	SeriesSpec spec = SeriesSpec::ct(64, 64, 120);   // 8 KB a slice: the pixels stay in the files
	spec.seedUids(3500);
	TestSupport::TempFolder folder("loader-shared-cache");
	TestSupport::writeSeries(spec, folder.path());
	std::vector<std::string> const location{folder.path().string()};

	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE("round " + std::to_string(round));
		auto cache = std::make_shared<Dicom::DatasetCache>(256);
		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> const forLoader = loadFolder(*cache, folder.path(), names);
		ASSERT_EQ(forLoader.size(), 120u);

		DicomLoader loader(location, nullptr, cache);
		Errors errors(loader);
		std::vector<std::shared_ptr<DcmDataset>> whole;
		std::thread other([&] { whole = cache->load(Filesystem::Url::fromLocalFile(Filesystem::Path(location[0])), nullptr, nullptr, true); });
		std::vector<std::unique_ptr<SharedImageSet>> const sets = loader.loadImages();
		other.join();

		EXPECT_EQ(valueMismatch(sets, spec), "");
		EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
		ASSERT_EQ(whole.size(), 120u);
		for (std::size_t k = 0; k < whole.size(); ++k)
		{
			EXPECT_TRUE(pixelDataInMemory(*whole[k])) << k;
			EXPECT_FALSE(pixelDataInMemory(*forLoader[k])) << "the loader's dataset is left as it was: " << k;
		}
	}
}

// The loader decodes compressed pixel data in a dataset of its own: a dataset the cache handed
// out before stays as it was, and the next load decodes the same values again.
TEST(DicomLoaderPixelsFromFiles, ACompressedDatasetHandedOutByTheCacheStaysAsItWasWhenTheLoaderDecodesIt)
{
	PixelTest::registerDecoders();
	DcmRLEEncoderRegistration::registerCodecs();
	SeriesSpec spec = SeriesSpec::ct(64, 64, 4);
	spec.seedUids(3600);
	spec.transferSyntax = EXS_RLELossless;
	TestSupport::TempFolder folder("loader-shared-compressed");
	TestSupport::writeSeries(spec, folder.path());
	std::vector<std::string> const location{folder.path().string()};

	auto cache = std::make_shared<Dicom::DatasetCache>(256);
	std::vector<std::shared_ptr<DcmDataset>> const handedOut =
	    cache->load(Filesystem::Url::fromLocalFile(Filesystem::Path(location[0])), nullptr, nullptr, true);
	ASSERT_EQ(handedOut.size(), 4u);
	for (int load = 0; load < 2; ++load)
	{
		SCOPED_TRACE("load " + std::to_string(load));
		DicomLoader loader(location, nullptr, cache);
		Errors errors(loader);
		EXPECT_EQ(valueMismatch(loader.loadImages(), spec), "");
		EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
		for (auto const& dataset : handedOut)
			EXPECT_EQ(dataset->getCurrentXfer(), EXS_RLELossless) << "still the compressed dataset that was handed out";
	}
}

TEST(DicomLoaderPixelsFromFiles, AFileChangedAfterItsHeaderWasReadLeavesByName)
{
	struct Case
	{
		char const* change;
		std::function<void(fs::path const&)> apply;
	};
	Case const cases[] = {
	    {"size", [](fs::path const& file) { std::ofstream(file, std::ios::binary | std::ios::app) << "xx"; }},
	    {"modification time", [](fs::path const& file) { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }},
	    // A re-export copied with its times kept: the name stands for another file of the same size and time.
	    {"another file renamed over it, same size and modification time", [](fs::path const& file) { replaceKeepingSizeAndTime(file, true); }},
	    {"rewritten in place, modification time put back", [](fs::path const& file) { replaceKeepingSizeAndTime(file, false); }},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.change);
		SeriesSpec spec = SeriesSpec::ct(96, 80, 3);
		spec.seedUids(3200);
		TestSupport::TempFolder folder("loader-changed-file");
		std::vector<fs::path> const files = TestSupport::writeSeries(spec, folder.path());

		Dicom::DatasetCache cache(64);
		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> const datasets = loadFolder(cache, folder.path(), names);
		ASSERT_EQ(datasets.size(), 3u);
		c.apply(files[1]);

		// The changed file leaves its series by name; the others load.
		DicomLoader loader(datasets, nullptr, names);
		Errors errors(loader);
		auto const sets = loader.loadImages();
		int slices = 0;
		for (auto const& set : sets)
			for (int i = 0; i < set->size(); ++i)
				slices += set->mem(i)->slices();
		EXPECT_EQ(slices, 2) << ::testing::PrintToString(errors.messages());
		std::string const expected = files[1].string() + ": The file " + files[1].string() + " changed after it was read";
		bool named = false;
		for (Error const& error : errors.errors)
			named = named || (error.type == Error::Failure && error.message.find(expected) != std::string::npos);
		EXPECT_TRUE(named) << ::testing::PrintToString(errors.messages());

		// Asked directly, DCMTK gets no bytes of the changed file either.
		DcmElement* pixels = nullptr;
		ASSERT_TRUE(datasets[1]->findAndGetElement(DCM_PixelData, pixels).good());
		Uint8* bytes = nullptr;
		OFCondition const condition = pixels->getUint8Array(bytes);
		EXPECT_TRUE(condition.bad() || bytes == nullptr);

		// Asked again, the cache reads the changed file anew rather than handing out the stale entry.
		if (std::string(c.change) == "modification time")
		{
			std::vector<std::string> againNames;
			std::vector<std::shared_ptr<DcmDataset>> const again = loadFolder(cache, folder.path(), againNames);
			ASSERT_EQ(again.size(), 3u);
			ASSERT_EQ(againNames.size(), 3u);
			for (std::size_t i = 0; i < again.size(); ++i)
			{
				auto const before = std::find(names.begin(), names.end(), againNames[i]);
				ASSERT_NE(before, names.end()) << againNames[i];
				bool const reused = datasets[static_cast<std::size_t>(before - names.begin())] == again[i];
				EXPECT_EQ(reused, fs::path(againNames[i]) != files[1]) << againNames[i];
			}
			DicomLoader reloaded(again, nullptr, againNames);
			EXPECT_EQ(reloaded.loadImages().size(), 1u);
		}
	}
}

// The frames of a series are read on several threads, yet the load reports as if they were read
// one after the other: two files that cannot be read any more leave their series by name, in slice
// order, in one record, the same on every run, and the others load.
TEST(DicomLoaderPixelsFromFiles, UnreadableSlicesLeaveByNameInSliceOrderWhateverTheThreadsDo)
{
	SeriesSpec spec = SeriesSpec::ct(96, 80, 16);
	spec.seedUids(3300);
	TestSupport::TempFolder folder("loader-parallel-failure");
	std::vector<fs::path> const files = TestSupport::writeSeries(spec, folder.path());

	Dicom::DatasetCache cache(64);
	std::vector<std::string> names;
	std::vector<std::shared_ptr<DcmDataset>> const datasets = loadFolder(cache, folder.path(), names);
	ASSERT_EQ(datasets.size(), 16u);
	// The later file in slice order changed first; the loader puts slice 0 on top.
	for (fs::path const& file : {files[11], files[5]})
		std::ofstream(file, std::ios::binary | std::ios::app) << "xx";

	std::vector<std::string> firstRun;
	for (int run = 0; run < 5; ++run)
	{
		SCOPED_TRACE("run " + std::to_string(run));
		DicomLoader loader(datasets, nullptr, names);
		Errors errors(loader);
		auto const sets = loader.loadImages();
		int slices = 0;
		for (auto const& set : sets)
			for (int i = 0; i < set->size(); ++i)
				slices += set->mem(i)->slices();
		EXPECT_EQ(slices, 14) << errors.describe();
		ASSERT_EQ(errors.count(Error::Failure), 1u) << errors.describe();
		std::string const described = errors.describe();
		EXPECT_NE(described.find("2 files are left out of series"), std::string::npos) << described;
		std::size_t const fifth = described.find(files[5].string() + ": The file " + files[5].string() + " changed after it was read");
		std::size_t const eleventh = described.find(files[11].string() + ": The file " + files[11].string() + " changed after it was read");
		EXPECT_NE(fifth, std::string::npos) << described;
		EXPECT_NE(eleventh, std::string::npos) << described;
		EXPECT_LT(fifth, eleventh) << described;
		EXPECT_EQ(described.find("Could not copy"), std::string::npos) << described;
		if (run == 0)
			firstRun = errors.messages();
		else
			EXPECT_EQ(errors.messages(), firstRun);
	}
}

// A multi-frame file whose Pixel Data stays in the file: every frame is read from it (through one
// open file), in the file's order and out of it, with the values of the frames.
TEST(DicomLoaderPixelsFromFiles, MultiFrameFilesLoadTheirFramesFromTheFile)
{
	for (bool const shuffled : {false, true})
	{
		SCOPED_TRACE(shuffled ? "frames stored out of slice order" : "frames stored in slice order");
		TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(80, 96, 12);
		spec.image.seedUids(3400);
		if (shuffled)
			spec.frameOrder = {7, 2, 11, 0, 5, 9, 1, 10, 3, 8, 6, 4};
		TestSupport::TempFolder folder("loader-multi-frame-file");
		TestSupport::writeMultiFrame(spec, folder / "frames.dcm");

		auto cache = std::make_shared<Dicom::DatasetCache>(64);
		DicomLoader loader(std::vector<std::string>{folder.path().string()}, nullptr, cache);
		Errors errors(loader);
		EXPECT_EQ(valueMismatch(loader.loadImages(), spec.image), "") << errors.describe();
		EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();

		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> const cached = loadFolder(*cache, folder.path(), names);
		ASSERT_EQ(cached.size(), 1u);
		EXPECT_FALSE(pixelDataInMemory(*cached[0]));
	}
}

// A file rewritten in place (same size) while one of its values is read: the read that saw old and
// new bytes fails by name, and what it brought into the dataset is not kept as the value.
TEST(DicomLoaderPixelsFromFiles, AFileRewrittenWhileAValueIsReadFailsByName)
{
	SeriesSpec spec = SeriesSpec::ct(96, 80, 1);   // 15 KB of Pixel Data, left in the file
	spec.seedUids(3500);
	TestSupport::TempFolder folder("loader-rewritten-file");
	fs::path const file = TestSupport::writeSeries(spec, folder.path()).front();
	// Written long before it is read, as files are: the rewrite below gets another time.
	fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(10));
	std::uintmax_t const size = fs::file_size(file);
	std::vector<char> const before = [&] {
		std::ifstream in(file, std::ios::binary);
		return std::vector<char>(std::istreambuf_iterator<char>(in), {});
	}();
	auto const rewriteInPlace = [&] {
		std::vector<char> changed = before;
		for (std::size_t i = changed.size() - 4096; i < changed.size(); ++i)
			changed[i] = static_cast<char>(~changed[i]);
		std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
		out.write(changed.data(), static_cast<std::streamsize>(changed.size()));
	};

	enum class Change
	{
		None,
		InPlace,
		RenamedOver,   // another file of the same size and modification time renamed over the name
	};
	struct Case
	{
		char const* name;
		bool whole;     // the whole value into the dataset, else a frame read in two pieces
		Change change;
	};
	for (Case const c : {Case{"frame, rewritten", false, Change::InPlace}, Case{"frame, unchanged", false, Change::None},
	                     Case{"frame, another file renamed over it", false, Change::RenamedOver},
	                     Case{"whole value, rewritten", true, Change::InPlace}, Case{"whole value, unchanged", true, Change::None}})
	{
		auto const change = [&] {
			if (c.change == Change::InPlace)
				rewriteInPlace();
			else if (c.change == Change::RenamedOver)
				replaceKeepingSizeAndTime(file, true);
		};
		bool const changed = c.change != Change::None;
		SCOPED_TRACE(c.name);
		{
			std::ofstream restore(file, std::ios::binary | std::ios::trunc);
			restore.write(before.data(), static_cast<std::streamsize>(before.size()));
		}
		fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(10));
		DcmFileFormat format;
		ASSERT_TRUE(Dicom::Utils::parseFileKeepingLargeValues(format, file.string()).good());
		DcmElement* pixels = nullptr;
		ASSERT_TRUE(format.getDataset()->findAndGetElement(DCM_PixelData, pixels).good());
		ASSERT_TRUE(Dicom::Utils::valueInFile(*pixels));
		Uint32 const length = pixels->getLength();
		std::vector<Uint8> frame(length);

		OFCondition const condition = Dicom::Utils::readValueLeftInFile(*pixels, [&] {
			if (c.whole)
			{
				OFCondition const read = pixels->loadAllDataIntoMemory();
				change();
				return read;
			}
			DcmFileCache open;
			Uint32 const half = length / 2;
			OFCondition read = pixels->getPartialValue(frame.data(), 0, half, &open, gLocalByteOrder);
			change();
			if (read.good())
				read = pixels->getPartialValue(frame.data() + half, half, length - half, &open, gLocalByteOrder);
			return read;
		});
		ASSERT_EQ(fs::file_size(file), size);
		if (!changed)
		{
			EXPECT_TRUE(condition.good()) << condition.text();
			Uint8* bytes = nullptr;
			if (c.whole)
			{
				ASSERT_TRUE(pixels->getUint8Array(bytes).good());
			}
			std::vector<Uint8> const read = c.whole ? std::vector<Uint8>(bytes, bytes + length) : frame;
			EXPECT_TRUE(std::equal(read.begin(), read.end(), before.end() - length, [](Uint8 a, char b) { return a == static_cast<Uint8>(b); }));
			continue;
		}
		EXPECT_TRUE(condition.bad());
		EXPECT_NE(std::string(condition.text()).find("The file " + file.string() + " changed while it was read"), std::string::npos)
		    << condition.text();
		EXPECT_FALSE(pixels->valueLoaded()) << "nothing of the mixed read is kept as the value";
		EXPECT_NE(Dicom::Utils::fileChangedProblem(*pixels).value_or(""), "");
	}
}

// A deflated file is parsed only up to its Pixel Data: the pixels are inflated once, straight into
// the image, and the attributes after them are read with them, so that they still reach whoever
// asks for every value; a load asking for everything at once reads them too.
TEST(DicomLoaderPixelsFromFiles, DeflatedFilesAreParsedUpToTheirPixelsAndTheAttributesAfterThemFollowThePixels)
{
	SeriesSpec spec = SeriesSpec::ct(96, 80, 3);
	spec.seedUids(3600);
	TestSupport::TempFolder folder("loader-deflated-file");
	DcmTagKey const creator(0x7fe1, 0x0010);
	DcmTagKey const after(0x7fe1, 0x1001);
	std::vector<fs::path> files;
	for (int k = 0; k < spec.numSlices(); ++k)
	{
		std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, k);
		if (k == 1)
		{
			ASSERT_TRUE(dataset->putAndInsertString(DcmTag(creator, EVR_LO), "TESSARON TEST").good());
			ASSERT_TRUE(dataset->putAndInsertString(DcmTag(after, EVR_LO), "after the pixels").good());
		}
		files.push_back(folder / ("slice" + std::to_string(k) + ".dcm"));
		TestSupport::writeDataset(*dataset, files.back(), EXS_DeflatedLittleEndianExplicit);
	}
	auto const text = [&](DcmDataset& dataset) {
		OFString value;
		return dataset.findAndGetOFString(after, value).good() ? std::string(value.c_str()) : std::string();
	};

	Dicom::DatasetCache cache(64);
	std::vector<std::string> names;
	std::vector<std::shared_ptr<DcmDataset>> const datasets = loadFolder(cache, folder.path(), names);
	ASSERT_EQ(datasets.size(), 3u);
	auto const second = std::find(names.begin(), names.end(), files[1].string());
	ASSERT_NE(second, names.end());
	DcmDataset& parsed = *datasets[static_cast<std::size_t>(second - names.begin())];
	DcmElement* pixels = nullptr;
	ASSERT_TRUE(parsed.findAndGetElement(DCM_PixelData, pixels).good());
	EXPECT_TRUE(Dicom::Utils::valueInFile(*pixels));
	EXPECT_EQ(text(parsed), "") << "the header pass stops before the Pixel Data";

	DicomLoader loader(datasets, nullptr, names);
	Errors errors(loader);
	EXPECT_EQ(valueMismatch(loader.loadImages(), spec), "") << errors.describe();
	EXPECT_EQ(errors.count(Error::Failure), 0u) << errors.describe();
	bool kept = false;
	for (Dicom::DatasetIodPair const& pair : loader.datasets())
		kept = kept || text(*pair.dataset) == "after the pixels";
	EXPECT_TRUE(kept) << "the attributes after the pixels are read with them";

	std::shared_ptr<DcmDataset> const whole =
	    Dicom::DatasetCache(0).loadFromFile(files[1].string(), nullptr, Dicom::DatasetCache::ValuesRead::All);
	ASSERT_TRUE(whole);
	EXPECT_EQ(text(*whole), "after the pixels");
	ASSERT_TRUE(whole->findAndGetElement(DCM_PixelData, pixels).good());
	EXPECT_FALSE(Dicom::Utils::valueInFile(*pixels));
}
