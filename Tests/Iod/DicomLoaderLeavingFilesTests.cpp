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
	ASSERT_EQ(loaded.sets.size(), expected.sets.size()) << loaded.described;
	for (std::size_t k = 0; k < loaded.sets.size(); ++k)
	{
		SharedImageSet const& got = *loaded.sets[k];
		SharedImageSet const& want = *expected.sets[k];
		ASSERT_EQ(got.size(), want.size());
		for (int i = 0; i < got.size(); ++i)
		{
			ASSERT_EQ(got.mem(i)->byteSize(), want.mem(i)->byteSize()) << "set " << k << " image " << i;
			EXPECT_EQ(std::memcmp(got.mem(i)->data(), want.mem(i)->data(), got.mem(i)->byteSize()), 0) << "set " << k << " image " << i;
		}
	}

	// One Failure names every file that left, and the series.
	std::vector<Error> failures;
	std::copy_if(loaded.errors.begin(), loaded.errors.end(), std::back_inserter(failures), [](Error const& e) { return e.type == Error::Failure; });
	ASSERT_EQ(failures.size(), 1u) << loaded.described;
	EXPECT_NE(failures[0].message.find("3 files are left out of series " + spec.seriesInstanceUid + ": "), std::string::npos)
	    << failures[0].message;
	for (std::size_t k : damaged)
		EXPECT_NE(failures[0].message.find("Could not decompress pixel data of " + files[k].string() + " ("), std::string::npos)
		    << failures[0].message;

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
