#pragma once
// Self-update: checking the update manifest, downloading and verifying a signed archive, keeping
// the verified update until it is installed, installing it beside the running version, and the
// background task that checks and downloads while automatic updates are on.
//
// The manifest at "https://tavrine.app/updates/stable.json" is a JSON object:
//   {"version": "1.2.0", "notes": "..." or null, "url": "https://...", "signature": "<minisign
//    signature file text>"}
// (other keys are ignored). A status of 204 means that nothing is offered. An update is a tar.gz
// archive of the application's folder, signed in the minisign format with the key fixed in the
// build; the signature's trusted comment states the version it was signed for as a field
// "version:<version>" (fields are separated by tabs or spaces), and an archive whose signed
// version is missing or differs from the manifest's is refused, so an older signed archive cannot
// be offered under a newer number. Everything goes over HTTPS only, redirects included.
//
// The installation lives in a folder of its own, the prefix (by default ~/.local/lib/tavrine):
//   <prefix>/versions/<version>/tavrine   one folder per installed version
//   <prefix>/current -> versions/<version>  the version that starts
//   <prefix>/previous -> versions/<version> the version the last update replaced
// The running executable's real path names the prefix. An update is unpacked (only after its
// signature was checked) into a staging folder beside versions/, renamed to versions/<version>/,
// and `current` is switched by renaming a new link over it, so a crash at any point leaves either
// the old or the new version starting. The running version's folder is never written. A copy of
// the application that is not installed this way, or whose prefix the user cannot write, still
// reports available updates but refuses to install them.
//
// Lock order: the state's `ready` alone (briefly, never across a download or an install), then the
// Engine's scan lock, then under it one worker slot after the other. `automatic` takes only the
// database.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/runtime/archive.hpp"
#include "app/runtime/engine.hpp"
#include "app/runtime/events.hpp"
#include "app/runtime/minisign.hpp"
#include "app/runtime/version.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::updates {

inline constexpr std::string_view kEndpoint = "https://tavrine.app/updates/stable.json";

// The update key the build embeds (the build setting TAVRINE_UPDATE_PUBLIC_KEY): the Base64 text
// of a minisign public-key file, 152 characters; empty when the build has none.
std::string_view built_in_key();

// What the updater works with; the defaults are the shipped application's, tests replace them.
struct Config {
  std::string endpoint{kEndpoint};
  std::string public_key{built_in_key()};
  std::string version{kVersion};  // the running version
  std::chrono::seconds timeout{60};
  // A PEM file of certificate authorities to trust instead of the system's.
  std::optional<std::string> ca_file;
  // The running executable; its real path names the installation's prefix.
  std::string executable = "/proc/self/exe";
  uint64_t max_archive_bytes = uint64_t{1} << 30;
  uint64_t max_manifest_bytes = uint64_t{1} << 20;
  archive::Limits unpack{};
};

// An update as the manifest offers it.
struct Update {
  std::string version{};
  std::optional<std::string> notes{};
  std::string url{};
  std::string signature{};  // the text of the minisign signature file
};

// A downloaded update whose signature was checked, waiting to be installed.
struct Ready {
  Update update;
  std::string bytes;
};

// The updates of one running application: the update waiting to be installed, which lives only in
// memory, and whether an install runs, so that two never overlap.
struct State {
  Guarded<std::optional<Ready>> ready;
  std::atomic<bool> installing{false};
};

// The application as the update code sees it: its configuration, its update state, the events to
// every window, the system notifications and the shared Engine once it is registered.
struct App {
  Config config;
  std::shared_ptr<State> state = std::make_shared<State>();
  Emitter emit;
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<std::shared_ptr<Engine>()> engine;  // none until registered
};

// A configured updater: the endpoint checked for https and the key read.
struct Updater {
  Config config;
  minisign::PublicKey key;
};

// "Updates require HTTPS." when the endpoint is not https; the URL parser's or the key's error.
Result<Updater> updater(const App& app);
Result<Updater> updater(const Config& config);

// Asks the manifest; answers the update when its version is newer than the running one.
Result<std::optional<Update>> check(const Updater& u);

// Downloads the update's archive, calling `on_chunk` for every received chunk, and checks its
// signature and signed version; answers the verified bytes.
using OnChunk = std::function<void(size_t length, std::optional<uint64_t> total)>;
Result<std::string> fetch(const Updater& u, const Update& update, const OnChunk& on_chunk = {});

// Checks the signature of `bytes` and that it was signed for the update's version.
Result<void> verify(const Updater& u, const Update& update, std::string_view bytes);

// Downloads with "update-progress" events, stores the update in the state's `ready` (replacing
// any) and sends "update-ready". A failure leaves `ready` as it was.
Result<void> download(const App& app, const Update& update);

// Installs the waiting update, one install at a time: takes it out of the state's `ready`, holds
// the scan lock, ends both workers, checks the signature again and installs; on success sets the
// Engine's `stopping` and the caller restarts or lets the application end. A failed install puts
// the update back. The state's `installing` is cleared however the call ends.
Result<void> apply(const App& app);

// {"notes": text or null, "version": text}
std::string describe(const Update& update);

// The setting `automatic_updates`; false without a registered Engine or readable settings.
bool automatic(const App& app);

// ---- the installation ----

struct Layout {
  std::string prefix;
  std::string versions;  // <prefix>/versions
  std::string running;   // the real path of the running version's folder
};

// The installation the executable belongs to; fails with a text for the user when it is not in
// the layout above or its prefix cannot be written.
Result<Layout> layout(const Config& config);

// Once an update has started from its new version (the running version is the one `current`
// names), removes every version folder but the running one and the one it replaced, which the
// install named in <prefix>/previous. Without that name (an installation no update has touched)
// or from a copy started anywhere else, nothing is removed; links and names that are not
// versions are left alone. Answers the names removed.
Result<std::vector<std::string>> remove_old_versions(const Config& config);

// The program a restart starts: <prefix>/current/tavrine when the running executable is
// installed in the layout above, the running executable otherwise.
std::string relaunch_program(const Config& config);

// Replaces the process with a fresh start of `relaunch_program` with these arguments (argv[0]
// first). Returns only when that fails. Call it after the exit path has run, so the library lock
// is free for the new process.
Error relaunch(const Config& config, const std::vector<std::string>& args);

// ---- versions ----

// Semantic versions: MAJOR.MINOR.PATCH with an optional pre-release and build metadata.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 by precedence (build metadata ignored).
int compare(const Version& a, const Version& b);

// ---- the background task ----

inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kFirstCheck{10};
inline constexpr std::chrono::seconds kCheckInterval{6 * 3600};
inline constexpr std::chrono::seconds kAfterFailedCheck{15 * 60};
inline constexpr std::chrono::seconds kAfterFailedDownload{30 * 60};

// What one tick of the task did.
enum class Step {
  not_due,          // the next check lies ahead
  off,              // due, but automatic updates are off: asked again next tick
  updater_failed,   // the updater could not be built; next try after the full interval
  check_failed,     // next check 15 minutes on
  nothing_new,      // no newer version
  already_waiting,  // the offered version is the one already downloaded
  downloaded,       // stored, announced, notified
  download_failed,  // next check 30 minutes on
};

// The instant of the next check after a step taken at `now`, the check having been scheduled for
// `next` (already moved 6 hours on when the step was due). Pure.
Instant next_check(Step step, Instant now, Instant next);

struct Schedule {
  Instant next;
};
inline Schedule first_schedule(Instant start) { return {start + kFirstCheck}; }

// One tick of the task at `now` (monotonic): checks when due and automatic updates are on,
// downloads a newer version not already waiting, notifies after a download.
Step tick(const App& app, Schedule& schedule, Instant now);

// The running task: its thread ends at the first tick after the Engine's `stopping` is set, or at
// once when the value is dropped.
struct Background {
  struct Wake;
  std::shared_ptr<Wake> wake;
  std::thread thread;

  Background() = default;
  Background(Background&&) noexcept = default;
  Background& operator=(Background&&) noexcept;
  ~Background();

  // Wakes the thread and waits for it to end; a check under way runs to its end first.
  void stop();
};

// Starts the task on a thread of its own: first check 10 seconds on, a tick every 5 seconds.
Result<Background> start_background(App app, std::shared_ptr<Engine> engine);

}  // namespace tavrine::updates
