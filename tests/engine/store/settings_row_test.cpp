// The settings row of the library database.
#include "engine/store/db.hpp"

#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;

// Each test opens its own library in a fresh temporary directory. `dir` must stay declared before
// `db`: members are built in order and destroyed in reverse, so the database closes before its
// directory object goes.
struct SettingsStore : ::testing::Test {
  TempDir dir;
  Database db = testing::must(Database::open(dir.path));

  // Writes the row by direct SQL, past `save_settings`, so a test can plant older, partial or
  // malformed records.
  void store(std::string_view json) {
    ASSERT_OK(sqlite::execute(testing::conn(db), "INSERT OR REPLACE INTO settings VALUES('preferences',?1)", json));
  }
  std::string stored() {
    return ASSERT_OK(sqlite::query_row(testing::conn(db), "SELECT value FROM settings WHERE key='preferences'",
                                       [](const sqlite::Statement& s) { return s.text(0); }));
  }
  int64_t rows() {
    return ASSERT_OK(sqlite::query_row(testing::conn(db), "SELECT count(*) FROM settings",
                                       [](const sqlite::Statement& s) { return s.i64(0); }));
  }
};

// A fragment without braces or outer commas: callers put a comma before it and the closing brace
// after it.
constexpr const char* kRequired = "\"paused\":false,\"battery_saver\":true,\"cache_mb\":512,\"launch_at_login\":false";

TEST_F(SettingsStore, NewLibraryReadsDefaultsWithoutWriting) {
  EXPECT_EQ(ASSERT_OK(db.settings()), Settings::defaults());
  EXPECT_EQ(rows(), 0);
  Settings s = Settings::defaults();
  ASSERT_OK(db.save_settings(s));
  s.theme = ThemePreference::Dark;
  ASSERT_OK(db.save_settings(s));
  // Two saves leave one row, so the second replaced the first.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(stored(), to_json(s));
  EXPECT_EQ(ASSERT_OK(db.settings()), s);
}

TEST_F(SettingsStore, OlderRecordsAreMigratedAndWrittenBack) {
  struct Case {
    std::string record;
    std::string shortcut_after;
  } cases[] = {
      {"{\"version\":1,\"automatic_updates\":false,\"onboarded\":false,\"shortcut\":\"Command+Shift+Space\"," +
           std::string(kRequired) + "}",
       "Option+Shift+Space"},
      {"{\"version\":1,\"shortcut\":\"command+shift+space\"," + std::string(kRequired) + "}", "command+shift+space"},
      {"{\"shortcut\":\"Control+Space\"," + std::string(kRequired) + "}", "Control+Space"},
  };
  // The shortcut is replaced only in the exact spelling "Command+Shift+Space" of the first record;
  // the lower-case one stays as written. The third record has no version and is still migrated to
  // 2.
  for (const auto& c : cases) {
    store(c.record);
    Settings s = ASSERT_OK(db.settings());
    EXPECT_EQ(s.version, 2u);
    EXPECT_TRUE(s.automatic_updates);
    EXPECT_TRUE(s.onboarded);
    EXPECT_EQ(s.shortcut, c.shortcut_after);
    // Nothing was saved here, so the read itself must have written the migrated record.
    EXPECT_EQ(stored(), to_json(s)) << c.record;
  }
}

TEST_F(SettingsStore, CurrentRecordIsNeverRewrittenByARead) {
  std::string record = "{\"version\":2,\"shortcut\":\"x\",\"extra\":1," + std::string(kRequired) + "}";
  store(record);
  Settings s = ASSERT_OK(db.settings());
  // A missing `automatic_updates` reads as false at version 2, though the older records above come
  // out true.
  EXPECT_FALSE(s.automatic_updates);
  EXPECT_EQ(stored(), record);
  ASSERT_OK(db.save_settings(s));
  // Saving writes only what `Settings` holds, so the unknown field is lost.
  EXPECT_EQ(stored().find("extra"), std::string::npos);
}

TEST_F(SettingsStore, UnreadableRecordFailsUntilReplaced) {
  store("{\"version\":2,\"shortcut\":\"x\",\"paused\":false,\"battery_saver\":true,\"launch_at_login\":false}");
  // Column 88 is the closing brace, the record's last character; editing the record moves it.
  EXPECT_EQ(error_text(db.settings()), "missing field `cache_mb` at line 1 column 88");
  // The same error again shows that the failed read left the record as it was.
  EXPECT_EQ(error_text(db.settings()), "missing field `cache_mb` at line 1 column 88");
  store("not json");
  EXPECT_FALSE(db.settings());
  ASSERT_OK(db.save_settings(Settings::defaults()));
  EXPECT_TRUE(db.settings());
}

}  // namespace
}  // namespace tavrine
