/*
 * Converts a Properties block to nlohmann ordered JSON and back. toJson walks a block and its
 * sub-blocks recursively and names each value's kind through kindNames, indexed by the variant
 * index, so valueJson and valueFromJson must agree for every kind. The reader, blockFromJson,
 * relies on small typed readers that throw FormatError; it adds the parameter name and the block
 * path to each message. fromJson and read turn any exception into false and error text, and write
 * and read wrap the JSON form as text.
 */
#include <Host/Core/PropertiesJson.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tessaron
{
	namespace PropertiesJson
	{
		namespace
		{
			using Json = nlohmann::ordered_json;
			using Kind = Properties::Kind;
			using Value = Properties::Value;

			// Indexed by Properties::Kind.
			char const* const kindNames[] = {"bool",   "int",      "unsigned", "int64", "uint64",  "double",  "string", "int[]",
			                                 "uint64[]", "string[]", "bytes",    "double[]", "vector2", "vector3", "vector4"};
			// The array's order must match the variant's alternative order, because toJson writes
			// kindNames[value.index()] and kindFromName casts a position back to Kind; the assert
			// checks only the count.
			constexpr int kindCount = sizeof(kindNames) / sizeof(kindNames[0]);
			static_assert(kindCount == std::variant_size_v<Value>, "one name per stored kind");

			// Thrown inside the reader only; turned into the error text at the boundary.
			struct FormatError : std::runtime_error
			{
				using std::runtime_error::runtime_error;
			};

			Json doubleJson(double d)
			{
				// NaN and the infinities have no JSON number form, so they go out as strings that
				// jsonDouble reads back; for example -1.0/0.0 becomes "-inf".
				if (std::isnan(d))
					return "nan";
				if (std::isinf(d))
					return d > 0 ? "inf" : "-inf";
				return d;
			}

			double jsonDouble(Json const& j)
			{
				// Any JSON number is accepted, integers included, so 3 reads as 3.0; any string
				// other than the three special texts is an error.
				if (j.is_number())
					return j.get<double>();
				if (j.is_string())
				{
					auto const& s = j.get_ref<std::string const&>();
					if (s == "nan")
						return std::numeric_limits<double>::quiet_NaN();
					if (s == "inf")
						return std::numeric_limits<double>::infinity();
					if (s == "-inf")
						return -std::numeric_limits<double>::infinity();
				}
				throw FormatError("expected a number, got " + j.dump());
			}

			std::int64_t jsonInt64(Json const& j)
			{
				// An unsigned value above the int64 maximum, such as 9223372036854775808, is
				// rejected rather than wrapped to a negative number.
				if (j.is_number_unsigned())
				{
					auto u = j.get<std::uint64_t>();
					if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
						throw FormatError("integer out of range: " + j.dump());
					return static_cast<std::int64_t>(u);
				}
				if (j.is_number_integer())
					return j.get<std::int64_t>();
				throw FormatError("expected an integer, got " + j.dump());
			}

			std::uint64_t jsonUInt64(Json const& j)
			{
				if (j.is_number_unsigned())
					return j.get<std::uint64_t>();
				// A value held as signed is accepted only when it is not negative, so -1 fails
				// instead of becoming 18446744073709551615.
				if (j.is_number_integer() && j.get<std::int64_t>() >= 0)
					return static_cast<std::uint64_t>(j.get<std::int64_t>());
				throw FormatError("expected an unsigned integer, got " + j.dump());
			}

			template <class I>
			I jsonInteger(Json const& j)
			{
				// Narrow types read through the 64-bit readers and then check the range;
				// 3000000000 fails for int but fits unsigned.
				if constexpr (std::is_signed_v<I>)
				{
					auto v = jsonInt64(j);
					if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
						throw FormatError("integer out of range: " + j.dump());
					return static_cast<I>(v);
				}
				else
				{
					auto v = jsonUInt64(j);
					if (v > std::numeric_limits<I>::max())
						throw FormatError("integer out of range: " + j.dump());
					return static_cast<I>(v);
				}
			}

			std::string jsonString(Json const& j)
			{
				if (!j.is_string())
					throw FormatError("expected a text, got " + j.dump());
				return j.get<std::string>();
			}

			Json const& jsonArray(Json const& j)
			{
				if (!j.is_array())
					throw FormatError("expected a list, got " + j.dump());
				return j;
			}

			std::string hexText(std::vector<unsigned char> const& bytes)
			{
				static char const digits[] = "0123456789abcdef";
				std::string text;
				// Each byte becomes two lower-case digits, high nibble first, so 0xA5 gives "a5";
				// an empty list gives empty text.
				text.reserve(bytes.size() * 2);
				for (unsigned char b : bytes)
				{
					text += digits[b >> 4];
					text += digits[b & 15];
				}
				return text;
			}

			std::vector<unsigned char> hexBytes(std::string const& text)
			{
				auto nibble = [&](char c) -> int {
					if (c >= '0' && c <= '9')
						return c - '0';
					if (c >= 'a' && c <= 'f')
						return c - 'a' + 10;
					if (c >= 'A' && c <= 'F')
						return c - 'A' + 10;
					throw FormatError("invalid hex text");
				};
				// Odd-length text is rejected before any byte is built. Both digit cases are
				// accepted, so "A5" and "a5" both read as 0xA5, and empty text gives an empty
				// list.
				if (text.size() % 2)
					throw FormatError("invalid hex text");
				std::vector<unsigned char> bytes(text.size() / 2);
				for (std::size_t i = 0; i < bytes.size(); ++i)
					bytes[i] = static_cast<unsigned char>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
				return bytes;
			}

			Json valueJson(Value const& value)
			{
				return std::visit(
				    [](auto const& v) -> Json {
					    using V = std::decay_t<decltype(v)>;
					    // Every double, alone or inside a list or vector, goes through doubleJson
					    // so non-finite values survive; bytes go out as hex, and every other
					    // alternative uses nlohmann's own conversion.
					    if constexpr (std::is_same_v<V, double>)
						    return doubleJson(v);
					    else if constexpr (std::is_same_v<V, std::vector<unsigned char>>)
						    return hexText(v);
					    else if constexpr (std::is_same_v<V, std::vector<double>> || std::is_same_v<V, std::array<double, 2>> ||
					                       std::is_same_v<V, std::array<double, 3>> || std::is_same_v<V, std::array<double, 4>>)
					    {
						    Json a = Json::array();
						    for (double d : v)
							    a.push_back(doubleJson(d));
						    return a;
					    }
					    else
						    return Json(v);
				    },
				    value);
			}

			template <std::size_t N>
			std::array<double, N> fixedFromJson(Json const& j)
			{
				auto const& a = jsonArray(j);
				// The count must match exactly, so [1, 2] read as a Vector3 throws.
				if (a.size() != N)
					throw FormatError("expected " + std::to_string(N) + " numbers, got " + j.dump());
				std::array<double, N> result{};
				for (std::size_t i = 0; i < N; ++i)
					result[i] = jsonDouble(a[i]);
				return result;
			}

			template <class E, class F>
			std::vector<E> listFromJson(Json const& j, F element)
			{
				std::vector<E> result;
				// The first bad element throws, so the whole list fails; an empty array gives an
				// empty vector.
				for (auto const& e : jsonArray(j))
					result.push_back(element(e));
				return result;
			}

			Value valueFromJson(Kind kind, Json const& j)
			{
				switch (kind)
				{
					case Kind::Bool:
						if (!j.is_boolean())
							throw FormatError("expected true or false, got " + j.dump());
						return j.get<bool>();
					case Kind::Int: return jsonInteger<int>(j);
					case Kind::UInt: return jsonInteger<unsigned>(j);
					case Kind::Int64: return jsonInt64(j);
					case Kind::UInt64: return jsonUInt64(j);
					case Kind::Double: return jsonDouble(j);
					case Kind::String: return jsonString(j);
					case Kind::IntList: return listFromJson<int>(j, jsonInteger<int>);
					case Kind::UInt64List: return listFromJson<std::uint64_t>(j, jsonUInt64);
					case Kind::StringList: return listFromJson<std::string>(j, jsonString);
					case Kind::ByteList: return hexBytes(jsonString(j));
					case Kind::DoubleList: return listFromJson<double>(j, jsonDouble);
					case Kind::Vector2: return fixedFromJson<2>(j);
					case Kind::Vector3: return fixedFromJson<3>(j);
					case Kind::Vector4: return fixedFromJson<4>(j);
				}
				// Reached only for a Kind value outside the listed cases, since each case returns
				// or throws.
				throw FormatError("unknown kind");
			}

			Kind kindFromName(std::string const& kindName, std::string const& paramName)
			{
				// A linear search where the matching position is the Kind value; paramName only
				// labels the error.
				for (int i = 0; i < kindCount; ++i)
					if (kindName == kindNames[i])
						return static_cast<Kind>(i);
				throw FormatError("unknown kind \"" + kindName + "\" of " + paramName);
			}

			Json attributesJson(Properties::Attributes const& attributes)
			{
				Json o = Json::object();
				for (auto const& [key, value] : attributes)
					o[key] = value;
				return o;
			}

			Properties::Attributes attributesFromJson(Json const& j)
			{
				if (!j.is_object())
					throw FormatError("expected attributes, got " + j.dump());
				Properties::Attributes result;
				// The object's member order is kept, and each value must be a string.
				for (auto it = j.begin(); it != j.end(); ++it)
					result.emplace_back(it.key(), jsonString(it.value()));
				return result;
			}

			void blockFromJson(Json const& j, Properties& block, std::string const& path)
			{
				try
				{
					if (!j.is_object())
						throw FormatError("expected a block, got " + j.dump());
					// Every member is optional; a missing one leaves that part of the block as it
					// was.
					if (auto it = j.find("name"); it != j.end())
						block.setName(jsonString(*it));
					if (auto it = j.find("attributes"); it != j.end())
						block.setAttributes(attributesFromJson(*it));
					if (auto it = j.find("params"); it != j.end())
					{
						for (auto const& p : jsonArray(*it))
						{
							// The contains checks come first because p is const, and its
							// operator[] must only be used on keys that exist.
							if (!p.is_object() || !p.contains("name") || !p.contains("kind") || !p.contains("value"))
								throw FormatError("a parameter needs name, kind and value: " + p.dump());
							std::string name = jsonString(p["name"]);
							std::string kindName = jsonString(p["kind"]);
							// Called outside the inner try because its own message already names
							// the parameter, so no second suffix is added.
							auto kind = kindFromName(kindName, name);
							try
							{
								if (block.hasParam(name))
									throw FormatError("repeated parameter");
								if (auto d = p.find("default"); d != p.end())
								{
									// defaultKind is written only when it differs from kind, so
									// when it is absent the default takes the value's kind.
									auto defaultKind = p.contains("defaultKind") ? kindFromName(jsonString(p["defaultKind"]), name) : kind;
									block.setParamValue(name, valueFromJson(kind, p["value"]), valueFromJson(defaultKind, *d));
								}
								else
									block.setParamValue(name, valueFromJson(kind, p["value"]));
								if (auto t = p.find("type"); t != p.end())
									block.setParamType(name, jsonInteger<int>(*t));
								if (auto a = p.find("attributes"); a != p.end())
									block.setParamAttributes(name, attributesFromJson(*a));
							}
							catch (FormatError const& e)
							{
								// For example: "integer out of range: 5000000000 (parameter
								// count)".
								throw FormatError(std::string(e.what()) + " (parameter " + name + ")");
							}
						}
					}
					if (auto it = j.find("blocks"); it != j.end())
					{
						for (auto const& sub : jsonArray(*it))
						{
							auto child = std::make_unique<Properties>();
							// The child path is the parent path plus "/" and the sub-block's name,
							// or "?" when that name is not a string. From the root, whose path is
							// "", "mesh" gives "/mesh" and its child "lod" gives "/mesh/lod".
							blockFromJson(sub, *child, path + "/" + (sub.is_object() && sub.contains("name") && sub["name"].is_string()
							                                             ? sub["name"].get<std::string>()
							                                             : std::string("?")));
							block.addSubProperties(std::move(child));
						}
					}
				}
				catch (FormatError const& e)
				{
					std::string what = e.what();
					// A message that already starts with "in block " came from a deeper block, so
					// it is passed on unchanged and keeps only the innermost path; the root shows
					// as "/".
					if (what.rfind("in block ", 0) == 0)
						throw;
					throw FormatError("in block " + (path.empty() ? std::string("/") : path) + ": " + what);
				}
			}
		}

		nlohmann::ordered_json toJson(Properties const& properties)
		{
			Json j = Json::object();
			// The name is written even when empty, unlike the other members.
			j["name"] = properties.name();
			if (!properties.attributes().empty())
				j["attributes"] = attributesJson(properties.attributes());
			if (!properties.params().empty())
			{
				Json params = Json::array();
				for (auto const& p : properties.params())
				{
					Json pj = Json::object();
					pj["name"] = p.name;
					pj["kind"] = kindNames[p.value.index()];
					pj["value"] = valueJson(p.value);
					if (p.defaultValue)
					{
						pj["default"] = valueJson(*p.defaultValue);
						// defaultKind is written only for a default whose alternative differs from
						// the value's, which is what the reader falls back on.
						if (p.defaultValue->index() != p.value.index())
							pj["defaultKind"] = kindNames[p.defaultValue->index()];
					}
					if (p.type != 0)
						pj["type"] = p.type;
					if (!p.attributes.empty())
						pj["attributes"] = attributesJson(p.attributes);
					params.push_back(std::move(pj));
				}
				j["params"] = std::move(params);
			}
			// Children are written in the order subProperties gives them, so repeated names keep
			// their order.
			auto subs = properties.subProperties();
			if (!subs.empty())
			{
				Json blocks = Json::array();
				for (auto const* sub : subs)
					blocks.push_back(toJson(*sub));
				j["blocks"] = std::move(blocks);
			}
			return j;
		}

		bool fromJson(nlohmann::ordered_json const& json, Properties& out, std::string* error)
		{
			try
			{
				// The block is built in a local so a failure part-way leaves the output unchanged.
				// std::exception is caught so that errors other than FormatError are also reported
				// through their what() text.
				Properties block;
				blockFromJson(json, block, "");
				out = std::move(block);
				return true;
			}
			catch (std::exception const& e)
			{
				if (error)
					*error = e.what();
				return false;
			}
		}

		std::string write(Properties const& properties, int indent)
		{
			// Any negative indent maps to -1, nlohmann's single-line form. ensure_ascii false
			// keeps non-ASCII text as is, and the replace handler writes invalid UTF-8 as U+FFFD
			// instead of throwing.
			return toJson(properties).dump(indent < 0 ? -1 : indent, ' ', false, Json::error_handler_t::replace);
		}

		bool read(std::string_view text, Properties& out, std::string* error)
		{
			// With exceptions turned off and no callback, a syntax error gives a discarded value
			// instead of throwing.
			Json j = Json::parse(text.begin(), text.end(), nullptr, false);
			if (j.is_discarded())
			{
				if (error)
					*error = "not valid JSON";
				return false;
			}
			return fromJson(j, out, error);
		}
	}
}
