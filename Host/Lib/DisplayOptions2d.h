#pragma once

#include <Host/Core/Configurable.h>
#include <Host/Lib/DataComponent.h>
#include <Host/Lib/TransferFunction.h>

#include <string>
#include <vector>

namespace Tessaron
{
	/// How an image set is shown in 2D views: window and level (in real-world values, after the
	/// images' rescale), inversion, named window/level presets and the display transfer function
	/// with a copy of the one the data came with. The host only keeps these values; it does not
	/// check them (a window below 1 is stored as given).
	/// Persisted under "DisplayOptions2d": "window", "level", "invert", the presets and the
	/// transfer function's preset name; lookup tables are not persisted. Not thread-safe.
	class DisplayOptions2d : public DataComponent<DisplayOptions2d>
	{
	public:
		struct WindowLevelPreset
		{
			std::string name;
			double window = 1.0;
			double level = 0.5;

			bool operator==(WindowLevelPreset const& other) const
			{
				return name == other.name && window == other.window && level == other.level;
			}
			bool operator!=(WindowLevelPreset const& other) const { return !(*this == other); }
		};

		/// Window 1, level 0.5 (the unit range), not inverted, no presets, an empty transfer function.
		DisplayOptions2d();
		DisplayOptions2d(DisplayOptions2d const& other);
		DisplayOptions2d& operator=(DisplayOptions2d const& other);
		~DisplayOptions2d() override;

		std::string id() const override;
		void configure(Properties const* properties) override;
		void configuration(Properties* properties) const override;

		double window() const { return m_window; }
		void setWindow(double window) { m_window = window; }
		double level() const { return m_level; }
		void setLevel(double level) { m_level = level; }
		bool invert() const { return m_invert; }
		void setInvert(bool invert) { m_invert = invert; }

		/// Appends the preset; names may repeat (every source of presets adds its own).
		void addWindowLevelPreset(WindowLevelPreset preset);
		/// The presets in order of addition.
		std::vector<WindowLevelPreset> const& presets() const { return m_presets; }
		void clearPresets() { m_presets.clear(); }

		/// The current transfer function; changes through the reference take effect at once.
		TransferFunction& transferFunction() { return m_transferFunction; }
		TransferFunction const& transferFunction() const { return m_transferFunction; }
		void setTransferFunction(TransferFunction transferFunction) { m_transferFunction = std::move(transferFunction); }

		/// The transfer function the data came with, kept so that a user can go back to it.
		/// A copy: it shares the lookup table with the current one.
		void setOriginalTransferFunction(TransferFunction const& transferFunction) { m_originalTransferFunction = transferFunction; }
		TransferFunction const& originalTransferFunction() const { return m_originalTransferFunction; }

		bool operator==(DisplayOptions2d const& other) const;
		bool operator!=(DisplayOptions2d const& other) const { return !(*this == other); }

	private:
		Parameter<double> m_window{"window", 1.0, *this};
		Parameter<double> m_level{"level", 0.5, *this};
		Parameter<bool> m_invert{"invert", false, *this};
		std::vector<WindowLevelPreset> m_presets;
		TransferFunction m_transferFunction;
		TransferFunction m_originalTransferFunction;
	};
}
