#pragma once

#include <Dicom/DicomError.h>
#include <Dicom/DicomIOD.h>

#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <map>
#include <memory>
#include <vector>

class DcmDataset;

namespace Tessaron
{
	class LabelDataComponent;
	class Progress;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	class SegmentationStorageIOD;

	/// Frames of a segmentation grouped by the label value of their segment, each list in the order
	/// the frames were given; iteration is by ascending label value.
	using SegmentFrameGroups = std::map<int, std::vector<FrameDescriptor>>;

	/// Reads DICOM Segmentation Storage objects of type "BINARY" into label maps: one unsigned 8-bit
	/// volume per object with a LabelDataComponent (names, colours, algorithm, SNOMED CT codes;
	/// an overlap encoder only when segments overlap), the metadata block "DicomSegmentationStorage"
	/// in the set's Properties, modality LABEL (8), the referenced instances and a tag store of
	/// the source dataset. "FRACTIONAL" objects are refused.
	///
	/// Only Samples per Pixel 1 and Bits Allocated 1 are read.
	/// Geometry: all frames must share size and orientation (relative tolerance 1e-5 on the
	/// rotation). The slice step is the shared Pixel Measures' Spacing Between Slices, else (absent,
	/// or contradicted by the frames: an InconsistentInput Warning) the smallest distance between
	/// frame positions; every position must lie on that grid and no
	/// segment may have two frames on one slice, both within t =
	/// VolumeReconstruction::sliceVarianceThreshold (positions closer than t are one position).
	/// Slices without frames are zero. The volume is bounded before allocation (see
	/// SegmentationStorageIOD::labelVolumeSizeProblem).
	/// Label values: SegmentationStorageIOD::labelMapValues ("SegmentPixelValue" (1723,1000) when
	/// valid, else Segment Number; values outside 1..255 get free ones); each configuration keeps
	/// its segment's number and tracking identity. More than 255 segments are refused.
	///
	/// Refusals: loadFromDataset returns null. Without a recorder the reason is logged at Error;
	/// with one it is registered there (type Failure) instead. Missing attributes that must be read
	/// (Segmentation Type, Segment Number, Segment Label, Referenced Segment Number, Pixel Data)
	/// raise value_error to the caller. Not thread-safe; one algorithm per thread.
	class DicomSegIoAlgorithm : public IoAlgorithm
	{
	public:
		/// Read mode, empty output.
		DicomSegIoAlgorithm();
		~DicomSegIoAlgorithm() override;

		/// True exactly for an empty input; then a new reader (owned by the caller) goes into
		/// `algorithm` when it is not null.
		static bool createCompatible(DataList const& data, Algorithm** algorithm);

		/// Loads every Segmentation dataset of the location through a private 2048 MB cache; other
		/// datasets are logged ("Not a SegmentationStorage: " and the location). Status 0 when
		/// something was loaded, 1 otherwise, 2 in write mode.
		void compute() override;
		/// Moves the loaded label maps out.
		OwningDataList takeOutput() override;

		/// The label map of one Segmentation dataset, or null. The dataset is changed (private
		/// creator in the segment items, functional-group sub-sequences). `progress` is not used.
		/// `recorder` (not owned, may be null) receives the refusals instead of the log.
		std::unique_ptr<SharedImageSet> loadFromDataset(DcmDataset& dataset, Progress* progress,
		                                                ErrorRecorder const* recorder = nullptr);

	private:
		OwningDataList m_output;
	};

	/// Image information from the common module and the metadata block "DicomSegmentationStorage";
	/// false only when the block cannot be had.
	bool loadMetaData(SegmentationStorageIOD const& iod, SharedImageSet& imageSet);

	/// Groups the frames by the label map value (SegmentationStorageIOD::labelMapValues) of the
	/// segment their Segment Identification item references (per-frame item of each frame's
	/// frameIndex). Without identification items and with exactly one segment, every frame goes to
	/// that segment. False after reporting otherwise, also when the segments outnumber the values.
	/// Throws value_error when Segmentation Type or a referenced or searched number is absent.
	bool sortFramesBySegment(std::vector<FrameDescriptor> const& frames, SegmentationStorageIOD const& iod,
	                         SegmentFrameGroups& groups, ErrorRecorder const* recorder = nullptr);

	/// Adds the zeroed label volume covering every frame to the set, sets the set's matrix (centre
	/// of the stack) and gives the position of the first slice along the slice normal in `z0`.
	/// The grid and its limits are those of DicomSegIoAlgorithm; the IOD gives the declared
	/// Spacing Between Slices. False after reporting (or, for no frames, silently).
	bool createOutputVolume(std::vector<FrameDescriptor> const& frames, SegmentFrameGroups const& groups,
	                        SegmentationStorageIOD const& iod, SharedImageSet& imageSet, double& z0,
	                        ErrorRecorder const* recorder = nullptr);

	/// The set's LabelDataComponent (got or created, never null) with label 0 as background and one
	/// configuration per segment item; unless `fractional`, with a fresh overlap encoder that knows
	/// every segment's value. Throws value_error when an item lacks its number or label.
	LabelDataComponent* prepareLabelDataComponent(SegmentationStorageIOD const& iod, bool fractional, SharedImageSet& imageSet);
}
