#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace Tessaron
{
	namespace Threading
	{
		/// One function running on a thread of the process's idle threads, or on a new thread when
		/// none is idle; `join` (or the destructor) waits until it has returned and let go of what
		/// it holds, and the thread then waits idle for the next function. Waking an idle thread
		/// costs the kernel a fraction of starting one. An exception the function lets out is
		/// dropped. In a child of `fork` the parent's idle threads are not there, and its functions
		/// start threads of their own.
		class ReusedThread
		{
		public:
			ReusedThread() = default;
			/// Throws std::system_error when no idle thread is there and no thread can be started.
			explicit ReusedThread(std::function<void()> function);
			/// Joins.
			~ReusedThread();
			ReusedThread(ReusedThread&& other) noexcept = default;
			ReusedThread& operator=(ReusedThread&& other) noexcept;
			ReusedThread(ReusedThread const&) = delete;
			ReusedThread& operator=(ReusedThread const&) = delete;

			bool joinable() const { return m_done.valid(); }
			/// Waits until the function has returned; does nothing when not joinable.
			void join();

		private:
			std::future<void> m_done;
		};

		/// A fixed set of worker threads running queued jobs in FIFO order, truly in parallel.
		/// A job's result or exception goes into the future `enqueue` returns; the future may be
		/// dropped, or `post` asks for none. All member functions are thread-safe, but a job must
		/// not `join` its own pool.
		class ThreadPool
		{
		public:
			/// Takes `numThreads` workers (at least one) from the process's idle threads, starting
			/// those that are missing (ReusedThread).
			explicit ThreadPool(std::size_t numThreads);
			/// Joins, then stops the workers, which go back to wait idle.
			~ThreadPool();
			ThreadPool(ThreadPool const&) = delete;
			ThreadPool& operator=(ThreadPool const&) = delete;

			std::size_t numThreads() const { return m_workers.size(); }

			template <class F, class... Args>
			auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>
			{
				using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
				auto task = std::make_shared<std::packaged_task<R()>>(
					[f = std::forward<F>(f), tuple = std::make_tuple(std::forward<Args>(args)...)]() mutable { return std::apply(std::move(f), std::move(tuple)); });
				std::future<R> future = task->get_future();
				push([task] { (*task)(); });
				return future;
			}

			/// Queues `job` with no future: for many small jobs whose results travel otherwise, as a
			/// future costs each job a system call when it is set. An exception the job lets out
			/// is dropped, as a dropped future's is.
			void post(std::function<void()> job) { push(std::move(job)); }

			/// Waits until every job queued so far, and every job they queue, has finished. The pool
			/// stays usable.
			void join();

		private:
			void push(std::function<void()> job);
			void run();

			std::vector<ReusedThread> m_workers;
			std::queue<std::function<void()>> m_jobs;
			std::mutex m_mutex;
			std::condition_variable m_jobAvailable;
			std::condition_variable m_idle;
			std::size_t m_running = 0;
			bool m_stop = false;
		};

		/// Calls `job(i)` once for every i in [0, count) on `threads` workers and returns when every
		/// call has returned; the first call that threw, by index, rethrows here. With one thread the
		/// calls run in order on this thread, and the first throw ends them.
		void forEachIndex(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& job);

		/// Runs one job on a thread of its own and waits for it where it goes out of scope, so that
		/// the job overlaps what its owner does meanwhile. When no thread can be had the job does
		/// not run, and what it holds goes at once, on the constructing thread. An exception the job
		/// lets out is dropped.
		class BackgroundJob
		{
		public:
			template <class Job>
			explicit BackgroundJob(Job job)
			{
				try
				{
					// Held by a pointer: a job that owns what it lets go of cannot be copied.
					m_thread = ReusedThread([held = std::make_shared<Job>(std::move(job))] { (*held)(); });
				}
				catch (std::system_error const&)
				{
				}
			}
			~BackgroundJob();
			BackgroundJob(BackgroundJob const&) = delete;
			BackgroundJob& operator=(BackgroundJob const&) = delete;

		private:
			ReusedThread m_thread;
		};

		/// A stopwatch on the steady clock. Not thread-safe.
		class Timer
		{
		public:
			explicit Timer(bool start = true);
			/// Restarts the measurement.
			void reset();
			/// Milliseconds since construction or the last reset; 0 when constructed unstarted and never reset.
			double getPassedMs() const;

		private:
			std::chrono::steady_clock::time_point m_start;
			bool m_started = false;
		};
	}
}
