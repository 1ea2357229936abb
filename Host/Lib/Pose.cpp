#include <Host/Lib/Pose.h>

#include <Eigen/Geometry>

#include <cmath>

namespace Tessaron
{
	void Pose::matToAffine(Matrix4d const& m, Vector3d& translation, Vector3d& rotation, Vector3d& scale, Vector3d& shear,
						   bool degrees)
	{
		translation = m.block<3, 1>(0, 3);
		Matrix3d const a = m.block<3, 3>(0, 0);

		Vector3d lengths;
		Matrix3d unit = Matrix3d::Zero();
		for (int i = 0; i < 3; ++i)
		{
			lengths[i] = a.col(i).norm();
			if (lengths[i] > 0.0)
				unit.col(i) = a.col(i) / lengths[i];
		}
		scale = lengths - Vector3d::Ones();
		shear = Vector3d(unit.col(0).dot(unit.col(1)), unit.col(0).dot(unit.col(2)), unit.col(1).dot(unit.col(2)));

		// The rotation is the nearest orthonormal basis (Gram-Schmidt, reflection removed), so
		// the angles stay meaningful even when scale or shear are not zero.
		Matrix3d r = Matrix3d::Identity();
		if (lengths.minCoeff() > 0.0)
		{
			Vector3d x = unit.col(0);
			Vector3d y = unit.col(1) - x.dot(unit.col(1)) * x;
			if (y.norm() > 0.0)
			{
				y.normalize();
				r.col(0) = x;
				r.col(1) = y;
				r.col(2) = x.cross(y);
			}
		}
		// Rz * Ry * Rx: rx about x first.
		Vector3d const zyx = r.eulerAngles(2, 1, 0);
		rotation = Vector3d(zyx[2], zyx[1], zyx[0]);
		if (degrees)
			rotation *= 180.0 / M_PI;
	}
}
