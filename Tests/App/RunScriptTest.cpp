// run.sh, the script a new user starts with: what it prints on stdout is the load's output alone,
// so that `./run.sh LOCATION --json` can be piped into a JSON reader. The script runs in a copy of
// the source tree's layout with stand-ins for the dependency installer, CMake and the host, each of
// which writes to stdout as the real ones do.

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
	void writeScript(fs::path const& path, std::string const& text)
	{
		fs::create_directories(path.parent_path());
		std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << text;
		fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
	}
}

TEST(RunScript, PrintsOnlyTheLoadOutputOnStdout)
{
	Tessaron::TestSupport::TempFolder folder{"tessaron-run-script"};
	fs::path const tree = folder / "tree";
	fs::create_directories(tree / "scripts");
	fs::copy_file(fs::path(TESSARON_SOURCE_DIR) / "run.sh", tree / "run.sh");
	writeScript(tree / "scripts" / "install-deps.sh", "echo 'Installing: nothing'\n");
	// CMake as it talks: the build lines on stdout. The build "makes" the host, which prints its
	// arguments, one a line.
	fs::path const build = folder / "build";
	writeScript(folder / "host", "printf '%s\\n' \"$@\"\n");
	writeScript(folder / "bin" / "cmake",
	            "echo \"-- cmake $*\"\n"
	            "if [ \"$1\" = --build ]; then\n"
	            "  mkdir -p \"$2/bin\" && cp \"" + (folder / "host").string() + "\" \"$2/bin/tessaron\"\n"
	            "  echo '[2/2] Linking CXX executable bin/tessaron'\n"
	            "fi\n");

	std::string const path = (folder / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
	auto const r = Tessaron::TestSupport::runTool({"/bin/bash", (tree / "run.sh").string(), "/data/ct", "--json"},
	                                             {"PATH=" + path, "BUILD_DIR=" + build.string(), "JOBS=2"});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	std::string const plugin = (build / "lib" / "libTessaronDicom.so").string();
	EXPECT_EQ(r.output, "--plugin\n" + plugin + "\nload\n/data/ct\n--json\n") << r.errorOutput;
	// What installing and building said is still shown, on stderr; JOBS reaches the build.
	EXPECT_NE(r.errorOutput.find("Installing: nothing"), std::string::npos) << r.errorOutput;
	EXPECT_NE(r.errorOutput.find("-- cmake --build " + build.string() + " -j 2 --target tessaron TessaronDicom"), std::string::npos)
	    << r.errorOutput;
	EXPECT_NE(r.errorOutput.find("[2/2] Linking CXX executable bin/tessaron"), std::string::npos) << r.errorOutput;
}
