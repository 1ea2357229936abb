/*
 * The mesh's draw calls record what they were asked to draw instead of drawing, so tests can check
 * the arguments.
 */
#include <Host/GL/GlMesh.h>

#include <Host/GL/Recorder.h>
#include <Host/Lib/Mesh.h>

namespace Tessaron
{
	GlMesh::GlMesh() = default;

	GlMesh::GlMesh(std::shared_ptr<Mesh const> mesh)
	    : m_mesh(std::move(mesh))
	{
	}

	GlMesh::~GlMesh() = default;

	void GlMesh::drawSlice(GL::ViewState const& viewState, GlSlice const& slice) const
	{
		// Recorded in the matrix's storage order as one array, which is 16 values for a 4×4 slice.
		Matrix4d const& m = slice.slice();
		GL::Recorder::current().record("GlMesh.drawSlice", {GL::argText(viewState.id())}, this,
		                               {std::vector<double>(m.data(), m.data() + m.size())});
	}

	void GlMesh::draw3D(GL::ViewState const& viewState, GlSlice const* slice, bool oit, bool picking) const
	{
		GL::Recorder::current().record("GlMesh.draw3D",
		                               {GL::argText(viewState.id()), GL::argText(slice != nullptr), GL::argText(oit), GL::argText(picking)},
		                               this);
	}
}
