/*
 * Tests how DICOM overlay groups are read, decoded into one-bit bitmaps and attached to image
 * sets. A dataset is filled by addOverlay and wrapped in a DatasetModuleList. OverlayPlane then
 * picks out the complete even groups, and each overlay's convertToImage unpacks 16-bit words into
 * an unsigned-char image. OverlayPlane::load places the decoded bitmaps in an OverlayDataComponent
 * keyed by image index and frame. Later tests run the same path through OverlayExtension on single
 * frames, whole series and multi-frame objects, checking warnings through Errors, the loader's
 * error list and the captured log. The component's accessors, assign, clone and merge-on-add
 * behaviour are tested on their own.
 */
#include "ExtensionTestFrames.h"

#include <Dicom/DicomModule.h>
#include <Dicom/DicomOverlayExtension.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Testing/CapturingLogSink.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Tessaron;
using namespace Tessaron::ExtensionTest;
using Dicom::OverlayDataComponent;
using Dicom::OverlayExtension;
using Dicom::OverlayPlane;

namespace
{
	// Describes one overlay group. The defaults give a complete 4 x 4 graphics overlay at origin
	// (1, 1) with one data word in which only pixel 0 is set. Each with* flag drops one element,
	// and an empty origin drops Overlay Origin, so a test can build a group that lacks exactly one
	// part.
	struct OverlaySpec
	{
		Uint16 group = 0x6000;
		int rows = 4;
		int columns = 4;
		std::vector<Sint16> origin{1, 1};
		std::vector<Uint16> words{0x0001};
		char const* type = "G";
		bool withRows = true;
		bool withColumns = true;
		bool withType = true;
		bool withData = true;
	};

	// Writes rows (0010), columns (0011), type (0040), origin (0050) and data (3000) into the
	// spec's group and stops at the first failed put. Because the helper returns void, ASSERT_TRUE
	// only leaves the helper; the calling test goes on.
	void addOverlay(DcmItem& item, OverlaySpec const& o)
	{
		// A default OFCondition is good, so leaving out rows still lets the later elements be
		// written.
		OFCondition result;
		if (o.withRows)
			result = item.putAndInsertUint16(DcmTag(o.group, 0x0010, EVR_US), static_cast<Uint16>(o.rows));
		if (result.good() && o.withColumns)
			result = item.putAndInsertUint16(DcmTag(o.group, 0x0011, EVR_US), static_cast<Uint16>(o.columns));
		if (result.good() && o.withType)
			result = item.putAndInsertString(DcmTag(o.group, 0x0040, EVR_CS), o.type);
		if (result.good() && !o.origin.empty())
			result = item.putAndInsertSint16Array(DcmTag(o.group, 0x0050, EVR_SS), o.origin.data(), o.origin.size());
		if (result.good() && o.withData)
			result = item.putAndInsertUint16Array(DcmTag(o.group, 0x3000, EVR_OW), o.words.data(), o.words.size());
		ASSERT_TRUE(result.good()) << result.text();
	}

	// Returns an empty vector unless the bitmap is an unsigned-char image, so a bitmap of the
	// wrong type fails the comparison that follows instead of being read wrongly.
	std::vector<int> pixelsOf(SharedImage const& image)
	{
		auto const* typed = dynamic_cast<TypedImage<unsigned char> const*>(image.mem());
		std::vector<int> values;
		if (!typed)
			return values;
		for (std::size_t i = 0; i < typed->descriptor().valueCount(); ++i)
			values.push_back(typed->value(i));
		return values;
	}

	// Reads through valueDouble, so it works for a MemImage of any pixel type.
	std::vector<int> pixelsOf(MemImage const& image)
	{
		std::vector<int> values;
		for (std::size_t i = 0; i < image.descriptor().valueCount(); ++i)
			values.push_back(static_cast<int>(image.valueDouble(i)));
		return values;
	}

	// Builds an expected bitmap: onesAt(9, {3, 8}) gives 0 0 0 1 0 0 0 0 1.
	std::vector<int> onesAt(std::size_t size, std::vector<std::size_t> const& ones)
	{
		std::vector<int> values(size, 0);
		for (std::size_t i : ones)
			values[i] = 1;
		return values;
	}

	// A single 4 x 4 frame, which matches the default OverlaySpec size.
	std::unique_ptr<SharedImageSet> oneImage() { return imageSet(ImageDescriptor(ImageDescriptor::UShort, 4, 4)); }
}

TEST(OverlayPlane, ReadsCompleteEvenGroupsInGroupOrder)
{
	DcmDataset dataset;
	addOverlay(dataset, {0x6002});
	addOverlay(dataset, {0x6001});    // odd groups are never overlays
	addOverlay(dataset, {0x601E});
	addOverlay(dataset, {0x6020});    // beyond the sixteen groups
	addOverlay(dataset, {0x6000});
	Dicom::DatasetModuleList list(dataset);

	OverlayPlane plane(list);

	std::vector<int> indices;
	for (auto const& overlay : plane.overlays)
		indices.push_back(overlay->index());
	// The index is (group - 0x6000) / 2: 0x601E gives 30 / 2 = 15. The result follows group order,
	// not insertion order, and 0x6001 and 0x6020 are dropped.
	EXPECT_EQ(indices, (std::vector<int>{0, 1, 15}));
}

TEST(OverlayPlane, OverlayNeedsAllFiveElements)
{
	struct Case
	{
		char const* name;
		OverlaySpec overlay;
		bool present;
	};
	// Each spec leaves out one element. oneOrigin shows that a single origin value still counts as
	// present.
	OverlaySpec noRows, noColumns, noType, noOrigin, noData, oneOrigin;
	noRows.withRows = false;
	noColumns.withColumns = false;
	noType.withType = false;
	noOrigin.origin.clear();
	noData.withData = false;
	oneOrigin.origin = {7};
	for (Case const& c : {Case{"complete", OverlaySpec{}, true}, Case{"no rows", noRows, false},
	                      Case{"no columns", noColumns, false}, Case{"no type", noType, false},
	                      Case{"no origin", noOrigin, false}, Case{"no data", noData, false},
	                      Case{"one origin value", oneOrigin, true}})
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		addOverlay(dataset, c.overlay);
		Dicom::DatasetModuleList list(dataset);
		OverlayPlane plane(list);
		EXPECT_EQ(plane.overlays.size(), c.present ? 1u : 0u);
	}
}

TEST(OverlayPlane, DecodesFramesLeastSignificantBitFirst)
{
	struct Case
	{
		char const* name;
		int rows;
		int columns;
		std::vector<Uint16> words;
		int frame;
		std::vector<int> pixels;    // empty: "Not enough overlay data"
	};
	// Bits are read least significant first, row by row, and frame f starts at bit f * rows *
	// columns. For example, 0x0108 sets bits 3 and 8, which are (row 1, col 0) and (row 2, col 2)
	// of a 3 x 3 frame. 5 x 4 needs 20 bits, so one word is too short. 512 x 512 is 262144 bits,
	// exactly 16384 words, so a frame 1 has no data.
	std::vector<Case> const cases{
	    {"bit 0 is pixel (0, 0)", 4, 4, {0x0001}, 0, onesAt(16, {0})},
	    {"bit 15 is pixel (3, 3)", 4, 4, {0x8000}, 0, onesAt(16, {15})},
	    {"frame 1 starts at word 1", 4, 4, {0x0000, 0x0003}, 1, onesAt(16, {0, 1})},
	    {"rows follow each other", 3, 3, {0x0108}, 0, onesAt(9, {3, 8})},
	    {"frame 1 of 3 x 3 starts at bit 9", 3, 3, {0x0200, 0x0000}, 1, onesAt(9, {0})},
	    {"5 x 4 needs two words", 5, 4, {0xFFFF}, 0, {}},
	    {"5 x 4 with two words", 5, 4, {0xFFFF, 0x000F}, 0, std::vector<int>(20, 1)},
	    {"512 x 512 frame 0", 512, 512, std::vector<Uint16>(16384, 0), 0, std::vector<int>(512 * 512, 0)},
	    {"512 x 512 frame 1", 512, 512, std::vector<Uint16>(16384, 0), 1, {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		OverlaySpec spec;
		spec.rows = c.rows;
		spec.columns = c.columns;
		spec.words = c.words;
		addOverlay(dataset, spec);
		Dicom::DatasetModuleList list(dataset);
		OverlayPlane plane(list);
		Errors errors(plane);
		ASSERT_EQ(plane.overlays.size(), 1u);

		// Returns null and records exactly one warning on tag (6000,3000) when the data lack bits
		// for the requested frame.
		std::unique_ptr<MemImage> image = plane.overlays[0]->convertToImage(c.frame);

		if (c.pixels.empty())
		{
			EXPECT_EQ(image, nullptr);
			ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
			EXPECT_EQ(errors.errors[0].message, "Not enough overlay data");
			EXPECT_EQ(errors.errors[0].code, Dicom::Error::InvalidValue);
			EXPECT_EQ(errors.errors[0].type, Dicom::Error::Warning);
			EXPECT_EQ(errors.errors[0].tag, Dicom::TagProxy(0x6000, 0x3000));
			continue;
		}
		ASSERT_NE(image, nullptr);
		EXPECT_NE(dynamic_cast<TypedImage<unsigned char>*>(image.get()), nullptr);
		EXPECT_EQ(image->descriptor().width, c.columns);
		EXPECT_EQ(image->descriptor().height, c.rows);
		EXPECT_EQ(image->descriptor().channels, 1);
		EXPECT_EQ(pixelsOf(*image), c.pixels);
		EXPECT_TRUE(errors.errors.empty()) << errors.describe();
	}
}

TEST(OverlayPlane, EachImageFrameDecodesOnlyItsOwnOverlayFrames)
{
	// Three image frames; overlay frames are 4 x 4 (one word each), frame f of the data holding
	// the value f + 1 in its first word so that the bitmap tells which frame it came from.
	struct Case
	{
		char const* name;
		std::vector<Uint16> words;
		std::optional<std::int32_t> framesInOverlay;  // (6000,0015)
		std::optional<Uint16> imageFrameOrigin;  // (6000,0051), 1-based
		std::vector<int> decodedFrom;           // per image frame: the overlay frame shown, -1 none
		std::size_t shortRecords;               // "Not enough overlay data"
		std::string countRecord;                // the one record about the declared count; "" none
	};
	// Without (6000,0015), the frames shown are those the data hold, up to the image's three
	// frames. A declared count above the data is cut to what is held, with one warning. A count
	// below the data limits the frames. Overlay frame 0 is placed on image frame origin - 1: with
	// origin 3 and a count of two, frame 0 goes to image frame 2, and frame 1 would fall past the
	// last image frame.
	std::vector<Case> const cases{
	    {"one frame per image frame, no count", {1, 2, 3}, {}, {}, {0, 1, 2}, 0, ""},
	    {"one frame of data, no count", {1}, {}, {}, {0, -1, -1}, 0, ""},
	    {"more data than image frames", {1, 2, 3, 4}, {}, {}, {0, 1, 2}, 0, ""},
	    {"count of one", {1, 2, 3}, 1, {}, {0, -1, -1}, 0, ""},
	    {"count beyond the data", {1}, 3, {}, {0, -1, -1}, 0,
	     "overlay group 6000 declares 3 frames in Number of Frames in Overlay (6000,0015), but its Overlay Data hold 1; only "
	     "its first frame is loaded"},
	    {"count beyond the data, two held", {1, 2}, 3, {}, {0, 1, -1}, 0,
	     "overlay group 6000 declares 3 frames in Number of Frames in Overlay (6000,0015), but its Overlay Data hold 2; only "
	     "its first 2 frames are loaded"},
	    {"count of 2^31-1", {1, 2, 3}, 2147483647, {}, {0, 1, 2}, 0,
	     "overlay group 6000 declares 2147483647 frames in Number of Frames in Overlay (6000,0015), but its Overlay Data "
	     "hold 3; only its first 3 frames are loaded"},
	    {"origin at frame 2", {1, 2}, {}, 2, {-1, 0, 1}, 0, ""},
	    {"origin at frame 3 with a count of two", {1, 2}, 2, 3, {-1, -1, 0}, 0, ""},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		// Gives the dataset three frames, so overlay data longer than one frame can be spread over
		// image frames.
		dataset.putAndInsertString(DCM_NumberOfFrames, "3");
		OverlaySpec spec;
		spec.words = c.words;
		addOverlay(dataset, spec);
		if (c.framesInOverlay)
			dataset.putAndInsertString(DcmTag(0x6000, 0x0015, EVR_IS), std::to_string(*c.framesInOverlay).c_str());
		if (c.imageFrameOrigin)
			dataset.putAndInsertUint16(DcmTag(0x6000, 0x0051, EVR_US), *c.imageFrameOrigin);
		Dicom::DatasetModuleList list(dataset);
		OverlayPlane plane(list);
		Errors errors(plane);
		auto set = imageSet(ImageDescriptor(ImageDescriptor::UShort, 4, 4, 3));

		// Loads each of the three frames in turn into the same set, so the component collects
		// every frame's bitmaps.
		for (int frame = 0; frame < 3; ++frame)
			plane.load(*set, frame, 0, frame);

		auto const* component = set->components().get<OverlayDataComponent>();
		ASSERT_NE(component, nullptr);
		int shown = 0;
		for (int frame = 0; frame < 3; ++frame)
		{
			SCOPED_TRACE(frame);
			int const from = c.decodedFrom[static_cast<std::size_t>(frame)];
			SharedImage const* bitmap = component->overlay(0, frame);
			if (from < 0)
			{
				EXPECT_EQ(bitmap, nullptr);
				continue;
			}
			++shown;
			ASSERT_NE(bitmap, nullptr);
			// The expected bitmap comes from the word of the overlay frame that should be shown:
			// bit b is pixel b, so word 3 gives pixels 0 and 1.
			Uint16 const word = c.words[static_cast<std::size_t>(from)];
			std::vector<int> expected(16, 0);
			for (int bit = 0; bit < 16; ++bit)
				expected[static_cast<std::size_t>(bit)] = (word >> bit) & 1;
			EXPECT_EQ(pixelsOf(*bitmap), expected);
		}
		// Image frames without an overlay frame add no bitmap, so the count equals the number of
		// frames shown.
		EXPECT_EQ(component->numOverlays(), shown);
		EXPECT_EQ(errors.withMessage("Not enough overlay data"), c.shortRecords) << errors.describe();
		std::vector<Dicom::Error> const counted = errors.withTag(Dicom::TagProxy(0x6000, 0x0015));
		EXPECT_EQ(counted.size(), c.countRecord.empty() ? 0u : 1u) << errors.describe();
		if (!counted.empty() && !c.countRecord.empty())
		{
			EXPECT_EQ(counted[0].message, c.countRecord);
			EXPECT_EQ(counted[0].type, Dicom::Error::Warning);
		}
	}
}

TEST(OverlayPlane, GroupsOfOneFrameShareItsKey)
{
	DcmDataset dataset;
	// Group 6000 holds two frames and group 6002 holds one. The one-frame group appears only on
	// image frame 0, after group 6000's first frame, so key (0, 0) lists overlays 0 and 1 and key
	// (0, 1) lists overlay 2.
	dataset.putAndInsertString(DCM_NumberOfFrames, "2");
	OverlaySpec first;
	first.words = {0x0001, 0x0002};
	first.origin = {3, 5};
	OverlaySpec second;
	second.group = 0x6002;
	second.words = {0x0004};
	second.type = "R";
	second.origin = {9};
	addOverlay(dataset, first);
	addOverlay(dataset, second);
	Dicom::DatasetModuleList list(dataset);
	OverlayPlane plane(list);
	Errors errors(plane);
	auto set = imageSet(ImageDescriptor(ImageDescriptor::UShort, 4, 4, 2));
	CapturingLogSink log;

	plane.load(*set, 0, 0, 0);
	plane.load(*set, 1, 0, 1);

	auto const* component = set->components().get<OverlayDataComponent>();
	ASSERT_NE(component, nullptr);
	ASSERT_EQ(component->numOverlays(), 3);
	EXPECT_EQ(component->overlaysOf(0, 0), (std::vector<int>{0, 1}));
	EXPECT_EQ(component->overlaysOf(0, 1), (std::vector<int>{2}));
	EXPECT_TRUE(component->overlaysOf(1, 0).empty());
	// Overlay 2 is group 6000's second frame, word 0x0002, so pixel 1 is set.
	EXPECT_EQ(pixelsOf(*component->overlay(0)), onesAt(16, {0}));
	EXPECT_EQ(pixelsOf(*component->overlay(1)), onesAt(16, {2}));
	EXPECT_EQ(pixelsOf(*component->overlay(2)), onesAt(16, {1}));
	EXPECT_EQ(component->overlayOrigin(0), Eigen::Vector2i(3, 5));
	// The second group's one-value origin comes back as (1, 1).
	EXPECT_EQ(component->overlayOrigin(1), Eigen::Vector2i(1, 1));
	EXPECT_EQ(component->overlayType(1), "R");
	EXPECT_EQ(component->overlayImageIndex(2), 0);
	EXPECT_EQ(component->overlayFrame(2), 1);
	// Out-of-range indices report frame -1.
	EXPECT_EQ(component->overlayFrame(3), -1);
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
	// The log counts the two groups, not the three bitmaps.
	EXPECT_TRUE(log.contains(Log::Debug, "DICOM", "Loading 2 overlay(s)"));
}

TEST(OverlayPlane, NoOverlayAddsNoComponent)
{
	DcmDataset dataset;
	OverlaySpec broken;
	broken.withData = false;
	addOverlay(dataset, broken);
	Dicom::DatasetModuleList list(dataset);
	auto set = oneImage();
	OverlayPlane(list).load(*set, 0, 0, 0);
	EXPECT_EQ(set->components().get<OverlayDataComponent>(), nullptr);

	// Overlays whose every frame fails to decode give no component either.
	DcmDataset shortData;
	OverlaySpec tooShort;
	// 8 x 4 needs 32 bits, but the default spec holds one 16-bit word, so no frame decodes.
	tooShort.rows = 8;
	addOverlay(shortData, tooShort);
	Dicom::DatasetModuleList shortList(shortData);
	OverlayPlane(shortList).load(*set, 0, 0, 0);
	EXPECT_EQ(set->components().get<OverlayDataComponent>(), nullptr);
}

TEST(OverlayDataComponent, AccessorsAssignAndClone)
{
	auto bitmap = [](unsigned char value) {
		auto image = std::make_unique<TypedImage<unsigned char>>(2, 1, 1, 1);
		image->fill(value);
		return std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(image)));
	};
	OverlayDataComponent a;
	EXPECT_TRUE(a.id().empty());
	EXPECT_FALSE(a.isPersistent());
	a.addOverlay(bitmap(1), Eigen::Vector2i(1, 2), "G");
	// Out-of-range indices give null, a zero origin and an empty type instead of failing.
	EXPECT_EQ(a.overlay(-1), nullptr);
	EXPECT_EQ(a.overlay(a.numOverlays()), nullptr);
	EXPECT_EQ(a.overlayOrigin(99), Eigen::Vector2i(0, 0));
	EXPECT_EQ(a.overlayType(99), "");

	// A component of another type is refused.
	Dicom::OverlayDataComponent const& self = a;
	struct Other : TemporaryDataComponent
	{
		std::string id() const override { return "other"; }
	} other;
	// assign returns false for a component of another type and leaves a unchanged.
	EXPECT_FALSE(a.assign(other));
	EXPECT_EQ(a.numOverlays(), 1);

	// Assigning appends copies of the bitmaps and takes over origins and types.
	OverlayDataComponent b;
	b.addOverlay(bitmap(0), Eigen::Vector2i(7, 8), "R");
	EXPECT_TRUE(b.assign(self));
	ASSERT_EQ(b.numOverlays(), 2);
	// The appended bitmap is a new SharedImage with equal pixels, not a's object.
	EXPECT_NE(b.overlay(1), a.overlay(0));
	EXPECT_EQ(pixelsOf(*b.overlay(1)), (std::vector<int>{1, 1}));
	EXPECT_EQ(b.overlayOrigin(0), Eigen::Vector2i(1, 2));
	EXPECT_EQ(b.overlayType(0), "G");
	EXPECT_EQ(b.overlayType(1), "");
	EXPECT_EQ(b.overlaysOf(0, 0), (std::vector<int>{0, 1}));    // both came keyed by their position

	std::unique_ptr<DataComponentBase> clone = b.clone();
	auto const* copy = dynamic_cast<OverlayDataComponent const*>(clone.get());
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->numOverlays(), 2);
	EXPECT_EQ(copy->overlayOrigin(0), Eigen::Vector2i(1, 2));
	// clone copies bitmaps into new objects as well.
	EXPECT_NE(copy->overlay(0), b.overlay(0));

	// Adding a second component to a list appends to the first one.
	SharedImageSet set;
	auto first = std::make_unique<OverlayDataComponent>();
	first->addOverlay(bitmap(0), Eigen::Vector2i(1, 1), "G");
	set.components().add(std::move(first));
	auto second = std::make_unique<OverlayDataComponent>();
	second->addOverlay(bitmap(1), Eigen::Vector2i(4, 4), "R");
	set.components().add(std::move(second));
	// A second add of the same component type keeps one component holding both bitmaps.
	ASSERT_EQ(set.components().getAll<OverlayDataComponent>().size(), 1u);
	EXPECT_EQ(set.components().get<OverlayDataComponent>()->numOverlays(), 2);
	EXPECT_EQ(set.components().get<OverlayDataComponent>()->overlayOrigin(0), Eigen::Vector2i(4, 4));
}

TEST(OverlayExtension, RealOverlayMatchesAnIndependentDecoder)
{
	std::filesystem::path const file = TestSupport::nibabelDataDir() / "slicethickness_empty_string.dcm";
	TESSARON_REQUIRE_FILE(file);
	TESSARON_REQUIRE_PYTHON_MODULE("pydicom");
	// pydicom decodes group 6000 on its own and prints the bitmap as one digit per pixel.
	TestSupport::ToolResult const reference = TestSupport::runPython(
	    "import sys, pydicom\n"
	    "a = pydicom.dcmread(sys.argv[1]).overlay_array(0x6000)\n"
	    "print(''.join(str(int(v)) for v in a.flatten()))\n",
	    {file.string()});
	ASSERT_EQ(reference.exitCode, 0) << reference.errorOutput;
	// Cuts off trailing CR/LF so that the string length equals the pixel count.
	std::string const expected = reference.output.substr(0, reference.output.find_last_not_of("\r\n") + 1);
	ASSERT_EQ(expected.size(), 384u * 384u);

	IodOver target(readDataset(file));
	ASSERT_NE(target.iod, nullptr);
	auto set = imageSet(ImageDescriptor(ImageDescriptor::UShort, 384, 384));
	OverlayExtension extension;
	Errors errors(extension);

	EXPECT_TRUE(extension.load(frameAt(*target.iod, 0, 0), *set).empty());

	auto const* component = set->components().get<OverlayDataComponent>();
	ASSERT_NE(component, nullptr);
	ASSERT_EQ(component->numOverlays(), 1);
	EXPECT_EQ(component->overlayOrigin(0), Eigen::Vector2i(1, 1));
	EXPECT_EQ(component->overlayType(0), "G");
	std::string decoded;
	for (int v : pixelsOf(*component->overlay(0)))
		decoded += static_cast<char>('0' + v);
	EXPECT_EQ(decoded, expected);
	// Guards against an all-zero bitmap, which would match a blank reference without testing the
	// bit order.
	EXPECT_NE(decoded.find('1'), std::string::npos);
	EXPECT_TRUE(errors.errors.empty()) << errors.describe();
}

TEST(OverlayExtension, EveryFrameOfASeriesAppendsItsBitmapOnce)
{
	TestSupport::SeriesSpec spec = TestSupport::SeriesSpec::ct(4, 4, 3);
	// Slice k sets bit k, so each bitmap tells its slice. Slice 1 asks for 8 rows of data that one
	// word cannot hold.
	spec.extra = [](DcmDataset& d, int slice) {
		OverlaySpec overlay;
		overlay.words = {static_cast<Uint16>(1u << slice)};
		if (slice == 1)
			overlay.rows = 8;    // too little data: no bitmap, one warning
		addOverlay(d, overlay);
	};
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (int k = 0; k < spec.numSlices(); ++k)
		datasets.push_back(TestSupport::makeSliceDataset(spec, k));

	Loaded loaded = loadWith(std::make_unique<OverlayExtension>(), datasets);

	ASSERT_EQ(loaded.sets.size(), 1u);
	auto const* component = loaded.sets[0]->components().get<OverlayDataComponent>();
	ASSERT_NE(component, nullptr);
	ASSERT_EQ(component->numOverlays(), 2);
	// Slices 0 and 2 give bitmaps 0 and 1, with bit 0 and bit 2 set.
	EXPECT_EQ(pixelsOf(*component->overlay(0)), onesAt(16, {0}));
	EXPECT_EQ(pixelsOf(*component->overlay(1)), onesAt(16, {2}));
	// Keyed by slice: the slice without a bitmap shows none, not the next slice's.
	EXPECT_EQ(component->overlaysOf(0, 0), (std::vector<int>{0}));
	EXPECT_TRUE(component->overlaysOf(0, 1).empty());
	EXPECT_EQ(component->overlaysOf(0, 2), (std::vector<int>{1}));
	// The datasets have no file name: the instance names the one that is short.
	std::size_t warnings = 0;
	for (auto const& e : loaded.errors)
		warnings += e.message == "instance " + spec.sopInstanceUid(1) + ": Not enough overlay data";
	EXPECT_EQ(warnings, 1u);
}

TEST(OverlayExtension, MultiFrameObjectGivesOneBitmapPerOverlayFrame)
{
	// 8 x 8 overlays (four words a frame); frame f has only pixel f set, so each bitmap tells its
	// frame. Two groups over every frame, and a third group with one frame of data only.
	int const frames = 64;
	TestSupport::MultiFrameSpec spec = TestSupport::MultiFrameSpec::enhancedCT(8, 8, frames);
	spec.image.extra = [frames](DcmDataset& d, int) {
		OverlaySpec everyFrame;
		everyFrame.rows = 8;
		everyFrame.columns = 8;
		everyFrame.words.assign(static_cast<std::size_t>(4 * frames), 0);
		for (int f = 0; f < frames; ++f)
		{
			int const bit = 64 * f + f;
			everyFrame.words[static_cast<std::size_t>(bit / 16)] = static_cast<Uint16>(1u << (bit % 16));
		}
		addOverlay(d, everyFrame);
		OverlaySpec counted = everyFrame;
		counted.group = 0x6002;
		addOverlay(d, counted);
		d.putAndInsertString(DcmTag(0x6002, 0x0015, EVR_IS), std::to_string(frames).c_str());
		OverlaySpec single;
		single.group = 0x6004;
		single.rows = 8;
		single.columns = 8;
		single.words = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
		addOverlay(d, single);
	};
	std::vector<std::shared_ptr<DcmDataset>> datasets{TestSupport::makeMultiFrameDataset(spec)};

	Loaded loaded = loadWith(std::make_unique<OverlayExtension>(), datasets);

	ASSERT_EQ(loaded.sets.size(), 1u);
	ASSERT_EQ(loaded.sets[0]->size(), 1);
	ASSERT_EQ(loaded.sets[0]->get(0)->descriptor().slices, frames);
	auto const* component = loaded.sets[0]->components().get<OverlayDataComponent>();
	ASSERT_NE(component, nullptr);
	// Two bitmaps per frame for the two full groups, plus one for the single-frame group.
	EXPECT_EQ(component->numOverlays(), 2 * frames + 1);
	for (int f = 0; f < frames; ++f)
	{
		SCOPED_TRACE(f);
		std::vector<int> const indices = component->overlaysOf(0, f);
		// Only frame 0 carries the third group, whose bitmap is checked as all ones below.
		ASSERT_EQ(indices.size(), f == 0 ? 3u : 2u);
		EXPECT_EQ(pixelsOf(*component->overlay(indices[0])), onesAt(64, {static_cast<std::size_t>(f)}));
		EXPECT_EQ(pixelsOf(*component->overlay(indices[1])), onesAt(64, {static_cast<std::size_t>(f)}));
	}
	EXPECT_EQ(pixelsOf(*component->overlay(component->overlaysOf(0, 0)[2])), std::vector<int>(64, 1));
	for (auto const& e : loaded.errors)
		EXPECT_EQ(e.message.find("Not enough overlay data"), std::string::npos) << e.message;
}

// Overlay groups that cannot be shown are named with the file, once per dataset; a separate
// overlay larger than the image is valid and loads without a word.
TEST(OverlayExtension, UnusableOverlaysAreNamedWithTheirFile)
{
	struct Case
	{
		char const* name;
		OverlaySpec overlay;
		std::vector<std::pair<Uint16, Uint16>> retired;  // (element, value) in the overlay group
		std::string warning;                              // empty: loads without message
	};
	OverlaySpec noData;
	noData.withData = false;
	OverlaySpec embeddedSmaller;
	embeddedSmaller.withData = false;
	embeddedSmaller.rows = 2;
	OverlaySpec tooShort;
	tooShort.rows = 8;
	OverlaySpec larger;
	larger.rows = 8;
	larger.columns = 8;
	larger.origin = {-1, -1};
	// Four words hold the 64 bits of an 8 x 8 overlay. Origin (-1, -1) lets the overlay extend
	// past the 4 x 4 image, which is accepted.
	larger.words = {0xFFFF, 0, 0, 0x8000};
	std::vector<Case> const cases{
	    {"no data", noData, {}, "over.dcm: overlay group 6000 lacks Overlay Data (6000,3000); not loaded"},
	    // Overlay Bits Allocated 1 and Bit Position 0 are what every separate overlay declares.
	    {"no data, separate overlay's bits", noData, {{0x0100, 1}, {0x0102, 0}},
	     "over.dcm: overlay group 6000 lacks Overlay Data (6000,3000); not loaded"},
	    {"embedded, other size", embeddedSmaller, {{0x0100, 16}, {0x0102, 15}},
	     "over.dcm: overlay group 6000 is embedded in the Pixel Data (retired) and its Overlay Rows/Columns 2 x 4 differ "
	     "from the image's 4 x 4; not loaded"},
	    {"too little data", tooShort, {}, "over.dcm: Not enough overlay data"},
	    {"larger than the image", larger, {}, ""},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto dataset = TestSupport::makeSliceDataset(TestSupport::SeriesSpec::ct(4, 4, 1), 0);
		addOverlay(*dataset, c.overlay);
		for (auto const& [element, value] : c.retired)
			ASSERT_TRUE(dataset->putAndInsertUint16(DcmTag(0x6000, element, EVR_US), value).good());
		IodOver target(std::move(dataset));
		ASSERT_NE(target.iod, nullptr);
		// The source path prefixes each warning, as in "over.dcm: ...".
		target.iod->sourcePath = "over.dcm";
		auto set = oneImage();
		OverlayExtension extension;
		Errors errors(extension);

		extension.load(frameAt(*target.iod, 0, 0), *set);
		extension.load(frameAt(*target.iod, 0, 1, 1), *set);  // a further frame of the dataset says nothing new

		auto const* component = set->components().get<OverlayDataComponent>();
		if (c.warning.empty())
		{
			EXPECT_TRUE(errors.errors.empty()) << errors.describe();
			ASSERT_NE(component, nullptr);
			EXPECT_EQ(component->overlay(0)->descriptor().width, 8);
			continue;
		}
		EXPECT_EQ(component, nullptr);
		// Exactly one warning over both loads: the second frame of the same dataset repeats
		// nothing.
		ASSERT_EQ(errors.errors.size(), 1u) << errors.describe();
		EXPECT_EQ(errors.errors[0].type, Dicom::Error::Warning);
		EXPECT_EQ(errors.errors[0].message, c.warning);
	}
}

TEST(OverlayExtension, LoadsOnlyAndClonesAsACopy)
{
	OverlayExtension extension;
	extension.enabled = false;
	// The clone keeps the disabled flag.
	std::unique_ptr<Dicom::Extension> copy = extension.clone();
	EXPECT_EQ(copy->name(), "DICOM Overlays");
	EXPECT_FALSE(copy->showInWriterUI());
	EXPECT_FALSE(copy->enabled);

	IodOver target(TestSupport::makeSliceDataset(TestSupport::SeriesSpec::ct(4, 4, 1), 0));
	auto set = oneImage();
	// save writes no overlay data into the dataset.
	extension.save(frameAt(*target.iod, 0, 0), *set);
	EXPECT_FALSE(target.dataset->tagExists(DcmTagKey(0x6000, 0x3000)));
}
