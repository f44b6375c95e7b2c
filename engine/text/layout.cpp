// Reading order and text layout of recognised lines. The thresholds below are tuned against 32-bit
// float arithmetic done in exactly this order, so every expression stays in float and keeps its
// grouping; the file is built without floating-point contraction.

#include "engine/text/layout.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/text/unicode.hpp"

namespace tavrine::layout {

namespace {

// A floor for heights and widths that serve as divisors or units, so that tiny values cannot blow
// up the ratios.
constexpr float kMinUnit = 0.0001f;
// Bounds the recursion of `xy_cut`: sets at depths 0 to 12 may be cut, and a set at depth 13
// becomes a leaf as it is.
constexpr uint32_t kMaxCutDepth = 12;

// ---- Float orders ----

// A key whose integer order is IEEE 754 totalOrder: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t total_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  // For a negative float the shift gives all ones, so the lower 31 bits flip and larger magnitudes
  // sort lower; positive floats keep their bits. -0 (0x80000000) becomes -1, just below +0 at 0.
  // The sorts need this because plain `<` is not a valid ordering once a NaN is present.
  return i ^ ((i >> 31) & 0x7fffffff);
}

bool total_less(float a, float b) { return total_key(a) < total_key(b); }

// Minimum and maximum where a NaN operand loses to the other one.
float nan_min(float a, float b) {
  // The result is NaN only when both operands are, so pairing a value with a constant such as
  // `kMinUnit` guarantees a number.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

float nan_max(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

float x_of(const TextRegion& r) { return r.rect[0]; }
float y_of(const TextRegion& r) { return r.rect[1]; }
float w_of(const TextRegion& r) { return r.rect[2]; }
float h_of(const TextRegion& r) { return r.rect[3]; }
float centre(const TextRegion& r) { return r.rect[1] + r.rect[3] * 0.5f; }

void sort_by_yx(std::vector<TextRegion>& regions) {
  std::stable_sort(regions.begin(), regions.end(), [](const TextRegion& a, const TextRegion& b) {
    // Tops are compared exactly, so two cells of one visual row whose tops differ slightly may
    // come out right before left; `rows` puts them in x order later.
    int32_t ay = total_key(y_of(a)), by = total_key(y_of(b));
    if (ay != by) return ay < by;
    return total_less(x_of(a), x_of(b));
  });
}

// The element at index n / 2 of the values sorted ascending; n must be at least 1.
float median_of(std::vector<float> values) {
  std::stable_sort(values.begin(), values.end(), total_less);
  // For an even count this is the upper of the two middle values, not their mean: 10 and 20 give
  // 20.
  return values[values.size() / 2];
}

// ---- Code points ----

// Decodes the code point at byte i and advances i; an ill-formed sequence reads as U+FFFD.
char32_t next_cp(std::string_view s, size_t& i) {
  std::string_view rest = s.substr(i, 4);  // a sequence is at most 4 bytes; keeps offsets in int32 range
  int32_t pos = 0;
  UChar32 c;
  // `i` must be below `s.size()` on entry, since U8_NEXT reads a byte without checking first. It
  // advances past at least one byte even when the sequence is ill-formed, which is what lets the
  // callers' loops end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(rest.data()), pos, static_cast<int32_t>(rest.size()), c);
  i += static_cast<size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // The start of the code point is remembered because `next_cp` has already moved past it when
    // it proves visible.
    size_t at = i;
    if (!unicode::is_white_space(next_cp(s, i))) return s.substr(at);
  }
  return {};
}

bool has_visible_char(std::string_view s) { return !trim_start(s).empty(); }

size_t count_words(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    bool white = unicode::is_white_space(next_cp(s, i));
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

constexpr char32_t kBulletSigns[] = {U'\u00B7', U'\u2022', U'\u2023', U'\u25E6', U'\u25AA', U'\u25CB', U'\u25CF', U'-',
                                     U'*',      U'\u2610', U'\u2611', U'\u2013', U'\u2014', U'\u2713', U'\u2714'};

bool is_bullet_sign(char32_t c) { return std::ranges::find(kBulletSigns, c) != std::end(kBulletSigns); }

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool starts_lowercase(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return u_hasBinaryProperty(static_cast<UChar32>(next_cp(s, i)), UCHAR_LOWERCASE);
}

// ---- Cut helpers ----

struct Interval {
  float start;
  float end;
};

Interval interval_of(const TextRegion& r, Axis axis) {
  return axis == Axis::Horizontal ? Interval{x_of(r), x_of(r) + w_of(r)} : Interval{y_of(r), y_of(r) + h_of(r)};
}

void sort_by_start(std::vector<Interval>& intervals) {
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval& a, const Interval& b) { return total_less(a.start, b.start); });
}

// Sparseness over vertical intervals: the median gap between neighbours in start order.
bool sparse_intervals(std::vector<Interval> intervals, float median) {
  // Fewer than two intervals have no gap to measure and count as sparse, so a side with a single
  // region does not by itself keep `xy_cut` from preferring a row cut.
  if (intervals.size() < 2) return true;
  sort_by_start(intervals);
  std::vector<float> gaps;
  gaps.reserve(intervals.size() - 1);
  for (size_t i = 1; i < intervals.size(); ++i) {
    float gap = intervals[i].start - intervals[i - 1].end;
    gaps.push_back(nan_max(gap, 0.0f));  // overlaps count as 0, and so does NaN
  }
  return median_of(std::move(gaps)) > 1.5f * median;
}

bool close_centres(const TextRegion& a, const TextRegion& b) {
  // The smaller height sets the tolerance: for heights 20 and 10 the centres must be less than 3.5
  // apart. A NaN position makes the comparison false, so such regions are not on a shared row.
  return std::fabs(centre(a) - centre(b)) < 0.35f * nan_min(h_of(a), h_of(b));
}

// Whether the regions left and right of a column gap lie on shared rows, as labels and values of a
// form do; such a set must not be split into columns.
struct Sides {
  // The pointers refer to the regions given to `split_sides` and become useless once those are
  // moved, so `xy_cut` lets them go before it distributes the regions.
  std::vector<const TextRegion*> left, right;
};

Sides split_sides(const std::vector<TextRegion>& regions, float middle) {
  Sides s;
  // This is the same left-edge test `xy_cut` uses for a column cut, so the sides judged here are
  // the parts that cut would produce.
  for (const auto& r : regions) (x_of(r) < middle ? s.left : s.right).push_back(&r);
  return s;
}

bool aligned_rows(const Sides& s) {
  if (s.left.empty() || s.right.empty()) return false;
  size_t count = 0;
  for (const TextRegion* r : s.right) {
    for (const TextRegion* l : s.left) {
      if (close_centres(*l, *r)) {
        ++count;
        // A right region counts once however many left ones it lines up with.
        break;
      }
    }
  }
  // The share is taken of the right side, so labels without a value do not count against
  // alignment. With 4 regions on the right the limit is 2.8: three matches are aligned rows, two
  // are not.
  return !(static_cast<float>(count) < 0.7f * static_cast<float>(s.right.size()));
}

bool side_sparse(const std::vector<const TextRegion*>& side, float median) {
  std::vector<Interval> intervals;
  intervals.reserve(side.size());
  for (const TextRegion* r : side) intervals.push_back(interval_of(*r, Axis::Vertical));
  return sparse_intervals(std::move(intervals), median);
}

// ---- Lines and blocks ----

// The line that stands for one row: a lone region as it is, several as one tab-separated region.
TextRegion make_line(Row row) {
  if (row.size() == 1) return std::move(row.front());
  TextRegion line;
  float x = x_of(row.front()), y = y_of(row.front()), right = 0, bottom = 0, confidence = 1.0f;
  for (size_t i = 0; i < row.size(); ++i) {
    const TextRegion& r = row[i];
    // The tab does more than separate cells: `join_wrapped` looks for it and keeps a line break
    // after such a line.
    if (i > 0) line.text += '\t';
    line.text += unicode::trim(r.text);
    x = nan_min(x, x_of(r));
    y = nan_min(y, y_of(r));
    right = nan_max(right, x_of(r) + w_of(r));
    bottom = nan_max(bottom, y_of(r) + h_of(r));
    confidence = nan_min(confidence, r.confidence);
  }
  line.confidence = confidence;
  // The joined line gets the box around its cells and, above, the lowest confidence among them, so
  // later gap and width tests see the row as a whole.
  line.rect = {x, y, right - x, bottom - y};
  return line;
}

std::string join_trimmed(const std::vector<TextRegion>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += unicode::trim(lines[i].text);
  }
  return out;
}

std::string markdown_item(std::string_view line) {
  std::string_view t = unicode::trim(line);
  // A numbered item keeps its own number, which already marks a list item in Markdown.
  if (is_numbered(t)) return std::string(t);
  if (!t.empty()) {
    size_t i = 0;
    // A leading sign is replaced by the dash: "• milk" becomes "- milk". Text that starts with a
    // letter or number is left whole.
    if (!is_alphanumeric(next_cp(t, i))) t = trim_start(t.substr(i));
  }
  return "- " + std::string(t);
}

std::string join_blocks(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += texts[i];
  }
  return out;
}

}  // namespace

// ---- Reading order ----

std::vector<TextRegion> order(std::vector<TextRegion> regions, float aspect) {
  std::vector<TextRegion> out;
  out.reserve(regions.size());
  // Leaves arrive in reading order and so do the rows within each, so flattening them is enough.
  // The result can be shorter than the input, because `leaves` drops regions without area or
  // visible text.
  for (Leaf& leaf : leaves(std::move(regions), aspect)) {
    for (Row& row : rows(std::move(leaf))) {
      for (TextRegion& r : row) out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Leaf> leaves(std::vector<TextRegion> regions, float aspect) {
  std::vector<TextRegion> kept;
  kept.reserve(regions.size());
  for (TextRegion& r : regions) {
    // A NaN width or height fails these tests too, but x and y are not checked, so the steps that
    // follow must cope with NaN positions.
    if (w_of(r) > 0 && h_of(r) > 0 && has_visible_char(r.text)) kept.push_back(std::move(r));
  }
  std::vector<Leaf> out;
  if (kept.empty()) return out;
  // The median is taken once for the whole page and handed down, so that the cut thresholds stay
  // the same at every depth.
  float median = nan_max(median_height(kept), kMinUnit);
  // `aspect` scales horizontal gaps before they are compared with heights; 1 leaves them as they
  // are.
  if (!std::isfinite(aspect) || !(aspect > 0)) aspect = 1.0f;
  xy_cut(std::move(kept), out, 0, median, aspect);
  return out;
}

void xy_cut(std::vector<TextRegion> regions, std::vector<Leaf>& output, uint32_t depth, float median, float aspect) {
  auto emit_leaf = [&output](std::vector<TextRegion> leaf) {
    // `rows` depends on this order: it walks a leaf from top to bottom and looks only at the last
    // row opened.
    sort_by_yx(leaf);
    output.push_back(std::move(leaf));
  };
  if (regions.size() < 2 || depth > kMaxCutDepth) return emit_leaf(std::move(regions));

  std::optional<Gap> column = largest_gap(regions, Axis::Horizontal);
  std::optional<Gap> row = largest_gap(regions, Axis::Vertical);
  // The scores are gaps measured against their own thresholds, 1.5 median heights for columns and
  // 1.2 for rows, so 1 means just wide enough and the two can be compared. With a median of 10 and
  // an aspect of 1, a column gap of 30 scores 2 and a row gap of 18 scores 1.5, so the column cut
  // wins if it is allowed.
  float sx = column ? ((column->width * aspect) / median) / 1.5f : 0.0f;
  float sy = row ? (row->width / median) / 1.2f : 0.0f;

  bool row_cut = row && sy >= 1.0f;
  bool column_cut = false;
  if (column && sx >= 1.0f) {
    Sides sides = split_sides(regions, column->middle);
    // A wide enough column gap is still refused in two cases: when the sides share rows, as in a
    // form, or when a row cut is possible and both sides are loosely spaced, so that the set is
    // read across first.
    column_cut =
        !aligned_rows(sides) && !(row_cut && side_sparse(sides.left, median) && side_sparse(sides.right, median));
  }

  bool by_column = column_cut && (!row_cut || sx >= sy);
  if (!by_column && !row_cut) return emit_leaf(std::move(regions));

  // `by_column` implies that `column` holds a gap, and otherwise `row_cut` must be true and `row`
  // holds one, so neither access can hit an empty optional.
  float middle = by_column ? column->middle : row->middle;
  std::vector<TextRegion> first, second;
  for (TextRegion& r : regions) {
    float edge = by_column ? x_of(r) : y_of(r);
    (edge < middle ? first : second).push_back(std::move(r));
  }
  // A part can only come out empty when coordinates are NaN; the set is then not divisible.
  if (first.empty()) return emit_leaf(std::move(second));
  if (second.empty()) return emit_leaf(std::move(first));
  // The first part is finished before the second begins; this puts leaves in the output left
  // before right and top before bottom.
  xy_cut(std::move(first), output, depth + 1, median, aspect);
  xy_cut(std::move(second), output, depth + 1, median, aspect);
}

std::optional<Gap> largest_gap(std::span<const TextRegion> regions, Axis axis) {
  if (regions.empty()) return std::nullopt;
  std::vector<Interval> intervals;
  intervals.reserve(regions.size());
  for (const TextRegion& r : regions) intervals.push_back(interval_of(r, axis));
  sort_by_start(intervals);

  std::optional<Gap> best;
  // `reach` is the furthest end seen so far, not the end of the previous interval, because a long
  // region can cover several later ones. For 0-100, 10-20 and 120-150 the gap found is 20 wide
  // with its middle at 110; measured from 20 it would wrongly cut through the first region.
  float reach = intervals.front().end;
  for (size_t i = 1; i < intervals.size(); ++i) {
    const Interval& iv = intervals[i];
    if (iv.start > reach) {
      Gap gap{iv.start - reach, (reach + iv.start) * 0.5f};
      // Of equally wide gaps the first is kept.
      if (!best || gap.width > best->width) best = gap;
    }
    reach = nan_max(reach, iv.end);
  }
  return best;
}

bool sparse(std::span<const TextRegion> regions, float median) {
  std::vector<Interval> intervals;
  intervals.reserve(regions.size());
  for (const TextRegion& r : regions) intervals.push_back(interval_of(r, Axis::Vertical));
  return sparse_intervals(std::move(intervals), median);
}

float median_height(std::span<const TextRegion> regions) {
  // `median_of` needs at least one value, so an empty set is answered here.
  if (regions.empty()) return 0.0f;
  std::vector<float> heights;
  heights.reserve(regions.size());
  for (const TextRegion& r : regions) heights.push_back(h_of(r));
  return median_of(std::move(heights));
}

std::vector<Row> rows(Leaf leaf) {
  std::vector<Row> out;
  for (TextRegion& r : leaf) {
    // Only the last row opened may take the region, and only when it sits beside every member.
    bool joins = !out.empty() && std::all_of(out.back().begin(), out.back().end(), [&r](const TextRegion& p) {
      // Regions that overlap horizontally are stacked rather than side by side, even with close
      // centres; merely touching edges do not count as overlap.
      bool overlap = x_of(r) < x_of(p) + w_of(p) && x_of(p) < x_of(r) + w_of(r);
      return !overlap && close_centres(p, r);
    });
    if (!joins) out.emplace_back();
    out.back().push_back(std::move(r));
  }
  for (Row& row : out) {
    if (row.size() < 2) continue;
    // Members were added in order of their tops, so a right-hand cell sitting slightly higher came
    // first; `make_line` and `order` need them left to right.
    std::stable_sort(row.begin(), row.end(),
                     [](const TextRegion& a, const TextRegion& b) { return total_less(x_of(a), x_of(b)); });
  }
  return out;
}

// ---- Blocks, plain text and Markdown ----

std::vector<Block> blocks(std::vector<TextRegion> regions, float aspect) {
  std::vector<Block> out;
  // The block unit counts every region with a height, also those the reading order drops.
  std::vector<float> heights;
  for (const TextRegion& r : regions) {
    if (h_of(r) > 0) heights.push_back(h_of(r));
  }
  if (heights.empty()) return out;
  const float unit = nan_max(median_of(std::move(heights)), kMinUnit);

  for (Leaf& leaf : leaves(std::move(regions), aspect)) {
    std::vector<TextRegion> lines;
    for (Row& row : rows(std::move(leaf))) lines.push_back(make_line(std::move(row)));

    float widest = 0.0f;
    for (const TextRegion& l : lines) widest = nan_max(widest, w_of(l));
    // A line narrower than 60% of the widest in its leaf is taken to end its paragraph; the next
    // ordinary line then starts a new block.
    const float short_line = 0.6f * nan_max(kMinUnit, widest);

    std::vector<TextRegion> group;
    for (TextRegion& line : lines) {
      if (group.empty()) {
        group.push_back(std::move(line));
        continue;
      }
      // `p` points into `group`, so whatever is needed from it must be worked out before
      // `paragraphs` empties the group or `push_back` moves its storage.
      const TextRegion& p = group.back();
      bool lb = is_bullet(line.text), pb = is_bullet(p.text);
      // Measured from the bottom of the previous line to the top of this one; negative when they
      // overlap.
      float gap = y_of(line) - (y_of(p) + h_of(p));
      // Tested in both directions, so a change to larger or smaller text separates blocks: heights
      // 14 and 10 give 1.4 and count as a jump.
      bool height_jump =
          h_of(line) / nan_max(h_of(p), kMinUnit) > 1.35f || h_of(p) / nan_max(h_of(line), kMinUnit) > 1.35f;
      bool joins;
      if (lb && pb) {
        joins = true;  // consecutive list items stay together whatever the gap
      } else if (pb) {
        // With a unit of 10, the line must follow by less than 6 and start more than 5 to the
        // right of the item.
        joins = gap < 0.6f * unit && x_of(line) > x_of(p) + 0.5f * unit;  // indented continuation
      } else {
        // With a unit of 10, a gap above 9 ends the paragraph, as does a short previous line, the
        // start of a list or a height jump.
        joins = !(gap > 0.9f * unit || w_of(p) < short_line || lb || height_jump);
      }
      if (!joins) paragraphs(group, unit, out);
      group.push_back(std::move(line));
    }
    // Closing the group here keeps a block from spanning two leaves.
    paragraphs(group, unit, out);
  }
  return out;
}

void paragraphs(std::vector<TextRegion>& group, float unit, std::vector<Block>& output) {
  if (group.empty()) return;
  BlockKind kind = BlockKind::Paragraph;
  // The early return for an empty group matters here, because `all_of` is true for an empty range.
  if (std::all_of(group.begin(), group.end(), [](const TextRegion& l) { return is_bullet(l.text); })) {
    kind = BlockKind::List;
  } else if (group.size() < 4) {
    size_t words = 0;
    float height_sum = 0.0f;
    for (const TextRegion& l : group) {
      words += count_words(l.text);
      height_sum += h_of(l);
    }
    // A heading has at most three lines and 16 words, and its mean height must exceed 1.45 units:
    // two lines of height 15 qualify with a unit of 10.
    if (words < 17 && height_sum / static_cast<float>(group.size()) > 1.45f * unit) kind = BlockKind::Heading;
  }
  output.push_back(Block{std::move(group), kind});
  // The move leaves the vector in an unspecified state, and `blocks` goes on filling the same one,
  // so it has to be cleared explicitly.
  group.clear();
}

std::string join_wrapped(std::span<const TextRegion> lines) {
  if (lines.empty()) return {};
  float left = x_of(lines.front()), right = 0.0f;
  for (const TextRegion& l : lines) {
    left = nan_min(left, x_of(l));
    right = nan_max(right, x_of(l) + w_of(l));
  }
  const float span = nan_max(right - left, kMinUnit);

  std::string text(unicode::trim(lines.front().text));
  for (size_t i = 1; i < lines.size(); ++i) {
    const TextRegion& p = lines[i - 1];
    std::string_view t = unicode::trim(lines[i].text);
    // The break depends on the previous line: one that stops before 80% of the block's width, is
    // shorter than 38 code points or holds a tab was not wrapped for lack of room. In a block from
    // 0 to 100, a line ending at 75 keeps its break.
    bool hard_break = (x_of(p) + w_of(p) - left) / span < 0.8f || unicode::count_code_points(p.text) < 38 ||
                      p.text.find('\t') != std::string::npos;
    if (hard_break) {
      text += '\n';
    } else if (!text.empty() && text.back() == '-' && starts_lowercase(t)) {
      text.pop_back();  // a word split at the line end
    } else {
      text += ' ';
    }
    text += t;
  }
  return text;
}

bool is_bullet(std::string_view text) {
  std::string_view s = trim_start(text);
  if (!s.empty()) {
    size_t i = 0;
    if (is_bullet_sign(next_cp(s, i))) {
      // The sign must be followed by white space, so "-5" or a dash attached to a word does not
      // start a list item.
      if (i < s.size() && unicode::is_white_space(next_cp(s, i))) return true;
    }
  }
  return is_numbered(s);
}

bool is_numbered(std::string_view text) {
  // Up to four digits are read although three are the limit, so that a year as in "2024. " is seen
  // as too long and rejected.
  size_t digits = 0;
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits < 1 || digits > 3) return false;
  // The length test comes first: it keeps both indexes in range and demands text after the space.
  // "1. x" passes; "1. " and "3.14 m" do not.
  return text.size() > digits + 2 && (text[digits] == '.' || text[digits] == ')') && text[digits + 1] == ' ';
}

std::string to_plain(std::vector<TextRegion> regions, float aspect) {
  std::vector<std::string> texts;
  for (const Block& b : blocks(std::move(regions), aspect)) {
    // List lines keep their breaks and original signs; headings are joined like paragraphs and get
    // no mark in plain text.
    texts.push_back(b.kind == BlockKind::List ? join_trimmed(b.lines) : join_wrapped(b.lines));
  }
  return join_blocks(texts);
}

std::string to_markdown(std::vector<TextRegion> regions, float aspect) {
  std::vector<std::string> texts;
  for (const Block& b : blocks(std::move(regions), aspect)) {
    switch (b.kind) {
      case BlockKind::Paragraph:
        texts.push_back(join_wrapped(b.lines));
        break;
      case BlockKind::Heading:
        texts.push_back("## " + join_wrapped(b.lines));
        break;
      case BlockKind::List: {
        std::string items;
        for (size_t i = 0; i < b.lines.size(); ++i) {
          // Single line breaks hold the items together as one list, while `join_blocks` puts a
          // blank line between blocks.
          if (i > 0) items += '\n';
          items += markdown_item(b.lines[i].text);
        }
        texts.push_back(std::move(items));
        break;
      }
    }
  }
  return join_blocks(texts);
}

}  // namespace tavrine::layout
