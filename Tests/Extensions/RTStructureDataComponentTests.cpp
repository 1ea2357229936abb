// The RT structure component: runs of a point cloud's points, persistence through Properties and
// equality.

#include <Dicom/RTStructureDataComponent.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponentFactory.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Testing/CapturingLogSink.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::RTStructureDataComponent;
using Contour = RTStructureDataComponent::Contour;

namespace
{
	// Point i lies at (i, 10i, -0.5i), so every point differs and its index can be read from x.
	std::unique_ptr<PointCloud> cloudOf(int count)
	{
		auto cloud = std::make_unique<PointCloud>();
		for (int i = 0; i < count; ++i)
			cloud->addPoint(Vector3d(i, 10.0 * i, -0.5 * i));
		return cloud;
	}

	RTStructureDataComponent sample()
	{
		RTStructureDataComponent c;
		// Each contour is {startIndex, length, type}. The third run reaches index 11, which the
		// 12-point cloud below holds.
		c.contours = {{0, 4, Contour::CLOSED_PLANAR}, {4, 1, Contour::POINT}, {9, 3, Contour::OPEN_NONPLANAR}};
		c.color = Vector3d(0.25, 1.0 / 3.0, 0.8);
		c.referencedFrameOfReferenceUID = "1.2.826.0.1.3680043.8.498.7";
		c.generationAlgorithm = 3;
		return c;
	}
}

TEST(RTStructureDataComponent, ExtractsOnlyRunsInsideThePointCloud)
{
	std::unique_ptr<PointCloud> const owner = cloudOf(5);
	PointCloud const& cloud = *owner;
	// A length of 2^64 - 1 makes start + length wrap around 64 bits.
	std::uint64_t const huge = std::numeric_limits<std::uint64_t>::max();
	struct Case
	{
		std::uint64_t start, length;
		int expectedFirst;         // index of the first point returned, -1 for none
		std::size_t expectedCount;
		std::string message;       // the Error logged, empty for none
	};
	std::string const start5 = "The Contours startIndex (5) is not a valid index for given PointCloud (size: 5). If the PointCloud changed, this DataComponent became invalid";
	std::string const end6 = "The Contours endIndex (6) is not a valid index for given PointCloud (size: 5). If the PointCloud changed, this DataComponent became invalid";
	// 1 + (2^64 - 1) wraps to 0, and the message reports that wrapped end.
	std::string const wrapped = "The Contours endIndex (0) is not a valid index for given PointCloud (size: 5). If the PointCloud changed, this DataComponent became invalid";
	// A run is returned only when start lies inside the cloud and start + length is at most its
	// size. Start 5 fails even with length 0, while start 2 with length 0 gives no points and no
	// message. Each failure logs one Error under "DICOM" and returns nothing.
	Case const cases[] = {
	    {0, 5, 0, 5, ""},         // the whole cloud
	    {4, 1, 4, 1, ""},         // the last point alone
	    {2, 0, -1, 0, ""},        // an empty run inside the cloud
	    {5, 0, -1, 0, start5},    // starts at the end
	    {1, 5, -1, 0, end6},      // one past the end
	    {1, huge, -1, 0, wrapped},    // end wraps around 64 bits
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
		CapturingLogSink log;
		std::vector<Vector3d> const points = Contour{c.start, c.length, Contour::POINT}.extractPoints(cloud);
		ASSERT_EQ(points.size(), c.expectedCount);
		for (std::size_t i = 0; i < points.size(); ++i)
			EXPECT_EQ(points[i], cloud.points()[static_cast<std::size_t>(c.expectedFirst) + i]);
		if (c.message.empty())
			EXPECT_TRUE(log.entries().empty()) << log.messages().front();
		else
			EXPECT_EQ(log.entries(), (std::vector<CapturingLogSink::Entry>{{Log::Error, "DICOM", c.message}}));
	}
}

TEST(RTStructureDataComponent, PersistsThroughPropertiesAndTheComponentFactory)
{
	RTStructureDataComponent const original = sample();
	Properties stored;
	// configuration writes the three scalar params and one "contours" block with one child per
	// contour, named by position; the third child is "2". startIndex is stored as UInt64 and type
	// as an int, so OPEN_NONPLANAR reads back as 3.
	original.configuration(&stored);

	// The stored layout is read by other programs: keys, order and kinds are fixed.
	EXPECT_EQ(stored.paramNames(), (std::vector<std::string>{"color", "referencedFrameOfReferenceUID", "generationAlgorithm"}));
	ASSERT_EQ(stored.subProperties().size(), 1u);
	Properties const* contours = stored.subProperties("contours");
	ASSERT_NE(contours, nullptr);
	ASSERT_EQ(contours->subProperties().size(), 3u);
	EXPECT_EQ(contours->subProperties()[2]->name(), "2");
	EXPECT_EQ(contours->subProperties()[2]->paramNames(), (std::vector<std::string>{"startIndex", "length", "type"}));
	EXPECT_EQ(contours->subProperties()[2]->findParam("startIndex")->kind(), Properties::Kind::UInt64);
	EXPECT_EQ(contours->subProperties()[2]->paramValue<int>("type"), 3);
	EXPECT_EQ(stored.paramValue<Vector3d>("color").value_or(Vector3d::Zero()), original.color);

	RTStructureDataComponent restored;
	restored.configure(&stored);
	EXPECT_EQ(restored, original);

	// Through the host's component list, as a saved workspace comes back.
	DataComponentFactory::get().registerComponent("RTStructureDataComponent", [] { return std::make_unique<RTStructureDataComponent>(); });
	std::unique_ptr<PointCloud> owner = cloudOf(12);
	PointCloud& cloud = *owner;
	*cloud.components().getOrCreate<RTStructureDataComponent>() = original;
	Properties list;
	cloud.components().configuration(&list);
	PointCloud reloaded;
	reloaded.components().configure(&list);
	DataComponentFactory::get().unregisterComponent("RTStructureDataComponent");
	ASSERT_NE(reloaded.components().get<RTStructureDataComponent>(), nullptr);
	EXPECT_EQ(*reloaded.components().get<RTStructureDataComponent>(), original);
	EXPECT_TRUE(original.clone()->equals(*reloaded.components().get<RTStructureDataComponent>()));
}

// The identity a structure was read with is stored behind the older keys and comes back; a
// store without it (the layout above) leaves the structure without a kept ROI Number.
TEST(RTStructureDataComponent, PersistsTheROIIdentityItWasReadWith)
{
	RTStructureDataComponent original = sample();
	original.roiNumber = 7;
	original.interpretedType = "EXTERNAL";
	original.observationLabel = "Body";
	Properties stored;
	original.configuration(&stored);
	// The ROI fields follow the three older keys, so readers of the older layout still find those
	// first.
	EXPECT_EQ(stored.paramNames(), (std::vector<std::string>{"color", "referencedFrameOfReferenceUID", "generationAlgorithm",
	                                                         "roiNumber", "interpretedType", "observationLabel"}));
	RTStructureDataComponent restored;
	restored.configure(&stored);
	EXPECT_EQ(restored, original);
	EXPECT_EQ(restored.roiNumber, 7);

	Properties older;
	sample().configuration(&older);
	RTStructureDataComponent fromOlder;
	fromOlder.configure(&older);
	EXPECT_FALSE(fromOlder.roiNumber.has_value());
	// The older store leaves roiNumber empty, and equality takes roiNumber into account.
	EXPECT_NE(fromOlder, original);
}

TEST(RTStructureDataComponent, RestoresWhatTheStoredBlocksHold)
{
	struct Case
	{
		char const* what;
		void (*fill)(Properties&);
		std::vector<Contour> contours;
		bool keepsOtherFields;    // colour, UID and algorithm of the target stay as they were
	};
	// Without a "contours" block, contours are cleared and the other params are not read:
	// generationAlgorithm stays 3 despite the stored 1. With a block present, absent scalar params
	// keep the target's values. Children are read in stored order and their names are ignored. A
	// missing startIndex becomes 0, a missing type becomes POINT, and an unknown type value such
	// as 7 is kept as stored.
	Case const cases[] = {
	    {"no contours block", [](Properties& p) { p.setParam("generationAlgorithm", 1); }, {}, true},
	    {"empty contours block",
	     [](Properties& p) {
		     p.addSubProperties("contours");
		     p.setParam("color", Vector3d(0, 0.5, 1));
		     p.setParam("referencedFrameOfReferenceUID", "1.2.3");
		     p.setParam("generationAlgorithm", 2);
	     },
	     {}, false},
	    {"blocks read in stored order, names ignored, missing keys 0, types kept",
	     [](Properties& p) {
		     Properties* c = p.addSubProperties("contours");
		     Properties* b = c->addSubProperties("7");
		     b->setParam("startIndex", std::uint64_t(3));
		     b->setParam("length", std::uint64_t(2));
		     b->setParam("type", 7);
		     c->addSubProperties("x")->setParam("length", std::uint64_t(4));
	     },
	     {{3, 2, static_cast<Contour::GeometricType>(7)}, {0, 4, Contour::POINT}}, true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		RTStructureDataComponent target = sample();
		Properties p;
		c.fill(p);
		target.configure(&p);
		EXPECT_EQ(target.contours, c.contours);
		RTStructureDataComponent const before = sample();
		if (c.keepsOtherFields)
		{
			EXPECT_EQ(target.color, before.color);
			EXPECT_EQ(target.referencedFrameOfReferenceUID, before.referencedFrameOfReferenceUID);
			EXPECT_EQ(target.generationAlgorithm, before.generationAlgorithm);
		}
		else
		{
			EXPECT_EQ(target.color, Vector3d(0, 0.5, 1));
			EXPECT_EQ(target.referencedFrameOfReferenceUID, "1.2.3");
			EXPECT_EQ(target.generationAlgorithm, 2);
		}
	}

	// Without contours the stored form still carries the other fields.
	RTStructureDataComponent noContours = sample();
	noContours.contours.clear();
	Properties stored;
	noContours.configuration(&stored);
	// An empty contour list still writes the "contours" block, so reading it back clears contours
	// and then reads the other fields.
	ASSERT_NE(stored.subProperties("contours"), nullptr);
	RTStructureDataComponent restored;
	restored.configure(&stored);
	EXPECT_EQ(restored, noContours);

	// A null block changes nothing.
	restored.configure(nullptr);
	EXPECT_EQ(restored, noContours);
}

TEST(RTStructureDataComponent, ComparesColoursExactly)
{
	RTStructureDataComponent const a = sample();
	struct Case
	{
		char const* what;
		void (*change)(RTStructureDataComponent&);
		bool equal;
	};
	// Colours compare exactly, so a change of one unit in the last place of green makes the
	// components differ.
	Case const cases[] = {
	    {"copy", [](RTStructureDataComponent&) {}, true},
	    {"last bit of green", [](RTStructureDataComponent& c) { c.color[1] = std::nextafter(c.color[1], 1.0); }, false},
	    {"contour type", [](RTStructureDataComponent& c) { c.contours[1].type = Contour::OPEN_PLANAR; }, false},
	    {"contour count", [](RTStructureDataComponent& c) { c.contours.pop_back(); }, false},
	    {"frame of reference", [](RTStructureDataComponent& c) { c.referencedFrameOfReferenceUID += "1"; }, false},
	    {"algorithm", [](RTStructureDataComponent& c) { c.generationAlgorithm = 1; }, false},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		RTStructureDataComponent b = a;
		c.change(b);
		EXPECT_EQ(a == b, c.equal);
		EXPECT_EQ(a.equals(b), c.equal);
	}

	RTStructureDataComponent nan = a;
	nan.color[2] = std::numeric_limits<double>::quiet_NaN();
	RTStructureDataComponent const nanCopy = nan;
	// NaN never equals itself, so a component with a NaN colour differs from its own copy.
	EXPECT_FALSE(nan == nanCopy);
	EXPECT_EQ(a.id(), "RTStructureDataComponent");
}
