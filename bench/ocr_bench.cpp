// Text recognition speed on screenshot-like pages: our recogniser (warm engine), Tesseract in
// process with its default settings, and the tesseract command line on the same images.
//
// Usage: ocr_bench [runs per image, default 2] [--missing]   (--missing lists the words not found)

#include <cairo.h>
#include <omp.h>
#include <sched.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/layout.hpp"
#include "inference/encoders.hpp"
#include "inference/ocr.hpp"

namespace {

using namespace tavrine;
using Clock = std::chrono::steady_clock;

bool show_missing = false;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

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

struct Palette {
  double ground, panel, code, ink, muted, sidebar_ink;
  bool operator==(const Palette&) const = default;
};
const Palette kLight = {0.98, 0.93, 0.95, 0.10, 0.40, 0.15};
const Palette kDark = {0.12, 0.16, 0.09, 0.88, 0.62, 0.85};
// A light page whose sidebar and code block are dark, as many editors and chat apps draw them.
const Palette kMixed = {0.98, 0.15, 0.10, 0.10, 0.40, 0.88};

struct Image {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::set<std::string> words;  // the words drawn, for recall
  std::string png;
};

void grey(cairo_t* cr, double v) { cairo_set_source_rgb(cr, v, v, v * 1.02 > 1 ? 1 : v * 1.02); }

// Draws words from the list as running text until the box is full; returns the words drawn.
void paragraph(cairo_t* cr, std::mt19937& rng, double x, double y, double width, double bottom, double size,
               std::set<std::string>& drawn) {
  cairo_set_font_size(cr, size);
  double line = size * 1.55, cx = x;
  y += size;
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  while (y < bottom) {
    std::string word = kWords[pick(rng)];
    cairo_text_extents_t ext;
    cairo_text_extents(cr, (word + " ").c_str(), &ext);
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

Image to_image(std::string name, cairo_surface_t* surface, std::set<std::string> words) {
  cairo_surface_flush(surface);
  Image img;
  img.name = std::move(name);
  img.width = uint32_t(cairo_image_surface_get_width(surface));
  img.height = uint32_t(cairo_image_surface_get_height(surface));
  img.rgb.resize(size_t(img.width) * img.height * 3);
  const uint8_t* src = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      uint32_t p;
      std::memcpy(&p, src + size_t(y) * stride + x * 4, 4);
      uint8_t* d = &img.rgb[(size_t(y) * img.width + x) * 3];
      d[0] = uint8_t(p >> 16), d[1] = uint8_t(p >> 8), d[2] = uint8_t(p);
    }
  img.words = std::move(words);
  return img;
}

// A desktop window: title bar, sidebar of folders, a heading, running text, a code block, buttons.
Image screenshot(const std::string& name, double s, const Palette& c) {
  int w = int(1440 * s), h = int(900 * s);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  std::mt19937 rng(42);
  std::set<std::string> words;
  grey(cr, c.ground);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  grey(cr, c.panel);
  cairo_rectangle(cr, 0, 0, 240 * s, h);
  cairo_fill(cr);
  grey(cr, c.sidebar_ink);
  cairo_set_font_size(cr, 14 * s);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  for (int i = 0; i < 18; ++i) {
    std::string item = kWords[pick(rng)];
    item[0] = char(std::toupper(item[0]));
    cairo_move_to(cr, 28 * s, (80 + i * 34) * s);
    cairo_show_text(cr, item.c_str());
    words.insert(std::string(1, char(std::tolower(item[0]))) + item.substr(1));
  }

  grey(cr, c.ink);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 26 * s);
  cairo_move_to(cr, 280 * s, 80 * s);
  cairo_show_text(cr, "Quarterly revenue summary");
  for (auto* word : {"quarterly", "revenue", "summary"}) words.insert(word);

  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  paragraph(cr, rng, 280 * s, 110 * s, 1100 * s, 420 * s, 15 * s, words);

  grey(cr, c.code);
  cairo_rectangle(cr, 280 * s, 450 * s, 1100 * s, 250 * s);
  cairo_fill(cr);
  grey(cr, c == kMixed ? 0.85 : c.ink);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  paragraph(cr, rng, 300 * s, 465 * s, 1060 * s, 690 * s, 14 * s, words);

  grey(cr, c.muted);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  paragraph(cr, rng, 280 * s, 730 * s, 1100 * s, 860 * s, 13 * s, words);

  cairo_destroy(cr);
  auto img = to_image(name, surface, std::move(words));
  cairo_surface_destroy(surface);
  return img;
}

// Soft gradients, blurred shapes and sensor-like noise: no text at all.
Image photo(const std::string& name, int w, int h) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.35, 0.55, 0.85);
  cairo_pattern_add_color_stop_rgb(sky, 0.6, 0.85, 0.8, 0.7);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.25, 0.35, 0.2);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 60; ++i) {
    double x = u(rng) * w, y = u(rng) * h, r = (0.02 + u(rng) * 0.12) * w;
    cairo_pattern_t* blob = cairo_pattern_create_radial(x, y, 0, x, y, r);
    cairo_pattern_add_color_stop_rgba(blob, 0, u(rng), u(rng), u(rng), 0.7);
    cairo_pattern_add_color_stop_rgba(blob, 1, u(rng), u(rng), u(rng), 0);
    cairo_set_source(cr, blob);
    cairo_paint(cr);
    cairo_pattern_destroy(blob);
  }
  cairo_destroy(cr);
  auto img = to_image(name, surface, {});
  cairo_surface_destroy(surface);
  std::normal_distribution<double> noise(0, 6);
  for (auto& v : img.rgb) v = uint8_t(std::clamp(v + noise(rng), 0.0, 255.0));
  return img;
}

void write_png(Image& img, const std::string& dir) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(img.width), int(img.height));
  uint8_t* dst = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.rgb[(size_t(y) * img.width + x) * 3];
      uint32_t v = 0xff000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      std::memcpy(dst + size_t(y) * stride + x * 4, &v, 4);
    }
  cairo_surface_mark_dirty(surface);
  img.png = dir + "/" + img.name + ".png";
  cairo_surface_write_to_png(surface, img.png.c_str());
  cairo_surface_destroy(surface);
}

// Share of the drawn words that the recognised text contains.
double recall(const Image& img, const std::string& text) {
  if (img.words.empty()) return NAN;
  std::set<std::string> seen;
  std::string word;
  for (char ch : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      word += char(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!word.empty()) {
      seen.insert(word);
      word.clear();
    }
  }
  size_t found = 0;
  for (const auto& w : img.words) {
    found += seen.count(w);
    if (!seen.count(w) && show_missing) std::fprintf(stderr, "%s: missing \"%s\"\n", img.name.c_str(), w.c_str());
  }
  return double(found) / double(img.words.size());
}

struct Timing {
  double ms = 0;
  double recall = NAN;
  size_t lines = 0;
};

Timing ours(const Image& img, int runs) {
  Timing t{1e300, NAN, 0};
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto regions = ocr::recognize_once({img.rgb.data(), img.width, img.height, img.width * 3u, 3}, {"en-US"});
    double ms = ms_since(start);
    if (!regions) {
      std::fprintf(stderr, "recognition failed: %s\n", err_text(regions.error()).c_str());
      std::exit(1);
    }
    std::string text;
    for (const auto& r : *regions) text += r.text + "\n";
    t = {std::min(t.ms, ms), recall(img, text), regions->size()};
  }
  return t;
}

// Tesseract as it comes (colour input, its inversion pass on), kept to one thread like ours.
Timing tesseract_defaults(tesseract::TessBaseAPI& api, const Image& img, int runs) {
  Timing t{1e300, NAN, 0};
  for (int i = 0; i < runs; ++i) {
    omp_set_max_active_levels(0);
    auto start = Clock::now();
    api.SetImage(img.rgb.data(), int(img.width), int(img.height), 3, int(img.width * 3));
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    double ms = ms_since(start);
    size_t lines = std::count(text.get(), text.get() + std::strlen(text.get()), '\n');
    t = {std::min(t.ms, ms), recall(img, text.get()), lines};
    api.Clear();
  }
  return t;
}

Timing command_line(const Image& img, const char* env) {
  std::string cmd = std::string(env) + " tesseract '" + img.png + "' stdout -l eng 2>/dev/null";
  auto start = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  double ms = ms_since(start);
  if (status != 0) return {NAN, NAN, 0};
  return {ms, recall(img, text), size_t(std::count(text.begin(), text.end(), '\n'))};
}

std::string cell(const Timing& t) {
  char out[64];
  if (std::isnan(t.recall))
    std::snprintf(out, sizeof out, "%8.0f ms       -", t.ms);
  else
    std::snprintf(out, sizeof out, "%8.0f ms %6.1f%%", t.ms, t.recall * 100);
  return out;
}

}  // namespace

// Reading order and plain text, then the image encoder, for one recognised image: the rest of a
// worker's analysis after recognition.
void analysis_stages(const Image& img, const std::vector<TextRegion>& regions, const Inference* inference, int runs) {
  float aspect = float(img.width) / float(std::max(img.height, 1u));
  double layout_ms = 1e300, clip_ms = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto ordered = layout::order(regions, aspect);
    auto text = layout::to_plain(ordered, aspect);
    layout_ms = std::min(layout_ms, ms_since(start));
    if (inference) {
      start = Clock::now();
      auto embedding = inference->embed({img.rgb.data(), img.width, img.height, img.width * 3u});
      clip_ms = std::min(clip_ms, ms_since(start));
      if (!embedding) std::fprintf(stderr, "encoder failed: %s\n", err_text(embedding.error()).c_str());
    }
  }
  std::printf("%-17s layout %7.2f ms   encoder (with preprocessing) %s\n", img.name.c_str(), layout_ms,
              inference ? (std::to_string(clip_ms) + " ms").c_str() : "-");
}

int main(int argc, char** argv) {
  int runs = 2;
  std::string model_folder;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--missing")
      show_missing = true;
    else if (std::string_view(argv[i]) == "--models" && i + 1 < argc)
      model_folder = argv[++i];
    else
      runs = std::max(1, std::atoi(argv[i]));
  }
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  std::printf("cores: %u (usable by this process: %d)\n", std::thread::hardware_concurrency(), CPU_COUNT(&set));

  std::vector<Image> images;
  images.push_back(screenshot("light-1440x900", 1, kLight));
  images.push_back(screenshot("dark-1440x900", 1, kDark));
  images.push_back(screenshot("mixed-1440x900", 1, kMixed));
  images.push_back(screenshot("light-2880x1800", 2, kLight));
  images.push_back(screenshot("dark-2880x1800", 2, kDark));
  images.push_back(photo("photo-1920x1280", 1920, 1280));
  auto dir = std::filesystem::temp_directory_path() / ("tavrine-ocr-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto& img : images) write_png(img, dir.string());

  // The first call starts the engine; the figures below are of a warm one.
  {
    std::vector<uint8_t> white(64 * 32 * 3, 255);
    auto start = Clock::now();
    auto warm = ocr::recognize_once({white.data(), 64, 32, 64 * 3, 3}, {"en-US"});
    std::printf("engine start and first (blank) recognition: %.0f ms%s\n", ms_since(start), warm ? "" : " FAILED");
  }
  tesseract::TessBaseAPI api;
  std::vector<std::string> names = {"debug_file"}, values = {"/dev/null"};
  if (api.Init(ocr::tessdata_dir(ocr::process_env()).c_str(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names,
               &values, false) != 0) {
    std::fprintf(stderr, "cannot start Tesseract\n");
    return 1;
  }

  std::printf(
      "best of %d runs in process; one run of the command line (process start and engine load included)\n"
      "time and share of the drawn words found\n\n",
      runs);
  std::printf("%-17s %20s %20s %20s %20s\n", "image", "ours", "tesseract defaults", "cli", "cli 1 thread");
  for (const auto& img : images) {
    auto a = ours(img, runs);
    auto b = tesseract_defaults(api, img, runs);
    auto c = command_line(img, "");
    auto d = command_line(img, "OMP_THREAD_LIMIT=1");
    std::printf("%-17s %20s %20s %20s %20s   (%zu lines)\n", img.name.c_str(), cell(a).c_str(), cell(b).c_str(),
                cell(c).c_str(), cell(d).c_str(), a.lines);
    std::fflush(stdout);
  }

  // The stages after recognition. The encoder needs a model folder: the real models (--models),
  // or the tiny fixture models of a test build, which measure the preprocessing but not the network.
  if (model_folder.empty()) {
    auto fixture =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "test/models";
    if (std::filesystem::exists(fixture / "vision.onnx")) model_folder = fixture.string();
  }
  std::optional<Inference> inference;
  if (!model_folder.empty()) {
    auto loaded = Inference::load(model_folder, WorkerRole::Index);
    if (loaded)
      inference = std::move(*loaded);
    else
      std::fprintf(stderr, "models in %s: %s\n", model_folder.c_str(), err_text(loaded.error()).c_str());
  }
  std::printf("\nafter recognition (models: %s)\n", inference ? model_folder.c_str() : "none");
  for (const auto& img : images) {
    auto regions = ocr::recognize_once({img.rgb.data(), img.width, img.height, img.width * 3u, 3}, {"en-US"});
    if (regions) analysis_stages(img, *regions, inference ? &*inference : nullptr, runs);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
