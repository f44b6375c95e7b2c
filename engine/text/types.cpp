/*
 * Turns settings, text regions, search requests and results, and worker messages into JSON text
 * and reads most of them back. The `put` overloads append to a string the caller owns, and nested
 * values are written by calling another `put` straight after `key`. The `read` specialisations
 * work on a parsed `Value`: they collect the fields into a list parallel to a local `keys` table,
 * check the required ones, then convert, and `TRY` leaves at the first fault. Stored regions have
 * a second, faster path that skips the parsed values: `StoredCursor` walks the raw text in one
 * fixed byte form and gives none for anything else, which is distinct from an empty list.
 */
#include "engine/text/types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "engine/text/unicode.hpp"

namespace tavrine {

using json::Reader;
using json::Type;
using json::Value;

// This value and the next two stand in when `Settings` is read without the matching key. They view
// string literals, so the views stay valid for the whole run.
std::string_view default_tool() { return "rectangle"; }
std::string_view default_surface() { return "standard"; }
std::string_view default_capture_shortcut() { return "Option+Shift+2"; }

namespace {

// Handed to the unknown-variant failure as the accepted names, so it has to list the same words
// that `theme_name` writes and the theme reader compares against.
constexpr std::string_view kThemeNames[] = {"light", "dark", "system"};

// Writes the separator before every element but the first, so an empty vector gives `[]` and no
// trailing comma can occur. The element's own `put` overload does the rest.
template <class T>
void put_array(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    put(out, items[k]);
  }
  out += ']';
}

// Covers both ways a field can be missing: a null pointer for a key that was not there, and a JSON
// null that was.
bool is_null(const Value* v) { return v == nullptr || v->type == Type::Null; }

// An optional field: absent or null reads as none.
template <class T, class F>
Result<std::optional<T>> optional(const Value* v, F&& read) {
  // The test comes before the dereference because `v` may be a null pointer. A value that is
  // present but of the wrong type still fails through `read`; it does not read as none.
  if (is_null(v)) return std::optional<T>{};
  return std::optional<T>(TRY(read(*v)));
}

}  // namespace

std::string_view theme_name(ThemePreference t) {
  switch (t) {
    case ThemePreference::Light:
      return "light";
    case ThemePreference::Dark:
      return "dark";
    case ThemePreference::System:
      return "system";
  }
  // Reached only when the enum holds a number outside its named values. The cases have no
  // `default`.
  return "system";
}

// ---- writing ----

void put(std::string& out, ThemePreference v) { json::put_string(out, theme_name(v)); }

void put(std::string& out, const Settings& v) {
  json::Object o(out);
  // `key` writes a name and leaves its value to the next call, so `put` for the theme must follow
  // at once; anything written between the two would break the object.
  o.field("version", v.version).field("automatic_updates", v.automatic_updates).key("theme");
  put(out, v.theme);
  o.field("accent", v.accent)
      .field("surface", v.surface)
      .field("paused", v.paused)
      .field("battery_saver", v.battery_saver)
      .field("cache_mb", v.cache_mb)
      .field("shortcut", v.shortcut)
      .field("capture_shortcut", v.capture_shortcut)
      .field("capture_folder", v.capture_folder)
      .field("copy_on_capture", v.copy_on_capture)
      .field("capture_tool", v.capture_tool)
      .field("launch_at_login", v.launch_at_login)
      .field("onboarded", v.onboarded)
      .field("ocr_languages", v.ocr_languages)
      .field("usage_pings", v.usage_pings);
  o.close();
}

// The key order here, text, confidence, rect, is the one `read_region` matches literally.
// Renaming, adding or reordering a key has to be done in both places, and in the opening that
// `read_marked_regions` searches for.
void put(std::string& out, const TextRegion& v) {
  json::Object o(out);
  o.field("text", v.text).field("confidence", v.confidence).key("rect");
  out += '[';
  for (size_t k = 0; k < 4; ++k) {
    if (k) out += ',';
    json::put(out, v.rect[k]);
  }
  out += ']';
  o.close();
}

void put(std::string& out, const std::vector<TextRegion>& v) { put_array(out, v); }

// Any role other than `Index` is named "query".
std::string_view role_name(WorkerRole role) { return role == WorkerRole::Index ? "index" : "query"; }

namespace {

// Each key of a SearchItem and how its value is written, in declaration order.
struct ItemField {
  // The key, also what `sorted_item_fields` sorts by.
  std::string_view key;
  // A plain function pointer: the lambdas in the table capture nothing, which lets the table be
  // `constexpr`.
  void (*value)(std::string& out, const SearchItem& v);
};
// The single list behind both key orders: a field added here appears in the declared and the
// sorted output alike.
constexpr ItemField kItemFields[] = {
    {"id", [](std::string& o, const SearchItem& v) { json::put(o, v.id); }},
    {"path", [](std::string& o, const SearchItem& v) { json::put(o, v.path); }},
    {"thumbnail", [](std::string& o, const SearchItem& v) { json::put(o, v.thumbnail); }},
    {"width", [](std::string& o, const SearchItem& v) { json::put(o, v.width); }},
    {"height", [](std::string& o, const SearchItem& v) { json::put(o, v.height); }},
    {"mtime", [](std::string& o, const SearchItem& v) { json::put(o, v.mtime); }},
    {"favorite", [](std::string& o, const SearchItem& v) { json::put(o, v.favorite); }},
    {"tags", [](std::string& o, const SearchItem& v) { json::put(o, v.tags); }},
    {"match_type", [](std::string& o, const SearchItem& v) { json::put(o, v.match_type); }},
    {"score", [](std::string& o, const SearchItem& v) { json::put(o, v.score); }},
    {"regions", [](std::string& o, const SearchItem& v) { put(o, v.regions); }},
    {"kind", [](std::string& o, const SearchItem& v) { json::put(o, v.kind); }},
    {"category", [](std::string& o, const SearchItem& v) { json::put(o, v.category); }},
    {"page", [](std::string& o, const SearchItem& v) { json::put(o, v.page); }},
    {"size", [](std::string& o, const SearchItem& v) { json::put(o, v.size); }},
    {"preview", [](std::string& o, const SearchItem& v) { json::put(o, v.preview); }},
    {"source", [](std::string& o, const SearchItem& v) { json::put(o, v.source); }},
    {"text", [](std::string& o, const SearchItem& v) { json::put(o, v.text); }},
};

// Sorts a copy by the bytes of the keys, leaving the table in declaration order. For example
// "match_type" comes before "mtime", since 'a' is below 't' at the second letter.
std::vector<ItemField> sorted_item_fields() {
  std::vector<ItemField> fields(std::begin(kItemFields), std::end(kItemFields));
  std::sort(fields.begin(), fields.end(), [](const ItemField& a, const ItemField& b) { return a.key < b.key; });
  return fields;
}

}  // namespace

void put(std::string& out, const SearchItem& v, KeyOrder order) {
  // Built on the first call and kept for later ones, so the sort runs once and not per item.
  // Initialising a local static is thread-safe in C++, and the vector is only read afterwards.
  static const std::vector<ItemField> sorted = sorted_item_fields();
  json::Object o(out);
  auto write = [&](const ItemField& f) {
    o.key(f.key);
    f.value(out, v);
  };
  if (order == KeyOrder::Sorted)
    std::for_each(sorted.begin(), sorted.end(), write);
  else
    std::for_each(std::begin(kItemFields), std::end(kItemFields), write);
  o.close();
}

void put(std::string& out, const std::vector<SearchItem>& v) { put_array(out, v); }

void put(std::string& out, const SearchAnswer& v) {
  json::Object o(out);
  o.key("items");
  put(out, v.items);
  o.field("capped", v.capped);
  o.close();
}

void put(std::string& out, const Analysis& v) {
  json::Object o(out);
  o.field("width", v.width).field("height", v.height).key("regions");
  put(out, v.regions);
  o.field("embedding", v.embedding).field("category", v.category);
  o.close();
}

void put(std::string& out, const WorkerRequest& v) {
  json::Object o(out);
  // Writes the "type" tag first, then the fields of the alternative held. The tag strings must
  // match those compared in the `WorkerRequest` reader. The last branch takes every alternative
  // not named above it, so a new one needs its own branch or it would go out as "warm".
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::Image>) {
          o.field("type", "image").field("path", r.path);
        } else if constexpr (std::is_same_v<T, request::PdfPage>) {
          o.field("type", "pdf_page").field("path", r.path).field("page", r.page).field("preview", r.preview);
        } else if constexpr (std::is_same_v<T, request::PdfPages>) {
          o.field("type", "pdf_pages").field("path", r.path);
        } else if constexpr (std::is_same_v<T, request::Text>) {
          o.field("type", "text").field("query", r.query);
        } else if constexpr (std::is_same_v<T, request::Ocr>) {
          o.field("type", "ocr").field("path", r.path).field("markdown", r.markdown);
        } else {
          o.field("type", "warm");
        }
      },
      v);
  o.close();
}

// An absent analysis is written as an explicit null, while an absent error kind leaves its key out
// altogether. The reader treats both forms as none.
void put(std::string& out, const WorkerResponse& v) {
  json::Object o(out);
  o.key("analysis");
  if (v.analysis)
    put(out, *v.analysis);
  else
    out += "null";
  o.field("embedding", v.embedding).field("pages", v.pages).field("error", v.error).field("text", v.text);
  if (v.error_kind) o.field("error_kind", kind_name(*v.error_kind));
  o.close();
}

void put(std::string& out, const Status& v) {
  json::Object o(out);
  o.field("indexed", v.indexed)
      .field("pending", v.pending)
      .field("failed", v.failed)
      .field("paused", v.paused)
      .field("models_ready", v.models_ready)
      .field("active", v.active)
      .field("message", v.message)
      .field("model_progress", v.model_progress);
  o.close();
}

void put(std::string& out, const Folder& v) {
  json::Object o(out);
  o.field("path", v.path).field("available", v.available);
  o.close();
}

void put(std::string& out, const Collection& v) {
  json::Object o(out);
  o.field("id", v.id).field("name", v.name);
  o.close();
}

namespace {
// Each of these tables serves both directions, name to value and value to name, so a pair added
// here is at once readable and writable.
constexpr std::pair<SearchMode, std::string_view> kModes[] = {
    {SearchMode::All, "all"}, {SearchMode::Text, "text"}, {SearchMode::Visual, "visual"}};
constexpr std::pair<SortOrder, std::string_view> kSorts[] = {
    {SortOrder::Newest, "newest"}, {SortOrder::Oldest, "oldest"}, {SortOrder::Name, "name"}, {SortOrder::Size, "size"}};
constexpr std::pair<ItemKind, std::string_view> kKinds[] = {{ItemKind::Screenshot, "screenshot"},
                                                            {ItemKind::Capture, "capture"},
                                                            {ItemKind::Photo, "photo"},
                                                            {ItemKind::Image, "image"},
                                                            {ItemKind::Pdf, "pdf"}};

// Compares the exact bytes, so "All" does not match "all". The reference to an array lets the
// compiler deduce the length `N`, and the caller decides what a miss means.
template <class E, size_t N>
std::optional<E> value_named(const std::pair<E, std::string_view> (&table)[N], std::string_view text) {
  for (const auto& [value, name] : table)
    if (name == text) return value;
  return std::nullopt;
}

template <class E, size_t N>
std::string_view name_of(const std::pair<E, std::string_view> (&table)[N], E value, std::string_view otherwise) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return otherwise;
}
}  // namespace

// `Unknown` is deliberately absent from the table: an unmatched name becomes `Unknown`, is written
// as "unknown", and reads back as `Unknown` again.
SearchMode search_mode(std::string_view text) { return value_named(kModes, text).value_or(SearchMode::Unknown); }
std::string_view mode_name(SearchMode mode) { return name_of(kModes, mode, "unknown"); }
// An unmatched name falls back to `Newest` without a failure, so the caller cannot tell it from a
// request for "newest".
SortOrder sort_order(std::string_view text) { return value_named(kSorts, text).value_or(SortOrder::Newest); }
std::string_view sort_name(SortOrder sort) { return name_of(kSorts, sort, "newest"); }
// Unlike the mode and the sort order, an unmatched kind gives none, because no kind is set aside
// for unknown names.
std::optional<ItemKind> item_kind(std::string_view text) { return value_named(kKinds, text); }
std::string_view kind_name(ItemKind kind) { return name_of(kKinds, kind, "image"); }

void put(std::string& out, const SearchRequest& v) {
  // Stays empty when the request has no kind; going straight to `kind_name` would dereference an
  // empty optional.
  std::optional<std::string_view> kind;
  if (v.kind) kind = kind_name(*v.kind);
  json::Object o(out);
  o.field("query", v.query)
      .field("mode", mode_name(v.mode))
      .field("folder", v.folder)
      .field("after", v.after)
      .field("before", v.before)
      .field("favorite", v.favorite)
      .field("collection", v.collection)
      .field("offset", v.offset)
      .field("limit", v.limit)
      .field("kind", kind)
      .field("category", v.category)
      .field("sort", sort_name(v.sort));
  o.close();
}

// ---- reading ----

template <>
Result<ThemePreference> read(const Value& v, const Reader& r) {
  // A theme is read strictly: a value that is not a string, or a name outside the three, is a
  // failure. Search modes and sort orders fall back instead.
  if (v.type != Type::String) return fail(json::invalid_type(r, v, "enum ThemePreference"));
  if (v.string == "light") return ThemePreference::Light;
  if (v.string == "dark") return ThemePreference::Dark;
  if (v.string == "system") return ThemePreference::System;
  return fail(json::unknown_variant(r, v, kThemeNames));
}

template <>
Result<Settings> read(const Value& v, const Reader& r) {
  // The position of a key in this list is its index in `f` below, so inserting a key in the middle
  // shifts every later number, including those in the list of required keys.
  static constexpr std::string_view keys[] = {
      "version",       "automatic_updates", "theme",     "accent",           "surface",        "paused",
      "battery_saver", "cache_mb",          "shortcut",  "capture_shortcut", "capture_folder", "copy_on_capture",
      "capture_tool",  "launch_at_login",   "onboarded", "ocr_languages",    "usage_pings"};
  auto f = TRY(json::fields(r, v, keys, "struct Settings"));
  // The five keys without a fallback, tested in this order.
  for (size_t k : {5u, 6u, 7u, 8u, 13u})
    if (!f[k]) return fail(json::missing_field(r, v, keys[k]));

  // The required keys checked above are paused, battery_saver, cache_mb, shortcut and
  // launch_at_login; that check is what allows their pointers to be dereferenced below without a
  // test.
  Settings s;
  auto str = [&](const Value& x) { return json::read_string(r, x); };
  auto boolean = [&](const Value& x) { return json::read_bool(r, x); };
  // The fallback applies only when the key is absent. A JSON null still has a pointer, so it goes
  // to the number reader; the same holds for the other defaulted fields.
  s.version = f[0] ? TRY(json::read_u32(r, *f[0])) : 0;
  s.automatic_updates = f[1] ? TRY(boolean(*f[1])) : false;
  s.theme = f[2] ? TRY(read<ThemePreference>(*f[2], r)) : ThemePreference::System;
  s.accent = f[3] ? TRY(str(*f[3])) : "graphite";
  s.surface = f[4] ? TRY(str(*f[4])) : std::string(default_surface());
  s.paused = TRY(boolean(*f[5]));
  s.battery_saver = TRY(boolean(*f[6]));
  s.cache_mb = TRY(json::read_u64(r, *f[7]));
  s.shortcut = TRY(str(*f[8]));
  s.capture_shortcut = f[9] ? TRY(str(*f[9])) : std::string(default_capture_shortcut());
  // The one setting read through `optional`, so here a null and a missing key both give none.
  s.capture_folder = TRY(optional<std::string>(f[10], str));
  s.copy_on_capture = f[11] ? TRY(boolean(*f[11])) : true;
  s.capture_tool = f[12] ? TRY(str(*f[12])) : std::string(default_tool());
  s.launch_at_login = TRY(boolean(*f[13]));
  s.onboarded = f[14] ? TRY(boolean(*f[14])) : false;
  s.ocr_languages = f[15] ? TRY(json::read_strings(r, *f[15])) : std::vector<std::string>{};
  s.usage_pings = f[16] ? TRY(boolean(*f[16])) : true;
  return s;
}

template <>
Result<SearchRequest> read(const Value& v, const Reader& r) {
  static constexpr std::string_view keys[] = {"query",      "mode",   "folder", "after", "before",   "favorite",
                                              "collection", "offset", "limit",  "kind",  "category", "sort"};
  // Points into `v`, which has to outlive these pointers. Both forms fill it with twelve entries
  // in the order of `keys`, so the conversions below do not care which form came in.
  std::vector<const Value*> f;
  if (v.type == Type::Array) {
    // The positional form: exactly one value per field, in declaration order.
    if (v.items.size() != 12)
      return fail(json::fault(
          r, v.end,
          "invalid length " + std::to_string(v.items.size()) + ", expected struct SearchRequest with 12 elements"));
    for (const auto& item : v.items) f.push_back(&item);
  } else {
    f = TRY(json::fields(r, v, keys, "struct SearchRequest"));
    // The required keys are query, mode, favorite, offset and limit. The positional form needs no
    // such check, since its exact length already gives every entry a value.
    for (size_t k : {0u, 1u, 5u, 7u, 8u})
      if (!f[k]) return fail(json::missing_field(r, v, keys[k]));
  }
  auto str = [&](const Value& x) { return json::read_string(r, x); };
  auto i64 = [&](const Value& x) { return json::read_i64(r, x); };
  SearchRequest q;
  q.query = TRY(str(*f[0]));
  // An unfamiliar mode name does not fail the request; it arrives as `Unknown`. Only a value that
  // is not a string fails here.
  q.mode = search_mode(TRY(str(*f[1])));
  q.folder = TRY(optional<std::string>(f[2], str));
  q.after = TRY(optional<int64_t>(f[3], i64));
  q.before = TRY(optional<int64_t>(f[4], i64));
  q.favorite = TRY(json::read_bool(r, *f[5]));
  q.collection = TRY(optional<int64_t>(f[6], i64));
  q.offset = TRY(json::read_u64(r, *f[7]));
  q.limit = TRY(json::read_u64(r, *f[8]));
  // A kind name that matches nothing leaves `q.kind` as none, the same result as leaving the key
  // out.
  if (auto kind = TRY(optional<std::string>(f[9], str))) q.kind = item_kind(*kind);
  q.category = TRY(optional<std::string>(f[10], str));
  // Absent or null keeps the value `SearchRequest` starts with, while an unfamiliar name sets
  // `Newest`.
  if (auto sort = TRY(optional<std::string>(f[11], str))) q.sort = sort_order(*sort);
  return q;
}

template <>
Result<TextRegion> read(const Value& v, const Reader& r) {
  static constexpr std::string_view keys[] = {"text", "confidence", "rect"};
  auto f = TRY(json::fields(r, v, keys, "struct TextRegion"));
  for (size_t k = 0; k < 3; ++k)
    if (!f[k]) return fail(json::missing_field(r, v, keys[k]));
  TextRegion t;
  t.text = TRY(json::read_string(r, *f[0]));
  t.confidence = TRY(json::read_f32(r, *f[1]));
  const Value& rect = *f[2];
  if (rect.type != Type::Array) return fail(json::invalid_type(r, rect, "an array of length 4"));
  // The length is tested before the loop indexes the items: three numbers would run past the end,
  // and a fifth would otherwise be dropped silently. The failure is placed at the end of the
  // array.
  if (rect.items.size() != 4)
    return fail(json::fault(r, rect.end,
                            "invalid length " + std::to_string(rect.items.size()) + ", expected an array of length 4"));
  for (size_t k = 0; k < 4; ++k) t.rect[k] = TRY(json::read_f32(r, rect.items[k]));
  return t;
}

template <>
Result<std::vector<TextRegion>> read(const Value& v, const Reader& r) {
  if (v.type != Type::Array) return fail(json::invalid_type(r, v, "a sequence"));
  std::vector<TextRegion> out;
  out.reserve(v.items.size());
  // The first faulty region fails the whole list; no partial list is returned.
  for (const auto& item : v.items) out.push_back(TRY(read<TextRegion>(item, r)));
  return out;
}

template <>
Result<Analysis> read(const Value& v, const Reader& r) {
  static constexpr std::string_view keys[] = {"width", "height", "regions", "embedding", "category"};
  auto f = TRY(json::fields(r, v, keys, "struct Analysis"));
  // The first four keys are required. The category is not, and reads as an empty string when
  // absent.
  for (size_t k = 0; k < 4; ++k)
    if (!f[k]) return fail(json::missing_field(r, v, keys[k]));
  Analysis a;
  a.width = TRY(json::read_u32(r, *f[0]));
  a.height = TRY(json::read_u32(r, *f[1]));
  a.regions = TRY(read<std::vector<TextRegion>>(*f[2], r));
  a.embedding = TRY(json::read_floats(r, *f[3]));
  a.category = f[4] ? TRY(json::read_string(r, *f[4])) : std::string();
  return a;
}

template <>
Result<WorkerRequest> read(const Value& v, const Reader& r) {
  static constexpr std::string_view types[] = {"image", "pdf_page", "pdf_pages", "text", "ocr", "warm"};
  // The union of the keys of all variants. One lookup serves them all, and each branch then asks
  // only for its own, so a key belonging to another variant is not reported as missing.
  static constexpr std::string_view keys[] = {"type", "path", "page", "preview", "query", "markdown"};
  auto f = TRY(json::fields(r, v, keys, "internally tagged enum WorkerRequest"));
  if (!f[0]) return fail(json::missing_field(r, v, "type"));
  const Value& tag = *f[0];
  if (tag.type != Type::String) return fail(json::invalid_type(r, tag, "variant identifier"));
  // Checks presence only when a branch asks for the field, which keeps the dereference in `str`
  // and in the branches valid. The index is a position in `keys`: 1 is path, 4 is query.
  auto need = [&](size_t k) -> Result<const Value*> {
    if (!f[k]) return fail(json::missing_field(r, v, keys[k]));
    return f[k];
  };
  auto str = [&](size_t k) -> Result<std::string> { return json::read_string(r, *TRY(need(k))); };
  const std::string& t = tag.string;
  if (t == "image") return WorkerRequest{request::Image{TRY(str(1))}};
  if (t == "pdf_page") {
    // Read one after another into locals, so with several faults the one reported is the first in
    // the order path, page, preview.
    std::string path = TRY(str(1));
    uint64_t page = TRY(json::read_u64(r, *TRY(need(2))));
    std::string preview = TRY(str(3));
    return WorkerRequest{request::PdfPage{std::move(path), page, std::move(preview)}};
  }
  if (t == "pdf_pages") return WorkerRequest{request::PdfPages{TRY(str(1))}};
  if (t == "text") return WorkerRequest{request::Text{TRY(str(4))}};
  if (t == "ocr") {
    std::string path = TRY(str(1));
    bool markdown = TRY(json::read_bool(r, *TRY(need(5))));
    return WorkerRequest{request::Ocr{std::move(path), markdown}};
  }
  if (t == "warm") return WorkerRequest{request::Warm{}};
  return fail(json::unknown_variant(r, tag, types));
}

template <>
Result<WorkerResponse> read(const Value& v, const Reader& r) {
  static constexpr std::string_view keys[] = {"analysis", "embedding", "pages", "error", "text", "error_kind"};
  auto f = TRY(json::fields(r, v, keys, "struct WorkerResponse"));
  // No key is required in a response: an empty object reads as one with every field none.
  auto str = [&](const Value& x) { return json::read_string(r, x); };
  WorkerResponse w;
  w.analysis = TRY(optional<Analysis>(f[0], [&](const Value& x) { return read<Analysis>(x, r); }));
  w.embedding = TRY(optional<std::vector<float>>(f[1], [&](const Value& x) { return json::read_floats(r, x); }));
  w.pages = TRY(optional<uint64_t>(f[2], [&](const Value& x) { return json::read_u64(r, x); }));
  w.error = TRY(optional<std::string>(f[3], str));
  w.text = TRY(optional<std::string>(f[4], str));
  // A kind this build does not know reads as none: the failure is then one like any other.
  if (auto kind = TRY(optional<std::string>(f[5], str))) w.error_kind = kind_named(*kind);
  return w;
}

namespace {

// A cursor over the stored form; every step fails (none) on anything but what is expected.
struct StoredCursor {
  std::string_view s;
  // Offset of the next unread byte, never beyond `s.size()`. At the end `substr` gives an empty
  // view, so `take` fails cleanly there.
  size_t i = 0;

  // Moves only on a full match, so a caller may try one literal and then another, as the list loop
  // does with "]" and ",".
  bool take(std::string_view literal) {
    if (s.substr(i, literal.size()) != literal) return false;
    i += literal.size();
    return true;
  }

  // A string without escapes or control characters, in valid UTF-8, as the general reader takes it.
  // The closing quote is found first, then the bytes before it are looked at eight at a time: a
  // result page reads thousands of region texts.
  std::optional<std::string_view> string() {
    // From here a failure leaves the cursor behind the opening quote. Callers give up on the whole
    // text at that point and do not retry.
    if (!take("\"")) return std::nullopt;
    size_t start = i;
    // An escaped quote also stops this search, but then the byte before it is a backslash and the
    // text is refused below. For `a\"b` the text found is `a\`, which gives none, not a shortened
    // string.
    const void* quote = std::memchr(s.data() + i, '"', s.size() - i);
    if (!quote) return std::nullopt;
    size_t end = static_cast<size_t>(static_cast<const char*>(quote) - s.data());
    std::string_view text = s.substr(start, end - start);
    bool plain = true;  // ASCII without control characters or backslashes
    size_t at = 0;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kTop = 0x8080808080808080ull;
    // Copied with `memcpy` because the text need not be aligned for a 64-bit load. A text of 19
    // bytes takes two rounds here and leaves three bytes for the next loop.
    for (; plain && at + 8 <= text.size(); at += 8) {
      uint64_t x;
      std::memcpy(&x, text.data() + at, 8);
      // Per byte: 0x1F minus 0x20 wraps to 0xFF and keeps its top bit, while 0x20 gives 0. A
      // borrow may also mark the byte above a real hit, but never without one, so the test for the
      // whole word stays exact.
      uint64_t control = (x - kOnes * 0x20) & ~x;  // top bit set where a byte is below 0x20
      uint64_t backslash = ((x ^ kOnes * '\\') - kOnes) & ~(x ^ kOnes * '\\');  // ... where it is '\\'
      // `x` itself joins the test to catch bytes from 0x80 up, which also make the subtractions
      // above unreliable.
      plain = ((control | backslash | x) & kTop) == 0;
    }
    for (; plain && at < text.size(); ++at) {
      auto c = static_cast<unsigned char>(text[at]);
      plain = c >= 0x20 && c != '\\' && c < 0x80;
    }
    if (!plain) {
      // Beyond ASCII, or a byte the general reader must judge: looked at one by one.
      for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '\\') return std::nullopt;
      }
      // Reached by texts with bytes beyond ASCII. "é" as 0xC3 0xA9 passes, a lone 0xC3 does not.
      if (!unicode::valid_utf8(text)) return std::nullopt;
    }
    // Steps over the closing quote. The view returned points into `s` and lives no longer than
    // that buffer.
    i = end + 1;
    return text;
  }

  // A number read and converted to float as the general reader reads and converts it, without
  // building the reader's value: reading a region's five numbers through those values was most of
  // the time spent reading a result page.
  std::optional<float> number() { return json::parse_f32(s, i); }

  // Whether a number is there that `number` would read, passed over. The stored form writes
  // plain decimals: those are passed here, by the number grammar; anything else (an exponent, a
  // fault, a number too long to be sure of its range) is left to the general test.
  bool number_skipped() {
    // The scan moves `at` and leaves `i` alone, so each handover to `skip_f32` starts again at the
    // first character of the number.
    size_t at = i;
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (at < s.size() && s[at] == '-') ++at;
    if (!digit(at)) return json::skip_f32(s, i);
    // A leading zero stands alone in the grammar. "0.25" goes on to the fraction, while "007"
    // stops after the first zero, and the digit that follows sends it to the general test.
    if (s[at] == '0') {
      ++at;
    } else {
      while (digit(at)) ++at;
    }
    if (at < s.size() && s[at] == '.') {
      ++at;
      if (!digit(at)) return json::skip_f32(s, i);
      while (digit(at)) ++at;
    }
    if (digit(at) || (at < s.size() && (s[at] == 'e' || s[at] == 'E')) || at - i > 300) return json::skip_f32(s, i);
    i = at;
    return true;
  }
};

}  // namespace

namespace {

// One region from its opening brace through its closing one; false when it is not in the stored
// form. With `keep`, a region whose text it refuses is checked but not kept.
bool read_region(StoredCursor& c, const RegionFilter& keep, std::vector<TextRegion>& out) {
  // Literals are compared byte for byte, so a space after a colon or another key order already
  // makes this false.
  if (!c.take("{\"text\":")) return false;
  std::optional<std::string_view> words = c.string();
  if (!words || !c.take(",\"confidence\":")) return false;
  // An unset filter keeps every region. The filter sees the text before a region is built, so
  // refused regions cost no allocation in `out`.
  if (keep && !keep(*words)) {
    // Left out, but its numbers must still read, or the column is not in the stored form.
    if (!c.number_skipped() || !c.take(",\"rect\":[")) return false;
    for (size_t k = 0; k < 4; ++k)
      if ((k && !c.take(",")) || !c.number_skipped()) return false;
  } else {
    // Added before the numbers are read, so a failure further down leaves a half-filled region in
    // `out`. Both callers drop the list when this returns false.
    TextRegion& region = out.emplace_back();
    region.text = *words;
    std::optional<float> confidence = c.number();
    if (!confidence || !c.take(",\"rect\":[")) return false;
    region.confidence = *confidence;
    for (size_t k = 0; k < 4; ++k) {
      if (k && !c.take(",")) return false;
      std::optional<float> v = c.number();
      if (!v) return false;
      region.rect[k] = *v;
    }
  }
  return c.take("]}");
}

}  // namespace

std::optional<std::vector<TextRegion>> read_stored_regions(std::string_view text, const RegionFilter& keep) {
  StoredCursor c{text};
  std::vector<TextRegion> out;
  if (!c.take("[")) return std::nullopt;
  // Handled apart because the loop demands a region first. `[]` gives an empty list, `[]x` gives
  // none.
  if (c.take("]")) return c.i == text.size() ? std::optional(std::move(out)) : std::nullopt;
  while (true) {
    if (!read_region(c, keep, out)) return std::nullopt;
    if (c.take("]")) break;
    // After a comma the loop demands another region, so a trailing comma as in `[{...},]` gives
    // none.
    if (!c.take(",")) return std::nullopt;
  }
  if (c.i != text.size()) return std::nullopt;
  return out;
}

// Reads only the regions that hold at least one mark, each once and in text order. Marks are byte
// offsets into `text` and must ascend. Regions without a mark are not parsed, so a result says
// nothing about their form.
std::optional<std::vector<TextRegion>> read_marked_regions(std::string_view text, std::span<const size_t> marks,
                                                           const RegionFilter& keep) {
  constexpr std::string_view kOpening = "{\"text\":\"";
  std::vector<TextRegion> out;
  if (text == "[]") return out;
  // Without a backslash every quotation mark ends a string: no text can hold what opens a region
  // or what closes one, so a region is found from any place in it.
  if (!text.starts_with("[") || !text.substr(1).starts_with(kOpening) || !text.ends_with("]}]") ||
      std::memchr(text.data(), '\\', text.size()))
    return std::nullopt;
  size_t passed = 0;  // marks before this fall in a region read already
  for (size_t mark : marks) {
    // Leaving the loop here relies on the ascending order: every later mark would lie beyond the
    // end too.
    if (mark >= text.size()) break;
    if (mark < passed) continue;
    // Set before the search, so a repeated mark is skipped even when it turns out to lie in no
    // region.
    passed = mark + 1;
    size_t opening = mark + 1;
    // Searches backwards from the mark, whose own byte is included because `opening` is a length
    // here. A brace inside a text does not match `kOpening`: with the mark on the b of
    // `{"text":"a{b"`, the first brace found is rejected and the next round looks before it.
    do {
      const void* brace = memrchr(text.data(), '{', opening);
      opening = brace ? static_cast<size_t>(static_cast<const char*>(brace) - text.data()) : std::string_view::npos;
    } while (opening != std::string_view::npos && text.substr(opening, kOpening.size()) != kOpening);
    if (opening == std::string_view::npos) continue;  // before the first region
    // The region ends at the first bracket after its text, which closes the rect.
    const void* quote =
        std::memchr(text.data() + opening + kOpening.size(), '"', text.size() - opening - kOpening.size());
    if (!quote) return std::nullopt;
    size_t after_text = static_cast<size_t>(static_cast<const char*>(quote) - text.data()) + 1;
    // Starts behind the text, so a bracket within the words is not taken for the end of the rect.
    const void* bracket = std::memchr(text.data() + after_text, ']', text.size() - after_text);
    if (!bracket) return std::nullopt;
    // One past the closing brace: 2 covers "]}". With
    // `[{"text":"ab","confidence":1,"rect":[0,0,1,1]}]` the region opens at 1, the bracket is at
    // 44 and `end` is 46.
    size_t end = static_cast<size_t>(static_cast<const char*>(bracket) - text.data()) + 2;
    // The backward search finds the preceding region even for a mark on the comma after it, so the
    // mark has to be compared with that region's end.
    if (mark >= end) continue;  // between two regions
    StoredCursor c{text, opening};
    // Ending exactly at `end` confirms that the bracket found was the one closing the rect. Any
    // mismatch gives none for the whole text, not just for this region.
    if (!read_region(c, keep, out) || c.i != end) return std::nullopt;
    passed = end;
  }
  return out;
}

}  // namespace tavrine
