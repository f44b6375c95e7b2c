// Process entry: the recognition worker mode, or the application.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/runtime/engine.hpp"
#include "app/runtime/loop.hpp"
#include "app/runtime/usage.hpp"
#include "engine/db.hpp"
#include "engine/files.hpp"
#include "engine/vectors.hpp"
#include "inference/worker.hpp"

namespace {

using namespace tavrine;

// The per-user data folder named after the application identifier.
std::string data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return files::join(xdg, "app.tavrine.Tavrine");
  }
  const char* home = std::getenv("HOME");
  return files::join(files::join(home ? home : "", ".local/share"), "app.tavrine.Tavrine");
}

int start_failed(const Error& e) {
  std::fprintf(stderr, "Unable to start Tavrine: %s\n", err_text(e).c_str());
  return 1;
}

// Prints the status when it differs from the last one printed.
void print_status(Engine& engine) {
  static std::string last;
  auto s = engine.status();
  if (!s) return;
  char line[256];
  std::snprintf(
      line, sizeof line, "%llu items, %llu queued, %llu failed%s%s\n", static_cast<unsigned long long>(s->indexed),
      static_cast<unsigned long long>(s->pending), static_cast<unsigned long long>(s->failed),
      s->models_ready ? "" : " (recognition models missing: nothing is indexed)", s->paused ? " (paused)" : "");
  if (line == last) return;
  last = line;
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// Until the windows exist, the application runs its engine without them: it opens the library,
// keeps the library folders indexed and reports progress, until interrupted.
int run_app() {
  std::string root = data_folder();
  auto db = Database::open(root);
  if (!db) return start_failed(db.error());
  if (auto settings = db->settings(); !settings) return start_failed(settings.error());
  auto vectors = Vectors::open(files::join(root, "embeddings.bin"));
  if (!vectors) return start_failed(vectors.error());
  (void)db->retry_failed();  // a failure here is not worth refusing to start

  std::shared_ptr<Engine> engine = Engine::build(root, *std::move(db), *std::move(vectors));
  std::printf("Tavrine library at %s\n", root.c_str());
  print_status(*engine);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts, so all inherit it

  loop::Options options;
  options.emit = [weak = std::weak_ptr<Engine>(engine)](std::string_view name, const std::string&) {
    if (auto e = weak.lock(); e && name == "indexing-progress") print_status(*e);
  };
  options.usage_ping = usage::pinger();
  auto running = loop::start(engine, options);
  if (!running) return start_failed(running.error());

  int signal = 0;
  sigwait(&signals, &signal);
  loop::stop(*running);
  empty_slot(engine->index_slot);
  empty_slot(engine->query_slot);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--inference-worker") {
    if (argc != 3) return 2;
    auto result = worker::worker_main(argv[2]);
    if (!result) {
      std::fprintf(stderr, "Worker initialization failed: %s\n", err_text(result.error()).c_str());
      return 1;
    }
    return 0;
  }
  return run_app();
}
