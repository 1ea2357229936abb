#pragma once

#include <Host/Core/Properties.h>
#include <Host/Lib/Algorithm.h>
#include <Host/Lib/AlgorithmFactory.h>

#include <optional>
#include <vector>

namespace Tessaron
{
	class SharedImageSet;

	/// Surface extraction from a label map, offered as "Seg.LabelToMesh" by `SegAlgorithmFactory`.
	/// Input: exactly one image set with at least one image; the last image is used (channel 0
	/// only, values rounded to integers). With "Label Map Mode" on, every distinct non-zero value
	/// gives one `Mesh` (ascending value order); otherwise all non-zero voxels form one mesh.
	/// The mesh is the voxel boundary: one quad (two triangles) per voxel face between the region
	/// and anything else, vertices at voxel corners in world coordinates, shared between faces,
	/// counter-clockwise seen from outside in pixel space. Status 0 also when nothing is found
	/// (no output then); 1 when the input has no image.
	/// Tests can script the outcome and read every configuration the algorithm received; both
	/// are process-wide and thread-safe.
	class LabelToMeshAlgorithm : public Algorithm
	{
	public:
		struct Script
		{
			std::optional<int> status;   ///< when set: compute ends with this status and no output
			bool noMeshes = false;       ///< compute succeeds (status 0) without output
		};

		explicit LabelToMeshAlgorithm(SharedImageSet* labelMap);
		~LabelToMeshAlgorithm() override;

		/// True for exactly one image set holding at least one image.
		static bool createCompatible(DataList const& data, Algorithm** algorithm);

		/// Records a copy of the block (when not null), then configures the parameters.
		void configure(Properties const* properties) override;
		void compute() override;
		OwningDataList takeOutput() override;

		bool labelMapMode() const { return m_labelMapMode; }

		static void setScript(Script script);
		/// No script, no recorded configurations.
		static void resetForTesting();
		/// Every block passed to `configure` of any instance, in order.
		static std::vector<Properties> recordedConfigurations();

	private:
		SharedImageSet* m_labelMap;
		Parameter<bool> m_labelMapMode{"Label Map Mode", false, *this};
		OwningDataList m_output;
	};

	/// The host factory "Seg": "Seg.LabelToMesh" ("Segmentation;Extract Mesh").
	class SegAlgorithmFactory : public AlgorithmFactory
	{
	public:
		SegAlgorithmFactory();
		~SegAlgorithmFactory() override;
	};
}
