// Slow work beside a turning main loop.
#include "app/desktop/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace tavrine::main_loop {

// Blocks in iterations of the default main context until the worker has set the flag; the flag is
// stored before the wakeup, so the iteration it interrupts returns to a loop that can end.
void run_beside(std::function<void()> work) {
  std::atomic<bool> done{false};
  std::thread worker;
  try {
    worker = std::thread([&] {
      work();
      done.store(true);
      g_main_context_wakeup(nullptr);
    });
  } catch (const std::system_error&) {
    return work();
  }
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

}  // namespace tavrine::main_loop
