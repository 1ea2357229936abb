#pragma once

#include <Host/Core/Properties.h>

#include <QMetaObject>

#include <functional>

class QWidget;

namespace Tessaron::GUI
{
	/// An editor of a display's options and the connection that reports its edits.
	struct OptionsEditor
	{
		/// Owned by the caller; null when the program has no editors (see `makeOptionsEditor`).
		QWidget* widget = nullptr;
		/// Calls the `changed` given to `makeOptionsEditor`; cut it to stop the calls.
		QMetaObject::Connection changes;
	};

	/// What makes the editors: a widget over the parameters of `options` without a parent, with
	/// `margin` pixels around its rows, that calls `changed` with the edited block after each change
	/// of a value, on the GUI thread.
	using OptionsEditorMaker = OptionsEditor (*)(Properties const& options, int margin,
	                                             std::function<void(Properties const&)> changed);

	/// Set once by a program with a GUI, at its start, before any display asks for an editor (the
	/// widget library's `usePropertiesWidgetsForOptions`). A program without one never sets it, and
	/// never loads Qt's widget libraries.
	void setOptionsEditorMaker(OptionsEditorMaker maker);

	/// An editor from the maker that was set; no widget when none was (a program without a GUI).
	OptionsEditor makeOptionsEditor(Properties const& options, int margin, std::function<void(Properties const&)> changed);
}
