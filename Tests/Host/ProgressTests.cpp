/*
 * Tests for Progress::Task against two kinds of backend. One is no progress object at all, which
 * must still count steps. The other is a ScriptedProgress that cancels after a set number of polls
 * or when a given description text appears. A task is move-only, and both moving a task and
 * destroying it mark the task it held as finished on the backend, exactly once.
 */
#include <Host/Lib/Progress.h>
#include <Host/Testing/ScriptedProgress.h>

#include <gtest/gtest.h>

using namespace Tessaron;

TEST(ProgressTask, NullProgressIsInertButKeepsCounters)
{
	// The same call sequence runs once on a task built with a null progress object and once on a
	// default-constructed task.
	auto const check = [](Progress::Task task)
	{
		task.setNumSteps(10);
		task.setCurrentStep(4);
		task.incrementStep();
		task.incrementStep(2);
		task.setDescription("Loading series 2/3...");
		task.update();
		// Steps go 4, then +1, then +2, giving 7. The counters work even though no backend
		// receives the updates.
		EXPECT_EQ(task.currentStep(), 7);
		EXPECT_EQ(task.numSteps(), 10);
		EXPECT_EQ(task.description(), "Loading series 2/3...");
		EXPECT_FALSE(task.wasCanceled());
		EXPECT_EQ(task.progress(), nullptr);
	};
	check(Progress::Task(nullptr, 10, "Loading Files..."));
	check(Progress::Task());
}

TEST(ProgressTask, CancelsAfterTheScriptedNumberOfPolls)
{
	ScriptedProgress progress;
	// The first three polls return false and every later poll returns true. Each call to
	// wasCanceled counts as one poll, so five calls give a count of 5.
	progress.cancelAfterPolls(3);
	Progress::Task task = progress.addTask(5, "Loading Files...");

	std::vector<bool> answers;
	for (int i = 0; i < 5; ++i)
		answers.push_back(task.wasCanceled());

	EXPECT_EQ(answers, (std::vector<bool>{false, false, false, true, true}));
	EXPECT_EQ(progress.numPolls(), 5);
}

TEST(ProgressTask, CancelsOnScriptedText)
{
	ScriptedProgress progress;
	progress.cancelOnText("Compression...");
	Progress::Task task = progress.addTask(2, "Writing...");
	EXPECT_FALSE(task.wasCanceled());
	// A description that contains the scripted text triggers cancellation, and the backend keeps
	// every description it was given, in order.
	task.setDescription("Compression... 1/2");
	EXPECT_TRUE(task.wasCanceled());
	EXPECT_EQ(progress.descriptions(), (std::vector<std::string>{"Writing...", "Compression... 1/2"}));
}

TEST(ProgressTask, MoveOnlyTaskFinishesExactlyOnce)
{
	ScriptedProgress progress;
	{
		Progress::Task first = progress.addTask(3, "first");
		Progress::Task moved = std::move(first);
		moved.setCurrentStep(2);
		EXPECT_EQ(progress.numActiveTasks(), 1);

		Progress::Task second = progress.addTask(1, "second");
		// Move-assigning onto a task that still holds one finishes the held task first. It keeps
		// its last step, 2, in the backend's record.
		moved = std::move(second);    // finishes "first"
		auto const tasks = progress.tasks();
		ASSERT_EQ(tasks.size(), 2u);
		EXPECT_TRUE(tasks[0].finished);
		EXPECT_EQ(tasks[0].currentStep, 2);
		EXPECT_FALSE(tasks[1].finished);
	}
	// Leaving the scope finishes the second task. The backend keeps a record of both tasks after
	// they finish.
	EXPECT_EQ(progress.numActiveTasks(), 0);
	EXPECT_EQ(progress.tasks().size(), 2u);
}
