#pragma once

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomLocationUtils.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Utils.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	/// The connection record of one PACS peer: where it is, the AE titles and local port used
	/// towards it, the timeout of every network step, the de-identification of received datasets
	/// and whether instances are retrieved with C-GET instead of C-MOVE. A plain copyable value.
	///
	/// The two constructors copy the five client fields from the plug-in settings as they are at
	/// that moment (defaults: client port 104, calling AE "RARUDUVAZOZO", no association file,
	/// 10 s, no de-identification). The record never holds a password.
	struct DicomPacsConfiguration
	{
		std::string host;
		unsigned int port = 0;
		std::string aeTitle;                 ///< called AE title of the peer
		unsigned int clientPort = 104;       ///< where the C-MOVE storage listener accepts the peer
		std::string clientAeTitle;           ///< calling AE title; also the C-MOVE destination
		std::string associationConfigFile;   ///< listener's association file; empty: built-in default
		int timeout = 10;                    ///< seconds for connecting and for every wait on the peer
		Dicom::AnonymizationProfile anonymizationProfile = Dicom::AnonymizationProfile::None;
		bool cgetRetrieve = false;
		/// The slowest DIMSE transfer that is waited for, as for DICOMweb: a connection that moves
		/// fewer than `lowSpeedLimit` bytes per second over `lowSpeedTime` seconds of reading or
		/// writing is given up. Not a setting.
		int lowSpeedTime = 60;
		long lowSpeedLimit = 1024;
		/// AE titles and hosts besides `aeTitle` and `host` whose associations the C-MOVE listener
		/// accepts (the other nodes of a clustered archive); taken from the configured PACS server
		/// of the same host, port and AE title.
		std::vector<std::string> moveSourceAeTitles;
		std::vector<std::string> moveSourceHosts;

		DicomPacsConfiguration();
		DicomPacsConfiguration(std::string const& host, int port, std::string const& aeTitle, bool cgetRetrieve);
		DicomPacsConfiguration(DicomPacsConfiguration const&) = default;
		DicomPacsConfiguration& operator=(DicomPacsConfiguration const&) = default;

		/// The record a "pacs://host:port/AETITLE[?...&cget-retrieve=1]" URL describes. Never fails:
		/// another scheme, no host or an AE title of zero length give an invalid record. User and
		/// password of the URL are ignored.
		static DicomPacsConfiguration fromUri(Filesystem::Url const& url);

		/// Host and AE title non-empty and the port a TCP port number (1 to 65535).
		bool isValid() const;
		/// Why the port of a "pacs" URL cannot reach a peer ("has no port", "has port 0", ...,
		/// naming what was written), or "" for a port of 1 to 65535.
		static std::string portProblem(Filesystem::Url const& url);
		bool operator==(DicomPacsConfiguration const& other) const;
		bool operator!=(DicomPacsConfiguration const& other) const { return !(*this == other); }

		/// "DicomPacsConfiguration(host:port, AE: title)", with the client part when asked.
		std::string toString(bool withClient) const;
		/// The peer as a location names it, "pacs://host:port/AETITLE" (an IPv6 host in brackets):
		/// how messages to the user name it.
		std::string location() const;

		/// The "pacs" URL of one instance on this peer: "study" and "series" subqueries (always),
		/// "cget-retrieve=1" when C-GET is used, the SOP Instance UID as fragment (possibly empty).
		Filesystem::Url generateUri(Dicom::Utils::UrlQueries const& queries) const;
		/// The same from the dataset's Study, Series and SOP Instance UIDs (missing ones: empty).
		Filesystem::Url generateUri(DcmDataset& dataset) const;
	};

	/// The DIMSE requester for one peer: C-ECHO, C-FIND, C-MOVE (with a temporary storage
	/// listener), C-GET and C-STORE, and asynchronous C-FIND and C-MOVE. No connection is kept:
	/// every operation (a call of sendFindRequests with all its C-FINDs) negotiates its own
	/// association (probed with a C-ECHO, except C-STORE) and aborts it at its end. Every failure
	/// becomes one error record (code 15, warning) on this object; nothing is thrown for network
	/// failures. Received datasets reach callbacks de-identified with the record's profile.
	///
	/// Threads: synchronous operations run on the caller's thread without any lock of this object;
	/// asynchronous ones on a thread each, whose callbacks and error records run there, so owners
	/// running several at once serialise their own handlers. Only one C-MOVE runs at a time in the
	/// process. Let every asynchronous request end before destroying the object (the destructor
	/// neither aborts nor waits).
	/// The constructor sets DCMTK's process-wide connect timeout and its socket send and receive
	/// timeouts to the record's timeout (for 0, the sockets get DCMTK's 60 s): with the DIMSE and
	/// ACSE timeouts, every wait on a peer (the C-MOVE listener's included) then ends after at
	/// most that many seconds without progress. A stalled operation ends with an error record
	/// after about the timeout (its abort waits for nothing); a connection that drips below the
	/// record's low-speed limit is given up with a record that says so; an abort flag set in the
	/// middle of a message ends a find, move or get within a fraction of a second, silently.
	class DicomPacsCommunication : public Dicom::ErrorRecorder, private Utils::NotCopyable
	{
	public:
		enum RetrieveInformationModel : int
		{
			PatientRootInformationModel = 0,
			StudyRootInformationModel = 1,
			ModalityWorklistInformationModel = 2,  ///< C-FIND only
		};

		/// One pending asynchronous request; store true into *abortFlag to stop it.
		struct AsyncRequestInfo
		{
			std::shared_future<void> future;
			std::shared_ptr<std::atomic<bool>> abortFlag;
		};

		using DatasetCallback = std::function<void(std::unique_ptr<DcmDataset>)>;

		/// How a C-MOVE or C-GET ended: the DIMSE status of its final response, when one came
		/// (none when the association failed, broke off or the request was aborted).
		struct RetrieveResult
		{
			bool answered = false;
			std::uint16_t status = 0;

			/// A final response with status 0x0000.
			bool succeeded() const { return answered && status == 0; }
			/// "final status 0x0000" or "no final status", for messages.
			std::string describe() const;
		};

		explicit DicomPacsCommunication(DicomPacsConfiguration configuration);
		~DicomPacsCommunication() override;

		DicomPacsConfiguration const& connectionConfiguration() const { return m_configuration; }

		/// True when an association was negotiated and the peer answered the C-ECHO.
		bool sendEchoRequest();

		/// Every matching response dataset goes to `onResponse` (may be empty: matches are
		/// dropped). `identifier` is read, not kept. `abort` may be null. True when the peer's final
		/// answer came (false after a failure, which is recorded, or an abort).
		bool sendFindRequest(RetrieveInformationModel model, DcmDataset& identifier, DatasetCallback onResponse,
		                     std::atomic<bool>* abort);
		/// One C-FIND on the association of `sendFindRequests`, as `sendFindRequest` sends it: true
		/// when the peer's final answer came.
		using FindOnAssociation = std::function<bool(DcmDataset& identifier, DatasetCallback onResponse)>;
		/// Several C-FINDs over one association (one set-up and C-ECHO probe for all): `queries` is
		/// called once, on the caller's thread, and sends each C-FIND through the function it is
		/// given, in turn, deciding the next from the answers of the last. After a failure (recorded)
		/// or an abort that function sends nothing more and gives false. True when no C-FIND failed
		/// and the call was not aborted.
		bool sendFindRequests(RetrieveInformationModel model, std::function<void(FindOnAssociation const&)> const& queries,
		                      std::atomic<bool>* abort);
		/// Instances arrive on the storage listener's thread; they go to the record's client AE.
		/// A final status other than success or pending is also recorded. When the listener cannot
		/// open the client port, that is recorded and no request is sent. A delivery that broke
		/// off at the listener (too slow, stalled) is named in the record of the move, which is
		/// made even when the peer answered success.
		RetrieveResult sendMoveRequest(RetrieveInformationModel model, DcmDataset& identifier, DatasetCallback onDataset,
		                               std::atomic<bool>* abort);
		/// Instances arrive on the calling thread; the storage classes are proposed with the SCP
		/// role, which the peer needs to send them on this association. A final status other than
		/// success or pending is also recorded.
		RetrieveResult sendGetRequest(RetrieveInformationModel model, DcmDataset& identifier, DatasetCallback onDataset,
		                              std::atomic<bool>* abort);
		/// True when every dataset was stored with status 0. `transferSyntax` is the DCMTK
		/// E_TransferSyntax to send in (the datasets may still be uncompressed: DCMTK encodes them
		/// as they go); they stay the caller's and must stay valid during the call. When the peer
		/// does not take that syntax for a class, the instances go in the uncompressed syntax it
		/// takes instead, and one Warning names the peer and both syntaxes. `originals` (empty, or
		/// one entry per dataset) names for a dataset encoded lossily in `transferSyntax` the
		/// dataset it was encoded from (null for others): that one goes instead when the peer does
		/// not take the lossy syntax, so that the peer gets the original values rather than
		/// lossy-decoded ones, and the Warning says so. An empty list opens no association and
		/// gives true. A store cannot be undone: when it fails or is aborted
		/// part way, a Warning (storeBrokeOffMessage) says which instances the peer confirmed and
		/// whose state is unknown. A dataset with a value that cannot be read from its file (gone
		/// or changed) is a Failure naming the attribute and the file, before any association is
		/// opened. A dataset a cache shares (`SharedDataset`) is sent as a copy made under its lock,
		/// and stays as it was.
		bool sendStoreRequest(std::vector<DcmDataset*> const& datasets, int transferSyntax, std::atomic<bool>* abort,
		                      std::vector<DcmDataset*> const& originals = {});
		/// What a C-MOVE needs that only the peer's and this host's set-up can give, for the message
		/// of a C-MOVE that brought nothing: the peer must know the client AE title as a move
		/// destination at this host and the client port, a port below 1024 needs root, and C-GET
		/// needs neither.
		std::string moveSetUpAdvice() const;
		/// How the instances of one C-STORE ended, for its messages.
		struct StoreTally
		{
			std::size_t total = 0;
			std::vector<std::string> confirmed;   ///< SOP Instance UIDs answered with status 0
			std::vector<std::string> unanswered;  ///< sent, but no answer came: the peer may or may not hold them
			/// Syntaxes the peer took instead of the one asked for: {asked, sent} (DCMTK E_TransferSyntax).
			std::vector<std::pair<int, int>> substitutes;
			/// Instances sent in a substitute went from their originals, not from the lossy encode.
			bool originalsSent = false;
		};
		/// What a C-STORE to `peer` that stored `stored` of `total` instances says of them.
		static std::string storeBrokeOffMessage(std::string const& peer, int stored, std::size_t total);
		/// The same, naming the confirmed instances when the state of some is unknown.
		static std::string storeBrokeOffMessage(std::string const& peer, StoreTally const& tally);

		/// Copies the identifier and runs the request on a new thread; `done` (may be empty) is
		/// called there at the end with the abort flag's value.
		AsyncRequestInfo sendFindRequestAsync(RetrieveInformationModel model, DcmDataset& identifier,
		                                      DatasetCallback onResponse, std::function<void(bool)> done);
		AsyncRequestInfo sendMoveRequestAsync(RetrieveInformationModel model, DcmDataset& identifier,
		                                      DatasetCallback onDataset, std::function<void(bool)> done);
		/// Sets the abort flag of every pending request; does not wait.
		void abortAsyncRequests();
		/// Returns when every request pending at the call has ended.
		void waitForAsyncRequests();

	private:
		/// `tally` tells how each instance ended, also when the store breaks off.
		bool storeCounting(std::vector<DcmDataset*> const& datasets, int transferSyntax, std::atomic<bool>* abort,
		                   std::vector<DcmDataset*> const& originals, StoreTally& tally);
		bool sendFindRequestImpl(RetrieveInformationModel model, DcmDataset& identifier, DatasetCallback onResponse,
		                         std::atomic<bool>* abort);
		RetrieveResult sendMoveRequestImpl(RetrieveInformationModel model, DcmDataset& identifier, DatasetCallback onDataset,
		                                   std::atomic<bool>* abort);
		AsyncRequestInfo startAsync(std::function<void(DcmDataset&, std::atomic<bool>*)> operation, DcmDataset& identifier,
		                            std::function<void(bool)> done);

		DicomPacsConfiguration m_configuration;
		std::mutex m_asyncRequestsMutex;
		std::vector<AsyncRequestInfo> m_asyncRequests;

		/// Held through every C-MOVE and the life of its listener, so one listener port is in use.
		static std::mutex m_moveRequestMutex;
	};
}
