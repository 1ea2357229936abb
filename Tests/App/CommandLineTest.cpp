#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
	std::string const goodPlugin = TESSARON_TEST_GoodPlugin;

	struct AppRun
	{
		int exitCode = -1;
		std::string out;
		std::string err;
	};

	std::string quoted(std::string const& word)
	{
		std::string result = "'";
		for (char c : word)
			result += c == '\'' ? std::string("'\\''") : std::string(1, c);
		return result + "'";
	}

	std::string readFile(fs::path const& path)
	{
		std::ifstream in(path);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	std::vector<std::string> lines(std::string const& text)
	{
		std::vector<std::string> result;
		std::istringstream in(text);
		for (std::string line; std::getline(in, line);)
			result.push_back(line);
		return result;
	}

	// Runs the command-line host in a scratch folder with its own settings file, so nothing
	// touches the user's settings.
	class TessaronApp : public testing::Test
	{
	protected:
		void SetUp() override
		{
			folder = fs::temp_directory_path() / ("tessaron-app-" + std::to_string(::getpid()));
			fs::remove_all(folder);
			fs::create_directories(folder);
		}
		void TearDown() override { fs::remove_all(folder); }

		AppRun run(std::vector<std::string> const& args, std::string const& environment = "unset TESSARON_PLUGIN_PATH; ")
		{
			std::string command = environment + quoted(TESSARON_APP_EXECUTABLE);
			for (auto const& a : args)
				command += " " + quoted(a);
			command += " >" + quoted((folder / "out").string()) + " 2>" + quoted((folder / "err").string());
			int const status = std::system(command.c_str());
			AppRun r;
			r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			r.out = readFile(folder / "out");
			r.err = readFile(folder / "err");
			return r;
		}

		std::string settings() const { return (folder / "settings.json").string(); }

		fs::path folder;
	};
}

TEST_F(TessaronApp, PluginsListsLoadedPluginAndWhatItRegistered)
{
	auto r = run({"--settings", settings(), "plugins", "--plugin", goodPlugin});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(lines(r.out), (std::vector<std::string>{
	                            "Tessaron.Test.Good [loaded] " + goodPlugin,
	                            "  description: Loader test plugin",
	                            "  algorithm TestFront.NullReader \"IO;Null reader\"",
	                            "  algorithm TestFront.CountInputs \"Test;Count inputs\"",
	                            "  algorithm TestBack.CountInputs \"Test;Count inputs\"",
	                            "  annotation factory TestAnnotations: Test::Marker",
	                            "  data component Test::MarkerComponent",
	                        }));
	// Loading a plug-in is no news by default; -v shows it.
	EXPECT_EQ(r.err.find("Loaded plugin"), std::string::npos) << r.err;
	// Nothing was stored, so no settings file was created.
	EXPECT_FALSE(fs::exists(settings()));

	r = run({"-v", "--settings", settings(), "plugins", "--plugin", goodPlugin});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.err.find("DEBUG [PluginManager] Loaded plugin 'Tessaron.Test.Good' from " + goodPlugin), std::string::npos) << r.err;
}

TEST_F(TessaronApp, PluginsRefusesBadLibrariesWithClearMessageAndExitCodeOne)
{
	struct Case
	{
		std::string path;
		std::string message;
	};
	std::string const badMagic = TESSARON_TEST_BadMagicPlugin;
	std::string const hostVersion = TESSARON_TEST_HostVersion99Plugin;
	std::string const duplicate = TESSARON_TEST_DuplicateIdPlugin;
	std::string const failing = TESSARON_TEST_FailingInitPlugin;
	Case const cases[] = {
	    {badMagic, "Refusing plugin " + badMagic + ": its descriptor does not start with __TESSARON_PLUGIN_V2_MAGIC_STRING__"},
	    {hostVersion, "Refusing plugin " + hostVersion + ": it was built for host version 9.9.0, this host is 4.5"},
	    {duplicate, "Refusing plugin " + duplicate + ": a plugin with the id 'Tessaron.Test.Good' is already loaded from " + goodPlugin},
	    {failing, "Plugin 'Tessaron.Test.FailingInit' from " + failing + " failed to initialise: init() returned 1"},
	};
	for (auto const& c : cases)
	{
		auto r = run({"--settings", settings(), "--plugin", goodPlugin, "--plugin", c.path, "plugins"});
		EXPECT_EQ(r.exitCode, 1) << c.path;
		EXPECT_NE(r.err.find("ERROR [PluginManager] " + c.message), std::string::npos) << r.err;
		// The good plug-in is still loaded and listed.
		EXPECT_NE(r.out.find("Tessaron.Test.Good [loaded]"), std::string::npos) << r.out;
	}
}

TEST_F(TessaronApp, AlgorithmsListsFrontFactoryFirst)
{
	auto r = run({"--settings", settings(), "--plugin", goodPlugin, "algorithms"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(lines(r.out), (std::vector<std::string>{
	                            "TestFront.NullReader  \"IO;Null reader\"  IO",
	                            "TestFront.CountInputs  \"Test;Count inputs\"",
	                            "Seg.LabelToMesh  \"Segmentation;Extract Mesh\"",
	                            "Stream.VideoStreamIoFile  \"IO;Video File Stream\"  IO",
	                            "TestBack.CountInputs  \"Test;Count inputs\"",
	                        }));
}

TEST_F(TessaronApp, FindsPluginsThroughEnvironmentFolders)
{
	fs::create_directories(folder / "plugins");
	fs::create_symlink(goodPlugin, folder / "plugins" / "Good.so");
	fs::create_symlink(TESSARON_TEST_NoDescriptorPlugin, folder / "plugins" / "Other.so");
	auto r = run({"--settings", settings(), "plugins"},
	             "TESSARON_PLUGIN_PATH=" + quoted((folder / "empty").string() + ":" + (folder / "plugins").string()) + " ");
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(r.out.rfind("Tessaron.Test.Good [loaded] " + (folder / "plugins" / "Good.so").string() + "\n", 0), 0u) << r.out;

	// --plugin replaces the environment's folders.
	r = run({"--settings", settings(), "plugins", "--plugin", TESSARON_TEST_FailingInitPlugin},
	        "TESSARON_PLUGIN_PATH=" + quoted((folder / "plugins").string()) + " ");
	EXPECT_EQ(r.out.find("Tessaron.Test.Good"), std::string::npos) << r.out;
}

TEST_F(TessaronApp, LogOptionsSetLevelAndFile)
{
	auto const logFile = folder / "host.log";
	auto r = run({"-q", "--log-file", logFile.string(), "--settings", settings(), "plugins", "--plugin", goodPlugin,
	              "--plugin", TESSARON_TEST_BadMagicPlugin});
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_EQ(r.err.find("INFO"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("ERROR [PluginManager] Refusing plugin"), std::string::npos) << r.err;
	EXPECT_NE(readFile(logFile).find("ERROR [PluginManager] Refusing plugin"), std::string::npos);

	r = run({"-v", "--log-file=" + logFile.string(), "--settings=" + settings(), "plugins", "--plugin=" + goodPlugin});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(readFile(logFile).find("DEBUG [PluginManager] Loaded plugin 'Tessaron.Test.Good'"), std::string::npos);
}

TEST_F(TessaronApp, UsageErrorsExitWithTwo)
{
	for (auto const& args : std::vector<std::vector<std::string>>{
	         {},
	         {"frobnicate"},
	         {"--no-such-option", "plugins"},
	         {"plugins", "extra"},
	         {"-v", "-q", "plugins"},
	         {"plugins", "--plugin"},
	     })
	{
		std::vector<std::string> full{"--settings", settings()};
		full.insert(full.end(), args.begin(), args.end());
		auto r = run(full);
		EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(args) << r.err;
		EXPECT_FALSE(r.err.empty());
	}
	auto help = run({"--help"});
	EXPECT_EQ(help.exitCode, 0);
	EXPECT_NE(help.out.find("plugins"), std::string::npos);
	EXPECT_NE(help.out.find("algorithms"), std::string::npos);
}
