#pragma once

#include <Host/Lib/AuthorizationProvider.h>

#include <mutex>
#include <string>
#include <vector>

namespace Tessaron
{
	/// Test double of an authorization provider, answering from scripts and recording every call
	/// (URL text, attempt number, message). Header values are never logged or recorded.
	/// Thread-safe: one provider may serve several clients on several threads.
	class ScriptedAuthorizationProvider : public Network::AuthorizationProvider
	{
	public:
		struct Call
		{
			enum Kind
			{
				Header,
				Renew,
				Confirm
			};
			Kind kind = Header;
			std::string url;
			int attempt = 0;         ///< Renew only
			std::string message;     ///< Confirm only
		};

		ScriptedAuthorizationProvider();
		~ScriptedAuthorizationProvider() override;

		/// The n-th header request (counted from 0 over the provider's life) gets headers[n]; once
		/// the list is used up, the last entry repeats. An empty list (the default) sends no header.
		void setHeaders(std::vector<std::string> headers);
		/// A renewal with attempt number k answers renewals[k - 1]; attempts beyond the list (and
		/// every attempt with the default empty list) answer false.
		void setRenewAnswers(std::vector<bool> renewals);
		/// The n-th confirmation (counted from 0) answers confirmations[n]; beyond the list, and by
		/// default, true.
		void setConfirmAnswers(std::vector<bool> confirmations);

		std::string authorizationHeaderFor(Filesystem::Url const& url) override;
		bool renewAuthorization(Filesystem::Url const& url, int attempt) override;
		bool confirmAuthorization(Filesystem::Url const& url, std::string const& message) override;

		/// Every call in arrival order.
		std::vector<Call> calls() const;
		/// The calls of one kind, in arrival order.
		std::vector<Call> calls(Call::Kind kind) const;
		int numCalls(Call::Kind kind) const;
		/// The attempt numbers of the renewals, in arrival order.
		std::vector<int> renewAttempts() const;
		/// The messages of the confirmations, in arrival order.
		std::vector<std::string> confirmMessages() const;

	private:
		mutable std::mutex m_mutex;
		std::vector<std::string> m_headers;
		std::vector<bool> m_renewals;
		std::vector<bool> m_confirmations;
		std::vector<Call> m_calls;
		std::size_t m_headerCount = 0;
		std::size_t m_confirmCount = 0;
	};
}
