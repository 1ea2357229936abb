/*
 * Implements Properties, a named tree of parameters (name, value, optional default, type number,
 * attributes), its own attribute pairs and owned child blocks, plus the conversions that read a
 * Value as another C++ type. Apart from same-type list copies, every read goes through a Scalar:
 * scalarOf takes a scalar Value, elementsOf the elements of a list Value, and the scalarTo
 * functions convert one Scalar with range and exactness checks, failing rather than truncating.
 * valueText renders the same Scalars as text, joining list elements with spaces. Attribute lists
 * keep insertion order, and setAttributeIn keeps their keys unique.
 */
#include <Host/Core/Properties.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace Tessaron
{
	namespace
	{
		// A scalar taken out of a value or out of one list element, before conversion.
		using Scalar = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>;

		std::optional<Scalar> scalarOf(Properties::Value const& v)
		{
			// The cast requires Properties::Kind to list the Value alternatives in the variant's
			// order; int widens to int64, unsigned to uint64, and list kinds give nullopt.
			switch (static_cast<Properties::Kind>(v.index()))
			{
				case Properties::Kind::Bool: return Scalar(std::get<bool>(v));
				case Properties::Kind::Int: return Scalar(std::int64_t(std::get<int>(v)));
				case Properties::Kind::UInt: return Scalar(std::uint64_t(std::get<unsigned>(v)));
				case Properties::Kind::Int64: return Scalar(std::get<std::int64_t>(v));
				case Properties::Kind::UInt64: return Scalar(std::get<std::uint64_t>(v));
				case Properties::Kind::Double: return Scalar(std::get<double>(v));
				// The view points into v, so the Scalar is usable only while v is alive and
				// unchanged.
				case Properties::Kind::String: return Scalar(std::string_view(std::get<std::string>(v)));
				default: return std::nullopt;
			}
		}

		// The elements of a list value; nullopt for scalars.
		std::optional<std::vector<Scalar>> elementsOf(Properties::Value const& v)
		{
			return std::visit(
			    [](auto const& x) -> std::optional<std::vector<Scalar>> {
				    using X = std::decay_t<decltype(x)>;
				    // int and byte elements become signed int64, so a byte 200 is read as int64
				    // 200; uint64 elements stay unsigned so values above the int64 maximum keep
				    // their sign.
				    if constexpr (std::is_same_v<X, std::vector<int>> || std::is_same_v<X, std::vector<unsigned char>>)
				    {
					    std::vector<Scalar> r;
					    r.reserve(x.size());
					    for (auto e : x)
						    r.emplace_back(std::int64_t(e));
					    return r;
				    }
				    else if constexpr (std::is_same_v<X, std::vector<std::uint64_t>>)
				    {
					    std::vector<Scalar> r;
					    r.reserve(x.size());
					    for (auto e : x)
						    r.emplace_back(std::in_place_type<std::uint64_t>, e);
					    return r;
				    }
				    else if constexpr (std::is_same_v<X, std::vector<std::string>>)
				    {
					    std::vector<Scalar> r;
					    r.reserve(x.size());
					    for (auto const& e : x)
						    r.emplace_back(std::string_view(e));
					    return r;
				    }
				    else if constexpr (std::is_same_v<X, std::vector<double>> || std::is_same_v<X, std::array<double, 2>> ||
				                       std::is_same_v<X, std::array<double, 3>> || std::is_same_v<X, std::array<double, 4>>)
				    {
					    std::vector<Scalar> r;
					    r.reserve(x.size());
					    for (auto e : x)
						    r.emplace_back(std::in_place_type<double>, e);
					    return r;
				    }
				    else
					    return std::nullopt;
			    },
			    v);
		}

		// Without a precision, to_chars writes the shortest text that parses back to the same
		// double, so 0.1 gives "0.1"; nan and the infinities use the spellings scalarToDouble
		// accepts.
		std::string doubleText(double d)
		{
			if (std::isnan(d))
				return "nan";
			if (std::isinf(d))
				return d > 0 ? "inf" : "-inf";
			char buffer[64];
			auto result = std::to_chars(buffer, buffer + sizeof(buffer), d);
			return std::string(buffer, result.ptr);
		}

		template <class I>
		bool parseWholeInteger(std::string_view text, I& out)
		{
			if (text.empty())
				return false;
			char const* begin = text.data();
			// from_chars rejects a leading '+', so it is skipped; "+" alone leaves an empty range
			// and fails.
			if (text.front() == '+')
				++begin;
			I v{};
			auto result = std::from_chars(begin, text.data() + text.size(), v);
			// The whole text must be consumed, so "12abc" fails; an out-of-range number fails
			// through ec, and out keeps its old value on any failure.
			if (result.ec != std::errc() || result.ptr != text.data() + text.size())
				return false;
			out = v;
			return true;
		}

		bool parseWholeDouble(std::string_view text, double& out)
		{
			if (text.empty())
				return false;
			char const* begin = text.data();
			if (text.front() == '+')
				++begin;
			double v = 0;
			auto result = std::from_chars(begin, text.data() + text.size(), v);
			if (result.ec != std::errc() || result.ptr != text.data() + text.size())
				return false;
			out = v;
			return true;
		}

		// Exact double -> integer: integral and in range.
		bool doubleToInt64(double d, std::int64_t& out)
		{
			// The bounds are -2^63 inclusive and 2^63 exclusive, the int64 range as doubles, so
			// the cast cannot overflow; 3.5 fails as non-integral.
			if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
				return false;
			out = static_cast<std::int64_t>(d);
			return true;
		}

		bool doubleToUInt64(double d, std::uint64_t& out)
		{
			// The upper bound 2^64 is exclusive; -0.0 passes the sign test and gives 0.
			if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0)
				return false;
			out = static_cast<std::uint64_t>(d);
			return true;
		}

		bool scalarToDouble(Scalar const& s, double& out);

		// true gives 1; text is tried as an integer first, then as a double that must be integral,
		// so "12" gives 12, "1e3" gives 1000 and "2.5" fails; "true" as text fails here.
		bool scalarToInt64(Scalar const& s, std::int64_t& out)
		{
			if (auto b = std::get_if<bool>(&s))
				out = *b ? 1 : 0;
			else if (auto i = std::get_if<std::int64_t>(&s))
				out = *i;
			else if (auto u = std::get_if<std::uint64_t>(&s))
			{
				// A uint64 of 2^63 or more has no int64 value and fails.
				if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
					return false;
				out = static_cast<std::int64_t>(*u);
			}
			else if (auto d = std::get_if<double>(&s))
				return doubleToInt64(*d, out);
			else
			{
				auto text = std::get<std::string_view>(s);
				if (parseWholeInteger(text, out))
					return true;
				double v = 0;
				return parseWholeDouble(text, v) && doubleToInt64(v, out);
			}
			return true;
		}

		bool scalarToUInt64(Scalar const& s, std::uint64_t& out)
		{
			if (auto b = std::get_if<bool>(&s))
				out = *b ? 1 : 0;
			else if (auto i = std::get_if<std::int64_t>(&s))
			{
				if (*i < 0)
					return false;
				out = static_cast<std::uint64_t>(*i);
			}
			else if (auto u = std::get_if<std::uint64_t>(&s))
				out = *u;
			else if (auto d = std::get_if<double>(&s))
				return doubleToUInt64(*d, out);
			else
			{
				auto text = std::get<std::string_view>(s);
				// Text with a leading '-' goes straight to the double path, so "-5" fails in
				// doubleToUInt64 while "-0" reads as 0.
				if (!text.empty() && text.front() != '-' && parseWholeInteger(text, out))
					return true;
				double v = 0;
				return parseWholeDouble(text, v) && doubleToUInt64(v, out);
			}
			return true;
		}

		bool scalarToDouble(Scalar const& s, double& out)
		{
			if (auto b = std::get_if<bool>(&s))
				out = *b ? 1.0 : 0.0;
			else if (auto i = std::get_if<std::int64_t>(&s))
			{
				// Only integers that survive the trip through double.
				double d = static_cast<double>(*i);
				std::int64_t back = 0;
				// Values that change in the round trip fail: 2^53+1 becomes 2^53, and the int64
				// maximum becomes 2^63, which doubleToInt64 rejects.
				if (!doubleToInt64(d, back) || back != *i)
					return false;
				out = d;
			}
			else if (auto u = std::get_if<std::uint64_t>(&s))
			{
				double d = static_cast<double>(*u);
				std::uint64_t back = 0;
				// The uint64 maximum becomes 2^64 as a double, which doubleToUInt64 rejects.
				if (!doubleToUInt64(d, back) || back != *u)
					return false;
				out = d;
			}
			else if (auto d = std::get_if<double>(&s))
				out = *d;
			else
			{
				auto text = std::get<std::string_view>(s);
				// These spellings match doubleText, so written non-finite values read back.
				if (text == "nan")
					out = std::numeric_limits<double>::quiet_NaN();
				else if (text == "inf")
					out = std::numeric_limits<double>::infinity();
				else if (text == "-inf")
					out = -std::numeric_limits<double>::infinity();
				else
					return parseWholeDouble(text, out);
			}
			return true;
		}

		// Only exact "true" and "false" are taken as words; anything else must read as integer 0
		// or 1, so "1", 1.0 and "0" pass while 2 and "True" fail.
		bool scalarToBool(Scalar const& s, bool& out)
		{
			if (auto b = std::get_if<bool>(&s))
			{
				out = *b;
				return true;
			}
			if (auto text = std::get_if<std::string_view>(&s))
			{
				if (*text == "true")
				{
					out = true;
					return true;
				}
				if (*text == "false")
				{
					out = false;
					return true;
				}
			}
			std::int64_t v = 0;
			if (!scalarToInt64(s, v) || (v != 0 && v != 1))
				return false;
			out = v == 1;
			return true;
		}

		// bool gives "1" or "0", which scalarToBool accepts, so the text reads back as the same
		// bool.
		std::string scalarText(Scalar const& s)
		{
			if (auto b = std::get_if<bool>(&s))
				return *b ? "1" : "0";
			if (auto i = std::get_if<std::int64_t>(&s))
				return std::to_string(*i);
			if (auto u = std::get_if<std::uint64_t>(&s))
				return std::to_string(*u);
			if (auto d = std::get_if<double>(&s))
				return doubleText(*d);
			return std::string(std::get<std::string_view>(s));
		}

		template <class I>
		bool readInteger(Properties::Value const& value, I& out)
		{
			// List values fail here because scalarOf returns nullopt for them.
			auto s = scalarOf(value);
			if (!s)
				return false;
			if constexpr (std::is_signed_v<I>)
			{
				std::int64_t v = 0;
				// Narrower types are range-checked after the 64-bit conversion: Int64 3000000000
				// read as int fails, UInt 5 read as int gives 5.
				if (!scalarToInt64(*s, v) || v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
					return false;
				out = static_cast<I>(v);
			}
			else
			{
				std::uint64_t v = 0;
				if (!scalarToUInt64(*s, v) || v > std::numeric_limits<I>::max())
					return false;
				out = static_cast<I>(v);
			}
			return true;
		}

		// True when T is one of Value's alternatives; readList uses it so get_if is compiled only
		// for list types Value can hold.
		template <class T, class V = Properties::Value>
		struct IsAlternative;
		template <class T, class... A>
		struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)>
		{
		};

		// Element-wise list conversion; `convert` turns one Scalar into one E.
		template <class E, class F>
		bool readList(Properties::Value const& value, std::vector<E>& out, F convert)
		{
			if constexpr (IsAlternative<std::vector<E>>::value)
			{
				// A list of exactly the requested type is copied as is, without per-element
				// conversion.
				if (auto same = std::get_if<std::vector<E>>(&value))
				{
					out = *same;
					return true;
				}
			}
			// Otherwise all or nothing: out is assigned only after every element converted, so
			// reading vector<double>{1.5} as vector<int> fails and leaves out unchanged; scalar
			// values are not lists and fail.
			auto elements = elementsOf(value);
			if (!elements)
				return false;
			std::vector<E> result;
			result.reserve(elements->size());
			for (auto const& e : *elements)
			{
				E v{};
				if (!convert(e, v))
					return false;
				result.push_back(std::move(v));
			}
			out = std::move(result);
			return true;
		}

		template <std::size_t N>
		bool readFixed(Properties::Value const& value, std::array<double, N>& out)
		{
			// Any list kind works when the length matches exactly: vector<int>{1,2,3} fills
			// array<double,3>, while a 2-element list fails.
			auto elements = elementsOf(value);
			if (!elements || elements->size() != N)
				return false;
			std::array<double, N> result{};
			for (std::size_t i = 0; i < N; ++i)
				if (!scalarToDouble((*elements)[i], result[i]))
					return false;
			out = result;
			return true;
		}

		std::string trimmed(std::string_view text)
		{
			// Blank-only text gives "".
			auto const blanks = " \t\r\n";
			auto first = text.find_first_not_of(blanks);
			if (first == std::string_view::npos)
				return std::string();
			auto last = text.find_last_not_of(blanks);
			return std::string(text.substr(first, last - first + 1));
		}

		std::string unquoted(std::string text)
		{
			// Strips one matching pair of quotes at both ends only: "'a" stays as it is, and inner
			// quotes remain.
			if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
				return text.substr(1, text.size() - 2);
			return text;
		}

		// Splits at commas outside quotes: "min: 0, max: '1,5'" gives pieces "min: 0" and " max:
		// '1,5'", hence ("min", "0") and ("max", "1,5"). An unclosed quote keeps the rest of the
		// text in one piece.
		Properties::Attributes parseAttributes(std::string const& text)
		{
			Properties::Attributes result;
			auto addPiece = [&](std::string_view piece) {
				// The first colon outside quotes separates name and value.
				char quote = 0;
				std::size_t colon = std::string_view::npos;
				for (std::size_t i = 0; i < piece.size(); ++i)
				{
					char c = piece[i];
					if (quote)
					{
						if (c == quote)
							quote = 0;
					}
					else if (c == '\'' || c == '"')
						quote = c;
					else if (c == ':')
					{
						colon = i;
						break;
					}
				}
				std::string key = unquoted(trimmed(piece.substr(0, colon)));
				// A piece without a colon yields its whole text as key with an empty value, so
				// "readonly" gives ("readonly", "").
				std::string value = colon == std::string_view::npos ? std::string() : unquoted(trimmed(piece.substr(colon + 1)));
				// Drops empty pieces, such as those from ",," or a trailing comma.
				if (key.empty() && value.empty())
					return;
				// A repeated key keeps its first position and takes the later value.
				auto it = std::find_if(result.begin(), result.end(), [&](auto const& a) { return a.first == key; });
				if (it != result.end())
					it->second = std::move(value);
				else
					result.emplace_back(std::move(key), std::move(value));
			};
			char quote = 0;
			std::size_t start = 0;
			for (std::size_t i = 0; i < text.size(); ++i)
			{
				char c = text[i];
				if (quote)
				{
					if (c == quote)
						quote = 0;
				}
				else if (c == '\'' || c == '"')
					quote = c;
				else if (c == ',')
				{
					addPiece(std::string_view(text).substr(start, i - start));
					start = i + 1;
				}
			}
			addPiece(std::string_view(text).substr(start));
			return result;
		}

		void setAttributeIn(Properties::Attributes& attributes, std::string const& key, std::string const& value)
		{
			// Replaces the value in place so the key keeps its position; a new key is appended.
			auto it = std::find_if(attributes.begin(), attributes.end(), [&](auto const& a) { return a.first == key; });
			if (it != attributes.end())
				it->second = value;
			else
				attributes.emplace_back(key, value);
		}
	}

	bool Properties::Param::operator==(Param const& other) const
	{
		// The default, the type and the attributes all count, in attribute order.
		return name == other.name && value == other.value && defaultValue == other.defaultValue && type == other.type &&
		       attributes == other.attributes;
	}

	Properties::Properties(std::string name)
	    : m_name(std::move(name))
	{
	}

	// Children are deep-copied one by one, so the copy shares no child block with other.
	Properties::Properties(Properties const& other)
	    : m_name(other.m_name)
	    , m_params(other.m_params)
	    , m_attributes(other.m_attributes)
	{
		m_subProperties.reserve(other.m_subProperties.size());
		for (auto const& sub : other.m_subProperties)
			m_subProperties.push_back(std::make_unique<Properties>(*sub));
	}

	// Moved children keep their addresses, so pointers to them stay valid under the new owner.
	Properties::Properties(Properties&& other) noexcept = default;

	Properties& Properties::operator=(Properties const& other)
	{
		if (this != &other)
		{
			// Copying first means that *this is unchanged when the copy throws.
			Properties copy(other);
			*this = std::move(copy);
		}
		return *this;
	}

	Properties& Properties::operator=(Properties&& other) noexcept = default;

	Properties::~Properties() = default;

	Properties::Param* Properties::findParamMutable(std::string const& name)
	{
		for (auto& p : m_params)
			if (p.name == name)
				return &p;
		return nullptr;
	}

	Properties::Param const* Properties::findParam(std::string const& name) const
	{
		for (auto const& p : m_params)
			if (p.name == name)
				return &p;
		return nullptr;
	}

	// Only the first param of a name is updated, and a new one is appended, so this never creates
	// a second param of the same name and paramNames keeps creation order.
	void Properties::setParamValue(std::string const& name, Value value)
	{
		if (Param* p = findParamMutable(name))
			p->value = std::move(value);
		else
		{
			Param param;
			param.name = name;
			param.value = std::move(value);
			m_params.push_back(std::move(param));
		}
	}

	void Properties::setParamValue(std::string const& name, Value value, Value defaultValue)
	{
		setParamValue(name, std::move(value));
		// Cannot be null: the call above has just ensured the param exists.
		findParamMutable(name)->defaultValue = std::move(defaultValue);
	}

	// Passing nullopt removes the default; false for an unknown name.
	bool Properties::setParamDefaultValue(std::string const& name, std::optional<Value> defaultValue)
	{
		Param* p = findParamMutable(name);
		if (!p)
			return false;
		p->defaultValue = std::move(defaultValue);
		return true;
	}

	bool Properties::removeParam(std::string const& name)
	{
		auto it = std::find_if(m_params.begin(), m_params.end(), [&](Param const& p) { return p.name == name; });
		if (it == m_params.end())
			return false;
		m_params.erase(it);
		return true;
	}

	bool Properties::hasParamDefault(std::string const& name) const
	{
		Param const* p = findParam(name);
		return p && p->defaultValue.has_value();
	}

	std::vector<std::string> Properties::paramNames() const
	{
		std::vector<std::string> names;
		names.reserve(m_params.size());
		for (auto const& p : m_params)
			names.push_back(p.name);
		return names;
	}

	std::string Properties::paramText(std::string const& name) const
	{
		Param const* p = findParam(name);
		// An unknown name gives "", the same as an empty string value.
		return p ? valueText(p->value) : std::string();
	}

	int Properties::paramType(std::string const& name) const
	{
		Param const* p = findParam(name);
		// 0 for an unknown name.
		return p ? p->type : 0;
	}

	bool Properties::setParamType(std::string const& name, int type)
	{
		Param* p = findParamMutable(name);
		if (!p)
			return false;
		p->type = type;
		return true;
	}

	Properties::Attributes Properties::paramAttributes(std::string const& name) const
	{
		Param const* p = findParam(name);
		return p ? p->attributes : Attributes();
	}

	std::string Properties::paramAttribute(std::string const& name, std::string const& key) const
	{
		if (Param const* p = findParam(name))
			for (auto const& a : p->attributes)
				if (a.first == key)
					return a.second;
		return std::string();
	}

	bool Properties::setParamAttributes(std::string const& name, std::string const& text)
	{
		return setParamAttributes(name, parseAttributes(text));
	}

	bool Properties::setParamAttributes(std::string const& name, Attributes const& attributes)
	{
		Param* p = findParamMutable(name);
		if (!p)
			return false;
		Attributes source = attributes;    // may alias p->attributes
		// Rebuilding through setAttributeIn collapses duplicate keys in the input, the later value
		// winning at the first position.
		p->attributes.clear();
		for (auto const& a : source)
			setAttributeIn(p->attributes, a.first, a.second);
		return true;
	}

	bool Properties::addParamAttribute(std::string const& name, std::string const& key, std::string const& value)
	{
		Param* p = findParamMutable(name);
		if (!p)
			return false;
		setAttributeIn(p->attributes, key, value);
		return true;
	}

	// Params without a default keep their value; every child block is reset recursively.
	void Properties::setToDefaultParams()
	{
		for (auto& p : m_params)
			if (p.defaultValue)
				p.value = *p.defaultValue;
		for (auto& sub : m_subProperties)
			sub->setToDefaultParams();
	}

	// The name is kept.
	void Properties::clear()
	{
		m_params.clear();
		m_subProperties.clear();
		m_attributes.clear();
	}

	std::vector<Properties*> Properties::subProperties()
	{
		std::vector<Properties*> result;
		result.reserve(m_subProperties.size());
		for (auto& sub : m_subProperties)
			result.push_back(sub.get());
		return result;
	}

	std::vector<Properties const*> Properties::subProperties() const
	{
		std::vector<Properties const*> result;
		result.reserve(m_subProperties.size());
		for (auto const& sub : m_subProperties)
			result.push_back(sub.get());
		return result;
	}

	Properties* Properties::subProperties(std::string const& name, bool create)
	{
		for (auto& sub : m_subProperties)
			if (sub->name() == name)
				return sub.get();
		// The first child of that name wins; a new one is added only when none exists and create
		// is set.
		return create ? addSubProperties(name) : nullptr;
	}

	Properties const* Properties::subProperties(std::string const& name) const
	{
		for (auto const& sub : m_subProperties)
			if (sub->name() == name)
				return sub.get();
		return nullptr;
	}

	// Names need not be unique: adding twice gives two children of that name, both returned by
	// subPropertiesAll.
	Properties* Properties::addSubProperties(std::string const& name)
	{
		m_subProperties.push_back(std::make_unique<Properties>(name));
		return m_subProperties.back().get();
	}

	Properties* Properties::addSubProperties(std::unique_ptr<Properties> block)
	{
		// A null block is ignored; otherwise ownership moves into this block.
		if (!block)
			return nullptr;
		m_subProperties.push_back(std::move(block));
		return m_subProperties.back().get();
	}

	std::vector<Properties*> Properties::subPropertiesAll(std::string const& name)
	{
		std::vector<Properties*> result;
		for (auto& sub : m_subProperties)
			if (sub->name() == name)
				result.push_back(sub.get());
		return result;
	}

	std::vector<Properties const*> Properties::subPropertiesAll(std::string const& name) const
	{
		std::vector<Properties const*> result;
		for (auto const& sub : m_subProperties)
			if (sub->name() == name)
				result.push_back(sub.get());
		return result;
	}

	bool Properties::removeSubProperties(Properties const* block)
	{
		// Matches by address; erasing destroys the child, so pointers to it or its descendants
		// dangle afterwards.
		auto it = std::find_if(m_subProperties.begin(), m_subProperties.end(), [&](auto const& s) { return s.get() == block; });
		if (it == m_subProperties.end())
			return false;
		m_subProperties.erase(it);
		return true;
	}

	int Properties::removeSubProperties(std::string const& name)
	{
		auto before = m_subProperties.size();
		m_subProperties.erase(std::remove_if(m_subProperties.begin(), m_subProperties.end(),
		                                     [&](auto const& s) { return s->name() == name; }),
		                      m_subProperties.end());
		// The number of children removed, 0 when none matched.
		return static_cast<int>(before - m_subProperties.size());
	}

	std::string Properties::attribute(std::string const& key) const
	{
		for (auto const& a : m_attributes)
			if (a.first == key)
				return a.second;
		return std::string();
	}

	void Properties::setAttributes(Attributes const& attributes)
	{
		Attributes source = attributes;    // may alias m_attributes
		m_attributes.clear();
		for (auto const& a : source)
			setAttributeIn(m_attributes, a.first, a.second);
	}

	void Properties::setAttribute(std::string const& key, std::string const& value)
	{
		setAttributeIn(m_attributes, key, value);
	}

	void Properties::copyFrom(Properties const& other)
	{
		// Takes the params, attributes and children of other but keeps this block's name.
		if (this == &other)
			return;
		// The assignment replaces the name as well, so it is saved and restored.
		std::string name = m_name;
		*this = other;
		m_name = std::move(name);
	}

	bool Properties::operator==(Properties const& other) const
	{
		// Order matters: the same params or children in another order compare unequal; children
		// are compared deeply.
		if (m_name != other.m_name || m_params != other.m_params || m_attributes != other.m_attributes ||
		    m_subProperties.size() != other.m_subProperties.size())
			return false;
		for (std::size_t i = 0; i < m_subProperties.size(); ++i)
			if (*m_subProperties[i] != *other.m_subProperties[i])
				return false;
		return true;
	}

	std::string Properties::valueText(Value const& value)
	{
		if (auto s = scalarOf(value))
			return scalarText(*s);
		std::string text;
		// List elements are joined by single spaces, so array {1.5, 2} gives "1.5 2" and an empty
		// list gives "".
		if (auto elements = elementsOf(value))
		{
			for (std::size_t i = 0; i < elements->size(); ++i)
			{
				if (i > 0)
					text += ' ';
				text += scalarText((*elements)[i]);
			}
		}
		return text;
	}

	// Lists fail; scalars follow scalarToBool.
	bool Properties::read(Value const& value, bool& out)
	{
		auto s = scalarOf(value);
		return s && scalarToBool(*s, out);
	}

	bool Properties::read(Value const& value, int& out) { return readInteger(value, out); }
	bool Properties::read(Value const& value, unsigned& out) { return readInteger(value, out); }
	bool Properties::read(Value const& value, std::int64_t& out) { return readInteger(value, out); }
	bool Properties::read(Value const& value, std::uint64_t& out) { return readInteger(value, out); }

	bool Properties::read(Value const& value, double& out)
	{
		auto s = scalarOf(value);
		return s && scalarToDouble(*s, out);
	}

	bool Properties::read(Value const& value, std::string& out)
	{
		auto s = scalarOf(value);
		if (!s)
			return false;
		// Numbers and bools use scalarText, so true gives "1"; lists fail and need the
		// vector<std::string> overload.
		out = scalarText(*s);
		return true;
	}

	bool Properties::read(Value const& value, std::vector<int>& out)
	{
		return readList(value, out, [](Scalar const& s, int& v) {
			std::int64_t w = 0;
			// An element outside the int range, such as 3000000000, fails the whole list.
			if (!scalarToInt64(s, w) || w < std::numeric_limits<int>::min() || w > std::numeric_limits<int>::max())
				return false;
			v = static_cast<int>(w);
			return true;
		});
	}

	bool Properties::read(Value const& value, std::vector<std::uint64_t>& out)
	{
		return readList(value, out, [](Scalar const& s, std::uint64_t& v) { return scalarToUInt64(s, v); });
	}

	bool Properties::read(Value const& value, std::vector<std::int64_t>& out)
	{
		return readList(value, out, [](Scalar const& s, std::int64_t& v) { return scalarToInt64(s, v); });
	}

	bool Properties::read(Value const& value, std::vector<std::string>& out)
	{
		return readList(value, out, [](Scalar const& s, std::string& v) {
			v = scalarText(s);
			return true;
		});
	}

	bool Properties::read(Value const& value, std::vector<unsigned char>& out)
	{
		return readList(value, out, [](Scalar const& s, unsigned char& v) {
			std::uint64_t w = 0;
			// bool elements are refused although scalarToUInt64 would give 0 or 1; 256 fails,
			// while the text "255" gives 255.
			if (std::holds_alternative<bool>(s) || !scalarToUInt64(s, w) || w > 255)
				return false;
			v = static_cast<unsigned char>(w);
			return true;
		});
	}

	bool Properties::read(Value const& value, std::vector<double>& out)
	{
		// Integer lists convert element-wise, so vector<int>{1, 2} gives {1.0, 2.0}.
		return readList(value, out, [](Scalar const& s, double& v) { return scalarToDouble(s, v); });
	}

	bool Properties::read(Value const& value, std::array<double, 2>& out) { return readFixed(value, out); }
	bool Properties::read(Value const& value, std::array<double, 3>& out) { return readFixed(value, out); }
	bool Properties::read(Value const& value, std::array<double, 4>& out) { return readFixed(value, out); }
}
