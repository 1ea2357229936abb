#pragma once

#include <Host/Lib/DataComponent.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Tessaron
{
	class Properties;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	/// The General Equipment module of a loaded image set (who made the device, where it stood,
	/// which software produced the image), read from the set's first dataset and written into every
	/// dataset exported from the set. Persisted under "Dicom::GeneralEquipmentModuleDataComponent".
	///
	/// A plain value: every field is public and nothing is validated. The anatomical orientation
	/// type is carried and persisted only; no DICOM attribute feeds or receives it.
	/// Not thread-safe, like the image set holding it.
	class GeneralEquipmentModuleDataComponent : public DataComponent<GeneralEquipmentModuleDataComponent>
	{
	public:
		/// Every text empty, spatial resolution 0.
		GeneralEquipmentModuleDataComponent();
		GeneralEquipmentModuleDataComponent(GeneralEquipmentModuleDataComponent const& other);
		GeneralEquipmentModuleDataComponent& operator=(GeneralEquipmentModuleDataComponent const& other);
		~GeneralEquipmentModuleDataComponent() override;

		/// "Dicom::GeneralEquipmentModuleDataComponent".
		std::string id() const override;

		/// Null does nothing; each of the eleven keys that is present (and reads as its type)
		/// replaces its field, absent keys leave theirs.
		void configure(Properties const* properties) override;
		/// Null does nothing; writes all eleven keys.
		void configuration(Properties* properties) const override;

		/// All eleven fields equal; texts byte for byte, the resolution with ==.
		bool operator==(GeneralEquipmentModuleDataComponent const& other) const;
		bool operator!=(GeneralEquipmentModuleDataComponent const& other) const { return !(*this == other); }

		std::string manufacturer;                  ///< "manufacturer", (0008,0070)
		std::string institutionName;               ///< "institutionName", (0008,0080)
		std::string institutionAddress;            ///< "institutionAddress", (0008,0081)
		std::string stationName;                   ///< "stationName", (0008,1010)
		std::string institutionalDepartmentName;   ///< "institutionalDepartmentName", (0008,1040)
		std::string manufacturersModelName;        ///< "manufacturersModelName", (0008,1090)
		std::string deviceSerialNumber;            ///< "deviceSerialNumber", (0018,1000)
		/// "softwareVersions", (0018,1020): one text in the form the element accessor reads it (the
		/// first value of a multi-valued attribute).
		std::string softwareVersions;
		std::string gantryId;                      ///< "gantryId", (0018,1008)
		std::string anatomicalOrientationType;     ///< "anatomicalOrientationType", no attribute
		/// "spatialResolution", (0018,1050); written only when greater than 0.
		double spatialResolution = 0.0;
	};

	/// Where the frames of one image came from, slice by slice: the source path under which each
	/// frame's dataset reached the loader, its SOP Class UID and its SOP Instance UID. One component
	/// per image, in the image set's elementwise components. Persisted under
	/// "Dicom::SourceInfoComponent".
	///
	/// The three vectors are parallel, indexed by slice; the loading extension keeps them as long as
	/// the image has slices, but nothing else enforces equal lengths (configure may set them one by
	/// one), so readers must check before pairing them. Not thread-safe.
	class SourceInfoComponent : public DataComponent<SourceInfoComponent>
	{
	public:
		SourceInfoComponent();
		SourceInfoComponent(SourceInfoComponent const& other);
		SourceInfoComponent& operator=(SourceInfoComponent const& other);
		~SourceInfoComponent() override;

		/// "Dicom::SourceInfoComponent".
		std::string id() const override;

		/// Null does nothing; each of "sourceUris", "sopClassUIDs", "sopInstanceUIDs" that is
		/// present replaces its vector with the stored list; absent keys leave theirs.
		void configure(Properties const* properties) override;
		/// Null does nothing; writes the three vectors as lists of texts.
		void configuration(Properties* properties) const override;

		/// Equal source paths (length and order); the two UID vectors are deliberately not compared.
		bool operator==(SourceInfoComponent const& other) const;
		bool operator!=(SourceInfoComponent const& other) const { return !(*this == other); }

		std::vector<std::string> sourceUris;        ///< "sourceUris": source path of slice s
		std::vector<std::string> sopClassUIDs;      ///< "sopClassUIDs": SOP Class UID of slice s
		std::vector<std::string> sopInstanceUIDs;   ///< "sopInstanceUIDs": SOP Instance UID of slice s
	};

	/// The image instances a derived object (segmentation, RT structure set) was made on, grouped
	/// by Series Instance UID, kept beside the data loaded from that object. Persisted under
	/// "Dicom::ReferencedInstancesComponent": one sub-block per series named by its UID, inside it
	/// one sub-block per instance named "1", "2", ... with "sopClassUID" and "sopInstanceUID".
	///
	/// Instances are identified by their SOP Instance UID alone: a series holds at most one entry
	/// per SOP Instance UID, and the first one inserted stays. Empty UIDs are not rejected here.
	/// Not thread-safe.
	class ReferencedInstancesComponent : public DataComponent<ReferencedInstancesComponent>
	{
	public:
		/// One referenced instance.
		struct ReferencedInstance
		{
			std::string sopClassUID;      ///< Referenced SOP Class UID
			std::string sopInstanceUID;   ///< Referenced SOP Instance UID

			/// Orders by SOP Instance UID only, byte by byte; the SOP Class UID takes no part.
			bool operator<(ReferencedInstance const& other) const { return sopInstanceUID < other.sopInstanceUID; }
			/// Both UIDs equal.
			bool operator==(ReferencedInstance const& other) const
			{
				return sopClassUID == other.sopClassUID && sopInstanceUID == other.sopInstanceUID;
			}
			bool operator!=(ReferencedInstance const& other) const { return !(*this == other); }
		};

		using InstanceSet = std::set<ReferencedInstance>;
		/// Series Instance UID (byte-wise order) to the instances referenced in that series.
		using SeriesMap = std::map<std::string, InstanceSet>;

		/// No series.
		ReferencedInstancesComponent();
		ReferencedInstancesComponent(ReferencedInstancesComponent const& other);
		ReferencedInstancesComponent& operator=(ReferencedInstancesComponent const& other);
		~ReferencedInstancesComponent() override;

		/// "Dicom::ReferencedInstancesComponent".
		std::string id() const override;

		/// Null does nothing; otherwise the map is emptied and rebuilt from the sub-blocks in their
		/// order: each names a series (a repeated name empties the series again), each of its
		/// sub-blocks gives one instance (absent keys read as empty texts; inner names are ignored).
		void configure(Properties const* properties) override;
		/// Null does nothing; writes the layout described on the class, series in map order and
		/// instances in set order, numbered from "1".
		void configuration(Properties* properties) const override;

		SeriesMap const& series() const { return m_series; }
		/// Replaces everything held before.
		void setSeries(SeriesMap series);
		/// Merges: missing series are created, instances whose SOP Instance UID is already in the
		/// series are not inserted (the entry held before stays).
		void addSeries(SeriesMap const& series);

		/// Whether the source record shares at least one SOP Instance UID with any referenced series.
		/// False for an empty record, and false with an Error logged when its two UID lists differ
		/// in length. SOP Class UIDs, source paths and series UIDs play no part.
		bool isReferencing(SourceInfoComponent const& sourceInfo) const;
		/// Whether every image of the set has a source record (the first in its elementwise
		/// components) that isReferencing answers true for. False for a set without images.
		bool isReferencing(SharedImageSet const& images) const;

		/// Equal series UIDs in map order, each with instances equal pairwise in set order (both UIDs).
		bool operator==(ReferencedInstancesComponent const& other) const;
		bool operator!=(ReferencedInstancesComponent const& other) const { return !(*this == other); }

	private:
		SeriesMap m_series;
	};
}
