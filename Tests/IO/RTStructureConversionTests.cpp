// Conversions between RT structure contours and label maps: the scan-line fill rules, label maps
// traced into contours and filled back on a tilted grid, pydicom's RT Structure Set rasterised
// against the area of its polygons, overlap combination and the factory entries.

#include <Dicom/DicomAlgorithmFactory.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/LabelMapToRTStructure.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/RTStructureToLabelMap.h>

#include <Host/Core/Log.h>
#include <Host/Lib/HostAlgorithms.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LabelToMeshAlgorithm.h>
#include <Host/Lib/Mesh.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Testing/CapturingLogSink.h>
#include <Host/Testing/ScriptedProgress.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;
using Dicom::RTStructureDataComponent;
using Contour = RTStructureDataComponent::Contour;

namespace
{
	using Slice = std::vector<std::string>;    // rows of digits

	// A label-map (or plain) volume from slices of digit rows, with the given spacing and matrix.
	std::unique_ptr<SharedImageSet> volume(std::vector<Slice> const& slices, Vector3d const& spacing = Vector3d::Ones(),
	                                       Matrix4d const& matrix = Matrix4d::Identity(), Data::Modality modality = Data::LABEL)
	{
		// Height is the row count and width the first row's length of the first slice, so every
		// slice is expected to have the same shape. The fill loop walks slices, then rows, then
		// characters with one running index, so voxel (x, y, z) lands at x + w·(y + h·z), and each
		// digit minus '0' becomes the voxel value. For example, {{"01", "20"}} gives w = 2, h = 2,
		// and the values 0, 1, 2, 0 at indices 0 to 3.
		int const h = static_cast<int>(slices.front().size());
		int const w = static_cast<int>(slices.front().front().size());
		auto image = TypedImage<unsigned char>::zeros(w, h, static_cast<int>(slices.size()), 1);
		image->setSpacing(spacing, true);
		std::size_t i = 0;
		for (auto const& slice : slices)
			for (auto const& row : slice)
				for (char c : row)
					image->setValue(i++, static_cast<unsigned char>(c - '0'));
		// The name "reference" is visible in the results: the combined output of the overlap test
		// is expected to be called "reference RT Struct".
		auto set = std::make_unique<SharedImageSet>(std::make_unique<SharedImage>(std::move(image)));
		set->setMatrix(matrix);
		set->setModality(modality);
		set->setName("reference");
		return set;
	}

	std::vector<Slice> slicesOf(SharedImageSet const& set)
	{
		// The inverse of volume(): it reads the last image of the set as 8-bit and walks it with
		// the same x-fastest index, so slicesOf(*volume(s)) gives back s. Values from 0 to 9 come
		// back as digits; larger values would turn into characters other than digits.
		auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(set.mem(-1));
		std::vector<Slice> result;
		std::size_t i = 0;
		for (int z = 0; z < image->slices(); ++z)
		{
			Slice slice;
			for (int y = 0; y < image->height(); ++y)
			{
				std::string row;
				for (int x = 0; x < image->width(); ++x)
					row += static_cast<char>('0' + image->value(i++));
				slice.push_back(row);
			}
			result.push_back(slice);
		}
		return result;
	}

	// Pixel coordinates equal world coordinates on this grid.
	Matrix4d pixelAlignedMatrix(int w, int h, int d)
	{
		Matrix4d m = Matrix4d::Identity();
		// With an identity rotation and unit spacing, the translation is placed at the grid
		// centre, so pixel (0, 0, 0) sits at world zero. For example, w = 6, h = 5 and d = 1 give
		// the translation (2.5, 2, 0). The fill tests can then give contour points directly in
		// pixel units.
		m.block<3, 1>(0, 3) = Vector3d((w - 1) / 2.0, (h - 1) / 2.0, (d - 1) / 2.0);
		return m;
	}

	Matrix4d tiltedMatrix()
	{
		// The rotation is 0.4 rad about an axis that is not a coordinate axis, so none of the
		// grid's axes lines up with a world axis. The tracing and round-trip tests use it to check
		// that positions pass through the full affine transform.
		Eigen::Affine3d a = Eigen::Translation3d(12.0, -7.0, 30.0) * Eigen::AngleAxisd(0.4, Vector3d(1.0, 1.0, 0.3).normalized());
		return a.matrix();
	}

	std::unique_ptr<PointCloud> structure(std::vector<std::vector<Vector3d>> const& contours, std::string const& name,
	                                      int type = Contour::CLOSED_PLANAR)
	{
		// Each contour entry records where its points begin in the cloud, which is the cloud's
		// size before they are appended, and how many there are. For example, two 4-point contours
		// get the offsets 0 and 4. The colour set here is the one expected on the label
		// configuration, with alpha 1, in the repeated-label-value test.
		auto cloud = std::make_unique<PointCloud>(0, 0, name);
		auto* component = cloud->components().getOrCreate<RTStructureDataComponent>();
		for (auto const& points : contours)
		{
			component->contours.push_back({static_cast<std::uint64_t>(cloud->size()), points.size(),
			                               static_cast<Contour::GeometricType>(type)});
			for (auto const& p : points)
				cloud->addPoint(p);
		}
		component->color = Vector3d(0.25, 0.5, 1.0);
		return cloud;
	}

	double shoelaceArea(std::vector<Vector3d> const& p)
	{
		// The shoelace sum of x_i·y_{i+1} − x_{i+1}·y_i, wrapping the last point to the first and
		// ignoring z. For the unit square (0,0), (1,0), (1,1), (0,1) the terms are 0, 1, 1, 0, so
		// twice the area is 2 and the area is 1. A repeated closing point adds a zero term.
		double twice = 0.0;
		for (std::size_t i = 0; i < p.size(); ++i)
			twice += p[i].x() * p[(i + 1) % p.size()].y() - p[(i + 1) % p.size()].x() * p[i].y();
		return std::abs(twice) / 2.0;
	}

	std::vector<PointCloud*> clouds(OwningDataList const& list)
	{
		// Entries that are not point clouds come out as null, so the callers only pass lists that
		// hold clouds.
		std::vector<PointCloud*> result;
		for (auto const& d : list)
			result.push_back(dynamic_cast<PointCloud*>(d.get()));
		return result;
	}
}

TEST(RTStructureToLabelMap, FillsHalfOpenByParity)
{
	struct Case
	{
		char const* what;
		std::vector<std::vector<Vector3d>> contours;    // pixel coordinates of slice 0
		int value;
		Slice expected;
	};
	// Each case lists contours in pixel units, the value written, and the expected rows. The
	// rectangle x 1..4, y 1..3 fills the columns 1 to 3 and the rows 1 and 2, because a pixel k is
	// in when X1 ≤ k < X2. Filling by parity empties the inner square of the nested case. In the
	// overlap case, row 1 has a from x 0 to 2 and b from x 2 to 4, and the shared pixel x 2 flips
	// back to 0. The diamond's row 2 crosses at 1.5 and 2.5, which keeps pixel 2 only.
	Case const cases[] = {
	    {"rectangle: both directions half-open", {{{1, 1, 0}, {4, 1, 0}, {4, 3, 0}, {1, 3, 0}}}, 1,
	     {"000000", "011100", "011100", "000000", "000000"}},
	    {"crossings between pixel centres: X1 <= k < X2", {{{0.5, 0.5, 0}, {2.5, 0.5, 0}, {2.5, 2.5, 0}, {0.5, 2.5, 0}}}, 1,
	     {"000000", "011000", "011000", "000000", "000000"}},
	    {"nested contours leave a hole", {{{0, 0, 0}, {6, 0, 0}, {6, 5, 0}, {0, 5, 0}}, {{2, 1, 0}, {4, 1, 0}, {4, 3, 0}, {2, 3, 0}}}, 2,
	     {"222222", "220022", "220022", "222222", "222222"}},
	    {"partly overlapping contours leave the overlap empty",
	     {{{0, 0, 0}, {3, 0, 0}, {3, 2, 0}, {0, 2, 0}}, {{2, 1, 0}, {5, 1, 0}, {5, 3, 0}, {2, 3, 0}}}, 2,
	     {"222000", "220220", "002220", "000000", "000000"}},
	    {"diamond around a pixel", {{{1.5, 2, 0}, {2, 1.5, 0}, {2.5, 2, 0}, {2, 2.5, 0}, {1.5, 2, 0}}}, 2,
	     {"000000", "000000", "002000", "000000", "000000"}},
	    {"one point fills nothing", {{{2, 2, 0}}}, 1, {"000000", "000000", "000000", "000000", "000000"}},
	    {"a horizontal line fills nothing", {{{0, 2, 0}, {5, 2, 0}}}, 1, {"000000", "000000", "000000", "000000", "000000"}},
	    {"beyond the grid is clipped", {{{-3, -3, 0}, {2, -3, 0}, {2, 2, 0}, {-3, 2, 0}}}, 2,
	     {"220000", "220000", "000000", "000000", "000000"}},
	};
	// A single 6×5 slice on the pixel-aligned grid, so world coordinates equal pixel indices and
	// the cases can be written in pixels.
	auto const reference = volume({Slice(5, "000000")}, Vector3d::Ones(), pixelAlignedMatrix(6, 5, 1));
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto const cloud = structure(c.contours, "s");
		auto labelMap = TypedImage<unsigned char>::zeros(6, 5, 1, 1);
		labelMap->fill(9);    // everything outside the polygons of a filled slice is rewritten to 0
		// Bits above the low 8 are dropped; the expected digit is the value written.
		int const value = c.value + 256;
		// The target starts as all 9s, so each expected 0 shows a pixel that was rewritten, not
		// merely left alone. The value 256 + c.value only matches the expected digit if the
		// value's low byte is what gets stored.
		RTStructureToLabelMap::convert(*reference->get(-1), *cloud, *cloud->components().get<RTStructureDataComponent>(), *labelMap,
		                               value, [] { return false; });
		// The result is wrapped in a set only so that slicesOf can read it.
		SharedImageSet set(std::make_unique<SharedImage>(std::move(labelMap)));
		EXPECT_EQ(slicesOf(set), std::vector<Slice>{c.expected});
	}
}

TEST(RTStructureToLabelMap, PicksTheSliceOfTheFirstPointAndSkipsContoursAcrossSlices)
{
	CapturingLogSink log;
	// On five pixel-aligned slices, world z equals the slice index. The first contour lies
	// entirely at z = 2.5 and ends up on slice 3. The second contour starts at 2.4 but has a point
	// at 2.6, which rounds to a different slice, so that whole contour is dropped with the
	// warning.
	auto const reference = volume(std::vector<Slice>(5, Slice(3, "0000")), Vector3d::Ones(), pixelAlignedMatrix(4, 3, 5));
	auto const cloud = structure({{{0, 0, 2.5}, {2, 0, 2.5}, {2, 2, 2.5}, {0, 2, 2.5}},
	                              {{0, 0, 2.4}, {2, 0, 2.6}, {2, 2, 2.4}, {0, 2, 2.4}}},
	                             "s");
	auto labelMap = TypedImage<unsigned char>::zeros(4, 3, 5, 1);
	RTStructureToLabelMap::convert(*reference->get(-1), *cloud, *cloud->components().get<RTStructureDataComponent>(), *labelMap, 1,
	                               [] { return false; });
	SharedImageSet set(std::make_unique<SharedImage>(std::move(labelMap)));
	// Only slice 3 is filled. Slice 2 stays empty, which shows that the second contour wrote
	// nothing at all.
	std::vector<Slice> expected(5, Slice(3, "0000"));
	expected[3] = {"1100", "1100", "0000"};
	EXPECT_EQ(slicesOf(set), expected);
	EXPECT_TRUE(log.contains(Log::Warn, "",
	                         "Some points of a contour are on different slices. This might be caused by:\n"
	                         "- The reference volume is not the volume referenced by the original DICOM files\n"
	                         "- The spatial position of the reference volume or the points changed after loading\n"
	                         "- The original DICOM data contains non-standard point definitions.\n"
	                         "This contour will be skipped."));
}

// A structure reaching beyond the reference volume (a body outline, a couch) fills every slice
// the volume has, whatever lies outside it.
TEST(RTStructureToLabelMap, FillsEverySliceInsideTheReferenceAndSkipsTheOthersWithOneWarning)
{
	CapturingLogSink log;
	// The reference covers z 0 to 2. Of the seven contour heights, 0, 1 and 2 are inside and −1,
	// 3, 7 and −4 are outside, which gives the "4 slice(s)" in the warning. That warning must
	// appear exactly once for the structure, not once per skipped contour.
	auto const reference = volume(std::vector<Slice>(3, Slice(3, "0000")), Vector3d::Ones(), pixelAlignedMatrix(4, 3, 3), Data::CT);
	std::vector<std::vector<Vector3d>> contours;
	for (double z : {-1.0, 3.0, 0.0, 7.0, 1.0, 2.0, -4.0})
		contours.push_back({{0, 0, z}, {2, 0, z}, {2, 2, z}, {0, 2, z}});
	auto const body = structure(contours, "Body");
	RTStructureToLabelMap algorithm({body.get()}, reference.get());
	algorithm.outputType = RTStructureToLabelMap::SeparateLabelMaps;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	OwningDataList const output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_EQ(slicesOf(dynamic_cast<SharedImageSet&>(*output[0])), std::vector<Slice>(3, Slice{"1100", "1100", "0000"}));
	EXPECT_EQ(log.count(Log::Warn, "", "4 slice(s) with contours of 'Body' lie outside the reference volume and were skipped."), 1);
	// Skipped slices must not trigger the slice-extraction error.
	EXPECT_FALSE(log.contains(Log::Error, "", "Internal error: Could not extract slice from label map."));
}

TEST(LabelMapToRTStructure, TracesEachLabelIntoClosedPlanarContoursInWorldCoordinates)
{
	// A 5×4×2 label map on the tilted grid. Label 1 covers (3,3) and (4,3) on slice 0 and (2,2) on
	// slice 1. Label 3 is the single pixel (1,1) on slice 0. One cloud comes out per label, in
	// increasing value order, so cs[0] belongs to 1 and cs[1] to 3.
	auto labelMap = volume({{"00000", "03000", "00000", "00011"}, {"00000", "00000", "00100", "00000"}}, Vector3d(0.7, 0.9, 2.5),
	                       tiltedMatrix());
	auto* labels = labelMap->components().getOrCreate<LabelDataComponent>();
	LabelConfig red;
	red.name = "Lesion";
	red.color = Vector4d(1.0, 0.0, 0.0, 0.5);
	labels->setLabelConfig(3, red);
	// The info component is created so that the output clouds can be checked for carrying one.
	labelMap->components().getOrCreate<ImageInfoDataComponent>();

	LabelMapToRTStructure algorithm(labelMap.get());
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	OwningDataList const output = algorithm.takeOutput();
	auto const cs = clouds(output);
	ASSERT_EQ(cs.size(), 2u);
	SharedImage const& image = *labelMap->get(-1);
	auto world = [&](double x, double y, double z) { return image.pixelToWorld(Vector3d(x, y, z)); };
	auto expectPoints = [](std::vector<Vector3d> const& actual, std::vector<Vector3d> const& expected) {
		ASSERT_EQ(actual.size(), expected.size());
		for (std::size_t i = 0; i < actual.size(); ++i)
			EXPECT_LT((actual[i] - expected[i]).norm(), 1e-9) << i;
	};

	// Value 1: the two pixels in the bottom right corner of slice 0 are outlined all around, like
	// the diamond around the single pixel of slice 1; both outlines are closed.
	auto const* one = cs[0]->components().get<RTStructureDataComponent>();
	ASSERT_NE(one, nullptr);
	// Label 1 has no configuration, so its cloud gets an empty name, a zero colour and no frame of
	// reference.
	EXPECT_EQ(cs[0]->name(), "");
	EXPECT_EQ(one->color, Vector3d::Zero());
	EXPECT_TRUE(one->referencedFrameOfReferenceUID.empty());
	EXPECT_NE(cs[0]->components().get<ImageInfoDataComponent>(), nullptr);
	ASSERT_EQ(one->contours.size(), 2u);
	// The first outline has six corners plus a repeat of the first point, 7 points in all. The
	// diamond of slice 1 follows at offset 7 with 4 corners and its repeat, 5 points.
	EXPECT_EQ(one->contours[0], (Contour{0, 7, Contour::CLOSED_PLANAR}));
	EXPECT_EQ(one->contours[1], (Contour{7, 5, Contour::CLOSED_PLANAR}));
	std::vector<Vector3d> corner = one->contours[0].extractPoints(*cs[0]);
	ASSERT_EQ(corner.size(), 7u);
	EXPECT_EQ(corner.front(), corner.back());
	// The outline's six corners, in tracing order from wherever it starts.
	std::vector<Vector3d> const around = {world(3, 2.5, 0), world(4, 2.5, 0), world(4.5, 3, 0),
	                                      world(4, 3.5, 0), world(3, 3.5, 0), world(2.5, 3, 0)};
	// After the closing repeat is dropped, the expected corners are rotated to start at the traced
	// first point. They are reversed past that point if the second points differ, so either
	// starting corner and either tracing direction passes.
	corner.pop_back();
	auto const start = std::find_if(around.begin(), around.end(), [&](Vector3d const& p) { return (p - corner.front()).norm() < 1e-9; });
	ASSERT_NE(start, around.end());
	std::vector<Vector3d> rotated(start, around.end());
	rotated.insert(rotated.end(), around.begin(), start);
	if ((rotated[1] - corner[1]).norm() > 1e-9)
		std::reverse(rotated.begin() + 1, rotated.end());
	expectPoints(corner, rotated);
	expectPoints(one->contours[1].extractPoints(*cs[0]),
	             {world(1.5, 2, 1), world(2, 1.5, 1), world(2.5, 2, 1), world(2, 2.5, 1), world(1.5, 2, 1)});

	// Value 3 takes the configured name and colour (without alpha).
	auto const* three = cs[1]->components().get<RTStructureDataComponent>();
	EXPECT_EQ(cs[1]->name(), "Lesion");
	EXPECT_EQ(three->color, Vector3d(1.0, 0.0, 0.0));
	EXPECT_EQ(three->contours.size(), 1u);
	// One closed diamond around the single pixel: 4 corners plus the repeat.
	EXPECT_EQ(cs[1]->size(), 5);
}

TEST(LabelMapToRTStructure, RefusesWhatItCannotTrace)
{
	struct Case
	{
		char const* what;
		std::function<std::unique_ptr<SharedImageSet>()> make;
		int status;
		char const* message;    // at Error in "LabelMapToRTStructure", null for none
		std::vector<int> points;    // per cloud
	};
	// The cases cover refusals with status 2 and an Error message, and successes with the point
	// count of each cloud. Background alone succeeds with no clouds. In "01102", label 1's two
	// pixels give 7 points and label 2's single pixel gives 5, the same as on taller maps.
	Case const cases[] = {
	    {"only background", [] { return volume({{"000", "000"}}); }, 0, nullptr, {}},
	    {"not a label map", [] { return volume({{"010", "000"}}, Vector3d::Ones(), Matrix4d::Identity(), Data::CT); }, 2,
	     "This algorithm only works with labelmaps", {}},
	    {"16-bit", [] {
		     auto set = std::make_unique<SharedImageSet>(std::make_unique<SharedImage>(TypedImage<std::uint16_t>::zeros(3, 3)));
		     set->setModality(Data::LABEL);
		     return set;
	     },
	     2, "Labelmap must be 8-bit", {}},
	    {"overlap encoder", [] {
		     auto set = volume({{"010", "000"}});
		     set->components().getOrCreate<LabelDataComponent>()->setOverlapEncoder(std::make_unique<LabelOverlapEncoder>());
		     return set;
	     },
	     2, "Labelmaps with overlapEncoder are currently not supported", {}},
	    {"one pixel high: still outlined all around", [] { return volume({{"01102"}}); }, 0, nullptr, {7, 5}},
	};
	// Each case uses its own sink, so a message can only match its own case.
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		CapturingLogSink log;
		auto const set = c.make();
		LabelMapToRTStructure algorithm(set.get());
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), c.status);
		if (c.message)
		{
			EXPECT_TRUE(log.contains(Log::Error, "LabelMapToRTStructure", c.message));
		}
		OwningDataList const output = algorithm.takeOutput();
		std::vector<int> points;
		for (PointCloud* cloud : clouds(output))
			points.push_back(cloud->size());
		EXPECT_EQ(points, c.points);
	}
}

TEST(RTStructureConversion, LabelMapSurvivesTheRoundTripOnATiltedGrid)
{
	// Every voxel comes back, also those of regions that touch the slice border on any side.
	std::vector<Slice> const slices = {
	    {"0000000000000", "0011111000000", "0011111000220", "0011011000220", "0011111000000", "0000000002220", "0000000000000"},
	    {"0000000000000", "0000100000000", "0001110000000", "0011111020000", "0001110002000", "0000100000000", "0000000000000"},
	    {"1110000000000", "1110000000000", "1110000000000", "1111110000000", "0000000002222", "0000000002222", "0000000002222"},
	};
	// Slice 0 holds a ring of 1s with a hole, which gets through only by parity. Slice 2 has label
	// 1 in the top-left corner and label 2 reaching the right and bottom borders, which checks
	// outlines at the slice edges. Label 1 sits on all three slices and label 2 on all three as
	// well.
	auto const original = volume(slices, Vector3d(0.7, 0.9, 2.5), tiltedMatrix());
	LabelMapToRTStructure forward(original.get());
	forward.compute();
	ASSERT_EQ(forward.status(), 0);
	OwningDataList const structures = forward.takeOutput();
	ASSERT_EQ(structures.size(), 2u);

	DataList input = structures.dataListView();
	input.add(original.get());
	Algorithm* created = nullptr;
	// The factory entry has to pick the original as the reference volume and hand out one label
	// value per structure, 1 and 2 in output order.
	ASSERT_TRUE(RTStructureToLabelMap::createCompatible(input, &created));
	std::unique_ptr<RTStructureToLabelMap> backward(dynamic_cast<RTStructureToLabelMap*>(created));
	ASSERT_NE(backward, nullptr);
	EXPECT_EQ(backward->referenceVolume(), original.get());
	EXPECT_EQ(backward->labelValues.value(), (std::vector<int>{1, 2}));
	backward->outputType = RTStructureToLabelMap::SeparateLabelMaps;
	backward->compute();
	ASSERT_EQ(backward->status(), 0);
	OwningDataList const maps = backward->takeOutput();
	ASSERT_EQ(maps.size(), 2u);
	for (int value = 1; value <= 2; ++value)
	{
		auto const* map = dynamic_cast<SharedImageSet*>(maps[value - 1]);
		ASSERT_NE(map, nullptr);
		EXPECT_EQ(map->modality(), Data::LABEL);
		// Each map has to keep the original's orientation and spacing, not just its voxel values,
		// for the round trip to count.
		EXPECT_TRUE(map->matrix().isApprox(original->matrix()));
		EXPECT_EQ(map->mem(-1)->descriptor().spacing(), Vector3d(0.7, 0.9, 2.5));
		std::vector<Slice> expected = slices;
		// The expected map for a label keeps only the digits equal to that label and zeroes
		// everything else.
		for (auto& slice : expected)
			for (auto& row : slice)
				for (auto& ch : row)
					ch = ch == '0' + value ? ch : '0';
		EXPECT_EQ(slicesOf(*map), expected) << "label " << value;
	}
}

// Label maps traced and saved as RT Structure Sets through the IO algorithm pass dciodvfy, with
// the labels' names and every ROI in the set's frame of reference, whether the label map names
// its frame or not.
TEST(LabelMapToRTStructure, TracedLabelMapsWriteValidStructureSets)
{
	// The test is skipped when the dciodvfy tool is not available.
	TESSARON_REQUIRE_TOOL("dciodvfy");
	struct Case
	{
		char const* what;
		char const* frameOfReference;    // of the label map's image information; null: none
	};
	// One case gives the label map a named frame of reference and patient data. The other has no
	// image information, so the writer's file must still carry a frame UID.
	Case const cases[] = {{"with image information", "1.2.826.0.1.3680043.8.498.77"}, {"without image information", nullptr}};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto labelMap = volume({{"0000", "0110", "0000"}, {"2200", "2200", "0000"}}, Vector3d(0.8, 0.8, 3.0), tiltedMatrix());
		auto* labels = labelMap->components().getOrCreate<LabelDataComponent>();
		for (int value : {1, 2})
		{
			LabelConfig config;
			config.name = value == 1 ? "Tumour" : "Spinal Cord";
			labels->setLabelConfig(value, config);
		}
		if (c.frameOfReference)
		{
			auto* info = labelMap->components().getOrCreate<ImageInfoDataComponent>();
			info->patientId = "RT-1";
			info->patientName = "Doe^Jane";
			info->frameOfReferenceUid = c.frameOfReference;
		}
		LabelMapToRTStructure tracer(labelMap.get());
		tracer.compute();
		ASSERT_EQ(tracer.status(), 0);
		OwningDataList const structures = tracer.takeOutput();

		TestSupport::TempFolder folder("traced-rtstruct");
		DicomIoAlgorithm writer(structures.dataListView(), {}, IoAlgorithm::Write, false, nullptr);
		writer.setLocation((folder / "rt.dcm").string());
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		std::vector<std::string> const errors = TestSupport::dciodvfyErrors(folder / "rt.dcm");
		// Any error reported by dciodvfy for the written file fails the case.
		EXPECT_TRUE(errors.empty()) << errors.front();

		std::unique_ptr<DcmFileFormat> const file = TestSupport::readFile(folder / "rt.dcm");
		OFString frame;
		// The frame must be present in both cases, and must equal the label map's frame when it
		// has one.
		file->getDataset()->findAndGetOFString(DCM_FrameOfReferenceUID, frame);
		EXPECT_FALSE(frame.empty());
		if (c.frameOfReference)
		{
			EXPECT_EQ(frame, c.frameOfReference);
		}
		// Every ROI's frame is listed among the referenced frames.
		DcmItem* listed = nullptr;
		ASSERT_TRUE(file->getDataset()->findAndGetSequenceItem(DCM_ReferencedFrameOfReferenceSequence, listed, 0).good());
		OFString listedFrame;
		listed->findAndGetOFString(DCM_FrameOfReferenceUID, listedFrame);
		EXPECT_EQ(listedFrame, frame);
		// The file is read back through the dataset handler, so each ROI's frame and its contour
		// points can be compared with the traced clouds in the same order.
		OwningDataList const back = Dicom::RTStructureDatasetHandler().loadFromDataset(*file->getDataset(), nullptr, nullptr);
		std::vector<std::string> names;
		std::vector<PointCloud*> const traced = clouds(structures);
		std::vector<PointCloud*> const read = clouds(back);
		ASSERT_EQ(read.size(), traced.size());
		for (std::size_t r = 0; r < read.size(); ++r)
		{
			names.push_back(read[r]->name());
			auto const* rt = read[r]->components().get<RTStructureDataComponent>();
			EXPECT_EQ(rt->referencedFrameOfReferenceUID, frame.c_str());
			// The traced outlines close on their first point; written, the closing edge is implied.
			auto const& tracedContours = traced[r]->components().get<RTStructureDataComponent>()->contours;
			ASSERT_EQ(rt->contours.size(), tracedContours.size());
			for (std::size_t k = 0; k < rt->contours.size(); ++k)
			{
				std::vector<Vector3d> const points = rt->contours[k].extractPoints(*read[r]);
				// The traced contours repeat their first point at the end and the written ones do
				// not, so each read contour has one point fewer and its ends differ.
				EXPECT_EQ(points.size() + 1, tracedContours[k].length) << k;
				ASSERT_GT(points.size(), 2u);
				EXPECT_NE(points.front(), points.back()) << k;
			}
		}
		EXPECT_EQ(names, (std::vector<std::string>{"Tumour", "Spinal Cord"}));
	}
}

TEST(RTStructureToLabelMap, RasterisesPydicomsStructureSetToThePolygonAreas)
{
	// The test is skipped when the pydicom test file is missing.
	std::filesystem::path const file = TestSupport::pydicomTestFile("rtstruct.dcm");
	TESSARON_REQUIRE_FILE(file);
	std::unique_ptr<DcmFileFormat> const dicom = TestSupport::readFile(file);
	ASSERT_NE(dicom, nullptr);
	OwningDataList const structures = Dicom::RTStructureDatasetHandler().loadFromDataset(*dicom->getDataset(), nullptr, nullptr);
	ASSERT_EQ(structures.size(), 3u);

	// 4 mm pixels, 10 mm slices centred on z = -190: the patient's three rectangles lie on slices 1 to 3.
	std::vector<Slice> const empty(5, Slice(96, std::string(128, '0')));
	// The 128×96×5 grid is centred on z = −190 with 10 mm slices, so slice k lies at z = −190 +
	// 10·(k − 2). For example, −200 falls on slice 1.
	Matrix4d matrix = Matrix4d::Identity();
	matrix(2, 3) = -190.0;
	auto const reference = volume(empty, Vector3d(4, 4, 10), matrix, Data::CT);
	DataList input = structures.dataListView();
	input.add(reference.get());
	Algorithm* created = nullptr;
	ASSERT_TRUE(RTStructureToLabelMap::createCompatible(input, &created));
	std::unique_ptr<Algorithm> algorithm(created);
	// The algorithm comes from createCompatible, so the output type can only be set through a
	// cast.
	algorithm->configure(nullptr);
	dynamic_cast<RTStructureToLabelMap&>(*algorithm).outputType = RTStructureToLabelMap::SeparateLabelMaps;
	algorithm->compute();
	ASSERT_EQ(algorithm->status(), 0);
	OwningDataList const maps = algorithm->takeOutput();
	ASSERT_EQ(maps.size(), 3u);

	auto const* patient = structures[0]->components().get<RTStructureDataComponent>();
	std::vector<double> expectedPixels(5, 0.0);
	for (auto const& contour : patient->contours)
	{
		std::vector<Vector3d> const points = contour.extractPoints(*dynamic_cast<PointCloud*>(structures[0]));
		// A contour's slice follows from its first point by the same relation: z = −180 gives (10
		// / 10) + 2 = 3. Each polygon's area in mm² divided by 16, the area of a 4 mm × 4 mm
		// pixel, is the number of pixels that slice is expected to fill.
		int const slice = static_cast<int>(std::lround((points.front().z() + 190.0) / 10.0 + 2.0));
		expectedPixels[slice] += shoelaceArea(points) / 16.0;
	}
	for (int index = 0; index < 3; ++index)
	{
		auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(dynamic_cast<SharedImageSet*>(maps[index])->mem(-1));
		ASSERT_NE(image, nullptr);
		EXPECT_EQ(maps[index]->name(), structures[index]->name());
		std::size_t const perSlice = 128 * 96;
		for (int z = 0; z < 5; ++z)
		{
			std::size_t filled = 0;
			for (std::size_t i = z * perSlice; i < (z + 1) * perSlice; ++i)
				filled += image->value(i) != 0;
			double const expected = index == 0 ? expectedPixels[z] : 0.0;    // isocentres are POINT contours
			// The count may differ from the area by 1% either way, since the pixels along each
			// edge are partly inside.
			EXPECT_NEAR(static_cast<double>(filled), expected, 0.01 * expected) << "structure " << index << " slice " << z;
		}
	}
	// This keeps the area comparison meaningful, because a structure that filled nothing would
	// also match an expected count of zero.
	EXPECT_GT(expectedPixels[1], 1000.0);
}

TEST(RTStructureToLabelMap, CombinesOverlappingStructuresByConfigurationFrequency)
{
	CapturingLogSink log;
	// Without an output type set, the two structures are combined into one map.
	auto const reference = volume({Slice(4, "000000")}, Vector3d::Ones(), pixelAlignedMatrix(6, 4, 1), Data::CT);
	// The pixel counts behind the ranks: "a" alone has 12 − 1 = 11 pixels, "b" alone 3 − 1 = 2,
	// and they share the pixel (3, 1).
	auto const a = structure({{{0, 0, 0}, {4, 0, 0}, {4, 3, 0}, {0, 3, 0}}}, "a");    // 12 pixels
	auto const b = structure({{{3, 1, 0}, {6, 1, 0}, {6, 2, 0}, {3, 2, 0}}}, "b");    // 3 pixels, 1 shared
	RTStructureToLabelMap algorithm({a.get(), b.get()}, reference.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	OwningDataList const output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto const* combined = dynamic_cast<SharedImageSet*>(output[0]);
	EXPECT_EQ(combined->name(), "reference RT Struct");
	// Ranks: empty 0, "a" alone (11) 1, "b" alone (2) 2, both (1) 3.
	EXPECT_EQ(slicesOf(*combined), (std::vector<Slice>{{"111100", "111322", "111100", "000000"}}));
	auto const* labels = combined->components().get<LabelDataComponent>();
	ASSERT_NE(labels, nullptr);
	ASSERT_NE(labels->overlapEncoder(), nullptr);
	// The encoder turns a stored rank back into label values: rank 3 gives both labels and rank 2
	// gives "b" alone. Label 2 carries the name of the second structure.
	EXPECT_EQ(labels->overlapEncoder()->labels(3), (std::vector<int>{1, 2}));
	EXPECT_EQ(labels->overlapEncoder()->labels(2), (std::vector<int>{2}));
	EXPECT_EQ(labels->labelConfig(2)->name, "b");
	// There are four configurations: empty, a alone, b alone, and both.
	EXPECT_TRUE(log.contains(Log::Info, "", "2 labels, maximum simultaneously overlapping 2, different configs 4"));
}

TEST(RTStructureToLabelMap, ReportsMissingInputWithItsStatus)
{
	CapturingLogSink log;
	auto const reference = volume({Slice(2, "00")}, Vector3d::Ones(), Matrix4d::Identity(), Data::CT);
	auto const good = structure({}, "good");
	PointCloud bare(0, 0, "bare");

	// An empty list of label values is refused with status 2. A missing reference volume, and an
	// input that is null or lacks the component, are each refused with status 3.
	RTStructureToLabelMap noValues({good.get()}, reference.get());
	noValues.labelValues = std::vector<int>();
	noValues.compute();
	EXPECT_EQ(noValues.status(), 2);
	EXPECT_TRUE(log.contains(Log::Error, "", "labelValues must contain at least one label number."));

	RTStructureToLabelMap noReference({good.get()}, nullptr);
	noReference.compute();
	EXPECT_EQ(noReference.status(), 3);
	EXPECT_TRUE(log.contains(Log::Error, "", "This algorithm requires a reference volume."));

	RTStructureToLabelMap noComponent({good.get(), nullptr, &bare}, reference.get());
	// When no values are given, each input gets the values 1, 2, 3 and so on in order, counting
	// the null entry too.
	EXPECT_EQ(noComponent.labelValues.value(), (std::vector<int>{1, 2, 3}));
	noComponent.compute();
	EXPECT_EQ(noComponent.status(), 3);
	EXPECT_TRUE(noComponent.takeOutput().empty());
	EXPECT_TRUE(log.contains(Log::Error, "",
	                         "The bare is missing a RTStructureDataComponent. This is usually added by the DicomLoader. Maybe some other "
	                         "algorithm removed it?"));

	// A structure without contours: an empty map whose label is named but has no colour.
	RTStructureToLabelMap single({good.get()}, reference.get());
	single.compute();
	EXPECT_EQ(single.status(), 0);
	OwningDataList const output = single.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	auto const config = output[0]->components().get<LabelDataComponent>()->labelConfig(1);
	ASSERT_TRUE(config.has_value());
	EXPECT_EQ(config->name, "good");
	EXPECT_EQ(config->color, LabelConfig().color);
}

TEST(RTStructureToLabelMap, MakesMeshesThroughTheHostAlgorithm)
{
	// The host algorithms are registered and the mesh algorithm's recorded configurations and
	// script are cleared, so the counts below cover this test only.
	registerHostAlgorithms();
	LabelToMeshAlgorithm::resetForTesting();
	CapturingLogSink log;
	// On two slices, "a" is filled on slice 0 and "b" on slice 1, and each is meshed separately
	// and named after its structure.
	auto const reference = volume({Slice(4, "000000"), Slice(4, "000000")}, Vector3d::Ones(), pixelAlignedMatrix(6, 4, 2), Data::CT);
	auto const a = structure({{{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {0, 3, 0}}}, "a");
	auto const b = structure({{{2, 1, 1}, {5, 1, 1}, {5, 2, 1}, {2, 2, 1}}}, "b");

	RTStructureToLabelMap algorithm({a.get(), b.get()}, reference.get());
	algorithm.outputType = RTStructureToLabelMap::Mesh;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	OwningDataList const output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 2u);
	for (std::size_t i = 0; i < 2; ++i)
	{
		auto const* mesh = dynamic_cast<Tessaron::Mesh*>(output[i]);
		ASSERT_NE(mesh, nullptr);
		EXPECT_EQ(mesh->name(), i == 0 ? "a" : "b");
		EXPECT_GT(mesh->numTriangles(), 0);
	}
	auto const configurations = LabelToMeshAlgorithm::recordedConfigurations();
	ASSERT_EQ(configurations.size(), 2u);
	bool labelMapMode = false;
	// Both recorded mesh runs are expected to have run in label map mode.
	EXPECT_TRUE(configurations[0].param("Label Map Mode", labelMapMode));
	EXPECT_TRUE(labelMapMode);

	// A failing mesh algorithm is reported per structure; the computation still succeeds.
	LabelToMeshAlgorithm::setScript({1, false});
	// Under the script the mesh step fails for both structures. Each failure is logged, the output
	// is empty, and the status stays 0. The reset comes straight after compute() so that no later
	// test sees the failing script.
	algorithm.compute();
	LabelToMeshAlgorithm::resetForTesting();
	EXPECT_EQ(algorithm.status(), 0);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	EXPECT_TRUE(log.contains(Log::Error, "", "Mesh generation failed for a"));
	EXPECT_TRUE(log.contains(Log::Error, "", "Mesh generation failed for b"));
}

TEST(RTStructureToLabelMap, CancellingLeavesTheRemainingLabelMapsEmpty)
{
	// The two identical squares of "a" cancel each other under the parity rule, so "a" would be
	// empty anyway. An empty "b" shows that the cancellation stopped the fill.
	auto const reference = volume({Slice(4, "000000")}, Vector3d::Ones(), pixelAlignedMatrix(6, 4, 1), Data::CT);
	std::vector<Vector3d> const square = {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {0, 3, 0}};
	auto const a = structure({square, square}, "a");
	auto const b = structure({square}, "b");
	ScriptedProgress progress;
	// The progress asks for cancellation after its first poll. It is expected to see one task with
	// 3 steps, one per contour over both structures: two for "a" and one for "b".
	progress.cancelAfterPolls(1);
	RTStructureToLabelMap algorithm({a.get(), b.get()}, reference.get());
	algorithm.outputType = RTStructureToLabelMap::SeparateLabelMaps;
	algorithm.setProgress(&progress);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	OwningDataList const output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 2u);
	for (auto const& map : output)
		EXPECT_EQ(slicesOf(dynamic_cast<SharedImageSet&>(*map)), (std::vector<Slice>{Slice(4, "000000")}));
	ASSERT_EQ(progress.tasks().size(), 1u);
	EXPECT_EQ(progress.tasks()[0].numSteps, 3);
	EXPECT_EQ(progress.tasks()[0].descriptions.front(), "Computing...");
}

TEST(RTStructureToLabelMap, RepeatsTheLastLabelValueAndWritesItsLowEightBits)
{
	auto const reference = volume({Slice(2, "000")}, Vector3d::Ones(), pixelAlignedMatrix(3, 2, 1), Data::CT);
	std::vector<Vector3d> const pixel = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
	auto const a = structure({pixel}, "a");
	auto const b = structure({pixel}, "b");
	auto const c = structure({pixel}, "c");
	RTStructureToLabelMap algorithm({a.get(), b.get(), c.get()}, reference.get());
	// With two values for three structures, the third reuses 300. The voxels hold 300 & 0xFF = 44,
	// while the label configuration is found under the full value 300, with the structure's name
	// and its colour at alpha 1.
	algorithm.labelValues = std::vector<int>{5, 300};
	algorithm.outputType = RTStructureToLabelMap::SeparateLabelMaps;
	algorithm.compute();
	OwningDataList const output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 3u);
	int const stored[] = {5, 300, 300};
	for (std::size_t i = 0; i < 3; ++i)
	{
		auto const& map = dynamic_cast<SharedImageSet&>(*output[i]);
		EXPECT_EQ(dynamic_cast<TypedImage<unsigned char> const*>(map.mem(-1))->value(0), stored[i] & 0xFF);
		auto const config = map.components().get<LabelDataComponent>()->labelConfig(stored[i]);
		ASSERT_TRUE(config.has_value());
		EXPECT_EQ(config->name, map.name());
		EXPECT_EQ(config->color, Vector4d(0.25, 0.5, 1.0, 1.0));
	}
}

TEST(DicomAlgorithmFactory, OffersTheRTStructureConvertersFirst)
{
	// The factory must list six entries, with the two RT structure converters first and the DICOM
	// find algorithm last.
	DicomAlgorithmFactory factory;
	auto const& descriptors = factory.algorithmDescriptors();
	ASSERT_EQ(descriptors.size(), 6u);
	EXPECT_EQ(descriptors[0].id, "DICOM.RTStructureToLabelMap");
	EXPECT_EQ(descriptors[0].name, "Segmentation;Convert RTStructureSet to LabelMap");
	EXPECT_EQ(descriptors[0].attributes, 0);
	EXPECT_EQ(descriptors[1].id, "DICOM.LabelMapToRTStructure");
	EXPECT_EQ(descriptors[1].name, "Segmentation;Convert LabelMap to RTStructureSet");
	EXPECT_EQ(descriptors[1].attributes, 0);
	EXPECT_EQ(descriptors[5].id, "DICOM.DicomFindAlgorithm");
	EXPECT_EQ(descriptors[5].name, "IO;Find DICOM Studies and Series");
	EXPECT_EQ(descriptors[5].attributes, 0);

	auto const labelMap = volume({{"010", "000"}, {"000", "000"}});
	auto const cloud = structure({}, "s");
	PointCloud bare;
	struct Case
	{
		char const* identifier;
		DataList data;
		bool created;
		char const* displayName;
	};
	// Tracing accepts a label map alone and refuses it when a cloud comes with it. Rasterising
	// needs a structure together with an image: a structure paired with a bare cloud, or an image
	// alone, creates nothing. The display name is the descriptor's name after its ';' prefix.
	Case const cases[] = {
	    {"DICOM.LabelMapToRTStructure", DataList{labelMap.get()}, true, "Convert LabelMap to RTStructureSet"},
	    {"DICOM.LabelMapToRTStructure", DataList{labelMap.get(), cloud.get()}, false, ""},
	    {"DICOM.RTStructureToLabelMap", DataList{cloud.get(), labelMap.get()}, true, "Convert RTStructureSet to LabelMap"},
	    {"DICOM.RTStructureToLabelMap", DataList{cloud.get(), &bare}, false, ""},
	    {"DICOM.RTStructureToLabelMap", DataList{labelMap.get()}, false, ""},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.identifier);
		std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm(c.identifier, c.data);
		EXPECT_EQ(algorithm != nullptr, c.created);
		if (algorithm)
		{
			EXPECT_EQ(algorithm->factoryInfo().identifier, c.identifier);
			EXPECT_EQ(algorithm->factoryInfo().displayName, c.displayName);
		}
	}
}
