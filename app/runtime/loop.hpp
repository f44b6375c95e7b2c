#pragma once
// The background loop: the one long-running thread of the indexing engine. It watches every library
// folder, queues changed files once their changes have settled, rescans the library on a schedule
// and after file activity, processes one job a pass, ends idle workers, reports progress to the
// pages with "indexing-progress", and once a minute decides whether the daily usage ping is due.
// It ends when the Engine's `stopping` flag is set.
//
// Two routes bring a change into the queue: the watcher's events (priority 2, about half a second
// after the last event of a burst; a reported path that is gone has its items marked absent then,
// so a file renamed within the library takes its old item back) and rescans (priority 1 after
// more than 2 seconds of quiet, at most once a minute while events keep coming; priority 0 every
// 5 minutes). A library folder that went away (marked unavailable) is looked at on every pass, and
// rescanned with priority 1 as soon as it can be listed again, so its waiting jobs resume by
// themselves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/runtime/engine.hpp"
#include "app/runtime/events.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::loop {

// The loop's settings. Tests shorten the intervals; every threshold is strict ("more than").
struct Options {
  Emitter emit;  // "indexing-progress" leaves here; empty: nowhere
  // The daily usage ping, run on a detached thread of its own when onboarding is done and usage
  // pings are on, never while an earlier one runs; `usage_ping_running` is cleared when it returns.
  // Empty (as long as the program has no ping): the minute tick starts nothing.
  std::function<void(std::shared_ptr<Engine>)> usage_ping;
  // True while a usage ping thread runs, so that two never overlap. Shared with the ping's thread,
  // which may outlive the loop.
  std::shared_ptr<std::atomic<bool>> usage_ping_running = std::make_shared<std::atomic<bool>>(false);

  std::chrono::milliseconds settle{400};              // quiet after the last event before paths are queued
  std::chrono::milliseconds event_quiet{2000};        // quiet after the last event before a rescan
  std::chrono::milliseconds event_rescan_gap{60000};  // least age of the last rescan for one after events
  std::chrono::milliseconds periodic{300000};         // a rescan is due in any case after this long
  std::chrono::milliseconds idle{300000};             // workers unused this long are ended
  std::chrono::milliseconds progress{1000};           // least gap between "indexing-progress" events
  std::chrono::milliseconds tick{60000};              // the minute tick
  std::chrono::milliseconds first_tick{5000};         // the first tick comes this long after the start
  std::chrono::milliseconds pause{100};               // the sleep between passes

  // The intervals above are measured on the Engine's clock (its Env). What tests replace: the wait
  // between passes, given the pause (empty: a wait that ends early when the loop is told to stop).
  // A wait of its own may return at any time: the loop then checks whether to stop and makes its
  // next pass.
  std::function<void(std::chrono::milliseconds)> wait;
};

// Lets the loop's sleep between passes end at once when it is asked to stop.
struct Wake {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

// The running loop. `stop` (also the destructor) sets the Engine's `stopping`, wakes the loop and
// waits until it has ended; a job or rescan under way runs to its end first.
struct Loop {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Wake> wake;
  std::thread thread;

  Loop() = default;
  Loop(Loop&&) noexcept = default;
  Loop& operator=(Loop&& other) noexcept;
  ~Loop();
};

// Starts the loop's thread; fails only when the thread cannot be made.
Result<Loop> start(std::shared_ptr<Engine> engine, Options options = {});

void stop(Loop& loop);

// The loop itself, on the calling thread, until the Engine's `stopping` is set (or `wake` is told
// to stop).
void run(std::shared_ptr<Engine> engine, Options options, std::shared_ptr<Wake> wake);

}  // namespace tavrine::loop
