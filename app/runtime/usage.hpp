#pragma once
// The daily usage ping: once per UTC day an HTTPS POST to "https://tavrine.app/api/ping" with
// the body {"event":"daily_active","install":<id>,"version":<version>}, nothing else. The record
// "usage.json" in the application data folder keeps the random installation id and the last day
// that was reported, {"install":"<32 hex digits>","active_day":"YYYY-MM-DD" or ""}; a day counts
// as reported only after a 2xx answer, so until then every minute tick of the background loop
// tries again. The loop starts the ping on a thread of its own and never two at a time
// (`loop::Options::usage_ping_running`); the ping is the record's only writer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/engine.hpp"
#include "app/runtime/version.hpp"
#include "engine/sys/env.hpp"

namespace tavrine::usage {

#ifdef TAVRINE_TEST_MANIFEST
// A test build never reaches the network: its ping goes to a port of this computer that nothing serves.
inline constexpr std::string_view kEndpoint = "https://127.0.0.1:9/api/ping";
#else
inline constexpr std::string_view kEndpoint = "https://tavrine.app/api/ping";
#endif

// The usage record.
struct Sent {
  std::string install;     // 32 hexadecimal digits
  std::string active_day;  // the UTC day of the last successful ping, or empty
};

// What tests replace; the defaults are the shipped application's.
struct Config {
  std::string endpoint{kEndpoint};
  std::string version{kVersion};
  // A PEM file of certificate authorities to trust instead of the system's.
  std::optional<std::string> ca_file;
  std::string random_device = "/dev/urandom";
  // The calendar clock the day is read from.
  sys::Env env = sys::real_env();
  std::chrono::milliseconds timeout{8000};
};

// The stored record when "usage.json" holds a usable one: a JSON object whose `install` is exactly
// 32 hexadecimal digits (either case); a missing `active_day` reads as empty.
std::optional<Sent> load(const std::string& data_folder);

// Writes the record to "usage.json.tmp" and renames it over "usage.json"; failures are ignored.
void save(const std::string& data_folder, const Sent& sent);

// A UTC date as year-month-day, the year at least four digits, month and day two.
std::string utc_day(std::chrono::system_clock::time_point at);

enum class Outcome {
  no_random,     // the random device could not be read: nothing written or sent
  already_sent,  // today was reported before
  failed,        // no client, network failure, time-out or a status outside 200-299
  sent,          // reported and recorded
};

// The ping thread's body: reads or makes the record, and sends today's ping unless it was sent.
Outcome ping(const std::string& data_folder, const Config& config);

// The ping as the background loop's minute tick starts it (`loop::Options::usage_ping`).
std::function<void(std::shared_ptr<Engine>)> pinger(Config config = {});

}  // namespace tavrine::usage
