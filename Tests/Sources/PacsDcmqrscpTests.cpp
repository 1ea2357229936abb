// The DIMSE requester and "pacs" locations against DCMTK's dcmqrscp on loopback: a strict peer that
// checks the roles and presentation contexts it is offered where Orthanc lets them pass.

#include "PacsPeer.h"

#include <Dicom/DicomLoader.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <Support/RecordedErrors.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>

using namespace Tessaron;

namespace
{
	std::set<std::string> const ct5nInstances = {
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.12", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.13",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.14", "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.15",
	    "1.3.6.1.4.1.5962.1.1.0.0.0.1194734704.16302.0.16"};

	std::string text(DcmItem& item, DcmTagKey const& tag)
	{
		OFString value;
		return item.findAndGetOFStringArray(tag, value).good() ? std::string(value.c_str()) : std::string("<absent>");
	}

	/// One dcmqrscp for the whole suite, seeded with the five-slice CT series by storescu.
	class PacsWithDcmqrscp : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite() { s_peer.start(); }
		static void TearDownTestSuite() { s_peer.stop(); }

		void SetUp() override
		{
			if (!s_peer.failure().empty())
				GTEST_FAIL() << s_peer.failure();
			set("pacsClientAe", std::string("TESTSCU"));
			set("pacsClientPort", s_peer->clientPort);
			set("pacsConnectionTimeout", 10);
		}

		template <class T>
		void set(std::string const& key, T const& value)
		{
			m_settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), key, value);
		}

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

		ScopedSettingsStore m_settings;
		static PacsTest::SeededSuitePeer<PacsTest::DcmqrscpPeer> s_peer;
	};
	PacsTest::SeededSuitePeer<PacsTest::DcmqrscpPeer> PacsWithDcmqrscp::s_peer;

	TEST_F(PacsWithDcmqrscp, EchoSucceeds)
	{
		DicomPacsCommunication pacs(record());
		auto messages = collect(pacs);
		EXPECT_TRUE(pacs.sendEchoRequest());
		EXPECT_TRUE(messages->empty()) << messages->front();
	}

	TEST_F(PacsWithDcmqrscp, FindDeliversEveryInstanceInBothModels)
	{
		for (auto model : {DicomPacsCommunication::StudyRootInformationModel, DicomPacsCommunication::PatientRootInformationModel})
		{
			SCOPED_TRACE(model);
			DicomPacsCommunication pacs(record());
			auto messages = collect(pacs);
			DcmDataset query;
			query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
			if (model == DicomPacsCommunication::PatientRootInformationModel)
				query.putAndInsertString(DCM_PatientID, "98890234");
			query.putAndInsertString(DCM_StudyInstanceUID, PacsTest::ct5nStudy.c_str());
			query.putAndInsertString(DCM_SeriesInstanceUID, PacsTest::ct5nSeries.c_str());
			query.putAndInsertString(DCM_SOPInstanceUID, "");
			query.putAndInsertString(DCM_PatientName, "");
			std::mutex mutex;
			std::set<std::string> instances;
			std::set<std::string> names;
			pacs.sendFindRequest(
			    model, query,
			    [&](std::unique_ptr<DcmDataset> match) {
				    std::lock_guard<std::mutex> lock(mutex);
				    instances.insert(text(*match, DCM_SOPInstanceUID));
				    names.insert(text(*match, DCM_PatientName));
			    },
			    nullptr);
			EXPECT_TRUE(messages->empty()) << messages->front();
			EXPECT_EQ(instances, ct5nInstances);
			EXPECT_EQ(names, std::set<std::string>{"Doe^Peter"});
		}
	}

	TEST_F(PacsWithDcmqrscp, MovedSeriesLoadsAsTheSameVolumeAsTheLocalFiles)
	{
		std::string const url = "pacs://127.0.0.1:" + std::to_string(s_peer->port) + "/" + PacsTest::DcmqrscpPeer::aeTitle +
		                        "?study=" + PacsTest::ct5nStudy + "&series=" + PacsTest::ct5nSeries;
		DicomLoader fromPacs(url);
		TestSupport::RecordedErrors pacsErrors(fromPacs);
		EXPECT_EQ(fromPacs.datasets().size(), 5u) << pacsErrors.describe();
		std::set<std::string> moved;
		for (auto const& pair : fromPacs.datasets())
			moved.insert(text(*pair.dataset, DCM_SOPInstanceUID));
		EXPECT_EQ(moved, ct5nInstances);
		auto const retrieved = fromPacs.loadImages();
		EXPECT_TRUE(pacsErrors.errors.empty()) << pacsErrors.describe();

		DicomLoader fromFiles(PacsTest::ct5nDir);
		auto const local = fromFiles.loadImages();
		ASSERT_EQ(local.size(), 1u);
		ASSERT_EQ(local[0]->size(), 1);
		ASSERT_EQ(retrieved.size(), 1u);
		ASSERT_EQ(retrieved[0]->size(), 1);

		SharedImage const& expected = *local[0]->get(0);
		SharedImage const& actual = *retrieved[0]->get(0);
		EXPECT_EQ(actual.descriptor().dimensions(), Vector3i(16, 16, 5));
		EXPECT_TRUE(actual.descriptor() == expected.descriptor());
		EXPECT_TRUE(actual.matrix().isApprox(expected.matrix(), 1e-12)) << actual.matrix() << "\n\n" << expected.matrix();
		EXPECT_EQ(actual.modality(), expected.modality());
		ASSERT_EQ(actual.mem()->byteSize(), expected.mem()->byteSize());
		EXPECT_EQ(std::memcmp(actual.mem()->data(), expected.mem()->data(), expected.mem()->byteSize()), 0);
	}
}
