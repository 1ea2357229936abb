/*
 * Turns the last image of a label map into voxel-boundary meshes. compute reads channel 0 of each
 * voxel and picks either one region per distinct non-zero value or all non-zero voxels as one
 * region. It hands each region to extractSurface, which emits two triangles per exposed voxel
 * face, sharing corner vertices. The meshes wait in m_output until takeOutput moves them out. A
 * process-wide Scripting record, guarded by its mutex, lets tests force compute's outcome and
 * collects every block given to configure.
 */
#include <Host/Lib/LabelToMeshAlgorithm.h>

#include <Host/Lib/Image.h>
#include <Host/Lib/Mesh.h>
#include <Host/Lib/SharedImageSet.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Tessaron
{
	namespace
	{
		struct Scripting
		{
			std::mutex mutex;
			LabelToMeshAlgorithm::Script script;
			std::vector<Properties> configurations;
		};

		// A function-local static is built on the first call, and C++ makes that initialisation
		// thread-safe.
		Scripting& scripting()
		{
			static Scripting instance;
			return instance;
		}

		// Boundary faces of the voxels whose label `inside` accepts, as a mesh in world coordinates.
		template <class Inside>
		std::unique_ptr<Mesh> extractSurface(SharedImage const& image, Inside inside)
		{
			ImageDescriptor const d = image.descriptor();
			auto mesh = std::make_unique<Mesh>();
			// Corners are keyed in doubled pixel coordinates, so that the half-integer positions stay exact.
			std::map<std::array<int, 3>, int> corners;
			auto corner = [&](std::array<int, 3> const& key) {
				auto it = corners.find(key);
				if (it != corners.end())
					return it->second;
				Vector3d const pixel(key[0] / 2.0, key[1] / 2.0, key[2] / 2.0);
				int index = mesh->addVertex(image.pixelToWorld(pixel));
				corners.emplace(key, index);
				return index;
			};
			// Positions outside the image count as not inside, so voxels on the image border get
			// faces there.
			auto at = [&](int x, int y, int z) {
				if (x < 0 || y < 0 || z < 0 || x >= d.width || y >= d.height || z >= d.slices)
					return false;
				return inside(x, y, z);
			};

			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
					{
						if (!inside(x, y, z))
							continue;
						std::array<int, 3> const p{x, y, z};
						for (int axis = 0; axis < 3; ++axis)
							for (int sign : {-1, 1})
							{
								std::array<int, 3> n = p;
								n[axis] += sign;
								if (at(n[0], n[1], n[2]))
									continue;
								// The face's corners in the plane of the other two axes (u, v), ordered so
								// that e_u x e_v = e_axis points outwards; reversed for the negative side.
								int const u = (axis + 1) % 3;
								int const v = (axis + 2) % 3;
								// A counter-clockwise square in (u, v). On the negative side the
								// indices are stored reversed (3 - k), which flips the winding.
								std::array<std::array<int, 2>, 4> const uv{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
								std::array<int, 4> idx{};
								for (int k = 0; k < 4; ++k)
								{
									std::array<int, 3> key{2 * p[0], 2 * p[1], 2 * p[2]};
									key[axis] += sign;
									key[u] += uv[k][0];
									key[v] += uv[k][1];
									idx[sign > 0 ? k : 3 - k] = corner(key);
								}
								// The quad is split along its diagonal from corner 0 to corner 2.
								mesh->addTriangle(idx[0], idx[1], idx[2]);
								mesh->addTriangle(idx[0], idx[2], idx[3]);
							}
					}
			return mesh;
		}
	}

	LabelToMeshAlgorithm::LabelToMeshAlgorithm(SharedImageSet* labelMap)
	    : m_labelMap(labelMap)
	{
		m_labelMapMode.setLabel("Label Map Mode");
		if (labelMap)
			setInput(DataList{labelMap});
	}

	LabelToMeshAlgorithm::~LabelToMeshAlgorithm() = default;

	// A null algorithm pointer only tests compatibility; otherwise the new instance is handed out
	// through it.
	bool LabelToMeshAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
	{
		if (data.size() != 1)
			return false;
		auto* set = dynamic_cast<SharedImageSet*>(data[0]);
		if (!set || set->empty())
			return false;
		if (algorithm)
			*algorithm = new LabelToMeshAlgorithm(set);
		return true;
	}

	void LabelToMeshAlgorithm::configure(Properties const* properties)
	{
		if (properties)
		{
			auto& s = scripting();
			std::lock_guard<std::mutex> lock(s.mutex);
			// Recorded before Algorithm::configure, so tests see the block even if configuring it
			// changes nothing.
			s.configurations.push_back(*properties);
		}
		Algorithm::configure(properties);
	}

	void LabelToMeshAlgorithm::compute()
	{
		// Cleared first, so every early return leaves no output from an earlier run.
		m_output = OwningDataList();
		Script script;
		{
			auto& s = scripting();
			std::lock_guard<std::mutex> lock(s.mutex);
			// Copied under the lock and used without it, so a setScript during compute cannot
			// change the script halfway.
			script = s.script;
		}
		// A scripted status wins even when there is no input, while noMeshes applies only after
		// the input check.
		if (script.status)
		{
			setStatus(*script.status);
			return;
		}
		SharedImage const* image = m_labelMap ? m_labelMap->get(-1) : nullptr;
		if (!image || !image->mem())
		{
			setStatus(1);
			return;
		}
		if (script.noMeshes)
		{
			setStatus(0);
			return;
		}

		MemImage const& mem = *image->mem();
		ImageDescriptor const d = mem.descriptor();
		auto label = [&](int x, int y, int z) {
			// Channels are interleaved. Voxel (2, 1, 0) of a 4 x 3 image with 2 channels reads
			// element ((0*3+1)*4+2)*2 = 12, its channel 0.
			std::size_t const i = ((static_cast<std::size_t>(z) * d.height + y) * d.width + x) * d.channels;
			return static_cast<long>(std::lround(mem.valueDouble(i)));
		};

		if (m_labelMapMode)
		{
			// The set yields the distinct values in ascending order, and each value then costs a
			// full scan in extractSurface. Every value found has at least one voxel, so its mesh
			// always has faces.
			std::set<long> values;
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						if (long v = label(x, y, z))
							values.insert(v);
			for (long value : values)
			{
				auto mesh = extractSurface(*image, [&](int x, int y, int z) { return label(x, y, z) == value; });
				mesh->setName(m_labelMap->name() + " (label " + std::to_string(value) + ")");
				m_output.add(std::move(mesh));
			}
		}
		else
		{
			auto mesh = extractSurface(*image, [&](int x, int y, int z) { return label(x, y, z) != 0; });
			// An image of zeros gives no faces, and then no mesh is output.
			if (mesh->numTriangles() > 0)
			{
				mesh->setName(m_labelMap->name());
				m_output.add(std::move(mesh));
			}
		}
		setStatus(0);
	}

	OwningDataList LabelToMeshAlgorithm::takeOutput()
	{
		return std::move(m_output);
	}

	void LabelToMeshAlgorithm::setScript(Script script)
	{
		auto& s = scripting();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.script = script;
	}

	void LabelToMeshAlgorithm::resetForTesting()
	{
		auto& s = scripting();
		std::lock_guard<std::mutex> lock(s.mutex);
		s.script = Script();
		s.configurations.clear();
	}

	std::vector<Properties> LabelToMeshAlgorithm::recordedConfigurations()
	{
		auto& s = scripting();
		std::lock_guard<std::mutex> lock(s.mutex);
		return s.configurations;
	}

	SegAlgorithmFactory::SegAlgorithmFactory()
	    : AlgorithmFactory("Seg")
	{
		registerAlgorithm<LabelToMeshAlgorithm>("LabelToMesh", "Segmentation;Extract Mesh", Descriptor::NoAttributes);
	}

	SegAlgorithmFactory::~SegAlgorithmFactory() = default;
}
