/*
 * Answers authorization requests from scripted lists and records each call under one mutex. Header
 * and confirmation requests each keep a counter that grows with every call, so their answers
 * follow call order over the provider's life; renewals are picked by the caller's attempt number
 * instead. The query methods copy the record under the lock, and the derived ones build on
 * calls(kind), so each works on one consistent copy.
 */
#include <Host/Testing/ScriptedAuthorizationProvider.h>

namespace Tessaron
{
	ScriptedAuthorizationProvider::ScriptedAuthorizationProvider() = default;
	ScriptedAuthorizationProvider::~ScriptedAuthorizationProvider() = default;

	void ScriptedAuthorizationProvider::setHeaders(std::vector<std::string> headers)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_headers = std::move(headers);
	}

	void ScriptedAuthorizationProvider::setRenewAnswers(std::vector<bool> renewals)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_renewals = std::move(renewals);
	}

	void ScriptedAuthorizationProvider::setConfirmAnswers(std::vector<bool> confirmations)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_confirmations = std::move(confirmations);
	}

	std::string ScriptedAuthorizationProvider::authorizationHeaderFor(Filesystem::Url const& url)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Recorded before the answer is chosen, so the request is listed even when no header is
		// scripted; the header text itself is never stored.
		m_calls.push_back({Call::Header, url.string(), 0, {}});
		// The counter advances even while the list is empty: after two unscripted calls,
		// setHeaders({"A","B","C"}) makes the third call get index 2, "C".
		std::size_t const n = m_headerCount++;
		if (m_headers.empty())
			return {};
		return n < m_headers.size() ? m_headers[n] : m_headers.back();
	}

	bool ScriptedAuthorizationProvider::renewAuthorization(Filesystem::Url const& url, int attempt)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_calls.push_back({Call::Renew, url.string(), attempt, {}});
		// Attempts count from 1: with renewals {true, false}, attempt 1 answers true and attempt 2
		// false, while attempt 0, a negative one or attempt 3 answers false without indexing.
		if (attempt < 1 || static_cast<std::size_t>(attempt) > m_renewals.size())
			return false;
		return m_renewals[static_cast<std::size_t>(attempt) - 1];
	}

	bool ScriptedAuthorizationProvider::confirmAuthorization(Filesystem::Url const& url, std::string const& message)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_calls.push_back({Call::Confirm, url.string(), 0, message});
		std::size_t const n = m_confirmCount++;
		// Unscripted confirmations accept: with {false}, the first call refuses and every later
		// one answers true.
		return n < m_confirmations.size() ? m_confirmations[n] : true;
	}

	std::vector<ScriptedAuthorizationProvider::Call> ScriptedAuthorizationProvider::calls() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_calls;
	}

	std::vector<ScriptedAuthorizationProvider::Call> ScriptedAuthorizationProvider::calls(Call::Kind kind) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<Call> result;
		for (auto const& call : m_calls)
			if (call.kind == kind)
				result.push_back(call);
		return result;
	}

	int ScriptedAuthorizationProvider::numCalls(Call::Kind kind) const
	{
		// Counts a filtered copy, so the lock is taken once and the count matches a single
		// snapshot.
		return static_cast<int>(calls(kind).size());
	}

	std::vector<int> ScriptedAuthorizationProvider::renewAttempts() const
	{
		std::vector<int> result;
		for (auto const& call : calls(Call::Renew))
			result.push_back(call.attempt);
		return result;
	}

	std::vector<std::string> ScriptedAuthorizationProvider::confirmMessages() const
	{
		std::vector<std::string> result;
		for (auto const& call : calls(Call::Confirm))
			result.push_back(call.message);
		return result;
	}
}
