#pragma once

#include <Host/Core/Signal.h>
#include <Host/GL/GlAnnotation.h>

#include <Eigen/Geometry>

#include <memory>
#include <string>

namespace Tessaron
{
	class Data;
	class GlView;
	class SharedImageSet;

	namespace GL
	{
		class Program;
		class VertexBuffer;
	}
}

namespace Tessaron::Dicom
{
	/// Draws the DICOM overlays of a 2D image set (its OverlayDataComponent) in slice views: one
	/// textured quad per selected or focused image that has a bitmap, coloured with the
	/// annotation's colour (white unless changed), through "TessaronGL/FixedFunctionPipeline.vert"
	/// and the plug-in's "TessaronDicom/DicomOverlayAnnotation.frag".
	///
	/// Image i shows bitmap (i, 0) of the component; all are placed with the origin of bitmap 0, and its
	/// quad is one pixel larger than the bitmap in each direction. The set is not owned: the
	/// annotation forgets it when the set is deleted and then draws nothing. Sets that are not 2D
	/// (kinds IMAGE and IMAGE_SET) and failed shader compilation leave an annotation that never
	/// draws (both are logged under "Dicom.OverlayAnnotation"). Not thread-safe: built, drawn and
	/// notified on the GL thread of the host's views.
	class OverlayAnnotation : public GlAnnotation, public SignalReceiver
	{
	public:
		/// A null set gives an annotation that draws nothing, has no program and keeps the
		/// default colour.
		explicit OverlayAnnotation(SharedImageSet* set);
		OverlayAnnotation(OverlayAnnotation const&) = delete;
		OverlayAnnotation& operator=(OverlayAnnotation const&) = delete;
		~OverlayAnnotation() override;

		/// Draws only into a GlSliceView, only when visible, and restores the GL state after.
		void draw(GlView const& view) override;
		/// The set's world bounds; empty once the set is gone.
		Eigen::AlignedBox3d bounds() const override;
		/// "Dicom::OverlayAnnotation".
		std::string typeName() const override;

		/// Forgets the set when `data` is it; other data is ignored.
		void onDataDeleted(Data const* data);

		/// The annotated set, null when none was given or it was deleted.
		SharedImageSet* imageSet() const { return m_set; }
		/// The shader program; null for a set that is not 2D or when compilation failed.
		GL::Program const* program() const { return m_program.get(); }
		GL::VertexBuffer const* vertexBuffer() const { return m_vertexBuffer.get(); }

	private:
		SharedImageSet* m_set;
		std::unique_ptr<GL::Program> m_program;
		std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
	};
}
