#pragma once

#include <optional>

namespace Tessaron
{
	class MemImage;

	/// Range and mean of an image's real values (stored values through its rescale).
	struct RealValueStatistics
	{
		double min = 0.0;
		double max = 0.0;
		double mean = 0.0;
	};

	/// Over all pixels and channels of `image`; values that are not finite (NaN, infinity) are left
	/// out. Integer images are summed exactly in their stored values, on several threads, and
	/// rescaled once: the range is the rescaled stored range (turned round for a negative scale),
	/// the mean the rescaled stored mean. Float images, and rescales under which a stored extreme
	/// or the mean is not finite, go through every value's real value. Nothing for an image
	/// without memory or without a finite value.
	std::optional<RealValueStatistics> realValueStatistics(MemImage const& image);
}
