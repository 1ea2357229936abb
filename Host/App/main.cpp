#include "CommandLine.h"
#include "Commands.h"
#include "SettingOverrides.h"

#include <Host/Core/GlobalSettings.h>
#include <Host/GL/Resources.h>
#include <Host/Lib/HostAlgorithms.h>
#include <Host/Core/Log.h>
#include <Host/Core/SettingsCheck.h>
#include <Host/Core/String.h>
#include <Host/Lib/Plugin.h>

#include <QCoreApplication>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

using namespace Tessaron;
using namespace Tessaron::App;

namespace
{
	/// A sanitizer's build ends as programs ordinarily do and takes apart everything it made, so
	/// that what it checks at the exit (leaks, the static destructors' memory, the races it found)
	/// is still checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	constexpr bool checkedAtTheEnd = true;
#else
	constexpr bool checkedAtTheEnd = false;
#endif

	/// The heap grows 16 MiB at a time instead of glibc's 128 KiB. A load keeps many small objects
	/// per file: grown a little at a time, the heap takes each of its pages in a fault of its own
	/// and never gets a huge page, which on a series of thousands of slices costs a fifth of the
	/// load's processor time. The environment's MALLOC_TOP_PAD_ still decides when it is set.
	void growHeapInLargeSteps()
	{
		if (!std::getenv("MALLOC_TOP_PAD_"))
			mallopt(M_TOP_PAD, 16 * 1024 * 1024);
	}

	/// The DICOM plug-in of the build or installation this program belongs to: "../lib" seen from
	/// the program's folder. Nothing when it is not there.
	std::optional<std::string> defaultPlugin()
	{
		std::error_code ec;
		auto const program = std::filesystem::read_symlink("/proc/self/exe", ec);
		if (ec)
			return std::nullopt;
		auto const candidate = program.parent_path().parent_path() / "lib" / "libTessaronDicom.so";
		if (!std::filesystem::is_regular_file(candidate, ec))
			return std::nullopt;
		return candidate.lexically_normal().string();
	}

	void loadPlugins(CommandLine const& commandLine)
	{
		auto& manager = PluginManager::get();
		auto loadPath = [&manager](std::string const& path) {
			std::error_code ec;
			if (std::filesystem::is_directory(path, ec))
				manager.loadFolder(path);
			else
				manager.load(path);
		};

		if (!commandLine.plugins.empty())
		{
			for (auto const& path : commandLine.plugins)
				loadPath(path);
			return;
		}
		if (char const* folders = std::getenv("TESSARON_PLUGIN_PATH"))
		{
			// Set, even to nothing, it replaces the default below.
			for (auto const& folder : String::split(folders, ":", 1))
				manager.loadFolder(folder);
			return;
		}
		if (auto const plugin = defaultPlugin())
			manager.load(*plugin);
	}

	/// The command and its start and end: the plug-ins, the settings, the log's sinks are taken
	/// apart before it returns the exit status.
	int run(int argc, char** argv)
	{
		growHeapInLargeSteps();
		std::vector<std::string> args(argv + 1, argv + argc);
		std::string error;
		auto commandLine = CommandLine::parse(args, error);
		if (!commandLine)
		{
			std::cerr << "tessaron: " << error << "\n\n" << usage();
			return ExitUsage;
		}
		if (commandLine->help && commandLine->command.empty())
		{
			std::cout << usage();
			return ExitSuccess;
		}
		Command const* command = nullptr;
		if (!commandLine->version)
		{
			if (commandLine->command.empty())
			{
				std::cerr << "tessaron: no command given\n\n" << usage();
				return ExitUsage;
			}
			command = findCommand(commandLine->command);
			if (!command)
			{
				std::cerr << "tessaron: unknown command " << commandLine->command << "\n\n" << usage();
				return ExitUsage;
			}
		}

		if (commandLine->settingsPath)
			GlobalSettings::setStoragePath(*commandLine->settingsPath);
		// A settings file that does not read stops the command before anything else: going on would
		// run with other settings than the user's. The file is left as it is.
		if (std::string const settingsError = GlobalSettings::readError(); !settingsError.empty())
		{
			std::cerr << "tessaron: cannot read the settings file " << GlobalSettings::storagePath().string() << ": "
			          << settingsError << "\n";
			return ExitUsage;
		}

		// Sinks, settings and application names must be in place before plug-ins start: init() looks
		// for the first file sink and reads the settings store.
		Log::g_globalLevel = commandLine->logLevel;
		Log::StreamSink stderrSink;
		Log::addSink(&stderrSink);
		std::unique_ptr<Log::FileSink> fileSink;
		if (commandLine->logFile)
		{
			fileSink = std::make_unique<Log::FileSink>(Filesystem::Path(*commandLine->logFile));
			if (!fileSink->isOpen())
			{
				std::cerr << "tessaron: cannot write the log file " << *commandLine->logFile << "\n";
				Log::removeSink(&stderrSink);
				return ExitFailure;
			}
			Log::addSink(fileSink.get());
		}
		// Read before the log had its sinks: said again now that it has.
		for (std::string const& warning : GlobalSettings::readWarnings())
			Log::log(Log::Warn, "Core.GlobalSettings", warning);
		QCoreApplication::setOrganizationName("Tessaron");
		QCoreApplication::setApplicationName("Tessaron");

		// The host's own algorithms and its GL resources are in place before any plug-in loads.
		registerHostAlgorithms();
		if (!GL::fixedFunctionPipelineVertexShader())
			return ExitFailure;

		// The stored values and --setting are checked below, before any work: a value a parameter
		// refuses stops the command with one message, the plug-ins' fallbacks say nothing of it.
		SettingsCheck::declareRefusalsStopTheProcess();
		loadPlugins(*commandLine);

		int status = ExitFailure;
		// The stored values and --setting are checked against the settings the plug-ins described at
		// start-up, before any work. A refused stored value leaves the file as it is.
		std::string settingError;
		bool const storedSettingsUsable = checkStoredSettings(settingError);
		if (!storedSettingsUsable || !applySettingOverrides(commandLine->settingOverrides, settingError))
		{
			std::cerr << "tessaron: " << settingError << "\n";
			status = ExitUsage;
		}
		else
		{
			// --version and COMMAND --help come after the plug-ins, whose versions and parameters they list.
			CommandContext context{std::cout, std::cerr, !checkedAtTheEnd};
			if (commandLine->version)
			{
				printVersions(context);
				status = ExitSuccess;
			}
			else if (commandLine->help)
			{
				printCommandHelp(context, *command, commandLine->arguments);
				status = ExitSuccess;
			}
			else
				status = command->run(context, commandLine->arguments);
			std::cout.flush();
		}

		// Shutdown: the command has dropped its algorithms and data, or left them to the process's
		// end (memory only, never used again); registries holding plug-in code are cleared and the
		// plug-ins deleted newest first; libraries stay mapped.
		PluginManager::get().unloadAll();
		if (storedSettingsUsable)
			GlobalSettings::flush();
		if (fileSink)
			Log::removeSink(fileSink.get());
		Log::removeSink(&stderrSink);
		return status;
	}

	/// Ends the process once `run` has taken apart what it made. What the libraries keep for the
	/// whole process (DCMTK's dictionary and codec lists, Qt's tables, the registries) goes with
	/// the process rather than one allocation at a time, which took as long as printing a load:
	/// nothing of it is written anywhere. The output streams are flushed first.
	[[noreturn]] void endProcess(int status)
	{
		std::cout.flush();
		std::cerr.flush();
		std::fflush(nullptr);
		if constexpr (checkedAtTheEnd)
			std::exit(status);
		else
			std::_Exit(status);
	}
}

int main(int argc, char** argv)
{
	endProcess(run(argc, argv));
}
