#pragma once
// The library database: one SQLite file beside an exclusive lock file, its schema and
// migrations, and every query the application runs on it. A Database is one connection, used by
// one thread at a time behind the caller's mutex; one that searches also keeps a read-only second
// connection that only its own thread uses, for the search's look-ahead lookup
// (engine/store/search_ahead). Only the store's database and search units reach the connections;
// everything else asks for what it needs by name.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store/sqlite.hpp"
#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/types.hpp"

namespace tavrine {

// A claimed job as it was recorded when queued.
struct Job {
  std::string path;
  std::string folder;
  int64_t mtime = 0;
  int64_t size = 0;
  bool operator==(const Job&) const = default;
};

struct Counts {
  uint64_t indexed = 0;  // present items
  uint64_t pending = 0;  // jobs pending or running
  uint64_t failed = 0;
};

// The open engine.lock; the exclusive lock lasts while any Database shares it.
struct LockFile {
  files::Fd fd;
};

inline constexpr int64_t kSchemaVersion = 2;

// How soon a queued file is indexed: the highest first, stored as its number.
enum class JobPriority : int64_t {
  Periodic = 0,  // the periodic rescan, and re-indexing every item
  Rescan = 1,    // a rescan after file activity, a new folder or onboarding
  Changed = 2,   // a file the watcher saw change
};

// A stored analysis that a copy of known content can reuse, with the embedding record it shares.
struct CachedAnalysis {
  Analysis analysis;  // width, height, regions and category; the embedding stays empty
  std::optional<int64_t> vector_slot;
};

// The number of present items of one kind and category.
struct Facet {
  std::string kind;
  std::string category;
  int64_t count = 0;
  bool operator==(const Facet&) const = default;
};

// What a file operation checks about an item before it touches the item's file.
struct ItemFile {
  std::string source;  // the file on disk: the item path without a "#page=" suffix
  std::string folder;  // the library folder the file was indexed under
  int64_t mtime = 0;   // as recorded when indexed
  int64_t size = 0;
  int64_t page = 0;
};

struct CleanupCandidate {
  int64_t id = 0;
  int64_t size = 0;
  bool operator==(const CleanupCandidate&) const = default;
};

// The two texts stored for each item and matched by full-text lookups: the recognised text as it
// is, and its folded form (see `fold`).
enum class TextForm { Plain, Folded };

// (vector slot, similarity to the query) as the vector file scores them.
using VisualScore = std::pair<uint64_t, float>;

// A picture less similar to the query than this never counts in a search. The search command
// keeps only the scores at or above it, outside the library's lock, so that a search's ranking
// looks at the few that can count rather than at every record.
inline constexpr float kVisualFloor = 0.2f;

// The kind of an image file from its name, extension and pixel size: "capture", "screenshot",
// "photo" or "image".
std::string_view classify_kind(std::string_view path, uint32_t width, uint32_t height);

// Which items of a vanished file stop being present. The two callers learn of a vanished file
// differently, and so take different items of it.
enum class VanishedItems {
  // Every item of the file, whatever folder it was indexed under: the file itself was found gone.
  Every,
  // Only the items indexed under the folder whose complete walk did not meet the file; an item of
  // the same file indexed under another library folder waits for that folder's own walk.
  OfFolder,
};

// What searches keep between queries, in step with the library (see engine/store/search_memo.hpp).
struct SearchMemo;
struct SearchMemoDeleter {
  void operator()(SearchMemo* memo) const;
};
enum class Lasting;
// The folded-text lookup of a search run ahead on a second connection (see
// engine/store/search_ahead.hpp).
struct LookAhead;
struct LookAheadDeleter {
  void operator()(LookAhead* ahead) const;
};
// The tests' access to the connection (tests/support/database_access.hpp).
struct DatabaseTestAccess;

struct Database {
  // Declared in reverse of teardown: the lock goes first, then the connection, then the root.
  std::string root;

 private:
  sqlite::Connection conn;
  // The search memo brings itself up to date through the connection (engine/store/search_memo).
  friend Result<SearchMemo*> fresh_memo(Database& db, Lasting lasting);
  friend Lasting lasting_for(const Database& db);
  friend struct DatabaseTestAccess;

 public:
  std::shared_ptr<LockFile> lock;
  std::unique_ptr<SearchMemo, SearchMemoDeleter> memo;
  // Made by warm_searches or by the first search that can use it.
  std::unique_ptr<LookAhead, LookAheadDeleter> ahead;

  // Creates or opens the library in `root`, takes the lock and migrates the schema.
  static Result<Database> open(const std::string& root);
  // Another connection to the same library, sharing the lock; runs no migration.
  Result<Database> secondary();
  // Another connection to the library opened in `root` whose lock is `lock`, without touching the
  // Database that opened it (which another thread may be using meanwhile); runs no migration.
  static Result<Database> another(const std::string& root, std::shared_ptr<LockFile> lock);

  // ---- job queue ----
  Result<void> enqueue(std::string_view path, std::string_view folder, int64_t mtime, int64_t size,
                       JobPriority priority, std::string_view revision);
  // Claims the pending job to run next, counting an attempt. The jobs of a library folder marked
  // unavailable (an unmounted disk, a renamed folder) wait, uncharged, until a rescan finds it back.
  Result<std::optional<Job>> next_job();
  // The path of the job `next_job` would take now, without taking it.
  Result<std::optional<std::string>> peek_job();
  Result<void> fail_job(std::string_view path, std::string_view error);
  // Puts a job that changed since it was queued back in the queue with the new facts, no attempt
  // counted.
  Result<void> requeue_job(std::string_view path, int64_t mtime, int64_t size);
  // Gives a running job back to the queue without counting its attempt (the disk was full).
  Result<void> unclaim_job(std::string_view path);
  // Gives a running job back to the queue behind every other waiting job, without counting its
  // attempt: a long document that has had its turn lets the files queued after it go first.
  Result<void> yield_job(std::string_view path);
  // Deletes the job of `path`, once it is done.
  Result<void> finish_job(std::string_view path);
  Result<void> retry_failed();
  Result<Counts> counts();

  // ---- library folders ----
  Result<std::vector<Folder>> folders();
  Result<void> add_folder(std::string_view path);
  // Records whether the folder could be listed at the last scan.
  Result<void> set_folder_available(std::string_view path, bool available);
  // Takes the folder out of the library, with its queued jobs; its items stop being present.
  Result<void> remove_folder(std::string_view path);
  // Empties the library: items, full-text rows, collections, jobs and folders (settings stay).
  Result<void> clear_library();

  // ---- settings ----
  // Reads the stored record (no copy is kept), bringing an older layout up to date.
  Result<Settings> settings();
  Result<void> save_settings(const Settings& s);

  // ---- page commits ----
  // Stores one analysed image or PDF page as an item (a moved file gets its old item back), writes
  // its full-text rows and deletes the finished job. `page` is 0 for an image.
  Result<void> commit_page(const Job& job, std::string_view hash, const Analysis& analysis,
                           std::optional<int64_t> vector_slot, std::string_view revision, int64_t page);
  // The analysis of an image already indexed with this content under this revision, if any.
  Result<std::optional<CachedAnalysis>> cached_analysis(std::string_view hash, std::string_view revision);
  // The embedding record of the item at `path` (an image's path or a page's item path) when it was
  // made from this same content: recognising unchanged content again writes its new embedding
  // there. Every item sharing a record has the content it was made from, so all of them stay right.
  Result<std::optional<int64_t>> own_vector_slot(std::string_view path, std::string_view hash);

  // ---- presence and revisions ----
  // Marks one item as no longer present.
  Result<void> mark_absent(int64_t item);
  // How many of the pages 1 to `pages` of the PDF at `pdf` are present items made from the content
  // `hash` under `revision`.
  Result<uint64_t> pages_present(std::string_view pdf, std::string_view hash, std::string_view revision,
                                 uint64_t pages);
  // Marks the page items of the PDF at `pdf` whose page number is above `after` as no longer
  // present (every page with 0). The page items of a file are exactly the paths in
  // ["<pdf>#page=", "<pdf>#page>"): a byte-wise range, so no other file matches through wildcard
  // characters or letter case.
  Result<void> mark_pages_absent(std::string_view pdf, int64_t after = 0);
  // The one rule for a file that no longer exists, whether the job loop found it gone or a
  // complete walk of its library folder did not meet it: its job goes and its items (every page
  // of a PDF) that `items` names are marked absent, in one transaction; nothing counts as failed.
  // A folder that vanished (renamed or deleted, as the watcher reports it) takes every file below
  // it along. `folder` is the library folder the file was looked for in; VanishedItems::Every does
  // not read it. Answers how many present items were marked absent.
  Result<int64_t> drop_vanished(std::string_view path, std::string_view folder, VanishedItems items);
  // The files the library knows under one library folder, each once: the files of its present
  // items (a PDF for its pages) and the files of its queued or failed jobs.
  Result<std::vector<std::string>> known_files(std::string_view folder);
  // Forgets the recognition revision of every present item, so that the next scan indexes each
  // of them again.
  Result<void> forget_revisions();

  // ---- collections, favourites, tags and tidy-up ----
  Result<std::vector<Collection>> collections();
  // The name is trimmed of white space and must be 1 to 120 bytes.
  Result<void> create_collection(std::string_view name);
  Result<void> rename_collection(int64_t collection, std::string_view name);
  Result<void> delete_collection(int64_t collection);
  // Adds the item to the collection; one already in it stays as it is.
  Result<void> collect(int64_t item, int64_t collection);
  Result<void> uncollect(int64_t item, int64_t collection);
  Result<std::vector<int64_t>> collections_of(int64_t item);
  Result<void> set_favorite(int64_t item, bool favorite);
  Result<void> set_tags(int64_t item, const std::vector<std::string>& tags);
  Result<std::vector<Facet>> facets();
  // Groups of present images sharing one content hash, largest first.
  Result<std::vector<std::vector<int64_t>>> duplicates();
  // Present, non-favourite screenshots and captures older than `days`, oldest first.
  Result<std::vector<CleanupCandidate>> cleanup_candidates(int64_t days);
  // Which parts of an item's record are read. The text and the regions are most of a row, and a
  // listing shows neither.
  enum class ItemParts { Whole, Regions, Card };
  // The record of one item, present or not; "Query returned no rows" for an unknown id. Parts not
  // read stay empty.
  Result<SearchItem> item(int64_t id, ItemParts parts = ItemParts::Whole);
  // The record of one item with only the regions whose text, lower-cased, holds one of `words`
  // (as `holds_any` finds it), its text not read: a result page shows the lines that hold the
  // query, and the others are neither read nor checked.
  Result<SearchItem> item(int64_t id, const std::vector<std::string>& words);
  // The statement that reads an item's whole record by its id (?1), its text the last column,
  // and the item made from one of its rows as `item(id, words)` makes it. Ranking reads the rows
  // of the hits it checks through it, so that a result page need not read them again.
  static constexpr std::string_view kItemRow =
      "SELECT id,path,width,height,mtime,favorite,tags,hash,kind,category,page,size,regions,text FROM images WHERE "
      "id=?1";
  static constexpr int kItemRowText = 13;
  SearchItem item_from_row(const sqlite::Statement& row, const std::vector<std::string>& words) const;

 private:
  Result<SearchItem> item_of(int64_t id, ItemParts parts, const std::vector<std::string>* words);
  SearchItem item_of_row(const sqlite::Statement& row, ItemParts parts, const std::vector<std::string>* words) const;

 public:
  // The file of a present item whose folder is still a library folder; none otherwise.
  Result<std::optional<ItemFile>> item_file(int64_t id);
  // The id of the newest present screenshot (greatest modification time, then greatest id); none
  // when the library holds no screenshot. Captures, photos, images and PDF pages never count.
  Result<std::optional<int64_t>> newest_screenshot();

  // ---- search ----
  // One page of the request's results, fusing tag, text, near and visual evidence by rank, and
  // whether the plain-text lookup stopped at its bound. Text hits are checked word by word only as
  // far as the page needs them, unless every one is asked for; the page is the same either way.
  enum class Checking { AsNeeded, Every };
  Result<SearchAnswer> search(const SearchRequest& request, std::span<const VisualScore> visual,
                              Checking checking = Checking::AsNeeded);
  // Present items whose plain or folded text holds the query, newest first.
  // How the full-text hits are put in date order: looked up one by one and sorted, joined to their
  // rows and sorted, or intersected with the items walked newest first. The answer is the same;
  // by default the cheapest is chosen.
  enum class HitOrder { Cheaper, Lookup, Join, Walk };
  Result<std::vector<int64_t>> text_ids(std::string_view query, TextForm form, HitOrder order = HitOrder::Cheaper);
  // The memory searches keep between queries (the candidate list, date order and tags), in bytes.
  size_t memo_bytes() const;
  // Reads what searches keep ahead of the first search, so that it need not read the whole
  // library; a stop requested meanwhile ends the reading early and leaves it to that search.
  Result<void> warm_searches(std::stop_token stop);
};

}  // namespace tavrine
