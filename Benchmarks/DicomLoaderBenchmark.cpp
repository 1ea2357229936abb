// A folder of single-frame CT slices into one image set through the loader, against a bare DCMTK
// parse of the same files, with the memory the load needs.
//
// The folder: 512 synthetic CT slices, 512 x 512, 16-bit signed, Explicit VR Little Endian; the
// volume is 256 MiB. It is written once per run into a temporary folder, so after the first
// iteration the files sit in the page cache and the figures compare parsing, de-identification
// and copying, not the disk.
//
//   BareDcmtkParse   DcmFileFormat::loadFile + loadAllDataIntoMemory per file on one thread; every
//                    dataset stays alive until the iteration ends, as in a loader.
//   BareIntoVolume   the same parse, then one new uninitialised 256 MiB block that every slice's
//                    Pixel Data is copied into: the least any loader must do beyond parsing. A
//                    fresh block of that size is mapped anew by the C library every time, so this
//                    adds the first touch of 65536 pages, which the bare parse's recycled
//                    512 KiB blocks mostly avoid.
//   LoaderFromFolder DicomLoader over the folder with a caller's DatasetCache(2048) made anew for
//                    every iteration (cold: every file is parsed, stored and de-identified with
//                    the Strict profile), then loadImages into one 512-slice volume; everything
//                    is released inside the iteration.
//
// Counters of LoaderFromFolder: xBareParse is its time per iteration over BareDcmtkParse's of the
// same run (bareMs), xBareIntoVolume the same over BareIntoVolume's; constructMs (reading the folder through the cache into the loader) and
// loadImagesMs (building the volume) split it; the rest is releasing everything. Memory comes from a counting operator new (every C++ allocation of the process:
// DCMTK's element values, the host's image memory, the cache's file buffers) as live bytes above
// the level before the iteration: datasets/volume after construction (what the cache and the
// loader hold), afterLoad/volume with the built image set, peak/volume the high-water mark.
// peakRss/volume is the kernel's high-water mark of resident memory (reset per iteration through
// /proc/self/clear_refs, 0 where that is refused) above the resident size before the iteration.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "MemoryCounters.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	constexpr int sliceCount = 512;
	constexpr double volumeBytes = 512.0 * 512.0 * 2.0 * sliceCount;

	struct Material
	{
		Material()
		{
			// A private settings file with the Strict profile, so that every dataset entering the
			// cache is de-identified and the user's settings are never read.
			GlobalSettings::setStoragePath(Filesystem::Path((folder / "settings.json").string()));
			{
				DicomPluginSettings settings;
				settings.anonymisePatients = Dicom::AnonymizationProfile::Strict;
			}
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(512, 512, sliceCount);
			spec.seedUids(5120);
			files = TestSupport::writeSeries(spec, folder / "ct");
		}

		TestSupport::TempFolder folder{"tessaron-loader-bench"};
		std::vector<fs::path> files;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	/// Seconds per iteration of BareDcmtkParse and BareIntoVolume in this run (0 until they ran).
	double g_bareSeconds = 0.0;
	double g_bareIntoVolumeSeconds = 0.0;

	double secondsOf(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

	/// One bare pass; false when DCMTK refuses a file.
	bool bareParse(std::vector<std::shared_ptr<DcmDataset>>& datasets)
	{
		datasets.reserve(material().files.size());
		for (fs::path const& file : material().files)
		{
			DcmFileFormat format;
			if (format.loadFile(file.string().c_str()).bad())
				return false;
			format.loadAllDataIntoMemory();
			datasets.emplace_back(format.getAndRemoveDataset());
		}
		return true;
	}

	void reportThroughput(benchmark::State& state)
	{
		state.SetItemsProcessed(state.iterations() * sliceCount);
		state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * volumeBytes));
	}

	void BareDcmtkParse(benchmark::State& state)
	{
		material();
		double total = 0.0;
		for (auto _ : state)
		{
			auto const start = std::chrono::steady_clock::now();
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			if (!bareParse(datasets))
			{
				state.SkipWithError("DCMTK could not load a slice");
				return;
			}
			benchmark::DoNotOptimize(datasets.data());
			datasets.clear();
			total += secondsOf(std::chrono::steady_clock::now() - start);
		}
		g_bareSeconds = total / static_cast<double>(state.iterations());
		reportThroughput(state);
	}

	void BareIntoVolume(benchmark::State& state)
	{
		material();
		std::size_t const sliceValues = 512 * 512;
		double total = 0.0;
		for (auto _ : state)
		{
			auto const start = std::chrono::steady_clock::now();
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			if (!bareParse(datasets))
			{
				state.SkipWithError("DCMTK could not load a slice");
				return;
			}
			std::unique_ptr<Sint16[]> volume(new Sint16[sliceValues * datasets.size()]);
			for (std::size_t k = 0; k < datasets.size(); ++k)
			{
				Uint16 const* values = nullptr;
				if (datasets[k]->findAndGetUint16Array(DCM_PixelData, values).bad() || !values)
				{
					state.SkipWithError("a slice has no pixel data");
					return;
				}
				std::memcpy(volume.get() + k * sliceValues, values, sliceValues * sizeof(Sint16));
			}
			benchmark::DoNotOptimize(volume.get());
			datasets.clear();
			volume.reset();
			total += secondsOf(std::chrono::steady_clock::now() - start);
		}
		g_bareIntoVolumeSeconds = total / static_cast<double>(state.iterations());
		reportThroughput(state);
	}

	void LoaderFromFolder(benchmark::State& state)
	{
		std::string const folder = (material().folder / "ct").string();
		if (g_bareSeconds == 0.0)
		{
			// Run alone (filtered): measure the reference here.
			auto const start = std::chrono::steady_clock::now();
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			bareParse(datasets);
			datasets.clear();
			g_bareSeconds = secondsOf(std::chrono::steady_clock::now() - start);
		}

		double total = 0.0;
		double constructing = 0.0;
		double loading = 0.0;
		double datasetsPart = 0.0;
		double afterLoad = 0.0;
		double peak = 0.0;
		double peakRss = 0.0;
		for (auto _ : state)
		{
			std::int64_t const base = MemoryCounters::liveBytes.load();
			MemoryCounters::peakBytes.store(base);
			MemoryCounters::PeakRss const rss;

			auto const start = std::chrono::steady_clock::now();
			{
				auto cache = std::make_shared<Dicom::DatasetCache>(2048);
				DicomLoader loader(folder, nullptr, cache);
				auto const constructed = std::chrono::steady_clock::now();
				constructing += secondsOf(constructed - start);
				datasetsPart = std::max(datasetsPart, static_cast<double>(MemoryCounters::liveBytes.load() - base));
				std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
				loading += secondsOf(std::chrono::steady_clock::now() - constructed);
				afterLoad = std::max(afterLoad, static_cast<double>(MemoryCounters::liveBytes.load() - base));
				if (sets.size() != 1 || sets[0]->size() != 1 || sets[0]->get(0)->descriptor().slices != sliceCount)
				{
					state.SkipWithError("the folder did not become one 512-slice volume");
					return;
				}
				benchmark::DoNotOptimize(sets.data());
			}
			total += secondsOf(std::chrono::steady_clock::now() - start);
			peak = std::max(peak, static_cast<double>(MemoryCounters::peakBytes.load() - base));
			if (rss.known())
				peakRss = std::max(peakRss, rss.bytes());
		}
		reportThroughput(state);
		state.counters["xBareParse"] = total / static_cast<double>(state.iterations()) / g_bareSeconds;
		if (g_bareIntoVolumeSeconds > 0.0)
			state.counters["xBareIntoVolume"] = total / static_cast<double>(state.iterations()) / g_bareIntoVolumeSeconds;
		state.counters["constructMs"] = constructing * 1000.0 / static_cast<double>(state.iterations());
		state.counters["loadImagesMs"] = loading * 1000.0 / static_cast<double>(state.iterations());
		state.counters["bareMs"] = g_bareSeconds * 1000.0;
		state.counters["datasets/volume"] = datasetsPart / volumeBytes;
		state.counters["afterLoad/volume"] = afterLoad / volumeBytes;
		state.counters["peak/volume"] = peak / volumeBytes;
		state.counters["peakRss/volume"] = peakRss / volumeBytes;
		state.counters["loaderThreads"] = Dicom::DatasetCache::defaultLoaderThreads(std::thread::hardware_concurrency());
	}
}

BENCHMARK(BareDcmtkParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BareIntoVolume)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(LoaderFromFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
