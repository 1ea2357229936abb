// The peak memory of a series some of whose files are found damaged while their pixels are read,
// against the same series intact, in every syntax the writer saves: the files leave by name and the
// series is built once more from the frames already read, in the memory they were read into.
//
// The folders: 300 synthetic CT slices of 512 x 512, 16-bit unsigned, a smooth pattern with noise in
// the low bits (a 150 MiB volume), saved by Dicom::saveDatasets with each compression 0 to 9 once per
// run; beside each, copies with one damaged file (slice 150) and with 20 (every 15th slice, from 7
// on), the other files hard links to the intact ones. How a file is damaged depends on its syntax
// (`damages`): an uncompressed file is cut at 60 % of its length, a deflated one too (its stream then
// ends before its pixels do), a JPEG or JPEG-LS frame has its scan overwritten from its middle on, a
// JPEG 2000 code stream all but its start marker.
//
//   LeavingFilesPeak/C/0    DicomLoader over the intact folder of compression C (a cache of its own,
//                           made anew for every iteration), then loadImages.
//   LeavingFilesPeak/C/1    the same over the folder with one damaged file.
//   LeavingFilesPeak/C/20   the same over the folder with 20 damaged files.
//
// Counters: peakRss/volume, the kernel's high-water mark of resident memory (reset per iteration
// through /proc/self/clear_refs) above the resident size before the iteration, over the bytes of the
// intact load's images; volumeMiB, the bytes of the load's own images. For the damaged folders also
// peakBeyondIntact/volume (the peak less the intact load's of the same compression, over the same
// bytes) and goalMet (1 when that is at most 0.15); leftWhileRead, 1 when the files left the series
// while their pixels were read (the road measured here), 0 when the parse refused them already (the
// series is then built once, as an intact one is); and slicesLoaded, which must be 300 less the
// damaged files' count (else the run is reported as an error: the whole series failed, or the
// damage went unseen).

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomExport.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPlugin.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "MemoryCounters.h"
#include "SyntheticCt.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;
using Tessaron::Benchmarks::ctPattern;

namespace
{
	constexpr int sliceCount = 300;
	constexpr double goal = 0.15;

	/// Cuts the file to `fraction` of its length.
	bool cutFile(fs::path const& file, double fraction)
	{
		std::error_code error;
		std::uintmax_t const size = fs::file_size(file, error);
		if (error || size == 0)
			return false;
		fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(size) * fraction), error);
		return !error;
	}

	/// Overwrites the file's compressed frame from `from` (a part of its length) on with a pattern no
	/// decoder takes for code: markers where entropy-coded data or marker segments should be.
	bool damageFrame(fs::path const& file, double from)
	{
		fs::path const changed = file.string() + ".changed";
		try
		{
			TestSupport::writeChangedFragment(file, changed, [from](std::vector<std::uint8_t>& bytes) {
				auto const start = std::max<std::size_t>(2, static_cast<std::size_t>(static_cast<double>(bytes.size()) * from));
				for (std::size_t k = start; k + 2 < bytes.size(); k += 2)
				{
					bytes[k] = 0xFF;
					bytes[k + 1] = static_cast<std::uint8_t>(0xD0 + (k / 2) % 8);   // restart markers out of place
				}
			});
		}
		catch (std::exception const&)
		{
			return false;
		}
		std::error_code error;
		fs::rename(changed, file, error);
		return !error;
	}

	/// The scan of the frame overwritten from its middle on.
	bool scanDamaged(fs::path const& file) { return damageFrame(file, 0.5); }

	/// How a file of each compression is damaged so that it is found while its pixels are read.
	std::map<int, std::function<bool(fs::path const&)>> const damages = {
	    {0, [](fs::path const& file) { return cutFile(file, 0.6); }},
	    {1, [](fs::path const& file) { return cutFile(file, 0.6); }},
	    {2, [](fs::path const& file) { return TestSupport::damageDeflatedFile(file, TestSupport::DeflatedDamage::CutShort); }},
	    {3, [](fs::path const& file) { return cutFile(file, 0.6); }},
	    {4, scanDamaged},
	    {5, scanDamaged},
	    {6, scanDamaged},
	    {7, scanDamaged},
	    // OpenJPEG decodes over much damage to a tile's data: the code stream is overwritten from
	    // right after its start marker, so that its header cannot be read.
	    {8, [](fs::path const& file) { return damageFrame(file, 0.0); }},
	    {9, [](fs::path const& file) { return damageFrame(file, 0.0); }},
	};

	std::vector<int> damagedSlices(int count)
	{
		if (count == 1)
			return {sliceCount / 2};
		std::vector<int> slices;
		for (int k = sliceCount / count / 2; k < sliceCount && static_cast<int>(slices.size()) < count; k += sliceCount / count)
			slices.push_back(k);
		return slices;
	}

	struct Material
	{
		Material()
		{
			GlobalSettings::setStoragePath(Filesystem::Path((folder / "settings.json").string()));
			Dicom::registerCodecs();
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(512, 512, sliceCount);
			spec.seedUids(5740);
			spec.isSigned = false;
			spec.pattern = ctPattern;
			files = TestSupport::writeSeries(spec, folder / "source");
		}

		/// The folder of compression `compression` with `damaged` damaged files, made on first use;
		/// "" with `problem` set when it cannot be made.
		fs::path folderOf(int compression, int damaged, std::string& problem)
		{
			fs::path const intact = folder / std::to_string(compression) / "0";
			if (!fs::exists(intact) && !save(compression, intact))
			{
				problem = "the writer did not save every slice";
				return {};
			}
			if (damaged == 0)
				return intact;
			fs::path const target = folder / std::to_string(compression) / std::to_string(damaged);
			if (fs::exists(target))
				return target;
			std::vector<fs::path> saved;
			for (fs::directory_entry const& entry : fs::directory_iterator(intact))
				saved.push_back(entry.path());
			std::sort(saved.begin(), saved.end());
			fs::create_directories(target);
			std::vector<int> const slices = damagedSlices(damaged);
			for (std::size_t k = 0; k < saved.size(); ++k)
			{
				fs::path const copy = target / saved[k].filename();
				if (std::find(slices.begin(), slices.end(), static_cast<int>(k)) == slices.end())
				{
					fs::create_hard_link(saved[k], copy);
					continue;
				}
				fs::copy_file(saved[k], copy);
				if (!damages.at(compression)(copy))
				{
					problem = "could not damage " + copy.string();
					return {};
				}
			}
			return target;
		}

		bool save(int compression, fs::path const& target) const
		{
			std::vector<std::unique_ptr<DcmDataset>> datasets;
			std::vector<DcmDataset*> raw;
			for (fs::path const& file : files)
			{
				DcmFileFormat format;
				if (format.loadFile(file.string().c_str()).bad())
					return false;
				format.loadAllDataIntoMemory();
				datasets.emplace_back(format.getAndRemoveDataset());
				raw.push_back(datasets.back().get());
			}
			Dicom::ErrorRecorder recorder;
			return Dicom::saveDatasets(raw, Filesystem::Url::fromLocalFile(target.string()), recorder,
			                           static_cast<Dicom::Compression>(compression), 90, "", nullptr, true) == 1 &&
			       std::distance(fs::directory_iterator(target), fs::directory_iterator()) == sliceCount;
		}

		TestSupport::TempFolder folder{"tessaron-leaving-peak-bench"};
		std::vector<fs::path> files;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	struct Intact
	{
		double peakRss = 0.0;
		double volumeBytes = 0.0;
	};
	std::map<int, Intact> g_intact;

	void LeavingFilesPeak(benchmark::State& state)
	{
		int const compression = static_cast<int>(state.range(0));
		int const damaged = static_cast<int>(state.range(1));
		std::string problem;
		fs::path const folder = material().folderOf(compression, damaged, problem);
		if (folder.empty())
		{
			state.SkipWithError(problem.c_str());
			return;
		}
		double peakRss = 0.0;
		double volumeBytes = 0.0;
		int slices = 0;
		bool leftOut = false;
		for (auto _ : state)
		{
			malloc_trim(0);
			MemoryCounters::PeakRss const rss;
			{
				DicomLoader loader(folder.string(), nullptr, std::make_shared<Dicom::DatasetCache>(2048));
				loader.registerErrorHandler([&leftOut](Dicom::Error const& error) {
					leftOut = leftOut || error.message.find(" left out of series ") != std::string::npos;
				});
				std::vector<std::unique_ptr<SharedImageSet>> const sets = loader.loadImages();
				volumeBytes = 0.0;
				slices = 0;
				for (std::unique_ptr<SharedImageSet> const& set : sets)
					for (int k = 0; k < set->size(); ++k)
					{
						volumeBytes += static_cast<double>(set->mem(k)->byteSize());
						slices += set->mem(k)->slices();
					}
			}
			if (rss.known())
				peakRss = std::max(peakRss, rss.bytes());
		}
		state.counters["slicesLoaded"] = slices;
		if (slices != sliceCount - damaged)
		{
			std::string const error = std::to_string(slices) + " slices loaded where " + std::to_string(sliceCount - damaged) +
			                          " should: the damaged files did not leave as they should";
			state.SkipWithError(error.c_str());
			return;
		}
		if (damaged > 0)
			state.counters["leftWhileRead"] = leftOut ? 1 : 0;
		state.counters["volumeMiB"] = volumeBytes / 1048576.0;
		if (damaged == 0)
		{
			g_intact[compression] = {peakRss, volumeBytes};
			state.counters["peakRss/volume"] = peakRss / volumeBytes;
			return;
		}
		auto const intact = g_intact.find(compression);
		if (intact == g_intact.end())
			return;
		double const beyond = (peakRss - intact->second.peakRss) / intact->second.volumeBytes;
		state.counters["peakRss/volume"] = peakRss / intact->second.volumeBytes;
		state.counters["peakBeyondIntact/volume"] = beyond;
		state.counters["goalMet"] = beyond <= goal ? 1 : 0;
	}

	void arguments(benchmark::internal::Benchmark* benchmark)
	{
		for (int compression = 0; compression <= 9; ++compression)
			for (int damaged : {0, 1, 20})
				benchmark->Args({compression, damaged});
	}
}

BENCHMARK(LeavingFilesPeak)->Apply(arguments)->ArgNames({"compression", "damaged"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
