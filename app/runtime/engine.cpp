// The Engine record and the worker client: starting a worker process, one request and its reply,
// the reader thread that turns the worker's output into lines, and ending a worker.
#include "app/runtime/engine.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/sys/process.hpp"
#include "engine/text/languages.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

constexpr std::string_view kMovedAway = "Tavrine was moved while running. Quit and reopen Tavrine from Applications.";
constexpr std::string_view kReplaced =
    "Tavrine was moved or updated while running. Quit and reopen Tavrine from Applications to restore "
    "search.";
constexpr std::string_view kCannotStart =
    "Unable to start local search. Quit and reopen Tavrine from its installed location.";

// The path of the program to start as a worker.
Result<std::string> worker_program(const EngineOptions& options) {
  if (options.executable) return *options.executable;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(wrap(os_error(ec.value()), std::string(kMovedAway)));
  return exe.string();
}

// Starts `program --inference-worker <models>` with only its standard streams open: input and
// output on pipes, errors to the null device; the worker's own variables set in its environment
// (replacing inherited ones).
Result<process::Child> start_process(const std::string& program, const std::string& models, WorkerRole role,
                                     const std::string& languages) {
  process::Spec spec;
  spec.program = program;
  spec.args = {"--inference-worker", models};
  // Tesseract's OpenMP threads fight the worker's other threads; one recognition thread is faster.
  spec.env = process::environment_with({{"TAVRINE_OCR_LANGUAGES", languages},
                                        {"TAVRINE_WORKER_ROLE", std::string(role_name(role))},
                                        {"OMP_THREAD_LIMIT", "1"}});
  spec.input = process::Stream::Pipe;
  spec.output = process::Stream::Pipe;
  return process::spawn(spec);
}

// Sends one line; false when the Worker has gone.
bool send_line(LineChannel& channel, std::string line) {
  std::lock_guard lock(channel.mutex);
  if (channel.receiver_gone) return false;
  channel.lines.push_back(std::move(line));
  channel.ready.notify_one();
  return true;
}

// The reader thread: the worker's output cut into lines, until end of file, a read error, a line
// that is not UTF-8, or a Worker that no longer listens.
void read_lines(files::Fd output, std::shared_ptr<LineChannel> channel) {
  std::string pending;
  char buffer[8192];
  bool listening = true;
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!unicode::valid_utf8(line)) return false;
    return send_line(*channel, std::move(line));
  };
  while (listening) {
    ssize_t n = ::read(output.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !pending.empty()) deliver(std::move(pending));
      break;
    }
    size_t start = 0;
    std::string_view chunk(buffer, size_t(n));
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      pending.append(chunk.substr(start, nl - start));
      start = nl + 1;
      if (!deliver(std::exchange(pending, {}))) {
        listening = false;
        break;
      }
    }
    if (listening) pending.append(chunk.substr(start));
  }
  output = files::Fd();
  std::lock_guard lock(channel->mutex);
  channel->sender_closed = true;
  channel->ready.notify_all();
}

// Starts a worker of `role` for `engine`: program checks, settings, languages, process, reader.
Result<Worker> start_worker(Engine& engine, WorkerRole role) {
  std::string program = TRY(worker_program(engine.options));
  sys::Stat st = engine.options.env.stat(program);
  if (!st || !S_ISREG(st->st_mode)) return fail(std::string(kReplaced));

  Settings settings = TRY(TRY(engine.read(engine.reading))->settings());
  std::string languages;
  for (const std::string& tag : ocr::active_languages(settings.ocr_languages, engine.options.env)) {
    if (!languages.empty()) languages += ',';
    languages += tag;
  }

  auto started = start_process(program, engine.models_dir(), role, languages);
  if (!started) return fail(wrap(std::move(started).error(), std::string(kCannotStart)));

  Worker w;
  w.pid = started->pid;
  w.input = std::move(started->input);
  w.replies = std::make_shared<LineChannel>();
  std::thread(read_lines, std::move(started->output), w.replies).detach();
  w.last_use = engine.now();
  return w;
}

// One request and its reply on a running worker.
Result<WorkerResponse> exchange(Engine& engine, Worker& worker, const WorkerRequest& request) {
  std::string line = to_json(request);
  line += '\n';
  TRY(files::write_all(worker.input.fd, line.data(), line.size()));
  Instant deadline = MonoClock::now() + engine.options.reply_timeout;
  std::string reply = TRY(receive_line(*worker.replies, deadline));
  WorkerResponse response = TRY(read_text<WorkerResponse>(reply));
  if (response.error) return fail(response.error_kind.value_or(ErrorKind::Other), *response.error);
  worker.last_use = engine.now();
  return response;
}

}  // namespace

Result<std::string> receive_line(LineChannel& channel, Instant deadline) {
  std::unique_lock lock(channel.mutex);
  channel.ready.wait_until(lock, deadline, [&] { return !channel.lines.empty() || channel.sender_closed; });
  if (!channel.lines.empty()) {
    std::string line = std::move(channel.lines.front());
    channel.lines.pop_front();
    return line;
  }
  if (channel.sender_closed) return fail("channel is empty and sending half is closed");
  return fail("timed out waiting on channel");
}

// ---- Worker ----

Worker::Worker(Worker&& o) noexcept
    : pid(std::exchange(o.pid, -1)),
      reaped(std::exchange(o.reaped, true)),
      exit_status(o.exit_status),
      input(std::move(o.input)),
      replies(std::move(o.replies)),
      last_use(o.last_use) {}

Worker& Worker::operator=(Worker&& o) noexcept {
  if (this != &o) {
    end();
    pid = std::exchange(o.pid, -1);
    reaped = std::exchange(o.reaped, true);
    exit_status = o.exit_status;
    input = std::move(o.input);
    replies = std::move(o.replies);
    last_use = o.last_use;
  }
  return *this;
}

Worker::~Worker() { end(); }

void Worker::end() {
  // Killing a child that has exited but was not reaped is harmless: its pid stays reserved
  // until the wait below.
  if (pid > 0 && !reaped) ::kill(pid, SIGKILL);
  input = files::Fd();
  if (pid > 0 && !reaped) {
    exit_status = process::reap(pid);
    reaped = true;
  }
  if (replies) {
    std::lock_guard lock(replies->mutex);
    replies->receiver_gone = true;
    replies->lines.clear();
  }
  replies.reset();
}

void empty_slot(WorkerSlot& slot) {
  std::optional<Worker> gone;
  std::lock_guard lock(slot.mutex);
  gone.swap(slot.worker);
}

void retire_worker(WorkerSlot& slot) {
  slot.outdated = true;
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  slot.outdated = false;
  slot.worker.reset();
}

bool try_empty_slot(WorkerSlot& slot) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  slot.worker.reset();
  return true;
}

bool stop_idle_worker(WorkerSlot& slot, Instant now, std::chrono::steady_clock::duration idle) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !slot.worker) return false;
  if (now - slot.worker->last_use <= idle) return false;
  slot.worker.reset();
  return true;
}

// ---- Engine ----

Engine::Engine(std::string data_folder, Database db, Vectors vecs, EngineOptions opts)
    : database(std::move(db)),
      vectors(std::move(vecs)),
      data(std::move(data_folder)),
      options(std::move(opts)),
      library_root(database.value.root),
      library_lock(database.value.lock) {}

std::shared_ptr<Engine> Engine::build(std::string data_folder, Database db, Vectors vecs, EngineOptions opts) {
  ::signal(SIGPIPE, SIG_IGN);
  auto engine = std::make_shared<Engine>(std::move(data_folder), std::move(db), std::move(vecs), std::move(opts));
  try {
    engine->search_warming = std::jthread([raw = engine.get()](std::stop_token stop) {
      // A failure here only leaves the reading to the first search, which reports it.
      auto searching = raw->read(raw->searching);
      if (searching) (void)(*searching)->warm_searches(stop);
      raw->searches_warmed = true;
    });
  } catch (const std::system_error&) {
    // Without a thread the first search reads what it needs itself.
    engine->searches_warmed = true;
  }
  return engine;
}

std::string Engine::models_dir() const { return files::join(data, "models"); }

std::unique_lock<std::mutex> Engine::take_scan() {
  scan_waiting.fetch_add(1);
  std::unique_lock held(scan);
  scan_waiting.fetch_sub(1);
  scan_waiting.notify_all();
  return held;
}

void Engine::sleep(std::chrono::milliseconds d) const { options.env.sleep(d); }

Result<ReadLock> Engine::read(ReadConnection& connection) {
  std::unique_lock held(connection.mutex);
  if (!connection.db) connection.db = TRY(Database::another(library_root, library_lock));
  return ReadLock{std::move(held), &*connection.db};
}

Result<ReadLock> Engine::read_for_search() {
  std::unique_lock held(searching.mutex, std::try_to_lock);
  if (!held.owns_lock()) {
    if (searches_warmed) return read(searching_beside);
    held.lock();
  }
  if (!searching.db) searching.db = TRY(Database::another(library_root, library_lock));
  return ReadLock{std::move(held), &*searching.db};
}

Result<WorkerResponse> Engine::request_in(WorkerSlot& slot, WorkerRole role, WorkerRequest request) {
  std::lock_guard lock(slot.mutex);
  // A worker retired while the slot was busy ends before it serves anything more.
  if (slot.outdated.exchange(false)) slot.worker.reset();
  auto first = attempt(slot.worker, role, request);
  if (first) return first;
  return attempt(slot.worker, role, request);
}

Result<WorkerResponse> Engine::attempt(std::optional<Worker>& worker, WorkerRole role, const WorkerRequest& request) {
  if (!worker) worker.emplace(TRY(start_worker(*this, role)));
  auto response = exchange(*this, *worker, request);
  if (!response) worker.reset();
  return response;
}

void Engine::warm_index_worker() {
  std::lock_guard lock(warming_guard);
  if (!warming_done) return;
  if (warming.joinable()) warming.join();
  warming_done = false;
  try {
    warming = std::jthread([this] {
      (void)request_in(index_slot, WorkerRole::Index, WorkerRequest{request::Warm{}});
      warming_done = true;
    });
  } catch (const std::system_error&) {
    // A worker that is not warm only makes the first recognition slower.
    warming_done = true;
  }
}

}  // namespace tavrine
