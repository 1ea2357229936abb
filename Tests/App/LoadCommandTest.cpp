// The command-line host with the DICOM plug-in: listing its algorithms and loading a generated
// CT folder in text and JSON form.

#include <Sources/PacsPeer.h>
#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Tessaron::TestSupport::SeriesSpec;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;

	class TessaronLoad : public testing::Test
	{
	protected:
		Tessaron::TestSupport::ToolResult run(std::vector<std::string> args, std::vector<std::string> environment = {})
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string()});
			environment.push_back("TCP_NODELAY=1");
			return Tessaron::TestSupport::runTool(args, environment);
		}

		Tessaron::TestSupport::TempFolder folder{"tessaron-load"};
	};
}

TEST_F(TessaronLoad, AlgorithmsListsTheDicomReadersOfTheDefaultPlugin)
{
	// Without --plugin and TESSARON_PLUGIN_PATH the App takes the DICOM plug-in of its own build.
	auto r = Tessaron::TestSupport::runTool({"/bin/sh", "-c", "unset TESSARON_PLUGIN_PATH; exec \"$0\" --settings \"$1\" algorithms",
	                                         TESSARON_APP_EXECUTABLE, (folder / "settings.json").string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_EQ(r.output.rfind("DICOM.RTStructureToLabelMap  \"Segmentation;Convert RTStructureSet to LabelMap\"\n"
	                         "DICOM.LabelMapToRTStructure  \"Segmentation;Convert LabelMap to RTStructureSet\"\n"
	                         "DICOM.DicomIOAlgorithmFile  \"IO;DICOM File\"  IO\n"
	                         "DICOM.DicomIOAlgorithmFolder  \"IO;DICOM Folder\"  IO\n"
	                         "DICOM.DicomIOAlgorithmBrowser  \"IO;Scan for DICOM Files\"  IO\n",
	                         0),
	          0u)
	    << r.output;
}

TEST_F(TessaronLoad, PrintsWhatAFolderGave)
{
	SeriesSpec spec = SeriesSpec::ct(12, 10, 3);
	Tessaron::TestSupport::writeSeries(spec, folder / "ct");

	auto r = run({"--plugin", dicomPlugin, "load", (folder / "ct").string()});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	EXPECT_EQ(r.output.rfind("Loaded 1 item from " + (folder / "ct").string() + " with DICOM.DicomIOAlgorithmFolder (status 0)\n[0] VOLUME CT", 0), 0u)
	    << r.output;
	for (char const* text : {"image 0: int16 10x12x3, 1 channel, spacing 0.5 0.5 2 mm", "matrix: [1 0 0 ",
	                         "DataSourceComponent", "ImageInfoDataComponent", "Dicom::TagStoreDataComponent",
	                         "Dicom::SourceInfoComponent", "?series=" })
		EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;

	r = run({"--plugin", dicomPlugin, "load", (folder / "ct").string(), "--json", "--set", "reconstructVolume=false",
	         "--tag", "PatientName=Doe^Jane"});
	ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
	auto const json = nlohmann::json::parse(r.output);
	EXPECT_EQ(json["status"], 0);
	EXPECT_EQ(json["cancelled"], false);
	EXPECT_EQ(json["algorithm"], "DICOM.DicomIOAlgorithmFolder");
	ASSERT_EQ(json["items"].size(), 1u);
	auto const& item = json["items"][0];
	EXPECT_EQ(item["kind"], "IMAGE_SET");
	EXPECT_EQ(item["modality"], "CT");
	ASSERT_EQ(item["images"].size(), 3u);
	EXPECT_EQ(item["images"][0]["size"], nlohmann::json::array({10, 12, 1}));
	EXPECT_EQ(item["images"][0]["pixelType"], "int16");
	EXPECT_NEAR(item["images"][2]["matrix"][2][3].get<double>(), spec.imagePosition(2).z(), 1e-6);
	EXPECT_EQ(item["sources"][0]["algorithm"], "DICOM.DicomIOAlgorithmFolder");
}

TEST_F(TessaronLoad, ReportsNothingLoadedUnknownAlgorithmsAndBadArguments)
{
	auto r = run({"--plugin", dicomPlugin, "load", (folder / "missing").string()});
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_NE(r.output.find("Loaded 0 items"), std::string::npos) << r.output;
	EXPECT_NE(r.errorOutput.find("nothing was loaded"), std::string::npos) << r.errorOutput;

	r = run({"--plugin", dicomPlugin, "load", folder.path().string(), "--algorithm", "DICOM.NoSuchReader"});
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_NE(r.errorOutput.find("no algorithm DICOM.NoSuchReader"), std::string::npos) << r.errorOutput;

	for (auto const& args : std::vector<std::vector<std::string>>{{"load"},
	                                                              {"load", "a", "b"},
	                                                              {"load", "a", "--set", "novalue"},
	                                                              {"load", "a", "--frobnicate"}})
	{
		std::vector<std::string> full{"--plugin", dicomPlugin};
		full.insert(full.end(), args.begin(), args.end());
		EXPECT_EQ(run(full).exitCode, 2) << testing::PrintToString(args);
	}

	r = run({"--plugin", dicomPlugin, "load", folder.path().string(), "--set", "noSuchParameter=1"});
	EXPECT_EQ(r.exitCode, 2);
	EXPECT_NE(r.errorOutput.find("has no parameter noSuchParameter"), std::string::npos) << r.errorOutput;
}

TEST_F(TessaronLoad, PacsSeriesThatDoesNotArriveWholeExitsWithFailure)
{
	PacsTest::DcmqrscpPeer peer;
	std::string const why = peer.start();
	ASSERT_EQ(why, "");
	ASSERT_TRUE(peer.seed(PacsTest::ct5nFiles()));
	// The archive still lists the instance, so the C-FIND finds five; its file is gone.
	std::vector<fs::path> stored;
	for (auto const& entry : fs::directory_iterator(peer.folder() / "storage"))
		if (entry.path().extension() == ".dcm")
			stored.push_back(entry.path());
	ASSERT_EQ(stored.size(), 5u);
	fs::remove(stored.front());

	nlohmann::json client = nlohmann::json::array();
	client.push_back({{"name", "pacsClientAe"}, {"kind", "string"}, {"value", "TESTSCU"}});
	client.push_back({{"name", "pacsClientPort"}, {"kind", "unsigned"}, {"value", peer.clientPort}});
	nlohmann::json settings = {{"format", 1},
	                           {"versions", nlohmann::json::object()},
	                           {"settings", {{{"name", "Tessaron::DicomPluginSettings"}, {"params", client}}}}};
	std::ofstream(folder / "settings.json") << settings.dump();

	std::string const url = "pacs://127.0.0.1:" + std::to_string(peer.port) + "/" + PacsTest::DcmqrscpPeer::aeTitle +
	                        "?study=" + PacsTest::ct5nStudy + "&series=" + PacsTest::ct5nSeries;
	auto r = run({"--plugin", dicomPlugin, "load", url});
	EXPECT_EQ(r.exitCode, 1) << r.output << r.errorOutput;
	EXPECT_NE(r.output.find("Loaded 0 items"), std::string::npos) << r.output;
	EXPECT_NE(r.errorOutput.find("failed: 4 of 5 instances arrived (final status 0xb000)"), std::string::npos) << r.errorOutput;
}
