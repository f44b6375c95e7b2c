#pragma once
// The application's one shared state, and the client side of the inference workers.
//
// An Engine is built once at start-up and shared by reference with the background loop, the
// commands and the helper threads. Locks are taken in one order only: the scan lock, then one
// worker slot, then one read connection, then the database, then the vectors; any may be skipped.
// The two worker slots are never held together, nor the two read connections. The stored status
// may be locked under the scan lock but never together with the database, the vectors or a
// worker slot; a read connection may be locked under it.
//
// A worker is this same executable started with `--inference-worker <models>`; it reads one JSON
// request line on its standard input and answers one JSON line on its standard output. A slot's
// mutex is held for a whole exchange, its one retry included, so one request at most is in
// flight per worker and replies stay paired with their requests.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/media/library.hpp"
#include "engine/store/db.hpp"
#include "engine/store/vectors.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/types.hpp"

namespace tavrine {

// A value reachable only while its mutex is held: `auto db = engine.database.lock(); db->...`.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;

  Guarded() = default;
  explicit Guarded(T v) : value(std::move(v)) {}

  struct Lock {
    std::unique_lock<std::mutex> held;
    T* target;
    T* operator->() const { return target; }
    T& operator*() const { return *target; }
  };
  Lock lock() { return Lock{std::unique_lock<std::mutex>(mutex), &value}; }
};

// The unbounded channel of reply lines between a worker's reader thread and the Worker.
struct LineChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool sender_closed = false;  // the reader thread has ended
  bool receiver_gone = false;  // the Worker was dropped
};

// Waits for the next line until `deadline`. Fails with "timed out waiting on channel", or, once the
// channel is empty and its reader has ended, "channel is empty and sending half is closed".
Result<std::string> receive_line(LineChannel& channel, Instant deadline);

// One live inference worker process. Dropping it ends the process: killed unless already reaped,
// its input closed, then waited for.
struct Worker {
  pid_t pid = -1;
  bool reaped = false;
  int exit_status = 0;  // as waitpid reports it, once reaped
  files::Fd input;      // write end of the worker's standard input
  std::shared_ptr<LineChannel> replies;
  Instant last_use{};

  Worker() = default;
  Worker(Worker&& o) noexcept;
  Worker& operator=(Worker&& o) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Kills (unless reaped), closes the input, reaps (retrying interrupted waits) and lets the
  // receiver go. Safe to call twice.
  void end();
};

// A mutex over the worker of one role; empty means no process runs for that role.
struct WorkerSlot {
  std::mutex mutex;
  std::optional<Worker> worker;
  // Set when the worker must not serve another request (its settings changed) but the slot was
  // busy; the next request ends it and starts a fresh one.
  std::atomic<bool> outdated{false};
};

// Ends the slot's worker, waiting for the slot's lock.
void empty_slot(WorkerSlot& slot);
// Ends the slot's worker at once when the slot is free, or else has the next request end it first:
// for callers that must not wait behind a running request (a worker that never answers holds its
// slot until its reply times out).
void retire_worker(WorkerSlot& slot);
// Ends the slot's worker unless the slot is busy; answers whether the lock was taken. For callers
// that must not wait behind a running request (the exit handler).
bool try_empty_slot(WorkerSlot& slot);
// Ends the slot's worker when its last use lies more than `idle` before `now`, passing over a
// busy slot. Answers whether a worker was ended.
bool stop_idle_worker(WorkerSlot& slot, Instant now,
                      std::chrono::steady_clock::duration idle = std::chrono::seconds(300));

// What tests replace; the defaults are the running system's.
struct EngineOptions {
  // The program started as a worker; none means the running executable (/proc/self/exe).
  std::optional<std::string> executable;
  // How long one request waits for its reply line.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(120)};
  // The outside world: the clock and the waits of job processing, file facts (the data folder's
  // free space, a queued file's state, cloud-only files) and the battery.
  sys::Env env = sys::real_env();
};

inline constexpr std::string_view kDiskFull = "The disk is full. Indexing resumes when space is freed.";
// Below this much free space on the data folder's file system, indexing waits: a thumbnail, a
// page preview and the database's log must all fit.
inline constexpr uint64_t kDiskReserve = 64ull << 20;

inline constexpr std::string_view kIndexFailure = "Unable to index image; retry or check its permissions and format.";

// A first metadata reading of the job likely to come next, taken while the worker handled the
// one before it.
struct Precheck {
  std::string path;
  library::FileMeta meta;
  Instant at;
};

struct BatteryCheck {
  Instant at;
  bool on_battery = false;
};

// Which note the status message is. Whoever shows a note takes back its own only, so a note
// shown later by someone else stays.
enum class StatusNote {
  None,
  Download,             // the model download's progress or failure
  DiskFull,             // kDiskFull
  ShortcutUnavailable,  // the quick-search shortcut could not be had
};

// The part of the status the engine keeps; Engine::status computes the rest.
struct StoredStatus {
  std::string message;
  StatusNote note = StatusNote::None;
  float model_progress = 0;
  bool active = false;
};

// How far a PDF that gave way to other jobs got: its content and revision, its page count and the
// pages already committed, so that its next turn goes on from there.
struct PdfProgress {
  std::string hash;
  std::string revision;
  uint64_t pages = 0;
  uint64_t done = 0;
};

// Indexing waits while the disk is full, looking again after a growing pause. A job that ran out
// of space is given back to the queue without an attempt counted; if even that could not be
// written, it is given back when space returns.
struct DiskFull {
  Instant next_look;
  std::chrono::seconds pause{0};
  std::optional<std::string> parked;  // the job still marked running
};

// A connection of its own to the library for reads, opened on first use. The library is in WAL
// mode, so its readers never wait for the writing connection, nor it for them.
struct ReadConnection {
  std::mutex mutex;
  std::optional<Database> db;
};

// A locked read connection: `auto db = TRY(engine.read(engine.reading)); db->...`.
struct ReadLock {
  std::unique_lock<std::mutex> held;
  Database* target;
  Database* operator->() const { return target; }
  Database& operator*() const { return *target; }
};

struct Engine {
  // Keeps a folder scan, a job, the clearing of local data and an update's install apart. Take it
  // through `take_scan`, except on the background loop's thread.
  std::mutex scan;
  // How many wait in `take_scan`: a job that holds the scan lock gives way to them at its next
  // page, and the background loop lets them in before it claims the next job.
  std::atomic<uint32_t> scan_waiting{0};
  // The writing connection. What a command does under its lock is short: searches and the reads
  // of the status and of commands answered at once use the read connections below.
  Guarded<Database> database;
  // The searches' connection, which keeps what searches keep between queries, and a second one
  // that serves a search while another holds the first: one search never waits for another.
  ReadConnection searching;
  ReadConnection searching_beside;
  // The connection of the status and of the other commands that only read.
  ReadConnection reading;
  Guarded<Vectors> vectors;
  WorkerSlot index_slot;  // the worker of WorkerRole::Index
  WorkerSlot query_slot;  // the worker of WorkerRole::Query
  Guarded<StoredStatus> stored_status;
  const std::string data;                      // the application data folder
  std::atomic<uint64_t> thumbnail_commits{0};  // image commits since the last cache eviction
  std::atomic<bool> downloading{false};
  std::atomic<bool> stopping{false};
  // The region capture waiting in the editor: its file's path, none when no capture waits.
  Guarded<std::optional<std::string>> pending_capture;

  EngineOptions options;
  // What opens a read connection without the writing one's lock: the library's folder and lock.
  const std::string library_root;
  const std::shared_ptr<LockFile> library_lock;
  // Held under the scan lock: the next job's first stability reading.
  std::optional<Precheck> precheck;
  // The last battery check; read again after a minute.
  Guarded<std::optional<BatteryCheck>> battery;
  // Set while indexing waits for disk space; touched only under the scan lock.
  std::optional<DiskFull> disk_full;
  // The PDFs that gave way to other jobs, by path; touched only under the scan lock.
  std::map<std::string, PdfProgress> pdf_progress;

  Engine(std::string data_folder, Database db, Vectors vecs, EngineOptions opts = {});
  // The one shared instance. Also sets the broken-pipe signal to be ignored, so writing to a
  // worker that has died fails with an error instead of ending the application.
  static std::shared_ptr<Engine> build(std::string data_folder, Database db, Vectors vecs, EngineOptions opts = {});

  std::string models_dir() const;

  // The scan lock, taken as someone other than the background loop: a PDF being indexed gives way
  // at its next page rather than at its end, so the wait is a page's at most.
  std::unique_lock<std::mutex> take_scan();

  // The read connection locked, opened first when it is not open yet.
  Result<ReadLock> read(ReadConnection& connection);
  // A searches' connection locked: the first one unless a search holds it, else the second.
  Result<ReadLock> read_for_search();

  // ---- worker client ----
  // One exchange on the slot, tried twice: a failure empties the slot, so the second try starts a
  // fresh worker. The error is the second try's.
  Result<WorkerResponse> request_in(WorkerSlot& slot, WorkerRole role, WorkerRequest request);
  // One try on a locked slot's content; starts a worker when there is none and empties the slot
  // when the exchange fails.
  Result<WorkerResponse> attempt(std::optional<Worker>& worker, WorkerRole role, const WorkerRequest& request);

  // ---- jobs ----
  // Takes and indexes at most one job. True when a job was taken, whatever became of it.
  Result<bool> index_one();
  // Counts one image commit; every 201st trims the thumbnail cache to `limit_mb`.
  Result<void> maybe_evict(uint64_t limit_mb);
  // Whether the computer runs on battery, checked at most once a minute.
  bool on_battery();
  // Whether there is room to index: false while the disk is full, looking again when the pause
  // since the last look is over; the status message says so meanwhile.
  bool room_to_index();
  // Enters (or stays in) the full-disk state after a job ran out of space.
  void disk_ran_full();

  // ---- status and rescans ----
  Result<Status> status();
  // Shows `message` in the status as the note `note`, in place of any other.
  void show_note(StatusNote note, std::string_view message);
  // Clears the status message when it is still the note `note`.
  void clear_note(StatusNote note);
  // Rescans every library folder through a second connection, queuing with `priority`.
  Result<void> reconcile(JobPriority priority);

  // Starts the indexing worker in the background so that the first recognition does not wait for
  // it; nothing when a warm-up is still under way or no thread can be had.
  void warm_index_worker();

  void sleep(std::chrono::milliseconds d) const;
  Instant now() const { return options.env.now(); }

  // The background warm-up. Declared last, so it is destroyed first: the engine waits for it while
  // everything it uses still stands, and no thread of ours runs on into the process's exit.
  std::mutex warming_guard;
  std::atomic<bool> warming_done{true};
  std::jthread warming;
  // Reads what searches keep on the searches' connection at start, so that the first search does
  // not read the whole library; destroyed first of all, which stops the reading and waits for it.
  // Until it is done, a search waits for the first connection rather than read everything again
  // on the second.
  std::atomic<bool> searches_warmed{false};
  std::jthread search_warming;
};

}  // namespace tavrine
