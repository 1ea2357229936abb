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
	/// Whether the window was chosen (by a user, or taken from the data's own window) is kept
	/// apart from the values, so that writers pass on only such a window and never the default
	/// or one merely derived from the value range.
	/// Persisted under "DisplayOptions2d": "window", "level", "windowChosen", "invert", the
	/// presets and the transfer function's preset name; lookup tables are not persisted.
	/// Not thread-safe.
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
		/// Also marks the window as chosen.
		void setWindow(double window)
		{
			m_window = window;
			m_windowChosen = true;
		}
		double level() const { return m_level; }
		/// Also marks the window as chosen.
		void setLevel(double level)
		{
			m_level = level;
			m_windowChosen = true;
		}
		/// A window that only spans the data's value range, to show it until one is chosen:
		/// sets both values and leaves the window not chosen.
		void setDerivedWindow(double window, double level)
		{
			m_window = window;
			m_level = level;
			m_windowChosen = false;
		}
		/// False for the default window (1, level 0.5) and after setDerivedWindow; true after
		/// setWindow or setLevel.
		bool windowChosen() const { return m_windowChosen; }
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
		Parameter<bool> m_windowChosen{"windowChosen", false, *this};
		Parameter<bool> m_invert{"invert", false, *this};
		std::vector<WindowLevelPreset> m_presets;
		TransferFunction m_transferFunction;
		TransferFunction m_originalTransferFunction;
	};
}
