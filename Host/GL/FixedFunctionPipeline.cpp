/*
 * Keeps the pipeline's enabled flag, line width and default colour, and records each call with the
 * current thread's Recorder so tests can check the GL work that was asked for.
 */
#include <Host/GL/FixedFunctionPipeline.h>

#include <Host/GL/Recorder.h>

namespace Tessaron
{
	namespace GL
	{
		FixedFunctionPipeline::FixedFunctionPipeline() = default;
		FixedFunctionPipeline::~FixedFunctionPipeline() = default;

		void FixedFunctionPipeline::enable(ViewState const& viewState, int shader, bool oit)
		{
			m_enabled = true;
			Recorder::current().record("FixedFunctionPipeline.enable", {argText(viewState.id()), argText(shader), argText(oit)}, this);
		}

		void FixedFunctionPipeline::disable()
		{
			m_enabled = false;
			Recorder::current().record("FixedFunctionPipeline.disable", {}, this);
		}

		void FixedFunctionPipeline::setLineWidth(float width)
		{
			m_lineWidth = width;
			Recorder::current().record("FixedFunctionPipeline.setLineWidth", {argText(static_cast<double>(width))}, this);
		}

		void FixedFunctionPipeline::setDefaultColor(Vector3d const& color)
		{
			// The RGB form widens to RGBA with alpha 1, but only the three given components are
			// recorded: (0.2, 0.4, 0.6) is stored as (0.2, 0.4, 0.6, 1) and recorded as three
			// values.
			m_defaultColor = Vector4d(color.x(), color.y(), color.z(), 1.0);
			Recorder::current().record("FixedFunctionPipeline.setDefaultColor", {}, this, {{color.x(), color.y(), color.z()}});
		}

		void FixedFunctionPipeline::setDefaultColor(Vector4d const& color)
		{
			m_defaultColor = color;
			Recorder::current().record("FixedFunctionPipeline.setDefaultColor", {}, this,
			                           {{color.x(), color.y(), color.z(), color.w()}});
		}
	}
}
