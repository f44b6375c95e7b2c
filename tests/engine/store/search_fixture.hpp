/*
 * Tests built on SearchDb get an empty database in a temporary folder, fill it with add and query
 * it through run or paths. add bypasses scanning and text recognition, so no picture has to exist.
 * It stores the item's row and both full-text entries under one id, which ties a text hit to its
 * item. request supplies a search that a test then narrows by setting fields.
 */
#pragma once
// A library of items written straight into the database, for the search suites: each item with
// its text (one region per line), dates, filters' fields and vector slot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/db.hpp"
#include "engine/store/text_match.hpp"
#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine::testing {

// Tests set fields by designated initialisers, which must follow the declaration order, so
// reordering the fields breaks them.
struct Item {
  std::string path = "";
  std::string text = "";  // one region per line
  int64_t mtime = 100;
  std::string kind = "image";
  std::string category = "";
  bool favorite = false;
  std::string tags = "[]";
  std::optional<int64_t> slot = std::nullopt;
  int present = 1;
  int64_t size = 10;
};

// An unknown mode is not reported here; the error appears when the request is searched.
inline SearchRequest request(std::string query, std::string mode = "all") {
  SearchRequest r;
  r.query = std::move(query);
  r.mode = search_mode(mode);
  r.limit = 100;
  return r;
}

struct SearchDb : ::testing::Test {
  TempDir dir;
  Database db = must(Database::open(dir.path));

  int64_t add(const Item& it) {
    std::vector<TextRegion> regions;
    size_t start = 0;
    // "ab\ncd" gives "ab" and then "cd", after which start is 6, past the size of 5. The emptiness
    // check keeps an empty text from producing one empty region.
    while (start <= it.text.size() && !it.text.empty()) {
      size_t end = it.text.find('\n', start);
      if (end == std::string::npos) end = it.text.size();
      regions.push_back(TextRegion{it.text.substr(start, end - start), 0.9f, {0, 0, 1, 0.1f}});
      start = end + 1;
    }
    ASSERT_OK(sqlite::execute(testing::conn(db),
                              "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,"
                              "vector_slot,revision,favorite,tags,present,kind,category,page) "
                              "VALUES(?1,'/',?2,?3,'h',10,10,?4,?5,?6,?7,'r',?8,?9,?10,?11,?12,0)",
                              it.path, it.mtime, it.size, it.text, fold(it.text), to_json(regions), it.slot,
                              it.favorite, it.tags, it.present, it.kind, it.category));
    // Read before the full-text inserts, since an insert can replace the connection's last rowid.
    int64_t id = sqlite::last_insert_rowid(testing::conn(db));
    ASSERT_OK(sqlite::execute(testing::conn(db), "INSERT INTO image_fts(rowid,text) VALUES(?1,?2)", id, it.text));
    ASSERT_OK(
        sqlite::execute(testing::conn(db), "INSERT INTO folded_fts(rowid,text) VALUES(?1,?2)", id, fold(it.text)));
    return id;
  }

  std::vector<SearchItem> run(const SearchRequest& r, std::vector<VisualScore> visual = {}) {
    return ASSERT_OK(db.search(r, visual)).items;
  }

  std::vector<std::string> paths(const SearchRequest& r, std::vector<VisualScore> visual = {}) {
    std::vector<std::string> out;
    for (const auto& item : run(r, std::move(visual))) out.push_back(item.path);
    return out;
  }

  std::vector<int64_t> ids(std::string_view query, TextForm form) { return ASSERT_OK(db.text_ids(query, form)); }
};

using Paths = std::vector<std::string>;

}  // namespace tavrine::testing
