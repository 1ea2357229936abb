#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/VolumetricImageIOD.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <string>
#include <vector>

namespace Tessaron
{
	/// Nuclear Medicine Image Storage, loaded like a volume: the frames are placed from the first
	/// item of the Detector Information Sequence (the image plane module does that for this SOP
	/// class) and stacked by the volumetric rules. Only TOMO, STATIC and RECON TOMO images are
	/// known to come in a reliable frame order; other types load with a notice. Cannot write.
	///
	/// Ownership, lifetime and threading as the IOD base; all problems go to this IOD's channel.
	class NuclearMedicineImageIOD : public Dicom::VolumetricImageIOD
	{
	public:
		NuclearMedicineImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
		~NuclearMedicineImageIOD() override;

		/// The volumetric frames. Records a Minor PartiallySupported notice when Image Type has a
		/// third value other than "TOMO", "STATIC" and "RECON TOMO", and a Minor NonStandardData
		/// notice when the Detector Information Sequence has no item; neither stops the load.
		std::vector<Dicom::FrameDescriptor> loadFrames() override;

		/// Always throws std::runtime_error("Not implemented"): no writer uses this IOD.
		void save(SharedImageSet& set, int imageIndex, int sliceIndex) override;
		/// Always throws std::runtime_error("Not implemented").
		bool savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex) override;

		Dicom::Element<std::vector<std::string>> ImageType{static_cast<Dicom::ElementList&>(*this), DCM_ImageType,
		                                                   Dicom::ElementBase::Conditional};
	};
}
