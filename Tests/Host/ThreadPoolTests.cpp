#include <Host/Core/Threading.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace Tessaron;

namespace
{
	// Every party waits until all have arrived; the timeout only keeps a broken pool from hanging
	// the suite.
	class Barrier
	{
	public:
		explicit Barrier(int parties) : m_remaining(parties) {}
		bool arriveAndWait()
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			if (--m_remaining == 0)
				m_cv.notify_all();
			return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_remaining <= 0; });
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_cv;
		int m_remaining;
	};

	std::size_t threadsOfThisProcess()
	{
		std::size_t count = 0;
		for ([[maybe_unused]] auto const& task : std::filesystem::directory_iterator("/proc/self/task"))
			++count;
		return count;
	}

	/// Runs `count` functions on reused threads that all wait for each other: true when every one
	/// met the others, that is when all ran at once.
	bool allRanAtOnce(int count)
	{
		Barrier barrier(count);
		std::atomic<int> met{0};
		{
			std::vector<Threading::ReusedThread> threads;
			for (int i = 0; i < count; ++i)
				threads.emplace_back([&barrier, &met] {
					if (barrier.arriveAndWait())
						++met;
				});
		}
		return met.load() == count;
	}
}

// Threads that have run their function wait for the next instead of ending: a second round of
// functions starts no thread, and every function of a round still runs beside the others.
TEST(ReusedThread, EndedThreadsRunTheNextFunctionsAndEveryFunctionRunsAtOnce)
{
	ASSERT_TRUE(allRanAtOnce(6));
	std::size_t const afterFirst = threadsOfThisProcess();
	ASSERT_TRUE(allRanAtOnce(6));
	EXPECT_EQ(threadsOfThisProcess(), afterFirst);
	// More at once than there are threads: new threads join the idle ones.
	ASSERT_TRUE(allRanAtOnce(static_cast<int>(afterFirst) + 2));
	EXPECT_GT(threadsOfThisProcess(), afterFirst);
}

// A process forks with no more threads than are busy, as it did when threads ended with their
// functions (idle ones end first), and the child's pools start threads of their own.
TEST(ReusedThread, IdleThreadsEndBeforeAForkAndTheChildRunsItsPools)
{
	ASSERT_TRUE(allRanAtOnce(3));
	std::size_t const beforeFork = threadsOfThisProcess();
	pid_t const child = ::fork();
	ASSERT_NE(child, -1);
	if (child == 0)
	{
		std::atomic<int> done{0};
		{
			Threading::ThreadPool pool(3);
			for (int i = 0; i < 30; ++i)
				pool.post([&done] { ++done; });
		}
		::_exit(done.load() == 30 && allRanAtOnce(3) ? 0 : 1);
	}
	EXPECT_LE(threadsOfThisProcess() + 3, beforeFork);
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPool, JobsRunInParallelOnAllThreads)
{
	Threading::ThreadPool pool(4);
	EXPECT_EQ(pool.numThreads(), 4u);
	Barrier barrier(4);
	std::vector<std::future<bool>> results;
	for (int i = 0; i < 4; ++i)
		results.push_back(pool.enqueue([&barrier] { return barrier.arriveAndWait(); }));
	for (auto& r : results)
		EXPECT_TRUE(r.get());
}

TEST(ThreadPool, JoinWaitsForEveryQueuedJobAndPoolStaysUsable)
{
	Threading::ThreadPool pool(3);
	std::atomic<int> done{0};
	for (int round = 1; round <= 2; ++round)
	{
		for (int i = 0; i < 50; ++i)
			pool.enqueue(
				[&done](int add) {
					std::this_thread::sleep_for(std::chrono::microseconds(200));
					done += add;
				},
				1);
		pool.join();
		EXPECT_EQ(done.load(), 50 * round);
	}
}

TEST(ThreadPool, ExceptionLandsInTheFuture)
{
	Threading::ThreadPool pool(2);
	auto failing = pool.enqueue([]() -> int { throw std::runtime_error("boom"); });
	auto fine = pool.enqueue([](int a, int b) { return a * b; }, 6, 7);
	try
	{
		failing.get();
		FAIL() << "no exception";
	}
	catch (std::runtime_error const& e)
	{
		EXPECT_STREQ(e.what(), "boom");
	}
	EXPECT_EQ(fine.get(), 42);
}

TEST(ThreadPool, PostedJobsRunAndOneThatThrowsLeavesThePoolWorking)
{
	Threading::ThreadPool pool(2);
	std::atomic<int> done{0};
	for (int i = 0; i < 40; ++i)
		pool.post([&done, i] {
			if (i % 10 == 3)
				throw std::runtime_error("dropped");
			++done;
		});
	pool.join();
	EXPECT_EQ(done.load(), 36);
	EXPECT_EQ(pool.enqueue([] { return 5; }).get(), 5);
}

TEST(ThreadPool, DestructorFinishesQueuedJobs)
{
	std::atomic<int> done{0};
	{
		Threading::ThreadPool pool(1);
		for (int i = 0; i < 20; ++i)
			pool.enqueue([&done] { ++done; });
	}
	EXPECT_EQ(done.load(), 20);
}

TEST(ForEachIndex, CallsEveryIndexOnceAndRethrowsTheFirstFailureByIndex)
{
	for (std::size_t threads : {std::size_t(1), std::size_t(4)})
	{
		SCOPED_TRACE(threads);
		std::vector<std::atomic<int>> calls(100);
		Threading::forEachIndex(calls.size(), threads, [&calls](std::size_t i) { ++calls[i]; });
		for (std::atomic<int> const& count : calls)
			EXPECT_EQ(count.load(), 1);

		auto const failing = [](std::size_t i) {
			if (i == 7 || i == 60)
				throw std::runtime_error("index " + std::to_string(i));
		};
		try
		{
			Threading::forEachIndex(100, threads, failing);
			ADD_FAILURE() << "nothing was rethrown";
		}
		catch (std::runtime_error const& e)
		{
			EXPECT_STREQ(e.what(), "index 7");
		}
	}
}

// The job runs on another thread while its owner goes on, the owner's scope ends only when the
// job has, what the job holds goes with it, and an exception it lets out ends nothing.
TEST(BackgroundJob, RunsBesideItsOwnerAndIsWaitedForAtTheEndOfItsScope)
{
	std::thread::id ran;
	std::atomic<bool> ownerWentOn{false};
	bool finished = false;
	auto held = std::make_shared<int>(7);
	std::weak_ptr<int> const watched = held;
	{
		Threading::BackgroundJob const job([&, kept = std::move(held)] {
			ran = std::this_thread::get_id();
			while (!ownerWentOn.load())
				std::this_thread::yield();
			finished = *kept == 7;
		});
		ownerWentOn.store(true);
	}
	EXPECT_NE(ran, std::thread::id());
	EXPECT_NE(ran, std::this_thread::get_id());
	EXPECT_TRUE(finished);
	EXPECT_TRUE(watched.expired());

	std::atomic<int> after{0};
	{
		Threading::BackgroundJob const failing([] { throw std::runtime_error("dropped"); });
		Threading::BackgroundJob const counting([&after] { ++after; });
		// A job that owns what it lets go of, which cannot be copied.
		Threading::BackgroundJob const owning([owned = std::make_unique<int>(1), &after]() mutable {
			after += *owned;
			owned.reset();
		});
	}
	EXPECT_EQ(after.load(), 2);
}

TEST(Timer, MeasuresElapsedTimeFromStartOrReset)
{
	Threading::Timer idle(false);
	EXPECT_EQ(idle.getPassedMs(), 0.0);
	Threading::Timer timer(true);
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
	EXPECT_GE(timer.getPassedMs(), 2.0);
}
