// JPEG-LS save and load of a folder of CT slices through the plug-in's codec registration, so
// that the JPEG-LS codec in DCMTK's codec list is what is measured (the save's writer threads and
// the loader's frame threads as in `tessaron save` and `tessaron load`).
//
// The folder: 128 synthetic CT slices, 512 x 512, 16-bit unsigned (near-lossless JPEG-LS takes
// no signed samples), a smooth pattern with noise
// in the low bits (so the coder has work to do beside runs); 64 MiB uncompressed. The slices are
// written once per run in Explicit VR Little Endian and once in each JPEG-LS syntax.
//
//   SaveJpegLs/6 and /7   Dicom::saveDatasets of the 128 datasets (parsed beforehand, outside
//                         the timing) into a new folder, lossless (compression 6) and
//                         near-lossless (7).
//   LoadJpegLs/6 and /7   DicomLoader over the folder the writer made in that syntax (a new
//                         cache each iteration), then loadImages into one volume.
//
// Wall time is the figure (UseRealTime); cpuSeconds is the process's CPU time per iteration, all
// threads together (the codec runs on several).

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomExport.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPlugin.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "SyntheticCt.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;
using Tessaron::Benchmarks::ctPattern;

namespace
{
	constexpr int sliceCount = 128;

	struct Material
	{
		Material()
		{
			GlobalSettings::setStoragePath(Filesystem::Path((folder / "settings.json").string()));
			Dicom::registerCodecs();
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(512, 512, sliceCount);
			spec.seedUids(7070);
			spec.isSigned = false;
			spec.pattern = ctPattern;
			files = TestSupport::writeSeries(spec, folder / "ct");
			for (int compression : {6, 7})
				if (!save(compression, folder / std::to_string(compression)))
					failed = true;
		}

		std::vector<std::unique_ptr<DcmDataset>> parse() const
		{
			std::vector<std::unique_ptr<DcmDataset>> datasets;
			for (fs::path const& file : files)
			{
				DcmFileFormat format;
				if (format.loadFile(file.string().c_str()).bad())
					return {};
				format.loadAllDataIntoMemory();
				datasets.emplace_back(format.getAndRemoveDataset());
			}
			return datasets;
		}

		bool save(int compression, fs::path const& target) const
		{
			std::vector<std::unique_ptr<DcmDataset>> datasets = parse();
			return saveParsed(datasets, compression, target);
		}

		static bool saveParsed(std::vector<std::unique_ptr<DcmDataset>>& datasets, int compression, fs::path const& target)
		{
			std::vector<DcmDataset*> raw;
			for (auto& dataset : datasets)
				raw.push_back(dataset.get());
			Dicom::ErrorRecorder recorder;
			return raw.size() == sliceCount &&
			       Dicom::saveDatasets(raw, Filesystem::Url::fromLocalFile(target.string()), recorder,
			                           static_cast<Dicom::Compression>(compression), 90, "", nullptr, true) == 1;
		}

		TestSupport::TempFolder folder{"tessaron-jpegls-bench"};
		std::vector<fs::path> files;
		bool failed = false;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	double processCpuSeconds()
	{
		timespec now{};
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
		return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
	}

	void SaveJpegLs(benchmark::State& state)
	{
		Material const& m = material();
		int const compression = static_cast<int>(state.range(0));
		double cpu = 0.0;
		for (auto _ : state)
		{
			state.PauseTiming();
			// The earlier round's files go untimed: only the save is measured.
			fs::remove_all(m.folder / "saved");
			std::vector<std::unique_ptr<DcmDataset>> datasets = m.parse();
			state.ResumeTiming();
			double const start = processCpuSeconds();
			if (m.failed || !Material::saveParsed(datasets, compression, m.folder / "saved"))
			{
				state.SkipWithError("the writer did not save every slice");
				return;
			}
			cpu += processCpuSeconds() - start;
			state.PauseTiming();
			datasets.clear();
			state.ResumeTiming();
		}
		state.SetItemsProcessed(state.iterations() * sliceCount);
		state.counters["cpuSeconds"] = cpu / static_cast<double>(state.iterations());
	}

	void LoadJpegLs(benchmark::State& state)
	{
		Material const& m = material();
		std::string const folder = (m.folder / std::to_string(state.range(0))).string();
		double cpu = 0.0;
		for (auto _ : state)
		{
			double const start = processCpuSeconds();
			auto cache = std::make_shared<Dicom::DatasetCache>(2048);
			DicomLoader loader(folder, nullptr, cache);
			std::vector<std::unique_ptr<SharedImageSet>> sets = loader.loadImages();
			if (m.failed || sets.size() != 1 || sets[0]->size() != 1 || sets[0]->get(0)->descriptor().slices != sliceCount)
			{
				state.SkipWithError("the folder did not become one volume");
				return;
			}
			benchmark::DoNotOptimize(sets.data());
			sets.clear();
			cpu += processCpuSeconds() - start;
		}
		state.SetItemsProcessed(state.iterations() * sliceCount);
		state.counters["cpuSeconds"] = cpu / static_cast<double>(state.iterations());
	}
}

BENCHMARK(SaveJpegLs)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(LoadJpegLs)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
