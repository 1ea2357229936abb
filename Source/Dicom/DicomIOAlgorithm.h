#pragma once

#include <Dicom/DicomError.h>
#include <Dicom/DicomExport.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	class PointCloud;
	class SharedImageSet;

	namespace Dicom
	{
		class DatasetCache;
		class DatasetHandler;
		class IOD_Registry;
		namespace ExportDetail
		{
			struct DatasetStream;
			struct SetCompletionRequest;
		}
	}

	/// The host IO algorithm that loads DICOM data from a location (read mode) and saves host data
	/// as DICOM (write mode); the mode is fixed at construction.
	///
	/// Read mode: the location may list several series separated by "##"; each part is read through
	/// the dataset cache (files, folders, DICOMDIR files, and whatever else the cache knows),
	/// filtered by the "study" and "series" queries of its URL and divided among the dataset
	/// handlers of the registry and `DicomLoader`; every loaded image set records its source in a
	/// `DataSourceComponent`. Segmentation objects go to the segmentation reader and MPEG-4 video to
	/// `DicomVideoIOAlgorithm::loadVideoStream` (one host stream each, after the other data); neither
	/// reaches the image loader.
	///
	/// Write mode: the input is written as one kind: label maps as one Segmentation, RT structure
	/// point clouds as one RT Structure Set, or one image set as image datasets (one multi-frame
	/// dataset, or one per slice for the folder variant). Every dataset gets the user "Tags" (less
	/// the top-level attributes in `Dicom::Utils::readOnlyTags` and those the writer makes per
	/// instance or from the pixels: Planar Configuration, Rescale Slope/Intercept/Type, Pixel
	/// Spacing, Slice Thickness, Media Storage SOP Instance UID, Dimension Organization UID, and
	/// SOP Instance UID when more than one dataset is written; refused with one Warning per
	/// reason naming them; Frame of Reference UID stays the user's for the whole set) and
	/// references to the referenced image sets and files, then a new Frame of Reference
	/// UID where it places pixels in the patient and has none yet, and is written to the location
	/// (a file, a folder of numbered files, or a "pacs" URL) in the chosen transfer syntax.
	///
	/// Errors: every `Dicom::Error` of the cache, the loader and the handlers reaches the
	/// algorithm's own recorder, is counted in a table in which errors of equal type and message
	/// share one entry, and is logged once per entry at the end of `compute` (category "DICOM").
	///
	/// Ownership: the input data and the referenced image sets are not owned; the output belongs to
	/// the algorithm until `takeOutput`. The cache may be shared with other algorithms (`setCache`),
	/// running on other threads: a load reads copies of the cache's datasets, made under their
	/// locks (`Dicom::SharedDataset`). Threading: one thread at a time per algorithm; the error
	/// table has no lock (the cache serialises the errors of its worker threads).
	class DicomIoAlgorithm : public IoAlgorithm
	{
	public:
		/// Read mode, no input.
		DicomIoAlgorithm();
		DicomIoAlgorithm(SharedImageSet* image, IoAlgorithm::IoMode mode, bool folder);
		DicomIoAlgorithm(SharedImageSet* image, std::vector<SharedImageSet*> const& referencedImages, IoAlgorithm::IoMode mode,
		                 bool folder);
		DicomIoAlgorithm(std::vector<SharedImageSet*> const& images, std::vector<SharedImageSet*> const& referencedImages,
		                 IoAlgorithm::IoMode mode, bool folder);
		/// Write mode over RT structure point clouds.
		explicit DicomIoAlgorithm(std::vector<PointCloud*> pointClouds);
		/// Null entries of `data` are dropped. A null registry means a copy of the process-wide
		/// defaults (`IOD_Registry::createDefault`).
		DicomIoAlgorithm(DataList const& data, std::vector<SharedImageSet*> const& referencedImages, IoAlgorithm::IoMode mode,
		                 bool folder, std::unique_ptr<Dicom::IOD_Registry> registry);
		/// Withdraws the forwarding handler from the cache first: the cache may be shared and outlive it.
		~DicomIoAlgorithm() override;

		/// The status of an algorithm whose configuration or location was refused: a "Tags" name
		/// that is no attribute keyword (nor a "gggg,eeee" tag), in write mode a "filenameFormat"
		/// that does not parse or would leave the target folder, or, in read mode, a location the
		/// cache cannot take as meant (`Dicom::DatasetCache::checkLocation`). Set by `configure`
		/// (which logs the reason once, at Error) and by `compute`, which then does nothing else.
		static constexpr int RefusedStatus = 3;

		/// Null does nothing. Absent keys keep their values; "referencedFiles" and "overwrite" (may
		/// a save replace files at its target; true by default) are read in write mode only; a `configure` without "Tags" empties the user attributes. Afterwards the status is
		/// `RefusedStatus` when the new configuration is refused, and -1 when an earlier refusal no
		/// longer holds.
		void configure(Properties const* properties) override;
		/// Null does nothing. Writes neither "Tags" nor "groupDataSetsBy". "compression" carries its
		/// choices ("values" and "keys", type code 8) and "compressionQuality" its range ("min", "max").
		void configuration(Properties* properties) const override;

		/// Status afterwards: 0 something was loaded, 1 nothing was loaded, 8 cancelled (read mode,
		/// noticed only between the parts of a multi-part location); write mode: 0 everything was
		/// saved, -1 saving failed (reasons in the error summary), 2 there was nothing to write;
		/// either mode: `RefusedStatus` when nothing was done because of a refused configuration
		/// or location (one Failure error says why).
		/// Write mode builds the datasets only when none are prepared, so a second `compute` saves
		/// the same datasets again (in the representation the first save left them in). An image
		/// set whose datasets nobody prepared, and whose writer makes one dataset per slice, is
		/// written slice by slice: each dataset is made on the writer thread that saves it and let
		/// go once written, keeping its attributes without pixel data. The algorithm then holds the
		/// set's pixel memory until the datasets are released, so a later save takes each slice's
		/// pixels from there again, whatever became of the set; a slice whose pixels changed since
		/// is refused with a Failure (status -1, nothing written) instead of being written under the
		/// first save's instance UIDs.
		void compute() override;
		/// Moves the output out; the algorithm's output is empty afterwards.
		OwningDataList takeOutput() override;
		int status() const override;

		std::shared_ptr<Dicom::DatasetCache> cache() const { return m_cache; }
		/// Null is ignored. Otherwise the old cache stops forwarding its errors here and the new one
		/// starts.
		void setCache(std::shared_ptr<Dicom::DatasetCache> cache);

		/// The registry itself, not a copy; changes reach the next `compute`.
		Dicom::IOD_Registry* registry() { return m_registry.get(); }
		Dicom::IOD_Registry const* registry() const { return m_registry.get(); }

		/// The first image set of the input, or null.
		SharedImageSet* inputImage() const;

		/// Also makes the factory input list the input data followed by the referenced images.
		void setReferencedImages(std::vector<SharedImageSet*> const& images);
		std::vector<SharedImageSet*> const& referencedImages() const { return m_referencedImages; }
		void setReferencedFiles(std::vector<std::string> const& files) { m_referencedFiles = files; }
		std::vector<std::string> const& referencedFiles() const { return m_referencedFiles; }

		/// Single-image sets keep an identity matrix when set; initialised from the host settings.
		bool ignoreTransform() const { return m_ignoreTransform; }
		void setIgnoreTransform(bool ignore) { m_ignoreTransform = ignore; }
		bool isAutoCropSegmentationsEnabled() const { return m_autoCropSegmentations; }
		void setAutoCropSegmentations(bool enabled) { m_autoCropSegmentations = enabled; }
		Dicom::Compression compression() const { return m_compression; }
		void setCompression(Dicom::Compression compression) { m_compression = compression; }
		int compressionQuality() const { return m_compressionQuality; }
		void setCompressionQuality(int quality) { m_compressionQuality = quality; }
		std::string const& filenameFormat() const { return m_filenameFormat; }
		void setFilenameFormat(std::string const& format) { m_filenameFormat = format; }
		bool reconstructVolume() const { return m_reconstructVolume; }
		bool ignoreDuplicateFrames() const { return m_ignoreDuplicateFrames; }
		/// Stored only; neither road reads it.
		int groupDataSetsBy() const { return m_groupDataSetsBy; }
		/// The user attributes given under "Tags" (applied by the writing road).
		Properties const& tags() const;

		/// Rebuilds the datasets to write from the input: label maps, RT structure point clouds or
		/// one image set (of several only the first is exported, with a logged error), with the user "Tags" written into every
		/// dataset before the references are added (top-level attributes the writer defines are
		/// refused with a Warning, see the class comment) and a Frame of Reference UID generated only after them, where
		/// still missing; a referenced file that cannot be loaded is a Warning and is left out.
		/// Errors go to the algorithm's recorder and are logged once each.
		/// The datasets stay owned by the algorithm.
		std::vector<std::shared_ptr<DcmDataset>>& createDatasetsToWrite();
		/// Releases the datasets prepared for writing, those of a slice-by-slice write included.
		void clearDatasetsToWrite();

		/// Replaces the user error handler (an empty function removes it). It sees every error that
		/// reaches the algorithm, after the error was counted.
		void registerErrorHandler(std::function<void(Dicom::Error const&)> handler);
		/// One copy of each distinct collected error, without counts, in no particular order.
		std::vector<Dicom::Error> caughtErrors() const;
		/// Counts one error: errors of equal type and message share an entry, which keeps the code
		/// and tag of its first error.
		void collectError(Dicom::Error const& error);
		/// Logs every entry once under "DICOM": Failure at Error, Warning at Warn, Minor at Warn with
		/// the prefix "(minor) ", other types at Info; from two occurrences on the message ends with
		/// " (n errors)", " (n warnings)" (Warning and Minor) or " (n messages)". The table stays; an
		/// entry logged by an earlier call since compute() began is not logged again.
		void printErrors() const;

		/// Records where one image set came from: the "filename" and "algorithm" properties and one
		/// `DataSourceComponent` record with the URL (for "file" URLs with the subquery "series" set
		/// to the set's Series Instance UID), the factory identifier and the configuration without
		/// "location". URLs of other schemes than "file", "pacs", "http" and "https" add no record.
		void createDataSourceComponent(SharedImageSet& imageSet, Filesystem::Url const& url);

		/// The error channel everything this algorithm drives reports into.
		Dicom::ErrorRecorder const& errorRecorder() const { return m_errors; }

	protected:
		/// The location kinds and export kind the variants announce.
		bool isFolder() const { return m_folder; }

	private:
		struct Impl;

		void computeRead();
		void computeWrite();
		/// Prepares the slice-by-slice save of the input when it is one image set whose writer
		/// makes one dataset per slice (nothing is prepared otherwise); false when the set cannot
		/// be written at all (the reasons are recorded).
		bool prepareStreamedWrite();
		/// Writes the prepared image set slice by slice: each dataset is made on its writer thread
		/// just before it is written and let go once written (its attributes kept, so that later
		/// calls write the same instances). The status to set.
		int writeStreamed(Filesystem::Url const& url);
		/// Writes what createDatasetsToWrite would make, made at the first call with the frames of a
		/// multi-frame dataset lent from the input and kept for later calls, which write the same
		/// instances again while the lent pixels are unchanged and refuse otherwise. The status to set.
		int writeLent(Filesystem::Url const& url);
		/// What createDatasetsToWrite makes, handed back rather than kept; with `lendPixels` a
		/// multi-frame dataset's frames refer to the input's memory (for a write that lets it go).
		std::vector<std::shared_ptr<DcmDataset>> makeDatasetsToWrite(bool lendPixels);
		/// Saves with the algorithm's settings; 1 when all were written or sent, else 0.
		int saveDatasetsToWrite(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url,
		                        Dicom::ExportDetail::DatasetStream const* stream);
		/// What every dataset to write gets besides what its writer gives it: the user attributes,
		/// the references and a missing frame of reference.
		Dicom::ExportDetail::SetCompletionRequest completionRequest() const;
		/// One Segmentation of the label maps, or else one RT Structure Set of the point clouds;
		/// empty when the converter refuses (it has recorded why).
		std::vector<std::shared_ptr<DcmDataset>> convertLabelMapsOrStructures(std::vector<SharedImageSet*> const& labelMaps,
		                                                                     std::vector<PointCloud*> const& structures);
		/// The steps of `computeRead` for one "##"-separated part of the location.
		struct ReadPart;
		/// Reads one part into the output; false when the read stops here (cancelled).
		bool readPart(std::string const& part, int numParts);
		/// The part's datasets from the cache, with their source names.
		void loadDatasets(ReadPart& read);
		/// The images a DICOMDIR of the part lists, appended; a DICOMDIR named as the location dropped.
		void appendDicomdirImages(ReadPart& read);
		/// Segmentations, videos, the datasets the dataset handlers claim, and images for the loader.
		void divideAmongReaders(ReadPart& read);
		void loadImageSets(ReadPart& read);
		void loadSegmentations(ReadPart const& read);
		void loadHandledDatasets(ReadPart const& read);
		void loadVideos(ReadPart const& read);

		std::unique_ptr<Impl> m_impl;
		DataList m_inputData;
		std::vector<SharedImageSet*> m_referencedImages;
		std::vector<std::string> m_referencedFiles;
		OwningDataList m_output;
		bool m_folder = false;
		std::vector<std::shared_ptr<DcmDataset>> m_datasetsToWrite;
		std::shared_ptr<Dicom::DatasetCache> m_cache;
		std::shared_ptr<Dicom::IOD_Registry> m_registry;
		std::unordered_map<std::string, std::unique_ptr<Dicom::DatasetHandler>> m_datasetHandlers;
		Dicom::ErrorRecorder m_errors;
		std::function<void(Dicom::Error const&)> m_userErrorHandler;
		void* m_cacheForwardingId = nullptr;
		bool m_cancelled = false;
		bool m_ignoreTransform = false;
		bool m_reconstructVolume = true;
		bool m_ignoreDuplicateFrames = true;
		Dicom::Compression m_compression = Dicom::Compression::LittleEndianImplicit;
		int m_compressionQuality = 90;
		std::string m_filenameFormat;
		bool m_overwrite = true;
		bool m_autoCropSegmentations = false;
		int m_groupDataSetsBy = 0;
	};

	/// Reads or writes one DICOM file. Offered as "IO;DICOM File".
	class DicomIOAlgorithmFile : public DicomIoAlgorithm
	{
	public:
		DicomIOAlgorithmFile(SharedImageSet* image, IoAlgorithm::IoMode mode);
		DicomIOAlgorithmFile(std::vector<SharedImageSet*> const& images, IoAlgorithm::IoMode mode);
		/// Write mode over RT structure point clouds.
		explicit DicomIOAlgorithmFile(std::vector<PointCloud*> const& pointClouds);
		~DicomIOAlgorithmFile() override;

		/// Empty data: a reader. One image set, or several label maps: a writer of them. No image set:
		/// a writer of the point clouds carrying RT structure data (none: false).
		static bool createCompatible(DataList const& data, Algorithm** out);
		int supportedLocations() const override;
	};

	/// Reads a folder or writes one file per slice into a folder. Offered as "IO;DICOM Folder".
	class DicomIOAlgorithmFolder : public DicomIoAlgorithm
	{
	public:
		DicomIOAlgorithmFolder(SharedImageSet* image, IoAlgorithm::IoMode mode);
		DicomIOAlgorithmFolder(std::vector<SharedImageSet*> const& images, IoAlgorithm::IoMode mode);
		~DicomIOAlgorithmFolder() override;

		/// Empty data: a reader. One image set, or several label maps: a writer of them. Point clouds
		/// are never taken.
		static bool createCompatible(DataList const& data, Algorithm** out);
		int supportedLocations() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;
	};

	/// Reads files or folders picked in a browser. Offered as "IO;Scan for DICOM Files".
	class DicomIOAlgorithmBrowser : public DicomIoAlgorithm
	{
	public:
		DicomIOAlgorithmBrowser();
		~DicomIOAlgorithmBrowser() override;

		/// True only for empty data.
		static bool createCompatible(DataList const& data, Algorithm** out);
		int supportedLocations() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;
	};
}
