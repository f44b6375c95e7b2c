// The update commands through the command handler, against an HTTPS server of the test's own and
// an installation in a temporary prefix.
#include <filesystem>

#include "app/runtime/updates.hpp"
#include "tests/support/commands_fixture.hpp"
#include "tests/support/update_support.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using testing::kManifestPath;

// Member order matters in both directions. The server, the key and the folder are initialised
// before the constructor body reads them, and the command surface, declared last, is destroyed
// first, while the server and the prefix still exist.
struct Rig {
  testing::HttpsServer server;
  testing::SigningKey key = testing::SigningKey::generate();
  testing::TempDir install;
  // The initialiser calls install.file, so install has to stay declared above this member.
  std::string prefix = install.file("inst");
  std::unique_ptr<cmdtest::Surface> s;

  Rig() {
    commands::HandlerOptions options;
    options.updates.endpoint = server.url(kManifestPath);
    options.updates.public_key = key.embedded();
    options.updates.version = "1.1.0";
    options.updates.ca_file = server.ca_file;
    // The installation gets the same number as options.updates.version, so the running version and
    // the "current" link agree at the start: current() reads "versions/1.1.0" until an install
    // succeeds.
    options.updates.executable = testing::make_installation(prefix, "1.1.0");
    // The options are moved into the surface, so a test that wants other settings later has to
    // change them on s->handler->options.
    s = std::make_unique<cmdtest::Surface>(std::move(options));
  }

  void offer(const std::string& version, std::optional<std::string> notes = "Faster search") {
    // The archive holds one executable script named "tavrine" and is signed with the key whose
    // public half the handler was given. Notes passed as std::nullopt come back as null in the
    // command answers.
    testing::offer(server, key, version, testing::tar_gz({{.name = "tavrine", .data = "#!/bin/sh\n", .mode = 0755}}),
                   "version:" + version, std::move(notes));
  }
  // Downloads what the server offers into the waiting slot.
  void download() {
    // This calls the update functions directly instead of a command, so the update is left waiting
    // and the "current" link is not moved.
    updates::App app = commands::update_app(*s->handler);
    auto u = testing::must(updates::updater(app));
    auto found = testing::must(updates::check(u));
    // In a helper this returns from the helper alone, so it guards the dereference below but does
    // not stop the test that called download().
    ASSERT_TRUE(found);
    testing::must(updates::download(app, *found));
  }
  size_t archive_requests() {
    size_t n = 0;
    // The comparison adds 1 for an archive path and 0 for others, such as the manifest's.
    for (const auto& r : server.requests()) n += r.path.starts_with("/archives/");
    return n;
  }
  // read_symlink gives the link's own text without resolving it, which is why tests compare with a
  // relative path such as "versions/1.2.0".
  std::string current() { return fs::read_symlink(prefix + "/current").string(); }
};

TEST(UpdateCommands, CheckUpdatesAnswersWhatIsOfferedWithoutDownloading) {
  Rig r;
  r.server.route(kManifestPath, {.status = 204});
  EXPECT_EQ(r.s->ok("check_updates"), R"({"available":false})");
  // Offering the version that already runs must look the same to the page as a server with nothing
  // to offer.
  r.offer("1.1.0");
  EXPECT_EQ(r.s->ok("check_updates"), R"({"available":false})");
  r.offer("1.2.0");
  EXPECT_EQ(r.s->ok("check_updates"), R"({"available":true,"notes":"Faster search","version":"1.2.0"})");
  r.offer("1.2.1", std::nullopt);
  EXPECT_EQ(r.s->ok("check_updates"), R"({"available":true,"notes":null,"version":"1.2.1"})");
  EXPECT_EQ(r.archive_requests(), 0u);
  EXPECT_EQ(r.s->ok("update_state"), R"({"ready":null})");
  // A 204 means there is no update, whereas a 503 is a failed check and must reach the page as an
  // error.
  r.server.route(kManifestPath, {.status = 503});
  EXPECT_EQ(r.s->error("check_updates"), "The update server answered with status 503");
}

TEST(UpdateCommands, AnEndpointThatIsNotHttpsFailsEveryCheck) {
  Rig r;
  // The handler already exists here, so the change takes effect because the endpoint is read when
  // a command runs, not when the handler is built.
  r.s->handler->options.updates.endpoint = "http://tavrine.app/updates/stable.json";
  EXPECT_EQ(r.s->error("check_updates"), "Updates require HTTPS.");
  EXPECT_EQ(r.s->error("install_update", R"({"version":"1.2.0"})"), "Updates require HTTPS.");
}

TEST(UpdateCommands, InstallUpdateDownloadsInstallsAndRestarts) {
  Rig r;
  r.offer("1.2.0");
  EXPECT_EQ(r.s->ok("install_update", R"({"version":"1.2.0"})"), "null");
  EXPECT_EQ(r.current(), "versions/1.2.0");
  EXPECT_EQ(r.s->shell.restarts, 1);
  // The restart goes together with telling the engine to stop.
  EXPECT_TRUE(r.s->engine.stopping.load());
  auto names = r.s->event_names();
  // The names at both ends are compared next and they differ, so fewer than two events could not
  // be right, and front() on an empty list would be undefined.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "update-progress");
  EXPECT_EQ(names.back(), "update-ready");
  // Installing empties the waiting slot, so the update just installed is not offered again as
  // ready.
  EXPECT_EQ(r.s->ok("update_state"), R"({"ready":null})");
}

TEST(UpdateCommands, InstallUpdateRefusesWhatIsNoLongerOffered) {
  Rig r;
  EXPECT_EQ(r.s->error("install_update"),
            "invalid args `version` for command `install_update`: command install_update missing required key version");
  r.server.route(kManifestPath, {.status = 204});
  EXPECT_EQ(r.s->error("install_update", R"({"version":"1.2.0"})"), "No update is available.");
  r.offer("1.3.0");
  // The version in the arguments is the one the page showed to the user. Here it is 1.2.0 while
  // the server now offers 1.3.0, so the command refuses instead of installing something else.
  EXPECT_EQ(r.s->error("install_update", R"({"version":"1.2.0"})"),
            "The available update changed. Check for updates again.");
  // All three refusals come before an archive is fetched, and they leave the link and the restart
  // count untouched.
  EXPECT_EQ(r.archive_requests(), 0u);
  EXPECT_EQ(r.s->shell.restarts, 0);
  EXPECT_EQ(r.current(), "versions/1.1.0");
}

TEST(UpdateCommands, AWaitingUpdateIsInstalledWithoutAnotherCheck) {
  Rig r;
  r.offer("1.2.0", std::nullopt);
  r.download();
  EXPECT_EQ(r.s->ok("update_state"), R"({"ready":{"notes":null,"version":"1.2.0"}})");
  // The count is taken after the download, so an equal count after the install proves that neither
  // the manifest nor the archive was requested again.
  size_t requests = r.server.requests().size();

  EXPECT_EQ(r.s->ok("install_update", R"({"version":"1.2.0"})"), "null");
  EXPECT_EQ(r.server.requests().size(), requests);
  EXPECT_EQ(r.current(), "versions/1.2.0");
  EXPECT_EQ(r.s->shell.restarts, 1);
}

TEST(UpdateCommands, InstallReadyInstallsTheWaitingDownload) {
  Rig r;
  EXPECT_EQ(r.s->error("install_ready"), "No update is ready yet.");
  EXPECT_EQ(r.s->shell.restarts, 0);
  r.offer("1.2.0");
  r.download();
  EXPECT_EQ(r.s->ok("install_ready"), "null");
  EXPECT_EQ(r.current(), "versions/1.2.0");
  EXPECT_EQ(r.s->shell.restarts, 1);
  // The first install used up the waiting download, so a second call has nothing to install.
  EXPECT_EQ(r.s->error("install_ready"), "No update is ready yet.");
}

// "Relaunch" never holds the thread that calls it (the window's): while an indexing job or a scan
// holds the scan lock, the call returns at once and the install answers once the lock is free.
TEST(UpdateCommands, InstallReadyWaitsForTheScanLockOffTheCallersThread) {
  Rig r;
  r.offer("1.2.0");
  r.download();
  std::promise<std::string> answer;
  // The future is declared outside the locked block because a future from std::async waits in its
  // destructor. Inside the block it would wait while the scan lock is still held, and a call that
  // blocks on that lock would hang the test instead of failing it.
  std::future<void> called;
  {
    std::lock_guard scan(r.s->engine.scan);
    commands::Call c;
    c.command = "install_ready";
    // The call is copied into the lambda because c ends with the block, and mutable allows that
    // copy to be moved on into invoke.
    called = std::async(std::launch::async, [&, c]() mutable {
      commands::invoke(*r.s->handler, std::move(c),
                       [&](commands::Answer a) { answer.set_value(cmdtest::describe(a)); });
    });
    // Thirty seconds is only an upper bound; the wait ends as soon as the call returns, which must
    // happen with the lock still held.
    EXPECT_EQ(called.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(r.current(), "versions/1.1.0");
  }
  called.get();
  // This blocks until the install has answered, so the link and the restart count below are read
  // after the work is done.
  EXPECT_EQ(answer.get_future().get(), "json null");
  EXPECT_EQ(r.current(), "versions/1.2.0");
  EXPECT_EQ(r.s->shell.restarts, 1);
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
