/*
 * Defines the two HttpError constructors; the int one casts any code to HttpStatus, then
 * delegates.
 */
#include <Host/Lib/HttpError.h>

namespace Tessaron
{
	namespace Network
	{
		HttpError::HttpError(HttpStatus status, std::string message)
		    : m_status(status)
		    , m_message(std::move(message))
		{
		}

		HttpError::HttpError(int status, std::string message)
		    : HttpError(static_cast<HttpStatus>(status), std::move(message))
		{
		}
	}
}
