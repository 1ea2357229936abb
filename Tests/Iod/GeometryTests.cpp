/*
 * Tests the plane geometry of Dicom::Utils and ImagePlane. computeTransformation turns Image
 * Position, Image Orientation and a descriptor into a 4 x 4 matrix whose columns are the row
 * direction, the column direction, the normal and the frame centre. When any value is missing,
 * zero or not finite, it returns false with the identity matrix. saveTransformation goes the other
 * way for one chosen slice of a volume, and refuses matrices outside the rigidity bound
 * maxNonRigidity. assignToSequence redirects a module's element writes into the first item of a
 * sequence. PlaneElements and descriptorOf supply the inputs shared by these tests.
 */
#include <Dicom/DicomGeometry.h>
#include <Dicom/DicomImagePlane.h>
#include <Dicom/DicomModule.h>

#include <Host/Lib/Pose.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <Support/RecordedErrors.h>

#include <limits>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;

namespace
{
	using Recorded = TestSupport::RecordedErrors;

	// Always a Short descriptor with metric spacing, and a single 1 mm slice unless slices and sz
	// are given.
	ImageDescriptor descriptorOf(int width, int height, double sx, double sy, int slices = 1, double sz = 1.0)
	{
		ImageDescriptor descriptor(ImageDescriptor::Short, width, height, slices);
		descriptor.setSpacing(Vector3d(sx, sy, sz), true);
		return descriptor;
	}

	/// Position and orientation accessors over a dataset, holding the given texts.
	struct PlaneElements
	{
		// An empty text leaves its element absent, which is how the tests build a missing position
		// or orientation.
		PlaneElements(std::string const& position, std::string const& orientation)
		{
			if (!position.empty())
				dataset.putAndInsertString(DCM_ImagePositionPatient, position.c_str());
			if (!orientation.empty())
				dataset.putAndInsertString(DCM_ImageOrientationPatient, orientation.c_str());
		}
		// Declared before the two accessors because members are initialised in declaration order,
		// so the dataset exists before they bind to it.
		DcmDataset dataset;
		Element<std::vector<double>> position{dataset, DCM_ImagePositionPatient};
		Element<std::vector<double>> orientation{dataset, DCM_ImageOrientationPatient};
	};

	std::vector<double> valuesOf(DcmItem& item, DcmTagKey const& tag)
	{
		// Returns an empty vector when the element is absent.
		return Element<std::vector<double>>(item, tag).value(std::vector<double>());
	}

	// translation is the expected frame centre, not the Image Position, which names the first
	// pixel.
	struct TransformationCase
	{
		char const* name;
		char const* position;
		char const* orientation;
		int width, height;
		double sx, sy;
		Vector3d row, column, translation;
	};

	class ComputeTransformation : public ::testing::TestWithParam<TransformationCase>
	{
	};

	TEST_P(ComputeTransformation, PlacesTheFrameCentre)
	{
		TransformationCase const& c = GetParam();
		PlaneElements elements(c.position, c.orientation);
		// Starting from zero shows every entry is written, including the bottom row checked last.
		Matrix4d matrix = Matrix4d::Zero();
		ASSERT_TRUE(Dicom::Utils::computeTransformation(elements.position, elements.orientation,
		                                         descriptorOf(c.width, c.height, c.sx, c.sy), matrix, nullptr));
		// The third column must be row × column, so the frame is right-handed.
		Vector3d const normal = c.row.cross(c.column);
		EXPECT_TRUE((matrix.block<3, 1>(0, 0).isApprox(c.row, 1e-12)));
		EXPECT_TRUE((matrix.block<3, 1>(0, 1).isApprox(c.column, 1e-12)));
		EXPECT_TRUE((matrix.block<3, 1>(0, 2).isApprox(normal, 1e-12)));
		EXPECT_NEAR((matrix.block<3, 1>(0, 3) - c.translation).norm(), 0.0, 1e-9) << matrix;
		EXPECT_EQ(matrix.row(3), Eigen::RowVector4d(0, 0, 0, 1));
	}

	// Axial 512 x 512 at 0.5 mm: the centre lies (512 - 1) / 2 x 0.5 = 127.75 mm along row and
	// column from the position, so x = -100 + 127.75 = 27.75 and y = -50 + 127.75 = 77.75.
	// Orientation lengths of 2 and 3 give the same matrix, and a single pixel's centre is its
	// position.
	INSTANTIATE_TEST_SUITE_P(
	    Geometry, ComputeTransformation,
	    ::testing::Values(
	        TransformationCase{"Axial512AtHalfMillimetre", "-100\\-50\\20", "1\\0\\0\\0\\1\\0", 512, 512, 0.5, 0.5,
	                           Vector3d(1, 0, 0), Vector3d(0, 1, 0), Vector3d(27.75, 77.75, 20)},
	        TransformationCase{"UnnormalisedDirectionsAreNormalised", "-100\\-50\\20", "2\\0\\0\\0\\3\\0", 512, 512, 0.5,
	                           0.5, Vector3d(1, 0, 0), Vector3d(0, 1, 0), Vector3d(27.75, 77.75, 20)},
	        TransformationCase{"SinglePixelCentreIsThePosition", "3\\4\\5", "0\\1\\0\\0\\0\\-1", 1, 1, 0.7, 0.9,
	                           Vector3d(0, 1, 0), Vector3d(0, 0, -1), Vector3d(3, 4, 5)},
	        // Sagittal 3 x 5 at 2 x 4 mm: centre = p + 1 * 2 * row + 2 * 4 * column.
	        TransformationCase{"SagittalWithUnequalSpacing", "10\\20\\30", "0\\1\\0\\0\\0\\-1", 3, 5, 2.0, 4.0,
	                           Vector3d(0, 1, 0), Vector3d(0, 0, -1), Vector3d(10, 22, 22)}),
	    [](auto const& info) { return std::string(info.param.name); });

	TEST(Geometry, ZeroDirectionGivesIdentityAndOneWarningOnlyWithRecorder)
	{
		PlaneElements elements("1\\2\\3", "0\\0\\0\\0\\1\\0");
		ErrorRecorder recorder;
		Recorded recorded(recorder);
		// Filled with 7s so the identity result is seen to overwrite every entry.
		Matrix4d matrix = Matrix4d::Constant(7.0);
		EXPECT_FALSE(Dicom::Utils::computeTransformation(elements.position, elements.orientation, descriptorOf(4, 4, 1, 1), matrix,
		                                          &recorder));
		EXPECT_EQ(matrix, Matrix4d::Identity());
		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].code, Error::InvalidValue);
		EXPECT_EQ(recorded.errors[0].type, Error::Warning);
		EXPECT_EQ(recorded.errors[0].tag, TagProxy(DCM_ImageOrientationPatient));
		EXPECT_EQ(recorded.errors[0].message,
		          "Ignoring invalid ImageOrientationPatient tags which result in zero coordinate vectors.");

		matrix = Matrix4d::Constant(7.0);
		// The same zero orientation without a recorder also returns false and the identity, and
		// adds nothing to the count of one.
		EXPECT_FALSE(Dicom::Utils::computeTransformation(elements.position, elements.orientation, descriptorOf(4, 4, 1, 1), matrix,
		                                          nullptr));
		EXPECT_EQ(matrix, Matrix4d::Identity());
		EXPECT_EQ(recorded.errors.size(), 1u);
	}

	// A missing position or a missing orientation gives false and the identity, with no record,
	// unlike the invalid values above.
	TEST(Geometry, MissingPlaneValuesGiveIdentityWithoutRecord)
	{
		for (auto const& [position, orientation] :
		     std::vector<std::pair<std::string, std::string>>{{"", "1\\0\\0\\0\\1\\0"}, {"1\\2\\3", ""}})
		{
			PlaneElements elements(position, orientation);
			ErrorRecorder recorder;
			Recorded recorded(recorder);
			Matrix4d matrix = Matrix4d::Zero();
			EXPECT_FALSE(Dicom::Utils::computeTransformation(elements.position, elements.orientation, descriptorOf(4, 4, 1, 1),
			                                                 matrix, &recorder))
			    << position << " / " << orientation;
			EXPECT_EQ(matrix, Matrix4d::Identity());
			EXPECT_TRUE(recorded.errors.empty());
		}
	}

	TEST(Geometry, NonFiniteBinaryPositionGivesIdentityAndOneWarning)
	{
		// Decimal strings cannot hold "nan"; a binary (FD) accessor can.
		DcmDataset dataset;
		// Forces VR FD on Image Position, since a decimal-string element cannot carry NaN.
		DcmTag const positionTag(DCM_ImagePositionPatient, EVR_FD);
		Float64 const values[] = {1.0, std::numeric_limits<double>::quiet_NaN(), 3.0};
		ASSERT_TRUE(dataset.putAndInsertFloat64Array(positionTag, values, 3).good());
		dataset.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
		Element<std::vector<double>> position(dataset, positionTag);
		Element<std::vector<double>> orientation(dataset, DCM_ImageOrientationPatient);
		ErrorRecorder recorder;
		Recorded recorded(recorder);
		Matrix4d matrix = Matrix4d::Zero();
		EXPECT_FALSE(Dicom::Utils::computeTransformation(position, orientation, descriptorOf(4, 4, 1, 1), matrix, &recorder));
		EXPECT_EQ(matrix, Matrix4d::Identity());
		ASSERT_EQ(recorded.errors.size(), 1u);
		// The warning names the position, not the orientation, since only the position holds NaN.
		EXPECT_EQ(recorded.errors[0].tag, TagProxy(DCM_ImagePositionPatient));
		EXPECT_EQ(recorded.errors[0].type, Error::Warning);
	}

	TEST(Geometry, SaveGivesBackPositionAndNormalisedOrientation)
	{
		// An oblique plane from a real MR acquisition, written unnormalised.
		Vector3d const row = Vector3d(6.53996e-01, 7.56504e-01, 3.77102e-03);
		Vector3d const column = Vector3d(-1.33901e-03, 6.14239e-03, -1.0).normalized();
		// Removes the row's component along the column, so the two are perpendicular. Doubling the
		// length then tests that save writes normalised directions.
		Vector3d const rowPerpendicular = (row - row.dot(column) * column).normalized() * 2.0;
		// std::to_string keeps six decimals, so the comparison below uses the values read back
		// rather than the unrounded vectors.
		std::string const orientation = std::to_string(rowPerpendicular.x()) + "\\" + std::to_string(rowPerpendicular.y()) +
		                                "\\" + std::to_string(rowPerpendicular.z()) + "\\" + std::to_string(column.x()) +
		                                "\\" + std::to_string(column.y()) + "\\" + std::to_string(column.z());
		PlaneElements elements("-78.63148\\-72.91145\\98.89108", orientation);
		// The position must come back within 1e-9 after computeTransformation has moved it to the
		// centre of this 256 x 192 frame and saveTransformation has moved it back.
		ImageDescriptor const descriptor = descriptorOf(256, 192, 0.390625, 0.4);
		Matrix4d matrix;
		ASSERT_TRUE(Dicom::Utils::computeTransformation(elements.position, elements.orientation, descriptor, matrix, nullptr));

		DcmDataset target;
		Element<std::vector<double>> position(target, DCM_ImagePositionPatient);
		Element<std::vector<double>> orientationOut(target, DCM_ImageOrientationPatient);
		ASSERT_TRUE(Dicom::Utils::saveTransformation(position, orientationOut, descriptor, matrix, 0));

		std::vector<double> const p = position.value();
		std::vector<double> const o = orientationOut.value();
		ASSERT_EQ(p.size(), 3u);
		ASSERT_EQ(o.size(), 6u);
		EXPECT_NEAR(p[0], -78.63148, 1e-9);
		EXPECT_NEAR(p[1], -72.91145, 1e-9);
		EXPECT_NEAR(p[2], 98.89108, 1e-9);
		std::vector<double> const given = elements.orientation.value();
		Vector3d const r = Vector3d(given[0], given[1], given[2]).normalized();
		Vector3d const c = Vector3d(given[3], given[4], given[5]).normalized();
		for (int i = 0; i < 3; ++i)
		{
			EXPECT_NEAR(o[static_cast<std::size_t>(i)], r[i], 1e-12);
			EXPECT_NEAR(o[static_cast<std::size_t>(i) + 3], c[i], 1e-12);
		}
	}

	// With five slices 2 mm apart, slice 2 sits at the centre. Slice 0 lies (0 - 2) x 2 = -4 mm
	// along the normal and slice 4 lies +4 mm. A 1 x 1 frame adds no in-plane offset, so the whole
	// offset lies on the normal.
	TEST(Geometry, VolumeSlicesLieAlongTheNormalAroundTheCentre)
	{
		// The matrix of a 5-slice volume places its centre; its slices are 2 mm apart.
		Matrix4d matrix = Matrix4d::Identity();
		matrix.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Vector3d(1, 2, 3).normalized()).toRotationMatrix();
		matrix.block<3, 1>(0, 3) = Vector3d(5, -7, 11);
		ImageDescriptor const descriptor = descriptorOf(1, 1, 1.0, 1.0, 5, 2.0);
		Vector3d const normal = matrix.block<3, 1>(0, 2);
		for (auto const& [slice, along] : std::vector<std::pair<int, double>>{{0, -4.0}, {2, 0.0}, {4, 4.0}})
		{
			std::vector<double> position, orientation;
			ASSERT_TRUE(Dicom::Utils::saveTransformation(position, orientation, descriptor, matrix, slice));
			Vector3d const offset = Vector3d(position[0], position[1], position[2]) - Vector3d(5, -7, 11);
			EXPECT_NEAR(offset.dot(normal), along, 1e-12) << "slice " << slice;
			EXPECT_NEAR((offset - along * normal).norm(), 0.0, 1e-12) << "slice " << slice;
		}
	}

	TEST(Geometry, OnlyRigidMatricesAreSaved)
	{
		// Every case keeps unit column lengths except the scaled ones. The labels say a 1.05 scale
		// is within the bound and a 1.2 scale is not, and a reflection counts as rigid.
		Matrix3d const rotation = Eigen::AngleAxisd(1.1, Vector3d(0, 1, 1).normalized()).toRotationMatrix();
		Matrix3d sheared = rotation;
		sheared.col(1) = (rotation.col(1) + 0.2 * rotation.col(0)).normalized();
		Matrix3d scaled = rotation;
		scaled.col(0) *= 1.2;
		Matrix3d slightlyScaled = rotation;
		slightlyScaled.col(2) *= 1.05;
		Matrix3d reflected = rotation;
		reflected.col(2) = -rotation.col(2);

		for (auto const& [name, block, rigid] : std::vector<std::tuple<std::string, Matrix3d, bool>>{
		         {"rotation", rotation, true},
		         {"reflection", reflected, true},
		         {"scale within 0.1", slightlyScaled, true},
		         {"scale of 0.2", scaled, false},
		         {"shear", sheared, false}})
		{
			Matrix4d matrix = Matrix4d::Identity();
			matrix.block<3, 3>(0, 0) = block;
			Vector3d t, r, s, h;
			// Ties each case's label to the rigidity bound, so the save results below check the
			// loader against the same criterion.
			Pose::matToAffine(matrix, t, r, s, h, false);
			EXPECT_EQ(s.norm() <= Dicom::Utils::maxNonRigidity && h.norm() <= Dicom::Utils::maxNonRigidity, rigid) << name;

			// Sentinels: a refused save must leave both outputs exactly as given.
			std::vector<double> position{9, 9, 9};
			std::vector<double> orientation{8};
			EXPECT_EQ(Dicom::Utils::saveTransformation(position, orientation, descriptorOf(2, 2, 1, 1), matrix, 0), rigid) << name;
			if (!rigid)
			{
				EXPECT_EQ(position, (std::vector<double>{9, 9, 9})) << name;
				EXPECT_EQ(orientation, std::vector<double>{8}) << name;
			}
		}
	}

	TEST(Geometry, ShearedMatrixIsRefusedWithOneWarning)
	{
		DcmDataset dataset;
		DatasetModuleList list(dataset);
		ImagePlane plane(list, Module::Mandatory);
		Recorded recorded(plane);

		Matrix4d matrix = Matrix4d::Identity();
		matrix(0, 1) = 0.5;  // the column direction leans towards the row direction
		// Slice 1 of three 2.5 mm slices, with a shear in the direction columns.
		plane.saveTransformation(descriptorOf(8, 8, 0.5, 0.5, 3, 2.5), matrix, 1);

		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].code, Error::UnsupportedValue);
		EXPECT_EQ(recorded.errors[0].type, Error::Warning);
		EXPECT_EQ(recorded.errors[0].message,
		          "Can not write ImagePlane module: Non-rigid transformation matrix unsupported in DICOM.");
		EXPECT_FALSE(dataset.tagExists(DCM_ImagePositionPatient));
		EXPECT_FALSE(dataset.tagExists(DCM_ImageOrientationPatient));
		// Slice Thickness is still written as 2.5, although position and orientation are refused.
		EXPECT_EQ(plane.SliceThickness.value(0.0), 2.5);
	}

	TEST(Geometry, ImagePlaneRoundTripsEverySliceOfAVolume)
	{
		// Save slice k of a rigid volume into its own dataset, read it back as a frame, and the
		// frame lies where the volume puts slice k.
		Matrix4d volume = Matrix4d::Identity();
		// A rigid rotation and offset, so every save passes the rigidity check.
		volume.block<3, 3>(0, 0) = Eigen::AngleAxisd(-0.4, Vector3d(1, 0, 1).normalized()).toRotationMatrix();
		volume.block<3, 1>(0, 3) = Vector3d(12, -3, 40);
		ImageDescriptor const descriptor = descriptorOf(20, 10, 0.8, 0.6, 4, 3.0);
		// A single-slice descriptor, so each read-back frame is placed as a lone slice.
		ImageDescriptor const frameDescriptor = descriptorOf(20, 10, 0.8, 0.6);

		for (int slice = 0; slice < 4; ++slice)
		{
			DcmDataset dataset;
			{
				DatasetModuleList list(dataset);
				ImagePlane plane(list, Module::Mandatory);
				plane.saveTransformation(descriptor, volume, slice);
			}
			DatasetModuleList list(dataset);
			ImagePlane plane(list, Module::Mandatory);
			EXPECT_EQ(plane.SliceThickness.value(), 3.0);
			Matrix4d frame;
			ASSERT_TRUE(plane.computeTransformation(frameDescriptor, frame));
			// Four slices centre on the point between slices 1 and 2. Slice k lies (k - 1.5) x 3
			// mm along the normal, so slice 0 sits at -4.5 mm and slice 3 at +4.5 mm.
			Vector3d const expected = volume.block<3, 1>(0, 3) + (slice - 1.5) * 3.0 * volume.block<3, 1>(0, 2);
			EXPECT_NEAR((frame.block<3, 1>(0, 3) - expected).norm(), 0.0, 1e-6) << "slice " << slice;
			EXPECT_TRUE((frame.block<3, 3>(0, 0).isApprox(volume.block<3, 3>(0, 0), 1e-9))) << "slice " << slice;
		}
	}

	TEST(Geometry, AssignToSequenceCreatesTheItemOnceAndRedirectsWrites)
	{
		DcmDataset dataset;
		DatasetModuleList list(dataset);
		ImagePlane plane(list, Module::Optional);
		ErrorRecorder recorder;
		Recorded recorded(recorder);

		// The first call creates item 0 of Plane Position Sequence, empty until the plane writes
		// into it.
		ASSERT_TRUE(Dicom::Utils::assignToSequence(dataset, plane, DCM_PlanePositionSequence, &recorder));
		DcmItem* first = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_PlanePositionSequence, first, 0).good());
		EXPECT_EQ(first->card(), 0u);

		// After redirection, the position goes into the item and not into the top-level dataset.
		plane.ImagePositionPatient.setValue({1.0, 2.0, 3.0});
		EXPECT_FALSE(dataset.tagExists(DCM_ImagePositionPatient));
		EXPECT_EQ(valuesOf(*first, DCM_ImagePositionPatient), (std::vector<double>{1, 2, 3}));

		// A second call reuses the same item: the sequence keeps one item, and the item pointer is
		// unchanged.
		ASSERT_TRUE(Dicom::Utils::assignToSequence(dataset, plane, DCM_PlanePositionSequence, &recorder));
		DcmSequenceOfItems* sequence = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequence(DCM_PlanePositionSequence, sequence).good());
		EXPECT_EQ(sequence->card(), 1u);
		DcmItem* again = nullptr;
		ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_PlanePositionSequence, again, 0).good());
		EXPECT_EQ(again, first);
		EXPECT_TRUE(recorded.errors.empty());
	}

	TEST(Geometry, AssignToSequenceFailsOnANonSequenceAttribute)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_PatientName, "Not^A^Sequence");
		DatasetModuleList list(dataset);
		ImagePlane plane(list, Module::Optional);
		ErrorRecorder recorder;
		Recorded recorded(recorder);

		// Patient Name is not a sequence, so no item can be made. One OperationFailed warning
		// names the tag, and the plane's target sequence stays null.
		EXPECT_FALSE(Dicom::Utils::assignToSequence(dataset, plane, DCM_PatientName, &recorder));
		ASSERT_EQ(recorded.errors.size(), 1u);
		EXPECT_EQ(recorded.errors[0].code, Error::OperationFailed);
		EXPECT_EQ(recorded.errors[0].type, Error::Warning);
		EXPECT_EQ(recorded.errors[0].message, "Could not create sequence item");
		EXPECT_EQ(recorded.errors[0].tag, TagProxy(DCM_PatientName));
		EXPECT_EQ(plane.ImagePositionPatient.targetSequence(), nullptr);
		// Without a recorder the call still returns false.
		EXPECT_FALSE(Dicom::Utils::assignToSequence(dataset, plane, DCM_PatientName, nullptr));
	}
}
