// Requests and answer handling of the DICOMweb client against a scripted HTTP server in this
// process, for answers that a real DICOMweb server does not give on demand.

#include <Dicom/WebClient.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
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
				std::string const response = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n" + answer.headers +
				                             "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
				                             answer.body;
				std::size_t sent = 0;
				while (sent < response.size())
				{
					ssize_t const n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
					if (n <= 0)
						break;
					sent += static_cast<std::size_t>(n);
				}
				::close(connection);
			}
		}

		mutable std::mutex m_mutex;
		std::deque<Answer> m_answers;
		std::vector<std::string> m_requests;
		int m_socket = -1;
		int m_port = 0;
		std::thread m_thread;
	};

	std::string const dicomJson = "Content-Type: application/dicom+json\r\n";

	std::string requestLine(std::string const& head) { return head.substr(0, head.find("\r\n")); }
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
	ASSERT_TRUE(result) << result.error().message();
	EXPECT_TRUE(result.value().empty());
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
	EXPECT_THROW(client.getInstances(item, "", false), Utils::bad_expected_access<Network::HttpError>);
}
