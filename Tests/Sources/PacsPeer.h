#pragma once

// A throw-away Orthanc on free loopback ports for the PACS tests, started by the shared peer
// script and stopped by its PID. Tests skip when the script or Orthanc is not installed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace PacsTest
{
	inline std::string peerScript(char const* name)
	{
		return std::string(TESSARON_SOURCE_DIR "/../shared/peers/") + name;
	}

	/// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice for port 0).
	inline unsigned int freePort()
	{
		int fd = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = 0;
		socklen_t length = sizeof(address);
		unsigned int port = 0;
		if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
		    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
			port = ntohs(address.sin_port);
		::close(fd);
		return port;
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

	/// One Orthanc with AE "ORTHANC" that knows the client AE "TESTSCU" at 127.0.0.1:clientPort.
	class OrthancPeer
	{
	public:
		OrthancPeer() = default;
		OrthancPeer(OrthancPeer const&) = delete;
		OrthancPeer& operator=(OrthancPeer const&) = delete;
		~OrthancPeer() { stop(); }

		/// Empty on success, otherwise why the peer is unavailable.
		std::string start()
		{
			std::string const script = peerScript("start-orthanc.sh");
			if (!std::filesystem::exists(script))
				return "peer script " + script + " not found";
			if (!std::filesystem::exists("/usr/sbin/Orthanc"))
				return "Orthanc is not installed";
			std::string pattern = std::filesystem::temp_directory_path().string() + "/pacs-orthanc-XXXXXX";
			if (!::mkdtemp(pattern.data()))
				return "no temporary folder";
			m_dir = pattern;
			for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt)
			{
				port = freePort();
				httpPort = freePort();
				clientPort = freePort();
				int code = 0;
				std::string output = run("TCP_NODELAY=1 CLIENT_PORT=" + std::to_string(clientPort) + " " + script + " " +
				                             std::to_string(port) + " " + std::to_string(httpPort) + " '" + m_dir + "' 2>/dev/null",
				                         &code);
				if (code == 0)
					m_pid = std::atoi(output.c_str());
			}
			return m_pid > 0 ? std::string() : "Orthanc did not start";
		}

		void stop()
		{
			if (m_pid > 0)
			{
				::kill(m_pid, SIGTERM);
				for (int i = 0; i < 100 && ::kill(m_pid, 0) == 0; ++i)
					std::this_thread::sleep_for(std::chrono::milliseconds(50));
				m_pid = 0;
			}
			if (!m_dir.empty())
			{
				std::error_code ignored;
				std::filesystem::remove_all(m_dir, ignored);
				m_dir.clear();
			}
		}

		/// Sends files with DCMTK's storescu; true on success.
		bool seed(std::vector<std::string> const& files) const
		{
			std::string command = "TCP_NODELAY=1 storescu -aec ORTHANC 127.0.0.1 " + std::to_string(port);
			for (auto const& file : files)
				command += " '" + file + "'";
			int code = 0;
			run(command + " >/dev/null 2>&1", &code);
			return code == 0;
		}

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
		std::string m_dir;
	};

	inline std::string const ct5nDir = "/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests/98892001/CT5N/";
	inline std::vector<std::string> ct5nFiles()
	{
		return {ct5nDir + "2062", ct5nDir + "2392", ct5nDir + "2693", ct5nDir + "3023", ct5nDir + "3353"};
	}
	inline std::string const ct5nStudy = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.1";
	inline std::string const ct5nSeries = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.6";

	/// The Orthanc a whole test suite shares, seeded with the five-slice CT series: fixtures call
	/// start() from SetUpTestSuite and stop() from TearDownTestSuite. Not thread-safe.
	class SeededSuitePeer
	{
	public:
		void start()
		{
			m_peer = std::make_unique<OrthancPeer>();
			m_skipReason = m_peer->start();
			if (m_skipReason.empty() && !m_peer->seed(ct5nFiles()))
				m_skipReason = "could not seed Orthanc with storescu";
		}
		void stop() { m_peer.reset(); }

		/// Empty while the peer runs, otherwise why the tests skip.
		std::string const& skipReason() const { return m_skipReason; }
		OrthancPeer* operator->() const { return m_peer.get(); }

	private:
		std::unique_ptr<OrthancPeer> m_peer;
		std::string m_skipReason;
	};
}
