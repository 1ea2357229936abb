#pragma once

#include <Dicom/EncapsulatedFrameCheck.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;
class DcmFileCache;
class DcmItem;
class DcmPixelSequence;

namespace Tessaron::Dicom
{
	/// The fragments of one frame of encapsulated Pixel Data, read out of their dataset into
	/// buffers of their own, with the attributes a decoder reads: decoded without the dataset, so
	/// that the frames of one dataset decode on several threads while the dataset is read by one.
	struct CompressedFrame
	{
		CompressedFrame();
		CompressedFrame(CompressedFrame&&) noexcept;
		CompressedFrame& operator=(CompressedFrame&&) noexcept;
		~CompressedFrame();

		E_TransferSyntax xfer = EXS_Unknown;
		std::uint64_t frame = 0;          ///< 0-based
		std::uint64_t frames = 1;         ///< of the dataset
		std::uint64_t firstFragment = 0;  ///< 0-based, the offset table not counted
		/// An empty offset table, then the frame's fragments read into one, in memory: a code
		/// stream may be split anywhere between fragments, and DCMTK's frame decoders read the
		/// frame header (JPEG) or the segment table (RLE) from the first fragment alone.
		std::unique_ptr<DcmPixelSequence> fragments;
		/// Rows, Columns, samples, bits, sign, photometric interpretation, planar configuration and
		/// SOP class of the dataset, as one frame.
		std::unique_ptr<DcmItem> header;
		std::optional<DeclaredFrame> declared;
	};

	/// The encapsulated Pixel Data of one dataset, read frame by frame without loading a fragment
	/// left in its file into its element (a fragment in memory is copied). Which fragments make up
	/// which frame is told by the plug-in's one fragment map (DJ2K::mapFragmentsToFrames, which
	/// the whole-dataset decoders of JPEG 2000 and JPEG-LS ask too), a fragment starting a code
	/// stream as EncapsulatedFrameCheck's startsFrame says, an RLE frame as its startsRleFrame
	/// says. Not thread-safe: the dataset is read on every call, so the calls for one dataset are
	/// made under one lock, the dataset's (decodeFrame runs outside).
	class EncapsulatedFrames
	{
	public:
		/// The `frames` frames of `dataset`, which must outlive this object.
		EncapsulatedFrames(DcmDataset& dataset, std::uint64_t frames);
		~EncapsulatedFrames();
		EncapsulatedFrames(EncapsulatedFrames const&) = delete;
		EncapsulatedFrames& operator=(EncapsulatedFrames const&) = delete;

		/// Reads the fragments of frame `frame` (0-based) into `into` (through `file`, the reading
		/// thread's open file, when given): why not, naming the Pixel Data and its file when the file
		/// changed before or while the fragments were read.
		std::optional<std::string> read(std::uint64_t frame, DcmFileCache* file, CompressedFrame& into);

	private:
		/// Finds the fragments and the frames they make up, once; why not.
		std::optional<std::string> map(DcmFileCache* file);

		DcmDataset& m_dataset;
		std::uint64_t m_frames;
		E_TransferSyntax m_xfer = EXS_Unknown;
		DcmPixelSequence* m_sequence = nullptr;
		/// Per frame, its first fragment and the one after its last (0-based, the table not counted).
		std::vector<std::pair<std::size_t, std::size_t>> m_ranges;
		std::unique_ptr<DcmItem> m_header;
		std::optional<DeclaredFrame> m_declared;
		bool m_mapped = false;
		std::optional<std::string> m_mapProblem;
	};

	/// What the decoder of one frame said besides its samples.
	struct FrameDecodeNotes
	{
		/// The photometric interpretation of the decoded samples, as the decoder reports it.
		std::string colorModel;
		/// The codec's own words about damage it decoded over (the image holds what it made of
		/// the stream), in the order it said them.
		std::vector<std::string> warnings;
		/// The NEAR of a JPEG-LS stream: above 0, its values differ from the original ones by up
		/// to that much, whatever the transfer syntax says.
		int nearLossless = 0;
	};

	/// Bytes one decoded frame of `frame` takes (Rows x Columns x Samples per Pixel x Bits
	/// Allocated / 8); nothing when that is not known or exceeds 4 GiB.
	std::optional<std::uint64_t> decodedFrameBytes(CompressedFrame const& frame);

	/// Decodes `frame` into `buffer` of decodedFrameBytes bytes: its code stream is checked against
	/// the frame header first (frameStreamProblem), then decoded by the codec DCMTK lists for its
	/// transfer syntax, the plug-in's JPEG 2000 decoder with at most `codecThreads` threads of its
	/// own. The samples are those DCMTK's whole-dataset decode gives: JPEG samples of 8 bits in a
	/// 16-bit allocation are widened, and signed JPEG samples of a precision below Bits Stored are
	/// sign-extended from it (that decode lowers Bits Stored to the precision). A JPEG stream that
	/// ends before its image does is refused; the codec's other warnings, and a JPEG-LS stream's
	/// NEAR, go to `notes`. Why not
	/// (naming the frame in a dataset of several); thread-safe.
	std::optional<std::string> decodeFrame(CompressedFrame& frame, std::uint8_t* buffer, std::uint64_t size, unsigned codecThreads,
	                                       FrameDecodeNotes& notes);
}
