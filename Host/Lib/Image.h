#pragma once

#include <Host/Core/Types.h>
#include <Host/Lib/ImageDescriptor.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Tessaron
{
	/// An image described by an `ImageDescriptor`; the base of every pixel container.
	/// Pixel centres lie at integer pixel coordinates. Image coordinates are millimetres centred
	/// on the image: x = S * (p - c) with S = diag(spacing) and c = ((w-1)/2, (h-1)/2, (d-1)/2).
	class Image
	{
	public:
		explicit Image(ImageDescriptor const& descriptor);
		Image(Image const&) = default;
		Image& operator=(Image const&) = default;
		virtual ~Image();

		ImageDescriptor const& descriptor() const { return m_descriptor; }
		bool isSigned() const { return m_descriptor.isSigned(); }
		int width() const { return m_descriptor.width; }
		int height() const { return m_descriptor.height; }
		int slices() const { return m_descriptor.slices; }
		int channels() const { return m_descriptor.channels; }

		/// Changes the spacing only; the pixels stay.
		void setSpacing(Vector3d const& spacing, bool metric);
		/// Change the rescale only; the stored values stay.
		void setShift(double shift);
		void setScale(double scale);

		/// Maps pixel coordinates to centred image coordinates in mm: S * (p - c).
		Matrix4d pixelToImageMatrix() const;

	protected:
		ImageDescriptor m_descriptor;
	};

	/// An image whose pixels live in main memory, row-major, slices contiguous, channels interleaved.
	/// Not thread-safe for writes; concurrent reads and writes of distinct values are fine.
	class MemImage : public Image
	{
	public:
		~MemImage() override;

		/// What a new image's memory holds.
		enum class Contents
		{
			Zeros,
			/// Whatever the allocator left: only for a caller that writes every value before anyone
			/// reads one (it saves touching every page twice for a large image).
			Uninitialised
		};

		/// The `TypedImage<T>` that matches the descriptor's pixel type, all values 0.
		/// Null for an invalid descriptor, for 16-bit float (no in-memory type) or when the memory
		/// cannot be had (including the test limit); never throws.
		static std::unique_ptr<MemImage> create(ImageDescriptor const& descriptor);
		/// The same with the memory's contents chosen by the caller. On Linux an image of 32 MiB or
		/// more starts on a 2 MiB boundary, its memory rounded up to 2 MiB and offered to huge pages.
		static std::unique_ptr<MemImage> create(ImageDescriptor const& descriptor, Contents contents);

		/// Value at a flat index (0 <= i < valueCount), converted to double. Unchecked index.
		virtual double valueDouble(std::size_t index) const = 0;
		/// Stores v at a flat index. Integer types round to nearest (halves away from zero), saturate at the type's range
		/// and store NaN as 0; float stores the nearest float. Unchecked index.
		virtual void setValueDouble(std::size_t index, double value) = 0;

		/// The pixel memory, byteSize() bytes.
		virtual void* data() = 0;
		virtual void const* data() const = 0;
		std::size_t byteSize() const { return m_descriptor.byteSize(); }

		/// A deep copy of the same dynamic type; throws std::bad_alloc when the memory cannot be had.
		virtual std::unique_ptr<MemImage> clone() const = 0;

		/// An image of `descriptor` over this image's memory from slice `first` on, sharing it as a
		/// slice view does (writes go through either way; the memory lives as long as any image over
		/// it). Null unless the descriptor is valid, has this image's pixel type, width, height and
		/// channels, and its slices lie within this image's.
		virtual std::unique_ptr<MemImage> sliceRange(int first, ImageDescriptor const& descriptor) = 0;

		/// Gives the whole memory pages that lie within slices [first, first + count) back to the
		/// system (on Linux; elsewhere nothing happens), for slices whose values nobody reads any
		/// more: their values are unspecified afterwards (a page given back reads as zeros). The part
		/// of the range outside the image is ignored. The pages given back are no longer offered to
		/// huge pages, so that the kernel's gathering of huge pages does not make them resident again.
		void releaseSlices(int first, int count);

		/// Test hook: allocations above `bytes` fail as if memory were exhausted; 0 lifts the limit.
		/// Process-wide; set it only while no other thread allocates images.
		static void setAllocationLimitForTesting(std::size_t bytes);
		static std::size_t allocationLimitForTesting();

	protected:
		explicit MemImage(ImageDescriptor const& descriptor);
		MemImage(MemImage const&) = default;

		/// Throws std::invalid_argument for an invalid descriptor and std::bad_alloc above the limit.
		static void checkAllocation(ImageDescriptor const& descriptor);
	};

	/// In-memory image of value type T (the 8 integer and float types of `ImageDescriptor`).
	/// The memory is shared with the slice views made from it, so a view stays valid on its own.
	template <class T>
	class TypedImage : public MemImage
	{
	public:
		using ValueType = T;

		/// Allocates zeroed memory; the descriptor's pixel type is set to T's.
		/// Throws std::bad_alloc when the memory cannot be had, std::invalid_argument for zero sizes.
		explicit TypedImage(ImageDescriptor const& descriptor);
		TypedImage(int width, int height, int slices = 1, int channels = 1);
		TypedImage(TypedImage const& other);    // deep copy
		~TypedImage() override;

		/// Like the constructor, but null instead of an exception.
		static std::unique_ptr<TypedImage> zeros(ImageDescriptor const& descriptor);
		static std::unique_ptr<TypedImage> zeros(int width, int height, int slices = 1, int channels = 1);
		/// Like `zeros`, but the memory is left as the allocator gave it (see `MemImage::Contents`).
		static std::unique_ptr<TypedImage> uninitialised(ImageDescriptor const& descriptor);

		/// Unchecked flat access.
		T value(std::size_t index) const { return m_memory[index]; }
		void setValue(std::size_t index, T value) { m_memory[index] = value; }
		T* pointer() { return m_memory.get(); }
		T const* pointer() const { return m_memory.get(); }
		void fill(T value);

		/// A one-slice image over slice z, sharing this image's memory (writes go through).
		/// Null when z is out of range.
		std::unique_ptr<TypedImage> getSliceView(int z);

		double valueDouble(std::size_t index) const override;
		void setValueDouble(std::size_t index, double value) override;
		void* data() override { return m_memory.get(); }
		void const* data() const override { return m_memory.get(); }
		std::unique_ptr<MemImage> clone() const override;
		std::unique_ptr<MemImage> sliceRange(int first, ImageDescriptor const& descriptor) override;

	private:
		TypedImage(ImageDescriptor const& descriptor, std::shared_ptr<T[]> memory);
		TypedImage(ImageDescriptor const& descriptor, Contents contents);
		static ImageDescriptor withOwnType(ImageDescriptor descriptor);

		std::shared_ptr<T[]> m_memory;
	};

	extern template class TypedImage<std::int8_t>;
	extern template class TypedImage<std::uint8_t>;
	extern template class TypedImage<std::int16_t>;
	extern template class TypedImage<std::uint16_t>;
	extern template class TypedImage<std::int32_t>;
	extern template class TypedImage<std::uint32_t>;
	extern template class TypedImage<float>;
	extern template class TypedImage<double>;
}
