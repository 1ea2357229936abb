/*
 * Tests that Pose::matToAffine splits a 4×4 affine matrix into translation, rotation, scale and
 * shear vectors. A small table of 3×3 blocks shows which ones come out with negligible scale and
 * shear. A single rotation checks the angle values reported when the last flag is true.
 */
#include <Host/Lib/Pose.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

using namespace Tessaron;

TEST(Pose, MatToAffineSeparatesRigidFromScaleAndShear)
{
	struct Case
	{
		char const* name;
		Matrix3d block;
		bool rigid;
	};
	Matrix3d shear = Matrix3d::Identity();
	shear(0, 1) = 0.3;
	Matrix3d smallScale = Matrix3d::Identity() * 1.05;
	Matrix3d reflection = Vector3d(1, 1, -1).asDiagonal();
	std::vector<Case> const cases = {
		{"identity", Matrix3d::Identity(), true},
		{"rotation", Eigen::AngleAxisd(1.1, Vector3d(1, -2, 3).normalized()).toRotationMatrix(), true},
		{"reflection", reflection, true},
		{"scale 1.2", Matrix3d::Identity() * 1.2, false},
		{"anisotropic scale", Vector3d(1, 1, 1.2).asDiagonal(), false},
		{"shear", shear, false},
		{"scale 1.05", smallScale, true},
	};
	for (Case const& c : cases)
	{
		Matrix4d m = Matrix4d::Identity();
		m.block<3, 3>(0, 0) = c.block;
		m.block<3, 1>(0, 3) = Vector3d(4, 5, 6);
		Vector3d t, r, s, h;
		Pose::matToAffine(m, t, r, s, h, false);
		EXPECT_EQ(t, Vector3d(4, 5, 6)) << c.name;
		// The test treats a pose as rigid when both s and h have norm at most 0.1. A uniform scale
		// of 1.05 passes this bound, but 1.2 and a 0.3 shear do not.
		bool const rigid = s.norm() <= 0.1 && h.norm() <= 0.1;
		EXPECT_EQ(rigid, c.rigid) << c.name;
	}

	Matrix4d rotation = Matrix4d::Identity();
	rotation.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 6, Vector3d::UnitZ()).toRotationMatrix();
	Vector3d t, r, s, h;
	// With the flag set, a π/6 turn about z must come back as r = (0, 0, 30), that is, in degrees.
	Pose::matToAffine(rotation, t, r, s, h, true);
	EXPECT_LT(s.norm(), 1e-12);
	EXPECT_LT(h.norm(), 1e-12);
	EXPECT_LT((r - Vector3d(0, 0, 30)).norm(), 1e-9);
}
