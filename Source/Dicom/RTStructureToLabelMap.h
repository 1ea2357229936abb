#pragma once

#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace Tessaron
{
	class PointCloud;
	class SharedImage;
	class SharedImageSet;
	template <class T>
	class TypedImage;

	namespace Dicom
	{
		class RTStructureDataComponent;
	}

	/// Rasterises RT structures (point clouds carrying a Dicom::RTStructureDataComponent) onto the
	/// voxel grid of a reference volume. Only CLOSED_PLANAR contours are filled, each on the one
	/// slice its first point rounds to (contours spanning slices are skipped with a warning), by
	/// an even-odd scan-line rule that is half-open in x and y: on row j a pixel k is inside when
	/// an odd number of edges cross row j strictly right of k, a vertex exactly on row j counting
	/// as below it. Contours of one structure on one slice combine by parity (holes).
	///
	/// Output by "outputType": one label map per structure, one combined map whose values rank the
	/// overlap configurations (2 to 255 structures, with a LabelOverlapEncoder), or meshes made by
	/// "Seg.LabelToMesh". The clouds and the reference volume are not owned and must outlive
	/// compute(); one thread at a time.
	class RTStructureToLabelMap : public Algorithm
	{
	public:
		enum OutputType : int
		{
			CombinedLabelMap = 0,
			SeparateLabelMaps = 1,
			Mesh = 2
		};

		/// Label values become 1..n for the n clouds given (null entries counted, skipped by compute).
		RTStructureToLabelMap(std::vector<PointCloud*> const& structureSets, SharedImageSet* referenceVolume);
		~RTStructureToLabelMap() override;

		/// False without data, without point clouds, or when a cloud lacks the RT structure
		/// component; otherwise true, and the new algorithm (owned by the caller) gets every cloud
		/// and the first volume of the list as reference.
		static bool createCompatible(DataList const& data, Algorithm** algorithm);

		/// Stores the reference (may be null) and makes the input the clouds followed by it.
		void setReferenceVolume(SharedImageSet* referenceVolume);
		SharedImageSet* referenceVolume() const { return m_referenceVolume; }
		std::vector<PointCloud*> const& rtStructureSets() const { return m_structureSets; }

		/// Status 0 success (also after mesh failures or cancelling), 2 empty "labelValues",
		/// 3 no reference image or a cloud without structure component, 4 no memory for a label map.
		void compute() override;
		OwningDataList takeOutput() override;

		/// Fills the closed planar contours of one structure into `labelMap` (the reference image's
		/// size) with the low 8 bits of `labelValue`. `cancel` is asked before each contour; true
		/// stops at once without filling anything. Slices are filled in ascending order; contours on
		/// slices outside the label map are skipped with one Warning per call, and every other
		/// slice is still filled. Runs on the calling thread only (no parallel region of its own).
		static void convert(SharedImage const& referenceImage, PointCloud const& cloud,
		                    Dicom::RTStructureDataComponent const& structure, TypedImage<unsigned char>& labelMap,
		                    int labelValue, std::function<bool()> const& cancel);

		Parameter<std::vector<int>> labelValues{"labelValues", std::vector<int>(), *this};
		Parameter<OutputType> outputType{"outputType", CombinedLabelMap, *this};

	private:
		std::vector<PointCloud*> m_structureSets;
		SharedImageSet* m_referenceVolume = nullptr;
		OwningDataList m_output;
	};
}
