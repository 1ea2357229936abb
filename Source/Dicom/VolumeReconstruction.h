#pragma once

// How the frames of a series become images: orientation groups, slice order along the normal,
// splits where the spacing jumps, the stack tilts or positions repeat, 4D series, partitions by an
// integer attribute, and the slice spacing of a finished volume.
//
// Frames are copied, never changed. Positions and normals come from each frame's `transformation`
// (frame-to-world, see DicomGeometry.h): position t = column 3, normal = column 2 normalised.
// Image Position (Patient) text and Spacing Between Slices are read from the dataset of each
// frame's IOD (a frame without IOD counts as having neither). Nothing throws on bad data.
// Records go to the recorder given; log lines to the host log. The functions keep no state, but
// reading a frame's IOD is not thread-safe: one call at a time per set of IODs.

#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomIOD.h>

#include <functional>
#include <vector>

namespace Tessaron::Dicom::VolumeReconstruction
{
	using Frames = std::vector<FrameDescriptor>;
	using Volumes = std::vector<Frames>;

	/// Relative precision (Eigen's isApprox) under which two orientation blocks are the same.
	constexpr double orientationPrecision = 1e-5;
	/// Relative precision under which two whole matrices are the same position in the 4D test.
	constexpr double positionPrecision = 1e-12;
	/// A step shorter than this repeats a position; a direction this short is not normalised.
	constexpr double zeroSpacing = 1e-16;
	/// Largest angle, in degrees, between the stack direction and the slice normal within a volume.
	constexpr double maxGantryTiltDegrees = 0.2001;
	/// cos(0.2001°): a step whose direction has a smaller dot product with the normal is tilted.
	constexpr double minGantryTiltCosine = 0.9999939015639313;
	/// Tolerated spacing variation relative to the pixel spacing, and Spacing Between Slices
	/// relative to the measured spacing.
	constexpr double relativeSpacingTolerance = 0.01;
	/// Tolerated variation in units of the last decimal written in Image Position (Patient).
	constexpr double digitTolerance = 3.0;
	/// Added to every threshold so that steps equal up to rounding always compare equal (2^-51).
	constexpr double thresholdAddend = 4.440892098500626e-16;

	/// Whether two frames can share one image: the same width, height, channels and pixel type,
	/// and pixel spacing equal within relativeSpacingTolerance.
	bool sameLayout(FrameDescriptor const& a, FrameDescriptor const& b);

	/// Groups the frames into volumes, each in slice order.
	/// Frames join the first orientation group whose first frame has the same orientation block
	/// (orientationPrecision) and the same layout: width, height, channels, pixel type, and pixel
	/// spacing within the relative spacing tolerance (0.01); each group is sorted along its first frame's normal and cut where
	/// a step repeats a position (zeroSpacing), leaves the normal by more than maxAllowedGantryTilt(),
	/// or differs from the next step by more than sliceVarianceThreshold(). A cut volume of exactly
	/// two frames becomes two one-frame volumes in input order: two slices are never a volume.
	/// When there is one orientation group and no frame could be stacked, the frames are tried as
	/// a 4D series (group4DVolumes), which then replaces the result.
	/// With a recorder: Minor records for tilted steps (UnsupportedValue, (0018,1120)), repeated
	/// positions unless every step repeats (Unspecified), and steps about twice their predecessor
	/// (UnsupportedValue, "{} frames are missing from volume"). Volumes follow the order in which
	/// their orientations first occur, then position order.
	Volumes groupVolumes(Frames const& frames, ErrorRecorder const* recorder = nullptr);

	/// The frames as a 4D series: sorted along the first frame's normal, frames with the same
	/// matrix (positionPrecision) form one position; with at least two positions all holding the
	/// same count C >= 2, volume j holds the j-th frame (input order) of every position. Otherwise,
	/// and for no frames, empty.
	Volumes group4DVolumes(Frames const& frames);

	/// Splits the frames by the integer that `attribute` gives for each frame's IOD, partitions in
	/// the order their values first occur, frames in input order. One partition of all frames when
	/// the element of any frame is not valid, or when every value occurs once (also for no frames:
	/// then one empty partition). `attribute` is called once per frame; the frames' IODs must be set.
	Volumes partitionFramesByTag(std::function<Element<int> const&(IOD*)> const& attribute, Frames const& frames);

	/// Stable sort by position along the first frame's normal (ascending); nothing for no frames.
	void sortFramesByPosition(Frames& frames);

	/// The largest step difference treated as equal, in mm: relativeSpacingTolerance x (spacing x +
	/// spacing y) of the first frame, raised to digitTolerance x 10^-d when Image Position (Patient)
	/// is written with d >= 1 decimals, plus thresholdAddend. 0 for no frames.
	double sliceVarianceThreshold(Frames const& frames);

	/// 0.2001 degrees.
	double maxAllowedGantryTilt();

	/// The largest number of decimals written in the Image Position (Patient) of the frames' datasets.
	int maxTransformationDigits(Frames const& frames);

	/// The largest number of decimals among the values of `element`: digits after "." up to the last
	/// non-zero one, plus the negative exponent ("1.2e-3" counts 4, "12.000" counts 0). Values that
	/// are no numbers count 0; 0 when absent.
	int maxTransformationDigits(Element<std::vector<std::string>> const& element);

	/// The slice spacing of one volume (frames in slice order, not empty), in mm: 1 for one frame;
	/// otherwise the average step, unless every dataset gives the same non-zero Spacing Between
	/// Slices within relativeSpacingTolerance of it, which is then returned.
	double computeSliceSpacing(Frames const& frames);
}
