#pragma once

#include <Host/Core/Signal.h>
#include <Host/GL/DataDisplayHandler.h>

#include <QMetaObject>

#include <memory>
#include <unordered_map>
#include <vector>

namespace Tessaron
{
	class RTStructureAnnotation;
}

namespace Tessaron::Dicom
{
	/// Shows point clouds that carry an `RTStructureDataComponent` in slice and volume views,
	/// through one `RTStructureAnnotation` per point cloud, shared by all views that show it.
	///
	/// The handler owns the annotations: one is made at the first `show` of a cloud and lives until
	/// the cloud is deleted (its deletion signal) or the handler is destroyed; destroying an
	/// annotation takes it out of every view. Options widgets stop applying changes once their
	/// annotation is gone. Registered with the host as "RTStructureDataDisplayHandler".
	/// GUI/GL thread only; takes no locks.
	class RTStructureDataDisplayHandler : public DataDisplayHandler, public SignalReceiver
	{
	public:
		RTStructureDataDisplayHandler();
		~RTStructureDataDisplayHandler() override;

		/// A point cloud with a component of exactly the type `RTStructureDataComponent`.
		bool handlesType(Data const* data) const override;
		/// Slice and volume views; the data is not looked at.
		bool canBeShownInView(Data const* data, GUI::View const& view) const override;
		/// Adds the cloud's annotation (made on first use) to the view's GL view. Data that is not
		/// a point cloud is ignored; `handlesType` is not asked again.
		void show(Data* data, GUI::View& view) override;
		/// Takes the annotation out of the view's GL view; it is kept for a later `show`.
		void hide(Data* data, GUI::View& view) override;
		/// Nothing: the annotation reads the cloud's components at every frame.
		void update(Data* data, GUI::View& view) override;
		/// The host's options editor (`GUI::makeOptionsEditor`: no parent, margins 8) over the
		/// annotation's three settings, owned by the caller; each edit configures the annotation and
		/// calls `display.update()`, so the display must outlive the widget. Null for data that is
		/// not a shown point cloud, and in a program without a GUI.
		QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) override;

		/// Destroys the annotation of `data`, if any.
		void onDataDeleted(Data const* data);

		/// The annotation of a shown cloud, null otherwise; owned by the handler.
		RTStructureAnnotation* annotation(Data const* data) const;

	private:
		struct Entry
		{
			std::unique_ptr<RTStructureAnnotation> annotation;
			/// The edit connections of the options widgets made for it, cut with the annotation.
			std::vector<QMetaObject::Connection> widgetConnections;

			Entry();
			Entry(Entry&&) noexcept;
			Entry& operator=(Entry&&) noexcept;
			~Entry();
		};

		std::unordered_map<Data const*, Entry> m_annotations;
	};
}
