/*
 * Backs SharedImage with a reference-counted MemImage plus its own image-to-world matrix,
 * modality, and shared mask and deformation. A constructor either adopts existing memory or
 * allocates it from a descriptor through allocate, which turns a failure into an exception. The
 * geometry methods combine the stored matrix with the memory's pixel-to-image matrix on every
 * call. gl hands out texture ids from a process-wide counter.
 */
#include <Host/Lib/SharedImage.h>

#include <Eigen/LU>

#include <atomic>
#include <new>
#include <stdexcept>

namespace Tessaron
{
	namespace
	{
		// Starts at 1 so that a texture id of 0 means that none was assigned yet; atomic so that
		// images on different threads still get distinct ids.
		std::atomic<unsigned int> g_nextTextureId{1};

		std::shared_ptr<MemImage> allocate(ImageDescriptor const& descriptor)
		{
			if (!descriptor.isValid())
				throw std::invalid_argument("invalid image descriptor");
			std::unique_ptr<MemImage> image = MemImage::create(descriptor);
			if (!image)
				throw std::bad_alloc();
			return std::shared_ptr<MemImage>(std::move(image));
		}
	}

	ImageMask::~ImageMask() = default;

	Deformation::~Deformation() = default;

	SharedImage::SharedImage(std::shared_ptr<MemImage> image)
		: m_mem(std::move(image))
	{
	}

	SharedImage::SharedImage(ImageDescriptor const& descriptor)
		: m_mem(allocate(descriptor))
	{
	}

	SharedImage::SharedImage(ImageDescriptorWorld const& descriptor)
		: m_mem(allocate(descriptor))
		, m_matrix(descriptor.matrixToWorld)
	{
	}

	SharedImage::~SharedImage() = default;

	ImageDescriptor SharedImage::descriptor() const { return m_mem ? m_mem->descriptor() : ImageDescriptor(); }

	ImageDescriptorWorld SharedImage::descriptorWorld() const { return ImageDescriptorWorld(descriptor(), m_matrix); }

	Matrix4d SharedImage::pixelToWorldMatrix() const
	{
		// Without memory, pixel and image coordinates coincide, so the result is just the stored
		// matrix.
		Matrix4d const pixelToImage = m_mem ? m_mem->pixelToImageMatrix() : Matrix4d::Identity();
		return m_matrix * pixelToImage;
	}

	Vector3d SharedImage::pixelToWorld(Vector3d const& pixel) const
	{
		return (pixelToWorldMatrix() * pixel.homogeneous()).head<3>();
	}

	Vector3d SharedImage::worldToPixel(Vector3d const& world) const
	{
		// The whole 4x4 matrix is built and inverted again on every call.
		return (pixelToWorldMatrix().inverse() * world.homogeneous()).head<3>();
	}

	void SharedImage::prepare(bool) {}

	unsigned int SharedImage::gl() const
	{
		if (m_textureId == 0)
			m_textureId = g_nextTextureId++;
		return m_textureId;
	}

	std::unique_ptr<SharedImage> SharedImage::clone() const
	{
		// The clone gets its own copy of the pixel memory, so writing to one image's pixels does
		// not reach the other; null memory stays null.
		auto copy = std::make_unique<SharedImage>(m_mem ? std::shared_ptr<MemImage>(m_mem->clone()) : std::shared_ptr<MemImage>());
		copy->m_matrix = m_matrix;
		copy->m_modality = m_modality;
		copy->m_mask = m_mask;
		copy->m_deformation = m_deformation;
		return copy;
	}
}
