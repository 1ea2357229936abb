#pragma once

#include <Host/Lib/Progress.h>

#include <mutex>
#include <string>
#include <vector>

namespace Tessaron
{
	/// A progress object for tests: it records every task and description and cancels on cue,
	/// either after a number of `wasCanceled` polls or when a task shows a given text.
	/// Thread-safe: tasks may report from several threads.
	class ScriptedProgress : public Progress
	{
	public:
		struct TaskRecord
		{
			int id = 0;
			int numSteps = 0;                            // latest value
			int currentStep = 0;                         // latest value
			std::vector<std::string> descriptions;    // the start text, then each changed description
			bool finished = false;
		};

		ScriptedProgress();
		~ScriptedProgress() override;

		/// The first `polls` polls answer false, every later one true (0: the first poll cancels).
		/// A negative value switches the rule off (the default).
		void cancelAfterPolls(int polls);
		/// Cancels as soon as a task starts with, or changes its description to, a text that
		/// contains `text`. An empty text switches the rule off.
		void cancelOnText(std::string text);
		/// Cancels as soon as a task reports step `step` or a later one, whatever the timing of the
		/// polls. A negative value switches the rule off (the default).
		void cancelAtStep(int step);

		int numPolls() const;
		/// Tasks in the order they started.
		std::vector<TaskRecord> tasks() const;
		/// Every description of every task, in the order they were shown.
		std::vector<std::string> descriptions() const;
		/// Tasks started and not yet finished.
		int numActiveTasks() const;

	protected:
		void taskStarted(Task const& task) override;
		void taskChanged(Task const& task) override;
		void taskFinished(Task const& task) override;
		void polled() const override;

	private:
		TaskRecord* findLocked(int id);
		void noteTextLocked(std::string const& text);

		mutable std::mutex m_mutex;
		std::vector<TaskRecord> m_tasks;
		std::vector<std::string> m_descriptions;
		int m_cancelAfterPolls = -1;
		std::string m_cancelText;
		int m_cancelAtStep = -1;
		mutable int m_polls = 0;
	};
}
