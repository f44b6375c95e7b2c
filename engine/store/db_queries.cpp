// The library's small reads and edits besides indexing and search: presence and revisions,
// collections and their members, favourites, tags, sidebar facets, duplicate groups, clean-up
// candidates and one item's full record. Each is a single statement on the connection, with user text bound as a
// parameter.

#include <charconv>
#include <chrono>
#include <cmath>

#include "engine/store/db.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/media/library.hpp"
#include "engine/store/text_match.hpp"
#include "engine/text/json.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

constexpr size_t kMaxCollectionName = 120;  // bytes
constexpr size_t kMaxTags = 30;

// Stored tags, or none when the column does not hold a JSON array of texts.
std::vector<std::string> parse_tags(std::string_view text) {
  // Most items have no tags, and every result card reads them.
  if (text == "[]") return {};
  auto v = json::parse(text);
  if (!v) return {};
  auto tags = json::read_strings(json::Reader{}, *v);
  return tags ? *std::move(tags) : std::vector<std::string>{};
}

// Stored regions, or none when the column does not read as a list of regions. A region whose
// confidence is not finite carries no usable line.
// With `keep`, only the regions whose text it takes.
std::vector<TextRegion> parse_regions(std::string_view text, const RegionFilter& keep) {
  std::optional<std::vector<TextRegion>> regions = read_stored_regions(text, keep);
  if (!regions) {
    auto read = read_text<std::vector<TextRegion>>(text);
    if (!read) return {};
    regions = *std::move(read);
    if (keep) std::erase_if(*regions, [&](const TextRegion& r) { return !keep(r.text); });
  }
  std::erase_if(*regions, [](const TextRegion& r) { return !std::isfinite(r.confidence); });
  return *std::move(regions);
}

// The stored regions whose text holds one of the words, found first in the column as a whole:
// most regions of a hit hold none, and are passed over unread.
std::vector<TextRegion> regions_holding(const std::vector<std::string>& words, std::string_view text) {
  std::string lower;
  RegionFilter holds_a_word = [&](std::string_view region) { return holds_any(words, region, lower); };
  std::vector<size_t> marks;
  word_marks(words, text, marks);
  std::optional<std::vector<TextRegion>> regions = read_marked_regions(text, marks, holds_a_word);
  if (!regions) return parse_regions(text, holds_a_word);
  std::erase_if(*regions, [](const TextRegion& r) { return !std::isfinite(r.confidence); });
  return *std::move(regions);
}

// The page items of the PDF at `pdf` are exactly the paths in ["<pdf>#page=", "<pdf>#page>"): a
// byte-wise range, so no other file matches through wildcard characters or letter case.
std::pair<std::string, std::string> page_range(std::string_view pdf) {
  std::string from = unicode::lossy(pdf) + "#page=";
  std::string to = from;
  to.back() = '=' + 1;
  return {std::move(from), std::move(to)};
}

// A collection name trimmed of white space, 1 to 120 bytes.
Result<std::string> collection_name(std::string_view name) {
  std::string text = unicode::lossy(name);
  std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxCollectionName) return fail("Enter a collection name of 1–120 bytes");
  return std::string(trimmed);
}

}  // namespace

Result<void> Database::mark_absent(int64_t item_id) {
  TRY(sqlite::execute(conn, "UPDATE images SET present=0 WHERE id=?1", item_id));
  return {};
}

Result<void> Database::mark_pages_absent(std::string_view pdf, int64_t after) {
  auto [from, to] = page_range(pdf);
  TRY(sqlite::execute(conn, "UPDATE images SET present=0 WHERE path>=?1 AND path<?2 AND page>?3", from, to, after));
  return {};
}

Result<uint64_t> Database::pages_present(std::string_view pdf, std::string_view hash, std::string_view revision,
                                         uint64_t pages) {
  auto [from, to] = page_range(pdf);
  auto count = [](const sqlite::Statement& s) { return s.i64(0); };
  int64_t n = TRY(sqlite::query_row(conn,
                                    "SELECT count(*) FROM images WHERE path>=?1 AND path<?2 AND page BETWEEN 1 AND ?3 "
                                    "AND present=1 AND hash=?4 AND revision=?5",
                                    count, from, to, int64_t(pages), hash, revision));
  return uint64_t(n);
}

Result<int64_t> Database::drop_vanished(std::string_view path, std::string_view folder, VanishedItems items) {
  // The items of a file are its own path and, for a PDF, its page range; those of a folder every
  // path below it: ["<folder>/", "<folder>0"), a byte-wise range like the pages'. No folder (NULL)
  // reads as any folder. "+present" keeps the planner on the path index: the index that leads
  // with `present` would read every present item for each vanished file of a large rescan.
  std::optional<std::string> only;
  if (items == VanishedItems::OfFolder) only = std::string(folder);
  std::string from = unicode::lossy(path) + "/", to = from;
  to.back() = '/' + 1;
  sqlite::Transaction tx = TRY(sqlite::begin(conn));
  TRY(sqlite::execute(conn, "DELETE FROM jobs WHERE path=?1 OR (path>=?2 AND path<?3)", path, from, to));
  int64_t absent =
      TRY(sqlite::execute(conn,
                          "UPDATE images SET present=0 WHERE (path=?1 OR (path>=?2 AND path<?3)) AND +present=1 AND "
                          "(?4 IS NULL OR folder=?4)",
                          path, from, to, only));
  if (library::is_pdf(path)) {
    auto [pages_from, pages_to] = page_range(path);
    absent += TRY(sqlite::execute(
        conn, "UPDATE images SET present=0 WHERE path>=?1 AND path<?2 AND +present=1 AND (?3 IS NULL OR folder=?3)",
        pages_from, pages_to, only));
  }
  TRY(tx.commit());
  return absent;
}

Result<std::vector<std::string>> Database::known_files(std::string_view folder) {
  auto text = [](const sqlite::Statement& s) { return s.text(0); };
  std::vector<std::string> files;
  std::unordered_set<std::string> listed;
  for (std::string& item :
       TRY(sqlite::query_all(conn, "SELECT path FROM images WHERE folder=?1 AND present=1", text, folder))) {
    std::string file(library::source_path(item));
    if (listed.insert(file).second) files.push_back(std::move(file));
  }
  for (std::string& job : TRY(sqlite::query_all(conn, "SELECT path FROM jobs WHERE folder=?1", text, folder)))
    if (listed.insert(job).second) files.push_back(std::move(job));
  return files;
}

Result<void> Database::forget_revisions() {
  TRY(sqlite::execute(conn, "UPDATE images SET revision='' WHERE present=1"));
  return {};
}

Result<std::vector<Collection>> Database::collections() {
  return sqlite::query_all(conn, "SELECT id,name FROM collections ORDER BY name", [](const sqlite::Statement& s) {
    return Collection{s.i64(0), s.text(1)};
  });
}

Result<void> Database::create_collection(std::string_view name) {
  std::string trimmed = TRY(collection_name(name));
  TRY(sqlite::execute(conn, "INSERT INTO collections(name) VALUES(?1)", trimmed));
  return {};
}

Result<void> Database::rename_collection(int64_t collection, std::string_view name) {
  std::string trimmed = TRY(collection_name(name));
  TRY(sqlite::execute(conn, "UPDATE collections SET name=?2 WHERE id=?1", collection, trimmed));
  return {};
}

Result<void> Database::delete_collection(int64_t collection) {
  TRY(sqlite::execute(conn, "DELETE FROM collections WHERE id=?1", collection));
  return {};
}

Result<void> Database::collect(int64_t item_id, int64_t collection) {
  TRY(sqlite::execute(conn, "INSERT OR IGNORE INTO members VALUES(?1,?2)", collection, item_id));
  return {};
}

Result<void> Database::uncollect(int64_t item_id, int64_t collection) {
  TRY(sqlite::execute(conn, "DELETE FROM members WHERE collection_id=?1 AND image_id=?2", collection, item_id));
  return {};
}

Result<std::vector<int64_t>> Database::collections_of(int64_t item_id) {
  return sqlite::query_all(
      conn, "SELECT collection_id FROM members WHERE image_id=?1", [](const sqlite::Statement& s) { return s.i64(0); },
      item_id);
}

Result<void> Database::set_favorite(int64_t item_id, bool favorite) {
  TRY(sqlite::execute(conn, "UPDATE images SET favorite=?2 WHERE id=?1", item_id, favorite));
  return {};
}

Result<void> Database::set_tags(int64_t item_id, const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    if (kept.size() == kMaxTags) break;
    std::string clean = unicode::lossy(tag);
    std::string_view t = unicode::trim(clean);
    if (!t.empty()) kept.emplace_back(t);
  }
  std::string text;
  json::put(text, kept);
  TRY(sqlite::execute(conn, "UPDATE images SET tags=?2 WHERE id=?1", item_id, text));
  return {};
}

Result<std::vector<Facet>> Database::facets() {
  return sqlite::query_all(conn, "SELECT kind, category, count(*) FROM images WHERE present=1 GROUP BY kind, category",
                           [](const sqlite::Statement& s) {
                             return Facet{s.text(0), s.text(1), s.i64(2)};
                           });
}

Result<std::vector<std::vector<int64_t>>> Database::duplicates() {
  return sqlite::query_all(
      conn,
      "SELECT hash, group_concat(id) FROM images WHERE present=1 AND page=0 GROUP BY hash HAVING count(*)>1 "
      "ORDER BY count(*) DESC, hash LIMIT 500",
      [](const sqlite::Statement& s) {
        std::vector<int64_t> ids;
        std::string_view rest = s.text_view(1);
        while (true) {
          size_t comma = rest.find(',');
          std::string_view piece = rest.substr(0, comma);
          int64_t id = 0;
          auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
          if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()) ids.push_back(id);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        // The concatenation's order depends on the query plan; oldest id first keeps groups stable.
        std::sort(ids.begin(), ids.end());
        return ids;
      });
}

Result<std::vector<CleanupCandidate>> Database::cleanup_candidates(int64_t days) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("second time provided was later than self");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Saturate instead of overflowing for an absurd age; such a cut-off simply lists nothing.
  int64_t age = 0, cutoff = 0;
  if (__builtin_mul_overflow(days, int64_t{86400}, &age) || __builtin_sub_overflow(now, age, &cutoff)) {
    cutoff = days > 0 ? INT64_MIN : INT64_MAX;
  }
  return sqlite::query_all(
      conn,
      "SELECT id,size FROM images WHERE present=1 AND kind IN ('screenshot','capture') AND favorite=0 AND mtime<?1 "
      "ORDER BY mtime ASC LIMIT 5000",
      [](const sqlite::Statement& s) {
        return CleanupCandidate{s.i64(0), s.i64(1)};
      },
      cutoff);
}

Result<std::optional<int64_t>> Database::newest_screenshot() {
  // Prepared anew: it runs rarely, from the tray and deep links, and need not hold a cached slot.
  sqlite::Statement s = TRY(sqlite::prepare(
      conn, "SELECT id FROM images WHERE present=1 AND kind='screenshot' ORDER BY mtime DESC, id DESC LIMIT 1"));
  if (!TRY(s.step())) return std::optional<int64_t>{};
  return std::optional<int64_t>(s.i64(0));
}

Result<std::optional<ItemFile>> Database::item_file(int64_t id) {
  std::optional<ItemFile> out;
  sqlite::Statement s = TRY(sqlite::cached(conn,
                                           "SELECT i.path,i.folder,i.mtime,i.size,i.page FROM images i "
                                           "JOIN folders f ON f.path=i.folder WHERE i.id=?1 AND i.present=1"));
  s.bind_all(id);
  if (TRY(s.step()))
    out = ItemFile{std::string(library::source_path(s.text(0))), s.text(1), s.i64(2), s.i64(3), s.i64(4)};
  return out;
}

Result<SearchItem> Database::item(int64_t id, ItemParts parts) { return item_of(id, parts, nullptr); }

Result<SearchItem> Database::item(int64_t id, const std::vector<std::string>& words) {
  return item_of(id, ItemParts::Regions, &words);
}

Result<SearchItem> Database::item_of(int64_t id, ItemParts parts, const std::vector<std::string>* words) {
  // A result page reads a hundred items: each form of the statement is one fixed text.
  static constexpr std::string_view kCard =
      "SELECT id,path,width,height,mtime,favorite,tags,hash,kind,category,page,size FROM images WHERE id=?1";
  static constexpr std::string_view kRegions =
      "SELECT id,path,width,height,mtime,favorite,tags,hash,kind,category,page,size,regions FROM images WHERE id=?1";
  std::string_view sql = parts == ItemParts::Whole ? kItemRow : parts == ItemParts::Regions ? kRegions : kCard;
  SearchItem item;
  TRY(sqlite::query_row(
      conn, sql,
      [&](const sqlite::Statement& s) {
        item = item_of_row(s, parts, words);
        return true;
      },
      id));
  return item;
}

SearchItem Database::item_from_row(const sqlite::Statement& row, const std::vector<std::string>& words) const {
  return item_of_row(row, ItemParts::Regions, &words);
}

SearchItem Database::item_of_row(const sqlite::Statement& s, ItemParts parts,
                                 const std::vector<std::string>* words) const {
  SearchItem item;
  item.id = s.i64(0);
  item.path = s.text(1);
  item.width = static_cast<uint32_t>(s.i64(2));
  item.height = static_cast<uint32_t>(s.i64(3));
  item.mtime = s.i64(4);
  item.favorite = s.i64(5) != 0;
  item.tags = parse_tags(s.text_view(6));
  std::string_view hash = s.text_view(7);
  item.kind = s.text(8);
  item.category = s.text(9);
  item.page = s.i64(10);
  item.size = s.i64(11);
  // The regions are read where the statement holds them, not copied out first.
  if (parts != ItemParts::Card)
    item.regions = words ? regions_holding(*words, s.text_view(12)) : parse_regions(s.text_view(12), {});
  if (parts == ItemParts::Whole) item.text = s.text(kItemRowText);
  if (item.page > 0) {
    item.thumbnail = unicode::lossy(library::page_file(root, hash, item.page, false));
    item.preview = unicode::lossy(library::page_file(root, hash, item.page, true));
  } else {
    item.thumbnail = unicode::lossy(library::image_file(root, hash));
    item.preview = item.path;
  }
  item.source = std::string(library::source_path(item.path));
  item.match_type = "library";
  item.score = 0;
  return item;
}

}  // namespace tavrine
