#pragma once

#include <Host/Core/Types.h>
#include <Host/GL/Buffer.h>
#include <Host/Lib/DataComponent.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessaron
{
	class GlMesh;
	class PointCloud;
}

namespace Tessaron::Dicom
{
	class RTStructureDataComponent;

	/// The drawable form of an RT structure point cloud, ready for `RTStructureAnnotation`: one
	/// line vertex buffer per contour with its colour, closedness and plane, and optionally the
	/// reconstructed surface. The annotation uploads nothing, so whoever attaches this component
	/// builds the buffers beforehand and rebuilds it after the points or contours change.
	///
	/// Lives only in memory: never persisted and not copied with its point cloud (the host's
	/// temporary component). Holds GL objects, so it is built, changed and destroyed on the GL
	/// thread; not thread-safe.
	class RTStructureRenderingDataComponent : public TemporaryDataComponent
	{
	public:
		/// One contour as drawn in slice views.
		struct Contour
		{
			/// The contour's vertices in world coordinates, in drawing order.
			GL::VertexBuffer vertices;
			/// Red, green, blue in [0, 1] (not checked).
			Vector3d color = Vector3d::Zero();
			/// Drawn as a line loop when true, else as a line strip.
			bool closed = false;
			/// A contour without a known plane is never drawn in slice views.
			bool hasPlane = false;
			/// a, b, c, d with a·x + b·y + c·z + d = 0 for the contour's points; (a, b, c) is a unit
			/// normal when built by `fromStructure`.
			Vector4d plane = Vector4d::Zero();
		};

		RTStructureRenderingDataComponent();
		~RTStructureRenderingDataComponent() override;

		/// "Dicom::RTStructureRenderingDataComponent".
		std::string id() const override;

		/// Builds the contours of `structure` from the points of `cloud`, in contour order, each in
		/// the structure's colour; CLOSED_PLANAR contours are closed. A plane is given to planar
		/// contours (types POINT to CLOSED_PLANAR) whose points span one (their polygon normal is
		/// non-zero) and lie within `planeTolerance` of it; single points, collinear runs and
		/// OPEN_NONPLANAR contours get none. Runs outside the cloud give no entry (and the
		/// structure's Error message). No mesh is reconstructed.
		static std::unique_ptr<RTStructureRenderingDataComponent> fromStructure(PointCloud const& cloud,
		                                                                        RTStructureDataComponent const& structure);

		/// Distance (in mm, plane-equation units for a unit normal) within which the points of a
		/// contour count as lying in its plane; also the slice test of the annotation.
		static constexpr double planeTolerance = 0.001;

		std::vector<Contour> contours;
		/// The surface reconstructed from the structure; null when there is none. Shared with
		/// whoever built it.
		std::shared_ptr<GlMesh> mesh;
	};
}
