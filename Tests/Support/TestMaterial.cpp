/*
 * Locates installed test material, manages temporary folders and runs external programs for the
 * test suites. Each material locator goes through existingOrEmpty, so absent material gives an
 * empty path, which missingFileReason turns into a failure message. runTool is the one process
 * launcher: pythonHasModule, runPython and dciodvfyErrors all use it, and findTool provides the
 * PATH search used to check tools. pythonHasModule remembers its answer per module name behind a
 * mutex, so each import is tried at most once per process.
 */
#include <Support/TestMaterial.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The current process environment, which runTool copies into each child's environment.
extern char** environ;

namespace Tessaron::TestSupport {

namespace fs = std::filesystem;

namespace {

fs::path const kPythonPackages = "/usr/lib/python3/dist-packages";

// Errors from exists, such as a denied permission, are swallowed and count as missing.
fs::path existingOrEmpty(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(path, ec) ? path : fs::path();
}

std::string environmentValue(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

fs::path pydicomTestFilesDir()
{
    return existingOrEmpty(kPythonPackages / "pydicom/data/test_files");
}

fs::path pydicomTestFile(std::string const& name)
{
    fs::path const dir = pydicomTestFilesDir();
    return dir.empty() ? fs::path() : existingOrEmpty(dir / name);
}

fs::path pydicomCharsetFile(std::string const& name)
{
    return existingOrEmpty(kPythonPackages / "pydicom/data/charset_files" / name);
}

fs::path pydicomDicomdirTests()
{
    fs::path const dir = pydicomTestFilesDir();
    return dir.empty() ? fs::path() : existingOrEmpty(dir / "dicomdirtests");
}

fs::path nibabelDataDir()
{
    return existingOrEmpty(kPythonPackages / "nibabel/nicom/tests/data");
}

fs::path gdcmExampleFile()
{
    return existingOrEmpty("/usr/share/doc/libgdcm3.0/examples/00191113.dcm");
}

fs::path materialCacheDir()
{
    // TESSARON_TEST_MATERIAL_CACHE wins when non-empty, then the build tree's test-material folder
    // if TESSARON_BINARY_DIR is defined, else a folder under the temp dir.
    fs::path dir;
    if (std::string const env = environmentValue("TESSARON_TEST_MATERIAL_CACHE"); !env.empty())
        dir = env;
    else
#ifdef TESSARON_BINARY_DIR
        dir = fs::path(TESSARON_BINARY_DIR) / "test-material";
#else
        dir = fs::temp_directory_path() / "tessaron-test-material";
#endif
    std::error_code ec;
    // Creation errors are ignored, so the returned folder may not exist.
    fs::create_directories(dir, ec);
    return dir;
}

fs::path octaveDicomDir()
{
    // Unpacked from the package by scripts/install-deps.sh; the package itself is not installed.
    return existingOrEmpty(fs::path(TESSARON_SOURCE_DIR) / "Tests" / "Material" / "octave-dicom");
}

fs::path octaveDicomFile(std::string const& name)
{
    fs::path const dir = octaveDicomDir();
    return dir.empty() ? fs::path() : existingOrEmpty(dir / name);
}

// ---------------------------------------------------------------------------------------------

TempFolder::TempFolder(std::string const& prefix)
{
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the string's own storage is
    // passed and then holds the created path.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern + " (" + std::strerror(errno) + ")");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    // A moved-from object has an empty path and removes nothing; the keep switch must be exactly
    // "1".
    if (m_path.empty() || environmentValue("TESSARON_KEEP_TEMP") == "1")
        return;
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : m_path(std::move(other.m_path))
{
    // Clearing the source stops its destructor from removing the folder now owned here.
    other.m_path.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept
{
    if (this != &other) {
        std::error_code ec;
        // The folder held before the assignment is removed first, as the destructor would have
        // done.
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> ToolResult::linesContaining(std::string const& needle) const
{
    std::vector<std::string> lines;
    // All stdout lines come before all stderr lines; the original interleaving is not kept.
    for (std::string const* text : {&output, &errorOutput}) {
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line))
            if (line.find(needle) != std::string::npos)
                lines.push_back(line);
    }
    return lines;
}

ToolResult runTool(std::vector<std::string> const& argv, std::vector<std::string> const& environment,
                   std::chrono::seconds timeout, fs::path const& workingDirectory)
{
    ToolResult result;
    // An empty argv returns exitCode -1 with no output.
    if (argv.empty())
        return result;

    std::vector<std::string> envStrings;
    // Inherited entries whose name is also given in `environment` are dropped before the extras
    // are appended, so "PATH=/x" replaces PATH instead of adding a second entry.
    for (char** e = environ; e && *e; ++e) {
        std::string const entry(*e);
        std::string const name = entry.substr(0, entry.find('='));
        bool const overridden = std::any_of(environment.begin(), environment.end(), [&](std::string const& extra) {
            return extra.substr(0, extra.find('=')) == name;
        });
        if (!overridden)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), environment.begin(), environment.end());
    // envp and argp point into envStrings and args, so those vectors must not change until
    // posix_spawnp returns.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 copies on 1 and 2 do not carry the
    // flag, so only those stay open there.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null, so a tool reading input gets EOF instead of blocking.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The chdir happens only in the child; the parent's working folder is unchanged.
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, hence strerror(spawned)
    // below.
    int const spawned = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    // The parent's write ends are closed next, so reads reach EOF once the child closes its
    // copies.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // exitCode stays -1 and the reason goes to errorOutput.
        result.errorOutput = "cannot start " + argv[0] + " (" + std::strerror(spawned) + ")";
        return result;
    }

    auto const deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errorOutput};
    // Counts pipes not yet at EOF; the loop ends when both close or the deadline passes.
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Waits at most one second, or less near the deadline; a timeout of poll only rechecks the
        // deadline.
        int const ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // Closed pipes have fd -1 and are skipped; POLLHUP alone still leads to a read, which
            // returns 0 and closes that side.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t const n = ::read(fds[i].fd, buffer, sizeof buffer);
            // A read error other than EINTR is treated like EOF and closes that pipe.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a timeout or a poll failure, the read ends still open are closed here.
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);

    int status = 0;
    // Reaps the child, also after SIGKILL, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A timeout takes precedence over the status, so a killed child reports 124, not 128 + 9 =
    // 137; a crash by SIGSEGV (11) without timeout gives 139.
    if (timedOut)
        result.exitCode = 124;
    else if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

fs::path findTool(std::string const& name)
{
    // A name containing '/' is checked as given, with no PATH search and no regular-file test.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? fs::path(name) : fs::path();
    std::istringstream path(environmentValue("PATH"));
    std::string dir;
    while (std::getline(path, dir, ':')) {
        // Empty PATH entries are skipped rather than meaning the current folder.
        if (dir.empty())
            continue;
        fs::path const candidate = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

fs::path pythonInterpreter()
{
    // /usr/bin/python3 is tried before PATH so the packaged modules are found.
    if (::access("/usr/bin/python3", X_OK) == 0)
        return "/usr/bin/python3";
    return findTool("python3");
}

bool pythonHasModule(std::string const& module)
{
    // The lock is held across the Python run, so concurrent first checks of a module wait for one
    // interpreter instead of starting several.
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::lock_guard<std::mutex> lock(mutex);
    auto const it = known.find(module);
    if (it != known.end())
        return it->second;
    fs::path const python = pythonInterpreter();
    // A missing interpreter also caches false, so the answer stays false for the rest of the
    // process.
    bool const ok = !python.empty() && runTool({python.string(), "-c", "import " + module}).exitCode == 0;
    known[module] = ok;
    return ok;
}

ToolResult runPython(std::string const& code, std::vector<std::string> const& args)
{
    std::vector<std::string> argv = {pythonInterpreter().string(), "-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
}

std::vector<std::string> dciodvfyErrors(fs::path const& file)
{
    if (findTool("dciodvfy").empty())
        throw std::runtime_error("dciodvfy is not installed");
    // Matching is case-sensitive: lines with "Error" count, lines with only "error" do not.
    return runTool({"dciodvfy", file.string()}).linesContaining("Error");
}

std::string missingFileReason(fs::path const& path, std::string const& what)
{
    // An empty path reports the material as unavailable; an existing path gives an empty reason.
    if (path.empty())
        return what + " is not available on this machine (scripts/install-deps.sh provides the test material)";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return "missing test material: " + path.string();
    return {};
}

std::string missingToolReason(std::string const& tool)
{
    // Empty when the tool is found through findTool.
    return findTool(tool).empty() ? "tool not installed: " + tool + " (scripts/install-deps.sh installs it)" : std::string();
}

}  // namespace Tessaron::TestSupport
