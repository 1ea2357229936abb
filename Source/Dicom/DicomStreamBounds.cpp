#include <Dicom/DicomStreamBounds.h>

#include <Dicom/DicomOpenedFile.h>

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		constexpr std::uint64_t undefinedEnd = std::numeric_limits<std::uint64_t>::max();
		constexpr std::uint32_t undefinedLength = 0xffffffffu;

		constexpr std::uint16_t itemGroup = 0xfffe;
		constexpr std::uint16_t item = 0xe000;
		constexpr std::uint16_t itemDelimitation = 0xe00d;
		constexpr std::uint16_t sequenceDelimitation = 0xe0dd;

		struct Encoding
		{
			bool explicitVr = true;
			bool bigEndian = false;
		};

		constexpr Encoding implicitLittle{false, false};

		struct Tag
		{
			std::uint16_t group = 0;
			std::uint16_t element = 0;
			bool is(std::uint16_t g, std::uint16_t e) const { return group == g && element == e; }
		};

		/// What a frame of the walk holds: the attributes of a dataset or an item, the items of a
		/// sequence, or the fragments of encapsulated pixel data (which DCMTK never parses).
		enum class Content
		{
			Attributes,
			Items,
			Fragments
		};

		struct Frame
		{
			Content content;
			Encoding encoding;
			std::uint64_t end;    // its own, undefinedEnd for an undefined length
			std::uint64_t limit;  // where the innermost value of defined length around it ends
		};

		/// Thrown inside the walk only: the stream exceeds a bound.
		struct Exceeded
		{
			std::string reason;
		};

		/// The walk over one stream; positions count the bytes DCMTK would read (inflated ones
		/// behind a deflate filter).
		class Walk
		{
		public:
			/// `size`: the bytes of the stream, when known. `stopAtDeflatedPixels`: a deflated dataset
			/// is walked up to its top-level Pixel Data, whose length is checked, and no further.
			Walk(DcmInputStream& stream, StreamBounds const& bounds, std::optional<std::uint64_t> size, bool stopAtDeflatedPixels = false)
			    : m_stream(stream)
			    , m_bounds(bounds)
			    , m_size(size)
			    , m_stopAtDeflatedPixels(stopAtDeflatedPixels)
			{
			}

			/// Whether the walk stopped at the top-level Pixel Data of a deflated dataset.
			bool stoppedAtDeflatedPixels() const { return m_stoppedAtDeflatedPixels; }

			void run(E_TransferSyntax datasetXfer)
			{
				Encoding encoding;
				if (datasetXfer == EXS_Unknown)
				{
					std::optional<Encoding> const fromMeta = readPreambleAndMeta();
					if (m_finished)
						return;
					encoding = fromMeta ? *fromMeta : detectEncoding();
				}
				else
				{
					DcmXfer const xfer(datasetXfer);
					encoding = Encoding{xfer.isExplicitVR() != OFFalse, xfer.isBigEndian() != OFFalse};
				}
				walkDataset(encoding);
			}

		private:
			// --- reading -------------------------------------------------------------------------

			/// Up to `count` bytes from the stream, fewer only at its end.
			std::size_t readFromStream(void* into, std::size_t count)
			{
				std::size_t done = 0;
				while (done < count && !m_stream.eos())
				{
					offile_off_t const got = m_stream.read(static_cast<char*>(into) + done, static_cast<offile_off_t>(count - done));
					if (got <= 0)
						break;
					done += static_cast<std::size_t>(got);
				}
				return done;
			}

			std::size_t read(void* into, std::size_t count)
			{
				std::size_t const done = readFromStream(into, count);
				m_position += done;
				checkInflated();
				return done;
			}

			std::uint64_t skip(std::uint64_t count)
			{
				std::uint64_t done = 0;
				while (done < count && !m_stream.eos())
				{
					std::uint64_t const step = std::min<std::uint64_t>(count - done, std::uint64_t(1) << 30);
					offile_off_t const got = m_stream.skip(static_cast<offile_off_t>(step));
					if (got <= 0)
						break;
					done += static_cast<std::uint64_t>(got);
					m_position += static_cast<std::uint64_t>(got);
					checkInflated();
				}
				return done;
			}

			/// The next `count` bytes, left in the stream (DCMTK keeps at least 1 KB for putting back).
			std::size_t peek(void* into, std::size_t count)
			{
				m_stream.mark();
				std::size_t const done = readFromStream(into, count);
				m_stream.putback();
				return done;
			}

			static std::uint16_t word(unsigned char const* bytes, Encoding encoding)
			{
				return encoding.bigEndian ? static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1])
				                          : static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
			}

			static std::uint32_t doubleWord(unsigned char const* bytes, Encoding encoding)
			{
				std::uint32_t const first = word(bytes, encoding);
				std::uint32_t const second = word(bytes + 2, encoding);
				return encoding.bigEndian ? (first << 16) | second : first | (second << 16);
			}

			static Tag tagOf(unsigned char const* bytes, Encoding encoding) { return Tag{word(bytes, encoding), word(bytes + 2, encoding)}; }

			bool fitsStream(std::uint64_t length) const { return !m_size || (m_position <= *m_size && length <= *m_size - m_position); }

			bool startsWithItem(std::uint64_t length, Encoding encoding)
			{
				unsigned char bytes[4];
				return length >= 8 && peek(bytes, 4) == 4 && tagOf(bytes, encoding).is(itemGroup, item);
			}

			// --- bounds --------------------------------------------------------------------------

			void checkInflated()
			{
				if (!m_inflating)
					return;
				std::uint64_t const cap = inflatedCap();
				if (m_position - m_inflatedStart > cap)
					throw Exceeded{fmt::format("the deflated dataset inflates to more than {} bytes", cap)};
			}

			/// Refuses a value that would take the inflated dataset beyond its cap before inflating it.
			void checkInflatedValue(std::uint64_t length)
			{
				if (!m_inflating)
					return;
				std::uint64_t const cap = inflatedCap();
				if (m_position - m_inflatedStart + length > cap)
					throw Exceeded{fmt::format("the deflated dataset inflates to more than {} bytes", cap)};
			}

			std::uint64_t inflatedCap() const
			{
				std::uint64_t cap = m_bounds.maxInflatedBytes;
				if (std::optional<std::uint64_t> const image = declaredImageBytes())
					cap = std::min(cap, *image + inflatedBytesBeyondImage);
				return cap;
			}

			/// Rows x Columns x Samples per Pixel x Bits Allocated / 8 x Number of Frames, or nothing
			/// without Rows and Columns; what is missing otherwise counts as its largest sound value.
			std::optional<std::uint64_t> declaredImageBytes() const
			{
				if (!m_rows || !m_columns)
					return std::nullopt;
				long double const bits = static_cast<long double>(*m_rows) * *m_columns * m_samples.value_or(4) *
				                         m_bitsAllocated.value_or(64) * static_cast<long double>(m_numberOfFrames.value_or(1));
				long double const bytes = std::ceil(bits / 8);
				if (bytes >= static_cast<long double>(m_bounds.maxInflatedBytes))
					return std::nullopt;
				return static_cast<std::uint64_t>(bytes);
			}

			/// Keeps the values the inflated cap is derived from, as the top-level dataset declares them.
			void noteImageAttribute(Tag tag, unsigned char const* value, std::size_t length, Encoding encoding)
			{
				if (tag.group != 0x0028)
					return;
				if (tag.element == 0x0008)
				{
					std::string text(reinterpret_cast<char const*>(value), length);
					text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\0'; }), text.end());
					if (!text.empty() && text.size() <= 12 &&
					    std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
						m_numberOfFrames = std::stoull(text);
					return;
				}
				if (length != 2)
					return;
				std::uint16_t const number = word(value, encoding);
				switch (tag.element)
				{
					case 0x0002: m_samples = number; break;
					case 0x0010: m_rows = number; break;
					case 0x0011: m_columns = number; break;
					case 0x0100: m_bitsAllocated = number; break;
					default: break;
				}
			}

			static bool isImageAttribute(Tag tag)
			{
				return tag.group == 0x0028 && (tag.element == 0x0002 || tag.element == 0x0008 || tag.element == 0x0010 ||
				                                tag.element == 0x0011 || tag.element == 0x0100);
			}

			void enterSequence(Content content, Encoding encoding, std::uint64_t end)
			{
				if (content == Content::Items && ++m_depth > m_bounds.maxNesting)
					throw Exceeded{fmt::format("sequences nested deeper than {} levels", m_bounds.maxNesting)};
				m_frames.push_back(Frame{content, encoding, end, std::min(end, m_frames.back().limit)});
			}

			void leave()
			{
				if (m_frames.back().content == Content::Items)
					--m_depth;
				m_frames.pop_back();
			}

			/// The headers cannot be followed from here. DCMTK may still read on, even past the end an
			/// enclosing item declares: every item tag in the rest of the stream might open one more level.
			void lostTrack()
			{
				std::uint64_t const room = static_cast<std::uint64_t>(std::max(m_bounds.maxNesting - m_depth, 0));
				if (countItemTags(room) > room)
					throw Exceeded{fmt::format("sequences nested deeper than {} levels cannot be ruled out", m_bounds.maxNesting)};
				m_frames.clear();
				m_finished = true;
			}

			/// Item tags (either byte order) in the rest of the stream, counted up to one beyond `enough`.
			std::uint64_t countItemTags(std::uint64_t enough)
			{
				static unsigned char const little[4] = {0xfe, 0xff, 0x00, 0xe0};
				static unsigned char const big[4] = {0xff, 0xfe, 0xe0, 0x00};
				std::uint64_t count = 0;
				unsigned char buffer[3 + 65536];
				std::size_t kept = 0;
				while (count <= enough)
				{
					std::size_t const got = read(buffer + kept, 65536);
					if (got == 0)
						break;
					std::size_t const available = kept + got;
					for (std::size_t i = 0; i + 4 <= available; ++i)
						if (std::memcmp(buffer + i, little, 4) == 0 || std::memcmp(buffer + i, big, 4) == 0)
							++count;
					kept = std::min<std::size_t>(available, 3);
					std::memmove(buffer, buffer + available - kept, kept);
				}
				return count;
			}

			// --- structure -----------------------------------------------------------------------

			/// Reads preamble and meta header as DCMTK does; the encoding of the dataset when the meta
			/// header names a transfer syntax DCMTK knows. Installs the inflater of a deflated one.
			std::optional<Encoding> readPreambleAndMeta()
			{
				unsigned char start[132];
				std::size_t const got = peek(start, sizeof start);
				if (got == sizeof start && std::memcmp(start + 128, "DICM", 4) == 0)
					read(start, sizeof start);
				unsigned char next[6];
				if (peek(next, 6) < 6 || word(next, Encoding{}) != 0x0002)
					return std::nullopt;

				// Meta elements of other groups are read as such while the group length lasts, as DCMTK does.
				Encoding const metaEncoding{DcmVR(reinterpret_cast<char const*>(next + 4)).isStandard() != OFFalse, false};
				std::optional<std::uint64_t> metaEnd;
				std::string transferSyntax;
				for (bool first = true;; first = false)
				{
					unsigned char header[4];
					if (metaEnd ? m_position >= *metaEnd : peek(header, 4) < 4 || word(header, metaEncoding) != 0x0002)
						break;
					std::optional<Header> const element = readHeader(metaEncoding);
					if (!element)
					{
						m_finished = true;
						return std::nullopt;
					}
					if (element->length == undefinedLength || element->sequence || !fitsStream(element->length))
					{
						lostTrack();
						return std::nullopt;
					}
					if (first && element->tag.is(0x0002, 0x0000) && element->length == 4)
					{
						unsigned char value[4] = {0, 0, 0, 0};
						if (read(value, 4) < 4)
						{
							m_finished = true;
							return std::nullopt;
						}
						metaEnd = m_position + doubleWord(value, metaEncoding);
					}
					else if (element->tag.is(0x0002, 0x0010) && element->length <= 64)
					{
						char value[64];
						std::size_t const length = read(value, element->length);
						transferSyntax.assign(value, length);
						while (!transferSyntax.empty() && (transferSyntax.back() == '\0' || transferSyntax.back() == ' '))
							transferSyntax.pop_back();
					}
					else
						skip(element->length);
				}
				if (transferSyntax.empty())
					return std::nullopt;
				DcmXfer const xfer(transferSyntax.c_str());
				if (xfer.getXfer() == EXS_Unknown)
					return std::nullopt;
				if (xfer.getStreamCompression() == ESC_zlib)
				{
					if (m_stream.installCompressionFilter(ESC_zlib).bad())
					{
						m_finished = true;  // DCMTK cannot inflate it either: its parse fails
						return std::nullopt;
					}
					m_inflating = true;
					m_inflatedStart = m_position;
					m_size.reset();  // inflated: its end is known once reached
				}
				return Encoding{xfer.isExplicitVR() != OFFalse, xfer.isBigEndian() != OFFalse};
			}

			/// A dataset without meta header: explicit VR when a VR follows the first tag, and the byte
			/// order that gives the first tag the lower group (datasets start with low groups).
			Encoding detectEncoding()
			{
				unsigned char bytes[6];
				if (peek(bytes, 6) < 6)
					return Encoding{};
				std::uint16_t const little = word(bytes, Encoding{false, false});
				std::uint16_t const big = word(bytes, Encoding{false, true});
				bool const explicitVr = std::isupper(bytes[4]) && std::isupper(bytes[5]) &&
				                        DcmVR(reinterpret_cast<char const*>(bytes + 4)).isStandard();
				return Encoding{explicitVr, big < little};
			}

			struct Header
			{
				Tag tag;
				std::uint32_t length = 0;
				bool sequence = false;        // explicit SQ
				bool unknownValue = false;    // explicit UN or a VR DCMTK does not know
				bool delimiter = false;       // group FFFE: no VR
			};

			/// An attribute header; nothing when the stream ends inside it.
			std::optional<Header> readHeader(Encoding encoding)
			{
				unsigned char bytes[8];
				if (read(bytes, 4) < 4)
					return std::nullopt;
				Header header;
				header.tag = tagOf(bytes, encoding);
				if (!encoding.explicitVr || header.tag.group == itemGroup)
				{
					if (read(bytes, 4) < 4)
						return std::nullopt;
					header.length = doubleWord(bytes, encoding);
					header.delimiter = header.tag.group == itemGroup;
					return header;
				}
				if (read(bytes, 2) < 2)
					return std::nullopt;
				DcmVR const vr = vrOfName(bytes[0], bytes[1]);
				header.sequence = vr.getEVR() == EVR_SQ;
				header.unknownValue = vr.getEVR() == EVR_UN || !vr.isStandard();
				if (vr.usesExtendedLengthEncoding())
				{
					if (read(bytes, 6) < 6)
						return std::nullopt;
					header.length = doubleWord(bytes + 2, encoding);
				}
				else
				{
					if (read(bytes, 2) < 2)
						return std::nullopt;
					header.length = word(bytes, encoding);
				}
				return header;
			}

			void walkDataset(Encoding encoding)
			{
				m_frames.push_back(Frame{Content::Attributes, encoding, undefinedEnd, undefinedEnd});
				while (!m_frames.empty())
				{
					Frame const frame = m_frames.back();
					if (frame.limit != undefinedEnd && m_position >= frame.limit)
					{
						// A frame of undefined length cut off by the value around it cannot be followed.
						if (m_position == frame.end)
							leave();
						else
							lostTrack();
						continue;
					}
					std::optional<Header> const header = readHeader(frame.encoding);
					if (!header)
						return;  // the stream ends: DCMTK's parse ends there too
					// A value running past the end of the stream cannot be followed either: DCMTK fails
					// there unless it reads the bytes otherwise.
					bool const fits = m_position <= frame.limit &&
					                  (header->length == undefinedLength ||
					                   (header->length <= frame.limit - m_position && fitsStream(header->length)));
					bool const followed =
					    fits && (frame.content == Content::Attributes ? attribute(frame, *header) : member(frame, *header));
					if (!followed)
						lostTrack();
				}
			}

			/// An item, or the end of a sequence or of encapsulated pixel data.
			bool member(Frame const& frame, Header const& header)
			{
				if (header.tag.is(itemGroup, sequenceDelimitation))
				{
					if (frame.end != undefinedEnd)
						return false;
					leave();
					return true;
				}
				if (!header.tag.is(itemGroup, item))
					return false;
				if (frame.content == Content::Fragments)
				{
					if (header.length == undefinedLength)
						return false;
					checkInflatedValue(header.length);
					skip(header.length);
					return true;
				}
				std::uint64_t const end = header.length == undefinedLength ? undefinedEnd : m_position + header.length;
				m_frames.push_back(Frame{Content::Attributes, frame.encoding, end, std::min(end, frame.limit)});
				return true;
			}

			/// One attribute of a dataset or an item, or the end of an item.
			bool attribute(Frame const& frame, Header const& header)
			{
				if (header.delimiter)
				{
					if (!header.tag.is(itemGroup, itemDelimitation) || frame.end != undefinedEnd || m_frames.size() < 2)
						return false;
					leave();
					return true;
				}
				if (header.length == undefinedLength)
				{
					if (header.tag.is(0x7fe0, 0x0010))
						enterSequence(Content::Fragments, frame.encoding, undefinedEnd);
					else
					{
						// CP 246: undefined-length UN holds implicit VR little endian items.
						bool const asImplicit = frame.encoding.explicitVr && header.unknownValue && dcmEnableCP246Support.get();
						enterSequence(Content::Items, asImplicit ? implicitLittle : frame.encoding, undefinedEnd);
					}
					return true;
				}
				if (m_stopAtDeflatedPixels && m_inflating && m_frames.size() == 1 && header.tag.is(0x7fe0, 0x0010))
				{
					checkInflatedValue(header.length);
					m_stoppedAtDeflatedPixels = true;
					m_frames.clear();
					return true;
				}
				std::uint64_t const end = m_position + header.length;
				if (header.sequence)
				{
					enterSequence(Content::Items, frame.encoding, end);
					return true;
				}
				// Implicit VR values of sequence tags and explicit UN ones (their VR taken from the
				// dictionary) are read as sequences; any such value that starts like one is walked as one.
				if (!frame.encoding.explicitVr && startsWithItem(header.length, frame.encoding))
				{
					enterSequence(Content::Items, frame.encoding, end);
					return true;
				}
				if (frame.encoding.explicitVr && header.unknownValue)
				{
					for (Encoding const content : {implicitLittle, frame.encoding})
						if (startsWithItem(header.length, content))
						{
							enterSequence(Content::Items, content, end);
							return true;
						}
				}
				checkInflatedValue(header.length);
				if (m_frames.size() == 1 && isImageAttribute(header.tag) && header.length <= 16)
				{
					unsigned char value[16];
					std::size_t const got = read(value, header.length);
					noteImageAttribute(header.tag, value, got, frame.encoding);
				}
				else
					skip(header.length);
				return true;
			}

			DcmInputStream& m_stream;
			StreamBounds const& m_bounds;
			std::optional<std::uint64_t> m_size;
			std::vector<Frame> m_frames;
			int m_depth = 0;
			std::uint64_t m_position = 0;
			bool m_finished = false;
			bool const m_stopAtDeflatedPixels;
			bool m_stoppedAtDeflatedPixels = false;
			bool m_inflating = false;
			std::uint64_t m_inflatedStart = 0;
			std::optional<std::uint64_t> m_rows, m_columns, m_samples, m_bitsAllocated, m_numberOfFrames;
		};

		/// The stream the walk reads a file through; it has no factory (nothing is left in it to read later).
		class WindowedFileStream : public DcmInputStream
		{
		public:
			explicit WindowedFileStream(OpenedFile const& file)
			    : DcmInputStream(&m_producer)
			    , m_producer(file)
			{
			}
			std::uint64_t size() const { return m_producer.size(); }
			DcmInputStreamFactory* newFactory() const override { return nullptr; }

		private:
			WindowedFileProducer m_producer;
		};

		OFCondition exceeded(std::string const& reason)
		{
			return makeOFCondition(EC_CorruptedData.theModule, EC_CorruptedData.theCode, OF_error, reason.c_str());
		}
	}

	DcmVR vrOfName(unsigned char first, unsigned char second)
	{
		constexpr int letters = 'Z' - 'A' + 1;
		static std::array<DcmEVR, letters * letters> const capitals = [] {
			std::array<DcmEVR, letters * letters> table{};
			for (int a = 0; a < letters; ++a)
				for (int b = 0; b < letters; ++b)
				{
					char const name[3] = {static_cast<char>('A' + a), static_cast<char>('A' + b), '\0'};
					table[static_cast<std::size_t>(a * letters + b)] = DcmVR(name).getEVR();
				}
			return table;
		}();
		if (first >= 'A' && first <= 'Z' && second >= 'A' && second <= 'Z')
			return DcmVR(capitals[static_cast<std::size_t>((first - 'A') * letters + (second - 'A'))]);
		char const name[3] = {static_cast<char>(first), static_cast<char>(second), '\0'};
		return DcmVR(name);
	}

	OFCondition checkStreamBounds(DcmInputStream& stream, StreamBounds const& bounds, E_TransferSyntax datasetXfer,
	                              std::optional<std::uint64_t> size)
	{
		try
		{
			Walk(stream, bounds, size).run(datasetXfer);
			return EC_Normal;
		}
		catch (Exceeded const& e)
		{
			return exceeded(e.reason);
		}
		catch (std::exception const&)
		{
			return EC_Normal;  // no memory for the walk's few frames: the parse meets the same
		}
	}

	OFCondition checkFileBounds(std::string const& path, StreamBounds const& bounds)
	{
		OpenedFile const file(path);
		return checkFileBounds(file, bounds);
	}

	OFCondition checkFileBounds(OpenedFile const& file, StreamBounds const& bounds)
	{
		WindowedFileStream stream(file);
		if (!stream.good())
			return EC_Normal;
		return checkStreamBounds(stream, bounds, EXS_Unknown, stream.size());
	}

	HeaderBounds checkHeaderBounds(OpenedFile const& file, StreamBounds const& bounds)
	{
		WindowedFileStream stream(file);
		if (!stream.good())
			return {};
		try
		{
			Walk walk(stream, bounds, stream.size(), true);
			walk.run(EXS_Unknown);
			return {EC_Normal, walk.stoppedAtDeflatedPixels()};
		}
		catch (Exceeded const& e)
		{
			return {exceeded(e.reason), false};
		}
		catch (std::exception const&)
		{
			return {};  // no memory for the walk's few frames: the parse meets the same
		}
	}

	OFCondition checkMemoryBounds(void const* data, std::size_t size, StreamBounds const& bounds, E_TransferSyntax datasetXfer)
	{
		DcmInputBufferStream stream;
		stream.setBuffer(data, static_cast<offile_off_t>(size));
		stream.setEos();
		if (!stream.good())
			return EC_Normal;
		return checkStreamBounds(stream, bounds, datasetXfer, size);
	}
}
