/*
 * Draws the overlay bitmaps of a 2D image set as textured quads in slice views. The constructor
 * sets the colour and subscribes to the set's deletion signal. It compiles the shader only for
 * IMAGE and IMAGE_SET kinds, so any other set leaves m_program null and draw() returns at once.
 * For each selected or focused image that has a bitmap, draw() turns four pixel-space corners into
 * world points and draws them as one fan. onDataDeleted clears m_set, and after that draw() and
 * bounds() give nothing.
 */
#include <Dicom/DicomOverlayAnnotation.h>

#include <Dicom/DicomLog.h>
#include <Dicom/DicomOverlayExtension.h>

#include <Host/GL/Buffer.h>
#include <Host/GL/GlView.h>
#include <Host/GL/Program.h>
#include <Host/GL/Sampler.h>
#include <Host/GL/StateGuard.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <vector>

namespace Tessaron::Dicom
{
	namespace
	{
		char const* const logCategory = "Dicom.OverlayAnnotation";

		// GL constants, spelled out: this library makes no GL calls of its own.
		constexpr int staticDraw = 35044;
		constexpr int nearest = 9728;
		constexpr int triangleFan = 6;
		constexpr int allState = 511;
	}

	OverlayAnnotation::OverlayAnnotation(SharedImageSet* set)
	    : m_set(set)
	    , m_vertexBuffer(std::make_unique<GL::VertexBuffer>(staticDraw))
	{
		// With a null set there is no colour change, no signal subscription and no program.
		if (!m_set)
			return;
		setColor(Vector3d(1.0, 1.0, 1.0));
		// The lambda captures this, so the destructor disconnects before members are freed.
		m_set->signalDeleted.connect(this, [this](Data const* data) { onDataDeleted(data); });

		Data::Kind const kind = m_set->kind();
		if (kind != Data::IMAGE && kind != Data::IMAGE_SET)
		{
			logMessage(Log::Warn, logCategory, "DICOM Overlays are only supported on 2D images");
			return;
		}
		m_program = GL::Program::createVertexFragment("TessaronGL/FixedFunctionPipeline.vert",
		                                              "TessaronDicom/DicomOverlayAnnotation.frag", std::string(), 1);
		if (!m_program)
			logMessage(Log::Error, logCategory, "Could not compile shader, dicom overlays won't be visible");
	}

	OverlayAnnotation::~OverlayAnnotation()
	{
		// Before the members go: no deletion notice may reach a half-destroyed annotation.
		disconnectAll();
	}

	void OverlayAnnotation::draw(GlView const& view)
	{
		if (!visible() || !m_set || !m_program)
			return;
		OverlayDataComponent const* overlays = m_set->components().get<OverlayDataComponent>();
		if (!overlays)
			return;
		if (!dynamic_cast<GlSliceView const*>(&view))
			return;

		// The guard puts back the saved GL state when draw() leaves this scope.
		GL::StateGuard guard(allState);
		for (int i = 0; i < m_set->size(); ++i)
		{
			SharedImage const* image = m_set->get(i);
			Selection const& selection = m_set->selection();
			// An image is drawn when it is selected or when it has the focus.
			if (!image || !(selection.isSelected(i, 0) || i == selection.focus()))
				continue;
			SharedImage* bitmap = overlays->overlay(i, 0);
			if (!bitmap)
				continue;

			// Every bitmap is placed with the first one's origin (row, column; 1-based), its corner
			// half a pixel before the first pixel centre.
			Eigen::Vector2i const origin = overlays->overlayOrigin(0);
			// Column goes to x and row to y. For origin (1,1), p0 = (-0.5, -0.5, 0), which is half
			// a pixel before pixel centre 0.
			Vector3d const p0(origin[1] - 1 - 0.5, origin[0] - 1 - 0.5, 0.0);
			ImageDescriptor const descriptor = bitmap->descriptor();
			// For a width of 512, w = 513, so the quad runs from x = -0.5 to 512.5.
			double const w = descriptor.width + 1;
			double const h = descriptor.height + 1;
			std::vector<Vector3d> const positions{image->pixelToWorld(p0), image->pixelToWorld(p0 + Vector3d(w, 0, 0)),
			                                      image->pixelToWorld(p0 + Vector3d(w, h, 0)),
			                                      image->pixelToWorld(p0 + Vector3d(0, h, 0))};
			// These texture corners are listed in the same order as the positions, so the bitmap
			// is not flipped.
			std::vector<Eigen::Vector2f> const textureCoordinates{Eigen::Vector2f(0, 0), Eigen::Vector2f(1, 0), Eigen::Vector2f(1, 1),
			                                                      Eigen::Vector2f(0, 1)};
			// No per-vertex values are uploaded. Only positions and texture coordinates go in.
			std::vector<float> const values;

			m_program->enable();
			GL::Sampler sampler;
			sampler.setFiltering(nearest, nearest);
			m_program->setArgument("overlay", bitmap->gl(), sampler);
			m_program->setArgument("color", color());
			m_vertexBuffer->bind();
			m_vertexBuffer->setData(positions, textureCoordinates, values);
			// The four corners drawn as a fan make two triangles that cover the quad.
			m_vertexBuffer->draw(triangleFan, 4);
			// The bitmap texture is unbound before the next image binds its own.
			m_program->unbindImages(true);
			m_program->disable();
		}
	}

	Eigen::AlignedBox3d OverlayAnnotation::bounds() const
	{
		if (!m_set)
			return Eigen::AlignedBox3d();
		return m_set->bounds();
	}

	std::string OverlayAnnotation::typeName() const { return "Dicom::OverlayAnnotation"; }

	void OverlayAnnotation::onDataDeleted(Data const* data)
	{
		// A null pointer or deleted data other than the set leaves m_set as it is.
		if (data && data == m_set)
			m_set = nullptr;
	}
}
