#pragma once

#include <Host/Core/Properties.h>

#include <QString>
#include <QVariant>
#include <QWidget>

#include <map>
#include <string>

namespace Tessaron
{
	/// An editor for the parameters of a `Properties` block (not its sub-blocks), one row per
	/// parameter in order, labelled by the attribute "label" or else the name: a check box for
	/// bools, a combo box for enumerations (type 8 with "values"), spin boxes for numbers
	/// (bounded by the attributes "min" and "max" when they read as numbers), a line edit for
	/// text, and a read-only text for other kinds. Each change of a value emits
	/// `parameterChanged` with the parameter's name. The widget edits its own copy of the block.
	/// GUI thread only (a QApplication must exist).
	class PropertiesWidget : public QWidget
	{
		Q_OBJECT

	public:
		explicit PropertiesWidget(Properties const& properties, QWidget* parent = nullptr);
		~PropertiesWidget() override;

		/// Writes the current values into `properties` (every parameter with its default, type code
		/// and attributes, under the block's name kept by `properties`); null does nothing.
		virtual void configuration(Properties* properties) const;

		/// The current value of a parameter, or an invalid QVariant for an unknown name.
		QVariant value(QString const& name) const;
		/// Test hook: sets a value as a user would through its editor; false for an unknown name or
		/// a value that does not convert to the parameter's kind. Emits `parameterChanged` when
		/// the value changes.
		bool setValue(QString const& name, QVariant const& value);

	signals:
		void parameterChanged(QString name);

	private:
		void build();
		void store(std::string const& name, Properties::Value value);

		Properties m_properties;
		std::map<std::string, QWidget*> m_editors;
	};

	/// Makes `PropertiesWidget`s the editors of display options that `GUI::makeOptionsEditor`
	/// gives. A program with a GUI calls it once at its start.
	void usePropertiesWidgetsForOptions();
}
