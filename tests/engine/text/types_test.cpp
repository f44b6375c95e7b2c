/*
 * Checks the JSON forms of the engine's records and worker messages against literal text: what
 * to_json writes, what read_text and read take back, and how their errors are worded and placed. A
 * large part compares three ways to read a column of text regions: the general reader,
 * read_stored_regions, which takes one exact written form and otherwise answers nothing, and
 * read_marked_regions, which reads the regions that hold given byte offsets.
 * expect_same_as_general ties the three together and is fed first hand-written columns, then
 * randomly damaged ones. The tests share constants and helpers but no changing state, so their
 * order does not matter.
 */
#include "engine/text/types.hpp"

#include <bit>
#include <cmath>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;

// Compared byte for byte with the writer's output, so key order, null for no folder and [] for no
// languages are all part of the check.
constexpr const char* kDefaultSettings =
    "{\"version\":2,\"automatic_updates\":true,\"theme\":\"system\",\"accent\":\"graphite\","
    "\"surface\":\"standard\",\"paused\":false,\"battery_saver\":true,\"cache_mb\":512,"
    "\"shortcut\":\"Option+Shift+Space\",\"capture_shortcut\":\"Option+Shift+2\",\"capture_folder\":null,"
    "\"copy_on_capture\":true,\"capture_tool\":\"rectangle\",\"launch_at_login\":false,\"onboarded\":false,"
    "\"ocr_languages\":[],\"usage_pings\":true}";

// Members without the outer braces, so a test can put other members before or after them. Every
// value differs from the default (cache_mb is 64 here and 512 there, paused true here and false
// there), so a reader that fell back to defaults would show.
constexpr const char* kRequired =
    "\"paused\":true,\"battery_saver\":false,\"cache_mb\":64,\"shortcut\":\"Control+Space\","
    "\"launch_at_login\":true";

TEST(Settings, DefaultRecordIsWrittenInDeclaredOrder) {
  EXPECT_EQ(to_json(Settings::defaults()), kDefaultSettings);
  EXPECT_EQ(ASSERT_OK(read_text<Settings>(kDefaultSettings)), Settings::defaults());
}

// What an absent key reads as is not always the default: version is 2 in the default record but 0
// when absent, and automatic_updates goes from true to false. The two sets of values have to be
// kept apart when either changes.
TEST(Settings, AbsentKeysTakeTheirReadValues) {
  Settings s = ASSERT_OK(read_text<Settings>(std::string("{") + kRequired + "}"));
  EXPECT_EQ(s.version, 0u);
  EXPECT_FALSE(s.automatic_updates);
  EXPECT_EQ(s.theme, ThemePreference::System);
  EXPECT_EQ(s.accent, "graphite");
  EXPECT_EQ(s.surface, "standard");
  EXPECT_EQ(s.capture_shortcut, "Option+Shift+2");
  EXPECT_EQ(s.capture_folder, std::nullopt);
  EXPECT_TRUE(s.copy_on_capture);
  EXPECT_EQ(s.capture_tool, "rectangle");
  EXPECT_FALSE(s.onboarded);
  EXPECT_TRUE(s.ocr_languages.empty());
  EXPECT_TRUE(s.usage_pings);
  EXPECT_TRUE(s.paused);
  EXPECT_FALSE(s.battery_saver);
  EXPECT_EQ(s.cache_mb, 64u);
  EXPECT_EQ(s.shortcut, "Control+Space");
  EXPECT_TRUE(s.launch_at_login);
}

TEST(Settings, ReaderFaults) {
  std::string req = kRequired;
  struct Case {
    std::string text;
    // Left empty where the text must be refused but the wording is not pinned, as for the negative
    // cache_mb.
    std::string error;
  } cases[] = {
      {"{\"paused\":true,\"battery_saver\":false,\"shortcut\":\"x\",\"launch_at_login\":true}",
       "missing field `cache_mb` at line 1 column 75"},
      {"{}", "missing field `paused` at line 1 column 2"},
      {"{" + req + ",\"theme\":\"dark\",\n\"theme\":\"light\"}", "duplicate field `theme` at line 2 column 7"},
      {"{" + req + ",\"theme\":\"sepia\"}",
       "unknown variant `sepia`, expected one of `light`, `dark`, `system` at line 1 column 116"},
      {"{" + req + ",\"theme\":null}", "invalid type: null, expected enum ThemePreference at line 1 column 113"},
      {"{" + req + ",\"cache_mb\":-1}", ""},
      {"[1]", "invalid type: sequence, expected struct Settings at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Settings>(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(err_text(r.error()), c.error) << c.text;
    }
  }
}

TEST(Settings, ExtraKeysAreSkippedAndNotWrittenBack) {
  Settings s = ASSERT_OK(read_text<Settings>(std::string("{\"extra\":{\"a\":[1]},") + kRequired +
                                             ",\"capture_folder\":null,\"extra2\":1}"));
  // One search covers both unknown keys, since "extra" is also the start of "extra2".
  EXPECT_EQ(to_json(s).find("extra"), std::string::npos);
  EXPECT_EQ(s.capture_folder, std::nullopt);
}

// A parsed value no longer knows where it stood in the text, so the message ends without a line
// and column. With paused present, the next required field in declared order is the one named.
TEST(Settings, ReadsFromParsedValueWithoutPosition) {
  auto v = ASSERT_OK(json::parse("{\"paused\":true}"));
  EXPECT_EQ(error_text(read<Settings>(v)), "missing field `battery_saver`");
}

// The array form goes by position: after is the fourth element, favorite the sixth, offset the
// eighth and limit the ninth, with null for absent options. All twelve places must be there, even
// when the tail is null, while the object form may leave optional keys out and carry unknown ones.
TEST(SearchRequest, ObjectAndArrayForms) {
  auto obj = ASSERT_OK(read_text<SearchRequest>(
      "{\"query\":\"cat\",\"mode\":\"all\",\"favorite\":false,\"offset\":0,\"limit\":50,\"after\":-5,\"x\":1}"));
  EXPECT_EQ(obj.after, -5);
  EXPECT_EQ(obj.folder, std::nullopt);
  auto arr = ASSERT_OK(read_text<SearchRequest>("[\"cat\",\"all\",null,-5,null,false,null,0,50,null,null,null]"));
  EXPECT_EQ(arr, obj);
  EXPECT_EQ(error_text(read_text<SearchRequest>("[\"cat\",\"all\"]")),
            "invalid length 2, expected struct SearchRequest with 12 elements at line 1 column 13");
}

// An integer must be written as one: 1e2 is refused although it equals 100. offset takes no
// negative number, and collection has the signed 64-bit range, so -9223372036854775808 reads while
// 9223372036854775808 is one too many.
TEST(SearchRequest, IntegerRulesAndRequiredOrder) {
  const std::string base = "\"query\":\"q\",\"mode\":\"all\",\"favorite\":true,";
  EXPECT_FALSE(read_text<SearchRequest>("{" + base + "\"offset\":0,\"limit\":1,\"after\":1.5}"));
  EXPECT_FALSE(read_text<SearchRequest>("{" + base + "\"offset\":0,\"limit\":1,\"after\":1e2}"));
  EXPECT_FALSE(read_text<SearchRequest>("{" + base + "\"offset\":-1,\"limit\":1}"));
  EXPECT_FALSE(read_text<SearchRequest>("{" + base + "\"offset\":0,\"limit\":1,\"collection\":9223372036854775808}"));
  EXPECT_TRUE(read_text<SearchRequest>("{" + base + "\"offset\":0,\"limit\":1,\"collection\":-9223372036854775808}"));
  // The missing field is chosen by declared order, not by the order of the input: query is named
  // though limit and offset came first, and below favorite is named before the absent offset. The
  // cut keeps the start of " at", which shows that a position follows, without pinning it.
  EXPECT_EQ(error_text(read_text<SearchRequest>("{\"limit\":1,\"offset\":1}")).substr(0, 23),
            "missing field `query` a");
  EXPECT_EQ(error_text(read_text<SearchRequest>("{\"query\":\"\",\"mode\":\"\",\"limit\":1}")).substr(0, 26),
            "missing field `favorite` a");
}

// Three or five numbers are refused rather than padded or cut. The last line leaves out confidence
// to show that it is required as well.
TEST(TextRegion, RectMustHoldFourNumbers) {
  EXPECT_TRUE(read_text<TextRegion>("{\"text\":\"a\",\"confidence\":1,\"rect\":[0,0,1,1]}"));
  EXPECT_FALSE(read_text<TextRegion>("{\"text\":\"a\",\"confidence\":1,\"rect\":[0,0,1]}"));
  EXPECT_FALSE(read_text<TextRegion>("{\"text\":\"a\",\"confidence\":1,\"rect\":[0,0,1,1,1]}"));
  EXPECT_FALSE(read_text<TextRegion>("{\"text\":\"a\",\"rect\":[0,0,1,1]}"));
}

// The stored-regions reader must read exactly what the general reader reads, float bits included,
// and leave to it everything that is not in the stored form.
// Reading only some regions must answer as reading them all and dropping the others, and refuse
// exactly what reading them all refuses.
bool odd_length(std::string_view text) { return text.size() % 2 == 1; }

// Every byte of the column marked: the marked reader reads every region of a column in the
// stored form as the stored-form reader does.
std::optional<std::vector<TextRegion>> read_all_marked(std::string_view text) {
  // A mark is a byte offset into the column, so listing 0 to size - 1 puts at least one mark in
  // each region.
  std::vector<size_t> every(text.size());
  for (size_t k = 0; k < every.size(); ++k) every[k] = k;
  return read_marked_regions(text, every, odd_length);
}

// stored_form says whether the fast readers should take the text. The filtered read must agree
// with the full one on that, even for columns whose regions are all filtered out.
void expect_same_as_general(std::string_view text, bool stored_form) {
  std::optional<std::vector<TextRegion>> fast = read_stored_regions(text);
  EXPECT_EQ(fast.has_value(), stored_form) << text;
  std::optional<std::vector<TextRegion>> some = read_stored_regions(text, odd_length);
  EXPECT_EQ(some.has_value(), stored_form) << text;
  // The marked reader turns down a column with a backslash anywhere in it, so the two are compared
  // where there is none. Both sides use the odd_length filter, which is why the comparison is with
  // some and not with fast.
  if (text.find('\\') == std::string_view::npos) {
    EXPECT_EQ(read_all_marked(text), some) << text;
  }
  // When the fast reader declines, there is nothing to compare: the general reader may then take
  // the text or report an error.
  if (!fast) return;
  std::vector<TextRegion> expected = *fast;
  std::erase_if(expected, [](const TextRegion& r) { return !odd_length(r.text); });
  EXPECT_EQ(*some, expected) << text;
  auto general = read_text<std::vector<TextRegion>>(text);
  ASSERT_TRUE(general) << text;
  ASSERT_EQ(fast->size(), general->size()) << text;
  for (size_t k = 0; k < fast->size(); ++k) {
    const TextRegion &a = (*fast)[k], &b = (*general)[k];
    EXPECT_EQ(a.text, b.text) << text;
    // Bits are compared because == calls 0 and -0 equal and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(a.confidence), std::bit_cast<uint32_t>(b.confidence)) << text;
    for (size_t j = 0; j < 4; ++j)
      EXPECT_EQ(std::bit_cast<uint32_t>(a.rect[j]), std::bit_cast<uint32_t>(b.rect[j])) << text;
  }
}

TEST(TextRegion, StoredFormReadsAsTheGeneralReaderReadsIt) {
  // These texts take 12, 14 and 0 bytes in UTF-8, all even, so the filtered read keeps none of
  // them. It must then answer with an empty list, not with nothing.
  std::vector<TextRegion> written = {{"Invoice 2024", 0.82101125f, {0.03f, 0.02f, 0.78000003f, 0.018f}},
                                     {"Gr\u00fc\u00dfe \u65e5\u672c", 1, {0, 1e-7f, 3.4028235e+38f, 0.5f}},
                                     {"", 0, {0, 0, 0, 0}}};
  expect_same_as_general(to_json(written), true);
  expect_same_as_general("[]", true);
  const char* region = R"({"text":"a","confidence":0.5,"rect":[0,0,1,1]})";
  struct Case {
    std::string text;
    // False does not mean bad JSON: a space after the opening bracket or another key order is
    // enough to leave the stored form.
    bool stored_form;
  };
  // How a number is rounded matters here. 1.0000000596046447753906251 lies just above the midpoint
  // between two floats: by way of a double it lands on the midpoint and becomes 1, while converted
  // straight to a float it becomes about 1.0000001. Size is judged by the double too: 1e39 is past
  // a float's range and still taken, 1e400 is refused.
  std::vector<Case> cases = {
      // Numbers in every form the grammar allows, converted as the general reader converts them.
      {R"([{"text":"a","confidence":-0,"rect":[-0.0,1E2,2e-3,16777217]}])", true},
      {R"([{"text":"a","confidence":9007199791611905,"rect":[-9223372036854775808,18446744073709551615,)"
       R"(99999999999999999999,1e39]}])",
       true},
      // Doubles that round to a float tie or just past it, the float range's ends, subnormals,
      // underflow, integers past 64 bits either way and past a float's 24 bits of precision.
      {R"([{"text":"a","confidence":1.00000005960464477539062,"rect":[1.0000000596046447753906251,)"
       R"(0.100000000000000005551115123125783,3.4028235677973366e38,3.4028234663852886e38]}])",
       true},
      {R"([{"text":"a","confidence":1.17549435e-38,"rect":[1.4e-45,7e-46,4.9e-324,-1e-320]}])", true},
      {R"([{"text":"a","confidence":-9223372036854775809,"rect":[-18446744073709551616,9223372036854775807,)"
       R"(9223372036854775808,16777217]}])",
       true},
      {R"([{"text":"a","confidence":-0.0e-0,"rect":[0e0,-0E+5,123456789012345678901234567890e-30,2.5E+38]}])", true},
      {R"([{"text":"a","confidence":1e400,"rect":[0,0,1,1]}])", false},  // out of range: an error
      {R"([{"text":"a","confidence":-1e309,"rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":0.5,"rect":[0,0,1,1e-400]}])", false},  // underflow: an error too
      {R"([{"text":"a","confidence":-,"rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":1e,"rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":+1,"rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":.5,"rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":01,"rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":1.,"rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":null,"rect":[0,0,1,1]}])", false},
      // Strings: escapes, control characters and invalid UTF-8 go to the general reader.
      {R"([{"text":"say \"hi\"","confidence":1,"rect":[0,0,1,1]}])", false},
      {"[{\"text\":\"tab\there\",\"confidence\":1,\"rect\":[0,0,1,1]}]", false},
      {"[{\"text\":\"\xC3\xA9t\xC3\xA9\",\"confidence\":1,\"rect\":[0,0,1,1]}]", true},
      {"[{\"text\":\"\xED\xA0\x80\",\"confidence\":1,\"rect\":[0,0,1,1]}]", false},
      {"[{\"text\":\"\xC3\",\"confidence\":1,\"rect\":[0,0,1,1]}]", false},
      // The same past the first eight bytes of a longer text, which are looked at eight at a time.
      {R"([{"text":"Invoice total \"due\" today","confidence":1,"rect":[0,0,1,1]}])", false},
      {"[{\"text\":\"Invoice total\x01 due today\",\"confidence\":1,\"rect\":[0,0,1,1]}]", false},
      {"[{\"text\":\"Invoice total \xC3\xA9t\xC3\xA9 due\",\"confidence\":1,\"rect\":[0,0,1,1]}]", true},
      {"[{\"text\":\"Invoice total due \xC3 today\",\"confidence\":1,\"rect\":[0,0,1,1]}]", false},
      {"[{\"text\":\"Invoice total due today\x7f\",\"confidence\":1,\"rect\":[0,0,1,1]}]", true},
      // Shapes other than the stored one.
      {std::string("[") + region + "," + region + "]", true},
      {std::string("[ ") + region + "]", false},
      {R"([{"confidence":0.5,"text":"a","rect":[0,0,1,1]}])", false},
      {R"([{"text":"a","confidence":0.5,"rect":[0,0,1,1],"extra":1}])", false},
      {R"([{"text":"a","confidence":0.5,"rect":[0,0,1]}])", false},
      {std::string("[") + region + "]x", false},
      {std::string("[") + region, false},
      {std::string("[") + region + ",]", false},
      {"", false},
  };
  for (const Case& c : cases) expect_same_as_general(c.text, c.stored_form);

  // Every damaged copy of a stored column that the reader still takes is what the general reader
  // makes of it.
  std::string stored = to_json(written);
  // A fixed seed makes each run try the same damage, so a failure can be repeated.
  uint64_t state = 7;
  for (int k = 0; k < 20000; ++k) {
    // Unsigned arithmetic wraps, which this generator relies on. The low bits of such a sequence
    // repeat after short periods, so the picks below shift them away.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::string damaged = stored;
    size_t at = (state >> 33) % damaged.size();
    // The 27 choices are the 26 bytes spelled out and the literal's closing zero byte, so a NUL is
    // tried as well.
    char byte = "0123456789.-+eE\",:[]{} a\x80\xC3"[(state >> 20) % 27];
    switch ((state >> 10) % 3) {
      case 0:
        damaged[at] = byte;
        break;
      case 1:
        damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      default:
        damaged.erase(at, 1);
    }
    // Damage can still leave a column in the stored form, for instance when one digit replaces
    // another, so the reader's own answer decides which check applies. If it declines, the
    // filtered read must decline too, even when the damage sits in a region the filter would drop.
    if (read_stored_regions(damaged))
      expect_same_as_general(damaged, true);
    else
      EXPECT_FALSE(read_stored_regions(damaged, odd_length)) << damaged;
  }
}

TEST(TextRegion, OnlyTheMarkedRegionsAreReadAndChecked) {
  std::vector<TextRegion> written = {{"Invoice 2024", 0.82101125f, {0.03f, 0.02f, 0.78f, 0.018f}},
                                     {"x]y}", 0.5f, {0, 0, 1, 1}},  // brackets inside a text
                                     {"Gr\u00fc\u00dfe", 1, {0, 1e-7f, 0.5f, 0.5f}},
                                     {"Total due", 0.9f, {0.1f, 0.2f, 0.3f, 0.4f}}};
  std::string stored = to_json(written);
  std::vector<size_t> starts;  // where each region's text begins
  for (size_t at = stored.find("{\"text\":\""); at != std::string::npos; at = stored.find("{\"text\":\"", at + 1))
    starts.push_back(at + 9);
  // The loops below index starts and written together, so the counts have to match first.
  ASSERT_EQ(starts.size(), written.size());
  auto all = [](std::string_view) { return true; };
  for (size_t k = 0; k < written.size(); ++k) {
    std::vector<size_t> marks = {starts[k]};
    EXPECT_EQ(read_marked_regions(stored, marks, all), std::vector<TextRegion>{written[k]}) << k;
    // The filter applies on top of the marks. The first two texts have 12 and 4 bytes and are
    // dropped; the other two have 7 and 9 and are kept.
    EXPECT_EQ(read_marked_regions(stored, marks, odd_length),
              odd_length(written[k].text) ? std::vector<TextRegion>{written[k]} : std::vector<TextRegion>{})
        << k;
  }
  // Two marks fall in the first region, which must still come back once.
  std::vector<size_t> first_and_last = {starts.front(), starts.front() + 3, starts.back()};
  EXPECT_EQ(read_marked_regions(stored, first_and_last, all),
            (std::vector<TextRegion>{written.front(), written.back()}));
  // No marks gives an empty list and not a refusal, whether the column holds regions or none.
  EXPECT_EQ(read_marked_regions(stored, {}, all), std::vector<TextRegion>{});
  EXPECT_EQ(read_marked_regions("[]", {}, all), std::vector<TextRegion>{});

  // A region that is not marked is passed over unchecked; a marked one that does not read, a
  // column out of shape, and any backslash leave the column to the general reader.
  std::string bad_number = stored;
  // The first "0.5" in the column is the second region's confidence, so that region alone is
  // damaged.
  bad_number.replace(bad_number.find("0.5"), 3, "0.5.5");
  // The damaged copy is two bytes longer before this point, so the offset falls on the quote that
  // opens the last text. That is still inside the region and must be enough to select it.
  std::vector<size_t> last = {starts.back() + 1};
  EXPECT_EQ(read_marked_regions(bad_number, last, all), std::vector<TextRegion>{written.back()});
  EXPECT_FALSE(read_marked_regions(bad_number, std::vector<size_t>{starts[1]}, all));
  // These have no closing bracket, a trailing space, a first region without its brace, and a
  // backslash. Each is refused even with no marks, so the column's shape is checked whatever is
  // selected.
  for (std::string broken : {stored.substr(0, stored.size() - 1), stored + " ", "[" + stored.substr(2),
                             std::string(R"([{"text":"say \"hi\"","confidence":1,"rect":[0,0,1,1]}])")}) {
    EXPECT_FALSE(read_marked_regions(broken, {}, all)) << broken;
  }
}

// An absent category reads as an empty string, while an absent embedding is an error: an empty one
// must not pass for a result.
TEST(Analysis, CategoryOptionalEmbeddingRequired) {
  auto a = ASSERT_OK(read_text<Analysis>("{\"width\":3,\"height\":4,\"regions\":[],\"embedding\":[0.5]}"));
  EXPECT_EQ(a.category, "");
  EXPECT_EQ(error_text(read_text<Analysis>("{\"width\":3,\"height\":4,\"regions\":[]}")),
            "missing field `embedding` at line 1 column 35");
}

TEST(WorkerMessages, RoundTripEveryVariant) {
  std::vector<WorkerRequest> all = {request::Image{"/a.png"},     request::PdfPage{"/b.pdf", 3, "/t/h-p3-full.jpg"},
                                    request::PdfPages{"/b.pdf"},  request::Text{"cat \"x\""},
                                    request::Ocr{"/c.png", true}, request::Warm{}};
  for (const auto& r : all) EXPECT_EQ(ASSERT_OK(read_text<WorkerRequest>(to_json(r))), r) << to_json(r);
  // A round trip would still succeed if writer and reader changed together, so one message is also
  // pinned as text, with its type first.
  EXPECT_EQ(to_json(WorkerRequest{request::PdfPage{"/b.pdf", 3, "/p"}}),
            "{\"type\":\"pdf_page\",\"path\":\"/b.pdf\",\"page\":3,\"preview\":\"/p\"}");
}

// The type may come after the fields it governs, so the reader cannot depend on seeing it first.
// An unknown type is reported at the end of its value, column 15, and not at the closing brace in
// column 16.
TEST(WorkerMessages, TagAnywhereAndFaults) {
  auto ocr = ASSERT_OK(read_text<WorkerRequest>("{\"path\":\"/x\",\"markdown\":false,\"type\":\"ocr\"}"));
  EXPECT_EQ(ocr, (WorkerRequest{request::Ocr{"/x", false}}));
  EXPECT_EQ(error_text(read_text<WorkerRequest>("{}")), "missing field `type` at line 1 column 2");
  EXPECT_EQ(error_text(read_text<WorkerRequest>("{\"type\":\"video\"}")),
            "unknown variant `video`, expected one of `image`, `pdf_page`, `pdf_pages`, `text`, `ocr`, `warm` "
            "at line 1 column 15");
  EXPECT_EQ(error_text(read_text<WorkerRequest>("{\"type\":\"pdf_page\",\"path\":\"/x\"}")).substr(0, 20),
            "missing field `page`");
}

// Absent parts read as empty but are written as null. error_kind is the exception: unset, it is
// left out of the text altogether.
TEST(WorkerMessages, ResponseWithOnlyError) {
  auto w = ASSERT_OK(read_text<WorkerResponse>("{\"error\":\"boom\",\"other\":[1]}"));
  EXPECT_EQ(w.error, "boom");
  EXPECT_FALSE(w.analysis || w.embedding || w.pages || w.text);
  EXPECT_EQ(to_json(w), "{\"analysis\":null,\"embedding\":null,\"pages\":null,\"error\":\"boom\",\"text\":null}");
}

// The kind is written last, after text. Unlike an unknown theme in Settings, an unknown kind is no
// error, so the message itself still gets through.
TEST(WorkerMessages, AFailuresKindTravelsByNameAndOnlyWhenItHasOne) {
  WorkerResponse w;
  w.error = "Image or query inference failed: No space left on device (os error 28)";
  w.error_kind = ErrorKind::NoSpace;
  std::string text = to_json(w);
  EXPECT_TRUE(text.ends_with(",\"text\":null,\"error_kind\":\"no_space\"}")) << text;
  EXPECT_EQ(ASSERT_OK(read_text<WorkerResponse>(text)), w);
  // A kind this build does not know, or none, reads as none.
  EXPECT_EQ(ASSERT_OK(read_text<WorkerResponse>("{\"error\":\"x\",\"error_kind\":\"sideways\"}")).error_kind,
            std::nullopt);
  EXPECT_EQ(ASSERT_OK(read_text<WorkerResponse>("{\"error\":\"x\",\"error_kind\":null}")).error_kind, std::nullopt);
}

// JSON has no way to write NaN or infinity, so both become null.
TEST(Writers, NonFiniteFloatsAreNull) {
  Status s;
  s.model_progress = NAN;
  s.message = "a\"b";
  EXPECT_EQ(to_json(s),
            "{\"indexed\":0,\"pending\":0,\"failed\":0,\"paused\":false,\"models_ready\":false,"
            "\"active\":false,\"message\":\"a\\\"b\",\"model_progress\":null}");
  SearchItem item;
  item.score = INFINITY;
  item.regions = {TextRegion{"x", 0.5f, {0.1f, 0.2f, 0.3f, 0.4f}}};
  std::string text = to_json(item);
  // Floats are written with the fewest digits that read back to the same float: 0.1f gives 0.1,
  // not the 0.10000000149011612 it would show as a double.
  EXPECT_NE(text.find("\"score\":null,\"regions\":[{\"text\":\"x\",\"confidence\":0.5,\"rect\":[0.1,0.2,0.3,0.4]}]"),
            std::string::npos);
  EXPECT_EQ(to_json(Folder{"/p", false}), "{\"path\":\"/p\",\"available\":false}");
  EXPECT_EQ(to_json(Collection{7, "n"}), "{\"id\":7,\"name\":\"n\"}");
}

}  // namespace
}  // namespace tavrine
