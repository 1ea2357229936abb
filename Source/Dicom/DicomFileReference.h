#pragma once

#include <Dicom/DicomOpenedFile.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class DcmElement;
class DcmFileCache;
class DcmFileFormat;
class DcmInputStreamFactory;
class DcmItem;

namespace Tessaron::Dicom::Utils
{
	/// Values longer than this many bytes stay in the file while it is parsed.
	constexpr std::uint32_t maxValueReadAtParse = 4096;

	/// Parses a file as `DcmFileFormat::loadFile` with auto-detected transfer syntax and read mode
	/// does, but every value longer than `maxValueReadAtParse` stays in the file behind a reference
	/// that holds the file's stamp from before the parse: reading it later fails while the file
	/// differs from that stamp (see `fileChangedProblem`); a file that changed during the parse
	/// fails it, naming the file. A value of a deflated dataset stays in the file as well: it is
	/// read by inflating the file anew up to it (through one open file, frames read in order
	/// inflate it once). A declared length beyond the file fails the parse
	/// before anything is allocated for the value. Does not lock (callers hold `dcmParserMutex`);
	/// may throw what DCMTK throws.
	OFCondition parseFileKeepingLargeValues(DcmFileFormat& fileFormat, std::string const& path);
	/// The same over a file already opened, from its start: its stamp is the one it had when it
	/// was opened, and a file that is not open fails with its `OpenedFile::status`. Parsing stops
	/// before `stopAt` or any higher tag of the dataset when it is given.
	OFCondition parseFileKeepingLargeValues(DcmFileFormat& fileFormat, OpenedFile const& file,
	                                        DcmTagKey const& stopAt = DCM_UndefinedTagKey);

	/// As `parseFileKeepingLargeValues`, but a deflated file is parsed only up to its top-level Pixel
	/// Data (as `checkHeaderBounds` walks it), which stays in the file with whatever follows it: the
	/// pixels are inflated once, when they are read, and the attributes after them then
	/// (`readAttributesAfterPixelData`). Other files are parsed whole.
	OFCondition parseFileLeavingDeflatedPixels(DcmFileFormat& fileFormat, OpenedFile const& file);

	/// Where the deflated stream of a file goes on after its Pixel Data, still unread there (left by
	/// `parseFileLeavingDeflatedPixels`). Taken from the dataset before its pixels are read, so that
	/// the stream is read on to its end after them however they were read: a value read whole into
	/// its element no longer knows where it stood in the file.
	class DeflatedRest
	{
	public:
		/// The rest of the deflated file of `dataset`; nothing for a dataset whose Pixel Data left
		/// nothing unread in a deflated file (or no longer stands in its file).
		static std::optional<DeflatedRest> of(DcmItem& dataset);

	private:
		explicit DeflatedRest(std::shared_ptr<DcmInputStreamFactory const> place);
		friend std::optional<std::string> readAttributesAfterPixelData(DcmItem& dataset, DeflatedRest const& rest, DcmFileCache* file);

		std::shared_ptr<DcmInputStreamFactory const> m_place;
	};

	/// What is wrong with the deflated data of a file, whichever road meets it: its parse, the read
	/// of its pixels or of the attributes after them.
	enum class DeflatedDataDamage
	{
		/// The inflater refuses the stream (the detail: its words).
		NotInflatable,
		/// The file ends before its deflate stream does.
		CutShort,
		/// The deflate stream ends cleanly before the attributes the dataset declares do.
		EndsBeforeAttributes,
		/// The deflate stream ends cleanly before the pixels do.
		EndsBeforePixels,
		/// More bytes follow the pixels than a dataset may hold there (the detail: how many at most).
		TooLongAfterPixels,
		/// The attributes after the pixels cannot be read (the detail: DCMTK's words).
		AttributesAfterPixelsUnreadable,
	};

	/// The one text of `damage` in the deflated data of the file at `path` (its detail in the
	/// words `DeflatedDataDamage` gives), on every road: "The deflated data of PATH is ...".
	std::string deflatedDamageText(std::string const& path, DeflatedDataDamage damage, std::string const& detail = {});

	/// Whether `condition`, from `parseFileKeepingLargeValues` or `parseFileLeavingDeflatedPixels`,
	/// tells damage the parse met in the deflated data of the file: its text is then the whole
	/// message (`deflatedDamageText`, naming the file), not DCMTK's words about the stream.
	bool isDeflatedDamage(OFCondition const& condition);

	/// The message for the file at `path` whose parse failed with `condition`: the deflated-damage
	/// text where the parse met damage in deflated data, else "Could not read file: PATH (WHY)".
	std::string readFailedText(std::string const& path, OFCondition const& condition);

	/// Whether the attributes after the Pixel Data of `dataset` are still unread in its deflated file.
	bool attributesAfterPixelDataInFile(DcmItem& dataset);

	/// Reads the deflated stream of `rest` on from the end of the Pixel Data to the end of the
	/// deflate stream (bytes after that end are ignored), and the attributes it holds there into
	/// `dataset`: through `file` when it stands at the end of the pixels (their frames were read to
	/// the end through it), else by inflating the file anew. A deflated stream carries no checksum:
	/// one that does not inflate cleanly to its end is damaged somewhere. The attributes are walked
	/// before they are parsed and may take at most `inflatedBytesBeyondImage` bytes; once read, a
	/// Pixel Data still in its file no longer counts them as unread. Why the stream or the
	/// attributes cannot be had (the data cut short, damaged, ending before the pixels do, or the
	/// file changed), naming the file; nothing when they were read.
	std::optional<std::string> readAttributesAfterPixelData(DcmItem& dataset, DeflatedRest const& rest, DcmFileCache* file);
	/// The same for the rest of the deflated file of `dataset` where there is one (`DeflatedRest::of`).
	std::optional<std::string> readAttributesAfterPixelData(DcmItem& dataset, DcmFileCache* file);

	/// Why the value of `element`, left in its file by `parseFileKeepingLargeValues`, can no longer
	/// be read: the file is gone, or its name stands for another file or for one whose stamp
	/// (`FileStamp`) changed since the parse. The text names the file. Nothing for a value in memory or one left in a file by other means.
	std::optional<std::string> fileChangedProblem(DcmElement const& element);

	/// The same for the first value of `item` or its sequences and items (encapsulated pixel
	/// fragments included) that is left in a file: all values of one parse share the file.
	std::optional<std::string> fileChangedProblem(DcmItem& item);

	/// Whether the element's value is still in its file (not read into memory).
	bool valueInFile(DcmElement const& element);

	/// A file as it was when a parse left values in it.
	struct StampedFile
	{
		std::string path;
		FileStamp stamp;
	};

	/// What of an item a parse left in its file (`parseFileKeepingLargeValues`).
	struct ValuesLeftInFile
	{
		/// The file, when any value is still in it.
		std::optional<StampedFile> file;
		/// Whether values besides the pixel values at the item's top level (Pixel Data, Float and
		/// Double Float Pixel Data, the fragments of encapsulated pixel data included) are among them.
		bool beyondPixels = false;
	};

	/// Looks at the values of `item`, its sequences and items, without reading any.
	ValuesLeftInFile valuesLeftInFile(DcmItem& item);

	/// Reads every value of `item` (and its sequences) into memory except the pixel values at its
	/// top level (Pixel Data, Float and Double Float Pixel Data), which the image loader reads frame
	/// by frame straight into the image. Fails, naming the file, when the file changed before or
	/// while the values were read. The first failing condition, else EC_Normal.
	OFCondition loadAllButPixelData(DcmItem& item);

	/// Runs `read`, a whole or partial read of the value of `element` left in its file, and checks
	/// the file after the read as well as before: a value left by `parseFileKeepingLargeValues`
	/// whose file changed before or during the read fails, the condition naming the file, and what
	/// the read brought into the element goes back to the file (from where it can no longer be
	/// read), so that no mix of old and new bytes stays behind. The bytes come only through a
	/// descriptor that is the parsed file (`FileStamp`: device, inode, size and both times), and
	/// the name must still stand for it after the read: a file renamed over it, or rewritten with
	/// its size and modification time put back, is seen; a write whose change time the file
	/// system's clock cannot tell from the parse's (within one tick) is not.
	/// The condition of `read` otherwise. Values in memory or left in a file by other means are read
	/// with no check.
	OFCondition readValueLeftInFile(DcmElement& element, std::function<OFCondition()> const& read);

	/// Whether `condition`, from `readValueLeftInFile`, refused the read because the file changed
	/// since its parse (or is gone): its text is then the whole message (`fileChangedProblem`'s).
	bool isFileChanged(OFCondition const& condition);

	/// Reads into memory every value of `item` (its sequences and items, the fragments of
	/// encapsulated pixel data included) that is still in a file, each through `readValueLeftInFile`,
	/// so that the item no longer needs a file, and the attributes a deflated file holds after its
	/// Pixel Data (`readAttributesAfterPixelData`). Values held in memory outside DCMTK (see
	/// `MemoryValueFactory`) stay where they are. Why the first value that cannot be read cannot,
	/// naming the attribute, the file and DCMTK's condition; nothing when every value can be had.
	std::optional<std::string> loadValuesLeftInFile(DcmItem& item);

	/// Copies `count` bytes of the value of `element` from byte `offset` on into `target`, without
	/// loading a value left in its file into the element (a partial read through
	/// `readValueLeftInFile`, through `file` when given; one per reading thread). Why the bytes
	/// cannot be had, in the words of `loadValuesLeftInFile` naming `attribute`; nothing when they
	/// were copied. The range must lie within the value.
	std::optional<std::string> readValueBytes(DcmElement& element, DcmTagKey const& attribute, std::uint32_t offset,
	                                          std::uint32_t count, void* target, DcmFileCache* file);
}
