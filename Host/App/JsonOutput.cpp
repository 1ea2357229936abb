#include "JsonOutput.h"

#include <ostream>
#include <vector>

namespace Tessaron::App
{
	namespace
	{
		using Json = nlohmann::ordered_json;

		// Enough to find the values; the rest are counted.
		constexpr std::size_t namedPlaces = 5;

		bool isUtf8(std::string const& text)
		{
			// Replacing and dropping invalid bytes give the same text only when there are none.
			Json const value = text;
			return value.dump(-1, ' ', false, Json::error_handler_t::replace) ==
			       value.dump(-1, ' ', false, Json::error_handler_t::ignore);
		}

		// "~" and "/" are escaped in a JSON pointer's pieces.
		std::string pointerPiece(std::string const& key)
		{
			std::string piece;
			for (char c : key)
				piece += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
			return piece;
		}

		// The JSON pointers of every key or text value in `json` that is not UTF-8, in document order.
		void collectInvalidText(Json const& json, std::string const& pointer, std::vector<std::string>& places)
		{
			if (json.is_string())
			{
				if (!isUtf8(json.get_ref<std::string const&>()))
					places.push_back(pointer);
			}
			else if (json.is_object())
			{
				for (auto it = json.begin(); it != json.end(); ++it)
				{
					std::string const place = pointer + "/" + pointerPiece(it.key());
					if (!isUtf8(it.key()))
						places.push_back(place);
					collectInvalidText(it.value(), place, places);
				}
			}
			else if (json.is_array())
			{
				for (std::size_t i = 0; i < json.size(); ++i)
					collectInvalidText(json[i], pointer + "/" + std::to_string(i), places);
			}
		}
	}

	void printJson(CommandContext& context, std::string const& command, Json const& json)
	{
		context.out << json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";

		std::vector<std::string> places;
		collectInvalidText(json, "", places);
		if (places.empty())
			return;
		std::string list;
		for (std::size_t i = 0; i < places.size() && i < namedPlaces; ++i)
			list += (i == 0 ? "" : ", ") + Json(places[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
		if (places.size() > namedPlaces)
			list += " and " + std::to_string(places.size() - namedPlaces) + " more";
		context.err << "tessaron " << command << ": warning: text that is not valid UTF-8 was printed with U+FFFD in place of "
		            << "the invalid bytes, at " << list << "\n";
	}
}
