// The plug-in's PACS roads side by side with DCMTK's command-line tools against the same real
// peers in the same run: a dcmqrscp and an Orthanc on 127.0.0.1, started by the benchmark with the
// project's own start scripts (Tests/Peers) and seeded with storescu.
//
// The study: 500 synthetic CT slices of 512 x 512, 16-bit signed, in one series, written once
// per run into a temporary folder and stored into both peers.
//
//   CFindAgainstFindscu  the C-FIND before a retrieval: ours is the time from the start of a
//                        C-GET load of the study until the road announces the retrieval of every
//                        instance (a progress task of that many steps), which it does once its
//                        C-FIND has ended (the load is cancelled there); findscu: a Study Root
//                        C-FIND at IMAGE level for the study's instances with the keys a retrieval
//                        asks today (the UIDs, Instance Number, Image Type, Rows, Columns, Samples
//                        per Pixel, Bits Allocated, Number of Frames). Ratio: wall ours/findscu
//                        (goal <= 1.5x). For reference also the plug-in's requester alone
//                        (DicomPacsCommunication::sendFindRequest with findscu's keys). Against
//                        dcmqrscp with TCP_NODELAY=1 and =0 (see noDelay), against Orthanc with 1.
//   RetrieveAgainstLocalLoadAndTools  the study loaded by the plug-in's reader from dcmqrscp
//                        ("pacs://127.0.0.1:PORT/DCMQRSCP?study=UID") with C-GET
//                        (&cget-retrieve=1) and with C-MOVE (its listener on the port the peer
//                        knows), against the plug-in loading the same files from a folder plus
//                        getscu's (movescu's) time to fetch the study into a folder. Ratios: wall
//                        ours/(local load + tool) (goal <= 1.5x each).
//   WholeFindAgainstFindscu  `tessaron find pacs://127.0.0.1:PORT/DCMQRSCP?study=UID` as a user
//                        runs it, a whole process (start-up, plug-in, both C-FINDs, printout),
//                        against one findscu process asking the same two queries (the study with
//                        its patient and counts, then its series) over one association. With the
//                        environment as a user has it (no TCP_NODELAY) and with TCP_NODELAY=1.
//                        Ratio: wall ours/findscu (goal <= 1.2x), each median with its spread and
//                        the machine's load average during the runs.
//
// Each ratio is printed on a line of its own with both figures and the goal. Figures are medians
// of TESSARON_BENCH_REPETITIONS paired runs (default 3); TESSARON_BENCH_INSTANCES (default 500)
// changes the size of the study.

#include "PeerRuns.h"

#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPlugin.h>

#include <Host/Lib/Progress.h>

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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
	PeerRuns::Figures findOurs(unsigned int port, std::string const& aeTitle, std::string const& study, int instances)
	{
		TestSupport::TempFolder settings{"tessaron-peer-settings"};
		PeerRuns::usePrivateSettings(settings.path(), 2048, clientAe);
		PeerRuns::Phase const phase;
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(port), aeTitle, false));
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

	/// Takes the figures of a phase when the road first announces a task of as many steps as
	/// the study has instances: the retrieval, which starts once the C-FIND before it has ended;
	/// then cancels the load, whose rest is not measured. Tasks may report from any thread.
	class RetrievalStart : public Progress
	{
	public:
		RetrievalStart(int instances, PeerRuns::Phase const& phase)
		    : m_instances(instances)
		    , m_phase(phase)
		{
		}

		PeerRuns::Figures figures() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_figures.ok ? m_figures : PeerRuns::failed("the road announced no retrieval of every instance");
		}

	protected:
		void taskStarted(Task const& task) override { note(task); }
		void taskChanged(Task const& task) override { note(task); }
		void taskFinished(Task const&) override {}

	private:
		void note(Task const& task)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_figures.ok || task.numSteps() != m_instances)
				return;
			m_figures = m_phase.finish();
			cancel();
		}

		int const m_instances;
		PeerRuns::Phase const& m_phase;
		mutable std::mutex m_mutex;
		PeerRuns::Figures m_figures;
	};

	/// ours: the reader over a location (a folder or a pacs URL) until the one volume is built;
	/// with `untilRetrieval`, only until the retrieval starts (see RetrievalStart).
	PeerRuns::Figures loadOurs(std::string const& location, int instances, unsigned int clientPort, bool untilRetrieval)
	{
		TestSupport::TempFolder settings{"tessaron-peer-settings"};
		PeerRuns::usePrivateSettings(settings.path(), 2048, clientAe, clientPort);
		Dicom::registerCodecs();
		DicomAlgorithmFactory factory;
		PeerRuns::Phase const phase;
		RetrievalStart retrieval(instances, phase);
		std::unique_ptr<DicomIoAlgorithm> reader = PeerRuns::folderReader(factory);
		if (!reader)
			return PeerRuns::failed("the factory made no folder reader");
		if (untilRetrieval)
			reader->setProgress(&retrieval);
		reader->setLocation(location);
		reader->compute();
		reader->setProgress(nullptr);
		OwningDataList const output = reader->takeOutput();
		if (untilRetrieval)
			return retrieval.figures();
		PeerRuns::Figures figures = phase.finish();
		if (PeerRuns::singleVolumeSlices(output) != instances)
			return PeerRuns::failed("the location did not become one volume of every instance");
		return figures;
	}

	/// The child side: find PORT AE-TITLE STUDY INSTANCES, load|find-in-load LOCATION INSTANCES
	/// CLIENT-PORT.
	int runRole(std::vector<std::string> const& arguments)
	{
		std::string const role = arguments.empty() ? std::string() : arguments[0];
		if (role == "find" && arguments.size() == 5)
			return PeerRuns::report(findOurs(static_cast<unsigned int>(std::atoi(arguments[1].c_str())), arguments[2], arguments[3],
			                                 std::atoi(arguments[4].c_str())));
		if ((role == "load" || role == "find-in-load") && arguments.size() == 4)
			return PeerRuns::report(loadOurs(arguments[1], std::atoi(arguments[2].c_str()),
			                                 static_cast<unsigned int>(std::atoi(arguments[3].c_str())), role == "find-in-load"));
		return PeerRuns::report(PeerRuns::failed("unknown child role or wrong arguments: " + role));
	}

	// --- the benchmarks, in the parent --------------------------------------------------------

	/// Where a started peer answers.
	struct Peer
	{
		std::string name;
		std::string aeTitle;
		unsigned int port = 0;
	};

	/// The study's files and the seeded peers (dcmqrscp; Orthanc, whose C-FIND answers are
	/// slower, for the C-FIND only), made once per run; `failure` says why not.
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
			if (failure.empty())
				failure = orthanc.start();
			if (failure.empty() && !orthanc.seed(files))
				failure = "storescu could not store the study into Orthanc";
		}

		fs::path series() const { return folder.path() / "study"; }
		Peer dcmqrscp() const { return {"dcmqrscp", PacsTest::DcmqrscpPeer::aeTitle, peer.port}; }
		Peer orthancPeer() const { return {"Orthanc", PacsTest::OrthancPeer::aeTitle, orthanc.port}; }

		TestSupport::TempFolder folder{"tessaron-peer-network-bench"};
		PacsTest::DcmqrscpPeer peer;
		PacsTest::OrthancPeer orthanc;
		std::string study;
		std::string failure;
	};

	Material& material()
	{
		static Material instance;
		return instance;
	}

	std::string pacsLocation(Peer const& peer, bool cget)
	{
		return "pacs://127.0.0.1:" + std::to_string(peer.port) + "/" + peer.aeTitle + "?study=" + material().study +
		       (cget ? "&cget-retrieve=1" : "");
	}

	/// Both sides run as the tests do: without TCP_NODELAY=1 this DCMTK leaves Nagle's algorithm
	/// on, and small DIMSE messages wait for delayed acknowledgements (getscu and the plug-in
	/// alike: about 25 s instead of 5 for the C-GET of this study). The C-FIND is also measured
	/// with TCP_NODELAY=0, as a user's environment without the variable has it.
	constexpr char const* noDelay = "TCP_NODELAY=1";
	constexpr char const* withNagle = "TCP_NODELAY=0";

	/// This program as a child in a role.
	PeerRuns::Figures ours(std::vector<std::string> const& arguments, char const* environment = noDelay)
	{
		return PeerRuns::runSelf(arguments, {environment});
	}

	/// Wall time of one run of a DCMTK tool (its exit code must be 0).
	PeerRuns::Figures timedTool(std::vector<std::string> const& argv, char const* environment = noDelay)
	{
		auto const start = std::chrono::steady_clock::now();
		TestSupport::ToolResult const run = TestSupport::runTool(argv, {environment}, std::chrono::seconds(300));
		PeerRuns::Figures figures;
		figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		figures.ok = run.exitCode == 0;
		if (!figures.ok)
			figures.failure = argv[0] + " failed (exit " + std::to_string(run.exitCode) + "): " + run.combined();
		return figures;
	}

	/// The same keys as findOurs.
	std::vector<std::string> findscu(Peer const& peer)
	{
		std::vector<std::string> argv{"findscu", "-S", "-aet", clientAe, "-aec", peer.aeTitle, "127.0.0.1", std::to_string(peer.port), "-k", "QueryRetrieveLevel=IMAGE", "-k",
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

	/// A retrieval (the first runs) against the local load plus a tool's time (the second and
	/// third), each median with its spread, and the machine's load average during the runs.
	void printSumRatio(char const* what, std::vector<std::vector<PeerRuns::Figures>> const& runs, char const* toolName,
	                   PeerRuns::PairedRuns const& loads)
	{
		double medians[3];
		PeerRuns::Spread spreads[3];
		for (int i = 0; i < 3; ++i)
		{
			medians[i] = PeerRuns::median(runs[i]).wallSeconds;
			spreads[i] = PeerRuns::spread(runs[i], &PeerRuns::Figures::wallSeconds);
		}
		std::printf("%-66s %6.2fx  (ours %.3f s [%.3f-%.3f], local load %.3f s [%.3f-%.3f] + %s %.3f s [%.3f-%.3f] = %.3f s; "
		            "load %.1f-%.1f; goal <= 1.5x)\n",
		            what, medians[0] / (medians[1] + medians[2]), medians[0], spreads[0].low, spreads[0].high, medians[1], spreads[1].low,
		            spreads[1].high, toolName, medians[2], spreads[2].low, spreads[2].high, medians[1] + medians[2], loads.lowestLoad,
		            loads.highestLoad);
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
		std::string const instances = std::to_string(instanceCount());
		std::string const clientPort = std::to_string(material().peer.clientPort);
		struct Case
		{
			Peer peer;
			char const* environment;
		};
		for (auto _ : state)
		{
			for (Case const& c : {Case{material().dcmqrscp(), noDelay}, Case{material().dcmqrscp(), withNagle},
			                      Case{material().orthancPeer(), noDelay}})
			{
				PeerRuns::PairedRuns road;
				std::vector<PeerRuns::Figures> requesterOurs;
				for (int k = 0; k < repetitions(); ++k)
				{
					road.noteLoad();
					road.peer.push_back(timedTool(findscu(c.peer), c.environment));
					road.ours.push_back(ours({"find-in-load", pacsLocation(c.peer, true), instances, clientPort}, c.environment));
					requesterOurs.push_back(
					    ours({"find", std::to_string(c.peer.port), c.peer.aeTitle, material().study, instances}, c.environment));
				}
				road.noteLoad();
				PeerRuns::PairedRuns const requester = road.sharingPeerWith(std::move(requesterOurs));
				PeerRuns::Figures const f = PeerRuns::median(road.peer);
				PeerRuns::Figures const o = PeerRuns::median(road.ours);
				PeerRuns::Figures const r = PeerRuns::median(requester.ours);
				if (failedAny(state, {&f, &o, &r}))
					return;
				std::string const suffix = ", " + c.peer.name + ", " + c.environment;
				std::string const before = "C-FIND before a C-GET load ours/findscu" + suffix;
				std::string const alone = "C-FIND requester alone ours/findscu" + suffix;
				PeerRuns::printPairedRatio(before.c_str(), road, &PeerRuns::Figures::wallSeconds, "s", "findscu", "<= 1.5x");
				PeerRuns::printPairedRatio(alone.c_str(), requester, &PeerRuns::Figures::wallSeconds, "s", "findscu", "(for reference)");
				state.counters["wall/findscu" + suffix] = o.wallSeconds / f.wallSeconds;
				state.counters["requester/findscu" + suffix] = r.wallSeconds / f.wallSeconds;
				state.counters["findscuMs" + suffix] = f.wallSeconds * 1000.0;
			}
		}
	}

	/// A C-FIND identifier written as a file for findscu.
	std::string queryFile(std::string const& name, char const* level, std::vector<DcmTagKey> const& keys)
	{
		DcmDataset query;
		query.putAndInsertString(DCM_QueryRetrieveLevel, level);
		query.putAndInsertString(DCM_StudyInstanceUID, material().study.c_str());
		for (DcmTagKey const& key : keys)
			query.insertEmptyElement(key);
		std::string const path = (material().folder.path() / name).string();
		query.saveFile(path.c_str(), EXS_LittleEndianExplicit);
		return path;
	}

	/// findscu asking what `tessaron find` asks: the study with its patient and counts, then its
	/// series, over one association.
	std::vector<std::string> findscuAsFind()
	{
		return {"findscu", "-S", "-aet", clientAe, "-aec", PacsTest::DcmqrscpPeer::aeTitle, "127.0.0.1",
		        std::to_string(material().peer.port),
		        queryFile("study-query.dcm", "STUDY",
		                  {DCM_PatientName, DCM_PatientID, DCM_StudyDate, DCM_StudyDescription, DCM_ModalitiesInStudy,
		                   DCM_NumberOfStudyRelatedSeries, DCM_NumberOfStudyRelatedInstances}),
		        queryFile("series-query.dcm", "SERIES",
		                  {DCM_SeriesInstanceUID, DCM_SeriesNumber, DCM_SeriesDate, DCM_SeriesDescription, DCM_Modality,
		                   DCM_NumberOfSeriesRelatedInstances})};
	}

	/// `tessaron find` of the study, built beside this program, with a settings file that names
	/// the client the peer knows.
	std::vector<std::string> tessaronFind()
	{
		fs::path const settings = material().folder.path() / "settings.json";
		std::ofstream(settings) << R"({"format": 1, "versions": {}, "settings": [{"name": "Tessaron::DicomPluginSettings", "params": [)"
		                        << R"({"name": "pacsClientAe", "kind": "string", "value": ")" << clientAe << R"("}]}]})";
		return {(PeerRuns::ownProgram().parent_path() / "tessaron").string(), "--settings", settings.string(), "find",
		        pacsLocation(material().dcmqrscp(), false)};
	}

	void WholeFindAgainstFindscu(benchmark::State& state)
	{
		if (failedAny(state, {}))
			return;
		std::vector<std::string> const findscu = findscuAsFind();
		std::vector<std::string> const find = tessaronFind();
		struct Case
		{
			char const* name;
			std::vector<std::string> environment;
		};
		for (auto _ : state)
		{
			for (Case const& c : {Case{"no TCP_NODELAY", {}}, Case{noDelay, {noDelay}}})
			{
				PeerRuns::PairedRuns runs;
				for (int k = 0; k < repetitions(); ++k)
				{
					runs.noteLoad();
					runs.peer.push_back(PeerRuns::runWholeProcess(findscu, c.environment, {"TCP_NODELAY"}));
					runs.ours.push_back(PeerRuns::runWholeProcess(find, c.environment, {"TCP_NODELAY"}));
				}
				runs.noteLoad();
				PeerRuns::Figures const f = PeerRuns::median(runs.peer);
				PeerRuns::Figures const o = PeerRuns::median(runs.ours);
				if (failedAny(state, {&f, &o}))
					return;
				std::string const what = std::string("tessaron find, wall ours/findscu, ") + c.name;
				PeerRuns::printPairedRatio(what.c_str(), runs, &PeerRuns::Figures::wallSeconds, "s", "findscu", "<= 1.2x");
				std::string const cpu = std::string("tessaron find, CPU ours/findscu, ") + c.name;
				PeerRuns::printPairedRatio(cpu.c_str(), runs, &PeerRuns::Figures::cpuSeconds, "s", "findscu", "(for reference)");
				state.counters[std::string("find wall/findscu, ") + c.name] = o.wallSeconds / f.wallSeconds;
			}
		}
	}

	void RetrieveAgainstLocalLoadAndTools(benchmark::State& state)
	{
		if (failedAny(state, {}))
			return;
		std::string const instances = std::to_string(instanceCount());
		std::string const clientPort = std::to_string(material().peer.clientPort);
		std::string const cgetLocation = pacsLocation(material().dcmqrscp(), true);
		for (auto _ : state)
		{
			std::vector<PeerRuns::Figures> local, getscu, movescu, cget, cmove;
			PeerRuns::PairedRuns loads;
			for (int k = 0; k < repetitions(); ++k)
			{
				loads.noteLoad();
				local.push_back(ours({"load", material().series().string(), instances, clientPort}));
				getscu.push_back(fetchWithTool(true));
				cget.push_back(ours({"load", cgetLocation, instances, clientPort}));
				movescu.push_back(fetchWithTool(false));
				cmove.push_back(ours({"load", pacsLocation(material().dcmqrscp(), false), instances, clientPort}));
			}
			loads.noteLoad();
			PeerRuns::Figures const l = PeerRuns::median(local);
			PeerRuns::Figures const g = PeerRuns::median(getscu);
			PeerRuns::Figures const m = PeerRuns::median(movescu);
			PeerRuns::Figures const og = PeerRuns::median(cget);
			PeerRuns::Figures const om = PeerRuns::median(cmove);
			if (failedAny(state, {&l, &g, &m, &og, &om}))
				return;
			printSumRatio("C-GET load ours/(local load + getscu)", {cget, local, getscu}, "getscu", loads);
			printSumRatio("C-MOVE load ours/(local load + movescu)", {cmove, local, movescu}, "movescu", loads);
			state.counters["cget/(local+getscu)"] = og.wallSeconds / (l.wallSeconds + g.wallSeconds);
			state.counters["cmove/(local+movescu)"] = om.wallSeconds / (l.wallSeconds + m.wallSeconds);
			state.counters["localMs"] = l.wallSeconds * 1000.0;
			state.counters["getscuMs"] = g.wallSeconds * 1000.0;
			state.counters["movescuMs"] = m.wallSeconds * 1000.0;
		}
	}
}

BENCHMARK(WholeFindAgainstFindscu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(CFindAgainstFindscu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RetrieveAgainstLocalLoadAndTools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
	return PeerRuns::benchmarkMain(argc, argv, runRole);
}
