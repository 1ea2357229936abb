#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class DcmObject;
class DcmDataset;

namespace Tessaron::Dicom
{
	/// The dataset that holds `object`: the object itself when it is a DcmDataset, else the nearest
	/// dataset up DCMTK's parent chain; null when there is none or `depth` exceeds 100 (a guard
	/// against cyclic parent chains). Not owned.
	DcmDataset* getDataset(DcmObject const& object, int depth = 0);

	/// The sample loops behind ImagePixel's pixel conversions, usable on their own.
	///
	/// Every function works on caller-owned memory whose sizes the caller has checked: it reads
	/// only the source samples and writes only the destination samples its comment names, never
	/// more. Source and destination must not overlap (maskToBitsStored works in place).
	/// The loops run on the calling thread and start no threads: they are called once per frame,
	/// and the callers that handle many frames spread those over threads themselves, if at all. A
	/// parallel region per frame would make every frame wait for all its threads to be scheduled,
	/// which on a machine whose cores are busy costs far more than the loop itself.
	/// Instantiated for unsigned char, unsigned short and unsigned int.
	namespace PixelConversion
	{
		/// One full-range YCbCr pixel to RGB with the fixed coefficients below, done in double with
		/// fused multiply-adds; the offset 128 and the range 0..255 hold for every sample width.
		/// Each result is clamped to 0..255 and truncated toward zero. Example: (128, 128, 255)
		/// gives (255, 37, 127).
		std::array<std::uint8_t, 3> ybrToRgb(double y, double cb, double cr);

		/// YBR_FULL to interleaved RGB: reads 3 x pixels source samples (planar: all Y, all Cb,
		/// all Cr; else Y, Cb, Cr per pixel), writes 3 x pixels destination samples.
		template <typename T>
		void ybrFullToRgb(T const* source, T* destination, std::size_t pixels, bool planar);

		/// YBR_FULL_422 (Y1 Y2 Cb Cr per pair of pixels) to interleaved RGB: reads 2 x pixels
		/// source samples, writes 3 x pixels. With an odd pixel count the last pixel has only its
		/// Y sample in the frame; it takes the chroma of the pair before it (neutral grey chroma
		/// when it is the only pixel), so nothing beyond 2 x pixels samples is read.
		template <typename T>
		void ybrFull422ToRgb(T const* source, T* destination, std::size_t pixels);

		/// Planar (all samples of channel 0, then channel 1, ...) to interleaved order: reads and
		/// writes pixels x channels samples.
		template <typename T>
		void planarToInterleaved(T const* source, T* destination, std::size_t pixels, int channels);

		/// How the stored bits sit in a sample of width W (the size of T in bits): the low
		/// `bitsStored` bits hold the value, the bits above are cleared or, for signed data whose
		/// highest stored bit is set, set (sign extension). High Bit is not consulted.
		/// Inactive (samples left as they are) unless 0 < bitsStored < bitsAllocated and
		/// bitsAllocated - bitsStored < W.
		template <typename T>
		struct StoredBits
		{
			StoredBits(int bitsAllocated, int bitsStored, bool isSigned);

			T apply(T value) const
			{
				if (!active)
					return value;
				if (isSigned && (value & signBit) != 0)
					return static_cast<T>((value & mask) | signBits);
				return static_cast<T>(value & mask);
			}

			bool active = false;
			bool isSigned = false;
			T mask = 0;      ///< W one-bits shifted right by bitsAllocated - bitsStored
			T signBits = 0;  ///< the bits above the stored bits
			T signBit = 0;   ///< the highest stored bit
		};

		/// Applies StoredBits to `count` samples in place.
		template <typename T>
		void maskToBitsStored(T* samples, std::size_t count, StoredBits<T> const& bits);

		/// 1-bit data to one byte (0 or 1) per sample. The samples follow each other bit by bit,
		/// least significant bit of each byte first, across byte boundaries: sample i is bit
		/// (firstBit + i) of `packed`. Writes `count` destination bytes and reads the bytes that
		/// hold bits firstBit .. firstBit + count - 1.
		void unpackBits(std::uint8_t const* packed, std::uint64_t firstBit, std::size_t count, std::uint8_t* destination);

		/// The reverse: bit firstBit + i of `packed` becomes 1 when source byte i is not 0, else 0,
		/// for i below count. Other bits, also those sharing a byte with the written ones, keep
		/// their values. Reads `count` source bytes.
		void packBits(std::uint8_t const* source, std::size_t count, std::uint8_t* packed, std::uint64_t firstBit);

		/// 32-bit samples of a big-endian file as host-order words. DCMTK hands an OW value over
		/// with each 16-bit word in host order (`valueWidth` 2), an OB value as the bytes of the
		/// file (`valueWidth` 1); either way sample i is the big-endian 32-bit number the file holds
		/// in bytes 4i .. 4i + 3. Reads and writes `count` samples; other widths copy unchanged.
		void bigEndianWords(std::uint8_t const* source, std::size_t count, int valueWidth, std::uint32_t* destination);

		/// The three colour tables of a PALETTE COLOR image, equal in size. An index v is first
		/// limited to firstMapped .. firstMapped + size - 1; the entries of v - firstMapped, shifted
		/// right by `shift` (8 when 16-bit entries serve 8-bit data), are cut to the sample width.
		struct Palette
		{
			std::int64_t firstMapped = 0;
			std::vector<std::uint32_t> red;
			std::vector<std::uint32_t> green;
			std::vector<std::uint32_t> blue;
			int shift = 0;
		};

		/// Palette expansion on the calling thread: reads `pixels` indices, masked with `bits`
		/// first (signed indices are compared as signed numbers), writes 3 x pixels samples.
		/// Nothing happens for an empty palette.
		template <typename T>
		void expandPalette(T const* indices, std::size_t pixels, StoredBits<T> const& bits, Palette const& palette,
		                   T* destination);

		extern template struct StoredBits<unsigned char>;
		extern template struct StoredBits<unsigned short>;
		extern template struct StoredBits<unsigned int>;
	}
}
