/*
 * Builds the point list (a negative count gives no points) and computes the bounding box by
 * extending a default, empty box over each point.
 */
#include <Host/Lib/PointCloud.h>

namespace Tessaron
{
	PointCloud::PointCloud(int numPoints, int flags, std::string name)
		: Data(std::move(name))
		, m_points(static_cast<std::size_t>(numPoints > 0 ? numPoints : 0), Vector3d::Zero())
		, m_flags(flags)
	{
	}

	PointCloud::~PointCloud() = default;

	Eigen::AlignedBox3d PointCloud::bounds() const
	{
		Eigen::AlignedBox3d box;
		for (Vector3d const& p : m_points)
			box.extend(p);
		return box;
	}
}
