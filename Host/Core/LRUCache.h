#pragma once

#include <Host/Core/ByteBuffer.h>
#include <Host/Core/Signal.h>

#include <cstddef>
#include <functional>
#include <list>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tessaron
{
	namespace Container
	{
		/// Least-recently-used store bounded by the sum of the entries' costs. Lookup, insertion and
		/// reordering are O(1) on average (a list plus a hash map with maximum load factor 1).
		/// After every insert and `setMaxCost`, entries are evicted from the back while the total
		/// exceeds the limit (strictly), so an entry costing more than the limit evicts every older
		/// entry and then itself. Every eviction and `erase` emits `removalSignal` with the key
		/// (synchronously, after the entry is gone); `clear` emits nothing. Not thread-safe.
		template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
		class LRUCache
		{
		public:
			explicit LRUCache(ByteSize maxCost = ByteSize())
				: m_maxCost(maxCost)
			{
				m_index.max_load_factor(1.0f);
			}

			LRUCache(LRUCache const&) = delete;
			LRUCache& operator=(LRUCache const&) = delete;

			/// Puts the entry at the front; an entry with an equal key is erased first (with signal).
			void insert(K const& key, V value, ByteSize cost)
			{
				erase(key);
				m_entries.push_front(Entry{key, std::move(value), cost});
				m_index.emplace(m_entries.front().key, m_entries.begin());
				m_totalCost += cost;
				evict();
			}

			/// The value, moved to the front; null when absent. Valid until the entry is removed.
			V* get(K const& key)
			{
				auto it = m_index.find(key);
				if (it == m_index.end())
					return nullptr;
				m_entries.splice(m_entries.begin(), m_entries, it->second);
				return &it->second->value;
			}

			/// Does not change the order.
			bool contains(K const& key) const { return m_index.find(key) != m_index.end(); }

			/// Removes the entry and signals; false when absent.
			bool erase(K const& key)
			{
				auto it = m_index.find(key);
				if (it == m_index.end())
					return false;
				K removed = std::move(it->second->key);
				m_totalCost -= it->second->cost;
				m_entries.erase(it->second);
				m_index.erase(it);
				removalSignal.emitSignal(removed);
				return true;
			}

			/// Removes everything without signals.
			void clear()
			{
				m_index.clear();
				m_entries.clear();
				m_totalCost = ByteSize();
			}

			void setMaxCost(ByteSize maxCost)
			{
				m_maxCost = maxCost;
				evict();
			}
			ByteSize maxCost() const { return m_maxCost; }
			ByteSize totalCost() const { return m_totalCost; }
			std::size_t size() const { return m_entries.size(); }

			/// Keys from the most to the least recently used.
			std::vector<K> keys() const
			{
				std::vector<K> result;
				result.reserve(m_entries.size());
				for (auto const& e : m_entries)
					result.push_back(e.key);
				return result;
			}

			/// Emitted with the key of every entry that eviction or `erase` removes. Blockable.
			SignalImpl<false, K const&> removalSignal;

		private:
			struct Entry
			{
				K key;
				V value;
				ByteSize cost;
			};
			using List = std::list<Entry>;

			void evict()
			{
				while (m_totalCost > m_maxCost && !m_entries.empty())
					erase(m_entries.back().key);
			}

			List m_entries;
			std::unordered_map<K, typename List::iterator, Hash, Eq> m_index;
			ByteSize m_maxCost;
			ByteSize m_totalCost;
		};

		/// `f` applied to every element, in order.
		template <class T, class F>
		auto transformed(std::vector<T> const& items, F&& f) -> std::vector<std::decay_t<std::invoke_result_t<F&, T const&>>>
		{
			std::vector<std::decay_t<std::invoke_result_t<F&, T const&>>> result;
			result.reserve(items.size());
			for (auto const& item : items)
				result.push_back(f(item));
			return result;
		}
	}
}
