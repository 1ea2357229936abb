#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;

namespace Tessaron::Dicom
{
	/// Checks of compressed frames made before they reach DCMTK's decoders, which loop for ever on
	/// some malformed JPEG headers, fill a cut-short RLE frame or a JPEG frame smaller than Rows x
	/// Columns with zeros without saying so, and allocate the whole declared frame before they
	/// compare it with the code stream. Each check reads every byte at most a few times and
	/// allocates at most one frame's fragments; it never decodes. Thread-safe (no shared state).

	/// What the frame header of one code stream says about the image it holds.
	struct CodeStreamImage
	{
		std::uint64_t width = 0;
		std::uint64_t height = 0;
		std::uint32_t components = 0;
		std::uint32_t precision = 0;  ///< bits per sample; JPEG 2000: the most of any component
	};

	/// The bytes of one fragment.
	struct FragmentBytes
	{
		std::uint8_t const* data = nullptr;
		std::size_t size = 0;
	};

	/// The image that the first frame header (SOF; JPEG-LS: SOF55 or SOF57, with the width and
	/// height of an LSE segment of ID 4 before the first scan in its place) of one JPEG or JPEG-LS
	/// stream describes; nothing when jpegStreamProblem finds the stream malformed.
	std::optional<CodeStreamImage> jpegStreamImage(std::uint8_t const* data, std::size_t size, bool jpegLs);

	/// The image that the SIZ segment of one JPEG 2000 code stream describes (width Xsiz - XOsiz,
	/// height Ysiz - YOsiz, Csiz components), also inside the contiguous code stream box of a JP2
	/// file; nothing when the stream starts with neither, or its SIZ segment is cut short, lists
	/// no component or describes no pixel.
	std::optional<CodeStreamImage> jpeg2000StreamImage(std::uint8_t const* data, std::size_t size);

	/// The kinds of code stream whose frame headers are compared with the dataset.
	enum class CodeStream
	{
		Jpeg,
		JpegLs,
		Jpeg2000
	};

	/// What the image pixel attributes of a dataset declare for each frame.
	struct DeclaredFrame
	{
		std::uint32_t rows = 0;
		std::uint32_t columns = 0;
		std::uint32_t samplesPerPixel = 1;
		std::uint32_t bitsAllocated = 0;  ///< 0: not known, the precision is left unchecked
	};

	/// Why `image`, read from a frame header of a `kind` code stream, is not the frame `declared`,
	/// or nothing. Width, height and components must be equal. The precision may differ from Bits
	/// Stored either way (a lossless stream of 12-bit data may carry 16 bits; DCMTK's JPEG decoder
	/// lowers Bits Stored to a smaller precision), but must not exceed Bits Allocated; JPEG-LS
	/// samples of 8 bits or fewer need Bits Allocated 8 (as DCMTK's JPEG-LS decoder demands).
	std::optional<std::string> codeStreamMismatch(CodeStreamImage const& image, CodeStream kind, DeclaredFrame const& declared);

	/// Whether a fragment that starts with `start` (its first 12 bytes suffice) starts a frame of a
	/// `xfer` code stream: a JPEG start-of-image marker (JPEG, JPEG-LS), a JPEG 2000 code stream or
	/// JP2 signature (JPEG 2000); false for other syntaxes.
	bool startsFrame(E_TransferSyntax xfer, FragmentBytes const& start);

	/// The frame that Rows, Columns, Samples per Pixel and Bits Allocated of `dataset` declare;
	/// nothing without Rows or Columns (the image pixel module names what is missing).
	std::optional<DeclaredFrame> declaredFrameOf(DcmDataset& dataset);

	/// Why frame `frame` (0-based) of encapsulated Pixel Data in transfer syntax `xfer`, made of
	/// `fragments`, the first of which is fragment `firstFragment` (0-based, the offset table not
	/// counted), must not be decoded: JPEG (every process) and JPEG-LS frames are walked by
	/// jpegStreamProblem, RLE frames by rleFrameProblem with rleSegments segments of Rows x
	/// Columns bytes each, a JPEG 2000 code stream must be whole (DJ2K::findCodestreamEnd, the
	/// walk the JPEG 2000 decoder makes too; bytes after its end are passed over), and the image each JPEG, JPEG-LS and JPEG 2000 frame header
	/// describes must be the one declared (codeStreamMismatch); nothing for other syntaxes, and
	/// for an empty JPEG, JPEG-LS or JPEG 2000 frame (the decoder's to report). The image the
	/// frame header describes goes to `image`, when given, as far as it was read.
	std::optional<std::string> frameStreamProblem(E_TransferSyntax xfer, std::optional<DeclaredFrame> const& declared,
	                                              std::uint64_t frame, std::uint64_t firstFragment,
	                                              std::vector<FragmentBytes> const& fragments, CodeStreamImage* image = nullptr);

	/// Why one JPEG or JPEG-LS stream is malformed, or nothing: a marker segment whose length runs
	/// past the end of the stream or is below 2, a scan (SOS) or a TEM marker (on which DCMTK's
	/// decoder loops for ever) before any frame header (SOF), or a stream without frame header or
	/// scan. As a JPEG decoder does, fill bytes (0xFF runs) before a
	/// marker and stray bytes between segments are passed over, entropy-coded data are skipped up
	/// to the next marker (JPEG: 0xFF followed by neither 0x00 nor a restart marker; JPEG-LS: 0xFF
	/// followed by a byte of 0x80 or more), and nothing after the end-of-image marker is read.
	std::optional<std::string> jpegStreamProblem(std::uint8_t const* data, std::size_t size, bool jpegLs);

	/// The segments an RLE frame of `declared` holds: one per byte of a sample (Samples per Pixel x
	/// Bits Allocated / 8); 0 when Bits Allocated is not known or not a whole number of bytes.
	std::uint32_t rleSegments(DeclaredFrame const& declared);

	/// Whether `start`, the first bytes of a fragment (64 suffice), is the header of an RLE frame
	/// of `segments` segments whose fragments hold `available` bytes from there to the end of the
	/// Pixel Data: it lists exactly `segments` segments, the first at byte 64, each one after the
	/// one before and inside the data, and the unused offsets are zero. So strict because it is
	/// taken for a frame's start where the frames are split over fragments without an offset
	/// table: a header that is not one must make a count of frames that does not fit.
	bool startsRleFrame(FragmentBytes const& start, std::uint32_t segments, std::uint64_t available);

	/// Why one RLE frame decodes to other than `segments` segments of `rows` x `columns` bytes, or
	/// nothing: its 64-byte header must list at least `segments` segments (and 15 at most), each
	/// starting inside the frame, and the PackBits runs of each must give at least `rows` x
	/// `columns` bytes (a segment ends at the next one's offset or at the end of the frame). A
	/// segment's excess of fewer bytes than a row and than a column (and the pad byte of an odd
	/// count) is passed over, as DCMTK's and GDCM's decoders do; more is refused although DCMTK
	/// decodes it: it lays the surplus into the following rows, so Rows or Columns smaller than
	/// the stream's shear the image without a word.
	std::optional<std::string> rleFrameProblem(std::uint8_t const* data, std::size_t size, std::uint32_t segments,
	                                           std::uint32_t rows, std::uint32_t columns);
}
