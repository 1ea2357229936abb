// Declared frame counts and sizes are outside input: every IOD bounds them by what Pixel Data
// holds before it lists a frame, and refuses the file with a Failure that names it.

#include "DicomLoaderTestUtils.h"

#include <Dicom/DicomLoader.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>
#include <Dicom/MultiFrameImageIOD.h>
#include <Dicom/PhilipsQLabIOD.h>
#include <Dicom/VolumetricImageIOD.h>

#include <Support/DicomFixtures.h>
#include <Support/RecordedErrors.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::Dicom;
using TestSupport::MultiFrameSpec;
using TestSupport::SeriesSpec;

namespace
{
	std::string const source = "crafted.dcm";

	// Selects which IOD class makeIod builds over the crafted dataset, so one table of cases can
	// drive all four loaders.
	enum class Kind
	{
		MultiFrame,
		Volumetric,
		Enhanced,
		QLab
	};

	// Passes the dataset's own SOP Class UID to the first three kinds. The QLab kind always gets
	// the private UID, whatever the dataset holds, and so does not depend on the value the fixture
	// stored.
	std::unique_ptr<IOD> makeIod(Kind kind, DcmDataset& dataset)
	{
		OFString uid;
		// The status is not checked, so a dataset without SOP Class UID reaches the constructors
		// with whatever uid then holds.
		dataset.findAndGetOFString(DCM_SOPClassUID, uid);
		switch (kind)
		{
		case Kind::MultiFrame:
			return std::make_unique<MultiFrameImageIOD>(dataset, uid.c_str());
		case Kind::Volumetric:
			return std::make_unique<VolumetricImageIOD>(dataset, uid.c_str());
		case Kind::Enhanced:
			return std::make_unique<EnhancedMultiFrameImageIOD>(dataset, uid.c_str());
		case Kind::QLab:
			return std::make_unique<PhilipsQLabIOD>(dataset, PhilipsQLabIOD::privateSopClassUid);
		}
		// Reached only for a value outside the four enumerators, which no case here passes.
		return nullptr;
	}

	/// One MR slice of 4 x 4 16-bit pixels (32 bytes of Pixel Data), changed by `change`.
	std::unique_ptr<DcmDataset> mrSlice(std::function<void(DcmDataset&)> const& change)
	{
		// The hook receives the slice index as well, but it is dropped: a one-slice series has
		// only index 0.
		SeriesSpec spec = SeriesSpec::mr(4, 4, 1);
		// change is copied into the hook rather than referenced, so the hook does not depend on
		// the caller's function object outliving this call.
		spec.extra = [change](DcmDataset& dataset, int) { change(dataset); };
		return TestSupport::makeSliceDataset(spec, 0);
	}

	/// A multi-frame grayscale secondary capture of 3 frames of 4 x 4 bytes, no per-frame items.
	std::unique_ptr<DcmDataset> secondaryCapture(std::function<void(DcmDataset&)> const& change)
	{
		// Three frames of 4 x 4 at 8 bits fill 48 bytes of Pixel Data. Declaring 4 frames would
		// need 64 bytes, which is why the "secondary capture of 4 frames" case is refused.
		MultiFrameSpec spec = MultiFrameSpec::secondaryCapture(4, 4, 3, 8);
		spec.image.extra = [change](DcmDataset& dataset, int) { change(dataset); };
		return TestSupport::makeMultiFrameDataset(spec);
	}

	/// A QLab object of 6 frames of 5 x 6 16-bit pixels declaring V volumes of S slices.
	std::unique_ptr<DcmDataset> qlab(std::string const& volumes, std::string const& slices)
	{
		// Six frames of 5 x 6 16-bit pixels take 60 bytes each, 360 in all. Volumes times slices
		// must fit them: 2 x 3 = 6 frames is accepted, while 3 x 3 = 9 frames would need 540 bytes
		// and is refused.
		SeriesSpec image = SeriesSpec::mr(5, 6, 6);
		image.sopClassUid = PhilipsQLabIOD::privateSopClassUid;
		// Number of Frames carries the volume count, and the slice count goes into a private UL
		// element of group 3001 under the creator "PHILIPS QLAB". The loader must multiply the two
		// before it can bound them.
		image.extra = [volumes, slices](DcmDataset& dataset, int) {
			dataset.putAndInsertString(DCM_NumberOfFrames, volumes.c_str());
			TestSupport::addPrivateElement(dataset, 0x3001, "PHILIPS QLAB", 0x01, EVR_UL, slices);
		};
		return TestSupport::makeMultiFrameDataset(MultiFrameSpec::classic(image));
	}

	// tag and value are captured by copy because the returned change runs later, inside the
	// fixture, after this call has returned.
	std::function<void(DcmDataset&)> put(DcmTagKey const& tag, std::string const& value)
	{
		return [tag, value](DcmDataset& dataset) { dataset.putAndInsertString(tag, value.c_str()); };
	}

	std::function<void(DcmDataset&)> putUint16(DcmTagKey const& tag, Uint16 value)
	{
		return [tag, value](DcmDataset& dataset) { dataset.putAndInsertUint16(tag, value); };
	}

	// One row of the parameterised table. dataset is a factory, called once per run, so every run
	// loads a fresh, unshared dataset.
	struct Case
	{
		char const* what;
		Kind kind;
		std::function<std::unique_ptr<DcmDataset>()> dataset;
		int frames;              ///< frames listed; 0 for a refused file
		// Left as {} for accepted cases, where it is never compared.
		DcmTagKey refusedTag;    ///< the tag of the Failure for a refused file
	};

	// Lets gtest name a failing case by its description instead of printing the raw bytes of the
	// struct.
	std::ostream& operator<<(std::ostream& os, Case const& c) { return os << c.what; }

	class FrameCount : public ::testing::TestWithParam<Case>
	{
	};

	// Builds the chosen IOD over the case's dataset and lists its frames. An accepted case must
	// list exactly the declared frames, numbered from 0, with no Failure. A refused case must list
	// none and raise exactly one InvalidValue Failure on the expected tag, with a message that
	// names the file.
	TEST_P(FrameCount, IsBoundedByWhatPixelDataHolds)
	{
		Case const& c = GetParam();
		std::unique_ptr<DcmDataset> dataset = c.dataset();
		std::unique_ptr<IOD> iod = makeIod(c.kind, *dataset);
		// Set before loadFrames so the refusal message can start with "crafted.dcm: ", which is
		// checked below.
		iod->sourcePath = source;
		// Attached before loading, so every error raised by loadFrames is captured.
		TestSupport::RecordedErrors recorded(*iod);

		std::vector<FrameDescriptor> const frames = iod->loadFrames();
		// frameIndex must count 0, 1, 2 …, in the order the frames are listed.
		EXPECT_EQ(static_cast<int>(frames.size()), c.frames);
		for (std::size_t i = 0; i < frames.size(); ++i)
			EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i));

		std::vector<Error> failures;
		for (Error const& e : recorded.errors)
			if (e.type == Error::Failure)
				failures.push_back(e);
		// Only Failures are counted, so an accepted case may still raise warnings.
		// failures.front() is streamed only when the expectation fails, which is exactly when the
		// vector is not empty.
		if (c.frames > 0)
		{
			EXPECT_TRUE(failures.empty()) << failures.front().message;
			return;
		}
		// ASSERT stops the test here, so failures[0] below always exists. On a wrong count, every
		// recorded message is printed.
		ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(recorded.messages());
		EXPECT_EQ(failures[0].code, Error::InvalidValue);
		EXPECT_EQ(failures[0].tag, TagProxy(c.refusedTag));
		// rfind from position 0 tests for a prefix: the message must begin with "crafted.dcm: ".
		EXPECT_EQ(failures[0].message.rfind(source + ": ", 0), 0u) << failures[0].message;
		EXPECT_NE(failures[0].message.find("; not loaded"), std::string::npos) << failures[0].message;
	}

	// The MR slice holds 32 bytes, exactly one frame. Declaring 2 frames needs 64, so it is
	// refused on Number of Frames. 65535 rows need 65535 x 4 x 2 = 524280 bytes, and since the
	// declared size is not supported by the data, that refusal names Pixel Data rather than Rows.
	// The sample cases are refused on Samples per Pixel because the count disagrees with the
	// photometric interpretation. MONOCHROME2 takes one sample, while RGB and YBR_FULL_422 take
	// three.
	INSTANTIATE_TEST_SUITE_P(
	    Declared, FrameCount,
	    ::testing::Values(
	        Case{"single slice", Kind::Volumetric, [] { return mrSlice([](DcmDataset&) {}); }, 1, {}},
	        Case{"two billion frames", Kind::Volumetric, [] { return mrSlice(put(DCM_NumberOfFrames, "2000000000")); }, 0,
	             DCM_NumberOfFrames},
	        Case{"three million frames", Kind::MultiFrame, [] { return mrSlice(put(DCM_NumberOfFrames, "3000000")); }, 0,
	             DCM_NumberOfFrames},
	        Case{"99999 frames", Kind::MultiFrame, [] { return mrSlice(put(DCM_NumberOfFrames, "99999")); }, 0,
	             DCM_NumberOfFrames},
	        Case{"one frame too many", Kind::MultiFrame, [] { return mrSlice(put(DCM_NumberOfFrames, "2")); }, 0,
	             DCM_NumberOfFrames},
	        Case{"65535 rows", Kind::Volumetric, [] { return mrSlice(putUint16(DCM_Rows, 65535)); }, 0, DCM_PixelData},
	        Case{"65535 columns", Kind::MultiFrame, [] { return mrSlice(putUint16(DCM_Columns, 65535)); }, 0,
	             DCM_PixelData},
	        Case{"half the Pixel Data", Kind::Volumetric,
	             [] {
		             return mrSlice([](DcmDataset& dataset) {
			             // Eight zero words are 16 bytes, half of the 32 that one 4 x 4 16-bit
			             // frame needs.
			             Uint16 const words[8] = {};
			             dataset.putAndInsertUint16Array(DCM_PixelData, words, 8);
		             });
	             },
	             0, DCM_PixelData},
	        Case{"no Pixel Data", Kind::MultiFrame,
	             [] { return mrSlice([](DcmDataset& dataset) { dataset.findAndDeleteElement(DCM_PixelData); }); }, 0,
	             DCM_PixelData},
	        Case{"65535 samples of MONOCHROME2", Kind::Volumetric,
	             [] { return mrSlice(putUint16(DCM_SamplesPerPixel, 65535)); }, 0, DCM_SamplesPerPixel},
	        Case{"32767 samples of MONOCHROME2", Kind::MultiFrame,
	             [] { return mrSlice(putUint16(DCM_SamplesPerPixel, 32767)); }, 0, DCM_SamplesPerPixel},
	        Case{"3 samples of MONOCHROME2", Kind::MultiFrame, [] { return mrSlice(putUint16(DCM_SamplesPerPixel, 3)); }, 0,
	             DCM_SamplesPerPixel},
	        Case{"1 sample of RGB", Kind::MultiFrame, [] { return mrSlice(put(DCM_PhotometricInterpretation, "RGB")); }, 0,
	             DCM_SamplesPerPixel},
	        Case{"1 sample of YBR_FULL_422", Kind::MultiFrame,
	             [] { return mrSlice(put(DCM_PhotometricInterpretation, "YBR_FULL_422")); }, 0, DCM_SamplesPerPixel},
	        Case{"3 samples of PALETTE COLOR", Kind::MultiFrame,
	             [] {
		             return mrSlice([](DcmDataset& dataset) {
			             // PALETTE COLOR takes one sample per pixel, so declaring 3 is refused on
			             // Samples per Pixel.
			             dataset.putAndInsertUint16(DCM_SamplesPerPixel, 3);
			             dataset.putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR");
		             });
	             },
	             0, DCM_SamplesPerPixel},
	        Case{"secondary capture", Kind::Enhanced, [] { return secondaryCapture([](DcmDataset&) {}); }, 3, {}},
	        Case{"secondary capture of two billion frames", Kind::Enhanced,
	             [] { return secondaryCapture(put(DCM_NumberOfFrames, "2000000000")); }, 0, DCM_NumberOfFrames},
	        Case{"secondary capture of 4 frames", Kind::Enhanced,
	             [] { return secondaryCapture(put(DCM_NumberOfFrames, "4")); }, 0, DCM_NumberOfFrames},
	        Case{"QLab 2 x 3", Kind::QLab, [] { return qlab("2", "3"); }, 6, {}},
	        Case{"QLab 3 x 3", Kind::QLab, [] { return qlab("3", "3"); }, 0, DCM_NumberOfFrames},
	        // 65536 x 65536 overflows a 32-bit frame index.
	        Case{"QLab 65536 x 65536", Kind::QLab, [] { return qlab("65536", "65536"); }, 0, DCM_NumberOfFrames},
	        Case{"QLab 2000000000 x 2000000000", Kind::QLab, [] { return qlab("2000000000", "2000000000"); }, 0,
	             DCM_NumberOfFrames}));

	// If frames were rounded up to whole bytes, a 25-bit frame would take 4 bytes, and 3 frames
	// would need 12 bytes and be refused. Counting in bits, 3 frames need 75 of the 80 bits that
	// 10 bytes hold, while 4 frames need 100.
	TEST(FrameCount, OneBitFramesAreCountedInBits)
	{
		// 3 frames of 5 x 5 take 75 bits: 10 bytes hold them, 4 frames (100 bits) they do not.
		for (auto const& [declared, listed] : {std::pair{"3", 3}, std::pair{"4", 0}})
		{
			SCOPED_TRACE(declared);
			PixelTest::PixelSpec spec{5, 5, 1, 1, {}, false, "MONOCHROME2", {}, {}};
			// Only the byte count matters here; the fill value 0x5A is never checked.
			auto dataset = PixelTest::makePixelDataset(spec, std::vector<std::uint8_t>(10, 0x5A));
			dataset->putAndInsertString(DCM_SOPClassUID, UID_MultiframeSingleBitSecondaryCaptureImageStorage);
			dataset->putAndInsertString(DCM_NumberOfFrames, declared);
			MultiFrameImageIOD iod(*dataset, UID_MultiframeSingleBitSecondaryCaptureImageStorage);
			EXPECT_EQ(static_cast<int>(iod.loadFrames().size()), listed);
		}
	}

	TEST(FrameCount, EncapsulatedDataHoldAtMostOneFramePerFragment)
	{
		// Registers the RLE encoder so that chooseRepresentation below can encode the slice.
		DcmRLEEncoderRegistration::registerCodecs();
		SeriesSpec spec = SeriesSpec::mr(4, 4, 1);
		for (auto const& [declared, listed] : {std::pair{"1", 1}, std::pair{"2", 0}, std::pair{"2000000000", 0}})
		{
			SCOPED_TRACE(declared);
			std::unique_ptr<DcmDataset> dataset = TestSupport::makeSliceDataset(spec, 0);
			// Encodes the one 4 x 4 slice as RLE Lossless. Removing the other representations
			// leaves only the encapsulated form, so the frame bound must come from the fragments
			// rather than from a native copy.
			ASSERT_TRUE(dataset->chooseRepresentation(EXS_RLELossless, nullptr).good());
			dataset->removeAllButCurrentRepresentations();
			// Declared after encoding, so the encoded data still hold one frame. Declaring 2
			// frames, or two billion, exceeds that and is refused.
			dataset->putAndInsertString(DCM_NumberOfFrames, declared);
			MultiFrameImageIOD iod(*dataset, UID_MRImageStorage);
			iod.sourcePath = source;
			TestSupport::RecordedErrors recorded(iod);
			EXPECT_EQ(static_cast<int>(iod.loadFrames().size()), listed);
			// Exactly one Failure for a refused count, and none when the declared count is listed.
			EXPECT_EQ(recorded.count(Error::Failure), listed > 0 ? 0u : 1u) << ::testing::PrintToString(recorded.messages());
		}
	}

	TEST(FrameCount, AFileWhosePixelDataAreTooShortIsLeftOutOfItsSeries)
	{
		// Five CT slices, the middle one with half its Pixel Data: the others still stack.
		SeriesSpec spec = SeriesSpec::ct(8, 8, 5);
		spec.seedUids(17);
		std::vector<std::shared_ptr<DcmDataset>> datasets = LoaderTest::datasetsOf(spec);
		// The bytes of slice index 2, cut to half their length below, so only the middle file is
		// short.
		std::vector<std::uint8_t> half = TestSupport::pixelBytes(spec, {2});
		half.resize(half.size() / 2);
		datasets[2]->putAndInsertUint8Array(DCM_PixelData, half.data(), static_cast<unsigned long>(half.size()));
		// Each name is the prefix of its file's messages; "s2: " is looked for below.
		std::vector<std::string> const names{"s0", "s1", "s2", "s3", "s4"};

		DicomLoader loader(datasets, nullptr, names);
		LoaderTest::Errors errors(loader);
		auto sets = loader.loadImages();
		// Counts slices across all returned sets, so the test passes whether the four good slices
		// form one set or several.
		int images = 0;
		for (auto const& set : sets)
		{
			ASSERT_TRUE(set);
			for (int i = 0; i < set->size(); ++i)
			{
				ImageDescriptor const descriptor = set->get(i)->descriptor();
				// Width 8 confirms that every listed image is one of the 8 x 8 CT slices.
				EXPECT_EQ(descriptor.width, 8);
				images += descriptor.slices;
			}
		}
		EXPECT_EQ(images, 4) << errors.describe();
		bool named = false;
		for (Error const& e : errors.errors)
			named = named || (e.type == Error::Failure && e.message.rfind("s2: ", 0) == 0);
		EXPECT_TRUE(named) << errors.describe();
	}

	// pydicom's badVR.dcm: an RT Dose whose Number of Frames reads "1A" while Pixel Data holds 15
	// frames of 10 x 10. DCMTK reads the value as 1; the one frame loaded must not pass unsaid.
	TEST(FrameCount, AnUnreadableCountOfARealFileIsToldWithWhatWasLoaded)
	{
		std::filesystem::path const file = TestSupport::pydicomTestFile("badVR.dcm");
		// An empty path means the pydicom test file was not found, and the test stops with that
		// message.
		ASSERT_FALSE(file.empty()) << "pydicom's test files are missing";
		DicomLoader loader(file.string());
		LoaderTest::Errors errors(loader);
		auto sets = loader.loadImages();
		// Despite the unreadable count, one set with one image of one slice is loaded.
		ASSERT_EQ(sets.size(), 1u) << errors.describe();
		ASSERT_EQ(sets[0]->size(), 1);
		EXPECT_EQ(sets[0]->get(0)->descriptor().slices, 1);
		// Only errors tagged Number of Frames are checked; others, if any, are ignored.
		std::vector<Error> const told = errors.withTag(TagProxy(DCM_NumberOfFrames));
		ASSERT_EQ(told.size(), 1u) << errors.describe();
		// A Warning rather than a Failure, since the image is still loaded.
		EXPECT_EQ(told[0].type, Error::Warning);
		EXPECT_EQ(told[0].message,
		          file.string() + ": Number of Frames \"1A\" is not a whole number above 0; 1 frame loaded of the 15 that Pixel Data holds");
	}
}
