#include <Host/Core/Threading.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <pthread.h>

namespace Tessaron::Threading
{
	namespace
	{
		/// The process's threads that run functions handed to them one after the other. A thread
		/// that has run its function waits idle for the next instead of ending; idle threads end
		/// only before a fork, else they wait without cost until the process ends, so the cache
		/// is never destroyed.
		class ThreadCache
		{
		public:
			static ThreadCache& instance()
			{
				static bool const forkHandled = [] {
					pthread_atfork(&ThreadCache::beforeFork, &ThreadCache::afterForkInParent, &ThreadCache::afterForkInChild);
					return true;
				}();
				(void)forkHandled;
				std::lock_guard<std::mutex> lock(s_instanceMutex);
				if (!s_instance)
					s_instance = new ThreadCache;
				return *s_instance;
			}

			/// Hands `function` to the idle thread that started first, or to a new one when none
			/// is idle: every function runs at once, beside every other. Always the first threads:
			/// a thread keeps the allocator's arena of its first allocation, and work that takes
			/// four threads after work that took eight then finds the arenas it used before.
			std::future<void> run(std::function<void()> function)
			{
				std::promise<void> ended;
				std::future<void> done = ended.get_future();
				std::unique_lock<std::mutex> lock(m_mutex);
				auto const idle = std::find_if(m_threads.begin(), m_threads.end(), [](std::unique_ptr<Thread> const& thread) { return thread->idle; });
				if (idle != m_threads.end())
				{
					Thread& thread = **idle;
					thread.idle = false;
					thread.function = std::move(function);
					thread.ended = std::move(ended);
					lock.unlock();
					thread.wake.notify_one();
					return done;
				}
				m_threads.push_back(std::make_unique<Thread>());
				Thread& thread = *m_threads.back();
				thread.function = std::move(function);
				thread.ended = std::move(ended);
				try
				{
					thread.thread = std::thread([this, &thread] { serve(thread); });
				}
				catch (std::system_error const&)
				{
					// Nobody else has seen it: the lock is held. What the function holds goes on
					// this thread once the lock is released (its destructors may want a thread).
					std::function<void()> const unrun = std::move(thread.function);
					m_threads.pop_back();
					lock.unlock();
					throw;
				}
				return done;
			}

		private:
			struct Thread
			{
				std::thread thread;
				std::condition_variable wake;
				std::function<void()> function;    // the one to run; empty while idle
				std::promise<void> ended;
				bool idle = false;
				bool end = false;    // an idle thread told to end
			};

			/// The loop of every thread of the cache.
			void serve(Thread& thread)
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				while (true)
				{
					thread.wake.wait(lock, [&thread] { return thread.function || thread.end; });
					if (thread.end)
						return;
					std::function<void()> function = std::move(thread.function);
					thread.function = nullptr;
					std::promise<void> ended = std::move(thread.ended);
					lock.unlock();
					try
					{
						function();
					}
					catch (...)
					{
						// Nobody waits for a function's exception.
					}
					// What the function holds goes before its owner hears that it has ended, and
					// the owner finds this thread idle: its next function starts none.
					function = nullptr;
					lock.lock();
					thread.idle = true;
					ended.set_value();
				}
			}

			/// Ends the idle threads and waits until they have, leaving the lock held: a process
			/// forks with no more threads than are busy, as it would if threads ended with their
			/// functions. (A child of a process with threads inherits none of them but whatever
			/// locks they held; tools that check threads refuse to start threads in such a child.)
			void endIdleThreadsAndLock()
			{
				std::vector<std::unique_ptr<Thread>> ending;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					for (auto it = m_threads.begin(); it != m_threads.end();)
					{
						if (!(*it)->idle)
						{
							++it;
							continue;
						}
						(*it)->end = true;
						(*it)->wake.notify_one();
						ending.push_back(std::move(*it));
						it = m_threads.erase(it);
					}
				}
				for (std::unique_ptr<Thread> const& thread : ending)
					thread->thread.join();
				m_mutex.lock();
			}

			// A fork while a thread changes the cache would leave the child a lock nobody holds
			// there to release; the child's cache is a new one, as it has none of the threads.
			static void beforeFork()
			{
				s_instanceMutex.lock();
				if (s_instance)
					s_instance->endIdleThreadsAndLock();
			}
			static void afterForkInParent()
			{
				if (s_instance)
					s_instance->m_mutex.unlock();
				s_instanceMutex.unlock();
			}
			static void afterForkInChild()
			{
				// The parent's cache names threads the child does not have: it stays unused.
				if (s_instance)
					s_instance->m_mutex.unlock();
				s_instance = nullptr;
				s_instanceMutex.unlock();
			}

			static std::mutex s_instanceMutex;
			static ThreadCache* s_instance;

			std::mutex m_mutex;    // guards all below and every Thread's members
			std::vector<std::unique_ptr<Thread>> m_threads;    // in the order they started
		};

		std::mutex ThreadCache::s_instanceMutex;
		ThreadCache* ThreadCache::s_instance = nullptr;
	}

	ReusedThread::ReusedThread(std::function<void()> function) : m_done(ThreadCache::instance().run(std::move(function))) {}

	ReusedThread::~ReusedThread() { join(); }

	ReusedThread& ReusedThread::operator=(ReusedThread&& other) noexcept
	{
		if (this != &other)
		{
			join();
			m_done = std::move(other.m_done);
		}
		return *this;
	}

	void ReusedThread::join()
	{
		if (m_done.valid())
			m_done.get();
	}

	ThreadPool::ThreadPool(std::size_t numThreads)
	{
		numThreads = std::max<std::size_t>(numThreads, 1);
		m_workers.reserve(numThreads);
		for (std::size_t i = 0; i < numThreads; ++i)
			m_workers.emplace_back([this] { run(); });
	}

	ThreadPool::~ThreadPool()
	{
		join();
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_stop = true;
		}
		m_jobAvailable.notify_all();
		for (auto& worker : m_workers)
			worker.join();
	}

	void ThreadPool::push(std::function<void()> job)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_jobs.push(std::move(job));
		}
		m_jobAvailable.notify_one();
	}

	void ThreadPool::join()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_idle.wait(lock, [this] { return m_jobs.empty() && m_running == 0; });
	}

	void ThreadPool::run()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		while (true)
		{
			m_jobAvailable.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
			if (m_jobs.empty())
				return;    // stopping, and nothing left
			auto job = std::move(m_jobs.front());
			m_jobs.pop();
			++m_running;
			lock.unlock();
			try
			{
				job();    // packaged_task keeps exceptions in the future
			}
			catch (...)
			{
				// A posted job's exception, which nobody waits for.
			}
			job = nullptr;
			lock.lock();
			--m_running;
			if (m_jobs.empty() && m_running == 0)
				m_idle.notify_all();
		}
	}

	void forEachIndex(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& job)
	{
		if (threads <= 1 || count <= 1)
		{
			for (std::size_t i = 0; i < count; ++i)
				job(i);
			return;
		}
		// One task per worker taking the next index, not one per index: thousands of tiny tasks
		// would cost more in queueing and wake-ups than they do.
		std::atomic<std::size_t> next{0};
		std::vector<std::exception_ptr> failures(count);
		auto const work = [&]() {
			for (std::size_t i = next++; i < count; i = next++)
			{
				try
				{
					job(i);
				}
				catch (...)
				{
					failures[i] = std::current_exception();
				}
			}
		};
		{
			ThreadPool pool(std::min(threads, count) - 1);
			for (std::size_t k = 0; k < pool.numThreads(); ++k)
				pool.enqueue(work);
			work();
		}
		for (std::exception_ptr const& failure : failures)
			if (failure)
				std::rethrow_exception(failure);
	}

	BackgroundJob::~BackgroundJob() { m_thread.join(); }

	Timer::Timer(bool start)
	{
		if (start)
			reset();
	}

	void Timer::reset()
	{
		m_start = std::chrono::steady_clock::now();
		m_started = true;
	}

	double Timer::getPassedMs() const
	{
		if (!m_started)
			return 0.0;
		return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
	}
}
