#pragma once

#include <Host/Core/Types.h>
#include <Host/GL/ViewState.h>

#include <vector>

namespace Tessaron
{
	class GlObject;

	/// A view that draws objects with GL. It does not own them: an object added to a view leaves
	/// it when the object is destroyed, and the objects forget a destroyed view.
	/// Not copyable, not thread-safe: views live on the GL thread.
	class GlView
	{
	public:
		GlView();
		GlView(GlView const&) = delete;
		GlView& operator=(GlView const&) = delete;
		virtual ~GlView();

		/// Appends the object; null and objects already in the view are ignored.
		void addObject(GlObject* object);
		/// False when the object is not in the view.
		bool removeObject(GlObject* object);
		bool contains(GlObject const* object) const;
		/// The objects in drawing order.
		std::vector<GlObject*> const& objects() const { return m_objects; }

		/// The view's GL state, with an id unique to the view.
		GL::ViewState const& viewState() const { return m_viewState; }

		/// Test hook: calls `draw` of every object in order, visible or not (objects check their
		/// visibility themselves), as one frame of the view would.
		void drawAll() const;

	private:
		GL::ViewState m_viewState;
		std::vector<GlObject*> m_objects;
	};

	/// The plane a slice view shows: `slice()` maps slice coordinates (x and y in the plane, in
	/// mm, z along the normal) to world coordinates, so its last column is the plane's centre in
	/// world coordinates; `extent()` is the shown width and height in mm. A value type.
	class GlSlice
	{
	public:
		GlSlice();
		GlSlice(Matrix4d const& slice, Vector2d const& extent);

		Matrix4d const& slice() const { return m_slice; }
		void setSlice(Matrix4d const& slice) { m_slice = slice; }
		Vector2d const& extent() const { return m_extent; }
		void setExtent(Vector2d const& extent) { m_extent = extent; }

		/// The centre of the plane and its unit normal, in world coordinates.
		Vector3d origin() const;
		Vector3d normal() const;

	private:
		Matrix4d m_slice = Matrix4d::Identity();
		Vector2d m_extent = Vector2d(100.0, 100.0);
	};

	/// A view of one plane through the data; the axial plane through the origin by default.
	class GlSliceView : public GlView
	{
	public:
		GlSliceView();
		~GlSliceView() override;

		GlSlice& slice() { return m_slice; }
		GlSlice const& slice() const { return m_slice; }
		void setSlice(GlSlice const& slice) { m_slice = slice; }

	private:
		GlSlice m_slice;
	};

	/// A 3D view of the whole scene.
	class GlVolumeView : public GlView
	{
	public:
		GlVolumeView();
		~GlVolumeView() override;
	};
}
