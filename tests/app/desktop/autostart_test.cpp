// Launch at login and the browser opener.
#include "app/desktop/autostart.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/desktop/opener.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::env_of;

TEST(Autostart, EntryGoesUnderTheConfigFolderAndIsRemovedWhenSwitchedOff) {
  testing::TempDir home;
  // The functions look up variables through this map, so the entry lands in the temporary home and
  // not in that of the user who runs the tests.
  auto env = env_of({{"HOME", home.path}});
  std::string entry = home.path + "/.config/autostart/app.tavrine.Tavrine.desktop";
  EXPECT_EQ(ASSERT_OK(autostart::entry_path(env)), entry);
  // An absolute XDG_CONFIG_HOME takes the place of HOME's ".config" folder.
  EXPECT_EQ(ASSERT_OK(autostart::entry_path(env_of({{"HOME", home.path}, {"XDG_CONFIG_HOME", "/cfg"}}))),
            "/cfg/autostart/app.tavrine.Tavrine.desktop");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
  EXPECT_EQ(ASSERT_OK(autostart::entry_path(env_of({{"HOME", home.path}, {"XDG_CONFIG_HOME", "cfg"}}))), entry);
  // With neither variable there is no place for the entry, and the caller gets an error instead of
  // a relative path.
  EXPECT_FALSE(autostart::entry_path(env_of({})));

  ASSERT_OK(autostart::set_enabled(true, env, "/opt/tavrine/tavrine"));
  EXPECT_EQ(testing::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Tavrine\nExec=/opt/tavrine/tavrine\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_OK(autostart::set_enabled(true, env, "/opt/tavrine/tavrine"));  // again: same file, no leftovers
  // Counting the folder's contents also catches a temporary file left beside the entry by the
  // second write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path + "/.config/autostart"), {}), 1);
  ASSERT_OK(autostart::set_enabled(false, env, "/opt/tavrine/tavrine"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Switching off is repeatable: an entry that is already absent is not an error.
  ASSERT_OK(autostart::set_enabled(false, env, "/opt/tavrine/tavrine"));  // already off

  // A folder where the entry should go makes switching on fail with a reason.
  std::filesystem::create_directories(entry);
  EXPECT_EQ(testing::error_text(autostart::set_enabled(true, env, "/opt/tavrine/tavrine")),
            "Unable to switch on launch at login");
}

TEST(Autostart, ExecValuesAreQuotedAndEscaped) {
  // A space puts the value in quotes, and "%" is doubled because a single one starts a field code.
  // Inside quotes, "$" and the quote mark need a backslash, which is itself doubled in the entry
  // file: x$y is stored with two backslashes before the "$".
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/tavrine", "Exec=/usr/bin/tavrine"},
      {"/home/a b/tavrine", "Exec=\"/home/a b/tavrine\""},
      {"/home/x$y/ta\"v", "Exec=\"/home/x\\\\$y/ta\\\\\"v\""},
      {"/opt/100%/tavrine", "Exec=/opt/100%%/tavrine"},
  };
  for (const auto& c : cases) {
    std::string text = autostart::entry_text(c.path);
    // The newline is part of the search, so extra text after the expected value makes the match
    // fail.
    EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << c.path << "\n" << text;
  }
}

TEST(Opener, StartsTheOpenerWithTheAddressDoesNotWaitAndReapsIt) {
  testing::TempDir dir;
  std::string script = dir.file("opener"), out = dir.file("out");
  // The script writes its process id and its argument to a temporary name and then renames it, so
  // once "out" exists it is complete.
  testing::write_file(script, "#!/bin/sh\nprintf '%s\\n%s' \"$$\" \"$1\" > \"" + out + ".tmp\" && mv \"" + out +
                                  ".tmp\" \"" + out + "\"\n");
  ::chmod(script.c_str(), 0755);
  ASSERT_OK(opener::open_address(sys::real_env(), "https://tavrine.app/a%20b", script));
  // Both waits below share this one deadline, so the test gives up after about thirty seconds in
  // total.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string written = testing::read_file(out);
  auto newline = written.find('\n');
  ASSERT_NE(newline, std::string::npos) << written;
  // The "%20" is still there, so the address reaches the opener without being decoded or split.
  EXPECT_EQ(written.substr(newline + 1), "https://tavrine.app/a%20b");

  // A finished opener that nobody collected would stay in /proc as a zombie.
  std::string proc = "/proc/" + written.substr(0, newline);
  // The entry in /proc goes away once the parent has collected the exit status, which may be a
  // moment after the script ends, hence the polling.
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(proc)) << "the opener was not reaped";

  // A program that cannot be started is reported to the caller even though open_address does not
  // wait for it to finish.
  EXPECT_FALSE(opener::open_address(sys::real_env(), "https://tavrine.app/", dir.file("missing")));
}

}  // namespace
}  // namespace tavrine
