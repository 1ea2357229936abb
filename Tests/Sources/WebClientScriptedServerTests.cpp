// Requests and answer handling of the DICOMweb client against a scripted HTTP server in this
// process, for answers that a real DICOMweb server does not give on demand.

#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/WebClient.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/DataSourceComponent.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	/// Answers each connection on a loopback port with the next scripted answer (the last one
	/// repeats) and records each request's head (request line and headers). One request per
	/// connection. Thread-safe.
	class ScriptedHttpServer
	{
	public:
		struct Answer
		{
			int status = 200;
			std::string headers;    // extra header lines, each ending in CR LF
			std::string body;
			/// How the body is sent: whole, then the connection closes; or, with `Stall`, the
			/// "Content-Length" promises more than the body and nothing more comes until the server
			/// ends; or, with `Endless`, no "Content-Length" and the body repeated until the
			/// client hangs up; or, with `Drip`, no "Content-Length" and the body once, in pieces
			/// of `dripBytes` every `dripMilliseconds`, then the connection closes.
			enum Mode
			{
				Whole,
				Stall,
				Endless,
				Drip
			} mode = Whole;
			/// Replaces the "Content-Length" value when not empty.
			std::string declaredLength;
			std::size_t dripBytes = 1;
			int dripMilliseconds = 0;
		};

		explicit ScriptedHttpServer(std::vector<Answer> answers)
		    : m_answers(answers.begin(), answers.end())
		{
			m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
			int const yes = 1;
			::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			socklen_t length = sizeof(address);
			::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
			::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
			m_port = ntohs(address.sin_port);
			::listen(m_socket, 8);
			m_thread = std::thread([this] { serve(); });
		}

		~ScriptedHttpServer()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_stopping = true;
			}
			m_stop.notify_all();
			::shutdown(m_socket, SHUT_RDWR);
			::close(m_socket);
			m_thread.join();
		}

		std::string root() const { return "http://127.0.0.1:" + std::to_string(m_port); }

		std::vector<std::string> requests() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_requests;
		}

	private:
		void serve()
		{
			while (true)
			{
				int const connection = ::accept(m_socket, nullptr, nullptr);
				if (connection < 0)
					return;
				std::string head;
				char buffer[4096];
				while (head.find("\r\n\r\n") == std::string::npos)
				{
					ssize_t const n = ::recv(connection, buffer, sizeof(buffer), 0);
					if (n <= 0)
						break;
					head.append(buffer, static_cast<std::size_t>(n));
				}
				Answer answer;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					m_requests.push_back(head.substr(0, head.find("\r\n\r\n")));
					answer = m_answers.front();
					if (m_answers.size() > 1)
						m_answers.pop_front();
				}
				std::string length = answer.declaredLength;
				if (length.empty() && answer.mode == Answer::Stall)
					length = std::to_string(answer.body.size() + 1000);
				else if (length.empty() && answer.mode == Answer::Whole)
					length = std::to_string(answer.body.size());
				std::string const answerHead = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n" + answer.headers +
				                         (length.empty() ? std::string() : "Content-Length: " + length + "\r\n") +
				                         "Connection: close\r\n\r\n";
				bool open = sendAll(connection, answer.mode == Answer::Drip ? answerHead : answerHead + answer.body);
				for (std::size_t at = 0; answer.mode == Answer::Drip && open && at < answer.body.size() && !stopping();
				     at += answer.dripBytes)
				{
					std::this_thread::sleep_for(std::chrono::milliseconds(answer.dripMilliseconds));
					open = sendAll(connection, answer.body.substr(at, answer.dripBytes));
				}
				if (answer.mode == Answer::Endless)
					while (open && !stopping())
						open = sendAll(connection, answer.body);
				if (answer.mode == Answer::Stall)
				{
					std::unique_lock<std::mutex> lock(m_mutex);
					m_stop.wait(lock, [this] { return m_stopping; });
				}
				::close(connection);
			}
		}

		static bool sendAll(int connection, std::string const& data)
		{
			std::size_t sent = 0;
			while (sent < data.size())
			{
				ssize_t const n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
				if (n <= 0)
					return false;
				sent += static_cast<std::size_t>(n);
			}
			return true;
		}

		bool stopping() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_stopping;
		}

		mutable std::mutex m_mutex;
		std::condition_variable m_stop;
		bool m_stopping = false;
		std::deque<Answer> m_answers;
		std::vector<std::string> m_requests;
		int m_socket = -1;
		int m_port = 0;
		std::thread m_thread;
	};

	std::string const dicomJson = "Content-Type: application/dicom+json\r\n";

	std::string requestLine(std::string const& head) { return head.substr(0, head.find("\r\n")); }

	/// What the find algorithm configures after listing `location`, with the status it ended with.
	std::pair<Properties, int> runFind(std::string const& location)
	{
		DicomAlgorithmFactory factory;
		std::unique_ptr<Algorithm> find = factory.instantiateAlgorithm("DICOM.DicomFindAlgorithm", DataList());
		if (!find)
			return {Properties(), -1};
		Properties configuration;
		configuration.setParam("location", location);
		find->configure(&configuration);
		find->compute();
		Properties result;
		find->configuration(&result);
		return {result, find->status()};
	}

	/// What the browser reader loads from `location`; nothing when it cannot be made.
	OwningDataList loadWithBrowser(std::string const& location)
	{
		DicomAlgorithmFactory factory;
		std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("DICOM.DicomIOAlgorithmBrowser", DataList());
		auto* reader = dynamic_cast<DicomIoAlgorithm*>(algorithm.get());
		if (!reader)
			return OwningDataList();
		reader->setLocation(location);
		reader->compute();
		return reader->takeOutput();
	}
}

TEST(WebClientRequests, StudiesSearchAsksForDicomJsonWithoutAuthorization)
{
	ScriptedHttpServer server({{200, dicomJson, "[]"}});
	WebClient client(Filesystem::Url(server.root() + "/web/"), nullptr);
	auto result = client.getStudies("", false);
	ASSERT_TRUE(result) << result.error().message();
	EXPECT_TRUE(result.value().empty());
	ASSERT_EQ(server.requests().size(), 1u);
	std::string const head = server.requests().front();
	// Nothing normalises the path: a base ending in "/" doubles the slash.
	EXPECT_EQ(requestLine(head), "GET /web//studies HTTP/1.1");
	EXPECT_NE(head.find("\r\nAccept: application/dicom+json"), std::string::npos) << head;
	EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST(WebClientRequests, RetrievalAcceptsAnyTransferSyntaxAndSendsFixedHeader)
{
	ScriptedHttpServer server({{200, "content-type: multipart/related; boundary=XY\r\n", ""}});
	WebClient client(Filesystem::Url(server.root() + "/web?q=1"), nullptr);
	client.setAuthorizationHeader("Bearer token-1");
	auto result = client.downloadInstances("/studies/1.2", nullptr);
	// An answer 200 without any part is no empty success.
	ASSERT_FALSE(result);
	EXPECT_EQ(result.error(), Network::HttpError(0, "The HTTP multipart body does not contain any part"));
	std::string const head = server.requests().front();
	EXPECT_EQ(requestLine(head), "GET /web/studies/1.2 HTTP/1.1");
	EXPECT_NE(head.find("\r\nAccept: multipart/related; type=\"application/dicom\"; transfer-syntax=*"), std::string::npos) << head;
	EXPECT_NE(head.find("\r\nAuthorization: Bearer token-1"), std::string::npos) << head;
}

TEST(WebClientRequests, SearchAnswersBecomeResultsOrErrors)
{
	struct Case
	{
		char const* name;
		ScriptedHttpServer::Answer answer;
		bool minimal;
		int status;             // -1: success
		std::string message;    // prefix of the error message, or of "<url>" + message when it starts with " "
		std::size_t items;
	};
	Case const cases[] = {
	    {"empty array", {200, dicomJson, "[]"}, false, -1, "", 0},
	    {"no content", {204, "", ""}, false, 204, "Could not get {url}. (No text) (Status: 204)", 0},
	    {"object", {200, dicomJson, "{}"}, false, 200, "Expected a list as result but got a object", 0},
	    {"string", {200, dicomJson, "\"x\""}, false, 200, "Expected a list as result but got a string", 0},
	    {"not json", {200, dicomJson, "[1,"}, false, 200, "{url} did not return valid json: [json.exception.parse_error.", 0},
	    {"comments refused", {200, dicomJson, "[] // none"}, false, 200, "{url} did not return valid json: ", 0},
	    {"server error body", {500, "", "broken"}, false, 500, "Could not get {url}. broken (Status: 500)", 0},
	    {"minimal without study uid", {200, dicomJson, R"([{"0020000D": {"vr": "UI", "Value": ["1.2"]}}, {"00081190": {"vr": "UR", "Value": ["u"]}}])"},
	     true, 200, "{url} did not return valid json: [json.exception.out_of_range.403]", 0},
	    {"minimal lower-case key", {200, dicomJson, R"([{"0020000d": {"vr": "UI", "Value": ["1.2"]}}])"}, true, 200,
	     "{url} did not return valid json: ", 0},
	    {"minimal without retrieve url", {200, dicomJson, R"([{"0020000D": {"vr": "UI", "Value": ["1.2"]}}])"}, true, -1, "", 1},
	    {"full", {200, dicomJson, R"([{"0020000D": {"vr": "UI", "Value": ["1.2"]}}, {}])"}, false, -1, "", 2},
	};
	for (Case const& c : cases)
	{
		ScriptedHttpServer server({c.answer});
		WebClient client(Filesystem::Url(server.root()), nullptr);
		auto result = client.getStudies("", c.minimal);
		std::string const url = server.root() + "/studies";
		if (c.status < 0)
		{
			ASSERT_TRUE(result) << c.name << ": " << result.error().message();
			EXPECT_EQ(result.value().size(), c.items) << c.name;
			continue;
		}
		ASSERT_FALSE(result) << c.name;
		EXPECT_EQ(result.error().status(), c.status) << c.name;
		std::string expected = c.message;
		if (auto const at = expected.find("{url}"); at != std::string::npos)
			expected.replace(at, 5, url);
		EXPECT_EQ(result.error().message().rfind(expected, 0), 0u) << c.name << ": " << result.error().message();
	}
}

TEST(WebClientRequests, MinimalInstanceKeepsClassWithoutRetrieveUrl)
{
	ScriptedHttpServer server({{200, dicomJson,
	                            R"([{"0020000D": {"vr": "UI", "Value": ["1"]}, "0020000E": {"vr": "UI", "Value": ["2"]},
	                                 "00080018": {"vr": "UI", "Value": ["3"]}, "00080016": {"vr": "UI", "Value": ["4"]}},
	                                {"0020000D": {"vr": "UI", "Value": ["1"]}, "0020000E": {"vr": "UI", "Value": ["2"]},
	                                 "00080018": {"vr": "UI", "Value": ["5"]}, "00081190": {"vr": "UR", "Value": ["u"]}}])"}});
	WebClient client(Filesystem::Url(server.root()), nullptr);
	auto result = client.getInstances("/studies/1/series/2", "limit=2", true);
	ASSERT_TRUE(result) << result.error().message();
	EXPECT_EQ(requestLine(server.requests().front()), "GET /studies/1/series/2/instances?limit=2 HTTP/1.1");
	ASSERT_EQ(result.value().size(), 2u);
	EXPECT_EQ(result.value()[0].card(), 4u);
	// Without SOP Class UID the guard ends before the Retrieve URL.
	EXPECT_EQ(result.value()[1].card(), 3u);
}

TEST(WebClientRequests, ItemFormsRefuseMissingUidsAndInstancesThrowOnFailedRequest)
{
	ScriptedHttpServer server({{404, "", ""}});
	WebClient client(Filesystem::Url(server.root()), nullptr);
	DcmItem empty;
	auto series = client.getSeries(empty, "", false);
	ASSERT_FALSE(series);
	EXPECT_EQ(series.error(), Network::HttpError(0, "The given study is missing a StudyInstanceUID"));

	DcmItem item;
	item.putAndInsertString(DCM_StudyInstanceUID, "1.2");
	auto missingSeries = client.getInstances(item, "", false);
	ASSERT_FALSE(missingSeries);
	EXPECT_EQ(missingSeries.error(), Network::HttpError(0, "The given series is missing a SeriesInstanceUID"));
	EXPECT_TRUE(server.requests().empty());

	auto failedSeries = client.getSeries(item, "", false);
	ASSERT_FALSE(failedSeries);
	EXPECT_EQ(failedSeries.error().status(), 404);

	item.putAndInsertString(DCM_SeriesInstanceUID, "3.4");
	EXPECT_THROW(client.getInstances(item, "", false), Tessaron::Utils::bad_expected_access<Network::HttpError>);
}

namespace
{
	std::string const multipartType = "Content-Type: multipart/related; type=\"application/dicom\"; boundary=\"Sep\"\r\n";

	/// A multipart answer body holding the files of a small CT series.
	std::string seriesAnswer(TestSupport::SeriesSpec const& spec)
	{
		TestSupport::TempFolder folder("web-answer");
		std::string body;
		for (std::filesystem::path const& file : TestSupport::writeSeries(spec, folder.path()))
		{
			std::ifstream in(file, std::ios::binary);
			body += "--Sep\r\nContent-Type: application/dicom\r\n\r\n" +
			        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "\r\n";
		}
		return body + "--Sep--\r\n";
	}

	bool startsWith(std::string const& text, std::string const& prefix) { return text.rfind(prefix, 0) == 0; }
}

TEST(WebClientLimits, DefaultsComeFromThePluginSettings)
{
	ScopedSettingsStore store;
	{
		WebClient client(Filesystem::Url("http://127.0.0.1:1"), nullptr);
		EXPECT_EQ(client.connectTimeout(), 10);
		EXPECT_EQ(client.lowSpeedTime(), 60);
		EXPECT_EQ(client.lowSpeedLimit(), 1024);
		EXPECT_EQ(client.transferDeadline(), 0);
		// A few GiB: more would risk the host's memory and temporary disk.
		EXPECT_EQ(client.answerSizeLimit(), std::uint64_t(4) << 30);
		EXPECT_EQ(client.searchAnswerLimit(), std::uint64_t(256) << 20);
	}
	{
		DicomPluginSettings settings;
		settings.pacsConnectionTimeout.setValue(25);
		settings.dicomWebAnswerLimit.setValue(0);
	}
	WebClient client(Filesystem::Url("http://127.0.0.1:1"), nullptr);
	EXPECT_EQ(client.connectTimeout(), 25);
	EXPECT_EQ(client.answerSizeLimit(), 0u);
}

TEST(WebClientLimits, StalledServerEndsWithTheLowSpeedTimeout)
{
	ScopedSettingsStore store;
	for (bool search : {false, true})
	{
		ScriptedHttpServer server(
		    {{200, search ? dicomJson : multipartType, search ? "[" : "--Sep\r\n", ScriptedHttpServer::Answer::Stall, ""}});
		WebClient client(Filesystem::Url(server.root()), nullptr);
		client.setLowSpeedTime(1);
		std::string const url = server.root() + (search ? "/studies" : "/studies/1.2");
		auto const error = search ? client.getStudies("", false).error() : client.downloadInstances("/studies/1.2", nullptr).error();
		EXPECT_EQ(error.status(), 200) << search;
		EXPECT_TRUE(startsWith(error.message(), "Could not get " + url + ". " + (search ? "[" : "(No text)") +
		                                            " (Status: 200) (Curl: OPERATION_TIMEDOUT Operation too slow. Less than 1024 bytes/sec "
		                                            "transferred the last 1 seconds"))
		    << error.message();
	}
}

TEST(WebClientLimits, CancelledTaskEndsSearchesAndDownloadsOfAStalledServer)
{
	ScopedSettingsStore store;
	for (bool search : {false, true})
	{
		ScriptedHttpServer server({{200, search ? dicomJson : multipartType, "[", ScriptedHttpServer::Answer::Stall, ""}});
		WebClient client(Filesystem::Url(server.root()), nullptr);
		ScriptedProgress progress;
		progress.cancelAfterPolls(5);
		Progress::Task task = progress.addTask(0, "Downloading...");
		// The low-speed timeout (60 s) is far away: only the cancellation ends these.
		if (search)
		{
			auto result = client.getSeries("/studies/1", "", true, &task);
			ASSERT_TRUE(result) << result.error().message();
			EXPECT_TRUE(result.value().empty());
		}
		else
		{
			auto result = client.downloadInstances("/studies/1", &task);
			ASSERT_TRUE(result) << result.error().message();
			EXPECT_TRUE(result.value().empty());
		}
		EXPECT_GE(progress.numPolls(), 6);
	}
}

TEST(WebClientLimits, AnswerOverTheLimitIsRefusedWithoutBufferingIt)
{
	ScopedSettingsStore store;
	using Answer = ScriptedHttpServer::Answer;
	struct Case
	{
		char const* name;
		Answer answer;
		bool search;
	};
	std::string const chunk(64 * 1024, 'x');
	Case const cases[] = {
	    // declared beyond the limit: refused before any of the body is read
	    {"declared download", {200, multipartType, "", Answer::Stall, "1099511627776"}, false},
	    {"declared search", {200, dicomJson, "", Answer::Stall, "1099511627776"}, true},
	    // no size declared and a body that never ends: refused once the limit is passed
	    {"endless download", {200, multipartType, chunk, Answer::Endless, ""}, false},
	    {"endless search", {200, dicomJson, chunk, Answer::Endless, ""}, true},
	};
	for (Case const& c : cases)
	{
		ScriptedHttpServer server({c.answer});
		WebClient client(Filesystem::Url(server.root()), nullptr);
		client.setAnswerSizeLimit(1 << 20);
		std::string const url = server.root() + (c.search ? "/studies" : "/studies/1.2");
		auto const error = c.search ? client.getStudies("", false).error() : client.downloadInstances("/studies/1.2", nullptr).error();
		EXPECT_EQ(error.status(), c.answer.status) << c.name;
		EXPECT_EQ(error.message(), "The answer of " + url + " is larger than the limit of 1048576 bytes") << c.name;
	}
}

TEST(WebClientLimits, SlowOrEndlessTransfersEndByTheRateWindowOrTheDeadline)
{
	ScopedSettingsStore store;
	using Answer = ScriptedHttpServer::Answer;
	struct Case
	{
		char const* name;
		Answer answer;
		int deadline;          // seconds, 0: none
		char const* curl;      // start of libcurl's text in the message
	};
	// Two bytes every 200 ms keep a stream alive for 10 s, and formerly for as long as the
	// server liked: only the rate over the window ends it. 4 KiB every 100 ms is fast enough
	// for the window, and only the deadline ends its 10 s.
	std::string const slowBody = "[" + std::string(98, ' ') + "]";
	std::string const fastBody = "[" + std::string(400 * 1024 - 2, ' ') + "]";
	Case const cases[] = {
	    {"dripping", {200, dicomJson, slowBody, Answer::Drip, "", 2, 200}, 0,
	     "(Curl: OPERATION_TIMEDOUT Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds"},
	    {"fast past the deadline", {200, dicomJson, fastBody, Answer::Drip, "", 4096, 100}, 1,
	     "(Curl: OPERATION_TIMEDOUT Operation timed out after "},
	};
	for (Case const& c : cases)
	{
		ScriptedHttpServer server({c.answer});
		WebClient client(Filesystem::Url(server.root()), nullptr);
		client.setLowSpeedTime(1);
		client.setTransferDeadline(c.deadline);
		auto const result = client.getStudies("", false);
		ASSERT_FALSE(result) << c.name;
		EXPECT_EQ(result.error().status(), 200) << c.name;
		EXPECT_NE(result.error().message().find(c.curl), std::string::npos) << c.name << ": " << result.error().message();
	}
}

TEST(WebClientLimits, ErrorAnswerIsReadOnlyToAPrefixForItsMessage)
{
	ScopedSettingsStore store;
	using Answer = ScriptedHttpServer::Answer;
	std::string const chunk = "broken " + std::string(64 * 1024, 'x');
	std::string const prefix = chunk.substr(0, WebClient::errorBodyPrefix);
	for (bool search : {false, true})
	{
		// Endless: the whole answer could never be held, whatever the limit.
		ScriptedHttpServer server({{500, "", chunk, Answer::Endless, ""}});
		WebClient client(Filesystem::Url(server.root()), nullptr);
		client.setAnswerSizeLimit(std::uint64_t(64) << 20);
		std::string const url = server.root() + (search ? "/studies" : "/studies/1.2");
		auto const error = search ? client.getStudies("", false).error() : client.downloadInstances("/studies/1.2", nullptr).error();
		EXPECT_EQ(error.status(), 500) << search;
		EXPECT_EQ(error.message(), "Could not get " + url + ". " + prefix + " [...] (Status: 500)") << search;
	}

	// A short error answer is given whole, as before.
	ScriptedHttpServer server({{503, "", "busy"}});
	WebClient client(Filesystem::Url(server.root()), nullptr);
	EXPECT_EQ(client.getStudies("", false).error().message(), "Could not get " + server.root() + "/studies. busy (Status: 503)");
}

TEST(WebClientLimits, SearchAnswerOverTheSearchLimitIsRefusedByName)
{
	ScopedSettingsStore store;
	using Answer = ScriptedHttpServer::Answer;
	std::string const chunk(64 * 1024, ' ');
	struct Case
	{
		char const* name;
		Answer answer;
		bool search;
		std::string message;  // "{url}" stands for the request's URL
	};
	std::string const searchRefusal = "The search answer of {url} is larger than the limit of 1048576 bytes for search answers";
	Case const cases[] = {
	    {"declared search", {200, dicomJson, "", Answer::Stall, "2097152"}, true, searchRefusal},
	    {"endless search", {200, dicomJson, "[" + chunk, Answer::Endless, ""}, true, searchRefusal},
	    // Retrieval answers go to a file: only the answer size limit bounds them.
	    {"endless download", {200, multipartType, chunk, Answer::Endless, ""}, false,
	     "The answer of {url} is larger than the limit of 4194304 bytes"},
	};
	for (Case const& c : cases)
	{
		ScriptedHttpServer server({c.answer});
		WebClient client(Filesystem::Url(server.root()), nullptr);
		client.setAnswerSizeLimit(std::uint64_t(4) << 20);
		client.setSearchAnswerLimit(std::uint64_t(1) << 20);
		std::string const url = server.root() + (c.search ? "/studies" : "/studies/1.2");
		auto const error = c.search ? client.getStudies("", false).error() : client.downloadInstances("/studies/1.2", nullptr).error();
		std::string expected = c.message;
		expected.replace(expected.find("{url}"), 5, url);
		EXPECT_EQ(error.status(), 200) << c.name;
		EXPECT_EQ(error.message(), expected) << c.name;
	}
}

/// Points the temporary folder (TMPDIR) at `path` while it lives.
class ScopedTemporaryFolder
{
public:
	explicit ScopedTemporaryFolder(std::string const& path)
	{
		if (char const* const previous = std::getenv("TMPDIR"))
			m_previous = previous;
		::setenv("TMPDIR", path.c_str(), 1);
	}
	~ScopedTemporaryFolder()
	{
		if (m_previous)
			::setenv("TMPDIR", m_previous->c_str(), 1);
		else
			::unsetenv("TMPDIR");
	}
	ScopedTemporaryFolder(ScopedTemporaryFolder const&) = delete;
	ScopedTemporaryFolder& operator=(ScopedTemporaryFolder const&) = delete;

private:
	std::optional<std::string> m_previous;
};

TEST(WebClientLimits, SpooledAnswerLoadsAndLeavesNoTemporaryFile)
{
	ScopedSettingsStore store;
	TestSupport::TempFolder temporary("web-spool");
	ScopedTemporaryFolder const spool(temporary.path());

	TestSupport::SeriesSpec const spec = TestSupport::SeriesSpec::ct(8, 8, 3);
	ScriptedHttpServer server({{200, multipartType, seriesAnswer(spec)}});
	WebClient client(Filesystem::Url(server.root()), nullptr);
	auto result = client.downloadInstances("/studies/" + spec.studyInstanceUid, nullptr);
	ASSERT_TRUE(result) << result.error().message();
	EXPECT_EQ(result.value().size(), 3u);
	EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST(WebClientLimits, SpooledAnswerLeavesTheTemporaryReserveFree)
{
	ScopedSettingsStore store;
	TestSupport::TempFolder temporary("web-spool-room");
	ScopedTemporaryFolder const spool(temporary.path());

	TestSupport::SeriesSpec const spec = TestSupport::SeriesSpec::ct(8, 8, 3);
	ScriptedHttpServer server({{200, multipartType, seriesAnswer(spec)}});
	WebClient client(Filesystem::Url(server.root()), nullptr);
	EXPECT_EQ(client.temporaryReserve(), std::uint64_t(1) << 30);
	// No file system has this much room to spare: nothing may be spooled.
	std::uint64_t const reserve = std::numeric_limits<std::uint64_t>::max();
	client.setTemporaryReserve(reserve);
	auto result = client.downloadInstances("/studies/" + spec.studyInstanceUid, nullptr);
	ASSERT_FALSE(result);
	EXPECT_EQ(result.error(), Network::HttpError(0, "The answer does not fit into the temporary folder: 0 bytes may be written there, "
	                                                "so that " + std::to_string(reserve) + " bytes stay free"));
	EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST(WebClientLocation, StoredFilenameHasNoUserInfo)
{
	ScopedSettingsStore store;
	TestSupport::SeriesSpec const spec = TestSupport::SeriesSpec::ct(8, 8, 3);
	ScriptedHttpServer server({{200, multipartType, seriesAnswer(spec)}});
	std::string const location = "http://alice:s3cret@" + server.root().substr(7) + "/web/studies/" + spec.studyInstanceUid;

	OwningDataList output = loadWithBrowser(location);
	ASSERT_EQ(output.size(), 1u);
	auto* set = dynamic_cast<SharedImageSet*>(output[0]);
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(set->properties()->paramValue<std::string>("filename"),
	          "http://" + server.root().substr(7) + "/web/studies/" + spec.studyInstanceUid);
	ASSERT_EQ(server.requests().size(), 1u);
	EXPECT_EQ(requestLine(server.requests().front()), "GET /web/studies/" + spec.studyInstanceUid + " HTTP/1.1");
}

// The find algorithm over DICOMweb: one studies search (asking for the listed attributes), one
// series search per study, and the listing as properties: patients by name, series by number
// (numerically), a missing attribute as an empty value. A failed search is status 1 with its reason.
TEST(DicomFindAlgorithmWeb, ListsStudiesAndSeriesAsProperties)
{
	ScopedSettingsStore store;
	auto study = [](char const* uid, char const* name, char const* date) {
		return std::string("{\"0020000D\":{\"vr\":\"UI\",\"Value\":[\"") + uid + "\"]},\"00100010\":{\"vr\":\"PN\",\"Value\":[{\"Alphabetic\":\"" +
		       name + "\"}]},\"00100020\":{\"vr\":\"LO\",\"Value\":[\"ID-" + name + "\"]},\"00080020\":{\"vr\":\"DA\",\"Value\":[\"" + date +
		       "\"]},\"00201208\":{\"vr\":\"IS\",\"Value\":[7]}}";
	};
	auto series = [](char const* uid, int number, char const* description) {
		return std::string("{\"0020000E\":{\"vr\":\"UI\",\"Value\":[\"") + uid + "\"]},\"00200011\":{\"vr\":\"IS\",\"Value\":[" +
		       std::to_string(number) + "]},\"0008103E\":{\"vr\":\"LO\",\"Value\":[\"" + description +
		       "\"]},\"00080060\":{\"vr\":\"CS\",\"Value\":[\"MR\"]}}";
	};
	ScriptedHttpServer server({{200, dicomJson, "[" + study("1.2.9", "Zeta", "20200101") + "," + study("1.2.8", "Alpha", "20210202") + "]"},
	                           {200, dicomJson, "[" + series("1.2.9.1", 1, "only") + "]"},
	                           {200, dicomJson, "[" + series("1.2.8.10", 10, "ten") + "," + series("1.2.8.2", 2, "two") + "]"}});

	auto const [result, status] = runFind(server.root() + "/web");
	EXPECT_EQ(status, 0);
	Properties const* listing = result.subProperties("Listing");
	ASSERT_NE(listing, nullptr);

	auto const patients = listing->subPropertiesAll("Patient");
	ASSERT_EQ(patients.size(), 2u);
	EXPECT_EQ(patients[0]->paramText("PatientName"), "Alpha");
	EXPECT_EQ(patients[0]->paramText("PatientID"), "ID-Alpha");
	EXPECT_EQ(patients[1]->paramText("PatientName"), "Zeta");
	auto const studies = patients[0]->subPropertiesAll("Study");
	ASSERT_EQ(studies.size(), 1u);
	EXPECT_EQ(studies[0]->paramText("StudyInstanceUID"), "1.2.8");
	EXPECT_EQ(studies[0]->paramText("StudyDate"), "20210202");
	EXPECT_EQ(studies[0]->paramText("NumberOfStudyRelatedInstances"), "7");
	EXPECT_TRUE(studies[0]->hasParam("StudyDescription"));
	EXPECT_EQ(studies[0]->paramText("StudyDescription"), "");
	auto const seriesBlocks = studies[0]->subPropertiesAll("Series");
	ASSERT_EQ(seriesBlocks.size(), 2u);
	EXPECT_EQ(seriesBlocks[0]->paramText("SeriesInstanceUID"), "1.2.8.2");
	EXPECT_EQ(seriesBlocks[0]->paramText("SeriesDescription"), "two");
	EXPECT_EQ(seriesBlocks[1]->paramText("SeriesNumber"), "10");
	EXPECT_EQ(seriesBlocks[1]->paramText("Modality"), "MR");

	auto const requests = server.requests();
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requestLine(requests[0]).rfind("GET /web/studies?includefield=00100010&includefield=00100020&", 0), 0u) << requests[0];
	EXPECT_NE(requestLine(requests[0]).find("includefield=00081030"), std::string::npos) << requests[0];
	EXPECT_EQ(requestLine(requests[1]).rfind("GET /web/studies/1.2.9/series?includefield=0020000E&", 0), 0u) << requests[1];
	EXPECT_EQ(requestLine(requests[2]).rfind("GET /web/studies/1.2.8/series?", 0), 0u) << requests[2];

	// Narrowed to one study; its search fails.
	ScriptedHttpServer failing({{500, "", "broken"}});
	auto const [failed, failedStatus] = runFind(failing.root() + "/web?study=1.2.8");
	EXPECT_EQ(failedStatus, 1);
	ASSERT_NE(failed.subProperties("Listing"), nullptr);
	EXPECT_TRUE(failed.subProperties("Listing")->subPropertiesAll("Patient").empty());
	std::vector<std::string> errors;
	ASSERT_TRUE(failed.subProperties("Listing")->param("errors", errors));
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_NE(errors[0].find("Could not get "), std::string::npos) << errors[0];
	ASSERT_EQ(failing.requests().size(), 1u);
	EXPECT_EQ(requestLine(failing.requests()[0]).rfind("GET /web/studies?StudyInstanceUID=1.2.8&includefield=", 0), 0u)
	    << failing.requests()[0];
}

// Under the strict profile the DICOMweb listing is de-identified as the C-FIND one is: pseudonyms
// for patient and UIDs. A location made of the listed pseudonyms is asked for by the original UIDs,
// in a narrowed listing and in a load, whose datasets carry the same pseudonyms. The credentials
// of the location authorize the load's request and stay out of what the loaded data keeps.
TEST(DicomFindAlgorithmWeb, StrictListingShowsPseudonymsThatLaterRequestsTranslateBack)
{
	ScopedSettingsStore store;
	store.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "anonymisePatients",
	               static_cast<int>(AnonymizationProfile::Strict));
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(8, 8, 2);
	spec.newUids();
	spec.patientName = "Listed^Patient";
	spec.patientId = "LISTED-" + spec.seriesInstanceUid.substr(spec.seriesInstanceUid.size() - 8);
	std::string const studyJson = "[{\"0020000D\":{\"vr\":\"UI\",\"Value\":[\"" + spec.studyInstanceUid +
	                              "\"]},\"00100010\":{\"vr\":\"PN\",\"Value\":[{\"Alphabetic\":\"" + spec.patientName +
	                              "\"}]},\"00100020\":{\"vr\":\"LO\",\"Value\":[\"" + spec.patientId + "\"]}}]";
	std::string const seriesJson = "[{\"0020000E\":{\"vr\":\"UI\",\"Value\":[\"" + spec.seriesInstanceUid + "\"]}}]";
	ScriptedHttpServer server({{200, dicomJson, studyJson},
	                           {200, dicomJson, seriesJson},
	                           {200, dicomJson, studyJson},
	                           {200, dicomJson, seriesJson},
	                           {200, multipartType, seriesAnswer(spec)}});

	auto const [result, status] = runFind(server.root() + "/web");
	ASSERT_EQ(status, 0);
	ASSERT_NE(result.subProperties("Listing"), nullptr);
	auto const patients = result.subProperties("Listing")->subPropertiesAll("Patient");
	ASSERT_EQ(patients.size(), 1u);
	EXPECT_EQ(patients[0]->paramText("PatientName").rfind("Patient ", 0), 0u) << patients[0]->paramText("PatientName");
	EXPECT_NE(patients[0]->paramText("PatientID"), spec.patientId);
	auto const studies = patients[0]->subPropertiesAll("Study");
	ASSERT_EQ(studies.size(), 1u);
	std::string const study = studies[0]->paramText("StudyInstanceUID");
	EXPECT_EQ(study, Dicom::Utils::pseudonymousUid(spec.studyInstanceUid).value_or("none"));
	auto const series = studies[0]->subPropertiesAll("Series");
	ASSERT_EQ(series.size(), 1u);
	std::string const seriesUid = series[0]->paramText("SeriesInstanceUID");
	EXPECT_EQ(seriesUid, Dicom::Utils::pseudonymousUid(spec.seriesInstanceUid).value_or("none"));

	EXPECT_EQ(runFind(server.root() + "/web?study=" + study + "&series=" + seriesUid).second, 0);

	std::string const location = "http://alice:s3cret@" + server.root().substr(7) + "/web/studies/" + study + "/series/" + seriesUid;
	OwningDataList output = loadWithBrowser(location);
	ASSERT_EQ(output.size(), 1u);
	auto* set = dynamic_cast<SharedImageSet*>(output[0]);
	ASSERT_NE(set, nullptr);
	auto const* info = set->components().get<ImageInfoDataComponent>();
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->seriesInstanceUid, seriesUid);
	auto const* source = set->components().get<DataSourceComponent>();
	ASSERT_NE(source, nullptr);
	ASSERT_EQ(source->sources().size(), 1u);
	EXPECT_EQ(source->sources()[0].source, "http://" + server.root().substr(7) + "/web/studies/" + study + "/series/" + seriesUid);

	auto const requests = server.requests();
	ASSERT_EQ(requests.size(), 5u);
	EXPECT_EQ(requestLine(requests[1]).rfind("GET /web/studies/" + spec.studyInstanceUid + "/series?", 0), 0u) << requests[1];
	EXPECT_EQ(requestLine(requests[2]).rfind("GET /web/studies?StudyInstanceUID=" + spec.studyInstanceUid + "&", 0), 0u) << requests[2];
	EXPECT_EQ(requestLine(requests[3]).rfind("GET /web/studies/" + spec.studyInstanceUid + "/series?SeriesInstanceUID=" +
	                                             spec.seriesInstanceUid + "&",
	                                         0),
	          0u)
	    << requests[3];
	EXPECT_EQ(requestLine(requests[4]),
	          "GET /web/studies/" + spec.studyInstanceUid + "/series/" + spec.seriesInstanceUid + " HTTP/1.1");
	EXPECT_NE(requests[4].find("Authorization: Basic YWxpY2U6czNjcmV0"), std::string::npos) << requests[4];   // alice:s3cret
}
