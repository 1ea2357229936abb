// Loading and saving a large series through the plug-in, side by side with GDCM and DCMTK doing
// the same job in the same run; each road runs in a child process of its own (PeerRuns.h), so
// that CPU time and peak memory belong to that road alone.
//
// The series: 512 synthetic CT slices of 512 x 512, 16-bit signed, Explicit VR Little Endian (the
// volume is 256 MiB), written once per run into a temporary folder; after the first run the files
// sit in the page cache, so the figures compare the roads, not the disk.
//
//   LoadAgainstGdcm      whole processes as a user times them, alternating over the same files:
//                        `tessaron load` (default "cacheSize", and cacheSize=0) against GDCM's
//                        program (tessaron-gdcm-peer load: gdcm::IPPSorter over the files, then one
//                        gdcm::ImageReader per file decoding into its place in one buffer), on the
//                        512 slices and on 2,000 slices of 256 x 256. Ours includes start-up, the
//                        printout with its statistics of every value, and exit; GDCM computes
//                        nothing. Ratios: CPU and wall time ours/GDCM (goals <= 1.5x and <= 0.7x
//                        on 8 cores); peak memory against GDCM's peak + our start-up beyond
//                        GDCM's + what the cache keeps per file.
//   FolderSaveAgainstDcmtk  a loaded set saved as a folder of Explicit VR Little Endian files.
//                        ours: the plug-in's folder writer (as `tessaron save --folder` makes it)
//                        with the set its reader loaded, the reader kept alive as the command
//                        keeps it. DCMTK: the same files parsed whole beforehand, then a
//                        DcmFileFormat::saveFile loop (in tessaron-dcmtk-peer, DcmtkPeer/).
//                        Ratios: wall ours/DCMTK (goal <= 1.5x);
//                        peak memory beyond the loaded state, in slices of 512 KiB (goal <= 8).
//                        Like with like, since ours makes every file durable and DCMTK's loop
//                        syncs nothing: ours with every sync call a no-op (the shim
//                        tessaron-no-sync preloaded) against DCMTK's loop, and ours against DCMTK's
//                        loop syncing each file after its saveFile and the folder at the end.
//                        For reference also against DCMTK re-writing the folder file by file
//                        (loadFile and saveFile of each in turn, the parse included). Before each
//                        run the previous output is removed and `sync` run, untimed.
//   CompressedSaveAgainstPeers  the same with JPEG-LS lossless (ours compression=6; DCMTK's
//                        dcmjpls encoder, GDCM's beside it) and JPEG 2000 lossless (ours
//                        compression=9; GDCM's gdcm::ImageChangeTransferSyntax, since DCMTK has
//                        no JPEG 2000 encoder). Ratio: wall ours/peer (goal <= 1.0x).
//   WholeCommandsAgainstPeers  the commands as a user runs them, each a whole process (start-up,
//                        plug-in, printout and exit included), against GDCM's whole peer program
//                        loading the series (tessaron-gdcm-peer load): `tessaron load SERIES`
//                        (goals: CPU <= 0.8x, wall <= 0.5x on 8 cores) and `tessaron save SERIES
//                        TARGET --folder` (goals: wall <= 0.4x, CPU <= 0.8x); `tessaron save
//                        SERIES TARGET.dcm`, one enhanced multi-frame file, against the folder
//                        save (goals: wall <= 1.5x; peak memory <= 1.3x the volume + 40 MiB).
//                        Each figure is printed as its median with its spread over the paired
//                        runs and the machine's load average during them.
//   CompressedLoadsAgainstGdcm  whole `tessaron load` processes (default settings) against GDCM's
//                        whole program (tessaron-gdcm-peer load) on the same files: the series as
//                        written, the plug-in's own copies of it (`tessaron save SERIES TARGET
//                        --folder --write-set compression=N`, made once per run) in JPEG-LS, JPEG
//                        2000 and JPEG lossless slices and deflated slices, and as one Enhanced CT
//                        file in JPEG-LS and JPEG 2000 (GDCM's series reader reads no multi-frame
//                        series: no peer there). Wall time, CPU time and peak memory; the peak
//                        beyond the start-up (`tessaron load` of the 8-slice sample in Data/) is
//                        given as parts of the volume. Goal: the peak within 1.15 x the volume +
//                        the start-up + per loader thread one compressed frame, one decoded frame
//                        and the codec's working memory (JPEG 2000: three frames of 32-bit
//                        samples; JPEG, JPEG-LS: one decoded frame), for deflated slices also one
//                        inflated file. Printed line by line and once more as a Markdown table.
//
// Each ratio is printed on a line of its own with both figures and the goal. Figures are medians
// of TESSARON_BENCH_REPETITIONS paired runs (default 3; 1 for the compressed saves unless set);
// TESSARON_BENCH_SLICES (default 512) shrinks the series for a quick look.

#include "PeerRuns.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomExport.h>
#include <Dicom/DicomPlugin.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	constexpr int rows = 512;
	constexpr int columns = 512;
	constexpr double sliceBytes = rows * columns * 2.0;

	int sliceCount() { return PeerRuns::fromEnvironment("TESSARON_BENCH_SLICES", 512); }
	int repetitions() { return PeerRuns::fromEnvironment("TESSARON_BENCH_REPETITIONS", 3); }
	int compressedRepetitions() { return PeerRuns::fromEnvironment("TESSARON_BENCH_REPETITIONS", 1); }
	double volumeBytes() { return sliceBytes * sliceCount(); }

	// --- the roads, each run in a child -------------------------------------------------------

	/// ours: the folder writer with the set the reader loaded (the reader stays alive, as in
	/// `tessaron save`).
	PeerRuns::Figures saveOurs(fs::path const& folder, fs::path const& target, int slices, int compression)
	{
		TestSupport::TempFolder settings{"tessaron-peer-settings"};
		PeerRuns::usePrivateSettings(settings.path(), 2048);
		Dicom::registerCodecs();
		DicomAlgorithmFactory factory;
		std::unique_ptr<DicomIoAlgorithm> reader = PeerRuns::folderReader(factory);
		if (!reader)
			return PeerRuns::failed("the factory made no folder reader");
		reader->setLocation(folder.string());
		reader->compute();
		OwningDataList const loaded = reader->takeOutput();
		if (PeerRuns::singleVolumeSlices(loaded) != slices)
			return PeerRuns::failed("the folder did not become one volume of every slice");
		malloc_trim(0);  // what the load freed must not hide what the save takes

		PeerRuns::Phase const phase;
		std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("DICOM.DicomIOAlgorithmFolder", DataList({loaded[0]}));
		auto* writer = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
		if (!writer)
			return PeerRuns::failed("the factory made no folder writer");
		writer->setLocation(target.string());
		writer->setCompression(static_cast<Dicom::Compression>(compression));
		writer->compute();
		int const status = writer->status();
		algorithm.reset();
		PeerRuns::Figures figures = phase.finish();
		if (status != 0)
			return PeerRuns::failed("the folder writer failed (status " + std::to_string(status) + ")");
		if (static_cast<int>(PeerRuns::seriesFiles(target).size()) != slices)
			return PeerRuns::failed("the folder writer did not write every slice");
		return figures;
	}

	/// The child side: save-ours SERIES SLICES TARGET COMPRESSION.
	int runRole(std::vector<std::string> const& arguments)
	{
		std::string const role = arguments.empty() ? std::string() : arguments[0];
		if (role == "save-ours" && arguments.size() == 5)
			return PeerRuns::report(
			    saveOurs(arguments[1], arguments[3], std::atoi(arguments[2].c_str()), std::atoi(arguments[4].c_str())));
		return PeerRuns::report(PeerRuns::failed("unknown child role or wrong arguments: " + role));
	}

	// --- the benchmarks, in the parent --------------------------------------------------------

	struct Material
	{
		Material()
		{
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(rows, columns, sliceCount());
			spec.seedUids(5121);
			TestSupport::writeSeries(spec, series());
			// Written back before any run: a writeback during the runs would slow whichever side
			// reads first.
			::sync();
		}

		fs::path series() const { return folder / "ct"; }

		TestSupport::TempFolder folder{"tessaron-peer-bench"};
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	/// This program as a child in `role` over the series, with more arguments after the slice count.
	std::vector<std::string> ours(std::string const& role, std::vector<std::string> const& more)
	{
		std::vector<std::string> argv{PeerRuns::ownProgram().string(), PeerRuns::childFlag, role, material().series().string(),
		                              std::to_string(sliceCount())};
		argv.insert(argv.end(), more.begin(), more.end());
		return argv;
	}

	/// A peer program built beside this one (tessaron-gdcm-peer, tessaron-dcmtk-peer) over the series.
	std::vector<std::string> peer(char const* program, std::string const& verb, std::vector<std::string> const& more)
	{
		std::vector<std::string> argv{(PeerRuns::ownProgram().parent_path() / program).string(), verb,
		                              material().series().string(), std::to_string(sliceCount())};
		argv.insert(argv.end(), more.begin(), more.end());
		return argv;
	}

	std::vector<std::string> gdcm(std::string const& verb, std::vector<std::string> const& more)
	{
		return peer("tessaron-gdcm-peer", verb, more);
	}

	/// One save child (`run` of the target folder and the option) into a fresh target folder,
	/// removed afterwards.
	template <class Command>
	PeerRuns::Figures timedSave(Command run, std::string const& option, std::vector<std::string> const& environment = {})
	{
		fs::path const target = material().folder / "saved";
		fs::remove_all(target);
		// The previous run's write-back is not charged to this one.
		::sync();
		PeerRuns::Figures const figures = PeerRuns::runChild(run({target.string(), option}), environment);
		fs::remove_all(target);
		return figures;
	}

	std::vector<std::string> saveOursArgs(std::vector<std::string> const& more) { return ours("save-ours", more); }
	std::vector<std::string> saveDcmtkArgs(std::vector<std::string> const& more) { return peer("tessaron-dcmtk-peer", "save", more); }
	std::vector<std::string> saveGdcmArgs(std::vector<std::string> const& more) { return gdcm("save", more); }

	double mib(double bytes) { return bytes / PeerRuns::mebibyte; }

	template <typename... Values>
	std::string formatted(char const* format, Values... values)
	{
		char text[512];
		std::snprintf(text, sizeof(text), format, values...);
		return text;
	}

	bool failedAny(benchmark::State& state, std::vector<PeerRuns::Figures const*> const& runs)
	{
		for (PeerRuns::Figures const* run : runs)
			if (!run->ok)
			{
				state.SkipWithError(run->failure.c_str());
				return true;
			}
		return false;
	}

	/// The command-line host built beside this program, with a private settings file.
	std::vector<std::string> tessaron(std::vector<std::string> const& arguments)
	{
		return PeerRuns::tessaronCommand(material().folder / "settings.json", arguments);
	}

	void WholeCommandsAgainstPeers(benchmark::State& state)
	{
		material();
		fs::path const target = material().folder / "saved-by-command";
		fs::path const oneFile = material().folder / "saved-by-command.dcm";
		for (auto _ : state)
		{
			PeerRuns::PairedRuns load, save, single;
			// Untimed, so that the first timed runs find what later ones find in the page cache.
			PeerRuns::runWholeProcess(gdcm("load", {}));
			PeerRuns::runWholeProcess(tessaron({"load", material().series().string()}));
			for (int k = 0; k < repetitions(); ++k)
			{
				load.noteLoad();
				// The order turns each round, so that neither side always starts after the other's exit.
				if (k % 2 == 0)
					load.peer.push_back(PeerRuns::runWholeProcess(gdcm("load", {})));
				load.ours.push_back(PeerRuns::runWholeProcess(tessaron({"load", material().series().string()})));
				if (k % 2 == 1)
					load.peer.push_back(PeerRuns::runWholeProcess(gdcm("load", {})));
				save.noteLoad();
				save.peer.push_back(load.peer.back());
				fs::remove_all(target);
				save.ours.push_back(PeerRuns::runWholeProcess(tessaron({"save", material().series().string(), target.string(), "--folder"})));
				if (save.ours.back().ok && static_cast<int>(PeerRuns::seriesFiles(target).size()) != sliceCount())
					save.ours.back() = PeerRuns::failed("tessaron save --folder did not write every slice");
				fs::remove_all(target);
				// The one-file save is paired with the folder save of the same round.
				single.noteLoad();
				single.peer.push_back(save.ours.back());
				fs::remove(oneFile);
				single.ours.push_back(PeerRuns::runWholeProcess(tessaron({"save", material().series().string(), oneFile.string()})));
				if (single.ours.back().ok && !fs::is_regular_file(oneFile))
					single.ours.back() = PeerRuns::failed("tessaron save did not write the one file");
				fs::remove(oneFile);
				load.noteLoad();
				save.noteLoad();
				single.noteLoad();
			}
			PeerRuns::Figures const g = PeerRuns::median(load.peer);
			PeerRuns::Figures const l = PeerRuns::median(load.ours);
			PeerRuns::Figures const s = PeerRuns::median(save.ours);
			PeerRuns::Figures const o = PeerRuns::median(single.ours);
			if (failedAny(state, {&g, &l, &s, &o}))
				return;
			PeerRuns::printPairedRatio("tessaron load, CPU ours/GDCM program", load, &PeerRuns::Figures::cpuSeconds, "s", "GDCM", "<= 0.8x");
			PeerRuns::printPairedRatio("tessaron load, wall ours/GDCM program", load, &PeerRuns::Figures::wallSeconds, "s", "GDCM",
			                           "<= 0.5x on 8 cores");
			PeerRuns::printPairedRatio("tessaron save --folder, wall ours/GDCM load", save, &PeerRuns::Figures::wallSeconds, "s", "GDCM",
			                           "<= 0.4x");
			PeerRuns::printPairedRatio("tessaron save --folder, CPU ours/GDCM load", save, &PeerRuns::Figures::cpuSeconds, "s", "GDCM",
			                           "<= 0.8x");
			PeerRuns::printPairedRatio("tessaron save one file, wall ours/save --folder", single, &PeerRuns::Figures::wallSeconds, "s",
			                           "folder", "<= 1.5x");
			double const bound = 1.3 * volumeBytes() + 40.0 * PeerRuns::mebibyte;
			std::printf("%-48s %6.2fx  (ours %8.1f MiB = %.2fx the volume; goal <= 1.0x of %.0f MiB)\n", "tessaron save one file, peak/goal",
			            o.peakBytes / bound, mib(o.peakBytes), o.peakBytes / volumeBytes(), mib(bound));
			std::fflush(stdout);
			state.counters["load cpu/gdcm"] = l.cpuSeconds / g.cpuSeconds;
			state.counters["load wall/gdcm"] = l.wallSeconds / g.wallSeconds;
			state.counters["save wall/gdcm"] = s.wallSeconds / g.wallSeconds;
			state.counters["save cpu/gdcm"] = s.cpuSeconds / g.cpuSeconds;
			state.counters["oneFile wall/folder"] = o.wallSeconds / s.wallSeconds;
			state.counters["oneFile peak/volume"] = o.peakBytes / volumeBytes();
		}
	}

	/// The many small slices of LoadAgainstGdcm: 2,000 of 256 x 256 (256 MiB, scaled with
	/// TESSARON_BENCH_SLICES), made on first use beside the series.
	int smallSliceCount() { return sliceCount() * 2000 / 512; }

	fs::path const& smallSlicesSeries()
	{
		static fs::path const folder = [] {
			fs::path const path = material().folder / "ct-small";
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(256, 256, smallSliceCount());
			spec.seedUids(2561);
			TestSupport::writeSeries(spec, path);
			::sync();
			return path;
		}();
		return folder;
	}

	/// The GDCM peer program built beside this one.
	std::string gdcmProgram() { return (PeerRuns::ownProgram().parent_path() / "tessaron-gdcm-peer").string(); }

	/// The sample series of the source tree (8 slices of 64 x 64): its load is the start-up.
	fs::path startupSample() { return fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT"; }

	/// `tessaron load` against GDCM's series-reader program, whole processes alternating over the
	/// same files (range 0: the 512 slices of 512 x 512; 1: 2,000 slices of 256 x 256), ours with
	/// the default cache and with cacheSize=0. Our figures include start-up, the printout with its
	/// statistics of every value, and exit; GDCM's program reads the files into one buffer and
	/// computes nothing. The peak's goal: GDCM's peak, plus what our start-up takes beyond GDCM's
	/// (each loading the 8-slice sample), plus what the cache keeps per file (the default cache's
	/// peak less cacheSize=0's).
	void LoadAgainstGdcm(benchmark::State& state)
	{
		bool const small = state.range(0) == 1;
		fs::path const series = small ? smallSlicesSeries() : material().series();
		int const slices = small ? smallSliceCount() : sliceCount();
		std::vector<std::string> const gdcmLoad{gdcmProgram(), "load", series.string(), std::to_string(slices)};
		std::vector<std::string> const oursLoad = tessaron({"load", series.string()});
		std::vector<std::string> const oursUncached = tessaron({"--setting", "cacheSize=0", "load", series.string()});
		std::vector<std::string> const startupOurs = tessaron({"load", startupSample().string()});
		std::vector<std::string> const startupGdcm{gdcmProgram(), "load", startupSample().string(), "8"};
		std::string const what = formatted("%d slices of %d x %d", slices, small ? 256 : rows, small ? 256 : columns);
		for (auto _ : state)
		{
			PeerRuns::PairedRuns const startup = PeerRuns::alternatingWholeProcesses(startupOurs, startupGdcm, repetitions());
			PeerRuns::PairedRuns const cached = PeerRuns::alternatingWholeProcesses(oursLoad, gdcmLoad, repetitions());
			PeerRuns::PairedRuns const uncached = PeerRuns::alternatingWholeProcesses(oursUncached, gdcmLoad, repetitions());
			PeerRuns::Figures const so = PeerRuns::median(startup.ours);
			PeerRuns::Figures const sg = PeerRuns::median(startup.peer);
			PeerRuns::Figures const g = PeerRuns::median(cached.peer);
			PeerRuns::Figures const o = PeerRuns::median(cached.ours);
			// The cacheSize=0 rounds ran beside GDCM rounds of their own: their ratio is to those.
			PeerRuns::Figures const gu = PeerRuns::median(uncached.peer);
			PeerRuns::Figures const u = PeerRuns::median(uncached.ours);
			if (failedAny(state, {&so, &sg, &g, &o, &gu, &u}))
				return;
			std::printf("tessaron load against GDCM's program, %s (transparent huge pages: %s)\n", what.c_str(),
			            PeerRuns::transparentHugePages().c_str());
			PeerRuns::printPairedRatio("load CPU time ours/GDCM", cached, &PeerRuns::Figures::cpuSeconds, "s", "GDCM", "<= 1.5x");
			PeerRuns::printPairedRatio("load wall time ours/GDCM", cached, &PeerRuns::Figures::wallSeconds, "s", "GDCM", "<= 0.7x on 8 cores");
			PeerRuns::printPairedRatio("load CPU time ours/GDCM, cacheSize=0", uncached, &PeerRuns::Figures::cpuSeconds, "s", "GDCM", "<= 1.5x");
			PeerRuns::printPairedRatio("load wall time ours/GDCM, cacheSize=0", uncached, &PeerRuns::Figures::wallSeconds, "s", "GDCM",
			                           "<= 0.7x on 8 cores");
			double const startupBeyond = std::max(0.0, so.peakBytes - sg.peakBytes);
			double const cachePerFile = std::max(0.0, o.peakBytes - u.peakBytes) / slices;
			double const goal = g.peakBytes + startupBeyond + cachePerFile * slices;
			double const beyondPerFile = (o.peakBytes - g.peakBytes - startupBeyond) / slices;
			std::printf("%-44s %5.2fx  (ours %.1f MiB, cacheSize=0 %.1f MiB; goal %.1f MiB = GDCM %.1f MiB + our start-up beyond "
			            "GDCM's %.1f MiB (%.1f vs %.1f) + the cache's %.1f KiB a file; beyond GDCM and start-up: %.1f KiB a file, "
			            "%.1f with cacheSize=0)\n",
			            "load peak memory ours/goal", o.peakBytes / goal, mib(o.peakBytes), mib(u.peakBytes), mib(goal), mib(g.peakBytes),
			            mib(startupBeyond), mib(so.peakBytes), mib(sg.peakBytes), cachePerFile / 1024.0, beyondPerFile / 1024.0,
			            (u.peakBytes - g.peakBytes - startupBeyond) / slices / 1024.0);
			std::fflush(stdout);
			state.counters["cpu/gdcm"] = o.cpuSeconds / g.cpuSeconds;
			state.counters["wall/gdcm"] = o.wallSeconds / g.wallSeconds;
			state.counters["cpu/gdcm,cache0"] = u.cpuSeconds / gu.cpuSeconds;
			state.counters["wall/gdcm,cache0"] = u.wallSeconds / gu.wallSeconds;
			state.counters["peak/goal"] = o.peakBytes / goal;
		}
	}

	void FolderSaveAgainstDcmtk(benchmark::State& state)
	{
		material();
		for (auto _ : state)
		{
			std::string const explicitLittle = std::to_string(static_cast<int>(Dicom::Compression::LittleEndianExplicit));
			std::vector<std::string> const withoutSyncs{std::string("LD_PRELOAD=") + TESSARON_NO_SYNC_SHIM};
			PeerRuns::PairedRuns save, rewrite, durable;
			std::vector<PeerRuns::Figures> oursWithoutSyncs;
			for (int k = 0; k < repetitions(); ++k)
			{
				save.noteLoad();
				save.peer.push_back(timedSave(saveDcmtkArgs, "explicit"));
				durable.peer.push_back(timedSave(saveDcmtkArgs, "durable"));
				rewrite.peer.push_back(timedSave(saveDcmtkArgs, "rewrite"));
				save.ours.push_back(timedSave(saveOursArgs, explicitLittle));
				oursWithoutSyncs.push_back(timedSave(saveOursArgs, explicitLittle, withoutSyncs));
			}
			save.noteLoad();
			for (PeerRuns::PairedRuns* runs : {&rewrite, &durable})
			{
				runs->ours = save.ours;
				runs->lowestLoad = save.lowestLoad;
				runs->highestLoad = save.highestLoad;
			}
			PeerRuns::PairedRuns const noSyncs = save.sharingPeerWith(oursWithoutSyncs);
			PeerRuns::Figures const d = PeerRuns::median(save.peer);
			PeerRuns::Figures const r = PeerRuns::median(rewrite.peer);
			PeerRuns::Figures const o = PeerRuns::median(save.ours);
			PeerRuns::Figures const dd = PeerRuns::median(durable.peer);
			PeerRuns::Figures const on = PeerRuns::median(oursWithoutSyncs);
			if (failedAny(state, {&d, &r, &o, &dd, &on}))
				return;
			// Durable against durable first: the steadiest of these ratios, since DCMTK's loop without
			// syncs swings several-fold with the machine's write-back.
			PeerRuns::printPairedRatio("folder save wall, both durable", durable, &PeerRuns::Figures::wallSeconds, "s", "DCMTK",
			                           "(like with like)");
			PeerRuns::printPairedRatio("folder save wall time ours/DCMTK", save, &PeerRuns::Figures::wallSeconds, "s", "DCMTK", "<= 1.5x");
			PeerRuns::printPairedRatio("folder save wall, both without syncs", noSyncs, &PeerRuns::Figures::wallSeconds, "s", "DCMTK",
			                           "(like with like)");
			PeerRuns::printPairedRatio("folder save CPU, both without syncs", noSyncs, &PeerRuns::Figures::cpuSeconds, "s", "DCMTK",
			                           "(for reference)");
			PeerRuns::printPairedRatio("folder save wall ours/DCMTK load+save each", rewrite, &PeerRuns::Figures::wallSeconds, "s", "DCMTK",
			                           "(for reference)");
			std::printf("%-48s %6.1f    (ours %.1f MiB, DCMTK %.1f MiB = %.1f slices; goal <= 8 slices)\n",
			            "folder save memory beyond the load, slices", o.beyondBytes / sliceBytes, mib(o.beyondBytes), mib(d.beyondBytes),
			            d.beyondBytes / sliceBytes);
			std::fflush(stdout);
			state.counters["wall/dcmtk"] = o.wallSeconds / d.wallSeconds;
			state.counters["wall/dcmtkRewrite"] = o.wallSeconds / r.wallSeconds;
			state.counters["noSyncWall/dcmtk"] = on.wallSeconds / d.wallSeconds;
			state.counters["wall/dcmtkDurable"] = o.wallSeconds / dd.wallSeconds;
			state.counters["cpu/dcmtk"] = o.cpuSeconds / d.cpuSeconds;
			state.counters["beyondSlices"] = o.beyondBytes / sliceBytes;
			state.counters["dcmtkBeyondSlices"] = d.beyondBytes / sliceBytes;
		}
	}

	void CompressedSaveAgainstPeers(benchmark::State& state)
	{
		material();
		std::string const jpegLs = std::to_string(static_cast<int>(Dicom::Compression::JpegLsLossless));
		std::string const jpeg2000 = std::to_string(static_cast<int>(Dicom::Compression::Jpeg2000Lossless));
		for (auto _ : state)
		{
			PeerRuns::PairedRuns lsDcmtk, lsGdcm, j2k;
			for (int k = 0; k < compressedRepetitions(); ++k)
			{
				lsDcmtk.noteLoad();
				lsDcmtk.peer.push_back(timedSave(saveDcmtkArgs, "jpegls"));
				lsGdcm.peer.push_back(timedSave(saveGdcmArgs, "jpegls"));
				lsDcmtk.ours.push_back(timedSave(saveOursArgs, jpegLs));
				j2k.peer.push_back(timedSave(saveGdcmArgs, "j2k"));
				j2k.ours.push_back(timedSave(saveOursArgs, jpeg2000));
			}
			lsDcmtk.noteLoad();
			lsGdcm.ours = lsDcmtk.ours;
			for (PeerRuns::PairedRuns* runs : {&lsGdcm, &j2k})
			{
				runs->lowestLoad = lsDcmtk.lowestLoad;
				runs->highestLoad = lsDcmtk.highestLoad;
			}
			PeerRuns::Figures const dl = PeerRuns::median(lsDcmtk.peer);
			PeerRuns::Figures const gl = PeerRuns::median(lsGdcm.peer);
			PeerRuns::Figures const ol = PeerRuns::median(lsDcmtk.ours);
			PeerRuns::Figures const gj = PeerRuns::median(j2k.peer);
			PeerRuns::Figures const oj = PeerRuns::median(j2k.ours);
			if (failedAny(state, {&dl, &gl, &ol, &gj, &oj}))
				return;
			PeerRuns::printPairedRatio("JPEG-LS lossless save wall ours/DCMTK", lsDcmtk, &PeerRuns::Figures::wallSeconds, "s", "DCMTK", "<= 1.0x");
			PeerRuns::printPairedRatio("JPEG-LS lossless save wall ours/GDCM", lsGdcm, &PeerRuns::Figures::wallSeconds, "s", "GDCM",
			                           "(for reference)");
			PeerRuns::printPairedRatio("JPEG 2000 lossless save wall ours/GDCM", j2k, &PeerRuns::Figures::wallSeconds, "s", "GDCM", "<= 1.0x");
			PeerRuns::printPairedRatio("JPEG-LS lossless save CPU ours/DCMTK", lsDcmtk, &PeerRuns::Figures::cpuSeconds, "s", "DCMTK",
			                           "(for reference)");
			PeerRuns::printPairedRatio("JPEG 2000 lossless save CPU ours/GDCM", j2k, &PeerRuns::Figures::cpuSeconds, "s", "GDCM",
			                           "(for reference)");
			state.counters["jpegLs wall/dcmtk"] = ol.wallSeconds / dl.wallSeconds;
			state.counters["jpegLs wall/gdcm"] = ol.wallSeconds / gl.wallSeconds;
			state.counters["j2k wall/gdcm"] = oj.wallSeconds / gj.wallSeconds;
		}
	}

	// --- compressed series loaded by whole commands -------------------------------------------

	/// One form of the series that `tessaron load` reads in CompressedLoadsAgainstGdcm: the
	/// series as written, or a copy the plug-in made of it with `tessaron save`.
	struct LoadedForm
	{
		char const* label;            ///< the row's name in the printed table
		char const* key;              ///< the name of its counter
		int compression;              ///< the writer's `compression` that made the copy; -1: the series itself
		bool oneFile;                 ///< one Enhanced CT file of every frame instead of slices
		double codecBytesPerPixel;    ///< the codec's working memory per loader thread, in bytes per pixel of a frame
		bool inflatesFiles;           ///< deflated: each loader thread may hold one inflated file
		fs::path location;            ///< where it lies, once made
	};

	constexpr int nativeForm = -1;

	/// The forms in the order of the table. JPEG 2000 decodes through about three frames of 32-bit
	/// samples (12 bytes a pixel); JPEG and JPEG-LS are counted at one decoded frame (2 bytes a
	/// pixel) for their line buffers and any copy of the frame they make; zlib's window is small.
	std::vector<LoadedForm> loadedForms()
	{
		auto const n = [](Dicom::Compression c) { return static_cast<int>(c); };
		return {
		    {"uncompressed slices", "native", nativeForm, false, 0.0, false, {}},
		    {"JPEG-LS lossless slices", "jpegLs", n(Dicom::Compression::JpegLsLossless), false, 2.0, false, {}},
		    {"JPEG 2000 lossless slices", "j2k", n(Dicom::Compression::Jpeg2000Lossless), false, 12.0, false, {}},
		    {"JPEG lossless slices", "jpeg", n(Dicom::Compression::JpegLossless), false, 2.0, false, {}},
		    {"one Enhanced CT file, JPEG-LS lossless", "jpegLs file", n(Dicom::Compression::JpegLsLossless), true, 2.0, false, {}},
		    {"one Enhanced CT file, JPEG 2000 lossless", "j2k file", n(Dicom::Compression::Jpeg2000Lossless), true, 12.0, false, {}},
		    {"deflated slices", "deflated", n(Dicom::Compression::DeflatedLittleEndianExplicit), false, 0.0, true, {}},
		};
	}

	/// The forms of the series, the copies made once per run with the plug-in's own writer
	/// (`tessaron save SERIES TARGET [--folder] --write-set compression=N`).
	struct LoadedForms
	{
		LoadedForms()
		{
			auto const start = std::chrono::steady_clock::now();
			forms = loadedForms();
			for (LoadedForm& form : forms)
				failure = failure.empty() ? make(form) : failure;
			seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			// Written back before any run, as the series is.
			::sync();
		}

		/// Makes the copy of `form` beside the series; the failure, or empty.
		static std::string make(LoadedForm& form)
		{
			if (form.compression == nativeForm)
			{
				form.location = material().series();
				return {};
			}
			std::string const name = std::string(form.oneFile ? "enhanced-" : "slices-") + std::to_string(form.compression);
			form.location = material().folder / (form.oneFile ? name + ".dcm" : name);
			std::vector<std::string> arguments{"save", material().series().string(), form.location.string()};
			if (!form.oneFile)
				arguments.push_back("--folder");
			arguments.insert(arguments.end(), {"--write-set", "compression=" + std::to_string(form.compression)});
			PeerRuns::Figures const made = PeerRuns::runWholeProcess(tessaron(arguments));
			if (!made.ok)
				return "making the " + std::string(form.label) + ": " + made.failure;
			if (form.oneFile ? !fs::is_regular_file(form.location)
			                 : static_cast<int>(PeerRuns::seriesFiles(form.location).size()) != sliceCount())
				return "tessaron save did not write the " + std::string(form.label);
			return {};
		}

		std::vector<LoadedForm> forms;
		std::string failure;
		double seconds = 0.0;
	};

	LoadedForms const& loadedFormsMade()
	{
		static LoadedForms const instance;
		return instance;
	}

	/// The largest file of a series folder, or the one file.
	double largestFileBytes(fs::path const& location)
	{
		if (fs::is_regular_file(location))
			return static_cast<double>(fs::file_size(location));
		double largest = 0.0;
		for (std::string const& file : PeerRuns::seriesFiles(location))
			largest = std::max(largest, static_cast<double>(fs::file_size(file)));
		return largest;
	}

	/// What each loader thread may hold while it loads `form`: one compressed frame (the largest
	/// slice file, or the one file's mean frame), one decoded frame and the codec's working memory;
	/// for deflated files also one inflated file (the largest file of the uncompressed series).
	/// Nothing for the uncompressed series, which is read straight into the volume.
	double perLoaderThreadBytes(LoadedForm const& form)
	{
		if (form.compression == nativeForm)
			return 0.0;
		double const compressedFrame =
		    form.oneFile ? largestFileBytes(form.location) / sliceCount() : largestFileBytes(form.location);
		double const inflatedFile = form.inflatesFiles ? largestFileBytes(material().series()) : 0.0;
		return compressedFrame + sliceBytes + form.codecBytesPerPixel * rows * columns + inflatedFile;
	}

	/// The threads a load parses and decodes files on, as the loader picks them by default.
	int loaderThreads()
	{
		return Dicom::DatasetCache::defaultLoaderThreads(std::thread::hardware_concurrency());
	}

	/// The peak goal of loading `form`: 1.15 x the volume, plus the start-up, plus what each
	/// loader thread may hold.
	double peakGoalBytes(LoadedForm const& form, double startupBytes)
	{
		return 1.15 * volumeBytes() + startupBytes + loaderThreads() * perLoaderThreadBytes(form);
	}

	/// "0.40 s [0.39-0.41]": the median of a field with its spread.
	std::string withSpread(std::vector<PeerRuns::Figures> const& runs, double PeerRuns::Figures::*field, double scale,
	                       char const* format)
	{
		PeerRuns::Spread const range = PeerRuns::spread(runs, field);
		std::string const f = std::string(format) + " [" + format + "-" + format + "]";
		return formatted(f.c_str(), PeerRuns::median(runs).*field * scale, range.low * scale, range.high * scale);
	}

	/// "361 MiB [358-365] = 2.10x": a peak with its spread and what lies beyond the start-up as
	/// parts of the volume.
	std::string peakCell(std::vector<PeerRuns::Figures> const& runs, double startupBytes)
	{
		double const peak = PeerRuns::median(runs).peakBytes;
		return withSpread(runs, &PeerRuns::Figures::peakBytes, 1.0 / PeerRuns::mebibyte, "%.0f") + " MiB = " +
		       formatted("%.2fx", (peak - startupBytes) / volumeBytes());
	}

	/// "0.25x (0.40 s [0.39-0.41] vs 1.60 s [1.58-1.66])" ours against the peer, or ours alone.
	std::string timeCell(PeerRuns::PairedRuns const& runs, double PeerRuns::Figures::*field)
	{
		std::string const ours = withSpread(runs.ours, field, 1.0, "%.2f") + " s";
		if (runs.peer.empty())
			return ours + " (GDCM: none)";
		double const ratio = PeerRuns::median(runs.ours).*field / (PeerRuns::median(runs.peer).*field);
		return formatted("%.2fx (", ratio) + ours + " vs " + withSpread(runs.peer, field, 1.0, "%.2f") + " s)";
	}

	void CompressedLoadsAgainstGdcm(benchmark::State& state)
	{
		material();
		LoadedForms const& made = loadedFormsMade();
		if (!made.failure.empty())
		{
			state.SkipWithError(made.failure.c_str());
			return;
		}
		std::vector<std::string> const startupOurs = tessaron({"load", startupSample().string()});
		std::vector<std::string> const startupGdcm{(PeerRuns::ownProgram().parent_path() / "tessaron-gdcm-peer").string(), "load",
		                                           startupSample().string(), "8"};
		for (auto _ : state)
		{
			PeerRuns::PairedRuns startup;
			std::vector<PeerRuns::PairedRuns> loads(made.forms.size());
			for (int k = 0; k < repetitions(); ++k)
			{
				startup.noteLoad();
				startup.peer.push_back(PeerRuns::runWholeProcess(startupGdcm));
				startup.ours.push_back(PeerRuns::runWholeProcess(startupOurs));
				for (std::size_t f = 0; f < made.forms.size(); ++f)
				{
					LoadedForm const& form = made.forms[f];
					loads[f].noteLoad();
					// GDCM's series reader reads slices only, not the frames of one multi-frame object.
					// The order turns each round, so that neither side always starts after the other's exit.
					auto const peerRun = [&]() {
						if (!form.oneFile)
							loads[f].peer.push_back(
							    PeerRuns::runWholeProcess({startupGdcm[0], "load", form.location.string(), std::to_string(sliceCount())}));
					};
					if (k % 2 == 0)
						peerRun();
					loads[f].ours.push_back(PeerRuns::runWholeProcess(tessaron({"load", form.location.string()})));
					if (k % 2 == 1)
						peerRun();
					loads[f].noteLoad();
				}
			}
			startup.noteLoad();
			PeerRuns::Figures const startupOursMedian = PeerRuns::median(startup.ours);
			PeerRuns::Figures const startupGdcmMedian = PeerRuns::median(startup.peer);
			std::vector<PeerRuns::Figures const*> all{&startupOursMedian, &startupGdcmMedian};
			std::vector<PeerRuns::Figures> medians;
			for (PeerRuns::PairedRuns const& runs : loads)
			{
				medians.push_back(PeerRuns::median(runs.ours));
				if (!runs.peer.empty())
					medians.push_back(PeerRuns::median(runs.peer));
			}
			for (PeerRuns::Figures const& m : medians)
				all.push_back(&m);
			if (failedAny(state, all))
				return;

			double const startupBytes = startupOursMedian.peakBytes;
			double const gdcmStartupBytes = startupGdcmMedian.peakBytes;
			std::printf("compressed loads: %d slices of %d x %d int16 (%.0f MiB volume); copies made with tessaron save in %.1f s\n",
			            sliceCount(), rows, columns, mib(volumeBytes()), made.seconds);
			std::printf("start-up (tessaron load of the 8-slice Data/SampleCT): ours %s MiB, GDCM %s MiB; %d loader threads; "
			            "%zu runs, load %.1f-%.1f\n",
			            withSpread(startup.ours, &PeerRuns::Figures::peakBytes, 1.0 / PeerRuns::mebibyte, "%.1f").c_str(),
			            withSpread(startup.peer, &PeerRuns::Figures::peakBytes, 1.0 / PeerRuns::mebibyte, "%.1f").c_str(),
			            loaderThreads(), startup.ours.size(), startup.lowestLoad, startup.highestLoad);
			std::vector<std::string> table;
			table.push_back(formatted("| `tessaron load` of the %d-slice series (%.0f MiB) as | peak [spread] = beyond start-up, as parts "
			                          "of the volume | goal: 1.15 x the volume + start-up + per loader thread a compressed frame, "
			                          "a decoded frame, the codec's memory (deflated: an inflated file) | GDCM peak |"
			                          " wall time, ours vs GDCM | CPU time, ours vs GDCM |",
			                          sliceCount(), mib(volumeBytes())));
			table.push_back("|---|---|---|---|---|---|");
			for (std::size_t f = 0; f < made.forms.size(); ++f)
			{
				LoadedForm const& form = made.forms[f];
				PeerRuns::PairedRuns const& runs = loads[f];
				double const peak = PeerRuns::median(runs.ours).peakBytes;
				double const goal = peakGoalBytes(form, startupBytes);
				std::string const line = std::string("tessaron load, ") + form.label;
				std::printf("%-60s peak/goal %5.2fx  (ours %.1f MiB = start-up + %.2fx the volume; goal <= 1.0x of %.0f MiB)\n",
				            line.c_str(), peak / goal, mib(peak), (peak - startupBytes) / volumeBytes(), mib(goal));
				if (!runs.peer.empty())
				{
					PeerRuns::printPairedRatio((line + ", wall ours/GDCM").c_str(), runs, &PeerRuns::Figures::wallSeconds, "s", "GDCM",
					                           "no worse than before");
					PeerRuns::printPairedRatio((line + ", CPU ours/GDCM").c_str(), runs, &PeerRuns::Figures::cpuSeconds, "s", "GDCM",
					                           "no worse than before");
				}
				else
					std::printf("%-60s wall %s s, CPU %s s (GDCM's series reader reads no multi-frame series)\n", line.c_str(),
					            withSpread(runs.ours, &PeerRuns::Figures::wallSeconds, 1.0, "%.3f").c_str(),
					            withSpread(runs.ours, &PeerRuns::Figures::cpuSeconds, 1.0, "%.3f").c_str());
				std::string const gdcmCell =
				    runs.peer.empty() ? std::string("(reads no multi-frame series)") : peakCell(runs.peer, gdcmStartupBytes);
				table.push_back("| " + std::string(form.label) + " | " + peakCell(runs.ours, startupBytes) + " | " +
				                formatted("%.0f MiB: %.2fx, %s", mib(goal), peak / goal, peak <= goal ? "met" : "not met") + " | " +
				                gdcmCell + " | " + timeCell(runs, &PeerRuns::Figures::wallSeconds) + " | " +
				                timeCell(runs, &PeerRuns::Figures::cpuSeconds) + " |");
				state.counters[std::string(form.key) + " peak/goal"] = peak / goal;
			}
			std::printf("\nstart-up %.1f MiB (GDCM %.1f MiB); %zu runs each, machine load average %.1f-%.1f, transparent huge pages: %s\n",
			            mib(startupBytes), mib(gdcmStartupBytes), startup.ours.size(), startup.lowestLoad, startup.highestLoad,
			            PeerRuns::transparentHugePages().c_str());
			for (std::string const& row : table)
				std::printf("%s\n", row.c_str());
			std::fflush(stdout);
		}
	}
}

BENCHMARK(WholeCommandsAgainstPeers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(LoadAgainstGdcm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(FolderSaveAgainstDcmtk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(CompressedSaveAgainstPeers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(CompressedLoadsAgainstGdcm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
	return PeerRuns::benchmarkMain(argc, argv, runRole);
}
