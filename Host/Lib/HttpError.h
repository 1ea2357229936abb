#pragma once

#include <string>

namespace Tessaron
{
	namespace Network
	{
		/// An HTTP status code. Any code can be held (the enumerators name the common ones);
		/// 0 means that no HTTP answer came (connection failure, cancelled transfer).
		enum HttpStatus : int
		{
			NoHttpAnswer = 0,
			Ok = 200,
			PartialContent = 206,
			MovedPermanently = 301,
			Found = 302,
			BadRequest = 400,
			Unauthorized = 401,
			Forbidden = 403,
			NotFound = 404,
			NotAcceptable = 406,
			InternalServerError = 500,
			ServiceUnavailable = 503
		};

		/// A failed web request: the HTTP status and a message for people. A value type.
		class HttpError
		{
		public:
			HttpError(HttpStatus status, std::string message);
			/// Any numeric status code.
			HttpError(int status, std::string message);

			HttpStatus status() const { return m_status; }
			std::string const& message() const { return m_message; }

			bool operator==(HttpError const& other) const { return m_status == other.m_status && m_message == other.m_message; }
			bool operator!=(HttpError const& other) const { return !(*this == other); }

		private:
			HttpStatus m_status;
			std::string m_message;
		};
	}
}
