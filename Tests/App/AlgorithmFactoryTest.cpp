#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tessaron;

namespace
{
	// What the scripted algorithms below do in createCompatible.
	enum class Script
	{
		Accept,
		Refuse,
		ThrowStd,
		ThrowOther
	};
	Script g_script = Script::Accept;
	int g_created = 0;

	class Plain : public Algorithm
	{
	public:
		Plain() { ++g_created; }
		static bool createCompatible(DataList const&, Algorithm** out)
		{
			switch (g_script)
			{
			case Script::Refuse:
				return false;
			case Script::ThrowStd:
				throw std::runtime_error("boom");
			case Script::ThrowOther:
				throw 42;
			case Script::Accept:
				break;
			}
			if (out)
				*out = new Plain;
			return true;
		}
		void compute() override { setStatus(0); }

		Parameter<int> level{"level", 1, *this};
	};

	class Reader : public IoAlgorithm
	{
	public:
		Reader()
		    : IoAlgorithm(IoAlgorithm::Read, 1)
		{
			++g_created;
		}
		static bool createCompatible(DataList const& data, Algorithm** out)
		{
			if (!data.empty())
				return false;
			if (out)
				*out = new Reader;
			return true;
		}
		void compute() override { setStatus(0); }

		Parameter<int> level{"level", 1, *this};
	};

	class TestFactory : public AlgorithmFactory
	{
	public:
		explicit TestFactory(std::string name, bool front = false)
		    : AlgorithmFactory(std::move(name))
		    , m_front(front)
		{
		}
		bool addAlgorithmFactoryToFront() const override { return m_front; }

	private:
		bool m_front;
	};

	class AlgorithmFactoryTest : public testing::Test
	{
	protected:
		void SetUp() override
		{
			g_script = Script::Accept;
			g_created = 0;
		}
		void TearDown() override { FactoryRegistry::get().clear(); }

		ScopedSettingsStore settings;
		CapturingLogSink log;
	};
}

TEST_F(AlgorithmFactoryTest, DuplicateIdentifierWarnsAndKeepsFirstRegistration)
{
	TestFactory factory("X");
	factory.registerAlgorithm<Plain>("Y", "Cat;First", 0);
	factory.registerAlgorithm<Reader>("Y", "IO;Second", AlgorithmFactory::Descriptor::IoAttribute);

	ASSERT_EQ(factory.algorithmDescriptors().size(), 1u);
	auto const& d = factory.algorithmDescriptors().front();
	EXPECT_EQ(d.id, "X.Y");
	EXPECT_EQ(d.name, "Cat;First");
	EXPECT_EQ(d.attributes, 0);
	EXPECT_FALSE(d.hidden);
	EXPECT_EQ(log.count(Log::Warn, "AlgorithmFactory", "Algorithm already registered: X.Y"), 1);
	// The class table still names the first class only.
	EXPECT_EQ(factory.identifierOf<Plain>(), "X.Y");
	EXPECT_EQ(factory.identifierOf<Reader>(), "");
}

TEST_F(AlgorithmFactoryTest, DescriptorsKeepRegistrationOrderAndUnnamedFactoryKeepsBareIds)
{
	TestFactory named("DICOM");
	named.registerAlgorithm<Reader>("B", "IO;B", 4);
	named.registerAlgorithm<Plain>("A", "Seg;A", 0);
	ASSERT_EQ(named.algorithmDescriptors().size(), 2u);
	EXPECT_EQ(named.algorithmDescriptors()[0].id, "DICOM.B");
	EXPECT_EQ(named.algorithmDescriptors()[1].id, "DICOM.A");
	ASSERT_EQ(named.ioAlgorithmDescriptors().size(), 1u);
	EXPECT_EQ(named.ioAlgorithmDescriptors()[0]->id, "DICOM.B");

	TestFactory unnamed("");
	unnamed.registerAlgorithm<Plain>("A", "Seg;A", 0);
	EXPECT_NE(unnamed.algorithmDescriptor("A"), nullptr);
}

TEST_F(AlgorithmFactoryTest, ThrowingCreationLogsErrorAndYieldsNothing)
{
	TestFactory factory("X");
	factory.registerAlgorithm<Plain>("Foo", "IO;Foo", 0);
	g_script = Script::ThrowStd;

	EXPECT_EQ(factory.instantiateAlgorithm("X.Foo", DataList()), nullptr);
	EXPECT_EQ(log.entries(), (std::vector<CapturingLogSink::Entry>{{Log::Error, "", "Cannot create algorithm IO;Foo: boom"}}));

	// Only the standard family is caught; anything else reaches the host.
	g_script = Script::ThrowOther;
	EXPECT_THROW(factory.instantiateAlgorithm("X.Foo", DataList()), int);
}

TEST_F(AlgorithmFactoryTest, RefusedInputAndUnknownIdentifierGiveNullSilently)
{
	TestFactory factory("X");
	factory.registerAlgorithm<Plain>("Foo", "IO;Foo", 0);
	g_script = Script::Refuse;

	EXPECT_EQ(factory.instantiateAlgorithm("X.Foo", DataList()), nullptr);
	EXPECT_EQ(factory.instantiateAlgorithm("X.Unknown", DataList()), nullptr);
	EXPECT_EQ(factory.instantiateAlgorithm("Foo", DataList()), nullptr);
	EXPECT_EQ(FactoryRegistry::get().instantiateAlgorithm("X.Foo", DataList()), nullptr);
	EXPECT_TRUE(log.entries().empty());
}

TEST_F(AlgorithmFactoryTest, DisplayNameIsLastPieceOfName)
{
	struct Case
	{
		char const* name;
		char const* shown;
	};
	for (auto const& c : {Case{"IO;Foo", "Foo"}, Case{"IO;DICOM File", "DICOM File"}, Case{"Segmentation;Convert LabelMap to RTStructureSet", "Convert LabelMap to RTStructureSet"},
	                      Case{"Plain", "Plain"}, Case{"A;B;C", "C"}, Case{"IO;", "IO"}, Case{";", ";"}, Case{"", ""}})
		EXPECT_EQ(AlgorithmFactory::displayName(c.name), c.shown) << c.name;
}

TEST_F(AlgorithmFactoryTest, CreatedAlgorithmCarriesFactoryInformation)
{
	TestFactory factory("DICOM");
	factory.registerAlgorithm<Plain>("DicomIOAlgorithmFolder", "IO;DICOM Folder", 0);
	PointCloud cloud;
	DataList data{&cloud};

	auto algorithm = factory.instantiateAlgorithm("DICOM.DicomIOAlgorithmFolder", data);
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->factoryInfo().identifier, "DICOM.DicomIOAlgorithmFolder");
	EXPECT_EQ(algorithm->factoryInfo().displayName, "DICOM Folder");
	EXPECT_EQ(algorithm->factoryInfo().input.data(), data.data());
	EXPECT_EQ(algorithm->input().data(), data.data());
	EXPECT_EQ(algorithm->status(), -1);
}

TEST_F(AlgorithmFactoryTest, CompatibilityTestCreatesNothing)
{
	TestFactory factory("X");
	factory.registerAlgorithm<Reader>("Reader", "IO;Reader", 4);
	factory.registerAlgorithm<Plain>("Plain", "Cat;Plain", 0);
	PointCloud cloud;

	auto const forEmpty = factory.compatibleDescriptors(DataList());
	auto const forCloud = factory.compatibleIoDescriptors(DataList{&cloud});
	auto const forReading = factory.compatibleIoDescriptors(IoAlgorithm::Read, DataList{&cloud});
	EXPECT_EQ(forEmpty.size(), 2u);
	EXPECT_TRUE(forCloud.empty());
	ASSERT_EQ(forReading.size(), 1u);
	EXPECT_EQ(forReading[0]->id, "X.Reader");
	EXPECT_EQ(g_created, 0);
}

TEST_F(AlgorithmFactoryTest, IoAlgorithmsReadGlobalSettingsBeforeDefaults)
{
	Properties stored;
	stored.setParam("location", std::string("/data/in"));
	stored.setParam("level", 5);
	settings.set(IoAlgorithm::globalSettingsName("X.Reader"), stored);
	settings.set(IoAlgorithm::globalSettingsName("X.Plain"), stored);
	EXPECT_EQ(IoAlgorithm::globalSettingsName("X.Reader"), "Algorithms/X.Reader");

	Properties defaults;
	defaults.setParam("level", 7);
	TestFactory factory("X");
	factory.registerAlgorithm<Reader>("Reader", "IO;Reader", 4);
	factory.registerAlgorithm<Reader>("ReaderWithDefaults", "IO;Reader", 4, &defaults);
	factory.registerAlgorithm<Plain>("Plain", "Cat;Plain", 0);

	auto reader = factory.instantiateIoAlgorithm("X.Reader");
	ASSERT_NE(reader, nullptr);
	EXPECT_EQ(reader->location(), "/data/in");
	EXPECT_EQ(static_cast<Reader&>(*reader).level.value(), 5);

	// No block stored under this identifier: only the defaults apply.
	auto withDefaults = factory.instantiateIoAlgorithm("X.ReaderWithDefaults");
	ASSERT_NE(withDefaults, nullptr);
	EXPECT_EQ(withDefaults->location(), "");
	EXPECT_EQ(static_cast<Reader&>(*withDefaults).level.value(), 7);

	// Plain algorithms ignore the settings store.
	auto plain = factory.instantiateAlgorithm("X.Plain", DataList());
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(static_cast<Plain&>(*plain).level.value(), 1);
	EXPECT_EQ(factory.instantiateIoAlgorithm("X.Plain"), nullptr);
}

TEST_F(AlgorithmFactoryTest, RegistryPutsFrontFactoriesFirstAndFirstKnowerDecides)
{
	auto back = std::make_unique<TestFactory>("Back");
	back->registerAlgorithm<Plain>("Plain", "Cat;Plain", 0);
	auto front = std::make_unique<TestFactory>("Front", true);
	front->registerAlgorithm<Reader>("Reader", "IO;Reader", 4);
	auto* backPtr = back.get();
	auto* frontPtr = front.get();

	auto& registry = FactoryRegistry::get();
	registry.addAlgorithmFactory(std::move(back));
	registry.addAlgorithmFactory(std::move(front));
	EXPECT_EQ(registry.algorithmFactories(), (std::vector<AlgorithmFactory*>{frontPtr, backPtr}));

	EXPECT_NE(registry.instantiateAlgorithm("Front.Reader", DataList()), nullptr);
	EXPECT_NE(registry.instantiateAlgorithm("Back.Plain", DataList()), nullptr);
	EXPECT_EQ(registry.instantiateAlgorithm("Front.Plain", DataList()), nullptr);
	EXPECT_EQ(registry.algorithmDescriptor("Back.Plain"), &backPtr->algorithmDescriptors()[0]);

	registry.clear();
	EXPECT_TRUE(registry.algorithmFactories().empty());
	EXPECT_EQ(registry.instantiateAlgorithm("Front.Reader", DataList()), nullptr);
}
