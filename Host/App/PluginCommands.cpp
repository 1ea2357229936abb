/*
 * Implements the `plugins` and `algorithms` commands, which take no further words except an
 * optional leading -v or --verbose for `algorithms`. `plugins` prints each plugin manager entry
 * with its state and what it registered, then the recorded refusals, and fails when any plugin is
 * not initialized or any refusal exists. `algorithms` lists every descriptor of every registered
 * factory and, when verbose, the parameters of an instance made without input data.
 */
#include "Commands.h"
#include "Parameters.h"

#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/Plugin.h>

#include <ostream>

namespace Tessaron::App
{
	namespace
	{
		bool refuseArguments(CommandContext& context, char const* command, std::vector<std::string> const& arguments)
		{
			// No words means there is nothing to refuse; otherwise only the first extra word is
			// named.
			if (arguments.empty())
				return false;
			context.err << "tessaron " << command << ": unexpected argument " << arguments.front() << "\n";
			return true;
		}

		std::string stateText(PluginManager::Entry const& e)
		{
			switch (e.state)
			{
			case PluginManager::Initialized:
				return "loaded";
			case PluginManager::Created:
				return "created";
			case PluginManager::Failed:
				// A failed plugin shows its message, and any state without a case prints as its
				// number.
				return "failed: " + e.message;
			default:
				return "state " + std::to_string(e.state);
			}
		}
	}

	int runPlugins(CommandContext& context, std::vector<std::string> const& arguments)
	{
		if (refuseArguments(context, "plugins", arguments))
			return ExitUsage;

		auto const& manager = PluginManager::get();
		auto const entries = manager.plugins();
		auto const refusals = manager.refusals();
		// Refusals make the run fail even when every listed plugin is initialized.
		bool allGood = refusals.empty();

		if (entries.empty())
			context.out << "No plugins loaded.\n";
		for (auto const& e : entries)
		{
			if (e.state != PluginManager::Initialized)
				allGood = false;
			context.out << e.id << " [" << stateText(e) << "] " << e.path << "\n";
			if (e.plugin && !e.plugin->description().empty())
				context.out << "  description: " << e.plugin->description() << "\n";
			for (auto const& a : e.registered.algorithms)
			{
				auto const* d = FactoryRegistry::get().algorithmDescriptor(a);
				context.out << "  algorithm " << a;
				// The descriptor may be missing, in which case only the id is printed.
				if (d)
					context.out << " \"" << d->name << "\"";
				context.out << "\n";
			}
			for (auto const& a : e.registered.annotationFactories)
				context.out << "  annotation factory " << a << "\n";
			for (auto const& c : e.registered.dataComponents)
				context.out << "  data component " << c << "\n";
		}
		for (auto const& r : refusals)
			context.out << r.message << "\n";
		return allGood ? ExitSuccess : ExitFailure;
	}

	int runAlgorithms(CommandContext& context, std::vector<std::string> const& arguments)
	{
		// The flag counts only as the first word; any word after it, or any word without it, is
		// refused.
		bool const verbose = !arguments.empty() && (arguments.front() == "-v" || arguments.front() == "--verbose");
		if (refuseArguments(context, "algorithms", std::vector<std::string>(arguments.begin() + (verbose ? 1 : 0), arguments.end())))
			return ExitUsage;

		int count = 0;
		for (auto const* factory : FactoryRegistry::get().algorithmFactories())
			for (auto const& d : factory->algorithmDescriptors())
			{
				context.out << d.id << "  \"" << d.name << "\"";
				if (d.attributes & AlgorithmFactory::Descriptor::IoAttribute)
					context.out << "  IO";
				context.out << "\n";
				++count;
				if (!verbose)
					continue;
				// The parameters as the algorithm's own configuration gives them; algorithms that need
				// input data to be made show theirs only then.
				std::unique_ptr<Algorithm> algorithm = FactoryRegistry::get().instantiateAlgorithm(d.id, DataList());
				// A null instance means the algorithm cannot be made without input data, so its
				// parameters are not listed.
				if (!algorithm)
				{
					context.out << "    (parameters are listed once it is made with input data)\n";
					continue;
				}
				Properties configuration;
				algorithm->configuration(&configuration);
				describeParameters(context.out, configuration, "    ");
			}
		if (count == 0)
			context.out << "No algorithms registered.\n";
		// Succeeds even when nothing is registered.
		return ExitSuccess;
	}
}
