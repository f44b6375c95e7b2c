// Process entry: the recognition worker, or the desktop application.
#include <cstdio>

#include "app/desktop/application.hpp"
#include "app/desktop/context.hpp"
#include "app/desktop/entry.hpp"
#include "inference/worker.hpp"

int main(int argc, char** argv) {
  using namespace tavrine;
  std::vector<std::string_view> args = entry::arguments(argc, argv);
  entry::Selection selection = entry::select_mode(args);
  // Both worker cases return from inside the switch, so a worker process never builds the desktop
  // context; only Application goes on below.
  switch (selection.mode) {
    case entry::Mode::WorkerUsage:
      return entry::kWorkerUsage;
    case entry::Mode::Worker:
      if (auto done = worker::worker_main(selection.model_folder); !done) {
        std::fprintf(stderr, "Worker initialization failed: %s\n", err_text(done.error()).c_str());
        return entry::kWorkerFailed;
      }
      return 0;
    case entry::Mode::Application:
      break;
  }

  auto context = context::build_on_thread();
  // A failed build ends the process with its own exit status, before run_application is entered.
  if (!context) {
    std::fprintf(stderr, "%s\n", err_text(context.error()).c_str());
    return entry::kContextFailed;
  }
  // The context is moved out, so `context` must not be used after this.
  return desktop::run_application(*std::move(context), args);
}
