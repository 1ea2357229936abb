// The parse of many small slices' headers on one thread and on several, wall and processor time.
//
// 2,000 CT slices of 256 x 256 (TESSARON_BENCH_SLICES scales them as LoadAgainstGdcm does: 2,000
// for its 512), written once into a temporary folder; every header is parsed up to its Pixel Data
// by `threads` threads that each take the next file:
//
//   DcmtkFromMemory   DCMTK's parser alone, over the file's first 4 KiB already in memory
//   PluginFromFile    the plug-in's road of a folder load: open, the 4 KiB head read, the parse
//                     through the plug-in's stream (these slices are plain files, read past
//                     DCMTK's parser loop), the file's stamp compared at the end
//
// Time is the wall time of a parse of every file; CPU is the process's processor time for it, all
// threads together. DCMTK reads its global switches and its dictionary under process-wide locks
// several times for every element it parses; on several threads at once the locks move between
// the processors, so the processor time grows with the threads much faster than the wall time
// falls; the plain read leaves out the loop that takes most of them. The datasets are freed
// outside the timing.

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomOpenedFile.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;

namespace
{
	int sliceCount()
	{
		char const* const scaled = std::getenv("TESSARON_BENCH_SLICES");
		int const slices = scaled ? std::atoi(scaled) : 512;
		return std::max(1, slices) * 2000 / 512;
	}

	struct Material
	{
		TestSupport::TempFolder folder{"tessaron-bench-parse"};
		std::vector<std::string> files;
		std::vector<std::string> heads;

		Material()
		{
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(256, 256, sliceCount());
			spec.seedUids(2561);
			for (std::filesystem::path const& file : TestSupport::writeSeries(spec, folder.path()))
			{
				files.push_back(file.string());
				std::string head(Dicom::Utils::OpenedFile::parseHeadBytes, '\0');
				std::ifstream in(file, std::ios::binary);
				in.read(head.data(), static_cast<std::streamsize>(head.size()));
				head.resize(static_cast<std::size_t>(in.gcount()));
				heads.push_back(std::move(head));
			}
		}
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	bool parseFromMemory(DcmFileFormat& format, std::string const& head)
	{
		DcmInputBufferStream stream;
		stream.setBuffer(head.data(), static_cast<offile_off_t>(head.size()));
		stream.setEos();
		format.transferInit();
		OFCondition const condition = format.readUntilTag(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DCM_PixelData);
		format.transferEnd();
		return condition.good();
	}

	bool parseFromFile(DcmFileFormat& format, std::string const& path)
	{
		Dicom::Utils::OpenedFile const file(path, Dicom::Utils::OpenedFile::parseHeadBytes);
		return Dicom::Utils::parseFileKeepingLargeValues(format, file).good();
	}

	void parseAll(benchmark::State& state, bool fromFile)
	{
		Dicom::Utils::routeDcmLogToHost();
		Material& m = material();
		std::size_t const count = m.files.size();
		int const threads = static_cast<int>(state.range(0));
		std::vector<std::unique_ptr<DcmFileFormat>> parsed(count);
		for (auto _ : state)
		{
			std::atomic<std::size_t> next{0};
			std::atomic<bool> failed{false};
			auto const work = [&] {
				for (std::size_t i = next++; i < count; i = next++)
				{
					parsed[i] = std::make_unique<DcmFileFormat>();
					if (!(fromFile ? parseFromFile(*parsed[i], m.files[i]) : parseFromMemory(*parsed[i], m.heads[i])))
						failed = true;
				}
			};
			std::vector<std::thread> others;
			for (int k = 1; k < threads; ++k)
				others.emplace_back(work);
			work();
			for (std::thread& thread : others)
				thread.join();
			state.PauseTiming();
			if (failed)
				state.SkipWithError("a header did not parse");
			for (auto& format : parsed)
				format.reset();
			state.ResumeTiming();
		}
		state.SetLabel(std::to_string(count) + " headers");
	}

	void DcmtkFromMemory(benchmark::State& state) { parseAll(state, false); }
	void PluginFromFile(benchmark::State& state) { parseAll(state, true); }

	void threadCounts(benchmark::internal::Benchmark* b)
	{
		b->ArgName("threads");
		for (int threads : {1, 2, 3, 4, 8})
			if (threads == 1 || threads <= static_cast<int>(std::thread::hardware_concurrency()))
				b->Arg(threads);
	}
}

BENCHMARK(DcmtkFromMemory)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(PluginFromFile)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

BENCHMARK_MAIN();
