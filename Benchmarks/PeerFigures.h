// The figures one measured phase of a child process gives its parent (PeerRuns.h starts the
// children): wall time, CPU time of every thread of the child during the phase, and the kernel's
// high-water mark of resident memory (VmHWM), reset when the phase starts (where the kernel
// refuses the reset it counts from the process start). No dependency beyond the C++ library, so
// that a peer's program can use it without linking the plug-in.

#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace PeerRuns
{
	/// The first word of the line a child prints its figures on.
	inline constexpr char const* resultTag = "PEER-RUN";

	inline constexpr double mebibyte = 1024.0 * 1024.0;

	/// The figures of one phase. `peakBytes` is the resident high-water mark of the whole child
	/// during the phase, `beyondBytes` that mark above the resident size when the phase started.
	struct Figures
	{
		bool ok = false;
		std::string failure;
		double wallSeconds = 0.0;
		double cpuSeconds = 0.0;
		double peakBytes = 0.0;
		double beyondBytes = 0.0;
	};

	/// A field of /proc/self/status in bytes (given there in KiB), 0 when absent.
	inline double statusBytes(char const* field)
	{
		std::ifstream status("/proc/self/status");
		std::string const key = std::string(field) + ":";
		for (std::string line; std::getline(status, line);)
			if (line.rfind(key, 0) == 0)
				return std::atof(line.c_str() + key.size()) * 1024.0;
		return 0.0;
	}

	/// User and system time of every thread of this process so far.
	inline double cpuSecondsSoFar()
	{
		rusage usage{};
		getrusage(RUSAGE_SELF, &usage);
		auto const seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
		return seconds(usage.ru_utime) + seconds(usage.ru_stime);
	}

	/// One measured phase of a child: starts when made.
	class Phase
	{
	public:
		Phase()
		{
			std::ofstream clear("/proc/self/clear_refs");
			clear << "5";
			clear.flush();
			m_residentAtStart = statusBytes("VmRSS");
			m_cpuAtStart = cpuSecondsSoFar();
			m_start = std::chrono::steady_clock::now();
		}

		Figures finish() const
		{
			Figures figures;
			figures.ok = true;
			figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
			figures.cpuSeconds = cpuSecondsSoFar() - m_cpuAtStart;
			figures.peakBytes = statusBytes("VmHWM");
			figures.beyondBytes = std::max(0.0, figures.peakBytes - m_residentAtStart);
			return figures;
		}

	private:
		std::chrono::steady_clock::time_point m_start;
		double m_cpuAtStart = 0.0;
		double m_residentAtStart = 0.0;
	};

	/// What a child prints for its parent; a failure is one line that names it. Returns the exit
	/// code of the child.
	inline int report(Figures const& figures)
	{
		if (!figures.ok)
		{
			std::fprintf(stderr, "%s\n", figures.failure.c_str());
			return 1;
		}
		std::printf("%s %.6f %.6f %.0f %.0f\n", resultTag, figures.wallSeconds, figures.cpuSeconds, figures.peakBytes,
		            figures.beyondBytes);
		std::fflush(stdout);
		return 0;
	}

	inline Figures failed(std::string why)
	{
		Figures figures;
		figures.failure = std::move(why);
		return figures;
	}

	/// The files of a series folder, sorted by name.
	inline std::vector<std::string> seriesFiles(std::filesystem::path const& folder)
	{
		std::vector<std::string> files;
		for (auto const& entry : std::filesystem::directory_iterator(folder))
			if (entry.is_regular_file())
				files.push_back(entry.path().string());
		std::sort(files.begin(), files.end());
		return files;
	}

	/// The name of the `index`-th file a save road writes into `folder`.
	inline std::string fileName(std::filesystem::path const& folder, std::size_t index)
	{
		char name[32];
		std::snprintf(name, sizeof(name), "IM%05zu.dcm", index);
		return (folder / name).string();
	}
}
