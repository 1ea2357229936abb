#include <Host/Core/Settings.h>

#include <Host/Core/GlobalSettings.h>

namespace Tessaron
{
	Settings::Settings()
	{
		ignoreTransform.setLabel("Ignore the transformation of single 2D images");
		GlobalSettings::load(GlobalSettings::settingsName<Settings>(), *this);
	}

	Settings::~Settings() { GlobalSettings::store(GlobalSettings::settingsName<Settings>(), *this); }
}
