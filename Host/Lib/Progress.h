#pragma once

#include <atomic>
#include <string>

namespace Tessaron
{
	/// Receives the progress of long operations and lets the user cancel them.
	/// `wasCanceled`, `cancel` and `resetCanceled` are thread-safe. The task notifications arrive on
	/// the thread that changes the task; an implementation that shows them must lock itself.
	/// A progress object must outlive the tasks bound to it.
	class Progress
	{
	public:
		class Task;

		Progress();
		Progress(Progress const&) = delete;
		Progress& operator=(Progress const&) = delete;
		virtual ~Progress();

		/// A task bound to this progress; it ends when the returned object is destroyed.
		/// `steps` 0 means indefinite.
		Task addTask(int steps, std::string const& text);

		/// Polls the cancellation flag (every poll passes through `polled()` first).
		bool wasCanceled() const;
		void cancel();
		void resetCanceled();

	protected:
		friend class Task;

		/// Called when a task starts, changes (steps, description or `update`) and ends.
		/// A task is identified by `Task::id()`, unique per progress object.
		virtual void taskStarted(Task const& task) = 0;
		virtual void taskChanged(Task const& task) = 0;
		virtual void taskFinished(Task const& task) = 0;
		/// Called on every `wasCanceled` poll, before the flag is read; may call `cancel`.
		virtual void polled() const {}

	private:
		mutable std::atomic<bool> m_canceled{false};    // mutable: a const poll may trigger a scripted cancel
		std::atomic<int> m_nextTaskId{1};
	};

	/// One step counter on a progress object, RAII: it starts on construction and finishes on
	/// destruction (or when moved over). Without a progress object (null or default-constructed)
	/// it is inert: it keeps its counters and description, notifies nobody and is never canceled.
	/// Move-only; one task is used by one thread at a time.
	class Progress::Task
	{
	public:
		Task() = default;
		Task(Progress* progress, int steps, std::string text);
		Task(Task&& other) noexcept;
		Task& operator=(Task&& other) noexcept;
		Task(Task const&) = delete;
		Task& operator=(Task const&) = delete;
		~Task();

		/// The progress object this task reports to, or null.
		Progress* progress() const { return m_progress; }
		/// Unique per progress object; 0 for an inert task.
		int id() const { return m_id; }

		int currentStep() const { return m_currentStep; }
		void setCurrentStep(int step);
		void incrementStep(int steps = 1);
		/// 0 means indefinite.
		int numSteps() const { return m_numSteps; }
		void setNumSteps(int steps);
		std::string const& description() const { return m_description; }
		void setDescription(std::string const& text);

		/// Tells the progress object that the task is alive (e.g. while waiting on indefinite work).
		void update();

		/// False for an inert task; otherwise polls the progress object.
		bool wasCanceled() const;

	private:
		void finish();
		void notifyChanged();

		Progress* m_progress = nullptr;
		int m_id = 0;
		int m_numSteps = 0;
		int m_currentStep = 0;
		std::string m_description;
	};
}
