// A tiny plug-in for the loader tests. One source builds every variant; the build passes:
//   TEST_PLUGIN_ID           the text tessaronPluginId returns
//   TEST_PLUGIN_GUARD_ID     the id the registration guard announces (default: TEST_PLUGIN_ID)
//   TEST_PLUGIN_DESCRIPTOR   the descriptor text; TEST_PLUGIN_NO_DESCRIPTOR leaves the symbol out
//   TEST_PLUGIN_INIT_RESULT  what init() returns (default 0); TEST_PLUGIN_INIT_THROWS makes it throw
//   TEST_PLUGIN_REGISTERS    init() registers two algorithm factories (the second one in front),
//                            a data annotation factory and a data component
#include <Host/Core/PluginRegistration.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/Data.h>
#include <Host/Lib/DataAnnotationFactory.h>
#include <Host/Lib/DataComponent.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/Plugin.h>

#include <stdexcept>

#ifndef TEST_PLUGIN_GUARD_ID
#define TEST_PLUGIN_GUARD_ID TEST_PLUGIN_ID
#endif
#ifndef TEST_PLUGIN_INIT_RESULT
#define TEST_PLUGIN_INIT_RESULT 0
#endif

namespace
{
	using namespace Tessaron;

	// Accepts any input and hands it back unchanged in its status: the number of inputs.
	class CountInputs : public Algorithm
	{
	public:
		static bool createCompatible(DataList const&, Algorithm** out)
		{
			if (out)
				*out = new CountInputs;
			return true;
		}
		void compute() override { setStatus(static_cast<int>(input().size())); }
	};

	// A reader that needs no input; it loads nothing.
	class NullReader : public IoAlgorithm
	{
	public:
		NullReader()
		    : IoAlgorithm(IoAlgorithm::Read, 1)
		{
		}
		static bool createCompatible(DataList const& data, Algorithm** out)
		{
			if (!data.empty())
				return false;
			if (out)
				*out = new NullReader;
			return true;
		}
		void compute() override { setStatus(0); }
	};

	class BackFactory : public AlgorithmFactory
	{
	public:
		BackFactory()
		    : AlgorithmFactory("TestBack")
		{
			registerAlgorithm<CountInputs>("CountInputs", "Test;Count inputs", 0);
		}
	};

	class FrontFactory : public AlgorithmFactory
	{
	public:
		FrontFactory()
		    : AlgorithmFactory("TestFront")
		{
			registerAlgorithm<NullReader>("NullReader", "IO;Null reader", Descriptor::IoAttribute);
			registerAlgorithm<CountInputs>("CountInputs", "Test;Count inputs", 0);
		}
		bool addAlgorithmFactoryToFront() const override { return true; }
	};

	class Annotations : public DataAnnotationFactory
	{
	public:
		std::string name() const override { return "TestAnnotations"; }
		std::vector<std::string> dataAnnotationNames() const override { return {"Test::Marker"}; }
	};

	class MarkerComponent : public DataComponent<MarkerComponent>
	{
	public:
		std::string id() const override { return "Test::MarkerComponent"; }
		bool operator==(MarkerComponent const&) const { return true; }
	};

	class TestPlugin : public TessaronLibPlugin
	{
	public:
		std::string description() const override { return "Loader test plugin"; }

		int init() override
		{
#ifdef TEST_PLUGIN_INIT_THROWS
			throw std::runtime_error("init exploded");
#endif
#ifdef TEST_PLUGIN_REGISTERS
			registerFactories(new BackFactory, nullptr, new Annotations);
			registerFactories(new FrontFactory);
			DataComponentFactory::get().registerComponent("Test::MarkerComponent", [] { return std::make_unique<MarkerComponent>(); });
#endif
			return TEST_PLUGIN_INIT_RESULT;
		}
	};

	std::string guardId()
	{
		return TEST_PLUGIN_GUARD_ID;
	}

	PluginAutoRegistrationGuard const g_registration(&guardId);
}

extern "C"
{
#ifndef TEST_PLUGIN_NO_DESCRIPTOR
	char const* tessaronPluginDescriptor = TEST_PLUGIN_DESCRIPTOR;
#endif

	char const* tessaronPluginId()
	{
		return TEST_PLUGIN_ID;
	}

	Tessaron::PluginBase* tessaronCreatePlugin()
	{
		return new TestPlugin;
	}
}
