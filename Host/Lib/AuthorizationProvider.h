#pragma once

#include <Host/Core/Filesystem.h>

#include <string>

namespace Tessaron
{
	namespace Network
	{
		/// Supplies the "Authorization" header of web requests and decides about retries after the
		/// server refused one (status 401). Held by `std::shared_ptr` and possibly shared by
		/// several clients; it is called on the requesting threads, so implementations must be
		/// thread-safe. Header values are secrets: implementations must not log them.
		class AuthorizationProvider
		{
		public:
			AuthorizationProvider() = default;
			AuthorizationProvider(AuthorizationProvider const&) = delete;
			AuthorizationProvider& operator=(AuthorizationProvider const&) = delete;
			virtual ~AuthorizationProvider();

			/// The header value to send for a request to `url`; empty sends no header.
			virtual std::string authorizationHeaderFor(Filesystem::Url const& url) = 0;
			/// Called after the server answered a request to `url` with 401; `attempt` counts those
			/// answers for this request (1 for the first). True asks for the request to be sent again
			/// (with a header asked for anew), false gives up.
			virtual bool renewAuthorization(Filesystem::Url const& url, int attempt) = 0;
			/// Asks whether loading from `url` may go on; `message` is empty before the first attempt
			/// and otherwise tells why the last one was refused. False stops the loading.
			virtual bool confirmAuthorization(Filesystem::Url const& url, std::string const& message) = 0;
		};
	}
}
