#pragma once

#include <Host/Core/Types.h>
#include <Host/Lib/Data.h>

#include <string>
#include <vector>

namespace Tessaron
{
	/// A triangle surface: vertices in world coordinates (the matrix of `Data` is not applied to
	/// them) and triangles as triples of vertex indices, counter-clockwise seen from outside.
	/// Indices are not checked against the vertex list. Not thread-safe.
	class Mesh : public Data
	{
	public:
		explicit Mesh(std::string name = std::string());
		~Mesh() override;

		Kind kind() const override { return MESH; }

		std::vector<Vector3d> const& vertices() const { return m_vertices; }
		std::vector<Vector3i> const& triangles() const { return m_triangles; }
		/// Takes the lists over.
		void setVertices(std::vector<Vector3d> vertices) { m_vertices = std::move(vertices); }
		void setTriangles(std::vector<Vector3i> triangles) { m_triangles = std::move(triangles); }
		/// Appends a vertex and returns its index.
		int addVertex(Vector3d const& vertex);
		void addTriangle(int a, int b, int c) { m_triangles.emplace_back(a, b, c); }

		int numVertices() const { return static_cast<int>(m_vertices.size()); }
		int numTriangles() const { return static_cast<int>(m_triangles.size()); }

		/// The box around the vertices; empty without vertices.
		Eigen::AlignedBox3d bounds() const override;

	private:
		std::vector<Vector3d> m_vertices;
		std::vector<Vector3i> m_triangles;
	};
}
