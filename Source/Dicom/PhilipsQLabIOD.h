#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomIOD.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>

#include <string>
#include <vector>

namespace Tessaron
{
	/// Ultrasound volume series written by Philips QLab under its private SOP Class UID: one
	/// multi-frame object holding V volumes of S slices each, volume after volume and slice after
	/// slice within a volume. Loaded as a time series of volumes, one image per volume, on a
	/// synthetic slice stack along z (the data carry no patient geometry). Cannot write.
	///
	/// S is the private (3001,1001) and V is Number of Frames; a missing or unreadable count reads
	/// as 1 (a present count is used even when its validator refuses it). Physical spacing is taken
	/// only when all three unit codes are 3 (centimetre; converted to mm by a factor of 10) and all
	/// three deltas are valid. The private attributes are read by their fixed tags with the VRs
	/// UL, US and FD, so they need an explicit VR transfer syntax. Ownership, lifetime and
	/// threading as the IOD base; all problems go to this IOD's channel.
	class PhilipsQLabIOD : public Dicom::IOD
	{
	public:
		/// The SOP Class UID the default registry loads through this IOD.
		static constexpr char const* privateSopClassUid = "1.2.840.113543.6.6.1.3.10002";
		/// The unit code of centimetres in Physical Units X/Y Direction.
		static constexpr int centimetreUnit = 3;

		static DcmTag slicesPerVolumeTag() { return DcmTag(0x3001, 0x1001, EVR_UL); }
		static DcmTag physicalUnitsZDirectionTag() { return DcmTag(0x3001, 0x1002, EVR_US); }
		static DcmTag physicalDeltaZTag() { return DcmTag(0x3001, 0x1003, EVR_FD); }

		PhilipsQLabIOD(DcmDataset& dataset, std::string const& sopClassUid);
		~PhilipsQLabIOD() override;

		/// V x S frames (none when either is below 1), frame index v x S + s, all with the pixel
		/// module's descriptor (spacing replaced when the units are 3, 3, 3) and the identity
		/// matrix moved by s x z step along z (z step: the private delta x 10 when spacing was
		/// taken, else 1). Other unit codes record a Minor UnsupportedValue notice naming the three
		/// codes, unless none of the unit attributes exists. value_error from the pixel module
		/// (Rows, Columns, Bits Allocated missing) passes through.
		std::vector<Dicom::FrameDescriptor> loadFrames() override;

		/// Consecutive groups of S frames in input order; an incomplete group at the end is
		/// dropped. With S below 1 every frame is a group of its own.
		std::vector<std::vector<Dicom::FrameDescriptor>> sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> const& frames) const override;

		/// Copies frame `frame.frameIndex` of Pixel Data into slice `slice`; true on success.
		Dicom::FrameDataResult loadFrameData(Dicom::FrameDescriptor const& frame, MemImage& image, int slice) override;

		/// For frames of slice index 0 or less: Frame Time / 1000 x image index, in seconds, as the
		/// time of image `frame.imageIndex`, when Frame Time is valid. Nothing else is stored (no
		/// common attributes, no rescale type).
		void loadFrameProperties(Dicom::FrameDescriptor const& frame, SharedImageSet& set) override;

		/// Always throws std::runtime_error("Not implemented"): no writer uses this IOD.
		void save(SharedImageSet& set, int imageIndex, int sliceIndex) override;
		/// Always throws std::runtime_error("Not implemented").
		bool savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex) override;

		Dicom::Element<int> SlicesPerVolume{static_cast<Dicom::ElementList&>(*this), slicesPerVolumeTag(),
		                                    Dicom::ElementBase::Mandatory};
		/// Number of Frames, which counts volumes here.
		Dicom::Element<int> NumberOfVolumes{static_cast<Dicom::ElementList&>(*this), DCM_NumberOfFrames,
		                                    Dicom::ElementBase::Mandatory};
		Dicom::Element<int> PhysicalUnitsXDirection{static_cast<Dicom::ElementList&>(*this), DCM_PhysicalUnitsXDirection};
		Dicom::Element<int> PhysicalUnitsYDirection{static_cast<Dicom::ElementList&>(*this), DCM_PhysicalUnitsYDirection};
		Dicom::Element<int> PhysicalUnitsZDirection{static_cast<Dicom::ElementList&>(*this), physicalUnitsZDirectionTag()};
		Dicom::Element<double> PhysicalDeltaX{static_cast<Dicom::ElementList&>(*this), DCM_PhysicalDeltaX};
		Dicom::Element<double> PhysicalDeltaY{static_cast<Dicom::ElementList&>(*this), DCM_PhysicalDeltaY};
		Dicom::Element<double> PhysicalDeltaZ{static_cast<Dicom::ElementList&>(*this), physicalDeltaZTag()};
		/// Time between volumes, in milliseconds.
		Dicom::Element<double> FrameTime{static_cast<Dicom::ElementList&>(*this), DCM_FrameTime};
	};
}
