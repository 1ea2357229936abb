#pragma once

#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomTransferWatch.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dstorscu.h>
#include <dcmtk/dcmnet/scp.h>
#include <dcmtk/dcmnet/scu.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Tessaron
{
	/// The DIMSE requester of one PACS operation: DCMTK's storage SCU set up from a connection
	/// record, with callbacks that see responses and received datasets while DCMTK is still inside
	/// its request loop, and an external abort flag that ends a running C-FIND, C-MOVE, C-GET or
	/// C-STORE transfer at its next response or instance (no C-CANCEL is sent).
	///
	/// One object per operation, used by one thread: overrides and callbacks run on the thread that
	/// called the DCMTK operation; only the caller-owned abort flag may be written by another thread.
	class AdvancedDicomSCU : public DcmStorageSCU
	{
	public:
		/// The outcome of one instance of a C-STORE transfer list.
		struct InstanceResponse
		{
			std::string sopClassUID;
			std::string sopInstanceUID;
			std::string transferSyntaxUID;  ///< syntax of the dataset as it was added to the list
			bool sent = false;              ///< whether the C-STORE request went out
			bool answered = false;          ///< whether its response came (else the peer's state is unknown)
			std::uint16_t status = 0;       ///< DIMSE status of the response, 0 = success
		};

		/// Calling AE = clientAeTitle, called AE = aeTitle, peer host and port (16 bits), non-blocking
		/// DIMSE, DIMSE and ACSE timeouts = timeout seconds; every byte of the association is
		/// watched (transferBounds of the record, and the abort flag). The record is not kept.
		explicit AdvancedDicomSCU(DicomPacsConfiguration const& configuration);
		~AdvancedDicomSCU() override;

		/// DCMTK's network set-up, with the watched connections.
		OFCondition initNetwork() override;
		/// Why the association was given up by its bounds ("" when it was not).
		std::string transferProblem() const { return m_watch->problem(); }

		/// The flag is read, never written or freed; it must outlive the operation. Null: no abort.
		void setAbortFlag(std::atomic<bool> const* abortFlag) { m_abortFlag = abortFlag; }
		/// Each replaces the callback of its kind; an empty function removes it.
		/// The find callback sees pending and final responses (a final one has no dataset) and may
		/// take the dataset out of the response.
		void setFindResponseCallback(std::function<void(QRResponse*)> callback);
		void setGetResponseCallback(std::function<void(RetrieveResponse*)> callback);
		void setStoreInstanceSentCallback(std::function<void(InstanceResponse const&)> callback);
		/// Receives each dataset of a C-GET's C-STORE sub-operations; without it they are deleted.
		void setStoreResponseCallback(std::function<void(std::unique_ptr<DcmDataset>)> callback);

		/// Replaces the proposed contexts by two for each SOP class: `wanted` alone, and the
		/// uncompressed syntaxes besides it, so that the peer's answer says whether it takes
		/// `wanted` and what it takes instead. At most 64 classes fit one association.
		void proposeStorage(std::vector<std::string> const& sopClasses, E_TransferSyntax wanted);
		/// Sends one instance on the negotiated association, in `wanted` when the peer took it for
		/// the instance's class, else in the uncompressed syntax it took instead (DCMTK converts
		/// the dataset); `sent` gets the syntax used, EXS_Unknown when the peer took none. The
		/// store-instance callback sees the outcome. A bad result ends the association's use: the
		/// request may have gone out, but no answer came.
		OFCondition storeInstance(DcmDataset& dataset, E_TransferSyntax wanted, E_TransferSyntax& sent);
		/// The syntax storeInstance would send an instance of `sopClass` in on the negotiated
		/// association: `wanted`, the uncompressed one the peer took instead, or EXS_Unknown.
		E_TransferSyntax storageSyntax(std::string const& sopClass, E_TransferSyntax wanted);

		/// Runs a request (C-FIND, C-MOVE, C-GET) whose answers DCMTK parses: the plug-in's parser
		/// lock is held shared while DCMTK receives, and released while the callbacks run (they may
		/// parse or load through the cache themselves).
		OFCondition receiving(std::function<OFCondition()> const& request);

		OFCondition handleMOVEResponse(T_ASC_PresentationContextID presID, RetrieveResponse* response,
		                               OFBool& waitForNextResponse) override;
		OFCondition handleCGETResponse(T_ASC_PresentationContextID presID, RetrieveResponse* response,
		                               OFBool& continueCGETSession) override;
		/// Answers 0x0000, or 0xA700 and stops the C-GET once aborted; nothing is written to disk.
		OFCondition handleSTORERequest(T_ASC_PresentationContextID presID, DcmDataset* incomingObject,
		                               OFBool& continueCGETSession, Uint16& cStoreReturnStatus) override;
		OFCondition handleFINDResponse(T_ASC_PresentationContextID presID, QRResponse* response,
		                               OFBool& waitForNextResponse) override;

	protected:
		void notifySOPInstanceSent(TransferEntry const& transferEntry) override;
		OFBool shouldStopAfterCurrentSOPInstance() override;

	private:
		bool aborted(char const* message) const;
		/// The negotiated context storeInstance sends an instance of `sopClass` on (0: none) and
		/// its syntax in `syntax`.
		T_ASC_PresentationContextID storageContext(std::string const& sopClass, E_TransferSyntax wanted, E_TransferSyntax& syntax);
		/// Runs a callback without the parser lock that `receiving` holds.
		void unlocked(std::function<void()> const& callback);

		std::atomic<bool> const* m_abortFlag = nullptr;
		std::function<void(QRResponse*)> m_findResponseCallback;
		std::function<void(RetrieveResponse*)> m_getResponseCallback;
		std::function<void(InstanceResponse const&)> m_storeInstanceSentCallback;
		std::function<void(std::unique_ptr<DcmDataset>)> m_storeResponseCallback;
		std::shared_lock<std::shared_mutex>* m_parsing = nullptr;
		bool m_closing = false;  ///< set by the destructor: no wait for the peer any more
		std::unique_ptr<TransferWatch> m_watch;
	};

	/// The temporary storage receiver of a C-MOVE: listens on the record's client port with its
	/// client AE title from construction until destruction, on a thread of its own, hands every
	/// received C-STORE dataset to the sink and answers it with success. Accepts only what the
	/// association file (setting "pacsClientConfiguration", else the built-in default file)
	/// allows: storage and verification, no query or retrieval. Nothing is written to disk.
	///
	/// Only the peer may deliver: an association is accepted when its called AE title is the
	/// client AE title, its calling AE title is the peer's AE title or one of the record's
	/// `moveSourceAeTitles`, and it comes from the address of the peer's host or of one of
	/// `moveSourceHosts` (names are resolved when the listener is built; the calling address is
	/// taken without reverse lookup and compared numerically). Every
	/// refusal is logged as a Warning naming the calling AE title and host. DCMTK 3.6.7 cannot
	/// bind its listening socket to one interface, so the port is open on all of them; the
	/// checks above decide who is heard. Once the owner has begun to stop it (its own wake-up
	/// connection included), every association is refused with a Debug line only.
	///
	/// Every wait within an association (for the next command, the rest of a dataset) ends after
	/// the record's timeout, and a delivery slower than its low-speed limit is given up; the
	/// association is then aborted and the listener waits for the next. Why the last delivery
	/// broke off is kept for the owner's message (deliveryProblem).
	///
	/// Threads: the sink runs on the listener thread; constructor, setAbortFlag and destructor on
	/// the owner's. The destructor wakes the listener with a loopback connection (repeated every
	/// second) and returns only after the listener thread has ended. While it listens, DCMTK's
	/// process-wide automatic input data correction is off; the previous value is restored.
	class AdvancedDicomSCP : public DcmSCP
	{
	public:
		AdvancedDicomSCP(DicomPacsConfiguration const& configuration, std::function<void(std::unique_ptr<DcmDataset>)> sink);
		~AdvancedDicomSCP() override;

		/// Once the flag is true the current association's next command is refused and the
		/// listener stops after it; a message being received is given up within a fraction of a
		/// second. Set it before the C-MOVE request is sent; it must outlive this.
		void setAbortFlag(std::atomic<bool> const* abortFlag) { m_abortFlag.store(abortFlag); }

		/// Writes the built-in association file (verification and 118 storage classes) into the
		/// folder "Tessaron" of the temporary folder, replacing an older one, and returns its path.
		std::string createDefaultAssociationConfigFile() const;

		/// Waits until the listening port is open or listening has failed, at most `timeout`;
		/// true when the port is open. A C-MOVE calls it before its request, so that the peer's
		/// first connection does not arrive before the port is open.
		bool waitUntilListening(std::chrono::milliseconds timeout);
		/// Why the listening port could not be opened (good while it is open or still opening).
		OFCondition listenFailure() const;

		OFCondition handleIncomingCommand(T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo) override;
		OFBool stopAfterCurrentAssociation() override;

		/// Whether an association with these titles from this address may deliver instances.
		bool accepts(std::string const& calledAe, std::string const& callingAe, std::string const& callingHost) const;

		/// The number of associations refused so far.
		int refusedAssociations() const { return m_refused.load(); }

		/// Why the dataset of the last C-STORE that did not arrive whole broke off, naming the
		/// instance, DCMTK's text and what the transfer bounds saw; "" when every dataset arrived.
		/// A cancellation or the listener's stop is no problem. May be read from any thread.
		std::string deliveryProblem() const;

	protected:
		OFCondition openListenPort() override;
		void notifyAssociationRequest(T_ASC_Parameters const& params, DcmSCPActionType& desiredAction) override;

	private:
		void runListener();
		void setListening(bool open);
		void noteBrokenDelivery(T_DIMSE_C_StoreRQ const& request, OFCondition const& condition);

		DicomPacsConfiguration m_configuration;
		std::atomic<bool> m_stop{false};
		std::atomic<std::atomic<bool> const*> m_abortFlag{nullptr};
		std::unique_ptr<TransferWatch> m_watch;
		std::future<void> m_listener;
		std::function<void(std::unique_ptr<DcmDataset>)> m_sink;
		mutable std::mutex m_listeningMutex;
		std::condition_variable m_listeningChanged;
		std::optional<bool> m_listening;  ///< set once: port open (true) or listening failed (false)
		OFCondition m_listenFailure;      ///< guarded by m_listeningMutex
		std::vector<std::string> m_callingAeTitles;  ///< the peer's AE title and the record's other sources
		std::vector<std::string> m_callingAddresses; ///< their resolved numeric addresses
		std::atomic<int> m_refused{0};
		mutable std::mutex m_deliveryMutex;
		std::string m_deliveryProblem;  ///< guarded by m_deliveryMutex
	};
}
