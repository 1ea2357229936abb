// What making a save durable costs, against what it costs at least on this machine.
//
//   SyncCostAgainstFloor/ROAD  whole `tessaron save` processes of a series of 512 synthetic CT
//                        slices of 512 x 512, 16-bit (256 MiB, in the page cache), on three roads:
//                        a new folder (`--folder`), a folder whose files are replaced (`--folder
//                        --force`) and one file. The cost of the syncs is the durable save's wall
//                        time minus the same save's with every sync call a no-op (the shim
//                        tessaron-no-sync preloaded). The floor is tessaron-sync-floor writing the
//                        same number and size of files from as many threads as the writer uses,
//                        each synced right after its last byte, minus the same without syncs.
//                        Goal: the syncs cost at most 1.25x the floor.
//
// The four runs of a round alternate; before each the previous output is removed and `sync` is
// run, untimed, so that one run's write-back is not charged to the next. Medians of
// TESSARON_BENCH_REPETITIONS runs (5); TESSARON_BENCH_SLICES shrinks the series for a quick look.
// Each ratio is printed on a line of its own with every figure, its spread and the machine's load.

#include "PeerRuns.h"

#include <Dicom/DicomExportDetail.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	int sliceCount() { return PeerRuns::fromEnvironment("TESSARON_BENCH_SLICES", 512); }
	int repetitions() { return PeerRuns::fromEnvironment("TESSARON_BENCH_REPETITIONS", 5); }

	std::vector<std::string> const withoutSyncs{std::string("LD_PRELOAD=") + TESSARON_NO_SYNC_SHIM};

	struct Material
	{
		Material()
		{
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(512, 512, sliceCount());
			spec.seedUids(5122);
			TestSupport::writeSeries(spec, series());
		}

		fs::path series() const { return folder / "ct"; }

		TestSupport::TempFolder folder{"tessaron-sync-bench"};
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	/// The command-line host built beside this program, with a private settings file.
	std::vector<std::string> tessaron(std::vector<std::string> const& arguments)
	{
		return PeerRuns::tessaronCommand(material().folder / "settings.json", arguments);
	}

	/// Makes everything written so far durable, so that the next timed run starts from a clean disk.
	void settleDisk() { ::sync(); }

	/// One road of a save: where it writes, how the target is made ready before each run (untimed)
	/// and the command.
	struct Road
	{
		char const* name;
		bool folder;
		bool replacing;

		fs::path target() const { return material().folder / (folder ? "saved" : "saved.dcm"); }

		/// The target as it must be before a run: gone, or for a replacing save holding the files
		/// of an earlier save.
		std::string prepare() const
		{
			fs::remove_all(target());
			if (replacing)
			{
				PeerRuns::Figures const earlier = PeerRuns::runWholeProcess(
				    tessaron({"-q", "save", material().series().string(), target().string(), "--folder"}), withoutSyncs);
				if (!earlier.ok)
					return earlier.failure;
			}
			settleDisk();
			return std::string();
		}

		std::vector<std::string> command() const
		{
			std::vector<std::string> arguments{"-q", "save", material().series().string(), target().string()};
			if (folder)
				arguments.push_back("--folder");
			if (replacing)
				arguments.push_back("--force");
			return tessaron(arguments);
		}
	};

	/// What a save wrote: how many files, the size of the first and how many threads the writer
	/// writes them with.
	struct Written
	{
		std::size_t files = 0;
		std::uintmax_t bytes = 0;
		int threads = 0;
	};

	Written writtenBy(Road const& road)
	{
		Written written;
		if (road.folder)
		{
			std::vector<std::string> const files = PeerRuns::seriesFiles(road.target());
			written.files = files.size();
			written.bytes = files.empty() ? 0 : fs::file_size(files.front());
		}
		else
		{
			written.files = 1;
			written.bytes = fs::file_size(road.target());
		}
		// The uncompressed syntax `tessaron save` writes by default.
		written.threads = Dicom::ExportDetail::writerThreads(written.files, EXS_LittleEndianExplicit);
		return written;
	}

	/// The floor program writing what the save wrote into a new folder, removed before and after.
	PeerRuns::Figures floorRun(Written const& written, std::vector<std::string> const& environment)
	{
		fs::path const folder = material().folder / "floor";
		fs::remove_all(folder);
		settleDisk();
		PeerRuns::Figures const figures = PeerRuns::runWholeProcess(
		    {TESSARON_SYNC_FLOOR, std::to_string(written.files), std::to_string(written.bytes), std::to_string(written.threads),
		     folder.string()},
		    environment);
		fs::remove_all(folder);
		return figures;
	}

	PeerRuns::Figures saveRun(Road const& road, std::vector<std::string> const& environment)
	{
		if (std::string const failure = road.prepare(); !failure.empty())
			return PeerRuns::failed(failure);
		return PeerRuns::runWholeProcess(road.command(), environment);
	}

	/// "A s [low-high]" of a field's median and spread over runs.
	std::string described(std::vector<PeerRuns::Figures> const& runs)
	{
		PeerRuns::Spread const s = PeerRuns::spread(runs, &PeerRuns::Figures::wallSeconds);
		char text[96];
		std::snprintf(text, sizeof text, "%.3f s [%.3f-%.3f]", PeerRuns::median(runs).wallSeconds, s.low, s.high);
		return text;
	}

	void SyncCostAgainstFloor(benchmark::State& state, Road const& road)
	{
		material();
		for (auto _ : state)
		{
			// An untimed save first, to learn what it writes.
			PeerRuns::Figures const first = saveRun(road, {});
			if (!first.ok)
			{
				state.SkipWithError(first.failure.c_str());
				return;
			}
			Written const written = writtenBy(road);
			std::vector<PeerRuns::Figures> durable, unsynced, floor, floorUnsynced;
			double lowestLoad = PeerRuns::loadAverage();
			double highestLoad = lowestLoad;
			for (int k = 0; k < repetitions(); ++k)
			{
				durable.push_back(saveRun(road, {}));
				unsynced.push_back(saveRun(road, withoutSyncs));
				floor.push_back(floorRun(written, {}));
				floorUnsynced.push_back(floorRun(written, withoutSyncs));
				double const load = PeerRuns::loadAverage();
				lowestLoad = std::min(lowestLoad, load);
				highestLoad = std::max(highestLoad, load);
			}
			fs::remove_all(road.target());
			for (auto const* runs : {&durable, &unsynced, &floor, &floorUnsynced})
				if (PeerRuns::Figures const m = PeerRuns::median(*runs); !m.ok)
				{
					state.SkipWithError(m.failure.c_str());
					return;
				}
			double const cost = PeerRuns::median(durable).wallSeconds - PeerRuns::median(unsynced).wallSeconds;
			double const floorCost = PeerRuns::median(floor).wallSeconds - PeerRuns::median(floorUnsynced).wallSeconds;
			// Where syncs cost nothing (a folder in memory, tmpfs) there is no floor to measure against.
			if (floorCost < 0.005)
			{
				state.SkipWithError("the floor's syncs cost nothing measurable here: is the temporary folder on a disk?");
				return;
			}
			std::printf("sync cost, %-10s %5.2fx the floor  (save %.3f s = %s durable - %s without syncs; floor %.3f s = %s - %s: "
			            "%zu files of %.0f KiB, %d threads; %d runs, load %.1f-%.1f; goal <= 1.25x)\n",
			            road.name, cost / floorCost, cost, described(durable).c_str(), described(unsynced).c_str(), floorCost,
			            described(floor).c_str(), described(floorUnsynced).c_str(), written.files,
			            static_cast<double>(written.bytes) / 1024.0, written.threads, repetitions(), lowestLoad, highestLoad);
			std::fflush(stdout);
			state.counters["cost_s"] = cost;
			state.counters["floor_s"] = floorCost;
			state.counters["ratio"] = cost / floorCost;
		}
	}
}

BENCHMARK_CAPTURE(SyncCostAgainstFloor, NewFolder, Road{"new folder", true, false})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(SyncCostAgainstFloor, ForcedFolder, Road{"--force", true, true})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(SyncCostAgainstFloor, OneFile, Road{"one file", false, false})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
