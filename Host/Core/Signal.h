#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

namespace Tessaron
{
	class SignalBase;

	/// Base of every object that connects its own member functions to signals.
	/// Its destructor ends all of its connections. A copy starts without connections.
	/// Ending a connection waits until calls of that slot running on other threads have returned,
	/// so no slot runs once a disconnect returned. A receiver that may be destroyed while another
	/// thread emits must call `disconnectAll()` at the start of its own destructor: the base
	/// destructor runs after the derived members are gone. Never end a connection while holding a
	/// lock that one of its slots takes.
	class SignalReceiver
	{
	public:
		SignalReceiver() = default;
		SignalReceiver(SignalReceiver const&) {}
		SignalReceiver& operator=(SignalReceiver const&) { return *this; }
		virtual ~SignalReceiver();

		/// Ends every connection made with this receiver.
		void disconnectAll();

		/// Number of live connections made with this receiver.
		int numConnections() const;

	private:
		friend class SignalBase;
		std::vector<std::pair<SignalBase*, int>> m_connections;    // guarded by the process-wide signal mutex
	};

	/// Type-independent part of a signal: the slot list, ids, blocking and receiver links.
	/// Connection ids are unique per signal and never reused. Copies start without connections
	/// and unblocked; assignment keeps the target's own connections.
	class SignalBase
	{
	public:
		SignalBase() = default;
		SignalBase(SignalBase const&) {}
		SignalBase& operator=(SignalBase const&) { return *this; }
		virtual ~SignalBase();

		/// Removes one connection; unknown ids are ignored. A slot removed while an emission is
		/// running is not called by that emission any more (unless it already started).
		void disconnect(int id);

		/// Removes every connection made with this receiver.
		void disconnect(SignalReceiver* receiver);

		/// Removes every connection.
		void disconnectAll();

		/// A blocked signal drops its emissions.
		void setBlocked(bool blocked) { m_blocked = blocked; }
		bool isBlocked() const { return m_blocked; }

		int numConnections() const;

	protected:
		struct Slot
		{
			virtual ~Slot();
			/// Marks a call as running; false when the slot is disconnected.
			bool enter();
			void leave();
			/// Waits until no call runs on another thread (calls up the current thread's stack are
			/// not waited for, so a slot may disconnect itself).
			void waitIdle();

			int id = 0;
			SignalReceiver* receiver = nullptr;
			bool connected = true;    // guarded by m_mutex
			int running = 0;          // guarded by m_mutex
			std::mutex m_mutex;
			std::condition_variable m_idle;
		};

		/// Keeps a slot marked as running for the duration of one call, exceptions included.
		class CallGuard
		{
		public:
			explicit CallGuard(Slot& slot) : m_slot(slot), m_entered(slot.enter()) {}
			~CallGuard()
			{
				if (m_entered)
					m_slot.leave();
			}
			bool entered() const { return m_entered; }

		private:
			Slot& m_slot;
			bool m_entered;
		};

		int addSlot(std::shared_ptr<Slot> slot, SignalReceiver* receiver);
		std::vector<std::shared_ptr<Slot>> snapshot() const;

	private:
		friend class SignalReceiver;
		std::shared_ptr<Slot> removeSlotLocked(int id);

		std::vector<std::shared_ptr<Slot>> m_slots;    // guarded by the process-wide signal mutex
		int m_nextId = 1;
		std::atomic<bool> m_blocked{false};
	};

	/// A signal with the argument types Args. The bool parameter is kept for source compatibility
	/// and ignored: emission is always synchronous, on the emitting thread, in connection order.
	/// Emission works on a snapshot of the slots taken when it starts: slots connected during the
	/// emission are not called, slots disconnected during it are skipped, and a slot may destroy
	/// the signal itself. No lock is held while a slot runs.
	template <bool Queued, class... Args>
	class SignalImpl : public SignalBase
	{
	public:
		using Function = std::function<void(Args...)>;

		/// Connects a slot that lives as long as the receiver (or until disconnected); returns its id.
		int connect(SignalReceiver* receiver, Function f)
		{
			auto slot = std::make_shared<TypedSlot>();
			slot->f = std::move(f);
			return addSlot(std::move(slot), receiver);
		}

		/// Connects a slot that lives until disconnected or until the signal is destroyed.
		int connect(Function f) { return connect(nullptr, std::move(f)); }

		/// Calls every connected slot with the arguments, unless the signal is blocked.
		void emitSignal(Args... args) const
		{
			if (isBlocked())
				return;
			for (auto const& slot : snapshot())
			{
				CallGuard guard(*slot);
				if (guard.entered())
					static_cast<TypedSlot const&>(*slot).f(args...);
			}
		}

	private:
		struct TypedSlot : Slot
		{
			Function f;
		};
	};
}
