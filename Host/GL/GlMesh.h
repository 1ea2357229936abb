#pragma once

#include <Host/GL/GlView.h>
#include <Host/GL/ViewState.h>

#include <memory>

namespace Tessaron
{
	class Mesh;

	/// The drawable form of a `Mesh`, shared (not copied) with whoever made it.
	/// Recorded: "GlMesh.drawSlice" (view state id; the slice matrix as one array) and
	/// "GlMesh.draw3D" (view state id, whether a slice was given, oit, picking).
	/// Drawing does not change the object. Not thread-safe; used on the GL thread.
	class GlMesh
	{
	public:
		GlMesh();
		explicit GlMesh(std::shared_ptr<Mesh const> mesh);
		GlMesh(GlMesh const&) = delete;
		GlMesh& operator=(GlMesh const&) = delete;
		virtual ~GlMesh();

		std::shared_ptr<Mesh const> const& mesh() const { return m_mesh; }

		/// Draws the mesh's cut with the slice's plane.
		virtual void drawSlice(GL::ViewState const& viewState, GlSlice const& slice) const;
		/// Draws the surface in 3D, clipped by `slice` when given; `oit` draws into the
		/// order-independent transparency buffers, `picking` draws ids for picking.
		virtual void draw3D(GL::ViewState const& viewState, GlSlice const* slice, bool oit, bool picking) const;

	private:
		std::shared_ptr<Mesh const> m_mesh;
	};
}
