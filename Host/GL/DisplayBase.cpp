/*
 * Counts redraw requests in update, so callers can check with updateCount how many were made.
 */
#include <Host/GL/DisplayBase.h>

namespace Tessaron
{
	namespace GUI
	{
		DisplayBase::DisplayBase() = default;
		DisplayBase::~DisplayBase() = default;

		void DisplayBase::update()
		{
			++m_updates;
		}
	}
}
