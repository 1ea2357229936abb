/*
 * Keeps each Configurable's list of registered parameters and rebuilds that list when a
 * Configurable is copied or moved. A parameter's base constructor registers it with its owner and
 * its destructor unregisters it; configure, configuration and configureDefaults walk the filled
 * entries of the list. Copy or move construction first fills the new list with placeholder
 * entries, each naming a source parameter, and adds the new object to a process-wide set guarded
 * by a mutex. Each parameter copied afterwards computes where its owner's copy would sit and, only
 * when that address is in the set, takes the matching placeholder. The object leaves the set once
 * every placeholder is taken, or when it is destroyed.
 */
#include <Host/Core/Configurable.h>

#include <Host/Core/Log.h>
#include <Host/Core/Platform.h>

#include <algorithm>
#include <mutex>
#include <cstdint>
#include <unordered_set>

namespace Tessaron
{
	namespace
	{
		// Copies whose list still has places for parameters that have not been copied yet. A copied
		// parameter checks its candidate owner here before touching it, so a parameter copied
		// outside its owner never dereferences a wrong address.
		struct PendingCopies
		{
			// Guards the set for every insert, lookup and erase, since distinct objects may be
			// copied on different threads.
			std::mutex mutex;
			std::unordered_set<Configurable const*> objects;
		};

		// Never destroyed: Configurables may be destroyed during static destruction.
		PendingCopies& pendingCopies()
		{
			static PendingCopies* p = new PendingCopies;
			return *p;
		}

		// Address arithmetic on integers: the objects involved are distinct allocations.
		Configurable* translatedOwner(ParameterBase const* source, Configurable const* sourceOwner, ParameterBase const* copy)
		{
			// Example: a source parameter at 0x1030 in an owner at 0x1000 gives offset 0x30, so a
			// copy at 0x5030 names 0x5000 as its candidate owner.
			auto offset = reinterpret_cast<std::uintptr_t>(source) - reinterpret_cast<std::uintptr_t>(sourceOwner);
			return reinterpret_cast<Configurable*>(reinterpret_cast<std::uintptr_t>(copy) - offset);
		}
	}

	// ---- Configurable ----

	Configurable::Configurable() = default;

	// Only the list's shape is copied here; the parameter members are copy-constructed afterwards
	// and fill it.
	Configurable::Configurable(Configurable const& other) { copyListFrom(other); }

	Configurable::Configurable(Configurable&& other) noexcept { copyListFrom(other); }

	// Assignment keeps this object's own list, which already names its own parameter members.
	Configurable& Configurable::operator=(Configurable const&) { return *this; }

	Configurable& Configurable::operator=(Configurable&&) noexcept { return *this; }

	Configurable::~Configurable()
	{
		// Only objects that were put in the set need removing, so a finished or never-copied
		// object skips the lock.
		if (m_pending)
		{
			auto& pending = pendingCopies();
			std::lock_guard<std::mutex> lock(pending.mutex);
			pending.objects.erase(this);
		}
	}

	void Configurable::copyListFrom(Configurable const& other)
	{
		// Each placeholder has a null param and records the source parameter; the source's own
		// unfilled entries are skipped.
		m_params.reserve(other.m_params.size());
		for (auto const& e : other.m_params)
			if (e.param)
				m_params.push_back(Entry{nullptr, e.param});
		// A source with no parameters leaves nothing to wait for, so the copy never enters the
		// set.
		if (m_params.empty())
			return;
		m_pending = true;
		auto& pending = pendingCopies();
		std::lock_guard<std::mutex> lock(pending.mutex);
		pending.objects.insert(this);
	}

	bool Configurable::adoptCopiedParameter(Configurable* owner, ParameterBase const* source, ParameterBase* copy)
	{
		auto& pending = pendingCopies();
		std::lock_guard<std::mutex> lock(pending.mutex);
		// A candidate absent from the set is not a pending copy, so it is rejected before any
		// dereference.
		if (!pending.objects.count(owner))
			return false;
		bool adopted = false;
		bool complete = true;
		for (auto& e : owner->m_params)
		{
			// At most one entry is taken per call: the first unfilled one whose source matches.
			if (!adopted && !e.param && e.source == source)
			{
				e.param = copy;
				e.source = nullptr;
				adopted = true;
			}
			complete = complete && e.param;
		}
		// Example: with three placeholders, the third adoption leaves every param non-null, so the
		// owner leaves the set and later candidates naming it are refused.
		if (complete)
		{
			pending.objects.erase(owner);
			owner->m_pending = false;
		}
		return adopted;
	}

	void Configurable::configure(Properties const* properties)
	{
		if (!properties)
			return;
		// parameters() leaves out placeholders never filled, so a parameter not copied along is
		// never called.
		for (auto const& p : parameters())
			p.param->configure(properties);
	}

	void Configurable::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (auto const& p : parameters())
			p.param->configuration(properties);
	}

	void Configurable::configureDefaults()
	{
		for (auto const& p : parameters())
			p.param->resetToDefault();
	}

	std::vector<Configurable::Param> Configurable::parameters() const
	{
		std::vector<Param> result;
		result.reserve(m_params.size());
		for (auto const& e : m_params)
			if (e.param)
				result.push_back(Param{e.param});
		return result;
	}

	ParameterBase* Configurable::parameter(std::string const& name) const
	{
		// Linear search in registration order, so the earliest of duplicate names wins.
		for (auto const& e : m_params)
			if (e.param && e.param->name() == name)
				return e.param;
		return nullptr;
	}

	void Configurable::registerParameter(ParameterBase* parameter)
	{
		if (!parameter)
			return;
		for (auto const& e : m_params)
			if (e.param == parameter)
				return;
		m_params.push_back(Entry{parameter, nullptr});
	}

	void Configurable::unregisterParameter(ParameterBase* parameter)
	{
		// Removes every entry holding this pointer.
		m_params.erase(std::remove_if(m_params.begin(), m_params.end(), [&](Entry const& e) { return e.param == parameter; }),
		               m_params.end());
	}

	// ---- ParameterBase ----

	ParameterBase::ParameterBase(std::string name, Configurable* owner)
	    : m_name(std::move(name))
	    , m_owner(owner)
	{
		if (m_owner)
			m_owner->registerParameter(this);
	}

	ParameterBase::ParameterBase(ParameterBase const& other)
	    : m_name(other.m_name)
	    , m_attributes(other.m_attributes)
	    , m_type(other.m_type)
	{
		// An unowned source gives an unowned copy.
		if (!other.m_owner)
			return;
		// The candidate is only dereferenced once it is known to be a live copy waiting for parameters.
		Configurable* owner = translatedOwner(&other, other.m_owner, this);
		// On refusal m_owner stays null, so this copy's destructor unregisters nothing.
		if (Configurable::adoptCopiedParameter(owner, &other, this))
			m_owner = owner;
	}

	ParameterBase::~ParameterBase()
	{
		if (m_owner)
			m_owner->unregisterParameter(this);
	}

	std::string const& ParameterBase::name() const { return m_name; }

	void ParameterBase::setAttribute(std::string const& key, std::string const& value)
	{
		// Linear search; an existing key keeps its position in the list.
		for (auto& a : m_attributes)
		{
			if (a.first == key)
			{
				a.second = value;
				return;
			}
		}
		m_attributes.emplace_back(key, value);
	}

	std::string ParameterBase::attribute(std::string const& key) const
	{
		for (auto const& a : m_attributes)
			if (a.first == key)
				return a.second;
		return std::string();
	}

	void ParameterBase::writeTypeAndAttributes(Properties& properties) const
	{
		properties.setParamType(m_name, m_type);
		for (auto const& [key, value] : m_attributes)
			properties.addParamAttribute(m_name, key, value);
	}

	void ParameterBase::reportUnreadable(Properties const& properties, char const* typeName) const
	{
		static std::string const category = "Core.Parameter";
		// Returns before building the message when a warning would be discarded.
		if (Log::g_globalLevel > Log::Warn || !Log::isAccepted(Log::Warn, category))
			return;
		Log::log(Log::Warn, category,
		         "Parameter " + m_name + ": the value '" + properties.paramText(m_name) + "' does not read as " +
		             Platform::demangleTypeName(typeName),
		         "", -1);
	}
}
