#pragma once

#include <Host/Core/Types.h>
#include <Host/GL/GlObject.h>

#include <string>

namespace Tessaron
{
	/// A drawable annotation (measurement, overlay, label): a `GlObject` with a colour and the
	/// usual annotation look settings. This host only stores them; drawing is the subclass's.
	/// Defaults: colour (1, 1, 0), alpha 1, line width 1, editable, label hidden. Not thread-safe.
	class GlAnnotation : public GlObject
	{
	public:
		GlAnnotation();
		~GlAnnotation() override;

		std::string typeName() const override;

		virtual void setEditable(bool editable);
		virtual bool editable() const;
		/// RGB, each in [0, 1] (not checked).
		virtual void setColor(Vector3d const& color);
		virtual Vector3d color() const;
		virtual void setAlpha(double alpha);
		virtual double alpha() const;
		virtual void setLineWidth(double width);
		virtual double lineWidth() const;
		virtual void setLabelVisible(bool visible);
		virtual bool labelVisible() const;
		virtual void setLabelText(std::string const& text);
		virtual std::string labelText() const;
		virtual void setName(std::string const& name);
		virtual std::string name() const;
		virtual void setSelected(bool selected);
		virtual bool selected() const;

	private:
		bool m_editable = true;
		Vector3d m_color = Vector3d(1.0, 1.0, 0.0);
		double m_alpha = 1.0;
		double m_lineWidth = 1.0;
		bool m_labelVisible = false;
		std::string m_labelText;
		std::string m_name;
		bool m_selected = false;
	};
}
