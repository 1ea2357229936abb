#include <Dicom/DicomExport.h>

#include <Dicom/DicomDatasetUtils.h>
#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomExportDetail.h>
#include <Dicom/DicomFileOutput.h>
#include <Dicom/DicomLog.h>
#include <Dicom/DicomPacsCommunication.h>
#include <Dicom/DicomSaveTarget.h>
#include <Dicom/DicomSharedDataset.h>

#include <Host/Core/Filesystem.h>
#include <Host/Core/String.h>
#include <Host/Core/Threading.h>
#include <Host/Lib/Progress.h>

#include <dcmcharls/DCLSRepresentationParameter.h>
#include <dcmjp2k/DJ2KRepresentationParameter.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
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

		/// The file of one dataset, written on a writer thread: its reports wait in `reports` (a
		/// recorder without handlers buffers them) for the calling thread.
		struct FileJob
		{
			DcmDataset* dataset = nullptr;
			std::optional<StagedFile> file;
			std::string shownPath;   ///< where the file ends, for messages
			ErrorRecorder reports;
			bool failed = false;
			bool written = false;
		};

		/// Encodes, writes and syncs one file; never throws. A stop (`control`) set while it encodes
		/// ends the encode between frames, and the file is neither written nor failed.
		void writeOneFile(FileJob& job, E_TransferSyntax xfer, DcmRepresentationParameter const* parameter,
		                  ExportDetail::EncodeControl const& control)
		{
			try
			{
				// A dataset a cache shares is read by its other holders meanwhile, and preparing it
				// reads its values left in the file into it: this file is written from a copy.
				std::unique_ptr<DcmDataset> const copy = SharedDataset::copyIfShared(*job.dataset);
				ExportDetail::Encoding encoding;
				if (!encoding.prepare(copy ? *copy : *job.dataset, xfer, job.reports))
				{
					job.failed = true;
					return;
				}
				ExportDetail::EncodeResult const encoded = encoding.encode(parameter, job.reports, control);
				if (encoded != ExportDetail::EncodeResult::Encoded)
				{
					job.failed = encoded == ExportDetail::EncodeResult::Failed;
					return;
				}
				BorrowedDataset borrowed(encoding.dataset());
				std::string const failure =
				    job.file->write([&](int descriptor) { return writeFileFormat(borrowed.file(), descriptor, xfer); });
				if (!failure.empty())
				{
					job.reports.registerError(Error::Unexpected, Error::Failure, "Could not save file: '" + job.shownPath + "': " + failure);
					job.failed = true;
				}
				else
					job.written = true;
			}
			catch (std::exception const& e)
			{
				job.reports.registerError(Error::Unexpected, Error::Failure, std::string("Could not save file: ") + e.what());
				job.failed = true;
			}
		}

		/// The files of one save in flight on the writer threads; the calling thread hands them
		/// out and waits for them.
		class FileWriters
		{
		public:
			FileWriters(std::size_t count, int threads, E_TransferSyntax xfer, DcmRepresentationParameter const* parameter,
			            ExportDetail::DatasetStream const* stream)
			    : m_jobs(count), m_pool(static_cast<std::size_t>(threads)), m_limit(static_cast<std::size_t>(threads) + 1),
			      m_xfer(xfer), m_parameter(parameter), m_stream(stream)
			{
			}
			/// The pool waits for every file handed out.
			~FileWriters() { m_pool.join(); }

			/// Waits up to `wait` for room for one more file; false while there is none.
			bool waitForRoom(std::chrono::milliseconds wait)
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				return m_changed.wait_for(lock, wait, [this] { return m_inFlight < m_limit || m_anyFailed; });
			}
			bool anyFailed() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_anyFailed;
			}
			/// Files written so far.
			int written() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_written;
			}
			/// Shows the files written, or, for one file of several frames, its frames encoded.
			void showProgress(Progress::Task& task) const
			{
				int const frames = m_frames;
				if (m_jobs.size() != 1 || frames <= 1)
				{
					task.setCurrentStep(written());
					return;
				}
				if (task.numSteps() != frames)
					task.setNumSteps(frames);
				task.setCurrentStep(m_framesDone);
			}

			void start(std::size_t index, DcmDataset* dataset, StagedFile file, std::string shownPath)
			{
				FileJob& job = m_jobs[index];
				job.dataset = dataset;
				job.file = std::move(file);
				job.shownPath = std::move(shownPath);
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					++m_inFlight;
				}
				m_pool.enqueue([this, index] { run(index); });
			}

			/// Waits for every file handed out, polling `task` every 10 ms: a cancel stops the
			/// files not yet begun and the encodes under way between frames. False when one failed
			/// or the task was cancelled, also after the last file was written.
			bool finish(Progress::Task& task, std::size_t started)
			{
				while (true)
				{
					std::unique_lock<std::mutex> lock(m_mutex);
					if (m_changed.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_inFlight == 0; }))
						break;
					lock.unlock();
					showProgress(task);
					if (task.wasCanceled())
						m_stop = true;
				}
				m_pool.join();
				showProgress(task);
				// A cancel that came while the last files were finishing still counts: nothing is
				// put in place yet.
				if (task.wasCanceled())
					m_stop = true;
				return !m_anyFailed && !m_stop && started == m_jobs.size();
			}

			void stop() { m_stop = true; }

			/// The reports of the files up to the first that failed, in order; the Failures of that
			/// one in the words of `failed`.
			void deliverReports(ErrorRecorder const& recorder, std::size_t started,
			                    std::function<std::string(std::string const&)> const& failed) const
			{
				for (std::size_t i = 0; i < started; ++i)
				{
					for (Error error : m_jobs[i].reports.bufferedErrors())
					{
						if (m_jobs[i].failed && error.type == Error::Failure)
							error.message = failed(error.message);
						recorder.registerError(error);
					}
					if (m_jobs[i].failed)
						return;
				}
			}

		private:
			void run(std::size_t index)
			{
				FileJob& job = m_jobs[index];
				if (!m_stop)
				{
					if (m_stream && m_stream->complete && !m_stream->complete(index, job.reports))
						job.failed = true;
					else
					{
						ExportDetail::EncodeControl control;
						control.stop = &m_stop;
						control.framesDone = [this](unsigned long done, unsigned long frames) {
							m_frames = static_cast<int>(frames);
							m_framesDone = static_cast<int>(done);
						};
						writeOneFile(job, m_xfer, m_parameter, control);
					}
				}
				if (m_stream && m_stream->release)
					m_stream->release(index);
				std::lock_guard<std::mutex> lock(m_mutex);
				--m_inFlight;
				if (job.written)
					++m_written;
				if (job.failed)
				{
					m_anyFailed = true;
					m_stop = true;
				}
				m_changed.notify_all();
			}

			std::vector<FileJob> m_jobs;
			Threading::ThreadPool m_pool;
			std::size_t const m_limit;
			E_TransferSyntax const m_xfer;
			DcmRepresentationParameter const* const m_parameter;
			ExportDetail::DatasetStream const* const m_stream;
			mutable std::mutex m_mutex;
			std::condition_variable m_changed;
			std::size_t m_inFlight = 0;
			int m_written = 0;
			bool m_anyFailed = false;
			std::atomic<bool> m_stop{false};
			/// The frames of the file being encoded, for a save of one file, and those encoded.
			std::atomic<int> m_frames{0};
			std::atomic<int> m_framesDone{0};
		};

		/// With several files encoded at once, each JPEG 2000 encode stays on its file's thread:
		/// OpenJPEG's own threads, started per encode, cost more CPU than they save there. Null
		/// when `parameter` serves as it is.
		std::unique_ptr<DcmRepresentationParameter> encodingAlone(E_TransferSyntax xfer, DcmRepresentationParameter const* parameter,
		                                                          int writers)
		{
			if (writers <= 1 || (xfer != EXS_JPEG2000 && xfer != EXS_JPEG2000LosslessOnly))
				return nullptr;
			auto const* given = dynamic_cast<DJ2KRepresentationParameter const*>(parameter);
			auto alone = given ? std::make_unique<DJ2KRepresentationParameter>(*given) : std::make_unique<DJ2KRepresentationParameter>();
			alone->setThreads(1);
			return alone;
		}

		int saveFiles(std::vector<DcmDataset*> const& datasets, Filesystem::Path const& target, ErrorRecorder& recorder,
		              ExportDetail::TransferSyntaxChoice const& choice, std::string const& format, Progress* progress,
		              bool intoFolder, ExistingFiles existing, ExportDetail::DatasetStream const* stream)
		{
			// The format was checked by saveDatasets.
			FilenameFormat parsed;
			parseFilenameFormat(format, parsed);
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
			                                recorder, progress, exportCategory, stream)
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
			// Datasets a cache shares are read by their other holders meanwhile: copies are sent.
			std::vector<std::unique_ptr<DcmDataset>> copies;
			std::vector<DcmDataset*> const own = SharedDataset::ownCopies(datasets, copies);
			std::vector<ExportDetail::Encoding> encodings;
			std::vector<DcmDataset*> originals;
			std::vector<DcmDataset*> const toStore =
			    ExportDetail::encodeForStore(own, choice.xfer, choice.parameter.get(), recorder, encodings, originals);
			if (toStore.empty())
				return 0;
			void* handler = communication.forwardErrors(&recorder);
			bool const answered = communication.sendEchoRequest();
			communication.unregisterErrorHandler(handler);
			if (!answered)
			{
				recorder.registerError(Error::ConnectionFailed, Error::Failure, "Could not connect to PACS instance.");
				return 0;
			}
			// The requester tells what broke a store as warnings; the save failed by them, so they
			// are told as its one Failure (the other records pass as they are).
			std::vector<Error> causes;
			handler = communication.registerErrorHandler([&](Error const& error) {
				if (error.code == Error::NetworkRequestFailed && error.type == Error::Warning)
					causes.push_back(error);
				else
					recorder.registerError(error);
			});
			bool const stored = communication.sendStoreRequest(toStore, static_cast<int>(choice.xfer), nullptr, originals);
			communication.unregisterErrorHandler(handler);
			if (stored)
				for (Error const& cause : causes)
					recorder.registerError(cause);
			else if (!causes.empty())
			{
				std::string text;
				for (Error const& cause : causes)
					text += (text.empty() ? "" : "; ") + cause.message;
				recorder.registerError(Error::NetworkRequestFailed, Error::Failure, text);
			}
			return stored ? 1 : 0;
		}
	}

	bool ExportDetail::leavesTargetFolder(std::string const& namePart)
	{
		return namePart.find_first_of("/\\") != std::string::npos || namePart.find("..") != std::string::npos;
	}

	std::string ExportDetail::filenameFormatRefusal(std::string const& format)
	{
		FilenameFormat parsed;
		if (!parseFilenameFormat(format, parsed))
			return "The given filename format '" + format + "' cannot be parsed. The format is 'prefix$0*$suffix'.";
		if (leavesTargetFolder(parsed.prefix) || leavesTargetFolder(parsed.suffix))
			return "The given filename format '" + format +
			       "' would write outside the target folder: its prefix and suffix must not contain '/', '\\' or '..'.";
		return std::string();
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

	int ExportDetail::bitsAllocatedOf(DcmDataset& dataset)
	{
		return Element<int>(dataset, DCM_BitsAllocated).value(16);
	}

	ExportDetail::TransferSyntaxChoice ExportDetail::chooseTransferSyntax(Compression compression, int quality, DcmDataset& first,
	                                                                     std::string const& logCategory)
	{
		return chooseTransferSyntax(compression, quality, bitsAllocatedOf(first), logCategory);
	}

	ExportDetail::TransferSyntaxChoice ExportDetail::chooseTransferSyntax(Compression compression, int quality, int bitsAllocated,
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
			choice.xfer = bitsAllocated == 8 ? EXS_JPEGProcess1 : EXS_JPEGProcess2_4;
			choice.parameter = std::make_unique<DJ_RPLossy>(quality);
			// DCMTK codes colour images lossily through its DicomImage.
			Utils::openColourRendering();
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
			choice.parameter = std::make_unique<DCLSRepresentationParameter>(2, OFFalse);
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

	int ExportDetail::writerThreads(std::size_t files, E_TransferSyntax xfer)
	{
		// Beyond four, uncompressed files wait on the disk rather than on the CPU, and every thread
		// holds a slice or two; encoders keep every processor busy.
		std::size_t const hardware = std::max(1u, std::thread::hardware_concurrency());
		std::size_t const cap = DcmXfer(xfer).isEncapsulated() ? hardware : std::size_t(4);
		return static_cast<int>(std::max<std::size_t>(1, std::min({hardware, files, cap})));
	}

	bool ExportDetail::writeFiles(std::vector<DcmDataset*> const& datasets, std::string const& target,
	                              std::function<std::string(std::size_t)> const& nameInFolder, ExistingFiles existing,
	                              E_TransferSyntax xfer, DcmRepresentationParameter const* parameter, ErrorRecorder const& recorder,
	                              Progress* progress, std::string const& logCategory, DatasetStream const* stream)
	{
		std::size_t const count = datasets.size();
		Progress::Task task(progress, static_cast<int>(count), "Saving Files...");
		SaveTarget staged(target, static_cast<bool>(nameInFolder), existing);
		if (!staged.prepare(recorder))
			return false;

		int const threads = writerThreads(count, xfer);
		std::unique_ptr<DcmRepresentationParameter> const alone = encodingAlone(xfer, parameter, threads);
		FileWriters writers(count, threads, xfer, alone ? alone.get() : parameter, stream);
		std::size_t started = 0;
		bool completed = true;
		for (; started < count; ++started)
		{
			while (!writers.waitForRoom(std::chrono::milliseconds(10)))
			{
				writers.showProgress(task);
				if (task.wasCanceled())
					break;
			}
			if (writers.anyFailed())
				break;
			if (task.wasCanceled())
			{
				completed = false;
				writers.stop();
				break;
			}
			std::string const name = nameInFolder ? nameInFolder(started) : std::string();
			std::string const finalPath = staged.finalPath(name);
			logMessage(1, logCategory, "Saving to '" + finalPath + "'");
			writers.start(started, datasets[started], staged.stage(name), finalPath);
		}
		bool const written = writers.finish(task, started) && completed;
		// Nothing is in place before the commit: a failure says so.
		writers.deliverReports(recorder, started, [&staged](std::string const& failure) { return staged.failedWriteText(failure); });
		// A cancel counts until the first file is moved into place, also while they are synced.
		return written && staged.commit(recorder, [&task] { return task.wasCanceled(); });
	}

	int saveDatasets(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	                 Compression compression, int quality, std::string const& filenameFormat, Progress* progress,
	                 bool intoFolder, ExistingFiles existing)
	{
		return ExportDetail::saveDatasets(datasets, url, recorder, compression, quality, filenameFormat, progress, intoFolder, existing,
		                                  nullptr);
	}

	int ExportDetail::saveDatasets(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	                               Compression compression, int quality, std::string const& filenameFormat, Progress* progress,
	                               bool intoFolder, ExistingFiles existing, DatasetStream const* stream)
	{
		if (datasets.empty())
			return 0;
		quality = std::clamp(quality, 1, 100);

		Filesystem::Path const target(url.toLocalFile());
		if (url.scheme() == "file")
		{
			// Checked before any folder is made: such a format writes nothing at all.
			std::string const formatRefusal = ExportDetail::filenameFormatRefusal(filenameFormat);
			if (!formatRefusal.empty())
			{
				recorder.registerError(Error::InvalidLocation, Error::Failure, formatRefusal);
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

		// Read under the first dataset's lock; the choice, which may log, is made once it is released.
		int const bitsAllocated = [&] {
			SharedDataset::Lock const lock(*datasets.front());
			return ExportDetail::bitsAllocatedOf(*datasets.front());
		}();
		ExportDetail::TransferSyntaxChoice const choice =
		    ExportDetail::chooseTransferSyntax(compression, quality, bitsAllocated, exportCategory);
		logMessage(1, exportCategory, std::string("Using transfer syntax ") + DcmXfer(choice.xfer).getXferName());

		if (url.scheme() == "file")
			return saveFiles(datasets, target, recorder, choice, filenameFormat, progress, intoFolder, existing, stream);
		if (url.scheme() == "pacs")
		{
			// A store sends every dataset in one association.
			bool completed = true;
			for (std::size_t i = 0; completed && stream && stream->complete && i < datasets.size(); ++i)
				completed = stream->complete(i, recorder);
			int const stored = completed ? storeOnPacs(datasets, url, recorder, choice) : 0;
			for (std::size_t i = 0; stream && stream->release && i < datasets.size(); ++i)
				stream->release(i);
			return stored;
		}
		recorder.registerError(Error::InvalidLocation, Error::Failure, "Unsupported URL scheme");
		return 0;
	}
}
