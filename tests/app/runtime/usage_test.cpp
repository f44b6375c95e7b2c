// The daily usage ping against an HTTPS server on 127.0.0.1, with the UTC clock injected: the
// record and when it is replaced, the day rule, the retry after a failure, and what is sent.
#include "app/runtime/usage.hpp"

#include <filesystem>

#include "engine/text/json.hpp"
#include "tests/support/update_support.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using testing::HttpReply;
using testing::TempDir;

constexpr const char* kPath = "/api/ping";

// A fixture for one ping: a local HTTPS server that answers 204, an empty data folder and a clock
// stopped at 23:59 UTC on 2025-03-04, one minute before the day changes. Tests alter the route,
// the clock or the config before calling ping.
struct Rig {
  testing::HttpsServer server;
  TempDir data;
  std::chrono::system_clock::time_point now = sys_days{std::chrono::year{2025} / 3 / 4} + 23h + 59min;
  usage::Config config;

  Rig() {
    config.endpoint = server.url(kPath);
    config.ca_file = server.ca_file;
    config.version = "1.1.0";
    // The clock is read through this on every call, so a later change to now reaches the next
    // ping. The captured pointer also means a Rig must stay where it was built.
    config.env.wall_now = [this] { return now; };
    server.route(kPath, {.status = 204});
  }

  std::string record() { return testing::read_file(data.file("usage.json")); }
};

// An id counts when it is a string of exactly 32 hex digits in either case. Dropping the first
// digit gives 31, appending a 0 gives 33, and a final g is no hex digit, so those three records
// are refused. A missing active_day or an unknown key does no harm.
TEST(Usage, AStoredRecordIsUsedOnlyWithAWellFormedId) {
  std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string content;
    bool used;
  } cases[] = {
      {R"({"install":")" + upper + R"(","active_day":"2025-03-04"})", true},
      {R"({"active_day":"","extra":1,"install":"0123456789abcdef0123456789abcdef"})", true},
      {R"({"install":"0123456789abcdef0123456789abcdef"})", true},
      {R"({"install":")" + upper.substr(1) + R"("})", false},
      {R"({"install":")" + upper + R"(0"})", false},
      {R"({"install":"0123456789abcdef0123456789abcdeg"})", false},
      {R"({"install":12})", false},
      {R"({"active_day":"2025-03-04"})", false},
      {R"(["0123456789abcdef0123456789abcdef"])", false},
      {"{not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir.file("usage.json"), c.content);
    EXPECT_EQ(usage::load(dir.path).has_value(), c.used) << c.content;
  }
  TempDir empty;
  EXPECT_FALSE(usage::load(empty.path));
}

TEST(Usage, AReplacedRecordGetsANewIdAndIsSavedAtOnce) {
  Rig r;
  testing::write_file(r.data.file("usage.json"), R"({"install":"short","active_day":"2025-03-04"})");
  // The 500 keeps this ping from being marked as sent, so whatever is on disk afterwards was saved
  // despite the failure.
  r.server.route(kPath, {.status = 500});
  EXPECT_EQ(usage::ping(r.data.path, r.config), usage::Outcome::failed);
  auto sent = usage::load(r.data.path);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->install.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The old record already named today, yet the day is now empty: it is dropped together with the
  // bad id, otherwise the new id would count as sent without ever being reported.
  EXPECT_EQ(r.record(), R"({"install":")" + sent->install + R"(","active_day":""})");
  EXPECT_FALSE(fs::exists(r.data.file("usage.json.tmp")));

  // Without random bytes nothing is written and nothing is sent.
  Rig none;
  none.config.random_device = none.data.file("missing");
  EXPECT_EQ(usage::ping(none.data.path, none.config), usage::Outcome::no_random);
  EXPECT_FALSE(fs::exists(none.data.file("usage.json")));
  EXPECT_TRUE(none.server.requests().empty());
}

TEST(Usage, OnePingADayRetriedUntilItSucceeds) {
  Rig r;
  std::string id = "0123456789ABCDEF0123456789ABCDEF";
  testing::write_file(r.data.file("usage.json"), R"({"install":")" + id + R"("})");

  r.server.route(kPath, {.status = 500});
  EXPECT_EQ(usage::ping(r.data.path, r.config), usage::Outcome::failed);
  // A failure leaves the day empty, which is what lets the next call try again on the same date.
  EXPECT_EQ(usage::load(r.data.path)->active_day, "");

  r.server.route(kPath, {.status = 204});
  EXPECT_EQ(usage::ping(r.data.path, r.config), usage::Outcome::sent);
  EXPECT_EQ(r.record(), R"({"install":")" + id + R"(","active_day":"2025-03-04"})");
  EXPECT_EQ(usage::ping(r.data.path, r.config), usage::Outcome::already_sent);
  // The failed and the successful ping make two requests; the already_sent call made none.
  EXPECT_EQ(r.server.count(kPath), 2u);

  r.now += 1min;  // 00:00 UTC of the next day
  EXPECT_EQ(usage::ping(r.data.path, r.config), usage::Outcome::sent);
  EXPECT_EQ(usage::load(r.data.path)->active_day, "2025-03-05");

  auto requests = r.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& q : requests) {
    EXPECT_EQ(q.method, "POST");
    // The stored id goes out unchanged, upper case included, and is the same across the retry and
    // the next day.
    EXPECT_EQ(q.body, R"({"event":"daily_active","install":")" + id + R"(","version":"1.1.0"})");
  }
}

TEST(Usage, OnlyA2xxAnswerCounts) {
  struct Case {
    HttpReply reply;
    usage::Outcome outcome;
  } cases[] = {
      {{.status = 200, .body = "ignored"}, usage::Outcome::sent},
      {{.status = 204}, usage::Outcome::sent},
      {{.status = 299}, usage::Outcome::sent},
      {{.status = 301, .headers = {{"Location", "/elsewhere"}}}, usage::Outcome::failed},
      {{.status = 404}, usage::Outcome::failed},
      {{.status = 500}, usage::Outcome::failed},
      {{.status = 204, .delay = 5s}, usage::Outcome::failed},  // past the time-out
  };
  for (const auto& c : cases) {
    // Each case needs a fresh data folder, since a sent outcome would turn the next ping into
    // already_sent.
    Rig r;
    r.config.timeout = 1s;
    r.server.route(kPath, c.reply);
    EXPECT_EQ(usage::ping(r.data.path, r.config), c.outcome) << c.reply.status;
  }
  Rig plain;
  // Plain HTTP to the port that speaks TLS must end as failed.
  plain.config.endpoint = "http://127.0.0.1:" + std::to_string(plain.server.port) + kPath;
  EXPECT_EQ(usage::ping(plain.data.path, plain.config), usage::Outcome::failed);
}

TEST(Usage, DaysAreUtcDates) {
  using std::chrono::year;
  EXPECT_EQ(usage::utc_day(sys_days{year{2025} / 3 / 4} + 23h + 59min + 59s), "2025-03-04");
  EXPECT_EQ(usage::utc_day(sys_days{year{2025} / 12 / 31} + 24h), "2026-01-01");
}

}  // namespace
}  // namespace tavrine
