/*
 * Tests MultiFrameImageIOD in both directions: reading frames, descriptors, pixels and properties
 * out of a dataset, and writing images from a SharedImageSet back into one. Loaded builds the
 * dataset, then the IOD on it, then a Recorded that collects the IOD's errors. Each reading test
 * calls loadFrames first, because sortAndGroupFrames, loadFrameData and loadFrameProperties all
 * take the FrameDescriptors it returns. Writing tests call save and then savePixelData on the same
 * writer, with the same image and slice, and read the result back through a fresh IOD or pydicom.
 */
#include <Dicom/MultiFrameImageIOD.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/RealWorldMappingDataComponent.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using Tessaron::TestSupport::MultiFrameSpec;
using Tessaron::TestSupport::SeriesSpec;

namespace
{
	using Recorded = TestSupport::RecordedErrors;

	/// A dataset and its IOD, with every record of the IOD collected.
	struct Loaded
	{
		// Members are destroyed in reverse order of declaration, so recorded goes first, then iod,
		// then the dataset that iod was built on.
		explicit Loaded(std::unique_ptr<DcmDataset> source)
			: dataset(std::move(source))
		{
			OFString uid;
			// The lookup's status is not checked, so the IOD is built with whatever the lookup
			// left in uid.
			dataset->findAndGetOFString(DCM_SOPClassUID, uid);
			iod = std::make_unique<MultiFrameImageIOD>(*dataset, uid.c_str());
			recorded = std::make_unique<Recorded>(*iod);
		}
		std::unique_ptr<DcmDataset> dataset;
		std::unique_ptr<MultiFrameImageIOD> iod;
		std::unique_ptr<Recorded> recorded;
	};

	/// Pixel Data of `frames` frames (frame 0 of the 16-bit spec repeated).
	void putFrames(DcmItem& item, SeriesSpec const& spec, int frames)
	{
		// A vector of `frames` zeros asks for frame 0 that many times, so every frame held carries
		// the same pixels.
		std::vector<std::uint8_t> const bytes = TestSupport::pixelBytes(spec, std::vector<int>(static_cast<std::size_t>(frames), 0));
		// Byte pairs are joined little-endian, low byte first: bytes 0x34, 0x12 become the word
		// 0x1234. An odd trailing byte would be dropped by the halving.
		std::vector<Uint16> words(bytes.size() / 2);
		for (std::size_t i = 0; i < words.size(); ++i)
			words[i] = static_cast<Uint16>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
		// ASSERT_TRUE in a void helper only returns from the helper; the calling test goes on.
		ASSERT_TRUE(item.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size())).good());
	}

	TEST(MultiFrameIod, NumberOfFramesDecidesTheFrameCount)
	{
		struct Case
		{
			// When this is nullopt the extra hook adds nothing, so the dataset keeps the spec's
			// own single frame.
			std::optional<std::string> numberOfFrames;
			int held;             ///< frames in Pixel Data
			int frames;           ///< frames listed
			std::string warning;  ///< the one Warning, or "" for none
		};
		// DCMTK reads "1A" as 1: the value as written decides whether it is told.
		for (Case const& c : std::vector<Case>{
		         {std::nullopt, 1, 1, ""},
		         {"5", 5, 5, ""},
		         {" 3 ", 3, 3, ""},
		         {"0", 1, 1, "crafted.dcm: Number of Frames \"0\" is not a whole number above 0; 1 frame loaded of the 1 that Pixel Data holds"},
		         {"-3", 2, 1, "crafted.dcm: Number of Frames \"-3\" is not a whole number above 0; 1 frame loaded of the 2 that Pixel Data holds"},
		         {"1A", 15, 1, "crafted.dcm: Number of Frames \"1A\" is not a whole number above 0; 1 frame loaded of the 15 that Pixel Data holds"},
		         {"2.5", 3, 2, "crafted.dcm: Number of Frames \"2.5\" is not a whole number above 0; 2 frames loaded of the 3 that Pixel Data holds"}})
		{
			SCOPED_TRACE(c.numberOfFrames.value_or("absent"));
			SeriesSpec spec = SeriesSpec::mr(4, 4, 1);
			// The lambda captures c and spec by reference. That is only valid because
			// makeSliceDataset calls it within this loop iteration, while both are still alive.
			spec.extra = [&c, &spec](DcmDataset& dataset, int) {
				if (c.numberOfFrames)
				{
					dataset.putAndInsertString(DCM_NumberOfFrames, c.numberOfFrames->c_str());
					// Pixel Data is rebuilt with `held` frames so that the count held can differ
					// from the count declared. For example, "2.5" with 3 held loads 2 frames and
					// gives one warning.
					putFrames(dataset, spec, c.held);
				}
			};
			Loaded loaded(TestSupport::makeSliceDataset(spec, 0));
			// Set before loadFrames so that the warning text starts with "crafted.dcm:".
			loaded.iod->sourcePath = "crafted.dcm";
			std::vector<FrameDescriptor> const result = loaded.iod->loadFrames();
			ASSERT_EQ(static_cast<int>(result.size()), c.frames);
			for (int i = 0; i < c.frames; ++i)
			{
				// Every frame points back to the IOD that made it, has its own index from 0, and
				// shares the descriptor of frame 0.
				EXPECT_EQ(result[static_cast<std::size_t>(i)].iod, loaded.iod.get());
				EXPECT_EQ(result[static_cast<std::size_t>(i)].frameIndex, i);
				EXPECT_EQ(result[static_cast<std::size_t>(i)].descriptor, result[0].descriptor);
				EXPECT_FALSE(result[static_cast<std::size_t>(i)].hasTransformation);
				// Image and slice indices stay -1 after loading. The caller assigns them later, as
				// PropertiesFollowTheFrameIndices does.
				EXPECT_EQ(result[static_cast<std::size_t>(i)].imageIndex, -1);
				EXPECT_EQ(result[static_cast<std::size_t>(i)].sliceIndex, -1);
			}
			// Only records tagged with Number of Frames count here; anything else the load reports
			// is ignored by this check.
			std::vector<Error> const tagged = loaded.recorded->withTag(TagProxy(DCM_NumberOfFrames));
			if (c.warning.empty())
			{
				EXPECT_TRUE(tagged.empty()) << ::testing::PrintToString(loaded.recorded->messages());
				// With no warning expected, the checks on the message, type and code are skipped.
				continue;
			}
			ASSERT_EQ(tagged.size(), 1u) << ::testing::PrintToString(loaded.recorded->messages());
			EXPECT_EQ(tagged[0].message, c.warning);
			EXPECT_EQ(tagged[0].type, Error::Warning);
			EXPECT_EQ(tagged[0].code, Error::InvalidValue);
		}
	}

	TEST(MultiFrameIod, EveryFrameBecomesItsOwnImageWithItsPixels)
	{
		// Three rows, five columns, four frames, matching the loops below with y under 3 and x
		// under 5.
		MultiFrameSpec spec = MultiFrameSpec::secondaryCapture(3, 5, 4);
		Loaded loaded(TestSupport::makeMultiFrameDataset(spec));
		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();
		ASSERT_EQ(frames.size(), 4u);
		// Each frame forms a group of its own, and the groups come back in frame order.
		auto const groups = loaded.iod->sortAndGroupFrames(frames);
		ASSERT_EQ(groups.size(), 4u);
		for (std::size_t g = 0; g < groups.size(); ++g)
		{
			ASSERT_EQ(groups[g].size(), 1u);
			EXPECT_EQ(groups[g][0].frameIndex, static_cast<int>(g));
			// The image is sized from the frame's own descriptor, and the frame is loaded into its
			// slice 0. The pixel at (x, y) sits at index x + 5 y.
			auto image = MemImage::create(groups[g][0].descriptor);
			ASSERT_TRUE(image);
			ASSERT_TRUE(loaded.iod->loadFrameData(groups[g][0], *image, 0));
			for (int y = 0; y < 3; ++y)
				for (int x = 0; x < 5; ++x)
					ASSERT_EQ(image->valueDouble(static_cast<std::size_t>(x + 5 * y)),
					          static_cast<double>(spec.image.storedValue(x, y, static_cast<int>(g))))
					    << "frame " << g << " at " << x << "," << y;
		}
	}

	TEST(MultiFrameIod, ImagesFollowInstanceNumbers)
	{
		SeriesSpec spec = SeriesSpec::mr(2, 2, 3);
		// Slice 1 then loses its Instance Number, so the three slices carry 3, none and 1.
		spec.instanceNumbers = {3, 0, 1};
		spec.extra = [](DcmDataset& dataset, int slice) {
			if (slice == 1)
				dataset.findAndDeleteElement(DCM_InstanceNumber);
		};
		// Each Loaded sits behind a unique_ptr, so growing the vector never moves an IOD that the
		// collected frames point to.
		std::vector<std::unique_ptr<Loaded>> loaded;
		std::vector<FrameDescriptor> frames;
		for (int slice = 0; slice < 3; ++slice)
		{
			loaded.push_back(std::make_unique<Loaded>(TestSupport::makeSliceDataset(spec, slice)));
			for (FrameDescriptor const& frame : loaded.back()->iod->loadFrames())
				frames.push_back(frame);
		}
		// Frames from all three IODs are grouped together in one call. The result is ordered by
		// instance number: none, then 1, then 3.
		auto const groups = loaded[0]->iod->sortAndGroupFrames(frames);
		ASSERT_EQ(groups.size(), 3u);
		EXPECT_EQ(groups[0][0].iod, loaded[1]->iod.get());  // absent counts as 0
		EXPECT_EQ(groups[1][0].iod, loaded[2]->iod.get());  // 1
		EXPECT_EQ(groups[2][0].iod, loaded[0]->iod.get());  // 3
	}

	TEST(MultiFrameIod, DescriptorCarriesRescaleAndSpacing)
	{
		SeriesSpec spec = SeriesSpec::ct(4, 6, 1);
		// Through the descriptor, the shift is the negated intercept and the scale the reciprocal
		// of the slope: -(-1024) = 1024 and 1 / 2 = 0.5. Stored values are then (value + 1024) *
		// 0.5.
		spec.rescaleSlope = 2.0;
		spec.rescaleIntercept = -1024.0;
		spec.pixelSpacing = Eigen::Vector2d(0.5, 0.25);
		Loaded loaded(TestSupport::makeSliceDataset(spec, 0));
		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();
		ASSERT_EQ(frames.size(), 1u);
		ImageDescriptor const& d = frames[0].descriptor;
		EXPECT_EQ(d.pixelType, ImageDescriptor::Short);
		EXPECT_EQ(d.width, 6);
		EXPECT_EQ(d.height, 4);
		EXPECT_EQ(d.shift, 1024.0);
		EXPECT_EQ(d.scale, 0.5);
		// Pixel Spacing lists the row spacing and then the column spacing, so (0.5, 0.25) becomes
		// x 0.25 and y 0.5. The single slice gets z 1.0.
		EXPECT_EQ(d.spacing(), Vector3d(0.25, 0.5, 1.0));
		EXPECT_TRUE(d.isMetric());
	}

	TEST(MultiFrameIod, InvalidDescriptorGivesNoFramesAndOneFailure)
	{
		SeriesSpec spec = SeriesSpec::mr(2, 2, 1);
		// A Bits Allocated of 12 leaves no valid descriptor.
		spec.extra = [](DcmDataset& dataset, int) { dataset.putAndInsertUint16(DCM_BitsAllocated, 12); };
		Loaded loaded(TestSupport::makeSliceDataset(spec, 0));
		EXPECT_TRUE(loaded.iod->loadFrames().empty());
		std::string const message = "No valid ImageDescriptor could be derived from the dataset";
		EXPECT_EQ(loaded.recorded->count(message), 1);
		// The failure must be the last record as well as the only one with that message.
		ASSERT_FALSE(loaded.recorded->errors.empty());
		Error const& last = loaded.recorded->errors.back();
		EXPECT_EQ(last.message, message);
		EXPECT_EQ(last.code, Error::InvalidValue);
		EXPECT_EQ(last.type, Error::Failure);
	}

	TEST(MultiFrameIod, InvalidLutItemLeavesThePixelsAsCopied)
	{
		SeriesSpec spec = SeriesSpec::mr(2, 2, 1);
		spec.extra = [](DcmDataset& dataset, int) {
			DcmItem* item = nullptr;
			dataset.findOrCreateSequenceItem(DCM_ModalityLUTSequence, item, 0);
			Uint16 const descriptor[] = {4, 0, 16};
			// The descriptor announces 4 entries, but only 3 are given, so the LUT item is
			// rejected.
			Uint16 const entries[] = {9, 9, 9};  // one entry short of the descriptor
			item->putAndInsertUint16Array(DcmTag(DCM_LUTDescriptor, EVR_US), descriptor, 3);
			item->putAndInsertUint16Array(DcmTag(DCM_LUTData, EVR_US), entries, 3);
		};
		Loaded loaded(TestSupport::makeSliceDataset(spec, 0));
		std::vector<FrameDescriptor> const frames = loaded.iod->loadFrames();
		ASSERT_EQ(frames.size(), 1u);
		auto image = MemImage::create(frames[0].descriptor);
		ASSERT_TRUE(image);
		// Even without the LUT the frame still loads, and the result names the case. The pixels
		// are the stored values at (i % 2, i / 2) of the 2 x 2 frame.
		EXPECT_EQ(loaded.iod->loadFrameData(frames[0], *image, 0), Dicom::FrameDataResult::CopiedWithoutModalityLut);
		for (int i = 0; i < 4; ++i)
			EXPECT_EQ(image->valueDouble(static_cast<std::size_t>(i)), static_cast<double>(spec.storedValue(i % 2, i / 2, 0)));
	}

	TEST(MultiFrameIod, PropertiesFollowTheFrameIndices)
	{
		SeriesSpec spec = SeriesSpec::ct(2, 2, 1);
		spec.rescaleType = "HU";
		spec.extra = [](DcmDataset& dataset, int) { dataset.putAndInsertString(DCM_ImagerPixelSpacing, "0.3\\0.4"); };
		Loaded loaded(TestSupport::makeSliceDataset(spec, 0));
		FrameDescriptor frame = loaded.iod->loadFrames().at(0);

		SharedImageSet set;
		frame.imageIndex = 0;
		frame.sliceIndex = 1;
		// The same set is used twice. Slice index 1 gives Imager Pixel Spacing but no real-world
		// mapping component; slice index 0, below, adds that component with the rescale type.
		loaded.iod->loadFrameProperties(frame, set);
		Vector2d imagerSpacing(0, 0);
		EXPECT_TRUE(set.properties()->param("imagerSpacing", imagerSpacing));
		EXPECT_EQ(imagerSpacing, Vector2d(0.3, 0.4));
		EXPECT_EQ(set.components().get<RealWorldMappingDataComponent>(), nullptr);

		frame.sliceIndex = 0;
		loaded.iod->loadFrameProperties(frame, set);
		ASSERT_NE(set.components().get<RealWorldMappingDataComponent>(), nullptr);
		EXPECT_EQ(set.components().get<RealWorldMappingDataComponent>()->rescaleType(), "HU");
	}

	TEST(MultiFrameIod, ImagerSpacingNeedsExactlyTwoValues)
	{
		SeriesSpec spec = SeriesSpec::mr(2, 2, 1);
		// Three values instead of two, so no imagerSpacing parameter is set.
		spec.extra = [](DcmDataset& dataset, int) { dataset.putAndInsertString(DCM_ImagerPixelSpacing, "0.3\\0.4\\0.5"); };
		Loaded loaded(TestSupport::makeSliceDataset(spec, 0));
		SharedImageSet set;
		loaded.iod->loadFrameProperties(loaded.iod->loadFrames().at(0), set);
		Vector2d imagerSpacing(0, 0);
		EXPECT_FALSE(set.properties()->param("imagerSpacing", imagerSpacing));
	}

	/// A set of 16-bit images with metric spacing and a rescale, values x + 10 y + 100 slice.
	std::unique_ptr<SharedImageSet> makeImageSet(int images, int slices)
	{
		// Each image is 5 x 3 x slices, with a value of x + 10 y + 100 z + 1000 i. For example,
		// image 1, slice 2, pixel (4, 2) holds 4 + 20 + 200 + 1000 = 1224.
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < images; ++i)
		{
			auto memory = std::make_unique<TypedImage<std::uint16_t>>(5, 3, slices);
			for (int z = 0; z < slices; ++z)
				for (int y = 0; y < 3; ++y)
					for (int x = 0; x < 5; ++x)
						memory->setValue(static_cast<std::size_t>(x + 5 * y + 15 * z),
						                 static_cast<std::uint16_t>(x + 10 * y + 100 * z + 1000 * i));
			memory->setSpacing(Vector3d(0.25, 0.5, 2.0), true);
			memory->setShift(1024.0);
			memory->setScale(0.5);
			set->add(std::make_unique<SharedImage>(std::move(memory)));
		}
		return set;
	}

	TEST(MultiFrameIod, SavedSliceLoadsBackAsTheSameImage)
	{
		std::unique_ptr<SharedImageSet> set = makeImageSet(2, 3);
		DcmDataset dataset;
		{
			MultiFrameImageIOD writer(dataset, UID_SecondaryCaptureImageStorage);
			Recorded recorded(writer);
			// Image 1, slice 2: the values read back are x + 10 y + 200 + 1000.
			writer.save(*set, 1, 2);
			EXPECT_TRUE(writer.savePixelData(*set, 1, 2));
			for (Error const& e : recorded.errors)
				EXPECT_NE(e.type, Error::Failure) << e.message;
		}

		MultiFrameImageIOD reader(dataset, UID_SecondaryCaptureImageStorage);
		std::vector<FrameDescriptor> const frames = reader.loadFrames();
		ASSERT_EQ(frames.size(), 1u);
		ImageDescriptor const& d = frames[0].descriptor;
		EXPECT_EQ(d.pixelType, ImageDescriptor::UShort);
		EXPECT_EQ(d.width, 5);
		EXPECT_EQ(d.height, 3);
		// The z spacing of 2.0 does not survive; a single saved frame loads with z 1.0.
		EXPECT_EQ(d.spacing(), Vector3d(0.25, 0.5, 1.0));
		EXPECT_EQ(d.shift, 1024.0);
		EXPECT_EQ(d.scale, 0.5);
		auto image = MemImage::create(d);
		ASSERT_TRUE(reader.loadFrameData(frames[0], *image, 0));
		for (int y = 0; y < 3; ++y)
			for (int x = 0; x < 5; ++x)
				EXPECT_EQ(image->valueDouble(static_cast<std::size_t>(x + 5 * y)), x + 10 * y + 200 + 1000);
	}

	TEST(MultiFrameIod, SavedImageReadsTheSameInPydicom)
	{
		TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
		std::unique_ptr<SharedImageSet> set = makeImageSet(1, 2);
		DcmDataset dataset;
		MultiFrameImageIOD writer(dataset, UID_SecondaryCaptureImageStorage);
		writer.save(*set, 0, 1);
		ASSERT_TRUE(writer.savePixelData(*set, 0, 1));
		TestSupport::TempFolder folder("tessaron-multiframe");
		TestSupport::writeDataset(dataset, folder / "image.dcm");

		// Rows 3 and Columns 5 come from the 5 x 3 image. Pixel Spacing prints in row, column
		// order, and the intercept and slope are -1024 and 2, derived from the shift of 1024 and
		// the scale of 0.5.
		TestSupport::ToolResult const result = TestSupport::runPython(
		    "import sys, pydicom\n"
		    "d = pydicom.dcmread(sys.argv[1])\n"
		    "a = d.pixel_array\n"
		    "print(d.Rows, d.Columns, [float(v) for v in d.PixelSpacing], float(d.RescaleIntercept), float(d.RescaleSlope),\n"
		    "      int(a.sum()), int(a[2, 4]))\n",
		    {(folder / "image.dcm").string()});
		ASSERT_EQ(result.exitCode, 0) << result.combined();
		// Values x + 10 y + 100: sum over 5 x 3 pixels = 30 + 150 + 1500; pixel (4, 2) = 124.
		EXPECT_EQ(result.output, "3 5 [0.5, 0.25] -1024.0 2.0 1680 124\n");
	}

	TEST(MultiFrameIod, ImageWithoutMemoryIsReportedBySaveAndSavePixelData)
	{
		std::unique_ptr<SharedImageSet> set = makeImageSet(2, 1);
		// An image with no memory, at index 2, is the one that save and savePixelData are then
		// asked for.
		set->add(std::make_unique<SharedImage>(std::shared_ptr<MemImage>()));
		DcmDataset dataset;
		MultiFrameImageIOD writer(dataset, UID_SecondaryCaptureImageStorage);
		Recorded recorded(writer);
		writer.save(*set, 2, 0);
		EXPECT_FALSE(writer.savePixelData(*set, 2, 0));
		// Save and savePixelData each report the missing memory once, for two records in all.
		EXPECT_EQ(recorded.count("Failed to retrieve MemImage"), 2);
		for (Error const& e : recorded.errors)
			if (e.message == "Failed to retrieve MemImage")
			{
				EXPECT_EQ(e.code, Error::OperationFailed);
				EXPECT_EQ(e.type, Error::Failure);
			}
	}
}
