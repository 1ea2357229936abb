/*
 * Stores the editor maker in an atomic function pointer, so a program that never sets one gets an
 * empty editor.
 */
#include <Host/GL/OptionsEditor.h>

#include <atomic>
#include <utility>

namespace Tessaron::GUI
{
	namespace
	{
		std::atomic<OptionsEditorMaker> optionsEditorMaker{nullptr};
	}

	void setOptionsEditorMaker(OptionsEditorMaker maker) { optionsEditorMaker.store(maker); }

	OptionsEditor makeOptionsEditor(Properties const& options, int margin, std::function<void(Properties const&)> changed)
	{
		OptionsEditorMaker const maker = optionsEditorMaker.load();
		// With no maker set, the result has a null widget and a default, unconnected connection.
		if (!maker)
			return {};
		return maker(options, margin, std::move(changed));
	}
}
