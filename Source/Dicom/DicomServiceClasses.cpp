/*
 * Connects the application to a DICOM peer in two roles. AdvancedDicomSCU is the requester: it
 * runs find, get, move and store, and reports each response through optional callbacks.
 * AdvancedDicomSCP is a storage listener: it runs on its own thread from construction to
 * destruction, admits only the configured peer and its move sources, and hands every received
 * dataset to a sink. Both pass their sockets through a TransferWatch, whose stop predicate reads a
 * closing or stop flag and an optional abort flag, so a cancellation ends a transfer inside the
 * transport as well as between messages. Received datasets are parsed under the shared side of the
 * global parser mutex. When the configured association file cannot be loaded, the listener writes
 * a default one that lists the storage classes it accepts.
 */
#include <Dicom/DicomServiceClasses.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPrivateFolder.h>

#include <Host/Core/String.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/diutil.h>

#include <QDir>
#include <QSaveFile>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>

namespace Tessaron
{
	namespace
	{
		// Category passed with every Dicom::logMessage and logStream call in this file.
		char const* const category = "DICOM.PACS";

		/// Storage classes the listener accepts, in file order: the first 49 are image classes
		/// (JPEG 2000 lossless, deflated or uncompressed), the rest non-image classes (deflated or
		/// uncompressed only). `comment` lines separate the retired and draft groups.
		struct Context
		{
			// SOP class name as the association configuration spells it; contextLine writes it
			// before the backslash.
			char const* name;
			char const* comment;  ///< comment line written before this entry, or null
		};

		// clang-format off
		std::array<Context, 118> const storageContexts{{
			{"BreastTomosynthesisImageStorage", nullptr}, {"ComputedRadiographyImageStorage", nullptr},
			{"CTImageStorage", nullptr}, {"DigitalIntraOralXRayImageStorageForPresentation", nullptr},
			{"DigitalIntraOralXRayImageStorageForProcessing", nullptr}, {"DigitalMammographyXRayImageStorageForPresentation", nullptr},
			{"DigitalMammographyXRayImageStorageForProcessing", nullptr}, {"DigitalXRayImageStorageForPresentation", nullptr},
			{"DigitalXRayImageStorageForProcessing", nullptr}, {"EnhancedCTImageStorage", nullptr},
			{"EnhancedMRColorImageStorage", nullptr}, {"EnhancedMRImageStorage", nullptr},
			{"EnhancedPETImageStorage", nullptr}, {"EnhancedUSVolumeStorage", nullptr},
			{"EnhancedXAImageStorage", nullptr}, {"EnhancedXRFImageStorage", nullptr},
			{"MRImageStorage", nullptr}, {"MultiframeGrayscaleByteSecondaryCaptureImageStorage", nullptr},
			{"MultiframeGrayscaleWordSecondaryCaptureImageStorage", nullptr}, {"MultiframeSingleBitSecondaryCaptureImageStorage", nullptr},
			{"MultiframeTrueColorSecondaryCaptureImageStorage", nullptr}, {"NuclearMedicineImageStorage", nullptr},
			{"OphthalmicPhotography16BitImageStorage", nullptr}, {"OphthalmicPhotography8BitImageStorage", nullptr},
			{"OphthalmicTomographyImageStorage", nullptr}, {"PositronEmissionTomographyImageStorage", nullptr},
			{"RTImageStorage", nullptr}, {"SecondaryCaptureImageStorage", nullptr},
			{"UltrasoundImageStorage", nullptr}, {"UltrasoundMultiframeImageStorage", nullptr},
			{"VideoEndoscopicImageStorage", nullptr}, {"VideoMicroscopicImageStorage", nullptr},
			{"VideoPhotographicImageStorage", nullptr}, {"VLEndoscopicImageStorage", nullptr},
			{"VLMicroscopicImageStorage", nullptr}, {"VLPhotographicImageStorage", nullptr},
			{"VLSlideCoordinatesMicroscopicImageStorage", nullptr}, {"VLWholeSlideMicroscopyImageStorage", nullptr},
			{"XRay3DAngiographicImageStorage", nullptr}, {"XRay3DCraniofacialImageStorage", nullptr},
			{"XRayAngiographicImageStorage", nullptr}, {"XRayRadiofluoroscopicImageStorage", nullptr},
			{"RETIRED_HardcopyColorImageStorage", "# retired"}, {"RETIRED_HardcopyGrayscaleImageStorage", nullptr},
			{"RETIRED_NuclearMedicineImageStorage", nullptr}, {"RETIRED_UltrasoundImageStorage", nullptr},
			{"RETIRED_UltrasoundMultiframeImageStorage", nullptr}, {"RETIRED_VLImageStorage", nullptr},
			{"RETIRED_XRayAngiographicBiPlaneImageStorage", nullptr},
			{"AmbulatoryECGWaveformStorage", "#\n# the following presentation contexts are for non-image SOP classes\n#"},
			{"ArterialPulseWaveformStorage", nullptr}, {"AutorefractionMeasurementsStorage", nullptr},
			{"BasicStructuredDisplayStorage", nullptr}, {"BasicTextSRStorage", nullptr},
			{"BasicVoiceAudioWaveformStorage", nullptr}, {"BlendingSoftcopyPresentationStateStorage", nullptr},
			{"CardiacElectrophysiologyWaveformStorage", nullptr}, {"ChestCADSRStorage", nullptr},
			{"ColonCADSRStorage", nullptr}, {"ColorSoftcopyPresentationStateStorage", nullptr},
			{"ComprehensiveSRStorage", nullptr}, {"DeformableSpatialRegistrationStorage", nullptr},
			{"EncapsulatedCDAStorage", nullptr}, {"EncapsulatedPDFStorage", nullptr},
			{"EnhancedSRStorage", nullptr}, {"GeneralAudioWaveformStorage", nullptr},
			{"GeneralECGWaveformStorage", nullptr}, {"GenericImplantTemplateStorage", nullptr},
			{"GrayscaleSoftcopyPresentationStateStorage", nullptr}, {"HemodynamicWaveformStorage", nullptr},
			{"ImplantAssemblyTemplateStorage", nullptr}, {"ImplantationPlanSRDocumentStorage", nullptr},
			{"ImplantTemplateGroupStorage", nullptr}, {"IntraocularLensCalculationsStorage", nullptr},
			{"KeratometryMeasurementsStorage", nullptr}, {"KeyObjectSelectionDocumentStorage", nullptr},
			{"LensometryMeasurementsStorage", nullptr}, {"MacularGridThicknessAndVolumeReportStorage", nullptr},
			{"MammographyCADSRStorage", nullptr}, {"MRSpectroscopyStorage", nullptr},
			{"OphthalmicAxialMeasurementsStorage", nullptr}, {"OphthalmicVisualFieldStaticPerimetryMeasurementsStorage", nullptr},
			{"ProcedureLogStorage", nullptr}, {"PseudoColorSoftcopyPresentationStateStorage", nullptr},
			{"RawDataStorage", nullptr}, {"RealWorldValueMappingStorage", nullptr},
			{"RespiratoryWaveformStorage", nullptr}, {"RTBeamsTreatmentRecordStorage", nullptr},
			{"RTBrachyTreatmentRecordStorage", nullptr}, {"RTDoseStorage", nullptr},
			{"RTIonBeamsTreatmentRecordStorage", nullptr}, {"RTIonPlanStorage", nullptr},
			{"RTPlanStorage", nullptr}, {"RTStructureSetStorage", nullptr},
			{"RTTreatmentSummaryRecordStorage", nullptr}, {"SegmentationStorage", nullptr},
			{"SpatialFiducialsStorage", nullptr}, {"SpatialRegistrationStorage", nullptr},
			{"SpectaclePrescriptionReportStorage", nullptr}, {"StereometricRelationshipStorage", nullptr},
			{"SubjectiveRefractionMeasurementsStorage", nullptr}, {"SurfaceSegmentationStorage", nullptr},
			{"TwelveLeadECGWaveformStorage", nullptr}, {"VisualAcuityMeasurementsStorage", nullptr},
			{"XAXRFGrayscaleSoftcopyPresentationStateStorage", nullptr}, {"XRayRadiationDoseSRStorage", nullptr},
			{"RETIRED_StandaloneCurveStorage", "# retired"}, {"RETIRED_StandaloneModalityLUTStorage", nullptr},
			{"RETIRED_StandaloneOverlayStorage", nullptr}, {"RETIRED_StandalonePETCurveStorage", nullptr},
			{"RETIRED_StandaloneVOILUTStorage", nullptr}, {"RETIRED_StoredPrintStorage", nullptr},
			{"DRAFT_RTBeamsDeliveryInstructionStorage", "# draft"}, {"DRAFT_SRAudioStorage", nullptr},
			{"DRAFT_SRComprehensiveStorage", nullptr}, {"DRAFT_SRDetailStorage", nullptr},
			{"DRAFT_SRTextStorage", nullptr}, {"DRAFT_WaveformStorage", nullptr},
		}};
		// clang-format on

		/// The largest PDU we accept, as requester and as storage listener: instances arrive in a
		/// quarter of the PDUs of DCMTK's default (16 KiB), which a retrieval of a study feels.
		constexpr Uint32 maxReceivePdu = 64000;

		// Builds one entry of the [GenericStorageSCP] section, so that the "=" signs of numbers 1
		// to 98 and of numbers from 100 up line up in column 24.
		std::string contextLine(int number, char const* sopClass, char const* group)
		{
			// For example, number 5 gives "PresentationContext5", which is 20 characters; resize
			// pads it with three spaces to 23.
			std::string key = "PresentationContext" + std::to_string(number);
			if (number < 99)
				key.resize(23, ' ');
			else
				key += ' ';
			// For example, contextLine(5, "CTImageStorage", "AnyTransferSyntax") gives
			// "PresentationContext5   = CTImageStorage\AnyTransferSyntax", with one backslash
			// between class and syntax group.
			return key + "= " + sopClass + "\\" + group;
		}
	}

	// ---- AdvancedDicomSCU ----

	AdvancedDicomSCU::AdvancedDicomSCU(DicomPacsConfiguration const& configuration)
	{
		// Our own title goes out as the calling AE title, and the record's aeTitle is the called
		// one.
		setAETitle(configuration.clientAeTitle.c_str());
		setPeerAETitle(configuration.aeTitle.c_str());
		setPeerHostName(configuration.host.c_str());
		setPeerPort(static_cast<Uint16>(configuration.port));
		// Non-blocking mode lets the DIMSE and ACSE timeouts below end a wait on a silent peer
		// after configuration.timeout seconds.
		setDIMSEBlockingMode(DIMSE_NONBLOCKING);
		setDIMSETimeout(static_cast<Uint32>(configuration.timeout));
		setACSETimeout(static_cast<Uint32>(configuration.timeout));
		setMaxReceivePDULength(maxReceivePdu);
		// The watch stops transfers once the destructor has set m_closing or a bound abort flag
		// reads true. It is a member, so the lambda's this never outlives the object.
		m_watch = std::make_unique<TransferWatch>(transferBounds(configuration), [this]() {
			return m_closing || (m_abortFlag && m_abortFlag->load());
		});
	}

	AdvancedDicomSCU::~AdvancedDicomSCU()
	{
		// DCMTK's abort waits up to the timeout for the peer to close its end, which a stalled
		// peer never does: the A-ABORT goes out when there is room, and nothing is waited for.
		// This is done here, while the watch still exists.
		m_closing = true;
		// A-ABORT is sent only over a live association; with m_closing already set, the watch does
		// not wait on the stalled peer.
		if (isConnected())
			closeAssociation(DCMSCU_ABORT_ASSOCIATION);
		// Frees the network before the members are destroyed, so the watch still exists while
		// DCMTK tears the connection down.
		freeNetwork();
	}

	OFCondition AdvancedDicomSCU::initNetwork()
	{
		// Clears the watch's recorded problem, so a later report describes only the connection
		// being set up now.
		m_watch->clearProblem();
		OFCondition result = DcmStorageSCU::initNetwork();
		// The watch is installed as transport layer only after the base network setup succeeded;
		// from then on every socket of an association passes through it.
		if (result.good())
			result = useSecureConnection(m_watch.get());
		return result;
	}

	void AdvancedDicomSCU::setFindResponseCallback(std::function<void(QRResponse*)> callback)
	{
		m_findResponseCallback = std::move(callback);
	}

	void AdvancedDicomSCU::setGetResponseCallback(std::function<void(RetrieveResponse*)> callback)
	{
		m_getResponseCallback = std::move(callback);
	}

	void AdvancedDicomSCU::setStoreInstanceSentCallback(std::function<void(InstanceResponse const&)> callback)
	{
		m_storeInstanceSentCallback = std::move(callback);
	}

	void AdvancedDicomSCU::setStoreResponseCallback(std::function<void(std::unique_ptr<DcmDataset>)> callback)
	{
		m_storeResponseCallback = std::move(callback);
	}

	OFCondition AdvancedDicomSCU::receiving(std::function<OFCondition()> const& request)
	{
		// The shared parser lock is held for the whole request, while DCMTK parses the incoming
		// responses.
		std::shared_lock<std::shared_mutex> parsing(Dicom::Utils::dcmParserMutex());
		// Publishes the lock so that unlocked(), called from the response handlers on this thread,
		// can release it around user callbacks.
		m_parsing = &parsing;
		// Clears m_parsing on every exit, exceptions included. Reset is declared after the lock,
		// so the pointer is cleared before the lock is destroyed.
		struct Reset
		{
			std::shared_lock<std::shared_mutex>*& pointer;
			~Reset() { pointer = nullptr; }
		} reset{m_parsing};
		return request();
	}

	void AdvancedDicomSCU::unlocked(std::function<void()> const& callback)
	{
		// Outside receiving(), or while an outer unlocked() has already released the lock, the
		// callback just runs.
		if (!m_parsing || !m_parsing->owns_lock())
		{
			callback();
			return;
		}
		// While the callback runs, the shared lock is released. A callback that needs the parser
		// mutex exclusively would otherwise block on the shared lock its own thread holds.
		m_parsing->unlock();
		// Relock takes the lock back even when the callback throws, so receiving() always ends
		// with the lock it began with.
		struct Relock
		{
			std::shared_lock<std::shared_mutex>& lock;
			~Relock() { lock.lock(); }
		} relock{*m_parsing};
		callback();
	}

	bool AdvancedDicomSCU::aborted(char const* message) const
	{
		// Returns false when no abort flag is bound or it is not set. Otherwise the message is
		// logged at level 1 and true is returned.
		if (!m_abortFlag || !m_abortFlag->load())
			return false;
		Dicom::logMessage(1, category, message);
		return true;
	}

	OFCondition AdvancedDicomSCU::handleFINDResponse(T_ASC_PresentationContextID presID, QRResponse* response,
	                                                 OFBool& waitForNextResponse)
	{
		// The base handler runs first; the callback sees the response only when the base handled
		// it without error.
		OFCondition result = DcmSCU::handleFINDResponse(presID, response, waitForNextResponse);
		if (result.good() && m_findResponseCallback)
			unlocked([&] { m_findResponseCallback(response); });
		// The abort is checked after the callback, so the response in hand is still delivered
		// before the wait for further responses ends.
		if (aborted("Abort of C-FIND command requested."))
			waitForNextResponse = OFFalse;
		return result;
	}

	OFCondition AdvancedDicomSCU::handleCGETResponse(T_ASC_PresentationContextID presID, RetrieveResponse* response,
	                                                 OFBool& continueCGETSession)
	{
		OFCondition result = DcmSCU::handleCGETResponse(presID, response, continueCGETSession);
		if (result.good() && m_getResponseCallback)
			unlocked([&] { m_getResponseCallback(response); });
		// Same order as for C-FIND: deliver the response first, then end the C-GET session when an
		// abort is requested.
		if (aborted("Abort of C-GET command requested."))
			continueCGETSession = OFFalse;
		return result;
	}

	OFCondition AdvancedDicomSCU::handleMOVEResponse(T_ASC_PresentationContextID presID, RetrieveResponse* response,
	                                                 OFBool& waitForNextResponse)
	{
		OFCondition result = DcmSCU::handleMOVEResponse(presID, response, waitForNextResponse);
		// C-MOVE responses get no callback, because the instances arrive at the listener; an abort
		// only stops the wait for further responses.
		if (aborted("Abort of C-MOVE command requested."))
			waitForNextResponse = OFFalse;
		return result;
	}

	OFCondition AdvancedDicomSCU::handleSTORERequest(T_ASC_PresentationContextID /*presID*/, DcmDataset* incomingObject,
	                                                 OFBool& continueCGETSession, Uint16& cStoreReturnStatus)
	{
		// With no dataset there is nothing to deliver; DIMSE_NULLKEY goes back to the caller.
		if (!incomingObject)
			return DIMSE_NULLKEY;
		// This handler takes ownership of the received dataset from here on.
		std::unique_ptr<DcmDataset> dataset(incomingObject);
		if (m_storeResponseCallback)
			unlocked([&] { m_storeResponseCallback(std::move(dataset)); });
		dataset.reset();
		if (aborted("Abort of C-STORE command requested."))
		{
			// On abort the instance is refused with an out-of-resources status and the C-GET
			// session ends. Without an abort every instance is acknowledged as Success.
			cStoreReturnStatus = STATUS_STORE_Refused_OutOfResources;
			continueCGETSession = OFFalse;
		}
		else
		{
			cStoreReturnStatus = STATUS_Success;
			continueCGETSession = OFTrue;
		}
		return EC_Normal;
	}

	void AdvancedDicomSCU::notifySOPInstanceSent(TransferEntry const& transferEntry)
	{
		if (!m_storeInstanceSentCallback)
			return;
		InstanceResponse response;
		// Copies the bookkeeping of the DCMTK transfer entry into the caller's response type.
		response.sopClassUID = transferEntry.SOPClassUID.c_str();
		response.sopInstanceUID = transferEntry.SOPInstanceUID.c_str();
		response.transferSyntaxUID = transferEntry.TransferSyntaxUID.c_str();
		response.sent = transferEntry.RequestSent;
		response.answered = transferEntry.RequestSent;
		response.status = transferEntry.ResponseStatusCode;
		m_storeInstanceSentCallback(response);
	}

	namespace
	{
		/// What a peer that refuses the wanted syntax may take instead, in our order of preference.
		std::vector<E_TransferSyntax> storageFallbacks(E_TransferSyntax wanted)
		{
			// For example, wanted LittleEndianExplicit yields {LittleEndianImplicit,
			// BigEndianExplicit}, while a compressed wanted syntax yields all three uncompressed
			// ones.
			std::vector<E_TransferSyntax> syntaxes;
			for (E_TransferSyntax syntax : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit, EXS_BigEndianExplicit})
				if (syntax != wanted)
					syntaxes.push_back(syntax);
			return syntaxes;
		}
	}

	void AdvancedDicomSCU::proposeStorage(std::vector<std::string> const& sopClasses, E_TransferSyntax wanted)
	{
		// DCMTK's own proposal puts the wanted syntax and the uncompressed ones into one context,
		// and the peer then picks whichever it likes best, silently.
		clearPresentationContexts();
		// A context that offers only the wanted syntax: its acceptance shows whether the peer took
		// exactly that syntax.
		OFList<OFString> alone;
		alone.push_back(DcmXfer(wanted).getXferID());
		OFList<OFString> others;
		for (E_TransferSyntax syntax : storageFallbacks(wanted))
			others.push_back(DcmXfer(syntax).getXferID());
		for (std::string const& sopClass : sopClasses)
		{
			addPresentationContext(sopClass.c_str(), alone, ASC_SC_ROLE_DEFAULT);
			// The second context of each class offers only the fallbacks. storageContext() tries
			// the wanted-syntax context first.
			addPresentationContext(sopClass.c_str(), others, ASC_SC_ROLE_DEFAULT);
		}
	}

	T_ASC_PresentationContextID AdvancedDicomSCU::storageContext(std::string const& sopClass, E_TransferSyntax wanted,
	                                                             E_TransferSyntax& syntax)
	{
		// EXS_Unknown remains when neither the wanted syntax nor any fallback has an accepted
		// context for the class.
		syntax = EXS_Unknown;
		// findPresentationContextID returns 0 when no accepted context carries this class with
		// this syntax.
		T_ASC_PresentationContextID context = findPresentationContextID(sopClass.c_str(), DcmXfer(wanted).getXferID());
		if (context != 0)
			syntax = wanted;
		// Fallbacks are tried in storageFallbacks order until the first accepted one; an earlier
		// hit breaks at once.
		for (E_TransferSyntax fallback : storageFallbacks(wanted))
		{
			if (context != 0)
				break;
			context = findPresentationContextID(sopClass.c_str(), DcmXfer(fallback).getXferID());
			if (context != 0)
				syntax = fallback;
		}
		return context;
	}

	E_TransferSyntax AdvancedDicomSCU::storageSyntax(std::string const& sopClass, E_TransferSyntax wanted)
	{
		E_TransferSyntax syntax = EXS_Unknown;
		// Only the syntax is wanted here; the context ID is discarded.
		storageContext(sopClass, wanted, syntax);
		return syntax;
	}

	OFCondition AdvancedDicomSCU::storeInstance(DcmDataset& dataset, E_TransferSyntax wanted, E_TransferSyntax& sent)
	{
		InstanceResponse response;
		OFString text;
		// The same OFString is reused for both lookups; each value is copied into the response
		// right away.
		dataset.findAndGetOFString(DCM_SOPClassUID, text);
		response.sopClassUID = text.c_str();
		dataset.findAndGetOFString(DCM_SOPInstanceUID, text);
		response.sopInstanceUID = text.c_str();
		response.transferSyntaxUID = DcmXfer(wanted).getXferID();

		// sent receives the syntax of the chosen context, or EXS_Unknown when no context was
		// accepted.
		T_ASC_PresentationContextID const context = storageContext(response.sopClassUID, wanted, sent);
		OFCondition result = EC_Normal;
		if (context != 0)
		{
			Uint16 status = 0;
			// An empty OFFilename makes DCMTK send the dataset from memory rather than from a
			// file.
			result = sendSTORERequest(context, OFFilename(), &dataset, status);
			response.sent = true;
			response.answered = result.good();
			response.status = status;
		}
		// The callback also fires when no context was accepted. Then the request was never sent,
		// and result is still EC_Normal.
		if (m_storeInstanceSentCallback)
			m_storeInstanceSentCallback(response);
		return result;
	}

	OFBool AdvancedDicomSCU::shouldStopAfterCurrentSOPInstance()
	{
		// DCMTK asks this between instances of a store run; a set abort flag ends the run after
		// the current instance.
		return m_abortFlag && m_abortFlag->load();
	}

	// ---- AdvancedDicomSCP ----

	AdvancedDicomSCP::AdvancedDicomSCP(DicomPacsConfiguration const& configuration,
	                                   std::function<void(std::unique_ptr<DcmDataset>)> sink)
	    : m_configuration(configuration)
	    , m_sink(std::move(sink))
	{
		// Who may deliver: the peer, and the other nodes the record names for it.
		m_callingAeTitles.push_back(String::trimCopy(configuration.aeTitle));
		// Titles are stored trimmed, because accepts() compares trimmed calling titles against
		// this list.
		for (std::string const& title : configuration.moveSourceAeTitles)
			m_callingAeTitles.push_back(String::trimCopy(title));
		// The peer's host comes first, then the move source hosts; every address they resolve to
		// is admitted.
		std::vector<std::string> hosts{configuration.host};
		hosts.insert(hosts.end(), configuration.moveSourceHosts.begin(), configuration.moveSourceHosts.end());
		for (std::string const& host : hosts)
		{
			// Names are trimmed and lowercased before resolution, and empty entries are skipped.
			std::string const name = String::toLowerCopy(String::trimCopy(host));
			if (name.empty())
				continue;
			try
			{
				namespace asio = boost::asio;
				// The empty service string resolves the name alone; only the addresses of the
				// results are kept.
				asio::io_context context;
				asio::ip::tcp::resolver resolver(context);
				for (auto const& entry : resolver.resolve(name, std::string()))
				{
					asio::ip::address address = entry.endpoint().address();
					// IPv4-mapped IPv6 results are stored as plain IPv4, the same normalization
					// accepts() applies to the calling address, so both forms compare equal.
					if (address.is_v6() && address.to_v6().is_v4_mapped())
						address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
					m_callingAddresses.push_back(address.to_string());
				}
			}
			catch (std::exception const& e)
			{
				// An unresolvable host is logged at level 3 and adds no address; its AE title
				// still stays in the list.
				Dicom::logMessage(3, category, "Could not resolve the C-MOVE source host " + name + ": " + e.what());
			}
		}
		setDIMSETimeout(static_cast<Uint32>(configuration.timeout));
		setACSETimeout(static_cast<Uint32>(configuration.timeout));
		setAETitle(configuration.clientAeTitle.c_str());
		// The listener opens clientPort, the port on which the peer delivers C-MOVE results.
		setPort(static_cast<Uint16>(configuration.clientPort));
		setMaxReceivePDULength(maxReceivePdu);
		setHostLookupEnabled(OFFalse);  // the calling address stays numeric
		// When the configured file fails to load, a default file is written and loaded instead.
		if (loadAssociationCfgFile(configuration.associationConfigFile.c_str()).bad())
			loadAssociationCfgFile(createDefaultAssociationConfigFile().c_str());
		// Per message: a peer that goes silent within an association is dropped after the
		// timeout, and the wait starts again with every instance received. A timeout of 0 would
		// drop every association at once in DCMTK's non-blocking mode.
		setDIMSEBlockingMode(configuration.timeout > 0 ? DIMSE_NONBLOCKING : DIMSE_BLOCKING);
		// The predicate reads the abort pointer atomically, because the listener thread evaluates
		// it while the owner may rebind m_abortFlag.
		m_watch = std::make_unique<TransferWatch>(transferBounds(configuration), [this]() {
			std::atomic<bool> const* abort = m_abortFlag.load();
			return m_stop.load() || (abort && abort->load());
		});
		// Every association the listener accepts runs through the watch, so stop and abort can cut
		// a transfer that is stuck in progress.
		getConfig().setTransportLayer(m_watch.get());
		// Started last, after every member the listener thread reads has been set up.
		m_listener = std::async(std::launch::async, [this]() { runListener(); });
	}

	void AdvancedDicomSCP::runListener()
	{
		// The global input-correction flag is saved before listening; DCMTK may change it while
		// datasets are received.
		OFBool const kept = dcmEnableAutomaticInputDataCorrection.get();
		OFCondition result = listen();
		setListening(false);  // no effect when the port had been opened
		Dicom::logMessage(0, category, "AdvancedDicomSCP stopped listening");
		// Restores the flag only when it changed, and logs the restore at level 1.
		if (dcmEnableAutomaticInputDataCorrection.get() != kept)
		{
			Dicom::logStream(1, category, "Resetting dcmEnableAutomaticInputDataCorrection to ", kept);
			dcmEnableAutomaticInputDataCorrection.set(kept);
		}
		if (result.bad())
			Dicom::logStream(4, category, "There was a problem in the image reception (", static_cast<int>(result.status()),
			                 "): ", result.text());
	}

	OFCondition AdvancedDicomSCP::openListenPort()
	{
		// A failure to open the port is kept under the mutex for listenFailure() and also reported
		// to waiters as not listening.
		OFCondition result = DcmSCP::openListenPort();
		if (result.bad())
		{
			std::lock_guard<std::mutex> lock(m_listeningMutex);
			m_listenFailure = result;
		}
		setListening(result.good());
		return result;
	}

	void AdvancedDicomSCP::setListening(bool open)
	{
		{
			std::lock_guard<std::mutex> lock(m_listeningMutex);
			// Only the first report counts: once a state is recorded, later calls (such as
			// runListener's false after a successful open) change nothing.
			if (m_listening)
				return;
			m_listening = open;
		}
		// Waiters are woken after the mutex is released, so they can take it at once.
		m_listeningChanged.notify_all();
	}

	bool AdvancedDicomSCP::waitUntilListening(std::chrono::milliseconds timeout)
	{
		std::unique_lock<std::mutex> lock(m_listeningMutex);
		// Returns false on timeout or when opening the port failed, and true only after a
		// successful open.
		m_listeningChanged.wait_for(lock, timeout, [this]() { return m_listening.has_value(); });
		return m_listening.value_or(false);
	}

	OFCondition AdvancedDicomSCP::listenFailure() const
	{
		std::lock_guard<std::mutex> lock(m_listeningMutex);
		return m_listenFailure;
	}

	AdvancedDicomSCP::~AdvancedDicomSCP()
	{
		// Set before the wake-up, so the predicate stops transfers and notifyAssociationRequest
		// refuses the wake-up connection.
		m_stop = true;
		try
		{
			namespace asio = boost::asio;
			asio::io_context context;
			// The listener is reached over loopback on its own port, to wake it from its wait for
			// an incoming connection.
			asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
			                                 static_cast<unsigned short>(m_configuration.clientPort));
			// Repeats until the listener thread has finished. With an invalid future the loop is
			// skipped.
			while (m_listener.valid() && m_listener.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
			{
				asio::ip::tcp::socket socket(context);
				boost::system::error_code error;
				// The listener opens its port asynchronously: a refused connection only means
				// "try again", and the wait below paces the repetitions.
				socket.connect(endpoint, error);
				if (!error)
				{
					// These few bytes only wake the accept; the association they would start is
					// refused because m_stop is set.
					char const wakeUp[4] = {'E', 'N', 'D', '\0'};
					asio::write(socket, asio::buffer(wakeUp, sizeof(wakeUp)));
					socket.close();
				}
				// Waits up to one second for the thread to finish. Any result other than timeout
				// ends the loop.
				if (m_listener.wait_for(std::chrono::seconds(1)) != std::future_status::timeout)
					break;
			}
		}
		catch (std::exception const& e)
		{
			Dicom::logMessage(0, category,
			                  std::string("Unknown exception occures while waiting for Dicom SCP server to terminate.\n") + e.what());
		}
		// Final unbounded wait, reached also after an exception, so the thread never outlives the
		// members it uses.
		if (m_listener.valid())
			m_listener.wait();
	}

	bool AdvancedDicomSCP::accepts(std::string const& calledAe, std::string const& callingAe, std::string const& callingHost) const
	{
		// The called AE title must be ours; both sides are trimmed before the comparison.
		if (String::trimCopy(calledAe) != String::trimCopy(m_configuration.clientAeTitle))
			return false;
		std::string const calling = String::trimCopy(callingAe);
		if (std::find(m_callingAeTitles.begin(), m_callingAeTitles.end(), calling) == m_callingAeTitles.end())
			return false;

		// Only the numeric address counts: a name from a reverse lookup is whatever the owner of
		// the address wants it to be.
		std::string const host = String::trimCopy(callingHost);
		boost::system::error_code error;
		// make_address fails for anything but a numeric address, so a host name is refused
		// outright.
		boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
		if (error)
			return false;
		if (address.is_v6() && address.to_v6().is_v4_mapped())
			address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
		// The normalized address must be one of those resolved at construction.
		return std::find(m_callingAddresses.begin(), m_callingAddresses.end(), address.to_string()) != m_callingAddresses.end();
	}

	void AdvancedDicomSCP::notifyAssociationRequest(T_ASC_Parameters const& params, DcmSCPActionType& desiredAction)
	{
		// The base decides first; this code can only turn its decision into a refusal.
		DcmSCP::notifyAssociationRequest(params, desiredAction);
		std::string const called = params.DULparams.calledAPTitle;
		std::string const calling = params.DULparams.callingAPTitle;
		std::string const host = params.DULparams.callingPresentationAddress;
		if (m_stop.load())
		{
			// Our own wake-up, or a caller that came too late: nobody is served any more.
			Dicom::logMessage(1, category, "The stopping C-MOVE listener refused an association from calling AE title \"" + calling + "\"");
			desiredAction = DCMSCP_ACTION_REFUSE_ASSOCIATION;
			return;
		}
		if (accepts(called, calling, host))
			return;
		// Counts refusals of unknown callers; refusals while stopping are not counted.
		++m_refused;
		Dicom::logMessage(3, category,
		                  "Refused an association to the C-MOVE listener from calling AE title \"" + calling + "\" at host " + host +
		                      " (called AE title \"" + called + "\")");
		desiredAction = DCMSCP_ACTION_REFUSE_ASSOCIATION;
	}

	OFBool AdvancedDicomSCP::stopAfterCurrentAssociation()
	{
		// Stopping ends associations regardless of the abort flag; otherwise a bound and set abort
		// flag does.
		if (m_stop.load())
			return OFTrue;
		std::atomic<bool> const* abort = m_abortFlag.load();
		return abort && abort->load();
	}

	OFCondition AdvancedDicomSCP::handleIncomingCommand(T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo)
	{
		// A DUL abort condition ends the association while the listener is stopping or cancelled.
		if (stopAfterCurrentAssociation())
			return DUL_PEERABORTEDASSOCIATION;
		if (incomingMsg->CommandField != DIMSE_C_STORE_RQ)
			return DcmSCP::handleIncomingCommand(incomingMsg, presInfo);

		// The request is copied so its fields are still at hand for the response or the problem
		// record after the dataset has been received.
		T_DIMSE_C_StoreRQ request = incomingMsg->msg.CStoreRQ;
		T_ASC_PresentationContextID presID = presInfo.presentationContextID;
		DcmDataset* received = nullptr;
		OFCondition receivedCondition;
		m_watch->clearProblem();  // what the bounds see from here on is this dataset's
		{
			// DCMTK parses the dataset as it arrives: no CP 246 switch may happen meanwhile.
			std::shared_lock<std::shared_mutex> parsing(Dicom::Utils::dcmParserMutex());
			// The lock is released as soon as the dataset is parsed, before the sink runs.
			receivedCondition = receiveDIMSEDataset(&presID, &received);
		}
		// After a broken receive no C-STORE response is sent; returning EC_Normal keeps the
		// listener running.
		if (receivedCondition.bad())
		{
			noteBrokenDelivery(request, receivedCondition);
			return EC_Normal;
		}
		if (!received)
		{
			Dicom::logMessage(3, category, "No data received");
			return EC_Normal;
		}
		std::unique_ptr<DcmDataset> dataset(received);
		// The sink takes the dataset; when there is no sink, or the sink leaves the dataset,
		// reset() below deletes it.
		if (m_sink)
			m_sink(std::move(dataset));
		dataset.reset();
		// Success is reported whether or not a sink took the dataset.
		if (sendSTOREResponse(presID, request, STATUS_Success).bad())
			DCMNET_INFO("Cannot send C-Store Response: ");
		else
			DCMNET_INFO("C-STORE Response successfully sent");
		return EC_Normal;
	}

	void AdvancedDicomSCP::noteBrokenDelivery(T_DIMSE_C_StoreRQ const& request, OFCondition const& condition)
	{
		// A delivery cut short by our own stop or a cancellation is no failure of the peer's.
		if (stopAfterCurrentAssociation())
			return;
		// DCMTK puts the conditions it passes on on lines of their own; the record is one line.
		std::string why = condition.text();
		// For example, "line one\nline two" becomes "line one line two".
		std::replace(why.begin(), why.end(), '\n', ' ');
		std::string problem = fmt::format("the C-STORE of {} to the C-MOVE listener broke off ({})",
		                                  request.AffectedSOPInstanceUID, why);
		// The watch's problem, if any, tells which transfer bound this delivery broke.
		std::string const bounds = m_watch->problem();
		if (!bounds.empty())
			problem += ": " + bounds;
		Dicom::logMessage(1, category, problem);  // the owner's record tells it
		std::lock_guard<std::mutex> lock(m_deliveryMutex);
		// Only the latest problem is kept; deliveryProblem() returns a copy under the same mutex.
		m_deliveryProblem = std::move(problem);
	}

	std::string AdvancedDicomSCP::deliveryProblem() const
	{
		std::lock_guard<std::mutex> lock(m_deliveryMutex);
		return m_deliveryProblem;
	}

	std::string AdvancedDicomSCP::createDefaultAssociationConfigFile() const
	{
		// A folder of this user's own: in a shared temporary folder anyone could plant a symbolic
		// link under a fixed name and have the file written elsewhere or read from elsewhere.
		std::string reason;
		// On failure privateFolder fills reason, which is logged at level 4, and an empty path is
		// returned.
		std::string const folder = Dicom::Utils::privateFolder(QDir::tempPath().toStdString(), &reason);
		if (folder.empty())
		{
			Dicom::logMessage(4, category, "Could not create default config file: " + reason);
			return std::string();
		}
		std::string const path = folder + "/defaultAssociation.cfg";

		// Listeners of several processes may start at once: build the text in memory and
		// replace the file in one rename, so no reader ever sees it half written.
		std::ostringstream file;
		// Each call appends one line ending in a newline to the in-memory text.
		auto line = [&file](std::string const& text) { file << text << '\n'; };
		std::string const separator = "# " + std::string(76, '=');

		line(separator);
		line("[[TransferSyntaxes]]");
		line(separator);
		line("[Uncompressed]");
		line("TransferSyntax1  = LocalEndianExplicit");
		line("TransferSyntax2  = OppositeEndianExplicit");
		line("TransferSyntax3  = LittleEndianImplicit");
		line("");
		line("[UncompressedOrZlib]");
		line("TransferSyntax1  = DeflatedLittleEndianExplicit");
		line("TransferSyntax2  = LocalEndianExplicit");
		line("TransferSyntax3  = OppositeEndianExplicit");
		line("TransferSyntax4  = LittleEndianImplicit");
		line("");
		line("[AnyTransferSyntax]");
		line("TransferSyntax1 = JPEG2000LosslessOnly");
		line("TransferSyntax2 = DeflatedLittleEndianExplicit");
		line("TransferSyntax3 = LocalEndianExplicit");
		line("TransferSyntax4 = OppositeEndianExplicit");
		line("TransferSyntax5 = LittleEndianImplicit");
		line("");
		line(separator);
		line("[[PresentationContexts]]");
		line(separator);
		line("");
		line("[GenericStorageSCP]");
		line("#");
		line("# Don't forget to support the Verification SOP Class.");
		line("#");
		line(contextLine(1, "VerificationSOPClass", "Uncompressed"));
		line("#");
		line("# Accept image SOP classes with virtually any transfer syntax we know.");
		line("# Accept non-image SOP classes uncompressed or with zlib compression only.");
		line("#");
		// Verification is context 1, so the 118 storage classes take numbers 2 to 119; numbers up
		// to 50 are the 49 image classes.
		int number = 2;
		for (Context const& context : storageContexts)
		{
			if (context.comment)
				line(context.comment);
			line(contextLine(number, context.name, number <= 50 ? "AnyTransferSyntax" : "UncompressedOrZlib"));
			++number;
		}
		line("");
		line(separator);
		line("[[Profiles]]");
		line(separator);
		line("[Default]");
		line("PresentationContexts = GenericStorageSCP");

		std::string const text = file.str();
		// QSaveFile writes to a temporary file and renames it over the path on commit(); without a
		// successful commit the old file is untouched.
		QSaveFile out(QString::fromStdString(path));
		if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
		    !out.commit())
			Dicom::logMessage(4, category, "Could not create default config file: " + path);
		// The path is returned even when writing failed; loading it then fails unless an earlier
		// file is already there.
		return path;
	}
}
