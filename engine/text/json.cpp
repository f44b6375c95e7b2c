/*
 * Parses JSON text into a tree of Value, reads typed data out of that tree, and writes values back
 * as JSON text. Parser moves one index through the text, recursing from value into array and
 * object and back. Numbers go through scan_number for the grammar and convert_number for the
 * value, and the stand-alone parse_number, parse_f32 and skip_f32 rely on the same pair. The
 * parser leaves line and column marks in the tree; the read functions pass them to fault, which
 * adds them to messages when the Reader has positions on.
 */
#include "engine/text/json.hpp"

#include "engine/text/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrine::json {

Value null_value() { return Value{}; }
Value from_bool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}
// The double is rounded for large values: 9007199254740993 becomes 9007199254740992 there, so
// exact readers must use the integer fields. A negative number leaves u64 at 0 with fits_u64
// false.
Value from_i64(int64_t x) {
  Value v;
  v.type = Type::Number;
  v.integral = true;
  v.number = static_cast<double>(x);
  v.fits_i64 = true;
  v.i64 = x;
  v.fits_u64 = x >= 0;
  v.u64 = x >= 0 ? static_cast<uint64_t>(x) : 0;
  return v;
}
Value from_u64(uint64_t x) {
  Value v;
  v.type = Type::Number;
  v.integral = true;
  v.number = static_cast<double>(x);
  v.fits_u64 = true;
  v.u64 = x;
  // Values above 9223372036854775807 fit only the unsigned field; i64 is then 0 and must not be
  // read.
  v.fits_i64 = x <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  v.i64 = v.fits_i64 ? static_cast<int64_t>(x) : 0;
  return v;
}
// The integer fields are not set, even for a whole number such as 2.0.
Value from_double(double x) {
  Value v;
  v.type = Type::Number;
  v.number = x;
  return v;
}
Value from_string(std::string s) {
  Value v;
  v.type = Type::String;
  v.string = std::move(s);
  return v;
}

namespace {

// The bounds test is included, so scan_number may ask about the index just past the end.
bool digit_at(std::string_view s, size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }

// A number's text in the JSON grammar, and what its writing says of it.
struct NumberText {
  // A view into the caller's text, valid only as long as that text.
  std::string_view text;
  bool neg = false;
  bool integral = true;  // no fraction, no exponent
  bool exponent = false;
};

// The number that begins at `i`, `i` moved past it; none when the text there is no number, `i` then
// where the grammar failed.
std::optional<NumberText> scan_number(std::string_view s, size_t& i) {
  NumberText n;
  size_t begin = i;
  n.neg = i < s.size() && s[i] == '-';
  if (n.neg) ++i;
  if (!digit_at(s, i)) return std::nullopt;
  if (s[i] == '0') {
    // A leading zero must stand alone: "01" fails with `i` at the '1', while "0.5" goes on to the
    // fraction.
    if (digit_at(s, ++i)) return std::nullopt;
  } else {
    while (digit_at(s, i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    n.integral = false;
    // A digit must follow the point, so "1." is refused.
    if (!digit_at(s, ++i)) return std::nullopt;
    while (digit_at(s, i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    n.integral = false;
    n.exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit_at(s, i)) return std::nullopt;
    while (digit_at(s, i)) ++i;
  }
  // From "-12.5e3," the text is "-12.5e3" and `i` rests on the comma. What may follow a number is
  // left to the caller.
  n.text = s.substr(begin, i - begin);
  return n;
}

// A number's value as a double, and as the integer widths it fits when written as an integer.
struct NumberValue {
  double number = 0;
  bool fits_i64 = false;
  bool fits_u64 = false;
  int64_t i64 = 0;
  uint64_t u64 = 0;
};

// None when the number lies beyond a double's range.
std::optional<NumberValue> convert_number(const NumberText& n) {
  NumberValue v;
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v.number);
  // 1e400, for example, is refused here instead of becoming infinity.
  if (ec == std::errc::result_out_of_range || !std::isfinite(v.number)) return std::nullopt;
  if (!n.integral) return v;
  std::string_view digits = n.neg ? n.text.substr(1) : n.text;
  uint64_t mag = 0;
  auto [q, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // An integer too long for 64 bits, such as 18446744073709551616, keeps only its double; both
  // fits flags stay false.
  if (ec2 != std::errc()) return v;
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (n.neg) {
    // The negative side reaches one further than the positive. For -9223372036854775808 the
    // magnitude is 2^63, and the unsigned subtraction wraps to the bit pattern of the smallest
    // int64_t without signed overflow.
    if (mag <= kI64Max + 1) {
      v.fits_i64 = true;
      v.i64 = static_cast<int64_t>(0 - mag);
    }
    // "-0" is the one number with a minus sign that also fits unsigned, and u64 is already 0.
    v.fits_u64 = mag == 0;
  } else {
    v.fits_u64 = true;
    v.u64 = mag;
    if (mag <= kI64Max) {
      v.fits_i64 = true;
      v.i64 = static_cast<int64_t>(mag);
    }
  }
  return v;
}

// A number as read_f32 converts it.
float to_f32(bool integral, const NumberValue& v) {
  // Going straight from the integer rounds once; through the double it could round twice. 2^60 +
  // 2^36 + 1 gives 2^60 + 2^37 directly, but the double drops the 1, and the resulting tie falls
  // to 2^60.
  if (integral && v.fits_i64) return static_cast<float>(v.i64);
  if (integral && v.fits_u64) return static_cast<float>(v.u64);
  return static_cast<float>(v.number);
}

// Bounds the recursion, and with it the stack. The outermost value has depth 0 and each container
// adds 1, so 129 nested brackets still parse, and a value inside the innermost is refused.
constexpr int kMaxDepth = 128;

// The state of one parse over a text that must outlive it. Methods start at `i` and leave it just
// past what they consumed; after a failure it stays near the fault for fail_here.
struct Parser {
  std::string_view s;
  size_t i = 0;
  uint32_t line = 1;
  // Index of the first byte of the current line. Columns are byte counts from 1, so a two-byte
  // character takes two.
  size_t line_start = 0;

  Pos pos() const { return Pos{line, static_cast<uint32_t>(i - line_start + 1)}; }
  // Position of the last character consumed, the way faults are reported.
  Pos last() const { return Pos{line, static_cast<uint32_t>(i > line_start ? i - line_start : 0)}; }

  Error fail_here(std::string msg) const {
    // At the end of the text there is no character to point at, so the last one read is named:
    // "[1" fails at column 2.
    Pos p = i < s.size() ? pos() : last();
    return Error{msg + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column), {}};
  }

  // In accepted text only whitespace can hold a newline, which is why strings and numbers may step
  // `i` directly without coming through here.
  void advance() {
    if (s[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
    ++i;
  }

  void skip_ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) advance();
  }

  // Parses into `v`, which is built in place: regions and arrays hold many small values, and
  // moving each into its parent was a good part of the parse.
  Result<void> value(Value& v, int depth) {
    skip_ws();
    if (i >= s.size()) return fail(fail_here("EOF while parsing a value"));
    if (depth > kMaxDepth) return fail(fail_here("recursion limit exceeded"));
    // The marks enclose the value without the whitespace around it; `end` is one past its last
    // character.
    v.start = pos();
    char c = s[i];
    switch (c) {
      case '{':
        TRY(object(v, depth));
        break;
      case '[':
        TRY(array(v, depth));
        break;
      case '"':
        v.type = Type::String;
        v.string = TRY(string());
        break;
      case 't':
        TRY(literal("true"));
        v.type = Type::Bool;
        v.boolean = true;
        break;
      case 'f':
        TRY(literal("false"));
        v.type = Type::Bool;
        v.boolean = false;
        break;
      case 'n':
        // Sets nothing, because a fresh Value is already null. The caller must therefore pass a
        // newly built one.
        TRY(literal("null"));
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          TRY(number(v));
        } else {
          return fail(fail_here("expected value"));
        }
    }
    v.end = pos();
    return {};
  }

  // Checks only the word itself. In "nullx" it succeeds and stops at the 'x', which the caller
  // then refuses as a missing separator or trailing text.
  Result<void> literal(std::string_view word) {
    for (char w : word) {
      if (i >= s.size()) return fail(fail_here("EOF while parsing a value"));
      if (s[i] != w) return fail(fail_here("expected value"));
      advance();
    }
    return {};
  }

  Result<void> number(Value& v) {
    std::optional<NumberText> text = scan_number(s, i);
    // scan_number has left `i` where the grammar failed, so the message points at the offending
    // character and not at the number's start.
    if (!text) return fail(fail_here("invalid number"));
    std::optional<NumberValue> n = convert_number(*text);
    if (!n) return fail(fail_here("number out of range"));
    v.type = Type::Number;
    v.integral = text->integral;
    v.number = n->number;
    v.fits_i64 = n->fits_i64;
    v.fits_u64 = n->fits_u64;
    v.i64 = n->i64;
    v.u64 = n->u64;
    return {};
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. A bad digit is not
  // consumed, so the fault points at it.
  Result<uint32_t> hex4() {
    uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= s.size()) return fail(fail_here("EOF while parsing a string"));
      char c = s[i];
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return fail(fail_here("invalid escape"));
      ++i;
    }
    return cp;
  }

  // Length of the valid UTF-8 sequence at j, or 0.
  size_t utf8_len(size_t j) const {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(j);
    size_t n = s.size() - j;
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to 0, as do
    // stray continuation bytes and anything above 0xF4.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(j + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (n < 3 || !cont(j + 1) || !cont(j + 2)) return 0;
      unsigned char d = b(j + 1);
      // After 0xE0 a smaller second byte would be an overlong form of a code point below 0x800.
      if (c == 0xE0 && d < 0xA0) return 0;
      // 0xED followed by 0xA0 or more would encode the surrogates 0xD800 to 0xDFFF, which UTF-8
      // does not allow.
      if (c == 0xED && d >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (n < 4 || !cont(j + 1) || !cont(j + 2) || !cont(j + 3)) return 0;
      unsigned char d = b(j + 1);
      // The same two limits for four bytes: below 0x90 after 0xF0 is overlong, and 0xF4 0x90 would
      // already be 0x110000, past the last code point 0x10FFFF.
      if (c == 0xF0 && d < 0x90) return 0;
      if (c == 0xF4 && d >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Must be called with `i` on the opening quote; returns the unescaped text with `i` past the
  // closing one. Object keys and string values both come through here.
  Result<std::string> string() {
    ++i;  // opening quote
    std::string out;
    while (true) {
      // Plain ASCII is gathered into a run and appended at once; the loop stops at whatever needs
      // a decision of its own.
      size_t run = i;
      while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20 &&
             static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
      out.append(s.data() + run, i - run);
      if (i >= s.size()) return fail(fail_here("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return out;
      }
      if (c < 0x20) return fail(fail_here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c >= 0x80) {
        // Each multi-byte sequence is checked before it is copied, so a parsed string holds valid
        // UTF-8.
        size_t n = utf8_len(i);
        if (n == 0) return fail(fail_here("invalid unicode code point"));
        out.append(s.data() + i, n);
        i += n;
        continue;
      }
      // Backslash escape.
      ++i;
      if (i >= s.size()) return fail(fail_here("EOF while parsing a string"));
      char e = s[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = TRY(hex4());
          // The second half of a pair cannot come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(fail_here("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u')
              return fail(fail_here("unexpected end of hex escape"));
            i += 2;
            uint32_t lo = TRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(fail_here("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          unicode::append_utf8(out, cp);
          break;
        }
        default:
          return fail(fail_here("invalid escape"));
      }
    }
  }

  Result<void> array(Value& v, int depth) {
    v.type = Type::Array;
    advance();  // [
    skip_ws();
    if (i < s.size() && s[i] == ']') {
      advance();
      return {};
    }
    while (true) {
      if (v.items.empty()) v.items.reserve(4);
      // The nested parse does not touch this array, so the reference to the new element stays
      // valid until the next emplace_back. After a comma a value is required, so "[1,]" fails here
      // on the bracket.
      TRY(value(v.items.emplace_back(), depth + 1));
      skip_ws();
      if (i >= s.size()) return fail(fail_here("EOF while parsing a list"));
      if (s[i] == ',') {
        advance();
        continue;
      }
      if (s[i] == ']') {
        advance();
        return {};
      }
      return fail(fail_here("expected `,` or `]`"));
    }
  }

  Result<void> object(Value& v, int depth) {
    v.type = Type::Object;
    advance();  // {
    skip_ws();
    if (i < s.size() && s[i] == '}') {
      advance();
      return {};
    }
    while (true) {
      skip_ws();
      if (i >= s.size()) return fail(fail_here("EOF while parsing an object"));
      // This also refuses a trailing comma: in {"a":1,} the closing brace stands where a key must
      // begin.
      if (s[i] != '"') return fail(fail_here("key must be a string"));
      if (v.members.empty()) v.members.reserve(4);
      // Repeated keys are all kept, in text order; find answers with the first, and fields reports
      // the repetition as an error. The reference holds because nothing is added to this object
      // until the member is complete.
      Member& m = v.members.emplace_back();
      m.key = TRY(string());
      m.key_end = pos();
      skip_ws();
      if (i >= s.size()) return fail(fail_here("EOF while parsing an object"));
      if (s[i] != ':') return fail(fail_here("expected `:`"));
      advance();
      TRY(value(m.value, depth + 1));
      skip_ws();
      if (i >= s.size()) return fail(fail_here("EOF while parsing an object"));
      if (s[i] == ',') {
        advance();
        continue;
      }
      if (s[i] == '}') {
        advance();
        return {};
      }
      return fail(fail_here("expected `,` or `}`"));
    }
  }
};

// Words a value for error messages. An integer that fits neither 64-bit width is described as
// floating point, since only its double is known.
std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Type::Number:
      if (v.integral && v.fits_i64) return "integer `" + std::to_string(v.i64) + "`";
      if (v.integral && v.fits_u64) return "integer `" + std::to_string(v.u64) + "`";
      {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.number);
        return "floating point `" + std::string(buf, r.ptr) + "`";
      }
    case Type::String: {
      std::string q;
      // Quoted and escaped as JSON, so control characters in the input do not reach the message
      // raw.
      put_string(q, v.string);
      return "string " + q;
    }
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Parser p{text};
  Value v;
  TRY(p.value(v, 0));
  p.skip_ws();
  // Only whitespace may follow the one value: "1 2" fails at the '2'.
  if (p.i != text.size()) return fail(p.fail_here("trailing characters"));
  return v;
}

Result<Value> parse_number(std::string_view text, size_t& at) {
  Parser p{text};
  p.i = at;
  if (p.i >= text.size()) return fail(p.fail_here("EOF while parsing a value"));
  Value v;
  TRY(p.number(v));
  at = p.i;
  return v;
}

std::optional<float> parse_f32(std::string_view text, size_t& at) {
  // Works on a copy, so `at` is unchanged when the answer is none.
  size_t i = at;
  std::optional<NumberText> n = scan_number(text, i);
  if (!n) return std::nullopt;
  std::optional<NumberValue> v = convert_number(*n);
  if (!v) return std::nullopt;
  at = i;
  return to_f32(n->integral, *v);
}

// Accepts the same numbers as parse_f32 and ends at the same place, so a caller can pass over what
// it would otherwise read.
bool skip_f32(std::string_view text, size_t& at) {
  size_t i = at;
  std::optional<NumberText> n = scan_number(text, i);
  if (!n) return false;
  // Written without exponent in at most 300 characters, a number is zero or lies between 1e-300 and
  // 1e300, well inside a double's range: only longer or exponent forms need converting to know.
  if ((n->text.size() > 300 || n->exponent) && !convert_number(*n)) return false;
  at = i;
  return true;
}

// A linear search. The pointer leads into `object` and is good only while that object lives and
// its members are not changed.
const Value* find(const Value& object, std::string_view key) {
  for (const auto& m : object.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

Error fault(const Reader& r, Pos at, std::string message) {
  if (r.positions && at.line > 0) {
    // The marks passed in stand one past the last character, so one is taken off: "true" at the
    // start of a text ends at column 5 and is reported at column 4. Column 1 has nothing before it
    // and stays.
    message +=
        " at line " + std::to_string(at.line) + " column " + std::to_string(at.column > 1 ? at.column - 1 : at.column);
  }
  return Error{std::move(message), {}};
}

Error invalid_type(const Reader& r, const Value& v, std::string_view expected) {
  return fault(r, v.end, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Gathers the wanted members in one pass. The answer runs parallel to `keys`, with null for an
// absent one: keys "a" and "b" on {"b":1} give null and the 1. Members with other names are passed
// over, and the pointers lead into `object`. Whether an absence is an error is for the caller,
// with missing_field.
Result<std::vector<const Value*>> fields(const Reader& r, const Value& object, std::span<const std::string_view> keys,
                                         std::string_view what) {
  if (object.type != Type::Object) return fail(invalid_type(r, object, what));
  std::vector<const Value*> found(keys.size(), nullptr);
  for (const auto& m : object.members) {
    for (size_t k = 0; k < keys.size(); ++k) {
      if (m.key != keys[k]) continue;
      if (found[k]) return fail(fault(r, m.key_end, "duplicate field `" + m.key + "`"));
      found[k] = &m.value;
      break;
    }
  }
  return found;
}

Error missing_field(const Reader& r, const Value& object, std::string_view key) {
  return fault(r, object.end, "missing field `" + std::string(key) + "`");
}

Result<bool> read_bool(const Reader& r, const Value& v) {
  if (v.type != Type::Bool) return fail(invalid_type(r, v, "a boolean"));
  return v.boolean;
}

Result<std::string> read_string(const Reader& r, const Value& v) {
  if (v.type != Type::String) return fail(invalid_type(r, v, "a string"));
  return v.string;
}

Result<int64_t> read_i64(const Reader& r, const Value& v) {
  // 1.0 is refused as the wrong type because of how it is written, while 9223372036854775808 is an
  // integer of the right kind and gets the out-of-range message below.
  if (v.type != Type::Number || !v.integral) return fail(invalid_type(r, v, "i64"));
  if (!v.fits_i64) return fail(fault(r, v.end, "invalid value: " + describe(v) + ", expected i64"));
  return v.i64;
}

Result<uint64_t> read_u64(const Reader& r, const Value& v) {
  if (v.type != Type::Number || !v.integral) return fail(invalid_type(r, v, "u64"));
  // Negative integers other than -0 end here, as do those beyond 64 bits.
  if (!v.fits_u64) return fail(fault(r, v.end, "invalid value: " + describe(v) + ", expected u64"));
  return v.u64;
}

Result<uint32_t> read_u32(const Reader& r, const Value& v) {
  if (v.type != Type::Number || !v.integral) return fail(invalid_type(r, v, "u32"));
  // The flag is tested first because u64 is 0 when the number does not fit: -1 would otherwise
  // pass as 0.
  if (!v.fits_u64 || v.u64 > 0xFFFFFFFFu)
    return fail(fault(r, v.end, "invalid value: " + describe(v) + ", expected u32"));
  return static_cast<uint32_t>(v.u64);
}

Result<float> read_f32(const Reader& r, const Value& v) {
  if (v.type != Type::Number) return fail(invalid_type(r, v, "f32"));
  // The braces fill NumberValue by position, so they must follow the order of its fields.
  return to_f32(v.integral, NumberValue{v.number, v.fits_i64, v.fits_u64, v.i64, v.u64});
}

Result<std::vector<std::string>> read_strings(const Reader& r, const Value& v) {
  if (v.type != Type::Array) return fail(invalid_type(r, v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  // The first item of another type ends the read with a fault at that item's position, and nothing
  // of the list is returned.
  for (const auto& item : v.items) out.push_back(TRY(read_string(r, item)));
  return out;
}

Result<std::vector<float>> read_floats(const Reader& r, const Value& v) {
  if (v.type != Type::Array) return fail(invalid_type(r, v, "a sequence"));
  std::vector<float> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) out.push_back(TRY(read_f32(r, item)));
  return out;
}

// Quotes v.string, so it is meant for a Value already known to be a string.
Error unknown_variant(const Reader& r, const Value& v, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + v.string + "`, expected one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) msg += ", ";
    msg += "`";
    msg += names[k];
    msg += "`";
  }
  return fault(r, v.end, std::move(msg));
}

// ---- writing ----

void put_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet written. Text between escapes is copied in one append, and bytes
  // from 0x80 up pass through unchanged and unchecked.
  size_t run = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  // Writes what follows the last escape, or the whole text when there was none.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, int64_t v) { out += std::to_string(v); }
void put(std::string& out, uint64_t v) { out += std::to_string(v); }
void put(std::string& out, uint32_t v) { out += std::to_string(v); }
void put(std::string& out, int v) { out += std::to_string(v); }
void put(std::string& out, float v) {
  // JSON cannot write infinities or NaN, so null takes their place and the output stays valid.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // Gives the shortest digits that read back to the same float: 0.1f is written 0.1, where going
  // through double would give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void put(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // The shortest form takes at most 24 characters, so the buffer suffices. A whole number has no
  // point: 1.0 is written as 1 and parses back as an integer.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void put(std::string& out, std::string_view v) { put_string(out, v); }
void put(std::string& out, const std::string& v) { put_string(out, v); }
// Without this overload a string literal would convert to bool before string_view and be written
// as true.
void put(std::string& out, const char* v) { put_string(out, v); }
void put(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out += ',';
    put_string(out, v[k]);
  }
  out += ']';
}
void put(std::string& out, const std::vector<float>& v) {
  out += '[';
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out += ',';
    put(out, v[k]);
  }
  out += ']';
}
void put(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      put(out, v.boolean);
      break;
    case Type::Number:
      // Integers are written from their exact 64-bit field, because the double may have been
      // rounded. One that fits neither width is written from its double and can lose digits.
      if (v.integral && v.fits_i64)
        put(out, v.i64);
      else if (v.integral && v.fits_u64)
        put(out, v.u64);
      else
        put(out, v.number);
      break;
    case Type::String:
      put_string(out, v.string);
      break;
    case Type::Array:
      out += '[';
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ',';
        put(out, v.items[k]);
      }
      out += ']';
      break;
    case Type::Object: {
      Object o(out);
      // Members keep their stored order, repeated keys included.
      for (const auto& m : v.members) {
        o.key(m.key);
        put(out, m.value);
      }
      o.close();
      break;
    }
  }
}

std::string dump(const Value& v) {
  std::string out;
  put(out, v);
  return out;
}

}  // namespace tavrine::json
