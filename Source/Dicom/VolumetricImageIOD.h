#pragma once

#include <Dicom/DicomElement.h>
#include <Dicom/DicomImagePlane.h>
#include <Dicom/MultiFrameImageIOD.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <string>
#include <vector>

namespace Tessaron::Dicom
{
	/// Slice-based cross-sectional images (CT, MR and PET Image Storage), the fall-back loader of
	/// SOP classes without an IOD of their own, and the writer behind "Multi-Frame": the multi-frame
	/// IOD plus the image plane module. Frames are placed in patient space, the frames of a series
	/// are grouped into volumes (CT split by Acquisition Number when that separates a stray slice,
	/// MR by Echo Numbers and Acquisition Number), and each slice is written with its own plane.
	///
	/// Validity rules (they act on checkErrors() only, never on reading for loading): one sample per
	/// pixel, 16 bits allocated, a Slice Vector of Number of Frames values; for CT Image Storage the
	/// modality LUT module and Rescale Intercept and Slope are mandatory and Rescale Type is not.
	/// Ownership, lifetime and threading as the IOD base; all problems go to this IOD's channel.
	class VolumetricImageIOD : public MultiFrameImageIOD
	{
	public:
		VolumetricImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
		~VolumetricImageIOD() override;

		/// The multi-frame frames, each with frame 0's matrix from the plane data (identity and
		/// hasTransformation false when unusable). A dataset of several frames is stacked along
		/// frame 0's slice normal: frame k moves by s x f, where s is Spacing Between Slices, else
		/// Slice Thickness (Minor NonStandardData record), else 0 (MissingElement Warning), and f
		/// is Slice Vector[k] - 1, else Angular View Vector[k] - 1, else k. Frame 0 never moves;
		/// an Angular View Vector shorter than the frames gives k for the frames past its end.
		std::vector<FrameDescriptor> loadFrames() override;

		/// Volumes of the frames, stably sorted by Instance Number first. CT: grouped once; when
		/// that leaves single-frame groups beside larger ones and Acquisition Number splits the
		/// series into 2 .. n-1 parts, each part is grouped on its own instead. MR: grouped per
		/// Echo Numbers and, within, per Acquisition Number. Other modalities: grouped once.
		/// Every frame's IOD must be a VolumetricImageIOD for the tag splits; otherwise the frames
		/// are grouped once, as for other modalities.
		std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;

		/// The multi-frame attributes, then Image Position and Orientation (and Slice Thickness for
		/// a metric volume) of slice `sliceIndex` of image `imageIndex`; no plane for a set without
		/// patient geometry (WriterDefaults::hasPatientGeometry). Without the image's pixel
		/// memory an Unexpected Failure "Failed to retrieve MemImage" is recorded after the base's.
		void save(SharedImageSet& set, int imageIndex, int sliceIndex) override;

		ImagePlane imagePlane{*this, Module::Mandatory, false};
		Element<int> EchoNumbers{static_cast<ElementList&>(*this), DCM_EchoNumbers, ElementBase::Conditional};
		Element<int> AcquisitionNumber{static_cast<ElementList&>(*this), DCM_AcquisitionNumber, ElementBase::Conditional};
		Element<std::vector<int>> SliceVector{static_cast<ElementList&>(*this), DCM_SliceVector, ElementBase::Conditional};
		Element<std::vector<int>> AngularViewVector{static_cast<ElementList&>(*this), DCM_AngularViewVector,
		                                            ElementBase::Conditional};
	};
}
