// `tessaron find` against the project's own Orthanc peer, seeded with two studies (the five-slice
// CT of pydicom's test files and the bundled sample series): the listing through C-FIND and
// through the DICOMweb searches, as text and JSON, narrowed to one study; locations it refuses and
// a peer that does not answer; de-identified listings, and what a profile keeps out of the log.

#include <Sources/PacsPeer.h>
#include <Support/TestMaterial.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	std::string const dicomPlugin = TESSARON_DICOM_PLUGIN;
	std::string const sampleStudy = "2.25.243925345840460599908334692236140297969";
	std::string const sampleSeries = "2.25.45380411664673671517474639389820308049";

	std::vector<std::string> sampleFiles()
	{
		std::vector<std::string> files;
		for (auto const& entry : fs::directory_iterator(fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT"))
			files.push_back(entry.path().string());
		return files;
	}

	class TessaronFind : public testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			peer = new PacsTest::OrthancPeer();
			failure = peer->start();
			if (failure.empty() && !(peer->seed(PacsTest::ct5nFiles()) && peer->seed(sampleFiles())))
				failure = "could not seed Orthanc with storescu";
		}
		static void TearDownTestSuite()
		{
			delete peer;
			peer = nullptr;
		}
		void SetUp() override { ASSERT_EQ(failure, "") << "the Orthanc peer did not start"; }

		Tessaron::TestSupport::ToolResult run(std::vector<std::string> args)
		{
			args.insert(args.begin(), {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin", dicomPlugin, "-q"});
			return Tessaron::TestSupport::runTool(args, {"TCP_NODELAY=1"});
		}

		static std::string pacsUrl() { return "pacs://127.0.0.1:" + std::to_string(peer->port) + "/" + PacsTest::OrthancPeer::aeTitle; }
		static std::string webUrl() { return "http://127.0.0.1:" + std::to_string(peer->httpPort) + "/dicom-web"; }

		static PacsTest::OrthancPeer* peer;
		static std::string failure;
		Tessaron::TestSupport::TempFolder folder{"tessaron-find"};
	};

	PacsTest::OrthancPeer* TessaronFind::peer = nullptr;
	std::string TessaronFind::failure = "the peer was not started";

	/// The study of that UID in a `find --json` listing, with its patient; null when absent.
	nlohmann::json const* studyIn(nlohmann::json const& listing, std::string const& uid, nlohmann::json const** patient = nullptr)
	{
		for (auto const& p : listing["patients"])
			for (auto const& s : p["studies"])
				if (s["StudyInstanceUID"] == uid)
				{
					if (patient)
						*patient = &p;
					return &s;
				}
		return nullptr;
	}
}

// The same listing through C-FIND and through the DICOMweb searches: both studies with their
// patient, dates, descriptions, modalities and counts, and each study's one series.
TEST_F(TessaronFind, ListsTheSeededStudiesAndSeriesThroughCFindAndDicomWeb)
{
	for (std::string const& location : {pacsUrl(), webUrl()})
	{
		SCOPED_TRACE(location);
		auto const r = run({"find", location, "--json"});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		auto const listing = nlohmann::json::parse(r.output);
		EXPECT_EQ(listing["location"], location);
		ASSERT_EQ(listing["patients"].size(), 2u) << listing.dump(1);

		nlohmann::json const* patient = nullptr;
		nlohmann::json const* study = studyIn(listing, PacsTest::ct5nStudy, &patient);
		ASSERT_TRUE(study) << listing.dump(1);
		EXPECT_EQ((*patient)["PatientID"], "98890234");
		EXPECT_EQ((*study)["StudyDate"], "20010101");
		EXPECT_EQ((*study)["ModalitiesInStudy"], "CT");
		EXPECT_EQ((*study)["NumberOfStudyRelatedSeries"], 1);
		EXPECT_EQ((*study)["NumberOfStudyRelatedInstances"], 5);
		ASSERT_EQ((*study)["series"].size(), 1u);
		nlohmann::json const& series = (*study)["series"][0];
		EXPECT_EQ(series["SeriesInstanceUID"], PacsTest::ct5nSeries);
		EXPECT_EQ(series["SeriesNumber"], 5);
		EXPECT_EQ(series["Modality"], "CT");
		EXPECT_EQ(series["SeriesDescription"], "SmartScore - Gated 0.5 sec");
		EXPECT_EQ(series["NumberOfSeriesRelatedInstances"], 5);

		study = studyIn(listing, sampleStudy, &patient);
		ASSERT_TRUE(study) << listing.dump(1);
		EXPECT_EQ((*patient)["PatientName"], "Phantom^Synthetic");
		EXPECT_EQ((*patient)["PatientID"], "SYNTH0001");
		EXPECT_EQ((*study)["StudyDate"], "20240102");
		EXPECT_EQ((*study)["StudyDescription"], "Synthetic phantom");
		EXPECT_EQ((*study)["NumberOfStudyRelatedInstances"], 8);
		ASSERT_EQ((*study)["series"].size(), 1u);
		EXPECT_EQ((*study)["series"][0]["SeriesInstanceUID"], sampleSeries);
		EXPECT_EQ((*study)["series"][0]["SeriesDescription"], "Synthetic CT phantom");
		EXPECT_EQ((*study)["series"][0]["NumberOfSeriesRelatedInstances"], 8);
	}
}

TEST_F(TessaronFind, PrintsTheListingAsText)
{
	auto const r = run({"find", pacsUrl()});
	ASSERT_EQ(r.exitCode, 0) << r.combined();
	EXPECT_EQ(r.output, "Found 2 patients, 2 studies, 2 series at " + pacsUrl() +
	                        "\n"
	                        "Patient \"Doe^Peter\" ID 98890234\n"
	                        "  Study " + PacsTest::ct5nStudy + " 20010101 CT, 1 series, 5 instances\n"
	                        "    Series " + PacsTest::ct5nSeries + " number 5 CT 20010101 \"SmartScore - Gated 0.5 sec\", 5 instances\n"
	                        "Patient \"Phantom^Synthetic\" ID SYNTH0001\n"
	                        "  Study " + sampleStudy + " 20240102 \"Synthetic phantom\" CT, 1 series, 8 instances\n"
	                        "    Series " + sampleSeries + " number 1 CT \"Synthetic CT phantom\", 8 instances\n");
}

// "?study=" (and, on DICOMweb, a path ending in /studies/UID) lists that study's series only.
TEST_F(TessaronFind, StudyQueryNarrowsTheListingToThatStudy)
{
	for (std::string const& location : {pacsUrl() + "?study=" + sampleStudy, webUrl() + "?study=" + sampleStudy,
	                                     webUrl() + "/studies/" + sampleStudy})
	{
		SCOPED_TRACE(location);
		auto const r = run({"find", location, "--json"});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		auto const listing = nlohmann::json::parse(r.output);
		ASSERT_EQ(listing["patients"].size(), 1u) << listing.dump(1);
		ASSERT_EQ(listing["patients"][0]["studies"].size(), 1u) << listing.dump(1);
		auto const& study = listing["patients"][0]["studies"][0];
		EXPECT_EQ(study["StudyInstanceUID"], sampleStudy);
		ASSERT_EQ(study["series"].size(), 1u);
		EXPECT_EQ(study["series"][0]["SeriesInstanceUID"], sampleSeries);
	}

	auto const none = run({"find", pacsUrl() + "?study=1.2.3.4.5.6"});
	EXPECT_EQ(none.exitCode, 0) << none.combined();
	EXPECT_EQ(none.output, "Found 0 patients, 0 studies, 0 series at " + pacsUrl() + "?study=1.2.3.4.5.6\n");
}

// Locations find cannot list exit 2 with one line; a PACS that does not answer exits 1. (Local
// locations are listed; see FindFilesCommandTest.)
TEST_F(TessaronFind, RefusedLocationsExitTwoAndUnreachablePeersOne)
{
	struct Case
	{
		std::vector<std::string> args;
		int exitCode;
		std::string message;
	};
	unsigned int const closed = PacsTest::freePort();
	Case const cases[] = {
	    {{"find"}, 2, "tessaron find: no location given"},
	    {{"find", "ftp://127.0.0.1/x"}, 2, "tessaron find: cannot list ftp://127.0.0.1/x: give a file, a folder, a DICOMDIR, pacs://"},
	    {{"find", "pacs://127.0.0.1:104"}, 2, "tessaron find: Malformed PACS url: pacs://127.0.0.1:104"},
	    {{"find", "pacs://127.0.0.1:0/AE"}, 2, "tessaron find: The pacs URL pacs://127.0.0.1:0/AE has port 0 (expected"},
	    {{"find", "pacs://127.0.0.1/AE"}, 2, "tessaron find: The pacs URL pacs://127.0.0.1/AE has no port (expected"},
	    {{"find", pacsUrl(), "--frobnicate"}, 2, "tessaron find: unknown option --frobnicate"},
	    {{"find", pacsUrl(), webUrl()}, 2, "tessaron find: unexpected argument"},
	    {{"find", "pacs://127.0.0.1:" + std::to_string(closed) + "/NOBODY"}, 1,
	     "tessaron find: could not list pacs://127.0.0.1:" + std::to_string(closed) + "/NOBODY: Could not negotiate association"},
	    {{"find", "http://127.0.0.1:" + std::to_string(closed) + "/dicom-web"}, 1,
	     "tessaron find: could not list http://127.0.0.1:" + std::to_string(closed) + "/dicom-web: Could not get "},
	    {{"find", webUrl() + "/studies/1.2.3/series/4.5.6"}, 2, "tessaron find: The URL " + webUrl() + "/studies/1.2.3/series/4.5.6 names more"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(testing::PrintToString(c.args));
		auto const r = run(c.args);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.combined();
		EXPECT_EQ(r.output, "");
		auto const lines = r.linesContaining("tessaron find:");
		ASSERT_EQ(lines.size(), 1u) << r.errorOutput;
		EXPECT_EQ(lines[0].rfind(c.message, 0), 0u) << lines[0];
	}
}

// Saving back (one instance per slice) to the PACS a series came from: with --new-series the copies
// form a series of their own next to the source's, which keeps its instances; without it they join
// the source's series.
TEST_F(TessaronFind, SavingBackWithNewSeriesKeepsTheSourceSeriesApart)
{
	PacsTest::OrthancPeer own;
	ASSERT_EQ(own.start(), "");
	ASSERT_TRUE(own.seed(sampleFiles()));
	std::string const pacs = "pacs://127.0.0.1:" + std::to_string(own.port) + "/" + PacsTest::OrthancPeer::aeTitle;
	std::string const sample = (fs::path(TESSARON_SOURCE_DIR) / "Data" / "SampleCT").string();

	auto const saved = run({"save", sample, pacs, "--folder", "--new-series"});
	ASSERT_EQ(saved.exitCode, 0) << saved.combined();
	std::string const marker = " as the new series ";
	auto const at = saved.output.find(marker);
	ASSERT_NE(at, std::string::npos) << saved.output;
	std::string const newSeries = saved.output.substr(at + marker.size(), saved.output.find('\n', at) - at - marker.size());

	auto seriesOfStudy = [&] {
		auto const r = run({"find", pacs + "?study=" + sampleStudy, "--json"});
		EXPECT_EQ(r.exitCode, 0) << r.combined();
		std::map<std::string, int> counts;
		if (r.exitCode != 0)
			return counts;
		auto const listing = nlohmann::json::parse(r.output);
		for (auto const& s : listing["patients"][0]["studies"][0]["series"])
			counts[s["SeriesInstanceUID"]] = s["NumberOfSeriesRelatedInstances"];
		return counts;
	};
	EXPECT_EQ(seriesOfStudy(), (std::map<std::string, int>{{sampleSeries, 8}, {newSeries, 8}}));

	auto const joined = run({"save", sample, pacs, "--folder"});
	ASSERT_EQ(joined.exitCode, 0) << joined.combined();
	EXPECT_EQ(seriesOfStudy(), (std::map<std::string, int>{{sampleSeries, 16}, {newSeries, 8}}));
}

namespace
{
	/// Values of the two seeded studies that a de-identified listing, load or log must not show.
	std::vector<std::string> realValues()
	{
		return {"Doe^Peter", "98890234", "Phantom^Synthetic", "SYNTH0001", PacsTest::ct5nStudy, PacsTest::ct5nSeries,
		        sampleStudy, sampleSeries};
	}
}

// Under the strict profile the DICOMweb listing is de-identified as the C-FIND one is: numbered
// patients, no real name, ID or UID.
TEST_F(TessaronFind, StrictProfileDeidentifiesTheListingOnBothRoads)
{
	for (std::string const& location : {pacsUrl(), webUrl()})
	{
		SCOPED_TRACE(location);
		auto const r = run({"--setting", "anonymisePatients=Strict", "find", location, "--json"});
		ASSERT_EQ(r.exitCode, 0) << r.combined();
		for (std::string const& value : realValues())
			EXPECT_EQ(r.output.find(value), std::string::npos) << value << " in " << r.output;
		auto const listing = nlohmann::json::parse(r.output);
		ASSERT_EQ(listing["patients"].size(), 2u) << listing.dump(1);
		for (auto const& patient : listing["patients"])
		{
			EXPECT_EQ(patient["PatientName"].get<std::string>().rfind("Patient ", 0), 0u) << patient.dump(1);
			ASSERT_EQ(patient["studies"].size(), 1u);
			EXPECT_EQ(patient["studies"][0]["series"].size(), 1u);
		}
	}
}

// With DCMTK's log at Trace and the host's at Trace, nothing of the patient reaches stderr while a
// profile is on: DCMTK is held at Info (said once), on the C-FIND, DICOMweb and file roads.
// Credentials given in a DICOMweb location are not printed either, not even on the "source:" line.
TEST_F(TessaronFind, NoPatientValueOrPasswordIsPrintedUnderAProfile)
{
	std::string const withCredentials = "http://someone:Pa55word@127.0.0.1:" + std::to_string(peer->httpPort) + "/dicom-web";
	std::vector<std::vector<std::string>> const commands = {
	    {"find", pacsUrl()},
	    {"find", withCredentials},
	    {"load", PacsTest::ct5nDir},
	    {"load", pacsUrl() + "?study=" + PacsTest::ct5nStudy + "&cget-retrieve=1"},
	    {"load", withCredentials + "/studies/" + PacsTest::ct5nStudy},
	};
	for (char const* profile : {"Strict", "Relaxed"})
		for (auto const& command : commands)
		{
			SCOPED_TRACE(std::string(profile) + " " + testing::PrintToString(command));
			std::vector<std::string> args = {TESSARON_APP_EXECUTABLE, "--settings", (folder / "settings.json").string(), "--plugin",
			                                 dicomPlugin, "-vv", "--setting", std::string("anonymisePatients=") + profile,
			                                 "--setting", "dcmtkLogLevel=Trace"};
			args.insert(args.end(), command.begin(), command.end());
			auto const r = Tessaron::TestSupport::runTool(args, {"TCP_NODELAY=1"});
			ASSERT_EQ(r.exitCode, 0) << r.combined();
			for (std::string const& value : {std::string("Doe^Peter"), std::string("Doe Peter"), std::string("98890234"),
			                                 std::string("Pa55word")})
				EXPECT_EQ(r.combined().find(value), std::string::npos) << value << " in " << r.combined();
			EXPECT_EQ(r.linesContaining("DCMTK's log level is held at Info").size(), 1u) << r.errorOutput;
			if (command.front() == "load")
			{
				EXPECT_FALSE(r.linesContaining("source: ").empty()) << r.output;
			}
		}
}
