// Loads and saves that share one dataset cache on several threads give exactly what they give one
// at a time. The cache hands every holder of a file the one dataset object it stores, and DCMTK
// moves that object's internal position even to read it: two readers at once crash or read wrong
// values unless every road reads a shared dataset under its lock or in a copy of its own.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomExport.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomSharedDataset.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;
using TestSupport::SeriesSpec;

namespace
{
	namespace fs = std::filesystem;

	/// Rounds of each case. Before reads of shared datasets were made safe, every case failed
	/// within its first rounds (crashes in DCMTK's item search, or wrong sets with status 0).
	constexpr int rounds = 16;

	std::uint64_t fnv1a(void const* data, std::size_t bytes, std::uint64_t hash = 1469598103934665603ull)
	{
		auto const* p = static_cast<unsigned char const*>(data);
		for (std::size_t i = 0; i < bytes; ++i)
			hash = (hash ^ p[i]) * 1099511628211ull;
		return hash;
	}

	/// What a load gave: its status, and per image set its images' type, size, rescale, spacing,
	/// matrix and a hash of their pixels.
	std::string summary(int status, OwningDataList const& output)
	{
		std::ostringstream text;
		text << "status " << status << ", " << output.size() << " objects\n";
		for (SharedImageSet const* set : output.getImages(Data::ANY, Data::OTHER))
		{
			text << "set of " << set->size() << " images\n";
			for (int i = 0; i < set->size(); ++i)
			{
				MemImage const* image = set->mem(i);
				if (!image)
				{
					text << "  image without memory\n";
					continue;
				}
				ImageDescriptor const& d = image->descriptor();
				text << "  " << d.pixelType << " " << d.width << "x" << d.height << "x" << d.slices << "x" << d.channels << " shift "
				     << d.shift << " scale " << d.scale << " spacing " << d.spacing().transpose() << " pixels "
				     << fnv1a(image->data(), image->byteSize()) << "\n  matrix " << set->matrix(i).row(3) << " "
				     << set->matrix(i).col(3).transpose() << "\n";
			}
		}
		return text.str();
	}

	class SharedCache : public testing::Test
	{
	protected:
		std::unique_ptr<DicomIoAlgorithm> reader()
		{
			std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("DICOM.DicomIOAlgorithmFolder", DataList());
			auto* io = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
			EXPECT_NE(io, nullptr);
			algorithm.release();
			return std::unique_ptr<DicomIoAlgorithm>(io);
		}

		/// One load of `location` through `cache` (a cache of the algorithm's own when null).
		std::string load(fs::path const& location, std::shared_ptr<Dicom::DatasetCache> const& cache)
		{
			std::unique_ptr<DicomIoAlgorithm> algorithm = reader();
			if (!algorithm)
				return "no reader";
			if (cache)
				algorithm->setCache(cache);
			algorithm->setLocation(location.string());
			algorithm->compute();
			return summary(algorithm->status(), algorithm->takeOutput());
		}

		/// Two algorithms sharing one cache load `location` at once, round after round; each load
		/// must give what one load alone gives.
		void expectTwoLoadsAtOnceLoadWhatOneLoads(fs::path const& location)
		{
			std::string const alone = load(location, nullptr);
			ASSERT_NE(alone.rfind("status 0,", 0), std::string::npos) << alone;
			auto const cache = std::make_shared<Dicom::DatasetCache>(2048);
			for (int round = 0; round < rounds; ++round)
			{
				std::string first;
				std::string second;
				std::thread other([&] { second = load(location, cache); });
				first = load(location, cache);
				other.join();
				ASSERT_EQ(first, alone) << "round " << round;
				ASSERT_EQ(second, alone) << "round " << round;
			}
		}

		ScopedSettingsStore store;
		DicomAlgorithmFactory factory;
		TestSupport::TempFolder folder{"tessaron-shared-cache"};
	};

	SeriesSpec ctSeries()
	{
		SeriesSpec spec = SeriesSpec::ct(64, 64, 120);
		spec.seedUids(48);
		return spec;
	}
}

TEST_F(SharedCache, TwoLoadsOfOneFolderAtOnceGiveWhatOneGives)
{
	TestSupport::writeSeries(ctSeries(), folder / "ct");
	expectTwoLoadsAtOnceLoadWhatOneLoads(folder / "ct");
}

TEST_F(SharedCache, TwoLoadsOfOneCompressedFolderAtOnceGiveWhatOneGives)
{
	SeriesSpec spec = ctSeries();
	spec.transferSyntax = EXS_JPEGLSLossless;
	TestSupport::writeSeries(spec, folder / "jpeg-ls");
	expectTwoLoadsAtOnceLoadWhatOneLoads(folder / "jpeg-ls");
}

TEST_F(SharedCache, TwoLoadsOfOneEnhancedFileAtOnceGiveWhatOneGives)
{
	TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(64, 64, 60);
	spec.image.seedUids(4860);
	TestSupport::writeMultiFrame(spec, folder / "enhanced.dcm");
	expectTwoLoadsAtOnceLoadWhatOneLoads(folder / "enhanced.dcm");
}

// One thread saves the datasets the cache handed out while another loads the same folder through
// that cache: every saved file holds its slice's pixels, the load gives what it gives alone, and
// the handed-out datasets are left as they were.
TEST_F(SharedCache, SavingHandedOutDatasetsBesideALoadThroughTheCache)
{
	SeriesSpec const spec = ctSeries();
	TestSupport::writeSeries(spec, folder / "ct");
	std::string const alone = load(folder / "ct", nullptr);
	auto const cache = std::make_shared<Dicom::DatasetCache>(2048);
	std::vector<std::shared_ptr<DcmDataset>> const handedOut =
	    cache->load(Filesystem::Url::fromLocalFile((folder / "ct").string()), nullptr, nullptr, Dicom::DatasetCache::ValuesRead::Small);
	ASSERT_EQ(handedOut.size(), 120u);
	for (auto const& dataset : handedOut)
		EXPECT_TRUE(Dicom::SharedDataset::isShared(*dataset));
	std::vector<DcmDataset*> datasets;
	for (auto const& dataset : handedOut)
		datasets.push_back(dataset.get());

	for (int round = 0; round < rounds; ++round)
	{
		fs::path const target = folder / ("saved" + std::to_string(round));
		// On two threads, loads follow each other for as long as the save runs.
		std::atomic<bool> saving{true};
		std::vector<std::string> loaded[2];
		auto const loadWhileSaving = [&](std::vector<std::string>& results) {
			do
				results.push_back(load(folder / "ct", cache));
			while (saving);
		};
		std::thread loading(loadWhileSaving, std::ref(loaded[0]));
		std::thread loadingToo(loadWhileSaving, std::ref(loaded[1]));
		Dicom::ErrorRecorder recorder;
		TestSupport::RecordedErrors errors(recorder);
		int const saved = Dicom::saveDatasets(datasets, Filesystem::Url::fromLocalFile(target.string()), recorder,
		                                      Dicom::Compression::LittleEndianExplicit, 90, "", nullptr, true);
		saving = false;
		loading.join();
		loadingToo.join();
		ASSERT_EQ(saved, 1) << "round " << round << ": " << testing::PrintToString(errors.messages());
		for (auto const& results : loaded)
			for (std::string const& each : results)
				ASSERT_EQ(each, alone) << "round " << round;
		for (int slice = 0; slice < spec.numSlices(); ++slice)
		{
			char name[16];
			std::snprintf(name, sizeof name, "IMG_%03d", slice);
			std::unique_ptr<DcmFileFormat> const file = TestSupport::readFile(target / name);
			Uint8 const* bytes = nullptr;
			unsigned long count = 0;
			ASSERT_TRUE(file->getDataset()->findAndGetUint8Array(DCM_PixelData, bytes, &count).good()) << "round " << round << " slice " << slice;
			std::vector<std::uint8_t> const expected = TestSupport::pixelBytes(spec, {slice});
			ASSERT_EQ(std::vector<std::uint8_t>(bytes, bytes + count), expected) << "round " << round << " slice " << slice;
		}
	}
	// The saves read copies of their own: the pixels of what the cache handed out are still where
	// they were, in their files.
	for (std::size_t i = 0; i < datasets.size(); ++i)
		EXPECT_TRUE(Dicom::Utils::valuesLeftInFile(*datasets[i]).file) << i;
}

// A cache is an error recorder too. A road that reported to it while it held the lock of a dataset
// the cache shares waited for the cache's lock, which a store held while it waited for that
// dataset's lock: both threads stopped for good. The rounds run on a thread of their own and are
// waited for with a bound, so such a stop fails the test (and ends the program) instead of
// hanging it.
TEST_F(SharedCache, ReferencesReportedToTheCacheThatStoresThemMeanwhile)
{
	SeriesSpec spec = SeriesSpec::ct(2, 2, 2);
	spec.seedUids(4871);
	std::vector<std::shared_ptr<DcmDataset>> references;
	for (int slice = 0; slice < spec.numSlices(); ++slice)
		references.push_back(TestSupport::makeSliceDataset(spec, slice));
	// Two frames of reference in one series: every addReference warns, once per such reference.
	references.back()->putAndInsertString(DCM_FrameOfReferenceUID, "1.2.826.0.1.3680043.2.1143.4871.9");
	std::vector<DcmDataset*> const referenced{references[0].get(), references[1].get()};
	// Every store de-identifies the dataset again; this profile keeps its UIDs as they are.
	store.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "anonymisePatients", static_cast<int>(Dicom::AnonymizationProfile::Relaxed));

	auto const cache = std::make_shared<Dicom::DatasetCache>(2048);
	std::atomic<int> warnings{0};
	void* const handler = cache->registerErrorHandler([&](Dicom::Error const& error) {
		if (error.type == Dicom::Error::Warning)
			++warnings;
	});
	auto const locationOf = [&](int round, std::size_t reference) {
		return Filesystem::Url::fromLocalFile((folder / ("reference-" + std::to_string(round) + "-" + std::to_string(reference))).string());
	};
	for (std::size_t i = 0; i < references.size(); ++i)
		cache->addDataset(references[i], locationOf(-1, i));
	ASSERT_TRUE(Dicom::SharedDataset::isShared(*references.back()));

	constexpr int storesPerRound = 200;
	std::promise<void> finished;
	std::future<void> const done = finished.get_future();
	std::thread running([&] {
		for (int round = 0; round < rounds; ++round)
		{
			// Each store is of a new location, so it measures the dataset under the cache's lock.
			std::thread storing([&] {
				for (int i = 0; i < storesPerRound; ++i)
					cache->addDataset(references[static_cast<std::size_t>(i) % references.size()], locationOf(round, static_cast<std::size_t>(i)));
			});
			for (int i = 0; i < storesPerRound; ++i)
			{
				DcmDataset target;
				Dicom::addReference(Flags<Dicom::ReferenceModules>(Dicom::ReferenceModules::FrameOfReferenceAndSeries), {&target}, referenced,
				                    *cache);
			}
			storing.join();
		}
		finished.set_value();
	});
	if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
	{
		std::fprintf(stderr, "addReference and addDataset on one cache stopped each other (no round finished in 120 s)\n");
		std::fflush(stderr);
		std::quick_exit(1);
	}
	running.join();
	cache->unregisterErrorHandler(handler);
	EXPECT_EQ(warnings, rounds * storesPerRound);
}
