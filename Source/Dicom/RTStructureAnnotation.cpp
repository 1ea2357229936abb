/*
 * Draws one RT structure's contours and mesh into GL views, reading the cloud's rendering
 * component at every draw. In a slice view each contour's plane is tested against three points of
 * the slice matrix. Matching contours are drawn as coloured lines through the fixed-function
 * pipeline, and the mesh cut is drawn only when no contour matched. A volume view draws only the
 * mesh.
 */
#include <Dicom/RTStructureAnnotation.h>

#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/RTStructureRenderingDataComponent.h>

#include <Host/GL/FixedFunctionPipeline.h>
#include <Host/GL/GlMesh.h>
#include <Host/GL/GlView.h>
#include <Host/GL/InstanceManager.h>
#include <Host/Lib/PointCloud.h>

#include <cmath>

namespace Tessaron
{
	namespace
	{
		constexpr int lineLoop = 2;
		constexpr int lineStrip = 3;

		bool onPlane(Vector4d const& plane, Vector4d const& point)
		{
			// The plane is stored as normal and offset, so the sum is a true distance only when
			// the normal has unit length.
			return std::abs(plane.head<3>().dot(point.head<3>()) + plane.w()) <= Dicom::RTStructureRenderingDataComponent::planeTolerance;
		}
	}

	RTStructureAnnotation::RTStructureAnnotation(PointCloud const* cloud)
	    : m_cloud(cloud)
	{
		lineWidth.setAttribute("label", "Contour Line Width");
		lineWidth.setAttribute("min", "1");
		renderOriginalContours.setAttribute("label", "Show Original Contours");
		renderMeshReconstruction.setAttribute("label", "Show Mesh");
	}

	RTStructureAnnotation::~RTStructureAnnotation() = default;

	void RTStructureAnnotation::draw(GlView const& view)
	{
		// Both components are needed: the data component marks the cloud as an RT structure, and
		// the rendering component holds the contours and the mesh.
		if (!visible() || !m_cloud || !m_cloud->components().get<Dicom::RTStructureDataComponent>())
			return;
		auto const* rendering = m_cloud->components().get<Dicom::RTStructureRenderingDataComponent>();
		if (!rendering)
			return;

		if (auto const* sliceView = dynamic_cast<GlSliceView const*>(&view))
		{
			GlSlice const& slice = sliceView->slice();
			Matrix4d const& m = slice.slice();
			// Three non-collinear points of the slice span its plane. If all three lie on a
			// contour's plane the two planes coincide within tolerance, whereas a shared origin
			// alone would also accept a tilted plane.
			Vector4d const origin = m * Vector4d(0.0, 0.0, 0.0, 1.0);
			Vector4d const xEnd = m * Vector4d(1.0, 0.0, 0.0, 1.0);
			Vector4d const yEnd = m * Vector4d(0.0, 1.0, 0.0, 1.0);

			bool drewContour = false;
			if (renderOriginalContours.value())
			{
				auto& pipeline = GL::InstanceManagerBase::lookup<GL::FixedFunctionPipeline>();
				// The pipeline is enabled once for all contours and disabled after the loop, even
				// when no contour matched.
				pipeline.enable(view.viewState(), 1, false);
				pipeline.setLineWidth(static_cast<float>(lineWidth.value()));
				for (auto const& contour : rendering->contours)
				{
					if (!contour.hasPlane || !onPlane(contour.plane, origin) || !onPlane(contour.plane, xEnd) ||
					    !onPlane(contour.plane, yEnd))
						continue;
					// The colour is set per contour because each one carries its own.
					pipeline.setDefaultColor(contour.color);
					contour.vertices.draw(contour.closed ? lineLoop : lineStrip);
					drewContour = true;
				}
				pipeline.disable();
			}
			// The mesh's cut stands in for the contours only where the structure has none.
			if (!drewContour && rendering->mesh && renderMeshReconstruction.value())
				rendering->mesh->drawSlice(view.viewState(), slice);
		}
		else if (dynamic_cast<GlVolumeView const*>(&view))
		{
			// Contours are not drawn in volume views; only the mesh is shown there.
			if (rendering->mesh && renderMeshReconstruction.value())
				rendering->mesh->draw3D(view.viewState(), nullptr, false, false);
		}
	}

	Eigen::AlignedBox3d RTStructureAnnotation::bounds() const
	{
		return m_cloud ? m_cloud->bounds() : Eigen::AlignedBox3d();
	}

	std::string RTStructureAnnotation::typeName() const
	{
		return "RTStructureAnnotation";
	}
}
