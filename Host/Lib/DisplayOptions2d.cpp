/*
 * Saves, restores and compares the 2D display settings, and registers the component under
 * "DisplayOptions2d" with DataComponentFactory. The four scalar settings are Parameters bound to
 * this object, so the inherited configure and configuration handle them. The presets and the
 * transfer function's preset name are written and read by hand in extra sub-blocks.
 */
#include <Host/Lib/DisplayOptions2d.h>

#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponentFactory.h>

namespace Tessaron
{
	namespace
	{
		struct Registration
		{
			Registration()
			{
				DataComponentFactory::get().registerComponent("DisplayOptions2d", [] { return std::make_unique<DisplayOptions2d>(); });
			}
		} const g_registration;
	}

	DisplayOptions2d::DisplayOptions2d()
	{
		m_window.setLabel("Window");
		m_level.setLabel("Level");
		m_windowChosen.setLabel("Window chosen");
		m_invert.setLabel("Invert");
	}

	DisplayOptions2d::DisplayOptions2d(DisplayOptions2d const& other) = default;
	DisplayOptions2d& DisplayOptions2d::operator=(DisplayOptions2d const& other) = default;
	DisplayOptions2d::~DisplayOptions2d() = default;

	std::string DisplayOptions2d::id() const { return "DisplayOptions2d"; }

	void DisplayOptions2d::configure(Properties const* properties)
	{
		if (!properties)
			return;
		// The base configure handles the bound Parameters; the blocks below cover everything else.
		DataComponent<DisplayOptions2d>::configure(properties);
		if (Properties const* presets = properties->subProperties("presets"))
		{
			// Presets are replaced only when a "presets" block exists. Configuring from properties
			// without that block keeps the current presets.
			m_presets.clear();
			for (Properties const* block : presets->subPropertiesAll("preset"))
			{
				WindowLevelPreset preset;
				block->param("name", preset.name);
				block->param("window", preset.window);
				block->param("level", preset.level);
				m_presets.push_back(std::move(preset));
			}
		}
		if (Properties const* tf = properties->subProperties("transferFunction"))
		{
			std::string name;
			// Only the preset name is restored, and only when the parameter is present; otherwise
			// the current name stays.
			if (tf->param("presetName", name))
				m_transferFunction.setPresetName(name);
		}
	}

	void DisplayOptions2d::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		DataComponent<DisplayOptions2d>::configuration(properties);
		// The presets block is written even when there are no presets. Restoring it then clears
		// any presets, because configure replaces them whenever the block exists.
		Properties* presets = properties->addSubProperties("presets");
		for (auto const& preset : m_presets)
		{
			Properties* block = presets->addSubProperties("preset");
			block->setParam("name", preset.name);
			block->setParam("window", preset.window);
			block->setParam("level", preset.level);
		}
		properties->addSubProperties("transferFunction")->setParam("presetName", m_transferFunction.presetName());
	}

	void DisplayOptions2d::addWindowLevelPreset(WindowLevelPreset preset)
	{
		m_presets.push_back(std::move(preset));
	}

	bool DisplayOptions2d::operator==(DisplayOptions2d const& other) const
	{
		// Parameter values are compared, not the Parameter objects. The original transfer function
		// is included, so two options that differ only in it are unequal.
		return m_window.value() == other.m_window.value() && m_level.value() == other.m_level.value() &&
		       m_windowChosen.value() == other.m_windowChosen.value() &&
		       m_invert.value() == other.m_invert.value() && m_presets == other.m_presets &&
		       m_transferFunction == other.m_transferFunction && m_originalTransferFunction == other.m_originalTransferFunction;
	}
}
