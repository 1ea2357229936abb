#pragma once

#include <Host/Core/Types.h>
#include <Host/Lib/Data.h>

#include <string>
#include <vector>

namespace Tessaron
{
	/// A list of points in world coordinates (the matrix of `Data` is not applied to them).
	/// Not thread-safe.
	class PointCloud : public Data
	{
	public:
		/// `numPoints` zero points to start with; `flags` is kept for the caller (`flags()`).
		explicit PointCloud(int numPoints = 0, int flags = 0, std::string name = std::string());
		~PointCloud() override;

		Kind kind() const override { return POINT_CLOUD; }

		std::vector<Vector3d> const& points() const { return m_points; }
		/// Takes the list over.
		void setPoints(std::vector<Vector3d> points) { m_points = std::move(points); }
		void addPoint(Vector3d const& point) { m_points.push_back(point); }
		int size() const { return static_cast<int>(m_points.size()); }
		int flags() const { return m_flags; }

		/// The box around the points; empty without points.
		Eigen::AlignedBox3d bounds() const override;

	private:
		std::vector<Vector3d> m_points;
		int m_flags = 0;
	};
}
