// Fuzz target: one command call through the dispatcher, as a page would send it. The input's first
// byte picks the command, the second the calling window, the third whether the body is JSON text or
// raw bytes; the rest is the body. The engine and the handler live for the whole run over a scratch
// folder of their own (data folder, library folder, home and pictures), with a shell that does
// nothing and starts nothing, a worker program that exits at once and an update server nobody
// answers on. Any absolute path in a JSON body that leads outside the scratch folder is moved
// inside it first, so no input can add, write or remove a file anywhere else.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/dispatch.hpp"
#include "app/runtime/engine.hpp"
#include "engine/sys/paths.hpp"
#include "engine/text/json.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;

struct Sandbox {
  std::string root;
  std::string data, library, home, pictures;
  std::unique_ptr<commands::Handler> handler;
};

Sandbox* sandbox = nullptr;

void write_file(const std::string& path, std::string_view bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// A shell whose every operation succeeds without doing anything, but for the Trash, which refuses:
// nothing leaves the scratch folder and no process or window is ever started.
Shell quiet_shell() {
  Shell s;
  auto ok = [](auto&&...) -> Result<void> { return {}; };
  s.windows.create_window = ok;
  s.windows.has_window = [](std::string_view label) { return label == "main" || label == "quick"; };
  s.windows.show_window = ok;
  s.windows.hide_window = ok;
  s.windows.resize_window = ok;
  s.windows.window_visible = [](std::string_view) -> Result<bool> { return false; };
  s.windows.window_focused = [](std::string_view) -> Result<bool> { return false; };
  s.windows.center_window = ok;
  s.windows.focus_window = ok;
  s.windows.move_window = ok;
  s.windows.pointer_position = []() -> Result<Point> { return Point{}; };
  s.windows.monitors = []() -> Result<std::vector<Monitor>> { return std::vector<Monitor>{}; };
  s.windows.apply_theme = [](ThemePreference) {};
  s.windows.show_quick = ok;
  s.windows.emit = ok;
  s.windows.allow_asset = ok;
  s.transfer.copy_text = ok;
  s.transfer.copy_image = ok;
  s.transfer.begin_file_drag = ok;
  s.files.trash = [](const item_files::Reached&) -> Result<void> { return fail("No Trash while fuzzing"); };
  s.files.open_path = ok;
  s.files.reveal_path = ok;
  s.files.open_in_browser = ok;
  s.session.notify = [](std::string_view, std::string_view) {};
  s.session.register_shortcut = ok;
  s.session.unregister_shortcut = ok;
  s.session.shortcut_registered = [](std::string_view) { return false; };
  s.session.swap_shortcut = ok;
  s.session.set_launch_at_login = ok;
  s.actions.perform_action = ok;
  s.actions.start_capture = [](std::shared_ptr<Engine>) {};
  s.process.run_on_main = [](std::function<void()> work) { work(); };
  s.process.exit = [](int) {};
  s.process.restart = [] {};
  return s;
}

// The running system's Env with the user's folders, variables and child processes kept inside
// the scratch folder.
sys::Env sandboxed_env(const Sandbox& box) {
  sys::Env env = sys::real_env();
  env.var = [home = box.home, root = box.root](const char* name) -> std::optional<std::string> {
    std::string_view n = name;
    if (n == "HOME") return home;
    if (n == "XDG_DATA_HOME") return root + "/share";
    if (n == "XDG_CONFIG_HOME") return root + "/config";
    if (n == "XDG_CACHE_HOME") return root + "/cache";
    if (n == "TMPDIR") return root + "/tmp";
    if (n == "PATH" || n == "LANG" || n == "LC_ALL" || n == "LANGUAGE" || n == "TZ") return sys::real_env().var(name);
    return std::nullopt;
  };
  env.user_dir = [pictures = box.pictures](std::string_view key) -> std::optional<std::string> {
    if (key == "PICTURES") return pictures;
    return std::nullopt;
  };
  env.account_home = [home = box.home]() -> std::optional<std::string> { return home; };
  env.start_detached = [](const process::Spec&) -> Result<void> { return fail("No programs while fuzzing"); };
  return env;
}

// Whether a path stays inside the scratch folder once its "." and ".." are read.
bool inside(const Sandbox& box, const std::string& path) {
  std::string normal = fs::path(path).lexically_normal().string();
  return paths::within(normal, box.root, paths::Itself::Inside);
}

// The keys whose strings commands take as file or folder paths, relative ones included.
bool path_key(std::string_view key) { return key == "path" || key == "folder" || key == "capture_folder"; }

// Moves every path that leads outside the scratch folder inside it: any string with a slash, and
// every string of a key that names a path; answers whether anything changed.
bool confine(const Sandbox& box, json::Value& v, bool is_path = false) {
  bool changed = false;
  switch (v.type) {
    case json::Type::String:
      if ((is_path || v.string.find('/') != std::string::npos) && !inside(box, v.string)) {
        v.string = box.root + "/outside/" + v.string;
        changed = true;
      }
      break;
    case json::Type::Array:
      for (json::Value& item : v.items) changed |= confine(box, item, is_path);
      break;
    case json::Type::Object:
      for (json::Member& m : v.members) changed |= confine(box, m.value, path_key(m.key));
      break;
    default:
      break;
  }
  return changed;
}

Sandbox* make_sandbox() {
  auto* box = new Sandbox;
  std::string pattern = (fs::temp_directory_path() / "tavrine-fuzz-dispatch-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  // Its real form, so the paths commands compare after resolving links match ours.
  box->root = paths::real_path(pattern).value_or(pattern);
  box->data = box->root + "/data";
  box->library = box->root + "/library";
  box->home = box->root + "/home";
  box->pictures = box->root + "/pictures";
  for (const std::string& dir :
       {box->data, box->library + "/sub", box->home + "/Desktop", box->pictures, box->root + "/tmp"})
    fs::create_directories(dir);
  // A few files a library holds: the bytes need not decode, only be there.
  write_file(box->library + "/shot.png", "\x89PNG\r\n\x1a\n");
  write_file(box->library + "/sub/scan.pdf", "%PDF-1.4\n");
  write_file(box->library + "/note.jpg", "\xff\xd8\xff");

  Database db = Database::open(box->data).value();
  (void)db.add_folder(box->library);
  Vectors vectors = Vectors::open(box->data + "/embeddings.bin").value();
  EngineOptions engine_options;
  engine_options.env = sandboxed_env(*box);
  engine_options.executable = "/bin/true";  // a worker that ends at once: every request fails fast
  engine_options.reply_timeout = std::chrono::milliseconds(500);
  auto engine = Engine::build(box->data, std::move(db), std::move(vectors), std::move(engine_options));

  commands::HandlerOptions options;
  options.env = sandboxed_env(*box);
  options.download = [](Engine& e, const Shell&) -> Result<void> {
    e.downloading = false;
    return fail("No downloads while fuzzing");
  };
  options.updates.endpoint = "https://127.0.0.1:9/updates/stable.json";  // refused at once
  options.updates.timeout = std::chrono::seconds(1);
  options.updates.executable = box->root + "/tmp/tavrine";
  box->handler = std::make_unique<commands::Handler>(quiet_shell(), std::move(options));
  commands::manage(*box->handler, engine);
  return box;
}

}  // namespace
}  // namespace tavrine

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrine::sandbox = tavrine::make_sandbox();
  // The scratch folder goes with the run; a crash leaves it for a look.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(tavrine::sandbox->root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  if (size < 3) return 0;
  static const std::vector<std::string_view> names = commands::command_names();
  static constexpr std::string_view windows[] = {"main", "quick", "editor", "other"};
  commands::Call call;
  call.command = data[0] < names.size() ? std::string(names[data[0]]) : "no_such_command";
  call.window = std::string(windows[data[1] % 4]);
  // The two headers commands read, with a few of their values.
  static constexpr std::string_view actions[] = {"", "save", "copy", "reveal"};
  if (data[2] & 2) call.headers.push_back({"X-Format", "markdown"});
  if (std::string_view action = actions[(data[2] >> 2) & 3]; !action.empty())
    call.headers.push_back({"X-Action", std::string(action)});
  std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
  if (data[2] & 1) {
    call.body = commands::RawBody{std::move(body)};
  } else {
    if (auto parsed = json::parse(body); parsed && confine(*sandbox, *parsed)) body = json::dump(*parsed);
    call.body = commands::JsonBody{std::move(body)};
  }
  commands::Answer answer = commands::invoke_and_wait(*sandbox->handler, std::move(call));
  (void)answer;
  return 0;
}
