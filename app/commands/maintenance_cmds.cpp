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
#include "app/commands/folder_rule.hpp"
#include "app/runtime/events.hpp"
#include "app/runtime/models_download.hpp"
#include "engine/media/library.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/languages.hpp"

namespace tavrine::commands {

namespace {

const std::string kNull = "null";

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
        std::string folder = TRY(folder_rule::allowed(h.options.env, path, engine->data, folder_rule::Use::Library));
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
        std::unique_lock scanning = engine->take_scan();
        empty_slot(engine->index_slot);
        TRY(engine->database.lock()->clear_library());
        // The pages that documents half indexed had committed are gone with the library.
        engine->pdf_progress.clear();

        std::string thumbnails = library::thumbnail_dir(engine->data);
        DIR* dir = ::opendir(thumbnails.c_str());
        if (!dir) return fail(file_error(errno, thumbnails));
        struct Closer {
          DIR* d;
          ~Closer() { ::closedir(d); }
        } closer{dir};
        // Only what Tavrine made goes: a file of someone else's that lies among the thumbnails
        // keeps its place, whatever it is.
        while (dirent* entry = ::readdir(dir)) {
          if (!library::thumbnail_name(entry->d_name)) continue;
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
      [&h](std::shared_ptr<Engine> engine, std::optional<std::string> folder) -> Result<void> {
        std::optional<std::string> chosen;
        if (folder) chosen = TRY(folder_rule::allowed(h.options.env, *folder, engine->data, folder_rule::Use::Library));
        {
          auto db = engine->database.lock();
          if (chosen) TRY(db->add_folder(*chosen));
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
