// A peer that stops talking: every DIMSE operation, and the C-MOVE storage listener, gives up
// after the setting "pacsConnectionTimeout" with a record that names the timeout.

#include "DrippingProxy.h"
#include "PacsPeer.h"

#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomPluginSettings.h>

#include <Host/Core/GlobalSettings.h>
#include <Host/Testing/ScopedSettingsStore.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/scp.h>
#include <dcmtk/dcmnet/scu.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

using namespace Tessaron;

namespace
{
	/// Sets up a test peer on `port` that takes the uncompressed little-endian syntaxes for `classes`.
	void acceptUncompressed(DcmSCP& scp, unsigned int port, char const* aeTitle, std::initializer_list<char const*> classes)
	{
		scp.setPort(static_cast<Uint16>(port));
		scp.setAETitle(aeTitle);
		scp.setConnectionBlockingMode(DUL_NOBLOCK);
		scp.setConnectionTimeout(1);
		OFList<OFString> syntaxes;
		syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
		syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
		for (char const* uid : classes)
			scp.addPresentationContext(uid, syntaxes);
	}

	/// A CT instance of `size` by `size` pixels.
	std::unique_ptr<DcmDataset> ctInstance(std::string const& sopInstanceUid, Uint16 size = 2)
	{
		auto instance = std::make_unique<DcmDataset>();
		instance->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		instance->putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.c_str());
		instance->putAndInsertUint16(DCM_Rows, size);
		instance->putAndInsertUint16(DCM_Columns, size);
		std::vector<Uint16> pixels(static_cast<std::size_t>(size) * size);
		for (std::size_t i = 0; i < pixels.size(); ++i)
			pixels[i] = static_cast<Uint16>(i + 1);
		instance->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
		return instance;
	}

	/// A test peer on a loopback port listening on a thread of its own from start() until stop(),
	/// which a derived peer's destructor calls before its own members go. What the peer waits for
	/// inside a command ends when it is stopped (m_stopped, m_stop under m_mutex).
	class ListeningPeer : public DcmSCP
	{
	protected:
		/// Listens on `port` for `classes` in the uncompressed syntaxes; returns once the port is
		/// open, so that no request comes before it.
		void start(unsigned int port, char const* aeTitle, std::initializer_list<char const*> classes)
		{
			acceptUncompressed(*this, port, aeTitle, classes);
			std::future<bool> open = m_open.get_future();
			m_listener = std::async(std::launch::async, [this] { listen(); });
			EXPECT_EQ(open.wait_for(std::chrono::seconds(30)), std::future_status::ready);
		}

		void stop()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_stop = true;
			}
			m_stopped.notify_all();
			if (m_listener.valid())
				m_listener.wait();
		}

		OFCondition openListenPort() override
		{
			OFCondition const result = DcmSCP::openListenPort();
			m_open.set_value(result.good());
			return result;
		}

		OFBool stopAfterConnectionTimeout() override { return stopping(); }
		OFBool stopAfterCurrentAssociation() override { return stopping(); }

		std::mutex m_mutex;
		std::condition_variable m_stopped;
		bool m_stop = false;

	private:
		bool stopping()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_stop;
		}

		std::promise<bool> m_open;
		std::future<void> m_listener;
	};

	/// A query/retrieve and CT storage peer on a loopback port (AE title "STALL") that answers
	/// C-ECHO and then never answers a C-FIND, C-MOVE or C-GET, and never reads the dataset of
	/// a C-STORE. Before it falls silent on a C-MOVE it can open a silent association, or a
	/// silent TCP connection, to the move destination's port. It is silent until destroyed; the
	/// destructor ends it cleanly. With the delivery InstanceThenSuccess it answers a C-MOVE
	/// instead: it sends the destination one CT instance of 64 by 64 pixels (`deliveredUid`) and
	/// answers success whatever became of it, as a peer that does not check its sub-operations.
	class StallingPeer : public ListeningPeer
	{
	public:
		enum Delivery
		{
			None,
			SilentAssociation,
			SilentConnection,
			InstanceThenSuccess,
		};

		static constexpr char const* deliveredUid = "1.2.826.0.1.3680043.2.1143.81";

		StallingPeer(unsigned int port, Delivery delivery, unsigned int destinationPort)
		    : m_delivery(delivery)
		    , m_destinationPort(destinationPort)
		{
			start(port, "STALL",
			      {UID_VerificationSOPClass, UID_FINDStudyRootQueryRetrieveInformationModel,
			       UID_MOVEStudyRootQueryRetrieveInformationModel, UID_GETStudyRootQueryRetrieveInformationModel,
			       UID_CTImageStorage});
		}

		~StallingPeer() override
		{
			stop();
			if (m_connection >= 0)
				::close(m_connection);
		}

	protected:
		OFCondition handleIncomingCommand(T_DIMSE_Message* message, DcmPresentationContextInfo const& context) override
		{
			if (message->CommandField == DIMSE_C_ECHO_RQ)
				return DcmSCP::handleIncomingCommand(message, context);
			if (message->CommandField == DIMSE_C_MOVE_RQ && m_delivery == InstanceThenSuccess)
				return deliverOneAndAnswerSuccess(message->msg.CMoveRQ, context.presentationContextID);
			if (message->CommandField == DIMSE_C_MOVE_RQ)
				deliverNothing(message->msg.CMoveRQ.MoveDestination);
			std::unique_lock<std::mutex> lock(m_mutex);
			m_stopped.wait(lock, [this] { return m_stop; });
			return DUL_PEERABORTEDASSOCIATION;
		}

	private:
		/// Opens the association to the move destination's port, for `sopClass`.
		void openDelivery(char const* destination, char const* sopClass)
		{
			m_delivering = std::make_unique<DcmSCU>();
			m_delivering->setAETitle("STALL");
			m_delivering->setPeerAETitle(destination);
			m_delivering->setPeerHostName("127.0.0.1");
			m_delivering->setPeerPort(static_cast<Uint16>(m_destinationPort));
			m_delivering->setDIMSEBlockingMode(DIMSE_NONBLOCKING);
			m_delivering->setDIMSETimeout(30);
			OFList<OFString> syntaxes;
			syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
			m_delivering->addPresentationContext(sopClass, syntaxes);
			EXPECT_TRUE(m_delivering->initNetwork().good());
			EXPECT_TRUE(m_delivering->negotiateAssociation().good());
		}

		OFCondition deliverOneAndAnswerSuccess(T_DIMSE_C_MoveRQ request, T_ASC_PresentationContextID context)
		{
			DcmDataset* identifier = nullptr;
			OFString destination;
			OFCondition const received = receiveMOVERequest(request, context, identifier, destination);
			std::unique_ptr<DcmDataset> const owned(identifier);
			if (received.bad())
				return received;
			openDelivery(destination.c_str(), UID_CTImageStorage);
			auto const instance = ctInstance(deliveredUid, 64);
			Uint16 status = 0;
			m_delivering->sendSTORERequest(m_delivering->findPresentationContextID(UID_CTImageStorage, ""), "", instance.get(),
			                               status);
			return sendMOVEResponse(context, request.MessageID, request.AffectedSOPClassUID, nullptr, STATUS_Success);
		}

		void deliverNothing(char const* destination)
		{
			if (m_delivery == SilentAssociation)
				openDelivery(destination, UID_VerificationSOPClass);
			else if (m_delivery == SilentConnection)
			{
				m_connection = ::socket(AF_INET, SOCK_STREAM, 0);
				sockaddr_in address{};
				address.sin_family = AF_INET;
				address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
				address.sin_port = htons(static_cast<std::uint16_t>(m_destinationPort));
				EXPECT_EQ(::connect(m_connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
			}
		}

		Delivery m_delivery;
		unsigned int m_destinationPort;
		std::unique_ptr<DcmSCU> m_delivering;
		int m_connection = -1;
	};

	/// A CT storage peer on a loopback port (AE title "LATE") that keeps every instance it
	/// receives and answers at once, except the instance number `late` (counted from 0), whose
	/// answer comes only after `delay`, or never when the peer is destroyed first.
	class LatePeer : public ListeningPeer
	{
	public:
		LatePeer(unsigned int port, int late, std::chrono::milliseconds delay)
		    : m_late(late)
		    , m_delay(delay)
		{
			start(port, "LATE", {UID_VerificationSOPClass, UID_CTImageStorage});
		}

		~LatePeer() override { stop(); }

		/// The SOP Instance UIDs of the instances received so far.
		std::vector<std::string> received()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_received;
		}

	protected:
		OFCondition handleIncomingCommand(T_DIMSE_Message* message, DcmPresentationContextInfo const& context) override
		{
			if (message->CommandField != DIMSE_C_STORE_RQ)
				return DcmSCP::handleIncomingCommand(message, context);
			T_DIMSE_C_StoreRQ const request = message->msg.CStoreRQ;
			T_ASC_PresentationContextID id = context.presentationContextID;
			DcmDataset* dataset = nullptr;
			OFCondition const result = receiveDIMSEDataset(&id, &dataset);
			std::unique_ptr<DcmDataset> owned(dataset);
			if (result.bad() || !owned)
				return result.bad() ? result : DIMSE_NULLKEY;
			OFString uid;
			owned->findAndGetOFString(DCM_SOPInstanceUID, uid);
			int number = 0;
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				m_received.push_back(uid.c_str());
				number = static_cast<int>(m_received.size()) - 1;
				if (number == m_late)  // the requester gives up meanwhile
					m_stopped.wait_for(lock, m_delay, [this] { return m_stop; });
			}
			return sendSTOREResponse(id, request, STATUS_Success);
		}

	private:
		int m_late;
		std::chrono::milliseconds m_delay;
		std::vector<std::string> m_received;
	};

	std::unique_ptr<DcmDataset> seriesQuery()
	{
		auto query = std::make_unique<DcmDataset>();
		query->putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
		query->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
		query->putAndInsertString(DCM_SeriesInstanceUID, "");
		return query;
	}

	long long milliseconds(std::chrono::steady_clock::duration duration)
	{
		return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
	}

	enum class Operation
	{
		Find,
		Move,
		Get,
	};

	// The waits were once DCMTK's socket defaults (60 s and more) whatever the setting said, and
	// later twice the setting (the abort waited for the stalled peer to close its end); the
	// setting plus half of it leaves room for a loaded machine and tells them apart.
	TEST(PacsStall, EveryOperationOnASilentPeerEndsAfterTheTimeout)
	{
		int const timeout = 4;
		long long const boundMs = timeout * 1500;
		struct Case
		{
			char const* name;
			Operation operation;
			StallingPeer::Delivery delivery;
			char const* message;  ///< start of the one error record
		};
		Case const cases[] = {
		    {"find", Operation::Find, StallingPeer::None, "Error while sending C-FIND request. ("},
		    {"get", Operation::Get, StallingPeer::None, "Unable to retrieve all studies. ("},
		    {"move", Operation::Move, StallingPeer::None, "Unable to retrieve all studies. ("},
		    {"move whose delivery association is silent", Operation::Move, StallingPeer::SilentAssociation,
		     "Unable to retrieve all studies. ("},
		    {"move whose delivery connection is silent", Operation::Move, StallingPeer::SilentConnection,
		     "Unable to retrieve all studies. ("},
		};
		for (Case const& c : cases)
		{
			ScopedSettingsStore settings;
			unsigned int const port = PacsTest::freePort();
			unsigned int const clientPort = PacsTest::freePort();
			std::string const name = GlobalSettings::settingsName<DicomPluginSettings>();
			settings.setParam(name, "pacsConnectionTimeout", timeout);
			settings.setParam(name, "pacsClientAe", std::string("TESTSCU"));
			settings.setParam(name, "pacsClientPort", clientPort);
			StallingPeer peer(port, c.delivery, clientPort);

			DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(port), "STALL", c.operation == Operation::Get));
			std::vector<std::string> messages;
			pacs.registerErrorHandler([&messages](Dicom::Error const& error) { messages.push_back(error.message); });
			auto const query = seriesQuery();
			int delivered = 0;
			auto const count = [&delivered](std::unique_ptr<DcmDataset>) { ++delivered; };

			auto const start = std::chrono::steady_clock::now();
			DicomPacsCommunication::RetrieveResult result;
			if (c.operation == Operation::Find)
				pacs.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, *query, count, nullptr);
			else if (c.operation == Operation::Move)
				result = pacs.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, *query, count, nullptr);
			else
				result = pacs.sendGetRequest(DicomPacsCommunication::StudyRootInformationModel, *query, count, nullptr);
			long long const elapsedMs = milliseconds(std::chrono::steady_clock::now() - start);

			EXPECT_LT(elapsedMs, boundMs) << c.name;
			EXPECT_EQ(delivered, 0) << c.name;
			EXPECT_FALSE(result.answered) << c.name;
			ASSERT_EQ(messages.size(), 1u) << c.name;
			EXPECT_EQ(messages[0].rfind(c.message, 0), 0u) << c.name << ": " << messages[0];
			EXPECT_NE(messages[0].find("timeout"), std::string::npos) << c.name << ": " << messages[0];
		}
	}

	// A peer that does not check its sub-operations answers success for an instance whose
	// delivery the listener gave up (it dripped below the rate floor, whose window is cut to 2 s
	// here): the move is recorded as failed all the same, with why. The result keeps the answer
	// as it came.
	TEST(PacsStall, MoveWhoseDeliveryBrokeOffIsRecordedWhateverThePeerAnswers)
	{
		ScopedSettingsStore settings;
		unsigned int const port = PacsTest::freePort();
		unsigned int const clientPort = PacsTest::freePort();
		std::string const name = GlobalSettings::settingsName<DicomPluginSettings>();
		settings.setParam(name, "pacsConnectionTimeout", 10);
		settings.setParam(name, "pacsClientAe", std::string("TESTSCU"));
		settings.setParam(name, "pacsClientPort", clientPort);
		PacsTest::DrippingProxy proxy(clientPort, PacsTest::DrippingProxy::ToPeer);
		StallingPeer peer(port, StallingPeer::InstanceThenSuccess, proxy.port);

		DicomPacsConfiguration record("127.0.0.1", static_cast<int>(port), "STALL", false);
		record.lowSpeedTime = 2;
		DicomPacsCommunication pacs(record);
		std::vector<std::string> messages;
		pacs.registerErrorHandler([&messages](Dicom::Error const& error) { messages.push_back(error.message); });
		auto const query = seriesQuery();
		int delivered = 0;
		auto const result = pacs.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, *query,
		                                         [&delivered](std::unique_ptr<DcmDataset>) { ++delivered; }, nullptr);

		EXPECT_EQ(delivered, 0);
		EXPECT_TRUE(result.succeeded()) << result.describe();
		ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
		std::string const start = std::string("Unable to retrieve all studies. (final status 0x0000): the C-STORE of ") +
		                          StallingPeer::deliveredUid + " to the C-MOVE listener broke off (";
		EXPECT_EQ(messages[0].rfind(start, 0), 0u) << messages[0];
		EXPECT_NE(messages[0].find("less than 1024 bytes per second"), std::string::npos) << messages[0];
	}

	// A peer that stops reading leaves the sender blocked on a full socket, which formerly took
	// DCMTK's socket default of 60 s; the instance is far larger than loopback's buffers.
	TEST(PacsStall, StoreToAPeerThatStopsReadingEndsAfterTheTimeout)
	{
		int const timeout = 2;
		ScopedSettingsStore settings;
		unsigned int const port = PacsTest::freePort();
		settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "pacsConnectionTimeout", timeout);
		StallingPeer peer(port, StallingPeer::None, 0);

		DcmDataset instance;
		instance.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		instance.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.2");
		instance.putAndInsertUint16(DCM_Rows, 4096);
		instance.putAndInsertUint16(DCM_Columns, 4096);
		std::vector<Uint16> const pixels(4096 * 4096, 7);
		instance.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));

		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(port), "STALL", false));
		std::vector<std::string> messages;
		pacs.registerErrorHandler([&messages](Dicom::Error const& error) { messages.push_back(error.message); });
		auto const start = std::chrono::steady_clock::now();
		EXPECT_FALSE(pacs.sendStoreRequest({&instance}, EXS_LittleEndianExplicit, nullptr));
		EXPECT_LT(milliseconds(std::chrono::steady_clock::now() - start), (3 * timeout + 14) * 1000);
		// The instance was on its way when the peer stopped: whether the peer holds it is unknown.
		ASSERT_FALSE(messages.empty());
		EXPECT_NE(messages.back().find("the state of 1.2.826.0.1.3680043.2.1143.2 is unknown"), std::string::npos)
		    << testing::PrintToString(messages);
	}
}

namespace
{
	// The second of three instances is answered after the requester stopped waiting: the peer
	// holds it all the same, so the message names what was confirmed and calls the rest unknown.
	TEST(PacsStall, StoreWhoseAnswerComesLateNamesTheConfirmedInstancesAndTheUnknownOne)
	{
		int const timeout = 1;
		ScopedSettingsStore settings;
		unsigned int const port = PacsTest::freePort();
		settings.setParam(GlobalSettings::settingsName<DicomPluginSettings>(), "pacsConnectionTimeout", timeout);
		LatePeer peer(port, 1, std::chrono::milliseconds(2500));

		std::vector<std::string> const uids{"1.2.826.0.1.3680043.2.1143.71", "1.2.826.0.1.3680043.2.1143.72",
		                                    "1.2.826.0.1.3680043.2.1143.73"};
		std::vector<std::unique_ptr<DcmDataset>> instances;
		for (std::string const& uid : uids)
			instances.push_back(ctInstance(uid));
		DicomPacsCommunication pacs(DicomPacsConfiguration("127.0.0.1", static_cast<int>(port), "LATE", false));
		std::vector<std::string> messages;
		pacs.registerErrorHandler([&messages](Dicom::Error const& error) { messages.push_back(error.message); });
		EXPECT_FALSE(pacs.sendStoreRequest({instances[0].get(), instances[1].get(), instances[2].get()},
		                                   EXS_LittleEndianExplicit, nullptr));

		EXPECT_EQ(peer.received(), std::vector<std::string>(uids.begin(), uids.begin() + 2)) << "the late one arrived";
		std::string const expected = "The C-STORE to " + pacs.connectionConfiguration().location() +
		                             " ended with 1 of 3 instances confirmed as stored (" + uids[0] + "); the state of " + uids[1] +
		                             " is unknown: it was sent but not answered, so the peer may hold it; the other 1 was not sent.";
		EXPECT_EQ(std::count(messages.begin(), messages.end(), expected), 1) << testing::PrintToString(messages);
		for (std::string const& message : messages)
			EXPECT_EQ(message.find("holds none"), std::string::npos) << message;
	}
}
