// `tessaron load` from the project's own Orthanc peer with the client side given only by
// `--setting` options: C-MOVE to the client AE the peer knows, and C-GET, which needs neither a
// listener nor a client the peer knows. The settings file named by --settings does not exist and
// must not be created by such a run.

#include <Sources/PacsPeer.h>
#include <Support/TestMaterial.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	class TessaronPacsSetting : public testing::Test
	{
	protected:
		static void SetUpTestSuite() { peer.start(); }
		static void TearDownTestSuite() { peer.stop(); }
		void SetUp() override { ASSERT_EQ(peer.failure(), "") << "the Orthanc peer did not start"; }

		/// Runs the host with a settings file that does not exist and the given `--setting` options.
		Tessaron::TestSupport::ToolResult load(std::vector<std::string> const& settings, std::string const& location)
		{
			std::vector<std::string> args{TESSARON_APP_EXECUTABLE, "--plugin", dicomPlugin, "--settings", settingsFile.string(), "-q"};
			for (std::string const& setting : settings)
				args.insert(args.end(), {"--setting", setting});
			args.insert(args.end(), {"load", location, "--json"});
			return Tessaron::TestSupport::runTool(args, {"TCP_NODELAY=1"});
		}

		static std::string seriesLocation()
		{
			return "pacs://127.0.0.1:" + std::to_string(peer->port) + "/" + PacsTest::OrthancPeer::aeTitle + "?study=" +
			       PacsTest::ct5nStudy + "&series=" + PacsTest::ct5nSeries;
		}

		/// The five-slice CT series as the peer's instances describe it, as one loaded volume.
		static void expectTheSeededSeries(Tessaron::TestSupport::ToolResult const& r)
		{
			ASSERT_EQ(r.exitCode, 0) << r.combined();
			auto const listing = nlohmann::json::parse(r.output);
			ASSERT_EQ(listing["items"].size(), 1u) << listing.dump(1);
			auto const& item = listing["items"][0];
			EXPECT_EQ(item["header"]["SeriesInstanceUID"], PacsTest::ct5nSeries);
			EXPECT_EQ(item["header"]["PatientID"], "98890234");
			ASSERT_EQ(item["images"].size(), 1u);
			EXPECT_EQ(item["images"][0]["size"], nlohmann::json::parse("[16, 16, 5]"));
			EXPECT_EQ(item["images"][0]["values"]["min"], -888.0);
			EXPECT_EQ(item["images"][0]["values"]["max"], 85.0);
		}

		static PacsTest::SeededSuitePeer<PacsTest::OrthancPeer> peer;
		Tessaron::TestSupport::TempFolder folder{"tessaron-pacs-setting"};
		fs::path const settingsFile = folder / "settings.json";
	};

	PacsTest::SeededSuitePeer<PacsTest::OrthancPeer> TessaronPacsSetting::peer;
}

// The peer knows the client "TESTSCU" at its client port: those two settings alone make the
// C-MOVE work. A client AE the peer does not know is refused as move destination, so nothing
// loads: the value given on the command line is the one the request uses.
TEST_F(TessaronPacsSetting, LoadsBySeriesMoveWithClientSettingsOfThisRunOnly)
{
	std::string const port = "pacsClientPort=" + std::to_string(peer->clientPort);
	expectTheSeededSeries(load({"pacsClientAe=TESTSCU", port}, seriesLocation()));
	EXPECT_FALSE(fs::exists(settingsFile)) << "a setting of this run was written";

	auto const unknown = load({"pacsClientAe=NOTKNOWNSCU", port}, seriesLocation());
	EXPECT_EQ(unknown.exitCode, 1) << unknown.combined();
	EXPECT_FALSE(fs::exists(settingsFile)) << "a setting of this run was written";
	EXPECT_TRUE(fs::is_empty(folder.path()));
}

// C-GET brings the instances over the association the client opened: it loads while another
// socket holds the client port, with a client AE title the peer has never heard of, and reports
// nothing; C-MOVE with the same port fails.
TEST_F(TessaronPacsSetting, GetRetrievalNeedsNoListenerAndNoKnownClient)
{
	int const holder = ::socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(holder, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	address.sin_port = htons(static_cast<std::uint16_t>(peer->clientPort));
	bool const held = ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(holder, 4) == 0;
	if (!held)
		::close(holder);
	ASSERT_TRUE(held) << "could not hold the client port " << peer->clientPort;

	std::string const port = "pacsClientPort=" + std::to_string(peer->clientPort);
	auto const got = load({"pacsClientAe=NOTKNOWNSCU", port}, seriesLocation() + "&cget-retrieve=1");
	// The same client by C-MOVE: its listener cannot open the held port, so nothing arrives.
	auto const moved = load({"pacsClientAe=TESTSCU", port, "pacsConnectionTimeout=2"}, seriesLocation());
	::close(holder);

	expectTheSeededSeries(got);
	EXPECT_EQ(got.errorOutput, "");
	EXPECT_EQ(moved.exitCode, 1) << moved.combined();
	EXPECT_NE(moved.errorOutput.find("Address already in use"), std::string::npos) << moved.errorOutput;
	EXPECT_FALSE(fs::exists(settingsFile)) << "a setting of this run was written";
}
