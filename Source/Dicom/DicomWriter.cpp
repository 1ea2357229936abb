/*
 * Writes an image set as DICOM files or sends it to a PACS. The constructor connects the
 * registry's extensions to this writer's error reporting and picks a writer IOD that fits the
 * requested single-file or per-slice output. createDatasets builds the datasets with that IOD.
 * save builds them on first use, checks the target, chooses a transfer syntax from the compression
 * settings and passes on to writeFilesystem or writePacs. The datasets are kept after a save, so
 * repeated saves write the same datasets with the same study and series UIDs. Every error passes
 * through registerError, which drops reports of missing Pixel Data.
 */
#include <Dicom/DicomWriter.h>

#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomExtension.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLocationUtils.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomUtils.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace Tessaron
{
	namespace
	{
		/// Both fallback UIDs of a run come from DCMTK's site study root.
		constexpr char const* fallbackUidRoot = "1.2.276.0.7230010.3.1.2";

		// Non-owning pointers for the export helpers; they stay valid while m_datasets holds the
		// shared pointers.
		std::vector<DcmDataset*> rawDatasets(std::vector<Dicom::DatasetIodPair> const& pairs)
		{
			std::vector<DcmDataset*> datasets;
			datasets.reserve(pairs.size());
			for (Dicom::DatasetIodPair const& pair : pairs)
				datasets.push_back(pair.dataset.get());
			return datasets;
		}
	}

	// A null registry is replaced by the default one.
	DicomWriter::DicomWriter(SharedImageSet* imageSet, Type type, Progress* progress, std::shared_ptr<Dicom::IOD_Registry> registry)
	    : m_imageSet(imageSet)
	    , m_progress(progress)
	    , m_registry(registry ? std::move(registry) : std::shared_ptr<Dicom::IOD_Registry>(Dicom::IOD_Registry::createDefault()))
	{
		// Without an image set nothing is connected and no writer is chosen; createDatasets then
		// reports the missing set.
		if (!m_imageSet)
			return;

		// Each extension that accepts forwarding returns an id. The pair is kept so
		// removeExtensionHandlers detaches exactly those.
		for (Dicom::Extension* extension : m_registry->extensions())
			if (extension)
				if (void* id = extension->forwardErrors(this))
					m_extensionHandlers.emplace_back(extension, id);

		std::vector<std::string> const available = m_registry->availableWriterIODs(*m_imageSet, this);
		if (available.empty())
		{
			// The destructor does not run for a throwing constructor.
			removeExtensionHandlers();
			throw std::runtime_error("DicomWriter not quite capable of handling that data");
		}

		// Type::Any takes the first candidate; File asks for a multi-frame IOD and any other type
		// for a single-frame one.
		if (type == Type::Any)
			m_currentWriterName = available.front();
		else
		{
			bool const wantMultiFrame = type == Type::File;
			// One slice gives one dataset through any writer, as in exportToDataset.
			int slices = 0;
			for (int image = 0; image < m_imageSet->size(); ++image)
				slices += m_imageSet->get(image)->descriptor().slices;
			// Example: one image with one slice and type File lets every candidate qualify, so the
			// first is taken. With 20 slices, only a multi-frame IOD qualifies.
			bool const anyWriterMakesOneFile = wantMultiFrame && slices == 1;
			for (std::string const& name : available)
				if (anyWriterMakesOneFile || m_registry->isMultiFrameIOD(name) == wantMultiFrame)
				{
					m_currentWriterName = name;
					break;
				}
			if (m_currentWriterName.empty())
			{
				registerError(Dicom::Error::OperationFailed, Dicom::Error::Warning,
				              std::string("Could not find writer for type '") + (type == Type::File ? "File" : "Folder") +
				                  "'. Using first available writer.");
				// The fallback keeps the writer usable; the Warning records that the output shape
				// may differ from the one requested.
				m_currentWriterName = available.front();
			}
		}
	}

	DicomWriter::~DicomWriter()
	{
		removeExtensionHandlers();
	}

	void DicomWriter::removeExtensionHandlers()
	{
		// Called from the destructor and from the throwing constructor; clearing makes a second
		// call do nothing.
		for (auto const& [extension, id] : m_extensionHandlers)
			extension->unregisterErrorHandler(id);
		m_extensionHandlers.clear();
	}

	void DicomWriter::registerError(Dicom::Error const& error) const
	{
		// Writer IODs may check their modules before the pixels are in; this report means nothing.
		if (error.code == Dicom::Error::MissingElement && error.tag == Dicom::TagProxy(DCM_PixelData))
			return;
		Dicom::ErrorRecorder::registerError(error);
	}

	void DicomWriter::configure(Properties const* properties)
	{
		Configurable::configure(properties);
		if (!properties)
			return;
		std::string format;
		if (properties->param("filenameFormat", format))
			setFilenameFormat(format);
		int value = 0;
		// The compression number is cast as given, while the quality goes through its setter and
		// is clamped.
		if (properties->param("compression", value))
			m_compression = static_cast<Compression>(value);
		if (properties->param("compressionQuality", value))
			setCompressionQuality(value);
	}

	void DicomWriter::configuration(Properties* properties) const
	{
		Configurable::configuration(properties);
		if (!properties)
			return;
		properties->setParam("filenameFormat", filenameFormat());
		properties->setParam("compression", static_cast<int>(m_compression));
		properties->setParam("compressionQuality", m_compressionQuality);
	}

	void DicomWriter::setCompressionQuality(int quality)
	{
		// Example: 0 becomes 1 and 150 becomes 100.
		m_compressionQuality = std::clamp(quality, 1, 100);
	}

	void DicomWriter::setFilenameFormat(std::string const& format)
	{
		// The first "$" followed by nothing but "0"s up to another "$" splits the format; any
		// other "$" belongs to the prefix or the suffix.
		std::size_t open = std::string::npos, close = std::string::npos;
		// Example: "IM$000$.dcm" gives prefix "IM", three digits and suffix ".dcm". In "a$1$00$b"
		// the '$' before "1" is passed over and the second '$' opens: prefix "a$1", two digits,
		// suffix "b".
		for (std::size_t p = format.find('$'); p != std::string::npos; p = format.find('$', p + 1))
		{
			std::size_t q = p + 1;
			while (q < format.size() && format[q] == '0')
				++q;
			if (q < format.size() && format[q] == '$')
			{
				open = p;
				close = q;
				break;
			}
			if (q >= format.size())
				break;
			// format[q] is neither '0' nor '$', so the next search starts after it.
			p = q;
		}
		// An invalid format changes nothing: the previous prefix, digit count and suffix stay.
		if (open == std::string::npos)
		{
			Dicom::logMessage(4, "",
			                  "The chosen DICOM filename format is invalid: " + format + ". The syntax is \"prefix$0....0$suffix\".");
			return;
		}

		m_prefix = format.substr(0, open);
		m_suffix = format.substr(close + 1);
		// "$$" is accepted and gives zero digits; writeFilesystem then uses as many digits as the
		// dataset count needs.
		m_digits = static_cast<int>(close - open - 1);
		std::size_t const length = m_prefix.size() + static_cast<std::size_t>(m_digits) + m_suffix.size();
		// "IM$000$.dcm" counts 2 + 3 + 4 = 9 characters, so it is logged but still applied.
		if (length > 8)
			Dicom::logMessage(3, "",
			                  "The number of characters used in the DICOM filename format is greater than 8 which does not comply "
			                  "with the DICOM standard. Number of characters is: " +
			                      std::to_string(length));
		Dicom::logMessage(1, "", "DICOM fileformat is set to - " + filenameFormat());
	}

	std::string DicomWriter::filenameFormat() const
	{
		return m_prefix + "$" + std::string(static_cast<std::size_t>(m_digits), '0') + "$" + m_suffix;
	}

	void DicomWriter::createDatasets()
	{
		if (!m_imageSet)
		{
			registerError(Dicom::Error::OperationFailed, Dicom::Error::Failure, "No image set to write");
			return;
		}
		// The writer chosen at construction is checked again against the current set, so a set
		// that no longer fits is reported rather than written.
		std::vector<std::string> const available = m_registry->availableWriterIODs(*m_imageSet);
		if (std::find(available.begin(), available.end(), m_currentWriterName) == available.end())
		{
			registerError(Dicom::Error::OperationFailed, Dicom::Error::Warning, "Unknown or incompatible writer: " + m_currentWriterName);
			return;
		}

		// Old datasets are cleared only after the checks, so a call that stops early keeps the
		// previous ones.
		m_datasets.clear();
		// Each call makes a new study and series UID under the fallback root.
		std::string const studyUid = Dicom::Utils::generateUID(fallbackUidRoot);
		std::string const seriesUid = Dicom::Utils::generateUID(fallbackUidRoot);
		// The extensions forward their reports here for as long as the writer lives.
		Dicom::ExportDetail::ExtensionCalls const extensions(*m_registry, nullptr);
		std::vector<Dicom::ExportDetail::OwnedDatasetIodPair> pairs = Dicom::ExportDetail::writeImageSet(
		    *m_imageSet, *m_registry, m_currentWriterName, *this, studyUid, seriesUid, m_progress, extensions);
		m_datasets.reserve(pairs.size());
		for (Dicom::ExportDetail::OwnedDatasetIodPair& pair : pairs)
			m_datasets.emplace_back(std::shared_ptr<DcmDataset>(std::move(pair.dataset)), std::move(pair.iod));
	}

	bool DicomWriter::save(std::string const& location)
	{
		return save(Dicom::Utils::parseUserInput(location));
	}

	bool DicomWriter::save(Filesystem::Url const& url)
	{
		// Datasets are made only when none exist, so a second save reuses the datasets of the
		// first.
		if (m_datasets.empty())
			createDatasets();
		// Nothing written must not read as success.
		if (m_datasets.empty())
		{
			registerError(Dicom::Error::OperationFailed, Dicom::Error::Failure, "No datasets to save");
			return false;
		}
		// At saving rather than creating: a caller may add references to the datasets in between,
		// and a referenced frame of reference must win over a new one.
		Dicom::addMissingFrameOfReference(rawDatasets(m_datasets));

		std::string const scheme = url.scheme();
		std::string const path = url.toLocalFile();
		if (scheme == "file")
		{
			// Only the prefix and suffix are checked; the index between them consists of digits.
			if (Dicom::ExportDetail::leavesTargetFolder(m_prefix) || Dicom::ExportDetail::leavesTargetFolder(m_suffix))
			{
				registerError(Dicom::Error::InvalidLocation, Dicom::Error::Failure,
				              "The filename format '" + filenameFormat() +
				                  "' would write outside the target folder: its prefix and suffix must not contain '/', '\\' or "
				                  "'..'.");
				return false;
			}
			Filesystem::Path const target(path);
			// A target that does not exist is accepted either way; only an existing one is checked
			// against the number of datasets.
			bool const several = m_datasets.size() >= 2;
			if (target.exists())
			{
				if (several && !target.isDirectory())
				{
					registerError(Dicom::Error::InvalidLocation, Dicom::Error::Failure, "A folder is required to save multiple files");
					return false;
				}
				if (!several && target.isDirectory())
				{
					registerError(Dicom::Error::InvalidLocation, Dicom::Error::Failure, "Output file is a folder");
					return false;
				}
			}
		}
		else if (scheme == "pacs")
		{
			DicomPacsConfiguration const configuration = DicomPacsConfiguration::fromUri(url);
			if (!configuration.isValid())
			{
				registerError(Dicom::Error::InvalidLocation, Dicom::Error::Failure, "Invalid format of PACS URI.");
				return false;
			}
			// Any earlier connection is released and a new one made for this URI. The echo
			// confirms the peer answers before anything is encoded.
			m_pacs.reset();
			m_pacs = std::make_unique<DicomPacsCommunication>(configuration);
			m_pacs->forwardErrors(this);
			if (!m_pacs->sendEchoRequest())
			{
				registerError(Dicom::Error::ConnectionFailed, Dicom::Error::Failure, "Could not connect to PACS instance.");
				return false;
			}
		}
		else
		{
			registerError(Dicom::Error::InvalidLocation, Dicom::Error::Failure, "Invalid format/scheme of the given URI.");
			return false;
		}

		// The quality is kept within 1-100 by its setter.
		Dicom::ExportDetail::TransferSyntaxChoice choice =
		    Dicom::ExportDetail::chooseTransferSyntax(m_compression, m_compressionQuality, *m_datasets.front().dataset, "DICOM");
		if (scheme == "file")
			return writeFilesystem(path, static_cast<int>(choice.xfer), std::move(choice.parameter));
		return writePacs(url, static_cast<int>(choice.xfer), std::move(choice.parameter));
	}

	bool DicomWriter::writeFilesystem(std::string const& path, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter)
	{
		std::size_t const count = m_datasets.size();
		// Unlike saveDatasets, the width counts the digits of the number of datasets, not of the
		// largest index: ten files are numbered 00 to 09.
		int const needed = Dicom::ExportDetail::decimalDigits(count);
		// m_digits of 0 (from "$$") means as many digits as needed. A width that is too small is
		// only logged, and names are still built with it.
		int const width = m_digits != 0 ? m_digits : needed;
		if (width < needed)
			Dicom::logMessage(3, "",
			                  "The number of digit placeholders in the chosen DICOM fileformat is not sufficient. Number of digit "
			                  "placeholders is:" +
			                      std::to_string(width) + ", needed are:" + std::to_string(needed) + ".");

		std::function<std::string(std::size_t)> nameInFolder;
		// The naming function is set only for two or more datasets. With one dataset it stays
		// empty and writeFiles gets just the path, which save has checked is not an existing
		// folder.
		if (count >= 2)
			nameInFolder = [&](std::size_t index) { return m_prefix + Dicom::ExportDetail::paddedIndex(index, width) + m_suffix; };
		return Dicom::ExportDetail::writeFiles(rawDatasets(m_datasets), path, nameInFolder, Dicom::ExistingFiles::Replace,
		                                       static_cast<E_TransferSyntax>(transferSyntax), parameter.get(), *this, m_progress,
		                                       "DICOM");
	}

	bool DicomWriter::writePacs(Filesystem::Url const&, int transferSyntax, std::unique_ptr<DcmRepresentationParameter> parameter)
	{
		// m_pacs is created by save; without it the store fails at once.
		if (!m_pacs)
			return false;
		std::vector<Dicom::ExportDetail::Encoding> encodings;
		std::vector<DcmDataset*> originals;
		// encodeForStore fills `encodings` and `originals`, which live in this frame until
		// sendStoreRequest returns. An empty result counts as failure without contacting the PACS.
		std::vector<DcmDataset*> const toStore = Dicom::ExportDetail::encodeForStore(
		    rawDatasets(m_datasets), static_cast<E_TransferSyntax>(transferSyntax), parameter.get(), *this, encodings, originals);
		return !toStore.empty() && m_pacs->sendStoreRequest(toStore, transferSyntax, nullptr, originals);
	}
}
