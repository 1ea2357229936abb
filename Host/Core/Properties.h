#pragma once

#include <Host/Core/Types.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Tessaron
{
	/// A named configuration block: ordered typed parameters and ordered sub-blocks.
	///
	/// Parameters keep their insertion order; each holds a typed value, an optional default,
	/// an integer type code (0 unless set; 8 marks an enumeration) and ordered attributes
	/// (label, ranges, editor hints). Sub-blocks keep their insertion order, are never sorted,
	/// and may share names. The block itself has ordered attributes.
	///
	/// Storable value types: bool, int, unsigned, int64/uint64, double, text, enums (stored as
	/// int), vector<int>, vector<uint64_t>, vector<string>, vector<unsigned char> (bytes),
	/// vector<double>, and the Eigen 2/3/4-vectors (stored as double lists of that length).
	/// Other integer and float types are converted to these when they fit.
	///
	/// Copies are deep; moves are cheap. Sub-block pointers stay valid until that block is
	/// removed or its parent cleared, assigned or destroyed. Not thread-safe: one writer, or
	/// any number of readers, at a time.
	class Properties
	{
	public:
		/// Ordered name/value pairs; names are unique within one list.
		using Attributes = std::vector<std::pair<std::string, std::string>>;

		/// The stored kind of a value; the numbers equal the alternatives of `Value`.
		enum class Kind
		{
			Bool,
			Int,
			UInt,
			Int64,
			UInt64,
			Double,
			String,
			IntList,
			UInt64List,
			StringList,
			ByteList,
			DoubleList,
			Vector2,
			Vector3,
			Vector4
		};

		using Value = std::variant<bool, int, unsigned, std::int64_t, std::uint64_t, double, std::string,
		                           std::vector<int>, std::vector<std::uint64_t>, std::vector<std::string>,
		                           std::vector<unsigned char>, std::vector<double>, std::array<double, 2>,
		                           std::array<double, 3>, std::array<double, 4>>;

		struct Param
		{
			std::string name;
			Value value;
			std::optional<Value> defaultValue;
			int type = 0;
			Attributes attributes;

			Kind kind() const { return static_cast<Kind>(value.index()); }
			bool operator==(Param const& other) const;
			bool operator!=(Param const& other) const { return !(*this == other); }
		};

		explicit Properties(std::string name = std::string());
		Properties(Properties const& other);
		Properties(Properties&& other) noexcept;
		Properties& operator=(Properties const& other);
		Properties& operator=(Properties&& other) noexcept;
		~Properties();

		std::string const& name() const { return m_name; }
		void setName(std::string name) { m_name = std::move(name); }

		// ---- Parameters ----

		/// Reads the parameter into `out` when it exists and its value reads as T; otherwise
		/// returns false and leaves `out` untouched. Reading rules: numbers convert to other
		/// number types only when the value fits exactly (a double must be integral to become an
		/// integer; an integer must be exactly representable to become a double; bools are 0/1);
		/// text becomes a number only when the whole text parses ("true"/"false" also read as
		/// bool); any scalar reads as text; lists convert element by element with the same rules;
		/// a 2/3/4-vector reads from any list of exactly that length. Enums read as int.
		template <class T>
		bool param(std::string const& name, T& out) const
		{
			Param const* p = findParam(name);
			return p && readValue(p->value, out);
		}

		/// The parameter read as T, or nullopt under the rules of `param`.
		template <class T>
		std::optional<T> paramValue(std::string const& name) const
		{
			T out{};
			if (param(name, out))
				return out;
			return std::nullopt;
		}

		/// Reads the parameter's default like `param`; false when it has none.
		template <class T>
		bool paramDefault(std::string const& name, T& out) const
		{
			Param const* p = findParam(name);
			return p && p->defaultValue && readValue(*p->defaultValue, out);
		}

		/// Sets the value in place, keeping position, default, type code and attributes; a new
		/// name is appended.
		template <class T>
		void setParam(std::string const& name, T const& value)
		{
			setParamValue(name, toValue(value));
		}

		/// As above, and also sets the default.
		template <class T>
		void setParam(std::string const& name, T const& value, std::common_type_t<T> const& defaultValue)
		{
			setParamValue(name, toValue(value), toValue(defaultValue));
		}

		void setParam(std::string const& name, char const* value) { setParamValue(name, Value(std::string(value))); }
		void setParam(std::string const& name, char const* value, char const* defaultValue)
		{
			setParamValue(name, Value(std::string(value)), Value(std::string(defaultValue)));
		}

		/// Sets a list of unsigned integers (stored as a uint64 list) from any range of them.
		template <class Range>
		void setParamRange(std::string const& name, Range const& values)
		{
			std::vector<std::uint64_t> list;
			for (auto const& v : values)
			{
				static_assert(std::is_integral_v<std::decay_t<decltype(v)>> && std::is_unsigned_v<std::decay_t<decltype(v)>>,
				              "setParamRange takes unsigned integers");
				list.push_back(static_cast<std::uint64_t>(v));
			}
			setParamValue(name, Value(std::move(list)));
		}

		/// Untyped forms of `setParam`; the one-argument form keeps an existing default.
		void setParamValue(std::string const& name, Value value);
		void setParamValue(std::string const& name, Value value, Value defaultValue);

		/// Replaces only the default; false when the parameter does not exist.
		template <class T>
		bool setParamDefault(std::string const& name, T const& defaultValue)
		{
			return setParamDefaultValue(name, toValue(defaultValue));
		}
		bool setParamDefaultValue(std::string const& name, std::optional<Value> defaultValue);

		/// Removes the parameter; false when there was none.
		bool removeParam(std::string const& name);
		bool hasParam(std::string const& name) const { return findParam(name) != nullptr; }
		bool hasParamDefault(std::string const& name) const;

		/// Parameter names in insertion order.
		std::vector<std::string> paramNames() const;

		/// The value as text: integers in decimal, doubles in the shortest text that reads back
		/// exactly, bools "1"/"0", list elements separated by one blank, bytes as decimal
		/// numbers. Empty for an absent parameter.
		std::string paramText(std::string const& name) const;

		/// The parameter record, or null.
		Param const* findParam(std::string const& name) const;
		std::vector<Param> const& params() const { return m_params; }

		/// Type code (0 when never set or the parameter is absent).
		int paramType(std::string const& name) const;
		bool setParamType(std::string const& name, int type);

		Attributes paramAttributes(std::string const& name) const;
		/// One attribute's value; empty when the parameter or the attribute is absent.
		std::string paramAttribute(std::string const& name, std::string const& key) const;

		/// Replaces the parameter's attributes with those parsed from a text such as
		/// "label: 'Reconstruct volume', useroption: r": pairs separated by commas, name and
		/// value by the first colon, blanks around both trimmed, one pair of single or double
		/// quotes around a value removed (commas and colons inside quotes are kept). A piece
		/// without a colon is a name with an empty value. False when the parameter is absent.
		bool setParamAttributes(std::string const& name, std::string const& text);
		/// Replaces the parameter's attributes; of repeated names the last value is kept, at the
		/// first position.
		bool setParamAttributes(std::string const& name, Attributes const& attributes);

		/// Appends one attribute; an attribute of that name already present gets the new value
		/// in its place instead. False when the parameter is absent.
		bool addParamAttribute(std::string const& name, std::string const& key, std::string const& value);

		/// Every parameter with a default takes it, here and in all sub-blocks.
		void setToDefaultParams();

		/// Removes parameters, sub-blocks and block attributes; keeps the name.
		void clear();
		bool empty() const { return m_params.empty() && m_subProperties.empty() && m_attributes.empty(); }

		// ---- Sub-blocks ----

		/// All sub-blocks in insertion order.
		std::vector<Properties*> subProperties();
		std::vector<Properties const*> subProperties() const;

		/// The first sub-block of that name; when there is none, null, or with `create` a new
		/// empty one appended.
		Properties* subProperties(std::string const& name, bool create = false);
		Properties const* subProperties(std::string const& name) const;

		/// Always appends a new empty sub-block, even when the name is taken.
		Properties* addSubProperties(std::string const& name);
		/// Appends the given block (it keeps its own name); a null pointer appends nothing.
		Properties* addSubProperties(std::unique_ptr<Properties> block);

		/// Every sub-block of that name, in order.
		std::vector<Properties*> subPropertiesAll(std::string const& name);
		std::vector<Properties const*> subPropertiesAll(std::string const& name) const;

		/// Removes (and destroys) that sub-block; false when it is not a direct child.
		bool removeSubProperties(Properties const* block);
		/// Removes every direct sub-block of that name; returns how many.
		int removeSubProperties(std::string const& name);

		// ---- Block attributes ----

		Attributes const& attributes() const { return m_attributes; }
		/// One attribute's value, empty when absent.
		std::string attribute(std::string const& key) const;
		/// Replaces all block attributes; of repeated names the last value is kept.
		void setAttributes(Attributes const& attributes);
		template <class Map, class = decltype(std::declval<Map const&>().begin()->second)>
		void setAttributes(Map const& attributes)
		{
			setAttributes(Attributes(attributes.begin(), attributes.end()));
		}
		/// Sets one attribute in place, or appends it.
		void setAttribute(std::string const& key, std::string const& value);

		/// Deep replace of parameters, sub-blocks and attributes by those of `other`; this block
		/// keeps its own name. Copying from itself changes nothing.
		void copyFrom(Properties const& other);

		/// Deep equality: name, parameters (values, kinds, defaults, type codes, attributes), block
		/// attributes and sub-blocks, all in order.
		bool operator==(Properties const& other) const;
		bool operator!=(Properties const& other) const { return !(*this == other); }

		// ---- Value conversion ----

		/// The text of a value as `paramText` writes it.
		static std::string valueText(Value const& value);

		/// Reads a stored value as T under the rules of `param`; `out` is untouched on failure.
		template <class T>
		static bool readValue(Value const& value, T& out);

		/// The stored form of a C++ value.
		template <class T>
		static Value toValue(T const& value);

		// Exact reading targets; other types go through these.
		static bool read(Value const& value, bool& out);
		static bool read(Value const& value, int& out);
		static bool read(Value const& value, unsigned& out);
		static bool read(Value const& value, std::int64_t& out);
		static bool read(Value const& value, std::uint64_t& out);
		static bool read(Value const& value, double& out);
		static bool read(Value const& value, std::string& out);
		static bool read(Value const& value, std::vector<int>& out);
		static bool read(Value const& value, std::vector<std::uint64_t>& out);
		static bool read(Value const& value, std::vector<std::int64_t>& out);
		static bool read(Value const& value, std::vector<std::string>& out);
		static bool read(Value const& value, std::vector<unsigned char>& out);
		static bool read(Value const& value, std::vector<double>& out);
		static bool read(Value const& value, std::array<double, 2>& out);
		static bool read(Value const& value, std::array<double, 3>& out);
		static bool read(Value const& value, std::array<double, 4>& out);

	private:
		template <class T>
		struct IsVector : std::false_type
		{
		};
		template <class E, class A>
		struct IsVector<std::vector<E, A>> : std::true_type
		{
			using Element = E;
		};

		// Eigen column vectors of 2 to 4 elements.
		template <class T>
		struct EigenVector : std::false_type
		{
		};
		template <class S, int N, int O, int MR, int MC>
		struct EigenVector<Eigen::Matrix<S, N, 1, O, MR, MC>> : std::bool_constant<(N >= 2 && N <= 4)>
		{
			using Scalar = S;
			static constexpr int size = N;
		};

		template <class T>
		static constexpr bool isExactTarget =
		    std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, unsigned> ||
		    std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> ||
		    std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<int>> ||
		    std::is_same_v<T, std::vector<std::uint64_t>> || std::is_same_v<T, std::vector<std::int64_t>> ||
		    std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<unsigned char>> ||
		    std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::array<double, 2>> ||
		    std::is_same_v<T, std::array<double, 3>> || std::is_same_v<T, std::array<double, 4>>;

		template <class T, class S>
		static bool fitsInteger(S v)
		{
			if constexpr (std::is_signed_v<S> == std::is_signed_v<T>)
				return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
			else if constexpr (std::is_signed_v<S>)
				return v >= 0 && static_cast<std::make_unsigned_t<S>>(v) <= std::numeric_limits<T>::max();
			else
				return v <= static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max());
		}

		template <class T>
		static bool readScalarInteger(Value const& value, T& out)
		{
			if constexpr (std::is_signed_v<T>)
			{
				std::int64_t v = 0;
				if (!read(value, v) || !fitsInteger<T>(v))
					return false;
				out = static_cast<T>(v);
			}
			else
			{
				std::uint64_t v = 0;
				if (!read(value, v) || !fitsInteger<T>(v))
					return false;
				out = static_cast<T>(v);
			}
			return true;
		}

		static bool fitsFloat(double v)
		{
			return !(v == v) || v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity() ||
			       (v <= std::numeric_limits<float>::max() && v >= -std::numeric_limits<float>::max());
		}

		Param* findParamMutable(std::string const& name);

		std::string m_name;
		std::vector<Param> m_params;
		std::vector<std::unique_ptr<Properties>> m_subProperties;
		Attributes m_attributes;
	};

	template <class T>
	bool Properties::readValue(Value const& value, T& out)
	{
		if constexpr (isExactTarget<T>)
			return read(value, out);
		else if constexpr (std::is_enum_v<T>)
		{
			int v = 0;
			if (!read(value, v))
				return false;
			out = static_cast<T>(v);
			return true;
		}
		else if constexpr (std::is_integral_v<T>)
			return readScalarInteger(value, out);
		else if constexpr (std::is_same_v<T, float>)
		{
			double v = 0;
			if (!read(value, v) || !fitsFloat(v))
				return false;
			out = static_cast<float>(v);
			return true;
		}
		else if constexpr (EigenVector<T>::value)
		{
			std::array<double, EigenVector<T>::size> a{};
			if (!read(value, a))
				return false;
			T v;
			for (int i = 0; i < EigenVector<T>::size; ++i)
			{
				if constexpr (std::is_same_v<typename EigenVector<T>::Scalar, double>)
					v[i] = a[i];
				else
				{
					static_assert(std::is_same_v<typename EigenVector<T>::Scalar, float>, "Eigen vectors of double or float only");
					if (!fitsFloat(a[i]))
						return false;
					v[i] = static_cast<float>(a[i]);
				}
			}
			out = v;
			return true;
		}
		else if constexpr (IsVector<T>::value)
		{
			using E = typename IsVector<T>::Element;
			if constexpr (std::is_same_v<E, float>)
			{
				std::vector<double> v;
				if (!read(value, v))
					return false;
				T result;
				result.reserve(v.size());
				for (double d : v)
				{
					if (!fitsFloat(d))
						return false;
					result.push_back(static_cast<float>(d));
				}
				out = std::move(result);
				return true;
			}
			else
			{
				static_assert(std::is_integral_v<E> && !std::is_same_v<E, bool>, "list type not storable in Properties");
				using Wide = std::conditional_t<std::is_signed_v<E>, std::int64_t, std::uint64_t>;
				std::vector<Wide> v;
				if (!read(value, v))
					return false;
				T result;
				result.reserve(v.size());
				for (Wide w : v)
				{
					if (!fitsInteger<E>(w))
						return false;
					result.push_back(static_cast<E>(w));
				}
				out = std::move(result);
				return true;
			}
		}
		else
		{
			static_assert(!sizeof(T*), "type not storable in Properties");
			return false;
		}
	}

	template <class T>
	Properties::Value Properties::toValue(T const& value)
	{
		using D = std::decay_t<T>;
		if constexpr (std::is_same_v<D, Value>)
			return value;
		else if constexpr (std::is_same_v<D, bool>)
			return Value(value);
		else if constexpr (std::is_enum_v<D>)
			return Value(static_cast<int>(value));
		else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>)
		{
			if constexpr (sizeof(D) <= sizeof(int))
				return Value(static_cast<int>(value));
			else
				return Value(static_cast<std::int64_t>(value));
		}
		else if constexpr (std::is_integral_v<D>)
		{
			if constexpr (sizeof(D) <= sizeof(unsigned))
				return Value(static_cast<unsigned>(value));
			else
				return Value(static_cast<std::uint64_t>(value));
		}
		else if constexpr (std::is_floating_point_v<D>)
			return Value(static_cast<double>(value));
		else if constexpr (std::is_convertible_v<T const&, std::string_view>)
			return Value(std::string(std::string_view(value)));
		else if constexpr (EigenVector<D>::value)
		{
			std::array<double, EigenVector<D>::size> a{};
			for (int i = 0; i < EigenVector<D>::size; ++i)
				a[i] = static_cast<double>(value[i]);
			return Value(a);
		}
		else if constexpr (std::is_same_v<D, std::array<double, 2>> || std::is_same_v<D, std::array<double, 3>> ||
		                   std::is_same_v<D, std::array<double, 4>>)
			return Value(value);
		else if constexpr (IsVector<D>::value)
		{
			using E = typename IsVector<D>::Element;
			if constexpr (std::is_same_v<E, int> || std::is_same_v<E, std::uint64_t> || std::is_same_v<E, std::string> ||
			              std::is_same_v<E, unsigned char> || std::is_same_v<E, double>)
				return Value(value);
			else if constexpr (std::is_same_v<E, float>)
				return Value(std::vector<double>(value.begin(), value.end()));
			else if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool> && std::is_signed_v<E> && sizeof(E) <= sizeof(int))
				return Value(std::vector<int>(value.begin(), value.end()));
			else if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool> && std::is_unsigned_v<E>)
				return Value(std::vector<std::uint64_t>(value.begin(), value.end()));
			else
			{
				static_assert(!sizeof(T*), "list type not storable in Properties");
				return Value();
			}
		}
		else
		{
			static_assert(!sizeof(T*), "type not storable in Properties");
			return Value();
		}
	}
}
