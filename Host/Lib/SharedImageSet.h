#pragma once

#include <Host/Core/Types.h>
#include <Host/Lib/Data.h>
#include <Host/Lib/DataComponent.h>
#include <Host/Lib/SharedImage.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Tessaron
{
	class MemImage;
	class Properties;

	/// Which images of a set are selected, in independent groups (group 0 is the default one),
	/// and which image has the focus (0 by default). Indices are not checked against the set.
	class Selection
	{
	public:
		bool isSelected(int index, int group = 0) const;
		void setSelected(int index, bool selected = true, int group = 0);
		/// The selected indices of a group, ascending.
		std::vector<int> selectedIndices(int group = 0) const;
		void clear(int group = 0);

		int focus() const { return m_focus; }
		void setFocus(int index) { m_focus = index; }

		bool operator==(Selection const& other) const { return m_selected == other.m_selected && m_focus == other.m_focus; }

	private:
		std::map<int, std::set<int>> m_selected;
		int m_focus = 0;
	};

	/// An ordered set of images (a 2D image, a volume, a stack or a time series) with per-image
	/// matrices and time stamps, set-level properties and data components.
	/// Index -1 means the last image everywhere an index is taken. The stored matrices map image
	/// to world coordinates (`matricesMapImageToWorld` is true).
	/// Per-index state (time stamps, elementwise components, selection) belongs to the index, not
	/// to the image object: it survives `clone(1)` and `clear`, so images added again in the same
	/// order find it. Not thread-safe.
	class SharedImageSet : public Data
	{
	public:
		SharedImageSet();
		/// A set holding one image (null is ignored).
		explicit SharedImageSet(std::unique_ptr<SharedImage> image);
		~SharedImageSet() override;

		/// ANY when empty; IMAGE or VOLUME for one image of one or more slices; IMAGE_SET when
		/// every image has one slice, otherwise VOLUME_SET.
		Kind kind() const override;

		/// The last image's modality; the set's own when it is empty.
		Modality modality() const override;
		/// Sets the set's modality and that of every image.
		void setModality(Modality modality) override;

		int size() const { return static_cast<int>(m_images.size()); }
		bool empty() const { return m_images.empty(); }

		/// Image `index` (-1: the last), or null when out of range.
		SharedImage* get(int index = -1) const;
		/// The memory image of image `index` (-1: the last), or null.
		MemImage* mem(int index = -1) const;

		/// Appends the image and returns it; null is ignored (returns null). An image of modality
		/// OTHER takes the set's own modality.
		SharedImage* add(std::unique_ptr<SharedImage> image);
		/// Takes image `index` (-1: the last) out; null when out of range. Later images move down.
		std::unique_ptr<SharedImage> remove(int index);
		/// Removes every image.
		void clear();

		/// Image-to-world matrix of image `index` (-1: the last); identity when out of range.
		Matrix4d matrix(int index) const;
		/// Sets the matrix of image `index` (-1: the last); ignored when out of range. The flag is
		/// accepted for compatibility and has no effect.
		void setMatrix(int index, Matrix4d const& matrix, bool updateAll = false);
		/// The last image's matrix (the set's own when empty).
		Matrix4d matrix() const override;
		/// Sets the matrix of every image (and the set's own).
		void setMatrix(Matrix4d const& matrix) override;
		/// True: the stored matrices map image coordinates to world coordinates.
		bool matricesMapImageToWorld() const { return true; }

		/// Time stamp of image `index` in seconds; 0 when none was set.
		double timestamp(int index) const;
		bool hasTimestamp(int index) const;
		/// Ignored for a negative index other than -1 (the last image) or -1 on an empty set.
		void setTimestamp(int index, double seconds);

		/// Free-form properties of the set; never null.
		Properties* properties() { return m_properties.get(); }
		Properties const* properties() const { return m_properties.get(); }

		/// options 0: a deep copy. options 1: everything but the images (name, modality, matrix,
		/// properties, components, per-index state).
		std::unique_ptr<SharedImageSet> clone(int options = 0) const;

		Selection& selection() { return m_selection; }
		Selection const& selection() const { return m_selection; }

		ElementwiseDataComponentData& elementwiseComponents() { return m_elementwise; }
		ElementwiseDataComponentData const& elementwiseComponents() const { return m_elementwise; }

		/// World bounds of all images, pixel extents included (pixel p covers p +- 0.5).
		Eigen::AlignedBox3d bounds() const override;

	private:
		int resolve(int index) const;

		std::vector<std::unique_ptr<SharedImage>> m_images;
		std::vector<std::optional<double>> m_timestamps;
		std::unique_ptr<Properties> m_properties;
		Selection m_selection;
		ElementwiseDataComponentData m_elementwise;
	};
}
