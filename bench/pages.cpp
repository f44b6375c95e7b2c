// The benchmarks' screenshot-like pages.
#include "bench/pages.hpp"

#include <cairo.h>

#include <cctype>
#include <cstring>
#include <random>
#include <sstream>

namespace tavrine::bench {

namespace {

// Draws a synthetic desktop window with cairo and records which words went into it, so that a
// recogniser's output can be scored. draw_page lays out the blocks and hands running text to
// paragraph, both adding to one word set, and then from_surface turns the finished surface into
// packed RGB. write_png goes the other way, from packed RGB to a surface and a file. One seeded
// generator runs through all blocks, so changing how many words an earlier block draws also
// changes the later ones. Vocabulary entries must stay lower-case and purely alphabetic, since
// recall compares lower-cased runs of letters.
const char* kWords[] = {
    "account",  "address",  "analysis", "answer",   "archive",   "balance", "billing", "browser", "budget",  "build",
    "button",   "capture",  "change",   "channel",  "chart",     "client",  "column",  "comment", "commit",  "config",
    "contact",  "content",  "counter",  "customer", "dashboard", "data",    "deploy",  "design",  "details", "device",
    "document", "download", "draft",    "editor",   "error",     "event",   "export",  "failed",  "feature", "field",
    "filter",   "folder",   "format",   "garden",   "general",   "graph",   "header",  "history", "import",  "index",
    "invoice",  "issue",    "kitchen",  "label",    "language",  "layout",  "library", "limit",   "market",  "member",
    "message",  "method",   "mobile",   "module",   "monthly",   "network", "notes",   "number",  "office",  "option",
    "order",    "output",   "package",  "panel",    "payment",   "picture", "planet",  "policy",  "preview", "price",
    "print",    "profile",  "project",  "quarter",  "query",     "receipt", "record",  "release", "report",  "request",
    "result",   "revenue",  "review",   "river",    "sample",    "screen",  "search",  "server",  "service", "session",
    "settings", "shipping", "signal",   "source",   "status",    "storage", "summary", "support", "system",  "table",
    "target",   "template", "thread",   "ticket",   "timeline",  "total",   "update",  "upload",  "version", "window",
};

// Blue is raised by 2% and capped at 1: 0.98 gives 0.9996, while 0.99 would give 1.0098 and is cut
// to 1.
void grey(cairo_t* cr, double v) { cairo_set_source_rgb(cr, v, v, v * 1.02 > 1 ? 1 : v * 1.02); }

// Draws words from the list as running text until the box is full; returns the words drawn.
void paragraph(cairo_t* cr, std::mt19937& rng, double x, double y, double width, double bottom, double size,
               std::set<std::string>& drawn) {
  cairo_set_font_size(cr, size);
  double line = size * 1.55, cx = x;
  // cairo places text by its baseline, so the first one lies a font size below the top of the box.
  y += size;
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  while (y < bottom) {
    std::string word = kWords[pick(rng)];
    cairo_text_extents_t ext;
    // Measured with a trailing space so that x_advance includes the gap to the next word.
    cairo_text_extents(cr, (word + " ").c_str(), &ext);
    // A word that does not fit is dropped, not carried over, and the next pass picks another. It
    // is recorded only once shown, so dropped words never count as drawn. Since y grows here, the
    // loop ends even if the box is too narrow for any word.
    if (cx + ext.x_advance > x + width) {
      cx = x;
      y += line;
      continue;
    }
    cairo_move_to(cr, cx, y);
    cairo_show_text(cr, word.c_str());
    drawn.insert(word);
    cx += ext.x_advance;
  }
}

}  // namespace

// A desktop window: title bar, sidebar of folders, a heading, running text, a code block, buttons.
Page draw_page(const PageSpec& spec) {
  double s = spec.scale;
  const Palette& c = spec.palette;
  int w = int(1440 * s), h = int(900 * s);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  std::mt19937 rng(spec.seed);
  std::set<std::string> words;
  grey(cr, c.ground);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  grey(cr, c.panel);
  // h is already scaled, so unlike the width it is not multiplied by s.
  cairo_rectangle(cr, 0, 0, 240 * s, h);
  cairo_fill(cr);
  grey(cr, c.sidebar_ink);
  cairo_set_font_size(cr, 14 * s);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  // Baselines run from 80 to 80 + 17 * 34 = 658 before scaling, inside the 900 high window.
  for (int i = 0; i < 18; ++i) {
    std::string item = kWords[pick(rng)];
    item[0] = char(std::toupper(item[0]));
    cairo_move_to(cr, 28 * s, (80 + i * 34) * s);
    cairo_show_text(cr, item.c_str());
    // Undoes the capital for the record: "Invoice" on the page is stored as "invoice".
    words.insert(std::string(1, char(std::tolower(item[0]))) + item.substr(1));
  }

  grey(cr, c.ink);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 26 * s);
  cairo_move_to(cr, 280 * s, 80 * s);
  cairo_show_text(cr, spec.heading.c_str());
  // Splits at white space only. Recall collects runs of letters, so a heading word with a digit,
  // such as "Q3", could not be matched.
  std::istringstream heading(spec.heading);
  for (std::string word; heading >> word;) {
    for (char& ch : word) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    words.insert(word);
  }

  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  // The fifth number is a width but the sixth an absolute bottom edge: the text spans 280 to 1380
  // across and 110 to 420 down. paragraph sets only the font size, so face and colour must be
  // chosen before each call.
  paragraph(cr, rng, 280 * s, 110 * s, 1100 * s, 420 * s, 15 * s, words);

  grey(cr, c.code);
  cairo_rectangle(cr, 280 * s, 450 * s, 1100 * s, 250 * s);
  cairo_fill(cr);
  // The mixed palette has 0.10 for both ink and code block, which would hide the text, so it gets
  // a light grey instead.
  grey(cr, c == kMixed ? 0.85 : c.ink);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  paragraph(cr, rng, 300 * s, 465 * s, 1060 * s, 690 * s, 14 * s, words);

  grey(cr, c.muted);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  paragraph(cr, rng, 280 * s, 730 * s, 1100 * s, 860 * s, 13 * s, words);

  cairo_destroy(cr);
  Page page = from_surface(surface);
  cairo_surface_destroy(surface);
  // from_surface knows only pixels and leaves the set empty, so the words are added afterwards.
  page.words = std::move(words);
  return page;
}

// Expects four bytes per pixel in cairo's RGB24 layout. The pixels are copied, and the surface
// remains the caller's to destroy.
Page from_surface(cairo_surface_t* surface) {
  // Finishes pending drawing before the memory is read directly.
  cairo_surface_flush(surface);
  Page page;
  page.width = uint32_t(cairo_image_surface_get_width(surface));
  page.height = uint32_t(cairo_image_surface_get_height(surface));
  page.rgb.resize(size_t(page.width) * page.height * 3);
  const uint8_t* src = cairo_image_surface_get_data(surface);
  // Rows may be padded, so offsets use the stride and not width * 4.
  int stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < page.height; ++y)
    for (uint32_t x = 0; x < page.width; ++x) {
      uint32_t p;
      std::memcpy(&p, src + size_t(y) * stride + x * 4, 4);
      uint8_t* d = &page.rgb[(size_t(y) * page.width + x) * 3];
      // cairo stores a pixel as a native 32-bit integer, so shifting works on either byte order:
      // 0x00336699 gives 0x33, 0x66, 0x99.
      d[0] = uint8_t(p >> 16), d[1] = uint8_t(p >> 8), d[2] = uint8_t(p);
    }
  return page;
}

// rgb must hold width * height * 3 bytes, with no padding between rows.
bool write_png(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height));
  uint8_t* dst = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      uint32_t v = 0xff000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      std::memcpy(dst + size_t(y) * stride + x * 4, &v, 4);
    }
  // Tells cairo that the pixels were changed behind its back, before it reads them for the PNG.
  cairo_surface_mark_dirty(surface);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace tavrine::bench
