#include <Dicom/DicomFileReference.h>

#include <Dicom/DicomLog.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		std::string changedText(std::string const& path)
		{
			return "The file " + path + " changed after it was read; its values left in the file are not read";
		}

		/// A value's place in its file together with the file's stamp from before the parse. Copies
		/// of the element keep it (DCMTK clones the factory).
		class StampedFileStreamFactory : public DcmInputFileStreamFactory
		{
		public:
			StampedFileStreamFactory(DcmInputFileStreamFactory const& place, std::string path, FileStamp stamp)
			    : DcmInputFileStreamFactory(place)
			    , m_path(std::move(path))
			    , m_stamp(stamp)
			{
			}

			DcmInputStream* create() const override
			{
				if (auto const problem = changeProblem())
				{
					// DCMTK gets a stream that cannot be read: the caller sees a failure, never
					// bytes of another file.
					logMessage(Log::Error, "DICOM", *problem);
					return new DcmInputFileStream(OFFilename(""));
				}
				return DcmInputFileStreamFactory::create();
			}

			DcmInputStreamFactory* clone() const override { return new StampedFileStreamFactory(*this); }

			std::optional<std::string> changeProblem() const
			{
				std::optional<FileStamp> const now = stampOf(m_path);
				if (now && *now == m_stamp)
					return std::nullopt;
				return changedText(m_path);
			}

		private:
			std::string m_path;
			FileStamp m_stamp;
		};

		/// A file stream whose deferred values carry the file's stamp.
		class StampedInputFileStream : public DcmInputFileStream
		{
		public:
			StampedInputFileStream(std::string const& path, FileStamp stamp)
			    : DcmInputFileStream(OFFilename(path.c_str()))
			    , m_path(path)
			    , m_stamp(stamp)
			{
			}

			DcmInputStreamFactory* newFactory() const override
			{
				// None while a filter (deflate) is installed: DCMTK then reads the value at once.
				std::unique_ptr<DcmInputStreamFactory> const place(DcmInputFileStream::newFactory());
				if (!place || place->ident() != DFT_DcmInputFileStreamFactory)
					return nullptr;
				return new StampedFileStreamFactory(static_cast<DcmInputFileStreamFactory const&>(*place), m_path, m_stamp);
			}

		private:
			std::string m_path;
			FileStamp m_stamp;
		};

		thread_local DcmFileCache* t_frameFile = nullptr;

		bool isPixelValue(DcmTagKey const& tag)
		{
			return tag == DCM_PixelData || tag == DCM_FloatPixelData || tag == DCM_DoubleFloatPixelData;
		}
	}

	std::optional<FileStamp> stampOf(std::string const& path)
	{
		std::error_code error;
		std::filesystem::path const file(path);
		if (!std::filesystem::is_regular_file(file, error) || error)
			return std::nullopt;
		std::uintmax_t const size = std::filesystem::file_size(file, error);
		if (error)
			return std::nullopt;
		auto const modified = std::filesystem::last_write_time(file, error);
		if (error)
			return std::nullopt;
		return FileStamp{static_cast<std::uint64_t>(size),
		                 static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count())};
	}

	OFCondition parseFileKeepingLargeValues(DcmFileFormat& fileFormat, std::string const& path)
	{
		// Taken before the file is opened, so that a change during the parse counts as a change.
		std::optional<FileStamp> const stamp = stampOf(path);
		if (!stamp)
			return EC_InvalidFilename;
		StampedInputFileStream stream(path, *stamp);
		OFCondition condition = stream.status();
		if (condition.bad())
			return condition;
		condition = fileFormat.clear();
		if (condition.bad())
			return condition;
		E_FileReadMode const mode = fileFormat.getReadMode();
		fileFormat.setReadMode(ERM_autoDetect);
		fileFormat.transferInit();
		condition = fileFormat.read(stream, EXS_Unknown, EGL_noChange, maxValueReadAtParse);
		fileFormat.transferEnd();
		fileFormat.setReadMode(mode);
		return condition;
	}

	std::optional<std::string> fileChangedProblem(DcmElement const& element)
	{
		if (!valueInFile(element))
			return std::nullopt;
		auto const* stamped = dynamic_cast<StampedFileStreamFactory const*>(element.getInputStream());
		return stamped ? stamped->changeProblem() : std::nullopt;
	}

	std::optional<std::string> fileChangedProblem(DcmItem& item)
	{
		DcmStack stack;
		while (item.nextObject(stack, OFTrue).good())
		{
			DcmObject* object = stack.top();
			if (!object || !object->isLeaf())
				continue;
			auto const* element = static_cast<DcmElement const*>(object);
			if (valueInFile(*element) && dynamic_cast<StampedFileStreamFactory const*>(element->getInputStream()))
				return fileChangedProblem(*element);
		}
		return std::nullopt;
	}

	bool valueInFile(DcmElement const& element)
	{
		return element.getInputStream() != nullptr && !element.valueLoaded();
	}

	OFCondition loadAllButPixelData(DcmItem& item)
	{
		OFCondition result = EC_Normal;
		for (unsigned long i = 0; i < item.card(); ++i)
		{
			DcmElement* element = item.getElement(i);
			if (!element || isPixelValue(element->getTag()))
				continue;
			OFCondition const condition = element->loadAllDataIntoMemory();
			if (condition.bad() && result.good())
				result = condition;
		}
		return result;
	}

	FrameFileScope::FrameFileScope()
	    : m_file(std::make_unique<DcmFileCache>())
	    , m_outer(t_frameFile)
	{
		t_frameFile = m_file.get();
	}

	FrameFileScope::~FrameFileScope() { t_frameFile = m_outer; }

	DcmFileCache* FrameFileScope::current() { return t_frameFile; }
}
