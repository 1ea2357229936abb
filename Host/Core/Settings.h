#pragma once

#include <Host/Core/Configurable.h>

namespace Tessaron
{
	/// Host-wide options, kept in the settings store under `GlobalSettings::settingsName<Settings>()`
	/// ("Tessaron::Settings"). Like every settings object it reads the store when it is built and
	/// stores a value only when it is changed through it; build one where an option is needed.
	/// Thread-safe to build and destroy on any thread (the store is); one object per thread.
	class Settings : public Configurable
	{
	public:
		Settings();
		~Settings() override;

		/// Loaders leave the world matrix of single 2D images at identity when set.
		Parameter<bool> ignoreTransform{"ignoreTransform", false, *this};
	};
}
