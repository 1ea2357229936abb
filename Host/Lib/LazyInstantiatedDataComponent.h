#pragma once

#include <Host/Lib/Data.h>

namespace Tessaron
{
	/// Reaches a component that an owner gets on first use: `get` returns the owner's first
	/// component of exactly type Component, creating it (default-constructed) and appending it to
	/// the owner's component list when there is none. Owner is `Data` or a class derived from it.
	/// Creating a component changes the owner's list, so the calls are not thread-safe; the
	/// returned reference is valid while the component stays in the list.
	template <class Component, class Owner = Data>
	class LazyInstantiatedDataComponent
	{
	public:
		static Component& get(Owner& owner) { return *owner.components().template getOrCreate<Component>(); }

		/// For readers of a const owner: creating the missing component does not count as a change
		/// of the owner (a fresh component holds only defaults).
		static Component const& get(Owner const& owner) { return get(const_cast<Owner&>(owner)); }

		/// The component when the owner has one; never creates it.
		static Component* find(Owner& owner) { return owner.components().template get<Component>(); }
		static Component const* find(Owner const& owner) { return owner.components().template get<Component>(); }
	};
}
