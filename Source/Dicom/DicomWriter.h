#pragma once

#include <Dicom/DatasetIodPair.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomExport.h>

#include <Host/Core/Configurable.h>
#include <Host/Core/Utils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessaron
{
	class DicomPacsCommunication;
	class Progress;
	class Properties;
	class SharedImageSet;

	namespace Dicom
	{
		class IOD_Registry;
	}

	namespace Filesystem
	{
		class Url;
	}

	/// Writes one image set as DICOM to a file, a folder of numbered files or a PACS, for code
	/// that does not go through the IO algorithm. The writer IOD is chosen once, at construction;
	/// `createDatasets` (or the first `save`) builds the datasets, which the writer keeps and
	/// writes again on every later `save` until `createDatasets` rebuilds them.
	///
	/// Every problem of the writer, its writer IODs, the registry's extensions and its PACS
	/// connection arrives on this recorder (reports of a missing Pixel Data element are dropped:
	/// writer IODs may check their modules before the pixels are in). Register a handler to see
	/// them; until then they are buffered.
	///
	/// Not owned: the image set, the progress object and, when given, the registry (shared). The
	/// image set and progress must outlive the writer. Not thread-safe: one thread drives it;
	/// while the registry's extensions carry the writer's handlers (its whole life) the registry
	/// must not be used by another thread. Files are encoded and written on a few writer threads,
	/// one dataset per thread at a time; the driving thread polls the progress object every 10 ms,
	/// a cancel stops the files not yet begun, and the writer always waits for those being written.
	class DicomWriter : public Dicom::ErrorRecorder, public Utils::NotCopyable, public Configurable
	{
	public:
		/// Which writer IOD to prefer: one multi-frame dataset, one dataset per frame, or the
		/// first the registry offers. A missing kind falls back to the first offered, with a Warning.
		using Type = Dicom::ExportFileType;
		/// The transfer syntax of written files; see Dicom::Compression.
		using Compression = Dicom::Compression;

		/// Chooses the writer IOD for the image set. A null registry means a private copy of the
		/// defaults. A null image set chooses nothing; such a writer refuses to create or save.
		/// Throws std::runtime_error "DicomWriter not quite capable of handling that data" when no
		/// writer IOD takes the image set (the registry's extensions then keep no handler of it).
		DicomWriter(SharedImageSet* imageSet, Type type, Progress* progress = nullptr,
		            std::shared_ptr<Dicom::IOD_Registry> registry = nullptr);
		~DicomWriter() override;

		/// Keys "filenameFormat" (through setFilenameFormat), "compression" (stored unchecked) and
		/// "compressionQuality" (clamped to 1-100); absent keys change nothing. Null does nothing.
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		/// Rebuilds the dataset list from the image set. When the chosen writer no longer accepts
		/// the image set, a Warning is recorded and the list stays as it was.
		void createDatasets();

		/// Writes the datasets (created first when there are none) to a "file" URL (a file for
		/// one dataset, else a folder, created when missing) or stores them on a "pacs" URL after
		/// a C-ECHO. False on any failure, on cancel and when there is nothing to write; files are
		/// put in place only when all are written, so then nothing of the save is at the target
		/// (files of the same name already there are replaced on success). A file-name format whose prefix or suffix holds "/", "\"
		/// or ".." fails a "file" save before anything is made or written.
		bool save(Filesystem::Url const& url);
		/// A typed location: path or URL, as Dicom::Utils::parseUserInput reads it.
		bool save(std::string const& location);

		/// Writes the datasets as files: one goes to `path` itself, several into the folder `path`
		/// named prefix + index (from 0, zero-padded to the format's digit count, or to the digit
		/// count of the number of datasets when the format has none) + suffix. `transferSyntax` is
		/// a DCMTK E_TransferSyntax value. The datasets keep the new representation.
		bool writeFilesystem(std::string const& path, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter);
		/// Stores the datasets through the connection made by the last save to a "pacs" URL (false
		/// without one). The parameter is not used: the PACS layer converts with its own defaults.
		bool writePacs(Filesystem::Url const& url, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter);

		/// "prefix$0...0$suffix", one "0" per digit; "$$" numbers with as many digits as needed.
		/// The first "$" followed only by "0"s and another "$" splits it; anything else around it
		/// belongs to the prefix or suffix. A format without such a pair is refused (logged) and the
		/// previous one kept. Names longer than 8 characters are allowed with a warning.
		void setFilenameFormat(std::string const& format);
		std::string filenameFormat() const;

		void setCompression(Compression compression) { m_compression = compression; }
		Compression compression() const { return m_compression; }
		/// Clamped to 1-100; only lossy JPEG and JPEG 2000 use it.
		void setCompressionQuality(int quality);
		int compressionQuality() const { return m_compressionQuality; }

		/// True when more than one dataset is waiting to be written.
		bool isMultiFile() const { return m_datasets.size() > 1; }
		SharedImageSet* imageSet() const { return m_imageSet; }
		std::vector<Dicom::DatasetIodPair> const& datasets() const { return m_datasets; }
		std::shared_ptr<Dicom::IOD_Registry> iodRegistry() const { return m_registry; }
		/// Name of the writer IOD chosen at construction; empty without an image set.
		std::string const& currentWriterName() const { return m_currentWriterName; }

		/// Drops "missing element" reports about Pixel Data, passes everything else on.
		void registerError(Dicom::Error const& error) const override;
		using Dicom::ErrorRecorder::registerError;

	private:
		void removeExtensionHandlers();

		SharedImageSet* m_imageSet = nullptr;
		Compression m_compression = Compression::LittleEndianImplicit;
		int m_compressionQuality = 90;
		Progress* m_progress = nullptr;
		std::shared_ptr<Dicom::IOD_Registry> m_registry;
		std::string m_currentWriterName;
		std::vector<Dicom::DatasetIodPair> m_datasets;
		std::unique_ptr<DicomPacsCommunication> m_pacs;
		int m_digits = 0;
		std::string m_prefix = "IMG_";
		std::string m_suffix;
		/// Handlers this writer put on the registry's extensions, with the extension they sit on.
		std::vector<std::pair<Dicom::ErrorRecorder*, void*>> m_extensionHandlers;
	};
}
