#pragma once

#include <Host/Core/Configurable.h>
#include <Host/GL/GlObject.h>

#include <Eigen/Geometry>

#include <string>

namespace Tessaron
{
	class GlView;
	class PointCloud;

	/// Draws one RT structure point cloud from its `Dicom::RTStructureRenderingDataComponent`:
	/// in a slice view the contours that lie in the shown plane as coloured lines (closed ones as
	/// loops), or, when none of them does, the mesh's cut with the plane; in a volume view only
	/// the mesh. Clouds without an RT structure component or without rendering data draw nothing.
	///
	/// A contour lies in the slice when the slice's origin and the ends of its first two axes are
	/// each within `RTStructureRenderingDataComponent::planeTolerance` of the contour's plane.
	/// Nothing is uploaded while drawing. The cloud is not owned and must outlive the annotation
	/// (the display handler destroys the annotation when the cloud is deleted). Not thread-safe:
	/// drawn on the GL thread with the view's context current.
	class RTStructureAnnotation : public GlObject
	{
	public:
		explicit RTStructureAnnotation(PointCloud const* cloud);
		~RTStructureAnnotation() override;

		void draw(GlView const& view) override;
		/// The point cloud's bounds; empty for a null cloud.
		Eigen::AlignedBox3d bounds() const override;
		/// "RTStructureAnnotation".
		std::string typeName() const override;

		PointCloud const* pointCloud() const { return m_cloud; }

		/// Contour line width in pixels, at least 1 (a bound the options widget keeps, not checked here).
		Parameter<int> lineWidth{"lineWidth", 5, *this};
		Parameter<bool> renderOriginalContours{"renderOriginalContours", true, *this};
		Parameter<bool> renderMeshReconstruction{"renderMeshReconstruction", true, *this};

	private:
		PointCloud const* m_cloud;
	};
}
