// Side-by-side runs of the plug-in and a peer, each in a child process of its own, so that the
// peak memory of one road is not mixed with the other's and the figures of both come from the
// same run of the program.
//
// A benchmark program that uses it starts itself again with `childFlag ROLE ARGS...`
// (`runSelf`), or a peer's own program (`runChild`); the child measures one phase of its work
// with a `Phase` (PeerFigures.h) and prints the figures as one line, which the parent reads back.

#pragma once

#include "PeerFigures.h"

#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/TestMaterial.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace PeerRuns
{
	/// The first argument that makes a benchmark program run one role instead of its benchmarks.
	inline constexpr char const* childFlag = "--peer-run-child";
	/// This program's own file.
	inline std::filesystem::path ownProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

	/// Runs `argv` (a program and its arguments) as a child, with `environment` ("NAME=value")
	/// added to this process's, and reads its figures; a child that fails, or prints none within
	/// the time, gives figures that are not ok.
	inline Figures runChild(std::vector<std::string> const& argv, std::vector<std::string> const& environment = {},
	                        std::chrono::seconds timeout = std::chrono::seconds(300))
	{
		Tessaron::TestSupport::ToolResult const run = Tessaron::TestSupport::runTool(argv, environment, timeout);
		std::string role;
		for (std::size_t i = 1; i < argv.size(); ++i)
			role += " " + argv[i];
		std::istringstream lines(run.output);
		for (std::string line; std::getline(lines, line);)
		{
			std::istringstream words(line);
			std::string tag;
			Figures figures;
			if (words >> tag && tag == resultTag &&
			    words >> figures.wallSeconds >> figures.cpuSeconds >> figures.peakBytes >> figures.beyondBytes && run.exitCode == 0)
			{
				figures.ok = true;
				return figures;
			}
		}
		return failed("the child run" + role + " failed (exit " + std::to_string(run.exitCode) + "): " + run.errorOutput);
	}

	/// The command-line host built beside this program running `arguments`, with the private
	/// settings file `settings`.
	inline std::vector<std::string> tessaronCommand(std::filesystem::path const& settings, std::vector<std::string> const& arguments)
	{
		std::vector<std::string> argv{(ownProgram().parent_path() / "tessaron").string(), "--settings", settings.string()};
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		return argv;
	}

	/// Runs this program again as a child in role `arguments` (after `childFlag`).
	inline Figures runSelf(std::vector<std::string> const& arguments, std::vector<std::string> const& environment = {})
	{
		std::vector<std::string> argv{ownProgram().string(), childFlag};
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		return runChild(argv, environment);
	}

	/// The field-wise medians of runs that all succeeded; the first failure otherwise.
	inline Figures median(std::vector<Figures> const& runs)
	{
		for (Figures const& run : runs)
			if (!run.ok)
				return run;
		if (runs.empty())
			return failed("no runs");
		auto const middle = [&runs](double Figures::*field) {
			std::vector<double> values;
			for (Figures const& run : runs)
				values.push_back(run.*field);
			std::sort(values.begin(), values.end());
			std::size_t const n = values.size();
			return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
		};
		Figures figures;
		figures.ok = true;
		figures.wallSeconds = middle(&Figures::wallSeconds);
		figures.cpuSeconds = middle(&Figures::cpuSeconds);
		figures.peakBytes = middle(&Figures::peakBytes);
		figures.beyondBytes = middle(&Figures::beyondBytes);
		return figures;
	}

	/// Runs `argv` as a whole process, as a user runs it: its start-up, its printout (thrown away)
	/// and its exit are timed. Wall time from the start to the exit, CPU time of all its threads
	/// and peak resident memory from wait4; `beyondBytes` is 0. Its environment is this process's
	/// less the variables named in `unset`, plus `environment` ("NAME=value"). A run that does not
	/// exit 0 fails with the end of what it wrote to stderr. A program without a slash is looked up
	/// in this process's PATH.
	inline Figures runWholeProcess(std::vector<std::string> const& argv, std::vector<std::string> const& environment = {},
	                               std::vector<std::string> const& unset = {})
	{
		std::vector<std::string> variables;
		for (char** entry = environ; *entry; ++entry)
		{
			std::string const variable = *entry;
			std::string const name = variable.substr(0, variable.find('='));
			if (std::find(unset.begin(), unset.end(), name) == unset.end())
				variables.push_back(variable);
		}
		variables.insert(variables.end(), environment.begin(), environment.end());
		std::vector<char*> args, envp;
		for (std::string const& arg : argv)
			args.push_back(const_cast<char*>(arg.c_str()));
		args.push_back(nullptr);
		for (std::string const& variable : variables)
			envp.push_back(const_cast<char*>(variable.c_str()));
		envp.push_back(nullptr);
		char errorsPath[] = "/tmp/tessaron-peer-stderr-XXXXXX";
		int const errors = ::mkstemp(errorsPath);
		if (errors < 0)
			return failed("no file for the stderr of " + argv[0]);

		auto const start = std::chrono::steady_clock::now();
		pid_t const child = ::fork();
		if (child == 0)
		{
			int const null = ::open("/dev/null", O_RDWR);
			::dup2(null, STDIN_FILENO);
			::dup2(null, STDOUT_FILENO);
			::dup2(errors, STDERR_FILENO);
			::execvpe(args[0], args.data(), envp.data());
			::_exit(127);
		}
		int status = 0;
		rusage usage{};
		pid_t const waited = child > 0 ? ::wait4(child, &status, 0, &usage) : -1;
		auto const end = std::chrono::steady_clock::now();
		std::ifstream errorText(errorsPath);
		std::string const written((std::istreambuf_iterator<char>(errorText)), std::istreambuf_iterator<char>());
		::close(errors);
		::unlink(errorsPath);
		if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
			return failed(argv[0] + " failed (status " + std::to_string(status) + "): " +
			              written.substr(written.size() > 2000 ? written.size() - 2000 : 0));
		auto const seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
		Figures figures;
		figures.ok = true;
		figures.wallSeconds = std::chrono::duration<double>(end - start).count();
		figures.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
		figures.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
		return figures;
	}

	/// The machine's load average over the last minute (/proc/loadavg), -1 when unknown.
	inline double loadAverage()
	{
		std::ifstream file("/proc/loadavg");
		double load = -1.0;
		file >> load;
		return file ? load : -1.0;
	}

	/// The kernel's transparent huge page mode, the bracketed word of
	/// /sys/kernel/mm/transparent_hugepage/enabled ("always", "madvise" or "never"), or "unknown".
	/// It moves GDCM's figures more than ours: under "always" its volume gets 2 MiB pages as ours
	/// does under any mode, so that on a machine whose page faults are dear it faults a few
	/// hundred times instead of tens of thousands.
	inline std::string transparentHugePages()
	{
		std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
		std::string line;
		std::getline(file, line);
		std::size_t const open = line.find('[');
		std::size_t const close = line.find(']', open);
		if (open == std::string::npos || close == std::string::npos)
			return "unknown";
		return line.substr(open + 1, close - open - 1);
	}

	/// The lowest and highest value of a field over runs.
	struct Spread
	{
		double low = 0.0;
		double high = 0.0;
	};

	inline Spread spread(std::vector<Figures> const& runs, double Figures::*field)
	{
		Spread result;
		for (std::size_t i = 0; i < runs.size(); ++i)
		{
			double const value = runs[i].*field;
			result.low = i == 0 ? value : std::min(result.low, value);
			result.high = i == 0 ? value : std::max(result.high, value);
		}
		return result;
	}

	/// Paired runs of two roads, the machine's load average taken before and after each pair.
	struct PairedRuns
	{
		std::vector<Figures> ours;
		std::vector<Figures> peer;
		double lowestLoad = -1.0;
		double highestLoad = -1.0;

		void noteLoad()
		{
			double const load = loadAverage();
			lowestLoad = lowestLoad < 0.0 ? load : std::min(lowestLoad, load);
			highestLoad = std::max(highestLoad, load);
		}

		/// A second road of ours measured in the same pairs: it shares their peer runs and load.
		PairedRuns sharingPeerWith(std::vector<Figures> oursToo) const
		{
			PairedRuns other = *this;
			other.ours = std::move(oursToo);
			return other;
		}
	};

	/// Whole processes of two commands over the same files, as a user timing them by hand would
	/// run them: one untimed run of each first, so that both find every file in the page cache and
	/// neither pays for reading the disk; then `rounds` timed pairs whose order turns each round, so
	/// that neither side always starts right after the other's exit (whose freed memory the next
	/// process takes). The load average is noted around every pair.
	inline PairedRuns alternatingWholeProcesses(std::vector<std::string> const& ours, std::vector<std::string> const& peer, int rounds,
	                                            std::vector<std::string> const& environment = {})
	{
		PairedRuns runs;
		Figures const warmOurs = runWholeProcess(ours, environment);
		Figures const warmPeer = runWholeProcess(peer, environment);
		if (!warmOurs.ok || !warmPeer.ok)
		{
			runs.ours.push_back(warmOurs);
			runs.peer.push_back(warmPeer);
			return runs;
		}
		for (int k = 0; k < rounds; ++k)
		{
			runs.noteLoad();
			if (k % 2 == 0)
			{
				runs.peer.push_back(runWholeProcess(peer, environment));
				runs.ours.push_back(runWholeProcess(ours, environment));
			}
			else
			{
				runs.ours.push_back(runWholeProcess(ours, environment));
				runs.peer.push_back(runWholeProcess(peer, environment));
			}
			runs.noteLoad();
		}
		return runs;
	}

	/// The lowest and highest ratio of a field between the runs of the same round (ours[k] against
	/// peer[k]).
	inline Spread roundRatios(PairedRuns const& runs, double Figures::*field)
	{
		std::vector<Figures> ratios;
		for (std::size_t k = 0; k < std::min(runs.ours.size(), runs.peer.size()); ++k)
		{
			Figures ratio;
			ratio.*field = runs.ours[k].*field / (runs.peer[k].*field);
			ratios.push_back(ratio);
		}
		return spread(ratios, field);
	}

	/// One line: the ratio of the medians of a field, each median with its spread over the runs,
	/// the lowest and highest ratio of one round, the machine's load average during the runs and
	/// the goal.
	inline void printPairedRatio(char const* what, PairedRuns const& runs, double Figures::*field, char const* unit,
	                             char const* peerName, char const* goal)
	{
		double const o = median(runs.ours).*field;
		double const p = median(runs.peer).*field;
		Spread const os = spread(runs.ours, field);
		Spread const ps = spread(runs.peer, field);
		Spread const rounds = roundRatios(runs, field);
		std::printf("%-44s %5.2fx  (ours %.3f %s [%.3f-%.3f], %s %.3f %s [%.3f-%.3f]; rounds %.2fx-%.2fx; %zu runs, load %.1f-%.1f; "
		            "goal %s)\n",
		            what, o / p, o, unit, os.low, os.high, peerName, p, unit, ps.low, ps.high, rounds.low, rounds.high,
		            runs.ours.size(), runs.lowestLoad, runs.highestLoad, goal);
		std::fflush(stdout);
	}

	/// A positive whole number from the environment, else `fallback`.
	inline int fromEnvironment(char const* name, int fallback)
	{
		char const* text = std::getenv(name);
		int const value = text ? std::atoi(text) : 0;
		return value > 0 ? value : fallback;
	}

	/// Points the settings of this process at a private file in `folder` (the user's settings are
	/// never read) and stores the plug-in settings a run needs there.
	inline void usePrivateSettings(std::filesystem::path const& folder, int cacheSizeMiB, std::string const& clientAe = {},
	                               unsigned int clientPort = 0)
	{
		Tessaron::GlobalSettings::setStoragePath(Tessaron::Filesystem::Path((folder / "settings.json").string()));
		Tessaron::DicomPluginSettings settings;
		settings.cacheSize = cacheSizeMiB;
		if (!clientAe.empty())
			settings.pacsClientAe = clientAe;
		if (clientPort != 0)
			settings.pacsClientPort = clientPort;
	}

	/// The plug-in's reader as the command-line host makes it (the folder reader of the factory).
	/// Null when the factory has none.
	inline std::unique_ptr<Tessaron::DicomIoAlgorithm> folderReader(Tessaron::DicomAlgorithmFactory& factory)
	{
		std::unique_ptr<Tessaron::Algorithm> algorithm =
		    factory.instantiateAlgorithm("DICOM.DicomIOAlgorithmFolder", Tessaron::DataList());
		auto* reader = dynamic_cast<Tessaron::DicomIoAlgorithm*>(algorithm.get());
		if (!reader)
			return nullptr;
		algorithm.release();
		return std::unique_ptr<Tessaron::DicomIoAlgorithm>(reader);
	}

	/// The number of slices of the one image set in `output`, or -1 when it holds anything else.
	inline int singleVolumeSlices(Tessaron::OwningDataList const& output)
	{
		if (output.size() != 1)
			return -1;
		auto const* set = dynamic_cast<Tessaron::SharedImageSet const*>(output[0]);
		if (!set || set->size() != 1)
			return -1;
		return set->get(0)->descriptor().slices;
	}

	/// The `main` of a benchmark program that runs its roles in children of its own: the child
	/// flag runs `role` with the arguments after it, anything else runs the benchmarks.
	template <typename Role>
	int benchmarkMain(int argc, char** argv, Role role)
	{
		if (argc > 1 && std::string(argv[1]) == childFlag)
			return role(std::vector<std::string>(argv + 2, argv + argc));
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
			return 1;
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
		return 0;
	}
}
