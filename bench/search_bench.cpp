// Search latency over synthetic libraries: Database::search for a browse listing and for one-word,
// rare, very common, three-word, near (recognition-confused), mistyped and visual-only queries,
// each next to the bare FTS5 MATCH of the same phrases over the same table, the same searches
// narrowed by a date or a folder, and pasted separator lines; then the stages (the
// candidate list and tagged items read from the database, the two full-text id queries), the first
// search of a connection, the reading ahead that the engine does at start and the first search
// after it, a search after one item changed, and the library's size on disk per item. The mistyped
// and visual-only queries are also set against Vectors::search, which a search command runs first.
//
// Usage: search_bench [--sizes 10000,100000] [--million] [--repeats 11] [--dir /tmp] [--keep] [--only TEXT]
// --million adds a library of 1,000,000 items (about 9 GB of database and 2 GB of embeddings; the
// build takes about a quarter of an hour, nearly all of it trigram indexing).
// Each library is built in a fresh temporary folder, removed afterwards: item rows and both
// full-text tables in one transaction through prepared statements, and embeddings.bin written
// directly, then scored with Vectors::search as the search command does. With --keep the
// libraries stay in <dir>/tavrine-search-bench and the next run with --keep reuses them. With
// --only TEXT just the queries of that text run, and no stages: a loop to profile.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/store/db.hpp"
#include "engine/store/text_match.hpp"
#include "engine/store/vectors.hpp"
#include "tests/support/database_access.hpp"

using namespace tavrine;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + full_text(r.error()));
  if constexpr (!std::is_void_v<T>) return *std::move(r);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(double p) { return uniform() < p; }
  float centred() { return static_cast<float>(static_cast<int32_t>(next() >> 32)) * 0x1p-31f; }
};

off_t file_size(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<off_t>(n);
}

// ---- text that looks like what recognition reads off screenshots ----

// The head of the vocabulary: frequent English, interface, chat, code and receipt words. A long
// tail of made-up words follows, so the word frequencies fall off like a natural language's.
constexpr const char* kCommon[] = {
    "the",       "to",        "and",      "of",         "a",           "in",        "is",           "for",
    "you",       "on",        "that",     "it",         "with",        "this",      "be",           "are",
    "not",       "at",        "your",     "from",       "or",          "have",      "by",           "we",
    "can",       "all",       "new",      "file",       "edit",        "view",      "more",         "if",
    "will",      "an",        "was",      "but",        "they",        "my",        "one",          "has",
    "search",    "settings",  "help",     "open",       "save",        "close",     "cancel",       "delete",
    "share",     "home",      "message",  "reply",      "today",       "yesterday", "sent",         "read",
    "error",     "warning",   "failed",   "return",     "const",       "function",  "string",       "value",
    "null",      "true",      "false",    "import",     "export",      "class",     "public",       "private",
    "static",    "void",      "int",      "total",      "subtotal",    "tax",       "order",        "invoice",
    "receipt",   "payment",   "amount",   "date",       "time",        "account",   "email",        "password",
    "login",     "sign",      "user",     "name",       "address",     "phone",     "number",       "download",
    "upload",    "update",    "version",  "install",    "window",      "tab",       "menu",         "tools",
    "format",    "insert",    "table",    "chart",      "data",        "report",    "document",     "page",
    "project",   "team",      "meeting",  "calendar",   "schedule",    "notes",     "list",         "item",
    "status",    "done",      "pending",  "review",     "comment",     "like",      "follow",       "post",
    "photo",     "video",     "link",     "copy",       "paste",       "select",    "filter",       "sort",
    "export",    "print",     "preview",  "zoom",       "image",       "screen",    "shot",         "server",
    "request",   "response",  "timeout",  "connection", "network",     "database",  "query",        "index",
    "config",    "build",     "test",     "debug",      "release",     "branch",    "commit",       "merge",
    "pull",      "push",      "terminal", "console",    "output",      "input",     "model",        "training",
    "loss",      "accuracy",  "budget",   "revenue",    "quarter",     "growth",    "customer",     "product",
    "price",     "shipping",  "delivery", "tracking",   "quantity",    "discount",  "coupon",       "card",
    "visa",      "balance",   "transfer", "bank",       "statement",   "summary",   "details",      "overview",
    "dashboard", "analytics", "modern",   "government", "information", "welcome",   "notification", "security",
    "privacy",   "terms"};

constexpr const char* kSyllables[] = {"ka",  "lo", "mi",  "ren", "tus", "var", "de",  "qui", "pon", "sel",
                                      "tra", "no", "bel", "ix",  "sta", "gor", "fen", "ul",  "dri", "mak",
                                      "cor", "ne", "pli", "zo",  "ham", "ter", "vin", "os",  "bra", "lu"};

struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;  // Zipf weights 1/rank

  explicit Vocabulary(Rng& rng) {
    for (const char* w : kCommon) words.emplace_back(w);
    while (words.size() < 40000) {
      std::string w;
      size_t n = 2 + rng.below(3);
      for (size_t k = 0; k < n; ++k) w += kSyllables[rng.below(std::size(kSyllables))];
      words.push_back(std::move(w));
    }
    double sum = 0;
    for (size_t r = 0; r < words.size(); ++r) cumulative.push_back(sum += 1.0 / static_cast<double>(r + 1));
  }
  const std::string& pick(Rng& rng) const {
    double x = rng.uniform() * cumulative.back();
    return words[static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), x) - cumulative.begin())];
  }
};

// A word as recognition sometimes misreads it: one letter swapped for a look-alike.
std::string misread(const std::string& word, Rng& rng) {
  std::string w = word;
  for (size_t tries = 0; tries < 4; ++tries) {
    size_t at = rng.below(w.size());
    switch (w[at]) {
      case 'o':
        w[at] = '0';
        return w;
      case 'l':
        w[at] = '1';
        return w;
      case 's':
        w[at] = '5';
        return w;
      case 'b':
        w[at] = '8';
        return w;
      case 'm':
        return w.substr(0, at) + "rn" + w.substr(at + 1);
      default:
        break;
    }
  }
  return w;
}

struct TextGen {
  const Vocabulary& vocab;
  Rng& rng;
  std::string near_word;  // misread far more often, so the near stage has work

  std::string token() {
    double kind = rng.uniform();
    if (kind < 0.08) {
      switch (rng.below(5)) {
        case 0:
          return std::to_string(2015 + rng.below(11));
        case 1:
          return std::to_string(rng.below(24)) + ":" + std::to_string(10 + rng.below(50));
        case 2:
          return "$" + std::to_string(rng.below(500)) + "." + std::to_string(10 + rng.below(90));
        case 3:
          return std::to_string(rng.below(100000));
        default:
          return std::to_string(1 + rng.below(28)) + "/" + std::to_string(1 + rng.below(12));
      }
    }
    if (kind < 0.11) return vocab.pick(rng) + "_" + vocab.pick(rng);
    std::string w = vocab.pick(rng);
    if (w == near_word ? rng.chance(0.3) : rng.chance(0.02)) w = misread(w, rng);
    if (rng.chance(0.08)) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    if (rng.chance(0.06)) w += rng.chance(0.5) ? "," : ".";
    return w;
  }

  // Lines of the item; none for one item in ten (photos without text).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    double size = rng.uniform();
    size_t count = size < 0.1    ? 0
                   : size < 0.4  ? 1 + rng.below(5)
                   : size < 0.85 ? 6 + rng.below(20)
                                 : 26 + rng.below(60);
    for (size_t l = 0; l < count; ++l) {
      std::string line;
      size_t words = 1 + rng.below(10);
      for (size_t k = 0; k < words; ++k) {
        if (k) line += ' ';
        line += token();
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

// ---- building a library ----

constexpr int kConcepts = 64;

struct Library {
  std::string dir;
  Database db;
  Vectors vectors;
  std::vector<float> query_embedding;
  double build_s = 0, embed_s = 0;
  std::string three_words;
};

std::vector<float> unit(std::vector<float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
  return v;
}

std::vector<float> random_unit(Rng& rng) {
  std::vector<float> v(vectors::kDimension);
  for (float& x : v) x = rng.centred();
  return unit(std::move(v));
}

// Embeddings cluster around a few concepts, as images do around what they show: an item lies
// about 0.55 along its concept, so a query about one concept scores its items near 0.3 and the
// rest near 0, the range the visual floor and band are made for.
void write_embeddings(const std::string& path, size_t count, const std::vector<std::vector<float>>& concepts,
                      unsigned threads) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  auto work = [&](unsigned t) {
    Rng rng{0xE3B0C442ull + t};
    size_t begin = count * t / threads, end = count * (t + 1) / threads;
    std::vector<float> chunk;
    for (size_t r = begin; r < end;) {
      size_t n = std::min<size_t>(1024, end - r);
      chunk.clear();
      for (size_t k = 0; k < n; ++k) {
        const auto& c = concepts[(r + k) % kConcepts];
        std::vector<float> noise = random_unit(rng);
        std::vector<float> v(vectors::kDimension);
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.55f * c[i] + 0.835f * noise[i];
        v = unit(std::move(v));
        chunk.insert(chunk.end(), v.begin(), v.end());
      }
      if (::pwrite(fd, chunk.data(), chunk.size() * sizeof(float), static_cast<off_t>(r * vectors::kRecordBytes)) !=
          static_cast<ssize_t>(chunk.size() * sizeof(float))) {
        die("cannot write embeddings");
      }
      r += n;
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work, t);
  for (auto& w : workers) w.join();
  ::close(fd);
}

const char* kKinds[] = {"screenshot", "screenshot", "screenshot", "screenshot", "capture", "photo", "image", "pdf"};
const char* kCategories[] = {"", "", "", "code", "chat", "receipt", "error", "post", "document", "chart", "photo"};

// Three words that occur together in one line of one item, as a user would remember them.
std::string three_words_of(std::string_view text) {
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t line_end = std::min(text.find('\n', line_start), text.size());
    std::vector<std::string_view> words;
    size_t begin = line_start;
    while (begin <= line_end) {
      size_t end = std::min(text.find(' ', begin), line_end);
      std::string_view w = text.substr(begin, end - begin);
      if (w.size() >= 4 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        words.push_back(w);
      }
      begin = end + 1;
    }
    if (words.size() >= 3) return std::string(words[0]) + " " + std::string(words[1]) + " " + std::string(words[2]);
    line_start = line_end + 1;
  }
  return {};
}

size_t item_count(Database& db) {
  return static_cast<size_t>(check(sqlite::query_row(testing::conn(db), "SELECT count(*) FROM images",
                                                     [](const sqlite::Statement& s) { return s.i64(0); }),
                                   "count"));
}

void fill(Database& db, size_t count, const std::string& near_word) {
  Rng rng{count * 7919 + 17};
  Vocabulary vocab(rng);
  TextGen gen{vocab, rng, near_word};
  // A large page cache for the bulk load only; searches below run with the connection's default.
  check(sqlite::exec(testing::conn(db), "PRAGMA cache_size=-1048576"), "cache size");
  {
    sqlite::Transaction tx = check(sqlite::begin(testing::conn(db)), "begin");
    sqlite::Statement item =
        check(sqlite::prepare(
                  testing::conn(db),
                  "INSERT INTO images(id,path,folder,mtime,size,hash,width,height,text,folded,regions,vector_slot,"
                  "revision,favorite,tags,present,kind,category,page) "
                  "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'bench',?13,?14,?15,?16,?17,?18)"),
              "prepare");
    sqlite::Statement text_row =
        check(sqlite::prepare(testing::conn(db), "INSERT INTO image_fts(rowid,text) VALUES(?1,?2)"), "prepare");
    sqlite::Statement folded_row =
        check(sqlite::prepare(testing::conn(db), "INSERT INTO folded_fts(rowid,text) VALUES(?1,?2)"), "prepare");
    int64_t base = 1600000000;
    char hash[65];
    for (size_t i = 0; i < count; ++i) {
      int64_t id = static_cast<int64_t>(i) + 1;
      std::vector<std::string> lines = gen.lines();
      std::string text;
      std::vector<TextRegion> regions;
      float y = 0.02f;
      for (const auto& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
        float w = std::min(0.95f, 0.012f * static_cast<float>(line.size()));
        regions.push_back(TextRegion{line, 0.5f + 0.5f * static_cast<float>(rng.uniform()), {0.03f, y, w, 0.018f}});
        y = std::min(0.97f, y + 0.011f);
      }
      std::string folded = fold(text);
      for (int k = 0; k < 64; k += 16)
        std::snprintf(hash + k, 17, "%016llx", static_cast<unsigned long long>(rng.next()));
      const char* kind = kKinds[rng.below(std::size(kKinds))];
      bool pdf = std::strcmp(kind, "pdf") == 0;
      std::string folder = "/home/user/Pictures/" + std::to_string(i % 7);
      std::string path = folder + "/" +
                         (pdf ? "Report " + std::to_string(i / 8) + ".pdf#page=" + std::to_string(1 + i % 8)
                              : "Screenshot " + std::to_string(i) + ".png");
      std::string tags = rng.chance(0.02) ? "[\"" + vocab.pick(rng) + "\",\"" + vocab.pick(rng) + "\"]" : "[]";

      item.reset();
      item.bind_all(id, path, folder, base + static_cast<int64_t>(i) * 97 + static_cast<int64_t>(rng.below(90)),
                    static_cast<int64_t>(50000 + rng.below(3000000)), std::string_view(hash, 64),
                    static_cast<int64_t>(2880), static_cast<int64_t>(1800), text, folded, to_json(regions),
                    static_cast<int64_t>(i), rng.chance(0.03), tags, static_cast<int64_t>(rng.chance(0.97)), kind,
                    kCategories[rng.below(std::size(kCategories))], static_cast<int64_t>(pdf ? 1 + i % 8 : 0));
      check(item.run(), "insert item");
      text_row.reset();
      text_row.bind_all(id, text);
      check(text_row.run(), "insert text");
      folded_row.reset();
      folded_row.bind_all(id, folded);
      check(folded_row.run(), "insert folded text");
    }
    check(tx.commit(), "commit");
  }
  check(sqlite::exec(testing::conn(db), "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA cache_size=-2000"), "checkpoint");
}

// Builds the library in `dir`, or reuses one that an earlier run kept there.
Library build(const std::string& dir, size_t count, const std::string& near_word, unsigned cores) {
  Library lib{dir, check(Database::open(dir), "open"), {}, {}, -1, -1, {}};
  auto start = Clock::now();
  if (item_count(lib.db) != count) {
    check(sqlite::exec(testing::conn(lib.db), "DELETE FROM images; DELETE FROM image_fts; DELETE FROM folded_fts;"),
          "empty");
    fill(lib.db, count, near_word);
    lib.build_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  lib.three_words =
      three_words_of(check(sqlite::query_row(
                               testing::conn(lib.db),
                               "SELECT group_concat(text,char(10)) FROM (SELECT text FROM images WHERE id>?1 AND "
                               "present=1 ORDER BY id LIMIT 20)",
                               [](const sqlite::Statement& s) { return s.text(0); }, static_cast<int64_t>(count / 2)),
                           "sample text"));
  if (lib.three_words.empty()) lib.three_words = "total payment amount";

  start = Clock::now();
  Rng vrng{99};
  std::vector<std::vector<float>> concepts;
  for (int k = 0; k < kConcepts; ++k) concepts.push_back(random_unit(vrng));
  std::string file = dir + "/embeddings.bin";
  if (static_cast<size_t>(file_size(file)) != count * vectors::kRecordBytes) {
    write_embeddings(file, count, concepts, cores);
    lib.embed_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  lib.vectors = check(Vectors::open(file), "open vectors");
  std::vector<float> q(vectors::kDimension);
  std::vector<float> noise = random_unit(vrng);
  for (size_t i = 0; i < q.size(); ++i) q[i] = 0.5f * concepts[5][i] + 0.866f * noise[i];
  lib.query_embedding = unit(std::move(q));
  return lib;
}

// ---- measuring ----

struct Timing {
  double median = 0, p95 = 0;
};

Timing summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  size_t p95 = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(ms.size()))) - 1;
  return Timing{ms[ms.size() / 2], ms[std::min(p95, ms.size() - 1)]};
}

Timing measure(int repeats, const std::function<void()>& f) {
  f();  // warm the page cache and the statement cache
  std::vector<double> ms;
  for (int k = 0; k < repeats; ++k) {
    auto start = Clock::now();
    f();
    ms.push_back(ms_since(start));
  }
  return summary(std::move(ms));
}

// Two things timed in turn, each once per repeat: a ratio of their medians then compares them
// under the same load, where timing one whole series after the other let the machine's state
// drift between the two.
std::pair<Timing, Timing> measure_in_turn(int repeats, const std::function<void()>& f, const std::function<void()>& g) {
  f();
  g();
  std::vector<double> fs, gs;
  for (int k = 0; k < repeats; ++k) {
    auto start = Clock::now();
    f();
    fs.push_back(ms_since(start));
    start = Clock::now();
    g();
    gs.push_back(ms_since(start));
  }
  return {summary(std::move(fs)), summary(std::move(gs))};
}

// The phrases text_ids sends to the index for this query, as one MATCH expression.
std::string match_expression(const std::string& query) {
  std::string out;
  for (const std::string& w : query_words(query)) {
    if (w.size() < 3) continue;
    if (!out.empty()) out += " AND ";
    out += '"' + w + '"';
  }
  return out;
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// A word from deep in the vocabulary's tail: a few items in 10,000 hold it.
std::string rare_word(size_t count) {
  Rng rng{count * 7919 + 17};  // the generator's own seed, so the vocabulary is the same
  return Vocabulary(rng).words[20000];
}

void run(const std::string& root, size_t count, int repeats, unsigned cores, bool keep,
         const std::optional<std::string>& only) {
  std::string dir = root + "/library-" + std::to_string(count);
  const std::string near_word = "modern";
  std::printf("\n== %zu items ==\n", count);
  Library lib = build(dir, count, near_word, cores);
  double db_bytes = static_cast<double>(file_size(dir + "/library.sqlite") + file_size(dir + "/library.sqlite-wal"));
  if (lib.build_s < 0) {
    std::printf("reused the library kept in %s\n", dir.c_str());
  } else {
    std::printf("built in %.1f s (%.0f items/s, one transaction)\n", lib.build_s,
                static_cast<double>(count) / lib.build_s);
  }
  if (lib.embed_s >= 0) std::printf("embeddings written in %.1f s\n", lib.embed_s);
  std::printf("on disk: library.sqlite %.1f MB = %.0f B/item; embeddings.bin %.0f B/item; %.0f B/item together\n",
              db_bytes / 1e6, db_bytes / static_cast<double>(count),
              static_cast<double>(file_size(dir + "/embeddings.bin")) / static_cast<double>(count),
              (db_bytes + static_cast<double>(file_size(dir + "/embeddings.bin"))) / static_cast<double>(count));

  std::vector<vectors::Score> visual;
  size_t records = 0;
  // A profiling loop (--only) times the one query alone, so the scoring runs just once there. As
  // the search command does, only the scores at or above the floor go on to the search, kept
  // before the library is locked; that is timed with the scoring.
  Timing vt = measure(only ? 1 : repeats, [&] {
    visual = check(lib.vectors.search(lib.query_embedding), "vector search");
    records = visual.size();
    std::erase_if(visual, [](const vectors::Score& s) { return !(s.second >= kVisualFloor); });
  });
  std::printf(
      "Vectors::search over %zu records, the floor kept: median %.2f ms, p95 %.2f ms (%zu at or above the "
      "0.2 floor)\n",
      records, vt.median, vt.p95, visual.size());

  struct Query {
    std::string label;
    std::string text;
    std::string mode;
    bool with_visual;
    // Whose cost the search is set against: its bare MATCH, or (when the text finds nothing or is
    // not looked for) the Vectors::search that a search command runs before it.
    bool against_vectors = false;
    // The request's filters: items up to a date, items in a folder.
    std::optional<int64_t> before = std::nullopt;
    std::optional<std::string> folder = std::nullopt;
    // A separator line's bare phrase is what took seconds; it is not timed again here.
    bool bare_match = true;
  };
  // Pasted separator lines: a row of dashes, twelve words of dashes, a row of box-drawing
  // characters (no punctuation, every trigram the same).
  std::string dash_words;
  for (int k = 0; k < 12; ++k) dash_words += (k ? " " : "") + std::string(80, '-');
  std::string box_row;
  for (int k = 0; k < 1000; ++k) box_row += "\u2500";
  // Dates of the items: the 5% oldest, and the older half.
  int64_t oldest_twentieth = 1600000000 + static_cast<int64_t>(count / 20) * 97;
  int64_t older_half = 1600000000 + static_cast<int64_t>(count / 2) * 97;
  const std::string folder = "/home/user/Pictures/3";
  std::vector<Query> queries = {
      {"browse (blank query)", "", "all", true},
      {"one word", "invoice", "all", true},
      {"one word, text mode", "invoice", "text", false},
      {"rare word", rare_word(count), "all", true},
      {"very common word", "the", "all", true},
      {"three words", lib.three_words, "all", true},
      {"near (misread in text)", near_word, "all", true},
      {"typo in the query", "invoise", "all", true, true},
      {"visual only", "a photo of a beach", "visual", true, true},
      // Filtered: the filters apply before the lookup's bound, so these find their older matches.
      {"common, oldest 5%", "the", "all", true, false, oldest_twentieth},
      {"common, older half", "the", "all", true, false, older_half},
      {"common, in a folder", "the", "all", true, false, std::nullopt, folder},
      {"one word, in a folder", "invoice", "all", true, false, std::nullopt, folder},
      {"one word, oldest 5%", "invoice", "all", true, false, oldest_twentieth},
      {"dash line", std::string(1000, '-'), "all", true, true, std::nullopt, std::nullopt, false},
      {"twelve dash words", dash_words, "all", true, true, std::nullopt, std::nullopt, false},
      {"box-drawing row", box_row, "all", true, true, std::nullopt, std::nullopt, false},
  };
  std::printf("%-24s %-28s %-6s | %-34s | %s\n", "query", "text", "mode", "Database::search median / p95, page",
              "bare FTS5 MATCH median / p95, rows");
  for (const auto& q : queries) {
    if (only && q.text != *only) continue;
    SearchRequest req;
    req.query = q.text;
    req.mode = search_mode(q.mode);
    req.limit = 100;
    req.before = q.before;
    req.folder = q.folder;
    std::span<const vectors::Score> scores =
        q.with_visual ? std::span<const vectors::Score>(visual) : std::span<const vectors::Score>();
    std::vector<SearchItem> page;
    auto search = [&] { page = check(lib.db.search(req, scores), "search").items; };
    std::string bare = "-";
    std::string expr = match_expression(q.text);
    Timing st;
    if (!expr.empty() && q.mode != "visual" && q.bare_match) {
      size_t rows = 0;
      auto match = [&] {
        sqlite::Statement s =
            check(sqlite::cached(testing::conn(lib.db), "SELECT rowid FROM image_fts WHERE image_fts MATCH ?1"), "fts");
        s.bind(1, expr);
        rows = 0;
        while (check(s.step(), "fts step")) ++rows;
      };
      Timing ft;
      std::tie(st, ft) = measure_in_turn(repeats, search, match);
      char buf[128];
      std::snprintf(buf, sizeof buf, "%8.2f / %8.2f ms, %zu rows; search %.2fx", ft.median, ft.p95, rows,
                    ft.median > 0 ? st.median / ft.median : 0.0);
      bare = buf;
    } else {
      st = measure(repeats, search);
    }
    std::map<std::string, int> types;
    for (const auto& item : page) ++types[item.match_type];
    std::string kinds;
    for (const auto& [type, n] : types) kinds += (kinds.empty() ? "" : " ") + type + ":" + std::to_string(n);

    if (q.against_vectors) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "; Vectors::search and search %.2fx Vectors::search alone",
                    vt.median > 0 ? (vt.median + st.median) / vt.median : 0.0);
      bare += buf;
    }
    std::printf("%-24s %-28.28s %-6s | %8.2f / %8.2f ms, %-13s | %s\n", q.label.c_str(), ("\"" + q.text + "\"").c_str(),
                q.mode.c_str(), st.median, st.p95, kinds.empty() ? "none" : kinds.c_str(), bare.c_str());
  }

  if (only) return;
  // What reading the candidates and the tagged items from the database costs (a filtered search
  // reads its candidate list once per change of the library; the unfiltered one and the tags are
  // kept in step with it), and the two full-text id queries every text search pays.
  std::printf("stages:\n");
  {
    size_t rows = 0;
    Timing t = measure(repeats, [&] {
      sqlite::Statement s =
          check(sqlite::cached(testing::conn(lib.db),
                               "SELECT id,vector_slot FROM images WHERE present=1 AND (?1 IS NULL OR "
                               "(substr(path,1,length(?1))=?1 AND substr(path,length(?1)+1,1) IN ('/','\\'))) "
                               "AND (?2 IS NULL OR mtime>=?2) AND (?3 IS NULL OR mtime<=?3) AND (?4=0 OR "
                               "favorite=1) AND (?5 IS NULL OR id IN (SELECT image_id FROM members WHERE "
                               "collection_id=?5)) AND (?6 IS NULL OR kind=?6 OR (?6='screenshot' AND "
                               "kind='capture')) AND (?7 IS NULL OR category=?7) ORDER BY mtime DESC,id DESC"),
                "candidates");
      s.bind(4, int64_t{0});
      rows = 0;
      while (check(s.step(), "candidates step")) ++rows;
    });
    std::printf("  %-40s %8.2f / %8.2f ms (%zu rows)\n", "candidate list read, no filter", t.median, t.p95, rows);
  }
  {
    size_t rows = 0;
    Timing t = measure(repeats, [&] {
      sqlite::Statement s = check(
          sqlite::cached(testing::conn(lib.db),
                         "SELECT id,tags FROM images WHERE present=1 AND tags!='[]' ORDER BY mtime DESC LIMIT 5000"),
          "tag scan");
      rows = 0;
      while (check(s.step(), "tag scan step")) ++rows;
    });
    std::printf("  %-40s %8.2f / %8.2f ms (%zu rows)\n", "tagged items read", t.median, t.p95, rows);
  }
  for (const char* word : {"invoice", "the"}) {
    for (bool folded : {false, true}) {
      size_t n = 0;
      TextForm form = folded ? TextForm::Folded : TextForm::Plain;
      Timing t = measure(repeats, [&] { n = check(lib.db.text_ids(word, form), "text_ids").size(); });
      std::string label = std::string("text_ids(\"") + word + "\", " + (folded ? "folded)" : "plain)");
      std::printf("  %-40s %8.2f / %8.2f ms (%zu ids)\n", label.c_str(), t.median, t.p95, n);
    }
  }
  {
    // Searches keep the candidate list, the date order and the tagged items: a connection's first
    // search reads them in full, and later ones take in just the items changed meanwhile (here
    // one item marked a favourite or not, the change itself included in the time).
    SearchRequest req;
    req.query = "invoice";
    req.limit = 100;
    Timing t = measure(repeats, [&] {
      lib.db.memo.reset();
      check(lib.db.search(req, visual), "search");
    });
    std::printf("  %-40s %8.2f / %8.2f ms\n", "one word, first search of a connection", t.median, t.p95);
    // The engine reads what searches keep in the background at start (Database::warm_searches):
    // the first search after a start then finds it read. A fresh connection each time, as at start.
    Timing warm{}, first{};
    {
      std::vector<double> warm_ms, first_ms;
      for (int k = 0; k <= repeats; ++k) {
        Database fresh = check(Database::another(dir, lib.db.lock), "another connection");
        Clock::time_point start = Clock::now();
        check(fresh.warm_searches({}), "warm");
        double w = ms_since(start);
        start = Clock::now();
        check(fresh.search(req, visual), "search");
        double f = ms_since(start);
        if (k > 0) {
          warm_ms.push_back(w);
          first_ms.push_back(f);
        }
      }
      warm = summary(warm_ms);
      first = summary(first_ms);
    }
    std::printf("  %-40s %8.2f / %8.2f ms\n", "reading it at start, in the background", warm.median, warm.p95);
    std::printf("  %-40s %8.2f / %8.2f ms\n", "one word, first search after a start", first.median, first.p95);
    int64_t changed = 0;
    t = measure(repeats, [&] {
      changed = changed % static_cast<int64_t>(count) + 1;
      check(sqlite::execute(testing::conn(lib.db), "UPDATE images SET favorite=1-favorite WHERE id=?1", changed),
            "change");
      check(lib.db.search(req, visual), "search");
    });
    std::printf("  %-40s %8.2f / %8.2f ms\n", "one word, after one item changed", t.median, t.p95);
    t = measure(repeats, [&] {
      changed = changed % static_cast<int64_t>(count) + 1;
      check(sqlite::execute(testing::conn(lib.db), "UPDATE images SET favorite=1-favorite WHERE id=?1", changed),
            "change");
    });
    std::printf("  %-40s %8.2f / %8.2f ms\n", "the change alone", t.median, t.p95);
    std::printf("kept between searches: %.1f MB (%.0f B/item)\n", double(lib.db.memo_bytes()) / 1048576,
                double(lib.db.memo_bytes()) / double(count));
  }
  std::printf("peak resident memory so far: %ld MB\n", peak_rss_mb());
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("kept in %s\n", dir.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {10000, 100000};
  int repeats = 11;
  std::string parent = std::filesystem::temp_directory_path().string();
  bool keep = false;
  std::optional<std::string> only;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--million") {
      sizes.push_back(1000000);
    } else if (a == "--sizes" && k + 1 < argc) {
      sizes.clear();
      for (auto part : std::views::split(std::string_view(argv[++k]), ',')) {
        sizes.push_back(std::strtoull(std::string(part.begin(), part.end()).c_str(), nullptr, 10));
      }
    } else if (a == "--repeats" && k + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--dir" && k + 1 < argc) {
      parent = argv[++k];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--only" && k + 1 < argc) {
      only = argv[++k];
    } else {
      std::fprintf(stderr,
                   "usage: search_bench [--sizes 10000,100000] [--million] [--repeats 11] [--dir /tmp] [--keep] "
                   "[--only TEXT]\n");
      return 2;
    }
  }
  // Kept libraries live under a fixed name, so that the next run with --keep reuses them.
  std::string root = parent + "/tavrine-search-bench";
  if (keep) {
    check(files::create_dirs(root), "create the folder");
  } else {
    root += "-XXXXXX";
    if (!::mkdtemp(root.data())) die("mkdtemp failed");
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("search_bench: %u cores, %d timed runs per figure after one warm-up, page size 100, folder %s\n", cores,
              repeats, root.c_str());
  for (size_t n : sizes) {
    if (n > 0) run(root, n, repeats, cores, keep, only);
  }
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
