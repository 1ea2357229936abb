// The plug-in's PACS roads side by side with DCMTK's command-line tools against the same real
// peer in the same run: a dcmqrscp on 127.0.0.1, started by the benchmark with the project's own
// start script (Tests/Peers/start-dcmqrscp.sh) and seeded with storescu.
//
// The study: 500 synthetic CT slices of 512 x 512, 16-bit signed, in one series, written once
// per run into a temporary folder and stored into the peer.
//
//   CFindAgainstFindscu  a Study Root C-FIND at IMAGE level for the study's instances, with the
//                        keys a retrieval asks today (the UIDs, Instance Number, Image Type, Rows,
//                        Columns, Samples per Pixel, Bits Allocated, Number of Frames). ours: the
//                        plug-in's DicomPacsCommunication::sendFindRequest in a child, every
//                        answer counted; findscu: the same keys. Ratio: wall ours/findscu
//                        (goal <= 1.5x).
//   RetrieveAgainstLocalLoadAndTools  the study loaded by the plug-in's reader from
//                        "pacs://127.0.0.1:PORT/DCMQRSCP?study=UID" with C-GET
//                        (&cget-retrieve=1) and with C-MOVE (its listener on the port the peer
//                        knows), against the plug-in loading the same files from a folder plus
//                        getscu's (movescu's) time to fetch the study into a folder. Ratios: wall
//                        ours/(local load + tool) (goal <= 1.5x each).
//
// Each ratio is printed on a line of its own with both figures and the goal. Figures are medians
// of TESSARON_BENCH_REPETITIONS paired runs (default 3); TESSARON_BENCH_INSTANCES (default 500)
// changes the size of the study.

#include "PeerRuns.h"

#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPlugin.h>

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessaron;

namespace
{
	constexpr char const* clientAe = "TESTSCU";

	int instanceCount() { return PeerRuns::fromEnvironment("TESSARON_BENCH_INSTANCES", 500); }
	int repetitions() { return PeerRuns::fromEnvironment("TESSARON_BENCH_REPETITIONS", 3); }

	/// The C-FIND keys a retrieval asks besides the level and the UIDs.
	std::vector<DcmTagKey> const& returnKeys()
	{
		static std::vector<DcmTagKey> const keys{DCM_InstanceNumber, DCM_ImageType, DCM_Columns,    DCM_Rows,
		                                         DCM_SamplesPerPixel, DCM_BitsAllocated, DCM_NumberOfFrames};
		return keys;
	}

	// --- the roads, each run in a child -------------------------------------------------------

	/// ours: one C-FIND through the plug-in's requester; every answer is counted.
	PeerRuns::Figures findOurs(unsigned int port, std::string const& study, int instances)
	{
		TestSupport::TempFolder settings{"tessaron-peer-settings"};
		PeerRuns::usePrivateSettings(settings.path(), 2048, clientAe);
		PeerRuns::Phase const phase;
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(port), PacsTest::DcmqrscpPeer::aeTitle, false));
		DcmDataset identifier;
		identifier.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
		identifier.putAndInsertString(DCM_StudyInstanceUID, study.c_str());
		identifier.putAndInsertString(DCM_SeriesInstanceUID, "");
		identifier.putAndInsertString(DCM_SOPInstanceUID, "");
		for (DcmTagKey const& key : returnKeys())
			identifier.insertEmptyElement(key);
		int answers = 0;
		pacs.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, identifier,
		                     [&answers](std::unique_ptr<DcmDataset>) { ++answers; }, nullptr);
		PeerRuns::Figures figures = phase.finish();
		if (answers != instances)
			return PeerRuns::failed("the C-FIND gave " + std::to_string(answers) + " answers, not " + std::to_string(instances));
		return figures;
	}

	/// ours: the reader over a location (a folder or a pacs URL) until the one volume is built.
	PeerRuns::Figures loadOurs(std::string const& location, int instances, unsigned int clientPort)
	{
		TestSupport::TempFolder settings{"tessaron-peer-settings"};
		PeerRuns::usePrivateSettings(settings.path(), 2048, clientAe, clientPort);
		Dicom::registerCodecs();
		DicomAlgorithmFactory factory;
		PeerRuns::Phase const phase;
		std::unique_ptr<DicomIoAlgorithm> reader = PeerRuns::folderReader(factory);
		if (!reader)
			return PeerRuns::failed("the factory made no folder reader");
		reader->setLocation(location);
		reader->compute();
		OwningDataList const output = reader->takeOutput();
		PeerRuns::Figures figures = phase.finish();
		if (PeerRuns::singleVolumeSlices(output) != instances)
			return PeerRuns::failed("the location did not become one volume of every instance");
		return figures;
	}

	/// The child side: find PORT STUDY INSTANCES, load LOCATION INSTANCES CLIENT-PORT.
	int runRole(std::vector<std::string> const& arguments)
	{
		std::string const role = arguments.empty() ? std::string() : arguments[0];
		if (role == "find" && arguments.size() == 4)
			return PeerRuns::report(
			    findOurs(static_cast<unsigned int>(std::atoi(arguments[1].c_str())), arguments[2], std::atoi(arguments[3].c_str())));
		if (role == "load" && arguments.size() == 4)
			return PeerRuns::report(
			    loadOurs(arguments[1], std::atoi(arguments[2].c_str()), static_cast<unsigned int>(std::atoi(arguments[3].c_str()))));
		return PeerRuns::report(PeerRuns::failed("unknown child role or wrong arguments: " + role));
	}

	// --- the benchmarks, in the parent --------------------------------------------------------

	/// The study's files and the seeded peer, made once per run; `failure` says why not.
	struct Material
	{
		Material()
		{
			TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(512, 512, instanceCount());
			spec.seedUids(5001);
			study = spec.studyInstanceUid;
			std::vector<std::string> files;
			for (fs::path const& file : TestSupport::writeSeries(spec, series()))
				files.push_back(file.string());
			failure = peer.start();
			if (failure.empty() && !peer.seed(files))
				failure = "storescu could not store the study into dcmqrscp";
		}

		fs::path series() const { return folder.path() / "study"; }

		TestSupport::TempFolder folder{"tessaron-peer-network-bench"};
		PacsTest::DcmqrscpPeer peer;
		std::string study;
		std::string failure;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	std::string pacsLocation(bool cget)
	{
		return "pacs://127.0.0.1:" + std::to_string(material().peer.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle +
		       "?study=" + material().study + (cget ? "&cget-retrieve=1" : "");
	}

	std::vector<std::string> ours(std::vector<std::string> const& arguments)
	{
		std::vector<std::string> argv{PeerRuns::ownProgram().string(), PeerRuns::childFlag};
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		return argv;
	}

	/// Wall time of one run of a DCMTK tool (its exit code must be 0).
	PeerRuns::Figures timedTool(std::vector<std::string> const& argv)
	{
		auto const start = std::chrono::steady_clock::now();
		TestSupport::ToolResult const run = TestSupport::runTool(argv, {"TCP_NODELAY=1"}, std::chrono::seconds(300));
		PeerRuns::Figures figures;
		figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		figures.ok = run.exitCode == 0;
		if (!figures.ok)
			figures.failure = argv[0] + " failed (exit " + std::to_string(run.exitCode) + "): " + run.combined();
		return figures;
	}

	/// The same keys as findOurs.
	std::vector<std::string> findscu()
	{
		std::vector<std::string> argv{"findscu", "-S", "-aet", clientAe, "-aec", PacsTest::DcmqrscpPeer::aeTitle, "127.0.0.1",
		                              std::to_string(material().peer.port), "-k", "QueryRetrieveLevel=IMAGE", "-k",
		                              "StudyInstanceUID=" + material().study, "-k", "SeriesInstanceUID", "-k", "SOPInstanceUID"};
		for (DcmTagKey const& key : returnKeys())
		{
			char tag[16];
			std::snprintf(tag, sizeof(tag), "%04x,%04x", key.getGroup(), key.getElement());
			argv.insert(argv.end(), {"-k", tag});
		}
		return argv;
	}

	/// getscu (or movescu, its listener on the client port the peer knows) fetching the study
	/// into a fresh folder, removed afterwards.
	PeerRuns::Figures fetchWithTool(bool cget)
	{
		fs::path const target = material().folder.path() / "fetched";
		fs::remove_all(target);
		fs::create_directory(target);
		std::vector<std::string> argv{cget ? "getscu" : "movescu", "-S", "-aet", clientAe, "-aec", PacsTest::DcmqrscpPeer::aeTitle};
		if (!cget)
			argv.insert(argv.end(), {"-aem", clientAe, "--port", std::to_string(material().peer.clientPort)});
		argv.insert(argv.end(), {"-od", target.string(), "-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + material().study,
		                         "127.0.0.1", std::to_string(material().peer.port)});
		PeerRuns::Figures figures = timedTool(argv);
		std::size_t fetched = 0;
		for (auto const& entry : fs::directory_iterator(target))
			fetched += entry.is_regular_file() ? 1 : 0;
		fs::remove_all(target);
		if (figures.ok && static_cast<int>(fetched) != instanceCount())
			return PeerRuns::failed(argv[0] + " fetched " + std::to_string(fetched) + " files");
		return figures;
	}

	void printRatio(char const* what, double ours, double peer, std::string const& peerName, char const* goal)
	{
		std::printf("%-44s %6.2fx  (ours %8.3f s, %s %8.3f s; goal %s)\n", what, ours / peer, ours, peerName.c_str(), peer, goal);
		std::fflush(stdout);
	}

	bool failedAny(benchmark::State& state, std::vector<PeerRuns::Figures const*> const& runs)
	{
		if (!material().failure.empty())
		{
			state.SkipWithError(material().failure.c_str());
			return true;
		}
		for (PeerRuns::Figures const* run : runs)
			if (!run->ok)
			{
				state.SkipWithError(run->failure.c_str());
				return true;
			}
		return false;
	}

	void CFindAgainstFindscu(benchmark::State& state)
	{
		if (failedAny(state, {}))
			return;
		std::string const port = std::to_string(material().peer.port);
		for (auto _ : state)
		{
			std::vector<PeerRuns::Figures> peer, mine;
			for (int k = 0; k < repetitions(); ++k)
			{
				peer.push_back(timedTool(findscu()));
				mine.push_back(PeerRuns::runChild(ours({"find", port, material().study, std::to_string(instanceCount())})));
			}
			PeerRuns::Figures const f = PeerRuns::median(peer);
			PeerRuns::Figures const o = PeerRuns::median(mine);
			if (failedAny(state, {&f, &o}))
				return;
			printRatio("C-FIND of the study's instances ours/findscu", o.wallSeconds, f.wallSeconds, "findscu", "<= 1.5x");
			state.counters["wall/findscu"] = o.wallSeconds / f.wallSeconds;
			state.counters["findscuMs"] = f.wallSeconds * 1000.0;
		}
	}

	void RetrieveAgainstLocalLoadAndTools(benchmark::State& state)
	{
		if (failedAny(state, {}))
			return;
		std::string const instances = std::to_string(instanceCount());
		std::string const clientPort = std::to_string(material().peer.clientPort);
		for (auto _ : state)
		{
			std::vector<PeerRuns::Figures> local, getscu, movescu, cget, cmove;
			for (int k = 0; k < repetitions(); ++k)
			{
				local.push_back(PeerRuns::runChild(ours({"load", material().series().string(), instances, clientPort})));
				getscu.push_back(fetchWithTool(true));
				cget.push_back(PeerRuns::runChild(ours({"load", pacsLocation(true), instances, clientPort})));
				movescu.push_back(fetchWithTool(false));
				cmove.push_back(PeerRuns::runChild(ours({"load", pacsLocation(false), instances, clientPort})));
			}
			PeerRuns::Figures const l = PeerRuns::median(local);
			PeerRuns::Figures const g = PeerRuns::median(getscu);
			PeerRuns::Figures const m = PeerRuns::median(movescu);
			PeerRuns::Figures const og = PeerRuns::median(cget);
			PeerRuns::Figures const om = PeerRuns::median(cmove);
			if (failedAny(state, {&l, &g, &m, &og, &om}))
				return;
			printRatio("C-GET load ours/(local load + getscu)", og.wallSeconds, l.wallSeconds + g.wallSeconds,
			           "local " + std::to_string(l.wallSeconds).substr(0, 5) + " s + getscu", "<= 1.5x");
			printRatio("C-MOVE load ours/(local load + movescu)", om.wallSeconds, l.wallSeconds + m.wallSeconds,
			           "local " + std::to_string(l.wallSeconds).substr(0, 5) + " s + movescu", "<= 1.5x");
			state.counters["cget/(local+getscu)"] = og.wallSeconds / (l.wallSeconds + g.wallSeconds);
			state.counters["cmove/(local+movescu)"] = om.wallSeconds / (l.wallSeconds + m.wallSeconds);
			state.counters["localMs"] = l.wallSeconds * 1000.0;
			state.counters["getscuMs"] = g.wallSeconds * 1000.0;
			state.counters["movescuMs"] = m.wallSeconds * 1000.0;
		}
	}
}

BENCHMARK(CFindAgainstFindscu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RetrieveAgainstLocalLoadAndTools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
	if (argc > 1 && std::string(argv[1]) == PeerRuns::childFlag)
		return runRole(std::vector<std::string>(argv + 2, argv + argc));
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
