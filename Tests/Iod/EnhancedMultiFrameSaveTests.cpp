// The enhanced multi-frame IOD writing an image set into one dataset, driven the way the export
// road drives it (save then savePixelData for every image and slice in order), and reading it back.

#include "ImagePixelTestUtils.h"

#include <Dicom/EnhancedMultiFrameImageIOD.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::EnhancedMultiFrameImageIOD;
using Dicom::Error;
using Dicom::FrameDescriptor;
using PixelTest::ErrorLog;

namespace
{
	// One row of the parameterised round trip. `name` becomes the test-name suffix, and each flag
	// makes image 1 differ from image 0 in rescale or in x spacing.
	struct SetCase
	{
		char const* name;
		bool differentRescale;
		bool differentSpacing;
	};

	// Rotated about z by 30 degrees and moved away from the origin.
	Matrix4d imageMatrix()
	{
		Matrix4d matrix = Matrix4d::Identity();
		matrix.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 6.0, Vector3d::UnitZ()).toRotationMatrix();
		matrix.block<3, 1>(0, 3) = Vector3d(10.0, -20.0, 35.5);
		return matrix;
	}

	// Distinct for every voxel of both images, with negatives included. For example, (0,0,0,0)
	// gives −40 and (6,4,2,1) gives 100, which exercises the signed Short type.
	double pixelValue(int x, int y, int z, int image) { return x + 3 * y + 11 * z + 100 * image - 40; }

	// Two CT volumes of 7 x 5 x 3 at the same place: a 4D series of two time points.
	std::unique_ptr<SharedImageSet> makeSeries(SetCase const& c)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int j = 0; j < 2; ++j)
		{
			ImageDescriptor descriptor(ImageDescriptor::Short, 7, 5, 3, 1);
			bool const other = j == 1;
			// Only the x spacing varies (0.6 instead of 0.7), and only on the second image.
			descriptor.setSpacing(Vector3d(other && c.differentSpacing ? 0.6 : 0.7, 0.9, 2.5), true);
			// The second image's rescale is shift 512 / scale 0.5 instead of 1024 / 1.
			descriptor.shift = other && c.differentRescale ? 512.0 : 1024.0;
			descriptor.scale = other && c.differentRescale ? 0.5 : 1.0;
			auto image = std::make_unique<SharedImage>(descriptor);
			MemImage& memory = *image->mem();
			for (int z = 0; z < 3; ++z)
				for (int y = 0; y < 5; ++y)
					for (int x = 0; x < 7; ++x)
						memory.setValueDouble(static_cast<std::size_t>((z * 5 + y) * 7 + x), pixelValue(x, y, z, j));
			// Both images share one matrix, so they are two time points at the same position.
			image->setMatrix(imageMatrix());
			set->add(std::move(image));
		}
		set->setModality(Data::CT);
		return set;
	}

	// Drives the writer as the export road does and returns its errors.
	std::vector<Error> write(SharedImageSet& set, DcmDataset& target)
	{
		EnhancedMultiFrameImageIOD writer(target, UID_EnhancedCTImageStorage);
		ErrorLog log;
		log.attach(writer);
		for (int j = 0; j < set.size(); ++j)
			for (int k = 0; k < set.get(j)->descriptor().slices; ++k)
			{
				writer.save(set, j, k);
				writer.savePixelData(set, j, k);
			}
		writer.checkErrors();
		return log.errors;
	}

	// True only when the element exists and also yields a non-null sequence pointer.
	bool hasSubSequence(DcmItem& group, DcmTagKey const& tag)
	{
		DcmSequenceOfItems* sequence = nullptr;
		return group.findAndGetSequence(tag, sequence).good() && sequence;
	}

	// Returns the items of a top-level sequence, or an empty vector when the sequence is absent.
	std::vector<DcmItem*> groupItems(DcmDataset& dataset, DcmTagKey const& tag)
	{
		std::vector<DcmItem*> items;
		DcmSequenceOfItems* sequence = nullptr;
		if (dataset.findAndGetSequence(tag, sequence).good() && sequence)
			for (unsigned long i = 0; i < sequence->card(); ++i)
				items.push_back(sequence->getItem(i));
		return items;
	}

	class EnhancedMultiFrameRoundTrip : public ::testing::TestWithParam<SetCase>
	{
	};

	TEST_P(EnhancedMultiFrameRoundTrip, ReadsBackGeometryRescaleAndPixelsOfEveryImage)
	{
		SetCase const& c = GetParam();
		auto set = makeSeries(c);
		DcmDataset written;
		// Warnings and other error types are tolerated; only Failure-type errors fail the test.
		for (Error const& e : write(*set, written))
			EXPECT_NE(e.type, Error::Failure) << e.message;

		// Each macro is either shared or in every per-frame item, never both.
		Sint32 frames = 0;
		EXPECT_TRUE(written.findAndGetSint32(DCM_NumberOfFrames, frames).good());
		// 2 images × 3 slices give 6 frames.
		EXPECT_EQ(frames, 6);
		std::vector<DcmItem*> const shared = groupItems(written, DCM_SharedFunctionalGroupsSequence);
		std::vector<DcmItem*> const perFrame = groupItems(written, DCM_PerFrameFunctionalGroupsSequence);
		ASSERT_EQ(shared.size(), 1u);
		ASSERT_EQ(perFrame.size(), 6u);
		// Pixel measures are shared exactly when the spacings agree, and likewise for rescale.
		// Plane position and orientation always go per frame, even though the orientation is
		// identical across frames.
		EXPECT_EQ(hasSubSequence(*shared[0], DCM_PixelMeasuresSequence), !c.differentSpacing);
		EXPECT_EQ(hasSubSequence(*shared[0], DCM_PixelValueTransformationSequence), !c.differentRescale);
		EXPECT_FALSE(hasSubSequence(*shared[0], DCM_PlanePositionSequence));
		EXPECT_FALSE(hasSubSequence(*shared[0], DCM_PlaneOrientationSequence));
		for (std::size_t f = 0; f < perFrame.size(); ++f)
		{
			DcmItem* item = perFrame[f];
			EXPECT_EQ(hasSubSequence(*item, DCM_PixelMeasuresSequence), c.differentSpacing);
			EXPECT_EQ(hasSubSequence(*item, DCM_PixelValueTransformationSequence), c.differentRescale);
			EXPECT_TRUE(hasSubSequence(*item, DCM_PlanePositionSequence));
			EXPECT_TRUE(hasSubSequence(*item, DCM_PlaneOrientationSequence));
			// Enhanced CT needs frame content: one stack per image, its slices in order.
			DcmItem* content = nullptr;
			ASSERT_TRUE(item->findAndGetSequenceItem(DCM_FrameContentSequence, content, 0).good());
			Uint32 stack = 0, position = 0;
			// Index value 0 is the 1-based stack (image) and value 1 is the 1-based position
			// within it. For example, frame 4 gives stack 2, position 2.
			EXPECT_TRUE(content->findAndGetUint32(DCM_DimensionIndexValues, stack, 0).good());
			EXPECT_TRUE(content->findAndGetUint32(DCM_DimensionIndexValues, position, 1).good());
			EXPECT_EQ(stack, f / 3 + 1);
			EXPECT_EQ(position, f % 3 + 1);
		}

		TestSupport::TempFolder folder("enhanced-save");
		// Going through a file makes the reader see the encoded dataset rather than the elements
		// built in memory.
		TestSupport::writeDataset(written, folder / "set.dcm");
		auto format = TestSupport::readFile(folder / "set.dcm");
		EnhancedMultiFrameImageIOD reader(*format->getDataset(), UID_EnhancedCTImageStorage);
		// loadFrames yields one descriptor per frame, and sortAndGroupFrames must split them back
		// into one volume per image.
		std::vector<FrameDescriptor> const loaded = reader.loadFrames();
		ASSERT_EQ(loaded.size(), 6u);
		auto const volumes = reader.sortAndGroupFrames(loaded);
		ASSERT_EQ(volumes.size(), 2u);

		for (int j = 0; j < 2; ++j)
		{
			ImageDescriptor const& original = set->get(j)->descriptor();
			std::vector<FrameDescriptor> const& volume = volumes[static_cast<std::size_t>(j)];
			ASSERT_EQ(volume.size(), 3u);
			ImageDescriptor descriptor = volume[0].descriptor;
			// The frame descriptor describes a single slice; the volume buffer needs all 3 slices.
			descriptor.slices = 3;
			auto image = MemImage::create(descriptor);
			for (int k = 0; k < 3; ++k)
			{
				FrameDescriptor const& frame = volume[static_cast<std::size_t>(k)];
				// Frames keep their written order: image j, slice k is frame 3j + k.
				EXPECT_EQ(frame.frameIndex, 3 * j + k);
				EXPECT_TRUE(frame.descriptor.isMetric());
				EXPECT_NEAR(frame.descriptor.spacing().x(), original.spacing().x(), 1e-12);
				EXPECT_NEAR(frame.descriptor.spacing().y(), original.spacing().y(), 1e-12);
				EXPECT_NEAR(frame.descriptor.shift, original.shift, 1e-9);
				EXPECT_NEAR(frame.descriptor.scale, original.scale, 1e-12);
				Matrix4d expected = imageMatrix();
				// Each frame's transformation is expected to place its slice centre: the image
				// matrix applied to z = (k − 1)·2.5. This gives −2.5, 0 and 2.5 mm along the
				// image's z axis for k = 0, 1, 2.
				expected.block<3, 1>(0, 3) = (imageMatrix() * Vector4d(0.0, 0.0, (k - 1) * 2.5, 1.0)).head<3>();
				EXPECT_TRUE(frame.hasTransformation);
				EXPECT_LT((frame.transformation - expected).cwiseAbs().maxCoeff(), 1e-9) << "image " << j << " slice " << k;
				// Copies the frame's pixels into slice k of the volume buffer.
				ASSERT_TRUE(reader.loadFrameData(frame, *image, k));
			}
			for (int z = 0; z < 3; ++z)
				for (int y = 0; y < 5; ++y)
					for (int x = 0; x < 7; ++x)
						ASSERT_EQ(image->valueDouble(static_cast<std::size_t>((z * 5 + y) * 7 + x)), pixelValue(x, y, z, j))
						    << "image " << j << " at " << x << "," << y << "," << z;
		}
	}

	// Each case's `name` becomes the generated test's suffix.
	INSTANTIATE_TEST_SUITE_P(Sets, EnhancedMultiFrameRoundTrip,
	                         ::testing::Values(SetCase{"SameSpacingAndRescale", false, false},
	                                           SetCase{"DifferentRescale", true, false},
	                                           SetCase{"DifferentSpacing", false, true},
	                                           SetCase{"DifferentBoth", true, true}),
	                         [](auto const& info) { return std::string(info.param.name); });

	TEST(EnhancedMultiFrameSave, ImageWithoutMemoryWritesNothing)
	{
		SharedImageSet set;
		// A shared image whose MemImage pointer is null.
		set.add(std::make_unique<SharedImage>(std::shared_ptr<MemImage>()));
		DcmDataset target;
		EnhancedMultiFrameImageIOD writer(target, "1.2.840.10008.5.1.4.1.1.7.2");
		ErrorLog log;
		log.attach(writer);

		writer.save(set, 0, 0);
		writer.savePixelData(set, 0, 0);

		// Exactly two errors of the listed kinds are expected across the two calls.
		EXPECT_EQ(log.count(Error::Unexpected, Error::Failure), 2u);
		EXPECT_TRUE(log.contains("Failed to retrieve MemImage"));
		// After the failure, neither a per-frame item nor pixel data exists.
		EXPECT_TRUE(groupItems(target, DCM_PerFrameFunctionalGroupsSequence).empty());
		EXPECT_FALSE(target.tagExists(DCM_PixelData));
	}

	// The multi-frame secondary capture classes have no functional-group modules: spacing and, for
	// monochrome images only, rescale go to the top level, once, and no plane is written.
	TEST(EnhancedMultiFrameSave, SecondaryCaptureHasNoFunctionalGroups)
	{
		struct Case
		{
			char const* uid;
			int channels;
		};
		for (Case const c : {Case{UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, 1},
		                     Case{UID_MultiframeTrueColorSecondaryCaptureImageStorage, 3}})
		{
			SCOPED_TRACE(c.uid);
			auto set = std::make_unique<SharedImageSet>();
			for (int j = 0; j < 2; ++j)
			{
				// Gray images are 16-bit single-channel and colour images are 8-bit with 3
				// channels. Pixel values are left unset because only the header layout is checked.
				ImageDescriptor descriptor(c.channels == 1 ? ImageDescriptor::UShort : ImageDescriptor::UByte, 7, 5, 2, c.channels);
				descriptor.setSpacing(Vector3d(0.7, 0.9, 2.5), true);
				auto image = std::make_unique<SharedImage>(descriptor);
				image->setMatrix(imageMatrix());
				set->add(std::move(image));
			}
			DcmDataset written;
			EnhancedMultiFrameImageIOD writer(written, c.uid);
			ErrorLog log;
			log.attach(writer);
			for (int j = 0; j < 2; ++j)
				for (int k = 0; k < 2; ++k)
				{
					writer.save(*set, j, k);
					// Each frame's pixel write must report success.
					EXPECT_TRUE(writer.savePixelData(*set, j, k));
				}
			writer.checkErrors();

			for (Error const& e : log.errors)
				EXPECT_NE(e.type, Error::Failure) << e.message;
			EXPECT_FALSE(written.tagExists(DCM_SharedFunctionalGroupsSequence));
			EXPECT_FALSE(written.tagExists(DCM_PerFrameFunctionalGroupsSequence));
			// OFTrue searches nested items too, so no image position appears anywhere in the
			// dataset.
			EXPECT_FALSE(written.tagExists(DCM_ImagePositionPatient, OFTrue));
			Sint32 frames = 0;
			EXPECT_TRUE(written.findAndGetSint32(DCM_NumberOfFrames, frames).good());
			EXPECT_EQ(frames, 4);
			OFString spacing;
			EXPECT_TRUE(written.findAndGetOFStringArray(DCM_PixelSpacing, spacing).good());
			// The spacing string lists the y spacing first, then x: 0.9 then 0.7.
			EXPECT_EQ(spacing, "0.9\\0.7");
			// Rescale is expected only for the single-channel case.
			EXPECT_EQ(written.tagExists(DCM_RescaleSlope), c.channels == 1);
			EXPECT_EQ(written.tagExists(DCM_RescaleIntercept), c.channels == 1);
		}
	}

	// dciodvfy's errors about what this writer writes must be none; the rest are modules that an
	// Enhanced CT requires and the writer leaves to others (equipment, acquisition, frame content).
	TEST(EnhancedMultiFrameSave, ValidatorFindsNoErrorInWhatTheWriterWrites)
	{
		TESSARON_REQUIRE_TOOL("dciodvfy");
		// Rescale differs between the images, so it must be written per frame.
		auto set = makeSeries(SetCase{"", true, false});
		// The identity the export road gives every written set.
		auto* info = set->components().getOrCreate<ImageInfoDataComponent>();
		info->studyInstanceUid = TestSupport::deterministicUid(3, "study");
		info->seriesInstanceUid = TestSupport::deterministicUid(3, "series");
		info->frameOfReferenceUid = TestSupport::deterministicUid(3, "frame");
		DcmDataset written;
		write(*set, written);
		TestSupport::TempFolder folder("enhanced-dciodvfy");
		TestSupport::writeDataset(written, folder / "set.dcm");

		std::vector<std::string> const errors = TestSupport::dciodvfyErrors(folder / "set.dcm");

		// Any validator line that mentions one of these attributes in angle brackets fails the
		// test.
		for (char const* attribute : {"<NumberOfFrames>", "<SharedFunctionalGroupsSequence>",
		                                   "<PerFrameFunctionalGroupsSequence>", "<PixelMeasuresSequence>",
		                                   "<PixelSpacing>", "<PixelValueTransformationSequence>", "<RescaleIntercept>",
		                                   "<RescaleSlope>", "<PlanePositionSequence>", "<ImagePositionPatient>",
		                                   "<PlaneOrientationSequence>", "<ImageOrientationPatient>", "<Rows>", "<Columns>",
		                                   "<BitsAllocated>", "<BitsStored>", "<HighBit>", "<PixelRepresentation>",
		                                   "<SamplesPerPixel>", "<PhotometricInterpretation>", "<PixelData>",
		                                   "<SOPClassUID>", "<SOPInstanceUID>", "<StudyInstanceUID>",
		                                   "<SeriesInstanceUID>", "<FrameOfReferenceUID>", "<SliceThickness>"})
			for (std::string const& line : errors)
				EXPECT_EQ(line.find(attribute), std::string::npos) << line;
		// The remaining lines are printed for information only and do not fail the test.
		for (std::string const& line : errors)
			std::cout << "dciodvfy: " << line << '\n';
	}
}
