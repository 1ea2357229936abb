/*
 * Finds where a JPEG 2000 code stream ends and whether it is whole, for a raw stream or one held
 * in a JP2 file. rawCodestream strips a JP2 file down to the contents of its jp2c box, or passes a
 * raw stream through unchanged. findCodestreamEnd hands those bytes to rawCodestreamEnd. That
 * walks the main header's segments with passSegments, then hops from tile-part to tile-part by
 * Psot until an EOC stands where it lands. A tile-part of Psot 0 goes to endOfOpenTilePart, which
 * searches for the EOC and for signs of further tile-parts or a second EOC. Every failure comes
 * back as a sentence fragment in CodestreamEnd::problem, with length 0.
 */
#include <dcmjp2k/DJ2KCodestreamEnd.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace DJ2K
{
namespace
{
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfTilePart = 0x90; // SOT
constexpr std::uint8_t kStartOfData = 0x93;     // SOD
constexpr std::uint8_t kEndOfCodestream = 0xD9; // EOC
// The 2 marker bytes plus the 10 that Lsot gives; rawCodestreamEnd reads Psot from bytes 6 to 9 of
// it.
constexpr std::size_t kTilePartHeader = 12;     // SOT marker and its segment of 10 bytes

// Reads `bytes` bytes, most significant first; callers pass 2, 4 or 8, so the result cannot
// overflow. E.g. {0x01, 0x02} gives 258.
std::uint64_t bigEndian(const std::uint8_t* p, std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < bytes; ++k)
        value = value << 8 | p[k];
    return value;
}

// True only when the data opens with the fixed 12-byte JP2 signature box; shorter data is never
// JP2.
bool startsJp2(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::uint8_t signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    return size >= sizeof(signature) && std::equal(std::begin(signature), std::end(signature), data);
}

bool startsRaw(const std::uint8_t* data, std::size_t size)
{
    return size >= 4 && data[0] == kMarker && data[1] == 0x4F && data[2] == kMarker && data[3] == 0x51; // SOC, SIZ
}

// Checks that FF `code` stands at `pos`, and gives false when fewer than two bytes are left, so no
// byte past size is read; callers keep pos at or below size.
bool isMarker(const std::uint8_t* data, std::size_t size, std::size_t pos, std::uint8_t code)
{
    return size - pos >= 2 && data[pos] == kMarker && data[pos + 1] == code;
}

// Formats a marker code as four hex digits for the messages, e.g. 0x52 gives FF52.
std::string hex(std::uint8_t code)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("FF") + digits[code >> 4] + digits[code & 0x0F];
}

// Passes over the marker segments from `pos` up to the first marker of `stops` (or the end of
// the data, for the caller to judge); why a segment cannot be passed over, else empty.
std::string passSegments(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                         std::initializer_list<std::uint8_t> stops)
{
    // Each segment is FF and a code, then a 2-byte length that counts itself but not the marker,
    // then its body. When fewer than two bytes are left, the walk ends with no problem, and the
    // caller finds that no stop marker is there.
    while (size - pos >= 2)
    {
        if (data[pos] != kMarker)
            return "is malformed: it holds no marker at byte " + std::to_string(pos) + " of a header";
        const std::uint8_t code = data[pos + 1];
        // A stop marker is left at `pos`, not passed, so the caller can test which one it is.
        if (std::find(stops.begin(), stops.end(), code) != stops.end())
            return {};
        if (size - pos < 4)
            return "is cut short: the marker " + hex(code) + " at byte " + std::to_string(pos) +
                   " has no room for its length";
        const std::uint64_t length = bigEndian(data + pos + 2, 2);
        // The length includes its own two bytes, so a value below 2 cannot be.
        if (length < 2)
            return "is malformed: the segment of marker " + hex(code) + " at byte " + std::to_string(pos) +
                   " gives the impossible length " + std::to_string(length);
        // Written as size - pos - 2 so it cannot wrap, since size - pos is at least 4 here.
        if (length > size - pos - 2)
            return "is cut short: the segment of marker " + hex(code) + " at byte " + std::to_string(pos) + " (" +
                   std::to_string(length + 2) + " bytes) runs past the end of the stream (" + std::to_string(size) +
                   " bytes)";
        // E.g. a segment at byte 2 with length 41 moves pos to 45, where the next marker must
        // stand.
        pos += 2 + static_cast<std::size_t>(length);
    }
    return {};
}

std::string noEndMarker(std::size_t pos, std::size_t size)
{
    return "is cut short or overwritten: it does not end with the end-of-codestream marker (FFD9) where its last "
           "tile-part ends (byte " +
           std::to_string(pos) + " of " + std::to_string(size) + ")";
}

// Where `data` ends, but for padding (zero bytes), with an EOC that starts at `from` or later:
// the bytes up to and with that EOC; 0 when it does not.
std::size_t lastEndFrom(const std::uint8_t* data, std::size_t size, std::size_t from)
{
    std::size_t last = size;
    // Strips trailing zero bytes, but never below `from`; when only zeros follow `from`, last
    // equals from and the result is 0.
    while (last > from && data[last - 1] == 0)
        --last;
    // E.g. size 20 ending FF D9 00 00 with from 10 gives 18; if the two bytes before the zeros are
    // not FF D9, it gives 0.
    return last - from >= 2 && isMarker(data, size, last - 2, kEndOfCodestream) ? last : 0;
}

// The end of a last tile-part of Psot 0 starting at `pos`: after the first EOC past its SOD.
CodestreamEnd endOfOpenTilePart(const std::uint8_t* data, std::size_t size, std::size_t pos)
{
    // Passes the 12 SOT bytes, then the tile-part header's segments up to SOD.
    std::size_t at = pos + kTilePartHeader;
    if (std::string problem = passSegments(data, size, at, {kStartOfData}); !problem.empty())
        return {problem, 0};
    if (!isMarker(data, size, at, kStartOfData))
        return {"is cut short: the tile-part at byte " + std::to_string(pos) + " holds no start of data (SOD)", 0};
    static constexpr std::uint8_t eoc[] = {kMarker, kEndOfCodestream};
    // Starts just past SOD. Coded data cannot hold FF D9, so the first one found ends the stream.
    const std::uint8_t* const end = std::search(data + at + 2, data + size, std::begin(eoc), std::end(eoc));
    if (end == data + size)
        return {"is cut short or overwritten: its last tile-part (at byte " + std::to_string(pos) +
                    ", which runs to the end-of-codestream marker) holds no end-of-codestream marker (FFD9)",
                0};
    // The length counts through both EOC bytes.
    CodestreamEnd found{{}, static_cast<std::size_t>(end - data) + 2, {}};
    static constexpr std::uint8_t sot[] = {kMarker, kStartOfTilePart};
    // Any SOT between SOD and that EOC means another tile-part lies inside what this one is read
    // as.
    const std::uint8_t* const next = std::search(data + at + 2, end, std::begin(sot), std::end(sot));
    if (next != end)
        found.notDecoded = "'s tile-part at byte " + std::to_string(pos) +
                           " gives the length 0, which only the last tile-part may, yet more tile-parts follow it (from byte " +
                           std::to_string(next - data) + "): they are read as its data, so what they hold is not decoded";
    // Looks for another EOC that ends the data, but for zeros, after the first one; it is 0 when
    // only padding follows the first.
    if (const std::size_t last = lastEndFrom(data, size, found.length); last != 0)
    {
        found.lengthToLastEnd = last;
        found.endInsideData = "'s last tile-part (at byte " + std::to_string(pos) +
                              ") gives the length 0 and holds an end-of-codestream marker (FFD9) inside its data (at byte " +
                              std::to_string(found.length - 2) + "), with coded data after it: it is read up to the "
                              "end-of-codestream marker at byte " + std::to_string(last - 2);
    }
    return found;
}

CodestreamEnd rawCodestreamEnd(const std::uint8_t* data, std::size_t size)
{
    if (!startsRaw(data, size))
        return {"is malformed: it starts with no code stream header (SOC, SIZ)", 0};
    // Starts after the 2-byte SOC, at SIZ.
    std::size_t pos = 2;
    if (std::string problem = passSegments(data, size, pos, {kStartOfTilePart, kEndOfCodestream}); !problem.empty())
        return {problem, 0};
    // passSegments stopped because fewer than two bytes remain, so neither SOT nor EOC was found.
    if (size - pos < 2)
        return {"is cut short: its main header runs to the end of the stream (" + std::to_string(size) + " bytes)", 0};
    // An EOC right after the main header is accepted, which gives a stream with no tile-parts.
    while (!isMarker(data, size, pos, kEndOfCodestream))
    {
        if (!isMarker(data, size, pos, kStartOfTilePart))
            return {noEndMarker(pos, size), 0};
        if (size - pos < kTilePartHeader)
            return {"is cut short: the tile-part header (SOT) at byte " + std::to_string(pos) +
                        " runs past the end of the stream (" + std::to_string(size) + " bytes)",
                    0};
        const std::uint64_t sotLength = bigEndian(data + pos + 2, 2);
        if (sotLength != kTilePartHeader - 2)
            return {"is malformed: the tile-part header (SOT) at byte " + std::to_string(pos) + " gives the length " +
                        std::to_string(sotLength) + ", not 10",
                    0};
        const std::uint64_t tilePart = bigEndian(data + pos + 6, 4); // Psot
        if (tilePart == 0)
            return endOfOpenTilePart(data, size, pos);
        // A tile-part with a Psot must hold at least its 12 header bytes plus the 2 of SOD, which
        // makes 14.
        if (tilePart < kTilePartHeader + 2)
            return {"is malformed: the tile-part at byte " + std::to_string(pos) + " gives the impossible length " +
                        std::to_string(tilePart),
                    0};
        if (tilePart > size - pos)
            return {"is cut short: the tile-part at byte " + std::to_string(pos) + " (" + std::to_string(tilePart) +
                        " bytes) runs past the end of the stream (" + std::to_string(size) + " bytes)",
                    0};
        // E.g. a tile-part at byte 100 with Psot 500 moves pos to 600, where the next SOT or EOC
        // must stand.
        pos += static_cast<std::size_t>(tilePart);
    }
    // The length counts through EOC; bytes after it are not counted.
    return {{}, pos + 2};
}
} // namespace

CodestreamBytes rawCodestream(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr)
        return {};
    // A raw stream is returned as it is.
    if (startsRaw(data, size))
        return {data, size};
    if (!startsJp2(data, size))
        return {};
    std::size_t pos = 0;
    // Each JP2 box needs at least 8 bytes: a 4-byte length (LBox) and a 4-byte type.
    while (size - pos >= 8)
    {
        std::uint64_t length = bigEndian(data + pos, 4);
        std::size_t header = 8;
        // LBox 1 means an 8-byte length follows the type, and the header is then 16 bytes.
        if (length == 1)
        {
            if (size - pos < 16)
                return {};
            length = bigEndian(data + pos + 8, 8);
            header = 16;
        }
        else if (length == 0)
            length = size - pos; // the last box runs to the end
        // A box shorter than its own header is impossible, and pos would not move forward.
        if (length < header)
            return {};
        if (std::equal(data + pos + 4, data + pos + 8, "jp2c"))
            return {data + pos + header, static_cast<std::size_t>(std::min<std::uint64_t>(length, size - pos)) - header};
        // Any other box that runs past the data makes the file malformed.
        if (length > size - pos)
            return {};
        pos += static_cast<std::size_t>(length);
    }
    return {};
}

CodestreamEnd findCodestreamEnd(const std::uint8_t* data, std::size_t size)
{
    const CodestreamBytes stream = rawCodestream(data, size);
    if (stream.data == nullptr)
        return {"is malformed: it starts with neither a code stream (SOC, SIZ) nor a JP2 file holding one", 0};
    CodestreamEnd end = rawCodestreamEnd(stream.data, stream.size);
    // stream.data differs from data only when the stream came from a jp2c box.
    if (end.problem.empty() && stream.data != data)
    {
        // A decoder reads a JP2 file whole, its code stream box to the box's end.
        end.length = size;
        // The last-EOC alternative speaks of where a raw stream ends, so it is dropped when the
        // file is read whole; notDecoded is kept.
        end.lengthToLastEnd = 0;
        end.endInsideData.clear();
    }
    return end;
}
} // namespace DJ2K
