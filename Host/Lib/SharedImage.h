#pragma once

#include <Host/Core/Types.h>
#include <Host/Lib/Data.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageDescriptor.h>

#include <memory>
#include <type_traits>

namespace Tessaron
{
	/// Opaque per-image extras the host carries along; copied by pointer.
	class ImageMask
	{
	public:
		virtual ~ImageMask();
	};

	class Deformation
	{
	public:
		virtual ~Deformation();
	};

	/// One image of an image set: its pixel memory, its image-to-world matrix and its modality.
	/// Geometry: pixel centres at integer coordinates; world = M * S * (p - c) with M the stored
	/// image-to-world matrix, S = diag(spacing), c = ((w-1)/2, (h-1)/2, (d-1)/2).
	/// The pixel memory may be shared with other images (`shared_ptr` constructor). Not thread-safe.
	class SharedImage
	{
	public:
		/// Takes the memory over; a null image leaves the SharedImage without memory.
		template <class T, class = std::enable_if_t<std::is_base_of_v<MemImage, T>>>
		explicit SharedImage(std::unique_ptr<T> image)
			: SharedImage(std::shared_ptr<MemImage>(std::move(image)))
		{
		}
		explicit SharedImage(std::shared_ptr<MemImage> image);
		/// Allocates zeroed memory of the descriptor (`MemImage::create`); throws std::bad_alloc when
		/// that fails and std::invalid_argument for an invalid descriptor.
		explicit SharedImage(ImageDescriptor const& descriptor);
		/// As above, and takes the matrix of the world descriptor.
		explicit SharedImage(ImageDescriptorWorld const& descriptor);
		SharedImage(SharedImage const&) = delete;
		SharedImage& operator=(SharedImage const&) = delete;
		~SharedImage();

		/// The pixel memory (null only when constructed from a null image).
		MemImage* mem() { return m_mem.get(); }
		MemImage const* mem() const { return m_mem.get(); }
		std::shared_ptr<MemImage> sharedMem() const { return m_mem; }
		/// The image in whatever form is current; in this host always the memory image.
		Image* img() { return m_mem.get(); }
		Image const* img() const { return m_mem.get(); }

		/// The descriptor of the memory image (a default descriptor without memory).
		ImageDescriptor descriptor() const;
		/// The descriptor with the image-to-world matrix.
		ImageDescriptorWorld descriptorWorld() const;

		/// Image-to-world matrix; identity until set.
		Matrix4d const& matrix() const { return m_matrix; }
		void setMatrix(Matrix4d const& matrix) { m_matrix = matrix; }

		/// World position of pixel coordinates p, and the inverse mapping.
		Vector3d pixelToWorld(Vector3d const& pixel) const;
		Vector3d worldToPixel(Vector3d const& world) const;
		/// The full 4x4 mappings: M * pixelToImageMatrix and its inverse.
		Matrix4d pixelToWorldMatrix() const;

		Data::Modality modality() const { return m_modality; }
		void setModality(Data::Modality modality) { m_modality = modality; }

		std::shared_ptr<ImageMask> mask() const { return m_mask; }
		void setMask(std::shared_ptr<ImageMask> mask) { m_mask = std::move(mask); }
		std::shared_ptr<Deformation> deformation() const { return m_deformation; }
		void setDeformation(std::shared_ptr<Deformation> deformation) { m_deformation = std::move(deformation); }

		/// Marks the memory as changed; this host only counts the calls.
		void setDirtyMem() { ++m_dirtyMemCount; }
		int dirtyMemCount() const { return m_dirtyMemCount; }

		/// Prepares the image for display; nothing to do in this host.
		void prepare(bool force = false);

		/// A texture id for the GL layer: unique per image, assigned on the first call.
		unsigned int gl() const;

		/// A deep copy (memory, matrix, modality; mask and deformation shared); throws std::bad_alloc.
		std::unique_ptr<SharedImage> clone() const;

	private:
		std::shared_ptr<MemImage> m_mem;
		Matrix4d m_matrix = Matrix4d::Identity();
		Data::Modality m_modality = Data::OTHER;
		std::shared_ptr<ImageMask> m_mask;
		std::shared_ptr<Deformation> m_deformation;
		int m_dirtyMemCount = 0;
		mutable unsigned int m_textureId = 0;
	};
}
