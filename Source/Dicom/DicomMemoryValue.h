#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DcmDataset;
class DcmElement;

namespace Tessaron::Dicom
{
	/// An element value that lies in memory outside DCMTK, for DCMTK to read as if it lay in a
	/// file (DcmElement::createValueFromTempFile): a file is written from it piece by piece, and
	/// it is read into a value of its own only for whoever asks for the whole value. The value may
	/// lie in several places, read one after the other (the images of a multi-frame value). A
	/// piece's `keep` (may be null) holds its memory for as long as any copy of the factory lives;
	/// without it the caller keeps the memory unchanged for as long as the value may be read.
	class MemoryValueFactory : public DcmInputStreamFactory
	{
	public:
		struct Piece
		{
			void const* start = nullptr;
			std::uint64_t bytes = 0;
			std::shared_ptr<void const> keep;
		};

		MemoryValueFactory(void const* start, std::uint64_t bytes, std::shared_ptr<void const> keep = nullptr);
		explicit MemoryValueFactory(std::vector<Piece> pieces);

		DcmInputStream* create() const override;
		DcmInputStreamFactory* clone() const override;
		DcmInputStreamFactoryType ident() const override;

		/// What the pieces hold now: a hash of their bytes. Equal fingerprints stand for equal values.
		std::uint64_t fingerprint() const;
		/// The factory an element's value is still read from, if it is one of these; null once the
		/// value is in the element's own memory or comes from elsewhere.
		static MemoryValueFactory const* lentTo(DcmElement const& element);

	private:
		/// Shared by the copies, which only read it.
		std::shared_ptr<std::vector<Piece> const> m_pieces;
	};

	/// The native 16-bit pixel values of received datasets (a PACS retrieval), moved out of DCMTK's
	/// values into large blocks offered to the kernel's huge pages. Every received instance would
	/// otherwise hold a fresh allocation of its own, whose first touch costs one page fault per
	/// 4 KiB while the peer waits for the next instance; DCMTK then reuses the freed value for the
	/// next one. A block (16 MiB) lives as long as a value in it does. Safe on several threads.
	class ReceivedPixels
	{
	public:
		ReceivedPixels();
		~ReceivedPixels();
		ReceivedPixels(ReceivedPixels const&) = delete;
		ReceivedPixels& operator=(ReceivedPixels const&) = delete;

		/// Moves the dataset's top-level Pixel Data into a block when it is native 16-bit data (OW,
		/// Bits Allocated 16) of at least `minimumBytes`; the dataset reads the same afterwards.
		/// False, with the dataset unchanged, otherwise or when memory cannot be had.
		bool take(DcmDataset& dataset);

		/// Values smaller than this stay where DCMTK put them.
		static constexpr std::uint64_t minimumBytes = std::uint64_t(64) << 10;

	private:
		struct Block;
		/// Room for `bytes` in the current block, or in a new one.
		std::shared_ptr<void const> place(std::uint64_t bytes, std::uint8_t*& at);

		std::mutex m_mutex;
		std::shared_ptr<Block> m_block;
		std::uint64_t m_used = 0;
	};
}
