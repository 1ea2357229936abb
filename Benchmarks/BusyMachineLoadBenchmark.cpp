// A folder of 2,000 single-frame CT slices loaded into one volume, once on a quiet machine and
// once while every core is kept busy by other processes, measured in the same run.
//
// The folder: 2,000 synthetic CT slices of 256 x 256, 16-bit signed with 12 bits stored (so the
// stored-bits masking runs for every slice), Explicit VR Little Endian; written once per run into
// a temporary folder, so the files sit in the page cache and the figures compare loading, not the
// disk.
//
//   FolderLoadQuietVsBusy  one iteration: the quiet loads, then the same loads while `nproc` child
//                          processes (shell busy loops at normal priority, started and stopped by
//                          the benchmark) occupy every core. Each load is a fresh DicomLoader over
//                          the folder with its own DatasetCache (every file parsed), then
//                          loadImages into one volume.
//
// Counters: quietMs and busyMs are the medians of the repetitions (5 by default), busy/quiet their
// ratio, loadProcesses the number of busy children; the ratio is also printed on its own line.
// busyOneThreadMs is the median of the same busy loads with one thread reading the files instead
// of the default loaderThreads: more threads must not make the busy load slower.
// The environment may shrink the run for a quick look: TESSARON_BENCH_SLICES (default 2000) and
// TESSARON_BENCH_REPETITIONS (default 5).

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomLoader.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	int fromEnvironment(char const* name, int fallback)
	{
		char const* text = std::getenv(name);
		int const value = text ? std::atoi(text) : 0;
		return value > 0 ? value : fallback;
	}

	int sliceCount() { return fromEnvironment("TESSARON_BENCH_SLICES", 2000); }
	int repetitions() { return fromEnvironment("TESSARON_BENCH_REPETITIONS", 5); }

	struct Material
	{
		Material()
		{
			// A private settings file, so that the user's settings are never read.
			GlobalSettings::setStoragePath(Filesystem::Path((folder / "settings.json").string()));
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(256, 256, sliceCount());
			spec.bitsStored = 12;
			spec.seedUids(2000);
			files = TestSupport::writeSeries(spec, folder / "ct");
		}

		TestSupport::TempFolder folder{"tessaron-busy-bench"};
		std::vector<fs::path> files;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	/// Child processes that keep every core busy until the object is destroyed; each is stopped by
	/// its own process id.
	class BusyProcesses
	{
	public:
		explicit BusyProcesses(unsigned count)
		{
			// Spawned, not forked: a fork would make every page of this process copy-on-write, and
			// the copies (with their TLB flushes on every core) would be measured as load time.
			char shell[] = "/bin/sh";
			char option[] = "-c";
			char loop[] = "while :; do :; done";
			char* const arguments[] = {shell, option, loop, nullptr};
			for (unsigned i = 0; i < count; ++i)
			{
				pid_t child = 0;
				if (posix_spawn(&child, shell, nullptr, nullptr, arguments, environ) == 0)
					m_children.push_back(child);
			}
			// Let the scheduler spread them before the measurement starts.
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}

		~BusyProcesses()
		{
			for (pid_t child : m_children)
				kill(child, SIGKILL);
			for (pid_t child : m_children)
				waitpid(child, nullptr, 0);
		}

		BusyProcesses(BusyProcesses const&) = delete;
		BusyProcesses& operator=(BusyProcesses const&) = delete;

		std::size_t size() const { return m_children.size(); }

	private:
		std::vector<pid_t> m_children;
	};

	/// Seconds of one load of the folder with `loaderThreads` threads reading files (0: the
	/// default); negative when it did not give one volume of every slice.
	double timedLoad(int loaderThreads = 0)
	{
		std::string const folder = (material().folder / "ct").string();
		auto const start = std::chrono::steady_clock::now();
		auto cache = std::make_shared<Dicom::DatasetCache>(2048);
		cache->setLoaderThreads(loaderThreads);
		DicomLoader loader(folder, nullptr, cache);
		std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
		bool const whole = sets.size() == 1 && sets[0]->size() == 1 && sets[0]->get(0)->descriptor().slices == sliceCount();
		benchmark::DoNotOptimize(sets.data());
		sets.clear();
		cache.reset();
		double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		return whole ? seconds : -1.0;
	}

	double median(std::vector<double> values)
	{
		std::sort(values.begin(), values.end());
		std::size_t const n = values.size();
		return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
	}

	void FolderLoadQuietVsBusy(benchmark::State& state)
	{
		material();
		unsigned const cores = std::max(1u, std::thread::hardware_concurrency());
		for (auto _ : state)
		{
			std::vector<double> quiet;
			std::vector<double> busy;
			std::vector<double> busyOneThread;
			for (int k = 0; k < repetitions(); ++k)
				quiet.push_back(timedLoad());
			{
				BusyProcesses const load(cores);
				for (int k = 0; k < repetitions(); ++k)
				{
					busy.push_back(timedLoad());
					busyOneThread.push_back(timedLoad(1));
				}
			}
			auto const failed = [](std::vector<double> const& v) {
				return std::any_of(v.begin(), v.end(), [](double s) { return s < 0; });
			};
			if (failed(quiet) || failed(busy) || failed(busyOneThread))
			{
				state.SkipWithError("the folder did not become one volume");
				return;
			}
			double const quietSeconds = median(quiet);
			double const busySeconds = median(busy);
			state.counters["quietMs"] = quietSeconds * 1000.0;
			state.counters["busyMs"] = busySeconds * 1000.0;
			state.counters["busy/quiet"] = busySeconds / quietSeconds;
			state.counters["busyOneThreadMs"] = median(busyOneThread) * 1000.0;
			state.counters["loaderThreads"] = Dicom::DatasetCache::defaultLoaderThreads(cores);
			state.counters["loadProcesses"] = cores;
			state.counters["slices"] = sliceCount();
			std::printf("busy/quiet = %.2f (median of %d: quiet %.0f ms, busy %.0f ms, busy with one loader thread %.0f ms, "
			            "%u load processes)\n",
			            busySeconds / quietSeconds, repetitions(), quietSeconds * 1000.0, busySeconds * 1000.0,
			            median(busyOneThread) * 1000.0, cores);
			std::fflush(stdout);
		}
	}
}

BENCHMARK(FolderLoadQuietVsBusy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
