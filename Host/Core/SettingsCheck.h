#pragma once

#include <Host/Core/Properties.h>

#include <optional>
#include <string>

namespace Tessaron::SettingsCheck
{
	/// A parameter attribute: with the value "refuse", a stored value the parameter refuses must not
	/// be replaced by its default, because the default is the less safe choice (a de-identification
	/// profile). A command-line run then stops; an owner without a command line picks its safe value.
	inline constexpr char const* onInvalidAttribute = "onInvalid";

	/// Whether the described parameter carries `onInvalidAttribute` = "refuse".
	bool refusesFallback(Properties::Param const& description);

	/// Declares that this process checks every value it hands to a parameter carrying
	/// `onInvalidAttribute` = "refuse" and stops, saying why, on one that the parameter refuses
	/// (the command line does, before any work). The owner of such a parameter then picks its
	/// safe value without a message of its own: the refusal is the one message. Called once at
	/// start-up, before any plug-in reads its settings; never undone.
	void declareRefusalsStopTheProcess();

	/// Whether `declareRefusalsStopTheProcess` was called in this process.
	bool refusalsStopTheProcess();

	/// The value read as the kind of the description's value, under the reading rules of
	/// `Properties` (text "12" reads as the number 12, "Strict" as no number); nullopt when it does
	/// not read. Lists and vectors read only from a value of their own kind.
	std::optional<Properties::Value> typedValue(Properties::Kind kind, Properties::Value const& value);

	/// Why `value` may not be given to the parameter `description` describes (an entry of a block
	/// written by `Configurable::configuration`, as a settings page holds it): it must read as the
	/// description's kind, be one of its "keys" and lie within its "min" and "max". One phrase
	/// naming the key, the value and what is allowed, e.g. "\"3\" is not a choice of profile;
	/// allowed: 0 (None), 1 (Relaxed), 2 (Strict)"; nullopt when the value fits.
	std::optional<std::string> refusal(Properties::Param const& description, Properties::Value const& value);
}
