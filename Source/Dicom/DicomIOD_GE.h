#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/VolumetricImageIOD.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// Series of the GE Signa Excite scanner, recognised by their content rather than by SOP Class
	/// UID: the frames are grouped into images by the scanner's private trigger index (0019,10D7)
	/// and each image gets its Trigger Time.
	///
	/// The private attribute is read by its fixed tag with VR SS, whatever private creator owns the
	/// block: it is only readable when the dataset came in an explicit VR transfer syntax (implicit
	/// VR leaves it as UN, and then canLoad() declines). Ownership, lifetime and threading as the
	/// IOD base; all problems go to this IOD's channel.
	class DicomGeSignaExciteIOD : public VolumetricImageIOD
	{
	public:
		/// The private trigger index: group 0019, element 10D7, VR SS.
		static DcmTag triggerIndexTag() { return DcmTag(0x0019, 0x10D7, EVR_SS); }

		DicomGeSignaExciteIOD(DcmDataset& dataset, std::string const& sopClassUid);
		~DicomGeSignaExciteIOD() override;

		/// Content test and factory in one: a new IOD over the dataset when Manufacturer's Model
		/// Name (0008,1090), lower-cased, is exactly "signa excite" and the private trigger index is
		/// readable; null otherwise. The SOP Class UID is not looked at, only handed to the IOD.
		/// Reading the model name may bring the dataset's text to UTF-8 in place.
		static std::unique_ptr<IOD> canLoad(DcmDataset& dataset, std::string const& sopClassUid);

		using IOD::dataset;
		DcmDataset* dataset() override;

		/// One image per distinct trigger index, in ascending order of the index; within an image
		/// the frames keep their input order and are then sorted by position along the first
		/// frame's normal. No spacing, tilt or completeness check. Every frame's IOD must be a
		/// DicomGeSignaExciteIOD; a frame whose trigger index is unreadable throws value_error.
		std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;

		/// The multi-frame properties, then, for the frame with slice index 0, Trigger Time
		/// (stored in milliseconds) in seconds as the time of image `frame.imageIndex`; nothing when
		/// Trigger Time is missing or invalid.
		void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;

		Element<int> TriggerIndex{static_cast<ElementList&>(*this), triggerIndexTag(), ElementBase::Mandatory};
		Element<double> TriggerTime{static_cast<ElementList&>(*this), DCM_TriggerTime, ElementBase::Mandatory};
	};
}
