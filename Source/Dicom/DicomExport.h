#pragma once

#include <Host/Core/Flags.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	class Progress;
	class SharedImageSet;

	namespace Filesystem
	{
		class Url;
	}
}

namespace Tessaron::Dicom
{
	class ClinicalTrialSubjectDataComponent;
	class ErrorRecorder;
	class IOD_Registry;

	/// Transfer syntax of written datasets. The numbers are persisted (parameter "compression") and
	/// must not change.
	enum class Compression : int
	{
		LittleEndianImplicit = 0,
		LittleEndianExplicit = 1,
		DeflatedLittleEndianExplicit = 2,
		BigEndianExplicit = 3,
		JpegLossy = 4,           ///< JPEG Baseline for 8-bit data, JPEG Extended otherwise
		JpegLossless = 5,        ///< first-order prediction
		JpegLsLossless = 6,
		JpegLsNearLossless = 7,  ///< maximum deviation 2
		Jpeg2000 = 8,
		Jpeg2000Lossless = 9
	};

	/// True for the choices that keep every pixel value (0, 1, 2, 3, 5, 6 and 9); false for the
	/// lossy ones and for numbers outside the list.
	constexpr bool isLosslessCompression(Compression compression)
	{
		switch (compression)
		{
		case Compression::LittleEndianImplicit:
		case Compression::LittleEndianExplicit:
		case Compression::DeflatedLittleEndianExplicit:
		case Compression::BigEndianExplicit:
		case Compression::JpegLossless:
		case Compression::JpegLsLossless:
		case Compression::Jpeg2000Lossless:
			return true;
		default:
			return false;
		}
	}

	/// What the image export is asked to produce.
	enum class ExportFileType : int
	{
		File = 0,     ///< one multi-frame dataset (a single slice: the first writer offered)
		Folder = 1,   ///< one dataset per slice
		Any = 2       ///< the first writer the registry offers
	};

	/// Turns one image set into new datasets through the writer IOD that the registry offers for
	/// it and the requested kind of output, and runs the registry's enabled extensions over every
	/// slice: one dataset per slice is made whole (attributes, pixels, then the extensions) before
	/// the next; a multi-frame dataset takes every slice, then the extensions run over them, one
	/// extension after another. The extensions are called one at a time. All datasets of one call share a new study and series UID unless the writer set its
	/// own. A Frame of Reference UID is written only when the image set has one: the caller adds
	/// references first and then `addMissingFrameOfReference`. Label maps are refused (they
	/// belong to the segmentation writer).
	///
	/// Every problem, also those of the writer IOD and the extensions, is recorded on `recorder`;
	/// on a refusal the result is empty. A null registry means a default one made for the call; a
	/// given one is not owned and must not be used by another thread meanwhile (error handlers are
	/// added to and removed from its extensions). `progress` may be null; nothing can be cancelled.
	/// Result: datasets owned by the caller, image by image and slice by slice.
	std::vector<std::unique_ptr<DcmDataset>> exportToDataset(SharedImageSet& imageSet, ErrorRecorder& recorder,
	                                                         ExportFileType fileType, IOD_Registry* registry = nullptr,
	                                                         Progress* progress = nullptr);

	/// Gives every dataset that places its pixels in the patient (an Image Position (Patient) at
	/// any depth) but has no Frame of Reference UID one new UID, shared by all datasets of the
	/// call, and an empty Position Reference Indicator to each dataset whose Frame of Reference
	/// UID lacks one. Datasets that have a UID keep it. An RT Structure Set counts as placed in the
	/// patient, its ROIs that name no frame of reference are given the dataset's, and every ROI's
	/// frame is then listed in its Referenced Frame of Reference Sequence. The writing
	/// road calls it for every written dataset once the references are added, so that a
	/// referenced frame of reference is taken rather than a new one. Null entries are skipped.
	void addMissingFrameOfReference(std::vector<DcmDataset*> const& datasets);

	/// Whether a file save may replace what it finds at its target.
	enum class ExistingFiles
	{
		Replace,   ///< files of the same name are replaced, other files in the folder stay
		Keep       ///< a name that is taken, also one taken while the save runs, fails the save
	};

	/// Writes finished datasets as DICOM files or stores them on a PACS, in the transfer syntax of
	/// `compression` (values outside the list fall back to Implicit VR Little Endian with a
	/// warning). `quality` is clamped to 1-100 and only used by lossy JPEG and JPEG 2000.
	///
	/// "file" target: one dataset goes to the target path itself (missing parent folders are
	/// created) unless `intoFolder` asks for a folder; several, or any number with `intoFolder`,
	/// go into the target folder (created when missing) named after
	/// `filenameFormat` "prefix$0*$suffix" (the number of placeholder characters is the minimum
	/// digit count; the empty format means "IMG_" and as many digits as the largest index needs).
	/// A format whose prefix or suffix holds "/", "\" or ".." is refused (Failure) before anything
	/// is made or written, whatever the number of datasets. The files are written under temporary
	/// names and put in place only when all are written (see SaveTarget): after a failure or a
	/// cancel nothing of the call is at the target. `existing` says whether files already there,
	/// or written there by someone else meanwhile, may be replaced.
	/// "pacs" target: C-ECHO, then one C-STORE of all datasets; the format is not used. A store
	/// cannot be undone: when it breaks off, a Warning says how many instances the peer holds.
	///
	/// Returns 1 when everything was written or sent, 0 otherwise (an empty list included); the
	/// first failure stops the call. Problems go to `recorder`.
	/// The datasets stay the caller's; their representation is changed in place, except for a
	/// dataset a cache shares (`SharedDataset`), which is read under its lock and written or sent
	/// from a copy, so that it stays as it was for its other holders. Files are
	/// encoded and written on a few writer threads at once, each dataset on one of them; the
	/// calling thread polls the progress object every 10 ms and a cancel stops the files not yet
	/// begun (the call still waits for those being written). No two threads touch one dataset.
	int saveDatasets(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	                 Compression compression, int quality, std::string const& filenameFormat, Progress* progress = nullptr,
	                 bool intoFolder = false, ExistingFiles existing = ExistingFiles::Replace);

	/// What a reference adds to the new datasets (bit flags, combined through Flags).
	enum class ReferenceModules : int
	{
		FrameOfReferenceAndSeries = 1,  ///< Frame of Reference UID and Referenced Series Sequence
		ClinicalTrialSubject = 2        ///< the Clinical Trial Subject module of the source
	};

	constexpr Flags<ReferenceModules> operator|(ReferenceModules a, ReferenceModules b)
	{
		return Flags<ReferenceModules>(a) | b;
	}

	/// The explicit form of a reference: what to add and the source's identity. A default-made
	/// object adds nothing. `clinicalTrialSubject` is not owned and must be set (and outlive the
	/// call) when `modules` holds ClinicalTrialSubject.
	struct AddReferenceArgs
	{
		Flags<ReferenceModules> modules;
		std::string frameOfReferenceUID;   ///< may be empty: a new UID is then shared by all targets
		std::string seriesInstanceUID;
		std::vector<std::pair<std::string, std::string>> instances;  ///< (SOP Class UID, SOP Instance UID)
		ClinicalTrialSubjectDataComponent const* clinicalTrialSubject = nullptr;
	};

	/// Ties new datasets to their source: writes the source's Frame of Reference UID into every
	/// target (a target that already holds a different one keeps it, with a warning) and adds the
	/// source series with its instances to each target's Referenced Series Sequence without
	/// duplicating series items or instance items already there; on request copies the Clinical
	/// Trial Subject module (nothing when the component is empty).
	///
	/// Targets are the caller's, changed in place; null entries are skipped. Every problem is a
	/// Warning on `recorder`; only a DCMTK refusal to create a sequence item throws
	/// (`value_error`), leaving what was written so far. Not thread-safe for the same targets.
	void addReference(std::vector<DcmDataset*> const& datasets, AddReferenceArgs const& args, ErrorRecorder& recorder);

	/// The same with the source given as a loaded image set: its ImageInfoDataComponent supplies
	/// series and frame of reference, each image's first Dicom::SourceInfoComponent the instances
	/// (components with empty or unequal lists are left out and logged under "Dicom.Export").
	/// An image set without usable information adds no series reference (Warning).
	void addReference(Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	                  SharedImageSet const& reference, ErrorRecorder& recorder);

	/// The same with the source given as its datasets, all of one series; the first entry must not
	/// be null (its frame of reference, series and clinical trial data are used). References of
	/// another series, or without SOP Class or SOP Instance UID, cancel the series reference.
	/// An empty `references` list does nothing. A reference a cache shares (`SharedDataset`) is
	/// read under its lock.
	void addReference(Flags<ReferenceModules> modules, std::vector<DcmDataset*> const& datasets,
	                  std::vector<DcmDataset*> const& references, ErrorRecorder& recorder);
}
