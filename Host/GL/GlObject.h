#pragma once

#include <Host/Core/Configurable.h>
#include <Host/Core/Types.h>

#include <Eigen/Geometry>

#include <string>
#include <vector>

namespace Tessaron
{
	class GlView;

	/// Something a view draws: visible by default, with a matrix and a bounding box. Its settings
	/// are the registered parameters of `Configurable` (it adds none of its own).
	/// A view does not own its objects; an object leaves every view it is in when it is destroyed,
	/// and a destroyed view is forgotten by its objects. Not copyable. Not thread-safe: views and
	/// objects live on the GL thread.
	class GlObject : public Configurable
	{
	public:
		GlObject();
		GlObject(GlObject const&) = delete;
		GlObject& operator=(GlObject const&) = delete;
		~GlObject() override;

		/// Draws the object into the view; nothing by default.
		virtual void draw(GlView const& view);
		/// World bounds; empty by default.
		virtual Eigen::AlignedBox3d bounds() const;

		virtual void setMatrix(Matrix4d const& matrix);
		virtual Matrix4d matrix() const;

		virtual void setVisible(bool visible);
		virtual bool visible() const;
		/// Shown even where views would hide objects (outside the slab of a slice view).
		virtual void setAlwaysVisible(bool alwaysVisible);
		virtual bool alwaysVisible() const;

		/// The class name shown to users and in logs.
		virtual std::string typeName() const;

		/// Whether a click at `position` (view pixels) hits the object; false by default.
		virtual bool hitTest(GlView const& view, Vector2d const& position) const;

		/// The views the object was added to and is still in, in order of addition.
		std::vector<GlView*> const& views() const { return m_views; }

	private:
		friend class GlView;

		Matrix4d m_matrix = Matrix4d::Identity();
		bool m_visible = true;
		bool m_alwaysVisible = false;
		std::vector<GlView*> m_views;
	};
}
