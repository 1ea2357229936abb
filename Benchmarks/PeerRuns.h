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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
