// RT structures in views: the annotation's drawing read back from the recorded GL calls, the
// display handler's life cycle and options widget, its registration at plug-in start-up, and
// the annotation factory's offer.

#include <Dicom/DicomDataAnnotationFactory.h>
#include <Dicom/RTStructureAnnotation.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureDataDisplayHandler.h>
#include <Dicom/RTStructureRenderingDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/GL/DataDisplayHandler.h>
#include <Host/GL/DisplayBase.h>
#include <Host/GL/GlMesh.h>
#include <Host/GL/GlView.h>
#include <Host/GL/GuiView.h>
#include <Host/GL/PropertiesWidget.h>
#include <Host/GL/Recorder.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/Plugin.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::RTStructureDataComponent;
using Dicom::RTStructureDataDisplayHandler;
using Dicom::RTStructureRenderingDataComponent;
using Contour = RTStructureDataComponent::Contour;

namespace
{
	QApplication& application()
	{
		// Only an unset platform is overridden, so a platform chosen by the environment still
		// wins; "offscreen" lets widgets be created without a display.
		if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
			qputenv("QT_QPA_PLATFORM", "offscreen");
		// QApplication keeps references to argc and argv, so they must outlive it; function
		// statics do that, and the application itself is built once on the first call and reused
		// by every later one.
		static int argc = 1;
		static char name[] = "ExtensionsTests";
		static char* argv[] = {name, nullptr};
		static QApplication app(argc, argv);
		// As a program with a GUI does at its start.
		usePropertiesWidgetsForOptions();
		return app;
	}

	// Shared by the fixture and the expectations; the recorded colour call prints it as "1,0.5,0".
	Vector3d const orange(1.0, 0.5, 0.0);

	/// Four contours, in this order: a closed square at z = 0 (4 points), an open polyline at
	/// z = 0 (3 points), a closed triangle at z = 2 (3 points) and a single point at z = 0.
	std::unique_ptr<PointCloud> structureCloud()
	{
		auto cloud = std::make_unique<PointCloud>();
		for (Vector3d const& p : {Vector3d(0, 0, 0), Vector3d(10, 0, 0), Vector3d(10, 10, 0), Vector3d(0, 10, 0),
		                          Vector3d(20, 0, 0), Vector3d(25, 5, 0), Vector3d(30, 0, 0),
		                          Vector3d(0, 0, 2), Vector3d(10, 0, 2), Vector3d(0, 10, 2),
		                          Vector3d(5, 5, 0)})
			cloud->addPoint(p);
		auto structure = std::make_unique<RTStructureDataComponent>();
		// Each Contour is {first point index, point count, type}, so the ranges 0–3, 4–6, 7–9 and
		// 10 cover the eleven points above in order.
		structure->contours = {Contour{0, 4, Contour::CLOSED_PLANAR}, Contour{4, 3, Contour::OPEN_PLANAR},
		                       Contour{7, 3, Contour::CLOSED_PLANAR}, Contour{10, 1, Contour::POINT}};
		structure->color = orange;
		cloud->components().add(std::move(structure));
		return cloud;
	}

	/// Attaches rendering data built from the cloud's structure, with a mesh when asked.
	RTStructureRenderingDataComponent* attachRendering(PointCloud& cloud, bool withMesh)
	{
		// fromStructure leaves the mesh empty (see RenderingDataGivesPlanesOnlyToPlanarContours),
		// so withMesh attaches a bare GlMesh only so that its draw calls show up in the recording;
		// add hands ownership to the cloud and returns a pointer to the stored component.
		auto rendering = RTStructureRenderingDataComponent::fromStructure(cloud, *cloud.components().get<RTStructureDataComponent>());
		if (withMesh)
			rendering->mesh = std::make_shared<GlMesh>();
		return cloud.components().add(std::move(rendering));
	}

	// Identity rotation with a translation of z along the third axis: a plane of constant z, 100
	// by 100 in extent.
	GlSlice axialSliceAt(double z)
	{
		Matrix4d m = Matrix4d::Identity();
		m(2, 3) = z;
		return GlSlice(m, Vector2d(100.0, 100.0));
	}

	/// The drawing calls of one frame of the view, as "op(args)" texts; colours as "color(r,g,b)".
	std::vector<std::string> drawFrame(GlView const& view)
	{
		// Reset first, so the list holds only the calls of this one frame.
		GL::Recorder::current().reset();
		view.drawAll();
		std::vector<std::string> calls;
		for (GL::Call const& call : GL::Recorder::current().calls())
		{
			std::string text = call.op + "(";
			for (std::size_t i = 0; i < call.args.size(); ++i)
				text += (i ? "," : "") + call.args[i];
			// The colour call carries its values in its first array rather than in args, so they
			// are appended here; without this, every colour call would read "setDefaultColor()".
			if (call.op == "FixedFunctionPipeline.setDefaultColor")
				for (std::size_t i = 0; i < call.arrays.front().size(); ++i)
					text += (i ? "," : "") + GL::argText(call.arrays.front()[i]);
			calls.push_back(text + ")");
		}
		return calls;
	}

	// A slice view and a volume view, each wrapped in a GUI::View as the handler expects. The id
	// helpers format the view-state id the way recorded arguments print it, so expected strings
	// can embed it.
	struct Views
	{
		GUI::View slice{std::make_unique<GlSliceView>()};
		GUI::View volume{std::make_unique<GlVolumeView>()};
		// Valid because slice was built from a GlSliceView.
		GlSliceView& sliceView() { return static_cast<GlSliceView&>(*slice.glView()); }
		std::string sliceId() const { return GL::argText(slice.glView()->viewState().id()); }
		std::string volumeId() const { return GL::argText(volume.glView()->viewState().id()); }
	};
}

// The first argument of VertexBuffer.draw is 2 for the closed contours and 3 for the open
// polyline; the second is the point count, e.g. 4 for the square. The line width 5 is the
// annotation's default.
TEST(RTStructureDisplay, DrawsTheContoursOfTheShownSliceInTheirColourAsLoopsOrStrips)
{
	auto cloud = structureCloud();
	attachRendering(*cloud, true);
	RTStructureDataDisplayHandler handler;
	Views views;
	handler.show(cloud.get(), views.slice);
	std::string const id = views.sliceId();

	// At z = 0 the square (loop) and the polyline (strip); the single point spans no plane and
	// the triangle lies elsewhere. With contours in the slice, the mesh stays away.
	EXPECT_EQ(drawFrame(*views.slice.glView()),
	          (std::vector<std::string>{"FixedFunctionPipeline.enable(" + id + ",1,0)", "FixedFunctionPipeline.setLineWidth(5)",
	                                    "FixedFunctionPipeline.setDefaultColor(1,0.5,0)", "VertexBuffer.draw(2,4)",
	                                    "FixedFunctionPipeline.setDefaultColor(1,0.5,0)", "VertexBuffer.draw(3,3)",
	                                    "FixedFunctionPipeline.disable()"}));

	// Off the triangle's plane by just over the tolerance nothing is drawn but the mesh's cut;
	// on it, the triangle.
	views.sliceView().setSlice(axialSliceAt(2.0 - 0.0011));
	// The slice sits at z = 1.9989, 0.0011 from the triangle's plane. Below it, at 1.9991, the gap
	// is 0.0009, and the triangle is drawn. The tolerance therefore lies between these two values.
	EXPECT_EQ(drawFrame(*views.slice.glView()),
	          (std::vector<std::string>{"FixedFunctionPipeline.enable(" + id + ",1,0)", "FixedFunctionPipeline.setLineWidth(5)",
	                                    "FixedFunctionPipeline.disable()", "GlMesh.drawSlice(" + id + ")"}));
	views.sliceView().setSlice(axialSliceAt(2.0 - 0.0009));
	EXPECT_EQ(drawFrame(*views.slice.glView()),
	          (std::vector<std::string>{"FixedFunctionPipeline.enable(" + id + ",1,0)", "FixedFunctionPipeline.setLineWidth(5)",
	                                    "FixedFunctionPipeline.setDefaultColor(1,0.5,0)", "VertexBuffer.draw(2,3)",
	                                    "FixedFunctionPipeline.disable()"}));

	// A slice plane tilted against the contours' plane holds none of them, even through their points.
	Matrix4d tilted = Matrix4d::Identity();
	// A rotation of 0.3 rad about X tilts the slice normal off the z axis. The plane still passes
	// through the origin, which is a point of the square, but no contour is drawn: only the mesh
	// cut closes the frame.
	tilted.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Vector3d::UnitX()).toRotationMatrix();
	views.sliceView().setSlice(GlSlice(tilted, Vector2d(100.0, 100.0)));
	EXPECT_EQ(drawFrame(*views.slice.glView()).back(), "GlMesh.drawSlice(" + id + ")");

	// In 3D only the mesh, never contour lines.
	handler.show(cloud.get(), views.volume);
	// Same cloud, same handler: the volume view gets the mesh's 3D call and no VertexBuffer draws
	// at all.
	EXPECT_EQ(drawFrame(*views.volume.glView()), (std::vector<std::string>{"GlMesh.draw3D(" + views.volumeId() + ",0,0,0)"}));
}

TEST(RTStructureDisplay, SettingsDecideBetweenContoursAndMesh)
{
	// One frame per case. The enable/width/disable bracket appears whenever contours are on, even
	// when no contour lies in the slice; the mesh cut appears only when the mesh is on and no
	// contour was drawn. At z = 7 no contour lies in the plane, so {2, true, true, 7} ends in the
	// cut, and {5, true, false, 7} draws only the bracket.
	struct Case
	{
		int lineWidth;
		bool contours;
		bool mesh;
		double z;
		std::vector<std::string> slice;    // the ops of one frame; the 3D view's follow the mesh flag
	};
	std::string const enable = "FixedFunctionPipeline.enable", width = "FixedFunctionPipeline.setLineWidth",
	                  color = "FixedFunctionPipeline.setDefaultColor", draw = "VertexBuffer.draw",
	                  disable = "FixedFunctionPipeline.disable", cut = "GlMesh.drawSlice";
	for (Case const& c : {Case{5, true, true, 0.0, {enable, width, color, draw, color, draw, disable}},
	                      Case{5, true, false, 7.0, {enable, width, disable}},
	                      Case{5, false, true, 0.0, {cut}},
	                      Case{5, false, false, 0.0, {}},
	                      Case{2, true, true, 7.0, {enable, width, disable, cut}}})
	{
		auto cloud = structureCloud();
		attachRendering(*cloud, true);
		// Configured directly, not through a handler, so the settings names are the ones the
		// annotation reads.
		RTStructureAnnotation annotation(cloud.get());
		Properties settings;
		settings.setParam("lineWidth", c.lineWidth);
		settings.setParam("renderOriginalContours", c.contours);
		settings.setParam("renderMeshReconstruction", c.mesh);
		annotation.configure(&settings);

		GlSliceView slice;
		slice.setSlice(axialSliceAt(c.z));
		slice.addObject(&annotation);
		GL::Recorder::current().reset();
		slice.drawAll();
		EXPECT_EQ(GL::Recorder::current().ops(), c.slice) << c.lineWidth << c.contours << c.mesh << c.z;
		if (c.contours)
		{
			// The width is recorded as a double, so the int case value is converted to match, e.g.
			// 2 becomes argText(2.0).
			EXPECT_EQ(GL::Recorder::current().calls(width).front().args.front(), GL::argText(static_cast<double>(c.lineWidth)));
		}

		GlVolumeView volume;
		volume.addObject(&annotation);
		// The 3D view follows only the mesh flag: one call with the mesh and none without,
		// whatever the contour flag says.
		EXPECT_EQ(drawFrame(volume).size(), c.mesh ? 1u : 0u);

		// Hidden annotations draw nothing anywhere.
		annotation.setVisible(false);
		EXPECT_TRUE(drawFrame(slice).empty());
		EXPECT_TRUE(drawFrame(volume).empty());
	}
}

// A cloud with the structure component but no rendering data is still handled and gets an
// annotation in both views, yet every frame stays empty.
TEST(RTStructureDisplay, CloudsWithoutRenderingDataAreShownButDrawNothing)
{
	RTStructureDataDisplayHandler handler;
	Views views;

	auto bare = structureCloud();
	EXPECT_TRUE(handler.handlesType(bare.get()));
	handler.show(bare.get(), views.slice);
	handler.show(bare.get(), views.volume);
	ASSERT_NE(handler.annotation(bare.get()), nullptr);
	EXPECT_TRUE(views.slice.glView()->contains(handler.annotation(bare.get())));
	EXPECT_TRUE(drawFrame(*views.slice.glView()).empty());
	EXPECT_TRUE(drawFrame(*views.volume.glView()).empty());

	// Rendering data without the RT structure component is not an RT structure.
	PointCloud renderingOnly;
	// add returns the stored component, so its mesh can be set in the same expression.
	renderingOnly.components().add(std::make_unique<RTStructureRenderingDataComponent>())->mesh = std::make_shared<GlMesh>();
	EXPECT_FALSE(handler.handlesType(&renderingOnly));
	RTStructureAnnotation annotation(&renderingOnly);
	GlVolumeView volume;
	volume.addObject(&annotation);
	EXPECT_TRUE(drawFrame(volume).empty());

	EXPECT_FALSE(handler.handlesType(nullptr));
	SharedImageSet images;
	images.components().add(std::make_unique<RTStructureDataComponent>());
	// Only point clouds count, even when an image set carries the structure component; showing
	// such data creates no annotation.
	EXPECT_FALSE(handler.handlesType(&images));
	handler.show(&images, views.slice);
	EXPECT_EQ(handler.annotation(&images), nullptr);
}

TEST(RTStructureDisplay, RenderingDataGivesPlanesOnlyToPlanarContours)
{
	PointCloud cloud;
	// Thirteen points for five contours; the last contour asks for points 12–16, but only index 12
	// exists.
	for (Vector3d const& p : {Vector3d(0, 0, 0), Vector3d(10, 0, 10), Vector3d(0, 10, 0),     // tilted triangle
	                          Vector3d(0, 0, 0), Vector3d(1, 1, 1), Vector3d(2, 2, 2),       // collinear
	                          Vector3d(0, 0, 0), Vector3d(10, 0, 0), Vector3d(0, 10, 0),     // non-planar type
	                          Vector3d(0, 0, 0), Vector3d(10, 0, 0), Vector3d(0, 10, 0), Vector3d(5, 5, 1)})    // bent
		cloud.addPoint(p);
	RTStructureDataComponent structure;
	structure.contours = {Contour{0, 3, Contour::CLOSED_PLANAR}, Contour{3, 3, Contour::OPEN_PLANAR},
	                      Contour{6, 3, Contour::OPEN_NONPLANAR}, Contour{9, 4, Contour::CLOSED_PLANAR},
	                      Contour{12, 5, Contour::CLOSED_PLANAR}};    // outside the cloud: no entry
	structure.color = orange;

	auto rendering = RTStructureRenderingDataComponent::fromStructure(cloud, structure);
	// The out-of-range contour gets no entry, so four entries remain for five contours.
	ASSERT_EQ(rendering->contours.size(), 4u);
	auto const& tilted = rendering->contours[0];
	ASSERT_TRUE(tilted.hasPlane);
	EXPECT_TRUE(tilted.closed);
	EXPECT_EQ(tilted.color, orange);
	// The edges (10,0,10) and (0,10,0) from the origin cross to (-100,0,100), parallel to
	// (1,0,-1). The test compares the absolute value, so either normal direction passes. Because
	// the origin lies on the plane, w must make (10,0,10) give zero.
	EXPECT_NEAR(std::abs(tilted.plane.head<3>().dot(Vector3d(1, 0, -1).normalized())), 1.0, 1e-12);
	EXPECT_NEAR(tilted.plane.head<3>().dot(Vector3d(10, 0, 10)) + tilted.plane.w(), 0.0, 1e-12);
	EXPECT_EQ(tilted.vertices.numVertices(), 3);
	// Vertex positions are stored flat as x,y,z triples in contour order.
	EXPECT_EQ(tilted.vertices.attributes().front().values, (std::vector<double>{0, 0, 0, 10, 0, 10, 0, 10, 0}));
	// Open planar contours can have a plane (the polyline in the first test is drawn in its
	// slice), so this one has none because its three points are collinear.
	EXPECT_FALSE(rendering->contours[1].hasPlane);
	EXPECT_FALSE(rendering->contours[1].closed);
	EXPECT_FALSE(rendering->contours[2].hasPlane);
	// Typed as closed planar, but the fourth point, at z = 1, leaves the plane of the other three.
	EXPECT_FALSE(rendering->contours[3].hasPlane);
	EXPECT_EQ(rendering->mesh, nullptr);

	// Memory-only: never persisted and not copied along with its cloud.
	EXPECT_FALSE(rendering->isPersistent());
	EXPECT_EQ(rendering->clone(), nullptr);
}

TEST(RTStructureDisplay, OneAnnotationPerCloudSharedByViewsUntilTheCloudIsDeleted)
{
	RTStructureDataDisplayHandler handler;
	Views views;
	GUI::View plain(std::make_unique<GlView>());
	GUI::View empty;
	auto cloud = structureCloud();
	// With a null data pointer the answer depends only on the view: slice and volume views
	// qualify, while a plain GlView and an empty GUI::View do not.
	for (GUI::View const* view : {&views.slice, &views.volume})
		EXPECT_TRUE(handler.canBeShownInView(nullptr, *view));
	EXPECT_FALSE(handler.canBeShownInView(cloud.get(), plain));
	EXPECT_FALSE(handler.canBeShownInView(cloud.get(), empty));

	handler.show(cloud.get(), views.slice);
	handler.show(cloud.get(), views.volume);
	RTStructureAnnotation* annotation = handler.annotation(cloud.get());
	ASSERT_NE(annotation, nullptr);
	EXPECT_EQ(annotation->typeName(), "RTStructureAnnotation");
	// The maximum corner over all eleven points: x from (30,0,0), y from the square, z from the
	// triangle.
	EXPECT_EQ(annotation->bounds().max(), Vector3d(30, 10, 2));
	// Exactly one object: the second show reuses the annotation instead of adding another.
	EXPECT_EQ(views.volume.glView()->objects(), std::vector<GlObject*>{annotation});

	// Hiding removes the annotation from that view alone; showing again puts the same annotation
	// back.
	handler.hide(cloud.get(), views.slice);
	EXPECT_FALSE(views.slice.glView()->contains(annotation));
	EXPECT_TRUE(views.volume.glView()->contains(annotation));
	handler.show(cloud.get(), views.slice);
	EXPECT_EQ(handler.annotation(cloud.get()), annotation);
	EXPECT_TRUE(views.slice.glView()->contains(annotation));

	// Deleting the cloud destroys its annotation, which leaves every view.
	cloud.reset();
	// Both views drop the annotation when its cloud is deleted, with no hide call.
	EXPECT_TRUE(views.slice.glView()->objects().empty());
	EXPECT_TRUE(views.volume.glView()->objects().empty());

	auto next = structureCloud();
	handler.show(next.get(), views.slice);
	ASSERT_NE(handler.annotation(next.get()), nullptr);
	// The new cloud gets its own annotation, and the slice view holds just that one.
	EXPECT_EQ(views.slice.glView()->objects().size(), 1u);
}

TEST(RTStructureDisplay, OptionsWidgetEditsTheAnnotationAndUpdatesTheDisplay)
{
	// A QApplication must exist before the options widget can be created.
	application();
	RTStructureDataDisplayHandler handler;
	Views views;
	GUI::DisplayBase display;
	auto cloud = structureCloud();
	attachRendering(*cloud, true);

	// Only for shown point clouds.
	EXPECT_EQ(handler.createDisplayOptionsWidget(cloud.get(), display, views.slice), nullptr);
	SharedImageSet images;
	EXPECT_EQ(handler.createDisplayOptionsWidget(&images, display, views.slice), nullptr);

	handler.show(cloud.get(), views.slice);
	std::unique_ptr<QWidget> widget(handler.createDisplayOptionsWidget(cloud.get(), display, views.slice));
	auto* editor = dynamic_cast<PropertiesWidget*>(widget.get());
	ASSERT_NE(editor, nullptr);
	// The widget has no parent; the unique_ptr here owns it.
	EXPECT_EQ(editor->parent(), nullptr);
	EXPECT_EQ(editor->contentsMargins(), QMargins(8, 8, 8, 8));
	Properties shown;
	editor->configuration(&shown);
	EXPECT_EQ(shown.paramValue<int>("lineWidth"), 5);
	EXPECT_EQ(shown.paramAttribute("lineWidth", "label"), "Contour Line Width");
	EXPECT_EQ(shown.paramAttribute("lineWidth", "min"), "1");
	EXPECT_EQ(shown.paramAttribute("renderOriginalContours", "label"), "Show Original Contours");
	EXPECT_EQ(shown.paramAttribute("renderMeshReconstruction", "label"), "Show Mesh");

	// Switching the contours off reaches the annotation at once: the slice shows the mesh.
	ASSERT_TRUE(editor->setValue("renderOriginalContours", false));
	EXPECT_FALSE(handler.annotation(cloud.get())->renderOriginalContours.value());
	// Each accepted edit triggers one display update, so the count rises by one per setValue.
	EXPECT_EQ(display.updateCount(), 1);
	EXPECT_EQ(drawFrame(*views.slice.glView()), (std::vector<std::string>{"GlMesh.drawSlice(" + views.sliceId() + ")"}));
	ASSERT_TRUE(editor->setValue("lineWidth", 3));
	EXPECT_EQ(handler.annotation(cloud.get())->lineWidth.value(), 3);
	EXPECT_EQ(display.updateCount(), 2);

	// Once the cloud and its annotation are gone, edits go nowhere.
	cloud.reset();
	// The edit is still accepted, but with the annotation gone no update reaches the display.
	EXPECT_TRUE(editor->setValue("renderOriginalContours", true));
	EXPECT_EQ(display.updateCount(), 2);
}

TEST(RTStructureDisplay, PluginStartUpRegistersTheHandlerAndTheAnnotationFactory)
{
	// Starting from no plug-ins makes the single annotation factory counted below come from this
	// library alone; the settings store keeps any settings written during loading inside this
	// scope.
	PluginManager::get().unloadAll();
	{
		ScopedSettingsStore store;
		ASSERT_TRUE(PluginManager::get().load(std::string(TESSARON_BINARY_DIR) + "/lib/libTessaronDicom.so"));

		std::unique_ptr<DataDisplayHandler> handler = DataDisplayHandlerFactory::get().create("RTStructureDataDisplayHandler");
		ASSERT_NE(dynamic_cast<RTStructureDataDisplayHandler*>(handler.get()), nullptr);
		auto cloud = structureCloud();
		EXPECT_TRUE(handler->handlesType(cloud.get()));

		auto const annotationFactories = FactoryRegistry::get().dataAnnotationFactories();
		ASSERT_EQ(annotationFactories.size(), 1u);
		EXPECT_EQ(annotationFactories.front()->compatibleDataAnnotations(cloud.get()),
		          std::vector<std::string>{"Tessaron::RTStructureSet"});
		// The handler is destroyed while the library that defines it is still loaded.
		handler.reset();
		PluginManager::get().unloadAll();
	}
	// Unloading removes the handler's registration.
	EXPECT_FALSE(DataDisplayHandlerFactory::get().isRegistered("RTStructureDataDisplayHandler"));
}

TEST(DicomDataAnnotationFactory, OffersTheRTStructureSetAnnotationOnlyForRTStructurePointClouds)
{
	// A subclass of the structure component, used to show that the factory matches the exact
	// component type only.
	struct DerivedStructure : RTStructureDataComponent
	{
	};
	DicomDataAnnotationFactory factory;
	std::vector<std::string> const rtStructureSet{"Tessaron::RTStructureSet"};

	PointCloud bare;
	PointCloud others;
	others.components().add(std::make_unique<RTStructureRenderingDataComponent>());
	others.components().add(std::make_unique<DerivedStructure>());
	PointCloud amongOthers;
	amongOthers.components().add(std::make_unique<RTStructureRenderingDataComponent>());
	amongOthers.components().add(std::make_unique<RTStructureDataComponent>());
	SharedImageSet images;
	images.components().add(std::make_unique<RTStructureDataComponent>());

	EXPECT_TRUE(factory.compatibleDataAnnotations(nullptr).empty());
	EXPECT_TRUE(factory.compatibleDataAnnotations(&bare).empty());
	// Rendering data plus a derived structure: neither matches, so nothing is offered.
	EXPECT_TRUE(factory.compatibleDataAnnotations(&others).empty());
	EXPECT_EQ(factory.compatibleDataAnnotations(&amongOthers), rtStructureSet);
	EXPECT_TRUE(factory.compatibleDataAnnotations(&images).empty());
	// The factory offers the annotation name but creates no annotation, gives no description and
	// clones nothing.
	EXPECT_EQ(factory.createDataAnnotation("Tessaron::RTStructureSet", &amongOthers), nullptr);
	EXPECT_EQ(factory.dataDescription(&amongOthers), "");
	EXPECT_EQ(factory.cloneData(&amongOthers), nullptr);
}
