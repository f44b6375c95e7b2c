#pragma once
// The command handler: the one entry through which the pages reach native code. The shell hands it
// each call (command name, body, headers, the calling window's label and the page's origin); the
// handler matches the name, reads the arguments, runs the command at once on the calling thread
// (the main thread) or as a task of its run time with the blocking work on its blocking pool, and
// answers exactly once: JSON text, raw bytes, or an error text.
//
// Commands read their arguments one after the other; the first failure is the answer, before any
// of the command's own work. The window label and the origin come from the shell, never from the
// body, so a page cannot claim to be another window.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "app/commands/pool.hpp"
#include "app/commands/shell.hpp"
#include "app/runtime/engine.hpp"
#include "app/runtime/updates.hpp"
#include "engine/media/images.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"
#include "engine/text/json.hpp"
#include "engine/text/languages.hpp"
#include "engine/text/types.hpp"

namespace tavrine::commands {

// ---- calls and answers ----

struct JsonBody {
  std::string text;  // one JSON value; for every command but two, an object of named arguments
};
struct RawBody {
  std::string bytes;
};
using Body = std::variant<JsonBody, RawBody>;

struct Header {
  std::string name;
  std::string value;
};

struct Call {
  std::string command;
  Body body = JsonBody{"{}"};
  std::vector<Header> headers;
  std::string window;               // the calling window's label, as the shell knows it
  std::string origin{kPageOrigin};  // the calling page's origin, as the shell knows it
};

struct JsonAnswer {
  std::string text;
};
struct BytesAnswer {
  std::string bytes;
};
struct ErrorAnswer {
  std::string text;
};
using Answer = std::variant<JsonAnswer, BytesAnswer, ErrorAnswer>;
using Respond = std::function<void(Answer)>;

// ---- the handler ----

// The blocking body of `download_models`: fetches the model files, reporting progress, and clears
// `engine.downloading` at its end; the error's outermost message is the text the page shows.
using ModelDownload = std::function<Result<void>(Engine& engine, const Shell& shell)>;

struct HandlerOptions {
  // The outside world: environment variables (HOME, XDG_CONFIG_HOME), the user's pictures folder,
  // file facts and the local time a saved capture is named after.
  sys::Env env = sys::real_env();
  // The origins whose calls are accepted.
  std::vector<std::string> page_origins{std::string(kPageOrigin)};
  ModelDownload download;  // empty: the download of the embedded manifest's files
  // The updater's endpoint, key, certificate authorities and installation.
  updates::Config updates{};
  size_t runtime_threads = 2;
  size_t blocking_threads = 8;
};

struct Handler {
  Shell shell;
  HandlerOptions options;

  std::mutex state_mutex;
  std::shared_ptr<Engine> engine;  // none until registered
  // The update waiting to be installed and whether an install runs; shared with the update task.
  std::shared_ptr<updates::State> update_state = std::make_shared<updates::State>();

  // The number of the latest search of each search window: [1] for the window "quick", [0] for
  // every other window.
  std::array<std::atomic<uint64_t>, 2> search_generation{};

  // Asynchronous calls not answered yet; dropping the handler waits for them.
  std::mutex flight_mutex;
  std::condition_variable flight_done;
  size_t in_flight = 0;

  ThreadPool blocking;
  // One queue per worker slot, each with one thread: a command's wait for a worker's reply takes
  // that thread, never one of the blocking pool's, so requests for a worker that does not answer
  // line up there without a thread each and hold up no other kind of work.
  ThreadPool query_waits;
  ThreadPool index_waits;
  ThreadPool runtime;

  Handler(Shell s, HandlerOptions o = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
};

// Registers the shared engine once; commands that need it answer an error before that.
void manage(Handler& handler, std::shared_ptr<Engine> engine);

// Handles one call. A synchronous command has answered when this returns; an asynchronous one
// answers later from another thread. `respond` is called exactly once.
void invoke(Handler& handler, Call call, Respond respond);

// Handles one call and waits for its answer (tests and the harness).
Answer invoke_and_wait(Handler& handler, Call call);

// The 51 command names of the surface.
bool known_command(std::string_view name);
// The same names in table order (the page's bridge test compares its own map with them).
std::vector<std::string_view> command_names();

// ---- what command bodies share ----

// A call after its body was read, as the command bodies see it.
struct Request {
  std::string command;
  std::optional<json::Value> json;  // none for a raw body
  std::string raw;
  std::vector<Header> headers;
  std::string window;
};

// The text the page receives for an error: its outermost sentence.
std::string err(const Error& e);

// "invalid args `{key}` for command `{command}`: {reason}"
Error argument_error(const Request& r, std::string_view key, std::string_view reason);

Result<int64_t> arg_i64(const Request& r, std::string_view key);
Result<bool> arg_bool(const Request& r, std::string_view key);
Result<std::string> arg_string(const Request& r, std::string_view key);
// Absent or null: none.
Result<std::optional<std::string>> arg_optional_string(const Request& r, std::string_view key);
Result<std::vector<std::string>> arg_strings(const Request& r, std::string_view key);
Result<std::vector<int64_t>> arg_i64s(const Request& r, std::string_view key);
// Any JSON value; absent and null are both none.
Result<std::optional<json::Value>> arg_any(const Request& r, std::string_view key);
Result<SearchRequest> arg_search_request(const Request& r, std::string_view key);
Result<Settings> arg_settings(const Request& r, std::string_view key);

// The registered engine, or the shell's error naming the parameter `state` and the command.
Result<std::shared_ptr<Engine>> state(Handler& h, const Request& r);

// Grants each item's thumbnail to the asset protocol, in order, skipping grants that fail.
void allow(const Shell& shell, const std::vector<SearchItem>& items);

// Emits an event without a payload.
Result<void> emit(const Shell& shell, std::string_view name);

// The JSON answer of a value, or the error text of a failure.
template <class T>
Answer answer_of(const Result<T>& r);

// What an asynchronous command reads before its blocking part: the engine, the arguments and
// whatever else it takes from the call, in the order the blocking part receives them.
template <class... A>
using Args = Result<std::tuple<A...>>;

// The one form of an asynchronous command. `read` runs at once on the run time: it reads the
// engine and the arguments one after the other and makes the checks that need no blocking work;
// its first failure is the answer, before anything is queued. `work` then runs on the blocking
// pool with the values read as its parameters, and `then` turns its result into the answer on the
// run time (by default the JSON answer of the value, or the error text). When `work` or `then` ends
// with an exception instead of returning, the call answers the failed-task text.
template <class T, class Read, class Work>
void async_command(Handler& h, Respond respond, Read read, Work work,
                   std::function<Answer(Result<T>)> then = answer_of<T>);

// Runs `work` on the blocking pool and then `then` with its result on the run time; the second
// half of `async_command`.
template <class T>
void on_blocking(Handler& h, Respond respond, std::function<Result<T>()> work, std::function<Answer(Result<T>)> then);

// Runs `wait` on the queue of the worker of `role`: a request to that worker, and nothing slow
// besides. Its value then goes to `work` on the blocking pool and `work`'s result to `then` on the
// run time, as in `on_blocking`.
template <class W, class T>
void on_worker(Handler& h, WorkerRole role, Respond respond, std::function<W()> wait, std::function<Result<T>(W)> work,
               std::function<Answer(Result<T>)> then);

// The queue of the worker of `role`.
ThreadPool& worker_queue(Handler& h, WorkerRole role);

// The failed-task text for a blocking part that ended with an exception.
std::string failed_task(std::string_view what);

// Runs `work`; none when it ended with an exception instead of returning, whose failed-task text
// is then in `failure`.
template <class F>
auto guarded(F& work, std::string& failure) -> std::optional<decltype(work())>;

// A JSON array of numbers, or of records written by their `put`.
template <class T>
std::string json_array(const std::vector<T>& items);

// ---- command bodies, one file per family ----

using Sync = Result<std::string> (*)(Handler& h, const Request& r);
using Async = void (*)(Handler& h, Request r, Respond respond);

// status_cmds.cpp: the library's state
Result<std::string> status(Handler& h, const Request& r);
Result<std::string> settings(Handler& h, const Request& r);
Result<std::string> folders(Handler& h, const Request& r);
Result<std::string> screenshots_folder(Handler& h, const Request& r);

// collection_cmds.cpp
Result<std::string> create_collection(Handler& h, const Request& r);
Result<std::string> rename_collection(Handler& h, const Request& r);
Result<std::string> delete_collection(Handler& h, const Request& r);
Result<std::string> collections(Handler& h, const Request& r);
Result<std::string> collections_of(Handler& h, const Request& r);
Result<std::string> collect(Handler& h, const Request& r);
Result<std::string> uncollect(Handler& h, const Request& r);

// favorite_cmds.cpp
Result<std::string> set_favorite(Handler& h, const Request& r);

// quick_cmds.cpp: the quick-search window
Result<std::string> open_quick_search(Handler& h, const Request& r);
Result<std::string> dismiss_quick_search(Handler& h, const Request& r);
Result<std::string> resize_quick_search(Handler& h, const Request& r);

// search_cmd.cpp
void search(Handler& h, Request r, Respond respond);

// maintenance_cmds.cpp
void add_folder(Handler& h, Request r, Respond respond);
Result<std::string> remove_folder(Handler& h, const Request& r);
void reindex_text(Handler& h, Request r, Respond respond);
void clear_local_data(Handler& h, Request r, Respond respond);
Result<std::string> retry_failed(Handler& h, const Request& r);
void complete_onboarding(Handler& h, Request r, Respond respond);
void ocr_languages(Handler& h, Request r, Respond respond);
void download_models(Handler& h, Request r, Respond respond);

// browse_cmds.cpp: browsing and tidy-up
Result<std::string> preview(Handler& h, const Request& r);
Result<std::string> set_tags(Handler& h, const Request& r);
Result<std::string> facets(Handler& h, const Request& r);
Result<std::string> cleanup(Handler& h, const Request& r);
Result<std::string> duplicates(Handler& h, const Request& r);

// bulk_cmds.cpp
void bulk(Handler& h, Request r, Respond respond);

// update_cmds.cpp
void check_updates(Handler& h, Request r, Respond respond);
void install_update(Handler& h, Request r, Respond respond);
void install_ready(Handler& h, Request r, Respond respond);
Result<std::string> update_state(Handler& h, const Request& r);
// The application as the update code sees it: the handler's updater settings, the shell's events
// and notifications, and the registered Engine.
updates::App update_app(Handler& h);

// settings_cmds.cpp: settings and shell commands
Result<std::string> save_settings(Handler& h, const Request& r);
Result<std::string> shortcut_status(Handler& h, const Request& r);
Result<std::string> open_url(Handler& h, const Request& r);
Result<std::string> app_version(Handler& h, const Request& r);
Result<std::string> quit(Handler& h, const Request& r);

// item_cmds.cpp: item actions and drags
void image_action(Handler& h, Request r, Respond respond);
void drag_image(Handler& h, Request r, Respond respond);
void last_screenshot_action(Handler& h, Request r, Respond respond);
// The largest size within box x box with the proportions kept, each side rounded, at least 1.
std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t box);
// A drag preview: the image scaled to fit box x box as PNG, or the application icon when the
// image cannot be read.
Result<std::string> drag_preview(const std::string& image, uint32_t box);
// Begins the drag of `path` from the window on the main thread and waits until it has begun (or
// failed to); "receiving on a closed channel" when the main thread drops the job. Blocking pool.
Result<void> drag_and_wait(Handler& h, const std::string& window, const std::string& path, std::string png);

// capture_cmds.cpp: the capture editor
Result<std::string> pending_capture(Handler& h, const Request& r);
void capture_image(Handler& h, Request r, Respond respond);
Result<std::string> capture_location(Handler& h, const Request& r);
Result<std::string> capture_region(Handler& h, const Request& r);
Result<std::string> reveal_capture(Handler& h, const Request& r);
Result<std::string> close_editor(Handler& h, const Request& r);
void drag_capture(Handler& h, Request r, Respond respond);
void capture_text(Handler& h, Request r, Respond respond);
void save_capture(Handler& h, Request r, Respond respond);

// ---- template definitions ----

template <class T>
Answer answer_of(const Result<T>& r) {
  if (!r) return ErrorAnswer{err(r.error())};
  if constexpr (std::is_void_v<T>) {
    return JsonAnswer{"null"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return JsonAnswer{*r};  // already JSON text
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::string out;
    json::put(out, *r);
    return JsonAnswer{std::move(out)};
  } else {
    return JsonAnswer{to_json(*r)};
  }
}

template <class T>
std::string json_array(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    if constexpr (std::is_arithmetic_v<T>)
      json::put(out, items[k]);
    else
      put(out, items[k]);
  }
  return out + "]";
}

template <class F>
auto guarded(F& work, std::string& failure) -> std::optional<decltype(work())> {
  try {
    return std::optional<decltype(work())>(work());
  } catch (const std::exception& e) {
    failure = failed_task(e.what());
  } catch (...) {
    failure = failed_task("unknown exception");
  }
  return std::nullopt;
}

template <class T>
void on_blocking(Handler& h, Respond respond, std::function<Result<T>()> work, std::function<Answer(Result<T>)> then) {
  post(h.blocking, [&h, respond = std::move(respond), work = std::move(work), then = std::move(then)]() mutable {
    std::string failure;
    std::optional<Result<T>> outcome = guarded(work, failure);
    post(h.runtime, [respond = std::move(respond), then = std::move(then), outcome = std::move(outcome),
                     failure = std::move(failure)]() mutable {
      if (!outcome) return respond(ErrorAnswer{failure});
      auto answering = [&] { return then(std::move(*outcome)); };
      std::optional<Answer> answer = guarded(answering, failure);
      respond(answer ? std::move(*answer) : ErrorAnswer{failure});
    });
  });
}

template <class W, class T>
void on_worker(Handler& h, WorkerRole role, Respond respond, std::function<W()> wait, std::function<Result<T>(W)> work,
               std::function<Answer(Result<T>)> then) {
  post(worker_queue(h, role), [&h, respond = std::move(respond), wait = std::move(wait), work = std::move(work),
                               then = std::move(then)]() mutable {
    std::string failure;
    std::optional<W> waited = guarded(wait, failure);
    if (!waited) return post(h.runtime, [respond = std::move(respond), failure] { respond(ErrorAnswer{failure}); });
    on_blocking<T>(
        h, std::move(respond),
        [work = std::move(work), waited = std::move(*waited)]() mutable { return work(std::move(waited)); },
        std::move(then));
  });
}

template <class T, class Read, class Work>
void async_command(Handler& h, Respond respond, Read read, Work work, std::function<Answer(Result<T>)> then) {
  auto values = read();
  if (!values) return respond(ErrorAnswer{err(values.error())});
  on_blocking<T>(
      h, std::move(respond),
      [work = std::move(work), values = *std::move(values)]() mutable -> Result<T> {
        return std::apply(work, std::move(values));
      },
      std::move(then));
}

}  // namespace tavrine::commands
