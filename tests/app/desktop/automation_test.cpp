// Deep links, last-screenshot actions and the tray's menu over the recording shell.
#include "app/desktop/automation.hpp"

#include "app/desktop/tray.hpp"
#include "engine/text/json.hpp"
#include "engine/text/unicode.hpp"
#include "tests/support/database_access.hpp"
#include "tests/support/desktop_fixture.hpp"

namespace tavrine {
namespace {

using desktoptest::Desk;
using desktoptest::wait_for;

// What one address did: "main", "capture", "quick <query>", "copy_text", ... or "nothing". A
// last-screenshot action runs on a thread of its own, so it is waited for where one is expected.
std::string effect_of(Desk& d, const std::string& address, bool threaded) {
  // Calls and notifications left by the previous address would otherwise be taken for the effect
  // of this one.
  d.shell().clear();
  automation::handle_url(d.app, address);
  // Events are looked at first because a search sends its query as a JSON string. Parsing it gives
  // back the decoded text, so an empty query is reported as "quick " with the space kept.
  for (const auto& [name, payload] : d.shell().emitted())
    if (name == "quick-query") return "quick " + ASSERT_OK(json::parse(payload)).string;
  for (const auto& call : d.shell().recorded())
    if (call == "show_window main") return "main";
  if (d.captured() > 0) return "capture";
  // The notification comes after the action has run, so once it is there the performed list
  // already holds the action.
  auto notified = [&] { return !d.shell().notifications().empty(); };
  // Without the threaded flag there is no waiting, so "nothing" rows are judged by what has
  // happened when handle_url returns.
  if (threaded && wait_for(notified)) {
    std::string last = d.performed().empty() ? "" : d.performed().back();
    // An entry such as "copy_text 12" is cut at its first space to "copy_text". An empty entry has
    // no space and stays empty.
    return last.substr(0, last.find(' '));
  }
  return "nothing";
}

TEST(DeepLinks, ActionTable) {
  Desk d;
  // The last-screenshot rows need one indexed screenshot to act on; with an empty library the
  // action would fail.
  d.s.add_item(d.s.f.library + "/Screenshot 1.png", "hello");
  // The rows fix these rules: the scheme ignores case but the action does not, trailing slashes
  // are dropped, the first "q" wins, and "+" and "%20" both become a space.
  struct Case {
    const char* address;
    const char* effect;
  } cases[] = {
      {"tavrine://", "main"},
      {"tavrine:", "main"},
      {"tavrine://open", "main"},
      {"tavrine://open/", "main"},
      {"tavrine://open//", "main"},
      {"tavrine:open", "main"},
      {"TAVRINE://open", "main"},
      {"tavrine://OPEN", "nothing"},
      {"tavrine://Last/Text", "nothing"},
      {"tavrine://last/TEXT", "nothing"},
      {"tavrine://unknown", "nothing"},
      // The form in which the desktop's file layer hands on an address without slashes.
      {"tavrine:///open", "main"},
      {"tavrine:///last/text", "copy_text"},
      {"tavrine:///search?q=invoice", "quick invoice"},
      {"tavrine:/open", "main"},
      {"https://open", "nothing"},
      {"tavrine-x://open", "nothing"},
      {"not a url", "nothing"},
      {"tavrine://search?q=invoice", "quick invoice"},
      {"tavrine://search/?q=a+b%20c", "quick a b c"},
      {"tavrine://search?x=1&q=one&q=two", "quick one"},
      {"tavrine://search", "quick "},
      {"tavrine://search?q=%3Cscript%3E%22'", "quick <script>\"'"},
      {"tavrine://last/text/", "copy_text"},
      {"tavrine://last/image", "copy_image"},
      {"tavrine://last/markdown", "copy_markdown"},
  };
  // The expected effect decides whether to wait: rows that start with "copy_" run on another
  // thread, and the others would only lose time.
  for (const auto& c : cases)
    EXPECT_EQ(effect_of(d, c.address, std::string_view(c.effect).starts_with("copy_")), c.effect) << c.address;
  // Capture is kept out of the table so that no capture has been counted while the other addresses
  // run. effect_of checks that the count is above zero, so an earlier capture would hide a later
  // "nothing".
  automation::handle_url(d.app, "tavrine://capture");
  EXPECT_EQ(d.captured(), 1);
}

// What a desktop's own shortcut opens on Wayland: the quick search press, which toggles.
TEST(DeepLinks, QuickToggleShowsTheWindowThenHidesIt) {
  Desk d;
  automation::handle_url(d.app, "tavrine://quick/toggle");
  EXPECT_TRUE(d.shell().visible.contains("quick"));
  EXPECT_EQ(d.shell().focused, "quick");
  automation::handle_url(d.app, "tavrine://quick/toggle");
  EXPECT_FALSE(d.shell().visible.contains("quick"));
  // The window is hidden at this point, so if the capital letter were accepted the toggle would
  // show it and the check below would fail.
  automation::handle_url(d.app, "tavrine://quick/Toggle");
  EXPECT_FALSE(d.shell().visible.contains("quick"));
}

TEST(DeepLinks, SearchShowsTheWindowBeforeItSendsTheQuery) {
  Desk d;
  automation::handle_url(d.app, "tavrine://search?q=invoice");
  auto events = d.shell().emitted();
  ASSERT_EQ(events.size(), 2u);
  // The page gets the focus event first and the query second; the exact count of two also rules
  // out a repeated send.
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"focus-search", "null"}));
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"quick-query", "\"invoice\""}));

  // Without the window nothing is sent.
  d.shell().windows.erase("quick");
  // The events of the first search are cleared, so the empty list below speaks for the second
  // search alone.
  d.shell().clear();
  automation::handle_url(d.app, "tavrine://search?q=invoice");
  EXPECT_TRUE(d.shell().emitted().empty());
}

TEST(DeepLinks, QueryIsCutToFiveHundredCharactersAndDecodedLossily) {
  auto query_of = [](const std::string& address) { return automation::search_query(ASSERT_OK(url::parse(address))); };
  std::string long_query;
  // Each round adds one ASCII letter and one four-byte character, that is two characters in five
  // bytes.
  for (int i = 0; i < 300; ++i) long_query += "a%F0%9F%98%80";  // 600 characters, half outside the BMP
  std::string cut = query_of("tavrine://search?q=" + long_query);
  EXPECT_EQ(unicode::count_code_points(cut), 500u);
  // The cut counts whole code points: 500 characters are 250 pairs of five bytes, 1250 in all.
  // Counting UTF-16 units would stop after about 333 characters, and counting bytes after 200.
  EXPECT_EQ(cut.size(), 250u * 5);
  // The byte FF cannot occur in UTF-8, so it becomes the replacement character, three bytes long,
  // and the text after it is kept.
  EXPECT_EQ(query_of("tavrine://search?q=%FFok"), "\xEF\xBF\xBDok");
  EXPECT_EQ(query_of("tavrine://search?q=%20padded%20"), " padded ");
  // The parameter name has to match in full, so "qq" does not count as "q" and the query is empty.
  EXPECT_EQ(query_of("tavrine://search?qq=1"), "");
  EXPECT_EQ(automation::deep_link_action(ASSERT_OK(url::parse("tavrine://last/text///"))), "last/text");
}

TEST(DeepLinks, ListenerHandlesAddressesInOrderSkippingOtherSchemes) {
  Desk d;
  auto listener = automation::install_deep_links(d.app);
  listener({"tavrine://search?q=first", "https://tavrine.app/open", "tavrine://open"});
  std::vector<std::string> seen;
  // Other calls, such as focusing a window, are filtered out so that the comparison shows just the
  // order of the two addresses. Had the https address been treated as an open, "show_window main"
  // would appear twice.
  for (const auto& call : d.shell().recorded())
    if (call == "emit quick-query \"first\"" || call == "show_window main") seen.push_back(call);
  EXPECT_EQ(seen, (std::vector<std::string>{"emit quick-query \"first\"", "show_window main"}));
}

TEST(LastScreenshot, ChoosesTheNewestPresentScreenshot) {
  Desk d;
  const std::string& lib = d.s.f.library;
  // Captures, photos and PDF pages never count, however new.
  d.s.add_item(lib + "/Tavrine Capture 1.png", "capture", 1900000000);
  d.s.add_item(lib + "/holiday.jpg", "photo", 1900000000);
  d.s.add_item(lib + "/report.pdf", "page", 1900000000, 1);
  // With four items in the library the answer is still that there are no screenshots, which shows
  // that the filter comes before the choice of the newest.
  EXPECT_EQ(testing::error_text(automation::last_action(d.app, "copy_text")), "No screenshots indexed yet");

  // Three candidates remain once the newest is marked as gone: times 1700000000, 1800000000 and
  // 1800000000. The later time wins, and the tie goes to the higher id.
  int64_t older = d.s.add_item(lib + "/Screenshot old.png", "old", 1700000000);
  int64_t tie_low = d.s.add_item(lib + "/Screenshot a.png", "a", 1800000000);
  int64_t tie_high = d.s.add_item(lib + "/Screenshot b.png", "b", 1800000000);
  int64_t gone = d.s.add_item(lib + "/Screenshot gone.png", "gone", 1850000000);
  {
    // The inner block releases the database before last_action needs it.
    auto db = d.s.engine.database.lock();
    // This item has the latest time of the four, 1850000000, so it would be chosen if absent files
    // were not passed over.
    ASSERT_OK(sqlite::execute(testing::conn(*db), "UPDATE images SET present=0 WHERE id=?1", gone));
  }
  // The tie rule is about ids, so the test first makes sure that the item added later really has
  // the higher one.
  ASSERT_GT(tie_high, tie_low);
  ASSERT_OK(automation::last_action(d.app, "copy_image"));
  EXPECT_EQ(d.performed().back(), "copy_image " + std::to_string(tie_high));
  (void)older;
}

TEST(LastScreenshot, RunLastNotifiesTheOutcome) {
  Desk d;
  automation::run_last(d.app, "copy_text", "Text from last screenshot copied");
  // run_last returns before its action has finished, so the test waits for the number of
  // notifications to grow by one each time before it reads the newest.
  ASSERT_TRUE(wait_for([&] { return d.shell().notifications().size() == 1; }));
  EXPECT_EQ(d.shell().notifications()[0], "No screenshots indexed yet");

  int64_t id = d.s.add_item(d.s.f.library + "/Screenshot 1.png", "hello");
  automation::run_last(d.app, "copy_text", "Text from last screenshot copied");
  ASSERT_TRUE(wait_for([&] { return d.shell().notifications().size() == 2; }));
  EXPECT_EQ(d.shell().notifications()[1], "Text from last screenshot copied");
  EXPECT_EQ(d.performed().back(), "copy_text " + std::to_string(id));

  {
    // The action runs on another thread and reads this field, so it is written under the desk's
    // mutex. The block ends before the action starts, or the action would wait for the lock.
    std::lock_guard lock(d.mutex);
    d.action_failure = "Image is no longer available";
  }
  automation::run_last(d.app, "copy_image", "Last screenshot copied");
  ASSERT_TRUE(wait_for([&] { return d.shell().notifications().size() == 3; }));
  EXPECT_EQ(d.shell().notifications()[2], "Image is no longer available");

  // Without a replacement the shell's own item actions run.
  d.app.perform_action = nullptr;
  // last_action runs on this thread, unlike run_last, so the clipboard can be read right after it
  // returns.
  ASSERT_TRUE(automation::last_action(d.app, "copy_text"));
  EXPECT_EQ(d.shell().clipboard_text, "hello");
}

TEST(Tray, MenuItemsRunTheirActions) {
  Desk d;
  // Clears the record, runs one item and returns what the shell recorded by then. It suits items
  // that act at once; the last-screenshot items finish later and are waited for instead.
  auto calls_after = [&](std::string_view id) {
    d.shell().clear();
    tray::on_item(d.app, id);
    return d.shell().recorded();
  };
  auto has = [](const std::vector<std::string>& calls, std::string_view call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  auto open = calls_after("open");
  EXPECT_TRUE(has(open, "show_window main"));
  EXPECT_TRUE(has(open, "focus_window main"));
  EXPECT_TRUE(has(calls_after("quick"), "emit focus-search null"));
  EXPECT_TRUE(has(calls_after("quit"), "exit 0"));
  tray::on_item(d.app, "capture");
  EXPECT_EQ(d.captured(), 1);
  // Names must match exactly, so right words in the wrong case do nothing. Neither does
  // "last-markdown", although a deep link for that action exists.
  for (std::string_view unknown : {"Open", "QUIT", "", "separator", "last-markdown"})
    EXPECT_TRUE(calls_after(unknown).empty()) << unknown;

  d.s.add_item(d.s.f.library + "/Screenshot 1.png", "hello");
  tray::on_item(d.app, "last-text");
  tray::on_item(d.app, "last-image");
  // Both actions run on their own threads and may finish in either order, so the test waits for
  // two notifications and sorts them before comparing.
  ASSERT_TRUE(wait_for([&] { return d.shell().notifications().size() == 2; }));
  auto notes = d.shell().notifications();
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"Last screenshot copied", "Text from last screenshot copied"}));

  // The quick item has nowhere to report a failure.
  d.shell().windows.erase("quick");
  EXPECT_FALSE(has(calls_after("quick"), "emit focus-search null"));
}

TEST(Tray, PauseTogglesTheStoredSettingWithOneEventAndNotificationEach) {
  Desk d;
  // This reads the stored setting afresh each time, so a toggle that changed some state in memory
  // but did not save would be noticed.
  auto paused = [&] { return ASSERT_OK(d.s.engine.database.lock()->settings()).paused; };
  tray::toggle_pause(d.app);
  EXPECT_TRUE(paused());
  // The second toggle goes through the menu item, which ties the item to the same behaviour as the
  // direct call.
  tray::on_item(d.app, "pause");
  EXPECT_FALSE(paused());
  EXPECT_EQ(d.s.event_names(), (std::vector<std::string>{"settings-changed", "settings-changed"}));
  EXPECT_EQ(d.shell().notifications(), (std::vector<std::string>{"Indexing paused", "Indexing resumed"}));

  // A save that fails changes nothing and tells nobody.
  d.shell().clear();
  {
    // The database is released at the end of this block, because toggle_pause needs it to save.
    // From then on the trigger aborts each update of the settings row, so the save fails inside
    // the database.
    auto db = d.s.engine.database.lock();
    ASSERT_OK(sqlite::execute(testing::conn(*db),
                              "CREATE TRIGGER refuse_settings BEFORE UPDATE ON settings "
                              "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END"));
  }
  tray::toggle_pause(d.app);
  // The value is still the one from the second toggle: the event and the notification have to
  // follow a successful save, not come before it.
  EXPECT_FALSE(paused());
  EXPECT_TRUE(d.shell().emitted().empty());
  EXPECT_TRUE(d.shell().notifications().empty());
}

}  // namespace
}  // namespace tavrine
