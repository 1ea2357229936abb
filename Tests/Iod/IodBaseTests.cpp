// The IOD base: its modules and elements over one dataset, validation, the common properties it
// stores for the first frame, and the pixel description it writes.

#include "ImagePixelTestUtils.h"

#include <Dicom/DicomIOD.h>

#include <Support/DicomFixtures.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

using namespace Tessaron;
using namespace Tessaron::PixelTest;
using Dicom::Error;
using Dicom::FrameDescriptor;

namespace
{
	// The smallest concrete IOD: one frame per Number of Frames, every frame its own image.
	class SingleFrameIod : public Dicom::IOD
	{
	public:
		using IOD::IOD;

		// Reads the pixel descriptor once and gives each frame a copy of it. Each frame points
		// back to this IOD and carries its index, which loadFrameData later uses to pick that
		// frame out of the pixel data. When Number of Frames is absent, value(1) yields 1, so a
		// single-frame dataset still produces exactly one frame.
		std::vector<FrameDescriptor> loadFrames() override
		{
			std::vector<FrameDescriptor> frames;
			// A descriptor that fails to load is still copied into every frame as an invalid
			// descriptor, and the module reports the error to the IOD's log, as the Bits Allocated
			// test relies on.
			ImageDescriptor const descriptor = imagePixel.loadDescriptor();
			for (int i = 0; i < NumberOfFrames.value(1); ++i)
			{
				FrameDescriptor frame;
				frame.iod = this;
				frame.frameIndex = i;
				frame.descriptor = descriptor;
				frames.push_back(frame);
			}
			return frames;
		}
		// Every frame becomes a group of its own, so the input order is kept and no frames are
		// merged; an empty input gives no groups.
		std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override
		{
			std::vector<std::vector<FrameDescriptor>> groups;
			for (auto const& frame : frames)
				groups.push_back({frame});
			return groups;
		}
		// Copies the frame numbered frame.frameIndex into slice `slice` of the target image; the
		// module's bool result maps to Copied or Failed.
		Dicom::FrameDataResult loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) override
		{
			return imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex) ? Dicom::FrameDataResult::Copied
			                                                                          : Dicom::FrameDataResult::Failed;
		}
		bool savePixelData(SharedImageSet& set, int imageIndex, int sliceIndex) override
		{
			// The slice count is forced to 1 because one call stores one slice of the image. Pixel
			// Data must be created before it is filled, and `&&` skips the store when creation
			// fails.
			ImageDescriptor descriptor = set.get(imageIndex)->descriptor();
			descriptor.slices = 1;
			return imagePixel.createPixelData(descriptor, 1, false) &&
			       imagePixel.convertAndStorePixelData(*set.mem(imageIndex), sliceIndex, 0, false);
		}
	};

	// The same with a second, optional pixel module over the same item.
	class IodWithOptionalModule : public SingleFrameIod
	{
	public:
		using SingleFrameIod::SingleFrameIod;
		// Constructed with *this, so it joins the same module list as imagePixel and reads the
		// same dataset. Being optional, it reports invalid values but not a missing Pixel Data
		// element.
		Dicom::ImagePixel optionalPixel{*this, Dicom::Module::Optional};
	};

	// Every test builds its dataset from this spec, so expectations can compare against its
	// fields, such as rows, columns, storedValue and seriesInstanceUid.
	TestSupport::SeriesSpec mrSpec() { return TestSupport::SeriesSpec::mr(4, 6, 1).seedUids(7); }

	// The non-const dataset() returns a pointer while the const view returns a reference, hence
	// the `&` on the two casts. The IOD, its ElementList and its ModuleList must all see one
	// dataset. The base registers commonModule and then imagePixel as mandatory modules, and
	// NumberOfFrames as its only, optional element.
	TEST(IodBase, BindsItsModulesAndElementsToTheDataset)
	{
		auto dataset = TestSupport::makeSliceDataset(mrSpec(), 0);
		SingleFrameIod iod(*dataset, UID_MRImageStorage);
		EXPECT_EQ(iod.dataset(), dataset.get());
		Dicom::IOD const& constView = iod;
		EXPECT_EQ(&constView.dataset(), dataset.get());
		EXPECT_EQ(&static_cast<Dicom::ElementList const&>(iod).dataset(), dataset.get());
		EXPECT_EQ(&static_cast<Dicom::ModuleList const&>(iod).dataset(), dataset.get());
		EXPECT_EQ(iod.sopClassUid(), UID_MRImageStorage);
		EXPECT_TRUE(iod.sourcePath.empty());
		ASSERT_EQ(iod.modules().size(), 2u);
		EXPECT_EQ(iod.modules()[0], &iod.commonModule);
		EXPECT_EQ(iod.modules()[1], &iod.imagePixel);
		ASSERT_EQ(iod.elements().size(), 1u);
		EXPECT_EQ(iod.elements()[0], &iod.NumberOfFrames);
		EXPECT_TRUE(iod.commonModule.isMandatory());
		EXPECT_TRUE(iod.imagePixel.isMandatory());
		EXPECT_FALSE(iod.NumberOfFrames.isMandatory());
	}

	TEST(IodBase, ModuleErrorsReachTheIodsChannel)
	{
		auto dataset = TestSupport::makeSliceDataset(mrSpec(), 0);
		// A Bits Allocated of 12 is rejected by the pixel module when loadDescriptor runs; the
		// single error must arrive on the log attached to the IOD, not stay inside the module.
		dataset->putAndInsertUint16(DCM_BitsAllocated, 12);
		SingleFrameIod iod(*dataset, UID_MRImageStorage);
		ErrorLog log;
		log.attach(iod);
		EXPECT_FALSE(iod.loadFrames().front().descriptor.isValid());
		ASSERT_EQ(log.errors.size(), 1u);
		EXPECT_EQ(log.errors[0].tag, Dicom::TagProxy(DCM_BitsAllocated));
	}

	TEST(IodBase, CheckErrorsReportsMissingPixelDataOnlyForMandatoryModules)
	{
		auto dataset = TestSupport::makeDatasetWithoutPixelData(mrSpec());
		{
			SingleFrameIod iod(*dataset, UID_MRImageStorage);
			ErrorLog log;
			log.attach(iod);
			iod.checkErrors();
			ASSERT_EQ(log.errors.size(), 1u);
			EXPECT_EQ(log.errors[0].code, Error::MissingElement);
			EXPECT_EQ(log.errors[0].type, Error::Minor);
			EXPECT_EQ(log.errors[0].tag, Dicom::TagProxy(DCM_PixelData));
			// rfind with position 0 matches only at the start, so this checks that the message
			// begins with the tag text.
			EXPECT_EQ(log.errors[0].message.rfind("Missing mandatory element: (7fe0,0010)", 0), 0u) << log.errors[0].message;
		}
		{
			// The optional module misses Pixel Data too but stays silent; invalid values still count.
			dataset->putAndInsertUint16(DCM_BitsStored, 17);
			IodWithOptionalModule iod(*dataset, UID_MRImageStorage);
			ErrorLog log;
			log.attach(iod);
			iod.checkErrors();
			// Errors follow module order: the mandatory module reports the invalid Bits Stored and
			// then the missing Pixel Data, and the optional one reports only Bits Stored.
			ASSERT_EQ(log.errors.size(), 3u);
			EXPECT_EQ(log.errors[0].code, Error::InvalidValue);  // mandatory module: Bits Stored ...
			EXPECT_EQ(log.errors[1].code, Error::MissingElement);  // ... and Pixel Data
			EXPECT_EQ(log.errors[2].code, Error::InvalidValue);  // optional module: Bits Stored only
			EXPECT_EQ(log.errors[2].tag, Dicom::TagProxy(DCM_BitsStored));
		}
	}

	TEST(IodBase, NumberOfFramesMustBePositiveWhenPresent)
	{
		auto dataset = TestSupport::makeSliceDataset(mrSpec(), 0);
		SingleFrameIod iod(*dataset, UID_MRImageStorage);
		EXPECT_FALSE(iod.NumberOfFrames.exists());
		// value(1) falls back to its argument when the element is absent.
		EXPECT_EQ(iod.NumberOfFrames.value(1), 1);
		for (char const* text : {"0", "-3"})
		{
			dataset->putAndInsertString(DCM_NumberOfFrames, text);
			EXPECT_FALSE(iod.NumberOfFrames.isValid()) << text;
		}
		dataset->putAndInsertString(DCM_NumberOfFrames, "4");
		EXPECT_TRUE(iod.NumberOfFrames.isValid());
		// Not part of the module walk.
		dataset->putAndInsertString(DCM_NumberOfFrames, "0");
		ErrorLog log;
		log.attach(iod);
		// checkErrors walks modules only, so an invalid Number of Frames of 0 produces no error
		// here.
		iod.checkErrors();
		EXPECT_TRUE(log.errors.empty());
	}

	TEST(IodBase, FramesOfOneDatasetShareTheirIod)
	{
		auto first = TestSupport::makeSliceDataset(mrSpec(), 0);
		first->putAndInsertString(DCM_NumberOfFrames, "2");
		auto second = TestSupport::makeSliceDataset(mrSpec(), 0);
		SingleFrameIod a(*first, UID_MRImageStorage);
		SingleFrameIod b(*second, UID_MRImageStorage);
		auto framesA = a.loadFrames();
		auto framesB = b.loadFrames();
		ASSERT_EQ(framesA.size(), 2u);
		// Both frames of the two-frame dataset share one IOD pointer and differ only in
		// frameIndex; a second IOD over another dataset gives different pointers.
		EXPECT_EQ(framesA[0].iod, framesA[1].iod);
		EXPECT_NE(framesA[0].frameIndex, framesA[1].frameIndex);
		EXPECT_NE(framesA[0].iod, framesB[0].iod);
		// A fresh frame starts unplaced.
		FrameDescriptor const fresh;
		EXPECT_EQ(fresh.transformation, Matrix4d::Identity());
		EXPECT_FALSE(fresh.hasTransformation);
		EXPECT_EQ(fresh.imageIndex, -1);
		EXPECT_EQ(fresh.sliceIndex, -1);
	}

	TEST(IodBase, CommonPropertiesAreStoredForTheFirstFrameOnly)
	{
		TestSupport::SeriesSpec const spec = mrSpec();
		auto dataset = TestSupport::makeSliceDataset(spec, 0);
		SingleFrameIod iod(*dataset, UID_MRImageStorage);
		struct Case
		{
			int imageIndex, sliceIndex;
			bool stores;
		} const cases[] = {{-1, -1, true}, {0, 0, true}, {0, 1, false}, {1, 0, false}};
		for (auto const& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.imageIndex << "/" << c.sliceIndex);
			SharedImageSet set;
			FrameDescriptor frame = iod.loadFrames().front();
			frame.imageIndex = c.imageIndex;
			frame.sliceIndex = c.sliceIndex;
			iod.loadFrameProperties(frame, set);
			auto const* info = set.components().get<ImageInfoDataComponent>();
			ASSERT_EQ(info != nullptr, c.stores);
			if (info)
			{
				EXPECT_EQ(info->seriesInstanceUid, spec.seriesInstanceUid);
			}
		}
	}

	TEST(IodBase, LoadsAndSavesPixelsThroughItsModule)
	{
		TestSupport::SeriesSpec const spec = mrSpec();
		auto dataset = TestSupport::makeSliceDataset(spec, 0);
		SingleFrameIod iod(*dataset, UID_MRImageStorage);
		auto frames = iod.loadFrames();
		ASSERT_EQ(frames.size(), 1u);
		auto image = MemImage::create(frames[0].descriptor);
		ASSERT_TRUE(iod.loadFrameData(frames[0], *image, 0));
		// Pixels are checked in row-major order: index y * columns + x, so with 6 columns, (x 2, y
		// 1) is index 8.
		for (int y = 0; y < spec.rows; ++y)
			for (int x = 0; x < spec.columns; ++x)
				EXPECT_EQ(image->valueDouble(std::size_t(y * spec.columns + x)), double(spec.storedValue(x, y, 0)));

		SharedImageSet set(std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
		DcmDataset written;
		SingleFrameIod writer(written, UID_SecondaryCaptureImageStorage);
		// save writes the descriptive elements, including the SOP Class UID, into an empty
		// dataset; savePixelData then adds the pixels, and reloading them through the same IOD
		// must reproduce the stored checksum.
		writer.save(set, 0, 0);
		ASSERT_TRUE(writer.savePixelData(set, 0, 0));
		OFString sopClass;
		written.findAndGetOFString(DCM_SOPClassUID, sopClass);
		EXPECT_EQ(sopClass, UID_SecondaryCaptureImageStorage);
		auto reloaded = MemImage::create(writer.loadFrames().front().descriptor);
		ASSERT_TRUE(writer.loadFrameData(writer.loadFrames().front(), *reloaded, 0));
		EXPECT_EQ(checksum(*reloaded), checksum(*set.mem(0)));
	}

	TEST(IodBase, SaveWritesBitplanesOnlyWhenTheSetAsksForThem)
	{
		for (std::optional<bool> property : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)})
		{
			SCOPED_TRACE(property ? (*property ? "true" : "false") : "absent");
			SharedImageSet set(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UByte, 3, 3, 1, 1)));
			if (property)
				set.properties()->setParam("interpretAsBitplane", *property);
			DcmDataset dataset;
			SingleFrameIod iod(dataset, UID_SecondaryCaptureImageStorage);
			iod.save(set, 0, 0);
			Uint16 bits = 0;
			ASSERT_TRUE(dataset.findAndGetUint16(DCM_BitsAllocated, bits).good());
			// A UByte image stores 8 bits allocated unless "interpretAsBitplane" is set to true,
			// which stores 1; an absent property behaves like false.
			EXPECT_EQ(bits, property.value_or(false) ? 1 : 8);
		}
	}

	TEST(IodBase, SavingAFloatImageWritesNoPixelDescription)
	{
		SharedImageSet set(std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::Float, 3, 3, 1, 1)));
		DcmDataset dataset;
		SingleFrameIod iod(dataset, UID_SecondaryCaptureImageStorage);
		ErrorLog log;
		log.attach(iod);
		iod.save(set, 0, 0);
		EXPECT_FALSE(dataset.tagExists(DCM_BitsAllocated));
		EXPECT_FALSE(dataset.tagExists(DCM_Rows));
		EXPECT_FALSE(iod.savePixelData(set, 0, 0));
		EXPECT_FALSE(dataset.tagExists(DCM_PixelData));
		// Float pixels have no supported description: save writes neither Bits Allocated nor Rows,
		// savePixelData stores nothing, and the two calls together record two UnsupportedExport
		// failures.
		EXPECT_EQ(log.count(Error::UnsupportedExport, Error::Failure), 2u);
	}
}
