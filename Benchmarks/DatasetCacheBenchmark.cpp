// Folder loading through the dataset cache against a bare DCMTK loop over the same files.
//
// The folder: 512 synthetic CT slices, 512 x 512, 16-bit, Explicit VR Little Endian (about
// 256 MB), written once per run into a temporary folder. Every variant keeps all 512 datasets in
// memory until the iteration ends, as a loader would; releasing them is not timed. The files sit
// in the page cache after the first iteration, so the figures compare parsing and copying, not
// the disk.
//
//   BareDcmtkLoop            DcmFileFormat::loadFile + loadAllDataIntoMemory, one file after another
//   CacheOff/threads:N       DatasetCache(0): read on the calling thread, parsed on N pool threads
//   CacheOnEmpty/threads:N   DatasetCache(2048), new for every iteration: parse, store, (no-op) profile
//   CacheOnFilled            DatasetCache(2048) filled before the timing: every file is a hit
//
// memory:fresh returns all free heap memory to the system before every iteration (malloc_trim),
// so every variant pays for fresh pages, as the first load of a folder in a session does.
// memory:reused leaves the allocator alone: the bare loop then refills the pages it freed, while
// the pool threads' heaps have been handed back to the system by glibc and are faulted in again;
// that difference, not the parsing, dominates the reused figures on machines with costly page
// faults.

#include <Dicom/DatasetCache.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	constexpr int sliceCount = 512;

	struct Material
	{
		Material()
		{
			// A private settings file, so that the cache's settings objects never read the user's.
			GlobalSettings::setStoragePath(Filesystem::Path((folder / "settings.json").string()));
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(512, 512, sliceCount);
			spec.seedUids(512);
			files = TestSupport::writeSeries(spec, folder / "ct");
			url = Filesystem::Url::fromLocalFile(Filesystem::Path((folder / "ct").string()));
		}

		TestSupport::TempFolder folder{"tessaron-cache-bench"};
		std::vector<fs::path> files;
		Filesystem::Url url;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	void reportThroughput(benchmark::State& state)
	{
		state.SetItemsProcessed(state.iterations() * sliceCount);
		state.SetBytesProcessed(state.iterations() * sliceCount * 512 * 512 * 2);
	}

	// Drops the datasets of the last iteration and, for memory:fresh, the allocator's free pages,
	// both untimed.
	template <class Datasets>
	void prepareIteration(benchmark::State& state, Datasets& previous, bool freshMemory)
	{
		state.PauseTiming();
		previous.clear();
		previous.shrink_to_fit();
#if defined(__GLIBC__)
		if (freshMemory)
			malloc_trim(0);
#endif
		state.ResumeTiming();
	}

	void BareDcmtkLoop(benchmark::State& state)
	{
		Material& m = material();
		bool const fresh = state.range(0) != 0;
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (auto _ : state)
		{
			prepareIteration(state, datasets, fresh);
			datasets.reserve(m.files.size());
			for (fs::path const& file : m.files)
			{
				DcmFileFormat format;
				if (format.loadFile(file.string().c_str()).bad())
				{
					state.SkipWithError("DCMTK could not load a slice");
					return;
				}
				format.loadAllDataIntoMemory();
				datasets.emplace_back(format.getAndRemoveDataset());
			}
			benchmark::DoNotOptimize(datasets.data());
		}
		reportThroughput(state);
	}

	void loadThrough(benchmark::State& state, Dicom::DatasetCache& cache, std::vector<std::shared_ptr<DcmDataset>>& datasets)
	{
		datasets = cache.load(material().url, nullptr, nullptr, true);
		if (datasets.size() != sliceCount)
			state.SkipWithError("the cache did not return every slice");
		benchmark::DoNotOptimize(datasets.data());
	}

	void CacheOff(benchmark::State& state)
	{
		bool const fresh = state.range(0) != 0;
		Dicom::DatasetCache cache(0);
		cache.setLoaderThreads(static_cast<int>(state.range(1)));
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (auto _ : state)
		{
			prepareIteration(state, datasets, fresh);
			loadThrough(state, cache, datasets);
		}
		reportThroughput(state);
	}

	void CacheOnEmpty(benchmark::State& state)
	{
		bool const fresh = state.range(0) != 0;
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::unique_ptr<Dicom::DatasetCache> cache;
		for (auto _ : state)
		{
			state.PauseTiming();
			cache.reset();
			state.ResumeTiming();
			prepareIteration(state, datasets, fresh);
			state.PauseTiming();
			cache = std::make_unique<Dicom::DatasetCache>(2048);
			cache->setLoaderThreads(static_cast<int>(state.range(1)));
			state.ResumeTiming();
			loadThrough(state, *cache, datasets);
		}
		reportThroughput(state);
	}

	void CacheOnFilled(benchmark::State& state)
	{
		Dicom::DatasetCache cache(2048);
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		loadThrough(state, cache, datasets);
		for (auto _ : state)
			loadThrough(state, cache, datasets);
		reportThroughput(state);
	}

	void memoryModes(benchmark::internal::Benchmark* b) { b->ArgNames({"memory:fresh"})->Arg(1)->Arg(0); }

	void memoryAndThreads(benchmark::internal::Benchmark* b)
	{
		b->ArgNames({"memory:fresh", "threads"});
		int const pool = Dicom::DatasetCache::defaultLoaderThreads(std::thread::hardware_concurrency());
		for (int fresh : {1, 0})
		{
			b->Args({fresh, 1});
			if (pool > 1)
				b->Args({fresh, pool});
		}
	}
}

BENCHMARK(BareDcmtkLoop)->Apply(memoryModes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(CacheOff)->Apply(memoryAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(CacheOnEmpty)->Apply(memoryAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(CacheOnFilled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
