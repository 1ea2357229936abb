#pragma once

// A proxy that holds back the instances a DIMSE peer sends, for the tests of slow and stalled
// transfers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace PacsTest
{
	/// A loopback proxy in front of a peer that passes everything at once except the long P-DATA
	/// PDUs (over 1000 bytes: instances, not commands) that go in the held direction, which it
	/// passes on at `bytesPerSecond` (0: not at all, a stall). Held from the peer, it slows what a
	/// C-GET brings; held towards the peer (a C-MOVE listener behind the proxy, the delivering
	/// peer as the proxy's client), it slows the C-STORE sub-operations of a C-MOVE. One
	/// connection at a time; a connection ends when either side closes it, the proxy when it is
	/// destroyed.
	class DrippingProxy
	{
	public:
		enum Held
		{
			FromPeer,
			ToPeer,
		};

		/// Listens on `listenPort` (0: a free one, see `port`).
		explicit DrippingProxy(unsigned int peerPort, Held held = FromPeer, int bytesPerSecond = 200, unsigned int listenPort = 0)
		    : m_peerPort(peerPort)
		    , m_held(held)
		    , m_bytesPerSecond(bytesPerSecond)
		{
			m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
			int const reuse = 1;
			::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
			sockaddr_in address = loopback(listenPort);
			EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
			EXPECT_EQ(::listen(m_listen, 4), 0);
			socklen_t length = sizeof(address);
			::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
			port = ntohs(address.sin_port);
			m_thread = std::thread([this] { run(); });
		}
		~DrippingProxy()
		{
			m_stop = true;
			m_thread.join();
			::close(m_listen);
		}

		unsigned int port = 0;

	private:
		/// The bytes of one direction, PDU by PDU.
		struct Stream
		{
			int from;
			int to;
			bool held;
			std::vector<char> pending;  ///< received, not yet passed on
			std::size_t pduLeft = 0;    ///< bytes of the current PDU still to pass on
			bool paced = false;         ///< whether the current PDU is held back
			std::chrono::steady_clock::time_point lastDrip{};
		};

		static sockaddr_in loopback(unsigned int port)
		{
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = htons(static_cast<std::uint16_t>(port));
			return address;
		}

		void run()
		{
			while (!m_stop)
			{
				pollfd waiting{m_listen, POLLIN, 0};
				if (::poll(&waiting, 1, 50) <= 0)
					continue;
				int const client = ::accept(m_listen, nullptr, nullptr);
				int const peer = ::socket(AF_INET, SOCK_STREAM, 0);
				sockaddr_in address = loopback(m_peerPort);
				if (client >= 0 && ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
					serve(client, peer);
				::close(peer);
				if (client >= 0)
					::close(client);
			}
		}

		/// Passes bytes both ways until a side closes.
		void serve(int client, int peer)
		{
			Stream streams[2] = {{client, peer, m_held == ToPeer}, {peer, client, m_held == FromPeer}};
			while (!m_stop)
			{
				pollfd sides[2] = {{client, POLLIN, 0}, {peer, POLLIN, 0}};
				::poll(sides, 2, 20);
				for (int side = 0; side < 2; ++side)
					if ((sides[side].revents && !receive(streams[side])) || !pass(streams[side]))
						return;
			}
		}

		/// False when the sending side closed.
		static bool receive(Stream& stream)
		{
			char buffer[65536];
			ssize_t const got = ::recv(stream.from, buffer, sizeof(buffer), 0);
			if (got <= 0)
				return false;
			stream.pending.insert(stream.pending.end(), buffer, buffer + got);
			return true;
		}

		/// Passes on what the stream's pace allows; false when the receiving side is gone.
		bool pass(Stream& stream)
		{
			if (stream.pduLeft == 0 && stream.pending.size() >= 6)
			{
				auto const byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(stream.pending[i])); };
				std::uint32_t const length = byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5);
				stream.pduLeft = 6 + length;
				stream.paced = stream.held && stream.pending[0] == 0x04 && length > 1000;
				stream.lastDrip = std::chrono::steady_clock::now();
			}
			std::size_t allowed = std::min(stream.pending.size(), stream.pduLeft);
			if (stream.paced)
			{
				auto const now = std::chrono::steady_clock::now();
				auto const earned = static_cast<std::size_t>(
				    std::chrono::duration_cast<std::chrono::milliseconds>(now - stream.lastDrip).count() * m_bytesPerSecond / 1000);
				allowed = std::min(allowed, earned);
				if (allowed > 0)
					stream.lastDrip = now;
			}
			if (allowed == 0)
				return true;
			if (::send(stream.to, stream.pending.data(), allowed, MSG_NOSIGNAL) != static_cast<ssize_t>(allowed))
				return false;
			stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<std::ptrdiff_t>(allowed));
			stream.pduLeft -= allowed;
			return true;
		}

		unsigned int m_peerPort;
		Held m_held;
		int m_bytesPerSecond;
		int m_listen = -1;
		std::atomic<bool> m_stop{false};
		std::thread m_thread;
	};
}
