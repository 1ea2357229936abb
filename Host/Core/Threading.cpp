#include <Host/Core/Threading.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace Tessaron::Threading
{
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

	BackgroundJob::~BackgroundJob()
	{
		if (m_thread.joinable())
			m_thread.join();
	}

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
