// A compressed series some of whose files do not decode, against the same series intact: the files
// that fail leave together and the series is built once more from the frames already decoded, so
// the load costs little more than the intact one, and holds at most one more volume meanwhile.
//
// The folders: 300 synthetic CT slices, 512 x 512, 16-bit, RLE lossless (the volume is 150 MiB),
// written once per run; the second folder is the same with 20 slices (every 15th) whose RLE header
// claims 255 segments, which no decoder takes.
//
//   IntactSeries        DicomLoader over the intact folder (a cache of its own, made anew for every
//                       iteration), then loadImages.
//   TwentyFilesLeaving  the same over the folder with the 20 undecodable files.
//
// Counters: cpuSeconds is the process's CPU time (every thread) per iteration, peakRss/volume the
// kernel's high-water mark of resident memory (reset per iteration through /proc/self/clear_refs)
// above the resident size before the iteration. TwentyFilesLeaving adds xIntactWall and xIntactCpu
// (its time over IntactSeries' of the same run; goal at most 1.5) and peakBeyondIntact/volume (its
// peak less the intact load's; goal at most 1.0).

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPlugin.h>

#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "MemoryCounters.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	constexpr int sliceCount = 300;
	constexpr int leaving = 20;
	constexpr double volumeBytes = 512.0 * 512.0 * 2.0 * sliceCount;

	struct Material
	{
		Material()
		{
			Dicom::registerCodecs();
			DcmRLEEncoderRegistration::registerCodecs();
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(512, 512, sliceCount);
			spec.seedUids(5730);
			spec.transferSyntax = EXS_RLELossless;
			std::vector<fs::path> const files = TestSupport::writeSeries(spec, folder / "intact");
			fs::create_directories(folder / "leaving");
			for (std::size_t k = 0; k < files.size(); ++k)
			{
				fs::path const copy = folder / "leaving" / files[k].filename();
				fs::copy_file(files[k], copy);
				if (k % (sliceCount / leaving) == sliceCount / leaving / 2)
					TestSupport::breakRleHeader(copy);
			}
		}

		TestSupport::TempFolder folder{"tessaron-leaving-bench"};
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	double processCpuSeconds()
	{
		rusage usage = {};
		getrusage(RUSAGE_SELF, &usage);
		auto const seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
		return seconds(usage.ru_utime) + seconds(usage.ru_stime);
	}

	struct Figures
	{
		double wall = 0.0;
		double cpu = 0.0;
		double peakRss = 0.0;
	};
	Figures g_intact;

	Figures loadFolder(benchmark::State& state, std::string const& name)
	{
		std::string const folder = (material().folder / name).string();
		Figures figures;
		for (auto _ : state)
		{
			MemoryCounters::PeakRss const rss;
			double const cpuStart = processCpuSeconds();
			auto const start = std::chrono::steady_clock::now();
			{
				DicomLoader loader(folder, nullptr, std::make_shared<Dicom::DatasetCache>(2048));
				std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
				if (sets.size() != 1)
				{
					state.SkipWithError("the folder did not become one image set");
					return figures;
				}
				benchmark::DoNotOptimize(sets.data());
			}
			figures.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			figures.cpu += processCpuSeconds() - cpuStart;
			if (rss.known())
				figures.peakRss = std::max(figures.peakRss, rss.bytes());
		}
		double const n = static_cast<double>(state.iterations());
		figures.wall /= n;
		figures.cpu /= n;
		state.counters["cpuSeconds"] = figures.cpu;
		state.counters["peakRss/volume"] = figures.peakRss / volumeBytes;
		return figures;
	}

	void IntactSeries(benchmark::State& state) { g_intact = loadFolder(state, "intact"); }

	void TwentyFilesLeaving(benchmark::State& state)
	{
		Figures const figures = loadFolder(state, "leaving");
		if (g_intact.wall <= 0.0)
			return;
		state.counters["xIntactWall"] = figures.wall / g_intact.wall;
		state.counters["xIntactCpu"] = figures.cpu / g_intact.cpu;
		state.counters["peakBeyondIntact/volume"] = (figures.peakRss - g_intact.peakRss) / volumeBytes;
	}
}

BENCHMARK(IntactSeries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(TwentyFilesLeaving)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
