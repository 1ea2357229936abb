#pragma once

#include <Dicom/DicomPacsCommunication.h>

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
#include <string>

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
			std::uint16_t status = 0;       ///< DIMSE status of the response, 0 = success
		};

		/// Calling AE = clientAeTitle, called AE = aeTitle, peer host and port (16 bits), non-blocking
		/// DIMSE, DIMSE and ACSE timeouts = timeout seconds. The record is not kept.
		explicit AdvancedDicomSCU(DicomPacsConfiguration const& configuration);
		~AdvancedDicomSCU() override;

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

		std::atomic<bool> const* m_abortFlag = nullptr;
		std::function<void(QRResponse*)> m_findResponseCallback;
		std::function<void(RetrieveResponse*)> m_getResponseCallback;
		std::function<void(InstanceResponse const&)> m_storeInstanceSentCallback;
		std::function<void(std::unique_ptr<DcmDataset>)> m_storeResponseCallback;
	};

	/// The temporary storage receiver of a C-MOVE: listens on the record's client port with its
	/// client AE title from construction until destruction, on a thread of its own, hands every
	/// received C-STORE dataset to the sink and answers it with success. Accepts only what the
	/// association file (setting "pacsClientConfiguration", else the built-in default file)
	/// allows: storage and verification, no query or retrieval. Nothing is written to disk.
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
		/// listener stops after it. Set it before the C-MOVE request is sent; it must outlive this.
		void setAbortFlag(std::atomic<bool> const* abortFlag) { m_abortFlag = abortFlag; }

		/// Writes the built-in association file (verification and 118 storage classes) into the
		/// folder "Tessaron" of the temporary folder, replacing an older one, and returns its path.
		std::string createDefaultAssociationConfigFile() const;

		/// Waits until the listening port is open or listening has failed, at most `timeout`;
		/// true when the port is open. A C-MOVE calls it before its request, so that the peer's
		/// first connection does not arrive before the port is open.
		bool waitUntilListening(std::chrono::milliseconds timeout);

		OFCondition handleIncomingCommand(T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo) override;
		OFBool stopAfterCurrentAssociation() override;

	protected:
		OFCondition openListenPort() override;

	private:
		void runListener();
		void setListening(bool open);

		DicomPacsConfiguration m_configuration;
		std::atomic<bool> m_stop{false};
		std::atomic<bool> const* m_abortFlag = nullptr;
		std::future<void> m_listener;
		std::function<void(std::unique_ptr<DcmDataset>)> m_sink;
		std::mutex m_listeningMutex;
		std::condition_variable m_listeningChanged;
		std::optional<bool> m_listening;  ///< set once: port open (true) or listening failed (false)
	};
}
