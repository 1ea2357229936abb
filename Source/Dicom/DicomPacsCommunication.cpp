#include <Dicom/DicomPacsCommunication.h>

#include <Dicom/DicomElement.h>
#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomServiceClasses.h>
#include <Dicom/DicomSharedDataset.h>

#include <Host/Core/String.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dfindscu.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace Tessaron
{
	namespace
	{
		char const* const category = "DICOM.PACS";

		/// Proposed for every context: DCMTK then never has to decompress anything for us.
		OFList<OFString> uncompressedTransferSyntaxes()
		{
			OFList<OFString> syntaxes;
			syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
			syntaxes.push_back(UID_BigEndianExplicitTransferSyntax);
			syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
			return syntaxes;
		}

		/// Carries a failed step to the one place where it becomes an error record.
		class DicomException : public std::runtime_error
		{
		public:
			/// `detail`: why the association was given up, when its bounds did it.
			DicomException(std::string message, OFCondition const& condition, std::string detail = std::string())
			    : std::runtime_error(message)
			    , m_message(std::move(message))
			    , m_condition(condition)
			    , m_detail(std::move(detail))
			{
			}
			char const* what() const noexcept override { return m_condition.text(); }
			std::string const& message() const { return m_message; }
			/// The record's text: the message, DCMTK's text in parentheses and the detail.
			std::string text() const
			{
				return m_message + " (" + m_condition.text() + ")" + (m_detail.empty() ? std::string() : ": " + m_detail);
			}

		private:
			std::string m_message;
			OFCondition m_condition;  // OFCondition's copy duplicates a dynamic text
			std::string m_detail;
		};

		/// "first: second", or the one that is not empty.
		std::string joined(std::string first, std::string const& second)
		{
			if (first.empty() || second.empty())
				return first + second;
			return first + ": " + second;
		}

		/// A failed step of `scu`'s association, named with what its bounds saw and with `also`
		/// (what failed besides it, e.g. a delivery to the C-MOVE listener).
		void checkThrow(AdvancedDicomSCU const& scu, OFCondition const& condition, char const* message,
		                std::string const& also = std::string())
		{
			std::string const problem = scu.transferProblem();
			if (condition.bad())
				throw DicomException(message, condition, joined(problem, also));
			// DCMTK ends a C-GET well when the data of a sub-operation broke off (it answers the
			// sub-operation with an error and returns); the connection was closed all the same.
			if (!problem.empty())
				throw DicomException(message, DUL_NETWORKCLOSED, joined(problem, also));
		}

		bool isSet(std::atomic<bool> const* flag) { return flag && flag->load(); }

		void addContexts(AdvancedDicomSCU& scu, std::initializer_list<char const*> abstractSyntaxes)
		{
			auto const syntaxes = uncompressedTransferSyntaxes();
			for (char const* uid : abstractSyntaxes)
				scu.addPresentationContext(uid, syntaxes, ASC_SC_ROLE_DEFAULT);
		}

		/// Network initialisation, association and the C-ECHO probe shared by echo, find, move, get.
		void setUpAssociation(AdvancedDicomSCU& scu, char const* networkMessage, char const* associationMessage)
		{
			checkThrow(scu, scu.initNetwork(), networkMessage);
			checkThrow(scu, scu.negotiateAssociation(), associationMessage);
			checkThrow(scu, scu.sendECHORequest(0), "Connection successful but server does not answer to C-ECHO.");
		}

		T_ASC_PresentationContextID findUncompressedPC(DcmSCU& scu, std::string const& sopClassUid)
		{
			for (char const* syntax :
			     {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax})
			{
				T_ASC_PresentationContextID id = scu.findPresentationContextID(sopClassUid.c_str(), syntax);
				if (id != 0)
					return id;
			}
			return 0;
		}

		T_ASC_PresentationContextID requireUncompressedPC(DcmSCU& scu, std::string const& sopClassUid)
		{
			T_ASC_PresentationContextID id = findUncompressedPC(scu, sopClassUid);
			if (id == 0)
				throw DicomException("There is no uncompressed presentation context for Study Root FIND", EC_IllegalParameter);
			return id;
		}

		std::string unsupportedModel(int model)
		{
			return "Unsupported RetrieveInformationModel: " + std::to_string(model);
		}

		/// Hands a received dataset on, de-identified with the record's profile; what the callee
		/// leaves in the pointer is deleted here.
		void relay(DicomPacsCommunication::DatasetCallback const& callback, Dicom::AnonymizationProfile profile,
		           std::unique_ptr<DcmDataset> dataset)
		{
			if (!dataset)
				return;
			Dicom::Utils::anonymize(*dataset, profile, false);
			callback(std::move(dataset));
		}

		/// Deletes the responses of a C-MOVE or C-GET and returns the final one's status; `record`
		/// gets the text for every status other than success and pending.
		DicomPacsCommunication::RetrieveResult readRetrieveResponses(OFList<RetrieveResponse*>& responses, char const* command,
		                                                             std::function<void(std::string const&)> const& record)
		{
			DicomPacsCommunication::RetrieveResult result;
			for (RetrieveResponse* response : responses)
			{
				if (response->m_status != STATUS_Success && response->m_status != STATUS_Pending)
					record(fmt::format("The {} request responded with an error code of 0x{:x} ({})", command, response->m_status,
					                   std::string(command) == "C-MOVE" ? DU_cmoveStatusString(response->m_status)
					                                                    : DU_cgetStatusString(response->m_status)));
				// A request left early (abort) ends on a pending response: no final status then.
				result.answered = response->m_status != STATUS_Pending;
				result.status = response->m_status;
				delete response;
			}
			responses.clear();
			return result;
		}
	}

	std::string DicomPacsCommunication::RetrieveResult::describe() const
	{
		return answered ? fmt::format("final status 0x{:04x}", status) : std::string("no final status");
	}

	namespace
	{
		/// Makes the encoded pixel data the dataset's only and original representation, with no
		/// parameter: DCMTK's C-STORE asks for the network syntax without parameter and would
		/// otherwise encode the data again (with the codec's defaults, a new SOP Instance UID
		/// and after the request was built).
		void keepEncodedRepresentation(DcmDataset& dataset, E_TransferSyntax xfer)
		{
			DcmElement* element = nullptr;
			if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
				return;
			auto* pixelData = dynamic_cast<DcmPixelData*>(element);
			if (!pixelData)
				return;
			E_TransferSyntax current = EXS_Unknown;
			DcmRepresentationParameter const* parameter = nullptr;
			pixelData->getCurrentRepresentationKey(current, parameter);
			DcmPixelSequence* sequence = nullptr;
			if (current != xfer || pixelData->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() || !sequence)
				return;
			pixelData->putOriginalRepresentation(xfer, nullptr, new DcmPixelSequence(*sequence));
			dataset.updateOriginalXfer();
		}
	}

	namespace
	{
		/// The port of the URL as written, empty when absent: the URL type gives the number only.
		std::string writtenPort(Filesystem::Url const& url)
		{
			std::string const text = url.string();
			std::size_t const start = text.find("://");
			if (start == std::string::npos)
				return std::string();
			std::string authority = text.substr(start + 3, text.find_first_of("/?#", start + 3) - (start + 3));
			authority = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
			std::size_t const colon = authority.rfind(':');
			if (colon == std::string::npos || authority.find(']', colon) != std::string::npos)
				return std::string();
			return authority.substr(colon + 1);
		}
	}

	namespace
	{
		/// The SOP Class UID of every dataset, in list order; refuses a list with a dataset that
		/// cannot be sent (none, or no class or instance UID).
		std::vector<std::string> storageClasses(std::vector<DcmDataset*> const& datasets)
		{
			std::vector<std::string> classes;
			for (DcmDataset* dataset : datasets)
			{
				if (!dataset)
					throw DicomException("Could not add DICOM data set to transfer list.", NET_EC_InvalidDatasetPointer);
				OFString sopClass, sopInstance;
				if (dataset->findAndGetOFString(DCM_SOPClassUID, sopClass).bad() || sopClass.empty())
					throw DicomException("Could not add DICOM data set to transfer list.", NET_EC_InvalidSOPClassUID);
				if (dataset->findAndGetOFString(DCM_SOPInstanceUID, sopInstance).bad() || sopInstance.empty())
					throw DicomException("Could not add DICOM data set to transfer list.", NET_EC_InvalidSOPInstanceUID);
				classes.push_back(sopClass.c_str());
			}
			return classes;
		}

		/// The classes of [begin, end) without repetitions, in order of appearance.
		std::vector<std::string> distinct(std::vector<std::string> const& classes, std::size_t begin, std::size_t end)
		{
			std::vector<std::string> result;
			for (std::size_t i = begin; i < end; ++i)
				if (std::find(result.begin(), result.end(), classes[i]) == result.end())
					result.push_back(classes[i]);
			return result;
		}

		/// The end of the instances from `begin` that one association can carry: two contexts per
		/// class, at most 128 contexts.
		std::size_t associationEnd(std::vector<std::string> const& classes, std::size_t begin)
		{
			std::size_t end = begin;
			while (end < classes.size() && distinct(classes, begin, end + 1).size() <= 64)
				++end;
			return end;
		}

		/// Up to five UIDs, then how many more.
		std::string uidList(std::vector<std::string> const& uids)
		{
			std::string text;
			for (std::size_t i = 0; i < uids.size() && i < 5; ++i)
				text += (i ? ", " : "") + uids[i];
			if (uids.size() > 5)
				text += fmt::format(" and {} more", uids.size() - 5);
			return text;
		}

		std::string syntaxName(int syntax)
		{
			DcmXfer const xfer(static_cast<E_TransferSyntax>(syntax));
			return std::string(xfer.getXferName()) + " (" + xfer.getXferID() + ")";
		}

		/// One line for every syntax the peer took instead of the one asked for.
		std::string substituteMessage(std::string const& peer, DicomPacsCommunication::StoreTally const& tally)
		{
			std::string text = "The C-STORE to " + peer + " sent ";
			for (std::size_t i = 0; i < tally.substitutes.size(); ++i)
				text += (i ? "; " : "") + syntaxName(tally.substitutes[i].second) + " instead of " +
				        syntaxName(tally.substitutes[i].first);
			text += ": the peer does not accept what was asked for";
			if (tally.originalsSent)
				text += ", so it got the original values uncompressed, not the lossy-compressed ones";
			return text + ".";
		}
	}

	// ---- DicomPacsConfiguration ----

	DicomPacsConfiguration::DicomPacsConfiguration()
	    : DicomPacsConfiguration(std::string(), 0, std::string(), false)
	{
	}

	DicomPacsConfiguration::DicomPacsConfiguration(std::string const& host, int port, std::string const& aeTitle,
	                                               bool cgetRetrieve)
	    : host(host)
	    , port(static_cast<unsigned int>(port))
	    , aeTitle(aeTitle)
	    , cgetRetrieve(cgetRetrieve)
	{
		DicomPluginSettings settings;
		clientPort = settings.pacsClientPort.value();
		clientAeTitle = settings.pacsClientAe.value();
		associationConfigFile = settings.pacsClientConfiguration.value();
		timeout = settings.pacsConnectionTimeout.value();
		anonymizationProfile = settings.anonymisePatients.value();
		for (DicomPluginSettings::PacsServer const& server : settings.pacsServers())
			if (String::iEquals(server.hostname, host) && server.port == this->port && server.aeTitle == aeTitle)
			{
				moveSourceAeTitles = server.moveSourceAeTitles;
				moveSourceHosts = server.moveSourceHosts;
				break;
			}
	}

	DicomPacsConfiguration DicomPacsConfiguration::fromUri(Filesystem::Url const& url)
	{
		if (url.scheme() != "pacs")
			return DicomPacsConfiguration(std::string(), 0, std::string(), false);
		std::string const& path = url.path();
		if (path.empty())
			return DicomPacsConfiguration(url.host(), url.portNumber(), std::string(), false);

		DicomPacsConfiguration record(url.host(), url.portNumber(), path.substr(1), false);
		if (auto subquery = url.findSubquery("cget-retrieve"))
		{
			std::string const& value = subquery->value();
			try
			{
				record.cgetRetrieve = std::stoi(value, nullptr, 10) != 0;
			}
			catch (std::exception const&)
			{
				// not a number: the literal "true" may still select C-GET
			}
			if (!record.cgetRetrieve)
				record.cgetRetrieve = String::iEquals(String::trimCopy(value), "true");
		}
		return record;
	}

	bool DicomPacsConfiguration::isValid() const
	{
		// A larger number would be cut to 16 bits and reach another port; port 0 reaches none.
		return !host.empty() && !aeTitle.empty() && port >= 1 && port <= 65535;
	}

	std::string DicomPacsConfiguration::portProblem(Filesystem::Url const& url)
	{
		std::string const text = writtenPort(url);
		if (text.empty())
			return "has no port";
		int const number = url.portNumber();
		if (number >= 1 && number <= 65535)
			return std::string();
		if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
			return text.find_first_not_of('0') == std::string::npos ? "has port 0" : "has port " + text + ", beyond 65535";
		return "has the port \"" + text + "\", which is not a number";
	}

	bool DicomPacsConfiguration::operator==(DicomPacsConfiguration const& other) const
	{
		return host == other.host && port == other.port && aeTitle == other.aeTitle && clientPort == other.clientPort &&
		       clientAeTitle == other.clientAeTitle && associationConfigFile == other.associationConfigFile &&
		       timeout == other.timeout && anonymizationProfile == other.anonymizationProfile &&
		       cgetRetrieve == other.cgetRetrieve && moveSourceAeTitles == other.moveSourceAeTitles &&
		       moveSourceHosts == other.moveSourceHosts && lowSpeedTime == other.lowSpeedTime &&
		       lowSpeedLimit == other.lowSpeedLimit;
	}

	std::string DicomPacsConfiguration::toString(bool withClient) const
	{
		if (withClient)
			return fmt::format("DicomPacsConfiguration({}:{}, AE: {}, Client: {}:{})", host, port, aeTitle, clientAeTitle,
			                   clientPort);
		return fmt::format("DicomPacsConfiguration({}:{}, AE: {})", host, port, aeTitle);
	}

	std::string DicomPacsConfiguration::location() const
	{
		bool const ipv6 = host.find(':') != std::string::npos;
		return fmt::format("pacs://{}{}{}:{}/{}", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port, aeTitle);
	}

	Filesystem::Url DicomPacsConfiguration::generateUri(Dicom::Utils::UrlQueries const& queries) const
	{
		Filesystem::Url url("pacs", host + ":" + std::to_string(port), aeTitle, std::string(), std::string());
		url.setFragment(queries.sopInstanceUID);
		url.appendSubquery({"study", queries.studyInstanceUID});
		url.appendSubquery({"series", queries.seriesInstanceUID});
		if (cgetRetrieve)
			url.appendSubquery({"cget-retrieve", "1"});
		return url;
	}

	Filesystem::Url DicomPacsConfiguration::generateUri(DcmDataset& dataset) const
	{
		auto read = [&dataset](DcmTagKey const& key) {
			return Dicom::Element<std::string>(dataset, DcmTag(key), Dicom::ElementBase::Mandatory, false).value(std::string());
		};
		Dicom::Utils::UrlQueries queries;
		queries.studyInstanceUID = read(DCM_StudyInstanceUID);
		queries.seriesInstanceUID = read(DCM_SeriesInstanceUID);
		queries.sopInstanceUID = read(DCM_SOPInstanceUID);
		return generateUri(queries);
	}

	// ---- DicomPacsCommunication ----

	std::mutex DicomPacsCommunication::m_moveRequestMutex;

	DicomPacsCommunication::DicomPacsCommunication(DicomPacsConfiguration configuration)
	    : m_configuration(std::move(configuration))
	{
		dcmConnectionTimeout.set(static_cast<Sint32>(m_configuration.timeout));
		// DCMTK's blocking socket reads and writes (the rest of a started PDU, association
		// requests at the listener, releases, a peer whose receive window stays full) wait for
		// these instead of the DIMSE timeout; their default of 60 s would outlast the setting.
		Sint32 const socketTimeout = m_configuration.timeout > 0 ? static_cast<Sint32>(m_configuration.timeout) : 60;
		dcmSocketReceiveTimeout.set(socketTimeout);
		dcmSocketSendTimeout.set(socketTimeout);
	}

	DicomPacsCommunication::~DicomPacsCommunication() = default;

	bool DicomPacsCommunication::sendEchoRequest()
	{
		try
		{
			if (Dicom::logAccepts(0, category))
				Dicom::logMessage(0, category, "Sending echo to " + m_configuration.toString(false));
			AdvancedDicomSCU scu(m_configuration);
			addContexts(scu, {UID_VerificationSOPClass});
			setUpAssociation(scu, "Could not initialize network for C-ECHO request.",
			                 "Could not negotiate association for C-ECHO request.");
			return true;
		}
		catch (DicomException const& e)
		{
			registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, e.text());
			return false;
		}
	}

	bool DicomPacsCommunication::sendFindRequest(RetrieveInformationModel model, DcmDataset& identifier,
	                                             DatasetCallback onResponse, std::atomic<bool>* abort)
	{
		return sendFindRequestImpl(model, identifier, std::move(onResponse), abort);
	}

	bool DicomPacsCommunication::sendFindRequestImpl(RetrieveInformationModel model, DcmDataset& identifier,
	                                                 DatasetCallback onResponse, std::atomic<bool>* abort)
	{
		bool answered = false;
		bool const sent = sendFindRequests(
		    model, [&](FindOnAssociation const& find) { answered = find(identifier, std::move(onResponse)); }, abort);
		return sent && answered;
	}

	bool DicomPacsCommunication::sendFindRequests(RetrieveInformationModel model,
	                                              std::function<void(FindOnAssociation const&)> const& queries,
	                                              std::atomic<bool>* abort)
	{
		try
		{
			if (Dicom::logAccepts(1, category))
				Dicom::logMessage(1, category, "C-FIND to " + m_configuration.toString(false));
			AdvancedDicomSCU scu(m_configuration);
			scu.setAbortFlag(abort);
			addContexts(scu, {UID_FINDPatientRootQueryRetrieveInformationModel, UID_FINDStudyRootQueryRetrieveInformationModel,
			                  UID_FINDModalityWorklistInformationModel, UID_VerificationSOPClass});
			setUpAssociation(scu, "Could not initialize network for C-FIND request.",
			                 "Could not negotiate association for C-FIND request.");

			char const* sopClass = nullptr;
			switch (static_cast<unsigned int>(model))
			{
				case PatientRootInformationModel: sopClass = UID_FINDPatientRootQueryRetrieveInformationModel; break;
				case StudyRootInformationModel: sopClass = UID_FINDStudyRootQueryRetrieveInformationModel; break;
				case ModalityWorklistInformationModel: sopClass = UID_FINDModalityWorklistInformationModel; break;
				default: throw DicomException(unsupportedModel(model), EC_IllegalParameter);
			}
			T_ASC_PresentationContextID contextId = requireUncompressedPC(scu, sopClass);
			auto const aborted = [abort] { return abort && abort->load(); };
			bool failed = false;
			FindOnAssociation const find = [&](DcmDataset& identifier, DatasetCallback onResponse) {
				if (failed || aborted())
					return false;
				auto const profile = m_configuration.anonymizationProfile;
				scu.setFindResponseCallback({});
				if (onResponse)
					scu.setFindResponseCallback([&onResponse, profile](QRResponse* response) {
						if (!response || !response->m_dataset)
							return;
						std::unique_ptr<DcmDataset> dataset(response->m_dataset);
						response->m_dataset = nullptr;
						relay(onResponse, profile, std::move(dataset));
					});
				try
				{
					checkThrow(scu, scu.receiving([&] { return scu.sendFINDRequest(contextId, &identifier, nullptr); }),
					           "Error while sending C-FIND request.");
				}
				catch (DicomException const& e)
				{
					scu.setFindResponseCallback({});
					failed = true;
					// A cancellation during a message ends it like one between messages: silently.
					if (!isSet(abort))
						registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, e.text());
					return false;
				}
				scu.setFindResponseCallback({});
				return !aborted();
			};
			queries(find);
			return !failed && !aborted();
		}
		catch (DicomException const& e)
		{
			// A cancellation during a message ends it like one between messages: silently.
			if (!isSet(abort))
				registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, e.text());
			return false;
		}
	}

	DicomPacsCommunication::RetrieveResult DicomPacsCommunication::sendMoveRequest(RetrieveInformationModel model,
	                                                                               DcmDataset& identifier,
	                                                                               DatasetCallback onDataset,
	                                                                               std::atomic<bool>* abort)
	{
		return sendMoveRequestImpl(model, identifier, std::move(onDataset), abort);
	}

	DicomPacsCommunication::RetrieveResult DicomPacsCommunication::sendMoveRequestImpl(RetrieveInformationModel model,
	                                                                                   DcmDataset& identifier,
	                                                                                   DatasetCallback onDataset,
	                                                                                   std::atomic<bool>* abort)
	{
		RetrieveResult outcome;
		std::lock_guard<std::mutex> moveLock(m_moveRequestMutex);
		if (abort && abort->load())
			return outcome;
		try
		{
			if (Dicom::logAccepts(1, category))
				Dicom::logMessage(1, category, "C-MOVE to " + m_configuration.toString(true));
			AdvancedDicomSCU scu(m_configuration);
			scu.setAbortFlag(abort);
			addContexts(scu, {UID_MOVEPatientRootQueryRetrieveInformationModel, UID_MOVEStudyRootQueryRetrieveInformationModel,
			                  UID_VerificationSOPClass});
			setUpAssociation(scu, "Could not initialize network for C-MOVE request.",
			                 "Could not negotiate association for C-MOVE request.");

			char const* sopClass = nullptr;
			switch (static_cast<unsigned int>(model))
			{
				case PatientRootInformationModel: sopClass = UID_MOVEPatientRootQueryRetrieveInformationModel; break;
				case StudyRootInformationModel: sopClass = UID_MOVEStudyRootQueryRetrieveInformationModel; break;
				case ModalityWorklistInformationModel:
					throw DicomException("ModalityWorklistInformationModel cannot be used with a MOVE request", EC_IllegalParameter);
				default: throw DicomException(unsupportedModel(model), EC_IllegalParameter);
			}
			T_ASC_PresentationContextID contextId = requireUncompressedPC(scu, sopClass);

			auto const profile = m_configuration.anonymizationProfile;
			OFList<RetrieveResponse*> responses;
			{
				AdvancedDicomSCP listener(m_configuration, [&onDataset, profile](std::unique_ptr<DcmDataset> dataset) {
					if (onDataset)
						relay(onDataset, profile, std::move(dataset));
				});
				listener.setAbortFlag(abort);
				// The peer connects as soon as it has the request; a port not yet open would lose
				// the instances, and one that cannot be opened would have the peer fail for nothing.
				if (!listener.waitUntilListening(std::chrono::seconds(std::max(m_configuration.timeout, 1))))
				{
					OFCondition why = listener.listenFailure();
					if (why.good())
						why = makeOFCondition(OFM_dcmnet, 1, OF_error, "not open after the connection timeout");
					throw DicomException(fmt::format("The C-MOVE listener could not open port {}.", m_configuration.clientPort), why);
				}
				// Not under the parser lock: the instances arrive on the listener's thread, which takes
				// it for every dataset, and the move's own answers wait for those.
				OFCondition result = scu.sendMOVERequest(contextId, m_configuration.clientAeTitle.c_str(), &identifier, &responses);
				if (result.bad())
				{
					for (RetrieveResponse* response : responses)
						delete response;
					responses.clear();
				}
				// The peer's answer may not say that a delivery broke off, nor why: ours does.
				std::string const broken = listener.deliveryProblem();
				checkThrow(scu, result, "Unable to retrieve all studies.", broken);
				bool recorded = false;
				outcome = readRetrieveResponses(responses, "C-MOVE", [this, &broken, &recorded](std::string const& text) {
					registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, joined(text, broken));
					recorded = true;
				});
				if (!recorded && !broken.empty())
					registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning,
					              "Unable to retrieve all studies. (" + outcome.describe() + "): " + broken);
			}
		}
		catch (DicomException const& e)
		{
			// A cancellation during a message ends it like one between messages: silently.
			if (!isSet(abort))
				registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, e.text());
		}
		return outcome;
	}

	DicomPacsCommunication::RetrieveResult DicomPacsCommunication::sendGetRequest(RetrieveInformationModel model,
	                                                                              DcmDataset& identifier,
	                                                                              DatasetCallback onDataset,
	                                                                              std::atomic<bool>* abort)
	{
		RetrieveResult outcome;
		try
		{
			if (Dicom::logAccepts(1, category))
				Dicom::logMessage(1, category, "C-GET to " + m_configuration.toString(true));
			AdvancedDicomSCU scu(m_configuration);
			scu.setAbortFlag(abort);
			addContexts(scu, {UID_GETPatientRootQueryRetrieveInformationModel, UID_GETStudyRootQueryRetrieveInformationModel,
			                  UID_VerificationSOPClass});
			auto const syntaxes = uncompressedTransferSyntaxes();
			// The instances come back as C-STORE sub-operations on this association, which the
			// peer may only send on contexts where we take the SCP role: propose it.
			for (int i = 0; i < numberOfDcmLongSCUStorageSOPClassUIDs; ++i)
				scu.addPresentationContext(dcmLongSCUStorageSOPClassUIDs[i], syntaxes, ASC_SC_ROLE_SCP);
			setUpAssociation(scu, "Could not initialize network for C-GET request.",
			                 "Could not negotiate association for C-GET request.");

			char const* sopClass = nullptr;
			switch (static_cast<unsigned int>(model))
			{
				case PatientRootInformationModel: sopClass = UID_GETPatientRootQueryRetrieveInformationModel; break;
				case StudyRootInformationModel: sopClass = UID_GETStudyRootQueryRetrieveInformationModel; break;
				case ModalityWorklistInformationModel:
					throw DicomException("ModalityWorklistInformationModel cannot be used with a GET request", EC_IllegalParameter);
				default: throw DicomException(unsupportedModel(model), EC_IllegalParameter);
			}
			T_ASC_PresentationContextID contextId = requireUncompressedPC(scu, sopClass);
			if (onDataset)
			{
				auto const profile = m_configuration.anonymizationProfile;
				scu.setStoreResponseCallback([&onDataset, profile](std::unique_ptr<DcmDataset> dataset) {
					relay(onDataset, profile, std::move(dataset));
				});
			}
			OFList<RetrieveResponse*> responses;
			OFCondition result = scu.receiving([&] { return scu.sendCGETRequest(contextId, &identifier, &responses); });
			scu.setStoreResponseCallback({});
			if (result.bad())
			{
				for (RetrieveResponse* response : responses)
					delete response;
				responses.clear();
			}
			checkThrow(scu, result, "Unable to retrieve all studies.");
			outcome = readRetrieveResponses(responses, "C-GET", [this](std::string const& text) {
				registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, text);
			});
		}
		catch (DicomException const& e)
		{
			// A cancellation during a message ends it like one between messages: silently.
			if (!isSet(abort))
				registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, e.text());
		}
		return outcome;
	}

	bool DicomPacsCommunication::sendStoreRequest(std::vector<DcmDataset*> const& given, int transferSyntax,
	                                              std::atomic<bool>* abort, std::vector<DcmDataset*> const& givenOriginals)
	{
		// Datasets a cache shares are read by their other holders meanwhile, and a store reads its
		// values left in the file into a dataset: copies are sent.
		std::vector<std::unique_ptr<DcmDataset>> copies;
		std::vector<DcmDataset*> const datasets = Dicom::SharedDataset::ownCopies(given, copies);
		std::vector<DcmDataset*> const originals = Dicom::SharedDataset::ownCopies(givenOriginals, copies);
		std::string const peer = m_configuration.location();
		// DCMTK sends a value it cannot read from its file as an empty one.
		for (std::vector<DcmDataset*> const* list : {&datasets, &originals})
			for (DcmDataset* dataset : *list)
				if (std::optional<std::string> const unreadable = dataset ? Dicom::Utils::loadValuesLeftInFile(*dataset) : std::nullopt)
				{
					registerError(Dicom::Error::ReadFailed, Dicom::Error::Failure, "No C-STORE to " + peer + ": " + *unreadable);
					return false;
				}
		StoreTally tally;
		tally.total = datasets.size();
		bool const complete = storeCounting(datasets, transferSyntax, abort, originals, tally);
		if (!tally.substitutes.empty())
			registerError(Dicom::Error::UnsupportedValue, Dicom::Error::Warning, substituteMessage(peer, tally));
		if (!complete)
			registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, storeBrokeOffMessage(peer, tally));
		return complete;
	}

	std::string DicomPacsCommunication::moveSetUpAdvice() const
	{
		std::string const privileged = m_configuration.clientPort < 1024
		                                   ? fmt::format(" (port {} is below 1024: listening on it needs root)", m_configuration.clientPort)
		                                   : std::string();
		return fmt::format("A C-MOVE needs the peer to know the client AE title \"{}\" as a move destination at this host and "
		                   "port {}, the setting \"pacsClientPort\"{}; a C-GET (\"cget-retrieve=1\") needs neither.",
		                   m_configuration.clientAeTitle, m_configuration.clientPort, privileged);
	}

	std::string DicomPacsCommunication::storeBrokeOffMessage(std::string const& peer, int stored, std::size_t total)
	{
		StoreTally tally;
		tally.total = total;
		tally.confirmed.resize(static_cast<std::size_t>(std::max(stored, 0)));
		return storeBrokeOffMessage(peer, tally);
	}

	std::string DicomPacsCommunication::storeBrokeOffMessage(std::string const& peer, StoreTally const& tally)
	{
		std::size_t const stored = tally.confirmed.size();
		std::string const counted = "The C-STORE to " + peer + " ended with " + std::to_string(stored) + " of " +
		                            std::to_string(tally.total) + " instances ";
		if (tally.unanswered.empty())
			return counted + "stored; " +
			       (stored == 0 ? std::string("the peer holds none of them.")
			                    : "the peer keeps " + std::string(stored == 1 ? "that one" : "those " + std::to_string(stored)) +
			                          ", as a store cannot be undone.");
		// A request without an answer tells nothing: the peer may have stored the instance.
		std::size_t const unanswered = tally.unanswered.size();
		std::size_t const notSent = tally.total - std::min(tally.total, stored + unanswered);
		bool const one = unanswered == 1;
		return counted + "confirmed as stored" + (stored == 0 ? std::string() : " (" + uidList(tally.confirmed) + ")") +
		       "; the state of " + (one ? "" : "the instances ") + uidList(tally.unanswered) + " is unknown: " +
		       (one ? "it was" : "they were") + " sent but not answered, so the peer may hold " + (one ? "it" : "them") +
		       (notSent == 0 ? std::string() : fmt::format("; the other {} {} not sent", notSent, notSent == 1 ? "was" : "were")) +
		       ".";
	}

	bool DicomPacsCommunication::storeCounting(std::vector<DcmDataset*> const& datasets, int transferSyntax,
	                                           std::atomic<bool>* abort, std::vector<DcmDataset*> const& originals,
	                                           StoreTally& tally)
	{
		AdvancedDicomSCU scu(m_configuration);
		try
		{
			if (Dicom::logAccepts(1, category))
				Dicom::logFormat(1, category, "C-STORE of {} dataset(s) to {}", datasets.size(), m_configuration.location());
			// The abort flag is read between instances only (not given to the requester, whose
			// watch would cut an instance off in the middle and leave its state unknown).
			scu.setDatasetConversionMode(OFTrue);
			scu.setStoreInstanceSentCallback([this, &tally](AdvancedDicomSCU::InstanceResponse const& response) {
				if (response.sent && response.answered && response.status == 0)
					tally.confirmed.push_back(response.sopInstanceUID);
				else if (response.sent && !response.answered)
					tally.unanswered.push_back(response.sopInstanceUID);
				else
					registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning,
					              "C-STORE of instance " + response.sopInstanceUID + " failed with code " +
					                  std::to_string(response.status) + " (was sent: " + (response.sent ? "true" : "false") + ")");
			});
			E_TransferSyntax const wanted = static_cast<E_TransferSyntax>(transferSyntax);
			std::vector<std::string> const classes = storageClasses(datasets);
			for (DcmDataset* dataset : datasets)
			{
				// A dataset already encoded in the requested (lossy) syntax must go as it is: a
				// conversion on the wire would encode it again with the codec's defaults, after the
				// request was built, and the lossy codecs give the result a new SOP Instance UID.
				if (dataset->getCurrentXfer() == wanted && DcmXfer(wanted).isEncapsulated())
					keepEncodedRepresentation(*dataset, wanted);
			}
			std::size_t next = 0;
			bool cancelled = false;
			while (next < datasets.size() && !cancelled)
			{
				std::size_t const end = associationEnd(classes, next);
				scu.proposeStorage(distinct(classes, next, end), wanted);
				checkThrow(scu, scu.initNetwork(), "Could not initialize network for C-STORE request.");
				checkThrow(scu, scu.negotiateAssociation(), "Could not negotiate association for C-STORE request.");
				while (next < end && !cancelled)
				{
					// A peer that does not take the lossy syntax gets the values the encode started
					// from: decoding the lossy ones on the way would send their errors as data.
					DcmDataset* instance = datasets[next];
					DcmDataset* const original = next < originals.size() ? originals[next] : nullptr;
					E_TransferSyntax const taken = original ? scu.storageSyntax(classes[next], wanted) : wanted;
					if (taken != wanted && taken != EXS_Unknown)
					{
						instance = original;
						tally.originalsSent = true;
					}
					++next;
					E_TransferSyntax sent = EXS_Unknown;
					checkThrow(scu, scu.storeInstance(*instance, wanted, sent), "Error while sending C-STORE request.");
					std::pair<int, int> const substitute{wanted, sent};
					if (sent != wanted && sent != EXS_Unknown &&
					    std::find(tally.substitutes.begin(), tally.substitutes.end(), substitute) == tally.substitutes.end())
						tally.substitutes.push_back(substitute);
					cancelled = isSet(abort);
				}
				OFCondition released = scu.releaseAssociation();
				if (released.bad())
					Dicom::logMessage(3, category, std::string("Could not release association. (") + released.text() + ")");
			}
			if (cancelled)
				Dicom::logMessage(1, category, "C-STORE has been cancelled.");
			return tally.confirmed.size() == datasets.size();
		}
		catch (DicomException const& e)
		{
			registerError(Dicom::Error::NetworkRequestFailed, Dicom::Error::Warning, e.text());
			return false;
		}
	}

	// ---- Asynchronous requests ----

	DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::startAsync(
	    std::function<void(DcmDataset&, std::atomic<bool>*)> operation, DcmDataset& identifier, std::function<void(bool)> done)
	{
		auto abortFlag = std::make_shared<std::atomic<bool>>(false);
		auto copy = std::make_shared<DcmDataset>(identifier);
		// The list entry must exist before the task can erase it: hold the lock across the start.
		std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
		std::shared_future<void> future =
		    std::async(std::launch::async, [this, operation = std::move(operation), copy, abortFlag, done = std::move(done)]() {
			    operation(*copy, abortFlag.get());
			    if (done)
				    done(abortFlag->load());
			    std::lock_guard<std::mutex> taskLock(m_asyncRequestsMutex);
			    for (auto it = m_asyncRequests.begin(); it != m_asyncRequests.end(); ++it)
			    {
				    if (it->abortFlag == abortFlag)
				    {
					    m_asyncRequests.erase(it);
					    break;
				    }
			    }
		    }).share();
		AsyncRequestInfo info{future, abortFlag};
		m_asyncRequests.push_back(info);
		return info;
	}

	DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::sendFindRequestAsync(RetrieveInformationModel model,
	                                                                                      DcmDataset& identifier,
	                                                                                      DatasetCallback onResponse,
	                                                                                      std::function<void(bool)> done)
	{
		return startAsync(
		    [this, model, onResponse = std::move(onResponse)](DcmDataset& copy, std::atomic<bool>* abort) {
			    sendFindRequestImpl(model, copy, onResponse, abort);
		    },
		    identifier, std::move(done));
	}

	DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::sendMoveRequestAsync(RetrieveInformationModel model,
	                                                                                      DcmDataset& identifier,
	                                                                                      DatasetCallback onDataset,
	                                                                                      std::function<void(bool)> done)
	{
		return startAsync(
		    [this, model, onDataset = std::move(onDataset)](DcmDataset& copy, std::atomic<bool>* abort) {
			    sendMoveRequestImpl(model, copy, onDataset, abort);
		    },
		    identifier, std::move(done));
	}

	void DicomPacsCommunication::abortAsyncRequests()
	{
		std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
		for (auto& request : m_asyncRequests)
			request.abortFlag->store(true);
	}

	void DicomPacsCommunication::waitForAsyncRequests()
	{
		std::vector<std::shared_future<void>> futures;
		{
			std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
			for (auto const& request : m_asyncRequests)
				futures.push_back(request.future);
		}
		for (auto const& future : futures)
			future.wait();
	}
}
