/*
 * Moves pixel samples between a DICOM Pixel Data element and a MemImage. On reading,
 * copyAndConvertPixelData picks the slice target and lets frameLayout size a frame from the
 * photometric interpretation and the transfer syntax. It checks that the frame fits the value and
 * reads it, partially from the file or from the whole value. convertFrame then dispatches by
 * sample width to a converter that turns palette, YBR or planar data into interleaved samples and
 * masks them to Bits Stored; 1-bit frames are unpacked bit by bit instead. On writing,
 * createPixelData allocates the element and convertAndStorePixelData copies or bit-packs a slice
 * into its frame. storeSlice and lendFrames insert values built from image memory. Every size goes
 * through overflow-checked 64-bit arithmetic and the 32-bit element limit.
 */
#include <Dicom/DicomPixelConversion.h>

#include <Dicom/DicomFileReference.h>
#include <Dicom/DicomImagePixel.h>
#include <Dicom/DicomMemoryValue.h>

#include <dcmcodec/DcmCodecSupport.h>

#include <Host/Lib/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace Tessaron::Dicom
{
	// Climbs from `object` through its parents to the first DcmDataset, which may be `object`
	// itself. Null comes back when the root is reached without one, or after the step limit.
	DcmDataset* getDataset(DcmObject const& object, int depth)
	{
		// Walk iteratively; the depth limit guards against a parent chain that loops.
		DcmObject* current = const_cast<DcmObject*>(&object);
		while (current)
		{
			// `depth` starts at the caller's value. A caller passing 90 therefore gets 11 objects
			// checked (depth 90 to 100) before giving up.
			if (depth > 100)
				return nullptr;
			if (auto* dataset = dynamic_cast<DcmDataset*>(current))
				return dataset;
			current = current->getParent();
			++depth;
		}
		return nullptr;
	}

	namespace PixelConversion
	{
		namespace
		{
			// Sizes above this never reach a loop because the callers check them against a DCMTK
			// array of at most 4 GiB.
			using Index = std::int64_t;

			// Writes the three 8-bit components into the first three samples, widened to T. The
			// output stays within 0..255 whatever the width of T.
			template <typename T>
			void storeRgb(T* destination, std::array<std::uint8_t, 3> const& rgb)
			{
				destination[0] = static_cast<T>(rgb[0]);
				destination[1] = static_cast<T>(rgb[1]);
				destination[2] = static_cast<T>(rgb[2]);
			}

			// The sample as an unsigned number of its width, as the colour formulas read it.
			template <typename T>
			double asDouble(T value)
			{
				return static_cast<double>(value);
			}
		}

		// Output is always 8-bit per component, also for 16- or 32-bit samples.
		std::array<std::uint8_t, 3> ybrToRgb(double y, double cb, double cr)
		{
			return DcmCodecSupport::ybrFullToRgb<std::uint8_t>(y, cb, cr);
		}

		// Planar data hold all Y, then all Cb, then all Cr. Interleaved data hold Y, Cb, Cr per
		// pixel. With 4 pixels, pixel 1 reads source[1], [5], [9] when planar and source[3], [4],
		// [5] otherwise. The output is always interleaved, three samples per pixel.
		template <typename T>
		void ybrFullToRgb(T const* source, T* destination, std::size_t pixels, bool planar)
		{
			Index const n = static_cast<Index>(pixels);
			if (planar)
			{
				for (Index i = 0; i < n; ++i)
					storeRgb(destination + 3 * i,
					         ybrToRgb(asDouble(source[i]), asDouble(source[n + i]), asDouble(source[2 * n + i])));
			}
			else
			{
				for (Index i = 0; i < n; ++i)
					storeRgb(destination + 3 * i,
					         ybrToRgb(asDouble(source[3 * i]), asDouble(source[3 * i + 1]), asDouble(source[3 * i + 2])));
			}
		}

		// Each pixel pair is read as four samples Y1 Y2 Cb Cr, and both pixels share that chroma;
		// the output is six samples per pair.
		template <typename T>
		void ybrFull422ToRgb(T const* source, T* destination, std::size_t pixels)
		{
			Index const n = static_cast<Index>(pixels);
			Index const pairs = n / 2;
			for (Index g = 0; g < pairs; ++g)
			{
				T const* group = source + 4 * g;
				double const cb = asDouble(group[2]);
				double const cr = asDouble(group[3]);
				storeRgb(destination + 6 * g, ybrToRgb(asDouble(group[0]), cb, cr));
				storeRgb(destination + 6 * g + 3, ybrToRgb(asDouble(group[1]), cb, cr));
			}
			// With 5 pixels, the last Y is source[8] and it borrows the chroma of the previous
			// pair, source[6] and source[7]. With 1 pixel there is no pair, so Cb and Cr are 128.
			if (n % 2 != 0)
			{
				// An odd pixel count is not valid 4:2:2 data; the last pixel has no chroma of its own.
				double const y = asDouble(source[4 * pairs]);
				double const cb = pairs > 0 ? asDouble(source[4 * pairs - 2]) : 128.0;
				double const cr = pairs > 0 ? asDouble(source[4 * pairs - 1]) : 128.0;
				storeRgb(destination + 6 * pairs, ybrToRgb(y, cb, cr));
			}
		}

		// Channel k of pixel i comes from source[k * n + i]. With n = 4 and 3 channels, pixel 2
		// channel 1 moves from source[6] to destination[7].
		template <typename T>
		void planarToInterleaved(T const* source, T* destination, std::size_t pixels, int channels)
		{
			Index const n = static_cast<Index>(pixels);
			Index const c = channels;
			for (Index i = 0; i < n; ++i)
				for (Index k = 0; k < c; ++k)
					destination[i * c + k] = source[k * n + i];
		}

		// Becomes active only when some high bits are unused and fewer than the width of T. For T
		// = 16-bit, 16 allocated and 12 stored, unused is 4: mask 0x0FFF, signBits 0xF000, signBit
		// 0x0800. For 16 allocated and 16 stored, unused is 0, the constructor returns early and
		// the masking stays inactive.
		template <typename T>
		StoredBits<T>::StoredBits(int bitsAllocated, int bitsStored, bool isSignedData)
			: isSigned(isSignedData)
		{
			int const width = static_cast<int>(sizeof(T) * CHAR_BIT);
			int const unused = bitsAllocated - bitsStored;
			if (bitsStored <= 0 || unused <= 0 || unused >= width)
				return;
			active = true;
			T const all = static_cast<T>(~T(0));
			mask = static_cast<T>(all >> unused);
			signBits = static_cast<T>(~mask);
			signBit = static_cast<T>(T(1) << (bitsStored - 1));
		}

		template <typename T>
		void maskToBitsStored(T* samples, std::size_t count, StoredBits<T> const& bits)
		{
			// Inactive bits leave the samples untouched; otherwise each sample is replaced in
			// place by bits.apply.
			if (!bits.active)
				return;
			Index const total = static_cast<Index>(count);
			for (Index j = 0; j < total; ++j)
				samples[j] = bits.apply(samples[j]);
		}

		// Bits are taken least significant first within each byte, and each output byte is 0 or 1.
		// With firstBit 10, the first sample is bit 2 of packed[1].
		void unpackBits(std::uint8_t const* packed, std::uint64_t firstBit, std::size_t count, std::uint8_t* destination)
		{
			Index const total = static_cast<Index>(count);
			for (Index i = 0; i < total; ++i)
			{
				std::uint64_t const bit = firstBit + static_cast<std::uint64_t>(i);
				destination[i] = static_cast<std::uint8_t>((packed[bit / 8] >> (bit % 8)) & 1u);
			}
		}

		// Any non-zero source byte counts as a set bit. Bits outside [firstBit, firstBit + count)
		// keep their values.
		void packBits(std::uint8_t const* source, std::size_t count, std::uint8_t* packed, std::uint64_t firstBit)
		{
			std::uint64_t const end = firstBit + count;
			auto const setBit = [&](std::uint64_t bit) {
				std::uint8_t const mask = static_cast<std::uint8_t>(1u << (bit % 8));
				if (source[bit - firstBit] != 0)
					packed[bit / 8] = static_cast<std::uint8_t>(packed[bit / 8] | mask);
				else
					packed[bit / 8] = static_cast<std::uint8_t>(packed[bit / 8] & ~mask);
			};
			// Bytes shared with bits outside the range are changed bit by bit; the bytes wholly
			// inside are written whole.
			std::uint64_t const firstWhole = (firstBit + 7) / 8;
			std::uint64_t const endWhole = end / 8;
			// Example: firstBit 5 and count 20 give end 25, firstWhole 1, endWhole 3. Bits 5 to 7
			// and bit 24 are set singly, and bytes 1 and 2 are written whole from source[3..18]. A
			// range without a whole byte inside, such as bits 3 to 6, takes the bit-by-bit branch.
			if (firstWhole >= endWhole)
			{
				for (std::uint64_t bit = firstBit; bit < end; ++bit)
					setBit(bit);
				return;
			}
			for (std::uint64_t bit = firstBit; bit < firstWhole * 8; ++bit)
				setBit(bit);
			for (std::uint64_t bit = endWhole * 8; bit < end; ++bit)
				setBit(bit);
			Index const from = static_cast<Index>(firstWhole);
			Index const to = static_cast<Index>(endWhole);
			for (Index j = from; j < to; ++j)
			{
				std::uint8_t value = 0;
				for (Index b = 0; b < 8; ++b)
					if (source[static_cast<std::uint64_t>(8 * j + b) - firstBit] != 0)
						value = static_cast<std::uint8_t>(value | (1u << b));
				packed[j] = value;
			}
		}

		// Rebuilds host-order 32-bit samples from a big-endian value that DCMTK already swapped in
		// 16- or 8-bit units. `count` is the number of samples, so `source` must hold 4 * count
		// bytes.
		void bigEndianWords(std::uint8_t const* source, std::size_t count, int valueWidth, std::uint32_t* destination)
		{
			Index const n = static_cast<Index>(count);
			if (valueWidth == 2)
			{
				std::uint16_t halves[2];
				for (Index i = 0; i < n; ++i)
				{
					std::memcpy(halves, source + 4 * i, sizeof halves);
					// The first 16-bit unit is the high half: units 0x1234 and 0x5678 become
					// 0x12345678.
					destination[i] = static_cast<std::uint32_t>(halves[0]) << 16 | halves[1];
				}
			}
			else if (valueWidth == 1)
			{
				for (Index i = 0; i < n; ++i)
				{
					std::uint8_t const* b = source + 4 * i;
					destination[i] = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
					                 static_cast<std::uint32_t>(b[2]) << 8 | b[3];
				}
			}
			else
				std::memcpy(destination, source, count * sizeof(std::uint32_t));
		}

		// Writes three samples per pixel. Tables that are empty, or green or blue tables shorter
		// than red, leave `destination` unwritten.
		template <typename T>
		void expandPalette(T const* indices, std::size_t pixels, StoredBits<T> const& bits, Palette const& palette,
		                   T* destination)
		{
			std::size_t const size = palette.red.size();
			if (size == 0 || palette.green.size() < size || palette.blue.size() < size)
				return;
			std::int64_t const first = palette.firstMapped;
			std::int64_t const last = first + static_cast<std::int64_t>(size) - 1;
			for (std::size_t i = 0; i < pixels; ++i)
			{
				T const stored = bits.apply(indices[i]);
				std::int64_t v = bits.isSigned ? static_cast<std::int64_t>(static_cast<std::make_signed_t<T>>(stored))
				                               : static_cast<std::int64_t>(stored);
				// Each masked index is read as signed or unsigned and clamped into the mapped
				// range. With firstMapped 0 and 256 entries, index 300 takes entry 255 and index
				// -5 takes entry 0. The chosen entry is then shifted right by palette.shift.
				v = std::clamp(v, first, last);
				std::size_t const entry = static_cast<std::size_t>(v - first);
				destination[3 * i] = static_cast<T>(palette.red[entry] >> palette.shift);
				destination[3 * i + 1] = static_cast<T>(palette.green[entry] >> palette.shift);
				destination[3 * i + 2] = static_cast<T>(palette.blue[entry] >> palette.shift);
			}
		}

// Only unsigned sample types are instantiated; convertFrame passes signed images through the
// unsigned type of the same width.
#define TESSARON_PIXEL_CONVERSION_INSTANTIATE(T)                                                                     \
	template struct StoredBits<T>;                                                                                  \
	template void ybrFullToRgb<T>(T const*, T*, std::size_t, bool);                                                 \
	template void ybrFull422ToRgb<T>(T const*, T*, std::size_t);                                                    \
	template void planarToInterleaved<T>(T const*, T*, std::size_t, int);                                           \
	template void maskToBitsStored<T>(T*, std::size_t, StoredBits<T> const&);                                        \
	template void expandPalette<T>(T const*, std::size_t, StoredBits<T> const&, Palette const&, T*);

		TESSARON_PIXEL_CONVERSION_INSTANTIATE(unsigned char)
		TESSARON_PIXEL_CONVERSION_INSTANTIATE(unsigned short)
		TESSARON_PIXEL_CONVERSION_INSTANTIATE(unsigned int)

#undef TESSARON_PIXEL_CONVERSION_INSTANTIATE
	}
}

namespace Tessaron::Dicom
{
	namespace
	{
		using PI = Dicom::PhotometricInterpretation;

		// a * b, false when the product does not fit into 64 bits.
		bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product)
		{
			// Relies on the GCC/Clang overflow builtin; `product` holds the wrapped result when
			// this gives false.
			return !__builtin_mul_overflow(a, b, &product);
		}

		bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& product)
		{
			// Each step is checked, so an overflow in a * b is caught before c is applied.
			return multiply(a, b, product) && multiply(product, c, product);
		}

		// Whether frame `frame` of `frameBytes` bytes lies within `length` bytes.
		bool frameFits(std::uint64_t frameBytes, int frame, std::uint64_t length)
		{
			std::uint64_t end = 0;
			// Frame k needs (k + 1) * frameBytes bytes. With frameBytes 1000, frame 2 fits 3000
			// bytes but not 2999; a negative frame never fits.
			return frame >= 0 && multiply(frameBytes, static_cast<std::uint64_t>(frame) + 1, end) && end <= length;
		}

		// Whole bytes for `values` one-bit samples.
		std::uint64_t packedBytes(std::uint64_t values) { return values / 8 + (values % 8 != 0 ? 1 : 0); }

		// Whether `count` bits starting at bit `first` lie within `length` bytes.
		bool bitsFit(std::uint64_t first, std::uint64_t count, std::uint64_t length)
		{
			std::uint64_t end = 0;
			// Also refuses a length too large to count in bits. With first 16, count 8 and length
			// 3, end is 24 ≤ 24, so the bits fit.
			return !__builtin_add_overflow(first, count, &end) && length <= UINT64_MAX / 8 && end <= length * 8;
		}

		ImageDescriptor oneSlice(ImageDescriptor const& image)
		{
			// Same pixel type, size and channels, with one slice.
			return ImageDescriptor(image.pixelType, image.width, image.height, 1, image.channels);
		}

		void recordTooShort(ImagePixel const& module)
		{
			module.registerError(Error::InvalidValue, Error::Failure, "Pixel data does not contain enough pixels.",
			                     DCM_PixelData);
		}

		/// The pixels' file changed since its parse, or is gone: the condition's text says so whole.
		void recordFileChanged(ImagePixel const& module, OFCondition const& status)
		{
			// The condition's text is recorded as it stands, with no prefix.
			module.registerError(Error::ReadFailed, Error::Failure, status.text(), DCM_PixelData);
		}

		// The entries of one LUT Data element: its value holds N bytes (padded to even length) for
		// 8-bit entries or N 16-bit words, whatever the descriptor claims. OW and US values are words
		// in host order, whose low byte holds the first of two 8-bit entries; OB values are bytes.
		// False when the value holds neither.
		bool readLutEntries(DcmItem& item, DcmTagKey const& tag, std::size_t entries, std::vector<std::uint32_t>& result,
		                    bool& wordEntries)
		{
			// The element is looked up only at the item's top level. Its length decides the entry
			// width: for 256 entries, 512 bytes means words and 256 bytes means bytes. For 255
			// entries, 256 bytes (padded) means bytes. For one entry, 2 bytes matches both and is
			// taken as words.
			DcmElement* element = nullptr;
			if (item.findAndGetElement(tag, element, OFFalse).bad() || !element)
				return false;
			std::uint64_t const length = element->getLength();
			if (length == 2u * entries)
				wordEntries = true;
			else if (length == entries + entries % 2u)
				wordEntries = false;
			else
				return false;

			Uint16* words = nullptr;
			Uint8* bytes = nullptr;
			// A 16-bit array is used when DCMTK provides one; otherwise the bytes are read.
			bool const haveWords = element->getUint16Array(words).good() && words;
			if (!haveWords && (element->getUint8Array(bytes).bad() || !bytes))
				return false;
			result.resize(entries);
			for (std::size_t i = 0; i < entries; ++i)
			{
				if (wordEntries)
					result[i] = haveWords ? words[i] : static_cast<std::uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
				else
					result[i] = haveWords ? static_cast<std::uint32_t>((words[i / 2] >> (8 * (i % 2))) & 0xFFu) : bytes[i];
			}
			return true;
		}

		// Reads the three palettes; false, with the Failure recorded, when they do not fit together.
		bool readPalette(ImagePixel const& module, int bitsAllocated, bool isSigned, PixelConversion::Palette& palette)
		{
			// The red descriptor serves all three tables, and only its multiplicity is checked
			// here.
			std::vector<int> const descriptor = module.RedPaletteColorLookupTableDescriptor.value(std::vector<int>());
			if (descriptor.size() != 3)
			{
				module.registerError(Error::InvalidValue, Error::Failure, "Palette descriptor has wrong multiplicity.");
				return false;
			}
			// A count of 0 means 65536 entries; otherwise the low 16 bits are the count.
			std::size_t const entries = descriptor[0] == 0 ? 65536u : static_cast<std::size_t>(descriptor[0] & 0xFFFF);
			// The first mapped value has the VR of the pixel data: signed data give a signed number.
			palette.firstMapped = isSigned ? static_cast<std::int16_t>(descriptor[1] & 0xFFFF) : (descriptor[1] & 0xFFFF);
			palette.shift = 0;

			// The width of the entries follows from the length of each table; all three must agree.
			bool redWords = false;
			bool greenWords = false;
			bool blueWords = false;
			DcmItem& item = module.dataset();
			// All three tables must have the descriptor's entry count and the same width. On any
			// mismatch the palette is reset, so no partial tables remain.
			if (!readLutEntries(item, DCM_RedPaletteColorLookupTableData, entries, palette.red, redWords) ||
			    !readLutEntries(item, DCM_GreenPaletteColorLookupTableData, entries, palette.green, greenWords) ||
			    !readLutEntries(item, DCM_BluePaletteColorLookupTableData, entries, palette.blue, blueWords) ||
			    greenWords != redWords || blueWords != redWords)
			{
				palette = PixelConversion::Palette();
				module.registerError(Error::InvalidValue, Error::Failure, "Palettes have wrong number of entries.");
				return false;
			}
			// 16-bit entries for an 8-bit image keep their high byte through the shift, so 0xABCD
			// becomes 0xAB. This is recorded as Minor, not as a failure.
			if (bitsAllocated == 8 && redWords && descriptor[2] == 16)
			{
				module.registerError(Error::UnsupportedValue, Error::Minor, "16bit color palette will be reduced to 8bit",
				                     DCM_RedPaletteColorLookupTableDescriptor);
				palette.shift = 8;
			}
			return true;
		}

		// DCMTK reads the values of a big-endian file in units of their VR (words for OW, bytes for
		// OB), which splits 32-bit samples: the width of those units when `xfer` is big endian on a
		// little-endian host, else 0 (the samples are host-order words already).
		int bigEndianValueWidth(DcmPixelData& pixelData, E_TransferSyntax xfer)
		{
			// A big-endian host, or a little-endian transfer syntax, needs no rebuilding.
			if (gLocalByteOrder != EBO_LittleEndian || (xfer != EXS_BigEndianExplicit && xfer != EXS_BigEndianImplicit))
				return 0;
			return pixelData.getVR() == EVR_OB ? 1 : 2;
		}

		// Whether the four corner pixels hold black in YCbCr (0, 128, 128).
		template <typename T>
		bool cornersAreYbrBlack(T const* source, int width, int height, bool planar)
		{
			// The corners checked are top left, top right, bottom right and bottom left; for width
			// 4 and height 3 those are pixels 0, 3, 11 and 8. Needs at least one pixel, which the
			// caller checks. A pixel counts as black when Y is 0 and Cb and Cr are 128.
			std::size_t const n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
			std::size_t const corners[4] = {0, static_cast<std::size_t>(width) - 1, n - 1,
			                                static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(width)};
			for (std::size_t pixel : corners)
			{
				for (std::size_t k = 0; k < 3; ++k)
				{
					T const sample = planar ? source[k * n + pixel] : source[3 * pixel + k];
					if (sample != (k == 0 ? 0 : 128))
						return false;
				}
			}
			return true;
		}
	}

	// A slice within range narrows the descriptor to that slice and advances the pointer by the
	// slice's size. Slice 2 of a 512x512 one-channel 16-bit image starts 2 * 524288 bytes in. Any
	// other slice, such as -1, keeps the whole image from its start.
	ImagePixel::SliceTarget ImagePixel::sliceTarget(MemImage& image, int slice)
	{
		SliceTarget target{image.descriptor(), static_cast<std::uint8_t*>(image.data())};
		if (slice >= 0 && slice < target.descriptor.slices)
		{
			target.descriptor = oneSlice(target.descriptor);
			target.destination += static_cast<std::size_t>(slice) * target.descriptor.byteSize();
		}
		return target;
	}

	// Chooses how the stored samples are laid out and how many bytes one frame of them holds. The
	// result is sized by what is stored, not by the size of the destination.
	ImagePixel::FrameLayout ImagePixel::frameLayout(Dicom::PhotometricInterpretation pi, bool piValid, std::uint64_t length,
	                                                ImageDescriptor const& descriptor) const
	{
		int const channels = descriptor.channels;
		DcmDataset const* enclosing = getDataset(dataset());
		FrameLayout result;
		// JPEG Baseline data labelled RGB may still hold YCbCr when the decoder left them alone.
		result.jpegRgb = enclosing && enclosing->getOriginalXfer() == EXS_JPEGProcess1 && piValid && pi == PI::Rgb && channels == 3;
		// rawYbr holds only when xferNeedsColorConversion reports the source transfer syntax, the
		// interpretation is valid and there are 3 channels.
		bool const rawYbr = piValid && channels == 3 && xferNeedsColorConversion(sourceTransferSyntax());

		// The layout decides how many samples a frame holds, so that no branch reads beyond it.
		std::uint64_t samplesPerPixel = static_cast<std::uint64_t>(std::max(channels, 0));
		// Palette data hold one index per pixel, although the image gets three channels.
		if (pi == PI::PaletteColor && piValid && channels == 3)
		{
			result.layout = SourceLayout::Palette;
			samplesPerPixel = 1;
		}
		else if ((rawYbr && pi == PI::YbrFull422) || (result.jpegRgb && length < descriptor.byteSize()))
		{
			result.layout = SourceLayout::YbrFull422;
			samplesPerPixel = 2;
		}
		else if (rawYbr && pi == PI::YbrFull)
			result.layout = SourceLayout::YbrFull;

		std::uint64_t const width = static_cast<std::uint64_t>(std::max(descriptor.width, 0));
		std::uint64_t const height = static_cast<std::uint64_t>(std::max(descriptor.height, 0));
		std::uint64_t const sampleBytes = static_cast<std::uint64_t>(std::max(descriptor.typeSize(), 0));
		// Negative dimensions count as 0. An overflowing product leaves sizeKnown false, and
		// callers then report the data as too short.
		result.sizeKnown = multiply(width * height, samplesPerPixel, sampleBytes, result.frameBytes);
		return result;
	}

	bool ImagePixel::copyAndConvertPixelData(MemImage& image, int slice, int frame, DcmFileCache* openFile,
	                                         DecodedFrame const* decoded) const
	{
		// A decoded frame is used as it is and the Pixel Data element is not read.
		if (decoded)
			return copyDecodedFrame(*decoded, image, slice);
		DcmPixelData* pixelData = PixelData.value();
		if (!pixelData)
			return false;
		std::uint64_t const length = pixelData->getLength();

		auto const [descriptor, destination] = sliceTarget(image, slice);
		auto const pi = PhotometricInterpretation.value(PI::Other);
		FrameLayout const layout = frameLayout(pi, PhotometricInterpretation.isValid(), length, descriptor);
		std::uint64_t const frameBytes = layout.frameBytes;
		int const valueWidth = bigEndianValueWidth(*pixelData, sourceTransferSyntax());

		// Here frameBytes counts one-bit samples, one destination byte each. For a 100x100 frame
		// 3, reading starts at bit 30000.
		if (BitsAllocated.value() == 1)
		{
			// 1-bit frames follow each other bit by bit: frame k starts at bit k x samples per frame.
			std::uint8_t const* bytes = wholeValue(*pixelData);
			if (!bytes)
				return false;
			std::uint64_t firstBit = 0;
			if (!layout.sizeKnown || frame < 0 || !multiply(frameBytes, static_cast<std::uint64_t>(frame), firstBit) ||
			    !bitsFit(firstBit, frameBytes, length))
			{
				recordTooShort(*this);
				return false;
			}
			PixelConversion::unpackBits(bytes, firstBit, frameBytes, destination);
			return true;
		}

		if (!layout.sizeKnown || !frameFits(frameBytes, frame, length))
		{
			recordTooShort(*this);
			return false;
		}
		std::uint64_t const offset = frameBytes * static_cast<std::uint64_t>(frame);
		// storedAsIs holds only when nothing will convert. The partial read can then go straight
		// into the image, and convertFrame finds source equal to destination and skips the copy.
		bool const storedAsIs = layout.layout == SourceLayout::Plain && !layout.jpegRgb && valueWidth == 0 &&
		                        !(PlanarConfiguration.isValid() && PlanarConfiguration.value() == 1);
		std::vector<std::uint8_t> frameCopy;
		std::uint8_t const* source = nullptr;
		// DCMTK swaps a partial value in units of its VR, so a frame is read alone where its bytes
		// line up with those units; elsewhere the whole value is read as before.
		std::uint64_t const unit = pixelData->getVR() == EVR_OB ? 1 : 2;
		// Only a value still left in the file is read partially. Otherwise, or when the frame is
		// not aligned, the whole value is loaded into memory.
		if (Utils::valueInFile(*pixelData) && offset % unit == 0 && frameBytes % unit == 0)
			source = readFrameFromFile(*pixelData, offset, frameBytes, storedAsIs ? destination : nullptr, frameCopy, openFile);
		else if (std::uint8_t const* bytes = wholeValue(*pixelData))
			source = bytes + offset;
		// Each failure above has already been recorded by the reader that failed.
		if (!source)
			return false;
		return convertFrame(source, layout, pi, valueWidth, descriptor, destination);
	}

	// Gives the image's own memory as the decode target only for single-sample, non-palette data
	// whose decoded size equals the slice size; null otherwise.
	std::uint8_t* ImagePixel::decodedFrameTarget(MemImage& image, int slice, std::uint64_t decodedBytes) const
	{
		auto const [descriptor, destination] = sliceTarget(image, slice);
		bool const samplesAsIs = SamplesPerPixel.value(1) == 1 && descriptor.channels == 1 &&
		                         PhotometricInterpretation.value(PI::Other) != PI::PaletteColor;
		return samplesAsIs && decodedBytes == descriptor.byteSize() ? destination : nullptr;
	}

	// The interpretation comes from the decoder's colour model, not from the dataset, and the
	// decoded buffer holds exactly frame 0. valueWidth 0 means the decoded samples are not rebuilt
	// from big-endian units.
	bool ImagePixel::copyDecodedFrame(DecodedFrame const& decoded, MemImage& image, int slice) const
	{
		auto const [descriptor, destination] = sliceTarget(image, slice);
		PI const pi = photometricInterpretationOf(decoded.colorModel);
		FrameLayout const layout = frameLayout(pi, fitsSamples(pi, SamplesPerPixel.value(1)), decoded.length, descriptor);
		if (!decoded.samples || !layout.sizeKnown || !frameFits(layout.frameBytes, 0, decoded.length))
		{
			recordTooShort(*this);
			return false;
		}
		return convertFrame(decoded.samples, layout, pi, 0, descriptor, destination);
	}

	// Signed and unsigned types of one width share the unsigned converter. An unsupported type
	// zeroes the destination and records a Failure.
	bool ImagePixel::convertFrame(std::uint8_t const* source, FrameLayout const& layout, Dicom::PhotometricInterpretation pi,
	                              int valueWidth, ImageDescriptor const& descriptor, std::uint8_t* destination) const
	{
		SourceLayout const kind = layout.layout;
		bool const jpegRgb = layout.jpegRgb;
		switch (descriptor.pixelType)
		{
		case ImageDescriptor::Byte:
		case ImageDescriptor::UByte:
			return copyAndConvertPixelData(source, kind, jpegRgb, pi, descriptor, destination);
		case ImageDescriptor::Short:
		case ImageDescriptor::UShort:
			return copyAndConvertPixelData(reinterpret_cast<unsigned short const*>(source), kind, jpegRgb, pi, descriptor,
			                               reinterpret_cast<unsigned short*>(destination));
		case ImageDescriptor::Int:
		case ImageDescriptor::UInt:
		{
			if (valueWidth == 0)
				return copyAndConvertPixelData(reinterpret_cast<unsigned int const*>(source), kind, jpegRgb, pi, descriptor,
				                               reinterpret_cast<unsigned int*>(destination));
			// 32-bit samples from a big-endian source are first rebuilt into a temporary buffer of
			// frameBytes / 4 words.
			std::vector<std::uint32_t> words(static_cast<std::size_t>(layout.frameBytes / sizeof(std::uint32_t)));
			PixelConversion::bigEndianWords(source, words.size(), valueWidth, words.data());
			return copyAndConvertPixelData(words.data(), kind, jpegRgb, pi, descriptor, reinterpret_cast<unsigned int*>(destination));
		}
		default:
			std::memset(destination, 0, descriptor.byteSize());
			registerError(Error::OperationFailed, Error::Failure,
			              "Cannot copy pixel data from DICOM file (unsupported data type)");
			return false;
		}
	}

	std::uint8_t* ImagePixel::wholeValue(DcmPixelData& pixelData) const
	{
		Uint8* bytes = nullptr;
		// The getter runs through readValueLeftInFile, which lets a changed or missing file show
		// up as a distinct condition.
		OFCondition const status = Utils::readValueLeftInFile(pixelData, [&] { return pixelData.getUint8Array(bytes); });
		if (Utils::isFileChanged(status))
		{
			recordFileChanged(*this, status);
			return nullptr;
		}
		if (status.bad())
		{
			registerError(Error::Unexpected, Error::Failure,
			              std::string("Could not retrieve pixel data array: ") + status.text(), DCM_PixelData);
			return nullptr;
		}
		// A good status without bytes is reported as too short, and null is returned.
		if (!bytes)
			recordTooShort(*this);
		return bytes;
	}

	// Reads one frame into `destination` when that is given, else into `frameCopy`. The returned
	// pointer points into one of them, so `frameCopy` must outlive its use.
	std::uint8_t const* ImagePixel::readFrameFromFile(DcmPixelData& pixelData, std::uint64_t offset, std::uint64_t frameBytes,
	                                                  std::uint8_t* destination, std::vector<std::uint8_t>& frameCopy,
	                                                  DcmFileCache* openFile) const
	{
		std::uint8_t* target = destination;
		if (!target)
		{
			frameCopy.resize(static_cast<std::size_t>(frameBytes));
			target = frameCopy.data();
		}
		// The caller checked that the frame lies within the value, whose length is 32 bits.
		OFCondition const status = Utils::readValueLeftInFile(pixelData, [&] {
			return pixelData.getPartialValue(target, static_cast<Uint32>(offset), static_cast<Uint32>(frameBytes), openFile,
			                                 gLocalByteOrder);
		});
		if (Utils::isFileChanged(status))
		{
			recordFileChanged(*this, status);
			return nullptr;
		}
		if (status.bad())
		{
			registerError(Error::ReadFailed, Error::Failure,
			              std::string("Could not read the pixel data from its file (") + status.text() + ")", DCM_PixelData);
			return nullptr;
		}
		return target;
	}

	template <typename T>
	bool ImagePixel::copyAndConvertPixelData(T const* source, SourceLayout layout, bool jpegRgbHint, Dicom::PhotometricInterpretation pi,
	                                         ImageDescriptor const& descriptor, T* destination) const
	{
		std::size_t const pixels = static_cast<std::size_t>(descriptor.width) * static_cast<std::size_t>(descriptor.height);
		int const channels = descriptor.channels;
		int const bitsAllocated = BitsAllocated.value();
		// Without Bits Stored, all allocated bits count as stored, and the masking stays inactive.
		int const bitsStored = BitsStored.value(bitsAllocated);
		bool const isSigned = descriptor.pixelType == ImageDescriptor::Byte || descriptor.pixelType == ImageDescriptor::Short ||
		                      descriptor.pixelType == ImageDescriptor::Int;
		PixelConversion::StoredBits<T> const bits(bitsAllocated, bitsStored, isSigned);

		// An unknown interpretation only warns; the samples are still copied as Plain data.
		if (pi == PI::Other)
			registerError(Error::UnsupportedValue, Error::Warning,
			              "Unsupported photometric interpretation. The colors might be wrong.");

		bool const planar = PlanarConfiguration.isValid() && PlanarConfiguration.value() == 1;
		switch (layout)
		{
		case SourceLayout::Palette:
		{
			PixelConversion::Palette palette;
			if (!readPalette(*this, bitsAllocated, isSigned, palette))
				return false;
			// The indices were masked inside; the colours themselves are never masked.
			PixelConversion::expandPalette(source, pixels, bits, palette, destination);
			return true;
		}
		case SourceLayout::YbrFull422:
			// Any valid non-zero planar configuration fails here, and nothing is written to the
			// destination.
			if (PlanarConfiguration.isValid() && PlanarConfiguration.value() != 0)
			{
				registerError(Error::InvalidValue, Error::Failure, "Planar configuration is 1 despite YBR_FULL_422");
				return false;
			}
			PixelConversion::ybrFull422ToRgb(source, destination, pixels);
			break;
		case SourceLayout::YbrFull:
			PixelConversion::ybrFullToRgb(source, destination, pixels, planar);
			break;
		case SourceLayout::Plain:
			// JPEG RGB data go through YCbCr conversion only when all four corners hold YCbCr
			// black; otherwise they are taken as real RGB.
			if (jpegRgbHint && pixels > 0 && cornersAreYbrBlack(source, descriptor.width, descriptor.height, planar))
				PixelConversion::ybrFullToRgb(source, destination, pixels, planar);
			else if (planar)
				PixelConversion::planarToInterleaved(source, destination, pixels, channels);
			else if (source != destination)  // read straight into place when nothing converts
				std::memcpy(destination, source, pixels * static_cast<std::size_t>(channels) * sizeof(T));
			break;
		}
		// The mask also applies to samples that came out of YBR conversion.
		PixelConversion::maskToBitsStored(destination, pixels * static_cast<std::size_t>(channels), bits);
		return true;
	}

	bool ImagePixel::createPixelData(ImageDescriptor const& descriptor, int frames, bool bitplane) const
	{
		if (!checkStorable(descriptor.pixelType))
			return false;
		// Only unsigned 8-bit images are packed as bitplanes. Their frame size counts bits, so
		// 10x10x1 with 3 frames gives 300 bits and 38 bytes.
		bool const packed = bitplane && descriptor.pixelType == ImageDescriptor::UByte;
		// 1-bit frames follow each other bit by bit, so only the whole value is rounded up to bytes.
		std::uint64_t const frameSize =
		    packed ? static_cast<std::uint64_t>(descriptor.width) * static_cast<std::uint64_t>(descriptor.height) *
		                 static_cast<std::uint64_t>(descriptor.channels)
		           : descriptor.byteSize();
		std::uint64_t total = 0;
		// One element holds at most 2^32 - 2 bytes (an even 32-bit length).
		if (frames < 1 || !descriptor.isValid() || !multiply(frameSize, static_cast<std::uint64_t>(frames), total) ||
		    total == 0)
			return false;
		if (packed)
			total = packedBytes(total);
		if (total > 0xFFFFFFFEull)
			return false;

		auto* element = new DcmPixelData(DCM_PixelData);
		// An existing Pixel Data element is replaced. When the insert fails, the dataset has not
		// taken the element, so it is deleted here.
		if (dataset().insert(element, OFTrue, OFFalse).bad())
		{
			delete element;
			return false;
		}
		// 16-bit samples as OW, so that DCMTK swaps them for big-endian output.
		if (!packed && descriptor.typeSize() == 2)
		{
			Uint16* words = nullptr;
			return element->createUint16Array(static_cast<Uint32>((total + 1) / 2), words).good() && words;
		}
		Uint8* bytes = nullptr;
		return element->createUint8Array(static_cast<Uint32>(total), bytes).good() && bytes;
	}

	// Only the chosen slice goes in; a slice out of range means the first one. 16-bit slices are
	// lent when m_lendSlices is set, with `keep` handed to the factory along with the memory.
	// Other slices are put into the element by DCMTK's put calls.
	bool ImagePixel::storeSlice(MemImage const& image, int slice, std::shared_ptr<void const> keep)
	{
		ImageDescriptor const& source = image.descriptor();
		if (!checkStorable(source.pixelType))
			return false;
		ImageDescriptor const frame(source.pixelType, source.width, source.height, 1, source.channels);
		std::uint64_t const bytes = frame.isValid() ? frame.byteSize() : 0;
		// One element holds at most 2^32 - 2 bytes (an even 32-bit length).
		if (bytes == 0 || bytes > 0xFFFFFFFEull || !image.data())
			return false;
		auto const* start = static_cast<std::uint8_t const*>(image.data());
		if (slice >= 0 && slice < source.slices)
			start += static_cast<std::uint64_t>(slice) * bytes;

		auto element = std::make_unique<DcmPixelData>(DCM_PixelData);
		// 16-bit samples as OW, so that DCMTK swaps them for big-endian output.
		OFCondition put;
		// Only 16-bit slices are lent: 8-bit ones keep the value (and VR) DCMTK gives their bytes.
		if (m_lendSlices && frame.typeSize() == 2)
		{
			element->setVR(EVR_OW);
			put = element->createValueFromTempFile(new MemoryValueFactory(start, bytes, std::move(keep)), static_cast<Uint32>(bytes),
			                                      gLocalByteOrder);
		}
		else
			put = frame.typeSize() == 2
			          ? element->putUint16Array(reinterpret_cast<Uint16 const*>(start), static_cast<unsigned long>(bytes / 2))
			          : element->putUint8Array(start, static_cast<unsigned long>(bytes));
		// Until the insert succeeds, the unique_ptr still owns the element and deletes it on a
		// failed return; after release, the dataset owns it.
		if (put.bad() || dataset().insert(element.get(), OFTrue, OFFalse).bad())
			return false;
		element.release();
		return true;
	}

	// Joins every slice of every image into one OW value built from the images' memory; only
	// 16-bit images are taken. All images must share pixel type, size and channels. Three 512x512
	// images of 10 slices each give pieces of 5242880 bytes and a total of 15728640. Each piece
	// holds its image's shared_ptr.
	bool ImagePixel::lendFrames(std::vector<std::shared_ptr<MemImage const>> const& images)
	{
		if (images.empty() || !images.front())
			return false;
		ImageDescriptor const& first = images.front()->descriptor();
		if (first.pixelType != ImageDescriptor::Short && first.pixelType != ImageDescriptor::UShort)
			return false;
		std::uint64_t const frameBytes = ImageDescriptor(first.pixelType, first.width, first.height, 1, first.channels).byteSize();
		std::vector<MemoryValueFactory::Piece> pieces;
		std::uint64_t total = 0;
		for (std::shared_ptr<MemImage const> const& image : images)
		{
			if (!image || !image->data())
				return false;
			ImageDescriptor const& d = image->descriptor();
			std::uint64_t bytes = 0;
			if (!d.isValid() || d.pixelType != first.pixelType || d.width != first.width || d.height != first.height ||
			    d.channels != first.channels || d.slices < 1 || !multiply(frameBytes, static_cast<std::uint64_t>(d.slices), bytes))
				return false;
			total += bytes;
			// One element holds at most 2^32 - 2 bytes (an even 32-bit length).
			if (frameBytes == 0 || total > 0xFFFFFFFEull)
				return false;
			pieces.push_back({image->data(), bytes, image});
		}

		auto element = std::make_unique<DcmPixelData>(DCM_PixelData);
		// 16-bit samples as OW, so that DCMTK swaps them for big-endian output.
		element->setVR(EVR_OW);
		if (element->createValueFromTempFile(new MemoryValueFactory(std::move(pieces)), static_cast<Uint32>(total), gLocalByteOrder)
		        .bad() ||
		    dataset().insert(element.get(), OFTrue, OFFalse).bad())
			return false;
		element.release();
		return true;
	}

	// Writes one image slice into frame `frame` of an element made by createPixelData. A slice out
	// of range means the first slice of the image.
	bool ImagePixel::convertAndStorePixelData(MemImage const& image, int slice, int frame, bool bitplane)
	{
		// Pixel Data is absent when createPixelData refused the image; that is an answer, not an
		// exception.
		DcmPixelData* pixelData = PixelData.exists() ? PixelData.value() : nullptr;
		Uint8* bytes = nullptr;
		if (!pixelData || pixelData->getUint8Array(bytes).bad() || !bytes)
		{
			registerError(Error::OperationFailed, Error::Failure,
			              "Failed to retrieve pixel data (make sure createPixelData was successfull)");
			return false;
		}
		std::uint64_t const length = pixelData->getLength();

		ImageDescriptor const& descriptor = image.descriptor();
		std::uint64_t const values = static_cast<std::uint64_t>(descriptor.width) *
		                             static_cast<std::uint64_t>(descriptor.height) *
		                             static_cast<std::uint64_t>(descriptor.channels);
		std::uint64_t const sliceBytes = values * static_cast<std::uint64_t>(descriptor.typeSize());
		bool const packed = bitplane && descriptor.pixelType == ImageDescriptor::UByte;

		auto const* source = static_cast<std::uint8_t const*>(image.data());
		if (slice >= 0 && slice < descriptor.slices)
			source += static_cast<std::uint64_t>(slice) * sliceBytes;
		auto const tooShort = [this] {
			registerError(Error::OperationFailed, Error::Failure, "Pixel data does not contain enough pixels!");
			return false;
		};

		if (packed)
		{
			// Frame k starts at bit k x values, as the loading side reads it.
			std::uint64_t firstBit = 0;
			// Packed frames start at bit frame * values, as the 1-bit reading side reads them; a
			// 10x10 frame 2 starts at bit 200.
			if (frame < 0 || !multiply(values, static_cast<std::uint64_t>(frame), firstBit) ||
			    !bitsFit(firstBit, values, length))
				return tooShort();
			PixelConversion::packBits(source, values, bytes, firstBit);
			return true;
		}
		if (!frameFits(sliceBytes, frame, length))
			return tooShort();
		std::uint8_t* target = bytes + sliceBytes * static_cast<std::uint64_t>(frame);
		// Only 8- and 16-bit samples are copied unchanged; any other pixel type records a Failure
		// and nothing is written.
		switch (descriptor.pixelType)
		{
		case ImageDescriptor::Byte:
		case ImageDescriptor::UByte:
		case ImageDescriptor::Short:
		case ImageDescriptor::UShort:
			std::memcpy(target, source, sliceBytes);
			return true;
		default:
			registerError(Error::Unexpected, Error::Failure,
			              "Cannot copy pixel data from DICOM file (unsupported data type)");
			return false;
		}
	}
}
