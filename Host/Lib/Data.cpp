/*
 * Implements the data base class and the list types that carry data between algorithms. DataList
 * is a plain pointer list that filters by dynamic type, kind and modality, while OwningDataList
 * holds unique_ptrs and hands them out by moving. DataGroup owns its children through an
 * OwningDataList and answers queries by walking them in order.
 */
#include <Host/Lib/Data.h>

#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImageSet.h>

#include <algorithm>
#include <utility>

namespace Tessaron
{
	Data::Data(std::string name)
		: m_name(std::move(name))
	{
	}

	// Runs after the derived destructors but before Data's own members die, so the signal and the
	// name are still alive while slots run.
	Data::~Data() { signalDeleted.emitSignal(this); }

	// A default-constructed Eigen box is empty, which DataGroup::bounds() skips.
	Eigen::AlignedBox3d Data::bounds() const { return Eigen::AlignedBox3d(); }

	// ---- DataList ----

	DataList::DataList(std::vector<Data*> data)
		: m_data(std::move(data))
	{
	}

	DataList::DataList(std::initializer_list<Data*> data)
		: m_data(data)
	{
	}

	std::vector<SharedImageSet*> DataList::getImages(int kind, int modality) const
	{
		std::vector<SharedImageSet*> result;
		for (Data* d : m_data)
		{
			auto* set = dynamic_cast<SharedImageSet*>(d);
			if (!set)
				continue;
			// ANY and OTHER act as wildcards: getImages(VOLUME, CT) keeps only CT volumes,
			// getImages() every image set.
			if (kind != Data::ANY && set->kind() != kind)
				continue;
			if (modality != Data::OTHER && set->modality() != modality)
				continue;
			result.push_back(set);
		}
		return result;
	}

	SharedImageSet* DataList::getImage(int kind, int modality) const
	{
		auto images = getImages(kind, modality);
		return images.empty() ? nullptr : images.front();
	}

	std::vector<PointCloud*> DataList::getPointClouds() const
	{
		std::vector<PointCloud*> result;
		for (Data* d : m_data)
			if (auto* cloud = dynamic_cast<PointCloud*>(d))
				result.push_back(cloud);
		return result;
	}

	// ---- OwningDataList ----

	OwningDataList::OwningDataList() = default;

	OwningDataList::OwningDataList(OwningDataList&&) noexcept = default;

	OwningDataList& OwningDataList::operator=(OwningDataList&&) noexcept = default;

	OwningDataList::~OwningDataList() = default;

	void OwningDataList::add(std::unique_ptr<Data> data)
	{
		if (data)
			m_data.push_back(std::move(data));
	}

	void OwningDataList::append(OwningDataList&& other)
	{
		for (auto& d : other.m_data)
			add(std::move(d));
		// The moved-from slots are null now; clearing drops them from other.
		other.m_data.clear();
	}

	std::unique_ptr<Data> OwningDataList::extractFirst(int kind)
	{
		auto it = std::find_if(m_data.begin(), m_data.end(),
							   [kind](std::unique_ptr<Data> const& d) { return kind == Data::ANY || d->kind() == kind; });
		if (it == m_data.end())
			return nullptr;
		std::unique_ptr<Data> result = std::move(*it);
		// Erasing keeps the order of the remaining objects.
		m_data.erase(it);
		return result;
	}

	OwningDataList::Container OwningDataList::extractAll() { return std::exchange(m_data, Container()); }

	void OwningDataList::clear() { m_data.clear(); }

	DataList OwningDataList::dataListView() const
	{
		std::vector<Data*> view;
		view.reserve(m_data.size());
		for (auto const& d : m_data)
			view.push_back(d.get());
		return DataList(std::move(view));
	}

	std::vector<SharedImageSet*> OwningDataList::getImages(int kind, int modality) const
	{
		// The temporary view dies at return, but the pointers it yields point at objects this list
		// still owns.
		return dataListView().getImages(kind, modality);
	}

	// ---- DataGroup ----

	DataGroup::DataGroup(std::unique_ptr<SharedImageSet> images, OwningDataList others, std::string name)
		: Data(std::move(name))
	{
		// add() drops a null image set, so the children may start with others instead.
		m_children.add(std::move(images));
		m_children.append(std::move(others));
	}

	DataGroup::~DataGroup() = default;

	SharedImageSet* DataGroup::images() const
	{
		for (auto const& d : m_children)
			if (auto* set = dynamic_cast<SharedImageSet*>(d.get()))
				return set;
		return nullptr;
	}

	Eigen::AlignedBox3d DataGroup::bounds() const
	{
		Eigen::AlignedBox3d box;
		for (auto const& d : m_children)
		{
			// Empty child boxes are skipped; with none left the group's box stays empty.
			Eigen::AlignedBox3d const b = d->bounds();
			if (!b.isEmpty())
				box.extend(b);
		}
		return box;
	}
}
