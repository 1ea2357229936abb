/*
 * Keeps one static schema of custom settings pages and appends each non-null page as a sub-block
 * under its own name.
 */
#include <Host/Lib/SettingsDialog.h>

namespace Tessaron
{
	Properties SettingsDialog::m_customSettingsSchema("CustomSettings");

	void SettingsDialog::addCustomSettings(std::unique_ptr<Properties> page)
	{
		if (page)
			m_customSettingsSchema.addSubProperties(std::move(page));
	}
}
