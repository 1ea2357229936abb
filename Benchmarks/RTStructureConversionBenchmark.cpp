// RT structures rasterised onto a reference volume (RTStructureToLabelMap::compute), with one and
// with eight OpenMP threads.
//
// The reference: a 96 x 96 x 48 CT of 16-bit values, 0.9 x 0.9 x 2.5 mm, slightly rotated and
// shifted. Five structures, each a closed planar ellipse of 64 points on every slice (240
// contours, some reaching beyond the volume's sides), given in world coordinates as an RT
// Structure Set would give them. The argument pair is (threads, output type): the thread count
// is set with omp_set_num_threads before the runs, so whatever OpenMP region the conversion
// opens gets that many threads; output type 0 is the combined label map (the default), 1 the
// separate label maps.
//
// Run it on a loaded and on an idle machine: more threads must never make it slower.

#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureToLabelMap.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/SharedImage.h>
#include <Host/Lib/SharedImageSet.h>

#include <benchmark/benchmark.h>

#include <omp.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace Tessaron;

namespace
{
	constexpr int width = 96;
	constexpr int height = 96;
	constexpr int slices = 48;
	constexpr int structureCount = 5;
	constexpr int pointsPerContour = 64;

	std::unique_ptr<SharedImageSet> referenceVolume()
	{
		auto image = TypedImage<std::int16_t>::zeros(width, height, slices, 1);
		image->setSpacing(Vector3d(0.9, 0.9, 2.5), true);
		auto set = std::make_unique<SharedImageSet>(std::make_unique<SharedImage>(std::move(image)));
		Eigen::Affine3d const placement = Eigen::Translation3d(4.0, -12.0, 60.0) * Eigen::AngleAxisd(0.1, Vector3d::UnitZ());
		set->setMatrix(placement.matrix());
		set->setModality(Data::CT);
		set->setName("CT");
		return set;
	}

	/// Ellipses around different centres, growing and shrinking along z; structure 0 (the body)
	/// reaches beyond the volume's left and right sides.
	std::vector<std::unique_ptr<PointCloud>> structures(SharedImage const& reference)
	{
		using Contour = Dicom::RTStructureDataComponent::Contour;
		std::vector<std::unique_ptr<PointCloud>> result;
		for (int s = 0; s < structureCount; ++s)
		{
			auto cloud = std::make_unique<PointCloud>(0, 0, "structure " + std::to_string(s));
			auto* rt = cloud->components().getOrCreate<Dicom::RTStructureDataComponent>();
			rt->color = Vector3d(0.2 * s, 1.0 - 0.2 * s, 0.5);
			std::vector<Vector3d> points;
			double const cx = s == 0 ? 47.5 : 20.0 + 14.0 * s;
			double const cy = s == 0 ? 47.5 : 30.0 + 8.0 * s;
			for (int z = 0; z < slices; ++z)
			{
				double const grow = 0.6 + 0.4 * std::sin(3.14159 * z / (slices - 1));
				double const rx = (s == 0 ? 55.0 : 8.0 + 2.0 * s) * grow;
				double const ry = (s == 0 ? 40.0 : 6.0 + 3.0 * s) * grow;
				rt->contours.push_back({points.size(), static_cast<std::uint64_t>(pointsPerContour), Contour::CLOSED_PLANAR});
				for (int k = 0; k < pointsPerContour; ++k)
				{
					double const a = 2.0 * 3.14159265358979 * k / pointsPerContour;
					points.push_back(reference.pixelToWorld(Vector3d(cx + rx * std::cos(a), cy + ry * std::sin(a), z)));
				}
			}
			cloud->setPoints(std::move(points));
			result.push_back(std::move(cloud));
		}
		return result;
	}

	void RTStructureToLabelMapCompute(benchmark::State& state)
	{
		int const threads = static_cast<int>(state.range(0));
		omp_set_num_threads(threads);
		auto const reference = referenceVolume();
		auto const owned = structures(*reference->get(-1));
		std::vector<PointCloud*> clouds;
		for (auto const& cloud : owned)
			clouds.push_back(cloud.get());

		RTStructureToLabelMap algorithm(clouds, reference.get());
		algorithm.outputType = static_cast<RTStructureToLabelMap::OutputType>(state.range(1));
		for (auto _ : state)
		{
			algorithm.compute();
			OwningDataList output = algorithm.takeOutput();
			if (algorithm.status() != 0 || output.empty())
			{
				state.SkipWithError("the conversion failed");
				break;
			}
			benchmark::DoNotOptimize(output);
		}
		state.counters["threads"] = threads;
	}
}

BENCHMARK(RTStructureToLabelMapCompute)
    ->ArgNames({"threads", "output"})
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
