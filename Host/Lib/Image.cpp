#include <Host/Lib/Image.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace Tessaron
{
	namespace
	{
		std::atomic<std::size_t> g_allocationLimit{0};

		template <class T>
		T convertFromDouble(double v)
		{
			if constexpr (std::is_floating_point_v<T>)
				return static_cast<T>(v);
			else
			{
				if (std::isnan(v))
					return T(0);
				double const r = std::round(v);
				constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
				constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
				if (r <= lo)
					return std::numeric_limits<T>::lowest();
				if (r >= hi)
					return std::numeric_limits<T>::max();
				return static_cast<T>(r);
			}
		}
	}

	Image::Image(ImageDescriptor const& descriptor)
		: m_descriptor(descriptor)
	{
	}

	Image::~Image() = default;

	void Image::setSpacing(Vector3d const& spacing, bool metric) { m_descriptor.setSpacing(spacing, metric); }

	void Image::setShift(double shift) { m_descriptor.shift = shift; }

	void Image::setScale(double scale) { m_descriptor.scale = scale; }

	Matrix4d Image::pixelToImageMatrix() const
	{
		Vector3d const& s = m_descriptor.spacing();
		Vector3d const c((m_descriptor.width - 1) / 2.0, (m_descriptor.height - 1) / 2.0, (m_descriptor.slices - 1) / 2.0);
		Matrix4d m = Matrix4d::Identity();
		m.diagonal().head<3>() = s;
		m.block<3, 1>(0, 3) = -s.cwiseProduct(c);
		return m;
	}

	MemImage::MemImage(ImageDescriptor const& descriptor)
		: Image(descriptor)
	{
	}

	MemImage::~MemImage() = default;

	void MemImage::setAllocationLimitForTesting(std::size_t bytes) { g_allocationLimit = bytes; }

	std::size_t MemImage::allocationLimitForTesting() { return g_allocationLimit; }

	namespace
	{
		/// Zeroes a freshly allocated block. A large block is zeroed by several threads: the first
		/// touch of new pages costs the kernel far more than the writing, and it scales with cores.
		void zeroFill(void* memory, std::size_t bytes)
		{
			constexpr std::size_t parallelFrom = std::size_t(32) << 20;
			constexpr std::size_t chunkBytes = std::size_t(8) << 20;
			// The core count is asked only for large blocks: the library reads it from the system
			// on every call, which would cost more than zeroing a small image.
			unsigned const cores = bytes < parallelFrom ? 1u : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
			if (cores == 1)
			{
				std::memset(memory, 0, bytes);
				return;
			}
			char* const begin = static_cast<char*>(memory);
			std::atomic<std::size_t> next{0};
			auto work = [&] {
				for (std::size_t offset = next.fetch_add(chunkBytes); offset < bytes; offset = next.fetch_add(chunkBytes))
					std::memset(begin + offset, 0, std::min(chunkBytes, bytes - offset));
			};
			std::vector<std::thread> helpers;
			for (unsigned i = 1; i < cores; ++i)
				helpers.emplace_back(work);
			work();
			for (std::thread& helper : helpers)
				helper.join();
		}
	}

	namespace
	{
		/// Memory for `count` values. A large block is placed on 2 MiB boundaries and offered to the
		/// kernel's huge pages: its first touch then costs one fault per 2 MiB instead of one per
		/// 4 KiB, which is most of the time it takes to fill a volume from files.
		template <class T>
		std::shared_ptr<T[]> allocateValues(std::size_t count)
		{
#if defined(__linux__)
			constexpr std::size_t hugePage = std::size_t(2) << 20;
			constexpr std::size_t hugeFrom = std::size_t(32) << 20;
			std::size_t const bytes = count * sizeof(T);
			if (bytes >= hugeFrom)
			{
				std::size_t const rounded = (bytes + hugePage - 1) / hugePage * hugePage;
				void* const memory = std::aligned_alloc(hugePage, rounded);
				if (!memory)
					throw std::bad_alloc();
				// Only advice: without huge pages the block works as any other.
				madvise(memory, rounded, MADV_HUGEPAGE);
				return std::shared_ptr<T[]>(static_cast<T*>(memory), [](T* values) { std::free(values); });
			}
#endif
			return std::shared_ptr<T[]>(new T[count]);
		}
	}

	void MemImage::checkAllocation(ImageDescriptor const& descriptor)
	{
		if (!descriptor.isValid())
			throw std::invalid_argument("invalid image descriptor");
		std::size_t const limit = g_allocationLimit;
		std::size_t const bytes = descriptor.byteSize();
		if ((limit != 0 && bytes > limit) || bytes == std::numeric_limits<std::size_t>::max())
			throw std::bad_alloc();
	}

	std::unique_ptr<MemImage> MemImage::create(ImageDescriptor const& descriptor) { return create(descriptor, Contents::Zeros); }

	void MemImage::releaseSlices(int first, int count)
	{
#if defined(__linux__)
		int const slices = m_descriptor.slices;
		int const begin = std::max(first, 0);
		int const end = static_cast<int>(std::min<long long>(static_cast<long long>(first) + std::max(count, 0), slices));
		if (slices <= 0 || begin >= end)
			return;
		std::size_t const sliceBytes = byteSize() / static_cast<std::size_t>(slices);
		long const pageSize = sysconf(_SC_PAGESIZE);
		if (pageSize <= 0)
			return;
		auto const page = static_cast<std::uintptr_t>(pageSize);
		auto const start = reinterpret_cast<std::uintptr_t>(data()) + static_cast<std::size_t>(begin) * sliceBytes;
		std::uintptr_t const stop = start + static_cast<std::size_t>(end - begin) * sliceBytes;
		// Only pages wholly inside the range: the others hold values of slices that stay.
		std::uintptr_t const low = (start + page - 1) / page * page;
		std::uintptr_t const high = stop / page * page;
		if (low >= high)
			return;
		// The kernel would fill given-back pages again when it gathers the block's pages into huge
		// ones (its background collapsing, or a collapse asked for), so they leave huge pages first.
		// A 2 MiB stretch that reaches into them then lies partly outside the memory offered to
		// huge pages, which keeps it from being gathered, while the pages around the range keep
		// theirs. Both calls are only advice: the values may stay, and if the kernel cannot split
		// the block's mapping (too many mappings) the pages may come back.
		madvise(reinterpret_cast<void*>(low), high - low, MADV_NOHUGEPAGE);
		madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
#else
		(void)first;
		(void)count;
#endif
	}

	namespace
	{
		template <class T>
		std::unique_ptr<MemImage> createTyped(ImageDescriptor const& descriptor, MemImage::Contents contents)
		{
			if (contents == MemImage::Contents::Uninitialised)
				return TypedImage<T>::uninitialised(descriptor);
			return TypedImage<T>::zeros(descriptor);
		}
	}

	std::unique_ptr<MemImage> MemImage::create(ImageDescriptor const& descriptor, Contents contents)
	{
		if (!descriptor.isValid())
			return nullptr;
		switch (descriptor.pixelType)
		{
			case ImageDescriptor::Byte:
				return createTyped<std::int8_t>(descriptor, contents);
			case ImageDescriptor::UByte:
				return createTyped<std::uint8_t>(descriptor, contents);
			case ImageDescriptor::Short:
				return createTyped<std::int16_t>(descriptor, contents);
			case ImageDescriptor::UShort:
				return createTyped<std::uint16_t>(descriptor, contents);
			case ImageDescriptor::Int:
				return createTyped<std::int32_t>(descriptor, contents);
			case ImageDescriptor::UInt:
				return createTyped<std::uint32_t>(descriptor, contents);
			case ImageDescriptor::Float:
				return createTyped<float>(descriptor, contents);
			case ImageDescriptor::Double:
				return createTyped<double>(descriptor, contents);
			default:
				return nullptr;
		}
	}

	template <class T>
	ImageDescriptor TypedImage<T>::withOwnType(ImageDescriptor descriptor)
	{
		descriptor.pixelType = ImageDescriptor::pixelTypeOf<T>();
		return descriptor;
	}

	template <class T>
	TypedImage<T>::TypedImage(ImageDescriptor const& descriptor)
		: TypedImage(descriptor, Contents::Zeros)
	{
	}

	template <class T>
	TypedImage<T>::TypedImage(ImageDescriptor const& descriptor, Contents contents)
		: MemImage(withOwnType(descriptor))
	{
		checkAllocation(m_descriptor);
		m_memory = allocateValues<T>(m_descriptor.valueCount());
		if (contents == Contents::Zeros)
			zeroFill(m_memory.get(), m_descriptor.valueCount() * sizeof(T));
	}

	template <class T>
	TypedImage<T>::TypedImage(int width, int height, int slices, int channels)
		: TypedImage(ImageDescriptor(ImageDescriptor::pixelTypeOf<T>(), width, height, slices, channels))
	{
	}

	template <class T>
	TypedImage<T>::TypedImage(TypedImage const& other)
		: MemImage(other)
	{
		checkAllocation(m_descriptor);
		std::size_t const n = m_descriptor.valueCount();
		m_memory = std::shared_ptr<T[]>(new T[n]);
		std::copy(other.m_memory.get(), other.m_memory.get() + n, m_memory.get());
	}

	template <class T>
	TypedImage<T>::TypedImage(ImageDescriptor const& descriptor, std::shared_ptr<T[]> memory)
		: MemImage(descriptor)
		, m_memory(std::move(memory))
	{
	}

	template <class T>
	TypedImage<T>::~TypedImage() = default;

	template <class T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::zeros(ImageDescriptor const& descriptor)
	{
		try
		{
			return std::make_unique<TypedImage<T>>(descriptor);
		}
		catch (std::bad_alloc const&)
		{
			return nullptr;
		}
		catch (std::invalid_argument const&)
		{
			return nullptr;
		}
	}

	template <class T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::uninitialised(ImageDescriptor const& descriptor)
	{
		try
		{
			return std::unique_ptr<TypedImage<T>>(new TypedImage<T>(descriptor, Contents::Uninitialised));
		}
		catch (std::bad_alloc const&)
		{
			return nullptr;
		}
		catch (std::invalid_argument const&)
		{
			return nullptr;
		}
	}

	template <class T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::zeros(int width, int height, int slices, int channels)
	{
		return zeros(ImageDescriptor(ImageDescriptor::pixelTypeOf<T>(), width, height, slices, channels));
	}

	template <class T>
	void TypedImage<T>::fill(T value)
	{
		std::fill(m_memory.get(), m_memory.get() + m_descriptor.valueCount(), value);
	}

	template <class T>
	std::unique_ptr<TypedImage<T>> TypedImage<T>::getSliceView(int z)
	{
		if (z < 0 || z >= m_descriptor.slices)
			return nullptr;
		ImageDescriptor slice = m_descriptor;
		slice.slices = 1;
		std::size_t const offset = static_cast<std::size_t>(z) * slice.valueCount();
		return std::unique_ptr<TypedImage<T>>(new TypedImage<T>(slice, std::shared_ptr<T[]>(m_memory, m_memory.get() + offset)));
	}

	template <class T>
	double TypedImage<T>::valueDouble(std::size_t index) const
	{
		return static_cast<double>(m_memory[index]);
	}

	template <class T>
	void TypedImage<T>::setValueDouble(std::size_t index, double value)
	{
		m_memory[index] = convertFromDouble<T>(value);
	}

	template <class T>
	std::unique_ptr<MemImage> TypedImage<T>::clone() const
	{
		return std::make_unique<TypedImage<T>>(*this);
	}

	template <class T>
	std::unique_ptr<MemImage> TypedImage<T>::sliceRange(int first, ImageDescriptor const& descriptor)
	{
		ImageDescriptor const& own = m_descriptor;
		if (!descriptor.isValid() || descriptor.pixelType != own.pixelType || descriptor.width != own.width ||
		    descriptor.height != own.height || descriptor.channels != own.channels || first < 0 || first >= own.slices ||
		    descriptor.slices > own.slices - first)
			return nullptr;
		std::size_t const offset = static_cast<std::size_t>(first) * (own.valueCount() / static_cast<std::size_t>(own.slices));
		return std::unique_ptr<MemImage>(new TypedImage<T>(descriptor, std::shared_ptr<T[]>(m_memory, m_memory.get() + offset)));
	}

	template class TypedImage<std::int8_t>;
	template class TypedImage<std::uint8_t>;
	template class TypedImage<std::int16_t>;
	template class TypedImage<std::uint16_t>;
	template class TypedImage<std::int32_t>;
	template class TypedImage<std::uint32_t>;
	template class TypedImage<float>;
	template class TypedImage<double>;
}
