// The command harness for tests: the real engine, background loop and worker behind the command
// handler, with the recording shell, driven by JSON lines.
//
//   tavrine-commands DATA_FOLDER [--serve PORT [--choose-folder PATH]]
//   tavrine-commands --describe
//
// `--describe` writes {"commands": [NAME...], "events": [NAME...]}: every command the handler
// knows and every event the pages can receive, for the page's bridge test.
//
// Opens (or creates) the library in DATA_FOLDER, links the fixture models beside this program
// into its `models/` when that folder is missing, and reads one JSON object per line:
//   {"command": NAME, "args": {...}, "window": LABEL, "origin": ORIGIN}
//       -> {"ok": RESULT} or {"error": TEXT}, once the command has finished; "window" defaults to
//          "main" and "origin" to the application's own page
//   {"wait": "idle"}
//       -> {"idle": true} once no job is waiting or running
// Every event is written as {"event": NAME, "payload": PAYLOAD} when it is sent, so the events of
// a command come before its answer. The end of the input ends the harness.
//
// With --serve it also serves the embedded page and the commands over HTTP on 127.0.0.1:PORT (0: a
// free port) for browser tests, and first writes {"serving": "http://127.0.0.1:<port>"}; see
// http_serve.hpp. There the shell's folder dialog answers PATH, or null (cancelled) without one.
//
// Windows, grants and the clipboard are only recorded; the Trash is the real one of the user that
// XDG_DATA_HOME names, so tests point it at a folder of their own.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/commands/dispatch.hpp"
#include "app/runtime/events.hpp"
#include "app/runtime/loop.hpp"
#include "engine/store/models.hpp"
#include "engine/sys/files.hpp"
#include "tests/support/http_serve.hpp"
#include "tests/support/shell_fake.hpp"

namespace {

using namespace tavrine;
namespace fs = std::filesystem;

std::mutex output_mutex;
// Held around each call into the handler: the command lines and the HTTP mode's requests take turns,
// as calls do on the desktop's one main thread.
std::mutex main_thread;

void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string error_line(std::string_view text) {
  std::string out = R"({"error":)";
  json::put_string(out, text);
  return out + "}";
}

// Links each model file of the embedded manifest from `from` into `models` when that folder is
// missing.
Result<void> provide_models(const std::string& models, const std::string& from) {
  if (fs::exists(models)) return {};
  TRY(files::create_dirs(models));
  models::Manifest manifest = TRY(models::manifest());
  for (const auto& file : manifest.files) {
    std::error_code ec;
    fs::create_symlink(files::join(from, file.id), files::join(models, file.id), ec);
    if (ec) return fail(os_error(ec.value()));
  }
  return {};
}

// Waits until no job is waiting or running, seen twice half a second apart so that a job queued
// by the watcher in between is not missed.
void wait_idle(Engine& engine) {
  int quiet = 0;
  while (quiet < 2) {
    auto status = engine.status();
    bool idle = status && status->pending == 0 && !status->active;
    quiet = idle ? quiet + 1 : 0;
    if (quiet < 2) std::this_thread::sleep_for(std::chrono::milliseconds(idle ? 500 : 100));
  }
}

std::string answer_line(const commands::Answer& answer) {
  if (auto* j = std::get_if<commands::JsonAnswer>(&answer)) return R"({"ok":)" + j->text + "}";
  if (auto* e = std::get_if<commands::ErrorAnswer>(&answer)) return error_line(e->text);
  return R"({"bytes":)" + std::to_string(std::get<commands::BytesAnswer>(answer).bytes.size()) + "}";
}

std::string handle(commands::Handler& handler, Engine& engine, const std::string& line) {
  auto parsed = json::parse(line);
  if (!parsed) return error_line(err_text(parsed.error()));
  if (parsed->type != json::Type::Object) return error_line("Expected a JSON object");
  if (const json::Value* wait = json::find(*parsed, "wait")) {
    if (wait->type != json::Type::String || wait->string != "idle") return error_line("Unknown wait");
    wait_idle(engine);
    return R"({"idle":true})";
  }
  const json::Value* command = json::find(*parsed, "command");
  if (!command || command->type != json::Type::String) return error_line("Expected a command");
  commands::Call call;
  call.command = command->string;
  const json::Value* args = json::find(*parsed, "args");
  call.body = commands::JsonBody{args ? json::dump(*args) : "{}"};
  const json::Value* window = json::find(*parsed, "window");
  call.window = window && window->type == json::Type::String ? window->string : "main";
  if (const json::Value* origin = json::find(*parsed, "origin"); origin && origin->type == json::Type::String)
    call.origin = origin->string;
  std::promise<commands::Answer> promise;
  auto answer = promise.get_future();
  {
    std::lock_guard lock(main_thread);
    commands::invoke(handler, std::move(call), [&promise](commands::Answer a) { promise.set_value(std::move(a)); });
  }
  return answer_line(answer.get());
}

int describe() {
  std::string out = R"({"commands":[)";
  bool first = true;
  for (std::string_view name : commands::command_names()) {
    if (!std::exchange(first, false)) out += ',';
    json::put_string(out, name);
  }
  out += R"(],"events":[)";
  first = true;
  for (std::string_view name : kEventNames) {
    if (!std::exchange(first, false)) out += ',';
    json::put_string(out, name);
  }
  write_line(out + "]}");
  return 0;
}

int run(const std::string& data, std::optional<uint16_t> serve_port, std::optional<std::string> chosen_folder) {
  std::string here = fs::read_symlink("/proc/self/exe").parent_path().string();
  auto fatal = [](const Error& e) {
    std::fprintf(stderr, "tavrine-commands: %s\n", full_text(e).c_str());
    return 1;
  };
  auto db = Database::open(data);
  if (!db) return fatal(db.error());
  auto vectors = Vectors::open(files::join(data, "embeddings.bin"));
  if (!vectors) return fatal(vectors.error());
  if (auto linked = provide_models(files::join(data, "models"), files::join(here, "models")); !linked)
    return fatal(linked.error());
  EngineOptions options;
  options.executable = files::join(here, "tavrine");
  auto engine = Engine::build(data, *std::move(db), *std::move(vectors), options);

  FakeShell fake;
  fake.on_emit = [](std::string_view name, std::string_view payload) {
    std::string out = R"({"event":)";
    json::put_string(out, name);
    out += R"(,"payload":)";
    out += payload;
    write_line(out + "}");
  };
  Shell shell = make_shell(fake);
  loop::Options loop_options;
  loop_options.emit = [shell](std::string_view name, std::string payload) { (void)shell.windows.emit(name, payload); };
  std::optional<http_serve::Listener> listener;
  commands::HandlerOptions handler_options;
  if (serve_port) {
    auto l = http_serve::listen_local(*serve_port);
    if (!l) return fatal(l.error());
    // The served page's origin is the one sender besides the application's own page.
    handler_options.page_origins.push_back(http_serve::origin_of(*l));
    listener.emplace(*std::move(l));
  }
  {
    commands::Handler handler(shell, handler_options);
    commands::manage(handler, engine);
    auto background = loop::start(engine, loop_options);
    if (!background) return fatal(background.error());
    std::unique_ptr<http_serve::Server> server;
    if (listener) {
      std::string origin = http_serve::origin_of(*listener);
      server = http_serve::start(*std::move(listener), handler, fake, main_thread, chosen_folder);
      std::string line = R"({"serving":)";
      json::put_string(line, origin);
      write_line(line + "}");
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      write_line(handle(handler, *engine, line));
    }
    if (server) http_serve::stop(*server);
    loop::stop(*background);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--describe") return describe();
  std::optional<uint16_t> serve_port;
  std::optional<std::string> chosen_folder;
  if ((argc == 4 || argc == 6) && std::string_view(argv[2]) == "--serve") {
    char* end = nullptr;
    unsigned long port = std::strtoul(argv[3], &end, 10);
    if (end != argv[3] && *end == '\0' && port <= 65535) serve_port = static_cast<uint16_t>(port);
    if (argc == 6) {
      if (std::string_view(argv[4]) == "--choose-folder")
        chosen_folder = argv[5];
      else
        serve_port.reset();
    }
  }
  if (argc != 2 && !serve_port) {
    std::fprintf(stderr, "usage: tavrine-commands DATA_FOLDER [--serve PORT [--choose-folder PATH]] | --describe\n");
    return 2;
  }
  return run(argv[1], serve_port, chosen_folder);
}
