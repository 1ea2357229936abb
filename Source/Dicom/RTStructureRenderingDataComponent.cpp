/*
 * Turns an RT structure's contours into drawable line buffers. fromStructure reads each contour's
 * points from the point cloud, stores them as float vertices in one vertex buffer, and copies the
 * structure's colour and the contour's closedness. For every contour that is not open and
 * non-planar, it asks planeOf for a plane. planeOf sums Newell cross terms for a normal and
 * averages the points, then refuses the plane when any point lies farther than planeTolerance from
 * it.
 */
#include <Dicom/RTStructureRenderingDataComponent.h>

#include <Dicom/RTStructureDataComponent.h>

#include <Host/GL/GlMesh.h>
#include <Host/Lib/PointCloud.h>

#include <cmath>

namespace Tessaron::Dicom
{
	namespace
	{
		/// The plane of a run of points, or nothing when they span none or leave it.
		bool planeOf(std::vector<Vector3d> const& points, Vector4d& plane)
		{
			if (points.size() < 3)
				return false;
			// Newell's normal: robust for concave and nearly degenerate polygons.
			Vector3d normal = Vector3d::Zero();
			Vector3d centroid = Vector3d::Zero();
			for (std::size_t i = 0; i < points.size(); ++i)
			{
				Vector3d const& p = points[i];
				Vector3d const& q = points[(i + 1) % points.size()];
				normal += Vector3d((p.y() - q.y()) * (p.z() + q.z()), (p.z() - q.z()) * (p.x() + q.x()),
				                   (p.x() - q.x()) * (p.y() + q.y()));
				centroid += p;
			}
			double const length = normal.norm();
			// The negated test also refuses a NaN length. The Newell sum is twice the polygon's
			// area vector, so collinear or coinciding points give a zero normal and are refused
			// here.
			if (!(length > 1e-12))
				return false;
			normal /= length;
			centroid /= static_cast<double>(points.size());
			// d puts the plane through the centroid. Because the normal is unit, normal·p + d is
			// each point's signed distance, in the same units as planeTolerance.
			double const d = -normal.dot(centroid);
			for (Vector3d const& p : points)
				if (std::abs(normal.dot(p) + d) > RTStructureRenderingDataComponent::planeTolerance)
					return false;
			plane = Vector4d(normal.x(), normal.y(), normal.z(), d);
			return true;
		}
	}

	RTStructureRenderingDataComponent::RTStructureRenderingDataComponent() = default;

	RTStructureRenderingDataComponent::~RTStructureRenderingDataComponent() = default;

	std::string RTStructureRenderingDataComponent::id() const
	{
		return "Dicom::RTStructureRenderingDataComponent";
	}

	std::unique_ptr<RTStructureRenderingDataComponent> RTStructureRenderingDataComponent::fromStructure(
	    PointCloud const& cloud, RTStructureDataComponent const& structure)
	{
		auto rendering = std::make_unique<RTStructureRenderingDataComponent>();
		for (RTStructureDataComponent::Contour const& source : structure.contours)
		{
			std::vector<Vector3d> const points = source.extractPoints(cloud);
			// A contour with no points gets no entry, so positions in contours can differ from the
			// structure's contour positions.
			if (points.empty())
				continue;
			Contour contour;
			std::vector<Eigen::Vector3f> vertices;
			vertices.reserve(points.size());
			for (Vector3d const& p : points)
				vertices.push_back(p.cast<float>());
			contour.vertices.setData(vertices);
			contour.color = structure.color;
			contour.closed = source.type == RTStructureDataComponent::Contour::CLOSED_PLANAR;
			if (source.type != RTStructureDataComponent::Contour::OPEN_NONPLANAR)
				contour.hasPlane = planeOf(points, contour.plane);
			rendering->contours.push_back(std::move(contour));
		}
		return rendering;
	}
}
