// What a save promises after any single failure of a call it makes to the file system, checked
// for every such call, on the three roads a save takes: a folder replaced file by file over an
// earlier set (`--folder --force`), a new folder (renamed into place whole), and one file replaced
// (`--force`). The command-line host runs with a library preloaded (Support/CallFault) that counts
// its calls below the case's folder across all threads and fails the chosen one, makes a write
// short, or kills the process at it.
//
// - Exit 0: the new set is whole at the target; nothing of the save is left unless a Warning names
//   what is left, and the next save into that folder removes it; a sync or journal write that
//   failed is told in a Warning with the system's reason.
// - Any other exit: the target holds what it held before (or the message names the mixed state and
//   the next save settles it), and a line names the failing file or folder with the system's reason.
// - Killed at a call: the next save into the folder leaves the earlier set whole or the new set
//   whole, and says so when it cannot.
//
// A clean save counts the calls of each kind first; then each call of each kind is failed in turn.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace fs = std::filesystem;
using namespace Tessaron;
using TestSupport::SeriesSpec;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	constexpr char const* stagingPrefix = ".tessaron-save-";
	constexpr char const* lockName = ".tessaron-save.lock";
	/// The one file a settling save writes into a folder, beside what is checked there.
	constexpr char const* settleName = "settle.dcm";

	/// Host runs at a time within one test.
	constexpr int parallelRuns = 3;

	/// Cases of a test, each run on its own and giving the problems it found.
	using Cases = std::vector<std::function<std::vector<std::string>()>>;

	/// One call the fault library counted, as it logged it.
	struct Call
	{
		std::string kind;
		long long index = 0;
		std::string path;     ///< "FROM -> TO" for a rename or link
		std::string detail;   ///< a write's first bytes; "read-only" for a close
		std::string action;   ///< what was done to it; empty when nothing

		/// The fault that makes this call do `what`.
		std::string as(std::string const& what) const { return kind + ":" + std::to_string(index) + ":" + what; }
	};

	/// The calls of one run, in the order they came.
	struct CallLog
	{
		std::vector<Call> calls;

		/// The calls that were faulted (their action set).
		std::vector<Call> faulted() const
		{
			std::vector<Call> found;
			std::copy_if(calls.begin(), calls.end(), std::back_inserter(found), [](Call const& c) { return !c.action.empty(); });
			return found;
		}
		/// The calls worth failing or cutting short: all but the closing of descriptors open for
		/// reading only, which loses nothing and comes right before the next call.
		std::vector<Call> faultable() const
		{
			std::vector<Call> found;
			std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
			             [](Call const& c) { return c.action.empty() && !(c.kind == "close" && c.detail == "read-only"); });
			return found;
		}
	};

	std::vector<std::string> fields(std::string const& line)
	{
		std::vector<std::string> parts;
		std::stringstream stream(line);
		for (std::string part; std::getline(stream, part, '\t');)
			parts.push_back(part);
		return parts;
	}

	/// The calls of a log: "KIND N PATH DETAIL" for a call, "fault KIND N ACTION PATH DETAIL" for
	/// a faulted one (a killed call included), one line each.
	CallLog readCallLog(fs::path const& file)
	{
		CallLog log;
		std::ifstream in(file);
		for (std::string line; std::getline(in, line);)
		{
			std::vector<std::string> f = fields(line);
			std::string action;
			if (!f.empty() && f[0] == "fault")
			{
				if (f.size() < 5)
					continue;
				action = f[3];
				f.erase(f.begin() + 3);
				f.erase(f.begin());
			}
			if (f.size() < 3)
				continue;
			log.calls.push_back({f[0], std::atoll(f[1].c_str()), f[2], f.size() > 3 ? f[3] : "", action});
		}
		return log;
	}

	/// The errno an action sets; 0 for the others.
	int errorOf(std::string const& action)
	{
		return action == "EIO" ? EIO : action == "ENOSPC" ? ENOSPC : action == "EROFS" ? EROFS : action == "EPERM" ? EPERM : 0;
	}

	/// What each kind of call is made to do: errors the system gives such a call.
	std::vector<std::string> failuresOf(std::string const& kind)
	{
		if (kind == "write" || kind == "pwrite")
			return {"ENOSPC", "SHORT"};
		if (kind == "mkdir" || kind == "mkdirat")
			return {"ENOSPC"};
		if (kind.rfind("rename", 0) == 0 || kind.rfind("link", 0) == 0 || kind.rfind("unlink", 0) == 0 || kind == "rmdir")
			return {"EROFS"};
		return {"EIO"};
	}

	/// The three roads of a save.
	struct Road
	{
		char const* name;
		char const* target;   ///< in the case's "out"
		bool folder;
		bool earlier;   ///< the target holds an earlier save's set
	};

	/// gtest prints a road by its name.
	void PrintTo(Road const& road, std::ostream* out)
	{
		*out << road.name;
	}

	Road const folderOverEarlierSet{"FolderOverEarlierSet", "set", true, true};
	Road const newFolder{"NewFolder", "new", true, false};
	Road const oneFile{"OneFile", "ct.dcm", false, true};

	/// What is at a road's target and what a save left around it.
	struct State
	{
		/// The files of the set by name (for one file, its name); none: the target is not there.
		std::optional<std::map<std::string, fs::path>> set;
		/// Entries of a save's own beside or in the target: temporary folders, lock files, others.
		std::vector<fs::path> leftovers;
	};

	bool isSavesOwn(std::string const& name)
	{
		return name.rfind(stagingPrefix, 0) == 0 || name == lockName;
	}

	State stateOf(fs::path const& out, Road const& road)
	{
		State state;
		fs::path const target = out / road.target;
		for (auto const& entry : fs::directory_iterator(out))
		{
			std::string const name = entry.path().filename().string();
			if (name != road.target && name != settleName)
				state.leftovers.push_back(entry.path());
		}
		std::error_code ec;
		if (!fs::exists(fs::symlink_status(target, ec)))
			return state;
		state.set.emplace();
		if (!road.folder || !fs::is_directory(fs::symlink_status(target)))
		{
			(*state.set)[road.target] = target;
			return state;
		}
		for (auto const& entry : fs::directory_iterator(target))
		{
			std::string const name = entry.path().filename().string();
			if (isSavesOwn(name))
				state.leftovers.push_back(entry.path());
			else if (name != settleName)
				(*state.set)[name] = entry.path();
		}
		return state;
	}

	std::string contentOf(fs::path const& file)
	{
		std::ifstream in(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	/// The Series Instance UID and Pixel Data of a DICOM file that reads whole; none otherwise.
	std::optional<std::pair<std::string, std::string>> seriesAndPixels(fs::path const& file)
	{
		std::error_code ec;
		if (!fs::is_regular_file(fs::symlink_status(file, ec)))
			return std::nullopt;
		DcmFileFormat format;
		if (format.loadFile(file.c_str()).bad() || format.loadAllDataIntoMemory().bad())
			return std::nullopt;
		DcmDataset& dataset = *format.getDataset();
		OFString series;
		DcmElement* pixels = nullptr;
		Uint8* bytes = nullptr;
		if (dataset.findAndGetOFString(DCM_SeriesInstanceUID, series).bad() || dataset.findAndGetElement(DCM_PixelData, pixels).bad() ||
		    !pixels || pixels->getUint8Array(bytes).bad() || !bytes)
			return std::nullopt;
		return std::make_pair(std::string(series.c_str()), std::string(reinterpret_cast<char const*>(bytes), pixels->getLength()));
	}

	/// The outcome of one host run.
	struct HostRun
	{
		TestSupport::ToolResult result;
		CallLog log;
		std::string faults;   ///< as given to the library

		bool killed() const { return result.exitCode == 128 + SIGKILL; }
		/// Its stderr lines containing all of `needles`.
		bool tells(std::vector<std::string> const& needles, bool warningOnly = false) const
		{
			std::stringstream lines(result.errorOutput);
			for (std::string line; std::getline(lines, line);)
				if ((!warningOnly || line.find("WARN") != std::string::npos) &&
				    std::all_of(needles.begin(), needles.end(), [&](std::string const& n) { return line.find(n) != std::string::npos; }))
					return true;
			return false;
		}
	};

	/// How a message may name the path `path` of a call (quoted, as messages quote paths): as
	/// itself, by its temporary folder, as where it ends (a file written in a temporary folder ends
	/// in place, in the folder that holds the temporary folder or in the new target folder
	/// `target`); the temporary folder being made also as `target` or the folder it is made in.
	std::vector<std::string> namesFor(std::string const& path, std::string const& target)
	{
		std::vector<std::string> names;
		std::size_t begin = 0;
		for (std::size_t arrow; begin <= path.size(); begin = arrow + 4)
		{
			arrow = std::min(path.find(" -> ", begin), path.size());
			std::string const one = path.substr(begin, arrow - begin);
			names.push_back(one);
			std::size_t const staging = one.find(std::string("/") + stagingPrefix);
			if (staging == std::string::npos)
				continue;
			std::size_t const end = one.find('/', staging + 1);
			names.push_back(one.substr(0, end));
			std::string rest = end == std::string::npos ? std::string() : one.substr(end);
			// The temporary folder itself, and its lock file until it is named.
			if (rest.empty() || rest == std::string("/") + lockName + ".new")
			{
				names.push_back(one.substr(0, staging));
				names.push_back(target);
				continue;
			}
			if (rest.rfind("/replaced/", 0) == 0)
				rest = rest.substr(std::strlen("/replaced"));
			if (rest == "/replaced" || rest == std::string("/") + lockName)
				continue;
			names.push_back(one.substr(0, staging) + rest);
			names.push_back(target + rest);
		}
		for (std::string& name : names)
			name = "'" + name + "'";
		return names;
	}

	/// One case: its own folder with the road's earlier state, the host runs in it, and the
	/// problems found there.
	class Case
	{
	public:
		Case(fs::path root, Road const& road, fs::path const& earlier, fs::path const& sources)
		    : m_root(std::move(root)), m_road(road), m_sources(sources)
		{
			fs::create_directories(out());
			if (road.earlier)
				fs::copy(earlier / road.target, out() / road.target, fs::copy_options::recursive);
		}

		fs::path out() const { return m_root / "out"; }
		fs::path target() const { return out() / m_road.target; }
		Road const& road() const { return m_road; }

		/// The host with `args`, run in this case.
		TestSupport::ToolResult host(std::vector<std::string> args, std::vector<std::string> environment = {}) const
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (m_root / "settings.json").string(), "--plugin", dicomPlugin});
			environment.push_back("TCP_NODELAY=1");
			return TestSupport::runTool(args, environment, std::chrono::seconds(90));
		}

		/// The road's save of the new set, its calls below "out" counted and `faults` done.
		HostRun save(std::string const& faults)
		{
			fs::path const log = m_root / ("calls-" + std::to_string(++m_runs) + ".log");
			std::vector<std::string> args{"save", (m_sources / "new").string(), target().string(), "--force"};
			if (m_road.folder)
				args.push_back("--folder");
			// The fault library comes before the sanitizer's runtime in the list of loaded libraries.
			char const* const sanitizer = std::getenv("ASAN_OPTIONS");
			HostRun run;
			run.faults = faults;
			run.result = host(args, {std::string("LD_PRELOAD=") + TESSARON_CALL_FAULT,
			                         "ASAN_OPTIONS=" + std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0",
			                         "TESSARON_FAULT=" + faults, "TESSARON_FAULT_UNDER=" + out().string(), "TESSARON_FAULT_LOG=" + log.string()});
			run.log = readCallLog(log);
			return run;
		}

		/// The next save into each folder that holds something of a save: one file there.
		std::vector<HostRun> settle()
		{
			std::vector<HostRun> runs;
			std::vector<fs::path> folders;
			for (fs::path const& left : stateOf(out(), m_road).leftovers)
				if (std::find(folders.begin(), folders.end(), left.parent_path()) == folders.end())
					folders.push_back(left.parent_path());
			for (fs::path const& folder : folders)
			{
				HostRun run;
				run.result = host({"save", (m_sources / "new").string(), (folder / settleName).string()});
				if (run.result.exitCode != 0)
					problem("the settling save into '" + folder.string() + "' failed", run);
				runs.push_back(std::move(run));
			}
			return runs;
		}

		void problem(std::string const& what, HostRun const& run)
		{
			std::string output = run.result.combined();
			if (output.size() > 1500)
				output = output.substr(0, 1500) + "...";
			m_problems.push_back(what + " [exit " + std::to_string(run.result.exitCode) + "]\n" + output);
		}

		std::vector<std::string> const& problems() const { return m_problems; }

	private:
		fs::path m_root;
		Road m_road;
		fs::path m_sources;
		int m_runs = 0;
		std::vector<std::string> m_problems;
	};

	class SaveFaultsBase : public testing::Test
	{
	protected:
		void SetUp() override
		{
			m_root = fs::canonical(folder.path());
			SeriesSpec spec = SeriesSpec::ct(8, 6, 3);
			spec.pattern = [](int x, int y, int slice, int) -> std::int64_t { return 100 * slice + 7 * x - 3 * y; };
			TestSupport::writeSeries(spec, m_root / "sources" / "new");
			SeriesSpec earlier = SeriesSpec::ct(8, 6, 3);
			earlier.pattern = [](int x, int y, int slice, int) -> std::int64_t { return -50 * slice + x * y; };
			TestSupport::writeSeries(earlier, m_root / "sources" / "earlier");
			// The earlier sets, saved once and copied into each case.
			fs::create_directories(m_root / "earlier");
			for (Road const* road : {&folderOverEarlierSet, &oneFile})
			{
				std::vector<std::string> args{TESSARON_APP_EXECUTABLE, "--settings", (m_root / "settings.json").string(), "--plugin", dicomPlugin,
				                              "save", (m_root / "sources" / "earlier").string(), (m_root / "earlier" / road->target).string()};
				if (road->folder)
					args.push_back("--folder");
				auto const r = TestSupport::runTool(args, {"TCP_NODELAY=1"});
				ASSERT_EQ(r.exitCode, 0) << r.combined();
			}
			auto const read = seriesAndPixels(*fs::directory_iterator(m_root / "sources" / "new"));
			ASSERT_TRUE(read);
			m_newSeries = read->first;
		}

		std::unique_ptr<Case> newCase(Road const& road, std::string const& label)
		{
			return std::make_unique<Case>(m_root / "cases" / label, road, m_root / "earlier", m_root / "sources");
		}

		/// The road's clean save, which counts its calls and gives the new set to compare with.
		CallLog countCalls(Road const& road)
		{
			std::unique_ptr<Case> clean = newCase(road, std::string(road.name) + "-clean");
			HostRun const run = clean->save("");
			EXPECT_EQ(run.result.exitCode, 0) << run.result.combined();
			State const state = stateOf(clean->out(), road);
			EXPECT_TRUE(state.leftovers.empty()) << run.result.combined();
			EXPECT_TRUE(state.set) << run.result.combined();
			m_newSet.clear();
			if (state.set)
				for (auto const& [name, path] : *state.set)
					if (auto const read = seriesAndPixels(path))
						m_newSet[name] = read->second;
			EXPECT_EQ(m_newSet.size(), state.set ? state.set->size() : 0u);
			EXPECT_FALSE(run.log.calls.empty());
			return run.log;
		}

		/// "earlier", "new", or what else is there.
		std::string describe(State const& state, Road const& road) const
		{
			if (isEarlier(state, road))
				return "the earlier set";
			if (isNew(state))
				return "the new set";
			if (!state.set)
				return "nothing";
			if (state.set->empty())
				return "an empty folder";
			std::string text;
			for (auto const& [name, path] : *state.set)
			{
				fs::path const earlier = m_root / "earlier" / road.target / (road.folder ? name : "");
				std::string const what = road.earlier && fs::exists(earlier) && contentOf(path) == contentOf(earlier) ? "earlier"
				                         : isNewFile(name, path)                                                     ? "new"
				                                                                                                     : "neither";
				text += (text.empty() ? "" : ", ") + name + " " + what;
			}
			std::size_t const names = road.folder ? m_newSet.size() : 1;
			return text + " (" + std::to_string(state.set->size()) + " of " + std::to_string(names) + " names)";
		}

		bool isNewFile(std::string const& name, fs::path const& path) const
		{
			auto const read = seriesAndPixels(path);
			auto const expected = m_newSet.find(name);
			return read && expected != m_newSet.end() && read->first == m_newSeries && read->second == expected->second;
		}

		bool isNew(State const& state) const
		{
			return state.set && state.set->size() == m_newSet.size() &&
			       std::all_of(state.set->begin(), state.set->end(), [&](auto const& file) { return isNewFile(file.first, file.second); });
		}

		bool isEarlier(State const& state, Road const& road) const
		{
			if (!road.earlier)
				return !state.set;
			fs::path const earlier = m_root / "earlier" / road.target;
			std::map<std::string, fs::path> files;
			if (road.folder)
				for (auto const& entry : fs::directory_iterator(earlier))
					files[entry.path().filename().string()] = entry.path();
			else
				files[road.target] = earlier;
			return state.set && state.set->size() == files.size() &&
			       std::all_of(files.begin(), files.end(), [&](auto const& file) {
				       auto const there = state.set->find(file.first);
				       return there != state.set->end() && contentOf(there->second) == contentOf(file.second);
			       });
		}

		/// Runs each of `cases` (each gives its problems), a few at a time, and expects no problem.
		void expectNoProblems(Cases const& cases) const
		{
			std::vector<std::string> problems;
			std::mutex guard;
			std::atomic<std::size_t> next{0};
			std::vector<std::thread> workers;
			for (int w = 0; w < parallelRuns; ++w)
				workers.emplace_back([&] {
					for (std::size_t i; (i = next++) < cases.size();)
					{
						std::vector<std::string> found = cases[i]();
						std::lock_guard<std::mutex> lock(guard);
						problems.insert(problems.end(), found.begin(), found.end());
					}
				});
			for (std::thread& worker : workers)
				worker.join();
			EXPECT_TRUE(problems.empty()) << problems.size() << " of " << cases.size() << " cases:" << joined(problems);
		}

		/// The leftovers of `state` that no line of `runs` names, as problems of `c`.
		void expectLeftoversNamed(Case& c, State const& state, HostRun const& run, bool warningOnly)
		{
			for (fs::path const& left : state.leftovers)
				if (!run.tells({left.string()}, warningOnly))
					c.problem("'" + left.string() + "' is left and no " + (warningOnly ? "Warning" : "line") + " names it", run);
		}

		/// After the settling saves: the earlier or the new set whole, or a mixed set they name in a
		/// Warning; no mixed set named where there is none; and nothing of a save left beside a
		/// whole set, or unnamed beside a mixed one.
		void expectSettled(Case& c, std::vector<HostRun> const& settles)
		{
			State const state = stateOf(c.out(), c.road());
			HostRun all;
			for (HostRun const& run : settles)
			{
				all.result.exitCode = std::max(all.result.exitCode, run.result.exitCode);
				all.result.errorOutput += run.result.errorOutput;
			}
			bool const whole = isEarlier(state, c.road()) || isNew(state);
			bool const mixedTold = all.tells({"mixed"}, true) || all.tells({"cannot be put back"}, true);
			if (!whole && !mixedTold)
				c.problem("after the next save the target holds " + describe(state, c.road()) + ", and no Warning says so", all);
			if (whole && all.tells({"mixed"}, true))
				c.problem("the next save warns of a mixed set where " + describe(state, c.road()) + " is whole", all);
			if (whole)
				for (fs::path const& left : state.leftovers)
					c.problem("the next save leaves '" + left.string() + "' beside " + describe(state, c.road()), all);
			else
				expectLeftoversNamed(c, state, all, true);
		}

		/// The promises after the road's save with one call failed (`fault`).
		std::vector<std::string> checkFailure(Road const& road, std::string const& fault, std::string const& label)
		{
			std::unique_ptr<Case> c = newCase(road, label);
			HostRun const run = c->save(fault);
			std::vector<Call> const faulted = run.log.faulted();
			State const state = stateOf(c->out(), road);
			std::string const tag = std::string(road.name) + " " + fault;
			if (faulted.empty())
			{
				if (run.result.exitCode != 0 || !isNew(state) || !state.leftovers.empty())
					c->problem(tag + ": a save that came to no such call did not save the new set cleanly: " + describe(state, road), run);
				return prefixed(*c, tag);
			}
			Call const& call = faulted.front();
			int const error = errorOf(call.action);
			std::vector<std::string> const names = namesFor(call.path, c->target().string());
			auto const tellsCall = [&](bool warningOnly) {
				return std::any_of(names.begin(), names.end(),
				                   [&](std::string const& name) { return run.tells({name, std::strerror(error)}, warningOnly); });
			};
			if (run.result.exitCode == 0)
			{
				if (!isNew(state))
					c->problem("exit 0, but the target holds " + describe(state, road), run);
				expectLeftoversNamed(*c, state, run, true);
				// A sync or journal record that failed: the data may not be on the disk. A write of a
				// "/moved" record is not needed by the settle, and the write-back is a hint.
				bool const durability = error != 0 && (call.kind == "fsync" || call.kind == "fdatasync" ||
				                                        ((call.kind == "write" || call.kind == "pwrite") && call.detail.rfind("/moved", 0) != 0));
				if (durability && !tellsCall(true))
					c->problem("exit 0, and no Warning names '" + call.path + "' with '" + std::strerror(error) + "'", run);
			}
			else
			{
				if (error == 0)
					c->problem("a short write failed the save", run);
				else if (!tellsCall(false))
					c->problem("no line names '" + call.path + "' with '" + std::strerror(error) + "'", run);
				if (!isEarlier(state, road) && !run.tells({"could not be put back"}) && !run.tells({"mixed"}))
					c->problem("failed, but the target holds " + describe(state, road) + ", and no line says so", run);
			}
			if (!state.leftovers.empty() || !(isEarlier(state, road) || isNew(state)))
				expectSettled(*c, c->settle());
			return prefixed(*c, tag);
		}

		/// The road's save with `faults`, the last of them a kill, then settled.
		std::vector<std::string> checkCut(Road const& road, std::string const& faults, std::string const& label)
		{
			std::unique_ptr<Case> c = newCase(road, label);
			HostRun const run = c->save(faults);
			std::string const tag = std::string(road.name) + " " + faults;
			if (!run.killed() && run.result.exitCode != 0 && run.log.faulted().empty())
				c->problem("a save that came to no such call failed", run);
			expectSettled(*c, c->settle());
			return prefixed(*c, tag);
		}

		static std::vector<std::string> prefixed(Case const& c, std::string const& tag)
		{
			std::vector<std::string> problems;
			for (std::string const& p : c.problems())
				problems.push_back(tag + ": " + p);
			return problems;
		}

		static std::string joined(std::vector<std::string> const& problems)
		{
			std::string text;
			for (std::string const& p : problems)
				text += "\n---- " + p;
			return text;
		}

		TestSupport::TempFolder folder{"tessaron-save-faults"};
		fs::path m_root;
		std::string m_newSeries;
		std::map<std::string, std::string> m_newSet;   ///< the new set's pixel data by name
	};

	class SaveFaults : public SaveFaultsBase, public testing::WithParamInterface<Road>
	{
	};

	using SaveCommitFaults = SaveFaultsBase;

	std::string roadName(testing::TestParamInfo<Road> const& info)
	{
		return info.param.name;
	}
}

// Each call of each kind failed in turn (writes also cut short), each in a save of its own.
TEST_P(SaveFaults, EachCallFailedInTurnKeepsTheSavesPromises)
{
	Road const road = GetParam();
	CallLog const clean = countCalls(road);
	ASSERT_FALSE(HasFailure());
	Cases cases;
	for (Call const& call : clean.faultable())
		for (std::string const& action : failuresOf(call.kind))
			cases.push_back([this, road, fault = call.as(action)] { return checkFailure(road, fault, fault); });
	expectNoProblems(cases);
}

// The save killed at each call in turn; the next save into the folder settles what it left.
TEST_P(SaveFaults, EachCallCutShortIsSettledByTheNextSave)
{
	Road const road = GetParam();
	CallLog const clean = countCalls(road);
	ASSERT_FALSE(HasFailure());
	Cases cases;
	for (Call const& call : clean.faultable())
		cases.push_back([this, road, fault = call.as("KILL")] { return checkCut(road, fault, fault); });
	expectNoProblems(cases);
}

INSTANTIATE_TEST_SUITE_P(Roads, SaveFaults, testing::Values(folderOverEarlierSet, newFolder, oneFile), roadName);

// A replacing folder save whose commit record cannot be written, or cannot be synced, and that is
// then killed at each later call: the next save into the folder loses no earlier file.
TEST_F(SaveCommitFaults, ACommitRecordThatFailsThenACutLosesNoEarlierFile)
{
	Road const road = folderOverEarlierSet;
	CallLog const clean = countCalls(road);
	ASSERT_FALSE(HasFailure());
	auto const isLock = [](Call const& c) {
		return c.path.size() > std::strlen(lockName) && c.path.compare(c.path.size() - std::strlen(lockName), std::string::npos, lockName) == 0;
	};
	auto const record = std::find_if(clean.calls.begin(), clean.calls.end(),
	                                 [&](Call const& c) { return c.kind == "write" && isLock(c) && c.detail.rfind("/committed", 0) == 0; });
	ASSERT_NE(record, clean.calls.end()) << "no write of the commit record";
	auto const sync = std::find_if(record, clean.calls.end(), [&](Call const& c) { return c.kind == "fsync" && isLock(c); });
	ASSERT_NE(sync, clean.calls.end()) << "no sync of the lock file after the commit record";

	Cases cases;
	for (std::string const& fault : {record->as("ENOSPC"), sync->as("EIO")})
	{
		cases.push_back([this, road, fault] { return checkFailure(road, fault, "commit-" + fault); });
		// The calls after the failed one, in the run that failed it.
		std::unique_ptr<Case> counting = newCase(road, "commit-count-" + fault);
		CallLog const failed = counting->save(fault).log;
		auto const at = std::find_if(failed.calls.begin(), failed.calls.end(), [](Call const& c) { return !c.action.empty(); });
		ASSERT_NE(at, failed.calls.end()) << fault;
		CallLog later;
		later.calls.assign(std::next(at), failed.calls.end());
		for (Call const& call : later.faultable())
			cases.push_back([this, road, faults = fault + "," + call.as("KILL")] { return checkCut(road, faults, "commit-" + faults); });
	}
	expectNoProblems(cases);
}

// A replacing folder save whose commit record cannot be written puts each earlier file back in one
// swap with its own file, which it then removes from "replaced"; killed at the last of those
// removals, it leaves its own file there beside the earlier set, whole at the target. `load` and
// `find` name the temporary folder with what it holds and say that the next save removes it; that
// save says that the earlier file was in place already and that it removed the save's own file.
TEST_F(SaveCommitFaults, ASavesOwnFileLeftByItsPutBackIsNotTakenForAnEarlierFile)
{
	Road const road = folderOverEarlierSet;
	CallLog const clean = countCalls(road);
	ASSERT_FALSE(HasFailure());
	auto const record = std::find_if(clean.calls.begin(), clean.calls.end(),
	                                 [](Call const& c) { return c.kind == "write" && c.detail.rfind("/committed", 0) == 0; });
	ASSERT_NE(record, clean.calls.end()) << "no write of the commit record";
	std::string const fault = record->as("ENOSPC");
	// The removals of the save's own files from "replaced" in the run that fails the record.
	std::unique_ptr<Case> counting = newCase(road, "own-file-count");
	CallLog const failed = counting->save(fault).log;
	std::vector<Call> removals;
	std::copy_if(failed.calls.begin(), failed.calls.end(), std::back_inserter(removals),
	             [](Call const& c) { return c.kind == "unlinkat" && c.path.find("/replaced/") != std::string::npos; });
	ASSERT_EQ(removals.size(), m_newSet.size());

	std::unique_ptr<Case> c = newCase(road, "own-file");
	HostRun const cut = c->save(fault + "," + removals.back().as("KILL"));
	ASSERT_TRUE(cut.killed()) << cut.result.combined();
	std::vector<Call> const faulted = cut.log.faulted();
	ASSERT_EQ(faulted.size(), 2u);
	std::string const left = faulted.back().path;
	std::string const staging = left.substr(0, left.find("/replaced/"));
	std::string const name = left.substr(left.rfind('/') + 1);
	ASSERT_TRUE(isEarlier(stateOf(c->out(), road), road));
	std::string const named = "WARN [DICOM] An earlier save did not finish in '" + c->target().string() + "': its temporary folder '" +
	                          staging + "' holds 1 file (";
	std::string const removes = ") that it wrote, which is not loaded from there; the next save into that folder removes it";
	for (char const* command : {"load", "find"})
	{
		TestSupport::ToolResult const told = c->host({command, c->target().string()});
		std::vector<std::string> const lines = told.linesContaining(named);
		ASSERT_EQ(lines.size(), 1u) << command << "\n" << told.combined();
		EXPECT_EQ(lines[0].compare(lines[0].size() - std::min(removes.size(), lines[0].size()), std::string::npos, removes), 0) << lines[0];
	}

	TestSupport::ToolResult const settled = c->host({"save", (m_root / "sources" / "new").string(), (c->target() / settleName).string()});
	ASSERT_EQ(settled.exitCode, 0) << settled.combined();
	EXPECT_EQ(settled.linesContaining("WARN [DICOM] An earlier save into '" + c->target().string() +
	                                  "' ended before it finished: the 1 earlier file it had moved aside and then put back itself ('" + name +
	                                  "') was in place already, and its own file of that name that the put-back had left in '" + staging +
	                                  "/replaced' was removed, so it is as it was before that save")
	              .size(),
	          1u)
	    << settled.combined();
	EXPECT_TRUE(settled.linesContaining("cannot be put back").empty()) << settled.combined();
	EXPECT_TRUE(isEarlier(stateOf(c->out(), road), road));
	EXPECT_TRUE(stateOf(c->out(), road).leftovers.empty());
}
