// The watched DIMSE connection on its own, fed by the test over a socket pair.

#include <Dicom/DicomTransferWatch.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Tessaron;

namespace
{
	long long millisecondsSince(std::chrono::steady_clock::time_point start)
	{
		return static_cast<long long>(
		    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
	}

	// The rate floor holds over the last window of reading: a fast start (an association's
	// negotiation, the first PDUs) does not carry a drip that follows it, which it formerly did
	// for a whole second window. A flow above the floor is never given up.
	TEST(TransferWatch, RateFloorHoldsOverTheLastWindowAfterAFastStart)
	{
		struct Case
		{
			char const* name;
			int bytesPerSecond;  ///< after the first 20000 bytes, sent at once
			bool givenUp;        ///< within 3.5 s of reading, in a window of 2 s
		};
		Case const cases[] = {{"drip", 200, true}, {"flow above the floor", 4000, false}};
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.name);
			int sides[2] = {-1, -1};
			ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sides), 0);
			TransferBounds bounds;
			bounds.stall = std::chrono::seconds(10);
			bounds.lowSpeedTime = std::chrono::seconds(2);
			TransferWatch watch(bounds, nullptr);
			std::unique_ptr<DcmTransportConnection> connection(watch.createConnection(sides[0], OFFalse));

			std::atomic<bool> stop{false};
			std::thread sender([&] {
				std::vector<char> const start(20000, 'x');
				::send(sides[1], start.data(), start.size(), MSG_NOSIGNAL);
				std::vector<char> const piece(static_cast<std::size_t>(c.bytesPerSecond) / 20, 'y');  // every 50 ms
				while (!stop)
				{
					std::this_thread::sleep_for(std::chrono::milliseconds(50));
					::send(sides[1], piece.data(), piece.size(), MSG_NOSIGNAL);
				}
			});

			auto const begin = std::chrono::steady_clock::now();
			char buffer[65536];
			long long endedMs = -1;
			while (millisecondsSince(begin) < 3500)
				if (connection->read(buffer, sizeof(buffer)) < 0)
				{
					endedMs = millisecondsSince(begin);
					break;
				}
			stop = true;
			sender.join();
			connection.reset();
			::close(sides[1]);

			if (!c.givenUp)
			{
				EXPECT_EQ(endedMs, -1) << watch.problem();
				EXPECT_EQ(watch.problem(), "");
				continue;
			}
			// The window is measured to a slice of 100 ms; the former one ended only at 4 s.
			EXPECT_GE(endedMs, 2000);
			EXPECT_LT(endedMs, 3000);
			EXPECT_NE(watch.problem().find("less than 1024 bytes per second"), std::string::npos) << watch.problem();
		}
	}
}
