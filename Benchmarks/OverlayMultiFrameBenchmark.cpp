// Overlays of a multi-frame object: loading one enhanced CT of 256 x 256 frames whose overlay
// group 6000 holds one 256 x 256 bitmap per frame (Number of Frames in Overlay = frames), through a
// DicomLoader whose registry runs only the overlay extension (second argument 1) or no extension
// at all (0, the baseline of the same load without overlays), for 16, 32, 64 and 128 frames.
//
// The object is built in memory once per frame count, outside the timing; each iteration loads a
// fresh copy of it, so the figures are the loader's and the extension's.
//
// Counters: bitmaps/frame is the number of overlay bitmaps the image set ends with per frame (1
// when every overlay frame is decoded once); ms/frame the load time per frame; the memory comes
// from a counting operator new (every C++ allocation of the process) as live bytes above the level
// before the iteration: peakKiB/frame the high-water mark and keptKiB/frame what the loaded set
// holds, each per frame. The overlays' own cost is the difference between a row and its baseline
// row: linear in frames means that difference per frame stays flat as the frame count grows.

#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomOverlayExtension.h>

#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdatset.h>

#include "MemoryCounters.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;

namespace
{
	constexpr int side = 256;

	/// The object of `frames` frames, built once per count: overlay frame f has a diagonal line
	/// starting at column f, so no two frames are alike.
	DcmDataset const& object(int frames)
	{
		static std::map<int, std::unique_ptr<DcmDataset>> built;
		std::unique_ptr<DcmDataset>& entry = built[frames];
		if (entry)
			return *entry;
		TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(side, side, frames);
		spec.image.seedUids(static_cast<std::uint64_t>(frames));
		spec.image.extra = [frames](DcmDataset& d, int) {
			std::size_t const bitsPerFrame = std::size_t(side) * side;
			std::vector<Uint16> words(bitsPerFrame * static_cast<std::size_t>(frames) / 16, 0);
			for (int f = 0; f < frames; ++f)
				for (int row = 0; row < side; ++row)
				{
					std::size_t const bit = bitsPerFrame * static_cast<std::size_t>(f) + static_cast<std::size_t>(row) * side +
					                        static_cast<std::size_t>((row + f) % side);
					words[bit / 16] = static_cast<Uint16>(words[bit / 16] | (1u << (bit % 16)));
				}
			Sint16 const origin[2] = {1, 1};
			d.putAndInsertUint16(DcmTag(0x6000, 0x0010, EVR_US), side);
			d.putAndInsertUint16(DcmTag(0x6000, 0x0011, EVR_US), side);
			d.putAndInsertString(DcmTag(0x6000, 0x0015, EVR_IS), std::to_string(frames).c_str());
			d.putAndInsertString(DcmTag(0x6000, 0x0040, EVR_CS), "G");
			d.putAndInsertSint16Array(DcmTag(0x6000, 0x0050, EVR_SS), origin, 2);
			d.putAndInsertUint16Array(DcmTag(0x6000, 0x3000, EVR_OW), words.data(), static_cast<unsigned long>(words.size()));
		};
		entry = TestSupport::makeMultiFrameDataset(spec);
		return *entry;
	}

	void OverlaysOfMultiFrameObject(benchmark::State& state)
	{
		int const frames = static_cast<int>(state.range(0));
		bool const overlays = state.range(1) != 0;
		DcmDataset const& source = object(frames);
		double seconds = 0.0;
		double peak = 0.0;
		double kept = 0.0;
		int bitmaps = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			auto dataset = std::make_shared<DcmDataset>(source);
			std::shared_ptr<Dicom::IOD_Registry> registry = Dicom::IOD_Registry::createEmpty();
			if (overlays)
				registry->addExtension(std::make_unique<Dicom::OverlayExtension>());
			std::int64_t const base = MemoryCounters::liveBytes.load();
			MemoryCounters::peakBytes.store(base);
			state.ResumeTiming();

			auto const start = std::chrono::steady_clock::now();
			std::vector<std::unique_ptr<SharedImageSet>> sets;
			{
				DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{dataset}, nullptr, std::vector<std::string>(), registry);
				dataset.reset();
				sets = loader.loadImages();
			}
			seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

			state.PauseTiming();
			peak = std::max(peak, static_cast<double>(MemoryCounters::peakBytes.load() - base));
			kept = std::max(kept, static_cast<double>(MemoryCounters::liveBytes.load() - base));
			auto const* component = sets.size() == 1 ? sets[0]->components().get<Dicom::OverlayDataComponent>() : nullptr;
			if (sets.size() != 1 || (overlays && !component))
			{
				state.SkipWithError("the object did not load with its overlays");
				return;
			}
			bitmaps = component ? component->numOverlays() : 0;
			sets.clear();
			state.ResumeTiming();
		}
		double const iterations = static_cast<double>(state.iterations());
		state.counters["frames"] = frames;
		state.counters["bitmaps"] = bitmaps;
		state.counters["bitmaps/frame"] = static_cast<double>(bitmaps) / frames;
		state.counters["ms/frame"] = seconds * 1000.0 / iterations / frames;
		state.counters["peakKiB/frame"] = peak / 1024.0 / frames;
		state.counters["keptKiB/frame"] = kept / 1024.0 / frames;
	}
}

BENCHMARK(OverlaysOfMultiFrameObject)
    ->ArgsProduct({{16, 32, 64, 128}, {0, 1}})
    ->ArgNames({"frames", "overlays"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
