#pragma once

#include <Host/Core/Properties.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace Tessaron
{
	/// JSON form of `Properties` that restores a block exactly: parameter kinds (bool stays bool,
	/// uint64 stays uint64, enums stay int), defaults, type codes, attributes, and sub-block order
	/// including repeated names. Non-finite doubles are written as the texts "nan", "inf", "-inf";
	/// byte lists as lower-case hex text.
	///
	/// Layout: {"name", "attributes": {...}, "params": [{"name", "kind", "value", "default",
	/// "type", "attributes"}], "blocks": [...]}; empty members are left out.
	namespace PropertiesJson
	{
		nlohmann::ordered_json toJson(Properties const& properties);

		/// Replaces `out` with the block described by `json`. On malformed input returns false,
		/// leaves `out` untouched and, when `error` is given, says what was wrong.
		bool fromJson(nlohmann::ordered_json const& json, Properties& out, std::string* error = nullptr);

		/// Text form; a negative indent writes one line.
		std::string write(Properties const& properties, int indent = 2);
		bool read(std::string_view text, Properties& out, std::string* error = nullptr);
	}
}
