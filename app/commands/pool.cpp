// The command handler's thread pools.
#include "app/commands/pool.hpp"

namespace tavrine {

namespace {

void work_loop(ThreadPool& pool) {
  while (true) {
    std::function<void()> next;
    {
      std::unique_lock lock(pool.mutex);
      pool.wake.wait(lock, [&] { return pool.closing || !pool.queue.empty(); });
      // Testing the queue rather than `closing` lets a closing pool drain first.
      if (pool.queue.empty()) return;  // closing, and nothing left to do
      next = std::move(pool.queue.front());
      pool.queue.pop_front();
    }
    // Runs with the mutex released, so a closure can itself post to this pool without deadlock.
    next();
  }
}

}  // namespace

ThreadPool::ThreadPool(size_t count) {
  // Without threads, queued closures would never run.
  if (count == 0) count = 1;
  threads.reserve(count);
  for (size_t k = 0; k < count; ++k) threads.emplace_back([this] { work_loop(*this); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex: otherwise a thread that had just read false could miss the wake-up and
    // sleep on, and the join would hang.
    closing = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
}

void post(ThreadPool& pool, std::function<void()> work) {
  {
    std::lock_guard lock(pool.mutex);
    pool.queue.push_back(std::move(work));
  }
  pool.wake.notify_one();
}

}  // namespace tavrine
