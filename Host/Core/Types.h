#pragma once

#include <Eigen/Core>

namespace Tessaron
{
	// Fixed-size vector and matrix types of the host; all plain Eigen types, so any Eigen
	// expression works on them and they can be stored in STL containers (fixed size,
	// no special alignment for the 2d/3d kinds; Vector4d/Matrix4d need Eigen's rules).
	using Vector2d = Eigen::Vector2d;
	using Vector3d = Eigen::Vector3d;
	using Vector4d = Eigen::Vector4d;
	using Vector2i = Eigen::Vector2i;
	using Vector3i = Eigen::Vector3i;
	using Matrix3d = Eigen::Matrix3d;
	using Matrix4d = Eigen::Matrix4d;
}
