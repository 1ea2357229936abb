#pragma once

// Building blocks shared by the export functions and DicomWriter. Internal to the plug-in: the
// public road is DicomExport.h and DicomWriter.h.

#include <Dicom/DicomExport.h>
#include <Dicom/ClinicalTrialSubjectDataComponent.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/TagStoreDataComponent.h>

#include <Host/Core/Properties.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Tessaron::Dicom
{
	class DatasetCache;
	class Extension;
}

namespace Tessaron::Dicom::ExportDetail
{
	/// A dataset being written together with the writer IOD that filled it; the IOD refers to the
	/// dataset, so it is declared last and destroyed first.
	struct OwnedDatasetIodPair
	{
		std::unique_ptr<DcmDataset> dataset;
		std::unique_ptr<IOD> iod;
	};

	class SetCompletion;
	struct SetCompletionRequest;

	/// The calls of one export into its registry's extensions. They are made one at a time,
	/// whichever writer thread makes the slice, as extensions are promised one caller at a time.
	/// With an `otherwise` recorder, what an extension reports during a call goes to the recorder of
	/// that call, and anything else (what it held from before, a report from outside a call) to
	/// `otherwise`, which must outlive it; without, the caller routes the extensions' reports.
	class ExtensionCalls
	{
	public:
		ExtensionCalls(IOD_Registry& registry, ErrorRecorder const* otherwise);
		~ExtensionCalls();
		ExtensionCalls(ExtensionCalls const&) = delete;
		ExtensionCalls& operator=(ExtensionCalls const&) = delete;

		/// Every enabled extension of the registry over one slice, in the registry's order.
		void runOverSlice(IOD& iod, SharedImageSet const& set, int image, int slice, int frame, ErrorRecorder const& recorder) const;
		/// One extension over one slice: its save with the slice's frame descriptor; a standard
		/// exception becomes a Warning on `recorder`, others pass.
		void run(Extension const& extension, IOD& iod, SharedImageSet const& set, int image, int slice, int frame,
		         ErrorRecorder const& recorder) const;

	private:
		void route(Error const& error) const;

		IOD_Registry& m_registry;
		ErrorRecorder const* m_otherwise = nullptr;
		std::vector<std::pair<ErrorRecorder*, void*>> m_handlers;
		/// Held for the length of one call.
		mutable std::mutex m_calling;
		/// The call under way: its thread and its recorder (null between calls).
		mutable std::mutex m_routing;
		mutable std::thread::id m_caller;
		mutable ErrorRecorder const* m_current = nullptr;
	};

	/// Fills new datasets for every slice of every image through the named writer IOD: one
	/// dataset for a multi-frame writer (its pixels, UIDs, rescales and then every enabled
	/// extension of the registry over every slice, then `completion`), else one per slice, image by
	/// image, each made whole by a SliceMaker, which is given `completion`. Datasets whose writer
	/// left Study or Series Instance UID invalid get `studyUid` / `seriesUid`. Each IOD forwards its
	/// errors to `recorder` for as long as it lives; forwarding the extensions' errors is the
	/// caller's business. Float and 32-bit images are written as makeStorable converts them. Empty
	/// when the registry cannot create the writer (it has reported why) or when the pixel data of
	/// a slice cannot be stored (a Failure: then nothing of the set is written). `completion` may
	/// be null. With `lendPixels` the frames of a multi-frame dataset refer to the set's memory,
	/// which they hold alive, rather than to a copy (ImagePixel::lendFrames): for a dataset written
	/// at once and let go, while nobody changes the set's pixels. Slice datasets are copied either
	/// way (StreamedSlices lends theirs). A one-file copy whose frames would load as other images
	/// than the set's gives a Warning naming the set and `target`, the file it is written to (when
	/// known).
	std::vector<OwnedDatasetIodPair> writeImageSet(SharedImageSet& imageSet, IOD_Registry& registry, std::string const& writerName,
	                                               ErrorRecorder const& recorder, std::string const& studyUid,
	                                               std::string const& seriesUid, Progress* progress,
	                                               ExtensionCalls const& extensions, SetCompletion const* completion = nullptr,
	                                               bool lendPixels = false, std::string const& target = std::string());

	/// exportToDataset over a given registry, with the writer IODs kept beside their datasets
	/// (they must die before the registry). With a `request`, every dataset is completed as it
	/// asks (SetCompletion), prepared once the number of datasets is known, or for none when the
	/// set cannot be exported, so that what concerns the references is told either way.
	/// `lendPixels` as for writeImageSet.
	std::vector<OwnedDatasetIodPair> exportImageSet(SharedImageSet& imageSet, ErrorRecorder& recorder, ExportFileType fileType,
	                                                IOD_Registry& registry, Progress* progress,
	                                                SetCompletionRequest const* request = nullptr, bool lendPixels = false);

	/// exportImageSet with the writer IODs let go: the datasets alone, in order.
	std::vector<std::unique_ptr<DcmDataset>> exportDatasets(SharedImageSet& imageSet, ErrorRecorder& recorder, ExportFileType fileType,
	                                                        IOD_Registry& registry, Progress* progress,
	                                                        SetCompletionRequest const* request = nullptr, bool lendPixels = false);

	/// The writer exportToDataset takes for the set and the file type; empty, with a Failure on
	/// `recorder`, when there is none (a label map, an image no writer takes).
	std::string chooseWriter(SharedImageSet& imageSet, ErrorRecorder const& recorder, ExportFileType fileType, IOD_Registry& registry);

	/// A reference resolved once for datasets that are completed one at a time, perhaps on several
	/// threads: what concerns the reference itself (its warnings, a new frame of reference when
	/// it has none) is told when it is made, the rest dataset by dataset, as addReference does.
	class PreparedReference
	{
	public:
		/// Adds nothing.
		PreparedReference();
		/// `args` is copied, the clinical trial data included.
		PreparedReference(AddReferenceArgs const& args, ErrorRecorder const& recorder);
		PreparedReference(PreparedReference&&) noexcept;
		PreparedReference& operator=(PreparedReference&&) noexcept;
		~PreparedReference();

		/// What addReference takes from a loaded image set, or from the datasets of one series.
		static PreparedReference of(Flags<ReferenceModules> modules, SharedImageSet const& reference, ErrorRecorder const& recorder);
		static PreparedReference of(Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& references,
		                            ErrorRecorder const& recorder);

		/// Safe on several threads for different datasets.
		void addTo(DcmDataset& dataset, ErrorRecorder const& recorder) const;
		/// Null entries are skipped.
		void addTo(std::vector<DcmDataset*> const& datasets, ErrorRecorder const& recorder) const;

	private:
		AddReferenceArgs m_args;
		/// The frame of reference was made here: a dataset with its own keeps it silently.
		bool m_frameGenerated = false;
		std::unique_ptr<ClinicalTrialSubjectDataComponent> m_trial;
	};

	/// What a caller asks every dataset of a save to get besides what its writer gives it: the
	/// user attributes `tags` (null: none), references to `referencedImages` (null entries are
	/// skipped) and to the files `referencedFiles`, loaded through `cache`.
	struct SetCompletionRequest
	{
		Properties const* tags = nullptr;
		std::vector<SharedImageSet*> referencedImages;
		std::vector<std::string> referencedFiles;
		DatasetCache* cache = nullptr;
		/// Where the datasets are written, as the Warnings about the copy name it (a file's path,
		/// else its URL without password); empty while that is not known.
		std::string target;
	};

	/// What every dataset of a save gets beside what its writer gives it, decided once for the
	/// set: the user's attributes first (so that a user entry cannot overwrite what a reference
	/// sets), then the references, then a Frame of Reference for a dataset that lacks one (so that
	/// a referenced frame of reference is taken rather than a new one). A default one adds nothing.
	class SetCompletion
	{
	public:
		SetCompletion();
		SetCompletion(SetCompletion&&) noexcept;
		SetCompletion& operator=(SetCompletion&&) noexcept;
		~SetCompletion();

		/// Decided for `datasets` datasets. The set-level reports are made here, in this order:
		/// the user attributes refused (only when there are datasets: top-level attributes that
		/// define the written image, and SOP Instance UID for more than one dataset, one Warning
		/// per reason naming them), then per referenced image set its log line "Adding a reference
		/// to " and name and what its reference tells, then a Warning (LoadFailed) per referenced
		/// file that does not load, then what the loaded files' reference tells.
		static SetCompletion prepare(SetCompletionRequest const& request, std::size_t datasets, ErrorRecorder const& recorder);

		/// Safe on several threads for different datasets.
		void complete(DcmDataset& dataset, ErrorRecorder const& recorder) const;

	private:
		Properties m_tags{"Tags"};
		std::vector<PreparedReference> m_references;
		std::string m_newFrameOfReference;
		bool m_completes = false;
	};

	/// Whether addMissingFrameOfReference would give the dataset a new Frame of Reference UID.
	bool lacksFrameOfReference(DcmDataset& dataset);
	/// addMissingFrameOfReference for one dataset, which takes `newUid` when it lacks one.
	void completeFrameOfReference(DcmDataset& dataset, std::string const& newUid);
	/// A new Frame of Reference UID under the root new frames of reference are made with.
	std::string newFrameOfReferenceUid();

	/// True when a file-name prefix or suffix could name another folder than the target: it holds
	/// "/", "\" or "..". Such formats are refused, so every written file stays in the target folder.
	bool leavesTargetFolder(std::string const& namePart);
	/// Why the slice file-name format ("prefix$0*$suffix", empty for the default) cannot be used:
	/// it does not parse, or it leaves the target folder; "" when it can.
	std::string filenameFormatRefusal(std::string const& format);

	/// What the image set's source datasets (its tag store) can still tell the writers of the
	/// classic single-frame classes (CT, MR, secondary capture, ultrasound, computed radiography)
	/// and what the set itself says about time. Slice k of the set (image by image) takes the k-th
	/// listed source dataset when there is one per slice, otherwise the first. Construction keeps
	/// the decompressed store and reads only the first dataset and those several slices share (a
	/// multi-frame source); completeSlice reads the slice's own dataset when it needs it, so a
	/// save holds one parsed source per slice being written, not the whole set's. A slice whose
	/// dataset does not read takes the first. Holds no pointer to the set.
	/// completeSlice is safe on several threads for different datasets.
	class SourceAttributes
	{
	public:
		explicit SourceAttributes(SharedImageSet const& set);
		~SourceAttributes();

		/// Completes the dataset written for slice `frame` of the set (running number over all
		/// images), which belongs to image `imageIndex`:
		/// - the patient, protocol and operator attributes of Patient Study and General Series
		///   (Patient's Age, Size, Weight, ..., Protocol Name, Operators' and Performing
		///   Physician's Name, Performed Procedure Step), the slice's Content Date and Time (an
		///   enhanced source's, which it gives once for all frames), and the acquisition its image module
		///   describes (CT: KVP, Acquisition Number, exposure, tilt, diameters, kernel, collimation,
		///   ...; MR: Scanning Sequence, Sequence Variant, Scan Options, MR Acquisition Type,
		///   Repetition, Echo and Inversion Time, Echo Train Length, Trigger Time, Acquisition
		///   Number, Flip Angle, Magnetic Field Strength, coils, ...; computed radiography: View
		///   Position), never a reference or UID naming a source instance, are copied from the
		///   slice's source dataset when that has a value and the dataset has none (the first source's when the slices do not have one source each); an
		///   enhanced source gives them from the slice's frame's functional groups too (the k-th
		///   slice taken from one source reads its k-th per-frame item), Acquisition Number from
		///   the frame's Frame Acquisition Number, and MR Scanning Sequence, Sequence Variant and
		///   Echo Time as the classic class names them (from Echo Pulse Sequence, Inversion
		///   Recovery, the k-space, steady state, spoiling, preparation and oversampling
		///   attributes, Effective Echo Time), never made up when the source has none;
		/// - CT and MR Slice Thickness: the slice's own source's (its frame's), else the one all
		///   sources agree on, over the slice spacing the writer put; else what the writer put,
		///   and an empty value when it put none;
		/// - the slice's own source's lossy marks (Lossy Image Compression "01", ratios, methods)
		///   in place of those all sources gave (WriterDefaults::putSourceFacts);
		/// - Acquisition Date and Time: the slice's own source's (an enhanced frame's Frame
		///   Acquisition DateTime, else Acquisition Date and Time, else Acquisition DateTime, the
		///   clock reading as it stands); without it the first source dataset's start plus the
		///   image's time stamp, only when that start is known; a source time without a date gives
		///   the Acquisition Time alone (past midnight it wraps);
		/// - MR of a set of two or more images: Temporal Position Identifier = image + 1 and Number
		///   of Temporal Positions = number of images.
		/// Datasets of other classes are left alone.
		void completeSlice(DcmDataset& dataset, SharedImageSet const& set, int imageIndex, int frame) const;

		/// Completes the one dataset written from the set (one frame per slice, image by image):
		/// the patient, protocol and operator attributes completeSlice copies (for enhanced CT and
		/// MR also Acquisition Number, and MR Magnetic Field Strength) at its top level where every
		/// slice's source (as completeSlice takes it) gives the same value and the dataset has none.
		/// Every frame of an enhanced CT or MR dataset gets its Frame Content's Frame Acquisition
		/// DateTime, the slice's instant as completeSlice takes it (sliceAcquired) when its date is
		/// known (a date without a time stands alone), its Frame Acquisition Number, and, for a set
		/// of two or more images, Temporal Position Index = image + 1; the CT X-Ray Details, CT
		/// Exposure and CT Acquisition Details (each only when every frame tells all its group
		/// requires once present), and MR Echo groups get what every frame's source tells, in the
		/// shared group where all frames agree, else in each frame's own; groups the writer made
		/// are left alone. Frames whose instant has a time but no date get no Frame Acquisition
		/// DateTime (it needs the date): they are counted in one Warning to `recorder`.
		void completeFrames(DcmDataset& dataset, SharedImageSet const& set, ErrorRecorder const& recorder) const;

		/// One Warning to `recorder` naming the slices of the set (by their source files, else by
		/// image and slice) whose source attributes its tag store does not hold, as when a file's
		/// attributes could not be stored while the set was loaded: their copies take the first
		/// source's in place of their own. Nothing for a set without a tag store.
		void reportSlicesWithoutAttributes(SharedImageSet const& set, ErrorRecorder const& recorder) const;

	private:
		/// The slice's source dataset in m_stored and its frame there; noDataset when the slices
		/// do not have one source entry each.
		std::pair<std::uint64_t, unsigned long> sliceSource(int frame) const;
		/// When the slice of image `imageIndex` whose own source is `ownSource` (its frame
		/// `sourceFrame`; null: none of its own) was acquired, as date and time texts (either may be
		/// empty): the source's as far as it tells (acquiredAt), else acquiredBy. Both writers take
		/// a slice's instant from here; a held source is read under m_heldMutex.
		std::pair<std::string, std::string> sliceAcquired(DcmItem* ownSource, unsigned long sourceFrame, SharedImageSet const& set,
		                                                  int imageIndex) const;
		/// The acquisition date (empty without one) and time of image `imageIndex` from the first
		/// source's start and the set's time stamps; both empty when the start is not known.
		std::pair<std::string, std::string> acquiredBy(SharedImageSet const& set, int imageIndex) const;

		TagStoreDataComponent::StoredDatasets m_stored;
		/// Per listed source entry, its dataset in m_stored (TagStoreDataComponent::noDataset: none).
		std::vector<std::uint64_t> m_sliceSources;
		/// Per slice, its frame in its source dataset (0 for single-frame sources).
		std::vector<unsigned long> m_sourceFrames;
		/// The datasets read at construction, by their index in m_stored (null: it did not read).
		/// DCMTK moves a cursor even through a search, so every use of them holds m_heldMutex.
		std::unordered_map<std::uint64_t, std::unique_ptr<DcmDataset>> m_held;
		mutable std::mutex m_heldMutex;
		DcmDataset* m_first = nullptr;  ///< the first stored dataset that reads, in m_held
		bool m_hasStore = false;         ///< the set has a tag store, whatever it holds
		bool m_onePerSlice = false;
		double m_agreedThickness = 0.0;   ///< the Slice Thickness all sources give, 0 when they do not
		bool m_hasStart = false;
		/// False when the source gave an Acquisition Time without a date: then the start counts
		/// from 1970-01-01 and only times are written.
		bool m_startHasDate = true;
		std::int64_t m_startMicroseconds = 0;   ///< since 1970-01-01, as the source's values read
	};

	/// "SOURCE: " for the messages about a set read from somewhere, "" for one made in memory; SOURCE
	/// is the location it was read from with the files of its frames, "LOCATION (FILE)" or "LOCATION
	/// (N files: FIRST ... LAST)", unless the location is its only file.
	std::string sourcePrefix(SharedImageSet const& set);

	/// Warns, once per save of `set`, of what its written copy does not repeat: text burned into the
	/// pixels of de-identified sources (Burned In Annotation YES) stays there; a PET or NM set is
	/// written as secondary capture, which holds neither its place in the patient nor its units,
	/// decay correction and radiopharmaceutical.
	void reportWhatTheCopyDoesNotCarry(SharedImageSet const& set, ErrorRecorder const& recorder);

	/// The rescale of one frame, as written (both values survive their decimal strings unchanged).
	struct FrameRescale
	{
		double slope = 1.0;
		double intercept = 0.0;
	};

	/// An image set as the writers can store it: `set` is the caller's set when all its images
	/// have 8- or 16-bit integer pixels, else `converted`, which shares those images and holds
	/// 16-bit copies of the others. 32-bit integer images whose values fit into 16 bits keep their
	/// values and rescale; float images, and 32-bit ones that do not fit (with a Warning naming
	/// the largest rounding error), get unsigned values with a rescale per slice that spans the
	/// slice's range (slope 1 and the value as intercept for a slice of one value). Then
	/// `frameRescales` holds the rescale of every frame, images and slices in order.
	/// With `oneRescale` (classes that hold one rescale for all frames) frames whose rescales would
	/// differ are all quantised with the one rescale spanning the whole set's real values instead:
	/// read back within half a step, the set's range / 131070 (a Warning states the largest error).
	/// Colour images are never given a rescale: 32-bit colour whose values do not fit into 16 bits
	/// is refused with a Failure naming its bits.
	/// `set` is null when a copy cannot be made or the set is refused (recorded).
	struct StorableImageSet
	{
		SharedImageSet* set = nullptr;
		std::unique_ptr<SharedImageSet> converted;
		std::vector<FrameRescale> frameRescales;
	};
	StorableImageSet makeStorable(SharedImageSet& set, ErrorRecorder const& recorder, bool oneRescale = false);

	/// A set like `set` (clone(1): name, modality, matrices, properties, components, per-index
	/// state) whose images share the pixel memory of `set`'s images: the memory then lives as long
	/// as either set holds it, whatever the caller does with its set.
	std::unique_ptr<SharedImageSet> sharingImages(SharedImageSet const& set);

	/// Rescale Intercept and Slope on top of a dataset of one frame.
	void writeRescale(DcmDataset& dataset, FrameRescale const& rescale);

	/// Writes `rescales` (one per frame, see StorableImageSet) into datasets filled by
	/// writeImageSet: the top-level rescale of each single-frame dataset, or the per-frame Pixel
	/// Value Transformation of an enhanced multi-frame one (leaving the shared group); a
	/// multi-frame dataset without functional groups gets the first frame's at the top level.
	void writeFrameRescales(std::vector<OwnedDatasetIodPair>& pairs, bool multiFrame, std::vector<FrameRescale> const& rescales);

	/// What an encode is told while it runs: `stop` (may be null), read between codec calls, ends
	/// it early; `framesDone` (may be empty) hears, on the encoding thread, how many of all frames
	/// are encoded after each call.
	struct EncodeControl
	{
		std::atomic<bool> const* stop = nullptr;
		std::function<void(unsigned long done, unsigned long frames)> framesDone;
	};

	/// How an encode ended.
	enum class EncodeResult
	{
		Encoded,
		Stopped,
		Failed,
	};

	/// The fragments of the current encapsulated representation of the dataset's pixel data;
	/// null when there is none.
	DcmPixelSequence* currentFragments(DcmDataset& dataset);

	/// Whether writing `dataset` in `xfer` takes an encode of its pixel data (encodeFrames): the
	/// syntax is encapsulated and the pixel data are not held in it yet.
	bool encodesFrames(DcmDataset& dataset, E_TransferSyntax xfer, DcmRepresentationParameter const* parameter);

	/// How runFrameCalls ended: the condition of a codec call or of the pixel data that could not
	/// be had, or stopped (by `stop` or by the caller's answer).
	struct FrameCallsEnd
	{
		OFCondition condition = EC_Normal;
		bool stopped = false;
	};
	/// One encoded call: its dataset, the index of its first frame, its frames and all frames;
	/// false stops the calls.
	using FrameCall = std::function<bool(DcmDataset& call, unsigned long first, unsigned long count, unsigned long frames)>;

	/// Runs DCMTK's codec for `xfer` over the native pixel data of `dataset` (decoded first when
	/// it holds another encapsulated syntax) a few frames per call, each call on a dataset of its
	/// own: the dataset's top-level attributes but its per-frame functional groups, Number of
	/// Frames the call's count (when the dataset has one) and those frames as pixel data. Each
	/// encoded call is handed to `take`. `stop` is read before every call. Frames of packed bits
	/// go in one call.
	FrameCallsEnd runFrameCalls(DcmDataset& dataset, E_TransferSyntax xfer, DcmRepresentationParameter const* parameter,
	                            std::atomic<bool> const* stop, FrameCall const& take);

	/// The dataset that writing `dataset` in `xfer` writes, encoded through runFrameCalls: a new
	/// `written` dataset with the top-level attributes of `dataset` and what the codec changed in
	/// its first call's attributes (a lossy codec's new SOP Instance UID, Source Image Sequence,
	/// lossy markers, Image Type, Photometric Interpretation), the compression ratio of the whole
	/// dataset where the codec states one per call, and as pixel data every call's fragments in
	/// one pixel sequence, its Basic Offset Table filled when the codec fills it. `dataset` keeps
	/// its values. Failed sets `failure` to the codec's condition; Stopped when `control.stop` was
	/// set, and then `written` is left as it was.
	EncodeResult encodeFrames(DcmDataset& dataset, E_TransferSyntax xfer, DcmRepresentationParameter const* parameter,
	                          EncodeControl const& control, std::unique_ptr<DcmDataset>& written, OFCondition& failure);

	/// One dataset on its way to a transfer syntax: the step that the file, folder and PACS roads
	/// share. Text values lose the NULs that end them (UI keeps its pad), so no road writes a NUL
	/// into a text VR. The caller's dataset keeps its values for the next save: an encapsulated
	/// syntax is written from a dataset of the encode's own (encodeFrames); lossy ones encode a copy
	/// (a copy without Image Type gets "DERIVED\SECONDARY", as the encoders mark it derived); for
	/// lossy JPEG the copy's samples are first made to fit the codec's 8 or 12 bits, every rescale
	/// following (a Warning when steps get coarser than one stored value; classes without Modality
	/// LUT get no rescale, their samples must fit as they are), and the encoder is shown identity
	/// rescales, so that it keeps the samples as they are; finish() puts the rescales back.
	class Encoding
	{
	public:
		/// False when the dataset cannot be prepared (recorded); then dataset() is null. Values
		/// left in a file are read into the dataset first: one that cannot be read (the file gone
		/// or changed) is a Failure naming the attribute and the file, never an empty value written.
		bool prepare(DcmDataset& dataset, E_TransferSyntax xfer, ErrorRecorder const& recorder);
		/// The dataset to encode, and once encode() has run, the dataset to write.
		DcmDataset* dataset() const { return m_written ? m_written.get() : m_target; }
		bool isCopy() const { return m_copy != nullptr; }
		/// The representation parameter to encode with: `requested`, or the one encode() chose
		/// instead of it.
		DcmRepresentationParameter const* parameter(DcmRepresentationParameter const* requested) const
		{
			return m_parameter ? m_parameter.get() : requested;
		}
		/// Encodes the prepared dataset with `requested` (or the parameter it chooses instead) and
		/// finishes it: through encodeFrames when the syntax takes an encode, else by DCMTK's
		/// change of representation (decoding, or choosing what the pixel data hold). A codec's
		/// refusal is a Failure "Could not change compression: " with its text; a stop records
		/// nothing.
		EncodeResult encode(DcmRepresentationParameter const* requested, ErrorRecorder const& recorder,
		                    EncodeControl const& control = EncodeControl());
		/// Puts back what the encoder was not to see; to be called once the encoder has run over
		/// dataset() (encode() calls it).
		void finish();

	private:
		/// The rescales replaced by the identity while the encoder runs: the top-level one when
		/// present, then the functional groups' (shared first), as intercept and slope texts.
		/// `topLevelType`: the dataset's own top-level Rescale Type, if any (the encoder may
		/// write another).
		struct HiddenRescales
		{
			bool topLevel = false;
			std::optional<OFString> topLevelType;
			std::vector<std::pair<OFString, OFString>> values;
		};
		static std::pair<OFString, OFString> hideRescale(DcmItem& item);

		DcmDataset* m_target = nullptr;
		std::unique_ptr<DcmDataset> m_copy;
		std::unique_ptr<DcmDataset> m_written;
		std::optional<HiddenRescales> m_rescale;
		E_TransferSyntax m_xfer = EXS_Unknown;
		std::unique_ptr<DcmRepresentationParameter> m_parameter;
	};

	/// The datasets to hand to a C-STORE in `xfer`: lossless ones as they are (the store converts
	/// them), lossy ones encoded here with `parameter` through an Encoding kept in `encodings`.
	/// `originals` gets, per dataset returned, the given dataset a lossy one was encoded from (null
	/// for the others): what goes to a peer that does not take `xfer`. Empty when one fails
	/// (recorded).
	std::vector<DcmDataset*> encodeForStore(std::vector<DcmDataset*> const& datasets, E_TransferSyntax xfer,
	                                        DcmRepresentationParameter const* parameter, ErrorRecorder const& recorder,
	                                        std::vector<Encoding>& encodings, std::vector<DcmDataset*>& originals);

	/// How many decimal digits `value` has (1 for 0).
	int decimalDigits(std::size_t value);
	/// `index` in decimal, padded with leading zeroes to `width` digits (never cut).
	std::string paddedIndex(std::size_t index, int width);

	/// The transfer syntax of a compression choice and the parameter its encoder needs (null for
	/// the uncompressed and lossless syntaxes, whose encoders use their defaults).
	struct TransferSyntaxChoice
	{
		E_TransferSyntax xfer = EXS_LittleEndianImplicit;
		std::unique_ptr<DcmRepresentationParameter> parameter;
	};

	/// `quality` must already lie in 1-100. Lossy JPEG picks Baseline for 8 bits allocated. Unknown
	/// values fall back to Implicit VR Little Endian with a warning logged under `logCategory`.
	TransferSyntaxChoice chooseTransferSyntax(Compression compression, int quality, int bitsAllocated, std::string const& logCategory);
	/// The same with the Bits Allocated of `first` (bitsAllocatedOf), which the caller may read.
	TransferSyntaxChoice chooseTransferSyntax(Compression compression, int quality, DcmDataset& first, std::string const& logCategory);
	/// The dataset's Bits Allocated, 16 when absent.
	int bitsAllocatedOf(DcmDataset& dataset);

	/// Lets writeFiles complete each dataset just before it is written and release it after, so
	/// that a save of datasets made one at a time (StreamedSlices) holds only the few that are
	/// being written.
	struct DatasetStream
	{
		/// On the writer thread of dataset `index`, just before it is encoded, so that the slices'
		/// copies are made in parallel; reports go to `recorder` (the file's, delivered in order),
		/// false (recorded by it) stops the save.
		std::function<bool(std::size_t index, ErrorRecorder const& recorder)> complete;
		/// On a writer thread, once the file of dataset `index` is written or has failed.
		std::function<void(std::size_t index)> release;
	};

	/// How many writer threads writeFiles uses for `files` files in `xfer` on this machine (at
	/// least 1): up to four for uncompressed syntaxes, one per processor for encoders.
	int writerThreads(std::size_t files, E_TransferSyntax xfer);

	/// Writes each dataset in the given transfer syntax, with a new meta header per file: to the
	/// file `target` when `nameInFolder` is empty, else into the folder `target` as
	/// `nameInFolder(index)`. The files are staged and put in place together (SaveTarget), so a
	/// failure or cancel leaves nothing at the target. The datasets stay the caller's (they are
	/// only lent to the file object); each goes through an Encoding, which leaves their values as
	/// they were. Encoding and writing run on writerThreads() threads, each dataset on one thread,
	/// at most two datasets per thread in flight; the calling thread hands them out in order, polls
	/// every 10 ms for progress and cancel, and always waits for the files being written. A cancel
	/// stops the encodes under way between frames. The progress counts files, or for one file of
	/// several frames, its frames encoded. Returns false on the first failure (the reports of the
	/// datasets up to the first that failed are recorded on `recorder`, in order, on the calling
	/// thread) or on cancel. Debug messages go to `logCategory`. `stream` may be null.
	bool writeFiles(std::vector<DcmDataset*> const& datasets, std::string const& target,
	                std::function<std::string(std::size_t)> const& nameInFolder, ExistingFiles existing, E_TransferSyntax xfer,
	                DcmRepresentationParameter const* parameter, ErrorRecorder const& recorder, Progress* progress,
	                std::string const& logCategory, DatasetStream const* stream = nullptr);

	/// saveDatasets with each dataset completed just before and released just after it is
	/// written (file targets; a PACS store completes every dataset first). `stream` may be null.
	int saveDatasets(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	                 Compression compression, int quality, std::string const& filenameFormat, Progress* progress,
	                 bool intoFolder, ExistingFiles existing, DatasetStream const* stream);

	/// The one maker of a slice's dataset for writers that make one dataset per slice: the list
	/// roads (exportToDataset, DicomWriter, the datasets an IO algorithm hands out) collect what it
	/// makes, the folder save writes each dataset as it is made. It makes a dataset in one order:
	/// the writer IOD, its attributes and pixel data, the Study and Series Instance UIDs its writer
	/// left invalid, what the set's source datasets still tell (SourceAttributes), the check of
	/// the IOD's modules, the rescale of a converted float or 32-bit slice, every enabled
	/// extension of the registry, and last the set-level completion.
	class SliceMaker
	{
	public:
		/// Where slice `index` comes from.
		struct Slice
		{
			int image = -1;
			int slice = -1;
		};

		/// Null, with a Failure on `recorder`, when the set cannot be stored (makeStorable).
		/// `writerName` must name a one-dataset-per-slice writer of `registry`, which must outlive
		/// the maker. With `hold`, the maker works on a set of its own (sharingImages, or the 16-bit
		/// copies of float and 32-bit images), so that the caller's set is read only here; without,
		/// on the caller's set (or those copies), which must then outlive it. Logs at Trace, in the
		/// category "DICOM", "Running writer extension: " and the name of every enabled extension.
		static std::unique_ptr<SliceMaker> prepare(SharedImageSet& set, IOD_Registry& registry, std::string const& writerName,
		                                           std::string const& studyUid, std::string const& seriesUid, bool hold,
		                                           ErrorRecorder const& recorder);
		~SliceMaker();
		SliceMaker(SliceMaker const&) = delete;
		SliceMaker& operator=(SliceMaker const&) = delete;

		/// Number of datasets: the slices of every image.
		std::size_t size() const { return m_slices.size(); }
		Slice slice(std::size_t index) const { return m_slices[index]; }

		/// Fills the empty `dataset` as the `index`-th (image by image, slice by slice) and returns
		/// the writer IOD over it, which forwards its reports to `recorder` for as long as it lives;
		/// `completion` may be null. Null, with a Failure on `recorder`, when the registry refuses
		/// the writer or the slice's pixels cannot be stored. A standard exception of an extension
		/// becomes a Warning; other exceptions pass. Safe on several threads for different indices.
		/// With `lendPixels`, a 16-bit slice's pixel data refer to the set's memory
		/// (ImagePixel::setLendSlices) rather than a copy: for datasets written at once and let go.
		std::unique_ptr<IOD> make(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder,
		                          ExtensionCalls const& extensions, SetCompletion const* completion, bool lendPixels) const;

		/// Puts the pixel data of slice `index` into `dataset`, which holds what make() gave it but
		/// its pixel data; false, with a Failure on `recorder`, when they cannot be stored.
		/// `lendPixels` as for make().
		bool storePixels(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder, bool lendPixels) const;

		/// What slice `index` holds now: its size, type and a hash of its bytes. Equal
		/// fingerprints stand for equal pixels.
		std::uint64_t fingerprint(std::size_t index) const;

	private:
		SliceMaker(IOD_Registry& registry, std::string const& writerName);

		IOD_Registry& m_registry;
		std::string const m_writerName;
		/// The set the maker works on when it holds one.
		std::unique_ptr<SharedImageSet> m_held;
		SharedImageSet* m_set = nullptr;   ///< what is written: m_held, or the caller's set
		std::vector<FrameRescale> m_rescales;
		std::unique_ptr<SourceAttributes> m_sources;
		std::string m_studyUid;
		std::string m_seriesUid;
		std::vector<Slice> m_slices;
	};

	/// An image set saved one dataset per slice, made one slice at a time so that a save holds a
	/// few slices rather than the whole set: each dataset is made (SliceMaker, completed as the
	/// request asks) on the writer thread that saves it, just before it is encoded; once written,
	/// it is kept as its encoded attributes without the pixel data, so that a later save writes
	/// the same instances again. The Study and Series Instance UIDs are chosen when it is made,
	/// before the first dataset.
	/// It reads the caller's set only while it is prepared: it writes from its own copy of the set
	/// (sharingImages, or the 16-bit copies of float and 32-bit images), which holds the pixel
	/// memory for as long as it lives, so the caller may change, empty or destroy its set. A later
	/// save takes each kept slice's pixels from that memory again only when they are still those
	/// the first save wrote (a fingerprint of each slice is taken when it is made); changed pixels
	/// are refused with a Failure, never written under the first save's instance UIDs. Refers to
	/// the registry, which must outlive it.
	class StreamedSlices
	{
	public:
		/// Null, with a Failure on `recorder`, when the set cannot be stored (makeStorable).
		/// `writerName` must name a one-dataset-per-slice writer of `registry`. The set-level
		/// completion is prepared here, after the set (its reports go to `recorder`).
		static std::unique_ptr<StreamedSlices> prepare(SharedImageSet& set, IOD_Registry& registry, std::string const& writerName,
		                                               SetCompletionRequest const& request, ErrorRecorder const& recorder);
		~StreamedSlices();
		StreamedSlices(StreamedSlices const&) = delete;
		StreamedSlices& operator=(StreamedSlices const&) = delete;

		/// Number of datasets: the slices of every image.
		std::size_t size() const { return m_maker->size(); }

		/// Fills the empty `dataset` as the `index`-th of the set, pixel data included (made, or
		/// read back from what an earlier save kept; 16-bit pixel data refer to the set's memory),
		/// calling the extensions through `extensions`; reports go to `recorder`. False, with a
		/// Failure on `recorder`, when it cannot be made. Safe on several threads for different
		/// indices.
		bool make(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder, ExtensionCalls const& extensions) const;
		/// Keeps what make() gave the `index`-th dataset, but its pixel data, for the next save
		/// (not when make() failed) and empties the dataset. Safe on several threads for
		/// different indices.
		void release(std::size_t index, DcmDataset& dataset);

	private:
		StreamedSlices();
		bool makeAnew(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder, ExtensionCalls const& extensions) const;
		bool readKept(std::size_t index, DcmDataset& dataset, ErrorRecorder const& recorder) const;

		std::unique_ptr<SliceMaker> m_maker;
		std::unique_ptr<SetCompletion> m_completion;
		/// Per dataset, its attributes in Explicit VR Little Endian once a save has written it.
		std::vector<std::string> m_kept;
		/// Per dataset, whether make() filled it whole (written by make(), read by release()).
		std::unique_ptr<std::atomic<bool>[]> m_made;
		/// Per dataset, the fingerprint of its slice's pixels when it was made anew (by make(), on
		/// the thread making that dataset).
		mutable std::vector<std::uint64_t> m_fingerprints;
	};
}
