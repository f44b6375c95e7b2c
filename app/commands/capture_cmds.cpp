// The capture editor's commands and the capture files behind them: the pending capture, the
// capture folder, saved captures, and the recognition and saving of an edited capture.
#include "app/commands/capture_cmds.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "app/commands/folder_rule.hpp"
#include "app/runtime/events.hpp"
#include "engine/media/images.hpp"
#include "engine/media/library.hpp"
#include "engine/sys/paths.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::capture {

namespace {

constexpr std::string_view kOnlySaved = "Only saved captures can be used here";
constexpr std::string_view kPrefix = "Tavrine Capture";
constexpr uint64_t kMaxNames = 100000;

std::optional<std::string> env_value(const sys::Env& env, const char* name) { return env.var(name); }

bool exists(const sys::Env& env, const std::string& path) { return env.stat(path).has_value(); }

uint32_t big_endian(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Decodes PNG bytes with the library's decoder and its size limits, through a file of its own in
// the captures folder that is removed again.
Result<library::Image> decode_png(const Engine& engine, const std::string& png) {
  std::string folder = captures_dir(engine);
  TRY(files::create_dirs(folder));
  files::Temp temp = TRY(create_numbered(folder, "image"));
  auto written = files::write_all(temp.fd.fd, png.data(), png.size());
  temp.fd = files::Fd{};
  Result<library::Image> decoded = written ? library::decode(temp.path) : fail(written.error());
  ::unlink(temp.path.c_str());
  return decoded;
}

// The time stamp of a saved capture's name: the local time as "2025-03-04 at 09.15.02", else
// milliseconds.
std::string time_stamp(const sys::Env& env) {
  if (auto local = sys::format_local(env, env.wall_now(), "%Y-%m-%d at %H.%M.%S")) return *local;
  return std::to_string(now_ms());
}

std::string capture_name(std::string_view stamp, uint64_t n) {
  std::string name = std::string(kPrefix) + " " + std::string(stamp);
  if (n > 1) name += " (" + std::to_string(n) + ")";
  return name + ".png";
}

enum class Claim { Done, Taken, Failed };

// Moves `from` to `to` unless something is at `to` already.
Claim claim_name(const std::string& from, const std::string& to, int& error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Claim::Done;
  error = errno;
  if (error == EEXIST) return Claim::Taken;
  if (error != EINVAL && error != ENOSYS) return Claim::Failed;
  // A file system without the no-replace flag: a hard link claims the name just as atomically.
  if (::link(from.c_str(), to.c_str()) != 0) {
    error = errno;
    return error == EEXIST ? Claim::Taken : Claim::Failed;
  }
  ::unlink(from.c_str());
  return Claim::Done;
}

// Writes the capture under the first free name of the stamp. Each candidate's partial file is
// created exclusively and the final name is claimed without replacing, so saves that run at the
// same time never share a file or overwrite one another.
Result<std::string> write_capture(const sys::Env& env, const std::string& folder, std::string_view stamp,
                                  const std::string& png) {
  for (uint64_t n = 1; n <= kMaxNames; ++n) {
    std::string name = capture_name(stamp, n);
    std::string final_path = files::join(folder, name);
    if (exists(env, final_path)) continue;
    std::string partial = final_path.substr(0, final_path.size() - 3) + "png.partial";
    auto fd = files::open(partial, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) {
      if (errno == EEXIST || exists(env, partial)) continue;
      return fail(fd.error());
    }
    TRY(files::write_all(fd->fd, png.data(), png.size()));
    TRY(files::sync(fd->fd));
    *fd = files::Fd{};
    int error = 0;
    Claim c = claim_name(partial, final_path, error);
    if (c == Claim::Done) return final_path;
    ::unlink(partial.c_str());
    if (c == Claim::Failed) return fail(os_error(error));
  }
  return fail(os_error(EEXIST));
}

// Whether `folder` may hold captures: an existing folder that the folder rule allows.
bool allowed(const Engine& engine, const sys::Env& env, const std::string& folder) {
  return folder_rule::allowed(env, folder, engine.data, folder_rule::Use::Captures).has_value();
}

// Adds the capture folder to the library unless a library folder holds it already; a new folder is
// rescanned on the pool `later` (the save answers first), which then tells the pages. The pool is
// the handler's, so the rescan and its event end before the handler and the shell it speaks to.
// A folder that the folder rule refuses never joins the library, however it came to be the
// capture folder.
Result<void> ensure_watched(const std::shared_ptr<Engine>& engine, const Shell& shell, const sys::Env& env,
                            const std::string& folder, ThreadPool& later) {
  std::string real = TRY(folder_rule::allowed(env, folder, engine->data, folder_rule::Use::Captures));
  {
    auto db = engine->database.lock();
    std::vector<Folder> list = TRY(db->folders());
    for (const Folder& f : list)
      if (paths::within(real, f.path, paths::Itself::Inside)) return {};
    TRY(db->add_folder(real));
  }
  post(later, [e = engine, shell] {
    (void)e->reconcile(JobPriority::Changed);
    (void)commands::emit(shell, kLibraryChanged);
  });
  return {};
}

}  // namespace

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

std::string captures_dir(const Engine& engine) { return files::join(engine.data, "captures"); }

Result<files::Temp> create_numbered(const std::string& folder, std::string_view prefix) {
  uint64_t ms = now_ms();
  for (uint64_t k = 0; k < kMaxNames; ++k, ++ms) {
    std::string path = files::join(folder, std::string(prefix) + "-" + std::to_string(ms) + ".png");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return files::Temp{files::Fd{fd}, path};
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

std::optional<std::string> configured_user_dir(const sys::Env& env, const std::string& home, std::string_view key) {
  std::optional<std::string> config = env_value(env, "XDG_CONFIG_HOME");
  std::string dir = config && config->starts_with('/') ? *config : files::join(home, ".config");
  auto text = files::read_all(files::join(dir, "user-dirs.dirs"));
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  std::string prefix = std::string(key) + "=";
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = unicode::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with(prefix)) continue;
    std::string_view value = line.substr(prefix.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/"))
      found = files::join(home, value.substr(6));
    else if (value.starts_with('/'))
      found = std::string(value);
  }
  return found;
}

Result<std::string> capture_folder(Engine& engine, const sys::Env& env) {
  Settings settings = TRY(engine.database.lock()->settings());
  if (settings.capture_folder && allowed(engine, env, *settings.capture_folder)) return *settings.capture_folder;
  std::string home = env_value(env, "HOME").value_or("");
  if (home.empty()) home = "/";
  // The user-dirs tool writes the home folder itself for a desktop folder that does not exist; the
  // folder rule refuses it, and the Desktop folder takes its place.
  if (auto desktop = configured_user_dir(env, home, "XDG_DESKTOP_DIR"); desktop && allowed(engine, env, *desktop))
    return *desktop;
  return files::join(home, "Desktop");
}

Result<std::string> saved_capture(Engine& engine, const sys::Env& env, const std::string& path) {
  std::string real = TRY(paths::real_path(path));
  auto folder = capture_folder(engine, env);
  if (!folder) return fail(std::string(kOnlySaved));
  auto real_folder = paths::real_path(*folder);
  if (!real_folder) return fail(std::string(kOnlySaved));
  std::string_view name = std::string_view(real).substr(real.rfind('/') + 1);
  bool ok = paths::within(real, *real_folder, paths::Itself::Outside) && unicode::valid_utf8(name) &&
            name.starts_with(kPrefix) && library::supported(real);
  if (!ok) return fail(std::string(kOnlySaved));
  return real;
}

Result<std::string> png_body(bool raw, const std::string& bytes) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G'};
  if (!raw || bytes.size() < 4 || bytes.size() > kMaxBody || std::memcmp(bytes.data(), kSignature, 4) != 0)
    return fail("Expected a PNG image");
  return bytes;
}

Result<std::pair<uint32_t, uint32_t>> image_size(const std::string& path) {
  files::Fd fd = TRY(files::open(path, O_RDONLY));
  unsigned char header[24];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = ::read(fd.fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (got < sizeof header || std::memcmp(header, kPng, 8) != 0 || std::memcmp(header + 12, "IHDR", 4) != 0)
    return fail("The capture is not a readable PNG image");
  uint32_t w = big_endian(header + 16), h = big_endian(header + 20);
  if (w == 0 || h == 0) return fail("The capture is not a readable PNG image");
  return std::pair(w, h);
}

std::pair<double, double> editor_size(uint32_t width, uint32_t height, const std::optional<Monitor>& primary) {
  double w = std::max(double(width) / 2 + 64, kEditorMinWidth);
  double h = std::max(double(height) / 2 + 52 + 44 + 48, kEditorMinHeight);
  if (primary && primary->scale > 0) {
    w = std::min(w, 0.86 * (primary->width / primary->scale));
    h = std::min(h, 0.86 * (primary->height / primary->scale));
  }
  return {w, h};
}

Result<std::string> recognise_text(Engine& engine, const std::string& png, TextForm form) {
  std::string folder = captures_dir(engine);
  TRY(files::create_dirs(folder));
  files::Temp temp = TRY(create_numbered(folder, "text"));
  auto written = files::write_all(temp.fd.fd, png.data(), png.size());
  temp.fd = files::Fd{};
  if (!written) {
    ::unlink(temp.path.c_str());
    return fail(written.error());
  }
  WorkerRequest request{request::Ocr{unicode::lossy(temp.path), form == TextForm::Markdown}};
  auto reply = engine.request_in(engine.index_slot, WorkerRole::Index, std::move(request));
  ::unlink(temp.path.c_str());
  WorkerResponse response = TRY(std::move(reply));
  if (response.error) return fail(*response.error);
  return response.text.value_or("");
}

Result<std::string> copy_recognised(const Shell& shell, std::string text) {
  if (unicode::trim(text).empty()) return fail("No text found in this capture");
  TRY(shell.transfer.copy_text(text));
  return text;
}

Result<std::optional<std::string>> save_capture(const std::shared_ptr<Engine>& engine, const Shell& shell,
                                                const sys::Env& env, const std::string& png, std::string_view action,
                                                ThreadPool& later) {
  Settings settings = TRY(engine->database.lock()->settings());
  if (action == "copy" || (action != "save-only" && settings.copy_on_capture)) {
    library::Image image = TRY(decode_png(*engine, png));
    TRY(shell.transfer.copy_image(library::to_rgba8(image)));
  }
  if (action == "copy") return std::optional<std::string>{};
  std::string folder = TRY(capture_folder(*engine, env));
  // The Desktop folder is made when it is missing (its parent, the home folder, is not); whatever
  // the folder is, the folder rule judges it before anything is written into it.
  if (folder.starts_with('/') && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(file_error(errno, folder));
  TRY(folder_rule::allowed(env, folder, engine->data, folder_rule::Use::Captures));
  std::string saved = TRY(write_capture(env, folder, time_stamp(env), png));
  TRY(ensure_watched(engine, shell, env, folder, later));
  return std::optional<std::string>(unicode::lossy(saved));
}

}  // namespace tavrine::capture

namespace tavrine::commands {

namespace {

// A header's value when it is present and counts: visible ASCII and tabs only.
std::optional<std::string> header_value(const Request& r, std::string_view name) {
  for (const Header& h : r.headers) {
    if (!unicode::equal_ascii_nocase(h.name, name)) continue;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return h.value;
  }
  return std::nullopt;
}

Result<std::string> pending_path(Engine& engine) {
  std::optional<std::string> path = *engine.pending_capture.lock();
  if (!path) return fail("No capture is open");
  return *path;
}

}  // namespace

Result<std::string> pending_capture(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::optional<std::string> path = *engine->pending_capture.lock();
  if (!path) return std::string("null");
  auto [width, height] = TRY(capture::image_size(*path));
  TRY(h.shell.windows.allow_asset(*path));
  std::string out = "{\"height\":";
  json::put(out, uint64_t(height));
  out += ",\"path\":";
  json::put_string(out, unicode::lossy(*path));
  out += ",\"width\":";
  json::put(out, uint64_t(width));
  return out + "}";
}

void capture_image(Handler& h, Request r, Respond respond) {
  async_command<std::string>(
      h, std::move(respond),
      [&]() -> Args<std::string> {
        auto engine = TRY(state(h, r));
        auto path = TRY(pending_path(*engine));
        return std::tuple{path};
      },
      [](std::string path) { return files::read_all(path); },
      [](Result<std::string> bytes) -> Answer {
        if (!bytes) return ErrorAnswer{err(bytes.error())};
        return BytesAnswer{std::move(*bytes)};
      });
}

Result<std::string> capture_location(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::string out;
  json::put_string(out, unicode::lossy(TRY(capture::capture_folder(*engine, h.options.env))));
  return out;
}

Result<std::string> capture_region(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  h.shell.actions.start_capture(engine);
  return std::string("null");
}

Result<std::string> reveal_capture(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::string path = TRY(arg_string(r, "path"));
  std::string real = TRY(capture::saved_capture(*engine, h.options.env, path));
  TRY(h.shell.files.reveal_path(real));
  return std::string("null");
}

Result<std::string> close_editor(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  {
    auto pending = engine->pending_capture.lock();
    std::optional<std::string> path = std::move(*pending);
    pending->reset();
    // Only the editor's own scratch copies are deleted; a path anywhere else is not ours.
    if (path && path->find('\0') == std::string::npos) {
      std::string folder = capture::captures_dir(*engine);
      if (paths::within(*path, folder, paths::Itself::Outside) && path->find("/../") == std::string::npos)
        ::unlink(path->c_str());
    }
  }
  if (h.shell.windows.has_window("editor")) TRY(h.shell.windows.hide_window("editor"));
  return std::string("null");
}

void drag_capture(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, std::string> {
        auto engine = TRY(state(h, r));
        auto path = TRY(arg_string(r, "path"));
        return std::tuple{engine, path};
      },
      [&h, window = r.window](std::shared_ptr<Engine> engine, std::string path) -> Result<void> {
        std::string real = TRY(capture::saved_capture(*engine, h.options.env, path));
        std::string png = TRY(drag_preview(real, 160));
        return drag_and_wait(h, window, real, std::move(png));
      });
}

// The recognition waits on the index worker's own queue, so a worker that does not answer holds
// up only the captures waiting for it, never the blocking pool that every other command shares.
void capture_text(Handler& h, Request r, Respond respond) {
  auto read = [&]() -> Args<std::shared_ptr<Engine>, std::string, capture::TextForm> {
    auto engine = TRY(state(h, r));
    auto png = TRY(capture::png_body(!r.json, r.raw));
    auto form = header_value(r, "x-format") == "markdown" ? capture::TextForm::Markdown : capture::TextForm::Plain;
    return std::tuple{engine, std::move(png), form};
  };
  auto values = read();
  if (!values) return respond(ErrorAnswer{err(values.error())});
  auto [engine, png, form] = *std::move(values);
  on_worker<Result<std::string>, std::string>(
      h, WorkerRole::Index, std::move(respond),
      [engine, png = std::move(png), form] { return capture::recognise_text(*engine, png, form); },
      [&h](Result<std::string> text) -> Result<std::string> {
        return capture::copy_recognised(h.shell, TRY(std::move(text)));
      },
      [](Result<std::string> text) -> Answer {
        if (!text) return ErrorAnswer{err(text.error())};
        std::string out;
        json::put_string(out, *text);
        return JsonAnswer{std::move(out)};
      });
}

void save_capture(Handler& h, Request r, Respond respond) {
  async_command<std::optional<std::string>>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, std::string, std::string> {
        auto engine = TRY(state(h, r));
        auto png = TRY(capture::png_body(!r.json, r.raw));
        std::string action = header_value(r, "x-action").value_or("save");
        return std::tuple{engine, std::move(png), action};
      },
      [&h](std::shared_ptr<Engine> engine, std::string png, std::string action) {
        return capture::save_capture(engine, h.shell, h.options.env, png, action, h.blocking);
      },
      [](Result<std::optional<std::string>> saved) -> Answer {
        if (!saved) return ErrorAnswer{err(saved.error())};
        if (!*saved) return JsonAnswer{"null"};
        std::string out;
        json::put_string(out, **saved);
        return JsonAnswer{std::move(out)};
      });
}

}  // namespace tavrine::commands
