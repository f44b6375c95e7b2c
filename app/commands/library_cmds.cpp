// The library commands: folders, re-indexing, clearing local data, onboarding, recognition
// languages and the model download; browsing, collections and tidy-up; and bulk operations.
#include "app/commands/library_cmds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/commands/dispatch.hpp"
#include "app/runtime/models_download.hpp"
#include "engine/files.hpp"
#include "engine/languages.hpp"
#include "engine/library.hpp"
#include "engine/models.hpp"
#include "engine/unicode.hpp"

namespace tavrine {

namespace library_cmds {

namespace {

// Changes the library and the files behind it, and answers the page in JSON. Short commands run
// directly and return their text, while slow ones read their arguments first, move the work to a
// blocking thread and turn its result into the answer afterwards. Both kinds share one engine,
// whose database is reached through a lock that is mostly held for a single call. Work that
// touches a file does so before the database is told, so a failed move leaves the item in the
// library. Bulk operations apply the same single-item steps to a list of ids.
constexpr std::string_view kNoLongerAvailable = "Image is no longer available";
// Bounds the search for a free numbered name, so a folder full of taken names ends in an error
// instead of an endless loop.
constexpr uint64_t kMaxTries = 100000;

// `taken` means another name is worth trying; `failed` means that no other name in this folder
// would help.
enum class Claim { done, taken, failed };

// One attempt to move `from` to `to` without replacing anything at `to`.
Claim rename_noreplace(const std::string& from, const std::string& to, int& error) {
  // The kernel checks and renames in one step. A separate existence test would leave a gap in
  // which another program could create the file and have it overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Claim::done;
  error = errno;
  if (error == EEXIST) return Claim::taken;
  // Other errors, such as EXDEV for a move between volumes, go back to `move_into`, which then
  // copies instead.
  if (error != EINVAL && error != ENOSYS) return Claim::failed;
  // A file system without the no-replace flag: a hard link claims the name just as atomically.
  if (::link(from.c_str(), to.c_str()) != 0) {
    error = errno;
    return error == EEXIST ? Claim::taken : Claim::failed;
  }
  // Until this succeeds the file has both names. If the old one cannot be removed, the new one is
  // taken away again, and the error is saved first because that second call can overwrite errno.
  if (::unlink(from.c_str()) != 0) {
    error = errno;
    ::unlink(to.c_str());
    return Claim::failed;
  }
  return Claim::done;
}

// Copies the file at `source` into a new temporary file in `folder`, synced, with the source's
// permissions and times.
Result<files::Temp> copy_beside(const std::string& source, const std::string& folder, std::string_view name) {
  files::Fd in = TRY(files::open(source, O_RDONLY));
  struct stat st;
  // Read from the open descriptor, so the mode and times belong to the very file being copied,
  // even if its path is replaced meanwhile.
  if (::fstat(in.fd, &st) != 0) return fail(os_error(errno));
  // Made in the destination folder because `move_into` later hard-links it to its final name, and
  // a link cannot cross file systems.
  files::Temp temp = TRY(files::create_temp_beside(files::join(folder, name)));
  auto abandon = [&](Error e) {
    ::unlink(temp.path.c_str());
    return fail(std::move(e));
  };
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(os_error(errno));
    if (n == 0) break;
    if (auto w = files::write_all(temp.fd.fd, buffer, size_t(n)); !w) return abandon(w.error());
  }
  ::fchmod(temp.fd.fd, st.st_mode & 07777);
  // Set after the last write, since writing would move the modification time to the present.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(temp.fd.fd, times);
  // The caller sends the source to the Trash after this, so the copy has to be on disk first.
  if (auto s = files::sync(temp.fd.fd); !s) return abandon(s.error());
  return temp;
}

// The result of `Database::item`'s file: whether it is a regular file, links followed.
bool regular_file(const std::string& path) {
  // `c_str()` would end at an embedded NUL and `stat` would then test a different, shorter path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Days since 1970-01-01 to the proleptic Gregorian year (after H. Hinnant's civil_from_days).
int64_t year_of_days(int64_t z) {
  // Moves day 0 to 0000-03-01, so each counted year starts in March and a leap day falls at its
  // end. For 1970-01-01 the day becomes 719468, which is era 4, year 369 of that era and so 1969
  // counted from March; the month comes out as January, and the last line makes it 1970.
  z += 719468;
  // Division truncates towards zero, so negative days are shifted first to round down to the era
  // that contains them.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return m <= 2 ? y + 1 : y;
}

}  // namespace

// Trashes the file first and marks the item absent second, so a refused trash leaves the library
// as it was.
Result<void> trash_item(Engine& engine, const Shell& shell, int64_t id) {
  SearchItem item = TRY(engine.database.lock()->item(id));
  if (!regular_file(item.source)) return fail(std::string(kNoLongerAvailable));
  TRY(shell.trash(item.source));
  // Locked only now, so other users of the database do not wait while the file goes to the Trash.
  auto db = engine.database.lock();
  TRY(db->mark_absent(id));
  // For a paged item the whole source file is gone, so the pages are marked by source and not just
  // by this id.
  if (item.page >= 1) TRY(db->mark_pages_absent(item.source));
  return {};
}

std::string archive_folder(std::string_view home) {
  return files::join(files::join(home, "Pictures"), "Tavrine Archive");
}

int64_t utc_year(int64_t seconds) {
  // Division truncates towards zero, so a time before 1970 needs one day less: -1 second gives day
  // 0 with remainder -1, corrected to day -1, which lies in 1969.
  int64_t days = seconds / 86400;
  if (seconds % 86400 < 0) --days;
  return year_of_days(days);
}

// Puts the number before the last extension: "shot.png" with 2 gives "shot (2).png", and
// "a.tar.gz" gives "a.tar (2).gz". A dot in first place does not start an extension, so ".notes"
// becomes ".notes (2)". With 0 or 1 the name stays as it is.
std::string numbered_name(std::string_view name, uint64_t n) {
  if (n <= 1) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

// Moves `source` into `folder` under the first free numbered name and returns the path it got. It
// tries a rename first and falls back to a copy. Nothing already in the folder is replaced,
// because both ways claim a name with a call that fails when the name exists.
Result<std::string> move_into(const Shell& shell, const std::string& source, const std::string& folder,
                              std::string_view name) {
  TRY(files::check_path(source));
  TRY(files::check_path(folder));
  int error = 0;
  std::string destination;
  for (uint64_t n = 1; n <= kMaxTries; ++n) {
    destination = files::join(folder, numbered_name(name, n));
    Claim c = rename_noreplace(source, destination, error);
    if (c == Claim::done) return destination;
    if (c == Claim::failed) break;
  }
  // Still EEXIST means that every numbered name was taken, since a failed claim carries another
  // error. A copy would find no free name either.
  if (error == EEXIST) return fail(os_error(EEXIST));

  // The rename is refused (another volume, say): copy, claim a free name for the copy by linking
  // it there, then send the source to the Trash.
  files::Temp copy = TRY(copy_beside(source, folder, name));
  files::Fd closing = std::move(copy.fd);
  bool moved = false;
  for (uint64_t n = 1; n <= kMaxTries; ++n) {
    destination = files::join(folder, numbered_name(name, n));
    // `link` refuses an existing name, so this claims a name as the rename does. Counting starts
    // again at 1 because the first loop may have stopped before it found a free name.
    if (::link(copy.path.c_str(), destination.c_str()) == 0) {
      moved = true;
      break;
    }
    if (errno != EEXIST) {
      // Saved before the temporary file is removed, as that call may change errno.
      int code = errno;
      ::unlink(copy.path.c_str());
      return fail(os_error(code));
    }
  }
  ::unlink(copy.path.c_str());
  // The temporary name is gone in either case; after a successful link the destination still holds
  // the data.
  if (!moved) return fail(os_error(EEXIST));
  // Comes last, so the source is not given up until a complete, synced copy has its final name.
  TRY(shell.trash(source));
  return destination;
}

// Files the item under a folder for its year, then marks it absent as `trash_item` does. The
// database is locked only to read the item and again after the move, not during a copy that may
// take long.
Result<void> archive_item(Engine& engine, const Shell& shell, const std::string& archive, int64_t id) {
  SearchItem item = TRY(engine.database.lock()->item(id));
  TRY(files::check_path(item.source));
  if (!regular_file(item.source)) return fail("File is no longer available");
  // The year comes from the time stored in the library and is counted in UTC: a file saved at
  // 00:30 on 1 January 2024 in a zone two hours ahead goes into "2023".
  std::string year = files::join(archive, std::to_string(utc_year(item.mtime)));
  TRY(files::create_dirs(year));
  std::string_view source = item.source;
  size_t slash = source.rfind('/');
  std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
  // A source ending in a slash leaves an empty name, and "." or ".." would name a folder instead
  // of a file inside the year's folder.
  if (name.empty() || name == "." || name == "..") return fail("Invalid file name");
  TRY(move_into(shell, item.source, year, name));
  auto db = engine.database.lock();
  TRY(db->mark_absent(id));
  if (item.page >= 1) TRY(db->mark_pages_absent(item.source));
  return {};
}

}  // namespace library_cmds

namespace commands {

namespace {

// The JSON answer of commands that succeed without a value to return.
const std::string kNull = "null";

// The canonical absolute form of a folder given by the page, which must be a directory.
Result<std::string> canonical_folder(const std::string& path) {
  TRY(files::check_path(path));
  // With a null buffer `realpath` allocates the result itself, so it is copied and released with
  // `free`.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(file_error(errno, path));
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st;
  // `realpath` also resolves ordinary files, so the kind is checked separately.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Choose a folder");
  return canonical;
}

// Joins the items with commas: ids 3 and 7 give "[3,7]", and no items give "[]". Numbers go
// through `json::put`; other types need a `put` overload of their own.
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

// A `SearchItem` with its keys in ascending byte order, as the clean-up view reads it.
void put_sorted(std::string& out, const SearchItem& v) {
  json::Object o(out);
  o.field("category", v.category)
      .field("favorite", v.favorite)
      .field("height", v.height)
      .field("id", v.id)
      .field("kind", v.kind)
      .field("match_type", v.match_type)
      .field("mtime", v.mtime)
      .field("page", v.page)
      .field("path", v.path)
      .field("preview", v.preview)
      .key("regions");
  // The object and this call append to the same string, so the value must be written straight
  // after its key and before the next field.
  put(out, v.regions);
  o.field("score", v.score)
      .field("size", v.size)
      .field("source", v.source)
      .field("tags", v.tags)
      .field("text", v.text)
      .field("thumbnail", v.thumbnail)
      .field("width", v.width);
  o.close();
}

// The engine's model download, its events sent to every window.
Result<void> run_download(Engine& engine, const Shell& shell) {
  // Failing to send a progress event is ignored, so it does not stop the download.
  Emitter emitter = [&shell](std::string_view name, std::string payload) { (void)shell.emit(name, payload); };
  return download_models(engine, emitter);
}

}  // namespace

// ---- library maintenance ----

void add_folder(Handler& h, Request r, Respond respond) {
  auto engine = state(h, r);
  if (!engine) return respond(ErrorAnswer{err(engine.error())});
  auto path = arg_string(r, "path");
  if (!path) return respond(ErrorAnswer{err(path.error())});
  // The work closure owns copies of the engine pointer and the path, because it can run after this
  // function has returned and `r` is gone.
  on_blocking<void>(
      h, std::move(respond),
      [&h, engine = *engine, path = *path]() -> Result<void> {
        // The canonical form is what gets stored, so a folder given through a link or with ".." is
        // recorded under its real path.
        std::string folder = TRY(canonical_folder(path));
        TRY(engine->database.lock()->add_folder(folder));
        TRY(engine->reconcile(JobPriority::Rescan));
        // Sent last, once the folder is stored and `reconcile` has succeeded. A failure to send it
        // becomes the command's answer here.
        return emit(h.shell, "library-changed");
      },
      [](Result<void> done) { return answer_of(done); });
}

Result<std::string> remove_folder(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::string path = TRY(arg_string(r, "path"));
  // The path is passed on as given. Resolving it with `canonical_folder` would fail for a folder
  // that has since been deleted or unmounted, which could then not be removed.
  TRY(engine->database.lock()->remove_folder(path));
  return kNull;
}

void reindex_text(Handler& h, Request r, Respond respond) {
  auto engine = state(h, r);
  if (!engine) return respond(ErrorAnswer{err(engine.error())});
  on_blocking<void>(
      h, std::move(respond),
      [engine = *engine]() -> Result<void> {
        // The lock ends with this statement, before `reconcile` starts. If forgetting fails,
        // nothing is reconciled.
        TRY(engine->database.lock()->forget_revisions());
        return engine->reconcile(JobPriority::Periodic);
      },
      [&h](Result<void> done) {
        // Windows are told only after success, and a failed event does not change the answer.
        if (done) (void)emit(h.shell, "library-changed");
        return answer_of(done);
      });
}

// Empties the library in a fixed order: index slot, database rows, thumbnail files, vector file.
// An error ends the command where it occurs and earlier steps are not undone, but each step can be
// repeated, so running the command again carries on.
void clear_local_data(Handler& h, Request r, Respond respond) {
  auto engine = state(h, r);
  if (!engine) return respond(ErrorAnswer{err(engine.error())});
  on_blocking<void>(
      h, std::move(respond),
      [engine = *engine]() -> Result<void> {
        // Held to the end of the closure, so work that takes the same mutex cannot run between the
        // steps and refill what was just cleared.
        std::lock_guard scanning(engine->scan);
        empty_slot(engine->index_slot);
        TRY(engine->database.lock()->clear_library());

        std::string thumbnails = library::thumbnail_dir(engine->data);
        DIR* dir = ::opendir(thumbnails.c_str());
        if (!dir) return fail(file_error(errno, thumbnails));
        // Closes the directory on every way out, including the early error returns in the loop.
        struct Closer {
          DIR* d;
          ~Closer() { ::closedir(d); }
        } closer{dir};
        while (dirent* entry = ::readdir(dir)) {
          std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          struct stat st;
          // Looks the entry up relative to the open directory and does not follow links. A link is
          // therefore seen as a link, and the next check leaves it alone along with subfolders;
          // only regular files are deleted.
          if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
          if (!S_ISREG(st.st_mode)) continue;
          if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) return fail(os_error(errno));
        }

        // The new, empty vector file takes the old one's name in one rename before the engine
        // writes to it, so at every step the engine's file is the one that the next start opens.
        auto vectors = engine->vectors.lock();
        std::string reset = files::join(engine->data, "embeddings-reset.bin");
        std::string current = files::join(engine->data, "embeddings.bin");
        // Removes what an interrupted earlier run may have left, so that the new file starts
        // empty. Finding nothing there is the normal case.
        if (::unlink(reset.c_str()) != 0 && errno != ENOENT) return fail(file_error(errno, reset));
        Vectors fresh = TRY(Vectors::open(reset));
        // Renaming changes the name and not the open file, so `fresh` stays valid and can then
        // replace the engine's vectors. The vectors lock is held throughout, so nobody uses the
        // old ones in between.
        if (::rename(reset.c_str(), current.c_str()) != 0) {
          int code = errno;
          ::unlink(reset.c_str());
          return fail(file_error(code, current));
        }
        *vectors = std::move(fresh);
        return {};
      },
      [](Result<void> done) { return answer_of(done); });
}

Result<std::string> retry_failed(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  TRY(engine->database.lock()->retry_failed());
  return kNull;
}

void complete_onboarding(Handler& h, Request r, Respond respond) {
  auto engine = state(h, r);
  if (!engine) return respond(ErrorAnswer{err(engine.error())});
  // The folder may be left out; onboarding then finishes without adding one. A value of the wrong
  // type is still an error.
  auto folder = arg_optional_string(r, "folder");
  if (!folder) return respond(ErrorAnswer{err(folder.error())});
  on_blocking<void>(
      h, std::move(respond),
      [engine = *engine, folder = *folder]() -> Result<void> {
        {
          // One lock covers reading, changing and saving the settings, so a change from another
          // thread cannot be overwritten with old values. The block ends before `reconcile`, which
          // runs without it.
          auto db = engine->database.lock();
          // A refused folder returns here, before the settings are touched, so onboarding stays
          // open for another try.
          if (folder) TRY(db->add_folder(TRY(canonical_folder(*folder))));
          Settings s = TRY(db->settings());
          s.onboarded = true;
          TRY(db->save_settings(s));
        }
        return engine->reconcile(JobPriority::Rescan);
      },
      [&h](Result<void> done) {
        // Both views depend on this step: the library may have a new folder and the settings now
        // say `onboarded`. Neither event goes out after a failure.
        if (done) {
          (void)emit(h.shell, "library-changed");
          (void)emit(h.shell, "settings-changed");
        }
        return answer_of(done);
      });
}

void ocr_languages(Handler& h, Request r, Respond respond) {
  auto engine = state(h, r);
  if (!engine) return respond(ErrorAnswer{err(engine.error())});
  // Only the saved choice is read here, under a short lock; the language queries themselves run in
  // the blocking closure.
  auto saved = (*engine)->database.lock()->settings();
  if (!saved) return respond(ErrorAnswer{err(saved.error())});
  on_blocking<std::string>(
      h, std::move(respond),
      [requested = saved->ocr_languages]() -> Result<std::string> {
        std::vector<std::string> supported = ocr::supported_languages();
        std::vector<std::string> active = ocr::active_languages(requested);
        std::vector<std::string> system = ocr::system_languages();
        std::string out;
        json::Object o(out);
        o.field("active", active).field("supported", supported).field("system", system);
        o.close();
        return out;
      },
      [](Result<std::string> done) { return answer_of(done); });
}

void download_models(Handler& h, Request r, Respond respond) {
  auto engine = state(h, r);
  if (!engine) return respond(ErrorAnswer{err(engine.error())});
  // `exchange` tests and sets the flag in one step, so of two simultaneous requests just one
  // starts. It comes after the engine check, so a refused request cannot leave the flag set.
  if ((*engine)->downloading.exchange(true)) return respond(ErrorAnswer{"A model download is already running"});
  on_blocking<void>(
      h, std::move(respond),
      [&h, engine = *engine]() -> Result<void> {
        // The download clears the flag at its end; one that ends by an exception instead may not
        // have, and a later download must still be able to start.
        try {
          const ModelDownload& download = h.options.download;
          // A download function set in the options takes the place of the built-in one.
          return download ? download(*engine, h.shell) : run_download(*engine, h.shell);
        } catch (...) {
          engine->downloading.store(false);
          throw;
        }
      },
      [](Result<void> done) { return answer_of(done); });
}

// ---- browsing, collections and tidy-up ----

Result<std::string> preview(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  SearchItem item = TRY(engine->database.lock()->item(id));
  // The page loads the preview file by itself after reading the answer, so access has to be
  // granted first. If that fails, the command fails too.
  TRY(h.shell.allow_asset(item.preview));
  return to_json(item);
}

Result<std::string> set_tags(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  std::vector<std::string> tags = TRY(arg_strings(r, "tags"));
  TRY(engine->database.lock()->set_tags(id, tags));
  return kNull;
}

Result<std::string> collect(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  int64_t collection = TRY(arg_i64(r, "collection"));
  TRY(engine->database.lock()->collect(id, collection));
  return kNull;
}

Result<std::string> collections(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  return json_array(TRY(engine->database.lock()->collections()));
}

Result<std::string> collections_of(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  return json_array(TRY(engine->database.lock()->collections_of(id)));
}

Result<std::string> delete_collection(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  TRY(engine->database.lock()->delete_collection(id));
  return kNull;
}

Result<std::string> rename_collection(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  std::string name = TRY(arg_string(r, "name"));
  TRY(engine->database.lock()->rename_collection(id, name));
  return kNull;
}

// Counts the library by kind and by category, and adds the number of spare duplicates. The maps
// keep their keys sorted, so the same counts give the same text.
Result<std::string> facets(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::vector<Facet> rows = TRY(engine->database.lock()->facets());
  std::map<std::string, int64_t> kinds, categories;
  for (const Facet& f : rows) {
    // Rows are split by kind and category, so they are summed for each. Rows of 3 for kind "a"
    // with category "x" and 2 for kind "a" without one give "a" 5 and "x" 3.
    kinds[f.kind] += f.count;
    if (!f.category.empty()) categories[f.category] += f.count;
  }
  int64_t surplus = 0;
  // Counts the copies beyond the first of each group: groups of 3 and 2 give 2 + 1 = 3. If the
  // groups cannot be read, the count stays 0 and the other facets are still answered.
  if (auto groups = engine->database.lock()->duplicates()) {
    for (const auto& g : *groups) surplus += int64_t(g.size()) - 1;
  }
  auto put_map = [](std::string& out, const std::map<std::string, int64_t>& m) {
    json::Object o(out);
    for (const auto& [k, v] : m) o.field(k, v);
    o.close();
  };
  std::string out;
  json::Object o(out);
  o.key("categories");
  put_map(out, categories);
  o.field("duplicates", surplus).key("kinds");
  put_map(out, kinds);
  o.close();
  return out;
}

Result<std::string> cleanup(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 5000 becomes 3650.
  int64_t days = std::clamp<int64_t>(TRY(arg_i64(r, "days")), 1, 3650);
  // Held for the whole command, so the items read below belong to the same state as the
  // candidates.
  auto db = engine->database.lock();
  std::vector<CleanupCandidate> candidates = TRY(db->cleanup_candidates(days));
  std::vector<SearchItem> items;
  int64_t bytes = 0;
  std::vector<int64_t> ids;
  // The byte total and the ids cover all candidates, while the items below stop at 300. With 1000
  // candidates the page gets 1000 ids but at most 300 items to show, so the length of `items` is
  // not the total.
  for (const auto& c : candidates) {
    bytes += c.size;
    ids.push_back(c.id);
  }
  for (size_t k = 0; k < candidates.size() && k < 300; ++k) {
    auto item = db->item(candidates[k].id);
    // An item that cannot be read is left out of the list, though its id and size stay in the
    // totals.
    if (!item) continue;
    // Dropped to keep the answer small; the "regions" key is still written, with an empty list.
    item->regions.clear();
    items.push_back(*std::move(item));
  }
  allow(h.shell, items);
  std::string out;
  json::Object o(out);
  o.field("bytes", bytes).key("ids");
  out += json_array(ids);
  o.key("items");
  out += '[';
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    put_sorted(out, items[k]);
  }
  out += ']';
  o.close();
  return out;
}

Result<std::string> duplicates(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  auto db = engine->database.lock();
  std::vector<std::vector<int64_t>> groups = TRY(db->duplicates());
  std::string out = "[";
  bool first = true;
  for (const auto& group : groups) {
    std::vector<SearchItem> items;
    for (int64_t id : group) {
      auto item = db->item(id);
      if (!item) continue;
      item->regions.clear();
      items.push_back(*std::move(item));
    }
    // Items that could not be read were skipped above, and a single one left over is no longer a
    // duplicate of anything shown.
    if (items.size() < 2) continue;
    // Newest first; the stable sort keeps the database's order for items with equal times.
    std::stable_sort(items.begin(), items.end(),
                     [](const SearchItem& a, const SearchItem& b) { return a.mtime > b.mtime; });
    allow(h.shell, items);
    // A flag rather than the index decides about the comma, because groups may be skipped, the
    // first one included.
    if (!first) out += ',';
    first = false;
    put(out, items);
  }
  return out + "]";
}

// ---- bulk operations ----

namespace {

// The largest selection accepted: 10000 ids pass and 10001 are refused.
constexpr size_t kMaxBulk = 10000;

// A collection id operand: a JSON integer in the signed 64-bit range.
Result<int64_t> collection_operand(const std::optional<json::Value>& value) {
  // The whole-number and range flags are checked before `i64` is read, so 3 is accepted while 3.5,
  // the text "3" and a number beyond 64 bits are refused.
  if (!value || value->type != json::Type::Number || !value->integral || !value->fits_i64)
    return fail("Choose a collection");
  return value->i64;
}

// Applies one operation to one id. The operand is checked here for each id, so a missing tag or an
// unknown operation fails for every item in turn rather than once for the whole command.
Result<void> bulk_one(Engine& engine, const Shell& shell, const std::string& archive, int64_t id, const std::string& op,
                      const std::optional<json::Value>& value) {
  // These two come before the lock below because they lock the database themselves; taking it
  // first would make them wait for their own caller.
  if (op == "trash") return library_cmds::trash_item(engine, shell, id);
  if (op == "archive") return library_cmds::archive_item(engine, shell, archive, id);
  auto db = engine.database.lock();
  if (op == "tag") {
    if (!value || value->type != json::Type::String) return fail("Enter a tag");
    // A view into the operand's text, which must stay alive until the tag has been copied into the
    // list.
    std::string_view tag = unicode::trim(value->string);
    if (tag.empty()) return fail("Enter a tag");
    SearchItem item = TRY(db->item(id));
    auto same = [&](const std::string& t) { return unicode::equal_ascii_nocase(t, tag); };
    // A tag that differs only in ASCII case counts as present, and the item keeps its old
    // spelling: adding "work" to an item tagged "Work" changes nothing.
    if (std::ranges::none_of(item.tags, same)) item.tags.emplace_back(tag);
    return db->set_tags(id, item.tags);
  }
  if (op == "forget") return db->mark_absent(id);
  if (op == "collect") return db->collect(id, TRY(collection_operand(value)));
  if (op == "uncollect") return db->uncollect(id, TRY(collection_operand(value)));
  if (op == "favorite") {
    // A missing or non-boolean operand means true, so the operation marks items unless it is told
    // false.
    bool flag = value && value->type == json::Type::Bool ? value->boolean : true;
    return db->set_favorite(id, flag);
  }
  return fail("Unknown action");
}

}  // namespace

// Checks all arguments before any item is touched, then works through the ids one by one. The
// answer is the number that succeeded, not an error for those that did not.
void bulk(Handler& h, Request r, Respond respond) {
  auto engine = state(h, r);
  if (!engine) return respond(ErrorAnswer{err(engine.error())});
  auto ids = arg_i64s(r, "ids");
  if (!ids) return respond(ErrorAnswer{err(ids.error())});
  auto op = arg_string(r, "op");
  if (!op) return respond(ErrorAnswer{err(op.error())});
  auto value = arg_any(r, "value");
  if (!value) return respond(ErrorAnswer{err(value.error())});
  if (ids->size() > kMaxBulk) return respond(ErrorAnswer{"Select fewer images"});
  // The finishing closure sends its event whatever the count, since items handled before a failure
  // have already changed.
  on_blocking<uint64_t>(
      h, std::move(respond),
      [&h, engine = *engine, ids = *std::move(ids), op = *op, value = *value]() -> Result<uint64_t> {
        // The environment lookup itself may be unset, so both that and a missing HOME fall back to
        // "/".
        std::string home = (h.options.env ? h.options.env("HOME") : std::nullopt).value_or("/");
        std::string archive = library_cmds::archive_folder(home);
        uint64_t count = 0;
        // A failed id is left out of the count and does not stop the rest: 5 ids with 2 failures
        // answer 3.
        for (int64_t id : ids)
          if (bulk_one(*engine, h.shell, archive, id, op, value)) ++count;
        return count;
      },
      [&h](Result<uint64_t> count) {
        (void)emit(h.shell, "library-changed");
        return answer_of(count);
      });
}

}  // namespace commands

}  // namespace tavrine
