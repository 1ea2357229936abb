/*
 * Reads the General Equipment attributes (manufacturer, institution, station, model, serial
 * number, software versions, gantry and spatial resolution) from the first frame's dataset into a
 * GeneralEquipmentModuleDataComponent on the image set, and writes that component's values back
 * into each exported frame's dataset. Both directions go through a GeneralEquipment element list
 * built over the frame's dataset for the one call. The frameDataset helper throws
 * std::invalid_argument when a frame has no IOD or its IOD has no dataset. load acts only on image
 * 0, slice 0, and save does nothing when the set carries no component.
 */
#include <Dicom/GeneralEquipmentExtension.h>

#include <Dicom/DicomDataComponents.h>
#include <Dicom/DicomIOD.h>

#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdatset.h>

#include <stdexcept>

namespace Tessaron::Dicom
{
	namespace
	{
		// Throwing here rather than returning null means GeneralEquipment is never bound to a
		// missing item.
		DcmItem& frameDataset(FrameDescriptor const& frame)
		{
			if (!frame.iod || !frame.iod->dataset())
				throw std::invalid_argument("frame without dataset");
			return *frame.iod->dataset();
		}
	}

	GeneralEquipmentExtension::GeneralEquipment::GeneralEquipment(DcmItem& item)
	    : m_item(item)
	{
	}

	GeneralEquipmentExtension::GeneralEquipment::~GeneralEquipment() = default;

	DcmItem& GeneralEquipmentExtension::GeneralEquipment::dataset() const { return m_item; }

	GeneralEquipmentExtension::GeneralEquipmentExtension() = default;

	GeneralEquipmentExtension::GeneralEquipmentExtension(GeneralEquipmentExtension const& other) = default;

	GeneralEquipmentExtension::~GeneralEquipmentExtension() = default;

	// Returns a default-constructed extension instead of copying *this, so nothing this instance
	// holds in its Extension base carries over.
	std::unique_ptr<Extension> GeneralEquipmentExtension::clone() const { return std::make_unique<GeneralEquipmentExtension>(); }

	std::string GeneralEquipmentExtension::name() const { return "General Equipment"; }

	std::vector<std::unique_ptr<Data>> GeneralEquipmentExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// The module is the same for the whole series; later frames would only repeat the work.
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
			return {};

		GeneralEquipment module(frameDataset(frame));
		auto component = std::make_unique<GeneralEquipmentModuleDataComponent>();
		// The fallback for absent or unreadable text attributes, so each one becomes an empty
		// string; spatial resolution falls back to 0.0 instead.
		std::string const none;
		component->manufacturer = module.Manufacturer.value(none);
		component->institutionName = module.InstitutionName.value(none);
		component->institutionAddress = module.InstitutionAddress.value(none);
		component->stationName = module.StationName.value(none);
		component->institutionalDepartmentName = module.InstitutionalDepartmentName.value(none);
		component->manufacturersModelName = module.ManufacturersModelName.value(none);
		component->deviceSerialNumber = module.DeviceSerialNumber.value(none);
		component->softwareVersions = module.SoftwareVersions.value(none);
		component->gantryId = module.GantryID.value(none);
		component->spatialResolution = module.SpatialResolution.value(0.0);
		// The component goes onto the set rather than into the returned Data, which is why the
		// returned vector is always empty.
		set.components().add(std::move(component));
		return {};
	}

	void GeneralEquipmentExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
	{
		// Null when the set was never given this component; then the datasets are left untouched.
		GeneralEquipmentModuleDataComponent const* component = set.components().get<GeneralEquipmentModuleDataComponent>();
		if (!component)
			return;

		GeneralEquipment module(frameDataset(frame));
		// An unknown (empty) value does not erase one the writer had to give: the enhanced
		// classes need the equipment attributes with values.
		auto const write = [](Element<std::string>& element, std::string const& value) {
			// Example: when the component holds "" and the dataset already has "X", the old value
			// stays; when the component holds "" and the attribute is absent or empty, an empty
			// attribute is written; a non-empty component value always overwrites.
			if (!value.empty() || element.value(std::string()).empty())
				element.setValue(value);
		};
		write(module.Manufacturer, component->manufacturer);
		write(module.InstitutionName, component->institutionName);
		write(module.InstitutionAddress, component->institutionAddress);
		write(module.StationName, component->stationName);
		write(module.InstitutionalDepartmentName, component->institutionalDepartmentName);
		write(module.ManufacturersModelName, component->manufacturersModelName);
		write(module.DeviceSerialNumber, component->deviceSerialNumber);
		write(module.SoftwareVersions, component->softwareVersions);
		write(module.GantryID, component->gantryId);
		// An unknown resolution is left out rather than written as a meaningless 0.
		if (component->spatialResolution > 0)
			module.SpatialResolution.setValue(component->spatialResolution);
	}
}
