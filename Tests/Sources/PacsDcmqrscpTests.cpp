// The DIMSE requester and "pacs" locations against DCMTK's dcmqrscp on loopback: a strict peer that
// checks the roles and presentation contexts it is offered where Orthanc lets them pass.

#include "DeidentificationCheck.h"
#include "PacsPeer.h"

#include <Dicom/DatasetCache.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <functional>
#include <mutex>
#include <atomic>
#include <set>

using namespace Tessaron;
using Tessaron::Dicom::DatasetCache;
using Tessaron::TestSupport::textOrAbsent;

namespace
{
	std::set<std::string> const ct5nInstances = {
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.12", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.13",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.15",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.16"};

	/// A second series of the CT5N study: copies of its first slices under new series and
	/// instance UIDs, written into `folder`; returns the files.
	std::vector<std::string> writeSecondSeries(std::filesystem::path const& folder, int count,
	                                           std::function<void(DcmDataset&, int)> const& change = {})
	{
		// Collects one path per written copy, in slice order.
		std::vector<std::string> files;
		for (int i = 0; i < count; ++i)
		{
			DcmFileFormat file;
			// Slice i of the CT5N files is the source of copy i, so `count` must not exceed the
			// number of those files; the callers use 2 and 5.
			EXPECT_TRUE(file.loadFile(PacsTest::ct5nFiles()[static_cast<std::size_t>(i)].c_str()).good());
			DcmDataset& dataset = *file.getDataset();
			// Every copy gets the one series UID held in `secondSeries`, so the copies form one
			// series beside the CT series in the same study.
			dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.77");
			// Instance UIDs count from 1, so a count of 2 gives the series UID plus ".1" and ".2",
			// the two UIDs StudyLocationLoadsEverySeries expects.
			dataset.putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.2.1143.77." + std::to_string(i + 1)).c_str());
			dataset.putAndInsertString(DCM_SeriesNumber, "77");
			// `change` runs after the UIDs are set, so it can override them;
			// MoveWhosePeerIsStoppedMidTransferFails uses it to give slice 2 an unknown character
			// set.
			if (change)
				change(dataset, i);
			// Files are named "second0", "second1" and so on inside `folder`; a second call on the
			// same folder overwrites them.
			std::string const name = (folder / ("second" + std::to_string(i))).string();
			// Saving in the dataset's original transfer syntax keeps the pixel encoding of the
			// source slice unchanged.
			EXPECT_TRUE(file.saveFile(name.c_str(), dataset.getOriginalXfer()).good());
			files.push_back(name);
		}
		return files;
	}
	// Must match the literal written into every copy by writeSecondSeries; the two change
	// together.
	std::string const secondSeries = "1.2.826.0.1.3680043.2.1143.77";

	// Reduces a load result to its SOP Instance UIDs so tests compare sets, ignoring order; a
	// dataset without the tag adds textOrAbsent's value for an absent tag.
	std::set<std::string> instancesOf(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
	{
		std::set<std::string> result;
		for (auto const& dataset : datasets)
			result.insert(textOrAbsent(*dataset, DCM_SOPInstanceUID));
		return result;
	}

	/// Collects the records of a cache; `onRecord` (may be empty) runs on the recording thread.
	struct CacheRecords
	{
		// The handler captures `this`, so a CacheRecords must outlive every load on its cache. It
		// appends under `mutex` because the cache may record from another thread.
		explicit CacheRecords(DatasetCache& cache, std::function<void(Dicom::Error const&)> onRecord = {})
		{
			cache.registerErrorHandler([this, onRecord](Dicom::Error const& error) {
				{
					std::lock_guard<std::mutex> lock(mutex);
					errors.push_back(error);
				}
				// `onRecord` runs after the lock is released, so a callback that blocks, like the
				// peer kill in MoveWhosePeerIsStoppedMidTransferFails, never holds the mutex.
				if (onRecord)
					onRecord(error);
			});
		}
		// Keeps only Failure records. Tests that allow other kinds of record, such as the
		// strict-profile ones, check this rather than `errors.empty()`.
		std::vector<Dicom::Error> failures()
		{
			std::lock_guard<std::mutex> lock(mutex);
			std::vector<Dicom::Error> result;
			for (auto const& error : errors)
				if (error.type == Dicom::Error::Failure)
					result.push_back(error);
			return result;
		}
		// Joins every record as "[type] message" lines, used only as the text of failed
		// expectations.
		std::string describe()
		{
			std::lock_guard<std::mutex> lock(mutex);
			std::string result;
			for (auto const& error : errors)
				result += "[" + std::to_string(error.type) + "] " + error.message + "\n";
			return result;
		}
		std::mutex mutex;
		std::vector<Dicom::Error> errors;
	};

	/// One dcmqrscp for the whole suite, seeded with the five-slice CT series and a second series
	/// of two slices in the same study.
	class PacsWithDcmqrscp : public ::testing::Test
	{
	protected:
		// Runs once before the suite's tests. Start and seed problems are kept as strings rather
		// than asserted, so each test's SetUp reports them.
		static void SetUpTestSuite()
		{
			s_peer.start();
			// The temporary folder lives until the end of this function, so seeding reads the
			// written copies while they still exist.
			TestSupport::TempFolder files("pacs-second-series");
			// The second series is seeded only when the peer started; otherwise the start failure
			// alone is reported.
			if (s_peer.failure().empty() && !s_peer->seed(writeSecondSeries(files.path(), 2)))
				s_secondSeriesFailure = "could not seed the second series";
		}
		static void TearDownTestSuite() { s_peer.stop(); }

		// Each test fails at once with a stored suite failure. Otherwise it points the requester
		// at client AE "TESTSCU" on the suite peer's client port, with a connection timeout of 10.
		void SetUp() override
		{
			if (!s_peer.failure().empty())
				GTEST_FAIL() << s_peer.failure();
			if (!s_secondSeriesFailure.empty())
				GTEST_FAIL() << s_secondSeriesFailure;
			set("pacsClientAe", std::string("TESTSCU"));
			set("pacsClientPort", s_peer->clientPort);
			set("pacsConnectionTimeout", 10);
		}

		// Writes `key` into the DicomPluginSettings section through m_settings. A later call in a
		// test overrides what SetUp wrote, as with "pacsClientAe" set to "STRANGER".
		template <class T>
		void set(std::string const& key, T const& value)
		{
			m_settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), key, value);
		}

		// Points at the suite peer on loopback under its AE title. The last argument is false here
		// and true in the C-GET test.
		static DicomPacsConfiguration record()
		{
			return DicomPacsConfiguration("127.0.0.1", static_cast<int>(s_peer->port), PacsTest::DcmqrscpPeer::aeTitle, false);
		}

		/// Every record of the requester; none is expected on these roads.
		static std::shared_ptr<std::vector<std::string>> collect(Dicom::ErrorRecorder& recorder)
		{
			auto messages = std::make_shared<std::vector<std::string>>();
			auto mutex = std::make_shared<std::mutex>();
			recorder.registerErrorHandler([messages, mutex](Dicom::Error const& error) {
				std::lock_guard<std::mutex> lock(*mutex);
				messages->push_back(error.message);
			});
			return messages;
		}

		static std::string location(std::string const& query, unsigned int port = 0)
		{
			return "pacs://127.0.0.1:" + std::to_string(port ? port : s_peer->port) + "/" + PacsTest::DcmqrscpPeer::aeTitle + "?" +
			       query;
		}
		static std::string seriesQuery() { return "study=" + PacsTest::ct5nStudy + "&series=" + PacsTest::ct5nSeries; }

		/// A peer of its own, seeded with `files`, that moves to the client port of the settings;
		/// `environment` goes to its start script.
		std::unique_ptr<PacsTest::DcmqrscpPeer> ownPeer(std::vector<std::string> environment, std::vector<std::string> const& files)
		{
			auto peer = std::make_unique<PacsTest::DcmqrscpPeer>();
			peer->environment = std::move(environment);
			std::string const why = peer->start();
			EXPECT_EQ(why, "");
			EXPECT_TRUE(why.empty() && peer->seed(files));
			set("pacsClientPort", peer->clientPort);
			return peer;
		}

		ScopedSettingsStore m_settings;
		static PacsTest::SeededSuitePeer<PacsTest::DcmqrscpPeer> s_peer;
		static std::string s_secondSeriesFailure;
	};
	PacsTest::SeededSuitePeer<PacsTest::DcmqrscpPeer> PacsWithDcmqrscp::s_peer;
	std::string PacsWithDcmqrscp::s_secondSeriesFailure;

	TEST_F(PacsWithDcmqrscp, EchoSucceeds)
	{
		// Uses one association request with no callbacks; the only result besides the return value
		// is whatever the requester records.
		DicomPacsCommunication pacs(record());
		auto messages = collect(pacs);
		EXPECT_TRUE(pacs.sendEchoRequest());
		// gtest evaluates the streamed message only when the expectation fails, so `front()` is
		// reached only when at least one message exists.
		EXPECT_TRUE(messages->empty()) << messages->front();
	}

	TEST_F(PacsWithDcmqrscp, FindDeliversEveryInstanceInBothModels)
	{
		// Runs the same instance-level query once per information model; SCOPED_TRACE labels any
		// failure with the model.
		for (auto model : {DicomPacsCommunication::StudyRootInformationModel, DicomPacsCommunication::PatientRootInformationModel})
		{
			SCOPED_TRACE(model);
			DicomPacsCommunication pacs(record());
			auto messages = collect(pacs);
			DcmDataset query;
			query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
			// Only the patient-root query carries a Patient ID, the key that model adds above the
			// study level; the study-root query does without it.
			if (model == DicomPacsCommunication::PatientRootInformationModel)
				query.putAndInsertString(DCM_PatientID, "98890234");
			query.putAndInsertString(DCM_StudyInstanceUID, PacsTest::ct5nStudy.c_str());
			query.putAndInsertString(DCM_SeriesInstanceUID, PacsTest::ct5nSeries.c_str());
			// The empty SOP Instance UID and Patient Name are return keys: each match must bring
			// back those values.
			query.putAndInsertString(DCM_SOPInstanceUID, "");
			query.putAndInsertString(DCM_PatientName, "");
			std::mutex mutex;
			std::set<std::string> instances;
			std::set<std::string> names;
			pacs.sendFindRequest(
			    model, query,
			    [&](std::unique_ptr<DcmDataset> match) {
				    // Matches can arrive on another thread, so both sets are filled under the
				    // test's own mutex.
				    std::lock_guard<std::mutex> lock(mutex);
				    instances.insert(textOrAbsent(*match, DCM_SOPInstanceUID));
				    names.insert(textOrAbsent(*match, DCM_PatientName));
			    },
			    nullptr);
			EXPECT_TRUE(messages->empty()) << messages->front();
			EXPECT_EQ(instances, ct5nInstances);
			// All five matches carry one patient name, so the set holds a single value.
			EXPECT_EQ(names, std::set<std::string>{"Doe^Peter"});
		}
	}

	// Several C-FINDs over one association, the next chosen from the answers of the last: the
	// study, then each of its series; after an abort nothing more is sent.
	TEST_F(PacsWithDcmqrscp, SeveralFindsOverOneAssociationAnswerInTurn)
	{
		DicomPacsCommunication pacs(record());
		auto messages = collect(pacs);
		std::vector<std::string> studies;
		std::set<std::string> series;
		std::vector<bool> answered;
		// The callback gets a `find` bound to one association. The series queries use the study
		// UIDs the first answer produced, so the order of the calls matters.
		bool const done = pacs.sendFindRequests(
		    DicomPacsCommunication::StudyRootInformationModel,
		    [&](DicomPacsCommunication::FindOnAssociation const& find) {
			    DcmDataset studyQuery;
			    studyQuery.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
			    studyQuery.putAndInsertString(DCM_StudyInstanceUID, PacsTest::ct5nStudy.c_str());
			    answered.push_back(
			        find(studyQuery, [&](std::unique_ptr<DcmDataset> match) { studies.push_back(textOrAbsent(*match, DCM_StudyInstanceUID)); }));
			    for (std::string const& study : studies)
			    {
				    DcmDataset seriesQuery;
				    seriesQuery.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
				    seriesQuery.putAndInsertString(DCM_StudyInstanceUID, study.c_str());
				    seriesQuery.putAndInsertString(DCM_SeriesInstanceUID, "");
				    answered.push_back(
				        find(seriesQuery, [&](std::unique_ptr<DcmDataset> match) { series.insert(textOrAbsent(*match, DCM_SeriesInstanceUID)); }));
			    }
		    },
		    nullptr);
		EXPECT_TRUE(done);
		EXPECT_TRUE(messages->empty()) << messages->front();
		EXPECT_EQ(studies, std::vector<std::string>{PacsTest::ct5nStudy});
		// One study answer followed by one series query per found study gives exactly two
		// successful calls.
		EXPECT_EQ(answered, (std::vector<bool>{true, true}));
		// Two series: the CT series and the second series seeded by SetUpTestSuite.
		EXPECT_EQ(series.size(), 2u);
		EXPECT_EQ(series.count(PacsTest::ct5nSeries), 1u);

		std::atomic<bool> abort{false};
		std::vector<bool> afterAbort;
		// The whole call returns false once the abort flag is set during it.
		EXPECT_FALSE(pacs.sendFindRequests(
		    DicomPacsCommunication::StudyRootInformationModel,
		    [&](DicomPacsCommunication::FindOnAssociation const& find) {
			    DcmDataset studyQuery;
			    studyQuery.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
			    studyQuery.putAndInsertString(DCM_StudyInstanceUID, "");
			    // An empty callback is accepted; the first call is sent and succeeds before the
			    // abort.
			    afterAbort.push_back(find(studyQuery, {}));
			    // Set between the two calls, so the second `find` must return false without
			    // sending; its callback fails the test if any match comes back.
			    abort = true;
			    afterAbort.push_back(find(studyQuery, [](std::unique_ptr<DcmDataset>) { ADD_FAILURE() << "sent after the abort"; }));
		    },
		    &abort));
		EXPECT_EQ(afterAbort, (std::vector<bool>{true, false}));
	}

	TEST_F(PacsWithDcmqrscp, MovedSeriesLoadsAsTheSameVolumeAsTheLocalFiles)
	{
		// Spells out the same URL that `location(seriesQuery())` builds.
		std::string const url = "pacs://127.0.0.1:" + std::to_string(s_peer->port) + "/" + PacsTest::DcmqrscpPeer::aeTitle +
		                        "?study=" + PacsTest::ct5nStudy + "&series=" + PacsTest::ct5nSeries;
		DicomLoader fromPacs(url);
		TestSupport::RecordedErrors pacsErrors(fromPacs);
		// The loader lists all five instances before any pixel data is loaded.
		EXPECT_EQ(fromPacs.datasets().size(), 5u) << pacsErrors.describe();
		std::set<std::string> moved;
		for (auto const& pair : fromPacs.datasets())
			moved.insert(textOrAbsent(*pair.dataset, DCM_SOPInstanceUID));
		EXPECT_EQ(moved, ct5nInstances);
		// loadImages fetches the pixel data; the error check follows it so any record from the
		// retrieval is seen.
		auto const retrieved = fromPacs.loadImages();
		EXPECT_TRUE(pacsErrors.errors.empty()) << pacsErrors.describe();

		DicomLoader fromFiles(PacsTest::ct5nDir);
		auto const local = fromFiles.loadImages();
		// Both sides must give one image set holding one image before the volumes are compared.
		ASSERT_EQ(local.size(), 1u);
		ASSERT_EQ(local[0]->size(), 1);
		ASSERT_EQ(retrieved.size(), 1u);
		ASSERT_EQ(retrieved[0]->size(), 1);

		SharedImage const& expected = *local[0]->get(0);
		SharedImage const& actual = *retrieved[0]->get(0);
		// 16 by 16 pixels by 5 slices: the CT5N series stacked into one volume.
		EXPECT_EQ(actual.descriptor().dimensions(), Vector3i(16, 16, 5));
		EXPECT_TRUE(actual.descriptor() == expected.descriptor());
		// The matrix only has to agree to 1e-12, while the pixel bytes below must agree exactly.
		EXPECT_TRUE(actual.matrix().isApprox(expected.matrix(), 1e-12)) << actual.matrix() << "\n\n" << expected.matrix();
		EXPECT_EQ(actual.modality(), expected.modality());
		ASSERT_EQ(actual.mem()->byteSize(), expected.mem()->byteSize());
		EXPECT_EQ(std::memcmp(actual.mem()->data(), expected.mem()->data(), expected.mem()->byteSize()), 0);
	}

	/// The attribute keywords of every identifier a verbose dcmqrscp logged under `heading`
	/// ("Find SCP Request Identifiers:", "Move SCP Request Identifiers:"), one set per request.
	std::vector<std::set<std::string>> identifiersLogged(std::filesystem::path const& log, std::string const& heading)
	{
		// Returns one keyword set per heading found, in log order.
		std::vector<std::set<std::string>> identifiers;
		std::ifstream in(log);
		bool inside = false;
		for (std::string line; std::getline(in, line);)
		{
			// A heading line opens a new set, even when the previous one was never closed.
			if (line.find(heading) != std::string::npos)
			{
				identifiers.emplace_back();
				inside = true;
			}
			else if (inside && line.rfind("I: (", 0) == 0)  // "I: (0008,0052) CS [IMAGE]  #   6, 1 QueryRetrieveLevel"
				identifiers.back().insert(line.substr(line.find_last_of(' ') + 1));
			else if (inside && !identifiers.back().empty() && line.find_first_not_of(" I:") == std::string::npos)
				inside = false;
		}
		return identifiers;
	}

	// Every key the peer cannot answer from its index would have it read each matching file.
	TEST_F(PacsWithDcmqrscp, RequestsAskOnlyForTheUidsTheRetrievalNeeds)
	{
		// "-v" makes dcmqrscp log each identifier it receives into dcmqrscp.log in the peer's
		// folder, which the checks below parse.
		auto peer = ownPeer({"QR_ARGS=-v"}, PacsTest::ct5nFiles());
		DatasetCache cache(64);
		CacheRecords records(cache);
		// One instance cached first, so the rest is asked for one by one with what the C-FIND gave.
		std::string const present = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14";
		// The "#" fragment names one instance, so this load caches exactly that one before the
		// series load.
		ASSERT_EQ(cache.load(Filesystem::Url(location(seriesQuery() + "#" + present, peer->port)), nullptr, nullptr, true).size(), 1u);
		// The series load takes .14 from the cache and asks for the other four.
		auto const loaded = cache.load(Filesystem::Url(location(seriesQuery(), peer->port)), nullptr, nullptr, true);
		EXPECT_TRUE(records.errors.empty()) << records.describe();
		EXPECT_EQ(instancesOf(loaded), ct5nInstances);

		std::set<std::string> const uids = {"QueryRetrieveLevel", "StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID"};
		std::filesystem::path const log = peer->folder() / "dcmqrscp.log";
		auto const finds = identifiersLogged(log, "Find SCP Request Identifiers:");
		// Only one C-FIND in the whole log: the single-instance load needs none, and the series
		// load sends one.
		ASSERT_EQ(finds.size(), 1u);
		EXPECT_EQ(finds[0], uids);
		auto const moves = identifiersLogged(log, "Move SCP Request Identifiers:");
		// Five C-MOVEs: one for the single instance and four for the rest. Each carries exactly
		// the four UID keys and nothing the peer would have to read files for.
		EXPECT_EQ(moves, std::vector<std::set<std::string>>(5, uids));
	}

	// The listener's own wake-up at its end is no caller to warn about.
	TEST_F(PacsWithDcmqrscp, SuccessfulMoveLogsNoWarning)
	{
		// Captures from construction on, so every entry logged during the load is checked.
		CapturingLogSink log;
		DatasetCache cache(64);
		CacheRecords records(cache);
		auto const loaded = cache.load(Filesystem::Url(location(seriesQuery())), nullptr, nullptr, true);
		EXPECT_TRUE(records.errors.empty()) << records.describe();
		EXPECT_EQ(instancesOf(loaded), ct5nInstances);
		for (CapturingLogSink::Entry const& entry : log.entries())
			EXPECT_LT(entry.level, 3) << entry.category << ": " << entry.message;
	}

	// A listener that cannot listen would have the peer fail for nothing: the C-MOVE is not sent,
	// and the one line says why and what the set-up needs.
	TEST_F(PacsWithDcmqrscp, MoveWhoseListenerCannotOpenItsPortFailsInOneLine)
	{
		unsigned int const port = PacsTest::freePort();
		// A socket bound and listening on the chosen loopback port holds it, so the requester's
		// C-MOVE listener cannot open it.
		int const blocker = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(static_cast<uint16_t>(port));
		ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
		ASSERT_EQ(::listen(blocker, 4), 0);
		set("pacsClientPort", port);

		DatasetCache cache(64);
		CacheRecords records(cache);
		std::string const url = location(seriesQuery());
		EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
		::close(blocker);
		ASSERT_EQ(records.errors.size(), 1u) << records.describe();
		Dicom::Error const& failure = records.errors[0];
		EXPECT_EQ(failure.type, Dicom::Error::Failure);
		// Only the start and the end of the message are fixed; the text between "(" and ")" is the
		// cause reported when the port could not be opened.
		std::string const prefix = "The retrieval of series " + PacsTest::ct5nSeries + " from " + url +
		                           " failed: 0 of 5 instances arrived (no final status): The C-MOVE listener could not open port " +
		                           std::to_string(port) + ". (";
		std::string const advice = "). A C-MOVE needs the peer to know the client AE title \"TESTSCU\" as a move destination at "
		                           "this host and port " +
		                           std::to_string(port) + ", the setting \"pacsClientPort\"; a C-GET (\"cget-retrieve=1\") needs neither.";
		// `rfind(prefix, 0) == 0` tests that the message starts with the prefix.
		EXPECT_EQ(failure.message.rfind(prefix, 0), 0u) << failure.message;
		ASSERT_GE(failure.message.size(), advice.size());
		// Compares the message's last advice.size() characters; the size assertion above keeps
		// `substr` in range.
		EXPECT_EQ(failure.message.substr(failure.message.size() - advice.size()), advice) << failure.message;
	}

	TEST_F(PacsWithDcmqrscp, UndeliveredInstancesAreRecordedAndNeverCached)
	{
		std::string const present = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14";
		struct Case
		{
			char const* name;
			std::string clientAe;
			std::string query;
			std::string failure;  ///< the one Failure record expected
		};
		// Every case loads from the suite peer; only the client AE title and the query differ.
		std::string const series = seriesQuery();
		// A C-MOVE the peer refuses says why and what the set-up needs, in the one line.
		std::string const refused =
		    " (final status 0xa801): The C-MOVE request responded with an error code of 0xa801 (Refused: "
		    "MoveDestinationUnknown). A C-MOVE needs the peer to know the client AE title \"STRANGER\" as a move destination at this host "
		    "and port " +
		    std::to_string(s_peer->clientPort) + ", the setting \"pacsClientPort\"; a C-GET (\"cget-retrieve=1\") needs neither.";
		// One expected Failure per case: an instance the peer does not hold, which ends with
		// status 0x0000 but delivers nothing, and a client AE the peer refuses, for one instance
		// and for the whole series.
		std::vector<Case> const cases = {
		    {"missing instance", "TESTSCU", series + "#1.2.826.0.1.3680043.2.1143.404",
		     "Instance 1.2.826.0.1.3680043.2.1143.404 was not retrieved (final status 0x0000)"},
		    {"unknown client AE, one instance", "STRANGER", series + "#" + present,
		     "Instance " + present + " was not retrieved" + refused},
		    {"unknown client AE, the series", "STRANGER", series,
		     "The retrieval of series " + PacsTest::ct5nSeries + " from " + location(series) + " failed: 0 of 5 instances arrived" +
		         refused},
		};
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.name);
			set("pacsClientAe", c.clientAe);
			// A fresh cache per case keeps the cases apart.
			DatasetCache cache(64);
			CacheRecords records(cache);
			// The second attempt must give the same one Failure, showing the failure left no entry
			// that would answer the load without asking the peer.
			for (int attempt = 0; attempt < 2; ++attempt)  // nothing cached: the second load asks again
			{
				// Cleared so each attempt is judged by its own records.
				records.errors.clear();
				EXPECT_TRUE(cache.load(Filesystem::Url(location(c.query)), nullptr, nullptr, true).empty());
				EXPECT_EQ(cache.size(), 0u);
				auto const failures = records.failures();
				ASSERT_EQ(failures.size(), 1u) << records.describe();
				EXPECT_EQ(failures[0].message, c.failure);
				EXPECT_EQ(failures[0].code, Dicom::Error::NetworkRequestFailed);
			}
		}
	}

	TEST_F(PacsWithDcmqrscp, GetOfASeriesReturnsEveryInstance)
	{
		// The same peer as record() but with true as the last argument, used here for
		// sendGetRequest.
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(s_peer->port), PacsTest::DcmqrscpPeer::aeTitle, true));
		auto messages = collect(pacs);
		DcmDataset query;
		query.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
		query.putAndInsertString(DCM_StudyInstanceUID, PacsTest::ct5nStudy.c_str());
		query.putAndInsertString(DCM_SeriesInstanceUID, PacsTest::ct5nSeries.c_str());
		std::set<std::string> received;
		// A series-level C-GET on study root, delivering each instance to the callback.
		auto const result = pacs.sendGetRequest(
		    DicomPacsCommunication::StudyRootInformationModel, query,
		    [&](std::unique_ptr<DcmDataset> dataset) { received.insert(textOrAbsent(*dataset, DCM_SOPInstanceUID)); }, nullptr);
		EXPECT_TRUE(messages->empty()) << messages->front();
		EXPECT_TRUE(result.succeeded()) << result.describe();
		EXPECT_EQ(received, ct5nInstances);

		DatasetCache cache(64);
		CacheRecords records(cache);
		// The same series through a location with "cget-retrieve=1", checked to load and keep all
		// five instances in the cache.
		auto const loaded = cache.load(Filesystem::Url(location(seriesQuery() + "&cget-retrieve=1")), nullptr, nullptr, true);
		EXPECT_TRUE(records.errors.empty()) << records.describe();
		EXPECT_EQ(instancesOf(loaded), ct5nInstances);
		EXPECT_EQ(cache.size(), 5u);
	}

	// Pixel values arrive unchanged, also those moved out of the network layer's values into
	// blocks of their own (16-bit slices of 64 KiB and more): C-GET and C-MOVE give the volume
	// the stored files give.
	TEST_F(PacsWithDcmqrscp, RetrievedSlicesHoldTheValuesOfTheStoredFiles)
	{
		// At two bytes a value, 256 by 192 values make 98304 bytes a slice, above the 65536 bytes
		// of 64 KiB. The fixed seed gives the same UIDs on every run.
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(256, 192, 4);
		spec.seedUids(4711);
		TestSupport::TempFolder folder("pacs-large-slices");
		std::vector<std::string> files;
		for (auto const& path : TestSupport::writeSeries(spec, folder.path()))
			files.push_back(path.string());
		auto peer = ownPeer({}, files);

		// Loads the datasets as one volume and returns its values in order. Anything other than
		// one set with one image gives an empty vector, so the comparison fails on size.
		auto const valuesOf = [](std::vector<std::shared_ptr<DcmDataset>> const& datasets) {
			DicomLoader loader(datasets, nullptr, {});
			auto sets = loader.loadImages();
			std::vector<double> values;
			if (sets.size() != 1 || sets[0]->size() != 1)
				return values;
			MemImage const& memory = *sets[0]->get(0)->mem();
			for (std::size_t i = 0; i < memory.descriptor().valueCount(); ++i)
				values.push_back(memory.valueDouble(i));
			return values;
		};
		DatasetCache local(64);
		std::vector<double> const expected = valuesOf(
		    local.load(Filesystem::Url::fromLocalFile(Filesystem::Path(folder.path().string())), nullptr, nullptr, true));
		// 256 * 192 * 4 = 196608 values.
		ASSERT_EQ(expected.size(), 256u * 192u * 4u);
		// "" retrieves by C-MOVE and "&cget-retrieve=1" by C-GET; both must match the reference
		// value for value.
		for (std::string const retrieve : {"", "&cget-retrieve=1"})
		{
			SCOPED_TRACE(retrieve);
			DatasetCache cache(64);
			CacheRecords records(cache);
			auto const loaded = cache.load(
			    Filesystem::Url(location("study=" + spec.studyInstanceUid + "&series=" + spec.seriesInstanceUid + retrieve, peer->port)),
			    nullptr, nullptr, true);
			EXPECT_TRUE(records.errors.empty()) << records.describe();
			ASSERT_EQ(loaded.size(), 4u);
			EXPECT_EQ(valuesOf(loaded), expected);
		}
	}

	TEST_F(PacsWithDcmqrscp, StudyLocationLoadsEverySeries)
	{
		std::set<std::string> expected = ct5nInstances;
		// Five CT instances plus the two copies seeded by SetUpTestSuite make seven.
		expected.insert({secondSeries + ".1", secondSeries + ".2"});
		for (std::string const retrieve : {"", "&cget-retrieve=1"})
		{
			SCOPED_TRACE(retrieve);
			DatasetCache cache(64);
			CacheRecords records(cache);
			// A study-only location has no series filter, so every series of the study loads.
			auto const loaded = cache.load(Filesystem::Url(location("study=" + PacsTest::ct5nStudy + retrieve)), nullptr, nullptr, true);
			EXPECT_TRUE(records.errors.empty()) << records.describe();
			EXPECT_EQ(instancesOf(loaded), expected);
			std::set<std::string> series;
			for (auto const& dataset : loaded)
				series.insert(textOrAbsent(*dataset, DCM_SeriesInstanceUID));
			EXPECT_EQ(series, (std::set<std::string>{PacsTest::ct5nSeries, secondSeries}));
		}
	}

	TEST_F(PacsWithDcmqrscp, RefusedGetLeavesARecordAndNoDataset)
	{
		// "--disable-get" makes this peer refuse C-GET requests.
		auto peer = ownPeer({"QR_ARGS=--disable-get"}, PacsTest::ct5nFiles());
		std::string const url = location(seriesQuery() + "&cget-retrieve=1", peer->port);
		DatasetCache cache(64);
		CacheRecords records(cache);
		EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
		EXPECT_EQ(cache.size(), 0u);
		// One line, with the cause the requester met.
		ASSERT_EQ(records.errors.size(), 1u) << records.describe();
		auto const failures = records.failures();
		ASSERT_EQ(failures.size(), 1u) << records.describe();
		std::string const prefix = "The retrieval of series " + PacsTest::ct5nSeries + " from " + url +
		                           " failed: 0 of 5 instances arrived (no final status): ";
		EXPECT_EQ(failures[0].message.rfind(prefix, 0), 0u) << failures[0].message;
		// The cause after the prefix comes from the requester and is only required to be present.
		EXPECT_GT(failures[0].message.size(), prefix.size()) << failures[0].message;
	}

	TEST_F(PacsWithDcmqrscp, SeriesWithAnInstanceTheArchiveCannotSendFailsWhole)
	{
		auto peer = ownPeer({}, PacsTest::ct5nFiles());
		// The archive still lists the instance, so the C-FIND finds five; its file is gone.
		std::vector<std::filesystem::path> stored;
		for (auto const& entry : std::filesystem::directory_iterator(peer->folder() / "storage"))
			if (entry.path().extension() == ".dcm")
				stored.push_back(entry.path());
		// One stored file per seeded instance.
		ASSERT_EQ(stored.size(), 5u);
		std::filesystem::remove(stored.front());
		for (std::string const retrieve : {"", "&cget-retrieve=1"})
		{
			SCOPED_TRACE(retrieve);
			std::string const url = location(seriesQuery() + retrieve, peer->port);
			DatasetCache cache(64);
			CacheRecords records(cache);
			EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
			EXPECT_EQ(cache.size(), 0u);
			auto const failures = records.failures();
			ASSERT_EQ(failures.size(), 1u) << records.describe();
			// Four of five arrived, yet the load returns nothing and caches nothing; the final
			// status code after "0x" is not checked.
			EXPECT_EQ(failures[0].message.rfind("The retrieval of series " + PacsTest::ct5nSeries + " from " + url + " failed: 4 of 5 instances arrived (final status 0x", 0), 0u) << failures[0].message;
		}
	}

	TEST_F(PacsWithDcmqrscp, MoveWhosePeerIsStoppedMidTransferFails)
	{
		// One slice carries a character set nobody knows: its conversion record arrives while
		// the peer waits for the answer to that C-STORE, and the test kills the peer right there.
		TestSupport::TempFolder folder("pacs-stopped");
		// Five copies; the third (index 2) carries the unknown character set.
		auto files = writeSecondSeries(folder.path(), 5, [](DcmDataset& dataset, int i) {
			if (i == 2)
				dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 999");
		});
		auto peer = ownPeer({}, files);
		std::string const url = location("study=" + PacsTest::ct5nStudy + "&series=" + secondSeries, peer->port);
		DatasetCache cache(64);
		std::atomic<int> killed{0};
		// The handler runs on the recording thread. The counter is atomic, and `killed++ == 0`
		// kills the peer only on the first conversion record.
		CacheRecords records(cache, [&](Dicom::Error const& error) {
			if (error.code == Dicom::Error::CharacterSetConversion && killed++ == 0)
				peer->kill();
		});
		EXPECT_TRUE(cache.load(Filesystem::Url(url), nullptr, nullptr, true).empty());
		// Exactly one conversion record came while the peer was alive to be killed.
		EXPECT_EQ(killed.load(), 1) << records.describe();
		EXPECT_EQ(cache.size(), 0u);
		auto const failures = records.failures();
		ASSERT_EQ(failures.size(), 1u) << records.describe();
		std::string const prefix = "The retrieval of series " + secondSeries + " from " + url + " failed: ";
		EXPECT_EQ(failures[0].message.rfind(prefix, 0), 0u) << failures[0].message;
		// How many instances arrived before the kill is left open; only "no final status" is
		// required.
		EXPECT_NE(failures[0].message.find(" of 5 instances arrived (no final status)"), std::string::npos) << failures[0].message;
	}

	/// The original file of each CT5N instance, by SOP Instance UID.
	std::map<std::string, std::string> ct5nFileByInstance()
	{
		// Maps each SOP Instance UID to its file path; a repeated UID would keep the later file.
		std::map<std::string, std::string> files;
		for (std::string const& file : PacsTest::ct5nFiles())
		{
			DcmFileFormat format;
			EXPECT_TRUE(format.loadFile(file.c_str()).good());
			files[textOrAbsent(*format.getDataset(), DCM_SOPInstanceUID)] = file;
		}
		return files;
	}

	std::set<std::string> pseudonymsOf(std::set<std::string> const& originals)
	{
		std::set<std::string> result;
		for (auto const& uid : originals)
			result.insert(Dicom::Utils::pseudonymousUid(uid).value_or("no pseudonym for " + uid));
		return result;
	}

	/// Checks what a strict-profile load of CT5N returned: every instance whole (pixel data), no
	/// identifying value of its original file left.
	void expectDeidentifiedCt5n(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
	{
		std::map<std::string, std::string> const files = ct5nFileByInstance();
		// Returned instance UIDs must be exactly the pseudonyms of the five originals.
		EXPECT_EQ(instancesOf(datasets), pseudonymsOf(ct5nInstances));
		for (auto const& dataset : datasets)
		{
			EXPECT_TRUE(dataset->tagExists(DCM_PixelData));
			// originalUid maps a pseudonym back, which finds the file to compare against.
			auto const original = Dicom::Utils::originalUid(textOrAbsent(*dataset, DCM_SOPInstanceUID));
			// An ASSERT in this void helper ends only the helper, not the calling test.
			ASSERT_TRUE(original && files.count(*original)) << textOrAbsent(*dataset, DCM_SOPInstanceUID);
			// Compares the original file with the returned dataset and lists the identifying
			// values still present.
			auto const leaked = DeidentificationCheck::leaks(files.at(*original), *dataset);
			EXPECT_TRUE(leaked.empty()) << DeidentificationCheck::describe(leaked);
		}
	}

	TEST_F(PacsWithDcmqrscp, StrictReloadOfAPartlyCachedSeriesReturnsCompleteInstances)
	{
		set("anonymisePatients", 2);
		// Runs with C-MOVE, then with C-GET, each on a fresh cache.
		for (std::string const retrieve : {"", "&cget-retrieve=1"})
		{
			SCOPED_TRACE(retrieve);
			DatasetCache cache(64);
			CacheRecords records(cache);
			std::string const present = "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14";
			// The "#" fragment loads and caches one instance only.
			auto const one = cache.load(Filesystem::Url(location(seriesQuery() + retrieve + "#" + present)), nullptr, nullptr, true);
			ASSERT_EQ(one.size(), 1u) << records.describe();
			EXPECT_EQ(cache.size(), 1u);

			// One instance comes from the store, the other four are asked for one by one.
			auto const all = cache.load(Filesystem::Url(location(seriesQuery() + retrieve)), nullptr, nullptr, true);
			EXPECT_TRUE(records.failures().empty()) << records.describe();
			ASSERT_EQ(all.size(), 5u) << records.describe();
			expectDeidentifiedCt5n(all);
			// The instance loaded first comes back as the same shared object, exactly once among
			// the five.
			EXPECT_EQ(std::count(all.begin(), all.end(), one[0]), 1);
			// The four asked for afterwards are cached too, making five.
			EXPECT_EQ(cache.size(), 5u);
		}
	}

	TEST_F(PacsWithDcmqrscp, StrictProfileGivesThePseudonymsOfTheFilesWhateverTheCacheSize)
	{
		set("anonymisePatients", 2);
		// A cache of size 0 keeps nothing, so the reference pseudonyms come straight from the
		// files.
		DatasetCache files(0);
		auto const local = files.load(Filesystem::Url::fromLocalFile(Filesystem::Path(PacsTest::ct5nDir)), nullptr, nullptr, true);
		ASSERT_EQ(local.size(), 5u);
		std::set<std::string> localIds;
		for (auto const& dataset : local)
			localIds.insert(textOrAbsent(*dataset, DCM_StudyInstanceUID) + " " + textOrAbsent(*dataset, DCM_SeriesInstanceUID) + " " +
			                textOrAbsent(*dataset, DCM_SOPInstanceUID) + " " + textOrAbsent(*dataset, DCM_PatientID));

		for (int const cacheSize : {0, 64})
		{
			SCOPED_TRACE(cacheSize);
			DatasetCache cache(cacheSize);
			CacheRecords records(cache);
			auto const retrieved = cache.load(Filesystem::Url(location(seriesQuery())), nullptr, nullptr, true);
			EXPECT_TRUE(records.failures().empty()) << records.describe();
			ASSERT_EQ(retrieved.size(), 5u);
			expectDeidentifiedCt5n(retrieved);
			std::set<std::string> ids;
			for (auto const& dataset : retrieved)
				ids.insert(textOrAbsent(*dataset, DCM_StudyInstanceUID) + " " + textOrAbsent(*dataset, DCM_SeriesInstanceUID) + " " +
				           textOrAbsent(*dataset, DCM_SOPInstanceUID) + " " + textOrAbsent(*dataset, DCM_PatientID));
			EXPECT_EQ(ids, localIds);
			// Size 0 stores nothing; 64 holds all five.
			EXPECT_EQ(cache.size(), cacheSize == 0 ? 0u : 5u);
		}
	}

	TEST_F(PacsWithDcmqrscp, StrictSeriesFilterLoadsByOriginalAndByPseudonymousUid)
	{
		set("anonymisePatients", 2);
		set("cacheSize", 0);
		// The pseudonyms exist once the series was de-identified in this process.
		DatasetCache first(0);
		// This load creates the pseudonyms of the study and series in this process; the lookups
		// below rely on it.
		ASSERT_EQ(first.load(Filesystem::Url(location(seriesQuery())), nullptr, nullptr, true).size(), 5u);
		std::string const study = Dicom::Utils::pseudonymousUid(PacsTest::ct5nStudy).value_or("none");
		std::string const series = Dicom::Utils::pseudonymousUid(PacsTest::ct5nSeries).value_or("none");

		// The filter is tried with both original UIDs, both pseudonyms, and the original study
		// with the pseudonymous series.
		for (std::string const& query : {seriesQuery(), "study=" + study + "&series=" + series,
		                                "study=" + PacsTest::ct5nStudy + "&series=" + series})
		{
			SCOPED_TRACE(query);
			DicomIoAlgorithm algorithm;
			algorithm.setLocation(location(query));
			algorithm.compute();
			// Exactly one output is expected, a SharedImageSet holding one image.
			OwningDataList output = algorithm.takeOutput();
			ASSERT_EQ(output.size(), 1u);
			EXPECT_EQ(algorithm.status(), 0);
			auto const* set = dynamic_cast<SharedImageSet const*>(output[0]);
			ASSERT_NE(set, nullptr);
			EXPECT_EQ(set->size(), 1);
			ASSERT_NE(set->components().get<ImageInfoDataComponent>(), nullptr);
			// Whichever UIDs the filter used, the loaded series reports its pseudonymous series
			// UID.
			EXPECT_EQ(set->components().get<ImageInfoDataComponent>()->seriesInstanceUid, series);
		}
	}
}

namespace
{
	/// A relay on 127.0.0.1:port that holds the first connection it accepts until `first` has run
	/// (on the relay's thread), then carries it to 127.0.0.1:target both ways until a side closes.
	/// What the peer sends meanwhile waits in the relay's socket.
	class HoldingRelay
	{
	public:
		// Without a successful bind and listen, `m_ready` stays false and no thread starts. The
		// thread captures `this`, so copying is deleted below.
		HoldingRelay(unsigned int port, unsigned int target, std::function<void()> first)
		    : m_listening(::socket(AF_INET, SOCK_STREAM, 0))
		{
			int const yes = 1;
			::setsockopt(m_listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
			sockaddr_in const address = loopback(port);
			m_ready = ::bind(m_listening, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0 &&
			          ::listen(m_listening, 4) == 0;
			if (m_ready)
				m_thread = std::thread([this, target, first = std::move(first)] { relay(target, first); });
		}
		// `m_stop` makes every poll loop end within about 100 ms. The join comes before closing
		// the listening socket, so the thread never polls a closed descriptor.
		~HoldingRelay()
		{
			m_stop = true;
			if (m_thread.joinable())
				m_thread.join();
			::close(m_listening);
		}
		HoldingRelay(HoldingRelay const&) = delete;
		HoldingRelay& operator=(HoldingRelay const&) = delete;

		// False means the port could not be bound or listened on, and the relay does nothing.
		bool ready() const { return m_ready; }
		/// Whether a connection was accepted and carried on.
		bool relayed() const { return m_relayed; }

	private:
		static sockaddr_in loopback(unsigned int port)
		{
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			address.sin_port = htons(static_cast<uint16_t>(port));
			return address;
		}

		/// Waits up to 100 ms for `fd` to be readable; false when the relay stops.
		bool readable(int fd, bool& ready) const
		{
			// Waits on one descriptor; `ready` tells the caller whether data or a connection is
			// waiting.
			pollfd entry{fd, POLLIN, 0};
			ready = ::poll(&entry, 1, 100) > 0;
			return !m_stop;
		}

		void relay(unsigned int target, std::function<void()> const& first)
		{
			bool ready = false;
			// Waits until a caller connects or the relay stops; a stop returns without accepting.
			while (readable(m_listening, ready) && !ready)
				;
			if (!ready)
				return;
			int const peer = ::accept(m_listening, nullptr, nullptr);
			// `first` runs before the onward connection exists, so whatever the accepted caller
			// sends stays in the socket until it returns.
			first();
			int const onward = ::socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in const address = loopback(target);
			if (peer >= 0 && ::connect(onward, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0)
			{
				// Set only when both the accepted and the onward connection are open.
				m_relayed = true;
				char buffer[65536];
				for (bool open = true; open && !m_stop;)
				{
					// Polls both sides for up to 100 ms, so `m_stop` is checked at least that
					// often.
					pollfd entries[2] = {{peer, POLLIN, 0}, {onward, POLLIN, 0}};
					if (::poll(entries, 2, 100) <= 0)
						continue;
					for (int i = 0; i < 2 && open; ++i)
					{
						// POLLHUP and POLLERR also lead to a read, which returns 0 or fails and so
						// ends the relay.
						if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
							continue;
						// Index 0 is the accepted caller, whose data goes onward; index 1 goes
						// back to the caller.
						ssize_t const n = ::read(entries[i].fd, buffer, sizeof(buffer));
						int const to = i == 0 ? onward : peer;
						open = n > 0;
						// Writes until all n bytes are sent, since a write may send fewer; a
						// failed write ends the relay.
						for (ssize_t sent = 0; open && sent < n;)
						{
							ssize_t const written = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
							open = written > 0;
							sent += open ? written : 0;
						}
					}
				}
			}
			::close(onward);
			if (peer >= 0)
				::close(peer);
		}

		// Closed by the destructor after the thread has ended.
		int m_listening;
		bool m_ready = false;
		// Set only by the destructor; the thread checks it at every poll timeout.
		std::atomic<bool> m_stop{false};
		// Atomic because the thread sets it while the test reads it.
		std::atomic<bool> m_relayed{false};
		std::thread m_thread;
	};

	TEST_F(PacsWithDcmqrscp, ListenerRefusesAnotherCallerWhileAMoveRuns)
	{
		// The peer delivers through a relay that holds its connection while another program, as
		// "INTRUDER" from the same host, offers the listener an instance of its own: the listener
		// is open and idle then, so only its caller check stands between the intruder and the sink.
		TestSupport::TempFolder folder("pacs-intruder");
		// The five copies of the second series are all this peer holds.
		auto peer = ownPeer({}, writeSecondSeries(folder.path(), 5));
		std::string const intruderFile = (folder / "intruder.dcm").string();
		{
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(PacsTest::ct5nFiles()[0].c_str()).good());
			// The intruder's instance claims the second series with a new instance UID, so any
			// leak would show in the load or the cache keys.
			file.getDataset()->putAndInsertString(DCM_SeriesInstanceUID, secondSeries.c_str());
			file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.666");
			ASSERT_TRUE(file.saveFile(intruderFile.c_str(), file.getDataset()->getOriginalXfer()).good());
		}
		unsigned int const listenerPort = PacsTest::freePort();
		set("pacsClientPort", listenerPort);
		TestSupport::ToolResult intruder;
		DatasetCache cache(64);
		CacheRecords records(cache);
		std::vector<std::shared_ptr<DcmDataset>> loaded;
		{
			// The relay holds the peer's first delivery connection while storescu, as "INTRUDER"
			// calling "TESTSCU", tries to store at the listener.
			HoldingRelay relay(peer->clientPort, listenerPort, [&] {
				intruder = TestSupport::runTool({"storescu", "-aet", "INTRUDER", "-aec", "TESTSCU", "127.0.0.1",
				                                 std::to_string(listenerPort), intruderFile},
				                                {"TCP_NODELAY=1"}, std::chrono::seconds(30));
			});
			ASSERT_TRUE(relay.ready());
			std::string const url = location("study=" + PacsTest::ct5nStudy + "&series=" + secondSeries, peer->port);
			// Blocks until the load ends; the relay is still in scope and carries the held
			// connection onward once the intruder's run has returned.
			loaded = cache.load(Filesystem::Url(url), nullptr, nullptr, true);
			// Proves the delivery really passed through the relay, so the intruder ran while the
			// move was under way.
			EXPECT_TRUE(relay.relayed());
		}  // the relay's thread has ended: the intruder's result is complete
		// Refused: storescu fails to associate, and nothing of it reaches the load or the cache.
		EXPECT_EQ(intruder.exitCode, 1) << intruder.combined();
		EXPECT_NE(intruder.combined().find("Association Rejected"), std::string::npos) << intruder.combined();
		EXPECT_TRUE(records.failures().empty()) << records.describe();
		// Only the five seeded copies load; the intruder's UID ".666" is not among them.
		EXPECT_EQ(instancesOf(loaded), (std::set<std::string>{secondSeries + ".1", secondSeries + ".2", secondSeries + ".3",
		                                                      secondSeries + ".4", secondSeries + ".5"}))
		    << records.describe();
		// No cache key may carry the intruder's instance UID.
		for (Filesystem::Url const& key : cache.keys())
			EXPECT_EQ(key.string().find("1.2.826.0.1.3680043.2.1143.666"), std::string::npos) << key.string();
	}
}
