#pragma once
// The command handler over an Engine with the scripted worker (fake_worker.hpp) and the recording
// shell, with items stored directly in the library, and the helpers that read answers.

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>

#include "app/commands/dispatch.hpp"
#include "engine/media/library.hpp"
#include "engine/store/item_files.hpp"
#include "engine/store/models.hpp"
#include "engine/sys/files.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/fake_worker.hpp"
#include "tests/support/shell_fake.hpp"

namespace tavrine::cmdtest {

using commands::Answer;
using commands::ErrorAnswer;
using commands::JsonAnswer;

// How soon a command must answer while unrelated work is stuck: far below the stalls it guards
// against (a worker's two-minute reply timeout, a query held for tens of seconds) and far above
// what an answer takes (about 10 ms), so that a loaded machine does not make it fail.
inline constexpr std::chrono::milliseconds kPromptly{1000};

inline std::string describe(const Answer& a) {
  if (auto* j = std::get_if<JsonAnswer>(&a)) return "json " + j->text;
  if (auto* e = std::get_if<ErrorAnswer>(&a)) return "error " + e->text;
  return "bytes";
}

// A JSON object of one text argument, e.g. {"path":"/x"}.
inline std::string path_arg(const std::string& key, const std::string& path) {
  std::string out = "{";
  json::put_string(out, key);
  out += ':';
  json::put_string(out, path);
  return out + "}";
}

inline std::string id_of(int64_t id) { return std::to_string(id); }

// A PNG of the given size, white with black text lines.
inline void write_png(const std::string& path, int width, int height, const std::vector<std::string>& lines = {},
                      double font_size = 28) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, font_size);
  double y = font_size * 1.8;
  for (const auto& line : lines) {
    cairo_move_to(cr, font_size, y);
    cairo_show_text(cr, line.c_str());
    y += font_size * 1.8;
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

struct Surface {
  fake::Fixture f;
  FakeShell shell;
  testing::TempDir home;
  testing::TempDir trash;  // where the fake shell's Trash puts files
  std::map<std::string, std::string> env{{"HOME", home.path}};
  std::unique_ptr<commands::Handler> handler;
  Engine& engine;
  int64_t next_hash = 0;

  explicit Surface(commands::HandlerOptions options = {}, bool registered = true, EngineOptions engine_options = {})
      : f(std::move(engine_options)), engine(*f.engine) {
    // The handler reads the variables of `env` as they are at each call; the user-dirs tool too.
    options.env = testing::with_vars(
        [this](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        std::move(options.env));
    // A Trash of the test's own that moves the file as the real one does, from the folder it was
    // checked in; across volumes it copies and removes.
    shell.trash_with = [this](const item_files::Reached& file) -> Result<void> {
      std::string name = file.name + "." + std::to_string(++next_hash);
      files::Fd into = TRY(files::open(trash.path, O_PATH | O_DIRECTORY));
      item_files::Claim claim = TRY(item_files::move_to(file, into.fd, name));
      if (claim == item_files::Claim::Moved) return {};
      if (claim != item_files::Claim::OtherDevice) return fail("The test's Trash could not take the file");
      files::Fd in = TRY(item_files::open_for_reading(file, item_files::kNoLongerAvailable));
      std::string content;
      TRY(files::read_all(in.fd, content));
      testing::write_file(trash.file(name), content);
      if (::unlinkat(file.folder.fd, file.name.c_str(), 0) != 0) return fail(os_error(errno));
      return {};
    };
    handler = std::make_unique<commands::Handler>(make_shell(shell), std::move(options));
    if (registered) commands::manage(*handler, f.engine);
  }

  ~Surface() { handler.reset(); }

  Answer call(std::string command, std::string args = "{}", std::string window = "main") {
    commands::Call c;
    c.command = std::move(command);
    c.body = commands::JsonBody{std::move(args)};
    c.window = std::move(window);
    return commands::invoke_and_wait(*handler, std::move(c));
  }

  // The JSON answer of a call expected to succeed.
  std::string ok(std::string command, std::string args = "{}", std::string window = "main") {
    Answer a = call(command, std::move(args), std::move(window));
    if (auto* j = std::get_if<JsonAnswer>(&a)) return j->text;
    ADD_FAILURE() << command << " answered " << describe(a);
    return "<failed>";
  }

  // The error text of a call expected to fail.
  std::string error(std::string command, std::string args = "{}", std::string window = "main") {
    Answer a = call(command, std::move(args), std::move(window));
    if (auto* e = std::get_if<ErrorAnswer>(&a)) return e->text;
    ADD_FAILURE() << command << " answered " << describe(a);
    return "<succeeded>";
  }

  // Starts a call on a thread of its own, so that the caller can wait for its answer with a
  // deadline even when the command is synchronous; the answer as `describe` writes it.
  std::shared_future<std::string> begin(std::string command, std::string args = "{}", std::string window = "main") {
    return std::async(
               std::launch::async,
               [this, command = std::move(command), args = std::move(args), window = std::move(window)]() mutable {
                 return describe(call(std::move(command), std::move(args), std::move(window)));
               })
        .share();
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& [name, payload] : shell.emitted()) names.push_back(name);
    return names;
  }

  // Stores an indexed item for the file at `path` (not written), with its text as one region and an
  // embedding in the vector file. A PDF page is given by `page` from 1; `hash` defaults to one of
  // its own.
  int64_t add_item(const std::string& path, const std::string& text, int64_t mtime = 1700000000, int64_t page = 0,
                   std::string hash = {}, uint32_t width = 640, uint32_t height = 400, int64_t size = 1000) {
    if (hash.empty()) hash = "h" + std::to_string(++next_hash);
    Analysis a;
    a.width = width;
    a.height = height;
    if (!text.empty()) a.regions.push_back(TextRegion{text, 0.9f, {0.1f, 0.1f, 0.5f, 0.1f}});
    a.embedding = fake::embedding_for(text.empty() ? path : text);
    uint64_t slot = testing::must(engine.vectors.lock()->append(a.embedding));
    std::string item_path = page > 0 ? library::page_path(path, page) : path;
    // A file that exists gets the recorded time and size, as if it had just been indexed; one
    // outside the library folder has its own folder join the library.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      size = st.st_size;
    }
    std::string folder = f.library;
    if (!path.starts_with(f.library + "/")) folder = std::filesystem::path(path).parent_path().string();
    Job job{item_path, folder, mtime, size};
    auto db = engine.database.lock();
    testing::must(db->add_folder(folder));
    testing::must(db->commit_page(job, hash, a, int64_t(slot), models::revision(), page));
    return testing::must(sqlite::query_row(
        testing::conn(*db), "SELECT id FROM images WHERE path=?1", [](const sqlite::Statement& s) { return s.i64(0); },
        item_path));
  }

  int64_t present(int64_t id) {
    auto db = engine.database.lock();
    return testing::must(sqlite::query_row(
        testing::conn(*db), "SELECT present FROM images WHERE id=?1",
        [](const sqlite::Statement& s) { return s.i64(0); }, id));
  }

  int64_t count(const std::string& sql) {
    auto db = engine.database.lock();
    return testing::must(
        sqlite::query_row(testing::conn(*db), sql, [](const sqlite::Statement& s) { return s.i64(0); }));
  }
};

}  // namespace tavrine::cmdtest
