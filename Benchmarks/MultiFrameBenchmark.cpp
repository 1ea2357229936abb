// Enhanced multi-frame objects: loading into one image set and saving it again, against dcm2niix
// on the same file, with the resident memory a load needs.
//
// The objects:
//   real176      nibabel's Philips enhanced MR (176 frames of 256 x 256, 16-bit; 23 MB), unpacked
//                from the Debian package's gzipped copy with zlib into a temporary folder.
//   synthetic N  Enhanced MR objects of N = 200, 400 and 800 frames of 256 x 256, 16-bit, written
//                with DCMTK by the test fixtures: shared pixel measures, orientation and rescale;
//                per frame a plane position, frame content with dimension index values and a few
//                MR-like per-frame items, so the per-frame functional groups grow with N as they
//                do in scanner output.
//   small N      the same with N = 1000, 2000 and 4000 frames of 32 x 32: the per-frame
//                bookkeeping (functional groups, extensions, the tag store) outweighs the pixels,
//                so anything that grows faster than the frames shows here first.
//
//   Dcm2niix       /usr/bin/dcm2niix -z n over the folder holding the real file (a separate
//                  process, its output into a scratch folder); the reference for the real load.
//   Load/frames:<N>/side:<S>  DicomLoader over the file with a DatasetCache made anew every iteration (every
//                  file is parsed), then loadImages into one volume; 176 is the real file. Counters:
//                  msPerFrame; peakRss/volume, the kernel's high-water mark of resident memory
//                  during the iteration (reset through /proc/self/clear_refs) minus the resident
//                  size before it, over the decoded volume (rows x columns x frames x 2 bytes);
//                  peakRssMB the same difference in MiB; xDcm2niix (real file only), the load's
//                  time over Dcm2niix's of the same run.
//   SaveFile/..., SaveFolder/...  the loaded image set written by a new DicomWriter per
//                  iteration as one enhanced file or as a folder of one file per frame. Counter
//                  xLoad: the save's time over the load's time of the same object in this run.
//
// Linearity in frames shows in msPerFrame and peakRss/volume staying flat from 200 to 800 frames
// and from 1000 to 4000 small frames.

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomWriter.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include "MemoryCounters.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <malloc.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	constexpr int realFrames = 176;
	/// Side of the frames of the metadata-heavy objects, where per-frame bookkeeping dominates.
	constexpr int smallSide = 32;
	constexpr char const* dcm2niix = "/usr/bin/dcm2niix";

	double secondsOf(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

	/// Unpacks a gzipped file with zlib; false when it cannot be read.
	bool gunzip(fs::path const& source, fs::path const& target)
	{
		gzFile in = gzopen(source.string().c_str(), "rb");
		if (!in)
			return false;
		std::ofstream out(target, std::ios::binary);
		std::vector<char> buffer(1 << 20);
		int read = 0;
		while ((read = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
			out.write(buffer.data(), read);
		bool const ok = read == 0 && gzclose(in) == Z_OK && static_cast<bool>(out);
		return ok;
	}

	TestSupport::MultiFrameSpec syntheticSpec(int frames, int side)
	{
		TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedMR(side, side, frames);
		spec.image.seedUids(static_cast<std::uint64_t>(frames));
		spec.perFrameExtra = [](DcmItem& item, int frame) {
			DcmItem& timing = TestSupport::appendItem(item, DCM_MRTimingAndRelatedParametersSequence);
			timing.putAndInsertString(DCM_RepetitionTime, "8.1");
			timing.putAndInsertString(DCM_FlipAngle, "8");
			DcmItem& echo = TestSupport::appendItem(item, DCM_MREchoSequence);
			echo.putAndInsertString(DCM_EffectiveEchoTime, "3.7");
			DcmItem& voi = TestSupport::appendItem(item, DCM_FrameVOILUTSequence);
			voi.putAndInsertString(DCM_WindowCenter, std::to_string(500 + frame % 7).c_str());
			voi.putAndInsertString(DCM_WindowWidth, "1000");
			DcmItem& anatomy = TestSupport::appendItem(item, DCM_FrameAnatomySequence);
			anatomy.putAndInsertString(DCM_FrameLaterality, "U");
		};
		return spec;
	}

	struct Material
	{
		Material()
		{
			GlobalSettings::setStoragePath(Filesystem::Path((folder / "settings.json").string()));
			fs::path const packed = TestSupport::nibabelDataDir() / "philips_mprage.dcm.gz";
			fs::create_directories(folder / "real");
			if (!TestSupport::nibabelDataDir().empty() && gunzip(packed, folder / "real" / "philips_mprage.dcm"))
				files[{realFrames, 256}] = folder / "real" / "philips_mprage.dcm";
			for (int frames : {200, 400, 800})
				files[{frames, 256}] = TestSupport::writeMultiFrame(syntheticSpec(frames, 256), folder / ("synthetic" + std::to_string(frames) + ".dcm"));
			for (int frames : {1000, 2000, 4000})
				files[{frames, smallSide}] =
				    TestSupport::writeMultiFrame(syntheticSpec(frames, smallSide), folder / ("small" + std::to_string(frames) + ".dcm"));
		}

		TestSupport::TempFolder folder{"tessaron-multiframe-bench"};
		/// By frame count and frame side.
		std::map<std::pair<int, int>, fs::path> files;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	/// Seconds of one dcm2niix run and of one load per object, in this run (0 until measured).
	double g_dcm2niixSeconds = 0.0;
	std::map<std::pair<int, int>, double> g_loadSeconds;

	std::vector<std::unique_ptr<SharedImageSet>> load(fs::path const& file)
	{
		auto cache = std::make_shared<Dicom::DatasetCache>(2048);
		DicomLoader loader(file.string(), nullptr, cache);
		return loader.loadImages();
	}

	bool isVolume(std::vector<std::unique_ptr<SharedImageSet>> const& sets, int frames)
	{
		return sets.size() == 1 && sets[0]->size() == 1 && sets[0]->get(0)->descriptor().slices == frames;
	}

	fs::path const* fileOf(benchmark::State& state, int frames, int side = 256)
	{
		auto const found = material().files.find({frames, side});
		if (found == material().files.end())
		{
			state.SkipWithError("nibabel's philips_mprage.dcm.gz is missing (scripts/install-deps.sh installs python3-nibabel)");
			return nullptr;
		}
		return &found->second;
	}

	double runDcm2niix()
	{
		fs::path const output = material().folder / "dcm2niix";
		fs::remove_all(output);
		fs::create_directories(output);
		std::string const command = std::string(dcm2niix) + " -z n -o '" + output.string() + "' '" +
		                            (material().folder / "real").string() + "' > /dev/null 2>&1";
		auto const start = std::chrono::steady_clock::now();
		int const status = std::system(command.c_str());
		double const seconds = secondsOf(std::chrono::steady_clock::now() - start);
		return status == 0 ? seconds : -1.0;
	}

	void Dcm2niix(benchmark::State& state)
	{
		if (!fileOf(state, realFrames))
			return;
		if (!fs::exists(dcm2niix))
		{
			state.SkipWithError("dcm2niix is missing (scripts/install-deps.sh installs it)");
			return;
		}
		double total = 0.0;
		for (auto _ : state)
		{
			double const seconds = runDcm2niix();
			if (seconds < 0.0)
			{
				state.SkipWithError("dcm2niix failed");
				return;
			}
			total += seconds;
		}
		g_dcm2niixSeconds = total / static_cast<double>(state.iterations());
	}

	void Load(benchmark::State& state)
	{
		int const frames = static_cast<int>(state.range(0));
		int const side = static_cast<int>(state.range(1));
		fs::path const* file = fileOf(state, frames, side);
		if (!file)
			return;
		double const volumeBytes = double(side) * side * 2.0 * frames;

		double total = 0.0;
		double peakRss = 0.0;
		bool rssKnown = true;
		for (auto _ : state)
		{
			malloc_trim(0);
			MemoryCounters::PeakRss const rss;
			rssKnown = rss.known() && rssKnown;
			auto const start = std::chrono::steady_clock::now();
			{
				std::vector<std::unique_ptr<SharedImageSet>> sets = load(*file);
				if (!isVolume(sets, frames))
				{
					state.SkipWithError("the object did not become one volume of all its frames");
					return;
				}
				if (rssKnown)
					peakRss = std::max(peakRss, rss.bytes());
				benchmark::DoNotOptimize(sets.data());
			}
			total += secondsOf(std::chrono::steady_clock::now() - start);
		}
		double const seconds = total / static_cast<double>(state.iterations());
		g_loadSeconds[{frames, side}] = seconds;
		state.counters["msPerFrame"] = seconds * 1000.0 / frames;
		if (rssKnown)
		{
			state.counters["peakRss/volume"] = peakRss / volumeBytes;
			state.counters["peakRssMB"] = peakRss / (1024.0 * 1024.0);
		}
		if (frames == realFrames && side == 256)
		{
			if (g_dcm2niixSeconds == 0.0)
				g_dcm2niixSeconds = runDcm2niix();
			if (g_dcm2niixSeconds > 0.0)
			{
				state.counters["dcm2niixMs"] = g_dcm2niixSeconds * 1000.0;
				state.counters["xDcm2niix"] = seconds / g_dcm2niixSeconds;
			}
		}
	}

	void save(benchmark::State& state, Dicom::ExportFileType type)
	{
		int const frames = static_cast<int>(state.range(0));
		int const side = static_cast<int>(state.range(1));
		fs::path const* file = fileOf(state, frames, side);
		if (!file)
			return;
		std::vector<std::unique_ptr<SharedImageSet>> sets = load(*file);
		if (!isVolume(sets, frames))
		{
			state.SkipWithError("the object did not become one volume of all its frames");
			return;
		}
		if (g_loadSeconds.count({frames, side}) == 0)
		{
			// Run alone (filtered): measure the reference here.
			auto const start = std::chrono::steady_clock::now();
			load(*file);
			g_loadSeconds[{frames, side}] = secondsOf(std::chrono::steady_clock::now() - start);
		}

		fs::path const target = material().folder / (type == Dicom::ExportFileType::File ? "saved.dcm" : "saved");
		double total = 0.0;
		for (auto _ : state)
		{
			fs::remove_all(target);
			auto const start = std::chrono::steady_clock::now();
			{
				DicomWriter writer(sets[0].get(), type);
				if (!writer.save(target.string()))
				{
					state.SkipWithError("the writer failed");
					return;
				}
				if (writer.datasets().size() != (type == Dicom::ExportFileType::File ? 1u : static_cast<std::size_t>(frames)))
				{
					state.SkipWithError("unexpected number of datasets written");
					return;
				}
			}
			total += secondsOf(std::chrono::steady_clock::now() - start);
		}
		double const seconds = total / static_cast<double>(state.iterations());
		state.counters["msPerFrame"] = seconds * 1000.0 / frames;
		state.counters["xLoad"] = seconds / g_loadSeconds[{frames, side}];
		fs::remove_all(target);
	}

	void SaveFile(benchmark::State& state) { save(state, Dicom::ExportFileType::File); }
	void SaveFolder(benchmark::State& state) { save(state, Dicom::ExportFileType::Folder); }
}

BENCHMARK(Dcm2niix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
void objects(benchmark::internal::Benchmark* benchmark)
{
	benchmark->ArgNames({"frames", "side"});
	for (int frames : {realFrames, 200, 400, 800})
		benchmark->Args({frames, 256});
	for (int frames : {1000, 2000, 4000})
		benchmark->Args({frames, smallSide});
}

BENCHMARK(Load)->Apply(objects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(SaveFile)->Apply(objects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SaveFolder)->Apply(objects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
