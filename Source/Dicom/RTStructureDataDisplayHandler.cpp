/*
 * Keeps one annotation per shown point cloud in a map keyed by the cloud's address. show creates
 * the entry and subscribes to the cloud's deletion signal, while hide only detaches the annotation
 * from one view. Deletion erases the entry, which cuts the options-widget connections and then
 * destroys the annotation. An options widget edits a Properties copy of the annotation's settings
 * and applies each change back with configure.
 */
#include <Dicom/RTStructureDataDisplayHandler.h>

#include <Dicom/RTStructureAnnotation.h>
#include <Dicom/RTStructureDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/GL/DisplayBase.h>
#include <Host/GL/GlView.h>
#include <Host/GL/GuiView.h>
#include <Host/GL/OptionsEditor.h>
#include <Host/Lib/PointCloud.h>

#include <QObject>

namespace Tessaron::Dicom
{
	RTStructureDataDisplayHandler::Entry::Entry() = default;
	RTStructureDataDisplayHandler::Entry::Entry(Entry&&) noexcept = default;
	RTStructureDataDisplayHandler::Entry& RTStructureDataDisplayHandler::Entry::operator=(Entry&&) noexcept = default;

	RTStructureDataDisplayHandler::Entry::~Entry()
	{
		// A widget may outlive its annotation; it must not configure a destroyed one.
		for (QMetaObject::Connection const& connection : widgetConnections)
			QObject::disconnect(connection);
	}

	RTStructureDataDisplayHandler::RTStructureDataDisplayHandler() = default;

	RTStructureDataDisplayHandler::~RTStructureDataDisplayHandler()
	{
		// No deletion signal may reach the map while it is being destroyed.
		disconnectAll();
		m_annotations.clear();
	}

	bool RTStructureDataDisplayHandler::handlesType(Data const* data) const
	{
		auto const* cloud = dynamic_cast<PointCloud const*>(data);
		// Any other data, including clouds without this component, is left to other handlers.
		return cloud && cloud->components().get<RTStructureDataComponent>() != nullptr;
	}

	bool RTStructureDataDisplayHandler::canBeShownInView(Data const* /*data*/, GUI::View const& view) const
	{
		GlView const* glView = view.glView();
		return dynamic_cast<GlSliceView const*>(glView) || dynamic_cast<GlVolumeView const*>(glView);
	}

	void RTStructureDataDisplayHandler::show(Data* data, GUI::View& view)
	{
		auto* cloud = dynamic_cast<PointCloud*>(data);
		if (!cloud)
			return;
		// The map is looked up by cloud address, so showing the same cloud again, in any view,
		// reuses the entry.
		auto it = m_annotations.find(cloud);
		if (it == m_annotations.end())
		{
			Entry entry;
			entry.annotation = std::make_unique<RTStructureAnnotation>(cloud);
			it = m_annotations.emplace(cloud, std::move(entry)).first;
			// The signal is connected only on first creation, so onDataDeleted is subscribed once
			// per cloud.
			cloud->signalDeleted.connect(this, [this](Data const* deleted) { onDataDeleted(deleted); });
		}
		if (GlView* glView = view.glView())
			glView->addObject(it->second.annotation.get());
	}

	void RTStructureDataDisplayHandler::hide(Data* data, GUI::View& view)
	{
		// The map key is Data const*, so hide needs no cast and ignores data it never showed.
		auto it = m_annotations.find(data);
		if (it == m_annotations.end())
			return;
		if (GlView* glView = view.glView())
			glView->removeObject(it->second.annotation.get());
	}

	void RTStructureDataDisplayHandler::update(Data* /*data*/, GUI::View& /*view*/) {}

	QWidget* RTStructureDataDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& /*view*/)
	{
		if (!dynamic_cast<PointCloud*>(data))
			return nullptr;
		auto it = m_annotations.find(data);
		if (it == m_annotations.end())
			return nullptr;

		RTStructureAnnotation* annotation = it->second.annotation.get();
		Properties settings;
		// A copy of the current settings seeds the editor. Each edit then arrives as a full
		// Properties object and is applied with configure.
		annotation->configuration(&settings);
		// The annotation is captured as a raw pointer. Its connection is stored in the entry
		// below, so destroying the entry disconnects the callback before the pointer is freed. The
		// display is captured by reference.
		GUI::OptionsEditor editor = GUI::makeOptionsEditor(settings, 8, [annotation, &display](Properties const& current) {
			annotation->configure(&current);
			display.update();
		});
		// Without a widget, as in a program with no GUI, there is no connection to keep.
		if (editor.widget)
			it->second.widgetConnections.push_back(editor.changes);
		return editor.widget;
	}

	void RTStructureDataDisplayHandler::onDataDeleted(Data const* data)
	{
		// Erasing runs the Entry destructor, which first disconnects the widgets; the unique_ptr
		// member then deletes the annotation. Unknown data erases nothing.
		m_annotations.erase(data);
	}

	RTStructureAnnotation* RTStructureDataDisplayHandler::annotation(Data const* data) const
	{
		auto it = m_annotations.find(data);
		return it == m_annotations.end() ? nullptr : it->second.annotation.get();
	}
}
