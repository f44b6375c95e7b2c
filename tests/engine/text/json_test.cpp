/*
 * Checks the JSON parser, its typed readers and its writer, then the Unicode helpers for
 * lower-casing, trimming and repairing text. Parsed text becomes a value tree that is either
 * dumped again or passed with a Reader to a width-checked read. Failures are compared by their
 * whole message, so the wording and the positions are part of what is fixed here. The lower-casing
 * tests choose lengths and offsets around blocks of eight bytes, where the block loop hands over
 * to the tail.
 */
#include "engine/text/json.hpp"

#include <optional>

#include "engine/text/unicode.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;

TEST(Json, ParsesAndDumpsCompactly) {
  auto v = ASSERT_OK(json::parse(" { \"a\" : [1, -2, 3.5, true, null, \"x\\ny\\u00e9\\ud83d\\ude00\"] } "));
  EXPECT_EQ(json::dump(v), "{\"a\":[1,-2,3.5,true,null,\"x\\nyé😀\"]}");
}

TEST(Json, KeepsDuplicateKeysAndPositions) {
  auto v = ASSERT_OK(json::parse("{\"a\":1,\n \"a\":2}"));
  ASSERT_EQ(v.members.size(), 2u);
  // The position is that of the value, with lines counted from 1. Both members named "a" are kept
  // in the order of the text.
  EXPECT_EQ(v.members[1].value.start.line, 2u);
}

TEST(Json, SyntaxErrorsCarryLineAndColumn) {
  // Lines and columns count from 1, and column 0 means that nothing was read. In {"a":1,} the
  // closing brace is the eighth character, hence column 8.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(json::parse(c.text)), c.error) << c.text;
}

TEST(Json, IntegerWidthsAreChecked) {
  json::Reader r;
  // This is 2^64 - 1, the largest u64. Reading it as i64 has to fail instead of wrapping round to
  // -1.
  auto big = ASSERT_OK(json::parse("18446744073709551615"));
  EXPECT_EQ(*json::read_u64(r, big), 18446744073709551615ull);
  EXPECT_FALSE(json::read_i64(r, big));
  auto neg = ASSERT_OK(json::parse("-1"));
  EXPECT_EQ(error_text(json::read_u64(r, neg)), "invalid value: integer `-1`, expected u64");
  auto frac = ASSERT_OK(json::parse("1.5"));
  EXPECT_EQ(error_text(json::read_i64(r, frac)), "invalid type: floating point `1.5`, expected i64");
  // The value is whole, but the exponent makes it a floating point number, so the integer read
  // refuses it while the float read gives 1000.
  auto exp = ASSERT_OK(json::parse("1e3"));
  EXPECT_FALSE(json::read_i64(r, exp));
  EXPECT_EQ(*json::read_f32(r, exp), 1000.0f);
}

TEST(Json, WritesShortestFloatsAndNullForNonFinite) {
  std::string out;
  // The shortest digits that read back as the same float. Widened to double first, the value would
  // print as 0.10000000149011612.
  json::put(out, 0.1f);
  out += ',';
  json::put(out, std::numeric_limits<float>::quiet_NaN());
  out += ',';
  json::put(out, std::numeric_limits<float>::infinity());
  EXPECT_EQ(out, "0.1,null,null");
}

TEST(Json, EscapesControlCharacters) {
  std::string out;
  json::put_string(out, std::string("a\"b\\c\x01", 6));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\u0001\"");
}

TEST(Json, RefusesDeepNesting) {
  // The brackets are never closed, so without a depth limit the error would be an end of input.
  // The limit has to strike before 200 levels.
  std::string deep(200, '[');
  EXPECT_NE(error_text(json::parse(deep)).find("recursion limit exceeded"), std::string::npos);
}

TEST(Unicode, LowerTrimAndLossy) {
  // İ becomes i followed by a combining dot, two code points, so lower-casing can change the
  // length of a text.
  EXPECT_EQ(unicode::to_lower("ÀB İ"), "àb i̇");
  EXPECT_EQ(unicode::trim("\u00a0\u3000 a b\u2003\n"), "a b");
  // The stray byte ff gives one replacement character, and the cut-off sequence e2 82 gives one
  // for both its bytes. The z after it is kept.
  EXPECT_EQ(unicode::lossy("a\xff\xe2\x82z"), "a\uFFFD\uFFFDz");
  EXPECT_EQ(unicode::count_code_points("a😀é"), 3u);
}

// ASCII lower-casing changes 'A' to 'Z' only, eight bytes at a time and in the tail alike: the
// neighbours of the letters and bytes beyond ASCII (whose low seven bits may spell a letter)
// stay.
TEST(Unicode, AsciiLowerChangesOnlyTheCapitalLetters) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string expected = all;
  for (char& c : expected)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Starting at 0 to 8 puts every byte value at different places within a block. Length 63 is
  // seven blocks and a tail of seven bytes.
  for (size_t from = 0; from < 9; ++from)
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63}, all.size() - from})
      EXPECT_EQ(unicode::ascii_lower(std::string_view(all).substr(from, n)), expected.substr(from, n))
          << from << " " << n;
  EXPECT_EQ(unicode::ascii_lower("Invoice TOTAL @[`{ \xc1\xda"), "invoice total @[`{ \xc1\xda");
}

TEST(AsciiLowerInto, LowerCasesAsciiAndRefusesTheRest) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"AZ@[`{az", "az@[`{az"},  // the bytes around the letters stay
      {"Invoice NO. 0815, DUE", "invoice no. 0815, due"},
      {std::string(23, 'Q') + "\x7F", std::string(23, 'q') + "\x7F"},
      {"ABCDEFGH\xC3\x84", std::nullopt},  // beyond ASCII in the tail
      {"\xC3\x84"
       "BCDEFGHIJ",
       std::nullopt},  // ...and in a block of eight
  };
  // The buffer is reused and starts out filled, so a result that was appended, or that left an old
  // tail behind, would show. After a refusal its content is not checked.
  std::string out = "left from before, and longer than some";
  for (const auto& c : cases) {
    bool ascii = unicode::ascii_lower_into(c.in, out);
    EXPECT_EQ(ascii, c.out.has_value()) << c.in;
    if (c.out && ascii) {
      EXPECT_EQ(out, *c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace tavrine
