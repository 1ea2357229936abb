#include <Dicom/DicomMemoryValue.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Tessaron::Dicom
{
	MemoryValueFactory::MemoryValueFactory(void const* start, std::uint64_t bytes, std::shared_ptr<void const> keep)
	    : m_start(start), m_bytes(bytes), m_keep(std::move(keep))
	{
	}

	DcmInputStream* MemoryValueFactory::create() const
	{
		auto* stream = new DcmInputBufferStream();
		stream->setBuffer(m_start, static_cast<offile_off_t>(m_bytes));
		stream->setEos();
		return stream;
	}

	DcmInputStreamFactory* MemoryValueFactory::clone() const { return new MemoryValueFactory(*this); }

	DcmInputStreamFactoryType MemoryValueFactory::ident() const { return DFT_DcmInputTempFileStreamFactory; }

	struct ReceivedPixels::Block
	{
		explicit Block(std::uint64_t size) : bytes(size)
		{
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
		bytes = (bytes + 63) / 64 * 64;
		if (!m_block || m_used + bytes > m_block->bytes)
		{
			m_block = std::make_shared<Block>(std::max(blockSize, (bytes + hugePage - 1) / hugePage * hugePage));
			m_used = 0;
		}
		at = m_block->memory + m_used;
		m_used += bytes;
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
			keep = place(length, at);
		}
		catch (std::bad_alloc const&)
		{
			return false;
		}
		std::memcpy(at, words, length);
		return element->createValueFromTempFile(new MemoryValueFactory(at, length, std::move(keep)), length, gLocalByteOrder).good();
	}
}
