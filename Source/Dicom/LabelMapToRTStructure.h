#pragma once

#include <Host/Lib/Algorithm.h>
#include <Host/Lib/Data.h>

#include <memory>
#include <vector>

namespace Tessaron
{
	class PointCloud;
	class SharedImageSet;

	/// Turns an 8-bit label map (modality LABEL) into RT structures: one point cloud per distinct
	/// non-zero value, ascending, carrying a Dicom::RTStructureDataComponent whose CLOSED_PLANAR
	/// contours are the value's outlines traced slice by slice at iso-value 0.5 and mapped to world
	/// coordinates with the last image's geometry. Each slice is traced inside a frame of zero
	/// pixels, so every outline is closed (its first point repeated at the end), also around
	/// regions that touch the slice border. Name and colour come from the label configuration
	/// (unnamed and black without one). Overlap-encoded label maps are refused.
	/// No parameters, no progress. The label map is not owned and must outlive compute(); one
	/// thread at a time.
	class LabelMapToRTStructure : public Algorithm
	{
	public:
		explicit LabelMapToRTStructure(SharedImageSet* labelMap);
		~LabelMapToRTStructure() override;

		/// True exactly for one data item that is a label-map image set; then a new algorithm
		/// (owned by the caller) goes into `algorithm` when it is not null.
		static bool createCompatible(DataList const& data, Algorithm** algorithm);

		/// Status -1 while running, 2 when the input is refused (logged at Error under
		/// "LabelMapToRTStructure"), 0 when done. Appends to the output; it is not emptied first.
		void compute() override;
		/// Moves the clouds out, in order.
		OwningDataList takeOutput() override;

	private:
		SharedImageSet* m_labelMap;
		std::vector<std::unique_ptr<PointCloud>> m_output;
	};
}
