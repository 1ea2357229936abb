/*
 * Logs begin on construction and end on destruction, both with the same flags.
 */
#include <Host/GL/StateGuard.h>

#include <Host/GL/Recorder.h>

namespace Tessaron
{
	namespace GL
	{
		StateGuard::StateGuard(int flags)
		    : m_flags(flags)
		{
			Recorder::current().record("StateGuard.begin", {argText(flags)}, this);
		}

		StateGuard::~StateGuard()
		{
			Recorder::current().record("StateGuard.end", {argText(m_flags)}, this);
		}
	}
}
