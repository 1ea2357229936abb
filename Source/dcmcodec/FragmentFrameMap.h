#pragma once

// Which fragments of encapsulated Pixel Data make up which frame. The one map of the plug-in:
// the loader's frame-by-frame decode and the whole-dataset decodes of the JPEG 2000 and JPEG-LS
// decoders (saving, transcoding) all ask it, so that a file gives the same frames on every road.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace DJ2K
{
/// The fragments of one frame: from `first` to before `end`, 0-based, the offset table not counted.
struct FragmentRange
{
    std::size_t first = 0;
    std::size_t end = 0;
};

/// What the map reads of the fragments, from wherever the caller keeps them (a fragment may be
/// left in its file). A reader that cannot read answers nothing and keeps its reason itself.
struct FragmentReader
{
    /// The length of every fragment, the offset table not counted.
    std::vector<std::uint64_t> lengths;
    /// Whether fragment k starts a frame's code stream (by its signature; an RLE frame by its
    /// header); null where that cannot be told.
    std::function<std::optional<bool>(std::size_t k)> startsFrame;
    /// The bytes of the Basic Offset Table.
    std::function<std::optional<std::vector<std::uint8_t>>()> offsetTable;
};

/// The fragments of each of `frames` frames: all of them for one frame; one each when there are
/// as many as frames; else the fragments from one that starts a code stream up to the next, when
/// exactly `frames` of them start one and the first does (a decoder of the whole dataset reads
/// the streams one after another, whatever the table says); else, unless `useOffsetTable` is
/// false, by the Basic Offset Table, when it has one entry per frame, each at the start of a
/// fragment, the first at the first and in ascending order. Empty when none of these assigns
/// them, or when the reader could not read.
std::vector<FragmentRange> mapFragmentsToFrames(std::uint64_t frames, FragmentReader const& reader, bool useOffsetTable = true);
} // namespace DJ2K
