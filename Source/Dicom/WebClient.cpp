#include <Dicom/WebClient.h>

#include <Dicom/DicomElement.h>
#include <Dicom/DicomJson.h>
#include <Dicom/DicomLog.h>

#include <Host/Core/String.h>
#include <Host/Lib/AuthorizationProvider.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

namespace Tessaron::Dicom
{
	bool CaseInsensitiveCompare::operator()(std::string const& a, std::string const& b) const noexcept
	{
		return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
			return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
		});
	}

	namespace
	{
		char const* const category = "DicomWeb";

		/// What one GET brought back. `errorCode` uses the numbering of the transfer failures that
		/// `describeResponse` names (0: the transfer itself worked, whatever the status).
		struct Response
		{
			long status = 0;
			std::string body;
			HttpHeaders headers;
			int errorCode = 0;
			std::string errorMessage;
		};

		/// URL text for logs and messages: passwords stay out of both.
		std::string displayText(Filesystem::Url const& url)
		{
			if (url.password().empty())
				return url.string();
			Filesystem::Url shown = url;
			shown.setPassword(std::string());
			return shown.string();
		}

		int transferErrorCode(CURLcode code)
		{
			switch (code)
			{
			case CURLE_OK: return 0;
			case CURLE_COULDNT_CONNECT: return 1;
			case CURLE_GOT_NOTHING: return 2;
			case CURLE_COULDNT_RESOLVE_HOST: return 3;
			case CURLE_URL_MALFORMAT: return 5;
			case CURLE_RECV_ERROR: return 6;
			case CURLE_SEND_ERROR: return 7;
			case CURLE_OPERATION_TIMEDOUT: return 8;
			case CURLE_COULDNT_RESOLVE_PROXY: return 9;
			case CURLE_SSL_CONNECT_ERROR: return 10;
			case CURLE_SSL_CERTPROBLEM: return 11;
			case CURLE_PEER_FAILED_VERIFICATION: return 12;
			case CURLE_SSL_CACERT_BADFILE:
			case CURLE_SSL_CRL_BADFILE:
			case CURLE_SSL_ISSUER_ERROR: return 13;
			case CURLE_SSL_ENGINE_NOTFOUND:
			case CURLE_SSL_ENGINE_SETFAILED:
			case CURLE_SSL_CIPHER:
			case CURLE_USE_SSL_FAILED:
			case CURLE_SSL_ENGINE_INITFAILED:
			case CURLE_SSL_SHUTDOWN_FAILED: return 14;
			case CURLE_UNSUPPORTED_PROTOCOL: return 15;
			case CURLE_ABORTED_BY_CALLBACK:
			case CURLE_WRITE_ERROR: return 16;
			case CURLE_TOO_MANY_REDIRECTS: return 17;
			default: return 4;
			}
		}

		char const* transferErrorName(int code)
		{
			static char const* const names[] = {"OK", "CONNECTION_FAILURE", "EMPTY_RESPONSE", "HOST_RESOLUTION_FAILURE",
			                                    "INTERNAL_ERROR", "INVALID_URL_FORMAT", "NETWORK_RECEIVE_ERROR",
			                                    "NETWORK_SEND_FAILURE", "OPERATION_TIMEDOUT", "PROXY_RESOLUTION_FAILURE",
			                                    "SSL_CONNECT_ERROR", "SSL_LOCAL_CERTIFICATE_ERROR",
			                                    "SSL_REMOTE_CERTIFICATE_ERROR", "SSL_CACERT_ERROR", "GENERIC_SSL_ERROR",
			                                    "UNSUPPORTED_PROTOCOL", "REQUEST_CANCELLED", "TOO_MANY_REDIRECTS"};
			if (code < 0 || code > 17)
				return "UNKNOWN_ERROR";
			return names[code];
		}

		std::string describe(Response const& response)
		{
			return WebDetail::describeResponse(response.body, response.status, response.errorCode, response.errorMessage);
		}

		/// libcurl is initialised once per process, before the first transfer.
		void ensureCurlInitialised()
		{
			static bool const initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
			(void)initialised;
		}

		size_t appendBody(char* data, size_t size, size_t count, void* userData)
		{
			static_cast<std::string*>(userData)->append(data, size * count);
			return size * count;
		}

		size_t collectHeader(char* data, size_t size, size_t count, void* userData)
		{
			auto& headers = *static_cast<HttpHeaders*>(userData);
			std::string_view line(data, size * count);
			// A new status line (after a redirection) starts a new set of headers.
			if (line.rfind("HTTP/", 0) == 0)
				headers.clear();
			else if (auto const colon = line.find(':'); colon != std::string_view::npos)
			{
				std::string const name = String::trimCopy(line.substr(0, colon));
				if (!name.empty())
					headers[name] = String::trimCopy(line.substr(colon + 1));
			}
			return size * count;
		}

		int reportProgress(void* userData, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
		{
			auto* task = static_cast<Progress::Task*>(userData);
			task->setNumSteps(static_cast<int>(total));
			task->setCurrentStep(static_cast<int>(now));
			return task->wasCanceled() ? 1 : 0;
		}

		/// One GET; redirections are followed and certificates verified.
		Response performGet(Filesystem::Url const& url, HttpHeaders const& headers, Progress::Task* task)
		{
			ensureCurlInitialised();
			Response response;
			std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
			if (!curl)
			{
				response.errorCode = transferErrorCode(CURLE_FAILED_INIT);
				response.errorMessage = curl_easy_strerror(CURLE_FAILED_INIT);
				return response;
			}
			curl_slist* headerList = nullptr;
			for (auto const& [name, value] : headers)
				headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
			std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerGuard(headerList, curl_slist_free_all);

			char errorBuffer[CURL_ERROR_SIZE] = {};
			std::string const urlText = url.string();
			CURL* handle = curl.get();
			curl_easy_setopt(handle, CURLOPT_URL, urlText.c_str());
			curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
			curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
			curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
			curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
			curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 50L);
			// A redirection must not lead the request (and its credentials) away from HTTP.
			curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
			curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
			curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
			curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
			curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
			curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
			curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
			curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
			if (task)
			{
				curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
				curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, reportProgress);
				curl_easy_setopt(handle, CURLOPT_XFERINFODATA, task);
			}

			CURLcode const code = curl_easy_perform(handle);
			curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
			response.errorCode = transferErrorCode(code);
			if (code != CURLE_OK)
				response.errorMessage = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
			return response;
		}

		/// The authorized GET: repeated after 401 for as long as the provider asks for it. No
		/// response means that the task was cancelled.
		std::optional<Response> getWithAuthRenewal(WebClient const& client, Filesystem::Url const& url, HttpHeaders headers,
		                                           Progress::Task* task)
		{
			int attempt = 0;
			while (true)
			{
				std::shared_ptr<Network::AuthorizationProvider> const provider = client.authorizationProvider();
				std::string value = client.authorizationHeader();
				if (value.empty() && provider)
				{
					logMessage(Log::Trace, category, "Using provider for authorization");
					value = provider->authorizationHeaderFor(url);
				}
				if (!value.empty())
				{
					logMessage(Log::Trace, category, "Using Authorization header");
					headers["Authorization"] = value;
				}

				Response response = performGet(url, headers, task);
				if (logAccepts(Log::Trace, category))
					logMessage(Log::Trace, category, "GET " + displayText(url) + ": " + std::to_string(response.status));

				if (task && task->wasCanceled())
				{
					if (logAccepts(Log::Trace, category))
						logMessage(Log::Trace, category, "Request to " + displayText(url) + " was cancelled");
					return std::nullopt;
				}
				if (response.status == 401)
				{
					++attempt;
					if (provider && provider->renewAuthorization(url, attempt))
						continue;
				}
				return response;
			}
		}

		Filesystem::Url requestUrl(Filesystem::Url const& base, std::string const& suffix, std::string const& query)
		{
			Filesystem::Url url = base;
			url.setPath(base.path() + suffix);
			url.setQuery(query);
			return url;
		}

		WebClient::RetrievalResult errorForDataset(long status, std::string message)
		{
			return Network::HttpError(static_cast<int>(status), std::move(message));
		}

		WebClient::SearchResult errorForItem(long status, std::string message)
		{
			return Network::HttpError(static_cast<int>(status), std::move(message));
		}

		std::string uidOf(DcmItem& item, DcmTagKey const& key)
		{
			return Element<std::string>(item, DcmTag(key), ElementBase::Conditional, false).value(std::string());
		}

		/// Appends the dataset of one part; the error when DCMTK cannot read it.
		std::optional<Network::HttpError> readPart(std::string_view content, std::vector<std::shared_ptr<DcmDataset>>& datasets)
		{
			DcmInputBufferStream stream;
			stream.setBuffer(content.data(), static_cast<offile_off_t>(content.size()));
			stream.setEos();
			if (!stream.good())
				return Network::HttpError(0, "Could not create a stream from the multipart data");

			DcmFileFormat file;
			file.transferInit();
			OFCondition const condition = file.read(stream, EXS_Unknown, EGL_noChange, 4096);
			file.transferEnd();
			if (condition.bad())
				return Network::HttpError(0, fmt::format("Could not convert HTTP multipart to DcmDataset: {}", condition.text()));
			if (!file.getDataset())
				return Network::HttpError(0, "DcmFileFormat did not report any errors, but didn't generate a DcmDataset");
			datasets.emplace_back(file.getAndRemoveDataset());
			return std::nullopt;
		}

		/// Every element of the answer's array through `convert`.
		WebClient::SearchResult getItems(WebClient const& client, Filesystem::Url const& url,
		                                 std::function<DcmItem(nlohmann::json const&)> const& convert)
		{
			HttpHeaders headers;
			headers["Accept"] = "application/dicom+json";
			std::optional<Response> const response = getWithAuthRenewal(client, url, headers, nullptr);
			if (!response)
				return std::vector<DcmItem>();
			if (response->status == 401)
				return errorForItem(401, "Server authorization failed");
			if (response->status != 200)
				return errorForItem(response->status, fmt::format("Could not get {}. {}", displayText(url), describe(*response)));

			try
			{
				nlohmann::json const answer = nlohmann::json::parse(response->body, nullptr, true, false);
				if (!answer.is_array())
					return errorForItem(200, std::string("Expected a list as result but got a ") + answer.type_name());
				std::vector<DcmItem> items;
				items.reserve(answer.size());
				for (nlohmann::json const& element : answer)
					items.push_back(convert(element));
				return items;
			}
			catch (nlohmann::json::exception const& e)
			{
				return errorForItem(200, displayText(url) + " did not return valid json: " + e.what());
			}
		}

		void putFirstValue(DcmItem& item, nlohmann::json const& object, char const* key, DcmTagKey const& tag)
		{
			std::string const text = object.at(key).at("Value").at(0).get<std::string>();
			item.putAndInsertOFStringArray(DcmTag(tag), text.c_str(), OFTrue);
		}

		/// Only the UIDs (required) and the Retrieve URL (optional) of one answer element.
		std::function<DcmItem(nlohmann::json const&)> minimalConversion(std::vector<std::pair<char const*, DcmTagKey>> required,
		                                                                std::vector<std::pair<char const*, DcmTagKey>> optional)
		{
			return [required = std::move(required), optional = std::move(optional)](nlohmann::json const& object) {
				DcmItem item;
				for (auto const& [key, tag] : required)
					putFirstValue(item, object, key, tag);
				try
				{
					for (auto const& [key, tag] : optional)
						putFirstValue(item, object, key, tag);
				}
				catch (nlohmann::json::exception const&)
				{
				}
				return item;
			};
		}

		std::function<DcmItem(nlohmann::json const&)> conversion(bool minimal, std::vector<std::pair<char const*, DcmTagKey>> required,
		                                                         std::vector<std::pair<char const*, DcmTagKey>> optional)
		{
			if (!minimal)
				return [](nlohmann::json const& object) { return WebDetail::convertJsonToDcmItem(object); };
			return minimalConversion(std::move(required), std::move(optional));
		}
	}

	namespace WebDetail
	{
		std::string describeResponse(std::string const& body, long status, int errorCode, std::string const& errorMessage)
		{
			std::string text = body.empty() ? std::string("(No text)") : body;
			text += fmt::format(" (Status: {})", status);
			if (errorCode != 0)
				text += fmt::format(" (Curl: {} {})", transferErrorName(errorCode), errorMessage);
			return text;
		}

		WebClient::RetrievalResult readMultipart(std::string_view contentType, std::string_view body)
		{
			std::string boundary;
			for (std::string_view piece : String::splitRef(contentType, ";", String::Trim))
			{
				if (!String::iStartsWith(piece, "boundary"))
					continue;
				auto const equals = piece.find('=');
				if (equals != std::string_view::npos)
					boundary = std::string(piece.substr(equals + 1));
			}
			if (boundary.empty())
				return errorForDataset(0, "Could not determine HTTP multipart boundary");

			std::string const delimiter = "--" + boundary;
			std::string const nextDelimiter = "\r\n" + delimiter;
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			std::size_t pos = body.find(delimiter);
			while (pos != std::string_view::npos)
			{
				std::size_t const after = pos + delimiter.size();
				std::string_view const marker = body.substr(after, 2);
				if (marker == "--")
					break;
				if (marker != "\r\n")
					logMessage(Log::Warn, category,
					           "The HTTP multipart boundary is not followed by a newline. The splitting of message is probably wrong.");

				std::size_t const next = body.find(nextDelimiter, after);
				if (next == std::string_view::npos)
					return errorForDataset(0, "The HTTP multipart body does not contain the end of a boundary. The transmission might "
					                          "have been interrupted and not all data has been transferred.");
				std::size_t const headerEnd = body.find("\r\n\r\n", after);
				// A blank line beyond the next delimiter belongs to another part: this one has none.
				if (headerEnd == std::string_view::npos || headerEnd + 4 > next)
					return errorForDataset(0, "The HTTP multipart body does not contain contain the seperator between header and body.");

				if (auto error = readPart(body.substr(headerEnd + 4, next - (headerEnd + 4)), datasets))
					return *error;
				pos = next + 2;
			}

			for (auto const& dataset : datasets)
				dataset->convertToUTF8();
			return datasets;
		}
	}

	WebClient::WebClient(Filesystem::Url baseUrl, ErrorRecorder* /*recorder*/)
	    : m_baseUrl(std::move(baseUrl))
	{
		m_baseUrl.setQuery(std::string());
		m_baseUrl.setFragment(std::string());
		if (logAccepts(Log::Trace, category))
			logMessage(Log::Trace, category, "Creating WebClient for " + displayText(m_baseUrl));
	}

	void WebClient::setAuthorizationHeader(std::string value) { m_authorizationHeader = std::move(value); }

	void WebClient::setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider)
	{
		m_authorizationProvider = std::move(provider);
	}

	WebClient::RetrievalResult WebClient::downloadInstance(DcmItem& instance)
	{
		std::string const study = uidOf(instance, DCM_StudyInstanceUID);
		if (study.empty())
			return errorForDataset(0, "The given instance is missing a StudyInstanceUID");
		std::string const series = uidOf(instance, DCM_SeriesInstanceUID);
		if (series.empty())
			return errorForDataset(0, "The given instance is missing a SeriesInstanceUID");
		std::string const sop = uidOf(instance, DCM_SOPInstanceUID);
		if (sop.empty())
			return errorForDataset(0, "The given instance is missing a SOPInstanceUID");
		return downloadInstances("/studies/" + study + "/series/" + series + "/instances/" + sop, nullptr);
	}

	WebClient::RetrievalResult WebClient::downloadInstances(std::string path, Progress::Task* task)
	{
		Filesystem::Url const url = requestUrl(m_baseUrl, path, std::string());
		HttpHeaders headers;
		headers["Accept"] = "multipart/related; type=\"application/dicom\"; transfer-syntax=*";
		std::optional<Response> const response = getWithAuthRenewal(*this, url, headers, task);
		if (!response)
			return std::vector<std::shared_ptr<DcmDataset>>();
		if (response->status == 401)
			return errorForDataset(401, "Server authorization failed");
		if (response->status != 200)
			return errorForDataset(response->status, fmt::format("Could not get {}. {}", displayText(url), describe(*response)));

		auto const contentType = response->headers.find("Content-Type");
		return WebDetail::readMultipart(contentType == response->headers.end() ? std::string_view() : std::string_view(contentType->second),
		                                response->body);
	}

	WebClient::SearchResult WebClient::getStudies(std::string query, bool minimal)
	{
		return getItems(*this, requestUrl(m_baseUrl, "/studies", query),
		                conversion(minimal, {{"0020000D", DCM_StudyInstanceUID}}, {{"00081190", DCM_RetrieveURL}}));
	}

	WebClient::SearchResult WebClient::getSeries(std::string studyPath, std::string query, bool minimal)
	{
		return getItems(*this, requestUrl(m_baseUrl, studyPath + "/series", query),
		                conversion(minimal, {{"0020000D", DCM_StudyInstanceUID}, {"0020000E", DCM_SeriesInstanceUID}},
		                           {{"00081190", DCM_RetrieveURL}}));
	}

	WebClient::SearchResult WebClient::getSeries(DcmItem& study, std::string query, bool minimal)
	{
		std::string const studyUid = uidOf(study, DCM_StudyInstanceUID);
		if (studyUid.empty())
			return errorForItem(0, "The given study is missing a StudyInstanceUID");
		return getSeries("/studies/" + studyUid, std::move(query), minimal);
	}

	WebClient::SearchResult WebClient::getInstances(std::string seriesPath, std::string query, bool minimal)
	{
		return getItems(*this, requestUrl(m_baseUrl, seriesPath + "/instances", query),
		                conversion(minimal,
		                           {{"0020000D", DCM_StudyInstanceUID}, {"0020000E", DCM_SeriesInstanceUID}, {"00080018", DCM_SOPInstanceUID}},
		                           {{"00080016", DCM_SOPClassUID}, {"00081190", DCM_RetrieveURL}}));
	}

	WebClient::SearchResult WebClient::getInstances(DcmItem& series, std::string query, bool minimal)
	{
		std::string const studyUid = uidOf(series, DCM_StudyInstanceUID);
		if (studyUid.empty())
			return errorForItem(0, "The given series is missing a StudyInstanceUID");
		std::string const seriesUid = uidOf(series, DCM_SeriesInstanceUID);
		if (seriesUid.empty())
			return errorForItem(0, "The given series is missing a SeriesInstanceUID");
		// A failed request leaves as the exception of reading its value.
		return getInstances("/studies/" + studyUid + "/series/" + seriesUid, std::move(query), minimal).value();
	}
}
