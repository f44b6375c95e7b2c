// Indexing end to end: screenshot-like PNG pages are written into a watched library folder, and the
// background loop takes them from the watcher through the queue and the worker (real text
// recognition, the fixture encoder models) to their commits. Reports files per second, how much
// of the time went to worker requests and how much to everything around them, and the peak
// memory of the application process and of the worker.
//
// The worker is this program in relay mode, standing between the engine and the real worker: it
// passes each request line on and its reply line back, logs how long the worker took and the
// worker's peak memory (VmHWM) after every reply, and hands the real worker the fixture model
// folder. That keeps the engine's own model check (the manifest this program embeds, which in a
// release build is the real one) apart from the worker's (the fixture manifest of the test build).
//
// Usage: indexing_bench [--files N] [--worker <build/test/tavrine>] [--models <build/test/models>]
// By default the test build beside this program's build folder provides both.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/engine.hpp"
#include "app/runtime/loop.hpp"
#include "bench/pages.hpp"
#include "engine/store/db.hpp"
#include "engine/store/models.hpp"
#include "engine/store/vectors.hpp"
#include "engine/sys/files.hpp"

extern char** environ;

namespace {

using namespace tavrine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kWorkerVar = "TAVRINE_BENCH_WORKER";
constexpr const char* kModelsVar = "TAVRINE_BENCH_MODELS";
constexpr const char* kLogVar = "TAVRINE_BENCH_LOG";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// VmHWM of a process in KiB, or 0 when it cannot be read.
long peak_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// ---- relay mode ----

int relay() {
  const char* worker = std::getenv(kWorkerVar);
  const char* models = std::getenv(kModelsVar);
  const char* log = std::getenv(kLogVar);
  if (!worker || !models || !log) return 2;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(worker), const_cast<char*>("--inference-worker"), const_cast<char*>(models),
                  nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, worker, &actions, nullptr, argv, environ) != 0) return 2;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  FILE* to_worker = ::fdopen(in[1], "w");
  FILE* from_worker = ::fdopen(out[0], "r");
  FILE* logged = std::fopen(log, "a");
  std::string pid_text = std::to_string(pid);
  char* line = nullptr;
  size_t capacity = 0;
  int rc = 0;
  while (::getline(&line, &capacity, stdin) > 0) {
    auto start = Clock::now();
    std::fputs(line, to_worker);
    std::fflush(to_worker);
    if (::getline(&line, &capacity, from_worker) <= 0) {
      rc = 3;
      break;
    }
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    std::fputs(line, stdout);
    std::fflush(stdout);
    std::fprintf(logged, "%lld %ld\n", static_cast<long long>(took), peak_kib(pid_text));
    std::fflush(logged);
  }
  std::free(line);
  std::fclose(to_worker);
  int status;
  ::waitpid(pid, &status, 0);
  return rc;
}

// ---- screenshot-like pages ----

// A 1440x900 window: sidebar, heading, running text, a code block; light or dark.
bool write_page(const std::string& path, unsigned seed) {
  bench::PageSpec spec;
  spec.palette = seed % 4 == 3 ? bench::kDark : bench::kLight;
  spec.heading = "Report " + std::to_string(seed);
  spec.seed = seed;
  bench::Page page = bench::draw_page(spec);
  return bench::write_png(page.rgb, page.width, page.height, path);
}

// Draws the pages in a child process, so that its memory stays out of this process's peak.
bool make_pages(const std::string& folder, int count) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency() / 2); ++t)
      threads.emplace_back([&] {
        for (int i = next++; i < count; i = next++)
          if (!write_page(folder + "/shot-" + std::to_string(i) + ".png", unsigned(i))) ok = false;
      });
    for (auto& t : threads) t.join();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Args {
  int files = 300;
  std::string worker, models;
};

bool parse(int argc, char** argv, Args& a) {
  fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  a.worker = (build / "test" / "tavrine").string();
  a.models = (build / "test" / "models").string();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--files")
      a.files = std::atoi(argv[++i]);
    else if (arg == "--worker")
      a.worker = argv[++i];
    else if (arg == "--models")
      a.models = argv[++i];
    else
      return false;
  }
  return a.files > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--inference-worker") return relay();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Args args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr, "usage: indexing_bench [--files N] [--worker PATH] [--models DIR]\n");
    return 2;
  }
  if (!fs::is_regular_file(args.worker) || !fs::is_directory(args.models)) {
    std::fprintf(stderr, "No worker at %s or no models at %s: build the test configuration first.\n",
                 args.worker.c_str(), args.models.c_str());
    return 1;
  }

  char pattern[] = "/tmp/tavrine-indexing-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::string root = pattern, data = root + "/data", library = root + "/library", staged = root + "/staged";
  for (const auto& dir : {data + "/models", data + "/thumbnails", library, staged}) fs::create_directories(dir);

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  auto drawing = Clock::now();
  if (!make_pages(staged, args.files)) {
    std::fprintf(stderr, "Drawing the pages failed\n");
    return 1;
  }
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(staged)) bytes += e.file_size();
  std::printf("pages: %d of 1440x900 PNG, %.0f KiB on average, drawn in %.1f s\n", args.files,
              double(bytes) / 1024 / args.files, seconds_since(drawing));

  // The engine's model check reads the sizes of the manifest this program embeds; the relay gives
  // the real worker the fixture models.
  auto manifest = models::manifest();
  if (!manifest) return 1;
  for (const auto& file : manifest->files) {
    std::string path = data + "/models/" + file.id;
    std::ofstream(path).close();
    fs::resize_file(path, file.bytes);  // sparse: only the size is looked at
  }
  std::string log = root + "/worker.log";
  ::setenv(kWorkerVar, args.worker.c_str(), 1);
  ::setenv(kModelsVar, fs::absolute(args.models).c_str(), 1);
  ::setenv(kLogVar, log.c_str(), 1);

  auto db = Database::open(data);
  auto vectors = Vectors::open(data + "/embeddings.bin");
  if (!db || !vectors) {
    std::fprintf(stderr, "Opening the library failed\n");
    return 1;
  }
  if (!db->add_folder(library)) return 1;
  EngineOptions options;
  options.executable = fs::read_symlink("/proc/self/exe").string();
  auto engine = Engine::build(data, std::move(*db), std::move(*vectors), options);
  auto running = loop::start(engine);
  if (!running) return 1;
  // The first pass watches the folder; give it a moment before the files arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto start = Clock::now();
  for (int i = 0; i < args.files; ++i) {
    std::string name = "/shot-" + std::to_string(i) + ".png";
    fs::copy_file(staged + name, library + name);
  }
  double writing = seconds_since(start);
  double queued_at = 0;
  uint64_t indexed = 0;
  Status last;
  while (true) {
    auto s = engine->status();
    if (s) {
      last = *s;
      if (queued_at == 0 && s->pending + s->indexed >= uint64_t(args.files)) queued_at = seconds_since(start);
      indexed = s->indexed;
      if (s->indexed + s->failed >= uint64_t(args.files) && s->pending == 0) break;
    }
    if (seconds_since(start) > 3600) {
      std::fprintf(stderr, "Gave up after an hour with %llu indexed\n", (unsigned long long)indexed);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double total = seconds_since(start);
  long app_peak = peak_kib("self");
  loop::stop(*running);

  double worker_seconds = 0;
  long worker_peak = 0, requests = 0;
  {
    std::ifstream in(log);
    long long ns;
    long kib;
    while (in >> ns >> kib) {
      worker_seconds += double(ns) / 1e9;
      worker_peak = std::max(worker_peak, kib);
      ++requests;
    }
  }
  std::printf("written into the watched folder in %.2f s; all queued after %.2f s\n", writing, queued_at);
  std::printf("indexed: %llu, failed: %llu, in %.1f s: %.2f files/s\n", (unsigned long long)last.indexed,
              (unsigned long long)last.failed, total, double(last.indexed) / total);
  std::printf("worker requests: %ld, %.1f s in all, %.0f ms each on average\n", requests, worker_seconds,
              requests ? worker_seconds * 1000 / double(requests) : 0.0);
  // The rate the worker alone would allow: what the engine could reach if nothing else took time.
  std::printf("files per second: %.2f end to end, %.2f on the worker's own time\n", double(last.indexed) / total,
              worker_seconds > 0 ? double(last.indexed) / worker_seconds : 0.0);
  // A job waits up to 200 ms to see that its file holds still and its thumbnail is made, both
  // overlapped with the worker's time when the queue holds more; the loop pauses only when a pass
  // indexed nothing.
  std::printf("time outside worker requests: %.1f s, %.1f%% of the total (goal: at most 5%%)\n", total - worker_seconds,
              100 * (total - worker_seconds) / total);
  std::printf("peak memory: application %.1f MiB, worker %.1f MiB\n", double(app_peak) / 1024,
              double(worker_peak) / 1024);
  engine.reset();
  fs::remove_all(root);
  return last.indexed == uint64_t(args.files) ? 0 : 1;
}
