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

	std::unique_ptr<Extension> GeneralEquipmentExtension::clone() const { return std::make_unique<GeneralEquipmentExtension>(); }

	std::string GeneralEquipmentExtension::name() const { return "General Equipment"; }

	std::vector<std::unique_ptr<Data>> GeneralEquipmentExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
	{
		// The module is the same for the whole series; later frames would only repeat the work.
		if (frame.imageIndex != 0 || frame.sliceIndex != 0)
			return {};

		GeneralEquipment module(frameDataset(frame));
		auto component = std::make_unique<GeneralEquipmentModuleDataComponent>();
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
		set.components().add(std::move(component));
		return {};
	}

	void GeneralEquipmentExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
	{
		GeneralEquipmentModuleDataComponent const* component = set.components().get<GeneralEquipmentModuleDataComponent>();
		if (!component)
			return;

		GeneralEquipment module(frameDataset(frame));
		module.Manufacturer.setValue(component->manufacturer);
		module.InstitutionName.setValue(component->institutionName);
		module.InstitutionAddress.setValue(component->institutionAddress);
		module.StationName.setValue(component->stationName);
		module.InstitutionalDepartmentName.setValue(component->institutionalDepartmentName);
		module.ManufacturersModelName.setValue(component->manufacturersModelName);
		module.DeviceSerialNumber.setValue(component->deviceSerialNumber);
		module.SoftwareVersions.setValue(component->softwareVersions);
		module.GantryID.setValue(component->gantryId);
		// An unknown resolution is left out rather than written as a meaningless 0.
		if (component->spatialResolution > 0)
			module.SpatialResolution.setValue(component->spatialResolution);
	}
}
