/*
 * Tests the GL wrapper layer without drawing anything: program creation, the order of recorded GL
 * calls and per-context instance lookup. Each wrapper call (guard, program, sampler, buffer,
 * pipeline) adds an entry to the Recorder returned by current(): an op name plus string args,
 * numeric arrays and an object id, which the tests compare in order. A local ShaderRepository,
 * registered with Resource while it exists, serves the fragment sources. FailCompilation forces
 * program compilation to fail for the lifetime of one loop case.
 */
#include <Host/Core/Resource.h>
#include <Host/GL/Buffer.h>
#include <Host/GL/FixedFunctionPipeline.h>
#include <Host/GL/InstanceManager.h>
#include <Host/GL/Program.h>
#include <Host/GL/Recorder.h>
#include <Host/GL/Sampler.h>
#include <Host/GL/StateGuard.h>
#include <Host/GL/ViewState.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

using namespace Tessaron;

namespace
{
	// Fragment shaders for the tests, served as "HostTestsGL/<name>".
	class ShaderRepository : public Resource::Repository
	{
	public:
		// Registers on construction and unregisters on destruction, so Program creation sees these
		// shaders only while a test holds a local instance; each test creates one before it
		// creates any program.
		ShaderRepository() { Resource::addRepository(this); }
		~ShaderRepository() override { Resource::removeRepository(this); }
		std::string name() const override { return "HostTestsGL"; }
		// The string_view is turned into a std::string for the lookup because the std::map uses
		// the default comparator, which has no heterogeneous lookup.
		bool contains(std::string_view const& name) const override { return m_shaders.count(std::string(name)) > 0; }
		std::optional<ByteBuffer> query(std::string_view const& name) const override
		{
			auto it = m_shaders.find(std::string(name));
			if (it == m_shaders.end())
				return std::nullopt;
			// Copies size() bytes of the stored text, so no terminating zero goes into the buffer.
			return ByteBuffer(it->second.data(), it->second.size());
		}

	private:
		// A minimal valid shader and one with no text; the program test expects the second to
		// yield no program.
		std::map<std::string, std::string> m_shaders{{"Overlay.frag", "#version 330 core\nvoid main() {}\n"}, {"Empty.frag", ""}};
	};

	// Sets the static compile-failure switch for one case and always clears it on scope exit, so a
	// failing expectation or the next iteration never inherits a forced failure.
	struct FailCompilation
	{
		explicit FailCompilation(bool fail) { GL::Program::setFailCompilationForTesting(fail); }
		~FailCompilation() { GL::Program::setFailCompilationForTesting(false); }
	};

	// Shared by the valid cases; it is resolved through a repository other than the test one.
	char const* const vertexShader = "TessaronGL/FixedFunctionPipeline.vert";
}

TEST(GlProgram, NeedsBothSourcesAndNoCompileFailure)
{
	ShaderRepository repository;
	struct Case
	{
		char const* vertex;
		char const* fragment;
		bool fail;
		bool created;
	};
	// Only the first case creates a program. The others lack the fragment, lack the vertex shader,
	// spell the repository name in a different letter case (so lookup is case-sensitive), give an
	// empty fragment, or force compilation to fail.
	for (Case const& c : {Case{vertexShader, "HostTestsGL/Overlay.frag", false, true},
	                      Case{vertexShader, "HostTestsGL/Missing.frag", false, false},
	                      Case{"TessaronGL/Missing.vert", "HostTestsGL/Overlay.frag", false, false},
	                      Case{"tessarongl/FixedFunctionPipeline.vert", "HostTestsGL/Overlay.frag", false, false},
	                      Case{vertexShader, "HostTestsGL/Empty.frag", false, false},
	                      Case{vertexShader, "HostTestsGL/Overlay.frag", true, false}})
	{
		SCOPED_TRACE(std::string(c.vertex) + " " + c.fragment + (c.fail ? " failing" : ""));
		// Built once per iteration, so its destructor resets the switch before the next case runs.
		FailCompilation fail(c.fail);
		auto program = GL::Program::createVertexFragment(c.vertex, c.fragment, "", 1);
		EXPECT_EQ(program != nullptr, c.created);
		if (program)
		{
			// A match on "texCoord" shows that the program keeps the text of the real vertex file
			// it was built from.
			EXPECT_NE(program->vertexSource().find("texCoord"), std::string::npos);
		}
	}
}

TEST(GlRecorder, RecordsTheOverlayDrawingOrder)
{
	ShaderRepository repository;
	auto program = GL::Program::createVertexFragment(vertexShader, "HostTestsGL/Overlay.frag", "", 1);
	ASSERT_NE(program, nullptr);
	GL::VertexBuffer buffer(35044);
	auto& recorder = GL::Recorder::current();
	// Clears earlier calls so that the indices into calls() below start at the guard.
	recorder.reset();

	{
		// The guard records begin when constructed and end when destroyed at the closing brace,
		// which is why StateGuard.end comes after Program.disable.
		GL::StateGuard guard(511);
		program->enable();
		GL::Sampler sampler;
		sampler.setFiltering(9728, 9728);
		// calls[3] carries the sampler's filtering values after the name and unit, so the argument
		// record takes the sampler state as it is at call time.
		program->setArgument("overlay", 7u, sampler);
		program->setArgument("color", Vector3d(1.0, 1.0, 1.0));
		buffer.bind();
		std::vector<Vector3d> corners{{-0.5, -0.5, 0}, {512.5, -0.5, 0}, {512.5, 512.5, 0}, {-0.5, 512.5, 0}};
		std::vector<Eigen::Vector2f> texCoords{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
		// The empty third attribute is still recorded, as an entry with zero values.
		buffer.setData(corners, texCoords, std::vector<float>());
		buffer.draw(6, 4);
		program->unbindImages(true);
		program->disable();
	}

	EXPECT_EQ(recorder.ops(), (std::vector<std::string>{"StateGuard.begin", "Program.enable", "Sampler.setFiltering", "Program.setArgument",
	                                                     "Program.setArgument", "Buffer.bind", "VertexBuffer.setData", "VertexBuffer.draw",
	                                                     "Program.unbindImages", "Program.disable", "StateGuard.end"}));
	auto const& calls = recorder.calls();
	EXPECT_EQ(calls[0].args, (std::vector<std::string>{"511"}));
	EXPECT_EQ(calls[2].args, (std::vector<std::string>{"9728", "9728"}));
	EXPECT_EQ(calls[3].args, (std::vector<std::string>{"overlay", "7", "9728", "9728"}));
	EXPECT_EQ(calls[4].arrays, (std::vector<std::vector<double>>{{1.0, 1.0, 1.0}}));
	// Three attributes: 4 x 3 doubles, 4 x 2 floats, an empty float array.
	EXPECT_EQ(calls[6].args, (std::vector<std::string>{"3", "4", "3", "5130", "4", "2", "5126", "0", "1", "5126"}));
	ASSERT_EQ(calls[6].arrays.size(), 3u);
	// The first array flattens the corners as x, y, z per vertex, so index 3 is the x of the
	// second corner: 512.5.
	EXPECT_EQ(calls[6].arrays[0][3], 512.5);
	EXPECT_EQ(calls[6].arrays[1], (std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1}));
	EXPECT_TRUE(calls[6].arrays[2].empty());
	// Bind and draw name the same buffer object.
	EXPECT_EQ(calls[5].object, calls[7].object);
	EXPECT_EQ(calls[7].args, (std::vector<std::string>{"6", "4"}));
	// Booleans are recorded as "0" or "1"; here true gives "1".
	EXPECT_EQ(calls[8].args, (std::vector<std::string>{"1"}));

	// A copy is another buffer with the same contents.
	GL::VertexBuffer copy(buffer);
	// The copy constructor gives a new handle but the same vertex count and attribute values.
	EXPECT_NE(copy.handle(), buffer.handle());
	EXPECT_EQ(copy.numVertices(), 4);
	EXPECT_EQ(copy.attributes()[1].values, buffer.attributes()[1].values);
}

TEST(GlRecorder, LookupGivesOneInstancePerContext)
{
	auto& recorder = GL::Recorder::current();
	// Drops the cached per-context instances so the lookup below creates a fresh pipeline; it does
	// not clear recorded calls (see the end of the test).
	recorder.resetInstances();
	auto* first = &GL::InstanceManagerBase::lookup<GL::FixedFunctionPipeline>();
	EXPECT_EQ(&GL::InstanceManagerBase::lookup<GL::FixedFunctionPipeline>(), first);

	// Another thread is another context, with its own instance and its own calls.
	GL::FixedFunctionPipeline* other = nullptr;
	// Clearing before the thread runs means a zero count afterwards proves that the thread's
	// enable went to a different recorder.
	recorder.reset();
	std::thread([&] {
		other = &GL::InstanceManagerBase::lookup<GL::FixedFunctionPipeline>();
		other->enable(GL::ViewState(3), 1, false);
		// The thread checks its own Recorder::current(), which saw exactly one enable.
		EXPECT_EQ(GL::Recorder::current().count("FixedFunctionPipeline.enable"), 1);
	}).join();
	EXPECT_NE(other, first);
	EXPECT_EQ(recorder.count("FixedFunctionPipeline.enable"), 0);

	// Contour drawing as slice views do it: enable, line width, then colour and draw per contour.
	auto& pipeline = GL::InstanceManagerBase::lookup<GL::FixedFunctionPipeline>();
	GL::VertexBuffer contour;
	// Positions only; no other attributes are given.
	contour.setData(std::vector<Vector3d>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
	// Reset after setData so its record does not appear among the ops below.
	recorder.reset();
	GL::ViewState const state = GL::ViewState::create();
	pipeline.enable(state, 1, false);
	pipeline.setLineWidth(5.0f);
	pipeline.setDefaultColor(Vector3d(1.0, 0.0, 0.5));
	contour.draw(2);
	pipeline.disable();
	EXPECT_EQ(recorder.ops(), (std::vector<std::string>{"FixedFunctionPipeline.enable", "FixedFunctionPipeline.setLineWidth",
	                                                     "FixedFunctionPipeline.setDefaultColor", "VertexBuffer.draw",
	                                                     "FixedFunctionPipeline.disable"}));
	// enable records the state's id, then the integer, then the bool as "0".
	EXPECT_EQ(recorder.calls()[0].args, (std::vector<std::string>{std::to_string(state.id()), "1", "0"}));
	// The float 5.0f is recorded as "5".
	EXPECT_EQ(recorder.calls()[1].args, (std::vector<std::string>{"5"}));
	// A single-argument draw records that argument followed by the buffer's vertex count, 3.
	EXPECT_EQ(recorder.calls()[3].args, (std::vector<std::string>{"2", "3"}));

	recorder.resetInstances();
	EXPECT_EQ(recorder.calls().size(), 5u);    // instances and calls reset separately
}
