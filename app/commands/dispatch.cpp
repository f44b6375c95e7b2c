// The command handler: the command table, dispatch by name, the sender rule, argument reading, the
// two execution forms, error texts and asset grants. The commands themselves live in one file per
// family (`*_cmds.cpp`).
#include "app/commands/dispatch.hpp"

#include <array>
#include <future>

namespace tavrine::commands {

namespace {

// ---- the command table ----

struct Entry {
  std::string_view name;
  // Each table row sets exactly one of sync and async. invoke tests sync alone and otherwise calls
  // async without a check, so a row with neither would call a null pointer.
  Sync sync = nullptr;
  Async async = nullptr;
};

// An asynchronous command passes nullptr in the second place to reach the third. Names must be 4
// to 22 characters long, from "quit" to "last_screenshot_action", because known_command refuses
// other lengths before it looks here.
constexpr std::array kCommands = {
    Entry{"status", status},
    Entry{"settings", settings},
    Entry{"folders", folders},
    Entry{"screenshots_folder", screenshots_folder},
    Entry{"uncollect", uncollect},
    Entry{"set_favorite", set_favorite},
    Entry{"create_collection", create_collection},
    Entry{"quit", quit},
    Entry{"dismiss_quick_search", dismiss_quick_search},
    Entry{"resize_quick_search", resize_quick_search},
    Entry{"search", nullptr, search},
    Entry{"add_folder", nullptr, add_folder},
    Entry{"remove_folder", remove_folder},
    Entry{"reindex_text", nullptr, reindex_text},
    Entry{"clear_local_data", nullptr, clear_local_data},
    Entry{"retry_failed", retry_failed},
    Entry{"complete_onboarding", nullptr, complete_onboarding},
    Entry{"ocr_languages", nullptr, ocr_languages},
    Entry{"download_models", nullptr, download_models},
    Entry{"preview", preview},
    Entry{"set_tags", set_tags},
    Entry{"collect", collect},
    Entry{"collections", collections},
    Entry{"collections_of", collections_of},
    Entry{"delete_collection", delete_collection},
    Entry{"rename_collection", rename_collection},
    Entry{"facets", facets},
    Entry{"cleanup", cleanup},
    Entry{"duplicates", duplicates},
    Entry{"bulk", nullptr, bulk},
    Entry{"check_updates", nullptr, check_updates},
    Entry{"install_update", nullptr, install_update},
    Entry{"install_ready", nullptr, install_ready},
    Entry{"update_state", update_state},
    Entry{"save_settings", save_settings},
    Entry{"shortcut_status", shortcut_status},
    Entry{"open_quick_search", open_quick_search},
    Entry{"open_url", open_url},
    Entry{"app_version", app_version},
    Entry{"image_action", nullptr, image_action},
    Entry{"drag_image", nullptr, drag_image},
    Entry{"last_screenshot_action", nullptr, last_screenshot_action},
    Entry{"pending_capture", pending_capture},
    Entry{"capture_image", nullptr, capture_image},
    Entry{"capture_location", capture_location},
    Entry{"capture_region", capture_region},
    Entry{"reveal_capture", reveal_capture},
    Entry{"close_editor", close_editor},
    Entry{"capture_text", nullptr, capture_text},
    Entry{"save_capture", nullptr, save_capture},
    Entry{"drag_capture", nullptr, drag_capture},
};

// The pointer leads into the constant table, so invoke can hand it to a task that runs later.
const Entry* find_command(std::string_view name) {
  for (const Entry& e : kCommands)
    if (e.name == name) return &e;
  return nullptr;
}

// Notifies while still holding the mutex: the waiting destructor needs that mutex to see the zero,
// so it cannot destroy the condition variable during the notification.
void finish_flight(Handler& h) {
  std::lock_guard lock(h.flight_mutex);
  if (--h.in_flight == 0) h.flight_done.notify_all();
}

// The body as the commands read it; a JSON body that does not parse is the call's error.
Result<Request> read_call(Call& call) {
  Request r;
  r.command = std::move(call.command);
  r.headers = std::move(call.headers);
  r.window = std::move(call.window);
  // For a raw body r.json stays empty, and that is how member later recognises a bytes payload.
  // The call's fields are moved out, so callers must not read them afterwards.
  if (auto* raw = std::get_if<RawBody>(&call.body)) {
    r.raw = std::move(raw->bytes);
  } else {
    r.json = TRY(json::parse(std::get<JsonBody>(call.body).text));
  }
  return r;
}

// ---- argument reading ----

// The member named `key`, none when absent; a raw body fails for every key.
Result<const json::Value*> member(const Request& r, std::string_view key) {
  if (!r.json)
    return fail(argument_error(r, key,
                               "command " + r.command + " expected a value for key " + std::string(key) +
                                   " but the IPC call used a bytes payload"));
  // JSON that is not an object counts as having no members: with the body 5, a required argument
  // is reported as missing and an optional one reads as none.
  if (r.json->type != json::Type::Object) return nullptr;
  return json::find(*r.json, key);
}

// Shared path of the required arguments: finds the member, lets `read` convert it, and rewraps a
// conversion error so that it names the key and the command. A member that is present but null is
// not missing here; it goes to `read`, which decides.
template <class F>
auto required(const Request& r, std::string_view key, F&& read) -> decltype(read(std::declval<const json::Value&>())) {
  const json::Value* v = TRY(member(r, key));
  if (!v) return fail(argument_error(r, key, "command " + r.command + " missing required key " + std::string(key)));
  auto value = read(*v);
  if (!value) return fail(argument_error(r, key, err_text(value.error())));
  return value;
}

const json::Reader kReader{};

}  // namespace

// ---- the handler ----

Handler::Handler(Shell s, HandlerOptions o)
    : shell(std::move(s)),
      options(std::move(o)),
      blocking(options.blocking_threads),
      query_waits(1),
      index_waits(1),
      runtime(options.runtime_threads) {}

// Queued tasks and pending answers hold a reference to this handler, so the body waits for the
// count to reach zero before any pool or other member is destroyed. An asynchronous command that
// never answers would block here forever.
Handler::~Handler() {
  std::unique_lock lock(flight_mutex);
  flight_done.wait(lock, [&] { return in_flight == 0; });
}

void manage(Handler& handler, std::shared_ptr<Engine> engine) {
  std::lock_guard lock(handler.state_mutex);
  // The first engine stays; a later registration is ignored, so commands never see the engine
  // exchanged.
  if (!handler.engine) handler.engine = std::move(engine);
}

bool known_command(std::string_view name) {
  // Cheap refusal before the table is walked. A new command with a shorter or longer name needs
  // these bounds changed too, or it is answered as not found.
  if (name.size() < 4 || name.size() > 22) return false;
  return find_command(name) != nullptr;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Entry& e : kCommands) names.push_back(e.name);
  return names;
}

void invoke(Handler& h, Call call, Respond respond) {
  bool own_page = false;
  for (const auto& o : h.options.page_origins) own_page = own_page || call.origin == o;
  // Checked before the name, so a foreign origin gets the same answer whether or not the command
  // exists. With no configured origins every call is refused.
  if (!own_page) return respond(ErrorAnswer{"Commands are accepted only from Tavrine's own page"});

  if (!known_command(call.command)) return respond(ErrorAnswer{"Command " + call.command + " not found"});
  const Entry* entry = find_command(call.command);

  // Both the reading of the body and the command itself run on the calling thread, and the answer
  // is given before returning.
  if (entry->sync) {
    auto request = read_call(call);
    if (!request) return respond(ErrorAnswer{err(request.error())});
    Result<std::string> result = entry->sync(h, *request);
    return respond(answer_of(result));
  }

  {
    // Counted before the task is posted; otherwise the destructor could see zero while the task
    // still waits in the queue.
    std::lock_guard lock(h.flight_mutex);
    ++h.in_flight;
  }
  // From here on every answer must go through `once`, including the body's parse error, since it
  // alone lowers the count. It does so after responding, so the handler outlives the delivery of
  // the answer.
  Respond once = [&h, respond = std::move(respond)](Answer a) {
    respond(std::move(a));
    finish_flight(h);
  };
  // The body is parsed inside the task, which keeps the parsing of a large one off the calling
  // thread.
  post(h.runtime, [&h, entry, call = std::move(call), once = std::move(once)]() mutable {
    auto request = read_call(call);
    if (!request) return once(ErrorAnswer{err(request.error())});
    entry->async(h, std::move(*request), std::move(once));
  });
}

Answer invoke_and_wait(Handler& handler, Call call) {
  std::promise<Answer> promise;
  std::future<Answer> answer = promise.get_future();
  invoke(handler, std::move(call), [&promise](Answer a) { promise.set_value(std::move(a)); });
  // For a synchronous command the promise is already set here; for an asynchronous one this blocks
  // the caller until another thread answers.
  return answer.get();
}

// ---- what command bodies share ----

std::string err(const Error& e) { return err_text(e); }

ThreadPool& worker_queue(Handler& h, WorkerRole role) {
  // Any role other than Query shares the index queue.
  return role == WorkerRole::Query ? h.query_waits : h.index_waits;
}

std::string failed_task(std::string_view what) { return "Background task failed: " + std::string(what); }

Error argument_error(const Request& r, std::string_view key, std::string_view reason) {
  // A `collect` call without its id gives: invalid args `id` for command `collect`: command
  // collect missing required key id.
  return Error{"invalid args `" + std::string(key) + "` for command `" + r.command + "`: " + std::string(reason), {}};
}

Result<int64_t> arg_i64(const Request& r, std::string_view key) {
  return required(r, key, [](const json::Value& v) { return json::read_i64(kReader, v); });
}

Result<bool> arg_bool(const Request& r, std::string_view key) {
  return required(r, key, [](const json::Value& v) { return json::read_bool(kReader, v); });
}

Result<std::string> arg_string(const Request& r, std::string_view key) {
  return required(r, key, [](const json::Value& v) { return json::read_string(kReader, v); });
}

Result<std::optional<std::string>> arg_optional_string(const Request& r, std::string_view key) {
  const json::Value* v = TRY(member(r, key));
  // Does not go through `required`, which would reject an absent key. Only a value of the wrong
  // type is an error here.
  if (!v || v->type == json::Type::Null) return std::optional<std::string>{};
  auto s = json::read_string(kReader, *v);
  if (!s) return fail(argument_error(r, key, err_text(s.error())));
  return std::optional<std::string>(*std::move(s));
}

Result<std::vector<std::string>> arg_strings(const Request& r, std::string_view key) {
  return required(r, key, [](const json::Value& v) { return json::read_strings(kReader, v); });
}

Result<std::vector<int64_t>> arg_i64s(const Request& r, std::string_view key) {
  return required(r, key, [](const json::Value& v) -> Result<std::vector<int64_t>> {
    if (v.type != json::Type::Array) return fail(json::invalid_type(kReader, v, "a sequence"));
    std::vector<int64_t> out;
    out.reserve(v.items.size());
    // One unreadable element fails the whole argument, so a command never acts on part of a list.
    // An empty array is accepted and gives an empty list.
    for (const auto& item : v.items) out.push_back(TRY(json::read_i64(kReader, item)));
    return out;
  });
}

Result<std::optional<json::Value>> arg_any(const Request& r, std::string_view key) {
  const json::Value* v = TRY(member(r, key));
  if (!v || v->type == json::Type::Null) return std::optional<json::Value>{};
  // Copies the value, so the result does not depend on the request staying alive.
  return std::optional<json::Value>(*v);
}

Result<SearchRequest> arg_search_request(const Request& r, std::string_view key) {
  return required(r, key, [](const json::Value& v) { return read<SearchRequest>(v, kReader); });
}

Result<Settings> arg_settings(const Request& r, std::string_view key) {
  return required(r, key, [](const json::Value& v) { return read<Settings>(v, kReader); });
}

Result<std::shared_ptr<Engine>> state(Handler& h, const Request& r) {
  // The lock covers only the copying of the shared pointer. The command then works without it, and
  // its copy keeps the engine alive.
  std::lock_guard lock(h.state_mutex);
  if (!h.engine)
    return fail("The application state `state` is not registered yet; command `" + r.command + "` cannot run");
  return h.engine;
}

void allow(const Shell& shell, const std::vector<SearchItem>& items) {
  // A refused grant is dropped on purpose: it must not stop the grants for the remaining items.
  for (const SearchItem& item : items) (void)shell.windows.allow_asset(item.thumbnail);
}

Result<void> emit(const Shell& shell, std::string_view name) { return shell.windows.emit(name, "null"); }

}  // namespace tavrine::commands
