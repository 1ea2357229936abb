#pragma once

// Real test material from Debian packages, temporary folders and external checkers.
//
// Every locator returns an empty path when the material is not on this machine. All of it comes
// from scripts/install-deps.sh, so a test that misses some fails:
// TESSARON_REQUIRE_FILE(path) / TESSARON_REQUIRE_TOOL("dciodvfy") inside a test body call
// GTEST_FAIL() with the reason.
// Thread-safety: the locators and runTool may be called from any thread.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron::TestSupport {

// ---------------------------------------------------------------------------------------------
// Locations

// /usr/lib/python3/dist-packages/pydicom/data/test_files (or empty).
std::filesystem::path pydicomTestFilesDir();
// A file in pydicom's test_files, e.g. "MR_small.dcm" or "dicomdirtests/98892001/CT5N/N2D0001";
// empty when missing.
std::filesystem::path pydicomTestFile(std::string const& name);
// A file in pydicom's charset_files, e.g. "chrH31.dcm"; empty when missing.
std::filesystem::path pydicomCharsetFile(std::string const& name);
// pydicom's test_files/dicomdirtests folder (DICOMDIR and its series); empty when missing.
std::filesystem::path pydicomDicomdirTests();
// nibabel's nicom/tests/data folder (Siemens mosaics, the gzipped Philips enhanced MR, ...).
std::filesystem::path nibabelDataDir();
// GDCM's shipped example, the XA multi-frame JPEG lossless file 00191113.dcm.
std::filesystem::path gdcmExampleFile();
// The imdata folder of the octave-dicom package (US-PAL-8-10x-echo.dcm, rtstruct.dcm,
// CT-MONO2-16-ankle.dcm, ...), which scripts/install-deps.sh unpacks from the package's .deb
// into Tests/Material/octave-dicom of the source tree. Empty when it is not there.
std::filesystem::path octaveDicomDir();
std::filesystem::path octaveDicomFile(std::string const& name);
// The build tree's cache folder for extracted material (created on demand).
std::filesystem::path materialCacheDir();

// ---------------------------------------------------------------------------------------------
// Temporary folders

// A unique, freshly created folder under the system temp dir; removed with everything in it on
// destruction (errors ignored). Movable, not copyable. Set TESSARON_KEEP_TEMP=1 to keep it.
class TempFolder {
public:
    explicit TempFolder(std::string const& prefix = "tessaron-test");
    ~TempFolder();
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};

// ---------------------------------------------------------------------------------------------
// External tools

struct ToolResult {
    int exitCode = -1;         // the process's exit status; 128 + signal when killed; -1 when
                               // it could not be started; 124 after a timeout (then killed)
    std::string output;        // everything written to stdout
    std::string errorOutput;   // everything written to stderr
    std::string combined() const { return output + errorOutput; }
    // Lines of stdout and stderr that contain `needle` (case-sensitive).
    std::vector<std::string> linesContaining(std::string const& needle) const;
};

// Runs argv[0] (looked up in PATH unless it contains '/') with the given arguments, stdin from
// /dev/null, and waits for it. `environment` entries ("NAME=value") override or extend the
// current environment; an empty workingDirectory keeps the current one. Never throws for a
// failing tool; the timeout default is 120 s.
ToolResult runTool(std::vector<std::string> const& argv,
                   std::vector<std::string> const& environment = {},
                   std::chrono::seconds timeout = std::chrono::seconds(120),
                   std::filesystem::path const& workingDirectory = {});

// Full path of an executable found in PATH (or the given absolute path when executable); empty
// when missing.
std::filesystem::path findTool(std::string const& name);

// The interpreter that has pydicom, numpy and gdcm (Debian's python3), not the first in PATH.
std::filesystem::path pythonInterpreter();
// True when pythonInterpreter() can import `module`.
bool pythonHasModule(std::string const& module);
// Runs Python code with pythonInterpreter(): `python3 -c code args...`.
ToolResult runPython(std::string const& code, std::vector<std::string> const& args = {});

// dciodvfy on `file`: the lines that report an error ("Error" in them). Throws when dciodvfy is
// missing (guard with TESSARON_REQUIRE_TOOL("dciodvfy")).
std::vector<std::string> dciodvfyErrors(std::filesystem::path const& file);

// Why a test cannot run: empty when `path` exists, else a message naming it.
std::string missingFileReason(std::filesystem::path const& path, std::string const& what);
std::string missingToolReason(std::string const& tool);

}  // namespace Tessaron::TestSupport

// Fail the current test when a file/folder is missing (an empty path counts as missing).
#define TESSARON_REQUIRE_FILE(path)                                                                \
    do {                                                                                           \
        std::string const tessaronMissing_ = ::Tessaron::TestSupport::missingFileReason((path), #path); \
        if (!tessaronMissing_.empty())                                                             \
            GTEST_FAIL() << tessaronMissing_;                                                      \
    } while (false)

// Fail the current test when an executable is not in PATH.
#define TESSARON_REQUIRE_TOOL(name)                                                                \
    do {                                                                                           \
        std::string const tessaronMissing_ = ::Tessaron::TestSupport::missingToolReason(name);    \
        if (!tessaronMissing_.empty())                                                             \
            GTEST_FAIL() << tessaronMissing_;                                                      \
    } while (false)

// Fail the current test when pythonInterpreter() cannot import `module` (e.g. "pydicom").
#define TESSARON_REQUIRE_PYTHON_MODULE(module)                                                     \
    do {                                                                                           \
        if (!::Tessaron::TestSupport::pythonHasModule(module))                                     \
            GTEST_FAIL() << "python module " << (module)                                           \
                         << " is not available (scripts/install-deps.sh installs it)";             \
    } while (false)
