#pragma once

#include <Host/Core/Filesystem.h>
#include <Host/Core/Utils.h>
#include <Host/Lib/HttpError.h>
#include <Host/Lib/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Tessaron::Network
{
	class AuthorizationProvider;
}

namespace Tessaron::Dicom
{
	class ErrorRecorder;

	/// Orders header names without regard to letter case (HTTP header names are case-blind).
	struct CaseInsensitiveCompare
	{
		bool operator()(std::string const& a, std::string const& b) const noexcept;
	};

	/// Request and answer headers, keyed case-blind.
	using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveCompare>;

	/// Client of one DICOMweb service: QIDO-RS searches and WADO-RS retrieval over plain GET requests
	/// (libcurl), synchronous on the calling thread. TLS certificates are always verified.
	///
	/// Every transfer is bounded: connecting may take the setting "pacsConnectionTimeout"; a transfer
	/// that moves fewer than the low-speed limit (1024 bytes per second) on average over the
	/// low-speed time (60 s) is aborted, so a server that drips bytes ends like a silent one; an
	/// optional deadline (none by default) ends any transfer that takes longer in all. An answer
	/// larger than the setting "dicomWebAnswerLimit" is refused as soon as its size is known or
	/// exceeded; a search answer (JSON, held in memory while it is parsed) also when it passes
	/// the search limit (256 MiB). Of an error answer (any status but 200) only the first 4 KiB
	/// are read, for the message; the rest is not waited for. A successful retrieval answer is
	/// spooled to a private temporary file, not held in memory, and refused when it would leave
	/// less than the temporary reserve (1 GiB) free there.
	///
	/// Authorization: a fixed "Authorization" value, when set, wins; otherwise the provider is asked
	/// for every attempt. An answer 401 is repeated for as long as the provider's
	/// `renewAuthorization` asks for it (no limit of its own). Header values and URL passwords never
	/// reach the log or any message.
	///
	/// Failures are returned as values, never thrown (except by the item form of `getInstances`, see
	/// there) and never registered. Not thread-safe: the setters must not run while a request of the
	/// same client is under way; one provider may serve several clients.
	class WebClient
	{
	public:
		// Qualified in full: inside Tessaron::Dicom a plain "Utils" may name Dicom::Utils.
		using SearchResult = ::Tessaron::Utils::Expected<std::vector<DcmItem>, Network::HttpError>;
		using RetrievalResult = ::Tessaron::Utils::Expected<std::vector<std::shared_ptr<DcmDataset>>, Network::HttpError>;

		/// Seconds allowed for low-speed stretches by default.
		static constexpr int defaultLowSpeedTime = 60;
		/// Bytes per second below which a stretch counts as low-speed, by default.
		static constexpr long defaultLowSpeedLimit = 1024;
		/// Largest search answer accepted by default, in bytes: its JSON tree takes several times
		/// the text's size in memory.
		static constexpr std::uint64_t defaultSearchAnswerLimit = std::uint64_t(256) << 20;
		/// Bytes of an error answer kept for its message.
		static constexpr std::size_t errorBodyPrefix = 4096;
		/// Bytes a spooled answer leaves free in the temporary folder by default.
		static constexpr std::uint64_t defaultTemporaryReserve = std::uint64_t(1) << 30;

		/// The query and the fragment of `baseUrl` are dropped. `recorder` is not used. The connect
		/// timeout and the answer size limit are read from the plug-in settings.
		WebClient(Filesystem::Url baseUrl, ErrorRecorder* recorder);

		/// Seconds allowed for connecting (0: libcurl's own default).
		void setConnectTimeout(int seconds) { m_connectTimeout = seconds; }
		int connectTimeout() const { return m_connectTimeout; }
		/// A transfer below the low-speed limit for this many seconds is aborted (at least 1).
		void setLowSpeedTime(int seconds) { m_lowSpeedTime = seconds < 1 ? 1 : seconds; }
		int lowSpeedTime() const { return m_lowSpeedTime; }
		/// Bytes per second a transfer must average over the low-speed time (at least 1).
		void setLowSpeedLimit(long bytesPerSecond) { m_lowSpeedLimit = bytesPerSecond < 1 ? 1 : bytesPerSecond; }
		long lowSpeedLimit() const { return m_lowSpeedLimit; }
		/// Seconds one transfer (connecting included) may take in all (0: no deadline).
		void setTransferDeadline(int seconds) { m_transferDeadline = seconds < 0 ? 0 : seconds; }
		int transferDeadline() const { return m_transferDeadline; }
		/// Largest answer body accepted, in bytes (0: no limit).
		void setAnswerSizeLimit(std::uint64_t bytes) { m_answerSizeLimit = bytes; }
		std::uint64_t answerSizeLimit() const { return m_answerSizeLimit; }
		/// Largest search answer accepted, in bytes (0: only the answer size limit applies).
		void setSearchAnswerLimit(std::uint64_t bytes) { m_searchAnswerLimit = bytes; }
		std::uint64_t searchAnswerLimit() const { return m_searchAnswerLimit; }
		/// Bytes of the temporary folder's file system a spooled answer never takes: an answer
		/// that would is refused.
		void setTemporaryReserve(std::uint64_t bytes) { m_temporaryReserve = bytes; }
		std::uint64_t temporaryReserve() const { return m_temporaryReserve; }

		Filesystem::Url const& baseUrl() const { return m_baseUrl; }

		/// An empty value hands authorization back to the provider.
		void setAuthorizationHeader(std::string value);
		std::string authorizationHeader() const { return m_authorizationHeader; }

		void setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider);
		std::shared_ptr<Network::AuthorizationProvider> authorizationProvider() const { return m_authorizationProvider; }

		/// WADO-RS retrieval of the instances below `path` (appended unchanged to the base path, e.g.
		/// "/studies/1.2.3"), in any transfer syntax, one dataset per part of the answer, in order,
		/// converted to UTF-8. `task` may be null; when given it shows the download and its
		/// cancellation aborts the transfer, which gives a success with an empty list. An answer
		/// 200 without any part is an error.
		RetrievalResult downloadInstances(std::string path, Progress::Task* task);
		/// The one instance named by the item's Study, Series and SOP Instance UIDs.
		RetrievalResult downloadInstance(DcmItem& instance);

		/// QIDO-RS searches; `query` is the request's query text as written by the caller. With
		/// `minimal` each item holds only the UIDs and the Retrieve URL, otherwise every attribute
		/// of the answer that converts. A required UID missing in minimal mode fails the search.
		/// `task` may be null; its cancellation aborts the search, which gives an empty list.
		SearchResult getStudies(std::string query, bool minimal, Progress::Task* task = nullptr);
		/// `studyPath` is "/studies/" followed by the Study Instance UID.
		SearchResult getSeries(std::string studyPath, std::string query, bool minimal, Progress::Task* task = nullptr);
		SearchResult getSeries(DcmItem& study, std::string query, bool minimal, Progress::Task* task = nullptr);
		/// `seriesPath` is "/studies/{study}/series/{series}".
		SearchResult getInstances(std::string seriesPath, std::string query, bool minimal, Progress::Task* task = nullptr);
		/// Throws `Utils::bad_expected_access<Network::HttpError>` when the request itself fails;
		/// missing UIDs in the item are returned as error results.
		SearchResult getInstances(DcmItem& series, std::string query, bool minimal, Progress::Task* task = nullptr);

	private:
		Filesystem::Url m_baseUrl;
		std::string m_authorizationHeader;
		std::shared_ptr<Network::AuthorizationProvider> m_authorizationProvider;
		int m_connectTimeout = 10;
		int m_lowSpeedTime = defaultLowSpeedTime;
		long m_lowSpeedLimit = defaultLowSpeedLimit;
		int m_transferDeadline = 0;
		std::uint64_t m_answerSizeLimit = 0;
		std::uint64_t m_searchAnswerLimit = defaultSearchAnswerLimit;
		std::uint64_t m_temporaryReserve = defaultTemporaryReserve;
	};

	namespace WebDetail
	{
		/// Splits a "multipart/related" body, whose boundary comes from `contentType`, into
		/// datasets, each read in place from `body` and converted to UTF-8. A quoted boundary is
		/// unquoted. Errors carry status 0; a body without any part is an error. Exposed for tests.
		WebClient::RetrievalResult readMultipart(std::string_view contentType, std::string_view body);

		/// The description of an answer used in failure messages: the body (or "(No text)"), the
		/// status and, for a transfer failure, the libcurl error's name and text.
		std::string describeResponse(std::string const& body, long status, int errorCode, std::string const& errorMessage);
	}
}
