#pragma once

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomStreamBounds.h>

#include <Host/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dctypes.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

class DcmDataset;
class DcmElement;
class DcmFileFormat;
class DcmItem;
class DcmObject;
class DcmPixelData;
class DcmSequenceOfItems;
class OFCondition;

namespace Tessaron
{
	class Properties;
	template <class T>
	class TypedImage;
}

namespace Tessaron::Dicom::Utils
{
	class OpenedFile;

	/// Orders tag keys by unsigned group, then unsigned element number.
	struct DcmTagKeyStlComp
	{
		bool operator()(DcmTagKey const& a, DcmTagKey const& b) const
		{
			return a.getGroup() != b.getGroup() ? a.getGroup() < b.getGroup() : a.getElement() < b.getElement();
		}
	};

	/// The 17 attributes that describe stored pixel data, character set, class, number and placement
	/// of an object, which other code must not let users overwrite. Filled when the library is
	/// loaded, never changed afterwards, so any thread may read it.
	extern std::set<DcmTagKey, DcmTagKeyStlComp> const readOnlyTags;

	/// True when the file has "DICM" at byte 0 or at byte 128. Reads at most its first 132 bytes
	/// (never the whole file); a missing, unreadable or too short file, and one that is not a
	/// regular file (opened without blocking), give false.
	/// Never throws.
	bool hasDicomHeader(std::string const& path);
	/// The same for a file opened already (false when it is not open).
	bool hasDicomHeader(OpenedFile const& file);
	/// True when size >= 4 and bytes 0..3 are "DICM", or size >= 132 and bytes 128..131 are.
	bool hasDicomHeader(std::vector<char> const& bytes);
	bool hasDicomHeader(char const* data, std::size_t size);

	/// What a node of DCMTK's tree is, told by its identity rather than by a dynamic_cast (which
	/// compares type names for every class it passes on the way). Every node is an item (a data
	/// set, File Meta, directory record or sequence item) or an element; sequences are elements
	/// that are not leaves. Each gives null for a null node or one of another kind.
	DcmItem* asItem(DcmObject* object);
	DcmElement* asElement(DcmObject* object);
	DcmSequenceOfItems* asSequence(DcmObject* object);
	DcmPixelData* asPixelData(DcmObject* object);

	/// How loads and listings name a file whose data set holds no attribute at all, after its
	/// name: "its data set is empty: the file ends right after its File Meta" (what a writer that
	/// stopped there leaves); "" when `dataset` holds any attribute. Only a data set read to the
	/// end of its file tells this: one whose read stopped early at a tag may be empty for that.
	std::string emptyDatasetText(DcmItem const& dataset);

	/// Parses a DICOM stream held in memory (with or without preamble and meta header; the
	/// transfer syntax is detected) and returns its dataset, converted to UTF-8 where the
	/// character set allows (a failed conversion is ignored). The meta header stays behind; every
	/// value is copied, so the buffer may go away afterwards. Null for an unparsable buffer or when
	/// memory runs out, and for a stream beyond the default `StreamBounds`. Takes the parser lock
	/// shared (see `dcmParserMutex`).
	std::shared_ptr<DcmDataset> datasetFromBuffer(void const* data, std::size_t size);

	/// Parses a DICOM stream held in memory into `fileFormat` (preamble, meta header and transfer
	/// syntax detected) and then reads every value into memory, so the bytes may go away once it
	/// returns. As when a file is parsed, values longer than 4096 bytes are only located during the
	/// parse: a declared length beyond the bytes left fails the parse before anything is allocated
	/// for it. (Deflated streams cannot be located into; their values are read at once.) The
	/// A stream beyond `bounds` (see `checkStreamBounds`) is refused before DCMTK parses it. The
	/// condition of the bounds, the parse, or of reading the values when the parse succeeded. Does
	/// not lock: callers hold `dcmParserMutex` around it as they need. May throw what DCMTK throws.
	OFCondition parseFromMemory(DcmFileFormat& fileFormat, void const* data, std::size_t size, StreamBounds const& bounds = {});

	/// What DCMTK's findAndGetUint16(tag, value) gives for a top-level attribute (value 0 when it
	/// is absent or unreadable), found by the ordered walk of ElementBase::findIn instead of
	/// DCMTK's search, which walks every attribute when the tag is absent.
	bool topLevelUint16(DcmItem& item, DcmTagKey const& tag, std::uint16_t& value);

	/// What DCMTK's findAndGetOFStringArray(tag, value) gives for a top-level attribute (every
	/// value, joined by backslashes; `value` empty when it is absent or unreadable), found by the
	/// ordered walk of ElementBase::findIn, without the search stack DCMTK allocates.
	OFCondition topLevelStringArray(DcmItem& item, DcmTagKey const& tag, OFString& value);

	/// `dataset` written as Explicit VR Little Endian with explicit lengths and no meta header into
	/// `bytes` (replacing what it held), in pieces, so that no length pass over the dataset comes
	/// first: every such pass makes DCMTK turn each text value into its padded form and back, under
	/// one lock that all threads share. `groupLengths` as DCMTK's writer takes it (EGL_noChange for
	/// a dataset that holds no group length elements). DCMTK's condition; `bytes` holds only what
	/// was written when it is bad. May throw what DCMTK throws (out of memory).
	OFCondition writeExplicitLittleEndian(DcmDataset& dataset, E_GrpLenEncoding groupLengths, std::string& bytes);

	/// The top-level elements of `item` that `keep` accepts, in order, each written as the
	/// dataset's own write (writeExplicitLittleEndian with EGL_noChange) writes it, into `bytes`
	/// (replacing what it held): what a copy of those elements alone would write, without the
	/// copy. DCMTK's condition; may throw what DCMTK throws (out of memory).
	OFCondition writeElementsExplicitLittleEndian(DcmItem& item, std::function<bool(DcmObject&)> const& keep, std::string& bytes);

	/// What `dataset.calcElementLength(xfer, EET_ExplicitLength)` gives (the encoded length of the
	/// dataset), without having DCMTK convert each text already held in its DICOM form to that form
	/// (under the lock of a process-wide switch) to measure it.
	Uint32 encodedLength(DcmDataset& dataset, E_TransferSyntax xfer);

	/// Removes the NUL bytes that end text values (AE to UT, not UI, whose pad NUL is) in `item`
	/// and its sequence items: a reader that accepts an odd value length pads it with NUL, which
	/// is no character of any text VR and would be printed and written back. Bulk values that were
	/// left on disk are not loaded for it. Returns how many values changed; never throws.
	std::size_t stripTextNulPadding(DcmItem& item);

	/// DCMTK's `DcmFileFormat::convertToUTF8`, without setting up a converter (an iconv set-up,
	/// much of a small file's parse) where nothing is to be converted: a dataset that declares no
	/// character set, "ISO_IR 100" or "ISO_IR 192", whose items declare none of their own and
	/// whose text values (all in memory) hold no byte beyond ASCII, is only declared "ISO_IR 192",
	/// as DCMTK's conversion leaves it. Any other dataset goes to DCMTK.
	OFCondition convertToUtf8(DcmFileFormat& fileFormat);

	/// A digest of what `item` holds, to tell whether anything changed it between two moments:
	/// every element's tag and VR, the text of every text value (without its padding), the length
	/// of every other value and its bytes up to 64, and each sequence's items in order. Longer
	/// binary values and values left in their file count by their length alone, and are not
	/// loaded for it. Reads the item as any reader does (DCMTK moves its position); throws only
	/// for want of memory.
	std::uint64_t contentDigest(DcmItem& item);

	/// Writes user-given attributes into `item`: each sub-block names a sequence (keyword or
	/// "gggg,eeee") and adds one item filled from the block, recursively; each parameter names a
	/// non-sequence attribute and gives its value as text (an existing value is replaced).
	/// Unknown names and misplaced sequences are logged at Error (category "DICOM") and skipped;
	/// it never stops early and never throws. Does not consult `readOnlyTags`.
	void convertPropertiesToDataset(Properties const& properties, DcmItem& item);

	/// Lets DCMTK's DicomImage handle colour images: DCMTK's colour library registers them as it
	/// loads, and it is opened here on first use rather than with the plug-in, as few runs need it
	/// (previews, and DCMTK's lossy JPEG coding of colour images). Where it cannot be opened, one
	/// warning in category "DICOM"; greyscale images are unaffected. Safe from any thread.
	void openColourRendering();

	/// Renders one frame as an 8-bit image of 1 (monochrome) or 3 (RGB/YBR, delivered as RGB)
	/// interleaved channels: the first stored window, else the min/max window; colour is not
	/// windowed; PALETTE COLOR and other interpretations give null. Without `frame`, the
	/// Representative Frame Number (counted from 1) or else the middle frame n / 2 is used; the
	/// index is clamped to [0, n - 1]. With `cloneDataset` the rendering works on a deep copy, so
	/// DCMTK's pixel access cannot change `dataset` (it may decompress or load values otherwise).
	/// Null on any failure, logged in category "DICOM". Not for concurrent use on one dataset.
	std::unique_ptr<TypedImage<unsigned char>> generatePreview(DcmDataset& dataset, bool cloneDataset,
	                                                           std::optional<int> frame = std::nullopt);

	/// Sets DCMTK's global log level: host level n (0 Trace ... 6 Off) becomes 10000 * n, anything
	/// else INFO (20000). Process-wide; the last call wins; meant for one thread at a time. The
	/// first call also routes DCMTK's messages to the host's log (routeDcmLogToHost).
	void setDcmLogLevel(Log::Level level);

	/// As above, but while `profile` de-identifies (Relaxed, Strict) a level below Info is held at
	/// Info: DCMTK's Debug and Trace output shows dataset values (DIMSE messages, parsed and
	/// converted elements) before de-identification. The first time it holds a level back in a
	/// process it says so with one Warn line (category "DICOM").
	void setDcmLogLevel(Log::Level level, AnonymizationProfile profile);

	/// Once per process: DCMTK's messages (those at or above its log level) go to the host's log
	/// at Debug in category "DCMTK" instead of the console. Appenders added after (the plug-in's
	/// "dcmtk.log") are kept.
	void routeDcmLogToHost();

	/// DCMTK's CP 246 support is a process-wide switch read while a stream is parsed. Every parse
	/// the plug-in runs holds this lock shared; only the code that switches CP 246 support off for
	/// a retry holds it exclusively, so no parse of the plug-in ever runs without CP 246 support
	/// by accident. Never take it recursively (shared while already holding it): a waiting
	/// exclusive owner would deadlock the thread.
	std::shared_mutex& dcmParserMutex();
}
