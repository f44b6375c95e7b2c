/*
 * Finds, downloads, verifies and installs new versions of the program, and clears away old ones. A
 * background thread calls `tick`, which reads the manifest, compares versions, fetches the
 * archive, checks its signature and leaves it in the shared `ready`; `apply` takes it from there,
 * verifies it again and installs it. An installation is a prefix holding one folder per version
 * under versions/ and the links `current` and `previous`, and an update goes live when the links
 * are switched. `ready` is used under its lock, `installing` admits one `apply` at a time, and the
 * engine's `stopping` ends the background thread.
 */
#include "app/runtime/updates.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

#include "app/runtime/http.hpp"
#include "engine/sys/files.hpp"
#include "engine/sys/paths.hpp"
#include "engine/text/json.hpp"

#ifndef TAVRINE_UPDATE_PUBLIC_KEY
#define TAVRINE_UPDATE_PUBLIC_KEY ""
#endif

namespace tavrine::updates {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRequiresHttps = "Updates require HTTPS.";
constexpr std::string_view kAlreadyInstalling = "An update is already being installed.";
constexpr std::string_view kNothingReady = "No update is ready yet.";
constexpr std::string_view kProgram = "tavrine";

std::string status_text(long status) { return "The update server answered with status " + std::to_string(status); }

// ---- the manifest ----

Result<Update> read_manifest(std::string_view text) {
  const json::Reader reader{.positions = true};
  auto parsed = [&]() -> Result<Update> {
    json::Value v = TRY(json::parse(text));
    // The order fixes the indices used below: f[0] version, f[1] notes, f[2] url, f[3] signature.
    // Only the notes may be missing or null.
    constexpr std::string_view keys[] = {"version", "notes", "url", "signature"};
    auto f = TRY(json::fields(reader, v, keys, "an update manifest object"));
    for (size_t k : {0, 2, 3})
      if (!f[k]) return fail(json::missing_field(reader, v, keys[k]));
    Update u;
    u.version = TRY(json::read_string(reader, *f[0]));
    if (f[1] && f[1]->type != json::Type::Null) u.notes = TRY(json::read_string(reader, *f[1]));
    u.url = TRY(json::read_string(reader, *f[2]));
    u.signature = TRY(json::read_string(reader, *f[3]));
    // `check` dereferences the parsed version without a test and relies on this refusal.
    if (!parse_version(u.version)) return fail("invalid version `" + u.version + "`");
    return u;
  }();
  if (!parsed) return fail(wrap(std::move(parsed).error(), "The update manifest is invalid"));
  return parsed;
}

// The versions a trusted comment states: its fields "version:<v>", separated by tabs or spaces.
std::vector<std::string> signed_versions(std::string_view comment) {
  // "timestamp:17\tversion:1.4.0" gives just "1.4.0". Two separators in a row make an empty token,
  // which matches nothing. All stated versions are collected, so that `verify` can refuse a
  // comment that names a second, different one.
  std::vector<std::string> out;
  while (!comment.empty()) {
    size_t end = comment.find_first_of(" \t");
    std::string_view token = comment.substr(0, end);
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
    constexpr std::string_view key = "version:";
    if (token.starts_with(key)) out.emplace_back(token.substr(key.size()));
  }
  return out;
}

// ---- the installation ----

// The real form of a path, or the empty text when it cannot be had.
std::string real_path(const std::string& path) { return paths::real_path(path).value_or(""); }

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One generator per thread, so no lock is needed. The suffix keeps temporary names in the prefix
// from colliding.
std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int k = 0; k < 10; ++k) s += alphabet[rng() % 36];
  return s;
}

// Syncing the folder itself makes renames and new links in it last through a crash; syncing files
// would not cover their names.
Result<void> sync_folder(const std::string& path) {
  files::Fd dir = TRY(files::open(path, O_RDONLY | O_DIRECTORY));
  return files::sync(dir.fd);
}

// Removes a folder and everything in it (links themselves, never what they point to); used only on
// folders this code made.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Owns the unpacking folder: every early return of `install` removes it, until `keep` says that it
// has become the installed version.
struct Staging {
  std::string path;
  bool keep = false;
  ~Staging() {
    if (!keep && !path.empty()) remove_tree(path);
  }
};

// The installation of an executable at <prefix>/versions/<v>/tavrine, before asking whether the
// user may change it.
std::optional<Layout> find_layout(const Config& config) {
  // Resolving links matters because the program is normally started through `current`.
  // /opt/t/current/tavrine becomes /opt/t/versions/1.4.0/tavrine, which gives running =
  // /opt/t/versions/1.4.0, versions = /opt/t/versions and prefix = /opt/t.
  std::string exe = real_path(config.executable);
  if (exe.empty()) return std::nullopt;
  std::string running = parent(exe);
  std::string versions = parent(running);
  if (base_name(versions) != "versions" || versions == running) return std::nullopt;
  Layout l{.prefix = parent(versions), .versions = versions, .running = running};
  // `current` is ours to replace only while it is a link (or not there yet).
  struct stat st;
  if (::lstat(files::join(l.prefix, "current").c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return std::nullopt;
  return l;
}

// The slot's worker ended, waiting for the slot.
void end_worker(WorkerSlot& slot) { empty_slot(slot); }

// Puts an update back into the state's `ready`, replacing whatever was stored meanwhile.
void put_back(State& state, Ready ready) { *state.ready.lock() = std::move(ready); }

}  // namespace

std::string_view built_in_key() { return TAVRINE_UPDATE_PUBLIC_KEY; }

// ---- versions ----

std::optional<Version> parse_version(std::string_view text) {
  // At most 18 digits stay below 10^18, so the sum cannot overflow 64 bits. "0" is accepted, "01"
  // is not.
  auto numeric = [](std::string_view s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  // Checks dot-separated identifiers and, unless `out` is null, collects them. An empty one fails
  // the whole text, as in "rc..1" or "rc.".
  auto identifiers = [](std::string_view s, std::vector<std::string>* out) {
    if (s.empty()) return false;
    while (true) {
      size_t dot = s.find('.');
      std::string_view id = s.substr(0, dot);
      if (id.empty()) return false;
      for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
      if (out) out->emplace_back(id);
      if (dot == std::string_view::npos) return true;
      s.remove_prefix(dot + 1);
    }
  };
  Version v;
  // The build part is cut off before looking for '-', since it may contain one itself: "1.2.3+a-b"
  // has no pre-release. It is checked but not stored, so `compare` treats versions that differ
  // only there as equal.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), nullptr)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(text.substr(dash + 1), &v.pre)) return std::nullopt;
    // An all-digit identifier may not start with a zero: "rc.01" is refused, "rc.1" and "0a" pass.
    // `compare` depends on this when it orders numbers by their length.
    for (const auto& id : v.pre)
      if (id.size() > 1 && id[0] == '0' && id.find_first_not_of("0123456789") == std::string::npos) return std::nullopt;
    text = text.substr(0, dash);
  }
  size_t d1 = text.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = numeric(text.substr(0, d1));
  auto minor = numeric(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = numeric(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Answers -1, 0 or 1. For example 1.0.0-rc < 1.0.0-rc.2 < 1.0.0-rc.10 < 1.0.0 < 1.0.1.
int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t k = 0; k < a.pre.size() && k < b.pre.size(); ++k) {
    const std::string &x = a.pre[k], &y = b.pre[k];
    bool xn = x.find_first_not_of("0123456789") == std::string::npos;
    bool yn = y.find_first_not_of("0123456789") == std::string::npos;
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, and equal lengths compare as text.
      // "9" ranks below "10" by length 1 < 2, and no number is too long to compare.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: rc is below rc.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// ---- the updater ----

Result<Updater> updater(const Config& config) {
  {
    struct UrlCleanup {
      void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    // The handle is used only to let curl parse the endpoint, so that a malformed address fails
    // here with curl's own explanation rather than at the first check.
    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    if (!url) return fail("The update address could not be read");
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, config.endpoint.c_str(), 0); rc != CURLUE_OK)
      return fail(curl_url_strerror(rc));
  }
  if (!http::is_https(config.endpoint)) return fail(std::string(kRequiresHttps));
  // A key that cannot be read fails the updater before any request is made.
  minisign::PublicKey key = TRY(minisign::parse_embedded_key(config.public_key));
  return Updater{.config = config, .key = key};
}

Result<Updater> updater(const App& app) { return updater(app.config); }

Result<std::optional<Update>> check(const Updater& u) {
  std::unique_ptr<http::Client> client = TRY(http::make_client({
      .schemes = http::Schemes::https_only,
      .connect_timeout = u.config.timeout,
      .total_timeout = u.config.timeout,
      .ca_file = u.config.ca_file,
  }));
  http::Response r =
      TRY(http::get(*client, u.config.endpoint, u.config.max_manifest_bytes, "The update manifest is too large"));
  // Status 204 means that the server has nothing to offer; it is an empty answer, not a failure.
  if (r.status == 204) return std::optional<Update>{};
  if (r.status != 200) return fail(status_text(r.status));
  Update update = TRY(read_manifest(r.body));
  Version offered = *parse_version(update.version);
  std::optional<Version> running = parse_version(u.config.version);
  if (!running) return fail("The running version `" + u.config.version + "` is not a version");
  // An equal or older version is not an update, so a manifest cannot lead to a downgrade through
  // this path. Running 1.4.0, an offer of 1.4.0 or 1.3.9 answers none and 1.4.1 is returned.
  if (compare(offered, *running) <= 0) return std::optional<Update>{};
  return std::optional<Update>(std::move(update));
}

// The signature covers the archive and the trusted comment, but not the manifest. Comparing the
// stated version with the announced one ties the two together; without it, a correctly signed
// older archive could be announced under a newer number. The comparison is on the exact text, so
// "1.4.0+b" does not match "1.4.0".
Result<void> verify(const Updater& u, const Update& update, std::string_view bytes) {
  std::string comment = TRY(minisign::verify(u.key, bytes, update.signature));
  std::vector<std::string> stated = signed_versions(comment);
  if (stated.empty()) return fail("The update's signature does not state its version");
  for (const auto& v : stated)
    if (v != update.version)
      return fail("The update was signed for version " + v + ", not for the announced " + update.version);
  return {};
}

Result<std::string> fetch(const Updater& u, const Update& update, const OnChunk& on_chunk) {
  // This address comes from the manifest, so it needs its own check besides the one on the
  // endpoint.
  if (!http::is_https(update.url)) return fail(std::string(kRequiresHttps));
  std::unique_ptr<http::Client> client = TRY(http::make_client({
      .schemes = http::Schemes::https_only,
      .connect_timeout = u.config.timeout,
      .stall_timeout = u.config.timeout,  // an archive may take longer as a whole
      .ca_file = u.config.ca_file,
  }));
  http::Response r = TRY(http::get(*client, update.url, u.config.max_archive_bytes,
                                   "The update is larger than Tavrine accepts", on_chunk));
  if (r.status != 200) return fail(status_text(r.status));
  // The body is held in memory and checked as a whole, so callers receive only bytes that passed.
  // The chunks reported through `on_chunk` precede this check and serve for progress only.
  TRY(verify(u, update, r.body));
  return std::move(r.body);
}

// ---- the installation ----

Result<Layout> layout(const Config& config) {
  std::optional<Layout> l = find_layout(config);
  if (!l)
    return fail(
        "This copy of Tavrine cannot update itself because it is not installed in a folder of its own. "
        "Install the new version from tavrine.app.");
  // Both folders must be writable: staging folders and links are made in the prefix, and the
  // version's folder is renamed into versions/.
  if (::access(l->prefix.c_str(), W_OK) != 0 || ::access(l->versions.c_str(), W_OK) != 0)
    return fail("Tavrine cannot update itself because you cannot change its folder " + l->prefix +
                ". Install the new version from tavrine.app.");
  return *l;
}

namespace {

// Points the link <prefix>/<name> at `target` in one step: a new link under a temporary name
// renamed over it.
Result<void> point_link(const std::string& prefix, const std::string& name, const std::string& target) {
  // symlink cannot replace an existing name, while rename can. The temporary link lies in the same
  // folder, so the rename stays on one file system and `name` is not missing in between.
  std::string link = files::join(prefix, "." + name + "-" + random_suffix());
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail(os_error(errno));
  if (::rename(link.c_str(), files::join(prefix, name).c_str()) != 0) {
    // Saved first, because unlink may change errno.
    int code = errno;
    ::unlink(link.c_str());
    return fail(os_error(code));
  }
  return {};
}

// Installs bytes whose signature was checked as versions/<version>/ and switches `current` to it.
Result<void> install(const Updater& u, const Update& update, std::string_view bytes) {
  Layout l = TRY(layout(u.config));
  // The version becomes a folder name and part of a link target. The accepted form has only
  // letters, digits, '.', '-' and '+', and begins with a number, so it can hold no slash and
  // cannot be "..".
  if (!parse_version(update.version)) return fail("The update's version is invalid");
  std::string target = files::join(l.versions, update.version);
  // When the target does not exist yet, its real path is the empty text and cannot equal the
  // running folder.
  if (real_path(target) == l.running)
    return fail("Tavrine " + update.version + " is the version running; it is not replaced while it runs");

  // Unpacked beside versions/ so that the final rename stays on one file system.
  std::string pattern = files::join(l.prefix, ".staging-XXXXXX");
  // mkdtemp replaces the X's in `pattern` itself, so the name is handed to `staging` only after
  // the call.
  if (!::mkdtemp(pattern.data())) return fail(os_error(errno));
  Staging staging{.path = pattern};
  TRY(archive::unpack_tar_gz(bytes, staging.path, u.config.unpack));
  struct stat st;
  std::string program = files::join(staging.path, kProgram);
  // lstat does not follow links, so a link named tavrine is refused, as is a file its owner may
  // not execute.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail("The update archive holds no tavrine program");
  {
    files::Fd dir = TRY(files::open(staging.path, O_RDONLY | O_DIRECTORY));
    // Writes out the whole file system holding the staging folder, which covers every unpacked
    // file in one call. It comes before the renames, so that the links do not come to name a
    // folder whose contents exist only in memory.
    if (::syncfs(dir.fd) != 0) return fail(os_error(errno));
  }

  // A folder of this version left by an earlier attempt is not the running one: set it aside.
  if (::lstat(target.c_str(), &st) == 0) {
    // rename cannot replace a folder that has contents, so the old one must leave its name first.
    std::string aside = files::join(l.prefix, ".old-" + random_suffix());
    if (::rename(target.c_str(), aside.c_str()) != 0) return fail(os_error(errno));
    remove_tree(aside);
  }
  if (::rename(staging.path.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  staging.keep = true;

  // The version replaced is named first, so that once the new one starts it knows which to keep;
  // then the switch.
  TRY(point_link(l.prefix, "previous", "versions/" + base_name(l.running)));
  // If this fails, `current` still names the version that was there. The new folder stays behind,
  // and the next attempt sets it aside as a leftover.
  TRY(point_link(l.prefix, "current", "versions/" + update.version));
  return sync_folder(l.prefix);
}

}  // namespace

// Keeps the running version and those named by `current` and `previous`. With 1.2.0, 1.3.0 as
// `previous` and 1.4.0 running, only 1.2.0 goes. A copy without the expected layout has nothing to
// remove, which is not an error.
Result<std::vector<std::string>> remove_old_versions(const Config& config) {
  std::vector<std::string> removed;
  std::optional<Layout> l = find_layout(config);
  if (!l) return removed;
  std::string current = real_path(files::join(l->prefix, "current"));
  std::string previous = real_path(files::join(l->prefix, "previous"));
  // Only after the update started from its new version, and only when the one before is known.
  if (current != l->running || previous.empty()) return removed;

  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(l->versions, ec)) {
    std::string name = entry.path().filename().string();
    if (!parse_version(name)) continue;
    std::string path = files::join(l->versions, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string real = real_path(path);
    // An entry whose real path cannot be had is left alone, since it cannot be told apart from the
    // ones to keep.
    if (real.empty() || real == l->running || real == current || real == previous) continue;
    // The names are collected first, so that the folder does not change while it is being listed.
    names.push_back(std::move(name));
  }
  if (ec) return fail(file_error(ec.value(), l->versions));
  // Text order, in which 1.10.0 comes before 1.9.0; it only makes the order of the answer steady.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Set aside under a name no version has first, so that a removal cut short never leaves a
    // half-removed folder under a version's name.
    std::string path = files::join(l->versions, name);
    std::string aside = files::join(l->prefix, ".old-" + random_suffix());
    // A folder that cannot be moved stays whole under its name and is met again at the next call;
    // it is not reported as removed.
    if (::rename(path.c_str(), aside.c_str()) != 0) continue;
    remove_tree(aside);
    removed.push_back(name);
  }
  return removed;
}

std::string relaunch_program(const Config& config) {
  if (std::optional<Layout> l = find_layout(config)) {
    // Going through `current` starts the version just installed, not the one this process runs
    // from. Only when that program cannot be executed does the process's own executable serve.
    std::string program = files::join(files::join(l->prefix, "current"), kProgram);
    if (::access(program.c_str(), X_OK) == 0) return program;
  }
  std::string exe = real_path(config.executable);
  return exe.empty() ? config.executable : exe;
}

// Returns only on failure, as a successful execv replaces the process. `args` is the full argument
// list including the program's name; when empty, the program's path takes that place.
Error relaunch(const Config& config, const std::vector<std::string>& args) {
  std::string program = relaunch_program(config);
  std::vector<char*> argv;
  // execv wants non-const pointers but does not change the strings. They point into `args`, which
  // lives until the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(program.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return os_error(errno);
}

// ---- what the application calls ----

std::string describe(const Update& update) {
  std::string out;
  json::Object(out).field("notes", update.notes).field("version", update.version).close();
  return out;
}

// Without an engine or readable settings the answer is no, so nothing is downloaded unless the
// user's choice is known.
bool automatic(const App& app) {
  std::shared_ptr<Engine> engine = app.engine ? app.engine() : nullptr;
  if (!engine) return false;
  auto settings = engine->database.lock()->settings();
  return settings && settings->automatic_updates;
}

Result<void> download(const App& app, const Update& update) {
  Updater u = TRY(updater(app));
  uint64_t downloaded = 0;
  // Each chunk adds to `downloaded`: pieces of 100 and 50 bytes report 100, then 150. `total` may
  // be absent.
  std::string bytes = TRY(fetch(u, update, [&](size_t length, std::optional<uint64_t> total) {
    downloaded += length;
    std::string payload;
    json::Object(payload).field("downloaded", downloaded).field("total", total).close();
    emit(app.emit, kUpdateProgress, std::move(payload));
  }));
  std::string description = describe(update);
  *app.state->ready.lock() = Ready{.update = update, .bytes = std::move(bytes)};
  // Sent after the update is stored, so that a page which answers this event by installing finds
  // it in `ready`.
  emit(app.emit, kUpdateReady, std::move(description));
  return {};
}

Result<void> apply(const App& app) {
  State& state = *app.state;
  // The flag is set and tested in one step. A second caller returns before `clear` exists, and so
  // does not reset the flag of the call still under way.
  if (state.installing.exchange(true)) return fail(std::string(kAlreadyInstalling));
  // Whatever ends this call, a later install must be able to start.
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false, std::memory_order_release); }
  } clear{state.installing};

  // Takes the update out while the lock is held for this one statement, leaving `ready` empty. The
  // lock is therefore free during the installation, and the failure paths below must put the
  // update back for a retry.
  std::optional<Ready> ready = std::exchange(*state.ready.lock(), std::nullopt);
  if (!ready) return fail(std::string(kNothingReady));
  std::shared_ptr<Engine> engine = app.engine ? app.engine() : nullptr;
  if (!engine) {
    put_back(state, std::move(*ready));
    return fail("Tavrine is still starting. Try again in a moment.");
  }

  // Held until this function returns, so that scans which take this lock wait meanwhile. Ending
  // each worker may itself wait for its slot.
  std::unique_lock scan = engine->take_scan();
  end_worker(engine->index_slot);
  end_worker(engine->query_slot);
  // Gathers every failure of the three steps in one result, so that a single place puts the update
  // back.
  Result<void> outcome = [&]() -> Result<void> {
    Updater u = TRY(updater(app));
    // Checked once more just before installing, because `install` trusts its bytes and this holds
    // whatever stored them in `ready`.
    TRY(verify(u, ready->update, ready->bytes));
    return install(u, ready->update, ready->bytes);
  }();
  if (!outcome) {
    put_back(state, std::move(*ready));
    return outcome;
  }
  // Set only after success; a failed installation leaves the engine running.
  engine->stopping.store(true);
  return {};
}

// ---- the background task ----

Instant next_check(Step step, Instant now, Instant next) {
  // Only the two network failures get a retry time of their own. The other steps keep the time
  // that `tick` has already set.
  switch (step) {
    case Step::check_failed:
      return now + kAfterFailedCheck;
    case Step::download_failed:
      return now + kAfterFailedDownload;
    default:
      return next;
  }
}

// Makes at most one check per call and answers how far it got. The caller may call it as often as
// it likes, since `schedule.next` decides whether anything happens.
Step tick(const App& app, Schedule& schedule, Instant now) {
  if (now < schedule.next) return Step::not_due;
  // Leaves `schedule.next` as it is, so that a check follows on the next call after the user turns
  // automatic updates on.
  if (!automatic(app)) return Step::off;
  // Set before the work, so that finding nothing new, an update already waiting, a finished
  // download or an unusable updater all wait the full interval.
  schedule.next = now + kCheckInterval;
  Step step = [&] {
    auto u = updater(app);
    if (!u) return Step::updater_failed;
    auto found = check(*u);
    if (!found) return Step::check_failed;
    if (!*found) return Step::nothing_new;
    const Update& update = **found;
    {
      // Locked in a block of its own because `download` takes the same lock to store its result. A
      // waiting update of another version does not stop the download, which then replaces it.
      auto ready = app.state->ready.lock();
      if (*ready && (*ready)->update.version == update.version) return Step::already_waiting;
    }
    if (!download(app, update)) return Step::download_failed;
    // The update is already stored, so a notification that throws changes nothing about the
    // outcome.
    if (app.notify) {
      try {
        app.notify(
            "Tavrine update ready",
            "Tavrine " + update.version + " is downloaded. Relaunch to update, or it installs next time you quit.");
      } catch (...) {
      }
    }
    return Step::downloaded;
  }();
  schedule.next = next_check(step, now, schedule.next);
  return step;
}

// Shared between the thread and its Background, so it stays at one address when the Background is
// moved.
struct Background::Wake {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

void Background::stop() {
  if (wake) {
    std::lock_guard lock(wake->mutex);
    // Set under the mutex, so that the thread cannot test the flag, miss the change and then sleep
    // through the notification.
    wake->stop = true;
    wake->cv.notify_all();
  }
  // Joined after the mutex is released, since the thread needs it to wake. A check or download
  // under way finishes first. A default or moved-from Background has no thread, and a second stop
  // does nothing more.
  if (thread.joinable()) thread.join();
}

Background& Background::operator=(Background&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would end the program, so the old thread
    // is ended first.
    stop();
    wake = std::move(other.wake);
    thread = std::move(other.thread);
  }
  return *this;
}

Background::~Background() { stop(); }

Result<Background> start_background(App app, std::shared_ptr<Engine> engine) {
  Background b;
  b.wake = std::make_shared<Background::Wake>();
  try {
    b.thread = std::thread([app = std::move(app), engine = std::move(engine), wake = b.wake] {
      // The versions an update left behind go once the new one runs; a failure only leaves them.
      (void)remove_old_versions(app.config);
      Schedule schedule = first_schedule(engine->now());
      while (true) {
        {
          std::unique_lock lock(wake->mutex);
          // Waits before the first check too, so none is made until one kTick has passed. The wait
          // answers true only when `stop` is set; a timeout goes on to the tick.
          if (wake->cv.wait_for(lock, kTick, [&] { return wake->stop; })) return;
        }
        // Nothing wakes this thread when the engine stops, so it notices at the end of the current
        // wait, up to one kTick later.
        if (engine->stopping.load()) return;
        try {
          (void)tick(app, schedule, engine->now());
        } catch (...) {
          // A fault in one check must not end updates for the rest of the session.
          schedule.next = engine->now() + kAfterFailedCheck;
        }
      }
    });
  } catch (const std::system_error& e) {
    // No thread was made, so the destructor of `b` has nothing to join.
    return fail(e.what());
  }
  return b;
}

}  // namespace tavrine::updates
