/*
 * Holds one owned GL view; replacing it with setGlView destroys the previous one.
 */
#include <Host/GL/GuiView.h>

#include <Host/GL/GlView.h>

namespace Tessaron
{
	namespace GUI
	{
		View::View(std::unique_ptr<GlView> glView)
		    : m_glView(std::move(glView))
		{
		}

		View::~View() = default;

		void View::setGlView(std::unique_ptr<GlView> glView)
		{
			m_glView = std::move(glView);
		}
	}
}
