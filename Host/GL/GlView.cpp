/*
 * Keeps the two-way link between views and objects. addObject and removeObject update both the
 * view's list and the object's m_views, and each destructor removes its own side from the other.
 */
#include <Host/GL/GlView.h>

#include <Host/GL/GlObject.h>

#include <algorithm>

namespace Tessaron
{
	GlView::GlView()
	    : m_viewState(GL::ViewState::create())
	{
	}

	GlView::~GlView()
	{
		// Only the objects' back-links to this view are removed here; m_objects itself dies with
		// the view.
		for (GlObject* object : m_objects)
		{
			auto& views = object->m_views;
			views.erase(std::remove(views.begin(), views.end(), this), views.end());
		}
	}

	void GlView::addObject(GlObject* object)
	{
		if (!object || contains(object))
			return;
		m_objects.push_back(object);
		object->m_views.push_back(this);
	}

	bool GlView::removeObject(GlObject* object)
	{
		auto it = std::find(m_objects.begin(), m_objects.end(), object);
		if (it == m_objects.end())
			return false;
		m_objects.erase(it);
		auto& views = object->m_views;
		views.erase(std::remove(views.begin(), views.end(), this), views.end());
		return true;
	}

	bool GlView::contains(GlObject const* object) const
	{
		return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
	}

	void GlView::drawAll() const
	{
		// A copy: drawing may add or remove objects.
		auto const objects = m_objects;
		// Each copied object is checked again before drawing, so one that an earlier draw removed
		// is skipped.
		for (GlObject* object : objects)
			if (contains(object))
				object->draw(*this);
	}

	GlSlice::GlSlice() = default;

	GlSlice::GlSlice(Matrix4d const& slice, Vector2d const& extent)
	    : m_slice(slice)
	    , m_extent(extent)
	{
	}

	Vector3d GlSlice::origin() const
	{
		return m_slice.block<3, 1>(0, 3);
	}

	Vector3d GlSlice::normal() const
	{
		// The normal is the cross product of the plane's x and y axes, so identity gives
		// (1,0,0)×(0,1,0) = (0,0,1). Zero or parallel axes give length 0 and fall back to +z.
		Vector3d const n = m_slice.block<3, 1>(0, 0).cross(m_slice.block<3, 1>(0, 1));
		double const length = n.norm();
		return length > 0.0 ? Vector3d(n / length) : Vector3d(0.0, 0.0, 1.0);
	}

	GlSliceView::GlSliceView() = default;
	GlSliceView::~GlSliceView() = default;

	GlVolumeView::GlVolumeView() = default;
	GlVolumeView::~GlVolumeView() = default;
}
