/*
 * Plain storage for the annotation's look settings. Each setter writes its field with no check or
 * notification, and each getter returns it. Because all of them are virtual, a subclass can
 * override them to validate values or trigger a redraw.
 */
#include <Host/GL/GlAnnotation.h>

namespace Tessaron
{
	GlAnnotation::GlAnnotation() = default;
	GlAnnotation::~GlAnnotation() = default;

	// Overrides GlObject's name so users and logs see the annotation type; a subclass needs its
	// own override to show its own name.
	std::string GlAnnotation::typeName() const { return "GlAnnotation"; }

	void GlAnnotation::setEditable(bool editable) { m_editable = editable; }
	bool GlAnnotation::editable() const { return m_editable; }
	void GlAnnotation::setColor(Vector3d const& color) { m_color = color; }
	Vector3d GlAnnotation::color() const { return m_color; }
	void GlAnnotation::setAlpha(double alpha) { m_alpha = alpha; }
	double GlAnnotation::alpha() const { return m_alpha; }
	void GlAnnotation::setLineWidth(double width) { m_lineWidth = width; }
	double GlAnnotation::lineWidth() const { return m_lineWidth; }
	void GlAnnotation::setLabelVisible(bool visible) { m_labelVisible = visible; }
	bool GlAnnotation::labelVisible() const { return m_labelVisible; }
	void GlAnnotation::setLabelText(std::string const& text) { m_labelText = text; }
	std::string GlAnnotation::labelText() const { return m_labelText; }
	void GlAnnotation::setName(std::string const& name) { m_name = name; }
	std::string GlAnnotation::name() const { return m_name; }
	void GlAnnotation::setSelected(bool selected) { m_selected = selected; }
	bool GlAnnotation::selected() const { return m_selected; }
}
