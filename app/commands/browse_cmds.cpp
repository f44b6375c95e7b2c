// The browsing commands: one item's preview, its tags, the sidebar's facets, and the tidy-up views
// (clean-up candidates and duplicate groups).
#include <algorithm>
#include <map>

#include "app/commands/dispatch.hpp"

namespace tavrine::commands {

namespace {

// The JSON text answered by a command that has nothing to report.
const std::string kNull = "null";

}  // namespace

Result<std::string> preview(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  SearchItem item = TRY(TRY(engine->read(engine->reading))->item(id));
  // The preview path is allowed before the item is answered, and a refusal fails the whole
  // command.
  TRY(h.shell.windows.allow_asset(item.preview));
  return to_json(item);
}

Result<std::string> set_tags(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  std::vector<std::string> tags = TRY(arg_strings(r, "tags"));
  TRY(engine->database.lock()->set_tags(id, tags));
  return kNull;
}

Result<std::string> facets(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  ReadLock db = TRY(engine->read(engine->reading));
  std::vector<Facet> rows = TRY(db->facets());
  std::map<std::string, int64_t> kinds, categories;
  // A kind or category can come in several rows, so counts are summed. Rows (image, "a", 3) and
  // (image, "", 2) give kinds image 5 and categories a 3, since an empty category is left out.
  for (const Facet& f : rows) {
    kinds[f.kind] += f.count;
    if (!f.category.empty()) categories[f.category] += f.count;
  }
  int64_t surplus = 0;
  // Each group counts its copies beyond the first: groups of 3 and 2 give 2 + 1 = 3. When the
  // groups cannot be read, the surplus stays 0 and the facets are still answered.
  if (auto groups = db->duplicates()) {
    for (const auto& g : *groups) surplus += int64_t(g.size()) - 1;
  }
  auto put_map = [](std::string& out, const std::map<std::string, int64_t>& m) {
    json::Object o(out);
    for (const auto& [k, v] : m) o.field(k, v);
    o.close();
  };
  std::string out;
  json::Object o(out);
  o.key("categories");
  put_map(out, categories);
  o.field("duplicates", surplus).key("kinds");
  put_map(out, kinds);
  o.close();
  return out;
}

Result<std::string> cleanup(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  // A value out of range is pulled in, not refused: 0 becomes 1 and 5000 becomes 3650.
  int64_t days = std::clamp<int64_t>(TRY(arg_i64(r, "days")), 1, 3650);
  ReadLock db = TRY(engine->read(engine->reading));
  std::vector<CleanupCandidate> candidates = TRY(db->cleanup_candidates(days));
  std::vector<SearchItem> items;
  int64_t bytes = 0;
  std::vector<int64_t> ids;
  // The size and the ids cover every candidate, while the items below are limited to the first
  // 300.
  for (const auto& c : candidates) {
    bytes += c.size;
    ids.push_back(c.id);
  }
  for (size_t k = 0; k < candidates.size() && k < 300; ++k) {
    auto item = db->item(candidates[k].id);
    // An unreadable item is left out, yet its id stays in the answer and it uses up one of the 300
    // places.
    if (!item) continue;
    item->regions.clear();
    items.push_back(*std::move(item));
  }
  allow(h.shell, items);
  std::string out;
  json::Object o(out);
  o.field("bytes", bytes).key("ids");
  out += json_array(ids);
  o.key("items");
  out += '[';
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    put(out, items[k], KeyOrder::Sorted);
  }
  out += ']';
  o.close();
  return out;
}

Result<std::string> duplicates(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  ReadLock db = TRY(engine->read(engine->reading));
  std::vector<std::vector<int64_t>> groups = TRY(db->duplicates());
  std::string out = "[";
  bool first = true;
  for (const auto& group : groups) {
    std::vector<SearchItem> items;
    for (int64_t id : group) {
      auto item = db->item(id);
      if (!item) continue;
      item->regions.clear();
      items.push_back(*std::move(item));
    }
    // Unreadable items may have shrunk the group, and a single item left over has no duplicate to
    // show.
    if (items.size() < 2) continue;
    // Newest first; items with equal times keep the order the database gave them.
    std::stable_sort(items.begin(), items.end(),
                     [](const SearchItem& a, const SearchItem& b) { return a.mtime > b.mtime; });
    allow(h.shell, items);
    // The comma depends on what was written, not on the group's index, because groups can be
    // skipped.
    if (!first) out += ',';
    first = false;
    put(out, items);
  }
  return out + "]";
}

}  // namespace tavrine::commands
