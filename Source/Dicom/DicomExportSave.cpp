#include <Dicom/DicomExport.h>

#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomSaveTarget.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/String.h>
#include <Host/Lib/Progress.h>

#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace Tessaron::Dicom
{
	namespace
	{
		constexpr char const* exportCategory = "Dicom.Export";

		/// The parsed "prefix$0*$suffix" format; `digits` 0 means as many as the largest index needs.
		struct FilenameFormat
		{
			int digits = 0;
			std::string prefix = "IMG_";
			std::string suffix;
		};

		/// False when the format does not cut into exactly three pieces at "$". Empty pieces count,
		/// as they do for DICOM multi-values, so "$00$.dcm" has no prefix.
		bool parseFilenameFormat(std::string const& format, FilenameFormat& parsed)
		{
			if (format.empty())
				return true;
			std::vector<std::string> const pieces = String::split(format, "$");
			if (pieces.size() != 3)
				return false;
			parsed.prefix = pieces[0];
			parsed.digits = static_cast<int>(pieces[1].size());
			parsed.suffix = pieces[2];
			return true;
		}

		/// Lends a caller's dataset to a file-format object and takes it back on every way out, so
		/// the file-format object never deletes it.
		class BorrowedDataset
		{
		public:
			explicit BorrowedDataset(DcmDataset* dataset) : m_file(dataset, OFFalse) {}
			BorrowedDataset(BorrowedDataset const&) = delete;
			BorrowedDataset& operator=(BorrowedDataset const&) = delete;
			~BorrowedDataset() { m_file.getAndRemoveDataset(); }

			DcmFileFormat& file() { return m_file; }

		private:
			DcmFileFormat m_file;
		};

		enum class ConversionOutcome
		{
			Done,
			Cancelled,
			Deferred
		};

		/// Changes the representation on a thread of its own while the task shows progress and may
		/// cancel; never returns while the conversion still runs.
		ConversionOutcome convertWithProgress(DcmDataset& dataset, E_TransferSyntax xfer, DcmRepresentationParameter const* parameter,
		                                      Progress::Task& task, int step, int steps, std::string const& logCategory,
		                                      OFCondition& result)
		{
			std::future<OFCondition> future = std::async(std::launch::async, [&dataset, xfer, parameter]() {
				return dataset.chooseRepresentation(xfer, parameter);
			});
			bool cancelled = false;
			while (true)
			{
				std::future_status const status = future.wait_for(std::chrono::milliseconds(10));
				if (status == std::future_status::deferred)
				{
					logMessage(1, logCategory, "std::async is std::launch::deferred but should be std::launch::async.");
					return ConversionOutcome::Deferred;
				}
				if (status == std::future_status::ready)
					break;
				task.setDescription("Compression...");
				task.setNumSteps(0);
				if (!cancelled && task.wasCanceled())
					cancelled = true;
				if (cancelled)
				{
					future.wait();
					break;
				}
			}
			task.setDescription("Saving Files...");
			task.setNumSteps(steps);
			task.setCurrentStep(step);
			try
			{
				result = future.get();
			}
			catch (std::exception const& e)
			{
				result = makeOFCondition(OFM_dcmdata, 1, OF_error, e.what());
			}
			if (cancelled || task.wasCanceled())
				return ConversionOutcome::Cancelled;
			return ConversionOutcome::Done;
		}

		int saveFiles(std::vector<DcmDataset*> const& datasets, Filesystem::Path const& target, ErrorRecorder& recorder,
		              ExportDetail::TransferSyntaxChoice const& choice, std::string const& format, Progress* progress,
		              bool intoFolder, ExistingFiles existing)
		{
			FilenameFormat parsed;
			if (!parseFilenameFormat(format, parsed))
			{
				recorder.registerError(Error::InvalidLocation, Error::Failure,
				                       "The given filename format '" + format + "' cannot be parsed. The format is 'prefix$0*$suffix'.");
				return 0;
			}
			if (!format.empty() && parsed.prefix.size() + static_cast<std::size_t>(parsed.digits) + parsed.suffix.size() > 8)
				logMessage(3, exportCategory,
				           "The DICOM export format '" + format +
				               "' will produce filenames longer than 8 characters, which might result in DICOMDIR errors.");

			int const count = static_cast<int>(datasets.size());
			int width = parsed.digits;
			if (count >= 2)
			{
				int const required = ExportDetail::decimalDigits(datasets.size() - 1);
				if (parsed.digits == 0)
					width = required;
				else if (parsed.digits >= 2 && parsed.digits < required)
					recorder.registerError(Error::InvalidLocation, Error::Minor,
					                       "The number of digit placeholders in the chosen DICOM fileformat is not sufficient. Got " +
					                           std::to_string(parsed.digits) + " but " + std::to_string(required) +
					                           " are required. Some filenames will be longer than requested.");
			}

			std::function<std::string(std::size_t)> nameInFolder;
			if (count >= 2 || intoFolder)
				nameInFolder = [&](std::size_t index) { return parsed.prefix + ExportDetail::paddedIndex(index, width) + parsed.suffix; };
			return ExportDetail::writeFiles(datasets, target.string(), nameInFolder, existing, choice.xfer, choice.parameter.get(),
			                                recorder, progress, exportCategory)
			           ? 1
			           : 0;
		}

		int storeOnPacs(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
		                ExportDetail::TransferSyntaxChoice const& choice)
		{
			DicomPacsConfiguration const configuration = DicomPacsConfiguration::fromUri(url);
			if (!configuration.isValid())
			{
				recorder.registerError(Error::InvalidLocation, Error::Failure, "Invalid format of PACS URI.");
				return 0;
			}
			DicomPacsCommunication communication(configuration);
			void* const handler = communication.forwardErrors(&recorder);
			int result = 0;
			std::vector<ExportDetail::Encoding> encodings;
			std::vector<DcmDataset*> const toStore =
			    ExportDetail::encodeForStore(datasets, choice.xfer, choice.parameter.get(), recorder, encodings);
			if (toStore.empty())
				result = 0;
			else if (!communication.sendEchoRequest())
				recorder.registerError(Error::ConnectionFailed, Error::Failure, "Could not connect to PACS instance.");
			else
				result = communication.sendStoreRequest(toStore, static_cast<int>(choice.xfer), nullptr) ? 1 : 0;
			communication.unregisterErrorHandler(handler);
			return result;
		}
	}

	bool ExportDetail::leavesTargetFolder(std::string const& namePart)
	{
		return namePart.find_first_of("/\\") != std::string::npos || namePart.find("..") != std::string::npos;
	}

	int ExportDetail::decimalDigits(std::size_t value)
	{
		int digits = 1;
		while (value >= 10)
		{
			value /= 10;
			++digits;
		}
		return digits;
	}

	std::string ExportDetail::paddedIndex(std::size_t index, int width)
	{
		std::string text = std::to_string(index);
		if (static_cast<int>(text.size()) < width)
			text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
		return text;
	}

	ExportDetail::TransferSyntaxChoice ExportDetail::chooseTransferSyntax(Compression compression, int quality, DcmDataset& first,
	                                                                     std::string const& logCategory)
	{
		TransferSyntaxChoice choice;
		switch (compression)
		{
		case Compression::LittleEndianImplicit:
			choice.xfer = EXS_LittleEndianImplicit;
			break;
		case Compression::LittleEndianExplicit:
			choice.xfer = EXS_LittleEndianExplicit;
			break;
		case Compression::DeflatedLittleEndianExplicit:
			choice.xfer = EXS_DeflatedLittleEndianExplicit;
			break;
		case Compression::BigEndianExplicit:
			choice.xfer = EXS_BigEndianExplicit;
			break;
		case Compression::JpegLossy:
		{
			Element<int> const bitsAllocated(first, DCM_BitsAllocated);
			choice.xfer = bitsAllocated.value(16) == 8 ? EXS_JPEGProcess1 : EXS_JPEGProcess2_4;
			choice.parameter = std::make_unique<DJ_RPLossy>(quality);
			break;
		}
		case Compression::JpegLossless:
			choice.xfer = EXS_JPEGProcess14SV1;
			break;
		case Compression::JpegLsLossless:
			choice.xfer = EXS_JPEGLSLossless;
			break;
		case Compression::JpegLsNearLossless:
			choice.xfer = EXS_JPEGLSLossy;
			choice.parameter = std::make_unique<DJLSRepresentationParameter>(2, OFFalse);
			break;
		case Compression::Jpeg2000:
			choice.xfer = EXS_JPEG2000;
			choice.parameter = std::make_unique<DJ2KRepresentationParameter>(std::to_string(101 - quality).c_str());
			break;
		case Compression::Jpeg2000Lossless:
			choice.xfer = EXS_JPEG2000LosslessOnly;
			break;
		default:
			logMessage(3, logCategory, "Unsupported compression, using LittleEndianImplicit");
			choice.xfer = EXS_LittleEndianImplicit;
			break;
		}
		return choice;
	}

	bool ExportDetail::writeFiles(std::vector<DcmDataset*> const& datasets, std::string const& target,
	                              std::function<std::string(std::size_t)> const& nameInFolder, ExistingFiles existing,
	                              E_TransferSyntax xfer, DcmRepresentationParameter const* parameter, ErrorRecorder const& recorder,
	                              Progress* progress, std::string const& logCategory)
	{
		int const count = static_cast<int>(datasets.size());
		Progress::Task task(progress, count, "Saving Files...");
		SaveTarget staged(target, static_cast<bool>(nameInFolder), existing);
		if (!staged.prepare(recorder))
			return false;
		for (int i = 0; i < count; ++i)
		{
			task.setCurrentStep(i);
			if (task.wasCanceled())
				return false;

			Encoding encoding;
			if (!encoding.prepare(*datasets[static_cast<std::size_t>(i)], xfer, recorder))
				return false;
			DcmDataset* dataset = encoding.dataset();
			BorrowedDataset borrowed(dataset);
			std::string const name = nameInFolder ? nameInFolder(static_cast<std::size_t>(i)) : std::string();
			logMessage(1, logCategory, "Saving to '" + staged.finalPath(name) + "'");

			OFCondition converted;
			if (progress)
			{
				ConversionOutcome const outcome =
				    convertWithProgress(*dataset, xfer, encoding.parameter(parameter), task, i, count, logCategory, converted);
				if (outcome != ConversionOutcome::Done)
					return false;
			}
			else
				converted = dataset->chooseRepresentation(xfer, encoding.parameter(parameter));
			if (converted.bad())
			{
				recorder.registerError(Error::Unexpected, Error::Failure, std::string("Could not change compression: ") + converted.text());
				return false;
			}
			encoding.finish();

			std::string const path = staged.stagedPath(name);
			OFCondition const saved =
			    borrowed.file().saveFile(path.c_str(), xfer, EET_UndefinedLength, EGL_recalcGL, EPD_noChange, 0, 0, EWM_createNewMeta);
			if (saved.bad())
			{
				recorder.registerError(Error::Unexpected, Error::Failure, std::string("Could not save file: ") + saved.text());
				return false;
			}
		}
		return staged.commit(recorder);
	}

	int saveDatasets(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	                 Compression compression, int quality, std::string const& filenameFormat, Progress* progress,
	                 bool intoFolder, ExistingFiles existing)
	{
		if (datasets.empty())
			return 0;
		quality = std::clamp(quality, 1, 100);

		Filesystem::Path const target(url.toLocalFile());
		if (url.scheme() == "file")
		{
			// Checked before any folder is made: such a format writes nothing at all.
			FilenameFormat parsed;
			if (parseFilenameFormat(filenameFormat, parsed) &&
			    (ExportDetail::leavesTargetFolder(parsed.prefix) || ExportDetail::leavesTargetFolder(parsed.suffix)))
			{
				recorder.registerError(Error::InvalidLocation, Error::Failure,
				                       "The given filename format '" + filenameFormat +
				                           "' would write outside the target folder: its prefix and suffix must not contain '/', "
				                           "'\\' or '..'.");
				return 0;
			}
			bool const several = datasets.size() >= 2 || intoFolder;
			if (target.exists())
			{
				if (several && !target.isDirectory())
				{
					recorder.registerError(Error::InvalidLocation, Error::Failure, "A folder is required to save multiple files");
					return 0;
				}
				if (!several && target.isDirectory())
				{
					recorder.registerError(Error::InvalidLocation, Error::Failure, "Output file is a folder");
					return 0;
				}
			}
		}

		ExportDetail::TransferSyntaxChoice const choice =
		    ExportDetail::chooseTransferSyntax(compression, quality, *datasets.front(), exportCategory);
		logMessage(1, exportCategory, std::string("Using transfer syntax ") + DcmXfer(choice.xfer).getXferName());

		if (url.scheme() == "file")
			return saveFiles(datasets, target, recorder, choice, filenameFormat, progress, intoFolder, existing);
		if (url.scheme() == "pacs")
			return storeOnPacs(datasets, url, recorder, choice);
		recorder.registerError(Error::InvalidLocation, Error::Failure, "Unsupported URL scheme");
		return 0;
	}
}
