#pragma once

#include <Host/Core/Types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tessaron
{
	/// Size, pixel type, spacing and rescale of an image; a plain value type.
	/// The pixel type is an OpenGL data-type constant (see `PixelType`). A stored value v stands
	/// for the real value v / scale - shift. Memory layout of the described image: slices one
	/// after the other, rows within a slice, columns fastest, channels interleaved per pixel.
	class ImageDescriptor
	{
	public:
		/// The pixel types the host knows. 16-bit float is a valid type but has no in-memory
		/// image (`MemImage::create` answers null for it).
		enum PixelType : int
		{
			Byte = 0x1400,
			UByte = 0x1401,
			Short = 0x1402,
			UShort = 0x1403,
			Int = 0x1404,
			UInt = 0x1405,
			Float = 0x1406,
			Double = 0x140A,
			HalfFloat = 0x140B
		};

		/// An invalid descriptor: unsigned 8-bit of size 0 x 0 x 1 with one channel.
		ImageDescriptor() = default;
		ImageDescriptor(int pixelType, int width, int height, int slices = 1, int channels = 1);
		ImageDescriptor(int pixelType, Vector3i const& dimensions, int channels = 1);

		int pixelType = UByte;
		int width = 0;
		int height = 0;
		int slices = 1;
		int channels = 1;
		double shift = 0.0;
		double scale = 1.0;

		/// Pixel distance in mm in x, y and z; (1, 1, 1) until set.
		Vector3d const& spacing() const { return m_spacing; }
		/// `metric` tells whether the spacing is a physical distance taken from the data.
		bool isMetric() const { return m_isMetric; }
		void setSpacing(Vector3d const& spacing, bool metric);

		Vector3i dimensions() const { return Vector3i(width, height, slices); }
		void setDimensions(Vector3i const& dimensions);

		/// Bytes of one value of the pixel type; 0 for an unknown type.
		int typeSize() const;
		/// True for the signed integer and the floating-point types.
		bool isSigned() const;
		bool isFloatingPoint() const;

		/// width x height x slices (pixels, not values).
		std::size_t pixelCount() const;
		/// width x height x slices x channels.
		std::size_t valueCount() const;
		/// valueCount() x typeSize(); 0 for an invalid descriptor; saturates at SIZE_MAX.
		std::size_t byteSize() const;

		/// False for a zero or negative dimension or channel count, or an unknown pixel type.
		bool isValid() const;

		/// The real value of a stored value: v / scale - shift.
		double storageToReal(double v) const { return v / scale - shift; }
		double realToStorage(double r) const { return (r + shift) * scale; }

		/// Compares every field, spacing and metric flag included.
		bool operator==(ImageDescriptor const& other) const;
		bool operator!=(ImageDescriptor const& other) const { return !(*this == other); }

		/// Bytes of one value of `pixelType`; 0 for an unknown type.
		static int typeSize(int pixelType);
		/// True when `pixelType` is one of the constants of `PixelType`.
		static bool isKnownType(int pixelType);

		/// The pixel type constant of a C++ value type, e.g. `pixelTypeOf<std::uint16_t>()`.
		template <class T>
		static constexpr int pixelTypeOf();

	private:
		Vector3d m_spacing = Vector3d::Ones();
		bool m_isMetric = false;
	};

	/// A descriptor together with the image-to-world matrix of the image it describes.
	class ImageDescriptorWorld : public ImageDescriptor
	{
	public:
		ImageDescriptorWorld() = default;
		ImageDescriptorWorld(ImageDescriptor const& descriptor, Matrix4d const& matrixToWorld)
			: ImageDescriptor(descriptor)
			, matrixToWorld(matrixToWorld)
		{
		}

		Matrix4d matrixToWorld = Matrix4d::Identity();
	};

	template <class T>
	constexpr int ImageDescriptor::pixelTypeOf()
	{
		if constexpr (std::is_same_v<T, std::int8_t>)
			return Byte;
		else if constexpr (std::is_same_v<T, std::uint8_t>)
			return UByte;
		else if constexpr (std::is_same_v<T, std::int16_t>)
			return Short;
		else if constexpr (std::is_same_v<T, std::uint16_t>)
			return UShort;
		else if constexpr (std::is_same_v<T, std::int32_t>)
			return Int;
		else if constexpr (std::is_same_v<T, std::uint32_t>)
			return UInt;
		else if constexpr (std::is_same_v<T, float>)
			return Float;
		else if constexpr (std::is_same_v<T, double>)
			return Double;
		else
			static_assert(sizeof(T) == 0, "no host pixel type for this C++ type");
	}
}
