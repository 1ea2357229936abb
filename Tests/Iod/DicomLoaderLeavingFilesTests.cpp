// Files of a series whose compressed frames do not decode leave it together, each named, and the
// series is built once more without them from the frames already read, never decoded again.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomLoader.h>

#include <Host/Lib/Progress.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::LoaderTest;
using Dicom::Error;
using TestSupport::SeriesSpec;

namespace
{
	namespace fs = std::filesystem;

	/// Counts the builds of a series ("Loading frame data..." tasks) and, when the second starts,
	/// removes the files of a folder: what that build needs of them must already be in memory.
	class BuildWatch : public Progress
	{
	public:
		explicit BuildWatch(fs::path folder)
		    : m_folder(std::move(folder))
		{
		}
		int builds = 0;

	protected:
		void taskStarted(Task const& task) override
		{
			if (task.description() != "Loading frame data...")
				return;
			if (++builds == 2)
				for (fs::directory_entry const& entry : fs::directory_iterator(m_folder))
					fs::remove(entry.path());
		}
		void taskChanged(Task const&) override {}
		void taskFinished(Task const&) override {}

	private:
		fs::path m_folder;
	};

	struct Loaded
	{
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		std::vector<Error> errors;
		std::string described;
	};

	/// The folder's files loaded as a load names them (each by its path).
	Loaded loadNamedFolder(fs::path const& folder, Progress* progress)
	{
		Dicom::DatasetCache cache(0);
		std::vector<std::string> names;
		std::vector<std::shared_ptr<DcmDataset>> const datasets = loadFolder(cache, folder, names);
		DicomLoader loader(datasets, progress, names);
		Errors errors(loader);
		Loaded loaded;
		loaded.sets = loader.loadImages();
		loaded.errors = errors.errors;
		loaded.described = errors.describe();
		return loaded;
	}

	/// The first difference between the image sets of two loads, byte for byte; "" when none.
	std::string imageDifference(Loaded const& got, Loaded const& want)
	{
		if (got.sets.size() != want.sets.size())
			return std::to_string(got.sets.size()) + " image sets instead of " + std::to_string(want.sets.size()) + "\n" + got.described;
		for (std::size_t k = 0; k < got.sets.size(); ++k)
		{
			if (got.sets[k]->size() != want.sets[k]->size())
				return "set " + std::to_string(k) + ": " + std::to_string(got.sets[k]->size()) + " images";
			for (int i = 0; i < got.sets[k]->size(); ++i)
			{
				MemImage const& a = *got.sets[k]->mem(i);
				MemImage const& b = *want.sets[k]->mem(i);
				if (a.byteSize() != b.byteSize() || std::memcmp(a.data(), b.data(), a.byteSize()) != 0)
					return "set " + std::to_string(k) + " image " + std::to_string(i) + " differs";
			}
		}
		return "";
	}

	/// The one Failure of a load, which must say that `count` files are left out of the series;
	/// "" when there is not exactly one.
	std::string leftOutRecord(Loaded const& loaded, std::string const& seriesUid, std::size_t count)
	{
		std::vector<Error> failures;
		std::copy_if(loaded.errors.begin(), loaded.errors.end(), std::back_inserter(failures),
		             [](Error const& e) { return e.type == Error::Failure; });
		EXPECT_EQ(failures.size(), 1u) << loaded.described;
		if (failures.size() != 1)
			return "";
		std::string const& message = failures[0].message;
		EXPECT_NE(message.find(std::to_string(count) + " files are left out of series " + seriesUid + ": "), std::string::npos) << message;
		return message;
	}
}

TEST(DicomLoaderLeavingFiles, FilesThatDoNotDecodeLeaveTogetherByNameAndTheSeriesIsBuiltOnceMoreFromTheFramesRead)
{
	PixelTest::registerDecoders();
	DcmRLEEncoderRegistration::registerCodecs();
	SeriesSpec spec = SeriesSpec::ct(32, 24, 12);
	spec.seedUids(5700);
	spec.transferSyntax = EXS_RLELossless;
	TestSupport::TempFolder all("loader-leaving-all");
	TestSupport::TempFolder good("loader-leaving-good");
	std::vector<fs::path> const files = TestSupport::writeSeries(spec, all.path());
	std::vector<std::size_t> const damaged = {2, 6, 9};
	for (std::size_t k = 0; k < files.size(); ++k)
	{
		if (std::find(damaged.begin(), damaged.end(), k) != damaged.end())
		{
			ASSERT_TRUE(TestSupport::breakRleHeader(files[k])) << files[k];
		}
		else
			fs::copy_file(files[k], good / files[k].filename());
	}

	Loaded const expected = loadNamedFolder(good.path(), nullptr);
	ASSERT_FALSE(expected.sets.empty()) << expected.described;

	BuildWatch watch(all.path());
	Loaded const loaded = loadNamedFolder(all.path(), &watch);
	EXPECT_EQ(watch.builds, 2) << "one build, and one more without the files that left";

	// The same images as the intact files alone give, read before their files were removed.
	EXPECT_EQ(imageDifference(loaded, expected), "");

	// One Failure names every file that left, and the series.
	std::string const left = leftOutRecord(loaded, spec.seriesInstanceUid, damaged.size());
	for (std::size_t k : damaged)
		EXPECT_NE(left.find("Could not decompress pixel data of " + files[k].string() + " ("), std::string::npos) << left;

	// The gaps they leave are told of the series, never of a file that is there.
	for (Error const& error : loaded.errors)
	{
		if (error.type == Error::Failure)
			continue;
		for (fs::path const& file : files)
			EXPECT_EQ(error.message.find(file.string()), std::string::npos) << error.message;
	}
	std::string const gap = "series " + spec.seriesInstanceUid + ": 3 frames are missing from volume";
	EXPECT_EQ(std::count_if(loaded.errors.begin(), loaded.errors.end(), [&](Error const& e) { return e.message == gap; }), 1)
	    << loaded.described;
}

// A deflated file whose stream does not inflate cleanly to its end leaves its series by name as an
// undecodable file does, whichever road reads its pixels (frame by frame, or whole into the
// element for 1-bit and odd-length 8-bit OW values): cut short, changed inside the stream or
// after the pixels, or whose deflate stream ends cleanly before its pixels do. The others load
// their own values; bytes after the end of the deflate stream are ignored.
TEST(DicomLoaderLeavingFiles, DeflatedFilesThatDoNotInflateToTheirEndLeaveByNameWhateverTheirPixels)
{
	using TestSupport::DeflatedDamage;
	struct Damaged
	{
		std::size_t slice;
		DeflatedDamage damage;
		char const* says;
	};
	Damaged const damaged[] = {{2, DeflatedDamage::CutShort, "is cut short or damaged: it ends before its deflate stream does"},
	                           {6, DeflatedDamage::ByteInStream, "is "},
	                           {9, DeflatedDamage::ByteAfterPixels, "is "},
	                           {11, DeflatedDamage::EndsBeforePixels, "is damaged: it ends before its pixels do"}};
	for (TestSupport::PixelKind const& kind : TestSupport::pixelKinds)
	{
		SCOPED_TRACE(kind.name);
		SeriesSpec spec = TestSupport::withPixelKind(SeriesSpec::ct(40, 48, 12), kind);
		spec.seedUids(5710);
		spec.transferSyntax = EXS_DeflatedLittleEndianExplicit;
		TestSupport::TempFolder all("loader-leaving-deflated-all");
		TestSupport::TempFolder good("loader-leaving-deflated-good");
		std::vector<fs::path> const files = TestSupport::writeSeries(spec, all.path());
		ASSERT_TRUE(TestSupport::damageDeflatedFile(files[4], DeflatedDamage::BytesAfterStream));
		for (Damaged const& d : damaged)
			ASSERT_TRUE(TestSupport::damageDeflatedFile(files[d.slice], d.damage)) << files[d.slice];
		for (std::size_t k = 0; k < files.size(); ++k)
			if (std::none_of(std::begin(damaged), std::end(damaged), [k](Damaged const& d) { return d.slice == k; }))
				fs::copy_file(files[k], good / files[k].filename());

		Loaded const expected = loadNamedFolder(good.path(), nullptr);
		ASSERT_FALSE(expected.sets.empty()) << expected.described;
		Loaded const loaded = loadNamedFolder(all.path(), nullptr);
		EXPECT_EQ(imageDifference(loaded, expected), "");

		// One record names every file that left, and what is wrong with it.
		std::string const left = leftOutRecord(loaded, spec.seriesInstanceUid, std::size(damaged));
		for (Damaged const& d : damaged)
			EXPECT_NE(left.find("The deflated data of " + files[d.slice].string() + " " + d.says), std::string::npos) << left;
	}
}

// Files that leave from the front, the middle and the end of a volume: every slice that stays has
// the values the intact files alone give, and the build after they left shows the frames in the
// memory they were read into, taking none of its own (image memory cannot be had meanwhile). Where
// the frames of one image of that build were read into two images (the file that leaves repeats a
// position and so cut the volume), they are copied into memory of their own instead.
TEST(DicomLoaderLeavingFiles, TheBuildAfterFilesLeftShowsTheFramesWhereTheyWereReadWithTheirValues)
{
	PixelTest::registerDecoders();
	DcmRLEEncoderRegistration::registerCodecs();

	/// Removes the files of a folder when the second build starts, as BuildWatch does, and from
	/// then on refuses every image memory when `noNewMemory`.
	class SecondBuild : public BuildWatch
	{
	public:
		SecondBuild(fs::path folder, bool noNewMemory)
		    : BuildWatch(std::move(folder))
		    , m_noNewMemory(noNewMemory)
		{
		}
		~SecondBuild() override { MemImage::setAllocationLimitForTesting(0); }

	protected:
		void taskStarted(Task const& task) override
		{
			BuildWatch::taskStarted(task);
			if (builds == 2 && m_noNewMemory)
				MemImage::setAllocationLimitForTesting(1);
		}

	private:
		bool m_noNewMemory;
	};

	struct Case
	{
		char const* name;
		std::vector<double> offsets;   // empty: 20 slices 2 mm apart
		std::vector<std::size_t> damaged;
		bool noNewMemory;
	};
	Case const cases[] = {
	    {"front, middle and end", {}, {0, 1, 9, 10, 18, 19}, true},
	    {"two at the front", {}, {0, 1}, true},
	    {"two at the end", {}, {18, 19}, true},
	    {"every other one in the middle", {}, {5, 7, 9, 11}, true},
	    {"the first and one at a repeated position", {0, 2, 4, 6, 8, 10, 10, 12, 14, 16, 18}, {0, 6}, false},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SeriesSpec spec = SeriesSpec::ct(32, 24, 20);
		spec.seedUids(5720);
		spec.sliceOffsets = c.offsets;
		spec.transferSyntax = EXS_RLELossless;
		TestSupport::TempFolder all("loader-leaving-placed-all");
		TestSupport::TempFolder good("loader-leaving-placed-good");
		std::vector<fs::path> const files = TestSupport::writeSeries(spec, all.path());
		for (std::size_t k = 0; k < files.size(); ++k)
		{
			if (std::find(c.damaged.begin(), c.damaged.end(), k) != c.damaged.end())
			{
				ASSERT_TRUE(TestSupport::breakRleHeader(files[k])) << files[k];
			}
			else
				fs::copy_file(files[k], good / files[k].filename());
		}

		Loaded const expected = loadNamedFolder(good.path(), nullptr);
		ASSERT_FALSE(expected.sets.empty()) << expected.described;
		int slices = 0;
		for (auto const& set : expected.sets)
			for (int i = 0; i < set->size(); ++i)
				slices += set->mem(i)->slices();
		EXPECT_EQ(slices, static_cast<int>(files.size() - c.damaged.size())) << expected.described;

		Loaded loaded;
		{
			SecondBuild watch(all.path(), c.noNewMemory);
			loaded = loadNamedFolder(all.path(), &watch);
			EXPECT_EQ(watch.builds, 2);
		}
		EXPECT_EQ(imageDifference(loaded, expected), "");
		leftOutRecord(loaded, spec.seriesInstanceUid, c.damaged.size());
	}
}

// A deflated multi-frame file whose deflate stream ends cleanly within its last frame: its frames
// before that read well, yet the file is named with its damage, as a single-frame file is, and
// another series beside it loads.
TEST(DicomLoaderLeavingFiles, ADeflatedMultiFrameFileThatEndsBeforeItsPixelsIsNamedWithItsDamage)
{
	TestSupport::MultiFrameSpec frames = TestSupport::MultiFrameSpec::enhancedCT(40, 48, 6);
	frames.image.seedUids(5720);
	frames.image.transferSyntax = EXS_DeflatedLittleEndianExplicit;
	SeriesSpec other = SeriesSpec::ct(40, 48, 3);
	other.seedUids(5721);
	TestSupport::TempFolder folder("loader-leaving-deflated-frames");
	fs::path const file = folder / "frames.dcm";
	TestSupport::writeMultiFrame(frames, file);
	ASSERT_TRUE(TestSupport::damageDeflatedFile(file, TestSupport::DeflatedDamage::EndsBeforePixels));
	TestSupport::writeSeries(other, folder.path());

	Loaded const loaded = loadNamedFolder(folder.path(), nullptr);
	ASSERT_EQ(loaded.sets.size(), 1u) << loaded.described;
	EXPECT_EQ(loaded.sets[0]->get(0)->descriptor().slices, 3) << loaded.described;
	std::vector<Error> failures;
	std::copy_if(loaded.errors.begin(), loaded.errors.end(), std::back_inserter(failures),
	             [](Error const& e) { return e.type == Error::Failure; });
	ASSERT_EQ(failures.size(), 1u) << loaded.described;
	EXPECT_NE(failures[0].message.find("The deflated data of " + file.string() + " is damaged: it ends before its pixels do"),
	          std::string::npos)
	    << failures[0].message;
	EXPECT_EQ(failures[0].message.find("Could not copy"), std::string::npos) << failures[0].message;
}
