#pragma once

// Patient geometry: Image Position/Orientation (Patient) <-> 4x4 frame-to-world matrices.
//
// Matrix convention, shared by frames, the volume reconstruction and the writers: column-major
// doubles mapping centred frame coordinates (mm) to patient coordinates (mm, no change of axes).
// Columns 0..2 are the row direction (first three orientation values), the column direction (last
// three) and their cross product; column 3 is the frame's centre, the midpoint between the centres
// of the first and the last pixel. The last row is (0, 0, 0, 1).
// The helpers keep no state and may be called from any thread on distinct elements and items.

#include <Dicom/DicomElement.h>
#include <Dicom/DicomError.h>

#include <Host/Core/Types.h>
#include <Host/Lib/ImageDescriptor.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <vector>

class DcmItem;

namespace Tessaron::Dicom::Utils
{
	/// A matrix is written back only when Pose::matToAffine measures neither its scaling nor its
	/// shearing as longer than this (a rotation measures 0).
	constexpr double maxNonRigidity = 0.1;

	/// The frame-to-world matrix of one frame from its Image Position (Patient) and Image
	/// Orientation (Patient) accessors and the frame's width, height and spacing x/y.
	/// Returns false with the identity when either element is not valid (nothing recorded), or when
	/// the row or the column direction has length 0 (an InvalidValue Warning tagged (0020,0037) is
	/// recorded, only when `recorder` is given). Directions are normalised; directions that are not
	/// perpendicular are used as they are, so column 2 is then not a unit vector. A value that is
	/// not a finite number also gives false and the identity, with an InvalidValue Warning tagged
	/// with its attribute (only with a recorder).
	bool computeTransformation(Element<std::vector<double>> const& position, Element<std::vector<double>> const& orientation,
	                           ImageDescriptor const& descriptor, Matrix4d& matrix, ErrorRecorder const* recorder = nullptr);

	/// Position (centre of the first pixel) and orientation of slice `slice` of an image with the
	/// given matrix and descriptor: orientation = normalised columns 0 and 1; position = column 3
	/// - (w-1)/2 sx c0 - (h-1)/2 sy c1 + sz (slice - (slices-1)/2) c2 (columns as they stand).
	/// Returns false, leaving both vectors untouched, for a matrix that is not rigid (see
	/// maxNonRigidity) or holds a value that is not finite; on success they hold 3 and 6 values.
	bool saveTransformation(std::vector<double>& position, std::vector<double>& orientation, ImageDescriptor const& descriptor,
	                        Matrix4d const& matrix, int slice);

	/// The same, written with the elements' setValue: position first, then orientation. Nothing is
	/// written when it returns false.
	bool saveTransformation(Element<std::vector<double>>& position, Element<std::vector<double>>& orientation,
	                        ImageDescriptor const& descriptor, Matrix4d const& matrix, int slice);

	/// Makes every element of `elements` write into the first item of the sequence `sequence` of
	/// `item`, creating the sequence and its item when missing (reading still uses each element's
	/// own item). On failure records an OperationFailed Warning "Could not create sequence item"
	/// tagged with the sequence (only when `recorder` is given), leaves the targets as they were
	/// and returns false. The item must outlive the elements' use of it.
	bool assignToSequence(DcmItem& item, ElementList& elements, DcmTagKey sequence, ErrorRecorder* recorder);
}
