/*
 * Rasterises RT structure contours into 8-bit label maps on a reference volume's grid. compute
 * checks the label values and the reference, pairs each cloud with its structure component, and
 * creates one zeroed label map per structure. For each map, convert moves every closed planar
 * contour to pixel coordinates, groups the contours by rounded slice and fills them with
 * fillPolygons. The maps are then output as they are, merged by combineLabelMaps into one map
 * whose values rank overlap configurations, or passed to the Seg.LabelToMesh algorithm. The
 * progress task counts contours, and convert polls it for cancelling through a callback.
 */
#include <Dicom/RTStructureToLabelMap.h>

#include <Dicom/DicomLog.h>
#include <Dicom/RTStructureDataComponent.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/Image.h>
#include <Host/Lib/ImageInfoDataComponent.h>
#include <Host/Lib/LabelDataComponent.h>
#include <Host/Lib/Mesh.h>
#include <Host/Lib/PointCloud.h>
#include <Host/Lib/Progress.h>
#include <Host/Lib/SharedImageSet.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <map>
#include <numeric>

namespace Tessaron
{
	namespace
	{
		using Polygon = std::vector<Vector3d>;

		Dicom::RTStructureDataComponent const* structureOf(PointCloud const& cloud)
		{
			return cloud.components().get<Dicom::RTStructureDataComponent>();
		}

		// A row bound limited to [-1, h - 1]; -1 stands for everything above the slice, including
		// non-finite coordinates, which then cross no row.
		int clampRow(double y, int h)
		{
			// The negated test sends NaN to -1. Otherwise the bound is clamped, e.g. clampRow(3.0,
			// 5) is 3 and clampRow(7.0, 5) is 4.
			if (!(y >= -1.0))
				return -1;
			return y > h - 1 ? h - 1 : static_cast<int>(y);
		}

		// Even-odd fill: each crossing raises the counters of all pixels to its left, so no
		// crossing list has to be sorted; the parity of a counter decides the pixel.
		void fillPolygons(TypedImage<unsigned char>& slice, std::vector<Polygon> const& polygons, unsigned char value)
		{
			int const w = slice.width();
			int const h = slice.height();
			ImageDescriptor descriptor = slice.descriptor();
			// One 32-bit counter per pixel, with the slice's descriptor. If allocation fails the
			// slice is left as it was.
			auto counters = TypedImage<std::uint32_t>::zeros(descriptor);
			if (!counters)
				return;
			std::uint32_t* count = counters->pointer();
			if (w >= 1)
			{
				for (Polygon const& polygon : polygons)
				{
					if (polygon.empty())
						continue;
					// Each edge runs from the vertex before (the last one for the first) to the vertex.
					for (std::size_t i = 0, before = polygon.size() - 1; i < polygon.size(); before = i++)
					{
						Vector3d const& p = polygon[before];
						Vector3d const& current = polygon[i];
						int const lo = clampRow(std::floor(std::min(p.y(), current.y())), h);
						int const hi = clampRow(std::ceil(std::max(p.y(), current.y())), h);
						if (lo > std::max(hi, 0))
							continue;
						// Rows start at 0 even for an edge clamped to -1; the crossing test below
						// rejects every row the edge does not really span.
						for (int j = std::max(lo, 0); j <= std::max(hi, std::max(lo, 0)); ++j)
						{
							// An edge crosses row j only when its endpoints lie on different sides
							// of it, with a vertex exactly at y = j grouped with the smaller ys.
							// An edge from y 2.0 to 4.5 crosses rows 2, 3 and 4, while one from
							// 1.0 to 2.0 crosses only row 1. Horizontal edges never pass, so the
							// division below never has a zero denominator.
							if ((current.y() > j) == (p.y() > j))
								continue;
							// Linear interpolation from current toward p. For current (0, 0), p
							// (4, 4) and j = 1, x is 1.
							double const x = current.x() + (p.x() - current.x()) * (j - current.y()) / (p.y() - current.y());
							std::uint32_t* row = count + static_cast<std::size_t>(j) * w;
							// Raises each pixel k < x, so a pixel ends up with the number of
							// crossings strictly to its right. With x = 1 only pixel 0 is raised;
							// with x = 2.5, pixels 0 to 2 are. A NaN x raises none.
							for (int k = 0; k < w && x > k; ++k)
								++row[k];
						}
					}
				}
			}
			// Serial on purpose: a parallel region per slice costs more than the slice's work and
			// oversubscribes a busy machine.
			unsigned char* pixels = slice.pointer();
			for (int j = 0; j < h; ++j)
			{
				std::size_t const rowStart = static_cast<std::size_t>(j) * w;
				for (int k = 0; k < w; ++k)
					pixels[rowStart + k] = (count[rowStart + k] & 1u) ? value : 0;
			}
		}

		// Rounds halves away from zero, as std::lround does.
		int sliceOf(double z)
		{
			// A z of 2.5 lands on slice 3 and one of -0.5 on slice -1, which convert then counts
			// as outside the volume.
			return static_cast<int>(std::lround(z));
		}

		// Overwrites the first label map with a configuration rank per voxel. compute calls it
		// only with 2 to 255 maps of the reference's size, and pairs in the same order as
		// labelMaps.
		void combineLabelMaps(std::vector<std::unique_ptr<SharedImageSet>>& labelMaps,
		                      std::vector<std::pair<PointCloud*, Dicom::RTStructureDataComponent const*>> const& pairs,
		                      std::string const& referenceName)
		{
			std::size_t const n = labelMaps.size();
			std::vector<unsigned char*> buffers;
			for (auto const& map : labelMaps)
				buffers.push_back(static_cast<unsigned char*>(map->mem(-1)->data()));
			std::size_t const voxelCount = labelMaps.front()->mem(-1)->descriptor().valueCount();

			using Configuration = std::bitset<256>;
			// Bit i is set when map i is non-zero at the voxel. With at most 255 maps, every map
			// has its own bit.
			auto configurationAt = [&](std::size_t voxel) {
				Configuration configuration;
				for (std::size_t i = 0; i < n; ++i)
					if (buffers[i][voxel] != 0)
						configuration.set(i);
				return configuration;
			};
			// Only the first n bits are ever set: comparing from the highest of those gives the order
			// of all 256 bits at a fraction of the cost, which matters as it runs for every voxel.
			std::size_t const usedBits = std::min<std::size_t>(n, Configuration().size());
			auto less = [usedBits](Configuration const& a, Configuration const& b) {
				for (std::size_t i = usedBits; i-- > 0;)
					if (a[i] != b[i])
						return b[i];
				return false;
			};
			std::map<Configuration, std::size_t, decltype(less)> counts(less);
			std::size_t maximumOverlap = 0;
			// First pass: voxels per distinct configuration, plus the largest number of structures
			// meeting in one voxel, for the log line.
			for (std::size_t voxel = 0; voxel < voxelCount; ++voxel)
			{
				Configuration const configuration = configurationAt(voxel);
				++counts[configuration];
				maximumOverlap = std::max(maximumOverlap, configuration.count());
			}
			Dicom::logMessage(Log::Info, "",
			                  std::to_string(n) + " labels, maximum simultaneously overlapping " + std::to_string(maximumOverlap) +
			                      ", different configs " + std::to_string(counts.size()));

			std::vector<std::pair<Configuration, std::size_t>> ranked(counts.begin(), counts.end());
			// The empty configuration takes rank 0, so voxels outside every structure stay 0. The
			// rest follow by descending voxel count, and stable_sort keeps ties in the map's bit
			// order. For example, empty 900, {0} 60 and {1} 40 give ranks 0, 1 and 2.
			std::stable_sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) {
				bool const aEmpty = a.first.none();
				bool const bEmpty = b.first.none();
				if (aEmpty != bEmpty)
					return aEmpty;
				return a.second > b.second;
			});
			std::map<Configuration, std::size_t, decltype(less)> rank(less);
			for (std::size_t r = 0; r < ranked.size(); ++r)
				rank[ranked[r].first] = r;

			unsigned char* combined = buffers.front();
			for (std::size_t voxel = 0; voxel < voxelCount; ++voxel)
			{
				std::size_t const r = rank[configurationAt(voxel)];
				// A configuration ranked past 255 cannot be stored in a byte and is written as 0,
				// the same as background.
				combined[voxel] = r <= 255 ? static_cast<unsigned char>(r) : 0;
			}

			SharedImageSet& first = *labelMaps.front();
			auto* labels = first.components().getOrCreate<LabelDataComponent>();
			// Label k is the k-th structure, named after its cloud and given its colour.
			// labelValues plays no part in the combined map.
			for (std::size_t k = 1; k <= n; ++k)
			{
				LabelConfig config = labels->labelConfig(static_cast<int>(k)).value_or(LabelConfig());
				config.name = pairs[k - 1].first->name();
				Vector3d const& color = pairs[k - 1].second->color;
				config.color = Vector4d(color.x(), color.y(), color.z(), 1.0);
				labels->setLabelConfig(static_cast<int>(k), config);
			}
			auto encoder = std::make_unique<LabelOverlapEncoder>();
			// Rank 0 is left out of the encoder because it is the empty configuration. Ranks
			// beyond 255 were written as 0 above and get no entry.
			std::size_t const lastRank = std::min<std::size_t>(255, ranked.size() - 1);
			for (std::size_t r = 1; r <= lastRank; ++r)
				encoder->setPixelValue(static_cast<int>(r), ranked[r].first);
			labels->setOverlapEncoder(std::move(encoder));
			first.setName(referenceName + " RT Struct");
		}
	}

	RTStructureToLabelMap::RTStructureToLabelMap(std::vector<PointCloud*> const& structureSets, SharedImageSet* referenceVolume)
	    : m_structureSets(structureSets)
	    , m_referenceVolume(referenceVolume)
	{
		labelValues.setLabel("Label Values");
		// Default label values are 1..n in cloud order, e.g. three clouds give {1, 2, 3}.
		std::vector<int> values(m_structureSets.size());
		std::iota(values.begin(), values.end(), 1);
		labelValues.setValue(values);

		outputType.setLabel("Output Type");
		outputType.setType(8);
		outputType.setAttribute("values", "Combined Label Map, Separate Label Maps, Mesh");
	}

	RTStructureToLabelMap::~RTStructureToLabelMap() = default;

	bool RTStructureToLabelMap::createCompatible(DataList const& data, Algorithm** algorithm)
	{
		if (data.empty())
			return false;
		std::vector<PointCloud*> const clouds = data.getPointClouds();
		if (clouds.empty())
			return false;
		for (PointCloud* cloud : clouds)
			if (!structureOf(*cloud))
				return false;
		if (algorithm)
			*algorithm = new RTStructureToLabelMap(clouds, data.getImage(Data::VOLUME, Data::OTHER));
		return true;
	}

	void RTStructureToLabelMap::setReferenceVolume(SharedImageSet* referenceVolume)
	{
		m_referenceVolume = referenceVolume;
		DataList input;
		for (PointCloud* cloud : m_structureSets)
			input.add(cloud);
		if (referenceVolume)
			input.add(referenceVolume);
		// The input list mirrors the members: the clouds first, then the reference if there is
		// one.
		setInput(std::move(input));
	}

	void RTStructureToLabelMap::compute()
	{
		// Cleared first, so a failed run leaves no output from a previous one.
		m_output.clear();
		std::vector<int> const values = labelValues.value();
		if (values.empty())
		{
			setStatus(2);
			Dicom::logMessage(Log::Error, "", "labelValues must contain at least one label number.");
			return;
		}
		SharedImage* referenceImage = m_referenceVolume ? m_referenceVolume->get(-1) : nullptr;
		if (!referenceImage)
		{
			setStatus(3);
			Dicom::logMessage(Log::Error, "", "This algorithm requires a reference volume.");
			return;
		}

		std::vector<std::pair<PointCloud*, Dicom::RTStructureDataComponent const*>> pairs;
		int contourCount = 0;
		for (PointCloud* cloud : m_structureSets)
		{
			// Null clouds are skipped, but they still hold a place in labelValues. This shifts
			// which value each later cloud receives.
			if (!cloud)
				continue;
			auto const* structure = structureOf(*cloud);
			if (!structure)
			{
				setStatus(3);
				Dicom::logFormat(Log::Error, "",
				                 "The {} is missing a RTStructureDataComponent. This is usually added by the DicomLoader. Maybe some "
				                 "other algorithm removed it?",
				                 cloud->name());
				return;
			}
			pairs.emplace_back(cloud, structure);
			contourCount += static_cast<int>(structure->contours.size());
		}

		// One step per contour of every structure, matching the one callback per contour in
		// convert.
		Progress::Task task(progress(), contourCount, "Computing...");
		ImageDescriptor const reference = referenceImage->descriptor();
		std::vector<std::unique_ptr<SharedImageSet>> labelMaps;
		for (std::size_t i = 0; i < pairs.size(); ++i)
		{
			auto const& [cloud, structure] = pairs[i];
			// With more clouds than values, the last value repeats: values {1, 2} with three
			// clouds give 1, 2 and 2.
			int const value = values[std::min(i, values.size() - 1)];
			auto labelMap = TypedImage<unsigned char>::zeros(reference.width, reference.height, reference.slices, 1);
			if (!labelMap)
			{
				Dicom::logMessage(Log::Error, "", "Internal error: Could not create label map");
				setStatus(4);
				return;
			}
			labelMap->setSpacing(reference.spacing(), reference.isMetric());
			// After cancelling, each later convert returns at its first contour without filling.
			// The remaining maps stay zero, and compute still finishes and sets status 0.
			convert(*referenceImage, *cloud, *structure, *labelMap, value, [&task]() {
				task.incrementStep();
				return task.wasCanceled();
			});

			auto set = std::make_unique<SharedImageSet>(std::make_unique<SharedImage>(std::move(labelMap)));
			set->setMatrix(m_referenceVolume->matrix());
			set->setModality(Data::LABEL);
			set->setName(cloud->name());
			auto* labels = set->components().getOrCreate<LabelDataComponent>();
			LabelConfig config = labels->labelConfig(value).value_or(LabelConfig());
			config.name = cloud->name();
			// A structure without contours keeps the label's existing or default colour.
			if (!structure->contours.empty())
				config.color = Vector4d(structure->color.x(), structure->color.y(), structure->color.z(), 1.0);
			labels->setLabelConfig(value, config);
			if (auto const* info = cloud->components().get<ImageInfoDataComponent>())
				set->components().add(std::make_unique<ImageInfoDataComponent>(*info));
			labelMaps.push_back(std::move(set));
		}

		OutputType const type = outputType.value();
		if (type == Mesh)
		{
			for (auto& labelMap : labelMaps)
			{
				std::unique_ptr<Algorithm> meshing = FactoryRegistry::get().instantiateAlgorithm("Seg.LabelToMesh", DataList{labelMap.get()});
				if (!meshing)
				{
					Dicom::logMessage(Log::Error, "", "Meshes can only be generated if the 'Extract Mesh' algorithm is available.");
					break;
				}
				Properties properties;
				properties.setParam("Label Map Mode", true);
				meshing->configure(&properties);
				meshing->compute();
				OwningDataList produced = meshing->takeOutput();
				std::vector<std::unique_ptr<Data>> meshes;
				for (auto& data : produced.extractAll())
					if (dynamic_cast<Tessaron::Mesh*>(data.get()))
						meshes.push_back(std::move(data));
				// A failed map is logged and skipped; the other maps are still meshed.
				if (meshing->status() != 0 || meshes.empty())
				{
					Dicom::logMessage(Log::Error, "", "Mesh generation failed for " + labelMap->name());
					continue;
				}
				for (auto& mesh : meshes)
				{
					mesh->setName(labelMap->name());
					m_output.add(std::move(mesh));
				}
			}
		}
		else if (type == CombinedLabelMap && labelMaps.size() >= 2 && labelMaps.size() <= 255)
		{
			// Combining needs at least two maps and at most 255, so that every map has a bit and a
			// label number. Outside that range, including a single structure, the separate maps
			// are output instead.
			combineLabelMaps(labelMaps, pairs, m_referenceVolume->name());
			m_output.add(std::move(labelMaps.front()));
		}
		else
		{
			for (auto& labelMap : labelMaps)
				m_output.add(std::move(labelMap));
		}
		setStatus(0);
	}

	OwningDataList RTStructureToLabelMap::takeOutput()
	{
		return std::move(m_output);
	}

	void RTStructureToLabelMap::convert(SharedImage const& referenceImage, PointCloud const& cloud,
	                                    Dicom::RTStructureDataComponent const& structure, TypedImage<unsigned char>& labelMap,
	                                    int labelValue, std::function<bool()> const& cancel)
	{
		// Ordered, so that slices are filled from the first to the last.
		std::map<std::int32_t, std::vector<Polygon>> polygonsBySlice;
		// cancel is polled before each contour, and filling happens only after the loop. A
		// cancelled call therefore changes nothing.
		for (auto const& contour : structure.contours)
		{
			if (cancel && cancel())
				return;
			if (contour.type != Dicom::RTStructureDataComponent::Contour::CLOSED_PLANAR)
			{
				Dicom::logMessage(Log::Debug, "", "Skipping non-closed, non-planer contour");
				continue;
			}
			std::vector<Vector3d> const world = contour.extractPoints(cloud);
			if (world.empty())
				continue;
			Polygon polygon;
			polygon.reserve(world.size());
			for (Vector3d const& point : world)
				polygon.push_back(referenceImage.worldToPixel(point));
			int const slice = sliceOf(polygon.front().z());
			// Every point must round to the first point's slice. For example, z values 3.4 and 3.6
			// fall on slices 3 and 4, so that contour is skipped.
			bool const planar = std::all_of(polygon.begin(), polygon.end(), [slice](Vector3d const& p) { return sliceOf(p.z()) == slice; });
			if (!planar)
			{
				Dicom::logMessage(Log::Warn, "",
				                  "Some points of a contour are on different slices. This might be caused by:\n"
				                  "- The reference volume is not the volume referenced by the original DICOM files\n"
				                  "- The spatial position of the reference volume or the points changed after loading\n"
				                  "- The original DICOM data contains non-standard point definitions.\n"
				                  "This contour will be skipped.");
				continue;
			}
			polygonsBySlice[slice].push_back(std::move(polygon));
		}

		// Only the low byte is kept, e.g. 257 is written as 1.
		auto const value = static_cast<unsigned char>(labelValue & 0xFF);
		int outside = 0;
		for (auto const& [slice, polygons] : polygonsBySlice)
		{
			// Counted per slice, not per contour.
			if (slice < 0 || slice >= labelMap.slices())
			{
				++outside;
				continue;
			}
			auto view = labelMap.getSliceView(slice);
			if (!view)
			{
				Dicom::logMessage(Log::Error, "", "Internal error: Could not extract slice from label map.");
				continue;
			}
			fillPolygons(*view, polygons, value);
		}
		if (outside > 0)
			Dicom::logFormat(Log::Warn, "", "{} slice(s) with contours of '{}' lie outside the reference volume and were skipped.",
			                 outside, cloud.name());
	}
}
