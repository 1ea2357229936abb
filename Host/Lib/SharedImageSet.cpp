/*
 * Implements the per-group index selection and the image set, which owns its images in order and
 * keeps per-index timestamps, selection and elementwise components beside them. Index arguments go
 * through resolve, which maps -1 to the last image and anything out of range to -1. Lookups
 * therefore return null or a default instead of failing. The set-wide modality and matrix are
 * written to the Data base and to every image. Their getters read the last image and fall back to
 * the base only when the set is empty.
 */
#include <Host/Lib/SharedImageSet.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>

#include <algorithm>

namespace Tessaron
{
	bool Selection::isSelected(int index, int group) const
	{
		// A group that was never touched has no entry, which counts as nothing selected.
		auto it = m_selected.find(group);
		return it != m_selected.end() && it->second.count(index) > 0;
	}

	void Selection::setSelected(int index, bool selected, int group)
	{
		// Selecting creates the group on demand; deselecting in an unknown group does nothing and
		// creates no entry.
		if (selected)
			m_selected[group].insert(index);
		else if (auto it = m_selected.find(group); it != m_selected.end())
			it->second.erase(index);
	}

	std::vector<int> Selection::selectedIndices(int group) const
	{
		auto it = m_selected.find(group);
		if (it == m_selected.end())
			return {};
		// std::set keeps its indices sorted, so the copied vector is ascending.
		return std::vector<int>(it->second.begin(), it->second.end());
	}

	void Selection::clear(int group) { m_selected.erase(group); }

	// ---- SharedImageSet ----

	SharedImageSet::SharedImageSet()
		: m_properties(std::make_unique<Properties>())
	{
	}

	SharedImageSet::SharedImageSet(std::unique_ptr<SharedImage> image)
		: SharedImageSet()
	{
		add(std::move(image));
	}

	SharedImageSet::~SharedImageSet() = default;

	Data::Kind SharedImageSet::kind() const
	{
		if (m_images.empty())
			return ANY;
		auto const oneSlice = [](std::unique_ptr<SharedImage> const& image) { return image->descriptor().slices == 1; };
		// A single image never gives a set kind: one 1-slice image is IMAGE, while two 1-slice
		// images are IMAGE_SET.
		if (m_images.size() == 1)
			return oneSlice(m_images.front()) ? IMAGE : VOLUME;
		return std::all_of(m_images.begin(), m_images.end(), oneSlice) ? IMAGE_SET : VOLUME_SET;
	}

	Data::Modality SharedImageSet::modality() const
	{
		return m_images.empty() ? Data::modality() : m_images.back()->modality();
	}

	void SharedImageSet::setModality(Modality modality)
	{
		Data::setModality(modality);
		for (auto& image : m_images)
			image->setModality(modality);
	}

	int SharedImageSet::resolve(int index) const
	{
		int const n = size();
		// On an empty set, -1 gives n - 1 = -1, which is the same result as out of range.
		if (index == -1)
			return n - 1;
		return index >= 0 && index < n ? index : -1;
	}

	SharedImage* SharedImageSet::get(int index) const
	{
		int const i = resolve(index);
		return i < 0 ? nullptr : m_images[static_cast<std::size_t>(i)].get();
	}

	MemImage* SharedImageSet::mem(int index) const
	{
		SharedImage* image = get(index);
		return image ? image->mem() : nullptr;
	}

	SharedImage* SharedImageSet::add(std::unique_ptr<SharedImage> image)
	{
		if (!image)
			return nullptr;
		// An image still at OTHER takes the modality of the Data base, so a modality set before
		// add reaches images added later.
		if (image->modality() == OTHER)
			image->setModality(Data::modality());
		m_images.push_back(std::move(image));
		return m_images.back().get();
	}

	std::unique_ptr<SharedImage> SharedImageSet::remove(int index)
	{
		int const i = resolve(index);
		if (i < 0)
			return nullptr;
		std::unique_ptr<SharedImage> image = std::move(m_images[static_cast<std::size_t>(i)]);
		m_images.erase(m_images.begin() + i);
		// The timestamp list may be shorter than the image list, so only an existing entry is
		// erased; the entries after it move down with their images.
		if (i < static_cast<int>(m_timestamps.size()))
			m_timestamps.erase(m_timestamps.begin() + i);
		m_elementwise.erase(i);
		return image;
	}

	void SharedImageSet::clear() { m_images.clear(); }

	Matrix4d SharedImageSet::matrix(int index) const
	{
		SharedImage* image = get(index);
		return image ? image->matrix() : Matrix4d::Identity();
	}

	void SharedImageSet::setMatrix(int index, Matrix4d const& matrix, bool)
	{
		if (SharedImage* image = get(index))
			image->setMatrix(matrix);
	}

	Matrix4d SharedImageSet::matrix() const { return m_images.empty() ? Data::matrix() : m_images.back()->matrix(); }

	void SharedImageSet::setMatrix(Matrix4d const& matrix)
	{
		Data::setMatrix(matrix);
		for (auto& image : m_images)
			image->setMatrix(matrix);
	}

	double SharedImageSet::timestamp(int index) const
	{
		// The index is checked against the timestamp list rather than the image count, so a stamp
		// set beyond the last image can still be read.
		int const i = index == -1 ? size() - 1 : index;
		if (i < 0 || i >= static_cast<int>(m_timestamps.size()))
			return 0.0;
		return m_timestamps[static_cast<std::size_t>(i)].value_or(0.0);
	}

	bool SharedImageSet::hasTimestamp(int index) const
	{
		int const i = index == -1 ? size() - 1 : index;
		return i >= 0 && i < static_cast<int>(m_timestamps.size()) && m_timestamps[static_cast<std::size_t>(i)].has_value();
	}

	void SharedImageSet::setTimestamp(int index, double seconds)
	{
		int const i = index == -1 ? size() - 1 : index;
		if (i < 0)
			return;
		// Grows the list with unset entries: setting index 3 on an empty list gives four entries,
		// of which only the last holds a value.
		if (i >= static_cast<int>(m_timestamps.size()))
			m_timestamps.resize(static_cast<std::size_t>(i) + 1);
		m_timestamps[static_cast<std::size_t>(i)] = seconds;
	}

	std::unique_ptr<SharedImageSet> SharedImageSet::clone(int options) const
	{
		auto copy = std::make_unique<SharedImageSet>();
		copy->setName(name());
		// The Data:: setters are called directly so that the copy's base takes this set's
		// effective modality and matrix (the last image's) without touching any images; the cloned
		// images keep their own.
		copy->Data::setModality(modality());
		copy->Data::setMatrix(matrix());
		copy->components() = components();
		*copy->m_properties = *m_properties;
		copy->m_timestamps = m_timestamps;
		copy->m_selection = m_selection;
		copy->m_elementwise = m_elementwise;
		// Any option other than 1 copies every image deeply, in order.
		if (options != 1)
			for (auto const& image : m_images)
				copy->m_images.push_back(image->clone());
		return copy;
	}

	Eigen::AlignedBox3d SharedImageSet::bounds() const
	{
		Eigen::AlignedBox3d box;
		for (auto const& image : m_images)
		{
			ImageDescriptor const d = image->descriptor();
			Matrix4d const toWorld = image->pixelToWorldMatrix();
			for (int corner = 0; corner < 8; ++corner)
			{
				// Each bit of corner picks the low or the high edge on one axis; -0.5 and size -
				// 0.5 are the outer pixel edges, so a width of 4 spans x from -0.5 to 3.5.
				Vector3d const p((corner & 1) ? d.width - 0.5 : -0.5, (corner & 2) ? d.height - 0.5 : -0.5,
								 (corner & 4) ? d.slices - 0.5 : -0.5);
				box.extend((toWorld * p.homogeneous()).head<3>());
			}
		}
		// An empty set returns Eigen's default box, which is empty.
		return box;
	}
}
