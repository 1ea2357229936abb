#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class DcmInputStream;

namespace Tessaron::Dicom::Utils
{
	class OpenedFile;

	/// Deepest sequence nesting a stream may have to be handed to DCMTK. DCMTK's parser, its
	/// destructors and every walk over a dataset recurse once per level, so a deeper stream
	/// (16 bytes make a level) would overflow the stack of the thread that reads it. DICOM sets no
	/// limit; SR trees of real documents stay below 20 levels, and 32 is already told as a defect.
	constexpr int maxParsedSequenceNesting = 256;

	/// Default of `StreamBounds::maxInflatedBytes`: the most a deflated dataset may inflate to,
	/// whatever the image it declares.
	constexpr std::uint64_t defaultMaxInflatedBytes = std::uint64_t(2) << 30;

	/// Room a deflated dataset gets beyond its declared image (Rows x Columns x Samples per Pixel x
	/// Bits Allocated / 8 x Number of Frames) for all its other attributes.
	constexpr std::uint64_t inflatedBytesBeyondImage = std::uint64_t(64) << 20;

	/// What a stream must keep to be parsed.
	struct StreamBounds
	{
		int maxNesting = maxParsedSequenceNesting;
		/// A deflated dataset inflates to at most this many bytes, and to at most its declared
		/// image plus `inflatedBytesBeyondImage` when it declares Rows and Columns.
		std::uint64_t maxInflatedBytes = defaultMaxInflatedBytes;
	};

	/// The VR an explicit VR header names with these two bytes, as `DcmVR(name)` gives it: that
	/// compares the name with every VR DCMTK knows, and the headers of a stream name a few VRs
	/// thousands of times. Names of two capitals come from a table made once; any other is
	/// looked up as DCMTK does. Safe on any thread.
	DcmVR vrOfName(unsigned char first, unsigned char second);

	/// Checks a DICOM stream against `bounds` before DCMTK parses it, by one forward walk over its
	/// element, sequence and item headers: preamble and meta header as DCMTK reads them, explicit or
	/// implicit VR, either byte order, defined and undefined lengths, deflated datasets (inflated on
	/// the way, never held). Values are skipped, nothing is allocated for them; the walk takes no
	/// stack per level. Where the headers cannot be followed (DCMTK would fail there or read them
	/// otherwise), every item tag in the rest of the enclosing value counts as one more level.
	/// `datasetXfer` EXS_Unknown means a whole file (preamble and meta header detected); another
	/// value a bare dataset in that transfer syntax. Reads DCMTK's CP 246 switch, as a parse does:
	/// call it where the parse runs, under the same lock. EC_Normal, or an error whose text says
	/// which bound the stream exceeds; a stream that merely ends early passes (the parse tells).
	/// `size`, the bytes of the stream when known, lets values running past the end count as not
	/// followed. Never throws.
	OFCondition checkStreamBounds(DcmInputStream& stream, StreamBounds const& bounds, E_TransferSyntax datasetXfer = EXS_Unknown,
	                              std::optional<std::uint64_t> size = std::nullopt);
	/// The same over a file, read through a window of its bytes (its many small header reads are
	/// copies, its skips additions); an unreadable file passes (its parse tells).
	OFCondition checkFileBounds(std::string const& path, StreamBounds const& bounds = {});
	/// The same over a file already opened, from its start (the parse may read it after).
	OFCondition checkFileBounds(OpenedFile const& file, StreamBounds const& bounds = {});
	/// What `checkHeaderBounds` found.
	struct HeaderBounds
	{
		OFCondition condition = EC_Normal;
		/// The file is deflated and the walk stopped at its top-level Pixel Data (of a defined
		/// length within the inflated cap): the pixel value and what follows it were not walked.
		bool deflatedPixelDataFollows = false;
	};
	/// As `checkFileBounds`, but a deflated file is walked only up to its top-level Pixel Data, so
	/// that its pixels are inflated once, when they are read; whoever reads past them checks what
	/// follows them.
	HeaderBounds checkHeaderBounds(OpenedFile const& file, StreamBounds const& bounds = {});
	/// The same over bytes in memory.
	OFCondition checkMemoryBounds(void const* data, std::size_t size, StreamBounds const& bounds = {},
	                              E_TransferSyntax datasetXfer = EXS_Unknown);
}
