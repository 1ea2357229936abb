// The DIMSE requester against a real Orthanc on loopback (and against nobody, for failures).

#include "DrippingProxy.h"
#include "PacsPeer.h"

#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomServiceClasses.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace Tessaron;
using PacsTest::DrippingProxy;
using Tessaron::TestSupport::textOrAbsent;

namespace
{
	/// Collects the error records of a requester; thread-safe.
	class Errors
	{
	public:
		// The handler runs under the lock because records can come from other threads. Every
		// record must be a NetworkRequestFailed warning; any other code or type fails the test
		// from inside the handler.
		explicit Errors(Dicom::ErrorRecorder& recorder)
		{
			recorder.registerErrorHandler([this](Dicom::Error const& error) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_messages.push_back(error.message);
				EXPECT_EQ(error.code, Dicom::Error::NetworkRequestFailed);
				EXPECT_EQ(error.type, Dicom::Error::Warning);
			});
		}
		// Returns a copy taken under the lock, so callers can inspect it while requests go on.
		std::vector<std::string> messages() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_messages;
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<std::string> m_messages;
	};

	/// Collects received datasets; thread-safe.
	struct Received
	{
		// The lambda captures this, so the Received object must outlive every request that holds
		// the callback. Each dataset is taken over and stored under the lock.
		DicomPacsCommunication::DatasetCallback callback()
		{
			return [this](std::unique_ptr<DcmDataset> dataset) {
				std::lock_guard<std::mutex> lock(mutex);
				datasets.push_back(std::shared_ptr<DcmDataset>(dataset.release()));
			};
		}
		// Collects the tag's text over all datasets into a set, so duplicates collapse. A
		// comparison with ct5nInstances therefore checks which instances came, not how often.
		std::set<std::string> uids(DcmTagKey const& tag)
		{
			std::lock_guard<std::mutex> lock(mutex);
			std::set<std::string> result;
			for (auto const& d : datasets)
				result.insert(textOrAbsent(*d, tag));
			return result;
		}
		std::size_t size()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return datasets.size();
		}
		std::mutex mutex;
		std::vector<std::shared_ptr<DcmDataset>> datasets;
	};

	// The study and series UIDs are match keys. The empty SOP Instance UID and Patient Name are
	// return keys, which under DICOM universal matching ask each answer to carry them.
	std::unique_ptr<DcmDataset> imageQuery(std::string const& series = PacsTest::ct5nSeries)
	{
		auto query = std::make_unique<DcmDataset>();
		query->putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
		query->putAndInsertString(DCM_StudyInstanceUID, PacsTest::ct5nStudy.c_str());
		query->putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
		query->putAndInsertString(DCM_SOPInstanceUID, "");
		query->putAndInsertString(DCM_PatientName, "");
		return query;
	}

	// A series-level key set that C-GET and C-MOVE use to retrieve every instance of the seeded
	// series.
	std::unique_ptr<DcmDataset> seriesQuery()
	{
		auto query = std::make_unique<DcmDataset>();
		query->putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
		query->putAndInsertString(DCM_StudyInstanceUID, PacsTest::ct5nStudy.c_str());
		query->putAndInsertString(DCM_SeriesInstanceUID, PacsTest::ct5nSeries.c_str());
		return query;
	}

	// The five SOP Instance UIDs of the seeded series, which every complete retrieval must
	// deliver.
	std::set<std::string> const ct5nInstances = {
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.12", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.13",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.15",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.16"};

	// rfind from position 0 can only match at the start, so startsWith("abc", "ab") is true and
	// startsWith("cab", "ab") is false.
	bool startsWith(std::string const& text, std::string const& prefix) { return text.rfind(prefix, 0) == 0; }

	// Uses steady_clock, so changes to the wall clock cannot skew the elapsed times the bounds
	// below check.
	long long millisecondsSince(std::chrono::steady_clock::time_point start)
	{
		return static_cast<long long>(
		    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
	}

	TEST(PacsCommunication, EchoToClosedPortRecordsAssociationFailure)
	{
		ScopedSettingsStore settings;
		// A 3 s timeout keeps the failed association to an unused port short.
		settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "pacsConnectionTimeout", 3);
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(PacsTest::freePort()), "NOBODY", false));
		Errors errors(pacs);
		EXPECT_FALSE(pacs.sendEchoRequest());
		auto messages = errors.messages();
		ASSERT_EQ(messages.size(), 1u);
		// Exactly one record: a fixed prefix, then the underlying cause in parentheses, closed by
		// the final ')'.
		EXPECT_TRUE(startsWith(messages[0], "Could not negotiate association for C-ECHO request. (")) << messages[0];
		EXPECT_EQ(messages[0].back(), ')');
	}

	TEST(PacsCommunication, EmptyStoreListOpensNoAssociation)
	{
		ScopedSettingsStore settings;
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(PacsTest::freePort()), "NOBODY", false));
		Errors errors(pacs);
		// An empty list succeeds without trying the unused port, which is why no association
		// failure is recorded.
		EXPECT_TRUE(pacs.sendStoreRequest({}, EXS_LittleEndianExplicit, nullptr));
		EXPECT_TRUE(errors.messages().empty());
	}

	TEST(PacsCommunication, WaitWithoutRequestsReturnsAtOnce)
	{
		ScopedSettingsStore settings;
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", 1, "NOBODY", false));
		// Nothing is pending, so the wait returns at once and the abort has nothing to stop; port
		// 1 is never contacted.
		pacs.waitForAsyncRequests();
		pacs.abortAsyncRequests();
	}

	/// How the slow retrievals below bring their instances: a C-GET through a proxy in front of the
	/// peer, a C-MOVE through one in front of its listener.
	struct SlowRetrieval
	{
		char const* name;
		bool cget;
	};
	// The dripping and cancel tests each run once per entry: C-GET first, then C-MOVE.
	SlowRetrieval const slowRetrievals[] = {{"C-GET", true}, {"C-MOVE", false}};

	/// A proxy, and the record of a retrieval whose instances come through it.
	struct SlowPath
	{
		// Owned here so the proxy keeps forwarding for as long as the path is in use.
		std::unique_ptr<DrippingProxy> proxy;
		// For a C-GET this points at the proxy's port; for a C-MOVE it points at the peer itself.
		DicomPacsConfiguration record;
	};

	/// One Orthanc for the whole suite, seeded with a real five-slice CT series.
	class PacsWithOrthanc : public ::testing::Test
	{
	protected:
		// The peer starts once for the suite. A startup failure is kept and reported by SetUp in
		// each test instead of here.
		static void SetUpTestSuite()
		{
			s_peer.start();
		}
		static void TearDownTestSuite()
		{
			s_peer.stop();
		}

		void SetUp() override
		{
			// A failed peer fails each test with its own reason, rather than letting it time out
			// against nothing.
			if (!s_peer.failure().empty())
				GTEST_FAIL() << s_peer.failure();
			setSetting("pacsClientAe", std::string("TESTSCU"));
			// The client port is the one the peer knows as its C-MOVE destination.
			setSetting("pacsClientPort", s_peer->clientPort);
			setSetting("pacsConnectionTimeout", 10);
		}

		template <class T>
		void setSetting(std::string const& key, T const& value)
		{
			m_settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), key, value);
		}

		// Client fields come from the settings when the record is built, so setSetting calls must
		// come before record().
		DicomPacsConfiguration record(bool cget = false) const
		{
			return DicomPacsConfiguration("127.0.0.1", static_cast<int>(s_peer->port), "ORTHANC", cget);
		}

		/// The instances pass the proxy at `bytesPerSecond`. For a C-MOVE the proxy takes the port
		/// where the peer delivers, and the listener a port of its own behind it.
		SlowPath slowPath(SlowRetrieval const& retrieval, int bytesPerSecond)
		{
			// For a C-GET the instances return on the requester's own association, so the proxy
			// sits in front of the peer's port and slows the traffic coming from the peer.
			if (retrieval.cget)
			{
				auto proxy = std::make_unique<DrippingProxy>(s_peer->port, DrippingProxy::FromPeer, bytesPerSecond);
				DicomPacsConfiguration const through("127.0.0.1", static_cast<int>(proxy->port), "ORTHANC", true);
				return {std::move(proxy), through};
			}
			// pacsClientPort is moved to a fresh port before record() reads it, so the requester's
			// listener binds there. The proxy takes the client port the peer delivers to and slows
			// the traffic toward the listener.
			unsigned int const listenerPort = PacsTest::freePort();
			setSetting("pacsClientPort", listenerPort);
			auto proxy = std::make_unique<DrippingProxy>(listenerPort, DrippingProxy::ToPeer, bytesPerSecond, s_peer->clientPort);
			return {std::move(proxy), record()};
		}

		ScopedSettingsStore m_settings;
		// Shared by every test in the suite, so stores add to its instance count for the tests
		// that follow.
		static PacsTest::SeededSuitePeer<PacsTest::OrthancPeer> s_peer;
	};
	PacsTest::SeededSuitePeer<PacsTest::OrthancPeer> PacsWithOrthanc::s_peer;

	TEST_F(PacsWithOrthanc, EchoSucceeds)
	{
		DicomPacsCommunication pacs(record());
		Errors errors(pacs);
		EXPECT_TRUE(pacs.sendEchoRequest());
		EXPECT_TRUE(errors.messages().empty());
	}

	TEST_F(PacsWithOrthanc, FindDeliversEveryMatchInBothModels)
	{
		// The patient-root query adds a Patient ID as a further match key; all five instances must
		// still match.
		for (auto model : {DicomPacsCommunication::StudyRootInformationModel, DicomPacsCommunication::PatientRootInformationModel})
		{
			SCOPED_TRACE(model);
			DicomPacsCommunication pacs(record());
			Errors errors(pacs);
			Received received;
			auto query = imageQuery();
			if (model == DicomPacsCommunication::PatientRootInformationModel)
				query->putAndInsertString(DCM_PatientID, "98890234");
			pacs.sendFindRequest(model, *query, received.callback(), nullptr);
			EXPECT_TRUE(errors.messages().empty());
			EXPECT_EQ(received.uids(DCM_SOPInstanceUID), ct5nInstances);
			EXPECT_EQ(received.uids(DCM_PatientName), std::set<std::string>{"Doe^Peter"});
		}
	}

	TEST_F(PacsWithOrthanc, FindDeIdentifiesWithTheRecordsProfile)
	{
		auto strict = record();
		// With the strict profile, answers still arrive, five here, but none keeps the original
		// patient name.
		strict.anonymizationProfile = Dicom::AnonymizationProfile::Strict;
		DicomPacsCommunication pacs(strict);
		Received received;
		auto query = imageQuery();
		pacs.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, *query, received.callback(), nullptr);
		ASSERT_EQ(received.size(), 5u);
		EXPECT_EQ(received.uids(DCM_PatientName).count("Doe^Peter"), 0u);
	}

	TEST_F(PacsWithOrthanc, FindRefusesUnknownModelAfterProbe)
	{
		// 3 and -1 lie outside the model enumeration. Each gives exactly this one record and no
		// datasets.
		for (int model : {3, -1})
		{
			DicomPacsCommunication pacs(record());
			Errors errors(pacs);
			Received received;
			auto query = imageQuery();
			pacs.sendFindRequest(static_cast<DicomPacsCommunication::RetrieveInformationModel>(model), *query,
			                     received.callback(), nullptr);
			EXPECT_EQ(errors.messages(), std::vector<std::string>{"Unsupported RetrieveInformationModel: " +
			                                                      std::to_string(model) + " (Illegal parameter)"});
			EXPECT_EQ(received.size(), 0u);
		}
	}

	TEST_F(PacsWithOrthanc, AsyncFindRunsAndLeavesTheList)
	{
		DicomPacsCommunication pacs(record());
		Received received;
		std::atomic<int> doneCalls{0};
		std::atomic<bool> doneValue{true};
		auto query = imageQuery();
		// The done callback must run exactly once, with aborted false, and the future must
		// complete after the wait.
		auto request = pacs.sendFindRequestAsync(DicomPacsCommunication::StudyRootInformationModel, *query, received.callback(),
		                                         [&](bool aborted) {
			                                         doneValue = aborted;
			                                         ++doneCalls;
		                                         });
		// Freeing the query before the wait shows the request no longer reads the caller's
		// dataset.
		query.reset();  // the request works on its own copy
		pacs.waitForAsyncRequests();
		request.future.get();
		EXPECT_EQ(doneCalls.load(), 1);
		EXPECT_FALSE(doneValue.load());
		EXPECT_EQ(received.uids(DCM_SOPInstanceUID), ct5nInstances);
	}

	TEST_F(PacsWithOrthanc, AbortedAsyncFindReportsAbort)
	{
		DicomPacsCommunication pacs(record());
		std::atomic<bool> doneValue{false};
		auto query = imageQuery();
		// No dataset callback is given; only the abort outcome is checked.
		auto request = pacs.sendFindRequestAsync(DicomPacsCommunication::StudyRootInformationModel, *query, nullptr,
		                                         [&](bool aborted) { doneValue = aborted; });
		// Aborting right after the start reports aborted=true and sets the request's own abort
		// flag. A later wait still returns.
		pacs.abortAsyncRequests();
		request.future.wait();
		EXPECT_TRUE(doneValue.load());
		EXPECT_TRUE(request.abortFlag->load());
		pacs.waitForAsyncRequests();
	}

	TEST_F(PacsWithOrthanc, GetDeliversTheSeriesOnTheCallingThread)
	{
		DicomPacsCommunication pacs(record(true));
		Errors errors(pacs);
		Received received;
		auto query = seriesQuery();
		// The callback notes any call from a thread other than the caller; a C-GET must deliver on
		// the calling thread.
		auto const caller = std::this_thread::get_id();
		std::atomic<bool> otherThread{false};
		auto collect = received.callback();
		pacs.sendGetRequest(DicomPacsCommunication::StudyRootInformationModel, *query,
		                    [&](std::unique_ptr<DcmDataset> dataset) {
			                    if (std::this_thread::get_id() != caller)
				                    otherThread = true;
			                    collect(std::move(dataset));
		                    },
		                    nullptr);
		EXPECT_TRUE(errors.messages().empty());
		EXPECT_FALSE(otherThread.load());
		EXPECT_EQ(received.uids(DCM_SOPInstanceUID), ct5nInstances);
	}

	TEST_F(PacsWithOrthanc, MoveDeliversTheSeriesThroughTheListener)
	{
		DicomPacsCommunication pacs(record());
		Errors errors(pacs);
		Received received;
		auto query = seriesQuery();
		// The peer sends the instances to the listener on pacsClientPort, and they reach the same
		// callback.
		pacs.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, *query, received.callback(), nullptr);
		// Prints the first message only when one exists, so the expression never indexes an empty
		// vector.
		EXPECT_TRUE(errors.messages().empty()) << (errors.messages().empty() ? "" : errors.messages()[0]);
		EXPECT_EQ(received.uids(DCM_SOPInstanceUID), ct5nInstances);
	}

	TEST_F(PacsWithOrthanc, MoveAndGetRefuseTheWorklistModel)
	{
		DicomPacsCommunication pacs(record());
		Errors errors(pacs);
		auto query = seriesQuery();
		// Both retrieval kinds refuse the worklist model, with one record each, in call order.
		pacs.sendMoveRequest(DicomPacsCommunication::ModalityWorklistInformationModel, *query, nullptr, nullptr);
		pacs.sendGetRequest(DicomPacsCommunication::ModalityWorklistInformationModel, *query, nullptr, nullptr);
		EXPECT_EQ(errors.messages(),
		          (std::vector<std::string>{"ModalityWorklistInformationModel cannot be used with a MOVE request (Illegal parameter)",
		                                    "ModalityWorklistInformationModel cannot be used with a GET request (Illegal parameter)"}));
	}

	TEST_F(PacsWithOrthanc, MoveAbortedBeforeStartDoesNothing)
	{
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(PacsTest::freePort()), "NOBODY", false));
		Errors errors(pacs);
		// The flag is already set, so the request returns before any association. Nothing listens
		// on the free port, so an attempt would have left a failure record.
		std::atomic<bool> abort{true};
		auto query = seriesQuery();
		pacs.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, *query, nullptr, &abort);
		EXPECT_TRUE(errors.messages().empty());
	}

	/// A copy of a CT5N slice moved into a series of its own, so the seeded series stays as it is.
	std::unique_ptr<DcmFileFormat> storableCopy(std::string const& sopInstanceUid)
	{
		// Loads one slice from the seeded series' folder and gives it a separate series, so the
		// seeded series keeps its five instances.
		auto file = std::make_unique<DcmFileFormat>();
		EXPECT_TRUE(file->loadFile((PacsTest::ct5nDir + "2062").c_str()).good());
		file->getDataset()->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.99");
		// Each test passes its own SOP Instance UID, so stores into the shared peer add new
		// instances.
		file->getDataset()->putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str());
		return file;
	}

	TEST_F(PacsWithOrthanc, StoreSendsEveryDataset)
	{
		std::string const uid = "1.2.826.0.1.3680043.2.1143.99.1";
		auto file = storableCopy(uid);
		DcmDataset* dataset = file->getDataset();
		// The count is read before the store, as earlier tests may already have added instances to
		// the shared peer.
		int before = s_peer->instanceCount();

		DicomPacsCommunication pacs(record());
		Errors errors(pacs);
		EXPECT_TRUE(pacs.sendStoreRequest({dataset}, dataset->getOriginalXfer(), nullptr));
		EXPECT_TRUE(errors.messages().empty());
		EXPECT_EQ(s_peer->instanceCount(), before + 1);
		// The request leaves the caller's SOP Instance UID as it was.
		EXPECT_EQ(textOrAbsent(*dataset, DCM_SOPInstanceUID), uid) << "the caller's dataset stays intact";
	}

	TEST_F(PacsWithOrthanc, CancelledStoreStopsAfterTheCurrentInstance)
	{
		auto first = storableCopy("1.2.826.0.1.3680043.2.1143.99.2");
		auto second = storableCopy("1.2.826.0.1.3680043.2.1143.99.3");
		int before = s_peer->instanceCount();
		DicomPacsCommunication pacs(record());
		Errors errors(pacs);
		std::atomic<bool> abort{true};
		// The flag is already set, yet one instance is stored: the first store goes through and
		// only the second is skipped. The call returns false.
		EXPECT_FALSE(pacs.sendStoreRequest({first->getDataset(), second->getDataset()}, first->getDataset()->getOriginalXfer(),
		                                   &abort));
		EXPECT_EQ(s_peer->instanceCount(), before + 1);
		// What was stored stays there; the caller is told how much.
		std::vector<std::string> const messages = errors.messages();
		std::string const expected = "The C-STORE to " + pacs.connectionConfiguration().location() +
		                             " ended with 1 of 2 instances stored; the peer keeps that one, as a store cannot be undone.";
		// The message holds the count, "1 of 2", and must appear exactly once.
		EXPECT_EQ(std::count(messages.begin(), messages.end(), expected), 1) << testing::PrintToString(messages);
	}

	TEST_F(PacsWithOrthanc, GetWithoutCallbackDropsInstances)
	{
		DicomPacsCommunication pacs(record(true));
		Errors errors(pacs);
		auto query = seriesQuery();
		// With no callback, retrieved instances are dropped and the request still ends without an
		// error.
		pacs.sendGetRequest(DicomPacsCommunication::StudyRootInformationModel, *query, nullptr, nullptr);
		EXPECT_TRUE(errors.messages().empty());
	}

	// A peer that drips its instances (200 bytes per second) never lets a wait for the next byte
	// run out: the rate floor gives the transfer up, on the C-MOVE listener as on the requester.
	// Its window is cut to 2 s here (60 s by default), well within the timeout of 10 s that the
	// silent C-MOVE association would otherwise end at. A peer that stops in the middle of an
	// instance ends the retrieval within the timeout and a half. Either way one record says why,
	// also when the peer answers a C-MOVE whose delivery broke off with a status of its own.
	TEST_F(PacsWithOrthanc, DrippingOrStalledRetrievalEndsWithARecordThatSaysWhy)
	{
		// boundMs is about twice the expected end: 20000 for the 10 s cases, and 6000 for a 4 s
		// timeout plus half of it.
		struct Case
		{
			SlowRetrieval retrieval;
			int bytesPerSecond;
			int timeout;
			long long boundMs;
			// An empty prefix, as in the last case, matches any message.
			char const* message;               ///< start of the one error record
			std::vector<char const*> names;    ///< what the record says
		};
		// The rate floor's wording, which both dripping cases must contain.
		char const* const floor = "less than 1024 bytes per second";
		Case const cases[] = {
		    {slowRetrievals[0], 200, 10, 20000, "Unable to retrieve all studies. (", {floor}},
		    {slowRetrievals[1], 200, 10, 20000, "The C-MOVE request responded with an error code of ",
		     {"to the C-MOVE listener broke off (", floor}},
		    {slowRetrievals[0], 0, 4, 6000, "Unable to retrieve all studies. (", {"no data came from the peer for 4 s"}},
		    // The silent C-MOVE association and the listener wait equally long: either may end it.
		    {slowRetrievals[1], 0, 4, 6000, "", {"no data came from the peer for 4 s"}},
		};
		for (Case const& c : cases)
		{
			SCOPED_TRACE(std::string(c.retrieval.name) + (c.bytesPerSecond > 0 ? " dripping" : " stalled"));
			SlowPath path = slowPath(c.retrieval, c.bytesPerSecond);
			// A 2 s window for the rate floor makes dripping cases end well before the 10 s
			// timeout.
			path.record.lowSpeedTime = 2;
			path.record.timeout = c.timeout;
			DicomPacsCommunication pacs(path.record);
			Errors errors(pacs);
			Received received;
			auto const query = seriesQuery();
			auto const start = std::chrono::steady_clock::now();
			// Both requests return the same result type, so one variable holds either outcome.
			auto const result = c.retrieval.cget
			                        ? pacs.sendGetRequest(DicomPacsCommunication::StudyRootInformationModel, *query, received.callback(), nullptr)
			                        : pacs.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, *query, received.callback(), nullptr);
			// Each instance would take minutes at that rate.
			EXPECT_LT(millisecondsSince(start), c.boundMs);
			EXPECT_FALSE(result.succeeded());
			EXPECT_EQ(received.size(), 0u);
			std::vector<std::string> const messages = errors.messages();
			// Exactly one record, whichever side gives up first.
			ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
			EXPECT_TRUE(startsWith(messages[0], c.message)) << messages[0];
			for (char const* name : c.names)
				EXPECT_NE(messages[0].find(name), std::string::npos) << messages[0];
		}
	}

	// A cancellation is seen in the middle of a message, not only between two: the dripping
	// retrieval ends at once, without an error record; a C-MOVE's listener stops as well (the
	// call returns only after it has).
	TEST_F(PacsWithOrthanc, CancelEndsADrippingRetrievalAtOnce)
	{
		for (SlowRetrieval const& retrieval : slowRetrievals)
		{
			SCOPED_TRACE(retrieval.name);
			SlowPath path = slowPath(retrieval, 200);
			DicomPacsCommunication pacs(path.record);
			Errors errors(pacs);
			Received received;
			auto const query = seriesQuery();
			std::atomic<bool> abort{false};
			// Written by the cancel thread and read only after join, so the read sees the time the
			// flag was set.
			std::atomic<long long> cancelledAt{0};
			auto const start = std::chrono::steady_clock::now();
			// Sets the flag 1.5 s in, while the first slice is still dripping through the proxy.
			std::thread cancel([&] {
				std::this_thread::sleep_for(std::chrono::milliseconds(1500));
				cancelledAt = millisecondsSince(start);
				abort = true;
			});
			if (retrieval.cget)
				pacs.sendGetRequest(DicomPacsCommunication::StudyRootInformationModel, *query, received.callback(), &abort);
			else
				pacs.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, *query, received.callback(), &abort);
			long long const ended = millisecondsSince(start);
			cancel.join();
			// Measures from cancellation to return, so a slow start of the retrieval does not
			// count against the bound.
			EXPECT_LT(ended - cancelledAt.load(), 3000) << "a slice is 100 ms";
			EXPECT_EQ(received.size(), 0u);
			EXPECT_TRUE(errors.messages().empty()) << testing::PrintToString(errors.messages());
		}
	}
}
