#include <Host/Lib/ValueStatistics.h>

#include <Host/Core/Threading.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageDescriptor.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace Tessaron
{
	namespace
	{
		/// Bytes each thread sums at least. The sums wait on memory: a few threads read it about as
		/// fast as every processor does, at less processor time.
		constexpr std::size_t bytesPerThread = std::size_t(64) << 20;
		/// A 64-bit sum of this many 32-bit values cannot overflow.
		constexpr std::size_t valuesPerExactSum = std::size_t(1) << 31;

		/// Wide enough for the exact sum of any number of 32-bit values an image can hold.
		__extension__ typedef __int128 ExactSum;

		/// Range and exact sum of stored integer values.
		template <class T>
		struct StoredSums
		{
			T low = std::numeric_limits<T>::max();
			T high = std::numeric_limits<T>::lowest();
			ExactSum sum = 0;

			void merge(StoredSums const& other)
			{
				low = std::min(low, other.low);
				high = std::max(high, other.high);
				sum += other.sum;
			}
		};

		/// Range and sum of values [begin, end) added to `low`, `high` and the returned sum, which
		/// `Sum` holds without overflow. Inlined into each version of sumRun, it takes the vectors
		/// that version is compiled for.
		template <class Sum, class T>
		inline __attribute__((always_inline)) Sum accumulate(T const* values, std::size_t begin, std::size_t end, T& low, T& high)
		{
			// Plain locals so that the compiler turns the loop into vector reductions.
			T l = low, h = high;
			Sum sum = 0;
			for (std::size_t i = begin; i < end; ++i)
			{
				T const value = values[i];
				l = value < l ? value : l;
				h = value > h ? value : h;
				sum += value;
			}
			low = l;
			high = h;
			return sum;
		}

		/// 8- and 16-bit values are summed in 32 bits this many at a time (at most 2^15 x 2^16 < 2^31):
		/// a vector then adds twice as many of them as with a 64-bit sum.
		constexpr std::size_t valuesPerNarrowSum = std::size_t(1) << 15;

		template <class T>
		inline __attribute__((always_inline)) StoredSums<T> sumBlocks(T const* values, std::size_t count)
		{
			StoredSums<T> sums;
			for (std::size_t start = 0; start < count; start += valuesPerExactSum)
			{
				std::size_t const end = std::min(count, start + valuesPerExactSum);
				std::int64_t sum = 0;
				if constexpr (sizeof(T) <= 2)
				{
					for (std::size_t block = start; block < end; block += valuesPerNarrowSum)
						sum += accumulate<std::int32_t>(values, block, std::min(end, block + valuesPerNarrowSum), sums.low, sums.high);
				}
				else
					sum = accumulate<std::int64_t>(values, start, end, sums.low, sums.high);
				sums.sum += sum;
			}
			return sums;
		}

#if defined(__x86_64__) || defined(__i386__)
		/// sumBlocks in the 128-bit vectors every x86-64 processor has.
		template <class T>
		StoredSums<T> sumRunNarrow(T const* values, std::size_t count)
		{
			return sumBlocks(values, count);
		}

		/// sumBlocks in 256-bit vectors.
		template <class T>
		__attribute__((target("avx2"))) StoredSums<T> sumRunWide(T const* values, std::size_t count)
		{
			return sumBlocks(values, count);
		}

		/// Memory gives the values faster than 128-bit vectors take them: where the processor has
		/// 256-bit vectors, the run takes twice as many at a time. Chosen here, not by the loader's
		/// indirect functions, which would run before a sanitizer's start.
		template <class T>
		StoredSums<T> sumRun(T const* values, std::size_t count)
		{
			static bool const wide = __builtin_cpu_supports("avx2");
			return wide ? sumRunWide(values, count) : sumRunNarrow(values, count);
		}
#else
		/// Other processors: the vectors the build targets.
		template <class T>
		StoredSums<T> sumRun(T const* values, std::size_t count)
		{
			return sumBlocks(values, count);
		}
#endif

		/// The values split into one run per thread, the runs' sums merged.
		template <class T>
		StoredSums<T> sumStored(T const* values, std::size_t count)
		{
			std::size_t const hardware = std::max(1u, std::thread::hardware_concurrency());
			std::size_t const threads = std::clamp<std::size_t>(count * sizeof(T) / bytesPerThread, 1, hardware);
			if (count == 0)
				return sumRun(values, count);
			std::size_t const perThread = (count + threads - 1) / threads;
			std::size_t const runCount = (count + perThread - 1) / perThread;
			std::vector<StoredSums<T>> runs(runCount);
			Threading::forEachIndex(runCount, runCount, [&](std::size_t run) {
				std::size_t const start = run * perThread;
				runs[run] = sumRun(values + start, std::min(perThread, count - start));
			});
			StoredSums<T> sums = runs.front();
			for (std::size_t run = 1; run < runCount; ++run)
				sums.merge(runs[run]);
			return sums;
		}

		/// Every value through the rescale, one at a time.
		class RealSums
		{
		public:
			void add(double real)
			{
				if (!std::isfinite(real))
					return;
				m_low = std::min(m_low, real);
				m_high = std::max(m_high, real);
				m_sum += real;
				++m_count;
			}

			std::optional<RealValueStatistics> statistics() const
			{
				if (m_count == 0)
					return std::nullopt;
				return RealValueStatistics{m_low, m_high, m_sum / static_cast<double>(m_count)};
			}

		private:
			double m_low = std::numeric_limits<double>::infinity();
			double m_high = -std::numeric_limits<double>::infinity();
			double m_sum = 0.0;
			std::size_t m_count = 0;
		};

		std::optional<RealValueStatistics> realStatistics(MemImage const& image, std::size_t count)
		{
			ImageDescriptor const& d = image.descriptor();
			RealSums sums;
			switch (d.pixelType)
			{
			case ImageDescriptor::Float:
				for (float const* value = static_cast<float const*>(image.data()), *end = value + count; value != end; ++value)
					sums.add(d.storageToReal(static_cast<double>(*value)));
				break;
			case ImageDescriptor::Double:
				for (double const* value = static_cast<double const*>(image.data()), *end = value + count; value != end; ++value)
					sums.add(d.storageToReal(*value));
				break;
			default:
				for (std::size_t i = 0; i < count; ++i)
					sums.add(d.storageToReal(image.valueDouble(i)));
			}
			return sums.statistics();
		}

		/// The stored range and mean rescaled; nothing when one of them is not finite after it.
		template <class T>
		std::optional<RealValueStatistics> rescaledStoredStatistics(MemImage const& image, std::size_t count)
		{
			ImageDescriptor const& d = image.descriptor();
			StoredSums<T> const sums = sumStored(static_cast<T const*>(image.data()), count);
			// The rescale is monotonic: a negative scale swaps the ends of the range.
			double const fromLow = d.storageToReal(static_cast<double>(sums.low));
			double const fromHigh = d.storageToReal(static_cast<double>(sums.high));
			double const mean = d.storageToReal(static_cast<double>(sums.sum) / static_cast<double>(count));
			if (!std::isfinite(fromLow) || !std::isfinite(fromHigh) || !std::isfinite(mean))
				return std::nullopt;
			return RealValueStatistics{std::min(fromLow, fromHigh), std::max(fromLow, fromHigh), mean};
		}

		template <class T>
		std::optional<RealValueStatistics> integerStatistics(MemImage const& image, std::size_t count)
		{
			if (auto const rescaled = rescaledStoredStatistics<T>(image, count))
				return rescaled;
			return realStatistics(image, count);
		}
	}

	std::optional<RealValueStatistics> realValueStatistics(MemImage const& image)
	{
		if (!image.data())
			return std::nullopt;
		ImageDescriptor const& d = image.descriptor();
		std::size_t const count = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) *
		                          static_cast<std::size_t>(d.slices) * static_cast<std::size_t>(d.channels);
		if (count == 0)
			return std::nullopt;
		switch (d.pixelType)
		{
		case ImageDescriptor::Byte: return integerStatistics<std::int8_t>(image, count);
		case ImageDescriptor::UByte: return integerStatistics<std::uint8_t>(image, count);
		case ImageDescriptor::Short: return integerStatistics<std::int16_t>(image, count);
		case ImageDescriptor::UShort: return integerStatistics<std::uint16_t>(image, count);
		case ImageDescriptor::Int: return integerStatistics<std::int32_t>(image, count);
		case ImageDescriptor::UInt: return integerStatistics<std::uint32_t>(image, count);
		default: return realStatistics(image, count);
		}
	}
}
