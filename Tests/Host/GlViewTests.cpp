/*
 * Tests the GL view layer. Views and objects hold links to each other that are removed when either
 * side is destroyed. Meshes record slice and 3D draws with the view's state. The display handler
 * factory creates handlers by name and is emptied when plug-ins unload. PropertiesWidget checks
 * each edit against its Properties block, emits parameterChanged only for real changes, and writes
 * its values back into a block. Widget tests first call application(), which lazily creates one
 * QApplication on an offscreen platform.
 */
#include <Host/Core/Configurable.h>
#include <Host/Core/Properties.h>
#include <Host/GL/DataDisplayHandler.h>
#include <Host/GL/DisplayBase.h>
#include <Host/GL/GlAnnotation.h>
#include <Host/GL/GlMesh.h>
#include <Host/GL/GlObject.h>
#include <Host/GL/GlView.h>
#include <Host/GL/GuiView.h>
#include <Host/GL/PropertiesWidget.h>
#include <Host/GL/Recorder.h>
#include <Host/Lib/Plugin.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Testing/CapturingLogSink.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;

namespace
{
	// Creates a single QApplication the first time it is called. argc and argv are static because
	// QApplication keeps referring to them for its whole lifetime. The offscreen platform is
	// chosen only when QT_QPA_PLATFORM is unset or empty, so an explicit choice is kept.
	QApplication& application()
	{
		if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
			qputenv("QT_QPA_PLATFORM", "offscreen");
		static int argc = 1;
		static char name[] = "HostTests";
		static char* argv[] = {name, nullptr};
		static QApplication app(argc, argv);
		return app;
	}

	// Each draw appends the object's name to a shared trace, with " (hidden)" when it is not
	// visible, so the test sees both the draw order and whether hidden objects are still drawn.
	class TracingObject : public GlObject
	{
	public:
		TracingObject(std::string name, std::vector<std::string>& trace)
		    : m_name(std::move(name))
		    , m_trace(trace)
		{
		}
		void draw(GlView const&) override { m_trace.push_back(m_name + (visible() ? "" : " (hidden)")); }

	private:
		std::string m_name;
		// Holds a reference to the caller's vector, which must outlive the object.
		std::vector<std::string>& m_trace;
	};

	// Accepts only point clouds, and only in views whose GL view is a slice view; show and hide do
	// nothing.
	class PointCloudHandler : public DataDisplayHandler
	{
	public:
		bool handlesType(Data const* data) const override { return dynamic_cast<PointCloud const*>(data) != nullptr; }
		bool canBeShownInView(Data const*, GUI::View const& view) const override
		{
			return dynamic_cast<GlSliceView*>(view.glView()) != nullptr;
		}
		void show(Data*, GUI::View&) override {}
		void hide(Data*, GUI::View&) override {}
	};
}

TEST(GlView, ObjectsAndViewsForgetEachOtherWhenDestroyed)
{
	std::vector<std::string> trace;
	auto view = std::make_unique<GlSliceView>();
	GlVolumeView volume;
	auto a = std::make_unique<TracingObject>("a", trace);
	TracingObject b("b", trace);
	view->addObject(a.get());
	view->addObject(&b);
	// Adding a a second time leaves a single entry: the trace below lists a only once.
	view->addObject(a.get());
	volume.addObject(a.get());
	b.setVisible(false);

	// drawAll also calls draw on hidden objects; b still appears in the trace, marked as hidden.
	view->drawAll();
	EXPECT_EQ(trace, (std::vector<std::string>{"a", "b (hidden)"}));

	// Destroying a removes it from both views it was added to.
	a.reset();
	EXPECT_EQ(view->objects(), (std::vector<GlObject*>{&b}));
	EXPECT_TRUE(volume.objects().empty());

	// Destroying the view clears it from b's list of views, so b is left with no link to a
	// destroyed view.
	view.reset();
	EXPECT_TRUE(b.views().empty());
	// A volume view's state differs from that of a newly built slice view.
	EXPECT_NE(volume.viewState(), GlSliceView().viewState());
}

TEST(GlMesh, DrawsAreRecordedWithViewStateAndSlice)
{
	GlSliceView view;
	// A translation-only transform that puts the slice 12.5 along z.
	view.slice().setSlice(Eigen::Affine3d(Eigen::Translation3d(0, 0, 12.5)).matrix());
	GlMesh mesh;
	auto& recorder = GL::Recorder::current();
	recorder.reset();

	mesh.drawSlice(view.viewState(), view.slice());
	mesh.draw3D(view.viewState(), nullptr, false, false);

	ASSERT_EQ(recorder.ops(), (std::vector<std::string>{"GlMesh.drawSlice", "GlMesh.draw3D"}));
	// The first array holds the slice's 4 x 4 matrix in Eigen's default column-major order, so
	// index 14 is the z translation, 12.5.
	EXPECT_EQ(recorder.calls()[0].arrays[0][14], 12.5);
	// draw3D records the view state's id, then the null pointer and the two bools, each as "0".
	EXPECT_EQ(recorder.calls()[1].args, (std::vector<std::string>{std::to_string(view.viewState().id()), "0", "0", "0"}));
	EXPECT_EQ(view.slice().origin(), Vector3d(0, 0, 12.5));
	EXPECT_EQ(GlAnnotation().color(), Vector3d(1.0, 1.0, 0.0));
}

TEST(DataDisplayHandlerFactory, CreatesByNameAndIsClearedAtShutdown)
{
	auto& factory = DataDisplayHandlerFactory::get();
	// The first registration under this name; the second, inside the block below, replaces it and
	// logs a warning.
	factory.registerHandler("PointCloudHandler", [] { return std::make_unique<PointCloudHandler>(); });
	{
		// The sink captures log entries only while this scope lasts.
		CapturingLogSink log;
		factory.registerHandler("PointCloudHandler", [] { return std::make_unique<PointCloudHandler>(); });
		EXPECT_TRUE(log.contains(Log::Warn, "DataDisplayHandlerFactory", "Display handler already registered, replacing it: PointCloudHandler"));
	}

	auto handler = factory.create("PointCloudHandler");
	ASSERT_NE(handler, nullptr);
	PointCloud cloud;
	GUI::View slice(std::make_unique<GlSliceView>());
	GUI::View volume(std::make_unique<GlVolumeView>());
	GUI::DisplayBase display;
	EXPECT_TRUE(handler->handlesType(&cloud));
	EXPECT_TRUE(handler->canBeShownInView(&cloud, slice));
	EXPECT_FALSE(handler->canBeShownInView(&cloud, volume));
	// The handler does not override createDisplayOptionsWidget, and the result it gets is nullptr.
	EXPECT_EQ(handler->createDisplayOptionsWidget(&cloud, display, slice), nullptr);
	// An unregistered name gives nullptr.
	EXPECT_EQ(factory.create("Unknown"), nullptr);

	// The host's shutdown drops creators that may be plug-in code.
	PluginManager::get().unloadAll();
	EXPECT_FALSE(factory.isRegistered("PointCloudHandler"));
}

TEST(PropertiesWidget, EditsReachTheReadOutAndSignalOnlyChanges)
{
	application();
	// The two-value setParam form sets the value and the default; the default 5 is read back
	// later.
	Properties block("RTStructureAnnotation");
	block.setParam("lineWidth", 5, 5);
	// Attributes are given as text; the minimum of 1 is what makes lineWidth 0 be rejected.
	block.setParamAttributes("lineWidth", "label: 'Contour Line Width', min: 1");
	block.setParam("renderOriginalContours", true, true);
	block.setParam("outputType", 0, 0);
	// This type together with a list of three values makes the index 2 acceptable and 3 out of
	// range.
	block.setParamType("outputType", 8);
	block.setParamAttributes("outputType", "values: 'Combined Label Map, Separate Label Maps, Mesh'");
	block.setParam("opacity", 0.5);
	block.setParam("title", std::string("Liver"));

	PropertiesWidget widget(block);
	widget.setContentsMargins(8, 8, 8, 8);
	std::vector<std::string> changed;
	// The direct connection runs the lambda inside setValue, so changed is complete as soon as
	// each call returns.
	QObject::connect(&widget, &PropertiesWidget::parameterChanged, &widget,
	                 [&](QString name) { changed.push_back(name.toStdString()); }, Qt::DirectConnection);

	struct Case
	{
		char const* name;
		QVariant value;
		bool accepted;
	};
	// Setting renderOriginalContours to false twice is accepted both times but signals only once.
	// 0 is below the minimum, "wide" is not an integer, and unknown names are rejected.
	for (Case const& c : {Case{"renderOriginalContours", false, true}, Case{"renderOriginalContours", false, true},
	                      Case{"lineWidth", 0, false}, Case{"lineWidth", 7, true}, Case{"outputType", 2, true},
	                      Case{"outputType", 3, false}, Case{"opacity", 0.25, true}, Case{"title", "Kidney", true},
	                      Case{"unknown", 1, false}, Case{"lineWidth", "wide", false}})
		EXPECT_EQ(widget.setValue(c.name, c.value), c.accepted) << c.name;

	// One signal for each accepted value that differed from the current one, in call order.
	EXPECT_EQ(changed, (std::vector<std::string>{"renderOriginalContours", "lineWidth", "outputType", "opacity", "title"}));
	Properties out("RTStructureAnnotation");
	widget.configuration(&out);
	EXPECT_EQ(out.paramValue<bool>("renderOriginalContours"), false);
	// lineWidth keeps its Int kind after the edit made through a QVariant.
	EXPECT_EQ(out.findParam("lineWidth")->kind(), Properties::Kind::Int);
	EXPECT_EQ(out.paramValue<int>("lineWidth"), 7);
	EXPECT_EQ(out.paramAttribute("lineWidth", "label"), "Contour Line Width");
	int defaultWidth = 0;
	EXPECT_TRUE(out.paramDefault("lineWidth", defaultWidth));
	EXPECT_EQ(defaultWidth, 5);
	EXPECT_EQ(out.paramType("outputType"), 8);
	EXPECT_EQ(out.paramValue<int>("outputType"), 2);
	EXPECT_EQ(out.paramValue<double>("opacity"), 0.25);
	EXPECT_EQ(out.paramValue<std::string>("title"), "Kidney");
	EXPECT_EQ(widget.value("lineWidth").toInt(), 7);
}

TEST(PropertiesWidget, ChangesReachAConfigurableAndTheDisplay)
{
	application();
	// A Configurable with a single boolean parameter, starting true.
	struct Settings : Configurable
	{
		Parameter<bool> renderMesh{"renderMeshReconstruction", true, *this};
	} settings;
	Properties block;
	// The widget is built from the settings' current configuration.
	settings.configuration(&block);
	GUI::DisplayBase display;

	// Allocated on the heap and deleted right after the edit. This shows that the slot finishes
	// inside setValue and that nothing waits for the widget's destruction.
	auto* widget = new PropertiesWidget(block);
	QObject::connect(widget, &PropertiesWidget::parameterChanged, widget,
	                 [&, widget](QString) {
		                 Properties current;
		                 widget->configuration(&current);
		                 settings.configure(&current);
		                 display.update();
	                 },
	                 Qt::DirectConnection);
	widget->setValue("renderMeshReconstruction", false);
	delete widget;

	EXPECT_FALSE(settings.renderMesh.value());
	// One display update for one accepted change.
	EXPECT_EQ(display.updateCount(), 1);
}
