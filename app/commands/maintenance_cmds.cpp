// The maintenance commands: library folders, re-indexing, clearing local data, onboarding,
// recognition languages and the model download.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "app/commands/dispatch.hpp"
#include "app/runtime/events.hpp"
#include "app/runtime/models_download.hpp"
#include "engine/media/library.hpp"
#include "engine/sys/files.hpp"
#include "engine/sys/paths.hpp"
#include "engine/text/languages.hpp"

namespace tavrine::commands {

namespace {

const std::string kNull = "null";

// The canonical absolute form of a folder given by the page for the library. A relative path
// would depend on where the application happened to start, so it is refused; so is the data
// folder and anything inside it, whose thumbnails would otherwise be indexed again and again.
Result<std::string> library_folder(const sys::Env& env, const std::string& path, const std::string& data) {
  TRY(files::check_path(path));
  if (!path.starts_with('/')) return fail("Choose a folder by its full path");
  std::string canonical = TRY(paths::real_path(path));
  sys::Stat st = env.stat(canonical);
  if (!st || !S_ISDIR(st->st_mode)) return fail("Choose a folder");
  auto own = paths::real_path(data);
  if (own && paths::within(canonical, *own, paths::Itself::Inside))
    return fail("Choose a folder outside Tavrine’s data folder");
  return canonical;
}

// The engine's model download, its events sent to every window.
Result<void> run_download(Engine& engine, const Shell& shell) {
  Emitter emitter = [&shell](std::string_view name, std::string payload) { (void)shell.windows.emit(name, payload); };
  return download_models(engine, emitter);
}

}  // namespace

void add_folder(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, std::string> {
        auto engine = TRY(state(h, r));
        auto path = TRY(arg_string(r, "path"));
        return std::tuple{engine, path};
      },
      [&h](std::shared_ptr<Engine> engine, std::string path) -> Result<void> {
        std::string folder = TRY(library_folder(engine->options.env, path, engine->data));
        TRY(engine->database.lock()->add_folder(folder));
        TRY(engine->reconcile(JobPriority::Rescan));
        return emit(h.shell, kLibraryChanged);
      });
}

Result<std::string> remove_folder(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::string path = TRY(arg_string(r, "path"));
  TRY(engine->database.lock()->remove_folder(path));
  return kNull;
}

void reindex_text(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>> {
        auto engine = TRY(state(h, r));
        return std::tuple{engine};
      },
      [](std::shared_ptr<Engine> engine) -> Result<void> {
        TRY(engine->database.lock()->forget_revisions());
        return engine->reconcile(JobPriority::Periodic);
      },
      [&h](Result<void> done) {
        if (done) (void)emit(h.shell, kLibraryChanged);
        return answer_of(done);
      });
}

void clear_local_data(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>> {
        auto engine = TRY(state(h, r));
        return std::tuple{engine};
      },
      [](std::shared_ptr<Engine> engine) -> Result<void> {
        std::lock_guard scanning(engine->scan);
        empty_slot(engine->index_slot);
        TRY(engine->database.lock()->clear_library());

        std::string thumbnails = library::thumbnail_dir(engine->data);
        DIR* dir = ::opendir(thumbnails.c_str());
        if (!dir) return fail(file_error(errno, thumbnails));
        struct Closer {
          DIR* d;
          ~Closer() { ::closedir(d); }
        } closer{dir};
        while (dirent* entry = ::readdir(dir)) {
          std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          struct stat st;
          if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
          if (!S_ISREG(st.st_mode)) continue;
          if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) return fail(os_error(errno));
        }

        // The new, empty vector file takes the old one's name in one rename before the engine
        // writes to it, so at every step the engine's file is the one that the next start opens.
        auto vectors = engine->vectors.lock();
        std::string reset = files::join(engine->data, "embeddings-reset.bin");
        std::string current = files::join(engine->data, "embeddings.bin");
        if (::unlink(reset.c_str()) != 0 && errno != ENOENT) return fail(file_error(errno, reset));
        Vectors fresh = TRY(Vectors::open(reset));
        if (::rename(reset.c_str(), current.c_str()) != 0) {
          int code = errno;
          ::unlink(reset.c_str());
          return fail(file_error(code, current));
        }
        *vectors = std::move(fresh);
        return {};
      });
}

Result<std::string> retry_failed(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  TRY(engine->database.lock()->retry_failed());
  return kNull;
}

void complete_onboarding(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, std::optional<std::string>> {
        auto engine = TRY(state(h, r));
        auto folder = TRY(arg_optional_string(r, "folder"));
        return std::tuple{engine, folder};
      },
      [](std::shared_ptr<Engine> engine, std::optional<std::string> folder) -> Result<void> {
        {
          auto db = engine->database.lock();
          if (folder) TRY(db->add_folder(TRY(library_folder(engine->options.env, *folder, engine->data))));
          Settings s = TRY(db->settings());
          s.onboarded = true;
          TRY(db->save_settings(s));
        }
        return engine->reconcile(JobPriority::Rescan);
      },
      [&h](Result<void> done) {
        if (done) {
          (void)emit(h.shell, kLibraryChanged);
          (void)emit(h.shell, kSettingsChanged);
        }
        return answer_of(done);
      });
}

void ocr_languages(Handler& h, Request r, Respond respond) {
  async_command<std::string>(
      h, std::move(respond), [&]() -> Args<std::shared_ptr<Engine>> { return std::tuple{TRY(state(h, r))}; },
      [](std::shared_ptr<Engine> engine) -> Result<std::string> {
        // Read on the blocking pool through a read connection: a run-time thread never waits for
        // the database.
        std::vector<std::string> requested = TRY(TRY(engine->read(engine->reading))->settings()).ocr_languages;
        std::vector<std::string> supported = ocr::supported_languages();
        std::vector<std::string> active = ocr::active_languages(requested);
        std::vector<std::string> system = ocr::system_languages();
        std::string out;
        json::Object o(out);
        o.field("active", active).field("supported", supported).field("system", system);
        o.close();
        return out;
      });
}

void download_models(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>> {
        auto engine = TRY(state(h, r));
        if (engine->downloading.exchange(true)) return fail("A model download is already running");
        return std::tuple{engine};
      },
      [&h](std::shared_ptr<Engine> engine) -> Result<void> {
        // The download clears the flag at its end; one that ends by an exception instead may not
        // have, and a later download must still be able to start.
        try {
          const ModelDownload& download = h.options.download;
          return download ? download(*engine, h.shell) : run_download(*engine, h.shell);
        } catch (...) {
          engine->downloading.store(false);
          throw;
        }
      });
}

}  // namespace tavrine::commands
