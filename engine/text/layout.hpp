#pragma once
// Text layout of recognised lines: the reading order of a page (a recursive XY-cut into leaves, each
// read row by row) and, built on it, paragraphs, headings and lists as plain text and Markdown.
// Pure computation on values. Rectangles are fractions of the image, top-left origin; the aspect
// ratio (width / height) converts horizontal distances into units of the image height.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text/types.hpp"

namespace tavrine::layout {

// Regions the cut leaves undivided, sorted by (y, x).
using Leaf = std::vector<TextRegion>;
// Regions of one leaf read as one visual row, sorted by x.
using Row = std::vector<TextRegion>;

enum class Axis { Horizontal, Vertical };

// An empty band between intervals on one axis.
struct Gap {
  float width = 0;
  float middle = 0;
  bool operator==(const Gap&) const = default;
};

// ---- Reading order ----

// Every kept region in reading order; empty when none passes the filter of `leaves`.
std::vector<TextRegion> order(std::vector<TextRegion> regions, float aspect);

// Drops regions without area or visible text, then cuts the rest into leaves in reading order.
std::vector<Leaf> leaves(std::vector<TextRegion> regions, float aspect);

// Appends the leaves of one set to `output`; `depth` counts the cuts above this set.
void xy_cut(std::vector<TextRegion> regions, std::vector<Leaf>& output, uint32_t depth, float median, float aspect);

// The widest empty band between the regions' intervals on one axis; ties keep the first band.
std::optional<Gap> largest_gap(std::span<const TextRegion> regions, Axis axis);

// Whether the lines stand far apart vertically (median neighbour gap above 1.5 line heights).
bool sparse(std::span<const TextRegion> regions, float median);

// The height at index n / 2 of the ascending heights (the upper middle for an even count).
float median_height(std::span<const TextRegion> regions);

// The visual rows of one leaf given in (y, x) order.
std::vector<Row> rows(Leaf leaf);

// ---- Blocks, plain text and Markdown ----

enum class BlockKind : uint8_t { Paragraph = 0, Heading = 1, List = 2 };

// One paragraph, heading or list; each line stands for one row of a leaf.
struct Block {
  std::vector<TextRegion> lines;
  BlockKind kind = BlockKind::Paragraph;
  bool operator==(const Block&) const = default;
};

std::string to_plain(std::vector<TextRegion> regions, float aspect);
std::string to_markdown(std::vector<TextRegion> regions, float aspect);

// The blocks in reading order.
std::vector<Block> blocks(std::vector<TextRegion> regions, float aspect);

// Closes a group of lines: appends it as one block of the kind its lines call for (`unit` is the
// block unit, the median line height) and leaves the group empty.
void paragraphs(std::vector<TextRegion>& group, float unit, std::vector<Block>& output);

// The text of a paragraph or heading: wrapped lines joined again, hyphenated words mended.
std::string join_wrapped(std::span<const TextRegion> lines);

// Whether a line starts a list item: a bullet sign followed by white space, or a list number.
bool is_bullet(std::string_view text);

// Whether a text starts with 1 to 3 ASCII digits, then ". " or ") ", then something more.
bool is_numbered(std::string_view text);

}  // namespace tavrine::layout
