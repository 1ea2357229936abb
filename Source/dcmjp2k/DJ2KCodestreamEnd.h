#pragma once

// Where a JPEG 2000 code stream ends. Its packets carry no checksum: OpenJPEG decodes a stream
// whose end was lost or overwritten into other values without a word, so the end-of-codestream
// marker (EOC) standing where the stream's own lengths say it ends is what tells the stream is
// whole. The loader's frame checks and this codec's decoder ask the same walk.

#include <cstddef>
#include <cstdint>
#include <string>

namespace DJ2K
{
/// The raw code stream in some bytes.
struct CodestreamBytes
{
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

/// The raw code stream of `data`: all of it when it starts with SOC and SIZ, the contents of the
/// contiguous code stream box (jp2c) when it is a JP2 file (the box cut to the bytes there are);
/// a null span when it is neither or its boxes are malformed.
CodestreamBytes rawCodestream(const std::uint8_t* data, std::size_t size);

/// The end of the code stream of `data` (raw or in a JP2 file), or why it has none.
struct CodestreamEnd
{
    /// Why the stream is not whole ("is cut short: ..."), empty when it is.
    std::string problem;
    /// The bytes of `data` a decoder is to read: a raw stream up to and with its EOC marker, a
    /// JP2 file whole; 0 with a problem.
    std::size_t length = 0;
    /// What of a whole stream a decoder does not decode, said as the rest of a sentence about
    /// the stream ("'s tile-part ..."); empty when it decodes all. A tile-part of Psot 0 is taken
    /// to be the last and to run to the end, so the tile-parts after one that is not are read as
    /// its data.
    std::string notDecoded;
    /// Of a raw stream whose last tile-part gives the length 0, when bytes other than padding (zero
    /// bytes) follow the EOC that ends it up to another EOC that ends `data` but for padding: the
    /// bytes up to and with that last EOC; 0 otherwise. Coded data cannot hold FF D9, so a whole
    /// stream ends at the first, and what follows it is not the stream's; but damage can put FF D9
    /// inside the tile-part's data, and then the stream runs on to the last.
    std::size_t lengthToLastEnd = 0;
    /// The stream read to that last EOC, said as the rest of a sentence about the stream ("'s last
    /// tile-part ..."); empty when lengthToLastEnd is 0.
    std::string endInsideData;
};

/// Walks the code stream of `data` to its end: the main header's marker segments by their
/// lengths, then each tile-part by the length its SOT segment gives (Psot), and a last tile-part
/// of Psot 0 up to the first EOC (FF D9) after its start-of-data marker (SOD), which coded data
/// cannot hold. The stream is whole when EOC stands where the walk ends; bytes after it are not
/// the stream's (decoders stop there too). A segment or tile-part that runs past the data, or a
/// length below its segment's least, is a problem. A start-of-tile-part marker (SOT) after the SOD
/// of a tile-part of Psot 0, which coded data cannot hold either, tells that more tile-parts
/// follow it (notDecoded); another EOC that ends the data, after more than padding, is where the
/// stream ends if damage put the first inside that tile-part's data (lengthToLastEnd), which only a
/// decode can tell. Reads nothing outside data[0, size).
CodestreamEnd findCodestreamEnd(const std::uint8_t* data, std::size_t size);
} // namespace DJ2K
