// The real Env: local time formatted as the date tool prints it (fixed instants, several time
// zones), the power supplies that decide the battery, file facts, and the user-dirs tool run with
// the Env's own variables.
#include "engine/sys/env.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "tests/support/fake_env.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using namespace std::chrono;

// Sets TZ for the test's lifetime and restores it afterwards.
struct ZoneScope {
  std::optional<std::string> saved;
  explicit ZoneScope(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved)
      ::setenv("TZ", saved->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
};

// What the date tool prints for the instant in the zone, as a saved capture's name was stamped.
std::string date_tool_says(const char* zone, int64_t seconds) {
  process::Spec spec;
  spec.program = "/bin/date";
  spec.args = {"-d", "@" + std::to_string(seconds), "+%Y-%m-%d at %H.%M.%S"};
  spec.env = process::environment_with({{"TZ", zone}, {"LC_ALL", "C"}});
  spec.output = process::Stream::Pipe;
  process::Finished done = testing::must(process::run(spec));
  EXPECT_TRUE(done.succeeded());
  while (!done.output.empty() && done.output.back() == '\n') done.output.pop_back();
  return done.output;
}

TEST(Env, LocalTimeFormatsAsTheDateToolForAFixedInstantInEachZone) {
  struct Case {
    const char* zone;
    int64_t seconds;
    const char* text;
  } cases[] = {
      {"UTC0", 1741079702, "2025-03-04 at 09.15.02"},
      // Summer time in central Europe, given as a rule so that no zone database is needed.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1751362200, "2025-07-01 at 11.30.00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1741079702, "2025-03-04 at 10.15.02"},
      // Half an hour off, and a day earlier than UTC.
      {"NST3:30", 1735700400, "2024-12-31 at 23.30.00"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    auto at = WallClock::time_point(seconds(c.seconds)) + milliseconds(999);
    auto text = sys::format_local(sys::real_env(), at, "%Y-%m-%d at %H.%M.%S");
    EXPECT_EQ(text.value_or("<none>"), c.text) << c.zone << " " << c.seconds;
    EXPECT_EQ(text.value_or("<none>"), date_tool_says(c.zone, c.seconds)) << c.zone << " " << c.seconds;
  }

  sys::Env broken = sys::real_env();
  broken.local_time = [](WallClock::time_point) { return std::optional<std::tm>(); };
  EXPECT_FALSE(sys::format_local(broken, WallClock::now(), "%Y"));
}

TEST(Env, PowerSuppliesDecideTheSource) {
  testing::TempDir dir;
  std::string root = dir.file("power_supply");
  struct Case {
    std::vector<testing::Supply> supplies;
    bool on_battery;
  } cases[] = {
      {{}, false},  // a desktop without supplies
      {{{"AC", "Mains", "1", nullptr, nullptr}}, false},
      {{{"AC", "Mains", "1", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Charging", nullptr}}, false},
      {{{"AC", "Mains", "0", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Discharging", nullptr}}, true},
      // Some batteries report "Not charging" or "Unknown" while unplugged: the offline adapter decides.
      {{{"ACAD", "Mains", "0", nullptr, nullptr}, {"BAT1", "Battery", nullptr, "Unknown", nullptr}}, true},
      {{{"BAT0", "Battery", nullptr, "Discharging", nullptr}}, true},
      {{{"BAT0", "Battery", nullptr, "Full", nullptr}}, false},
      // A USB-C charger online keeps mains power even while another port is empty.
      {{{"AC", "Mains", "0", nullptr, nullptr},
        {"ucsi-source-psy-1", "USB", "1", nullptr, nullptr},
        {"BAT0", "Battery", nullptr, "Discharging", nullptr}},
       false},
      // A wireless mouse's discharging battery is not the computer's.
      {{{"AC", "Mains", "1", nullptr, nullptr}, {"hidpp_battery_0", "Battery", nullptr, "Discharging", "Device"}},
       false},
      {{{"hidpp_battery_0", "Battery", nullptr, "Discharging", "Device"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::make_supplies(root, c.supplies);
    EXPECT_EQ(sys::on_battery_power(root), c.on_battery) << "case " << n;
    ++n;
  }
  EXPECT_FALSE(sys::on_battery_power(dir.file("missing")));
}

TEST(Env, FileFactsComeFromTheFileSystemAndNoFileIsCloudOnly) {
  testing::TempDir dir;
  const sys::Env& env = sys::real_env();
  testing::write_file(dir.file("a.png"), "12345");
  sys::Stat file = env.stat(dir.file("a.png"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(S_ISREG(file->st_mode));
  EXPECT_EQ(file->st_size, 5);
  EXPECT_TRUE(S_ISDIR(env.stat(dir.path)->st_mode));
  EXPECT_EQ(env.stat(dir.file("missing")).error(), ENOENT);
  EXPECT_EQ(env.stat(dir.file("a.png/x")).error(), ENOTDIR);
  EXPECT_TRUE(env.free_space(dir.path).has_value());
  EXPECT_FALSE(env.free_space(dir.file("missing")).has_value());
  EXPECT_FALSE(env.cloud_only(dir.file("a.png")));
}

TEST(Env, TheUserDirsToolSeesTheEnvsOwnHomeAndAFailureNamesNothing) {
  testing::TempDir dir;
  std::string tool = dir.file("user-dirs");
  testing::write_file(tool,
                      "#!/bin/sh\n[ \"$1\" = PICTURES ] || exit 3\nprintf '%s|%s\\n' \"$HOME\" \"$XDG_CONFIG_HOME\"\n");
  ::chmod(tool.c_str(), 0755);
  auto user_dir = sys::user_dir_tool(tool, testing::vars_of({{"HOME", "/home/else"}}));
  EXPECT_EQ(user_dir("PICTURES").value_or("<none>"), "/home/else|\n");
  EXPECT_FALSE(user_dir("DESKTOP"));
  EXPECT_FALSE(sys::user_dir_tool(dir.file("missing"), testing::vars_of({}))("PICTURES"));
}

}  // namespace
}  // namespace tavrine
