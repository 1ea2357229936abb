// The command-line host and the user's settings file: commands that only read settings leave the
// file as it is (or do not create it), and a file that does not read stops the command.

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Tessaron::TestSupport::SeriesSpec;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	// Reads the file in binary mode, so the comparisons below are byte for byte with no
	// line-ending translation.
	std::string readFile(fs::path const& path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	// Each test gets its own scratch folder. run points HOME and XDG_CONFIG_HOME into it, so no
	// run can touch a settings file outside it.
	class TessaronSettingsFile : public testing::Test
	{
	protected:
		// Runs the host with HOME and XDG_CONFIG_HOME inside the scratch folder and without
		// TESSARON_SETTINGS, so the default settings file is one of this test's own.
		Tessaron::TestSupport::ToolResult run(std::vector<std::string> const& args)
		{
			// Inside the shell script, $0 is the executable, $1 the scratch folder and $2 the
			// plug-in. After "shift 2", "$@" holds only the test's own words. exec replaces the
			// shell, so the exit code and output are the host's. For example, run({"algorithms"})
			// becomes EXE --plugin PLUGIN algorithms, with HOME=FOLDER and
			// XDG_CONFIG_HOME=FOLDER/config.
			std::vector<std::string> argv = {"/bin/sh", "-c",
			                                 "unset TESSARON_SETTINGS TESSARON_PLUGIN_PATH; home=\"$1\" plugin=\"$2\"; shift 2; "
			                                 "HOME=\"$home\" XDG_CONFIG_HOME=\"$home/config\" exec \"$0\" --plugin \"$plugin\" \"$@\"",
			                                 TESSARON_APP_EXECUTABLE, folder.path().string(), dicomPlugin};
			// The test's words go after the three positional words, so they reach the script as
			// "$@".
			argv.insert(argv.end(), args.begin(), args.end());
			return Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"});
		}

		// Writes the 8×8, two-slice CT series on the first call only; later calls reuse it.
		// Because it lives in the scratch folder, the folder count in
		// LoadLeavesTheSettingsFileByteIdentical expects "ct" beside settings.json.
		fs::path series()
		{
			fs::path const location = folder / "ct";
			if (!fs::exists(location))
				Tessaron::TestSupport::writeSeries(SeriesSpec::ct(8, 8, 2), location);
			return location;
		}

		// The default settings path as run lays it out: XDG_CONFIG_HOME (FOLDER/config), then
		// Tessaron/settings.json.
		fs::path defaultSettings() const { return folder / "config" / "Tessaron" / "settings.json"; }

		Tessaron::TestSupport::TempFolder folder{"tessaron-settings-file"};
	};
}

TEST_F(TessaronSettingsFile, LoadLeavesTheSettingsFileByteIdentical)
{
	// Written by hand: compact, in an order of its own, with values the plug-in reads on a load.
	std::string const text =
	    R"({"settings":[{"name":"Tessaron::DicomPluginSettings","params":[{"name":"cacheSize","kind":"int","value":512},)"
	    R"({"name":"anonymisePatients","kind":"int","value":0}]},)"
	    R"({"name":"Tessaron::Settings","params":[{"name":"ignoreTransform","kind":"bool","value":false}]}],"format":1})";
	fs::path const file = folder / "settings.json";
	std::ofstream(file, std::ios::binary) << text;

	// Runs one command that loads a series and one that only lists algorithms. After each, the
	// hand-written text must come back unchanged.
	for (std::vector<std::string> const& command :
	     {std::vector<std::string>{"load", series().string()}, std::vector<std::string>{"algorithms"}})
	{
		std::vector<std::string> args = {"--settings", file.string()};
		args.insert(args.end(), command.begin(), command.end());
		auto const r = run(args);
		ASSERT_EQ(r.exitCode, 0) << command[0] << "\n" << r.errorOutput;
		EXPECT_EQ(readFile(file), text) << command[0];
	}
	// Exactly two entries means neither command left a backup, temporary or other file beside the
	// settings file. It also means no "config" folder was made while --settings named the file.
	EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2) << "only ct and settings.json";

	// Without --settings the user's settings file is neither created nor rewritten.
	auto r = run({"load", series().string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// The first load without --settings must not create the default file. The test then puts the
	// same text there, and the second load must leave it byte for byte.
	EXPECT_FALSE(fs::exists(defaultSettings()));
	fs::create_directories(defaultSettings().parent_path());
	std::ofstream(defaultSettings(), std::ios::binary) << text;
	r = run({"load", series().string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_EQ(readFile(defaultSettings()), text);
}

TEST_F(TessaronSettingsFile, ServerBlocksOfTheEarlierLayoutAreRewrittenOnce)
{
	// The server sits in the earlier layout: a nested "blocks" list named pacsServers, holding a
	// block named Main. The checks below expect the rewrite to keep "Main" and to add a
	// pacsServerName entry.
	std::string const text =
	    R"({"format":1,"settings":[{"name":"Tessaron::DicomPluginSettings","blocks":[{"name":"pacsServers",)"
	    R"("blocks":[{"name":"Main","params":[{"name":"pacsServerHostname","kind":"string","value":"pacs.example.org"},)"
	    R"({"name":"pacsServerPort","kind":"unsigned","value":11112},{"name":"pacsServerAe","kind":"string","value":"MAIN"}]}]}]}]})";
	fs::path const file = folder / "settings.json";
	std::ofstream(file, std::ios::binary) << text;

	// Unlike the byte-identical test, even the "algorithms" listing is expected to rewrite this
	// file, because its layout is the earlier one.
	auto r = run({"--settings", file.string(), "algorithms"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	std::string const migrated = readFile(file);
	EXPECT_NE(migrated, text);
	EXPECT_NE(migrated.find("\"pacsServerName\""), std::string::npos) << migrated;
	EXPECT_NE(migrated.find("\"Main\""), std::string::npos) << migrated;

	// A second run over the rewritten text must leave it as it is, so the rewrite happens once and
	// does not grow the file on every run.
	r = run({"--settings", file.string(), "algorithms"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_EQ(readFile(file), migrated);
}

TEST_F(TessaronSettingsFile, UnreadableSettingsFileStopsTheCommandAndStaysInPlace)
{
	// why is a fragment of the expected error. The third case's why is empty, and find("") returns
	// 0, so that case checks only the common "cannot read the settings file" prefix.
	struct Case
	{
		char const* text;
		char const* why;
	};
	// The three cases are JSON cut off mid-list, valid JSON that is an array, and a well-formed
	// object whose parameter names a kind that is not known.
	Case const cases[] = {
	    {"{ \"format\": 1, \"settings\": [", "parse error"},
	    {"[1, 2]", "not a JSON object"},
	    {R"({"format":1,"settings":[{"name":"X","params":[{"name":"a","kind":"no such kind","value":1}]}]})", ""},
	};
	fs::path const file = folder / "settings.json";
	for (Case const& c : cases)
	{
		std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
		auto const r = run({"--settings", file.string(), "load", series().string()});
		EXPECT_EQ(r.exitCode, 2) << c.text << "\n" << r.errorOutput;
		EXPECT_EQ(r.output, "") << "no work may be done";
		EXPECT_NE(r.errorOutput.find("cannot read the settings file " + file.string() + ": "), std::string::npos) << r.errorOutput;
		EXPECT_NE(r.errorOutput.find(c.why), std::string::npos) << r.errorOutput;
		EXPECT_EQ(readFile(file), c.text);
		EXPECT_FALSE(fs::exists(file.string() + ".invalid"));
	}
}

namespace
{
	// The series UID of the first "source:" line of `load`.
	std::string sourceSeries(std::string const& output)
	{
		// Takes the text after "?series=" (8 characters, hence start + 8) up to the next space.
		// For "source: file:/d?series=1.2.3 CT" it returns "1.2.3". With no "?series=", find(' ',
		// npos) is also npos, so the result is empty.
		auto const start = output.find("?series=");
		auto const end = output.find(' ', start);
		return start == std::string::npos || end == std::string::npos ? std::string() : output.substr(start + 8, end - start - 8);
	}
}

TEST_F(TessaronSettingsFile, SettingOptionHoldsForThisRunOnly)
{
	fs::path const file = folder / "settings.json";
	// The settings path does not exist yet. This plain load gives the series UID as stored in the
	// files.
	auto r = run({"--settings", file.string(), "load", series().string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	std::string const original = sourceSeries(r.output);
	ASSERT_FALSE(original.empty()) << r.output;

	// The strict profile replaces UIDs as the datasets are loaded; the last value of a key wins.
	r = run({"--settings", file.string(), "--setting", "anonymisePatients=None", "--setting=dcmtkLogLevel=Off", "load",
	         series().string(), "--setting", "anonymisePatients=Strict"});
	// anonymisePatients is given three times: None and Strict before the command, and Strict after
	// it. Strict, the last value, wins, so the UID must differ. Setting dcmtkLogLevel uses the
	// "--setting=KEY=VALUE" form.
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	std::string const pseudonymised = sourceSeries(r.output);
	EXPECT_FALSE(pseudonymised.empty()) << r.output;
	EXPECT_NE(pseudonymised, original);
	EXPECT_FALSE(fs::exists(file)) << "a setting of this run was written";

	// The stored file asks for no de-identification (0). The next run overrides it with the number
	// 2 in place of the name Strict.
	std::string const text = R"({"format":1,"settings":[{"name":"Tessaron::DicomPluginSettings","params":[{"name":"anonymisePatients","kind":"int","value":0}]}]})";
	std::ofstream(file, std::ios::binary) << text;
	r = run({"--settings", file.string(), "--setting", "anonymisePatients=2", "load", series().string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_NE(sourceSeries(r.output), original);
	// The override replaced the UID, yet the stored file is untouched.
	EXPECT_EQ(readFile(file), text);

	r = run({"--settings", file.string(), "load", series().string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	// Without --setting, the stored 0 applies again and the original UID comes back, which shows
	// the earlier override held for its own run only.
	EXPECT_EQ(sourceSeries(r.output), original);
}

TEST_F(TessaronSettingsFile, WrongSettingOptionStopsBeforeAnyWork)
{
	struct Case
	{
		char const* word;
		char const* message;
	};
	// Covers an unknown key, a number past its upper bound, a word where a number is due, a
	// negative value, a name that is not a choice, a number that is not a choice, and a word with
	// no '='.
	Case const cases[] = {
	    {"noSuchKey=1", "--setting noSuchKey=1: unknown setting noSuchKey; known settings: cacheSize, dcmtkLogLevel, anonymisePatients, "},
	    {"cacheSize=16385", "--setting cacheSize=16385: \"16385\" is not allowed for cacheSize; allowed: a whole number from 0 to 16384"},
	    {"pacsClientPort=port", "\"port\" is not allowed for pacsClientPort; allowed: a whole number from 1 to 65535"},
	    {"pacsConnectionTimeout=-1", "allowed: a whole number from 0 to 300"},
	    {"anonymisePatients=Extreme",
	     "\"Extreme\" is not a choice of anonymisePatients; allowed: 0 (None), 1 (Relaxed), 2 (Strict)"},
	    {"dcmtkLogLevel=7", "allowed: 0 (Trace), 1 (Debug), 2 (Info), 3 (Warn), 4 (Error), 5 (Fatal), 6 (Off)"},
	    {"cacheSize", "--setting cacheSize: expected KEY=VALUE"},
	};
	fs::path const file = folder / "settings.json";
	for (Case const& c : cases)
	{
		auto const r = run({"--settings", file.string(), "--setting", c.word, "load", series().string()});
		EXPECT_EQ(r.exitCode, 2) << c.word << "\n" << r.errorOutput;
		EXPECT_EQ(r.output, "") << c.word;
		// One line starting with "tessaron:" and no settings file created mean the host stopped at
		// the option, before any load.
		EXPECT_EQ(r.linesContaining("tessaron:").size(), 1u) << r.errorOutput;
		EXPECT_NE(r.errorOutput.find("tessaron: "), std::string::npos) << r.errorOutput;
		EXPECT_NE(r.errorOutput.find(c.message), std::string::npos) << c.word << "\n" << r.errorOutput;
		EXPECT_FALSE(fs::exists(file));
	}
}

// A de-identification profile the file cannot express stops the command with that one message:
// its default would load without de-identification. Other unusable values, and a format this build does not know, give a
// warning naming the key and the command runs with the default. The file is never rewritten.
TEST_F(TessaronSettingsFile, UnusableStoredValues)
{
	// Builds a file holding the single parameter `param` in the DicomPluginSettings block, under
	// the given "format" number.
	auto settingsText = [](std::string const& param, int format) {
		return R"({"format":)" + std::to_string(format) +
		       R"(,"settings":[{"name":"Tessaron::DicomPluginSettings","params":[)" + param + "]}]}";
	};
	struct Case
	{
		std::string text;
		int exitCode;
		std::string message;    // on stderr, once
	};
	// The whole expected stderr when a stored anonymisePatients value is refused. The FILE
	// placeholder is replaced with the real path before comparing.
	auto refused = [](std::string const& value) {
		return "tessaron: the settings file FILE holds a value of anonymisePatients that cannot be used: \"" + value +
		       "\" is not a choice of anonymisePatients; allowed: 0 (None), 1 (Relaxed), 2 (Strict)\n";
	};
	// The four unusable anonymisePatients values must stop the command with exit 2. A bad
	// cacheSize or dcmtkLogLevel, format 99, and a file without a "settings" list only warn and
	// exit 0.
	std::vector<Case> const cases = {
	    {settingsText(R"({"name":"anonymisePatients","kind":"int","value":3})", 1), 2, refused("3")},
	    {settingsText(R"({"name":"anonymisePatients","kind":"int","value":7})", 1), 2, refused("7")},
	    {settingsText(R"({"name":"anonymisePatients","kind":"int","value":-1})", 1), 2, refused("-1")},
	    {settingsText(R"({"name":"anonymisePatients","kind":"string","value":"Strict"})", 1), 2, refused("Strict")},
	    {settingsText(R"({"name":"cacheSize","kind":"int","value":-5})", 1), 0,
	     "WARN [DICOM] The value of cacheSize cannot be used (\"-5\" is not allowed for cacheSize; allowed: a whole number from 0 "
	     "to 16384); using the default 2048\n"},
	    {settingsText(R"({"name":"dcmtkLogLevel","kind":"int","value":9})", 1), 0,
	     "WARN [DICOM] The value of dcmtkLogLevel cannot be used (\"9\" is not a choice of dcmtkLogLevel"},
	    {settingsText(R"({"name":"cacheSize","kind":"int","value":512})", 99), 0,
	     "WARN [Core.GlobalSettings] The settings file FILE has the unknown \"format\" 99; it is read as format 1\n"},
	    // A file written by guessing the format: nothing in it is read, and the user is told so.
	    {R"({"cacheSize":512,"anonymisePatients":"Strict"})", 0,
	     "WARN [Core.GlobalSettings] The settings file FILE has no \"settings\" list, so no setting is read from it (the "
	     "file is a JSON object {\"format\": 1, \"settings\": [{\"name\": BLOCK, \"params\": [{\"name\": KEY, \"kind\": "
	     "KIND, \"value\": VALUE}]}]})\n"},
	};
	fs::path const file = folder / "settings.json";
	for (Case const& c : cases)
	{
		std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
		std::string message = c.message;
		// Replaces only the first FILE, which is enough because each expected message holds at
		// most one.
		if (auto const at = message.find("FILE"); at != std::string::npos)
			message.replace(at, 4, file.string());

		auto const r = run({"--settings", file.string(), "load", series().string()});
		EXPECT_EQ(r.exitCode, c.exitCode) << c.text << "\n" << r.errorOutput;
		// stdout is empty exactly when the command was refused. A warning still lets the load
		// print its result.
		EXPECT_EQ(r.output.empty(), c.exitCode != 0) << "no work may be done after a refusal\n" << r.output;
		auto const first = r.errorOutput.find(message);
		ASSERT_NE(first, std::string::npos) << c.text << "\n" << r.errorOutput;
		// Searching again from one past the first match finds any second copy of the message.
		EXPECT_EQ(r.errorOutput.find(message, first + 1), std::string::npos) << "said once\n" << r.errorOutput;
		if (c.exitCode != 0)
		{
			// A refusal prints nothing else, not even a warning or the load's log.
			EXPECT_EQ(r.errorOutput, message) << "the refusal is the one message";
		}
		EXPECT_EQ(readFile(file), c.text);
	}
}
