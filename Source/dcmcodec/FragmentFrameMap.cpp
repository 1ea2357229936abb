/*
 * Assigns encapsulated fragments to frames. When the counts settle it, it uses one range for a
 * single frame or one fragment per frame. Otherwise it uses the fragments that start a code
 * stream, and if that gives no answer, the Basic Offset Table. Both fallbacks produce start
 * indices that rangesFrom turns into half-open ranges.
 */
#include <dcmcodec/FragmentFrameMap.h>

namespace DJ2K
{
namespace
{
std::vector<FragmentRange> rangesFrom(std::vector<std::size_t> const& starts, std::size_t fragments)
{
    std::vector<FragmentRange> ranges;
    for (std::size_t f = 0; f < starts.size(); ++f)
        ranges.push_back({starts[f], f + 1 < starts.size() ? starts[f + 1] : fragments});
    return ranges;
}

// Nothing when a fragment could not be read.
std::optional<std::vector<FragmentRange>> rangesByStarts(std::uint64_t frames, FragmentReader const& reader)
{
    if (!reader.startsFrame)
        return std::vector<FragmentRange>();
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < reader.lengths.size(); ++k)
    {
        std::optional<bool> const starting = reader.startsFrame(k);
        if (!starting)
            return std::nullopt;
        if (*starting)
            starts.push_back(k);
    }
    // front() is read only once the size has matched frames, which the caller keeps at 2 or more.
    if (starts.size() != frames || starts.front() != 0)
        return std::vector<FragmentRange>();
    return rangesFrom(starts, reader.lengths.size());
}

std::vector<FragmentRange> rangesByOffsetTable(std::uint64_t frames, FragmentReader const& reader)
{
    if (!reader.offsetTable)
        return {};
    std::optional<std::vector<std::uint8_t>> const table = reader.offsetTable();
    if (!table || table->size() != 4 * frames)
        return {};
    std::vector<std::uint64_t> positions(reader.lengths.size());
    std::uint64_t position = 0;
    for (std::size_t k = 0; k < reader.lengths.size(); ++k)
    {
        positions[k] = position;
        // Each fragment item takes an 8-byte header plus its length, so lengths {100, 50} give
        // offsets 0 and 108 from the first fragment.
        position += 8 + reader.lengths[k];
    }
    std::vector<std::size_t> starts;
    std::size_t k = 0;
    for (std::uint64_t f = 0; f < frames; ++f)
    {
        std::uint8_t const* entry = table->data() + 4 * f;
        // Each table entry is a little-endian 32-bit offset.
        std::uint64_t const offset = std::uint64_t(entry[0]) | std::uint64_t(entry[1]) << 8 | std::uint64_t(entry[2]) << 16 |
                                     std::uint64_t(entry[3]) << 24;
        while (k < positions.size() && positions[k] < offset)
            ++k;
        // The offset must fall exactly on a fragment that has not been used yet, and the first
        // entry must point to fragment 0. Because k advances after each match, the offsets must
        // strictly ascend.
        if (k >= positions.size() || positions[k] != offset || (f == 0 && k != 0))
            return {};
        starts.push_back(k++);
    }
    return rangesFrom(starts, reader.lengths.size());
}
} // namespace

std::vector<FragmentRange> mapFragmentsToFrames(std::uint64_t frames, FragmentReader const& reader, bool useOffsetTable)
{
    std::size_t const fragments = reader.lengths.size();
    if (frames == 0 || fragments == 0)
        return {};
    if (frames == 1)
        return {{0, fragments}};
    std::vector<FragmentRange> ranges;
    if (frames == fragments)
    {
        for (std::size_t k = 0; k < fragments; ++k)
            ranges.push_back({k, k + 1});
        return ranges;
    }
    // Here there are fewer fragments than frames, so no frame can get a fragment of its own.
    if (frames > fragments)
        return {};
    std::optional<std::vector<FragmentRange>> byStarts = rangesByStarts(frames, reader);
    if (!byStarts)
        return {};
    // The table is consulted only when the starts gave no answer, never after a failed read, and
    // only if useOffsetTable allows it.
    if (byStarts->empty() && useOffsetTable)
        return rangesByOffsetTable(frames, reader);
    return *byStarts;
}
} // namespace DJ2K
