/*
 * Records tasks reported through the Progress callbacks and cancels on cue. All state sits under
 * one mutex. The task callbacks update a TaskRecord found by id and pass each new description to
 * noteTextLocked, which also applies the text rule; polled counts polls and applies the poll rule.
 * cancel() runs while the mutex is held.
 */
#include <Host/Testing/ScriptedProgress.h>

#include <algorithm>

namespace Tessaron
{
	ScriptedProgress::ScriptedProgress() = default;

	ScriptedProgress::~ScriptedProgress() = default;

	void ScriptedProgress::cancelAfterPolls(int polls)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_cancelAfterPolls = polls;
	}

	void ScriptedProgress::cancelOnText(std::string text)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_cancelText = std::move(text);
	}

	void ScriptedProgress::cancelAtStep(int step)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_cancelAtStep = step;
	}

	int ScriptedProgress::numPolls() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_polls;
	}

	std::vector<ScriptedProgress::TaskRecord> ScriptedProgress::tasks() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_tasks;
	}

	std::vector<std::string> ScriptedProgress::descriptions() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_descriptions;
	}

	int ScriptedProgress::numActiveTasks() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return static_cast<int>(std::count_if(m_tasks.begin(), m_tasks.end(), [](TaskRecord const& t) { return !t.finished; }));
	}

	ScriptedProgress::TaskRecord* ScriptedProgress::findLocked(int id)
	{
		auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [id](TaskRecord const& t) { return t.id == id; });
		// The pointer points into m_tasks and stays valid only until the vector grows, so each
		// caller uses it within one locked call.
		return it == m_tasks.end() ? nullptr : &*it;
	}

	void ScriptedProgress::noteTextLocked(std::string const& text)
	{
		m_descriptions.push_back(text);
		// A case-sensitive substring match: with the text "load", "reload data" cancels but
		// "Loading" does not.
		if (!m_cancelText.empty() && text.find(m_cancelText) != std::string::npos)
			cancel();
	}

	void ScriptedProgress::taskStarted(Task const& task)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		TaskRecord record;
		record.id = task.id();
		record.numSteps = task.numSteps();
		record.currentStep = task.currentStep();
		// The start text is always the first entry, so taskChanged can compare with
		// descriptions.back() without checking for an empty list.
		record.descriptions.push_back(task.description());
		m_tasks.push_back(std::move(record));
		noteTextLocked(task.description());
	}

	void ScriptedProgress::taskChanged(Task const& task)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		TaskRecord* record = findLocked(task.id());
		// Changes for a task that never started here are ignored.
		if (!record)
			return;
		record->numSteps = task.numSteps();
		record->currentStep = task.currentStep();
		// Checked on each change, whatever the polls: with cancelAtStep(3), a report of step 3 or
		// 5 cancels, step 2 does not.
		if (m_cancelAtStep >= 0 && record->currentStep >= m_cancelAtStep)
			cancel();
		// Only a changed description is appended, so step updates with the same text add nothing.
		if (record->descriptions.back() != task.description())
		{
			record->descriptions.push_back(task.description());
			noteTextLocked(task.description());
		}
	}

	void ScriptedProgress::taskFinished(Task const& task)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Finished tasks stay in m_tasks, so tasks() still lists them and numActiveTasks skips
		// them.
		if (TaskRecord* record = findLocked(task.id()))
		{
			record->numSteps = task.numSteps();
			record->currentStep = task.currentStep();
			record->finished = true;
		}
	}

	void ScriptedProgress::polled() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The check comes before the increment: with cancelAfterPolls(2), polls 0 and 1 pass and
		// the third cancels; with 0, the first does.
		if (m_cancelAfterPolls >= 0 && m_polls >= m_cancelAfterPolls)
			const_cast<ScriptedProgress*>(this)->cancel();
		++m_polls;
	}
}
