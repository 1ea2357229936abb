/*
 * Defines the interface's virtual destructor out of line.
 */
#include <Host/Lib/AuthorizationProvider.h>

namespace Tessaron
{
	namespace Network
	{
		AuthorizationProvider::~AuthorizationProvider() = default;
	}
}
