#include <Host/Core/Signal.h>

#include <algorithm>

namespace Tessaron
{
	namespace
	{
		// One mutex for all slot lists and receiver links: a signal and a receiver destroyed at
		// the same time on two threads each unlink the other under it, so neither touches freed
		// memory, and there is no lock order to get wrong. It is never held while a slot runs or
		// while a disconnect waits for running calls.
		std::mutex& signalMutex()
		{
			static std::mutex mutex;
			return mutex;
		}

		// The slots whose calls are running on this thread, innermost last.
		thread_local std::vector<void const*> t_runningSlots;

		void eraseLink(std::vector<std::pair<SignalBase*, int>>& links, SignalBase* signal, int id)
		{
			auto it = std::find(links.begin(), links.end(), std::make_pair(signal, id));
			if (it != links.end())
				links.erase(it);
		}

		template <class Slots>
		void waitIdle(Slots const& slots)
		{
			for (auto const& slot : slots)
				slot->waitIdle();
		}
	}

	SignalBase::Slot::~Slot() = default;

	bool SignalBase::Slot::enter()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!connected)
			return false;
		++running;
		t_runningSlots.push_back(this);
		return true;
	}

	void SignalBase::Slot::leave()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		--running;
		auto it = std::find(t_runningSlots.rbegin(), t_runningSlots.rend(), this);
		if (it != t_runningSlots.rend())
			t_runningSlots.erase(std::next(it).base());
		m_idle.notify_all();
	}

	void SignalBase::Slot::waitIdle()
	{
		int const own = static_cast<int>(std::count(t_runningSlots.begin(), t_runningSlots.end(), this));
		std::unique_lock<std::mutex> lock(m_mutex);
		connected = false;
		m_idle.wait(lock, [&] { return running <= own; });
	}

	SignalReceiver::~SignalReceiver() { disconnectAll(); }

	void SignalReceiver::disconnectAll()
	{
		std::vector<std::shared_ptr<SignalBase::Slot>> removed;
		{
			std::lock_guard<std::mutex> lock(signalMutex());
			for (auto const& [signal, id] : m_connections)
				if (auto slot = signal->removeSlotLocked(id))
					removed.push_back(std::move(slot));
			m_connections.clear();
		}
		waitIdle(removed);
	}

	int SignalReceiver::numConnections() const
	{
		std::lock_guard<std::mutex> lock(signalMutex());
		return static_cast<int>(m_connections.size());
	}

	SignalBase::~SignalBase() { disconnectAll(); }

	int SignalBase::addSlot(std::shared_ptr<Slot> slot, SignalReceiver* receiver)
	{
		std::lock_guard<std::mutex> lock(signalMutex());
		int id = m_nextId++;
		slot->id = id;
		slot->receiver = receiver;
		m_slots.push_back(std::move(slot));
		if (receiver)
			receiver->m_connections.emplace_back(this, id);
		return id;
	}

	std::shared_ptr<SignalBase::Slot> SignalBase::removeSlotLocked(int id)
	{
		auto it = std::find_if(m_slots.begin(), m_slots.end(), [id](auto const& s) { return s->id == id; });
		if (it == m_slots.end())
			return nullptr;
		auto slot = std::move(*it);
		m_slots.erase(it);
		{
			// Marked at once, so emissions already under way skip it from here on.
			std::lock_guard<std::mutex> slotLock(slot->m_mutex);
			slot->connected = false;
		}
		return slot;
	}

	void SignalBase::disconnect(int id)
	{
		std::shared_ptr<Slot> removed;
		{
			std::lock_guard<std::mutex> lock(signalMutex());
			removed = removeSlotLocked(id);
			if (removed && removed->receiver)
				eraseLink(removed->receiver->m_connections, this, id);
		}
		if (removed)
			removed->waitIdle();
	}

	void SignalBase::disconnect(SignalReceiver* receiver)
	{
		if (!receiver)
			return;
		std::vector<std::shared_ptr<Slot>> removed;
		{
			std::lock_guard<std::mutex> lock(signalMutex());
			std::vector<int> ids;
			for (auto const& slot : m_slots)
				if (slot->receiver == receiver)
					ids.push_back(slot->id);
			for (int id : ids)
			{
				removed.push_back(removeSlotLocked(id));
				eraseLink(receiver->m_connections, this, id);
			}
		}
		waitIdle(removed);
	}

	void SignalBase::disconnectAll()
	{
		std::vector<std::shared_ptr<Slot>> removed;
		{
			std::lock_guard<std::mutex> lock(signalMutex());
			while (!m_slots.empty())
			{
				int id = m_slots.front()->id;
				auto slot = removeSlotLocked(id);
				if (slot->receiver)
					eraseLink(slot->receiver->m_connections, this, id);
				removed.push_back(std::move(slot));
			}
		}
		waitIdle(removed);
	}

	int SignalBase::numConnections() const
	{
		std::lock_guard<std::mutex> lock(signalMutex());
		return static_cast<int>(m_slots.size());
	}

	std::vector<std::shared_ptr<SignalBase::Slot>> SignalBase::snapshot() const
	{
		std::lock_guard<std::mutex> lock(signalMutex());
		return m_slots;
	}
}
