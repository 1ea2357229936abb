/*
 * Converts between a frame's Image Position/Orientation (Patient) and its 4x4 frame-to-world
 * matrix, and points elements' writes into a sequence item. computeTransformation turns the row
 * and column directions into matrix columns and moves the first pixel's position to the frame
 * centre. saveTransformation undoes that move for one slice, after refusing matrices that are not
 * finite or not rigid. Both use halfExtents for the shift, so the two directions stay consistent.
 */
#include <Dicom/DicomGeometry.h>

#include <Host/Lib/Pose.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <Eigen/Geometry>

#include <cmath>

namespace Tessaron::Dicom::Utils
{
	namespace
	{
		/// Half the distance between the first and the last pixel centre in x and y, in mm.
		Eigen::Vector2d halfExtents(ImageDescriptor const& descriptor)
		{
			// Example: width 512 with spacing x 0.5 gives 511 × 0.5 × 0.5 = 127.75 mm; a width of
			// 1 gives 0, so the centre is that single pixel.
			return Eigen::Vector2d((descriptor.width - 1) * descriptor.spacing().x() * 0.5,
			                       (descriptor.height - 1) * descriptor.spacing().y() * 0.5);
		}

		Vector3d normalised(Vector3d v)
		{
			// A zero vector is returned as it is rather than divided by zero into NaN.
			if (v.squaredNorm() > 0.0)
				v /= v.norm();
			return v;
		}
	}

	bool computeTransformation(Element<std::vector<double>> const& position, Element<std::vector<double>> const& orientation,
	                           ImageDescriptor const& descriptor, Matrix4d& matrix, ErrorRecorder const* recorder)
	{
		// Set first so that every false return below leaves the identity.
		matrix.setIdentity();
		if (!orientation.isValid() || !position.isValid())
			return false;

		std::vector<double> const o = orientation.value();
		std::vector<double> const p = position.value();
		// The callers' validators guarantee the counts; anything else is as unusable as no value.
		if (o.size() < 6 || p.size() < 3)
			return false;
		// A "nan" or "inf" in the text would poison every sort and comparison made with the matrix.
		auto const finite = [recorder](std::vector<double> const& values, std::size_t count, DcmTagKey const& tag) {
			for (std::size_t i = 0; i < count; ++i)
			{
				if (!std::isfinite(values[i]))
				{
					if (recorder)
						recorder->registerError(Error::InvalidValue, Error::Warning,
						                        "Ignoring image plane values that are not finite numbers.", tag);
					return false;
				}
			}
			return true;
		};
		if (!finite(o, 6, DCM_ImageOrientationPatient) || !finite(p, 3, DCM_ImagePositionPatient))
			return false;

		Vector3d r(o[0], o[1], o[2]);
		Vector3d c(o[3], o[4], o[5]);
		// The finite check has already run, so only an exact zero length is refused here; very
		// short vectors are still normalised.
		if (r.norm() == 0.0 || c.norm() == 0.0)
		{
			if (recorder)
				recorder->registerError(Error::InvalidValue, Error::Warning,
				                        "Ignoring invalid ImageOrientationPatient tags which result in zero coordinate vectors.",
				                        DCM_ImageOrientationPatient);
			return false;
		}
		r = normalised(r);
		c = normalised(c);
		Vector3d const n = r.cross(c);

		Eigen::Vector2d const half = halfExtents(descriptor);
		matrix.block<3, 1>(0, 0) = r;
		matrix.block<3, 1>(0, 1) = c;
		matrix.block<3, 1>(0, 2) = n;
		// Example: position (0,0,0), r = (1,0,0), half.x 127.75 and half.y 0 put the centre at
		// (127.75, 0, 0).
		matrix.block<3, 1>(0, 3) = Vector3d(p[0], p[1], p[2]) + half.x() * r + half.y() * c;
		return true;
	}

	bool saveTransformation(std::vector<double>& position, std::vector<double>& orientation, ImageDescriptor const& descriptor,
	                        Matrix4d const& matrix, int slice)
	{
		if (!matrix.allFinite())
			return false;
		Vector3d translation, rotation, scale, shear;
		// The scale and shear are only used to refuse the matrix; the position below is built from
		// the translation.
		Pose::matToAffine(matrix, translation, rotation, scale, shear, false);
		if (scale.norm() > maxNonRigidity || shear.norm() > maxNonRigidity)
			return false;

		Vector3d const c0 = matrix.block<3, 1>(0, 0);
		Vector3d const c1 = matrix.block<3, 1>(0, 1);
		Vector3d const c2 = matrix.block<3, 1>(0, 2);
		Vector3d const r = normalised(c0);
		Vector3d const c = normalised(c1);

		Eigen::Vector2d const half = halfExtents(descriptor);
		// Offset of this slice from the middle slice: with 5 slices, slice 0 and spacing z 2, this
		// is 2 × (0 − 2) = −4 mm along column 2.
		double const alongNormal = descriptor.spacing().z() * (slice - (descriptor.slices - 1) / 2.0);
		// Uses the columns as they stand, not normalised, so a scaled matrix shifts the position
		// by its own column lengths.
		Vector3d const p = translation - half.x() * c0 - half.y() * c1 + alongNormal * c2;

		orientation = {r.x(), r.y(), r.z(), c.x(), c.y(), c.z()};
		position = {p.x(), p.y(), p.z()};
		return true;
	}

	bool saveTransformation(Element<std::vector<double>>& position, Element<std::vector<double>>& orientation,
	                        ImageDescriptor const& descriptor, Matrix4d const& matrix, int slice)
	{
		std::vector<double> positionValues;
		std::vector<double> orientationValues;
		// Works on locals first, so the elements are left unchanged when this fails.
		if (!saveTransformation(positionValues, orientationValues, descriptor, matrix, slice))
			return false;
		position.setValue(std::move(positionValues));
		orientation.setValue(std::move(orientationValues));
		return true;
	}

	bool assignToSequence(DcmItem& item, ElementList& elements, DcmTagKey sequence, ErrorRecorder* recorder)
	{
		DcmItem* sequenceItem = nullptr;
		// Index 0 asks for the first item of the sequence.
		OFCondition const result = item.findOrCreateSequenceItem(sequence, sequenceItem, 0);
		if (result.bad() || !sequenceItem)
		{
			if (recorder)
				recorder->registerError(Error::OperationFailed, Error::Warning, "Could not create sequence item", sequence);
			return false;
		}
		// Only reached after the item exists, so a failure never leaves some elements retargeted
		// and others not.
		for (ElementBase* element : elements.elements())
			element->setTargetSequence(sequenceItem);
		return true;
	}
}
