/*
 * Tests the host algorithms that registerHostAlgorithms puts into FactoryRegistry.
 * "Seg.LabelToMesh" turns a label map into closed meshes, either one per label or merged.
 * "Stream.VideoStreamIoFile" opens a file as a video stream. Both algorithm classes keep static
 * scripts and recorded configurations; the fixture resets them before and after every test so a
 * scripted result cannot leak into the next test. Instantiation returns nullptr for unsuitable
 * inputs.
 */
#include <Host/Core/Filesystem.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/HostAlgorithms.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/LabelToMeshAlgorithm.h>
#include <Host/Lib/Mesh.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImageSet.h>
#include <Host/Lib/VideoStream.h>
#include <Host/Lib/VideoStreamIoFileAlgorithm.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <utility>

using namespace Tessaron;

namespace
{
	struct HostAlgorithms : ::testing::Test
	{
		// Registration runs for every test; RegisteringAgainAddsNoFactory checks that repeating it
		// adds no duplicate factory.
		void SetUp() override
		{
			registerHostAlgorithms();
			LabelToMeshAlgorithm::resetForTesting();
			VideoStreamIoFileAlgorithm::resetForTesting();
		}
		void TearDown() override
		{
			LabelToMeshAlgorithm::resetForTesting();
			VideoStreamIoFileAlgorithm::resetForTesting();
		}
	};

	// 4 x 4 x 3 voxels: label 1 at one voxel, label 3 filling a 2 x 2 x 2 block.
	std::unique_ptr<SharedImageSet> labelMap()
	{
		auto image = std::make_unique<SharedImage>(ImageDescriptor(ImageDescriptor::UByte, 4, 4, 3));
		auto* mem = image->mem();
		// x varies fastest, then y, then z. For example, (0, 3, 2) maps to (2 * 4 + 3) * 4 + 0 =
		// 44.
		auto set = [&](int x, int y, int z, double v) { mem->setValueDouble(static_cast<std::size_t>((z * 4 + y) * 4 + x), v); };
		set(0, 3, 2, 1);
		// x 2..3, y 0..1 and z 0..1 give 8 voxels of label 3, which do not touch the single voxel
		// of label 1.
		for (int z = 0; z < 2; ++z)
			for (int y = 0; y < 2; ++y)
				for (int x = 2; x < 4; ++x)
					set(x, y, z, 3);
		auto labels = std::make_unique<SharedImageSet>(std::move(image));
		labels->setName("Labels");
		labels->setModality(Data::LABEL);
		return labels;
	}

	// A closed, consistently oriented surface uses every directed edge once and its reverse once.
	bool isClosedAndOriented(Mesh const& mesh)
	{
		// Counts each directed edge. A closed, consistently oriented mesh has every count at 1,
		// and the reverse of every edge is present.
		std::map<std::pair<int, int>, int> edges;
		for (auto const& t : mesh.triangles())
			for (int k = 0; k < 3; ++k)
				++edges[{t[k], t[(k + 1) % 3]}];
		for (auto const& [edge, count] : edges)
			if (count != 1 || edges.count({edge.second, edge.first}) == 0)
				return false;
		return true;
	}

	// Keeps only the meshes, in output order.
	std::vector<Mesh*> meshes(OwningDataList const& list)
	{
		std::vector<Mesh*> result;
		for (auto const& data : list)
			if (auto* mesh = dynamic_cast<Mesh*>(data.get()))
				result.push_back(mesh);
		return result;
	}
}

TEST_F(HostAlgorithms, LabelToMeshGivesOneClosedSurfacePerLabel)
{
	auto labels = labelMap();
	auto algorithm = FactoryRegistry::get().instantiateAlgorithm("Seg.LabelToMesh", DataList{labels.get()});
	ASSERT_NE(algorithm, nullptr);
	Properties configuration;
	// Label map mode gives one mesh per label; the first mesh belongs to label 1 and the second to
	// label 3.
	configuration.setParam("Label Map Mode", true);
	algorithm->configure(&configuration);
	algorithm->compute();

	EXPECT_EQ(algorithm->status(), 0);
	OwningDataList output = algorithm->takeOutput();
	auto found = meshes(output);
	ASSERT_EQ(found.size(), 2u);
	// The output holds nothing but the two meshes.
	EXPECT_EQ(output.size(), 2u);

	// Label 1: one voxel, a cube of 8 corners. Label 3: a 2 x 2 x 2 block, 26 surface corners.
	EXPECT_EQ(found[0]->numVertices(), 8);
	EXPECT_EQ(found[0]->numTriangles(), 12);
	// The 3 x 3 x 3 lattice corners minus the one hidden inside give 26. Each of the 6 faces has 4
	// squares of 2 triangles, giving 48.
	EXPECT_EQ(found[1]->numVertices(), 26);
	EXPECT_EQ(found[1]->numTriangles(), 48);
	for (auto* mesh : found)
		EXPECT_TRUE(isClosedAndOriented(*mesh));
	// Centred geometry, spacing 1: voxel (0, 3, 2) spans x -2..-1, y 1..2, z 0.5..1.5.
	EXPECT_TRUE(found[0]->bounds().min().isApprox(Vector3d(-2.0, 1.0, 0.5)));
	EXPECT_TRUE(found[0]->bounds().max().isApprox(Vector3d(-1.0, 2.0, 1.5)));

	// The algorithm records each configuration it receives, so the test can read back the mode it
	// was given.
	auto recorded = LabelToMeshAlgorithm::recordedConfigurations();
	ASSERT_FALSE(recorded.empty());
	EXPECT_EQ(recorded.back().paramValue<bool>("Label Map Mode"), true);
}

TEST_F(HostAlgorithms, LabelToMeshWithoutLabelModeMergesAllLabels)
{
	auto labels = labelMap();
	auto algorithm = FactoryRegistry::get().instantiateAlgorithm("Seg.LabelToMesh", DataList{labels.get()});
	ASSERT_NE(algorithm, nullptr);
	algorithm->compute();
	auto output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 1u);
	// Without label mode the two regions, which do not touch, form one mesh: 12 + 48 = 60
	// triangles.
	EXPECT_EQ(meshes(output).front()->numTriangles(), 60);
}

TEST_F(HostAlgorithms, LabelToMeshFollowsItsScript)
{
	struct Case
	{
		LabelToMeshAlgorithm::Script script;
		int status;
	};
	// Both scripts leave the output empty: the first forces status 5, the second leaves status 0.
	for (Case const& c : {Case{{5, false}, 5}, Case{{std::nullopt, true}, 0}})
	{
		LabelToMeshAlgorithm::setScript(c.script);
		auto labels = labelMap();
		auto algorithm = FactoryRegistry::get().instantiateAlgorithm("Seg.LabelToMesh", DataList{labels.get()});
		ASSERT_NE(algorithm, nullptr);
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), c.status);
		EXPECT_EQ(algorithm->takeOutput().size(), 0u);
	}
}

TEST_F(HostAlgorithms, LabelToMeshTakesExactlyOneImageSet)
{
	auto a = labelMap();
	auto b = labelMap();
	SharedImageSet empty;
	PointCloud cloud;
	// An empty list, two image sets, a set with no images and a point cloud all give nullptr.
	for (DataList const& input : {DataList(), DataList{a.get(), b.get()}, DataList{&empty}, DataList{&cloud}})
		EXPECT_EQ(FactoryRegistry::get().instantiateAlgorithm("Seg.LabelToMesh", input), nullptr);
}

TEST_F(HostAlgorithms, RegisteringAgainAddsNoFactory)
{
	registerHostAlgorithms();
	int seg = 0;
	for (auto* factory : FactoryRegistry::get().algorithmFactories())
		seg += factory->name() == "Seg";
	EXPECT_EQ(seg, 1);
}

TEST_F(HostAlgorithms, VideoStreamOpensAnExistingFileOnly)
{
	Filesystem::Path const file = Filesystem::tempDirectory() / Filesystem::randomPath("video-%%%%%%%%.mpg");
	// 1234 bytes, so that the size of the opened stream can be checked.
	std::ofstream(file.string(), std::ios::binary) << std::string(1234, 'v');
	Filesystem::Path const missing = Filesystem::tempDirectory() / Filesystem::randomPath("missing-%%%%%%%%.mpg");

	struct Case
	{
		Filesystem::Path location;
		bool scriptedFailure;
		bool output;
	};
	// An existing file gives a stream. A missing file and a scripted failure each give status 1
	// and no output.
	for (Case const& c : {Case{file, false, true}, Case{missing, false, false}, Case{file, true, false}})
	{
		SCOPED_TRACE(c.location.string());
		VideoStreamIoFileAlgorithm::setScript({c.scriptedFailure});
		auto algorithm = FactoryRegistry::get().instantiateAlgorithm("Stream.VideoStreamIoFile", DataList());
		ASSERT_NE(algorithm, nullptr);
		Properties configuration;
		configuration.setParam("location", c.location.string());
		configuration.setParam("mode", 0);
		algorithm->configure(&configuration);
		algorithm->compute();

		EXPECT_EQ(algorithm->status(), c.output ? 0 : 1);
		auto output = algorithm->takeOutput();
		// Takes the first output item of any kind, or nullptr if the output is empty.
		auto first = output.extractFirst(Data::ANY);
		EXPECT_EQ(first != nullptr, c.output);
		if (auto* stream = dynamic_cast<VideoStream*>(first.get()))
		{
			EXPECT_EQ(stream->kind(), Data::STREAM);
			EXPECT_EQ(stream->path(), c.location);
			EXPECT_EQ(stream->size().bytes(), 1234u);
		}
		// The configuration is recorded even when opening fails.
		auto const recorded = VideoStreamIoFileAlgorithm::recordedConfigurations();
		ASSERT_FALSE(recorded.empty());
		EXPECT_EQ(recorded.back().paramValue<std::string>("location"), c.location.string());
		EXPECT_EQ(recorded.back().paramValue<int>("mode"), 0);
	}
	EXPECT_TRUE(file.isFile());    // the algorithm never deletes the file
	Filesystem::remove(file);

	auto image = labelMap();
	// The stream algorithm takes no input data; offering it an image gives nullptr.
	EXPECT_EQ(FactoryRegistry::get().instantiateAlgorithm("Stream.VideoStreamIoFile", DataList{image.get()}), nullptr);
}
