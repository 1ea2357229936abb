/*
 * Builds a Qt form with one editor row per parameter of a private copy of a Properties block.
 * Every editor signal goes through store, which converts the value to the parameter's kind. store
 * ignores values that do not convert or do not change, writes the copy, and then emits
 * parameterChanged. configuration copies the edited block out. value and setValue read and write
 * single parameters as QVariant, and setValue drives the matching editor so that the same signal
 * path runs. makePropertiesEditor wraps the widget for the GUI options editor, so that each change
 * hands a fresh Properties snapshot to a callback.
 */
#include <Host/GL/PropertiesWidget.h>

#include <Host/Core/String.h>
#include <Host/GL/OptionsEditor.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>

namespace Tessaron
{
	namespace
	{
		using Kind = Properties::Kind;
		using Value = Properties::Value;

		// Only these four kinds get a combo box or an integer spin box in build.
		bool isInteger(Kind kind)
		{
			return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Int64 || kind == Kind::UInt64;
		}

		// A number in the parameter's own kind, under the reading rules of Properties.
		std::optional<Value> inKind(Kind kind, Value const& source)
		{
			// The type of `out` picks the Properties::read overload, so the result holds exactly
			// that type. For example, Kind::UInt gives a Value holding unsigned if read succeeds,
			// and nullopt if it fails.
			auto as = [&](auto out) -> std::optional<Value> {
				if (!Properties::read(source, out))
					return std::nullopt;
				return Value(out);
			};
			switch (kind)
			{
			case Kind::Bool: return as(bool{});
			case Kind::Int: return as(int{});
			case Kind::UInt: return as(unsigned{});
			case Kind::Int64: return as(std::int64_t{});
			case Kind::UInt64: return as(std::uint64_t{});
			case Kind::Double: return as(double{});
			case Kind::String: return as(std::string{});
			// Other kinds have no conversion, so store and setValue reject their values.
			default: return std::nullopt;
			}
		}

		// Int and UInt are widened to the 64-bit alternatives, and inKind narrows them to the
		// parameter's kind later. For example, QVariant(3) becomes int64 3. Any type not listed
		// falls back to its string form.
		Value fromVariant(QVariant const& variant)
		{
			switch (static_cast<QMetaType::Type>(variant.type()))
			{
			case QMetaType::Bool: return Value(variant.toBool());
			case QMetaType::Int:
			case QMetaType::LongLong: return Value(static_cast<std::int64_t>(variant.toLongLong()));
			case QMetaType::UInt:
			case QMetaType::ULongLong: return Value(static_cast<std::uint64_t>(variant.toULongLong()));
			case QMetaType::Double:
			case QMetaType::Float: return Value(variant.toDouble());
			default: return Value(variant.toString().toStdString());
			}
		}

		QVariant toVariant(Value const& value)
		{
			// Each alternative maps to the QVariant of matching width. Any alternative not listed
			// is shown as its valueText.
			return std::visit(
			    [](auto const& v) -> QVariant {
				    using T = std::decay_t<decltype(v)>;
				    if constexpr (std::is_same_v<T, bool>)
					    return QVariant(v);
				    else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>)
					    return QVariant(v);
				    else if constexpr (std::is_same_v<T, std::int64_t>)
					    return QVariant(static_cast<qlonglong>(v));
				    else if constexpr (std::is_same_v<T, std::uint64_t>)
					    return QVariant(static_cast<qulonglong>(v));
				    else if constexpr (std::is_same_v<T, double>)
					    return QVariant(v);
				    else if constexpr (std::is_same_v<T, std::string>)
					    return QVariant(QString::fromStdString(v));
				    else
					    return QVariant(QString::fromStdString(Properties::valueText(Value(v))));
			    },
			    value);
		}

		// Checks every attribute with this name in order and returns the first one whose text
		// reads as a double. It gives nullopt when none does, and the callers then use their
		// default bound.
		std::optional<double> attributeNumber(Properties::Param const& param, char const* key)
		{
			for (auto const& [name, text] : param.attributes)
				if (name == key)
				{
					double out = 0.0;
					if (Properties::read(Value(text), out))
						return out;
				}
			return std::nullopt;
		}

		// Returns the first match, or an empty string when the attribute is absent. Callers treat
		// empty and absent alike.
		std::string attributeText(Properties::Param const& param, char const* key)
		{
			for (auto const& [name, text] : param.attributes)
				if (name == key)
					return text;
			return {};
		}
	}

	PropertiesWidget::PropertiesWidget(Properties const& properties, QWidget* parent)
	    : QWidget(parent)
	    , m_properties(properties)
	{
		// The editors are made at once from m_properties, so value and setValue work right after
		// construction.
		build();
	}

	PropertiesWidget::~PropertiesWidget() = default;

	void PropertiesWidget::build()
	{
		// The layout is parented to this widget, and so are all the editors added to it.
		auto* layout = new QFormLayout(this);
		for (auto const& param : m_properties.params())
		{
			// Copied by value because every lambda below captures it and runs long after this loop
			// has ended.
			std::string const name = param.name;
			std::string label = attributeText(param, "label");
			if (label.empty())
				label = name;
			QWidget* editor = nullptr;
			Kind const kind = param.kind();
			std::string const choices = attributeText(param, "values");

			if (kind == Kind::Bool)
			{
				auto* box = new QCheckBox(this);
				bool checked = false;
				// If read fails, the box starts unchecked. The box is filled before connect, so
				// this initial value does not call store.
				Properties::read(param.value, checked);
				box->setChecked(checked);
				connect(box, &QCheckBox::toggled, this, [this, name](bool on) { store(name, Value(on)); });
				editor = box;
			}
			else if (isInteger(kind) && param.type == 8 && !choices.empty())
			{
				// Items are the comma-separated "values", trimmed, with empty pieces skipped. The
				// parameter holds the item index: "a, b,,c" gives a, b, c, and the value 2 selects
				// c.
				auto* box = new QComboBox(this);
				for (auto const& choice : String::split(choices, ",", String::SkipEmpty | String::Trim))
					box->addItem(QString::fromStdString(choice));
				int index = 0;
				Properties::read(param.value, index);
				box->setCurrentIndex(index);
				// The index is passed as int64, and store narrows it to the parameter's own
				// integer kind.
				connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
				        [this, name](int i) { store(name, Value(static_cast<std::int64_t>(i))); });
				editor = box;
			}
			else if (isInteger(kind))
			{
				auto* box = new QSpinBox(this);
				// Unsigned kinds floor at 0 and signed kinds at INT_MIN, unless "min" is given.
				// "max" defaults to INT_MAX. For example, a UInt without attributes gets
				// 0..INT_MAX. Bounds are cast to int because QSpinBox holds int.
				double const lowest = kind == Kind::UInt || kind == Kind::UInt64 ? 0.0 : double(INT_MIN);
				box->setRange(static_cast<int>(attributeNumber(param, "min").value_or(lowest)),
				              static_cast<int>(attributeNumber(param, "max").value_or(double(INT_MAX))));
				int v = 0;
				Properties::read(param.value, v);
				// The value is set before connect, so filling the box does not reach store.
				box->setValue(v);
				connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this,
				        [this, name](int i) { store(name, Value(static_cast<std::int64_t>(i))); });
				editor = box;
			}
			else if (kind == Kind::Double)
			{
				auto* box = new QDoubleSpinBox(this);
				// Six decimals, with a range of ±1e12 unless "min" or "max" read as numbers.
				box->setDecimals(6);
				box->setRange(attributeNumber(param, "min").value_or(-1e12), attributeNumber(param, "max").value_or(1e12));
				double v = 0.0;
				Properties::read(param.value, v);
				box->setValue(v);
				connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
				        [this, name](double d) { store(name, Value(d)); });
				editor = box;
			}
			else if (kind == Kind::String)
			{
				// The line edit starts with the parameter's text, and each keystroke stores the
				// whole text.
				auto* edit = new QLineEdit(QString::fromStdString(std::get<std::string>(param.value)), this);
				connect(edit, &QLineEdit::textChanged, this,
				        [this, name](QString const& text) { store(name, Value(text.toStdString())); });
				editor = edit;
			}
			else
			{
				// Other kinds are shown as read-only text with no signal, so the widget never
				// changes them.
				editor = new QLabel(QString::fromStdString(Properties::valueText(param.value)), this);
			}
			// The object name is the parameter name, so the editors can be found by name.
			editor->setObjectName(QString::fromStdString(name));
			layout->addRow(QString::fromStdString(label), editor);
			// setValue finds the editor here. Only parameters that have an editor can be set
			// through it.
			m_editors[name] = editor;
		}
	}

	// Unknown names and values that do not convert are dropped silently. An unchanged value also
	// returns early, so a re-emitted signal or a setValue with the current value emits nothing.
	// The copy is written before the emit, so listeners already read the new value.
	void PropertiesWidget::store(std::string const& name, Value value)
	{
		auto const* param = m_properties.findParam(name);
		if (!param)
			return;
		auto converted = inKind(param->kind(), value);
		if (!converted || *converted == param->value)
			return;
		m_properties.setParamValue(name, std::move(*converted));
		emit parameterChanged(QString::fromStdString(name));
	}

	// Every parameter of the edited copy is written out. The default is passed only when one
	// exists, and type and attributes are passed along so that the target can rebuild the same
	// editors.
	void PropertiesWidget::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (auto const& param : m_properties.params())
		{
			if (param.defaultValue)
				properties->setParamValue(param.name, param.value, *param.defaultValue);
			else
				properties->setParamValue(param.name, param.value);
			properties->setParamType(param.name, param.type);
			properties->setParamAttributes(param.name, param.attributes);
		}
	}

	QVariant PropertiesWidget::value(QString const& name) const
	{
		auto const* param = m_properties.findParam(name.toStdString());
		// An unknown name gives an invalid QVariant.
		return param ? toVariant(param->value) : QVariant();
	}

	// The name must have both a parameter and an editor. The QVariant goes through fromVariant and
	// then inKind, so QVariant(2) for a UInt parameter becomes unsigned 2.
	bool PropertiesWidget::setValue(QString const& name, QVariant const& value)
	{
		std::string const key = name.toStdString();
		auto const* param = m_properties.findParam(key);
		auto it = m_editors.find(key);
		if (!param || it == m_editors.end())
			return false;
		auto converted = inKind(param->kind(), fromVariant(value));
		if (!converted)
			return false;
		// Through the editor, so that the widget shows the value and the usual signal path runs.
		QWidget* editor = it->second;
		// std::get<bool> holds because a check box is only made for Kind::Bool, for which inKind
		// yields bool.
		if (auto* box = qobject_cast<QCheckBox*>(editor))
			box->setChecked(std::get<bool>(*converted));
		else if (auto* combo = qobject_cast<QComboBox*>(editor))
		{
			int index = 0;
			// The index is checked against the item count before anything changes, so a rejected
			// index leaves the widget and the parameter as they were.
			if (!Properties::read(*converted, index) || index < 0 || index >= combo->count())
				return false;
			combo->setCurrentIndex(index);
		}
		else if (auto* spin = qobject_cast<QSpinBox*>(editor))
		{
			int v = 0;
			// The spin box would clamp a value outside its range, so such values are refused
			// instead.
			if (!Properties::read(*converted, v) || v < spin->minimum() || v > spin->maximum())
				return false;
			spin->setValue(v);
		}
		else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(editor))
		{
			// A double spin box exists only for Kind::Double, so the converted value holds double.
			double v = std::get<double>(*converted);
			if (v < dspin->minimum() || v > dspin->maximum())
				return false;
			// The box rounds to its decimals; the parameter keeps the exact value.
			{
				// With the signal blocked, the box's rounded value is never stored or signalled
				// before the exact one that store writes next.
				QSignalBlocker blocker(dspin);
				dspin->setValue(v);
			}
			store(key, Value(v));
		}
		else if (auto* edit = qobject_cast<QLineEdit*>(editor))
			edit->setText(QString::fromStdString(std::get<std::string>(*converted)));
		else
			store(key, *converted);
		// Also true when the value was already current. In that case store emits nothing.
		return true;
	}

	namespace
	{
		// The widget is created without a parent. The direct connection runs the callback inside
		// the emit, after store has written the value. Each change rebuilds a whole Properties
		// through configuration, rather than passing only the changed parameter.
		GUI::OptionsEditor makePropertiesEditor(Properties const& options, int margin, std::function<void(Properties const&)> changed)
		{
			auto* widget = new PropertiesWidget(options);
			widget->setContentsMargins(margin, margin, margin, margin);
			QMetaObject::Connection changes = QObject::connect(
			    widget, &PropertiesWidget::parameterChanged, widget,
			    [widget, changed = std::move(changed)](QString const&) {
				    Properties current;
				    widget->configuration(&current);
				    changed(current);
			    },
			    Qt::DirectConnection);
			return {widget, changes};
		}
	}

	// Installs makePropertiesEditor as the options editor maker.
	void usePropertiesWidgetsForOptions() { GUI::setOptionsEditorMaker(&makePropertiesEditor); }
}
