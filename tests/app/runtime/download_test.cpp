// The model download against a small HTTP server of the test's own on 127.0.0.1 that honours or
// ignores ranges, cuts bodies short, pads them or fails, with a manifest of small files.
#include "app/runtime/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "engine/sys/files.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The last message of a run is one of these two, and go() checks after every run that it matches
// the result.
constexpr const char* kReady = "Recognition models verified and ready";
constexpr const char* kFailed = "Download failed. Retry to resume safely.";

// How the server answers one path.
struct Route {
  std::string body{};
  // When false, the Range header is ignored and the whole body goes out with a 200.
  bool honour_range = true;
  int status = 0;                              // when set: that status and an empty body
  // Counted from the start of what this reply sends, not from the start of the file.
  // Content-Length still gives the uncut size, so the client can tell that bytes are absent.
  size_t cut_after = std::string::npos;        // the connection closes after this many body bytes
  bool content_length = true;                  // without it the body ends with the connection
  std::string extra{};                         // bytes sent beyond the file
  std::optional<std::string> content_range{};  // replaces the correct header of a 206
  std::chrono::milliseconds pace{0};           // pause between pieces of 16 KiB
};

struct Request {
  std::string path;
  // The value of the Range header as the client wrote it, empty when there was none.
  std::string range;
};

// One connection at a time, one request per connection.
struct Server {
  files::Fd listener;
  uint16_t port = 0;
  // Guards routes and requests, which the test's thread and the serving thread both use.
  std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<Request> requests;
  std::thread thread;

  // Port 0 takes an ephemeral port; a fixed port that is taken leaves `listener` unset.
  explicit Server(uint16_t wanted = 0) {
    listener = files::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets a fixed port be bound again while closed connections of an earlier run still linger on
    // it.
    int on = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wanted);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 8) != 0) {
      // No thread is started on this path, so the destructor has nothing to wake or join, and
      // callers test listener to learn that the port was not theirs.
      listener = files::Fd();
      return;
    }
    // Asks for the address actually bound, since with port 0 the system picks the number and url()
    // needs it.
    socklen_t len = sizeof addr;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Started last, once the socket listens and the port is known, because serve() uses the
    // members at once.
    thread = std::thread([this] { serve(); });
  }
  ~Server() {
    if (listener) ::shutdown(listener.fd, SHUT_RDWR);  // wakes the accept
    // Joining comes before the members go away, as the thread still uses them. A reply in progress
    // is finished first, or ends when the client hangs up.
    if (thread.joinable()) thread.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex);
    // Replaces an earlier route for the same path, which is how a test changes the server's
    // behaviour between two runs.
    routes[path] = std::move(r);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Gives strings such as "/v bytes=0-", in the order the requests arrived.
    for (const auto& r : requests) out.push_back(r.path + " " + r.range);
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex);
    requests.clear();
  }

  void serve() {
    while (true) {
      int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        // Other errors end the thread; the destructor's shutdown arrives here.
        return;
      }
      // The descriptor is closed at the end of each turn, and that close is what ends a body sent
      // without a length or cut short.
      files::Fd conn(c);
      answer(conn.fd);
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return; otherwise SIGPIPE could end the whole test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void answer(int fd) {
    std::string head;
    char buf[4096];
    // The headers may arrive in several pieces, so reading goes on until the blank line that ends
    // them. A client that leaves earlier is dropped and not recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    Request req;
    size_t sp = head.find(' ');
    // In "GET /v HTTP/1.1" the first space is at 3, so the path starts at 4 and runs to the next
    // space.
    req.path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // Header names may come in any case. The lowered copy has the same length, so a position found
    // in it also holds in head, from which the value is cut.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (size_t at = lower.find("\r\nrange:"); at != std::string::npos) {
      // The 8 skips the line break and "range:", and then any spaces before the value.
      size_t start = head.find_first_not_of(' ', at + 8);
      req.range = head.substr(start, head.find("\r\n", start) - start);
    }
    // The route is copied under the lock and used after it is released, so a slow body does not
    // hold up route() or seen() on the test's thread.
    Route r;
    {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        r.status = 404;
      } else {
        r = it->second;
      }
    }
    if (r.status) {
      send_all(fd,
               "HTTP/1.1 " + std::to_string(r.status) + " Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    size_t from = 0;
    // For "bytes=100000-" the number starts after six characters and stoul stops at the dash,
    // giving 100000. An end position is not looked at.
    if (r.honour_range && req.range.starts_with("bytes=")) from = std::stoul(req.range.substr(6));
    // The min keeps substr from throwing when the client asks for a start beyond the end. Extra
    // bytes follow the file wherever the range begins.
    std::string body = r.body.substr(std::min(from, r.body.size())) + r.extra;
    // An honoured range gets a 206 even when it starts at byte 0; without a Range header, or with
    // one ignored, the answer is a 200.
    std::string reply =
        from > 0 || (r.honour_range && !req.range.empty()) ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (reply.find("206") != std::string::npos) {
      // Resuming at 100000 in a file of 300000 bytes gives "bytes 100000-299999/300000".
      std::string range = "bytes " + std::to_string(from) + "-" + std::to_string(r.body.size() - 1) + "/" +
                          std::to_string(r.body.size());
      reply += "Content-Range: " + r.content_range.value_or(range) + "\r\n";
    }
    if (r.content_length) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    if (!send_all(fd, reply)) return;
    // Cut after the length header was written, so a body of 300000 cut after 100000 leaves the
    // client waiting for 200000 more.
    std::string_view rest = std::string_view(body).substr(0, std::min(body.size(), r.cut_after));
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 16384);
      if (!send_all(fd, rest.substr(0, n))) return;
      rest.remove_prefix(n);
      if (r.pace.count()) std::this_thread::sleep_for(r.pace);
    }
  }
};

std::string noise(size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, and each file uses its own seed, so one file's
  // content cannot pass for another's.
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& ch : out) ch = static_cast<char>(rng());
  return out;
}

// What the page would see: the status record's two fields and every event sent.
struct Page {
  struct Seen {
    std::string message;
    float progress;
    Clock::time_point at;
  };
  std::string message;
  float progress = 0;
  std::vector<Seen> events;
  // When set, emitting throws this text before the event is recorded, standing for a page that
  // fails in the middle of a run.
  std::string throw_on_emit;

  download::Reporter reporter() {
    // Both callbacks point back at this Page, so it has to outlive the run they are given to.
    return {[this](const std::string& m, std::optional<float> p) {
              message = m;
              // A report without a progress value changes the message and leaves the last progress
              // standing.
              if (p) progress = *p;
            },
            [this] {
              if (!throw_on_emit.empty()) throw std::runtime_error(throw_on_emit);
              events.push_back({message, progress, Clock::now()});
            }};
  }
};

struct DownloadTest : ::testing::Test {
  TempDir tmp;
  // Built from tmp, so it must be declared after it. The folder is not created here; the first run
  // has to make it.
  std::string folder = tmp.file("data/models");
  Server server;
  std::string vision = noise(300000, 1), text = noise(70000, 2), tokenizer = noise(5000, 3);
  models::Manifest manifest;
  Page page;
  // The flag handed to the run, which go() raises beforehand and expects to find lowered
  // afterwards.
  std::atomic<bool> downloading{false};

  // Also called by hand from the failure cases, which empty the manifest first because the files
  // are appended here.
  void SetUp() override {
    ASSERT_TRUE(server.listener);
    manifest.revision = "test";
    // The files are fetched in manifest order, so the tests expect requests for /v, /t and /k in
    // that order.
    for (auto [id, path, content] : {std::tuple{"vision.onnx", "/v", &vision}, std::tuple{"text.onnx", "/t", &text},
                                     std::tuple{"tokenizer.json", "/k", &tokenizer}}) {
      manifest.files.push_back({id, server.url(path), digest(*content), content->size()});
      server.route(path, {.body = *content});
    }
  }
  std::string digest(const std::string& content) {
    // The hash function reads a file, so the content goes through a scratch file kept outside the
    // models folder.
    write_file(tmp.file("digest"), content);
    return testing::must(models::hash_file(tmp.file("digest")));
  }
  uint64_t total() const { return vision.size() + text.size() + tokenizer.size(); }
  std::string in_folder(const std::string& name) const { return folder + "/" + name; }

  // Runs as the command does, with the flag already swapped on; the flag is down afterwards.
  Result<void> go(download::Schemes schemes = download::Schemes::http_and_https) {
    downloading = true;
    page.events.clear();
    // Clearing events and requests first means that what a test reads afterwards belongs to this
    // run alone.
    server.forget();
    auto r = download::run(folder, manifest, schemes, downloading, page.reporter());
    EXPECT_FALSE(downloading.load());
    EXPECT_EQ(page.message, r ? kReady : kFailed);
    return r;
  }
  void expect_all_in_place() {
    EXPECT_EQ(read_file(in_folder("vision.onnx")), vision);
    EXPECT_EQ(read_file(in_folder("text.onnx")), text);
    EXPECT_EQ(read_file(in_folder("tokenizer.json")), tokenizer);
    // A partial file carries the name with its extension replaced, vision.partial for vision.onnx,
    // and none may remain after a complete run.
    for (auto name : {"vision.partial", "text.partial", "tokenizer.partial"})
      EXPECT_FALSE(fs::exists(in_folder(name))) << name;
  }
};

std::string error_of(const Result<void>& r) { return testing::error_text(r); }

TEST_F(DownloadTest, FirstRunFetchesEveryFileFromByteZero) {
  server.route("/t", {.body = text, .honour_range = false});  // a plain 200 is as good as a 206
  ASSERT_EQ(error_of(go()), "<ok>");
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"/v bytes=0-", "/t bytes=0-", "/k bytes=0-"}));
  expect_all_in_place();
  ASSERT_FALSE(page.events.empty());
  EXPECT_EQ(page.events.front().message, "Downloading vision.onnx");
  // The first event comes once bytes have arrived, so its progress is already above zero.
  EXPECT_GT(page.events.front().progress, 0.0f);
  EXPECT_EQ(page.events.back().message, "Downloading tokenizer.json");
  EXPECT_EQ(page.events.back().progress, 1.0f);
  for (size_t k = 1; k < page.events.size(); ++k) EXPECT_GE(page.events[k].progress, page.events[k - 1].progress);
  EXPECT_EQ(page.progress, 1.0f);  // the final message leaves the progress as it was
}

TEST_F(DownloadTest, AnInterruptedFileResumesWhereItStopped) {
  server.route("/v", {.body = vision, .cut_after = 100000});
  auto first = go();
  // The client's own text for a short body: 300000 announced less the 100000 sent.
  EXPECT_EQ(error_of(first), "transfer closed with 200000 bytes remaining to read");
  EXPECT_EQ(fs::file_size(in_folder("vision.partial")), 100000u);
  EXPECT_FALSE(fs::exists(in_folder("vision.onnx")));
  // A single request, because the failed file ends the run before the next one is asked for.
  EXPECT_EQ(server.seen(), std::vector<std::string>{"/v bytes=0-"});

  server.route("/v", {.body = vision});
  ASSERT_EQ(error_of(go()), "<ok>");
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"/v bytes=100000-", "/t bytes=0-", "/k bytes=0-"}));
  expect_all_in_place();  // the same bytes an uninterrupted run leaves
  ASSERT_FALSE(page.events.empty());
  // Bytes kept from the earlier run count as done, so the first event lies above 100000 / 375000,
  // about 0.27, and does not start again from zero.
  EXPECT_GT(page.events.front().progress, 100000.0f / static_cast<float>(total()));
}

TEST_F(DownloadTest, AServerIgnoringTheRangeStartsOver) {
  fs::create_directories(folder);
  // The 200 reply carries the file from its first byte, so these 1000 bytes must be dropped.
  // Appending to them would give 301000 bytes and a wrong digest.
  write_file(in_folder("vision.partial"), std::string(1000, 'x'));  // not even a prefix of the file
  server.route("/v", {.body = vision, .honour_range = false});
  ASSERT_EQ(error_of(go()), "<ok>");
  EXPECT_EQ(server.seen().front(), "/v bytes=1000-");
  expect_all_in_place();
}

TEST_F(DownloadTest, FailuresEndTheRunAndKeepOnlyWhatCanBeResumed) {
  // Values below zero cannot be file lengths: one stands for no partial file at all, the other for
  // some correct beginning whose length depends on how the data arrived.
  constexpr long kNone = -1, kSomePrefix = -2;
  struct Case {
    const char* name;
    std::function<void(DownloadTest&)> setup;
    std::string error;  // a prefix for the client's own texts
    long partial;       // the partial file's length afterwards
  } cases[] = {
      {"not found", [](DownloadTest& t) { t.server.route("/v", {.status = 404}); },
       "The requested URL returned error: 404", kNone},
      {"server error", [](DownloadTest& t) { t.server.route("/v", {.status = 503}); },
       "The requested URL returned error: 503", kNone},
      {"no server", [](DownloadTest& t) { t.manifest.files[0].url = "http://127.0.0.1:1/v"; },
       "Failed to connect to 127.0.0.1 port 1", kNone},
      {"range answered from the start",
       [](DownloadTest& t) {
         fs::create_directories(t.folder);
         // Correct bytes, so the client asks for the file from 1000 on. The reply is a 206 that
         // claims to start at 0; it is refused, and the partial file must keep exactly its 1000
         // bytes.
         write_file(t.in_folder("vision.partial"), t.vision.substr(0, 1000));
         t.server.route("/v", {.body = t.vision, .content_range = "bytes 0-299999/300000"});
       },
       "Invalid download range for vision.onnx", 1000},
      {"range header that is not text",
       [](DownloadTest& t) { t.server.route("/v", {.body = t.vision, .content_range = "bytes 0-299999/300000\x7f"}); },
       "Invalid download range for vision.onnx", kNone},
      {"wrong digest", [](DownloadTest& t) { t.manifest.files[0].sha256 = std::string(64, '0'); },
       "Model checksum mismatch: vision.onnx", kNone},
      {"body ends early without an error",
       [](DownloadTest& t) { t.server.route("/v", {.body = t.vision, .cut_after = 1000, .content_length = false}); },
       "Model checksum mismatch: vision.onnx", kNone},
      // The pieces before the one that overran stay for a later run.
      {"one byte too many", [](DownloadTest& t) { t.server.route("/v", {.body = t.vision, .extra = "!"}); },
       "Model download exceeds expected size", kSomePrefix},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left, since an old partial file would change the range asked
    // for.
    fs::remove_all(folder);
    manifest.files.clear();
    SetUp();  // routes and manifest as at the start
    c.setup(*this);
    auto r = go();
    ASSERT_FALSE(r);
    EXPECT_TRUE(err_text(r.error()).starts_with(c.error)) << err_text(r.error());
    EXPECT_FALSE(fs::exists(in_folder("vision.onnx")));
    EXPECT_FALSE(fs::exists(in_folder("text.partial")));  // the run ended at the first file
    if (c.partial == kNone) {
      EXPECT_FALSE(fs::exists(in_folder("vision.partial")));
      continue;
    }
    ASSERT_TRUE(fs::exists(in_folder("vision.partial")));
    std::string kept = read_file(in_folder("vision.partial"));
    if (c.partial != kSomePrefix) {
      EXPECT_EQ(static_cast<long>(kept.size()), c.partial);
    }
    // Whatever is kept must be a true beginning of the file, no longer than it, or a later run
    // would resume onto wrong bytes.
    EXPECT_LE(kept.size(), vision.size());
    EXPECT_TRUE(vision.starts_with(kept));
  }
}

TEST_F(DownloadTest, FilesInPlaceAreCheckedAndOnlyWrongOnesFetched) {
  ASSERT_EQ(error_of(go()), "<ok>");

  // Everything in place: no request, the first report and the last one.
  ASSERT_EQ(error_of(go()), "<ok>");
  EXPECT_TRUE(server.seen().empty());
  ASSERT_GE(page.events.size(), 2u);
  // A file already in place counts in full once checked, so the first report is 300000 / 375000,
  // or 0.8.
  EXPECT_EQ(page.events.front().progress, static_cast<float>(vision.size()) / static_cast<float>(total()));
  EXPECT_EQ(page.events.back().progress, 1.0f);

  // A corrupted file of the right size is fetched again and replaced.
  std::string broken = text;
  // One flipped bit leaves the size as it was, so only the digest can reveal the damage.
  broken[500] ^= 1;
  write_file(in_folder("text.onnx"), broken);
  ASSERT_EQ(error_of(go()), "<ok>");
  EXPECT_EQ(server.seen(), std::vector<std::string>{"/t bytes=0-"});
  expect_all_in_place();

  // Partial files left by earlier runs: complete and right (renamed without a request), complete
  // but wrong, and longer than the file (both dropped and fetched from the start).
  for (auto name : {"vision.onnx", "text.onnx", "tokenizer.json"}) fs::remove(in_folder(name));
  std::string wrong = vision;
  wrong[0] ^= 1;
  write_file(in_folder("vision.partial"), wrong);
  // At 70004 bytes this is longer than the 70000 the manifest states, so there is no valid place
  // to resume from.
  write_file(in_folder("text.partial"), text + "more");
  write_file(in_folder("tokenizer.partial"), tokenizer);
  ASSERT_EQ(error_of(go()), "<ok>");
  // The tokenizer causes no request, because its complete partial file only needed checking and
  // renaming; the other two start again from byte 0.
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"/v bytes=0-", "/t bytes=0-"}));
  expect_all_in_place();
}

TEST_F(DownloadTest, ProgressEventsComeAtMostEvery200Milliseconds) {
  std::string big = noise(1 << 20, 4);
  manifest.files[0] = {"vision.onnx", server.url("/big"), digest(big), big.size()};
  vision = big;
  // One MiB makes 64 pieces of 16 KiB, and 64 pauses of 15 ms last about 960 ms, long enough for
  // several events more than 200 ms apart.
  server.route("/big", {.body = big, .pace = std::chrono::milliseconds(15)});  // about a second
  ASSERT_EQ(error_of(go()), "<ok>");
  ASSERT_GE(page.events.size(), 3u);
  // Every event but the one for the last byte waits for more than 200 ms since the one before.
  for (size_t k = 1; k + 1 < page.events.size(); ++k)
    EXPECT_GT(page.events[k].at - page.events[k - 1].at, std::chrono::milliseconds(200)) << k;
  EXPECT_EQ(page.events.back().progress, 1.0f);
}

TEST_F(DownloadTest, AnExceptionEndsTheRunWithTheFlagCleared) {
  page.throw_on_emit = "the page went away";
  // The exception must not escape the run: its text comes back as the error, and go() also checks
  // the flag and the failure message.
  EXPECT_EQ(error_of(go()), "the page went away");
  EXPECT_FALSE(fs::exists(in_folder("vision.onnx")));
  // The next run resumes from what the first piece left.
  page.throw_on_emit.clear();
  ASSERT_EQ(error_of(go()), "<ok>");
  // How much the first piece held depends on how the data arrived, so the test asks only that the
  // resume point is not zero.
  EXPECT_TRUE(server.seen().front().starts_with("/v bytes=")) << server.seen().front();
  EXPECT_NE(server.seen().front(), "/v bytes=0-");
  expect_all_in_place();
}

TEST_F(DownloadTest, HttpsOnlyRefusesPlainAddresses) {
  EXPECT_EQ(error_of(go(download::Schemes::https_only)), "Protocol \"http\" not supported or disabled in libcurl");
  // The scheme is refused before any connection is made, so the server has seen nothing.
  EXPECT_TRUE(server.seen().empty());
  // The shipped manifest names secure addresses only.
  for (const auto& file : testing::must(models::parse_manifest(models::release_manifest_text())).files)
    EXPECT_TRUE(file.url.starts_with("https://")) << file.url;
}

TEST(Download, TheCommandsRunFetchesTheEmbeddedManifest) {
  if (models::manifest_text() == models::release_manifest_text()) GTEST_SKIP() << "this build embeds the real manifest";
  // The test manifest points at a fixed port on this computer; serve the fixture models there.
  models::Manifest m = testing::must(models::manifest());
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(m.files.front().url.starts_with(prefix));
  // What follows the prefix is the port and then the path; stoul stops at the slash.
  uint16_t port = static_cast<uint16_t>(std::stoul(m.files.front().url.substr(prefix.size())));
  Server server(port);
  if (!server.listener) GTEST_SKIP() << "port " << port << " is taken";
  std::string fixtures = testing::test_binary_dir() + "/models";
  for (const auto& file : m.files) {
    // Searching from behind the prefix skips the two slashes of the scheme and finds the one that
    // begins the path.
    std::string path = file.url.substr(file.url.find('/', prefix.size()));
    server.route(path, {.body = read_file(fixtures + "/" + file.id)});
  }
  TempDir tmp;
  Page page;
  // Raised by hand, since this test calls the run directly and not through go().
  std::atomic<bool> downloading{true};
  // This overload takes neither manifest nor schemes, so it has to pick both itself, and the
  // build's embedded manifest is what it must fetch.
  ASSERT_EQ(error_of(download::run(tmp.file("models"), downloading, page.reporter())), "<ok>");
  EXPECT_FALSE(downloading.load());
  EXPECT_EQ(page.message, kReady);
  // One request for each file means nothing was fetched twice or resumed.
  EXPECT_EQ(server.seen().size(), m.files.size());
  ASSERT_OK(models::verify(m, tmp.file("models")));
}

}  // namespace
}  // namespace tavrine
