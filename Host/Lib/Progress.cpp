/*
 * Implements the cancellation flag and the RAII task. A bound task takes the next id and reports
 * its start on construction, reports each counter or text change through taskChanged, and reports
 * its end only once, because finish clears the progress pointer before calling taskFinished. A
 * move hands the binding over and leaves the source inert with id 0, so the source's destructor
 * notifies nobody.
 */
#include <Host/Lib/Progress.h>

#include <utility>

namespace Tessaron
{
	Progress::Progress() = default;

	Progress::~Progress() = default;

	Progress::Task Progress::addTask(int steps, std::string const& text) { return Task(this, steps, text); }

	bool Progress::wasCanceled() const
	{
		polled();
		// polled() runs before the read, so a cancel() issued inside it is seen by this same poll.
		return m_canceled.load();
	}

	void Progress::cancel() { m_canceled = true; }

	void Progress::resetCanceled() { m_canceled = false; }

	Progress::Task::Task(Progress* progress, int steps, std::string text)
		: m_progress(progress)
		, m_numSteps(steps)
		, m_description(std::move(text))
	{
		if (m_progress)
		{
			// Ids start at 1, which keeps 0 free to mark inert tasks.
			m_id = m_progress->m_nextTaskId++;
			m_progress->taskStarted(*this);
		}
	}

	Progress::Task::Task(Task&& other) noexcept
		: m_progress(std::exchange(other.m_progress, nullptr))
		, m_id(std::exchange(other.m_id, 0))
		, m_numSteps(other.m_numSteps)
		, m_currentStep(other.m_currentStep)
		, m_description(std::move(other.m_description))
	{
	}

	Progress::Task& Progress::Task::operator=(Task&& other) noexcept
	{
		if (this != &other)
		{
			// The task being overwritten ends first, so its progress object receives taskFinished
			// before this object takes the other's binding.
			finish();
			m_progress = std::exchange(other.m_progress, nullptr);
			m_id = std::exchange(other.m_id, 0);
			m_numSteps = other.m_numSteps;
			m_currentStep = other.m_currentStep;
			m_description = std::move(other.m_description);
		}
		return *this;
	}

	Progress::Task::~Task() { finish(); }

	void Progress::Task::finish()
	{
		if (m_progress)
			std::exchange(m_progress, nullptr)->taskFinished(*this);
	}

	void Progress::Task::notifyChanged()
	{
		if (m_progress)
			m_progress->taskChanged(*this);
	}

	void Progress::Task::setCurrentStep(int step)
	{
		m_currentStep = step;
		notifyChanged();
	}

	void Progress::Task::incrementStep(int steps)
	{
		m_currentStep += steps;
		notifyChanged();
	}

	void Progress::Task::setNumSteps(int steps)
	{
		m_numSteps = steps;
		notifyChanged();
	}

	void Progress::Task::setDescription(std::string const& text)
	{
		m_description = text;
		notifyChanged();
	}

	void Progress::Task::update() { notifyChanged(); }

	bool Progress::Task::wasCanceled() const { return m_progress && m_progress->wasCanceled(); }
}
