/*
 * Posts a daily-active event over HTTPS unless the record in the data folder already names the
 * current UTC day. A ping loads that record, or creates and saves one with a random install id,
 * compares its day with today's, sends the event and then saves the new day. The record file is
 * the only state carried from one ping to the next, so a day that could not be saved is sent
 * again.
 */
#include "app/runtime/usage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/runtime/http.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/json.hpp"

namespace tavrine::usage {

namespace {

constexpr std::string_view kRecord = "usage.json";
constexpr std::string_view kTemporary = "usage.json.tmp";

// Accepts upper-case digits too, although new_id writes only lower-case ones.
bool hex_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// 16 bytes of the random device as 32 lower-case hexadecimal digits.
std::optional<std::string> new_id(const std::string& device) {
  auto fd = files::open(device, O_RDONLY);
  if (!fd) return std::nullopt;
  unsigned char bytes[16];
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues until all 16 are there; an
  // interrupted read is retried, while end of file counts as failure.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd->fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f".
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

}  // namespace

// An unreadable record or a malformed id gives nullopt, which makes ping create a new id. A
// missing day keeps the id and stays empty, which equals no date, so ping sends.
std::optional<Sent> load(const std::string& data_folder) {
  auto text = files::read_all(files::join(data_folder, kRecord));
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || v->type != json::Type::Object) return std::nullopt;
  const json::Value* install = json::find(*v, "install");
  if (!install || install->type != json::Type::String || !hex_id(install->string)) return std::nullopt;
  Sent s{.install = install->string, .active_day = {}};
  if (const json::Value* day = json::find(*v, "active_day"); day && day->type == json::Type::String)
    s.active_day = day->string;
  return s;
}

// Failures are not reported to the caller.
void save(const std::string& data_folder, const Sent& sent) {
  std::string text;
  json::Object(text).field("install", sent.install).field("active_day", sent.active_day).close();
  std::string temporary = files::join(data_folder, kTemporary);
  auto fd = files::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return;
  if (!files::write_all(fd->fd, text.data(), text.size())) {
    ::unlink(temporary.c_str());
    return;
  }
  (void)files::commit_temp(files::Temp{.fd = std::move(*fd), .path = temporary}, files::join(data_folder, kRecord));
}

// Rounds down to the start of the UTC day: 23:59:59 on 5 March 2024 gives "2024-03-05".
std::string utc_day(std::chrono::system_clock::time_point at) {
  auto day = std::chrono::floor<std::chrono::days>(at);
  std::chrono::year_month_day ymd{day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

Outcome ping(const std::string& data_folder, const Config& config) {
  std::optional<Sent> record = load(data_folder);
  if (!record) {
    std::optional<std::string> id = new_id(config.random_device);
    if (!id) return Outcome::no_random;
    record = Sent{.install = *id, .active_day = {}};
    // Saved before sending, so a retry after a failed request keeps the same id.
    save(data_folder, *record);
  }
  std::string today = utc_day(config.env.wall_now());
  // Tests equality, not order, so a clock set back to another day sends again.
  if (record->active_day == today) return Outcome::already_sent;

  std::string body;
  json::Object(body)
      .field("event", "daily_active")
      .field("install", record->install)
      .field("version", config.version)
      .close();
  auto client = http::make_client({
      .schemes = http::Schemes::https_only,
      .redirects = http::Redirects::refuse,
      .connect_timeout = std::chrono::duration_cast<std::chrono::seconds>(config.timeout),
      .total_timeout = config.timeout,
      .ca_file = config.ca_file,
  });
  if (!client) return Outcome::failed;
  auto status = http::post_json(**client, config.endpoint, body);
  if (!status || *status < 200 || *status > 299) return Outcome::failed;
  // Set only after a 2xx answer, so a failed ping leaves the day open; a request that crosses
  // midnight counts for the day it began.
  record->active_day = today;
  save(data_folder, *record);
  return Outcome::sent;
}

// The callable owns its configuration, runs the ping on the calling thread and drops the outcome.
std::function<void(std::shared_ptr<Engine>)> pinger(Config config) {
  return [config = std::move(config)](std::shared_ptr<Engine> engine) { (void)ping(engine->data, config); };
}

}  // namespace tavrine::usage
