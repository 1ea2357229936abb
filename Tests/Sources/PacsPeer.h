#pragma once

// Throw-away PACS peers on free loopback ports for the network tests: Orthanc (lenient, with
// DICOMweb), DCMTK's dcmqrscp (strict about roles and presentation contexts) and DCMTK's
// storescp (a receiver whose options choose what it takes and how it fails). Orthanc and
// dcmqrscp are started by the project's own scripts in Tests/Peers; each is stopped by its PID. The install script
// provides everything they need, so a peer that does not start fails the tests that use it.

#include <Support/TestMaterial.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace PacsTest
{
	/// A peer start script of the project (Tests/Peers).
	inline std::string peerScript(char const* name)
	{
		return (std::filesystem::path(TESSARON_SOURCE_DIR) / "Tests" / "Peers" / name).string();
	}

	/// A TCP port on 127.0.0.1 that was free a moment ago. It is drawn at random below Linux's
	/// ephemeral range (32768 and up), so that the outgoing connections of tests running at the
	/// same time (whose local ports come from that range) never take it before the peer binds it.
	inline unsigned int freePort()
	{
		static std::mt19937 random(static_cast<unsigned int>(::getpid()) * 2654435761u ^
		                           static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count()));
		std::uniform_int_distribution<unsigned int> draw(20000, 32000);
		for (int attempt = 0; attempt < 200; ++attempt)
		{
			unsigned int const port = draw(random);
			int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = htons(static_cast<std::uint16_t>(port));
			bool const free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
			::close(fd);
			if (free)
				return port;
		}
		return 0;
	}

	/// Runs a shell command and returns its standard output.
	inline std::string run(std::string const& command, int* exitCode = nullptr)
	{
		std::string output;
		FILE* pipe = ::popen(command.c_str(), "r");
		if (!pipe)
			return output;
		char buffer[256];
		while (std::fgets(buffer, sizeof(buffer), pipe))
			output += buffer;
		int status = ::pclose(pipe);
		if (exitCode)
			*exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		return output;
	}

	/// Runs a start script of Tests/Peers. Returns the PID it printed, or 0 with `why` set to
	/// what the script said.
	inline int startPeer(char const* script, std::vector<std::string> const& arguments, std::vector<std::string> environment,
	                     std::string& why)
	{
		std::vector<std::string> argv{"bash", peerScript(script)};
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		environment.push_back("TCP_NODELAY=1");
		auto const started = Tessaron::TestSupport::runTool(argv, environment, std::chrono::seconds(60));
		int const pid = started.exitCode == 0 ? std::atoi(started.output.c_str()) : 0;
		if (pid <= 0)
			why = std::string(script) + " failed (exit " + std::to_string(started.exitCode) + "): " + started.combined();
		return pid > 0 ? pid : 0;
	}

	/// Stops a started peer by its PID and waits up to 5 s for it to go.
	inline void stopPeer(int& pid)
	{
		if (pid <= 0)
			return;
		::kill(pid, SIGTERM);
		for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		pid = 0;
	}

	/// Sends files with DCMTK's storescu to `aeTitle` at 127.0.0.1:port; true on success.
	inline bool storeWithStorescu(std::string const& aeTitle, unsigned int port, std::vector<std::string> const& files)
	{
		std::vector<std::string> argv{"storescu", "-aec", aeTitle, "127.0.0.1", std::to_string(port)};
		argv.insert(argv.end(), files.begin(), files.end());
		return Tessaron::TestSupport::runTool(argv, {"TCP_NODELAY=1"}).exitCode == 0;
	}

	/// One Orthanc with AE "ORTHANC" that knows the client AE "TESTSCU" at 127.0.0.1:clientPort.
	class OrthancPeer
	{
	public:
		static constexpr char const* aeTitle = "ORTHANC";

		OrthancPeer() = default;
		OrthancPeer(OrthancPeer const&) = delete;
		OrthancPeer& operator=(OrthancPeer const&) = delete;
		~OrthancPeer() { stop(); }

		/// Empty on success, otherwise why the peer did not start.
		std::string start()
		{
			std::string why;
			for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt)  // a port may be taken meanwhile
			{
				port = freePort();
				httpPort = freePort();
				clientPort = freePort();
				m_pid = startPeer("start-orthanc.sh", {std::to_string(port), std::to_string(httpPort), (m_folder / "orthanc").string()},
				                  {"CLIENT_PORT=" + std::to_string(clientPort)}, why);
			}
			return m_pid > 0 ? std::string() : why;
		}

		void stop() { stopPeer(m_pid); }

		/// Sends files with DCMTK's storescu; true on success.
		bool seed(std::vector<std::string> const& files) const { return storeWithStorescu(aeTitle, port, files); }

		/// The number of instances Orthanc holds (through its REST API).
		int instanceCount() const
		{
			std::string out = run("curl -s http://127.0.0.1:" + std::to_string(httpPort) + "/statistics");
			auto at = out.find("\"CountInstances\"");
			if (at == std::string::npos)
				return -1;
			at = out.find(':', at);
			return std::atoi(out.c_str() + at + 1);
		}

		unsigned int port = 0;
		unsigned int httpPort = 0;
		unsigned int clientPort = 0;

	private:
		int m_pid = 0;
		Tessaron::TestSupport::TempFolder m_folder{"pacs-orthanc"};
	};

	/// DCMTK's storescp on a free loopback port, writing what it receives into a folder.
	class StorescpPeer
	{
	public:
		StorescpPeer(std::string const& options, std::filesystem::path const& folder)
		{
			for (int attempt = 0; attempt < 3 && !m_running; ++attempt)
			{
				port = freePort();
				std::string const pid = run("TCP_NODELAY=1 storescp -aet STORESCP " + options + " -od '" + folder.string() + "' " +
				                            std::to_string(port) + " >'" + (folder / "storescp.log").string() +
				                            "' 2>&1 </dev/null & echo $!");
				m_pid = std::atoi(pid.c_str());
				for (int i = 0; i < 200 && m_pid > 0 && !m_running; ++i)
				{
					int code = -1;
					run("TCP_NODELAY=1 echoscu -aec STORESCP 127.0.0.1 " + std::to_string(port) + " >/dev/null 2>&1", &code);
					m_running = code == 0;
					if (!m_running)
						std::this_thread::sleep_for(std::chrono::milliseconds(50));
				}
			}
		}
		~StorescpPeer()
		{
			if (m_pid > 0)
			{
				::kill(m_pid, SIGTERM);
				::waitpid(m_pid, nullptr, WNOHANG);
			}
		}
		bool running() const { return m_running; }
		unsigned int port = 0;

	private:
		int m_pid = 0;
		bool m_running = false;
	};

	/// One dcmqrscp with AE "DCMQRSCP" that knows the client AE "TESTSCU" at 127.0.0.1:clientPort
	/// as its only C-MOVE destination. It checks what Orthanc lets pass: the SCP role of C-GET
	/// storage contexts, the presentation contexts it was offered, the move destination.
	class DcmqrscpPeer
	{
	public:
		static constexpr char const* aeTitle = "DCMQRSCP";

		DcmqrscpPeer() = default;
		DcmqrscpPeer(DcmqrscpPeer const&) = delete;
		DcmqrscpPeer& operator=(DcmqrscpPeer const&) = delete;
		~DcmqrscpPeer() { stop(); }

		/// Empty on success, otherwise why the peer did not start.
		std::string start()
		{
			std::string why;
			for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt)
			{
				port = freePort();
				clientPort = freePort();
				std::vector<std::string> variables = environment;
				variables.push_back("CLIENT_PORT=" + std::to_string(clientPort));
				m_pid = startPeer("start-dcmqrscp.sh", {std::to_string(port), m_folder.path().string()}, variables, why);
			}
			return m_pid > 0 ? std::string() : why;
		}

		void stop() { stopPeer(m_pid); }

		/// Kills it at once, with the processes it forked for its associations: a peer that
		/// vanishes in the middle of a transfer. Safe from any thread.
		void kill()
		{
			int const pid = m_pid;
			if (pid <= 0)
				return;
			std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
			for (int child = 0; children >> child;)
				::kill(child, SIGKILL);
			::kill(pid, SIGKILL);
		}

		/// Stores files into its archive with DCMTK's storescu; true when every one arrived.
		bool seed(std::vector<std::string> const& files) const
		{
			int const before = instanceCount();
			return storeWithStorescu(aeTitle, port, files) && instanceCount() == before + static_cast<int>(files.size());
		}

		/// The number of instances in its storage area.
		int instanceCount() const
		{
			int count = 0;
			std::error_code ec;
			for (auto const& entry : std::filesystem::directory_iterator(m_folder / "storage", ec))
				count += entry.path().extension() == ".dcm" ? 1 : 0;
			return count;
		}

		/// Its archive folder: "storage" holds the stored files and their index.
		std::filesystem::path const& folder() const { return m_folder.path(); }

		unsigned int port = 0;
		unsigned int clientPort = 0;
		/// Set before start(): more variables for the start script (e.g. "QR_ARGS=--disable-get").
		std::vector<std::string> environment;

	private:
		int m_pid = 0;
		Tessaron::TestSupport::TempFolder m_folder{"pacs-dcmqrscp"};
	};

	inline std::string const ct5nDir = "/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests/98892001/CT5N/";
	inline std::vector<std::string> ct5nFiles()
	{
		return {ct5nDir + "2062", ct5nDir + "2392", ct5nDir + "2693", ct5nDir + "3023", ct5nDir + "3353"};
	}
	inline std::string const ct5nStudy = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.1";
	inline std::string const ct5nSeries = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.6";

	/// The peer a whole test suite shares, seeded with the five-slice CT series: fixtures call
	/// start() from SetUpTestSuite, stop() from TearDownTestSuite, and fail each test in SetUp
	/// while failure() is not empty. Not thread-safe.
	template <class Peer>
	class SeededSuitePeer
	{
	public:
		void start()
		{
			m_peer = std::make_unique<Peer>();
			m_failure = m_peer->start();
			if (m_failure.empty() && !m_peer->seed(ct5nFiles()))
				m_failure = std::string("could not seed ") + Peer::aeTitle + " with storescu";
		}
		void stop() { m_peer.reset(); }

		/// Empty while the peer runs, otherwise why it does not.
		std::string const& failure() const { return m_failure; }
		Peer* operator->() const { return m_peer.get(); }

	private:
		std::unique_ptr<Peer> m_peer;
		std::string m_failure = "the peer was not started";
	};
}
