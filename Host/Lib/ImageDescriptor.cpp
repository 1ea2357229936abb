/*
 * Implements the descriptor's type and size queries and its equality. The static typeSize switch
 * is the one table of known pixel types: isKnownType, isValid and byteSize all rest on it, so a
 * constant missing there is invalid everywhere. Counts are taken from the int fields clamped at
 * zero and multiplied with saturation, so a negative dimension gives 0 and an overflowing product
 * gives SIZE_MAX rather than a wrapped value.
 */
#include <Host/Lib/ImageDescriptor.h>

#include <initializer_list>
#include <limits>

namespace Tessaron
{
	ImageDescriptor::ImageDescriptor(int pixelType, int width, int height, int slices, int channels)
		: pixelType(pixelType)
		, width(width)
		, height(height)
		, slices(slices)
		, channels(channels)
	{
	}

	ImageDescriptor::ImageDescriptor(int pixelType, Vector3i const& dimensions, int channels)
		: ImageDescriptor(pixelType, dimensions.x(), dimensions.y(), dimensions.z(), channels)
	{
	}

	void ImageDescriptor::setSpacing(Vector3d const& spacing, bool metric)
	{
		m_spacing = spacing;
		m_isMetric = metric;
	}

	void ImageDescriptor::setDimensions(Vector3i const& dimensions)
	{
		width = dimensions.x();
		height = dimensions.y();
		slices = dimensions.z();
	}

	int ImageDescriptor::typeSize(int pixelType)
	{
		// HalfFloat is a known 2-byte type here, so descriptors of it pass isValid.
		switch (pixelType)
		{
			case Byte:
			case UByte:
				return 1;
			case Short:
			case UShort:
			case HalfFloat:
				return 2;
			case Int:
			case UInt:
			case Float:
				return 4;
			case Double:
				return 8;
			default:
				return 0;
		}
	}

	bool ImageDescriptor::isKnownType(int pixelType) { return typeSize(pixelType) > 0; }

	int ImageDescriptor::typeSize() const { return typeSize(pixelType); }

	bool ImageDescriptor::isSigned() const
	{
		switch (pixelType)
		{
			case Byte:
			case Short:
			case Int:
			case Float:
			case Double:
			case HalfFloat:
				return true;
			default:
				return false;
		}
	}

	bool ImageDescriptor::isFloatingPoint() const
	{
		return pixelType == Float || pixelType == Double || pixelType == HalfFloat;
	}

	namespace
	{
		// Product of positive factors, saturating instead of wrapping.
		std::size_t saturatingProduct(std::initializer_list<std::size_t> factors)
		{
			constexpr std::size_t maxSize = std::numeric_limits<std::size_t>::max();
			std::size_t result = 1;
			for (std::size_t f : factors)
			{
				// Comparing result with maxSize / f detects overflow before multiplying; once
				// saturated the function returns at once. A zero factor skips the check and leaves
				// the product 0 for the remaining factors.
				if (f != 0 && result > maxSize / f)
					return maxSize;
				result *= f;
			}
			return result;
		}

		// Zero or negative fields count as 0, so a negative int never turns into a huge size_t.
		std::size_t nonNegative(int v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }
	}

	std::size_t ImageDescriptor::pixelCount() const
	{
		return saturatingProduct({nonNegative(width), nonNegative(height), nonNegative(slices)});
	}

	std::size_t ImageDescriptor::valueCount() const { return saturatingProduct({pixelCount(), nonNegative(channels)}); }

	std::size_t ImageDescriptor::byteSize() const
	{
		// For a valid descriptor every factor is positive, so the result is never 0. For example,
		// 512 x 512 x 300 UShort with one channel gives 78,643,200 values x 2 = 157,286,400 bytes.
		if (!isValid())
			return 0;
		return saturatingProduct({valueCount(), static_cast<std::size_t>(typeSize())});
	}

	bool ImageDescriptor::isValid() const
	{
		return width > 0 && height > 0 && slices > 0 && channels > 0 && isKnownType(pixelType);
	}

	bool ImageDescriptor::operator==(ImageDescriptor const& other) const
	{
		// Spacing and the metric flag take part, so two descriptors of equal shape but different
		// spacing are unequal; shift and scale use exact floating-point equality.
		return pixelType == other.pixelType && width == other.width && height == other.height && slices == other.slices &&
			   channels == other.channels && shift == other.shift && scale == other.scale && m_spacing == other.m_spacing &&
			   m_isMetric == other.m_isMetric;
	}
}
