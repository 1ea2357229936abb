/*
 * Tests the geometry modules read from and written to a DICOM dataset: Pixel Spacing calibration,
 * and the Image Plane position and orientation, including the nuclear-medicine Detector
 * Information Sequence. Each test builds a DcmDataset and wraps it in a DatasetModuleList. It then
 * builds the module over that list and attaches RecordedErrors before calling load, save,
 * computeTransformation or checkErrors. Results are compared against the descriptor's spacing and
 * metric flag, the texts written back into the dataset, and the exact messages recorded.
 */
#include <Dicom/DicomImagePlane.h>
#include <Dicom/DicomModule.h>
#include <Dicom/DicomPixelSpacingCalibration.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>

#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::text;

namespace
{
	using Recorded = TestSupport::RecordedErrors;

	// One Pixel Spacing load case. The two spacing texts are written only when not nullptr. loaded
	// is what load must return, spacing and metric are the descriptor afterwards, and warnings is
	// the exact count of recorded errors.
	struct SpacingCase
	{
		char const* name;
		char const* pixelSpacing;          ///< nullptr: absent
		char const* imagerPixelSpacing;    ///< nullptr: absent
		bool loaded;
		Vector3d spacing;
		bool metric;
		int warnings;
	};

	class PixelSpacingLoad : public ::testing::TestWithParam<SpacingCase>
	{
	};

	TEST_P(PixelSpacingLoad, SetsTheDescriptorSpacing)
	{
		SpacingCase const& c = GetParam();
		DcmDataset dataset;
		if (c.pixelSpacing)
			dataset.putAndInsertString(DCM_PixelSpacing, c.pixelSpacing);
		if (c.imagerPixelSpacing)
			dataset.putAndInsertString(DCM_ImagerPixelSpacing, c.imagerPixelSpacing);
		DatasetModuleList list(dataset);
		PixelSpacingCalibration module(list, Module::Optional);
		Recorded recorded(module);

		ImageDescriptor descriptor(ImageDescriptor::UShort, 4, 4);
		// Preset to (7, 8, 9) and metric, so that a refused load can be seen to leave the
		// descriptor untouched.
		descriptor.setSpacing(Vector3d(7, 8, 9), true);
		EXPECT_EQ(module.load(descriptor), c.loaded);
		EXPECT_EQ(descriptor.spacing(), c.spacing);
		EXPECT_EQ(descriptor.isMetric(), c.metric);
		// ASSERT guards errors[0] below when a warning is expected.
		ASSERT_EQ(static_cast<int>(recorded.errors.size()), c.warnings);
		if (c.warnings)
		{
			EXPECT_EQ(recorded.errors[0].code, Error::InvalidValue);
			EXPECT_EQ(recorded.errors[0].type, Error::Warning);
			EXPECT_EQ(recorded.errors[0].message,
			          "Invalid pixel spacing value of 0 found. Defaulting to pixel spacing of (1.0, 1.0).");
		}
	}

	// "0.5\\0.25" lists the row spacing, then the column spacing, so descriptor x becomes 0.25, y
	// becomes 0.5 and z becomes 1. A zero value still loads, but falls back to (1, 1, 1), not
	// metric, with one warning. Negative and three-value texts are refused silently and keep (7,
	// 8, 9). Imager Pixel Spacing alone is not read at all.
	INSTANTIATE_TEST_SUITE_P(
	    Geometry, PixelSpacingLoad,
	    ::testing::Values(SpacingCase{"ColumnSpacingComesFirst", "0.5\\0.25", nullptr, true, Vector3d(0.25, 0.5, 1), true, 0},
	                      SpacingCase{"ZeroValueFallsBackToOne", "0\\0.5", nullptr, true, Vector3d(1, 1, 1), false, 1},
	                      SpacingCase{"NegativeValueIsRefused", "-0.5\\0.5", nullptr, false, Vector3d(7, 8, 9), true, 0},
	                      SpacingCase{"ThreeValuesAreRefused", "0.5\\0.5\\0.5", nullptr, false, Vector3d(7, 8, 9), true, 0},
	                      SpacingCase{"ImagerSpacingAloneIsIgnored", nullptr, "0.3\\0.3", false, Vector3d(7, 8, 9), true, 0}),
	    [](auto const& info) { return std::string(info.param.name); });

	TEST(GeometryModules, PixelSpacingIsSavedOnlyWhenMetric)
	{
		// Three slices with z spacing 1.5, so any thickness written comes from z.
		ImageDescriptor metric(ImageDescriptor::UShort, 4, 4, 3);
		metric.setSpacing(Vector3d(0.25, 0.5, 1.5), true);
		// A copy that differs only in spacing and metric flag, so the rows below vary one thing at
		// a time.
		ImageDescriptor notMetric = metric;
		notMetric.setSpacing(Vector3d(1, 1, 1), false);

		// Pixel Spacing is written in row-then-column order only on the metric grid. Slice
		// Thickness is written only for the segmentation UID: z of 1.5 when metric, or 1 on the
		// non-metric grid.
		for (auto const& [descriptor, uid, pixelSpacing, thickness] :
		     std::vector<std::tuple<ImageDescriptor, std::string, std::string, std::string>>{
		         {metric, "", "0.5\\0.25", ""},
		         {metric, "1.2.840.10008.5.1.4.1.1.7", "0.5\\0.25", ""},
		         {metric, "1.2.840.10008.5.1.4.1.1.66.4", "0.5\\0.25", "1.5"},
		         // A segmentation's pixel measures need a thickness even on a grid not in millimetres.
		         {notMetric, "1.2.840.10008.5.1.4.1.1.66.4", "", "1"}})
		{
			DcmDataset dataset;
			DatasetModuleList list(dataset);
			PixelSpacingCalibration module(list, Module::Optional);
			module.save(descriptor, uid);
			EXPECT_EQ(text(dataset, DCM_PixelSpacing), pixelSpacing) << uid;
			EXPECT_EQ(text(dataset, DCM_SliceThickness), thickness) << uid;
			// Spacing Between Slices must equal the thickness on the metric grid and be absent
			// otherwise, even when a thickness of 1 is written.
			EXPECT_EQ(text(dataset, DCM_SpacingBetweenSlices), descriptor.isMetric() ? thickness : "") << uid;
		}
	}

	// load swaps "0.5\\0.25" into x = 0.25 and y = 0.5, and save swaps it back, so the text
	// survives unchanged.
	TEST(GeometryModules, PixelSpacingRoundTrips)
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_PixelSpacing, "0.5\\0.25");
		DatasetModuleList list(dataset);
		PixelSpacingCalibration module(list, Module::Optional);
		ImageDescriptor descriptor(ImageDescriptor::UShort, 4, 4);
		ASSERT_TRUE(module.load(descriptor));

		DcmDataset written;
		DatasetModuleList writtenList(written);
		PixelSpacingCalibration writer(writtenList, Module::Optional);
		writer.save(descriptor, "");
		EXPECT_EQ(text(written, DCM_PixelSpacing), "0.5\\0.25");
	}

	// With a 1 x 1 descriptor the frame centre is the Image Position itself, so column 3 compares
	// directly to a position. With a detector item, both position and row direction come from item
	// 0. Without one, the top-level values are used.
	TEST(GeometryModules, NuclearMedicineTakesTheFirstDetectorItem)
	{
		for (bool withItem : {true, false})
		{
			DcmDataset dataset;
			dataset.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.20");
			dataset.putAndInsertString(DCM_ImagePositionPatient, "1\\2\\3");
			dataset.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
			DcmItem* sequenceHolder = nullptr;
			if (withItem)
			{
				// Creates item 0 of the Detector Information Sequence, holding values that differ
				// from the top-level ones.
				ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_DetectorInformationSequence, sequenceHolder, 0).good());
				sequenceHolder->putAndInsertString(DCM_ImagePositionPatient, "10\\20\\30");
				sequenceHolder->putAndInsertString(DCM_ImageOrientationPatient, "0\\1\\0\\0\\0\\-1");
			}
			DatasetModuleList list(dataset);
			ImagePlane plane(list, Module::Mandatory);
			EXPECT_TRUE(plane.isNuclearMedicine());
			ImageDescriptor descriptor(ImageDescriptor::UShort, 1, 1);
			Matrix4d matrix;
			ASSERT_TRUE(plane.computeTransformation(descriptor, matrix));
			EXPECT_EQ(Vector3d(matrix.block<3, 1>(0, 3)), withItem ? Vector3d(10, 20, 30) : Vector3d(1, 2, 3));
			EXPECT_EQ(Vector3d(matrix.block<3, 1>(0, 0)), withItem ? Vector3d(0, 1, 0) : Vector3d(1, 0, 0));
		}
	}

	// One checkErrors case. records lists the expected messages in the order recorded; an empty
	// list means no record at all.
	struct PlaneCheckCase
	{
		char const* name;
		char const* sopClassUid;
		char const* position;      ///< nullptr: absent
		char const* orientation;   ///< nullptr: absent
		char const* spacing;       ///< Spacing Between Slices; nullptr: absent
		bool withDetectorSequence;
		std::vector<std::string> records;
	};

	class ImagePlaneCheck : public ::testing::TestWithParam<PlaneCheckCase>
	{
	};

	TEST_P(ImagePlaneCheck, ReportsWhatIsMissingOrInvalid)
	{
		PlaneCheckCase const& c = GetParam();
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_SOPClassUID, c.sopClassUid);
		// Held at 1 in every case, so none of the expected records concern it.
		dataset.putAndInsertString(DCM_SliceThickness, "1");
		if (c.position)
			dataset.putAndInsertString(DCM_ImagePositionPatient, c.position);
		if (c.orientation)
			dataset.putAndInsertString(DCM_ImageOrientationPatient, c.orientation);
		if (c.spacing)
			dataset.putAndInsertString(DCM_SpacingBetweenSlices, c.spacing);
		if (c.withDetectorSequence)
		{
			DcmItem* item = nullptr;
			ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_DetectorInformationSequence, item, 0).good());
			item->putAndInsertString(DCM_ImagePositionPatient, "1\\2\\3");
			item->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
		}
		DatasetModuleList list(dataset);
		ImagePlane plane(list, Module::Mandatory);
		Recorded recorded(plane);
		plane.checkErrors(false);
		EXPECT_EQ(recorded.messages(), c.records);
	}

	// A negative Spacing Between Slices of -2.5 is accepted, but 0 is invalid. Five orientation
	// values are invalid where six are expected. For the nuclear-medicine UID, only the Detector
	// Information Sequence is demanded, not the top-level position and orientation.
	INSTANTIATE_TEST_SUITE_P(
	    GeometryModules, ImagePlaneCheck,
	    ::testing::Values(
	        PlaneCheckCase{"CompletePlaneIsClean", "1.2.840.10008.5.1.4.1.1.2", "1\\2\\3", "1\\0\\0\\0\\1\\0", "-2.5", false, {}},
	        PlaneCheckCase{"FiveOrientationValuesAreInvalid",
	                       "1.2.840.10008.5.1.4.1.1.2",
	                       "1\\2\\3",
	                       "1\\0\\0\\0\\1",
	                       nullptr,
	                       false,
	                       {"Element has invalid value: (0020,0037) ImageOrientationPatient (1\\0\\0\\0\\1)"}},
	        PlaneCheckCase{"ZeroSliceSpacingIsInvalid",
	                       "1.2.840.10008.5.1.4.1.1.2",
	                       "1\\2\\3",
	                       "1\\0\\0\\0\\1\\0",
	                       "0",
	                       false,
	                       {"Element has invalid value: (0018,0088) SpacingBetweenSlices (0)"}},
	        PlaneCheckCase{"MissingPlaneIsReported",
	                       "1.2.840.10008.5.1.4.1.1.2",
	                       nullptr,
	                       nullptr,
	                       nullptr,
	                       false,
	                       {"Missing mandatory element: (0020,0032) ImagePositionPatient",
	                        "Missing mandatory element: (0020,0037) ImageOrientationPatient"}},
	        PlaneCheckCase{"NuclearMedicineNeedsOnlyTheDetectorSequence", "1.2.840.10008.5.1.4.1.1.20", nullptr, nullptr,
	                       nullptr, true, {}},
	        PlaneCheckCase{"NuclearMedicineWithoutDetectorSequence",
	                       "1.2.840.10008.5.1.4.1.1.20",
	                       nullptr,
	                       nullptr,
	                       nullptr,
	                       false,
	                       {"Missing mandatory element: (0054,0022) DetectorInformationSequence"}}),
	    [](auto const& info) { return std::string(info.param.name); });

	// The identity matrix puts the centre of the 4 x 4 frame at the origin. At 0.5 mm, the first
	// pixel centre lies (4 - 1) / 2 x 0.5 = 0.75 mm back along x and y. Although z spacing is 3, a
	// single slice writes neither thickness nor spacing.
	TEST(GeometryModules, SingleSliceSaveWritesNoThickness)
	{
		DcmDataset dataset;
		DatasetModuleList list(dataset);
		ImagePlane plane(list, Module::Mandatory);
		ImageDescriptor descriptor(ImageDescriptor::UShort, 4, 4, 1);
		descriptor.setSpacing(Vector3d(0.5, 0.5, 3.0), true);
		plane.saveTransformation(descriptor, Matrix4d::Identity(), 0);
		EXPECT_FALSE(dataset.tagExists(DCM_SliceThickness));
		EXPECT_FALSE(dataset.tagExists(DCM_SpacingBetweenSlices));
		EXPECT_EQ(text(dataset, DCM_ImagePositionPatient), "-0.75\\-0.75\\0");
		EXPECT_EQ(text(dataset, DCM_ImageOrientationPatient), "1\\0\\0\\0\\1\\0");
	}
}
