/*
 * Checks how recognised text regions are put into reading order and turned into blocks, plain text
 * and Markdown. Small builders make regions from positions given as fractions of the image, and
 * tables pair them with the expected texts. The tests go from the whole order down to the parts it
 * rests on, which are the cuts at empty bands, the gap search, the sparseness test and the median
 * height, and then on to the text made from the ordered blocks. Most cases sit just beside a
 * threshold, so a small change to a coordinate can turn a case into a different one.
 */
#include "engine/text/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

// A recognised line; rectangles are fractions of the image, default line height 0.02.
TextRegion line(std::string text, float x, float y, float w = 0.3f, float h = 0.02f) {
  // The rectangle is x, y, width, height, with y growing downwards. Confidence is 1, so only tests
  // that build a region by hand exercise other values.
  return TextRegion{std::move(text), 1.0f, {x, y, w, h}};
}

// Lines one under the other, `pitch` apart, all starting at x.
std::vector<TextRegion> stack(std::vector<std::string> texts, float y = 0.1f, float x = 0.1f, float w = 0.8f,
                              float h = 0.02f, float pitch = 0.025f) {
  // With the default pitch of 0.025 and height of 0.02, neighbours are 0.005 apart, a quarter of a
  // line, which is close enough to stay in one paragraph.
  std::vector<TextRegion> out;
  for (auto& t : texts) {
    out.push_back(line(std::move(t), x, y, w, h));
    y += pitch;
  }
  return out;
}

template <class... Parts>
std::vector<TextRegion> concat(Parts... parts) {
  // The fold over the comma operator appends the parts from left to right, so the input order is
  // the argument order.
  std::vector<TextRegion> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

std::vector<std::string> texts(const std::vector<TextRegion>& regions) {
  std::vector<std::string> out;
  for (const auto& r : regions) out.push_back(r.text);
  return out;
}

// Two columns of three lines; the right column starts `gutter` after the left one ends and sits half a
// line pitch lower, so no line lines up across the gutter and no horizontal band is empty.
std::vector<TextRegion> two_columns(float gutter, float y = 0.1f) {
  // The left column runs from 0.1 to 0.4. L1 spans 0.1 to 0.12, R1 0.115 to 0.135 and L2 starts at
  // 0.13, so the lines overlap in height all the way down. The input is already in row order, so a
  // result by column can only come from a cut at the gutter.
  float right = 0.4f + gutter;
  return {line("L1", 0.1f, y),           line("R1", right, y + 0.015f), line("L2", 0.1f, y + 0.03f),
          line("R2", right, y + 0.045f), line("L3", 0.1f, y + 0.06f),   line("R3", right, y + 0.075f)};
}

const std::vector<std::string> kByColumn = {"L1", "L2", "L3", "R1", "R2", "R3"};
const std::vector<std::string> kByRow = {"L1", "R1", "L2", "R2", "L3", "R3"};

// Regions without a positive width and height, or with nothing but whitespace in them, are
// dropped. No-break and ideographic spaces count as whitespace.
TEST(LayoutOrder, ReadsPagesInOrder) {
  // Two sides are read as rows when enough of their lines sit level. Three of four (0.75) is
  // enough for a form, two of three (0.67) is not, and then the sides are read as columns.
  struct Case {
    const char* name;
    // In the case that checks every member, A, B and C have their centres at 0.11, 0.115 and 0.12.
    // C is a quarter of a line height from B but half of one from A, so it opens a row of its own
    // and is read last in spite of its smaller x.
    std::vector<TextRegion> regions;
    // Overlap is judged on the x axis: "left" ends at 0.55 and "right" starts at 0.5, so they
    // become two rows and the higher one comes first, though it lies further right.
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", {}, {}},
      {"nothing kept",
       {line("zero width", 0.1f, 0.1f, 0.0f), line("negative height", 0.1f, 0.2f, 0.3f, -0.02f),
        line("nan height", 0.1f, 0.3f, 0.3f, NAN), line(" \t\u00A0\u3000", 0.1f, 0.4f), line("", 0.1f, 0.5f)},
       {}},
      {"dropped regions leave the rest", {line("  ", 0.1f, 0.1f), line("kept", 0.1f, 0.2f)}, {"kept"}},
      {"two columns read one after the other", two_columns(0.1f), kByColumn},
      {"heading above two columns",
       concat(std::vector{line("Title", 0.1f, 0.05f, 0.8f, 0.04f)}, two_columns(0.1f, 0.2f)),
       {"Title", "L1", "L2", "L3", "R1", "R2", "R3"}},
      {"form: labels beside their values",
       {line("Name", 0.05f, 0.1f, 0.2f), line("Age", 0.05f, 0.13f, 0.2f), line("City", 0.05f, 0.16f, 0.2f),
        line("Ada", 0.5f, 0.1f), line("36", 0.5f, 0.13f), line("Paris", 0.5f, 0.16f)},
       {"Name", "Ada", "Age", "36", "City", "Paris"}},
      {"form: 3 of 4 values aligned is still rows",
       {line("Name", 0.05f, 0.1f, 0.2f), line("Age", 0.05f, 0.13f, 0.2f), line("City", 0.05f, 0.16f, 0.2f),
        line("Zip", 0.05f, 0.19f, 0.2f), line("Ada", 0.5f, 0.1f), line("36", 0.5f, 0.13f), line("Paris", 0.5f, 0.16f),
        line("75001", 0.5f, 0.205f)},
       {"Name", "Ada", "Age", "36", "City", "Paris", "Zip", "75001"}},
      {"form: 2 of 3 values aligned is columns",
       {line("Name", 0.05f, 0.1f, 0.2f), line("Age", 0.05f, 0.13f, 0.2f), line("City", 0.05f, 0.16f, 0.2f),
        line("Ada", 0.5f, 0.1f), line("36", 0.5f, 0.13f), line("Paris", 0.5f, 0.175f)},
       {"Name", "Age", "City", "Ada", "36", "Paris"}},
      // Both sides sparse while a row cut is possible: scattered labels are read top to bottom.
      {"sparse labels read by rows",
       {line("L1", 0.1f, 0.1f, 0.2f), line("L2", 0.1f, 0.3f, 0.2f), line("L3", 0.1f, 0.5f, 0.2f),
        line("R1", 0.6f, 0.2f, 0.2f), line("R2", 0.6f, 0.4f, 0.2f), line("R3", 0.6f, 0.6f, 0.2f)},
       {"L1", "R1", "L2", "R2", "L3", "R3"}},
      // Sparse sides do not block a column cut when no row cut is possible.
      {"sparse lines beside a tall region",
       {line("L1", 0.1f, 0.1f), line("L2", 0.1f, 0.2f), line("L3", 0.1f, 0.3f), line("R", 0.6f, 0.11f, 0.3f, 0.22f)},
       {"L1", "L2", "L3", "R"}},
      {"equal positions keep input order",
       {line("b", 0.1f, 0.2f), line("a1", 0.1f, 0.1f), line("a2", 0.1f, 0.1f)},
       {"a1", "a2", "b"}},
      {"beside on one row, sorted by x",
       {line("right", 0.5f, 0.1f, 0.2f), line("left", 0.1f, 0.101f)},
       {"left", "right"}},
      {"overlapping boxes never share a row",
       {line("right", 0.5f, 0.1f, 0.2f), line("left", 0.1f, 0.101f, 0.45f)},
       {"right", "left"}},
      // C touches A but its centre is too far from A's, though close to B's: a row takes a region only
      // when it sits beside every member.
      {"a row checks every member",
       {line("C", 0.0f, 0.11f), line("B", 0.6f, 0.105f), line("A", 0.3f, 0.1f)},
       {"A", "B", "C"}},
  };
  for (auto& c : cases) EXPECT_EQ(texts(layout::order(c.regions, 1.0f)), c.expected) << c.name;
}

TEST(LayoutOrder, KeepsRegionsUnchanged) {
  // Blank text is recognised without trimming what is kept: the padding, the low confidence and
  // the rectangle have to come back exactly as they went in.
  TextRegion r{"  padded text\t", 0.25f, {0.1f, 0.2f, 0.3f, 0.04f}};
  EXPECT_EQ(layout::order({r}, 1.0f), std::vector{r});
}

TEST(LayoutOrder, AspectRatioScalesColumnGaps) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float gutter;
    // Scales horizontal distances so that they compare with line heights. A gutter of 0.05 beside
    // lines of 0.02 is 2.5 line heights at ratio 1, against 1 line height for a gutter of 0.02,
    // which is too narrow for a cut.
    float aspect;
    // Infinity is tested with the narrow gutter, since a ratio taken literally would cut there.
    // The ratio 1e-40 is positive and finite, so it is used as it is and shrinks even the wide
    // gutter to almost nothing.
    bool columns;
  } cases[] = {
      // 0.02 of the width with 0.02-high lines scores 0.67 on a square image, 1.33 at 2:1.
      {0.02f, 1.0f, false},
      {0.02f, 2.0f, true},
      {0.05f, 1.0f, true},
      // Unusable ratios read as 1.
      {0.05f, 0.0f, true},
      {0.05f, -2.0f, true},
      {0.05f, NAN, true},
      {0.02f, inf, false},
      // A subnormal ratio is still a ratio.
      {0.05f, 1e-40f, false},
  };
  for (const auto& c : cases) {
    // Without a column cut the staggered lines fall back to top-to-bottom order, which is L1, R1,
    // L2 and so on.
    EXPECT_EQ(texts(layout::order(two_columns(c.gutter), c.aspect)), c.columns ? kByColumn : kByRow)
        << "gutter " << c.gutter << " aspect " << c.aspect;
  }
}

TEST(LayoutOrder, RowCutNeedsBandOfOnePointTwoLineHeights) {
  // One sixteenth is exact in binary, so the height adds no rounding of its own to a comparison
  // that lies right on the limit.
  const float h = 0.0625f;
  auto pair = [&](float band) {
    return std::vector{line("top", 0.1f, 0.0f, 0.5f, h), line("bottom", 0.1f, h + band, 0.5f, h)};
  };
  // 0.075 / 0.0625 is 1.2, and the limit itself still cuts. 0.07 is 1.12 line heights and leaves
  // one leaf.
  EXPECT_EQ(layout::leaves(pair(0.075f), 1.0f).size(), 2u);  // exactly 1.2 line heights
  EXPECT_EQ(layout::leaves(pair(0.07f), 1.0f).size(), 1u);
}

TEST(LayoutOrder, StopsCuttingAfterThirteenLevels) {
  // Equal bands: every cut takes the topmost one and splits off a single line.
  std::vector<TextRegion> regions;
  // Sixteen lines of height 1/64 at steps of 1/16 leave bands of 3/64, three line heights each.
  // These numbers are exact in binary, so the bands really tie. Adding the lines from the bottom
  // up means that the right order cannot come from the input.
  for (int i = 15; i >= 0; --i) regions.push_back(line(std::to_string(i), 0.1f, i * 0.0625f, 0.5f, 0.015625f));
  auto leaves = layout::leaves(regions, 1.0f);
  ASSERT_EQ(leaves.size(), 14u);
  // The uncut leaf is still sorted: its lines went in as 15, 14, 13.
  EXPECT_EQ(texts(leaves.back()), (std::vector<std::string>{"13", "14", "15"}));
  EXPECT_EQ(texts(layout::order(regions, 1.0f)).front(), "0");
}

TEST(LayoutOrder, LargestGapMeasuresFromTheReach) {
  // The second interval lies inside the first, so the first band starts at 0.5, not 0.25; equal
  // bands keep the first.
  std::vector<TextRegion> regions = {line("a", 0.0f, 0.0f, 0.5f, 0.5f), line("b", 0.125f, 0.125f, 0.125f, 0.125f),
                                     line("c", 0.875f, 0.875f, 0.125f, 0.125f),
                                     line("d", 0.625f, 0.625f, 0.125f, 0.125f)};
  // Each box has the same position and size on both axes, so one expected gap serves for both. The
  // band from 0.5 to 0.625 is 0.125 wide with its middle at 0.5625, and the equal band from 0.75
  // to 0.875 loses as the later one.
  for (auto axis : {layout::Axis::Horizontal, layout::Axis::Vertical}) {
    EXPECT_EQ(layout::largest_gap(regions, axis), (layout::Gap{0.125f, 0.5625f}));
  }
  // a starts at 0.5, exactly where b ends. A gap of zero width is no gap, so the result is empty,
  // not a gap of size 0.
  std::vector<TextRegion> touching = {line("a", 0.5f, 0.1f, 0.5f), line("b", 0.0f, 0.1f, 0.5f)};
  EXPECT_EQ(layout::largest_gap(touching, layout::Axis::Horizontal), std::nullopt);
}

TEST(LayoutOrder, SparseAndMedian) {
  // A tall region spans the others: gaps are measured between neighbours only (0 and 0.38 here).
  std::vector<TextRegion> spanned = {line("tall", 0.1f, 0.0f, 0.3f, 1.0f), line("a", 0.1f, 0.1f),
                                     line("b", 0.1f, 0.5f)};
  // Measured from the furthest reach, the tall region would hide both gaps. Between neighbours,
  // 0.38 is 19 line heights.
  EXPECT_TRUE(layout::sparse(spanned, 0.02f));
  // The stacked lines are 0.005 apart. With the far line added the gaps are 0.005, 0.005 and 0.33,
  // and the middle one is still small.
  EXPECT_FALSE(layout::sparse(stack({"a", "b", "c"}), 0.02f));
  // The median of the gaps decides, not the widest one.
  EXPECT_FALSE(layout::sparse(concat(stack({"a", "b", "c"}), std::vector{line("far", 0.1f, 0.5f)}), 0.02f));
  // A single line has no gap to measure and counts as sparse.
  EXPECT_TRUE(layout::sparse(stack({"a"}), 0.02f));

  std::vector<TextRegion> four = {line("", 0, 0, 1, 0.1f), line("", 0, 0, 1, 0.4f), line("", 0, 0, 1, 0.3f),
                                  line("", 0, 0, 1, 0.2f)};
  // Sorted, the heights are 0.1, 0.2, 0.3 and 0.4. The third is taken as it stands, not the mean
  // of the middle two, so the median is a height that really occurs.
  EXPECT_EQ(layout::median_height(four), 0.3f);  // the upper middle of an even count
}

TEST(LayoutOrder, SurvivesNonFiniteCoordinates) {
  const float inf = std::numeric_limits<float>::infinity();
  // The heights are all positive and finite, so none of these regions may be dropped for its
  // position. NaN compares false with everything, which would break a sort that relied on a plain
  // "less than".
  std::vector<TextRegion> regions = {line("a", NAN, 0.1f),  line("b", 0.1f, NAN),      line("c", -inf, 0.2f, inf),
                                     line("d", 0.5f, 0.3f), line("e", NAN, NAN, 0.3f), line("f", 0.1f, -inf)};
  auto out = texts(layout::order(regions, 1.0f));
  // Sorted because no reading order is expected for such positions. The check is that each region
  // comes out once.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// ---- Blocks, plain text and Markdown ----

const std::string kLong = "The quick brown fox jumps over the lazy";  // 39 characters
// One character below the 38 from which a line can run on into the next. The cut falls inside
// "lazy", so a wrong join would be easy to see in the output.
const std::string kShort37 = "The quick brown fox jumps over the la";

// Five small lines far below, so that taller lines above stand out against the block unit.
std::vector<TextRegion> small_print() { return stack({"a", "b", "c", "d", "e"}, 0.6f, 0.1f, 0.3f); }

// Each set of regions is rendered twice. The plain text fixes where lines are joined and where
// paragraphs break, and the Markdown adds list signs and heading prefixes to the same blocks.
TEST(LayoutText, PlainAndMarkdown) {
  const std::string seventeen =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
      "seventeen";
  // Dropping the last word gives the longest text that still counts as a heading, so the two cases
  // differ by one word.
  const std::string sixteen = seventeen.substr(0, seventeen.rfind(' '));
  // A line runs on into the next only if it has at least 38 characters and reaches near the right
  // edge of its block. Characters are counted as code points, so accented letters do not make a
  // line longer. A trailing hyphen is removed when the next line starts with a lowercase letter:
  // "informa-" and "tion" give "information".
  struct Case {
    const char* name;
    // A heading has to be tall against the median height of all regions. One line of 0.04 above
    // five of 0.02 is twice the unit, while the same line alone is its own median and stays plain.
    // With four tall lines the median of nine is still 0.02, so it is their number that rules out
    // the heading, not their height.
    std::vector<TextRegion> regions;
    std::string plain;
    // Bullet signs become "- " and numbers are left as they are. An item followed by an indented
    // line without a sign is not rendered as a list, so its bullet stays. A heading of several
    // lines gets a single "## " before the first.
    std::string markdown;
  } cases[] = {
      {"no regions", {}, "", ""},
      {"no region with a height", {line("text", 0.1f, 0.1f, 0.5f, 0.0f)}, "", ""},
      {"cells of one row",
       {line("Name", 0.1f, 0.1f, 0.15f), line(" Qty ", 0.4f, 0.1f, 0.1f), line("Price", 0.7f, 0.1f, 0.15f)},
       "Name\tQty\tPrice",
       "Name\tQty\tPrice"},
      {"a row of cells ends its line",
       {line("Description of the ordered item", 0.1f, 0.1f, 0.5f), line("Quantity in stock", 0.65f, 0.1f, 0.25f),
        line("Blue ceramic coffee mug, large size", 0.1f, 0.125f, 0.5f), line("12", 0.65f, 0.125f, 0.05f)},
       "Description of the ordered item\tQuantity in stock\nBlue ceramic coffee mug, large size\t12",
       "Description of the ordered item\tQuantity in stock\nBlue ceramic coffee mug, large size\t12"},
      {"wrapped lines", stack({kLong, "dog and runs away."}), kLong + " dog and runs away.",
       kLong + " dog and runs away."},
      {"37 characters end the line", stack({kShort37, "zy dog."}), kShort37 + "\nzy dog.", kShort37 + "\nzy dog."},
      {"characters are counted, not bytes", stack({"Première ligne déjà trop courte ici.", "Suite."}),
       "Première ligne déjà trop courte ici.\nSuite.", "Première ligne déjà trop courte ici.\nSuite."},
      {"38 accented characters wrap", stack({"Crème brûlée était très délicieuse ici", "et là."}),
       "Crème brûlée était très délicieuse ici et là.", "Crème brûlée était très délicieuse ici et là."},
      {"a line short of the right edge ends",
       {line(kLong, 0.1f, 0.1f, 0.5f), line("dog.", 0.1f, 0.125f, 0.8f)},
       kLong + "\ndog.",
       kLong + "\ndog."},
      {"hyphenated word mended", stack({"A longer sentence that ends with informa-", "tion is here"}),
       "A longer sentence that ends with information is here", "A longer sentence that ends with information is here"},
      {"hyphen kept before a capital", stack({"A longer sentence that ends with informa-", "Tion is here"}),
       "A longer sentence that ends with informa- Tion is here",
       "A longer sentence that ends with informa- Tion is here"},
      {"hyphen mended before any lowercase letter",
       stack({"This sentence is long enough to end in ge-", "ölt and more."}),
       "This sentence is long enough to end in geölt and more.",
       "This sentence is long enough to end in geölt and more."},
      {"bullet list", stack({"• one", "• two"}), "• one\n• two", "- one\n- two"},
      {"numbered list", stack({"1. one", "2. two"}), "1. one\n2. two", "1. one\n2. two"},
      {"list signs", stack({" ☑ done ", "* foo", "–\u00A0 dash", "12) twelve"}),
       "☑ done\n* foo\n–\u00A0 dash\n12) twelve", "- done\n- foo\n- dash\n12) twelve"},
      {"list items stay together across a gap", stack({"• one", "• two"}, 0.1f, 0.1f, 0.8f, 0.02f, 0.041f),
       "• one\n• two", "- one\n- two"},
      {"indented line stays with its item",
       {line("• Buy milk", 0.1f, 0.1f, 0.8f), line("and bread", 0.13f, 0.125f, 0.77f)},
       "• Buy milk\nand bread",
       "• Buy milk\nand bread"},
      {"unindented line after an item starts a paragraph", stack({"• Buy milk", "Then go home"}),
       "• Buy milk\n\nThen go home", "- Buy milk\n\nThen go home"},
      {"list item after a paragraph line starts a list",
       stack({"Shopping list for the whole weekend:", "• milk", "• eggs"}),
       "Shopping list for the whole weekend:\n\n• milk\n• eggs",
       "Shopping list for the whole weekend:\n\n- milk\n- eggs"},
      {"heading above a paragraph",
       concat(
           std::vector{line("Quarterly report", 0.1f, 0.05f, 0.4f, 0.04f)},
           stack({"The meeting covered budgets and timelines", "for the coming year and agreed on the new", "plan."})),
       "Quarterly report\n\nThe meeting covered budgets and timelines for the coming year and agreed on the "
       "new "
       "plan.",
       "## Quarterly report\n\nThe meeting covered budgets and timelines for the coming year and agreed on "
       "the "
       "new plan."},
      {"a three-line heading has one prefix",
       concat(stack({"Alpha", "Beta", "Gamma"}, 0.05f, 0.1f, 0.3f, 0.04f, 0.05f), small_print()),
       "Alpha\nBeta\nGamma\n\na\nb\nc\nd\ne", "## Alpha\nBeta\nGamma\n\na\nb\nc\nd\ne"},
      {"four tall lines are a paragraph",
       concat(stack({"Alpha", "Beta", "Gamma", "Delta"}, 0.05f, 0.1f, 0.3f, 0.04f, 0.05f), small_print()),
       "Alpha\nBeta\nGamma\nDelta\n\na\nb\nc\nd\ne", "Alpha\nBeta\nGamma\nDelta\n\na\nb\nc\nd\ne"},
      {"sixteen words can be a heading", concat(std::vector{line(sixteen, 0.1f, 0.1f, 0.8f, 0.04f)}, small_print()),
       sixteen + "\n\na\nb\nc\nd\ne", "## " + sixteen + "\n\na\nb\nc\nd\ne"},
      {"seventeen words are not", concat(std::vector{line(seventeen, 0.1f, 0.1f, 0.8f, 0.04f)}, small_print()),
       seventeen + "\n\na\nb\nc\nd\ne", seventeen + "\n\na\nb\nc\nd\ne"},
      {"a lone tall line is its own unit", {line("Title", 0.1f, 0.1f, 0.3f, 0.04f)}, "Title", "Title"},
      // Regions the reading order drops still set the block unit.
      {"dropped regions count for the unit",
       {line("Title", 0.1f, 0.1f, 0.3f, 0.04f), line(" ", 0.1f, 0.3f), line("\t", 0.1f, 0.4f),
        line("no width", 0.1f, 0.5f, 0.0f)},
       "Title",
       "## Title"},
      {"a gap of one line height starts a paragraph", stack({kLong, "dog runs."}, 0.1f, 0.1f, 0.8f, 0.02f, 0.04f),
       kLong + "\n\ndog runs.", kLong + "\n\ndog runs."},
      {"a short line ends its paragraph",
       {line(kLong, 0.1f, 0.1f, 0.8f), line("dog and runs away.", 0.1f, 0.125f, 0.3f),
        line("A new paragraph starts here.", 0.1f, 0.15f, 0.8f)},
       kLong + " dog and runs away.\n\nA new paragraph starts here.",
       kLong + " dog and runs away.\n\nA new paragraph starts here."},
      {"columns are separate blocks", two_columns(0.1f), "L1\nL2\nL3\n\nR1\nR2\nR3", "L1\nL2\nL3\n\nR1\nR2\nR3"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(layout::to_plain(c.regions, 1.0f), c.plain) << c.name;
    EXPECT_EQ(layout::to_markdown(c.regions, 1.0f), c.markdown) << c.name;
  }
}

TEST(LayoutText, RowBecomesOneLine) {
  // Qty comes first and sits 0.002 lower than Name, so the row has to be found from the positions
  // and sorted by x. Both texts are padded on the side where the tab will go.
  std::vector<TextRegion> regions = {
      {" Qty", 1.5f, {0.4f, 0.102f, 0.1f, 0.024f}},
      {"Name ", 0.9f, {0.1f, 0.1f, 0.15f, 0.02f}},
      {"Alone", 0.5f, {0.1f, 0.2f, 0.3f, 0.02f}},
  };
  auto blocks = layout::blocks(regions, 1.0f);
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].lines.size(), 1u);
  const TextRegion& row = blocks[0].lines[0];
  EXPECT_EQ(row.text, "Name\tQty");
  // The row takes the lowest confidence among its cells, here 0.9 from Name.
  EXPECT_EQ(row.confidence, 0.9f);
  EXPECT_EQ(row.rect[0], 0.1f);
  EXPECT_EQ(row.rect[1], 0.1f);
  // The row's box covers both cells, from 0.1 to 0.5 across and from 0.1 to 0.126 down. The sums
  // are written out because the comparison is exact and has to include the same float rounding.
  EXPECT_EQ(row.rect[2], (0.4f + 0.1f) - 0.1f);
  EXPECT_EQ(row.rect[3], (0.102f + 0.024f) - 0.1f);
  // Nothing is merged here, so text, rectangle and confidence are compared as a whole with the
  // input.
  EXPECT_EQ(blocks[1].lines[0], regions[2]);  // a lone region stays as it came

  // Confidence is capped at 1.
  auto capped = layout::blocks({{"a", 1.5f, {0.1f, 0.1f, 0.1f, 0.02f}}, {"b", 1.2f, {0.5f, 0.1f, 0.1f, 0.02f}}}, 1.0f);
  // Both cells must be in one block, or reading its first line would not test the merged
  // confidence. The lower of 1.5 and 1.2 is still above 1, so the cap is what gives the result.
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].lines[0].confidence, 1.0f);
}

TEST(LayoutText, BulletsAndNumbers) {
  struct Case {
    const char* text;
    // A list sign needs whitespace after it, which tells "- 5 degrees" from "-5 degrees". A sign
    // alone is no item, but a sign and a space are. Whitespace before the sign is ignored, and
    // numbered items count as bullets too.
    bool bullet;
    // Stricter than the bullet test: one to three ASCII digits at the very start, then "." or ")",
    // then a plain space and at least one more character. So "3. " fails and "3.  " with two
    // spaces passes, while a leading space or a tab after the dot fails.
    bool numbered;
  } cases[] = {
      {"• one", true, false},       {" \u2003• one", true, false}, {"•\u00A0one", true, false},
      {"•one", false, false},       {"•", false, false},           {"• ", true, false},
      {"- 5 degrees", true, false}, {"-5 degrees", false, false},  {"*\tstar", true, false},
      {"✔ ok", true, false},        {"+ plus", false, false},      {"", false, false},
      {"1. one", true, true},       {"12) x", true, true},         {"123. x", true, true},
      {"1234. x", false, false},    {"1.5 kg", false, false},      {"3. ", false, false},
      {"3.  ", true, true},         {" 1. x", true, false},        {"1.\tx", false, false},
      {"1) ", false, false},        {"a. x", false, false},        {"١. x", false, false},
  };
  for (const auto& c : cases) {
    // Both functions get the same raw text, because " 1. x" gives different answers: the bullet
    // test looks past the leading space and the number test does not.
    EXPECT_EQ(layout::is_bullet(c.text), c.bullet) << c.text;
    EXPECT_EQ(layout::is_numbered(c.text), c.numbered) << c.text;
  }
}

}  // namespace
}  // namespace tavrine
