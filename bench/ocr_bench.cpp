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

#include "bench/pages.hpp"
#include "engine/text/layout.hpp"
#include "inference/encoders.hpp"
#include "inference/ocr.hpp"

namespace {

using namespace tavrine;
using Clock = std::chrono::steady_clock;

// Times text recognition on the same generated images through several routes, then times the
// layout and encoder steps that follow it. main draws the images and saves them as PNGs before any
// timing, because the command line route reads files while the in-process routes read the pixels
// in memory. Each route returns a Timing, whose recall figure comes from comparing the recognised
// text with the words drawn, and cell turns it into a table column. The flag below is set while
// main parses its arguments and is read by recall. The temporary folder has to outlive the last
// command line run.
bool show_missing = false;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Image {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::set<std::string> words;  // the words drawn, for recall
  // Empty until write_png sets it; command_line is the reader of this path.
  std::string png;
};

// Heading and seed keep their PageSpec defaults, so the pages differ in scale and palette and
// start from the same random sequence.
Image screenshot(const std::string& name, double scale, const bench::Palette& palette) {
  bench::Page page = bench::draw_page({.scale = scale, .palette = palette});
  return Image{name, page.width, page.height, std::move(page.rgb), std::move(page.words), {}};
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
    // The radius is 2% to 14% of the width, so 38 to 269 pixels for a picture 1920 wide.
    double x = u(rng) * w, y = u(rng) * h, r = (0.02 + u(rng) * 0.12) * w;
    cairo_pattern_t* blob = cairo_pattern_create_radial(x, y, 0, x, y, r);
    cairo_pattern_add_color_stop_rgba(blob, 0, u(rng), u(rng), u(rng), 0.7);
    // Alpha reaches 0 at the radius and cairo extends that last colour outwards, so painting the
    // whole surface changes only the disc.
    cairo_pattern_add_color_stop_rgba(blob, 1, u(rng), u(rng), u(rng), 0);
    cairo_set_source(cr, blob);
    cairo_paint(cr);
    // The context holds its own reference to the source, so this gives up only the local one.
    cairo_pattern_destroy(blob);
  }
  // The surface has a separate reference and must stay alive until from_surface has copied its
  // pixels.
  cairo_destroy(cr);
  bench::Page page = bench::from_surface(surface);
  Image img{name, page.width, page.height, std::move(page.rgb), {}, {}};
  cairo_surface_destroy(surface);
  std::normal_distribution<double> noise(0, 6);
  // Each channel value gets its own noise. The clamp comes before the cast because converting an
  // out-of-range double to uint8_t is undefined: 250 + 9.7 becomes 255.
  for (auto& v : img.rgb) v = uint8_t(std::clamp(v + noise(rng), 0.0, 255.0));
  return img;
}

void write_png(Image& img, const std::string& dir) {
  img.png = dir + "/" + img.name + ".png";
  bench::write_png(img.rgb, img.width, img.height, img.png);
}

// Share of the drawn words that the recognised text contains.
double recall(const Image& img, const std::string& text) {
  // An image without drawn words has no meaningful share; NAN also avoids 0/0, and cell prints it
  // as a dash.
  if (img.words.empty()) return NAN;
  std::set<std::string> seen;
  std::string word;
  // The added space ends the last word, which would otherwise never reach the set.
  for (char ch : text + " ") {
    // Anything but a letter ends a word, so a misread "c0mment" yields "c" and "mment" and does
    // not count as "comment". The cast is needed because isalpha is undefined for negative char
    // values.
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      word += char(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!word.empty()) {
      seen.insert(word);
      word.clear();
    }
  }
  size_t found = 0;
  for (const auto& w : img.words) {
    // Both sides are sets, so a word drawn five times counts once and one correct reading is
    // enough.
    found += seen.count(w);
    if (!seen.count(w) && show_missing) std::fprintf(stderr, "%s: missing \"%s\"\n", img.name.c_str(), w.c_str());
  }
  return double(found) / double(img.words.size());
}

// A result built over several runs holds the fastest time, but the recall and line count of the
// last run.
struct Timing {
  double ms = 0;
  double recall = NAN;
  size_t lines = 0;
};

Timing ours(const Image& img, int runs) {
  // The huge start value lets the first run win std::min; main guarantees at least one run.
  Timing t{1e300, NAN, 0};
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    // Rows are tightly packed, so the stride is three bytes per pixel: 4320 for a width of 1440.
    auto regions = ocr::recognize_once({img.rgb.data(), img.width, img.height, img.width * 3u, 3}, {"en-US"});
    double ms = ms_since(start);
    if (!regions) {
      std::fprintf(stderr, "recognition failed: %s\n", err_text(regions.error()).c_str());
      std::exit(1);
    }
    std::string text;
    // The newline keeps the last word of one region from joining the first word of the next.
    for (const auto& r : *regions) text += r.text + "\n";
    t = {std::min(t.ms, ms), recall(img, text), regions->size()};
  }
  return t;
}

// Tesseract as it comes (colour input, its inversion pass on), kept to one thread like ours.
Timing tesseract_defaults(tesseract::TessBaseAPI& api, const Image& img, int runs) {
  Timing t{1e300, NAN, 0};
  for (int i = 0; i < runs; ++i) {
    // With no active parallel levels allowed, OpenMP regions run on a single thread.
    omp_set_max_active_levels(0);
    auto start = Clock::now();
    api.SetImage(img.rgb.data(), int(img.width), int(img.height), 3, int(img.width * 3));
    // Recognition happens in this call, not in SetImage, so the clock must stop after it. The
    // returned array belongs to the caller, hence the unique_ptr.
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    double ms = ms_since(start);
    size_t lines = std::count(text.get(), text.get() + std::strlen(text.get()), '\n');
    t = {std::min(t.ms, ms), recall(img, text.get()), lines};
    // Drops the image and results but keeps the loaded engine, outside the timed span.
    api.Clear();
  }
  return t;
}

Timing command_line(const Image& img, const char* env) {
  // The env text goes before the command, so the shell sets such a variable for this process
  // alone. The path is in single quotes and must not contain one itself.
  std::string cmd = std::string(env) + " tesseract '" + img.png + "' stdout -l eng 2>/dev/null";
  auto start = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // pclose waits for the process to exit, so the time covers its whole life. The pipe has been
  // read to its end by then, so the child cannot be stuck on a full one.
  int status = pclose(p);
  double ms = ms_since(start);
  // A non-zero status, such as the shell's 127 for a command not found, shows as "nan ms" and a
  // dash in the table.
  if (status != 0) return {NAN, NAN, 0};
  return {ms, recall(img, text), size_t(std::count(text.begin(), text.end(), '\n'))};
}

// Both forms are 19 characters wide for ordinary times, which keeps the 20-wide columns of main
// aligned.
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
  // The to_string temporary lives until the end of the full expression, so its c_str() stays valid
  // during the printf.
  std::printf("%-17s layout %7.2f ms   encoder (with preprocessing) %s\n", img.name.c_str(), layout_ms,
              inference ? (std::to_string(clip_ms) + " ms").c_str() : "-");
}

int main(int argc, char** argv) {
  int runs = 2;
  std::string model_folder;
  // Whatever is not a known option is taken as the run count. atoi gives 0 for text that is no
  // number, and the max raises that to 1, which the timing loops rely on.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--missing")
      show_missing = true;
    else if (std::string_view(argv[i]) == "--models" && i + 1 < argc)
      model_folder = argv[++i];
    else
      runs = std::max(1, std::atoi(argv[i]));
  }
  // The affinity mask can be smaller than the machine, for instance under taskset, so both counts
  // are printed.
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  std::printf("cores: %u (usable by this process: %d)\n", std::thread::hardware_concurrency(), CPU_COUNT(&set));

  std::vector<Image> images;
  images.push_back(screenshot("light-1440x900", 1, bench::kLight));
  images.push_back(screenshot("dark-1440x900", 1, bench::kDark));
  images.push_back(screenshot("mixed-1440x900", 1, bench::kMixed));
  images.push_back(screenshot("light-2880x1800", 2, bench::kLight));
  images.push_back(screenshot("dark-2880x1800", 2, bench::kDark));
  images.push_back(photo("photo-1920x1280", 1920, 1280));
  // The process id keeps simultaneous runs out of each other's files.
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
  // One instance serves the whole table, so its start-up is not in its column, unlike the command
  // line's.
  tesseract::TessBaseAPI api;
  std::vector<std::string> names = {"debug_file"}, values = {"/dev/null"};
  // The two vectors pair up by index. The final false lets debug parameters be set too; with true,
  // debug_file would be skipped and messages would reach the terminal.
  if (api.Init(ocr::tessdata_dir(sys::real_env()).c_str(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
               false) != 0) {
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
    // Goes from the executable's folder two levels up: build/a/b/ocr_bench looks in
    // build/test/models.
    auto fixture =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "test/models";
    if (std::filesystem::exists(fixture / "vision.onnx")) model_folder = fixture.string();
  }
  // Stays empty without a folder or when loading fails; the layout step is still timed then.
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
    // Recognised again, untimed, because ours returns figures and not the regions needed here.
    auto regions = ocr::recognize_once({img.rgb.data(), img.width, img.height, img.width * 3u, 3}, {"en-US"});
    if (regions) analysis_stages(img, *regions, inference ? &*inference : nullptr, runs);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
