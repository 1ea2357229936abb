#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomExtension.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Tessaron::Dicom
{
	/// Reads the General Equipment module of the first frame of an image set into a
	/// GeneralEquipmentModuleDataComponent, and writes that component into every dataset exported
	/// from a set that carries one. Name "General Equipment".
	///
	/// Loading never fails: absent or unreadable attributes give empty texts and resolution 0.
	/// Saving writes the nine texts always (an empty one as an empty attribute), Spatial Resolution
	/// only when greater than 0, and nothing at all for a set without the component.
	/// clone() gives a fresh extension (enabled, no handlers, nothing buffered), not a copy.
	/// Keeps nothing between calls; not thread-safe (see Extension).
	class GeneralEquipmentExtension : public Extension
	{
	public:
		/// The module's attributes over one item, built for one call. No element is mandatory and
		/// none searches nested items. The item is not owned and must outlive the list.
		class GeneralEquipment : public ElementList
		{
		public:
			explicit GeneralEquipment(DcmItem& item);
			~GeneralEquipment() override;

			DcmItem& dataset() const override;

		private:
			// Declared first: the elements below bind to dataset() while they are constructed.
			DcmItem& m_item;

		public:
			Element<std::string> Manufacturer{*this, DCM_Manufacturer};
			Element<std::string> InstitutionName{*this, DCM_InstitutionName};
			Element<std::string> InstitutionAddress{*this, DCM_InstitutionAddress};
			Element<std::string> StationName{*this, DCM_StationName};
			Element<std::string> InstitutionalDepartmentName{*this, DCM_InstitutionalDepartmentName};
			Element<std::string> ManufacturersModelName{*this, DCM_ManufacturerModelName};
			Element<std::string> DeviceSerialNumber{*this, DCM_DeviceSerialNumber};
			Element<std::string> SoftwareVersions{*this, DCM_SoftwareVersions};
			Element<std::string> GantryID{*this, DCM_GantryID};
			Element<double> SpatialResolution{*this, DCM_SpatialResolution};
		};

		GeneralEquipmentExtension();
		GeneralEquipmentExtension(GeneralEquipmentExtension const& other);
		~GeneralEquipmentExtension() override;

		/// A newly constructed extension, whatever this one's flag and error channel.
		std::unique_ptr<Extension> clone() const override;
		/// "General Equipment".
		std::string name() const override;

		/// On the first frame (image 0, slice 0) only: a new component from the frame's dataset is
		/// added to the set; a component already there takes over its values. Returns no data.
		/// Throws std::invalid_argument for a frame without IOD.
		std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
		/// Writes the set's first component of this kind into the frame's dataset, for every slice.
		void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	};
}
