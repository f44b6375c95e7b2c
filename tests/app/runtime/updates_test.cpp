// Self-update against an HTTPS server of the test's own: the manifest check, the download with its
// progress and its signed version, the install into a temporary installation, the waiting update
// and the install flag on every path, and the background task's schedule on an injected clock.
#include "app/runtime/updates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <set>

#include "engine/text/json.hpp"
#include "tests/support/update_support.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::SigningKey;
using testing::TarEntry;
using testing::TempDir;
using updates::Step;

constexpr const char* kManifest = testing::kManifestPath;

// Lists one level only and gives a link under its own name. Comparing whole sets makes an
// unexpected leftover fail a test just as a missing entry does.
std::set<std::string> names(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// The smallest archive that installs: an executable program, a library and a relative link to it
// that stays inside the folder (type '2' is a symbolic link in tar). The version is written into
// the program, so a test can tell which release it is reading.
std::vector<TarEntry> release_entries(const std::string& version) {
  return {{.name = "tavrine", .data = "#!/bin/sh\necho " + version + "\n", .mode = 0755},
          {.name = "lib/libonnxruntime.so.1", .data = std::string(70000, 'o')},
          {.name = "lib/libonnxruntime.so", .type = '2', .link = "libonnxruntime.so.1"}};
}

// A running installation of 1.1.0 under a temporary prefix, an Engine over a temporary library,
// and the update code pointed at the test's server and key.
struct Rig {
  // The callbacks below capture this object's address, so a Rig has to stay where it was built.
  testing::HttpsServer server;
  SigningKey key = SigningKey::generate();
  TempDir root;
  std::string prefix = root.file("inst");
  // The program sits in versions/<version> under the prefix, and apply() relies on that layout to
  // find the installation it may change. The link `current` beside `versions` names the version in
  // use.
  std::string running = prefix + "/versions/1.1.0";
  std::shared_ptr<Engine> engine;
  // Guards the log, since the background task may call the two callbacks from its own thread while
  // a test reads the log.
  std::mutex mutex;
  std::vector<std::string> log;  // "emit <name> <payload>" and "notify <title>|<body>", in order
  updates::App app;

  Rig() {
    testing::make_installation(prefix, "1.1.0");
    fs::create_directories(root.file("data"));
    // The data folder must exist before this, because both the database and the vector file are
    // opened inside it.
    engine = Engine::build(root.file("data"), testing::must(Database::open(root.file("data"))),
                           testing::must(Vectors::open(root.file("data/embeddings.bin"))));
    app.config.endpoint = server.url(kManifest);
    app.config.public_key = key.embedded();
    app.config.version = "1.1.0";
    app.config.ca_file = server.ca_file;
    app.config.executable = running + "/tavrine";
    app.config.timeout = 20s;
    app.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mutex);
      log.push_back("emit " + std::string(name) + " " + payload);
    };
    app.notify = [this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex);
      log.push_back("notify " + std::string(title) + "|" + std::string(body));
    };
    // The update code asks for the engine through a function, so a test can later make it answer
    // with none.
    app.engine = [this] { return engine; };
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return log;
  }

  // Serves a manifest offering `version` with the given archive, signed with `comment`.
  void offer(const std::string& version, const std::string& archive, std::optional<std::string> comment = {},
             const SigningKey* signer = nullptr, HttpReply::Length length = HttpReply::Length::announced) {
    // Without a comment of its own the signature states the offered version, which is what
    // download() demands. Passing a comment or another signer breaks exactly one of the conditions
    // while the rest of the offer stays valid.
    testing::offer(server, signer ? *signer : key, version, archive,
                   comment.value_or("timestamp:1700000000\tversion:" + version), "Faster search", length);
  }

  // Asks the server for real, so the test's offer must be in place first. An empty answer throws,
  // which ends the test instead of letting it go on with no update.
  updates::Update found() {
    auto u = ASSERT_OK(updates::updater(app));
    auto update = ASSERT_OK(updates::check(u));
    if (!update) throw std::runtime_error("no update offered");
    return *update;
  }

  // Gives the version held in the ready slot, or nothing when the slot is empty. It takes the
  // slot's lock for the length of the call.
  std::optional<std::string> waiting() {
    auto ready = app.state->ready.lock();
    if (!*ready) return std::nullopt;
    return (*ready)->update.version;
  }

  // Returns the link's text and does not resolve it, so tests compare with the relative
  // "versions/1.2.0". A relative target keeps working if the whole prefix is moved.
  std::string current() { return fs::read_symlink(prefix + "/current").string(); }
};

// The three possible outcomes, an error, no update or a version, are folded into one string so
// that a single table covers them. A version equal to or below the running 1.1.0 counts as no
// update, not as an error, and so does status 204.
TEST(Updates, CheckAnswersOnlyANewerVersion) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::string expected;  // "none", a version, or "error <text>"
  } cases[] = {
      {"newer", {.body = R"({"version":"1.2.0","url":"https://x/a","signature":"s"})"}, "1.2.0"},
      {"newer patch", {.body = R"({"version":"1.1.1","notes":null,"url":"https://x/a","signature":"s"})"}, "1.1.1"},
      {"equal", {.body = R"({"version":"1.1.0","url":"https://x/a","signature":"s"})"}, "none"},
      {"older", {.body = R"({"version":"1.0.9","url":"https://x/a","signature":"s"})"}, "none"},
      {"its pre-release", {.body = R"({"version":"1.1.0-rc.1","url":"https://x/a","signature":"s"})"}, "none"},
      {"nothing offered", {.status = 204}, "none"},
      {"a server error", {.status = 500, .body = "oops"}, "error The update server answered with status 500"},
      {"not JSON", {.body = "<html>"}, "error The update manifest is invalid"},
      {"no url", {.body = R"({"version":"1.2.0","signature":"s"})"}, "error The update manifest is invalid"},
      {"no version",
       {.body = R"({"version":"two","url":"u","signature":"s"})"},
       "error The update manifest is invalid"},
  };
  Rig s;
  for (const auto& c : cases) {
    // Routing the same path again replaces the reply of the previous case, so one server serves
    // the whole table.
    s.server.route(kManifest, c.reply);
    auto u = ASSERT_OK(updates::updater(s.app));
    auto r = updates::check(u);
    std::string got = !r ? "error " + testing::error_text(r) : *r ? (*r)->version : "none";
    EXPECT_EQ(got, c.expected) << c.what;
  }
  s.offer("1.2.0", "bytes");
  // The notes travel from the manifest into the update, which is where the update-ready event
  // later takes them from.
  EXPECT_EQ(s.found().notes, "Faster search");
}

TEST(Updates, CheckRequiresHttpsAndGivesUpOnASlowServer) {
  Rig s;
  for (const char* endpoint : {"http://127.0.0.1:1/updates/stable.json", "ftp://tavrine.app/updates/stable.json"}) {
    // The scheme is refused while the updater is being built, before check() is called, so no
    // server needs to answer at these addresses.
    s.app.config.endpoint = endpoint;
    EXPECT_EQ(testing::error_text(updates::updater(s.app)), "Updates require HTTPS.") << endpoint;
  }
  s.app.config.endpoint = "not a url";
  EXPECT_NE(testing::error_text(updates::updater(s.app)), "<ok>");
  s.app.config.endpoint = s.server.url(kManifest);
  s.app.config.public_key = "";
  EXPECT_EQ(testing::error_text(updates::updater(s.app)), "This build of Tavrine has no update key");
  // The key is put back so that the timeout below is the only thing left that can fail.
  s.app.config.public_key = s.key.embedded();

  // The reply comes after five seconds and the limit is one, so the check has to end by its own
  // timeout.
  s.server.route(kManifest, {.status = 204, .delay = 5s});
  s.app.config.timeout = 1s;
  auto u = ASSERT_OK(updates::updater(s.app));
  EXPECT_TRUE(testing::error_text(updates::check(u)).starts_with("Operation timed out"))
      << testing::error_text(updates::check(u));
}

// Runs once with a Content-Length and once without. The byte counts must be the same in kind; only
// the total differs, being null when the server does not announce it.
TEST(Updates, DownloadReportsProgressStoresTheUpdateAndThenAnnouncesIt) {
  for (auto length : {HttpReply::Length::announced, HttpReply::Length::unannounced}) {
    Rig s;
    // Incompressible content makes the archive span several chunks.
    std::mt19937 random(7);
    // A fixed seed gives the same bytes on each run. Random bytes hardly shrink under gzip, so the
    // archive stays near 100,000 bytes and progress is reported more than once.
    std::string noise(100000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string archive = testing::tar_gz({{.name = "tavrine", .data = noise, .mode = 0755}});
    s.offer("1.2.0", archive, {}, nullptr, length);
    ASSERT_OK(updates::download(s.app, s.found()));
    EXPECT_EQ(s.waiting(), "1.2.0");

    std::vector<std::string> log = s.events();
    // At least two progress reports and the final announcement, so the loop below has an increase
    // to compare.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.back(), R"(emit update-ready {"notes":"Faster search","version":"1.2.0"})");
    // Starting from zero with a strict comparison rejects a report of zero bytes, a repeated count
    // and one that goes backwards.
    uint64_t last = 0;
    // The last entry is left out because it is the announcement. Each entry before it must be a
    // progress event, since its prefix is cut off by length and the rest has to parse as JSON.
    for (size_t k = 0; k + 1 < log.size(); ++k) {
      auto v = ASSERT_OK(json::parse(log[k].substr(std::string("emit update-progress ").size())));
      uint64_t downloaded = json::find(v, "downloaded")->u64;
      EXPECT_GT(downloaded, last);
      last = downloaded;
      const json::Value* total = json::find(v, "total");
      if (length == HttpReply::Length::announced)
        EXPECT_EQ(total->u64, archive.size());
      else
        EXPECT_EQ(total->type, json::Type::Null);
    }
    // The last report must reach the full size, or the page's progress would stop short of the
    // end.
    EXPECT_EQ(last, archive.size());
  }
}

TEST(Updates, DownloadRefusesWhatIsNotSignedForTheAnnouncedVersion) {
  SigningKey other = SigningKey::generate();
  struct Case {
    const char* what;
    // Left empty, the usual comment naming 1.2.0 is used, so the last case differs from a good
    // offer in its key alone.
    std::optional<std::string> comment;
    const SigningKey* signer;
    const char* error;
  } cases[] = {
      {"an older version's signature", "timestamp:1\tversion:1.1.5", nullptr,
       "The update was signed for version 1.1.5, not for the announced 1.2.0"},
      {"a signature without a version", "timestamp:1\tfile:tavrine.tar.gz", nullptr,
       "The update's signature does not state its version"},
      {"a version only as a prefix", "version:1.2.0.1", nullptr,
       "The update was signed for version 1.2.0.1, not for the announced 1.2.0"},
      {"another key", {}, &other, "The update was signed with another key"},
  };
  for (const auto& c : cases) {
    // Each case starts with 1.1.9 already waiting, to show that a refused download leaves the
    // earlier update in the slot instead of clearing or replacing it.
    Rig s;
    *s.app.state->ready.lock() = updates::Ready{.update = {.version = "1.1.9"}, .bytes = "earlier"};
    s.offer("1.2.0", testing::tar_gz(release_entries("1.2.0")), c.comment, c.signer);
    EXPECT_EQ(testing::error_text(updates::download(s.app, s.found())), c.error) << c.what;
    EXPECT_EQ(s.waiting(), "1.1.9") << c.what;
    // Progress events are allowed here, since the bytes may arrive before they are refused. What
    // must not happen is the announcement.
    for (const auto& e : s.events()) EXPECT_FALSE(e.starts_with("emit update-ready")) << c.what;
  }
}

TEST(Updates, DownloadStaysOnHttpsAndUnderTheSizeCap) {
  Rig s;
  std::string archive = testing::tar_gz(release_entries("1.2.0"));
  s.offer("1.2.0", archive);
  // The update is kept as a value, so the cases below can change its address without asking the
  // manifest again.
  updates::Update update = s.found();

  updates::Update plain = update;
  // Same server, port and path with only the scheme changed, so the refusal can rest on nothing
  // but the scheme.
  plain.url = "http://127.0.0.1:" + std::to_string(s.server.port) + "/archives/1.2.0.tar.gz";
  EXPECT_EQ(testing::error_text(updates::download(s.app, plain)), "Updates require HTTPS.");

  updates::Update redirected = update;
  // The first address is https and passes the check on the update itself. The rule has to hold
  // again for the redirect target, which is plain http. The error text is left open.
  redirected.url = s.server.url("/moved");
  s.server.route("/moved", {.status = 302, .headers = {{"Location", plain.url}}});
  EXPECT_NE(testing::error_text(updates::download(s.app, redirected)), "<ok>");

  // One byte under the real size, the tightest cap that must refuse this archive. With an
  // announced length the excess is known beforehand; without one it shows only as the bytes come
  // in, and both ways must end in the same message.
  s.app.config.max_archive_bytes = archive.size() - 1;
  for (auto length : {HttpReply::Length::announced, HttpReply::Length::unannounced}) {
    s.server.route("/archives/1.2.0.tar.gz", {.body = archive, .length = length});
    EXPECT_EQ(testing::error_text(updates::download(s.app, update)), "The update is larger than Tavrine accepts");
  }
  EXPECT_EQ(s.waiting(), std::nullopt);
}

// Follows one update through check, download and apply. Apply unpacks into a new folder under
// versions, points `current` at it and `previous` at the old one, then empties the ready slot and
// asks the engine to stop. The running version's folder is left untouched.
TEST(Updates, ApplyInstallsBesideTheRunningVersionAndSwitchesCurrent) {
  Rig s;
  // A folder of the same version left by an interrupted earlier install is replaced.
  fs::create_directories(s.prefix + "/versions/1.2.0/stale");
  s.offer("1.2.0", testing::tar_gz(release_entries("1.2.0")));
  ASSERT_OK(updates::download(s.app, s.found()));
  ASSERT_OK(updates::apply(s.app));

  EXPECT_EQ(s.current(), "versions/1.2.0");
  EXPECT_EQ(testing::read_file(s.prefix + "/current/tavrine"), "#!/bin/sh\necho 1.2.0\n");
  // `stale` is gone, so the old folder was replaced as a whole and not unpacked over.
  EXPECT_EQ(names(s.prefix + "/versions/1.2.0"), (std::set<std::string>{"tavrine", "lib"}));
  // The version it replaced is named as the one before.
  EXPECT_EQ(names(s.prefix), (std::set<std::string>{"versions", "current", "previous"}));
  EXPECT_EQ(fs::read_symlink(s.prefix + "/previous").string(), "versions/1.1.0");
  EXPECT_EQ(testing::read_file(s.running + "/tavrine"), "#!/bin/sh\necho 1.1.0\n");
  // The mode 0755 from the archive entry has to survive unpacking, or the relaunch could not
  // execute the program.
  EXPECT_EQ(access((s.prefix + "/current/tavrine").c_str(), X_OK), 0);
  EXPECT_TRUE(s.engine->stopping.load());
  EXPECT_EQ(s.waiting(), std::nullopt);
  EXPECT_FALSE(s.app.state->installing.load());
  // The relaunch goes through `current`, not the path of the running program, which still belongs
  // to 1.1.0.
  EXPECT_EQ(updates::relaunch_program(s.app.config), s.prefix + "/current/tavrine");
}

// Once an update has started from its new version, the versions other than that one and the one it
// replaced go; until then, and for a copy started from anywhere else, nothing is removed.
TEST(Updates, AfterAnUpdateStartsOnlyTheRunningVersionAndTheOneBeforeStay) {
  Rig s;
  for (const char* old : {"0.9.0", "1.0.0"}) {
    fs::create_directories(s.prefix + "/versions/" + old + "/lib");
    testing::write_file(s.prefix + "/versions/" + old + "/tavrine", "old");
    // A link inside an old version is removed, never what it points to.
    fs::create_symlink(s.root.file("outside"), s.prefix + "/versions/" + old + "/lib/outside");
  }
  // The links above were made before their target existed, which the filesystem permits. From here
  // on, following one would reach a real file, and `keep` would show the loss.
  fs::create_directories(s.root.file("outside"));
  testing::write_file(s.root.file("outside/keep"), "x");
  fs::create_directories(s.prefix + "/versions/.install-1.0.0.abc");                   // not a version's name
  fs::create_directory_symlink(s.root.file("outside"), s.prefix + "/versions/0.8.0");  // a link, not a folder
  // Five entries, of which only the three real folders with version names can ever be removed:
  // 0.9.0, 1.0.0 and 1.1.0.
  const std::set<std::string> everything{"0.8.0", "0.9.0", "1.0.0", "1.1.0", ".install-1.0.0.abc"};

  // Installed without an update: nothing names the version before, so nothing goes.
  EXPECT_EQ(ASSERT_OK(updates::remove_old_versions(s.app.config)), std::vector<std::string>{});
  EXPECT_EQ(names(s.prefix + "/versions"), everything);

  // Apply leaves the engine marked as stopping. The flag is cleared before each install to stand
  // for a process that is still running normally.
  auto update_to = [&](const std::string& version) {
    s.offer(version, testing::tar_gz(release_entries(version)));
    ASSERT_OK(updates::download(s.app, s.found()));
    s.engine->stopping = false;
    ASSERT_OK(updates::apply(s.app));
  };
  // Nothing is launched: changing the configured version and program path is what makes the update
  // code see itself as the new version.
  auto start = [&](const std::string& version) {
    s.app.config.version = version;
    s.app.config.executable = s.prefix + "/versions/" + version + "/tavrine";
  };
  update_to("1.2.0");
  // Still the old version running: the update has not started yet.
  EXPECT_EQ(ASSERT_OK(updates::remove_old_versions(s.app.config)), std::vector<std::string>{});
  // Nor does a copy outside the installation remove anything.
  updates::Config outside = s.app.config;
  fs::create_directories(s.root.file("elsewhere"));
  testing::write_file(s.root.file("elsewhere/tavrine"), "x");
  outside.executable = s.root.file("elsewhere/tavrine");
  EXPECT_EQ(ASSERT_OK(updates::remove_old_versions(outside)), std::vector<std::string>{});
  // Five entries plus the newly installed 1.2.0: neither call removed anything.
  EXPECT_EQ(names(s.prefix + "/versions").size(), everything.size() + 1);

  start("1.2.0");
  // `current` names the running 1.2.0 and `previous` names 1.1.0, so those two stay and a way back
  // remains. The link 0.8.0 and the `.install` folder are passed over, although neither is in use.
  EXPECT_EQ(ASSERT_OK(updates::remove_old_versions(s.app.config)), (std::vector<std::string>{"0.9.0", "1.0.0"}));
  EXPECT_EQ(names(s.prefix + "/versions"), (std::set<std::string>{"0.8.0", "1.1.0", "1.2.0", ".install-1.0.0.abc"}));
  EXPECT_EQ(testing::read_file(s.root.file("outside/keep")), "x");
  EXPECT_EQ(s.current(), "versions/1.2.0");

  update_to("1.3.0");
  start("1.3.0");
  // The second update moved `previous` on to 1.2.0, so 1.1.0 has lost its protection and goes.
  EXPECT_EQ(ASSERT_OK(updates::remove_old_versions(s.app.config)), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(names(s.prefix + "/versions"), (std::set<std::string>{"0.8.0", "1.2.0", "1.3.0", ".install-1.0.0.abc"}));
  EXPECT_EQ(testing::read_file(s.prefix + "/current/tavrine"), "#!/bin/sh\necho 1.3.0\n");
  // Started again: nothing more to remove.
  EXPECT_EQ(ASSERT_OK(updates::remove_old_versions(s.app.config)), std::vector<std::string>{});
}

// Each archive is correctly signed, so download accepts it and the refusal comes from unpacking or
// from the check for the program. The bad entry mostly follows a good one, which means that files
// may already be unpacked when the install fails and must be cleaned up.
TEST(Updates, AFailedInstallWritesNothingOutsideStagingAndKeepsTheUpdateReady) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    const char* error;
  } cases[] = {
      {"a climbing path",
       {{.name = "tavrine", .data = "x", .mode = 0755}, {.name = "../escaped", .data = "x"}},
       "The update archive holds an entry outside its folder: ../escaped"},
      {"an absolute path",
       {{.name = "tavrine", .data = "x", .mode = 0755}, {.name = "/tmp/tavrine-update-escape", .data = "x"}},
       "The update archive holds an entry outside its folder: /tmp/tavrine-update-escape"},
      {"an outward link",
       {{.name = "tavrine", .data = "x", .mode = 0755}, {.name = "up", .type = '2', .link = "../versions"}},
       "The update archive holds a link that points outside its folder: up"},
      {"no program", {{.name = "README", .data = "x"}}, "The update archive holds no tavrine program"},
  };
  for (const auto& c : cases) {
    Rig s;
    s.offer("1.2.0", testing::tar_gz(c.entries));
    ASSERT_OK(updates::download(s.app, s.found()));  // signed, so only the unpacking can refuse it
    EXPECT_EQ(testing::error_text(updates::apply(s.app)), c.error) << c.what;
    // A failed install has to leave everything as before: the update still waiting, the flag
    // clear, the engine running and `current` unchanged, so that a retry is possible.
    EXPECT_EQ(s.waiting(), "1.2.0") << c.what;
    EXPECT_FALSE(s.app.state->installing.load()) << c.what;
    EXPECT_FALSE(s.engine->stopping.load()) << c.what;
    EXPECT_EQ(s.current(), "versions/1.1.0") << c.what;
    // No `previous` link appears either, since no switch took place.
    EXPECT_EQ(names(s.prefix), (std::set<std::string>{"versions", "current"})) << c.what;
    // No half-filled 1.2.0 folder and no staging folder may stay behind.
    EXPECT_EQ(names(s.prefix + "/versions"), (std::set<std::string>{"1.1.0"})) << c.what;
    EXPECT_EQ(names(s.root.path), (std::set<std::string>{"inst", "data"})) << c.what;
  }
  // The absolute path lies outside the temporary folder, so it needs a check of its own. A file
  // already there from elsewhere would fail the test.
  EXPECT_FALSE(fs::exists("/tmp/tavrine-update-escape"));
}

// Runs several refusals in a row on one installation and then a success. A flag left set by any of
// them would make the next apply answer that an install is already running.
TEST(Updates, ApplyClearsTheFlagOnEveryPathAndRetriesFindTheUpdate) {
  Rig s;
  EXPECT_EQ(testing::error_text(updates::apply(s.app)), "No update is ready yet.");
  EXPECT_FALSE(s.app.state->installing.load());

  // Bytes that no longer match their signature are refused at install time too.
  s.offer("1.2.0", testing::tar_gz(release_entries("1.2.0")));
  ASSERT_OK(updates::download(s.app, s.found()));
  // A copy of the good bytes is kept, so the same waiting update can be repaired below without
  // another download.
  std::string good_bytes = s.app.state->ready.lock()->value().bytes;
  // Flips a single bit of the stored archive, the smallest change the signature check at install
  // time must notice.
  s.app.state->ready.lock()->value().bytes[20] ^= 1;
  EXPECT_EQ(testing::error_text(updates::apply(s.app)), "The update signature does not match the downloaded file");
  EXPECT_FALSE(s.app.state->installing.load());
  EXPECT_EQ(s.waiting(), "1.2.0");

  // A copy that is not installed in a folder of its own refuses, but still sees updates.
  s.app.state->ready.lock()->value().bytes = good_bytes;
  // The program sits directly in `bin`, with no versions folder above it, so there is no
  // installation that apply could switch.
  fs::create_directories(s.root.file("bin"));
  testing::write_file(s.root.file("bin/tavrine"), "x");
  s.app.config.executable = s.root.file("bin/tavrine");
  EXPECT_EQ(testing::error_text(updates::apply(s.app)),
            "This copy of Tavrine cannot update itself because it is not installed in a folder of its own. Install "
            "the new version from tavrine.app.");
  EXPECT_EQ(s.found().version, "1.2.0");
  // With no `current` link to go through, the relaunch falls back to the program's own path.
  EXPECT_EQ(updates::relaunch_program(s.app.config), s.root.file("bin/tavrine"));
  // Nor one whose `current` is not a link of its own.
  fs::create_directories(s.root.file("other/versions/1.1.0"));
  // Here the versions layout is right but `current` is a real folder. Switching would mean
  // replacing a folder that the update code did not make.
  fs::create_directories(s.root.file("other/current"));
  testing::write_file(s.root.file("other/versions/1.1.0/tavrine"), "x");
  s.app.config.executable = s.root.file("other/versions/1.1.0/tavrine");
  EXPECT_TRUE(testing::error_text(updates::apply(s.app)).starts_with("This copy of Tavrine cannot update itself"));

  s.app.config.executable = s.running + "/tavrine";
  // The update has waited through each refusal and now installs without being downloaded again.
  ASSERT_OK(updates::apply(s.app));
  EXPECT_EQ(s.current(), "versions/1.2.0");
  EXPECT_FALSE(s.app.state->installing.load());
}

TEST(Updates, AnInstallationTheUserCannotChangeRefusesButStillSeesUpdates) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may change any folder";
  Rig s;
  s.offer("1.2.0", testing::tar_gz(release_entries("1.2.0")));
  ASSERT_OK(updates::download(s.app, s.found()));
  // Without write permission on the prefix, the links `current` and `previous` cannot be created
  // or replaced in it. The superuser is not held back by these bits, hence the skip above.
  fs::permissions(s.prefix, fs::perms(0555));
  EXPECT_EQ(testing::error_text(updates::apply(s.app)),
            "Tavrine cannot update itself because you cannot change its folder " + s.prefix +
                ". Install the new version from tavrine.app.");
  // Write permission comes back so that the entries under the prefix can be deleted again when the
  // test ends. The checks before this do not return early, so this line is reached even when they
  // fail.
  fs::permissions(s.prefix, fs::perms(0755));
  EXPECT_EQ(s.waiting(), "1.2.0");
}

TEST(Updates, TheRunningVersionIsNeverReplaced) {
  Rig s;
  // The update is put straight into the slot, because a check would not offer a version equal to
  // the running one. It carries a valid signature for 1.1.0, so only the comparison with the
  // running version can refuse it.
  std::string archive = testing::tar_gz(release_entries("1.1.0"));
  *s.app.state->ready.lock() = updates::Ready{
      .update = {.version = "1.1.0", .signature = s.key.sign(archive, "version:1.1.0")}, .bytes = archive};
  EXPECT_EQ(testing::error_text(updates::apply(s.app)),
            "Tavrine 1.1.0 is the version running; it is not replaced while it runs");
  EXPECT_EQ(testing::read_file(s.running + "/tavrine"), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_EQ(s.waiting(), "1.1.0");
}

TEST(Updates, ASecondInstallWhileOneRunsFailsAtOnce) {
  Rig s;
  s.offer("1.2.0", testing::tar_gz(release_entries("1.2.0")));
  ASSERT_OK(updates::download(s.app, s.found()));
  // Declared before the scan lock on purpose. The destructor of a future from std::async waits for
  // its task, and the task waits for that lock. If the assertion below returns early, the lock is
  // released first and the wait can end.
  std::future<Result<void>> first;
  {
    // The first install waits for the scan lock, with the flag already set.
    std::lock_guard scan(s.engine->scan);
    first = std::async(std::launch::async, [&] { return updates::apply(s.app); });
    ASSERT_TRUE(testing::eventually([&] { return s.app.state->installing.load(); }));
    // This thread holds the scan lock itself, so the second call must be turned away by the flag
    // before it tries to take that lock. Otherwise it would wait for itself.
    EXPECT_EQ(testing::error_text(updates::apply(s.app)), "An update is already being installed.");
  }
  // Leaving the block released the scan lock, so the first install goes on and succeeds, untouched
  // by the refused one.
  ASSERT_OK(first.get());
  EXPECT_EQ(s.current(), "versions/1.2.0");
  EXPECT_FALSE(s.app.state->installing.load());
}

// With now at 100 h and an interval of six hours, the regular time is 106 h. Only the two failures
// that may soon pass come back earlier, a failed check at 100 h 15 min and a failed download at
// 100 h 30 min.
TEST(Updates, TheNextCheckAfterEachStep) {
  Instant now = Instant{} + 100h;
  Instant scheduled = now + updates::kCheckInterval;
  struct Case {
    Step step;
    Instant next;
  } cases[] = {
      {Step::updater_failed, scheduled},  {Step::check_failed, now + 15min}, {Step::nothing_new, scheduled},
      {Step::already_waiting, scheduled}, {Step::downloaded, scheduled},     {Step::download_failed, now + 30min},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::next_check(c.step, now, scheduled), c.next) << int(c.step);
  // The first check comes ten seconds after the start, not after a full interval.
  EXPECT_EQ(updates::first_schedule(now).next, now + 10s);
}

// Reads the stored settings, changes one field and writes them all back under a single lock, so
// the other settings keep their values.
void set_automatic(Engine& engine, bool on) {
  auto db = engine.database.lock();
  Settings settings = testing::must(db->settings());
  settings.automatic_updates = on;
  testing::must(db->save_settings(settings));
}

TEST(Updates, TheTaskChecksWhenDueAndOnlyWithAutomaticUpdatesOn) {
  Rig s;
  s.offer("1.2.0", testing::tar_gz(release_entries("1.2.0")));
  // The clock is only a value passed to tick(), so hours go by without waiting. The offset is
  // arbitrary, and only the differences from it matter.
  Instant start = Instant{} + 1000h;
  updates::Schedule schedule = updates::first_schedule(start);

  set_automatic(*s.engine, false);
  // The first check is due at start + 10 s. Before that, a tick answers not_due even with
  // automatic updates off, so the time is looked at before the setting.
  EXPECT_EQ(updates::tick(s.app, schedule, start + 5s), Step::not_due);
  EXPECT_EQ(updates::tick(s.app, schedule, start + 10s), Step::off);
  EXPECT_EQ(updates::tick(s.app, schedule, start + 15s), Step::off);
  // With the setting off, the task must not contact the server at all, not even for the manifest.
  EXPECT_EQ(s.server.count(kManifest), 0u);

  // Turned on: the next tick checks, downloads, announces and then notifies.
  set_automatic(*s.engine, true);
  EXPECT_EQ(updates::tick(s.app, schedule, start + 20s), Step::downloaded);
  // The six hours count from the tick that did the work, start + 20 s, and not from the time it
  // first fell due.
  EXPECT_EQ(schedule.next, start + 20s + 6h);
  std::vector<std::string> log = s.events();
  ASSERT_GE(log.size(), 2u);
  // The page hears of the update before the notification is shown, so anyone who follows the
  // notification finds it already announced there.
  EXPECT_TRUE(log[log.size() - 2].starts_with("emit update-ready "));
  EXPECT_EQ(log.back(),
            "notify Tavrine update ready|Tavrine 1.2.0 is downloaded. Relaunch to update, or it installs next time "
            "you quit.");

  // The same version again: no second download, no second notification.
  EXPECT_EQ(updates::tick(s.app, schedule, start + 20s + 1h), Step::not_due);
  EXPECT_EQ(updates::tick(s.app, schedule, start + 20s + 6h), Step::already_waiting);
  // The second check asked for the manifest again but found its version already in the slot, so
  // the archive was fetched just once.
  EXPECT_EQ(s.server.count("/archives/1.2.0.tar.gz"), 1u);
  EXPECT_EQ(s.events().size(), log.size());

  // A failed check comes back after 15 minutes, a failed download after 30.
  Instant t = schedule.next;
  s.server.route(kManifest, {.status = 500});
  EXPECT_EQ(updates::tick(s.app, schedule, t), Step::check_failed);
  EXPECT_EQ(schedule.next, t + 15min);
  s.offer("1.3.0", testing::tar_gz(release_entries("1.3.0")));
  // Comes after offer(), which also serves the archive. The manifest stays good while its archive
  // is missing, so the check succeeds and only the download fails.
  s.server.route("/archives/1.3.0.tar.gz", {.status = 404});
  EXPECT_EQ(updates::tick(s.app, schedule, t + 15min), Step::download_failed);
  // The half hour counts from the failed attempt: 15 min plus 30 min gives t + 45 min.
  EXPECT_EQ(schedule.next, t + 45min);
  // The failed download of 1.3.0 leaves 1.2.0 waiting, still ready to install.
  EXPECT_EQ(s.waiting(), "1.2.0");

  // An updater that cannot be built waits the full interval.
  s.app.config.endpoint = "http://tavrine.app/updates/stable.json";
  EXPECT_EQ(updates::tick(s.app, schedule, t + 45min), Step::updater_failed);
  // A refused address will not mend itself within minutes, so no short retry applies and the next
  // check is six hours on.
  EXPECT_EQ(schedule.next, t + 45min + 6h);
}

TEST(Updates, AutomaticNeedsTheEngineAndReadableSettings) {
  Rig s;
  // A new library that has never saved the setting has automatic updates on.
  EXPECT_TRUE(updates::automatic(s.app));
  set_automatic(*s.engine, false);
  EXPECT_FALSE(updates::automatic(s.app));
  // Without an engine there are no settings to read, and the answer is off, not the default on.
  s.app.engine = [] { return std::shared_ptr<Engine>(); };
  EXPECT_FALSE(updates::automatic(s.app));
}

// Covers both ways a task ends: by itself once the engine is stopping, and through stop().
TEST(Updates, TheBackgroundTaskEndsWhenStopping) {
  Rig s;
  auto task = ASSERT_OK(updates::start_background(s.app, s.engine));
  s.engine->stopping.store(true);
  // The thread looks at the flag on its next tick, five seconds on at most.
  auto ended = std::async(std::launch::async, [&] { task.thread.join(); });
  // The limit is far above the five-second tick, so a slow machine does not fail the test.
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
  // Dropping a running task ends it at once.
  auto again = ASSERT_OK(updates::start_background(s.app, s.engine));
  auto begun = std::chrono::steady_clock::now();
  again.stop();
  // The bound lies below the five-second tick, so a stop() that sat out a full tick would fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
}

TEST(Updates, VersionsCompareByPrecedence) {
  // In ascending order, with the cases where comparing text would go wrong: beta.2 comes before
  // beta.11 and 1.1.0 before 1.10.0, because numeric parts compare as numbers. A pre-release comes
  // before its release, and a numeric part before a word.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  // Compares every pair in both directions, and each version with itself, so the expected sign
  // follows from the positions alone.
  for (size_t a = 0; a < std::size(ordered); ++a)
    for (size_t b = 0; b < std::size(ordered); ++b) {
      auto va = updates::parse_version(ordered[a]), vb = updates::parse_version(ordered[b]);
      // Ends the test before the empty results would be dereferenced below.
      ASSERT_TRUE(va && vb) << ordered[a] << " " << ordered[b];
      int expected = a < b ? -1 : a > b ? 1 : 0;
      EXPECT_EQ(updates::compare(*va, *vb), expected) << ordered[a] << " vs " << ordered[b];
    }
  // Build metadata after the plus sign does not count, so a rebuild of the same version is not
  // offered as newer.
  EXPECT_EQ(updates::compare(*updates::parse_version("1.2.0+build.5"), *updates::parse_version("1.2.0")), 0);
  // Besides missing parts, leading zeros and empty identifiers, the list holds strings that look
  // like paths. A version becomes the name of a folder under versions, so one with a slash or a
  // climb in it must not parse.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "v1.2.3", "1.2.3-a..b",
                          "../../x", "1.2.3/.."})
    EXPECT_FALSE(updates::parse_version(bad)) << bad;
}

}  // namespace
}  // namespace tavrine
