/*
 * Lets DCMTK read element values held in memory it does not own, and moves large received pixel
 * values into shared blocks. A MemoryValueFactory shares one read-only list of pieces among its
 * copies. Each create() yields a PiecesInputStream whose PiecesProducer reads those pieces as one
 * continuous byte range. ReceivedPixels::take copies native 16-bit Pixel Data into room handed out
 * by place(), then points the element at the copy through such a factory.
 */
#include <Dicom/DicomMemoryValue.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

namespace Tessaron::Dicom
{
	namespace
	{
		/// Reads the pieces of a MemoryValueFactory one after the other.
		class PiecesProducer : public DcmProducer
		{
		public:
			// m_total is the sum of the piece sizes; the list is const through this pointer, so
			// the total never changes.
			explicit PiecesProducer(std::shared_ptr<std::vector<MemoryValueFactory::Piece> const> pieces)
			    : m_pieces(std::move(pieces))
			{
				for (MemoryValueFactory::Piece const& piece : *m_pieces)
					m_total += piece.bytes;
			}

			OFBool good() const override { return OFTrue; }
			OFCondition status() const override { return EC_Normal; }
			OFBool eos() override { return m_position >= m_total; }
			offile_off_t avail() override { return static_cast<offile_off_t>(m_total - m_position); }

			offile_off_t read(void* buffer, offile_off_t length) override
			{
				auto* to = static_cast<std::uint8_t*>(buffer);
				// A negative length counts as 0 and the request is clamped to what remains, so the
				// returned count is exactly what gets copied.
				std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<offile_off_t>(length, 0)),
				                                               m_total - m_position);
				std::uint64_t const done = wanted;
				std::uint64_t pieceStart = 0;
				// Each call walks the pieces from the first, skipping those that end at or before
				// the position. Example: with pieces of 10 and 20 bytes, position 8 and length 5,
				// 2 bytes come from the first piece at offset 8 and 3 from the second at offset 0,
				// and 5 is returned.
				for (MemoryValueFactory::Piece const& piece : *m_pieces)
				{
					if (wanted == 0)
						break;
					std::uint64_t const pieceEnd = pieceStart + piece.bytes;
					if (m_position < pieceEnd)
					{
						std::uint64_t const offset = m_position - pieceStart;
						std::uint64_t const count = std::min(wanted, piece.bytes - offset);
						std::memcpy(to, static_cast<std::uint8_t const*>(piece.start) + offset, static_cast<std::size_t>(count));
						to += count;
						m_position += count;
						wanted -= count;
					}
					pieceStart = pieceEnd;
				}
				return static_cast<offile_off_t>(done);
			}

			offile_off_t skip(offile_off_t length) override
			{
				std::uint64_t const count =
				    std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<offile_off_t>(length, 0)), m_total - m_position);
				m_position += count;
				return static_cast<offile_off_t>(count);
			}

			void putback(offile_off_t count) override
			{
				// Clamped to the current position, so putting back more than was read stops at the
				// start.
				m_position -= std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<offile_off_t>(count, 0)), m_position);
			}

		private:
			std::shared_ptr<std::vector<MemoryValueFactory::Piece> const> m_pieces;
			std::uint64_t m_total = 0;
			std::uint64_t m_position = 0;
		};

		class PiecesInputStream : public DcmInputStream
		{
		public:
			explicit PiecesInputStream(std::shared_ptr<std::vector<MemoryValueFactory::Piece> const> pieces)
			    : DcmInputStream(&m_producer), m_producer(std::move(pieces))
			{
			}

			/// A value read from memory is never left in it to be read later.
			DcmInputStreamFactory* newFactory() const override { return nullptr; }

		private:
			PiecesProducer m_producer;
		};
	}

	MemoryValueFactory::MemoryValueFactory(void const* start, std::uint64_t bytes, std::shared_ptr<void const> keep)
	    : MemoryValueFactory(std::vector<Piece>{Piece{start, bytes, std::move(keep)}})
	{
	}

	MemoryValueFactory::MemoryValueFactory(std::vector<Piece> pieces)
	    : m_pieces(std::make_shared<std::vector<Piece> const>(std::move(pieces)))
	{
	}

	// Each stream keeps its own position but reads the same shared pieces.
	DcmInputStream* MemoryValueFactory::create() const { return new PiecesInputStream(m_pieces); }

	DcmInputStreamFactory* MemoryValueFactory::clone() const { return new MemoryValueFactory(*this); }

	DcmInputStreamFactoryType MemoryValueFactory::ident() const { return DFT_DcmInputTempFileStreamFactory; }

	// Starts from the piece count and folds in each piece's byte hash as combined * 31 + hash,
	// wrapping on overflow. A single piece gives 31 + its hash.
	std::uint64_t MemoryValueFactory::fingerprint() const
	{
		std::hash<std::string_view> const hash;
		std::uint64_t combined = m_pieces->size();
		for (Piece const& piece : *m_pieces)
			combined = combined * 31 + hash(std::string_view(static_cast<char const*>(piece.start), static_cast<std::size_t>(piece.bytes)));
		return combined;
	}

	MemoryValueFactory const* MemoryValueFactory::lentTo(DcmElement const& element)
	{
		return element.valueLoaded() ? nullptr : dynamic_cast<MemoryValueFactory const*>(element.getInputStream());
	}

	struct ReceivedPixels::Block
	{
		explicit Block(std::uint64_t size) : bytes(size)
		{
			// 2 MiB alignment; place() always asks for a multiple of it, as aligned_alloc
			// requires.
			constexpr std::size_t hugePage = std::size_t(2) << 20;
			memory = static_cast<std::uint8_t*>(std::aligned_alloc(hugePage, static_cast<std::size_t>(size)));
			if (!memory)
				throw std::bad_alloc();
#if defined(__linux__)
			// Only advice: without huge pages the block works as any other.
			madvise(memory, static_cast<std::size_t>(size), MADV_HUGEPAGE);
#endif
		}
		~Block() { std::free(memory); }
		Block(Block const&) = delete;
		Block& operator=(Block const&) = delete;

		std::uint8_t* memory = nullptr;
		std::uint64_t bytes = 0;
	};

	ReceivedPixels::ReceivedPixels() = default;
	ReceivedPixels::~ReceivedPixels() = default;

	std::shared_ptr<void const> ReceivedPixels::place(std::uint64_t bytes, std::uint8_t*& at)
	{
		constexpr std::uint64_t blockSize = std::uint64_t(16) << 20;
		constexpr std::uint64_t hugePage = std::uint64_t(2) << 20;
		std::lock_guard<std::mutex> lock(m_mutex);
		// Slots are rounded up to 64 bytes so each one starts 64-byte aligned: 100000 bytes take
		// 100032.
		bytes = (bytes + 63) / 64 * 64;
		if (!m_block || m_used + bytes > m_block->bytes)
		{
			// A value that does not fit starts a new block of at least 16 MiB, rounded up to whole
			// 2 MiB: 20.5 MiB gets a 22 MiB block. The rest of the old block stays unused and
			// lives only through the pointers already handed out.
			m_block = std::make_shared<Block>(std::max(blockSize, (bytes + hugePage - 1) / hugePage * hugePage));
			m_used = 0;
		}
		at = m_block->memory + m_used;
		m_used += bytes;
		// The returned pointer owns a share of the whole block.
		return m_block;
	}

	bool ReceivedPixels::take(DcmDataset& dataset)
	{
		DcmElement* element = nullptr;
		Uint16 bitsAllocated = 0;
		if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || element->getVR() != EVR_OW ||
		    dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() || bitsAllocated != 16)
			return false;
		// Native data only: an uncompressed representation that is loaded and of even length.
		auto* pixelData = dynamic_cast<DcmPixelData*>(element);
		Uint32 const length = element->getLength();
		if (!pixelData || !pixelData->canWriteXfer(EXS_LittleEndianExplicit, EXS_Unknown) || length < minimumBytes ||
		    length % 2 != 0 || !element->valueLoaded())
			return false;
		Uint16* words = nullptr;
		if (element->getUint16Array(words).bad() || !words)
			return false;
		std::uint8_t* at = nullptr;
		std::shared_ptr<void const> keep;
		try
		{
			// Allocation fails before anything is copied or changed, so the dataset is left as it
			// was.
			keep = place(length, at);
		}
		catch (std::bad_alloc const&)
		{
			return false;
		}
		std::memcpy(at, words, length);
		// The words are in host byte order, hence gLocalByteOrder.
		return element->createValueFromTempFile(new MemoryValueFactory(at, length, std::move(keep)), length, gLocalByteOrder).good();
	}
}
