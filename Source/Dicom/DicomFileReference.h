#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DcmElement;
class DcmFileCache;
class DcmFileFormat;
class DcmItem;

namespace Tessaron::Dicom::Utils
{
	/// What a file was when its headers were parsed; a value left in it is read only while the
	/// file still has both.
	struct FileStamp
	{
		std::uint64_t size = 0;
		/// Modification time in nanoseconds of the file clock.
		std::int64_t modified = 0;

		bool operator==(FileStamp const& other) const { return size == other.size && modified == other.modified; }
		bool operator!=(FileStamp const& other) const { return !(*this == other); }
	};

	/// The file's stamp now; nothing when it cannot be had (gone, not a regular file).
	std::optional<FileStamp> stampOf(std::string const& path);

	/// Values longer than this many bytes stay in the file while it is parsed.
	constexpr std::uint32_t maxValueReadAtParse = 4096;

	/// Parses a file as `DcmFileFormat::loadFile` with auto-detected transfer syntax and read mode
	/// does, but every value longer than `maxValueReadAtParse` stays in the file behind a reference
	/// that holds the file's stamp from before the parse: reading it later fails while the file
	/// differs from that stamp (see `fileChangedProblem`). A deflated dataset cannot be located
	/// into and is read whole, as DCMTK does. A declared length beyond the file fails the parse
	/// before anything is allocated for the value. Does not lock (callers hold `dcmParserMutex`);
	/// may throw what DCMTK throws.
	OFCondition parseFileKeepingLargeValues(DcmFileFormat& fileFormat, std::string const& path);

	/// Why the value of `element`, left in its file by `parseFileKeepingLargeValues`, can no longer
	/// be read: the file is gone or its size or modification time changed since the parse. The
	/// text names the file. Nothing for a value in memory or one left in a file by other means.
	std::optional<std::string> fileChangedProblem(DcmElement const& element);

	/// The same for the first value of `item` or its sequences and items (encapsulated pixel
	/// fragments included) that is left in a file: all values of one parse share the file.
	std::optional<std::string> fileChangedProblem(DcmItem& item);

	/// Whether the element's value is still in its file (not read into memory).
	bool valueInFile(DcmElement const& element);

	/// Reads every value of `item` (and its sequences) into memory except the pixel values at its
	/// top level (Pixel Data, Float and Double Float Pixel Data), which the image loader reads frame
	/// by frame straight into the image. The first failing condition, else EC_Normal.
	OFCondition loadAllButPixelData(DcmItem& item);

	/// While it lives, the frames this thread reads from a value left in its file share one open
	/// file (without it DCMTK opens the file anew for every frame). One per reading thread, never
	/// shared; the values read through it must outlive it. Scopes nest: the inner one is used.
	class FrameFileScope
	{
	public:
		FrameFileScope();
		~FrameFileScope();
		FrameFileScope(FrameFileScope const&) = delete;
		FrameFileScope& operator=(FrameFileScope const&) = delete;

		/// The innermost scope's file of this thread; null outside every scope.
		static DcmFileCache* current();

	private:
		std::unique_ptr<DcmFileCache> m_file;
		DcmFileCache* m_outer = nullptr;
	};
}
