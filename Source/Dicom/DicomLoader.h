#pragma once

#include <Dicom/DatasetIodPair.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomIOD.h>

#include <Host/Core/Utils.h>
#include <Host/Lib/Data.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class DcmDataset;
class DcmFileCache;

namespace Tessaron
{
	class MemImage;
	class Progress;
	class SharedImageSet;

	namespace Dicom
	{
		class DatasetCache;
		class Extension;
		class IOD_Registry;
		struct LoaderFile;
	}

	/// Turns DICOM datasets into host image sets: pairs each dataset with the IOD the registry
	/// chooses, groups the IODs into series by Series Instance UID, lets the series' first IOD sort
	/// and group the frames, and builds one image set per group list and one image per group of
	/// frames, with decoded pixel data, geometry, slice spacing, modality, time stamps and rescale,
	/// the IOD's per-set properties, the registry's enabled extensions (run for every frame) and a
	/// tag store of the source datasets.
	///
	/// Diagnostics of every step (its own, the IODs', the extensions') arrive on this object's
	/// error channel; recorded before the first subscription they are buffered. An IOD's record
	/// arrives with its source's name put in front ("<name>: ") when it does not start so, and once per loading
	/// call: a repeated record of the same IOD, or a Minor one about an attribute of that IOD
	/// already told about, is dropped. Loading goes on with what remains; only cancellation and a
	/// few exceptions named below stop it.
	///
	/// Ownership: the loader owns the IODs and shares the datasets with whoever else holds them.
	/// LOADING CHANGES THE SHARED DATASETS: text is converted to UTF-8. Compressed pixel data stay
	/// compressed: every frame is decoded straight into its place in the image, its fragments read
	/// into a buffer of that frame (a fragment left in its file stays there), and no decoded copy
	/// is kept in any dataset.
	/// The returned image sets belong to the caller and may outlive the loader. The registry may be
	/// shared with other loaders; the handlers this loader puts on its extensions are removed by
	/// the destructor.
	///
	/// Threading: the frames of one image are read on a pool of threads, each native dataset by one
	/// thread, the frames of a compressed one on several, which read its fragments and copy each
	/// decoded frame under one lock of the dataset and decode outside it (readGroupFrames); the
	/// codecs' own threads per frame make up the rest of the hardware's threads. One caller
	/// thread at a time, and two loaders that share a registry must not load at the same time (they
	/// share its extensions).
	class DicomLoader : public Dicom::ErrorRecorder, public Utils::NotCopyable
	{
	public:
		/// One DICOM file held in memory; not owned.
		struct RawBuffer
		{
			unsigned char const* data = nullptr;
			std::uint64_t size = 0;
		};

		/// Frames that become one image, in slice order.
		using FrameGroup = std::vector<Dicom::FrameDescriptor>;
		/// Frame groups whose images become one image set.
		using GroupList = std::vector<FrameGroup>;
		/// Series Instance UID (possibly empty) to groups of IODs of that series, in insertion order
		/// under one key. The IODs are owned by the loader.
		using SeriesMap = std::multimap<std::string, std::vector<Dicom::IOD*>>;

		/// Pixel values within this relative distance of an integer count as that integer when
		/// rescale is burned into integer storage; anything further away moves the set to float.
		static constexpr double burnInIntegerTolerance = 1e-6;

		/// As the list form, with this one location.
		explicit DicomLoader(std::string const& path, Progress* progress = nullptr,
		                     std::shared_ptr<Dicom::DatasetCache> cache = nullptr,
		                     std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
		/// Accepts every dataset the cache loads for each location (a file, a folder with its
		/// "recursive" and "ignoreNonDicom" subqueries, or any URL the cache knows), in order, each
		/// named by the path part of its location's URL. Every value is read into memory. One progress
		/// step per location ("Loading file(s)..."); a cancellation keeps what was accepted so far,
		/// and is recorded (Minor) when a location is left unread. A given cache is used only here,
		/// not kept, and its errors stay on its own channel; without one a cache that keeps nothing
		/// is made for the call, and its errors (unreadable files, refused URLs) arrive on this loader.
		DicomLoader(std::vector<std::string> const& paths, Progress* progress = nullptr,
		            std::shared_ptr<Dicom::DatasetCache> cache = nullptr,
		            std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
		/// As the list form, with this one dataset and no name.
		DicomLoader(std::shared_ptr<DcmDataset> dataset, Progress* progress = nullptr,
		            std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
		/// Accepts the datasets in order (addDataset). Dataset i is named names[i] when the counts
		/// agree, otherwise every name is empty. A null registry means a fresh default registry; a
		/// given one should be configured before. `progress` is not owned and may be null.
		DicomLoader(std::vector<std::shared_ptr<DcmDataset>> const& datasets, Progress* progress,
		            std::vector<std::string> const& names, std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
		/// One dataset parsed from each buffer, named as in the list form; a buffer that does not
		/// parse is skipped without a record. The buffers are copied and may go away afterwards.
		DicomLoader(std::vector<RawBuffer> const& buffers, Progress* progress, std::vector<std::string> const& names,
		            std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
		/// Removes the handlers put on the registry's extensions.
		~DicomLoader() override;

		// ---- Loading ----

		/// Every image set of every accepted series; groups and sorts anew on every call. Sets
		/// without images are left out.
		std::vector<std::unique_ptr<SharedImageSet>> loadImages();
		/// The same sets, each with the additional data its extensions produced (an empty list when
		/// none did).
		std::vector<std::pair<std::unique_ptr<SharedImageSet>, OwningDataList>> loadImagesWithAdditionalData();
		/// For every image set that loadImages would build, the descriptors of its images (slice
		/// count and slice spacing of the assembled volume), without reading pixel data or
		/// decoding anything. Repeated instances are not split off here: they are sorted and
		/// grouped together with their first occurrences.
		std::vector<std::vector<ImageDescriptor>> loadDescriptors();

		/// groupSeries over the accepted datasets, with problems recorded on this loader.
		SeriesMap groupSeries() const;
		/// The pairs' IODs by Series Instance UID: single-frame IODs of one series share a group when
		/// they are of the same IOD class and their Image Type agrees on its first three values (a
		/// shorter list must agree entirely); a multi-frame IOD always stands alone. A missing UID is
		/// recorded (Warning) and keyed as "". A value_error while reading gives an empty map and a
		/// Failure.
		static SeriesMap groupSeries(std::vector<Dicom::DatasetIodPair> const& pairs, Dicom::ErrorRecorder const& recorder);
		/// Splits one series group by repetition: entry n holds the n-th occurrence of every
		/// instance (same first position value, first orientation value, Patient ID and SOP
		/// Instance UID), in input order. A group in which any instance lacks a SOP Instance UID
		/// is returned whole as the only entry; an empty group gives one empty entry. The recorder
		/// is not used.
		static std::vector<std::vector<Dicom::IOD*>> splitDuplicatedFrames(std::vector<Dicom::IOD*> const& series,
		                                                                   Dicom::ErrorRecorder const& recorder);

		/// The accepted pairs, in acceptance order.
		std::vector<Dicom::DatasetIodPair> const& datasets() const { return m_datasets; }

		// ---- Switches (all on after construction) ----

		/// Not empty: only series whose Series Instance UID contains this text (case-sensitive,
		/// anywhere) are loaded or described.
		void setSeriesUidFilter(std::string const& filter) { m_seriesUidFilter = filter; }
		std::string const& seriesUidFilter() const { return m_seriesUidFilter; }

		/// With reconstruction on: single-frame groups and larger groups go to separate image sets.
		void setSplitVolumes(bool split) { m_splitVolumes = split; }
		bool splitsVolumes() const { return m_splitVolumes; }
		/// Off: every frame becomes an image of its own.
		void setReconstructVolumes(bool reconstruct) { m_reconstructVolumes = reconstruct; }
		bool reconstructionVolumes() const { return m_reconstructVolumes; }
		/// On: of repeated instances only the first occurrence is loaded.
		void setIgnoreDuplicateFrames(bool ignore) { m_ignoreDuplicateFrames = ignore; }
		bool ignoreDuplicateFrames() const { return m_ignoreDuplicateFrames; }

		// ---- Steps, public for callers that drive them one by one ----

		/// Accepts one dataset: null is ignored; a DICOMDIR (File-set ID at the top level) is
		/// ignored with a Minor InvalidLocation record; an object without pixel data of a SOP class
		/// that is not an image class is ignored with one Warning ("<name>: SOP class <class> holds
		/// no image data; not loaded"); otherwise the registry's IOD is built (none:
		/// the registry recorded why), forwards its errors here, gets `name` as source path and is
		/// kept with the dataset. A value_error while doing so is recorded (UnsupportedSopClass,
		/// Failure), any other std::exception as (Unexpected, Failure) naming the dataset; the
		/// dataset is not accepted. A dataset a cache shares (`Dicom::SharedDataset`) is kept as a
		/// copy made under its lock, so that its other holders may read it meanwhile.
		void addDataset(std::shared_ptr<DcmDataset> dataset, std::string const& name);
		/// addDataset for every dataset in order (dataset i named names[i] when the counts agree),
		/// each made ready on several threads (fileWorkThreads); what is recorded about them is told in
		/// their order, whatever the threads' timing.
		void addDatasets(std::vector<std::shared_ptr<DcmDataset>> const& datasets, std::vector<std::string> const& names);
		/// Tells what was recorded while the file was made ready and keeps its dataset and IOD,
		/// whose records reach this loader from now on.
		void acceptFile(Dicom::LoaderFile file);

		/// Subscribes this loader to the error channel of every extension of the registry; the ids
		/// are kept for the destructor. Called once by the constructors.
		void setupErrorForwarding();

		/// Every image set of every series group; `additional`, when given, receives one list per
		/// returned set, in the same order, holding raw pointers the caller must take over. Before a
		/// group is split by repetition, its files whose pixel data cannot be had leave it
		/// (preparePixelData); those whose compressed frames turn out not to decode leave it
		/// together, and it is built once more (loadSeriesGroup). A std::exception costs only the
		/// series it came from (a Failure).
		std::vector<std::unique_ptr<SharedImageSet>> loadImagesImpl(std::vector<DataList>* additional);

		/// The descriptors of the image sets of one series, one entry per group list (possibly
		/// empty), in the order loadSeries would build them. Reads no pixel data.
		std::vector<std::vector<ImageDescriptor>> loadDescriptors(std::vector<Dicom::IOD*> const& series);

		/// The image sets of one series (one per group list, null where building failed, in order).
		/// `additional`, when given, gets one list per entry of the result, aligned with it. A
		/// std::exception while building one set is recorded (Unexpected, Failure, naming the
		/// series) and costs only that set. A cancellation stops the series, and is recorded (Minor)
		/// when it left a group unbuilt; one that came after the last group was built is not.
		std::vector<std::unique_ptr<SharedImageSet>> loadSeries(std::vector<Dicom::IOD*> const& series,
		                                                        std::vector<DataList>* additional);

		/// The group lists of one series, one per image set to build; `frameCount` receives the
		/// number of frames collected. The series' first IOD sorts and groups the frames of all its
		/// IODs; the switches then arrange the groups (ultrasound frames of different datasets never
		/// share an image set when reconstruction is off or splits single frames).
		std::vector<GroupList> sortAndGroupSeries(std::vector<Dicom::IOD*> const& series, int& frameCount);
		/// What loading the frames of one IOD gave: its frames, what it recorded meanwhile (in
		/// order) and what it threw.
		struct LoadedFrames;
		/// The frames of each IOD of `series` (null entries give none), each IOD on one thread of
		/// several when every IOD's records can be held back (all but a writer's).
		std::vector<LoadedFrames> loadFramesOf(std::vector<Dicom::IOD*> const& series);
		/// Calls `job(k)` for every IOD of `series` but the null ones, on several
		/// threads when no two IODs share a dataset and every IOD's records can be held back (else
		/// in order on this thread), each touching only IOD k; what IOD k records meanwhile is held
		/// in records[k], to be told in the series' order.
		void forEachIodHeld(std::vector<Dicom::IOD*> const& series, std::vector<std::vector<Dicom::Error>>& records,
		                    std::function<void(std::size_t)> const& job);

		/// One image set from one group list; `iod` stands for the series (container, modality, SOP
		/// class). Fills each frame's imageIndex and sliceIndex. `cancel` is asked after every frame
		/// whose pixels were read. Null when cancelled, when image memory cannot be had, when
		/// compressed pixel data cannot be decoded or when a frame's pixels cannot be copied (a
		/// Failure naming the source is recorded): a set is never delivered with frames missing.
		std::unique_ptr<SharedImageSet> constructSharedImageSet(Dicom::IOD& iod, GroupList& groups, DataList* additional,
		                                                        std::function<bool()> const& cancel);

	private:
		/// Accepts the datasets of every location through `cache` (see the path constructor).
		void addLocations(std::vector<std::string> const& paths, std::shared_ptr<Dicom::DatasetCache> cache);
		/// Whether the filter lets the series with this UID through.
		bool passesSeriesFilter(std::string const& seriesUid) const;
		/// The descriptor of the image one frame group becomes: the first frame's, with the
		/// group's slice count and slice spacing.
		static ImageDescriptor groupDescriptor(FrameGroup const& group);
		/// The groups with every group split where its frames' layouts differ (size, samples, pixel
		/// type, pixel spacing within VolumeReconstruction::relativeSpacingTolerance): one image
		/// holds frames of one layout only, whatever the IOD grouped. The frames of the layout most
		/// frames share (the first on a tie) keep the group's place, each further layout follows as
		/// a group of its own, in order of appearance, with one Warning (InconsistentInput) naming its first frame's file, the
		/// attributes that differ and the group it leaves.
		GroupList splitByLayout(GroupList const& groups) const;
		/// The series' IODs whose pixel data can be had: the files whose Pixel Data cannot hold their
		/// frames are left out with one Failure naming each and the series (leaveOut). Also warns
		/// about High Bit not below Bits Allocated, Bits Stored outside 1 to Bits Allocated and a
		/// Pixel Representation other than 0 or 1 (read as signed). A compressed file is decoded frame by frame as its
		/// frames are read; those that cannot be decoded leave their series then (loadSeriesGroup).
		std::vector<Dicom::IOD*> preparePixelData(std::string const& seriesUid, std::vector<Dicom::IOD*> const& series);
		/// Records (LoadFailed, Failure) that the files the problems name are left out of the
		/// series: one record naming every file, so that no summary folds one into another.
		void leaveOut(std::string const& seriesUid, std::vector<std::string> const& problems);

		/// What one build of a series found and read: the files whose frames turned out not to
		/// decode, and the frames it read, which a build without those files moves instead of
		/// decoding them again.
		struct SeriesAttempt;
		/// The image sets of one series group split by repetition, as loadImagesImpl keeps them:
		/// `result` and `kept` (its additional lists, with `additional`) grow by what is kept. The
		/// files whose frames turn out not to decode leave the group together, and it is built
		/// once more without them, from the frames already read. True when a cancel left something
		/// of it out (recorded).
		bool loadSeriesGroup(std::string const& uid, std::vector<Dicom::IOD*> const& usable, std::vector<DataList>* additional,
		                     std::vector<std::unique_ptr<SharedImageSet>>& result, std::vector<DataList>& kept);
		/// One build of the series group into `result` and `kept` (see loadSeriesGroup).
		void buildSeriesGroup(std::vector<Dicom::IOD*> const& usable, std::vector<DataList>* additional, SeriesAttempt& attempt,
		                      std::vector<std::unique_ptr<SharedImageSet>>& result, std::vector<DataList>& kept);
		/// loadSeries as one build of `attempt`.
		std::vector<std::unique_ptr<SharedImageSet>> loadSeries(std::vector<Dicom::IOD*> const& series,
		                                                        std::vector<DataList>* additional, SeriesAttempt& attempt);
		/// constructSharedImageSet as part of one build of `attempt`: null, with the set kept in the
		/// attempt and nothing told, once files of the build turned out not to decode.
		std::unique_ptr<SharedImageSet> constructSharedImageSet(Dicom::IOD& iod, GroupList& groups, DataList* additional,
		                                                        std::function<bool()> const& cancel, SeriesAttempt& attempt);
		/// Why the IOD's pixel data cannot hold its frames, or nothing. May throw.
		std::optional<std::string> pixelDataProblem(Dicom::IOD& iod);
		/// Passes on what an IOD recorded, its message prefixed with the IOD's source unless it
		/// starts with it, each message once per IOD and loading call, and a Minor record about an
		/// attribute left out when the IOD already told about that attribute.
		void passOnIodRecord(Dicom::IOD const& source, Dicom::Error const& error);
		/// The same, the message prefixed with `subject` (what the record is about) instead.
		void passOnRecord(Dicom::IOD const& source, std::string const& subject, Dicom::Error const& error);
		/// The series' first IOD sorts and groups the frames of all its IODs; what it records then
		/// is told of the series when the series has more files than one.
		GroupList sortFrames(std::vector<Dicom::IOD*> const& series, std::vector<Dicom::FrameDescriptor> const& frames);

		/// What reading one frame into its slice gave, held until it is reported in slice order.
		struct FrameRead;
		/// How the frames of one group were read.
		enum class GroupRead
		{
			Complete,
			/// Files whose frames do not decode were found (they are in the attempt); nothing of the
			/// group was told, and every other frame was read.
			FilesLeaving,
			/// A frame could not be had (told), or the load was cancelled.
			Failed,
		};
		/// Reads every frame of the group into its slice of `memory` (decoding compressed pixel data
		/// first, or moving a frame the attempt's earlier build read) on several threads, one dataset
		/// per thread, and reports what each read recorded in slice order, as if read one after the
		/// other; Failed at the first frame that could not be had (reported) and when `cancel`,
		/// asked once per frame read, answers true. In a first build, frames that do not decode
		/// leave their files out instead (FilesLeaving), as do frames whose file's header
		/// contradicts itself (letContradictingFilesLeave); the frames read are kept in the attempt.
		GroupRead readGroupFrames(FrameGroup const& group, MemImage& memory, std::function<bool()> const& cancel,
		                          SeriesAttempt& attempt);
		/// Makes the frames whose copy failed because their file's header contradicts itself
		/// frames whose file leaves ("Could not copy the pixel data of FILE (reason)"), when a frame
		/// of another file of the group was read; when none was, the contradiction is every file's
		/// and the frames stay failures of the image set. Looks only at the frames before the first
		/// that failed otherwise, so the outcome does not depend on the threads' timing.
		static void letContradictingFilesLeave(FrameGroup const& group, std::vector<FrameRead>& reads);
		/// Notes in a first build which frames of the group were read into `memory` (with what
		/// their IODs recorded, unless it was `told`), for a build that may follow.
		void noteFramesRead(FrameGroup const& group, MemImage const& memory, std::vector<FrameRead>& reads, bool told,
		                    SeriesAttempt& attempt);
		/// Where an IOD's records go while a frame of it is read on a reader thread: into that read,
		/// held back to be reported in slice order; to passOnIodRecord otherwise. One per IOD,
		/// touched only by the thread that reads the IOD.
		struct RecordHold
		{
			std::vector<Dicom::Error>* records = nullptr;
		};
		/// Points the record hold of one IOD at a list while it lives.
		class HoldRecords;
		/// The compressed frames of one dataset being read on several threads, and their lock.
		struct FrameSource;
		/// What a reading thread reads a frame with: its open file, its buffer of one decoded frame,
		/// the threads the codec may start, and the frame's compressed source (null for native data).
		struct FrameReader
		{
			DcmFileCache& file;
			std::vector<std::uint8_t>& decoded;
			unsigned codecThreads = 1;
			FrameSource* source = nullptr;
		};
		/// Copies the frame into `slice` (reading a value left in its file through the reader's open
		/// file), a compressed one decoded on the way (readCompressedFrame), holding back everything
		/// its IOD records; touches only the frame's dataset and slice and throws nothing (an
		/// exception is kept in `read`).
		void readFrame(Dicom::FrameDescriptor const& frame, MemImage& memory, int slice, FrameReader const& reader, FrameRead& read);
		/// Reads the frame's fragments under the source's lock, decodes them outside it straight into
		/// the slice (or the reader's buffer, when the IOD converts the samples) and lets the IOD copy
		/// the frame under the lock again; why the frame cannot be decoded goes to `read`, naming
		/// the file (and the frame).
		void readCompressedFrame(Dicom::FrameDescriptor const& frame, MemImage& memory, int slice, FrameReader const& reader,
		                         FrameRead& read);
		/// Passes on what one frame's read recorded: the IOD's records other than failures first
		/// (passOnIodRecord), then its exception rethrown; a decoding problem as a Failure; a failed
		/// copy as one Failure naming the source and the reasons, then false; otherwise the IOD's
		/// failures, each prefixed with the source (the codec's notes: tellDecoderNotes).
		bool reportFrame(Dicom::FrameDescriptor const& frame, FrameRead& read);
		/// Tells what the codecs said of the first `count` frames of the group: the damage they
		/// decoded over (Warning, one record naming every frame and the codec's words) and the
		/// near-lossless streams in files whose transfer syntax says JPEG-LS Lossless (Warning, one
		/// record naming every file and its stream's NEAR).
		void tellDecoderNotes(FrameGroup const& group, std::vector<FrameRead> const& reads, std::size_t count);
		/// Burns differing per-frame rescale into the pixels of the group's image; may replace the
		/// images of `container` by float images (every image keeps its real values). False when
		/// memory for that runs out (recorded).
		bool burnInRescale(SharedImageSet& container, FrameGroup const& group);
		/// Time stamps of the images, relative to the first group; see the .cpp for midnight.
		void assignTimestamps(SharedImageSet& container, GroupList const& groups);

		std::vector<Dicom::DatasetIodPair> m_datasets;
		/// The record hold of each IOD of `m_datasets`, made when it is added.
		std::unordered_map<Dicom::IOD const*, std::shared_ptr<RecordHold>> m_recordHolds;
		Progress* m_progress = nullptr;
		std::shared_ptr<Dicom::IOD_Registry> m_registry;
		std::string m_seriesUidFilter;
		bool m_splitVolumes = true;
		bool m_reconstructVolumes = true;
		bool m_ignoreDuplicateFrames = true;
		/// Handlers on the registry's extensions, removed by the destructor.
		std::vector<std::pair<Dicom::Extension*, void*>> m_extensionHandlers;
		/// The records of each IOD passed on during one loading call: a fact is told once.
		std::set<std::pair<Dicom::IOD const*, std::string>> m_told;
		/// The attributes (packed tags) of each IOD that a record told about during that call.
		std::set<std::pair<Dicom::IOD const*, std::uint32_t>> m_toldTags;
	};
}
