// Slow work beside the main loop: quitting while an update install waits for a long job must not
// freeze the windows, so the main context keeps dispatching while the work waits.
#include "app/desktop/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

TEST(MainLoop, SourcesAreDispatchedWhileTheWorkWaits) {
  // The work waits (as the install waits for the scan lock) until a main-loop timer has fired;
  // on a thread that did not turn the main loop it would give up after its bound.
  std::atomic<bool> fired{false};
  guint timer = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        static_cast<std::atomic<bool>*>(data)->store(true);
        return G_SOURCE_REMOVE;
      },
      &fired);
  bool seen_while_working = false;
  main_loop::run_beside([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fired.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen_while_working = fired.load();
  });
  EXPECT_TRUE(seen_while_working);
  if (!fired.load()) g_source_remove(timer);
}

TEST(MainLoop, ReturnsOnlyOnceTheWorkHasFinished) {
  std::atomic<int> steps{0};
  main_loop::run_beside([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    steps.store(1);
  });
  EXPECT_EQ(steps.load(), 1);
}

}  // namespace
}  // namespace tavrine
