// The worker client: starting a worker with its arguments, environment and descriptors, reuse,
// the one retry, time-outs, a worker that dies, unusable replies, and ending workers.
#include "app/runtime/engine.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "engine/text/languages.hpp"
#include "tests/support/fake_worker.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using fake::Fixture;
using testing::error_text;

// Signal 0 delivers nothing and only checks whether the process id exists. A zombie still exists,
// so true means the process has ended and was also reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie waiting for a parent that is not us.
bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search runs from the end. The state letter is two characters further on: in "7 (w) Z 1"
  // the parenthesis is at 4 and the Z at 6.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The expected list is built with active_languages, not written out, so the tests below hold
// whatever set it picks for the requested tags.
std::string joined_languages(const std::vector<std::string>& requested) {
  std::string s;
  for (const auto& tag : ocr::active_languages(requested)) s += (s.empty() ? "" : ",") + tag;
  return s;
}

TEST(WorkerClient, StartsWorkerWithItsArgumentsEnvironmentAndOnlyStandardStreams) {
  ::setenv("TAVRINE_FAKE_MARK", "inherited", 1);
  ::setenv("TAVRINE_WORKER_ROLE", "stale", 1);  // replaced, not duplicated
  Fixture f;
  // The request itself starts the worker, so both variables have to be set before this line.
  ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{}));
  ::unsetenv("TAVRINE_WORKER_ROLE");

  auto log = f.log();
  ASSERT_EQ(log.starts.size(), 1u);
  const std::string& start = log.starts[0];
  // The spaces around a pattern make it match a whole field: " omp=1 " would not match a field
  // omp=12.
  EXPECT_NE(start.find(" argc=3 flag=--inference-worker models=" + f.data + "/models "), std::string::npos) << start;
  EXPECT_NE(start.find(" role=index "), std::string::npos) << start;
  EXPECT_NE(start.find(" langs=" + joined_languages({}) + " "), std::string::npos) << start;
  EXPECT_NE(start.find(" omp=1 "), std::string::npos) << start;
  EXPECT_NE(start.find(" mark=inherited "), std::string::npos) << start;
  // A descriptor leaked from this process into the worker would make this list longer.
  EXPECT_NE(start.find(" fds=0,1,2 "), std::string::npos) << start;
  EXPECT_NE(start.find(" stderr=/dev/null "), std::string::npos) << start;
  EXPECT_NE(start.find(" sigpipe=default"), std::string::npos) << start;
  ASSERT_EQ(log.requests.size(), 1u);
  EXPECT_EQ(log.requests[0], R"({"type":"warm"})");

  std::lock_guard lock(f.engine->index_slot.mutex);
  EXPECT_TRUE(f.engine->index_slot.worker.has_value());
  // A request through one slot must leave the other slot without a worker.
  std::lock_guard q(f.engine->query_slot.mutex);
  EXPECT_FALSE(f.engine->query_slot.worker.has_value());
}

TEST(WorkerClient, QueryRoleAndStoredLanguages) {
  Fixture f;
  Settings s = Settings::defaults();
  s.ocr_languages = {"de-DE", "en-US"};
  // The languages reach the worker through its start line, so they must be stored before the first
  // request. The temporary lock on the database ends with this statement.
  ASSERT_OK(f.engine->database.lock()->save_settings(s));
  auto reply = ASSERT_OK(f.engine->request_in(f.engine->query_slot, WorkerRole::Query, request::Text{"cat"}));
  ASSERT_TRUE(reply.embedding.has_value());
  EXPECT_EQ(reply.embedding->size(), 512u);
  auto log = f.log();
  ASSERT_EQ(log.starts.size(), 1u);
  EXPECT_NE(log.starts[0].find(" role=query "), std::string::npos);
  EXPECT_NE(log.starts[0].find(" langs=" + joined_languages({"de-DE", "en-US"}) + " "), std::string::npos)
      << log.starts[0];
}

TEST(WorkerClient, ReusesTheWorkerAndRecordsItsLastUse) {
  auto fake_now = std::make_shared<Instant>(Instant{} + 1000s);
  EngineOptions options;
  // The lambda holds its own share of the clock, so the test can move the time after the options
  // were handed over.
  options.env.now = [fake_now] { return *fake_now; };
  Fixture f(options);
  ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{}));
  pid_t first;
  {
    // The scope releases the slot before the next request goes through it.
    std::lock_guard lock(f.engine->index_slot.mutex);
    first = f.engine->index_slot.worker->pid;
    EXPECT_EQ(f.engine->index_slot.worker->last_use, Instant{} + 1000s);
  }
  *fake_now = Instant{} + 1005s;
  auto reply = ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Ocr{"/x.png", false}));
  EXPECT_EQ(reply.text, "fake text");
  std::lock_guard lock(f.engine->index_slot.mutex);
  // The same process id here and the single start below show that the second request met the first
  // worker; only its last use moved, from 1000 s to 1005 s.
  EXPECT_EQ(f.engine->index_slot.worker->pid, first);
  EXPECT_EQ(f.engine->index_slot.worker->last_use, Instant{} + 1005s);
  EXPECT_EQ(f.log().starts.size(), 1u);
  EXPECT_EQ(f.log().requests.size(), 2u);
}

TEST(WorkerClient, RetriesOnceWithAFreshWorker) {
  struct Case {
    // One entry is used up per request, across workers: with "garbage" then "ok", the first worker
    // spoils its reply and its replacement gives the good one.
    std::vector<std::string> script;
    std::string error;  // "" for success
    // 2 means that the first worker was given up and replaced, which an error reply causes just as
    // an unreadable reply or an exit does.
    size_t starts;
  } cases[] = {
      {{"error Image or query inference failed: boom", "ok"}, "", 2},
      {{"error first", "error Image or query inference failed: second"}, "Image or query inference failed: second", 2},
      {{"garbage", "ok"}, "", 2},
      {{"none", "ok"}, "", 1},  // a reply without error is an answer, whatever it lacks
      {{"exit", "exit"}, "channel is empty and sending half is closed", 2},
      {{"badutf8", "badutf8"}, "channel is empty and sending half is closed", 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.script(c.script);
    auto t0 = MonoClock::now();
    auto r = f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{});
    // When both tries fail, the caller gets the error of the second, as the "first" and "second"
    // case shows.
    EXPECT_EQ(c.error.empty() ? "<ok>" : c.error, error_text(r)) << c.script[0];
    EXPECT_LT(MonoClock::now() - t0, 10s) << "a dead worker must not wait out the deadline";
    auto log = f.log();
    EXPECT_EQ(log.starts.size(), c.starts) << c.script[0];
    std::lock_guard lock(f.engine->index_slot.mutex);
    // The slot keeps the worker that answered, but is left empty after two failures, so a later
    // request does not meet a broken worker.
    EXPECT_EQ(f.engine->index_slot.worker.has_value(), c.error.empty()) << c.script[0];
  }
}

TEST(WorkerClient, GarbageTwiceIsTheJsonReadersError) {
  Fixture f;
  f.script({"garbage", "garbage"});
  auto r = f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{});
  ASSERT_FALSE(r);
  // The parse error is passed on as it is, with its position in the line, and not replaced by a
  // general message.
  EXPECT_NE(err_text(r.error()).find("line 1 column"), std::string::npos) << err_text(r.error());
}

TEST(WorkerClient, SilentWorkersTimeOutAndAreKilled) {
  // Long enough for a loaded machine to start each worker and let it log its start before the kill.
  EngineOptions options;
  options.reply_timeout = 1500ms;
  Fixture f(options);
  f.script({"silent", "silent"});
  auto t0 = MonoClock::now();
  auto r = f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Image{"/a.png"});
  auto elapsed = MonoClock::now() - t0;
  EXPECT_EQ(error_text(r), "timed out waiting on channel");
  // Each try gets the full time-out of its own: 2 x 1500 ms = 3000 ms. A deadline shared by both
  // tries would end near 1500 ms.
  EXPECT_GE(elapsed, 3000ms);
  EXPECT_LT(elapsed, 30s);
  auto log = f.log();
  ASSERT_EQ(log.starts.size(), 2u);
  for (const auto& start : log.starts) {
    // The 4 skips "pid=", and stoi stops at the first character that is not a digit.
    pid_t pid = std::stoi(start.substr(start.find("pid=") + 4));
    // These workers are children of this process, so a zombie would mean that nobody waited for
    // them; process_ended would let that pass.
    EXPECT_TRUE(process_gone(pid)) << "worker " << pid << " was not killed and reaped";
  }
  std::lock_guard lock(f.engine->index_slot.mutex);
  EXPECT_FALSE(f.engine->index_slot.worker.has_value());
}

TEST(WorkerClient, WorkerThatCannotStartFailsBothTriesAndTheApplicationSurvives) {
  Fixture f;
  f.script({"die", "die"});
  auto r = f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{});
  ASSERT_FALSE(r);
  // Depending on timing the request meets a closed pipe or the closed output; either way an
  // error, and the broken pipe does not end this process.
  std::string text = err_text(r.error());
  EXPECT_TRUE(text == "channel is empty and sending half is closed" || text.find("Broken pipe") != std::string::npos)
      << text;
  // The program does run and log its start on both tries, but ends before it has logged a request.
  EXPECT_EQ(f.log().starts.size(), 2u);
  EXPECT_TRUE(f.log().requests.empty());
}

TEST(WorkerClient, MovedOrReplacedExecutableStartsNothing) {
  // The first path does not exist; the second exists but is a directory. Both must give the same
  // message before any process is started.
  for (std::string program : {std::string("/nonexistent/tavrine"), std::string("/tmp")}) {
    EngineOptions options;
    options.executable = program;
    Fixture f(options);
    auto r = f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{});
    EXPECT_EQ(error_text(r),
              "Tavrine was moved or updated while running. Quit and reopen Tavrine from Applications to "
              "restore search.");
    EXPECT_TRUE(f.log().starts.empty());
    std::lock_guard lock(f.engine->index_slot.mutex);
    EXPECT_FALSE(f.engine->index_slot.worker.has_value());
  }
}

TEST(WorkerClient, UnreadableSettingsStartNothing) {
  Fixture f;
  // Starting a worker needs the stored settings, so the request has to fail before a process
  // exists.
  f.break_settings();
  auto r = f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{});
  EXPECT_FALSE(r);
  EXPECT_TRUE(f.log().starts.empty());
}

TEST(WorkerClient, LongRepliesAcrossReadsWithCarriageReturn) {
  Fixture f;
  f.script({"big"});
  auto reply = ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Ocr{"/x.png", true}));
  // The line is longer than the 65536 bytes that a Linux pipe holds by default, so the reader has
  // to join several reads without losing or doubling a byte.
  EXPECT_EQ(reply.text, std::string(100000, 'x'));
  // The script is used up, so this gets an ordinary reply. It also shows that nothing of the long
  // line is left over to spoil the next one.
  auto image = ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Image{"/x.png"}));
  ASSERT_TRUE(image.analysis.has_value());
  EXPECT_EQ(image.analysis->embedding.size(), 512u);
}

TEST(WorkerClient, ReceiverSeesAClosedChannelAtOnce) {
  LineChannel channel;
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(channel.mutex);
    // The line and the close appear together under the lock, so the receiver must hand out what is
    // queued before it reports the close.
    channel.lines.push_back("last");
    channel.sender_closed = true;
    channel.ready.notify_all();
  });
  auto first = receive_line(channel, MonoClock::now() + 10s);
  closer.join();
  EXPECT_EQ(first.value_or("?"), "last");
  auto t0 = MonoClock::now();
  // The channel is already closed and empty, so no further notification will come; the receiver
  // has to check for the close before it waits, or it would sit out the 10 s.
  EXPECT_EQ(error_text(receive_line(channel, MonoClock::now() + 10s)), "channel is empty and sending half is closed");
  EXPECT_LT(MonoClock::now() - t0, 1s);
  LineChannel quiet;
  EXPECT_EQ(error_text(receive_line(quiet, MonoClock::now() + 20ms)), "timed out waiting on channel");
}

TEST(WorkerClient, IdleWorkersStopAfterFiveMinutesAndBusySlotsArePassedOver) {
  auto fake_now = std::make_shared<Instant>(Instant{} + 1000s);
  EngineOptions options;
  options.env.now = [fake_now] { return *fake_now; };
  Fixture f(options);
  ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{}));
  pid_t pid;
  {
    std::lock_guard lock(f.engine->index_slot.mutex);
    pid = f.engine->index_slot.worker->pid;
  }
  // The last use was at 1000 s, so this is exactly 300 s idle, which is not yet enough; at 1301 s
  // the worker is stopped.
  EXPECT_FALSE(stop_idle_worker(f.engine->index_slot, Instant{} + 1300s));
  {
    std::lock_guard busy(f.engine->index_slot.mutex);
    // The worker has been idle for 1000 s by now, yet a slot in use is skipped and not waited for.
    EXPECT_FALSE(stop_idle_worker(f.engine->index_slot, Instant{} + 2000s));
    EXPECT_FALSE(try_empty_slot(f.engine->index_slot));
  }
  EXPECT_TRUE(process_gone(pid) == false);
  EXPECT_TRUE(stop_idle_worker(f.engine->index_slot, Instant{} + 1301s));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(stop_idle_worker(f.engine->query_slot, Instant{} + 5000s));  // empty slot
  // True here means that the slot is empty, not that a worker was ended.
  EXPECT_TRUE(try_empty_slot(f.engine->query_slot));
}

TEST(WorkerClient, EndingAWorkerThatExitedByItselfReapsIt) {
  Fixture f;
  f.script({"ok-exit"});
  ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{}));
  std::optional<Worker> taken;
  {
    std::lock_guard lock(f.engine->index_slot.mutex);
    // Swapping with an empty optional moves the worker out of its slot, so the test can call end()
    // on it directly.
    taken.swap(f.engine->index_slot.worker);
  }
  ASSERT_TRUE(taken.has_value());
  // Let it exit on its own; it stays a zombie until the wait in end().
  for (int i = 0; i < 500; ++i) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie for end() to reap. With WNOHANG the call also returns 0 while the
    // child still runs, so only a nonzero si_pid in the freshly cleared struct shows the exit.
    if (::waitid(P_PID, id_t(taken->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  pid_t pid = taken->pid;
  taken->end();
  EXPECT_TRUE(taken->reaped);
  // A normal exit shows that end() kept the worker's own status and did not record a kill.
  EXPECT_TRUE(WIFEXITED(taken->exit_status));
  EXPECT_EQ(WEXITSTATUS(taken->exit_status), 0);
  EXPECT_TRUE(process_gone(pid));
  taken->end();  // twice is harmless
}

TEST(WorkerClient, EmptyingASlotEndsItsWorker) {
  Fixture f;
  ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{}));
  pid_t pid;
  {
    std::lock_guard lock(f.engine->index_slot.mutex);
    pid = f.engine->index_slot.worker->pid;
  }
  empty_slot(f.engine->index_slot);
  EXPECT_TRUE(process_gone(pid));
  ASSERT_OK(f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{}));
  // An emptied slot stays usable: the next request starts a second worker in it.
  EXPECT_EQ(f.log().starts.size(), 2u);
}

TEST(WorkerClient, WorkersEndWhenTheApplicationDies) {
  // A child application starts a worker and is killed; the worker sees its input end and exits.
  testing::TempDir marker;
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The fixture is created after the fork, so the worker becomes the child's process and not the
    // test's.
    Fixture f;
    testing::write_file(marker.file("data"), f.data);
    auto r = f.engine->request_in(f.engine->index_slot, WorkerRole::Index, request::Warm{});
    testing::write_file(marker.file("ready.tmp"), r ? "ok" : "failed");
    // The rename makes "ready" appear complete in one step, so the parent cannot read it half
    // written. The data path is written earlier, so it is there once "ready" exists.
    std::filesystem::rename(marker.file("ready.tmp"), marker.file("ready"));
    ::pause();
    ::_exit(0);
  }
  // However this test ends, the paused child must not outlive it: it holds the runner's output open.
  struct KillOnExit {
    pid_t pid;
    // This is also right after the kill further down: until waitpid the dead child stays a zombie,
    // so its number cannot pass to another process.
    ~KillOnExit() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child{app};
  // Waits up to 3000 x 10 ms = 30 s for the child's worker to answer.
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker.file("ready")); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(testing::read_file(marker.file("ready")), "ok");
  std::string data = testing::read_file(marker.file("data"));
  std::string log = testing::read_file(data + "/fake/log");
  pid_t worker = std::stoi(log.substr(log.find("pid=") + 4));
  ::kill(app, SIGKILL);
  // The worker was the dead application's child; once it exits, whoever adopted it reaps it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // The test is not the worker's parent and cannot reap it, so a zombie has to count as ended
    // here.
    gone = process_ended(worker);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // SIGKILL gives the child no chance to run its destructors, so its fixture's directory has to be
  // removed here.
  std::filesystem::remove_all(std::filesystem::path(data).parent_path());
}

}  // namespace
}  // namespace tavrine

TAVRINE_FAKE_WORKER_MAIN
