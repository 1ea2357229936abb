/*
 * Builds the host-wide settings: labels the option, loads stored values under the class's settings
 * name, then stores later changes.
 */
#include <Host/Core/Settings.h>

#include <Host/Core/GlobalSettings.h>

namespace Tessaron
{
	Settings::Settings()
	{
		ignoreTransform.setLabel("Ignore the transformation of single 2D images");
		std::string const name = GlobalSettings::settingsName<Settings>();
		GlobalSettings::load(name, *this);
		GlobalSettings::storeChangesOf(name, ignoreTransform);
	}

	Settings::~Settings() = default;
}
