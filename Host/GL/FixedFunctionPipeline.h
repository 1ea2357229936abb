#pragma once

#include <Host/Core/Types.h>
#include <Host/GL/ViewState.h>

namespace Tessaron
{
	namespace GL
	{
		/// Shader-based stand-in for fixed-function drawing of lines and simple geometry, shared
		/// per context: get it with `InstanceManagerBase::lookup<FixedFunctionPipeline>()`.
		/// Its vertex stage is the resource "TessaronGL/FixedFunctionPipeline.vert".
		/// Recorded: "FixedFunctionPipeline.enable" (view state id, shader selection, oit flag),
		/// ".setLineWidth" (width), ".setDefaultColor" (one array, RGB or RGBA), ".disable".
		/// Not thread-safe; used on its context's thread.
		class FixedFunctionPipeline
		{
		public:
			FixedFunctionPipeline();
			FixedFunctionPipeline(FixedFunctionPipeline const&) = delete;
			FixedFunctionPipeline& operator=(FixedFunctionPipeline const&) = delete;
			~FixedFunctionPipeline();

			/// `shader` selects the pipeline's variant (0 plain, 1 lines); `oit` draws into the
			/// order-independent transparency buffers.
			void enable(ViewState const& viewState, int shader = 0, bool oit = false);
			void disable();
			bool isEnabled() const { return m_enabled; }

			void setLineWidth(float width);
			float lineWidth() const { return m_lineWidth; }
			/// The colour of vertices that bring none; alpha 1 for the RGB form.
			void setDefaultColor(Vector3d const& color);
			void setDefaultColor(Vector4d const& color);
			Vector4d defaultColor() const { return m_defaultColor; }

		private:
			bool m_enabled = false;
			float m_lineWidth = 1.0f;
			Vector4d m_defaultColor = Vector4d::Ones();
		};
	}
}
