#pragma once

#include <Host/Core/Signal.h>
#include <Host/Core/Types.h>
#include <Host/Core/Utils.h>
#include <Host/Lib/DataComponent.h>

#include <Eigen/Geometry>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace Tessaron
{
	class PointCloud;
	class SharedImageSet;

	/// Base of every data object the host handles (image sets, point clouds, groups, ...).
	/// Not copyable. Owns its data components. Not thread-safe.
	class Data : public Utils::NotCopyable
	{
	public:
		/// Imaging modality; the numbers are fixed (5 is unused).
		enum Modality : int
		{
			OTHER = 0,
			XRAY = 1,    ///< CR, DR, DX, XA, IO, PX, RF, FL
			CT = 2,
			MR = 3,
			US = 4,    ///< also IVUS
			NM = 6,    ///< NM and PT
			OCT = 7,    ///< OCT and OPT
			LABEL = 8    ///< label maps and segmentations
		};

		/// What a data object is. ANY (0) is only a wildcard for queries (an empty image set is ANY).
		enum Kind : int
		{
			ANY = 0,
			IMAGE = 1,    ///< one image of one slice
			VOLUME = 2,    ///< one image of several slices
			IMAGE_SET = 3,    ///< several images, each of one slice
			VOLUME_SET = 4,    ///< several images, not all of one slice
			POINT_CLOUD = 10,
			MESH = 11,
			STREAM = 12,
			GROUP = 13
		};

		explicit Data(std::string name = std::string());
		/// Emits `signalDeleted` first; the derived parts are gone by then.
		virtual ~Data();

		std::string const& name() const { return m_name; }
		void setName(std::string name) { m_name = std::move(name); }

		virtual Kind kind() const = 0;
		virtual Modality modality() const { return m_modality; }
		virtual void setModality(Modality modality) { m_modality = modality; }

		DataComponentList& components() { return m_components; }
		DataComponentList const& components() const { return m_components; }

		/// The object's transformation to world coordinates; identity until set.
		virtual Matrix4d matrix() const { return m_matrix; }
		virtual void setMatrix(Matrix4d const& matrix) { m_matrix = matrix; }

		/// Axis-aligned world bounds; empty when the object has no extent.
		virtual Eigen::AlignedBox3d bounds() const;

		/// Fires from the destructor with this object's address. Slots may only compare the
		/// pointer: the object is no longer usable.
		SignalImpl<false, Data const*> signalDeleted;

	private:
		std::string m_name;
		Modality m_modality = OTHER;
		Matrix4d m_matrix = Matrix4d::Identity();
		DataComponentList m_components;
	};

	/// A non-owning list of data objects, in order; null entries are kept as given. Whoever fills
	/// it with released objects must hand them on to an owner (e.g. `OwningDataList`).
	class DataList
	{
	public:
		DataList() = default;
		DataList(std::vector<Data*> data);
		DataList(std::initializer_list<Data*> data);

		void add(Data* data) { m_data.push_back(data); }
		std::size_t size() const { return m_data.size(); }
		bool empty() const { return m_data.empty(); }
		Data* operator[](std::size_t i) const { return m_data[i]; }
		std::vector<Data*>::const_iterator begin() const { return m_data.begin(); }
		std::vector<Data*>::const_iterator end() const { return m_data.end(); }
		std::vector<Data*> const& data() const { return m_data; }

		/// The image sets of that kind and modality, in order; 0 is a wildcard for either.
		std::vector<SharedImageSet*> getImages(int kind = Data::ANY, int modality = Data::OTHER) const;
		/// The first of `getImages(kind, modality)`, or null.
		SharedImageSet* getImage(int kind = Data::ANY, int modality = Data::OTHER) const;
		std::vector<PointCloud*> getPointClouds() const;

	private:
		std::vector<Data*> m_data;
	};

	/// An owning list of data objects, in order. Move-only. Null pointers are never stored.
	class OwningDataList
	{
	public:
		using Container = std::vector<std::unique_ptr<Data>>;

		OwningDataList();
		OwningDataList(OwningDataList&&) noexcept;
		OwningDataList& operator=(OwningDataList&&) noexcept;
		OwningDataList(OwningDataList const&) = delete;
		OwningDataList& operator=(OwningDataList const&) = delete;
		~OwningDataList();

		/// Takes the object over; a null pointer is ignored.
		void add(std::unique_ptr<Data> data);
		/// Appends every object of `other`, which is left empty.
		void append(OwningDataList&& other);

		std::size_t size() const { return m_data.size(); }
		bool empty() const { return m_data.empty(); }
		Data* operator[](std::size_t i) const { return m_data[i].get(); }
		Container::const_iterator begin() const { return m_data.begin(); }
		Container::const_iterator end() const { return m_data.end(); }

		/// Removes and returns the first object of that kind (ANY: the first object); null when none.
		std::unique_ptr<Data> extractFirst(int kind = Data::ANY);
		/// Removes and returns all objects, in order.
		Container extractAll();
		void clear();

		/// A non-owning view of the objects, valid while they stay in this list.
		DataList dataListView() const;
		std::vector<SharedImageSet*> getImages(int kind = Data::ANY, int modality = Data::OTHER) const;

	private:
		Container m_data;
	};

	/// A named group of data: an image set and the data that came with it, owned.
	class DataGroup : public Data
	{
	public:
		/// The image set (may be null) becomes the first child, followed by `others`.
		DataGroup(std::unique_ptr<SharedImageSet> images, OwningDataList others, std::string name);
		~DataGroup() override;

		Kind kind() const override { return GROUP; }

		OwningDataList const& children() const { return m_children; }
		OwningDataList& children() { return m_children; }
		/// The first image set among the children, or null.
		SharedImageSet* images() const;

		Eigen::AlignedBox3d bounds() const override;

	private:
		OwningDataList m_children;
	};
}
