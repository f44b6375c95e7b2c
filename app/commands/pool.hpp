#pragma once
// A fixed set of threads working through a queue of closures: the command handler's run time
// (the first halves of asynchronous commands) and its blocking pool (their file, worker and
// database work). Dropping a pool lets it finish every closure already queued.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrine {

struct ThreadPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool closing = false;
  std::vector<std::thread> threads;

  explicit ThreadPool(size_t count);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
};

// Queues a closure; it runs on one of the pool's threads, in queue order as threads come free.
// A closure must not let an exception escape: it would end the process.
void post(ThreadPool& pool, std::function<void()> work);

}  // namespace tavrine
