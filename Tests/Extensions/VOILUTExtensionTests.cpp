/*
 * Drives the VOI LUT DICOM extension through loading and saving and checks what each leaves
 * behind. Loads compare the resulting DisplayOptions2d component (window, level, presets, invert,
 * LUT transfer function) and the errors or log lines raised. Saves check the window elements
 * written back into the dataset. Datasets are built in memory by the test support helpers, apart
 * from one real file. Each case creates a fresh extension and image set, so no state carries over
 * between cases.
 */
#include "ExtensionTestFrames.h"

#include <Dicom/DicomImagePixel.h>
#include <Dicom/DicomTypes.h>
#include <Dicom/EnhancedMultiFrameImageIOD.h>
#include <Dicom/VOILUTExtension.h>

#include <Host/Lib/DisplayOptions2d.h>
#include <Host/Lib/LazyInstantiatedDataComponent.h>
#include <Host/Lib/TransferFunction.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::ExtensionTest;
using Dicom::VOILUTExtension;
using Preset = DisplayOptions2d::WindowLevelPreset;

namespace
{
	// Looks the display component up without creating it, so a null result shows that the
	// extension never attached one.
	DisplayOptions2d const* displayOf(SharedImageSet const& set)
	{
		return LazyInstantiatedDataComponent<DisplayOptions2d, Data>::find(set);
	}

	/// A one-slice CT dataset of the given sign and rescale, plus whatever `extra` adds.
	IodOver ctSlice(bool isSigned, double slope, double intercept, std::function<void(DcmDataset&)> extra = {})
	{
		// Builds a single 4×4 CT slice from the support spec, then overrides only sign and
		// rescale.
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 1);
		spec.isSigned = isSigned;
		spec.rescaleSlope = slope;
		spec.rescaleIntercept = intercept;
		// The spec's hook also receives a slice index; the wrapper drops it because only slice 0
		// is ever built here.
		if (extra)
			spec.extra = [extra](DcmDataset& dataset, int) { extra(dataset); };
		return IodOver(TestSupport::makeSliceDataset(spec, 0));
	}

	// Appends a new VOI LUT Sequence item holding the given descriptor and data. ASSERT_TRUE can
	// only return from this void helper, so the calling test carries on after a failure.
	void addLut(DcmItem& item, std::vector<Uint16> const& descriptor, std::vector<Uint16> const& data)
	{
		DcmItem* lut = nullptr;
		// Position -2 makes DCMTK append a fresh item rather than reuse an existing one.
		ASSERT_TRUE(item.findOrCreateSequenceItem(DCM_VOILUTSequence, lut, -2).good());
		ASSERT_TRUE(lut->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor.data(), descriptor.size()).good());
		ASSERT_TRUE(lut->putAndInsertUint16Array(DCM_LUTData, data.data(), data.size()).good());
	}

	// An image set of one 4×4 single-slice Short image; `channels` lets save tests build a colour
	// image.
	std::unique_ptr<SharedImageSet> oneImage(int channels = 1)
	{
		return imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4, 1, channels));
	}

	// Reads the VOI LUT module straight from the dataset and applies it against the IOD's image
	// pixel module. The boolean is what load returns, true when a window was applied.
	bool applyModule(VOILUTExtension const& extension, IodOver& target, SharedImageSet& set)
	{
		return extension.load(VOILUTExtension::VOILUT(*target.dataset, false), set, target.iod->imagePixel);
	}
}

TEST(VOILUTExtension, LutSetsWindowFromItsFirstMappedValue)
{
	// A ramp of 4096 entries stepping by 16, so entry i holds 16·i and the largest is 65520.
	std::vector<Uint16> data(4096);
	for (std::size_t i = 0; i < data.size(); ++i)
		data[i] = static_cast<Uint16>(i * 16);

	struct Case
	{
		bool isSigned;
		double slope;
		double intercept;
		double level;
	};
	// The descriptor's 64512 is -1024 whenever the data or the rescale are signed.
	for (Case const& c : {Case{true, 1.0, 0.0, -1024 + 2048}, Case{false, 1.0, 0.0, 64512 + 2048},
	                      Case{false, 1.0, -1024.0, -1024 + 2048}, Case{false, -1.0, 0.0, -1024 + 2048}})
	{
		SCOPED_TRACE(testing::Message() << "signed " << c.isSigned << " slope " << c.slope << " intercept " << c.intercept);
		// The descriptor is {entry count, first mapped value, bits per entry}, here 4096 entries
		// starting at 64512 with 12 bits.
		IodOver target = ctSlice(c.isSigned, c.slope, c.intercept, [&](DcmDataset& d) { addLut(d, {4096, 64512, 12}, data); });
		auto set = oneImage();
		VOILUTExtension extension;
		Errors errors(extension);

		EXPECT_TRUE(applyModule(extension, target, *set));

		DisplayOptions2d const* display = displayOf(*set);
		ASSERT_NE(display, nullptr);
		// The window spans all 4096 entries, and the level is the first mapped value plus half of
		// that, e.g. -1024 + 2048 = 1024 for the signed cases.
		EXPECT_EQ(display->window(), 4096);
		EXPECT_EQ(display->level(), c.level);
		ASSERT_EQ(display->presets().size(), 1u);
		// A single preset mirrors the LUT's own window.
		EXPECT_EQ(display->presets()[0], (Preset{"DICOM LUT Windowing", 4096, c.level}));
		EXPECT_EQ(display->transferFunction().presetName(), "DICOM LUT");
		SharedImage const* lut = display->transferFunction().lut();
		ASSERT_NE(lut, nullptr);
		EXPECT_EQ(lut->descriptor().width, 4096);
		EXPECT_EQ(lut->descriptor().channels, 4);
		// Largest entry 65520 needs no scaling: entry 100 holds 1600 / 65535 in RGB and 1 in alpha.
		auto const* values = dynamic_cast<TypedImage<float> const*>(lut->mem());
		ASSERT_NE(values, nullptr);
		EXPECT_FLOAT_EQ(values->value(4 * 100), 1600.0f / 65535.0f);
		EXPECT_FLOAT_EQ(values->value(4 * 100 + 2), 1600.0f / 65535.0f);
		// Only the alpha channel is constant; all three colour channels carry the same normalised
		// entry.
		EXPECT_EQ(values->value(4 * 100 + 3), 1.0f);
		// The original transfer function is kept equal to the loaded one.
		EXPECT_EQ(display->originalTransferFunction(), display->transferFunction());
		EXPECT_TRUE(errors.errors.empty()) << errors.describe();
	}
}

// With 8 bits and 256 entries, each entry i holds i.
TEST(VOILUTExtension, SmallTablesAreScaledToTheFullRange)
{
	// Largest entry 255: scaled by 65536 / 256 = 256, so 255 becomes 65280 / 65535.
	std::vector<Uint16> data(256);
	for (std::size_t i = 0; i < data.size(); ++i)
		data[i] = static_cast<Uint16>(i);
	// Descriptor {256, 0, 8}: 256 entries, starting at 0.
	IodOver target = ctSlice(false, 1.0, 0.0, [&](DcmDataset& d) { addLut(d, {256, 0, 8}, data); });
	auto set = oneImage();
	VOILUTExtension extension;
	ASSERT_TRUE(applyModule(extension, target, *set));
	auto const* values = dynamic_cast<TypedImage<float> const*>(displayOf(*set)->transferFunction().lut()->mem());
	ASSERT_NE(values, nullptr);
	EXPECT_FLOAT_EQ(values->value(4 * 255), 65280.0f / 65535.0f);
	// Level is first value 0 plus 256 / 2 = 128.
	EXPECT_EQ(displayOf(*set)->level(), 128);
}

TEST(VOILUTExtension, FullSizeTableIsResampledTo8192Entries)
{
	struct Case
	{
		char const* name;
		std::function<Uint16(std::size_t)> entry;
		bool accuracyWarning;
	};
	// A ramp resamples with little error, while a comb alternating 0 and 65535 cannot survive
	// downsampling and must trigger the warning.
	for (Case const& c : {Case{"ramp", [](std::size_t i) { return static_cast<Uint16>(i); }, false},
	                      Case{"comb", [](std::size_t i) { return static_cast<Uint16>(i % 2 ? 65535 : 0); }, true}})
	{
		SCOPED_TRACE(c.name);
		std::vector<Uint16> data(65536);
		for (std::size_t i = 0; i < data.size(); ++i)
			data[i] = c.entry(i);
		// A descriptor count of 0 stands for 65536 entries.
		IodOver target = ctSlice(false, 1.0, 0.0, [&](DcmDataset& d) { addLut(d, {0, 0, 16}, data); });
		auto set = oneImage();
		VOILUTExtension extension;
		CapturingLogSink log;

		ASSERT_TRUE(applyModule(extension, target, *set));

		DisplayOptions2d const* display = displayOf(*set);
		// After resampling, the window is the new entry count 8192 and the level 0 + 8192 / 2.
		EXPECT_EQ(display->window(), 8192);
		EXPECT_EQ(display->level(), 4096);
		EXPECT_EQ(display->transferFunction().lut()->descriptor().width, VOILUTExtension::maxLutEntries);
		// The warning has to come from the "DICOM" log category.
		bool const warned = log.contains(Log::Warn, "DICOM", "Accuracy loss from LUT downsampling");
		EXPECT_EQ(warned, c.accuracyWarning);
		// Counts "Maximum difference: …, average …" detail lines; exactly one is expected
		// alongside a warning and none otherwise.
		int details = 0;
		for (auto const& entry : log.entries())
			details += entry.category == "DICOM" && entry.message.rfind("Maximum difference: ", 0) == 0 &&
			           entry.message.find(", average ") != std::string::npos;
		EXPECT_EQ(details, c.accuracyWarning ? 1 : 0);
	}
}

TEST(VOILUTExtension, InvalidLutFallsBackToWindowPairs)
{
	// 100 data values for a descriptor of 4096: the sequence is unusable, the pairs apply.
	IodOver target = ctSlice(true, 1.0, 0.0, [](DcmDataset& d) {
		// Every one of the 100 entries is 7, far short of the 4096 the descriptor declares.
		addLut(d, {4096, 0, 12}, std::vector<Uint16>(100, 7));
		d.putAndInsertString(DCM_WindowCenter, "40");
		d.putAndInsertString(DCM_WindowWidth, "400");
		d.putAndInsertString(DCM_VOILUTFunction, "LINEAR_EXACT");
	});
	auto set = oneImage();
	VOILUTExtension extension;
	Errors errors(extension);
	// Load still reports success because the window pairs were applied, and no error is raised for
	// the unusable sequence.
	EXPECT_TRUE(applyModule(extension, target, *set));
	EXPECT_EQ(displayOf(*set)->window(), 400);
	EXPECT_EQ(displayOf(*set)->level(), 40);
	EXPECT_FALSE(displayOf(*set)->transferFunction().hasLUT());
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
}

// Covers the two ways an item can be half filled: a descriptor with no data, and data with no
// descriptor.
TEST(VOILUTExtension, LutItemWithoutDataFailsTheLoad)
{
	// A lone descriptor leaves the item valid (absent elements do not count), so the table is
	// read and its absence escapes as the accessor's error, which the loader reports.
	IodOver withoutData = ctSlice(true, 1.0, 0.0, [](DcmDataset& d) {
		DcmItem* lut = nullptr;
		d.findOrCreateSequenceItem(DCM_VOILUTSequence, lut, -2);
		Uint16 const descriptor[] = {16, 0, 8};
		lut->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor, 3);
	});
	auto set = oneImage();
	VOILUTExtension extension;
	// The exception escapes load itself rather than being turned into a false return.
	EXPECT_THROW(applyModule(extension, withoutData, *set), Dicom::value_error);

	// Data without a descriptor cannot be valid: the sequence is not usable and nothing applies.
	IodOver withoutDescriptor = ctSlice(true, 1.0, 0.0, [](DcmDataset& d) {
		DcmItem* lut = nullptr;
		d.findOrCreateSequenceItem(DCM_VOILUTSequence, lut, -2);
		std::vector<Uint16> const data(16, 1);
		lut->putAndInsertUint16Array(DCM_LUTData, data.data(), data.size());
	});
	// Here load returns false and no LUT is set.
	EXPECT_FALSE(applyModule(extension, withoutDescriptor, *set));
	EXPECT_FALSE(displayOf(*set)->transferFunction().hasLUT());
}

TEST(VOILUTExtension, WindowPairsBecomePresets)
{
	struct Case
	{
		char const* name;
		char const* centers;
		char const* widths;
		char const* function;        // null: not written ("LINEAR" by default)
		char const* explanations;    // null: not written
		std::vector<Preset> presets;
		std::vector<std::string> errors;
	};
	// LINEAR shifts a pair to width − 1 and center − 0.5 (400/40 → 399/39.5), and LINEAR_EXACT
	// keeps it as is. SIGMOID is reported and then treated like LINEAR_EXACT. Only min(centers,
	// widths) pairs load. Explanations name the presets in order, and pairs past the last
	// explanation get a numbered name such as "DICOM Preset #1". Widths below 1 become 1.
	std::vector<Case> const cases{
	    {"linear by default", "40", "400", nullptr, nullptr, {{"DICOM Preset #0", 399, 39.5}}, {}},
	    {"linear", "40", "400", "LINEAR", nullptr, {{"DICOM Preset #0", 399, 39.5}}, {}},
	    {"linear exact", "40", "400", "LINEAR_EXACT", nullptr, {{"DICOM Preset #0", 400, 40}}, {}},
	    {"sigmoid", "40", "400", "SIGMOID", nullptr, {{"DICOM Preset #0", 400, 40}},
	     {"SIGMOID is not a supported VOI LUT Function."}},
	    {"fewer widths", "40\\400", "400", "LINEAR_EXACT", nullptr, {{"DICOM Preset #0", 400, 40}},
	     {"Inconsistent number of window center/widths in VOI LUT. Only 1 window center/widths pairs will be loaded "
	      "instead of 2."}},
	    {"one explanation", "40\\300", "400\\1500", "LINEAR_EXACT", "BRAIN",
	     {{"BRAIN", 400, 40}, {"DICOM Preset #1", 1500, 300}}, {}},
	    {"narrow", "40", "0.5", "LINEAR_EXACT", nullptr, {{"DICOM Preset #0", 1, 40}},
	     {"Window Width smaller than 1 are not supported and will be clamped to 1."}},
	    // The clamping check looks at the widths before the LINEAR adjustment: 1.5 passes, then
	    // becomes 0.5 and is clamped silently.
	    {"narrow after linear", "40", "1.5", "LINEAR", nullptr, {{"DICOM Preset #0", 1, 39.5}}, {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		IodOver target = ctSlice(true, 1.0, 0.0, [&](DcmDataset& d) {
			d.putAndInsertString(DCM_WindowCenter, c.centers);
			d.putAndInsertString(DCM_WindowWidth, c.widths);
			if (c.function)
				d.putAndInsertString(DCM_VOILUTFunction, c.function);
			if (c.explanations)
				d.putAndInsertString(DCM_WindowCenterWidthExplanation, c.explanations);
		});
		auto set = oneImage();
		VOILUTExtension extension;
		Errors errors(extension);

		EXPECT_TRUE(applyModule(extension, target, *set));

		DisplayOptions2d const* display = displayOf(*set);
		// The first preset also becomes the active window and level.
		EXPECT_EQ(display->presets(), c.presets);
		EXPECT_EQ(display->window(), c.presets[0].window);
		EXPECT_EQ(display->level(), c.presets[0].level);
		EXPECT_FALSE(display->transferFunction().hasLUT());
		// Every problem found here is a Minor error tied to no tag.
		ASSERT_EQ(errors.errors.size(), c.errors.size()) << errors.describe();
		for (std::size_t i = 0; i < c.errors.size(); ++i)
		{
			EXPECT_EQ(errors.errors[i].message, c.errors[i]);
			EXPECT_EQ(errors.errors[i].type, Dicom::Error::Minor);
			EXPECT_EQ(errors.errors[i].tag, Dicom::TagProxy());
		}
	}
}

TEST(VOILUTExtension, LutWinsOverWindowPairsWhichStayPresets)
{
	std::vector<Uint16> data(1024, 512);
	IodOver target = ctSlice(false, 1.0, 0.0, [&](DcmDataset& d) {
		// Descriptor {1024, 100, 10}: the LUT window is 1024 wide starting at 100.
		addLut(d, {1024, 100, 10}, data);
		d.putAndInsertString(DCM_WindowCenter, "40");
		d.putAndInsertString(DCM_WindowWidth, "400");
		d.putAndInsertString(DCM_VOILUTFunction, "LINEAR_EXACT");
	});
	auto set = oneImage();
	VOILUTExtension extension;
	Errors errors(extension);

	EXPECT_TRUE(applyModule(extension, target, *set));

	DisplayOptions2d const* display = displayOf(*set);
	EXPECT_EQ(display->window(), 1024);
	// The level is the first mapped value plus half the entry count: 100 + 1024 / 2 = 612.
	EXPECT_EQ(display->level(), 100 + 512);
	// The LUT preset comes first and the window pairs follow it as presets, still unapplied.
	EXPECT_EQ(display->presets(), (std::vector<Preset>{{"DICOM LUT Windowing", 1024, 612}, {"DICOM Preset #0", 400, 40}}));
	// The clash is reported once, as a Minor NonStandardData error tagged with LUT Data.
	ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
	EXPECT_EQ(errors.errors[0].code, Dicom::Error::NonStandardData);
	EXPECT_EQ(errors.errors[0].type, Dicom::Error::Minor);
	EXPECT_EQ(errors.errors[0].tag, Dicom::TagProxy(DCM_LUTData));
	EXPECT_EQ(errors.errors[0].message,
	          "Found both LUT Sequence and Window Center/Width definition in DICOM VOI LUT module. Only the LUT Sequence "
	          "will be used and Center/Width are added as presets.");
}

TEST(VOILUTExtension, Monochrome1InvertsEvenWithoutWindows)
{
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 1);
	spec.photometric = "MONOCHROME1";
	IodOver target(TestSupport::makeSliceDataset(spec, 0));
	auto set = oneImage();
	VOILUTExtension extension;
	// With no window, load returns false, yet a display component is still created to carry the
	// inversion.
	EXPECT_FALSE(applyModule(extension, target, *set));
	ASSERT_NE(displayOf(*set), nullptr);
	EXPECT_TRUE(displayOf(*set)->invert());

	// An image set with no images gets no display component at all, even for MONOCHROME1.
	auto empty = std::make_unique<SharedImageSet>();
	EXPECT_FALSE(applyModule(extension, target, *empty));
	EXPECT_EQ(displayOf(*empty), nullptr);
}

TEST(VOILUTExtension, PlainSeriesTakesTheModuleOfTheMiddleSliceOfImageZero)
{
	// An even and an odd slice count both pick slice 10, since 20 / 2 and 21 / 2 both give 10
	// under integer division.
	for (int slices : {20, 21})
	{
		SCOPED_TRACE(slices);
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, slices);
		spec.extra = [](DcmDataset& d, int slice) {
			d.putAndInsertString(DCM_WindowCenter, std::to_string(100 + slice).c_str());
			d.putAndInsertString(DCM_WindowWidth, "400");
			d.putAndInsertString(DCM_VOILUTFunction, "LINEAR_EXACT");
		};
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (int k = 0; k < slices; ++k)
			datasets.push_back(TestSupport::makeSliceDataset(spec, k));

		// loadWith runs the full series loader with this extension, so slice selection is up to
		// the loader path rather than the test.
		Loaded loaded = loadWith(std::make_unique<VOILUTExtension>(), datasets);

		ASSERT_EQ(loaded.sets.size(), 1u);
		ASSERT_EQ(loaded.sets[0]->get(0)->descriptor().slices, slices);
		DisplayOptions2d const* display = displayOf(*loaded.sets[0]);
		ASSERT_NE(display, nullptr);
		// Slice k carries center 100 + k, so 110 shows that slice 10 was used, and the single
		// preset shows that no other slice added one.
		EXPECT_EQ(display->level(), 110);
		EXPECT_EQ(display->presets().size(), 1u);
	}
}

TEST(VOILUTExtension, UnusedHighBitsGiveAWindowOverTheStoredRange)
{
	struct Case
	{
		bool isSigned;
		bool withWindow;
		double window;
		double level;
	};
	// With 12 stored bits, unsigned data spans 0–4095 (window 4096, level 2048) and signed data
	// spans -2048–2047 (level 0). A window pair in the data replaces the derived one.
	for (Case const& c : {Case{false, false, 4096, 2048}, Case{true, false, 4096, 0}, Case{false, true, 400, 40}})
	{
		SCOPED_TRACE(testing::Message() << "signed " << c.isSigned << " window " << c.withWindow);
		TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 1);
		spec.bitsStored = 12;
		spec.isSigned = c.isSigned;
		spec.extra = [&](DcmDataset& d, int) {
			if (!c.withWindow)
				return;
			d.putAndInsertString(DCM_WindowCenter, "40");
			d.putAndInsertString(DCM_WindowWidth, "400");
			d.putAndInsertString(DCM_VOILUTFunction, "LINEAR_EXACT");
		};
		Loaded loaded = loadWith(std::make_unique<VOILUTExtension>(), {TestSupport::makeSliceDataset(spec, 0)});
		ASSERT_EQ(loaded.sets.size(), 1u);
		DisplayOptions2d const* display = displayOf(*loaded.sets[0]);
		ASSERT_NE(display, nullptr);
		EXPECT_EQ(display->window(), c.window);
		EXPECT_EQ(display->level(), c.level);
		// The range of the bits is no window of the data: a writer leaves it out.
		EXPECT_EQ(display->windowChosen(), c.withWindow);
	}
}

TEST(VOILUTExtension, RealFileGivesStoredBitsThenItsTwoNamedWindows)
{
	std::filesystem::path const file = TestSupport::nibabelDataDir() / "slicethickness_empty_string.dcm";
	// Skips the test when the sample file is missing.
	TESSARON_REQUIRE_FILE(file);
	IodOver target(readDataset(file));
	ASSERT_NE(target.iod, nullptr);
	auto set = imageSet(ImageDescriptor(ImageDescriptor::UShort, 384, 384));
	VOILUTExtension extension;
	Errors errors(extension);
	CapturingLogSink log;

	// Loads through the frame accessor for image 0, frame 0, the same route the loader uses.
	extension.load(frameAt(*target.iod, 0, 0), *set);

	// 12 of 16 bits give 4096 / 2048 first; the module's pairs (LINEAR by default) replace it.
	DisplayOptions2d const* display = displayOf(*set);
	ASSERT_NE(display, nullptr);
	// Both presets share the same values and only their explanation names differ.
	EXPECT_EQ(display->window(), 433);
	EXPECT_EQ(display->level(), 182.5);
	EXPECT_EQ(display->presets(), (std::vector<Preset>{{"WINDOW1", 433, 182.5}, {"WINDOW2", 433, 182.5}}));
	EXPECT_FALSE(display->invert());
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
}

TEST(VOILUTExtension, EnhancedObjectsUseSharedThenMiddlePerFrameGroup)
{
	TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(4, 4, 5);
	// The shared group gives every frame 400/40.
	spec.sharedExtra = [](DcmItem& group) {
		DcmItem& voi = TestSupport::appendItem(group, DCM_FrameVOILUTSequence);
		voi.putAndInsertString(DCM_WindowCenter, "40");
		voi.putAndInsertString(DCM_WindowWidth, "400");
		voi.putAndInsertString(DCM_VOILUTFunction, "LINEAR_EXACT");
	};
	// Each frame's own group carries center 1000 + frame and the explanation FRAMEk.
	spec.perFrameExtra = [](DcmItem& group, int frame) {
		DcmItem& voi = TestSupport::appendItem(group, DCM_FrameVOILUTSequence);
		voi.putAndInsertString(DCM_WindowCenter, std::to_string(1000 + frame).c_str());
		voi.putAndInsertString(DCM_WindowWidth, "2000");
		voi.putAndInsertString(DCM_WindowCenterWidthExplanation, ("FRAME" + std::to_string(frame)).c_str());
		voi.putAndInsertString(DCM_VOILUTFunction, "LINEAR_EXACT");
	};
	IodOver target(TestSupport::makeMultiFrameDataset(spec));
	ASSERT_NE(dynamic_cast<Dicom::EnhancedMultiFrameImageIOD*>(target.iod.get()), nullptr);
	auto set = imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4, 5));
	VOILUTExtension extension;
	Errors errors(extension);

	// Load runs once per frame, yet only one per-frame group is read: the middle frame, 5 / 2 = 2.
	for (int frame = 0; frame < 5; ++frame)
		extension.load(frameAt(*target.iod, 0, frame, frame), *set);

	DisplayOptions2d const* display = displayOf(*set);
	ASSERT_NE(display, nullptr);
	// The shared pair comes first as an unnamed preset, then FRAME2 follows, and FRAME2 becomes
	// the active window.
	EXPECT_EQ(display->presets(), (std::vector<Preset>{{"DICOM Preset #0", 400, 40}, {"FRAME2", 2000, 1002}}));
	EXPECT_EQ(display->window(), 2000);
	EXPECT_EQ(display->level(), 1002);
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
}

// Only a window someone chose (loaded from the data or set) is written, and only for a
// monochrome image: the display default and the stored-bits range are not windows of the data.
TEST(VOILUTExtension, SavesAChosenWindowOfAMonochromeImageAsLinearExact)
{
	enum class Window
	{
		Set,
		Default,
		Derived
	};
	struct Case
	{
		char const* name;
		int channels;
		bool invert;
		Window window;
		Dicom::PhotometricInterpretation photometric;
		bool written;
	};
	using PI = Dicom::PhotometricInterpretation;
	// Only the first two cases write. Inversion still switches the photometric interpretation to
	// MONOCHROME1 when no window is written, while a three-channel image keeps MONOCHROME2 even
	// when inverted.
	for (Case const& c : {Case{"inverted", 1, true, Window::Set, PI::Monochrome1, true},
	                      Case{"plain", 1, false, Window::Set, PI::Monochrome2, true},
	                      Case{"colour", 3, true, Window::Set, PI::Monochrome2, false},
	                      Case{"default window", 1, false, Window::Default, PI::Monochrome2, false},
	                      Case{"inverted, default window", 1, true, Window::Default, PI::Monochrome1, false},
	                      Case{"stored-bits window", 1, false, Window::Derived, PI::Monochrome2, false}})
	{
		SCOPED_TRACE(c.name);
		IodOver target = ctSlice(true, 1.0, 0.0);
		auto set = oneImage(c.channels);
		// get creates the component; a window that is never set stays the display default.
		DisplayOptions2d& display = LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*set);
		if (c.window == Window::Set)
		{
			display.setWindow(350);
			display.setLevel(-20.5);
		}
		else if (c.window == Window::Derived)
			display.setDerivedWindow(4096, 2048);
		display.setInvert(c.invert);
		// Presets are never saved: no explanation element may appear.
		display.addWindowLevelPreset({"not written", 1, 2});

		// Saving writes into the dataset that the IOD was built over, so the checks read
		// target.dataset directly.
		VOILUTExtension().save(frameAt(*target.iod, 0, 0), *set);

		DcmDataset& d = *target.dataset;
		EXPECT_EQ(target.iod->imagePixel.PhotometricInterpretation.value(), c.photometric);
		EXPECT_FALSE(d.tagExists(DCM_WindowCenterWidthExplanation));
		if (!c.written)
		{
			EXPECT_FALSE(d.tagExists(DCM_WindowCenter));
			EXPECT_FALSE(d.tagExists(DCM_WindowWidth));
			EXPECT_FALSE(d.tagExists(DCM_VOILUTFunction));
			continue;
		}
		OFString text;
		EXPECT_TRUE(d.findAndGetOFStringArray(DCM_WindowCenter, text).good());
		// The level is written as the center and the window as the width, each in its shortest
		// decimal form.
		EXPECT_EQ(text, "-20.5");
		EXPECT_TRUE(d.findAndGetOFStringArray(DCM_WindowWidth, text).good());
		EXPECT_EQ(text, "350");
		EXPECT_TRUE(d.findAndGetOFStringArray(DCM_VOILUTFunction, text).good());
		EXPECT_EQ(text, "LINEAR_EXACT");
	}
}

TEST(VOILUTExtension, SavesNothingForSegmentationsOrSetsWithoutPixels)
{
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 1);
	// This SOP class yields a different IOD from the registry, and the writer adds no window to
	// it.
	spec.sopClassUid = "1.2.840.10008.5.1.4.1.1.66.4";
	auto dataset = std::shared_ptr<DcmDataset>(TestSupport::makeSliceDataset(spec, 0));
	auto iod = Dicom::IOD_Registry::createEmpty()->createLoaderIOD(*dataset, nullptr, "test");
	ASSERT_NE(iod, nullptr);
	auto set = oneImage();
	VOILUTExtension().save(frameAt(*iod, 0, 0), *set);
	EXPECT_FALSE(dataset->tagExists(DCM_WindowCenter));

	IodOver plain = ctSlice(true, 1.0, 0.0);
	// A set with no images has no pixels to describe, so nothing is written.
	SharedImageSet empty;
	VOILUTExtension().save(frameAt(*plain.iod, 0, 0), empty);
	EXPECT_FALSE(plain.dataset->tagExists(DCM_WindowCenter));
}

TEST(VOILUTExtension, EnhancedWriterGetsFrameVoiLutInTheSharedGroupOnce)
{
	IodOver target(TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::enhancedCT(4, 4, 2)));
	auto set = imageSet(ImageDescriptor(ImageDescriptor::Short, 4, 4, 2));
	// Only the width is set; the level keeps its default.
	LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*set).setWindow(80);
	VOILUTExtension extension;

	// Saving two frames must not append a second item to the shared group.
	extension.save(frameAt(*target.iod, 0, 0, 0), *set);
	extension.save(frameAt(*target.iod, 0, 1, 1), *set);

	DcmItem* shared = nullptr;
	ASSERT_TRUE(target.dataset->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
	DcmSequenceOfItems* frameVoi = nullptr;
	ASSERT_TRUE(shared->findAndGetSequence(DCM_FrameVOILUTSequence, frameVoi).good());
	ASSERT_EQ(frameVoi->card(), 1u);
	OFString text;
	EXPECT_TRUE(frameVoi->getItem(0)->findAndGetOFStringArray(DCM_WindowWidth, text).good());
	EXPECT_EQ(text, "80");
	// Enhanced objects hold the window inside the functional group, never at the top level.
	EXPECT_FALSE(target.dataset->tagExists(DCM_WindowWidth));

	// The enhanced classes require a window of monochrome frames: without a chosen one it spans
	// the written values (real values -1024 to 1020 here, stored 0 to 2044 with shift 1024).
	IodOver unchosen(TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::enhancedCT(4, 4, 2)));
	ImageDescriptor shifted(ImageDescriptor::Short, 4, 4, 2);
	// 32 values from 0 to 2044 are stored; with shift 1024, the real values run from -1024 to
	// 1020.
	shifted.shift = 1024;
	auto plain = imageSet(shifted);
	for (std::size_t i = 0; i < shifted.valueCount(); ++i)
		plain->mem(0)->setValueDouble(i, static_cast<double>(i) * 2044.0 / 31.0);
	extension.save(frameAt(*unchosen.iod, 0, 0, 0), *plain);
	ASSERT_TRUE(unchosen.dataset->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
	ASSERT_TRUE(shared->findAndGetSequence(DCM_FrameVOILUTSequence, frameVoi).good());
	EXPECT_TRUE(frameVoi->getItem(0)->findAndGetOFStringArray(DCM_WindowWidth, text).good());
	EXPECT_EQ(text, "2044");
	EXPECT_TRUE(frameVoi->getItem(0)->findAndGetOFStringArray(DCM_WindowCenter, text).good());
	// The width is 1020 − (−1024) = 2044 and the center (−1024 + 1020) / 2 = −2.
	EXPECT_EQ(text, "-2");
	EXPECT_TRUE(frameVoi->getItem(0)->findAndGetOFStringArray(DCM_VOILUTFunction, text).good());
	EXPECT_EQ(text, "LINEAR_EXACT");

	// Colour frames take no window, and no empty item is left behind.
	IodOver colour(TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::enhancedCT(4, 4, 2)));
	auto rgb = imageSet(ImageDescriptor(ImageDescriptor::UByte, 4, 4, 2, 3));
	LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*rgb).setWindow(80);
	// A set window is not written for three-channel frames.
	extension.save(frameAt(*colour.iod, 0, 0, 0), *rgb);
	ASSERT_TRUE(colour.dataset->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
	EXPECT_FALSE(shared->tagExists(DCM_FrameVOILUTSequence));

	// Without a shared item there is nowhere to write: the writer reports the failure.
	auto withoutShared = TestSupport::makeMultiFrameDataset(TestSupport::MultiFrameSpec::enhancedCT(4, 4, 2));
	// Removing the shared group leaves the writer with no item to fill.
	withoutShared->findAndDeleteElement(DCM_SharedFunctionalGroupsSequence);
	IodOver bare(std::move(withoutShared));
	ASSERT_NE(bare.iod, nullptr);
	// The failure surfaces as std::out_of_range from save.
	EXPECT_THROW(extension.save(frameAt(*bare.iod, 0, 0, 0), *set), std::out_of_range);
}
