/*
 * Base drawable object. Its default drawing, bounds and hit test do nothing. Its destructor
 * detaches the object from every view it was added to.
 */
#include <Host/GL/GlObject.h>

#include <Host/GL/GlView.h>

namespace Tessaron
{
	GlObject::GlObject() = default;

	GlObject::~GlObject()
	{
		// Copied because removeObject erases this view from m_views, which would invalidate the
		// loop's iterators.
		auto views = m_views;
		for (GlView* view : views)
			view->removeObject(this);
	}

	void GlObject::draw(GlView const&) {}

	Eigen::AlignedBox3d GlObject::bounds() const { return Eigen::AlignedBox3d(); }

	void GlObject::setMatrix(Matrix4d const& matrix) { m_matrix = matrix; }

	Matrix4d GlObject::matrix() const { return m_matrix; }

	void GlObject::setVisible(bool visible) { m_visible = visible; }

	bool GlObject::visible() const { return m_visible; }

	void GlObject::setAlwaysVisible(bool alwaysVisible) { m_alwaysVisible = alwaysVisible; }

	bool GlObject::alwaysVisible() const { return m_alwaysVisible; }

	std::string GlObject::typeName() const { return "GlObject"; }

	bool GlObject::hitTest(GlView const&, Vector2d const&) const { return false; }
}
