/*
 * Loads Nuclear Medicine images through the volumetric loader and adds two notices that never stop
 * the load. The first is recorded before stacking, when the third Image Type value names a type
 * whose frame order is not known to be reliable. The second is recorded afterwards, when the
 * Detector Information Sequence has no item. Both save paths throw.
 */
#include <Dicom/NuclearMedicineImageIOD.h>

#include <stdexcept>

namespace Tessaron
{
	namespace
	{
		/// The image types whose frames come in an order the volumetric stacking reproduces.
		bool hasReliableFrameOrder(std::string const& type)
		{
			// The comparison is exact, so a value such as "tomo" counts as unreliable and records
			// the notice.
			return type == "TOMO" || type == "STATIC" || type == "RECON TOMO";
		}
	}

	NuclearMedicineImageIOD::NuclearMedicineImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
		: VolumetricImageIOD(dataset, sopClassUid)
	{
	}

	NuclearMedicineImageIOD::~NuclearMedicineImageIOD() = default;

	std::vector<Dicom::FrameDescriptor> NuclearMedicineImageIOD::loadFrames()
	{
		std::vector<std::string> const imageType = ImageType.value(std::vector<std::string>());
		// Index 2 is the third value. An Image Type with two or fewer values, such as
		// ORIGINAL\PRIMARY, skips the check.
		if (imageType.size() > 2 && !hasReliableFrameOrder(imageType[2]))
			registerError(Dicom::Error::PartiallySupported, Dicom::Error::Minor,
			              "Images of type '" + imageType[2] + "' are not fully supported yet. The order of frames might be wrong",
			              DCM_ImageType);

		// The notice above is recorded before this call, so it stays on the channel even if the
		// base load throws.
		std::vector<Dicom::FrameDescriptor> frames = VolumetricImageIOD::loadFrames();

		if (imagePlane.DetectorInformationSequence.empty())
			registerError(Dicom::Error::NonStandardData, Dicom::Error::Minor,
			              "Detector Information Sequence is missing, transformation might be wrong",
			              DCM_DetectorInformationSequence);
		return frames;
	}

	void NuclearMedicineImageIOD::save(SharedImageSet& /*set*/, int /*imageIndex*/, int /*sliceIndex*/)
	{
		throw std::runtime_error("Not implemented");
	}

	bool NuclearMedicineImageIOD::savePixelData(SharedImageSet& /*set*/, int /*imageIndex*/, int /*sliceIndex*/)
	{
		throw std::runtime_error("Not implemented");
	}
}
