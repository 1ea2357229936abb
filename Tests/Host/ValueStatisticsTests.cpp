#include <Host/Lib/Image.h>
#include <Host/Lib/ValueStatistics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

using namespace Tessaron;

namespace
{
	/// An image of `slices` slices of 1024 x 1024 whose value at flat index i is `value(i)`.
	template <class T>
	std::unique_ptr<TypedImage<T>> filled(int slices, std::function<T(std::size_t)> const& value)
	{
		auto image = TypedImage<T>::uninitialised(ImageDescriptor(ImageDescriptor::pixelTypeOf<T>(), 1024, 1024, slices));
		T* const values = image->pointer();
		for (std::size_t i = 0, count = image->descriptor().valueCount(); i < count; ++i)
			values[i] = value(i);
		return image;
	}

	struct Case
	{
		std::string what;
		std::function<std::unique_ptr<MemImage>()> make;
		double min;
		double max;
		double mean;
	};
}

TEST(ValueStatistics, IntegerRangesAndMeansAreExactAtTheTypesExtremesOverManyBlocks)
{
	// Five slices of 2^20 values: many blocks of narrow sums, with the 256-bit vectors where the
	// processor has them; every value at the extreme its type allows is where a narrow sum would
	// overflow first.
	constexpr int slices = 5;
	Case const cases[] = {
	    {"int16 all lowest", [] { return filled<std::int16_t>(slices, [](std::size_t) { return std::int16_t(-32768); }); }, -32768,
	     -32768, -32768},
	    {"int16 all highest", [] { return filled<std::int16_t>(slices, [](std::size_t) { return std::int16_t(32767); }); }, 32767,
	     32767, 32767},
	    {"uint16 all highest", [] { return filled<std::uint16_t>(slices, [](std::size_t) { return std::uint16_t(65535); }); }, 65535,
	     65535, 65535},
	    {"int8 all lowest", [] { return filled<std::int8_t>(slices, [](std::size_t) { return std::int8_t(-128); }); }, -128, -128, -128},
	    {"uint8 all highest", [] { return filled<std::uint8_t>(slices, [](std::size_t) { return std::uint8_t(255); }); }, 255, 255, 255},
	    {"int16 every value in turn",
	     [] { return filled<std::int16_t>(slices, [](std::size_t i) { return static_cast<std::int16_t>(int(i % 65536) - 32768); }); },
	     -32768, 32767, -0.5},
	    {"int32 beyond 16 bits",
	     [] { return filled<std::int32_t>(slices, [](std::size_t i) { return i % 2 ? std::int32_t(2000000000) : std::int32_t(-1000000000); }); },
	     -1000000000, 2000000000, 500000000},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::unique_ptr<MemImage> const image = c.make();
		std::optional<RealValueStatistics> const statistics = realValueStatistics(*image);
		ASSERT_TRUE(statistics);
		EXPECT_EQ(statistics->min, c.min);
		EXPECT_EQ(statistics->max, c.max);
		EXPECT_EQ(statistics->mean, c.mean);
	}
}
