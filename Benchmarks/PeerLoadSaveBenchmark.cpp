// Loading and saving a large series through the plug-in, side by side with GDCM and DCMTK doing
// the same job in the same run; each road runs in a child process of its own (PeerRuns.h), so
// that CPU time and peak memory belong to that road alone.
//
// The series: 512 synthetic CT slices of 512 x 512, 16-bit signed, Explicit VR Little Endian (the
// volume is 256 MiB), written once per run into a temporary folder; after the first run the files
// sit in the page cache, so the figures compare the roads, not the disk.
//
//   LoadAgainstGdcm      ours: the plug-in's folder reader (as `tessaron load` makes it) over the
//                        folder until the one volume is built, with the default "cacheSize" and
//                        with cacheSize=0. GDCM: gdcm::IPPSorter over the files, then one
//                        gdcm::ImageReader per file decoding into its place in one buffer.
//                        Ratios: CPU time and wall time ours/GDCM (goals <= 1.0x and <= 0.6x on 8
//                        cores), peak memory of the whole child against 1.15 x the volume + 40 MiB.
//   FolderSaveAgainstDcmtk  a loaded set saved as a folder of Explicit VR Little Endian files.
//                        ours: the plug-in's folder writer (as `tessaron save --folder` makes it)
//                        with the set its reader loaded, the reader kept alive as the command
//                        keeps it. DCMTK: the same files parsed whole beforehand, then a
//                        DcmFileFormat::saveFile loop. Ratios: wall ours/DCMTK (goal <= 1.5x);
//                        peak memory beyond the loaded state, in slices of 512 KiB (goal <= 8).
//                        For reference also against DCMTK re-writing the folder file by file
//                        (loadFile and saveFile of each in turn, the parse included).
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
//
// Each ratio is printed on a line of its own with both figures and the goal. Figures are medians
// of TESSARON_BENCH_REPETITIONS paired runs (default 3; 1 for the compressed saves unless set);
// TESSARON_BENCH_SLICES (default 512) shrinks the series for a quick look.

#include "PeerRuns.h"

#include <Dicom/DicomExport.h>
#include <Dicom/DicomPlugin.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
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

	/// ours: the folder reader until the volume is built.
	PeerRuns::Figures loadOurs(fs::path const& folder, int slices, int cacheSizeMiB)
	{
		TestSupport::TempFolder settings{"tessaron-peer-settings"};
		PeerRuns::usePrivateSettings(settings.path(), cacheSizeMiB);
		Dicom::registerCodecs();
		DicomAlgorithmFactory factory;
		PeerRuns::Phase const phase;
		std::unique_ptr<DicomIoAlgorithm> reader = PeerRuns::folderReader(factory);
		if (!reader)
			return PeerRuns::failed("the factory made no folder reader");
		reader->setLocation(folder.string());
		reader->compute();
		OwningDataList const output = reader->takeOutput();
		PeerRuns::Figures figures = phase.finish();
		if (PeerRuns::singleVolumeSlices(output) != slices)
			return PeerRuns::failed("the folder did not become one volume of every slice");
		return figures;
	}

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

	/// DCMTK: every file parsed whole beforehand, then one saveFile per dataset (JPEG-LS: the
	/// dcmjpls encoder with dcmcjpls's default options, lossless).
	PeerRuns::Figures saveDcmtk(fs::path const& folder, fs::path const& target, int slices, bool jpegLs)
	{
		std::vector<std::unique_ptr<DcmFileFormat>> formats;
		for (std::string const& file : PeerRuns::seriesFiles(folder))
		{
			auto format = std::make_unique<DcmFileFormat>();
			OFCondition const loaded = format->loadFile(file.c_str());
			if (loaded.bad())
				return PeerRuns::failed("DCMTK could not load " + file + " (" + loaded.text() + ")");
			format->loadAllDataIntoMemory();
			formats.push_back(std::move(format));
		}
		if (static_cast<int>(formats.size()) != slices)
			return PeerRuns::failed("the series folder does not hold every slice");
		// The raw encoder, dcmcjpls's default (the cooked one of DCMTK 3.6.7 may write past its
		// buffer when it pads an odd-length bitstream).
		if (jpegLs)
			DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFFalse);
		fs::create_directory(target);
		malloc_trim(0);

		PeerRuns::Phase const phase;
		E_TransferSyntax const syntax = jpegLs ? EXS_JPEGLSLossless : EXS_LittleEndianExplicit;
		DJLSRepresentationParameter const lossless(2, OFTrue);
		for (std::size_t k = 0; k < formats.size(); ++k)
		{
			if (jpegLs)
			{
				OFCondition const encoded = formats[k]->getDataset()->chooseRepresentation(syntax, &lossless);
				if (encoded.bad())
					return PeerRuns::failed(std::string("dcmjpls could not encode a slice (") + encoded.text() + ")");
			}
			OFCondition const saved = formats[k]->saveFile(PeerRuns::fileName(target, k).c_str(), syntax);
			if (saved.bad())
				return PeerRuns::failed(std::string("DCMTK could not save a slice (") + saved.text() + ")");
		}
		return phase.finish();
	}

	/// DCMTK re-writing the folder file by file: loadFile and saveFile of each in turn, one
	/// dataset alive at a time.
	PeerRuns::Figures rewriteDcmtk(fs::path const& folder, fs::path const& target, int slices)
	{
		std::vector<std::string> const files = PeerRuns::seriesFiles(folder);
		if (static_cast<int>(files.size()) != slices)
			return PeerRuns::failed("the series folder does not hold every slice");
		fs::create_directory(target);
		PeerRuns::Phase const phase;
		for (std::size_t k = 0; k < files.size(); ++k)
		{
			DcmFileFormat format;
			OFCondition const loaded = format.loadFile(files[k].c_str());
			if (loaded.bad())
				return PeerRuns::failed("DCMTK could not load " + files[k] + " (" + loaded.text() + ")");
			OFCondition const saved = format.saveFile(PeerRuns::fileName(target, k).c_str(), EXS_LittleEndianExplicit);
			if (saved.bad())
				return PeerRuns::failed(std::string("DCMTK could not save a slice (") + saved.text() + ")");
		}
		return phase.finish();
	}

	/// The child side: load-ours SERIES SLICES CACHE-MIB, save-ours SERIES SLICES TARGET
	/// COMPRESSION, save-dcmtk SERIES SLICES TARGET explicit|jpegls|rewrite.
	int runRole(std::vector<std::string> const& arguments)
	{
		std::string const role = arguments.empty() ? std::string() : arguments[0];
		if (role == "load-ours" && arguments.size() == 4)
			return PeerRuns::report(loadOurs(arguments[1], std::atoi(arguments[2].c_str()), std::atoi(arguments[3].c_str())));
		if (role == "save-ours" && arguments.size() == 5)
			return PeerRuns::report(
			    saveOurs(arguments[1], arguments[3], std::atoi(arguments[2].c_str()), std::atoi(arguments[4].c_str())));
		if (role == "save-dcmtk" && arguments.size() == 5 && arguments[4] == "rewrite")
			return PeerRuns::report(rewriteDcmtk(arguments[1], arguments[3], std::atoi(arguments[2].c_str())));
		if (role == "save-dcmtk" && arguments.size() == 5)
			return PeerRuns::report(saveDcmtk(arguments[1], arguments[3], std::atoi(arguments[2].c_str()), arguments[4] == "jpegls"));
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

	/// The GDCM peer program (built beside this one) over the series.
	std::vector<std::string> gdcm(std::string const& verb, std::vector<std::string> const& more)
	{
		std::vector<std::string> argv{(PeerRuns::ownProgram().parent_path() / "tessaron-gdcm-peer").string(), verb,
		                              material().series().string(), std::to_string(sliceCount())};
		argv.insert(argv.end(), more.begin(), more.end());
		return argv;
	}

	/// One save child (`run` of the target folder and the option) into a fresh target folder,
	/// removed afterwards.
	template <class Command>
	PeerRuns::Figures timedSave(Command run, std::string const& option)
	{
		fs::path const target = material().folder / "saved";
		fs::remove_all(target);
		PeerRuns::Figures const figures = PeerRuns::runChild(run({target.string(), option}));
		fs::remove_all(target);
		return figures;
	}

	std::vector<std::string> saveOursArgs(std::vector<std::string> const& more) { return ours("save-ours", more); }
	std::vector<std::string> saveDcmtkArgs(std::vector<std::string> const& more) { return ours("save-dcmtk", more); }
	std::vector<std::string> saveGdcmArgs(std::vector<std::string> const& more) { return gdcm("save", more); }

	double mib(double bytes) { return bytes / PeerRuns::mebibyte; }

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
		std::vector<std::string> argv{(PeerRuns::ownProgram().parent_path() / "tessaron").string(), "--settings",
		                              (material().folder / "settings.json").string()};
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		return argv;
	}

	void WholeCommandsAgainstPeers(benchmark::State& state)
	{
		material();
		fs::path const target = material().folder / "saved-by-command";
		fs::path const oneFile = material().folder / "saved-by-command.dcm";
		for (auto _ : state)
		{
			PeerRuns::PairedRuns load, save, single;
			for (int k = 0; k < repetitions(); ++k)
			{
				load.noteLoad();
				load.peer.push_back(PeerRuns::runWholeProcess(gdcm("load", {})));
				load.ours.push_back(PeerRuns::runWholeProcess(tessaron({"load", material().series().string()})));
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

	void LoadAgainstGdcm(benchmark::State& state)
	{
		material();
		for (auto _ : state)
		{
			PeerRuns::PairedRuns cached;
			std::vector<PeerRuns::Figures> uncachedOurs;
			for (int k = 0; k < repetitions(); ++k)
			{
				cached.noteLoad();
				cached.peer.push_back(PeerRuns::runChild(gdcm("load", {})));
				cached.ours.push_back(PeerRuns::runChild(ours("load-ours", {"2048"})));
				uncachedOurs.push_back(PeerRuns::runChild(ours("load-ours", {"0"})));
			}
			cached.noteLoad();
			PeerRuns::PairedRuns const uncached = cached.sharingPeerWith(std::move(uncachedOurs));
			PeerRuns::Figures const g = PeerRuns::median(cached.peer);
			PeerRuns::Figures const o = PeerRuns::median(cached.ours);
			PeerRuns::Figures const u = PeerRuns::median(uncached.ours);
			if (failedAny(state, {&g, &o, &u}))
				return;
			double const bound = 1.15 * volumeBytes() + 40.0 * PeerRuns::mebibyte;
			PeerRuns::printPairedRatio("load CPU time ours/GDCM", cached, &PeerRuns::Figures::cpuSeconds, "s", "GDCM", "<= 1.0x");
			PeerRuns::printPairedRatio("load wall time ours/GDCM", cached, &PeerRuns::Figures::wallSeconds, "s", "GDCM", "<= 0.6x on 8 cores");
			PeerRuns::printPairedRatio("load CPU time ours/GDCM, cacheSize=0", uncached, &PeerRuns::Figures::cpuSeconds, "s", "GDCM", "<= 1.0x");
			PeerRuns::printPairedRatio("load wall time ours/GDCM, cacheSize=0", uncached, &PeerRuns::Figures::wallSeconds, "s", "GDCM",
			                           "<= 0.6x on 8 cores");
			std::printf("%-48s %6.2fx  (ours %8.1f MiB = %.2fx the volume, GDCM %.1f MiB; goal <= 1.0x of %.0f MiB)\n",
			            "load peak memory ours/goal", o.peakBytes / bound, mib(o.peakBytes), o.peakBytes / volumeBytes(),
			            mib(g.peakBytes), mib(bound));
			std::printf("%-48s %6.2fx  (ours %8.1f MiB = %.2fx the volume, GDCM %.1f MiB; goal <= 1.0x of %.0f MiB)\n",
			            "load peak memory ours/goal, cacheSize=0", u.peakBytes / bound, mib(u.peakBytes), u.peakBytes / volumeBytes(),
			            mib(g.peakBytes), mib(bound));
			std::fflush(stdout);
			state.counters["cpu/gdcm"] = o.cpuSeconds / g.cpuSeconds;
			state.counters["wall/gdcm"] = o.wallSeconds / g.wallSeconds;
			state.counters["cpu/gdcm,cache0"] = u.cpuSeconds / g.cpuSeconds;
			state.counters["wall/gdcm,cache0"] = u.wallSeconds / g.wallSeconds;
			state.counters["peak/volume"] = o.peakBytes / volumeBytes();
			state.counters["peak/volume,cache0"] = u.peakBytes / volumeBytes();
			state.counters["gdcmPeak/volume"] = g.peakBytes / volumeBytes();
		}
	}

	void FolderSaveAgainstDcmtk(benchmark::State& state)
	{
		material();
		for (auto _ : state)
		{
			PeerRuns::PairedRuns save, rewrite;
			for (int k = 0; k < repetitions(); ++k)
			{
				save.noteLoad();
				save.peer.push_back(timedSave(saveDcmtkArgs, "explicit"));
				rewrite.peer.push_back(timedSave(saveDcmtkArgs, "rewrite"));
				save.ours.push_back(timedSave(saveOursArgs, std::to_string(static_cast<int>(Dicom::Compression::LittleEndianExplicit))));
			}
			save.noteLoad();
			rewrite.ours = save.ours;
			rewrite.lowestLoad = save.lowestLoad;
			rewrite.highestLoad = save.highestLoad;
			PeerRuns::Figures const d = PeerRuns::median(save.peer);
			PeerRuns::Figures const r = PeerRuns::median(rewrite.peer);
			PeerRuns::Figures const o = PeerRuns::median(save.ours);
			if (failedAny(state, {&d, &r, &o}))
				return;
			PeerRuns::printPairedRatio("folder save wall time ours/DCMTK", save, &PeerRuns::Figures::wallSeconds, "s", "DCMTK", "<= 1.5x");
			PeerRuns::printPairedRatio("folder save wall ours/DCMTK load+save each", rewrite, &PeerRuns::Figures::wallSeconds, "s", "DCMTK",
			                           "(for reference)");
			std::printf("%-48s %6.1f    (ours %.1f MiB, DCMTK %.1f MiB = %.1f slices; goal <= 8 slices)\n",
			            "folder save memory beyond the load, slices", o.beyondBytes / sliceBytes, mib(o.beyondBytes), mib(d.beyondBytes),
			            d.beyondBytes / sliceBytes);
			std::fflush(stdout);
			state.counters["wall/dcmtk"] = o.wallSeconds / d.wallSeconds;
			state.counters["wall/dcmtkRewrite"] = o.wallSeconds / r.wallSeconds;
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
}

BENCHMARK(WholeCommandsAgainstPeers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(LoadAgainstGdcm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(FolderSaveAgainstDcmtk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(CompressedSaveAgainstPeers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
	return PeerRuns::benchmarkMain(argc, argv, runRole);
}
