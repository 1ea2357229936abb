/*
 * addVertex appends a vertex and returns the index that addTriangle expects; bounds extends an
 * initially empty box over each vertex.
 */
#include <Host/Lib/Mesh.h>

namespace Tessaron
{
	Mesh::Mesh(std::string name)
	    : Data(std::move(name))
	{
	}

	Mesh::~Mesh() = default;

	int Mesh::addVertex(Vector3d const& vertex)
	{
		m_vertices.push_back(vertex);
		return static_cast<int>(m_vertices.size()) - 1;
	}

	Eigen::AlignedBox3d Mesh::bounds() const
	{
		Eigen::AlignedBox3d box;
		for (Vector3d const& v : m_vertices)
			box.extend(v);
		return box;
	}
}
