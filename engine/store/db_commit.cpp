// Turning one analysed image or PDF page into a library item: its kind, plain and folded text,
// the re-link that lets a moved file keep its item, the item row with its full-text rows, and the
// reuse of a stored analysis for content the library already knows.

#include <sys/stat.h>

#include "engine/store/db.hpp"

#include <cmath>
#include "engine/media/library.hpp"
#include "engine/store/text_match.hpp"
#include "engine/sys/paths.hpp"
#include "engine/text/layout.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine {

namespace {

constexpr uint32_t kScreenWidths[] = {1440, 1512, 1728, 1920, 2560, 2880, 3024, 3456, 3840, 5120};

// The path's last component with ASCII letters lower-cased; empty when it is not a plain file
// name or not valid UTF-8.
std::string lower_name(std::string_view path) {
  path = paths::without_trailing_slashes(path);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !unicode::valid_utf8(name)) return {};
  return unicode::ascii_lower(name);
}

bool screen_shape(uint32_t width, uint32_t height) {
  float r = static_cast<float>(width) / static_cast<float>(height == 0 ? 1 : height);
  if ((r >= 1.5f && r <= 1.8f) || (r >= 0.42f && r <= 0.52f)) return true;
  for (uint32_t w : kScreenWidths)
    if (width == w) return true;
  return false;
}

// Whether anything still answers at the path (symbolic links followed).
bool examinable(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view classify_kind(std::string_view path, uint32_t width, uint32_t height) {
  std::string name = lower_name(path);
  std::string ext = library::extension(path);
  std::string_view n = name;
  if (n.starts_with("tavrine capture")) return "capture";
  for (std::string_view prefix : {"screenshot", "screen shot", "cleanshot", "scr_"})
    if (n.starts_with(prefix)) return "screenshot";
  if (n.find("screenshot") != std::string_view::npos) return "screenshot";
  if (n.starts_with("capture")) return "screenshot";
  for (std::string_view photo : {"jpg", "heic", "heif", "jpeg", "avif"})
    if (ext == photo) return "photo";
  if (ext == "png" && screen_shape(width, height)) return "screenshot";
  return "image";
}

Result<void> Database::commit_page(const Job& job, std::string_view hash, const Analysis& analysis,
                                   std::optional<int64_t> vector_slot, std::string_view revision, int64_t page) {
  float aspect = static_cast<float>(analysis.width) / static_cast<float>(analysis.height == 0 ? 1 : analysis.height);
  std::string text = layout::to_plain(analysis.regions, aspect);
  std::string folded = fold(text);
  std::string path = unicode::lossy(job.path);
  std::string folder = unicode::lossy(job.folder);
  std::string_view kind = page > 0 ? std::string_view("pdf") : classify_kind(job.path, analysis.width, analysis.height);

  // A file that moved within the library takes over its old item, keeping favourite, tags and
  // collections. Only an unambiguous match qualifies: one absent item with this content in a
  // folder that is mounted, whose old file is really gone. Each statement commits on its own, so
  // a failed commit below is retried against the re-linked row.
  bool exists = TRY(sqlite::query_row(
      conn, "SELECT EXISTS(SELECT 1 FROM images WHERE path=?1)",
      [](const sqlite::Statement& s) { return s.i64(0) != 0; }, path));
  if (!exists) {
    auto moved = TRY(sqlite::query_all(
        conn,
        "SELECT id,path FROM images WHERE hash=?1 AND revision=?2 AND present=0 AND folder IN "
        "(SELECT path FROM folders WHERE available=1)",
        [](const sqlite::Statement& s) { return std::pair<int64_t, std::string>(s.i64(0), s.text(1)); }, hash,
        revision));
    if (moved.size() == 1 && !examinable(moved[0].second)) {
      TRY(sqlite::execute(conn, "UPDATE images SET path=?2 WHERE id=?1", moved[0].first, path));
    }
  }

  sqlite::Transaction tx = TRY(sqlite::begin(conn));
  // A float that is not finite would be written as null, which the region reader refuses: the
  // item would lose all its lines and its analysis could not be reused. Store such values as 0.
  std::vector<TextRegion> stored = analysis.regions;
  for (TextRegion& r : stored) {
    if (!std::isfinite(r.confidence)) r.confidence = 0;
    for (float& v : r.rect)
      if (!std::isfinite(v)) v = 0;
  }
  std::string regions = to_json(stored);
  TRY(sqlite::execute(
      conn,
      "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,vector_slot,revision,kind,"
      "category,page) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(path) DO UPDATE SET "
      "folder=excluded.folder,mtime=excluded.mtime,size=excluded.size,hash=excluded.hash,width=excluded.width,"
      "height=excluded.height,text=excluded.text,folded=excluded.folded,regions=excluded.regions,"
      "vector_slot=excluded.vector_slot,revision=excluded.revision,kind=excluded.kind,category=excluded.category,"
      "page=excluded.page,present=1",
      path, folder, job.mtime, job.size, hash, analysis.width, analysis.height, text, folded, regions, vector_slot,
      revision, kind, analysis.category, page));
  int64_t id = TRY(sqlite::query_row(
      conn, "SELECT id FROM images WHERE path=?1", [](const sqlite::Statement& s) { return s.i64(0); }, path));
  TRY(sqlite::execute(conn, "DELETE FROM image_fts WHERE rowid=?1", id));
  TRY(sqlite::execute(conn, "DELETE FROM folded_fts WHERE rowid=?1", id));
  TRY(sqlite::execute(conn, "INSERT INTO image_fts(rowid,text) VALUES(?1,?2)", id, text));
  TRY(sqlite::execute(conn, "INSERT INTO folded_fts(rowid,text) VALUES(?1,?2)", id, folded));
  TRY(sqlite::execute(conn, "DELETE FROM jobs WHERE path=?1", path));
  return tx.commit();
}

Result<std::optional<CachedAnalysis>> Database::cached_analysis(std::string_view hash, std::string_view revision) {
  sqlite::Statement s = TRY(sqlite::cached(
      conn,
      "SELECT width,height,regions,vector_slot,category FROM images WHERE hash=?1 AND revision=?2 AND page=0 LIMIT 1"));
  s.bind_all(hash, revision);
  if (!TRY(s.step())) return std::nullopt;
  CachedAnalysis cached;
  cached.analysis.width = static_cast<uint32_t>(s.i64(0));
  cached.analysis.height = static_cast<uint32_t>(s.i64(1));
  cached.analysis.regions = TRY(read_text<std::vector<TextRegion>>(s.text_view(2)));
  cached.vector_slot = s.opt_i64(3);
  cached.analysis.category = s.text(4);
  return cached;
}

Result<std::optional<int64_t>> Database::own_vector_slot(std::string_view path, std::string_view hash) {
  sqlite::Statement s = TRY(sqlite::cached(
      conn, "SELECT vector_slot FROM images WHERE path=?1 AND hash=?2 AND vector_slot IS NOT NULL LIMIT 1"));
  s.bind_all(unicode::lossy(path), hash);
  if (!TRY(s.step())) return std::optional<int64_t>{};
  return s.opt_i64(0);
}

}  // namespace tavrine
