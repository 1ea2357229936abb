/*
 * Implements three DICOM metadata components that the host attaches to data: the equipment
 * attributes of an image set, the per-slice source records of one image, and the instances a
 * derived object refers to, grouped by series. Each component reads itself from a Properties block
 * in configure and writes itself back in configuration, using key constants defined beside it so
 * that both directions share one spelling. The referenced-instances component ties to the source
 * records: isReferencing checks whether a SourceInfoComponent shares a SOP Instance UID with any
 * referenced series, and the image-set overload asks that of every image. A null Properties
 * pointer leaves any of them untouched.
 */
#include <Dicom/DicomDataComponents.h>

#include <Dicom/DicomLog.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/SharedImageSet.h>

#include <type_traits>
#include <utility>

namespace Tessaron::Dicom
{
	// ---- GeneralEquipmentModuleDataComponent ----

	namespace
	{
		/// The text fields of the general equipment component with their keys, in persisted order.
		template <class Component>
		auto equipmentTexts(Component& c)
		{
			using Text = std::conditional_t<std::is_const_v<Component>, std::string const, std::string>;
			// Text becomes a const string when the component is const, so the mutating configure
			// and the const configuration share this one table. The pointers refer into c and are
			// valid only while c lives.
			return std::vector<std::pair<char const*, Text*>>{
			    {"manufacturer", &c.manufacturer},
			    {"institutionName", &c.institutionName},
			    {"institutionAddress", &c.institutionAddress},
			    {"stationName", &c.stationName},
			    {"institutionalDepartmentName", &c.institutionalDepartmentName},
			    {"manufacturersModelName", &c.manufacturersModelName},
			    {"deviceSerialNumber", &c.deviceSerialNumber},
			    {"softwareVersions", &c.softwareVersions},
			    {"gantryId", &c.gantryId},
			    {"anatomicalOrientationType", &c.anatomicalOrientationType},
			};
		}

		// The resolution is a double, so it cannot sit in the text table above and is handled by
		// its own key.
		constexpr char const* spatialResolutionKey = "spatialResolution";
	}

	GeneralEquipmentModuleDataComponent::GeneralEquipmentModuleDataComponent() = default;

	GeneralEquipmentModuleDataComponent::GeneralEquipmentModuleDataComponent(GeneralEquipmentModuleDataComponent const& other) = default;

	GeneralEquipmentModuleDataComponent& GeneralEquipmentModuleDataComponent::operator=(GeneralEquipmentModuleDataComponent const& other) = default;

	GeneralEquipmentModuleDataComponent::~GeneralEquipmentModuleDataComponent() = default;

	std::string GeneralEquipmentModuleDataComponent::id() const { return "Dicom::GeneralEquipmentModuleDataComponent"; }

	void GeneralEquipmentModuleDataComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		for (auto const& [key, field] : equipmentTexts(*this))
			properties->param(key, *field);
		properties->param(spatialResolutionKey, spatialResolution);
	}

	void GeneralEquipmentModuleDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (auto const& [key, field] : equipmentTexts(*this))
			properties->setParam(key, *field);
		properties->setParam(spatialResolutionKey, spatialResolution);
	}

	// This lists the fields by hand, so a new text field must be added both here and to
	// equipmentTexts.
	bool GeneralEquipmentModuleDataComponent::operator==(GeneralEquipmentModuleDataComponent const& other) const
	{
		return manufacturer == other.manufacturer && institutionName == other.institutionName &&
		       institutionAddress == other.institutionAddress && stationName == other.stationName &&
		       institutionalDepartmentName == other.institutionalDepartmentName &&
		       manufacturersModelName == other.manufacturersModelName && deviceSerialNumber == other.deviceSerialNumber &&
		       softwareVersions == other.softwareVersions && gantryId == other.gantryId &&
		       anatomicalOrientationType == other.anatomicalOrientationType && spatialResolution == other.spatialResolution;
	}

	// ---- SourceInfoComponent ----

	namespace
	{
		constexpr char const* sourceUrisKey = "sourceUris";
		constexpr char const* sopClassUIDsKey = "sopClassUIDs";
		constexpr char const* sopInstanceUIDsKey = "sopInstanceUIDs";
	}

	SourceInfoComponent::SourceInfoComponent() = default;

	SourceInfoComponent::SourceInfoComponent(SourceInfoComponent const& other) = default;

	SourceInfoComponent& SourceInfoComponent::operator=(SourceInfoComponent const& other) = default;

	SourceInfoComponent::~SourceInfoComponent() = default;

	std::string SourceInfoComponent::id() const { return "Dicom::SourceInfoComponent"; }

	void SourceInfoComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		properties->param(sourceUrisKey, sourceUris);
		properties->param(sopClassUIDsKey, sopClassUIDs);
		properties->param(sopInstanceUIDsKey, sopInstanceUIDs);
	}

	void SourceInfoComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam(sourceUrisKey, sourceUris);
		properties->setParam(sopClassUIDsKey, sopClassUIDs);
		properties->setParam(sopInstanceUIDsKey, sopInstanceUIDs);
	}

	// Two records with the same paths but different UID vectors therefore compare equal.
	bool SourceInfoComponent::operator==(SourceInfoComponent const& other) const { return sourceUris == other.sourceUris; }

	// ---- ReferencedInstancesComponent ----

	namespace
	{
		constexpr char const* sopClassUIDKey = "sopClassUID";
		constexpr char const* sopInstanceUIDKey = "sopInstanceUID";
	}

	ReferencedInstancesComponent::ReferencedInstancesComponent() = default;

	ReferencedInstancesComponent::ReferencedInstancesComponent(ReferencedInstancesComponent const& other) = default;

	ReferencedInstancesComponent& ReferencedInstancesComponent::operator=(ReferencedInstancesComponent const& other) = default;

	ReferencedInstancesComponent::~ReferencedInstancesComponent() = default;

	std::string ReferencedInstancesComponent::id() const { return "Dicom::ReferencedInstancesComponent"; }

	void ReferencedInstancesComponent::configure(Properties const* properties)
	{
		if (!properties)
			return;
		// Clearing first makes configure a full replacement. This differs from the other two
		// components, where absent keys keep the old values.
		m_series.clear();
		for (Properties const* seriesBlock : properties->subProperties())
		{
			// operator[] creates the series on its first name. The clear below means that for
			// blocks named "A", then "A" again, only the second block's instances remain.
			InstanceSet& instances = m_series[seriesBlock->name()];
			instances.clear();
			for (Properties const* instanceBlock : seriesBlock->subProperties())
			{
				ReferencedInstance instance;
				instanceBlock->param(sopClassUIDKey, instance.sopClassUID);
				instanceBlock->param(sopInstanceUIDKey, instance.sopInstanceUID);
				// If an instance with the same SOP Instance UID is already in the block's set,
				// insert discards the new one, so the first one read stays.
				instances.insert(std::move(instance));
			}
		}
	}

	void ReferencedInstancesComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (auto const& [seriesUid, instances] : m_series)
		{
			Properties* seriesBlock = properties->addSubProperties(seriesUid);
			int position = 1;
			for (ReferencedInstance const& instance : instances)
			{
				// Positions follow set order, which is byte order of the instance UID. For
				// example, "1.10" sorts before "1.2", so it is written as "1" and "1.2" as "2".
				Properties* instanceBlock = seriesBlock->addSubProperties(std::to_string(position++));
				instanceBlock->setParam(sopClassUIDKey, instance.sopClassUID);
				instanceBlock->setParam(sopInstanceUIDKey, instance.sopInstanceUID);
			}
		}
	}

	// Taking the map by value lets callers pass a temporary that is moved in without a copy.
	void ReferencedInstancesComponent::setSeries(SeriesMap series) { m_series = std::move(series); }

	void ReferencedInstancesComponent::addSeries(SeriesMap const& series)
	{
		// std::set::insert keeps the entry already there, which is the rule for repeated instances.
		for (auto const& [seriesUid, instances] : series)
			m_series[seriesUid].insert(instances.begin(), instances.end());
	}

	bool ReferencedInstancesComponent::isReferencing(SourceInfoComponent const& sourceInfo) const
	{
		// The loop below pairs index i of both vectors, so unequal lengths would read past the
		// shorter one.
		if (sourceInfo.sopClassUIDs.size() != sourceInfo.sopInstanceUIDs.size())
		{
			logMessage(Log::Error, "", "Invalid SourceInfoComponent. sopClassUIDs and sopInstanceUIDs must be of same size!");
			return false;
		}

		InstanceSet sources;
		// Building a set collapses repeated SOP Instance UIDs into one entry and sorts them, which
		// the merge walk below needs.
		for (std::size_t i = 0; i < sourceInfo.sopInstanceUIDs.size(); ++i)
			sources.insert(ReferencedInstance{sourceInfo.sopClassUIDs[i], sourceInfo.sopInstanceUIDs[i]});
		if (sources.empty())
			return false;

		for (auto const& entry : m_series)
		{
			InstanceSet const& referenced = entry.second;
			// Intersection under the set order, i.e. by SOP Instance UID alone.
			auto a = sources.begin();
			auto b = referenced.begin();
			// Both sets are sorted the same way, so one pass advances the smaller side. For
			// sources {"a","c"} and referenced {"b","c"}: "a"<"b" steps sources to "c", "b"<"c"
			// steps referenced to "c", and the two are equal, so the result is true.
			while (a != sources.end() && b != referenced.end())
			{
				if (*a < *b)
					++a;
				else if (*b < *a)
					++b;
				else
					return true;
			}
		}
		// No series shared any instance UID with the record.
		return false;
	}

	bool ReferencedInstancesComponent::isReferencing(SharedImageSet const& images) const
	{
		if (images.empty())
			return false;
		// Every image must match. The first image without a record, or whose record matches
		// nothing, ends the check with false.
		for (int i = 0; i < images.size(); ++i)
		{
			// A null list counts the same as a list without a source record.
			DataComponentList const* components = images.elementwiseComponents().components(i);
			SourceInfoComponent const* sourceInfo = components ? components->get<SourceInfoComponent>() : nullptr;
			if (!sourceInfo || !isReferencing(*sourceInfo))
				return false;
		}
		return true;
	}

	bool ReferencedInstancesComponent::operator==(ReferencedInstancesComponent const& other) const
	{
		// The equal sizes checked here let the lockstep loop advance b without testing it against
		// other's end.
		if (m_series.size() != other.m_series.size())
			return false;
		// Both maps are ordered by series UID, so walking them together pairs entries of the same
		// rank. Any difference in keys or sets shows up at the first such pair.
		for (auto a = m_series.begin(), b = other.m_series.begin(); a != m_series.end(); ++a, ++b)
		{
			// The sets' == pairs the instances in set order and compares both UIDs of each pair.
			if (a->first != b->first || a->second != b->second)
				return false;
		}
		return true;
	}
}
