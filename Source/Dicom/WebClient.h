#pragma once

#include <Host/Core/Filesystem.h>
#include <Host/Core/Utils.h>
#include <Host/Lib/HttpError.h>
#include <Host/Lib/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>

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
		using SearchResult = Utils::Expected<std::vector<DcmItem>, Network::HttpError>;
		using RetrievalResult = Utils::Expected<std::vector<std::shared_ptr<DcmDataset>>, Network::HttpError>;

		/// The query and the fragment of `baseUrl` are dropped. `recorder` is not used.
		WebClient(Filesystem::Url baseUrl, ErrorRecorder* recorder);

		Filesystem::Url const& baseUrl() const { return m_baseUrl; }

		/// An empty value hands authorization back to the provider.
		void setAuthorizationHeader(std::string value);
		std::string authorizationHeader() const { return m_authorizationHeader; }

		void setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider);
		std::shared_ptr<Network::AuthorizationProvider> authorizationProvider() const { return m_authorizationProvider; }

		/// WADO-RS retrieval of the instances below `path` (appended unchanged to the base path, e.g.
		/// "/studies/1.2.3"), in any transfer syntax, one dataset per part of the answer, in order,
		/// converted to UTF-8. `task` may be null; when given it shows the download and its
		/// cancellation aborts the transfer, which gives a success with an empty list.
		RetrievalResult downloadInstances(std::string path, Progress::Task* task);
		/// The one instance named by the item's Study, Series and SOP Instance UIDs.
		RetrievalResult downloadInstance(DcmItem& instance);

		/// QIDO-RS searches; `query` is the request's query text as written by the caller. With
		/// `minimal` each item holds only the UIDs and the Retrieve URL, otherwise every attribute
		/// of the answer that converts. A required UID missing in minimal mode fails the search.
		SearchResult getStudies(std::string query, bool minimal);
		/// `studyPath` is "/studies/" followed by the Study Instance UID.
		SearchResult getSeries(std::string studyPath, std::string query, bool minimal);
		SearchResult getSeries(DcmItem& study, std::string query, bool minimal);
		/// `seriesPath` is "/studies/{study}/series/{series}".
		SearchResult getInstances(std::string seriesPath, std::string query, bool minimal);
		/// Throws `Utils::bad_expected_access<Network::HttpError>` when the request itself fails;
		/// missing UIDs in the item are returned as error results.
		SearchResult getInstances(DcmItem& series, std::string query, bool minimal);

	private:
		Filesystem::Url m_baseUrl;
		std::string m_authorizationHeader;
		std::shared_ptr<Network::AuthorizationProvider> m_authorizationProvider;
	};

	namespace WebDetail
	{
		/// Splits a "multipart/related" body, whose boundary comes from `contentType`, into
		/// datasets, each read in place from `body` and converted to UTF-8. Errors carry status 0;
		/// no delimiter at all gives an empty list. Exposed for tests.
		WebClient::RetrievalResult readMultipart(std::string_view contentType, std::string_view body);

		/// The description of an answer used in failure messages: the body (or "(No text)"), the
		/// status and, for a transfer failure, the libcurl error's name and text.
		std::string describeResponse(std::string const& body, long status, int errorCode, std::string const& errorMessage);
	}
}
