#pragma once

#include <Host/Core/Types.h>

namespace Tessaron
{
	namespace Pose
	{
		/// Decomposes the affine 4x4 matrix M into four 3-vectors:
		/// - translation: the last column;
		/// - rotation: XYZ Euler angles (M = Rz * Ry * Rx) of the orthonormalised columns, in degrees
		///   when `degrees` is true, otherwise in radians;
		/// - scale: the column lengths minus (1, 1, 1);
		/// - shear: the dot products of the normalised columns (0·1, 0·2, 1·2).
		/// Scale and shear are exactly zero up to rounding for a rotation (also for a reflection);
		/// their lengths measure how far M is from rigid. The bottom row of M is ignored.
		void matToAffine(Matrix4d const& m, Vector3d& translation, Vector3d& rotation, Vector3d& scale, Vector3d& shear,
						 bool degrees = false);
	}
}
