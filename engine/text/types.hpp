#pragma once
// The plain records that cross module, thread and process boundaries, and their one JSON form.
// Writing: compact, keys in declaration order, every key present, absent optionals and
// non-finite floats as null. Reading: any key order, unknown keys skipped, a repeated key an
// error, and each record's own rules for absent keys.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/sys/error.hpp"
#include "engine/text/json.hpp"

namespace tavrine {

enum class ThemePreference { Light, Dark, System };

std::string_view default_tool();              // "rectangle"
std::string_view default_surface();           // "standard"
std::string_view default_capture_shortcut();  // "Option+Shift+2"

struct Settings {
  uint32_t version = 2;
  bool automatic_updates = true;
  ThemePreference theme = ThemePreference::System;
  std::string accent = "graphite";
  std::string surface = "standard";
  bool paused = false;
  bool battery_saver = true;
  uint64_t cache_mb = 512;
  std::string shortcut = "Option+Shift+Space";
  std::string capture_shortcut = "Option+Shift+2";
  std::optional<std::string> capture_folder;
  bool copy_on_capture = true;
  std::string capture_tool = "rectangle";
  bool launch_at_login = false;
  bool onboarded = false;
  std::vector<std::string> ocr_languages;
  bool usage_pings = true;

  // The record of a fresh library.
  static Settings defaults() { return Settings{}; }
  bool operator==(const Settings&) const = default;
};

// What a search looks at: text and pictures, text alone, or pictures alone. The page's texts
// "all", "text" and "visual"; any other text is Unknown, which a search refuses.
enum class SearchMode { All, Text, Visual, Unknown };
SearchMode search_mode(std::string_view text);
std::string_view mode_name(SearchMode mode);  // "unknown" for Unknown

// The order of a listing: "newest" (also when absent or unknown), "oldest", "name" or "size".
enum class SortOrder { Newest, Oldest, Name, Size };
SortOrder sort_order(std::string_view text);
std::string_view sort_name(SortOrder sort);

// The kinds an item can be of, as stored: "screenshot", "capture", "photo", "image" and "pdf".
enum class ItemKind { Screenshot, Capture, Photo, Image, Pdf };
// None for any other text: a filter by it filters nothing.
std::optional<ItemKind> item_kind(std::string_view text);
std::string_view kind_name(ItemKind kind);

struct SearchRequest {
  std::string query;
  SearchMode mode = SearchMode::All;
  std::optional<std::string> folder;
  std::optional<int64_t> after;
  std::optional<int64_t> before;
  bool favorite = false;
  std::optional<int64_t> collection;
  uint64_t offset = 0;
  uint64_t limit = 0;
  std::optional<ItemKind> kind;
  std::optional<std::string> category;
  SortOrder sort = SortOrder::Newest;
  bool operator==(const SearchRequest&) const = default;
};

struct TextRegion {
  std::string text;
  float confidence = 0;
  std::array<float, 4> rect{};  // x, y, width, height as fractions of the image, top-left origin
  bool operator==(const TextRegion&) const = default;
};

struct SearchItem {
  int64_t id = 0;
  std::string path;
  std::string thumbnail;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t mtime = 0;
  bool favorite = false;
  std::vector<std::string> tags;
  std::string match_type;
  float score = 0;
  std::vector<TextRegion> regions;
  std::string kind;
  std::string category;
  int64_t page = 0;
  int64_t size = 0;
  std::string preview;
  std::string source;
  std::string text;
  bool operator==(const SearchItem&) const = default;
};

// One search's answer: the requested page, and whether a full-text lookup stopped at its bound,
// so that more items match than the search could rank.
struct SearchAnswer {
  std::vector<SearchItem> items;
  bool capped = false;
  bool operator==(const SearchAnswer&) const = default;
};

struct Analysis {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<TextRegion> regions;
  std::vector<float> embedding;
  std::string category;
  bool operator==(const Analysis&) const = default;
};

namespace request {
struct Image {
  std::string path;
  bool operator==(const Image&) const = default;
};
struct PdfPage {
  std::string path;
  uint64_t page = 0;
  std::string preview;
  bool operator==(const PdfPage&) const = default;
};
struct PdfPages {
  std::string path;
  bool operator==(const PdfPages&) const = default;
};
struct Text {
  std::string query;
  bool operator==(const Text&) const = default;
};
struct Ocr {
  std::string path;
  bool markdown = false;
  bool operator==(const Ocr&) const = default;
};
struct Warm {
  bool operator==(const Warm&) const = default;
};
}  // namespace request

// What an inference worker is for; the application hands it to the worker in TAVRINE_WORKER_ROLE.
enum class WorkerRole {
  Index,  // recognition, image analysis, PDF pages, warm-up
  Query,  // text embeddings of search queries
};
// "index" or "query".
std::string_view role_name(WorkerRole role);

using WorkerRequest =
    std::variant<request::Image, request::PdfPage, request::PdfPages, request::Text, request::Ocr, request::Warm>;

struct WorkerResponse {
  std::optional<Analysis> analysis;
  std::optional<std::vector<float>> embedding;
  std::optional<uint64_t> pages;
  std::optional<std::string> error;
  std::optional<std::string> text;
  // The kind of the failure in `error`, so the application acts on it as on its own errors;
  // written only for a failure of a kind other than ErrorKind::Other.
  std::optional<ErrorKind> error_kind;
  bool operator==(const WorkerResponse&) const = default;
};

struct Status {
  uint64_t indexed = 0;
  uint64_t pending = 0;
  uint64_t failed = 0;
  bool paused = false;
  bool models_ready = false;
  bool active = false;
  std::string message;
  float model_progress = 0;
  bool operator==(const Status&) const = default;
};

struct Folder {
  std::string path;
  bool available = true;
  bool operator==(const Folder&) const = default;
};

struct Collection {
  int64_t id = 0;
  std::string name;
  bool operator==(const Collection&) const = default;
};

// ---- JSON forms ----

std::string_view theme_name(ThemePreference t);

void put(std::string& out, ThemePreference v);
void put(std::string& out, const Settings& v);
void put(std::string& out, const TextRegion& v);
void put(std::string& out, const std::vector<TextRegion>& v);
// The keys of a record in declaration order, or in ascending byte order (the clean-up view's).
enum class KeyOrder { Declared, Sorted };
void put(std::string& out, const SearchItem& v, KeyOrder order = KeyOrder::Declared);
void put(std::string& out, const std::vector<SearchItem>& v);
void put(std::string& out, const SearchAnswer& v);
void put(std::string& out, const Analysis& v);
void put(std::string& out, const WorkerRequest& v);
void put(std::string& out, const WorkerResponse& v);
void put(std::string& out, const Status& v);
void put(std::string& out, const Folder& v);
void put(std::string& out, const Collection& v);
void put(std::string& out, const SearchRequest& v);

template <class T>
std::string to_json(const T& v) {
  std::string out;
  put(out, v);
  return out;
}

// Reads a record from an already parsed value (faults carry no position).
template <class T>
Result<T> read(const json::Value& v, const json::Reader& r = {});

template <>
Result<ThemePreference> read(const json::Value&, const json::Reader&);
template <>
Result<Settings> read(const json::Value&, const json::Reader&);
template <>
Result<SearchRequest> read(const json::Value&, const json::Reader&);
template <>
Result<TextRegion> read(const json::Value&, const json::Reader&);
template <>
Result<std::vector<TextRegion>> read(const json::Value&, const json::Reader&);
template <>
Result<Analysis> read(const json::Value&, const json::Reader&);
template <>
Result<WorkerRequest> read(const json::Value&, const json::Reader&);
template <>
Result<WorkerResponse> read(const json::Value&, const json::Reader&);

// The regions of an item as this program stores them, read without the general reader: one array
// of `{"text":...,"confidence":...,"rect":[x,y,w,h]}` objects with no white space, keys in that
// order, strings without escapes. Pages of search results read thousands of regions, and the
// general reader builds a tree of values for each first. None for anything else (which the general
// reader then reads); whatever it reads, it reads as the general reader does.
// With `keep`, only the regions whose text it takes are read in full and kept; the others are
// still checked as they would be read, so the answer is none exactly when it would be none
// without it.
using RegionFilter = std::function<bool(std::string_view)>;
std::optional<std::vector<TextRegion>> read_stored_regions(std::string_view text, const RegionFilter& keep = {});
// Only the regions that one of `marks` (byte offsets into `text`, ascending) falls in are read,
// checked and offered to `keep`; the others are neither read nor checked, so that a result page,
// which shows a few lines of each item, reads only those. None when the column holds a backslash,
// does not open and close as the stored form does, or a marked region does not read; the general
// reader then reads it. Of a column that the stored-form reader takes, it reads the marked
// regions as that reader does.
std::optional<std::vector<TextRegion>> read_marked_regions(std::string_view text, std::span<const size_t> marks,
                                                           const RegionFilter& keep);

// Reads a record from JSON text; faults end with " at line L column C".
template <class T>
Result<T> read_text(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  return read<T>(v, json::Reader{true});
}

}  // namespace tavrine
