#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class DcmDataset;

namespace Tessaron::Dicom
{
	/// Checks of compressed frames made before they reach DCMTK's decoders, which loop for ever on
	/// some malformed JPEG headers and fill a cut-short RLE frame with zeros without saying so.
	/// Each check reads every byte at most a few times and allocates at most one frame's fragments;
	/// it never decodes. Thread-safe (no shared state).

	/// Why the encapsulated Pixel Data of `dataset` must not be decoded, or nothing. JPEG (every
	/// process) and JPEG-LS frames are walked by jpegStreamProblem; RLE frames by rleFrameProblem
	/// with Samples per Pixel x Bits Allocated / 8 segments of Rows x Columns bytes each. A frame
	/// is the fragments from one that starts with a JPEG start-of-image marker up to the next such
	/// fragment (JPEG, JPEG-LS), or one fragment (RLE; all fragments when `frames` is 1). RLE data
	/// whose fragments cannot be assigned to frames that way, other syntaxes and native data
	/// answer nothing. Reads Rows, Columns, Samples per Pixel and Bits Allocated of `dataset`.
	std::optional<std::string> encapsulatedFrameProblem(DcmDataset& dataset, std::uint64_t frames);

	/// Why one JPEG or JPEG-LS stream is malformed, or nothing: a marker segment whose length runs
	/// past the end of the stream or is below 2, a scan (SOS) or a TEM marker (on which DCMTK's
	/// decoder loops for ever) before any frame header (SOF), or a stream without frame header or
	/// scan. As a JPEG decoder does, fill bytes (0xFF runs) before a
	/// marker and stray bytes between segments are passed over, entropy-coded data are skipped up
	/// to the next marker (JPEG: 0xFF followed by neither 0x00 nor a restart marker; JPEG-LS: 0xFF
	/// followed by a byte of 0x80 or more), and nothing after the end-of-image marker is read.
	std::optional<std::string> jpegStreamProblem(std::uint8_t const* data, std::size_t size, bool jpegLs);

	/// Why one RLE frame decodes to fewer bytes than it must, or nothing: its 64-byte header
	/// must list at least `segments` segments, each starting inside the frame, and the PackBits
	/// runs of each must give at least `segmentBytes` bytes (a segment ends at the next one's
	/// offset or at the end of the frame).
	std::optional<std::string> rleFrameProblem(std::uint8_t const* data, std::size_t size, std::uint32_t segments,
	                                           std::uint64_t segmentBytes);
}
