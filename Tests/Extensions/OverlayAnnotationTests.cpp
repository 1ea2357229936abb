/*
 * Tests how the overlay annotation draws the bitmaps of an image set's overlay component, using
 * the calls recorded by GL::Recorder in place of real rendering. Helpers build sets of one-slice
 * images, each shifted along x, with one bitmap per given origin, and turn the expected
 * pixel-space quads into world-space doubles in the order the recorder stores them. Most tests
 * publish the plug-in repository so the annotation can build its shader program, and reset the
 * recorder right before drawing so that only the draw's calls are compared. Other tests cover
 * which images are drawn, when nothing is drawn, and what happens to the annotation's set.
 */
#include <Dicom/DicomOverlayAnnotation.h>
#include <Dicom/DicomOverlayExtension.h>
#include <Dicom/DicomResourceRepository.h>

#include <Host/Core/Resource.h>
#include <Host/GL/Buffer.h>
#include <Host/GL/GlView.h>
#include <Host/GL/Program.h>
#include <Host/GL/Recorder.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::OverlayAnnotation;
using Dicom::OverlayDataComponent;

namespace
{
	/// The plug-in's repository, published for the duration of a test.
	struct PublishedResources
	{
		// The member is constructed before the body runs, so the address handed to Resource points
		// at a live repository.
		PublishedResources() { Resource::addRepository(&repository); }
		Repository_TessaronDicom repository;
	};

	struct FailCompilation
	{
		// Makes shader compilation fail while in scope; the destructor turns it back off so later
		// annotations compile normally.
		FailCompilation() { GL::Program::setFailCompilationForTesting(true); }
		~FailCompilation() { GL::Program::setFailCompilationForTesting(false); }
	};

	std::unique_ptr<SharedImage> bitmap(int width, int height)
	{
		// A single-channel byte bitmap of width x height with one slice.
		return std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::make_unique<TypedImage<unsigned char>>(width, height, 1, 1)));
	}

	/// `images` one-slice images of size x size, image i moved by 100 * i mm along x, and a
	/// component with one bitmap per entry of `origins` (row, column).
	std::unique_ptr<SharedImageSet> overlaidSet(int images, std::vector<Eigen::Vector2i> const& origins, int size = 512)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
		{
			SharedImage* image = set->add(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UShort, size, size)));
			Matrix4d matrix = Matrix4d::Identity();
			// Shifting image i by 100 mm along x gives each image its own geometry, so quads drawn
			// for different images differ in world space.
			matrix(0, 3) = 100.0 * i;
			image->setMatrix(matrix);
		}
		auto component = std::make_unique<OverlayDataComponent>();
		for (Eigen::Vector2i const& origin : origins)
			component->addOverlay(bitmap(size, size), origin, "G");
		set->components().add(std::move(component));
		return set;
	}

	std::vector<double> flatten(std::vector<Vector3d> const& points)
	{
		std::vector<double> values;
		for (Vector3d const& p : points)
			values.insert(values.end(), {p.x(), p.y(), p.z()});
		return values;
	}

	// The four corners go corner, +x, +x+y, +y in pixel space before mapping to world; e.g. corner
	// (-0.5, -0.5) with extent 513 spans -0.5 to 512.5, a 512-pixel image plus half a pixel on
	// each side.
	std::vector<double> quadOf(SharedImage const& image, Vector3d const& corner, double extent)
	{
		return flatten({image.pixelToWorld(corner), image.pixelToWorld(corner + Vector3d(extent, 0, 0)),
		                image.pixelToWorld(corner + Vector3d(extent, extent, 0)), image.pixelToWorld(corner + Vector3d(0, extent, 0))});
	}

	/// Texture ids bound as "overlay", in drawing order.
	std::vector<std::string> boundTextures()
	{
		std::vector<std::string> ids;
		// Only calls whose first argument is "overlay" count; the color argument is skipped, and
		// the second argument is the bound texture id.
		for (GL::Call const& call : GL::Recorder::current().calls("Program.setArgument"))
			if (!call.args.empty() && call.args[0] == "overlay")
				ids.push_back(call.args[1]);
		return ids;
	}

	std::string textureOf(OverlayDataComponent const& component, int index)
	{
		// Uses the same text form the recorder stores, so ids compare directly with recorded
		// arguments.
		return GL::argText(component.overlay(index)->gl());
	}

	std::string fileText(std::string const& path)
	{
		// Reads in binary so the text compares byte for byte with the program's fragment source.
		std::ifstream in(path, std::ios::binary);
		std::ostringstream out;
		out << in.rdbuf();
		return out.str();
	}
}

TEST(OverlayAnnotation, DrawsEachOverlayInTheHostsOrder)
{
	PublishedResources resources;
	auto set = overlaidSet(1, {{1, 1}});
	OverlayAnnotation annotation(set.get());
	ASSERT_NE(annotation.program(), nullptr);
	GlSliceView view;
	// Resetting after construction keeps the calls made while building the program out of the
	// comparison.
	GL::Recorder::current().reset();

	annotation.draw(view);

	GL::Recorder const& recorder = GL::Recorder::current();
	EXPECT_EQ(recorder.ops(),
	          (std::vector<std::string>{"StateGuard.begin", "Program.enable", "Sampler.setFiltering", "Program.setArgument",
	                                    "Program.setArgument", "Buffer.bind", "VertexBuffer.setData", "VertexBuffer.draw",
	                                    "Program.unbindImages", "Program.disable", "StateGuard.end"}));
	std::vector<GL::Call> const& calls = recorder.calls();
	ASSERT_EQ(calls.size(), 11u);
	EXPECT_EQ(calls[0].args, (std::vector<std::string>{"511"}));
	EXPECT_EQ(calls[2].args, (std::vector<std::string>{"9728", "9728"}));
	auto const* component = set->components().get<OverlayDataComponent>();
	EXPECT_EQ(calls[3].args, (std::vector<std::string>{"overlay", textureOf(*component, 0), "9728", "9728"}));
	EXPECT_EQ(calls[4].args, (std::vector<std::string>{"color"}));
	// A set with a component gives a white color, unlike the yellow default of the null-set case
	// below.
	EXPECT_EQ(calls[4].arrays, (std::vector<std::vector<double>>{{1.0, 1.0, 1.0}}));
	// Positions as 4 x 3 doubles, texture coordinates as 4 x 2 floats, an empty float array.
	EXPECT_EQ(calls[6].args, (std::vector<std::string>{"3", "4", "3", "5130", "4", "2", "5126", "0", "1", "5126"}));
	ASSERT_EQ(calls[6].arrays.size(), 3u);
	// The texture coordinates cover the whole texture, in the same corner order as the quad.
	EXPECT_EQ(calls[6].arrays[1], (std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1}));
	EXPECT_TRUE(calls[6].arrays[2].empty());
	EXPECT_EQ(calls[7].args, (std::vector<std::string>{"6", "4"}));
	EXPECT_EQ(calls[8].args, (std::vector<std::string>{"1"}));
	// The state guard that ends the draw is the one that began it.
	EXPECT_EQ(calls[0].object, calls[10].object);
}

TEST(OverlayAnnotation, QuadStartsHalfAPixelBeforeTheOriginAndIsOnePixelLarger)
{
	PublishedResources resources;
	struct Case
	{
		Eigen::Vector2i origin;    // row, column
		Vector3d corner;           // pixel coordinates of the first corner
	};
	// The origin is one-based (row, column) and the corner takes column - 1.5 as x and row - 1.5
	// as y; e.g. (10, 20) gives (18.5, 8.5).
	for (Case const& c : {Case{{1, 1}, {-0.5, -0.5, 0}}, Case{{10, 20}, {18.5, 8.5, 0}}})
	{
		SCOPED_TRACE(testing::Message() << "origin " << c.origin.transpose());
		auto set = overlaidSet(1, {c.origin});
		OverlayAnnotation annotation(set.get());
		GL::Recorder::current().reset();
		annotation.draw(GlSliceView());
		std::vector<GL::Call> const data = GL::Recorder::current().calls("VertexBuffer.setData");
		ASSERT_EQ(data.size(), 1u);
		std::vector<double> const expected = quadOf(*set->get(0), c.corner, 513);
		ASSERT_EQ(data[0].arrays[0].size(), expected.size());
		for (std::size_t i = 0; i < expected.size(); ++i)
			EXPECT_NEAR(data[0].arrays[0][i], expected[i], 1e-9) << i;
	}
}

TEST(OverlayAnnotation, DrawsSelectedOrFocusedImagesThatHaveABitmap)
{
	PublishedResources resources;
	struct Case
	{
		char const* name;
		int bitmaps;
		std::vector<int> selected;
		int focus;
		std::vector<int> drawn;
	};
	// Only images that are selected or focused and have a bitmap are drawn, in index order; e.g.
	// in the first case image 2 is selected but has no bitmap.
	for (Case const& c : {Case{"all selected, two bitmaps", 2, {0, 1, 2}, 0, {0, 1}},
	                      Case{"image 2 selected, focus on 0", 3, {2}, 0, {0, 2}},
	                      Case{"nothing selected", 3, {}, 1, {1}}})
	{
		SCOPED_TRACE(c.name);
		auto set = overlaidSet(3, std::vector<Eigen::Vector2i>(static_cast<std::size_t>(c.bitmaps), Eigen::Vector2i(1, 1)), 8);
		for (int i : c.selected)
			set->selection().setSelected(i);
		set->selection().setFocus(c.focus);
		OverlayAnnotation annotation(set.get());
		GL::Recorder::current().reset();

		annotation.draw(GlSliceView());

		auto const* component = set->components().get<OverlayDataComponent>();
		std::vector<std::string> expected;
		for (int i : c.drawn)
			expected.push_back(textureOf(*component, i));
		EXPECT_EQ(boundTextures(), expected);
		EXPECT_EQ(GL::Recorder::current().count("VertexBuffer.draw"), static_cast<int>(c.drawn.size()));
		// However many images are drawn, they share one guarded pass.
		EXPECT_EQ(GL::Recorder::current().count("StateGuard.begin"), 1);
	}
}

TEST(OverlayAnnotation, LaterImagesUseTheFirstBitmapsOriginAndTheirOwnGeometry)
{
	PublishedResources resources;
	auto set = overlaidSet(2, {{1, 1}, {50, 60}}, 8);
	set->selection().setSelected(1);
	OverlayAnnotation annotation(set.get());
	GL::Recorder::current().reset();

	annotation.draw(GlSliceView());

	std::vector<GL::Call> const data = GL::Recorder::current().calls("VertexBuffer.setData");
	ASSERT_EQ(data.size(), 2u);
	// Image 1's quad starts at the first bitmap's origin (1, 1), giving (-0.5, -0.5), not at (50,
	// 60), and spans 9 pixels for an 8-pixel image.
	EXPECT_EQ(data[1].arrays[0], quadOf(*set->get(1), Vector3d(-0.5, -0.5, 0), 9));
	EXPECT_NE(data[0].arrays[0], data[1].arrays[0]);
}

TEST(OverlayAnnotation, DrawsNothingWhereItShouldNot)
{
	PublishedResources resources;
	struct Case
	{
		char const* name;
		bool visible;
		bool component;
		bool sliceView;
	};
	// Each case removes one condition for drawing: visibility, the overlay component, or a slice
	// view.
	for (Case const& c : {Case{"invisible", false, true, true}, Case{"no component", true, false, true},
	                      Case{"volume view", true, true, false}})
	{
		SCOPED_TRACE(c.name);
		auto set = overlaidSet(1, {{1, 1}}, 8);
		if (!c.component)
			set->components().remove(set->components().get<OverlayDataComponent>());
		OverlayAnnotation annotation(set.get());
		annotation.setVisible(c.visible);
		GL::Recorder::current().reset();
		if (c.sliceView)
			annotation.draw(GlSliceView());
		else
			annotation.draw(GlVolumeView());
		EXPECT_TRUE(GL::Recorder::current().calls().empty());
	}
}

TEST(OverlayAnnotation, NullSetGivesAnInertAnnotation)
{
	OverlayAnnotation annotation(nullptr);
	// Even without a set the vertex buffer exists, while the program stays null, the color keeps
	// its yellow default and no connection is made.
	EXPECT_NE(annotation.vertexBuffer(), nullptr);
	EXPECT_EQ(annotation.program(), nullptr);
	EXPECT_EQ(annotation.color(), Vector3d(1.0, 1.0, 0.0));
	EXPECT_EQ(annotation.numConnections(), 0);
	EXPECT_TRUE(annotation.bounds().isEmpty());
	EXPECT_EQ(annotation.typeName(), "Dicom::OverlayAnnotation");
	GL::Recorder::current().reset();
	annotation.draw(GlSliceView());
	EXPECT_TRUE(GL::Recorder::current().calls().empty());
}

TEST(OverlayAnnotation, BuildsItsProgramFromThePluginsShader)
{
	PublishedResources resources;
	auto set = overlaidSet(1, {{1, 1}}, 8);
	// Resetting before construction records the program creation, which must happen exactly once.
	GL::Recorder::current().reset();
	OverlayAnnotation annotation(set.get());

	ASSERT_NE(annotation.program(), nullptr);
	EXPECT_EQ(annotation.color(), Vector3d(1.0, 1.0, 1.0));
	EXPECT_EQ(annotation.numConnections(), 1);
	std::vector<GL::Call> const created = GL::Recorder::current().calls("Program.create");
	ASSERT_EQ(created.size(), 1u);
	EXPECT_EQ(created[0].args, (std::vector<std::string>{"TessaronGL/FixedFunctionPipeline.vert",
	                                                     "TessaronDicom/DicomOverlayAnnotation.frag", "", "1"}));
	std::string const source = fileText(TESSARON_SOURCE_DIR "/Source/Dicom/DicomOverlayAnnotation.frag");
	ASSERT_FALSE(source.empty());
	EXPECT_EQ(annotation.program()->fragmentSource(), source);
	// The annotation's bounds must enclose the bounds of the set it draws over.
	EXPECT_TRUE(annotation.bounds().contains(set->bounds()));
}

TEST(OverlayAnnotation, DrawsWithThePluginsOwnKeyAwayFromTheBuildTree)
{
	// As in an installed plug-in: no key in the environment, and the working folder is not the
	// build tree. The repository deciphers the shader with the key of the library itself.
	char const* const setting = std::getenv("TESSARON_RESOURCE_KEY");
	std::optional<std::string> const oldKey = setting ? std::optional<std::string>(setting) : std::nullopt;
	::unsetenv("TESSARON_RESOURCE_KEY");
	std::filesystem::path const oldFolder = std::filesystem::current_path();
	TestSupport::TempFolder elsewhere("installed-overlay");
	std::filesystem::current_path(elsewhere.path());
	// Restore holds references to oldKey and oldFolder, which are declared before it and so
	// outlive it; it puts both back when the test ends, even after a failed ASSERT, and leaves the
	// variable unset if it was unset before.
	struct Restore
	{
		std::optional<std::string> const& key;
		std::filesystem::path const& folder;
		~Restore()
		{
			std::filesystem::current_path(folder);
			if (key)
				::setenv("TESSARON_RESOURCE_KEY", key->c_str(), 1);
		}
	} const restore{oldKey, oldFolder};

	CapturingLogSink log;
	PublishedResources resources;
	auto set = overlaidSet(1, {{1, 1}}, 8);
	OverlayAnnotation annotation(set.get());
	ASSERT_NE(annotation.program(), nullptr);
	EXPECT_EQ(annotation.program()->fragmentSource(), fileText(TESSARON_SOURCE_DIR "/Source/Dicom/DicomOverlayAnnotation.frag"));
	GL::Recorder::current().reset();

	annotation.draw(GlSliceView());

	EXPECT_EQ(GL::Recorder::current().count("VertexBuffer.draw"), 1);
	EXPECT_EQ(boundTextures(), std::vector<std::string>{textureOf(*set->components().get<OverlayDataComponent>(), 0)});
	// Any error logged while building or drawing fails the test.
	for (auto const& entry : log.entries())
		EXPECT_NE(entry.level, Log::Error) << entry.category << ": " << entry.message;
}

TEST(OverlayAnnotation, NotTwoDimensionalOrUncompiledNeverDraws)
{
	PublishedResources resources;
	{
		// One image of several slices is a volume.
		SharedImageSet volume;
		volume.add(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UShort, 8, 8, 3)));
		CapturingLogSink log;
		OverlayAnnotation annotation(&volume);
		EXPECT_EQ(annotation.program(), nullptr);
		EXPECT_TRUE(log.contains(Log::Warn, "Dicom.OverlayAnnotation", "DICOM Overlays are only supported on 2D images"));
		// Even with no program, the annotation still keeps one connection.
		EXPECT_EQ(annotation.numConnections(), 1);
	}
	{
		auto set = overlaidSet(1, {{1, 1}}, 8);
		FailCompilation fail;
		CapturingLogSink log;
		OverlayAnnotation annotation(set.get());
		EXPECT_EQ(annotation.program(), nullptr);
		EXPECT_TRUE(log.contains(Log::Error, "Dicom.OverlayAnnotation", "Could not compile shader, dicom overlays won't be visible"));
		GL::Recorder::current().reset();
		annotation.draw(GlSliceView());
		EXPECT_TRUE(GL::Recorder::current().calls().empty());
	}
}

TEST(OverlayAnnotation, ForgetsItsSetWhenTheSetIsDeleted)
{
	PublishedResources resources;
	auto set = overlaidSet(1, {{1, 1}}, 8);
	auto other = overlaidSet(1, {{1, 1}}, 8);
	OverlayAnnotation annotation(set.get());

	// Deleting some other set leaves the annotation's own set in place.
	annotation.onDataDeleted(other.get());
	EXPECT_EQ(annotation.imageSet(), set.get());

	set.reset();
	// Once its own set is destroyed, the annotation holds no set, reports empty bounds and draws
	// nothing.
	EXPECT_EQ(annotation.imageSet(), nullptr);
	EXPECT_TRUE(annotation.bounds().isEmpty());
	GL::Recorder::current().reset();
	annotation.draw(GlSliceView());
	EXPECT_TRUE(GL::Recorder::current().calls().empty());
}
