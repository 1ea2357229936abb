// Enhanced multi-frame datasets through the whole loading road: the default registry picks the
// enhanced IOD, the loader builds the image sets.

#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Tessaron;
using Dicom::EnhancedMultiFrameImageIOD;

namespace
{
	// Whether the default registry reads Enhanced MR through the enhanced IOD.
	bool enhancedRowsRegistered()
	{
		// The probe carries only a SOP Class UID, so the registry has to choose the IOD from the
		// class alone.
		DcmDataset probe;
		probe.putAndInsertString(DCM_SOPClassUID, UID_EnhancedMRImageStorage);
		auto registry = Dicom::IOD_Registry::createDefault();
		// With the fallback off, only a class the registry actually registers can produce an IOD.
		// A null result makes the dynamic_cast yield null, and the function then returns false.
		registry->setEnableFallbackLoader(false);
		auto iod = registry->createLoaderIOD(probe, nullptr, "probe");
		return dynamic_cast<EnhancedMultiFrameImageIOD*>(iod.get()) != nullptr;
	}

// A macro rather than a helper function, because GTEST_FAIL returns from the enclosing test body.
// The do/while(false) wrapper lets each use stand as one statement followed by a semicolon.
#define REQUIRE_ENHANCED_ROWS()                                                                    \
	do                                                                                             \
	{                                                                                              \
		if (!enhancedRowsRegistered())                                                             \
			GTEST_FAIL() << "the default registry does not load enhanced classes";                 \
	} while (false)

	// Reads three consecutive Float64 values, starting at value index `first`, from item 0 of
	// `sequence` inside `group`. With index 0 on Image Orientation this gives the row direction;
	// with index 3 it gives the column direction. Lookup failures are recorded through EXPECT, and
	// the affected components stay zero.
	Vector3d planeVector(DcmItem& group, DcmTagKey const& sequence, DcmTagKey const& tag, unsigned long first)
	{
		DcmItem* item = nullptr;
		Vector3d v = Vector3d::Zero();
		EXPECT_TRUE(group.findAndGetSequenceItem(sequence, item, 0).good());
		for (unsigned long i = 0; i < 3; ++i)
			EXPECT_TRUE(item->findAndGetFloat64(tag, v[static_cast<int>(i)], first + i).good());
		return v;
	}

	TEST(EnhancedMultiFrameLoader, PhilipsEnhancedMrBecomesOne256x256x176Volume)
	{
		// The fixture is stored gzip-compressed; the test is skipped or failed by the require
		// macro when the file is absent.
		std::filesystem::path const packed = TestSupport::nibabelDataDir() / "philips_mprage.dcm.gz";
		TESSARON_REQUIRE_FILE(packed);
		REQUIRE_ENHANCED_ROWS();
		TestSupport::TempFolder folder("enhanced-mr-loader");
		std::filesystem::path const file = folder / "philips_mprage.dcm";
		// The shell receives the paths as $0 and $1 and quotes them, so paths containing spaces
		// still decompress correctly.
		auto const unpacked = TestSupport::runTool({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", packed.string(), file.string()});
		ASSERT_EQ(unpacked.exitCode, 0) << unpacked.errorOutput;
		auto format = TestSupport::readFile(file);
		// getAndRemoveDataset detaches the dataset from the file format, and the shared_ptr
		// becomes its sole owner.
		auto dataset = std::shared_ptr<DcmDataset>(format->getAndRemoveDataset());

		// The two ends of the stack from the file itself: frames ordered along the slice normal.
		DcmSequenceOfItems* perFrame = nullptr;
		ASSERT_TRUE(dataset->findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good());
		// Orientation is taken from frame 0 only; the loader is expected to produce a single plane
		// orientation for the whole volume.
		Vector3d const row = planeVector(*perFrame->getItem(0), DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient, 0).normalized();
		Vector3d const column = planeVector(*perFrame->getItem(0), DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient, 3).normalized();
		Vector3d const normal = row.cross(column);
		std::vector<Vector3d> centres;
		for (unsigned long i = 0; i < perFrame->card(); ++i)
			centres.push_back(planeVector(*perFrame->getItem(i), DCM_PlanePositionSequence, DCM_ImagePositionPatient, 0) +
			                  127.5 * row + 127.5 * column);
		// The stack ends are found by projecting onto the normal, so they do not depend on the
		// order in which frames are stored.
		auto const [lowest, highest] = std::minmax_element(centres.begin(), centres.end(), [&](Vector3d const& a, Vector3d const& b) {
			return a.dot(normal) < b.dot(normal);
		});
		// The loader's matrix translation must match this midpoint, i.e. the matrix places the
		// centre of the volume.
		Vector3d const middle = (*lowest + *highest) / 2.0;

		DicomLoader loader(dataset);
		auto sets = loader.loadImages();

		ASSERT_EQ(sets.size(), 1u);
		// All 176 frames must merge into a single volume rather than producing one image per
		// frame.
		ASSERT_EQ(sets[0]->size(), 1);
		ImageDescriptor const descriptor = sets[0]->get(0)->descriptor();
		EXPECT_EQ(descriptor.dimensions(), Vector3i(256, 256, 176));
		EXPECT_TRUE(descriptor.isMetric());
		EXPECT_DOUBLE_EQ(descriptor.spacing().x(), 1.0);
		EXPECT_DOUBLE_EQ(descriptor.spacing().y(), 1.0);
		// The loader may prefer Spacing Between Slices (1 mm) within 1 % of the measured spacing.
		EXPECT_NEAR(descriptor.spacing().z(), (*highest - *lowest).norm() / 175.0, 1e-3);
		EXPECT_DOUBLE_EQ(descriptor.shift, 0.0);
		EXPECT_NEAR(descriptor.scale, 1.0 / 2.10793650793650, 1e-12);
		// Matrix columns 0 and 1 must equal the file's row and column directions, and column 3
		// must equal the stack midpoint.
		Matrix4d const matrix = sets[0]->matrix(0);
		EXPECT_LT((matrix.block<3, 1>(0, 3) - middle).norm(), 1e-6);
		EXPECT_LT((matrix.block<3, 1>(0, 0) - row).norm(), 1e-9);
		EXPECT_LT((matrix.block<3, 1>(0, 1) - column).norm(), 1e-9);
	}

	TEST(EnhancedMultiFrameLoader, WrittenSeriesWithOwnRescalePerImageLoadsBack)
	{
		REQUIRE_ENHANCED_ROWS();
		Matrix4d matrix = Matrix4d::Identity();
		// A rotation of 0.4 rad about an oblique axis, so no orientation component is trivially 0
		// or 1.
		matrix.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized()).toRotationMatrix();
		matrix.block<3, 1>(0, 3) = Vector3d(-7.0, 12.0, 40.0);
		SharedImageSet set;
		for (int j = 0; j < 2; ++j)
		{
			ImageDescriptor descriptor(ImageDescriptor::UShort, 6, 4, 3, 1);
			descriptor.setSpacing(Vector3d(0.5, 0.75, 3.0), true);
			// The second image gets shift −10 and scale 4. The two rescales therefore differ, and
			// each must survive as its own.
			descriptor.shift = j == 0 ? 0.0 : -10.0;
			descriptor.scale = j == 0 ? 1.0 : 4.0;
			auto image = std::make_unique<SharedImage>(descriptor);
			// Stored values are i*7 + j*1000: image 0 spans 0..161 and image 1 spans 1000..1161
			// over its 24 values. No two values coincide, so any swap of voxels or images is
			// detected.
			for (std::size_t i = 0; i < descriptor.valueCount(); ++i)
				image->mem()->setValueDouble(i, static_cast<double>(i * 7 + static_cast<std::size_t>(j) * 1000));
			image->setMatrix(matrix);
			set.add(std::move(image));
		}
		set.setModality(Data::MR);

		auto dataset = std::make_shared<DcmDataset>();
		{
			// The writer exists only inside this block; the dataset is handed to the loader after
			// the writer is gone.
			EnhancedMultiFrameImageIOD writer(*dataset, UID_EnhancedMRImageStorage);
			// For each image and slice, save is called and then savePixelData, in image-then-slice
			// order.
			for (int j = 0; j < 2; ++j)
				for (int k = 0; k < 3; ++k)
				{
					writer.save(set, j, k);
					writer.savePixelData(set, j, k);
				}
		}
		DicomLoader loader(dataset);
		auto sets = loader.loadImages();

		ASSERT_EQ(sets.size(), 1u);
		// Both images stay in one set rather than being split by their differing rescale.
		ASSERT_EQ(sets[0]->size(), 2);
		for (int j = 0; j < 2; ++j)
		{
			MemImage const& original = *set.mem(j);
			MemImage const& loaded = *sets[0]->mem(j);
			EXPECT_EQ(loaded.descriptor().dimensions(), original.descriptor().dimensions());
			EXPECT_TRUE(loaded.descriptor().spacing().isApprox(original.descriptor().spacing(), 1e-9));
			EXPECT_NEAR(loaded.descriptor().shift, original.descriptor().shift, 1e-9) << j;
			EXPECT_NEAR(loaded.descriptor().scale, original.descriptor().scale, 1e-12) << j;
			EXPECT_LT((sets[0]->matrix(j) - matrix).cwiseAbs().maxCoeff(), 1e-9) << j;
			// Loaded values are compared exactly, so any rounding introduced by the shift/scale
			// round trip fails the test.
			for (std::size_t i = 0; i < original.descriptor().valueCount(); ++i)
				ASSERT_EQ(loaded.valueDouble(i), original.valueDouble(i)) << "image " << j << " value " << i;
		}
	}
}
