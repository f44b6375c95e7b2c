#pragma once
// JSON: a strict reader that keeps duplicate keys and source positions, so record readers can
// report "duplicate field", "missing field" and the line and column of a fault, and a compact
// writer that emits keys in the order a record declares them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sys/error.hpp"

namespace tavrine::json {

// 1-based line and column; line 0 means the value did not come from text.
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
};

enum class Type { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  // A number written without fraction or exponent, with the widths it fits.
  bool integral = false;
  bool fits_i64 = false;
  bool fits_u64 = false;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept
  Pos start;
  Pos end;  // just past the value's last character
};

struct Member {
  std::string key;
  Value value;
  Pos key_end;  // just past the key's closing quote
};

Value null_value();
Value from_bool(bool b);
Value from_i64(int64_t v);
Value from_u64(uint64_t v);
Value from_double(double v);
Value from_string(std::string s);

// Parses exactly one JSON value with only white space around it.
Result<Value> parse(std::string_view text);

// Reads the number that begins at `at` in `text` by the same rules as `parse`, and moves `at` past
// it; fails, leaving `at` alone, when none begins there.
Result<Value> parse_number(std::string_view text, size_t& at);

// The number that begins at `at`, read by the same rules as `parse_number` and converted as
// `read_f32` converts it, without building a value; `at` moved past it. None, `at` left alone, when
// no number begins there or it is beyond a double's range.
std::optional<float> parse_f32(std::string_view text, size_t& at);
// Whether `parse_f32` would read a number at `at`, moving past it as it would, without converting
// it when the conversion cannot fail.
bool skip_f32(std::string_view text, size_t& at);

// Finds the first member with this key, or null.
const Value* find(const Value& object, std::string_view key);

// ---- reading records ----

// Whether faults get " at line L column C": only when the value was parsed from text.
struct Reader {
  bool positions = false;
};

Error fault(const Reader& r, Pos at, std::string message);
Error invalid_type(const Reader& r, const Value& v, std::string_view expected);

// The members of an object looked up by key, each known key at most once.
// Unknown keys are skipped; a known key given twice is "duplicate field `k`".
Result<std::vector<const Value*>> fields(const Reader& r, const Value& object, std::span<const std::string_view> keys,
                                         std::string_view what);
Error missing_field(const Reader& r, const Value& object, std::string_view key);

Result<bool> read_bool(const Reader& r, const Value& v);
Result<std::string> read_string(const Reader& r, const Value& v);
Result<int64_t> read_i64(const Reader& r, const Value& v);
Result<uint64_t> read_u64(const Reader& r, const Value& v);
Result<uint32_t> read_u32(const Reader& r, const Value& v);
Result<float> read_f32(const Reader& r, const Value& v);
Result<std::vector<std::string>> read_strings(const Reader& r, const Value& v);
Result<std::vector<float>> read_floats(const Reader& r, const Value& v);

// "unknown variant `x`, expected one of `a`, `b`"
Error unknown_variant(const Reader& r, const Value& v, std::span<const std::string_view> names);

// ---- writing ----

void put_string(std::string& out, std::string_view s);
void put(std::string& out, bool v);
void put(std::string& out, int64_t v);
void put(std::string& out, uint64_t v);
void put(std::string& out, uint32_t v);
void put(std::string& out, int v);
void put(std::string& out, float v);  // shortest round-trip text; not finite -> null
void put(std::string& out, double v);
void put(std::string& out, std::string_view v);
void put(std::string& out, const std::string& v);
void put(std::string& out, const char* v);
void put(std::string& out, const std::vector<std::string>& v);
void put(std::string& out, const std::vector<float>& v);
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v)
    put(out, *v);
  else
    out += "null";
}
void put(std::string& out, const Value& v);

// Writes an object's keys in the order they are added, comma-separated.
struct Object {
  std::string& out;
  bool first = true;
  explicit Object(std::string& o) : out(o) { out += '{'; }
  Object& key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    put_string(out, k);
    out += ':';
    return *this;
  }
  template <class T>
  Object& field(std::string_view k, const T& v) {
    key(k);
    put(out, v);
    return *this;
  }
  void close() { out += '}'; }
};

// Compact text of any value.
std::string dump(const Value& v);

}  // namespace tavrine::json
