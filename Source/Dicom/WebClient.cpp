/*
 * Implements a DICOMweb client over libcurl, which is loaded at run time. Searches for studies,
 * series and instances return JSON arrays that become DCMTK items. Retrievals return multipart
 * answers that are split into datasets. Every request goes through getWithAuthRenewal, which adds
 * authorization and the client's limits, and then performGet. performGet's callbacks collect
 * headers, report progress and send the body to memory for searches or to an unlinked spool file
 * for retrievals. failureOf turns an unusable Response into an HttpError; otherwise nlohmann::json
 * or readMultipart parses the body.
 */
#include <Dicom/WebClient.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomJson.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/String.h>
#include <Host/Lib/AuthorizationProvider.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace Tessaron::Dicom
{
	// Characters are compared after std::tolower. Converting to unsigned char first keeps negative
	// char values away from tolower, which does not accept them. Example: "content-type" and
	// "Content-Type" compare equal, so a map ordered by this comparison treats them as one key.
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
		/// An anonymous file in a private folder (mode 0700, made for this answer alone) that holds
		/// one answer body; the folder and the name are removed at once, so nothing stays behind.
		class SpoolFile
		{
		public:
			SpoolFile() = default;
			SpoolFile(SpoolFile const&) = delete;
			SpoolFile& operator=(SpoolFile const&) = delete;
			// A move takes the descriptor and leaves -1 behind, so only one object ever closes it.
			SpoolFile(SpoolFile&& other) noexcept
			    : m_fd(std::exchange(other.m_fd, -1))
			    , m_size(std::exchange(other.m_size, 0))
			    , m_room(std::exchange(other.m_room, 0))
			{
			}
			// The file has no name left, so closing its descriptor frees its disk space.
			~SpoolFile()
			{
				if (m_fd >= 0)
					::close(m_fd);
			}

			/// The empty text on success, otherwise why no file could be made. The file may grow
			/// until `reserve` bytes are left free on its file system.
			std::string open(std::uint64_t reserve)
			{
				char const* base = std::getenv("TMPDIR");
				// mkdtemp replaces the six X with a unique suffix and creates the folder with mode
				// 0700. TMPDIR is used unless it is unset or empty.
				std::string folder = std::string(base && *base ? base : "/tmp") + "/tessaron-web-XXXXXX";
				if (!::mkdtemp(folder.data()))
					return std::string("Could not create a private temporary folder: ") + std::strerror(errno);
				std::string const path = folder + "/answer";
				// O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link at the path.
				// O_CLOEXEC keeps the descriptor out of child processes.
				m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
				// errno is saved before unlink and rmdir can overwrite it. Both run even when open
				// failed, so a failure leaves no folder behind.
				int const openError = errno;
				::unlink(path.c_str());
				::rmdir(folder.c_str());
				if (m_fd < 0)
					return std::string("Could not create a private temporary file: ") + std::strerror(openError);
				// fstatvfs measures the file system that holds the open file, which is where the
				// writes go.
				struct statvfs disk = {};
				if (::fstatvfs(m_fd, &disk) != 0)
					return std::string("Could not read the free room of the temporary folder: ") + std::strerror(errno);
				// Free blocks for unprivileged users times the fragment size. Example: 1,000,000
				// blocks of 4096 bytes with a 1 GiB reserve leave 4,096,000,000 - 1,073,741,824 =
				// 3,022,258,176 bytes of room. Less free space than the reserve gives a room of 0.
				std::uint64_t const available = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
				m_room = available > reserve ? available - reserve : 0;
				return std::string();
			}

			/// Whether `length` more bytes leave the reserve of `open` free.
			bool fits(std::size_t length) const { return length <= m_room - std::min(m_size, m_room); }
			std::uint64_t room() const { return m_room; }

			bool isOpen() const { return m_fd >= 0; }
			std::uint64_t size() const { return m_size; }

			bool append(char const* data, std::size_t length)
			{
				// write may take fewer bytes than asked. The loop continues from where it stopped
				// and retries after an interrupting signal.
				while (length > 0)
				{
					ssize_t const n = ::write(m_fd, data, length);
					if (n < 0 && errno == EINTR)
						continue;
					// A negative result other than EINTR, or a write that made no progress,
					// returns false.
					if (n <= 0)
						return false;
					data += n;
					length -= static_cast<std::size_t>(n);
					// m_size counts only bytes actually written, which fits() and SpoolView rely
					// on.
					m_size += static_cast<std::uint64_t>(n);
				}
				return true;
			}

			int descriptor() const { return m_fd; }

		private:
			int m_fd = -1;
			std::uint64_t m_size = 0;
			std::uint64_t m_room = 0;
		};

		/// A read-only view of a spooled body, mapped from its file.
		class SpoolView
		{
		public:
			explicit SpoolView(SpoolFile const& file)
			{
				// An empty file, or one larger than size_t can address, is not mapped and text()
				// is empty.
				if (file.size() == 0 || file.size() > std::numeric_limits<std::size_t>::max())
					return;
				m_length = static_cast<std::size_t>(file.size());
				// A private read-only mapping of the whole file. It is removed in the destructor.
				void* const address = ::mmap(nullptr, m_length, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
				m_address = address == MAP_FAILED ? nullptr : address;
			}
			~SpoolView()
			{
				if (m_address)
					::munmap(m_address, m_length);
			}
			SpoolView(SpoolView const&) = delete;
			SpoolView& operator=(SpoolView const&) = delete;

			// A failed mapping is the only state that has a length without an address.
			bool failed() const { return m_length > 0 && !m_address; }
			std::string_view text() const
			{
				return m_address ? std::string_view(static_cast<char const*>(m_address), m_length) : std::string_view();
			}

		private:
			void* m_address = nullptr;
			std::size_t m_length = 0;
		};

		/// How one GET is bounded.
		struct TransferLimits
		{
			// Seconds allowed to connect; performGet raises negative values to 0.
			int connectTimeout = 10;
			int lowSpeedTime = WebClient::defaultLowSpeedTime;
			long lowSpeedLimit = WebClient::defaultLowSpeedLimit;
			// Seconds allowed for the whole transfer; 0 sets no deadline.
			int deadline = 0;
			/// The answer size limit, or the search limit when that is smaller (`searchLimited`).
			std::uint64_t sizeLimit = 0;
			bool searchLimited = false;
			/// A 200 answer goes to a spool file instead of `Response::body`.
			bool spool = false;
			/// Bytes the spool file leaves free in the temporary folder.
			std::uint64_t temporaryReserve = WebClient::defaultTemporaryReserve;
		};

		/// What one GET brought back. `errorCode` uses the numbering of the transfer failures that
		/// `describeResponse` names (0: the transfer itself worked, whatever the status).
		struct Response
		{
			// The HTTP status of the last answer, read after redirections. It stays 0 when no
			// answer arrived.
			long status = 0;
			std::string body;
			SpoolFile spooled;
			HttpHeaders headers;
			int errorCode = 0;
			std::string errorMessage;
			/// The answer was larger than the size limit.
			bool overLimit = false;
			/// The size limit that applied, and whether it was the search limit.
			std::uint64_t sizeLimit = 0;
			bool searchLimited = false;
			/// An error answer was cut to its first bytes: the rest was not read.
			bool bodyCut = false;
			/// Why the answer could not be spooled (empty when it could).
			std::string spoolFailure;
		};

		/// URL text for logs and messages: passwords stay out of both.
		std::string displayText(Filesystem::Url const& url)
		{
			// Only a URL with a password is copied, and the copy has its password removed before
			// the text is made.
			if (url.password().empty())
				return url.string();
			Filesystem::Url shown = url;
			shown.setPassword(std::string());
			return shown.string();
		}

		// Maps libcurl results onto the numbers 0 to 17 that transferErrorName indexes. Any code
		// not listed, including CURLE_FAILED_INIT and CURLE_FILESIZE_EXCEEDED, becomes 4, named
		// INTERNAL_ERROR.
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
			// Numbers outside the 18 entries get a name of their own instead of reading past the
			// table.
			if (code < 0 || code > 17)
				return "UNKNOWN_ERROR";
			return names[code];
		}

		std::string describe(Response const& response)
		{
			// A cut error answer says so, lest its prefix be read as the whole text.
			std::string const body = response.bodyCut ? response.body + " [...]" : response.body;
			return WebDetail::describeResponse(body, response.status, response.errorCode, response.errorMessage);
		}

		/// libcurl, opened and initialised on the first transfer of the process: most runs never
		/// speak HTTP, and the library with what it loads costs every start about a dozen
		/// milliseconds. Null functions (and `failure`) when it cannot be opened.
		struct Curl
		{
			decltype(&curl_global_init) globalInit = nullptr;
			decltype(&curl_easy_init) easyInit = nullptr;
			decltype(&curl_easy_cleanup) easyCleanup = nullptr;
			decltype(&curl_easy_setopt) easySetopt = nullptr;
			decltype(&curl_easy_perform) easyPerform = nullptr;
			decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
			decltype(&curl_easy_strerror) easyStrerror = nullptr;
			decltype(&curl_slist_append) slistAppend = nullptr;
			decltype(&curl_slist_free_all) slistFreeAll = nullptr;
			std::string failure;
		};

		Curl openCurl()
		{
			Curl curl;
			// Never closed: transfers may run until the process ends.
			void* const library = dlopen(TESSARON_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
			if (!library)
			{
				char const* const error = dlerror();
				curl.failure = std::string("libcurl cannot be loaded (") + (error ? error : TESSARON_CURL_LIBRARY) + ")";
				return curl;
			}
			// Each lookup casts dlsym's pointer to the member's own type. The first missing symbol
			// is the one reported, and later failures keep that message.
			auto const bind = [&](auto& function, char const* name) {
				function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
				if (!function && curl.failure.empty())
					curl.failure = std::string("libcurl cannot be loaded (no ") + name + " in " + TESSARON_CURL_LIBRARY + ")";
			};
			bind(curl.globalInit, "curl_global_init");
			bind(curl.easyInit, "curl_easy_init");
			bind(curl.easyCleanup, "curl_easy_cleanup");
			bind(curl.easySetopt, "curl_easy_setopt");
			bind(curl.easyPerform, "curl_easy_perform");
			bind(curl.easyGetinfo, "curl_easy_getinfo");
			bind(curl.easyStrerror, "curl_easy_strerror");
			bind(curl.slistAppend, "curl_slist_append");
			bind(curl.slistFreeAll, "curl_slist_free_all");
			// curl_global_init runs only when every symbol was found.
			if (curl.failure.empty() && curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
				curl.failure = "libcurl could not be initialised";
			return curl;
		}

		/// The process's libcurl; `failure` says why there is none.
		Curl const& curlLibrary()
		{
			// A function-local static is initialised once even when threads race on the first
			// call, so libcurl is opened and initialised once per process.
			static Curl const curl = openCurl();
			return curl;
		}

		/// Where the body of one GET goes while it arrives.
		struct BodySink
		{
			CURL* handle = nullptr;
			TransferLimits const* limits = nullptr;
			Response* response = nullptr;
			std::uint64_t received = 0;
		};

		// This is the write callback. Returning less than the chunk's length makes libcurl stop
		// the transfer with CURLE_WRITE_ERROR, which performGet then interprets.
		size_t appendBody(char* data, size_t size, size_t count, void* userData)
		{
			auto& sink = *static_cast<BodySink*>(userData);
			std::size_t const length = size * count;
			Response& response = *sink.response;
			long status = 0;
			curlLibrary().easyGetinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
			// An error answer only serves its message: an endless one must not fill memory.
			if (status != 200)
			{
				// room is what is left of errorBodyPrefix. Example: with a 1024-byte prefix and
				// 1000 bytes kept, a 100-byte chunk keeps 24 bytes, sets bodyCut and aborts.
				std::size_t const room = WebClient::errorBodyPrefix - std::min(response.body.size(), WebClient::errorBodyPrefix);
				response.body.append(data, std::min(length, room));
				if (length <= room)
					return length;
				response.bodyCut = true;
				return 0;    // aborts the transfer
			}
			// The limit test subtracts instead of adding, so received plus length cannot overflow.
			// Example: with a limit of 100 and 90 bytes received, a 20-byte chunk exceeds the 10
			// bytes left and aborts.
			if (sink.limits->sizeLimit > 0 && length > sink.limits->sizeLimit - std::min(sink.received, sink.limits->sizeLimit))
			{
				response.overLimit = true;
				return 0;    // aborts the transfer
			}
			sink.received += length;

			if (sink.limits->spool)
			{
				// The file is made on the first body chunk, so an answer without a body makes no
				// file. Its room is measured only once, at that moment.
				if (!response.spooled.isOpen())
				{
					response.spoolFailure = response.spooled.open(sink.limits->temporaryReserve);
					if (!response.spoolFailure.empty())
						return 0;
				}
				// Another download or program may need the temporary folder too.
				if (!response.spooled.fits(length))
				{
					response.spoolFailure = fmt::format("The answer does not fit into the temporary folder: {} bytes may be written "
					                                    "there, so that {} bytes stay free",
					                                    response.spooled.room(), sink.limits->temporaryReserve);
					return 0;
				}
				if (!response.spooled.append(data, length))
				{
					response.spoolFailure = std::string("Could not write the answer to a temporary file: ") + std::strerror(errno);
					return 0;
				}
				return length;
			}
			// In memory the body is bounded only by sizeLimit, and only when that is non-zero.
			response.body.append(data, length);
			return length;
		}

		// This is the header callback, called once per header line. Lines without a colon, such as
		// the blank line that ends the headers, are skipped, and a repeated name keeps its last
		// value.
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
			// Returning anything other than the full length would make libcurl abort the transfer.
			return size * count;
		}

		// Counts above INT_MAX are clamped so the task's int steps never wrap. A non-zero return
		// makes libcurl abort, which is how cancelling stops a transfer.
		int reportProgress(void* userData, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
		{
			auto* task = static_cast<Progress::Task*>(userData);
			auto const clamp = [](curl_off_t value) { return static_cast<int>(std::min<curl_off_t>(value, INT_MAX)); };
			task->setNumSteps(clamp(total));
			task->setCurrentStep(clamp(now));
			return task->wasCanceled() ? 1 : 0;
		}

		/// One GET; redirections are followed, certificates verified and the limits applied.
		Response performGet(Filesystem::Url const& url, HttpHeaders const& headers, Progress::Task* task, TransferLimits const& limits)
		{
			Curl const& lib = curlLibrary();
			Response response;
			if (!lib.failure.empty())
			{
				// When the library is unavailable, the failure is numbered as CURLE_FAILED_INIT
				// (4) and carries the load message.
				response.errorCode = transferErrorCode(CURLE_FAILED_INIT);
				response.errorMessage = lib.failure;
				return response;
			}
			// The handle, and the header list below, are freed through the library's own functions
			// on every return.
			std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easyInit(), lib.easyCleanup);
			if (!curl)
			{
				response.errorCode = transferErrorCode(CURLE_FAILED_INIT);
				response.errorMessage = lib.easyStrerror(CURLE_FAILED_INIT);
				return response;
			}
			curl_slist* headerList = nullptr;
			for (auto const& [name, value] : headers)
				headerList = lib.slistAppend(headerList, (name + ": " + value).c_str());
			std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerGuard(headerList, lib.slistFreeAll);

			// libcurl writes its detailed message into this buffer. The buffer lives as a local
			// until after easyPerform returns.
			char errorBuffer[CURL_ERROR_SIZE] = {};
			std::string const urlText = url.string();
			CURL* handle = curl.get();
			lib.easySetopt(handle, CURLOPT_URL, urlText.c_str());
			lib.easySetopt(handle, CURLOPT_HTTPGET, 1L);
			lib.easySetopt(handle, CURLOPT_HTTPHEADER, headerList);
			// NOSIGNAL keeps libcurl from using signals for timeouts, which matters when transfers
			// run outside the main thread.
			lib.easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
			lib.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
			// At most 50 redirections are followed. One more ends with CURLE_TOO_MANY_REDIRECTS,
			// numbered 17.
			lib.easySetopt(handle, CURLOPT_MAXREDIRS, 50L);
			// A redirection must not lead the request (and its credentials) away from HTTP.
			lib.easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
			// Both the peer certificate and the host name are checked; the value 2 is what
			// requires the name to match.
			lib.easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
			lib.easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
			lib.easySetopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
			// Negative connect timeouts become 0, which is libcurl's default. The low-speed values
			// are kept at least 1 so the stall check stays on: a transfer slower than
			// lowSpeedLimit bytes per second for lowSpeedTime seconds is aborted.
			lib.easySetopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::max(limits.connectTimeout, 0)));
			lib.easySetopt(handle, CURLOPT_LOW_SPEED_LIMIT, std::max(limits.lowSpeedLimit, 1L));
			lib.easySetopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(limits.lowSpeedTime, 1)));
			if (limits.deadline > 0)
				lib.easySetopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.deadline));
			// This lets libcurl refuse an answer whose announced size exceeds the limit before any
			// body arrives. appendBody checks answers without an announced size. The limit is
			// clamped to the range of curl_off_t.
			if (limits.sizeLimit > 0)
				lib.easySetopt(handle, CURLOPT_MAXFILESIZE_LARGE,
				                 static_cast<curl_off_t>(std::min<std::uint64_t>(limits.sizeLimit, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
			// The sink lives on this stack frame, which outlasts easyPerform.
			BodySink sink{handle, &limits, &response, 0};
			lib.easySetopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
			lib.easySetopt(handle, CURLOPT_WRITEDATA, &sink);
			lib.easySetopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
			lib.easySetopt(handle, CURLOPT_HEADERDATA, &response.headers);
			// Without a task the progress callback stays off.
			if (task)
			{
				lib.easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
				lib.easySetopt(handle, CURLOPT_XFERINFOFUNCTION, reportProgress);
				lib.easySetopt(handle, CURLOPT_XFERINFODATA, task);
			}

			CURLcode const code = lib.easyPerform(handle);
			// The status is read even after a failure. It stays 0 when no answer came.
			lib.easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
			response.sizeLimit = limits.sizeLimit;
			response.searchLimited = limits.searchLimited;
			// The cut was ours: the status and the prefix tell what went wrong.
			if (response.bodyCut && code == CURLE_WRITE_ERROR)
				return response;
			// Aborts from the size, spool or room checks in appendBody arrive as
			// CURLE_WRITE_ERROR, numbered 16. overLimit or spoolFailure then carries the reason,
			// and failureOf checks those before the error code.
			response.errorCode = transferErrorCode(code);
			// A size refused because of the announced length is marked like one caught while
			// writing.
			if (code == CURLE_FILESIZE_EXCEEDED)
				response.overLimit = true;
			if (code != CURLE_OK)
				response.errorMessage = errorBuffer[0] ? std::string(errorBuffer) : std::string(lib.easyStrerror(code));
			return response;
		}

		/// The authorized GET: repeated after 401 for as long as the provider asks for it. No
		/// response means that the task was cancelled.
		std::optional<Response> getWithAuthRenewal(WebClient const& client, Filesystem::Url const& url, HttpHeaders headers,
		                                           Progress::Task* task, bool spool)
		{
			TransferLimits limits;
			limits.connectTimeout = client.connectTimeout();
			limits.lowSpeedTime = client.lowSpeedTime();
			limits.lowSpeedLimit = client.lowSpeedLimit();
			limits.deadline = client.transferDeadline();
			limits.sizeLimit = client.answerSizeLimit();
			// Search answers are held and parsed in memory: they have a bound of their own.
			std::uint64_t const searchLimit = client.searchAnswerLimit();
			// Example: with no answer limit (0) and a 10 MiB search limit, the limit becomes 10
			// MiB and is marked searchLimited. An answer limit of 5 MiB stays in force because it
			// is smaller. Spooled retrievals ignore the search limit.
			if (!spool && searchLimit > 0 && (limits.sizeLimit == 0 || searchLimit < limits.sizeLimit))
			{
				limits.sizeLimit = searchLimit;
				limits.searchLimited = true;
			}
			limits.spool = spool;
			limits.temporaryReserve = client.temporaryReserve();
			int attempt = 0;
			while (true)
			{
				// The provider and the fixed header are read again on every attempt, so a renewal
				// can change either of them.
				std::shared_ptr<Network::AuthorizationProvider> const provider = client.authorizationProvider();
				// A fixed header wins; the provider is asked only when the header is empty.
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

				Response response = performGet(url, headers, task, limits);
				if (logAccepts(Log::Trace, category))
					logMessage(Log::Trace, category, "GET " + displayText(url) + ": " + std::to_string(response.status));

				// Cancelling wins over any answer, including a partial one.
				if (task && task->wasCanceled())
				{
					if (logAccepts(Log::Trace, category))
						logMessage(Log::Trace, category, "Request to " + displayText(url) + " was cancelled");
					return std::nullopt;
				}
				// attempt counts 401 answers from 1. When the provider declines, the 401 is
				// returned and failureOf reports it.
				if (response.status == 401)
				{
					++attempt;
					if (provider && provider->renewAuthorization(url, attempt))
						continue;
				}
				return response;
			}
		}

		// The suffix is appended to the base path as text, and the query replaces any query
		// already there.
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

		// An absent or unreadable UID gives an empty text, which callers treat as missing.
		std::string uidOf(DcmItem& item, DcmTagKey const& key)
		{
			return Element<std::string>(item, DcmTag(key), ElementBase::Conditional, false).value(std::string());
		}

		/// Appends the dataset of one part; the error when DCMTK cannot read it.
		std::optional<Network::HttpError> readPart(std::string_view content, std::vector<std::shared_ptr<DcmDataset>>& datasets)
		{
			// The stream reads the part's bytes in place. setEos marks that no more data will
			// follow.
			DcmInputBufferStream stream;
			stream.setBuffer(content.data(), static_cast<offile_off_t>(content.size()));
			stream.setEos();
			if (!stream.good())
				return Network::HttpError(0, "Could not create a stream from the multipart data");

			DcmFileFormat file;
			OFCondition condition;
			{
				// The parse reads DCMTK's process-wide CP 246 switch, which a file retry may flip.
				std::shared_lock<std::shared_mutex> parsing(Utils::dcmParserMutex());
				// The bounds check runs before DCMTK reads, under the same lock.
				condition = Utils::checkMemoryBounds(content.data(), content.size());
				if (condition.good())
				{
					file.transferInit();
					// EXS_Unknown lets DCMTK detect the transfer syntax from the data.
					condition = file.read(stream, EXS_Unknown, EGL_noChange, 4096);
					file.transferEnd();
				}
			}
			if (condition.bad())
				return Network::HttpError(0, fmt::format("Could not convert HTTP multipart to DcmDataset: {}", condition.text()));
			if (!file.getDataset())
				return Network::HttpError(0, "DcmFileFormat did not report any errors, but didn't generate a DcmDataset");
			// The dataset is taken out of the file format object and is owned by the shared
			// pointer.
			datasets.emplace_back(file.getAndRemoveDataset());
			return std::nullopt;
		}

		/// The error of an answer that cannot be used: refused authorization, an answer over the
		/// size limit, a status other than 200 or a transfer that broke off.
		std::optional<Network::HttpError> failureOf(Response const& response, Filesystem::Url const& url)
		{
			// Order matters here. An answer over the limit is reported as such although libcurl's
			// abort also set a transfer error. A spool failure is reported before the status,
			// which may still be 200.
			if (response.overLimit && response.searchLimited)
				return Network::HttpError(static_cast<int>(response.status),
				                          fmt::format("The search answer of {} is larger than the limit of {} bytes for search answers",
				                                      displayText(url), response.sizeLimit));
			if (response.overLimit)
				return Network::HttpError(static_cast<int>(response.status),
				                          fmt::format("The answer of {} is larger than the limit of {} bytes", displayText(url), response.sizeLimit));
			if (!response.spoolFailure.empty())
				return Network::HttpError(0, response.spoolFailure);
			if (response.status == 401)
				return Network::HttpError(401, "Server authorization failed");
			if (response.status != 200 || response.errorCode != 0)
				return Network::HttpError(static_cast<int>(response.status),
				                          fmt::format("Could not get {}. {}", displayText(url), describe(response)));
			return std::nullopt;
		}

		/// Every element of the answer's array through `convert`.
		WebClient::SearchResult getItems(WebClient const& client, Filesystem::Url const& url,
		                                 std::function<DcmItem(nlohmann::json const&)> const& convert, Progress::Task* task)
		{
			HttpHeaders headers;
			headers["Accept"] = "application/dicom+json";
			std::optional<Response> const response = getWithAuthRenewal(client, url, headers, task, false);
			// A cancelled search returns an empty list rather than an error.
			if (!response)
				return std::vector<DcmItem>();
			if (auto failure = failureOf(*response, url))
				return *failure;

			try
			{
				// The arguments mean no callback, exceptions on and comments not allowed. A parse
				// error lands in the catch below.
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
			// at() throws a JSON exception for a missing key, a missing Value, an empty array or a
			// value that is not a string. Only the first value is used.
			std::string const text = object.at(key).at("Value").at(0).get<std::string>();
			item.putAndInsertOFStringArray(DcmTag(tag), text.c_str(), OFTrue);
		}

		/// Only the UIDs (required) and the Retrieve URL (optional) of one answer element.
		std::function<DcmItem(nlohmann::json const&)> minimalConversion(std::vector<std::pair<char const*, DcmTagKey>> required,
		                                                                std::vector<std::pair<char const*, DcmTagKey>> optional)
		{
			// Missing required keys throw up to getItems. Optional keys are tried in order, and
			// the first failure skips the rest. For example, a missing SOP Class UID also leaves
			// the Retrieve URL unread.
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
			// The full conversion keeps every attribute of the JSON element.
			if (!minimal)
				return [](nlohmann::json const& object) { return WebDetail::convertJsonToDcmItem(object); };
			return minimalConversion(std::move(required), std::move(optional));
		}
	}

	namespace WebDetail
	{
		std::string describeResponse(std::string const& body, long status, int errorCode, std::string const& errorMessage)
		{
			// Example: an empty body with status 404 and no transfer error gives "(No text)
			// (Status: 404)". A timeout adds " (Curl: OPERATION_TIMEDOUT" with libcurl's message
			// and ")".
			std::string text = body.empty() ? std::string("(No text)") : body;
			text += fmt::format(" (Status: {})", status);
			if (errorCode != 0)
				text += fmt::format(" (Curl: {} {})", transferErrorName(errorCode), errorMessage);
			return text;
		}

		WebClient::RetrievalResult readMultipart(std::string_view contentType, std::string_view body)
		{
			std::string boundary;
			// The boundary is the text after '=' in the last parameter that starts with
			// "boundary", ignoring case.
			for (std::string_view piece : String::splitRef(contentType, ";", String::Trim))
			{
				if (!String::iStartsWith(piece, "boundary"))
					continue;
				auto const equals = piece.find('=');
				if (equals != std::string_view::npos)
					boundary = std::string(piece.substr(equals + 1));
			}
			// A boundary may be written as a quoted string; its quotes are not part of it.
			if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
				boundary = boundary.substr(1, boundary.size() - 2);
			if (boundary.empty())
				return errorForDataset(0, "Could not determine HTTP multipart boundary");

			// A part starts at "--boundary" and ends where CRLF plus that delimiter begins. A "--"
			// right after a delimiter closes the body.
			std::string const delimiter = "--" + boundary;
			std::string const nextDelimiter = "\r\n" + delimiter;
			std::vector<std::shared_ptr<DcmDataset>> datasets;
			// Anything before the first delimiter is skipped as a preamble.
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
				// The part's headers end at the first blank line after the delimiter. They are not
				// read; the bytes after them form one dataset.
				std::size_t const headerEnd = body.find("\r\n\r\n", after);
				// A blank line beyond the next delimiter belongs to another part: this one has none.
				if (headerEnd == std::string_view::npos || headerEnd + 4 > next)
					return errorForDataset(0, "The HTTP multipart body does not contain contain the seperator between header and body.");

				// Example: when the headers end at 150 and the next delimiter's CRLF is at 1200,
				// the part's dataset is bytes 154 to 1199.
				if (auto error = readPart(body.substr(headerEnd + 4, next - (headerEnd + 4)), datasets))
					return *error;
				// Adding 2 skips the CRLF, so the next pass starts on the delimiter itself.
				pos = next + 2;
			}
			if (datasets.empty())
				return errorForDataset(0, "The HTTP multipart body does not contain any part");

			// Character sets are converted to UTF-8 only after every part has been read.
			for (auto const& dataset : datasets)
				dataset->convertToUTF8();
			return datasets;
		}
	}

	WebClient::WebClient(Filesystem::Url baseUrl, ErrorRecorder* /*recorder*/)
	    : m_baseUrl(std::move(baseUrl))
	{
		{
			// The settings are read once, here. Later changes do not reach this client.
			DicomPluginSettings const settings;
			m_connectTimeout = settings.pacsConnectionTimeout.value();
			// Negative limits count as 0, meaning no limit. The value is in MiB and is shifted
			// into bytes: 64 becomes 67,108,864.
			m_answerSizeLimit = static_cast<std::uint64_t>(std::max(settings.dicomWebAnswerLimit.value(), 0)) << 20;
		}
		// The base URL's query and fragment are dropped so that requestUrl can set each request's
		// own query.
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
		// All three UIDs are needed to build the instance path, and the first missing one is
		// reported.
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
		// With spool set to true, the answer goes to a temporary file, and the search limit does
		// not apply.
		std::optional<Response> const response = getWithAuthRenewal(*this, url, headers, task, true);
		if (!response)
			return std::vector<std::shared_ptr<DcmDataset>>();
		if (auto failure = failureOf(*response, url))
			return *failure;

		// The mapping must stay in place while readMultipart reads from it; it is removed when
		// `body` goes out of scope.
		SpoolView const body(response->spooled);
		if (body.failed())
			return errorForDataset(0, std::string("Could not read the answer from its temporary file: ") + std::strerror(errno));
		auto const contentType = response->headers.find("Content-Type");
		// Without a Content-Type header there is no boundary, and readMultipart reports that.
		return WebDetail::readMultipart(contentType == response->headers.end() ? std::string_view() : std::string_view(contentType->second),
		                                body.text());
	}

	WebClient::SearchResult WebClient::getStudies(std::string query, bool minimal, Progress::Task* task)
	{
		// Minimal items hold the Study Instance UID, plus the Retrieve URL when present. The keys
		// are the tags' eight hex digits, as DICOM JSON writes them.
		return getItems(*this, requestUrl(m_baseUrl, "/studies", query),
		                conversion(minimal, {{"0020000D", DCM_StudyInstanceUID}}, {{"00081190", DCM_RetrieveURL}}), task);
	}

	WebClient::SearchResult WebClient::getSeries(std::string studyPath, std::string query, bool minimal, Progress::Task* task)
	{
		return getItems(*this, requestUrl(m_baseUrl, studyPath + "/series", query),
		                conversion(minimal, {{"0020000D", DCM_StudyInstanceUID}, {"0020000E", DCM_SeriesInstanceUID}},
		                           {{"00081190", DCM_RetrieveURL}}),
		                task);
	}

	WebClient::SearchResult WebClient::getSeries(DcmItem& study, std::string query, bool minimal, Progress::Task* task)
	{
		std::string const studyUid = uidOf(study, DCM_StudyInstanceUID);
		if (studyUid.empty())
			return errorForItem(0, "The given study is missing a StudyInstanceUID");
		// The study path is relative to the base URL, like every path built here.
		return getSeries("/studies/" + studyUid, std::move(query), minimal, task);
	}

	WebClient::SearchResult WebClient::getInstances(std::string seriesPath, std::string query, bool minimal, Progress::Task* task)
	{
		return getItems(*this, requestUrl(m_baseUrl, seriesPath + "/instances", query),
		                conversion(minimal,
		                           {{"0020000D", DCM_StudyInstanceUID}, {"0020000E", DCM_SeriesInstanceUID}, {"00080018", DCM_SOPInstanceUID}},
		                           {{"00080016", DCM_SOPClassUID}, {"00081190", DCM_RetrieveURL}}),
		                task);
	}

	WebClient::SearchResult WebClient::getInstances(DcmItem& series, std::string query, bool minimal, Progress::Task* task)
	{
		std::string const studyUid = uidOf(series, DCM_StudyInstanceUID);
		if (studyUid.empty())
			return errorForItem(0, "The given series is missing a StudyInstanceUID");
		std::string const seriesUid = uidOf(series, DCM_SeriesInstanceUID);
		if (seriesUid.empty())
			return errorForItem(0, "The given series is missing a SeriesInstanceUID");
		// A failed request leaves as the exception of reading its value.
		return getInstances("/studies/" + studyUid + "/series/" + seriesUid, std::move(query), minimal, task).value();
	}
}
