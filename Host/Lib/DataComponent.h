#pragma once

#include <Host/Core/Configurable.h>
#include <Host/Core/Signal.h>

#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Tessaron
{
	class Properties;

	/// Base of every data component: a configurable piece of information attached to a `Data`
	/// object (or to one image of an image set). Components are persisted through `configuration`
	/// under their `id()`; `clone`, `assign` and `equals` let lists copy and merge them.
	class DataComponentBase : public Configurable
	{
	public:
		DataComponentBase();
		DataComponentBase(DataComponentBase const& other);
		DataComponentBase& operator=(DataComponentBase const& other);
		~DataComponentBase() override;

		/// The persistence identifier; also the name `DataComponentFactory` creates it by.
		virtual std::string id() const = 0;
		/// A copy of the same dynamic type, or null for a component that is not copied along.
		virtual std::unique_ptr<DataComponentBase> clone() const = 0;
		/// Takes over the state of `other`; false (and nothing changed) when the types differ.
		virtual bool assign(DataComponentBase const& other) = 0;
		virtual bool equals(DataComponentBase const& other) const = 0;
		/// False for components that are never written by `DataComponentList::configuration`.
		virtual bool isPersistent() const;
	};

	/// CRTP base of the concrete components: `clone` copy-constructs T, `assign` copy-assigns when
	/// `other` is exactly a T, `equals` is true when `other` is exactly a T and `operator==` holds.
	/// T must be copy-constructible, copy-assignable and equality-comparable.
	template <class T>
	class DataComponent : public DataComponentBase
	{
	public:
		std::unique_ptr<DataComponentBase> clone() const override
		{
			return std::make_unique<T>(static_cast<T const&>(*this));
		}

		bool assign(DataComponentBase const& other) override
		{
			if (typeid(other) != typeid(*this))
				return false;
			if (&other != this)
				static_cast<T&>(*this) = static_cast<T const&>(other);
			return true;
		}

		bool equals(DataComponentBase const& other) const override
		{
			return typeid(other) == typeid(*this) && static_cast<T const&>(*this) == static_cast<T const&>(other);
		}
	};

	/// A component that lives only in memory: never persisted and not copied with its owner
	/// (`clone` is null); `assign` keeps the current state and answers true; `equals` is true.
	class TemporaryDataComponent : public DataComponentBase
	{
	public:
		TemporaryDataComponent();
		~TemporaryDataComponent() override;

		std::unique_ptr<DataComponentBase> clone() const override;
		bool assign(DataComponentBase const& other) override;
		bool equals(DataComponentBase const& other) const override;
		bool isPersistent() const override;
	};

	/// An ordered list of owned components.
	/// Lookups by type compare the exact dynamic type (`typeid`): a subclass of T is not a T.
	/// Copies clone every component (those whose `clone` is null are left out). Not thread-safe.
	class DataComponentList
	{
	public:
		using Container = std::vector<std::unique_ptr<DataComponentBase>>;

		DataComponentList();
		DataComponentList(DataComponentList const& other);
		DataComponentList(DataComponentList&& other) noexcept;
		DataComponentList& operator=(DataComponentList const& other);
		DataComponentList& operator=(DataComponentList&& other) noexcept;
		~DataComponentList();

		/// When a component of the same dynamic type is in the list, it `assign`s the new one and
		/// stays (the new one is destroyed); otherwise the new one is appended and `signalAdded`
		/// fires. Returns the component that is in the list now; null for a null argument.
		template <class T>
		T* add(std::unique_ptr<T> component)
		{
			return static_cast<T*>(addComponent(std::unique_ptr<DataComponentBase>(std::move(component))));
		}

		/// The first component of exactly type T; otherwise a T constructed from `args`, appended.
		/// An existing component is returned unchanged, whatever the arguments.
		template <class T, class... Args>
		T* getOrCreate(Args&&... args)
		{
			if (T* existing = get<T>())
				return existing;
			auto created = std::make_unique<T>(std::forward<Args>(args)...);
			T* raw = created.get();
			appendComponent(std::move(created));
			return raw;
		}

		/// The first component of exactly type T, or null.
		template <class T>
		T* get()
		{
			for (auto const& c : m_components)
				if (typeid(*c) == typeid(T))
					return static_cast<T*>(c.get());
			return nullptr;
		}

		template <class T>
		T const* get() const
		{
			return const_cast<DataComponentList*>(this)->get<T>();
		}

		/// Every component of exactly type T, in order.
		template <class T>
		std::vector<T*> getAll() const
		{
			std::vector<T*> result;
			for (auto const& c : m_components)
				if (typeid(*c) == typeid(T))
					result.push_back(static_cast<T*>(c.get()));
			return result;
		}

		/// Destroys the component; false when it is not in the list.
		bool remove(DataComponentBase const* component);
		/// Takes the component out of the list without destroying it; null when it is not there.
		std::unique_ptr<DataComponentBase> extract(DataComponentBase const* component);
		void clear();

		std::size_t size() const { return m_components.size(); }
		bool empty() const { return m_components.empty(); }
		DataComponentBase* operator[](std::size_t i) const { return m_components[i].get(); }
		Container::const_iterator begin() const { return m_components.begin(); }
		Container::const_iterator end() const { return m_components.end(); }
		/// The components in order (not owned by the caller).
		std::vector<DataComponentBase*> components() const;

		/// Writes one sub-block per persistent component with a non-empty id, named by the id,
		/// in list order.
		void configuration(Properties* properties) const;
		/// Creates a component for every sub-block through `DataComponentFactory` (unknown ids are
		/// skipped with a Debug message), configures it from the block and `add`s it.
		void configure(Properties const* properties);

		/// Fires after a component was appended.
		SignalImpl<false, DataComponentBase*> signalAdded;
		/// Fires before a component is removed or extracted; it is still valid then.
		SignalImpl<false, DataComponentBase*> signalRemoved;

	private:
		DataComponentBase* addComponent(std::unique_ptr<DataComponentBase> component);
		DataComponentBase* appendComponent(std::unique_ptr<DataComponentBase> component);

		Container m_components;
	};

	/// One component list per image of an image set, by image index.
	/// `mutableComponents(i)` grows the table on demand, also past the last image; references
	/// stay valid while the table grows. Copies are deep (see `DataComponentList`). Not thread-safe.
	class ElementwiseDataComponentData
	{
	public:
		ElementwiseDataComponentData();
		ElementwiseDataComponentData(ElementwiseDataComponentData const& other);
		ElementwiseDataComponentData& operator=(ElementwiseDataComponentData const& other);
		ElementwiseDataComponentData(ElementwiseDataComponentData&&) noexcept;
		ElementwiseDataComponentData& operator=(ElementwiseDataComponentData&&) noexcept;
		~ElementwiseDataComponentData();

		/// The list of image `index`, created (with all lists before it) when missing.
		/// Throws std::out_of_range for a negative index.
		DataComponentList& mutableComponents(int index);
		/// The list of image `index`, or null when it was never created.
		DataComponentList const* components(int index) const;

		/// Number of lists (one past the highest index ever used).
		int size() const { return static_cast<int>(m_lists.size()); }
		void clear() { m_lists.clear(); }
		/// Removes the list of image `index`; the later lists move down by one.
		void erase(int index);

	private:
		std::vector<std::unique_ptr<DataComponentList>> m_lists;
	};
}
