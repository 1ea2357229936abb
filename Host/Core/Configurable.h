#pragma once

#include <Host/Core/Properties.h>
#include <Host/Core/Signal.h>

#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Tessaron
{
	class ParameterBase;

	/// An object whose settings can be written to and read from `Properties`.
	///
	/// It keeps the list of its registered parameters (`Parameter<T>` members register
	/// themselves at construction and unregister at destruction). The base versions of the three
	/// virtuals work on that list; subclasses add their own keys and sub-blocks.
	///
	/// Copying and moving: parameters are expected to be members of the object that owns them
	/// (or of an object that contains that owner). A copy's list names the copy's own parameter
	/// members, in the source's order: the copy's parameters take their place when they are
	/// copy- or move-constructed, found by translating the source's addresses by
	/// (this - &other). A parameter that is not a member copied along (a copy constructor that
	/// builds a fresh one instead, or one kept elsewhere) drops out of the copy's list, and a
	/// freshly built one registers itself as usual. Assignment copies nothing of the list: the
	/// parameters' own assignment copies their values.
	///
	/// An owner must outlive the parameters registered with it. Not thread-safe; one object is
	/// used by one thread at a time (distinct objects may be copied on different threads).
	class Configurable
	{
	public:
		/// One registered parameter.
		struct Param
		{
			ParameterBase* param = nullptr;
		};

		Configurable();
		Configurable(Configurable const& other);
		Configurable(Configurable&& other) noexcept;
		Configurable& operator=(Configurable const& other);
		Configurable& operator=(Configurable&& other) noexcept;

		/// Null does nothing; otherwise every parameter reads its key when present (an absent or
		/// unreadable key keeps the value).
		virtual void configure(Properties const* properties);
		/// Null does nothing; otherwise every parameter writes its value, default, type code and
		/// attributes.
		virtual void configuration(Properties* properties) const;
		/// Every parameter with a default takes it.
		virtual void configureDefaults();
		virtual ~Configurable();

		/// The registered parameters in registration order.
		std::vector<Param> parameters() const;
		/// The first registered parameter of that name, or null.
		ParameterBase* parameter(std::string const& name) const;

		/// Appends a parameter (not owned); registering one twice keeps the first entry.
		void registerParameter(ParameterBase* parameter);
		void unregisterParameter(ParameterBase* parameter);

	private:
		friend class ParameterBase;

		struct Entry
		{
			ParameterBase* param = nullptr;            // null until the copied parameter takes its place
			ParameterBase const* source = nullptr;     // the parameter of the copied object this entry stands for
		};

		void copyListFrom(Configurable const& other);
		// Called by a copied parameter with the address its owner's copy would have: when that is a
		// copy still waiting for parameters, takes the entry that stands for `source`; false otherwise.
		static bool adoptCopiedParameter(Configurable* owner, ParameterBase const* source, ParameterBase* copy);

		std::vector<Entry> m_params;
		bool m_pending = false;    // registered among the copies waiting for parameters
	};

	/// Type-independent part of a parameter: name, owner, attributes and type code.
	/// The name and owner are fixed at construction. Attributes are ordered name/value texts
	/// ("label", "min", "max", "values", "keys", "tooltip", ...); the type code is 0 unless set
	/// (8 marks an enumeration whose "values" and "keys" attributes list the choices).
	class ParameterBase
	{
	public:
		virtual ~ParameterBase();
		/// Reads the parameter's key from the block; null, an absent key or a value that does not
		/// read as the parameter's type keeps the value (the last one is logged as a warning under
		/// "Core.Parameter").
		virtual void configure(Properties const* properties) = 0;
		/// Writes value, default, type code and attributes under the parameter's name; the
		/// parameter's attributes replace those of the same names, others stay.
		virtual void configuration(Properties* properties) const = 0;
		virtual std::string const& name() const;
		virtual bool hasDefault() const = 0;
		/// Takes the default when there is one.
		virtual void resetToDefault() = 0;

		/// The attribute "label".
		void setLabel(std::string const& label) { setAttribute("label", label); }
		std::string label() const { return attribute("label"); }
		/// Sets one attribute in place, or appends it.
		void setAttribute(std::string const& key, std::string const& value);
		/// Empty when absent.
		std::string attribute(std::string const& key) const;
		Properties::Attributes const& attributes() const { return m_attributes; }

		int type() const { return m_type; }
		void setType(int type) { m_type = type; }

		/// The object this parameter is registered with; null for an unowned parameter.
		Configurable* owner() const { return m_owner; }

	protected:
		/// Registers with the owner when it is not null.
		ParameterBase(std::string name, Configurable* owner);
		/// Copies name, attributes and type code. When this is a member of a copy of the source's
		/// owner, it takes its place in that copy's list; otherwise it stays unowned. Registers
		/// nothing new.
		ParameterBase(ParameterBase const& other);
		/// Name, owner, attributes and type code stay.
		ParameterBase& operator=(ParameterBase const&) { return *this; }

		/// Writes the type code and merges the attributes into the block's entry of this parameter.
		void writeTypeAndAttributes(Properties& properties) const;
		/// Logs that the block holds a value of this name that does not read as the parameter's type.
		void reportUnreadable(Properties const& properties, char const* typeName) const;

	private:
		friend class Configurable;

		std::string m_name;
		Configurable* m_owner = nullptr;
		Properties::Attributes m_attributes;
		int m_type = 0;
	};

	/// A typed, registered setting of a `Configurable`.
	///
	/// T: bool, int, unsigned, double, std::string, std::vector<int>, enums (persisted as int), or
	/// any other type `Properties` stores; T needs ==. Built with an initial value, which is also
	/// its default. `signalValueChanged` is emitted, synchronously, only when an assignment
	/// actually changes the value. Copy construction copies value, default, attributes and type
	/// code (the signal's connections are not copied; see `Configurable` for the owner's list);
	/// copy assignment copies only the value. Not thread-safe.
	template <class T>
	class Parameter : public ParameterBase
	{
	public:
		/// Registers with `owner`; `initial` is the value and the default.
		Parameter(std::string name, T initial, Configurable& owner)
		    : ParameterBase(std::move(name), &owner)
		    , m_value(initial)
		    , m_default(std::move(initial))
		{
		}

		/// Registers with `owner` when it is not null.
		Parameter(std::string name, T initial, Configurable* owner)
		    : ParameterBase(std::move(name), owner)
		    , m_value(initial)
		    , m_default(std::move(initial))
		{
		}

		/// A parameter without a default; the value is T{}.
		Parameter(std::string name, Configurable& owner)
		    : ParameterBase(std::move(name), &owner)
		    , m_value()
		{
		}

		Parameter(Parameter const& other)
		    : ParameterBase(other)
		    , m_value(other.m_value)
		    , m_default(other.m_default)
		{
		}

		Parameter(Parameter&& other)
		    : ParameterBase(other)
		    , m_value(std::move(other.m_value))
		    , m_default(other.m_default)
		{
		}

		/// Copies the value (emitting the signal when it changes); default, name and attributes stay.
		Parameter& operator=(Parameter const& other)
		{
			if (this != &other)
				setValue(other.m_value);
			return *this;
		}

		Parameter& operator=(Parameter&& other)
		{
			if (this != &other)
				setValue(other.m_value);
			return *this;
		}

		Parameter& operator=(T const& value)
		{
			setValue(value);
			return *this;
		}

		T const& value() const { return m_value; }
		operator T const&() const { return m_value; }

		/// Emits `signalValueChanged` with the new value when it differs from the old one.
		void setValue(T const& value)
		{
			if (m_value == value)
				return;
			m_value = value;
			signalValueChanged.emitSignal(m_value);
		}

		/// The default; T{} when there is none.
		T defaultValue() const { return m_default ? *m_default : T(); }
		void setDefaultValue(T value) { m_default = std::move(value); }
		void clearDefaultValue() { m_default.reset(); }
		bool hasDefault() const override { return m_default.has_value(); }
		void resetToDefault() override
		{
			if (m_default)
				setValue(*m_default);
		}

		void configure(Properties const* properties) override
		{
			if (!properties)
				return;
			T value{};
			if (properties->param(name(), value))
				setValue(value);
			else if (properties->hasParam(name()))
				reportUnreadable(*properties, typeid(T).name());
		}

		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			if (m_default)
				properties->setParam(name(), m_value, *m_default);
			else
				properties->setParam(name(), m_value);
			writeTypeAndAttributes(*properties);
		}

		SignalImpl<false, T const&> signalValueChanged;

	private:
		T m_value;
		std::optional<T> m_default;
	};
}
