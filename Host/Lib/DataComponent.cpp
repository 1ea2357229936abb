/*
 * Implements how components are owned at three levels: the base component with its persistence
 * default, the temporary component that is neither copied nor saved, the list that owns
 * components, and the per-image table of lists. A list copy goes through each component's clone,
 * so temporary components drop out of copies. Every add passes through addComponent, which either
 * assigns into an existing component of the same dynamic type or appends one and fires
 * signalAdded. Every removal passes through extract, which fires signalRemoved first. Restoring
 * from properties depends on DataComponentFactory to create each component from its id.
 */
#include <Host/Lib/DataComponent.h>

#include <Host/Core/Log.h>
#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponentFactory.h>

#include <algorithm>
#include <stdexcept>

namespace Tessaron
{
	DataComponentBase::DataComponentBase() = default;

	DataComponentBase::DataComponentBase(DataComponentBase const& other) = default;

	DataComponentBase& DataComponentBase::operator=(DataComponentBase const& other) = default;

	DataComponentBase::~DataComponentBase() = default;

	bool DataComponentBase::isPersistent() const { return true; }

	TemporaryDataComponent::TemporaryDataComponent() = default;

	TemporaryDataComponent::~TemporaryDataComponent() = default;

	std::unique_ptr<DataComponentBase> TemporaryDataComponent::clone() const { return nullptr; }

	bool TemporaryDataComponent::assign(DataComponentBase const&) { return true; }

	bool TemporaryDataComponent::equals(DataComponentBase const&) const { return true; }

	bool TemporaryDataComponent::isPersistent() const { return false; }

	// ---- DataComponentList ----

	DataComponentList::DataComponentList() = default;

	// Components whose clone returns null, such as TemporaryDataComponent, are skipped, so a copy
	// can hold fewer components than the original.
	DataComponentList::DataComponentList(DataComponentList const& other)
	{
		for (auto const& c : other.m_components)
			if (auto copy = c->clone())
				m_components.push_back(std::move(copy));
	}

	DataComponentList::DataComponentList(DataComponentList&& other) noexcept
		: m_components(std::move(other.m_components))
	{
	}

	DataComponentList& DataComponentList::operator=(DataComponentList const& other)
	{
		if (this != &other)
		{
			// The copy is built completely before anything is swapped in. If a clone throws, this
			// list stays unchanged. The old components are then destroyed without signalRemoved.
			DataComponentList copy(other);
			m_components = std::move(copy.m_components);
		}
		return *this;
	}

	DataComponentList& DataComponentList::operator=(DataComponentList&& other) noexcept
	{
		// The previous components are destroyed here without firing signalRemoved.
		if (this != &other)
			m_components = std::move(other.m_components);
		return *this;
	}

	DataComponentList::~DataComponentList() = default;

	DataComponentBase* DataComponentList::addComponent(std::unique_ptr<DataComponentBase> component)
	{
		if (!component)
			return nullptr;
		// The match is on the exact dynamic type. For example, adding a DisplayOptions2d to a list
		// that already holds one assigns into the existing object, which keeps its address. No
		// signal fires, and the new object is destroyed on return.
		for (auto const& c : m_components)
		{
			if (typeid(*c) == typeid(*component))
			{
				c->assign(*component);
				return c.get();
			}
		}
		return appendComponent(std::move(component));
	}

	DataComponentBase* DataComponentList::appendComponent(std::unique_ptr<DataComponentBase> component)
	{
		// The raw pointer is taken before the move empties the argument. The signal fires after
		// the push, so slots find the component already in the list.
		DataComponentBase* raw = component.get();
		m_components.push_back(std::move(component));
		signalAdded.emitSignal(raw);
		return raw;
	}

	std::unique_ptr<DataComponentBase> DataComponentList::extract(DataComponentBase const* component)
	{
		auto it = std::find_if(m_components.begin(), m_components.end(),
							   [component](std::unique_ptr<DataComponentBase> const& c) { return c.get() == component; });
		if (it == m_components.end())
			return nullptr;
		// The signal fires while the list still owns the component, so slots can read it.
		signalRemoved.emitSignal(it->get());
		// The slot may have changed the list: look again.
		it = std::find_if(m_components.begin(), m_components.end(),
						  [component](std::unique_ptr<DataComponentBase> const& c) { return c.get() == component; });
		if (it == m_components.end())
			return nullptr;
		// Moving ownership out before erase keeps the component alive for the caller.
		std::unique_ptr<DataComponentBase> result = std::move(*it);
		m_components.erase(it);
		return result;
	}

	// The extracted component is destroyed at the end of this expression. The result is false when
	// the component was not found or a slot already took it out.
	bool DataComponentList::remove(DataComponentBase const* component) { return extract(component) != nullptr; }

	void DataComponentList::clear()
	{
		// Removing from the back one at a time gives every component its signalRemoved. back() is
		// read again each round because slots may change the list.
		while (!m_components.empty())
			remove(m_components.back().get());
	}

	std::vector<DataComponentBase*> DataComponentList::components() const
	{
		std::vector<DataComponentBase*> result;
		result.reserve(m_components.size());
		for (auto const& c : m_components)
			result.push_back(c.get());
		return result;
	}

	void DataComponentList::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (auto const& c : m_components)
		{
			// Temporary components and components without an id are not written, since configure
			// could not recreate them by name.
			if (!c->isPersistent())
				continue;
			std::string const id = c->id();
			if (id.empty())
				continue;
			// Each component writes into its own sub-block named by its id. For example, a
			// DisplayOptions2d goes under "DisplayOptions2d".
			c->configuration(properties->addSubProperties(id));
		}
	}

	void DataComponentList::configure(Properties const* properties)
	{
		if (!properties)
			return;
		// Components already in the list are kept. A block whose type is already present merges
		// into that component through addComponent instead of adding a second one.
		for (Properties const* block : properties->subProperties())
		{
			std::unique_ptr<DataComponentBase> component = DataComponentFactory::get().create(block->name());
			if (!component)
			{
				Log::log(Log::Debug, "DataComponentFactory", "No data component registered as '" + block->name() + "'");
				continue;
			}
			// The component is configured before it is added, so when addComponent assigns into an
			// existing component, that component takes the restored state.
			component->configure(block);
			addComponent(std::move(component));
		}
	}

	// ---- ElementwiseDataComponentData ----

	ElementwiseDataComponentData::ElementwiseDataComponentData() = default;

	ElementwiseDataComponentData::ElementwiseDataComponentData(ElementwiseDataComponentData const& other)
	{
		// Each list is copied with DataComponentList's copy constructor, so temporary components
		// are left out image by image.
		m_lists.reserve(other.m_lists.size());
		for (auto const& list : other.m_lists)
			m_lists.push_back(std::make_unique<DataComponentList>(*list));
	}

	ElementwiseDataComponentData& ElementwiseDataComponentData::operator=(ElementwiseDataComponentData const& other)
	{
		if (this != &other)
		{
			ElementwiseDataComponentData copy(other);
			m_lists = std::move(copy.m_lists);
		}
		return *this;
	}

	ElementwiseDataComponentData::ElementwiseDataComponentData(ElementwiseDataComponentData&&) noexcept = default;

	ElementwiseDataComponentData& ElementwiseDataComponentData::operator=(ElementwiseDataComponentData&&) noexcept = default;

	ElementwiseDataComponentData::~ElementwiseDataComponentData() = default;

	DataComponentList& ElementwiseDataComponentData::mutableComponents(int index)
	{
		if (index < 0)
			throw std::out_of_range("negative image index for elementwise data components");
		// The table holds unique_ptr entries, so growing it leaves earlier references valid. For
		// example, index 3 on an empty table creates lists 0 to 3 and returns the last one.
		while (static_cast<int>(m_lists.size()) <= index)
			m_lists.push_back(std::make_unique<DataComponentList>());
		return *m_lists[static_cast<std::size_t>(index)];
	}

	DataComponentList const* ElementwiseDataComponentData::components(int index) const
	{
		// Unlike mutableComponents, this never creates a list.
		if (index < 0 || index >= static_cast<int>(m_lists.size()))
			return nullptr;
		return m_lists[static_cast<std::size_t>(index)].get();
	}

	void ElementwiseDataComponentData::erase(int index)
	{
		// Out-of-range indexes are ignored. After an erase, every higher index refers to the list
		// one image lower.
		if (index >= 0 && index < static_cast<int>(m_lists.size()))
			m_lists.erase(m_lists.begin() + index);
	}
}
